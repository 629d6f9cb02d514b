// An HTTPS download of 16 MiB from a loopback server through
// COsSocket::HttpRequest, side by side with its floor: libcurl used
// directly (one easy handle, the same anchors, the body discarded). The
// request hands no reply back, so the body is drained as a caller without
// outputs would see it. The server is OpenSSL in a thread of its own with a
// certificate for "localhost" from a root made when the program starts and
// trusted alone, as the test suites make them, so both clients verify
// chain and name. The program prints the ratio at the end.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "os_cossocket.h"
#include "os_testtls.h"

namespace {

// 16,777,216 bytes per response. The bytes processed for a run are its iterations times this.
constexpr size_t kBodySize = 16 * 1024 * 1024;
// The server rechecks s_blStop at least this often, so stopping it waits at most one poll plus any
// response in progress.
constexpr int kPollMs = 50;

SSL_CTX *s_pctxServer = nullptr;
int s_hListen = -1;
uint16_t s_u16Port = 0;
std::atomic<bool> s_blStop{false};
std::thread s_threadServer;
std::string s_szBody;
std::string s_szUrl;
// Seconds per download, filled by RatioReporter and read by main.
double s_dOurs = 0;
double s_dFloor = 0;

// The test suites' root, trusted alone (also by libcurl through
// SSL_CERT_FILE), and server certificate.
void MakeCert(const std::string &a_szFolder)
{
    OsTestCert certCa;
    OsTestTrustOwnCa(a_szFolder, "Bench Root", &certCa);
    OsTestCert certServer;
    OsTestMakeServerCert(&certCa, &certServer);
    // The context serves every connection and is freed in main after the server thread has joined.
    s_pctxServer = OsTestServerContext(certServer);
}

void Serve(int a_hSocket)
{
    SSL *pssl = SSL_new(s_pctxServer);
    SSL_set_fd(pssl, a_hSocket);
    std::string szRequest;
    char achBuffer[4096];
    // One request per connection. After the handshake it reads until the blank line that ends the
    // headers, and any request body is ignored.
    bool blOk = SSL_accept(pssl) == 1;
    while (blOk && szRequest.find("\r\n\r\n") == std::string::npos) {
        int lRead = SSL_read(pssl, achBuffer, sizeof(achBuffer));
        blOk = lRead > 0;
        // A failed read appends nothing, so a negative count is never used as a length.
        szRequest.append(achBuffer, blOk ? static_cast<size_t>(lRead) : 0);
    }
    // Content-Length tells the client where the body ends without the server having to close
    // first.
    std::string szHead = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kBodySize) + "\r\n\r\n";
    blOk = blOk && SSL_write(pssl, szHead.data(), static_cast<int>(szHead.size())) > 0;
    // Each step runs only if the previous ones succeeded, and the loop advances by what each
    // SSL_write reports. Shutdown, free and close happen on every path.
    for (size_t sizetAt = 0; blOk && sizetAt < s_szBody.size();) {
        int lSent = SSL_write(pssl, s_szBody.data() + sizetAt, static_cast<int>(s_szBody.size() - sizetAt));
        blOk = lSent > 0;
        sizetAt += blOk ? static_cast<size_t>(lSent) : 0;
    }
    SSL_shutdown(pssl);
    SSL_free(pssl);
    close(a_hSocket);
}

void RunServer()
{
    // One thread serves connections one after another, so no two downloads overlap.
    while (!s_blStop) {
        pollfd pollfdListen{s_hListen, POLLIN, 0};
        if (poll(&pollfdListen, 1, kPollMs) <= 0) {
            continue;
        }
        int hSocket = accept(s_hListen, nullptr, nullptr);
        if (hSocket >= 0) {
            Serve(hSocket);
        }
    }
}

void StartServer()
{
    s_szBody.assign(kBodySize, 'b');
    s_hListen = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sockaddrin{};
    sockaddrin.sin_family = AF_INET;
    sockaddrin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t socklen = sizeof(sockaddrin);
    // Port 0 picks a free loopback port, which getsockname reads back.
    bind(s_hListen, reinterpret_cast<sockaddr *>(&sockaddrin), sizeof(sockaddrin));
    listen(s_hListen, 8);
    getsockname(s_hListen, reinterpret_cast<sockaddr *>(&sockaddrin), &socklen);
    s_u16Port = ntohs(sockaddrin.sin_port);
    // The host is localhost rather than the address, so the name matches the server certificate
    // the clients verify.
    s_szUrl = "https://localhost:" + std::to_string(s_u16Port) + "/download";
    s_threadServer = std::thread(RunServer);
}

void BM_HttpRequestDownload(benchmark::State &a_state)
{
    // One object is reused for every download.
    COsSocket ossocket;
    for (auto _ : a_state) {
        int32_t lStatus = 0;
        if (ossocket.HttpRequest(s_szUrl.c_str(), "GET", nullptr, 0, nullptr, nullptr, 30000, 0, 0, &lStatus) !=
                OS_STS_SUCCESS ||
            lStatus != 200) {
            a_state.SkipWithError("request failed");
        }
    }
    a_state.SetBytesProcessed(static_cast<int64_t>(a_state.iterations() * kBodySize));
}

// Returning the full size tells libcurl every byte was handled; any other value aborts the
// transfer.
size_t BenchDiscard(char *, size_t a_sizetSize, size_t a_sizetCount, void *)
{
    return a_sizetSize * a_sizetCount;
}

void BM_CurlDownload(benchmark::State &a_state)
{
    const char *pszAnchors = getenv("SSL_CERT_FILE");
    for (auto _ : a_state) {
        // Each iteration gets a new easy handle, so every download makes its own connection and
        // handshake, matching a server that answers one request per connection.
        CURL *pcurl = curl_easy_init();
        curl_easy_setopt(pcurl, CURLOPT_URL, s_szUrl.c_str());
        // Points libcurl at the anchors file named by SSL_CERT_FILE.
        curl_easy_setopt(pcurl, CURLOPT_CAINFO, pszAnchors);
        curl_easy_setopt(pcurl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
        curl_easy_setopt(pcurl, CURLOPT_WRITEFUNCTION, &BenchDiscard);
        long lStatus = 0;
        if (curl_easy_perform(pcurl) != CURLE_OK ||
            curl_easy_getinfo(pcurl, CURLINFO_RESPONSE_CODE, &lStatus) != CURLE_OK || lStatus != 200) {
            a_state.SkipWithError("request failed");
        }
        curl_easy_cleanup(pcurl);
    }
    a_state.SetBytesProcessed(static_cast<int64_t>(a_state.iterations() * kBodySize));
}

// Each benchmark runs for at least 2 seconds, and each iteration is a whole 16 MiB download.
BENCHMARK(BM_HttpRequestDownload)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_CurlDownload)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &a_aRuns) override
    {
        for (const Run &run : a_aRuns) {
            // Times arrive in milliseconds because of Unit(kMillisecond); for example, 45 ms
            // becomes 0.045 s.
            double dSeconds = run.GetAdjustedRealTime() / 1000.0;
            // Names containing HttpRequest set s_dOurs and every other run sets s_dFloor; with
            // repetitions, the last reported row wins.
            if (run.benchmark_name().find("HttpRequest") != std::string::npos) {
                s_dOurs = dSeconds;
            } else {
                s_dFloor = dSeconds;
            }
        }
        ConsoleReporter::ReportRuns(a_aRuns);
    }
};
}

int main(int a_argc, char **a_argv)
{
    char szFolder[] = "/tmp/zvs_httpbench_XXXXXX";
    if (mkdtemp(szFolder) == nullptr) {
        return 1;
    }
    // The certificates and the server exist before any benchmark runs, and they are torn down in
    // reverse order after the ratio is printed.
    MakeCert(szFolder);
    StartServer();
    benchmark::Initialize(&a_argc, a_argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // For example, 0.090 s against 0.060 s prints 1.50.
    if (s_dOurs > 0 && s_dFloor > 0) {
        printf("HttpRequest / libcurl time per 16 MiB download: %.2f\n", s_dOurs / s_dFloor);
    }
    // The server thread sees the flag within kPollMs. The listener is closed and the context freed
    // only after join.
    s_blStop = true;
    s_threadServer.join();
    close(s_hListen);
    SSL_CTX_free(s_pctxServer);
    OsTestTrustOwnCaEnd();
    std::filesystem::remove_all(szFolder);
    benchmark::Shutdown();
    return 0;
}
