// The scanner service's monitor mode over the emulated scanner: the
// service, a copy of this program under its name in a process of its own,
// hears the scanner through its udev watcher and the sysfs walk; its lists
// follow the scanner in, out and back under a new number, and a client
// here receives the arrival and removal documents.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "os_coscfg.h"
#include "os_testenv.h"
#include "os_testmonitorheard.h"
#include "os_testmonitorrecords.h"
#include "os_testpeer.h"
#include "os_testserviceprogram.h"
#include "os_testusbemu.h"
#include "os_testusbsession.h"
#include "usb/discovery/os_cosdnsresolver.h"
#include "usb/monitor/os_cosmonitor.h"
#include "usb/session/os_cosusbpolicy.h"
#include "usbscan.h"
#include "usbscan_libusb.h"

namespace {

constexpr char kMonitorRole[] = "--usbemu-monitor-role";
constexpr char kMonitorDevice[] = "<device><group>models</group><devicetype>adf</devicetype><folder>m1</folder>"
                                  "<zqscannerservice>true</zqscannerservice>"
                                  "<usb><vid>0x04b8</vid><pid>0x0142</pid></usb></device>";

// The service: its monitor runs until the parent closes the channel;
// "start" and "stop" are answered "done" once done. Only the test bed is
// faked: the watcher is udev's, the device files libusb's.
int MonitorServe()
{
    setenv("ZVS_MONITORMASK", "1", 1);
    OsPlatUsbScanSetProvider(OsPlatUsbScanLibusbProvider());
    {
        COsMonitor osmonitor(OS_MONITORMODE_MONITOR, nullptr, nullptr, nullptr, nullptr, false, nullptr, 0, false,
                             false);
        OsTestPeerSay(OsUsbIsScannerServiceProcess() ? "ready" : "not the service");
        for (std::string szLine = OsTestPeerHear(); !szLine.empty(); szLine = OsTestPeerHear()) {
            bool blDone = true;
            if (szLine == "start") {
                blDone = osmonitor.MonitorStart(false);
            } else {
                osmonitor.MonitorStop();
            }
            OsTestPeerSay(blDone ? "done" : "failed");
        }
        osmonitor.MonitorStop();
    }
    OsPlatUsbScanTerminate();
    OsPlatUsbScanSetProvider(nullptr);
    unsetenv("ZVS_MONITORMASK");
    return 0;
}

// The device element's content as the service's lists write it.
std::string MonitorContent(const std::string &a_szDeviceFile)
{
    return "\r\n\t\t<group>models</group>\r\n\t\t<devicetype>adf</devicetype>\r\n\t\t<model><![CDATA[]]></model>"
           "\r\n\t\t<devicefriendlyname><![CDATA[]]></devicefriendlyname>\r\n\t\t<folder><![CDATA[m1]]></folder>"
           "\r\n\t\t<zqscannerservice>true</zqscannerservice>\r\n\t\t<usb>\r\n\t\t\t<vid>0x4b8</vid>"
           "\r\n\t\t\t<pid>0x142</pid>\r\n\t\t\t<mfg><![CDATA[]]></mfg>\r\n\t\t\t<mdl><![CDATA[]]></mdl>"
           "\r\n\t\t\t<serialnumber><![CDATA[EMU0001]]></serialnumber>"
           "\r\n\t\t\t<devicefilename><![CDATA[" +
           a_szDeviceFile + "]]></devicefilename>\r\n\t\t\t<speed><![CDATA[0x200]]></speed>\r\n\t\t</usb>\r\n\t";
}

class UsbEmuMonitor : public OsTestStartedEnv {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(OsTestStartedEnv::SetUp());
        std::vector<std::string> vszRole;
        bool blPeer = OsTestPeerArgs(kMonitorRole, &vszRole) && vszRole.size() == 1;
        // The service works in the parent's folders and test bed.
        const std::string szDir = blPeer ? vszRole[0] : Dir();
        SetCfg(OS_CFGTAG_ROOTCOMMONDIRECTORY, szDir + "/common");
        SetCfg(OS_CFGTAG_SYSTEMDIRECTORY, szDir + "/sys");
        SetCfg(OS_CFGTAG_MODELDIRECTORYREAL, "m1");
        if (blPeer) {
            int lExit = MonitorServe();
            OsUsbTerminateStatic();
            OsTestStartedEnv::TearDown();
            fflush(nullptr);
            _exit(lExit);
        }
        m_pemu = std::make_unique<OsTestUsbEmu>();
        std::string szWhy;
        if (!m_pemu->InMockEnvironment(&szWhy)) {
            GTEST_SKIP() << szWhy;
        }
    }
    void TearDown() override
    {
        OsUsbTerminateStatic();
        if (m_pemu != nullptr) {
            OsTestUsbEmuCheck(m_pemu.get());
        }
        // The test bed lies in the test's folder, which goes next.
        m_pemu.reset();
        OsTestStartedEnv::TearDown();
    }

    std::string List(const char *a_szName) const
    {
        return OsTestReadFile(PathOf("common/zqscannerservice/lists/") + a_szName);
    }

    std::unique_ptr<OsTestUsbEmu> m_pemu;
};

} // namespace

TEST_F(UsbEmuMonitor, TheServicesListsAndAClientFollowTheScannerOutAndBackUnderANewNumber)
{
    OsTestMonitorDriver(PathOf("sys/m1"), ZVS_TESTDEVICE, kMonitorDevice);
    const std::string szFilters = PathOf("common/zqscannerservice/filters");
    std::filesystem::create_directories(szFilters);
    OsTestWriteFile(szFilters + "/m1.filter", OsTestMonitorList(kMonitorDevice));
    OsTestPeer service(kMonitorRole, {Dir()}, OsTestServiceProgram(Dir()));
    ASSERT_EQ(service.Line(), "ready");
    ASSERT_EQ(service.Ask("start"), "done");
    OsTestMonitorHeard heard;
    auto posmonitor = std::make_unique<COsMonitor>(OS_MONITORMODE_CLIENT, nullptr, "client", OsTestMonitorHeardDocument,
                                                   &heard, false, nullptr, 0, true, false);
    posmonitor->MonitorUserChanged("true", "7", OS_TEST_MONITOR_USER);
    ASSERT_TRUE(posmonitor->MonitorStart(false));

    const struct {
        const char *szStep;
        uint32_t u32Address; // 0: unplugged
        const char *szDeviceFile;
        bool blConnected;
    } aStep[] = {
        {"arrives", 5, "\\\\.\\Usbscan1005", true},
        {"leaves", 0, "\\\\.\\Usbscan1005", false},
        {"returns under a new number", 6, "\\\\.\\Usbscan1006", true},
    };
    for (const auto &step : aStep) {
        SCOPED_TRACE(step.szStep);
        if (step.u32Address == 0) {
            m_pemu->Unplug();
        } else {
            ASSERT_TRUE(m_pemu->Replug(step.u32Address));
        }
        ASSERT_TRUE(heard.WaitForDocuments(1));
        std::string szContent = MonitorContent(step.szDeviceFile);
        EXPECT_EQ(heard.Take(), std::vector<std::string>({step.blConnected ? OsTestMonitorConnected(szContent)
                                                                           : OsTestMonitorDisconnected(szContent)}));
        // The service may write a list after it told its clients.
        for (const char *pszList : {"usb.list", "m1.pnp.list"}) {
            EXPECT_TRUE(OsTestUsbEventually(
                [&] { return (List(pszList).find(step.szDeviceFile) != std::string::npos) == step.blConnected; }, 2000))
                << pszList << ": " << List(pszList);
        }
    }
    posmonitor->MonitorStop();
    posmonitor.reset();
    EXPECT_EQ(service.End(), 0);
    EXPECT_TRUE(m_pemu->WaitClosed(2000));
}
