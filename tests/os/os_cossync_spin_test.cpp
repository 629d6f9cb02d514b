/*
 * Tests of the spin lock functions that work on a plain uint32_t word, which holds 1 while locked
 * and 0 while free. Trying to lock a held word without waiting answers busy and leaves the word
 * held. Unlock returns the value the word had before, 1 when held and 0 when already free. Lock
 * and unlock keep a shared counter exact across threads and across forked processes that map the
 * same anonymous memory.
 */
#include "os_cossync.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

TEST(SpinLock, NoWaitOnHeldWordIsBusyAndKeepsItHeld)
{
    uint32_t u32Word = 0;
    EXPECT_EQ(OsSyncSpinLockNoWait(&u32Word), OS_STS_SUCCESS);
    EXPECT_EQ(u32Word, 1u);
    // The try comes from another thread while this thread holds the word, so it must answer busy.
    std::thread([&] { EXPECT_EQ(OsSyncSpinLockNoWait(&u32Word), OS_STS_BUSY); }).join();
    EXPECT_EQ(u32Word, 1u);
    // Unlock returns the word's previous value, here 1, because the word was held.
    EXPECT_EQ(OsSyncSpinUnlock(&u32Word), 1u);
}

TEST(SpinLock, UnlockOfFreeWordIsHarmless)
{
    uint32_t u32Word = 0;
    // Unlocking a free word returns 0, changes nothing, and the word can be locked normally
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
                // The increment is a plain read, add and write, so without the lock concurrent
                // rounds would lose counts.
                u64Counter = u64Counter + 1;
                OsSyncSpinUnlock(&u32Word);
            }
        });
    }
    for (auto &thread : athreads) {
        thread.join();
    }
    EXPECT_EQ(u64Counter, static_cast<uint64_t>(lThreads) * lRounds);
    // After every thread is done, the word must be back at 0.
    EXPECT_EQ(u32Word, 0u);
}

TEST(SpinLock, GuardsCounterAcrossProcessesInSharedMemory)
{
    struct Shared {
        uint32_t u32Word;
        uint32_t u32Pad;
        uint64_t u64Counter;
    };
    // Shared anonymous memory means the forked children and the parent all see the same word and
    // counter.
    void *pv = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(pv, MAP_FAILED);
    // Placement new zeroes the word and the counter before any child is forked.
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
            // Children leave with _exit so they never return into the test framework or run its
            // exit handlers.
            _exit(0);
        }
        apids.push_back(pid);
    }
    for (pid_t pid : apids) {
        int lStatus = 0;
        ASSERT_EQ(waitpid(pid, &lStatus, 0), pid);
        EXPECT_TRUE(WIFEXITED(lStatus) && WEXITSTATUS(lStatus) == 0);
    }
    // 4 children times 20000 rounds must give exactly 80000.
    EXPECT_EQ(pshared->u64Counter, static_cast<uint64_t>(lChildren) * lRounds);
    munmap(pv, sizeof(Shared));
}
