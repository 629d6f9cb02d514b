// The device monitor's cache of scanners: wire order, the better wire,
// the filter's rule and time stamps, re-arrivals, exact removals, the pnp
// lists written from it, and the snapshots handed out. A copy of this
// program named like the service, re-run in a role, holds the service's
// on-line marker where a snapshot must come from the service's files.
#include "usb/monitor/os_cosmonitor.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "dnsquery.h"
#include "os_coscfg.h"
#include "os_costime.h"
#include "os_testenv.h"
#include "os_testmonitorrecords.h"
#include "os_testpeer.h"
#include "usb/devicelist/os_cosdevicelist.h"
#include "usb/discovery/os_cosdnsresolver.h"
#include "usb/session/os_cosusbwait.h"

namespace {

constexpr char kCacheRoleMark[] = "--zvs-cachelist-role";
constexpr int32_t kPidA = 0x60a1;
constexpr int32_t kPidB = 0x60a2;

int64_t s_i64CacheNow = 1000;

int64_t CacheListNow()
{
    return s_i64CacheNow;
}

bool CacheListNoWait(int32_t, OsPlatHandle *, COsThread *)
{
    return true;
}

int CacheListResolve(const char *a_szName, char *a_szAddress, size_t a_sizetAddress)
{
    if (strcmp(a_szName, "scanner-7.example") != 0) {
        return -2;
    }
    snprintf(a_szAddress, a_sizetAddress, "%s", "192.0.2.7");
    return 0;
}

std::unique_ptr<COsDeviceList> Owned(COsDeviceList *a_posdevicelist)
{
    return std::unique_ptr<COsDeviceList>(a_posdevicelist);
}

std::vector<OsUsbFind> Records(COsDeviceList *a_posdevicelist)
{
    std::vector<OsUsbFind> vosusbfind;
    if (a_posdevicelist == nullptr) {
        return vosusbfind;
    }
    OsUsbFind *posusbfind = a_posdevicelist->GetFirst("test", __FILE__, __LINE__, 1);
    COsDeviceListLock osdevicelistlock(a_posdevicelist);
    for (; posusbfind != nullptr; posusbfind = a_posdevicelist->GetNext(posusbfind)) {
        vosusbfind.push_back(*posusbfind);
    }
    return vosusbfind;
}

// "A1 B2": the scanner (A or B by product id) and wire of each record.
std::string Order(const std::vector<OsUsbFind> &a_vosusbfind)
{
    std::ostringstream oss;
    for (const OsUsbFind &osusbfind : a_vosusbfind) {
        oss << (oss.tellp() > 0 ? " " : "") << (osusbfind.lPid == kPidA ? "A" : "B") << osusbfind.eosusbwire;
    }
    return oss.str();
}

const char *WireTag(int32_t a_eosusbwire)
{
    switch (a_eosusbwire) {
    case OS_USBWIRE_USB: return "usb";
    case OS_USBWIRE_ETHER: return "ether";
    case OS_USBWIRE_WIFI: return "wifi";
    default: return "staticip";
    }
}

// Both scanners on every wire.
std::string EveryWire()
{
    std::string szDevices;
    for (int32_t lPid : {kPidA, kPidB}) {
        for (int32_t lWire : {1, 2, 4, 16}) {
            szDevices += OsTestMonitorDevice(WireTag(lWire), lPid, lPid == kPidA ? "SA" : "SB");
        }
    }
    return OsTestMonitorList(szDevices);
}

class MonCacheTest : public OsTestStartedEnv {
protected:
    void SetUp() override
    {
        OsTestStartedEnv::SetUp();
        std::vector<std::string> aszRole;
        if (OsTestPeerArgs(kCacheRoleMark, &aszRole) && aszRole.size() == 2) {
            SetCfg(OS_CFGTAG_ROOTCOMMONDIRECTORY, aszRole[1]);
            COsMonitorOnline osmonitoronline(OS_MONITORMODE_MONITOR);
            if (aszRole[0] == "holding") {
                osmonitoronline.SetOnline();
            }
            OsTestPeerSay(osmonitoronline.IsOnline() == (aszRole[0] == "holding") ? "ready" : "failed");
            OsTestPeerHear(60000);
            OsTestStartedEnv::TearDown();
            fflush(nullptr);
            _exit(0);
        }
        SetCfg(OS_CFGTAG_ROOTCOMMONDIRECTORY, PathOf("common"));
        SetCfg(OS_CFGTAG_SYSTEMDIRECTORY, PathOf("system"));
        SetCfg(OS_CFGTAG_MODELDIRECTORYREAL, "zvs_a");
        // Button monitors here only answer clean-ups: none runs a thread.
        SetCfg(OS_CFGTAG_FORCERECONENCTIONSTART, "0");
        std::filesystem::create_directories(PathOf("system"));
        OsTimeSetSecondsSource(CacheListNow);
        OsUsbSetWait(CacheListNoWait);
    }
    void TearDown() override
    {
        OsUsbSetWait(nullptr);
        OsTimeSetSecondsSource(nullptr);
        OsPlatDnsSetSeam(nullptr, true);
        OsUsbTerminateStatic();
        OsTestStartedEnv::TearDown();
    }

    // A client monitor that serves the filter given.
    std::unique_ptr<COsMonitor> Monitor(const std::string &a_szFilter)
    {
        auto posmonitor = std::make_unique<COsMonitor>(OS_MONITORMODE_CLIENT, nullptr, "cache", nullptr, nullptr,
                                                       false, nullptr, 0, false, true);
        if (!a_szFilter.empty()) {
            EXPECT_TRUE(posmonitor->FilterAdd(a_szFilter.c_str()));
        }
        return posmonitor;
    }

    std::string Lists(const std::string &a_szName) const { return PathOf("common/zqscannerservice/lists/" + a_szName); }

    // This program as the service's, "holding" the on-line marker or "idle".
    std::unique_ptr<OsTestPeer> Service(const std::string &a_szRole)
    {
        std::string szSelf = std::filesystem::read_symlink("/proc/self/exe").string();
        std::string szService = PathOf("bin/zqscannerservice");
        std::filesystem::create_directories(PathOf("bin"));
        if (!OsTestExists(szService) && link(szSelf.c_str(), szService.c_str()) != 0) {
            std::filesystem::copy_file(szSelf, szService);
        }
        auto ppeer = std::make_unique<OsTestPeer>(kCacheRoleMark, std::vector<std::string>{a_szRole, PathOf("common")},
                                                  szService);
        EXPECT_EQ(ppeer->Line(), "ready");
        return ppeer;
    }

};

} // namespace

// Each scanner is kept once per wire, USB first, then Ethernet, Wi-Fi and
// static IP, whatever the order of arrival; a scanner seen on a better
// wire than its best cached one ends the button monitors of that one.
TEST_F(MonCacheTest, KeepsWireOrderAndClosesTheWorseWire)
{
    struct {
        const char *szArrivals;
        const char *szOrder;
        std::vector<std::string> vszClosings;
    } aCases[] = {
        {"A16 A4 A2 A1", "A1 A2 A4 A16", {"(4 < 16)", "(2 < 4)", "(1 < 2)"}},
        {"A1 A4 A2 A16", "A1 A2 A4 A16", {}},
        {"A4 B2 A16 B1 A2", "B1 B2 A2 A4 A16", {"(1 < 2) (4f9/60a2 == 4f9/60a2) (SB == SB)", "(2 < 4)"}},
        {"B16 A16 A4 B4 B2", "B2 A4 B4 B16 A16", {"(4 < 16) (4f9/60a1 == 4f9/60a1) (SA == SA)",
                                                  "(4 < 16) (4f9/60a2 == 4f9/60a2) (SB == SB)", "(2 < 4)"}},
        {"A2 A2 A1 A1", "A1 A2", {"(1 < 2)"}},
    };
    for (const auto &c : aCases) {
        SCOPED_TRACE(c.szArrivals);
        constexpr char kClosing[] = "usbpnp>>> closing buttons for a better wire: ";
        constexpr char kCleanup[] = "usbpnp>>> COsMonitorCache::CleanupButtonMonitoring: enter...";
        size_t sizetLog = OsTestLogText().size();
        size_t sizetClosings = OsTestLogCount(kClosing);
        size_t sizetCleanups = OsTestLogCount(kCleanup);
        std::unique_ptr<COsMonitor> posmonitor = Monitor(EveryWire());
        // A button monitor that notes each clean-up it is asked for.
        std::string szConnected = "<callback><event>connected</event>" + OsTestMonitorDevice("wifi", kPidA, "SA") +
                                  "</callback>";
        posmonitor->EventDispatch(szConnected.c_str());
        std::istringstream iss(c.szArrivals);
        for (std::string szArrival; iss >> szArrival;) {
            int32_t lPid = szArrival[0] == 'A' ? kPidA : kPidB;
            OsUsbFind osusbfind =
                OsTestMonitorReport(std::stoi(szArrival.substr(1)), 1, lPid, lPid == kPidA ? "SA" : "SB");
            EXPECT_TRUE(posmonitor->CacheAdd(&osusbfind, nullptr, nullptr)) << szArrival;
        }
        EXPECT_EQ(Order(Records(Owned(posmonitor->MonitorGetSnapshot(false, true, 0)).get())), c.szOrder);
        std::string szLog = OsTestLogText().substr(sizetLog);
        size_t sizetAt = 0;
        for (const std::string &szClosing : c.vszClosings) {
            sizetAt = szLog.find(kClosing + szClosing, sizetAt);
            EXPECT_NE(sizetAt, std::string::npos) << szClosing;
        }
        EXPECT_EQ(OsTestLogCount(kClosing) - sizetClosings, c.vszClosings.size());
        EXPECT_EQ(OsTestLogCount(kCleanup) - sizetCleanups, c.vszClosings.size());
    }
}

// A set filter admits only its scanners; an admitted one starts from its
// filter entry, which takes the time of each arrival and removal. Without
// a filter every scanner is cached.
TEST_F(MonCacheTest, TheFilterAdmitsAndIsStamped)
{
    std::unique_ptr<COsMonitor> posmonitor = Monitor(
        OsTestMonitorList(OsTestMonitorDevice("usb", kPidA, "SA", "<devicefriendlyname>Front</devicefriendlyname>")));
    OsUsbFind osusbfindOther = OsTestMonitorReport(1, 1, kPidA, "SX");
    OsUsbFind osusbfindCopy;
    memset(&osusbfindCopy, 0x5a, sizeof(osusbfindCopy));
    bool blCached = true;
    EXPECT_FALSE(posmonitor->CacheAdd(&osusbfindOther, &osusbfindCopy, &blCached));
    EXPECT_FALSE(blCached);
    EXPECT_EQ(osusbfindCopy.lVid, 0);
    EXPECT_TRUE(OsTestLogContains("usbpnp>>> no match for: 04f9/60a1/SX"));

    s_i64CacheNow = 2000;
    OsUsbFind osusbfind = OsTestMonitorReport(1, 1, kPidA, "SA", "usb:001:002");
    EXPECT_TRUE(posmonitor->CacheAdd(&osusbfind, &osusbfindCopy, &blCached));
    EXPECT_FALSE(blCached);
    EXPECT_STREQ(osusbfindCopy.szDeviceFriendlyName, "Front");
    EXPECT_STREQ(osusbfindCopy.szDevicefilename, "usb:001:002");
    std::vector<OsUsbFind> vosusbfindFilter = Records(Owned(posmonitor->MonitorGetSnapshot(false, false, 1)).get());
    ASSERT_EQ(vosusbfindFilter.size(), 1u);
    EXPECT_EQ(vosusbfindFilter[0].u64StaticipChecked, 2000u);
    EXPECT_EQ(vosusbfindFilter[0].u64LastSeen, 0u);

    s_i64CacheNow = 3000;
    posmonitor->CacheRemove(&osusbfind);
    EXPECT_EQ(Records(Owned(posmonitor->MonitorGetSnapshot(false, false, 1)).get())[0].u64StaticipChecked, 3000u);
    EXPECT_EQ(posmonitor->MonitorGetSnapshot(false, true, 0), nullptr);

    std::unique_ptr<COsMonitor> posmonitorOpen = Monitor("");
    EXPECT_TRUE(posmonitorOpen->CacheAdd(&osusbfindOther, nullptr, nullptr));
    EXPECT_EQ(Records(Owned(posmonitorOpen->MonitorGetSnapshot(false, true, 0)).get()).size(), 1u);
    EXPECT_TRUE(posmonitorOpen->CacheRefresh());
    EXPECT_EQ(posmonitorOpen->MonitorGetSnapshot(false, true, 0), nullptr);
}

// An exact re-arrival adds nothing: it reloads the entry's surprise
// countdown and says it was cached.
TEST_F(MonCacheTest, AReArrivalRenewsTheCountdown)
{
    SetCfg(OS_CFGTAG_FORCENETSURPRISECOUNTDOWN, "5");
    std::unique_ptr<COsMonitor> posmonitor = Monitor(EveryWire());
    OsUsbFind osusbfind = OsTestMonitorReport(2, 1, kPidA, "SA");
    OsUsbFind osusbfindCopy{};
    ASSERT_TRUE(posmonitor->CacheAdd(&osusbfind, &osusbfindCopy, nullptr));
    EXPECT_NE(osusbfindCopy.lSurpriseCountdown, 5);
    bool blCached = false;
    EXPECT_TRUE(posmonitor->CacheAdd(&osusbfind, &osusbfindCopy, &blCached));
    EXPECT_TRUE(blCached);
    EXPECT_EQ(osusbfindCopy.eosusbwire, OS_USBWIRE_ETHER);
    std::vector<OsUsbFind> vosusbfind = Records(Owned(posmonitor->MonitorGetSnapshot(false, true, 0)).get());
    ASSERT_EQ(vosusbfind.size(), 1u);
    EXPECT_EQ(vosusbfind[0].blSurpriseRemoval, 0);
    EXPECT_EQ(vosusbfind[0].lSurpriseCountdown, 5);
}

// Two scanners without serial numbers of one model: a removal takes the
// one reported, not the first of its ids.
TEST_F(MonCacheTest, ARemovalTakesTheExactEntry)
{
    std::unique_ptr<COsMonitor> posmonitor = Monitor(OsTestMonitorList(OsTestMonitorDevice("usb", kPidA, "")));
    OsUsbFind osusbfindFirst = OsTestMonitorReport(1, 1, kPidA, "", "usb:001:002");
    OsUsbFind osusbfindSecond = OsTestMonitorReport(1, 1, kPidA, "", "usb:001:003");
    ASSERT_TRUE(posmonitor->CacheAdd(&osusbfindFirst, nullptr, nullptr));
    ASSERT_TRUE(posmonitor->CacheAdd(&osusbfindSecond, nullptr, nullptr));
    posmonitor->CacheRemove(&osusbfindSecond);
    std::vector<OsUsbFind> vosusbfind = Records(Owned(posmonitor->MonitorGetSnapshot(false, true, 0)).get());
    ASSERT_EQ(vosusbfind.size(), 1u);
    EXPECT_STREQ(vosusbfind[0].szDevicefilename, "usb:001:002");
    posmonitor->CacheRemove(&osusbfindSecond);
    EXPECT_EQ(Records(Owned(posmonitor->MonitorGetSnapshot(false, true, 0)).get()).size(), 1u);
}

// The model's pnp list follows the cache while the list files are armed;
// removing a "simdefault" record leaves it as it was.
TEST_F(MonCacheTest, ThePnpListFollowsTheCacheButNotASimDefaultRemoval)
{
    std::unique_ptr<COsMonitor> posmonitor = Monitor(EveryWire());
    s_blArmed.store(true);
    OsUsbFind osusbfindA = OsTestMonitorReport(1, 1, kPidA, "SA");
    OsUsbFind osusbfindB = OsTestMonitorReport(1, 1, kPidB, "SB");
    ASSERT_TRUE(posmonitor->CacheAdd(&osusbfindA, nullptr, nullptr));
    ASSERT_TRUE(posmonitor->CacheAdd(&osusbfindB, nullptr, nullptr));
    std::string szBoth = OsTestReadFile(Lists("zvs_a.pnp.list"));
    EXPECT_NE(szBoth.find("<![CDATA[SA]]>"), std::string::npos);
    EXPECT_NE(szBoth.find("<![CDATA[SB]]>"), std::string::npos);

    osusbfindB.blSimDefault = 1;
    posmonitor->CacheRemove(&osusbfindB);
    EXPECT_EQ(OsTestReadFile(Lists("zvs_a.pnp.list")), szBoth);
    posmonitor->CacheRemove(&osusbfindA);
    std::string szAfter = OsTestReadFile(Lists("zvs_a.pnp.list"));
    EXPECT_EQ(szAfter.find("<![CDATA[SA]]>"), std::string::npos);
    EXPECT_EQ(szAfter.find("<![CDATA[SB]]>"), std::string::npos);
    EXPECT_FALSE(OsTestExists(Lists("zvs_b.pnp.list")));
}

// Without the service: the cache, the filter for USB, and for the network
// wires the multicast-DNS watcher, which a client does not run.
TEST_F(MonCacheTest, InProcessSnapshotsCopyTheirList)
{
    std::unique_ptr<COsMonitor> posmonitor = Monitor(EveryWire());
    EXPECT_EQ(posmonitor->MonitorGetSnapshot(false, true, 0), nullptr);
    OsUsbFind osusbfind = OsTestMonitorReport(4, 1, kPidB, "SB");
    ASSERT_TRUE(posmonitor->CacheAdd(&osusbfind, nullptr, nullptr));
    EXPECT_EQ(Order(Records(Owned(posmonitor->MonitorGetSnapshot(false, true, 16)).get())), "B4");
    EXPECT_EQ(Order(Records(Owned(posmonitor->MonitorGetSnapshot(false, false, 1)).get())),
              "A1 A2 A4 A16 B1 B2 B4 B16");
    for (int32_t lWire : {2, 4, 8, 16}) {
        EXPECT_EQ(posmonitor->MonitorGetSnapshot(false, false, lWire), nullptr) << lWire;
    }
}

// From the service: nothing while it is off line, whether its program does
// not run or does not hold its marker; its usb.list for USB and
// its net.list for the network wires, keeping only records of the wire
// asked for and of configured models, static-IP ones named by the model's
// filter and resolved; a list that cannot be read gives nothing.
TEST_F(MonCacheTest, ServiceSnapshotsReadItsListsWhileItIsOnLine)
{
    OsTestMonitorDriver(PathOf("system/zvs_a"), ZVS_RESMOD,
                        OsTestMonitorDevice("usb", kPidA, "") + OsTestMonitorDevice("ether", kPidA, "") +
                            OsTestMonitorDevice("staticip", kPidA, ""));
    std::string szSetup = OsTestMonitorList(OsTestMonitorDevice("usb", kPidA, "SA"));
    auto posmonitor = std::make_unique<COsMonitor>(OS_MONITORMODE_SETUP, szSetup.c_str(), "cache", nullptr, nullptr,
                                                   false, nullptr, 0, false, true);
    EXPECT_EQ(posmonitor->MonitorGetSnapshot(true, false, 1), nullptr);
    EXPECT_EQ(OsTestLogCount("usbpnp>>> zqscannerservice is offline..."), 1u);

    std::unique_ptr<OsTestPeer> ppeer = Service("idle");
    EXPECT_EQ(posmonitor->MonitorGetSnapshot(true, false, 1), nullptr);
    EXPECT_EQ(OsTestLogCount("usbpnp>>> zqscannerservice is offline..."), 2u);
    ppeer->End();
    ppeer = Service("holding");
    EXPECT_EQ(posmonitor->MonitorGetSnapshot(true, false, 1), nullptr);
    EXPECT_TRUE(OsTestLogContains("usbpnp>>> OsFileReadFile failed...<" + Lists("usb.list") + "> 257"));
    EXPECT_EQ(posmonitor->MonitorGetSnapshot(true, false, 2), nullptr);
    EXPECT_TRUE(OsTestLogContains("usbpnp>>> OsFileReadFile failed...<" + Lists("net.list") + "> 257"));

    OsTestWriteFile(Lists("usb.list"), OsTestMonitorList(OsTestMonitorDevice("usb", kPidA, "SA") +
                                                         OsTestMonitorDevice("usb", kPidB, "SB")));
    std::string szNet = OsTestMonitorDevice("ether", kPidA, "SA") + OsTestMonitorDevice("wifi", kPidA, "SA") +
                        OsTestMonitorDevice("ether", kPidB, "SB") +
                        OsTestMonitorDevice("staticip", kPidA, "SA", "", "<ipdns>old</ipdns>");
    OsTestWriteFile(Lists("net.list"), OsTestMonitorList(szNet));
    OsTestWriteFile(
        PathOf("common/zqscannerservice/filters/zvs_a.filter"),
        OsTestMonitorList(OsTestMonitorDevice("staticip", kPidA, "", "", "<ipdns>scanner-7.example</ipdns>")));
    OsPlatDnsSetSeam(CacheListResolve, true);
    COsDnsResolver::TerminateStatic();

    EXPECT_EQ(Order(Records(Owned(posmonitor->MonitorGetSnapshot(true, false, 1)).get())), "A1");
    EXPECT_EQ(Order(Records(Owned(posmonitor->MonitorGetSnapshot(true, false, 2)).get())), "A2");
    EXPECT_EQ(posmonitor->MonitorGetSnapshot(true, false, 4), nullptr);
    std::vector<OsUsbFind> vosusbfind = Records(Owned(posmonitor->MonitorGetSnapshot(true, false, 16)).get());
    ASSERT_EQ(vosusbfind.size(), 1u);
    EXPECT_STREQ(vosusbfind[0].szIpdns, "scanner-7.example");
    EXPECT_STREQ(vosusbfind[0].szIpv4, "192.0.2.7");
    EXPECT_EQ(posmonitor->MonitorGetSnapshot(true, false, 8), nullptr);
    EXPECT_TRUE(OsTestLogContains("usbpnp>>> unrecognized wire...8"));

    OsTestWriteFile(Lists("usb.list"), "");
    EXPECT_EQ(posmonitor->MonitorGetSnapshot(true, false, 1), nullptr);
    OsTestWriteFile(Lists("usb.list"), "<devicelist><device>");
    EXPECT_EQ(posmonitor->MonitorGetSnapshot(true, false, 1), nullptr);
}
