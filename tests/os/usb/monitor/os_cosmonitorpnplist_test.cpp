// A client monitor (mode 3) turning the scanner service's list files into
// "<callback>" documents. The service's side is written by this program
// re-run in the service's role, so that its files come from another process
// as they do in use.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "os_coscfg.h"
#include "os_coscfgswitch.h"
#include "os_cosfile.h"
#include "os_cosservices.h"
#include "os_costhread.h"
#include "os_cosxmltext.h"
#include "os_testenv.h"
#include "os_testhttp.h"
#include "os_testmonitorclient.h"
#include "os_testpeer.h"
#include "usb/devicelist/os_cosdevicelist.h"
#include "usb/devicelist/os_cosusbpnplist.h"
#include "usb/discovery/os_cosdnsresolver.h"
#include "usb/monitor/os_cosbuttonevents.h"
#include "usb/monitor/os_cosmonitor.h"
#include "usb/monitor/os_cosusbhttpurl.h"
#include "usb/session/os_cosusbcallback.h"
#include "usb/session/os_cosusbpolicy.h"

namespace {

constexpr char kMonPnpRole[] = "--zvs-monpnp-role";
constexpr char kMonPnpSlotRecord[] = "<device><model>zq1</model><devicefilename>\\\\.\\Usbscan1</devicefilename>"
                                     "<vid>4d1</vid><pid>2b</pid><serialnumber>S&amp;1</serialnumber>"
                                     "<devicetype>adf</devicetype><usb>true</usb></device>";
// The installers the fake process look-up finds running, and how often
// the set-up program was looked for.
std::atomic<bool> s_blMonPnpUninstaller{false};
std::atomic<bool> s_blMonPnpSetup{false};
std::atomic<size_t> s_sizetMonPnpSetupLookups{0};

EOSSTS MonPnpFindProcess(const char *a_szNames, uint8_t, uint64_t *a_pu64Ids, uint32_t a_u32Count, const char *)
{
    bool blSetup = strstr(a_szNames, "roll_out_mate") != nullptr;
    if (blSetup) {
        ++s_sizetMonPnpSetupLookups;
    }
    if (!(blSetup ? s_blMonPnpSetup.load() : s_blMonPnpUninstaller.load())) {
        return OS_STS_FAIL;
    }
    if (a_pu64Ids != nullptr && a_u32Count > 0) {
        a_pu64Ids[0] = blSetup ? 77 : 4242;
    }
    return OS_STS_SUCCESS;
}

// A USB record of the filtered model, with a serial that needs escaping.
OsUsbFind MonPnpRecord(int32_t a_lEvent, int32_t a_eosusbwire = OS_USBWIRE_USB)
{
    return OsTestMonitorRecord(a_lEvent, a_eosusbwire, "S<1>");
}

// The service's side: it holds "online" as the service does, and writes
// user.list and the model's pnp list on request ("add", "remove").
void MonPnpServeLists(const std::string &a_szLists)
{
    COsFile osfileOnline;
    std::string szOnline = a_szLists + "/online";
    bool blHeld = osfileOnline.Open(szOnline.c_str(), OS_FILEOPEN_OPENALWAYS, OS_FILEACCESS_READWRITE,
                                    OS_FILESHARE_READWRITE) == OS_STS_SUCCESS &&
                  osfileOnline.Lock(0, 1, 0, "online", 0) == OS_STS_SUCCESS;
    s_blArmed = true;
    OsTestPeerSay(blHeld ? "ready" : "failed");
    for (std::string szLine = OsTestPeerHear(); !szLine.empty(); szLine = OsTestPeerHear()) {
        OsTestWriteFile(a_szLists + "/user.list", std::string("true\n7\n") + OS_TEST_MONITOR_USER);
        COsDeviceList osdevicelist;
        OsUsbFind osusbfind = MonPnpRecord(0);
        if (szLine == "add") {
            osdevicelist.LinkCreate(&osusbfind);
        }
        COsDeviceList::UpdateFile("zq1.pnp.list", &osdevicelist, nullptr, nullptr, nullptr, false, false, __FILE__,
                                  __LINE__);
        OsTestPeerSay("done");
    }
}

// Another process that publishes a record in the pnp.list slot file on
// request ("add") and frees it ("remove").
void MonPnpServeSlots()
{
    std::unique_ptr<COsUsbPnpList> posusbpnplist;
    OsTestPeerSay("ready");
    for (std::string szLine = OsTestPeerHear(); !szLine.empty(); szLine = OsTestPeerHear()) {
        if (szLine == "add") {
            try {
                posusbpnplist = std::make_unique<COsUsbPnpList>(nullptr, kMonPnpSlotRecord, nullptr);
            } catch (const COsUsbPnpListError &) {
                OsTestPeerSay("failed");
                continue;
            }
        } else if (posusbpnplist != nullptr) {
            posusbpnplist->Remove();
            posusbpnplist.reset();
        }
        OsTestPeerSay("done");
    }
}

class MonPnpTest : public OsTestMonitorClientEnv {
protected:
    void SetUp() override
    {
        OsTestMonitorClientEnv::SetUp();
        // No service process runs here: its files count without it.
        setenv("ZVS_VUXTSTASZQSCANNERSERVICE", "1", 1);
        std::vector<std::string> aszRole;
        if (OsTestPeerArgs(kMonPnpRole, &aszRole) && aszRole.size() == 2) {
            SetCfg(OS_CFGTAG_ROOTCOMMONDIRECTORY, aszRole[1]);
            if (aszRole[0] == "slots") {
                MonPnpServeSlots();
            } else {
                MonPnpServeLists(aszRole[1] + "/zqscannerservice/lists");
            }
            OsTestStartedEnv::TearDown();
            fflush(nullptr);
            _exit(0);
        }
    }
    void TearDown() override
    {
        g_pfnOsUsbHttpPort = nullptr;
        OsTestMonitorClientEnv::TearDown();
    }

    // The device content of a new-pnp-list document for the record.
    static std::string Content(const OsUsbFind &a_osusbfind)
    {
        OsUsbFind osusbfind = a_osusbfind;
        osusbfind.blPresent = 1;
        char szDevice[4096];
        EXPECT_NE(COsDeviceList::CreateDeviceList(nullptr, false, &osusbfind, szDevice, sizeof(szDevice), nullptr,
                                                  false, false, nullptr, false, false),
                  nullptr);
        EXPECT_TRUE(OsXmlGetTagValue(szDevice, "<device>", "</device>", szDevice, 0, true));
        return szDevice;
    }

    // Hands one change list to the client, as the watcher's poll would.
    void Changes(const std::vector<OsUsbFind> &a_aosusbfind)
    {
        COsDeviceList osdevicelist;
        for (const OsUsbFind &osusbfind : a_aosusbfind) {
            ASSERT_TRUE(osdevicelist.LinkCreate(&osusbfind));
        }
        m_posmonitor->MonitorNewPnpListChanges(&osdevicelist);
    }
};

std::string MonPnpEntry(const char *a_szPnp, const char *a_szPid, const char *a_szMore = "")
{
    return std::string("<device><pnp>") + a_szPnp + "</pnp><model>zq1</model><vid>4d1</vid><pid>" + a_szPid +
           "</pid><serialnumber>S&amp;1</serialnumber><devicetype>adf</devicetype><usb>true</usb>" + a_szMore +
           "</device>";
}

std::string MonPnpListDocument(const char *a_szEvent, const std::string &a_szEntry)
{
    std::string szContent = a_szEntry.substr(strlen("<device>"), a_szEntry.size() - strlen("<device></device>"));
    return std::string("<callback>\r\n\t<event>") + a_szEvent + "</event>\r\n\t<username><![CDATA[" +
           OS_TEST_MONITOR_USERXML + "]]></username>\r\n\t<device>\r\n\t\t" + szContent + "</device>\r\n</callback>";
}

// The scanner of the ownership check: the case's server, or a port that
// refuses connections.
std::atomic<uint16_t> s_u16MonPnpScannerPort{0};

uint16_t MonPnpScannerPort(const char *a_szHost)
{
    return strcmp(a_szHost, "127.0.0.1") == 0 ? s_u16MonPnpScannerPort.load() : 0;
}

// Bound but not listening: a connection to it is refused at once.
class MonPnpRefusingPort {
public:
    MonPnpRefusingPort()
    {
        m_hSocket = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sockaddrin{};
        sockaddrin.sin_family = AF_INET;
        sockaddrin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t socklen = sizeof(sockaddrin);
        EXPECT_EQ(bind(m_hSocket, reinterpret_cast<sockaddr *>(&sockaddrin), sizeof(sockaddrin)), 0);
        getsockname(m_hSocket, reinterpret_cast<sockaddr *>(&sockaddrin), &socklen);
        m_u16Port = ntohs(sockaddrin.sin_port);
    }
    ~MonPnpRefusingPort()
    {
        close(m_hSocket);
    }
    MonPnpRefusingPort(const MonPnpRefusingPort &) = delete;
    MonPnpRefusingPort &operator=(const MonPnpRefusingPort &) = delete;
    uint16_t Port() const
    {
        return m_u16Port;
    }

private:
    int m_hSocket = -1;
    uint16_t m_u16Port = 0;
};

} // namespace

// Entries of the filtered scanner become documents in change-text order,
// with the user name escaped; another scanner's entries, unknown states and
// a cut-off entry send nothing; an "events" entry, or an arrival holding
// "<events>", passes its press on after any arrival document.
TEST_F(MonPnpTest, PnpListEntriesOfFilteredScannersBecomeDocuments)
{
    COsMonitor *posmonitor = Client(false);
    const std::string szAdded = MonPnpEntry("added", "2b");
    const std::string szRemoved = MonPnpEntry("removed", "2b");
    const std::string szPress = "<events>{}</events><timestamp>" + std::to_string(OsThreadGetProcessStartTime(0)) +
                                "</timestamp><buttonnumber>3</buttonnumber>";
    const std::string szAddedEvents = MonPnpEntry("added", "2b", szPress.c_str());
    const std::string szButton = std::string("<callback>\n\t<event>button</event>\n\t<username><![CDATA[") +
                                 OS_TEST_MONITOR_USERXML + "]]></username>\t<button>3</button>\n</callback>";
    struct {
        const char *szWhat;
        std::string szChange;
        std::vector<std::string> aszDocuments;
    } aCases[] = {
        {"added", "<pnpchange>\n" + szAdded + "</pnpchange>", {MonPnpListDocument("connected", szAdded)}},
        {"removed", "<pnpchange>\n" + szRemoved + "</pnpchange>", {MonPnpListDocument("disconnected", szRemoved)}},
        {"removed, then added",
         "<pnpchange>\n" + szRemoved + szAdded + "</pnpchange>",
         {MonPnpListDocument("disconnected", szRemoved), MonPnpListDocument("connected", szAdded)}},
        {"another scanner", "<pnpchange>\n" + MonPnpEntry("added", "2c") + "</pnpchange>", {}},
        {"unknown state", "<pnpchange>\n" + MonPnpEntry("moved", "2b") + "</pnpchange>", {}},
        {"cut off", "<pnpchange>\n" + szAdded.substr(0, szAdded.size() - 3), {}},
        {"events", "<pnpchange>\n" + MonPnpEntry("events", "2b", szPress.c_str()) + "</pnpchange>", {szButton}},
        {"another scanner's events",
         "<pnpchange>\n" + MonPnpEntry("events", "2c", szPress.c_str()) + "</pnpchange>",
         {}},
        {"added with events",
         "<pnpchange>\n" + szAddedEvents + "</pnpchange>",
         {MonPnpListDocument("connected", szAddedEvents), szButton}},
    };
    for (const auto &c : aCases) {
        SCOPED_TRACE(c.szWhat);
        posmonitor->MonitorPnpListChange(c.szChange.c_str());
        EXPECT_EQ(c.aszDocuments, m_heard.Take());
        EXPECT_TRUE(m_heard.TakeConnections().empty()) << "the slot file's client has no connection calls";
    }
}

// Each arrival's button monitor is made from its own entry, and a removal
// deletes its own scanner's monitor only: none when no monitor is its.
TEST_F(MonPnpTest, PnpListRemovalDeletesOnlyItsOwnScannersButtonMonitor)
{
    COsMonitor *posmonitor = Client(false);
    ASSERT_TRUE(posmonitor->FilterAdd("<devicelist><device><zqscannerservice>true</zqscannerservice>"
                                      "<group>models</group><devicetype>adf</devicetype>"
                                      "<usb><vid>4d1</vid><pid>2c</pid></usb></device></devicelist>"));
    const char szCleanup[] = "usbpnp>>> COsMonitorCache::CleanupButtonMonitoring: enter...";
    struct {
        const char *szWhat;
        std::string szChange;
        size_t sizetDeleted;
    } aCases[] = {
        {"two arrivals", MonPnpEntry("added", "2c") + MonPnpEntry("added", "2b"), 0},
        {"the second leaves", MonPnpEntry("removed", "2b"), 1},
        {"it leaves again", MonPnpEntry("removed", "2b"), 0},
        {"the first leaves", MonPnpEntry("removed", "2c"), 1},
    };
    for (const auto &c : aCases) {
        SCOPED_TRACE(c.szWhat);
        size_t sizetBefore = OsTestLogCount(szCleanup);
        posmonitor->MonitorPnpListChange(("<pnpchange>\n" + c.szChange + "</pnpchange>").c_str());
        EXPECT_EQ(OsTestLogCount(szCleanup) - sizetBefore, c.sizetDeleted);
    }
    EXPECT_EQ(m_heard.Take().size(), 5u);
}

// Removals and arrivals of the new pnp list go out in list order, each
// followed by its connection-changed call with the session's values.
TEST_F(MonPnpTest, NewPnpListChangesSendDocumentsAndConnectionCalls)
{
    Client(true);
    const OsUsbFind osusbfindGone = MonPnpRecord(OS_USBCONNECTION_REMOVED);
    const OsUsbFind osusbfindCome = MonPnpRecord(OS_USBCONNECTION_ADDED);
    ASSERT_NO_FATAL_FAILURE(Changes({osusbfindGone, osusbfindCome}));
    std::string szContent = Content(osusbfindCome);
    EXPECT_NE(szContent.find("S&lt;1&gt;"), std::string::npos) << szContent;
    EXPECT_EQ(m_heard.Take(),
              (std::vector<std::string>{OsTestMonitorDisconnected(szContent), OsTestMonitorConnected(szContent)}));
    std::lock_guard<std::mutex> lock(m_heard.mutex);
    ASSERT_EQ(m_heard.aosusbcallback.size(), 2u);
    for (size_t sizet = 0; sizet < 2; ++sizet) {
        const OsUsbCallback &osusbcallback = m_heard.aosusbcallback[sizet];
        EXPECT_EQ(osusbcallback.sizetSize, sizeof(OsUsbCallback));
        EXPECT_EQ(osusbcallback.eosusbcallback, OS_USBCALLBACK_CONNECTIONCHANGED);
        EXPECT_EQ(osusbcallback.eosusbconnection, sizet == 0 ? OS_USBCONNECTION_REMOVED : OS_USBCONNECTION_ADDED);
        EXPECT_EQ(osusbcallback.pvUser, &m_heard);
        EXPECT_EQ(static_cast<void *>(osusbcallback.posusb), static_cast<void *>(this));
        EXPECT_EQ(osusbcallback.eosusbpipe, 0);
        EXPECT_EQ(osusbcallback.lVid, 0);
    }
}

// The panel graphic's values come from the model's ".inquiry" status,
// decoded from JSON and escaped for XML; each missing, empty or unusable
// one falls back on its own default.
TEST_F(MonPnpTest, PanelGraphicValuesComeFromTheInquiryFile)
{
    Client(true);
    const std::string szInquiry = Filters() + "/zq1.inquiry";
    const std::string szLong(128, 'f');
    struct {
        const char *szWhat;
        std::string szText; // empty: no file
        const char *szFormat;
        const char *szWidth;
        const char *szHeight;
    } aCases[] = {
        {"no file", "", "png", "64", "64"},
        {"all three",
         "{\"SystemStatus\":{\"OCPGraphicFormat\":\"bmp\",\"OCPGraphicWidth\":320,\"OCPGraphicHeight\":\"240\"}}",
         "bmp", "320", "240"},
        {"escapes", "{\"SystemStatus\":{\"OCPGraphicFormat\":\"a\\u003cb]]>\",\"OCPGraphicWidth\":\"1&2\"}}",
         "a&lt;b]]&gt;", "1&amp;2", "64"},
        {"empty values",
         "{\"SystemStatus\":{\"OCPGraphicFormat\":\"\",\"OCPGraphicWidth\":\"\",\"OCPGraphicHeight\":\"\"}}", "png",
         "64", "64"},
        {"too long",
         "{\"SystemStatus\":{\"OCPGraphicFormat\":\"" + szLong + "\",\"OCPGraphicWidth\":\"1234567890123456\"}}", "png",
         "64", "64"},
        {"bad escape", "{\"SystemStatus\":{\"OCPGraphicFormat\":\"\\ud800\"}}", "png", "64", "64"},
        {"no JSON", "<xml/>", "png", "64", "64"},
        {"a file too long to be a status", std::string(70000, ' '), "png", "64", "64"},
    };
    const OsUsbFind osusbfind = MonPnpRecord(OS_USBCONNECTION_ADDED);
    for (const auto &c : aCases) {
        SCOPED_TRACE(c.szWhat);
        std::filesystem::remove(szInquiry);
        if (!c.szText.empty()) {
            OsTestWriteFile(szInquiry, c.szText);
        }
        ASSERT_NO_FATAL_FAILURE(Changes({osusbfind}));
        EXPECT_EQ(m_heard.Take(), std::vector<std::string>{
                                      OsTestMonitorConnected(Content(osusbfind), c.szFormat, c.szWidth, c.szHeight)});
    }
    EXPECT_EQ(OsTestLogCount("usbpnp>>> inquiry too long, using the defaults..."), 1u);
}

// The service's user.list names the user of every later document: its
// third line, empty lines counted, a line's "\r" dropped; a shorter file, a
// missing one or one too long to be the service's leaves the name.
TEST_F(MonPnpTest, UserListThirdLineNamesTheUser)
{
    COsMonitor *posmonitor = Client(true);
    posmonitor->MonitorUserChanged("true", "7", "old");
    ASSERT_TRUE(posmonitor->MonitorStart(false));
    const std::string szUserList = Lists() + "/user.list";
    const std::string szCut(255, 'm');
    struct {
        const char *szWhat;
        std::string szText; // empty: no file
        const char *szUserXml;
    } aCases[] = {
        {"no file", "", "old"},
        {"three lines", "true\n5\nann", "ann"},
        {"empty session id", "true\n\nbob", "bob"},
        {"line ends", "true\r\n5\r\ncid\r\nmore\r\n", "cid"},
        {"two lines", "true\n5", "cid"},
        {"escaped", "false\n5\nx]]><y>", "x]]&gt;&lt;y&gt;"},
        {"empty name", "false\n5\n", ""},
        {"too long", "true\n5\n" + std::string(2000, 'n'), ""},
        {"a long name, cut", "true\n5\n" + std::string(300, 'm'), szCut.c_str()},
    };
    COsFile osfileOnline;
    ASSERT_EQ(osfileOnline.Open((Lists() + "/online").c_str(), OS_FILEOPEN_OPENALWAYS, OS_FILEACCESS_READWRITE,
                                OS_FILESHARE_READWRITE),
              OS_STS_SUCCESS);
    ASSERT_EQ(osfileOnline.Lock(0, 1, 0, "online", 0), OS_STS_SUCCESS);
    bool blAdded = false;
    for (const auto &c : aCases) {
        SCOPED_TRACE(c.szWhat);
        std::filesystem::remove(szUserList);
        if (!c.szText.empty()) {
            OsTestWriteFile(szUserList, c.szText);
        }
        blAdded = !blAdded;
        COsDeviceList osdevicelist;
        OsUsbFind osusbfind = MonPnpRecord(0);
        if (blAdded) {
            ASSERT_TRUE(osdevicelist.LinkCreate(&osusbfind));
        }
        s_blArmed = true;
        COsDeviceList::UpdateFile("zq1.pnp.list", &osdevicelist, nullptr, nullptr, nullptr, false, false, __FILE__,
                                  __LINE__);
        s_blArmed = false;
        ASSERT_TRUE(m_heard.WaitForDocuments(1));
        std::vector<std::string> aszDocuments = m_heard.Take();
        ASSERT_EQ(aszDocuments.size(), 1u);
        EXPECT_NE(aszDocuments[0].find(std::string("<username><![CDATA[") + c.szUserXml + "]]></username>"),
                  std::string::npos)
            << aszDocuments[0];
    }
    EXPECT_EQ(OsTestLogCount("usbpnp>>> user.list too long, keeping the user name..."), 1u);
    posmonitor->MonitorStop();
}

// The entries answer for a missing monitor; a client without its watchers
// reads nothing, and an event line without the model's list is dropped.
TEST_F(MonPnpTest, EntriesAnswerWithoutAMonitorOrItsWatchers)
{
    EXPECT_EQ(COsMonitor::MonitorNewPnpListEntry(nullptr, nullptr), OS_STS_SUCCESS);
    EXPECT_EQ(COsMonitor::MonitorPnpListEntry(nullptr), OS_STS_SUCCESS);
    COsMonitor *posmonitor = Client(true);
    EXPECT_EQ(posmonitor->MonitorPnpListRegistercallback(nullptr), OS_STS_FAIL) << "no slot-file watcher";
    EXPECT_EQ(COsMonitor::MonitorNewPnpListEntry(posmonitor, "{\"Event\":\"1\"}"), OS_STS_SUCCESS);
    EXPECT_EQ(OsTestLogCount("event>>> discarded (empty pnp.list file)"), 1u);
    EXPECT_EQ(posmonitor->MonitorNewPnpListRegistercallback(nullptr), OS_STS_SUCCESS);
    EXPECT_TRUE(m_heard.Take().empty());
}

// While the service is off line the client is told once of an installer
// that runs, the uninstaller before the set-up program; while none runs the
// check repeats on every pass, and while "online" exists there is none.
TEST_F(MonPnpTest, AnInstallerWhileTheServiceIsOffLineIsToldOnce)
{
    const std::string szUnregister = std::string("<callback><event>unregister</event><username><![CDATA[") +
                                     OS_TEST_MONITOR_USERXML + "]]></username><reason>";
    struct {
        const char *szWhat;
        bool blOnline;
        bool blUninstaller;
        bool blSetup;
        size_t sizetSetupLookups;
        std::vector<std::string> aszDocuments;
    } aCases[] = {
        {"none", false, false, false, 3, {}},
        {"the uninstaller", false, true, false, 0, {szUnregister + "uninstall</reason><pid>4242</pid></callback>"}},
        {"the set-up program", false, false, true, 1, {szUnregister + "install</reason><pid>77</pid></callback>"}},
        {"both", false, true, true, 0, {szUnregister + "uninstall</reason><pid>4242</pid></callback>"}},
        {"on line", true, true, true, 0, {}},
    };
    OsUsbPolicySetFindProcess(MonPnpFindProcess);
    for (const auto &c : aCases) {
        SCOPED_TRACE(c.szWhat);
        std::filesystem::remove(Lists() + "/online");
        if (c.blOnline) {
            OsTestWriteFile(Lists() + "/online", "");
        }
        s_blMonPnpUninstaller = c.blUninstaller;
        s_blMonPnpSetup = c.blSetup;
        s_sizetMonPnpSetupLookups = 0;
        COsMonitor *posmonitor = Client(true);
        for (int lPass = 0; lPass < 3; ++lPass) {
            EXPECT_EQ(posmonitor->MonitorNewPnpListRegistercallback(nullptr), OS_STS_SUCCESS);
        }
        EXPECT_EQ(m_heard.Take(), c.aszDocuments);
        EXPECT_EQ(s_sizetMonPnpSetupLookups.load(), c.sizetSetupLookups);
    }
    OsUsbPolicySetFindProcess(nullptr);
}

// A network scanner is asked whether it serves a single PC; only then is
// it asked to let this PC go, and only a 403 to that makes the client drop
// device changes until an arrival it does not refuse.
TEST_F(MonPnpTest, ANetworkScannerThatRefusesThisPcSilencesTheClient)
{
    std::filesystem::create_directories(PathOf("sysroot/usr/lib/zorva/common"));
    OsTestWriteFile(PathOf("sysroot/usr/lib/zorva/common/const.ini"), "\ntlssecuritylevel=0\n");
    OsCfgSwitchesReset();
    EXPECT_EQ(TlsSecurityLevel(), 0);
    const std::string szPcid = "{0B9D3A5C-1E2F-4A6B-8C7D-9E0F1A2B3C4D}";
    // An identity with a tail that does not fit the request's field.
    const std::string szPcidLong = szPcid + std::string(64 - szPcid.size(), ' ');
    const std::string szSingle = OsTestHttpReply("200 OK", "{\"Pairing\":{\"Mode\":\"SINGLE\"}}");
    const std::string szShared = OsTestHttpReply("200 OK", "{\"Pairing\":{\"Mode\":\"single\",\"x\":SINGLE}}");
    const std::string szForbidden = OsTestHttpReply("403 Forbidden", "");
    const std::string szOk = OsTestHttpReply("200 OK", "");
    Client(true);
    OsUsbFind osusbfindNet = MonPnpRecord(OS_USBCONNECTION_ADDED, OS_USBWIRE_ETHER);
    OsUsbFieldSet(osusbfindNet.szIpv4, "127.0.0.1");
    OsUsbFind osusbfindNetGone = osusbfindNet;
    osusbfindNetGone.lEvent = OS_USBCONNECTION_REMOVED;
    const OsUsbFind osusbfindUsb = MonPnpRecord(OS_USBCONNECTION_ADDED);
    const std::string szNet = OsTestMonitorConnected(Content(osusbfindNet));
    const std::string szNetGone = OsTestMonitorDisconnected(Content(osusbfindNet));
    const std::string szUsb = OsTestMonitorConnected(Content(osusbfindUsb));
    struct {
        const char *szWhat;
        std::vector<std::string> aszReplies;
        const char *szPcid; // null: no file
        std::vector<OsUsbFind> aosusbfind;
        size_t sizetRequests;
        std::vector<std::string> aszDocuments;
        bool blSilenced;
    } aCases[] = {
        {"refused", {szSingle, szForbidden}, szPcid.c_str(), {osusbfindNet}, 2, {}, true},
        {"removal while refused", {}, szPcid.c_str(), {osusbfindNetGone}, 0, {}, true},
        {"a USB arrival", {}, szPcid.c_str(), {osusbfindUsb}, 0, {szUsb}, false},
        {"let go", {szSingle, szOk}, szPcid.c_str(), {osusbfindNet, osusbfindNetGone}, 2, {szNet, szNetGone}, false},
        {"not single", {szShared}, szPcid.c_str(), {osusbfindNet}, 1, {szNet}, false},
        {"no identity", {szSingle}, nullptr, {osusbfindNet}, 1, {szNet}, false},
        {"no GUID", {szSingle}, "{0B9D3A5C-1E2F-4A6B-8C7D}", {osusbfindNet}, 1, {szNet}, false},
        {"an identity too long", {szSingle}, szPcidLong.c_str(), {osusbfindNet}, 1, {szNet}, false},
        {"no scanner", {}, szPcid.c_str(), {osusbfindNet}, 0, {szNet}, false},
    };
    // Event lines, too, are dropped while refused.
    OsTestWriteFile(Lists() + "/zq1.pnp.list", std::string(64, ' '));
    const std::string szMarker = OsButtonEventsMarker(0, OS_TEST_MONITOR_USER);
    g_pfnOsUsbHttpPort = &MonPnpScannerPort;
    for (const auto &c : aCases) {
        SCOPED_TRACE(c.szWhat);
        std::filesystem::remove(Filters() + "/pcid.txt");
        if (c.szPcid != nullptr) {
            OsTestWriteFile(Filters() + "/pcid.txt", c.szPcid);
        }
        std::unique_ptr<OsTestHttpServer> pserver;
        MonPnpRefusingPort refusing;
        s_u16MonPnpScannerPort = refusing.Port();
        if (!c.aszReplies.empty()) {
            pserver = std::make_unique<OsTestHttpServer>(c.aszReplies);
            s_u16MonPnpScannerPort = pserver->Port();
        }
        EXPECT_NO_FATAL_FAILURE(Changes(c.aosusbfind));
        EXPECT_EQ(m_heard.Take(), c.aszDocuments);
        EXPECT_EQ(m_posmonitor->MonitorNewPnpListRegistercallback(szMarker.c_str()), OS_STS_SUCCESS);
        EXPECT_EQ(m_heard.Take().size(), c.blSilenced ? 0u : 1u);
        std::vector<std::string> aszRequests;
        if (pserver != nullptr) {
            aszRequests = pserver->Requests();
        }
        EXPECT_EQ(aszRequests.size(), c.sizetRequests);
        if (aszRequests.size() != c.sizetRequests) {
            continue;
        }
        if (c.sizetRequests > 0) {
            EXPECT_EQ(aszRequests[0].rfind("GET /api/config/settings HTTP/1.1\r\n", 0), 0u) << aszRequests[0];
        }
        if (c.sizetRequests > 1) {
            EXPECT_EQ(aszRequests[1].rfind("DELETE /api/scanner/event?PCID=" + szPcid + " HTTP/1.1\r\n", 0), 0u)
                << aszRequests[1];
        }
    }
    EXPECT_EQ(OsTestLogCount("event>>> disabled (not owner)"), 3u) << "the refusal and two event lines";
    EXPECT_EQ(OsTestLogCount("usbpnp>>> no usable pcid, skipping the delete..."), 2u);
}

// The whole way: the service, another process, holds "online" and writes
// user.list and the model's pnp list; the client's watcher hears each
// change and the client receives its documents.
TEST_F(MonPnpTest, AClientHearsTheServicesArrivalsAndRemovals)
{
    OsTestPeer ostestpeer(kMonPnpRole, {"lists", PathOf("common")});
    ASSERT_EQ(ostestpeer.Line(), "ready");
    COsMonitor *posmonitor = Client(true);
    ASSERT_TRUE(posmonitor->MonitorStart(false));
    // As the device-list writer writes the record, its serial escaped.
    const std::string szContent =
        "\r\n\t\t<group>models</group>\r\n\t\t<devicetype>adf</devicetype>\r\n\t\t<model><![CDATA[zq1]]></model>"
        "\r\n\t\t<devicefriendlyname><![CDATA[]]></devicefriendlyname>\r\n\t\t<folder><![CDATA[zq1]]></folder>"
        "\r\n\t\t<zqscannerservice>true</zqscannerservice>\r\n\t\t<usb>\r\n\t\t\t<vid>0x4d1</vid>"
        "\r\n\t\t\t<pid>0x2b</pid>\r\n\t\t\t<mfg><![CDATA[]]></mfg>\r\n\t\t\t<mdl><![CDATA[]]></mdl>"
        "\r\n\t\t\t<serialnumber><![CDATA[S&lt;1&gt;]]></serialnumber>"
        "\r\n\t\t\t<devicefilename><![CDATA[]]></devicefilename>\r\n\t\t\t<speed><![CDATA[0x0]]></speed>"
        "\r\n\t\t</usb>\r\n\t";
    const struct {
        const char *szStep;
        std::string szDocument;
        int32_t eosusbconnection;
    } aSteps[] = {
        {"add", OsTestMonitorConnected(szContent), OS_USBCONNECTION_ADDED},
        {"remove", OsTestMonitorDisconnected(szContent), OS_USBCONNECTION_REMOVED},
        {"add", OsTestMonitorConnected(szContent), OS_USBCONNECTION_ADDED},
    };
    for (const auto &step : aSteps) {
        SCOPED_TRACE(step.szStep);
        ASSERT_EQ(ostestpeer.Ask(step.szStep), "done");
        ASSERT_TRUE(m_heard.WaitForDocuments(1, 1));
        EXPECT_EQ(m_heard.Take(), std::vector<std::string>{step.szDocument});
        EXPECT_EQ(m_heard.TakeConnections(), std::vector<int32_t>{step.eosusbconnection});
    }
    posmonitor->MonitorStop();
    EXPECT_EQ(ostestpeer.End(), 0);
}

// The slot file's watcher reads the file as it starts (the file monitor's
// own first call reads nothing): a record another process published
// before is heard then, once; later changes of it follow as they come.
TEST_F(MonPnpTest, AClientHearsAnotherProcesssSlotRecord)
{
    OsTestPeer ostestpeer(kMonPnpRole, {"slots", PathOf("common")});
    ASSERT_EQ(ostestpeer.Line(), "ready");
    ASSERT_EQ(ostestpeer.Ask("add"), "done");
    COsMonitor *posmonitor = Client(false);
    const std::string szRecord = std::string(kMonPnpSlotRecord).substr(strlen("<device>"));
    const std::string szAdded = MonPnpListDocument("connected", "<device><pnp>added</pnp>" + szRecord);
    const std::string szRemoved = MonPnpListDocument("disconnected", "<device><pnp>removed</pnp>" + szRecord);
    ASSERT_TRUE(posmonitor->MonitorStart(false));
    EXPECT_EQ(m_heard.Take(), std::vector<std::string>{szAdded});
    EXPECT_EQ(OsTestLogCount("usbpnp>>> pnp.list update detected"), 1u);
    const struct {
        const char *szStep;
        std::string szDocument;
    } aSteps[] = {
        {"remove", szRemoved},
        {"add", szAdded},
    };
    for (const auto &step : aSteps) {
        SCOPED_TRACE(step.szStep);
        ASSERT_EQ(ostestpeer.Ask(step.szStep), "done");
        ASSERT_TRUE(m_heard.WaitForDocuments(1));
        EXPECT_EQ(m_heard.Take(), std::vector<std::string>{step.szDocument});
    }
    posmonitor->MonitorStop();
    EXPECT_EQ(ostestpeer.End(), 0);
}
