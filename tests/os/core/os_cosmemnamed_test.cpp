/*
 * Exercises the thread-safe named allocator and the process-wide list of named globals against a
 * COsMem manager that SetUp builds and TearDown removes for each test. A named block is tracked
 * under a key of the form ":name:tid:", with the tid in hex, so the fixture finds every such
 * record by searching the tracker for names that contain ':'. Holder keeps a block in a second
 * thread that stays alive until it is ended, which lets tests tell a live thread's block from an
 * ended thread's block during a sweep. The globals tests drive init, set, get and term directly,
 * including the callbacks run at term and concurrent sets of one name.
 */
#include "os_cosmemnamed.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_costhread.h"
#include "os_testenv.h"
#include "os_testlogfile.h"
#include "virtualalloc.h"

namespace {

class MemNamedTest : public OsTestEnv {
protected:
    void SetUp() override
    {
        OsTestEnv::SetUp();
        m_poslogfile = std::make_unique<OsTestLogFile>(PathOf("memnamed.log"));
        // The new object is reached only through g_posmem, which the next line requires to be set;
        // TearDown deletes it through that pointer.
        new COsMem(OS_MEM_METHOD_MALLOC, 1);
        ASSERT_NE(g_posmem, nullptr);
    }

    void TearDown() override
    {
        // WithoutAManagerEveryCallFailsAndSaysSo deletes the manager itself, so teardown skips
        // everything that needs it.
        if (g_posmem != nullptr) {
            // Globals and keyed blocks are released while the manager still exists, since both are
            // reached through g_posmem; blocks left by Holder threads are among them.
            OsMemGlobalsTerm();
            FreeEveryKeyedRecord();
            delete g_posmem;
        }
        m_poslogfile.reset();
        OsTestEnv::TearDown();
    }

    // The names of the tracker records that look like keys, in index order.
    static std::vector<std::string> Keys()
    {
        std::vector<std::string> aszKeys;
        // The spin lock is held across the whole walk so no record is added or freed between two
        // searches.
        g_posmem->SpinLock();
        for (uint32_t u32Index = 0;; ++u32Index) {
            // Each pass searches from u32Index, passed by address, for a record whose name
            // contains ':'; the first nullptr ends the walk.
            OsMemRecord *posmemrecord = g_posmem->Manage(":", &u32Index, nullptr, OS_MEMTRACKER_FINDNAMEPART);
            if (posmemrecord == nullptr) {
                break;
            }
            aszKeys.emplace_back(posmemrecord->szName);
        }
        g_posmem->SpinUnlock();
        return aszKeys;
    }

    static bool IsTracked(void *a_pvMem)
    {
        OsMemSettings osmemsettings;
        // Any status but success counts as untracked, which is how the tests see that a freed or
        // replaced block has left the table.
        return g_posmem->OsMemGetSettings(a_pvMem, &osmemsettings, 1) == OS_STS_SUCCESS;
    }

    static OsMemSettings SettingsOf(void *a_pvMem)
    {
        OsMemSettings osmemsettings;
        // A failed lookup is recorded as a test failure, but the struct is still returned, so
        // callers compare whatever it holds.
        EXPECT_EQ(g_posmem->OsMemGetSettings(a_pvMem, &osmemsettings, 0), OS_STS_SUCCESS);
        return osmemsettings;
    }

    // The key as the kernel's own thread id spells it.
    static std::string KeyOf(const std::string &a_szName)
    {
        char szKey[128];
        // The kernel thread id is printed in hex: a thread 0x1f40 asking for "scratch" gets
        // ":scratch:1f40:".
        snprintf(szKey, sizeof(szKey), ":%s:%llx:", a_szName.c_str(), static_cast<unsigned long long>(gettid()));
        return szKey;
    }

    static OsMemRecord *TrackByHand(void *a_pvKey, eosmemtype a_eostype, const char *a_szName)
    {
        g_posmem->SpinLock();
        // Adds a record for an address the manager never allocated and fills in its type and name
        // by hand, so sweep tests can plant keys of any shape.
        OsMemRecord *posmemrecord = g_posmem->Manage(a_pvKey, nullptr, nullptr, OS_MEMTRACKER_ADD);
        if (posmemrecord != nullptr) {
            posmemrecord->eosType = a_eostype;
            snprintf(posmemrecord->szName, sizeof(posmemrecord->szName), "%s", a_szName);
        }
        g_posmem->SpinUnlock();
        return posmemrecord;
    }

    // Live tracked blocks, counted from a dump of the table.
    size_t LiveBlocks()
    {
        // A null target writes the dump to the log; the last begin marker is taken because earlier
        // dumps in the same log have one too, and each line up to the end marker counts as one
        // block.
        g_posmem->OsMemDump(nullptr);
        auto alines = m_poslogfile->Lines();
        size_t sizetBegin = 0;
        for (size_t i = 0; i < alines.size(); ++i) {
            if (alines[i].second == "mem>>> OsMemDump begin...") {
                sizetBegin = i;
            }
        }
        size_t sizetCount = 0;
        for (size_t i = sizetBegin + 1; i < alines.size() && alines[i].second != "mem>>> OsMemDump end..."; ++i) {
            ++sizetCount;
        }
        return sizetCount;
    }

    // A joined thread's id can still answer for a moment.
    static bool WaitUntilEnded(uint64_t a_u64ThreadId)
    {
        // Polls every 10 ms for at most 500 tries, about five seconds, before giving up.
        for (int i = 0; i < 500 && OsThreadExists(a_u64ThreadId); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return !OsThreadExists(a_u64ThreadId);
    }

    std::unique_ptr<OsTestLogFile> m_poslogfile;

private:
    static void FreeEveryKeyedRecord()
    {
        g_posmem->SpinLock();
        // Uses the same ':' search as Keys and frees each block found, so no keyed block remains
        // when the manager is deleted.
        for (uint32_t u32Index = 0;; ++u32Index) {
            OsMemRecord *posmemrecord = g_posmem->Manage(":", &u32Index, nullptr, OS_MEMTRACKER_FINDNAMEPART);
            if (posmemrecord == nullptr) {
                break;
            }
            g_posmem->OsMemFree(posmemrecord->pvAddress, __FILE__, __LINE__, OS_LOGFLAG_NORMAL, 0);
        }
        g_posmem->SpinUnlock();
    }
};

// A thread that takes a block and then waits until it is told to end.
class Holder {
public:
    // The constructor returns only after the thread has allocated its block and published pointer
    // and id under the mutex; the thread then sleeps until End sets m_blEnd.
    explicit Holder(const char *a_szName)
        : m_thread([this, a_szName] {
              void *pvMem = OsMemThreadSafeAlloc(a_szName, 32, OS_LOGFLAG_NORMAL, __FILE__, __LINE__);
              std::unique_lock<std::mutex> lock(m_mutex);
              m_pvMem = pvMem;
              m_u64ThreadId = OsThreadGetThreadId();
              m_blReady = true;
              m_cv.notify_all();
              // Waiting here keeps the thread, and so its id, alive until End, which sweep tests
              // rely on to keep this block tracked.
              m_cv.wait(lock, [this] { return m_blEnd; });
          })
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_cv.wait(lock, [this] { return m_blReady; });
    }
    // Ending in the destructor means a Holder that goes out of scope never leaves its thread
    // unjoined.
    ~Holder() { End(); }

    void End()
    {
        {
            // The flag is set under the mutex so the thread's wait predicate can't miss it; the
            // notify follows once the lock is dropped.
            std::lock_guard<std::mutex> lock(m_mutex);
            m_blEnd = true;
        }
        m_cv.notify_all();
        // A second End, such as the destructor's after an explicit call, finds the thread already
        // joined and does nothing.
        if (m_thread.joinable()) {
            m_thread.join();
        }
    }

    void *Mem()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_pvMem;
    }
    uint64_t ThreadId()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_u64ThreadId;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    void *m_pvMem = nullptr;
    uint64_t m_u64ThreadId = 0;
    bool m_blReady = false;
    bool m_blEnd = false;
    // Declared last so the mutex, condition variable and flags are built before the thread that
    // uses them starts running.
    std::thread m_thread;
};

} // namespace

TEST_F(MemNamedTest, SameNameInOneThreadKeepsItsBlockUntilItOutgrowsIt)
{
    // The same checks run for a heap block and for a virtual block, whose recorded size is a whole
    // page.
    for (uint32_t u32Flags : {static_cast<uint32_t>(OS_LOGFLAG_NORMAL), static_cast<uint32_t>(OS_LOGFLAG_VIRTUAL)}) {
        SCOPED_TRACE(u32Flags);
        auto pu8Mem = static_cast<uint8_t *>(OsMemThreadSafeAlloc("scratch", 100, u32Flags, __FILE__, __LINE__));
        ASSERT_NE(pu8Mem, nullptr);
        OsMemSettings osmemsettings = SettingsOf(pu8Mem);
        EXPECT_EQ(std::string(osmemsettings.szName), KeyOf("scratch"));
        size_t sizetRecorded = osmemsettings.sizetSize;
        // A normal request of 100 is recorded as 164, 64 bytes above the request; a virtual one as
        // one page.
        EXPECT_EQ(sizetRecorded, u32Flags == OS_LOGFLAG_NORMAL ? 164 : OsPlatVirtualPageSize());

        // A request reuses the block while it plus 64 fits the recorded size: with 164 recorded, 1
        // and 100 both return the same pointer.
        EXPECT_EQ(OsMemThreadSafeAlloc("scratch", 1, u32Flags, __FILE__, __LINE__), pu8Mem);
        EXPECT_EQ(OsMemThreadSafeAlloc("scratch", sizetRecorded - 64, u32Flags, __FILE__, __LINE__), pu8Mem);

        for (size_t i = 0; i < sizetRecorded; ++i) {
            pu8Mem[i] = static_cast<uint8_t>(i * 7 + 1);
        }
        // One byte more, 101 with 164 recorded, no longer fits, so a new block is taken, the old
        // contents are carried over and the old block leaves the table, with still a single key.
        auto pu8Grown =
            static_cast<uint8_t *>(OsMemThreadSafeAlloc("scratch", sizetRecorded - 63, u32Flags, __FILE__, __LINE__));
        ASSERT_NE(pu8Grown, nullptr);
        EXPECT_NE(pu8Grown, pu8Mem);
        EXPECT_FALSE(IsTracked(pu8Mem));
        for (size_t i = 0; i < sizetRecorded; ++i) {
            ASSERT_EQ(pu8Grown[i], static_cast<uint8_t>(i * 7 + 1)) << i;
        }
        EXPECT_EQ(Keys(), std::vector<std::string>{KeyOf("scratch")});

        // Freeing by name must drop the grown block and its key, so the next flag's pass starts
        // with no key.
        OsMemThreadSafeFree("scratch", __FILE__, __LINE__, u32Flags);
        EXPECT_FALSE(IsTracked(pu8Grown));
        EXPECT_TRUE(Keys().empty());
    }
}

TEST_F(MemNamedTest, RefusedRequestLogsAndTakesNothing)
{
    char szTid[32];
    snprintf(szTid, sizeof(szTid), "%llx", static_cast<unsigned long long>(gettid()));
    // ":" name ":" tid ":" must stay within 63 characters.
    const std::string szLongest(63 - 3 - strlen(szTid), 'n');
    // One character past the longest name; with a 4-digit tid the longest name is 63 - 3 - 4 = 56
    // characters and this one 57.
    const std::string szTooLong = szLongest + "n";

    // A valid key taken first lets each refused case show that the key list is still exactly this
    // one entry.
    void *pvOther = OsMemThreadSafeAlloc("other", 8, OS_LOGFLAG_NORMAL, __FILE__, __LINE__);
    ASSERT_NE(pvOther, nullptr);
    struct Case {
        const char *szName;
        uint64_t u64Bytes;
        uint32_t u32Flags;
        std::string szLine;
    };
    const Case acases[] = {
        {nullptr, 8, OS_LOGFLAG_NORMAL, "mem>>> a_szName is null or an empty string..."},
        {"", 8, OS_LOGFLAG_NORMAL, "mem>>> a_szName is null or an empty string..."},
        {"a", 0, OS_LOGFLAG_NORMAL, "mem>>> a_u64Bytes is 0..."},
        {"a", 8, OS_LOGFLAG_MOVEABLE, "mem>>> a_eoslogflag must be normal or virtual..."},
        {"a", 8, OS_LOGFLAG_NORMAL | OS_LOGFLAG_DSM, "mem>>> a_eoslogflag must be normal or virtual..."},
        {"a:b", 8, OS_LOGFLAG_NORMAL, "mem>>> thread-safe names can't have colons in them..."},
        {szTooLong.c_str(), 8, OS_LOGFLAG_NORMAL,
         "mem>>> thread-safe name is too long for its key...<" + szTooLong + ">"},
    };
    for (const Case &c : acases) {
        SCOPED_TRACE(c.szLine);
        // Each refusal must return nullptr, add its own reason line and exactly one general error
        // line, and add no key.
        size_t sizetErrors = m_poslogfile->Count("mem>>> Error occurred here...");
        EXPECT_EQ(OsMemThreadSafeAlloc(c.szName, c.u64Bytes, c.u32Flags, __FILE__, __LINE__), nullptr);
        EXPECT_TRUE(m_poslogfile->Has('A', c.szLine));
        EXPECT_EQ(m_poslogfile->Count("mem>>> Error occurred here..."), sizetErrors + 1);
        EXPECT_EQ(Keys(), std::vector<std::string>{KeyOf("other")});
    }

    // The longest name is accepted, and its key is exactly 63 characters long.
    void *pvLongest = OsMemThreadSafeAlloc(szLongest.c_str(), 8, OS_LOGFLAG_NORMAL, __FILE__, __LINE__);
    ASSERT_NE(pvLongest, nullptr);
    EXPECT_EQ(SettingsOf(pvLongest).szName, KeyOf(szLongest));
    EXPECT_EQ(KeyOf(szLongest).size(), 63u);
}

TEST_F(MemNamedTest, FreeOfANameFreesItInEveryThreadAndNothingElse)
{
    void *pvShared = OsMemThreadSafeAlloc("shared", 16, OS_LOGFLAG_NORMAL, __FILE__, __LINE__);
    void *pvOther = OsMemThreadSafeAlloc("other", 16, OS_LOGFLAG_NORMAL, __FILE__, __LINE__);
    // The Holder takes its own "shared" block in another thread, under a key with that thread's
    // id, so it differs from pvShared.
    Holder holder("shared");
    ASSERT_NE(holder.Mem(), nullptr);
    EXPECT_NE(holder.Mem(), pvShared);

    // The own thread id in hex is the middle field of every key here; neither
    // it nor part of a name may match as a name.
    char szTid[32];
    snprintf(szTid, sizeof(szTid), "%llx", static_cast<unsigned long long>(gettid()));
    // A part of a name, a different case, a longer name or the tid field itself must free nothing.
    for (const char *szName : {static_cast<const char *>(szTid), "othe", "ther", "Other", "shared0"}) {
        SCOPED_TRACE(szName);
        OsMemThreadSafeFree(szName, __FILE__, __LINE__, OS_LOGFLAG_NORMAL);
        EXPECT_TRUE(IsTracked(pvShared));
        EXPECT_TRUE(IsTracked(pvOther));
        EXPECT_TRUE(IsTracked(holder.Mem()));
    }

    // The full name frees the block of every thread that holds it, here this thread's and the
    // Holder's, while "other" stays.
    OsMemThreadSafeFree("shared", __FILE__, __LINE__, OS_LOGFLAG_NORMAL);
    EXPECT_FALSE(IsTracked(pvShared));
    EXPECT_FALSE(IsTracked(holder.Mem()));
    EXPECT_TRUE(IsTracked(pvOther));

    // A name with a colon is refused with a log line rather than matched, so nothing is freed.
    OsMemThreadSafeFree("a:b", __FILE__, __LINE__, OS_LOGFLAG_NORMAL);
    EXPECT_TRUE(m_poslogfile->Has('A', "mem>>> thread-safe names can't have colons in them..."));
    EXPECT_TRUE(IsTracked(pvOther));
}

TEST_F(MemNamedTest, SweepFreesOnlyTheBlocksOfEndedThreads)
{
    void *pvMine = OsMemThreadSafeAlloc("mine", 16, OS_LOGFLAG_NORMAL, __FILE__, __LINE__);
    Holder holderLive("live");
    auto pholderEnded = std::make_unique<Holder>("ended");
    void *pvEnded = pholderEnded->Mem();
    uint64_t u64Ended = pholderEnded->ThreadId();
    // Destroying the Holder ends and joins its thread; its block stays tracked because only a
    // sweep reclaims it.
    pholderEnded.reset();
    // The sweep judges a thread by whether its id still exists, so the test waits for that before
    // sweeping.
    ASSERT_TRUE(WaitUntilEnded(u64Ended));
    EXPECT_TRUE(IsTracked(pvEnded)) << "a block outlives its thread until the next sweep";

    // A null name asks for a sweep instead of a free by name.
    OsMemThreadSafeFree(nullptr, __FILE__, __LINE__, OS_LOGFLAG_NORMAL);
    EXPECT_FALSE(IsTracked(pvEnded));
    EXPECT_TRUE(IsTracked(pvMine));
    EXPECT_TRUE(IsTracked(holderLive.Mem()));
}

TEST_F(MemNamedTest, SweepLooksOnlyAtKeysOfPrivateBlocks)
{
    // No thread ever has the id 7fffffff: it is above the kernel's pid_max.
    struct Case {
        eosmemtype eostype;
        const char *szName;
        bool blFreed;
    };
    // Only a private block whose key is well formed and names a missing thread is freed: a
    // memory-map record, a tid of 0, a tid that isn't hex and a key missing either outer colon are
    // all kept.
    const Case acases[] = {
        {OS_MEMTYPE_EXTERNAL, ":x:7fffffff:", true},
        {OS_MEMTYPE_MEMORYMAP, ":x:7fffffff:", false},
        {OS_MEMTYPE_EXTERNAL, ":x:0:", false},
        {OS_MEMTYPE_EXTERNAL, ":x:7fffffzz:", false},
        {OS_MEMTYPE_EXTERNAL, "x:7fffffff:", false},
        {OS_MEMTYPE_EXTERNAL, ":x:7fffffff", false},
    };
    // The ints are never read; their addresses only serve as distinct keys for the planted
    // records.
    int alKeys[sizeof(acases) / sizeof(acases[0])];
    for (size_t i = 0; i < sizeof(acases) / sizeof(acases[0]); ++i) {
        ASSERT_NE(TrackByHand(&alKeys[i], acases[i].eostype, acases[i].szName), nullptr);
    }
    OsMemThreadSafeFree(nullptr, __FILE__, __LINE__, OS_LOGFLAG_NORMAL);
    for (size_t i = 0; i < sizeof(acases) / sizeof(acases[0]); ++i) {
        SCOPED_TRACE(acases[i].szName);
        EXPECT_EQ(IsTracked(&alKeys[i]), !acases[i].blFreed);
    }
}

TEST_F(MemNamedTest, ThreadsGrowTheirOwnBlocksAtOnce)
{
    constexpr int lThreads = 8;
    constexpr int lRounds = 40;
    std::atomic<int> lWaiting{0};
    std::atomic<bool> blSweep{true};
    std::atomic<bool> blEnd{false};
    std::atomic<int> lFaults{0};
    // A sweeper runs the whole time, so a grow in any worker must never look like the block of an
    // ended thread.
    std::thread threadSweeper([&] {
        while (blSweep.load()) {
            OsMemThreadSafeFree(nullptr, __FILE__, __LINE__, OS_LOGFLAG_NORMAL);
            std::this_thread::yield();
        }
    });
    std::vector<std::thread> athreads;
    for (int lThread = 0; lThread < lThreads; ++lThread) {
        athreads.emplace_back([&, lThread] {
            size_t sizetBefore = 0;
            uint8_t u8Before = 0;
            for (int lRound = 0; lRound < lRounds; ++lRound) {
                // With the 64-byte margin seen in the first test, every round outgrows the last:
                // 16 bytes are recorded as 80, and 32 bytes need 96.
                size_t sizetBytes = 16 * static_cast<size_t>(lRound + 1);
                auto pu8 = static_cast<uint8_t *>(
                    OsMemThreadSafeAlloc("work", sizetBytes, OS_LOGFLAG_NORMAL, __FILE__, __LINE__));
                if (pu8 == nullptr) {
                    ++lFaults;
                    return;
                }
                // Bytes written in the previous round must survive the grow; the fill value
                // changes every round, so stale bytes from an older block would show.
                for (size_t i = 0; i < sizetBefore; ++i) {
                    lFaults += pu8[i] != u8Before ? 1 : 0;
                }
                u8Before = static_cast<uint8_t>(lThread * 40 + lRound + 1);
                memset(pu8, u8Before, sizetBytes);
                sizetBefore = sizetBytes;
            }
            // Workers stay alive after their last round so their keys still name live threads when
            // the keys are counted.
            ++lWaiting;
            while (!blEnd.load()) {
                std::this_thread::yield();
            }
        });
    }
    while (lWaiting.load() < lThreads) {
        std::this_thread::yield();
    }
    blSweep = false;
    threadSweeper.join();
    EXPECT_EQ(lFaults.load(), 0);
    // One key per worker: each thread kept a single "work" block however often it grew.
    EXPECT_EQ(Keys().size(), static_cast<size_t>(lThreads));
    blEnd = true;
    for (std::thread &thread : athreads) {
        thread.join();
    }
    // With all workers ended, one free by name removes every thread's "work" block.
    OsMemThreadSafeFree("work", __FILE__, __LINE__, OS_LOGFLAG_NORMAL);
    EXPECT_TRUE(Keys().empty());
}

TEST_F(MemNamedTest, GlobalHoldsAFullWidthValueUnderItsExactName)
{
    OsMemGlobalsInit();
    // A value that uses all 64 bits shows that the global stores the full width.
    const uintptr_t uptrValue = static_cast<uintptr_t>(0x123456789abcdef0ull);
    EXPECT_TRUE(OsMemGlobalSet("ptr", uptrValue, nullptr));
    EXPECT_EQ(OsMemGlobalGet("ptr"), uptrValue);
    // Lookup matches the whole name: a prefix or a longer name answers 0.
    EXPECT_EQ(OsMemGlobalGet("pt"), 0u);
    EXPECT_EQ(OsMemGlobalGet("ptr2"), 0u);

    OsMemGlobalsInit();
    EXPECT_EQ(OsMemGlobalGet("ptr"), uptrValue) << "a second init keeps the list";

    // A duplicate name is refused and logged with the name, and the first value stays in place.
    EXPECT_FALSE(OsMemGlobalSet("ptr", 2, nullptr));
    EXPECT_TRUE(m_poslogfile->Has('A', "duplicate global name...<ptr>"));
    EXPECT_EQ(OsMemGlobalGet("ptr"), uptrValue);
}

TEST_F(MemNamedTest, GlobalNameMustFitWhole)
{
    OsMemGlobalsInit();
    const std::string szLongest(127, 'g');
    const std::string szTooLong(128, 'h');
    // 127 characters are accepted and 128 refused, and a null name is refused with the same log
    // line, two lines in all.
    EXPECT_TRUE(OsMemGlobalSet(szLongest.c_str(), 1, nullptr));
    EXPECT_EQ(OsMemGlobalGet(szLongest.c_str()), 1u);
    EXPECT_FALSE(OsMemGlobalSet(szTooLong.c_str(), 2, nullptr));
    EXPECT_FALSE(OsMemGlobalSet(nullptr, 3, nullptr));
    EXPECT_EQ(m_poslogfile->Count("mem>>> a_szName is null or too long..."), 2u);
    EXPECT_EQ(OsMemGlobalGet(szTooLong.c_str()), 0u);
    EXPECT_EQ(OsMemGlobalGet(""), 0u) << "nothing was stored under a cut name";
}

TEST_F(MemNamedTest, WithoutTheListSetFailsAndGetAnswersZero)
{
    // Before any init there is no list: set fails, get answers 0, and term on no list is harmless.
    EXPECT_FALSE(OsMemGlobalSet("a", 1, nullptr));
    EXPECT_EQ(OsMemGlobalGet("a"), 0u);
    OsMemGlobalsTerm();

    OsMemGlobalsInit();
    EXPECT_TRUE(OsMemGlobalSet("a", 1, nullptr));
    // A second term in a row must be harmless too.
    OsMemGlobalsTerm();
    OsMemGlobalsTerm();
    EXPECT_FALSE(OsMemGlobalSet("b", 2, nullptr));
    EXPECT_EQ(OsMemGlobalGet("a"), 0u);

    OsMemGlobalsInit();
    EXPECT_EQ(OsMemGlobalGet("a"), 0u) << "a new list starts empty";
    EXPECT_TRUE(OsMemGlobalSet("a", 3, nullptr));
}

namespace {

std::vector<std::string> g_aszCalls;

// Values here are addresses of string literals, turned back into text to record which global's
// callback ran.
void RecordCall(uintptr_t a_uptrValue)
{
    g_aszCalls.emplace_back(reinterpret_cast<const char *>(a_uptrValue));
}

// Reads and sets globals while the list is being torn down.
void CallBackIntoGlobals(uintptr_t a_uptrValue)
{
    RecordCall(a_uptrValue);
    // Run for "a" during term, this shows whether "c", later in the list, can still be read.
    g_aszCalls.emplace_back(OsMemGlobalGet("c") != 0 ? "sees c" : "misses c");
    // A set made from inside term is accepted, and its callback still runs in the same term, after
    // "c".
    g_aszCalls.emplace_back(OsMemGlobalSet("late", reinterpret_cast<uintptr_t>("late"), RecordCall) ? "set late"
                                                                                                     : "no late");
}

} // namespace

TEST_F(MemNamedTest, TermRunsCallbacksInListOrderWithoutHoldingTheList)
{
    g_aszCalls.clear();
    // Blocks tracked before init, so the count after term shows that the list freed all its
    // memory.
    size_t sizetBefore = LiveBlocks();
    OsMemGlobalsInit();
    ASSERT_TRUE(OsMemGlobalSet("a", reinterpret_cast<uintptr_t>("a"), CallBackIntoGlobals));
    ASSERT_TRUE(OsMemGlobalSet("b", reinterpret_cast<uintptr_t>("b"), nullptr));
    ASSERT_TRUE(OsMemGlobalSet("c", reinterpret_cast<uintptr_t>("c"), RecordCall));
    // Twenty fillers without callbacks grow the list; none of them may appear among the calls.
    for (int i = 0; i < 20; ++i) {
        ASSERT_TRUE(OsMemGlobalSet(("filler" + std::to_string(i)).c_str(), 1, nullptr));
    }

    OsMemGlobalsTerm();
    // Callbacks run in list order and only for entries that have one: "a" calls back into the
    // list, "b" has none, "c" records itself, then the late entry.
    EXPECT_EQ(g_aszCalls, (std::vector<std::string>{"a", "sees c", "set late", "c", "late"}));
    EXPECT_EQ(OsMemGlobalGet("c"), 0u);
    EXPECT_EQ(LiveBlocks(), sizetBefore) << "the list's chunks are gone";
}

TEST_F(MemNamedTest, ThreadsSettingOneNameStoreItOnce)
{
    constexpr int lThreads = 8;
    constexpr int lRounds = 5000;
    // Without a log the threads meet on the name far more often.
    m_poslogfile.reset();
    std::atomic<int> lStored{0};
    std::atomic<int> lMissing{0};
    int lRound = 0;
    int lRoundsWrong = 0;
    // Between rounds: judge the last one and start again from an empty list.
    auto nextround = [&]() noexcept {
        // Round 0 has nothing to judge; every later round must have had exactly one successful
        // set.
        lRoundsWrong += lRound++ > 0 && lStored.load() != 1 ? 1 : 0;
        lStored = 0;
        OsMemGlobalsTerm();
        OsMemGlobalsInit();
    };
    // The completion runs once all threads arrive and before any is released, so the reset never
    // overlaps a set; std::barrier requires it to be noexcept.
    std::barrier barrier(lThreads, nextround);
    std::vector<std::thread> athreads;
    for (int lThread = 0; lThread < lThreads; ++lThread) {
        athreads.emplace_back([&, lThread] {
            for (int i = 0; i < lRounds; ++i) {
                barrier.arrive_and_wait();
                // All threads race to set the same name; exactly one may succeed, and every thread
                // must read a nonzero value back afterwards.
                lStored += OsMemGlobalSet("one", static_cast<uintptr_t>(lThread + 1), nullptr) ? 1 : 0;
                lMissing += OsMemGlobalGet("one") == 0 ? 1 : 0;
            }
        });
    }
    for (std::thread &thread : athreads) {
        thread.join();
    }
    // The last round is judged here because the barrier's completion runs only on a further
    // arrival.
    nextround();
    EXPECT_EQ(lRoundsWrong, 0);
    EXPECT_EQ(lMissing.load(), 0);
}

TEST_F(MemNamedTest, WithoutAManagerEveryCallFailsAndSaysSo)
{
    // Deleting the manager clears g_posmem, as the assert shows.
    delete g_posmem;
    ASSERT_EQ(g_posmem, nullptr);
    EXPECT_EQ(OsMemThreadSafeAlloc("a", 8, OS_LOGFLAG_NORMAL, __FILE__, __LINE__), nullptr);
    OsMemThreadSafeFree("a", __FILE__, __LINE__, OS_LOGFLAG_NORMAL);
    // Each of the two calls logs the missing manager and one general error line.
    EXPECT_EQ(m_poslogfile->Count("mem>>> g_posmem is null..."), 2u);
    EXPECT_EQ(m_poslogfile->Count("mem>>> Error occurred here..."), 2u);

    OsMemGlobalsInit();
    EXPECT_FALSE(OsMemGlobalSet("a", 1, nullptr));
    EXPECT_EQ(OsMemGlobalGet("a"), 0u);
    OsMemGlobalsTerm();
    // Four globals calls here, so four lines are expected.
    EXPECT_EQ(m_poslogfile->Count("impl is null..."), 4u);
}
