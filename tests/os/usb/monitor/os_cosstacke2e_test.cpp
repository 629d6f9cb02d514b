// The connection stack from end to end on one machine: the scanner service
// is this program copied under the service's name, a mode-3 client here
// watches its files. A USB scanner comes through a fake sysfs tree with
// the simulated device library as its driver; a network scanner comes as
// the multicast watcher reports one, its event channel talking to the HTTP
// peer on loopback. Presses go out from the simulated library and from the
// peer; each starts the button's program once, in the service.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "event.h"
#include "os_coscfg.h"
#include "os_coscfgswitch.h"
#include "os_costhread.h"
#include "os_cosusbhttpnet_testenv.h"
#include "os_testenv.h"
#include "os_testhttpscanner.h"
#include "os_testmonitorheard.h"
#include "os_testmonitorrecords.h"
#include "os_testpeer.h"
#include "os_testserviceprogram.h"
#include "stillimage.h"
#include "usb/devicelist/os_cosusbfind.h"
#include "usb/discovery/os_cosdnsresolver.h"
#include "usb/monitor/os_cosmonitor.h"
#include "usb/monitor/os_cosusbhttp.h"
#include "usb/monitor/os_cosusbhttpurl.h"
#include "usb/session/os_cosusbpolicy.h"

namespace {

constexpr char kStackRole[] = "--zvs-stacke2e-role";
constexpr int kStackQuietMs = 120000;
constexpr char kStackUsbSerial[] = "U<1>";
constexpr char kStackNetSerial[] = "NET1";
constexpr char kStackUser[] = "alice";
constexpr char kStackUsbButton[] = "2";
constexpr char kStackNetButton[] = "3";
constexpr char kStackWires[] = "<usb><vid>0x04b8</vid><pid>0x0142</pid></usb>";
constexpr char kStackNetWire[] = "<ether><vid>0x04b8</vid><pid>0x0142</pid></ether>";

std::string StackDevice(const char *a_szWire)
{
    return std::string("<device><group>models</group><devicetype>adf</devicetype><folder>m1</folder>"
                       "<zqscannerservice>true</zqscannerservice>") +
           a_szWire + "</device>";
}

// The network scanner as the multicast watcher reports it.
OsUsbFind StackNetReport(int32_t a_lEvent)
{
    OsUsbFind osusbfind{};
    osusbfind.eosusbwire = OS_USBWIRE_ETHER;
    osusbfind.lEvent = a_lEvent;
    osusbfind.lVid = 0x4b8;
    osusbfind.lPid = 0x142;
    osusbfind.blPresent = 1;
    OsUsbFieldSet(osusbfind.szGroup, "models");
    OsUsbFieldSet(osusbfind.szDeviceType, "adf");
    OsUsbFieldSet(osusbfind.szFolder, "m1");
    OsUsbFieldSet(osusbfind.szSerialNumber, kStackNetSerial);
    OsUsbFieldSet(osusbfind.szIpv4, "127.0.0.1");
    OsUsbFieldSet(osusbfind.szIpdns, "127.0.0.1");
    return osusbfind;
}

// The service's side. Besides its monitor it runs a client without a
// callback, as its own sessions do, and the network scanner's event
// channel in place of the scanner's event library. Lines: "start",
// "stop", "usb" (the change source fires), "net arrives", "net leaves",
// each answered "done" once done.
class StackService {
public:
    explicit StackService(const std::string &a_szDir) : m_szDir(a_szDir) {}

    int Serve()
    {
        if (OsPlatEventCreate(1, 0, &m_peventChange) != OS_STS_SUCCESS) {
            OsTestPeerSay("no change source");
            return 1;
        }
        OsPlatStillImageSetChangeSource(m_peventChange);
        OsTestMonitorUsbFake(m_szDir + "/sysfs");
        {
            COsMonitor osmonitor(OS_MONITORMODE_MONITOR, nullptr, nullptr, nullptr, nullptr, false, nullptr, 0, false,
                                 false);
            COsMonitor osmonitorOwn(OS_MONITORMODE_CLIENTNOLOAD, nullptr, "service", nullptr, nullptr, false, nullptr,
                                    0, false, false);
            m_posmonitor = &osmonitor;
            OsTestPeerSay(OsUsbIsScannerServiceProcess() ? "ready" : "not the service");
            // The parent may be waiting on the client meanwhile; its close
            // ends the loop at once.
            for (std::string szLine = OsTestPeerHear(kStackQuietMs); !szLine.empty();
                 szLine = OsTestPeerHear(kStackQuietMs)) {
                OsTestPeerSay(Do(szLine, osmonitorOwn) ? "done" : "failed");
            }
            NetLeaves();
            osmonitorOwn.MonitorStop();
            osmonitor.MonitorStop();
        }
        OsPlatStillImageSetChangeSource(nullptr);
        OsPlatEventClose(m_peventChange);
        OsPlatStillImageSetRoot(nullptr);
        OsPlatUsbScanFakeReset();
        return 0;
    }

private:
    bool Do(const std::string &a_szLine, COsMonitor &a_osmonitorOwn)
    {
        if (a_szLine == "start") {
            // The session's user, whom the button monitors name in each press.
            m_posmonitor->MonitorUserChanged("true", "7", kStackUser);
            return m_posmonitor->MonitorStart(false) && a_osmonitorOwn.MonitorStart(false);
        }
        if (a_szLine == "stop") {
            a_osmonitorOwn.MonitorStop();
            m_posmonitor->MonitorStop();
            return true;
        }
        if (a_szLine == "net arrives") {
            return NetArrives();
        }
        if (a_szLine == "net leaves") {
            return NetLeaves();
        }
        return a_szLine == "usb" && OsPlatEventSet(m_peventChange) == OS_STS_SUCCESS;
    }

    bool NetArrives()
    {
        OsUsbFind osusbfind = StackNetReport(1);
        COsMonitor::CallbackDnsEntry(&osusbfind, m_posmonitor);
        char szPcid[64] = {};
        m_pchannel = std::make_unique<COsUsbHttp>(-1, nullptr, nullptr, true, szPcid, sizeof(szPcid));
        m_pchannel->MonitorUserChanged("true", "", kStackUser);
        return m_pchannel->MonitorStart(nullptr);
    }

    bool NetLeaves()
    {
        if (m_pchannel == nullptr) {
            return true;
        }
        m_pchannel->MonitorStop(true);
        m_pchannel.reset();
        OsUsbFind osusbfind = StackNetReport(2);
        COsMonitor::CallbackDnsEntry(&osusbfind, m_posmonitor);
        return true;
    }

    std::string m_szDir;
    OsPlatEvent *m_peventChange = nullptr;
    COsMonitor *m_posmonitor = nullptr;
    std::unique_ptr<COsUsbHttp> m_pchannel;
};

class StackE2eTest : public OsTestStartedEnv {
protected:
    void SetUp() override
    {
        std::vector<std::string> aszRole;
        bool blPeer = OsTestPeerArgs(kStackRole, &aszRole) && aszRole.size() == 2;
        // A peer works in the parent's folders; the simulated library reads
        // its scenario's name before any thread of the services runs.
        const std::string szShared = blPeer ? aszRole[0] : std::string();
        if (blPeer) {
            setenv("SIMSCANNER_SCENARIO", (szShared + "/scenario.txt").c_str(), 1);
        }
        ASSERT_NO_FATAL_FAILURE(OsTestStartedEnv::SetUp());
        const std::string szDir = blPeer ? szShared : Dir();
        Configure(szDir);
        g_u16HttpNetPort = blPeer ? static_cast<uint16_t>(std::stoi(aszRole[1])) : 0;
        g_pfnOsUsbHttpPort = HttpNetPort;
        OsUsbPolicySetFindProcess(HttpNetNoProcess);
        if (!blPeer) {
            return;
        }
        int lExit = StackService(szDir).Serve();
        OsUsbTerminateStatic();
        // The parent shows it when the test fails.
        OsTestWriteFile(szDir + "/service.log", OsTestLogText());
        TearDown();
        fflush(nullptr);
        _exit(lExit);
    }
    void TearDown() override
    {
        if (HasFailure() && OsTestExists(PathOf("service.log"))) {
            std::printf("service log:\n%s\n", OsTestReadFile(PathOf("service.log")).c_str());
        }
        g_pfnOsUsbHttpPort = nullptr;
        OsUsbPolicySetFindProcess(nullptr);
        OsCfgSwitchesReset();
        OsUsbTerminateStatic();
        OsTestStartedEnv::TearDown();
        unsetenv("SIMSCANNER_SCENARIO");
    }

    // Both sides: the shared folders, plain HTTP, and short waits of the
    // button monitors and the event channel.
    void Configure(const std::string &a_szDir)
    {
        SetCfg(OS_CFGTAG_ROOTCOMMONDIRECTORY, a_szDir + "/common");
        SetCfg(OS_CFGTAG_SYSTEMDIRECTORY, a_szDir + "/sys");
        SetCfg(OS_CFGTAG_MODELDIRECTORYREAL, "m1");
        SetCfg(OS_CFGTAG_FORCERECONENCTIONSTART, "1");
        SetCfg(OS_CFGTAG_FORCENETINITIALIZEBUTTONCHANGINGWIRES, "10");
        SetCfg(OS_CFGTAG_FORCENETINITIALIZEBUTTONMONITORINGDELAY, "50");
        HttpNetConfigure([this](int32_t a_lTag, const std::string &a_szValue) { SetCfg(a_lTag, a_szValue); },
                         PathOf("sysroot"));
    }

    std::string Lists() const
    {
        return PathOf("common/zqscannerservice/lists");
    }
    std::string Filters() const
    {
        return PathOf("common/zqscannerservice/filters");
    }

    static std::set<std::string> Names(const std::string &a_szFolder)
    {
        std::set<std::string> setName;
        for (const auto &entry : std::filesystem::directory_iterator(a_szFolder)) {
            setName.insert(entry.path().filename().string());
        }
        return setName;
    }

    // The model's driver: the simulated device library carrying the
    // model's configuration, which the USB watcher and the button monitor
    // read, and the trusted buttons file, each button's program a script
    // that leaves its number in the marker.
    void Install()
    {
        OsTestMonitorDriver(PathOf("sys/m1"), ZVS_SIMSCANNER_DIR "/device.so",
                            StackDevice(kStackWires) + StackDevice(kStackNetWire));
        std::filesystem::create_directories(Filters());
        OsTestWriteFile(Filters() + "/m1.filter",
                        OsTestMonitorList(StackDevice(kStackWires) + StackDevice(kStackNetWire)));
        std::string szButtons = "<ocpbuttons>";
        for (const char *pszButton : {kStackUsbButton, kStackNetButton}) {
            std::string szProgram = Program(pszButton);
            OsTestWriteFile(szProgram,
                            "#!/bin/sh\necho " + std::string(pszButton) + " >> '" + PathOf("marker") + "'\n");
            chmod(szProgram.c_str(), 0755);
            szButtons += std::string("<button><buttonnumber>") + pszButton + "</buttonnumber><text>Scan " + pszButton +
                         "</text><owner>any</owner><program>" + szProgram + "</program></button>";
        }
        OsTestWriteFile(Filters() + "/m1.buttons", szButtons + "</ocpbuttons>");
        chmod((Filters() + "/m1.buttons").c_str(), 0644);
        OsTestWriteFile(PathOf("scenario.txt"),
                        "transcript=" + PathOf("transcript.txt") + "\nscanner.trigger=" + PathOf("trigger.txt") + "\n");
        OsTestWriteFile(PathOf("trigger.txt"), "");
        std::filesystem::create_directories(PathOf("sysfs/bus/usb/devices"));
    }

    static std::string ButtonDocument(const char *a_szButton)
    {
        return std::string("<callback><event>button</event><username><![CDATA[") + kStackUser +
               "]]></username><owner><![CDATA[any]]></owner><source></source><button>" + a_szButton +
               "</button></callback>";
    }

    std::string Program(const char *a_szButton) const
    {
        return PathOf(std::string("press") + a_szButton + ".sh");
    }

    std::vector<std::string> Transcript(const std::string &a_szPart) const
    {
        return OsTestExists(PathOf("transcript.txt")) ? OsTestReadLines(PathOf("transcript.txt"), a_szPart)
                                                      : std::vector<std::string>{};
    }

    // Bounded: true once the condition holds.
    static bool Eventually(const std::function<bool()> &a_fnCondition)
    {
        for (int lTry = 0; lTry < 1000; ++lTry) {
            if (a_fnCondition()) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return a_fnCondition();
    }

    std::string Marker() const
    {
        return OsTestExists(PathOf("marker")) ? OsTestReadFile(PathOf("marker")) : "";
    }
    std::string Events() const
    {
        return OsTestExists(Lists() + "/m1.events") ? OsTestReadFile(Lists() + "/m1.events") : "";
    }

    // The client's documents of arrivals and removals; the monitoring
    // notices are left out.
    static std::vector<std::string> Arrivals(const std::vector<std::string> &a_aszDocuments)
    {
        std::vector<std::string> aszArrivals;
        for (const std::string &szDocument : a_aszDocuments) {
            if (szDocument.find("<event>connected</event>") != std::string::npos ||
                szDocument.find("<event>disconnected</event>") != std::string::npos) {
                aszArrivals.push_back(szDocument);
            }
        }
        return aszArrivals;
    }

    // Bounded: the documents until one holds a_szPart, 10 s at most.
    // The documents heard up to the first holding a_szPart; later ones wait
    // for the next call.
    std::vector<std::string> WaitDocument(OsTestMonitorHeard &a_heard, const std::string &a_szPart)
    {
        std::vector<std::string> aszDocuments;
        auto tpUntil = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (true) {
            while (!m_dqszHeard.empty()) {
                aszDocuments.push_back(std::move(m_dqszHeard.front()));
                m_dqszHeard.pop_front();
                if (aszDocuments.back().find(a_szPart) != std::string::npos) {
                    return aszDocuments;
                }
            }
            if (std::chrono::steady_clock::now() >= tpUntil) {
                return aszDocuments;
            }
            std::unique_lock<std::mutex> lock(a_heard.mutex);
            a_heard.cv.wait_until(lock, tpUntil, [&] { return !a_heard.aszDocuments.empty(); });
            lock.unlock();
            for (std::string &szDocument : a_heard.Take()) {
                m_dqszHeard.push_back(std::move(szDocument));
            }
        }
    }

    std::deque<std::string> m_dqszHeard;
};

} // namespace

// Both scanners reach the client through the service's files as they come
// and go; a press on each starts its program once, in the service, and the
// press reaches the client as a button document. Every process ends, no
// list file stays, and neither simulated scanner saw a request it refuses.
TEST_F(StackE2eTest, ScannersOnBothWiresReachTheClientAndTheirPressesStartTheirProgramsOnce)
{
    Install();
    OsTestHttpScanner scanner;
    OsTestHttpScannerNet net(scanner);
    g_u16HttpNetPort = net.Port();
    OsTestPeer service(kStackRole, {Dir(), std::to_string(net.Port())}, OsTestServiceProgram(Dir()));
    ASSERT_EQ(service.Line(), "ready");
    ASSERT_EQ(service.Ask("start"), "done");

    OsTestMonitorHeard heard;
    auto posmonitor = std::make_unique<COsMonitor>(OS_MONITORMODE_CLIENT, nullptr, "client", OsTestMonitorHeardDocument,
                                                   &heard, false, nullptr, 0, true, false);
    posmonitor->MonitorUserChanged("true", "7", OS_TEST_MONITOR_USER);
    ASSERT_TRUE(posmonitor->MonitorStart(false));

    // The USB scanner arrives; its button monitor registers for presses.
    OsTestMonitorUsbTree(PathOf("sysfs"), kStackUsbSerial);
    ASSERT_EQ(service.Ask("usb"), "done");
    std::vector<std::string> aszDocuments = WaitDocument(heard, "<event>connected</event>");
    ASSERT_EQ(Arrivals(aszDocuments).size(), 1u);
    EXPECT_NE(aszDocuments.back().find("<serialnumber><![CDATA[U&lt;1&gt;]]></serialnumber>"), std::string::npos)
        << aszDocuments.back();
    EXPECT_NE(aszDocuments.back().find("<usb>"), std::string::npos) << aszDocuments.back();
    EXPECT_NE(OsTestReadFile(Lists() + "/m1.pnp.list").find("Usbscan1005"), std::string::npos);
    ASSERT_TRUE(Eventually([&] { return !Transcript("thread started").empty(); }))
        << OsTestReadFile(PathOf("transcript.txt"));
    // The button monitor's set-up ends with its "monitoring" line, which
    // takes the place of whatever the events file holds then: the press
    // goes out once the client heard it, so that its line stays.
    aszDocuments = WaitDocument(heard, "<event>monitoring</event>");
    ASSERT_FALSE(aszDocuments.empty());
    ASSERT_NE(aszDocuments.back().find("<event>monitoring</event>"), std::string::npos)
        << aszDocuments.back();

    // A press on it, reported with the scanner's device record.
    OsTestWriteFile(PathOf("trigger.txt"), std::string("buttonevent ") + kStackUsbButton + " m1\n");
    ASSERT_TRUE(Eventually([&] { return Marker() == "2\n"; })) << Marker();
    // The program starts inside the callback, which may return after it ran.
    EXPECT_TRUE(Eventually([&] { return !Transcript("callback buttonevent returned").empty(); }));
    EXPECT_EQ(Transcript("callback buttonevent returned").size(), 1u);
    EXPECT_NE(Events().find(Program(kStackUsbButton)), std::string::npos) << Events();
    aszDocuments = WaitDocument(heard, "<event>button</event>");
    ASSERT_FALSE(aszDocuments.empty());
    EXPECT_EQ(aszDocuments.back(), ButtonDocument(kStackUsbButton));

    // It leaves.
    std::filesystem::remove_all(OsTestMonitorUsbDevice(PathOf("sysfs")));
    ASSERT_EQ(service.Ask("usb"), "done");
    aszDocuments = WaitDocument(heard, "<event>disconnected</event>");
    ASSERT_EQ(Arrivals(aszDocuments).size(), 1u);
    EXPECT_NE(aszDocuments.back().find("<![CDATA[U&lt;1&gt;]]>"), std::string::npos) << aszDocuments.back();
    EXPECT_EQ(OsTestReadFile(Lists() + "/m1.pnp.list").find("Usbscan1005"), std::string::npos);

    // The network scanner arrives; its channel registers with the peer.
    ASSERT_EQ(service.Ask("net arrives"), "done");
    aszDocuments = WaitDocument(heard, "<event>connected</event>");
    ASSERT_EQ(Arrivals(aszDocuments).size(), 1u);
    EXPECT_NE(aszDocuments.back().find("<ether>"), std::string::npos) << aszDocuments.back();
    EXPECT_NE(aszDocuments.back().find(kStackNetSerial), std::string::npos) << aszDocuments.back();
    EXPECT_NE(OsTestReadFile(Lists() + "/m1.pnp.list").find(kStackNetSerial), std::string::npos);
    ASSERT_TRUE(scanner.WaitCount(OsTestHttpEndpoint::Poll, 1));
    EXPECT_TRUE(scanner.Registered());

    // A press on it.
    scanner.PushEvent(kStackNetButton);
    ASSERT_TRUE(Eventually([&] { return Marker() == "2\n3\n"; })) << Marker();
    EXPECT_NE(Events().find("\"Event\":\"3\""), std::string::npos) << Events();
    EXPECT_NE(Events().find(Program(kStackNetButton)), std::string::npos) << Events();
    aszDocuments = WaitDocument(heard, "<event>button</event>");
    ASSERT_FALSE(aszDocuments.empty());
    EXPECT_EQ(aszDocuments.back(), ButtonDocument(kStackNetButton));

    // It leaves: the channel withdraws its registration.
    ASSERT_EQ(service.Ask("net leaves"), "done");
    aszDocuments = WaitDocument(heard, "<event>disconnected</event>");
    ASSERT_EQ(Arrivals(aszDocuments).size(), 1u);
    EXPECT_NE(aszDocuments.back().find(kStackNetSerial), std::string::npos) << aszDocuments.back();
    EXPECT_FALSE(scanner.Registered());
    EXPECT_EQ(OsTestReadFile(Lists() + "/m1.pnp.list").find(kStackNetSerial), std::string::npos);

    ASSERT_EQ(service.Ask("stop"), "done");
    posmonitor->MonitorStop();
    posmonitor.reset();
    EXPECT_EQ(service.End(), 0);
    EXPECT_EQ(Marker(), "2\n3\n") << "one start per press";
    // The service's own reader of the events file saw the press and left it.
    EXPECT_NE(OsTestReadFile(PathOf("service.log")).find("EventsChanged: the press was started already..."),
              std::string::npos);
    EXPECT_TRUE(Transcript("VIOLATION").empty()) << OsTestReadFile(PathOf("transcript.txt"));
    EXPECT_EQ(scanner.Violations(), std::vector<std::string>{});
    EXPECT_NE(OsThreadFindProcess(PathOf("bin/zqscannerservice").c_str(), 0, nullptr, 0, nullptr), OS_STS_SUCCESS);
    EXPECT_EQ(Names(Lists()), std::set<std::string>{});
    // The PC's identity and the scanner's settings stay, as they do in use.
    EXPECT_EQ(Names(Filters()), (std::set<std::string>{"m1.buttons", "m1.filter", "m1.inquiry", "pcid.txt"}));
}
