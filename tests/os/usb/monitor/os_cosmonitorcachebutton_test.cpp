// Button presses of a monitored scanner: the button found in the scanner's
// buttons file, the line in its events file, and the one launcher, which
// runs only programs that root or this user put in place.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include <atomic>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "os_coscfg.h"
#include "os_costhread.h"
#include "os_costime.h"
#include "os_testenv.h"
#include "usb/devicelist/os_cosusbfind.h"
#include "usb/monitor/os_cosbuttonevents.h"
#include "usb/monitor/os_cosmonitorcache.h"

namespace {

// Tests how COsMonitorCache handles scanner button presses, from the buttons file through the
// events line to the launcher. The fixture points the common root at a scratch tree, creates the
// filters and lists folders, copies touch in as "prog" and pins the seconds clock, so every line
// and press record carries one known timestamp. ButtonEvent looks up the pressed number in the
// device folder's buttons file and writes a line with a per-entry sequence number. When the cache
// was built with true and the application name matches, it also hands the button text to Spawn.
// Spawn's results show up as files that children touch under out/, so tests poll with bounded
// waits.
constexpr int64_t kButtonTime = 1700000000;
// A uid that is neither root nor the running user; the chown calls to it need the privilege to
// change owners.
constexpr uid_t kOtherUser = 65534;
// Owns only the interpreter's folder in SpawnChecksAScriptsInterpreter.
constexpr uid_t kAnotherUser = 12345;

// Installed as the seconds source in SetUp, so every timestamp and press record reads this
// constant instead of the wall clock.
int64_t ButtonTime()
{
    return kButtonTime;
}

class MonitorCacheButtonTest : public OsTestStartedEnv {
protected:
    void SetUp() override
    {
        OsTestStartedEnv::SetUp();
        // Every buttons and events path is resolved under this scratch "common" root.
        SetCfg(OS_CFGTAG_ROOTCOMMONDIRECTORY, PathOf("common"));
        // filters holds <folder>.buttons and lists holds <folder>.events; lists must already
        // exist, because a press never creates it (see NoLineWithoutAPlaceForIt).
        std::filesystem::create_directories(PathOf("common/zqscannerservice/filters"));
        std::filesystem::create_directories(PathOf("common/zqscannerservice/lists"));
        std::filesystem::create_directories(PathOf("out"));
        // A copy owned by the running user passes the ownership checks, and buttons run it to
        // touch out/<name>.
        std::filesystem::copy_file("/usr/bin/touch", PathOf("prog"));
        // Pinned so that expected lines can contain the exact string "1700000000".
        OsTimeSetSecondsSource(ButtonTime);
    }

    void TearDown() override
    {
        // Restores the real clock for later tests.
        OsTimeSetSecondsSource(nullptr);
        // Press records are kept outside any cache object, so they are cleared here to keep one
        // test's presses out of the next.
        OsButtonEventsResetPresses();
        OsTestStartedEnv::TearDown();
    }

    std::string ButtonsPath() const
    {
        return PathOf("common/zqscannerservice/filters/zvs_t7300.buttons");
    }
    std::string EventsPath() const
    {
        return PathOf("common/zqscannerservice/lists/zvs_t7300.events");
    }

    // A button that touches out/<name> for each argument name.
    std::string Button(const std::string &a_szNumber, const std::vector<std::string> &a_vszNames,
                       const std::string &a_szProgram = "") const
    {
        // The owner's doubled backslashes reach the events line as single slashes, and papersource
        // "adf" is reported as Source "ADF", as PressesWriteTheLineAndCountPerEntry expects.
        std::string szButton = "<button><buttonnumber>" + a_szNumber + "</buttonnumber><program>" +
                               (a_szProgram.empty() ? PathOf("prog") : a_szProgram) +
                               "</program><owner>C:\\\\Users\\\\ann</owner><papersource>adf</papersource>";
        // Each name becomes one argument naming out/<name>, the file touch creates when the button
        // runs.
        for (const std::string &szName : a_vszNames) {
            szButton += "<argument>" + PathOf("out/" + szName) + "</argument>";
        }
        return szButton + "</button>";
    }

    // The child runs on its own: its file appears within a bounded wait.
    bool Touched(const std::string &a_szName) const
    {
        // At most 500 polls of 10 ms, about five seconds, before reporting the file as absent.
        for (int i = 0; i < 500 && !OsTestExists(PathOf("out/" + a_szName)); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return OsTestExists(PathOf("out/" + a_szName));
    }

    // The launcher counts a program running until its child has ended.
    void WaitProgramEnded() const
    {
        // A return of 0 means a running copy of prog was found, so this waits until none is found
        // or about five seconds pass, so the next Spawn is not refused as already running.
        for (int i = 0; i < 500 && OsThreadFindProcess(PathOf("prog").c_str(), 0, nullptr, 1, nullptr) == 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    static std::string Device()
    {
        // The folder element selects zvs_t7300.buttons and zvs_t7300.events.
        return "<device><folder>zvs_t7300</folder><usb></usb></device>";
    }
};

TEST_F(MonitorCacheButtonTest, LinesEscapeEveryValueAndAreNeverCut)
{
    // The program field is 600 characters longer than every other field and must still appear
    // whole.
    std::string szLong(600, 'p');
    std::string szProgram = "/x/" + szLong;
    // Fields in order: timestamp, username with a quote and a backslash, owner, program, PCID
    // ending in a newline, source, event and sequence number.
    OsButtonEvent osbuttonevent{7, "a\"n\\n", "C:/o", szProgram.c_str(), "pc\n", "ADF", "3", 12};
    // A quote becomes \", a backslash becomes \\, a newline becomes \n, and the numbers are
    // written as quoted strings.
    EXPECT_EQ(OsButtonEventsLine(osbuttonevent),
              "{\"timestamp\":\"7\",\"username\":\"a\\\"n\\\\n\",\"owner\":\"C:/o\",\"program\":\"/x/" + szLong +
                  "\",\"PCID\":\"pc\\n\",\"Source\":\"ADF\",\"Event\":\"3\",\"EventSeqNum\":\"12\"}");
    // A null username becomes "", and the marker carries "skip" where a sequence number would go.
    EXPECT_EQ(OsButtonEventsMarker(9, nullptr),
              "{\"timestamp\":\"9\",\"username\":\"\",\"EventSeqNum\":\"skip\",\"Event\":\"monitoring\"}");
}

TEST_F(MonitorCacheButtonTest, PressesWriteTheLineAndCountPerEntry)
{
    // Button 3 with no arguments; this cache is built with false, so nothing would be launched
    // anyway.
    OsTestWriteFile(ButtonsPath(), "<buttons>" + Button("3", {}) + "</buttons>");
    OsUsbFind osusbfind{};
    snprintf(osusbfind.szFolder, sizeof(osusbfind.szFolder), "zvs_t7300");
    std::string szDevice = Device();
    {
        // The fifth argument becomes the line's username field.
        COsMonitorCache osmonitorcache(false, szDevice.c_str(), "true", "5", "ann", nullptr, nullptr);
        osmonitorcache.ButtonEvent("<buttonnumber>3</buttonnumber>", &osusbfind);
        // A second press on the same cache must carry EventSeqNum 2.
        osmonitorcache.ButtonEvent("<buttonnumber>3</buttonnumber>", &osusbfind);
    }
    std::string szLine = OsTestReadFile(EventsPath());
    EXPECT_NE(
        szLine.find("{\"timestamp\":\"1700000000\",\"username\":\"ann\",\"owner\":\"C:/Users/ann\",\"program\":\"" +
                    PathOf("prog") + "\",\"PCID\":\""),
        std::string::npos)
        << szLine;
    EXPECT_NE(szLine.find("\",\"Source\":\"ADF\",\"Event\":\"3\",\"EventSeqNum\":\"2\"}"), std::string::npos) << szLine;
    struct stat st {};
    ASSERT_EQ(stat(EventsPath().c_str(), &st), 0);
    // The events file is created with exactly mode 0644, with no special bits.
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    // The press is recorded under folder, button number and the pinned time, and no record exists
    // for button 4, which was never pressed.
    EXPECT_TRUE(OsButtonEventsPressRecorded("zvs_t7300", "3", kButtonTime));
    EXPECT_FALSE(OsButtonEventsPressRecorded("zvs_t7300", "4", kButtonTime));

    // A new cache object starts its own count again, so the sequence belongs to the entry and not
    // to the folder.
    COsMonitorCache osmonitorcacheNew(false, szDevice.c_str(), "true", "5", "ann", nullptr, nullptr);
    osmonitorcacheNew.ButtonEvent("<buttonnumber>3</buttonnumber>", &osusbfind);
    EXPECT_NE(OsTestReadFile(EventsPath()).find("\"EventSeqNum\":\"1\"}"), std::string::npos) << "a new entry";
}

// Without a record, a folder in it or the lists folder nothing is written,
// and the missing folder is not made.
TEST_F(MonitorCacheButtonTest, NoLineWithoutAPlaceForIt)
{
    OsTestWriteFile(ButtonsPath(), "<buttons>" + Button("3", {}) + "</buttons>");
    std::string szDevice = Device();
    COsMonitorCache osmonitorcache(false, szDevice.c_str(), "true", "5", "ann", nullptr, nullptr);
    OsUsbFind osusbfind{};
    // With a null find there is no folder, so no line is written.
    osmonitorcache.ButtonEvent("<buttonnumber>3</buttonnumber>", nullptr);
    // An empty folder name also writes nothing.
    osmonitorcache.ButtonEvent("<buttonnumber>3</buttonnumber>", &osusbfind);
    // A name with a path step is rejected and logged, not joined onto the lists path.
    snprintf(osusbfind.szFolder, sizeof(osusbfind.szFolder), "../x");
    osmonitorcache.ButtonEvent("<buttonnumber>3</buttonnumber>", &osusbfind);
    EXPECT_TRUE(OsTestLogContains("usbpnp>>> not a plain folder name...<../x>"));
    EXPECT_FALSE(OsTestExists(EventsPath()));
    // With the lists folder gone, a valid press must neither write a line nor create the folder
    // again.
    std::filesystem::remove_all(PathOf("common/zqscannerservice/lists"));
    snprintf(osusbfind.szFolder, sizeof(osusbfind.szFolder), "zvs_t7300");
    osmonitorcache.ButtonEvent("<buttonnumber>3</buttonnumber>", &osusbfind);
    EXPECT_FALSE(OsTestExists(PathOf("common/zqscannerservice/lists")));
}

TEST_F(MonitorCacheButtonTest, ButtonFindMatchesTheNumberAsWritten)
{
    struct Case {
        const char *pszEvent;
        const char *pszExpected; // the matched button's program, or null
    };
    // Two buttons share number 3, so the first one in the file must win; button 0 exists but still
    // cannot be matched.
    OsTestWriteFile(ButtonsPath(), "<buttons><button><buttonnumber>3</buttonnumber><program>/first</program></button>"
                                   "<button><buttonnumber>3</buttonnumber><program>/second</program></button>"
                                   "<button><buttonnumber>12</buttonnumber><program>/twelve</program></button>"
                                   "<button><buttonnumber>0</buttonnumber><program>/zero</program></button></buttons>");
    // The number is compared as text, so "03" misses "3". An empty buttonnumber falls back to a
    // <button> element. A "0", an unknown number or empty text matches nothing.
    const Case acases[] = {
        {"<buttonnumber>3</buttonnumber>", "/first"},
        {"<button>12</button>", "/twelve"},
        {"<buttonnumber></buttonnumber><button>12</button>", "/twelve"},
        {"<buttonnumber>03</buttonnumber>", nullptr},
        {"<buttonnumber>0</buttonnumber>", nullptr},
        {"<buttonnumber>x</buttonnumber>", nullptr},
        {"<buttonnumber>1</buttonnumber>", nullptr},
        {"", nullptr},
    };
    std::string szDevice = Device();
    COsMonitorCache osmonitorcache(false, szDevice.c_str(), "true", "5", "ann", nullptr, nullptr);
    for (const Case &c : acases) {
        SCOPED_TRACE(c.pszEvent);
        char szButton[2048];
        // ButtonFind returns true only on a match and then copies that button's XML into the
        // buffer.
        EXPECT_EQ(osmonitorcache.ButtonFind(c.pszEvent, szButton, sizeof(szButton)), c.pszExpected != nullptr);
        if (c.pszExpected != nullptr) {
            EXPECT_NE(std::string(szButton).find(std::string("<program>") + c.pszExpected + "<"), std::string::npos);
        }
    }
    std::filesystem::remove(ButtonsPath());
    char szButton[2048];
    EXPECT_FALSE(osmonitorcache.ButtonFind("<buttonnumber>3</buttonnumber>", szButton, sizeof(szButton)));
    // A missing buttons file makes the lookup fail, and the read failure is logged with its code
    // and path.
    EXPECT_TRUE(OsTestLogContains("usbpnp>>> OsFileReadFile failed: 257 " + ButtonsPath()));
}

// Whoever else could change the buttons file could choose what runs.
TEST_F(MonitorCacheButtonTest, UntrustedButtonsFilesAreRefused)
{
    struct Case {
        const char *pszName;
        mode_t mode;
        uid_t uid;
        bool blLink;
    };
    // One setup per case: group-writable, other-writable, owned by another uid, or a symlink to a
    // file elsewhere.
    const Case acases[] = {
        {"group-writable", 0664, 0, false},
        {"other-writable", 0646, 0, false},
        {"another user's", 0644, kOtherUser, false},
        {"a link", 0644, 0, true},
    };
    // Launching depends on this application name as well as on the constructor's true.
    SetCfg(OS_CFGTAG_APPLICATION, "zqscannerservice");
    std::string szDevice = Device();
    COsMonitorCache osmonitorcache(true, szDevice.c_str(), "true", "5", "ann", nullptr, nullptr);
    OsUsbFind osusbfind{};
    snprintf(osusbfind.szFolder, sizeof(osusbfind.szFolder), "zvs_t7300");
    for (const Case &c : acases) {
        SCOPED_TRACE(c.pszName);
        // Clears the previous case's file or link so that each case starts from its own setup.
        std::filesystem::remove(ButtonsPath());
        // In the link case the content lives elsewhere, and the buttons path only points at it.
        std::string szTarget = c.blLink ? PathOf("elsewhere.buttons") : ButtonsPath();
        OsTestWriteFile(szTarget, "<buttons>" + Button("3", {c.pszName}) + "</buttons>");
        ASSERT_EQ(chmod(szTarget.c_str(), c.mode), 0);
        // Group 0 for every case, so only the mode, the owner or the link tells the cases apart.
        ASSERT_EQ(chown(szTarget.c_str(), c.uid, 0), 0);
        if (c.blLink) {
            std::filesystem::create_symlink(szTarget, ButtonsPath());
        }
        // The log accumulates across cases, so each refusal must add exactly one read failure line
        // with code 258.
        size_t sizetBefore = OsTestLogCount("usbpnp>>> OsFileReadFile failed: 258 " + ButtonsPath());
        osmonitorcache.ButtonEvent("<buttonnumber>3</buttonnumber>", &osusbfind);
        EXPECT_EQ(OsTestLogCount("usbpnp>>> OsFileReadFile failed: 258 " + ButtonsPath()), sizetBefore + 1);
        // A refused buttons file writes no events line either.
        EXPECT_FALSE(OsTestExists(EventsPath()));
    }
    // A good file afterwards runs, so the refusals above started nothing.
    std::filesystem::remove(ButtonsPath());
    // Written by the running user and set to 0644 explicitly, so the default mode cannot affect
    // the outcome.
    OsTestWriteFile(ButtonsPath(), "<buttons>" + Button("3", {"good"}) + "</buttons>");
    ASSERT_EQ(chmod(ButtonsPath().c_str(), 0644), 0);
    osmonitorcache.ButtonEvent("<buttonnumber>3</buttonnumber>", &osusbfind);
    EXPECT_TRUE(Touched("good"));
    // Any launch from a refused case would have touched its name long before the good child
    // finished.
    for (const Case &c : acases) {
        EXPECT_FALSE(OsTestExists(PathOf("out/") + c.pszName)) << c.pszName;
    }
}

// The vector is exactly the button's arguments: a badly formed or empty one
// starts nothing rather than a shortened command.
TEST_F(MonitorCacheButtonTest, SpawnPassesTheArgumentsOrNothing)
{
    // Seventeen arguments, a1 to a17, one more than the sixteen the launcher passes on.
    std::vector<std::string> vszSeventeen;
    for (int i = 1; i <= 17; ++i) {
        vszSeventeen.push_back("a" + std::to_string(i));
    }
    // Spawn is static and takes the button text directly, without any buttons file.
    EXPECT_TRUE(COsMonitorCache::Spawn(Button("1", vszSeventeen).c_str(), 0));
    EXPECT_TRUE(Touched("a16"));
    EXPECT_TRUE(Touched("a1"));
    // a17 is absent: arguments beyond the sixteenth are not passed.
    EXPECT_FALSE(OsTestExists(PathOf("out/a17")));
    // Until the launcher reaps this child it refuses further starts as already running.
    WaitProgramEnded();

    // A CDATA argument with a space arrives as one argument, so touch creates "out/c d".
    std::string szCdata = "<button><program>" + PathOf("prog") + "</program><argument><![CDATA[" + PathOf("out/c d") +
                          "]]></argument></button>";
    bool blStarted = false;
    // Retries while the launcher still counts the previous child as running.
    for (int i = 0; i < 500 && !(blStarted = COsMonitorCache::Spawn(szCdata.c_str(), 0)); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(blStarted) << "once the launcher has reaped the last child";
    EXPECT_TRUE(Touched("c d"));
    WaitProgramEnded();

    // An unterminated CDATA, a missing </argument>, and an empty argument before a valid one.
    const std::string aszBad[] = {
        "<button><program>" + PathOf("prog") + "</program><argument><![CDATA[" + PathOf("out/bad1") +
            "</argument></button>",
        "<button><program>" + PathOf("prog") + "</program><argument>" + PathOf("out/bad2") + "</button>",
        "<button><program>" + PathOf("prog") + "</program><argument></argument><argument>" + PathOf("out/bad3") +
            "</argument></button>",
    };
    // Until the launcher has reaped the last child it answers "already
    // running"; the arguments are judged after that.
    for (const std::string &szBad : aszBad) {
        bool blJudged = false;
        for (int i = 0; i < 500 && !blJudged; ++i) {
            // Every attempt fails: first as "already running", then as badly formed once the
            // arguments are examined.
            EXPECT_FALSE(COsMonitorCache::Spawn(szBad.c_str(), 0)) << szBad;
            // Only the "Badly formed" log line shows that this text was itself examined and
            // refused.
            blJudged = OsTestLogContains("Badly formed button data...<" + szBad + ">");
            if (!blJudged) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
        EXPECT_TRUE(blJudged) << szBad;
    }
    EXPECT_FALSE(OsTestExists(PathOf("out/bad1")));
    EXPECT_FALSE(OsTestExists(PathOf("out/bad3")));
}

// The program and every folder and link on its way: root's or this
// user's, writable by neither group nor others.
TEST_F(MonitorCacheButtonTest, SpawnRunsOnlyTrustedPrograms)
{
    // Group-writable copy.
    std::filesystem::copy_file(PathOf("prog"), PathOf("shared"));
    ASSERT_EQ(chmod(PathOf("shared").c_str(), 0775), 0);
    // Copy owned by another uid.
    std::filesystem::copy_file(PathOf("prog"), PathOf("foreign"));
    ASSERT_EQ(chown(PathOf("foreign").c_str(), kOtherUser, 0), 0);
    // The symlink itself belongs to another user, so lchown changes the link and not its target.
    std::filesystem::create_symlink(PathOf("prog"), PathOf("link"));
    ASSERT_EQ(lchown(PathOf("link").c_str(), kOtherUser, 0), 0);
    // A plain data file that was never made executable.
    OsTestWriteFile(PathOf("plain"), "x");
    // Each folder gets its own copy of prog, so only the folder's owner, mode or link decides the
    // case.
    for (const char *pszFolder : {"open", "theirs", "good"}) {
        std::filesystem::create_directories(PathOf(pszFolder));
        std::filesystem::copy_file(PathOf("prog"), PathOf(std::string(pszFolder) + "/prog"));
    }
    // Writable by everyone.
    ASSERT_EQ(chmod(PathOf("open").c_str(), 0777), 0);
    ASSERT_EQ(chown(PathOf("theirs").c_str(), kOtherUser, 0), 0);
    // via is a folder link owned by another user that points at a good folder, so the refusal can
    // only come from the link's owner.
    std::filesystem::create_directory_symlink(PathOf("good"), PathOf("via"));
    ASSERT_EQ(lchown(PathOf("via").c_str(), kOtherUser, 0), 0);
    // A bare name with no folder is refused as well, as is a path to no file.
    const std::string aszPrograms[] = {"touch",           PathOf("shared"),      PathOf("foreign"),
                                       PathOf("link"),    PathOf("plain"),       PathOf("missing"),
                                       PathOf("open/prog"), PathOf("theirs/prog"), PathOf("via/prog")};
    for (const std::string &szProgram : aszPrograms) {
        std::string szButton = Button("1", {"never"}, szProgram);
        EXPECT_FALSE(COsMonitorCache::Spawn(szButton.c_str(), 0)) << szProgram;
        // Each refusal logs the whole button text after "Spawn failed:".
        EXPECT_TRUE(OsTestLogContains("usbpnp>>> Spawn failed: " + szButton)) << szProgram;
    }
    // The fixture's own prog still runs, so the refusals above came from their setups.
    EXPECT_TRUE(COsMonitorCache::Spawn(Button("1", {"once"}).c_str(), 0));
    EXPECT_TRUE(Touched("once"));
    EXPECT_FALSE(OsTestExists(PathOf("out/never")));
}

// A program still running from an earlier press is not started again.
TEST_F(MonitorCacheButtonTest, SpawnLeavesARunningProgramAlone)
{
    std::filesystem::copy_file("/usr/bin/sleep", PathOf("sleeper"));
    std::string szButton = "<button><program>" + PathOf("sleeper") + "</program><argument>30</argument></button>";
    ASSERT_TRUE(COsMonitorCache::Spawn(szButton.c_str(), 0));
    uint64_t u64Id = 0;
    for (int i = 0; i < 500 && u64Id == 0; ++i) {
        OsThreadFindProcess(PathOf("sleeper").c_str(), 0, &u64Id, 1, OsCfgText(OS_CFGTAG_USERNAME));
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_NE(u64Id, 0u);
    EXPECT_FALSE(COsMonitorCache::Spawn(szButton.c_str(), 0));
    EXPECT_TRUE(OsTestLogContains("usbpnp>>> program is already running..."));
    ASSERT_EQ(kill(static_cast<pid_t>(u64Id), SIGKILL), 0);
    for (int i = 0; i < 500 && OsThreadFindProcess(PathOf("sleeper").c_str(), 0, nullptr, 1, nullptr) == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_NE(OsThreadFindProcess(PathOf("sleeper").c_str(), 0, nullptr, 1, nullptr), 0) << "no child left behind";
}

// Whoever could rename another file into the program's place between a
// check of the path and a start by the path would run theirs as this
// user: the file checked is the file started.
TEST_F(MonitorCacheButtonTest, SpawnNeverStartsAFileSwappedInAfterTheCheck)
{
    std::filesystem::create_directories(PathOf("bin"));
    std::filesystem::copy_file(PathOf("prog"), PathOf("bin/good"));
    // A script owned by another uid that would leave out/evil if it ever ran.
    OsTestWriteFile(PathOf("bin/evil"), "#!/bin/sh\n/usr/bin/touch " + PathOf("out/evil") + "\n");
    ASSERT_EQ(chmod(PathOf("bin/evil").c_str(), 0755), 0);
    ASSERT_EQ(chown(PathOf("bin/evil").c_str(), kOtherUser, 0), 0);
    // bin/prog starts as a second hard link to the good copy.
    ASSERT_EQ(link(PathOf("bin/good").c_str(), PathOf("bin/prog").c_str()), 0);
    std::atomic<bool> blSwapping{true};
    // Repeatedly links good or evil as bin/next and renames it over bin/prog, so the file at that
    // path keeps changing between checks and starts.
    std::thread threadSwapper([&] {
        for (int i = 0; i < 100000 && blSwapping.load(); ++i) {
            std::string szNext = PathOf(i % 2 == 0 ? "bin/evil" : "bin/good");
            if (link(szNext.c_str(), PathOf("bin/next").c_str()) == 0) {
                // rename replaces bin/prog in one step, so every lookup finds either good or evil.
                rename(PathOf("bin/next").c_str(), PathOf("bin/prog").c_str());
            }
        }
    });
    std::string szButton = Button("1", {"ok"}, PathOf("bin/prog"));
    int lStarted = 0;
    // 200 tries, 2 ms apart; tries that find evil, or find a child still running, return false.
    for (int i = 0; i < 200; ++i) {
        lStarted += COsMonitorCache::Spawn(szButton.c_str(), 0) ? 1 : 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    blSwapping = false;
    threadSwapper.join();
    // At least one try must land on the good file while no child runs.
    EXPECT_GT(lStarted, 0);
    EXPECT_TRUE(Touched("ok"));
    // Gives any child started from a swapped file time to touch out/evil before the check.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(OsTestExists(PathOf("out/evil"))) << "another user's file ran";
}

// A script runs its "#!" interpreter: one in another user's folder would
// run that user's code at every press.
TEST_F(MonitorCacheButtonTest, SpawnChecksAScriptsInterpreter)
{
    for (const char *pszFolder : {"theirs", "bin"}) {
        std::filesystem::create_directories(PathOf(pszFolder));
    }
    // The interpreter's folder belongs to another uid, which is enough to refuse the script.
    ASSERT_EQ(chown(PathOf("theirs").c_str(), kAnotherUser, 0), 0);
    std::filesystem::copy_file("/usr/bin/dash", PathOf("theirs/sh"));
    OsTestWriteFile(PathOf("bin/theirs"), "#!" + PathOf("theirs/sh") + "\n/usr/bin/touch \"$1\"\n");
    // /usr/bin/env is root's in a root folder, so this script is accepted and runs sh through it.
    OsTestWriteFile(PathOf("bin/env"), "#!/usr/bin/env sh\n/usr/bin/touch \"$1\"\n");
    for (const char *pszScript : {"bin/theirs", "bin/env"}) {
        ASSERT_EQ(chmod(PathOf(pszScript).c_str(), 0755), 0);
    }
    std::string szButton = Button("1", {"never"}, PathOf("bin/theirs"));
    EXPECT_FALSE(COsMonitorCache::Spawn(szButton.c_str(), 0));
    // The refusal names the script, not its interpreter.
    EXPECT_TRUE(OsTestLogContains("Spawn: not a program only root or this user can change...<" + PathOf("bin/theirs")));
    EXPECT_TRUE(COsMonitorCache::Spawn(Button("1", {"env"}, PathOf("bin/env")).c_str(), 0));
    EXPECT_TRUE(Touched("env"));
    EXPECT_FALSE(OsTestExists(PathOf("out/never")));
}

// A link is followed where it and its folder are root's or this user's, as
// /bin is a link to usr/bin on Debian 12.
TEST_F(MonitorCacheButtonTest, SpawnFollowsLinksOfRootOrThisUser)
{
    std::filesystem::create_directories(PathOf("usr/bin"));
    std::filesystem::copy_file(PathOf("prog"), PathOf("usr/bin/tool"));
    // A relative link owned by the running user, so bin/tool resolves inside the scratch tree.
    std::filesystem::create_directory_symlink("usr/bin", PathOf("bin"));
    EXPECT_TRUE(COsMonitorCache::Spawn(Button("1", {"linked"}, PathOf("bin/tool")).c_str(), 0));
    EXPECT_TRUE(Touched("linked"));
    // A system path reached through a root-owned folder link.
    EXPECT_TRUE(COsMonitorCache::Spawn(Button("1", {"system"}, "/bin/touch").c_str(), 0));
    EXPECT_TRUE(Touched("system"));
}

// A script finds its files from its own path and folder, and gets no
// descriptor beyond the standard three.
TEST_F(MonitorCacheButtonTest, AScriptSeesItsPathAndFolder)
{
    std::filesystem::create_directories(PathOf("scripts"));
    // Writes $0, the physical working folder and any open descriptor from 3 to 9, then touches a
    // sibling next to itself.
    OsTestWriteFile(PathOf("scripts/where"),
                    "#!/bin/sh\nprintf '%s|%s|' \"$0\" \"$(pwd -P)\" > \"$1\"\n"
                    "for n in 3 4 5 6 7 8 9; do [ -e /proc/self/fd/$n ] && printf '%s ' $n >> \"$1\"; done\n"
                    "cd \"$(dirname \"$0\")\" && /usr/bin/touch sibling\n/usr/bin/touch \"$1.done\"\n");
    ASSERT_EQ(chmod(PathOf("scripts/where").c_str(), 0755), 0);
    ASSERT_TRUE(COsMonitorCache::Spawn(Button("1", {"where"}, PathOf("scripts/where")).c_str(), 0));
    // where.done is written last, so out/where is complete once it exists.
    ASSERT_TRUE(Touched("where.done"));
    // Nothing follows the second bar, so no descriptor from 3 to 9 was open; $0 is the full path
    // and the working folder is scripts.
    EXPECT_EQ(OsTestReadFile(PathOf("out/where")), PathOf("scripts/where") + "|" + PathOf("scripts") + "|");
    EXPECT_TRUE(OsTestExists(PathOf("scripts/sibling")));
}

// A path that does not fit is refused, never cut to a shorter one that
// names another file; one that just fits runs.
TEST_F(MonitorCacheButtonTest, SpawnRefusesAProgramPathThatDoesNotFit)
{
    std::string szPath = PathOf("long");
    std::filesystem::create_directories(szPath);
    // Adds 201-character steps while room remains for a last name of up to 255 characters. For a
    // base of 40 characters: 40, 241, 442, then stop, because 442 + 256 is not below 511.
    while (szPath.size() + 1 + 255 < 511) {
        szPath += "/" + std::string(200, 'd');
        std::filesystem::create_directories(szPath);
    }
    // Fills the last name to reach exactly 511 characters; with the base of 40 that is 68 p's
    // after 442 and a slash.
    szPath += "/" + std::string(511 - szPath.size() - 1, 'p');
    ASSERT_EQ(szPath.size(), 511u);
    std::filesystem::copy_file(PathOf("prog"), szPath);
    // 511 + 1 + 99 = 611 characters, too long, so it is refused and the shorter 511-character path
    // is not run in its place.
    std::string szButton = Button("1", {"cut"}, szPath + "/" + std::string(99, 'x'));
    EXPECT_FALSE(COsMonitorCache::Spawn(szButton.c_str(), 0));
    EXPECT_TRUE(OsTestLogContains("usbpnp>>> program path longer than 511 characters: " + szButton));
    // A path of exactly 511 characters is accepted and runs.
    EXPECT_TRUE(COsMonitorCache::Spawn(Button("1", {"fits"}, szPath).c_str(), 0));
    EXPECT_TRUE(Touched("fits"));
    EXPECT_FALSE(OsTestExists(PathOf("out/cut")));
}

// In a folder others may write, another name of one of root's programs may
// be theirs: a file with a second link there is refused.
TEST_F(MonitorCacheButtonTest, SpawnRefusesALinkedFileInAStickyFolder)
{
    std::filesystem::create_directories(PathOf("sticky"));
    // Sticky and writable by everyone.
    ASSERT_EQ(chmod(PathOf("sticky").c_str(), 01777), 0);
    // planted is a second name for prog, so its link count is 2; own, copied below, has a count of
    // 1.
    ASSERT_EQ(link(PathOf("prog").c_str(), PathOf("sticky/planted").c_str()), 0);
    std::filesystem::copy_file(PathOf("prog"), PathOf("sticky/own"));
    std::string szButton = Button("1", {"never"}, PathOf("sticky/planted"));
    EXPECT_FALSE(COsMonitorCache::Spawn(szButton.c_str(), 0));
    EXPECT_TRUE(OsTestLogContains("usbpnp>>> Spawn failed: " + szButton));
    EXPECT_TRUE(COsMonitorCache::Spawn(Button("1", {"own"}, PathOf("sticky/own")).c_str(), 0));
    EXPECT_TRUE(Touched("own"));
    EXPECT_FALSE(OsTestExists(PathOf("out/never")));
}

// ".." is resolved as the kernel resolves it: the program run is the one
// the path names through the link, started in the folder that was checked.
TEST_F(MonitorCacheButtonTest, SpawnResolvesDotDotAsTheKernelDoes)
{
    std::filesystem::create_directories(PathOf("deep/sub"));
    // lnk points to deep/sub, so the kernel resolves lnk/.. to deep and not to the scratch root.
    std::filesystem::create_directory_symlink("deep/sub", PathOf("lnk"));
    // Writes to a .part file and then moves it, so Touched never sees a partly written file.
    OsTestWriteFile(PathOf("deep/prog"),
                    "#!/bin/sh\nprintf 'deep|%s' \"$(pwd -P)\" > \"$1.part\" && /usr/bin/mv \"$1.part\" \"$1\"\n");
    ASSERT_EQ(chmod(PathOf("deep/prog").c_str(), 0755), 0);
    ASSERT_TRUE(COsMonitorCache::Spawn(Button("1", {"dotdot"}, PathOf("lnk/../prog")).c_str(), 0));
    ASSERT_TRUE(Touched("dotdot"));
    // The script run is deep/prog, and it runs with deep as its working folder.
    EXPECT_EQ(OsTestReadFile(PathOf("out/dotdot")), "deep|" + PathOf("deep"));
}

// Without /proc no checked program can be started: the launch fails with a
// line that says so.
TEST_F(MonitorCacheButtonTest, SpawnWithoutProcSaysWhy)
{
    // Starts as true so that a launch that succeeds without /proc would fail the check below.
    bool blStarted = true;
    std::string szButton = Button("1", {"noproc"});
    // OsTestWithoutProc returns false when it cannot hide /proc, and the test is then skipped.
    if (!OsTestWithoutProc([&] { blStarted = COsMonitorCache::Spawn(szButton.c_str(), 0); })) {
        GTEST_SKIP() << "no mount namespace of our own (needs root)";
    }
    EXPECT_FALSE(blStarted);
    EXPECT_TRUE(OsTestLogContains("Spawn: /proc is not mounted, so a checked program cannot be started...<" +
                                  PathOf("prog") + ">"));
    EXPECT_FALSE(OsTestExists(PathOf("out/noproc")));
}

// A script runs as its interpreter, which no search of the running
// programs matches: the child the launcher started tells.
TEST_F(MonitorCacheButtonTest, AScriptIsRunningWhileItsChildLives)
{
    std::string szScript = PathOf("waiter");
    // Touches out/started, then waits in steps of 0.02 s until out/stop exists or 500 steps pass,
    // about ten seconds.
    OsTestWriteFile(szScript, "#!/bin/sh\n/usr/bin/touch " + PathOf("out/started") +
                                  "\ni=0\nwhile [ ! -e " + PathOf("out/stop") +
                                  " ] && [ $i -lt 500 ]; do sleep 0.02; i=$((i+1)); done\n");
    ASSERT_EQ(chmod(szScript.c_str(), 0755), 0);
    // No arguments: the script runs under its interpreter, and a search of running programs does
    // not find it by its path.
    std::string szButton = "<button><program>" + szScript + "</program></button>";
    ASSERT_TRUE(COsMonitorCache::Spawn(szButton.c_str(), 0));
    EXPECT_TRUE(Touched("started"));
    // The launcher's own child is still alive, so the second start is refused.
    EXPECT_FALSE(COsMonitorCache::Spawn(szButton.c_str(), 0));
    // Exactly one refusal in this test's log.
    EXPECT_EQ(OsTestLogCount("usbpnp>>> program is already running..."), 1u);
    OsTestWriteFile(PathOf("out/stop"), "");
    bool blAgain = false;
    for (int i = 0; i < 500 && !blAgain; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // Succeeds once the launcher has seen its child end; with out/stop present, the new run
        // exits at once.
        blAgain = COsMonitorCache::Spawn(szButton.c_str(), 0);
    }
    EXPECT_TRUE(blAgain) << "its end is seen";
}

// Outside the service a press writes its line but starts nothing.
TEST_F(MonitorCacheButtonTest, OnlyTheServiceLaunches)
{
    OsTestWriteFile(ButtonsPath(), "<buttons>" + Button("3", {"client"}) + "</buttons>");
    std::string szDevice = Device();
    // Built with true before the application name is set; the name is read at each press, not at
    // construction.
    COsMonitorCache osmonitorcache(true, szDevice.c_str(), "true", "5", "ann", nullptr, nullptr);
    // The name differs only in case, and this press launches nothing.
    SetCfg(OS_CFGTAG_APPLICATION, "ZqScannerService");
    osmonitorcache.ButtonEvent("<buttonnumber>3</buttonnumber>", nullptr);
    // Built with false, so even the matching name set next launches nothing.
    COsMonitorCache osmonitorcacheQuiet(false, szDevice.c_str(), "true", "5", "ann", nullptr, nullptr);
    SetCfg(OS_CFGTAG_APPLICATION, "zqscannerservice");
    osmonitorcacheQuiet.ButtonEvent("<buttonnumber>3</buttonnumber>", nullptr);
    EXPECT_FALSE(OsTestLogContains("usbpnp>>> program started"));
    // The true cache now sees the matching name and launches.
    osmonitorcache.ButtonEvent("<buttonnumber>3</buttonnumber>", nullptr);
    EXPECT_TRUE(Touched("client"));
}

TEST_F(MonitorCacheButtonTest, CallbackActsOnlyOnALiveEntry)
{
    struct Case {
        const char *pszText;
        const char *pszLog;
    };
    // Null text, an unknown callback name, a zero pointer, and a pointer to no cache; the last two
    // get the same log line.
    const Case acases[] = {
        {nullptr, "null argument..."},
        {"<callbackname>connectionchange</callbackname>", "Unknown callbackname <<callbackname>connectionchange"},
        {"<callbackname>buttonevent</callbackname><userargumentptr>0</userargumentptr>", "userargumentptr is null..."},
        {"<callbackname>buttonevent</callbackname><userargumentptr>0x1234</userargumentptr>",
         "userargumentptr is null..."},
    };
    for (const Case &c : acases) {
        SCOPED_TRACE(c.pszLog);
        // Counted before each call because the log accumulates.
        size_t sizetBefore = OsTestLogCount(c.pszLog);
        COsMonitorCache::CallbackButtonEvent(c.pszText, nullptr);
        EXPECT_EQ(OsTestLogCount(c.pszLog), sizetBefore + 1) << OsTestLogText();
    }
    OsTestWriteFile(ButtonsPath(), "<buttons>" + Button("3", {}) + "</buttons>");
    std::string szDevice = Device();
    COsMonitorCache osmonitorcache(false, szDevice.c_str(), "true", "5", "ann", nullptr, nullptr);
    char szPointer[32];
    // The cache's own address in %p form, as the callback text carries it.
    snprintf(szPointer, sizeof(szPointer), "%p", static_cast<void *>(&osmonitorcache));
    OsUsbFind osusbfind{};
    snprintf(osusbfind.szFolder, sizeof(osusbfind.szFolder), "zvs_t7300");
    std::string szText = std::string("<callbackname>buttonevent</callbackname><userargumentptr>") + szPointer +
                         "</userargumentptr><buttonnumber>3</buttonnumber>";
    // The callback passes this find to the named cache's press handling, which writes event 3 to
    // the events file.
    COsMonitorCache::CallbackButtonEvent(szText.c_str(), &osusbfind);
    EXPECT_NE(OsTestReadFile(EventsPath()).find("\"Event\":\"3\""), std::string::npos);
}

} // namespace
