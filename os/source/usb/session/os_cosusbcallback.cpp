/*
 * Keeps the session's client-callback table and runs its entries. Registration writes entries
 * under a spin lock, lookups copy an entry out under the same lock, and invocation calls the
 * client's function while a thread-local marker names the session. Kinds 1, 4 and 5 are kept per
 * pipe; every other kind uses only the device-level row. ShareSession reads the marker so that a
 * callback which calls into its own session takes no shared hold on the session mutex.
 */
#include "os_cosusbcallback.h"

#include <utility>

#include "os_coslog.h"
#include "os_cossync.h"
#include "usb/devicelist/os_cosusbopen.h"
#include "usb/session/os_cosusbimpl.h"
#include "usb/session/os_cosusbmonitorport.h"

namespace {

// The session whose client callback this thread runs, if any.
thread_local const COsUsbImpl *t_posusbimplCallback = nullptr;

// The kinds stored per pipe; any other kind leaves both loop bounds at OS_USBPIPE_LAST, the
// device-level row.
bool IsPipeKind(int32_t a_eosusbcallback)
{
    return a_eosusbcallback == 1 || a_eosusbcallback == 4 || a_eosusbcallback == OS_USBCALLBACK_IOHOOK;
}

bool IsPipe(int32_t a_eosusbpipe)
{
    return a_eosusbpipe >= OS_USBPIPE_BULKIN && a_eosusbpipe <= OS_USBPIPE_BULKOUTINTERRUPT;
}

bool IsEntry(int32_t a_eosusbpipe, int32_t a_eosusbcallback)
{
    // Bounds the table indices, because CallbackEntry accepts any pipe and kind from its callers.
    return a_eosusbpipe >= 0 && a_eosusbpipe < static_cast<int32_t>(OS_USBCALLBACK_ROWS) && a_eosusbcallback >= 0 &&
           a_eosusbcallback < static_cast<int32_t>(OS_USBCALLBACK_KINDS);
}

} // namespace

EOSSTS COsUsbImpl::RegisterCallback(int32_t a_eosusbpipe, int32_t a_eosusbcallback, OsUsbCallbackFn a_osusbcallbackfn,
                                    void *a_pvUser)
{
    if (a_eosusbcallback <= OS_USBCALLBACK_UNDEFINED || a_eosusbcallback >= OS_USBCALLBACK_LAST) {
        OS_LOG(OS_LOGLEVEL_ERROR, "usb>>> unrecognized a_eosusbcallback...%d", a_eosusbcallback);
        return OS_STS_FAIL;
    }
    OsUsbImplPod *pod = m_posusbimplpod;
    int32_t lFirst = OS_USBPIPE_LAST;
    int32_t lLast = OS_USBPIPE_LAST;
    if (IsPipeKind(a_eosusbcallback)) {
        // A pipe outside the bulk range spreads the entry: kind 1 with pipe -1 writes every row
        // from OS_USBPIPE_BULKIN to OS_USBPIPE_BULKOUTINTERRUPT, while a pipe inside the range
        // writes that row alone.
        lFirst = IsPipe(a_eosusbpipe) ? a_eosusbpipe : OS_USBPIPE_BULKIN;
        lLast = IsPipe(a_eosusbpipe) ? a_eosusbpipe : OS_USBPIPE_BULKOUTINTERRUPT;
    }
    OsSyncSpinLock(&pod->m_u32CallbackSpin);
    for (int32_t lPipe = lFirst; lPipe <= lLast; lPipe++) {
        pod->m_apfnCallback[lPipe][a_eosusbcallback] = a_osusbcallbackfn;
        pod->m_apvCallbackUser[lPipe][a_eosusbcallback] = a_pvUser;
    }
    OsSyncSpinUnlock(&pod->m_u32CallbackSpin);
    // A monitor that reads the service's pnp list reports connections too.
    const OsUsbMonitorPort *posusbmonitorport = OsUsbMonitorPortGet();
    // The monitor port receives only the plain callback member and is updated after the table,
    // outside the spin lock.
    if (a_eosusbcallback == OS_USBCALLBACK_CONNECTIONCHANGED && pod->m_blUseNewPnpList != 0 &&
        pod->m_posmonitor != nullptr && posusbmonitorport != nullptr) {
        posusbmonitorport->pfnSetConnectionCallback(pod->m_posmonitor, a_osusbcallbackfn.pfnCallback, a_pvUser,
                                                    pod->m_posusb);
    }
    return OS_STS_SUCCESS;
}

OsUsbCallbackFn COsUsbImpl::CallbackEntry(int32_t a_eosusbpipe, int32_t a_eosusbcallback, void **a_ppvUser)
{
    OsUsbCallbackFn osusbcallbackfn{};
    void *pvUser = nullptr;
    if (IsEntry(a_eosusbpipe, a_eosusbcallback)) {
        OsSyncSpinLock(&m_posusbimplpod->m_u32CallbackSpin);
        osusbcallbackfn = m_posusbimplpod->m_apfnCallback[a_eosusbpipe][a_eosusbcallback];
        pvUser = m_posusbimplpod->m_apvCallbackUser[a_eosusbpipe][a_eosusbcallback];
        OsSyncSpinUnlock(&m_posusbimplpod->m_u32CallbackSpin);
    }
    if (a_ppvUser != nullptr) {
        *a_ppvUser = pvUser;
    }
    return osusbcallbackfn;
}

EOSSTS COsUsbImpl::InvokeCallback(int32_t a_eosusbpipe, int32_t a_eosusbcallback, OsUsbCallback *a_posusbcallback)
{
    // A closing session reports the device as disconnected without reading the table.
    if (m_posusbimplpod->m_vblIsClosing.load(std::memory_order_acquire) != 0) {
        return OS_STS_DISCONNECTED;
    }
    PFNOSUSBCALLBACK pfnCallback = CallbackEntry(a_eosusbpipe, a_eosusbcallback).pfnCallback;
    if (pfnCallback == nullptr) {
        return OS_STS_FAIL;
    }
    OS_LOG(OS_LOGLEVEL_INFO, "usb>>> InvokeCallback begin (%d %d)", a_eosusbpipe, a_eosusbcallback);
    // The previous marker is saved and put back after the call, so a nested callback for another
    // session leaves the outer marker intact.
    const COsUsbImpl *posusbimplOuter = std::exchange(t_posusbimplCallback, this);
    EOSSTS eossts = pfnCallback(a_posusbcallback);
    t_posusbimplCallback = posusbimplOuter;
    OS_LOG(OS_LOGLEVEL_INFO, "usb>>> InvokeCallback end   (%d %d) returned=%d", a_eosusbpipe, a_eosusbcallback,
           static_cast<int>(eossts));
    return eossts;
}

std::shared_lock<std::shared_mutex> COsUsbImpl::ShareSession()
{
    // An empty lock owns nothing, so a callback that calls back into its own session does not wait
    // on that session's mutex.
    if (InOwnCallback()) {
        return {};
    }
    return std::shared_lock(m_sharedmutexSession);
}

bool COsUsbImpl::InOwnCallback() const
{
    return t_posusbimplCallback == this;
}
