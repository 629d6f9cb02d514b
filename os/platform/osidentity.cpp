/*
 * Supplies memory figures, a volume's file-system id and the kernel's name. The memory read loads
 * /proc/meminfo and /proc/self/status into fixed buffers and passes them, with the process's
 * address space (the RLIMIT_AS limit, or else the end of user addresses), to a parser that tests
 * can also feed text directly. The parser clamps each available figure so that it never exceeds
 * its total. The error paths pass an errno to OsPlatStsFromErrno, discard its result, and return
 * false or 0.
 */
#include "osidentity.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>

#include "lasterror.h"
#include "procmem.h"

namespace {

// The /proc texts are small; a longer one is cut, which only drops keys
// that the figures do not use.
constexpr size_t SIZET_PROCTEXT = 16384;

// The text is empty when the file cannot be opened. At most a_sizetText - 1 bytes are read, so it
// is always terminated, and an empty read still returns true.
bool ReadProcText(const char *a_szPath, char *a_szText, size_t a_sizetText)
{
    a_szText[0] = '\0';
    FILE *pfile = fopen(a_szPath, "re");
    if (pfile == nullptr) {
        OsPlatStsFromErrno(errno);
        return false;
    }
    size_t sizetRead = fread(a_szText, 1, a_sizetText - 1, pfile);
    a_szText[sizetRead] = '\0';
    fclose(pfile);
    return true;
}

// The number in kB behind "a_szKey:" at the start of a line, in bytes; 0
// when missing, the largest when the bytes do not fit.
uint64_t KbOf(const char *a_szText, const char *a_szKey)
{
    uint64_t u64Kb = 0;
    if (a_szText == nullptr || !OsPlatProcFindNumber(a_szText, a_szKey, &u64Kb)) {
        return 0;
    }
    // Converts kB to bytes, so 8000000 kB gives 8192000000, and saturates above UINT64_MAX / 1024.
    return u64Kb <= UINT64_MAX / 1024 ? u64Kb * 1024 : UINT64_MAX;
}

// a_u64Part of a_u64Whole in percent, for a part no larger than the whole,
// without overflowing on the largest figures.
uint32_t Percent(uint64_t a_u64Part, uint64_t a_u64Whole)
{
    // For example, part 3 GiB of whole 4 GiB gives 75. A part too large to multiply implies a
    // whole of at least 100, so dividing the whole by 100 first never divides by zero. The whole
    // must not be zero.
    if (a_u64Part <= UINT64_MAX / 100) {
        return static_cast<uint32_t>(a_u64Part * 100 / a_u64Whole);
    }
    return static_cast<uint32_t>(a_u64Part / (a_u64Whole / 100));
}

uint64_t AddressSpace()
{
    struct rlimit rlimitAs;
    // An unlimited RLIMIT_AS falls back to the end of the user address space.
    if (getrlimit(RLIMIT_AS, &rlimitAs) == 0 && rlimitAs.rlim_cur != RLIM_INFINITY) {
        return static_cast<uint64_t>(rlimitAs.rlim_cur);
    }
    return OsPlatUserAddressEnd();
}

uint64_t LessClamped(uint64_t a_u64Total, uint64_t a_u64Used)
{
    // For example, total 10 and used 12 give 0 rather than wrapping.
    return a_u64Used < a_u64Total ? a_u64Total - a_u64Used : 0;
}

} // namespace

void OsPlatMemoryFiguresParse(const char *a_szMeminfo, const char *a_szStatus, uint64_t a_u64AddressSpace,
                              OsPlatMemoryFigures *a_posplatmemoryfigures)
{
    OsPlatMemoryFigures figures = {};
    figures.u64TotalPhys = KbOf(a_szMeminfo, "MemTotal");
    figures.u64AvailPhys = KbOf(a_szMeminfo, "MemAvailable");
    // The clamp keeps the load within 0 to 100. A missing MemAvailable leaves available at 0 and
    // the load at 100, and a missing MemTotal leaves the load at 0.
    if (figures.u64AvailPhys > figures.u64TotalPhys) {
        figures.u64AvailPhys = figures.u64TotalPhys;
    }
    if (figures.u64TotalPhys != 0) {
        figures.u32MemoryLoad = Percent(figures.u64TotalPhys - figures.u64AvailPhys, figures.u64TotalPhys);
    }
    figures.u64TotalPageFile = KbOf(a_szMeminfo, "CommitLimit");
    // Overcommit lets Committed_AS pass the limit.
    figures.u64AvailPageFile = LessClamped(figures.u64TotalPageFile, KbOf(a_szMeminfo, "Committed_AS"));
    figures.u64TotalVirtual = a_u64AddressSpace;
    // A null or empty status text gives VmSize 0, so all of the address space counts as available.
    figures.u64AvailVirtual = LessClamped(a_u64AddressSpace, KbOf(a_szStatus, "VmSize"));
    *a_posplatmemoryfigures = figures;
}

EOSSTS OsPlatMemoryFiguresRead(OsPlatMemoryFigures *a_posplatmemoryfigures)
{
    if (a_posplatmemoryfigures == nullptr) {
        return OS_STS_BADARG;
    }
    *a_posplatmemoryfigures = {};
    char szMeminfo[SIZET_PROCTEXT];
    char szStatus[SIZET_PROCTEXT];
    if (!ReadProcText("/proc/meminfo", szMeminfo, sizeof(szMeminfo))) {
        return OS_STS_FAIL;
    }
    // A failure here is ignored; the empty text makes VmSize 0.
    ReadProcText("/proc/self/status", szStatus, sizeof(szStatus));
    OsPlatMemoryFiguresParse(szMeminfo, szStatus, AddressSpace(), a_posplatmemoryfigures);
    return OS_STS_SUCCESS;
}

uint32_t OsPlatVolumeSerial(const char *a_szPath)
{
    struct statvfs statvfsVolume;
    if (a_szPath == nullptr || statvfs(a_szPath, &statvfsVolume) != 0) {
        OsPlatStsFromErrno(a_szPath == nullptr ? EINVAL : errno);
        return 0;
    }
    // Only the low 32 bits of f_fsid are kept.
    return static_cast<uint32_t>(statvfsVolume.f_fsid & 0xFFFFFFFFu);
}

bool OsPlatKernelName(char *a_szName, size_t a_sizetName)
{
    if (a_szName == nullptr || a_sizetName == 0) {
        OsPlatStsFromErrno(EINVAL);
        return false;
    }
    a_szName[0] = '\0';
    struct utsname utsnameSelf;
    if (uname(&utsnameSelf) != 0) {
        OsPlatStsFromErrno(errno);
        return false;
    }
    int lLength = snprintf(a_szName, a_sizetName, "%s %s", utsnameSelf.sysname, utsnameSelf.release);
    // Truncated text is not returned: the buffer is emptied and ERANGE is passed on.
    if (lLength < 0 || static_cast<size_t>(lLength) >= a_sizetName) {
        a_szName[0] = '\0';
        OsPlatStsFromErrno(ERANGE);
        return false;
    }
    return true;
}
