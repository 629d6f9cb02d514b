#include "fileops.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "lasterror.h"
#include "security.h"

namespace {

EOSSTS Fail()
{
    EOSSTS eossts = OsPlatStsFromErrno(errno);
    return eossts == OS_STS_SUCCESS ? OS_STS_FAIL : eossts;
}

EOSSTS FailWith(int a_lErrno)
{
    errno = a_lErrno;
    return Fail();
}

bool WriteAll(int a_hFd, const char *a_pchData, size_t a_sizetBytes)
{
    while (a_sizetBytes > 0) {
        ssize_t sizetWritten = write(a_hFd, a_pchData, a_sizetBytes);
        if (sizetWritten < 0 && errno == EINTR) {
            continue;
        }
        if (sizetWritten <= 0) {
            if (sizetWritten == 0) {
                errno = EIO;
            }
            return false;
        }
        a_pchData += sizetWritten;
        a_sizetBytes -= static_cast<size_t>(sizetWritten);
    }
    return true;
}

bool CopyBytes(int a_hFrom, int a_hTo)
{
    char achBuffer[65536];
    for (;;) {
        ssize_t sizetRead = read(a_hFrom, achBuffer, sizeof(achBuffer));
        if (sizetRead < 0 && errno == EINTR) {
            continue;
        }
        if (sizetRead <= 0) {
            return sizetRead == 0;
        }
        if (!WriteAll(a_hTo, achBuffer, static_cast<size_t>(sizetRead))) {
            return false;
        }
    }
}

// The target's bytes, mode and times from the open source; errno on failure.
bool CopyOpen(int a_hFrom, const struct stat &a_statFrom, int a_hTo)
{
    if (!CopyBytes(a_hFrom, a_hTo)) {
        return false;
    }
    if (fchmod(a_hTo, a_statFrom.st_mode & 0777) != 0) {
        return false;
    }
    const struct timespec atimespec[2] = {a_statFrom.st_atim, a_statFrom.st_mtim};
    return futimens(a_hTo, atimespec) == 0;
}

// A file system without RENAME_NOREPLACE: a hard link refuses an existing
// target for files; a folder is tested first.
EOSSTS MoveWithoutNoReplace(const char *a_szSource, const char *a_szTarget)
{
    if (link(a_szSource, a_szTarget) == 0) {
        return unlink(a_szSource) == 0 ? OS_STS_SUCCESS : Fail();
    }
    if (errno != EPERM) {
        return Fail();
    }
    if (OsPlatPathExists(a_szTarget)) {
        return FailWith(EEXIST);
    }
    return rename(a_szSource, a_szTarget) == 0 ? OS_STS_SUCCESS : Fail();
}

EOSSTS MoveAcross(const char *a_szSource, const char *a_szTarget)
{
    struct stat statSource;
    if (lstat(a_szSource, &statSource) != 0) {
        return Fail();
    }
    if (!S_ISREG(statSource.st_mode)) {
        return FailWith(EXDEV);
    }
    EOSSTS eossts = OsPlatFileCopy(a_szSource, a_szTarget);
    if (eossts != OS_STS_SUCCESS) {
        return eossts;
    }
    if (unlink(a_szSource) != 0) {
        int lErrno = errno;
        unlink(a_szTarget);
        return FailWith(lErrno);
    }
    return OS_STS_SUCCESS;
}

// a_szFolder/a_szPrefix followed by the six characters mkstemp and mkdtemp
// replace; false (ENAMETOOLONG) when it would not fit in a_sizetOut.
bool UniqueTemplate(const char *a_szFolder, const char *a_szPrefix, size_t a_sizetOut, char (&a_szTemplate)[PATH_MAX],
                    size_t *a_psizetLength)
{
    size_t sizetFolder = strlen(a_szFolder);
    const char *pszSlash = (sizetFolder > 0 && a_szFolder[sizetFolder - 1] == '/') ? "" : "/";
    int lLength = snprintf(a_szTemplate, sizeof(a_szTemplate), "%s%s%sXXXXXX", a_szFolder, pszSlash, a_szPrefix);
    if (lLength < 0 || static_cast<size_t>(lLength) >= sizeof(a_szTemplate) ||
        static_cast<size_t>(lLength) >= a_sizetOut) {
        OsPlatSetLastError(ENAMETOOLONG);
        return false;
    }
    *a_psizetLength = static_cast<size_t>(lLength);
    return true;
}

} // namespace

bool OsPlatPathExists(const char *a_szPath)
{
    struct stat statEntry;
    return lstat(a_szPath, &statEntry) == 0;
}

bool OsPlatPathIsLink(const char *a_szPath)
{
    struct stat statEntry;
    return lstat(a_szPath, &statEntry) == 0 && S_ISLNK(statEntry.st_mode);
}

bool OsPlatPathResolves(const char *a_szPath)
{
    struct stat statEntry;
    return stat(a_szPath, &statEntry) == 0;
}

bool OsPlatPathIsFile(const char *a_szPath)
{
    struct stat statEntry;
    return stat(a_szPath, &statEntry) == 0 && S_ISREG(statEntry.st_mode);
}

bool OsPlatFileIsOwnersOnly(const char *a_szPath)
{
    struct stat statEntry;
    if (lstat(a_szPath, &statEntry) != 0 || !S_ISREG(statEntry.st_mode)) {
        return false;
    }
    bool blOwner = statEntry.st_uid == geteuid() || statEntry.st_uid == 0;
    return blOwner && (statEntry.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

namespace {

bool OwnedByUs(const struct stat &a_stat)
{
    return a_stat.st_uid == 0 || a_stat.st_uid == geteuid();
}

bool FolderTrusted(const struct stat &a_stat)
{
    if (!S_ISDIR(a_stat.st_mode) || !OwnedByUs(a_stat)) {
        return false;
    }
    return (a_stat.st_mode & (S_IWGRP | S_IWOTH)) == 0 || (a_stat.st_mode & S_ISVTX) != 0;
}

bool ProgramTrusted(const struct stat &a_stat)
{
    return S_ISREG(a_stat.st_mode) && OwnedByUs(a_stat) && (a_stat.st_mode & (S_IWGRP | S_IWOTH)) == 0 &&
           (a_stat.st_mode & S_IXUSR) != 0;
}

// The entry a_szName below the folder a_lFolder, opened without following
// a link and checked on its descriptor; -1 with errno set otherwise.
int OpenChecked(int a_lFolder, const char *a_szName, bool a_blFolder)
{
    int lFd = openat(a_lFolder, a_szName, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (lFd < 0) {
        return -1;
    }
    struct stat statEntry;
    if (fstat(lFd, &statEntry) != 0 || !(a_blFolder ? FolderTrusted(statEntry) : ProgramTrusted(statEntry))) {
        close(lFd);
        errno = EACCES;
        return -1;
    }
    return lFd;
}

} // namespace

EOSSTS OsPlatFileOpenTrustedProgram(const char *a_szPath, int *a_plFd)
{
    char szPath[PATH_MAX];
    if (a_szPath == nullptr || a_plFd == nullptr || a_szPath[0] != '/' ||
        snprintf(szPath, sizeof(szPath), "%s", a_szPath) >= static_cast<int>(sizeof(szPath))) {
        return FailWith(EINVAL);
    }
    int lFolder = OpenChecked(AT_FDCWD, "/", true);
    char *pszSave = nullptr;
    char *pszName = strtok_r(szPath, "/", &pszSave);
    while (lFolder >= 0 && pszName != nullptr) {
        char *pszNext = strtok_r(nullptr, "/", &pszSave);
        if (strcmp(pszName, ".") == 0 || strcmp(pszName, "..") == 0) {
            close(lFolder);
            return FailWith(EINVAL);
        }
        int lEntry = OpenChecked(lFolder, pszName, pszNext != nullptr);
        int lErrno = errno;
        close(lFolder);
        errno = lErrno;
        if (pszNext == nullptr && lEntry >= 0) {
            *a_plFd = lEntry;
            return OS_STS_SUCCESS;
        }
        lFolder = lEntry;
        pszName = pszNext;
    }
    if (lFolder >= 0) {
        close(lFolder);
        return FailWith(EINVAL);
    }
    // A link where a folder or the file should be.
    return FailWith(errno == ELOOP || errno == ENOTDIR ? EACCES : errno);
}

EOSSTS OsPlatFileSetPublicRead(const char *a_szPath)
{
    int hFile = open(a_szPath, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (hFile < 0) {
        return Fail();
    }
    int lErrno = fchmod(hFile, 0644) == 0 ? 0 : errno;
    close(hFile);
    return lErrno == 0 ? OS_STS_SUCCESS : FailWith(lErrno);
}

EOSSTS OsPlatFileCopy(const char *a_szSource, const char *a_szTarget)
{
    // O_NONBLOCK: a FIFO must not hang the copy; it is refused below.
    int hFrom = open(a_szSource, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (hFrom < 0) {
        return Fail();
    }
    struct stat statFrom;
    int lErrno = fstat(hFrom, &statFrom) != 0 ? errno : 0;
    if (lErrno == 0 && !S_ISREG(statFrom.st_mode)) {
        lErrno = S_ISDIR(statFrom.st_mode) ? EISDIR : EINVAL;
    }
    if (lErrno != 0) {
        close(hFrom);
        return FailWith(lErrno);
    }
    int hTo = open(a_szTarget, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (hTo < 0) {
        lErrno = errno;
        close(hFrom);
        return FailWith(lErrno);
    }
    bool blCopied = CopyOpen(hFrom, statFrom, hTo);
    lErrno = errno;
    close(hFrom);
    if (close(hTo) != 0 && blCopied) {
        blCopied = false;
        lErrno = errno;
    }
    if (!blCopied) {
        unlink(a_szTarget);
        return FailWith(lErrno);
    }
    return OS_STS_SUCCESS;
}

EOSSTS OsPlatLinkCopy(const char *a_szSource, const char *a_szTarget)
{
    char szContents[PATH_MAX];
    ssize_t sizetContents = readlink(a_szSource, szContents, sizeof(szContents) - 1);
    if (sizetContents < 0) {
        return Fail();
    }
    szContents[sizetContents] = '\0';
    return symlink(szContents, a_szTarget) == 0 ? OS_STS_SUCCESS : Fail();
}

EOSSTS OsPlatFileMove(const char *a_szSource, const char *a_szTarget)
{
    if (renameat2(AT_FDCWD, a_szSource, AT_FDCWD, a_szTarget, RENAME_NOREPLACE) == 0) {
        return OS_STS_SUCCESS;
    }
    if (errno == EINVAL || errno == ENOSYS) {
        return MoveWithoutNoReplace(a_szSource, a_szTarget);
    }
    if (errno == EXDEV) {
        return MoveAcross(a_szSource, a_szTarget);
    }
    return Fail();
}

EOSSTS OsPlatFileReplaceMove(const char *a_szSource, const char *a_szTarget)
{
    return rename(a_szSource, a_szTarget) == 0 ? OS_STS_SUCCESS : Fail();
}

EOSSTS OsPlatFileRemove(const char *a_szPath)
{
    return unlink(a_szPath) == 0 ? OS_STS_SUCCESS : Fail();
}

EOSSTS OsPlatFolderCreate(const char *a_szPath, bool a_blShared)
{
    OsPlatSecurityAttributes osplatsecurity{};
    if (a_blShared && OsPlatSecurityBuild(&osplatsecurity, OS_PLATSECURITY_SHAREDMODE) != OS_STS_SUCCESS) {
        return OS_STS_FAIL;
    }
    mode_t modeFolder = OsPlatSecurityFolderMode(&osplatsecurity);
    if (mkdir(a_szPath, modeFolder) != 0) {
        return Fail();
    }
    // The umask would decide the mode otherwise; the folder just made is
    // opened without following a link, so the mode lands on it alone.
    int hFolder = open(a_szPath, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (hFolder < 0) {
        return Fail();
    }
    int lErrno = fchmod(hFolder, modeFolder) == 0 ? 0 : errno;
    close(hFolder);
    return lErrno == 0 ? OS_STS_SUCCESS : FailWith(lErrno);
}

EOSSTS OsPlatFolderRemove(const char *a_szPath)
{
    return rmdir(a_szPath) == 0 ? OS_STS_SUCCESS : Fail();
}

EOSSTS OsPlatFolderOpenUp(const char *a_szPath)
{
    struct stat statFolder;
    if (lstat(a_szPath, &statFolder) != 0) {
        return Fail();
    }
    if (!S_ISDIR(statFolder.st_mode)) {
        return FailWith(ENOTDIR);
    }
    return chmod(a_szPath, (statFolder.st_mode & 07777) | S_IRWXU) == 0 ? OS_STS_SUCCESS : Fail();
}

EOSSTS OsPlatFileSetReadOnly(const char *a_szPath, bool a_blReadOnly)
{
    struct stat statFile;
    if (lstat(a_szPath, &statFile) != 0) {
        return Fail();
    }
    if (!S_ISREG(statFile.st_mode)) {
        return OS_STS_SUCCESS;
    }
    mode_t modeNew = statFile.st_mode & 07777;
    modeNew = a_blReadOnly ? (modeNew & ~static_cast<mode_t>(0222)) : (modeNew | S_IWUSR);
    return chmod(a_szPath, modeNew) == 0 ? OS_STS_SUCCESS : Fail();
}

EOSSTS OsPlatTempFileName(const char *a_szFolder, const char *a_szPrefix, char *a_szOut, size_t a_sizetOut)
{
    char szTemplate[PATH_MAX];
    size_t sizetLength = 0;
    if (!UniqueTemplate(a_szFolder, a_szPrefix, a_sizetOut, szTemplate, &sizetLength)) {
        return OS_STS_NOMEMORY;
    }
    int hFd = mkostemp(szTemplate, O_CLOEXEC);
    if (hFd < 0) {
        return Fail();
    }
    close(hFd);
    memcpy(a_szOut, szTemplate, sizetLength + 1);
    return OS_STS_SUCCESS;
}

EOSSTS OsPlatPrivateFolder(const char *a_szFolder, const char *a_szPrefix, char *a_szOut, size_t a_sizetOut)
{
    char szTemplate[PATH_MAX];
    size_t sizetLength = 0;
    if (!UniqueTemplate(a_szFolder, a_szPrefix, a_sizetOut, szTemplate, &sizetLength)) {
        return OS_STS_NOMEMORY;
    }
    // mkdtemp makes it 0700 whatever the umask.
    if (mkdtemp(szTemplate) == nullptr) {
        return Fail();
    }
    memcpy(a_szOut, szTemplate, sizetLength + 1);
    return OS_STS_SUCCESS;
}

EOSSTS OsPlatGetCurrentFolder(char *a_szOut, size_t a_sizetOut)
{
    char szCwd[PATH_MAX];
    if (getcwd(szCwd, sizeof(szCwd)) == nullptr) {
        return Fail();
    }
    size_t sizetCwd = strlen(szCwd);
    if (sizetCwd + 1 > a_sizetOut) {
        OsPlatSetLastError(ERANGE);
        return OS_STS_NOMEMORY;
    }
    memcpy(a_szOut, szCwd, sizetCwd + 1);
    return OS_STS_SUCCESS;
}

EOSSTS OsPlatSetCurrentFolder(const char *a_szPath)
{
    return chdir(a_szPath) == 0 ? OS_STS_SUCCESS : Fail();
}
