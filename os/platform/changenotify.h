// Change notifications on one folder's own entries, over inotify: a write,
// a time or mode change, a new, renamed or removed entry. The watch is armed
// when created, so nothing that happens after the create is missed.
#pragma once

#include <cstdint>

#include "os_types.h"

struct OsPlatChangeNotify;
struct OsPlatFile;
struct OsPlatEvent;

// 0, or the errno status of inotify_init1 or inotify_add_watch (257 for a
// missing folder; a path that is no folder is refused too).
EOSSTS OsPlatChangeNotifyCreate(const char *a_szFolder, OsPlatChangeNotify **a_ppchangenotify);
// Harmless with null.
void OsPlatChangeNotifyClose(OsPlatChangeNotify *a_pchangenotify);

// Waits for a change or the stop event (a negative time-out without limit),
// then drains the pending changes, so that one wake-up stands for all of
// them. A set stop event wins over pending changes. 0 changed (a lost
// queue counts as a change); OS_STS_CANCELLED the stop event was set (and
// consumed); OS_STS_FILENOTFOUND the folder itself was removed or moved,
// which ends the watch; OS_STS_TIMEOUT; another status on a failed wait.
EOSSTS OsPlatChangeNotifyWait(OsPlatChangeNotify *a_pchangenotify, OsPlatEvent *a_peventStop,
                              int64_t a_s64TimeoutMs);

// What tells a changed file: the write time to the nanosecond, the inode
// (a file replaced by rename) and the size. Taken by path, so that nothing
// is held open between two looks.
struct OsPlatFileStamp {
    int64_t s64Seconds;
    int64_t s64Nanoseconds;
    uint64_t u64Inode;
    uint64_t u64Size;
};

// 0, or the errno status of stat.
EOSSTS OsPlatChangeNotifyStamp(const char *a_szPath, OsPlatFileStamp *a_pstamp);
// The stamp of an open file, for a reader that must know what it read.
EOSSTS OsPlatFileStampOf(const OsPlatFile *a_posplatfile, OsPlatFileStamp *a_pstamp);
bool OsPlatFileStampEqual(const OsPlatFileStamp &a_stampA, const OsPlatFileStamp &a_stampB);
// Whether a stamp lies far enough in the past that any later write gives the
// file a new one. File times come from a coarse clock, and some file systems
// keep whole or even seconds, so a file written just now may change again
// without its stamp moving.
bool OsPlatFileStampSettled(const OsPlatFileStamp &a_stamp);
