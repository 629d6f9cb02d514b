/*
 * Tests a USB scanner watcher that reads still-image registry snapshots, opens each scanner's
 * device file, reports arrivals and removals through a callback and keeps usb.list in step. A
 * shared UsbMonTestWorld holds the fake registry state, the recorded pauses and the reported
 * events. The snapshot hook renders that state as registry export text, and the sleep hook records
 * each pause and can hold it or change the world. The fixture scripts the usbscan fake for each
 * device, starts the watcher with a one-model supported list and waits on the world's condition
 * variable. Changes go through Change, which edits the world under its mutex and then sets the
 * event that wakes the watcher.
 */
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "event.h"
#include "registry.h"
#include "stillimage.h"
#include "usbscan.h"
#include "os_coscfg.h"
#include "os_coslog.h"
#include "os_cosservices.h"
#include "os_testdevicelist.h"
#include "os_testenv.h"
#include "usb/devicelist/os_cosdevicelist.h"
#include "usb/monitor/os_cosusbmonitor.h"

namespace {

// Used both in each Driver value and in the Class key path, so the watcher's lookup from the
// device key to its class key finds the CreateFileName.
constexpr char kUsbMonTestClass[] = "{6BDD1FC6-810F-11D0-BEC7-08002BE2092F}";
// In the retry table an access-denied open is tried at most 5 times, with 5000 ms pauses between
// tries.
constexpr EOSSTS kUsbMonTestDenied = OS_STS_ACCESSDENIED;
// In the retry table a file-not-found open is tried up to 50 times, with 500 ms pauses between
// tries.
constexpr EOSSTS kUsbMonTestGone = OS_STS_FILENOTFOUND;

// One scanner as the registry and its device file show it.
struct UsbMonTestDevice {
    // The first four characters "USB\" are cut off to form the key under Enum\USB.
    std::string szInstancePath; // "USB\VID_...\serial"
    // Such a device also gets nothing scripted in the usbscan fake.
    std::string szCreateFileName; // empty: the value is missing
    // An empty list is scripted as one successful open.
    std::vector<EOSSTS> veosstsOpen; // answers in turn; the last repeats
    // Result of the channel-alignment request on the device file.
    EOSSTS eosstsControl;
    // Given as both alignments in that request. The reported version follows it: 32 and 64 give
    // v101, 512 gives v200 and 1024 gives v300.
    uint32_t u32Alignment;
};

// What the watcher sees and what it did, shared with its thread.
struct UsbMonTestWorld {
    // Guards every other field, because the sleep hook, the act and the callback run on the
    // watcher's thread.
    std::mutex mutex;
    // Notified when a report is recorded and when a hold begins.
    std::condition_variable cv;
    std::vector<UsbMonTestDevice> vdevice;
    // When set, only the service key is rendered, so the Enum key is absent.
    bool blNoEnumKey = false;
    // Every pause length the watcher asked for, in order.
    std::vector<int32_t> vlSleep;
    int32_t lHoldMs = 0; // the first pause of this length waits for the cancel
    // Set once by the first hold; later pauses of the hold length return at once.
    bool blHolding = false;
    // fnAct then runs under the mutex on the watcher's thread, once for each pause of that length.
    int32_t lActMs = 0; // a pause of this length changes the world
    std::function<void(UsbMonTestWorld &)> fnAct;
    // One formatted line per callback, in call order.
    std::vector<std::string> vszEvent;
    std::string szListPath;
};

// Gives the driver subkey name for a device index as four digits: index 0 gives "0001" and index 1
// gives "0002". Log checks look for "\0001\" by this name.
std::string UsbMonTestDriver(size_t a_sizetIndex)
{
    char szDriver[32];
    snprintf(szDriver, sizeof(szDriver), "%04zu", a_sizetIndex + 1);
    return szDriver;
}

// The three keys the watcher reads, as export text.
std::string UsbMonTestRegistry(const UsbMonTestWorld &a_world)
{
    if (a_world.blNoEnumKey) {
        return "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\usbscan]\n";
    }
    char szCount[64];
    // Writes the count as a dword followed by its decimal, e.g. "Count=0x00000002 (2)" for two
    // devices.
    snprintf(szCount, sizeof(szCount), "Count=0x%08zx (%zu)\n", a_world.vdevice.size(), a_world.vdevice.size());
    std::string szText = "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\usbscan\\Enum]\n";
    szText += szCount;
    for (size_t i = 0; i < a_world.vdevice.size(); ++i) {
        // Value names 0, 1, … hold the instance paths in world order.
        szText += std::to_string(i) + "=\"" + a_world.vdevice[i].szInstancePath + "\"\n";
    }
    for (size_t i = 0; i < a_world.vdevice.size(); ++i) {
        const UsbMonTestDevice &device = a_world.vdevice[i];
        std::string szDriver = UsbMonTestDriver(i);
        // With the "USB\" prefix dropped, "USB\VID_04B8&PID_0142\SNA1" becomes key
        // Enum\USB\VID_04B8&PID_0142\SNA1, whose Driver points at the class subkey.
        szText += "\n[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Enum\\USB\\" + device.szInstancePath.substr(4) +
                  "]\nDriver=\"" + kUsbMonTestClass + "\\" + szDriver + "\"\n";
        // The class subkey is written even without a CreateFileName, so the key exists but its
        // value does not.
        szText += "\n[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\Class\\" + std::string(kUsbMonTestClass) +
                  "\\" + szDriver + "]\n";
        if (!device.szCreateFileName.empty()) {
            szText += "CreateFileName=\"" + device.szCreateFileName + "\"\n";
        }
    }
    return szText;
}

// The world the still-image snapshots are taken of.
UsbMonTestWorld *s_pusbmontestworld = nullptr;

// Snapshot hook for the still-image layer. It takes no user pointer, hence the global world. The
// text is rendered under the mutex, then parsed outside it, and the parse status is returned.
EOSSTS UsbMonTestStore(OsPlatRegStore **a_pposplatregstore)
{
    UsbMonTestWorld *pworld = s_pusbmontestworld;
    std::string szText;
    {
        // Without the lock, a concurrent Change or act could alter the device vector mid-render.
        std::lock_guard<std::mutex> lock(pworld->mutex);
        szText = UsbMonTestRegistry(*pworld);
    }
    // The parse error text is discarded; only the status reaches the watcher.
    char szError[256];
    return OsPlatRegistryParse(szText.data(), szText.size(), a_pposplatregstore, szError, sizeof(szError));
}

// Sleep hook. Every pause returns OS_STS_TIMEOUT at once, as though it had elapsed, so the
// watcher's waits take no real time. The exception is the first pause of lHoldMs, which waits on
// the cancel event for up to 30 s and returns that wait's status, so only a stop ends it early.
EOSSTS UsbMonTestSleep(OsPlatEvent *a_peventCancel, int32_t a_lMilliseconds, void *a_pvHook)
{
    auto *pworld = static_cast<UsbMonTestWorld *>(a_pvHook);
    {
        std::lock_guard<std::mutex> lock(pworld->mutex);
        pworld->vlSleep.push_back(a_lMilliseconds);
        // Runs on each pause of lActMs as long as fnAct is set, so an act may run more than once.
        if (a_lMilliseconds == pworld->lActMs && pworld->fnAct) {
            pworld->fnAct(*pworld);
        }
        // Any other length, or any pause after the hold began, counts as elapsed.
        if (a_lMilliseconds != pworld->lHoldMs || pworld->blHolding) {
            return OS_STS_TIMEOUT;
        }
        // Set under the lock before notifying, so WaitHolding's predicate sees it.
        pworld->blHolding = true;
    }
    pworld->cv.notify_all();
    // Bounded, so a stop that never signals cannot hang the test forever.
    return OsPlatEventWait(a_peventCancel, 30000);
}

// The device file of a scanner, scripted in the usbscan fake.
void UsbMonTestScriptControl(const UsbMonTestDevice &a_device)
{
    // The same value is given as read and write alignment.
    OsPlatUsbScanChannelAlign align = {8, a_device.u32Alignment, a_device.u32Alignment};
    OsPlatUsbScanFakeControl(a_device.szCreateFileName.c_str(), OS_PLATUSBSCAN_GETCHANNELALIGN, a_device.eosstsControl,
                             &align, sizeof(align));
}

// Queues the scripted open answers for the device file, then the alignment answer. A device
// without a name is left unscripted, because the watcher must never open it.
void UsbMonTestScript(const UsbMonTestDevice &a_device)
{
    if (a_device.szCreateFileName.empty()) {
        return;
    }
    for (EOSSTS eossts : a_device.veosstsOpen) {
        OsPlatUsbScanFakeOpen(a_device.szCreateFileName.c_str(), eossts);
    }
    if (a_device.veosstsOpen.empty()) {
        OsPlatUsbScanFakeOpen(a_device.szCreateFileName.c_str(), OS_STS_SUCCESS);
    }
    UsbMonTestScriptControl(a_device);
}

// Notes each report with whether usb.list lists the device at that moment.
void UsbMonTestCallback(OsUsbFind *a_posusbfind, void *a_pvUser)
{
    // usb.list is read inside the callback, so "listed" shows the file at that moment. Arrivals
    // are expected after the list is written and removals before it is rewritten.
    auto *pworld = static_cast<UsbMonTestWorld *>(a_pvUser);
    std::string szList = OsTestExists(pworld->szListPath) ? OsTestReadFile(pworld->szListPath) : "";
    // A plain substring search for the serial anywhere in the list.
    bool blListed = szList.find(a_posusbfind->szSerialNumber) != std::string::npos;
    char szEvent[512];
    // lEvent 1 means arrival; anything else is shown as removal. The version is printed in hex,
    // e.g. "arrival SNA1 04b8:0142 \\.\Usbscan1 v200 listed".
    snprintf(szEvent, sizeof(szEvent), "%s %s %04x:%04x %s v%x %s", a_posusbfind->lEvent == 1 ? "arrival" : "removal",
             a_posusbfind->szSerialNumber, static_cast<unsigned>(a_posusbfind->lVid),
             static_cast<unsigned>(a_posusbfind->lPid), a_posusbfind->szDevicefilename,
             static_cast<unsigned>(a_posusbfind->eosusbversion), blListed ? "listed" : "unlisted");
    {
        // Only the append is locked; the file read above runs without the mutex.
        std::lock_guard<std::mutex> lock(pworld->mutex);
        pworld->vszEvent.emplace_back(szEvent);
    }
    pworld->cv.notify_all();
}

// Every scanner shares the one supported VID and PID. The default alignment of 512 yields v200,
// and with no open script a single success is queued.
UsbMonTestDevice UsbMonTestScanner(const char *a_szSerial, const char *a_szFile, uint32_t a_u32Alignment = 512)
{
    return {std::string("USB\\VID_04B8&PID_0142\\") + a_szSerial, a_szFile, {}, OS_STS_SUCCESS, a_u32Alignment};
}

class UsbMonTest : public OsTestListsEnv {
protected:
    // The global world is set before the snapshot hook is installed, because the hook dereferences
    // it. The fake is reset so scripts from an earlier test do not leak.
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(OsTestListsEnv::SetUp());
        m_world.szListPath = PathOf("common/zqscannerservice/lists/usb.list");
        ASSERT_EQ(OsPlatEventCreate(1, 0, &m_peventChange), OS_STS_SUCCESS);
        s_pusbmontestworld = &m_world;
        OsPlatStillImageSetSnapshot(UsbMonTestStore);
        OsPlatUsbScanFakeReset();
    }
    void TearDown() override
    {
        // The watcher goes first, so its thread stops before the hooks, the global and the change
        // event it uses are torn down.
        m_posusbmonitor.reset();
        OsPlatUsbScanSetProvider(nullptr);
        OsPlatStillImageSetSnapshot(nullptr);
        s_pusbmontestworld = nullptr;
        OsPlatEventClose(m_peventChange);
        OsTestListsEnv::TearDown();
    }

    // A fresh world for the next case of a table; the watcher is gone.
    void Reset()
    {
        // Destroying the watcher first stops its thread, so the world can be cleared without the
        // mutex.
        m_posusbmonitor.reset();
        m_osdevicelistSupported.Clear();
        // Drops a change left set by the previous case, so it cannot wake the new watcher at once.
        OsPlatEventReset(m_peventChange);
        m_world.vdevice.clear();
        m_world.blNoEnumKey = false;
        m_world.vlSleep.clear();
        m_world.lHoldMs = 0;
        m_world.blHolding = false;
        m_world.lActMs = 0;
        m_world.fnAct = nullptr;
        OsPlatUsbScanFakeReset();
        m_world.vszEvent.clear();
    }

    // Scanners of the one supported model are listed in usb.list.
    void Start()
    {
        OsUsbFind osusbfind{};
        osusbfind.eosusbwire = OS_USBWIRE_USB;
        osusbfind.lVid = 0x04b8;
        osusbfind.lPid = 0x0142;
        strcpy(osusbfind.szGroup, "models");
        strcpy(osusbfind.szModelName, "ZX-100");
        // One supported entry carrying the model and group that arrivals are expected to copy.
        ASSERT_TRUE(m_osdevicelistSupported.LinkCreate(&osusbfind));
        // Devices already in the world are scripted before the watcher starts, so its first scan
        // finds them ready.
        for (const UsbMonTestDevice &device : m_world.vdevice) {
            UsbMonTestScript(device);
        }
        m_posusbmonitor = std::make_unique<COsUsbMonitor>(&m_osdevicelistSupported);
        // Hooks are set before MonitorStart, so the thread uses them from its first pause: sleep
        // hook, change event, world.
        m_posusbmonitor->SetHooks({UsbMonTestSleep, m_peventChange, &m_world});
        ASSERT_EQ(m_posusbmonitor->MonitorStart(UsbMonTestCallback, &m_world), OS_STS_SUCCESS);
    }

    // Bounded: the watcher's own pauses are instant here.
    bool WaitEvents(size_t a_sizetCount)
    {
        // Returns false after 20 s, so a missing report fails an assertion instead of hanging.
        std::unique_lock<std::mutex> lock(m_world.mutex);
        return m_world.cv.wait_for(lock, std::chrono::seconds(20),
                                   [&] { return m_world.vszEvent.size() >= a_sizetCount; });
    }
    bool WaitHolding()
    {
        std::unique_lock<std::mutex> lock(m_world.mutex);
        return m_world.cv.wait_for(lock, std::chrono::seconds(20), [&] { return m_world.blHolding; });
    }
    void Change(const std::function<void(UsbMonTestWorld &)> &a_fnChange)
    {
        {
            // The change event is set only after the lock is released, so the woken watcher does
            // not block on the mutex right away.
            std::lock_guard<std::mutex> lock(m_world.mutex);
            a_fnChange(m_world);
        }
        OsPlatEventSet(m_peventChange);
    }
    std::vector<std::string> Events()
    {
        std::lock_guard<std::mutex> lock(m_world.mutex);
        return m_world.vszEvent;
    }
    size_t Sleeps(int32_t a_lMilliseconds)
    {
        std::lock_guard<std::mutex> lock(m_world.mutex);
        return static_cast<size_t>(std::count(m_world.vlSleep.begin(), m_world.vlSleep.end(), a_lMilliseconds));
    }

    UsbMonTestWorld m_world;
    COsDeviceList m_osdevicelistSupported;
    OsPlatEvent *m_peventChange = nullptr;
    // Declared last and so destroyed first, before the list and world its thread uses.
    std::unique_ptr<COsUsbMonitor> m_posusbmonitor;
};

} // namespace

// Valid paths split at the second backslash into a hardware id and an instance id, which may be
// empty. VID and PID are exactly four hex digits, the prefix is matched in any case, and a REV_
// that is not hex gives 0.
TEST(UsbMonParseTest, InstancePathsNeedTheUsbPrefixAndTheIdLayout)
{
    struct {
        const char *szPath;
        bool blOk;
        const char *szHardwareId;
        const char *szInstanceId;
        int32_t lVid;
        int32_t lPid;
        uint32_t lRev;
    } aCases[] = {
        {"USB\\VID_04B8&PID_0142\\SN1", true, "VID_04B8&PID_0142", "SN1", 0x04b8, 0x0142, 0},
        {"usb\\vid_04b8&pid_01aF&REV_0102\\&5&abc", true, "vid_04b8&pid_01aF&REV_0102", "&5&abc", 0x04b8, 0x01af,
         0x102},
        {"USB\\VID_04B8&PID_0142&MI_00\\x", true, "VID_04B8&PID_0142&MI_00", "x", 0x04b8, 0x0142, 0},
        {"USB\\VID_04B8&PID_0142", true, "VID_04B8&PID_0142", "", 0x04b8, 0x0142, 0},
        {"USB\\VID_04B8&PID_0142&REV_zz\\1", true, "VID_04B8&PID_0142&REV_zz", "1", 0x04b8, 0x0142, 0},
        {"", false, "", "", 0, 0, 0},
        {"USB", false, "", "", 0, 0, 0},
        {"USB\\", false, "", "", 0, 0, 0},
        {"USB\\VID_04", false, "", "", 0, 0, 0},
        {"HID\\VID_04B8&PID_0142\\1", false, "", "", 0, 0, 0},
        {"USB\\VID_04B8&PID_014\\1", false, "", "", 0, 0, 0},
        {"USB\\VID_04G8&PID_0142\\1", false, "", "", 0, 0, 0},
        {"USB\\VID_04B8_PID_0142\\1", false, "", "", 0, 0, 0},
        {"USB\\VID_04B8&PID_01420\\1", false, "", "", 0, 0, 0},
        {"USB\\ROOT_HUB30\\4&1", false, "", "", 0, 0, 0},
    };
    for (const auto &c : aCases) {
        SCOPED_TRACE(c.szPath);
        OsUsbMonitorInstance o;
        // Filling with 0x5a checks that every field is written, failure included: failed cases
        // expect empty strings and zeros.
        memset(&o, 0x5a, sizeof(o));
        EXPECT_EQ(OsUsbMonitorParseInstance(c.szPath, &o), c.blOk);
        EXPECT_STREQ(o.szHardwareId, c.szHardwareId);
        EXPECT_STREQ(o.szInstanceId, c.szInstanceId);
        EXPECT_EQ(o.lVid, c.lVid);
        EXPECT_EQ(o.lPid, c.lPid);
        EXPECT_EQ(o.lRev, c.lRev);
    }
}

// The hardware id "VID_0001&PID_0002&" (18) + 60 x + "&REV_0007" (9) is 87 characters. Its "&REV_"
// starts at offset 78, past the first 63, so the revision stays 0.
TEST(UsbMonParseTest, LongIdsAreCutAndTheRevisionIsReadFromTheFirst63Characters)
{
    OsUsbMonitorInstance o;
    std::string szPath = "USB\\VID_0001&PID_0002&" + std::string(60, 'x') + "&REV_0007\\" + std::string(300, 's');
    ASSERT_TRUE(OsUsbMonitorParseInstance(szPath.c_str(), &o));
    EXPECT_EQ(strlen(o.szHardwareId), 87U);
    // The 300-character instance part is cut to the field size minus the terminator.
    EXPECT_EQ(strlen(o.szInstanceId), OS_USBMONITOR_IDSIZE - 1);
    EXPECT_EQ(o.lRev, 0U);
    // Ten hex digits are expected to give 0xffffffff.
    ASSERT_TRUE(OsUsbMonitorParseInstance("USB\\VID_0001&PID_0002&REV_ffffffffff\\1", &o));
    EXPECT_EQ(o.lRev, 0xffffffffU);
    EXPECT_FALSE(OsUsbMonitorParseInstance(nullptr, &o));
}

// Removing the first Enum entry gives one removal. It still shows "listed" because the callback
// runs before usb.list is rewritten, while the final list keeps only SNB2.
TEST_F(UsbMonTest, RemovalsComeBeforeUsbListAndArrivalsAfterIt)
{
    m_world.vdevice = {UsbMonTestScanner("SNA1", "\\\\.\\Usbscan1"), UsbMonTestScanner("SNB2", "\\\\.\\Usbscan2")};
    Start();
    ASSERT_TRUE(WaitEvents(2));
    Change([](UsbMonTestWorld &a_world) { a_world.vdevice.erase(a_world.vdevice.begin()); });
    ASSERT_TRUE(WaitEvents(3));
    m_posusbmonitor->MonitorStop();
    EXPECT_EQ(Events(), (std::vector<std::string>{
                            "arrival SNA1 04b8:0142 \\\\.\\Usbscan1 v200 listed",
                            "arrival SNB2 04b8:0142 \\\\.\\Usbscan2 v200 listed",
                            "removal SNA1 04b8:0142 \\\\.\\Usbscan1 v200 listed",
                        }));
    std::string szList = OsTestReadFile(m_world.szListPath);
    EXPECT_EQ(szList.find("SNA1"), std::string::npos);
    EXPECT_NE(szList.find("SNB2"), std::string::npos);
}

TEST_F(UsbMonTest, AnArrivalAndARemovalAreEachReportedOnce)
{
    Start();
    Change([](UsbMonTestWorld &a_world) {
        a_world.vdevice = {UsbMonTestScanner("SNA1", "\\\\.\\Usbscan1")};
        // Scripted inside Change, so the fake is ready before the watcher wakes and opens the
        // file.
        UsbMonTestScript(a_world.vdevice[0]);
    });
    ASSERT_TRUE(WaitEvents(1));
    // A change that changes nothing, then the removal.
    Change([](UsbMonTestWorld &) {});
    Change([](UsbMonTestWorld &a_world) { a_world.vdevice.clear(); });
    ASSERT_TRUE(WaitEvents(2));
    Change([](UsbMonTestWorld &) {});
    m_posusbmonitor->MonitorStop();
    std::vector<std::string> vszEvent = Events();
    ASSERT_EQ(vszEvent.size(), 2U);
    EXPECT_EQ(vszEvent[0].rfind("arrival SNA1", 0), 0U);
    EXPECT_EQ(vszEvent[1].rfind("removal SNA1", 0), 0U);
    // With every device gone, the snapshot is null.
    EXPECT_EQ(m_posusbmonitor->CacheGetSnapshot(), nullptr);
}

TEST_F(UsbMonTest, VersionFollowsTheReadDataAlignment)
{
    m_world.vdevice = {UsbMonTestScanner("S32", "\\\\.\\Usbscan1", 32), UsbMonTestScanner("S64", "\\\\.\\Usbscan2", 64),
                       UsbMonTestScanner("S512", "\\\\.\\Usbscan3", 512),
                       UsbMonTestScanner("S1024", "\\\\.\\Usbscan4", 1024)};
    Start();
    ASSERT_TRUE(WaitEvents(4));
    m_posusbmonitor->MonitorStop();
    std::vector<std::string> vszEvent = Events();
    EXPECT_NE(vszEvent[0].find(" v101 "), std::string::npos);
    EXPECT_NE(vszEvent[1].find(" v101 "), std::string::npos);
    EXPECT_NE(vszEvent[2].find(" v200 "), std::string::npos);
    EXPECT_NE(vszEvent[3].find(" v300 "), std::string::npos);
    // Only the alignment of 32 is logged as invalid, and once; 64 maps to v101 silently.
    EXPECT_EQ(OsTestLogCount("Invalid uReadDataAlignment, assuming 64 (USB 1.1)...32"), 1U);
    EXPECT_EQ(OsTestLogCount("Invalid uReadDataAlignment"), 1U);
}

// The cached entry copies the model and group from the supported entry and the file and serial
// from the scan. Once the callback has run it holds lEvent 0.
TEST_F(UsbMonTest, ArrivalsTakeTheSupportedEntrysDetails)
{
    m_world.vdevice = {UsbMonTestScanner("SNA1", "\\\\.\\Usbscan1")};
    Start();
    ASSERT_TRUE(WaitEvents(1));
    m_posusbmonitor->MonitorStop();
    std::unique_ptr<COsDeviceList> posdevicelist(m_posusbmonitor->CacheGetSnapshot());
    ASSERT_NE(posdevicelist, nullptr);
    OsUsbFind *p = posdevicelist->GetFirst("test", __FILE__, __LINE__, 0);
    ASSERT_NE(p, nullptr);
    EXPECT_STREQ(p->szModelName, "ZX-100");
    EXPECT_STREQ(p->szGroup, "models");
    EXPECT_STREQ(p->szDevicefilename, "\\\\.\\Usbscan1");
    EXPECT_STREQ(p->szUsbSerialNumber, "SNA1");
    EXPECT_EQ(p->lEvent, 0);
    EXPECT_EQ(posdevicelist->GetNext(p), nullptr);
}

TEST_F(UsbMonTest, WithoutACallbackArrivalsKeepTheirMark)
{
    m_world.vdevice = {UsbMonTestScanner("SNA1", "\\\\.\\Usbscan1")};
    // A null supported list and, below, a null callback.
    m_posusbmonitor = std::make_unique<COsUsbMonitor>(nullptr);
    UsbMonTestScript(m_world.vdevice[0]);
    m_posusbmonitor->SetHooks({UsbMonTestSleep, m_peventChange, &m_world});
    EXPECT_EQ(m_posusbmonitor->CacheGetSnapshot(), nullptr);
    ASSERT_EQ(m_posusbmonitor->MonitorStart(nullptr, nullptr), OS_STS_SUCCESS);
    std::unique_ptr<COsDeviceList> posdevicelist;
    // Polls the cache for up to 2000 × 10 ms until the first scan fills it.
    for (int i = 0; i < 2000 && posdevicelist == nullptr; ++i) {
        posdevicelist.reset(m_posusbmonitor->CacheGetSnapshot());
        usleep(posdevicelist == nullptr ? 10000 : 0);
    }
    ASSERT_NE(posdevicelist, nullptr);
    m_posusbmonitor->MonitorStop();
    // With no callback to take the report, the cached arrival keeps lEvent 1.
    EXPECT_EQ(posdevicelist->GetFirst("test", __FILE__, __LINE__, 0)->lEvent, 1);
}

TEST_F(UsbMonTest, OpenFailuresAreTriedAsOftenAsTheirErrorAllows)
{
    struct {
        std::vector<EOSSTS> veosstsOpen;
        int lOpens;
        size_t sizetLongPauses;
        size_t sizetShortPauses;
    } aCases[] = {
        {{kUsbMonTestDenied}, 5, 4, 0},
        {{kUsbMonTestGone}, 50, 0, 49},
        // The limit is that of the latest error.
        {{kUsbMonTestGone, kUsbMonTestGone, kUsbMonTestDenied}, 5, 2, 2},
        {{kUsbMonTestDenied, kUsbMonTestGone, OS_STS_SUCCESS}, 3, 1, 1},
    };
    for (size_t i = 0; i < std::size(aCases); ++i) {
        SCOPED_TRACE(i);
        const auto &c = aCases[i];
        Reset();
        UsbMonTestDevice device = UsbMonTestScanner("SNA1", "\\\\.\\Usbscan1");
        device.veosstsOpen = c.veosstsOpen;
        // The sentinel's arrival tells that the scan is over.
        m_world.vdevice = {device, UsbMonTestScanner("SNZ9", "\\\\.\\Usbscan9")};
        Start();
        // Two reports when SNA1 finally opens, otherwise only the sentinel's.
        ASSERT_TRUE(WaitEvents(c.veosstsOpen.back() == OS_STS_SUCCESS ? 2 : 1));
        m_posusbmonitor->MonitorStop();
        EXPECT_EQ(static_cast<int>(OsPlatUsbScanFakeOpenCount("\\\\.\\Usbscan1")), c.lOpens);
        EXPECT_EQ(Sleeps(5000), c.sizetLongPauses);
        EXPECT_EQ(Sleeps(500), c.sizetShortPauses);
        m_posusbmonitor.reset();
    }
    // Log counts accumulate over the cases. The long-wait line is logged once per denied open: 5
    // in the first case, 3 in the third and 1 in the last.
    EXPECT_EQ(OsTestLogCount("Open failed, probably a stale filename...\\\\.\\Usbscan1"), 3U);
    EXPECT_EQ(OsTestLogCount("long wait on ERROR_ACCESS_DENIED"), 5U + 3U + 1U);
}

// The budget is parsed as a C integer in any base, and the reads equal the budget over 1000
// rounded up, at least 1. "0x1800" is 6144, which gives 7, and "010000" is 4096, which gives 5.
// Zero, negatives and junk give a single read.
TEST_F(UsbMonTest, AMissingCreateFileNameIsReadAgainWithinTheBudget)
{
    struct {
        const char *szBudget;
        size_t sizetReads;
    } aCases[] = {
        {"15000", 15}, {"3000", 3}, {"0x1800", 7}, {"010000", 5}, {"1", 1},
        {"0", 1},      {"-5", 1},   {"junk", 1},   {"-4294962296", 1},
    };
    // The configuration's shared end pointer is not the watcher's to write.
    char szMark[] = "mark";
    *OsCfgStrtolEnd() = szMark;
    size_t sizetLogged = 0;
    for (const auto &c : aCases) {
        SCOPED_TRACE(c.szBudget);
        SetCfg(OS_CFGTAG_FORCERETRYCREATEFILENAME, c.szBudget);
        Reset();
        m_world.vdevice = {UsbMonTestScanner("SNA1", ""), UsbMonTestScanner("SNZ9", "\\\\.\\Usbscan9")};
        Start();
        ASSERT_TRUE(WaitEvents(1));
        m_posusbmonitor->MonitorStop();
        m_posusbmonitor.reset();
        // Logs are not cleared between cases, so the expected count is a running total.
        sizetLogged += c.sizetReads;
        EXPECT_EQ(OsTestLogCount("\\0001\\CreateFileName)"), sizetLogged);
        // A pause of 1000 ms comes between reads, so one fewer than the reads.
        EXPECT_EQ(Sleeps(1000), c.sizetReads - 1);
        EXPECT_EQ(Events(), std::vector<std::string>{"arrival SNZ9 04b8:0142 \\\\.\\Usbscan9 v200 listed"});
        EXPECT_EQ(*OsCfgStrtolEnd(), szMark);
    }
}

TEST_F(UsbMonTest, AnEmptyOrForeignCreateFileNameIsHandledAsItSays)
{
    SetCfg(OS_CFGTAG_FORCERETRYCREATEFILENAME, "2000");
    // A name outside the usbscan form is rejected: logged in lower case, not retried and never
    // opened. "\\.\USBSCAN9" in upper case is accepted, since the sentinel arrives.
    m_world.vdevice = {UsbMonTestScanner("SNA1", "\\\\.\\Other1"), UsbMonTestScanner("SNZ9", "\\\\.\\USBSCAN9")};
    Start();
    ASSERT_TRUE(WaitEvents(1));
    m_posusbmonitor->MonitorStop();
    EXPECT_EQ(OsTestLogCount("Bad registry entry for CreateFileName...(SYSTEM\\CurrentControlSet\\Control\\Class\\"
                       "{6BDD1FC6-810F-11D0-BEC7-08002BE2092F}\\0001\\\\\\.\\other1)"),
              1U);
    EXPECT_EQ(Sleeps(1000), 0U);
    EXPECT_EQ(OsPlatUsbScanFakeOpenCount("\\\\.\\Other1"), 0U);
}

// Before the mend a budget of 0 never read the name and opened the device
// by the name of the device before it.
TEST_F(UsbMonTest, ABudgetOfZeroNeverReusesThePreviousDevicesName)
{
    // A budget of 0 still reads the second device's missing name once and then skips the device,
    // so Usbscan1 is opened only for its own device.
    SetCfg(OS_CFGTAG_FORCERETRYCREATEFILENAME, "0");
    m_world.vdevice = {UsbMonTestScanner("SNA1", "\\\\.\\Usbscan1"), UsbMonTestScanner("SNB2", "")};
    Start();
    ASSERT_TRUE(WaitEvents(1));
    m_posusbmonitor->MonitorStop();
    EXPECT_EQ(static_cast<int>(OsPlatUsbScanFakeOpenCount("\\\\.\\Usbscan1")), 1);
    EXPECT_EQ(Events(), std::vector<std::string>{"arrival SNA1 04b8:0142 \\\\.\\Usbscan1 v200 listed"});
    EXPECT_EQ(OsTestLogCount("no usable CreateFileName"), 1U);
}

// Before the mend the ids were read at fixed places of any value.
TEST_F(UsbMonTest, AnInstancePathWithoutTheIdLayoutIsSkipped)
{
    // "USB\VID_4\SNA1" fails the id layout, so the device is logged, skipped and never opened,
    // while the sentinel still arrives.
    m_world.vdevice = {UsbMonTestScanner("SNA1", "\\\\.\\Usbscan1"), UsbMonTestScanner("SNZ9", "\\\\.\\Usbscan9")};
    m_world.vdevice[0].szInstancePath = "USB\\VID_4\\SNA1";
    Start();
    ASSERT_TRUE(WaitEvents(1));
    m_posusbmonitor->MonitorStop();
    EXPECT_EQ(OsTestLogCount("not a USB\\VID_xxxx&PID_xxxx path...<USB\\VID_4\\SNA1>"), 1U);
    EXPECT_EQ(OsPlatUsbScanFakeOpenCount("\\\\.\\Usbscan1"), 0U);
}

// Changing only the alignment answer: the device stays in the registry, yet the rescan reports it
// removed.
TEST_F(UsbMonTest, AFailedAlignmentRequestReportsACachedDeviceRemoved)
{
    m_world.vdevice = {UsbMonTestScanner("SNA1", "\\\\.\\Usbscan1")};
    Start();
    ASSERT_TRUE(WaitEvents(1));
    Change([](UsbMonTestWorld &a_world) {
        a_world.vdevice[0].eosstsControl = OS_STS_FAIL;
        UsbMonTestScriptControl(a_world.vdevice[0]);
    });
    ASSERT_TRUE(WaitEvents(2));
    m_posusbmonitor->MonitorStop();
    EXPECT_EQ(Events()[1].rfind("removal SNA1", 0), 0U);
    EXPECT_EQ(OsTestLogCount("DeviceIoControl failed, probably a stale filename...\\\\.\\Usbscan1"), 1U);
}

// Each case holds one kind of wait by matching its pause length. A stop must end the held wait
// before any report or usb.list write.
TEST_F(UsbMonTest, AStopEndsEveryWaitOfTheThread)
{
    struct {
        const char *szWait;
        int32_t lHoldMs;
        bool blNoEnumKey;
        bool blMissingName;
        EOSSTS eosstsOpen;
        bool blChange; // the wait comes after a change
        bool blDropKey; // the change removes the enumeration key
    } aCases[] = {
        {"missing key", 5000, true, false, OS_STS_SUCCESS, false, false},
        {"settling", 1000, false, false, OS_STS_SUCCESS, true, false},
        {"name retry", 1000, false, true, OS_STS_SUCCESS, false, false},
        {"access denied", 5000, false, false, kUsbMonTestDenied, false, false},
        {"open retry", 500, false, false, kUsbMonTestGone, false, false},
        {"restart", 5000, false, false, OS_STS_SUCCESS, true, true},
    };
    SetCfg(OS_CFGTAG_FORCERETRYCREATEFILENAME, "15000");
    for (const auto &c : aCases) {
        SCOPED_TRACE(c.szWait);
        Reset();
        m_world.lHoldMs = c.lHoldMs;
        m_world.blNoEnumKey = c.blNoEnumKey;
        // Devices are present only in cases where the hold comes during the first scan with the
        // key in place.
        if (!c.blChange && !c.blNoEnumKey) {
            UsbMonTestDevice device = UsbMonTestScanner("SNA1", c.blMissingName ? "" : "\\\\.\\Usbscan1");
            device.veosstsOpen = {c.eosstsOpen};
            m_world.vdevice = {device};
        }
        Start();
        if (c.blChange) {
            // Runs synchronously inside Change, so capturing the case by reference is fine.
            Change([&](UsbMonTestWorld &a_world) { a_world.blNoEnumKey = c.blDropKey; });
        }
        ASSERT_TRUE(WaitHolding());
        m_posusbmonitor->MonitorStop();
        EXPECT_TRUE(Events().empty());
        EXPECT_FALSE(OsTestExists(m_world.szListPath));
        m_posusbmonitor.reset();
    }
    // Counted over all cases; the "restart" case is stopped during its wait, before a restart is
    // logged.
    EXPECT_EQ(OsTestLogCount("restart..."), 0U);
}

TEST_F(UsbMonTest, AStopEndsTheIdleWait)
{
    Start();
    m_posusbmonitor->MonitorStop();
    // A stopped watcher cannot be started again.
    EXPECT_EQ(m_posusbmonitor->MonitorStart(UsbMonTestCallback, &m_world), OS_STS_FAIL);
    EXPECT_TRUE(Events().empty());
}

TEST_F(UsbMonTest, AKeyThatComesBackRestartsTheWatcher)
{
    m_world.lActMs = 5000;
    // The act runs on the 5000 ms pause after the key is found gone: it restores the key with one
    // scanner, and the restarted watcher reports its arrival.
    m_world.fnAct = [](UsbMonTestWorld &a_world) {
        a_world.blNoEnumKey = false;
        a_world.vdevice = {UsbMonTestScanner("SNA1", "\\\\.\\Usbscan1")};
        UsbMonTestScript(a_world.vdevice[0]);
    };
    Start();
    // The key must go while the watcher waits, not before its first scan.
    for (int l = 0; l < 2000 && OsTestLogCount("waiting for an event...") == 0; ++l) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_GE(OsTestLogCount("waiting for an event..."), 1U);
    Change([](UsbMonTestWorld &a_world) { a_world.blNoEnumKey = true; });
    ASSERT_TRUE(WaitEvents(1));
    m_posusbmonitor->MonitorStop();
    EXPECT_EQ(OsTestLogCount("restart..."), 1U);
    EXPECT_EQ(OsTestLogCount("RegQueryValueExW failed...14"), 1U);
}

// Before the mend a thread that never started was reported as running.
TEST_F(UsbMonTest, StartAnswers1WhenTheThreadCannotStart)
{
    m_posusbmonitor = std::make_unique<COsUsbMonitor>(nullptr);
    m_posusbmonitor->SetHooks({UsbMonTestSleep, m_peventChange, &m_world});
    // Without a free descriptor the thread's own event cannot be made.
    std::vector<int> vlFd;
    // Duplicates descriptor 0 until dup fails, exhausting the process's descriptors for the start
    // attempt.
    for (int lFd = dup(0); lFd >= 0; lFd = dup(0)) {
        vlFd.push_back(lFd);
    }
    EOSSTS eossts = m_posusbmonitor->MonitorStart(UsbMonTestCallback, &m_world);
    for (int lFd : vlFd) {
        close(lFd);
    }
    EXPECT_EQ(eossts, OS_STS_FAIL);
    // After a failed start, a start succeeds; a second start while running fails, and after two
    // stops a start still fails.
    EXPECT_EQ(m_posusbmonitor->MonitorStart(UsbMonTestCallback, &m_world), OS_STS_SUCCESS);
    EXPECT_EQ(m_posusbmonitor->MonitorStart(UsbMonTestCallback, &m_world), OS_STS_FAIL);
    m_posusbmonitor->MonitorStop();
    m_posusbmonitor->MonitorStop();
    EXPECT_EQ(m_posusbmonitor->MonitorStart(UsbMonTestCallback, &m_world), OS_STS_FAIL);
}

TEST_F(UsbMonTest, StopsCleanlyWhileEventsPourIn)
{
    m_world.vdevice = {UsbMonTestScanner("SNA1", "\\\\.\\Usbscan1"), UsbMonTestScanner("SNB2", "\\\\.\\Usbscan2")};
    Start();
    ASSERT_TRUE(WaitEvents(2));
    std::atomic<bool> blPour{true};
    std::thread threadPour([&] {
        for (size_t i = 0; blPour.load(); ++i) {
            Change([i](UsbMonTestWorld &a_world) {
                // Resizing to 2 appends SNB2 and resizing to 1 drops it, so each change flips
                // SNB2's presence.
                a_world.vdevice.resize(i % 2 == 0 ? 1 : 2, UsbMonTestScanner("SNB2", "\\\\.\\Usbscan2"));
            });
        }
    });
    // Snapshots from another thread while the watcher rescans.
    for (int i = 0; i < 200; ++i) {
        std::unique_ptr<COsDeviceList> posdevicelist(m_posusbmonitor->CacheGetSnapshot());
        ASSERT_NE(posdevicelist, nullptr);
    }
    // The two first arrivals plus at least four SNB2 flips.
    ASSERT_TRUE(WaitEvents(6));
    m_posusbmonitor->MonitorStop();
    // The pour thread keeps changing the world and setting the event while the watcher stops.
    blPour = false;
    threadPour.join();
    // SNA1 stays; SNB2 comes and goes, each report the opposite of the last.
    std::vector<std::string> vszEvent = Events();
    std::string szLast = "arrival";
    // Starting at index 2 skips the two first arrivals. "arrival" and "removal" are both 7
    // characters, so substr(0, 7) yields the kind.
    for (size_t i = 2; i < vszEvent.size(); ++i) {
        SCOPED_TRACE(vszEvent[i]);
        EXPECT_NE(vszEvent[i].find(" SNB2 "), std::string::npos);
        std::string szKind = vszEvent[i].substr(0, 7);
        EXPECT_NE(szKind, szLast);
        szLast = szKind;
    }
}

// The whole way from a USB device folder in sysfs to its report.
TEST_F(UsbMonTest, AScannerInTheSysfsTreeArrivesAndLeaves)
{
    // The folder carries ids, serial, a vendor-class interface and a bulk in and a bulk out
    // endpoint.
    std::string szDevice = PathOf("sys/bus/usb/devices/1-2");
    std::string szInterface = szDevice + "/1-2:1.0";
    std::filesystem::create_directories(szInterface + "/ep_81");
    std::filesystem::create_directories(szInterface + "/ep_02");
    for (const auto &file : std::vector<std::pair<std::string, std::string>>{
             {"idVendor", "04b8"}, {"idProduct", "0142"}, {"bDeviceClass", "00"}, {"busnum", "1"}, {"devnum", "5"},
             {"serial", "SN5"}, {"1-2:1.0/bInterfaceClass", "ff"}, {"1-2:1.0/ep_81/type", "Bulk"},
             {"1-2:1.0/ep_81/direction", "in"}, {"1-2:1.0/ep_81/wMaxPacketSize", "0200"},
             {"1-2:1.0/ep_02/type", "Bulk"}, {"1-2:1.0/ep_02/direction", "out"},
             {"1-2:1.0/ep_02/wMaxPacketSize", "0200"}}) {
        OsTestWriteFile(szDevice + "/" + file.first, file.second + "\n");
    }
    // With the snapshot hook removed, the still-image layer reads the sysfs root set below.
    OsPlatStillImageSetSnapshot(nullptr);
    OsPlatStillImageSetRoot(PathOf("sys").c_str());
    UsbMonTestScript(UsbMonTestScanner("SN5", "\\\\.\\Usbscan1005"));
    Start();
    bool blArrived = WaitEvents(1);
    if (blArrived) {
        // Removing the folder and setting the change event makes the watcher rescan. This happens
        // only after an arrival, so a removal cannot come first.
        std::filesystem::remove_all(szDevice);
        OsPlatEventSet(m_peventChange);
    }
    bool blLeft = blArrived && WaitEvents(2);
    m_posusbmonitor->MonitorStop();
    // The root is reset before the assertion, which would return early and leave it set for later
    // tests.
    OsPlatStillImageSetRoot(nullptr);
    ASSERT_TRUE(blLeft);
    EXPECT_EQ(Events(), (std::vector<std::string>{"arrival SN5 04b8:0142 \\\\.\\Usbscan1005 v200 listed",
                                                  "removal SN5 04b8:0142 \\\\.\\Usbscan1005 v200 listed"}));
}
