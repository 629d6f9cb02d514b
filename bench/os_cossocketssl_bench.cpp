// TLS handshakes per second through CSSLClient, side by side with its
// floor: a bare OpenSSL client on the descriptor (SSL_set_fd) doing the
// same TLS 1.2 handshake against the same server. Each handshake runs over
// a fresh socket pair with an OpenSSL server in a thread of its own; its
// certificate (RSA 2048) and the root that issued it, the only trust
// anchor, are made when the program starts as the test suites make them.
// Both clients check the chain against those anchors and the name, as a
// real connection does: the bare one by OpenSSL's own check, CSSLClient at
// the default TLS security level by its trust and name tests. The program
// prints the ratio at the end.
#include <benchmark/benchmark.h>

#include <openssl/ssl.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "os_cosmem.h"
#include "os_cossocketssl.h"
#include "os_testtls.h"

namespace {

SSL_CTX *s_pctxServer = nullptr;
double s_dOurs = 0;
double s_dFloor = 0;

// The test suites' root, trusted alone, and server certificate.
void MakeServer(const std::string &a_szFolder)
{
    OsTestCert certCa;
    OsTestTrustOwnCa(a_szFolder, "Bench Root", &certCa);
    OsTestCert certServer;
    OsTestMakeServerCert(&certCa, &certServer);
    s_pctxServer = OsTestServerContext(certServer);
    SSL_CTX_set_max_proto_version(s_pctxServer, TLS1_2_VERSION);
    SSL_CTX_set_session_cache_mode(s_pctxServer, SSL_SESS_CACHE_OFF);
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
        if (OsSocketTlsConnect(&osssltransport, "localhost", 20000, &psslclient) != OS_STS_SUCCESS ||
            !psslclient->GetTrusted() || !psslclient->GetNameMatch()) {
            a_state.SkipWithError("handshake or verification failed");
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
    // The same anchors and checks: the chain and the name.
    SSL_CTX *pctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_max_proto_version(pctx, TLS1_2_VERSION);
    SSL_CTX_set_verify(pctx, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_default_verify_paths(pctx);
    for (auto _ : a_state) {
        int ah[2];
        socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ah);
        std::thread thread(Serve, ah[1]);
        SSL *pssl = SSL_new(pctx);
        SSL_set_fd(pssl, ah[0]);
        SSL_set_tlsext_host_name(pssl, "localhost");
        SSL_set1_host(pssl, "localhost");
        if (SSL_connect(pssl) != 1 || SSL_get_verify_result(pssl) != X509_V_OK) {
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
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median") {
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
    char szFolder[] = "/tmp/zvs_sslbench_XXXXXX";
    if (mkdtemp(szFolder) == nullptr) {
        return 1;
    }
    MakeServer(szFolder);
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    if (s_dOurs > 0 && s_dFloor > 0) {
        printf("handshakes per second, CSSLClient / bare OpenSSL: %.2f\n", s_dOurs / s_dFloor);
    }
    SSL_CTX_free(s_pctxServer);
    OsTestTrustOwnCaEnd();
    std::filesystem::remove_all(szFolder);
    delete g_posmem;
    return 0;
}
