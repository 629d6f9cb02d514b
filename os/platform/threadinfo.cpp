/*
 * Caches each thread's kernel id in thread-local storage and clears that cache in a forked child
 * through a fork handler. It also probes whether an id belongs to a live thread of this process.
 */
#include "threadinfo.h"

#include <cerrno>
#include <csignal>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {
thread_local uint64_t t_u64Tid = 0;

// A forked child inherits the forking thread's cached id; it must ask again.
void ForgetTidInChild()
{
    t_u64Tid = 0;
}
}

uint64_t OsPlatGetCurrentThreadId()
{
    // The handler is registered once, on the first call, through the static's thread-safe
    // initialisation.
    static const int s_lAtFork = pthread_atfork(nullptr, nullptr, ForgetTidInChild);
    (void)s_lAtFork;
    if (t_u64Tid == 0) {
        t_u64Tid = static_cast<uint64_t>(gettid());
    }
    return t_u64Tid;
}

uint64_t OsPlatGetCurrentProcessId()
{
    return static_cast<uint64_t>(getpid());
}

bool OsPlatThreadExists(uint64_t a_u64ThreadId)
{
    if (a_u64ThreadId == 0 || a_u64ThreadId > INT32_MAX) {
        return false;
    }
    long lResult = syscall(SYS_tgkill, getpid(), static_cast<pid_t>(a_u64ThreadId), 0);
    // Signal 0 only checks delivery. Any error other than ESRCH, such as EPERM, still means the
    // thread exists.
    return lResult == 0 || errno != ESRCH;
}
