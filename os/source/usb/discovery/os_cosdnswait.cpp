/*
 * Sends every discovery wait through one hook. When a function is set with OsDnsSetWait, both
 * waits call it. Otherwise they sleep, wait on the given event, or wait on the thread's stop
 * event.
 */
#include "os_cosdnswait.h"

#include <atomic>

#include "event.h"
#include "os_costhread.h"
#include "os_costime.h"
#include "os_types.h"

namespace {

std::atomic<PFNOSDNSWAIT> s_pfnWait{nullptr};

bool RealWait(int32_t a_lMilliseconds, OsPlatEvent *a_peventWake)
{
    if (a_lMilliseconds <= 0) {
        return true;
    }
    if (a_peventWake == nullptr) {
        OsSleep(a_lMilliseconds);
        return true;
    }
    // Any status other than a timeout, an error included, counts as woken.
    return OsPlatEventWait(a_peventWake, a_lMilliseconds) == OS_STS_TIMEOUT;
}

} // namespace

bool OsDnsWait(int32_t a_lMilliseconds, OsPlatEvent *a_peventWake)
{
    PFNOSDNSWAIT pfnWait = s_pfnWait.load();
    return pfnWait != nullptr ? pfnWait(a_lMilliseconds, a_peventWake) : RealWait(a_lMilliseconds, a_peventWake);
}

bool OsDnsWaitStop(int32_t a_lMilliseconds, COsThread *a_posthread)
{
    PFNOSDNSWAIT pfnWait = s_pfnWait.load();
    if (pfnWait != nullptr) {
        // The hook is given only the time, never the thread, so the stop event plays no part in
        // its wait.
        return pfnWait(a_lMilliseconds, nullptr);
    }
    if (a_lMilliseconds <= 0) {
        return true;
    }
    return a_posthread->WaitForStop(a_lMilliseconds) == OS_STS_TIMEOUT;
}

void OsDnsSetWait(PFNOSDNSWAIT a_pfnWait)
{
    s_pfnWait.store(a_pfnWait);
}
