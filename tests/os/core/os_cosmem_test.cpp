/*
 * Tests the tracking memory manager behind g_posmem: Start creates it and the constructor sets
 * g_posmem, while delete clears it again. OsMemAlloc hands out zeroed blocks with 64 spare bytes
 * and records each in a table of slots that grows by chunks and reuses the lowest free slot;
 * OsMemFree finds the record, releases the memory by its recorded type and drops the record.
 * Manage adds, finds, replaces and removes records, mostly called here between SpinLock and
 * SpinUnlock. OsMemLogTest adds a log and parses memtest.log to check the manager's traces and
 * counters to the character.
 */
#include "os_cosmem.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <mutex>
#include <regex>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

#include "os_coslog.h"
#include "os_testenv.h"
#include "virtualalloc.h"

namespace {

// The manager under test, made and deleted by each test as the services would.
class OsMemTest : public OsTestEnv {
protected:
    // Deleting g_posmem clears the global, so after a test that deleted it this is a delete of
    // null; the force setting goes back to 0 so the entry-point tests cannot carry it into the
    // next test.
    void TearDown() override
    {
        delete g_posmem;
        OsMemCfgSetForceUseGlobalAlloc(0);
        OsTestEnv::TearDown();
    }

    // The constructor itself sets g_posmem, as EntryPointsWithoutAManagerDoNothing shows, so the
    // pointer from new need not be kept.
    static void Start(int32_t a_lMethod) { new COsMem(a_lMethod, 1); }

    static bool IsTracked(void *a_pvMem)
    {
        OsMemSettings osmemsettings;
        // Quiet lookup: a miss is a plain false with no error line unless debugging is on, as
        // QueriesAndAccessExplainTheirFailures shows.
        return g_posmem->OsMemGetSettings(a_pvMem, &osmemsettings, 1) == OS_STS_SUCCESS;
    }

    static OsMemSettings SettingsOf(void *a_pvMem)
    {
        OsMemSettings osmemsettings;
        // Not quiet, and inside EXPECT, so a missing record both fails the test and writes an
        // error line; the settings returned are then all zero, since the lookup clears them first.
        EXPECT_EQ(g_posmem->OsMemGetSettings(a_pvMem, &osmemsettings, 0), OS_STS_SUCCESS);
        return osmemsettings;
    }

    static bool AllZero(const void *a_pv, size_t a_sizetBytes)
    {
        const auto *pu8 = static_cast<const uint8_t *>(a_pv);
        for (size_t i = 0; i < a_sizetBytes; ++i) {
            if (pu8[i] != 0) {
                return false;
            }
        }
        return true;
    }

    // Registers a_pvMem by hand with the given type, as the shared-block and
    // per-thread code will.
    static OsMemRecord *TrackByHand(void *a_pvMem, eosmemtype a_eostype, const char *a_szName)
    {
        // The add and the edits of type, sizes and name all happen within one hold of the spin
        // lock.
        g_posmem->SpinLock();
        OsMemRecord *posmemrecord = g_posmem->Manage(a_pvMem, nullptr, nullptr, OS_MEMTRACKER_ADD);
        if (posmemrecord != nullptr) {
            posmemrecord->eosType = a_eostype;
            // Ten bytes for both size and view, which SettingsQueriesCheckTheirArguments and the
            // dump lines with s:10 and v:10 expect.
            posmemrecord->sizetSize = 10;
            posmemrecord->sizetView = 10;
            // strcpy needs a_szName to fit szName; the tests pass short names.
            strcpy(posmemrecord->szName, a_szName);
        }
        g_posmem->SpinUnlock();
        return posmemrecord;
    }
};

// Fake data source manager entry points that count their calls.
struct FakeDsm {
    // Static so the plain function pointers handed to OsMemSetDsm can reach them; the values
    // survive from test to test, so each test resets the counters it checks.
    static inline int s_lAllocs = 0;
    static inline int s_lFrees = 0;
    static inline int s_lLocks = 0;
    static inline int s_lUnlocks = 0;
    static inline size_t s_sizetAsked = 0;
    // When set, Alloc still counts the call but returns null, standing for a failing entry point.
    static inline bool s_blFail = false;
    static inline void *s_pvLastFreed = nullptr;

    static void *Alloc(size_t a_sizetBytes)
    {
        ++s_lAllocs;
        s_sizetAsked = a_sizetBytes;
        // calloc gives zeroed memory, like the manager's own blocks, and pairs with the free() in
        // Free.
        return s_blFail ? nullptr : calloc(a_sizetBytes, 1);
    }
    static void Free(void *a_hMem)
    {
        ++s_lFrees;
        s_pvLastFreed = a_hMem;
        free(a_hMem);
    }
    static void *Lock(void *a_hMem)
    {
        ++s_lLocks;
        // Lock hands the handle back unchanged, so a lock through the entry points returns the
        // pointer itself.
        return a_hMem;
    }
    static void Unlock(void *)
    {
        ++s_lUnlocks;
    }
};

// A write by the kernel into the block fails with EFAULT where the process
// may not write, without a fault in the test.
bool KernelCanWrite(void *a_pv, size_t a_sizetBytes)
{
    int lFd = open("/dev/zero", O_RDONLY);
    // On success the block's bytes become zero, so the check overwrites what it probes; a short
    // count or -1 counts as not writable.
    ssize_t sizetRead = read(lFd, a_pv, a_sizetBytes);
    close(lFd);
    return sizetRead == static_cast<ssize_t>(a_sizetBytes);
}

size_t RoundToPages(size_t a_sizetBytes)
{
    size_t sizetPage = OsPlatVirtualPageSize();
    // Rounds up to whole pages: with a 4096-byte page, 3 × 4096 + 64 = 12352 becomes (12352 +
    // 4095) / 4096 × 4096 = 16384.
    return (a_sizetBytes + sizetPage - 1) / sizetPage * sizetPage;
}

} // namespace

TEST_F(OsMemTest, BlockIsZeroedWith64SpareBytesAndRecordsItsKind)
{
    const size_t sizetPage = OsPlatVirtualPageSize();
    struct Case {
        int32_t lMethod;
        uint32_t u32Flags;
        size_t sizetBytes;
        eosmemtype eostype;
        size_t sizetRecorded;
    };
    // Ordinary blocks record the request plus 64, even for 0 bytes, and the moveable flags keep
    // the global type. Virtual blocks record request plus 64 rounded up to pages: 1 gives 65, one
    // page; page − 64 fills one page exactly; page − 63 needs page + 1 bytes, so two. With the
    // extra low bit the virtual flag gives an ordinary malloc block of 164.
    const Case acases[] = {
        {OS_MEM_METHOD_MALLOC, OS_LOGFLAG_NORMAL, 0, OS_MEMTYPE_MALLOC, 64},
        {OS_MEM_METHOD_MALLOC, OS_LOGFLAG_NORMAL, 100, OS_MEMTYPE_MALLOC, 164},
        {OS_MEM_METHOD_MALLOC, OS_LOGFLAG_NORMAL | 0x1, 100, OS_MEMTYPE_MALLOC, 164},
        {OS_MEM_METHOD_GLOBALALLOC, OS_LOGFLAG_NORMAL, 0, OS_MEMTYPE_GLOBALALLOC, 64},
        {OS_MEM_METHOD_GLOBALALLOC, OS_LOGFLAG_NORMAL, 5000, OS_MEMTYPE_GLOBALALLOC, 5064},
        {OS_MEM_METHOD_GLOBALALLOC, OS_LOGFLAG_MOVEABLE, 10, OS_MEMTYPE_GLOBALALLOC, 74},
        {OS_MEM_METHOD_GLOBALALLOC, OS_LOGFLAG_MOVEABLE2, 10, OS_MEMTYPE_GLOBALALLOC, 74},
        {OS_MEM_METHOD_MALLOC, OS_LOGFLAG_VIRTUAL, 1, OS_MEMTYPE_VIRTUAL, sizetPage},
        {OS_MEM_METHOD_GLOBALALLOC, OS_LOGFLAG_VIRTUAL, sizetPage - 64, OS_MEMTYPE_VIRTUAL, sizetPage},
        {OS_MEM_METHOD_GLOBALALLOC, OS_LOGFLAG_VIRTUAL, sizetPage - 63, OS_MEMTYPE_VIRTUAL, 2 * sizetPage},
        {OS_MEM_METHOD_MALLOC, OS_LOGFLAG_VIRTUAL | 0x1, 100, OS_MEMTYPE_MALLOC, 164},
    };
    for (const Case &c : acases) {
        SCOPED_TRACE(testing::Message() << "method " << c.lMethod << " flags " << std::hex << c.u32Flags << std::dec
                                        << " bytes " << c.sizetBytes);
        // A fresh manager per case, since the method is fixed when it is built; the case deletes
        // it at its end.
        Start(c.lMethod);
        auto *pu8 = static_cast<uint8_t *>(OsMemAlloc(c.sizetBytes, __FILE__, __LINE__, c.u32Flags));
        ASSERT_NE(pu8, nullptr);
        // The 64 spare bytes past the request must be zero too.
        EXPECT_TRUE(AllZero(pu8, c.sizetBytes + 64));
        // Writing all of request + 64 bytes would reach outside the block if it were shorter,
        // which a memory checker reports.
        memset(pu8, 0x5A, c.sizetBytes + 64);
        OsMemSettings osmemsettings = SettingsOf(pu8);
        EXPECT_EQ(osmemsettings.eosType, c.eostype);
        EXPECT_EQ(osmemsettings.sizetSize, c.sizetRecorded);
        EXPECT_EQ(osmemsettings.sizetView, c.sizetRecorded);
        // The block starts at the recorded address with no offset.
        EXPECT_EQ(osmemsettings.sizetOffset, 0u);
        EXPECT_EQ(osmemsettings.pvAddress, pu8);
        OsMemFree(pu8, __FILE__, __LINE__, c.u32Flags);
        // The free removed the record, so a quiet lookup no longer finds it.
        EXPECT_FALSE(IsTracked(pu8));
        delete g_posmem;
    }
}

TEST_F(OsMemTest, RequestWhoseSpareBytesOverflowFails)
{
    for (uint32_t u32Flags : {static_cast<uint32_t>(OS_LOGFLAG_NORMAL), static_cast<uint32_t>(OS_LOGFLAG_VIRTUAL),
                              static_cast<uint32_t>(OS_LOGFLAG_DSM | OS_LOGFLAG_NORMAL)}) {
        for (int32_t lMethod : {OS_MEM_METHOD_MALLOC, OS_MEM_METHOD_GLOBALALLOC}) {
            Start(lMethod);
            // SIZE_MAX + 64 wraps, and (SIZE_MAX − 63) + 64 = SIZE_MAX + 1 wraps to exactly 0;
            // both must be refused for every flag and method.
            EXPECT_EQ(OsMemAlloc(SIZE_MAX, __FILE__, __LINE__, u32Flags), nullptr);
            EXPECT_EQ(OsMemAlloc(SIZE_MAX - 63, __FILE__, __LINE__, u32Flags), nullptr);
            delete g_posmem;
        }
    }
}

TEST_F(OsMemTest, UnknownMethodGivesNoBlock)
{
    // Method 3 is neither malloc nor global: ordinary requests get nothing, while the virtual
    // request is still served.
    Start(3);
    EXPECT_EQ(OsMemAlloc(16, __FILE__, __LINE__, OS_LOGFLAG_NORMAL), nullptr);
    void *pvVirtual = OsMemAlloc(16, __FILE__, __LINE__, OS_LOGFLAG_VIRTUAL);
    EXPECT_NE(pvVirtual, nullptr) << "the virtual kind does not depend on the method";
    OsMemFree(pvVirtual, __FILE__, __LINE__, OS_LOGFLAG_VIRTUAL);
}

// Each of these would abort under AddressSanitizer if the manager passed the
// pointer on to a free function.
TEST_F(OsMemTest, DoubleFreeAndForeignPointersFreeNothing)
{
    for (int32_t lMethod : {OS_MEM_METHOD_MALLOC, OS_MEM_METHOD_GLOBALALLOC}) {
        Start(lMethod);
        // pvKept stays allocated through all the bad frees, to show none of them touches a live
        // block.
        void *pv = OsMemAlloc(32, __FILE__, __LINE__, OS_LOGFLAG_NORMAL);
        void *pvKept = OsMemAlloc(32, __FILE__, __LINE__, OS_LOGFLAG_NORMAL);
        OsMemFree(pv, __FILE__, __LINE__, OS_LOGFLAG_NORMAL);
        // A second free of the same pointer finds no record, so nothing is released again.
        OsMemFree(pv, __FILE__, __LINE__, OS_LOGFLAG_NORMAL);
        void *pvMalloc = malloc(16);
        int lStack = 0;
        // Pointers the manager never handed out follow: a plain malloc block, a stack variable, a
        // pointer one byte into pvKept, and null.
        OsMemFree(pvMalloc, __FILE__, __LINE__, OS_LOGFLAG_NORMAL);
        OsMemFree(&lStack, __FILE__, __LINE__, OS_LOGFLAG_NORMAL);
        OsMemFree(static_cast<uint8_t *>(pvKept) + 1, __FILE__, __LINE__, OS_LOGFLAG_NORMAL);
        OsMemFree(nullptr, __FILE__, __LINE__, OS_LOGFLAG_NORMAL);
        // Without entry points the manager's flag sends the pointer to the
        // global family, which refuses what it did not hand out.
        OsMemFree(pvMalloc, __FILE__, __LINE__, OS_LOGFLAG_DSM | OS_LOGFLAG_NORMAL);
        // pvMalloc is released with free() just below, so under AddressSanitizer the run would
        // abort had this call already released it.
        g_posmem->OsMemFreeForeign(pvMalloc, __FILE__, __LINE__, OS_LOGFLAG_NORMAL, 1);
        // The free of the interior pointer left pvKept's record alone: lookups match the exact
        // address only.
        EXPECT_TRUE(IsTracked(pvKept));
        free(pvMalloc);
        OsMemFree(pvKept, __FILE__, __LINE__, OS_LOGFLAG_NORMAL);
        delete g_posmem;
    }
}

TEST_F(OsMemTest, TableGrowsPastItsFirstChunkAndTakesTheLowestFreeSlot)
{
    Start(OS_MEM_METHOD_MALLOC);
    std::vector<void *> apv;
    // One block more than the first chunk's slots, so the last one needs the table to grow.
    for (uint32_t i = 0; i <= OS_MEM_TRACKER_SLOTS; ++i) {
        apv.push_back(OsMemAlloc(8, __FILE__, __LINE__, OS_LOGFLAG_NORMAL));
        ASSERT_NE(apv.back(), nullptr);
    }
    // The first block past the chunk gets index OS_MEM_TRACKER_SLOTS, after the earlier ones took
    // 0 to OS_MEM_TRACKER_SLOTS − 1.
    EXPECT_EQ(SettingsOf(apv.back()).u32Index, OS_MEM_TRACKER_SLOTS);
    // A block recorded in the new chunk comes zeroed with its 64 spare bytes like any other.
    EXPECT_TRUE(AllZero(apv.back(), 8 + 64));
    int lExternal = 0;
    // An external registration takes the next slot after the last block.
    EXPECT_EQ(g_posmem->OsMemManageExternal(&lExternal, sizeof(lExternal)), OS_STS_SUCCESS);
    EXPECT_EQ(SettingsOf(&lExternal).u32Index, OS_MEM_TRACKER_SLOTS + 1);

    // The second chunk is twice the first; a search that finds nothing ends
    // at the table's size.
    uint32_t u32Index = 0;
    g_posmem->SpinLock();
    EXPECT_EQ(g_posmem->Manage("none", &u32Index, nullptr, OS_MEMTRACKER_FINDNAMEPART), nullptr);
    g_posmem->SpinUnlock();
    // First chunk plus a second twice its size: with the 2048 slots that
    // BlockPastTheFirstChunkIsTracedAndFreedLikeAnyOther reveals, the search stops at 3 × 2048 =
    // 6144.
    EXPECT_EQ(u32Index, 3 * OS_MEM_TRACKER_SLOTS);

    OsMemFree(apv[OS_MEM_TRACKER_SLOTS], __FILE__, __LINE__, OS_LOGFLAG_NORMAL);
    OsMemFree(apv[5], __FILE__, __LINE__, OS_LOGFLAG_NORMAL);
    // With slots 5 and OS_MEM_TRACKER_SLOTS both free, the lower one is reused first, then the
    // other.
    apv[5] = OsMemAlloc(8, __FILE__, __LINE__, OS_LOGFLAG_NORMAL);
    EXPECT_EQ(SettingsOf(apv[5]).u32Index, 5u) << "the first free slot is taken";
    apv[OS_MEM_TRACKER_SLOTS] = OsMemAlloc(8, __FILE__, __LINE__, OS_LOGFLAG_NORMAL);
    EXPECT_EQ(SettingsOf(apv[OS_MEM_TRACKER_SLOTS]).u32Index, OS_MEM_TRACKER_SLOTS);
    // lExternal is a stack variable; freeing an external block only drops its record.
    OsMemFree(&lExternal, __FILE__, __LINE__, OS_LOGFLAG_NORMAL);
    for (void *pv : apv) {
        OsMemFree(pv, __FILE__, __LINE__, OS_LOGFLAG_NORMAL);
    }
}

// Blocks freed out of order leave holes in the address index; every block
// still live must be found, with its own record, and no freed one.
TEST_F(OsMemTest, LookupsStayRightThroughChurn)
{
    Start(OS_MEM_METHOD_MALLOC);
    constexpr size_t sizetBlocks = 20000;
    std::vector<void *> apv;
    for (size_t i = 0; i < sizetBlocks; ++i) {
        // Sizes cycle through 0 to 96, so the recorded size i % 97 + 64 differs between neighbours
        // and ties each record to its block.
        apv.push_back(OsMemAlloc(i % 97, __FILE__, __LINE__, OS_LOGFLAG_NORMAL));
    }
    // Two of every three blocks are freed from the highest index down, leaving holes everywhere
    // except at multiples of 3.
    for (size_t i = sizetBlocks; i-- > 0;) {
        if (i % 3 != 0) {
            OsMemFree(apv[i], __FILE__, __LINE__, OS_LOGFLAG_NORMAL);
            apv[i] = nullptr;
        }
    }
    // Every survivor is still found with its own size: block 300 records 300 % 97 + 64 = 9 + 64 =
    // 73.
    for (size_t i = 0; i < sizetBlocks; i += 3) {
        ASSERT_TRUE(IsTracked(apv[i])) << i;
        ASSERT_EQ(SettingsOf(apv[i]).sizetSize, i % 97 + 64) << i;
    }
    for (size_t i = 0; i < sizetBlocks; ++i) {
        if (apv[i] == nullptr) {
            // Each hole is refilled; lookups must see the new blocks and the old survivors alike.
            apv[i] = OsMemAlloc(i % 97, __FILE__, __LINE__, OS_LOGFLAG_NORMAL);
        }
        ASSERT_EQ(SettingsOf(apv[i]).sizetSize, i % 97 + 64) << i;
    }
    for (void *pv : apv) {
        OsMemFree(pv, __FILE__, __LINE__, OS_LOGFLAG_NORMAL);
        // Right after its free each address is gone from the index.
        ASSERT_FALSE(IsTracked(pv));
    }
}

TEST_F(OsMemTest, VirtualBlockAccessCanBeSwitched)
{
    Start(OS_MEM_METHOD_GLOBALALLOC);
    // Three pages of request plus 64 spare bytes reach into a fourth page.
    const size_t sizetBytes = 3 * OsPlatVirtualPageSize();
    auto *pu8 = static_cast<uint8_t *>(OsMemAlloc(sizetBytes, __FILE__, __LINE__, OS_LOGFLAG_VIRTUAL));
    ASSERT_NE(pu8, nullptr);
    const size_t sizetRegion = SettingsOf(pu8).sizetSize;
    // With a 4096-byte page, 12288 + 64 = 12352 rounds to 16384.
    EXPECT_EQ(sizetRegion, RoundToPages(sizetBytes + 64));

    ASSERT_EQ(g_posmem->OsMemSetAccess(pu8, OS_MEMACCESS_READONLY), OS_STS_SUCCESS);
    // Read-only covers both the first bytes and the last 8 of the whole region, in its fourth
    // page.
    EXPECT_FALSE(KernelCanWrite(pu8, 8));
    EXPECT_FALSE(KernelCanWrite(pu8 + sizetRegion - 8, 8)) << "the whole region";
    ASSERT_EQ(g_posmem->OsMemSetAccess(pu8, OS_MEMACCESS_READWRITE), OS_STS_SUCCESS);
    EXPECT_TRUE(KernelCanWrite(pu8 + sizetRegion - 8, 8));

    void *pvOrdinary = OsMemAlloc(sizetBytes, __FILE__, __LINE__, OS_LOGFLAG_NORMAL);
    int lStack = 0;
    struct Case {
        const char *szName;
        void *pv;
        uint32_t u32Access;
    };
    const Case acases[] = {
        {"null", nullptr, OS_MEMACCESS_READONLY},
        {"untracked", &lStack, OS_MEMACCESS_READONLY},
        {"not virtual", pvOrdinary, OS_MEMACCESS_READONLY},
        {"unknown access", pu8, 3},
    };
    for (const Case &c : acases) {
        // Each call fails: null, a stack address, a malloc-type block, and the access value 3,
        // which names no access.
        EXPECT_EQ(g_posmem->OsMemSetAccess(c.pv, static_cast<eosmemaccess>(c.u32Access)), OS_STS_FAIL) << c.szName;
    }
    // The failed calls, the unknown access on pu8 itself included, left the region writable.
    EXPECT_TRUE(KernelCanWrite(pu8, 8));
    OsMemFree(pvOrdinary, __FILE__, __LINE__, OS_LOGFLAG_NORMAL);
    OsMemFree(pu8, __FILE__, __LINE__, OS_LOGFLAG_VIRTUAL);
}

TEST_F(OsMemTest, ExternalBlockIsTrackedButNeverFreed)
{
    Start(OS_MEM_METHOD_MALLOC);
    char achBuffer[40] = {};
    // The buffer lives on the stack; the manager only records it.
    ASSERT_EQ(g_posmem->OsMemManageExternal(achBuffer, sizeof(achBuffer)), OS_STS_SUCCESS);
    OsMemSettings osmemsettings = SettingsOf(achBuffer);
    EXPECT_EQ(osmemsettings.eosType, OS_MEMTYPE_EXTERNAL);
    // The recorded size is exactly the given one: external blocks get no spare bytes.
    EXPECT_EQ(osmemsettings.sizetSize, sizeof(achBuffer));
    // Freeing an external block drops the record and never releases the memory, which for this
    // stack array would be invalid.
    OsMemFree(achBuffer, __FILE__, __LINE__, OS_LOGFLAG_NORMAL);
    EXPECT_FALSE(IsTracked(achBuffer));
    EXPECT_EQ(g_posmem->OsMemManageExternal(nullptr, 1), OS_STS_FAIL);

    // Registered twice, it takes two frees to forget.
    ASSERT_EQ(g_posmem->OsMemManageExternal(achBuffer, 8), OS_STS_SUCCESS);
    ASSERT_EQ(g_posmem->OsMemManageExternal(achBuffer, 16), OS_STS_SUCCESS);
    OsMemFree(achBuffer, __FILE__, __LINE__, OS_LOGFLAG_NORMAL);
    EXPECT_TRUE(IsTracked(achBuffer));
    OsMemFree(achBuffer, __FILE__, __LINE__, OS_LOGFLAG_NORMAL);
    EXPECT_FALSE(IsTracked(achBuffer));
}

TEST_F(OsMemTest, ManagerFlagWithoutEntryPointsGoesThroughTheGlobalFamily)
{
    for (int32_t lMethod : {OS_MEM_METHOD_MALLOC, OS_MEM_METHOD_GLOBALALLOC}) {
        // No entry points are set in this test, so with each of these flag words the request goes
        // to the global family whatever the method.
        for (uint32_t u32Flags : {0x8100u, 0x8200u, 0x9100u}) {
            SCOPED_TRACE(testing::Message() << "method " << lMethod << " flags " << std::hex << u32Flags);
            Start(lMethod);
            void *pv = OsMemAlloc(20, __FILE__, __LINE__, u32Flags);
            ASSERT_NE(pv, nullptr);
            // Zeroed with 64 spare bytes as ordinary blocks are, although no record is kept.
            EXPECT_TRUE(AllZero(pv, 20 + 64));
            EXPECT_FALSE(IsTracked(pv)) << "handed over at once";
            // Under AddressSanitizer a calloc block reaching the global family
            // would be refused and leak, and a global block reaching free()
            // would abort.
            OsMemFree(pv, __FILE__, __LINE__, u32Flags);
            delete g_posmem;
        }
    }
}

TEST_F(OsMemTest, EntryPointsAreKeptOnlyWhenTheSettingIsOne)
{
    Start(OS_MEM_METHOD_GLOBALALLOC);
    // Without a configuration the setting reads as 0.
    EXPECT_EQ(OsMemCfgForceUseGlobalAlloc(), 0) << "without a configuration";
    // A missing unlock or alloc entry point makes OsMemSetDsm fail whatever the setting.
    EXPECT_EQ(g_posmem->OsMemSetDsm(FakeDsm::Alloc, FakeDsm::Free, FakeDsm::Lock, nullptr), OS_STS_FAIL);
    EXPECT_EQ(g_posmem->OsMemSetDsm(nullptr, FakeDsm::Free, FakeDsm::Lock, FakeDsm::Unlock), OS_STS_FAIL);
    // Setting 1 comes last, so the runs with 0 and 2 cannot see entry points kept from a run with
    // 1.
    for (int32_t lSetting : {0, 2, 1}) {
        SCOPED_TRACE(testing::Message() << "ForceUseGlobalAlloc " << lSetting);
        OsMemCfgSetForceUseGlobalAlloc(lSetting);
        FakeDsm::s_lAllocs = 0;
        // OsMemSetDsm reports success for every setting; only with 1 does the next request reach
        // FakeDsm::Alloc.
        EXPECT_EQ(g_posmem->OsMemSetDsm(FakeDsm::Alloc, FakeDsm::Free, FakeDsm::Lock, FakeDsm::Unlock),
                  OS_STS_SUCCESS);
        void *pv = OsMemAlloc(20, __FILE__, __LINE__, OS_LOGFLAG_DSM | OS_LOGFLAG_NORMAL);
        ASSERT_NE(pv, nullptr);
        EXPECT_EQ(FakeDsm::s_lAllocs, lSetting == 1 ? 1 : 0);
        // A block asked for with the manager's flag is not tracked, so it is released through
        // OsMemFreeForeign.
        g_posmem->OsMemFreeForeign(pv, __FILE__, __LINE__, OS_LOGFLAG_NORMAL, 1);
    }
}

TEST_F(OsMemTest, EntryPointsServeTheManagerFlagAndUntrackedHandles)
{
    Start(OS_MEM_METHOD_GLOBALALLOC);
    OsMemCfgSetForceUseGlobalAlloc(1);
    ASSERT_EQ(g_posmem->OsMemSetDsm(FakeDsm::Alloc, FakeDsm::Free, FakeDsm::Lock, FakeDsm::Unlock), OS_STS_SUCCESS);
    // The counters carry over from earlier tests, so they are zeroed here.
    FakeDsm::s_lAllocs = FakeDsm::s_lFrees = FakeDsm::s_lLocks = FakeDsm::s_lUnlocks = 0;

    void *pv = OsMemAlloc(20, __FILE__, __LINE__, OS_LOGFLAG_DSM | OS_LOGFLAG_NORMAL);
    ASSERT_NE(pv, nullptr);
    // The entry point sees the request as asked: 20, not 84.
    EXPECT_EQ(FakeDsm::s_sizetAsked, 20u) << "no spare bytes for the manager's own blocks";
    EXPECT_FALSE(IsTracked(pv));

    // An untracked handle goes to the entry points: Lock returns the handle, and the lock and the
    // unlock each count once.
    EXPECT_EQ(g_posmem->OsMemLock(pv), pv);
    g_posmem->OsMemUnlock(pv);
    EXPECT_EQ(FakeDsm::s_lLocks, 1);
    EXPECT_EQ(FakeDsm::s_lUnlocks, 1);

    // A manager-flag free of a block the manager does not hold frees nothing.
    OsMemFree(pv, __FILE__, __LINE__, OS_LOGFLAG_DSM | OS_LOGFLAG_NORMAL);
    EXPECT_EQ(FakeDsm::s_lFrees, 0);
    g_posmem->OsMemFreeForeign(pv, __FILE__, __LINE__, OS_LOGFLAG_NORMAL, 1);
    // OsMemFreeForeign, unlike OsMemFree with the manager's flag, passes the untracked pointer to
    // FakeDsm::Free.
    EXPECT_EQ(FakeDsm::s_lFrees, 1);
    EXPECT_EQ(FakeDsm::s_pvLastFreed, pv);

    FakeDsm::s_blFail = true;
    // A failing entry point gives the caller null.
    EXPECT_EQ(OsMemAlloc(20, __FILE__, __LINE__, OS_LOGFLAG_DSM | OS_LOGFLAG_NORMAL), nullptr);
    FakeDsm::s_blFail = false;

    void *pvOrdinary = OsMemAlloc(20, __FILE__, __LINE__, OS_LOGFLAG_NORMAL);
    EXPECT_EQ(SettingsOf(pvOrdinary).eosType, OS_MEMTYPE_GLOBALALLOC) << "ordinary requests keep the method";
    OsMemFree(pvOrdinary, __FILE__, __LINE__, OS_LOGFLAG_NORMAL);
}

TEST_F(OsMemTest, LockAndUnlockFollowTheRecordedType)
{
    Start(OS_MEM_METHOD_GLOBALALLOC);
    void *pvGlobal = OsMemAlloc(20, __FILE__, __LINE__, OS_LOGFLAG_MOVEABLE);
    // A moveable global block locks to its own address.
    EXPECT_EQ(g_posmem->OsMemLock(pvGlobal), pvGlobal);
    g_posmem->OsMemUnlock(pvGlobal);

    void *pvVirtual = OsMemAlloc(20, __FILE__, __LINE__, OS_LOGFLAG_VIRTUAL);
    EXPECT_EQ(g_posmem->OsMemLock(pvVirtual), nullptr) << "not a lockable type";
    int lStack = 0;
    EXPECT_EQ(g_posmem->OsMemLock(&lStack), nullptr) << "refused by the global family";
    EXPECT_EQ(g_posmem->OsMemLock(nullptr), nullptr);

    // A tracked block of the manager's type needs its entry points.
    char achDsm[16] = {};
    // A stack array recorded with the manager's type: locking it needs the entry points, which are
    // absent at first.
    ASSERT_NE(TrackByHand(achDsm, OS_MEMTYPE_DSM, ""), nullptr);
    EXPECT_EQ(g_posmem->OsMemLock(achDsm), nullptr);
    OsMemCfgSetForceUseGlobalAlloc(1);
    ASSERT_EQ(g_posmem->OsMemSetDsm(FakeDsm::Alloc, FakeDsm::Free, FakeDsm::Lock, FakeDsm::Unlock), OS_STS_SUCCESS);
    FakeDsm::s_lLocks = FakeDsm::s_lUnlocks = 0;
    // Once set, the entry points lock and unlock it, one call each.
    EXPECT_EQ(g_posmem->OsMemLock(achDsm), achDsm);
    g_posmem->OsMemUnlock(achDsm);
    // pvGlobal's recorded type keeps it in the global family, so the entry-point lock count stays
    // at one.
    EXPECT_EQ(g_posmem->OsMemLock(pvGlobal), pvGlobal) << "a tracked global block never reaches the entry points";
    EXPECT_EQ(FakeDsm::s_lLocks, 1);
    EXPECT_EQ(FakeDsm::s_lUnlocks, 1);

    // The stack record goes through Manage because an OsMemFree of a manager-type record calls
    // FakeDsm::Free, which would hand this stack array to free().
    g_posmem->SpinLock();
    g_posmem->Manage(achDsm, nullptr, nullptr, OS_MEMTRACKER_REMOVE);
    g_posmem->SpinUnlock();
    OsMemFree(pvGlobal, __FILE__, __LINE__, OS_LOGFLAG_NORMAL);
    OsMemFree(pvVirtual, __FILE__, __LINE__, OS_LOGFLAG_VIRTUAL);
}

TEST_F(OsMemTest, FreeOfAManagerBlockCallsItsEntryPoint)
{
    Start(OS_MEM_METHOD_GLOBALALLOC);
    // The same calloc block serves both rounds: its first free, lacking entry points, can only
    // have dropped the record, or the free() in FakeDsm::Free below would run on released memory.
    void *pvDsm = calloc(16, 1);
    ASSERT_NE(TrackByHand(pvDsm, OS_MEMTYPE_DSM, ""), nullptr);
    OsMemFree(pvDsm, __FILE__, __LINE__, OS_LOGFLAG_NORMAL);
    EXPECT_FALSE(IsTracked(pvDsm)) << "the record goes also without an entry point";

    OsMemCfgSetForceUseGlobalAlloc(1);
    ASSERT_EQ(g_posmem->OsMemSetDsm(FakeDsm::Alloc, FakeDsm::Free, FakeDsm::Lock, FakeDsm::Unlock), OS_STS_SUCCESS);
    FakeDsm::s_lFrees = 0;
    ASSERT_NE(TrackByHand(pvDsm, OS_MEMTYPE_DSM, ""), nullptr);
    // With entry points set the free reaches FakeDsm::Free once and drops the record.
    OsMemFree(pvDsm, __FILE__, __LINE__, OS_LOGFLAG_NORMAL);
    EXPECT_EQ(FakeDsm::s_lFrees, 1);
    EXPECT_FALSE(IsTracked(pvDsm));
}

TEST_F(OsMemTest, FreeOfOtherTypesDropsOnlyTheRecord)
{
    Start(OS_MEM_METHOD_MALLOC);
    char achBuffer[2][16] = {};
    for (uint32_t u32Type : {static_cast<uint32_t>(OS_MEMTYPE_MEMORYMAP), 42u}) {
        // Row 0 gets the memory-map type, row 1 the unknown type 42.
        ASSERT_NE(TrackByHand(achBuffer[u32Type == 42u], static_cast<eosmemtype>(u32Type), "x"), nullptr);
    }
    // Both rows are a stack array, so neither free may release memory; the records still go.
    OsMemFree(achBuffer[0], __FILE__, __LINE__, OS_LOGFLAG_NORMAL);
    OsMemFree(achBuffer[1], __FILE__, __LINE__, OS_LOGFLAG_NORMAL);
    EXPECT_FALSE(IsTracked(achBuffer[0]));
    EXPECT_FALSE(IsTracked(achBuffer[1]));
}

TEST_F(OsMemTest, ManageFindsAddsReplacesAndRemoves)
{
    Start(OS_MEM_METHOD_MALLOC);
    char ach[4] = {};
    g_posmem->SpinLock();
    // A null address is neither added nor found.
    EXPECT_EQ(g_posmem->Manage(nullptr, nullptr, nullptr, OS_MEMTRACKER_ADD), nullptr);
    EXPECT_EQ(g_posmem->Manage(nullptr, nullptr, nullptr, OS_MEMTRACKER_FINDADDRESS), nullptr);
    EXPECT_EQ(g_posmem->Manage("", nullptr, nullptr, OS_MEMTRACKER_FINDNAME), nullptr) << "free records never match";
    OsMemRecord *aposmemrecord[4];
    const char *const aszNames[] = {":buf:1a:", ":buf:2b:", ":other:1a:", ":buf:3c:"};
    for (int i = 0; i < 4; ++i) {
        // Four adjacent chars give four distinct addresses, filling slots 0 to 3 in order.
        aposmemrecord[i] = g_posmem->Manage(&ach[i], nullptr, nullptr, OS_MEMTRACKER_ADD);
        ASSERT_NE(aposmemrecord[i], nullptr);
        aposmemrecord[i]->eosType = OS_MEMTYPE_EXTERNAL;
        strcpy(aposmemrecord[i]->szName, aszNames[i]);
    }
    EXPECT_EQ(g_posmem->Manage(&ach[2], nullptr, nullptr, OS_MEMTRACKER_FINDADDRESS), aposmemrecord[2]);
    EXPECT_EQ(g_posmem->Manage(":buf:2b:", nullptr, nullptr, OS_MEMTRACKER_FINDNAME), aposmemrecord[1]);
    EXPECT_EQ(aposmemrecord[1]->pvAddress, &ach[1]);
    // FINDNAME matches whole names only, so the prefix alone finds nothing.
    EXPECT_EQ(g_posmem->Manage(":buf:", nullptr, nullptr, OS_MEMTRACKER_FINDNAME), nullptr) << "exact names only";

    // Walking the partial matches, index by index.
    std::vector<uint32_t> au32Found;
    uint32_t u32Index = 0;
    // FINDNAMEPART starts at *u32Index and leaves it on the match, so the caller steps past it
    // before searching on; slot 2, named ":other:1a:", is skipped.
    while (g_posmem->Manage(":buf:", &u32Index, nullptr, OS_MEMTRACKER_FINDNAMEPART) != nullptr) {
        au32Found.push_back(u32Index);
        ++u32Index;
    }
    EXPECT_EQ(au32Found, (std::vector<uint32_t>{0, 1, 3}));
    // A search that finds nothing leaves the index at the table's size, here one chunk.
    EXPECT_EQ(u32Index, OS_MEM_TRACKER_SLOTS);
    // Starting at or past the end, even at UINT32_MAX, finds nothing and still sets the index to
    // the table's size.
    for (uint32_t u32Start : {OS_MEM_TRACKER_SLOTS, OS_MEM_TRACKER_SLOTS + 7, UINT32_MAX}) {
        u32Index = u32Start;
        EXPECT_EQ(g_posmem->Manage(":buf:", &u32Index, nullptr, OS_MEMTRACKER_FINDNAMEPART), nullptr);
        EXPECT_EQ(u32Index, OS_MEM_TRACKER_SLOTS);
    }

    char chMoved = 0;
    // REPLACEADDRESS moves record 0 from ach[0] to chMoved and returns it; the old address is then
    // unknown.
    EXPECT_EQ(g_posmem->Manage(&ach[0], &chMoved, nullptr, OS_MEMTRACKER_REPLACEADDRESS), aposmemrecord[0]);
    EXPECT_EQ(g_posmem->Manage(&ach[0], nullptr, nullptr, OS_MEMTRACKER_FINDADDRESS), nullptr);
    EXPECT_EQ(g_posmem->Manage(&chMoved, nullptr, nullptr, OS_MEMTRACKER_FINDADDRESS), aposmemrecord[0]);
    // Replacing again from ach[0] fails since no record holds that address any more.
    EXPECT_EQ(g_posmem->Manage(&ach[0], &chMoved, nullptr, OS_MEMTRACKER_REPLACEADDRESS), nullptr);
    EXPECT_EQ(g_posmem->Manage(&chMoved, nullptr, nullptr, OS_MEMTRACKER_REPLACEADDRESS), nullptr)
        << "a null address would lose the slot";
    EXPECT_EQ(g_posmem->Manage(&chMoved, nullptr, nullptr, OS_MEMTRACKER_FINDADDRESS), aposmemrecord[0]);

    // Removal by record pointer: with a null address the given record is used, and its type
    // becomes undefined.
    g_posmem->Manage(nullptr, nullptr, aposmemrecord[3], OS_MEMTRACKER_REMOVE);
    EXPECT_EQ(aposmemrecord[3]->eosType, OS_MEMTYPE_UNDEFINED);
    EXPECT_EQ(g_posmem->Manage(nullptr, &chMoved, aposmemrecord[3], OS_MEMTRACKER_REPLACEADDRESS), nullptr)
        << "a free slot has nothing to replace";
    // Removing the same, already free record again leaves its name empty as well.
    g_posmem->Manage(nullptr, nullptr, aposmemrecord[3], OS_MEMTRACKER_REMOVE);
    EXPECT_EQ(aposmemrecord[3]->szName[0], '\0');
    EXPECT_EQ(g_posmem->Manage(&ach[3], nullptr, nullptr, OS_MEMTRACKER_FINDADDRESS), nullptr);
    EXPECT_EQ(g_posmem->Manage(":buf:3c:", nullptr, nullptr, OS_MEMTRACKER_FINDNAME), nullptr);
    // The rest are removed by address, the moved one under its new address.
    g_posmem->Manage(&chMoved, nullptr, nullptr, OS_MEMTRACKER_REMOVE);
    g_posmem->Manage(&ach[1], nullptr, nullptr, OS_MEMTRACKER_REMOVE);
    g_posmem->Manage(&ach[2], nullptr, nullptr, OS_MEMTRACKER_REMOVE);
    // Kind 9 is none of Manage's operations, so the call returns null.
    EXPECT_EQ(g_posmem->Manage(&ach[2], nullptr, nullptr, static_cast<eosmemtracker>(9)), nullptr);
    g_posmem->SpinUnlock();
    // All four slots are free again, so the next add returns slot 0's record.
    EXPECT_EQ(g_posmem->Manage(&ach[2], nullptr, nullptr, OS_MEMTRACKER_ADD), aposmemrecord[0])
        << "the lowest free slot comes first";
}

TEST_F(OsMemTest, SettingsQueriesCheckTheirArguments)
{
    Start(OS_MEM_METHOD_MALLOC);
    char ach[8] = {};
    ASSERT_NE(TrackByHand(ach, OS_MEMTYPE_EXTERNAL, "blockname"), nullptr);
    OsMemSettings osmemsettings;
    // Found by name: index 0 as the first slot used, and size 10 as TrackByHand set it.
    ASSERT_EQ(g_posmem->OsMemGetSettingsByName("blockname", &osmemsettings, 0), OS_STS_SUCCESS);
    EXPECT_EQ(osmemsettings.pvAddress, ach);
    EXPECT_EQ(osmemsettings.u32Index, 0u);
    EXPECT_STREQ(osmemsettings.szName, "blockname");
    EXPECT_EQ(osmemsettings.sizetSize, 10u);

    // Quiet or not, a failed lookup returns the same status and clears the output first.
    for (uint8_t blQuiet : {0, 1}) {
        memset(&osmemsettings, 0x77, sizeof(osmemsettings));
        // ach + 1 lies inside the tracked array but is not its start, so the lookup fails; so does
        // the partial name "block".
        EXPECT_EQ(g_posmem->OsMemGetSettings(ach + 1, &osmemsettings, blQuiet), OS_STS_FAIL);
        EXPECT_TRUE(AllZero(&osmemsettings, sizeof(osmemsettings))) << "zeroed before the lookup";
        memset(&osmemsettings, 0x77, sizeof(osmemsettings));
        EXPECT_EQ(g_posmem->OsMemGetSettingsByName("block", &osmemsettings, blQuiet), OS_STS_FAIL);
        EXPECT_TRUE(AllZero(&osmemsettings, sizeof(osmemsettings)));
    }
    // A null address, name or output struct fails at once.
    EXPECT_EQ(g_posmem->OsMemGetSettings(nullptr, &osmemsettings, 0), OS_STS_FAIL);
    EXPECT_EQ(g_posmem->OsMemGetSettings(ach, nullptr, 0), OS_STS_FAIL);
    EXPECT_EQ(g_posmem->OsMemGetSettingsByName(nullptr, &osmemsettings, 0), OS_STS_FAIL);
    EXPECT_EQ(g_posmem->OsMemGetSettingsByName("blockname", nullptr, 0), OS_STS_FAIL);
}

TEST_F(OsMemTest, EntryPointsWithoutAManagerDoNothing)
{
    // No manager exists at the start of a test: the previous TearDown deleted it, and deletion
    // clears the global.
    EXPECT_EQ(g_posmem, nullptr);
    // Without a manager an allocation fails and a free does nothing.
    EXPECT_EQ(OsMemAlloc(16, __FILE__, __LINE__, OS_LOGFLAG_NORMAL), nullptr);
    OsMemFree(this, __FILE__, __LINE__, OS_LOGFLAG_NORMAL);
    Start(OS_MEM_METHOD_MALLOC);
    EXPECT_NE(g_posmem, nullptr);
    delete g_posmem;
    EXPECT_EQ(g_posmem, nullptr);
}

// A thread keeps a few free indices of its own; the lowest free one still
// comes first once another thread has ended and given its own back.
TEST_F(OsMemTest, EndedThreadsGiveTheirIndicesBackToTheLowestFirst)
{
    Start(OS_MEM_METHOD_MALLOC);
    std::promise<void> promiseUHeld;
    std::promise<void> promiseUGo;
    // U takes an index of its own with one allocation and free, then stays alive so the index
    // stays with it.
    std::thread threadU([&] {
        OsMemFree(OsMemAlloc(8, __FILE__, __LINE__, OS_LOGFLAG_NORMAL), __FILE__, __LINE__, OS_LOGFLAG_NORMAL);
        promiseUHeld.set_value();
        promiseUGo.get_future().wait();
    });
    promiseUHeld.get_future().wait();
    std::promise<void> promiseTHeld;
    std::promise<void> promiseTGo;
    std::vector<void *> apv(80);
    uint32_t u32AfterU = UINT32_MAX;
    std::vector<uint32_t> au32Later;
    std::thread threadT([&] {
        // T fills 80 slots while U still holds its index, then frees 65 of them.
        for (void *&pv : apv) {
            pv = OsMemAlloc(8, __FILE__, __LINE__, OS_LOGFLAG_NORMAL);
        }
        // Its own indices fill up and go back to the pool on the way.
        for (size_t i = 0; i < 65; ++i) {
            OsMemFree(apv[i], __FILE__, __LINE__, OS_LOGFLAG_NORMAL);
        }
        promiseTHeld.set_value();
        promiseTGo.get_future().wait();
        // After U ended, T's next block gets index 0, the one U held.
        void *pv = OsMemAlloc(8, __FILE__, __LINE__, OS_LOGFLAG_NORMAL);
        u32AfterU = SettingsOf(pv).u32Index;
        OsMemFree(pv, __FILE__, __LINE__, OS_LOGFLAG_NORMAL);
        // 65 more blocks: with the 15 still live, all 80 must have distinct indices.
        for (size_t i = 0; i < 65; ++i) {
            apv[i] = OsMemAlloc(8, __FILE__, __LINE__, OS_LOGFLAG_NORMAL);
        }
        for (void *pvLive : apv) {
            au32Later.push_back(SettingsOf(pvLive).u32Index);
        }
        for (void *pvLive : apv) {
            OsMemFree(pvLive, __FILE__, __LINE__, OS_LOGFLAG_NORMAL);
        }
    });
    // The promises fix the order: U parks, T frees its blocks and parks, U ends and is joined, and
    // only then does T allocate again.
    promiseTHeld.get_future().wait();
    promiseUGo.set_value();
    threadU.join();
    promiseTGo.set_value();
    threadT.join();
    EXPECT_EQ(u32AfterU, 0u) << "the slot the ended thread held";
    std::sort(au32Later.begin(), au32Later.end());
    EXPECT_EQ(std::adjacent_find(au32Later.begin(), au32Later.end()), au32Later.end()) << "each block its own slot";
    void *pv = OsMemAlloc(8, __FILE__, __LINE__, OS_LOGFLAG_NORMAL);
    // Back in the main thread, after both threads ended, index 0 is the lowest free slot again.
    EXPECT_EQ(SettingsOf(pv).u32Index, 0u);
    OsMemFree(pv, __FILE__, __LINE__, OS_LOGFLAG_NORMAL);
}

TEST_F(OsMemTest, TableStaysConsistentUnderManyThreads)
{
    Start(OS_MEM_METHOD_GLOBALALLOC);
    constexpr int lThreads = 8;
    constexpr int lRounds = 500;
    std::vector<std::thread> athreads;
    std::vector<int> alFailures(lThreads, 0);
    for (int t = 0; t < lThreads; ++t) {
        athreads.emplace_back([t, &alFailures] {
            std::vector<uint8_t *> apu8;
            for (int i = 0; i < lRounds; ++i) {
                // Sizes 1 to 40; each block must come zeroed, its 64 spare bytes included.
                size_t sizetBytes = static_cast<size_t>(i % 40 + 1);
                auto *pu8 = static_cast<uint8_t *>(OsMemAlloc(sizetBytes, __FILE__, __LINE__, OS_LOGFLAG_NORMAL));
                alFailures[t] += pu8 == nullptr || !AllZero(pu8, sizetBytes + 64);
                // Marks the block with the thread's own value; a block or slot shared with another
                // thread would show a foreign mark at the check below.
                memset(pu8, t + 1, sizetBytes);
                apu8.push_back(pu8);
                // Every 20 blocks the batch is checked and freed, so each thread keeps at most 20
                // live.
                if (apu8.size() == 20) {
                    for (uint8_t *pu8Old : apu8) {
                        alFailures[t] += pu8Old[0] != t + 1;
                        OsMemFree(pu8Old, __FILE__, __LINE__, OS_LOGFLAG_NORMAL);
                    }
                    apu8.clear();
                }
            }
            for (uint8_t *pu8Old : apu8) {
                OsMemFree(pu8Old, __FILE__, __LINE__, OS_LOGFLAG_NORMAL);
            }
        });
    }
    for (auto &thread : athreads) {
        thread.join();
    }
    for (int t = 0; t < lThreads; ++t) {
        EXPECT_EQ(alFailures[t], 0) << "thread " << t;
    }
    // Every slot came back: a whole table of blocks is tracked again.
    std::vector<void *> apv;
    for (uint32_t i = 0; i < OS_MEM_TRACKER_SLOTS; ++i) {
        apv.push_back(OsMemAlloc(1, __FILE__, __LINE__, OS_LOGFLAG_NORMAL));
    }
    EXPECT_TRUE(IsTracked(apv.back()));
    for (void *pv : apv) {
        OsMemFree(pv, __FILE__, __LINE__, OS_LOGFLAG_NORMAL);
    }
}

// ---- the lines the manager writes ----

namespace {

// One parsed line of memtest.log, holding only what stays the same from run to run.
struct LogLine {
    std::string szBase; // source base name
    int lLine;
    // The level letter after " V"; the tests expect 'A' and 'E'.
    char chLevel;
    std::string szText; // pointers shown as "*"
};

// Pointer values differ from run to run; tests compare everything else.
std::string MaskPointers(const std::string &a_szText)
{
    std::string szOut;
    // For "AD:0x7f00a0  SZ" it gives "AD:*  SZ"; "(nil)", glibc's text for a null pointer, becomes
    // "*" too, and so does a "0x" with no hex digits after it.
    for (size_t i = 0; i < a_szText.size();) {
        if (a_szText.compare(i, 2, "0x") == 0) {
            szOut += '*';
            i += 2;
            while (i < a_szText.size() && isxdigit(static_cast<unsigned char>(a_szText[i]))) {
                ++i;
            }
        } else if (a_szText.compare(i, 5, "(nil)") == 0) {
            szOut += '*';
            i += 5;
        } else {
            szOut += a_szText[i++];
        }
    }
    return szOut;
}

class OsMemLogTest : public OsMemTest {
protected:
    void SetUp() override
    {
        OsMemTest::SetUp();
        // The manager's traces go to a log of their own in memtest.log, which MemLines reads back.
        g_poslog = new COsLog("memtest", PathOf("memtest.log").c_str(), 0, nullptr);
    }

    void TearDown() override
    {
        // The manager goes before the log, while the log its deletion may write to still exists;
        // OsMemTest::TearDown then deletes the null g_posmem again, which does nothing.
        delete g_posmem;
        delete g_poslog;
        g_poslog = nullptr;
        OsMemTest::TearDown();
    }

    static void Debug(uint32_t a_u32Debug) { g_poslog->SetDebug(a_u32Debug); }

    // The manager's lines written so far, after the header.
    std::vector<LogLine> MemLines()
    {
        std::vector<LogLine> alines;
        std::string szLog = OsTestReadFile(PathOf("memtest.log"));
        size_t sizetStart = 0;
        // Lines end in \r\n; each pass takes the text between two of them.
        for (size_t sizetEnd = szLog.find("\r\n"); sizetEnd != std::string::npos;
             sizetStart = sizetEnd + 2, sizetEnd = szLog.find("\r\n", sizetStart)) {
            std::string szLine = szLog.substr(sizetStart, sizetEnd - sizetStart);
            // Manager lines have a fixed layout: the source base name in columns 19 to 50, padded
            // with spaces, the line number from column 52, then " V", the level letter and, one
            // character on, the text.
            size_t sizetLevel = szLine.find(" V", 52);
            // Shorter lines and lines without " V", such as the log's header, are skipped.
            if (szLine.size() < 53 || sizetLevel == std::string::npos) {
                continue;
            }
            LogLine line;
            line.szBase = szLine.substr(19, 32);
            line.szBase.erase(line.szBase.find_last_not_of(' ') + 1);
            line.lLine = atoi(szLine.c_str() + 52);
            line.chLevel = szLine[sizetLevel + 2];
            line.szText = MaskPointers(szLine.substr(sizetLevel + 4));
            // Only the manager's own texts are kept, those starting "mem>>>" or ">>> ".
            if (line.szText.rfind("mem>>>", 0) == 0 || line.szText.rfind(">>> ", 0) == 0) {
                alines.push_back(line);
            }
        }
        return alines;
    }

    std::vector<std::string> MemTexts()
    {
        std::vector<std::string> aszTexts;
        for (const LogLine &line : MemLines()) {
            aszTexts.push_back(line.szText);
        }
        return aszTexts;
    }

    size_t Count(const std::string &a_szText)
    {
        size_t sizetCount = 0;
        for (const LogLine &line : MemLines()) {
            // Counts lines, not occurrences: a text twice in one line counts once.
            sizetCount += line.szText.find(a_szText) != std::string::npos;
        }
        return sizetCount;
    }
};

} // namespace

TEST_F(OsMemLogTest, TracesShowEveryCounterToTheLetter)
{
    Debug(1);
    Start(OS_MEM_METHOD_MALLOC);
    // A 100-byte block with a function name: 164 bytes recorded, AC 1, CC 1, CB 164 and PB 164.
    void *pvA = OsMemAlloc(100, __FILE__, __LINE__, OS_LOGFLAG_NORMAL, 1, "CCaller::Run");
    // 36 + 64 = 100 bytes: AC 2, CC 2, CB and PB 264, no name.
    void *pvB = OsMemAlloc(36, __FILE__, __LINE__, OS_LOGFLAG_NORMAL);
    // Freeing the first gives FC 1, CC 1 and CB 264 − 164 = 100, the peak staying 264.
    OsMemFree(pvA, __FILE__, __LINE__, OS_LOGFLAG_NORMAL);
    char achExternal[40];
    // The 40 external bytes add to AC, CC and CB, which becomes 140 without any spare 64; PB stays
    // 264.
    ASSERT_EQ(g_posmem->OsMemManageExternal(achExternal, sizeof(achExternal)), OS_STS_SUCCESS);
    OsMemFree(achExternal, __FILE__, __LINE__, OS_LOGFLAG_NORMAL);
    // With the manager's flag but no entry points the free is passed to the global family as
    // foreign, which refuses the block.
    OsMemFree(pvB, __FILE__, __LINE__, OS_LOGFLAG_DSM | OS_LOGFLAG_NORMAL);
    const std::vector<std::string> aszExpected = {
        "mem>>> m+   AD:*   SZ:164        AC:1       FC:0       CC:1       CB:164        PB:164        FN:CCaller::Run",
        "mem>>> m+   AD:*   SZ:100        AC:2       FC:0       CC:2       CB:264        PB:264        FN:",
        "mem>>> m-   AD:*   SZ:164        AC:2       FC:1       CC:1       CB:100        PB:264        FN:",
        "mem>>> e+   AD:*   SZ:40         AC:3       FC:1       CC:2       CB:140        PB:264      ",
        "mem>>> e-   AD:*   SZ:40         AC:3       FC:2       CC:1       CB:100        PB:264        FN:",
        // The manager's flag on a free without entry points skips the lookup.
        "mem>>> freeing value given to us by another DLL...*",
        "mem>>> GlobalFree refused a block it did not hand out...*",
        "mem>>> The error occurred here...",
    };
    EXPECT_EQ(MemTexts(), aszExpected);
    std::vector<LogLine> alines = MemLines();
    // All lines but the last name the manager's source; the last, "The error occurred here", names
    // the caller.
    for (size_t i = 0; i + 1 < alines.size(); ++i) {
        EXPECT_EQ(alines[i].szBase, "os_cosmem") << alines[i].szText;
    }
    // The refused free did not release pvB, so it is freed here the ordinary way.
    OsMemFree(pvB, __FILE__, __LINE__, OS_LOGFLAG_NORMAL);
}

// AC and CC rise at the start of every request and keep the rise when it
// fails; the external registration does not move the peak.
TEST_F(OsMemLogTest, FailedRequestsAndExternalBlocksCountAsSpecified)
{
    Debug(1);
    Start(OS_MEM_METHOD_MALLOC);
    // The failed request still raises AC and CC to 1, with SZ 0 and CB unchanged.
    EXPECT_EQ(OsMemAlloc(SIZE_MAX, __FILE__, __LINE__, OS_LOGFLAG_NORMAL), nullptr);
    char achExternal[500];
    // 500 external bytes: AC and CC 2, CB 500, PB still 0.
    ASSERT_EQ(g_posmem->OsMemManageExternal(achExternal, sizeof(achExternal)), OS_STS_SUCCESS);
    // 10 + 64 = 74 bytes: CB becomes 500 + 74 = 574, and the peak takes that whole sum at once,
    // external bytes included.
    void *pv = OsMemAlloc(10, __FILE__, __LINE__, OS_LOGFLAG_NORMAL);
    std::vector<std::string> aszTraces;
    for (const std::string &szText : MemTexts()) {
        if (szText.find("AC:") != std::string::npos) {
            aszTraces.push_back(szText);
        }
    }
    const std::vector<std::string> aszExpected = {
        "mem>>> .+   AD:*   SZ:0          AC:1       FC:0       CC:1       CB:0          PB:0          FN:",
        "mem>>> e+   AD:*   SZ:500        AC:2       FC:0       CC:2       CB:500        PB:0        ",
        "mem>>> m+   AD:*   SZ:74         AC:3       FC:0       CC:3       CB:574        PB:574        FN:",
    };
    EXPECT_EQ(aszTraces, aszExpected);
    OsMemFree(pv, __FILE__, __LINE__, OS_LOGFLAG_NORMAL);
    OsMemFree(achExternal, __FILE__, __LINE__, OS_LOGFLAG_NORMAL);
}

TEST_F(OsMemLogTest, VirtualTraceShowsTheRegionAndFreesAtLevel256)
{
    Debug(1);
    Start(OS_MEM_METHOD_GLOBALALLOC);
    void *pv = OsMemAlloc(10, __FILE__, __LINE__, OS_LOGFLAG_VIRTUAL);
    OsMemFree(pv, __FILE__, __LINE__, OS_LOGFLAG_VIRTUAL);
    std::vector<std::string> aszTexts = MemTexts();
    ASSERT_EQ(aszTexts.size(), 2u);
    // 10 + 64 bytes round to one page, which the trace shows as SZ.
    std::string szSize = "SZ:" + std::to_string(OsPlatVirtualPageSize()) + " ";
    EXPECT_EQ(aszTexts[0].rfind("mem>>> v+   AD:*   " + szSize, 0), 0u) << aszTexts[0];
    EXPECT_EQ(aszTexts[1].rfind("mem>>> v-   AD:*   " + szSize, 0), 0u) << aszTexts[1];

    // The memory-only filter keeps 256 and 4352, so both lines pass it.
    Debug(1 | OS_LOGDEBUG_MEMONLY);
    pv = OsMemAlloc(10, __FILE__, __LINE__, OS_LOGFLAG_VIRTUAL);
    OsMemFree(pv, __FILE__, __LINE__, OS_LOGFLAG_VIRTUAL);
    // The counts include the two lines from before the filter was set, so both new lines passed
    // it.
    EXPECT_EQ(Count("mem>>> v+"), 2u);
    EXPECT_EQ(Count("mem>>> v-"), 2u);
}

TEST_F(OsMemLogTest, NoTracesWithoutDebugging)
{
    Start(OS_MEM_METHOD_MALLOC);
    void *pv = OsMemAlloc(10, __FILE__, __LINE__, OS_LOGFLAG_NORMAL);
    char achExternal[8];
    // An external block's free at debug 0 writes no trace either.
    g_posmem->OsMemManageExternal(achExternal, sizeof(achExternal));
    OsMemFree(achExternal, __FILE__, __LINE__, OS_LOGFLAG_NORMAL);
    OsMemFree(pv, __FILE__, __LINE__, OS_LOGFLAG_NORMAL);
    EXPECT_TRUE(MemLines().empty());
}

TEST_F(OsMemLogTest, ZeroByteRequestWarnsAndGoesOn)
{
    Start(OS_MEM_METHOD_MALLOC);
    // The line of the next statement, the call whose place the warning names.
    const int lLine = __LINE__ + 1;
    void *pv = OsMemAlloc(0, __FILE__, lLine, OS_LOGFLAG_NORMAL);
    ASSERT_NE(pv, nullptr);
    std::vector<LogLine> alines = MemLines();
    ASSERT_EQ(alines.size(), 2u);
    EXPECT_EQ(alines[0].szText, "mem>>> a_sizetBytes is 0...");
    EXPECT_EQ(alines[0].chLevel, 'E');
    // The warning at 'E', then a line at 'A' naming the test file and the call's line; the block
    // is still handed out.
    EXPECT_EQ(alines[1].szText, "mem>>> Error occurred here (we're going to keep going)...");
    EXPECT_EQ(alines[1].chLevel, 'A');
    EXPECT_EQ(alines[1].szBase, "os_cosmem_test");
    EXPECT_EQ(alines[1].lLine, lLine);
    OsMemFree(pv, __FILE__, __LINE__, OS_LOGFLAG_NORMAL);
}

// Each failure is followed by a line in the caller's name.
TEST_F(OsMemLogTest, BadFreesNameTheCaller)
{
    Start(OS_MEM_METHOD_MALLOC);
    void *pv = OsMemAlloc(10, __FILE__, __LINE__, OS_LOGFLAG_NORMAL);
    OsMemFree(pv, __FILE__, __LINE__, OS_LOGFLAG_NORMAL);
    struct Case {
        const char *szName;
        void *pv;
        const char *szError;
    };
    const Case acases[] = {
        {"double free", pv, "mem>>> Can't find managed item...*"},
        {"foreign", this, "mem>>> Can't find managed item...*"},
        {"null", nullptr, "mem>>> Attempt to free a NULL value..."},
    };
    for (const Case &c : acases) {
        size_t sizetBefore = MemLines().size();
        const int lLine = __LINE__ + 1;
        OsMemFree(c.pv, "/src/Caller.cpp", lLine, OS_LOGFLAG_NORMAL);
        std::vector<LogLine> alines = MemLines();
        // Each bad free adds exactly two lines: the failure at 'A', then the caller's place at
        // 'E', with "/src/Caller.cpp" shown as "caller".
        ASSERT_EQ(alines.size(), sizetBefore + 2) << c.szName;
        EXPECT_EQ(alines[sizetBefore].szText, c.szError) << c.szName;
        EXPECT_EQ(alines[sizetBefore].chLevel, 'A') << c.szName;
        EXPECT_EQ(alines[sizetBefore + 1].szText, "mem>>> The error occurred here...") << c.szName;
        EXPECT_EQ(alines[sizetBefore + 1].chLevel, 'E') << c.szName;
        EXPECT_EQ(alines[sizetBefore + 1].szBase, "caller") << c.szName;
        EXPECT_EQ(alines[sizetBefore + 1].lLine, lLine) << c.szName;
    }
}

TEST_F(OsMemLogTest, BlockPastTheFirstChunkIsTracedAndFreedLikeAnyOther)
{
    Debug(1);
    Start(OS_MEM_METHOD_MALLOC);
    std::vector<void *> apv;
    // A full first chunk of 8-byte blocks, 72 bytes each with their spare bytes.
    for (uint32_t i = 0; i < OS_MEM_TRACKER_SLOTS; ++i) {
        apv.push_back(OsMemAlloc(8, __FILE__, __LINE__, OS_LOGFLAG_NORMAL));
    }
    size_t sizetBefore = MemLines().size();
    void *pv = OsMemAlloc(8, __FILE__, __LINE__, OS_LOGFLAG_NORMAL);
    OsMemFree(pv, __FILE__, __LINE__, OS_LOGFLAG_NORMAL);
    std::vector<std::string> aszTexts = MemTexts();
    aszTexts.erase(aszTexts.begin(), aszTexts.begin() + static_cast<std::ptrdiff_t>(sizetBefore));
    // AC 2049 after a chunk's worth of blocks shows OS_MEM_TRACKER_SLOTS is 2048; CB is 2049 × 72
    // = 147528, and after the free 2048 × 72 = 147456, the peak staying.
    const std::vector<std::string> aszExpected = {
        "mem>>> m+   AD:*   SZ:72         AC:2049    FC:0       CC:2049    CB:147528     PB:147528     FN:",
        "mem>>> m-   AD:*   SZ:72         AC:2049    FC:1       CC:2048    CB:147456     PB:147528     FN:",
    };
    EXPECT_EQ(aszTexts, aszExpected);
    for (void *pvOld : apv) {
        OsMemFree(pvOld, __FILE__, __LINE__, OS_LOGFLAG_NORMAL);
    }
}

// Every block handed out comes back through its free, however many are live
// at once. Under the leak checker a block left behind fails the run.
TEST_F(OsMemLogTest, MillionLiveBlocksAllComeBackWithTheCountersAtZero)
{
    Start(OS_MEM_METHOD_MALLOC);
    constexpr size_t sizetBlocks = 1000000;
    std::vector<void *> apv(sizetBlocks);
    // No log meanwhile, so that a lost block would cost no line on disk.
    COsLog *poslog = std::exchange(g_poslog, nullptr);
    for (void *&pv : apv) {
        pv = OsMemAlloc(8, __FILE__, __LINE__, OS_LOGFLAG_NORMAL);
    }
    for (void *pv : apv) {
        OsMemFree(pv, __FILE__, __LINE__, OS_LOGFLAG_NORMAL);
    }
    g_poslog = poslog;

    Debug(1);
    void *pv = OsMemAlloc(8, __FILE__, __LINE__, OS_LOGFLAG_NORMAL);
    OsMemFree(pv, __FILE__, __LINE__, OS_LOGFLAG_NORMAL);
    g_posmem->OsMemDump(nullptr);
    // AC 1000001 counts the million and the traced block; PB 72000000 = 1000000 × 72 bytes,
    // reached while all were live; afterwards CC and CB are 0 and the dump lists no record.
    const std::vector<std::string> aszExpected = {
        "mem>>> m+   AD:*   SZ:72         AC:1000001  FC:1000000  CC:1       CB:72         PB:72000000   FN:",
        "mem>>> m-   AD:*   SZ:72         AC:1000001  FC:1000001  CC:0       CB:0          PB:72000000   FN:",
        "mem>>> OsMemDump begin...",
        "mem>>> OsMemDump end...",
    };
    EXPECT_EQ(MemTexts(), aszExpected);
}

// Eight threads allocate, free their own blocks and hand some to a
// neighbour to free, while another thread keeps taking the whole manager's
// lock; afterwards every record is gone and the counters add up exactly.
TEST_F(OsMemLogTest, EightThreadsLeaveExactCountersAndAnEmptyTable)
{
    Start(OS_MEM_METHOD_MALLOC);
    constexpr int lThreads = 8;
    constexpr int lRounds = 3000;
    // A mutex-guarded list of blocks other threads hand to its owner to free.
    struct Inbox {
        std::mutex mutex;
        std::vector<uint8_t *> apu8;
    };
    std::vector<Inbox> ainbox(lThreads);
    std::vector<int> alFailures(lThreads + 1, 0);
    std::atomic<bool> blDone{false};
    // Registers an external block, looks up a missing name and frees the block in a loop until the
    // workers finish; its failures go in the last counter.
    std::thread threadWhole([&] {
        char achExternal[16];
        OsMemSettings osmemsettings;
        while (!blDone.load()) {
            alFailures[lThreads] += g_posmem->OsMemManageExternal(achExternal, sizeof(achExternal)) != OS_STS_SUCCESS;
            alFailures[lThreads] += g_posmem->OsMemGetSettingsByName("none", &osmemsettings, 1) == OS_STS_SUCCESS;
            OsMemFree(achExternal, __FILE__, __LINE__, OS_LOGFLAG_NORMAL);
        }
    });
    std::vector<std::thread> athreads;
    for (int t = 0; t < lThreads; ++t) {
        athreads.emplace_back([t, &ainbox, &alFailures] {
            std::vector<uint8_t *> apu8Own;
            for (int i = 0; i < lRounds; ++i) {
                size_t sizetBytes = static_cast<size_t>(i % 300 + 1);
                auto *pu8 = static_cast<uint8_t *>(OsMemAlloc(sizetBytes, __FILE__, __LINE__, OS_LOGFLAG_NORMAL));
                alFailures[t] += pu8 == nullptr || !AllZero(pu8, sizetBytes + 64);
                pu8[0] = static_cast<uint8_t>(t + 1);
                // Every fourth block goes to the next thread's inbox, so a thread other than the
                // one that allocated it frees it.
                if (i % 4 == 0) {
                    Inbox &inbox = ainbox[(t + 1) % lThreads];
                    std::lock_guard<std::mutex> guard(inbox.mutex);
                    inbox.apu8.push_back(pu8);
                } else {
                    apu8Own.push_back(pu8);
                }
                // At 16 own blocks: check each still carries the thread's mark, free them, then
                // free whatever the inbox holds.
                if (apu8Own.size() == 16) {
                    for (uint8_t *pu8Old : apu8Own) {
                        alFailures[t] += pu8Old[0] != t + 1;
                        OsMemFree(pu8Old, __FILE__, __LINE__, OS_LOGFLAG_NORMAL);
                    }
                    apu8Own.clear();
                    std::vector<uint8_t *> apu8Given;
                    {
                        std::lock_guard<std::mutex> guard(ainbox[t].mutex);
                        // The swap under the lock takes the whole inbox at once; the frees run
                        // outside the lock.
                        apu8Given.swap(ainbox[t].apu8);
                    }
                    for (uint8_t *pu8Given : apu8Given) {
                        OsMemFree(pu8Given, __FILE__, __LINE__, OS_LOGFLAG_NORMAL);
                    }
                }
            }
            for (uint8_t *pu8Old : apu8Own) {
                OsMemFree(pu8Old, __FILE__, __LINE__, OS_LOGFLAG_NORMAL);
            }
        });
    }
    for (auto &thread : athreads) {
        thread.join();
    }
    blDone.store(true);
    threadWhole.join();
    size_t sizetLeft = 0;
    // Blocks handed over after their receiver's last drain are freed here.
    for (Inbox &inbox : ainbox) {
        for (uint8_t *pu8 : inbox.apu8) {
            OsMemFree(pu8, __FILE__, __LINE__, OS_LOGFLAG_NORMAL);
            ++sizetLeft;
        }
    }
    for (int t = 0; t <= lThreads; ++t) {
        EXPECT_EQ(alFailures[t], 0) << "thread " << t;
    }
    // No free missed its record, whichever thread freed the block.
    EXPECT_EQ(Count("Can't find managed item"), 0u);

    // The whole-lock thread's registrations count too: AC and FC grew by the
    // same number, which only their difference shows.
    Debug(1);
    void *pv = OsMemAlloc(10, __FILE__, __LINE__, OS_LOGFLAG_NORMAL);
    g_posmem->OsMemDump(nullptr);
    std::vector<std::string> aszTexts = MemTexts();
    ASSERT_EQ(aszTexts.size(), 4u);
    std::smatch match;
    ASSERT_TRUE(std::regex_match(aszTexts[0], match,
                                 std::regex(R"(mem>>> m\+   AD:\*   SZ:74 +AC:(\d+) +FC:(\d+) +CC:1 +CB:74 +PB:(\d+) +FN:)")))
        << aszTexts[0];
    // AC − FC = 1: only the block just allocated is live, and the external registrations raised
    // both counters alike.
    EXPECT_EQ(std::stoll(match[1]) - std::stoll(match[2]), 1);
    // At least 8 × 3000 worker blocks plus this one: 24001.
    EXPECT_GE(std::stoll(match[1]), static_cast<long long>(lThreads) * lRounds + 1);
    // The largest worker block is 300 + 64 = 364 bytes, so the peak is at least that.
    EXPECT_GE(std::stoll(match[3]), 364) << "the largest block, at least";
    EXPECT_EQ(aszTexts[1], "mem>>> OsMemDump begin...");
    // The new block sitting in slot 0000 shows the lowest slot came free again after all the
    // threads.
    EXPECT_EQ(aszTexts[2].substr(0, 30), "mem>>> 0000       malloc *(*) ") << "the lowest slot, and only it";
    EXPECT_EQ(aszTexts[3], "mem>>> OsMemDump end...");
    OsMemFree(pv, __FILE__, __LINE__, OS_LOGFLAG_NORMAL);
}

TEST_F(OsMemLogTest, ManagerBlockIsHandedOverAtOnce)
{
    Debug(1);
    Start(OS_MEM_METHOD_GLOBALALLOC);
    OsMemCfgSetForceUseGlobalAlloc(1);
    ASSERT_EQ(g_posmem->OsMemSetDsm(FakeDsm::Alloc, FakeDsm::Free, FakeDsm::Lock, FakeDsm::Unlock), OS_STS_SUCCESS);
    // With entry points and setting 1 the block comes from FakeDsm::Alloc, carrying a function
    // name.
    void *pv = OsMemAlloc(20, __FILE__, __LINE__, OS_LOGFLAG_DSM | OS_LOGFLAG_NORMAL, 1, "Twain");
    // The ".+" trace shows 20 bytes without spares, and the "d-*" trace right after shows it
    // handed over: FC 1, CC 0, CB 0, peak 20.
    const std::vector<std::string> aszExpected = {
        "mem>>> using DSM...",
        "mem>>> .+   AD:*   SZ:20         AC:1       FC:0       CC:1       CB:20         PB:20         FN:Twain",
        "mem>>> d-*  AD:*   SZ:20         AC:1       FC:1       CC:0       CB:0          PB:20         FN:Twain",
    };
    EXPECT_EQ(MemTexts(), aszExpected);
    g_posmem->OsMemFreeForeign(pv, __FILE__, __LINE__, OS_LOGFLAG_NORMAL, 1);
    // The foreign free leaves one short trace naming only the address.
    EXPECT_EQ(MemTexts().back(), "mem>>> x   AD:* ");
}

TEST_F(OsMemLogTest, SetDsmSaysWhatItDid)
{
    Start(OS_MEM_METHOD_GLOBALALLOC);
    // A null entry point is refused with a line.
    EXPECT_EQ(g_posmem->OsMemSetDsm(nullptr, FakeDsm::Free, FakeDsm::Lock, FakeDsm::Unlock), OS_STS_FAIL);
    // Setting still 0: the entry points are not kept, and a line says the global family is used.
    g_posmem->OsMemSetDsm(FakeDsm::Alloc, FakeDsm::Free, FakeDsm::Lock, FakeDsm::Unlock);
    OsMemCfgSetForceUseGlobalAlloc(1);
    // Setting 1: they are kept, but the line saying so appears only while debugging, which is off
    // here.
    g_posmem->OsMemSetDsm(FakeDsm::Alloc, FakeDsm::Free, FakeDsm::Lock, FakeDsm::Unlock);
    const std::vector<std::string> aszExpected = {
        "mem>>> null argument...",
        "mem>>> not using DSM (using GlobalAlloc)...",
    };
    EXPECT_EQ(MemTexts(), aszExpected) << "\"using DSM\" only when debugging";
}

TEST_F(OsMemLogTest, FailedAllocationDumpsTheTableAndNamesTheCaller)
{
    Start(OS_MEM_METHOD_MALLOC);
    void *pv = OsMemAlloc(100, __FILE__, __LINE__, OS_LOGFLAG_NORMAL);
    char achShared[8] = {};
    // A memory-map record with a path as its name and a record of the unknown type 42, both to
    // show in the dump.
    ASSERT_NE(TrackByHand(achShared, OS_MEMTYPE_MEMORYMAP, "/dev/shm/zvs.block"), nullptr);
    char achOdd[8] = {};
    ASSERT_NE(TrackByHand(achOdd, static_cast<eosmemtype>(42), ""), nullptr);
    const int lLine = __LINE__ + 1;
    // SIZE_MAX − 10 plus 64 spare bytes overflows, so the request is refused; the text shows the
    // request as asked, 2^64 − 11 on a 64-bit size_t.
    EXPECT_EQ(OsMemAlloc(SIZE_MAX - 10, "/src/Big.cpp", lLine, OS_LOGFLAG_NORMAL), nullptr);
    std::vector<LogLine> alines = MemLines();
    // A failed allocation dumps every live record: slot, type name or number, address, sizes,
    // offset, view and the name in angle brackets.
    const std::vector<std::string> aszExpected = {
        "mem>>> a_sizetBytes is too large...18446744073709551605",
        "mem>>> Error occurred here...",
        "mem>>> OsMemDump begin...",
        "mem>>> 0000       malloc *(*) s:164 o:0 v:164 f:* m:* <>",
        "mem>>> 0001    memorymap *(*) s:10 o:0 v:10 f:* m:* </dev/shm/zvs.block>",
        "mem>>> 0002           42 *(*) s:10 o:0 v:10 f:* m:* <>",
        "mem>>> OsMemDump end...",
    };
    EXPECT_EQ(MemTexts(), aszExpected);
    // The report lands in the current folder without a configuration.
    const std::vector<std::string> aszReports = OsTestNamesStartingWith(Dir(), "ZvsMemCrash_");
    // Exactly one report file with the prefix the test looks for lands in Dir(), opening with its
    // fixed heading.
    ASSERT_EQ(aszReports.size(), 1u);
    EXPECT_EQ(OsTestReadFile(PathOf(aszReports[0])).rfind("ZVS Memory Dump (", 0), 0u);
    ASSERT_GE(alines.size(), 2u);
    // The second line names the caller's file, "/src/Big.cpp" shown as "big", with the call's
    // line.
    EXPECT_EQ(alines[1].szBase, "big");
    EXPECT_EQ(alines[1].lLine, lLine);
    EXPECT_EQ(alines[1].chLevel, 'A');

    size_t sizetBefore = alines.size();
    // A dump for one address lists only that record.
    g_posmem->OsMemDump(achShared);
    std::vector<std::string> aszTexts = MemTexts();
    EXPECT_EQ(std::vector<std::string>(aszTexts.begin() + static_cast<std::ptrdiff_t>(sizetBefore), aszTexts.end()),
              (std::vector<std::string>{"mem>>> OsMemDump begin...",
                                        "mem>>> 0001    memorymap *(*) s:10 o:0 v:10 f:* m:* </dev/shm/zvs.block>",
                                        "mem>>> OsMemDump end..."}));

    // A shared record with no mapping behind it only leaves the table.
    OsMemFree(achShared, __FILE__, __LINE__, OS_LOGFLAG_NORMAL);
    OsMemSettings osmemsettings = {};
    // The record is gone.
    EXPECT_NE(g_posmem->OsMemGetSettings(achShared, &osmemsettings, 1), OS_STS_SUCCESS);
    OsMemFree(achOdd, __FILE__, __LINE__, OS_LOGFLAG_NORMAL);
    // Freeing the type-42 record reports the unknown type once.
    EXPECT_EQ(Count("mem>>> Unrecognized eosmemtype...42"), 1u);
    OsMemFree(pv, __FILE__, __LINE__, OS_LOGFLAG_NORMAL);
}

TEST_F(OsMemLogTest, DumpOfAnEmptyTableHasOnlyItsFrame)
{
    Start(OS_MEM_METHOD_MALLOC);
    void *pv = OsMemAlloc(100, __FILE__, __LINE__, OS_LOGFLAG_NORMAL);
    OsMemFree(pv, __FILE__, __LINE__, OS_LOGFLAG_NORMAL);
    g_posmem->OsMemDump(nullptr);
    EXPECT_EQ(MemTexts(), (std::vector<std::string>{"mem>>> OsMemDump begin...", "mem>>> OsMemDump end..."}));
}

// Linux cannot walk the C library's heaps; the stand-in checks the tracker's
// own table, and only with the heap-check bit.
TEST_F(OsMemLogTest, HeapCheckRunsOnlyWithItsBitAndFindsAWrittenOverTable)
{
    Start(OS_MEM_METHOD_MALLOC);
    char ach[8] = {};
    OsMemRecord *posmemrecord = TrackByHand(ach, OS_MEMTYPE_EXTERNAL, "");
    ASSERT_NE(posmemrecord, nullptr);
    for (uint32_t u32Debug : {0u, 1u, static_cast<uint32_t>(OS_LOGDEBUG_HEAPCHECK)}) {
        Debug(u32Debug);
        void *pv = OsMemAlloc(10, __FILE__, __LINE__, OS_LOGFLAG_NORMAL);
        OsMemFree(pv, __FILE__, __LINE__, OS_LOGFLAG_NORMAL);
        // A sound table passes and the check returns 1.
        EXPECT_EQ(g_posmem->OsMemHeapValidate(__FILE__, __LINE__), 1);
    }
    EXPECT_EQ(Count("HeapValidate"), 0u) << "a sound table passes";

    // An unknown type written into a record makes the table fail the check.
    posmemrecord->eosType = static_cast<eosmemtype>(42);
    for (uint32_t u32Debug : {0u, 1u}) {
        Debug(u32Debug);
        void *pv = OsMemAlloc(10, __FILE__, __LINE__, OS_LOGFLAG_NORMAL);
        OsMemFree(pv, __FILE__, __LINE__, OS_LOGFLAG_NORMAL);
        // Without the heap-check bit neither the allocation, the free nor the explicit call checks
        // anything.
        g_posmem->OsMemHeapValidate(__FILE__, __LINE__);
    }
    EXPECT_EQ(Count("HeapValidate"), 0u) << "nothing runs without the bit";

    Debug(OS_LOGDEBUG_HEAPCHECK);
    void *pv = OsMemAlloc(10, __FILE__, __LINE__, OS_LOGFLAG_NORMAL);
    // With the bit, allocation and free each check before and after, and the explicit call checks
    // once: five failures in all, while the call still returns 1.
    OsMemFree(pv, "/src/Checker.cpp", 77, OS_LOGFLAG_NORMAL);
    EXPECT_EQ(g_posmem->OsMemHeapValidate(__FILE__, __LINE__), 1);
    std::vector<LogLine> alines = MemLines();
    std::vector<std::string> aszFailures;
    for (size_t i = 0; i < alines.size(); ++i) {
        if (alines[i].szText.find("HeapValidate") == std::string::npos) {
            continue;
        }
        aszFailures.push_back(alines[i].szText);
        ASSERT_LT(i + 1, alines.size());
        // Each failure is followed by the caller's place.
        EXPECT_EQ(alines[i + 1].szText, "mem>>> The error occurred here...");
    }
    const std::vector<std::string> aszExpected = {
        "mem>>> HeapValidate before allocation failed...", "mem>>> HeapValidate after allocation failed...",
        "mem>>> HeapValidate before free failed...",       "mem>>> HeapValidate after free failed...",
        "mem>>> HeapValidate failed...",
    };
    EXPECT_EQ(aszFailures, aszExpected);
    EXPECT_EQ(Count("The error occurred here"), 5u);
    // The record gets its type back before the test ends.
    posmemrecord->eosType = OS_MEMTYPE_EXTERNAL;
}

TEST_F(OsMemLogTest, QueriesAndAccessExplainTheirFailures)
{
    Start(OS_MEM_METHOD_GLOBALALLOC);
    void *pvOrdinary = OsMemAlloc(10, __FILE__, __LINE__, OS_LOGFLAG_NORMAL);
    OsMemSettings osmemsettings;
    struct Case {
        const char *szName;
        std::function<void()> fn;
        const char *szLine;
    };
    // Each call must end with its own failure line at 'A': the missed address is masked, the
    // missed name shown in angle brackets, and the non-virtual block's line carries its type
    // number.
    const Case acases[] = {
        {"not found", [&] { g_posmem->OsMemGetSettings(this, &osmemsettings, 0); },
         "mem>>> Manage didn't find mapping...*"},
        {"name not found", [&] { g_posmem->OsMemGetSettingsByName("nope", &osmemsettings, 0); },
         "mem>>> Manage didn't find mapping...<nope>"},
        {"null address", [&] { g_posmem->OsMemGetSettings(nullptr, &osmemsettings, 0); },
         "mem>>> a_pvMem is NULL..."},
        {"null name", [&] { g_posmem->OsMemGetSettingsByName(nullptr, &osmemsettings, 0); },
         "mem>>> a_szFile is NULL..."},
        {"null settings", [&] { g_posmem->OsMemGetSettings(pvOrdinary, nullptr, 0); },
         "mem>>> a_posmemsettings is NULL..."},
        {"unmanaged access", [&] { g_posmem->OsMemSetAccess(this, OS_MEMACCESS_READONLY); },
         "mem>>> SetAccess on unmanaged handle..."},
        {"not virtual", [&] { g_posmem->OsMemSetAccess(pvOrdinary, OS_MEMACCESS_READONLY); },
         "mem>>> Unrecognized memtype...2"},
        {"null handle", [&] { g_posmem->OsMemLock(nullptr); }, "mem>>> a_handle is null..."},
        {"unknown kind", [&] { g_posmem->Manage(this, nullptr, nullptr, static_cast<eosmemtracker>(7)); },
         "mem>>> Unrecognized a_eosmemtracker...7"},
        {"remove unknown", [&] { g_posmem->Manage(this, nullptr, nullptr, OS_MEMTRACKER_REMOVE); },
         "mem>>> Failed to find address..."},
    };
    for (const Case &c : acases) {
        c.fn();
        std::vector<LogLine> alines = MemLines();
        ASSERT_FALSE(alines.empty()) << c.szName;
        EXPECT_EQ(alines.back().szText, c.szLine) << c.szName;
        EXPECT_EQ(alines.back().chLevel, 'A') << c.szName;
    }

    // Quiet lookups trace only while debugging.
    size_t sizetBefore = MemLines().size();
    // Quiet and not debugging: no line at all.
    g_posmem->OsMemGetSettings(this, &osmemsettings, 1);
    EXPECT_EQ(MemLines().size(), sizetBefore);
    Debug(1);
    // Quiet while debugging: a trace marks the miss as expected.
    g_posmem->OsMemGetSettingsByName("nope", &osmemsettings, 1);
    EXPECT_EQ(MemTexts().back(), "mem>>> Manage didn't find mapping (this is okay)...<nope>");
    OsMemFree(pvOrdinary, __FILE__, __LINE__, OS_LOGFLAG_NORMAL);
}

TEST_F(OsMemLogTest, CallsWithoutAManagerSaySo)
{
    const int lLine = __LINE__ + 1;
    // With no manager the call fails with a line saying so, then one naming the caller's file,
    // "/src/Early.cpp" shown as "early", and its line.
    EXPECT_EQ(OsMemAlloc(16, "/src/Early.cpp", lLine, OS_LOGFLAG_NORMAL), nullptr);
    std::vector<LogLine> alines = MemLines();
    ASSERT_EQ(alines.size(), 2u);
    EXPECT_EQ(alines[0].szText, "mem>>> g_posmem is null...");
    EXPECT_EQ(alines[1].szText, "mem>>> Error occurred here...");
    EXPECT_EQ(alines[1].szBase, "early");
    EXPECT_EQ(alines[1].lLine, lLine);
}
