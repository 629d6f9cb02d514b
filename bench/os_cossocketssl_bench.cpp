// TLS handshakes per second through CSSLClient, side by side with its
// floor: a bare OpenSSL client on the descriptor (SSL_set_fd) doing the
// same TLS 1.2 handshake against the same server. Each handshake runs over
// a fresh socket pair with an OpenSSL server in a thread of its own; the
// certificate (RSA 2048) is made when the program starts. CSSLClient runs
// at the default TLS security level, so each handshake also checks the
// server's chain against the default anchors and its name, as a real
// connection does. The program prints the ratio at the end.
#include <benchmark/benchmark.h>

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdio>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "os_cosmem.h"
#include "os_cossocketssl.h"

namespace {

SSL_CTX *s_pctxServer = nullptr;
double s_dOurs = 0;
double s_dFloor = 0;

void MakeServer()
{
    EVP_PKEY *pkey = EVP_RSA_gen(2048);
    X509 *px509 = X509_new();
    X509_set_version(px509, X509_VERSION_3);
    ASN1_INTEGER_set(X509_get_serialNumber(px509), 1);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(px509), "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char *>("localhost"), -1, -1, 0);
    X509_set_issuer_name(px509, X509_get_subject_name(px509));
    X509_gmtime_adj(X509_getm_notBefore(px509), -3600);
    X509_gmtime_adj(X509_getm_notAfter(px509), 86400);
    X509_set_pubkey(px509, pkey);
    X509_sign(px509, pkey, EVP_sha256());
    s_pctxServer = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(s_pctxServer, px509);
    SSL_CTX_use_PrivateKey(s_pctxServer, pkey);
    SSL_CTX_set_max_proto_version(s_pctxServer, TLS1_2_VERSION);
    SSL_CTX_set_session_cache_mode(s_pctxServer, SSL_SESS_CACHE_OFF);
    X509_free(px509);
    EVP_PKEY_free(pkey);
}

void Serve(int a_hSocket)
{
    SSL *pssl = SSL_new(s_pctxServer);
    SSL_set_fd(pssl, a_hSocket);
    SSL_accept(pssl);
    SSL_free(pssl);
    close(a_hSocket);
}

EOSSTS BenchWrite(void *a_pvSocket, const void *a_pvData, uint32_t a_u32Length, uint32_t *a_pu32Written, uint32_t,
                  bool)
{
    ssize_t sSent = send(*static_cast<int *>(a_pvSocket), a_pvData, a_u32Length, MSG_NOSIGNAL);
    if (sSent <= 0) {
        return OS_STS_DISCONNECTED;
    }
    *a_pu32Written = static_cast<uint32_t>(sSent);
    return OS_STS_SUCCESS;
}

EOSSTS BenchRead(void *a_pvSocket, void *a_pvBuffer, uint32_t a_u32Size, uint32_t *a_pu32Read, uint32_t a_u32Timeout,
                 void *, void *, bool)
{
    struct pollfd pfd = {*static_cast<int *>(a_pvSocket), POLLIN, 0};
    if (poll(&pfd, 1, static_cast<int>(a_u32Timeout)) <= 0) {
        return OS_STS_TIMEOUT;
    }
    ssize_t sRead = recv(pfd.fd, a_pvBuffer, a_u32Size, 0);
    *a_pu32Read = sRead > 0 ? static_cast<uint32_t>(sRead) : 0;
    return sRead >= 0 ? OS_STS_SUCCESS : OS_STS_DISCONNECTED;
}

void BM_CSSLClientHandshake(benchmark::State &a_state)
{
    for (auto _ : a_state) {
        int ah[2];
        socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ah);
        std::thread thread(Serve, ah[1]);
        OsSslTransport osssltransport = {&ah[0], BenchWrite, BenchRead, nullptr};
        CSSLClient *psslclient = nullptr;
        if (OsSocketTlsConnect(&osssltransport, "localhost", 20000, &psslclient) != OS_STS_SUCCESS) {
            a_state.SkipWithError("handshake failed");
        }
        delete psslclient;
        close(ah[0]);
        thread.join();
    }
    a_state.counters["handshakes/s"] = benchmark::Counter(static_cast<double>(a_state.iterations()),
                                                          benchmark::Counter::kIsRate);
}

void BM_BareOpenSslHandshake(benchmark::State &a_state)
{
    SSL_CTX *pctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_max_proto_version(pctx, TLS1_2_VERSION);
    for (auto _ : a_state) {
        int ah[2];
        socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ah);
        std::thread thread(Serve, ah[1]);
        SSL *pssl = SSL_new(pctx);
        SSL_set_fd(pssl, ah[0]);
        SSL_set_tlsext_host_name(pssl, "localhost");
        if (SSL_connect(pssl) != 1) {
            a_state.SkipWithError("handshake failed");
        }
        SSL_free(pssl);
        close(ah[0]);
        thread.join();
    }
    SSL_CTX_free(pctx);
    a_state.counters["handshakes/s"] = benchmark::Counter(static_cast<double>(a_state.iterations()),
                                                          benchmark::Counter::kIsRate);
}

class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &a_aruns) override
    {
        ConsoleReporter::ReportRuns(a_aruns);
        for (const Run &run : a_aruns) {
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "mean") {
                continue;
            }
            double dRate = run.GetAdjustedRealTime() > 0 ? 1.0 / run.GetAdjustedRealTime() : 0;
            if (run.benchmark_name().find("CSSLClient") != std::string::npos) {
                s_dOurs = dRate;
            } else if (run.benchmark_name().find("BareOpenSsl") != std::string::npos) {
                s_dFloor = dRate;
            }
        }
    }
};

} // namespace

BENCHMARK(BM_CSSLClientHandshake)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BareOpenSslHandshake)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char **argv)
{
    new COsMem(OS_MEM_METHOD_MALLOC, 1);
    MakeServer();
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    if (s_dOurs > 0 && s_dFloor > 0) {
        printf("handshakes per second, CSSLClient / bare OpenSSL: %.2f\n", s_dOurs / s_dFloor);
    }
    SSL_CTX_free(s_pctxServer);
    delete g_posmem;
    return 0;
}
