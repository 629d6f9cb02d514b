/*
 * Writes a text report of the process's address space and offers two related tools. DumpSystem
 * builds a file name stamped with the time and opens a replace file. GatherFacts fills an
 * OsMemDumpFacts with the memory status, the user-address limit, the sorted working set and the
 * module list. OsMemDumpWrite then formats the header, the largest free and used page runs, the
 * modules and a page map, and the replace file is committed. OsMemGetFreeChunks reuses the
 * working-set load and OsMemDumpFindChunks to return only the free-run sizes. CleanRam logs free
 * memory before and after flushing volumes and trimming the working set.
 */
#include "os_cosmemdump.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "filereplace.h"
#include "modulefile.h"
#include "os_coscfg.h"
#include "os_coscfginfo.h"
#include "os_coscfgswitch.h"
#include "os_cosfilepath.h"
#include "os_coslog.h"
#include "os_cosstring.h"
#include "os_costime.h"
#include "procmem.h"

namespace {

constexpr uint64_t U64_PAGE = 4096;
// 64 pages of 4096 bytes, so each page-map line covers 262,144 bytes.
constexpr uint64_t U64_WINDOW = 64 * U64_PAGE;
// Caps how many modules are read, and how many are sorted and written.
constexpr size_t SIZET_MODULES = 256;
constexpr size_t SIZET_PATH = 4096;
// Megabytes here are decimal, so 10,240,000 bytes print as 10.240 MB.
constexpr double D_MB = 1000000.0;
// The report shows the layout of the address space: its owner alone reads it.
constexpr uint32_t U32_REPORTMODE = 0600;

constexpr char s_szrule[] = "~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~\r\n";

// The working set, read as the process-status interface hands it out: the
// count first, then the entries into room for more than that.
class COsMemWorkingSet {
public:
    // Loads the working set, bounded by a_u64Limit, into a freshly allocated buffer. Returns
    // false, after logging, when the count, the allocation or the query fails. Entries() and
    // Count() are meaningful only after it returns true.
    bool Load(uint64_t a_u64Limit);
    const uint64_t *Entries() const { return m_pu64Entry.get(); }
    size_t Count() const { return m_sizetCount; }

private:
    std::unique_ptr<uint64_t[]> m_pu64Entry;
    size_t m_sizetCount = 0;
};

bool COsMemWorkingSet::Load(uint64_t a_u64Limit)
{
    size_t sizetCount = 0;
    if (OsPlatWorkingSetCount(a_u64Limit, &sizetCount) != OS_STS_SUCCESS) {
        OS_LOG(OS_LOGLEVEL_ERROR, "mem>>> QueryWorkingSet failed...");
        return false;
    }
    // Extra room covers pages added between the count and the query; for example, a count of 1,000
    // gives room for 8,096 entries.
    size_t sizetRoom = sizetCount * 4 + 4096;
    m_pu64Entry.reset(new (std::nothrow) uint64_t[sizetRoom]);
    if (m_pu64Entry == nullptr) {
        OS_LOG(OS_LOGLEVEL_ERROR, "mem>>> GlobalAlloc failed...");
        return false;
    }
    if (OsPlatQueryWorkingSet(a_u64Limit, m_pu64Entry.get(), sizetRoom, &sizetCount) != OS_STS_SUCCESS) {
        OS_LOG(OS_LOGLEVEL_ERROR, "mem>>> QueryWorkingSet failed...");
        return false;
    }
    // A reported count above the room is clipped, so only the entries the buffer holds are sorted
    // and used.
    if (sizetCount > sizetRoom) {
        OS_LOG(OS_LOGLEVEL_ERROR, "mem>>> Buffer overflow (we'll keep going)...%ld %ld", static_cast<long>(sizetCount),
               static_cast<long>(sizetRoom));
        sizetCount = sizetRoom;
    }
    // Sorting on the page bits alone ignores the flag bits, so entries order by address.
    // OsMemDumpFindChunks and WritePageMap rely on this order to find runs and windows.
    std::sort(m_pu64Entry.get(), m_pu64Entry.get() + sizetCount, [](uint64_t a_u64A, uint64_t a_u64B) {
        return (a_u64A & OS_PLATWS_PAGEMASK) < (a_u64B & OS_PLATWS_PAGEMASK);
    });
    m_sizetCount = sizetCount;
    return true;
}

// Keeps a_aosmemchunk the largest first; an equal size stays behind the
// ones found before it.
void KeepLargest(OsMemChunk *a_aosmemchunk, const OsMemChunk &a_osmemchunk)
{
    int32_t lAt = 0;
    // Skips every kept chunk at least as large as the new one. With sizes 8, 4, 4, 0 and a new
    // chunk of 4, lAt stops at 3, so ties keep the order they were found in.
    while (lAt < OS_MEMLIST_COUNT && a_aosmemchunk[lAt].u64Size >= a_osmemchunk.u64Size) {
        ++lAt;
    }
    // A chunk smaller than or equal to all kept ones is dropped.
    if (lAt == OS_MEMLIST_COUNT) {
        return;
    }
    // Shifts the tail right by one; the last kept chunk falls off the end.
    memmove(&a_aosmemchunk[lAt + 1], &a_aosmemchunk[lAt], (OS_MEMLIST_COUNT - 1 - lAt) * sizeof(OsMemChunk));
    a_aosmemchunk[lAt] = a_osmemchunk;
}

void *Pointer(uint64_t a_u64Address)
{
    return reinterpret_cast<void *>(static_cast<uintptr_t>(a_u64Address));
}

void WriteChunks(OsPlatReplace *a_posplatreplace, const char *a_szTitle, const OsMemChunk *a_aosmemchunk)
{
    // The title's count is fixed text, while the loop below prints OS_MEMLIST_COUNT entries.
    OsPlatReplacePrintf(a_posplatreplace, "Top 16 Largest Contiguous %s Chunks in User-Space:\r\n", a_szTitle);
    for (int32_t lChunk = 0; lChunk < OS_MEMLIST_COUNT; ++lChunk) {
        const OsMemChunk &osmemchunk = a_aosmemchunk[lChunk];
        OsPlatReplacePrintf(a_posplatreplace, "  %p:%p %12.3f MB\r\n", Pointer(osmemchunk.u64Start),
                            Pointer(osmemchunk.u64End), static_cast<double>(osmemchunk.u64Size) / D_MB);
    }
    OsPlatReplacePrintf(a_posplatreplace, "\r\n");
}

void WriteHeader(const OsMemDumpFacts *a_posmemdumpfacts, const OsMemChunks *a_posmemchunks,
                 OsPlatReplace *a_posplatreplace)
{
    const OsTimeRecord &timerecord = a_posmemdumpfacts->timerecord;
    OsPlatReplacePrintf(a_posplatreplace, "ZVS Memory Dump (%04d/%02d/%02d %02d:%02d:%02d.%03d)\r\n\r\n",
                        timerecord.u16Year, timerecord.u16Month, timerecord.u16Day, timerecord.u16Hour,
                        timerecord.u16Minute, timerecord.u16Second, timerecord.u16Milliseconds);
    const OsPlatMemoryStatus &osplatmemorystatus = a_posmemdumpfacts->osplatmemorystatus;
    OsPlatReplacePrintf(
        a_posplatreplace,
        "Application:          %s\r\nModule:               %s\r\n\r\nMemory Load:          %d%% in use\r\n"
        "Total Physical:   %12.3f MB\r\nTotal Virtual:    %12.3f MB\r\nTotal Pagefile:   %12.3f MB\r\n"
        "Avail Physical:   %12.3f MB\r\nAvail Virtual:    %12.3f MB\r\nAvail Pagefile:   %12.3f MB\r\n"
        "Avail Extended:   %12.3f MB\r\n\r\nBytes:            %12.3f MB\r\nPages:            %12d\r\n"
        "Free Chunks:      %12d\r\nUsed Chunks:      %12d\r\n\r\n",
        a_posmemdumpfacts->pszApplication, a_posmemdumpfacts->pszModule,
        static_cast<int>(osplatmemorystatus.u32MemoryLoad), static_cast<double>(osplatmemorystatus.u64TotalPhys) / D_MB,
        static_cast<double>(osplatmemorystatus.u64TotalVirtual) / D_MB,
        static_cast<double>(osplatmemorystatus.u64TotalPageFile) / D_MB,
        static_cast<double>(osplatmemorystatus.u64AvailPhys) / D_MB,
        static_cast<double>(osplatmemorystatus.u64AvailVirtual) / D_MB,
        static_cast<double>(osplatmemorystatus.u64AvailPageFile) / D_MB, 0.0,
        static_cast<double>(a_posmemdumpfacts->sizetEntries * U64_PAGE) / D_MB,
        static_cast<int>(a_posmemdumpfacts->sizetEntries), a_posmemchunks->lFree, a_posmemchunks->lUsed);
}

void FormatModule(const OsPlatModuleInfo &a_osmoduleinfo, char *a_szLine, size_t a_sizetLine)
{
    snprintf(a_szLine, a_sizetLine, "%p %10d %s\r\n", Pointer(a_osmoduleinfo.u64Base),
             static_cast<int>(a_osmoduleinfo.u64Size), a_osmoduleinfo.szPath);
}

// The module lines, sorted as text.
void WriteModules(const OsPlatModuleInfo *a_posmoduleinfo, size_t a_sizetModules, OsPlatReplace *a_posplatreplace)
{
    OsPlatReplacePrintf(a_posplatreplace, "DLLs\r\nAddress    Size     Filename\r\n%s", s_szrule);
    // Sorting pointers leaves the caller's array in its original order.
    const OsPlatModuleInfo *aposmoduleinfo[SIZET_MODULES];
    size_t sizetModules = std::min(a_sizetModules, SIZET_MODULES);
    for (size_t sizetModule = 0; sizetModule < sizetModules; ++sizetModule) {
        aposmoduleinfo[sizetModule] = &a_posmoduleinfo[sizetModule];
    }
    // Each comparison formats both lines, so the order is the text order of the printed lines,
    // whose first field is the address.
    std::sort(aposmoduleinfo, aposmoduleinfo + sizetModules,
              [](const OsPlatModuleInfo *a_posA, const OsPlatModuleInfo *a_posB) {
                  char szLineA[SIZET_PATH + 64];
                  char szLineB[SIZET_PATH + 64];
                  FormatModule(*a_posA, szLineA, sizeof(szLineA));
                  FormatModule(*a_posB, szLineB, sizeof(szLineB));
                  return strcmp(szLineA, szLineB) < 0;
              });
    for (size_t sizetModule = 0; sizetModule < sizetModules; ++sizetModule) {
        char szLine[SIZET_PATH + 64];
        FormatModule(*aposmoduleinfo[sizetModule], szLine, sizeof(szLine));
        OsPlatReplaceWrite(a_posplatreplace, szLine, strlen(szLine));
    }
}

// One line per 256-KiB window that holds a resident page.
void WritePageMap(const OsMemDumpFacts *a_posmemdumpfacts, OsPlatReplace *a_posplatreplace)
{
    OsPlatReplacePrintf(a_posplatreplace,
                        "\r\nKey\r\n%s\r\nr - readonly          w - read/write       x - executable\r\n"
                        "c - copy-on-write     g - guard page       ? - not accessed\r\n"
                        ". - free              (uppercase means it's shared)\r\n\r\nMemory Dump\r\n%s\r\n",
                        s_szrule, s_szrule);
    // Walks the sorted entries one 256-KiB window at a time. The inner loop consumes every entry
    // of the current window before the next line starts.
    const uint64_t *pu64Entry = a_posmemdumpfacts->pu64Entry;
    size_t sizetEntries = a_posmemdumpfacts->sizetEntries;
    bool blPrinted = false;
    uint64_t u64Previous = 0;
    for (size_t sizetEntry = 0; sizetEntry < sizetEntries;) {
        // Rounds down to the window start; an entry at 0x12345000 lies in window 0x12340000.
        uint64_t u64Window = pu64Entry[sizetEntry] & ~(U64_WINDOW - 1);
        if (u64Window >= a_posmemdumpfacts->u64Limit) {
            break;
        }
        // 64 letters plus the terminator; pages with no entry stay '.'.
        char szLetters[U64_WINDOW / U64_PAGE + 1];
        memset(szLetters, '.', sizeof(szLetters) - 1);
        szLetters[sizeof(szLetters) - 1] = '\0';
        for (; sizetEntry < sizetEntries && (pu64Entry[sizetEntry] & ~(U64_WINDOW - 1)) == u64Window; ++sizetEntry) {
            // Page index within the window; for 0x12345000 in window 0x12340000 it is 5.
            uint64_t u64Page = ((pu64Entry[sizetEntry] & OS_PLATWS_PAGEMASK) - u64Window) / U64_PAGE;
            szLetters[u64Page] = OsMemDumpPageLetter(pu64Entry[sizetEntry]);
        }
        // A blank line marks a gap wherever this window does not directly follow the one printed
        // before it.
        if (blPrinted && u64Window != u64Previous + U64_WINDOW) {
            OsPlatReplacePrintf(a_posplatreplace, "\r\n");
        }
        OsPlatReplacePrintf(a_posplatreplace, "%p %s\r\n", Pointer(u64Window), szLetters);
        blPrinted = true;
        u64Previous = u64Window;
    }
}

} // namespace

void OsMemDumpFileName(const char *a_szFolder, const char *a_szName, const OsTimeRecord *a_ptimerecord,
                       char *a_szPath, size_t a_sizetPath)
{
    char szTime[32];
    snprintf(szTime, sizeof(szTime), "_%02d%02d%02d%03d", a_ptimerecord->u16Hour, a_ptimerecord->u16Minute,
             a_ptimerecord->u16Second, a_ptimerecord->u16Milliseconds);
    const char *pszDot = strrchr(a_szName, '.');
    int lStem = static_cast<int>(pszDot != nullptr ? pszDot - a_szName : strlen(a_szName));
    char szName[SIZET_PATH];
    snprintf(szName, sizeof(szName), "%.*s%s%s", lStem, a_szName, szTime, a_szName + lStem);
    if (a_szFolder[0] == '\0') {
        SStrCpy(a_szPath, a_sizetPath, szName);
        return;
    }
    SStrCpy(a_szPath, a_sizetPath, a_szFolder);
    PathAppend(a_szPath, a_sizetPath, szName);
}

char OsMemDumpPageLetter(uint64_t a_u64Flags)
{
    char chLetter;
    // Only the protection bits choose the letter. The values that return at once ('?' and the
    // first 'c') are never uppercased. Values that fall through pick a letter and are uppercased
    // when the shared bit is set, and any value not listed gives 'g'.
    switch (a_u64Flags & OS_PLATWS_PROTECTIONMASK) {
    case 0:
    case 8:
    case 16:
    case 24:
        return '?';
    case 13:
        return 'c';
    case 1:
    case 9:
        chLetter = 'r';
        break;
    case 2:
    case 3:
    case 6:
    case 7:
    case 10:
    case 11:
    case 14:
    case 15:
        chLetter = 'x';
        break;
    case 4:
    case 12:
        chLetter = 'w';
        break;
    case 5:
        chLetter = 'c';
        break;
    default:
        chLetter = 'g';
        break;
    }
    return (a_u64Flags & OS_PLATWS_SHARED) != 0 ? static_cast<char>(toupper(chLetter)) : chLetter;
}

// Expects entries sorted by page address, as Load leaves them. A used run is a stretch of pages
// each exactly 4096 bytes after the last; pages 0x20000, 0x21000 and 0x22000 make a run of 12,288
// bytes. Entries at or past a_u64Limit end the scan. The result is zeroed first, so unfilled list
// slots keep size 0.
void OsMemDumpFindChunks(const uint64_t *a_pu64Entry, size_t a_sizetEntries, uint64_t a_u64Limit,
                         OsMemChunks *a_posmemchunks)
{
    *a_posmemchunks = {};
    bool blRun = false;
    uint64_t u64Last = 0;
    for (size_t sizetEntry = 0; sizetEntry < a_sizetEntries;) {
        uint64_t u64Start = a_pu64Entry[sizetEntry] & OS_PLATWS_PAGEMASK;
        if (u64Start >= a_u64Limit) {
            break;
        }
        // A free chunk is recorded only between two runs, never before the first or after the
        // last. It spans from the previous run's last page to this run's first page plus one page:
        // a run ending at 0x10000 followed by one starting at 0x13000 records 16,384 bytes.
        if (blRun) {
            KeepLargest(a_posmemchunks->aosmemchunkFree, {u64Last, u64Start, u64Start - u64Last + U64_PAGE});
            ++a_posmemchunks->lFree;
        }
        u64Last = u64Start;
        for (++sizetEntry; sizetEntry < a_sizetEntries; ++sizetEntry) {
            uint64_t u64Next = a_pu64Entry[sizetEntry] & OS_PLATWS_PAGEMASK;
            if (u64Next >= a_u64Limit || u64Next != u64Last + U64_PAGE) {
                break;
            }
            u64Last = u64Next;
        }
        KeepLargest(a_posmemchunks->aosmemchunkUsed, {u64Start, u64Last, u64Last - u64Start + U64_PAGE});
        ++a_posmemchunks->lUsed;
        blRun = true;
    }
}

void OsMemDumpWrite(const OsMemDumpFacts *a_posmemdumpfacts, OsPlatReplace *a_posplatreplace)
{
    OsMemChunks osmemchunks;
    OsMemDumpFindChunks(a_posmemdumpfacts->pu64Entry, a_posmemdumpfacts->sizetEntries, a_posmemdumpfacts->u64Limit,
                        &osmemchunks);
    WriteHeader(a_posmemdumpfacts, &osmemchunks, a_posplatreplace);
    WriteChunks(a_posplatreplace, "Free", osmemchunks.aosmemchunkFree);
    WriteChunks(a_posplatreplace, "Used", osmemchunks.aosmemchunkUsed);
    // Without modules, both the module list and the page map are left out, and the report ends
    // after the chunk lists.
    if (a_posmemdumpfacts->posmoduleinfo == nullptr) {
        return;
    }
    WriteModules(a_posmemdumpfacts->posmoduleinfo, a_posmemdumpfacts->sizetModules, a_posplatreplace);
    WritePageMap(a_posmemdumpfacts, a_posplatreplace);
}

namespace {

// Reads the modules into a_pposmoduleinfo; false (logged) when they cannot
// be had.
bool LoadModules(std::unique_ptr<OsPlatModuleInfo[]> *a_pposmoduleinfo, size_t *a_psizetModules)
{
    // On any failure the array is reset to null, which tells GatherFacts to leave posmoduleinfo
    // unset.
    a_pposmoduleinfo->reset(new (std::nothrow) OsPlatModuleInfo[SIZET_MODULES]);
    size_t sizetCount = 0;
    if (*a_pposmoduleinfo == nullptr ||
        OsPlatEnumProcessModules(a_pposmoduleinfo->get(), SIZET_MODULES, &sizetCount) != OS_STS_SUCCESS) {
        OS_LOG(OS_LOGLEVEL_ERROR, "mem>>> QueryWorkingSet failed...");
        a_pposmoduleinfo->reset();
        return false;
    }
    // A reported count above the array's size is clipped to the entries actually filled.
    if (sizetCount > SIZET_MODULES) {
        OS_LOG(OS_LOGLEVEL_ERROR, "mem>>> Only got %d of %d modules...", static_cast<int>(sizetCount),
               static_cast<int>(SIZET_MODULES));
        sizetCount = SIZET_MODULES;
    }
    *a_psizetModules = sizetCount;
    return true;
}

// Everything a report shows but its time; false when the working set
// cannot be read, and nothing is to be written.
bool GatherFacts(OsMemDumpFacts *a_posmemdumpfacts, COsMemWorkingSet *a_posmemworkingset,
                 std::unique_ptr<OsPlatModuleInfo[]> *a_pposmoduleinfo)
{
    // The memory status is read before the working set, so the header's figures and the page
    // counts come from slightly different moments.
    OsPlatGlobalMemoryStatus(&a_posmemdumpfacts->osplatmemorystatus);
    a_posmemdumpfacts->u64Limit = OsPlatUserAddressEnd();
    if (!a_posmemworkingset->Load(a_posmemdumpfacts->u64Limit)) {
        return false;
    }
    // The facts borrow the working set's buffer, so a_posmemworkingset must outlive every use of
    // the facts.
    a_posmemdumpfacts->pu64Entry = a_posmemworkingset->Entries();
    a_posmemdumpfacts->sizetEntries = a_posmemworkingset->Count();
    // Failing to read the modules does not fail the gathering; posmoduleinfo stays as the caller
    // zeroed it.
    if (LoadModules(a_pposmoduleinfo, &a_posmemdumpfacts->sizetModules)) {
        a_posmemdumpfacts->posmoduleinfo = a_pposmoduleinfo->get();
    }
    return true;
}

void LogFreeMemory(const char *a_szHead)
{
    // Logged at error level, so the line appears whatever the log's level.
    OS_LOG(OS_LOGLEVEL_ERROR, "%sFreePhysical:%lld FreeVirtual:%lld", a_szHead,
           static_cast<long long>(COsCfg::InfoGetLongLong(OS_CFGINFO_MEM_AVAILABLEPHYSICAL, 0, false)),
           static_cast<long long>(COsCfg::InfoGetLongLong(OS_CFGINFO_MEM_AVAILABLEVIRTUAL, 0, false)));
}

} // namespace

void DumpSystem(const char *a_szName)
{
    OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "mem>>> DumpSystem running...");
    // Zeroing leaves posmoduleinfo null until modules are read, which OsMemDumpWrite tests.
    OsMemDumpFacts osmemdumpfacts = {};
    OsTimeLocal(&osmemdumpfacts.timerecord, 0, nullptr);
    char szPath[SIZET_PATH];
    // The time is taken once and used both in the file name and in the report's header line.
    OsMemDumpFileName(OsCfgText(OS_CFGTAG_LOGDIRECTORY), a_szName != nullptr ? a_szName : "ZvsMem.txt", &osmemdumpfacts.timerecord,
                      szPath, sizeof(szPath));
    OsPlatReplace osplatreplace;
    OsPlatReplaceInit(&osplatreplace);
    // The report is written to a replacement that takes the target's place only at commit. If it
    // cannot begin, nothing is written at all.
    if (OsPlatReplaceBegin(szPath, U32_REPORTMODE, OS_PLATREPLACE_OWNMODE, &osplatreplace) != OS_STS_SUCCESS) {
        OS_LOG(OS_LOGLEVEL_ERROR, "mem>>> error creating...<%s>", szPath);
        return;
    }
    char szApplication[SIZET_PATH] = {};
    char szModule[SIZET_PATH] = {};
    OsPlatModuleFileName(nullptr, szApplication, sizeof(szApplication));
    OsCfgApplicationPath(szModule, sizeof(szModule));
    osmemdumpfacts.pszApplication = szApplication;
    osmemdumpfacts.pszModule = szModule;
    COsMemWorkingSet osmemworkingset;
    std::unique_ptr<OsPlatModuleInfo[]> posmoduleinfo;
    // When the working set cannot be read, the body is skipped but the commit below still runs.
    if (GatherFacts(&osmemdumpfacts, &osmemworkingset, &posmoduleinfo)) {
        OsMemDumpWrite(&osmemdumpfacts, &osplatreplace);
    }
    // What was written stays, however far the report got.
    if (OsPlatReplaceCommit(&osplatreplace) != OS_STS_SUCCESS) {
        OS_LOG(OS_LOGLEVEL_ERROR, "mem>>> error creating...<%s>", szPath);
    }
}

// Returns 0 on success and 1 when a_posmemlist is null or the working set cannot be read. The list
// is zeroed before the load, so a failed load leaves lCount 0. On success lCount is always
// OS_MEMLIST_COUNT, with slots beyond the free chunks found left at size 0.
int32_t OsMemGetFreeChunks(OsMemList *a_posmemlist)
{
    if (a_posmemlist == nullptr) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "mem>>> a_posmemlist is null...");
        return 1;
    }
    *a_posmemlist = {};
    COsMemWorkingSet osmemworkingset;
    if (!osmemworkingset.Load(OsPlatUserAddressEnd())) {
        return 1;
    }
    OsMemChunks osmemchunks;
    OsMemDumpFindChunks(osmemworkingset.Entries(), osmemworkingset.Count(), OsPlatUserAddressEnd(), &osmemchunks);
    a_posmemlist->lCount = OS_MEMLIST_COUNT;
    for (int32_t lChunk = 0; lChunk < OS_MEMLIST_COUNT; ++lChunk) {
        // Only sizes are copied, largest first, as KeepLargest ordered them.
        a_posmemlist->au64Size[lChunk] = osmemchunks.aosmemchunkFree[lChunk].u64Size;
    }
    return 0;
}

// The two log lines bracket the flush and trim, so their difference shows how much physical and
// virtual memory the calls freed.
void CleanRam()
{
    LogFreeMemory("mem>>> CleanRam Before: ");
    OsPlatFlushAllVolumes();
    OsPlatTrimWorkingSet();
    LogFreeMemory("mem>>> CleanRam After:  ");
}
