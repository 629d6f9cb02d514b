/*
 * Keeps a per-thread last-error code and maps errno values onto the library's EOSSTS statuses,
 * recording each mapped errno along the way.
 */
#include "lasterror.h"

#include <cerrno>

namespace {
// thread_local, so each thread sees only the errors of its own calls, starting from 0.
thread_local uint32_t t_u32LastError = 0;
}

uint32_t OsPlatGetLastError()
{
    return t_u32LastError;
}

void OsPlatSetLastError(uint32_t a_u32Error)
{
    t_u32LastError = a_u32Error;
}

EOSSTS OsPlatStsFromErrno(int a_lErrno)
{
    // Stored even for 0, which clears an earlier error; the raw errno is kept because the status
    // folds several errno values into one.
    OsPlatSetLastError(static_cast<uint32_t>(a_lErrno));
    switch (a_lErrno) {
    case 0:
        return OS_STS_SUCCESS;
    case ENOENT:
    case ENOTDIR:
        return OS_STS_FILENOTFOUND;
    case EACCES:
    case EPERM:
    case EROFS:
        return OS_STS_ACCESSDENIED;
    case EEXIST:
        return OS_STS_ALREADYEXISTS;
    case ENOSPC:
    case EMLINK:
        return OS_STS_CANNOTMAKE;
    case ENOMEM:
    case ENOBUFS:
    case ERANGE:
        return OS_STS_NOMEMORY;
    case EINVAL:
    case EBADF:
    case ENAMETOOLONG:
        return OS_STS_BADARG;
    case EBUSY:
    case EAGAIN:
        return OS_STS_BUSY;
    case ETIMEDOUT:
        return OS_STS_TIMEOUT;
    case ECANCELED:
    case EINTR:
        return OS_STS_CANCELLED;
    case EPIPE:
    case ECONNRESET:
    case ENOTCONN:
        return OS_STS_DISCONNECTED;
    case ENOSYS:
    case ENOTSUP:
        return OS_STS_NOTSUPPORTED;
    default:
        return OS_STS_FAIL;
    }
}
