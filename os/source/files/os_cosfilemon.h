// File and folder monitors of a file object. A monitor runs two threads: a
// watcher that waits for change notifications on the folder and decides
// whether something relevant happened, and an events thread that pauses
// briefly, compares and calls the user's callback. A folder monitor keeps a
// snapshot of its matching files with a digest of each, so that only real
// content changes, new files and removed files call back. The file object
// keeps one OsFileMonitor in its zero-filled block and forwards its Monitor*
// methods here.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "os_types.h"

class COsFile;
class COsLnk;
class COsThread;
struct OsPlatChangeNotify;
struct OsPlatEvent;

// A result of OS_STS_CANCELLED from a change callback ends the monitor.
typedef EOSSTS (*OsMonitorCallback)(COsFile *a_posfile);

enum EOSMONITORSTATE : int32_t {
    OS_MONITORSTATE_NEW = 1,
    OS_MONITORSTATE_REMOVED = 2,
    OS_MONITORSTATE_CHANGED = 3,
    OS_MONITORSTATE_PRESENT = 4,
};

constexpr size_t OS_MONITOR_PATHSIZE = 512;
constexpr size_t OS_MONITOR_PATTERNSIZE = 256;
constexpr size_t OS_MONITOR_PATTERNS = 32;
constexpr size_t OS_MONITOR_NAMESIZE = 64;
constexpr size_t OS_MONITOR_DIGESTSIZE = 32; // SHA-256

// One file of a folder monitor's snapshot; MonitorChanges hands out copies.
struct OsMonitorEntry {
    OsMonitorEntry *posmonitorentryNext;
    char szPath[OS_MONITOR_PATHSIZE];
    int32_t eosmonitorstate; // EOSMONITORSTATE
    // The classic 16-bit sum is blind to swapped words, so the size and a
    // SHA-256 decide whether the content changed.
    uint16_t u16Checksum;
    uint8_t blSeen;
    uint64_t u64Size;
    uint8_t au8Digest[OS_MONITOR_DIGESTSIZE];
    // The file's stamp (write time, inode, size) when the digest was taken;
    // while a settled stamp stays the same, the file is not read again.
    int64_t s64StampSeconds;
    int64_t s64StampNanoseconds;
    uint64_t u64StampInode;
    uint64_t u64StampSize;
    uint8_t blStampSettled;
    // The next snapshot entry in the same bucket of the path index; null in
    // the copies MonitorChanges hands out.
    OsMonitorEntry *posmonitorentryBucketNext;
};

// The monitor of one file object, zero-filled with it. Flags that several
// threads touch are atomics.
struct OsFileMonitor {
    COsFile *posfileOwner; // the callback's argument
    COsThread *posthreadWatcher;
    std::atomic<COsThread *> posthreadEvents; // made by the watcher
    std::atomic<COsLnk *> poslnkEvents;       // made by the watcher
    std::atomic<uint8_t> blEventsRunning;
    char szPatterns[OS_MONITOR_PATTERNSIZE];
    const char *apszPattern[OS_MONITOR_PATTERNS];
    char szPath[OS_MONITOR_PATHSIZE]; // the file, or the folder and "/*"
    OsMonitorCallback pfnCallback;
    void *pvUser;
    std::atomic<int32_t> eosstsStatus; // 0 watching, 257 the watch failed
    OsMonitorEntry *posmonitorentryFirst;
    // The snapshot indexed by path (buckets of tracked memory) and its last
    // entry, so that a comparison finds and appends without walking it.
    OsMonitorEntry *posmonitorentryLast;
    OsMonitorEntry **pposmonitorentryBuckets;
    uint32_t u32Buckets;
    uint32_t u32Entries;
    uint32_t u32SnapshotLock;
    uint8_t blFolder;
    char szName[OS_MONITOR_NAMESIZE];
    std::atomic<uint8_t> blInitialCall;
    std::atomic<uint8_t> blEnded;
    OsPlatEvent *peventStop;
    std::atomic<uint8_t> blStopRequest;
    // Armed by the start, so that nothing between the start and the
    // watcher's first wait is lost; the watcher owns and closes it.
    OsPlatChangeNotify *pchangenotify;
    EOSSTS eosstsArm;
    // The file monitor's baseline, also taken by the start.
    EOSSTS eosstsBaseline;
    int64_t s64StampSeconds;
    int64_t s64StampNanoseconds;
    uint64_t u64StampInode;
    uint64_t u64StampSize;
};

// 0 started (or this file already watched); 1 failure; 257 missing; else
// COsThread::Start's result. The path is copied, never written.
EOSSTS OsFileMonitorFile(OsFileMonitor *a_posfilemonitor, const char *a_szName, const char *a_szFilename,
                         OsMonitorCallback a_pfnCallback, void *a_pvUser);
// Patterns are ';' separated, at most 32; empty watches every file.
EOSSTS OsFileMonitorFolder(OsFileMonitor *a_posfilemonitor, const char *a_szName, const char *a_szFolder,
                           const char *a_szPatterns, OsMonitorCallback a_pfnCallback, void *a_pvUser);
// Every out may be null; the path is cut to the buffer. 0.
EOSSTS OsFileMonitorGet(OsFileMonitor *a_posfilemonitor, uint8_t *a_pblInitialCall, char *a_szPath,
                        size_t a_sizetPath, EOSSTS *a_peosstsStatus, OsMonitorCallback *a_ppfnCallback,
                        void **a_ppvUser);
// True when the folder changed since the last comparison (a file monitor:
// always). With a list pointer, the previous list is freed and a new one of
// the present entries handed out.
bool OsFileMonitorChanges(OsFileMonitor *a_posfilemonitor, OsMonitorEntry **a_pposmonitorentryList);
void OsFileMonitorChangesFree(OsFileMonitor *a_posfilemonitor, OsMonitorEntry **a_pposmonitorentryList);
// A callback that reads a watched file itself tells the folder monitor what
// it read (null data: the file was absent or could not be read). The
// snapshot takes that as the file's state, so that the next comparison
// reports any change from what the callback saw, not from what the last
// comparison found. False for a file monitor and a path that is not one of
// the folder's matching files.
bool OsFileMonitorSeen(OsFileMonitor *a_posfilemonitor, const char *a_szPath, const void *a_pvData,
                       size_t a_sizetData);
// The watcher loop, on the thread of a_posthread.
EOSSTS OsFileMonitorRun(OsFileMonitor *a_posfilemonitor, COsThread *a_posthread);
// Stops and releases the monitor; harmless twice and on an idle monitor.
void OsFileMonitorStop(OsFileMonitor *a_posfilemonitor);
