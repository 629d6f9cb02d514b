/*
 * Wraps an eventfd counter as an event: setting adds 1 to the counter, waiting polls it for
 * readability, and an auto-reset wait consumes the signal by reading the counter back to zero.
 * Only reset empties a manual-reset event.
 */
#include "event.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "lasterror.h"
#include "perfcounter.h"

struct OsPlatEvent {
    int lFd;
    uint8_t blManualReset;
};

namespace {

// Reads the counter to zero; false when another waiter emptied it first.
bool Drain(int a_lFd)
{
    eventfd_t value = 0;
    return eventfd_read(a_lFd, &value) == 0;
}

int PollTimeout(int64_t a_s64Deadline)
{
    if (a_s64Deadline < 0) {
        return -1;
    }
    return static_cast<int>(std::clamp<int64_t>(a_s64Deadline - OsPlatMonotonicMs(), 0, INT_MAX));
}

} // namespace

EOSSTS OsPlatEventCreate(uint8_t a_blManualReset, uint8_t a_blInitialState, OsPlatEvent **a_ppevent)
{
    if (a_ppevent == nullptr) {
        return OsPlatStsFromErrno(EINVAL);
    }
    // An initial count of 1 starts the event signalled; EFD_NONBLOCK lets Drain return false on an
    // empty counter instead of blocking.
    int lFd = eventfd(a_blInitialState != 0 ? 1 : 0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (lFd < 0) {
        return OsPlatStsFromErrno(errno);
    }
    *a_ppevent = new OsPlatEvent{lFd, static_cast<uint8_t>(a_blManualReset != 0)};
    return OS_STS_SUCCESS;
}

void OsPlatEventClose(OsPlatEvent *a_pevent)
{
    if (a_pevent == nullptr) {
        return;
    }
    close(a_pevent->lFd);
    delete a_pevent;
}

EOSSTS OsPlatEventSet(OsPlatEvent *a_pevent)
{
    if (a_pevent == nullptr) {
        return OsPlatStsFromErrno(EINVAL);
    }
    // A read empties the whole count, so three sets before a wait still wake only one auto-reset
    // waiter.
    return eventfd_write(a_pevent->lFd, 1) == 0 ? OS_STS_SUCCESS : OsPlatStsFromErrno(errno);
}

EOSSTS OsPlatEventReset(OsPlatEvent *a_pevent)
{
    if (a_pevent == nullptr) {
        return OsPlatStsFromErrno(EINVAL);
    }
    // An already-empty counter makes Drain fail, which still counts as a successful reset.
    Drain(a_pevent->lFd);
    return OS_STS_SUCCESS;
}

EOSSTS OsPlatEventWait(OsPlatEvent *a_pevent, int64_t a_s64TimeoutMs)
{
    if (a_pevent == nullptr) {
        return OsPlatStsFromErrno(EINVAL);
    }
    // The deadline is fixed once, so EINTR retries and lost drains do not stretch the total wait.
    int64_t s64Deadline = a_s64TimeoutMs < 0 ? -1 : OsPlatMonotonicMs() + a_s64TimeoutMs;
    for (;;) {
        pollfd pfd{a_pevent->lFd, POLLIN, 0};
        int lReady = poll(&pfd, 1, PollTimeout(s64Deadline));
        if (lReady < 0 && errno != EINTR) {
            return OsPlatStsFromErrno(errno);
        }
        // When another waiter drained the counter first, the loop polls again for the time left.
        if (lReady > 0 && (a_pevent->blManualReset != 0 || Drain(a_pevent->lFd))) {
            return OS_STS_SUCCESS;
        }
        if (lReady == 0) {
            return OS_STS_TIMEOUT;
        }
    }
}

int OsPlatEventGetFd(const OsPlatEvent *a_pevent)
{
    return a_pevent != nullptr ? a_pevent->lFd : -1;
}
