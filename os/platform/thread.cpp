/*
 * Wraps pthreads for the library's thread handle and adds sleeping, futex waits on a word and
 * 64-bit affinity masks. OsPlatThreadCreate allocates the thread record and hands it to the new
 * thread. That thread stores the procedure's exit code and then sets its ended flag, and
 * OsPlatThreadJoin frees the record after the join. Affinity calls convert between a uint64_t mask
 * and a cpu_set_t and keep processors 0 to 63 only.
 */
#include "thread.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <ctime>
#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "lasterror.h"

// One record per created thread; it stays valid until the single OsPlatThreadJoin that frees it.
struct OsPlatThread {
    pthread_t thread;
    OsPlatThreadProc pfnProc;
    void *pvArg;
    std::atomic<uint32_t> u32ExitCode;
    std::atomic<bool> blEnded;
};

namespace {

constexpr int kMaskBits = 64;

void *ThreadStart(void *a_pvArg)
{
    auto *pthread = static_cast<OsPlatThread *>(a_pvArg);
    pthread->u32ExitCode.store(pthread->pfnProc(pthread->pvArg), std::memory_order_relaxed);
    // The release store publishes the exit code written above: a reader whose acquire load sees
    // blEnded also sees the code.
    pthread->blEnded.store(true, std::memory_order_release);
    return nullptr;
}

uint64_t MaskFromSet(const cpu_set_t &a_cpuset)
{
    uint64_t u64Mask = 0;
    for (int i = 0; i < kMaskBits; ++i) {
        if (CPU_ISSET(i, &a_cpuset)) {
            u64Mask |= 1ULL << i;
        }
    }
    return u64Mask;
}

} // namespace

EOSSTS OsPlatThreadCreate(OsPlatThreadProc a_pfnProc, void *a_pvArg, OsPlatThread **a_ppthread)
{
    if (a_pfnProc == nullptr || a_ppthread == nullptr) {
        return OsPlatStsFromErrno(EINVAL);
    }
    auto *pthread = new OsPlatThread{};
    pthread->pfnProc = a_pfnProc;
    pthread->pvArg = a_pvArg;
    int lResult = pthread_create(&pthread->thread, nullptr, ThreadStart, pthread);
    if (lResult != 0) {
        delete pthread;
        // pthread_create returns its error number instead of setting errno, so lResult is mapped
        // directly.
        return OsPlatStsFromErrno(lResult);
    }
    *a_ppthread = pthread;
    return OS_STS_SUCCESS;
}

bool OsPlatThreadHasEnded(const OsPlatThread *a_pthread)
{
    // A null thread counts as ended.
    return a_pthread == nullptr || a_pthread->blEnded.load(std::memory_order_acquire);
}

uint32_t OsPlatThreadGetExitCode(const OsPlatThread *a_pthread)
{
    return a_pthread != nullptr ? a_pthread->u32ExitCode.load(std::memory_order_relaxed) : 0;
}

void OsPlatThreadJoin(OsPlatThread *a_pthread)
{
    if (a_pthread == nullptr) {
        return;
    }
    // The join comes before the delete because the new thread reads and writes the record until it
    // returns.
    pthread_join(a_pthread->thread, nullptr);
    delete a_pthread;
}

bool OsPlatThreadIsCurrent(const OsPlatThread *a_pthread)
{
    return a_pthread != nullptr && pthread_equal(a_pthread->thread, pthread_self()) != 0;
}

void OsPlatSleep(uint32_t a_u32Milliseconds)
{
    if (a_u32Milliseconds == 0) {
        sched_yield();
        return;
    }
    timespec ts{static_cast<time_t>(a_u32Milliseconds / 1000), static_cast<long>(a_u32Milliseconds % 1000) * 1000000L};
    // When a signal interrupts it, nanosleep writes the time left into ts, so the loop sleeps only
    // the remainder.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

// Elsewhere the spin simply goes on without a hint.
void OsPlatCpuPause()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield" ::: "memory");
#endif
}

// Not FUTEX_PRIVATE_FLAG: a word in shared memory is slept on from other processes.
void OsPlatWordWait(uint32_t *a_pu32Word, uint32_t a_u32Expected, int64_t a_s64TimeoutMs)
{
    // The time-out is relative: 1500 ms becomes 1 s plus 500,000,000 ns. The syscall's result is
    // not examined, and callers recheck the word.
    timespec ts{static_cast<time_t>(a_s64TimeoutMs / 1000), static_cast<long>(a_s64TimeoutMs % 1000) * 1000000L};
    syscall(SYS_futex, a_pu32Word, FUTEX_WAIT, a_u32Expected, a_s64TimeoutMs < 0 ? nullptr : &ts, nullptr, 0);
}

void OsPlatWordWake(uint32_t *a_pu32Word, uint32_t a_u32Count)
{
    // FUTEX_WAKE takes an int count, so larger requests are cut to INT_MAX.
    syscall(SYS_futex, a_pu32Word, FUTEX_WAKE, std::min<uint32_t>(a_u32Count, INT_MAX), nullptr, nullptr, 0);
}

uint32_t OsPlatProcessorCount()
{
    long lCount = sysconf(_SC_NPROCESSORS_ONLN);
    return lCount > 0 ? static_cast<uint32_t>(lCount) : 1;
}

uint64_t OsPlatAffinityProcess()
{
    uint64_t u64Mask = 0;
    return OsPlatAffinityGet(0, &u64Mask) == OS_STS_SUCCESS ? u64Mask : 0;
}

uint64_t OsPlatAffinitySystem()
{
    uint32_t u32Count = OsPlatProcessorCount();
    // This uses the same count-to-mask rule as the system info code: 4 online processors give 0xF,
    // and 64 or more give all ones.
    return u32Count >= kMaskBits ? ~0ULL : (1ULL << u32Count) - 1;
}

EOSSTS OsPlatAffinitySet(uint64_t a_u64ThreadId, uint64_t a_u64Mask)
{
    cpu_set_t cpuset;
    CPU_ZERO(&cpuset);
    for (int i = 0; i < kMaskBits; ++i) {
        if ((a_u64Mask >> i) & 1ULL) {
            CPU_SET(i, &cpuset);
        }
    }
    // The id is a kernel thread id, and 0 means the calling thread.
    if (sched_setaffinity(static_cast<pid_t>(a_u64ThreadId), sizeof(cpuset), &cpuset) != 0) {
        return OsPlatStsFromErrno(errno);
    }
    return OS_STS_SUCCESS;
}

EOSSTS OsPlatAffinityGet(uint64_t a_u64ThreadId, uint64_t *a_pu64Mask)
{
    cpu_set_t cpuset;
    CPU_ZERO(&cpuset);
    if (a_pu64Mask == nullptr) {
        return OsPlatStsFromErrno(EINVAL);
    }
    if (sched_getaffinity(static_cast<pid_t>(a_u64ThreadId), sizeof(cpuset), &cpuset) != 0) {
        return OsPlatStsFromErrno(errno);
    }
    *a_pu64Mask = MaskFromSet(cpuset);
    return OS_STS_SUCCESS;
}
