/*
 * Watches one file, or the matching files of one folder, on a watcher thread, and hands each
 * change to a callback on a second, events thread. A start arms the platform notification on the
 * folder, takes a stamp baseline (file) or a digest snapshot (folder), calls the callback once as
 * the initial call, then starts the watcher, whose run starts the events thread and queues one
 * record per notification. The events thread pauses after each record, compares the folder
 * snapshot and calls back. The snapshot is an ordered list with a hash index under
 * u32SnapshotLock, also read by OsFileMonitorChanges and OsFileMonitorSeen; OsFileMonitorStop ends
 * both threads and frees everything.
 */
#include "os_cosfilemon.h"

#include <cstring>
#include <new>

#include "changenotify.h"
#include "cryptprov.h"
#include "event.h"
#include "fileops.h"
#include "fullpath.h"
#include "os_coscfg.h"
#include "os_cosfile.h"
#include "os_coslnk.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cosmemutil.h"
#include "os_cosstring.h"
#include "os_cossync.h"
#include "os_costhread.h"
#include "os_costime.h"

// Entry digests and platform digests are copied with one size, so the two sizes must agree.
static_assert(OS_MONITOR_DIGESTSIZE == OS_PLAT_SHA256_BYTES, "the entry holds a SHA-256");

namespace {

// Record size and records per chunk for the event queue; the watcher adds records with no data of
// its own.
constexpr uint32_t kEventRecordSize = 520;
constexpr uint32_t kEventsPerChunk = 16;
// Each queued record is followed by this pause before its comparison and callback; see Pause.
constexpr int32_t kEventsPauseMs = 100;
constexpr int32_t kEndedPollMs = 10;
// A stop from another thread polls blEnded every 10 ms for up to 5000 ms, that is at most 500
// polls.
constexpr int32_t kEndedWaitMs = 5000;
// Time given to Stop for the watcher thread, much longer than the 5000 ms given to the events
// thread.
constexpr int32_t kWatcherStopMs = 70000;
constexpr int32_t kEventsStopMs = 5000;
constexpr size_t kReadChunk = 16384; // even, so that the 16-bit sums of chunks add up
// The index starts at 64 buckets and doubles, staying a power of two so that BucketOf can mask the
// hash.
constexpr uint32_t kFirstBuckets = 64;
// Tag passed when the event queue is locked.
constexpr char kEventsLockTag[] = "COsFileImpl::MonitorEvents";

// Lets the stop tell whether it runs on one of the monitor's own threads, which it must neither
// wait for nor delete.
bool IsSelf(COsThread *a_posthread)
{
    return a_posthread != nullptr && a_posthread->GetThreadId() == OsThreadGetThreadId();
}

// Either the monitor's own flag, set by RequestStop, or the thread's stop mode ends the waits and
// loops.
bool StopAsked(OsFileMonitor *a_posfilemonitor, COsThread *a_posthread)
{
    return a_posfilemonitor->blStopRequest.load() != 0 || a_posthread->GetStopMode() != OS_THREADSTOPMODE_RUN;
}

// The path with '/' separators, in a private copy: the caller's text may be
// a literal.
bool CopyPath(const char *a_szPath, char *a_szCopy, size_t a_sizetCopy)
{
    OsFilePathCopy(a_szCopy, a_sizetCopy, a_szPath);
    // An empty copy counts as no path; both starts then answer OS_STS_FILENOTFOUND.
    return a_szCopy[0] != '\0';
}

// The folder part of a normalised path: "." for a bare name, "/" for a
// name in the root.
void FolderOf(const char *a_szPath, char *a_szFolder, size_t a_sizetFolder)
{
    // The copy is cut at the folder length the split reports, inside the caller's buffer.
    SStrCpy(a_szFolder, a_sizetFolder, a_szPath);
    size_t sizetFolder = 0;
    OsFilePathSplit(a_szFolder, &sizetFolder, nullptr);
    a_szFolder[sizetFolder] = '\0';
    if (sizetFolder == 0) {
        SStrCpy(a_szFolder, a_sizetFolder, a_szPath[0] == '/' ? "/" : ".");
    }
}

// Points into the path itself: "/w/a.log" gives "a.log", and a path without '/' is returned whole.
const char *NamePart(const char *a_szPath)
{
    const char *pszSlash = strrchr(a_szPath, '/');
    return pszSlash != nullptr ? pszSlash + 1 : a_szPath;
}

// Folds one chunk's 16-bit sum into the running sum, so that a file read in
// even-sized chunks gets the sum OsMemChecksum gives the whole of it.
void AddChecksum(uint32_t *a_pu32Sum, const uint8_t *a_pu8Data, size_t a_sizetData)
{
    *a_pu32Sum += static_cast<uint16_t>(~OsMemChecksum(a_pu8Data, static_cast<int64_t>(a_sizetData)));
    *a_pu32Sum = (*a_pu32Sum & 0xFFFF) + (*a_pu32Sum >> 16);
}

// Rebuilds the platform stamp from the four fields an entry keeps, so stored and fresh stamps
// compare with OsPlatFileStampEqual.
OsPlatFileStamp StampOf(const OsMonitorEntry *a_posmonitorentry)
{
    return {a_posmonitorentry->s64StampSeconds, a_posmonitorentry->s64StampNanoseconds,
            a_posmonitorentry->u64StampInode, a_posmonitorentry->u64StampSize};
}

void StoreStamp(OsMonitorEntry *a_posmonitorentry, const OsPlatFileStamp &a_stamp)
{
    a_posmonitorentry->s64StampSeconds = a_stamp.s64Seconds;
    a_posmonitorentry->s64StampNanoseconds = a_stamp.s64Nanoseconds;
    a_posmonitorentry->u64StampInode = a_stamp.u64Inode;
    a_posmonitorentry->u64StampSize = a_stamp.u64Size;
    // Whether a stamp is settled is left to the platform; an unsettled one makes StampUnchanged
    // fail, so the file is read at the next comparison.
    a_posmonitorentry->blStampSettled = OsPlatFileStampSettled(a_stamp) ? 1 : 0;
}

// True when the file still has the settled stamp its digest was taken
// under, so that reading it again would find the same content.
bool StampUnchanged(const OsMonitorEntry *a_posmonitorentry, const char *a_szPath)
{
    // Any failure to take a fresh stamp counts as changed, so the caller reads the file.
    OsPlatFileStamp stamp = {};
    return a_posmonitorentry->blStampSettled != 0 && OsPlatChangeNotifyStamp(a_szPath, &stamp) == OS_STS_SUCCESS &&
           OsPlatFileStampEqual(StampOf(a_posmonitorentry), stamp);
}

// Stamp, size, sum and digest of a file, read in chunks so that a large
// file is never one allocation. The stamp is taken first: a write during
// the read moves it, so the next comparison reads again. False when the
// file cannot be opened or read.
bool ReadDigest(COsFile *a_posfile, const char *a_szPath, OsMonitorEntry *a_posmonitorentry)
{
    OsPlatFileStamp stamp = {};
    if (OsPlatChangeNotifyStamp(a_szPath, &stamp) != OS_STS_SUCCESS) {
        return false;
    }
    // Opened for reading with read sharing; a file that cannot be opened answers false.
    if (a_posfile->Open(a_szPath, OS_FILEOPEN_OPENEXISTING, OS_FILEACCESS_READ, OS_FILESHARE_READ) !=
        OS_STS_SUCCESS) {
        return false;
    }
    OsPlatSha256 *psha256 = nullptr;
    // Only regular files are digested; the file is closed on this early return.
    if (!a_posfile->IsRegular() || OsPlatCryptSha256Begin(&psha256) != OS_STS_SUCCESS) {
        a_posfile->Close();
        return false;
    }
    uint8_t au8Chunk[kReadChunk];
    uint32_t u32Sum = 0;
    uint64_t u64Size = 0;
    bool blOk = true;
    // Reads until a zero-length read; each chunk feeds the hash, the folded checksum and the size.
    for (;;) {
        uint32_t u32Read = 0;
        // The hash update also runs for the last, zero-byte read, which adds nothing to it.
        if (a_posfile->Read(au8Chunk, sizeof(au8Chunk), &u32Read) != OS_STS_SUCCESS ||
            OsPlatCryptSha256Update(psha256, au8Chunk, u32Read) != OS_STS_SUCCESS) {
            blOk = false;
            break;
        }
        if (u32Read == 0) {
            break;
        }
        AddChecksum(&u32Sum, au8Chunk, u32Read);
        u64Size += u32Read;
    }
    // Closed before the hash ends, so every path past the open releases the file.
    a_posfile->Close();
    uint8_t au8Digest[OS_PLAT_SHA256_BYTES];
    // End runs whenever Begin succeeded, which releases the hash; after a failed read it gets null
    // and no digest is kept.
    if (OsPlatCryptSha256End(psha256, blOk ? au8Digest : nullptr) != OS_STS_SUCCESS || !blOk) {
        return false;
    }
    // An empty file stores checksum 0; otherwise the folded sum is inverted, so a folded sum of
    // 0xFFFE stores 0x0001.
    a_posmonitorentry->u16Checksum = u64Size == 0 ? 0 : static_cast<uint16_t>(~u32Sum);
    a_posmonitorentry->u64Size = u64Size;
    memcpy(a_posmonitorentry->au8Digest, au8Digest, sizeof(au8Digest));
    // The stamp stored is the one taken before the open, not one taken after the read.
    StoreStamp(a_posmonitorentry, stamp);
    return true;
}

bool Matches(const OsFileMonitor *a_posfilemonitor, const char *a_szName)
{
    // Patterns fill the array from the front, so the first null ends the search; a zero from
    // StrWildcardMatch counts as a match.
    for (const char *pszPattern : a_posfilemonitor->apszPattern) {
        if (pszPattern == nullptr) {
            return false;
        }
        if (StrWildcardMatch(pszPattern, a_szName) == 0) {
            return true;
        }
    }
    return false;
}

void SplitPatterns(OsFileMonitor *a_posfilemonitor, const char *a_szPatterns)
{
    memset(a_posfilemonitor->apszPattern, 0, sizeof(a_posfilemonitor->apszPattern));
    // A null or empty list becomes "*"; a longer list is cut to the buffer.
    SStrNcpy(a_posfilemonitor->szPatterns, sizeof(a_posfilemonitor->szPatterns),
             a_szPatterns != nullptr && a_szPatterns[0] != '\0' ? a_szPatterns : "*",
             sizeof(a_posfilemonitor->szPatterns) - 1);
    size_t sizetCount = 0;
    char *pszSave = nullptr;
    // The pointers lead into szPatterns, so they last until the next split; "*.log;;*.txt" gives
    // two patterns, and tokens past OS_MONITOR_PATTERNS are dropped.
    for (char *psz = strtok_r(a_posfilemonitor->szPatterns, ";", &pszSave);
         psz != nullptr && sizetCount < OS_MONITOR_PATTERNS; psz = strtok_r(nullptr, ";", &pszSave)) {
        a_posfilemonitor->apszPattern[sizetCount++] = psz;
    }
    // A list of separators only, such as ";;", yields no token, so "*" is used.
    if (sizetCount == 0) {
        a_posfilemonitor->apszPattern[0] = "*";
    }
}

// The folder's own regular files that match a pattern; links, folders and
// devices are skipped. The callback answers false to end the walk.
template <typename Visit>
void ForEachMatch(const OsFileMonitor *a_posfilemonitor, Visit a_visit)
{
    OsFileInfo osfileinfo = {};
    for (EOSSTS eossts = OsFileFindFirst(a_posfilemonitor->szPath, &osfileinfo); eossts == OS_STS_SUCCESS;
         eossts = OsFileFindNext(&osfileinfo)) {
        // '.' and '..' are skipped by name as well as by type; links are tested on the full path
        // found.
        if (osfileinfo.eosfiletype != OS_FILETYPE_FILE || strcmp(osfileinfo.szName, ".") == 0 ||
            strcmp(osfileinfo.szName, "..") == 0 || !Matches(a_posfilemonitor, osfileinfo.szName) ||
            OsPlatPathIsLink(osfileinfo.szPath)) {
            continue;
        }
        if (!a_visit(osfileinfo.szPath)) {
            break;
        }
    }
    // The search is closed after a break as well as after the last entry.
    OsFileFindClose(&osfileinfo);
}

// FNV-1a of a path.
uint32_t HashPath(const char *a_szPath)
{
    uint32_t u32Hash = 2166136261U;
    for (const char *pch = a_szPath; *pch != '\0'; ++pch) {
        u32Hash = (u32Hash ^ static_cast<uint8_t>(*pch)) * 16777619U;
    }
    return u32Hash;
}

OsMonitorEntry **BucketOf(const OsFileMonitor *a_posfilemonitor, const char *a_szPath)
{
    // The mask needs a power-of-two count: with 64 buckets a hash of 0x1234 lands in bucket 0x34,
    // that is 52; never called with 0 buckets.
    return &a_posfilemonitor->pposmonitorentryBuckets[HashPath(a_szPath) & (a_posfilemonitor->u32Buckets - 1)];
}

// Doubles the buckets (a power of two) and files every entry anew. False
// when they cannot be allocated; the old buckets then stay.
bool GrowIndex(OsFileMonitor *a_posfilemonitor)
{
    // 0 buckets become 64, then 128, 256 and so on.
    uint32_t u32Buckets = a_posfilemonitor->u32Buckets == 0 ? kFirstBuckets : a_posfilemonitor->u32Buckets * 2;
    auto *pposmonitorentryBuckets = static_cast<OsMonitorEntry **>(
        OsMemAlloc(u32Buckets * sizeof(OsMonitorEntry *), __FILE__, __LINE__, OS_LOGFLAG_NORMAL));
    if (pposmonitorentryBuckets == nullptr) {
        return false;
    }
    if (a_posfilemonitor->pposmonitorentryBuckets != nullptr) {
        OsMemFree(a_posfilemonitor->pposmonitorentryBuckets, __FILE__, __LINE__, OS_LOGFLAG_NORMAL);
    }
    a_posfilemonitor->pposmonitorentryBuckets = pposmonitorentryBuckets;
    a_posfilemonitor->u32Buckets = u32Buckets;
    // The list holds every entry, so walking it refiles each one at the head of its new bucket.
    for (OsMonitorEntry *p = a_posfilemonitor->posmonitorentryFirst; p != nullptr; p = p->posmonitorentryNext) {
        OsMonitorEntry **ppBucket = BucketOf(a_posfilemonitor, p->szPath);
        p->posmonitorentryBucketNext = *ppBucket;
        *ppBucket = p;
    }
    return true;
}

OsMonitorEntry *FindEntry(const OsFileMonitor *a_posfilemonitor, const char *a_szPath)
{
    // No index yet: nothing to search, and the mask in BucketOf would be 0xFFFFFFFF.
    if (a_posfilemonitor->u32Buckets == 0) {
        return nullptr;
    }
    for (OsMonitorEntry *p = *BucketOf(a_posfilemonitor, a_szPath); p != nullptr; p = p->posmonitorentryBucketNext) {
        if (strcmp(p->szPath, a_szPath) == 0) {
            return p;
        }
    }
    return nullptr;
}

// Appends an entry to the snapshot and its index. False when the index
// has no buckets and cannot get them; buckets that cannot grow only make
// their chains longer.
bool AppendEntry(OsFileMonitor *a_posfilemonitor, OsMonitorEntry *a_posmonitorentry)
{
    // The index grows once entries reach the bucket count: the 65th entry doubles 64 buckets to
    // 128. A failed growth fails the append only while there are no buckets at all.
    if (a_posfilemonitor->u32Entries >= a_posfilemonitor->u32Buckets && !GrowIndex(a_posfilemonitor) &&
        a_posfilemonitor->u32Buckets == 0) {
        return false;
    }
    OsMonitorEntry **ppBucket = BucketOf(a_posfilemonitor, a_posmonitorentry->szPath);
    a_posmonitorentry->posmonitorentryBucketNext = *ppBucket;
    *ppBucket = a_posmonitorentry;
    a_posmonitorentry->posmonitorentryNext = nullptr;
    // Appended at the tail, so the list keeps the order in which the files were found.
    OsMonitorEntry **ppTail = a_posfilemonitor->posmonitorentryLast != nullptr
                                  ? &a_posfilemonitor->posmonitorentryLast->posmonitorentryNext
                                  : &a_posfilemonitor->posmonitorentryFirst;
    *ppTail = a_posmonitorentry;
    a_posfilemonitor->posmonitorentryLast = a_posmonitorentry;
    a_posfilemonitor->u32Entries += 1;
    return true;
}

void UnlinkFromIndex(OsFileMonitor *a_posfilemonitor, const OsMonitorEntry *a_posmonitorentry)
{
    OsMonitorEntry **pp = BucketOf(a_posfilemonitor, a_posmonitorentry->szPath);
    // Walks the chain by link address, so a head entry and an inner one are unlinked the same way.
    while (*pp != nullptr && *pp != a_posmonitorentry) {
        pp = &(*pp)->posmonitorentryBucketNext;
    }
    if (*pp != nullptr) {
        *pp = a_posmonitorentry->posmonitorentryBucketNext;
    }
    // The caller unlinks the entry from the snapshot list; this keeps u32Entries in step with it.
    a_posfilemonitor->u32Entries -= 1;
}

void FreeList(OsMonitorEntry **a_pposmonitorentryList)
{
    // Follows posmonitorentryNext only, so it frees the snapshot list and the copies CopyEntries
    // hands out alike, and leaves the head null.
    OsMonitorEntry *p = *a_pposmonitorentryList;
    while (p != nullptr) {
        OsMonitorEntry *pNext = p->posmonitorentryNext;
        OsMemFree(p, __FILE__, __LINE__, OS_LOGFLAG_NORMAL);
        p = pNext;
    }
    *a_pposmonitorentryList = nullptr;
}

// The snapshot and its index, under the snapshot lock.
void FreeSnapshot(OsFileMonitor *a_posfilemonitor)
{
    OsSyncSpinLock(&a_posfilemonitor->u32SnapshotLock);
    FreeList(&a_posfilemonitor->posmonitorentryFirst);
    if (a_posfilemonitor->pposmonitorentryBuckets != nullptr) {
        OsMemFree(a_posfilemonitor->pposmonitorentryBuckets, __FILE__, __LINE__, OS_LOGFLAG_NORMAL);
    }
    // Cleared so that the next append finds no buckets and grows the index from 64.
    a_posfilemonitor->pposmonitorentryBuckets = nullptr;
    a_posfilemonitor->posmonitorentryLast = nullptr;
    a_posfilemonitor->u32Buckets = 0;
    a_posfilemonitor->u32Entries = 0;
    OsSyncSpinUnlock(&a_posfilemonitor->u32SnapshotLock);
}

// Under the snapshot lock.
void DropRemoved(OsFileMonitor *a_posfilemonitor)
{
    OsMonitorEntry **pp = &a_posfilemonitor->posmonitorentryFirst;
    // The tail is rebuilt during the walk and ends on the last entry kept, or null when none is
    // kept.
    a_posfilemonitor->posmonitorentryLast = nullptr;
    while (*pp != nullptr) {
        OsMonitorEntry *p = *pp;
        if (p->eosmonitorstate == OS_MONITORSTATE_REMOVED) {
            *pp = p->posmonitorentryNext;
            UnlinkFromIndex(a_posfilemonitor, p);
            OsMemFree(p, __FILE__, __LINE__, OS_LOGFLAG_NORMAL);
        } else {
            a_posfilemonitor->posmonitorentryLast = p;
            pp = &p->posmonitorentryNext;
        }
    }
}

void DropRemovedLocked(OsFileMonitor *a_posfilemonitor)
{
    // For callers outside the lock: the events thread after its callback, and
    // OsFileMonitorChangesFree.
    OsSyncSpinLock(&a_posfilemonitor->u32SnapshotLock);
    DropRemoved(a_posfilemonitor);
    OsSyncSpinUnlock(&a_posfilemonitor->u32SnapshotLock);
}

// One matching file of a comparison: true when it counts as a change.
// *a_pblNoMemory reports an entry that could not be allocated.
bool CompareFile(OsFileMonitor *a_posfilemonitor, COsFile *a_posfile, const char *a_szPath, bool *a_pblNoMemory)
{
    OsMonitorEntry *posmonitorentry = FindEntry(a_posfilemonitor, a_szPath);
    OsMonitorEntry osmonitorentryNow = {};
    if (posmonitorentry != nullptr) {
        posmonitorentry->blSeen = 1;
        // A known file counts as unchanged when its settled stamp still holds, or when it cannot
        // be read now.
        if (StampUnchanged(posmonitorentry, a_szPath) || !ReadDigest(a_posfile, a_szPath, &osmonitorentryNow)) {
            return false;
        }
        // The new stamp is kept even when the content turns out equal, so a touch without a change
        // is read only once.
        StoreStamp(posmonitorentry, StampOf(&osmonitorentryNow));
        if (osmonitorentryNow.u64Size == posmonitorentry->u64Size &&
            memcmp(osmonitorentryNow.au8Digest, posmonitorentry->au8Digest, OS_MONITOR_DIGESTSIZE) == 0) {
            return false;
        }
        // Only a changed digest or size marks the entry CHANGED; the new checksum, size and digest
        // replace the old.
        posmonitorentry->eosmonitorstate = OS_MONITORSTATE_CHANGED;
        posmonitorentry->u16Checksum = osmonitorentryNow.u16Checksum;
        posmonitorentry->u64Size = osmonitorentryNow.u64Size;
        memcpy(posmonitorentry->au8Digest, osmonitorentryNow.au8Digest, OS_MONITOR_DIGESTSIZE);
        return true;
    }
    posmonitorentry =
        static_cast<OsMonitorEntry *>(OsMemAlloc(sizeof(OsMonitorEntry), __FILE__, __LINE__, OS_LOGFLAG_NORMAL));
    if (posmonitorentry == nullptr) {
        OS_LOG(OS_LOGLEVEL_ERROR, "monitor>>> OsMemAlloc failed...");
        *a_pblNoMemory = true;
        // A failed allocation counts as a change and sets the flag, which ends the folder walk.
        return true;
    }
    posmonitorentry->eosmonitorstate = OS_MONITORSTATE_NEW;
    posmonitorentry->blSeen = 1;
    // A path too long for the entry is logged and emptied, and the entry is freed below.
    if (SStrCpy(posmonitorentry->szPath, sizeof(posmonitorentry->szPath), a_szPath) != 0) {
        OS_LOG(OS_LOGLEVEL_ERROR, "buffer overflow...%u <%s>", static_cast<unsigned>(strlen(a_szPath)), a_szPath);
        posmonitorentry->szPath[0] = '\0';
    }
    // A new file that cannot be read yet is not entered and does not count as a change; a later
    // comparison finds it new.
    if (posmonitorentry->szPath[0] == '\0' || !ReadDigest(a_posfile, posmonitorentry->szPath, posmonitorentry)) {
        if (posmonitorentry->szPath[0] == '\0') {
            OS_LOG(OS_LOGLEVEL_ERROR, "empty filename...");
        }
        OsMemFree(posmonitorentry, __FILE__, __LINE__, OS_LOGFLAG_NORMAL);
        return false;
    }
    // An entry that cannot be indexed is freed; the file still counts as changed and the flag ends
    // the walk.
    if (!AppendEntry(a_posfilemonitor, posmonitorentry)) {
        OS_LOG(OS_LOGLEVEL_ERROR, "monitor>>> OsMemAlloc failed...");
        OsMemFree(posmonitorentry, __FILE__, __LINE__, OS_LOGFLAG_NORMAL);
        *a_pblNoMemory = true;
    }
    return true;
}

// The path as a comparison of the folder finds it (absolute, '/'
// separators) in a_szFull; false when it names no matching file of the
// watched folder.
bool WatchedPath(const OsFileMonitor *a_posfilemonitor, const char *a_szPath, char *a_szFull,
                 size_t a_sizetFull)
{
    char szCopy[OS_MONITOR_PATHSIZE];
    char szFolder[OS_MONITOR_PATHSIZE];
    char szWatched[OS_MONITOR_PATHSIZE];
    if (!CopyPath(a_szPath, szCopy, sizeof(szCopy))) {
        return false;
    }
    // A zero length means failure; a length at or past the buffer means the full path did not fit.
    size_t sizetFull = OsPlatGetFullPathName(szCopy, a_szFull, a_sizetFull);
    if (sizetFull == 0 || sizetFull >= a_sizetFull) {
        return false;
    }
    FolderOf(a_szFull, szFolder, sizeof(szFolder));
    FolderOf(a_posfilemonitor->szPath, szCopy, sizeof(szCopy));
    size_t sizetWatched = OsPlatGetFullPathName(szCopy, szWatched, sizeof(szWatched));
    // The name must also match a pattern, as ForEachMatch requires of the files it visits.
    return sizetWatched != 0 && sizetWatched < sizeof(szWatched) && strcmp(szFolder, szWatched) == 0 &&
           Matches(a_posfilemonitor, NamePart(a_szFull));
}

// Under the snapshot lock: the entry of a file a callback read takes what
// it read, with no stamp, so that the next comparison reads the file again;
// a file it found absent leaves the snapshot. False when a new entry cannot
// be allocated.
bool SeenLocked(OsFileMonitor *a_posfilemonitor, const char *a_szPath,
                const OsMonitorEntry *a_posmonitorentrySeen)
{
    OsMonitorEntry *posmonitorentry = FindEntry(a_posfilemonitor, a_szPath);
    // No content means the file was found absent or could not be digested; its entry is marked
    // removed and dropped at once.
    if (a_posmonitorentrySeen == nullptr) {
        if (posmonitorentry != nullptr) {
            posmonitorentry->eosmonitorstate = OS_MONITORSTATE_REMOVED;
            DropRemoved(a_posfilemonitor);
        }
        return true;
    }
    // An unknown file gets a zeroed entry under its full path, the spelling a comparison finds it
    // by.
    if (posmonitorentry == nullptr) {
        posmonitorentry = static_cast<OsMonitorEntry *>(
            OsMemAlloc(sizeof(OsMonitorEntry), __FILE__, __LINE__, OS_LOGFLAG_NORMAL));
        if (posmonitorentry == nullptr) {
            OS_LOG(OS_LOGLEVEL_ERROR, "monitor>>> OsMemAlloc failed...");
            return false;
        }
        memset(posmonitorentry, 0, sizeof(*posmonitorentry));
        SStrCpy(posmonitorentry->szPath, sizeof(posmonitorentry->szPath), a_szPath);
        if (!AppendEntry(a_posfilemonitor, posmonitorentry)) {
            OS_LOG(OS_LOGLEVEL_ERROR, "monitor>>> OsMemAlloc failed...");
            OsMemFree(posmonitorentry, __FILE__, __LINE__, OS_LOGFLAG_NORMAL);
            return false;
        }
    }
    // Present with the content the callback saw, so the next comparison reports a change only when
    // the file differs from it.
    posmonitorentry->eosmonitorstate = OS_MONITORSTATE_PRESENT;
    posmonitorentry->u16Checksum = a_posmonitorentrySeen->u16Checksum;
    posmonitorentry->u64Size = a_posmonitorentrySeen->u64Size;
    memcpy(posmonitorentry->au8Digest, a_posmonitorentrySeen->au8Digest, OS_MONITOR_DIGESTSIZE);
    StoreStamp(posmonitorentry, OsPlatFileStamp{});
    // Forced to 0 whatever the platform makes of a zero stamp, so StampUnchanged fails and the
    // next comparison reads the file.
    posmonitorentry->blStampSettled = 0;
    return true;
}

// Under the snapshot lock. Every entry is marked present first, so that a
// comparison reports each file by its own state; entries already removed
// stay so until they are dropped.
bool CompareLocked(OsFileMonitor *a_posfilemonitor, COsFile *a_posfile, bool *a_pblNoMemory)
{
    for (OsMonitorEntry *p = a_posfilemonitor->posmonitorentryFirst; p != nullptr; p = p->posmonitorentryNext) {
        p->blSeen = 0;
        if (p->eosmonitorstate != OS_MONITORSTATE_REMOVED) {
            p->eosmonitorstate = OS_MONITORSTATE_PRESENT;
        }
    }
    bool blChanged = false;
    // CompareFile is called before the ||, so every file is compared even after one change; the
    // lambda ends the walk only when an allocation fails.
    ForEachMatch(a_posfilemonitor, [&](const char *a_szPath) {
        blChanged = CompareFile(a_posfilemonitor, a_posfile, a_szPath, a_pblNoMemory) || blChanged;
        return !*a_pblNoMemory;
    });
    // After a failed allocation the walk stopped early, so unseen entries are not marked removed.
    if (*a_pblNoMemory) {
        return true;
    }
    // Entries not met in the walk are files that went away; each is marked removed once and counts
    // as a change.
    for (OsMonitorEntry *p = a_posfilemonitor->posmonitorentryFirst; p != nullptr; p = p->posmonitorentryNext) {
        if (p->blSeen == 0 && p->eosmonitorstate != OS_MONITORSTATE_REMOVED) {
            p->eosmonitorstate = OS_MONITORSTATE_REMOVED;
            blChanged = true;
        }
    }
    return blChanged;
}

// Copies of the present entries, in snapshot order; a copy that cannot be
// allocated ends the list there.
OsMonitorEntry *CopyEntries(const OsFileMonitor *a_posfilemonitor)
{
    OsMonitorEntry *posmonitorentryList = nullptr;
    OsMonitorEntry **ppTail = &posmonitorentryList;
    for (const OsMonitorEntry *p = a_posfilemonitor->posmonitorentryFirst; p != nullptr; p = p->posmonitorentryNext) {
        auto *pCopy =
            static_cast<OsMonitorEntry *>(OsMemAlloc(sizeof(OsMonitorEntry), __FILE__, __LINE__, OS_LOGFLAG_NORMAL));
        if (pCopy == nullptr) {
            OS_LOG(OS_LOGLEVEL_ASSERT, "OsMemNew filed...");
            break;
        }
        *pCopy = *p;
        pCopy->posmonitorentryNext = nullptr;
        pCopy->posmonitorentryBucketNext = nullptr;
        *ppTail = pCopy;
        ppTail = &pCopy->posmonitorentryNext;
    }
    return posmonitorentryList;
}

bool Compare(OsFileMonitor *a_posfilemonitor, OsMonitorEntry **a_pposmonitorentryList)
{
    // One COsFile serves the whole walk; every open and close of it happens under the spin lock.
    COsFile osfile;
    bool blNoMemory = false;
    OsSyncSpinLock(&a_posfilemonitor->u32SnapshotLock);
    bool blChanged = CompareLocked(a_posfilemonitor, &osfile, &blNoMemory);
    // With a list asked for, the caller's old list is freed, removed entries are dropped, and a
    // copy of the rest is handed out.
    if (a_pposmonitorentryList != nullptr) {
        FreeList(a_pposmonitorentryList);
        DropRemoved(a_posfilemonitor);
        *a_pposmonitorentryList = CopyEntries(a_posfilemonitor);
    }
    OsSyncSpinUnlock(&a_posfilemonitor->u32SnapshotLock);
    return blChanged;
}

void Callback(OsFileMonitor *a_posfilemonitor)
{
    if (a_posfilemonitor->pfnCallback != nullptr) {
        a_posfilemonitor->pfnCallback(a_posfilemonitor->posfileOwner);
    }
}

// Asks both threads to end: the watcher wakes on the stop event.
void RequestStop(OsFileMonitor *a_posfilemonitor)
{
    // The flag is set before the event, so a woken watcher sees it at its StopAsked check.
    a_posfilemonitor->blStopRequest = 1;
    if (a_posfilemonitor->peventStop != nullptr) {
        OsPlatEventSet(a_posfilemonitor->peventStop);
    }
}

// Takes the first queued event: each notification gets its own pause and
// callback. False when none was queued.
bool TakeEvent(COsLnk *a_poslnk)
{
    // The queue stays locked from GetFirst to Unlock, which runs whether or not a record was
    // found.
    void *pvFirst = a_poslnk->GetFirst(kEventsLockTag, __FILE__, __LINE__, 1);
    if (pvFirst != nullptr) {
        a_poslnk->Delete(pvFirst, 0, 0);
    }
    a_poslnk->Unlock();
    return pvFirst != nullptr;
}

// The full pause after an event, so that a burst settles before the
// comparison: a wake-up meanwhile is absorbed and does not cut it short.
// False when a stop was asked.
bool Pause(OsFileMonitor *a_posfilemonitor, COsThread *a_posthread)
{
    uint64_t u64Start = OsSyncPerformanceCounter();
    for (;;) {
        // The counter difference is divided by 1000000 and compared with kEventsPauseMs in
        // milliseconds.
        uint64_t u64WaitedMs = (OsSyncPerformanceCounter() - u64Start) / 1000000;
        if (StopAsked(a_posfilemonitor, a_posthread)) {
            return false;
        }
        if (u64WaitedMs >= static_cast<uint64_t>(kEventsPauseMs)) {
            return true;
        }
        // Waits only the time left: woken after 30 ms, it waits 70 ms more before checking again.
        a_posthread->WaitForStop(kEventsPauseMs - static_cast<int32_t>(u64WaitedMs));
    }
}

uint32_t MonitorEvents(COsThread *a_posthread)
{
    // The thread data is the monitor itself, passed by StartEvents.
    auto *posfilemonitor = static_cast<OsFileMonitor *>(a_posthread->GetData());
    COsLnk *poslnk = posfilemonitor->poslnkEvents.load();
    // Set for StartEvents, which yields on this flag until the thread runs.
    posfilemonitor->blEventsRunning = 1;
    while (a_posthread->GetStopMode() == OS_THREADSTOPMODE_RUN) {
        // Sleeps until the watcher's SetEvent or a stop, then drains every queued record.
        if (a_posthread->WaitForStop(-1) != OS_STS_SUCCESS || StopAsked(posfilemonitor, a_posthread)) {
            break;
        }
        while (TakeEvent(poslnk)) {
            if (!Pause(posfilemonitor, a_posthread)) {
                a_posthread->Exit();
            }
            // In folder mode a record whose comparison finds no change is dropped without a
            // callback; in file mode WatchLoop queues only stamp changes.
            if (posfilemonitor->blFolder != 0 && !Compare(posfilemonitor, nullptr)) {
                continue;
            }
            // Checked before each callback, while the global configuration exists.
            if (g_poscfg == nullptr) {
                a_posthread->Exit();
            }
            EOSSTS eossts = posfilemonitor->pfnCallback != nullptr
                                ? posfilemonitor->pfnCallback(posfilemonitor->posfileOwner)
                                : OS_STS_SUCCESS;
            // A stop made inside the callback has released the monitor.
            if (posfilemonitor->blStopRequest.load() != 0) {
                a_posthread->Exit();
            }
            // Removed entries the callback may have reported leave the snapshot once it returns.
            DropRemovedLocked(posfilemonitor);
            // A callback answering OS_STS_CANCELLED stops the whole monitor, watcher included.
            if (eossts == OS_STS_CANCELLED) {
                RequestStop(posfilemonitor);
                a_posthread->Exit();
            }
        }
    }
    a_posthread->Exit();
    return 0;
}

void EndWatcher(OsFileMonitor *a_posfilemonitor)
{
    // blEnded is set last, after the notification is closed, so a stop polling it sees a finished
    // watcher.
    OsPlatChangeNotifyClose(a_posfilemonitor->pchangenotify);
    a_posfilemonitor->pchangenotify = nullptr;
    a_posfilemonitor->blEnded = 1;
}

// Status 257 and the callback, on the watcher: the path cannot be watched.
void WatchFailed(OsFileMonitor *a_posfilemonitor)
{
    a_posfilemonitor->eosstsStatus = OS_STS_FILENOTFOUND;
    Callback(a_posfilemonitor);
}

bool StartEvents(OsFileMonitor *a_posfilemonitor, COsThread *a_posthread)
{
    auto *poslnk = new (std::nothrow) COsLnk(kEventRecordSize, kEventsPerChunk);
    auto *posthreadEvents = new (std::nothrow) COsThread();
    // Either allocation failing frees both; delete on null does nothing.
    if (poslnk == nullptr || posthreadEvents == nullptr) {
        OS_LOG(OS_LOGLEVEL_ERROR, "OsMemNew failed...");
        delete poslnk;
        delete posthreadEvents;
        return false;
    }
    OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "mem>>> addr:%p  size:%7d  new %s", static_cast<void *>(poslnk),
                 static_cast<int>(sizeof(COsLnk)), "COsLnk");
    OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "mem>>> addr:%p  size:%7d  new %s", static_cast<void *>(posthreadEvents),
                 static_cast<int>(sizeof(COsThread)), "COsThread");
    // Cleared before the start, so the wait below sees only the new thread's signal.
    a_posfilemonitor->blEventsRunning = 0;
    a_posfilemonitor->poslnkEvents = poslnk;
    if (posthreadEvents->Start("COsFileImpl::Monitor(events)", MonitorEvents, a_posfilemonitor) != OS_STS_SUCCESS) {
        OS_LOG(OS_LOGLEVEL_ERROR, "Start failed...");
        // A failed start clears the queue pointer before deleting the queue, so no stale pointer
        // is left in the monitor.
        a_posfilemonitor->poslnkEvents = nullptr;
        delete posthreadEvents;
        delete poslnk;
        return false;
    }
    a_posfilemonitor->posthreadEvents = posthreadEvents;
    // Yields until MonitorEvents sets blEventsRunning or a stop is asked.
    while (a_posfilemonitor->blEventsRunning.load() == 0 && !StopAsked(a_posfilemonitor, a_posthread)) {
        OsSleep(0);
    }
    return true;
}

// File mode: true when the file's stamp moved since the last look. A file
// that cannot be looked at reports the failure and counts as unchanged.
bool FileChanged(OsFileMonitor *a_posfilemonitor)
{
    OsPlatFileStamp stampNow = {};
    if (OsPlatChangeNotifyStamp(a_posfilemonitor->szPath, &stampNow) != OS_STS_SUCCESS) {
        OS_LOG(OS_LOGLEVEL_ERROR, "monitor>>> GetFileTime failed...<%s>", a_posfilemonitor->szPath);
        WatchFailed(a_posfilemonitor);
        return false;
    }
    OsPlatFileStamp stampBefore = {a_posfilemonitor->s64StampSeconds, a_posfilemonitor->s64StampNanoseconds,
                                   a_posfilemonitor->u64StampInode, a_posfilemonitor->u64StampSize};
    // The watch is on the folder, so a notification may concern another file; equal stamps mean
    // this file did not move.
    if (OsPlatFileStampEqual(stampBefore, stampNow)) {
        return false;
    }
    a_posfilemonitor->s64StampSeconds = stampNow.s64Seconds;
    a_posfilemonitor->s64StampNanoseconds = stampNow.s64Nanoseconds;
    a_posfilemonitor->u64StampInode = stampNow.u64Inode;
    a_posfilemonitor->u64StampSize = stampNow.u64Size;
    // The file is back after it could not be looked at.
    a_posfilemonitor->eosstsStatus = OS_STS_SUCCESS;
    return true;
}

void WatchLoop(OsFileMonitor *a_posfilemonitor, COsThread *a_posthread)
{
    OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "monitor>>> begin...<%s>", a_posfilemonitor->szPath);
    // Arm failed at start; the failure is reported here, on the watcher.
    if (a_posfilemonitor->pchangenotify == nullptr) {
        OS_LOG(OS_LOGLEVEL_ERROR, "monitor>>> FindFirstChangeNotificationW failed...<%s>", a_posfilemonitor->szPath);
        WatchFailed(a_posfilemonitor);
        return;
    }
    for (;;) {
        if (StopAsked(a_posfilemonitor, a_posthread)) {
            break;
        }
        EOSSTS eossts = OsPlatChangeNotifyWait(a_posfilemonitor->pchangenotify, a_posfilemonitor->peventStop, -1);
        // OS_STS_CANCELLED or a stop request ends the loop quietly; any other failure is reported
        // and ends it.
        if (eossts == OS_STS_CANCELLED || StopAsked(a_posfilemonitor, a_posthread)) {
            break;
        }
        if (eossts != OS_STS_SUCCESS) {
            OS_LOG(OS_LOGLEVEL_ERROR, "monitor>>> FindNextChangeNotification failed...<%s>",
                   a_posfilemonitor->szPath);
            WatchFailed(a_posfilemonitor);
            return;
        }
        if (a_posfilemonitor->blFolder == 0 && !FileChanged(a_posfilemonitor)) {
            continue;
        }
        // One record is queued per notification, then the events thread is woken, so a burst
        // queues several records.
        COsLnk *poslnk = a_posfilemonitor->poslnkEvents.load();
        poslnk->Add(nullptr);
        a_posfilemonitor->posthreadEvents.load()->SetEvent(1);
    }
    OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "monitor>>> end...<%s>", a_posfilemonitor->szPath);
}

uint32_t MonitorWatcher(COsThread *a_posthread)
{
    // The data is the owning COsFile, passed by StartWatcher, whose Monitor method runs the watch
    // on this thread.
    auto *posfile = static_cast<COsFile *>(a_posthread->GetData());
    posfile->Monitor(a_posthread);
    a_posthread->Exit();
    return 0;
}

// The parts of a start that both kinds share: the stop event, the name and
// the cleared stop request. False (logged) when the event cannot be made.
bool PrepareStart(OsFileMonitor *a_posfilemonitor, const char *a_szName, const char *a_szPath)
{
    // A stop made from the events thread leaves that thread for the next
    // owner call to end.
    COsThread *posthreadEvents = a_posfilemonitor->posthreadEvents.exchange(nullptr);
    if (posthreadEvents != nullptr) {
        posthreadEvents->Stop(0, kEventsStopMs);
        delete posthreadEvents;
    }
    // A new stop event for each start; AbandonStart or the stop closes it.
    if (OsPlatEventCreate(0, 0, &a_posfilemonitor->peventStop) != OS_STS_SUCCESS) {
        OS_LOG(OS_LOGLEVEL_ERROR, "monitor>>> CreateEventW failed...<%s>", a_szPath);
        a_posfilemonitor->peventStop = nullptr;
        return false;
    }
    SStrNcpy(a_posfilemonitor->szName, sizeof(a_posfilemonitor->szName), a_szName != nullptr ? a_szName : "",
             sizeof(a_posfilemonitor->szName) - 1);
    // Cleared so that a monitor stopped before can start again.
    a_posfilemonitor->blStopRequest = 0;
    a_posfilemonitor->blEnded = 0;
    a_posfilemonitor->eosstsStatus = OS_STS_SUCCESS;
    return true;
}

// Undoes a start that failed after PrepareStart.
void AbandonStart(OsFileMonitor *a_posfilemonitor)
{
    OsPlatChangeNotifyClose(a_posfilemonitor->pchangenotify);
    a_posfilemonitor->pchangenotify = nullptr;
    OsPlatEventClose(a_posfilemonitor->peventStop);
    a_posfilemonitor->peventStop = nullptr;
    // Also frees any snapshot taken before the failure, under the snapshot lock.
    FreeSnapshot(a_posfilemonitor);
}

// Arms the watch on the folder before the baseline or the snapshot is
// taken, so that a change made meanwhile is seen. A failure is the
// watcher's to report.
void Arm(OsFileMonitor *a_posfilemonitor, const char *a_szFolder)
{
    a_posfilemonitor->pchangenotify = nullptr;
    a_posfilemonitor->eosstsArm = OsPlatChangeNotifyCreate(a_szFolder, &a_posfilemonitor->pchangenotify);
}

// The watcher thread, the initial callback and the start: the last steps
// of both kinds of start.
EOSSTS StartWatcher(OsFileMonitor *a_posfilemonitor, const char *a_szThreadName, OsMonitorCallback a_pfnCallback,
                    void *a_pvUser)
{
    auto *posthread = new (std::nothrow) COsThread();
    if (posthread == nullptr) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "OsMemNew failed...<%s>", a_posfilemonitor->szPath);
        AbandonStart(a_posfilemonitor);
        return OS_STS_FAIL;
    }
    OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "mem>>> addr:%p  size:%7d  new %s", static_cast<void *>(posthread),
                 static_cast<int>(sizeof(COsThread)), "COsThread");
    // Stored before the initial callback, so during that call the monitor already counts as
    // started.
    a_posfilemonitor->posthreadWatcher = posthread;
    a_posfilemonitor->pfnCallback = a_pfnCallback;
    a_posfilemonitor->pvUser = a_pvUser;
    if (a_pfnCallback != nullptr) {
        // blInitialCall is 1 only during this synchronous call, and OsFileMonitorGet reports it.
        a_posfilemonitor->blInitialCall = 1;
        a_pfnCallback(a_posfilemonitor->posfileOwner);
        a_posfilemonitor->blInitialCall = 0;
    }
    // The initial callback has returned before the watcher starts, so it cannot run alongside a
    // callback from the events thread.
    EOSSTS eossts = posthread->Start(a_szThreadName, MonitorWatcher, a_posfilemonitor->posfileOwner);
    OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "file>>> <%s> %ull", a_posfilemonitor->szName,
                 static_cast<unsigned>(OsThreadGetThreadId()));
    if (eossts != OS_STS_SUCCESS) {
        a_posfilemonitor->posthreadWatcher = nullptr;
        delete posthread;
        AbandonStart(a_posfilemonitor);
    }
    return eossts;
}

void TakeBaseline(OsFileMonitor *a_posfilemonitor)
{
    OsPlatFileStamp stamp = {};
    // A failed stamp is only kept; OsFileMonitorRun reports it on the watcher instead of failing
    // the start.
    a_posfilemonitor->eosstsBaseline = OsPlatChangeNotifyStamp(a_posfilemonitor->szPath, &stamp);
    a_posfilemonitor->s64StampSeconds = stamp.s64Seconds;
    a_posfilemonitor->s64StampNanoseconds = stamp.s64Nanoseconds;
    a_posfilemonitor->u64StampInode = stamp.u64Inode;
    a_posfilemonitor->u64StampSize = stamp.u64Size;
}

// The snapshot of a new folder monitor: every matching file, present.
EOSSTS TakeSnapshot(OsFileMonitor *a_posfilemonitor)
{
    auto *posfile = new (std::nothrow) COsFile();
    if (posfile == nullptr) {
        OS_LOG(OS_LOGLEVEL_ERROR, "monitor>>> OsMemNew...<%s>", a_posfilemonitor->szPath);
        return OS_STS_FAIL;
    }
    bool blNoMemory = false;
    OsSyncSpinLock(&a_posfilemonitor->u32SnapshotLock);
    // CompareLocked marks each file found as new; all are then reset to present, so later
    // comparisons report only changes after the start.
    CompareLocked(a_posfilemonitor, posfile, &blNoMemory);
    for (OsMonitorEntry *p = a_posfilemonitor->posmonitorentryFirst; p != nullptr; p = p->posmonitorentryNext) {
        p->eosmonitorstate = OS_MONITORSTATE_PRESENT;
    }
    OsSyncSpinUnlock(&a_posfilemonitor->u32SnapshotLock);
    delete posfile;
    if (blNoMemory) {
        OS_LOG(OS_LOGLEVEL_ERROR, "monitor>>> OsMemAlloc failed...<%s>", a_posfilemonitor->szPath);
        return OS_STS_FAIL;
    }
    return OS_STS_SUCCESS;
}

} // namespace

EOSSTS OsFileMonitorFile(OsFileMonitor *a_posfilemonitor, const char *a_szName, const char *a_szFilename,
                         OsMonitorCallback a_pfnCallback, void *a_pvUser)
{
    char szPath[OS_MONITOR_PATHSIZE];
    if (a_szFilename == nullptr || !CopyPath(a_szFilename, szPath, sizeof(szPath))) {
        OS_LOG(OS_LOGLEVEL_ERROR, "File not found...<%s>", a_szFilename != nullptr ? a_szFilename : "(null)");
        return OS_STS_FILENOTFOUND;
    }
    // A running monitor on the same path counts as success; on another path it is refused.
    if (a_posfilemonitor->posthreadWatcher != nullptr) {
        if (strcmp(szPath, a_posfilemonitor->szPath) == 0) {
            OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "Object is already in use (but this is okay in this instance)...<%s>",
                         szPath);
            return OS_STS_SUCCESS;
        }
        OS_LOG(OS_LOGLEVEL_ASSERT, "Object is already in use...<%s> <%s>", szPath, a_posfilemonitor->szPath);
        return OS_STS_FAIL;
    }
    if (!OsFileExists(szPath)) {
        OS_LOG(OS_LOGLEVEL_ERROR, "File not found...<%s>", szPath);
        return OS_STS_FILENOTFOUND;
    }
    if (!PrepareStart(a_posfilemonitor, a_szName, szPath)) {
        return OS_STS_FAIL;
    }
    a_posfilemonitor->blFolder = 0;
    SStrCpy(a_posfilemonitor->szPath, sizeof(a_posfilemonitor->szPath), szPath);
    char szFolder[OS_MONITOR_PATHSIZE];
    // The file's folder is armed, and FileChanged filters the folder's notifications by this
    // file's stamp.
    FolderOf(szPath, szFolder, sizeof(szFolder));
    Arm(a_posfilemonitor, szFolder);
    TakeBaseline(a_posfilemonitor);
    char szThread[OS_MONITOR_PATHSIZE];
    // The thread is named after the file's name part, for example "monitorfile-a.log".
    SStrPrintf(szThread, sizeof(szThread), "monitorfile-%s", NamePart(szPath));
    return StartWatcher(a_posfilemonitor, szThread, a_pfnCallback, a_pvUser);
}

EOSSTS OsFileMonitorFolder(OsFileMonitor *a_posfilemonitor, const char *a_szName, const char *a_szFolder,
                           const char *a_szPatterns, OsMonitorCallback a_pfnCallback, void *a_pvUser)
{
    char szFolder[OS_MONITOR_PATHSIZE];
    if (a_szFolder == nullptr || !CopyPath(a_szFolder, szFolder, sizeof(szFolder))) {
        OS_LOG(OS_LOGLEVEL_ERROR, "Folder not found...<%s>", a_szFolder != nullptr ? a_szFolder : "(null)");
        return OS_STS_FILENOTFOUND;
    }
    // Trimmed so the comparison with a running monitor's folder does not depend on a trailing
    // slash.
    OsFilePathTrimSlash(szFolder);
    if (a_posfilemonitor->posthreadWatcher != nullptr) {
        char szCurrent[OS_MONITOR_PATHSIZE];
        FolderOf(a_posfilemonitor->szPath, szCurrent, sizeof(szCurrent));
        if (a_posfilemonitor->blFolder != 0 && strcmp(szFolder, szCurrent) == 0) {
            OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "Object is already in use (but this is okay in this instance)...<%s> <%s>",
                         szFolder, a_posfilemonitor->szPath);
            return OS_STS_SUCCESS;
        }
        OS_LOG(OS_LOGLEVEL_ASSERT, "Object is already in use...<%s> <%s>", szFolder, a_posfilemonitor->szPath);
        return OS_STS_FAIL;
    }
    if (!OsFileExists(szFolder)) {
        OS_LOG(OS_LOGLEVEL_ERROR, "Folder not found...<%s>", szFolder);
        return OS_STS_FILENOTFOUND;
    }
    if (!PrepareStart(a_posfilemonitor, a_szName, szFolder)) {
        return OS_STS_FAIL;
    }
    a_posfilemonitor->blFolder = 1;
    SplitPatterns(a_posfilemonitor, a_szPatterns);
    SStrCpy(a_posfilemonitor->szPath, sizeof(a_posfilemonitor->szPath), szFolder);
    if (PathAppend(a_posfilemonitor->szPath, sizeof(a_posfilemonitor->szPath), "*") == 0) {
        OS_LOG(OS_LOGLEVEL_ERROR, "buffer overflow...%u <%s>", static_cast<unsigned>(strlen(szFolder)), szFolder);
        AbandonStart(a_posfilemonitor);
        return OS_STS_FAIL;
    }
    Arm(a_posfilemonitor, szFolder);
    if (TakeSnapshot(a_posfilemonitor) != OS_STS_SUCCESS) {
        AbandonStart(a_posfilemonitor);
        return OS_STS_FAIL;
    }
    char szThread[OS_MONITOR_PATHSIZE];
    // Folder threads are named after the caller's name, not the path.
    SStrPrintf(szThread, sizeof(szThread), "monitorfolder-%s", a_posfilemonitor->szName);
    return StartWatcher(a_posfilemonitor, szThread, a_pfnCallback, a_pvUser);
}

EOSSTS OsFileMonitorGet(OsFileMonitor *a_posfilemonitor, uint8_t *a_pblInitialCall, char *a_szPath,
                        size_t a_sizetPath, EOSSTS *a_peosstsStatus, OsMonitorCallback *a_ppfnCallback,
                        void **a_ppvUser)
{
    // Each output is filled only when its pointer is given; the status reads 0 always.
    if (a_pblInitialCall != nullptr) {
        *a_pblInitialCall = a_posfilemonitor->blInitialCall.load();
    }
    if (a_szPath != nullptr && a_sizetPath != 0) {
        // Cut to the caller's buffer, whose last byte is left for the terminator.
        SStrNcpy(a_szPath, a_sizetPath, a_posfilemonitor->szPath, a_sizetPath - 1);
    }
    if (a_peosstsStatus != nullptr) {
        *a_peosstsStatus = static_cast<EOSSTS>(a_posfilemonitor->eosstsStatus.load());
    }
    if (a_ppfnCallback != nullptr) {
        *a_ppfnCallback = a_posfilemonitor->pfnCallback;
    }
    if (a_ppvUser != nullptr) {
        *a_ppvUser = a_posfilemonitor->pvUser;
    }
    return OS_STS_SUCCESS;
}

bool OsFileMonitorChanges(OsFileMonitor *a_posfilemonitor, OsMonitorEntry **a_pposmonitorentryList)
{
    // File mode keeps no snapshot: the caller's list is freed and the answer is always true, since
    // the events thread calls back only after a stamp change.
    if (a_posfilemonitor->blFolder == 0) {
        if (a_pposmonitorentryList != nullptr) {
            FreeList(a_pposmonitorentryList);
        }
        return true;
    }
    return Compare(a_posfilemonitor, a_pposmonitorentryList);
}

void OsFileMonitorChangesFree(OsFileMonitor *a_posfilemonitor, OsMonitorEntry **a_pposmonitorentryList)
{
    if (a_pposmonitorentryList != nullptr) {
        FreeList(a_pposmonitorentryList);
    }
    // Removed entries that were reported leave the snapshot here, under the lock.
    DropRemovedLocked(a_posfilemonitor);
}

bool OsFileMonitorSeen(OsFileMonitor *a_posfilemonitor, const char *a_szPath, const void *a_pvData,
                       size_t a_sizetData)
{
    char szPath[OS_MONITOR_PATHSIZE];
    // Only folder monitors keep a snapshot, and only a matching file of the watched folder is
    // recorded.
    if (a_posfilemonitor->blFolder == 0 || a_szPath == nullptr ||
        !WatchedPath(a_posfilemonitor, a_szPath, szPath, sizeof(szPath))) {
        return false;
    }
    // Content that cannot be digested counts as not read: the next
    // comparison then finds the file new.
    OsMonitorEntry osmonitorentrySeen = {};
    bool blContent = a_pvData != nullptr &&
                     OsPlatCryptSha256(a_pvData, a_sizetData, osmonitorentrySeen.au8Digest) == OS_STS_SUCCESS;
    if (blContent) {
        osmonitorentrySeen.u64Size = a_sizetData;
        // The checksum is taken over the whole content at once, the sum ReadDigest builds chunk by
        // chunk.
        osmonitorentrySeen.u16Checksum =
            a_sizetData == 0 ? 0 : OsMemChecksum(a_pvData, static_cast<int64_t>(a_sizetData));
    }
    // The digest is computed before the lock is taken; only the entry update runs under it.
    OsSyncSpinLock(&a_posfilemonitor->u32SnapshotLock);
    bool blSeen = SeenLocked(a_posfilemonitor, szPath, blContent ? &osmonitorentrySeen : nullptr);
    OsSyncSpinUnlock(&a_posfilemonitor->u32SnapshotLock);
    return blSeen;
}

EOSSTS OsFileMonitorRun(OsFileMonitor *a_posfilemonitor, COsThread *a_posthread)
{
    OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "file>>> COsFileImpl::Monitor: %llu %s",
                 static_cast<unsigned long long>(OsThreadGetThreadId()), a_posfilemonitor->szPath);
    a_posfilemonitor->blEnded = 0;
    // Without the events thread nothing could be reported, so the watcher just ends.
    if (!StartEvents(a_posfilemonitor, a_posthread)) {
        EndWatcher(a_posfilemonitor);
        return OS_STS_SUCCESS;
    }
    a_posfilemonitor->eosstsStatus = OS_STS_SUCCESS;
    // In file mode a failed baseline is reported once and the loop is not entered.
    if (a_posfilemonitor->blFolder == 0 && a_posfilemonitor->eosstsBaseline != OS_STS_SUCCESS) {
        OS_LOG(OS_LOGLEVEL_ERROR, "monitor>>> CreateFileW failed...<%s>", a_posfilemonitor->szPath);
        WatchFailed(a_posfilemonitor);
    } else {
        WatchLoop(a_posfilemonitor, a_posthread);
    }
    EndWatcher(a_posfilemonitor);
    return OS_STS_SUCCESS;
}

void OsFileMonitorStop(OsFileMonitor *a_posfilemonitor)
{
    if (a_posfilemonitor->szPath[0] != '\0') {
        OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "file>>> COsFileImpl::MonitorStop: <%s>", a_posfilemonitor->szPath);
    }
    COsThread *posthreadWatcher = a_posfilemonitor->posthreadWatcher;
    // Which thread is stopping decides what may be waited for and deleted.
    bool blOnWatcher = IsSelf(posthreadWatcher);
    bool blOnEvents = IsSelf(a_posfilemonitor->posthreadEvents.load());
    // Only a started monitor has a stop event; on the watcher itself the wait is skipped, since it
    // cannot end while in this call.
    if (a_posfilemonitor->peventStop != nullptr) {
        RequestStop(a_posfilemonitor);
        OsSleep(0);
        int32_t lWaited = 0;
        for (; !blOnWatcher && a_posfilemonitor->blEnded.load() == 0 && lWaited < kEndedWaitMs;
             lWaited += kEndedPollMs) {
            OsSleep(kEndedPollMs);
        }
        if (a_posfilemonitor->blEnded.load() == 0 && !blOnWatcher) {
            OS_LOG(OS_LOGLEVEL_ERROR, "file>>> timeout waiting for monitor thread to exit...");
        }
    }
    if (blOnWatcher) {
        // The watcher ends its loop once the failure callback returns.
        OS_LOG(OS_LOGLEVEL_ERROR, "MonitorStop, same thread, monitor...");
    } else if (blOnEvents) {
        // The owner may still be inside the watcher's start: its next stop
        // or the destructor reaps the watcher.
        OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "file>>> watcher left to its owner...");
    } else if (posthreadWatcher != nullptr) {
        // From any other thread the watcher is stopped, given up to 70 s, and deleted.
        posthreadWatcher->Stop(0, kWatcherStopMs);
        OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "mem>>> addr:%p delete-object", static_cast<void *>(posthreadWatcher));
        delete posthreadWatcher;
        a_posfilemonitor->posthreadWatcher = nullptr;
    }
    COsThread *posthreadEvents = a_posfilemonitor->posthreadEvents.load();
    if (IsSelf(posthreadEvents)) {
        OS_LOG(OS_LOGLEVEL_ERROR, "MonitorStop, same thread, events...");
    } else if (posthreadEvents != nullptr) {
        posthreadEvents->Stop(0, kEventsStopMs);
        OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "mem>>> addr:%p delete-object", static_cast<void *>(posthreadEvents));
        delete posthreadEvents;
        a_posfilemonitor->posthreadEvents = nullptr;
    }
    FreeSnapshot(a_posfilemonitor);
    OsPlatEventClose(a_posfilemonitor->peventStop);
    a_posfilemonitor->peventStop = nullptr;
    // exchange clears the pointer and hands the queue to delete in one step; delete on null does
    // nothing.
    delete a_posfilemonitor->poslnkEvents.exchange(nullptr);
}
