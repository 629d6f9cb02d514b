// A session's pipe transfer on the device-file fake against the same
// requests issued straight on the fake (the floor): 256 MiB of bulk-in in
// 1 MiB reads, and 64-byte control reads. Both sides pay the fake's copies;
// the difference is what the session's layer costs. The program prints each
// ratio of times at the end.
#include <benchmark/benchmark.h>

#include "bench_ratioreporter.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_testusbsession.h"
#include "usb/devicelist/os_cosusbopen.h"
#include "usb/session/os_cosusbimpl.h"
#include "usb/session/os_cosusbtransfer.h"
#include "usbscan.h"

namespace {

// Each bulk read asks for one chunk; 256 chunks make kTotal, 268,435,456 bytes, which still fits
// in uint32_t.
constexpr uint32_t kChunk = 1024 * 1024;
constexpr uint32_t kTotal = 256 * kChunk;
constexpr uint32_t kControl = 64;
// A vendor read of 64 bytes.
constexpr uint8_t kSetup[8] = {0xC0, 0x01, 0x00, 0x00, 0x00, 0x00, kControl, 0x00};

// Made by StartSession and dropped by StopSession, so each benchmark run gets a fresh session and
// fake.
std::unique_ptr<OsTestUsbSession> s_psession;

// The log and memory manager come first, before the session is made; the COsMem is not kept here,
// and StopSession frees it through g_posmem.
void StartSession(const benchmark::State &)
{
    g_poslog = new COsLog("bench", "/dev/null", 0, nullptr);
    new COsMem(OS_MEM_METHOD_MALLOC, 1);
    s_psession = std::make_unique<OsTestUsbSession>();
    if (s_psession->Pod() == nullptr || !s_psession->OpenPipe(OS_USBPIPE_BULKIN)) {
        abort();
    }
    // The fake answers every bulk-in read at once with a chunk of 0x5A and every control request
    // with 64 bytes of 0x33; the benchmarks abort on any other count.
    OsPlatUsbScanFakeScript(OsTestUsbSession::PipeFile(OS_USBPIPE_BULKIN).c_str(), 0,
                            {OS_PLATUSBSCANFAKE_NOW, 0, 0, std::vector<uint8_t>(kChunk, 0x5A)});
    OsPlatUsbScanFakeScript(OsTestUsbSession::PipeFile(OS_USBPIPE_CONTROL).c_str(), OS_PLATUSBSCAN_SENDUSBREQUEST,
                            {OS_PLATUSBSCANFAKE_NOW, 0, 0, std::vector<uint8_t>(kControl, 0x33)});
}

// The session goes first, while the log and memory manager it was made with still exist; g_poslog
// is cleared so nothing after this reaches the freed log.
void StopSession(const benchmark::State &)
{
    s_psession.reset();
    delete g_posmem;
    delete g_poslog;
    g_poslog = nullptr;
}

// Goes through the session's LocalDeviceIoControl with a 5000 ms wait. A failed or short read
// aborts the program rather than skipping, since later numbers would mean nothing.
void BM_SessionBulkIn(benchmark::State &a_state)
{
    std::vector<uint8_t> vu8Buffer(kChunk);
    COsUsbImpl *posusbimpl = s_psession->Impl();
    for (auto _ : a_state) {
        // 256 passes per iteration, one chunk each.
        for (uint32_t u32Done = 0; u32Done < kTotal; u32Done += kChunk) {
            uint32_t u32Count = 0;
            if (posusbimpl->LocalDeviceIoControl(OS_USBPIPE_BULKIN, 0, nullptr, 0, vu8Buffer.data(), kChunk,
                                                 &u32Count, 5000, nullptr, nullptr, nullptr, true) != OS_STS_SUCCESS ||
                u32Count != kChunk) {
                abort();
            }
        }
    }
    // The cast comes before the multiply: 20 iterations × 268,435,456 bytes is 5,368,709,120, past
    // 32 bits.
    a_state.SetBytesProcessed(static_cast<int64_t>(a_state.iterations()) * kTotal);
}

// Uses the file and request handles the session itself opened, so the only difference from
// BM_SessionBulkIn is the session's layer.
void BM_StraightBulkIn(benchmark::State &a_state)
{
    std::vector<uint8_t> vu8Buffer(kChunk);
    OsUsbInfo *posusbinfo = s_psession->Info();
    for (auto _ : a_state) {
        for (uint32_t u32Done = 0; u32Done < kTotal; u32Done += kChunk) {
            uint32_t u32Count = 0;
            if (OsPlatUsbScanRead(posusbinfo->apfilePipe[OS_USBPIPE_BULKIN], posusbinfo->aprequest[OS_USBPIPE_BULKIN],
                                  vu8Buffer.data(), kChunk, &u32Count) != 0 ||
                u32Count != kChunk) {
                abort();
            }
        }
    }
    a_state.SetBytesProcessed(static_cast<int64_t>(a_state.iterations()) * kTotal);
}

// Sends the same setup packet through the control pipe on every iteration.
void BM_SessionControl(benchmark::State &a_state)
{
    uint8_t au8Answer[kControl];
    COsUsbImpl *posusbimpl = s_psession->Impl();
    for (auto _ : a_state) {
        uint32_t u32Count = 0;
        if (posusbimpl->LocalDeviceIoControl(OS_USBPIPE_CONTROL, OS_PLATUSBSCAN_SENDUSBREQUEST,
                                             const_cast<uint8_t *>(kSetup), sizeof(kSetup), au8Answer, kControl,
                                             &u32Count, 5000, nullptr, nullptr, nullptr, true) != OS_STS_SUCCESS ||
            u32Count != kControl) {
            abort();
        }
    }
    a_state.SetItemsProcessed(static_cast<int64_t>(a_state.iterations()));
}

void BM_StraightControl(benchmark::State &a_state)
{
    uint8_t au8Answer[kControl];
    OsUsbInfo *posusbinfo = s_psession->Info();
    for (auto _ : a_state) {
        // Built inside the loop so that turning the setup bytes into an IO block is timed on this
        // side too.
        IO_BLOCK_EX ioblockex = OsUsbIoBlockFromSetup(kSetup, au8Answer);
        uint32_t u32Count = 0;
        if (OsPlatUsbScanControl(posusbinfo->apfilePipe[OS_USBPIPE_CONTROL], posusbinfo->aprequest[OS_USBPIPE_CONTROL],
                                 OS_PLATUSBSCAN_SENDUSBREQUEST, &ioblockex, sizeof(ioblockex), au8Answer, kControl,
                                 &u32Count) != 0 ||
            u32Count != kControl) {
            abort();
        }
    }
    a_state.SetItemsProcessed(static_cast<int64_t>(a_state.iterations()));
}


} // namespace

// The fake keeps a transcript line per request, which costs more the
// longer it grows: both sides of a pair run the same number of requests.
BENCHMARK(BM_SessionBulkIn)->Setup(StartSession)->Teardown(StopSession)->UseRealTime()->Iterations(20)->Unit(
    benchmark::kMillisecond);
BENCHMARK(BM_StraightBulkIn)->Setup(StartSession)->Teardown(StopSession)->UseRealTime()->Iterations(20)->Unit(
    benchmark::kMillisecond);
// Both control benchmarks run 200,000 requests, so the fake's transcript grows alike on each side.
BENCHMARK(BM_SessionControl)->Setup(StartSession)->Teardown(StopSession)->UseRealTime()->Iterations(200000);
BENCHMARK(BM_StraightControl)->Setup(StartSession)->Teardown(StopSession)->UseRealTime()->Iterations(200000);

// Each ratio is straight time over session time. If the session takes twice as long, it prints
// 0.50. A pair is left out when either time is not positive.
int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    BenchRatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    const char *const aapszPairs[][3] = {
        {"256 MiB bulk-in", "BM_SessionBulkIn", "BM_StraightBulkIn"},
        {"64-byte control reads", "BM_SessionControl", "BM_StraightControl"},
    };
    for (const auto &apszPair : aapszPairs) {
        if (reporter.Time(apszPair[1]) > 0 && reporter.Time(apszPair[2]) > 0) {
            printf("%s, session / straight throughput: %.2f\n", apszPair[0],
                   reporter.Time(apszPair[2]) / reporter.Time(apszPair[1]));
        }
    }
    return 0;
}
