/*
 * Tests COsMonitor both as the service, made by Service(), and as a client, made by Client() or
 * through a COsUsb session. The fixture builds fake driver folders by copying a test library and
 * writing a DEVICECONFIG resource into it. It also writes filter files into the service's filters
 * folder and installs g_pfnOsUsbNewFail so that the allocation of one named class can be made to
 * fail. Making a service works out the monitor mask and loads or prunes filters. MonitorStart and
 * MonitorStop then arm or disarm the list files and start or end the watchers, which the tests
 * check through the mask, the files and the log lines written since a mark.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "netif.h"
#include "stillimage.h"
#include "usbscan.h"
#include "verifyversion.h"
#include "os_coscfg.h"
#include "os_coscfgbrand.h"
#include "os_coscfgswitch.h"
#include "os_cosresource.h"
#include "os_testdevicelist.h"
#include "os_testdiscovery.h"
#include "os_testenv.h"
#include "os_testmdnsresponder.h"
#include "os_testmonitorrecords.h"
#include "usb/devicelist/os_cosdevicelist.h"
#include "usb/discovery/os_cosdnsresolver.h"
#include "usb/monitor/os_cosmonitor.h"
#include "usb/monitor/os_cosmonitormask.h"
#include "usb/session/os_cosusb.h"
#include "usb/session/os_cosusbnew.h"
#include "usb/session/os_cosusbpolicy.h"

namespace {

// Wire entries for the same vid and pid, on USB and on wired network.
constexpr char kUsbWire[] = "<usb><vid>0x1</vid><pid>0x2</pid></usb>";
constexpr char kEtherWire[] = "<ether><vid>0x1</vid><pid>0x2</pid></ether>";

// The tag that marks a device as wanting the service.
constexpr char kServed[] = "<zqscannerservice>true</zqscannerservice>";
// A device list left open, which loading rejects with "Load failed".
constexpr char kBroken[] = "<devicelist><zqscannerservice>true</zqscannerservice><device>";

// One device entry: group models, type adf, the given folder, the service tag and one wire.
std::string MonDevice(const std::string &a_szFolder, const std::string &a_szWire)
{
    return "<device><group>models</group><devicetype>adf</devicetype><folder>" + a_szFolder + "</folder>" + kServed +
           a_szWire + "</device>";
}

// A filter of one scanner of model folder a_szFolder on the given wire.
std::string MonFilter(const std::string &a_szFolder, const std::string &a_szWire)
{
    return "<devicelist>" + MonDevice(a_szFolder, a_szWire) + "</devicelist>";
}

// Name of the class whose allocation fails. An empty name makes none fail, since MonNewFail
// compares it with the class name the hook is given.
std::string s_szMonNewFail;

bool MonNewFail(const char *a_szClass)
{
    return s_szMonNewFail == a_szClass;
}

// SetUp points the system directory at sys, takes m1 as the real model folder, saves the platform
// kind and installs the failure hook. TearDown undoes that state along with the mask, the service
// variable and the policy's static state, so no test leaks into the next.
class DeviceMonitorTest : public OsTestListsEnv {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(OsTestListsEnv::SetUp());
        SetCfg(OS_CFGTAG_SYSTEMDIRECTORY, PathOf("sys"));
        SetCfg(OS_CFGTAG_MODELDIRECTORYREAL, "m1");
        m_u32Platform = OsCfgOsInfoGet()->u32PlatformKind;
        g_pfnOsUsbNewFail.store(MonNewFail);
        OsCfgSwitchesReset();
    }
    void TearDown() override
    {
        g_pfnOsUsbNewFail.store(nullptr);
        s_szMonNewFail.clear();
        OsCfgOsInfoGet()->u32PlatformKind = m_u32Platform;
        OsPlatVersionSetSystem(nullptr);
        OsCfgSwitchesReset();
        OsMonitorMaskSet(0);
        unsetenv("ZVS_VUXTSTASZQSCANNERSERVICE");
        OsUsbPolicyTerminateStatic();
        OsTestListsEnv::TearDown();
    }

    // A driver folder whose device library, with the event entry, carries
    // the configuration; a_blServed says whether it asks for the service.
    void Driver(const std::string &a_szFolder, const std::string &a_szWires, bool a_blServed = true,
                const char *a_szLibrary = ZVS_TESTDEVICE)
    {
        // The library is copied to sys/<folder>/lib/device.so, and its DEVICECONFIG resource gets
        // one device entry. a_blServed false leaves out the service tag, and a_szLibrary chooses
        // the library copied.
        std::string szLib = PathOf("sys/" + a_szFolder + "/lib");
        std::filesystem::create_directories(szLib);
        std::filesystem::copy_file(a_szLibrary, szLib + "/device.so",
                                   std::filesystem::copy_options::overwrite_existing);
        std::string szConfig =
            "<x><devdevicelist><devicelist><device><group>models</group><devicetype>adf</devicetype><folder>" +
            a_szFolder + "</folder>" + (a_blServed ? "<zqscannerservice>true</zqscannerservice>" : "") + a_szWires +
            "</device></devicelist></devdevicelist></x>";
        COsResource osresource;
        // ReadWrite stores the configuration text as RCDATA; the test stops if the resource cannot
        // be written.
        ASSERT_EQ(OS_STS_SUCCESS,
                  osresource.ReadWrite((szLib + "/device.so").c_str(), "DEVICECONFIG", OS_RESOURCE_TYPE_RCDATA,
                                       static_cast<uint32_t>(szConfig.size()), szConfig.data(), 0, nullptr));
    }
    // This process then counts as the scanner service.
    static void ActAsService()
    {
        setenv("ZVS_VUXTSTASZQSCANNERSERVICE", "1", 1);
        // Ending the policy's static state after setting the variable keeps an earlier answer from
        // outliving the change.
        OsUsbPolicyTerminateStatic();
    }
    std::string ListPath(const std::string &a_szName) const
    {
        return PathOf("common/zqscannerservice/lists/") + a_szName;
    }
    std::string FiltersPath(const std::string &a_szName) const
    {
        return PathOf("common/zqscannerservice/filters/") + a_szName;
    }
    void Filter(const std::string &a_szModel, const std::string &a_szText) const
    {
        // Writing a filter needs its folder, so it is made first.
        std::filesystem::create_directories(FiltersPath(""));
        OsTestWriteFile(FiltersPath(a_szModel + ".filter"), a_szText);
    }
    static COsMonitor *Service(char *a_szReport = nullptr, size_t a_sizetReport = 0)
    {
        // The service: monitor mode with no device and no client name, plus an optional report
        // buffer and its size.
        return new COsMonitor(OS_MONITORMODE_MONITOR, nullptr, nullptr, nullptr, nullptr, false, a_szReport,
                              a_sizetReport, false, false);
    }
    static COsMonitor *Client(int32_t a_eosmonitormode, const char *a_szDevice = nullptr)
    {
        // A client named "client" of the given mode, with a_szDevice as its filter text; the ninth
        // argument true asks for the new pnp list.
        return new COsMonitor(a_eosmonitormode, a_szDevice, "client", nullptr, nullptr, false, nullptr, 0, true, false);
    }
    // The log's lines written since a_sizetMark, as "<level> <text>".
    static bool LoggedSince(size_t a_sizetMark, const std::string &a_szLine)
    {
        // Matches substrings only in lines logged after a_sizetMark, so earlier lines of the same
        // test don't count.
        for (const std::string &szLine : OsTestLogLines(a_sizetMark)) {
            if (szLine.find(a_szLine) != std::string::npos) {
                return true;
            }
        }
        return false;
    }

    // Whether a line ending in a_szEnd comes within 10 s.
    static bool WaitLogged(const std::string &a_szEnd)
    {
        // Runs 1000 rounds of 10 ms, each rescanning the whole log for a line that ends in
        // a_szEnd.
        for (int l = 0; l < 1000; l++) {
            for (const std::string &szLine : OsTestLogLines(0)) {
                if (szLine.size() >= a_szEnd.size() &&
                    szLine.compare(szLine.size() - a_szEnd.size(), a_szEnd.size(), a_szEnd) == 0) {
                    return true;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    // Saved in SetUp so TearDown can restore the platform kind that tests overwrite.
    uint32_t m_u32Platform = 0;
};

// The service's watchers come from the environment, item 136, the TLS
// level and the edition, the platform, the drivers installed and what the
// filters ask for, in that order.
TEST_F(DeviceMonitorTest, WorksOutTheWatchersOfTheService)
{
    // Three filters: ether with multicast dns by default, ether with mdnsneeded false, and a
    // static-ip entry.
    const std::string szEtherMdns = MonFilter("m1", kEtherWire);
    const std::string szEtherNoMdns =
        MonFilter("m1", "<ether><vid>0x1</vid><pid>0x2</pid><mdnsneeded>false</mdnsneeded></ether>");
    const std::string szStaticIp =
        MonFilter("m1", "<staticip><vid>0x1</vid><pid>0x2</pid><ipv4>127.0.0.9</ipv4></staticip>");
    // Each case gives the environment mask, the config item, the server flag, the const.ini text,
    // the platform kind, whether the driver has a network wire and the filter. Against these it
    // sets the expected mask, a log line and whether a static-ip thread is made.
    struct {
        const char *szCase;
        const char *szEnv;
        const char *szItem;
        bool blServer;
        const char *szConstIni;
        uint32_t u32Platform;
        bool blNetDriver;
        std::string szFilter;
        uint32_t u32Mask;
        const char *szLine;
        bool blStaticIpThread;
    } aCases[] = {
        {"windows keeps a network wire", "2", nullptr, false, nullptr, 1, true, szEtherMdns, 2,
         "Windows uses all wires...0x2", false},
        {"no network driver", "2", nullptr, false, nullptr, 1, false, szEtherMdns, 1,
         "USB only (we didn't detect any network capable scanners)...", false},
        {"force skips the platform", "10", nullptr, false, nullptr, 3, true, szEtherMdns, 2,
         "ForceMonitorMask forced to 0x2...", false},
        {"force still needs a driver", "10", nullptr, false, nullptr, 3, false, szEtherMdns, 1,
         "USB only (we didn't detect any network capable scanners)...", false},
        {"mac is usb only", "7", nullptr, false, nullptr, 3, true, szEtherMdns, 1,
         "USB only (Linux/Mac restriction)...", false},
        {"linux keeps the wires, item in hexadecimal", nullptr, "0x6", false, nullptr, 2, true, szEtherMdns, 6,
         "Windows uses all wires...0x6", false},
        {"item in octal", nullptr, "012", false, nullptr, 2, true, szEtherMdns, 2, "forced to 0x2...", false},
        {"unknown platform keeps the mask", "3", nullptr, false, nullptr, 9, true, szEtherMdns, 3,
         "What platform is this...9", false},
        {"server", nullptr, nullptr, true, "\ntlssecuritylevel=0", 2, true, szStaticIp, 5,
         "ForceMonitorMask default for server: 0x5...", true},
        {"desktop with tls", nullptr, nullptr, false, nullptr, 2, true, szEtherMdns, 5,
         "ForceMonitorMask default for tls: 0x5...", false},
        {"desktop without tls", nullptr, nullptr, false, "\ntlssecuritylevel=0", 2, true, szEtherMdns, 7,
         "ForceMonitorMask default for non-tls desktop: 0x7...", false},
        {"no filter needs multicast dns", nullptr, nullptr, false, "\ntlssecuritylevel=0", 2, true, szEtherNoMdns, 5,
         "monitoring for 0x5...", false},
        {"a static-ip thread only with its bits", "1", nullptr, false, nullptr, 1, true, szStaticIp, 1,
         "monitoring for 0x1...", false},
    };
    // The per-case const.ini lives under this sysroot folder.
    std::filesystem::create_directories(PathOf("sysroot/usr/lib/zorva/common"));
    for (const auto &c : aCases) {
        SCOPED_TRACE(c.szCase);
        // Each case rebuilds the driver from nothing, so the network wire follows blNetDriver.
        std::filesystem::remove_all(PathOf("sys"));
        Driver("m1", std::string(kUsbWire) + (c.blNetDriver ? kEtherWire : ""));
        Filter("m1", c.szFilter);
        if (c.szEnv != nullptr) {
            setenv("ZVS_MONITORMASK", c.szEnv, 1);
        } else {
            unsetenv("ZVS_MONITORMASK");
        }
        // The item is a string: "0x6" reads as hexadecimal and "012" as octal. Octal 012 is 10,
        // the same as the environment case "10", and both end as 0x2. Cases without an item set it
        // to "-1".
        if (c.szItem != nullptr) {
            SetCfg(OS_CFGTAG_FORCEMONITORMASK, c.szItem);
        } else {
            SetCfg(OS_CFGTAG_FORCEMONITORMASK, "-1");
        }
        OsPlatVersionSystem osplatversion = OS_PLAT_VERSION_DEFAULT;
        // Product type 3 marks the server case, and 1 marks all others.
        osplatversion.u8ProductType = c.blServer ? 3 : 1;
        OsPlatVersionSetSystem(&osplatversion);
        // Removed each round, so only cases with text get const.ini; its text sets
        // tlssecuritylevel=0 for the non-tls cases.
        std::filesystem::remove(PathOf("sysroot/usr/lib/zorva/common/const.ini"));
        if (c.szConstIni != nullptr) {
            OsTestWriteFile(PathOf("sysroot/usr/lib/zorva/common/const.ini"), c.szConstIni);
        }
        // The switches are reset so the new environment and files are read again.
        OsCfgSwitchesReset();
        OsCfgOsInfoGet()->u32PlatformKind = c.u32Platform;
        // The mask is primed with 0xff, so each expectation shows the value the constructor set.
        OsMonitorMaskSet(0xff);
        size_t sizetMark = OsTestLogText().size();

        COsMonitor *posmonitor = Service();
        EXPECT_EQ(c.u32Mask, OsMonitorMaskGet());
        EXPECT_TRUE(LoggedSince(sizetMark, c.szLine)) << c.szLine;
        // The static-ip watcher thread is logged as new COsThread only in the server case.
        EXPECT_EQ(c.blStaticIpThread, LoggedSince(sizetMark, "new COsThread"));
        delete posmonitor;
    }
    unsetenv("ZVS_MONITORMASK");
}

// The service's filters: a driver that no longer serves loses its filter
// and every file of its model; one the service ignores keeps its file; the
// report says what the service has to do.
TEST_F(DeviceMonitorTest, LoadsTheFiltersOfServedDriversOnly)
{
    // m1 is a plain served driver. m2's library is ZVS_RESMOD, m3 does not ask for the service,
    // m4's const.ini below sets ForceProbe=0, m5's lib folder gets all permissions, and m6 has an
    // event library but no filter.
    setenv("ZVS_MONITORMASK", "1", 1);
    Driver("m1", kUsbWire);
    Driver("m2", kUsbWire, true, ZVS_RESMOD);
    Driver("m3", kUsbWire, false);
    Driver("m4", kUsbWire);
    Filter("m1", MonFilter("m1", kUsbWire));
    Filter("m2", MonFilter("m2", kUsbWire));
    Filter("m3", MonFilter("m3", kUsbWire));
    // m2.pi belongs to m2 and goes with its filter; m2x.filter.keep is not a file of m2 and stays.
    OsTestWriteFile(FiltersPath("m2.pi"), "id");
    OsTestWriteFile(FiltersPath("m2x.filter.keep"), "other model");
    SetCfg(OS_CFGTAG_ROOTPATH, PathOf("root"));
    std::filesystem::create_directories(PathOf("root/m4/device"));
    OsTestWriteFile(PathOf("root/m4/device/const.ini"), "[dsidentity]\nForceProbe=0\n");
    Filter("m4", MonFilter("m4", kUsbWire));
    // Any user could put code into this one.
    Driver("m5", kUsbWire);
    std::filesystem::permissions(PathOf("sys/m5/lib"), std::filesystem::perms::all);
    Filter("m5", MonFilter("m5", kUsbWire));
    // An event library makes the service prime the model's filter.
    Driver("m6", kUsbWire);
    std::filesystem::copy_file(ZVS_TESTDEVICE, PathOf("sys/m6/lib/deviceevent.so"));
    // Names of no model, which as patterns would take other models' files.
    OsTestWriteFile(FiltersPath(".filter"), "no model");
    OsTestWriteFile(FiltersPath("m*.filter"), "no model");
    char szReport[128] = {};

    COsMonitor *posmonitor = Service(szReport, sizeof(szReport));
    // Compare ReportsWhatAServiceWithoutFiltersHasToDo, where the service has no filter and
    // reports notconfigured or uninstall.
    EXPECT_STREQ("\t<reportstatus>\n\t\t<status>success</status>\n\t</reportstatus>\n", szReport);
    EXPECT_TRUE(OsTestExists(FiltersPath("m1.filter")));
    EXPECT_FALSE(OsTestExists(FiltersPath("m2.filter")));
    EXPECT_FALSE(OsTestExists(FiltersPath("m2.pi")));
    EXPECT_TRUE(OsTestExists(FiltersPath("m2x.filter.keep")));
    EXPECT_FALSE(OsTestExists(FiltersPath("m3.filter")));
    EXPECT_TRUE(OsTestExists(FiltersPath("m4.filter")));
    // m5's filter goes along with its refused library.
    EXPECT_FALSE(OsTestExists(FiltersPath("m5.filter")));
    EXPECT_TRUE(OsTestLogContains("E usbpnp>>> Refused the library <" + PathOf("sys/m5/lib/device.so") + ">"));
    EXPECT_TRUE(OsTestLogContains("Removing a stale filter (and related files)...<m2>"));
    EXPECT_TRUE(OsTestLogContains("zqscannerservice is ignoring this scanner: ForceProbe=0 in <m4>"));
    // m6's filter is made from its driver's configuration and holds its USB wire.
    EXPECT_NE(OsTestReadFile(FiltersPath("m6.filter")).find(kUsbWire), std::string::npos);
    EXPECT_TRUE(OsTestLogContains("usbpnp>>> FilterAdd: <" + OsTestReadFile(FiltersPath("m6.filter")) + ">"));
    // Names that are not model names stay untouched; the wildcard one is logged as skipped.
    EXPECT_TRUE(OsTestExists(FiltersPath(".filter")));
    EXPECT_TRUE(OsTestExists(FiltersPath("m*.filter")));
    EXPECT_TRUE(OsTestLogContains("E usbpnp>>> COsMonitor::FilterLoad: not a model name, skipping...<m*.filter>"));
    // m1's pnp list exists and is empty.
    EXPECT_EQ("", OsTestReadFile(PathOf("common/zqscannerservice/lists/m1.pnp.list")));
    // ReadFilterFile reads the filter of m1, the model folder SetUp configured.
    EXPECT_STREQ(MonFilter("m1", kUsbWire).c_str(), posmonitor->ReadFilterFile());
    delete posmonitor;
    unsetenv("ZVS_MONITORMASK");
}

// A users' filters folder that holds only this PC's identity takes over
// the legacy folder's filters once; the identity stays, the legacy folders go.
TEST_F(DeviceMonitorTest, MovesTheLegacyFiltersIntoTheUsersFolderOnce)
{
    setenv("ZVS_MONITORMASK", "1", 1);
    // The switches are reset after setting the variable so the users' folder is used.
    setenv("ZVS_USEUSERSFOLDER", "1", 1);
    OsCfgSwitchesReset();
    SetCfg(OS_CFGTAG_ROOTCOMMONDIRECTORYLEGACY, PathOf("legacy"));
    Driver("m1", kUsbWire);
    const std::string szLegacy = PathOf("legacy/zqscannerservice/");
    for (const char *pszFolder : {"filters", "avatars", "lists", "ping"}) {
        std::filesystem::create_directories(szLegacy + pszFolder);
    }
    OsTestWriteFile(szLegacy + "filters/m1.filter", MonFilter("m1", kUsbWire));
    OsTestWriteFile(szLegacy + "filters/pcid.txt", "legacy id");
    OsTestWriteFile(szLegacy + "avatars/u.png", "png");
    // Making and then removing m9's filter leaves an empty filters folder, so pcid.txt becomes its
    // only file.
    Filter("m9", "");
    std::filesystem::remove(FiltersPath("m9.filter"));
    OsTestWriteFile(FiltersPath("pcid.txt"), "this id");

    std::unique_ptr<COsMonitor> posmonitor(Service());
    // The users' identity stays; the legacy identity does not replace it.
    EXPECT_EQ("this id", OsTestReadFile(FiltersPath("pcid.txt")));
    EXPECT_STREQ(MonFilter("m1", kUsbWire).c_str(), posmonitor->ReadFilterFile());
    EXPECT_EQ("png", OsTestReadFile(PathOf("common/zqscannerservice/avatars/u.png")));
    for (const char *pszFolder : {"filters", "avatars", "lists", "ping"}) {
        EXPECT_FALSE(OsTestExists(szLegacy + pszFolder)) << pszFolder;
    }
    posmonitor.reset();

    // The users' folder holds filters now: a legacy one stays where it is.
    std::filesystem::create_directories(szLegacy + "filters");
    OsTestWriteFile(szLegacy + "filters/m2.filter", MonFilter("m2", kUsbWire));
    posmonitor.reset(Service());
    EXPECT_FALSE(OsTestExists(FiltersPath("m2.filter")));
    EXPECT_TRUE(OsTestExists(szLegacy + "filters/m2.filter"));
    posmonitor.reset();
    unsetenv("ZVS_USEUSERSFOLDER");
    unsetenv("ZVS_MONITORMASK");
    OsCfgSwitchesReset();
}

TEST_F(DeviceMonitorTest, ReportsWhatAServiceWithoutFiltersHasToDo)
{
    setenv("ZVS_MONITORMASK", "1", 1);
    struct {
        const char *szLibrary;
        const char *szStatus;
        bool blMade;
    } aCases[] = {
        {ZVS_TESTDEVICE, "notconfigured", true},
        {ZVS_RESMOD, "uninstall", false},
    };
    // With no filter for m1, the test device library gives notconfigured and an online monitor.
    // ZVS_RESMOD instead gives uninstall and a failed filter load.
    for (const auto &c : aCases) {
        SCOPED_TRACE(c.szStatus);
        Driver("m1", kUsbWire, true, c.szLibrary);
        char szReport[128] = {};
        size_t sizetMark = OsTestLogText().size();
        COsMonitor *posmonitor = Service(szReport, sizeof(szReport));
        std::string szExpected =
            std::string("\t<reportstatus>\n\t\t<status>") + c.szStatus + "</status>\n\t</reportstatus>\n";
        EXPECT_EQ(szExpected, szReport);
        EXPECT_EQ(!c.blMade, LoggedSince(sizetMark, "E usbpnp>>> FilterLoad failed...<"));
        EXPECT_EQ(c.blMade, LoggedSince(sizetMark, "new COsMonitorOnline"));
        delete posmonitor;
    }
    unsetenv("ZVS_MONITORMASK");
}

// The set-up client serves only its own device and drops the model's stale
// network request.
TEST_F(DeviceMonitorTest, SetUpClientTakesItsDeviceAsTheFilter)
{
    Driver("m1", kUsbWire);
    std::filesystem::create_directories(FiltersPath(""));
    // A stale network request file for m1, which the set-up client must remove.
    OsTestWriteFile(FiltersPath("m1.net"), "request");
    size_t sizetMark = OsTestLogText().size();
    // The device text becomes the filter, and the model's .net file goes.
    COsMonitor *posmonitor = Client(OS_MONITORMODE_SETUP, MonFilter("m1", kUsbWire).c_str());
    EXPECT_FALSE(OsTestExists(FiltersPath("m1.net")));
    EXPECT_TRUE(LoggedSince(sizetMark, "usbpnp>>> FilterAdd: <" + MonFilter("m1", kUsbWire) + ">"));
    EXPECT_TRUE(LoggedSince(sizetMark, "new COsMonitorOnline"));
    delete posmonitor;

    sizetMark = OsTestLogText().size();
    // Without a device there is no filter: an error is logged and no online monitor is made.
    posmonitor = Client(OS_MONITORMODE_SETUP);
    EXPECT_TRUE(LoggedSince(sizetMark, "E usbpnp>>> NULL filter, was this on purpose?"));
    EXPECT_FALSE(LoggedSince(sizetMark, "new COsMonitorOnline"));
    delete posmonitor;

    sizetMark = OsTestLogText().size();
    // A broken device text makes FilterAdd fail, which is logged.
    posmonitor = Client(OS_MONITORMODE_SETUP, kBroken);
    EXPECT_TRUE(LoggedSince(sizetMark, "E usbpnp>>> FilterAdd failed..."));
    delete posmonitor;
}

// Removing filters drops the devices a text names, or with no text every
// one; a text that does not load removes nothing.
TEST_F(DeviceMonitorTest, RemovesTheFiltersATextNamesOrAll)
{
    // A client that does not load its filter, so the list holds only what FilterAdd puts in.
    std::unique_ptr<COsMonitor> posmonitor(Client(OS_MONITORMODE_CLIENTNOLOAD));
    const std::string szOther = "<usb><vid>0x1</vid><pid>0x3</pid></usb>";
    // Two entries: pid 2 in folder f0 and pid 3 in folder f1.
    ASSERT_TRUE(posmonitor->FilterAdd(
        ("<devicelist>" + MonDevice("f0", kUsbWire) + MonDevice("f1", szOther) + "</devicelist>").c_str()));
    // Gives the pids of a USB snapshot in list order; a null snapshot gives an empty vector.
    auto pids = [&posmonitor]() {
        std::vector<int32_t> vl;
        std::unique_ptr<COsDeviceList> posdevicelist(posmonitor->MonitorGetSnapshot(false, false, OS_USBWIRE_USB));
        if (posdevicelist != nullptr) {
            OsUsbFind *posusbfind = posdevicelist->GetFirst("test", __FILE__, __LINE__, 1);
            COsDeviceListLock osdevicelistlock(posdevicelist.get());
            for (; posusbfind != nullptr; posusbfind = posdevicelist->GetNext(posusbfind)) {
                vl.push_back(posusbfind->lPid);
            }
        }
        return vl;
    };
    // A text that does not load removes nothing.
    posmonitor->FilterRemove(kBroken);
    EXPECT_EQ(std::vector<int32_t>({2, 3}), pids());
    EXPECT_TRUE(OsTestLogContains("E usbpnp>>> Load failed...<" + std::string(kBroken) + ">"));
    // A filter naming only f0's device removes pid 2.
    posmonitor->FilterRemove(MonFilter("f0", kUsbWire).c_str());
    EXPECT_EQ(std::vector<int32_t>({3}), pids());
    // nullptr removes every entry and logs the whole list as removed.
    posmonitor->FilterRemove(nullptr);
    EXPECT_TRUE(pids().empty());
    EXPECT_TRUE(OsTestLogContains("usbpnp>>> FilterRemove: <*whole list*>"));
}

// Each model folder of the filters is kept once, in order, up to the
// table's end.
TEST_F(DeviceMonitorTest, KeepsTheModelFoldersOfTheFilters)
{
    COsMonitor *posmonitor = Client(OS_MONITORMODE_CLIENTNOLOAD);
    std::string szList = "<devicelist>";
    // Builds 129 entries, f0 to f128. f0 is already kept from the first FilterAdd, so the second
    // brings 128 new folders. These run past the table's end, which is logged once.
    for (int l = 0; l < 129; l++) {
        szList += MonDevice("f" + std::to_string(l), kUsbWire);
    }
    szList += "</devicelist>";
    EXPECT_TRUE(posmonitor->FilterAdd(MonFilter("f0", kUsbWire).c_str()));
    EXPECT_FALSE(OsTestLogContains("family name overflow..."));
    EXPECT_TRUE(posmonitor->FilterAdd(szList.c_str()));
    EXPECT_EQ(1u, OsTestLogCount("family name overflow..."));
    // A broken text and a null text both fail.
    EXPECT_FALSE(posmonitor->FilterAdd(kBroken));
    EXPECT_TRUE(OsTestLogContains(std::string("E usbpnp>>> Load failed...<") + kBroken + ">"));
    EXPECT_FALSE(posmonitor->FilterAdd(nullptr));
    delete posmonitor;
}

TEST_F(DeviceMonitorTest, ReadsTheModelsFilterWithinItsBuffer)
{
    COsMonitor *posmonitor = Client(OS_MONITORMODE_CLIENTNOLOAD);
    // With no filter file the answer is an empty string, not null.
    EXPECT_STREQ("", posmonitor->ReadFilterFile());
    Filter("m1", "<devicelist></devicelist>");
    EXPECT_STREQ("<devicelist></devicelist>", posmonitor->ReadFilterFile());
    // 8191 characters are read back whole; 8192 do not fit and give an empty string and a logged
    // error.
    Filter("m1", std::string(8191, 'x'));
    EXPECT_EQ(std::string(8191, 'x'), posmonitor->ReadFilterFile());
    Filter("m1", std::string(8192, 'x'));
    EXPECT_STREQ("", posmonitor->ReadFilterFile());
    EXPECT_TRUE(OsTestLogContains("E usbpnp>>> the filter does not fit...<" + FiltersPath("m1.filter") + ">"));
    delete posmonitor;

    // Another folder holds the filters: none is read from the service's.
    setenv("ZVS_MONITORFOLDER", PathOf("elsewhere").c_str(), 1);
    // This filter goes to the service's folder, which a client made after the variable is set does
    // not read.
    Filter("m1", "<devicelist></devicelist>");
    posmonitor = Client(OS_MONITORMODE_CLIENTNOLOAD);
    EXPECT_STREQ("", posmonitor->ReadFilterFile());
    EXPECT_TRUE(OsTestLogContains("OsFileReadFile failed (this is okay if installing or configuring)..."));
    delete posmonitor;
    // Unset so the next tests read the service's folder again.
    unsetenv("ZVS_MONITORFOLDER");
}

// A monitor made only in part still ends cleanly; an unknown mode is
// logged and still gets its marker.
TEST_F(DeviceMonitorTest, EndsAMonitorMadeInPart)
{
    // Each of four classes fails its allocation in turn.
    for (const char *pszClass : {"COsMonitorImpl", "COsDeviceList", "COsMonitorCacheMgr", "COsMonitorOnline"}) {
        SCOPED_TRACE(pszClass);
        s_szMonNewFail = pszClass;
        size_t sizetMark = OsTestLogText().size();
        COsMonitor *posmonitor = Client(OS_MONITORMODE_CLIENTNOLOAD);
        // Only a failed COsMonitorImpl is logged as "Nope nope nope..." and leaves ReadFilterFile
        // returning null. Each other failure logs an OsMemNew failure, with or without the usbpnp
        // prefix.
        bool blImpl = s_szMonNewFail != "COsMonitorImpl";
        EXPECT_EQ(!blImpl, LoggedSince(sizetMark, "Nope nope nope..."));
        EXPECT_EQ(blImpl, LoggedSince(sizetMark, "E usbpnp>>> OsMemNew failed...") ||
                              LoggedSince(sizetMark, "E OsMemNew failed..."));
        EXPECT_EQ(blImpl, posmonitor->ReadFilterFile() != nullptr);
        // Deleting must work however far construction got.
        delete posmonitor;
    }
    s_szMonNewFail.clear();
    size_t sizetMark = OsTestLogText().size();
    // Mode 5 is not a known mode: it is logged, yet the online monitor is still made.
    COsMonitor *posmonitor = Client(5);
    EXPECT_TRUE(LoggedSince(sizetMark, "E usbpnp>>> Unrecognized mode...5"));
    EXPECT_TRUE(LoggedSince(sizetMark, "new COsMonitorOnline"));
    delete posmonitor;
}

} // namespace

// The service clears and arms the list files and goes on line while it
// watches; a stop disarms, removes every list file and the marker and
// ends its watchers, which the next start makes anew. A scanner that stayed
// attached through the stop is named in its model's pnp list again.
TEST_F(DeviceMonitorTest, ServiceWatchesFromStartToStopAndAgain)
{
    ActAsService();
    setenv("ZVS_MONITORMASK", "1", 1);
    const std::string szUsb = "<usb><vid>0x04b8</vid><pid>0x0142</pid></usb>";
    Driver("m1", szUsb);
    Filter("m1", MonFilter("m1", szUsb));
    // The fakes under sysfs provide the attached scanner whose serial SN5 the lists must hold.
    OsTestMonitorUsbTree(PathOf("sysfs"));
    OsTestMonitorUsbFake(PathOf("sysfs"));
    COsMonitor *posmonitor = Service();
    // Cleared after construction, so the check after MonitorStart shows that the start arms the
    // lists.
    s_blArmed = false;
    std::filesystem::create_directories(ListPath(""));
    // Old list files that a start must clear or replace.
    for (const char *pszList : {"usb.list", "net.list", "nic.list", "m1.events", "m1.pnp.list"}) {
        OsTestWriteFile(ListPath(pszList), "old");
    }
    for (int lRound = 1; lRound <= 2; lRound++) {
        SCOPED_TRACE(lRound);
        ASSERT_TRUE(posmonitor->MonitorStart(true));
        EXPECT_TRUE(s_blArmed.load());
        EXPECT_TRUE(OsMonitorConsoleTraceGet());
        // The start clears net.list, nic.list and m1.events, while usb.list and m1.pnp.list come
        // back holding the scanner.
        for (const char *pszList : {"net.list", "nic.list", "m1.events"}) {
            EXPECT_FALSE(OsTestExists(ListPath(pszList))) << pszList;
        }
        EXPECT_TRUE(OsTestExists(ListPath("online")));
        EXPECT_TRUE(OsTestListHolds("usb.list", "SN5", true)) << "the watcher runs";
        EXPECT_TRUE(OsTestListHolds("m1.pnp.list", "SN5", true)) << "clients hear of the cached scanner";
        // The scanner's button monitor, made once the scanner is reported,
        // passes the user on; only "true" is logged in.
        if (lRound == 1) {
            // Waits up to 10 s for the button monitor to be made.
            EXPECT_TRUE(WaitLogged("new COsMonitorCache"));
            // "TRUE" is not "true", so user.list records false, with the id and name as given.
            posmonitor->MonitorUserChanged("TRUE", "7", "ann");
            EXPECT_EQ("false\n7\nann", OsTestReadFile(ListPath("user.list")));
        }

        // The stop removes usb.list, m1.pnp.list and the online marker.
        posmonitor->MonitorStop();
        EXPECT_FALSE(s_blArmed.load());
        for (const char *pszList : {"usb.list", "m1.pnp.list", "online"}) {
            EXPECT_FALSE(OsTestExists(ListPath(pszList))) << pszList;
        }
        // A second stop right after a stop must do no harm; the next round's start then makes the
        // watchers anew.
        posmonitor->MonitorStop();
    }
    delete posmonitor;
    // Static state is cleared so the console trace reads off again.
    OsPlatStillImageSetRoot(nullptr);
    OsPlatUsbScanFakeReset();
    OsUsbTerminateStatic();
    EXPECT_FALSE(OsMonitorConsoleTraceGet()) << "a process's next services start quiet";
    unsetenv("ZVS_MONITORMASK");
}

// Clients start the watcher their mode asks for, and a second start
// replaces the first one's; the set-up client and unknown modes start
// nothing.
TEST_F(DeviceMonitorTest, ClientsStartTheWatcherOfTheirMode)
{
    struct {
        int32_t eosmonitormode;
        bool blUseNewPnpList;
        bool blStarted;
        const char *szClass;
    } aCases[] = {
        {OS_MONITORMODE_SETUP, false, true, nullptr},
        {OS_MONITORMODE_CLIENT, false, true, "new COsUsbPnpList"},
        {OS_MONITORMODE_CLIENT, true, true, "new COsUsbNewPnpList"},
        {OS_MONITORMODE_CLIENTNOLOAD, false, true, nullptr},
        {OS_MONITORMODE_CLIENTNOLOAD, true, true, "new COsUsbNewPnpList"},
        {5, true, false, nullptr},
    };
    for (const auto &c : aCases) {
        SCOPED_TRACE(std::to_string(c.eosmonitormode) + " " + std::to_string(c.blUseNewPnpList));
        // Each case uses m1's filter and the case's new-pnp-list flag.
        COsMonitor *posmonitor = new COsMonitor(c.eosmonitormode, MonFilter("m1", kUsbWire).c_str(), "client", nullptr,
                                                nullptr, false, nullptr, 0, c.blUseNewPnpList, false);
        size_t sizetMark = OsTestLogText().size();
        // Both starts give the same answer; mode 5 fails both.
        EXPECT_EQ(c.blStarted, posmonitor->MonitorStart(false));
        EXPECT_EQ(c.blStarted, posmonitor->MonitorStart(false));
        // The first watcher goes before the second is made.
        std::vector<std::string> vszEvent;
        std::string szFirst;
        // The first line naming the class gives the object's "addr:" token, and a later
        // delete-object line with that token marks its deletion. The order made, deleted, made
        // shows the second start deletes the first watcher before making its own.
        for (const std::string &szLine : OsTestLogLines(sizetMark)) {
            size_t sizetAddr = szLine.find("addr:");
            if (c.szClass != nullptr && szLine.find(c.szClass) != std::string::npos) {
                vszEvent.push_back("made");
                if (szFirst.empty()) {
                    // The token runs from "addr:" to the next space.
                    szFirst = szLine.substr(sizetAddr, szLine.find(' ', sizetAddr) - sizetAddr);
                }
            } else if (!szFirst.empty() && szLine.find(szFirst + " delete-object") != std::string::npos) {
                vszEvent.push_back("deleted");
            }
        }
        std::vector<std::string> vszExpected;
        if (c.szClass != nullptr) {
            vszExpected = {"made", "deleted", "made"};
        }
        EXPECT_EQ(vszExpected, vszEvent);
        EXPECT_EQ(!c.blStarted, LoggedSince(sizetMark, "E usbpnp>>> unrecognized mode...5"));
        // Without ActAsService the client is not in the service's process, so no events-folder
        // monitor appears.
        EXPECT_FALSE(LoggedSince(sizetMark, "events-folder monitor"));
        // A session may delete its monitor without stopping it.
        delete posmonitor;
    }
}

// Inside the service's process a client also watches the service's events
// folder, made when missing; a stop ends the watch with the others.
TEST_F(DeviceMonitorTest, ClientInTheServiceWatchesTheEventsFolder)
{
    ActAsService();
    COsMonitor *posmonitor = Client(OS_MONITORMODE_CLIENTNOLOAD);
    size_t sizetMark = OsTestLogText().size();
    EXPECT_TRUE(posmonitor->MonitorStart(false));
    std::string szWatch;
    // This thread's first: the new pnp list's watcher comes after it.
    for (const std::string &szLine : OsTestLogLines(sizetMark, true)) {
        size_t sizetAddr = szLine.find("addr:");
        if (szWatch.empty() && szLine.ends_with(" new COsFile") && sizetAddr != std::string::npos) {
            szWatch = szLine.substr(sizetAddr, szLine.find(' ', sizetAddr) - sizetAddr);
        }
    }
    ASSERT_FALSE(szWatch.empty()) << OsTestLogText();
    // The start makes the lists folder.
    EXPECT_TRUE(std::filesystem::is_directory(ListPath("")));
    EXPECT_FALSE(LoggedSince(sizetMark, "events-folder monitor"));
    sizetMark = OsTestLogText().size();
    posmonitor->MonitorStop();
    // The stop deletes the watch object, logged under its address.
    EXPECT_TRUE(LoggedSince(sizetMark, szWatch + " delete-object"));
    delete posmonitor;
}

// The events watch is the service's own business: a client whose watch
// cannot be made still starts its pnp-list watcher.
TEST_F(DeviceMonitorTest, ClientInTheServiceStartsWithoutTheEventsWatch)
{
    ActAsService();
    // COsFile's allocation fails, so the events watch cannot be made; the start still succeeds and
    // logs the failure.
    s_szMonNewFail = "COsFile";
    COsMonitor *posmonitor = Client(OS_MONITORMODE_CLIENTNOLOAD);
    size_t sizetMark = OsTestLogText().size();
    EXPECT_TRUE(posmonitor->MonitorStart(false));
    EXPECT_TRUE(LoggedSince(sizetMark, "usbpnp>>> OsMemNew failed..."));
    EXPECT_TRUE(LoggedSince(sizetMark, "new COsUsbNewPnpList"));
    posmonitor->MonitorStop();
    delete posmonitor;
}

// A list write that passed its armed test ends before a disarming delete,
// so no list file outlives the stop that removed it.
TEST_F(DeviceMonitorTest, NoListFileOutlivesADisarmedDelete)
{
    // One list entry: group models, type adf, vid 1, pid 2.
    COsDeviceList osdevicelist;
    OsUsbFind osusbfind{};
    osusbfind.eosusbwire = OS_USBWIRE_USB;
    osusbfind.lVid = 1;
    osusbfind.lPid = 2;
    strcpy(osusbfind.szGroup, "models");
    strcpy(osusbfind.szDeviceType, "adf");
    ASSERT_TRUE(osdevicelist.LinkCreate(&osusbfind));
    // Runs 200 rounds, each disarming after lRound × 5 µs, from 0 to 995 µs, so the disarm lands
    // at different points of the writer's loop.
    for (int lRound = 0; lRound < 200; lRound++) {
        s_blArmed = true;
        std::atomic<bool> blWriting{true};
        std::thread thread([&] {
            for (int l = 0; l < 50 && blWriting.load(); l++) {
                // Alternating pid 2 and 3 gives each write a text that differs from the last.
                osusbfind.lPid = 2 + (l & 1);
                COsDeviceList::UpdateFile("usb.list", &osdevicelist, nullptr, nullptr, nullptr, false, false, __FILE__,
                                          __LINE__);
                // Clear and LinkCreate rebuild the list with the new pid.
                osdevicelist.Clear();
                osdevicelist.LinkCreate(&osusbfind);
            }
        });
        std::this_thread::sleep_for(std::chrono::microseconds(lRound * 5));
        s_blArmed = false;
        // A disarmed call with no list deletes usb.list.
        COsDeviceList::UpdateFile("usb.list", nullptr, nullptr, nullptr, nullptr, false, false, __FILE__, __LINE__);
        // Checked before the writer is told to stop: a write that passed its armed test must have
        // ended before this delete.
        bool blGone = !OsTestExists(ListPath("usb.list"));
        blWriting = false;
        thread.join();
        ASSERT_TRUE(blGone) << "round " << lRound;
        // No write after the delete may make the file again.
        ASSERT_FALSE(OsTestExists(ListPath("usb.list"))) << "round " << lRound;
    }
}

// The service's multicast watcher, in a network of the test's own: a
// scanner it hears is listed; a stop removes the list and the watcher, and
// the next start hears the scanner with a new one.
TEST_F(DeviceMonitorTest, ServiceHearsNetworkScannersAgainAfterARestart)
{
    ActAsService();
    setenv("ZVS_MONITORMASK", "2", 1);
    const std::string szEther = "<ether><vid>0x4b</vid><pid>0x1a</pid></ether>";
    Driver("m1", szEther);
    Filter("m1", MonFilter("m1", szEther));
    std::string szSysfs = PathOf("sysfs");
    // Runs the lambda in a network of its own and returns failure bits: 1 responder not ready, 2
    // not answering, 4 mask not DNS only, 8 start failed. The others are 16 scanner absent from
    // net.list, 32 net.list left after a stop, and 64 not exactly two DNS monitors made.
    int lAnswer = OsTestInOwnNetwork(szSysfs, [&] {
        // Interfaces are read from the sysfs tree set up for this network.
        OsPlatNetifSetSysfsRoot((szSysfs + "/class/net").c_str());
        OsTestMdnsResponder responder("127.0.0.1");
        if (!responder.IsReady()) {
            return 1;
        }
        // The responder announces a scanner with the filter's vid 4b and pid 1a.
        responder.Serve({"Desk scanner", "desk.local", "198.51.100.7", 9100, {"vid=4b", "pid=1a", "sn=SN-1"}});
        if (!responder.StartAnswering()) {
            return 2;
        }
        COsMonitor *posmonitor = Service();
        int lFailed = OsMonitorMaskGet() == OS_MONITORMASK_DNS ? 0 : 4;
        // The two rounds stop at the first failure.
        for (int lRound = 0; lRound < 2 && lFailed == 0; lRound++) {
            lFailed |= posmonitor->MonitorStart(false) ? 0 : 8;
            lFailed |= OsTestListHolds("net.list", "Desk scanner", true) ? 0 : 16;
            posmonitor->MonitorStop();
            lFailed |= OsTestExists(ListPath("net.list")) ? 32 : 0;
        }
        // One DNS monitor per start, so two in all.
        lFailed |= OsTestLogCount("new COsDnsMonitor") == 2 ? 0 : 64;
        delete posmonitor;
        return lFailed;
    });
    unsetenv("ZVS_MONITORMASK");
    OsPlatNetifSetSysfsRoot(nullptr);
    if (lAnswer == OS_TEST_NETNS_SKIP) {
        GTEST_SKIP() << "no network namespace of its own here";
    }
    EXPECT_EQ(0, lAnswer);
}

// A session made with a monitor mode runs this monitor through its port;
// the calls the monitor has no answer for yet say so and fail.
TEST_F(DeviceMonitorTest, ASessionWithAMonitorModeRunsThisMonitor)
{
    // An empty device list as m1's filter.
    Filter("m1", "<devicelist></devicelist>");
    size_t sizetMark = OsTestLogText().size();
    {
        // A session made with a monitor mode gets a COsMonitorImpl.
        COsUsb osusb(nullptr, nullptr, nullptr, nullptr, true, OS_MONITORMODE_CLIENTNOLOAD);
        ASSERT_NE(nullptr, osusb.GetImpl());
        EXPECT_TRUE(LoggedSince(sizetMark, "new COsMonitorImpl"));
        EXPECT_EQ(OS_STS_SUCCESS, osusb.MonitorStart(true));
        EXPECT_TRUE(OsMonitorConsoleTraceGet());
        // m1's filter is read through the session.
        EXPECT_STREQ("<devicelist></devicelist>", osusb.ReadFilterFile());
        char szOld[] = "old";
        // pszPnpList points at a local string, so the test can see FilterSet set it to null.
        char *pszPnpList = szOld;
        // With neither a device list nor a pairing id the filter goes.
        EXPECT_EQ(OS_STS_SUCCESS, osusb.FilterSet("", "", "true", &pszPnpList, nullptr, nullptr));
        EXPECT_EQ(nullptr, pszPnpList);
        EXPECT_FALSE(OsTestExists(FiltersPath("m1.filter")));
        // Network settings serve the set-up client and the service only.
        EXPECT_EQ(nullptr, osusb.NicsGet());
        EXPECT_FALSE(osusb.NicsSet("<net/>", nullptr));
        // Each refused call logs the mode it refused.
        EXPECT_TRUE(LoggedSince(sizetMark, "E unsupported mode...4"));
        EXPECT_TRUE(LoggedSince(sizetMark, "E not valid for this mode...4"));
        osusb.MonitorStop();
    }
    // The stop shows in the log after the session's scope ends.
    EXPECT_TRUE(LoggedSince(sizetMark, "COsMonitor::MonitorStop..."));
}
