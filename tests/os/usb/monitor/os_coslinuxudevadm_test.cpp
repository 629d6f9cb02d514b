/*
 * Checks COsLinuxUdevadm in two ways. Its ParseUsbEvent and ParseNicEvent parsers get udev monitor
 * text one line at a time. Its MonitorStart watcher runs against small shell scripts installed as
 * the tool paths. SetUp makes a named pipe that the fake udevadm copies to its output with cat, so
 * Feed writes event blocks that reach the watcher as if udevadm printed them. The watcher's
 * callbacks land in UdevTestSink on the watcher's thread, and WaitFor holds the test until enough
 * records came. Results are read from those records, device list counts, list files, log text and
 * the .args files where each fake tool notes its arguments.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "os_coscfg.h"
#include "os_coslog.h"
#include "os_cosservices.h"
#include "os_testdiscovery.h"
#include "os_testenv.h"
#include "usb/devicelist/os_cosdevicelist.h"
#include "usb/monitor/os_coslinuxtool.h"
#include "usb/monitor/os_coslinuxudevadm.h"

namespace {

// Every wait of these tests ends here at the latest.
constexpr auto kUdevTestWait = std::chrono::seconds(30);

// The fields of an OsUsbFind that the parsing cases compare. The defaulted equality lets EXPECT_EQ
// compare whole vectors of them. The cases expect lEvent 1 for add, 2 for remove and 0 for any
// other action.
struct UdevTestEvent {
    int32_t lEvent;
    int32_t lVid;
    int32_t lPid;
    uint32_t lRev;
    std::string szSerial;
    bool operator==(const UdevTestEvent &) const = default;
};

// Lets gtest print a mismatching event. std::hex is set after lEvent and stays in force, so vid,
// pid and rev print in hexadecimal: {1, 0x04b8, 0x0142, 0x100, "A1"} prints as 1 4b8:142 rev 100
// <A1>.
std::ostream &operator<<(std::ostream &a_os, const UdevTestEvent &a_event)
{
    return a_os << a_event.lEvent << " " << std::hex << a_event.lVid << ":" << a_event.lPid << " rev " << a_event.lRev
                << " <" << a_event.szSerial << ">";
}

// Copies the five compared fields out of a record; the serial is copied into a std::string up to
// its terminator.
UdevTestEvent UdevTestEventOf(const OsUsbFind &a_osusbfind)
{
    return {a_osusbfind.lEvent, a_osusbfind.lVid, a_osusbfind.lPid, a_osusbfind.lRev, a_osusbfind.szSerialNumber};
}

// What the callbacks received, in order.
class UdevTestSink {
public:
    // Runs on the watcher's thread, with a_pvUser being the sink handed to MonitorStart. The
    // record is copied under the mutex, and notify_all wakes a WaitFor that may be blocked on the
    // test thread.
    static void Callback(OsUsbFind *a_posusbfind, void *a_pvUser)
    {
        auto *posink = static_cast<UdevTestSink *>(a_pvUser);
        std::lock_guard<std::mutex> lock(posink->m_mutex);
        posink->m_aosusbfind.push_back(*a_posusbfind);
        posink->m_cv.notify_all();
    }

    // The first a_sizetCount records, once that many came.
    std::vector<OsUsbFind> WaitFor(size_t a_sizetCount)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        // The predicate ends the wait once the count is reached; otherwise the wait gives up after
        // kUdevTestWait. The whole vector comes back, so counts are cumulative across calls, as in
        // WaitFor(2) followed by WaitFor(4).
        m_cv.wait_for(lock, kUdevTestWait, [&] { return m_aosusbfind.size() >= a_sizetCount; });
        // A timeout shows up here as a failure but does not end the test.
        EXPECT_GE(m_aosusbfind.size(), a_sizetCount);
        return m_aosusbfind;
    }

private:
    // Guards m_aosusbfind, which the callback thread appends to and WaitFor reads.
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<OsUsbFind> m_aosusbfind;
};

// Builds one block as udevadm monitor --property prints it: a header naming the action and device
// path, one property per line, and a blank line that ends the block. ID_REVISION is always 0100,
// which the cases expect as rev 0x100.
std::string UdevTestUsbBlock(const char *a_szAction, const char *a_szVid, const char *a_szPid, const char *a_szSerial)
{
    return std::string("UDEV  [8412.274519] ") + a_szAction + "      /devices/pci0000:00/0000:00:14.0/usb1/1-2 (usb)\n" +
           "ACTION=" + a_szAction + "\nSUBSYSTEM=usb\nDEVTYPE=usb_device\nID_VENDOR_ID=" + a_szVid +
           "\nID_MODEL_ID=" + a_szPid + "\nID_REVISION=0100\nID_SERIAL_SHORT=" + a_szSerial + "\n\n";
}

// Builds a net block whose index appears in IFINDEX, at the end of the MAC-based name and in the
// model description. Index "3" thus gives adapter index 3, guid enx001122334403 and description
// "Controller 3".
std::string UdevTestNicBlock(const char *a_szAction, const char *a_szInterface, const char *a_szIndex)
{
    return std::string("UDEV  [8412.274519] ") + a_szAction + "      /devices/virtual/net/" + a_szInterface +
           " (net)\nACTION=" + a_szAction + "\nSUBSYSTEM=net\nINTERFACE=" + a_szInterface + "\nIFINDEX=" + a_szIndex +
           "\nID_NET_NAME_MAC=enx00112233440" + a_szIndex + "\nID_MODEL_FROM_DATABASE=Controller " + a_szIndex +
           "\n\n";
}

// Splits text into lines that keep their line feeds.
std::vector<std::string> UdevTestLines(const std::string &a_szText)
{
    std::vector<std::string> aszLines;
    size_t sizetAt = 0;
    while (sizetAt < a_szText.size()) {
        size_t sizetEnd = a_szText.find('\n', sizetAt);
        // A last piece without a line feed is still taken up to the text's end. "a\nb" gives "a\n"
        // and "b", and an empty text gives no lines.
        sizetEnd = sizetEnd == std::string::npos ? a_szText.size() : sizetEnd + 1;
        aszLines.push_back(a_szText.substr(sizetAt, sizetEnd - sizetAt));
        sizetAt = sizetEnd;
    }
    return aszLines;
}

// SetUp starts the services, points the common directory at a folder of the test so list files
// land there, arms list writing and installs fake tools. TearDown closes the pipe's write side,
// disarms, stops the services and resets the tool paths so none reaches the next test.
class UdevTest : public OsTestEnv {
protected:
    void SetUp() override
    {
        OsTestEnv::SetUp();
        setenv("ZVS_USEUSERSFOLDER", "0", 1);
        OsServicesStart(nullptr);
        ASSERT_NE(g_poscfg, nullptr);
        ASSERT_NE(g_poslog, nullptr);
        m_szCommon = PathOf("common");
        g_poscfg->Set(OS_CFGSECTION_MAIN, OS_CFGTAG_ROOTCOMMONDIRECTORY, m_szCommon.c_str());
        OsUsbDeviceListResetSlots();
        // Arms list writing; the checks of usb.list and nic.list depend on it.
        s_blArmed = true;
        // The pipe must not exist yet; mkfifo fails on an existing path, and the assertion stops
        // the test.
        ASSERT_EQ(mkfifo(PathOf("feed").c_str(), 0600), 0);
        // exec makes cat the very process the watcher started. cat's open of the pipe blocks until
        // Feed opens the write side, and cat ends when that side closes.
        Script(OS_LINUXTOOL_UDEVADM, "udevadm", "exec cat '" + PathOf("feed") + "'\n");
        // An empty lsusb body makes the first listing find no device unless a test replaces this
        // script.
        Script(OS_LINUXTOOL_LSUSB, "lsusb", "");
        // The fakes answer at once; a loaded machine may take its time.
        ASSERT_TRUE(OsLinuxToolSetTimeout(OS_LINUXTOOL_IWGETID, 30000));
    }
    void TearDown() override
    {
        // Closing the write side gives cat end of file, so the fake udevadm ends before the
        // services stop.
        if (m_lFeed >= 0) {
            close(m_lFeed);
        }
        s_blArmed = false;
        OsServicesStop();
        OsLinuxToolReset();
        OsTestEnv::TearDown();
    }

    // A fake tool that notes its arguments in <name>.args, then runs the body.
    void Script(EOSLINUXTOOL a_eoslinuxtool, const std::string &a_szName, const std::string &a_szBody)
    {
        std::string szPath = PathOf(a_szName);
        // Each run appends its arguments as one line to <name>.args, then runs the body. Calling
        // Script again for the same tool rewrites both the file and the path, which later tests do
        // to replace the SetUp fakes.
        OsTestWriteFile(szPath, "#!/bin/sh\necho \"$@\" >> '" + szPath + ".args'\n" + a_szBody);
        // The script must be executable for the watcher to run it.
        ASSERT_EQ(chmod(szPath.c_str(), 0755), 0);
        ASSERT_TRUE(OsLinuxToolSetPath(a_eoslinuxtool, szPath.c_str()));
    }

    // Writes to the fake udevadm's output once it has opened it.
    void Feed(const std::string &a_szText)
    {
        auto deadline = std::chrono::steady_clock::now() + kUdevTestWait;
        while (m_lFeed < 0 && std::chrono::steady_clock::now() < deadline) {
            // A nonblocking open for writing fails with ENXIO while no process has the pipe open
            // for reading. This polls every 10 ms until cat has opened it; any other error fails
            // the test.
            m_lFeed = open(PathOf("feed").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (m_lFeed < 0) {
                ASSERT_EQ(errno, ENXIO);
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
        ASSERT_GE(m_lFeed, 0);
        // Clearing O_NONBLOCK makes the write wait for room in the pipe instead of stopping part
        // way once the pipe is full.
        ASSERT_EQ(fcntl(m_lFeed, F_SETFL, 0), 0);
        // The descriptor stays open across calls, so cat reads one continuous stream with no end
        // of file between feeds.
        ASSERT_EQ(write(m_lFeed, a_szText.data(), a_szText.size()), static_cast<ssize_t>(a_szText.size()));
    }

    bool WaitForLog(const std::string &a_szText) const
    {
        auto deadline = std::chrono::steady_clock::now() + kUdevTestWait;
        // Polls the whole log text every 20 ms and returns false once kUdevTestWait has passed
        // without the text.
        while (OsTestLogText().find(a_szText) == std::string::npos) {
            if (std::chrono::steady_clock::now() >= deadline) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }

    static size_t Count(COsDeviceList *a_posdevicelist)
    {
        size_t sizetCount = 0;
        // Walks the entries from GetFirst through GetNext within the scope of a COsDeviceListLock;
        // an empty list gives 0.
        OsUsbFind *posusbfind = a_posdevicelist->GetFirst("test", __FILE__, __LINE__, 1);
        COsDeviceListLock osdevicelistlock(a_posdevicelist);
        for (; posusbfind != nullptr; posusbfind = a_posdevicelist->GetNext(posusbfind)) {
            ++sizetCount;
        }
        return sizetCount;
    }

    static size_t Occurrences(const std::string &a_szText, const std::string &a_szWhat)
    {
        size_t sizetCount = 0;
        // Each search restarts one character after the last hit, so overlapping hits count: "aa"
        // occurs twice in "aaa".
        for (size_t sizetAt = a_szText.find(a_szWhat); sizetAt != std::string::npos;
             sizetAt = a_szText.find(a_szWhat, sizetAt + 1)) {
            ++sizetCount;
        }
        return sizetCount;
    }

    std::string m_szCommon;
    // Stays -1 until Feed opens the pipe; TearDown closes it only once it is opened.
    int m_lFeed = -1;
};

// Feeds each line to ParseUsbEvent, which returns true when a line completes an event. One record
// is reused across lines, so the parser gathers a block's properties into it.
std::vector<UdevTestEvent> UdevTestParseUsb(COsLinuxUdevadm *a_poslinuxudevadm, const std::string &a_szText)
{
    std::vector<UdevTestEvent> aevent;
    auto posusbfind = std::make_unique<OsUsbFind>();
    for (const std::string &szLine : UdevTestLines(a_szText)) {
        if (a_poslinuxudevadm->ParseUsbEvent(posusbfind.get(), szLine.c_str())) {
            // Every reported event is on the USB wire and carries the same serial in both serial
            // fields.
            EXPECT_EQ(posusbfind->eosusbwire, OS_USBWIRE_USB);
            EXPECT_STREQ(posusbfind->szSerialNumber, posusbfind->szUsbSerialNumber);
            // After each event the record is cleared, so no field of one block carries into the
            // next.
            aevent.push_back(UdevTestEventOf(*posusbfind));
            *posusbfind = OsUsbFind{};
        }
    }
    return aevent;
}

} // namespace

TEST_F(UdevTest, UsbEventLinesGiveEvents)
{
    struct {
        const char *szName;
        std::string szText;
        std::vector<UdevTestEvent> aevent;
    } aCases[] = {
        {"the banner opens a block without ids",
         "monitor will print the received events for:\nUDEV - the event which udev sends out after rule processing\n\n",
         {}},
        {"add, remove, and a bind that is neither",
         UdevTestUsbBlock("add", "04b8", "0142", "L7CZ012345") + UdevTestUsbBlock("remove", "04b8", "0142", "") +
             UdevTestUsbBlock("bind", "04b8", "0142", "X"),
         {{1, 0x04b8, 0x0142, 0x100, "L7CZ012345"}, {2, 0x04b8, 0x0142, 0x100, ""}, {0, 0x04b8, 0x0142, 0x100, "X"}}},
        {"a zero id is not an event", UdevTestUsbBlock("add", "0000", "0142", "A"), {}},
        {"another subsystem with ids counts, and properties outside a block are not read",
         "ID_VENDOR_ID=1234\n\nUDEV  [1.5] add      /devices/x/input/input5 (input)\nID_VENDOR_ID=046d\n"
         "ID_MODEL_ID=c52b\nID_SERIAL_SHORT=" +
             std::string(300, 's') + "\r\n\n",
         {{1, 0x046d, 0xc52b, 0, std::string(255, 's')}}},
        {"properties count only at the line's start", "UDEV  [1.5] add x (usb)\n X_ID_VENDOR_ID=1\nID_MODEL_ID=2\n\n",
         {}},
    };
    // Notes on the later cases. In the fourth case, properties before any header are not read, and
    // a block of another subsystem with ids still gives an event. In that event a 300-character
    // serial is cut to 255 with its carriage return dropped, and rev stays 0 without ID_REVISION.
    // In the last case, a property that is indented or prefixed is not read, so the block has no
    // vendor id.
    for (const auto &c : aCases) {
        SCOPED_TRACE(c.szName);
        // A fresh parser for each case means no state carries between cases. With no supported
        // list, each device with nonzero ids is reported.
        COsLinuxUdevadm oslinuxudevadm(nullptr);
        EXPECT_EQ(UdevTestParseUsb(&oslinuxudevadm, c.szText), c.aevent);
    }
}

TEST_F(UdevTest, UsbEventsOfUnsupportedDevicesAreDropped)
{
    // The supported list holds only 04b8:0142, with model name gtf730.
    COsDeviceList osdevicelist;
    OsUsbFind osusbfind{};
    osusbfind.eosusbwire = OS_USBWIRE_USB;
    osusbfind.lVid = 0x04b8;
    osusbfind.lPid = 0x0142;
    strcpy(osusbfind.szModelName, "gtf730");
    ASSERT_TRUE(osdevicelist.LinkCreate(&osusbfind));
    COsLinuxUdevadm oslinuxudevadm(&osdevicelist);
    auto posusbfind = std::make_unique<OsUsbFind>();
    std::vector<std::string> aszModels;
    // The first block's pid 0143 is not in the supported list and gives no event. The second
    // matches and takes its model name from the supported entry, so only gtf730 is collected.
    std::string szText = UdevTestUsbBlock("add", "04b8", "0143", "A") + UdevTestUsbBlock("add", "04b8", "0142", "B");
    for (const std::string &szLine : UdevTestLines(szText)) {
        if (oslinuxudevadm.ParseUsbEvent(posusbfind.get(), szLine.c_str())) {
            aszModels.emplace_back(posusbfind->szModelName);
        }
    }
    EXPECT_EQ(aszModels, std::vector<std::string>{"gtf730"});
}

// Debian names adapters enp…, wlp…; other names are never reported.
TEST_F(UdevTest, NetworkEventsTakeTheKindFromTheInterfaceName)
{
    // Each name with kind 0 still fills the record, but the parser returns false for it.
    struct {
        const char *szInterface;
        int32_t eosusbwire;
    } aCases[] = {
        {"eth0", OS_USBWIRE_ETHER}, {"enp3s0", OS_USBWIRE_ETHER}, {"ENX001122334455", OS_USBWIRE_ETHER},
        {"wlan0", OS_USBWIRE_WIFI}, {"wlp2s0", OS_USBWIRE_WIFI},  {"lo", 0},
        {"docker0", 0},             {"e", 0},
    };
    for (const auto &c : aCases) {
        SCOPED_TRACE(c.szInterface);
        COsLinuxUdevadm oslinuxudevadm(nullptr);
        auto posusbfind = std::make_unique<OsUsbFind>();
        bool blEvent = false;
        // blEvent keeps the last call's answer, the one for the blank line that ends the block.
        for (const std::string &szLine : UdevTestLines(UdevTestNicBlock("add", c.szInterface, "3"))) {
            blEvent = oslinuxudevadm.ParseNicEvent(posusbfind.get(), szLine.c_str());
        }
        // Only names of a known kind give an event; the upper-case ENX name still counts as wired.
        EXPECT_EQ(blEvent, c.eosusbwire != 0);
        EXPECT_EQ(posusbfind->eosusbwire, c.eosusbwire);
        // The other fields are filled alike whether or not the event is reported, and add gives
        // lEvent 1.
        EXPECT_STREQ(posusbfind->szNicFriendlyName, c.szInterface);
        EXPECT_EQ(posusbfind->lAdapterIndex, 3u);
        EXPECT_STREQ(posusbfind->szNicGuid, "enx001122334403");
        EXPECT_STREQ(posusbfind->szNicDescription, "Controller 3");
        EXPECT_EQ(posusbfind->lEvent, 1);
    }
}

TEST_F(UdevTest, NetworkDescriptionFallsBackToTheVendorAndFieldsAreCut)
{
    COsLinuxUdevadm oslinuxudevadm(nullptr);
    auto posusbfind = std::make_unique<OsUsbFind>();
    // This remove block has a carriage return on the vendor line and an empty model line after it.
    // It also has a 100-character MAC name and an index too large for the field.
    std::string szText = "UDEV  [2.0] remove   /devices/x/net/wlp2s0 (net)\nID_OUI_FROM_DATABASE=Vendor\r\n"
                         "ID_MODEL_FROM_DATABASE=\nINTERFACE=wlp2s0\nID_NET_NAME_MAC=" +
                         std::string(100, 'g') + "\nIFINDEX=99999999999\n\n";
    bool blEvent = false;
    for (const std::string &szLine : UdevTestLines(szText)) {
        blEvent = oslinuxudevadm.ParseNicEvent(posusbfind.get(), szLine.c_str());
    }
    EXPECT_TRUE(blEvent);
    EXPECT_EQ(posusbfind->lEvent, 2);
    EXPECT_STREQ(posusbfind->szNicDescription, "") << "an empty model name replaces the vendor";
    // The 100 characters are cut to 63.
    EXPECT_EQ(std::string(posusbfind->szNicGuid), std::string(63, 'g'));
    // An index that does not fit reads as 0.
    EXPECT_EQ(posusbfind->lAdapterIndex, 0u);
    *posusbfind = OsUsbFind{};
    // Without a model line the vendor stays as the description, with its carriage return dropped.
    for (const std::string &szLine :
         UdevTestLines("UDEV  [2.0] add x (net)\nID_OUI_FROM_DATABASE=Vendor\r\nINTERFACE=eth1\n\n")) {
        oslinuxudevadm.ParseNicEvent(posusbfind.get(), szLine.c_str());
    }
    EXPECT_STREQ(posusbfind->szNicDescription, "Vendor");
}

// Each case points one tool at a path that does not exist. The start must then fail with a log
// line naming that tool and path.
TEST_F(UdevTest, StartFailsWithAClearLineWhenAToolIsMissing)
{
    struct {
        EOSLINUXTOOL eoslinuxtool;
        int32_t lKind;
        const char *szLine;
    } aCases[] = {
        {OS_LINUXTOOL_UDEVADM, OS_LINUXUDEVADM_USB, "usbpnp>>> udevadm is not installed...<"},
        {OS_LINUXTOOL_UDEVADM, OS_LINUXUDEVADM_NET, "usbpnp>>> udevadm is not installed...<"},
        {OS_LINUXTOOL_STDBUF, OS_LINUXUDEVADM_USB, "usbpnp>>> stdbuf is not installed...<"},
    };
    for (const auto &c : aCases) {
        SCOPED_TRACE(c.szLine);
        // The path is saved here and put back at the end of each case, so only one tool is absent
        // at a time.
        std::string szSaved = OsLinuxToolGetPath(c.eoslinuxtool);
        ASSERT_TRUE(OsLinuxToolSetPath(c.eoslinuxtool, PathOf("nowhere/tool").c_str()));
        UdevTestSink udevtestsink;
        COsDeviceList osdevicelist;
        {
            // Scoped so the watcher's destructor runs before the log is checked.
            COsLinuxUdevadm oslinuxudevadm(nullptr);
            EXPECT_FALSE(oslinuxudevadm.MonitorStart(c.lKind, &osdevicelist, UdevTestSink::Callback, &udevtestsink));
            // A stop after a failed start must do no harm.
            oslinuxudevadm.MonitorStop();
        }
        EXPECT_NE(OsTestLogText().find(c.szLine + PathOf("nowhere/tool") + ">"), std::string::npos);
        EXPECT_NE(OsTestLogText().find("usbpnp>>> COsLinuxUdevadm::MonitorStart: udevadm did not start...0"),
                  std::string::npos);
        // lsusb runs only once the watcher started, so its .args file never appears.
        EXPECT_FALSE(OsTestExists(PathOf("lsusb.args"))) << "no listing without the watcher";
        ASSERT_TRUE(OsLinuxToolSetPath(c.eoslinuxtool, szSaved.c_str()));
    }
}

// The devices present at start seed the caller's list, which the watcher
// then keeps and never deletes.
TEST_F(UdevTest, UsbWatcherKeepsTheCallersListFromTheFirstListing)
{
    // The fake lsusb prints two devices, each with a serial.
    Script(OS_LINUXTOOL_LSUSB, "lsusb",
           "printf '\\nBus 001 Device 004: ID 04b8:0142 Scanner\\n  iSerial   3 A1\\n\\n"
           "Bus 001 Device 005: ID 04b8:0143 Other\\n  iSerial   3 B2\\n'\n");
    // The supported entries give the group and presence usb.list asks for.
    COsDeviceList osdevicelistSupported;
    for (int32_t lPid : {0x0142, 0x0143}) {
        OsUsbFind osusbfind{};
        osusbfind.eosusbwire = OS_USBWIRE_USB;
        osusbfind.lVid = 0x04b8;
        osusbfind.lPid = lPid;
        strcpy(osusbfind.szGroup, "models");
        osusbfind.blPresent = 1;
        ASSERT_TRUE(osdevicelistSupported.LinkCreate(&osusbfind));
    }
    UdevTestSink udevtestsink;
    // The caller's list lives apart from the watcher, so its count can still be checked after the
    // watcher is deleted.
    auto posdevicelist = std::make_unique<COsDeviceList>();
    auto poslinuxudevadm = std::make_unique<COsLinuxUdevadm>(&osdevicelistSupported);
    ASSERT_TRUE(poslinuxudevadm->MonitorStart(OS_LINUXUDEVADM_USB, posdevicelist.get(), UdevTestSink::Callback,
                                              &udevtestsink));
    // The first listing gives an add event for each device; lsusb gives no revision, so rev is 0.
    std::vector<OsUsbFind> aosusbfind = udevtestsink.WaitFor(2);
    EXPECT_EQ(UdevTestEventOf(aosusbfind[0]), (UdevTestEvent{1, 0x04b8, 0x0142, 0, "A1"}));
    EXPECT_EQ(UdevTestEventOf(aosusbfind[1]), (UdevTestEvent{1, 0x04b8, 0x0143, 0, "B2"}));
    EXPECT_EQ(Count(posdevicelist.get()), 2u);
    // usb.list names vid 0x4b8 once per listed device, so twice here.
    EXPECT_EQ(Occurrences(OsTestList("usb.list"), "<vid>0x4b8</vid>"), 2u);

    // The add repeats a device already listed; the remove takes away the other device, leaving one
    // of two.
    Feed(UdevTestUsbBlock("add", "04b8", "0142", "A1") + UdevTestUsbBlock("remove", "04b8", "0143", "B2"));
    aosusbfind = udevtestsink.WaitFor(4);
    // Events from udevadm carry rev 0x100 from ID_REVISION.
    EXPECT_EQ(UdevTestEventOf(aosusbfind[2]), (UdevTestEvent{1, 0x04b8, 0x0142, 0x100, "A1"}));
    EXPECT_EQ(UdevTestEventOf(aosusbfind[3]), (UdevTestEvent{2, 0x04b8, 0x0143, 0x100, "B2"}));
    EXPECT_EQ(Count(posdevicelist.get()), 1u) << "a device listed already is not added again";
    std::string szUsbList = OsTestList("usb.list");
    EXPECT_NE(szUsbList.find("<pid>0x142</pid>"), std::string::npos);
    EXPECT_EQ(szUsbList.find("<pid>0x143</pid>"), std::string::npos);
    // The watcher asks udevadm only for usb_device events of the usb subsystem. The single line
    // shows udevadm ran once.
    EXPECT_EQ(OsTestReadFile(PathOf("udevadm.args")), "monitor --udev --property --subsystem-match=usb/usb_device\n");

    // Deleting the watcher leaves the caller's list and its remaining entry in place.
    poslinuxudevadm.reset();
    EXPECT_EQ(Count(posdevicelist.get()), 1u);
}

TEST_F(UdevTest, OverlongLinesAreDroppedAndTheWatcherGoesOn)
{
    UdevTestSink udevtestsink;
    COsLinuxUdevadm oslinuxudevadm(nullptr);
    ASSERT_TRUE(oslinuxudevadm.MonitorStart(OS_LINUXUDEVADM_USB, nullptr, UdevTestSink::Callback, &udevtestsink));
    std::string szText = UdevTestUsbBlock("add", "04b8", "0142", "A1");
    // A property line of 8 + 2000 characters plus its line feed, 2009 bytes, goes in before the
    // ids. The watcher drops it, logs its length and still reads the rest of the block.
    szText.insert(szText.find("ID_VENDOR_ID"), "ID_PATH=" + std::string(2000, 'p') + "\n");
    Feed(szText);
    std::vector<OsUsbFind> aosusbfind = udevtestsink.WaitFor(1);
    EXPECT_EQ(UdevTestEventOf(aosusbfind[0]), (UdevTestEvent{1, 0x04b8, 0x0142, 0x100, "A1"}));
    EXPECT_NE(OsTestLogText().find("usbpnp>>> udevadm line too long, dropped...2009"), std::string::npos);
    // The empty lsusb script gives a first listing of 0 lines, which is logged.
    EXPECT_NE(OsTestLogText().find("COsLinuxLsUsb::GetFirstAndLock: no device in 0 lines"), std::string::npos);
}

TEST_F(UdevTest, AWatcherWhoseToolEndsSaysSo)
{
    // This fake prints one line and ends at once with status 1.
    Script(OS_LINUXTOOL_UDEVADM, "udevadm", "echo 'udevadm: unrecognized option'\nexit 1\n");
    COsLinuxUdevadm oslinuxudevadm(nullptr);
    // A net watcher may start with no list and no callback; the start succeeds although the tool
    // ends soon after.
    ASSERT_TRUE(oslinuxudevadm.MonitorStart(OS_LINUXUDEVADM_NET, nullptr, nullptr, nullptr));
    // The log line gives the count of lines read, 1, and the tool's path.
    EXPECT_TRUE(WaitForLog("usbpnp>>> COsLinuxUdevadm: udevadm ended...13 1 lines <" + PathOf("udevadm") + ">"));
    oslinuxudevadm.MonitorStop();
    // A second stop after the first must do no harm.
    oslinuxudevadm.MonitorStop();
}

TEST_F(UdevTest, WatcherStopsWhileEventsPourIn)
{
    // This fake prints the same block in an endless loop, so events keep arriving during the stop.
    Script(OS_LINUXTOOL_UDEVADM, "udevadm",
           "while :; do printf 'UDEV  [1.0] add      /x (usb)\\nID_VENDOR_ID=04b8\\nID_MODEL_ID=0142\\n\\n'; done\n");
    UdevTestSink udevtestsink;
    COsDeviceList osdevicelist;
    COsLinuxUdevadm oslinuxudevadm(nullptr);
    ASSERT_TRUE(
        oslinuxudevadm.MonitorStart(OS_LINUXUDEVADM_USB, &osdevicelist, UdevTestSink::Callback, &udevtestsink));
    // Waiting for five events puts the stop in the middle of the stream.
    udevtestsink.WaitFor(5);
    oslinuxudevadm.MonitorStop();
    // Every block names the same device with no serial, so the list holds it once.
    EXPECT_EQ(Count(&osdevicelist), 1u);
}

// Removals go by interface name: with two wired adapters the one named
// goes. Names from the air are escaped; their hexadecimal form is exact.
TEST_F(UdevTest, NicListFollowsAdaptersAndTheirNetworks)
{
    // The fake iwgetid reports wlp2s0 as connected to "home".
    Script(OS_LINUXTOOL_IWGETID, "iwgetid", "echo 'wlp2s0    ESSID:\"home\"'\n");
    // The fake iwlist reports three names for the adapter: the connected one, one with markup
    // characters and bytes beyond ASCII, and an empty one.
    Script(OS_LINUXTOOL_IWLIST, "iwlist",
           "printf 'wlp2s0    Scan completed :\\n          Cell 01 - Address: 00:11:22:33:44:55\\n"
           "                    ESSID:\"home\"\\n                    ESSID:\"caf\\303\\251]]><x>\"\\n"
           "                    ESSID:\"\"\\n'\n");
    UdevTestSink udevtestsink;
    COsDeviceList osdevicelist;
    COsLinuxUdevadm oslinuxudevadm(nullptr);
    ASSERT_TRUE(
        oslinuxudevadm.MonitorStart(OS_LINUXUDEVADM_NET, &osdevicelist, UdevTestSink::Callback, &udevtestsink));
    // Of these five blocks lo is not reported, so four callbacks come; eth1 is added and then
    // removed.
    Feed(UdevTestNicBlock("add", "enp3s0", "2") + UdevTestNicBlock("add", "eth1", "4") +
         UdevTestNicBlock("add", "wlp2s0", "3") + UdevTestNicBlock("add", "lo", "1") +
         UdevTestNicBlock("remove", "eth1", "4"));
    // The fourth callback is eth1's removal.
    std::vector<OsUsbFind> aosusbfind = udevtestsink.WaitFor(4);
    EXPECT_EQ(aosusbfind[3].lEvent, 2);
    EXPECT_STREQ(aosusbfind[3].szNicFriendlyName, "eth1");
    // nic.list keeps enp3s0 and wlp2s0 in the order they came, with eth1 gone and lo never listed.
    // Markup in a name is escaped so it cannot end the CDATA section, while the hex form lists
    // each byte of the raw name. An empty name gives empty fields, and only the name iwgetid
    // reported is connected.
    EXPECT_EQ(OsTestList("nic.list"),
              "<niclist>\n"
              "\t<nic>\n"
              "\t\t<nicfriendlyname><![CDATA[enp3s0]]></nicfriendlyname>\n"
              "\t\t<nicdescription><![CDATA[Controller 2]]></nicdescription>\n"
              "\t\t<nicguid>enx001122334402</nicguid>\n"
              "\t\t<iftype>6</iftype>\n"
              "\t\t<ether>true</ether>\n"
              "\t</nic>\n"
              "\t<nic>\n"
              "\t\t<nicfriendlyname><![CDATA[wlp2s0]]></nicfriendlyname>\n"
              "\t\t<nicdescription><![CDATA[Controller 3]]></nicdescription>\n"
              "\t\t<nicguid>enx001122334403</nicguid>\n"
              "\t\t<iftype>71</iftype>\n"
              "\t\t<wifi>true</wifi>\n"
              "\t\t<ssid>\n"
              "\t\t\t<ssidname><![CDATA[home]]></ssidname>\n"
              "\t\t\t<ssidnamehex><![CDATA[686f6d65]]></ssidnamehex>\n"
              "\t\t\t<ssidprofile><![CDATA[home]]></ssidprofile>\n"
              "\t\t\t<connected>true</connected>\n"
              "\t\t</ssid>\n"
              "\t\t<ssid>\n"
              "\t\t\t<ssidname><![CDATA[caf\xc3\xa9]]&gt;&lt;x&gt;]]></ssidname>\n"
              "\t\t\t<ssidnamehex><![CDATA[636166c3a95d5d3e3c783e]]></ssidnamehex>\n"
              "\t\t\t<ssidprofile><![CDATA[caf\xc3\xa9]]&gt;&lt;x&gt;]]></ssidprofile>\n"
              "\t\t\t<connected>false</connected>\n"
              "\t\t</ssid>\n"
              "\t\t<ssid>\n"
              "\t\t\t<ssidname><![CDATA[]]></ssidname>\n"
              "\t\t\t<ssidnamehex><![CDATA[]]></ssidnamehex>\n"
              "\t\t\t<ssidprofile><![CDATA[]]></ssidprofile>\n"
              "\t\t\t<connected>false</connected>\n"
              "\t\t</ssid>\n"
              "\t</nic>\n"
              "</niclist>\n");
    // The net watcher asks udevadm for the net subsystem only.
    EXPECT_EQ(OsTestReadFile(PathOf("udevadm.args")), "monitor --udev --property --subsystem-match=net\n");
    // Every line iwgetid was called with names wlp2s0, so it is asked only about the wifi adapter.
    EXPECT_EQ(Occurrences(OsTestReadFile(PathOf("iwgetid.args")), "wlp2s0\n"),
              Occurrences(OsTestReadFile(PathOf("iwgetid.args")), "\n"));
    // iwlist is asked to scan on wlp2s0 with "scanning last".
    EXPECT_NE(OsTestReadFile(PathOf("iwlist.args")).find("wlp2s0 scanning last\n"), std::string::npos);
    oslinuxudevadm.MonitorStop();
    EXPECT_EQ(Count(&osdevicelist), 0u) << "the watcher keeps adapters in a list of its own";
}

// A failed write is tried again with the same text; a written text is not
// written again.
// Written when the file does not hold the text: after a failed write and
// after another writer's text, never again for the same text.
TEST_F(UdevTest, NicListIsWrittenWhenTheFileDoesNotHoldItsText)
{
    // The folder chain is built so that nic.list itself can be made a directory, which makes the
    // first write of the list fail.
    ASSERT_EQ(mkdir(PathOf("common").c_str(), 0700), 0);
    ASSERT_EQ(mkdir(PathOf("common/zqscannerservice").c_str(), 0700), 0);
    ASSERT_EQ(mkdir(PathOf("common/zqscannerservice/lists").c_str(), 0700), 0);
    ASSERT_EQ(mkdir(OsTestListPath("nic.list").c_str(), 0700), 0);
    UdevTestSink udevtestsink;
    COsLinuxUdevadm oslinuxudevadm(nullptr);
    ASSERT_TRUE(oslinuxudevadm.MonitorStart(OS_LINUXUDEVADM_NET, nullptr, UdevTestSink::Callback, &udevtestsink));
    Feed(UdevTestNicBlock("add", "eth0", "2"));
    udevtestsink.WaitFor(1);
    // The failed write is logged with the list's path.
    EXPECT_NE(OsTestLogText().find("usbpnp>>> OsFileWriteFile failed...<" + OsTestListPath("nic.list")),
              std::string::npos);
    // Removing the directory lets the next event's write succeed.
    ASSERT_EQ(rmdir(OsTestListPath("nic.list").c_str()), 0);
    // A change event gives lEvent 0 for the same adapter, yet the list is written, because the
    // file does not hold the text.
    Feed(UdevTestNicBlock("change", "eth0", "2"));
    std::vector<OsUsbFind> aosusbfind = udevtestsink.WaitFor(2);
    EXPECT_EQ(aosusbfind[1].lEvent, 0);
    EXPECT_NE(OsTestList("nic.list").find("<![CDATA[eth0]]>"), std::string::npos);
    EXPECT_NE(OsTestLogText().find("usbpnp>>> COsDnsNics::UpdateList: nic.list " + OsTestListPath("nic.list")),
              std::string::npos);
    std::string szText = OsTestList("nic.list");
    struct stat statBefore {};
    ASSERT_EQ(stat(OsTestListPath("nic.list").c_str(), &statBefore), 0);
    Feed(UdevTestNicBlock("change", "eth0", "2"));
    udevtestsink.WaitFor(3);
    struct stat statAfter {};
    ASSERT_EQ(stat(OsTestListPath("nic.list").c_str(), &statAfter), 0);
    // The test takes an unchanged inode to mean no write happened.
    EXPECT_EQ(statAfter.st_ino, statBefore.st_ino) << "the same text is not written again";
    // Another writer's text makes the file differ, so the next event writes the list again.
    OsTestWriteFile(OsTestListPath("nic.list"), "another writer's");
    Feed(UdevTestNicBlock("change", "eth0", "2"));
    udevtestsink.WaitFor(4);
    EXPECT_EQ(OsTestList("nic.list"), szText);
}

// Checks that OsUsbLinuxSafeName escapes <, > and & as entities and turns control characters, here
// tab, line feed and \x7f, into '?'. As a result "]]>" becomes "]]&gt;" and cannot end a CDATA
// section.
TEST_F(UdevTest, SafeNamesCannotCloseTheirSection)
{
    struct {
        const char *szName;
        const char *szSafe;
    } aCases[] = {
        {"plain", "plain"},
        {"a]]>b", "a]]&gt;b"},
        {"tab\there\nnl\x7f", "tab?here?nl?"},
        {"<x>&", "&lt;x&gt;&amp;"},
    };
    for (const auto &c : aCases) {
        char szSafe[64];
        EXPECT_TRUE(OsUsbLinuxSafeName(szSafe, sizeof(szSafe), c.szName));
        EXPECT_STREQ(szSafe, c.szSafe);
    }
    // "&&&" needs 15 characters as three &amp; plus a terminator, far beyond 4 bytes. The call
    // therefore fails and leaves an empty string.
    char szSmall[4];
    EXPECT_FALSE(OsUsbLinuxSafeName(szSmall, sizeof(szSmall), "&&&"));
    EXPECT_STREQ(szSmall, "");
}
