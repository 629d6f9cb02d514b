#include "fileio.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "filelock.h"
#include "lasterror.h"
#include "security.h"

namespace {

constexpr int64_t kSecondsFrom1601 = 11644473600LL;
constexpr uint64_t kTicksPerSecond = 10000000ULL;

// CreateFileW's answers, set at this one boundary: only "not found" and
// "access denied" are told apart, everything else (an existing name, a
// full disk) is a plain failure, and Windows refuses a folder opened as a
// file with "access denied".
EOSSTS OpenStatus(int a_lErrno)
{
    if (a_lErrno == EISDIR) {
        OsPlatSetLastError(static_cast<uint32_t>(a_lErrno));
        return OS_STS_ACCESSDENIED;
    }
    EOSSTS eossts = OsPlatStsFromErrno(a_lErrno);
    return eossts == OS_STS_FILENOTFOUND || eossts == OS_STS_ACCESSDENIED ? eossts : OS_STS_FAIL;
}

EOSSTS FailWith(int a_lErrno)
{
    OsPlatSetLastError(static_cast<uint32_t>(a_lErrno));
    return OS_STS_FAIL;
}

int OpenFlags(EOSPLATCREATE a_eosplatcreate, uint32_t a_u32Access)
{
    if (a_eosplatcreate == OS_PLATCREATE_FOLDER) {
        return O_RDONLY | O_DIRECTORY | O_CLOEXEC;
    }
    // A query has no data access; O_PATH also never creates.
    if (a_u32Access == 0) {
        return O_PATH | O_CLOEXEC;
    }
    // A FIFO would hold the open until a peer appears; the flag is dropped
    // again once the open has returned.
    int lFlags = O_CLOEXEC | O_NONBLOCK;
    if (a_eosplatcreate == OS_PLATCREATE_ALWAYS || a_eosplatcreate == OS_PLATCREATE_OPENALWAYS) {
        lFlags |= O_CREAT;
    }
    if (a_eosplatcreate == OS_PLATCREATE_TEMPORARY || a_eosplatcreate == OS_PLATCREATE_SHARED) {
        lFlags |= O_CREAT | O_NOFOLLOW;
    }
    if (a_eosplatcreate == OS_PLATCREATE_TRUSTED) {
        lFlags |= O_NOFOLLOW;
    }
    if (a_u32Access == (OS_PLATFILE_READ | OS_PLATFILE_WRITE)) {
        return lFlags | O_RDWR;
    }
    return lFlags | ((a_u32Access & OS_PLATFILE_WRITE) != 0 ? O_WRONLY : O_RDONLY);
}

int OpenRetry(const char *a_szName, int a_lFlags, mode_t a_modeNew = 0666)
{
    int hFd;
    do {
        hFd = open(a_szName, a_lFlags, a_modeNew);
    } while (hFd < 0 && errno == EINTR);
    return hFd;
}

// A write-only file cannot hold the shared marker locks, which need read
// access: a second description of the same file, opened through the first
// descriptor, carries them, so a rename in between cannot split the two.
EOSSTS OpenShareDescriptor(OsPlatFile *a_posplatfile, EOSPLATCREATE a_eosplatcreate)
{
    if (a_eosplatcreate == OS_PLATCREATE_FOLDER || a_posplatfile->u32Access == 0) {
        return OS_STS_SUCCESS;
    }
    if ((a_posplatfile->u32Access & OS_PLATFILE_READ) != 0) {
        a_posplatfile->hShare = a_posplatfile->hData;
        return OS_STS_SUCCESS;
    }
    char szSelf[64];
    snprintf(szSelf, sizeof(szSelf), "/proc/self/fd/%d", a_posplatfile->hData);
    a_posplatfile->hShare = OpenRetry(szSelf, O_RDONLY | O_CLOEXEC);
    if (a_posplatfile->hShare < 0) {
        return errno == EACCES ? OpenStatus(errno) : FailWith(errno);
    }
    return OS_STS_SUCCESS;
}

bool CurrentPosition(int a_hFd, uint64_t *a_pu64Position)
{
    off_t offPosition = lseek(a_hFd, 0, SEEK_CUR);
    if (offPosition < 0) {
        return false;
    }
    *a_pu64Position = static_cast<uint64_t>(offPosition);
    return true;
}

// Windows empties a file only when no other open maps it; here a mapping
// process would die on its next touch, so a_blUnlessHeld keeps that rule.
EOSSTS EmptyFile(const OsPlatFile *a_posplatfile, bool a_blUnlessHeld)
{
    if (a_blUnlessHeld && OsPlatFileOpenElsewhere(a_posplatfile)) {
        OsPlatSetLastError(EBUSY);
        return OS_STS_SHARINGVIOLATION;
    }
    return ftruncate(a_posplatfile->hData, 0) == 0 ? OS_STS_SUCCESS : OpenStatus(errno);
}

// Takes the open's part in the share modes and, with a_blEmpty, empties the
// file. A failure closes it, keeping the last error.
EOSSTS ShareAndEmpty(OsPlatFile *a_posplatfile, EOSPLATCREATE a_eosplatcreate, uint32_t a_u32Share, bool a_blEmpty,
                     bool a_blUnlessHeld)
{
    EOSSTS eossts = OpenShareDescriptor(a_posplatfile, a_eosplatcreate);
    if (eossts == OS_STS_SUCCESS) {
        eossts = OsPlatFileShareAcquire(a_posplatfile, a_u32Share);
    }
    if (eossts == OS_STS_SUCCESS && a_blEmpty) {
        eossts = EmptyFile(a_posplatfile, a_blUnlessHeld);
    }
    if (eossts != OS_STS_SUCCESS) {
        uint32_t u32Error = OsPlatGetLastError();
        OsPlatFileClose(a_posplatfile, nullptr);
        OsPlatSetLastError(u32Error);
    }
    return eossts;
}

constexpr int kBlockOpenAttempts = 8;

// A create that finds the name taken opens what is there, and an open that
// finds it gone creates, so that *a_pblCreated is exact even when another
// process races on the name.
int OpenBlock(const char *a_szName, EOSPLATCREATE a_eosplatcreate, uint32_t a_u32Access, uint32_t a_u32Options,
              bool *a_pblCreated)
{
    int lFlags = (OpenFlags(OS_PLATCREATE_EXISTING, a_u32Access) & ~O_PATH) | O_NOFOLLOW;
    bool blMayCreate = a_eosplatcreate == OS_PLATCREATE_ALWAYS || a_eosplatcreate == OS_PLATCREATE_OPENALWAYS;
    for (int lAttempt = 0; lAttempt < kBlockOpenAttempts; ++lAttempt) {
        if (blMayCreate) {
            int hFd = OpenRetry(a_szName, lFlags | O_CREAT | O_EXCL, 0600);
            if (hFd >= 0) {
                *a_pblCreated = true;
                return hFd;
            }
            if (errno != EEXIST || (a_u32Options & OS_PLATBLOCK_EXCLUSIVE) != 0) {
                return -1;
            }
        }
        int hFd = OpenRetry(a_szName, lFlags);
        if (hFd >= 0 || errno != ENOENT || !blMayCreate) {
            return hFd;
        }
    }
    errno = EEXIST;
    return -1;
}

int CheckBlock(int a_hFd)
{
    struct stat statFile;
    if (fstat(a_hFd, &statFile) != 0) {
        return errno;
    }
    if (!S_ISREG(statFile.st_mode) || statFile.st_uid != geteuid()) {
        return EACCES;
    }
    return fcntl(a_hFd, F_SETFL, fcntl(a_hFd, F_GETFL) & ~O_NONBLOCK) == 0 ? 0 : errno;
}

EOSSTS BlockOpenStatus(int a_lErrno)
{
    if (a_lErrno == ELOOP) {
        OsPlatSetLastError(static_cast<uint32_t>(a_lErrno));
        return OS_STS_ACCESSDENIED;
    }
    return OpenStatus(a_lErrno);
}

} // namespace

void OsPlatFileInit(OsPlatFile *a_posplatfile)
{
    a_posplatfile->hData = -1;
    a_posplatfile->hShare = -1;
    a_posplatfile->u32Access = 0;
}

EOSSTS OsPlatFileCreate(const char *a_szName, EOSPLATCREATE a_eosplatcreate, uint32_t a_u32Access, uint32_t a_u32Share,
                        OsPlatFile *a_posplatfile)
{
    OsPlatFileInit(a_posplatfile);
    if (a_szName == nullptr) {
        return FailWith(EINVAL);
    }
    // No O_TRUNC: a file that another open holds without sharing must not be
    // emptied before the share test refuses this one.
    bool blTemporary = a_eosplatcreate == OS_PLATCREATE_TEMPORARY;
    bool blShared = a_eosplatcreate == OS_PLATCREATE_SHARED;
    // A known name in a folder others can write: what is there is checked.
    bool blKnownName = blTemporary || blShared;
    int hFd = OpenRetry(a_szName, OpenFlags(a_eosplatcreate, a_u32Access),
                        blTemporary ? 0600 : (blShared ? OS_PLATSECURITY_SHAREDMODE : 0666));
    if (hFd < 0) {
        return blKnownName || a_eosplatcreate == OS_PLATCREATE_TRUSTED ? BlockOpenStatus(errno) : OpenStatus(errno);
    }
    struct stat statFile;
    int lErrno = fstat(hFd, &statFile) != 0 ? errno : 0;
    if (lErrno == 0 && S_ISDIR(statFile.st_mode) && a_eosplatcreate != OS_PLATCREATE_FOLDER) {
        lErrno = EISDIR;
    }
    // A second link means someone else named this file: where links are not
    // protected, a planted hard link would let the opener change another's file.
    if (lErrno == 0 && blKnownName &&
        (!S_ISREG(statFile.st_mode) || statFile.st_nlink != 1 || (blTemporary && statFile.st_uid != geteuid()))) {
        lErrno = EACCES;
    }
    // The umask must not keep the group out of a lock file the opener made.
    if (lErrno == 0 && blShared && statFile.st_uid == geteuid() && statFile.st_size == 0 &&
        fchmod(hFd, OS_PLATSECURITY_SHAREDMODE) != 0) {
        lErrno = errno;
    }
    // Checked on what was opened, so that no swap of the name in between
    // slips another file in.
    bool blTrusted = a_eosplatcreate == OS_PLATCREATE_TRUSTED;
    if (lErrno == 0 && blTrusted &&
        (!S_ISREG(statFile.st_mode) || (statFile.st_uid != geteuid() && statFile.st_uid != 0) ||
         (statFile.st_mode & (S_IWGRP | S_IWOTH)) != 0)) {
        lErrno = EACCES;
    }
    if (lErrno == 0 && a_u32Access != 0 && a_eosplatcreate != OS_PLATCREATE_FOLDER &&
        fcntl(hFd, F_SETFL, fcntl(hFd, F_GETFL) & ~O_NONBLOCK) != 0) {
        lErrno = errno;
    }
    if (lErrno != 0) {
        close(hFd);
        return OpenStatus(lErrno);
    }
    a_posplatfile->hData = hFd;
    // A folder is always opened for reading, whatever access was asked.
    a_posplatfile->u32Access = a_eosplatcreate == OS_PLATCREATE_FOLDER ? OS_PLATFILE_READ : a_u32Access;
    return ShareAndEmpty(a_posplatfile, a_eosplatcreate, a_u32Share,
                         a_eosplatcreate == OS_PLATCREATE_ALWAYS || blTemporary, false);
}

EOSSTS OsPlatFileCreateBlock(const char *a_szName, EOSPLATCREATE a_eosplatcreate, uint32_t a_u32Access,
                             uint32_t a_u32Options, OsPlatFile *a_posplatfile, uint8_t *a_pblExisted)
{
    OsPlatFileInit(a_posplatfile);
    if (a_szName == nullptr || a_u32Access == 0 || a_eosplatcreate == OS_PLATCREATE_FOLDER) {
        return FailWith(EINVAL);
    }
    bool blCreated = false;
    int hFd = OpenBlock(a_szName, a_eosplatcreate, a_u32Access, a_u32Options, &blCreated);
    if (hFd < 0) {
        return BlockOpenStatus(errno);
    }
    int lErrno = CheckBlock(hFd);
    if (lErrno != 0) {
        close(hFd);
        return BlockOpenStatus(lErrno);
    }
    a_posplatfile->hData = hFd;
    a_posplatfile->u32Access = a_u32Access;
    EOSSTS eossts = ShareAndEmpty(a_posplatfile, a_eosplatcreate, OS_PLATFILE_READ | OS_PLATFILE_WRITE,
                                  !blCreated && a_eosplatcreate == OS_PLATCREATE_ALWAYS, true);
    if (eossts != OS_STS_SUCCESS) {
        return eossts;
    }
    if (a_pblExisted != nullptr) {
        *a_pblExisted = blCreated ? 0 : 1;
    }
    return OS_STS_SUCCESS;
}

void OsPlatFileClose(OsPlatFile *a_posplatfile, const char *a_szDeleteName)
{
    if (a_szDeleteName != nullptr && a_posplatfile->hData >= 0) {
        unlink(a_szDeleteName);
    }
    if (a_posplatfile->hShare >= 0 && a_posplatfile->hShare != a_posplatfile->hData) {
        close(a_posplatfile->hShare);
    }
    if (a_posplatfile->hData >= 0) {
        close(a_posplatfile->hData);
    }
    OsPlatFileInit(a_posplatfile);
}

bool OsPlatFileIsRegular(const OsPlatFile *a_posplatfile)
{
    struct stat statFile;
    return a_posplatfile->hData >= 0 && fstat(a_posplatfile->hData, &statFile) == 0 && S_ISREG(statFile.st_mode);
}

bool OsPlatFileIsOpen(const OsPlatFile *a_posplatfile)
{
    return a_posplatfile->hData >= 0;
}

EOSSTS OsPlatFileRead(const OsPlatFile *a_posplatfile, void *a_pvBuffer, size_t a_sizetBytes, size_t *a_psizetDone)
{
    *a_psizetDone = 0;
    int hFd = a_posplatfile->hData;
    uint64_t u64Position = 0;
    if (CurrentPosition(hFd, &u64Position) &&
        OsPlatFileRegionBlocked(a_posplatfile, u64Position, a_sizetBytes, false)) {
        return FailWith(EAGAIN);
    }
    char *pchBuffer = static_cast<char *>(a_pvBuffer);
    while (*a_psizetDone < a_sizetBytes) {
        ssize_t sizetRead = read(hFd, pchBuffer + *a_psizetDone, a_sizetBytes - *a_psizetDone);
        if (sizetRead < 0 && errno == EINTR) {
            continue;
        }
        if (sizetRead < 0) {
            return FailWith(errno);
        }
        if (sizetRead == 0) {
            break;
        }
        *a_psizetDone += static_cast<size_t>(sizetRead);
    }
    return OS_STS_SUCCESS;
}

EOSSTS OsPlatFileWrite(const OsPlatFile *a_posplatfile, const void *a_pvBuffer, size_t a_sizetBytes,
                       size_t *a_psizetDone)
{
    *a_psizetDone = 0;
    int hFd = a_posplatfile->hData;
    uint64_t u64Position = 0;
    if (a_sizetBytes > 0 && CurrentPosition(hFd, &u64Position)) {
        if (OsPlatFileRegionBlocked(a_posplatfile, u64Position, a_sizetBytes, true)) {
            return FailWith(EAGAIN);
        }
        // Reserving first turns a full disk into a refusal before any byte
        // of the file changes; file systems that cannot reserve (and
        // devices) go on to the write, which reports the error itself.
        if (fallocate(hFd, FALLOC_FL_KEEP_SIZE, static_cast<off_t>(u64Position), static_cast<off_t>(a_sizetBytes)) !=
                0 &&
            (errno == ENOSPC || errno == EDQUOT || errno == EFBIG)) {
            return FailWith(errno);
        }
    }
    const char *pchBuffer = static_cast<const char *>(a_pvBuffer);
    while (*a_psizetDone < a_sizetBytes) {
        ssize_t sizetWritten = write(hFd, pchBuffer + *a_psizetDone, a_sizetBytes - *a_psizetDone);
        if (sizetWritten < 0 && errno == EINTR) {
            continue;
        }
        if (sizetWritten <= 0) {
            return FailWith(sizetWritten < 0 ? errno : EIO);
        }
        *a_psizetDone += static_cast<size_t>(sizetWritten);
    }
    return OS_STS_SUCCESS;
}

EOSSTS OsPlatFileSeek(const OsPlatFile *a_posplatfile, int64_t a_s64Distance, int a_lWhence, uint64_t *a_pu64Position)
{
    off_t offPosition = lseek(a_posplatfile->hData, static_cast<off_t>(a_s64Distance), a_lWhence);
    if (offPosition < 0) {
        return FailWith(errno);
    }
    *a_pu64Position = static_cast<uint64_t>(offPosition);
    return OS_STS_SUCCESS;
}

EOSSTS OsPlatFileSize(const OsPlatFile *a_posplatfile, uint64_t *a_pu64Size)
{
    struct stat statFile;
    if (fstat(a_posplatfile->hData, &statFile) != 0) {
        return FailWith(errno);
    }
    *a_pu64Size = static_cast<uint64_t>(statFile.st_size);
    return OS_STS_SUCCESS;
}

EOSSTS OsPlatFileSetEnd(const OsPlatFile *a_posplatfile)
{
    uint64_t u64Position = 0;
    if (!CurrentPosition(a_posplatfile->hData, &u64Position)) {
        return FailWith(errno);
    }
    if (ftruncate(a_posplatfile->hData, static_cast<off_t>(u64Position)) != 0) {
        return FailWith(errno);
    }
    return OS_STS_SUCCESS;
}

EOSSTS OsPlatFileSync(const OsPlatFile *a_posplatfile)
{
    if (fsync(a_posplatfile->hData) != 0) {
        return FailWith(errno);
    }
    return OS_STS_SUCCESS;
}

void OsPlatFileAdviseSequential(const OsPlatFile *a_posplatfile)
{
    posix_fadvise(a_posplatfile->hData, 0, 0, POSIX_FADV_SEQUENTIAL);
}

EOSSTS OsPlatFileGetTimes(const OsPlatFile *a_posplatfile, uint64_t *a_pu64Access, uint64_t *a_pu64Write)
{
    struct stat statFile;
    if (fstat(a_posplatfile->hData, &statFile) != 0) {
        return FailWith(errno);
    }
    *a_pu64Access = OsPlatFileTimeFromUnix(statFile.st_atim.tv_sec, statFile.st_atim.tv_nsec);
    *a_pu64Write = OsPlatFileTimeFromUnix(statFile.st_mtim.tv_sec, statFile.st_mtim.tv_nsec);
    return OS_STS_SUCCESS;
}

EOSSTS OsPlatFileSetTimes(const OsPlatFile *a_posplatfile, uint64_t a_u64Access, uint64_t a_u64Write)
{
    struct timespec atimespec[2];
    int64_t s64Seconds = 0;
    int64_t s64Nanoseconds = 0;
    OsPlatFileTimeToUnix(a_u64Access, &s64Seconds, &s64Nanoseconds);
    atimespec[0] = {static_cast<time_t>(s64Seconds), static_cast<long>(s64Nanoseconds)};
    OsPlatFileTimeToUnix(a_u64Write, &s64Seconds, &s64Nanoseconds);
    atimespec[1] = {static_cast<time_t>(s64Seconds), static_cast<long>(s64Nanoseconds)};
    if (futimens(a_posplatfile->hData, atimespec) != 0) {
        return FailWith(errno);
    }
    return OS_STS_SUCCESS;
}

uint64_t OsPlatFileTimeFromUnix(int64_t a_s64Seconds, int64_t a_s64Nanoseconds)
{
    if (a_s64Seconds < -kSecondsFrom1601) {
        return 0;
    }
    return static_cast<uint64_t>(a_s64Seconds + kSecondsFrom1601) * kTicksPerSecond +
           static_cast<uint64_t>(a_s64Nanoseconds / 100);
}

void OsPlatFileTimeToUnix(uint64_t a_u64FileTime, int64_t *a_ps64Seconds, int64_t *a_ps64Nanoseconds)
{
    *a_ps64Seconds = static_cast<int64_t>(a_u64FileTime / kTicksPerSecond) - kSecondsFrom1601;
    *a_ps64Nanoseconds = static_cast<int64_t>(a_u64FileTime % kTicksPerSecond) * 100;
}
