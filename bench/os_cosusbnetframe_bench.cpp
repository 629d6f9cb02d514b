// A network scanner's framed pipe transfers through the session against a
// bare blocking socket doing the same with plain recv and send (the floor),
// both talking to the loopback scanner of the tests: 256 MiB of bulk-in in
// 1 MiB frames, and 64-byte request/reply round trips. Both sides pay the
// same sender; the difference is what the session's framing costs. The
// program prints each ratio of median times at the end.
#include <benchmark/benchmark.h>

#include "bench_ratioreporter.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cossocket.h"
#include "os_testscannerpeer.h"
#include "os_testusbsession.h"
#include "usb/session/os_cosusb.h"
#include "usb/session/os_cosusbimpl.h"
#include "usb/session/os_cosusbimplpod.h"
#include "usb/session/os_cosusbioctl.h"
#include "usb/session/os_cosusbnetsock.h"

namespace {

constexpr uint32_t kFrame = 1024 * 1024;
constexpr uint32_t kFrames = 256;
constexpr int kBulkRounds = 20;
constexpr uint32_t kRequest = 64;
constexpr int kRoundTrips = 20000;
// Single runs on a shared machine move by a third; the ratios are taken
// from the medians.
constexpr int kRepetitions = 7;
constexpr int32_t kTimeoutMs = 5000;

using Pipe = OsTestScannerPipe;

std::unique_ptr<OsTestScannerPeer> s_ppeer;
std::unique_ptr<COsUsb> s_posusb;
int s_hBare = -1;

// The services and a fresh scanner for every run.
void StartScanner()
{
    g_poslog = new COsLog("bench", "/dev/null", 0, nullptr);
    new COsMem(OS_MEM_METHOD_MALLOC, 1);
    s_ppeer = std::make_unique<OsTestScannerPeer>();
    if (!s_ppeer->IsReady()) {
        abort();
    }
    s_ppeer->SetEchoDefault(OsTestEcho::Skip);
}

// Every frame of every round in one step, so that no round waits for the
// scanner to take up its script; one more for the start to read, which
// sees the stream flowing before the clock runs.
void StreamBulkIn()
{
    s_ppeer->ScriptData(Pipe::BulkIn, {OsTestDataStep::Kind::Stream, std::string(kFrame, 'Z'),
                                       static_cast<int>(kBulkRounds * kFrames + 1)});
}

void Stop(const benchmark::State &)
{
    s_posusb.reset();
    s_ppeer.reset();
    delete g_posmem;
    delete g_poslog;
    g_poslog = nullptr;
}

// A network session made by hand: open, on line, one attempt per transfer.
OsUsbImplPod *MakeSession()
{
    s_posusb = std::make_unique<COsUsb>();
    if (s_posusb->GetImpl() == nullptr) {
        abort();
    }
    OsUsbImplPod *p = s_posusb->GetImpl()->GetPod();
    OsTestUsbNetSessionReady(p, kTimeoutMs);
    return p;
}

void ConnectSession(OsUsbImplPod *a_pod, Pipe a_pipe, int32_t a_eosusbpipe)
{
    auto possocket = std::make_unique<COsSocket>();
    if (possocket->Connect("127.0.0.1", std::to_string(s_ppeer->Port(a_pipe)).c_str(), "bench", 0, 1, 2000, true,
                           false, OS_SOCKETTLS_NONE) != OS_STS_SUCCESS ||
        !OsUsbNetSocketSet(a_pod, a_eosusbpipe, possocket.release())) {
        abort();
    }
}

EOSSTS SessionIoctl(int32_t a_eosusbioctl, void *a_pvData, uint32_t a_u32Data, uint32_t *a_pu32Returned)
{
    return s_posusb->GetImpl()->IoctlSocket(a_eosusbioctl, nullptr, 0, a_pvData, a_u32Data, a_pu32Returned, false,
                                            0);
}

bool SessionRead(void *a_pvData, uint32_t a_u32Data)
{
    uint32_t u32Returned = 0;
    return SessionIoctl(OS_USBIOCTL_BULKIN, a_pvData, a_u32Data, &u32Returned) == OS_STS_SUCCESS &&
           u32Returned == a_u32Data;
}

// Blocking, with the system's defaults, as the session's sockets have them.
int BareConnect(Pipe a_pipe)
{
    int hSocket = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(s_ppeer->Port(a_pipe));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (hSocket < 0 || connect(hSocket, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0) {
        abort();
    }
    return hSocket;
}

bool BareRecvAll(int a_hSocket, uint8_t *a_pu8, size_t a_sizet)
{
    while (a_sizet > 0) {
        ssize_t sRead = recv(a_hSocket, a_pu8, a_sizet, 0);
        if (sRead <= 0) {
            return false;
        }
        a_pu8 += sRead;
        a_sizet -= static_cast<size_t>(sRead);
    }
    return true;
}

// The header, then as much payload as it names.
bool BareReadFrame(int a_hSocket, uint8_t *a_pu8Payload, uint32_t a_u32Payload)
{
    uint8_t au8Header[kOsTestScannerHeaderSize];
    return BareRecvAll(a_hSocket, au8Header, sizeof(au8Header)) &&
           OsTestScannerDecode(au8Header).u32Total == a_u32Payload + kOsTestScannerHeaderSize &&
           BareRecvAll(a_hSocket, a_pu8Payload, a_u32Payload);
}

void StartSessionBulkIn(const benchmark::State &)
{
    StartScanner();
    ConnectSession(MakeSession(), Pipe::BulkIn, OS_USBPIPE_BULKIN);
    StreamBulkIn();
    std::vector<uint8_t> vu8(kFrame);
    if (!SessionRead(vu8.data(), kFrame)) {
        abort();
    }
}

void StartBareBulkIn(const benchmark::State &)
{
    StartScanner();
    s_hBare = BareConnect(Pipe::BulkIn);
    StreamBulkIn();
    std::vector<uint8_t> vu8(kFrame);
    if (!BareReadFrame(s_hBare, vu8.data(), kFrame)) {
        abort();
    }
}

void StopBare(const benchmark::State &a_state)
{
    close(s_hBare);
    s_hBare = -1;
    Stop(a_state);
}

void BM_SessionBulkIn(benchmark::State &a_state)
{
    std::vector<uint8_t> vu8(kFrame);
    for (auto _ : a_state) {
        for (uint32_t u32Frame = 0; u32Frame < kFrames; ++u32Frame) {
            if (!SessionRead(vu8.data(), kFrame)) {
                abort();
            }
        }
    }
    a_state.SetBytesProcessed(static_cast<int64_t>(a_state.iterations()) * kFrames * kFrame);
}

void BM_BareBulkIn(benchmark::State &a_state)
{
    std::vector<uint8_t> vu8(kFrame);
    for (auto _ : a_state) {
        for (uint32_t u32Frame = 0; u32Frame < kFrames; ++u32Frame) {
            if (!BareReadFrame(s_hBare, vu8.data(), kFrame)) {
                abort();
            }
        }
    }
    a_state.SetBytesProcessed(static_cast<int64_t>(a_state.iterations()) * kFrames * kFrame);
}

// The scanner answers a frame on the connection it came by, so the
// session's bulk-in slot shares the bulk-out socket: the answer is read
// where a scanner's reply would be.
void StartSessionRoundTrip(const benchmark::State &)
{
    StartScanner();
    OsUsbImplPod *p = MakeSession();
    ConnectSession(p, Pipe::BulkOut, OS_USBPIPE_BULKOUT);
    std::lock_guard<std::mutex> lock(p->m_mutexSocket);
    p->m_apsocketPipe[OS_USBPIPE_BULKIN] = p->m_apsocketPipe[OS_USBPIPE_BULKOUT];
    p->m_osusbinfo.aposocket[OS_USBPIPE_BULKIN] = p->m_osusbinfo.aposocket[OS_USBPIPE_BULKOUT];
}

void StartBareRoundTrip(const benchmark::State &)
{
    StartScanner();
    s_hBare = BareConnect(Pipe::BulkOut);
}

void BM_SessionRoundTrip(benchmark::State &a_state)
{
    uint8_t au8Request[kRequest] = {};
    uint8_t au8Reply[kRequest];
    for (auto _ : a_state) {
        uint32_t u32Written = 0;
        if (SessionIoctl(OS_USBIOCTL_BULKOUT, au8Request, kRequest, &u32Written) != OS_STS_SUCCESS ||
            u32Written != kRequest || !SessionRead(au8Reply, kRequest)) {
            abort();
        }
    }
    a_state.SetItemsProcessed(static_cast<int64_t>(a_state.iterations()));
}

void BM_BareRoundTrip(benchmark::State &a_state)
{
    const std::string szFrame = OsTestScannerFrame(std::string(kRequest, '\0'));
    uint8_t au8Reply[kRequest];
    for (auto _ : a_state) {
        if (send(s_hBare, szFrame.data(), szFrame.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(szFrame.size()) ||
            !BareReadFrame(s_hBare, au8Reply, kRequest)) {
            abort();
        }
    }
    a_state.SetItemsProcessed(static_cast<int64_t>(a_state.iterations()));
}

} // namespace

// The bulk-in rounds are fixed: the scanner streams exactly their frames.
// The scanner keeps a transcript line per round trip, which grows: both
// sides of that pair run the same number.
BENCHMARK(BM_SessionBulkIn)
    ->Setup(StartSessionBulkIn)
    ->Teardown(Stop)
    ->UseRealTime()
    ->Iterations(kBulkRounds)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(kRepetitions)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_BareBulkIn)
    ->Setup(StartBareBulkIn)
    ->Teardown(StopBare)
    ->UseRealTime()
    ->Iterations(kBulkRounds)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(kRepetitions)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_SessionRoundTrip)
    ->Setup(StartSessionRoundTrip)
    ->Teardown(Stop)
    ->UseRealTime()
    ->Iterations(kRoundTrips)
    ->Repetitions(kRepetitions)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_BareRoundTrip)
    ->Setup(StartBareRoundTrip)
    ->Teardown(StopBare)
    ->UseRealTime()
    ->Iterations(kRoundTrips)
    ->Repetitions(kRepetitions)
    ->ReportAggregatesOnly(true);

int main(int argc, char **argv)
{
    // The repetitions are interleaved, so that a change in the machine's
    // load falls on both sides of a pair.
    std::vector<char *> apszArgs = {argv[0], const_cast<char *>("--benchmark_enable_random_interleaving=true")};
    apszArgs.insert(apszArgs.end(), argv + 1, argv + argc);
    int lArgs = static_cast<int>(apszArgs.size());
    benchmark::Initialize(&lArgs, apszArgs.data());
    BenchRatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    const char *const aapszPairs[][3] = {
        {"256 MiB bulk-in", "BM_SessionBulkIn", "BM_BareBulkIn"},
        {"64-byte round trips", "BM_SessionRoundTrip", "BM_BareRoundTrip"},
    };
    for (const auto &apszPair : aapszPairs) {
        if (reporter.Time(apszPair[1]) > 0 && reporter.Time(apszPair[2]) > 0) {
            printf("%s, session / bare throughput: %.2f\n", apszPair[0],
                   reporter.Time(apszPair[2]) / reporter.Time(apszPair[1]));
        }
    }
    return 0;
}
