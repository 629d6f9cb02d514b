/*
 * Tests the pass that prunes old run log folders. A COsCfgImpl for "flashtender" is given its own
 * run folder and a LogBackup value, OsCfgManageLogDirectoriesProc runs once on a thread, and the
 * test checks which sibling "log.<time>" folders remain. Runs close in time form groups, and
 * LogBackup sets how many of the newest groups stay. Folders whose log.lock is held survive, as do
 * strays and links. A stop request ends the pass early, and an empty or relative log folder makes
 * it do nothing.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "os_coscfg.h"
#include "os_coscfgimpl.h"
#include "os_cosfile.h"
#include "os_cosstring.h"
#include "os_costhread.h"
#include "os_testenv.h"

namespace {

// A run folder's name from "yyyymmddhhmm"; seconds and fractions do not
// count.
std::string RunName(const std::string &a_szMinute)
{
    // "202501011200" gives "log.20250101120012345678".
    return "log." + a_szMinute + "12345678";
}

class LogDirsTest : public OsTestServicesEnv {
protected:
    void SetUp() override
    {
        OsTestServicesEnv::SetUp();
        // Each test starts from an empty runs folder under the test directory.
        ASSERT_EQ(mkdir(Runs().c_str(), 0700), 0);
        // The application name matches the flashtender.log file that MakeRuns puts in each run.
        m_poscfgimpl = new COsCfgImpl("flashtender", OS_CFGENTITY_APPLICATION);
    }
    void TearDown() override
    {
        delete m_poscfgimpl;
        OsTestServicesEnv::TearDown();
    }

    std::string Runs() const { return PathOf("runs"); }
    std::string Run(const std::string &a_szName) const { return Runs() + "/" + a_szName; }

    // Folders that hold a file each, as real runs do.
    void MakeRuns(const std::vector<std::string> &a_aszName) const
    {
        for (const std::string &szName : a_aszName) {
            ASSERT_EQ(mkdir(Run(szName).c_str(), 0700), 0) << szName;
            // The file makes each folder non-empty, so a deletion has to remove its content too.
            OsTestWriteFile(Run(szName) + "/flashtender.log", "line\r\n");
        }
    }

    // This run's folder, the newest, and LogBackup.
    void Configure(const std::string &a_szThisRun, const char *a_szLogBackup)
    {
        // The log directory is written straight into the configuration block, so the pass takes
        // that folder as this run's.
        SStrCpy(m_poscfgimpl->m_poscfgblock->m_szLogDirectory, OS_CFG_PATHSIZE, Run(a_szThisRun).c_str());
        // LogBackup is given as text, so forms such as "0x2" or "-1" go through the
        // configuration's own parsing.
        m_poscfgimpl->Set(OS_CFGSECTION_MAIN, OS_CFGTAG_LOGBACKUP, a_szLogBackup);
    }

    // One pass on its own thread, as the configuration starts it.
    void Pass()
    {
        COsThread osthread;
        // The configuration itself is the thread's argument, as the pass needs it to find the log
        // folder and the setting.
        ASSERT_EQ(osthread.Start("managelogdirectories", OsCfgManageLogDirectoriesProc, m_poscfgimpl), OS_STS_SUCCESS);
        osthread.ThreadWait(-1);
    }

    COsCfgImpl *m_poscfgimpl = nullptr;
};

TEST_F(LogDirsTest, NewestGroupsStayByLogBackup)
{
    struct Case {
        const char *pszCase;
        const char *pszLogBackup;
        std::vector<std::string> aszMinute; // this run first
        std::vector<std::string> aszGone;
    };
    // Each case lists its runs newest first, then the ones the pass must delete.
    const std::vector<Case> acase = {
        {"six of ten runs an hour apart",
         "6",
         {"202501011200", "202501011100", "202501011000", "202501010900", "202501010800", "202501010700",
          "202501010600", "202501010500", "202501010400", "202501010300"},
         {"202501010600", "202501010500", "202501010400", "202501010300"}},
        {"runs within 30 minutes form one group",
         "2",
         {"202501011200", "202501011040", "202501011020", "202501011000"},
         {"202501011000"}},
        {"0 keeps the newest group", "0", {"202501011200", "202501011145", "202501011000"}, {"202501011000"}},
        {"1 keeps the newest group", "1", {"202501011200", "202501011145", "202501011000"}, {"202501011000"}},
        {"hexadecimal", "0x2", {"202501011200", "202501011000", "202501010800"}, {"202501010800"}},
        {"-1 keeps everything", "-1", {"202501011200", "202501011000", "202501010800"}, {}},
        {"across a year's end, in UTC", "1", {"202601010010", "202512312350", "202512312300"}, {"202512312300"}},
    };
    for (const Case &c : acase) {
        SCOPED_TRACE(c.pszCase);
        std::vector<std::string> aszName;
        for (const std::string &szMinute : c.aszMinute) {
            aszName.push_back(RunName(szMinute));
        }
        MakeRuns(aszName);
        Configure(aszName.front(), c.pszLogBackup);
        Pass();
        for (const std::string &szMinute : c.aszMinute) {
            bool blGone = std::find(c.aszGone.begin(), c.aszGone.end(), szMinute) != c.aszGone.end();
            EXPECT_EQ(OsTestExists(Run(RunName(szMinute))), !blGone) << szMinute;
        }
        // This run's lock is held until the configuration goes.
        EXPECT_TRUE(OsTestExists(Run(aszName.front()) + "/log.lock"));
        // Releasing the lock removes this run's log.lock file.
        m_poscfgimpl->ReleaseLogLock();
        EXPECT_FALSE(OsTestExists(Run(aszName.front()) + "/log.lock"));
        // The runs folder is wiped and remade so the next case starts empty.
        ASSERT_EQ(OsFileDelete(Runs().c_str(), OS_FILETYPE_DIRECTORY, 1, 0), OS_STS_SUCCESS);
        ASSERT_EQ(mkdir(Runs().c_str(), 0700), 0);
    }
}

// Strays sort before the runs and hold no time: they stay out of the groups
// and are never deleted. A link named like a run is not followed.
TEST_F(LogDirsTest, OnlyRunFoldersTakePartAndLinksAreNotFollowed)
{
    const std::string szThis = RunName("202501011200");
    const std::string szOld = RunName("202501010800");
    // Strays include names without a time, a too-short time and an upper-case prefix.
    MakeRuns({szThis, szOld, "log.old", "log.2025", "LOG.20250101070012345678"});
    // A plain file with a run's name is not a folder and is kept.
    OsTestWriteFile(Run("log.20250101060012345678"), "a file named like a run");
    ASSERT_EQ(mkdir(PathOf("elsewhere").c_str(), 0700), 0);
    OsTestWriteFile(PathOf("elsewhere/keep.txt"), "keep");
    // A link with a run's name points outside the runs folder, and its target must stay untouched.
    ASSERT_EQ(symlink(PathOf("elsewhere").c_str(), Run("log.20250101050012345678").c_str()), 0);
    Configure(szThis, "1");
    Pass();
    EXPECT_FALSE(OsTestExists(Run(szOld)));
    for (const char *pszKept : {"log.old", "log.2025", "LOG.20250101070012345678", "log.20250101060012345678",
                                "log.20250101050012345678"}) {
        EXPECT_TRUE(OsTestExists(Run(pszKept))) << pszKept;
    }
    EXPECT_EQ(OsTestReadFile(PathOf("elsewhere/keep.txt")), "keep");
}

TEST_F(LogDirsTest, FolderHeldByAnotherProcessSurvives)
{
    const std::string szThis = RunName("202501011200");
    const std::string szHeld = RunName("202501010800");
    const std::string szStale = RunName("202501010700");
    MakeRuns({szThis, szHeld, szStale});
    // A run that crashed leaves its lock file unheld behind.
    OsTestWriteFile(Run(szStale) + "/log.lock", "");
    int ahToParent[2];
    int ahToChild[2];
    ASSERT_EQ(pipe(ahToParent), 0);
    ASSERT_EQ(pipe(ahToChild), 0);
    // The child holds the lock file open without sharing, reports through one pipe and waits on
    // the other until the parent's checks are done.
    pid_t pid = fork();
    if (pid == 0) {
        COsFile osfile;
        unsigned char u8Opened = osfile.Open((Run(szHeld) + "/log.lock").c_str(), OS_FILEOPEN_TEMPORARY,
                                             OS_FILEACCESS_READWRITE, OS_FILESHARE_NONE) == OS_STS_SUCCESS;
        (void)!write(ahToParent[1], &u8Opened, 1);
        char ch;
        (void)!read(ahToChild[0], &ch, 1);
        _exit(0);
    }
    unsigned char u8Opened = 0;
    ASSERT_EQ(read(ahToParent[0], &u8Opened, 1), 1);
    // The pass runs only once the child holds the lock.
    ASSERT_EQ(u8Opened, 1);
    Configure(szThis, "1");
    Pass();
    EXPECT_TRUE(OsTestExists(Run(szHeld)));
    EXPECT_FALSE(OsTestExists(Run(szStale)));
    (void)!write(ahToChild[1], "x", 1);
    int lStatus = 0;
    waitpid(pid, &lStatus, 0);
    for (int h : {ahToParent[0], ahToParent[1], ahToChild[0], ahToChild[1]}) {
        close(h);
    }
}

TEST_F(LogDirsTest, HeldInThisProcessSurvivesToo)
{
    const std::string szThis = RunName("202501011200");
    const std::string szHeld = RunName("202501010800");
    MakeRuns({szThis, szHeld});
    COsFile osfile;
    // A lock held by this process on another run's folder also protects that folder.
    ASSERT_EQ(osfile.Open((Run(szHeld) + "/log.lock").c_str(), OS_FILEOPEN_TEMPORARY, OS_FILEACCESS_READWRITE,
                          OS_FILESHARE_NONE),
              OS_STS_SUCCESS);
    Configure(szThis, "1");
    Pass();
    EXPECT_TRUE(OsTestExists(Run(szHeld)));
}

TEST_F(LogDirsTest, StopRequestEndsThePassBeforeAnyDelete)
{
    const std::string szThis = RunName("202501011200");
    const std::string szOld = RunName("202501010800");
    MakeRuns({szThis, szOld});
    Configure(szThis, "1");
    COsThread osthread;
    // The stop is requested before the pass starts, and the pass is run on this thread with that
    // thread object, so it ends before deleting anything.
    osthread.SetStopMode(OS_THREADSTOPMODE_STOP, 0);
    m_poscfgimpl->ManageLogDirectories(&osthread);
    EXPECT_TRUE(OsTestExists(Run(szOld)));
}

// A log folder that is empty or relative would aim the search at the
// current folder: nothing is done there.
TEST_F(LogDirsTest, EmptyOrRelativeLogFolderDoesNothing)
{
    MakeRuns({RunName("202501010800")});
    // From inside the runs folder, a relative or empty path would resolve among the runs.
    ASSERT_EQ(chdir(Runs().c_str()), 0);
    for (const char *pszLogDirectory : {"", "log.20250101120012345678", "x/log.20250101120012345678"}) {
        SStrCpy(m_poscfgimpl->m_poscfgblock->m_szLogDirectory, OS_CFG_PATHSIZE, pszLogDirectory);
        m_poscfgimpl->Set(OS_CFGSECTION_MAIN, OS_CFGTAG_LOGBACKUP, "0");
        Pass();
        EXPECT_TRUE(OsTestExists(Run(RunName("202501010800")))) << pszLogDirectory;
        // No lock file is opened for such a folder.
        EXPECT_EQ(m_poscfgimpl->m_poscfgblock->m_posfileLogLock, nullptr) << pszLogDirectory;
    }
    // Returning to the test directory keeps later tests from running inside the runs folder.
    ASSERT_EQ(chdir(Dir().c_str()), 0);
}

} // namespace
