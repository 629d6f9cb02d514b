#include "os_cosusbconnection.h"

#include <atomic>
#include <cstring>
#include <memory>
#include <new>
#include <mutex>

#include "os_cosfile.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cosstring.h"
#include "os_cossync.h"
#include "os_costhread.h"
#include "perfcounter.h"
#include "usb/devicelist/os_cosusbprobe.h"
#include "usb/session/os_cosusbimpl.h"

namespace {

constexpr int32_t kDeviceSlot = OS_USBPIPE_LAST;
constexpr int32_t kRelockTimeoutMs = 30000;
constexpr uint8_t kNoRebuild = 0;
constexpr uint8_t kRebuilding = 1;
constexpr uint8_t kClosedInRebuild = 2;

struct TextFree {
    void operator()(char *a_psz) const { OsMemFree(a_psz, __FILE__, __LINE__, OS_LOGFLAG_NORMAL); }
};
using TextHolder = std::unique_ptr<char, TextFree>;

// A copy of a kept text; false when the text exists and cannot be copied.
bool CopyText(const char *a_szText, TextHolder *a_ptext)
{
    if (a_szText == nullptr) {
        return true;
    }
    a_ptext->reset(OsStrDup(a_szText, 0, __FILE__, __LINE__));
    return *a_ptext != nullptr;
}

// What a rebuild carries over from the old state to the new.
struct Kept {
    COsUsb *posusb;
    COsFile *posfileMonitor;
    int32_t lWireMask;
    COsFile *posfileLibrary;
    TextHolder pszDeviceList;
    TextHolder pszOptions;
    TextHolder pszOsUsbOpen;
    OsUsbCallbackFn apfnCallback[OS_USBCALLBACK_ROWS][OS_USBCALLBACK_KINDS];
    void *apvCallbackUser[OS_USBCALLBACK_ROWS][OS_USBCALLBACK_KINDS];
    OsUsbOpen osusbopen;
};

// The session's kept description, its pipe table (entry n for pipe n) put
// back into a list, as an open reads it.
void ListPipes(OsUsbOpen *a_posusbopen)
{
    size_t sizetNext = 0;
    for (OsUsbOpenPipe &osusbopenpipe : a_posusbopen->osusbopenpipe) {
        if (osusbopenpipe.eosusbpipe == 0) {
            continue;
        }
        OsUsbOpenPipe osusbopenpipeEntry = osusbopenpipe;
        osusbopenpipe = OsUsbOpenPipe{};
        a_posusbopen->osusbopenpipe[sizetNext++] = osusbopenpipeEntry;
    }
}

// A re-plugged device has a new device file (and version); a network one
// may have a new mDNS name.
void TakeNames(OsUsbFind *a_posusbfindSession, const OsUsbFind &a_osusbfindFound)
{
    OsUsbFieldSet(a_posusbfindSession->szDevicefilename, a_osusbfindFound.szDevicefilename);
    if (a_osusbfindFound.szMdnsName[0] != '\0') {
        OsUsbFieldSet(a_posusbfindSession->szMdnsName, a_osusbfindFound.szMdnsName);
    }
    if (a_osusbfindFound.eosusbversion != 0) {
        a_posusbfindSession->eosusbversion = a_osusbfindFound.eosusbversion;
    }
}

// The lock the pnp-list watch gave back when the device went.
void Relock(COsUsbImpl *a_posusbimpl)
{
    OsUsbImplPod *p = a_posusbimpl->GetPod();
    if (p->m_blRelockPending != 0) {
        p->m_blRelockPending = 0;
        a_posusbimpl->DeviceLock(kRelockTimeoutMs, "MonitorPnpList", 0, 0, 0, nullptr, nullptr, 0);
    }
}

} // namespace

int32_t OsUsbInfoConnection(OsUsbInfo *a_posusbinfo)
{
    if (a_posusbinfo == nullptr) {
        return OS_USBCONNECTION_UNDEFINED;
    }
    return std::atomic_ref<int32_t>(a_posusbinfo->osusbfind.eosusbconnection).load(std::memory_order_acquire);
}

void OsUsbInfoSetConnection(OsUsbInfo *a_posusbinfo, int32_t a_eosusbconnection)
{
    if (a_posusbinfo != nullptr) {
        std::atomic_ref<int32_t>(a_posusbinfo->osusbfind.eosusbconnection)
            .store(a_eosusbconnection, std::memory_order_release);
    }
}

OsUsbConnectionHold::OsUsbConnectionHold(OsUsbImplPod *a_posusbimplpod) : m_posusbimplpod(a_posusbimplpod)
{
    uint64_t u64Self = OsThreadGetThreadId();
    if (m_posusbimplpod->m_u64ConnectionSpinOwner.load(std::memory_order_acquire) == u64Self) {
        return;
    }
    OsSyncSpinLock(&m_posusbimplpod->m_lConnectionSpin);
    m_posusbimplpod->m_u64ConnectionSpinOwner.store(u64Self, std::memory_order_release);
    m_blTaken = true;
}

OsUsbConnectionHold::~OsUsbConnectionHold()
{
    if (m_blTaken) {
        m_posusbimplpod->m_u64ConnectionSpinOwner.store(0, std::memory_order_release);
        OsSyncSpinUnlock(&m_posusbimplpod->m_lConnectionSpin);
    }
}

bool COsUsbImpl::InConnectionChange() const
{
    return m_posusbimplpod->m_u64ConnectionSpinOwner.load(std::memory_order_acquire) == OsThreadGetThreadId();
}

bool COsUsbImpl::HasNotice()
{
    return CallbackEntry(kDeviceSlot, OS_USBCALLBACK_CONNECTIONCHANGED).pfnCallback != nullptr;
}

// The connection-changed notice on the device slot; 0 when no callback
// takes it.
EOSSTS COsUsbImpl::Notify(int32_t a_eosusbconnection)
{
    void *pvUser = nullptr;
    if (CallbackEntry(kDeviceSlot, OS_USBCALLBACK_CONNECTIONCHANGED, &pvUser).pfnCallback == nullptr) {
        return OS_STS_SUCCESS;
    }
    OsUsbCallback osusbcallback{};
    osusbcallback.sizetSize = sizeof(osusbcallback);
    osusbcallback.eosusbcallback = OS_USBCALLBACK_CONNECTIONCHANGED;
    osusbcallback.pvUser = pvUser;
    osusbcallback.posusb = m_posusbimplpod->m_posusb;
    osusbcallback.eosusbconnection = a_eosusbconnection;
    return InvokeCallback(kDeviceSlot, OS_USBCALLBACK_CONNECTIONCHANGED, &osusbcallback);
}

EOSSTS COsUsbImpl::OsUsbSetConnection(int32_t a_eosusbconnection, bool a_blForce, bool a_blKeepLock,
                                      bool a_blLockHeld)
{
    OsUsbImplPod *p = GetPod();
    OS_LOG(OS_LOGLEVEL_INFO, "OsUsbSetConnection: %d %d %d", a_eosusbconnection, a_blForce ? 1 : 0,
           a_blKeepLock ? 1 : 0);
    // The word has an owner: a caller that says it holds the word but does
    // not is made to take it, and a change started again on the thread
    // that runs one (from its callback) is refused instead of waiting for
    // itself. It is taken before the checks, which read what a full close
    // changes once it has passed the word.
    OsUsbConnectionHold osusbconnectionhold(p);
    if (std::atomic_ref<OsUsbInfo *>(p->m_posusbinfo).load(std::memory_order_acquire) == nullptr) {
        OS_LOG(OS_LOGLEVEL_ERROR, "OsUsbSetConnection: m_posusbinfo is NULL...");
        return OS_STS_FAIL;
    }
    if (p->m_vblIsClosing.load(std::memory_order_acquire) != 0) {
        OS_LOG(OS_LOGLEVEL_ERROR, "OsUsbSetConnection: m_vblIsClosing is true, so skip connection changes...");
        return OS_STS_SUCCESS;
    }
    if (p->m_blDisableOsUsbSetConnection != 0) {
        OS_LOG(OS_LOGLEVEL_INFO,
               "OsUsbSetConnection: m_blDisableOsUsbSetConnection is true, so skip connection changes...");
        return OS_STS_SUCCESS;
    }
    if (osusbconnectionhold.Reentered() && !a_blLockHeld) {
        OS_LOG(OS_LOGLEVEL_ERROR, "OsUsbSetConnection: a connection change runs on this thread already...%d",
               a_eosusbconnection);
        return OS_STS_BUSY;
    }
    switch (a_eosusbconnection) {
    case OS_USBCONNECTION_ADDED:
        return Added(a_blForce, a_blLockHeld);
    case OS_USBCONNECTION_REMOVED:
        return Removed(a_blForce, a_blKeepLock, a_blLockHeld);
    default:
        OS_LOG(OS_LOGLEVEL_ERROR, "OsUsbSetConnection: unrecognized a_eosusbconnection...%d", a_eosusbconnection);
        return OS_STS_FAIL;
    }
}

EOSSTS COsUsbImpl::Added(bool a_blForce, bool a_blLockHeld)
{
    OsUsbImplPod *p = GetPod();
    OsUsbInfo *posusbinfo = p->m_posusbinfo;
    bool blNotices = p->m_blSessionEnd.load(std::memory_order_acquire) == 0;
    if (OsUsbInfoConnection(posusbinfo) == OS_USBCONNECTION_ADDED) {
        return blNotices ? Notify(OS_USBCONNECTION_STILLADDED) : OS_STS_SUCCESS;
    }
    if (p->m_blQuietReconnect == 0) {
        OS_LOG(OS_LOGLEVEL_ERROR, "!!! Device has been added...");
    }
    EOSSTS eossts = OS_STS_FAIL;
    int32_t eosusbwire = posusbinfo->osusbfind.eosusbwire;
    switch (eosusbwire) {
    case OS_USBWIRE_USB:
    case OS_USBWIRE_1394:
        eossts = OpenAndDeviceLock(nullptr);
        break;
    case OS_USBWIRE_ETHER:
    case OS_USBWIRE_WIFI:
    case OS_USBWIRE_STATICIP:
        OsUsbInfoSetConnection(posusbinfo, OS_USBCONNECTION_ADDED);
        eossts = OpenSocketAndDeviceLock(nullptr, !a_blForce, a_blLockHeld);
        break;
    default:
        OS_LOG(OS_LOGLEVEL_ERROR, "OsUsbSetConnection: unrecognized eosusbwire...%d", eosusbwire);
        break;
    }
    if (eossts != OS_STS_SUCCESS) {
        DeviceUnlock(1, a_blLockHeld ? 1 : 0);
        OsUsbInfoSetConnection(posusbinfo, OS_USBCONNECTION_REMOVED);
        return eossts;
    }
    if (p->m_blQuietReconnect != 0) {
        p->m_blQuietReconnect = 0;
    } else if (blNotices && HasNotice()) {
        eossts = Notify(OS_USBCONNECTION_ADDED);
        if (eossts != OS_STS_SUCCESS) {
            OS_LOG(OS_LOGLEVEL_ERROR, "!!! OS_USBCALLBACK_CONNECTIONCHANGED callback failed...%d",
                   static_cast<int>(eossts));
            Close(true, "OsUsbSetConnection", __LINE__);
            OsUsbInfoSetConnection(posusbinfo, OS_USBCONNECTION_REMOVED);
            return eossts;
        }
    }
    // On line, but the scanner is not held for the client.
    if (p->m_osusbopen.blNoLock == 0 && p->m_blDisconnectWontUnlock.load(std::memory_order_acquire) == 0) {
        DeviceUnlock(0, a_blLockHeld ? 1 : 0);
    }
    return OS_STS_SUCCESS;
}

EOSSTS COsUsbImpl::Removed(bool a_blForce, bool a_blKeepLock, bool a_blLockHeld)
{
    OsUsbImplPod *p = GetPod();
    bool blServing = p->m_blInterruptRunning.load(std::memory_order_acquire) != 0;
    if (a_blForce) {
        Close(true, "OsUsbSetConnection", __LINE__);
        if (p->m_lLockTaskCount.load(std::memory_order_relaxed) == 0) {
            p->m_blQuietReconnect = 1;
        }
        if (!a_blKeepLock && !blServing) {
            DeviceUnlock(1, a_blLockHeld ? 1 : 0);
        }
        return OS_STS_SUCCESS;
    }
    if (OsUsbInfoConnection(p->m_posusbinfo) != OS_USBCONNECTION_ADDED) {
        return OS_STS_SUCCESS;
    }
    OS_LOG(OS_LOGLEVEL_ERROR, "!!! Device has been removed...");
    p->m_tRemoved.store(OsPlatBootClockMs(), std::memory_order_release);
    Close(true, "OsUsbSetConnection", __LINE__);
    if (!blServing) {
        DeviceUnlock(1, a_blLockHeld ? 1 : 0);
    }
    if (p->m_blSessionEnd.load(std::memory_order_acquire) != 0 || !HasNotice()) {
        return OS_STS_SUCCESS;
    }
    p->m_blDeviceIsReady.store(0, std::memory_order_release);
    EOSSTS eossts = Notify(OS_USBCONNECTION_REMOVED);
    if (eossts != OS_STS_SUCCESS) {
        OS_LOG(OS_LOGLEVEL_ERROR, "!!! OS_USBCALLBACK_CONNECTIONCHANGED callback failed...%d",
               static_cast<int>(eossts));
    }
    return eossts;
}

bool COsUsbImpl::InRebuild() const
{
    return m_u8Rebuild.load(std::memory_order_acquire) != kNoRebuild;
}

bool COsUsbImpl::CloseInRebuild()
{
    if (!InOwnCallback()) {
        return false;
    }
    uint8_t u8Rebuild = kRebuilding;
    if (!m_u8Rebuild.compare_exchange_strong(u8Rebuild, kClosedInRebuild, std::memory_order_acq_rel) &&
        u8Rebuild != kClosedInRebuild) {
        return false;
    }
    OS_LOG(OS_LOGLEVEL_INFO, "usb>>> closing osusb (left to the rebuild under way)...");
    return true;
}

// The close the client asked during the rebuild, made once nothing runs
// beside it; the session is left as a full close leaves it.
EOSSTS COsUsbImpl::CloseAskedInRebuild()
{
    OS_LOG(OS_LOGLEVEL_ERROR, "usb>>> the client closed the session while it was made again, so it stays closed...");
    Close(false, "ReopenDevice", __LINE__);
    GetPod()->m_vblIsClosing.store(1, std::memory_order_release);
    return OS_STS_FAIL;
}

EOSSTS COsUsbImpl::ReopenDevice(const OsUsbFind *a_posusbfind)
{
    // From the first notice on, a close or lock from the client's callbacks
    // is one the rebuild would undo.
    m_u8Rebuild.store(kRebuilding, std::memory_order_release);
    if (OsUsbInfoConnection(GetPod()->m_posusbinfo) == OS_USBCONNECTION_ADDED) {
        Notify(OS_USBCONNECTION_REMOVED);
    }
    // The notices go out without the session held: a client's callback
    // may call into it.
    EOSSTS eossts = OS_STS_FAIL;
    {
        std::unique_lock<std::shared_mutex> lock(m_sharedmutexSession);
        eossts = Rebuild(a_posusbfind);
        if (m_u8Rebuild.exchange(kNoRebuild, std::memory_order_acq_rel) == kClosedInRebuild) {
            eossts = CloseAskedInRebuild();
        }
    }
    if (eossts == OS_STS_SUCCESS) {
        Notify(OS_USBCONNECTION_ADDED);
    }
    return eossts;
}

EOSSTS COsUsbImpl::Rebuild(const OsUsbFind *a_posusbfind)
{
    OsUsbImplPod *p = GetPod();
    // A session the client closed meanwhile (its destructor among them)
    // is not made again.
    if (p->m_posusbinfo == nullptr || p->m_vblIsClosing.load(std::memory_order_acquire) != 0 ||
        m_u8Rebuild.load(std::memory_order_acquire) == kClosedInRebuild) {
        OS_LOG(OS_LOGLEVEL_ERROR, "usb>>> the session was closed, so it is not made again...");
        return OS_STS_FAIL;
    }
    // Read before the teardown: it may be a field of the record that goes.
    OsUsbFind osusbfindWanted = *a_posusbfind;
    auto pkept = std::make_unique<Kept>();
    Kept &kept = *pkept;
    if (!CopyText(p->m_pszDeviceList, &kept.pszDeviceList) || !CopyText(p->m_pszOptions, &kept.pszOptions) ||
        !CopyText(p->m_pszOsUsbOpen, &kept.pszOsUsbOpen)) {
        OS_LOG(OS_LOGLEVEL_ERROR, "OsStrDup failed...");
        return OS_STS_FAIL;
    }
    kept.posusb = p->m_posusb;
    kept.posfileMonitor = p->m_posfileMonitor;
    kept.lWireMask = p->m_lWireMask;
    kept.posfileLibrary = p->m_posfileLibrary;
    {
        OsSyncSpinLock(&p->m_u32CallbackSpin);
        memcpy(kept.apfnCallback, p->m_apfnCallback, sizeof(kept.apfnCallback));
        memcpy(kept.apvCallbackUser, p->m_apvCallbackUser, sizeof(kept.apvCallbackUser));
        OsSyncSpinUnlock(&p->m_u32CallbackSpin);
    }
    kept.osusbopen = p->m_osusbopen;
    Teardown(false);
    std::destroy_at(p);
    new (p) OsUsbImplPod{};
    p->m_posusb = kept.posusb;
    OsUsbImplArgs osusbimplargs{};
    osusbimplargs.szDevice = kept.pszDeviceList.get();
    if (!Build(osusbimplargs)) {
        OS_LOG(OS_LOGLEVEL_ERROR, "usb>>> the session could not be made again...");
        return OS_STS_FAIL;
    }
    if (kept.posfileMonitor != nullptr) {
        p->m_posfileMonitor = kept.posfileMonitor;
        p->m_blMonitorStarted = 1;
    }
    // The callbacks are back before the open starts threads that call them.
    memcpy(p->m_apfnCallback, kept.apfnCallback, sizeof(kept.apfnCallback));
    memcpy(p->m_apvCallbackUser, kept.apvCallbackUser, sizeof(kept.apvCallbackUser));
    EOSSTS eossts = Init(kept.lWireMask, kept.pszDeviceList.get(), kept.pszOptions.get(), kept.posfileLibrary);
    p->m_pszOsUsbOpen = kept.pszOsUsbOpen.release();
    // A close the client asked while the old state went (from a callback
    // the teardown waited for) leaves the new one closed.
    if (m_u8Rebuild.load(std::memory_order_acquire) == kClosedInRebuild) {
        return OS_STS_FAIL;
    }
    OsUsbFind osusbfind{};
    if (eossts == OS_STS_SUCCESS) {
        eossts = FindFirst(&osusbfind, "models");
    }
    if (eossts != OS_STS_SUCCESS || p->m_posusbinfo == nullptr) {
        OS_LOG(OS_LOGLEVEL_ERROR, "usb>>> the device was not found again...%d", static_cast<int>(eossts));
        return OS_STS_FAIL;
    }
    OsUsbOpen &osusbopen = kept.osusbopen;
    ListPipes(&osusbopen);
    osusbopen.osusbfind = osusbfindWanted;
    // The record found names the session's own, as a client's would.
    osusbopen.pvHandle = &osusbfind;
    eossts = Open(&osusbopen, true);
    DeviceUnlock(1, 0);
    return eossts;
}

EOSSTS COsUsbImpl::MonitorPnpList(COsFile *a_posfile)
{
    OsUsbImplPod *p = GetPod();
    OsUsbInfo *posusbinfoSession = p->m_posusbinfo;
    if (posusbinfoSession == nullptr || p->m_vblIsClosing.load(std::memory_order_acquire) != 0) {
        return OS_STS_SUCCESS;
    }
    int32_t eosusbwire = posusbinfoSession->osusbfind.eosusbwire;
    // The legacy probe matches the session's device and writes its name
    // and version back; the list probes fill the record.
    auto posusbinfo = std::make_unique<OsUsbInfo>();
    posusbinfo->osusbfind = posusbinfoSession->osusbfind;
    posusbinfo->osusbfind.posusbinfo = nullptr;
    bool blPresent = false;
    if (p->m_posusbprobe == nullptr) {
        OS_LOG(OS_LOGLEVEL_ERROR, "usbpnp>>> Not initialized...");
    } else {
        blPresent = p->m_posusbprobe->Online(posusbinfo.get(), a_posfile);
    }
    const OsUsbFind &osusbfind = posusbinfo->osusbfind;
    if (osusbfind.eosusbwire == eosusbwire) {
        TakeNames(&posusbinfoSession->osusbfind, osusbfind);
    }
    if (!blPresent) {
        OsUsbSetConnection(OS_USBCONNECTION_REMOVED, false, false, false);
    } else if (osusbfind.eosusbwire != 0 && osusbfind.eosusbwire != eosusbwire) {
        if (ReopenDevice(&osusbfind) == OS_STS_SUCCESS) {
            Relock(this);
        }
        return OS_STS_SUCCESS;
    } else {
        Relock(this);
        if (OsUsbSetConnection(OS_USBCONNECTION_ADDED, false, false, false) == OS_STS_SUCCESS) {
            return OS_STS_SUCCESS;
        }
    }
    // Gone: the lock goes too, and comes back with the device.
    if (p->m_posusbinfo != nullptr && IsDeviceLocked() != 0) {
        p->m_blRelockPending = 1;
        DeviceUnlock(1, 0);
    }
    return OS_STS_SUCCESS;
}

EOSSTS OsUsbPnpListCallback(COsFile *a_posfile)
{
    void *pvUser = a_posfile != nullptr ? a_posfile->MonitorChangeUser() : nullptr;
    if (pvUser == nullptr) {
        return OS_STS_SUCCESS;
    }
    return static_cast<COsUsbImpl *>(pvUser)->MonitorPnpList(a_posfile);
}
