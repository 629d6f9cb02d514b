/*
 * Checks COsLog and its helpers by writing real log files into a per-test folder and reading them
 * back. ParseLine splits each written line into its header fields, so tests compare the counter,
 * time, base name, source line, last error, thread, log number and level letter one by one. A new
 * file begins with four "### " header lines ahead of the line that triggered it, which is why the
 * first caller line sits at index 4 with counter 00004. The fixture clears the global log pointer
 * and resets the static state after every test, so an environment value cached by one test does
 * not carry into the next.
 */
#include "os_coslog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "lasterror.h"
#include "os_testenv.h"
#include "threadinfo.h"
#include "verifyversion.h"

namespace {

// One written line, split into the fields of its header.
struct LogLine {
    // Each field holds the raw text of its regex group, padding included, so tests compare against
    // padded strings such as "   77" for the line field.
    std::string szCounter;
    std::string szTime; // hhmmssmmmuuu
    std::string szBase; // 32 wide
    std::string szLine;
    // Last error at the time of the call, right-aligned to five characters, as " 1234".
    std::string szError;
    std::string szThread;
    // Digits after "S": the log number, 9 unless Configure or SetLogNumber changes it.
    std::string szNumber;
    // One character after "V": E, A or P for the error, assert and session levels, and "." for the
    // other levels the tests use.
    std::string szLetter;
    std::string szText;
};

// Splits on CRLF only, so a lone LF stays inside a line. A trailing fragment with no CRLF is not
// returned and records a test failure instead, so a partly written line shows up as an error
// rather than as a short line. Example: "a\r\nb" gives {"a"} and a failure, because sizetStart
// ends at 3 while the size is 4.
std::vector<std::string> SplitLines(const std::string &a_szData)
{
    std::vector<std::string> aszLines;
    size_t sizetStart = 0;
    for (size_t sizetEnd; (sizetEnd = a_szData.find("\r\n", sizetStart)) != std::string::npos;
         sizetStart = sizetEnd + 2) {
        aszLines.push_back(a_szData.substr(sizetStart, sizetEnd - sizetStart));
    }
    EXPECT_EQ(sizetStart, a_szData.size()) << "the file does not end with a whole line";
    return aszLines;
}

// Matches the whole line against one static regex, compiled on the first call. The groups keep
// fixed widths: a five-digit counter, a twelve-digit time, a 32-character base, two five-character
// fields, a thread of four or more digits after T, the number after S and one letter after V. A
// line that does not match adds a non-fatal failure and returns an empty LogLine, so later checks
// fail on their own without crashing.
LogLine ParseLine(const std::string &a_szLine)
{
    static const std::regex regexLine(
        R"(^(\d{5}) (\d{12}) (.{32}) (.{5}) (.{5}) T(\d{4,}) S(\d+) V(.) (.*)$)");
    std::smatch match;
    if (!std::regex_match(a_szLine, match, regexLine)) {
        ADD_FAILURE() << "not a log line: <" << a_szLine << ">";
        return {};
    }
    return {match[1], match[2], match[3], match[4], match[5], match[6], match[7], match[8], match[9]};
}

// Pads with spaces on the right up to the given width. Callers pass text no longer than the width,
// as for the 32-character base field, so "trace" becomes "trace" followed by 27 spaces.
std::string Padded(const std::string &a_szText, size_t a_sizetWidth)
{
    return a_szText + std::string(a_sizetWidth - a_szText.size(), ' ');
}

// Fixture that gives each test a fresh "log" folder and a default path of log/app.log in m_szLog.
class LogTest : public OsTestEnv {
protected:
    void SetUp() override
    {
        OsTestEnv::SetUp();
        // mkdir fails if the folder already exists, so this also stops a test whose environment is
        // not fresh.
        ASSERT_EQ(mkdir(PathOf("log").c_str(), 0700), 0);
        m_szLog = PathOf("log/app.log");
    }
    void TearDown() override
    {
        // Several tests point g_poslog at logs they own, and those logs are gone by now, so the
        // pointer is cleared before anything else could use it.
        g_poslog = nullptr;
        // Resetting the statics makes OsLogAssertInit read ZVS_ASSERT again in the next test, as
        // AssertInitReadsOnceUntilTheStaticsAreReset shows.
        OsLogTerminateStatic();
        OsTestEnv::TearDown();
    }

    // Builds a log named "app" on m_szLog as it is at the time of the call, so a test that changes
    // m_szLog must do so before calling this.
    std::unique_ptr<COsLog> MakeLog(uint32_t a_u32Flags = 0, const char *a_szFilter = nullptr)
    {
        return std::make_unique<COsLog>("app", m_szLog.c_str(), a_u32Flags, a_szFilter);
    }
    // Parses every CRLF-ended line of the file at a_szPath, in file order.
    std::vector<LogLine> Lines(const std::string &a_szPath) const
    {
        std::vector<LogLine> alines;
        for (const std::string &szLine : SplitLines(OsTestReadFile(a_szPath))) {
            alines.push_back(ParseLine(szLine));
        }
        return alines;
    }
    std::vector<LogLine> Lines() const { return Lines(m_szLog); }
    // The texts of the lines behind the run header.
    std::vector<std::string> Texts() const
    {
        std::vector<std::string> aszTexts;
        for (const LogLine &line : Lines()) {
            // rfind from position 0 tests for a "### " prefix. This drops the four header lines
            // and also any "### OsServicesStart..." line, so the result holds only the callers'
            // texts.
            if (line.szText.rfind("### ", 0) != 0) {
                aszTexts.push_back(line.szText);
            }
        }
        return aszTexts;
    }

    // Path used by the next MakeLog; several tests reassign it for each case so that each case
    // writes its own file.
    std::string m_szLog;
};

// The thread id as "T%04llu" prints it: at least four digits.
std::string ThreadField()
{
    char szThread[32];
    // The cast lets one %llu format cover whatever integer type the thread id has.
    snprintf(szThread, sizeof(szThread), "%04llu", static_cast<unsigned long long>(OsPlatGetCurrentThreadId()));
    return szThread;
}

} // namespace

TEST_F(LogTest, LineFormatToTheLetter)
{
    auto poslog = MakeLog();
    // The last error set here must show in the line and must still be set after Message returns.
    OsPlatSetLastError(1234);
    // The base name is lower-cased and loses its folders and only its last extension:
    // "Os_CosUsb.Impl.cpp" becomes "os_cosusb.impl".
    poslog->Message("/work/src/Some.Dir/Os_CosUsb.Impl.cpp", 77, OS_LOGLEVEL_INFO, "hello %s %d", "there", 5);
    EXPECT_EQ(OsPlatGetLastError(), 1234u) << "the caller's last error comes back";

    std::vector<LogLine> alines = Lines();
    ASSERT_EQ(alines.size(), 5u);
    // Index 4 because four header lines come first; counters start at 00000, so this line is
    // 00004.
    const LogLine &line = alines[4];
    EXPECT_EQ(line.szCounter, "00004");
    EXPECT_EQ(line.szBase, Padded("os_cosusb.impl", 32));
    EXPECT_EQ(line.szLine, "   77");
    EXPECT_EQ(line.szError, " 1234");
    EXPECT_EQ(line.szThread, ThreadField());
    EXPECT_EQ(line.szNumber, "9");
    EXPECT_EQ(line.szLetter, ".");
    EXPECT_EQ(line.szText, "hello there 5");
    // szTime is hhmmss followed by milliseconds and microseconds. Only the hour, minute and second
    // are range-checked, and a second of 60 is allowed for a leap second.
    int lHour = std::stoi(line.szTime.substr(0, 2));
    int lMinute = std::stoi(line.szTime.substr(2, 2));
    int lSecond = std::stoi(line.szTime.substr(4, 2));
    EXPECT_LT(lHour, 24);
    EXPECT_LT(lMinute, 60);
    EXPECT_LT(lSecond, 61);
}

TEST_F(LogTest, BaseNameLetterAndNumberFields)
{
    struct Case {
        const char *szFile;
        int32_t lLevel;
        const char *szBase;
        const char *szLetter;
    };
    // The cases cover a backslash path in upper case, a folder with a dot and a file with no
    // extension, a name cut to its first 32 characters, and three levels that all print ".".
    const Case acase[] = {
        {"C:\\src\\os\\OS_COSFILE.CPP", OS_LOGLEVEL_ERROR, "os_cosfile", "E"},
        {"installer/source/flashtender.cpp", OS_LOGLEVEL_ASSERT, "flashtender", "A"},
        {"a.b/noextension", OS_LOGLEVEL_SESSION, "noextension", "P"},
        {"x/a_very_long_source_file_name_beyond_32.cpp", OS_LOGLEVEL_USBIO, "a_very_long_source_file_name_bey", "."},
        {"x/trace.cpp", OS_LOGLEVEL_TASK, "trace", "."},
        {"x/mem.cpp", 33280, "mem", "."},
    };
    auto poslog = MakeLog();
    for (const Case &c : acase) {
        poslog->Message(c.szFile, 1, c.lLevel, "line");
    }
    std::vector<LogLine> alines = Lines();
    // One line per case after the four header lines: 4 + 6 = 10.
    ASSERT_EQ(alines.size(), 4u + std::size(acase));
    for (size_t i = 0; i < std::size(acase); ++i) {
        EXPECT_EQ(alines[4 + i].szBase, Padded(acase[i].szBase, 32)) << acase[i].szFile;
        EXPECT_EQ(alines[4 + i].szLetter, acase[i].szLetter) << acase[i].szFile;
    }
    uint8_t u8Number = 3;
    // Only the fourth argument is given, which sets the log number; the check reads it back from
    // the S field of the next line.
    poslog->Configure(nullptr, 0, nullptr, &u8Number);
    poslog->Message("x/y.cpp", 1, OS_LOGLEVEL_ERROR, "numbered");
    EXPECT_EQ(Lines().back().szNumber, "3");
}

TEST_F(LogTest, FirstLineCreatesTheFileAfterARunHeader)
{
    // Debug value 8 and filter "os_cos" are echoed in the first header line, as checked below.
    auto poslog = MakeLog(0x8, "os_cos");
    EXPECT_FALSE(OsTestExists(m_szLog)) << "nothing before the first line";
    // Last error 7 is set before the first Message, so the header lines, which carry the
    // triggering call's fields, show "    7".
    OsPlatSetLastError(7);
    poslog->Message("src/os_cosmem.cpp", 42, OS_LOGLEVEL_ERROR, "first");
    poslog->Message("src/os_cosmem.cpp", 43, OS_LOGLEVEL_ERROR, "second");

    std::vector<LogLine> alines = Lines();
    ASSERT_EQ(alines.size(), 6u);
    // Prefixes of the four header lines in order: the run line, then the system, OS and
    // application lines.
    const char *aszHeads[] = {"### (", "### systemInfo <arch:", "### osInfo <Os:windows Major:", "### appInfo <"};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(alines[i].szCounter, "0000" + std::to_string(i));
        EXPECT_EQ(alines[i].szText.rfind(aszHeads[i], 0), 0u) << alines[i].szText;
        // The header carries the triggering line's fields.
        EXPECT_EQ(alines[i].szBase, Padded("os_cosmem", 32));
        EXPECT_EQ(alines[i].szLine, "   42");
        EXPECT_EQ(alines[i].szError, "    7");
        EXPECT_EQ(alines[i].szLetter, "E");
        // All four header lines share the timestamp of the line that triggered them.
        EXPECT_EQ(alines[i].szTime, alines[4].szTime);
    }
    EXPECT_NE(alines[0].szText.find(") Debug=8 DebugFilter=<os_cos> Version=~12.2.0.0 UseUsersFolder=0"),
              std::string::npos)
        << alines[0].szText;
    // Root runs at high integrity, anyone else at medium.
    const std::string szIntegrity = geteuid() == 0 ? "high" : "medium";
    EXPECT_TRUE(std::regex_match(alines[1].szText,
                                 std::regex(R"(### systemInfo <arch:\d+ ps:\d+ pmask:0x[0-9a-f]{8} ncpu:\d+ )"
                                            R"(cputype:\d+ cpulevel:\d+ cpurev:\d+ stack:[1-9]\d* )"
                                            R"(bits:proc-64/mach-\d+ spd:~\d+ pid:\d+ pmem:\d+/\d+ )"
                                            R"(vmem:\d+/\d+ memload:\d+ proc-affinity:\S+ sys-affinity:\S+ )"
                                            R"(integrity:)" +
                                            szIntegrity + ">")))
        << alines[1].szText;
    // The test program carries a version record but no "VERSION" resources,
    // and there is no model folder.
    EXPECT_NE(alines[3].szText.find("os_coslog_test> cd=(n/a) versioninfo=1.2.3.4 versioncfg=(n/a) "
                                    "versionresource=(none) versionsimple=(none)"),
              std::string::npos)
        << alines[3].szText;
    // The triggering line follows the header with counter 00004, and the next call gets 00005.
    EXPECT_EQ(alines[4].szCounter, "00004");
    EXPECT_EQ(alines[4].szText, "first");
    EXPECT_EQ(alines[5].szCounter, "00005");
}

// The osInfo line reads the version query, with the registry and without,
// and names the kernel that ran in its Info field.
TEST_F(LogTest, OsInfoLineCarriesTheVersionQuerysAnswersAndTheKernel)
{
    struct utsname utsnameSelf;
    // uname supplies the kernel name and release that the Info field must carry.
    ASSERT_EQ(uname(&utsnameSelf), 0);
    const std::string szInfo = std::string("Info:[") + utsnameSelf.sysname + " " + utsnameSelf.release + "]";
    struct Case {
        const OsPlatVersionSystem *posplatversion;
        std::string szLine;
    };
    // Version record handed to OsPlatVersionSetSystem in the second case; the first case passes
    // nullptr, the same call the test ends with.
    const OsPlatVersionSystem osplatversion = {6, 1, 7601, 2, 1, 0, 0x100, 1};
    const Case acase[] = {
        {nullptr, "### osInfo <Os:windows Major:10 Minor:0 Build:19045/0x00004a65 Platform:2 " + szInfo + " Raw:10.0>"},
        {&osplatversion,
         "### osInfo <Os:windows Major:6 Minor:1 Build:7601/0x00001db1 Platform:2 " + szInfo + " Raw:6.1>"},
    };
    for (const Case &c : acase) {
        OsPlatVersionSetSystem(c.posplatversion);
        unlink(m_szLog.c_str());
        auto poslog = MakeLog();
        poslog->Message("x/a.cpp", 1, OS_LOGLEVEL_ERROR, "first");
        std::vector<LogLine> alines = Lines();
        ASSERT_EQ(alines.size(), 5u);
        EXPECT_EQ(alines[2].szText, c.szLine);
    }
    // Passing nullptr here keeps the version record set above from reaching later tests.
    OsPlatVersionSetSystem(nullptr);
}

// The facts of a new file's header are gathered by Configure; what the
// calls behind them log must not reach the log they are gathered for.
TEST_F(LogTest, ConfigureGathersTheFactsWithoutLoggingThem)
{
    // Held in g_poslog, so anything the fact-gathering calls log through the global pointer would
    // come back into this very log.
    g_poslog = new COsLog("app", m_szLog.c_str(), 0x1, nullptr);
    g_poslog->Message("x/a.cpp", 1, OS_LOGLEVEL_ERROR, "first");
    std::string szNext = PathOf("log/next.log");
    // Moving to next.log makes Configure gather the facts for a new header; nothing from that
    // gathering may land in app.log, which must still hold only "first".
    g_poslog->Configure(szNext.c_str(), 0x1, nullptr, nullptr);
    g_poslog->Message("x/a.cpp", 2, OS_LOGLEVEL_ERROR, "second");
    EXPECT_EQ(Texts(), std::vector<std::string>{"first"});
    std::vector<LogLine> alines = Lines(szNext);
    // Four header lines, the OsServicesStart line, then "second".
    ASSERT_EQ(alines.size(), 6u);
    EXPECT_EQ(alines[4].szText, "### OsServicesStart...");
    EXPECT_EQ(alines[5].szText, "second");
    // Deleted here because TearDown only clears the pointer.
    delete g_poslog;
}

TEST_F(LogTest, MissingFolderDropsLinesUntilItExists)
{
    // A nested folder that does not exist yet; the test then shows that Message does not create
    // it.
    m_szLog = PathOf("log/log.20180518080910123456/app.log");
    auto poslog = MakeLog();
    poslog->Message("x/a.cpp", 1, OS_LOGLEVEL_ERROR, "dropped");
    EXPECT_FALSE(OsTestExists(PathOf("log/log.20180518080910123456")));
    ASSERT_EQ(mkdir(PathOf("log/log.20180518080910123456").c_str(), 0700), 0);
    // Once the folder exists, the next line opens the file and a header is written ahead of it.
    poslog->Message("x/a.cpp", 2, OS_LOGLEVEL_ERROR, "kept");
    EXPECT_EQ(Texts(), std::vector<std::string>{"kept"});
}

TEST_F(LogTest, ConfigureStartsALogThatHadNoPath)
{
    // No path at construction, so the first Message has nowhere to go.
    COsLog oslog("app", nullptr, 0, nullptr);
    oslog.Message("x/a.cpp", 1, OS_LOGLEVEL_ERROR, "before");
    // No path given and none set: logging stays off and nothing else changes.
    for (const char *szNoPath : {static_cast<const char *>(nullptr), ""}) {
        oslog.Configure(szNoPath, 0x4, nullptr, nullptr);
        EXPECT_EQ(oslog.IsDebug(), 0u);
    }
    // The first real path: the file starts with a header triggered by a session-level "###
    // OsServicesStart..." line with letter P.
    oslog.Configure(m_szLog.c_str(), 0x4, "os_coslog", nullptr);
    oslog.Message("x/a.cpp", 2, OS_LOGLEVEL_ERROR, "after");
    // A Configure without a path keeps the file and writes no new header.
    oslog.Configure(nullptr, 0x4, nullptr, nullptr);
    oslog.Message("x/a.cpp", 3, OS_LOGLEVEL_ERROR, "again");

    std::vector<LogLine> alines = Lines();
    // Four header lines, OsServicesStart, "after", a second OsServicesStart from the pathless
    // Configure, and "again": 8 in all.
    ASSERT_EQ(alines.size(), 8u);
    EXPECT_EQ(alines[4].szText, "### OsServicesStart...") << "the first line of the file triggers the header";
    EXPECT_EQ(alines[4].szLetter, "P");
    EXPECT_EQ(alines[5].szText, "after");
    EXPECT_EQ(alines[6].szText, "### OsServicesStart...");
    EXPECT_EQ(alines[7].szText, "again");
    EXPECT_EQ(alines[7].szCounter, "00007");
}

TEST_F(LogTest, LevelFilter)
{
    struct Case {
        uint32_t u32Flags;
        int32_t lLevel;
        bool blWritten;
    };
    // Each case pairs construction flags with one level and whether a line is written. Whether a
    // line was written is judged by whether its file exists, because only a written line creates
    // the file.
    const Case acase[] = {
        {0, OS_LOGLEVEL_INFO, true},          {0, OS_LOGLEVEL_SPECIAL, false},
        {0x400, OS_LOGLEVEL_SPECIAL, true},   {0x10, OS_LOGLEVEL_INFO, false},
        {0x10, OS_LOGLEVEL_TASK, true},       {0x10, OS_LOGLEVEL_ERROR, true},
        {0x10, OS_LOGLEVEL_ASSERT, true},     {0x10, OS_LOGLEVEL_SESSION, false},
        {0x40, 256, true},                    {0x40, 4352, true},
        {0x40, 33024, true},                  {0x40, OS_LOGLEVEL_INFO, false},
        {0x40, OS_LOGLEVEL_ERROR, true},      {0x50, 256, false},
        {0x50, OS_LOGLEVEL_TASK, true},       {0x800, OS_LOGLEVEL_SESSION, true},
        {0x800, OS_LOGLEVEL_INFO, false},     {0x800, OS_LOGLEVEL_ASSERT, true},
        {0x810, OS_LOGLEVEL_TASK, false},     {0xC00, OS_LOGLEVEL_SPECIAL, false},
    };
    for (size_t i = 0; i < std::size(acase); ++i) {
        // A separate file for each case, so a file from an earlier case cannot make a later one
        // look written.
        m_szLog = PathOf("log/level" + std::to_string(i) + ".log");
        auto poslog = MakeLog(acase[i].u32Flags);
        poslog->SetAssertLevel(0);
        poslog->Message("x/a.cpp", 1, acase[i].lLevel, "probe");
        EXPECT_EQ(OsTestExists(m_szLog), acase[i].blWritten)
            << "flags 0x" << std::hex << acase[i].u32Flags << " level " << std::dec << acase[i].lLevel;
    }
}

TEST_F(LogTest, WordFilter)
{
    struct Case {
        const char *szFilter;
        const char *szFile;
        int32_t lLevel;
        bool blWritten;
    };
    // The cases show words matched without regard to case, "~" excluding a matching base name, and
    // an error line getting past an exclusion that stops an info or assert line.
    const Case acase[] = {
        {"usb ~usbpnp", "os/source/usb/os_cosusb.cpp", OS_LOGLEVEL_INFO, true},
        {"usb ~usbpnp", "os/source/usb/os_cosusbpnp.cpp", OS_LOGLEVEL_INFO, false},
        {"usb ~usbpnp", "os/source/usb/os_cosusbpnp.cpp", OS_LOGLEVEL_ERROR, true},
        {"usb ~usbpnp", "os/source/usb/os_cosusbpnp.cpp", OS_LOGLEVEL_ASSERT, false},
        {"usb ~usbpnp", "os/source/os_cosfile.cpp", OS_LOGLEVEL_SESSION, false},
        {"~xml", "os/source/os_cosxml.cpp", OS_LOGLEVEL_INFO, false},
        {"~xml", "os/source/os_cosfile.cpp", OS_LOGLEVEL_INFO, true},
        {"USB", "os/source/usb/OS_COSUSB.cpp", OS_LOGLEVEL_INFO, true},
        {"Wire", "os/source/os_cossocket.cpp", OS_LOGLEVEL_INFO, true},
        {"WIRE", "os/source/os_cosfile.cpp", OS_LOGLEVEL_INFO, false},
        {"mem\tXML", "os/source/os_cosjson.cpp", OS_LOGLEVEL_INFO, true},
        {"~XML", "os/source/os_cosxmltask.cpp", OS_LOGLEVEL_INFO, false},
    };
    for (size_t i = 0; i < std::size(acase); ++i) {
        m_szLog = PathOf("log/filter" + std::to_string(i) + ".log");
        auto poslog = MakeLog();
        poslog->SetAssertLevel(0);
        // The filter is set through Configure rather than at construction, because only Configure
        // lowers it, as the next test shows.
        poslog->Configure(m_szLog.c_str(), 0, acase[i].szFilter, nullptr);
        poslog->Message(acase[i].szFile, 1, acase[i].lLevel, "probe");
        EXPECT_EQ(OsTestExists(m_szLog), acase[i].blWritten)
            << "<" << acase[i].szFilter << "> " << acase[i].szFile << " level " << acase[i].lLevel;
    }
}

TEST_F(LogTest, ConstructionFilterIsTakenAsItIsUntilConfigure)
{
    // An upper-case filter given at construction is kept as it is, so "USB" matches no base name
    // until Configure lowers it; the error line passes regardless.
    auto poslog = MakeLog(0, "USB");
    poslog->Message("os/source/usb/os_cosusb.cpp", 1, OS_LOGLEVEL_INFO, "upper case never matches");
    poslog->Message("os/source/usb/os_cosusb.cpp", 2, OS_LOGLEVEL_ERROR, "errors pass");
    // Configure with all nulls keeps the path and the filter but lowers the filter.
    poslog->Configure(nullptr, 0, nullptr, nullptr);
    poslog->Message("os/source/usb/os_cosusb.cpp", 3, OS_LOGLEVEL_INFO, "lower-cased by Configure");
    EXPECT_EQ(Texts(), (std::vector<std::string>{"errors pass", "lower-cased by Configure"}));
}

TEST_F(LogTest, OverlongFilterKeepsTheWholeWordsThatFit)
{
    std::string szFilter;
    // Words 0 to 9 take 12 characters each with their space and words 10 to 19 take 13, 250
    // characters in all, well over the limit.
    for (int i = 0; i < 20; ++i) {
        szFilter += "~word" + std::to_string(i) + "xxxxx ";
    }
    auto poslog = MakeLog();
    poslog->Configure(m_szLog.c_str(), 0, szFilter.c_str(), nullptr);
    // word3 falls inside the kept part, so its line is excluded; word19 lies beyond it, so that
    // line is written.
    poslog->Message("x/word3xxxxx.cpp", 1, OS_LOGLEVEL_INFO, "filtered");
    poslog->Message("x/word19xxxxx.cpp", 1, OS_LOGLEVEL_INFO, "beyond the 128 characters");
    std::vector<LogLine> alines = Lines();
    ASSERT_FALSE(alines.empty());
    std::smatch match;
    ASSERT_TRUE(std::regex_search(alines[0].szText, match, std::regex("DebugFilter=<([^>]*)>")));
    std::string szKept = match[1];
    // The kept part is a prefix made of whole words with no trailing space, so it ends in the x of
    // a word.
    EXPECT_LT(szKept.size(), 128u);
    EXPECT_EQ(szFilter.rfind(szKept, 0), 0u) << "whole words from the start: " << szKept;
    EXPECT_EQ(szKept.back(), 'x');
    EXPECT_EQ(Texts(), std::vector<std::string>{"beyond the 128 characters"});
}

TEST_F(LogTest, ZeroedHeadersKeepMicrosecondsAndThread)
{
    auto poslog = MakeLog(OS_LOGDEBUG_ZEROHEADER);
    for (int i = 0; i < 3; ++i) {
        // A nonzero last error before each call shows that the error field is zeroed rather than
        // merely empty.
        OsPlatSetLastError(99);
        poslog->Message("x/a.cpp", 10 + i, OS_LOGLEVEL_ERROR, "z");
    }
    // Every line, header included, has counter 00000 and the hhmmssmmm part zeroed, leaving only
    // the last three microsecond digits and the real thread id.
    for (const LogLine &line : Lines()) {
        EXPECT_EQ(line.szCounter, "00000");
        EXPECT_EQ(line.szTime.substr(0, 9), "000000000");
        EXPECT_EQ(line.szError, "    0");
        EXPECT_EQ(line.szThread, ThreadField());
    }
    // The source line is not zeroed: the last call passed 10 + 2.
    EXPECT_EQ(Lines().back().szLine, "   12");
}

TEST_F(LogTest, DebugBitsSetSwitchesAndLeaveTheDebugValue)
{
    // 0x6F26 minus 0x100, 0x400, 0x2000 and 0x4000 leaves 0x0A26; those bits are turned into the
    // switches read back below.
    auto poslog = MakeLog(0x6F26);
    EXPECT_EQ(poslog->IsDebug(), 0x0A26u) << "0x100, 0x400, 0x2000 and 0x4000 leave; 2 stays at construction";
    EXPECT_EQ(poslog->IsNetTrace(), 1);
    EXPECT_EQ(poslog->IsUsbTrace(), 1);
    EXPECT_EQ(poslog->IsSpecial(), 1);
    EXPECT_EQ(poslog->IsFlag100(), 1u);
    EXPECT_EQ(poslog->IsFlag2(), 0u);
    EXPECT_EQ(poslog->IsFlush(), 0u);
    // The first Message clears bit 4, taking 0x0A26 to 0x0A22, and turns the flush switch on.
    poslog->Message("x/a.cpp", 1, OS_LOGLEVEL_ERROR, "takes bit 4");
    EXPECT_EQ(poslog->IsDebug(), 0x0A22u);
    EXPECT_EQ(poslog->IsFlush(), 1u);
    // Configure clears bit 2 from the value it is given and sets IsFlag2 instead, so 0x0A22
    // becomes 0x0A20.
    poslog->Configure(nullptr, 0x0A22, nullptr, nullptr);
    EXPECT_EQ(poslog->IsDebug(), 0x0A20u) << "Configure takes bit 2 out";
    EXPECT_EQ(poslog->IsFlag2(), 1u);
    poslog->SetUsbTrace(0);
    EXPECT_EQ(poslog->IsUsbTrace(), 0);
    // SetDebug stores and returns 0x44 as given, with no bits taken out.
    EXPECT_EQ(poslog->SetDebug(0x44), 0x44u);
    EXPECT_EQ(poslog->IsDebug(), 0x44u);
}

TEST_F(LogTest, LogNumberAccessors)
{
    struct Case {
        uint8_t u8Set;
        uint8_t u8IfSet;
    };
    // Pairs of the value set and the GetLogNumberIfSet result: 9 reads as 0 and 0 reads as 1,
    // while other values come back unchanged.
    const Case acase[] = {{9, 0}, {0, 1}, {5, 5}, {1, 1}};
    auto poslog = MakeLog();
    // A new log starts with number 9.
    EXPECT_EQ(poslog->GetLogNumber(), 9);
    for (const Case &c : acase) {
        poslog->SetLogNumber(c.u8Set);
        EXPECT_EQ(poslog->GetLogNumber(), c.u8Set);
        EXPECT_EQ(poslog->GetLogNumberIfSet(), c.u8IfSet) << static_cast<int>(c.u8Set);
    }
}

TEST_F(LogTest, CopyFileNameNeedsRoomForThePath)
{
    auto poslog = MakeLog();
    // The path length plus one for the terminator is the smallest buffer that works; one byte less
    // gives OS_STS_BADARG and an empty string.
    std::vector<char> achFit(m_szLog.size() + 1, 'x');
    EXPECT_EQ(poslog->CopyFileName(achFit.data(), achFit.size()), OS_STS_SUCCESS);
    EXPECT_EQ(std::string(achFit.data()), m_szLog);
    std::vector<char> achShort(m_szLog.size(), 'x');
    EXPECT_EQ(poslog->CopyFileName(achShort.data(), achShort.size()), OS_STS_BADARG);
    EXPECT_EQ(achShort[0], '\0');
    achShort.assign(achShort.size(), 'x');
    // GetFileName on the same short buffer also leaves it empty.
    poslog->GetFileName(achShort.data(), achShort.size());
    EXPECT_EQ(achShort[0], '\0');
}

// GetFileName hands the path on as the path functions copy one.
TEST_F(LogTest, GetFileNameCopiesAsAPath)
{
    // The double slash shows the difference between the two calls: GetFileName returns the path
    // normalised to m_szLog, and CopyFileName returns the text given at construction.
    COsLog oslog("app", (PathOf("log") + "//app.log").c_str(), 0, nullptr);
    char szPath[512];
    oslog.GetFileName(szPath, sizeof(szPath));
    EXPECT_EQ(std::string(szPath), m_szLog);
    ASSERT_EQ(oslog.CopyFileName(szPath, sizeof(szPath)), OS_STS_SUCCESS);
    EXPECT_EQ(std::string(szPath), PathOf("log") + "//app.log");
}

TEST_F(LogTest, AssertLinesEchoToStandardError)
{
    struct Case {
        const char *szAssert;
        uint32_t u32Debug;
        bool blEchoed;
    };
    // ZVS_ASSERT set to "2", or not set, together with debug 8 echoes the line; debug 0, or the
    // values "1" and "0", do not.
    const Case acase[] = {{"2", 8, true}, {nullptr, 8, true}, {"2", 0, false}, {"1", 8, false}, {"0", 8, false}};
    for (const Case &c : acase) {
        if (c.szAssert != nullptr) {
            setenv("ZVS_ASSERT", c.szAssert, 1);
        } else {
            unsetenv("ZVS_ASSERT");
        }
        auto poslog = MakeLog(c.u32Debug);
        testing::internal::CaptureStderr();
        poslog->Message("some/where/file.cpp", 321, OS_LOGLEVEL_ASSERT, "unexpected %d", 5);
        poslog->Message("some/where/file.cpp", 322, OS_LOGLEVEL_ERROR, "not echoed %d", 6);
        std::string szStderr = testing::internal::GetCapturedStderr();
        // Only the assert line is echoed, as the file, the line and the unformatted format string,
        // each in angle brackets, ending in CRLF.
        EXPECT_EQ(szStderr, c.blEchoed ? "<some/where/file.cpp> <321> <unexpected %d>\r\n" : "")
            << (c.szAssert ? c.szAssert : "(default)") << " debug " << c.u32Debug;
    }
}

TEST_F(LogTest, OverlongTextLeavesTheHeaderAloneAndDropsTheNestedLine)
{
    auto poslog = MakeLog();
    // Pointing g_poslog at this log lets a failure line from the formatter re-enter Message while
    // the outer line is being written.
    g_poslog = poslog.get();
    // 2u << 20 is 2,097,152 characters.
    std::string szHuge(2u << 20, 'h');
    poslog->Message("x/big.cpp", 1, OS_LOGLEVEL_ERROR, "%s", szHuge.c_str());
    poslog->Message("x/big.cpp", 2, OS_LOGLEVEL_ERROR, "%s", szHuge.c_str());
    poslog->Message("x/big.cpp", 3, OS_LOGLEVEL_ERROR, "after");
    std::vector<LogLine> alines = Lines();
    ASSERT_EQ(alines.size(), 7u) << "the formatter's own failure line is nested and dropped";
    // Both overlong lines keep their header fields but lose their text.
    EXPECT_EQ(alines[4].szText, "");
    EXPECT_EQ(alines[5].szText, "");
    EXPECT_EQ(alines[6].szText, "after");
}

// The text of line i of thread t: most lines short, every eighth longer
// than a thread's own line buffer.
std::string WorkerText(int a_lThread, int a_lLine)
{
    return "t" + std::to_string(a_lThread) + " i" + std::to_string(a_lLine) + " " +
           std::string(a_lLine % 8 == 7 ? 5000 : 100, static_cast<char>('a' + a_lThread));
}

// Eight threads at once: every line is whole in the file when its call
// returns, and in the end every line is there once, numbered in file order,
// each thread's lines in the order it wrote them.
TEST_F(LogTest, LinesOfManyThreadsKeepUniqueNumbersInFileOrder)
{
    auto poslog = MakeLog();
    constexpr int lThreads = 8;
    constexpr int lLines = 200;
    std::atomic<int> lMissing{0};
    std::vector<std::thread> athreads;
    for (int t = 0; t < lThreads; ++t) {
        athreads.emplace_back([&, t] {
            for (int i = 0; i < lLines; ++i) {
                const std::string szText = WorkerText(t, i);
                // The thread index t is passed as the source line, so the parser can tell which
                // thread wrote each line.
                poslog->Message("x/worker.cpp", t, OS_LOGLEVEL_INFO, "%s", szText.c_str());
                // Every 25th line is looked for in the file right after its call returns; " V. "
                // in front and the CRLF after pin down the whole text of an info line.
                if (i % 25 == 0 && OsTestReadFile(m_szLog).find(" V. " + szText + "\r\n") == std::string::npos) {
                    ++lMissing;
                }
            }
        });
    }
    for (std::thread &thread : athreads) {
        thread.join();
    }
    EXPECT_EQ(lMissing, 0) << "lines not in the file when their call returned";
    std::vector<LogLine> alines = Lines();
    // Four header lines plus 8 x 200 = 1604.
    ASSERT_EQ(alines.size(), 4u + lThreads * lLines);
    std::set<std::string> aszThreads;
    std::vector<int> alNext(lThreads, 0);
    for (size_t i = 0; i < alines.size(); ++i) {
        // Counters run 0, 1, 2 and on in file order, with no gap or repeat across threads.
        ASSERT_EQ(std::stoul(alines[i].szCounter), i);
        if (i < 4) {
            continue;
        }
        aszThreads.insert(alines[i].szThread);
        int lThread = std::stoi(alines[i].szLine);
        ASSERT_LT(lThread, lThreads);
        // alNext holds each thread's next expected line, so each thread's lines must appear in the
        // order that thread wrote them.
        EXPECT_EQ(alines[i].szText, WorkerText(lThread, alNext[lThread]++)) << "line " << i;
    }
    EXPECT_EQ(aszThreads.size(), static_cast<size_t>(lThreads));
    EXPECT_EQ(alNext, std::vector<int>(lThreads, lLines));
}

// Lines written while Configure moves the log between two files go whole
// into one file or the other, each once.
TEST_F(LogTest, LinesWhileThePathChangesGoWholeIntoOneFile)
{
    auto poslog = MakeLog();
    const std::string szOther = PathOf("log/other.log");
    constexpr int lThreads = 4;
    constexpr int lLines = 300;
    std::atomic<int> lDone{0};
    std::atomic<bool> blGo{false};
    std::vector<std::thread> athreads;
    for (int t = 0; t < lThreads; ++t) {
        athreads.emplace_back([&, t] {
            // Workers wait until the first Configure has run, so the moves overlap their writing.
            while (!blGo) {
                std::this_thread::yield();
            }
            for (int i = 0; i < lLines; ++i) {
                poslog->Message("x/worker.cpp", t, OS_LOGLEVEL_INFO, "%s", WorkerText(t, i).c_str());
            }
            ++lDone;
        });
    }
    // The first line creates the file at m_szLog before any move.
    poslog->Message("x/main.cpp", 1, OS_LOGLEVEL_INFO, "%s", "first");
    // Even moves go to other.log and odd moves go back; the loop stops once all workers have
    // finished, or after 1000 moves.
    for (int lMove = 0; lDone < lThreads && lMove < 1000; ++lMove) {
        poslog->Configure(lMove % 2 == 0 ? szOther.c_str() : m_szLog.c_str(), 0, nullptr, nullptr);
        blGo = true;
    }
    for (std::thread &thread : athreads) {
        thread.join();
    }
    // A multiset keeps duplicates, so a line written into both files would make it differ from the
    // expected set.
    std::multiset<std::string> aszTexts;
    for (const std::string &szPath : {m_szLog, szOther}) {
        for (const LogLine &line : Lines(szPath)) {
            if (line.szText.rfind("### ", 0) != 0) {
                aszTexts.insert(line.szText);
            }
        }
    }
    std::multiset<std::string> aszExpected = {"first"};
    for (int t = 0; t < lThreads; ++t) {
        for (int i = 0; i < lLines; ++i) {
            aszExpected.insert(WorkerText(t, i));
        }
    }
    EXPECT_TRUE(aszTexts == aszExpected) << aszTexts.size() << " lines of " << aszExpected.size();

}

TEST_F(LogTest, SixtyFourLiveThreadsOwnEverySlot)
{
    auto poslog = MakeLog();
    constexpr int lSlots = 64;
    std::atomic<int> lLogged{0};
    std::atomic<bool> blRelease{false};
    std::vector<std::thread> athreads;
    for (int t = 0; t < lSlots; ++t) {
        // Each holder writes once and then stays alive until released, so it keeps whatever the
        // log holds for its thread.
        athreads.emplace_back([&] {
            poslog->Message("x/holder.cpp", 1, OS_LOGLEVEL_ERROR, "holder");
            ++lLogged;
            while (!blRelease) {
                std::this_thread::yield();
            }
        });
    }
    // Wait until all 64 holders have written.
    while (lLogged < lSlots) {
        std::this_thread::yield();
    }
    // The line of a 65th live thread is not written; the count below allows only the 64 holders
    // plus one more line.
    std::thread([&] { poslog->Message("x/late.cpp", 1, OS_LOGLEVEL_ERROR, "no slot"); }).join();
    blRelease = true;
    for (std::thread &thread : athreads) {
        thread.join();
    }
    // After the holders have exited, the line of a new thread is written again.
    std::thread([&] { poslog->Message("x/late.cpp", 2, OS_LOGLEVEL_ERROR, "slot of a dead thread"); }).join();
    std::vector<std::string> aszTexts = Texts();
    ASSERT_EQ(aszTexts.size(), static_cast<size_t>(lSlots) + 1);
    EXPECT_EQ(aszTexts.back(), "slot of a dead thread");
}

TEST_F(LogTest, LogDirRedirectsConfiguredPathsAndEnvironmentForms)
{
    ASSERT_EQ(mkdir(PathOf("logdir").c_str(), 0700), 0);
    // With ZVS_LOGDIR set, the path given at construction is still used as it is.
    setenv("ZVS_LOGDIR", PathOf("logdir").c_str(), 1);
    {
        auto poslog = MakeLog();
        poslog->Message("x/a.cpp", 1, OS_LOGLEVEL_ERROR, "plain path at construction");
    }
    EXPECT_EQ(Texts(), std::vector<std::string>{"plain path at construction"});

    auto poslog = MakeLog();
    // A path set through Configure is replaced by the logdir folder, then zvs_, 17 digits and
    // .log.
    poslog->Configure(m_szLog.c_str(), 0, nullptr, nullptr);
    char szPath[512];
    ASSERT_EQ(poslog->CopyFileName(szPath, sizeof(szPath)), OS_STS_SUCCESS);
    EXPECT_TRUE(std::regex_match(std::string(szPath), std::regex(PathOf("logdir") + R"(/zvs_\d{17}\.log)")))
        << szPath;
}

TEST_F(LogTest, EnvironmentFormNamesTheFileAfterTheModule)
{
    setenv("ZVSTEST_ROOT", PathOf("log").c_str(), 1);
    // @ZVSTEST_ROOT@ is replaced by the variable's value, backslashes become slashes, and the file
    // is renamed to its stem, an underscore, the module name and .log, so app.txt becomes
    // app_os_coslog_test.log.
    COsLog oslog("app", "@ZVSTEST_ROOT@\\runs\\app.txt", 0, nullptr);
    char szPath[512];
    ASSERT_EQ(oslog.CopyFileName(szPath, sizeof(szPath)), OS_STS_SUCCESS);
    EXPECT_EQ(std::string(szPath), PathOf("log/runs/app_os_coslog_test.log"));
    oslog.Message("x/a.cpp", 1, OS_LOGLEVEL_ERROR, "dropped: no such folder");
    ASSERT_EQ(mkdir(PathOf("log/runs").c_str(), 0700), 0);
    oslog.Message("x/a.cpp", 1, OS_LOGLEVEL_ERROR, "written");
    // Four header lines plus "written"; the earlier line was dropped because the runs folder did
    // not exist yet.
    EXPECT_EQ(SplitLines(OsTestReadFile(szPath)).size(), 5u);
}

TEST_F(LogTest, DebugDirTakesOverAfterEachConfigure)
{
    setenv("ZVS_DEBUGDIR", PathOf("debug/deeper").c_str(), 1);
    auto poslog = MakeLog();
    poslog->Message("x/a.cpp", 1, OS_LOGLEVEL_ERROR, "to the debug folder");
    char szPath[512];
    ASSERT_EQ(poslog->CopyFileName(szPath, sizeof(szPath)), OS_STS_SUCCESS);
    // With ZVS_DEBUGDIR set, the path becomes that folder followed by 17 digits and .log, and
    // m_szLog is never created.
    EXPECT_TRUE(std::regex_match(std::string(szPath), std::regex(PathOf("debug/deeper") + R"(/\d{17}\.log)")))
        << szPath;
    EXPECT_EQ(SplitLines(OsTestReadFile(szPath)).size(), 5u);
    EXPECT_FALSE(OsTestExists(m_szLog));
}

TEST_F(LogTest, PlantedLinkIsNotFollowedAndTheFallbackIsPrivate)
{
    OsTestWriteFile(PathOf("victim"), "untouched");
    // m_szLog is a symbolic link to an existing file before the log opens it.
    ASSERT_EQ(symlink(PathOf("victim").c_str(), m_szLog.c_str()), 0);
    auto poslog = MakeLog();
    poslog->Message("x/a.cpp", 1, OS_LOGLEVEL_ERROR, "somewhere safe");
    EXPECT_EQ(OsTestReadFile(PathOf("victim")), "untouched");
    // The line goes instead to data/app.log under the test root, and that file is created with
    // mode 0600.
    std::string szFallback = PathOf("data/app.log");
    struct stat statFallback;
    ASSERT_EQ(stat(szFallback.c_str(), &statFallback), 0);
    EXPECT_EQ(statFallback.st_mode & 0777, 0600u);
    EXPECT_NE(OsTestReadFile(szFallback).find("somewhere safe\r\n"), std::string::npos);
}

TEST_F(LogTest, NoFallbackSwitchesLoggingOffWithOneNotice)
{
    // With neither variable set, there is no fallback folder for the linked path.
    unsetenv("XDG_DATA_HOME");
    unsetenv("HOME");
    ASSERT_EQ(symlink(PathOf("victim").c_str(), m_szLog.c_str()), 0);
    auto poslog = MakeLog();
    testing::internal::CaptureStderr();
    poslog->Message("x/a.cpp", 1, OS_LOGLEVEL_ERROR, "lost");
    poslog->Message("x/a.cpp", 2, OS_LOGLEVEL_ERROR, "lost too");
    std::string szStderr = testing::internal::GetCapturedStderr();
    EXPECT_NE(szStderr.find("logging is off"), std::string::npos) << szStderr;
    EXPECT_EQ(szStderr.find("logging is off"), szStderr.rfind("logging is off")) << "one notice";
    // The link dangles here, so opening the file through it would have created victim.
    EXPECT_FALSE(OsTestExists(PathOf("victim")));
    // The next Configure switches it on again.
    std::string szOther = PathOf("log/other.log");
    poslog->Configure(szOther.c_str(), 0, nullptr, nullptr);
    poslog->Message("x/a.cpp", 3, OS_LOGLEVEL_ERROR, "back");
    EXPECT_NE(OsTestReadFile(szOther).find("back\r\n"), std::string::npos);
}

TEST_F(LogTest, NoLoggingHoldsThroughConfigure)
{
    // ZVS_NOLOGGING set before construction keeps logging off, even through a Configure that gives
    // a path.
    setenv("ZVS_NOLOGGING", "1", 1);
    auto poslog = MakeLog();
    poslog->Message("x/a.cpp", 1, OS_LOGLEVEL_ERROR, "off");
    poslog->Configure(m_szLog.c_str(), 0, nullptr, nullptr);
    poslog->Message("x/a.cpp", 2, OS_LOGLEVEL_ERROR, "still off");
    EXPECT_FALSE(OsTestExists(m_szLog));
    // SetNoLogging returns the previous value, 1, and turns logging back on.
    EXPECT_EQ(poslog->SetNoLogging(0), 1u);
    poslog->Message("x/a.cpp", 3, OS_LOGLEVEL_ERROR, "on");
    EXPECT_EQ(Texts(), std::vector<std::string>{"on"});
}

TEST_F(LogTest, MemoryInfoOnlyWhenDebugging)
{
    auto poslog = MakeLog();
    // With debug 0, MemoryInfo writes nothing; after SetDebug(4) it writes one mem>>> line.
    poslog->MemoryInfo();
    poslog->SetDebug(4);
    poslog->MemoryInfo();
    std::vector<std::string> aszTexts = Texts();
    ASSERT_EQ(aszTexts.size(), 1u);
    EXPECT_TRUE(std::regex_match(aszTexts[0],
                                 std::regex(R"(mem>>> pagefaults:\d+ peakworking:[1-9]\d* pagefileusage:[1-9]\d* )"
                                            R"(peakpagefileusage:[1-9]\d*)")))
        << aszTexts[0];
}

TEST_F(LogTest, AssertInitReadsOnceUntilTheStaticsAreReset)
{
    setenv("ZVS_ASSERT", "5", 1);
    EXPECT_EQ(OsLogAssertInit(), 5);
    setenv("ZVS_ASSERT", "0x7", 1);
    // The value read the first time is cached, so changing the variable does not change the result
    // until OsLogTerminateStatic runs.
    EXPECT_EQ(OsLogAssertInit(), 5);
    OsLogTerminateStatic();
    // "0x7" is read as hexadecimal 7.
    EXPECT_EQ(OsLogAssertInit(), 7);
    unsetenv("ZVS_ASSERT");
    OsLogTerminateStatic();
    // With the variable unset, the default is 3.
    EXPECT_EQ(OsLogAssertInit(), 3);
    EXPECT_GT(OsLogGetStackSize(), 0u);
}

TEST_F(LogTest, DestructorClearsTheGlobalPointer)
{
    // Debug 4 makes the destructor write a mem>>> line that records the delete.
    auto poslog = MakeLog(4);
    g_poslog = poslog.get();
    // reset destroys the log while g_poslog still points at it, and the destructor sets the
    // pointer to nullptr.
    poslog.reset();
    EXPECT_EQ(g_poslog, nullptr);
    std::vector<std::string> aszTexts = Texts();
    ASSERT_EQ(aszTexts.size(), 1u);
    EXPECT_EQ(aszTexts[0].rfind("mem>>> addr:", 0), 0u);
    EXPECT_NE(aszTexts[0].find(" delete-object"), std::string::npos);
}

TEST(LogStrings, BoundedPrintfAndAppend)
{
    struct Case {
        size_t sizetDst;
        const char *szStart;
        bool blAppend;
        int lExpected;
        const char *szExpected;
        const char *szStderr;
    };
    // sizetDst counts the terminator. 6 fits "hello", while 5 does not and gives -1, an empty
    // string and a stderr line with the unformatted "%s". Appending needs 3 + 5 + 1 = 9, and at 8
    // the old "abc" is kept.
    const Case acase[] = {
        {6, "", false, 5, "hello", ""},
        {5, "", false, -1, "", "LogSStrPrintf failed...<%s>\n"},
        {9, "abc", true, 8, "abchello", ""},
        {8, "abc", true, -1, "abc", "LogSStrCatf failed...<%s>\n"},
        {1, "", false, -1, "", "LogSStrPrintf failed...<%s>\n"},
    };
    for (const Case &c : acase) {
        // One extra byte set to 'x' beyond the given size catches any write past it.
        std::vector<char> achDst(c.sizetDst + 1, 'x');
        memcpy(achDst.data(), c.szStart, strlen(c.szStart) + 1);
        testing::internal::CaptureStderr();
        int lResult = c.blAppend ? LogSStrCatf(achDst.data(), c.sizetDst, "%s", "hello")
                                 : LogSStrPrintf(achDst.data(), c.sizetDst, "%s", "hello");
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.szStderr);
        EXPECT_EQ(lResult, c.lExpected) << c.sizetDst;
        EXPECT_STREQ(achDst.data(), c.szExpected);
        EXPECT_EQ(achDst[c.sizetDst], 'x') << "wrote past the size";
    }
    testing::internal::CaptureStderr();
    // A null buffer also returns -1 and prints the failure line.
    EXPECT_EQ(LogSStrPrintf(nullptr, 4, "%d", 1), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr().rfind("LogSStrPrintf failed...", 0), 0u);
}
