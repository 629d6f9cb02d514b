/*
 * Tests COsUsbProbePnpList by publishing device records from child processes through
 * COsUsbPnpList, then registering, probing and walking what the probe found. SetUp creates a fresh
 * common directory under the test root and makes it the configured root common directory. It also
 * sets two globals that the code under test reads: the list timeout override and the probe's
 * online wait. A publishing child keeps its record alive until it exits, so killing the child is
 * how a test makes a scanner disappear.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <memory>
#include <string>

#include "os_coscfg.h"
#include "os_coslog.h"
#include "os_cosservices.h"
#include "os_testenv.h"
#include "usb/devicelist/os_cosusbpnplist.h"
#include "usb/devicelist/os_cosusbprobepnplist.h"

namespace {

// The registered-device list every probe test uses: a single adf model, m1, in group models, with
// the vid and pid that ProbePnpListRecord also writes into each published record.
constexpr char kProbePnpListRegistered[] =
    "<devicelist><zqscannerservice>true</zqscannerservice><device><group>models</group><devicetype>adf</devicetype>"
    "<model>m1</model><usb><vid>4d1</vid><pid>2b</pid></usb></device></devicelist>";

class ProbePnpListTest : public OsTestStartedEnv {
protected:
    ProbePnpListTest() : OsTestStartedEnv(false) {}

    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(OsTestStartedEnv::SetUp());
        // The mkdir must succeed, so each test needs a common directory that did not exist before;
        // a leftover one fails the setup.
        ASSERT_EQ(mkdir(PathOf("common").c_str(), 0755), 0);
        m_szCommon = PathOf("common");
        g_poscfg->Set(OS_CFGSECTION_MAIN, OS_CFGTAG_ROOTCOMMONDIRECTORY, m_szCommon.c_str());
        // TearDown puts these globals back to 1000 for the online wait and 0 for the timeout
        // override, so no test has to restore them itself.
        g_lOsUsbPnpListTimeoutOverride = 5000;
        g_lOsUsbProbePnpListOnlineWait = 0;
    }

    void TearDown() override
    {
        g_lOsUsbProbePnpListOnlineWait = 1000;
        g_lOsUsbPnpListTimeoutOverride = 0;
        OsTestStartedEnv::TearDown();
    }

    static bool Logged(const std::string &a_szText) { return OsTestLogContains(a_szText); }

private:
    std::string m_szCommon;
};

// Builds one published record with serial SN plus the model and friendly name Scanner plus the
// model. Passing an empty a_szDirectory drops the directory element, which the probe logs as a
// missing directory and leaves out of its found list.
std::string ProbePnpListRecord(const std::string &a_szModel, const std::string &a_szFile,
                               const std::string &a_szDirectory = "<directory>d</directory>")
{
    return "<device><model>" + a_szModel + "</model><devicefriendlyname>Scanner " + a_szModel +
           "</devicefriendlyname><folder>fo</folder><group>models</group><devicetype>adf</devicetype><devicefilename>" + a_szFile +
           "</devicefilename><serialnumber>SN" + a_szModel + "</serialnumber>" + a_szDirectory +
           "<usb><vid>4d1</vid><pid>2b</pid></usb></device>";
}

// Publishes in a child of its own and holds the record: 0, or 1.
int ProbePnpListPublish(const std::string &a_szRecord)
{
    // The list object is never deleted, so it stays published for as long as the child lives; only
    // a COsUsbPnpListError from the constructor gives the answer 1.
    try {
        new COsUsbPnpList(nullptr, a_szRecord.c_str(), nullptr);
        return 0;
    } catch (const COsUsbPnpListError &) {
        return 1;
    }
}

TEST_F(ProbePnpListTest, FindsAPublishedScannerAndMissesOneThatIsGone)
{
    OsTestChild oschildScanner([] { return ProbePnpListPublish(ProbePnpListRecord("m1", "\\\\.\\Usbscan1")); });
    ASSERT_EQ(oschildScanner.Answer(), 0);
    // The second record has no directory element: it is published, but the probe must skip it, so
    // GetNext after m1 returns null.
    OsTestChild oschildBroken([] { return ProbePnpListPublish(ProbePnpListRecord("m2", "\\\\.\\Usbscan2", "")); });
    ASSERT_EQ(oschildBroken.Answer(), 0);

    COsUsbProbePnpList osusbprobepnplist(nullptr, nullptr);
    ASSERT_EQ(osusbprobepnplist.RegisterDevicesForProbe(kProbePnpListRegistered, nullptr), OS_STS_SUCCESS);
    ASSERT_EQ(osusbprobepnplist.Probe(), OS_STS_SUCCESS);
    EXPECT_TRUE(Logged("usbpnp>>> Missing directory..."));
    OsUsbInfo *posusbinfo = osusbprobepnplist.GetFirst();
    ASSERT_NE(posusbinfo, nullptr);
    EXPECT_STREQ(posusbinfo->osusbfind.szModelName, "m1");
    EXPECT_STREQ(posusbinfo->osusbfind.szDevicefilename, "\\\\.\\Usbscan1");
    EXPECT_STREQ(posusbinfo->osusbfind.szGroup, "models");
    EXPECT_EQ(posusbinfo->lState, OS_USBPROBE_STATE_FOUND);
    EXPECT_EQ(osusbprobepnplist.GetNext(), nullptr);

    OsUsbInfo osusbinfo{};
    // Online fills the caller's record from the current device, here m1, and reports presence
    // while the publishing child is alive.
    EXPECT_TRUE(osusbprobepnplist.Online(&osusbinfo, nullptr)) << "no change: the remembered presence";
    EXPECT_STREQ(osusbinfo.osusbfind.szModelName, "m1");
    // Calling GetFirstDevice twice must give the same entry each time, and the next Online shows
    // that this walk does not change the presence.
    EXPECT_EQ(osusbprobepnplist.GetFirstDevice(), osusbprobepnplist.GetFirstDevice());
    EXPECT_TRUE(osusbprobepnplist.Online(&osusbinfo, nullptr)) << "a found-all walk leaves the presence alone";

    // Killing the publisher removes the record, so Online answers false, and keeps answering false
    // on a second call.
    oschildScanner.Kill();
    EXPECT_FALSE(osusbprobepnplist.Online(&osusbinfo, nullptr));
    EXPECT_FALSE(osusbprobepnplist.Online(&osusbinfo, nullptr));
}

TEST_F(ProbePnpListTest, ProbeReadsValuesUnescaped)
{
    std::string szRecord = ProbePnpListRecord("m1", "\\\\.\\Usbscan1");
    // The friendly name is replaced with an entity-escaped value and the serial with a CDATA
    // section; 10 and 4 are the lengths of "Scanner m1" and "SNm1". The expected values show both
    // come back unescaped, the CDATA content included.
    szRecord.replace(szRecord.find("Scanner m1"), 10, "Tom &amp; Jerry");
    szRecord.replace(szRecord.find("SNm1"), 4, "<![CDATA[S&amp;1]]>");
    OsTestChild oschild([&] { return ProbePnpListPublish(szRecord); });
    ASSERT_EQ(oschild.Answer(), 0);
    COsUsbProbePnpList osusbprobepnplist(nullptr, nullptr);
    ASSERT_EQ(osusbprobepnplist.RegisterDevicesForProbe(kProbePnpListRegistered, nullptr), OS_STS_SUCCESS);
    ASSERT_EQ(osusbprobepnplist.Probe(), OS_STS_SUCCESS);
    OsUsbInfo *posusbinfo = osusbprobepnplist.GetFirst();
    ASSERT_NE(posusbinfo, nullptr);
    EXPECT_STREQ(posusbinfo->osusbfind.szDeviceFriendlyName, "Tom & Jerry");
    EXPECT_STREQ(posusbinfo->osusbfind.szSerialNumber, "S&1");
}

// A forced report lists a scanner that just left in full; it must never
// become the current device.
TEST_F(ProbePnpListTest, ProbeSkipsRemovedRecords)
{
    OsTestChild oschild([] { return ProbePnpListPublish(ProbePnpListRecord("m1", "\\\\.\\Usbscan1")); });
    ASSERT_EQ(oschild.Answer(), 0);
    COsUsbProbePnpList osusbprobepnplist(nullptr, nullptr);
    ASSERT_EQ(osusbprobepnplist.RegisterDevicesForProbe(kProbePnpListRegistered, nullptr), OS_STS_SUCCESS);
    // The child is killed after registration but before Probe, so the only record Probe could see
    // has left; Probe gives OS_STS_NOMORE, GetFirst is null, and a repeated Probe gives the same.
    oschild.Kill();
    EXPECT_EQ(osusbprobepnplist.Probe(), OS_STS_NOMORE);
    EXPECT_EQ(osusbprobepnplist.GetFirst(), nullptr);
    EXPECT_EQ(osusbprobepnplist.Probe(), OS_STS_NOMORE);
}

TEST_F(ProbePnpListTest, SimulationOnceTakesTheRegisteredModel)
{
    COsUsbProbePnpList osusbprobepnplist(nullptr, nullptr);
    // No record is published here. With simulation once, Probe builds a device from the registered
    // model m1, with the simulated device file name, an all-zero serial and the connection marked
    // present.
    ASSERT_EQ(osusbprobepnplist.RegisterDevicesForProbe(kProbePnpListRegistered, "<simulation>once</simulation>"),
              OS_STS_SUCCESS);
    EXPECT_TRUE(osusbprobepnplist.IsSimulation());
    ASSERT_EQ(osusbprobepnplist.Probe(), OS_STS_SUCCESS);
    OsUsbInfo *posusbinfo = osusbprobepnplist.GetFirst();
    ASSERT_NE(posusbinfo, nullptr);
    EXPECT_STREQ(posusbinfo->osusbfind.szModelName, "m1");
    EXPECT_STREQ(posusbinfo->osusbfind.szDevicefilename, "\\\\.\\Usbscan999");
    EXPECT_STREQ(posusbinfo->osusbfind.szSerialNumber, "0000000000000000");
    EXPECT_EQ(posusbinfo->osusbfind.eosusbconnection, OS_USBPROBE_CONNECTION_PRESENT);
}

} // namespace
