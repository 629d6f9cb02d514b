/*
 * Tests for the memory dump report, in three groups. Pure helpers are checked directly: the time
 * suffix put into a report's file name, the letter for each page protection value, and the search
 * for used page runs and the free gaps between them. OsMemDumpWrite is fed fixed facts and its
 * exact text is compared. Live tests dump the running process into the test's folder. Each live
 * test opens a log file and then a COsMem in SetUp, and TearDown undoes them in reverse order, so
 * log lines and the free-gap query reach both.
 */
#include "os_cosmemdump.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <regex>
#include <string>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "filereplace.h"
#include "os_cosmem.h"
#include "os_testenv.h"
#include "os_testlogfile.h"
#include "procmem.h"

namespace {

// Each map line of the report covers one window of 64 pages, 0x40000 bytes. Page 0x80 at 0x80000
// therefore falls in window 2, whose line is headed 0x80000.
constexpr uint64_t MEMDUMPTEST_PAGE = 4096;
constexpr uint64_t MEMDUMPTEST_WINDOW = 64 * MEMDUMPTEST_PAGE;

// Pointers are formatted with %p, as the report prints them, so expected text does not depend on
// how the C library spells an address, null included.
std::string MemDumpTestPointer(uint64_t a_u64Address)
{
    char szText[32];
    snprintf(szText, sizeof(szText), "%p", reinterpret_cast<void *>(static_cast<uintptr_t>(a_u64Address)));
    return szText;
}

// A fixed time. 14:03:09.042 becomes the name suffix "140309042": hour, minute and second in two
// digits each, then milliseconds in three.
OsTimeRecord MemDumpTestTime()
{
    OsTimeRecord timerecord = {};
    timerecord.u16Year = 2026;
    timerecord.u16Month = 12;
    timerecord.u16Day = 14;
    timerecord.u16Hour = 14;
    timerecord.u16Minute = 3;
    timerecord.u16Second = 9;
    timerecord.u16Milliseconds = 42;
    return timerecord;
}

TEST(OsMemDumpName, TheTimeGoesBeforeTheNamesLastDot)
{
    struct Case {
        const char *pszFolder;
        const char *pszName;
        const char *pszExpected;
    };
    // The time goes before the name's last dot, so "a.b.txt" gives "a.b_140309042.txt", and a name
    // with no dot just gets it appended. A folder without a trailing slash gets one added, and a
    // folder that already ends in one keeps it.
    const Case acase[] = {
        {"", "ZvsMemCrash.txt", "ZvsMemCrash_140309042.txt"},
        {"", "ZvsMem.txt", "ZvsMem_140309042.txt"},
        {"", "report", "report_140309042"},
        {"", "a.b.txt", "a.b_140309042.txt"},
        // The log folder holds a dot of its own, which must not take the time.
        {"/var/log.20261214140309042000", "crash", "/var/log.20261214140309042000/crash_140309042"},
        {"/var/log.1/", "ZvsMemCrash.txt", "/var/log.1/ZvsMemCrash_140309042.txt"},
    };
    const OsTimeRecord timerecord = MemDumpTestTime();
    for (const Case &testcase : acase) {
        char szPath[512];
        // szPath has room for every case here, so no case exercises truncation.
        OsMemDumpFileName(testcase.pszFolder, testcase.pszName, &timerecord, szPath, sizeof(szPath));
        EXPECT_STREQ(szPath, testcase.pszExpected) << testcase.pszFolder << " + " << testcase.pszName;
    }
}

// Only the low protection bits pick the letter, and OS_PLATWS_SHARED turns it uppercase. The
// exception is 13, which stays 'c' when shared.
TEST(OsMemDumpLetter, FollowsTheProtectionTable)
{
    // Protection values, and their letters for a private and a shared page.
    const std::vector<std::pair<std::vector<uint64_t>, std::pair<char, char>>> acase = {
        {{0, 8, 16, 24}, {'?', '?'}},
        {{1, 9}, {'r', 'R'}},
        {{2, 3, 6, 7, 10, 11, 14, 15}, {'x', 'X'}},
        {{4, 12}, {'w', 'W'}},
        {{5}, {'c', 'C'}},
        {{13}, {'c', 'c'}},
        {{17, 18, 23, 25, 31}, {'g', 'G'}},
    };
    for (const auto &testcase : acase) {
        for (uint64_t u64Protection : testcase.first) {
            // The address part is page aligned, so OR-ing in the value sets only the low flag bits
            // and leaves the address intact.
            uint64_t u64Entry = 0x7f0000001000 | u64Protection;
            EXPECT_EQ(OsMemDumpPageLetter(u64Entry), testcase.second.first) << u64Protection;
            EXPECT_EQ(OsMemDumpPageLetter(u64Entry | OS_PLATWS_SHARED), testcase.second.second) << u64Protection;
        }
    }
}

// Pages given as (first page number, page count) runs, each with flags 4.
std::vector<uint64_t> MemDumpTestPages(const std::vector<std::pair<uint64_t, uint64_t>> &a_aruns)
{
    std::vector<uint64_t> au64Entry;
    for (const auto &run : a_aruns) {
        for (uint64_t u64Page = 0; u64Page < run.second; ++u64Page) {
            // Each entry is the page's address with the read/write flags in its low bits.
            au64Entry.push_back((run.first + u64Page) * MEMDUMPTEST_PAGE | OS_PLATWS_READWRITE);
        }
    }
    return au64Entry;
}

// The limit is page 64, so the 5-page run that starts there must be ignored.
TEST(OsMemDumpChunks, RunsAndGapsCountBothEndPages)
{
    // Runs of 3, 1 and 2 pages; the run at the limit is not looked at.
    std::vector<uint64_t> au64Entry = MemDumpTestPages({{1, 3}, {16, 1}, {32, 2}, {64, 5}});
    OsMemChunks osmemchunks;
    // Used chunks run from a run's first page address to its last page address. Free chunks lie
    // only between two runs: nothing before page 1 and nothing between page 33 and the limit is
    // counted.
    OsMemDumpFindChunks(au64Entry.data(), au64Entry.size(), 64 * MEMDUMPTEST_PAGE, &osmemchunks);

    EXPECT_EQ(osmemchunks.lUsed, 3);
    EXPECT_EQ(osmemchunks.lFree, 2);
    // Used chunks come largest first. The 3-page run has u64End at its last page (page 3), not one
    // past it.
    const OsMemChunk aosmemchunkUsed[] = {
        {1 * MEMDUMPTEST_PAGE, 3 * MEMDUMPTEST_PAGE, 3 * MEMDUMPTEST_PAGE},
        {32 * MEMDUMPTEST_PAGE, 33 * MEMDUMPTEST_PAGE, 2 * MEMDUMPTEST_PAGE},
        {16 * MEMDUMPTEST_PAGE, 16 * MEMDUMPTEST_PAGE, 1 * MEMDUMPTEST_PAGE},
    };
    // Gap sizes count both bordering run pages. Pages 3 to 16 give 16 - 3 + 1 = 14 pages, and
    // pages 16 to 32 give 17 pages, which is why 17 comes first.
    const OsMemChunk aosmemchunkFree[] = {
        {16 * MEMDUMPTEST_PAGE, 32 * MEMDUMPTEST_PAGE, 17 * MEMDUMPTEST_PAGE},
        {3 * MEMDUMPTEST_PAGE, 16 * MEMDUMPTEST_PAGE, 14 * MEMDUMPTEST_PAGE},
    };
    // Slots past the counts must be all zero.
    for (size_t sizetChunk = 0; sizetChunk < OS_MEMLIST_COUNT; ++sizetChunk) {
        OsMemChunk osmemchunkUsed = sizetChunk < 3 ? aosmemchunkUsed[sizetChunk] : OsMemChunk{};
        OsMemChunk osmemchunkFree = sizetChunk < 2 ? aosmemchunkFree[sizetChunk] : OsMemChunk{};
        EXPECT_EQ(osmemchunks.aosmemchunkUsed[sizetChunk].u64Start, osmemchunkUsed.u64Start) << sizetChunk;
        EXPECT_EQ(osmemchunks.aosmemchunkUsed[sizetChunk].u64End, osmemchunkUsed.u64End) << sizetChunk;
        EXPECT_EQ(osmemchunks.aosmemchunkUsed[sizetChunk].u64Size, osmemchunkUsed.u64Size) << sizetChunk;
        EXPECT_EQ(osmemchunks.aosmemchunkFree[sizetChunk].u64Start, osmemchunkFree.u64Start) << sizetChunk;
        EXPECT_EQ(osmemchunks.aosmemchunkFree[sizetChunk].u64End, osmemchunkFree.u64End) << sizetChunk;
        EXPECT_EQ(osmemchunks.aosmemchunkFree[sizetChunk].u64Size, osmemchunkFree.u64Size) << sizetChunk;
    }
}

TEST(OsMemDumpChunks, KeepsTheSixteenLargestLargestFirst)
{
    // Twenty runs of 1 to 20 pages in a scrambled order, one page apart.
    std::vector<std::pair<uint64_t, uint64_t>> aruns;
    uint64_t u64Page = 1;
    // Each next run starts one page after the previous run ends, leaving a single free page
    // between neighbours.
    for (uint64_t u64Pages : {7, 20, 1, 13, 2, 19, 5, 11, 3, 17, 9, 4, 15, 6, 12, 8, 18, 10, 16, 14}) {
        aruns.emplace_back(u64Page, u64Pages);
        u64Page += u64Pages + 1;
    }
    std::vector<uint64_t> au64Entry = MemDumpTestPages(aruns);
    OsMemChunks osmemchunks;
    // A page-masked UINT64_MAX acts as no limit, so all twenty runs are counted, though only
    // sixteen fit in each list.
    OsMemDumpFindChunks(au64Entry.data(), au64Entry.size(), UINT64_MAX & OS_PLATWS_PAGEMASK, &osmemchunks);

    EXPECT_EQ(osmemchunks.lUsed, 20);
    EXPECT_EQ(osmemchunks.lFree, 19);
    for (int32_t lChunk = 0; lChunk < OS_MEMLIST_COUNT; ++lChunk) {
        // The kept used sizes are 20 down to 5 pages. Every gap counts the last page of one run,
        // the free page and the first page of the next, which makes 3 pages.
        EXPECT_EQ(osmemchunks.aosmemchunkUsed[lChunk].u64Size, (20 - lChunk) * MEMDUMPTEST_PAGE) << lChunk;
        // Every gap is one free page between two run pages.
        EXPECT_EQ(osmemchunks.aosmemchunkFree[lChunk].u64Size, 3 * MEMDUMPTEST_PAGE) << lChunk;
    }
    // Equal gaps stay in address order.
    EXPECT_LT(osmemchunks.aosmemchunkFree[0].u64Start, osmemchunks.aosmemchunkFree[1].u64Start);
}

// A report written from set facts into a file of the test's folder.
class OsMemDumpWriteTest : public OsTestEnv {
protected:
    // Begin, write and Commit must come in this order. The report is read back only after the
    // commit, and each call rewrites the same report.txt with mode 0600.
    std::string Write(const OsMemDumpFacts &a_osmemdumpfacts)
    {
        OsPlatReplace osplatreplace;
        OsPlatReplaceInit(&osplatreplace);
        EXPECT_EQ(OsPlatReplaceBegin(PathOf("report.txt").c_str(), 0600, 0, &osplatreplace), OS_STS_SUCCESS);
        OsMemDumpWrite(&a_osmemdumpfacts, &osplatreplace);
        EXPECT_EQ(OsPlatReplaceCommit(&osplatreplace), OS_STS_SUCCESS);
        return OsTestReadFile(PathOf("report.txt"));
    }
};

TEST_F(OsMemDumpWriteTest, WritesEverySectionInOrder)
{
    // Pages 1 to 3 shared read-only, 5 copy-on-write, and in the next window
    // but one page 0x80 read/write.
    const uint64_t au64Entry[] = {
        1 * MEMDUMPTEST_PAGE | OS_PLATWS_READONLY | OS_PLATWS_SHARED,
        2 * MEMDUMPTEST_PAGE | OS_PLATWS_READONLY | OS_PLATWS_SHARED,
        3 * MEMDUMPTEST_PAGE | OS_PLATWS_READONLY | OS_PLATWS_SHARED,
        5 * MEMDUMPTEST_PAGE | OS_PLATWS_COPYONWRITE,
        0x80 * MEMDUMPTEST_PAGE | OS_PLATWS_READWRITE,
    };
    // Module fields are {address, size, name}. They are given out of address order so the report's
    // sorting shows.
    static OsPlatModuleInfo s_aosmoduleinfo[2] = {};
    s_aosmoduleinfo[0] = {0x9000, 4096, "/usr/lib/zebra.so"};
    s_aosmoduleinfo[1] = {0x8000, 123456, "/opt/prog"};
    OsMemDumpFacts osmemdumpfacts = {};
    osmemdumpfacts.timerecord = MemDumpTestTime();
    osmemdumpfacts.pszApplication = "/opt/prog";
    osmemdumpfacts.pszModule = "/opt/libmod.so";
    // Fields in order: load percent, total and available physical, total and available page file,
    // total and available virtual. They print as bytes divided by 10^6 with three decimals, so
    // 12345678 shows as 12.346.
    osmemdumpfacts.osplatmemorystatus = {37, 8000000000, 2500000, 9000000000, 3500000, 140737488355328, 12345678};
    osmemdumpfacts.pu64Entry = au64Entry;
    osmemdumpfacts.sizetEntries = std::size(au64Entry);
    osmemdumpfacts.u64Limit = 140737488355328;
    osmemdumpfacts.posmoduleinfo = s_aosmoduleinfo;
    osmemdumpfacts.sizetModules = 2;

    // Unfilled chunk slots print as two null pointers and 0.000 MB. There are 16 - 2 such free
    // lines and 16 - 3 such used lines.
    const std::string szNil = MemDumpTestPointer(0);
    const std::string szNoChunk = "  " + szNil + ":" + szNil + "        0.000 MB\r\n";
    std::string szFreeChunks;
    std::string szUsedChunks;
    for (int lChunk = 2; lChunk < OS_MEMLIST_COUNT; ++lChunk) {
        szFreeChunks += szNoChunk;
    }
    for (int lChunk = 3; lChunk < OS_MEMLIST_COUNT; ++lChunk) {
        szUsedChunks += szNoChunk;
    }
    const std::string szRule = "~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~\r\n";
    // Five pages make 20480 bytes, shown as 0.020 MB. The big free gap from page 5 to 0x80 is 0x80
    // - 5 + 1 = 124 pages, 507904 bytes, shown as 0.508. The two one-page used chunks keep address
    // order. Window 1 has no pages, so it gets no line, and a blank line marks the jump to window
    // 2.
    const std::string szExpected =
        "ZVS Memory Dump (2026/12/14 14:03:09.042)\r\n\r\n"
        "Application:          /opt/prog\r\n"
        "Module:               /opt/libmod.so\r\n\r\n"
        "Memory Load:          37% in use\r\n"
        "Total Physical:       8000.000 MB\r\n"
        "Total Virtual:    140737488.355 MB\r\n"
        "Total Pagefile:       9000.000 MB\r\n"
        "Avail Physical:          2.500 MB\r\n"
        "Avail Virtual:          12.346 MB\r\n"
        "Avail Pagefile:          3.500 MB\r\n"
        "Avail Extended:          0.000 MB\r\n\r\n"
        "Bytes:                   0.020 MB\r\n"
        "Pages:                       5\r\n"
        "Free Chunks:                 2\r\n"
        "Used Chunks:                 3\r\n\r\n"
        "Top 16 Largest Contiguous Free Chunks in User-Space:\r\n"
        "  " + MemDumpTestPointer(0x5000) + ":" + MemDumpTestPointer(0x80000) + "        0.508 MB\r\n"
        "  " + MemDumpTestPointer(0x3000) + ":" + MemDumpTestPointer(0x5000) + "        0.012 MB\r\n" +
        szFreeChunks + "\r\n"
        "Top 16 Largest Contiguous Used Chunks in User-Space:\r\n"
        "  " + MemDumpTestPointer(0x1000) + ":" + MemDumpTestPointer(0x3000) + "        0.012 MB\r\n"
        "  " + MemDumpTestPointer(0x5000) + ":" + MemDumpTestPointer(0x5000) + "        0.004 MB\r\n"
        "  " + MemDumpTestPointer(0x80000) + ":" + MemDumpTestPointer(0x80000) + "        0.004 MB\r\n" +
        szUsedChunks + "\r\n"
        "DLLs\r\nAddress    Size     Filename\r\n" + szRule +
        MemDumpTestPointer(0x8000) + "     123456 /opt/prog\r\n" +
        MemDumpTestPointer(0x9000) + "       4096 /usr/lib/zebra.so\r\n"
        "\r\nKey\r\n" + szRule + "\r\n"
        "r - readonly          w - read/write       x - executable\r\n"
        "c - copy-on-write     g - guard page       ? - not accessed\r\n"
        ". - free              (uppercase means it's shared)\r\n\r\n"
        "Memory Dump\r\n" + szRule + "\r\n" +
        MemDumpTestPointer(0) + " .RRR.c..........................................................\r\n"
        "\r\n" +
        MemDumpTestPointer(0x80000) + " w...............................................................\r\n";
    EXPECT_EQ(Write(osmemdumpfacts), szExpected);

    // Without modules the report ends after the chunks.
    osmemdumpfacts.posmoduleinfo = nullptr;
    std::string szShort = Write(osmemdumpfacts);
    EXPECT_EQ(szShort, szExpected.substr(0, szExpected.find("DLLs\r\n")));
}

// Page 0x3f fills the last slot of window 0 and page 0x40 the first slot of window 1, so those
// lines follow with no blank between them. Page 0xff is the last slot of window 3, under the
// 0x100-page limit. Its flags are 0, so it shows '?'.
TEST_F(OsMemDumpWriteTest, FollowingWindowsShareABlock)
{
    // Windows 0 and 1 follow each other; window 3 does not.
    const uint64_t au64Entry[] = {
        0x3f * MEMDUMPTEST_PAGE | OS_PLATWS_EXECUTEREAD,
        0x40 * MEMDUMPTEST_PAGE | OS_PLATWS_GUARD,
        0xff * MEMDUMPTEST_PAGE | 0,
    };
    OsMemDumpFacts osmemdumpfacts = {};
    osmemdumpfacts.pszApplication = "";
    osmemdumpfacts.pszModule = "";
    osmemdumpfacts.pu64Entry = au64Entry;
    osmemdumpfacts.sizetEntries = std::size(au64Entry);
    osmemdumpfacts.u64Limit = 0x100 * MEMDUMPTEST_PAGE;
    // A non-null module pointer with sizetModules left at 0 keeps the key and the map in the
    // report.
    const OsPlatModuleInfo osmoduleinfo = {};
    osmemdumpfacts.posmoduleinfo = &osmoduleinfo;
    std::string szReport = Write(osmemdumpfacts);
    std::string szMap = szReport.substr(szReport.find("Memory Dump\r\n"));
    // This skips the rule line and the blank line after the map's header.
    szMap = szMap.substr(szMap.find("\r\n\r\n") + 4);
    const std::string szDots(63, '.');
    EXPECT_EQ(szMap, MemDumpTestPointer(0) + " " + szDots + "x\r\n" + MemDumpTestPointer(MEMDUMPTEST_WINDOW) + " g" +
                         szDots + "\r\n\r\n" + MemDumpTestPointer(3 * MEMDUMPTEST_WINDOW) + " " + szDots + "?\r\n");
}

// The report of the running process, with the log in the test's folder
// and the memory manager running.
class OsMemDumpLiveTest : public OsTestEnv {
protected:
    void SetUp() override
    {
        OsTestEnv::SetUp();
        m_plogfile = std::make_unique<OsTestLogFile>(PathOf("memdump.log"), 0);
        // The new object is not kept here; TearDown releases it through g_posmem.
        new COsMem(OS_MEM_METHOD_MALLOC, 1);
    }
    void TearDown() override
    {
        // The memory manager goes before the log file, the reverse of SetUp.
        delete g_posmem;
        m_plogfile.reset();
        OsTestEnv::TearDown();
    }
    // The one report in the test's folder whose name starts so.
    std::string ReportStartingWith(const std::string &a_szPrefix)
    {
        // Exactly one match is expected. On any other count the test fails and "" is returned, so
        // later reads fail instead of indexing an empty vector.
        std::vector<std::string> aszNames = OsTestNamesStartingWith(Dir(), a_szPrefix);
        EXPECT_EQ(aszNames.size(), 1u);
        return aszNames.empty() ? "" : aszNames[0];
    }
    std::unique_ptr<OsTestLogFile> m_plogfile;
};

TEST_F(OsMemDumpLiveTest, WithoutANameTheReportIsZvsMemWithTheTime)
{
    // With no name, the default ZvsMem is used, followed by the nine-digit time suffix.
    DumpSystem(nullptr);
    std::string szName = ReportStartingWith("ZvsMem");
    EXPECT_TRUE(std::regex_match(szName, std::regex(R"(ZvsMem_\d{9}\.txt)"))) << szName;
    struct stat statReport;
    ASSERT_EQ(stat(PathOf(szName).c_str(), &statReport), 0);
    EXPECT_EQ(statReport.st_mode & 0777, 0600u) << "the report shows the address layout";
}

// The map line of the window holding a_pv, or "".
std::string MemDumpTestMapLine(const std::string &a_szReport, const void *a_pv)
{
    // Masking to the window base works only because the window size is a power of two.
    uint64_t u64Window = reinterpret_cast<uintptr_t>(a_pv) & ~(MEMDUMPTEST_WINDOW - 1);
    std::string szHead = "\n" + MemDumpTestPointer(u64Window) + " ";
    // The search starts at the map header, because module lines also begin with a pointer and a
    // space. The leading "\n" anchors the match to the start of a line.
    size_t sizetAt = a_szReport.find(szHead, a_szReport.find("Memory Dump\r\n"));
    if (sizetAt == std::string::npos) {
        return "";
    }
    sizetAt += szHead.size();
    return a_szReport.substr(sizetAt, a_szReport.find("\r\n", sizetAt) - sizetAt);
}

// The letter of the page at a_pv in the report's map.
char MemDumpTestLetter(const std::string &a_szReport, const void *a_pv)
{
    std::string szLine = MemDumpTestMapLine(a_szReport, a_pv);
    // This is the slot within the line: the offset inside the window divided by the page size. An
    // address with no line gives '\0'.
    size_t sizetPage = (reinterpret_cast<uintptr_t>(a_pv) % MEMDUMPTEST_WINDOW) / MEMDUMPTEST_PAGE;
    return sizetPage < szLine.size() ? szLine[sizetPage] : '\0';
}

TEST_F(OsMemDumpLiveTest, MapShowsThePagesTheTestTouched)
{
    // A window of our own inside a larger mapping: pages 0 and 1 written,
    // 2 written then read-only, 3 written then executable, 4 never touched.
    const size_t sizetMap = 2 * MEMDUMPTEST_WINDOW;
    // Mapping two windows guarantees that one whole window, aligned upward, lies inside the
    // mapping.
    char *pchMap =
        static_cast<char *>(mmap(nullptr, sizetMap, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(pchMap, MAP_FAILED);
    char *pchWindow = reinterpret_cast<char *>((reinterpret_cast<uintptr_t>(pchMap) + MEMDUMPTEST_WINDOW - 1) &
                                               ~(MEMDUMPTEST_WINDOW - 1));
    // Only pages 0 to 3 are touched. Page 4 is never written and must show as free.
    memset(pchWindow, 1, 4 * MEMDUMPTEST_PAGE);
    ASSERT_EQ(mprotect(pchWindow + 2 * MEMDUMPTEST_PAGE, MEMDUMPTEST_PAGE, PROT_READ), 0);
    ASSERT_EQ(mprotect(pchWindow + 3 * MEMDUMPTEST_PAGE, MEMDUMPTEST_PAGE, PROT_READ | PROT_EXEC), 0);
    // A shared page, and a private page of a file that was written to.
    char *pchShared = static_cast<char *>(
        mmap(nullptr, MEMDUMPTEST_PAGE, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(pchShared, MAP_FAILED);
    pchShared[0] = 1;
    OsTestWriteFile(PathOf("pages.bin"), std::string(MEMDUMPTEST_PAGE, 'p'));
    // The descriptor can be closed once mapped, because the mapping keeps the file's page.
    int hFile = open(PathOf("pages.bin").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(hFile, 0);
    char *pchCopy =
        static_cast<char *>(mmap(nullptr, MEMDUMPTEST_PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE, hFile, 0));
    close(hFile);
    ASSERT_NE(pchCopy, MAP_FAILED);
    // Writing to a private file mapping is what makes the page copy-on-write, shown as 'c'.
    pchCopy[0] = 'q';

    DumpSystem("ZvsMemCrash.txt");
    std::string szReport = OsTestReadFile(PathOf(ReportStartingWith("ZvsMemCrash_")));

    // The expected letters are "wwrx.": pages 0 and 1 read/write, 2 read-only, 3 executable, 4
    // untouched.
    EXPECT_EQ(MemDumpTestMapLine(szReport, pchWindow).substr(0, 5), "wwrx.");
    EXPECT_EQ(MemDumpTestLetter(szReport, pchShared), 'W');
    EXPECT_EQ(MemDumpTestLetter(szReport, pchCopy), 'c');
    munmap(pchCopy, MEMDUMPTEST_PAGE);
    munmap(pchShared, MEMDUMPTEST_PAGE);
    munmap(pchMap, sizetMap);
}

TEST_F(OsMemDumpLiveTest, AnAddressSpaceLimitDoesNotEmptyTheReport)
{
    // Under a limit on its address space a process still maps its pages far
    // above the limit's figure, and that is when a report is wanted.
    static volatile int s_lPage = 0;
    // The static is written before the fork, so the child's data page has been touched and must
    // appear in the map. volatile keeps the store from being dropped.
    s_lPage = 1;
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        OsPlatProcessMemoryCounters counters;
        if (OsPlatGetProcessMemoryInfo(&counters) != OS_STS_SUCCESS) {
            // Distinct exit codes tell the parent which step failed. _exit skips the test
            // framework's exit handling in the child.
            _exit(2);
        }
        struct rlimit rlimitAs = {};
        // The limit is the current page-file usage plus 256 MiB, just above what the process
        // already has.
        rlimitAs.rlim_cur = rlimitAs.rlim_max = counters.u64PagefileUsage + (uint64_t{256} << 20);
        if (setrlimit(RLIMIT_AS, &rlimitAs) != 0) {
            _exit(3);
        }
        DumpSystem("limited.txt");
        OsMemList osmemlist = {};
        // Exit code 0 only if the gap query succeeded and found at least one gap of nonzero size.
        _exit(OsMemGetFreeChunks(&osmemlist) == 0 && osmemlist.au64Size[0] > 0 ? 0 : 4);
    }
    int lStatus = 0;
    ASSERT_EQ(waitpid(pid, &lStatus, 0), pid);
    ASSERT_TRUE(WIFEXITED(lStatus));
    EXPECT_EQ(WEXITSTATUS(lStatus), 0) << "the gap query found no gap";
    std::string szReport = OsTestReadFile(PathOf(ReportStartingWith("limited_")));
    // A report that found no used chunks would have shown the address-space limit emptying the
    // map.
    EXPECT_EQ(szReport.find("Used Chunks:                 0\r\n"), std::string::npos);
    EXPECT_NE(MemDumpTestLetter(szReport, const_cast<int *>(&s_lPage)), '\0') << "the program's own data is not in the map";
}

TEST_F(OsMemDumpLiveTest, ModulesAreSortedAndNameTheProgram)
{
    DumpSystem("modules.txt");
    std::string szReport = OsTestReadFile(PathOf(ReportStartingWith("modules_")));
    size_t sizetStart = szReport.find("DLLs\r\n");
    ASSERT_NE(sizetStart, std::string::npos);
    // Module lines lie between the rule ending in "~\r\n" and the blank line before "Key".
    sizetStart = szReport.find("~\r\n", sizetStart) + 3;
    size_t sizetEnd = szReport.find("\r\nKey\r\n", sizetStart);
    ASSERT_NE(sizetEnd, std::string::npos);
    std::vector<std::string> aszLines;
    for (size_t sizetLine = sizetStart; sizetLine < sizetEnd;) {
        size_t sizetNext = szReport.find("\r\n", sizetLine);
        aszLines.push_back(szReport.substr(sizetLine, sizetNext - sizetLine));
        sizetLine = sizetNext + 2;
    }
    ASSERT_GE(aszLines.size(), 2u);
    // Lines are compared as text, and each starts with its address.
    EXPECT_TRUE(std::is_sorted(aszLines.begin(), aszLines.end()));
    char szProgram[4096] = {};
    // readlink does not add a terminator; the zeroed buffer and the size minus one leave one in
    // place.
    ASSERT_GT(readlink("/proc/self/exe", szProgram, sizeof(szProgram) - 1), 0);
    EXPECT_EQ(std::count_if(aszLines.begin(), aszLines.end(),
                            [&](const std::string &a_szLine) {
                                return a_szLine.size() > strlen(szProgram) &&
                                       a_szLine.compare(a_szLine.size() - strlen(szProgram), std::string::npos,
                                                        szProgram) == 0;
                            }),
              1);
}

TEST_F(OsMemDumpLiveTest, FreeChunksAreTheSixteenLargestGaps)
{
    // A null list returns 1 and logs an 'A' line.
    EXPECT_EQ(OsMemGetFreeChunks(nullptr), 1);
    EXPECT_TRUE(m_plogfile->Has('A', "mem>>> a_posmemlist is null..."));

    OsMemList osmemlist;
    // Filling with 0xA5 shows whether each field was written: lCount must become 16 and u32Spare
    // 0.
    memset(&osmemlist, 0xA5, sizeof(osmemlist));
    ASSERT_EQ(OsMemGetFreeChunks(&osmemlist), 0);
    EXPECT_EQ(osmemlist.lCount, OS_MEMLIST_COUNT);
    EXPECT_EQ(osmemlist.u32Spare, 0u);
    EXPECT_GT(osmemlist.au64Size[0], 0u);
    EXPECT_TRUE(std::is_sorted(std::begin(osmemlist.au64Size), std::end(osmemlist.au64Size),
                               [](uint64_t a_u64A, uint64_t a_u64B) { return a_u64A > a_u64B; }));
}

TEST_F(OsMemDumpLiveTest, CleanRamLogsFreeMemoryBeforeAndAfter)
{
    CleanRam();
    std::vector<std::string> aszTexts;
    for (const auto &line : m_plogfile->Lines()) {
        // Only lines that start with "mem>>>" are checked. find returns 0 only when the text
        // starts the line.
        if (line.second.find("mem>>>") != 0) {
            continue;
        }
        EXPECT_EQ(line.first, 'E') << line.second;
        // Digits become N, so the free amounts, which vary from run to run, do not matter, while
        // the wording and the spacing after "After:" still must match.
        aszTexts.push_back(std::regex_replace(line.second, std::regex(R"(\d+)"), "N"));
    }
    EXPECT_EQ(aszTexts, (std::vector<std::string>{"mem>>> CleanRam Before: FreePhysical:N FreeVirtual:N",
                                                  "mem>>> CleanRam After:  FreePhysical:N FreeVirtual:N"}));
}

} // namespace
