/*
 * Tests COsSync's named and unnamed events and mutexes across threads and forked processes:
 * creating and opening by name, auto-reset events, thread ownership of mutexes, abandoned mutexes,
 * watched process ids, and groups of up to eight members kept in a group file. Each failure is
 * checked both by its status and by the log line it writes, often with its level tag such as VA or
 * VE. The fixture points groups at its own folder before each test and afterwards demands that no
 * named object of this process remains in /dev/shm. Tests that leave objects behind through a
 * child that never closed them must therefore remove them with RemoveLeftover.
 */
#include "os_cossync.h"

#include <climits>
#include <cstring>
#include <dirent.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "handle.h"
#include "namedobject.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_testenv.h"

namespace {

// Each test starts the log and the memory manager as the services would, and
// places its group files in its own folder.
class SyncTest : public OsTestServicesEnv {
protected:
    void SetUp() override
    {
        // The services come up first, then group files are directed into the fixture's folder.
        OsTestServicesEnv::SetUp();
        OsSyncSetGroupDirectory(Dir().c_str());
    }

    void TearDown() override
    {
        // Reset to empty so no later test inherits this folder; an empty folder makes group
        // creation fail.
        OsSyncSetGroupDirectory("");
        OsTestServicesEnv::TearDown();
        EXPECT_EQ(ShmLeftovers(), "") << "named objects left behind";
    }

    // Names unique to the test and this process, so parallel tests never meet.
    static std::string Name(const std::string &a_szTag)
    {
        // E.g. tag "ev" in test Foo under pid 4321 gives "zvst-Foo-ev-4321".
        return std::string("zvst-") + ::testing::UnitTest::GetInstance()->current_test_info()->name() + "-" +
               a_szTag + "-" + std::to_string(getpid());
    }

    static std::string ShmLeftovers()
    {
        std::string szFound;
        // Only entries starting with "zvs.zvst-" and carrying "-<pid>" count, so objects of other
        // processes or runs are ignored.
        std::string szMark = "-" + std::to_string(getpid());
        // A missing /dev/shm gives an empty list rather than a crash.
        DIR *pdir = opendir("/dev/shm");
        for (dirent *pent = pdir != nullptr ? readdir(pdir) : nullptr; pent != nullptr; pent = readdir(pdir)) {
            std::string szEntry = pent->d_name;
            if (szEntry.rfind("zvs.zvst-", 0) == 0 && szEntry.find(szMark) != std::string::npos) {
                szFound += szEntry + " ";
            }
        }
        if (pdir != nullptr) {
            closedir(pdir);
        }
        return szFound;
    }

    // Removes what a member that died without Close left behind.
    static void RemoveLeftover(const std::string &a_szName)
    {
        char szPath[PATH_MAX];
        // Maps the name to its file path as the library does, then unlinks it; the unlink result
        // is not checked.
        ASSERT_EQ(OsPlatNamedObjectPath(a_szName.c_str(), szPath, sizeof(szPath)), OS_STS_SUCCESS);
        unlink(szPath);
    }

    // Runs a_fn in a forked child and answers its exit code.
    template <typename F> static int InChild(F a_fn)
    {
        pid_t pid = fork();
        if (pid == 0) {
            // The lambda's int becomes the exit code, and _exit keeps the child from running the
            // parent's test teardown.
            _exit(a_fn());
        }
        int lStatus = 0;
        waitpid(pid, &lStatus, 0);
        // A child killed by a signal answers 128 plus the signal number, as a shell reports it, so
        // it cannot pass as 0.
        return WIFEXITED(lStatus) ? WEXITSTATUS(lStatus) : 128 + WTERMSIG(lStatus);
    }
};

TEST_F(SyncTest, EventCreatedHereIsOpenedAndSetInAnotherProcess)
{
    std::string szName = Name("ev");
    COsSync ossync;
    ASSERT_EQ(ossync.EventCreate(szName.c_str()), OS_STS_SUCCESS);
    // Child exit 2 means the open failed, 1 that the set failed.
    EXPECT_EQ(InChild([&] {
                  COsSync ossyncChild;
                  if (ossyncChild.EventOpen(szName.c_str()) != OS_STS_SUCCESS) {
                      return 2;
                  }
                  return ossyncChild.EventSet() == OS_STS_SUCCESS ? 0 : 1;
              }),
              0);
    char szWoken[64] = "x";
    // The wait copies the name of the object that woke it into szWoken; starting from "x" shows it
    // is overwritten.
    EXPECT_EQ(ossync.EventWait(5000, szWoken, sizeof(szWoken)), OS_STS_SUCCESS);
    EXPECT_EQ(szWoken, szName);
    // Auto-reset: the wait consumed it.
    EXPECT_EQ(ossync.EventWait(0), OS_STS_TIMEOUT);
}

TEST_F(SyncTest, GlobalPrefixAndPlainNameAreOneObject)
{
    std::string szName = Name("g");
    COsSync ossyncGlobal;
    COsSync ossyncPlain;
    // The "Global\" prefix is matched without regard to case and dropped, so both spellings reach
    // one object and GetName gives the bare name.
    ASSERT_EQ(ossyncGlobal.EventCreate(("Global\\" + szName).c_str()), OS_STS_SUCCESS);
    ASSERT_EQ(ossyncPlain.EventOpen(("gLoBaL\\" + szName).c_str()), OS_STS_SUCCESS);
    char szStored[128];
    EXPECT_EQ(ossyncGlobal.GetName(szStored, sizeof(szStored)), OS_STS_SUCCESS);
    EXPECT_EQ(szStored, szName);
    // A set through the opener is seen by the creator's wait.
    ossyncPlain.Set();
    EXPECT_EQ(ossyncGlobal.Wait(0), OS_STS_SUCCESS);
}

TEST_F(SyncTest, OpenOfAnObjectNobodyCreatedFailsWith257AndLeavesNothing)
{
    COsSync ossync;
    // Both opens log a failure line and leave the object untyped, so nothing remains for the
    // leftover check.
    EXPECT_EQ(ossync.EventOpen(Name("none").c_str()), OS_STS_FILENOTFOUND);
    EXPECT_EQ(ossync.MutexOpen(Name("none").c_str()), OS_STS_FILENOTFOUND);
    EXPECT_NE(LogLine("sync>>> CreateEvent failed..."), "");
    EXPECT_NE(LogLine("sync>>> CreateMutex failed..."), "");
    EXPECT_EQ(ossync.GetType(), OS_SYNCTYPE_UNDEFINED);
}

TEST_F(SyncTest, UnnamedEventWaitsTimesOutAndCanBeReset)
{
    COsSync ossync;
    ASSERT_EQ(ossync.EventCreate(), OS_STS_SUCCESS);
    EXPECT_NE(ossync.EventGetHandle(), nullptr);
    EXPECT_EQ(ossync.EventWait(10), OS_STS_TIMEOUT);
    // Set from another thread while this one waits up to 5000.
    std::thread setter([&] { ossync.EventSet(); });
    EXPECT_EQ(ossync.EventWait(5000), OS_STS_SUCCESS);
    setter.join();
    // Set and then Reset clears the signal, so an immediate wait times out.
    ossync.EventSet();
    ossync.EventReset();
    EXPECT_EQ(ossync.EventWait(0), OS_STS_TIMEOUT);
}

TEST_F(SyncTest, CreateAndOpenRefuseBadArguments)
{
    COsSync ossync;
    // The calls run while the table is built, in order, on one object; each fails and so leaves
    // the object unused for the next.
    struct Case {
        const char *szWhat;
        EOSSTS eossts;
        const char *szLine;
    } acases[] = {
        {"group without name", ossync.EventCreate(nullptr, "grp"), "sync>>> cannot specify a group for an unnamed event..."},
        {"mutex without name", ossync.MutexCreate(""), "sync>>> a mutex must have a name..."},
        {"open without name", ossync.EventOpen(""), "sync>>> a_szName is null or empty..."},
        {"create-or-open empty", ossync.EventCreateOrOpen("", 1), "bad argument..."},
        {"open without name", ossync.EventCreateOrOpen(nullptr, 0), "bad argument..."},
    };
    for (const auto &c : acases) {
        EXPECT_EQ(c.eossts, OS_STS_FAIL) << c.szWhat;
        // Each refusal is logged at the VA level.
        EXPECT_NE(LogLine(c.szLine).find(" VA "), std::string::npos) << c.szWhat;
    }
    // With no name and 1 an unnamed event is created, though 0 was refused above; an object
    // already holding an event refuses a second create.
    ASSERT_EQ(ossync.EventCreateOrOpen(nullptr, 1), OS_STS_SUCCESS);
    EXPECT_EQ(ossync.EventCreate(), OS_STS_FAIL);
    EXPECT_NE(LogLine("sync>>> this object is already in use..."), "");
}

TEST_F(SyncTest, WrongTypeIsRefusedWithItsLevel)
{
    COsSync ossyncEvent;
    COsSync ossyncMutex;
    ASSERT_EQ(ossyncEvent.EventCreate(), OS_STS_SUCCESS);
    ASSERT_EQ(ossyncMutex.MutexCreate(Name("m").c_str()), OS_STS_SUCCESS);
    // A mutex used as an event is logged at VE with its type number 2; an event used as a mutex is
    // logged at VA with 1.
    EXPECT_EQ(ossyncMutex.EventSet(), OS_STS_FAIL);
    EXPECT_NE(LogLine("sync>>> sync type isn't an event...2").find(" VE "), std::string::npos);
    EXPECT_EQ(ossyncEvent.MutexWait(0), OS_STS_FAIL);
    EXPECT_NE(LogLine("sync>>> sync type isn't a mutex...1").find(" VA "), std::string::npos);
    EXPECT_EQ(ossyncMutex.EventClose(), OS_STS_FAIL);
    EXPECT_NE(LogLine("sync>>> not an event...2"), "");
    // A refused call leaves the object's type as it was.
    EXPECT_EQ(ossyncMutex.GetType(), OS_SYNCTYPE_MUTEX);
}

TEST_F(SyncTest, MutexBelongsToTheThreadThatCreatedIt)
{
    COsSync ossync;
    std::string szName = Name("m");
    ASSERT_EQ(ossync.MutexCreate(szName.c_str()), OS_STS_SUCCESS);
    EOSSTS eosstsWait = OS_STS_SUCCESS;
    EOSSTS eosstsRelease = OS_STS_SUCCESS;
    // From another thread both the wait and the release fail on the same object.
    std::thread other([&] {
        eosstsWait = ossync.MutexWait(0);
        eosstsRelease = ossync.MutexRelease(szName.c_str());
    });
    other.join();
    EXPECT_EQ(eosstsWait, OS_STS_FAIL);
    EXPECT_EQ(eosstsRelease, OS_STS_FAIL);
    EXPECT_NE(LogLine("sync>>> a mutex can only be used in the thread that created it..."), "");
    EXPECT_EQ(ossync.MutexWait(0), OS_STS_SUCCESS);
    // Release takes the mutex name and accepts the "Global\" prefix, but refuses a null name.
    EXPECT_EQ(ossync.MutexRelease(("Global\\" + szName).c_str()), OS_STS_SUCCESS);
    EXPECT_EQ(ossync.MutexRelease(nullptr), OS_STS_FAIL);
    EXPECT_NE(LogLine("sync>>> a_szName is null..."), "");
}

TEST_F(SyncTest, MutexOfAHolderThatDiedIsTakenAsAbandoned)
{
    std::string szName = Name("m");
    COsSync ossync;
    ASSERT_EQ(ossync.MutexCreate(szName.c_str()), OS_STS_SUCCESS);
    // Creating does not take the mutex, since the child's wait succeeds. The child then exits
    // without releasing it, so the parent finds it abandoned.
    EXPECT_EQ(InChild([&] {
                  COsSync ossyncChild;
                  if (ossyncChild.MutexOpen(szName.c_str()) != OS_STS_SUCCESS) {
                      return 2;
                  }
                  return ossyncChild.MutexWait(1000) == OS_STS_SUCCESS ? 0 : 1;
              }),
              0);
    char szWoken[128] = "";
    // An abandoned mutex answers OS_STS_PROCESSDIED, yet the wait names it and leaves the parent
    // holding it, as the release below succeeds.
    EXPECT_EQ(ossync.MutexWait(5000, szWoken, sizeof(szWoken)), OS_STS_PROCESSDIED);
    EXPECT_EQ(szWoken, szName);
    EXPECT_NE(LogLine("sync>>> WaitForSingleObject returned WAIT_ABANDONED..."), "");
    EXPECT_EQ(ossync.MutexRelease(szName.c_str()), OS_STS_SUCCESS);
    ossync.MutexClose();
    // The child ended without Close, so its use of the name stays counted.
    RemoveLeftover(szName);
}

TEST_F(SyncTest, WatchedProcessThatEndedEndsTheWaitAtOnce)
{
    pid_t pid = fork();
    if (pid == 0) {
        _exit(0);
    }
    siginfo_t info{};
    // WNOWAIT waits for the child's end without reaping it, so its pid still refers to a process
    // when it is included below.
    ASSERT_EQ(waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT), 0);
    COsSync ossync;
    ASSERT_EQ(ossync.EventCreate(), OS_STS_SUCCESS);
    ASSERT_EQ(ossync.EventIncludeProcessId(static_cast<uint64_t>(pid)), OS_STS_SUCCESS);
    ossync.EventSet();
    // The process comes first in the wait, before the signalled event.
    EXPECT_EQ(ossync.EventWait(5000), OS_STS_PROCESSDIED);
    // Id 0 stops watching the process, and the event set earlier is still signalled, so the
    // PROCESSDIED wait did not consume it.
    EXPECT_EQ(ossync.EventIncludeProcessId(0), OS_STS_SUCCESS);
    EXPECT_EQ(ossync.EventWait(0), OS_STS_SUCCESS);
    // Once reaped the pid is gone, so including it fails with an OpenProcess line naming it.
    waitpid(pid, nullptr, 0);
    EXPECT_EQ(ossync.EventIncludeProcessId(static_cast<uint64_t>(pid)), OS_STS_FAIL);
    EXPECT_NE(LogLine("sync>>> OpenProcess failed..." + std::to_string(pid)), "");
}

TEST_F(SyncTest, GroupTakesEightMembersAndRefusesANinth)
{
    std::string szGroup = Name("grp");
    // Nine objects for a group that takes eight.
    std::vector<COsSync> aossync(9);
    for (int i = 0; i < 8; ++i) {
        ASSERT_EQ(aossync[i].EventCreate(Name("e" + std::to_string(i)).c_str(), szGroup.c_str()), OS_STS_SUCCESS) << i;
    }
    // The group file exists while members do and goes away when the last one closes.
    EXPECT_TRUE(OsTestExists(PathOf(szGroup)));
    std::string szNinth = Name("e8");
    // The ninth is refused and stays untyped; the log names both member and group.
    EXPECT_EQ(aossync[8].EventCreate(szNinth.c_str(), szGroup.c_str()), OS_STS_FAIL);
    EXPECT_NE(LogLine("sync>>> m_possyncgroupShared is full...<" + szNinth + "> <" + szGroup + ">"), "");
    EXPECT_EQ(aossync[8].GetType(), OS_SYNCTYPE_UNDEFINED);
    char szGroupName[128];
    EXPECT_EQ(aossync[3].GetGroupName(szGroupName, sizeof(szGroupName)), OS_STS_SUCCESS);
    EXPECT_EQ(szGroupName, szGroup);
    for (auto &ossync : aossync) {
        ossync.Close();
    }
    EXPECT_FALSE(OsTestExists(PathOf(szGroup)));
}

TEST_F(SyncTest, GroupReclaimsSlotsOfMembersWhoseProcessEnded)
{
    std::string szGroup = Name("grp");
    std::vector<std::string> aszDead;
    for (int i = 0; i < 8; ++i) {
        aszDead.push_back(Name("dead" + std::to_string(i)));
    }
    // The child creates eight members and never deletes or closes them, filling the group with
    // slots whose process has ended.
    EXPECT_EQ(InChild([&] {
                  for (const auto &szDead : aszDead) {
                      auto *possync = new COsSync;
                      if (possync->EventCreate(szDead.c_str(), szGroup.c_str()) != OS_STS_SUCCESS) {
                          return 1;
                      }
                  }
                  return 0;
              }),
              0);
    COsSync ossync;
    // The full group still takes a member because slots of ended processes are reclaimed; closing
    // it leaves no live member, so the file is removed.
    EXPECT_EQ(ossync.EventCreate(Name("alive").c_str(), szGroup.c_str()), OS_STS_SUCCESS);
    ossync.Close();
    EXPECT_FALSE(OsTestExists(PathOf(szGroup)));
    // The dead child's objects were never closed, so they are removed by hand before the leftover
    // check.
    for (const auto &szDead : aszDead) {
        RemoveLeftover(szDead);
    }
}

TEST_F(SyncTest, GroupWaitWakesOnAnotherProcesssMemberAndNamesIt)
{
    std::string szGroup = Name("grp");
    std::string szOther = Name("other");
    COsSync ossync;
    ASSERT_EQ(ossync.EventCreate(Name("mine").c_str(), szGroup.c_str()), OS_STS_SUCCESS);
    // afdReady tells the parent the child's member is created and set; afdDone keeps the child and
    // its member alive until the parent's waits are done.
    int afdReady[2];
    int afdDone[2];
    ASSERT_EQ(pipe(afdReady), 0);
    ASSERT_EQ(pipe(afdDone), 0);
    pid_t pid = fork();
    if (pid == 0) {
        COsSync ossyncChild;
        char ch = ossyncChild.EventCreate(szOther.c_str(), szGroup.c_str()) == OS_STS_SUCCESS &&
                          ossyncChild.EventSet() == OS_STS_SUCCESS
                      ? 'y'
                      : 'n';
        bool blTalked = write(afdReady[1], &ch, 1) == 1 && read(afdDone[0], &ch, 1) == 1;
        ossyncChild.Close();
        _exit(blTalked ? 0 : 1);
    }
    char ch = 0;
    ASSERT_EQ(read(afdReady[0], &ch, 1), 1);
    EXPECT_EQ(ch, 'y');
    char szWoken[128] = "";
    // A group wait is woken by any member, here the child's, and names it.
    EXPECT_EQ(ossync.EventWait(5000, szWoken, sizeof(szWoken)), OS_STS_SUCCESS);
    EXPECT_EQ(szWoken, szOther);
    // The child's signal was consumed, so nothing is pending.
    EXPECT_EQ(ossync.EventWait(20, szWoken, sizeof(szWoken)), OS_STS_TIMEOUT);
    ossync.EventSet();
    // Setting this object's own member wakes the wait with that member's name.
    EXPECT_EQ(ossync.EventWait(0, szWoken, sizeof(szWoken)), OS_STS_SUCCESS);
    EXPECT_EQ(szWoken, Name("mine"));
    ASSERT_EQ(write(afdDone[1], "x", 1), 1);
    int lStatus = 0;
    waitpid(pid, &lStatus, 0);
    EXPECT_TRUE(WIFEXITED(lStatus) && WEXITSTATUS(lStatus) == 0);
    for (int fd : {afdReady[0], afdReady[1], afdDone[0], afdDone[1]}) {
        close(fd);
    }
}

TEST_F(SyncTest, GroupMutexWaitTakesAMemberThatIsThenReleasedByName)
{
    std::string szGroup = Name("grp");
    std::string szFirst = Name("a");
    std::string szSecond = Name("b");
    COsSync ossyncFirst;
    COsSync ossyncSecond;
    ASSERT_EQ(ossyncFirst.MutexCreate(szFirst.c_str(), szGroup.c_str()), OS_STS_SUCCESS);
    ASSERT_EQ(ossyncSecond.MutexCreate(szSecond.c_str(), szGroup.c_str()), OS_STS_SUCCESS);
    // Probes from a fresh thread because a mutex is usable only in its creating thread; success
    // means it was free, and it is released at once.
    auto IsFree = [](const std::string &a_szName) {
        EOSSTS eossts = OS_STS_FAIL;
        std::thread([&] {
            COsSync ossyncProbe;
            if (ossyncProbe.MutexOpen(a_szName.c_str()) == OS_STS_SUCCESS) {
                eossts = ossyncProbe.MutexWait(0);
                if (eossts == OS_STS_SUCCESS) {
                    ossyncProbe.MutexRelease(a_szName.c_str());
                }
            }
        }).join();
        return eossts == OS_STS_SUCCESS;
    };
    // The wait takes the first free member in slot order, not its own object.
    char szWoken[128] = "";
    ASSERT_EQ(ossyncSecond.MutexWait(0, szWoken, sizeof(szWoken)), OS_STS_SUCCESS);
    EXPECT_EQ(szWoken, szFirst);
    EXPECT_FALSE(IsFree(szFirst));
    EXPECT_TRUE(IsFree(szSecond));
    // Release by name through the second object frees the first member.
    EXPECT_EQ(ossyncSecond.MutexRelease(szFirst.c_str()), OS_STS_SUCCESS);
    EXPECT_TRUE(IsFree(szFirst));
    // A name that is not a group member is refused, and the log names it.
    EXPECT_EQ(ossyncSecond.MutexRelease(Name("nobody").c_str()), OS_STS_FAIL);
    EXPECT_NE(LogLine("sync>>> mutex not found...<" + Name("nobody") + ">"), "");
}

TEST_F(SyncTest, GroupIsRefusedWithoutAFolderForIt)
{
    // Overrides the fixture's folder, so the group cannot be made and no file appears.
    OsSyncSetGroupDirectory("");
    COsSync ossync;
    EXPECT_EQ(ossync.EventCreate(Name("e").c_str(), "grp"), OS_STS_FAIL);
    EXPECT_NE(LogLine("RootCommonDirectory is empty"), "");
    EXPECT_FALSE(OsTestExists(PathOf("grp")));
}

TEST_F(SyncTest, GroupFileWithTooSmallASizeIsAMismatch)
{
    std::string szGroup = Name("grp");
    // A block of the group's own length whose first byte is 100; the create refuses it, and the
    // mismatch line reports 100.
    std::string szBlock(sizeof(OsSyncGroup), '\0');
    szBlock[0] = 100;
    OsTestWriteFile(PathOf(szGroup), szBlock);
    chmod(PathOf(szGroup).c_str(), 0600);
    COsSync ossync;
    EXPECT_EQ(ossync.EventCreate(Name("e").c_str(), szGroup.c_str()), OS_STS_FAIL);
    EXPECT_NE(LogLine("sync>>> mismatch detected in OsSyncGroup...100 < 4144"), "");
}

TEST_F(SyncTest, GroupNameCannotLeaveItsFolder)
{
    COsSync ossync;
    // A group name with ".." still succeeds, but its file stays inside Dir(): nothing appears one
    // level up, and exactly one entry there holds "escape".
    ASSERT_EQ(ossync.EventCreate(Name("e").c_str(), "../escape"), OS_STS_SUCCESS);
    EXPECT_FALSE(OsTestExists(Dir() + "/../escape"));
    DIR *pdir = opendir(Dir().c_str());
    int lGroupFiles = 0;
    for (dirent *pent = readdir(pdir); pent != nullptr; pent = readdir(pdir)) {
        lGroupFiles += std::string(pent->d_name).find("escape") != std::string::npos ? 1 : 0;
    }
    closedir(pdir);
    EXPECT_EQ(lGroupFiles, 1);
}

TEST_F(SyncTest, AnotherUsersProcessCannotOpenOurObjects)
{
    // Running a child as another user needs root; otherwise the test is skipped.
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to run a child as another user";
    }
    const passwd *ppasswd = getpwnam("nobody");
    if (ppasswd == nullptr) {
        GTEST_SKIP() << "no user 'nobody' on this machine";
    }
    std::string szName = Name("private");
    COsSync ossyncEvent;
    COsSync ossyncMutex;
    ASSERT_EQ(ossyncEvent.EventCreate(szName.c_str()), OS_STS_SUCCESS);
    ASSERT_EQ(ossyncMutex.MutexCreate((szName + "m").c_str()), OS_STS_SUCCESS);
    uid_t uid = ppasswd->pw_uid;
    gid_t gid = ppasswd->pw_gid;
    EXPECT_EQ(InChild([&] {
                  // setgid must come before setuid, since after giving up root the group can no
                  // longer be changed.
                  if (setgid(gid) != 0 || setuid(uid) != 0) {
                      return 2;
                  }
                  COsSync ossyncEventOther;
                  COsSync ossyncMutexOther;
                  // Another user's opens answer not-found, the same as for a name nobody created.
                  bool blRefused = ossyncEventOther.EventOpen(szName.c_str()) == OS_STS_FILENOTFOUND &&
                                   ossyncMutexOther.MutexOpen((szName + "m").c_str()) == OS_STS_FILENOTFOUND;
                  return blRefused ? 0 : 1;
              }),
              0);
}

// Root once joined whatever another user had made under a name.
TEST_F(SyncTest, ObjectsAnotherUserMadeFirstAreRefusedWithALogLine)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to run a child as another user";
    }
    constexpr uid_t kNobody = 65534;
    std::string szEvent = Name("theirs");
    std::string szMutex = Name("theirsm");
    // The child leaves both behind, its mutex held, as a process that died would.
    ASSERT_EQ(InChild([&] {
                  if (setgid(kNobody) != 0 || setuid(kNobody) != 0) {
                      return 2;
                  }
                  OsPlatNamedObject *pevent = nullptr;
                  OsPlatNamedObject *pmutex = nullptr;
                  bool blMade =
                      OsPlatNamedObjectCreate(OS_PLATNAMED_EVENT, szEvent.c_str(), 0, 0, &pevent, nullptr) ==
                          OS_STS_SUCCESS &&
                      OsPlatNamedObjectCreate(OS_PLATNAMED_MUTEX, szMutex.c_str(), 0, 0, &pmutex, nullptr) ==
                          OS_STS_SUCCESS &&
                      OsPlatNamedObjectWait(pmutex, 0) == OS_STS_SUCCESS;
                  return blMade ? 0 : 1;
              }),
              0);
    COsSync ossyncEvent;
    COsSync ossyncMutex;
    COsSync ossyncOpen;
    // Root's create under the other user's names is refused with a "refused" line; the open
    // answers not-found, and the bare wrapper gives no handle.
    EXPECT_EQ(ossyncEvent.EventCreate(szEvent.c_str()), OS_STS_FAIL);
    EXPECT_NE(LogLine("sync>>> refused <" + szEvent + ">"), "");
    EXPECT_NE(LogLine("sync>>> CreateEvent failed..."), "");
    EXPECT_EQ(ossyncMutex.MutexCreate(szMutex.c_str()), OS_STS_FAIL);
    EXPECT_NE(LogLine("sync>>> CreateMutex failed..."), "");
    EXPECT_EQ(ossyncOpen.MutexOpen(szMutex.c_str()), OS_STS_FILENOTFOUND);
    EXPECT_EQ(OsSyncCreateEventA(nullptr, 0, 0, szEvent.c_str()), nullptr);
    // The child never closed its objects, so they are removed here.
    RemoveLeftover(szEvent);
    RemoveLeftover(szMutex);
}

TEST_F(SyncTest, LinksPlantedAtAnObjectsOrAGroupsNameAreRefused)
{
    std::string szTarget = Name("target");
    std::string szGroup = Name("grp");
    COsSync ossyncTarget;
    ASSERT_EQ(ossyncTarget.EventCreate(szTarget.c_str(), szGroup.c_str()), OS_STS_SUCCESS);
    char szTargetPath[PATH_MAX];
    char szLinkPath[PATH_MAX];
    ASSERT_EQ(OsPlatNamedObjectPath(szTarget.c_str(), szTargetPath, sizeof(szTargetPath)), OS_STS_SUCCESS);
    ASSERT_EQ(OsPlatNamedObjectPath(Name("link").c_str(), szLinkPath, sizeof(szLinkPath)), OS_STS_SUCCESS);
    // One link at another object name points to the real object, and one in the group folder
    // points to the real group file.
    ASSERT_EQ(symlink(szTargetPath, szLinkPath), 0);
    ASSERT_EQ(symlink(PathOf(szGroup).c_str(), PathOf("linkgrp").c_str()), 0);
    struct Case {
        std::string szName;
        std::string szGroup;
        std::string szRefused;
        std::string szFailure;
    };
    // The log names what was refused: the object name for the linked object, the group file path
    // for the linked group, plus the line of the step that failed.
    const Case acase[] = {
        {Name("link"), "", Name("link"), "sync>>> CreateEvent failed..."},
        {Name("member"), "linkgrp", PathOf("linkgrp"), "sync>>> OsMemSharedAlloc failed...<" + Name("member")},
    };
    for (const Case &c : acase) {
        COsSync ossync;
        EXPECT_EQ(ossync.EventCreate(c.szName.c_str(), c.szGroup.empty() ? nullptr : c.szGroup.c_str()),
                  OS_STS_FAIL)
            << c.szName;
        EXPECT_NE(LogLine("sync>>> refused <" + c.szRefused + ">"), "") << c.szName;
        EXPECT_NE(LogLine(c.szFailure), "") << c.szName;
    }
    COsSync ossyncOpen;
    // Opening through the link is refused as well, as not found.
    EXPECT_EQ(ossyncOpen.EventOpen(Name("link").c_str()), OS_STS_FILENOTFOUND);
    unlink(szLinkPath);
}

TEST_F(SyncTest, BareEventWrappersShareNamedEventsAndConvertWideNames)
{
    std::string szName = Name("bare");
    // Widened unit by unit; the name is ASCII, so each char becomes one UTF-16 unit.
    std::u16string wszName(szName.begin(), szName.end());
    OsPlatHandle *hNarrow = OsSyncCreateEventA(nullptr, 1, 0, szName.c_str());
    OsPlatHandle *hWide = OsSyncCreateEventW(nullptr, 1, 0, wszName.c_str(), __FILE__, __LINE__);
    ASSERT_NE(hNarrow, nullptr);
    ASSERT_NE(hWide, nullptr);
    EXPECT_EQ(OsPlatHandleGetKind(hNarrow), static_cast<uint32_t>(OS_PLATHANDLE_NAMED));
    OsPlatHandleSetEvent(hNarrow);
    // With these arguments a set stays seen by a second wait, and the narrow and wide handles
    // reach one event.
    EXPECT_EQ(OsPlatHandleWait(hWide, 0), OS_STS_SUCCESS);
    EXPECT_EQ(OsPlatHandleWait(hWide, 0), OS_STS_SUCCESS);
    OsPlatHandleClose(hNarrow);
    OsPlatHandleClose(hWide);

    // 0xD800 is a lone high surrogate with no UTF-8 form, so creation answers nullptr.
    const char16_t awszBroken[] = {u'a', 0xD800, u'b', 0};
    EXPECT_EQ(OsSyncCreateEventW(nullptr, 0, 0, awszBroken), nullptr);
    OsPlatHandle *hUnnamed = OsSyncCreateEventW(nullptr, 0, 1, nullptr);
    ASSERT_NE(hUnnamed, nullptr);
    EXPECT_EQ(OsPlatHandleGetKind(hUnnamed), static_cast<uint32_t>(OS_PLATHANDLE_EVENT));
    // Created with 0 and 1 the unnamed event starts signalled, and its first wait consumes it.
    EXPECT_EQ(OsPlatHandleWait(hUnnamed, 0), OS_STS_SUCCESS);
    EXPECT_EQ(OsPlatHandleWait(hUnnamed, 0), OS_STS_TIMEOUT);
    OsPlatHandleClose(hUnnamed);
}

TEST_F(SyncTest, PerformanceCounterRunsInNanoseconds)
{
    // The counter runs at 1e9 ticks per second, so it has advanced after a 1000 µs sleep and the
    // seconds since start are positive.
    EXPECT_EQ(OsSyncPerformanceFrequency(), 1000000000u);
    uint64_t u64Start = OsSyncPerformanceCounter();
    usleep(1000);
    EXPECT_GT(OsSyncPerformanceCounter(), u64Start);
    EXPECT_GT(OsSyncPerformanceSeconds(u64Start), 0.0);
}

} // namespace
