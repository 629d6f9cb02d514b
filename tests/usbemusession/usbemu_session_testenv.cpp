/*
 * Sets up a session on the emulated scanner over sysfs, udev and libusb, records what its
 * connection callback hears, and offers a session wait that sleeps a real tenth of each wait.
 * SetUp runs UseTheBus before the emulator exists and sets the configuration before any Open. Open
 * plugs the device, finds it, registers OnConnection with this fixture as its user data and opens
 * three pipes. OnConnection writes m_vlHeard and m_lWaitsAtChange, and Heard and WaitsAtLastChange
 * read them, all under m_mutex.
 */
#include "usbemu_session_testenv.h"

#include <filesystem>
#include <string>

#include "handle.h"
#include "os_coscfg.h"
#include "os_costhread.h"
#include "perfcounter.h"
#include "stillimage.h"
#include "usbscan.h"
#include "usb/devicelist/os_cosusbprobelegacy.h"
#include "usb/session/os_cosusbconnection.h"
#include "usb/session/os_cosusbimpl.h"
#include "usb/session/os_cosusbwait.h"

namespace {

bool UsbEmuTenthWait(int32_t a_lMilliseconds, OsPlatHandle *a_hWake, COsThread *a_posthread)
{
    // A tenth of the asked time is slept for real: 1000 ms gives 100 ms, and anything under 10 ms
    // gives 0 and no real sleep. The thread and the handle are waited one after the other, so with
    // both given up to two tenths pass.
    int32_t lReal = a_lMilliseconds / 10;
    // Any answer but a time-out, such as a stop or a wake, returns false at once, without handing
    // the wait to the test clock.
    if (a_posthread != nullptr && lReal > 0 && a_posthread->WaitForStop(lReal) != OS_STS_TIMEOUT) {
        return false;
    }
    if (a_hWake != nullptr && lReal > 0 && OsPlatHandleWait(a_hWake, lReal) != OS_STS_TIMEOUT) {
        return false;
    }
    // Only after the real sleep has run out is the full time passed to the test clock's wait,
    // which records it and gives the result.
    return OsTestUsbClockWait(a_lMilliseconds, a_hWake, a_posthread);
}

} // namespace

// The emulator's threads read the environment, which the set-up and the
// tear-down write: the emulator starts after the one and ends before the
// other.
void UsbEmuSessionEnv::SetUp()
{
    // Runs before the emulator is made, so the base set-up's environment writes are done before
    // the emulator's threads read the environment.
    ASSERT_NO_FATAL_FAILURE(UseTheBus());
    OsTestUsbEmuModel model;
    model.szSerial = OsTestUsbScannerSerial();
    m_pemu = std::make_unique<OsTestUsbEmu>(model);
    std::string szWhy;
    if (!m_pemu->InMockEnvironment(&szWhy)) {
        GTEST_SKIP() << szWhy;
    }
    SetCfg(OS_CFGTAG_DEVICEDIRECTORYSHARED, PathOf("shared"));
    // The emulator sends "remove" before the device leaves sysfs: the
    // passes after a udev event check the device again.
    SetCfg(OS_CFGTAG_FORCEREGISTRYNOTIFICATIONRETRY, "3");
    std::filesystem::create_directories(PathOf("shared"));
    // Session waits and the boot clock both go to the test clock; UseARealPeriod can later swap in
    // the tenth-time wait.
    OsUsbSetWait(OsTestUsbClockWait);
    OsPlatBootClockSetHook(OsTestUsbClockMs);
}

void UsbEmuSessionEnv::UseTheBus()
{
    ASSERT_NO_FATAL_FAILURE(OsTestUsbScannerEnv::SetUp());
    OsPlatStillImageSetRoot(nullptr);
    OsPlatUsbScanSetProvider(nullptr);
    COsUsbProbeLegacy::SetDeviceLock(OsTestUsbLegacyLock);
}

void UsbEmuSessionEnv::TearDown()
{
    // The session is dropped while the emulator still exists, and the emulator is checked and
    // ended before the base tear-down writes the environment.
    m_posusb.reset();
    OsTestUsbEmuCheck(m_pemu.get());
    m_pemu.reset();
    OsTestUsbScannerEnv::TearDown();
}

void UsbEmuSessionEnv::UseARealPeriod()
{
    OsUsbSetWait(UsbEmuTenthWait);
}

bool UsbEmuSessionEnv::Find(COsUsb *a_posusb)
{
    // Cleared first, so nothing from an earlier find survives a failed Init or find.
    m_osusbfind = {};
    return a_posusb->Init(1, g_szOsTestUsbModels, nullptr, nullptr) == OS_STS_SUCCESS &&
           a_posusb->FindFirst(&m_osusbfind, "models") == OS_STS_SUCCESS;
}

void UsbEmuSessionEnv::Open()
{
    // Plugged before Find, so the sysfs walk has the device to see.
    ASSERT_TRUE(m_pemu->Plug());
    m_posusb = std::make_unique<COsUsb>();
    ASSERT_TRUE(Find(m_posusb.get()));
    // The found record must name this emulator's device file, so the session opens the emulated
    // scanner and no other device.
    ASSERT_EQ(m_osusbfind.szDevicefilename, m_pemu->DeviceFile());
    ASSERT_EQ(m_posusb->RegisterCallback(0, OS_USBCALLBACK_CONNECTIONCHANGED, OnConnection, this), OS_STS_SUCCESS);
    OsUsbOpen osusbopen{};
    osusbopen.pvHandle = &m_osusbfind;
    osusbopen.osusbopenpipe[0] = {OS_USBPIPE_BULKIN, 0x81, {}, 0, {}};
    osusbopen.osusbopenpipe[1] = {OS_USBPIPE_BULKOUT, 0x02, {}, 0, {}};
    osusbopen.osusbopenpipe[2] = {OS_USBPIPE_INTERRUPT, 0x03, {}, 0, {}};
    ASSERT_EQ(m_posusb->Open(&osusbopen, false), OS_STS_SUCCESS);
    ASSERT_EQ(m_posusb->Unlock(), OS_STS_SUCCESS);
    ASSERT_EQ(m_pemu->Claimed(), 1u);
}

int32_t UsbEmuSessionEnv::Connection() const
{
    return OsUsbInfoConnection(m_posusb->GetImpl()->GetPod()->m_posusbinfo);
}

std::vector<int32_t> UsbEmuSessionEnv::Heard()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_vlHeard;
}

int32_t UsbEmuSessionEnv::WaitsAtLastChange()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_lWaitsAtChange;
}

void UsbEmuSessionEnv::CloseLeavingNothing()
{
    // m_posusb is kept here; TearDown resets it.
    m_posusb->Close(false, "test", __LINE__);
    EXPECT_EQ(m_pemu->Claimed(), 0u);
    EXPECT_EQ(m_pemu->InFlight(), 0u);
}

EOSSTS UsbEmuSessionEnv::OnConnection(OsUsbCallback *a_posusbcallback)
{
    auto *pthis = static_cast<UsbEmuSessionEnv *>(a_posusbcallback->pvUser);
    std::lock_guard<std::mutex> lock(pthis->m_mutex);
    pthis->m_vlHeard.push_back(a_posusbcallback->eosusbconnection);
    // Each change overwrites the count, so WaitsAtLastChange gives only the latest callback's
    // value.
    pthis->m_lWaitsAtChange = OsTestUsbThreadWaits();
    return OS_STS_SUCCESS;
}
