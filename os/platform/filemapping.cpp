/*
 * Shares one fixed-size block between processes as a named file mapped MAP_SHARED, and maps views
 * of open files. OsPlatFileMappingOpen first tries to open and check an existing block. When there
 * is none and creation is allowed, it builds one under a private name, initialises it and
 * hard-links it into place, retrying when another process links first. The handle keeps the
 * descriptor, view, size and path, so IsLinked and Unlink can compare the name with the open file
 * later.
 */
#include "filemapping.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "lasterror.h"
#include "threadinfo.h"

// Owns the descriptor and the view until Close; Abandon releases only the descriptor. szPath is a
// copy, so the name can be checked again after the open.
struct OsPlatFileMapping {
    int lFd;
    void *pvView;
    size_t sizetSize;
    char szPath[PATH_MAX];
};

namespace {

constexpr int kOpenAttempts = 8;
constexpr mode_t kBlockMode = 0600;

// Maps from offset 0, shared, so each process that maps the file sees the others' writes.
// *a_ppvView is left untouched on failure, which CreateAndLink relies on to know whether to unmap.
EOSSTS MapFile(int a_lFd, size_t a_sizetSize, void **a_ppvView)
{
    void *pv = mmap(nullptr, a_sizetSize, PROT_READ | PROT_WRITE, MAP_SHARED, a_lFd, 0);
    if (pv == MAP_FAILED) {
        return OsPlatStsFromErrno(errno);
    }
    *a_ppvView = pv;
    return OS_STS_SUCCESS;
}

// Only a regular file of the caller's own, mode 0600 and large enough, is
// used: a block another user made first could be read or steered by them.
EOSSTS CheckExisting(int a_lFd, size_t a_sizetSize)
{
    struct stat st;
    if (fstat(a_lFd, &st) != 0) {
        return OsPlatStsFromErrno(errno);
    }
    // Masking with 07777 makes setuid, setgid or sticky bits count as another mode, so 04600 is
    // refused as well as 0644.
    if (st.st_uid != geteuid() || (st.st_mode & 07777) != kBlockMode) {
        return OsPlatStsFromErrno(EACCES);
    }
    // The size test keeps a mapping of a_sizetSize bytes within the file; a touch past a shorter
    // file's end would fault.
    if (!S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) < a_sizetSize) {
        OsPlatSetLastError(EINVAL);
        return OS_STS_FAIL;
    }
    return OS_STS_SUCCESS;
}

// Makes the block under a private name and links it into place, so that the
// name appears only with its content; EEXIST means another process won.
EOSSTS CreateAndLink(const char *a_szPath, size_t a_sizetSize, OsPlatFileMappingInit a_pfnInit, void *a_pvArg,
                     int *a_plFd, void **a_ppvView)
{
    char szTemp[PATH_MAX];
    // Example: path "/run/x" by process 12, thread 34 gives "/run/x.12.34.tmp", so concurrent
    // creators never share a temporary name.
    int lLength = snprintf(szTemp, sizeof(szTemp), "%s.%llu.%llu.tmp", a_szPath,
                           static_cast<unsigned long long>(OsPlatGetCurrentProcessId()),
                           static_cast<unsigned long long>(OsPlatGetCurrentThreadId()));
    if (lLength < 0 || static_cast<size_t>(lLength) >= sizeof(szTemp)) {
        return OsPlatStsFromErrno(ENAMETOOLONG);
    }
    int lFd = open(szTemp, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kBlockMode);
    if (lFd < 0) {
        return OsPlatStsFromErrno(errno);
    }
    // The umask must not change the mode an opener insists on.
    void *pvView = nullptr;
    // Mode, size, mapping and init all happen before the link, so the block is complete before its
    // public name exists.
    EOSSTS eossts = fchmod(lFd, kBlockMode) == 0 && ftruncate(lFd, static_cast<off_t>(a_sizetSize)) == 0
                        ? MapFile(lFd, a_sizetSize, &pvView)
                        : OsPlatStsFromErrno(errno);
    if (eossts == OS_STS_SUCCESS) {
        if (a_pfnInit != nullptr) {
            a_pfnInit(pvView, a_pvArg);
        }
        // link, unlike rename, fails when the name exists, so a block another process linked first
        // is never replaced.
        eossts = link(szTemp, a_szPath) == 0 ? OS_STS_SUCCESS : OsPlatStsFromErrno(errno);
    }
    unlink(szTemp);
    if (eossts != OS_STS_SUCCESS) {
        if (pvView != nullptr) {
            munmap(pvView, a_sizetSize);
        }
        close(lFd);
        return eossts;
    }
    *a_plFd = lFd;
    *a_ppvView = pvView;
    return OS_STS_SUCCESS;
}

EOSSTS OpenExisting(const char *a_szPath, size_t a_sizetSize, int *a_plFd, void **a_ppvView)
{
    int lFd = open(a_szPath, O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    // A link planted at the name is refused like another user's block.
    if (lFd < 0 && errno == ELOOP) {
        // The status computed here is dropped; the caller gets OS_STS_ACCESSDENIED.
        OsPlatStsFromErrno(ELOOP);
        return OS_STS_ACCESSDENIED;
    }
    if (lFd < 0) {
        return OsPlatStsFromErrno(errno);
    }
    EOSSTS eossts = CheckExisting(lFd, a_sizetSize);
    if (eossts == OS_STS_SUCCESS) {
        eossts = MapFile(lFd, a_sizetSize, a_ppvView);
    }
    if (eossts != OS_STS_SUCCESS) {
        close(lFd);
        return eossts;
    }
    *a_plFd = lFd;
    return OS_STS_SUCCESS;
}

bool SameFile(const char *a_szPath, int a_lFd)
{
    struct stat stPath;
    struct stat stFd;
    // lstat, not stat: a link now at the name has its own inode and never matches.
    return lstat(a_szPath, &stPath) == 0 && fstat(a_lFd, &stFd) == 0 && stPath.st_dev == stFd.st_dev &&
           stPath.st_ino == stFd.st_ino;
}

} // namespace

EOSSTS OsPlatFileMappingOpen(const char *a_szPath, size_t a_sizetSize, uint8_t a_blCreate,
                             OsPlatFileMappingInit a_pfnInit, void *a_pvArg, OsPlatFileMapping **a_ppmapping,
                             uint8_t *a_pblCreated)
{
    if (a_szPath == nullptr || a_sizetSize == 0 || a_ppmapping == nullptr || strlen(a_szPath) >= PATH_MAX) {
        return OsPlatStsFromErrno(EINVAL);
    }
    int lFd = -1;
    void *pvView = nullptr;
    uint8_t blCreated = 0;
    EOSSTS eossts = OS_STS_FILENOTFOUND;
    // Example: two processes find the name missing and both create; one links, the other gets
    // OS_STS_ALREADYEXISTS and opens the winner's block on the next round. After kOpenAttempts
    // lost rounds the last status is returned.
    for (int lAttempt = 0; lAttempt < kOpenAttempts; ++lAttempt) {
        eossts = OpenExisting(a_szPath, a_sizetSize, &lFd, &pvView);
        if (eossts != OS_STS_FILENOTFOUND || a_blCreate == 0) {
            break;
        }
        eossts = CreateAndLink(a_szPath, a_sizetSize, a_pfnInit, a_pvArg, &lFd, &pvView);
        if (eossts != OS_STS_ALREADYEXISTS) {
            blCreated = eossts == OS_STS_SUCCESS ? 1 : 0;
            break;
        }
    }
    if (eossts != OS_STS_SUCCESS) {
        return eossts;
    }
    auto *pmapping = new OsPlatFileMapping{};
    pmapping->lFd = lFd;
    pmapping->pvView = pvView;
    pmapping->sizetSize = a_sizetSize;
    memcpy(pmapping->szPath, a_szPath, strlen(a_szPath) + 1);
    *a_ppmapping = pmapping;
    if (a_pblCreated != nullptr) {
        *a_pblCreated = blCreated;
    }
    return OS_STS_SUCCESS;
}

void OsPlatFileMappingClose(OsPlatFileMapping *a_pmapping)
{
    if (a_pmapping == nullptr) {
        return;
    }
    munmap(a_pmapping->pvView, a_pmapping->sizetSize);
    close(a_pmapping->lFd);
    delete a_pmapping;
}

void OsPlatFileMappingAbandon(OsPlatFileMapping *a_pmapping)
{
    if (a_pmapping == nullptr) {
        return;
    }
    // The view's address is not kept, so it stays mapped until the process ends.
    close(a_pmapping->lFd);
    delete a_pmapping;
}

void *OsPlatFileMappingView(const OsPlatFileMapping *a_pmapping)
{
    return a_pmapping != nullptr ? a_pmapping->pvView : nullptr;
}

bool OsPlatFileMappingIsLinked(const OsPlatFileMapping *a_pmapping)
{
    return a_pmapping != nullptr && SameFile(a_pmapping->szPath, a_pmapping->lFd);
}

void OsPlatFileMappingUnlink(const OsPlatFileMapping *a_pmapping)
{
    // The check keeps a block that a newer process linked under the same name from being removed.
    if (OsPlatFileMappingIsLinked(a_pmapping)) {
        unlink(a_pmapping->szPath);
    }
}

EOSSTS OsPlatFileViewMap(const OsPlatFile *a_posplatfile, uint64_t a_u64Offset, size_t a_sizetLength,
                         EOSPLATVIEW a_eosplatview, void **a_ppvView)
{
    // Offsets above INT64_MAX would turn negative as off_t.
    if (a_sizetLength == 0 || a_u64Offset > static_cast<uint64_t>(INT64_MAX)) {
        return OsPlatStsFromErrno(EINVAL);
    }
    // Only OS_PLATVIEW_READ is read-only. Copy-on-write is writable on MAP_PRIVATE pages whose
    // changes never reach the file.
    int lProtection = a_eosplatview == OS_PLATVIEW_READ ? PROT_READ : PROT_READ | PROT_WRITE;
    int lFlags = a_eosplatview == OS_PLATVIEW_COPYONWRITE ? MAP_PRIVATE : MAP_SHARED;
    int hFd = -1;
    if (a_posplatfile == nullptr) {
        lFlags |= MAP_ANONYMOUS;
    } else {
        hFd = a_posplatfile->hData;
    }
    void *pv = mmap(nullptr, a_sizetLength, lProtection, lFlags, hFd, static_cast<off_t>(a_u64Offset));
    if (pv == MAP_FAILED) {
        return OsPlatStsFromErrno(errno);
    }
    *a_ppvView = pv;
    return OS_STS_SUCCESS;
}

EOSSTS OsPlatFileViewFlush(void *a_pvStart, size_t a_sizetLength)
{
    uintptr_t uptrPage = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    uintptr_t uptrStart = reinterpret_cast<uintptr_t>(a_pvStart);
    // msync needs a page-aligned start, so the length grows by what is cut off. Example with
    // 4096-byte pages: start 0x10010 and length 100 become 0x10000 and 116.
    uintptr_t uptrAligned = uptrStart - uptrStart % uptrPage;
    // MS_ASYNC schedules the write-back and returns without waiting for it.
    if (msync(reinterpret_cast<void *>(uptrAligned), a_sizetLength + (uptrStart - uptrAligned), MS_ASYNC) != 0) {
        return OsPlatStsFromErrno(errno);
    }
    return OS_STS_SUCCESS;
}

EOSSTS OsPlatFileViewUnmap(void *a_pvView, size_t a_sizetLength)
{
    if (munmap(a_pvView, a_sizetLength) != 0) {
        return OsPlatStsFromErrno(errno);
    }
    return OS_STS_SUCCESS;
}
