// The upkeep of a scanner's buttons file: buttons whose program or owner is
// gone are emptied, the file is rewritten or deleted under its lock, only a
// file that root or this user alone wrote is used, a writer that races the
// rewrite keeps its content, and the simulated driver library receives the
// set through its transcript.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "os_coscfg.h"
#include "os_testenv.h"
#include "usb/monitor/os_cosdrivertask.h"
#include "usb/monitor/os_cosmonitorcache.h"
#include "usb/monitor/os_cosmonitorcacheimpl.h"
#include "usb/session/os_cosusbpolicy.h"
#include "usb/session/os_cosusbwait.h"

namespace {

// The first line that OsMonitorCacheSetOcpTask writes, compared verbatim.
const std::string kLine = "<task bytes='00000000000000000000' id='00000000000000000000' reply='00000000000000000000'>";

// Exercises the text functions alone, with no device. SetUp creates an existing regular file,
// prog, to act as a program and a folder, home, to act as an owner.
class UpkeepTextTest : public OsTestStartedEnv {
protected:
    void SetUp() override
    {
        OsTestStartedEnv::SetUp();
        OsTestWriteFile(PathOf("prog"), "");
        std::filesystem::create_directories(PathOf("home"));
    }

    // A button in compact form: one line, with no whitespace between the children.
    std::string Button(const std::string &a_szNumber, const std::string &a_szProgram,
                       const std::string &a_szOwner) const
    {
        return "<button><buttonnumber>" + a_szNumber + "</buttonnumber><program>" + a_szProgram + "</program><owner>" +
               a_szOwner + "</owner></button>";
    }
};

// What the cleaner writes in place of a dropped button: the number stays and an empty text takes
// the rest. When a button has a line to itself, the replacement also takes over that line's
// indent, so "\n\t\t" followed by the button becomes "\n" followed by this text.
std::string Emptied(const std::string &a_szNumber)
{
    return "\t\t<button>\n\t\t\t<buttonnumber>" + a_szNumber + "</buttonnumber>\n\t\t\t<text></text>\n\t\t</button>";
}

TEST_F(UpkeepTextTest, ButtonsWhoseProgramOrOwnerIsGoneAreEmptied)
{
    const std::string szProg = PathOf("prog");
    const std::string szGone = PathOf("gone");
    const std::string szHome = PathOf("home");
    // A link to a path that does not exist, used as a dangling owner.
    symlink(szGone.c_str(), PathOf("dangling").c_str());
    struct Case {
        const char *pszName;
        std::string szText;
        std::string szExpected; // empty: unchanged
        bool blUsable;
    };
    // An empty szExpected means the text comes back unchanged with blChanged false. blUsable is
    // true when at least one button keeps a program that is a regular file and an owner of "any",
    // "ANY" or an existing path. Texts too long to judge stay as they are.
    const Case acases[] = {
        {"usable, owner any", "<ocpbuttons>" + Button("1", szProg, "any") + "</ocpbuttons>", "", true},
        {"owner ANY counts as any", Button("1", szProg, "ANY"), "", true},
        {"owner an existing folder", Button("1", szProg, szHome), "", true},
        {"program and owner empty", Button("1", "", ""), "", false},
        {"existing program, owner empty", Button("1", szProg, ""), "", false},
        {"a program gone, its whole line",
         "<ocpbuttons>\n\t\t" + Button("12", szGone, "any") + "\r\n\t\t" + Button("2", szProg, "any") +
             "\n</ocpbuttons>",
         "<ocpbuttons>\n" + Emptied("12") + "\r\n\t\t" + Button("2", szProg, "any") + "\n</ocpbuttons>", true},
        {"compact: the element only, the rest stays",
         "<ocpbuttons>" + Button("3", szGone, "any") + Button("4", szProg, "any") + "</ocpbuttons>",
         "<ocpbuttons>" + Emptied("3") + Button("4", szProg, "any") + "</ocpbuttons>", true},
        {"an owner gone", Button("5", szProg, szGone), Emptied("5"), false},
        {"a folder is no program", Button("6", szHome, "any"), Emptied("6"), false},
        {"a dangling link is no owner", Button("7", szProg, PathOf("dangling")), Emptied("7"), false},
        {"the longer emptied text grows the file", "<b>" + Button("8", "/x", "") + "</b>",
         "<b>" + Emptied("8") + "</b>", false},
        {"a path too long to judge stays", Button("9", "/" + std::string(600, 'p'), "any"), "", true},
        {"an element too long to judge stays", Button("9", szGone, "any" + std::string(2100, ' ')), "", true},
        {"an element without its end is left", "<button><program>" + szGone + "</program>", "", false},
        {"no button", "<ocpbuttons/>", "", false},
    };
    for (const Case &c : acases) {
        SCOPED_TRACE(c.pszName);
        OsMonitorCacheButtons buttons = OsMonitorCacheCleanButtons(c.szText.c_str());
        // Judged against the input itself when the row expects no change.
        EXPECT_EQ(buttons.szText, c.szExpected.empty() ? c.szText : c.szExpected);
        EXPECT_EQ(buttons.blChanged, !c.szExpected.empty());
        EXPECT_EQ(buttons.blUsable, c.blUsable);
    }
}

TEST_F(UpkeepTextTest, SetOcpTaskRenamesEveryTagOrGoesNowhere)
{
    std::vector<char> achTask(4096, 'x');
    // Renames ocpbuttons to setocpbuttons and each button to ocpbuttonitem, between kLine and
    // </task>.
    ASSERT_TRUE(OsMonitorCacheSetOcpTask(achTask.data(), achTask.size(),
                                         "<ocpbuttons><button>1</button><button>2</button></ocpbuttons>"));
    EXPECT_EQ(std::string(achTask.data()),
              kLine + "\n<setocpbuttons><ocpbuttonitem>1</ocpbuttonitem><ocpbuttonitem>2</ocpbuttonitem>"
                      "</setocpbuttons>\n</task>");
    // Fits as it stands, but not once renamed: nothing half renamed stays.
    std::string szButtons = "<ocpbuttons>" + std::string(3900, 'b') + "</ocpbuttons>";
    // Builds the task without the renaming, to measure its length.
    ASSERT_TRUE(OsDriverTaskSetOcpButtons(achTask.data(), achTask.size(), szButtons.c_str()));
    // Leaves room for the terminator plus three bytes. Renaming both ocpbuttons tags to
    // setocpbuttons adds three bytes each, six in all, so the renamed task cannot fit.
    size_t sizetFits = strlen(achTask.data()) + 4;
    EXPECT_FALSE(OsMonitorCacheSetOcpTask(achTask.data(), sizetFits, szButtons.c_str()));
    // On failure the buffer is left empty rather than holding part of a task.
    EXPECT_STREQ(achTask.data(), "");
    // kLine alone is 90 characters, so 64 bytes cannot hold even the header.
    EXPECT_FALSE(OsMonitorCacheSetOcpTask(achTask.data(), 64, "<ocpbuttons/>"));
    EXPECT_STREQ(achTask.data(), "");
}

// Read by UpkeepFindProcess. The last case of RefusalsSendNothingMoreThanTheyMust sets it to
// simulate the set-up program running.
std::atomic<bool> s_blUpkeepSetupRunning{false};

// Installed through OsUsbPolicySetFindProcess. It reports a match, with id 42, only while the flag
// is set and the searched names include roll_out_mate; otherwise it fails.
EOSSTS UpkeepFindProcess(const char *a_szNames, uint8_t, uint64_t *a_pu64Ids, uint32_t, const char *)
{
    if (s_blUpkeepSetupRunning.load() && strstr(a_szNames, "roll_out_mate") != nullptr) {
        *a_pu64Ids = 42;
        return OS_STS_SUCCESS;
    }
    return OS_STS_FAIL;
}

// Installed with OsUsbSetWait; it returns true at once instead of waiting.
bool UpkeepNoWait(int32_t, OsPlatHandle *, COsThread *)
{
    return true;
}

// Guards s_fnRace between the test thread and whichever thread calls the hook.
std::mutex s_mutexRace;
std::function<void(const std::string &)> s_fnRace;

// Installed as g_pfnOsMonitorCacheReplace, which the upkeep calls with the buttons file's path
// during its rewrite. It runs the planted writer at most once and then clears it, so later
// rewrites run undisturbed.
void UpkeepRace(const char *a_szPath)
{
    std::lock_guard<std::mutex> lock(s_mutexRace);
    if (s_fnRace) {
        s_fnRace(a_szPath);
        s_fnRace = nullptr;
    }
}

// A scanner served through the simulated device library, whose transcript
// names each task and its length.
class UpkeepTest : public OsTestStartedEnv {
protected:
    void SetUp() override
    {
        // Set before the base set-up and unset only after the base tear-down, so it spans the
        // environment's whole life.
        setenv("SIMSCANNER_SCENARIO", "scenario.txt", 1);
        OsTestStartedEnv::SetUp();
        SetCfg(OS_CFGTAG_ROOTCOMMONDIRECTORY, PathOf("common"));
        SetCfg(OS_CFGTAG_SYSTEMDIRECTORY, PathOf("system"));
        // The library goes under the folder named in the device description, zvs_t7300.
        std::filesystem::create_directories(PathOf("system/zvs_t7300/lib"));
        std::filesystem::copy_file(std::string(ZVS_SIMSCANNER_DIR) + "/device.so",
                                   PathOf("system/zvs_t7300/lib/device.so"));
        OsTestWriteFile(PathOf("prog"), "");
        // Even an empty scenario names the transcript, so every test has one.
        Scenario("");
        OsUsbSetWait(UpkeepNoWait);
        OsUsbPolicySetFindProcess(UpkeepFindProcess);
        g_pfnOsMonitorCacheReplace.store(UpkeepRace);
    }

    void TearDown() override
    {
        // The hooks are removed before the base tear-down, so nothing later calls into this test's
        // functions.
        g_pfnOsMonitorCacheReplace.store(nullptr);
        {
            std::lock_guard<std::mutex> lock(s_mutexRace);
            s_fnRace = nullptr;
        }
        OsUsbPolicySetFindProcess(nullptr);
        OsUsbSetWait(nullptr);
        s_blUpkeepSetupRunning = false;
        OsTestStartedEnv::TearDown();
        unsetenv("SIMSCANNER_SCENARIO");
    }

    void Scenario(const std::string &a_szLines)
    {
        // The first line always names the transcript file; a_szLines adds the reply rules.
        OsTestWriteFile(PathOf("scenario.txt"), "transcript=" + PathOf("transcript.txt") + "\n" + a_szLines);
    }

    std::string ButtonsPath() const
    {
        // The folder name from the device description, followed by .buttons.
        return PathOf("common/zqscannerservice/filters/zvs_t7300.buttons");
    }

    // Written as the set-up client writes it: only its owner may change it.
    void WriteButtons(const std::string &a_szText, mode_t a_mode = 0600) const
    {
        std::filesystem::create_directories(PathOf("common/zqscannerservice/filters"));
        OsTestWriteFile(ButtonsPath(), a_szText);
        // Set after writing, so the mode is exactly a_mode whatever the umask is.
        chmod(ButtonsPath().c_str(), a_mode);
    }

    // Button 1 runs a_szFirst (the test's program), button 2 a_szProgram.
    std::string Buttons(const std::string &a_szProgram, const std::string &a_szFirst = "") const
    {
        return "<ocpbuttons>\n\t\t<button><buttonnumber>1</buttonnumber><program>" +
               (a_szFirst.empty() ? PathOf("prog") : a_szFirst) +
               "</program><owner>any</owner></button>\n\t\t<button><buttonnumber>2</buttonnumber><program>" +
               a_szProgram + "</program><owner>any</owner></button>\n</ocpbuttons>";
    }

    static std::string Device()
    {
        // The usb entry of the scanner whose folder holds the library copied in SetUp.
        return "<device>\n\t\t<folder>zvs_t7300</folder>\n\t\t<wire>usb</wire>\n\t\t<serialnumber>SN1</serialnumber>\n"
               "\t\t<usb>\n\t\t</usb>\n\t\t<vid>0x04f9</vid>\n\t\t<pid>0x60a1</pid>\n\t</device>\r\n";
    }

    // "<task> <bytes>" of every task the library was handed.
    std::vector<std::string> Tasks() const
    {
        std::vector<std::string> aszTasks;
        for (const std::string &szLine : OsTestReadLines(PathOf("transcript.txt"), " task ")) {
            std::istringstream in(szLine);
            std::string szWord;
            std::string szTask;
            std::string szId;
            std::string szBytes;
            in >> szWord >> szWord >> szWord >> szWord >> szTask >> szId >> szBytes;
            aszTasks.push_back(szTask == "setocpbuttons" ? szTask + " " + szBytes : szTask);
        }
        return aszTasks;
    }

    std::vector<std::string> TasksSince(size_t a_sizetFrom) const
    {
        std::vector<std::string> aszTasks = Tasks();
        // a_sizetFrom is a count taken earlier, so the result holds just the tasks sent since
        // then.
        return std::vector<std::string>(aszTasks.begin() + static_cast<std::ptrdiff_t>(a_sizetFrom), aszTasks.end());
    }

    std::string All() const
    {
        return OsTestReadFile(PathOf("transcript.txt"));
    }

    // The transcript's name of the set task of a buttons text.
    static std::string SetTask(const std::string &a_szButtons)
    {
        // Built as the code builds it, in a buffer of OS_MONITORCACHE_TASKSIZE, so the byte count
        // pins the exact content that was sent.
        std::vector<char> achTask(OS_MONITORCACHE_TASKSIZE);
        EXPECT_TRUE(OsMonitorCacheSetOcpTask(achTask.data(), achTask.size(), a_szButtons.c_str()));
        return "setocpbuttons bytes=" + std::to_string(strlen(achTask.data()));
    }

    // Waits, bounded, for the watch to have handed a task set over.
    bool WaitTasks(size_t a_sizetCount) const
    {
        // At most 1000 × 10 ms = 10 s.
        for (int i = 0; i < 1000 && Tasks().size() < a_sizetCount; ++i) {
            usleep(10000);
        }
        return Tasks().size() >= a_sizetCount;
    }

    // Opens the session with the driver library, which runs the upkeep with
    // the lock already held.
    void Open(COsMonitorCache &a_osmonitorcache) const
    {
        ASSERT_TRUE(a_osmonitorcache.InitializeButtonMonitoring(nullptr));
        // No line of the transcript may contain VIOLATION.
        ASSERT_TRUE(OsTestReadLines(PathOf("transcript.txt"), "VIOLATION").empty()) << All();
    }
};

mode_t UpkeepModeOf(const std::string &a_szPath)
{
    struct stat st {};
    // lstat reports a link's own mode rather than its target's. Only the permission bits are kept,
    // and 0 means the path does not exist.
    return lstat(a_szPath.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

const std::vector<std::string> kOpenHead = {"interfaceopen", "resourcelock", "sessionbegin"};
const std::vector<std::string> kOpenTail = {"registercallback", "registercallback", "resourceunlock", "resourceunlock"};

// The task order of an open: the fixed head, whatever the upkeep sent, then the fixed tail.
std::vector<std::string> OpenWith(const std::vector<std::string> &a_aszMiddle)
{
    std::vector<std::string> aszTasks = kOpenHead;
    aszTasks.insert(aszTasks.end(), a_aszMiddle.begin(), a_aszMiddle.end());
    aszTasks.insert(aszTasks.end(), kOpenTail.begin(), kOpenTail.end());
    return aszTasks;
}

TEST_F(UpkeepTest, AChangedFileIsCleanedRewrittenAndSentOnce)
{
    // Button 2's program does not exist, so the open has to empty that button.
    WriteButtons(Buttons(PathOf("uninstalled")));
    std::string szDevice = Device();
    COsMonitorCache osmonitorcache(false, szDevice.c_str(), "", "", "", nullptr, nullptr);
    Open(osmonitorcache);
    // The expected text comes from the same cleaner the upkeep uses.
    std::string szCleaned = OsMonitorCacheCleanButtons(Buttons(PathOf("uninstalled")).c_str()).szText;
    EXPECT_NE(szCleaned.find(Emptied("2")), std::string::npos);
    // The open sends exactly one set task: the cleaned text.
    EXPECT_EQ(Tasks(), OpenWith({SetTask(szCleaned)})) << All();
    EXPECT_EQ(OsTestReadFile(ButtonsPath()), szCleaned);
    EXPECT_EQ(UpkeepModeOf(ButtonsPath()), 0600u) << "the rewrite keeps the file's mode";

    // Unchanged: a lock pair and nothing else, true.
    size_t sizetSent = Tasks().size();
    EXPECT_TRUE(osmonitorcache.UpdateOcp(true));
    EXPECT_EQ(TasksSince(sizetSent), (std::vector<std::string>{"resourcelock", "resourceunlock"})) << All();
    EXPECT_TRUE(OsTestLogContains("checksums match, we don't have any work to do..."));

    // The watch started at the open hands the set-up client's next set over.
    sizetSent = Tasks().size();
    std::string szNext = Buttons(PathOf("prog"));
    // Written to a side file and renamed over the original, as the set-up client writes it.
    OsTestWriteFile(ButtonsPath() + ".new", szNext);
    chmod((ButtonsPath() + ".new").c_str(), 0600);
    std::filesystem::rename(ButtonsPath() + ".new", ButtonsPath());
    // Three tasks: the lock, the set and the unlock.
    ASSERT_TRUE(WaitTasks(sizetSent + 3)) << All();
    EXPECT_EQ(TasksSince(sizetSent), (std::vector<std::string>{"resourcelock", SetTask(szNext), "resourceunlock"}))
        << All();
    EXPECT_EQ(OsTestReadFile(ButtonsPath()), szNext);
    EXPECT_TRUE(osmonitorcache.CleanupButtonMonitoring(nullptr));
    EXPECT_TRUE(OsTestReadLines(PathOf("transcript.txt"), "VIOLATION").empty()) << All();
}

TEST_F(UpkeepTest, AFileWithoutAUsableButtonIsDeletedAndTheSetStillSent)
{
    // Both cases leave no usable button: both programs are gone in one, and there are no buttons
    // at all in the other.
    const std::string acases[] = {Buttons(PathOf("gone"), PathOf("gone too")), "<ocpbuttons>\n</ocpbuttons>"};
    std::string szDevice = Device();
    for (const std::string &szText : acases) {
        SCOPED_TRACE(szText);
        // A fresh transcript, so Tasks counts only this case's tasks.
        unlink(PathOf("transcript.txt").c_str());
        WriteButtons(szText);
        // The cleaned text is still sent, even though the file itself is deleted.
        std::string szSent = OsMonitorCacheCleanButtons(szText.c_str()).szText;
        COsMonitorCache osmonitorcache(false, szDevice.c_str(), "", "", "", nullptr, nullptr);
        Open(osmonitorcache);
        EXPECT_EQ(Tasks(), OpenWith({SetTask(szSent)})) << All();
        EXPECT_FALSE(OsTestExists(ButtonsPath()));
        // Nothing is kept of it: the file made again is sent again.
        size_t sizetSent = Tasks().size();
        WriteButtons(szText);
        ASSERT_TRUE(WaitTasks(sizetSent + 3)) << All();
        std::vector<std::string> aszTasks = TasksSince(sizetSent);
        // Only the first three tasks are compared; any later ones are not checked.
        aszTasks.resize(3);
        EXPECT_EQ(aszTasks, (std::vector<std::string>{"resourcelock", SetTask(szSent), "resourceunlock"})) << All();
    }
}

TEST_F(UpkeepTest, AFileOthersCouldHaveWrittenIsRefusedWithItsLine)
{
    struct Case {
        const char *pszName;
        std::function<void(const std::string &)> fnMake;
    };
    const std::string szText = Buttons(PathOf("gone"));
    // The file is group-writable (0660), writable by others (0602), or a link to a file of ours
    // that is mode 0600.
    std::vector<Case> acases = {
        {"group-writable", [&](const std::string &) { WriteButtons(szText, 0660); }},
        {"writable by others", [&](const std::string &) { WriteButtons(szText, 0602); }},
        {"a link to a file of ours",
         [&](const std::string &a_szPath) {
             OsTestWriteFile(PathOf("real.buttons"), szText);
             chmod(PathOf("real.buttons").c_str(), 0600);
             symlink(PathOf("real.buttons").c_str(), a_szPath.c_str());
         }},
    };
    // chown to another owner needs root, so that case runs only as root.
    if (geteuid() == 0) {
        acases.push_back({"another user's", [&](const std::string &a_szPath) {
                              WriteButtons(szText, 0600);
                              EXPECT_EQ(chown(a_szPath.c_str(), 65534, 65534), 0);
                          }});
    }
    std::string szDevice = Device();
    for (const Case &c : acases) {
        SCOPED_TRACE(c.pszName);
        unlink(ButtonsPath().c_str());
        unlink(PathOf("transcript.txt").c_str());
        std::filesystem::create_directories(PathOf("common/zqscannerservice/filters"));
        c.fnMake(ButtonsPath());
        std::string szBefore = OsTestReadFile(ButtonsPath());
        COsMonitorCache osmonitorcache(false, szDevice.c_str(), "", "", "", nullptr, nullptr);
        Open(osmonitorcache);
        // Nothing is sent beyond the open's own tasks.
        EXPECT_EQ(Tasks(), OpenWith({})) << All();
        EXPECT_TRUE(OsTestLogContains("E usbpnp>>> COsMonitorCache::UpdateOcp(): refused: a link, not a regular "
                                      "file, or writable by others...<" +
                                      ButtonsPath() + ">"))
            << OsTestLogText();
        EXPECT_EQ(OsTestReadFile(ButtonsPath()), szBefore) << "left as it was";
    }
}

TEST_F(UpkeepTest, AWriterRacingTheRewriteKeepsItsContent)
{
    struct Case {
        const char *pszName;
        bool blRename;
    };
    const Case acases[] = {{"a new file renamed over it", true}, {"written in place", false}};
    std::string szDevice = Device();
    for (const Case &c : acases) {
        SCOPED_TRACE(c.pszName);
        WriteButtons(Buttons(PathOf("gone")));
        unlink(PathOf("transcript.txt").c_str());
        // The trailing newline and the existing program make their text differ from anything the
        // cleaner would write.
        const std::string szTheirs = Buttons(PathOf("prog")) + "\n";
        {
            std::lock_guard<std::mutex> lock(s_mutexRace);
            // Their text either goes into a side file that is renamed over the path, or is written
            // straight into the path.
            s_fnRace = [&](const std::string &a_szPath) {
                std::string szTarget = c.blRename ? a_szPath + ".theirs" : a_szPath;
                OsTestWriteFile(szTarget, szTheirs);
                if (c.blRename) {
                    chmod(szTarget.c_str(), 0600);
                    std::filesystem::rename(szTarget, a_szPath);
                }
            };
        }
        COsMonitorCache osmonitorcache(false, szDevice.c_str(), "", "", "", nullptr, nullptr);
        Open(osmonitorcache);
        EXPECT_EQ(Tasks(), OpenWith({})) << "nothing sent of a set that is gone: " << All();
        EXPECT_EQ(OsTestReadFile(ButtonsPath()), szTheirs);
        EXPECT_TRUE(OsTestLogContains("the button file changed meanwhile, its writer's content stays...<" +
                                      ButtonsPath() + ">"));
        // Their set goes out with the next look.
        size_t sizetSent = Tasks().size();
        // The next look finds their file unchanged by the upkeep and sends it.
        EXPECT_TRUE(osmonitorcache.UpdateOcp(true));
        EXPECT_EQ(TasksSince(sizetSent),
                  (std::vector<std::string>{"resourcelock", SetTask(szTheirs), "resourceunlock"}))
            << All();
        EXPECT_EQ(OsTestReadFile(ButtonsPath()), szTheirs);
    }
}

TEST_F(UpkeepTest, RefusalsSendNothingMoreThanTheyMust)
{
    WriteButtons(Buttons(PathOf("prog")));
    const std::string szSet = SetTask(Buttons(PathOf("prog")));
    std::string szDevice = Device();

    // A failed send goes out again, though the file did not change.
    Scenario("scanner.setocpbuttons.reply=fail\n");
    {
        COsMonitorCache osmonitorcache(false, szDevice.c_str(), "", "", "", nullptr, nullptr);
        Open(osmonitorcache);
        EXPECT_TRUE(OsTestLogContains("E usbpnp>>> COsMonitorCache::UpdateOcp(): failed...<"));
        size_t sizetSent = Tasks().size();
        // Returns false and sends the set again inside a lock pair.
        EXPECT_FALSE(osmonitorcache.UpdateOcp(true));
        EXPECT_EQ(TasksSince(sizetSent), (std::vector<std::string>{"resourcelock", szSet, "resourceunlock"})) << All();
    }

    // A refused lock: no unlock, nothing read.
    Scenario("scanner.resourcelock.reply#2=fail\n");
    COsMonitorCache osmonitorcache(false, szDevice.c_str(), "", "", "", nullptr, nullptr);
    Open(osmonitorcache);
    size_t sizetSent = Tasks().size();
    EXPECT_FALSE(osmonitorcache.UpdateOcp(true));
    EXPECT_TRUE(OsTestLogContains("E usbpnp>>> COsMonitorCache::UpdateOcp: resourcelock failed...<"));
    EXPECT_EQ(TasksSince(sizetSent), (std::vector<std::string>{"resourcelock"})) << All();

    // The set-up program at work: nothing at all.
    s_blUpkeepSetupRunning = true;
    sizetSent = Tasks().size();
    EXPECT_FALSE(osmonitorcache.UpdateOcp(true));
    EXPECT_EQ(Tasks().size(), sizetSent) << All();
}

// Without a file the watch still starts, and picks up the file made later;
// the clean-up ends it, so a file made after that sends nothing.
TEST_F(UpkeepTest, NoFileYetStillWatchesTheFolder)
{
    std::string szDevice = Device();
    COsMonitorCache osmonitorcache(false, szDevice.c_str(), "", "", "", nullptr, nullptr);
    Open(osmonitorcache);
    EXPECT_EQ(Tasks(), OpenWith({})) << All();
    // The open creates the filters folder, so there is a folder to watch.
    EXPECT_TRUE(std::filesystem::is_directory(PathOf("common/zqscannerservice/filters")));
    size_t sizetSent = Tasks().size();
    WriteButtons(Buttons(PathOf("prog")));
    ASSERT_TRUE(WaitTasks(sizetSent + 3)) << All();
    EXPECT_EQ(TasksSince(sizetSent),
              (std::vector<std::string>{"resourcelock", SetTask(Buttons(PathOf("prog"))), "resourceunlock"}))
        << All();
    // Ends the watch and the session, so the write below reaches no library.
    EXPECT_TRUE(osmonitorcache.CleanupButtonMonitoring(nullptr));
    sizetSent = Tasks().size();
    WriteButtons(Buttons(PathOf("gone")));
    EXPECT_FALSE(osmonitorcache.UpdateOcp(true)) << "no library any more";
    EXPECT_EQ(Tasks().size(), sizetSent) << All();
    EXPECT_TRUE(OsTestReadLines(PathOf("transcript.txt"), "VIOLATION").empty()) << All();
}

} // namespace
