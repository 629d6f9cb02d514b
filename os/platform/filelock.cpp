#include "filelock.h"

#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include "lasterror.h"
#include "perfcounter.h"

namespace {

// The library holds the share test's flock for a few system calls; anyone
// who can open the file can hold it for ever (flock(1)), so an open waits
// this long for it and is then refused as shared.
constexpr int64_t kShareGateMs = 2000;
constexpr long kShareGatePauseNs = 1000000;

// Share modes live in four marker bytes far above any region the library
// locks (regions are 32-bit). Each open holds a shared lock on the markers
// that describe it, so a test for any holder is a probe for an exclusive lock.
constexpr off_t kMarkerBase = static_cast<off_t>(1) << 62;
enum EMARKER : int { MARKER_HASREAD = 0, MARKER_HASWRITE = 1, MARKER_DENYREAD = 2, MARKER_DENYWRITE = 3 };

struct flock RangeOf(short a_nType, uint64_t a_u64Offset, uint64_t a_u64Length)
{
    struct flock flk = {};
    flk.l_type = a_nType;
    flk.l_whence = SEEK_SET;
    flk.l_start = static_cast<off_t>(a_u64Offset);
    flk.l_len = static_cast<off_t>(a_u64Length);
    return flk;
}

// 1 when another open holds the marker, 0 when none does, -1 on failure.
int MarkerHeld(int a_hFd, EMARKER a_emarker)
{
    struct flock flk = RangeOf(F_WRLCK, static_cast<uint64_t>(kMarkerBase + a_emarker), 1);
    if (fcntl(a_hFd, F_OFD_GETLK, &flk) != 0) {
        return -1;
    }
    return flk.l_type == F_UNLCK ? 0 : 1;
}

bool MarkerTake(int a_hFd, EMARKER a_emarker)
{
    struct flock flk = RangeOf(F_RDLCK, static_cast<uint64_t>(kMarkerBase + a_emarker), 1);
    return fcntl(a_hFd, F_OFD_SETLK, &flk) == 0;
}

// The Windows rule: what this open asks must be shared by every holder, and
// what it shares must cover what every holder has.
EOSSTS TestAndTake(int a_hFd, uint32_t a_u32Access, uint32_t a_u32Share)
{
    struct Rule {
        bool blApplies;
        EMARKER emarkerConflict;
        EMARKER emarkerTake;
    };
    const Rule arule[] = {
        {(a_u32Access & OS_PLATFILE_READ) != 0, MARKER_DENYREAD, MARKER_HASREAD},
        {(a_u32Access & OS_PLATFILE_WRITE) != 0, MARKER_DENYWRITE, MARKER_HASWRITE},
        {(a_u32Share & OS_PLATFILE_READ) == 0, MARKER_HASREAD, MARKER_DENYREAD},
        {(a_u32Share & OS_PLATFILE_WRITE) == 0, MARKER_HASWRITE, MARKER_DENYWRITE},
    };
    for (const Rule &rule : arule) {
        if (!rule.blApplies) {
            continue;
        }
        int lHeld = MarkerHeld(a_hFd, rule.emarkerConflict);
        if (lHeld < 0) {
            OsPlatSetLastError(static_cast<uint32_t>(errno));
            return OS_STS_FAIL;
        }
        if (lHeld > 0) {
            OsPlatSetLastError(EBUSY);
            return OS_STS_SHARINGVIOLATION;
        }
    }
    for (const Rule &rule : arule) {
        if (rule.blApplies && !MarkerTake(a_hFd, rule.emarkerTake)) {
            OsPlatSetLastError(static_cast<uint32_t>(errno));
            return OS_STS_FAIL;
        }
    }
    return OS_STS_SUCCESS;
}

// 0, OS_STS_SHARINGVIOLATION once the bound is spent, or OS_STS_FAIL.
EOSSTS TakeShareGate(int a_hFd)
{
    int64_t s64Until = OsPlatMonotonicMs() + kShareGateMs;
    while (flock(a_hFd, LOCK_EX | LOCK_NB) != 0) {
        if (errno != EINTR && errno != EWOULDBLOCK) {
            OsPlatSetLastError(static_cast<uint32_t>(errno));
            return OS_STS_FAIL;
        }
        if (errno == EWOULDBLOCK && OsPlatMonotonicMs() >= s64Until) {
            OsPlatSetLastError(EWOULDBLOCK);
            return OS_STS_SHARINGVIOLATION;
        }
        struct timespec tsPause = {0, kShareGatePauseNs};
        nanosleep(&tsPause, nullptr);
    }
    return OS_STS_SUCCESS;
}

} // namespace

EOSSTS OsPlatFileShareAcquire(const OsPlatFile *a_posplatfile, uint32_t a_u32Share)
{
    int hFd = a_posplatfile->hShare;
    if (hFd < 0) {
        return OS_STS_SUCCESS;
    }
    // The flock is held only while testing and taking, so that two opens
    // racing in different processes cannot both pass the test.
    EOSSTS eossts = TakeShareGate(hFd);
    if (eossts != OS_STS_SUCCESS) {
        return eossts;
    }
    eossts = TestAndTake(hFd, a_posplatfile->u32Access, a_u32Share);
    flock(hFd, LOCK_UN);
    return eossts;
}

EOSSTS OsPlatFileLockRegion(const OsPlatFile *a_posplatfile, uint64_t a_u64Offset, uint64_t a_u64Length)
{
    // F_WRLCK needs a writable descriptor; a reader's shared lock still
    // keeps every writer out, which is what the library's readers need.
    short nType = (a_posplatfile->u32Access & OS_PLATFILE_WRITE) != 0 ? F_WRLCK : F_RDLCK;
    struct flock flk = RangeOf(nType, a_u64Offset, a_u64Length);
    if (fcntl(a_posplatfile->hData, F_OFD_SETLK, &flk) == 0) {
        return OS_STS_SUCCESS;
    }
    int lErrno = errno;
    OsPlatSetLastError(static_cast<uint32_t>(lErrno));
    return (lErrno == EAGAIN || lErrno == EACCES) ? OS_STS_BUSY : OS_STS_FAIL;
}

EOSSTS OsPlatFileUnlockRegion(const OsPlatFile *a_posplatfile, uint64_t a_u64Offset, uint64_t a_u64Length)
{
    struct flock flk = RangeOf(F_UNLCK, a_u64Offset, a_u64Length);
    if (fcntl(a_posplatfile->hData, F_OFD_SETLK, &flk) == 0) {
        return OS_STS_SUCCESS;
    }
    OsPlatSetLastError(static_cast<uint32_t>(errno));
    return OS_STS_FAIL;
}

bool OsPlatFileRegionBlocked(const OsPlatFile *a_posplatfile, uint64_t a_u64Offset, uint64_t a_u64Length,
                             bool a_blWrite)
{
    if (a_u64Length == 0) {
        return false;
    }
    struct flock flk = RangeOf(a_blWrite ? F_WRLCK : F_RDLCK, a_u64Offset, a_u64Length);
    if (fcntl(a_posplatfile->hData, F_OFD_GETLK, &flk) != 0) {
        return false;
    }
    return flk.l_type != F_UNLCK;
}

bool OsPlatFileOpenElsewhere(const OsPlatFile *a_posplatfile)
{
    int hFd = a_posplatfile->hShare;
    return hFd >= 0 && (MarkerHeld(hFd, MARKER_HASREAD) != 0 || MarkerHeld(hFd, MARKER_HASWRITE) != 0);
}

bool OsPlatFileIsNamed(const OsPlatFile *a_posplatfile, const char *a_szName)
{
    struct stat statOpen;
    struct stat statNamed;
    if (a_posplatfile == nullptr || a_szName == nullptr || a_posplatfile->hData < 0 ||
        fstat(a_posplatfile->hData, &statOpen) != 0 || stat(a_szName, &statNamed) != 0) {
        return false;
    }
    return statOpen.st_dev == statNamed.st_dev && statOpen.st_ino == statNamed.st_ino;
}
