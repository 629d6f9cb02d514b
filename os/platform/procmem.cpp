/*
 * Reports the calling process's memory use. Single numbers come from /proc text files, and the
 * counters come from getrusage and /proc/self/status. The working-set calls walk /proc/self/smaps
 * region by region and keep regions below a limit that have nonzero Rss. They then either count
 * those Rss pages or ask mincore which pages are resident, tagging each page address with flags
 * derived from the region's permissions. Modules come from dl_iterate_phdr; the module and page
 * calls keep counting past the caller's room, so a short array shows how many entries a full
 * answer needs.
 */
#include "procmem.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <link.h>
#include <malloc.h>
#include <new>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include "lasterror.h"
#include "modulefile.h"
#include "os_capabilities.h"

namespace {

// Room for one /proc text read; a longer file is cut to its first 16,383 bytes without error.
constexpr size_t SIZET_PROCTEXT = 16384;

// Reads at most a_sizetText - 1 bytes and terminates them.
EOSSTS ReadProcText(const char *a_szPath, char *a_szText, size_t a_sizetText)
{
    // Only a failed open is reported. EINTR is retried, and a read error or end of file simply
    // ends the loop with what was read so far returned as success.
    int hFile = open(a_szPath, O_RDONLY | O_CLOEXEC);
    if (hFile < 0) {
        return OsPlatStsFromErrno(errno);
    }
    size_t sizetUsed = 0;
    while (sizetUsed < a_sizetText - 1) {
        ssize_t sizetRead = read(hFile, a_szText + sizetUsed, a_sizetText - 1 - sizetUsed);
        if (sizetRead < 0 && errno == EINTR) {
            continue;
        }
        if (sizetRead <= 0) {
            break;
        }
        sizetUsed += static_cast<size_t>(sizetRead);
    }
    close(hFile);
    a_szText[sizetUsed] = '\0';
    return OS_STS_SUCCESS;
}

} // namespace

// The key must begin a line and be followed, after blanks or tabs only, by ':'. Example: key
// "VmRSS" on "VmRSS:    1234 kB" gives 1234, since strtoull skips the blanks and stops at " kB".
// Key "Vm" does not match that line, because 'R' follows it.
bool OsPlatProcFindNumber(const char *a_szText, const char *a_szKey, uint64_t *a_pu64Value)
{
    size_t sizetKey = strlen(a_szKey);
    for (const char *pszLine = a_szText; pszLine != nullptr && *pszLine != '\0';) {
        if (strncmp(pszLine, a_szKey, sizetKey) == 0) {
            const char *psz = pszLine + sizetKey;
            psz += strspn(psz, " \t");
            if (*psz == ':') {
                *a_pu64Value = strtoull(psz + 1, nullptr, 10);
                return true;
            }
        }
        pszLine = strchr(pszLine, '\n');
        pszLine = pszLine ? pszLine + 1 : nullptr;
    }
    return false;
}

// A file that cannot be opened gives the errno's status; a missing key gives OS_STS_NOTFOUND.
EOSSTS OsPlatProcReadNumber(const char *a_szPath, const char *a_szKey, uint64_t *a_pu64Value)
{
    if (a_szPath == nullptr || a_szKey == nullptr || a_pu64Value == nullptr) {
        return OS_STS_BADARG;
    }
    char szText[SIZET_PROCTEXT];
    EOSSTS eossts = ReadProcText(a_szPath, szText, sizeof(szText));
    if (eossts != OS_STS_SUCCESS) {
        return eossts;
    }
    return OsPlatProcFindNumber(szText, a_szKey, a_pu64Value) ? OS_STS_SUCCESS : OS_STS_NOTFOUND;
}

EOSSTS OsPlatGetProcessMemoryInfo(OsPlatProcessMemoryCounters *a_posprocessmemorycounters)
{
    if (a_posprocessmemorycounters == nullptr) {
        return OS_STS_BADARG;
    }
    *a_posprocessmemorycounters = {};
    // The output stays all zero on every failure; it is written whole only after all three status
    // numbers are found.
    struct rusage rusageSelf;
    if (getrusage(RUSAGE_SELF, &rusageSelf) != 0) {
        OsPlatStsFromErrno(errno);
        return OS_STS_FAIL;
    }
    char szStatus[SIZET_PROCTEXT];
    if (ReadProcText("/proc/self/status", szStatus, sizeof(szStatus)) != OS_STS_SUCCESS) {
        return OS_STS_FAIL;
    }
    uint64_t u64RssKb = 0;
    uint64_t u64SizeKb = 0;
    uint64_t u64PeakKb = 0;
    if (!OsPlatProcFindNumber(szStatus, "VmRSS", &u64RssKb) || !OsPlatProcFindNumber(szStatus, "VmSize", &u64SizeKb) ||
        !OsPlatProcFindNumber(szStatus, "VmPeak", &u64PeakKb)) {
        return OS_STS_FAIL;
    }
    OsPlatProcessMemoryCounters counters = {};
    // Minor and major faults are summed and cut to 32 bits. ru_maxrss, VmRSS, VmSize and VmPeak
    // are all in kilobytes, hence each * 1024.
    counters.u32PageFaultCount = static_cast<uint32_t>(rusageSelf.ru_minflt + rusageSelf.ru_majflt);
    counters.u64PeakWorkingSetSize = static_cast<uint64_t>(rusageSelf.ru_maxrss) * 1024;
    counters.u64WorkingSetSize = u64RssKb * 1024;
    counters.u64PagefileUsage = u64SizeKb * 1024;
    counters.u64PeakPagefileUsage = u64PeakKb * 1024;
    *a_posprocessmemorycounters = counters;
    return OS_STS_SUCCESS;
}

uint64_t OsPlatGetThreadStackSize()
{
#if ZVS_HAVE_PTHREAD_GETATTR_NP
    // pthread_getattr_np fills attr for the calling thread, and attr must be destroyed afterwards.
    // Without the capability, the size reads as 0.
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) {
        return 0;
    }
    void *pvStack = nullptr;
    size_t sizetStack = 0;
    int lResult = pthread_attr_getstack(&attr, &pvStack, &sizetStack);
    pthread_attr_destroy(&attr);
    return lResult == 0 ? static_cast<uint64_t>(sizetStack) : 0;
#else
    return 0;
#endif
}

uint64_t OsPlatUserAddressEnd()
{
    // A 64-bit process owns the lower half of a 48-bit address space.
    return sizeof(void *) == 8 ? uint64_t{1} << 47 : uint64_t{1} << 32;
}

namespace {

// Every page is taken as 4096 bytes, both to turn Rss kilobytes into pages and to step through
// mincore's answer.
constexpr uint64_t U64_PAGE = 4096;
// Pages asked of mincore per call: the sanitizer's shadow regions span
// terabytes, which one vector could not hold.
constexpr size_t SIZET_MINCORECHUNK = 65536;
constexpr size_t SIZET_MAPSLINE = 8192;
// 2^40 bytes, one terabyte: a no-reserve region at least this large is passed over.
constexpr uint64_t U64_RESERVATION = uint64_t{1} << 40;

// A chunk whose mincore answer matches this table byte for byte has no resident page.
const unsigned char s_au8NoneResident[SIZET_MINCORECHUNK] = {};

// One region of /proc/self/smaps with what the walk needs of it.
struct ProcRegion {
    uint64_t u64Start;
    uint64_t u64End;
    uint64_t u64Flags; // protection and shared bit of its pages
    uint64_t u64RssKb;
    bool blSkip;       // [vsyscall]: not the process's own
    bool blNoReserve;  // mapped without reserving memory for it
};

// Windows' protection of a page in a region with these permissions. A
// private writable file mapping is copy-on-write; "---" is a guard region.
uint64_t FlagsOfRegion(const char *a_szPerms, uint64_t a_u64Inode)
{
    // Examples: "r-xp" gives EXECUTEREAD. "rw-p" gives COPYONWRITE for a file mapping (nonzero
    // inode) and READWRITE for anonymous memory (inode 0). "rw-s" gives READWRITE with SHARED, and
    // "---p" stays GUARD.
    bool blRead = a_szPerms[0] == 'r';
    bool blWrite = a_szPerms[1] == 'w';
    bool blExec = a_szPerms[2] == 'x';
    bool blShared = a_szPerms[3] == 's';
    bool blCopy = blWrite && !blShared && a_u64Inode != 0;
    uint64_t u64Protection = OS_PLATWS_GUARD;
    if (blExec) {
        u64Protection = blWrite ? (blCopy ? OS_PLATWS_EXECUTEWRITECOPY : OS_PLATWS_EXECUTEREADWRITE)
                                : (blRead ? OS_PLATWS_EXECUTEREAD : OS_PLATWS_EXECUTE);
    } else if (blWrite) {
        u64Protection = blCopy ? OS_PLATWS_COPYONWRITE : OS_PLATWS_READWRITE;
    } else if (blRead) {
        u64Protection = OS_PLATWS_READONLY;
    }
    return u64Protection | (blShared ? OS_PLATWS_SHARED : 0);
}

// A region's header line: "start-end perms offset dev inode path".
bool ParseRegionHeader(const char *a_szLine, ProcRegion *a_pregion)
{
    uint64_t u64Start = 0;
    uint64_t u64End = 0;
    char szPerms[8] = {};
    uint64_t u64Inode = 0;
    int lPath = 0;
    // Attribute lines such as "Rss: 8 kB" stop the scan before four fields are filled, which is
    // how headers are told apart from them. %n records where the path begins. The length check
    // keeps FlagsOfRegion within the four permission characters it reads.
    if (sscanf(a_szLine, "%" SCNx64 "-%" SCNx64 " %7s %*x %*x:%*x %" SCNu64 " %n", &u64Start, &u64End, szPerms,
               &u64Inode, &lPath) < 4 ||
        strlen(szPerms) < 4) {
        return false;
    }
    a_pregion->u64Start = u64Start;
    a_pregion->u64End = u64End;
    a_pregion->u64Flags = FlagsOfRegion(szPerms, u64Inode);
    // Rss and the no-reserve mark come from later lines of the region, so they start cleared.
    a_pregion->u64RssKb = 0;
    a_pregion->blSkip = strncmp(a_szLine + lPath, "[vsyscall]", 10) == 0;
    a_pregion->blNoReserve = false;
    return true;
}

// Reads /proc/self/smaps line by line through a fixed buffer; a line
// longer than the buffer is cut.
class SmapsReader {
public:
    // A failed open leaves m_hFile negative, which IsOpen reports. The reader owns the descriptor
    // and closes it on destruction, which is why copying is deleted.
    SmapsReader() : m_hFile(open("/proc/self/smaps", O_RDONLY | O_CLOEXEC)) {}
    ~SmapsReader()
    {
        if (m_hFile >= 0) {
            close(m_hFile);
        }
    }
    SmapsReader(const SmapsReader &) = delete;
    SmapsReader &operator=(const SmapsReader &) = delete;

    bool IsOpen() const { return m_hFile >= 0; }

    // The next line, terminated without its line end; null at the end.
    const char *NextLine()
    {
        size_t sizetLine = 0;
        bool blCut = false;
        for (;;) {
            // Refills only when the buffer is used up. A last line without a line end is still
            // returned; null comes only when nothing at all is left.
            if (m_sizetStart == m_sizetEnd && !Fill()) {
                if (sizetLine == 0 && !blCut) {
                    return nullptr;
                }
                break;
            }
            char ch = m_achBuffer[m_sizetStart++];
            if (ch == '\n') {
                break;
            }
            // One byte is kept for the terminator. The rest of an overlong line is read and
            // dropped, so the next call starts at the following line.
            if (sizetLine + 1 < sizeof(m_szLine)) {
                m_szLine[sizetLine++] = ch;
            } else {
                blCut = true;
            }
        }
        m_szLine[sizetLine] = '\0';
        return m_szLine;
    }

private:
    bool Fill()
    {
        ssize_t sizetRead;
        do {
            sizetRead = read(m_hFile, m_achBuffer, sizeof(m_achBuffer));
        } while (sizetRead < 0 && errno == EINTR);
        m_sizetStart = 0;
        m_sizetEnd = sizetRead > 0 ? static_cast<size_t>(sizetRead) : 0;
        return m_sizetEnd != 0;
    }

    int m_hFile;
    size_t m_sizetStart = 0;
    size_t m_sizetEnd = 0;
    char m_achBuffer[SIZET_MAPSLINE];
    char m_szLine[SIZET_MAPSLINE];
};

// Calls a_pfn for every region below a_u64Limit that has pages resident,
// once its Rss is known. False when the maps cannot be read.
template <typename Fn> bool ForEachResidentRegion(uint64_t a_u64Limit, Fn a_pfn)
{
    SmapsReader smapsreader;
    if (!smapsreader.IsOpen()) {
        OsPlatStsFromErrno(errno);
        return false;
    }
    ProcRegion region = {};
    bool blRegion = false;
    // Finish hands over the region collected so far. It runs when the next header arrives and once
    // after the last line, because a region's Rss and VmFlags lines follow its header.
    auto Finish = [&]() {
        // A terabyte reserved without memory behind it (a sanitizer's shadow)
        // is no memory of the program's, and walking it would take seconds.
        bool blReservation = region.blNoReserve && region.u64End - region.u64Start >= U64_RESERVATION;
        if (blRegion && !region.blSkip && !blReservation && region.u64RssKb != 0 && region.u64Start < a_u64Limit) {
            // Example: region 0x1000-0x5000 with limit 0x3000 is handed over as 0x1000-0x3000,
            // while its Rss still covers the whole region.
            region.u64End = std::min(region.u64End, a_u64Limit);
            a_pfn(region);
        }
    };
    for (const char *pszLine = smapsreader.NextLine(); pszLine != nullptr; pszLine = smapsreader.NextLine()) {
        ProcRegion regionNext;
        if (ParseRegionHeader(pszLine, &regionNext)) {
            Finish();
            region = regionNext;
            blRegion = true;
            continue;
        }
        uint64_t u64Rss = 0;
        if (blRegion && OsPlatProcFindNumber(pszLine, "Rss", &u64Rss)) {
            region.u64RssKb = u64Rss;
        }
        if (blRegion && strncmp(pszLine, "VmFlags:", 8) == 0) {
            region.blNoReserve = strstr(pszLine, " nr") != nullptr;
        }
    }
    Finish();
    return true;
}

struct ModuleSearch {
    OsPlatModuleInfo *posmoduleinfo;
    size_t sizetRoom;
    size_t sizetCount;
};

int CollectModule(struct dl_phdr_info *a_pinfo, size_t, void *a_pvSearch)
{
    auto *psearch = static_cast<ModuleSearch *>(a_pvSearch);
    // The count rises for every object, even past the room. The entry written is the one at the
    // count before it rose.
    if (psearch->sizetCount++ >= psearch->sizetRoom) {
        return 0;
    }
    OsPlatModuleInfo &osmoduleinfo = psearch->posmoduleinfo[psearch->sizetCount - 1];
    uint64_t u64Low = UINT64_MAX;
    uint64_t u64High = 0;
    // The size spans the lowest to the highest loadable segment. An object with no PT_LOAD segment
    // keeps low at UINT64_MAX and gets size 0.
    for (ElfW(Half) u16Header = 0; u16Header < a_pinfo->dlpi_phnum; ++u16Header) {
        const ElfW(Phdr) &phdr = a_pinfo->dlpi_phdr[u16Header];
        if (phdr.p_type == PT_LOAD) {
            u64Low = std::min<uint64_t>(u64Low, phdr.p_vaddr);
            u64High = std::max<uint64_t>(u64High, phdr.p_vaddr + phdr.p_memsz);
        }
    }
    osmoduleinfo.u64Base = a_pinfo->dlpi_addr;
    osmoduleinfo.u64Size = u64High > u64Low ? u64High - u64Low : 0;
    osmoduleinfo.szPath[0] = '\0';
    // dl_iterate_phdr gives the main program an empty name, so its path is asked of
    // OsPlatModuleFileName with null instead.
    if (a_pinfo->dlpi_name == nullptr || a_pinfo->dlpi_name[0] == '\0') {
        OsPlatModuleFileName(nullptr, osmoduleinfo.szPath, sizeof(osmoduleinfo.szPath));
    } else {
        snprintf(osmoduleinfo.szPath, sizeof(osmoduleinfo.szPath), "%s", a_pinfo->dlpi_name);
    }
    return 0;
}

} // namespace

EOSSTS OsPlatWorkingSetCount(uint64_t a_u64Limit, size_t *a_psizetCount)
{
    if (a_psizetCount == nullptr) {
        return OS_STS_BADARG;
    }
    size_t sizetCount = 0;
    if (!ForEachResidentRegion(a_u64Limit, [&](const ProcRegion &a_region) {
            // Example: Rss 12 kB gives 12 * 1024 / 4096 = 3 pages.
            sizetCount += static_cast<size_t>(a_region.u64RssKb * 1024 / U64_PAGE);
        })) {
        return OS_STS_FAIL;
    }
    *a_psizetCount = sizetCount;
    return OS_STS_SUCCESS;
}

EOSSTS OsPlatQueryWorkingSet(uint64_t a_u64Limit, uint64_t *a_pu64Entry, size_t a_sizetRoom,
                             size_t *a_psizetCount)
{
    if (a_psizetCount == nullptr || (a_pu64Entry == nullptr && a_sizetRoom != 0)) {
        return OS_STS_BADARG;
    }
    // One answer byte per page of a 65,536-page chunk, taken from the heap and freed after the
    // walk whatever its outcome.
    unsigned char *pu8Resident = new (std::nothrow) unsigned char[SIZET_MINCORECHUNK];
    if (pu8Resident == nullptr) {
        return OS_STS_NOMEMORY;
    }
    size_t sizetCount = 0;
    bool blRead = ForEachResidentRegion(a_u64Limit, [&](const ProcRegion &a_region) {
        // Rss bounds what the region can hold: the walk ends once that is found.
        uint64_t u64Left = a_region.u64RssKb * 1024 / U64_PAGE;
        // Example: with Rss of 3 pages, once the third resident page is seen the chunk in hand is
        // finished, but no further chunk of the region is read.
        for (uint64_t u64Chunk = a_region.u64Start; u64Chunk < a_region.u64End && u64Left != 0;) {
            // The page count rounds up, so a region end that is not on a page boundary still asks
            // for its last page.
            size_t sizetPages = static_cast<size_t>(std::min<uint64_t>(
                (a_region.u64End - u64Chunk + U64_PAGE - 1) / U64_PAGE, SIZET_MINCORECHUNK));
            // A region the kernel will not describe (a device mapping) shows nothing resident.
            if (mincore(reinterpret_cast<void *>(u64Chunk), sizetPages * U64_PAGE, pu8Resident) != 0) {
                return;
            }
            // Most chunks of a huge sparse region hold nothing: skip them whole.
            if (memcmp(pu8Resident, s_au8NoneResident, sizetPages) == 0) {
                u64Chunk += sizetPages * U64_PAGE;
                continue;
            }
            for (size_t sizetPage = 0; sizetPage < sizetPages; ++sizetPage) {
                if ((pu8Resident[sizetPage] & 1) == 0) {
                    continue;
                }
                // Counting goes on past the room, so *a_psizetCount tells how many entries a full
                // answer needs; only the first a_sizetRoom are written.
                if (sizetCount < a_sizetRoom) {
                    a_pu64Entry[sizetCount] = (u64Chunk + sizetPage * U64_PAGE) | a_region.u64Flags;
                }
                ++sizetCount;
                u64Left -= u64Left != 0 ? 1 : 0;
            }
            u64Chunk += sizetPages * U64_PAGE;
        }
    });
    delete[] pu8Resident;
    if (!blRead) {
        return OS_STS_FAIL;
    }
    *a_psizetCount = sizetCount;
    return OS_STS_SUCCESS;
}

EOSSTS OsPlatEnumProcessModules(OsPlatModuleInfo *a_posmoduleinfo, size_t a_sizetRoom, size_t *a_psizetCount)
{
    if (a_psizetCount == nullptr || (a_posmoduleinfo == nullptr && a_sizetRoom != 0)) {
        return OS_STS_BADARG;
    }
    ModuleSearch search = {a_posmoduleinfo, a_sizetRoom, 0};
    // CollectModule returns 0 each time, so every loaded object is visited.
    dl_iterate_phdr(CollectModule, &search);
    *a_psizetCount = search.sizetCount;
    return OS_STS_SUCCESS;
}

void OsPlatFlushAllVolumes()
{
    sync();
}

void OsPlatTrimWorkingSet()
{
    // A pad of 0 asks glibc to return to the system as much free heap memory as it can.
    malloc_trim(0);
}
