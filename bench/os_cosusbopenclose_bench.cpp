// Open and close cycles of a USB session on the device-file fake: the
// device file, three pipe files, their events, a pipe's named mutex and
// pause event, the three driver questions and the pipe resets, then the
// full close. Against it, the same files and events made and released
// straight on the fake (the floor); the ratio is what the session's open
// and close add. No device lock: that has a bench of its own.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "handle.h"
#include "namedobject.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "usb/devicelist/os_cosusbopen.h"
#include "usb/session/os_cosusb.h"
#include "usb/session/os_cosusbimpl.h"
#include "usbscan.h"

namespace {

constexpr char kDevice[] = "\\\\.\\Usbscan1005";
constexpr int32_t kPipes = 3;

std::unique_ptr<COsUsb> s_posusb;
std::unique_ptr<OsUsbOpen> s_posusbopen;
OsUsbFind s_osusbfind{};

std::string PipeFile(int32_t a_lIndex)
{
    return std::string(kDevice) + "\\" + std::to_string(a_lIndex);
}

OsUsbOpenPipe Pipe(EOSUSBPIPE a_eosusbpipe, uint8_t a_u8Endpoint, uint32_t a_u32Flags)
{
    OsUsbOpenPipe osusbopenpipe{};
    osusbopenpipe.eosusbpipe = a_eosusbpipe;
    osusbopenpipe.u8Endpoint = a_u8Endpoint;
    osusbopenpipe.u32PipeFlags = a_u32Flags;
    return osusbopenpipe;
}

void ScriptScanner()
{
    OsPlatUsbScanFakeReset();
    OsPlatUsbScanFakeOpen(kDevice, OS_STS_SUCCESS);
    OsPlatUsbScanChannelAlign align{8, 512, 512};
    OsPlatUsbScanFakeControl(kDevice, OS_PLATUSBSCAN_GETCHANNELALIGN, OS_STS_SUCCESS, &align, sizeof(align));
    OsPlatUsbScanDeviceDescriptor descriptor{18, 1, 0x200, 0, 0, 0, 64, 0x04b8, 0x0142, 0x100, 1, 2, 3, 1};
    OsPlatUsbScanFakeControl(kDevice, OS_PLATUSBSCAN_GETUSBDESCRIPTOR, OS_STS_SUCCESS, &descriptor,
                             sizeof(descriptor));
    OsPlatUsbScanPipeConfiguration configuration{kPipes, {{512, 0x81, 0, 2}, {512, 0x02, 0, 2}, {8, 0x83, 10, 3}}};
    OsPlatUsbScanFakeControl(kDevice, OS_PLATUSBSCAN_GETPIPECONFIGURATION, OS_STS_SUCCESS, &configuration,
                             sizeof(configuration));
    for (int32_t lIndex = 0; lIndex < kPipes; ++lIndex) {
        OsPlatUsbScanFakeOpen(PipeFile(lIndex).c_str(), OS_STS_SUCCESS);
    }
}

void Start(const benchmark::State &)
{
    g_poslog = new COsLog("bench", "/dev/null", 0, nullptr);
    new COsMem(OS_MEM_METHOD_MALLOC, 1);
    ScriptScanner();
    s_posusb = std::make_unique<COsUsb>();
    s_osusbfind.eosusbwire = OS_USBWIRE_USB;
    s_osusbfind.lVid = 0x04b8;
    s_osusbfind.lPid = 0x0142;
    OsUsbFieldSet(s_osusbfind.szSerialNumber, "SNBENCH");
    OsUsbFieldSet(s_osusbfind.szDevicefilename, kDevice);
    s_osusbfind.eosusbconnection = OS_USBCONNECTION_ADDED;
    s_posusbopen = std::make_unique<OsUsbOpen>();
    s_posusbopen->pvHandle = &s_osusbfind;
    s_posusbopen->blNoLock = 1;
    s_posusbopen->blMonitorButtonEvents = 1;
    s_posusbopen->osusbopenpipe[0] = Pipe(OS_USBPIPE_BULKIN, 0x81, OS_USBPIPEFLAGS_PAUSE);
    s_posusbopen->osusbopenpipe[1] = Pipe(OS_USBPIPE_BULKOUT, 0x02, 0);
    s_posusbopen->osusbopenpipe[2] = Pipe(OS_USBPIPE_INTERRUPT, 0x03, OS_USBPIPEFLAGS_MONITORBUTTONEVENTS);
}

void Stop(const benchmark::State &)
{
    s_posusbopen.reset();
    s_posusb.reset();
    OsPlatUsbScanSetProvider(nullptr);
    delete g_posmem;
    delete g_poslog;
    g_poslog = nullptr;
}

// The found record as FindFirst leaves it: the full close forgets it.
void Found()
{
    OsUsbImplPod *pod = s_posusb->GetImpl()->GetPod();
    pod->m_osusbinfo = OsUsbInfo{};
    pod->m_osusbinfo.osusbfind = s_osusbfind;
    pod->m_posusbinfo = &pod->m_osusbinfo;
    s_osusbfind.posusbinfo = &pod->m_osusbinfo;
}

void BM_SessionOpenClose(benchmark::State &a_state)
{
    for (auto _ : a_state) {
        Found();
        if (s_posusb->Open(s_posusbopen.get(), false) != OS_STS_SUCCESS) {
            a_state.SkipWithError("the open failed");
            return;
        }
        s_posusb->Close(false, "bench", __LINE__);
    }
    a_state.SetItemsProcessed(a_state.iterations());
}

// The files, records, events and named objects of the same open, made and
// released straight on the fake.
void BM_StraightOpenClose(benchmark::State &a_state)
{
    const std::string aszFile[kPipes + 1] = {kDevice, PipeFile(0), PipeFile(1), PipeFile(2)};
    for (auto _ : a_state) {
        OsPlatUsbScanFile *apfile[kPipes + 1] = {};
        OsPlatUsbScanRequest *aprequest[kPipes + 1] = {};
        OsPlatHandle *ahDone[kPipes + 1] = {};
        OsPlatHandle *ahCancel[kPipes + 1] = {};
        for (int32_t l = 0; l <= kPipes; ++l) {
            OsPlatHandleCreateEvent(1, 0, &ahDone[l]);
            OsPlatHandleCreateEvent(1, 0, &ahCancel[l]);
            OsPlatUsbScanOpen(aszFile[l].c_str(), &apfile[l]);
            OsPlatUsbScanRequestCreate(ahDone[l], &aprequest[l]);
        }
        OsPlatHandle *hMutex = nullptr;
        OsPlatHandle *hPause = nullptr;
        OsPlatHandleCreateNamed(OS_PLATNAMED_MUTEX, "Global\\zvs_bench_bulkin_mutex", 0, 0, &hMutex, nullptr);
        OsPlatHandleCreateNamed(OS_PLATNAMED_EVENT, "Global\\zvs_bench_bulkin_pause_event", 1, 0, &hPause, nullptr);
        OsPlatHandleClose(hMutex);
        OsPlatHandleClose(hPause);
        for (int32_t l = 0; l <= kPipes; ++l) {
            OsPlatUsbScanClose(apfile[l]);
            OsPlatUsbScanRequestClose(aprequest[l]);
            OsPlatHandleClose(ahDone[l]);
            OsPlatHandleClose(ahCancel[l]);
        }
    }
    a_state.SetItemsProcessed(a_state.iterations());
}

} // namespace

BENCHMARK(BM_SessionOpenClose)->Setup(Start)->Teardown(Stop)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_StraightOpenClose)->Setup(Start)->Teardown(Stop)->UseRealTime()->MinTime(1.0);

BENCHMARK_MAIN();
