// A client setting its model's filter against a fake scanner service that
// answers through the filters and lists folders, and pairing with network
// scanners served on loopback addresses.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "event.h"
#include "os_coscfg.h"
#include "os_coscfginfo.h"
#include "os_coscfgswitch.h"
#include "os_cosmem.h"
#include "os_cosresource.h"
#include "os_testenv.h"
#include "os_testfakeservice.h"
#include "os_testhttp.h"
#include "os_testhttpscanner.h"
#include "os_testpeer.h"
#include "stillimage.h"
#include "usb/devicelist/os_cosdevicelist.h"
#include "usb/monitor/os_cosmonitor.h"
#include "usb/monitor/os_cosmonitorfilterset.h"
#include "usb/monitor/os_cosusbhttpurl.h"
#include "usb/session/os_cosusbmonitorport.h"

namespace {

// Model folder name. Filter files are Filters() + "/zq1" + extension, and zq10.filter in the
// remove test shares this prefix.
constexpr char kFsModel[] = "zq1";
// Argument the test passes to its copy of the program; when OsTestPeerArgs finds it, the test is
// running inside that copy.
constexpr char kFsOwnConfigMark[] = "--filterset-own-config";
// Waits the fake service meets at once; those that must run out are cut.
constexpr OsMonitorFilterSetWaits kFsWaits = {10000, 10000, 10000, 5};
// The same waits with 300 in place of 10000, for cases where the service stays silent and a wait
// must run out, so the call returns sooner.
constexpr OsMonitorFilterSetWaits kFsRunOutWaits = {300, 300, 300, 5};

// The installed driver of the scanners the tests pair with, on every wire.
const std::string kFsDriver =
    "<x><devdevicelist><devicelist>"
    "<device><group>models</group><devicetype>adf</devicetype><model>ZQ-1</model><folder>zq1</folder>"
    "<zqscannerservice>true</zqscannerservice><usb><vid>0x1234</vid><pid>0x5678</pid></usb></device>"
    "<device><group>models</group><devicetype>adf</devicetype><model>ZQ-1</model><folder>zq1</folder>"
    "<zqscannerservice>true</zqscannerservice><ether><vid>0x1234</vid><pid>0x5678</pid>"
    "<eventportin>7003</eventportin></ether></device>"
    "</devicelist></devdevicelist></x>";

// A chosen network scanner as a set-up client hands it over, with this
// PC's side of the connection filled in.
const std::string kFsChosen = "<devicelist><device><model>T1</model><folder>zq1</folder><ether><vid>0x4f9</vid>"
                              "<pid>0x60a1</pid><ipv4>192.168.1.20</ipv4><adapterindex>3</adapterindex>"
                              "<lockportin>7001</lockportin><serialnumber>SN1</serialnumber></ether>"
                              "<ssidadhoc>%s</ssidadhoc></device></devicelist>";

// The configuration a copy of this program carries: a USB feeder that is
// also reachable on the network, a flatbed and a network-only entry.
const std::string kFsOwnConfig =
    "<deviceconfig><devicelist>"
    "<device><devicetype>adf</devicetype><folder>zq1</folder><usenewpnplist>true</usenewpnplist>"
    "<usb><vid>0x1234</vid><pid>0x5678</pid></usb><ether><vid>0x1234</vid><pid>0x5678</pid></ether></device>"
    "<device><devicetype>flatbed</devicetype><folder>zq1</folder><usb><vid>0x1234</vid></usb></device>"
    "<device><devicetype>adf</devicetype><folder>zq1</folder><wifi><vid>0x1234</vid></wifi></device>"
    "</devicelist></deviceconfig>";

// Puts a_szAdhoc in place of the template's single "%s"; for example "true" gives
// <ssidadhoc>true</ssidadhoc>.
std::string FsChosen(const char *a_szAdhoc)
{
    std::string sz = kFsChosen;
    return sz.replace(sz.find("%s"), 2, a_szAdhoc);
}

// Maps a loopback address to the port its test scanner listens on. The lock lets the port hook
// read the map while Serve adds entries or TearDown clears them.
std::mutex s_mutexFsPorts;
std::map<std::string, uint16_t> s_mapFsPorts;

uint16_t FsScannerPort(const char *a_szHost)
{
    std::lock_guard<std::mutex> lock(s_mutexFsPorts);
    auto it = s_mapFsPorts.find(a_szHost);
    return it != s_mapFsPorts.end() ? it->second : 0;
}

// Installed as the host-name hook, so every name lookup fails and the pairing tests reach scanners
// by address only.
bool FsNoHostName(const char *, int32_t, const char *, char *, size_t, int32_t)
{
    return false;
}

class FilterSetTest : public OsTestStartedEnv {
protected:
    void SetUp() override
    {
        OsTestStartedEnv::SetUp();
        SetCfg(OS_CFGTAG_ROOTCOMMONDIRECTORY, PathOf("common"));
        SetCfg(OS_CFGTAG_MODELDIRECTORYREAL, kFsModel);
        std::filesystem::create_directories(Filters());
        std::filesystem::create_directories(Lists());
        // Scanners on loopback answer plain HTTP.
        std::filesystem::create_directories(PathOf("sysroot/usr/lib/zorva/common"));
        OsTestWriteFile(PathOf("sysroot/usr/lib/zorva/common/const.ini"), "\ntlssecuritylevel=0\n");
        // Reset here and again in TearDown, so no switch set by one test reaches another.
        OsCfgSwitchesReset();
        // Every call in the fixture uses kFsWaits unless a test installs kFsRunOutWaits; TearDown
        // puts back nullptr.
        OsMonitorFilterSetWaitsSet(&kFsWaits);
        g_pfnOsUsbHttpPort = FsScannerPort;
        // exchange returns the hook that was in place, which TearDown restores.
        m_pfnHostName = g_pfnOsUsbResolveHostName.exchange(FsNoHostName);
        // The set-up client knows the installed drivers.
        SetCfg(OS_CFGTAG_SYSTEMDIRECTORY, PathOf("sys"));
        std::string szLib = PathOf("sys/zq1/lib");
        std::filesystem::create_directories(szLib);
        // The driver library is a copy of ZVS_TESTDEVICE with its DEVICECONFIG resource replaced
        // by kFsDriver: the same ZQ-1 model on USB and on Ethernet.
        std::filesystem::copy_file(ZVS_TESTDEVICE, szLib + "/device.so");
        std::string szDriver = kFsDriver;
        COsResource osresource;
        ASSERT_EQ(OS_STS_SUCCESS,
                  osresource.ReadWrite((szLib + "/device.so").c_str(), "DEVICECONFIG", OS_RESOURCE_TYPE_RCDATA,
                                       static_cast<uint32_t>(szDriver.size()), szDriver.data(), 0, nullptr));
        // Set-up mode with an empty device list; the tests call only FilterSet on it.
        m_posmonitor = std::make_unique<COsMonitor>(OS_MONITORMODE_SETUP, "<devicelist></devicelist>", "client",
                                                    nullptr, nullptr, false, nullptr, 0, false, false);
    }
    void TearDown() override
    {
        // The monitor is destroyed first, while the hooks and waits it used are still in place.
        m_posmonitor.reset();
        OsMonitorFilterSetWaitsSet(nullptr);
        OsPlatStillImageSetFakeQueue(nullptr);
        g_pfnOsUsbHttpPort = nullptr;
        g_pfnOsUsbResolveHostName = m_pfnHostName;
        OsCfgSwitchesReset();
        {
            std::lock_guard<std::mutex> lock(s_mutexFsPorts);
            s_mapFsPorts.clear();
        }
        OsTestStartedEnv::TearDown();
    }

    std::string Filters() const
    {
        return PathOf("common/zqscannerservice/filters");
    }
    std::string Lists() const
    {
        return PathOf("common/zqscannerservice/lists");
    }
    std::string FilterFile(const char *a_szExtension) const
    {
        return Filters() + "/" + kFsModel + a_szExtension;
    }

    // One call with the fake service answering; the service's transcript,
    // checked for violations and for the markers a call must not leave.
    EOSSTS Set(const OsTestFakeScript &a_script, const char *a_szDeviceList, const char *a_szPairingId,
               const char *a_szWriteOnly, std::string *a_pszPnpList, std::vector<std::string> *a_pvszTranscript)
    {
        OsTestFakeService service(Filters(), Lists(), kFsModel, a_script);
        // Starts non-null. After the call, a null result is reported as "(null)", and a string
        // result is copied and then freed with OsMemFree.
        char *pszPnpList = reinterpret_cast<char *>(1);
        EOSSTS eossts = m_posmonitor->FilterSet(a_szDeviceList, a_szPairingId, a_szWriteOnly,
                                                a_pszPnpList != nullptr ? &pszPnpList : nullptr, nullptr, nullptr);
        // Stopped before its transcript and violations are read, and before the marker checks.
        service.Stop();
        if (a_pszPnpList != nullptr) {
            *a_pszPnpList = pszPnpList != nullptr ? pszPnpList : "(null)";
            if (pszPnpList != nullptr) {
                OsMemFree(pszPnpList, __FILE__, __LINE__, 0);
            }
        }
        // Whatever the result, none of the model's .pi, .pistatus or .pifilterset files may
        // remain.
        for (const char *pszMarker : {".pi", ".pistatus", ".pifilterset"}) {
            EXPECT_FALSE(OsTestExists(FilterFile(pszMarker))) << pszMarker << " left behind";
        }
        EXPECT_TRUE(service.Violations().empty()) << ::testing::PrintToString(service.Transcript());
        if (a_pvszTranscript != nullptr) {
            *a_pvszTranscript = service.Transcript();
        }
        return eossts;
    }

    // A scanner on its own loopback address, reached through the port hook.
    void Serve(OsTestHttpScanner *a_pscanner, std::unique_ptr<OsTestHttpScannerNet> *a_ppnet, const char *a_szAddress)
    {
        *a_ppnet = std::make_unique<OsTestHttpScannerNet>(*a_pscanner, a_szAddress);
        std::lock_guard<std::mutex> lock(s_mutexFsPorts);
        // Registered under the address, so FsScannerPort sends requests for that address to this
        // scanner's port.
        s_mapFsPorts[a_szAddress] = (*a_ppnet)->Port();
    }

    std::unique_ptr<COsMonitor> m_posmonitor;
    PFNOSUSBRESOLVEHOSTNAME m_pfnHostName = nullptr;
};

// Matches a whole transcript line exactly, such as "pistatus busy".
bool FsContains(const std::vector<std::string> &a_vsz, const std::string &a_sz)
{
    for (const std::string &sz : a_vsz) {
        if (sz == a_sz) {
            return true;
        }
    }
    return false;
}

} // namespace

// A pairing id's candidates: codes read leniently as addresses, anything
// else taken as a host name, eight at most.
TEST(FilterSetPairingTest, CandidatesOfAPairingId)
{
    // Traces: "7fooooOl" reads o and O as 0 and l as 1, giving 7f000001 and so 127.0.0.1.
    // "C0A8O1I4" gives C0A80114, which is 192.168.1.20. A longer code uses its first eight digits,
    // seven digits or a point make a host name, and a 200-character token is cut to 127.
    struct {
        const char *szName;
        std::string szId;
        std::vector<std::string> vszCandidates;
    } aCases[] = {
        {"blanks before a host name", "         scanner1", {"scanner1"}},
        {"a code, o and l read as digits", "7fooooOl", {"127.0.0.1"}},
        {"upper-case O and I", "C0A8O1I4", {"192.168.1.20"}},
        {"longer code: its first eight digits", "c0a80114ffff", {"192.168.1.20"}},
        {"seven digits are a host name", "c0a8011", {"c0a8011"}},
        {"a point makes a host name", "c0a80114.local", {"c0a80114.local"}},
        {"a name of code letters reads as a code", "deadbeef", {"222.173.190.239"}},
        {"only eight", "a b c d e f g h i", {"a", "b", "c", "d", "e", "f", "g", "h"}},
        {"a long token is cut to its slot", std::string(200, 'x'), {std::string(127, 'x')}},
        {"nothing", "   ", {}},
    };
    for (const auto &c : aCases) {
        SCOPED_TRACE(c.szName);
        // Room for OS_MONITOR_CANDIDATES candidates of OS_MONITOR_CANDIDATESIZE bytes each; only
        // the returned count of slots is read.
        char aszCandidate[OS_MONITOR_CANDIDATES][OS_MONITOR_CANDIDATESIZE];
        int lCount = OsMonitorPairingCandidates(c.szId.c_str(), aszCandidate);
        std::vector<std::string> vsz(aszCandidate, aszCandidate + lCount);
        EXPECT_EQ(c.vszCandidates, vsz);
    }
}

// The USB filter keeps the document feeders among the USB entries only.
TEST(FilterSetPairingTest, UsbFilterTextKeepsUsbFeedersOnly)
{
    std::string szFilter;
    bool blNetwork = false;
    // Of kFsOwnConfig's three entries, only the USB feeder is kept, and without its usenewpnplist
    // element. The flatbed and the wifi-only entry are dropped, and blNetwork comes back true.
    ASSERT_TRUE(OsMonitorUsbFilterText(kFsOwnConfig.c_str(), &szFilter, &blNetwork));
    EXPECT_TRUE(blNetwork);
    EXPECT_EQ("<devicelist><device><devicetype>adf</devicetype><folder>zq1</folder><usb><vid>0x1234</vid><pid>0x5678"
              "</pid></usb><ether><vid>0x1234</vid><pid>0x5678</pid></ether></device></devicelist>",
              szFilter);
    // An unterminated list and a text without a device list are both refused.
    EXPECT_FALSE(OsMonitorUsbFilterText("<devicelist><device>", &szFilter, &blNetwork));
    EXPECT_FALSE(OsMonitorUsbFilterText("<usb/>", &szFilter, &blNetwork));
}

// The chosen device goes through an empty filter first, so the service
// drops the old scanners, and loses this PC's side of the connection.
TEST_F(FilterSetTest, ChosenDeviceBouncesTheFilterWithoutThisPcsSide)
{
    // With ssidadhoc false, the serial number stays and the address, adapter index and lock port
    // are emptied. With true, the address and lock port stay and only the adapter index is
    // emptied.
    struct {
        const char *szAdhoc;
        const char *szKept;
        const char *szEmptied;
    } aCases[] = {
        {"false", "<serialnumber>SN1</serialnumber>",
         "<ipv4></ipv4><adapterindex></adapterindex><lockportin></lockportin>"},
        {"true", "<ipv4>192.168.1.20</ipv4><adapterindex></adapterindex><lockportin>7001</lockportin>",
         "<adapterindex></adapterindex>"},
    };
    for (const auto &c : aCases) {
        SCOPED_TRACE(c.szAdhoc);
        // A listed scanner makes the client wait for the service's bounce.
        OsTestWriteFile(Lists() + "/" + kFsModel + ".pnp.list", FsChosen("old"));
        std::vector<std::string> vszTranscript;
        // Uses an empty script and writeonly "false". The transcript must open with the empty
        // filter and end with the list naming the scanner.
        EXPECT_EQ(OS_STS_SUCCESS, Set({}, FsChosen(c.szAdhoc).c_str(), "", "false", nullptr, &vszTranscript));
        std::string szFilter = OsTestReadFile(FilterFile(".filter"));
        EXPECT_NE(szFilter.find(c.szKept), std::string::npos) << szFilter;
        EXPECT_NE(szFilter.find(c.szEmptied), std::string::npos) << szFilter;
        ASSERT_GE(vszTranscript.size(), 3U);
        EXPECT_EQ("filter empty", vszTranscript[0]);
        EXPECT_EQ("pnp.list listed", vszTranscript.back());
    }
}

// A list that does not fit is refused whole rather than cut into a broken
// filter; a service that never lists the scanner runs the call out.
TEST_F(FilterSetTest, ChosenDeviceFailsWhenTooLongOrNeverListed)
{
    // 128 KiB of blanks between the tags; the call fails with OS_STS_NOMEMORY before any .filter
    // file is written.
    std::string szLong = "<devicelist>" + std::string(128 * 1024, ' ') + "</devicelist>";
    EXPECT_EQ(OS_STS_NOMEMORY, Set({}, szLong.c_str(), "", "false", nullptr, nullptr));
    EXPECT_FALSE(OsTestExists(FilterFile(".filter")));
    EXPECT_TRUE(OsTestLogContains("E event>>> COsMonitor::FilterSet: device list too long...<"));

    OsMonitorFilterSetWaitsSet(&kFsRunOutWaits);
    OsTestFakeScript script;
    // The service never updates the .pnp.list, so with the short waits the call ends with
    // OS_STS_FILENOTFOUND.
    script.pnplist = OsTestFakeAnswer::Silence;
    EXPECT_EQ(OS_STS_FILENOTFOUND, Set(script, FsChosen("false").c_str(), "", "false", nullptr, nullptr));
    EXPECT_TRUE(OsTestLogContains("E event>>> COsMonitor::FilterSet: .pnp.list file never got updated..."));
}

// Removing deletes every file of the model and nothing else; without a
// model name nothing is deleted at all.
TEST_F(FilterSetTest, RemoveDeletesTheModelsFilesOnly)
{
    // zq10.filter starts with the model name, so its survival shows that only exactly zq1 plus an
    // extension is deleted.
    for (const char *pszName : {"zq1.filter", "zq1.inquiry", "zq1.buttons", "zq10.filter"}) {
        OsTestWriteFile(Filters() + "/" + pszName, "x");
    }
    std::vector<std::string> vszTranscript;
    // An empty device list asks for removal.
    EXPECT_EQ(OS_STS_SUCCESS, Set({}, "", "", "false", nullptr, &vszTranscript));
    EXPECT_FALSE(OsTestExists(FilterFile(".filter")));
    EXPECT_FALSE(OsTestExists(FilterFile(".inquiry")));
    EXPECT_FALSE(OsTestExists(FilterFile(".buttons")));
    EXPECT_TRUE(OsTestExists(Filters() + "/zq10.filter"));

    // With an empty model name the call fails, and even a file named just ".filter" stays.
    SetCfg(OS_CFGTAG_MODELDIRECTORYREAL, "");
    OsTestWriteFile(Filters() + "/.filter", "x");
    EXPECT_EQ(OS_STS_FAIL, Set({}, "", "", "false", nullptr, nullptr));
    EXPECT_TRUE(OsTestExists(Filters() + "/.filter"));
    EXPECT_TRUE(OsTestExists(Filters() + "/zq10.filter"));
}

// The display data are the user's files beside the filters, replaced whole:
// a link at their place is replaced, not written through.
TEST_F(FilterSetTest, DisplayDataReplaceTheUsersFilesNeverThroughALink)
{
    std::string szUser = COsCfg::InfoGetString(OS_CFGINFO_OS_USERNAME, 0, false);
    // The user name becomes part of the display files' names, so the test needs a plain one.
    if (!OsUsbIsPlainName(szUser.c_str())) {
        GTEST_SKIP() << "this user's name is no plain name";
    }
    // Nine bytes with an embedded NUL, so the string is built with its length; the copied image
    // must keep every byte.
    OsTestWriteFile(PathOf("image.png"), std::string("\x89PNG\0data", 9));
    OsTestWriteFile(PathOf("outside"), "keep");
    std::string szString = Filters() + "/" + szUser + ".displaystring";
    // The display string's place holds a link to outside. After the call, outside still reads
    // "keep" and the place holds a regular file with "Hello".
    std::filesystem::create_symlink(PathOf("outside"), szString);
    OsTestFakeService service(Filters(), Lists(), kFsModel, {});
    EXPECT_EQ(OS_STS_SUCCESS, m_posmonitor->FilterSet(FsChosen("false").c_str(), "", "false", nullptr,
                                                      PathOf("image.png").c_str(), "Hello"));
    EXPECT_EQ("keep", OsTestReadFile(PathOf("outside")));
    EXPECT_FALSE(std::filesystem::is_symlink(szString));
    EXPECT_EQ("Hello", OsTestReadFile(szString));
    EXPECT_EQ(std::string("\x89PNG\0data", 9), OsTestReadFile(Filters() + "/" + szUser + ".displayimage"));

    // A missing image and an empty string still give OS_STS_SUCCESS, with an error logged.
    EXPECT_EQ(OS_STS_SUCCESS, m_posmonitor->FilterSet(FsChosen("true").c_str(), "", "false", nullptr,
                                                      PathOf("missing.png").c_str(), ""));
    service.Stop();
    EXPECT_TRUE(service.Violations().empty()) << ::testing::PrintToString(service.Transcript());
    EXPECT_TRUE(OsTestLogContains("E event>>> COsMonitor::FilterSet: Error getting displaystring or displayimage...<"));
}

// Pairing: the first candidate that answers as a scanner is the one; a
// stale address (nothing there, or no settings it can read) is skipped.
TEST_F(FilterSetTest, PairingFindsTheScannerAfterStaleCandidates)
{
    OsTestHttpScanner scannerStale;
    std::unique_ptr<OsTestHttpScannerNet> pnetStale;
    scannerStale.Script(OsTestHttpEndpoint::Settings,
                        {OsTestHttpAnswerReply(200, OsTestHttpStatusJson(OsTestHttpStatusDoc::Malformed))});
    Serve(&scannerStale, &pnetStale, "127.0.0.3");
    OsTestHttpScanner scanner;
    std::unique_ptr<OsTestHttpScannerNet> pnet;
    scanner.Script(OsTestHttpEndpoint::Settings,
                   {OsTestHttpAnswerReply(200, OsTestHttpStatusJson(OsTestHttpStatusDoc::Serial))});
    Serve(&scanner, &pnet, "127.0.0.2");
    OsTestHttpScanner scannerError;
    std::unique_ptr<OsTestHttpScannerNet> pnetError;
    scannerError.Script(OsTestHttpEndpoint::Settings, {OsTestHttpAnswerReply(404, "{}")});
    Serve(&scannerError, &pnetError, "127.0.0.4");

    std::string szPnpList;
    std::vector<std::string> vszTranscript;
    // 7f000004 answers 404 (a result of 0 all the same), 127.0.0.5 nothing.
    const char *pszId = "7f000004 127.0.0.5 127.0.0.3 7FOOOOO2 127.0.0.4";
    EXPECT_EQ(OS_STS_BUSY, Set({OsTestFakeAnswer::Success, OsTestFakeAnswer::Success, OsTestFakeAnswer::Busy, "", ""},
                               nullptr, pszId, "false", &szPnpList, &vszTranscript));
    EXPECT_EQ(1U, scannerStale.Count(OsTestHttpEndpoint::Settings));
    EXPECT_EQ(1U, scanner.Count(OsTestHttpEndpoint::Settings));
    // The serial number came with the settings, so the status endpoint is never asked.
    EXPECT_EQ(0U, scanner.Count(OsTestHttpEndpoint::Status));
    EXPECT_EQ(1U, scannerError.Count(OsTestHttpEndpoint::Settings));
    EXPECT_TRUE(OsTestLogContains("event>>> COsMonitor::FilterSet: match found...<127.0.0.2>"));
    EXPECT_TRUE(
        OsTestLogContains("E event>>> COsMonitor::FilterSet: HttpRequest failed...<0> <404> <http://127.0.0.4:"));
    EXPECT_TRUE(FsContains(vszTranscript, "pistatus busy"));
    EXPECT_NE(szPnpList.find("<serialnumber><![CDATA[SN0001]]></serialnumber>"), std::string::npos) << szPnpList;
    EXPECT_TRUE(scannerStale.Violations().empty());
    EXPECT_TRUE(scanner.Violations().empty());
}

// The scanner's answer to the registration decides: "fail" is a failure,
// and neither "success" nor silence hides a filter the service never served.
TEST_F(FilterSetTest, RegistrationAnswersDecideTheResult)
{
    OsTestHttpScanner scanner;
    std::unique_ptr<OsTestHttpScannerNet> pnet;
    scanner.Script(OsTestHttpEndpoint::Settings,
                   {OsTestHttpAnswerReply(200, OsTestHttpStatusJson(OsTestHttpStatusDoc::NoSerial))});
    // The settings hold no serial number, so each call asks the status endpoint, six times over
    // the six cases.
    scanner.Script(
        OsTestHttpEndpoint::Status,
        {OsTestHttpAnswerReply(200, "{\"Status\":{\"SerialNum\":\"SN0002\",\"Vid\":\"0x1234\",\"Pid\":\"0x5678\","
                                    "\"HostName\":\"scanner2\"}}")});
    Serve(&scanner, &pnet, "127.0.0.2");
    struct {
        OsTestFakeAnswer pistatus;
        OsTestFakeAnswer pnplist;
        EOSSTS eossts;
    } aCases[] = {
        {OsTestFakeAnswer::Success, OsTestFakeAnswer::Success, OS_STS_SUCCESS},
        {OsTestFakeAnswer::Busy, OsTestFakeAnswer::Success, OS_STS_BUSY},
        {OsTestFakeAnswer::NotOwner, OsTestFakeAnswer::Success, OS_STS_NOTSUPPORTED},
        {OsTestFakeAnswer::Fail, OsTestFakeAnswer::Success, OS_STS_FAIL},
        {OsTestFakeAnswer::Silence, OsTestFakeAnswer::Success, OS_STS_SUCCESS},
        {OsTestFakeAnswer::Success, OsTestFakeAnswer::Silence, OS_STS_FILENOTFOUND},
    };
    for (const auto &c : aCases) {
        // For example, pistatus answer 2 with pnplist answer 0 gives trace 20, telling the cases
        // apart.
        SCOPED_TRACE(static_cast<int>(c.pistatus) * 10 + static_cast<int>(c.pnplist));
        // The short waits apply only where one answer is silent and a wait must run out.
        OsMonitorFilterSetWaitsSet(c.pistatus == OsTestFakeAnswer::Silence || c.pnplist == OsTestFakeAnswer::Silence
                                       ? &kFsRunOutWaits
                                       : &kFsWaits);
        std::string szPnpList;
        EXPECT_EQ(c.eossts, Set({c.pnplist, OsTestFakeAnswer::Success, c.pistatus, "", ""}, nullptr, "127.0.0.2",
                                "false", &szPnpList, nullptr));
        EXPECT_EQ(c.pnplist == OsTestFakeAnswer::Silence, szPnpList == "(null)") << szPnpList;
    }
    EXPECT_TRUE(OsTestLogContains("E event>>> COsMonitor::FilterSet: .pistatus couldn't read <"));
    EXPECT_EQ(6U, scanner.Count(OsTestHttpEndpoint::Status));

    // An answer too long to be one is not read, whatever its size.
    OsMonitorFilterSetWaitsSet(&kFsWaits);
    OsTestFakeScript script;
    // A .pistatus of 100 characters is logged as too long and as unreadable with 2, and the call
    // still succeeds, as with silence.
    script.szPiStatus = std::string(100, 'b');
    std::string szPnpList;
    EXPECT_EQ(OS_STS_SUCCESS, Set(script, nullptr, "127.0.0.2", "false", &szPnpList, nullptr));
    EXPECT_TRUE(
        OsTestLogContains("E event>>> COsMonitor::FilterSet: file too long...<" + FilterFile(".pistatus") + ">"));
    EXPECT_TRUE(OsTestLogContains("E event>>> COsMonitor::FilterSet: .pistatus couldn't read <" +
                                  FilterFile(".pistatus") + "> 2"));
}

// Without any candidate that answers, the registration goes out with no
// scanner and the service never lists one.
TEST_F(FilterSetTest, PairingWithoutAScannerRunsOut)
{
    OsMonitorFilterSetWaitsSet(&kFsRunOutWaits);
    std::string szPnpList;
    std::vector<std::string> vszTranscript;
    EXPECT_EQ(OS_STS_FILENOTFOUND, Set({}, nullptr, "127.0.0.9", "false", &szPnpList, &vszTranscript));
    EXPECT_EQ("(null)", szPnpList);
    // The filter is an empty device list with a CRLF line break.
    EXPECT_EQ(OsTestReadFile(FilterFile(".filter")), "<devicelist>\r\n</devicelist>");
    EXPECT_TRUE(OsTestLogContains("event>>> COsMonitor::FilterSet: skipping .pistatus check...<"));
}

// The USB set-up reads the program's own device configuration, so it runs
// in a copy of this program that carries one; the copy's failures show on
// this one's error output.
TEST_F(FilterSetTest, UsbSetUpFromTheProgramsOwnConfiguration)
{
    std::vector<std::string> vszArg;
    // In the test process itself the mark is absent. That process copies its own executable,
    // replaces the copy's DEVICECONFIG resource with kFsOwnConfig, runs the copy with the mark and
    // expects exit code 0.
    if (!OsTestPeerArgs(kFsOwnConfigMark, &vszArg)) {
        const std::string szCopy = PathOf("bin/os_filterset");
        std::filesystem::create_directories(PathOf("bin"));
        std::filesystem::copy_file(std::filesystem::canonical("/proc/self/exe"), szCopy);
        std::string szConfig = kFsOwnConfig;
        COsResource osresource;
        ASSERT_EQ(osresource.ReadWrite(szCopy.c_str(), "DEVICECONFIG", OS_RESOURCE_TYPE_RCDATA,
                                       static_cast<uint32_t>(szConfig.size()), szConfig.data(), 0, nullptr),
                  OS_STS_SUCCESS);
        OsTestPeer peer(kFsOwnConfigMark, {}, szCopy);
        EXPECT_EQ(peer.End(), 0) << "the copy's failures are on the error output above";
        // The parent's part ends here; the rest runs only in the copy.
        return;
    }
    // Standard output is sent to the error output, so everything the copy prints shows where the
    // parent's failure message points.
    dup2(STDERR_FILENO, STDOUT_FILENO);
    std::string szUsb;
    bool blNetwork = false;
    // The expected USB filter, computed from the same configuration the copy carries.
    ASSERT_TRUE(OsMonitorUsbFilterText(kFsOwnConfig.c_str(), &szUsb, &blNetwork));
    OsPlatEvent *peventEmpty = nullptr;
    // The event is installed as the fake still-image queue for the whole loop, then unset and
    // closed after it.
    ASSERT_EQ(OS_STS_SUCCESS, OsPlatEventCreate(1, 1, &peventEmpty));
    OsPlatStillImageSetFakeQueue(peventEmpty);
    OsTestFakeScript scriptInquiry;
    // The inquiry is answered with a settings document holding a serial number, and the .pistatus
    // answer is NotOwner.
    scriptInquiry.szInquiry = OsTestHttpStatusJson(OsTestHttpStatusDoc::Serial);
    scriptInquiry.pistatus = OsTestFakeAnswer::NotOwner;
    struct {
        const char *szName;
        const char *szModel;
        const char *szWriteOnly;
        OsTestFakeAnswer answer;
        EOSSTS eossts;
        bool blInquiry;
    } aCases[] = {
        // Nothing waits for the service, which stays silent.
        {"write only", kFsModel, "true", OsTestFakeAnswer::Silence, OS_STS_SUCCESS, false},
        {"a model without inquiry", "zvs_m62xxwn", "false", OsTestFakeAnswer::Success, OS_STS_SUCCESS, false},
        {"inquiry and registration", kFsModel, "false", OsTestFakeAnswer::Success, OS_STS_NOTSUPPORTED, true},
    };
    for (const auto &c : aCases) {
        SCOPED_TRACE(c.szName);
        SetCfg(OS_CFGTAG_MODELDIRECTORYREAL, c.szModel);
        OsTestFakeScript script = scriptInquiry;
        script.pnplist = c.answer;
        script.inquiry = c.answer;
        // The write-only case stays silent on every file. Otherwise .pistatus answers NotOwner,
        // which makes the inquiry case end with OS_STS_NOTSUPPORTED.
        script.pistatus = c.answer == OsTestFakeAnswer::Silence ? c.answer : OsTestFakeAnswer::NotOwner;
        // No list at the start, as after the service's own start.
        std::filesystem::remove(Lists() + "/" + c.szModel + ".pnp.list");
        // Records the log length before the case, so only lines this case logged are searched.
        size_t sizetMark = OsTestLogText().size();
        OsTestFakeService service(Filters(), Lists(), c.szModel, script);
        char *pszPnpList = nullptr;
        EXPECT_EQ(c.eossts, m_posmonitor->FilterSet("<devicelist/>", "", c.szWriteOnly, &pszPnpList, nullptr, nullptr));
        service.Stop();
        std::string szPnpList = pszPnpList != nullptr ? pszPnpList : "";
        OsMemFree(pszPnpList, __FILE__, __LINE__, 0);
        EXPECT_TRUE(service.Violations().empty()) << ::testing::PrintToString(service.Transcript());
        std::string szLog = OsTestLogText().substr(sizetMark);
        // Only the inquiry case bounces the USB filter and logs the USB answer.
        EXPECT_EQ(c.blInquiry,
                  szLog.find("event>>> COsMonitor::FilterSet: bounce 1 of 2 (usb)...") != std::string::npos);
        EXPECT_EQ(c.blInquiry, szLog.find("event>>> COsMonitor::FilterSet: USB <{") != std::string::npos);
        // Without inquiry, the returned list and the written .filter are both the plain USB filter
        // text; with inquiry, the list gains an ether entry.
        if (!c.blInquiry) {
            EXPECT_EQ(szUsb, szPnpList);
            EXPECT_EQ(szUsb, OsTestReadFile(Filters() + "/" + c.szModel + ".filter"));
        } else {
            EXPECT_NE(szPnpList.find("<ether>"), std::string::npos) << szPnpList;
        }
        for (const char *pszMarker : {".pi", ".pistatus", ".pifilterset"}) {
            EXPECT_FALSE(OsTestExists(Filters() + "/" + c.szModel + pszMarker)) << pszMarker;
        }
    }
    // At least one case logged this wait line with status 0.
    EXPECT_TRUE(OsTestLogContains("event>>> COsMonitor::FilterSet: CMP_WaitNoPendingInstallEvents after...status=0"));
    OsPlatStillImageSetFakeQueue(nullptr);
    OsPlatEventClose(peventEmpty);
}
