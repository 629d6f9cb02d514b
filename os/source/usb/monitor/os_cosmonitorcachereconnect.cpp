#include <mutex>

#include "os_coscfg.h"
#include "os_coslog.h"
#include "os_cossync.h"
#include "os_costhread.h"
#include "os_costime.h"
#include "usb/monitor/os_cosmonitorcache.h"
#include "usb/monitor/os_cosmonitorcacheimpl.h"
#include "usb/session/os_cosusbnew.h"
#include "usb/session/os_cosusbwait.h"

namespace {

// A thread that will not end is waited for on, logged, never killed.
constexpr int32_t kStopPatienceMs = 70000;
constexpr int32_t kButtonsLookMs = 10000;
constexpr int32_t kWaitForWakeUp = -1;

// Read each time, so that a changed setting counts at the next wait; a
// negative one waits not at all.
int32_t Setting(int32_t a_lTag)
{
    int32_t lValue = OsCfgLong(a_lTag, 0, 10);
    return lValue > 0 ? lValue : 0;
}

bool StopAsked(COsThread *a_posthread)
{
    return a_posthread->GetStopMode() != OS_THREADSTOPMODE_RUN;
}

} // namespace

void COsMonitorCache::ReconnectionStart()
{
    COsMonitorCacheImpl *posimpl = m_posmonitorcacheimpl;
    if (posimpl == nullptr || OsCfgLong(OS_CFGTAG_FORCERECONENCTIONSTART, 0, 10) == 0) {
        return;
    }
    OsSyncSpinLock(&posimpl->m_u32ReconnectionLock);
    COsThread *posthread = nullptr;
    {
        std::lock_guard<std::mutex> lock(OsMonitorCacheLiveMutex());
        if (posimpl->m_posthread == nullptr) {
            posthread = OsUsbNew<COsThread>("COsThread");
            posimpl->m_posthread = posthread;
        }
    }
    if (posthread != nullptr) {
        posimpl->m_blThreadStarted = 0;
        if (posthread->Start("reconnectionthread", ReconnectionThreadProc, this) != OS_STS_SUCCESS) {
            OS_LOG(OS_LOGLEVEL_ERROR, "Start failed...");
        }
        // The thread's first pass comes soon; a thread that ended before it
        // never comes.
        while (posimpl->m_blThreadStarted.load() == 0 && posthread->GetState() == OS_THREADSTATE_RUNNING) {
            OsSleep(0);
        }
    }
    OsSyncSpinUnlock(&posimpl->m_u32ReconnectionLock);
}

// The pointer leaves the entry under the live-entry lock, so that the
// connection-change callback never wakes a thread being deleted.
bool COsMonitorCache::ReconnectionStop()
{
    COsMonitorCacheImpl *posimpl = m_posmonitorcacheimpl;
    if (posimpl == nullptr) {
        return false;
    }
    OsSyncSpinLock(&posimpl->m_u32ReconnectionLock);
    COsThread *posthread = nullptr;
    {
        std::lock_guard<std::mutex> lock(OsMonitorCacheLiveMutex());
        posthread = posimpl->m_posthread;
        posimpl->m_posthread = nullptr;
    }
    bool blHad = posthread != nullptr;
    if (blHad) {
        posthread->Stop(0, kStopPatienceMs);
        OsUsbDelete(&posthread);
    }
    OsSyncSpinUnlock(&posimpl->m_u32ReconnectionLock);
    return blHad;
}

uint32_t COsMonitorCache::ReconnectionThreadProc(COsThread *a_posthread)
{
    if (a_posthread == nullptr) {
        OS_LOG(OS_LOGLEVEL_ERROR, "a_pvArg is NULL...");
        return 0;
    }
    auto *posmonitorcache = static_cast<COsMonitorCache *>(a_posthread->GetData());
    if (posmonitorcache == nullptr) {
        OS_LOG(OS_LOGLEVEL_ERROR, "Thread arg is NULL...");
        a_posthread->Exit();
        return 0;
    }
    posmonitorcache->ReconnectionThread(a_posthread);
    a_posthread->Exit();
    return 0;
}

// Every wait is on the thread's stop event, which a stop request and the
// library's report of a scanner gone both set; only the stop mode tells
// them apart.
void COsMonitorCache::ReconnectionThread(COsThread *a_posthread)
{
    COsMonitorCacheImpl *posimpl = m_posmonitorcacheimpl;
    int32_t lPending = 0;
    int32_t lFailures = 0;
    bool blButtons = OsMonitorCacheButtonsExist(posimpl->m_szDevice);
    for (;;) {
        if (lPending == 0 && posimpl->m_blThreadStarted.exchange(1) == 0) {
            OsUsbWait(Setting(OS_CFGTAG_FORCENETINITIALIZEBUTTONCHANGINGWIRES), nullptr, a_posthread);
            if (StopAsked(a_posthread)) {
                return;
            }
        } else if (lPending != 0) {
            if (lPending == kWaitForWakeUp) {
                while (blButtons && OsUsbWait(kButtonsLookMs, nullptr, a_posthread) && !StopAsked(a_posthread) &&
                       OsMonitorCacheButtonsExist(posimpl->m_szDevice)) {
                }
            } else {
                OsUsbWait(lPending, nullptr, a_posthread);
            }
            blButtons = OsMonitorCacheButtonsExist(posimpl->m_szDevice);
            OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "event>>> ReconnectionThread waking up...<%d>", blButtons ? 1 : 0);
            CleanupButtonMonitoring(nullptr);
            if (StopAsked(a_posthread)) {
                return;
            }
            OsUsbWait(Setting(OS_CFGTAG_FORCENETINITIALIZEBUTTONMONITORINGDELAY), nullptr, a_posthread);
            if (StopAsked(a_posthread)) {
                return;
            }
        }
        int32_t lDelay = kWaitForWakeUp;
        bool blResult = Initialize(&lDelay, a_posthread);
        blButtons = blButtons && blResult;
        if (StopAsked(a_posthread)) {
            return;
        }
        lPending = NextWait(blResult, lDelay, &lFailures);
    }
}

// A retry asked for is kept apart from failures, which are counted against
// the delay setting's value, as the configuration has always read it.
int32_t COsMonitorCache::NextWait(bool a_blResult, int32_t a_lDelay, int32_t *a_plFailures)
{
    if (a_blResult) {
        *a_plFailures = 0;
        return kWaitForWakeUp;
    }
    if (a_lDelay != 0) {
        *a_plFailures = 0;
        CleanupButtonMonitoring(nullptr);
        return a_lDelay;
    }
    int32_t lLimit = Setting(OS_CFGTAG_FORCENETINITIALIZEBUTTONMONITORINGDELAY);
    if (++*a_plFailures > lLimit) {
        OS_LOG(OS_LOGLEVEL_ERROR, "event>>> COsMonitorCache::ReconnectionThread: failed on InitializeButtonMonitoring, "
                                  "we hit our retry limit...");
        return kWaitForWakeUp;
    }
    OS_LOG(OS_LOGLEVEL_ERROR, "event>>> COsMonitorCache::ReconnectionThread: failed on InitializeButtonMonitoring, "
                              "we'll try again soon...");
    return lLimit;
}
