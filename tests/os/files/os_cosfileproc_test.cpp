/*
 * Exercises the process search, keystroke, raw printing and sound helpers. Process tests either
 * start a child running a copied program and search the live system, or build a /proc-like tree of
 * numbered folders with an exe link and a maps file and pass its root to OsFileFindProcessesIn.
 * FileProcSearch adds the folder list's null end marker and FileProcTake turns the returned array
 * into comparable records and frees it. The keystroke, print and sound fixtures install a
 * recording fake in SetUp and remove it in TearDown, and table cases swap in their own fake, then
 * reinstall the fixture's. Logged matches a log line by its level letter and ending text.
 */
#include "os_cosfileproc.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "knownfolder.h"
#include "lasterror.h"
#include "os_cosfile.h"
#include "os_cosmem.h"
#include "os_testenv.h"
#include "playsound.h"
#include "rawprint.h"
#include "sendinput.h"

namespace {

namespace fs = std::filesystem;

class FileProcTest : public OsTestServicesEnv {
protected:
    // True when a line of that level letter ('E' 1, 'A' 64) reads a_szText.
    bool Logged(char a_chLevel, const std::string &a_szText) const
    {
        // The line LogLine returns for the text loses a trailing carriage return, then must end
        // with " V", the level letter, a space and the text; a line holding the text at another
        // level or with more after it does not match.
        std::string szLine = LogLine(a_szText);
        if (!szLine.empty() && szLine.back() == '\r') {
            szLine.pop_back();
        }
        std::string szEnd = std::string(" V") + a_chLevel + " " + a_szText;
        return szLine.size() >= szEnd.size() && szLine.compare(szLine.size() - szEnd.size(), szEnd.size(), szEnd) == 0;
    }
};

// The filled records of a search, freed.
struct FileProcFound {
    std::string szImage;
    std::string szModule;
    uint64_t u64ProcessId;

    // Field-by-field equality lets whole result vectors be compared, so the expected order of
    // records matters too.
    bool operator==(const FileProcFound &) const = default;
};

std::vector<FileProcFound> FileProcTake(OsFileProcess *a_posfileprocess)
{
    std::vector<FileProcFound> vecFound;
    // Records are read until the array's end or the first zero process id, which marks the unused
    // slots; every filled record is expected to have an empty title and a zero session flag.
    for (size_t i = 0; i < OS_FILEPROCESS_RECORDS && a_posfileprocess[i].u64ProcessId != 0; ++i) {
        const OsFileProcess &record = a_posfileprocess[i];
        EXPECT_EQ(record.szTitle[0], '\0');
        EXPECT_EQ(record.blSession0, 0);
        vecFound.push_back({record.szImage, record.szModule, record.u64ProcessId});
    }
    // The array is freed here, so the caller's pointer must not be used after this call.
    OsMemFree(a_posfileprocess, __FILE__, __LINE__, OS_LOGFLAG_NORMAL);
    return vecFound;
}

std::vector<FileProcFound> FileProcSearch(const char *a_szRoot, std::vector<const char *> a_vecFolders,
                                          uint8_t a_blFirstOnly)
{
    // The list comes by value so this null end marker stays off the caller's list; an empty list
    // becomes just the marker. A null root searches the running system, as the child test relies
    // on.
    a_vecFolders.push_back(nullptr);
    OsFileProcess *posfileprocess = nullptr;
    EXPECT_EQ(OsFileFindProcessesIn(a_szRoot, a_vecFolders.data(), &posfileprocess, a_blFirstOnly), OS_STS_SUCCESS);
    // When the call leaves the pointer null, an empty result is returned instead of reading
    // records.
    return posfileprocess != nullptr ? FileProcTake(posfileprocess) : std::vector<FileProcFound>{};
}

// --- A running child, found by its module folder ---

// A copy of a small program in a folder of the test, run until killed.
class FileProcChild {
public:
    explicit FileProcChild(const std::string &a_szProgram) : m_szProgram(a_szProgram)
    {
        fs::create_directories(fs::path(a_szProgram).parent_path());
        // The program is a copy of /bin/sleep inside the test folder, so the folder search has a
        // real process image to find there.
        fs::copy_file("/bin/sleep", a_szProgram);
        m_pid = fork();
        if (m_pid == 0) {
            // The child runs the copy with "30" as its argument; _exit(127) is reached only if
            // exec fails, and skips the exit handlers the forked copy of the test would otherwise
            // run.
            execl(a_szProgram.c_str(), "sleeper", "30", static_cast<char *>(nullptr));
            _exit(127);
        }
    }
    ~FileProcChild() { End(); }

    // Waits (up to 5 s) until the child runs the copy.
    bool Started() const
    {
        std::string szLink = "/proc/" + std::to_string(m_pid) + "/exe";
        // Before exec the child's exe link still names the test binary, so the loop waits until it
        // names the canonical path of the copy. The error_code form yields an empty path instead
        // of throwing while the link is unreadable.
        std::string szReal = fs::canonical(m_szProgram).string();
        for (int i = 0; i < 500; ++i) {
            std::error_code errorcode;
            if (fs::read_symlink(szLink, errorcode).string() == szReal) {
                return true;
            }
            usleep(10000);
        }
        return false;
    }
    void End()
    {
        if (m_pid > 0) {
            // Killing and then reaping the child removes it from the process list, which the last
            // search of the child test depends on.
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
    }
    uint64_t Id() const { return static_cast<uint64_t>(m_pid); }

private:
    std::string m_szProgram;
    pid_t m_pid = -1;
};

bool FileProcHasId(const std::vector<FileProcFound> &a_vecFound, uint64_t a_u64Id)
{
    for (const FileProcFound &found : a_vecFound) {
        if (found.u64ProcessId == a_u64Id) {
            return true;
        }
    }
    return false;
}

TEST_F(FileProcTest, FindsARunningChildByItsFolderAndMissesItOnceEnded)
{
    // The folder token takes the programfiles variable set below; backslashes, a trailing
    // separator and a path through a symlinked folder all find the child, while a mere prefix
    // ("vend") or the program file itself does not.
    std::string szApps = PathOf("apps");
    FileProcChild child(szApps + "/vendor/sleeper");
    ASSERT_TRUE(child.Started());
    fs::create_directory_symlink(szApps, PathOf("link"));
    setenv("programfiles", szApps.c_str(), 1);
    // Resolved so it compares equal to the records, which hold the canonical path even if the test
    // folder sits behind a link; a found child gives one record with this path as both image and
    // module.
    std::string szReal = fs::canonical(szApps + "/vendor/sleeper").string();

    std::string szViaLink = PathOf("link") + "/vendor";
    struct Case {
        const char *pszFolder;
        bool blFound;
    } acase[] = {
        {"@@@PROGRAMFILES@@@/vendor", true},
        {"@@@PROGRAMFILES@@@\\vendor\\", true},
        {szViaLink.c_str(), true},
        {"@@@PROGRAMFILES@@@/vend", false},
        {"@@@PROGRAMFILES@@@/vendor/sleeper", false},
    };
    for (const Case &testcase : acase) {
        SCOPED_TRACE(testcase.pszFolder);
        std::vector<FileProcFound> vecFound = FileProcSearch(nullptr, {testcase.pszFolder}, 1);
        EXPECT_EQ(FileProcHasId(vecFound, child.Id()), testcase.blFound);
        if (testcase.blFound) {
            EXPECT_EQ(vecFound, (std::vector<FileProcFound>{{szReal, szReal, child.Id()}}));
        }
    }

    child.End();
    // Searched with first-only off; the ended child must not appear in any record.
    EXPECT_FALSE(FileProcHasId(FileProcSearch(nullptr, {"@@@PROGRAMFILES@@@/vendor"}, 0), child.Id()));
}

// --- A fake /proc tree ---

class FileProcTree {
public:
    explicit FileProcTree(std::string a_szRoot) : m_szRoot(std::move(a_szRoot)) { fs::create_directories(m_szRoot); }

    // A process whose exe link points at a_szImage, with the maps lines given.
    void Add(uint64_t a_u64Id, const std::string &a_szImage, const std::vector<std::string> &a_vecModules)
    {
        std::string szDir = Dir(a_u64Id);
        fs::create_directories(szDir);
        // The link target need not exist; the tests expect its text as the record's image.
        fs::create_symlink(a_szImage, szDir + "/exe");
        std::string szMaps;
        // Each module gets the next 4 KiB address range from 0x1000, in the maps column layout
        // with the path last; an empty module string gives a line with no path.
        unsigned uAddress = 0x1000;
        for (const std::string &szModule : a_vecModules) {
            char szPrefix[96];
            snprintf(szPrefix, sizeof(szPrefix), "%08x-%08x r-xp 00000000 fd:01 1234                       ",
                     uAddress, uAddress + 0x1000);
            uAddress += 0x1000;
            szMaps += szPrefix + szModule + "\n";
        }
        OsTestWriteFile(szDir + "/maps", szMaps);
    }
    std::string Dir(uint64_t a_u64Id) const { return m_szRoot + "/" + std::to_string(a_u64Id); }
    const char *Root() const { return m_szRoot.c_str(); }

private:
    std::string m_szRoot;
};

TEST_F(FileProcTest, AFakeTreeGivesOneRecordPerMatchingFile)
{
    FileProcTree tree(PathOf("proc"));
    // Process 100 lists b.so three times, an empty line, [heap], [vdso], a file under /opt/app2,
    // libc and d.so marked " (deleted)". With every record wanted it gives one record per distinct
    // file under /opt/app, sorted by module, with the deleted marker dropped, and /opt/app2 does
    // not count as inside /opt/app. With first-only set each process gives just its first matching
    // line: b.so for 100, a.so for 90. Process 100 comes before 90 in both lists.
    tree.Add(100, "/opt/app/bin/tool", {"/opt/app/lib/b.so", "/opt/app/lib/b.so", "", "[heap]", "/opt/app/lib/a.so",
                                         "/opt/app/lib/b.so", "/opt/app2/lib/c.so", "/opt/app/lib/d.so (deleted)",
                                         "/usr/lib/libc.so.6", "[vdso]"});
    tree.Add(90, "/usr/bin/other", {"/usr/lib/libc.so.6", "/opt/app/lib/a.so"});
    struct Case {
        uint8_t blFirstOnly;
        std::vector<FileProcFound> vecExpected;
    } acase[] = {
        {0,
         {{"/opt/app/bin/tool", "/opt/app/lib/a.so", 100},
          {"/opt/app/bin/tool", "/opt/app/lib/b.so", 100},
          {"/opt/app/bin/tool", "/opt/app/lib/d.so", 100},
          {"/usr/bin/other", "/opt/app/lib/a.so", 90}}},
        {1, {{"/opt/app/bin/tool", "/opt/app/lib/b.so", 100}, {"/usr/bin/other", "/opt/app/lib/a.so", 90}}},
    };
    for (const Case &testcase : acase) {
        SCOPED_TRACE(testcase.blFirstOnly);
        EXPECT_EQ(FileProcSearch(tree.Root(), {"/opt/app"}, testcase.blFirstOnly), testcase.vecExpected);
    }
}

TEST_F(FileProcTest, FolderTokensTakeTheVariablesOrTheirDefaults)
{
    char szWindows[PATH_MAX];
    ASSERT_EQ(OsPlatGetWindowsDirectory(szWindows, sizeof(szWindows)), OS_STS_SUCCESS);
    std::string szProgramFiles = PathOf("pf");
    setenv("programfiles", szProgramFiles.c_str(), 1);
    // With systemroot unset the first token falls back to the folder OsPlatGetWindowsDirectory
    // gives, and with programfilesx86 unset the second falls back to OS_FILEPROC_PROGRAMFILES, not
    // to the programfiles value set here.
    unsetenv("programfilesx86");
    unsetenv("systemroot");
    FileProcTree tree(PathOf("proc"));
    std::string szSystem = std::string(szWindows) + "/lib/a.so";
    std::string szProgram = szProgramFiles + "/c.so";
    std::string szDefault = std::string(OS_FILEPROC_PROGRAMFILES) + "/vendor/b.so";
    tree.Add(30, "/bin/p", {szSystem, szDefault, szProgram});
    std::vector<FileProcFound> vecExpected = {
        {"/bin/p", szSystem, 30}, {"/bin/p", szDefault, 30}, {"/bin/p", szProgram, 30}};
    std::sort(vecExpected.begin(), vecExpected.end(),
              [](const FileProcFound &a_left, const FileProcFound &a_right) { return a_left.szModule < a_right.szModule; });
    // Running the search twice shows the second call gives the same records as the first; the
    // expected list was sorted by module to match the result order.
    for (int lCall = 0; lCall < 2; ++lCall) {
        EXPECT_EQ(FileProcSearch(tree.Root(),
                                 {"@@@SYSTEMROOT@@@/lib", "@@@PROGRAMFILESX86@@@/vendor", "@@@PROGRAMFILES@@@"}, 0),
                  vecExpected);
    }
}

TEST_F(FileProcTest, SkippedAndUnreadableProcessesArePassedOver)
{
    FileProcTree tree(PathOf("proc"));
    // Ids 1, 4 and the test's own id are skipped even though their modules match. Of the rest, 6
    // has no exe link, 7 has a folder where maps should be, 8 has no maps at all, and "self", "0"
    // and "012" are rejected as ids, so only 5 and 9 remain.
    for (uint64_t u64Id : {uint64_t{1}, uint64_t{4}, static_cast<uint64_t>(getpid())}) {
        tree.Add(u64Id, "/opt/app/own", {"/opt/app/own"});
    }
    tree.Add(5, "/opt/app/five", {"/opt/app/five"});
    // Without an exe link, with maps that cannot be read, without maps.
    fs::create_directories(tree.Dir(6));
    OsTestWriteFile(tree.Dir(6) + "/maps", "1000-2000 r-xp 0 fd:01 1 /opt/app/six\n");
    tree.Add(7, "/opt/app/seven", {});
    fs::remove(tree.Dir(7) + "/maps");
    fs::create_directories(tree.Dir(7) + "/maps");
    tree.Add(8, "/opt/app/eight", {});
    fs::remove(tree.Dir(8) + "/maps");
    // Entries that are no process ids.
    fs::create_directories(PathOf("proc/self"));
    fs::create_directories(PathOf("proc/0"));
    fs::create_directories(PathOf("proc/012"));
    // A line longer than any path is dropped whole, not cut.
    tree.Add(9, "/opt/app/nine", {"/opt/app/" + std::string(PATH_MAX + 10, 'x'), "/opt/app/nine"});

    EXPECT_EQ(FileProcSearch(tree.Root(), {"/opt/app"}, 0),
              (std::vector<FileProcFound>{{"/opt/app/five", "/opt/app/five", 5},
                                          {"/opt/app/nine", "/opt/app/nine", 9}}));
}

TEST_F(FileProcTest, TheSearchStopsAt255Records)
{
    FileProcTree tree(PathOf("proc"));
    // 300 processes with two matching modules each give 600 matches, more than the array holds;
    // the filled records stop one short of the array length, leaving the last slot all zero as the
    // end marker.
    for (uint64_t u64Id = 1000; u64Id < 1300; ++u64Id) {
        tree.Add(u64Id, "/opt/app/p", {"/opt/app/a.so", "/opt/app/b.so"});
    }
    OsFileProcess *posfileprocess = nullptr;
    const char *apszFolders[] = {"/opt/app", nullptr};
    ASSERT_EQ(OsFileFindProcessesIn(tree.Root(), apszFolders, &posfileprocess, 0), OS_STS_SUCCESS);
    // Sorted as whole bytes, and untouched bytes behind the last record.
    for (size_t i = 1; i < OS_FILEPROCESS_RECORDS - 1; ++i) {
        // Order is checked with memcmp over the whole record, so padding and bytes past each
        // string count as well; the bound stops before the zero slot.
        EXPECT_LE(memcmp(&posfileprocess[i - 1], &posfileprocess[i], sizeof(OsFileProcess)), 0);
    }
    static const OsFileProcess s_osfileprocessZero = {};
    EXPECT_EQ(memcmp(&posfileprocess[OS_FILEPROCESS_RECORDS - 1], &s_osfileprocessZero, sizeof(OsFileProcess)), 0);
    EXPECT_EQ(FileProcTake(posfileprocess).size(), OS_FILEPROCESS_RECORDS - 1);
}

TEST_F(FileProcTest, FoldersAreDroppedRatherThanCut)
{
    FileProcTree tree(PathOf("proc"));
    // The long folder is longer than a record's text field, so it and the module under it are
    // dropped instead of cut; the relative folder fails only once the working folder is joined in
    // front, which logs at level 'A'. Neither search lists /opt/app, so a.so is not found either.
    std::string szLong = "/opt/" + std::string(OS_FILEPROCESS_TEXTSIZE, 'x');
    tree.Add(20, "/opt/app/p", {"/opt/app/a.so", szLong + "/b.so"});
    // Relative: the test's folder joined in front makes it too long.
    std::string szRelative(OS_FILEPROCESS_TEXTSIZE - 20, 'r');
    EXPECT_EQ(FileProcSearch(tree.Root(), {szLong.c_str(), szRelative.c_str()}, 0), std::vector<FileProcFound>{});
    EXPECT_TRUE(Logged('A', "LockGetFullPathName failed...<" + szRelative + ">"));
    // An empty entry ends the list.
    EXPECT_EQ(FileProcSearch(tree.Root(), {"", "/opt/app"}, 0), std::vector<FileProcFound>{});
    EXPECT_EQ(FileProcSearch(tree.Root(), {}, 0), std::vector<FileProcFound>{});
}

TEST_F(FileProcTest, BadArgumentsAndAnUnlistedTreeAreFailures)
{
    OsFileProcess *posfileprocess = nullptr;
    const char *apszFolders[] = {"/opt/app", nullptr};
    // Without a root the live system is searched; a null folder list or output pointer is refused
    // as a bad argument before any search.
    EXPECT_EQ(OsFileFindProcesses(nullptr, &posfileprocess, 0), OS_STS_BADARG);
    EXPECT_EQ(OsFileFindProcesses(apszFolders, nullptr, 0), OS_STS_BADARG);
    EXPECT_TRUE(Logged('E', "null argument..."));

    // The output pointer is seeded with a non-null value, its own address, so the expected null
    // proves a failed search clears it.
    posfileprocess = reinterpret_cast<OsFileProcess *>(&posfileprocess);
    EXPECT_EQ(OsFileFindProcessesIn(PathOf("noproc").c_str(), apszFolders, &posfileprocess, 0), OS_STS_FAIL);
    EXPECT_EQ(posfileprocess, nullptr);
    EXPECT_NE(LogLine("EnumProcesses failed..."), "");
}

// --- Keystrokes ---

class FileProcKeys : public FileProcTest {
protected:
    void SetUp() override
    {
        FileProcTest::SetUp();
        // Installing the fake here gives every keystroke test an empty recording, and TearDown
        // removes it so later tests run without one.
        OsPlatSendInputSet(&m_fake);
    }
    void TearDown() override
    {
        OsPlatSendInputSet(nullptr);
        FileProcTest::TearDown();
    }

    COsPlatSendInputFake m_fake;
};

// Each record pairs a virtual key with its down flag, the form in which the fake's records are
// compared.
constexpr OsPlatKeyRecord kShiftDown{OS_PLAT_VK_SHIFT, true};
constexpr OsPlatKeyRecord kShiftUp{OS_PLAT_VK_SHIFT, false};
constexpr OsPlatKeyRecord kCtrlDown{OS_PLAT_VK_CONTROL, true};
constexpr OsPlatKeyRecord kCtrlUp{OS_PLAT_VK_CONTROL, false};
constexpr OsPlatKeyRecord kMenuDown{OS_PLAT_VK_MENU, true};
constexpr OsPlatKeyRecord kMenuUp{OS_PLAT_VK_MENU, false};
constexpr OsPlatKeyRecord kF12Down{OS_PLAT_VK_F12, true};
constexpr OsPlatKeyRecord kF12Up{OS_PLAT_VK_F12, false};

TEST_F(FileProcKeys, ModifiersWrapTheKeyAndARefusalReleasesThoseDown)
{
    struct Case {
        uint8_t blShift, blCtrl, blMenu;
        size_t sizetRefuse;
        EOSSTS eosstsExpected;
        std::vector<OsPlatKeyRecord> vecExpected;
        const char *pszLogged;
    } acase[] = {
        {0, 0, 0, 0, OS_STS_SUCCESS, {kF12Down, kF12Up}, nullptr},
        {1, 1, 1, 0, OS_STS_SUCCESS, {kShiftDown, kCtrlDown, kMenuDown, kF12Down, kF12Up, kShiftUp, kCtrlUp, kMenuUp},
         nullptr},
        {0, 1, 0, 0, OS_STS_SUCCESS, {kCtrlDown, kF12Down, kF12Up, kCtrlUp}, nullptr},
        {1, 1, 1, 4, OS_STS_FAIL, {kShiftDown, kCtrlDown, kMenuDown, kMenuUp, kCtrlUp, kShiftUp},
         "SendInput(input key) failed...1"},
        {1, 0, 1, 2, OS_STS_FAIL, {kShiftDown, kShiftUp}, "SendInput(Menu key) failed..."},
        {0, 1, 0, 3, OS_STS_FAIL, {kCtrlDown, kF12Down, kCtrlUp}, "Key up(input key) failed...1"},
        {1, 1, 0, 5, OS_STS_FAIL, {kShiftDown, kCtrlDown, kF12Down, kF12Up, kCtrlUp, kShiftUp},
         "Key up(Shift key) failed..."},
    };
    for (const Case &testcase : acase) {
        SCOPED_TRACE(testing::Message() << int{testcase.blShift} << int{testcase.blCtrl} << int{testcase.blMenu}
                                        << " refuse " << testcase.sizetRefuse);
        // A fresh fake per case keeps refusals and records apart; the fixture's fake is
        // reinstalled after each case.
        COsPlatSendInputFake fake;
        fake.RefuseInput(testcase.sizetRefuse);
        OsPlatSendInputSet(&fake);
        EXPECT_EQ(OsFileSendKey(OS_FILEKEY_F12, testcase.blShift, testcase.blCtrl, testcase.blMenu),
                  testcase.eosstsExpected);
        EXPECT_EQ(fake.Records(), testcase.vecExpected);
        if (testcase.pszLogged != nullptr) {
            EXPECT_TRUE(Logged('E', testcase.pszLogged));
        }
        OsPlatSendInputSet(&m_fake);
    }
}

TEST_F(FileProcKeys, ABadKeySendsNothing)
{
    // 2 is not a valid key, so the call fails before any input and the fixture's fake stays empty.
    EXPECT_EQ(OsFileSendKey(static_cast<EOSFILEKEY>(2), 1, 1, 1), OS_STS_FAIL);
    EXPECT_TRUE(m_fake.Records().empty());
    EXPECT_TRUE(Logged('E', "a_eosFileKey is bad..."));
}

TEST_F(FileProcKeys, WithoutTheFakeKeysAreNotAvailable)
{
    // With no fake the send fails with ENOSYS as last error and logs both the failed key and that
    // sending is not available.
    OsPlatSendInputSet(nullptr);
    EXPECT_EQ(OsFileSendKey(OS_FILEKEY_F12, 0, 0, 0), OS_STS_FAIL);
    EXPECT_EQ(OsPlatGetLastError(), static_cast<uint32_t>(ENOSYS));
    EXPECT_TRUE(Logged('E', "SendInput(input key) failed...1"));
    EXPECT_TRUE(Logged('E', "OsFileSendKey: not available..."));
}

// --- Raw printing ---

class FileProcPrint : public FileProcTest {
protected:
    void SetUp() override
    {
        FileProcTest::SetUp();
        OsPlatRawPrintSet(&m_fake);
    }
    void TearDown() override
    {
        OsPlatRawPrintSet(nullptr);
        FileProcTest::TearDown();
    }

    // The fake accepts only the printer named lp0.
    COsPlatRawPrintFake m_fake{"lp0"};
};

TEST_F(FileProcPrint, EveryStepRunsAndAFailingOneUnwinds)
{
    // ESC, '@', nine text bytes and a form feed make 12 bytes, the count seen in "write 12".
    const std::string szData = "\x1b@raw bytes\x0c";
    struct Case {
        const char *pszPrinter;
        const char *pszRefuse;
        size_t sizetTakeAtMost;
        EOSSTS eosstsExpected;
        std::vector<std::string> vecExpected;
    } acase[] = {
        {"lp0", "", SIZE_MAX, OS_STS_SUCCESS,
         {"open lp0", "startdoc My Document RAW", "startpage", "write 12", "endpage", "enddoc", "close"}},
        {"nosuch", "", SIZE_MAX, OS_STS_FAIL, {"open nosuch refused"}},
        {"lp0", "startdoc", SIZE_MAX, OS_STS_FAIL, {"open lp0", "startdoc My Document RAW refused", "close"}},
        {"lp0", "startpage", SIZE_MAX, OS_STS_FAIL,
         {"open lp0", "startdoc My Document RAW", "startpage refused", "enddoc", "close"}},
        {"lp0", "write", SIZE_MAX, OS_STS_FAIL,
         {"open lp0", "startdoc My Document RAW", "startpage", "write 12 refused", "endpage", "enddoc", "close"}},
        {"lp0", "", 5, OS_STS_FAIL,
         {"open lp0", "startdoc My Document RAW", "startpage", "write 5", "endpage", "enddoc", "close"}},
        {"lp0", "endpage", SIZE_MAX, OS_STS_FAIL,
         {"open lp0", "startdoc My Document RAW", "startpage", "write 12", "endpage refused", "enddoc", "close"}},
        {"lp0", "close", SIZE_MAX, OS_STS_FAIL,
         {"open lp0", "startdoc My Document RAW", "startpage", "write 12", "endpage", "enddoc", "close refused"}},
    };
    for (const Case &testcase : acase) {
        SCOPED_TRACE(testing::Message() << testcase.pszPrinter << " refuse " << testcase.pszRefuse);
        COsPlatRawPrintFake fake("lp0");
        fake.RefuseStep(testcase.pszRefuse);
        fake.TakeAtMost(testcase.sizetTakeAtMost);
        OsPlatRawPrintSet(&fake);
        EXPECT_EQ(OsFilePrintRaw(testcase.pszPrinter, szData.data(), static_cast<uint32_t>(szData.size())),
                  testcase.eosstsExpected);
        EXPECT_EQ(fake.Records(), testcase.vecExpected);
        OsPlatRawPrintSet(&m_fake);
    }
}

TEST_F(FileProcPrint, BadArgumentsTakeNoStep)
{
    // A null printer, or null data with a nonzero length, fails before any step; null data of
    // length 0 succeeds and sends no bytes.
    EXPECT_EQ(OsFilePrintRaw(nullptr, "x", 1), OS_STS_FAIL);
    EXPECT_EQ(OsFilePrintRaw("lp0", nullptr, 1), OS_STS_FAIL);
    EXPECT_TRUE(m_fake.Records().empty());
    EXPECT_EQ(OsFilePrintRaw("lp0", nullptr, 0), OS_STS_SUCCESS);
    EXPECT_EQ(m_fake.Data(), "");
}

TEST_F(FileProcPrint, WithoutTheFakePrintingIsNotAvailable)
{
    OsPlatRawPrintSet(nullptr);
    // With no fake the open fails, ENOSYS is the last error, and both the printer name and the
    // unavailability are logged.
    EXPECT_EQ(OsFilePrintRaw("lp0", "x", 1), OS_STS_FAIL);
    EXPECT_EQ(OsPlatGetLastError(), static_cast<uint32_t>(ENOSYS));
    EXPECT_TRUE(Logged('E', "OpenPrinter failed...<lp0>"));
    EXPECT_TRUE(Logged('E', "OsFilePrintRaw: not available..."));
}

// --- Sound ---

class FileProcSound : public FileProcTest {
protected:
    void SetUp() override
    {
        FileProcTest::SetUp();
        OsPlatPlaySoundSet(&m_fake);
    }
    void TearDown() override
    {
        OsPlatPlaySoundSet(nullptr);
        FileProcTest::TearDown();
    }

    COsPlatPlaySoundFake m_fake;
};

TEST_F(FileProcSound, ASoundStartsOnlyWhenThePlayerTakesIt)
{
    COsFile osfile;
    // A played sound records its name in the fake. A null name is a bad argument and a name as
    // long as the text size fails. When the fake refuses, the call fails, logs the name and adds
    // no record, so the count stays 1; with no fake the last error is ENOSYS.
    EXPECT_EQ(osfile.SoundPlay("/usr/share/sounds/ding.wav", 0x20000), OS_STS_SUCCESS);
    EXPECT_EQ(m_fake.Records(), std::vector<std::string>{"/usr/share/sounds/ding.wav"});

    EXPECT_EQ(osfile.SoundPlay(nullptr, 0), OS_STS_BADARG);
    EXPECT_TRUE(Logged('E', "a_szSoundName is NULL..."));
    EXPECT_EQ(osfile.SoundPlay(std::string(OS_FILEPROCESS_TEXTSIZE, 'x').c_str(), 0), OS_STS_FAIL);

    m_fake.Refuse(true);
    EXPECT_EQ(osfile.SoundPlay("/usr/share/sounds/dong.wav", 0), OS_STS_FAIL);
    EXPECT_TRUE(Logged('E', "PlaySound failed...</usr/share/sounds/dong.wav>"));
    EXPECT_EQ(m_fake.Records().size(), 1u);

    OsPlatPlaySoundSet(nullptr);
    EXPECT_EQ(osfile.SoundPlay("/usr/share/sounds/ding.wav", 0), OS_STS_FAIL);
    EXPECT_EQ(OsPlatGetLastError(), static_cast<uint32_t>(ENOSYS));
    EXPECT_TRUE(Logged('E', "SoundPlay: not available..."));
}

TEST_F(FileProcSound, UnloadIsHarmlessTwice)
{
    COsFile osfile;
    ASSERT_EQ(osfile.SoundPlay("a.wav", 0), OS_STS_SUCCESS);
    // Each unload reaches the fake, even the second, and afterwards the fake holds no records; a
    // last unload with no fake installed must not fail.
    OsFileSoundUnload();
    OsFileSoundUnload();
    EXPECT_EQ(m_fake.Unloads(), 2u);
    EXPECT_TRUE(m_fake.Records().empty());
    OsPlatPlaySoundSet(nullptr);
    OsFileSoundUnload();
}

} // namespace
