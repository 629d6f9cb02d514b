#include <mutex>

#include "os_coslog.h"
#include "os_cossync.h"
#include "os_costhread.h"
#include "usb/monitor/os_cosmonitorcache.h"
#include "usb/monitor/os_cosmonitorcacheimpl.h"
#include "usb/session/os_cosusbnew.h"

namespace {

// A thread that will not end is waited for on, logged, never killed.
constexpr int32_t kStopPatienceMs = 70000;

} // namespace

void COsMonitorCache::ReconnectionStart()
{
    OS_LOG(OS_LOGLEVEL_ERROR, "usbpnp>>> the reconnection thread is not available yet...");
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
