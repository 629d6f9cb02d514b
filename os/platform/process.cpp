#include "process.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "lasterror.h"
#include "perfcounter.h"

namespace {

bool IsProcessId(uint64_t a_u64ProcessId)
{
    return a_u64ProcessId != 0 && a_u64ProcessId <= INT_MAX;
}

} // namespace

EOSSTS OsPlatProcessOpen(uint64_t a_u64ProcessId, int *a_plFd)
{
    if (!IsProcessId(a_u64ProcessId) || a_plFd == nullptr) {
        return OsPlatStsFromErrno(EINVAL);
    }
    // glibc 2.36 declares pidfd_open without C linkage, so call the kernel directly.
    int lFd = static_cast<int>(syscall(SYS_pidfd_open, static_cast<pid_t>(a_u64ProcessId), 0));
    if (lFd < 0) {
        return OsPlatStsFromErrno(errno);
    }
    *a_plFd = lFd;
    return OS_STS_SUCCESS;
}

void OsPlatProcessClose(int a_lFd)
{
    if (a_lFd >= 0) {
        close(a_lFd);
    }
}

EOSSTS OsPlatProcessWaitEnd(int a_lFd, int64_t a_s64TimeoutMs)
{
    int64_t s64Deadline = a_s64TimeoutMs < 0 ? -1 : OsPlatMonotonicMs() + a_s64TimeoutMs;
    for (;;) {
        int lTimeout = s64Deadline < 0
                           ? -1
                           : static_cast<int>(std::clamp<int64_t>(s64Deadline - OsPlatMonotonicMs(), 0, INT_MAX));
        pollfd pfd{a_lFd, POLLIN, 0};
        int lReady = poll(&pfd, 1, lTimeout);
        if (lReady > 0) {
            return OS_STS_SUCCESS;
        }
        if (lReady == 0) {
            return OS_STS_TIMEOUT;
        }
        if (errno != EINTR) {
            return OsPlatStsFromErrno(errno);
        }
    }
}

bool OsPlatProcessExists(uint64_t a_u64ProcessId)
{
    if (!IsProcessId(a_u64ProcessId)) {
        return false;
    }
    return kill(static_cast<pid_t>(a_u64ProcessId), 0) == 0 || errno == EPERM;
}
