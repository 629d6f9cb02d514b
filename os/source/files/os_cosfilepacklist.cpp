/*
 * Builds the in-memory list of entries that a package is written from. PackageDataCreate allocates
 * the list data and its first entry block. Each PackageAddFolder call sets the pattern and name
 * prefix, may add a prefix folder and the named folder itself, then Walk lists matches through
 * WalkEntry, AddFile and AddFolder, recursing once per subfolder. The recursion shares szPattern,
 * szPrefix and u32Depth in the list data, and each level keeps its own find record in
 * aosfileinfo[u32Depth]. PackageDataFree releases the blocks, the work folder and the data, so it
 * must come after every add and write.
 */
#include "os_cosfilepacklist.h"

#include <cstring>
#include <new>
#include <strings.h>

#include "fileops.h"
#include "os_cosfilepack.h"
#include "os_cosfilepacksrc.h"
#include "os_coslog.h"
#include "os_cosmem.h"

namespace {

// With 32 find records, the deepest usable index is 31. A folder met at depth 31 would need index
// 32, so it fails instead.
constexpr uint32_t kDepthOverflow = OS_FILEPACKAGE_DEPTHS - 1;

// A record whose u32Size differs from this build's struct size is refused. This catches callers
// that never set it.
bool RecordOk(const OsFilePackage *a_posfilepackage)
{
    return a_posfilepackage != nullptr && a_posfilepackage->u32Size == sizeof(OsFilePackage);
}

// A block is returned with no constructor run. Callers check for null, because a failed allocation
// stops the add with OS_STS_NOMEMORY.
OsFilePackageBlock *BlockNew()
{
    return static_cast<OsFilePackageBlock *>(
        OsMemAlloc(sizeof(OsFilePackageBlock), __FILE__, __LINE__, OS_LOGFLAG_VIRTUAL));
}

bool IsDotOrDotDot(const char *a_szName)
{
    return strcmp(a_szName, ".") == 0 || strcmp(a_szName, "..") == 0;
}

// The fixed rules that keep a file out of a list.
bool FileExcluded(const OsFilePackageData *a_posfilepackagedata, const OsFileInfo *a_posfileinfo)
{
    // These are substring tests, so "a.nolog.txt" is excluded just like "a.nolog".
    if (strcasecmp(a_posfileinfo->szName, "thumbs.db") == 0 || strcasecmp(a_posfileinfo->szName, "desktop.ini") == 0 ||
        strstr(a_posfileinfo->szNameLower, ".nolog") != nullptr ||
        strstr(a_posfileinfo->szNameLower, ".socket") != nullptr ||
        OsFilePackIsScratch(a_posfileinfo->szPath)) {
        return true;
    }
    // The "profiles" test is case-sensitive and may match anywhere in the path. Under such a path,
    // images are kept even without blIncludeImages, but any "more stamps" path is dropped.
    bool blProfile = strstr(a_posfileinfo->szPath, "profiles") != nullptr;
    if (blProfile && strstr(a_posfileinfo->szPath, "more stamps") != nullptr) {
        return true;
    }
    return a_posfilepackagedata->blIncludeImages == 0 && !blProfile && OsFilePackIsImage(a_posfileinfo->szNameLower);
}

// An excluded file returns success, so the walk goes on without it.
EOSSTS AddFile(OsFilePackageData *a_posfilepackagedata, const OsFileInfo *a_posfileinfo)
{
    if (FileExcluded(a_posfilepackagedata, a_posfileinfo)) {
        return OS_STS_SUCCESS;
    }
    // The shared source handle is opened and closed here, so it is never left open between
    // entries.
    COsFile *posfile = &a_posfilepackagedata->osfileSource;
    // A file that does not open now is listed all the same: the writer
    // has its own ways of getting at it.
    if (posfile->Open(a_posfileinfo->szPath, OS_FILEOPEN_OPENEXISTING, OS_FILEACCESS_READ, OS_FILESHARE_READ) ==
        OS_STS_SUCCESS) {
        uint64_t u64Size = 0;
        EOSSTS eossts = posfile->Size64(&u64Size);
        posfile->Close();
        // A file that opens but cannot report its size stops the whole walk. The size read is used
        // only for this test; the entry takes its size from the find record.
        if (eossts != OS_STS_SUCCESS) {
            OS_LOG(OS_LOGLEVEL_ERROR, "Size64 failed...<%s>", a_posfileinfo->szName);
            return eossts;
        }
    }
    return OsFilePackageAddEntry(a_posfilepackagedata, a_posfileinfo);
}

// a_u32Depth is the level of the walk that found the folder. The added folder's direct content is
// depth 0, so {0, "cache"} drops only a "cache" directly inside it, while {-1, "cache"} drops any
// "cache" at any level.
bool FolderExcluded(const OsFilePackage *a_posfilepackage, const char *a_szName, uint32_t a_u32Depth)
{
    for (const OsFilePackageExclusion &exclusion : a_posfilepackage->aosfilepackageexclusion) {
        if (exclusion.szName[0] != '\0' && strcasecmp(exclusion.szName, a_szName) == 0 &&
            (exclusion.lDepth == -1 || exclusion.lDepth == static_cast<int32_t>(a_u32Depth))) {
            return true;
        }
    }
    return false;
}

// Cuts the prefix at its last '\' (empty when it has none).
void PrefixPop(char *a_szPrefix)
{
    OsFilePathNormalize(a_szPrefix, '\\');
    // For example, after walking "b" under prefix "a", the prefix "a\b" becomes "a" again. With no
    // '\', as in "x" under an empty prefix, it becomes empty.
    char *pszLast = strrchr(a_szPrefix, '\\');
    if (pszLast == nullptr) {
        a_szPrefix[0] = '\0';
        return;
    }
    *pszLast = '\0';
}

EOSSTS Walk(OsFilePackage *a_posfilepackage);

// The folder is entered in the list before its content and again after it. The walk of its content
// runs with the prefix and depth raised by one, and both are restored afterwards.
EOSSTS AddFolder(OsFilePackage *a_posfilepackage, OsFileInfo *a_posfileinfo)
{
    OsFilePackageData *posfilepackagedata = a_posfilepackage->posfilepackagedata;
    uint32_t u32Depth = posfilepackagedata->u32Depth;
    if (FolderExcluded(a_posfilepackage, a_posfileinfo->szName, u32Depth)) {
        return OS_STS_SUCCESS;
    }
    // The depth check comes after the exclusion test, so an excluded folder never counts as an
    // overflow.
    if (u32Depth >= kDepthOverflow) {
        OS_LOG(OS_LOGLEVEL_ERROR, "Directory depth overflow...<%s> %d", posfilepackagedata->szPattern,
               static_cast<int>(u32Depth + 1));
        return OS_STS_FAIL;
    }
    // A folder whose name cannot be stored is left out with its content.
    char szPrefix[sizeof(posfilepackagedata->szPrefix)];
    if (!OsFilePackJoinName(szPrefix, sizeof(szPrefix), posfilepackagedata->szPrefix, a_posfileinfo->szName)) {
        return OS_STS_SUCCESS;
    }
    // Overwriting szPattern here is harmless to the parent walk. Its find record in aosfileinfo
    // already holds the search, and OsFileFindNext uses only that record.
    if (OsFilePackageAddEntry(posfilepackagedata, a_posfileinfo) != OS_STS_SUCCESS ||
        !OsFilePackJoinPattern(posfilepackagedata->szPattern, sizeof(posfilepackagedata->szPattern),
                               a_posfileinfo->szPath)) {
        OS_LOG(OS_LOGLEVEL_ERROR, "Unable to add directory...<%s>", a_posfileinfo->szPath);
        return OS_STS_FAIL;
    }
    // The prefix is committed only after the entry and pattern succeed, so a failure leaves the
    // parent's prefix intact.
    SStrCpy(posfilepackagedata->szPrefix, sizeof(posfilepackagedata->szPrefix), szPrefix);
    posfilepackagedata->u32Depth = u32Depth + 1;
    EOSSTS eossts = Walk(a_posfilepackage);
    // Both values are restored even when the walk failed, so the shared state stays consistent for
    // the caller.
    PrefixPop(posfilepackagedata->szPrefix);
    posfilepackagedata->u32Depth = u32Depth;
    if (eossts != OS_STS_SUCCESS || OsFilePackageAddEntry(posfilepackagedata, a_posfileinfo) != OS_STS_SUCCESS) {
        OS_LOG(OS_LOGLEVEL_ERROR, "Unable to add directory...<%s>", a_posfileinfo->szPath);
        return OS_STS_FAIL;
    }
    return OS_STS_SUCCESS;
}

// Only files and, when recursing, real subfolders are listed. Any other type is passed over with
// success.
EOSSTS WalkEntry(OsFilePackage *a_posfilepackage, OsFileInfo *a_posfileinfo)
{
    OsFilePackageData *posfilepackagedata = a_posfilepackage->posfilepackagedata;
    // A link is never followed: it could lead out of the tree or to a FIFO.
    if (OsPlatPathIsLink(a_posfileinfo->szPath)) {
        return OS_STS_SUCCESS;
    }
    if (a_posfileinfo->eosfiletype == OS_FILETYPE_FILE) {
        EOSSTS eossts = AddFile(posfilepackagedata, a_posfileinfo);
        if (eossts != OS_STS_SUCCESS) {
            OS_LOG(OS_LOGLEVEL_ERROR, "Unable to add file...<%s>", a_posfileinfo->szPath);
        }
        return eossts;
    }
    // "." and ".." are skipped, because walking them would revisit the same folder or its parent.
    if (a_posfileinfo->eosfiletype == OS_FILETYPE_DIRECTORY && posfilepackagedata->blRecurse != 0 &&
        !IsDotOrDotDot(a_posfileinfo->szName)) {
        return AddFolder(a_posfilepackage, a_posfileinfo);
    }
    return OS_STS_SUCCESS;
}

// Walks one level using the pattern in szPattern and the find record for the current depth. Deeper
// levels use later records, so the recursion never clobbers this level's search.
EOSSTS Walk(OsFilePackage *a_posfilepackage)
{
    OsFilePackageData *posfilepackagedata = a_posfilepackage->posfilepackagedata;
    OsFileInfo *posfileinfo = &posfilepackagedata->aosfileinfo[posfilepackagedata->u32Depth];
    EOSSTS eossts = OsFileFindFirst(posfilepackagedata->szPattern, posfileinfo);
    if (eossts != OS_STS_SUCCESS) {
        OS_LOG(OS_LOGLEVEL_ERROR, "FindFirst failed...<%s>", posfilepackagedata->szPattern);
        return eossts;
    }
    // The first failing entry ends the walk. The find handle is closed on every path out.
    while (eossts == OS_STS_SUCCESS) {
        eossts = WalkEntry(a_posfilepackage, posfileinfo);
        if (eossts != OS_STS_SUCCESS) {
            OsFileFindClose(posfileinfo);
            return eossts;
        }
        eossts = OsFileFindNext(posfileinfo);
    }
    OsFileFindClose(posfileinfo);
    // OS_STS_FILENOTFOUND from OsFileFindNext just means the listing is done. Any other status is
    // passed on.
    return eossts == OS_STS_FILENOTFOUND ? OS_STS_SUCCESS : eossts;
}

// Returns null for a record that fails the size check or was never created, or was already freed.
OsFilePackageData *ListOf(OsFilePackage *a_posfilepackage)
{
    if (!RecordOk(a_posfilepackage) || a_posfilepackage->posfilepackagedata == nullptr) {
        return nullptr;
    }
    return a_posfilepackage->posfilepackagedata;
}

// The entry of a name prefix: a folder with no source.
EOSSTS AddPrefixFolder(OsFilePackageData *a_posfilepackagedata, const char *a_szPrefix)
{
    // Zero-initialising leaves szPath empty, so the entry has no source and a size of 0.
    OsFileInfo osfileinfo = {};
    SStrCpy(osfileinfo.szName, sizeof(osfileinfo.szName), a_szPrefix);
    // A prefix may name several levels with either separator.
    OsFilePathNormalize(osfileinfo.szName, '/');
    osfileinfo.eosfiletype = OS_FILETYPE_DIRECTORY;
    osfileinfo.eosfileaccess = OS_FILEACCESS_READWRITE;
    // The prefix is cleared so the join uses the name alone. Normalising to '/' keeps a name like
    // "a\b" from being rejected by OsFilePackJoinName's '\' test, and the join then turns it back
    // to "a\b".
    a_posfilepackagedata->szPrefix[0] = '\0';
    return OsFilePackageAddEntry(a_posfilepackagedata, &osfileinfo);
}

// Names the added folder itself, lists it and makes the pattern walk its
// content; a file or pattern is left to the walk.
EOSSTS AddTop(OsFilePackageData *a_posfilepackagedata, const char *a_szPrefix)
{
    // The find is run on the path itself, not on its content, so the result describes the named
    // folder or file.
    OsFileInfo osfileinfo = {};
    EOSSTS eossts = OsFileFindFirst(a_posfilepackagedata->szPattern, &osfileinfo);
    if (eossts != OS_STS_SUCCESS) {
        OS_LOG(OS_LOGLEVEL_ERROR, "FindFirst failed...");
        return eossts;
    }
    if (osfileinfo.eosfiletype == OS_FILETYPE_DIRECTORY && osfileinfo.szName[0] != '\0') {
        // With no caller prefix, the "." set by PackageAddFolder is dropped. A folder "C:\data"
        // then lists as "data" and its content as "data\...", while prefix "pre" gives "pre\data".
        if (a_szPrefix == nullptr) {
            a_posfilepackagedata->szPrefix[0] = '\0';
        }
        char szPrefix[sizeof(a_posfilepackagedata->szPrefix)];
        eossts = OsFilePackageAddEntry(a_posfilepackagedata, &osfileinfo);
        if (eossts == OS_STS_SUCCESS &&
            (!OsFilePackJoinName(szPrefix, sizeof(szPrefix), a_posfilepackagedata->szPrefix, osfileinfo.szName) ||
             !OsFilePackJoinPattern(a_posfilepackagedata->szPattern, sizeof(a_posfilepackagedata->szPattern),
                                    osfileinfo.szPath))) {
            eossts = OS_STS_FAIL;
        }
        if (eossts != OS_STS_SUCCESS) {
            OS_LOG(OS_LOGLEVEL_ERROR, "Unable to add directory...<%s>", osfileinfo.szPath);
            OsFileFindClose(&osfileinfo);
            return eossts;
        }
        SStrCpy(a_posfilepackagedata->szPrefix, sizeof(a_posfilepackagedata->szPrefix), szPrefix);
    }
    OsFileFindClose(&osfileinfo);
    return OS_STS_SUCCESS;
}

} // namespace

// This is a substring match, so "scan.pdf.bak" also counts as an image.
bool OsFilePackIsImage(const char *a_szNameLower)
{
    static const char *const s_aszImage[] = {".jpg", ".tif", ".bmp", ".pdf", ".png"};
    for (const char *pszImage : s_aszImage) {
        if (strstr(a_szNameLower, pszImage) != nullptr) {
            return true;
        }
    }
    return false;
}

// Both separators are tested, so the check works with either path style.
bool OsFilePackIsScratch(const char *a_szPath)
{
    return strstr(a_szPath, "pelko/tmp") != nullptr || strstr(a_szPath, "pelko\\tmp") != nullptr;
}

bool OsFilePackJoinName(char *a_szOut, size_t a_sizetOut, const char *a_szPrefix, const char *a_szName)
{
    // A '\' inside a name would split it on extraction.
    size_t sizetPlain = OsFilePackPlainLength(a_szName);
    // The name must be plain all the way to its end. A name whose plain length stops short of its
    // terminator is refused.
    if (strchr(a_szName, '\\') != nullptr || a_szName[sizetPlain] != '\0') {
        OS_LOG(OS_LOGLEVEL_ERROR, "Name cannot be packaged...<%.*s>", static_cast<int>(sizetPlain), a_szName);
        return false;
    }
    int lLength = a_szPrefix[0] != '\0' ? SStrPrintf(a_szOut, a_sizetOut, "%s\\%s", a_szPrefix, a_szName)
                                        : SStrPrintf(a_szOut, a_sizetOut, "%s", a_szName);
    // A length at or above the buffer size is treated as cut. For example, a 300-byte prefix plus
    // a 220-byte name needs 521 bytes and is refused in a 512-byte buffer.
    if (lLength < 0 || static_cast<size_t>(lLength) >= a_sizetOut) {
        OS_LOG(OS_LOGLEVEL_ERROR, "Name too long to package...<%s>", a_szName);
        a_szOut[0] = '\0';
        return false;
    }
    OsFilePathNormalize(a_szOut, '\\');
    return true;
}

bool OsFilePackJoinPattern(char *a_szPattern, size_t a_sizetPattern, const char *a_szFolder)
{
    SStrCpy(a_szPattern, a_sizetPattern, a_szFolder);
    // An empty folder gives no pattern, which avoids searching a bare "*".
    return a_szPattern[0] != '\0' && PathAppend(a_szPattern, a_sizetPattern, "*") != 0;
}

// Entries fill one block at a time, up to 100 blocks of 2048, so at most 204800 entries fit.
// Create must have set u32Blocks to at least 1, because the last block is indexed as u32Blocks -
// 1.
EOSSTS OsFilePackageAddEntry(OsFilePackageData *a_posfilepackagedata, const OsFileInfo *a_posfileinfo)
{
    OsFilePackageBlock *posblock = a_posfilepackagedata->aposfilepackageblock[a_posfilepackagedata->u32Blocks - 1];
    if (posblock->u32Count == OS_FILEPACKAGE_BLOCKENTRIES) {
        if (a_posfilepackagedata->u32Blocks == OS_FILEPACKAGE_BLOCKS) {
            OS_LOG(OS_LOGLEVEL_ERROR, "NO MORE FILE BLOCKS");
            OS_LOG(OS_LOGLEVEL_ERROR, "No room for the item");
            return OS_STS_NOMEMORY;
        }
        OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "Allocate another file block: %d",
                     static_cast<int>(a_posfilepackagedata->u32Blocks));
        posblock = BlockNew();
        if (posblock == nullptr) {
            OS_LOG(OS_LOGLEVEL_ERROR, "OsMemAlloc failed...");
            OS_LOG(OS_LOGLEVEL_ERROR, "No room for the item");
            return OS_STS_NOMEMORY;
        }
        a_posfilepackagedata->aposfilepackageblock[a_posfilepackagedata->u32Blocks++] = posblock;
    }
    // The slot is claimed only when u32Count is incremented below. A skipped name leaves it free
    // for the next entry.
    OsFilePackageEntry *posentry = &posblock->aosfilepackageentry[posblock->u32Count];
    // An entry whose name cannot be stored is left out, and the walk goes on.
    if (!OsFilePackJoinName(posentry->szName, sizeof(posentry->szName), a_posfilepackagedata->szPrefix,
                            a_posfileinfo->szName)) {
        return OS_STS_SUCCESS;
    }
    SStrCpy(posentry->szSource, sizeof(posentry->szSource), a_posfileinfo->szPath);
    // Folders count 0 bytes. Files take the find record's 32-bit size, which feeds the progress
    // total.
    posentry->u64Size = a_posfileinfo->eosfiletype == OS_FILETYPE_DIRECTORY ? 0 : a_posfileinfo->u32Size;
    posentry->u32Type = static_cast<uint32_t>(a_posfileinfo->eosfiletype);
    posentry->u32Access = static_cast<uint32_t>(a_posfileinfo->eosfileaccess);
    // blDelete comes from the current PackageAddFolder call, so separate adds can differ.
    posentry->blDelete = a_posfilepackagedata->blDelete;
    ++posblock->u32Count;
    OsFilePackageProgress *pprogress = &a_posfilepackagedata->osfilepackageprogress;
    ++pprogress->u32Entries;
    pprogress->u64TotalBytes += posentry->u64Size;
    return OS_STS_SUCCESS;
}

// Only the caller's u32Size must be set beforehand. The record is then wiped, which also clears
// its folder exclusions, so exclusions must be filled in after this call.
EOSSTS COsFile::PackageDataCreate(OsFilePackage *a_posfilepackage, uint8_t a_blIncludeImages,
                                  OsFilePfnProgress a_pfnCallback, void *a_pvUser)
{
    if (m_posfileimpl == nullptr) {
        OS_LOG(OS_LOGLEVEL_ERROR, "m_posfileimpl is null...");
        return OS_STS_FAIL;
    }
    if (!RecordOk(a_posfilepackage)) {
        return OS_STS_BADARG;
    }
    memset(a_posfilepackage, 0, sizeof(*a_posfilepackage));
    a_posfilepackage->u32Size = sizeof(OsFilePackage);
    // Value-initialising the data zeroes its counters, prefix, pattern and work folder before the
    // fields below are set.
    OsFilePackageData *posfilepackagedata = new (std::nothrow) OsFilePackageData();
    if (posfilepackagedata == nullptr) {
        OS_LOG(OS_LOGLEVEL_ERROR, "OsMemAlloc failed...");
        return OS_STS_NOMEMORY;
    }
    OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "mem>>> addr:%p  size:%7d  new %s", static_cast<void *>(posfilepackagedata),
                 static_cast<int>(sizeof(OsFilePackageData)), "OsFilePackageData");
    posfilepackagedata->blIncludeImages = a_blIncludeImages;
    posfilepackagedata->pfnCallback = a_pfnCallback;
    posfilepackagedata->osfilepackageprogress.u32Size = sizeof(OsFilePackageProgress);
    posfilepackagedata->osfilepackageprogress.pvUser = a_pvUser;
    posfilepackagedata->aposfilepackageblock[0] = BlockNew();
    if (posfilepackagedata->aposfilepackageblock[0] == nullptr) {
        OS_LOG(OS_LOGLEVEL_ERROR, "OsMemAlloc failed...");
        OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "mem>>> addr:%p delete-object", static_cast<void *>(posfilepackagedata));
        delete posfilepackagedata;
        return OS_STS_NOMEMORY;
    }
    // From here on, at least one block always exists, as OsFilePackageAddEntry requires.
    posfilepackagedata->u32Blocks = 1;
    a_posfilepackage->posfilepackagedata = posfilepackagedata;
    return OS_STS_SUCCESS;
}

void COsFile::PackageDataFree(OsFilePackage *a_posfilepackage)
{
    if (m_posfileimpl == nullptr) {
        OS_LOG(OS_LOGLEVEL_ERROR, "m_posfileimpl is null...");
        return;
    }
    if (a_posfilepackage == nullptr) {
        OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "pointer is null, so nothing to free");
        return;
    }
    OsFilePackageData *posfilepackagedata = a_posfilepackage->posfilepackagedata;
    if (posfilepackagedata == nullptr) {
        return;
    }
    OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "free package details");
    // Only the first u32Blocks slots hold allocated blocks.
    for (uint32_t u32Block = 0; u32Block < posfilepackagedata->u32Blocks; ++u32Block) {
        OsMemFree(posfilepackagedata->aposfilepackageblock[u32Block], __FILE__, __LINE__, OS_LOGFLAG_VIRTUAL);
    }
    posfilepackagedata->u32Blocks = 0;
    OsFilePackWorkFolderRemove(posfilepackagedata->szWorkFolder);
    OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "mem>>> addr:%p delete-object", static_cast<void *>(posfilepackagedata));
    delete posfilepackagedata;
    // The pointer is cleared, so a second free, or an add through ListOf, sees no list.
    a_posfilepackage->posfilepackagedata = nullptr;
}

// Each call appends to the same list. a_szPath may be a folder, a file or a '*' pattern, and
// a_szPrefix, when given, is listed as a folder and prefixed to every name this call adds.
EOSSTS COsFile::PackageAddFolder(OsFilePackage *a_posfilepackage, const char *a_szPath, const char *a_szPrefix,
                                 uint8_t a_blRecurse, uint8_t a_blDelete)
{
    if (m_posfileimpl == nullptr) {
        OS_LOG(OS_LOGLEVEL_ERROR, "m_posfileimpl is null...");
        return OS_STS_FAIL;
    }
    OsFilePackageData *posfilepackagedata = ListOf(a_posfilepackage);
    if (posfilepackagedata == nullptr || a_szPath == nullptr || a_szPath[0] == '\0') {
        return OS_STS_BADARG;
    }
    // These flags apply only to entries added by this call. Without recursion, a named folder's
    // files are listed but not its subfolders.
    posfilepackagedata->blRecurse = a_blRecurse;
    posfilepackagedata->blDelete = a_blDelete;
    SStrCpy(posfilepackagedata->szPattern, sizeof(posfilepackagedata->szPattern), a_szPath);
    if (a_szPrefix != nullptr) {
        EOSSTS eossts = AddPrefixFolder(posfilepackagedata, a_szPrefix);
        if (eossts != OS_STS_SUCCESS) {
            OS_LOG(OS_LOGLEVEL_ERROR, "Unable to add directory...<%s>", a_szPrefix);
            return eossts;
        }
        // Stored names are '\'-separated whatever the caller wrote.
        SStrCpy(posfilepackagedata->szPrefix, sizeof(posfilepackagedata->szPrefix), a_szPrefix);
        OsFilePathNormalize(posfilepackagedata->szPrefix, '\\');
    } else {
        // The "." prefix stays for a pattern or file path. AddTop drops it when the path names a
        // folder.
        SStrCpy(posfilepackagedata->szPrefix, sizeof(posfilepackagedata->szPrefix), ".");
    }
    // A path without '*' is resolved first by AddTop. For a folder, AddTop lists it and turns the
    // pattern into its content; a file keeps its own path as the pattern.
    if (strchr(a_szPath, '*') == nullptr) {
        EOSSTS eossts = AddTop(posfilepackagedata, a_szPrefix);
        if (eossts != OS_STS_SUCCESS) {
            return eossts;
        }
    }
    // The walk always starts at depth 0, using the first find record.
    posfilepackagedata->u32Depth = 0;
    return Walk(a_posfilepackage);
}
