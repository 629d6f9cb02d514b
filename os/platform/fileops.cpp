/*
 * Carries out file and folder operations with POSIX calls and reports each failure as a status
 * mapped from errno. A move that cannot refuse an existing target falls back to link-and-unlink,
 * and one across file systems falls back to copy-and-delete. Opening a trusted program walks the
 * path one entry at a time from the root, on descriptors. Each folder, link and file is checked
 * for ownership and write access before going on, and a script's interpreter is then checked the
 * same way. Temporary names and private folders come from mkostemp and mkdtemp templates.
 */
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

// An errno that maps to success still yields OS_STS_FAIL, so a failed call never reports success.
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

// Loops until every byte is written, since write may take only part; an interrupted write is
// retried.
bool WriteAll(int a_hFd, const char *a_pchData, size_t a_sizetBytes)
{
    while (a_sizetBytes > 0) {
        ssize_t sizetWritten = write(a_hFd, a_pchData, a_sizetBytes);
        if (sizetWritten < 0 && errno == EINTR) {
            continue;
        }
        if (sizetWritten <= 0) {
            if (sizetWritten == 0) {
                // A zero-byte write sets no errno and would loop forever; EIO gives the caller a
                // reason.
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
            // Zero is end of file and the copy's only success; a negative result leaves read's
            // errno.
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
    // The mode comes after the bytes, so the target stays 0600 while it fills. Masking with 0777
    // drops setuid, setgid and sticky.
    if (fchmod(a_hTo, a_statFrom.st_mode & 0777) != 0) {
        return false;
    }
    // Times are set last, since the writes before would move the modification time again.
    const struct timespec atimespec[2] = {a_statFrom.st_atim, a_statFrom.st_mtim};
    return futimens(a_hTo, atimespec) == 0;
}

// A file system without RENAME_NOREPLACE: a hard link refuses an existing
// target for files; a folder is tested first.
EOSSTS MoveWithoutNoReplace(const char *a_szSource, const char *a_szTarget)
{
    // link fails with EEXIST on an existing target, which gives the no-replace rule for files; the
    // file has both names until the source is unlinked.
    if (link(a_szSource, a_szTarget) == 0) {
        return unlink(a_szSource) == 0 ? OS_STS_SUCCESS : Fail();
    }
    // EPERM is what link gives for a folder; any other error ends the move.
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
    // lstat keeps a link from being followed. Anything but a regular file reports EXDEV, the error
    // the rename gave.
    if (!S_ISREG(statSource.st_mode)) {
        return FailWith(EXDEV);
    }
    EOSSTS eossts = OsPlatFileCopy(a_szSource, a_szTarget);
    if (eossts != OS_STS_SUCCESS) {
        return eossts;
    }
    // When the source cannot be removed, the copy is taken back so the file is not left in both
    // places; the source's errno is kept.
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
    // Example: folder "/tmp" and prefix "ab" give "/tmp/abXXXXXX", 13 characters, which needs
    // a_sizetOut of at least 14. Folder "/tmp/" gets no second slash.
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
    // lstat: a dangling link counts as existing.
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
    // stat follows links, so this is false for a link whose target is missing.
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
    // Root's files are accepted as well as the effective user's.
    bool blOwner = statEntry.st_uid == geteuid() || statEntry.st_uid == 0;
    return blOwner && (statEntry.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

namespace {

// As many links as the kernel follows in one path.
constexpr int kLinksMax = 40;
// What the kernel reads of a script to find its "#!" line.
constexpr size_t kScriptHead = 256;

bool OwnedByUs(const struct stat &a_stat)
{
    return a_stat.st_uid == 0 || a_stat.st_uid == geteuid();
}

bool OthersMayWrite(const struct stat &a_stat)
{
    return (a_stat.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

bool FolderTrusted(const struct stat &a_stat)
{
    if (!S_ISDIR(a_stat.st_mode) || !OwnedByUs(a_stat)) {
        return false;
    }
    // The sticky bit stops others renaming or removing entries they do not own, so such a shared
    // folder is still walked through.
    return !OthersMayWrite(a_stat) || (a_stat.st_mode & S_ISVTX) != 0;
}

// Where others may write the folder, they may also have linked one of
// root's programs in under this name.
bool ProgramTrusted(const struct stat &a_stat, const struct stat &a_statFolder)
{
    // Only the owner's execute bit is tested.
    bool blRunnable = S_ISREG(a_stat.st_mode) && (a_stat.st_mode & S_IXUSR) != 0;
    if (!blRunnable || !OwnedByUs(a_stat) || OthersMayWrite(a_stat)) {
        return false;
    }
    // A file with more than one hard link is accepted only where others cannot write the folder.
    return a_stat.st_nlink <= 1 || !OthersMayWrite(a_statFolder);
}

// Resets to -1 after closing, so a later call closes nothing twice.
void CloseFd(int *a_plFd)
{
    if (*a_plFd >= 0) {
        close(*a_plFd);
        *a_plFd = -1;
    }
}

bool SameFile(const struct stat &a_stat1, const struct stat &a_stat2)
{
    return a_stat1.st_dev == a_stat2.st_dev && a_stat1.st_ino == a_stat2.st_ino;
}

// One path resolved as the kernel resolves it, every entry checked on the
// descriptor it is opened as; errno for what stops it.
class TrustedWalk {
public:
    TrustedWalk() = default;
    ~TrustedWalk() { CloseFd(&m_lFolder); }
    TrustedWalk(const TrustedWalk &) = delete;
    TrustedWalk &operator=(const TrustedWalk &) = delete;

    // The file's descriptor, open for reading, and its folder's; false with
    // errno set otherwise.
    bool Open(const char *a_szPath, int *a_plFile, int *a_plFolder)
    {
        // The path is copied so that a link's target can rewrite what remains of it in place.
        if (snprintf(m_szRest, sizeof(m_szRest), "%s", a_szPath) >= static_cast<int>(sizeof(m_szRest))) {
            errno = ENAMETOOLONG;
            return false;
        }
        m_sizetAt = 0;
        // Every walk starts at "/", whatever the current folder.
        if (!EnterRoot()) {
            return false;
        }
        for (;;) {
            while (m_szRest[m_sizetAt] == '/') {
                ++m_sizetAt;
            }
            // Ending on a folder names no program.
            if (m_szRest[m_sizetAt] == '\0') {
                errno = EACCES;
                return false;
            }
            size_t sizetName = strcspn(m_szRest + m_sizetAt, "/");
            char szName[NAME_MAX + 1];
            if (sizetName > NAME_MAX) {
                errno = ENAMETOOLONG;
                return false;
            }
            memcpy(szName, m_szRest + m_sizetAt, sizetName);
            szName[sizetName] = '\0';
            m_sizetAt += sizetName;
            // The name is taken out first, because Step may replace m_szRest from m_sizetAt on
            // when it follows a link.
            int lStep = Step(szName, a_plFile);
            if (lStep <= 0) {
                if (lStep == 0) {
                    *a_plFolder = m_lFolder;
                    // The folder descriptor now belongs to the caller; clearing it keeps the
                    // destructor from closing it.
                    m_lFolder = -1;
                }
                return lStep == 0;
            }
        }
    }

private:
    bool EnterRoot()
    {
        CloseFd(&m_lFolder);
        return Enter(AT_FDCWD, "/");
    }

    // "/" or ".." of the folder reached becomes the one to go on from.
    bool Enter(int a_lFrom, const char *a_szName)
    {
        // O_PATH with O_NOFOLLOW opens the entry itself. fstat on that descriptor checks exactly
        // the object the walk goes on from, not what the name may point to by then.
        int lNext = openat(a_lFrom, a_szName, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        struct stat statNext;
        if (lNext < 0 || fstat(lNext, &statNext) != 0) {
            // errno is saved because close may overwrite it.
            int lErrno = errno;
            CloseFd(&lNext);
            errno = lErrno;
            return false;
        }
        return Adopt(lNext, statNext);
    }

    // Takes the descriptor: a trusted folder becomes the one to go on from.
    bool Adopt(int a_lFolder, const struct stat &a_statFolder)
    {
        // The descriptor is closed on refusal too, so the caller never has to close it.
        if (!FolderTrusted(a_statFolder)) {
            close(a_lFolder);
            errno = EACCES;
            return false;
        }
        CloseFd(&m_lFolder);
        m_lFolder = a_lFolder;
        m_statFolder = a_statFolder;
        return true;
    }

    // 1 to go on, 0 with the file opened, -1 with errno set.
    int Step(const char *a_szName, int *a_plFile)
    {
        if (strcmp(a_szName, ".") == 0) {
            return 1;
        }
        if (strcmp(a_szName, "..") == 0) {
            // ".." is opened from the current folder and must pass the same checks, so climbing
            // into an untrusted parent stops the walk.
            return Enter(m_lFolder, "..") ? 1 : -1;
        }
        // With O_NOFOLLOW a link is opened as itself, so its stat shows a link and its owner can
        // be checked.
        int lEntry = openat(m_lFolder, a_szName, O_PATH | O_NOFOLLOW | O_CLOEXEC);
        struct stat statEntry;
        if (lEntry < 0 || fstat(lEntry, &statEntry) != 0) {
            int lErrno = errno;
            CloseFd(&lEntry);
            errno = lErrno;
            return -1;
        }
        if (S_ISDIR(statEntry.st_mode)) {
            return Adopt(lEntry, statEntry) ? 1 : -1;
        }
        bool blOk = S_ISLNK(statEntry.st_mode) ? Follow(lEntry, statEntry)
                                               : OpenProgram(a_szName, statEntry, a_plFile);
        int lErrno = errno;
        close(lEntry);
        errno = lErrno;
        if (!blOk) {
            return -1;
        }
        // A link rewrote the rest of the path, so the walk goes on; a regular file ends it.
        return S_ISLNK(statEntry.st_mode) ? 1 : 0;
    }

    // The link's target takes its place in what is left of the path.
    bool Follow(int a_lLink, const struct stat &a_statLink)
    {
        // A link of another user is refused before it is read.
        if (!OwnedByUs(a_statLink)) {
            errno = EACCES;
            return false;
        }
        if (++m_lLinks > kLinksMax) {
            errno = ELOOP;
            return false;
        }
        char szTarget[PATH_MAX];
        // An empty name with an O_PATH link descriptor reads that link.
        ssize_t sizetTarget = readlinkat(a_lLink, "", szTarget, sizeof(szTarget) - 1);
        if (sizetTarget <= 0) {
            errno = sizetTarget == 0 ? ENOENT : errno;
            return false;
        }
        szTarget[sizetTarget] = '\0';
        char szRest[PATH_MAX];
        // Example: walking "/opt/tool/run" where "tool" links to "v2", the rest "/run" becomes
        // "v2/run" and the walk goes on from /opt. A target "/usr/x" restarts from the root
        // instead.
        if (snprintf(szRest, sizeof(szRest), "%s%s", szTarget, m_szRest + m_sizetAt) >=
            static_cast<int>(sizeof(szRest))) {
            errno = ENAMETOOLONG;
            return false;
        }
        memcpy(m_szRest, szRest, sizeof(szRest));
        m_sizetAt = 0;
        return szTarget[0] != '/' || EnterRoot();
    }

    bool OpenProgram(const char *a_szName, const struct stat &a_statEntry, int *a_plFile)
    {
        // A slash after it asks for a folder.
        if (m_szRest[m_sizetAt] != '\0') {
            errno = ENOTDIR;
            return false;
        }
        // The folder's stat is needed for the hard-link rule.
        if (!ProgramTrusted(a_statEntry, m_statFolder)) {
            errno = EACCES;
            return false;
        }
        // Opened again to be read; whatever took its place meanwhile is refused.
        int lFile = openat(m_lFolder, a_szName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        struct stat statFile;
        if (lFile < 0) {
            return false;
        }
        // The device and inode must match the entry checked above.
        if (fstat(lFile, &statFile) != 0 || !SameFile(statFile, a_statEntry)) {
            close(lFile);
            errno = EACCES;
            return false;
        }
        *a_plFile = lFile;
        return true;
    }

    // Descriptor of the folder reached so far, owned by the walk.
    int m_lFolder = -1;
    // That folder's stat, which ProgramTrusted needs.
    struct stat m_statFolder = {};
    // Links followed over the whole walk, against kLinksMax.
    int m_lLinks = 0;
    // The path still to resolve, from m_sizetAt on; a link's target is spliced in ahead of the
    // rest.
    char m_szRest[PATH_MAX] = {};
    size_t m_sizetAt = 0;
};

// The head of the file, as much as the kernel reads for a "#!" line; its
// length, or -1 with errno set.
ssize_t ReadHead(int a_lFile, char (&a_achHead)[kScriptHead + 1])
{
    ssize_t sizetRead;
    do {
        // pread from offset 0 reads the head without moving the file position.
        sizetRead = pread(a_lFile, a_achHead, kScriptHead, 0);
    } while (sizetRead < 0 && errno == EINTR);
    if (sizetRead >= 0) {
        // The extra byte holds the terminator that the string functions below need.
        a_achHead[sizetRead] = '\0';
    }
    return sizetRead;
}

const char *SkipBlanks(const char *a_psz)
{
    return a_psz + strspn(a_psz, " \t");
}

// A "#!" line split as the kernel splits it: the interpreter up to the
// first blank, the rest, trimmed, its one argument. False (EACCES) for a
// line that is not whole within what the kernel reads, names no
// interpreter or names one by a relative path.
bool SplitScriptLine(char *a_pszHead, size_t a_sizetHead, OsPlatTrustedProgram *a_posplattrusted)
{
    char *pszEnd = static_cast<char *>(memchr(a_pszHead, '\n', a_sizetHead));
    // A full head with no newline may hold a line cut short, so it is refused. A shorter head
    // without one is the whole line.
    if (pszEnd == nullptr && a_sizetHead == kScriptHead) {
        errno = EACCES;
        return false;
    }
    if (pszEnd != nullptr) {
        *pszEnd = '\0';
    }
    // Example: "#! /bin/sh -e  \n" gives interpreter "/bin/sh" and argument "-e". "#!\n" names
    // nothing, its first character is not '/', and it is refused.
    const char *pszName = SkipBlanks(a_pszHead + 2);
    size_t sizetName = strcspn(pszName, " \t");
    if (pszName[0] != '/') {
        errno = EACCES;
        return false;
    }
    const char *pszArgument = SkipBlanks(pszName + sizetName);
    size_t sizetArgument = strlen(pszArgument);
    // Trailing blanks are trimmed; blanks inside stay, as one argument.
    while (sizetArgument > 0 && strchr(" \t", pszArgument[sizetArgument - 1]) != nullptr) {
        --sizetArgument;
    }
    memcpy(a_posplattrusted->szInterpreter, pszName, sizetName);
    a_posplattrusted->szInterpreter[sizetName] = '\0';
    memcpy(a_posplattrusted->szArgument, pszArgument, sizetArgument);
    a_posplattrusted->szArgument[sizetArgument] = '\0';
    return true;
}

// A script's interpreter, checked as the script was; one that is a script
// itself is refused, since the kernel would run its interpreter unchecked.
bool OpenInterpreter(OsPlatTrustedProgram *a_posplattrusted)
{
    char achHead[kScriptHead + 1];
    ssize_t sizetHead = ReadHead(a_posplattrusted->lProgram, achHead);
    if (sizetHead < 0) {
        return false;
    }
    if (sizetHead < 2 || memcmp(achHead, "#!", 2) != 0) {
        // A file without "#!" needs no interpreter; lInterpreter stays -1.
        return true;
    }
    if (!SplitScriptLine(achHead, static_cast<size_t>(sizetHead), a_posplattrusted)) {
        return false;
    }
    int lFolder = -1;
    TrustedWalk trustedwalk;
    // A fresh walk gives the interpreter's path its own link count and checks.
    if (!trustedwalk.Open(a_posplattrusted->szInterpreter, &a_posplattrusted->lInterpreter, &lFolder)) {
        return false;
    }
    // Only the interpreter's descriptor is kept.
    close(lFolder);
    sizetHead = ReadHead(a_posplattrusted->lInterpreter, achHead);
    if (sizetHead < 0) {
        return false;
    }
    if (sizetHead >= 2 && memcmp(achHead, "#!", 2) == 0) {
        errno = EACCES;
        return false;
    }
    return true;
}

} // namespace

EOSSTS OsPlatFileOpenTrustedProgram(const char *a_szPath, OsPlatTrustedProgram *a_posplattrusted)
{
    if (a_posplattrusted == nullptr) {
        return FailWith(EINVAL);
    }
    *a_posplattrusted = OsPlatTrustedProgram{-1, -1, -1, {}, {}};
    if (a_szPath == nullptr || a_szPath[0] != '/') {
        return FailWith(EINVAL);
    }
    TrustedWalk trustedwalk;
    if (!trustedwalk.Open(a_szPath, &a_posplattrusted->lProgram, &a_posplattrusted->lFolder) ||
        !OpenInterpreter(a_posplattrusted)) {
        // errno is saved before closing, which may change it.
        int lErrno = errno;
        OsPlatFileCloseTrustedProgram(a_posplattrusted);
        // Too many links is a refusal like any other entry's.
        return FailWith(lErrno == ELOOP ? EACCES : lErrno);
    }
    return OS_STS_SUCCESS;
}

void OsPlatFileCloseTrustedProgram(OsPlatTrustedProgram *a_posplattrusted)
{
    if (a_posplattrusted == nullptr) {
        return;
    }
    CloseFd(&a_posplattrusted->lProgram);
    CloseFd(&a_posplattrusted->lFolder);
    CloseFd(&a_posplattrusted->lInterpreter);
}

EOSSTS OsPlatFileSetPublicRead(const char *a_szPath)
{
    // O_NOFOLLOW makes a link at the path fail to open instead of changing its target's mode.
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
    // fstat on the descriptor checks the file being read, not what the name may name by then.
    int lErrno = fstat(hFrom, &statFrom) != 0 ? errno : 0;
    if (lErrno == 0 && !S_ISREG(statFrom.st_mode)) {
        // A folder gives EISDIR; a FIFO or device gives EINVAL.
        lErrno = S_ISDIR(statFrom.st_mode) ? EISDIR : EINVAL;
    }
    if (lErrno != 0) {
        close(hFrom);
        return FailWith(lErrno);
    }
    // O_EXCL never overwrites an existing target, and 0600 keeps others out until CopyOpen sets
    // the source's mode.
    int hTo = open(a_szTarget, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (hTo < 0) {
        lErrno = errno;
        close(hFrom);
        return FailWith(lErrno);
    }
    bool blCopied = CopyOpen(hFrom, statFrom, hTo);
    // Taken at once, before the closes below can change errno.
    lErrno = errno;
    close(hFrom);
    // A failed close of the target can mean data not written, so it fails a copy that otherwise
    // worked.
    if (close(hTo) != 0 && blCopied) {
        blCopied = false;
        lErrno = errno;
    }
    if (!blCopied) {
        // Only a target this call created reaches here, so nothing that existed before is removed.
        unlink(a_szTarget);
        return FailWith(lErrno);
    }
    return OS_STS_SUCCESS;
}

EOSSTS OsPlatLinkCopy(const char *a_szSource, const char *a_szTarget)
{
    char szContents[PATH_MAX];
    // readlink does not terminate the result; one byte is kept for the terminator.
    ssize_t sizetContents = readlink(a_szSource, szContents, sizeof(szContents) - 1);
    if (sizetContents < 0) {
        return Fail();
    }
    szContents[sizetContents] = '\0';
    return symlink(szContents, a_szTarget) == 0 ? OS_STS_SUCCESS : Fail();
}

EOSSTS OsPlatFileMove(const char *a_szSource, const char *a_szTarget)
{
    // RENAME_NOREPLACE fails with EEXIST when the target exists.
    if (renameat2(AT_FDCWD, a_szSource, AT_FDCWD, a_szTarget, RENAME_NOREPLACE) == 0) {
        return OS_STS_SUCCESS;
    }
    // EINVAL or ENOSYS: the file system or kernel does not take the flag.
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
    // rename replaces an existing target.
    return rename(a_szSource, a_szTarget) == 0 ? OS_STS_SUCCESS : Fail();
}

EOSSTS OsPlatFileRemove(const char *a_szPath)
{
    return unlink(a_szPath) == 0 ? OS_STS_SUCCESS : Fail();
}

EOSSTS OsPlatFolderCreate(const char *a_szPath, bool a_blShared)
{
    OsPlatSecurityAttributes osplatsecurity{};
    // Without sharing, the attributes stay zero-initialised for OsPlatSecurityFolderMode.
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
    // Adds owner read, write and search to the bits the folder already has. The lstat and the
    // folder test refuse a link with ENOTDIR.
    return chmod(a_szPath, (statFolder.st_mode & 07777) | S_IRWXU) == 0 ? OS_STS_SUCCESS : Fail();
}

EOSSTS OsPlatFileSetReadOnly(const char *a_szPath, bool a_blReadOnly)
{
    struct stat statFile;
    if (lstat(a_szPath, &statFile) != 0) {
        return Fail();
    }
    if (!S_ISREG(statFile.st_mode)) {
        // Folders, links and other entries succeed unchanged.
        return OS_STS_SUCCESS;
    }
    mode_t modeNew = statFile.st_mode & 07777;
    // Example: 0664 made read-only becomes 0444; 0444 made writable becomes 0644, with only the
    // owner getting write back.
    modeNew = a_blReadOnly ? (modeNew & ~static_cast<mode_t>(0222)) : (modeNew | S_IWUSR);
    return chmod(a_szPath, modeNew) == 0 ? OS_STS_SUCCESS : Fail();
}

EOSSTS OsPlatTempFileName(const char *a_szFolder, const char *a_szPrefix, char *a_szOut, size_t a_sizetOut)
{
    char szTemplate[PATH_MAX];
    size_t sizetLength = 0;
    if (!UniqueTemplate(a_szFolder, a_szPrefix, a_sizetOut, szTemplate, &sizetLength)) {
        // A name too long for PATH_MAX and one too long for a_sizetOut both end here, with
        // ENAMETOOLONG.
        return OS_STS_NOMEMORY;
    }
    // mkostemp creates the file with mode 0600 and fills in the six characters. The file is kept,
    // so the name stays taken.
    int hFd = mkostemp(szTemplate, O_CLOEXEC);
    if (hFd < 0) {
        return Fail();
    }
    close(hFd);
    // This fits, because UniqueTemplate checked the length against a_sizetOut.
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
    // a_sizetOut must count the terminator: a 5-character folder needs 6.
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
