// The scanner service's events-file worker: a fresh press in a trusted
// events file starts the button of the model's trusted buttons file that
// names its program, once; everything else is refused with its line.
#include "usb/monitor/os_cosmonitoreventsworker.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "os_coscfg.h"
#include "os_costhread.h"
#include "os_testenv.h"
#include "usb/monitor/os_cosbuttonevents.h"
#include "usb/monitor/os_cosmonitor.h"
#include "usb/session/os_cosusbpolicy.h"

namespace {

// Expected start of the log line when a press matches no button; the refusal test appends the
// events file's path and ">" before searching. Three cases expect it: a program the buttons file
// does not name, a number it lacks, and a buttons file the group may write (0660). So a loosely
// permitted buttons file reads the same as one with no matching button.
constexpr char kNoButton[] =
    "E event>>> COsMonitor::EventsChanged: no button of the buttons file has the press's number and program...<";

// Each test gets a common root under the test folder with the service's filters and lists folders,
// an out folder for markers, an executable copy of touch named prog, and a monitor in
// OS_MONITORMODE_CLIENTNOLOAD that the tests drive by EventsChangedPass or MonitorStart.
class EventsWorkerTest : public OsTestStartedEnv {
protected:
    void SetUp() override
    {
        OsTestStartedEnv::SetUp();
        // This process then counts as the scanner service.
        setenv("ZVS_VUXTSTASZQSCANNERSERVICE", "1", 1);
        // Called right after the variable is set and again in TearDown right after it is unset, so
        // each side of the test runs against the variable's current value.
        OsUsbPolicyTerminateStatic();
        SetCfg(OS_CFGTAG_ROOTCOMMONDIRECTORY, PathOf("common"));
        std::filesystem::create_directories(PathOf("common/zqscannerservice/filters"));
        std::filesystem::create_directories(PathOf("common/zqscannerservice/lists"));
        std::filesystem::create_directories(PathOf("out"));
        // A started button runs prog with out/<marker> as its argument, so a start shows as that
        // file appearing; mode 0755 leaves prog executable and not writable by others.
        std::filesystem::copy_file("/usr/bin/touch", PathOf("prog"));
        chmod(PathOf("prog").c_str(), 0755);
        m_posmonitor = new COsMonitor(OS_MONITORMODE_CLIENTNOLOAD, nullptr, "client", nullptr, nullptr, false, nullptr,
                                      0, false, false);
    }

    void TearDown() override
    {
        delete m_posmonitor;
        // Clears presses held in the registry, including the one the refusal test records
        // directly, so they do not reach the next test.
        OsButtonEventsResetPresses();
        OsTestStartedEnv::TearDown();
        unsetenv("ZVS_VUXTSTASZQSCANNERSERVICE");
        OsUsbPolicyTerminateStatic();
    }

    std::string ListPath(const std::string &a_szFolder) const
    {
        // For example "zvs_a" gives common/zqscannerservice/lists/zvs_a.events, the file Press
        // writes and Age backdates.
        return PathOf("common/zqscannerservice/lists/" + a_szFolder + ".events");
    }

    // The model's buttons file: button 1 touches out/<a_szMarker>.
    void Buttons(const std::string &a_szFolder, const std::string &a_szMarker, mode_t a_mode = 0600) const
    {
        std::string szPath = PathOf("common/zqscannerservice/filters/" + a_szFolder + ".buttons");
        OsTestWriteFile(szPath, "<ocpbuttons><button><buttonnumber>1</buttonnumber><program>" + PathOf("prog") +
                                    "</program><argument>" + PathOf("out/" + a_szMarker) +
                                    "</argument></button></ocpbuttons>");
        // The mode is set after writing. The default 0600 is accepted, while the refusal test's
        // 0660 makes the file count as having no button.
        chmod(szPath.c_str(), a_mode);
    }

    // A press line as the service's writers put it, written a_lAge seconds ago.
    void Press(const std::string &a_szFolder, const std::string &a_szProgram, int64_t a_s64Time, int a_lAge = 0,
               const char *a_szNumber = "1") const
    {
        // Only the time, program and number vary between tests. The default number "1" is the only
        // button number Buttons defines.
        std::string szLine =
            OsButtonEventsLine(OsButtonEvent{a_s64Time, "ann", "any", a_szProgram.c_str(), "pc", "ADF", a_szNumber, 1});
        char szPath[512];
        // ASSERT_EQ in a void helper ends only this helper on failure; the test goes on, and the
        // missing press then shows in its own checks.
        ASSERT_EQ(OsButtonEventsWrite(a_szFolder.c_str(), szLine.c_str(), 1000, false, szPath, sizeof(szPath)),
                  OS_STS_SUCCESS);
        // The events file's times are set back after writing. An age of 2 seconds still starts the
        // button, while 4 seconds is skipped without a log line.
        Age(ListPath(a_szFolder), a_lAge);
    }

    static void Age(const std::string &a_szPath, int a_lAge)
    {
        // Access and modification times both become now minus a_lAge seconds; AT_SYMLINK_NOFOLLOW
        // changes a link's own times rather than its target's.
        timespec atimespec[2] = {{time(nullptr) - a_lAge, 0}, {time(nullptr) - a_lAge, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, a_szPath.c_str(), atimespec, AT_SYMLINK_NOFOLLOW), 0);
    }

    // Its file appears within a bounded wait.
    bool Touched(const std::string &a_szMarker) const
    {
        // Polls up to 500 times at 10 ms, about 5 seconds, then checks the file once more after
        // the loop.
        for (int i = 0; i < 500 && !OsTestExists(PathOf("out/" + a_szMarker)); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return OsTestExists(PathOf("out/" + a_szMarker));
    }

    bool NoChildLeft() const
    {
        // Keeps polling for about 5 seconds while the lookup for prog's path returns 0. It answers
        // true only when the final lookup returns something else.
        for (int i = 0; i < 500 && OsThreadFindProcess(PathOf("prog").c_str(), 0, nullptr, 1, nullptr) == 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return OsThreadFindProcess(PathOf("prog").c_str(), 0, nullptr, 1, nullptr) != 0;
    }

    static size_t Started()
    {
        // Counts every matching line logged so far in the test, so counts add up within a test and
        // 0 means nothing has started yet.
        return OsTestLogCount("usbpnp>>> program started");
    }

    COsMonitor *m_posmonitor = nullptr;
};

// Trace: zvs_a's press at time 100, 2 seconds old, starts button a (count 1). A pass over
// unchanged files and a rewrite of the same press leave the count at 1. zvs_b's press with the
// same time 100 starts b (count 2), so presses are told apart by folder as well as time. Deleting
// zvs_b's file then starts nothing.
TEST_F(EventsWorkerTest, AFreshPressStartsItsButtonOnce)
{
    Buttons("zvs_a", "a");
    Buttons("zvs_b", "b");
    Press("zvs_a", PathOf("prog"), 100, 2);
    m_posmonitor->EventsChangedPass();
    EXPECT_TRUE(Touched("a"));
    EXPECT_EQ(Started(), 1u);
    m_posmonitor->EventsChangedPass();
    // Same folder, number and time as the first press, rewritten now, so the file is fresh again
    // but the press is not new.
    Press("zvs_a", PathOf("prog"), 100);
    m_posmonitor->EventsChangedPass();
    EXPECT_EQ(Started(), 1u) << "the same press rewritten";
    Press("zvs_b", PathOf("prog"), 100);
    m_posmonitor->EventsChangedPass();
    EXPECT_TRUE(Touched("b"));
    EXPECT_EQ(Started(), 2u) << "another model's press starts only its own";
    std::filesystem::remove(ListPath("zvs_b"));
    m_posmonitor->EventsChangedPass();
    EXPECT_EQ(Started(), 2u) << "a deleted file starts nothing";
    // Every prog the passes started has ended within the wait.
    EXPECT_TRUE(NoChildLeft());
}

// Each case runs in its own folder zvs_c<n>, with a buttons file whose button would touch
// out/zvs_c<n>. After one pass, the expected line (if any) must be logged with the events path and
// ">", and nothing may start. The events file is then removed so later passes do not see it again.
TEST_F(EventsWorkerTest, RefusalsStartNothingAndSaySo)
{
    struct Case {
        const char *pszName;
        std::function<void(const std::string &)> fnMake; // given the folder
        const char *pszLine;                             // null: a silent skip
    };
    const Case acases[] = {
        {"an events file others may write",
         [this](const std::string &a_szFolder) {
             Press(a_szFolder, PathOf("prog"), 200);
             // The mode changes after Press, so the line is written normally and only the mode
             // makes the file writable by others.
             chmod(ListPath(a_szFolder).c_str(), 0666);
         },
         "E event>>> COsMonitor::EventsChanged: refused: a link, not a regular file, or writable by others...<"},
        {"an events file that is a link",
         [this](const std::string &a_szFolder) {
             // The link's target lives under zvs_real, which has no buttons file, and it is not
             // removed at the end of the case.
             Press("zvs_real", PathOf("prog"), 200);
             symlink(ListPath("zvs_real").c_str(), ListPath(a_szFolder).c_str());
         },
         "E event>>> COsMonitor::EventsChanged: refused: a link, not a regular file, or writable by others...<"},
        {"a program the buttons file does not name",
         [this](const std::string &a_szFolder) {
             // A second executable that no buttons file names.
             std::filesystem::copy_file("/usr/bin/touch", PathOf("other"));
             Press(a_szFolder, PathOf("other"), 200);
         },
         kNoButton},
        {"a number no button of the program has",
         [this](const std::string &a_szFolder) { Press(a_szFolder, PathOf("prog"), 200, 0, "2"); }, kNoButton},
        {"a program by its bare name", [this](const std::string &a_szFolder) { Press(a_szFolder, "prog", 200); },
         "E event>>> COsMonitor::EventsChanged: not an absolute program path...<"},
        {"a buttons file others may write",
         [this](const std::string &a_szFolder) {
             // 0660 lets the group write; this case expects kNoButton rather than the refusal
             // line.
             Buttons(a_szFolder, a_szFolder, 0660);
             Press(a_szFolder, PathOf("prog"), 200);
         },
         kNoButton},
        {"a press the registry holds",
         [this](const std::string &a_szFolder) {
             // The registry already holds this folder, number "1" and time 200, so the same press
             // written to the file is skipped with no log line.
             OsButtonEventsRecordPress(a_szFolder.c_str(), "1", 200);
             Press(a_szFolder, PathOf("prog"), 200);
         },
         nullptr},
        {"a file written 4 seconds ago",
         [this](const std::string &a_szFolder) { Press(a_szFolder, PathOf("prog"), 200, 4); }, nullptr},
        {"the monitoring marker",
         [](const std::string &a_szFolder) {
             // Unlike Press, this write's result is not checked.
             char szPath[512];
             OsButtonEventsWrite(a_szFolder.c_str(), OsButtonEventsMarker(200, "ann").c_str(), 1000, false, szPath,
                                 sizeof(szPath));
         },
         nullptr},
    };
    int lCase = 0;
    for (const Case &c : acases) {
        SCOPED_TRACE(c.pszName);
        std::string szFolder = "zvs_c" + std::to_string(lCase++);
        Buttons(szFolder, szFolder);
        c.fnMake(szFolder);
        m_posmonitor->EventsChangedPass();
        if (c.pszLine != nullptr) {
            // For example, the link case looks for the refusal text followed by the path
            // .../lists/zvs_c1.events and ">".
            EXPECT_TRUE(OsTestLogContains(c.pszLine + ListPath(szFolder) + ">")) << OsTestLogText();
        }
        // Started counts the whole test's log, so 0 after every case means no case so far has
        // started anything.
        EXPECT_EQ(Started(), 0u);
        EXPECT_FALSE(OsTestExists(PathOf("out/" + szFolder)));
        std::filesystem::remove(ListPath(szFolder));
    }
}

// Started in the service, the watch acts on a press written after the
// start, not on one already there.
TEST_F(EventsWorkerTest, TheServicesWatchStartsAPressWrittenLater)
{
    // zvs_before's press exists before MonitorStart, and zvs_after's is written after it. Touched
    // gives the watch about 5 seconds to act. out/before is checked only after MonitorStop, once
    // the watch can no longer start it.
    Buttons("zvs_before", "before");
    Buttons("zvs_after", "after");
    Press("zvs_before", PathOf("prog"), 300);
    ASSERT_TRUE(m_posmonitor->MonitorStart(false));
    Press("zvs_after", PathOf("prog"), 300);
    EXPECT_TRUE(Touched("after"));
    m_posmonitor->MonitorStop();
    EXPECT_FALSE(OsTestExists(PathOf("out/before")));
    EXPECT_TRUE(NoChildLeft());
}

// The reader and the lookup need the log and the memory manager only.
class EventsPressReadTest : public OsTestServicesEnv {};

TEST_F(EventsPressReadTest, OnlyAUsableProgramMakesAPress)
{
    struct Case {
        const char *pszText;
        bool blRead;
        const char *pszProgram;
        const char *pszEvent;
        int64_t s64Time;
    };
    // szLong's program is "/" plus 511 letters, 512 characters, and is refused. szLongest's is 511
    // characters and is read; its program is not compared, since that case gives nullptr.
    const std::string szLong = "{\"program\":\"/" + std::string(511, 'p') + "\"}";
    const std::string szLongest = "{\"program\":\"/" + std::string(510, 'p') + "\"}";
    const Case acases[] = {
        {"{\"timestamp\":\"7\",\"program\":\"/a\\/b\\u0063\",\"Event\":\"3\"}", true, "/a/bc", "3", 7},
        {"{\"program\":\"/a\"}", true, "/a", "", 0},
        {"{\"program\":\"/a\",\"timestamp\":\"x\",\"Event\":[1]}", true, "/a", "", 0},
        {"{\"program\":\"\"}", false, "", "", 0},
        {"{\"program\":7}", false, "", "", 0},
        {"{\"program\":\"\\u0000\"}", false, "", "", 0},
        {"{\"Event\":\"monitoring\"}", false, "", "", 0},
        {"[\"program\"]", false, "", "", 0},
        {"program", false, "", "", 0},
        {"", false, "", "", 0},
        {szLong.c_str(), false, "", "", 0},
        {szLongest.c_str(), true, nullptr, "", 0},
    };
    for (const Case &c : acases) {
        SCOPED_TRACE(c.pszText);
        OsMonitorEventsPress press;
        // Preset so that the refused cases, which expect "", show the reader clearing the program
        // even when it returns false.
        press.szProgram = "stale";
        EXPECT_EQ(OsMonitorEventsPressRead(c.pszText, &press), c.blRead);
        if (c.pszProgram != nullptr) {
            EXPECT_EQ(press.szProgram, c.pszProgram);
        }
        EXPECT_EQ(press.szEvent, c.pszEvent);
        EXPECT_EQ(press.s64Time, c.s64Time);
    }
    OsMonitorEventsPress press;
    // Null text is refused.
    EXPECT_FALSE(OsMonitorEventsPressRead(nullptr, &press));
}

TEST_F(EventsPressReadTest, TheButtonIsTheOneOfTheNumberThatNamesTheProgram)
{
    // Button 2's program is written "\p" with a backslash, yet looking up "/p" with number 2 finds
    // its argument "two". Button 3 names /q and has no argument.
    const std::string szButtons =
        "<b><button><buttonnumber>1</buttonnumber><program>/p</program><argument>one</argument></button>"
        "<button><buttonnumber>2</buttonnumber><program>\\p</program><argument>two</argument></button>"
        "<button><buttonnumber>3</buttonnumber><program>/q</program></button></b>";
    EXPECT_NE(OsMonitorEventsButton(szButtons.c_str(), "/p", "2").find("two"), std::string::npos);
    EXPECT_EQ(OsMonitorEventsButton(szButtons.c_str(), "/p", "9"), "") << "another button's arguments";
    // Number 3 exists but belongs to /q, so the number and the program must match within the same
    // button.
    EXPECT_EQ(OsMonitorEventsButton(szButtons.c_str(), "/p", "3"), "") << "another program's number";
    EXPECT_EQ(OsMonitorEventsButton(szButtons.c_str(), "/r", "1"), "");
    EXPECT_EQ(OsMonitorEventsButton(szButtons.c_str(), "/P", "1"), "") << "the path's case counts";
    // An unterminated buttons text with an empty number gives "".
    EXPECT_EQ(OsMonitorEventsButton("<button><program>/p</program>", "/p", ""), "") << "no end";
}

} // namespace
