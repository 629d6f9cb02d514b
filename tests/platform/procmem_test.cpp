/*
 * Tests the process-memory helpers. These cover the memory counters and the stack size of a
 * thread. They also cover reading a keyed number from a proc-style text, listing resident pages
 * with their protection flags, and listing loaded modules. Working-set entries are page addresses
 * with flag bits in the low part, split apart by OS_PLATWS_PAGEMASK. ProcMemTestEntries queries
 * them and keeps the entries inside one mapping, giving each as an offset from the mapping's start
 * combined with its flags. The query either fills the room it is given or returns a count of all
 * entries. Callers size their buffer from OsPlatWorkingSetCount and must allow for the estimate
 * running short.
 */
#include "procmem.h"
#include "os_testenv.h"

#include <gtest/gtest.h>
#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <pthread.h>
#include <sys/mman.h>
#include <string>
#include <unistd.h>
#include <vector>

TEST(ProcMem, CountersSeeTouchedMemory)
{
    // 32 MiB is written byte by byte, so every page is resident and the working set must be at
    // least that size.
    constexpr size_t SIZET_TOUCH = 32u << 20;
    std::vector<char> achTouched(SIZET_TOUCH);
    memset(achTouched.data(), 1, achTouched.size());
    OsPlatProcessMemoryCounters counters;
    ASSERT_EQ(OsPlatGetProcessMemoryInfo(&counters), OS_STS_SUCCESS);
    EXPECT_GT(counters.u32PageFaultCount, 0u);
    EXPECT_GE(counters.u64WorkingSetSize, SIZET_TOUCH);
    // Peak working set is checked only against half the current size, not against the full size.
    EXPECT_GE(counters.u64PeakWorkingSetSize, counters.u64WorkingSetSize / 2);
    // Pagefile usage is expected to cover at least the working set.
    EXPECT_GE(counters.u64PagefileUsage, counters.u64WorkingSetSize);
    EXPECT_GE(counters.u64PeakPagefileUsage, counters.u64PagefileUsage);
    EXPECT_EQ(OsPlatGetProcessMemoryInfo(nullptr), OS_STS_BADARG);
}

TEST(ProcMem, StackSizeIsTheThreadsOwn)
{
    EXPECT_GT(OsPlatGetThreadStackSize(), 0u);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // 512 KiB is set explicitly so that the new thread's reported stack size can be compared
    // exactly.
    ASSERT_EQ(pthread_attr_setstacksize(&attr, 512 * 1024), 0);
    uint64_t u64Size = 0;
    pthread_t thread;
    ASSERT_EQ(pthread_create(
                  &thread, &attr,
                  [](void *a_pvSize) -> void * {
                      *static_cast<uint64_t *>(a_pvSize) = OsPlatGetThreadStackSize();
                      return nullptr;
                  },
                  &u64Size),
              0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
    EXPECT_EQ(u64Size, 512u * 1024);
}

class ProcText : public OsTestEnv {};

TEST_F(ProcText, ReadNumberFindsKeyedLinesWithinTheBound)
{
    std::string szPath = PathOf("status");
    // The key must be followed by blanks and ':' only; the bound of 16 KiB
    // hides what lies behind it.
    std::ofstream(szPath) << "model name\t: Some CPU\nmodel\t\t: 85\nVmRSS:\t  1234 kB\n"
                          << std::string(16384, 'x') << "\nLate: 9\n";
    struct Case {
        const char *szKey;
        EOSSTS eosstsExpected;
        uint64_t u64Expected;
    };
    // "model" matches the line whose key is "model" plus tabs, and skips "model name". "Vm" does
    // not match "VmRSS". "Late" lies past the 16384 filler bytes, beyond the bound.
    const Case acase[] = {
        {"model", OS_STS_SUCCESS, 85},
        {"VmRSS", OS_STS_SUCCESS, 1234},
        {"Vm", OS_STS_NOTFOUND, 0},
        {"Late", OS_STS_NOTFOUND, 0},
    };
    for (const Case &c : acase) {
        uint64_t u64Value = 0;
        EXPECT_EQ(OsPlatProcReadNumber(szPath.c_str(), c.szKey, &u64Value), c.eosstsExpected) << c.szKey;
        // On OS_STS_NOTFOUND the value stays at the 0 set before the call.
        EXPECT_EQ(u64Value, c.u64Expected) << c.szKey;
    }
    uint64_t u64Value = 0;
    EXPECT_EQ(OsPlatProcReadNumber(PathOf("missing").c_str(), "x", &u64Value), OS_STS_FILENOTFOUND);
}

namespace {

// The page size is assumed to be 4096 for the offsets the tests expect.
constexpr size_t PROCMEMTEST_PAGE = 4096;

// The working-set entries of the pages in [a_pv, a_pv + a_sizet).
std::vector<uint64_t> ProcMemTestEntries(const void *a_pv, size_t a_sizet)
{
    size_t sizetCount = 0;
    // The count is only an estimate. The vector is given twice the count plus 4096 entries,
    // because allocating it and running the query can add pages between count and query.
    EXPECT_EQ(OsPlatWorkingSetCount(UINT64_MAX, &sizetCount), OS_STS_SUCCESS);
    std::vector<uint64_t> au64Entry(sizetCount * 2 + 4096);
    EXPECT_EQ(OsPlatQueryWorkingSet(UINT64_MAX, au64Entry.data(), au64Entry.size(), &sizetCount), OS_STS_SUCCESS);
    EXPECT_LE(sizetCount, au64Entry.size());
    // The returned count can exceed the room given, so it is clamped before resizing.
    au64Entry.resize(std::min(sizetCount, au64Entry.size()));
    uint64_t u64Start = reinterpret_cast<uintptr_t>(a_pv);
    std::vector<uint64_t> au64Found;
    for (uint64_t u64Entry : au64Entry) {
        uint64_t u64Page = u64Entry & OS_PLATWS_PAGEMASK;
        if (u64Page >= u64Start && u64Page < u64Start + a_sizet) {
            // Subtracting the start leaves the offset combined with the flags. For example, the
            // third page of a read-write mapping gives 8192 | OS_PLATWS_READWRITE.
            au64Found.push_back(u64Entry - u64Start);
        }
    }
    return au64Found;
}

} // namespace

class ProcWorkingSet : public OsTestEnv {};

TEST_F(ProcWorkingSet, ResidentPagesCarryTheirRegionsProtection)
{
    OsTestWriteFile(PathOf("pages.bin"), std::string(4 * PROCMEMTEST_PAGE, 'p'));
    int hFile = open(PathOf("pages.bin").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(hFile, 0);
    struct Case {
        const char *pszWhat;
        int lFlags;
        bool blFile;
        bool blWrite;
        int lProtectAfter; // -1: left as mapped
        uint64_t u64Flags;
    };
    const Case acase[] = {
        {"private", MAP_PRIVATE | MAP_ANONYMOUS, false, true, -1, OS_PLATWS_READWRITE},
        {"shared", MAP_SHARED | MAP_ANONYMOUS, false, true, -1, OS_PLATWS_READWRITE | OS_PLATWS_SHARED},
        {"read-only", MAP_PRIVATE | MAP_ANONYMOUS, false, true, PROT_READ, OS_PLATWS_READONLY},
        {"executable", MAP_PRIVATE | MAP_ANONYMOUS, false, true, PROT_READ | PROT_EXEC, OS_PLATWS_EXECUTEREAD},
        {"guard", MAP_PRIVATE | MAP_ANONYMOUS, false, true, PROT_NONE, OS_PLATWS_GUARD},
        {"file copy", MAP_PRIVATE, true, true, -1, OS_PLATWS_COPYONWRITE},
        {"file read", MAP_PRIVATE, true, false, PROT_READ, OS_PLATWS_READONLY},
    };
    for (const Case &testcase : acase) {
        // Four pages, of which the first and the third are touched.
        const size_t sizetMap = 4 * PROCMEMTEST_PAGE;
        // Each mapping starts read-write so the touches below can succeed, and mprotect then gives
        // it the protection being tested.
        char *pchMap = static_cast<char *>(mmap(nullptr, sizetMap, PROT_READ | PROT_WRITE, testcase.lFlags,
                                                testcase.blFile ? hFile : -1, 0));
        ASSERT_NE(pchMap, MAP_FAILED) << testcase.pszWhat;
        for (size_t sizetPage : {0, 2}) {
            char *pch = pchMap + sizetPage * PROCMEMTEST_PAGE;
            if (testcase.blWrite) {
                *pch = 1;
            } else {
                // For a read-only file mapping the page is read through a volatile pointer, so the
                // load is not optimised away and the page becomes resident.
                EXPECT_EQ(*static_cast<volatile char *>(pch), 'p');
            }
        }
        if (testcase.lProtectAfter >= 0) {
            ASSERT_EQ(mprotect(pchMap, sizetMap, testcase.lProtectAfter), 0);
        }
        // A file's page may be resident in the cache without being touched.
        std::vector<uint64_t> au64Found = ProcMemTestEntries(pchMap, testcase.blFile ? PROCMEMTEST_PAGE : sizetMap);
        std::vector<uint64_t> au64Expected = {testcase.u64Flags};
        if (!testcase.blFile) {
            // Anonymous mappings expect exactly the touched pages 0 and 2, with their offsets and
            // flags. The untouched pages 1 and 3 must be absent.
            au64Expected.push_back(2 * PROCMEMTEST_PAGE | testcase.u64Flags);
        }
        EXPECT_EQ(au64Found, au64Expected) << testcase.pszWhat;
        munmap(pchMap, sizetMap);
    }
    close(hFile);
}

TEST_F(ProcWorkingSet, ATerabyteReservationIsNotWalked)
{
    struct Case {
        size_t sizetMap;
        size_t sizetExpected;
    };
    const Case acase[] = {
        {16 * PROCMEMTEST_PAGE, 1},
        {size_t{1} << 40, 0},
    };
    for (const Case &testcase : acase) {
        // MAP_NORESERVE lets a 1 TiB mapping be created without committing memory for it. Where
        // even that fails, the test is skipped.
        char *pchMap = static_cast<char *>(mmap(nullptr, testcase.sizetMap, PROT_READ | PROT_WRITE,
                                                MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0));
        if (pchMap == MAP_FAILED) {
            GTEST_SKIP() << "no room for a reservation of " << testcase.sizetMap << " bytes";
        }
        // Only the middle page is touched, so a walk of the region would report exactly one entry.
        pchMap[testcase.sizetMap / 2] = 1;
        // The 16-page region reports its one touched page, while the 1 TiB region reports none
        // even though its middle page is resident.
        EXPECT_EQ(ProcMemTestEntries(pchMap, testcase.sizetMap).size(), testcase.sizetExpected) << testcase.sizetMap;
        munmap(pchMap, testcase.sizetMap);
    }
}

TEST_F(ProcWorkingSet, QueryFillsTheRoomAndCountsTheRest)
{
    size_t sizetAll = 0;
    // With no array and no room, the query returns just the total count.
    ASSERT_EQ(OsPlatQueryWorkingSet(UINT64_MAX, nullptr, 0, &sizetAll), OS_STS_SUCCESS);
    ASSERT_GT(sizetAll, 8u);
    size_t sizetEstimate = 0;
    ASSERT_EQ(OsPlatWorkingSetCount(UINT64_MAX, &sizetEstimate), OS_STS_SUCCESS);
    EXPECT_GT(sizetEstimate, 0u);

    std::vector<uint64_t> au64Entry(8, 0);
    size_t sizetCount = 0;
    ASSERT_EQ(OsPlatQueryWorkingSet(UINT64_MAX, au64Entry.data(), au64Entry.size(), &sizetCount), OS_STS_SUCCESS);
    // With room for 8, the count reports the total beyond those 8, and the 8 entries returned are
    // sorted.
    EXPECT_GT(sizetCount, au64Entry.size());
    EXPECT_TRUE(std::is_sorted(au64Entry.begin(), au64Entry.end()));

    // Nothing at or above the limit.
    uint64_t u64Limit = (au64Entry[4] & OS_PLATWS_PAGEMASK);
    // Because the entries are sorted, entries 0 to 3 lie below the page of entry 4. A limit at
    // that page must therefore return exactly those four entries.
    std::vector<uint64_t> au64Below(8, 0);
    ASSERT_EQ(OsPlatQueryWorkingSet(u64Limit, au64Below.data(), au64Below.size(), &sizetCount), OS_STS_SUCCESS);
    EXPECT_EQ(sizetCount, 4u);
    EXPECT_TRUE(std::equal(au64Below.begin(), au64Below.begin() + 4, au64Entry.begin()));

    // A null array with nonzero room is refused, as is a null count.
    EXPECT_EQ(OsPlatQueryWorkingSet(UINT64_MAX, nullptr, 1, &sizetCount), OS_STS_BADARG);
    EXPECT_EQ(OsPlatWorkingSetCount(UINT64_MAX, nullptr), OS_STS_BADARG);
}

TEST(ProcModules, ListTheProgramFirstWithItsLoadedExtent)
{
    std::vector<OsPlatModuleInfo> aosmoduleinfo(64);
    size_t sizetCount = 0;
    ASSERT_EQ(OsPlatEnumProcessModules(aosmoduleinfo.data(), aosmoduleinfo.size(), &sizetCount), OS_STS_SUCCESS);
    ASSERT_GE(sizetCount, 2u);
    char szProgram[4096] = {};
    ASSERT_GT(readlink("/proc/self/exe", szProgram, sizeof(szProgram) - 1), 0);
    // The program itself comes first, under the path that /proc/self/exe links to.
    EXPECT_STREQ(aosmoduleinfo[0].szPath, szProgram);
    // This very function lies inside the program's extent.
    uint64_t u64Here = reinterpret_cast<uintptr_t>(&OsPlatEnumProcessModules);
    // The function's address must fall inside the first module's base and size.
    EXPECT_GE(u64Here, aosmoduleinfo[0].u64Base);
    EXPECT_LT(u64Here, aosmoduleinfo[0].u64Base + aosmoduleinfo[0].u64Size);
    // Only the entries that were filled are searched for the C library, at most 64 of them.
    EXPECT_TRUE(std::any_of(
        aosmoduleinfo.begin(), aosmoduleinfo.begin() + static_cast<std::ptrdiff_t>(std::min<size_t>(sizetCount, 64)),
        [](const OsPlatModuleInfo &a_osmoduleinfo) { return strstr(a_osmoduleinfo.szPath, "libc.so") != nullptr; }));

    size_t sizetAgain = 0;
    OsPlatModuleInfo osmoduleinfoFirst;
    // With room for 1, the count still reports every module, the same number as the full listing.
    ASSERT_EQ(OsPlatEnumProcessModules(&osmoduleinfoFirst, 1, &sizetAgain), OS_STS_SUCCESS);
    EXPECT_EQ(sizetAgain, sizetCount);
    // A null array with nonzero room is refused.
    EXPECT_EQ(OsPlatEnumProcessModules(nullptr, 1, &sizetAgain), OS_STS_BADARG);
}
