// Panel-button presses reaching a client monitor (mode 3): the "events"
// entries of a pnp.list change text and the lines of the model's events
// file become "<callback>" documents; an event older than the process is
// dropped; a press starts its program only from a file this user or root
// wrote, and only once in the process.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "os_coscfg.h"
#include "os_coscfgswitch.h"
#include "os_cosfile.h"
#include "os_costhread.h"
#include "os_costime.h"
#include "os_testenv.h"
#include "os_testmonitorclient.h"
#include "usb/devicelist/os_cosdevicelist.h"
#include "usb/discovery/os_cosdnsresolver.h"
#include "usb/monitor/os_cosbuttonevents.h"
#include "usb/monitor/os_cosmonitor.h"
#include "usb/session/os_cosusbpolicy.h"

namespace {

// The service's list of the model, as it names the scanner to clients.
constexpr char kMonBtnDevice[] = "<device><group>models</group><devicetype>adf</devicetype><folder>zq1</folder>"
                                 "<usb><vid>4d1</vid><pid>2b</pid><serialnumber>S1</serialnumber></usb></device>";
constexpr char kMonBtnUser[] = "u<1>";
constexpr char kMonBtnUserXml[] = "u&lt;1&gt;";
constexpr char kMonBtnStarted[] = "usbpnp>>> program started";

std::atomic<int64_t> s_s64MonBtnNow{0};

int64_t MonBtnNow()
{
    return s_s64MonBtnNow.load();
}

std::string MonBtnLine(int64_t a_s64Time, const char *a_szEvent, const char *a_szSource = "ADF",
                       const char *a_szUser = kMonBtnUser, const char *a_szOwner = "C:/Users/ann")
{
    return OsButtonEventsLine(OsButtonEvent{a_s64Time, a_szUser, a_szOwner, "/p", "pc", a_szSource, a_szEvent, 1});
}

std::string MonBtnNotice(const std::string &a_szUserXml = kMonBtnUserXml)
{
    return "<callback><event>monitoring</event><username><![CDATA[" + a_szUserXml + "]]></username></callback>";
}

std::string MonBtnButton(const std::string &a_szButton, const std::string &a_szSource = "adf",
                         const std::string &a_szOwner = "C:/Users/ann", const std::string &a_szUserXml = kMonBtnUserXml)
{
    return "<callback><event>button</event><username><![CDATA[" + a_szUserXml + "]]></username><owner><![CDATA[" +
           a_szOwner + "]]></owner><source>" + a_szSource + "</source><button>" + a_szButton + "</button></callback>";
}

// A pnp.list change text with one entry of the listed scanner.
std::string MonBtnChange(const char *a_szPnp, const std::string &a_szMore = "")
{
    return std::string("<pnpchange>\n<device><pnp>") + a_szPnp + "</pnp>" + (kMonBtnDevice + strlen("<device>")) +
           "</pnpchange>" + a_szMore;
}

std::string MonBtnPress(const std::string &a_szStamp, const char *a_szButton = "3")
{
    return std::string("<pnpchange>\n<device><pnp>events</pnp><group>models</group><devicetype>adf</devicetype>"
                       "<folder>zq1</folder><usb><vid>4d1</vid><pid>2b</pid><serialnumber>S1</serialnumber></usb>"
                       "<events>{}</events><timestamp>") +
           a_szStamp + "</timestamp><buttonnumber>" + a_szButton + "</buttonnumber></device></pnpchange>";
}

std::string MonBtnPnpListButton(const std::string &a_szButtonXml)
{
    return std::string("<callback>\n\t<event>button</event>\n\t<username><![CDATA[") + OS_TEST_MONITOR_USERXML +
           "]]></username>\t<button>" + a_szButtonXml + "</button>\n</callback>";
}

class MonBtnTest : public OsTestMonitorClientEnv {
protected:
    void SetUp() override
    {
        OsTestMonitorClientEnv::SetUp();
        std::filesystem::create_directories(PathOf("out"));
        m_s64Start = OsThreadGetProcessStartTime(0);
        ASSERT_GT(m_s64Start, 0);
        s_s64MonBtnNow = m_s64Start + 100;
        OsTimeSetSecondsSource(MonBtnNow);
    }
    void TearDown() override
    {
        OsTimeSetSecondsSource(nullptr);
        OsButtonEventsResetPresses();
        OsTestMonitorClientEnv::TearDown();
    }

    void WriteList(const std::string &a_szText = std::string("<devicelist>\r\n\t") + kMonBtnDevice +
                                                 "\r\n</devicelist>\r\n")
    {
        OsTestWriteFile(Lists() + "/zq1.pnp.list", a_szText);
    }

    // One button whose program, a copy of touch, marks out/<name>; the
    // file as the set-up client leaves it, writable by its owner only.
    void WriteButtons(const std::string &a_szName)
    {
        if (!OsTestExists(PathOf("prog"))) {
            std::filesystem::copy_file("/usr/bin/touch", PathOf("prog"));
        }
        const std::string szButtons = Filters() + "/zq1.buttons";
        OsTestWriteFile(szButtons, "<buttons><button><buttonnumber>3</buttonnumber><program>" + PathOf("prog") +
                                       "</program><owner>any</owner><argument>" + PathOf("out/" + a_szName) +
                                       "</argument></button></buttons>");
        ASSERT_EQ(chmod(szButtons.c_str(), 0644), 0);
    }

    // The child runs on its own: its mark appears within a bounded wait.
    bool Marked(const std::string &a_szName) const
    {
        for (int i = 0; i < 500 && !OsTestExists(PathOf("out/" + a_szName)); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return OsTestExists(PathOf("out/" + a_szName));
    }

    // Sets the allowance (null leaves it) and the clock, then hands on an
    // event; checks the line it logged, when one is given.
    void Judge(int32_t a_lTag, const char *a_szAllowance, int64_t a_s64Now, const std::string &a_szLog,
               const std::function<void()> &a_fnEvent)
    {
        if (a_szAllowance != nullptr) {
            SetCfg(a_lTag, a_szAllowance);
        }
        s_s64MonBtnNow = a_s64Now;
        size_t sizetLines = a_szLog.empty() ? 0 : OsTestLogCount(a_szLog);
        a_fnEvent();
        if (!a_szLog.empty()) {
            EXPECT_EQ(OsTestLogCount(a_szLog) - sizetLines, 1u);
        }
    }

    // Hands on one press; checks the line it logged and whether its
    // program started.
    void ExpectLaunch(const std::function<void()> &a_fnPress, const char *a_szLog, bool a_blStarted,
                      const std::string &a_szMark)
    {
        size_t sizetLines = a_szLog != nullptr ? OsTestLogCount(a_szLog) : 0;
        size_t sizetStarted = OsTestLogCount(kMonBtnStarted);
        a_fnPress();
        if (a_szLog != nullptr) {
            EXPECT_EQ(OsTestLogCount(a_szLog) - sizetLines, 1u);
        }
        EXPECT_EQ(OsTestLogCount(kMonBtnStarted) - sizetStarted, a_blStarted ? 1u : 0u);
        if (a_blStarted) {
            EXPECT_TRUE(Marked(a_szMark));
        }
    }

    int64_t m_s64Start = 0;
};

} // namespace

// A pnp.list press counts when its stamp plus the window reaches the
// process's start, computed signed; an older one only while the clock reads
// earlier than that start. Its button number is escaped anew.
TEST_F(MonBtnTest, PnpListPressesKeepToTheWindow)
{
    ASSERT_STREQ(OsCfgText(OS_CFGTAG_FORCEBUTTONTIMESTAMPWINDOW), "10");
    const int64_t s64Start = m_s64Start;
    const std::string szLater = std::to_string(s64Start + 100);
    const std::string szEarlier = std::to_string(s64Start - 100);
    const std::string szProcess = " process=" + std::to_string(s64Start);
    struct {
        const char *szWhat;
        const char *szWindow; // null: as configured by default
        std::string szStamp;
        int64_t s64Now;
        bool blHeard;
        std::string szLine; // empty: none expected
    } aCases[] = {
        {"10 s before", nullptr, std::to_string(s64Start - 10), s64Start + 100, true, ""},
        {"11 s before", nullptr, std::to_string(s64Start - 11), s64Start + 100, false,
         "event>>> We spotted an event older than our process, skipping it...curr=" + szLater + szProcess +
             " event=" + std::to_string(s64Start - 11) + " window=10"},
        {"11 s before, the clock set back", nullptr, std::to_string(s64Start - 11), s64Start - 100, true,
         "so we're accepting the event...curr=" + szEarlier + szProcess + " event=" + std::to_string(s64Start - 11) +
             " window=10"},
        {"a negative window", "-5", std::to_string(s64Start + 4), s64Start + 100, false, " window=-5"},
        {"a hexadecimal window", "0x10", std::to_string(s64Start - 16), s64Start + 100, true, ""},
        {"no number", "10", "soon", s64Start + 100, false, "skipping it...curr=" + szLater + szProcess + " event=0 "},
        {"a stamp before 1970", "10", "-100", s64Start + 100, false, "event=18446744073709551516 window=10"},
        {"the latest stamp", "10", "9223372036854775807", s64Start + 100, true, ""},
        {"the earliest stamp, a negative window", "-5", "-9223372036854775808", s64Start + 100, false, " window=-5"},
    };
    COsMonitor *posmonitor = Client(false);
    posmonitor->MonitorPnpListChange(MonBtnChange("added").c_str());
    m_heard.Take();
    for (const auto &c : aCases) {
        SCOPED_TRACE(c.szWhat);
        Judge(OS_CFGTAG_FORCEBUTTONTIMESTAMPWINDOW, c.szWindow, c.s64Now, c.szLine, [&] {
            posmonitor->MonitorPnpListChange(MonBtnPress(c.szStamp, "3&lt;x&gt;").c_str());
            std::vector<std::string> aszHeard;
            if (c.blHeard) {
                aszHeard.push_back(MonBtnPnpListButton("3&lt;x&gt;"));
            }
            EXPECT_EQ(m_heard.Take(), aszHeard);
        });
    }
}

// An event line counts when its stamp plus the grace period (the defaults
// table's second, when unset) reaches the process's start; the monitoring
// notice goes out before the age is judged, and a monitoring marker counts
// from the process's start however old it is.
TEST_F(MonBtnTest, EventLinesKeepToTheGracePeriod)
{
    ASSERT_STREQ(OsCfgText(OS_CFGTAG_FORCEBUTTONEVENTGRACEPERIOD), "1");
    const int64_t s64Start = m_s64Start;
    const std::string szDropped = "eventp>>> We spotted an event older than our process, skipping it...";
    const std::string szClockBack = "event>>> We spotted an event older than our process, but the current time is "
                                    "less than our process start time, so we're accepting the event...";
    struct {
        const char *szWhat;
        const char *szGrace; // null: as configured by default
        std::string szLine;
        int64_t s64Now;
        std::vector<std::string> aszHeard;
        std::string szLog; // empty: none expected
    } aCases[] = {
        {"1 s before", nullptr, MonBtnLine(s64Start - 1, "3"), s64Start + 100, {MonBtnNotice(), MonBtnButton("3")}, ""},
        {"no grace, 1 s before", "0", MonBtnLine(s64Start - 1, "3"), s64Start + 100, {MonBtnNotice()}, szDropped},
        {"no grace, the clock set back",
         "0",
         MonBtnLine(s64Start - 1, "3"),
         s64Start - 100,
         {MonBtnNotice(), MonBtnButton("3")},
         szClockBack},
        {"no grace, at the start",
         "0",
         MonBtnLine(s64Start, "3"),
         s64Start + 100,
         {MonBtnNotice(), MonBtnButton("3")},
         ""},
        {"a negative grace", "-1", MonBtnLine(s64Start, "3"), s64Start + 100, {MonBtnNotice()}, szDropped},
        {"a marker of long ago", "0", OsButtonEventsMarker(1, kMonBtnUser), s64Start + 100, {MonBtnNotice()}, ""},
    };
    WriteList();
    for (const auto &c : aCases) {
        SCOPED_TRACE(c.szWhat);
        Judge(OS_CFGTAG_FORCEBUTTONEVENTGRACEPERIOD, c.szGrace, c.s64Now, c.szLog, [&] {
            COsMonitor *posmonitor = Client(true);
            EXPECT_EQ(posmonitor->MonitorNewPnpListRegistercallback(c.szLine.c_str()), OS_STS_SUCCESS);
            EXPECT_EQ(m_heard.Take(), c.aszHeard);
        });
    }
}

// A button's number leads the Event text; any other event is named by
// it. Source and Event arrive lower-cased, every value decoded from JSON
// and escaped for XML, so that no value adds an element; one monitoring
// notice goes before the first other line, none before a marker.
TEST_F(MonBtnTest, EventLinesBecomeDocumentsWithEveryValueEscaped)
{
    const int64_t s64Now = m_s64Start + 50;
    const std::string szNow = std::to_string(s64Now);
    struct {
        const char *szWhat;
        std::vector<std::string> aszLines;
        std::vector<std::string> aszHeard;
    } aCases[] = {
        {"a button, then another",
         {MonBtnLine(s64Now, "3"), MonBtnLine(s64Now, "4", "Flatbed")},
         {MonBtnNotice(), MonBtnButton("3"), MonBtnButton("4", "flatbed")}},
        {"leading digits", {MonBtnLine(s64Now, "12abc")}, {MonBtnNotice(), MonBtnButton("12abc")}},
        {"another event with a source",
         {MonBtnLine(s64Now, "PaperJam", "Flatbed")},
         {MonBtnNotice(),
          "<callback><event>paperjam</event><username><![CDATA[u&lt;1&gt;]]></username><source>flatbed</source>"
          "</callback>"}},
        {"no source",
         {MonBtnLine(s64Now, "CoverOpen", "")},
         {MonBtnNotice(), "<callback><event>coveropen</event><username><![CDATA[u&lt;1&gt;]]></username></callback>"}},
        {"zero is no button",
         {MonBtnLine(s64Now, "0", "")},
         {MonBtnNotice(), "<callback><event>0</event><username><![CDATA[u&lt;1&gt;]]></username></callback>"}},
        {"markup in every value",
         {MonBtnLine(s64Now, "3</button><event>connected", "<ADF>", "a]]><b>&c", "o]]><x>")},
         {MonBtnNotice(OS_TEST_MONITOR_USERXML), MonBtnButton("3&lt;/button&gt;&lt;event&gt;connected", "&lt;adf&gt;",
                                                              "o]]&gt;&lt;x&gt;", OS_TEST_MONITOR_USERXML)}},
        {"markup in another event",
         {MonBtnLine(s64Now, "X</event><event>connected", "a</source>")},
         {MonBtnNotice(),
          "<callback><event>x&lt;/event&gt;&lt;event&gt;connected</event><username><![CDATA[u&lt;1&gt;]]>"
          "</username><source>a&lt;/source&gt;</source></callback>"}},
        {"JSON escapes decoded",
         {"{\"timestamp\":\"" + szNow + "\",\"username\":\"\\u0041\\\"<\",\"Source\":\"\\u003cA\",\"Event\":\"Scan\"}"},
         {MonBtnNotice("A\"&lt;"),
          "<callback><event>scan</event><username><![CDATA[A\"&lt;]]></username><source>&lt;a</source></callback>"}},
        {"a marker with a source",
         {"{\"timestamp\":\"1\",\"username\":\"ann\",\"Source\":\"ADF\",\"Event\":\"Monitoring\"}",
          MonBtnLine(s64Now, "3")},
         {"<callback><event>monitoring</event><username><![CDATA[ann]]></username><source>adf</source></callback>",
          MonBtnButton("3")}},
    };
    WriteList();
    for (const auto &c : aCases) {
        SCOPED_TRACE(c.szWhat);
        COsMonitor *posmonitor = Client(true);
        for (const std::string &szLine : c.aszLines) {
            EXPECT_EQ(posmonitor->MonitorNewPnpListRegistercallback(szLine.c_str()), OS_STS_SUCCESS);
        }
        EXPECT_EQ(m_heard.Take(), c.aszHeard);
    }
}

// A line is dropped with its reason when it is empty, when the service no
// longer lists a scanner of the model (a list under 64 bytes) or when it
// is no JSON.
TEST_F(MonBtnTest, EventLinesTheClientCannotPlaceAreDropped)
{
    const std::string szLine = MonBtnLine(m_s64Start + 50, "3");
    const std::string szList = std::string("<devicelist>\r\n\t") + kMonBtnDevice + "\r\n</devicelist>\r\n";
    struct {
        const char *szWhat;
        bool blList;
        std::string szList;
        std::string szLine;
        const char *szLog; // null: heard
    } aCases[] = {
        {"empty", true, szList, "", "event>>> event triggered, but no data"},
        {"no list", false, "", szLine, "event>>> discarded (empty pnp.list file)"},
        {"63 bytes", true, std::string(63, ' '), szLine, "event>>> discarded (empty pnp.list file)"},
        {"64 bytes", true, std::string(64, ' '), szLine, nullptr},
        {"no JSON", true, szList, "<event>3</event>", "event>>> Load event JSON failed...0 <<event>3</event>>"},
    };
    for (const auto &c : aCases) {
        SCOPED_TRACE(c.szWhat);
        std::filesystem::remove(Lists() + "/zq1.pnp.list");
        if (c.blList) {
            WriteList(c.szList);
        }
        size_t sizetLines = c.szLog != nullptr ? OsTestLogCount(c.szLog) : 0;
        COsMonitor *posmonitor = Client(true);
        EXPECT_EQ(posmonitor->MonitorNewPnpListRegistercallback(c.szLine.c_str()), OS_STS_SUCCESS);
        std::vector<std::string> aszHeard = m_heard.Take();
        if (c.szLog == nullptr) {
            EXPECT_EQ(aszHeard, (std::vector<std::string>{MonBtnNotice(), MonBtnButton("3")}));
            continue;
        }
        EXPECT_TRUE(aszHeard.empty());
        EXPECT_EQ(OsTestLogCount(c.szLog) - sizetLines, 1u);
    }
}

// In the service (or under the test switch) an event line starts its
// button's program only when the events file is one only this user or root
// can write and still holds the line, and when no reader of the process
// started that press already, this path included.
TEST_F(MonBtnTest, AnEventLineStartsItsProgramOnlyFromATrustedFileAndOnce)
{
    const char szUntrusted[] = "event>>> not a trusted file, no program started...";
    const char szRecorded[] = "event>>> press started already...<zq1> 3 ";
    const char szReplaced[] = "event>>> the press was replaced, no program started...";
    struct {
        const char *szWhat;
        bool blService;
        mode_t modeEvents; // 0: as the service writes it
        bool blRecorded;
        bool blReplaced;
        const char *szLog; // null: none expected
        bool blStarted;
        bool blAgain; // the last case's press once more
    } aCases[] = {
        {"outside the service", false, 0, false, false, nullptr, false, false},
        {"a file others can write", true, 0664, false, false, szUntrusted, false, false},
        {"a press started already", true, 0, true, false, szRecorded, false, false},
        {"a newer press in the file", true, 0, false, true, szReplaced, false, false},
        {"a trusted file", true, 0, false, false, nullptr, true, false},
        {"the same press again", true, 0, false, false, szRecorded, false, true},
    };
    WriteList();
    COsMonitor *posmonitor = Client(true, true);
    // The button monitor of the listed scanner, as its arrival makes it.
    posmonitor->MonitorPnpListChange(MonBtnChange("added").c_str());
    int64_t s64Time = m_s64Start;
    for (const auto &c : aCases) {
        SCOPED_TRACE(c.szWhat);
        const std::string szMark = std::to_string(c.blAgain ? s64Time : ++s64Time);
        ASSERT_NO_FATAL_FAILURE(WriteButtons(szMark));
        const std::string szLine = MonBtnLine(s64Time, "3");
        char szPath[512];
        const std::string szWritten = c.blReplaced ? MonBtnLine(s64Time + 1, "3") : szLine;
        ASSERT_EQ(OsButtonEventsWrite("zq1", szWritten.c_str(), 1000, false, szPath, sizeof(szPath)), OS_STS_SUCCESS);
        if (c.modeEvents != 0) {
            ASSERT_EQ(chmod(szPath, c.modeEvents), 0);
        }
        if (c.blRecorded) {
            OsButtonEventsRecordPress("zq1", "3", s64Time);
        }
        if (c.blService && OsUsbScannerServiceTestMode() == 0) {
            // The cases that follow run as the service would.
            setenv("ZVS_VUXTSTASZQSCANNERSERVICE", "1", 1);
            OsUsbPolicyTerminateStatic();
        }
        ExpectLaunch(
            [&] {
                EXPECT_EQ(posmonitor->MonitorNewPnpListRegistercallback(szLine.c_str()), OS_STS_SUCCESS);
                std::vector<std::string> aszHeard = m_heard.Take();
                ASSERT_FALSE(aszHeard.empty());
                EXPECT_EQ(aszHeard.back(), MonBtnButton("3"));
            },
            c.szLog, c.blStarted, szMark);
    }
}

// Every process may write the pnp.list slot file, so its presses start
// nothing; one only its owner could write would start the program once, in
// the scanner service alone (its name's case counts).
TEST_F(MonBtnTest, APnpListPressStartsItsProgramOnlyFromATrustedSlotFileAndOnce)
{
    const char szUntrusted[] = "event>>> not a trusted file, no program started...";
    const char szRecorded[] = "event>>> press started already...<zq1> 3 ";
    struct {
        const char *szWhat;
        const char *szApplication;
        mode_t modeSlots; // 0: no slot file
        bool blRecorded;
        const char *szLog; // null: none expected
        bool blStarted;
        bool blAgain; // the last case's press once more
    } aCases[] = {
        {"another program", "ZQScannerService", 0600, false, nullptr, false, false},
        {"no slot file", "zqscannerservice", 0, false, szUntrusted, false, false},
        {"a shared slot file", "zqscannerservice", 0666, false, szUntrusted, false, false},
        {"a press started already", "zqscannerservice", 0600, true, szRecorded, false, false},
        {"a slot file of this user's alone", "zqscannerservice", 0600, false, nullptr, true, false},
        {"the same press again", "zqscannerservice", 0600, false, szRecorded, false, true},
    };
    COsMonitor *posmonitor = Client(false, true);
    posmonitor->MonitorPnpListChange(MonBtnChange("added").c_str());
    const std::string szSlots = PathOf("common/pnp.list");
    int64_t s64Time = m_s64Start;
    for (const auto &c : aCases) {
        SCOPED_TRACE(c.szWhat);
        const std::string szMark = std::to_string(c.blAgain ? s64Time : ++s64Time);
        ASSERT_NO_FATAL_FAILURE(WriteButtons(szMark));
        SetCfg(OS_CFGTAG_APPLICATION, c.szApplication);
        std::filesystem::remove(szSlots);
        if (c.modeSlots != 0) {
            OsTestWriteFile(szSlots, "slots");
            ASSERT_EQ(chmod(szSlots.c_str(), c.modeSlots), 0);
        }
        if (c.blRecorded) {
            OsButtonEventsRecordPress("zq1", "3", s64Time);
        }
        m_heard.Take();
        ExpectLaunch(
            [&] {
                posmonitor->MonitorPnpListChange(MonBtnPress(std::to_string(s64Time)).c_str());
                EXPECT_EQ(m_heard.Take(), std::vector<std::string>{MonBtnPnpListButton("3")});
            },
            c.szLog, c.blStarted, szMark);
    }
}

// The whole way on the watcher's threads: the service's list names the
// scanner, then its events file tells of a press; the client hears the
// arrival, one monitoring notice and the button, and starts nothing.
TEST_F(MonBtnTest, AClientHearsThePressesOfTheServicesEventsFile)
{
    // No service process runs here: its files count without it.
    setenv("ZVS_VUXTSTASZQSCANNERSERVICE", "1", 1);
    OsUsbPolicyTerminateStatic();
    COsFile osfileOnline;
    ASSERT_EQ(osfileOnline.Open((Lists() + "/online").c_str(), OS_FILEOPEN_OPENALWAYS, OS_FILEACCESS_READWRITE,
                                OS_FILESHARE_READWRITE),
              OS_STS_SUCCESS);
    ASSERT_EQ(osfileOnline.Lock(0, 1, 0, "online", 0), OS_STS_SUCCESS);
    // As the service's device-list writer writes it.
    const OsUsbFind osusbfind = OsTestMonitorRecord(0, OS_USBWIRE_USB, "S1");
    COsDeviceList osdevicelist;
    ASSERT_TRUE(osdevicelist.LinkCreate(&osusbfind));
    s_blArmed = true;
    COsDeviceList::UpdateFile("zq1.pnp.list", &osdevicelist, nullptr, nullptr, nullptr, false, false, __FILE__,
                              __LINE__);
    s_blArmed = false;
    COsMonitor *posmonitor = Client(true);
    ASSERT_TRUE(posmonitor->MonitorStart(false));
    ASSERT_TRUE(m_heard.WaitForDocuments(1));
    std::vector<std::string> aszHeard = m_heard.Take();
    ASSERT_EQ(aszHeard.size(), 1u);
    EXPECT_EQ(aszHeard[0].rfind("<callback><event>connected</event>", 0), 0u) << aszHeard[0];
    char szPath[512];
    const std::string szLine = MonBtnLine(m_s64Start + 50, "3");
    ASSERT_EQ(OsButtonEventsWrite("zq1", szLine.c_str(), 1000, false, szPath, sizeof(szPath)), OS_STS_SUCCESS);
    ASSERT_TRUE(m_heard.WaitForDocuments(2));
    EXPECT_EQ(m_heard.Take(), (std::vector<std::string>{MonBtnNotice(), MonBtnButton("3")}));
    posmonitor->MonitorStop();
    EXPECT_EQ(OsTestLogCount(kMonBtnStarted), 0u);
}
