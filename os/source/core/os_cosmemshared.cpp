/*
 * Creates, tracks, moves and releases the memory manager's shared blocks: unnamed shared zeroed
 * memory, file-backed sections, and paging-file blocks whose named file holds only a short link
 * text pointing to an object in the named-object folder. OsMemSharedAlloc reads the configuration
 * before taking the manager's spin lock, decides the process-wide mode once, and shapes the
 * request flags. AllocLocked then opens and locks the file, makes the section, maps the view and
 * adds a tracker record whose hFile points to an OsMemSharedBlock; any failure undoes the block
 * and writes the memory report. Later calls find that record by pointer under the spin lock to
 * lock, flush or remap it, and OsMemSharedRelease takes it down.
 */
#include "os_cosmemshared.h"

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "fileio.h"
#include "filelock.h"
#include "filemapping.h"
#include "findfile.h"
#include "lasterror.h"
#include "namedobject.h"
#include "os_coscfg.h"
#include "os_coscfginfo.h"
#include "os_coslog.h"
#include "os_cosmemdump.h"
#include "process.h"
#include "sysinfo.h"
#include "threadinfo.h"

namespace {

// Used as the log level of the remap trace line.
constexpr int32_t OS_SHARED_LEVEL_TRACE = OS_LOGFLAG_VIRTUAL;
// A link file is only ever this small; anything larger is a data file.
constexpr uint64_t OS_SHARED_LINK_MAX = 256;
// The length of "<osmem>", the prefix OpenLink compares.
constexpr size_t OS_SHARED_LINK_MINIMUM = 7;
// Sizes above this are refused before RoundUp, so value plus granularity minus one cannot wrap.
constexpr uint64_t OS_SHARED_SIZE_MAX = uint64_t{1} << 62;
// FlushView, and the sync in OsMemSharedRelease, skip records that carry any of these bits.
constexpr uint32_t OS_SHARED_REC_NOFLUSH = OS_SHAREDREC_READONLY | OS_SHAREDREC_COPYONWRITE | OS_SHAREDREC_TEMPORARY;
// The pid and handle are printed as hex and the size as decimal; LinkValue reads them back with
// bases 16, 16 and 10, skipping a leading "0x" that %p may print.
constexpr const char *OS_SHARED_LINK_FORMAT =
    "<osmem>\n\t<pid>%llx</pid>\t<maphandle>%p</maphandle>\n<maxsize>%d</maxsize></osmem>\n";

// Undefined until the first allocation decides it, or until SetMode or ExchangeMode stores one;
// OsMemSharedTerminateStatic resets it.
std::atomic<int32_t> s_eossharedmode{OS_SHAREDMODE_UNDEFINED};
// Names this process's paging-file sections; never 0, which the link text
// would print as "(nil)".
std::atomic<uintptr_t> s_uptrMapHandle{0};

// What the tracker record's file handle points to: the open file (descriptors
// -1 when none), the section when it is a whole mapping of its own (an
// unnamed block or a paging-file object), and the view as mapped.
struct OsMemSharedBlock {
    OsPlatFile osplatfile;
    OsPlatFileMapping *pmapping;
    uint8_t *pu8Section;
    size_t sizetSection;
    // Set when a small file that is no link serves as its own section; MapRange then allows read
    // views only.
    bool blSectionReadOnly;
    // Only the creator unlinks the named object on close.
    bool blCreator;
    // The range actually mapped, which FlushView and UnmapRange act on; for a whole section it
    // lies inside pu8Section and is not unmapped separately.
    void *pvView;
    size_t sizetView;
    // Filled only for a temporary block; empty keeps the file.
    char szDeleteName[PATH_MAX];
};

// One allocation's arguments plus what the steps learn: blReadOnly from AdjustFlags, blExisted
// from OpenFile, blLocked from TakeLock, and u64SectionLimit, the mappable bytes, from the section
// step. u64Size may be replaced by the file size or by the link's size.
struct SharedRequest {
    uint32_t eosAction;
    const char *szName;
    uint64_t u64Size;
    uint64_t u64Offset;
    int64_t s64View;
    uint32_t eosLock;
    uint32_t u32Flags;
    const char *szFile;
    int lLine;
    bool blReadOnly;
    bool blExisted;
    bool blLocked;
    uint64_t u64SectionLimit;
};

// The table must follow the order of the EOSSHAREDMODE values; a value out of range gives null,
// and LogMode then prints the number.
const char *ModeName(int32_t a_lMode)
{
    static const char *const s_aszNames[] = {
        "OS_SHAREDMODE_UNDEFINED",           "OS_SHAREDMODE_MAPFILEASNEEDED", "OS_SHAREDMODE_MAPFILEALL",
        "OS_SHAREDMODE_MAPPAGEFILEASNEEDED", "OS_SHAREDMODE_MAPPAGEFILEALL",  "OS_SHAREDMODE_LAST",
    };
    if (a_lMode < 0 || a_lMode > OS_SHAREDMODE_LAST) {
        return nullptr;
    }
    return s_aszNames[a_lMode];
}

void LogMode(const char *a_szHead, int32_t a_lMode)
{
    const char *szName = ModeName(a_lMode);
    if (szName == nullptr) {
        OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "mem>>> %s unknown...%d", a_szHead, a_lMode);
        return;
    }
    OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "mem>>> %s %s", a_szHead, szName);
}

void LogErrorHere(const char *a_szFile, int a_lLine)
{
    OS_LOG_AT(a_szFile, a_lLine, OS_LOGLEVEL_ERROR, "mem>>> Error occurred here...");
}

// Asks the platform once; the function-local static makes the first call's initialization
// thread-safe.
uint64_t Granularity()
{
    static const uint64_t s_u64Granularity = [] {
        OsPlatSystemInfo systeminfo;
        OsPlatGetSystemInfo(&systeminfo);
        return static_cast<uint64_t>(systeminfo.u32AllocationGranularity);
    }();
    return s_u64Granularity;
}

// Example with a granularity of 4096: 5000 rounds to 8192 and 8192 stays 8192. 0 stays 0, which
// AnonymousSection and CreateLinkSection refuse.
uint64_t RoundUp(uint64_t a_u64Value)
{
    uint64_t u64Granularity = Granularity();
    return (a_u64Value + u64Granularity - 1) / u64Granularity * u64Granularity;
}

int32_t ForceMemoryMap()
{
    return OsCfgLong(OS_CFGTAG_FORCEMEMORYMAP, 0, 0);
}

// What the first decision needs, read before the tracker lock is taken:
// the configuration's answers allocate through the manager.
struct ModeFacts {
    int32_t lForceMemoryMap;
    int32_t lPlatform;
    int32_t lOsId;
};

// The platform answers are read only while the mode is undefined. DecideMode checks again under
// the lock, so a thread that decided in between simply wins.
ModeFacts ReadModeFacts()
{
    ModeFacts modefacts = {ForceMemoryMap(), 0, 0};
    if (s_eossharedmode.load() == OS_SHAREDMODE_UNDEFINED) {
        modefacts.lPlatform = COsCfg::InfoGetLong(OS_CFGINFO_OS_PLATFORM, 0, false);
        modefacts.lOsId = COsCfg::InfoGetLong(OS_CFGINFO_OS_ID, 0, false);
    }
    return modefacts;
}

// Runs under the spin lock, so only one thread decides. A nonzero ForceMemoryMap is used directly
// as the mode number; otherwise an OS id of 7 picks file mapping as needed and any other id picks
// the paging file as needed.
void DecideMode(const ModeFacts &a_modefacts)
{
    if (s_eossharedmode.load() != OS_SHAREDMODE_UNDEFINED) {
        return;
    }
    OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "mem>>> ForceMemoryMap=%d Platform=%d Windows=%d", a_modefacts.lForceMemoryMap,
                 a_modefacts.lPlatform, a_modefacts.lOsId);
    int32_t lMode = a_modefacts.lForceMemoryMap;
    if (lMode == 0) {
        lMode = a_modefacts.lOsId == 7 ? OS_SHAREDMODE_MAPFILEASNEEDED : OS_SHAREDMODE_MAPPAGEFILEASNEEDED;
    }
    s_eossharedmode.store(lMode);
    LogMode("shared mode is", lMode);
}

// The request flags as the mode and the action shape them. Only the mode
// turns a temporary block into a paging-file block: ForceMemoryMap 2 asks
// for whole file-backed mappings, not for the paging file.
void AdjustFlags(SharedRequest *a_prequest, int32_t a_lForceMemoryMap)
{
    int32_t lMode = s_eossharedmode.load();
    if (a_lForceMemoryMap == 2 || a_lForceMemoryMap == 4 || lMode == OS_SHAREDMODE_MAPFILEALL ||
        lMode == OS_SHAREDMODE_MAPPAGEFILEALL) {
        a_prequest->u32Flags |= OS_SHAREDFLAG_MAPALL;
    }
    if (a_prequest->eosAction == OS_SHAREDALLOC_CREATETEMP && (a_prequest->u32Flags & OS_SHAREDFLAG_NOPAGEFILE) == 0 &&
        (lMode == OS_SHAREDMODE_MAPPAGEFILEASNEEDED || lMode == OS_SHAREDMODE_MAPPAGEFILEALL)) {
        a_prequest->u32Flags |= OS_SHAREDFLAG_PAGEFILE;
    }
    a_prequest->blReadOnly =
        a_prequest->eosAction == OS_SHAREDALLOC_OPEN && (a_prequest->u32Flags & OS_SHAREDFLAG_READONLY) != 0;
}

// Copy-on-write wins over read-only.
EOSPLATVIEW ViewAccess(bool a_blReadOnly, uint32_t a_u32Flags)
{
    if ((a_u32Flags & OS_SHAREDFLAG_COPYONWRITE) != 0) {
        return OS_PLATVIEW_COPYONWRITE;
    }
    return a_blReadOnly ? OS_PLATVIEW_READ : OS_PLATVIEW_READWRITE;
}

// pmapping is set for paging-file objects; a section without a mapping is an unnamed block's
// memory and is unmapped here. Both are cleared, so a second call does nothing.
void CloseSection(OsMemSharedBlock *a_pblock)
{
    if (a_pblock->pmapping != nullptr) {
        if (a_pblock->blCreator) {
            OsPlatFileMappingUnlink(a_pblock->pmapping);
        }
        OsPlatFileMappingClose(a_pblock->pmapping);
    } else if (a_pblock->pu8Section != nullptr) {
        OsPlatFileViewUnmap(a_pblock->pu8Section, a_pblock->sizetSection);
    }
    a_pblock->pmapping = nullptr;
    a_pblock->pu8Section = nullptr;
}

// Closing drops the byte lock; a temporary file goes with its creator's
// close, but only while its name still names this file.
void CloseFile(OsMemSharedBlock *a_pblock)
{
    bool blDelete =
        a_pblock->szDeleteName[0] != '\0' && OsPlatFileIsNamed(&a_pblock->osplatfile, a_pblock->szDeleteName);
    OsPlatFileClose(&a_pblock->osplatfile, blDelete ? a_pblock->szDeleteName : nullptr);
}

// The failure path's undo: section first, then the file (which drops the byte lock), then the
// block's memory.
void DropBlock(OsMemSharedBlock *a_pblock)
{
    CloseSection(a_pblock);
    CloseFile(a_pblock);
    delete a_pblock;
}

// ---- allocation steps; each logs its own failure ----

bool OpenFile(SharedRequest *a_prequest, OsMemSharedBlock *a_pblock)
{
    static const EOSPLATCREATE s_aeosplatcreate[] = {OS_PLATCREATE_ALWAYS, OS_PLATCREATE_ALWAYS, OS_PLATCREATE_EXISTING,
                                                     OS_PLATCREATE_OPENALWAYS};
    EOSPLATCREATE eosplatcreate = s_aeosplatcreate[a_prequest->eosAction - 1];
    uint32_t u32Options = (a_prequest->u32Flags & OS_SHAREDFLAG_EXCLUSIVE) != 0 ? OS_PLATBLOCK_EXCLUSIVE : 0;
    uint32_t u32Access = a_prequest->blReadOnly ? OS_PLATFILE_READ : OS_PLATFILE_READ | OS_PLATFILE_WRITE;
    uint8_t blExisted = 0;
    EOSSTS eossts = OsPlatFileCreateBlock(a_prequest->szName, eosplatcreate, u32Access, u32Options,
                                          &a_pblock->osplatfile, &blExisted);
    if (eossts != OS_STS_SUCCESS) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "mem>>> CreateFile failed...<%s> %u", a_prequest->szName, OsPlatGetLastError());
        LogErrorHere(a_prequest->szFile, a_prequest->lLine);
        return false;
    }
    // LOCKIFNEW in TakeLock depends on this.
    a_prequest->blExisted = blExisted != 0;
    if ((a_prequest->u32Flags & OS_SHAREDFLAG_SEQUENTIAL) != 0) {
        OsPlatFileAdviseSequential(&a_pblock->osplatfile);
    }
    if (a_prequest->eosAction == OS_SHAREDALLOC_CREATETEMP) {
        snprintf(a_pblock->szDeleteName, sizeof(a_pblock->szDeleteName), "%s", a_prequest->szName);
    }
    return true;
}

// The lock covers byte 0 and one byte. A lock that cannot be taken does not fail the allocation:
// blLocked stays false, the record lacks OS_SHAREDREC_LOCKED, and OsMemSharedIsLocked reports
// that.
bool TakeLock(SharedRequest *a_prequest, OsMemSharedBlock *a_pblock)
{
    switch (a_prequest->eosLock) {
    case OS_SHAREDLOCK_NONE:
        return true;
    case OS_SHAREDLOCK_LOCKIFNEW:
        if (a_prequest->blExisted) {
            return true;
        }
        [[fallthrough]];
    case OS_SHAREDLOCK_LOCK:
        a_prequest->blLocked = OsPlatFileLockRegion(&a_pblock->osplatfile, 0, 1) == OS_STS_SUCCESS;
        return true;
    default:
        break;
    }
    OS_LOG(OS_LOGLEVEL_ASSERT, "mem>>> Unrecognized a_eossharedlock...<%d>", static_cast<int>(a_prequest->eosLock));
    LogErrorHere(a_prequest->szFile, a_prequest->lLine);
    return false;
}

// Sets the file's end; Windows would refuse to cut a file another process
// maps, and here that process would die on its next touch, so that is
// refused too.
bool SetFileEnd(OsMemSharedBlock *a_pblock, uint64_t a_u64Size, bool a_blCut)
{
    uint64_t u64Position = 0;
    if (OsPlatFileSeek(&a_pblock->osplatfile, static_cast<int64_t>(a_u64Size), SEEK_SET, &u64Position) !=
        OS_STS_SUCCESS) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "mem>>> SetFilePointer failed...%" PRIu64, a_u64Size);
        return false;
    }
    if ((a_blCut && OsPlatFileOpenElsewhere(&a_pblock->osplatfile)) ||
        OsPlatFileSetEnd(&a_pblock->osplatfile) != OS_STS_SUCCESS) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "mem>>> SetEndOfFile failed...");
        return false;
    }
    return true;
}

// Only OPEN uses the size. A size of 0 takes the file's size, and a file under 256 bytes may be a
// link, so it is sent to OpenLink. Example: a 120-byte file opened with size 0 gets size 120 and
// PAGEFILE.
void ReadSize(SharedRequest *a_prequest, OsMemSharedBlock *a_pblock)
{
    uint64_t u64FileSize = 0;
    OsPlatFileSize(&a_pblock->osplatfile, &u64FileSize);
    if (a_prequest->eosAction != OS_SHAREDALLOC_OPEN) {
        return;
    }
    if (a_prequest->u64Size == 0) {
        a_prequest->u64Size = u64FileSize;
    }
    if ((a_prequest->u32Flags & (OS_SHAREDFLAG_NOPAGEFILE | OS_SHAREDFLAG_NOLINK)) == 0 &&
        u64FileSize < OS_SHARED_LINK_MAX) {
        a_prequest->u32Flags |= OS_SHAREDFLAG_PAGEFILE;
    }
}

// After a failure the file may already be open; AllocLocked's DropBlock closes it.
bool PrepareFile(SharedRequest *a_prequest, OsMemSharedBlock *a_pblock)
{
    if (!OpenFile(a_prequest, a_pblock) || !TakeLock(a_prequest, a_pblock)) {
        return false;
    }
    ReadSize(a_prequest, a_pblock);
    return true;
}

// A read-write section covers its whole rounded size, as Windows grows the
// file to it; a read-only one must find the file long enough.
bool FileSection(SharedRequest *a_prequest, OsMemSharedBlock *a_pblock)
{
    // Rounding a size this large would wrap and cut the file to nothing.
    if (a_prequest->u64Size > OS_SHARED_SIZE_MAX) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "mem>>> CreateFileMapping failed...<%s>", a_prequest->szName);
        LogErrorHere(a_prequest->szFile, a_prequest->lLine);
        return false;
    }
    // Opening always never cuts the file it finds; only growing it to the
    // section below touches its length.
    bool blSetSize = a_prequest->eosAction == OS_SHAREDALLOC_CREATE ||
                     a_prequest->eosAction == OS_SHAREDALLOC_CREATETEMP ||
                     (a_prequest->eosAction == OS_SHAREDALLOC_OPEN &&
                      (a_prequest->u32Flags & OS_SHAREDFLAG_SETSIZE) != 0);
    if (blSetSize) {
        // The result is not checked: when a cut is refused, the grow further down still lengthens
        // a file that is too short.
        SetFileEnd(a_pblock, RoundUp(a_prequest->u64Size), true);
    }
    uint64_t u64FileSize = 0;
    OsPlatFileSize(&a_pblock->osplatfile, &u64FileSize);
    uint64_t u64Limit = a_prequest->blReadOnly ? a_prequest->u64Size : RoundUp(a_prequest->u64Size);
    if (u64FileSize < u64Limit && (a_prequest->blReadOnly || !SetFileEnd(a_pblock, u64Limit, false))) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "mem>>> CreateFileMapping failed...<%s>", a_prequest->szName);
        LogErrorHere(a_prequest->szFile, a_prequest->lLine);
        return false;
    }
    a_prequest->u64SectionLimit = u64Limit;
    return true;
}

// An unnamed block: shared zeroed memory of the rounded size.
bool AnonymousSection(SharedRequest *a_prequest, OsMemSharedBlock *a_pblock)
{
    uint64_t u64Limit = RoundUp(a_prequest->u64Size);
    void *pv = nullptr;
    if (u64Limit == 0 || u64Limit > SIZE_MAX ||
        OsPlatFileViewMap(nullptr, 0, static_cast<size_t>(u64Limit), OS_PLATVIEW_READWRITE, &pv) != OS_STS_SUCCESS) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "mem>>> CreateFileMapping failed...<%s>", "(null file)");
        LogErrorHere(a_prequest->szFile, a_prequest->lLine);
        return false;
    }
    a_pblock->pu8Section = static_cast<uint8_t *>(pv);
    a_pblock->sizetSection = static_cast<size_t>(u64Limit);
    a_prequest->u64SectionLimit = u64Limit;
    return true;
}

// "shm.<pid hex>.<handle hex>"; RemoveOrphanSections reads the pid back from between the two dots.
bool SectionPath(uint64_t a_u64ProcessId, uintptr_t a_uptrHandle, char *a_szPath, size_t a_sizetPath)
{
    char szName[64];
    snprintf(szName, sizeof(szName), "shm.%" PRIx64 ".%" PRIxPTR, a_u64ProcessId, a_uptrHandle);
    return OsPlatNamedObjectPath(szName, a_szPath, a_sizetPath) == OS_STS_SUCCESS;
}

// The creator passes a_blCreate 1 and its rounded size; an opener passes 0 and the link's size.
// The whole object is mapped at once and kept as the block's section.
bool AttachSection(OsMemSharedBlock *a_pblock, const char *a_szPath, uint64_t a_u64Size, uint8_t a_blCreate)
{
    if (a_u64Size > SIZE_MAX) {
        return false;
    }
    if (OsPlatFileMappingOpen(a_szPath, static_cast<size_t>(a_u64Size), a_blCreate, nullptr, nullptr,
                              &a_pblock->pmapping, nullptr) != OS_STS_SUCCESS) {
        return false;
    }
    a_pblock->pu8Section = static_cast<uint8_t *>(OsPlatFileMappingView(a_pblock->pmapping));
    a_pblock->sizetSection = static_cast<size_t>(a_u64Size);
    return true;
}

// A section object of this user at the path goes; no opener can reach it.
void RemoveSection(const char *a_szPath)
{
    OsPlatFileMapping *pmapping = nullptr;
    if (OsPlatFileMappingOpen(a_szPath, 1, 0, nullptr, nullptr, &pmapping, nullptr) == OS_STS_SUCCESS) {
        OsPlatFileMappingUnlink(pmapping);
        OsPlatFileMappingClose(pmapping);
    }
}

// Sections whose creator is gone: openers check the creator first, so
// nobody reaches them any more and they only hold memory. Only objects of
// this user are taken (the open checks owner and mode).
void RemoveOrphanSections()
{
    char szPattern[PATH_MAX];
    if (OsPlatNamedObjectPath("shm.", szPattern, sizeof(szPattern) - 1) != OS_STS_SUCCESS) {
        return;
    }
    size_t sizetFolder = strrchr(szPattern, '/') + 1 - szPattern;
    size_t sizetPrefix = strlen(szPattern) - sizetFolder;
    strcat(szPattern, "*");
    OsPlatFind *pfind = nullptr;
    OsPlatFindData osplatfinddata = {};
    for (EOSSTS eossts = OsPlatFindFirst(szPattern, &pfind, &osplatfinddata); eossts == OS_STS_SUCCESS;
         eossts = OsPlatFindNext(pfind, &osplatfinddata)) {
        uint64_t u64ProcessId = strtoull(osplatfinddata.szName + sizetPrefix, nullptr, 16);
        if (u64ProcessId == 0 || OsPlatProcessExists(u64ProcessId)) {
            continue;
        }
        char szPath[PATH_MAX];
        snprintf(szPath, sizeof(szPath), "%.*s%s", static_cast<int>(sizetFolder), szPattern, osplatfinddata.szName);
        RemoveSection(szPath);
    }
    OsPlatFindClose(pfind);
}

// A paging-file block: an object under /dev/shm named by this process and a
// counter, published through the link text in the named file.
bool CreateLinkSection(SharedRequest *a_prequest, OsMemSharedBlock *a_pblock)
{
    uint64_t u64Limit = RoundUp(a_prequest->u64Size);
    uintptr_t uptrHandle = ++s_uptrMapHandle;
    uint64_t u64ProcessId = OsPlatGetCurrentProcessId();
    char szPath[PATH_MAX];
    bool blMade = u64Limit > 0 && a_prequest->u64Size <= INT32_MAX &&
                  SectionPath(u64ProcessId, uptrHandle, szPath, sizeof(szPath));
    if (blMade) {
        RemoveOrphanSections();
        // A leftover of a dead process that had this id.
        RemoveSection(szPath);
        blMade = AttachSection(a_pblock, szPath, u64Limit, 1);
    }
    if (!blMade) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "mem>>> CreateFileMapping (pagefile) failed (size = %" PRIu64 ")...<%s>", u64Limit,
               a_prequest->szName);
        LogErrorHere(a_prequest->szFile, a_prequest->lLine);
        return false;
    }
    a_pblock->blCreator = true;
    a_prequest->u64SectionLimit = u64Limit;
    char szLink[OS_SHARED_LINK_MAX];
    int lLength = snprintf(szLink, sizeof(szLink), OS_SHARED_LINK_FORMAT, static_cast<unsigned long long>(u64ProcessId),
                           reinterpret_cast<void *>(uptrHandle), static_cast<int>(a_prequest->u64Size));
    if (lLength < 0 || static_cast<uint64_t>(lLength) >= OS_SHARED_LINK_MAX) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "mem>>> requested XML link is too large...<%s> %d %d", szLink, lLength,
               static_cast<int>(OS_SHARED_LINK_MAX));
        LogErrorHere(a_prequest->szFile, a_prequest->lLine);
        return false;
    }
    size_t sizetWritten = 0;
    uint64_t u64Position = 0;
    if (OsPlatFileSeek(&a_pblock->osplatfile, 0, SEEK_SET, &u64Position) != OS_STS_SUCCESS ||
        OsPlatFileWrite(&a_pblock->osplatfile, szLink, static_cast<size_t>(lLength) + 1, &sizetWritten) !=
            OS_STS_SUCCESS ||
        !SetFileEnd(a_pblock, sizetWritten, false)) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "mem>>> CreateFileMapping (link) failed...<%s>", a_prequest->szName);
        LogErrorHere(a_prequest->szFile, a_prequest->lLine);
        return false;
    }
    return true;
}

// The hexadecimal or decimal value after a tag; 0 when the tag is missing
// (*a_pblFound false) or the value is not a number.
uint64_t LinkValue(const char *a_szLink, const char *a_szTag, int a_lBase, bool *a_pblFound)
{
    const char *szAt = strstr(a_szLink, a_szTag);
    *a_pblFound = szAt != nullptr;
    if (szAt == nullptr) {
        return 0;
    }
    szAt += strlen(a_szTag);
    if (a_lBase == 16 && szAt[0] == '0' && (szAt[1] == 'x' || szAt[1] == 'X')) {
        szAt += 2;
    }
    return strtoull(szAt, nullptr, a_lBase);
}

// A value of 0 in any field is refused, so no pid, handle or size of 0 is ever used. Index 0 is
// the pid, 1 the handle and 2 the size, as OpenLinkSection reads them.
bool LinkValues(SharedRequest *a_prequest, const char *a_szLink, uint64_t a_au64Values[3])
{
    struct Field {
        const char *szTag;
        const char *szWhat;
        int lBase;
    };
    static const Field s_afield[] = {
        {"<pid>", "pid", 16}, {"<maphandle>", "maphandle", 16}, {"<maxsize>", "maxsize", 10}};
    for (size_t sizetField = 0; sizetField < 3; ++sizetField) {
        const Field &field = s_afield[sizetField];
        bool blFound = false;
        a_au64Values[sizetField] = LinkValue(a_szLink, field.szTag, field.lBase, &blFound);
        if (!blFound || a_au64Values[sizetField] == 0) {
            OS_LOG(OS_LOGLEVEL_ASSERT,
                   blFound ? "mem>>> failed to convert %s...<%s> <%s>" : "mem>>> failed to find the %s...<%s> <%s>",
                   field.szWhat, a_prequest->szName, a_szLink);
            LogErrorHere(a_prequest->szFile, a_prequest->lLine);
            return false;
        }
    }
    // The size comes from a file in a shared folder: only a size the link
    // format can carry is taken.
    if (a_au64Values[2] > INT32_MAX) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "mem>>> failed to convert maxsize...<%s> <%s>", a_prequest->szName, a_szLink);
        LogErrorHere(a_prequest->szFile, a_prequest->lLine);
        return false;
    }
    return true;
}

// The numbers of a link only pick a name under /dev/shm, and the object
// there must be this user's and hold the whole size.
bool OpenLinkSection(SharedRequest *a_prequest, OsMemSharedBlock *a_pblock, const char *a_szLink)
{
    uint64_t au64Values[3] = {};
    if (!LinkValues(a_prequest, a_szLink, au64Values)) {
        return false;
    }
    if (!OsPlatProcessExists(au64Values[0])) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "mem>>> OpenProcess failed...<%s> <%s>", a_prequest->szName, a_szLink);
        LogErrorHere(a_prequest->szFile, a_prequest->lLine);
        return false;
    }
    char szPath[PATH_MAX];
    if (!SectionPath(au64Values[0], static_cast<uintptr_t>(au64Values[1]), szPath, sizeof(szPath)) ||
        !AttachSection(a_pblock, szPath, au64Values[2], 0)) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "mem>>> DuplicateHandle failed...<%s> <%s>", a_prequest->szName, a_szLink);
        LogErrorHere(a_prequest->szFile, a_prequest->lLine);
        return false;
    }
    a_prequest->u64Size = au64Values[2];
    a_prequest->u64SectionLimit = au64Values[2];
    return true;
}

// A small file that is no link serves as a read-only section of itself.
bool OpenLink(SharedRequest *a_prequest, OsMemSharedBlock *a_pblock)
{
    uint64_t u64FileSize = 0;
    OsPlatFileSize(&a_pblock->osplatfile, &u64FileSize);
    if (u64FileSize >= OS_SHARED_LINK_MAX) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "XML link overflow...(got %d, but only have %d)", static_cast<int>(u64FileSize),
               static_cast<int>(OS_SHARED_LINK_MAX));
        LogErrorHere(a_prequest->szFile, a_prequest->lLine);
        return false;
    }
    char szLink[OS_SHARED_LINK_MAX] = {};
    size_t sizetRead = 0;
    uint64_t u64Position = 0;
    if (OsPlatFileSeek(&a_pblock->osplatfile, 0, SEEK_SET, &u64Position) != OS_STS_SUCCESS ||
        OsPlatFileRead(&a_pblock->osplatfile, szLink, sizeof(szLink) - 1, &sizetRead) != OS_STS_SUCCESS) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "mem>>> MapViewOfFile failed...<%s> %d %d", a_prequest->szName, 0,
               static_cast<int>(u64FileSize));
        LogErrorHere(a_prequest->szFile, a_prequest->lLine);
        return false;
    }
    if (sizetRead < OS_SHARED_LINK_MINIMUM || strncmp(szLink, "<osmem>", OS_SHARED_LINK_MINIMUM) != 0) {
        a_pblock->blSectionReadOnly = true;
        a_prequest->u64SectionLimit = u64FileSize;
        return true;
    }
    return OpenLinkSection(a_prequest, a_pblock, szLink);
}

// No name gives an unnamed block and no PAGEFILE gives a file section. PAGEFILE with CREATETEMP
// creates a link; PAGEFILE on any other action reads one.
bool MakeSection(SharedRequest *a_prequest, OsMemSharedBlock *a_pblock)
{
    if (a_prequest->szName == nullptr) {
        return AnonymousSection(a_prequest, a_pblock);
    }
    if ((a_prequest->u32Flags & OS_SHAREDFLAG_PAGEFILE) == 0) {
        return FileSection(a_prequest, a_pblock);
    }
    if (a_prequest->eosAction == OS_SHAREDALLOC_CREATETEMP) {
        return CreateLinkSection(a_prequest, a_pblock);
    }
    return OpenLink(a_prequest, a_pblock);
}

// Maps [a_u64Start, a_u64Start + a_sizetLength) of the section: a slice of
// a whole mapping, or a view of the file. Nothing past the section's limit
// is ever mapped.
bool MapRange(OsMemSharedBlock *a_pblock, uint64_t a_u64Start, uint64_t a_u64Length, uint64_t a_u64Limit,
              EOSPLATVIEW a_eosplatview, void **a_ppvView)
{
    if (a_u64Length == 0 || a_u64Start > a_u64Limit || a_u64Length > a_u64Limit - a_u64Start ||
        a_u64Length > SIZE_MAX) {
        return false;
    }
    if (a_pblock->pu8Section != nullptr) {
        *a_ppvView = a_pblock->pu8Section + a_u64Start;
        return true;
    }
    if (a_pblock->blSectionReadOnly && a_eosplatview != OS_PLATVIEW_READ) {
        return false;
    }
    return OsPlatFileViewMap(&a_pblock->osplatfile, a_u64Start, static_cast<size_t>(a_u64Length), a_eosplatview,
                             a_ppvView) == OS_STS_SUCCESS;
}

// A whole section is unmapped only by CloseSection, so nothing happens for one here.
void UnmapRange(const OsMemSharedBlock *a_pblock, void *a_pvView, size_t a_sizetLength)
{
    if (a_pblock->pu8Section != nullptr || a_pvView == nullptr) {
        return;
    }
    if (OsPlatFileViewUnmap(a_pvView, a_sizetLength) != OS_STS_SUCCESS) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "mem>>> UnmapViewOfFile failed...");
    }
}

// The caller's pointer; the view's own start and length are kept in the block.
void *MapView(SharedRequest *a_prequest, OsMemSharedBlock *a_pblock, uint64_t *a_pu64View)
{
    uint64_t u64Granularity = Granularity();
    uint64_t u64Remainder = a_prequest->u64Offset % u64Granularity;
    uint64_t u64Start = a_prequest->u64Offset - u64Remainder;
    uint64_t u64View = a_prequest->s64View < 1
                           ? a_prequest->u64Size - std::min(a_prequest->u64Offset, a_prequest->u64Size)
                           : std::min(static_cast<uint64_t>(a_prequest->s64View), a_prequest->u64Size);
    bool blWhole = (a_prequest->u32Flags & OS_SHAREDFLAG_MAPALL) != 0;
    uint64_t u64MapStart = blWhole ? 0 : u64Start;
    uint64_t u64MapLength = blWhole ? a_prequest->u64SectionLimit : u64Remainder + u64View;
    EOSPLATVIEW eosplatview = ViewAccess(a_prequest->blReadOnly, a_prequest->u32Flags);
    void *pvView = nullptr;
    // The offset must lie below the size, so size 0 fails. Example: size 10000, offset 9000, view
    // 2000 fails, as 2000 exceeds the 1000 left.
    bool blInside =
        a_prequest->u64Offset < a_prequest->u64Size && u64View <= a_prequest->u64Size - a_prequest->u64Offset;
    if (!blInside ||
        !MapRange(a_pblock, u64MapStart, u64MapLength, a_prequest->u64SectionLimit, eosplatview, &pvView)) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "mem>>> MapViewOfFile failed...<%s> %d %d",
               a_prequest->szName != nullptr ? a_prequest->szName : "(null file)", static_cast<int>(u64MapStart),
               static_cast<int>(u64MapLength));
        LogErrorHere(a_prequest->szFile, a_prequest->lLine);
        return nullptr;
    }
    a_pblock->pvView = pvView;
    a_pblock->sizetView = static_cast<size_t>(u64MapLength);
    *a_pu64View = u64View;
    return static_cast<uint8_t *>(pvView) + (blWhole ? a_prequest->u64Offset : u64Remainder);
}

// READONLY comes only from blReadOnly, so only OPEN sets it; TEMPORARY comes from the action.
uint32_t RecordFlags(const SharedRequest &a_request)
{
    struct Bit {
        bool blSet;
        uint32_t u32Flag;
    };
    const Bit abit[] = {
        {a_request.blLocked, OS_SHAREDREC_LOCKED},
        {(a_request.u32Flags & OS_SHAREDFLAG_MAPALL) != 0, OS_SHAREDREC_WHOLE},
        {a_request.blReadOnly, OS_SHAREDREC_READONLY},
        {(a_request.u32Flags & OS_SHAREDFLAG_COPYONWRITE) != 0, OS_SHAREDREC_COPYONWRITE},
        {a_request.eosAction == OS_SHAREDALLOC_CREATETEMP, OS_SHAREDREC_TEMPORARY},
        {(a_request.u32Flags & OS_SHAREDFLAG_FLUSHONFREE) != 0, OS_SHAREDREC_FLUSHONFREE},
        {(a_request.u32Flags & OS_SHAREDFLAG_MARK) != 0, OS_SHAREDREC_MARK},
        {(a_request.u32Flags & OS_SHAREDFLAG_TRUNCATE) != 0, OS_SHAREDREC_TRUNCATE},
    };
    uint32_t u32Flags = 0;
    for (const Bit &bit : abit) {
        u32Flags |= bit.blSet ? bit.u32Flag : 0;
    }
    return u32Flags;
}

// The record keys on the caller's pointer, not on the mapping's start. The name is cut to the
// record's field, and an unnamed block gets an empty name.
OsMemRecord *Track(const SharedRequest &a_request, OsMemSharedBlock *a_pblock, void *a_pvMem, uint64_t a_u64View)
{
    OsMemRecord *posmemrecord = g_posmem->Manage(a_pvMem, nullptr, nullptr, OS_MEMTRACKER_ADD);
    if (posmemrecord == nullptr) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "mem>>> Manage failed...<%s>", a_request.szName != nullptr ? a_request.szName : "");
        LogErrorHere(a_request.szFile, a_request.lLine);
        return nullptr;
    }
    posmemrecord->eosType = OS_MEMTYPE_MEMORYMAP;
    posmemrecord->sizetSize = static_cast<size_t>(a_request.u64Size);
    posmemrecord->sizetOffset = static_cast<size_t>(a_request.u64Offset);
    posmemrecord->sizetView = static_cast<size_t>(a_u64View);
    snprintf(posmemrecord->szName, sizeof(posmemrecord->szName), "%s",
             a_request.szName != nullptr ? a_request.szName : "");
    posmemrecord->u32Flags = RecordFlags(a_request);
    posmemrecord->hFile = a_pblock;
    posmemrecord->hMapping = a_pblock->pmapping;
    return posmemrecord;
}

// Flushes the block's whole mapped range, not only the caller's view.
void FlushView(const OsMemRecord *a_posmemrecord, const OsMemSharedBlock *a_pblock, int32_t a_lLevel)
{
    if ((a_posmemrecord->u32Flags & OS_SHARED_REC_NOFLUSH) != 0) {
        return;
    }
    if (OsPlatFileViewFlush(a_pblock->pvView, a_pblock->sizetView) != OS_STS_SUCCESS) {
        OS_LOG(a_lLevel, "mem>>> FlushViewOfFile failed...<%s>", a_posmemrecord->szName);
    }
}

// Steps after the tracker lock is taken; null after a failure, which the
// caller ends with the memory report.
void *AllocLocked(SharedRequest *a_prequest)
{
    if (a_prequest->eosAction < OS_SHAREDALLOC_CREATE || a_prequest->eosAction > OS_SHAREDALLOC_OPENALWAYS) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "mem>>> Unrecognized a_eossharedalloc...<%d>",
               static_cast<int>(a_prequest->eosAction));
        LogErrorHere(a_prequest->szFile, a_prequest->lLine);
        return nullptr;
    }
    auto *pblock = new (std::nothrow) OsMemSharedBlock{};
    if (pblock == nullptr) {
        return nullptr;
    }
    OsPlatFileInit(&pblock->osplatfile);
    bool blReady = a_prequest->szName == nullptr || PrepareFile(a_prequest, pblock);
    uint64_t u64View = 0;
    void *pvMem = blReady && MakeSection(a_prequest, pblock) ? MapView(a_prequest, pblock, &u64View) : nullptr;
    OsMemRecord *posmemrecord = pvMem != nullptr ? Track(*a_prequest, pblock, pvMem, u64View) : nullptr;
    if (posmemrecord == nullptr) {
        UnmapRange(pblock, pblock->pvView, pblock->sizetView);
        DropBlock(pblock);
        return nullptr;
    }
    FlushView(posmemrecord, pblock, OS_LOGLEVEL_ASSERT);
    g_posmem->CountSharedBytes(pvMem, posmemrecord->sizetSize, posmemrecord->szName);
    return pvMem;
}

bool HasManager(const char *a_szFile, int a_lLine)
{
    if (g_posmem != nullptr && g_posmem->HasImpl()) {
        return true;
    }
    OS_LOG(OS_LOGLEVEL_ASSERT, "mem>>> m_posmemimpl is null...");
    LogErrorHere(a_szFile, a_lLine);
    return false;
}

// The record of a shared block, or null with the failure lines; the caller
// holds the tracker lock.
OsMemRecord *FindShared(void *a_pvMem, const char *a_szFile, int a_lLine)
{
    if (a_pvMem == nullptr) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "mem>>> a_pvMem is NULL...");
        LogErrorHere(a_szFile, a_lLine);
        return nullptr;
    }
    OsMemRecord *posmemrecord = g_posmem->Manage(a_pvMem, nullptr, nullptr, OS_MEMTRACKER_FINDADDRESS);
    if (posmemrecord == nullptr) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "mem>>> Manage didn't find mapping...");
        LogErrorHere(a_szFile, a_lLine);
        return nullptr;
    }
    if (posmemrecord->eosType != OS_MEMTYPE_MEMORYMAP || posmemrecord->hFile == nullptr) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "mem>>> This isn't a memory mapped pointer...");
        LogErrorHere(a_szFile, a_lLine);
        return nullptr;
    }
    return posmemrecord;
}

OsMemSharedBlock *BlockOf(const OsMemRecord *a_posmemrecord)
{
    return static_cast<OsMemSharedBlock *>(a_posmemrecord->hFile);
}

// Holds the tracker lock for one call when asked to.
class SharedSpin {
public:
    explicit SharedSpin(uint8_t a_blLock) : m_blLock(a_blLock != 0)
    {
        if (m_blLock) {
            g_posmem->SpinLock();
        }
    }
    ~SharedSpin()
    {
        if (m_blLock) {
            g_posmem->SpinUnlock();
        }
    }
    SharedSpin(const SharedSpin &) = delete;
    SharedSpin &operator=(const SharedSpin &) = delete;

private:
    bool m_blLock;
};

// Reports the record's flag, not the file's state.
EOSSTS LockState(OsMemRecord *a_posmemrecord)
{
    return (a_posmemrecord->u32Flags & OS_SHAREDREC_LOCKED) != 0 ? OS_STS_LOCKED : OS_STS_UNLOCKED;
}

// Runs a_fn on the record of a shared block under the tracker lock;
// OS_STS_FAIL, with the lines, when the pointer is none.
template <typename FnOnRecord>
EOSSTS OnShared(void *a_pvMem, const char *a_szFile, int a_lLine, FnOnRecord a_fnOnRecord)
{
    if (!HasManager(a_szFile, a_lLine)) {
        return OS_STS_FAIL;
    }
    SharedSpin sharedspin(1);
    OsMemRecord *posmemrecord = FindShared(a_pvMem, a_szFile, a_lLine);
    return posmemrecord != nullptr ? a_fnOnRecord(posmemrecord) : OS_STS_FAIL;
}

// ---- remap ----

struct RemapPlan {
    uint64_t u64Size;
    uint64_t u64Start;
    uint64_t u64Length;
    uint64_t u64Limit;
    uint64_t u64View;
};

// Only a nonzero smaller size shrinks. View 0 maps the first granule from 0. Example with a
// granularity of 4096, size 10000, offset 5000, view 2000: start 4096, room 5904, length 2904,
// view 2000; a view of -1 gives length 5904 and view 5000. No room gives view 0, which RemapView
// treats as failure.
RemapPlan PlanRemap(const OsMemRecord *a_posmemrecord, const OsMemSharedBlock *a_pblock, uint64_t a_u64Offset,
                    int64_t a_s64View, uint64_t a_u64NewSize)
{
    RemapPlan plan = {};
    plan.u64Size =
        a_u64NewSize != 0 && a_u64NewSize < a_posmemrecord->sizetSize ? a_u64NewSize : a_posmemrecord->sizetSize;
    uint64_t u64Granularity = Granularity();
    plan.u64Limit = a_pblock->pu8Section != nullptr ? a_pblock->sizetSection : plan.u64Size;
    if (a_s64View == 0) {
        plan.u64Length = std::min(u64Granularity, plan.u64Limit);
        plan.u64View = plan.u64Length;
        return plan;
    }
    uint64_t u64Remainder = a_u64Offset % u64Granularity;
    plan.u64Start = a_u64Offset - u64Remainder;
    uint64_t u64Room = plan.u64Size > plan.u64Start ? plan.u64Size - plan.u64Start : 0;
    uint64_t u64Asked = a_s64View < 0 ? u64Room : u64Remainder + static_cast<uint64_t>(a_s64View);
    plan.u64Length = std::min(u64Asked, u64Room);
    plan.u64View = plan.u64Length > u64Remainder ? plan.u64Length - u64Remainder : 0;
    return plan;
}

// The first view (view 0) has a line of its own.
void LogRemapFailure(const OsMemRecord *a_posmemrecord, EOSPLATVIEW a_eosplatview, uint64_t a_u64Offset,
                     int64_t a_s64View, const RemapPlan &a_plan)
{
    if (a_s64View == 0) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "mem>>> MapViewOfFile failed...<%s> 0x%08x %llu", a_posmemrecord->szName,
               static_cast<unsigned>(a_eosplatview), static_cast<unsigned long long>(Granularity()));
        return;
    }
    OS_LOG(OS_LOGLEVEL_ASSERT,
           "mem>>> MapViewOfFile failed...<%s> 0x%0x uoff=%llu uview=%llu coff=%llu cview=%llu pagesize=%llu "
           "aview=%llu size=%llu",
           a_posmemrecord->szName, static_cast<unsigned>(a_eosplatview), static_cast<unsigned long long>(a_u64Offset),
           static_cast<unsigned long long>(a_s64View), static_cast<unsigned long long>(a_plan.u64Start),
           static_cast<unsigned long long>(a_plan.u64Length), static_cast<unsigned long long>(Granularity() - 1),
           static_cast<unsigned long long>(a_plan.u64Length), static_cast<unsigned long long>(a_plan.u64Size));
}

// The new range is mapped and the tracker pointer moved before the old view is flushed and
// unmapped. The file is cut only when it is open and the cut is allowed, and the smaller size is
// recorded only after a successful cut. The view access follows the record's flags in the same
// order as ViewAccess.
void *RemapView(OsMemRecord *a_posmemrecord, void *a_pvMem, uint64_t a_u64Offset, int64_t a_s64View,
                uint64_t a_u64NewSize)
{
    OsMemSharedBlock *pblock = BlockOf(a_posmemrecord);
    RemapPlan plan = PlanRemap(a_posmemrecord, pblock, a_u64Offset, a_s64View, a_u64NewSize);
    EOSPLATVIEW eosplatview = (a_posmemrecord->u32Flags & OS_SHAREDREC_COPYONWRITE) != 0 ? OS_PLATVIEW_COPYONWRITE
                              : (a_posmemrecord->u32Flags & OS_SHAREDREC_READONLY) != 0  ? OS_PLATVIEW_READ
                                                                                         : OS_PLATVIEW_READWRITE;
    void *pvView = nullptr;
    if (plan.u64View == 0 || !MapRange(pblock, plan.u64Start, plan.u64Length, plan.u64Limit, eosplatview, &pvView)) {
        LogRemapFailure(a_posmemrecord, eosplatview, a_u64Offset, a_s64View, plan);
        return nullptr;
    }    void *pvNew = static_cast<uint8_t *>(pvView) + a_u64Offset % Granularity();
    // The returned pointer keeps the offset's place within its granule, as MapView does.
    if (pvNew != a_pvMem && g_posmem->Manage(a_pvMem, pvNew, a_posmemrecord, OS_MEMTRACKER_REPLACEADDRESS) == nullptr) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "mem>>> Manage failed...");
        UnmapRange(pblock, pvView, static_cast<size_t>(plan.u64Length));
        return nullptr;
    }
    FlushView(a_posmemrecord, pblock, OS_LOGLEVEL_ASSERT);
    UnmapRange(pblock, pblock->pvView, pblock->sizetView);
    pblock->pvView = pvView;
    pblock->sizetView = static_cast<size_t>(plan.u64Length);
    if (plan.u64Size < a_posmemrecord->sizetSize && OsPlatFileIsOpen(&pblock->osplatfile) &&
        SetFileEnd(pblock, RoundUp(plan.u64Size), true)) {
        OsPlatFileSync(&pblock->osplatfile);
        a_posmemrecord->sizetSize = static_cast<size_t>(plan.u64Size);
    }
    a_posmemrecord->sizetOffset = static_cast<size_t>(a_u64Offset);
    a_posmemrecord->sizetView = static_cast<size_t>(plan.u64View);
    return pvNew;
}

} // namespace

// A view below 1 is allowed only for OPEN. The request fields follow SharedRequest's order, with
// the three learned flags false and the limit 0. CountAlloc counts every attempt, failures
// included. A failure writes the tracker dump and the report while the lock is still held, so both
// show the state at the failure; the report inserts the time into its name.
void *OsMemSharedAlloc(uint32_t a_eossharedalloc, const char *a_szName, uint64_t a_u64Size, uint64_t a_u64Offset,
                       int64_t a_s64View, uint32_t a_eossharedlock, uint32_t a_u32Flags, const char *a_szFile,
                       int a_lLine)
{
    if (!HasManager(a_szFile, a_lLine)) {
        return nullptr;
    }
    if (a_s64View < 1 && a_eossharedalloc != OS_SHAREDALLOC_OPEN) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "mem>>> a_sizetView can only be -1 for OS_SHAREDALLOC_OPEN...");
        LogErrorHere(a_szFile, a_lLine);
        return nullptr;
    }
    SharedRequest request = {
        a_eossharedalloc, a_szName, a_u64Size, a_u64Offset, a_s64View, a_eossharedlock, a_u32Flags, a_szFile,
        a_lLine,          false,    false,     false,       0};
    ModeFacts modefacts = ReadModeFacts();
    g_posmem->SpinLock();
    DecideMode(modefacts);
    g_posmem->CountAlloc();
    AdjustFlags(&request, modefacts.lForceMemoryMap);
    void *pvMem = AllocLocked(&request);
    if (pvMem == nullptr) {
        g_posmem->OsMemDump(nullptr);
        DumpSystem("ZvsMemCrash.txt");
    }
    g_posmem->SpinUnlock();
    return pvMem;
}

// An already locked record is not locked again; a lock that fails reports OS_STS_UNLOCKED.
EOSSTS OsMemSharedLock(void *a_pvMem, const char *a_szFile, int a_lLine)
{
    return OnShared(a_pvMem, a_szFile, a_lLine, [](OsMemRecord *a_posmemrecord) {
        if ((a_posmemrecord->u32Flags & OS_SHAREDREC_LOCKED) == 0 &&
            OsPlatFileLockRegion(&BlockOf(a_posmemrecord)->osplatfile, 0, 1) == OS_STS_SUCCESS) {
            a_posmemrecord->u32Flags |= OS_SHAREDREC_LOCKED;
        }
        return LockState(a_posmemrecord);
    });
}

// The flag is cleared before the byte is unlocked. OS_STS_UNLOCKED is returned even when nothing
// was locked.
EOSSTS OsMemSharedUnlock(void *a_pvMem, const char *a_szFile, int a_lLine)
{
    return OnShared(a_pvMem, a_szFile, a_lLine, [](OsMemRecord *a_posmemrecord) {
        if ((a_posmemrecord->u32Flags & OS_SHAREDREC_LOCKED) != 0) {
            a_posmemrecord->u32Flags &= ~OS_SHAREDREC_LOCKED;
            OsPlatFileUnlockRegion(&BlockOf(a_posmemrecord)->osplatfile, 0, 1);
        }
        return OS_STS_UNLOCKED;
    });
}

// Null when the pointer is not a shared block; the pointer returned stays valid until the block is
// released.
const OsPlatFile *OsMemSharedFile(void *a_pvMem, const char *a_szFile, int a_lLine)
{
    const OsPlatFile *posplatfile = nullptr;
    OnShared(a_pvMem, a_szFile, a_lLine, [&posplatfile](OsMemRecord *a_posmemrecord) {
        posplatfile = &BlockOf(a_posmemrecord)->osplatfile;
        return OS_STS_SUCCESS;
    });
    return posplatfile;
}

EOSSTS OsMemSharedIsLocked(void *a_pvMem, const char *a_szFile, int a_lLine)
{
    return OnShared(a_pvMem, a_szFile, a_lLine, LockState);
}

// Flushes from the caller's pointer over the record's view, without the NOFLUSH check FlushView
// makes. A failed flush is only logged, and the status is still success.
EOSSTS OsMemSharedFlush(void *a_pvMem)
{
    return OnShared(a_pvMem, nullptr, 0, [a_pvMem](OsMemRecord *a_posmemrecord) {
        if (OsPlatFileViewFlush(a_pvMem, a_posmemrecord->sizetView) != OS_STS_SUCCESS) {
            OS_LOG(OS_LOGLEVEL_ASSERT, "mem>>> FlushViewOfFile failed...<%s>", a_posmemrecord->szName);
        }
        return OS_STS_SUCCESS;
    });
}

// Only logs when the pointer is not a shared block; the status is always success.
EOSSTS OsMemSharedCheck(void *a_pvMem)
{
    OnShared(a_pvMem, nullptr, 0, [](OsMemRecord *) { return OS_STS_SUCCESS; });
    return OS_STS_SUCCESS;
}

// The new view is mapped before the old one goes, so a failure leaves the
// caller's pointer and the record as they were.
void *OsMemSharedRemap(void *a_pvMem, uint64_t a_u64Offset, int64_t a_s64View, const char *a_szFile, int a_lLine,
                       uint8_t a_blLock, uint64_t a_u64NewSize)
{
    if (!HasManager(a_szFile, a_lLine)) {
        return nullptr;
    }
    SharedSpin sharedspin(a_blLock);
    OsMemRecord *posmemrecord = FindShared(a_pvMem, a_szFile, a_lLine);
    if (posmemrecord == nullptr) {
        return nullptr;
    }
    if (a_u64Offset >= posmemrecord->sizetSize) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "mem>>> The offset is larger than the file...");
        return nullptr;
    }
    void *pvNew = nullptr;
    // A whole mapping needs no new view: the pointer slides inside it, e.g. from offset 100 to
    // 5000 as p - 100 + 5000. a_u64NewSize is not used on this path.
    if ((posmemrecord->u32Flags & OS_SHAREDREC_WHOLE) != 0) {
        uint64_t u64Room = posmemrecord->sizetSize - a_u64Offset;
        uint64_t u64View = a_s64View < 1 ? u64Room : std::min(static_cast<uint64_t>(a_s64View), u64Room);
        pvNew = static_cast<uint8_t *>(a_pvMem) - posmemrecord->sizetOffset + a_u64Offset;
        if (pvNew != a_pvMem &&
            g_posmem->Manage(a_pvMem, pvNew, posmemrecord, OS_MEMTRACKER_REPLACEADDRESS) == nullptr) {
            OS_LOG(OS_LOGLEVEL_ASSERT, "mem>>> Manage failed...");
            return nullptr;
        }
        posmemrecord->sizetOffset = static_cast<size_t>(a_u64Offset);
        posmemrecord->sizetView = static_cast<size_t>(u64View);
    } else {
        pvNew = RemapView(posmemrecord, a_pvMem, a_u64Offset, a_s64View, a_u64NewSize);
    }
    if (pvNew != nullptr) {
        OS_LOG_DEBUG(OS_SHARED_LEVEL_TRACE, "mem>>> remap: %p --> %p %9d %9d %s", a_pvMem, pvNew,
                     static_cast<int>(posmemrecord->sizetOffset), static_cast<int>(posmemrecord->sizetView),
                     posmemrecord->szName[0] != '\0' ? posmemrecord->szName : "(null file)");
    }
    return pvNew;
}

// Stores the mode without logging; the file and line are ignored.
EOSSTS OsMemSharedSetMode(EOSSHAREDMODE a_eossharedmode, const char *, int)
{
    s_eossharedmode.store(a_eossharedmode);
    return OS_STS_SUCCESS;
}

// Returns the previous mode so that a caller can put it back.
EOSSHAREDMODE OsMemSharedExchangeMode(EOSSHAREDMODE a_eossharedmode)
{
    int32_t lPrevious = s_eossharedmode.exchange(a_eossharedmode);
    LogMode("new shared mode is", a_eossharedmode);
    return static_cast<EOSSHAREDMODE>(lPrevious);
}

// The next allocation decides the mode again; the handle counter is not reset.
void OsMemSharedTerminateStatic()
{
    s_eossharedmode.store(OS_SHAREDMODE_UNDEFINED);
}

// The flags and size are read first, as the record is removed part way through. Order: flush,
// remove the record, unmap, close the section, cut to the exact recorded size when TRUNCATE is set
// (a file grown to 8192 for 5000 goes back to 5000), sync when FLUSHONFREE is set, then close the
// file, which deletes a temporary one.
void OsMemSharedRelease(void *a_pvMem, OsMemRecord *a_posmemrecord)
{
    OsMemSharedBlock *pblock = BlockOf(a_posmemrecord);
    uint32_t u32Flags = a_posmemrecord->u32Flags;
    size_t sizetSize = a_posmemrecord->sizetSize;
    if (pblock == nullptr) {
        g_posmem->Manage(a_pvMem, nullptr, a_posmemrecord, OS_MEMTRACKER_REMOVE);
        return;
    }
    FlushView(a_posmemrecord, pblock, OS_LOGLEVEL_ERROR);
    g_posmem->Manage(a_pvMem, nullptr, a_posmemrecord, OS_MEMTRACKER_REMOVE);
    UnmapRange(pblock, pblock->pvView, pblock->sizetView);
    CloseSection(pblock);
    if ((u32Flags & OS_SHAREDREC_TRUNCATE) != 0 && OsPlatFileIsOpen(&pblock->osplatfile)) {
        SetFileEnd(pblock, sizetSize, true);
    }
    if ((u32Flags & OS_SHAREDREC_FLUSHONFREE) != 0 && (u32Flags & OS_SHARED_REC_NOFLUSH) == 0 &&
        OsPlatFileIsOpen(&pblock->osplatfile)) {
        OsPlatFileSync(&pblock->osplatfile);
    }
    CloseFile(pblock);
    delete pblock;
}
