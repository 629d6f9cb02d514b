// Scanner button presses through the event channel's long poll: the tests'
// scanner peer on 127.0.0.1 (plain HTTP) hands out 1,000 queued events, one
// per poll, and the channel writes each to the scanner's events file; an
// iteration ends when the file holds the last one. The floor is libcurl used
// directly on the same peer: one easy handle, registered once, one poll
// request per event with the number of the last one. The program prints
// events per second for both and the ratio at the end.
#include <benchmark/benchmark.h>

#include <curl/curl.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_netscanner.h"
#include "bench_ratioreporter.h"
#include "bench_sandbox.h"
#include "os_coscfg.h"
#include "os_coscfgswitch.h"
#include "os_cosservices.h"
#include "os_testhttpscanner.h"
#include "usb/devicelist/os_cosdevicelist.h"
#include "usb/devicelist/os_cosusbfind.h"
#include "usb/monitor/os_cosusbhttp.h"
#include "usb/monitor/os_cosusbhttpurl.h"
#include "usb/session/os_cosusbpolicy.h"

namespace {

constexpr int kBenchHttpEvents = 1000;
constexpr auto kBenchHttpPatience = std::chrono::seconds(30);
// Each press names its own button, none of them configured (a configured
// one would start its program), so that the last one is known by its text
// whatever numbers a re-registration restarts.
constexpr int kBenchHttpFirstButton = 100;

std::atomic<uint16_t> s_u16Port{0};

// A set-up program of another program's would make the channel register
// again each round.
EOSSTS BenchHttpNoProcess(const char *, uint8_t, uint64_t *, uint32_t, const char *)
{
    return OS_STS_FAIL;
}

uint16_t BenchHttpPort(const char *)
{
    return s_u16Port.load();
}

// The services in a sandbox with plain HTTP, short waits, the model's pnp
// list naming one network scanner on loopback and a buttons file.
std::string s_szCommon;

class BenchHttpServices {
public:
    BenchHttpServices() : m_szRoot(BenchSandbox())
    {
        // The configuration keeps the text, not a copy: it must outlive every
        // later reader, this object's members do not.
        s_szCommon = m_szRoot + "/common";
        BenchNetServicesStart(m_szRoot, s_szCommon, "zq1");
        m_szCommon = s_szCommon;
        m_szService = m_szCommon + "/zqscannerservice";
        std::filesystem::create_directories(m_szService + "/lists");
        std::filesystem::create_directories(m_szService + "/filters");
        std::ofstream(m_szService + "/lists/zq1.pnp.list") << BenchNetPnpList("zq1");
        std::ofstream(m_szService + "/filters/zq1.buttons")
            << "<ocpbuttons><button><buttonnumber>3</buttonnumber><text>Scan</"
               "text></button></ocpbuttons>";
        chmod((m_szService + "/filters/zq1.buttons").c_str(), 0644);
    }
    ~BenchHttpServices()
    {
        OsServicesStop();
        std::filesystem::remove_all(m_szRoot);
    }
    BenchHttpServices(const BenchHttpServices &) = delete;
    BenchHttpServices &operator=(const BenchHttpServices &) = delete;

    std::string Events() const
    {
        return m_szService + "/lists/zq1.events";
    }

private:
    std::string m_szRoot;
    std::string m_szCommon;
    std::string m_szService;
};

std::string BenchHttpRead(const std::string &a_szPath)
{
    std::ifstream in(a_szPath);
    std::stringstream stream;
    stream << in.rdbuf();
    return stream.str();
}

// Bounded: true once the file holds the text.
bool BenchHttpWaitFile(const std::string &a_szPath, const std::string &a_szText)
{
    auto tpUntil = std::chrono::steady_clock::now() + kBenchHttpPatience;
    while (BenchHttpRead(a_szPath).find(a_szText) == std::string::npos) {
        if (std::chrono::steady_clock::now() > tpUntil) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    return true;
}

std::string BenchHttpButton(int a_lPress)
{
    return std::to_string(kBenchHttpFirstButton + a_lPress);
}

std::string BenchHttpLastLine(OsTestHttpScanner &a_scanner)
{
    std::vector<std::string> vszTranscript = a_scanner.Transcript();
    return vszTranscript.empty() ? "" : vszTranscript.back();
}

void BM_ChannelLongPoll(benchmark::State &a_state)
{
    BenchHttpServices services;
    OsTestHttpScanner scanner;
    OsTestHttpScannerNet net(scanner);
    s_u16Port = net.Port();
    g_pfnOsUsbHttpPort = BenchHttpPort;
    OsUsbPolicySetFindProcess(BenchHttpNoProcess);
    char szPcid[64] = {};
    auto pchannel = std::make_unique<COsUsbHttp>(-1, nullptr, nullptr, true, szPcid, sizeof(szPcid));
    pchannel->MonitorUserChanged("true", "", "bench");
    if (!pchannel->MonitorStart(nullptr) || !scanner.WaitCount(OsTestHttpEndpoint::Poll, 1, 10000)) {
        a_state.SkipWithError("the channel did not poll");
        return;
    }
    int lPress = 0;
    for (auto _ : a_state) {
        for (int l = 0; l < kBenchHttpEvents; ++l) {
            scanner.PushEvent(BenchHttpButton(lPress++));
        }
        if (!BenchHttpWaitFile(services.Events(), "\"Event\":\"" + BenchHttpButton(lPress - 1) + "\"")) {
            a_state.SkipWithError("the last event did not reach the events file");
            break;
        }
    }
    a_state.SetItemsProcessed(a_state.iterations() * kBenchHttpEvents);
    a_state.counters["connections"] = net.Connections();
    // A poll about to go out as the stop begins can follow its delete; the
    // stop waits for the poll to be out, as a test of the stop would.
    for (int lTry = 0; lTry < 500 && BenchHttpLastLine(scanner).find("> GET ") == std::string::npos; ++lTry) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pchannel->MonitorStop(true);
    pchannel.reset();
    g_pfnOsUsbHttpPort = nullptr;
    OsUsbPolicySetFindProcess(nullptr);
    if (scanner.ViolationCount() != 0) {
        a_state.SkipWithError(scanner.Violations().front().c_str());
    }
}

size_t BenchHttpKeep(char *a_pch, size_t a_sizetSize, size_t a_sizetCount, void *a_pvReply)
{
    static_cast<std::string *>(a_pvReply)->append(a_pch, a_sizetSize * a_sizetCount);
    return a_sizetSize * a_sizetCount;
}

// One request on the handle; the reply's status, 0 when it failed.
long BenchHttpCurl(CURL *a_pcurl, const std::string &a_szUrl, std::string *a_pszReply)
{
    a_pszReply->clear();
    curl_easy_setopt(a_pcurl, CURLOPT_URL, a_szUrl.c_str());
    long lStatus = 0;
    if (curl_easy_perform(a_pcurl) != CURLE_OK ||
        curl_easy_getinfo(a_pcurl, CURLINFO_RESPONSE_CODE, &lStatus) != CURLE_OK) {
        return 0;
    }
    return lStatus;
}

void BM_CurlLongPoll(benchmark::State &a_state)
{
    OsTestHttpScanner scanner;
    OsTestHttpScannerNet net(scanner);
    const std::string szBase = "http://127.0.0.1:" + std::to_string(net.Port()) + "/api/scanner/event";
    const std::string szPcid = "0b6a8f7e-1c2d-4e5f-8a9b-0c1d2e3f4a5b";
    std::string szReply;
    CURL *pcurl = curl_easy_init();
    curl_easy_setopt(pcurl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(pcurl, CURLOPT_WRITEFUNCTION, &BenchHttpKeep);
    curl_easy_setopt(pcurl, CURLOPT_WRITEDATA, &szReply);
    const std::string szBody =
        "{\"EventType\":\"SetOcpButtons\",\"PCID\":\"" + szPcid + "\",\"EventSeqNum\":\"0\",\"EventButtons\":[]}";
    curl_easy_setopt(pcurl, CURLOPT_POSTFIELDS, szBody.c_str());
    if (BenchHttpCurl(pcurl, szBase, &szReply) != 200) {
        curl_easy_cleanup(pcurl);
        a_state.SkipWithError("the registration failed");
        return;
    }
    curl_easy_setopt(pcurl, CURLOPT_HTTPGET, 1L);
    int lPress = 0;
    for (auto _ : a_state) {
        for (int l = 0; l < kBenchHttpEvents; ++l) {
            scanner.PushEvent(BenchHttpButton(lPress++));
        }
        for (int l = 0; l < kBenchHttpEvents; ++l) {
            std::string szUrl =
                szBase + "?PCID=" + szPcid + "&EventSeqNum=" + std::to_string(scanner.LastSeqNum()) + "&Timeout=0&LP";
            if (BenchHttpCurl(pcurl, szUrl, &szReply) != 200 || szReply.find("\"Event\"") == std::string::npos) {
                a_state.SkipWithError("a poll brought no event");
                break;
            }
        }
    }
    a_state.SetItemsProcessed(a_state.iterations() * kBenchHttpEvents);
    a_state.counters["connections"] = net.Connections();
    curl_easy_cleanup(pcurl);
    if (scanner.ViolationCount() != 0) {
        a_state.SkipWithError(scanner.Violations().front().c_str());
    }
}

BENCHMARK(BM_ChannelLongPoll)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_CurlLongPoll)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

} // namespace

int main(int a_argc, char **a_argv)
{
    curl_global_init(CURL_GLOBAL_DEFAULT);
    benchmark::Initialize(&a_argc, a_argv);
    BenchRatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    double dOurs = reporter.Time("BM_ChannelLongPoll");
    double dFloor = reporter.Time("BM_CurlLongPoll");
    if (dOurs > 0 && dFloor > 0) {
        printf("events per second: channel %.0f, libcurl %.0f; channel / libcurl "
               "time per event: %.2f\n",
               kBenchHttpEvents * 1000.0 / dOurs, kBenchHttpEvents * 1000.0 / dFloor, dOurs / dFloor);
    }
    benchmark::Shutdown();
    curl_global_cleanup();
    return 0;
}
