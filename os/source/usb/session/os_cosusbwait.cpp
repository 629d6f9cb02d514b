/*
 * Carries out the session wait declared in the header. A call goes to the substitute wait when one
 * is installed, and otherwise to the real wait. The real wait picks the simplest primitive for
 * what it was given: a plain sleep, the thread's own stop wait, a handle wait, or, when both a
 * handle and a stop can end it, a loop of short handle waits that looks at the stop between them.
 */
#include "os_cosusbwait.h"

#include <algorithm>
#include <atomic>
#include <chrono>

#include "handle.h"
#include "os_costhread.h"
#include "os_costime.h"
#include "os_types.h"

namespace {

// A thread's stop cannot share one wait with a handle, so a wait on both
// looks at the stop between slices of this length.
constexpr int32_t kSliceMs = 100;

// The installed substitute, or null for the real wait; it is atomic so that installing one and
// loading it from another thread do not race.
std::atomic<PFNOSUSBWAIT> s_pfnWait{nullptr};

// A null thread never asks for a stop; any stop mode other than 1 counts as a request.
bool StopAsked(COsThread *a_posthread)
{
    return a_posthread != nullptr && a_posthread->GetStopMode() != 1;
}

// Measures against a fixed end point instead of counting slices, so time spent outside the handle
// wait still counts: 250 ms gives waits of 100, 100 and about 50 ms. Any status from the handle
// other than a timeout, a failed wait included, ends the wait with false.
bool WaitHandleAndStop(int32_t a_lMilliseconds, OsPlatHandle *a_hWake, COsThread *a_posthread)
{
    using Clock = std::chrono::steady_clock;
    Clock::time_point tEnd = Clock::now() + std::chrono::milliseconds(a_lMilliseconds);
    for (int64_t s64Left = a_lMilliseconds; s64Left > 0;
         s64Left = std::chrono::duration_cast<std::chrono::milliseconds>(tEnd - Clock::now()).count()) {
        if (StopAsked(a_posthread)) {
            return false;
        }
        EOSSTS eossts = OsPlatHandleWait(a_hWake, std::min<int64_t>(s64Left, kSliceMs));
        if (eossts != OS_STS_TIMEOUT) {
            return false;
        }
    }
    return true;
}

bool RealWait(int32_t a_lMilliseconds, OsPlatHandle *a_hWake, COsThread *a_posthread)
{
    // A time of 0 or less returns true at once, without looking at the handle or the stop.
    if (a_lMilliseconds <= 0) {
        return true;
    }
    if (a_hWake == nullptr && a_posthread == nullptr) {
        OsSleep(a_lMilliseconds);
        return true;
    }
    if (a_hWake == nullptr) {
        return a_posthread->WaitForStop(a_lMilliseconds) == OS_STS_TIMEOUT;
    }
    if (a_posthread == nullptr) {
        return OsPlatHandleWait(a_hWake, a_lMilliseconds) == OS_STS_TIMEOUT;
    }
    return WaitHandleAndStop(a_lMilliseconds, a_hWake, a_posthread);
}

} // namespace

// A substitute gets every argument unchanged, a time of 0 or less included, so it decides for
// itself how to treat those.
bool OsUsbWait(int32_t a_lMilliseconds, OsPlatHandle *a_hWake, COsThread *a_posthread)
{
    PFNOSUSBWAIT pfnWait = s_pfnWait.load();
    return pfnWait != nullptr ? pfnWait(a_lMilliseconds, a_hWake, a_posthread)
                              : RealWait(a_lMilliseconds, a_hWake, a_posthread);
}

void OsUsbSetWait(PFNOSUSBWAIT a_pfnWait)
{
    s_pfnWait.store(a_pfnWait);
}
