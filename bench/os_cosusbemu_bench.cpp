// The USB road on the emulated scanner of the tests (tests/support's
// umockdev emulator): 64 MiB of bulk-in read through a session (the libusb
// back end, its event thread and the session's pipe transfer) against
// plain synchronous libusb reads of the same device in the same chunk
// size, and what the process spends while a session sits open and idle,
// waiting for a button event, against the same process with no session.
// Both reads pay the emulator's copies; the ratio is what the session's
// road costs. Their CPU is the whole process's, since the session's
// transfers complete on the back end's event thread, not the reading one.
// Run it under umockdev-wrapper.
#include <benchmark/benchmark.h>

#include <libusb.h>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_ratioreporter.h"
#include "bench_sandbox.h"
#include "os_coscfg.h"
#include "os_cosservices.h"
#include "os_testusbemu.h"
#include "os_testusbsession.h"
#include "usb/devicelist/os_cosusbprobelegacy.h"
#include "usb/session/os_cosusb.h"
#include "usb/session/os_cosusbpolicy.h"

namespace {

constexpr uint32_t kTotal = 64 * 1024 * 1024;
constexpr uint8_t kBulkIn = 0x81;
constexpr uint32_t kTimeoutMs = 5000;
constexpr auto kIdle = std::chrono::milliseconds(500);

std::unique_ptr<OsTestUsbEmu> s_pemu;
std::string s_szLocks;
uint32_t s_u32Chunk = 0;

// The emulated scanner fills every bulk-in URB, however libusb cuts the
// chunk into URBs.
void Answer(uint32_t a_u32Chunk)
{
    s_pemu->SetDefault(kBulkIn, OsTestUsbEmuAnswer::Short(a_u32Chunk));
}

// A session on the scanner, open with its bulk-in and interrupt pipes, its
// device lock let go.
std::unique_ptr<COsUsb> OpenSession(OsUsbFind *a_posusbfind)
{
    auto posusb = std::make_unique<COsUsb>();
    OsUsbOpen osusbopen{};
    osusbopen.pvHandle = a_posusbfind;
    osusbopen.osusbopenpipe[0] = {OS_USBPIPE_BULKIN, kBulkIn, {}, 0, {}};
    osusbopen.blMonitorButtonEvents = 1;
    osusbopen.osusbopenpipe[1] = {OS_USBPIPE_INTERRUPT, 0x03, {}, OS_USBPIPEFLAGS_MONITORBUTTONEVENTS, {}};
    if (posusb->Init(1, g_szOsTestUsbModels, nullptr, nullptr) != OS_STS_SUCCESS ||
        posusb->FindFirst(a_posusbfind, "models") != OS_STS_SUCCESS ||
        posusb->Open(&osusbopen, false) != OS_STS_SUCCESS || posusb->Unlock() != OS_STS_SUCCESS) {
        abort();
    }
    return posusb;
}

void BM_SessionBulkIn(benchmark::State &a_state)
{
    OsUsbFind osusbfind{};
    std::unique_ptr<COsUsb> posusb = OpenSession(&osusbfind);
    std::vector<uint8_t> vu8Buffer(s_u32Chunk);
    for (auto _ : a_state) {
        for (uint32_t u32Done = 0; u32Done < kTotal; u32Done += s_u32Chunk) {
            uint32_t u32Count = 0;
            if (posusb->Ioctl(OS_USBIOCTL_BULKIN, nullptr, 0, vu8Buffer.data(), s_u32Chunk, &u32Count, 0) !=
                    OS_STS_SUCCESS ||
                u32Count != s_u32Chunk) {
                abort();
            }
        }
    }
    a_state.SetBytesProcessed(static_cast<int64_t>(a_state.iterations()) * kTotal);
    posusb->Close(false, "bench", __LINE__);
}

void BM_PlainLibusbBulkIn(benchmark::State &a_state)
{
    libusb_context *pcontext = nullptr;
    libusb_device_handle *phandle = nullptr;
    const OsTestUsbEmuModel &model = s_pemu->Model();
    if (libusb_init(&pcontext) != LIBUSB_SUCCESS ||
        (phandle = libusb_open_device_with_vid_pid(pcontext, model.u16Vendor, model.u16Product)) == nullptr ||
        libusb_claim_interface(phandle, 0) != LIBUSB_SUCCESS) {
        abort();
    }
    std::vector<uint8_t> vu8Buffer(s_u32Chunk);
    for (auto _ : a_state) {
        for (uint32_t u32Done = 0; u32Done < kTotal; u32Done += s_u32Chunk) {
            int lCount = 0;
            if (libusb_bulk_transfer(phandle, kBulkIn, vu8Buffer.data(), static_cast<int>(s_u32Chunk), &lCount,
                                     kTimeoutMs) != LIBUSB_SUCCESS ||
                static_cast<uint32_t>(lCount) != s_u32Chunk) {
                abort();
            }
        }
    }
    a_state.SetBytesProcessed(static_cast<int64_t>(a_state.iterations()) * kTotal);
    libusb_release_interface(phandle, 0);
    libusb_close(phandle);
    libusb_exit(pcontext);
}

double ProcessCpuMs()
{
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// The process's CPU over idle wall time, in ms per second.
void MeasureIdle(benchmark::State &a_state)
{
    double dCpuMs = 0;
    double dWallMs = 0;
    for (auto _ : a_state) {
        double dStart = ProcessCpuMs();
        auto tpStart = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(kIdle);
        dCpuMs += ProcessCpuMs() - dStart;
        dWallMs += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - tpStart).count();
    }
    a_state.counters["cpu_ms_per_s"] = dCpuMs * 1e3 / dWallMs;
}

// Open, after a read (the back end's event thread runs from then on), with
// an interrupt request waiting as a client waiting for buttons leaves it.
void BM_IdleSessionOpen(benchmark::State &a_state)
{
    OsUsbFind osusbfind{};
    std::unique_ptr<COsUsb> posusb = OpenSession(&osusbfind);
    std::vector<uint8_t> vu8Buffer(s_u32Chunk);
    uint32_t u32Count = 0;
    uint8_t au8Event[8] = {};
    if (posusb->Ioctl(OS_USBIOCTL_BULKIN, nullptr, 0, vu8Buffer.data(), s_u32Chunk, &u32Count, 0) != OS_STS_SUCCESS ||
        posusb->Ioctl(OS_USBIOCTL_INTERRUPT, nullptr, 0, au8Event, sizeof(au8Event), nullptr, 0) != OS_STS_SUCCESS) {
        abort();
    }
    MeasureIdle(a_state);
    posusb->Close(false, "bench", __LINE__);
}

void BM_IdleNoSession(benchmark::State &a_state)
{
    MeasureIdle(a_state);
}

// The services in a sandbox, the session's stand-ins of the tests (no
// scanner service, a probe lock that always succeeds), and the scanner
// plugged in; the session's chunk size is what both reads use.
bool Start()
{
    std::string szRoot = BenchSandbox();
    OsTestUsbEmuModel model;
    model.szSerial = "BENCH";
    s_pemu = std::make_unique<OsTestUsbEmu>(model);
    std::string szWhy;
    if (!s_pemu->InMockEnvironment(&szWhy)) {
        fprintf(stderr, "run this under umockdev-wrapper: %s\n", szWhy.c_str());
        return false;
    }
    OsServicesStart(nullptr);
    s_szLocks = szRoot + "/locks";
    g_poscfg->Set(OS_CFGSECTION_MAIN, OS_CFGTAG_DEVICEDIRECTORYLEGACY, s_szLocks.c_str());
    g_pfnOsUsbUseScannerService.store(OsTestUsbNoService);
    COsUsbProbeLegacy::SetDeviceLock(OsTestUsbLegacyLock);
    if (!s_pemu->Plug()) {
        return false;
    }
    OsUsbFind osusbfind{};
    std::unique_ptr<COsUsb> posusb = OpenSession(&osusbfind);
    uint8_t au8Chunk[4] = {};
    if (posusb->Ioctl(OS_USBIOCTL_GETCHUNKSIZEBULKIN, nullptr, 0, au8Chunk, sizeof(au8Chunk), nullptr, 0) !=
        OS_STS_SUCCESS) {
        return false;
    }
    posusb->Close(false, "bench", __LINE__);
    s_u32Chunk = au8Chunk[0] | (au8Chunk[1] << 8) | (au8Chunk[2] << 16) | (static_cast<uint32_t>(au8Chunk[3]) << 24);
    Answer(s_u32Chunk);
    return s_u32Chunk > 0 && kTotal % s_u32Chunk == 0;
}

} // namespace

BENCHMARK(BM_SessionBulkIn)
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Iterations(1)
    ->Repetitions(5)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainLibusbBulkIn)
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Iterations(1)
    ->Repetitions(5)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IdleSessionOpen)->UseRealTime()->Iterations(2)->Repetitions(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IdleNoSession)->UseRealTime()->Iterations(2)->Repetitions(5)->Unit(benchmark::kMillisecond);

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    if (!Start()) {
        fprintf(stderr, "the emulated scanner could not be opened\n");
        return 1;
    }
    printf("bulk-in chunk: %u bytes\n", s_u32Chunk);
    BenchRatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    if (reporter.Time("BM_SessionBulkIn") > 0 && reporter.Time("BM_PlainLibusbBulkIn") > 0) {
        printf("64 MiB bulk-in, session / plain libusb throughput (medians): %.2f\n",
               reporter.Time("BM_PlainLibusbBulkIn") / reporter.Time("BM_SessionBulkIn"));
    }
    s_pemu.reset();
    OsServicesStop();
    return 0;
}
