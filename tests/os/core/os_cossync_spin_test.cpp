/*
 * Tests the spin lock on a 32-bit word. An uncontended lock sets a free word from 0 to 1, and a
 * try on a held word answers busy without changing it. An unlock answers 1 for a held word and 0
 * for a free one. Threads and forked processes each add to one counter under the lock, so a lost
 * update would show in the final count. Two tests read the kernel's scheduler state from /proc to
 * show that a contender on a held word goes to sleep rather than spinning, and that a release
 * wakes a sleeper in another process.
 */
#include "os_cossync.h"

#include <atomic>
#include <csignal>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <sys/mman.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "thread.h"
#include "threadinfo.h"

namespace {

// The scheduler state of a thread ('R' running, 'S' asleep), from the field
// after the command name in /proc/<pid>/task/<tid>/stat.
char ThreadState(uint64_t a_u64Pid, uint64_t a_u64Tid)
{
    // If the thread has ended, the file cannot be opened, the text read stays empty and the
    // function answers '?'.
    std::ifstream ifs("/proc/" + std::to_string(a_u64Pid) + "/task/" + std::to_string(a_u64Tid) + "/stat");
    std::stringstream ss;
    ss << ifs.rdbuf();
    std::string szStat = ss.str();
    // The command name sits in parentheses and may itself hold ')' or blanks, so the last ')' is
    // searched. The state letter follows it after one blank: "12 (a b) S 1 ..." puts sizetEnd at
    // ')' and 'S' two bytes further on.
    size_t sizetEnd = szStat.rfind(')');
    return sizetEnd != std::string::npos && sizetEnd + 2 < szStat.size() ? szStat[sizetEnd + 2] : '?';
}

// A contender that spins or yields stays runnable; one that sleeps on the
// word is seen asleep sooner or later. Bounded so that a spinner fails.
bool FallsAsleep(uint64_t a_u64Pid, uint64_t a_u64Tid)
{
    // Looks up to 10000 times with a sleep between; the first 'S' seen ends the loop early.
    for (int lLook = 0; lLook < 10000; ++lLook) {
        if (ThreadState(a_u64Pid, a_u64Tid) == 'S') {
            return true;
        }
        OsPlatSleep(1);
    }
    return false;
}

} // namespace

TEST(SpinLock, NoWaitOnHeldWordIsBusyAndKeepsItHeld)
{
    uint32_t u32Word = 0;
    EXPECT_EQ(OsSyncSpinLockNoWait(&u32Word), OS_STS_SUCCESS);
    EXPECT_EQ(u32Word, 1u);
    // Tried from a second thread, and the word must still read 1 afterwards, so a failed try
    // leaves the holder's word untouched.
    std::thread([&] { EXPECT_EQ(OsSyncSpinLockNoWait(&u32Word), OS_STS_BUSY); }).join();
    EXPECT_EQ(u32Word, 1u);
    // Unlock answers 1 here because the word was held.
    EXPECT_EQ(OsSyncSpinUnlock(&u32Word), 1u);
}

TEST(SpinLock, UnlockOfFreeWordIsHarmless)
{
    uint32_t u32Word = 0;
    // Unlocking a free word answers 0 and leaves it 0, and the word can still be locked normally
    // afterwards.
    EXPECT_EQ(OsSyncSpinUnlock(&u32Word), 0u);
    EXPECT_EQ(u32Word, 0u);
    EXPECT_EQ(OsSyncSpinLock(&u32Word), OS_STS_SUCCESS);
    EXPECT_EQ(u32Word, 1u);
}

TEST(SpinLock, GuardsCounterAcrossThreads)
{
    uint32_t u32Word = 0;
    uint64_t u64Counter = 0;
    constexpr int lThreads = 8;
    constexpr int lRounds = 20000;
    std::vector<std::thread> athreads;
    for (int i = 0; i < lThreads; ++i) {
        athreads.emplace_back([&] {
            for (int j = 0; j < lRounds; ++j) {
                OsSyncSpinLock(&u32Word);
                // A plain, non-atomic read-modify-write, so only the lock prevents lost
                // increments; the total must be 8 × 20000 = 160000.
                u64Counter = u64Counter + 1;
                OsSyncSpinUnlock(&u32Word);
            }
        });
    }
    for (auto &thread : athreads) {
        thread.join();
    }
    EXPECT_EQ(u64Counter, static_cast<uint64_t>(lThreads) * lRounds);
    // Every unlock brought the word back to 0, even under contention.
    EXPECT_EQ(u32Word, 0u);
}

TEST(SpinLock, GuardsCounterAcrossProcessesInSharedMemory)
{
    struct Shared {
        uint32_t u32Word;
        uint32_t u32Pad;
        uint64_t u64Counter;
    };
    // MAP_SHARED keeps one copy of the page across fork, seen by parent and children alike,
    // instead of the private copy fork gives ordinary memory.
    void *pv = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(pv, MAP_FAILED);
    // Placement new zero-initialises the page, so the word starts free and the counter at 0.
    auto *pshared = new (pv) Shared{};
    constexpr int lChildren = 4;
    constexpr int lRounds = 20000;
    std::vector<pid_t> apids;
    for (int i = 0; i < lChildren; ++i) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            for (int j = 0; j < lRounds; ++j) {
                OsSyncSpinLock(&pshared->u32Word);
                pshared->u64Counter = pshared->u64Counter + 1;
                OsSyncSpinUnlock(&pshared->u32Word);
            }
            // _exit leaves the child without running gtest's or the parent's exit-time handlers;
            // only the parent reports results.
            _exit(0);
        }
        apids.push_back(pid);
    }
    for (pid_t pid : apids) {
        int lStatus = 0;
        ASSERT_EQ(waitpid(pid, &lStatus, 0), pid);
        EXPECT_TRUE(WIFEXITED(lStatus) && WEXITSTATUS(lStatus) == 0);
    }
    // 4 × 20000 = 80000 increments from the children together.
    EXPECT_EQ(pshared->u64Counter, static_cast<uint64_t>(lChildren) * lRounds);
    munmap(pv, sizeof(Shared));
}

TEST(SpinLock, ContenderSleepsOnTheWordUntilTheHolderReleasesIt)
{
    uint32_t u32Word = 0;
    ASSERT_EQ(OsSyncSpinLock(&u32Word), OS_STS_SUCCESS);
    std::atomic<uint64_t> u64Tid{0};
    std::atomic<bool> blTaken{false};
    std::thread thread([&] {
        u64Tid.store(OsPlatGetCurrentThreadId());
        OsSyncSpinLock(&u32Word);
        blTaken.store(true);
        OsSyncSpinUnlock(&u32Word);
    });
    // The id is stored before the lock call, so a non-zero id means the contender is at or about
    // to enter the lock.
    while (u64Tid.load() == 0) {
        OsPlatSleep(1);
    }
    bool blAsleep = FallsAsleep(OsPlatGetCurrentProcessId(), u64Tid.load());
    EXPECT_TRUE(blAsleep) << "the contender never slept";
    // This thread still holds the word, so the contender cannot have taken it.
    EXPECT_FALSE(blTaken.load());
    // atomic_ref reads the word the contender may touch without a data race; while held and
    // contended only non-zero is required, not exactly 1.
    EXPECT_NE(std::atomic_ref<uint32_t>(u32Word).load(), 0u) << "held reads as not 0";
    EXPECT_EQ(OsSyncSpinUnlock(&u32Word), 1u) << "a release answers 1 for held, sleepers or not";
    thread.join();
    EXPECT_TRUE(blTaken.load());
    // The contender unlocked after taking it, so the word is back to 0 after join.
    EXPECT_EQ(u32Word, 0u);
}

// The word in shared memory is slept on from another process, so the
// release must wake sleepers of every process, not only of its own.
TEST(SpinLock, ReleaseWakesAContenderInAnotherProcess)
{
    void *pv = mmap(nullptr, sizeof(uint32_t), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(pv, MAP_FAILED);
    auto *pu32Word = new (pv) uint32_t{0};
    // Taken before fork, so the child finds the word already held.
    ASSERT_EQ(OsSyncSpinLock(pu32Word), OS_STS_SUCCESS);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        OsSyncSpinLock(pu32Word);
        // The child's exit code reports whether its own unlock found the word held.
        _exit(OsSyncSpinUnlock(pu32Word) == 1 ? 0 : 1);
    }
    auto u64Child = static_cast<uint64_t>(pid);
    // A forked child's only thread has a thread id equal to its pid, so the pid serves for both
    // parts of the /proc path.
    EXPECT_TRUE(FallsAsleep(u64Child, u64Child)) << "the child never slept";
    OsSyncSpinUnlock(pu32Word);
    int lStatus = 0;
    pid_t pidEnded = 0;
    // Polls with WNOHANG a bounded number of times, so a child that is never woken fails the test
    // instead of hanging it.
    for (int lLook = 0; lLook < 10000 && pidEnded == 0; ++lLook) {
        pidEnded = waitpid(pid, &lStatus, WNOHANG);
        if (pidEnded == 0) {
            OsPlatSleep(1);
        }
    }
    if (pidEnded == 0) {
        // A child still asleep is killed and reaped so no stray process or zombie is left.
        kill(pid, SIGKILL);
        waitpid(pid, &lStatus, 0);
    }
    EXPECT_EQ(pidEnded, pid) << "the release never woke the child";
    EXPECT_TRUE(WIFEXITED(lStatus) && WEXITSTATUS(lStatus) == 0);
    munmap(pv, sizeof(uint32_t));
}
