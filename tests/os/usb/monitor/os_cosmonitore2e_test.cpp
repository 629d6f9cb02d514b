// The device monitor from end to end, each side in a process of its own as
// in use: the scanner service is this program copied under the service's
// name, its USB watcher over a fake sysfs tree woken by a test change
// source; a mode-3 client here and a mode-4 and a set-up client in other
// copies watch its files with no test switch, so they look for the service
// as a running program.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "event.h"
#include "os_coscfg.h"
#include "os_costhread.h"
#include "os_testenv.h"
#include "os_testmonitorheard.h"
#include "os_testmonitorrecords.h"
#include "os_testpeer.h"
#include "os_testserviceprogram.h"
#include "stillimage.h"
#include "usb/discovery/os_cosdnsresolver.h"
#include "usb/monitor/os_cosmonitor.h"
#include "usb/monitor/os_cosmonitormask.h"
#include "usb/session/os_cosusbpolicy.h"

namespace {

constexpr char kE2eRole[] = "--zvs-mone2e-role";
constexpr char kE2eSerial[] = "S<5>&";
constexpr char kE2eDevice[] = "<device><group>models</group><devicetype>adf</devicetype><folder>m1</folder>"
                              "<zqscannerservice>true</zqscannerservice>"
                              "<usb><vid>0x04b8</vid><pid>0x0142</pid></usb></device>";

std::string E2eFilter()
{
    return OsTestMonitorList(kE2eDevice);
}

// The service's side: its monitor runs until the parent closes the
// channel; "start", "stop" and "change" (the change source fires) are
// answered "done" once done.
int E2eServe(const std::string &a_szDir)
{
    setenv("ZVS_MONITORMASK", "1", 1);
    OsPlatEvent *peventChange = nullptr;
    if (OsPlatEventCreate(1, 0, &peventChange) != OS_STS_SUCCESS) {
        OsTestPeerSay("no change source");
        return 1;
    }
    OsPlatStillImageSetChangeSource(peventChange);
    OsTestMonitorUsbFake(a_szDir + "/sysfs");
    int lExit = 0;
    {
        COsMonitor osmonitor(OS_MONITORMODE_MONITOR, nullptr, nullptr, nullptr, nullptr, false, nullptr, 0, false,
                             false);
        OsTestPeerSay(OsUsbIsScannerServiceProcess() ? "ready" : "not the service");
        for (std::string szLine = OsTestPeerHear(); !szLine.empty(); szLine = OsTestPeerHear()) {
            bool blDone = true;
            if (szLine == "start") {
                blDone = osmonitor.MonitorStart(false);
            } else if (szLine == "stop") {
                osmonitor.MonitorStop();
            } else {
                blDone = OsPlatEventSet(peventChange) == OS_STS_SUCCESS;
            }
            OsTestPeerSay(blDone ? "done" : "failed");
        }
        osmonitor.MonitorStop();
        lExit = OsMonitorMaskGet() == OS_MONITORMASK_USB ? 0 : 2;
    }
    OsPlatStillImageSetChangeSource(nullptr);
    OsPlatEventClose(peventChange);
    OsPlatStillImageSetRoot(nullptr);
    OsPlatUsbScanFakeReset();
    unsetenv("ZVS_MONITORMASK");
    return lExit;
}

// A mode-4 client: each "next" is answered, once a connection call came or
// 10 s went by, with the calls and the number of documents since the last.
int E2eClientNoLoad()
{
    OsTestMonitorHeard heard;
    COsMonitor osmonitor(OS_MONITORMODE_CLIENTNOLOAD, nullptr, "client", OsTestMonitorHeardDocument, &heard, false,
                         nullptr, 0, true, false);
    osmonitor.SetConnectionCallback(OsTestMonitorHeardConnection, &heard, &heard);
    OsTestPeerSay(osmonitor.MonitorStart(false) ? "ready" : "failed");
    for (std::string szLine = OsTestPeerHear(); !szLine.empty(); szLine = OsTestPeerHear()) {
        heard.WaitForDocuments(0, 1);
        std::string szAnswer;
        for (int32_t eosusbconnection : heard.TakeConnections()) {
            szAnswer += eosusbconnection == OS_USBCONNECTION_ADDED ? "added, " : "removed, ";
        }
        OsTestPeerSay(szAnswer + "documents " + std::to_string(heard.Take().size()));
    }
    osmonitor.MonitorStop();
    return 0;
}

// The set-up client of the model's scanner: it takes the device as its
// filter, drops the model's network request, reads the model's filter
// file and starts no watcher.
int E2eSetUp()
{
    size_t sizetMark = OsTestLogText().size();
    COsMonitor osmonitor(OS_MONITORMODE_SETUP, kE2eDevice, "setup", nullptr, nullptr, false, nullptr, 0, true, false);
    std::string szFailed;
    if (!osmonitor.MonitorStart(false)) {
        szFailed += " start";
    }
    if (E2eFilter() != osmonitor.ReadFilterFile()) {
        szFailed += " filter file";
    }
    osmonitor.MonitorStop();
    std::string szFilterAdd = std::string("usbpnp>>> FilterAdd: <") + kE2eDevice + ">";
    bool blFilterAdded = false;
    for (const std::string &szLine : OsTestLogLines(sizetMark)) {
        blFilterAdded = blFilterAdded || szLine.find(szFilterAdd) != std::string::npos;
        for (const char *pszWatcher : {"new COsUsbNewPnpList", "new COsUsbPnpList", "new COsUsbMonitor"}) {
            if (szLine.find(pszWatcher) != std::string::npos) {
                szFailed += std::string(" ") + pszWatcher;
            }
        }
    }
    if (!blFilterAdded) {
        szFailed += " no FilterAdd";
    }
    OsTestPeerSay(szFailed.empty() ? "set" : "failed:" + szFailed);
    return 0;
}

class MonitorE2eTest : public OsTestStartedEnv {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(OsTestStartedEnv::SetUp());
        std::vector<std::string> aszRole;
        bool blPeer = OsTestPeerArgs(kE2eRole, &aszRole) && aszRole.size() == 2;
        // A peer works in the parent's folders.
        const std::string szDir = blPeer ? aszRole[1] : Dir();
        SetCfg(OS_CFGTAG_ROOTCOMMONDIRECTORY, szDir + "/common");
        SetCfg(OS_CFGTAG_SYSTEMDIRECTORY, szDir + "/sys");
        SetCfg(OS_CFGTAG_MODELDIRECTORYREAL, "m1");
        if (!blPeer) {
            return;
        }
        int lExit = 1;
        if (aszRole[0] == "service") {
            lExit = E2eServe(szDir);
        } else if (aszRole[0] == "client") {
            lExit = E2eClientNoLoad();
        } else if (aszRole[0] == "setup") {
            lExit = E2eSetUp();
        }
        OsUsbTerminateStatic();
        OsTestStartedEnv::TearDown();
        fflush(nullptr);
        _exit(lExit);
    }
    void TearDown() override
    {
        OsUsbTerminateStatic();
        OsTestStartedEnv::TearDown();
    }

    std::string Lists() const { return PathOf("common/zqscannerservice/lists"); }
    std::string Filters() const { return PathOf("common/zqscannerservice/filters"); }

    // The lists folder's names.
    std::set<std::string> ListNames() const
    {
        std::set<std::string> setName;
        for (const auto &entry : std::filesystem::directory_iterator(Lists())) {
            setName.insert(entry.path().filename().string());
        }
        return setName;
    }
};

} // namespace

// A scanner that arrives in the tree and leaves it reaches a mode-3 client
// as whole documents and a mode-4 client as connection calls alone; a
// set-up client changes nothing of the service's. A stop removes the list
// files, which the next start makes again with the scanner in them; the
// service's last stop is a removal to its clients. Every process ends with
// 0 and no list file stays.
TEST_F(MonitorE2eTest, ClientsHearAUsbScannerThroughTheServiceAndItsRestart)
{
    OsTestMonitorDriver(PathOf("sys/m1"), ZVS_TESTDEVICE, kE2eDevice);
    std::filesystem::create_directories(Filters());
    OsTestWriteFile(Filters() + "/m1.filter", E2eFilter());
    const std::string szSysfs = PathOf("sysfs");
    std::filesystem::create_directories(szSysfs + "/bus/usb/devices");
    OsTestPeer service(kE2eRole, {"service", Dir()}, OsTestServiceProgram(Dir()));
    ASSERT_EQ(service.Line(), "ready");
    ASSERT_EQ(service.Ask("start"), "done");
    EXPECT_EQ(OsTestReadFile(Lists() + "/m1.pnp.list"), "");

    OsTestMonitorHeard heard;
    auto posmonitor = std::make_unique<COsMonitor>(OS_MONITORMODE_CLIENT, nullptr, "client", OsTestMonitorHeardDocument,
                                                   &heard, false, nullptr, 0, true, false);
    posmonitor->MonitorUserChanged("true", "7", OS_TEST_MONITOR_USER);
    ASSERT_TRUE(posmonitor->MonitorStart(false));
    OsTestPeer client(kE2eRole, {"client", Dir()});
    ASSERT_EQ(client.Line(), "ready");

    // The set-up client beside them changes nothing of the service's.
    OsTestWriteFile(Filters() + "/m1.net", "request");
    {
        OsTestPeer setup(kE2eRole, {"setup", Dir()});
        EXPECT_EQ(setup.Line(), "set");
        EXPECT_EQ(setup.End(), 0);
    }
    EXPECT_FALSE(OsTestExists(Filters() + "/m1.net"));

    // As the device-list writer writes the watcher's record, the serial
    // escaped.
    const std::string szContent =
        "\r\n\t\t<group>models</group>\r\n\t\t<devicetype>adf</devicetype>\r\n\t\t<model><![CDATA[]]></model>"
        "\r\n\t\t<devicefriendlyname><![CDATA[]]></devicefriendlyname>\r\n\t\t<folder><![CDATA[m1]]></folder>"
        "\r\n\t\t<zqscannerservice>true</zqscannerservice>\r\n\t\t<usb>\r\n\t\t\t<vid>0x4b8</vid>"
        "\r\n\t\t\t<pid>0x142</pid>\r\n\t\t\t<mfg><![CDATA[]]></mfg>\r\n\t\t\t<mdl><![CDATA[]]></mdl>"
        "\r\n\t\t\t<serialnumber><![CDATA[S&lt;5&gt;&amp;]]></serialnumber>"
        "\r\n\t\t\t<devicefilename><![CDATA[\\\\.\\Usbscan1005]]></devicefilename>"
        "\r\n\t\t\t<speed><![CDATA[0x200]]></speed>\r\n\t\t</usb>\r\n\t";
    const std::string szConnected = OsTestMonitorConnected(szContent);
    const std::string szDisconnected = OsTestMonitorDisconnected(szContent);
    const struct {
        const char *szStep;
        bool blInTree;
        const char *szAsk;
        std::vector<std::string> aszDocuments;
        const char *szClient; // null: the mode-4 client is not asked
    } aSteps[] = {
        {"arrives", true, "change", {szConnected}, "added, documents 0"},
        {"leaves", false, "change", {szDisconnected}, "removed, documents 0"},
        {"the service stops", true, "stop", {}, nullptr},
        {"the service starts again", true, "start", {szConnected}, "added, documents 0"},
        {"the service stops with it", true, "stop", {szDisconnected}, "removed, documents 0"},
    };
    for (const auto &step : aSteps) {
        SCOPED_TRACE(step.szStep);
        if (step.blInTree) {
            OsTestMonitorUsbTree(szSysfs, kE2eSerial);
        } else {
            std::filesystem::remove_all(OsTestMonitorUsbDevice(szSysfs));
        }
        ASSERT_EQ(service.Ask(step.szAsk), "done");
        if (!step.aszDocuments.empty()) {
            ASSERT_TRUE(heard.WaitForDocuments(step.aszDocuments.size()));
        }
        EXPECT_EQ(heard.Take(), step.aszDocuments);
        if (step.szClient != nullptr) {
            EXPECT_EQ(client.Ask("next"), step.szClient);
        }
        bool blRunning = std::string(step.szAsk) != "stop";
        std::set<std::string> setName = ListNames();
        for (const char *pszList : {"online", "usb.list", "m1.pnp.list"}) {
            EXPECT_EQ(setName.count(pszList), blRunning ? 1u : 0u) << pszList;
        }
        if (blRunning) {
            EXPECT_EQ(OsTestReadFile(Lists() + "/m1.pnp.list").find("Usbscan1005") != std::string::npos, step.blInTree);
        }
    }
    posmonitor->MonitorStop();
    posmonitor.reset();
    EXPECT_EQ(client.End(), 0);
    EXPECT_EQ(service.End(), 0);
    EXPECT_TRUE(heard.Take().empty());
    EXPECT_NE(OsThreadFindProcess(PathOf("bin/zqscannerservice").c_str(), 0, nullptr, 0, nullptr), OS_STS_SUCCESS);
    EXPECT_EQ(ListNames(), std::set<std::string>{});
}
