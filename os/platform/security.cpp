#include "security.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "lasterror.h"

namespace {

constexpr uint32_t U32_PERMISSIONBITS = 0777;
constexpr uint32_t U32_WORLDWRITE = 0002;

bool IsBuilt(const OsPlatSecurityAttributes *a_posplatsecurity)
{
    return a_posplatsecurity != nullptr && a_posplatsecurity->u32Length != 0;
}

} // namespace

EOSSTS OsPlatSecurityBuild(OsPlatSecurityAttributes *a_posplatsecurity, uint32_t a_u32Mode)
{
    if (a_posplatsecurity == nullptr || (a_u32Mode & ~U32_PERMISSIONBITS) != 0 || (a_u32Mode & U32_WORLDWRITE) != 0) {
        OsPlatSetLastError(EINVAL);
        return OS_STS_BADARG;
    }
    a_posplatsecurity->u32Length = sizeof(OsPlatSecurityAttributes);
    a_posplatsecurity->u32Mode = a_u32Mode;
    a_posplatsecurity->blInheritHandle = 0;
    return OS_STS_SUCCESS;
}

uint32_t OsPlatSecurityObjectMode(const OsPlatSecurityAttributes *a_posplatsecurity)
{
    return IsBuilt(a_posplatsecurity) ? a_posplatsecurity->u32Mode : OS_PLATSECURITY_DEFAULTMODE;
}

uint32_t OsPlatSecurityFolderMode(const OsPlatSecurityAttributes *a_posplatsecurity)
{
    if (!IsBuilt(a_posplatsecurity)) {
        return OS_PLATSECURITY_DEFAULTFOLDERMODE;
    }
    uint32_t u32Mode = a_posplatsecurity->u32Mode;
    // Each class's read bit (r = 4) becomes its search bit (x = 1).
    return u32Mode | ((u32Mode & 0444) >> 2);
}

EOSSTS OsPlatSetNamedSecurity(const char *a_szPath, const OsPlatSecurityAttributes *a_posplatsecurity)
{
    if (a_szPath == nullptr || !IsBuilt(a_posplatsecurity)) {
        OsPlatSetLastError(EINVAL);
        return OS_STS_BADARG;
    }
    // The entry is held open without following a link, so that the mode
    // goes to what was examined even if the name is swapped meanwhile.
    int hPath = open(a_szPath, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (hPath < 0) {
        return OsPlatStsFromErrno(errno);
    }
    struct stat statPath;
    EOSSTS eossts = OS_STS_SUCCESS;
    if (fstat(hPath, &statPath) != 0) {
        eossts = OsPlatStsFromErrno(errno);
    } else if (S_ISLNK(statPath.st_mode)) {
        OsPlatStsFromErrno(ELOOP);
        eossts = OS_STS_FAIL;
    } else {
        mode_t modeNew = S_ISDIR(statPath.st_mode) ? OsPlatSecurityFolderMode(a_posplatsecurity)
                                                   : OsPlatSecurityObjectMode(a_posplatsecurity);
        char szFd[32];
        snprintf(szFd, sizeof(szFd), "/proc/self/fd/%d", hPath);
        eossts = chmod(szFd, modeNew) == 0 ? OS_STS_SUCCESS : OsPlatStsFromErrno(errno);
    }
    close(hPath);
    return eossts;
}
