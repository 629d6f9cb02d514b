/*
 * Tests of COsDnsMonitor that run against a service stack started fresh for each test, with the
 * seconds clock replaced by a value the test controls. Each case builds a monitor and sometimes
 * places adapters or cache entries directly into its m_posdnsmonitordata. It then checks what
 * appears in the common folder's net.list, in the adapter document or in the report callback.
 * SetUp starts the services before any SetCfg call, because settings are written through g_poscfg.
 * TearDown clears the wait hook, the sysfs root and the device slots before stopping the services,
 * so the next test starts from the same state.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "netif.h"
#include "os_coscfg.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cosservices.h"
#include "os_costhread.h"
#include "os_costime.h"
#include "os_testenv.h"
#include "usb/devicelist/os_cosdevicelist.h"
#include "usb/discovery/os_cosdnsmonitor.h"
#include "usb/discovery/os_cosdnsmonitordata.h"
#include "usb/discovery/os_cosdnsnics.h"
#include "usb/discovery/os_cosdnswait.h"

namespace {

// The fake clock in seconds. It is atomic so that SetUp's writes and the reads through
// DnsMonitorLoopTestNow never race.
std::atomic<int64_t> s_s64DnsMonitorLoopTestNow{1000000};

// Seconds source given to OsTimeSetSecondsSource. It returns whatever a test last stored, so time
// only moves when a test moves it.
int64_t DnsMonitorLoopTestNow()
{
    return s_s64DnsMonitorLoopTestNow.load();
}

class DnsMonitorLoopTest : public OsTestEnv {
protected:
    void SetUp() override
    {
        OsTestEnv::SetUp();
        setenv("ZVS_USEUSERSFOLDER", "0", 1);
        OsServicesStart(nullptr);
        ASSERT_NE(g_poscfg, nullptr);
        // Points the root common directory at the test's own tree, which is where NetListPath
        // expects net.list.
        SetCfg(OS_CFGTAG_ROOTCOMMONDIRECTORY, PathOf("common"));
        // Clears the global device slots so that entries from an earlier test cannot show up in
        // this one.
        OsUsbDeviceListResetSlots();
        // The clock is reset before it is installed, so every test starts at 1000000 whatever the
        // last test left behind.
        s_s64DnsMonitorLoopTestNow = 1000000;
        OsTimeSetSecondsSource(DnsMonitorLoopTestNow);
        s_blArmed = true;
    }

    void TearDown() override
    {
        s_blArmed = false;
        OsDnsSetWait(nullptr);
        OsPlatNetifSetSysfsRoot(nullptr);
        OsUsbDeviceListResetSlots();
        OsServicesStop();
        OsTestEnv::TearDown();
    }

    // Each value lives in a heap string owned by the fixture for the whole test, so the pointer
    // given to Set stays valid whether or not Set copies it.
    void SetCfg(int32_t a_lTag, const std::string &a_szValue)
    {
        m_aszCfg.push_back(std::make_unique<std::string>(a_szValue));
        g_poscfg->Set(OS_CFGSECTION_MAIN, a_lTag, m_aszCfg.back()->c_str());
    }

    std::string NetListPath() { return PathOf("common/zqscannerservice/lists/net.list"); }

private:
    // Holds unique_ptr rather than plain strings so that vector growth never moves the character
    // buffers already handed to g_poscfg.
    std::vector<std::unique_ptr<std::string>> m_aszCfg;
};

} // namespace

TEST_F(DnsMonitorLoopTest, BrowseToolOnlyWhenAskedByANumberOtherThanZeroOrTwo)
{
    const struct {
        const char *szValue;
        uint8_t blUseDnsSd;
    } acase[] = {{"0", 0}, {"2", 0}, {"0x2", 0}, {"1", 1}, {"-1", 1}, {"3", 1}};
    {
        // In its own scope so this default monitor is destroyed before the first value is set;
        // every later case builds a fresh monitor after changing the setting.
        COsDnsMonitor osdnsmonitor(nullptr, nullptr);
        EXPECT_EQ(osdnsmonitor.UseDnsSd(), 0) << "default";
    }
    for (const auto &c : acase) {
        SetCfg(OS_CFGTAG_FORCEUSEDNSSD, c.szValue);
        COsDnsMonitor osdnsmonitor(nullptr, nullptr);
        EXPECT_EQ(osdnsmonitor.UseDnsSd(), c.blUseDnsSd) << c.szValue;
    }
}

TEST_F(DnsMonitorLoopTest, PassThroughsWithoutAdaptersFailQuietly)
{
    COsDnsMonitor osdnsmonitor(nullptr, nullptr);
    EXPECT_EQ(osdnsmonitor.NicsGet(), nullptr);
    EXPECT_FALSE(osdnsmonitor.NicsRevert("", ""));
    // With no adapters, scanning still reports success, while NicsSet and NicsRevert report
    // failure.
    EXPECT_TRUE(osdnsmonitor.NicsScanSsid(nullptr, nullptr, nullptr));
    EXPECT_FALSE(osdnsmonitor.NicsSet("", ""));
    // Stopping a monitor that was never started must be harmless, and it must leave NicsGet
    // returning null.
    osdnsmonitor.MonitorStop();
    EXPECT_EQ(osdnsmonitor.NicsGet(), nullptr);
    // Even when asked to write, an empty cache produces no net.list.
    osdnsmonitor.DumpAndUpdate(true);
    EXPECT_FALSE(std::filesystem::exists(NetListPath()));
}

TEST_F(DnsMonitorLoopTest, NicsGetHandsOutTheAdaptersDocument)
{
    COsDnsMonitor osdnsmonitor(nullptr, nullptr);
    // Places an adapter object directly into the shared data so that NicsGet has something to
    // render; this test checks only the document's outer tags.
    osdnsmonitor.m_posdnsmonitordata->m_posdnsnics = new COsDnsNics(nullptr);
    char *szText = osdnsmonitor.NicsGet();
    ASSERT_NE(szText, nullptr);
    std::string szDocument(szText);
    // The caller owns the text from NicsGet and frees it with OsMemFree.
    OsMemFree(szText, __FILE__, __LINE__, OS_LOGFLAG_NORMAL);
    EXPECT_NE(szDocument.find("<niclist"), std::string::npos) << szDocument;
    // The document must end with the tab-indented closing tag and have nothing after it.
    EXPECT_EQ(szDocument.substr(szDocument.size() - 11), "\t</niclist>") << szDocument;
}

TEST_F(DnsMonitorLoopTest, DumpAndUpdateWritesNetListOnlyWhenAsked)
{
    COsDnsMonitor osdnsmonitor(nullptr, nullptr);
    // A single present Ethernet entry with a group and an mDNS name is enough for DumpAndUpdate to
    // have something to write.
    OsUsbFind osusbfind{};
    osusbfind.eosusbwire = OS_USBWIRE_ETHER;
    osusbfind.blPresent = 1;
    strcpy(osusbfind.szGroup, "scanner");
    strcpy(osusbfind.szMdnsName, "one._scanner._tcp.local");
    ASSERT_TRUE(osdnsmonitor.m_posdnsmonitordata->m_posdevicelistcache->LinkCreate(&osusbfind));
    // Passing false writes nothing even when the cache holds an entry; only the call with true
    // creates the file.
    osdnsmonitor.DumpAndUpdate(false);
    EXPECT_FALSE(std::filesystem::exists(NetListPath()));
    osdnsmonitor.DumpAndUpdate(true);
    EXPECT_TRUE(std::filesystem::exists(NetListPath()));
}

namespace {

// Report callback that counts calls through the int pointed to by the user pointer.
void DnsMonitorLoopTestCallback(OsUsbFind *, void *a_pvUser)
{
    ++*static_cast<int *>(a_pvUser);
}

// Every model gets the same ids, folder and group, so two models differ only in wire type and
// model name.
OsUsbFind DnsMonitorLoopTestModel(EOSUSBWIRE a_eosusbwire, const char *a_szName)
{
    OsUsbFind osusbfind{};
    osusbfind.eosusbwire = a_eosusbwire;
    osusbfind.lVid = 0x4b;
    osusbfind.lPid = 0x1a;
    strcpy(osusbfind.szFolder, "drv1");
    strcpy(osusbfind.szGroup, "scanner");
    strcpy(osusbfind.szModelName, a_szName);
    return osusbfind;
}

} // namespace

// Seeds are written without a report; a model list without them leaves
// net.list alone.
TEST_F(DnsMonitorLoopTest, StaticIpModelsSeedTheCacheAndNetListOnly)
{
    // The first pass adds a static-IP model and a filter entry carrying its address; the second
    // pass has neither, and expects no seeding and no file.
    for (bool blStatic : {true, false}) {
        SCOPED_TRACE(blStatic);
        // Removes any net.list from the previous pass, so the file checks see only this pass's
        // output.
        std::filesystem::remove(NetListPath());
        COsDeviceList osdevicelistModels;
        COsDeviceList osdevicelistFilter;
        // The cast binds the temporary model to a const reference, so its address stays valid
        // until LinkCreate returns.
        ASSERT_TRUE(osdevicelistModels.LinkCreate(&static_cast<const OsUsbFind &>(
            DnsMonitorLoopTestModel(OS_USBWIRE_ETHER, "Net model"))));
        if (blStatic) {
            OsUsbFind osusbfindStatic = DnsMonitorLoopTestModel(OS_USBWIRE_STATICIP, "Fixed model");
            ASSERT_TRUE(osdevicelistModels.LinkCreate(&osusbfindStatic));
            // The filter entry has an empty model name and carries only the address. The expected
            // snapshot pairs the static model's name with this address.
            OsUsbFind osusbfindFilter = DnsMonitorLoopTestModel(OS_USBWIRE_STATICIP, "");
            strcpy(osusbfindFilter.szIpdns, "198.51.100.7");
            ASSERT_TRUE(osdevicelistFilter.LinkCreate(&osusbfindFilter));
        }
        int lReports = 0;
        COsDnsMonitor osdnsmonitor(&osdevicelistModels, &osdevicelistFilter);
        OsDnsMonitorData *posdata = osdnsmonitor.m_posdnsmonitordata;
        posdata->m_pfncallback = DnsMonitorLoopTestCallback;
        posdata->m_pvuser = &lReports;
        COsThread osthread;
        // Seeding happens during Probe without firing the callback, so the report count must stay
        // at zero.
        osdnsmonitor.Probe(&osthread);
        EXPECT_EQ(lReports, 0);
        // The snapshot is owned by the caller. It is null when no static-IP model seeded the
        // cache.
        std::unique_ptr<COsDeviceList> posdevicelist(osdnsmonitor.CacheGetSnapshot());
        if (!blStatic) {
            EXPECT_EQ(posdevicelist, nullptr);
            EXPECT_FALSE(std::filesystem::exists(NetListPath()));
            continue;
        }
        ASSERT_NE(posdevicelist, nullptr);
        std::vector<std::string> vszSeen;
        {
            // The list lock is held for the whole walk from GetFirst to GetNext.
            COsDeviceListLock osdevicelistlock(posdevicelist.get());
            for (OsUsbFind *p = posdevicelist->GetFirst("test", __FILE__, __LINE__, 1); p != nullptr;
                 p = posdevicelist->GetNext(p)) {
                vszSeen.push_back(std::string(p->szModelName) + " " + p->szIpdns);
                EXPECT_EQ(p->lTtl, 0x7FFFFFFFU);
                EXPECT_EQ(p->blPresent, 1);
                EXPECT_EQ(p->blFound, 1);
            }
        }
        // Only the static-IP model is seeded; the Ethernet model never enters the cache.
        EXPECT_EQ(vszSeen, std::vector<std::string>{"Fixed model 198.51.100.7"});
        std::string szNetList = OsTestReadFile(NetListPath());
        EXPECT_NE(szNetList.find("198.51.100.7"), std::string::npos) << szNetList;
        // net.list carries the seeded address but never the Ethernet model's name.
        EXPECT_EQ(szNetList.find("Net model"), std::string::npos) << szNetList;
    }
}
