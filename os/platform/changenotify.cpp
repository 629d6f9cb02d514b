/*
 * Watches one folder through an inotify descriptor that OsPlatChangeNotifyCreate opens
 * non-blocking and keeps in an OsPlatChangeNotify, which the caller owns until
 * OsPlatChangeNotifyClose closes and frees it. OsPlatChangeNotifyWait polls that descriptor, and
 * the stop event's descriptor when one is given, against an absolute monotonic deadline. When the
 * watch is readable it drains every queued event, so one return covers a burst of changes. The
 * stamp functions are independent of the watch. They take modification time, inode and size from
 * stat or fstat, so a caller can tell whether a file differs from the one it last read and whether
 * its time is old enough to trust.
 */
#include "changenotify.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <ctime>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include "event.h"
#include "fileio.h"
#include "lasterror.h"
#include "perfcounter.h"

struct OsPlatChangeNotify {
    // The inotify descriptor, valid from a successful create until close.
    int lFd;
};

namespace {

// IN_ATTRIB too: a time set with utimensat raises no IN_MODIFY.
constexpr uint32_t kWatchMask = IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_CREATE | IN_DELETE | IN_MOVED_FROM |
                                IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
// Any of these ends the watch: IN_IGNORED follows the watch's removal, and the others report the
// folder deleted, moved or unmounted.
constexpr uint32_t kGoneMask = IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT;
// The most reads one drain makes, so a steady stream of events cannot hold the waiter.
constexpr int kDrainReads = 64;
// A stamp must be more than this many whole seconds older than the wall clock to count as settled.
constexpr int64_t kSettleSeconds = 2;

// Reads the pending events: 0 some, OS_STS_FILENOTFOUND when one says the
// folder is gone, OS_STS_NOMORE when none was pending. The reads are
// bounded, so a writer that never pauses cannot keep the caller here.
EOSSTS Drain(int a_lFd)
{
    // Room for at least 16 events with the longest name. inotify returns only whole events, so
    // each read ends on an event boundary.
    alignas(inotify_event) char achBuffer[16 * (sizeof(inotify_event) + NAME_MAX + 1)];
    EOSSTS eossts = OS_STS_NOMORE;
    for (int lRead = 0; lRead < kDrainReads; ++lRead) {
        ssize_t sBytes = read(a_lFd, achBuffer, sizeof(achBuffer));
        // A signal interrupted the read; the retry still counts against the read bound.
        if (sBytes < 0 && errno == EINTR) {
            continue;
        }
        // The descriptor is non-blocking, so an empty queue ends the drain with -1 and EAGAIN,
        // keeping what was found so far.
        if (sBytes <= 0) {
            return eossts;
        }
        for (ssize_t sAt = 0; sAt + static_cast<ssize_t>(sizeof(inotify_event)) <= sBytes;) {
            const auto *pevent = reinterpret_cast<const inotify_event *>(achBuffer + sAt);
            // A gone event outranks changes in the same drain, and once it is set the else branch
            // cannot turn it back into success. A queue overflow event is not in the mask, so it
            // counts as a change.
            if ((pevent->mask & kGoneMask) != 0) {
                eossts = OS_STS_FILENOTFOUND;
            } else if (eossts == OS_STS_NOMORE) {
                eossts = OS_STS_SUCCESS;
            }
            // Each record is the fixed header followed by len bytes of name.
            sAt += static_cast<ssize_t>(sizeof(inotify_event) + pevent->len);
        }
    }
    return eossts;
}

// Turns an absolute deadline into poll's time-out: -1 waits without limit, otherwise the
// milliseconds left, never below 0. Example: a deadline of 5000 at monotonic 4800 gives 200, and
// at 5100 gives 0, a poll that returns at once.
int PollTimeout(int64_t a_s64Deadline)
{
    if (a_s64Deadline < 0) {
        return -1;
    }
    return static_cast<int>(std::clamp<int64_t>(a_s64Deadline - OsPlatMonotonicMs(), 0, INT_MAX));
}

} // namespace

EOSSTS OsPlatChangeNotifyCreate(const char *a_szFolder, OsPlatChangeNotify **a_ppchangenotify)
{
    if (a_szFolder == nullptr || a_ppchangenotify == nullptr) {
        return OsPlatStsFromErrno(EINVAL);
    }
    // Non-blocking, so Drain can read until the queue is empty without stalling.
    int lFd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (lFd < 0) {
        return OsPlatStsFromErrno(errno);
    }
    if (inotify_add_watch(lFd, a_szFolder, kWatchMask) < 0) {
        // Saved before close, which may overwrite errno.
        int lErrno = errno;
        close(lFd);
        return OsPlatStsFromErrno(lErrno);
    }
    *a_ppchangenotify = new OsPlatChangeNotify{lFd};
    return OS_STS_SUCCESS;
}

void OsPlatChangeNotifyClose(OsPlatChangeNotify *a_pchangenotify)
{
    if (a_pchangenotify == nullptr) {
        return;
    }
    close(a_pchangenotify->lFd);
    delete a_pchangenotify;
}

EOSSTS OsPlatChangeNotifyWait(OsPlatChangeNotify *a_pchangenotify, OsPlatEvent *a_peventStop,
                              int64_t a_s64TimeoutMs)
{
    if (a_pchangenotify == nullptr) {
        return OsPlatStsFromErrno(EINVAL);
    }
    // The deadline is absolute, so a loop after EINTR or an empty drain waits only for the time
    // still left.
    int64_t s64Deadline = a_s64TimeoutMs < 0 ? -1 : OsPlatMonotonicMs() + a_s64TimeoutMs;
    for (;;) {
        pollfd apfd[2] = {{a_pchangenotify->lFd, POLLIN, 0}, {OsPlatEventGetFd(a_peventStop), POLLIN, 0}};
        // Without a stop event only the watch descriptor is polled.
        int lReady = poll(apfd, a_peventStop != nullptr ? 2 : 1, PollTimeout(s64Deadline));
        if (lReady < 0) {
            if (errno == EINTR) {
                continue;
            }
            return OsPlatStsFromErrno(errno);
        }
        if (lReady == 0) {
            return OS_STS_TIMEOUT;
        }
        // A readable stop descriptor cancels only if a zero wait on the event succeeds. It is
        // checked before the changes, so a set stop wins.
        if ((apfd[1].revents & POLLIN) != 0 && OsPlatEventWait(a_peventStop, 0) == OS_STS_SUCCESS) {
            return OS_STS_CANCELLED;
        }
        if ((apfd[0].revents & (POLLERR | POLLNVAL)) != 0) {
            return OsPlatStsFromErrno(EBADF);
        }
        if ((apfd[0].revents & POLLIN) != 0) {
            EOSSTS eossts = Drain(a_pchangenotify->lFd);
            // NOMORE means poll woke but nothing was queued, so waiting resumes with the remaining
            // time.
            if (eossts != OS_STS_NOMORE) {
                return eossts;
            }
        }
    }
}

namespace {

OsPlatFileStamp StampFrom(const struct stat &a_st)
{
    // Only the modification time, inode and size are compared; access and change times play no
    // part.
    return {a_st.st_mtim.tv_sec, a_st.st_mtim.tv_nsec, static_cast<uint64_t>(a_st.st_ino),
            static_cast<uint64_t>(a_st.st_size)};
}

} // namespace

EOSSTS OsPlatChangeNotifyStamp(const char *a_szPath, OsPlatFileStamp *a_pstamp)
{
    struct stat st = {};
    if (a_szPath == nullptr || a_pstamp == nullptr) {
        return OsPlatStsFromErrno(EINVAL);
    }
    if (stat(a_szPath, &st) != 0) {
        return OsPlatStsFromErrno(errno);
    }
    *a_pstamp = StampFrom(st);
    return OS_STS_SUCCESS;
}

EOSSTS OsPlatFileStampOf(const OsPlatFile *a_posplatfile, OsPlatFileStamp *a_pstamp)
{
    struct stat st = {};
    if (a_posplatfile == nullptr || a_pstamp == nullptr) {
        return OsPlatStsFromErrno(EINVAL);
    }
    // hData serves as the file descriptor for fstat.
    if (fstat(a_posplatfile->hData, &st) != 0) {
        return OsPlatStsFromErrno(errno);
    }
    *a_pstamp = StampFrom(st);
    return OS_STS_SUCCESS;
}

bool OsPlatFileStampEqual(const OsPlatFileStamp &a_stampA, const OsPlatFileStamp &a_stampB)
{
    return a_stampA.s64Seconds == a_stampB.s64Seconds && a_stampA.s64Nanoseconds == a_stampB.s64Nanoseconds &&
           a_stampA.u64Inode == a_stampB.u64Inode && a_stampA.u64Size == a_stampB.u64Size;
}

bool OsPlatFileStampSettled(const OsPlatFileStamp &a_stamp)
{
    timespec tsNow = {};
    clock_gettime(CLOCK_REALTIME, &tsNow);
    // Counts whole seconds only. Example with kSettleSeconds 2: a stamp at second 100 is settled
    // from wall time 103 on, but not at 102.
    return a_stamp.s64Seconds + kSettleSeconds < tsNow.tv_sec;
}
