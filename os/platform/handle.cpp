/*
 * Wraps unnamed events, named objects, process descriptors and threads in one tagged record, so
 * that any mix can be waited on. Each creator gets its object from the lower layer first and
 * allocates the record only on success, so a failure leaves nothing to close. OsPlatHandleWait
 * dispatches on the kind. OsPlatHandleWaitFd puts every handle's descriptor into one poll and
 * tests handles without one by a zero wait each round. OsPlatHandleWaitAny builds on WaitFd and,
 * when some handle lacks a descriptor, sleeps on the first handle between rounds.
 */
#include "handle.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <poll.h>

#include "event.h"
#include "lasterror.h"
#include "namedobject.h"
#include "perfcounter.h"
#include "process.h"

// A kind tag plus one member per kind. Only the member for eosplathandle's kind is set; the others
// stay null, or -1 for the descriptor, as NewHandle leaves them.
struct OsPlatHandle {
    uint32_t eosplathandle;
    OsPlatEvent *pevent;
    OsPlatNamedObject *pnamed;
    int lProcessFd;
    OsPlatThread *pthread;
};

namespace {

// A wait on several handles tries each in turn and sleeps this long between rounds.
constexpr uint32_t kPollStepMs = 2;

OsPlatHandle *NewHandle(uint32_t a_eosplathandle)
{
    // The record is zero-filled, then the process descriptor is set to -1, since 0 is a valid
    // descriptor and OsPlatHandleGetFd would report it.
    auto *h = new OsPlatHandle{};
    h->eosplathandle = a_eosplathandle;
    h->lProcessFd = -1;
    return h;
}

EOSSTS WaitThread(const OsPlatThread *a_pthread, int64_t a_s64TimeoutMs)
{
    // -1 stands for no limit; any other value becomes an absolute deadline. A zero time-out tests
    // once: if the thread has not ended, the deadline is already reached.
    int64_t s64Deadline = a_s64TimeoutMs < 0 ? -1 : OsPlatMonotonicMs() + a_s64TimeoutMs;
    while (!OsPlatThreadHasEnded(a_pthread)) {
        if (s64Deadline >= 0 && OsPlatMonotonicMs() >= s64Deadline) {
            return OS_STS_TIMEOUT;
        }
        OsPlatSleep(kPollStepMs);
    }
    return OS_STS_SUCCESS;
}

// What one poll of a fd wait may sleep: the time left (-1 without limit),
// or one step while a handle without a descriptor must be tested by hand.
int PollSlice(int64_t a_s64Left, bool a_blStep)
{
    if (a_blStep) {
        // A handle without a descriptor must be tested by hand, so each poll sleeps at most one
        // step. Example: 7 ms left sleeps 2, 1 ms left sleeps 1, and no limit sleeps 2.
        return static_cast<int>(a_s64Left < 0 ? kPollStepMs : std::min<int64_t>(a_s64Left, kPollStepMs));
    }
    // With descriptors only, the poll sleeps the whole time left, capped at INT_MAX. -1 stays -1
    // so poll waits without limit, and 0 makes it return at once.
    return static_cast<int>(std::min<int64_t>(a_s64Left, INT_MAX));
}

bool EveryHandleHasFd(OsPlatHandle *const *a_ah, size_t a_sizetCount)
{
    // Events and processes give a descriptor; named objects and threads give -1.
    return std::all_of(a_ah, a_ah + a_sizetCount, [](const OsPlatHandle *a_h) { return OsPlatHandleGetFd(a_h) >= 0; });
}

} // namespace

EOSSTS OsPlatHandleCreateEvent(uint8_t a_blManualReset, uint8_t a_blInitialState, OsPlatHandle **a_ph)
{
    OsPlatEvent *pevent = nullptr;
    EOSSTS eossts = OsPlatEventCreate(a_blManualReset, a_blInitialState, &pevent);
    if (eossts != OS_STS_SUCCESS) {
        return eossts;
    }
    *a_ph = NewHandle(OS_PLATHANDLE_EVENT);
    (*a_ph)->pevent = pevent;
    return OS_STS_SUCCESS;
}

EOSSTS OsPlatHandleCreateNamed(uint32_t a_eosplatnamed, const char *a_szName, uint8_t a_blManualReset,
                               uint8_t a_blInitialState, OsPlatHandle **a_ph, uint8_t *a_pblExisted)
{
    OsPlatNamedObject *pnamed = nullptr;
    EOSSTS eossts =
        OsPlatNamedObjectCreate(a_eosplatnamed, a_szName, a_blManualReset, a_blInitialState, &pnamed, a_pblExisted);
    if (eossts != OS_STS_SUCCESS) {
        return eossts;
    }
    *a_ph = NewHandle(OS_PLATHANDLE_NAMED);
    (*a_ph)->pnamed = pnamed;
    return OS_STS_SUCCESS;
}

EOSSTS OsPlatHandleOpenNamed(uint32_t a_eosplatnamed, const char *a_szName, OsPlatHandle **a_ph)
{
    OsPlatNamedObject *pnamed = nullptr;
    EOSSTS eossts = OsPlatNamedObjectOpen(a_eosplatnamed, a_szName, &pnamed);
    if (eossts != OS_STS_SUCCESS) {
        return eossts;
    }
    *a_ph = NewHandle(OS_PLATHANDLE_NAMED);
    (*a_ph)->pnamed = pnamed;
    return OS_STS_SUCCESS;
}

EOSSTS OsPlatHandleOpenProcess(uint64_t a_u64ProcessId, OsPlatHandle **a_ph)
{
    int lFd = -1;
    EOSSTS eossts = OsPlatProcessOpen(a_u64ProcessId, &lFd);
    if (eossts != OS_STS_SUCCESS) {
        return eossts;
    }
    *a_ph = NewHandle(OS_PLATHANDLE_PROCESS);
    (*a_ph)->lProcessFd = lFd;
    return OS_STS_SUCCESS;
}

EOSSTS OsPlatHandleCreateThread(OsPlatThreadProc a_pfnProc, void *a_pvArg, OsPlatHandle **a_ph)
{
    OsPlatThread *pthread = nullptr;
    EOSSTS eossts = OsPlatThreadCreate(a_pfnProc, a_pvArg, &pthread);
    if (eossts != OS_STS_SUCCESS) {
        return eossts;
    }
    *a_ph = NewHandle(OS_PLATHANDLE_THREAD);
    (*a_ph)->pthread = pthread;
    return OS_STS_SUCCESS;
}

void OsPlatHandleClose(OsPlatHandle *a_h)
{
    if (a_h == nullptr) {
        return;
    }
    // Every member is passed to its close, used or not. The record is deleted last, after the
    // join, which may block until the thread ends.
    OsPlatEventClose(a_h->pevent);
    OsPlatNamedObjectClose(a_h->pnamed);
    OsPlatProcessClose(a_h->lProcessFd);
    OsPlatThreadJoin(a_h->pthread);
    delete a_h;
}

uint32_t OsPlatHandleGetKind(const OsPlatHandle *a_h)
{
    return a_h != nullptr ? a_h->eosplathandle : 0;
}

OsPlatThread *OsPlatHandleGetThread(const OsPlatHandle *a_h)
{
    return a_h != nullptr ? a_h->pthread : nullptr;
}

int OsPlatHandleGetFd(const OsPlatHandle *a_h)
{
    if (a_h == nullptr) {
        return -1;
    }
    // An event's descriptor comes from the event. Every other kind falls to lProcessFd, which is
    // -1 for named objects and threads.
    return a_h->pevent != nullptr ? OsPlatEventGetFd(a_h->pevent) : a_h->lProcessFd;
}

EOSSTS OsPlatHandleSetEvent(OsPlatHandle *a_h)
{
    // A null handle has kind 0 and falls to the default case, so it gets EINVAL's status and is
    // never dereferenced.
    switch (OsPlatHandleGetKind(a_h)) {
    case OS_PLATHANDLE_EVENT:
        return OsPlatEventSet(a_h->pevent);
    case OS_PLATHANDLE_NAMED:
        return OsPlatNamedObjectSet(a_h->pnamed);
    default:
        return OsPlatStsFromErrno(EINVAL);
    }
}

EOSSTS OsPlatHandleResetEvent(OsPlatHandle *a_h)
{
    switch (OsPlatHandleGetKind(a_h)) {
    case OS_PLATHANDLE_EVENT:
        return OsPlatEventReset(a_h->pevent);
    case OS_PLATHANDLE_NAMED:
        return OsPlatNamedObjectReset(a_h->pnamed);
    default:
        return OsPlatStsFromErrno(EINVAL);
    }
}

EOSSTS OsPlatHandleReleaseMutex(OsPlatHandle *a_h)
{
    // Only a named object can be released; whether it is a mutex is left to
    // OsPlatNamedObjectRelease.
    if (OsPlatHandleGetKind(a_h) != OS_PLATHANDLE_NAMED) {
        return OsPlatStsFromErrno(EINVAL);
    }
    return OsPlatNamedObjectRelease(a_h->pnamed);
}

EOSSTS OsPlatHandleWait(OsPlatHandle *a_h, int64_t a_s64TimeoutMs)
{
    switch (OsPlatHandleGetKind(a_h)) {
    case OS_PLATHANDLE_EVENT:
        return OsPlatEventWait(a_h->pevent, a_s64TimeoutMs);
    case OS_PLATHANDLE_NAMED:
        return OsPlatNamedObjectWait(a_h->pnamed, a_s64TimeoutMs);
    case OS_PLATHANDLE_PROCESS:
        return OsPlatProcessWaitEnd(a_h->lProcessFd, a_s64TimeoutMs);
    case OS_PLATHANDLE_THREAD:
        return WaitThread(a_h->pthread, a_s64TimeoutMs);
    default:
        return OsPlatStsFromErrno(EINVAL);
    }
}

EOSSTS OsPlatHandleWaitAny(OsPlatHandle *const *a_ah, size_t a_sizetCount, int64_t a_s64TimeoutMs,
                           size_t *a_psizetIndex)
{
    // A null list, a count of 0, too many handles or a null index pointer gives EINVAL's status
    // and no wait.
    if (a_ah == nullptr || a_sizetCount == 0 || a_sizetCount > OS_PLAT_WAITFD_HANDLES || a_psizetIndex == nullptr) {
        return OsPlatStsFromErrno(EINVAL);
    }
    // A single handle needs no polling, so its own wait is used, with index 0.
    if (a_sizetCount == 1) {
        *a_psizetIndex = 0;
        return OsPlatHandleWait(a_ah[0], a_s64TimeoutMs);
    }
    // Where every handle has a descriptor, one poll sleeps on them all.
    // Otherwise one poll looks at the descriptors, the rest are tried by
    // hand, and the wait sleeps on the first handle between rounds.
    bool blOnePoll = EveryHandleHasFd(a_ah, a_sizetCount);
    int64_t s64Deadline = a_s64TimeoutMs < 0 ? -1 : OsPlatMonotonicMs() + a_s64TimeoutMs;
    for (;;) {
        size_t sizetIndex = 0;
        short sRevents = 0;
        // With descriptors everywhere, the whole time-out goes to one WaitFd call. Otherwise
        // WaitFd only takes a zero-time look, hand tests included, because its own time left is
        // then 0.
        EOSSTS eossts = OsPlatHandleWaitFd(-1, 0, a_ah, a_sizetCount, blOnePoll ? a_s64TimeoutMs : 0, &sizetIndex,
                                           &sRevents);
        if (eossts != OS_STS_TIMEOUT || blOnePoll) {
            *a_psizetIndex = sizetIndex > 0 ? sizetIndex - 1 : 0;
            return eossts;
        }
        // Without a limit, one step stands in for the time left. Example: with 5 ms left, the wait
        // sleeps 2 ms on the first handle, then tests every handle again.
        int64_t s64Left = s64Deadline < 0 ? kPollStepMs : s64Deadline - OsPlatMonotonicMs();
        if (s64Left <= 0) {
            return OS_STS_TIMEOUT;
        }
        // Sleeping on the first handle wakes at once when it is signalled,
        // where a blind sleep would add a step to every hand-over.
        eossts = OsPlatHandleWait(a_ah[0], std::min<int64_t>(s64Left, kPollStepMs));
        // The first handle signalled during the sleep ends the wait at index 0, taken as its own
        // wait takes it.
        if (eossts != OS_STS_TIMEOUT) {
            *a_psizetIndex = 0;
            return eossts;
        }
    }
}

EOSSTS OsPlatHandleWaitFd(int a_lFd, short a_sEvents, OsPlatHandle *const *a_ah, size_t a_sizetCount,
                          int64_t a_s64TimeoutMs, size_t *a_psizetIndex, short *a_psRevents)
{
    // A null list is accepted only with a count of 0.
    if ((a_ah == nullptr && a_sizetCount != 0) || a_sizetCount > OS_PLAT_WAITFD_HANDLES || a_psizetIndex == nullptr ||
        a_psRevents == nullptr) {
        return OsPlatStsFromErrno(EINVAL);
    }
    pollfd apollfd[OS_PLAT_WAITFD_HANDLES + 1] = {};
    // Slot 0 is the caller's descriptor, and poll skips a negative fd, so -1 leaves it out. Handle
    // slots start at 1.
    apollfd[0] = {a_lFd, a_sEvents, 0};
    bool blStep = false;
    for (size_t i = 0; i < a_sizetCount; ++i) {
        apollfd[i + 1] = {OsPlatHandleGetFd(a_ah[i]), POLLIN, 0};
        // Any handle without a descriptor makes every poll a short step, so that handle is still
        // tested each round.
        blStep = blStep || apollfd[i + 1].fd < 0;
    }
    // One deadline for the whole wait, so that a signal does not restart
    // it; the clock is read only for a bounded wait that sleeps.
    int64_t s64Deadline = a_s64TimeoutMs > 0 ? OsPlatMonotonicMs() + a_s64TimeoutMs : 0;
    int64_t s64Left = a_s64TimeoutMs;
    for (;;) {
        for (pollfd &pollfdEntry : apollfd) {
            pollfdEntry.revents = 0;
        }
        // EINTR is not treated as an error: the loop recomputes the time left and polls again.
        if (poll(apollfd, a_sizetCount + 1, PollSlice(s64Left, blStep)) < 0 && errno != EINTR) {
            return OsPlatStsFromErrno(errno);
        }
        // The caller's descriptor is checked first, so it wins over handles that were ready in the
        // same round.
        if (apollfd[0].revents != 0) {
            *a_psizetIndex = 0;
            *a_psRevents = apollfd[0].revents;
            return OS_STS_SUCCESS;
        }
        for (size_t i = 0; i < a_sizetCount; ++i) {
            // A handle with a descriptor is tested only if poll saw it; a handle without one is
            // tested every round.
            if (apollfd[i + 1].fd >= 0 && apollfd[i + 1].revents == 0) {
                continue;
            }
            // Another waiter may have taken the event since poll saw it.
            EOSSTS eossts = OsPlatHandleWait(a_ah[i], 0);
            if (eossts != OS_STS_TIMEOUT) {
                *a_psizetIndex = i + 1;
                *a_psRevents = 0;
                return eossts;
            }
        }
        // A bounded wait counts down to the deadline and stops at 0. A zero time-out ends after
        // one round. A negative one stays negative and never ends here.
        s64Left = a_s64TimeoutMs > 0 ? std::max<int64_t>(s64Deadline - OsPlatMonotonicMs(), 0) : a_s64TimeoutMs;
        if (s64Left == 0) {
            return OS_STS_TIMEOUT;
        }
    }
}

bool OsPlatHandleIsActive(const OsPlatHandle *a_h)
{
    switch (OsPlatHandleGetKind(a_h)) {
    case OS_PLATHANDLE_PROCESS:
        // A zero wait that times out means the process still runs; any other result, failure
        // included, counts as not active.
        return OsPlatProcessWaitEnd(a_h->lProcessFd, 0) == OS_STS_TIMEOUT;
    case OS_PLATHANDLE_THREAD:
        return !OsPlatThreadHasEnded(a_h->pthread);
    default:
        return false;
    }
}
