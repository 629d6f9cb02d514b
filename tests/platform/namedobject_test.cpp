/*
 * Checks named events and mutexes that live as files under /dev/shm, so separate processes can
 * share them. OsPlatNamedObjectPath turns a name into that file's path. Create makes an object or
 * joins an existing one, Open only joins, and the file is expected to disappear when the last
 * handle closes. Cross-process behaviour is tested with fork: the child uses handles made before
 * the fork and reports its result through its exit code.
 */
#include "namedobject.h"

#include <climits>
#include <gtest/gtest.h>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Every object of a test gets the test's name and the pid, so that parallel
// test processes never meet.
std::string UniqueName(const char *a_szTag)
{
    // The test name and the pid keep objects apart between tests and between parallel processes.
    const auto *pinfo = ::testing::UnitTest::GetInstance()->current_test_info();
    return std::string("zvstest-") + pinfo->name() + "-" + a_szTag + "-" + std::to_string(getpid());
}

std::string PathOf(const std::string &a_szName)
{
    char szPath[PATH_MAX];
    EXPECT_EQ(OsPlatNamedObjectPath(a_szName.c_str(), szPath, sizeof(szPath)), OS_STS_SUCCESS);
    return szPath;
}

// lstat does not follow links, so any entry at the path counts; the tests use it to see whether an
// object's file remains.
bool Exists(const std::string &a_szPath)
{
    struct stat st;
    return lstat(a_szPath.c_str(), &st) == 0;
}

// Runs a_fn in a forked child and answers its exit code.
template <typename F> int InChild(F a_fn)
{
    // The child leaves with _exit, so exit handlers and the copied test state do not run there.
    // The parent answers the exit code, or 128 plus the signal number when the child was killed.
    pid_t pid = fork();
    if (pid == 0) {
        _exit(a_fn());
    }
    int lStatus = 0;
    waitpid(pid, &lStatus, 0);
    return WIFEXITED(lStatus) ? WEXITSTATUS(lStatus) : 128 + WTERMSIG(lStatus);
}

TEST(NamedObjectName, MapsToSanitisedFilesUnderDevShm)
{
    std::string szLong(300, 'a');
    std::string szLongOther = szLong + "b";
    struct Case {
        std::string szName;
        std::string szSameAs; // empty: must differ from every other case
    } acases[] = {
        {"Global\\plain-name.1", "plain-name.1"},
        {"GLOBAL\\plain-name.1", "plain-name.1"},
        {"a/b", ""},
        {"a_b", ""},
        {"..", ""},
        {szLong, ""},
        {szLongOther, ""},
    };
    for (const auto &c : acases) {
        std::string szPath = PathOf(c.szName);
        // The part after the 9-byte "/dev/shm/" may hold only letters, digits, dot, underscore and
        // dash, and is at most 223 bytes long.
        EXPECT_EQ(szPath.rfind("/dev/shm/zvs.", 0), 0u) << c.szName;
        EXPECT_EQ(szPath.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789._-", 9),
                  std::string::npos)
            << szPath;
        EXPECT_LE(szPath.size() - 9, 255u - 32u) << c.szName;
        if (!c.szSameAs.empty()) {
            EXPECT_EQ(szPath, PathOf(c.szSameAs));
        }
    }
    // Names that would sanitise or shorten alike must still get distinct paths, for example "a/b"
    // and "a_b", or two 300-plus-byte names that differ only in their last byte.
    EXPECT_NE(PathOf("a/b"), PathOf("a_b"));
    EXPECT_NE(PathOf(szLong), PathOf(szLongOther));
    EXPECT_NE(PathOf(".."), "/dev/shm/zvs...");
}

TEST(NamedObjectName, EmptyNameIsRefused)
{
    char szPath[PATH_MAX];
    EXPECT_NE(OsPlatNamedObjectPath("", szPath, sizeof(szPath)), OS_STS_SUCCESS);
    EXPECT_NE(OsPlatNamedObjectPath("Global\\", szPath, sizeof(szPath)), OS_STS_SUCCESS);
}

TEST(NamedObject, CreateOpensExistingAndLastCloseRemovesTheName)
{
    std::string szName = UniqueName("ev");
    OsPlatNamedObject *pfirst = nullptr;
    OsPlatNamedObject *psecond = nullptr;
    // Starting at 1 shows that the first create writes 0.
    uint8_t blExisted = 1;
    ASSERT_EQ(OsPlatNamedObjectCreate(OS_PLATNAMED_EVENT, szName.c_str(), 0, 0, &pfirst, &blExisted), OS_STS_SUCCESS);
    EXPECT_EQ(blExisted, 0);
    ASSERT_EQ(OsPlatNamedObjectCreate(OS_PLATNAMED_EVENT, ("Global\\" + szName).c_str(), 0, 0, &psecond, &blExisted),
              OS_STS_SUCCESS);
    EXPECT_EQ(blExisted, 1);
    struct stat st;
    ASSERT_EQ(stat(PathOf(szName).c_str(), &st), 0);
    // Only the owner may read and write the backing file.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    OsPlatNamedObjectClose(pfirst);
    // The file stays while one handle is open and goes with the last close.
    EXPECT_TRUE(Exists(PathOf(szName)));
    OsPlatNamedObjectClose(psecond);
    EXPECT_FALSE(Exists(PathOf(szName)));
}

TEST(NamedObject, OpenOfMissingNameFailsWith257AndMakesNothing)
{
    std::string szName = UniqueName("none");
    OsPlatNamedObject *pobject = nullptr;
    EXPECT_EQ(OsPlatNamedObjectOpen(OS_PLATNAMED_ANY, szName.c_str(), &pobject), OS_STS_FILENOTFOUND);
    EXPECT_FALSE(Exists(PathOf(szName)));
}

TEST(NamedObject, TypeMustMatch)
{
    std::string szName = UniqueName("typed");
    OsPlatNamedObject *pevent = nullptr;
    OsPlatNamedObject *pother = nullptr;
    ASSERT_EQ(OsPlatNamedObjectCreate(OS_PLATNAMED_EVENT, szName.c_str(), 0, 0, &pevent, nullptr), OS_STS_SUCCESS);
    // A create under another type's name fails instead of joining, and a typed open checks the
    // type. OS_PLATNAMED_ANY accepts any type, and GetType tells which one it is.
    EXPECT_EQ(OsPlatNamedObjectCreate(OS_PLATNAMED_MUTEX, szName.c_str(), 0, 0, &pother, nullptr), OS_STS_FAIL);
    EXPECT_EQ(OsPlatNamedObjectOpen(OS_PLATNAMED_MUTEX, szName.c_str(), &pother), OS_STS_FAIL);
    ASSERT_EQ(OsPlatNamedObjectOpen(OS_PLATNAMED_ANY, szName.c_str(), &pother), OS_STS_SUCCESS);
    EXPECT_EQ(OsPlatNamedObjectGetType(pother), static_cast<uint32_t>(OS_PLATNAMED_EVENT));
    OsPlatNamedObjectClose(pother);
    OsPlatNamedObjectClose(pevent);
    EXPECT_FALSE(Exists(PathOf(szName)));
}

TEST(NamedObject, EventResetModes)
{
    struct Case {
        uint8_t blManual;
        EOSSTS eosstsSecondWait;
    } acases[] = {{0, OS_STS_TIMEOUT}, {1, OS_STS_SUCCESS}};
    for (const auto &c : acases) {
        std::string szName = UniqueName(c.blManual ? "manual" : "auto");
        OsPlatNamedObject *pevent = nullptr;
        ASSERT_EQ(OsPlatNamedObjectCreate(OS_PLATNAMED_EVENT, szName.c_str(), c.blManual, 1, &pevent, nullptr),
                  OS_STS_SUCCESS);
        // The event was created already set, so the first wait succeeds at once.
        EXPECT_EQ(OsPlatNamedObjectWait(pevent, 0), OS_STS_SUCCESS);
        EXPECT_EQ(OsPlatNamedObjectWait(pevent, 0), c.eosstsSecondWait) << int(c.blManual);
        OsPlatNamedObjectReset(pevent);
        // After Reset, both kinds time out.
        EXPECT_EQ(OsPlatNamedObjectWait(pevent, 20), OS_STS_TIMEOUT);
        OsPlatNamedObjectClose(pevent);
    }
}

TEST(NamedObject, EventSetInOneProcessWakesWaiterInAnother)
{
    std::string szName = UniqueName("xproc");
    OsPlatNamedObject *pready = nullptr;
    OsPlatNamedObject *pevent = nullptr;
    // The extra "r" event lets the child signal that it has opened the object before the parent
    // sets it.
    ASSERT_EQ(OsPlatNamedObjectCreate(OS_PLATNAMED_EVENT, (szName + "r").c_str(), 0, 0, &pready, nullptr),
              OS_STS_SUCCESS);
    ASSERT_EQ(OsPlatNamedObjectCreate(OS_PLATNAMED_EVENT, szName.c_str(), 0, 0, &pevent, nullptr), OS_STS_SUCCESS);
    pid_t pid = fork();
    if (pid == 0) {
        OsPlatNamedObject *pmine = nullptr;
        // Exit codes: 2 when the open fails, 1 when the wait times out, 0 when woken.
        if (OsPlatNamedObjectOpen(OS_PLATNAMED_EVENT, szName.c_str(), &pmine) != OS_STS_SUCCESS) {
            _exit(2);
        }
        // pready was created before the fork, and the child uses that inherited handle.
        OsPlatNamedObjectSet(pready);
        int lResult = OsPlatNamedObjectWait(pmine, 10000) == OS_STS_SUCCESS ? 0 : 1;
        OsPlatNamedObjectClose(pmine);
        _exit(lResult);
    }
    ASSERT_EQ(OsPlatNamedObjectWait(pready, 10000), OS_STS_SUCCESS);
    EXPECT_EQ(OsPlatNamedObjectSet(pevent), OS_STS_SUCCESS);
    int lStatus = 0;
    waitpid(pid, &lStatus, 0);
    EXPECT_TRUE(WIFEXITED(lStatus) && WEXITSTATUS(lStatus) == 0);
    // The child consumed the auto-reset event.
    EXPECT_EQ(OsPlatNamedObjectWait(pevent, 0), OS_STS_TIMEOUT);
    OsPlatNamedObjectClose(pevent);
    OsPlatNamedObjectClose(pready);
}

TEST(NamedObject, MutexIsRecursiveForItsHolder)
{
    std::string szName = UniqueName("rec");
    OsPlatNamedObject *pmutex = nullptr;
    ASSERT_EQ(OsPlatNamedObjectCreate(OS_PLATNAMED_MUTEX, szName.c_str(), 0, 0, &pmutex, nullptr), OS_STS_SUCCESS);
    EXPECT_EQ(OsPlatNamedObjectWait(pmutex, 0), OS_STS_SUCCESS);
    // The holder's second wait succeeds at once, because the mutex is recursive.
    EXPECT_EQ(OsPlatNamedObjectWait(pmutex, 0), OS_STS_SUCCESS);
    // Another process cannot take the mutex while it is held.
    EXPECT_EQ(InChild([&] { return OsPlatNamedObjectWait(pmutex, 50) == OS_STS_TIMEOUT ? 0 : 1; }), 0);
    EXPECT_EQ(OsPlatNamedObjectRelease(pmutex), OS_STS_SUCCESS);
    EXPECT_EQ(OsPlatNamedObjectRelease(pmutex), OS_STS_SUCCESS);
    // Two waits need two releases, and a third release fails because the mutex is no longer held.
    EXPECT_EQ(OsPlatNamedObjectRelease(pmutex), OS_STS_FAIL);
    EXPECT_EQ(InChild([&] { return OsPlatNamedObjectWait(pmutex, 5000) == OS_STS_SUCCESS ? 0 : 1; }), 0);
    OsPlatNamedObjectClose(pmutex);
}

TEST(NamedObject, MutexOfHolderThatDiedIsAbandonedAndThenOurs)
{
    std::string szName = UniqueName("dead");
    OsPlatNamedObject *pmutex = nullptr;
    ASSERT_EQ(OsPlatNamedObjectCreate(OS_PLATNAMED_MUTEX, szName.c_str(), 0, 0, &pmutex, nullptr), OS_STS_SUCCESS);
    // The child takes the mutex and exits without releasing it.
    EXPECT_EQ(InChild([&] { return OsPlatNamedObjectWait(pmutex, 5000) == OS_STS_SUCCESS ? 0 : 1; }), 0);
    // The wait reports the dead holder but still grants the mutex, as the release that follows
    // succeeds.
    EXPECT_EQ(OsPlatNamedObjectWait(pmutex, 5000), OS_STS_PROCESSDIED);
    EXPECT_EQ(OsPlatNamedObjectRelease(pmutex), OS_STS_SUCCESS);
    // After that, the mutex behaves normally again.
    EXPECT_EQ(OsPlatNamedObjectWait(pmutex, 0), OS_STS_SUCCESS);
    EXPECT_EQ(OsPlatNamedObjectRelease(pmutex), OS_STS_SUCCESS);
    OsPlatNamedObjectClose(pmutex);
}

TEST(NamedObject, AnotherUserCannotOpenOurObjects)
{
    // Running a child as another user needs root.
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to run a child as another user";
    }
    const passwd *ppasswd = getpwnam("nobody");
    if (ppasswd == nullptr) {
        GTEST_SKIP() << "no user 'nobody' on this machine";
    }
    std::string szName = UniqueName("private");
    OsPlatNamedObject *pevent = nullptr;
    ASSERT_EQ(OsPlatNamedObjectCreate(OS_PLATNAMED_EVENT, szName.c_str(), 0, 0, &pevent, nullptr), OS_STS_SUCCESS);
    uid_t uid = ppasswd->pw_uid;
    gid_t gid = ppasswd->pw_gid;
    EXPECT_EQ(InChild([&] {
                  // The group is changed first, because after setuid the child could no longer
                  // change it.
                  if (setgid(gid) != 0 || setuid(uid) != 0) {
                      return 2;
                  }
                  OsPlatNamedObject *pother = nullptr;
                  EOSSTS eossts = OsPlatNamedObjectOpen(OS_PLATNAMED_ANY, szName.c_str(), &pother);
                  // The 0600 backing file must refuse the other user.
                  return eossts == OS_STS_ACCESSDENIED ? 0 : 1;
              }),
              0);
    OsPlatNamedObjectClose(pevent);
}

} // namespace
