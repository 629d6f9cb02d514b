/*
 * Puts whole files in place by writing a temporary file beside the target and renaming it over the
 * target, either one file at a time through an OsPlatReplace record or many at once through an
 * OsPlatReplaceBatch. A single replacement runs Begin (open the target's folder, check the target,
 * create the temporary and set its mode), any number of writes, then a commit or an abort. Each
 * step after Begin names files relative to the folder's descriptor opened there. A failed write is
 * held in the record and answered by the commit, which syncs the file, renames it and syncs the
 * folder. A batch keeps one descriptor per distinct folder and leaves all syncing and renaming to
 * its commit, which syncs each file system once before any rename.
 */
#include "filereplace.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "lasterror.h"
#include "random.h"

namespace {

// The temporary's name is this prefix followed by two hex digits per random byte: 4 + 2 × 8 = 20
// characters, which fits OS_PLATREPLACE_TEMPSIZE with its terminator, as the static_assert below
// checks.
constexpr char kTempPrefix[] = ".zvs";
constexpr size_t kTempRandomBytes = 8;
// CreateTemp draws a new name this many times while the name it drew already exists, then gives up
// with EEXIST.
constexpr int kTempTries = 16;
// OsPlatReplacePrintf formats into a stack buffer of this size first; a text of up to 1023
// characters fits with its terminator and needs no allocation.
constexpr size_t kPrintfStackSize = 1024;
constexpr char kachHex[] = "0123456789abcdef";
// A batch holds a descriptor per folder; past this many it commits what it
// holds before it takes another folder, well inside a process's limit.
constexpr size_t kBatchFolders = 256;
static_assert(sizeof(kTempPrefix) - 1 + 2 * kTempRandomBytes < OS_PLATREPLACE_TEMPSIZE, "temporary name fits");

EOSSTS FailWith(int a_lErrno)
{
    return OsPlatStsFromErrno(a_lErrno);
}

// Splits the path into its folder, opened, and the last component.
EOSSTS OpenFolder(const char *a_szPath, OsPlatReplace *a_posplatreplace)
{
    // Examples: "/x" gives folder "/" and name "x"; "a/b/c" gives folder "a/b" and name "c"; "c"
    // gives folder "." and name "c".
    const char *pszSlash = strrchr(a_szPath, '/');
    const char *pszName = pszSlash != nullptr ? pszSlash + 1 : a_szPath;
    size_t sizetName = strlen(pszName);
    // A path ending in '/' leaves an empty name. That name, "." and ".." all name a folder rather
    // than a file, so they are refused as EISDIR.
    if (sizetName == 0 || strcmp(pszName, ".") == 0 || strcmp(pszName, "..") == 0) {
        return FailWith(EISDIR);
    }
    // szName holds NAME_MAX characters plus the terminator, so a last component longer than
    // NAME_MAX is refused.
    if (sizetName >= sizeof(a_posplatreplace->szName)) {
        return FailWith(ENAMETOOLONG);
    }
    memcpy(a_posplatreplace->szName, pszName, sizetName + 1);
    const char *pszFolder = ".";
    char *pszOwnFolder = nullptr;
    if (pszSlash == a_szPath) {
        pszFolder = "/";
    } else if (pszSlash != nullptr) {
        pszOwnFolder = strndup(a_szPath, static_cast<size_t>(pszSlash - a_szPath));
        if (pszOwnFolder == nullptr) {
            return FailWith(ENOMEM);
        }
        pszFolder = pszOwnFolder;
    }
    // On failure hFolder is -1, which Abort and CloseFolder treat as nothing open.
    a_posplatreplace->hFolder = open(pszFolder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // errno is saved before free, which may change it.
    int lErrno = errno;
    free(pszOwnFolder);
    return a_posplatreplace->hFolder < 0 ? FailWith(lErrno) : OS_STS_SUCCESS;
}

// The target as it stands: *a_pblExists false for a missing one.
EOSSTS CheckTarget(const OsPlatReplace *a_posplatreplace, struct stat *a_pstatTarget, bool *a_pblExists)
{
    *a_pblExists = false;
    // AT_SYMLINK_NOFOLLOW looks at the entry itself, so a link is seen as a link whatever it
    // points to. A missing target is no failure: it leaves the flag false.
    if (fstatat(a_posplatreplace->hFolder, a_posplatreplace->szName, a_pstatTarget, AT_SYMLINK_NOFOLLOW) != 0) {
        return errno == ENOENT ? OS_STS_SUCCESS : FailWith(errno);
    }
    if (S_ISDIR(a_pstatTarget->st_mode)) {
        return FailWith(EISDIR);
    }
    // A link is replaced, so only what stands at the name itself counts.
    if (S_ISLNK(a_pstatTarget->st_mode)) {
        // With the flag false, Begin gives the temporary the caller's mode rather than anything
        // taken from the link.
        return OS_STS_SUCCESS;
    }
    // AT_EACCESS checks with the effective user and group, which also create and rename the
    // temporary, so a read-only target is refused before anything is created. Devices and other
    // entries that are not regular files go through this check too.
    if (faccessat(a_posplatreplace->hFolder, a_posplatreplace->szName, W_OK, AT_EACCESS) != 0) {
        return FailWith(errno);
    }
    *a_pblExists = true;
    return OS_STS_SUCCESS;
}

// Each try draws fresh random bytes. O_EXCL with O_NOFOLLOW makes the create fail with EEXIST on
// any entry already at the name, a link included, and only EEXIST leads to another try. The umask
// reduces the mode, as it does for any open that creates a file.
EOSSTS CreateTemp(OsPlatReplace *a_posplatreplace, mode_t a_modeCreate)
{
    for (int lTry = 0; lTry < kTempTries; ++lTry) {
        uint8_t au8Random[kTempRandomBytes];
        EOSSTS eossts = OsPlatRandomBytes(au8Random, sizeof(au8Random));
        if (eossts != OS_STS_SUCCESS) {
            return eossts;
        }
        char *pch = a_posplatreplace->szTemp;
        memcpy(pch, kTempPrefix, sizeof(kTempPrefix) - 1);
        pch += sizeof(kTempPrefix) - 1;
        for (uint8_t u8 : au8Random) {
            *pch++ = kachHex[u8 >> 4];
            *pch++ = kachHex[u8 & 0xF];
        }
        *pch = '\0';
        int hFile = openat(a_posplatreplace->hFolder, a_posplatreplace->szTemp,
                           O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, a_modeCreate);
        if (hFile >= 0) {
            // The record's file is filled in directly, open for writing, so that
            // OsPlatReplaceWrite and the commit use this descriptor.
            a_posplatreplace->osplatfile.hData = hFile;
            a_posplatreplace->osplatfile.u32Access = OS_PLATFILE_WRITE;
            return OS_STS_SUCCESS;
        }
        if (errno != EEXIST) {
            return FailWith(errno);
        }
    }
    return FailWith(EEXIST);
}

// The target's owner where the caller may give it (a group the caller is in,
// say); then its permission bits, which a change of owner may have cleared.
EOSSTS TakeTargetMode(const OsPlatReplace *a_posplatreplace, const struct stat &a_statTarget)
{
    // Ownership is changed only when the owner or the group differs from the caller's effective
    // ids. If the full change fails, the group alone is tried, and a failure there is ignored, so
    // the temporary may keep the caller as owner.
    int hFile = a_posplatreplace->osplatfile.hData;
    if ((a_statTarget.st_uid != geteuid() || a_statTarget.st_gid != getegid()) &&
        fchown(hFile, a_statTarget.st_uid, a_statTarget.st_gid) != 0) {
        (void)fchown(hFile, static_cast<uid_t>(-1), a_statTarget.st_gid);
    }
    // Only the 0777 bits are copied: setuid, setgid and sticky are not. fchmod ignores the umask,
    // so the target's bits come across exactly.
    return fchmod(hFile, a_statTarget.st_mode & 0777) != 0 ? FailWith(errno) : OS_STS_SUCCESS;
}

// Keeps the first failure of a replacement for its commit.
EOSSTS Refuse(OsPlatReplace *a_posplatreplace, int a_lErrno)
{
    // Only the first failure is stored; later calls answer the stored status and leave it
    // unchanged.
    if (a_posplatreplace->eossts == OS_STS_SUCCESS) {
        a_posplatreplace->eossts = FailWith(a_lErrno);
        a_posplatreplace->u32Error = static_cast<uint32_t>(a_lErrno);
    }
    return a_posplatreplace->eossts;
}

void CloseFolder(OsPlatReplace *a_posplatreplace)
{
    if (a_posplatreplace->hFolder >= 0) {
        close(a_posplatreplace->hFolder);
    }
    // With -1 set, a second call closes nothing.
    a_posplatreplace->hFolder = -1;
}

} // namespace

void OsPlatReplaceInit(OsPlatReplace *a_posplatreplace)
{
    // The memset empties szTemp, so Abort on a fresh record unlinks nothing. hFolder must then be
    // set to -1, because 0 is a valid descriptor.
    memset(a_posplatreplace, 0, sizeof(*a_posplatreplace));
    a_posplatreplace->hFolder = -1;
    OsPlatFileInit(&a_posplatreplace->osplatfile);
}

EOSSTS OsPlatReplaceBegin(const char *a_szPath, uint32_t a_u32Mode, uint32_t a_u32Flags,
                          OsPlatReplace *a_posplatreplace)
{
    // The record is reset first, so even a null path leaves it idle and an Abort on it harmless.
    OsPlatReplaceInit(a_posplatreplace);
    if (a_szPath == nullptr) {
        return FailWith(EINVAL);
    }
    EOSSTS eossts = OpenFolder(a_szPath, a_posplatreplace);
    struct stat statTarget = {};
    bool blExists = false;
    if (eossts == OS_STS_SUCCESS) {
        eossts = CheckTarget(a_posplatreplace, &statTarget, &blExists);
    }
    bool blOwnMode = (a_u32Flags & OS_PLATREPLACE_OWNMODE) != 0;
    if (eossts == OS_STS_SUCCESS) {
        // With an existing target or OWNMODE the temporary starts at 0600, and fchmod below, which
        // ignores the umask, sets its final bits. Otherwise the caller's bits less the umask
        // stand: for example, 0644 with umask 077 gives 0600.
        eossts = CreateTemp(a_posplatreplace, blExists || blOwnMode ? 0600 : static_cast<mode_t>(a_u32Mode & 0777));
    }
    // OWNMODE gives exactly the caller's bits, for a new target and an existing one alike.
    if (eossts == OS_STS_SUCCESS && blOwnMode && fchmod(a_posplatreplace->osplatfile.hData, a_u32Mode & 0777) != 0) {
        eossts = FailWith(errno);
    }
    if (eossts == OS_STS_SUCCESS && blExists && !blOwnMode) {
        eossts = TakeTargetMode(a_posplatreplace, statTarget);
    }
    // Abort removes any temporary already made and closes the folder, keeping the failure's last
    // error.
    if (eossts != OS_STS_SUCCESS) {
        OsPlatReplaceAbort(a_posplatreplace);
    }
    return eossts;
}

EOSSTS OsPlatReplaceWrite(OsPlatReplace *a_posplatreplace, const void *a_pvData, size_t a_sizetData)
{
    // A stored failure turns every later write into a no-op that answers that failure again.
    if (a_posplatreplace->eossts != OS_STS_SUCCESS) {
        return a_posplatreplace->eossts;
    }
    // An idle record (never begun, aborted or committed) has no open file, and that counts as this
    // write's failure.
    if (!OsPlatFileIsOpen(&a_posplatreplace->osplatfile)) {
        return Refuse(a_posplatreplace, EBADF);
    }
    size_t sizetDone = 0;
    if (OsPlatFileWrite(&a_posplatreplace->osplatfile, a_pvData, a_sizetData, &sizetDone) != OS_STS_SUCCESS) {
        // The errno behind the failed write is read from the last error and stored, so that the
        // commit can restore it.
        return Refuse(a_posplatreplace, static_cast<int>(OsPlatGetLastError()));
    }
    return OS_STS_SUCCESS;
}

EOSSTS OsPlatReplacePrintf(OsPlatReplace *a_posplatreplace, const char *a_szFormat, ...)
{
    char szStack[kPrintfStackSize];
    va_list valist;
    va_start(valist, a_szFormat);
    // vsnprintf answers the full length the text needs, even when it had to cut the text to fit
    // szStack.
    int lLength = vsnprintf(szStack, sizeof(szStack), a_szFormat, valist);
    va_end(valist);
    if (lLength < 0) {
        return Refuse(a_posplatreplace, EINVAL);
    }
    size_t sizetLength = static_cast<size_t>(lLength);
    // Example: a text of 1500 characters answers 1500, which does not fit, so 1501 bytes are
    // allocated and the text is formatted again.
    if (sizetLength < sizeof(szStack)) {
        return OsPlatReplaceWrite(a_posplatreplace, szStack, sizetLength);
    }
    char *pszText = static_cast<char *>(malloc(sizetLength + 1));
    if (pszText == nullptr) {
        return Refuse(a_posplatreplace, ENOMEM);
    }
    // The argument list is started again, because the first vsnprintf used up the one it was
    // given.
    va_start(valist, a_szFormat);
    vsnprintf(pszText, sizetLength + 1, a_szFormat, valist);
    va_end(valist);
    EOSSTS eossts = OsPlatReplaceWrite(a_posplatreplace, pszText, sizetLength);
    free(pszText);
    return eossts;
}

namespace {

EOSSTS CommitWith(OsPlatReplace *a_posplatreplace, unsigned int a_uRenameFlags)
{
    // An idle or already committed record has no file. EBADF is stored, so the branch below aborts
    // and answers it.
    if (!OsPlatFileIsOpen(&a_posplatreplace->osplatfile)) {
        Refuse(a_posplatreplace, EBADF);
    }
    if (a_posplatreplace->eossts != OS_STS_SUCCESS) {
        // The stored errno goes back into the last error before the abort, which keeps it. The
        // temporary is removed and nothing is renamed.
        EOSSTS eosstsWrite = a_posplatreplace->eossts;
        OsPlatSetLastError(a_posplatreplace->u32Error);
        OsPlatReplaceAbort(a_posplatreplace);
        return eosstsWrite;
    }
    int hFile = a_posplatreplace->osplatfile.hData;
    // hData is cleared before the close, so an abort after a failure below does not close the
    // descriptor a second time.
    a_posplatreplace->osplatfile.hData = -1;
    // The data is synced before the rename, so the target's name points at content that is already
    // on disk.
    EOSSTS eossts = fsync(hFile) != 0 ? FailWith(errno) : OS_STS_SUCCESS;
    if (close(hFile) != 0 && eossts == OS_STS_SUCCESS) {
        eossts = FailWith(errno);
    }
    // With no flags, renameat2 replaces the target. With RENAME_NOREPLACE it fails with EEXIST on
    // an existing target, and the abort below then removes the temporary and leaves the target
    // alone.
    if (eossts == OS_STS_SUCCESS && renameat2(a_posplatreplace->hFolder, a_posplatreplace->szTemp,
                                              a_posplatreplace->hFolder, a_posplatreplace->szName,
                                              a_uRenameFlags) != 0) {
        eossts = FailWith(errno);
    }
    if (eossts != OS_STS_SUCCESS) {
        OsPlatReplaceAbort(a_posplatreplace);
        return eossts;
    }
    // The temporary's name is gone after the rename. Emptying it keeps a later Abort on this
    // record from unlinking anything.
    a_posplatreplace->szTemp[0] = '\0';
    // The rename is done; a folder that cannot be synced still fails the
    // call, as the new name might not survive a crash. Some file systems
    // cannot sync a folder at all (EINVAL).
    if (fsync(a_posplatreplace->hFolder) != 0 && errno != EINVAL) {
        eossts = FailWith(errno);
    }
    // The record is idle on return, whether the folder sync succeeded or not.
    CloseFolder(a_posplatreplace);
    return eossts;
}

} // namespace

EOSSTS OsPlatReplaceCommit(OsPlatReplace *a_posplatreplace)
{
    return CommitWith(a_posplatreplace, 0);
}

EOSSTS OsPlatReplaceCommitNoReplace(OsPlatReplace *a_posplatreplace)
{
    return CommitWith(a_posplatreplace, RENAME_NOREPLACE);
}

void OsPlatReplaceAbort(OsPlatReplace *a_posplatreplace)
{
    // The close and unlink below may change the last error, so it is saved and then restored: the
    // caller sees the failure that led to the abort.
    uint32_t u32Error = OsPlatGetLastError();
    OsPlatFileClose(&a_posplatreplace->osplatfile, nullptr);
    // hFolder is -1 on an idle record and szTemp is empty after a commit, so Abort may be called
    // any number of times.
    if (a_posplatreplace->hFolder >= 0 && a_posplatreplace->szTemp[0] != '\0') {
        unlinkat(a_posplatreplace->hFolder, a_posplatreplace->szTemp, 0);
    }
    a_posplatreplace->szTemp[0] = '\0';
    CloseFolder(a_posplatreplace);
    OsPlatSetLastError(u32Error);
}

EOSSTS OsPlatReplaceFile(const char *a_szPath, const void *a_pvData, size_t a_sizetData, uint32_t a_u32Mode)
{
    OsPlatReplace osplatreplace;
    EOSSTS eossts = OsPlatReplaceBegin(a_szPath, a_u32Mode, 0, &osplatreplace);
    if (eossts != OS_STS_SUCCESS) {
        return eossts;
    }
    // The write's answer is not needed here: a failed write is stored in the record and the commit
    // answers it.
    OsPlatReplaceWrite(&osplatreplace, a_pvData, a_sizetData);
    return OsPlatReplaceCommit(&osplatreplace);
}

// One target of a batch: its folder (shared by the targets in it), the
// temporary's name there and the target's.
struct OsPlatReplaceBatchItem {
    // Index into vecFolders of the folder that holds both the temporary and the target.
    size_t sizetFolder;
    std::string szTemp;
    std::string szName;
};

struct OsPlatReplaceBatchFolder {
    int hFolder;
    // The device and inode show whether a new target's folder is already held, however its path
    // was spelled. The device also groups folders for one syncfs per file system.
    dev_t devFolder;
    ino_t inoFolder;
};

struct OsPlatReplaceBatch {
    std::vector<OsPlatReplaceBatchFolder> vecFolders;
    std::vector<OsPlatReplaceBatchItem> vecItems;

    ~OsPlatReplaceBatch()
    {
        // The commit clears vecItems, so any item still listed was never committed, and its
        // temporary is removed here.
        for (const OsPlatReplaceBatchItem &item : vecItems) {
            unlinkat(vecFolders[item.sizetFolder].hFolder, item.szTemp.c_str(), 0);
        }
        CloseFolders();
    }

    void CloseFolders()
    {
        for (const OsPlatReplaceBatchFolder &folder : vecFolders) {
            close(folder.hFolder);
        }
        vecFolders.clear();
    }

    // The folder's place in vecFolders, opened once; the descriptor is
    // taken over.
    EOSSTS AddFolder(int a_hFolder, size_t *a_psizetFolder)
    {
        // The descriptor passed in is closed on every failure and when it matches a folder already
        // held, so the caller never closes it.
        struct stat statFolder = {};
        if (fstat(a_hFolder, &statFolder) != 0) {
            int lErrno = errno;
            close(a_hFolder);
            return FailWith(lErrno);
        }
        for (size_t sizet = 0; sizet < vecFolders.size(); ++sizet) {
            if (vecFolders[sizet].devFolder == statFolder.st_dev && vecFolders[sizet].inoFolder == statFolder.st_ino) {
                close(a_hFolder);
                *a_psizetFolder = sizet;
                return OS_STS_SUCCESS;
            }
        }
        // Once kBatchFolders are held, the batch commits first. That renames every item so far and
        // closes every folder, so the new folder gets index 0. The item being added is not listed
        // yet, so that commit does not touch its temporary.
        if (vecFolders.size() >= kBatchFolders) {
            EOSSTS eossts = OsPlatReplaceBatchCommit(this);
            if (eossts != OS_STS_SUCCESS) {
                close(a_hFolder);
                return eossts;
            }
        }
        vecFolders.push_back({a_hFolder, statFolder.st_dev, statFolder.st_ino});
        *a_psizetFolder = vecFolders.size() - 1;
        return OS_STS_SUCCESS;
    }

    // One sync of each file system that holds a temporary.
    EOSSTS SyncFileSystems() const
    {
        std::vector<dev_t> vecDone;
        for (const OsPlatReplaceBatchFolder &folder : vecFolders) {
            bool blDone = false;
            for (dev_t dev : vecDone) {
                blDone = blDone || dev == folder.devFolder;
            }
            if (blDone) {
                continue;
            }
            // syncfs through any descriptor on a file system writes out that whole file system,
            // the batch's temporaries included. The first failure stops the loop and is answered.
            if (syncfs(folder.hFolder) != 0) {
                return FailWith(errno);
            }
            vecDone.push_back(folder.devFolder);
        }
        return OS_STS_SUCCESS;
    }
};

EOSSTS OsPlatReplaceBatchCreate(OsPlatReplaceBatch **a_ppbatch)
{
    *a_ppbatch = new (std::nothrow) OsPlatReplaceBatch;
    // Because of nothrow, a failed allocation answers ENOMEM instead of throwing.
    return *a_ppbatch != nullptr ? OS_STS_SUCCESS : FailWith(ENOMEM);
}

EOSSTS OsPlatReplaceBatchTemp(OsPlatReplaceBatch *a_pbatch, const char *a_szTarget, char *a_szTemp,
                              size_t a_sizetTemp)
{
    OsPlatReplace osplatreplace;
    OsPlatReplaceInit(&osplatreplace);
    // A scratch record reuses the single-file steps: OpenFolder splits the path and opens its
    // folder, and CreateTemp makes the temporary there.
    EOSSTS eossts = OpenFolder(a_szTarget, &osplatreplace);
    if (eossts == OS_STS_SUCCESS) {
        // 0666 less the umask, as for a new file; no mode is taken from an existing target.
        eossts = CreateTemp(&osplatreplace, 0666);
    }
    if (eossts != OS_STS_SUCCESS) {
        OsPlatReplaceAbort(&osplatreplace);
        return eossts;
    }
    // The temporary is closed at once, because the caller opens and writes it through the path
    // written to a_szTemp.
    OsPlatFileClose(&osplatreplace.osplatfile, nullptr);
    // The folder part, with its trailing '/', is everything before the last component. Example:
    // "pkg/lib/a.so" has a name of 4 characters, so its first 8, "pkg/lib/", go before the
    // temporary's name.
    size_t sizetFolderPart = static_cast<size_t>(strlen(a_szTarget) - strlen(osplatreplace.szName));
    int lLength = snprintf(a_szTemp, a_sizetTemp, "%.*s%s", static_cast<int>(sizetFolderPart), a_szTarget,
                           osplatreplace.szTemp);
    size_t sizetFolder = 0;
    // A path that does not fit a_szTemp with its terminator is refused, and the abort removes the
    // temporary and closes the folder.
    if (lLength < 0 || static_cast<size_t>(lLength) >= a_sizetTemp) {
        OsPlatReplaceAbort(&osplatreplace);
        return FailWith(ENAMETOOLONG);
    }
    // The batch takes the folder's descriptor over.
    int hFolder = osplatreplace.hFolder;
    // Clearing hFolder in the scratch record keeps anything from closing the descriptor twice;
    // AddFolder closes it itself on failure.
    osplatreplace.hFolder = -1;
    eossts = a_pbatch->AddFolder(hFolder, &sizetFolder);
    if (eossts == OS_STS_SUCCESS) {
        a_pbatch->vecItems.push_back({sizetFolder, osplatreplace.szTemp, osplatreplace.szName});
        return OS_STS_SUCCESS;
    }
    // The folder's descriptor is closed by now, so the temporary is removed through the path built
    // above, and a_szTemp is emptied.
    unlink(a_szTemp);
    a_szTemp[0] = '\0';
    return eossts;
}

void OsPlatReplaceBatchDropLast(OsPlatReplaceBatch *a_pbatch)
{
    if (a_pbatch->vecItems.empty()) {
        return;
    }
    // Only the temporary made last can be dropped. Its folder stays held until the commit or the
    // free.
    const OsPlatReplaceBatchItem &item = a_pbatch->vecItems.back();
    unlinkat(a_pbatch->vecFolders[item.sizetFolder].hFolder, item.szTemp.c_str(), 0);
    a_pbatch->vecItems.pop_back();
}

EOSSTS OsPlatReplaceBatchCommit(OsPlatReplaceBatch *a_pbatch)
{
    // Every file system is synced before any rename, so a name moves only once the new content is
    // on disk. If the sync fails, no rename is tried and the loop removes each temporary.
    EOSSTS eossts = a_pbatch->SyncFileSystems();
    std::vector<bool> vecRenamed(a_pbatch->vecFolders.size(), false);
    for (const OsPlatReplaceBatchItem &item : a_pbatch->vecItems) {
        int hFolder = a_pbatch->vecFolders[item.sizetFolder].hFolder;
        // Renames run in the order the temporaries were made, and renameat replaces whatever file
        // or link stands at the target. After the first failure each remaining temporary is
        // removed instead, while targets already renamed stay in place.
        if (eossts == OS_STS_SUCCESS &&
            renameat(hFolder, item.szTemp.c_str(), hFolder, item.szName.c_str()) == 0) {
            vecRenamed[item.sizetFolder] = true;
            continue;
        }
        if (eossts == OS_STS_SUCCESS) {
            eossts = FailWith(errno);
        }
        unlinkat(hFolder, item.szTemp.c_str(), 0);
    }
    // The batch is empty after the commit, whatever happened, and can take new temporaries.
    a_pbatch->vecItems.clear();
    // As for one file: some file systems cannot sync a folder (EINVAL).
    for (size_t sizet = 0; sizet < vecRenamed.size(); ++sizet) {
        if (vecRenamed[sizet] && fsync(a_pbatch->vecFolders[sizet].hFolder) != 0 && errno != EINVAL &&
            eossts == OS_STS_SUCCESS) {
            eossts = FailWith(errno);
        }
    }
    // Every folder descriptor is closed, so a batch that takes more temporaries opens its folders
    // again.
    a_pbatch->CloseFolders();
    return eossts;
}

void OsPlatReplaceBatchFree(OsPlatReplaceBatch *a_pbatch)
{
    // delete on null does nothing. The destructor removes the temporaries not committed and closes
    // the folders.
    delete a_pbatch;
}
