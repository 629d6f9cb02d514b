/*
 * COsUsb is a front for COsUsbImpl. Most public methods first hold the session shared through
 * Share for their whole run, check that the impl exists (Missing logs when it does not), and
 * forward the call. Monitor calls go through the port table from OsUsbMonitorPortGet together with
 * the session pod's monitor, and fail or do nothing when either is missing. Closing is retried
 * while another thread's close is busy, and the destructor waits for m_blCloseBusy to clear before
 * deleting the impl. Flags read by other threads are stored on the impl's pod with release order.
 */
#include "os_cosusb.h"

#include <cstring>
#include <shared_mutex>

#include "os_coslog.h"
#include "os_cosstring.h"
#include "os_costhread.h"
#include "usb/devicelist/os_cosdevicelist.h"
#include "usb/session/os_cosusbconnection.h"
#include "usb/session/os_cosusbimpl.h"
#include "usb/session/os_cosusbnew.h"
#include "usb/session/os_cosusbwait.h"

namespace {

// With kCloseRetryMs this allows about one second of retries: 100 tries 10 ms apart.
constexpr int32_t kCloseTries = 100;
constexpr int32_t kCloseRetryMs = 10;
constexpr char kNoImpl[] = "m_posusbimpl is null...";
constexpr char kNoImplUsb[] = "usb>>> m_posusbimpl is null...";

// True, after logging the given line, when there is no impl; every public forwarder turns that
// into its own failure value.
bool Missing(const COsUsbImpl *a_posusbimpl, const char *a_szLine = kNoImpl)
{
    if (a_posusbimpl != nullptr) {
        return false;
    }
    OS_LOG(OS_LOGLEVEL_ERROR, "%s", a_szLine);
    return true;
}

// Holds the session shared for one public call, so that a rebuild on the
// pnp-list watch's thread never replaces the state the call works on.
class Share {
public:
    // With a null impl the lock stays empty and the call goes on with no hold. Otherwise the
    // shared lock from ShareSession is released when the call's Share goes out of scope.
    explicit Share(COsUsbImpl *a_posusbimpl)
    {
        if (a_posusbimpl != nullptr) {
            m_lock = a_posusbimpl->ShareSession();
        }
    }

private:
    std::shared_lock<std::shared_mutex> m_lock;
};

// The session's monitor, with the port to it; null without either.
COsMonitor *MonitorOf(const COsUsbImpl *a_posusbimpl, const OsUsbMonitorPort **a_pposusbmonitorport)
{
    *a_pposusbmonitorport = OsUsbMonitorPortGet();
    // The port is written to the caller even when null. The result is non-null only when both port
    // and monitor exist, so a caller can use the port whenever the result is non-null.
    COsMonitor *posmonitor = a_posusbimpl->GetPod()->m_posmonitor;
    return *a_pposusbmonitorport != nullptr ? posmonitor : nullptr;
}

// A close that stays busy (another thread closing) is tried again.
bool CloseRetried(COsUsbImpl *a_posusbimpl, bool a_blConnectionChange, const char *a_szCaller, int32_t a_lLine)
{
    // Success returns true at once. A failure during a connection change returns false without
    // waiting; otherwise the close is retried after 10 ms, and after the last failure the call
    // logs and returns false.
    for (int32_t l = 0; l < kCloseTries; ++l) {
        EOSSTS eossts = a_posusbimpl->Close(a_blConnectionChange, a_szCaller, a_lLine);
        if (eossts == OS_STS_SUCCESS) {
            return true;
        }
        // A close from the connection-changed callback would wait for the
        // change that called it.
        if (a_posusbimpl->InConnectionChange()) {
            return false;
        }
        OsUsbWait(kCloseRetryMs);
    }
    OS_LOG(OS_LOGLEVEL_ERROR, "Unable to fully close COsUsbImpl, exiting anyways...");
    return false;
}

} // namespace

COsUsb::COsUsb(COsResource *a_posresource, const char *a_szDevicefilename, const char *a_szFriendlyName,
               const char *a_szSerialNumber, bool a_blSkipClose, int32_t a_eosmonitormode, const char *a_szDevice,
               const char *a_szName, OsMonitorClientCallback a_pfnCallback, void *a_pvCallbackUser,
               bool a_blLaunchPrograms, char *a_szReport, size_t a_sizetReport, bool a_blSkipStaleScan)
{
    // The arguments are packed in the order OsUsbImplArgs expects, with one flag fixed to true
    // here.
    OsUsbImplArgs osusbimplargs = {a_posresource, a_szDevicefilename, a_szFriendlyName, a_szSerialNumber,
                                   a_blSkipClose, a_eosmonitormode,   a_szDevice,       a_szName,
                                   a_pfnCallback, a_pvCallbackUser,   a_blLaunchPrograms, a_szReport,
                                   a_sizetReport, true,               a_blSkipStaleScan};
    // If this fails, m_posusbimpl stays null and every method returns its failure value from then
    // on.
    m_posusbimpl = OsUsbNew<COsUsbImpl>("COsUsbImpl", this, osusbimplargs);
    if (m_posusbimpl == nullptr) {
        OS_LOG(OS_LOGLEVEL_ERROR, "OsMemNew failed...");
        return;
    }
    // Gives the impl's pod a way back to this object.
    m_posusbimpl->GetPod()->m_posusb = this;
}

// The close runs under a shared hold. If it did not succeed, the destructor then waits, with the
// hold already released and without a time limit, until m_blCloseBusy reads 0.
COsUsb::~COsUsb()
{
    OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "In ~COsUsb...");
    if (m_posusbimpl == nullptr) {
        return;
    }
    // The block goes only once the other thread's close is out of it.
    bool blClosed = false;
    {
        Share share(m_posusbimpl);
        blClosed = CloseRetried(m_posusbimpl, false, __FILE__, __LINE__);
    }
    if (!blClosed) {
        while (m_posusbimpl->GetPod()->m_blCloseBusy.load(std::memory_order_acquire) != 0) {
            OsUsbWait(kCloseRetryMs);
        }
    }
    OsUsbDelete(&m_posusbimpl);
}

// Returns OS_STS_FAIL without an impl; otherwise the impl's result, under the shared hold.
EOSSTS COsUsb::Init(int32_t a_lWireMask, const char *a_szDeviceList, const char *a_szOptions,
                    COsFile *a_posfileLibrary)
{
    Share share(m_posusbimpl);
    return Missing(m_posusbimpl) ? OS_STS_FAIL
                                 : m_posusbimpl->Init(a_lWireMask, a_szDeviceList, a_szOptions, a_posfileLibrary);
}

EOSSTS COsUsb::FindFirst(OsUsbFind *a_posusbfind, const char *a_szGroup)
{
    Share share(m_posusbimpl);
    return Missing(m_posusbimpl) ? OS_STS_FAIL : m_posusbimpl->FindFirst(a_posusbfind, a_szGroup);
}

EOSSTS COsUsb::FindNext(OsUsbFind *a_posusbfind, const char *a_szGroup)
{
    Share share(m_posusbimpl);
    return Missing(m_posusbimpl) ? OS_STS_FAIL : m_posusbimpl->FindNext(a_posusbfind, a_szGroup);
}

EOSSTS COsUsb::GetFirst(OsUsbFind *a_posusbfind)
{
    Share share(m_posusbimpl);
    return Missing(m_posusbimpl) ? OS_STS_FAIL : m_posusbimpl->GetFirst(a_posusbfind);
}

EOSSTS COsUsb::GetNext(OsUsbFind *a_posusbfind)
{
    Share share(m_posusbimpl);
    return Missing(m_posusbimpl) ? OS_STS_FAIL : m_posusbimpl->GetNext(a_posusbfind);
}

EOSSTS COsUsb::ListFirst(OsUsbFind *a_posusbfind)
{
    Share share(m_posusbimpl);
    return Missing(m_posusbimpl) ? OS_STS_FAIL : m_posusbimpl->ListFirst(a_posusbfind);
}

EOSSTS COsUsb::ListNext(OsUsbFind *a_posusbfind)
{
    Share share(m_posusbimpl);
    return Missing(m_posusbimpl) ? OS_STS_FAIL : m_posusbimpl->ListNext(a_posusbfind);
}

const char *COsUsb::GetWireName(const OsUsbInfo *a_posusbinfo)
{
    Share share(m_posusbimpl);
    return Missing(m_posusbimpl) ? "???" : m_posusbimpl->GetWireName(a_posusbinfo);
}

EOSSTS COsUsb::LoadOsUsbOpen(const char *a_szXml, OsUsbOpen *a_posusbopen)
{
    Share share(m_posusbimpl);
    return Missing(m_posusbimpl, kNoImplUsb) ? OS_STS_FAIL : m_posusbimpl->LoadOsUsbOpen(a_szXml, a_posusbopen);
}

EOSSTS COsUsb::Open(OsUsbOpen *a_posusbopen, bool a_blConnect)
{
    Share share(m_posusbimpl);
    return Missing(m_posusbimpl) ? OS_STS_FAIL : m_posusbimpl->Open(a_posusbopen, a_blConnect);
}

// A plain close is skipped while the impl reports a close in rebuild; a connection-change close
// always goes ahead.
void COsUsb::Close(bool a_blConnectionChange, const char *a_szCaller, int32_t a_lLine)
{
    Share share(m_posusbimpl);
    if (m_posusbimpl == nullptr || (!a_blConnectionChange && m_posusbimpl->CloseInRebuild())) {
        return;
    }
    CloseRetried(m_posusbimpl, a_blConnectionChange, a_szCaller, a_lLine);
}

// Returns OS_STS_BUSY during a rebuild instead of waiting; otherwise it waits up to a_lTimeout in
// DeviceLock.
EOSSTS COsUsb::Lock(int32_t a_lTimeout)
{
    Share share(m_posusbimpl);
    if (Missing(m_posusbimpl)) {
        return OS_STS_FAIL;
    }
    // The rebuild lets go of every lock of the state it replaces.
    if (m_posusbimpl->InRebuild()) {
        OS_LOG(OS_LOGLEVEL_ERROR, "usb>>> the session is being made again, so it is not locked...");
        return OS_STS_BUSY;
    }
    return m_posusbimpl->DeviceLock(a_lTimeout, "Lock", 0, 0, 0, nullptr, nullptr, 0);
}

EOSSTS COsUsb::Unlock()
{
    Share share(m_posusbimpl);
    return Missing(m_posusbimpl, kNoImplUsb) ? OS_STS_FAIL : m_posusbimpl->DeviceUnlock(0, 0);
}

int32_t COsUsb::IsDeviceLocked()
{
    Share share(m_posusbimpl);
    return Missing(m_posusbimpl) ? 0 : m_posusbimpl->IsDeviceLocked();
}

// Only OS_USBCONNECTION_ADDED and OS_USBCONNECTION_REMOVED are taken. The request is stored before
// the monitor thread is woken, so the thread finds it when it runs.
EOSSTS COsUsb::SetConnection(int32_t a_eosusbconnection)
{
    Share share(m_posusbimpl);
    if (Missing(m_posusbimpl, kNoImplUsb)) {
        return OS_STS_FAIL;
    }
    OS_LOG(OS_LOGLEVEL_INFO, "usb>>> set device connection...%d", a_eosusbconnection);
    if (a_eosusbconnection != OS_USBCONNECTION_ADDED && a_eosusbconnection != OS_USBCONNECTION_REMOVED) {
        OS_LOG(OS_LOGLEVEL_ERROR, "usb>>> unrecognized a_eosusbconnection...%d", a_eosusbconnection);
        return OS_STS_FAIL;
    }
    OsUsbImplPod *p = m_posusbimpl->GetPod();
    p->m_lWiaRequest.store(a_eosusbconnection, std::memory_order_release);
    // Under the connection word, which a full close passes before it
    // deletes the monitor: the thread is woken only while it exists.
    OsUsbConnectionHold osusbconnectionhold(p);
    // No wake is sent while the session is closing or when there is no monitor thread; the request
    // stays stored either way.
    if (p->m_vblIsClosing.load(std::memory_order_acquire) == 0 && p->m_posthreadMonitor != nullptr) {
        p->m_posthreadMonitor->SetEvent(1);
    }
    return OS_STS_SUCCESS;
}

// Stored as 0 or 1 with release order for the threads that read it.
void COsUsb::SetDisconnectWontUnlock(bool a_blDisconnectWontUnlock)
{
    Share share(m_posusbimpl);
    if (Missing(m_posusbimpl, kNoImplUsb)) {
        return;
    }
    OS_LOG(OS_LOGLEVEL_INFO, "usb>>> set disconnectwontunlock...%d", a_blDisconnectWontUnlock ? 1 : 0);
    m_posusbimpl->GetPod()->m_blDisconnectWontUnlock.store(a_blDisconnectWontUnlock ? 1 : 0,
                                                           std::memory_order_release);
}

// Unlike most methods, this logs nothing when the impl is missing.
void COsUsb::SetSessionEnd()
{
    Share share(m_posusbimpl);
    if (m_posusbimpl == nullptr) {
        return;
    }
    OS_LOG(OS_LOGLEVEL_INFO, "usb>>> set sessionend flag...");
    m_posusbimpl->GetPod()->m_blSessionEnd.store(1, std::memory_order_release);
}

EOSSTS COsUsb::SetDeviceIsReady()
{
    Share share(m_posusbimpl);
    if (Missing(m_posusbimpl)) {
        return OS_STS_FAIL;
    }
    OS_LOG(OS_LOGLEVEL_INFO, "usb>>> DeviceIsReady is being set to 1...");
    m_posusbimpl->GetPod()->m_blDeviceIsReady.store(1, std::memory_order_release);
    return OS_STS_SUCCESS;
}

// Returns "" without an impl; otherwise the pod's current pointer, loaded with acquire order.
const char *COsUsb::GetDeviceChange()
{
    Share share(m_posusbimpl);
    return Missing(m_posusbimpl) ? "" : m_posusbimpl->GetPod()->m_pszDeviceChange.load(std::memory_order_acquire);
}

// The output is emptied first, so the caller gets "" even when there is no impl to ask.
void COsUsb::DiscoverStaticipModel(const char *a_szHost, const char *a_szLockPortOut, const char *a_szLockPortIn,
                                   const char *a_szEventPortIn, char *a_szOut, size_t a_sizetOut)
{
    Share share(m_posusbimpl);
    if (a_szOut != nullptr && a_sizetOut > 0) {
        a_szOut[0] = '\0';
    }
    if (!Missing(m_posusbimpl)) {
        m_posusbimpl->DiscoverStaticipModel(a_szHost, a_szLockPortOut, a_szLockPortIn, a_szEventPortIn, a_szOut,
                                            a_sizetOut);
    }
}

// Without an impl this returns OS_STS_BUSY, not OS_STS_FAIL.
EOSSTS COsUsb::PnpAdd(const char *a_szRecord)
{
    Share share(m_posusbimpl);
    return Missing(m_posusbimpl, kNoImplUsb) ? OS_STS_BUSY : m_posusbimpl->PnpAdd(a_szRecord);
}

void COsUsb::Remove()
{
    Share share(m_posusbimpl);
    if (!Missing(m_posusbimpl, kNoImplUsb)) {
        m_posusbimpl->Remove();
    }
}

// Also OS_STS_BUSY without an impl.
EOSSTS COsUsb::IsResourceAvailable(const char *a_szDevicefilename)
{
    Share share(m_posusbimpl);
    return Missing(m_posusbimpl, kNoImplUsb) ? OS_STS_BUSY : m_posusbimpl->IsResourceAvailable(a_szDevicefilename);
}

EOSSTS COsUsb::PnpGetSerialNumbers(char *a_szBuffer, size_t a_sizetBuffer)
{
    Share share(m_posusbimpl);
    return Missing(m_posusbimpl) ? OS_STS_FAIL : m_posusbimpl->PnpGetSerialNumbers(a_szBuffer, a_sizetBuffer);
}

// A missing monitor or port is logged but still returns OS_STS_SUCCESS. The start's own result is
// what the call returns.
EOSSTS COsUsb::MonitorStart(bool a_blConsole)
{
    Share share(m_posusbimpl);
    if (Missing(m_posusbimpl)) {
        return OS_STS_FAIL;
    }
    const OsUsbMonitorPort *posusbmonitorport = nullptr;
    COsMonitor *posmonitor = MonitorOf(m_posusbimpl, &posusbmonitorport);
    if (posmonitor == nullptr) {
        OS_LOG(OS_LOGLEVEL_ERROR, "m_posmonitor is NULL...");
        return OS_STS_SUCCESS;
    }
    EOSSTS eossts = posusbmonitorport->pfnStart(posmonitor, a_blConsole) ? OS_STS_SUCCESS : OS_STS_FAIL;
    // A user change made before the start reaches the monitor now.
    const OsUsbImplPod *p = m_posusbimpl->GetPod();
    // The stored login is replayed whenever it reads "true", whether or not the start succeeded.
    if (strcmp(p->m_szLoggedIn, "true") == 0) {
        posusbmonitorport->pfnUserChanged(posmonitor, p->m_szLoggedIn, p->m_szSessionId, p->m_szUserName);
    }
    return eossts;
}

void COsUsb::MonitorStop()
{
    Share share(m_posusbimpl);
    const OsUsbMonitorPort *posusbmonitorport = nullptr;
    if (Missing(m_posusbimpl)) {
        return;
    }
    COsMonitor *posmonitor = MonitorOf(m_posusbimpl, &posusbmonitorport);
    if (posmonitor != nullptr) {
        posusbmonitorport->pfnStop(posmonitor);
    }
}

void COsUsb::MonitorUserChanged(const char *a_szLoggedIn, const char *a_szSessionId, const char *a_szUserName)
{
    Share share(m_posusbimpl);
    const OsUsbMonitorPort *posusbmonitorport = nullptr;
    if (Missing(m_posusbimpl)) {
        return;
    }
    COsMonitor *posmonitor = MonitorOf(m_posusbimpl, &posusbmonitorport);
    if (posmonitor == nullptr) {
        return;
    }
    OsUsbImplPod *p = m_posusbimpl->GetPod();
    // Only the exact text "true" counts as logged in; null and anything else are stored as
    // "false".
    bool blLoggedIn = a_szLoggedIn != nullptr && strcmp(a_szLoggedIn, "true") == 0;
    SStrCpy(p->m_szLoggedIn, sizeof(p->m_szLoggedIn), blLoggedIn ? "true" : "false");
    // Cut to the field, where a plain copy would empty it.
    const char *pszSessionId = a_szSessionId != nullptr ? a_szSessionId : "";
    const char *pszUserName = a_szUserName != nullptr ? a_szUserName : "";
    SStrNcpy(p->m_szSessionId, sizeof(p->m_szSessionId), pszSessionId, sizeof(p->m_szSessionId) - 1);
    SStrNcpy(p->m_szUserName, sizeof(p->m_szUserName), pszUserName, sizeof(p->m_szUserName) - 1);
    // The monitor is given the caller's original arguments, nulls included, not the stored copies.
    posusbmonitorport->pfnUserChanged(posmonitor, a_szLoggedIn, a_szSessionId, a_szUserName);
}

// Returns null when there is no impl, port or monitor; otherwise the port's snapshot.
COsDeviceList *COsUsb::MonitorGetSnapshot(bool a_blFromService, bool a_blFromCache, int32_t a_eosusbwire)
{
    Share share(m_posusbimpl);
    const OsUsbMonitorPort *posusbmonitorport = nullptr;
    if (Missing(m_posusbimpl)) {
        return nullptr;
    }
    COsMonitor *posmonitor = MonitorOf(m_posusbimpl, &posusbmonitorport);
    return posmonitor != nullptr
               ? posusbmonitorport->pfnGetSnapshot(posmonitor, a_blFromService, a_blFromCache, a_eosusbwire)
               : nullptr;
}

// Takes no shared hold and needs no impl. GetFirst locks the list, and the caller unlocks it with
// DeviceListUnlock after walking it.
OsUsbFind *COsUsb::DeviceListGetFirst(const char *a_szOwner, const char *a_szFile, int a_lLine,
                                      COsDeviceList *a_posdevicelist)
{
    if (a_posdevicelist == nullptr) {
        OS_LOG(OS_LOGLEVEL_ERROR, "argument is null...");
        return nullptr;
    }
    return a_posdevicelist->GetFirst(a_szOwner, a_szFile, a_lLine, 1);
}

// A null current record ends the walk with null instead of asking the list.
OsUsbFind *COsUsb::DeviceListGetNext(COsDeviceList *a_posdevicelist, const OsUsbFind *a_posusbfind)
{
    if (a_posdevicelist == nullptr) {
        OS_LOG(OS_LOGLEVEL_ERROR, "argument is null...");
        return nullptr;
    }
    return a_posusbfind != nullptr ? a_posdevicelist->GetNext(a_posusbfind) : nullptr;
}

void COsUsb::DeviceListUnlock(COsDeviceList *a_posdevicelist)
{
    if (a_posdevicelist == nullptr) {
        OS_LOG(OS_LOGLEVEL_ERROR, "argument is null...");
        return;
    }
    a_posdevicelist->Unlock();
}

// The list is deleted only while the impl exists; otherwise it is left to the caller.
void COsUsb::DeviceListDelete(COsDeviceList **a_pposdevicelist)
{
    Share share(m_posusbimpl);
    if (!Missing(m_posusbimpl) && a_pposdevicelist != nullptr) {
        OsUsbDelete(a_pposdevicelist);
    }
}

// Returns OS_STS_FAIL when there is no monitor or port.
EOSSTS COsUsb::FilterSet(const char *a_szDeviceList, const char *a_szPairingId, const char *a_szWriteOnly,
                         char **a_ppszPnpList, const char *a_szDisplayImage, const char *a_szDisplayString)
{
    Share share(m_posusbimpl);
    const OsUsbMonitorPort *posusbmonitorport = nullptr;
    if (Missing(m_posusbimpl)) {
        return OS_STS_FAIL;
    }
    COsMonitor *posmonitor = MonitorOf(m_posusbimpl, &posusbmonitorport);
    return posmonitor != nullptr ? posusbmonitorport->pfnFilterSet(posmonitor, a_szDeviceList, a_szPairingId,
                                                                   a_szWriteOnly, a_ppszPnpList, a_szDisplayImage,
                                                                   a_szDisplayString)
                                 : OS_STS_FAIL;
}

char *COsUsb::ReadFilterFile()
{
    Share share(m_posusbimpl);
    const OsUsbMonitorPort *posusbmonitorport = nullptr;
    if (Missing(m_posusbimpl)) {
        return nullptr;
    }
    COsMonitor *posmonitor = MonitorOf(m_posusbimpl, &posusbmonitorport);
    return posmonitor != nullptr ? posusbmonitorport->pfnReadFilterFile(posmonitor) : nullptr;
}

char *COsUsb::NicsGet()
{
    Share share(m_posusbimpl);
    const OsUsbMonitorPort *posusbmonitorport = nullptr;
    if (Missing(m_posusbimpl)) {
        return nullptr;
    }
    COsMonitor *posmonitor = MonitorOf(m_posusbimpl, &posusbmonitorport);
    return posmonitor != nullptr ? posusbmonitorport->pfnNicsGet(posmonitor) : nullptr;
}

bool COsUsb::NicsRevert(const char *a_szText1, const char *a_szText2)
{
    Share share(m_posusbimpl);
    const OsUsbMonitorPort *posusbmonitorport = nullptr;
    if (Missing(m_posusbimpl)) {
        return false;
    }
    COsMonitor *posmonitor = MonitorOf(m_posusbimpl, &posusbmonitorport);
    return posmonitor != nullptr && posusbmonitorport->pfnNicsRevert(posmonitor, a_szText1, a_szText2);
}

bool COsUsb::NicsScanSsid(const char *a_szRequest, const char *a_szText, COsThread *a_posthread)
{
    Share share(m_posusbimpl);
    const OsUsbMonitorPort *posusbmonitorport = nullptr;
    if (Missing(m_posusbimpl)) {
        return false;
    }
    COsMonitor *posmonitor = MonitorOf(m_posusbimpl, &posusbmonitorport);
    return posmonitor != nullptr && posusbmonitorport->pfnNicsScanSsid(posmonitor, a_szRequest, a_szText, a_posthread);
}

bool COsUsb::NicsSet(const char *a_szPath, const char *a_szDocument)
{
    Share share(m_posusbimpl);
    const OsUsbMonitorPort *posusbmonitorport = nullptr;
    if (Missing(m_posusbimpl)) {
        return false;
    }
    COsMonitor *posmonitor = MonitorOf(m_posusbimpl, &posusbmonitorport);
    return posmonitor != nullptr && posusbmonitorport->pfnNicsSet(posmonitor, a_szPath, a_szDocument);
}

namespace {

// Shared by both RegisterCallback overloads, which differ only in which member of OsUsbCallbackFn
// they fill.
EOSSTS Register(COsUsbImpl *a_posusbimpl, int32_t a_eosusbpipe, int32_t a_eosusbcallback,
                OsUsbCallbackFn a_osusbcallbackfn, void *a_pvUser)
{
    if (a_posusbimpl == nullptr) {
        OS_LOG(OS_LOGLEVEL_ERROR, "m_posusbimpl is null...");
        return OS_STS_FAIL;
    }
    return a_posusbimpl->RegisterCallback(a_eosusbpipe, a_eosusbcallback, a_osusbcallbackfn, a_pvUser);
}

} // namespace

EOSSTS COsUsb::RegisterCallback(int32_t a_eosusbpipe, int32_t a_eosusbcallback, PFNOSUSBCALLBACK a_pfnCallback,
                                void *a_pvUser)
{
    Share share(m_posusbimpl);
    // The plain callback is set and the hook slot left null.
    return Register(m_posusbimpl, a_eosusbpipe, a_eosusbcallback, OsUsbCallbackFn{a_pfnCallback, nullptr}, a_pvUser);
}

EOSSTS COsUsb::RegisterCallback(int32_t a_eosusbpipe, int32_t a_eosusbcallback, PFNOSUSBIOHOOK a_pfnHook,
                                void *a_pvUser)
{
    Share share(m_posusbimpl);
    // The hook is set and the plain callback slot left null.
    return Register(m_posusbimpl, a_eosusbpipe, a_eosusbcallback, OsUsbCallbackFn{nullptr, a_pfnHook}, a_pvUser);
}

// Pipe control between processes.
EOSSTS COsUsb::RemoteControl(int32_t a_lVid, int32_t a_lPid, const char *a_szSerialNumber, EOSUSBPIPE a_eosusbpipe,
                             EOSUSBREMOTECONTROL a_eosusbremotecontrol, size_t a_sizetData, void *a_pvData)
{
    // Logs at level 1 when the impl is missing, then returns OS_STS_FAIL.
    Share share(m_posusbimpl);
    if (m_posusbimpl == nullptr) {
        OS_LOG(1, "m_posusbimpl is null...");
        return OS_STS_FAIL;
    }
    return m_posusbimpl->RemoteControlDevice(a_lVid, a_lPid, a_szSerialNumber, a_eosusbpipe, a_eosusbremotecontrol,
                                             a_sizetData, a_pvData);
}

EOSSTS COsUsb::Ioctl(EOSUSBIOCTL a_eosusbioctl, void *a_pvCommand, uint32_t a_u32Command, void *a_pvData,
                     uint32_t a_u32Data, uint32_t *a_pu32Returned, int32_t a_lTimeout)
{
    Share share(m_posusbimpl);
    if (m_posusbimpl == nullptr) {
        OS_LOG(OS_LOGLEVEL_ERROR, "m_posusbimpl is null...");
        return OS_STS_FAIL;
    }
    return m_posusbimpl->Ioctl(a_eosusbioctl, a_pvCommand, a_u32Command, a_pvData, a_u32Data, a_pu32Returned,
                               a_lTimeout);
}

// Returns 0 without an impl; otherwise the value the impl's SetTimeout returns.
int32_t COsUsb::SetTimeout(int32_t a_eosusbpipe, int32_t a_lTimeout)
{
    Share share(m_posusbimpl);
    if (m_posusbimpl == nullptr) {
        OS_LOG(OS_LOGLEVEL_ERROR, "m_posusbimpl is null...");
        return 0;
    }
    return m_posusbimpl->SetTimeout(a_eosusbpipe, a_lTimeout);
}
