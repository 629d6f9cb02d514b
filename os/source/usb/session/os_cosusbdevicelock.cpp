#include "os_cosusbdevicelock.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "namedobject.h"
#include "os_coscfg.h"
#include "os_coscfgsecurity.h"
#include "os_coslog.h"
#include "os_costhread.h"
#include "os_cosfile.h"
#include "os_cosfileops.h"
#include "os_cosfilepath.h"
#include "os_cosstring.h"
#include "os_cossync.h"
#include "usb/devicelist/os_cosusbprobelegacy.h"
#include "usb/session/os_cosusb.h"
#include "usb/session/os_cosusbimpl.h"
#include "usb/session/os_cosusblockexchange.h"
#include "usb/session/os_cosusbnetsock.h"
#include "usb/session/os_cosusbnew.h"
#include "usb/session/os_cosusbwait.h"

namespace {

constexpr int64_t kWaitForever = 2147483647;
// "usb" and eight digits before the serial, ".lock" after it, inside one
// file name of 255 bytes.
constexpr size_t kSerialMax = 200;
constexpr size_t kNameSize = 256;
constexpr size_t kPathSize = 1024;
// The bits of a removal kept for the lock word's release.
constexpr uint8_t kRemoval = 0x1;
constexpr uint8_t kRemovalForce = 0x2;
constexpr uint8_t kRemovalKeepLock = 0x4;

// The legacy probe locks its owner session through this hook, installed as
// the program loads, before any probe can run.
[[maybe_unused]] const bool s_blLegacyHook = (COsUsbProbeLegacy::SetDeviceLock(OsUsbDeviceLockLegacy), true);

// The count is written under m_lLockSpin; IsDeviceLocked and the traces read
// it without the word, which an exchange holds for seconds.
std::atomic_ref<int32_t> RefOf(OsUsbImplPod *a_posusbimplpod)
{
    return std::atomic_ref<int32_t>(a_posusbimplpod->m_lLockRef);
}

bool Online(const OsUsbImplPod *a_posusbimplpod)
{
    return a_posusbimplpod->m_posusbinfo->osusbfind.eosusbconnection == 1;
}

// "usb" and "%04x%04x%s.lock". The serial comes from the device: a '/' or
// ".." would move the file, so it is made a safe name, the same in every
// process.
bool LockFileName(const OsUsbFind &a_osusbfind, char *a_szName, size_t a_sizetName)
{
    char szSerial[kNameSize] = {};
    if (a_osusbfind.szSerialNumber[0] != '\0' &&
        OsPlatNamedObjectSanitize(a_osusbfind.szSerialNumber, kSerialMax, szSerial, sizeof(szSerial)) !=
            OS_STS_SUCCESS) {
        return false;
    }
    SStrPrintf(a_szName, a_sizetName, "usb%04x%04x%s.lock", static_cast<unsigned>(a_osusbfind.lVid & 0xffff),
               static_cast<unsigned>(a_osusbfind.lPid & 0xffff), szSerial);
    return true;
}

// The folder's path and the name joined; false when the result does not
// fit the session's field, which must never hold a cut name.
bool JoinFits(char *a_szPath, const char *a_szFolder, const char *a_szName, size_t a_sizetField)
{
    SStrCpy(a_szPath, kPathSize, a_szFolder);
    return PathAppend(a_szPath, kPathSize, a_szName) != 0 && strlen(a_szPath) < a_sizetField;
}

// Opens the lock file of the session's current device, again when the
// device changed since the last open. The folder is the group's, so the
// name is never followed as a link and only a regular file is taken; a new
// file gets the mode every user of the lock shares.
EOSSTS OpenLockFile(OsUsbImplPod *a_posusbimplpod)
{
    OsUsbImplPod *p = a_posusbimplpod;
    char szName[kNameSize];
    char szPath[kPathSize] = {};
    const char *pszFolder = OsCfgText(OS_CFGTAG_DEVICEDIRECTORYLEGACY);
    if (!LockFileName(p->m_posusbinfo->osusbfind, szName, sizeof(szName)) ||
        !JoinFits(szPath, pszFolder, szName, sizeof(p->m_szLockFile))) {
        OS_LOG(OS_LOGLEVEL_ERROR, "usb>>> COsUsbImpl::DeviceLock: device lock path doesn't fit...<%s> <%s>", pszFolder,
               p->m_posusbinfo->osusbfind.szSerialNumber);
        return OS_STS_FAIL;
    }
    if (p->m_posfileLock->IsOpen() && strcmp(szPath, p->m_szLockFile) == 0) {
        return OS_STS_SUCCESS;
    }
    p->m_szLockFile[0] = '\0';
    OsFileCreateDirectory(pszFolder, OsCfgSecurityAttributes());
    EOSSTS eossts = p->m_posfileLock->Open(szPath, OS_FILEOPEN_SHARED, OS_FILEACCESS_READWRITE, OS_FILESHARE_READWRITE);
    if (eossts != OS_STS_SUCCESS) {
        OS_LOG(OS_LOGLEVEL_ERROR,
               "usb>>> COsUsbImpl::DeviceLock: device lock deviceLock failed to open Lock file...%s %d", szPath,
               static_cast<int>(eossts));
        return OS_STS_FAIL;
    }
    SStrCpy(p->m_szLockFile, sizeof(p->m_szLockFile), szPath);
    OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "usb>>> COsUsbImpl::DeviceLock: device lock file %s", szPath);
    return OS_STS_SUCCESS;
}

// Tries the file's byte until it is had, the time-out is spent (4) or the
// device goes off line (1).
EOSSTS LockTimed(OsUsbImplPod *a_posusbimplpod, int64_t a_s64Timeout)
{
    OsUsbImplPod *p = a_posusbimplpod;
    // An interval of 0 or less would never add to the time waited.
    int32_t lInterval = std::max<int32_t>(p->m_lDeviceLockInterval, 1);
    int64_t s64Waited = 0;
    while (Online(p)) {
        EOSSTS eossts = p->m_posfileLock->Lock(0, 1, 0, "devicelock.timed", 0);
        OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "usbpnp>>> COsUsbImpl::DeviceLock: filelock timed            lock...%d",
                     static_cast<int>(eossts));
        if (eossts != OS_STS_BUSY) {
            return eossts;
        }
        OsUsbWait(lInterval);
        s64Waited += lInterval;
        if (s64Waited >= a_s64Timeout) {
            return OS_STS_BUSY;
        }
    }
    return OS_STS_FAIL;
}

EOSSTS LockFile(OsUsbImplPod *a_posusbimplpod, int32_t a_lTimeout)
{
    OsUsbImplPod *p = a_posusbimplpod;
    EOSSTS eossts = OpenLockFile(p);
    if (eossts != OS_STS_SUCCESS) {
        return eossts;
    }
    if (a_lTimeout != 0 && Online(p)) {
        eossts = LockTimed(p, a_lTimeout == -1 ? kWaitForever : a_lTimeout);
    } else {
        eossts = p->m_posfileLock->Lock(0, 1, 0, "devicelock.once", 0);
        OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "usbpnp>>> COsUsbImpl::DeviceLock: filelock once             lock...%d",
                     static_cast<int>(eossts));
    }
    if (eossts != OS_STS_SUCCESS) {
        OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "usb>>> COsUsbImpl::DeviceLock: device lock failed...%d",
                     static_cast<int>(eossts));
    }
    return eossts;
}

// The scanner's own lock: network wires that name a lock-in pipe and have
// no lock-in socket (or are told to ask again), and USB with the lock-in
// pipe open.
bool ScannerTakesPart(const OsUsbImplPod *a_posusbimplpod, uint8_t a_blForceExchange)
{
    const OsUsbInfo *posusbinfo = a_posusbimplpod->m_posusbinfo;
    if (posusbinfo->osusbfind.eosusbwire == OS_USBWIRE_USB) {
        return posusbinfo->apfilePipe[OS_USBPIPE_LOCKIN] != nullptr;
    }
    return OsUsbIsNetWire(posusbinfo->osusbfind.eosusbwire) &&
           a_posusbimplpod->m_osusbopen.osusbopenpipe[OS_USBPIPE_LOCKIN].eosusbpipe == OS_USBPIPE_LOCKIN &&
           (a_blForceExchange != 0 || !COsUsbNetSocket(a_posusbimplpod, OS_USBPIPE_LOCKIN));
}

// Whether the scanner's lock is still this session's. On the network it
// lives in the lock sockets: once a connection change closed them, the
// next lock must ask the scanner again, or the pipes would never reconnect.
bool ScannerStillLocked(const OsUsbImplPod *a_posusbimplpod)
{
    if (a_posusbimplpod->m_blScannerLocked == 0) {
        return false;
    }
    return !OsUsbIsNetWire(a_posusbimplpod->m_posusbinfo->osusbfind.eosusbwire) ||
           COsUsbNetSocket(a_posusbimplpod, OS_USBPIPE_LOCKIN);
}

// Whether the full unlock gives the scanner its lock back: over the
// lock-in socket or the open lock-in pipe.
bool ScannerHolds(const OsUsbImplPod *a_posusbimplpod)
{
    const OsUsbInfo *posusbinfo = a_posusbimplpod->m_posusbinfo;
    if (a_posusbimplpod->m_blScannerLocked == 0) {
        return false;
    }
    if (posusbinfo->osusbfind.eosusbwire == OS_USBWIRE_USB) {
        return posusbinfo->apfilePipe[OS_USBPIPE_LOCKIN] != nullptr;
    }
    return OsUsbIsNetWire(posusbinfo->osusbfind.eosusbwire) && COsUsbNetSocket(a_posusbimplpod, OS_USBPIPE_LOCKIN);
}

// The file's part of a full unlock: the count goes to 0, the byte and the
// in-use marker go with it. The file stays open for the next lock. The
// file's status, else the scanner's.
EOSSTS UnlockFile(OsUsbImplPod *a_posusbimplpod, EOSSTS a_eosstsScanner)
{
    OsUsbImplPod *p = a_posusbimplpod;
    p->m_blScannerLocked = 0;
    RefOf(p).store(0, std::memory_order_relaxed);
    EOSSTS eossts = a_eosstsScanner;
    if (p->m_posfileLock->IsOpen()) {
        OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "usb>>> COsUsbImpl::DeviceUnlock: device unlocking %s", p->m_szLockFile);
        OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "usbpnp>>> COsUsbImpl::DeviceUnlock: filelock once/timed       unlock");
        eossts = p->m_posfileLock->Unlock(0, 1);
    }
    OsUsbDelete(&p->m_posfileInUse);
    return eossts;
}

// The in-use marker, a debugging aid: beside the logs (their parent when
// the log folder is a device's), named as the lock file, there while this
// session holds the lock. A failure leaves the lock as it is.
void OpenInUse(OsUsbImplPod *a_posusbimplpod)
{
    OsUsbImplPod *p = a_posusbimplpod;
    char szPath[kPathSize];
    SStrCpy(szPath, sizeof(szPath), OsCfgText(OS_CFGTAG_LOGDIRECTORY));
    if (strstr(szPath, "device") != nullptr) {
        PathAppend(szPath, sizeof(szPath), "..");
    }
    char szName[kNameSize];
    p->m_posfileInUse = OsUsbNew<COsFile>("COsFile");
    if (p->m_posfileInUse == nullptr || !LockFileName(p->m_posusbinfo->osusbfind, szName, sizeof(szName)) ||
        PathAppend(szPath, sizeof(szPath), szName) == 0 ||
        p->m_posfileInUse->Open(szPath, OS_FILEOPEN_TEMPORARY, OS_FILEACCESS_WRITE, OS_FILESHARE_NONE) !=
            OS_STS_SUCCESS) {
        OsUsbDelete(&p->m_posfileInUse);
    }
}

} // namespace

int32_t OsUsbLockRefDrop(OsUsbImplPod *a_posusbimplpod)
{
    return RefOf(a_posusbimplpod).fetch_sub(1, std::memory_order_relaxed) - 1;
}

COsUsbLockSpin::COsUsbLockSpin(OsUsbImplPod *a_posusbimplpod, uint8_t a_blSpinHeld)
    : m_posusbimplpod(a_blSpinHeld != 0 ? nullptr : a_posusbimplpod)
{
    if (m_posusbimplpod == nullptr) {
        return;
    }
    uint64_t u64Self = OsThreadGetThreadId();
    if (m_posusbimplpod->m_u64LockSpinOwner.load(std::memory_order_acquire) == u64Self) {
        OS_LOG(OS_LOGLEVEL_ERROR, "usb>>> the device lock is held by this thread already...");
        m_posusbimplpod = nullptr;
        m_blRefused = true;
        return;
    }
    OsSyncSpinLock(&m_posusbimplpod->m_lLockSpin);
    m_posusbimplpod->m_u64LockSpinOwner.store(u64Self, std::memory_order_release);
}

COsUsbLockSpin::~COsUsbLockSpin()
{
    if (m_posusbimplpod == nullptr) {
        return;
    }
    uint8_t u8Removal = m_posusbimplpod->m_u8RemovalPending.exchange(0);
    m_posusbimplpod->m_u64LockSpinOwner.store(0, std::memory_order_release);
    OsSyncSpinUnlock(&m_posusbimplpod->m_lLockSpin);
    COsUsbImpl *posusbimpl = m_posusbimplpod->m_posusb != nullptr ? m_posusbimplpod->m_posusb->GetImpl() : nullptr;
    if (u8Removal != 0 && posusbimpl != nullptr) {
        OS_LOG(OS_LOGLEVEL_INFO, "usb>>> the connection lost inside the device lock is reported now...");
        posusbimpl->OsUsbSetConnection(OS_USBCONNECTION_REMOVED, (u8Removal & kRemovalForce) != 0,
                                       (u8Removal & kRemovalKeepLock) != 0, false);
    }
}

bool OsUsbHoldsLockWord(const OsUsbImplPod *a_posusbimplpod)
{
    return a_posusbimplpod->m_u64LockSpinOwner.load(std::memory_order_acquire) == OsThreadGetThreadId();
}

void OsUsbConnectionLost(COsUsbImpl *a_posusbimpl, bool a_blForce, bool a_blKeepLock, bool a_blLockHeld)
{
    OsUsbImplPod *p = a_posusbimpl->GetPod();
    if (!OsUsbHoldsLockWord(p)) {
        a_posusbimpl->OsUsbSetConnection(OS_USBCONNECTION_REMOVED, a_blForce, a_blKeepLock, a_blLockHeld);
        return;
    }
    uint8_t u8Removal = kRemoval;
    u8Removal |= a_blForce ? kRemovalForce : 0;
    u8Removal |= a_blKeepLock ? kRemovalKeepLock : 0;
    p->m_u8RemovalPending.fetch_or(u8Removal);
}

EOSSTS OsUsbDeviceLockLegacy(COsUsb *a_posusb, const char *a_szCaller)
{
    if (a_posusb == nullptr || a_posusb->GetImpl() == nullptr) {
        return OS_STS_BADARG;
    }
    return a_posusb->GetImpl()->DeviceLock(0, a_szCaller, 0, 0, 0, nullptr, nullptr, 0);
}

EOSSTS COsUsbImpl::DeviceLock(int32_t a_lTimeout, const char *a_szCaller, uint8_t a_blTrace,
                              uint8_t a_blForceExchange, uint8_t a_blSpinHeld, uint16_t *a_pu16Vid,
                              uint16_t *a_pu16Pid, uint8_t a_blReset)
{
    OsUsbImplPod *p = GetPod();
    uint32_t u32Spin = std::atomic_ref<uint32_t>(p->m_lLockSpin).load(std::memory_order_relaxed);
    OS_LOG_DEBUG(OS_LOGLEVEL_TASK,
                 "usb>>> COsUsbImpl::DeviceLock: device lock requested...%d spin=%d ref=%d tmo=%ld <%s>", a_blTrace,
                 static_cast<int>(u32Spin), RefOf(p).load(std::memory_order_relaxed), static_cast<long>(a_lTimeout),
                 a_szCaller != nullptr ? a_szCaller : "");
    for (uint16_t *pu16 : {a_pu16Vid, a_pu16Pid}) {
        if (pu16 != nullptr) {
            *pu16 = 0;
        }
    }
    if (p->m_posusbinfo == nullptr) {
        OS_LOG_DEBUG(OS_LOGLEVEL_INFO,
                     "usb>>> COsUsbImpl::DeviceLock: device lock called with no device (this is okay)...");
        return OS_STS_SUCCESS;
    }
    if (p->m_posfileLock == nullptr) {
        OS_LOG(OS_LOGLEVEL_ERROR, "usb>>> COsUsbImpl::DeviceLock: device lock has been disabled...");
        return OS_STS_SUCCESS;
    }
    COsUsbLockSpin lockspin(p, a_blSpinHeld);
    if (lockspin.Refused()) {
        return OS_STS_BUSY;
    }
    // Below -1 would count a reference without trying the file.
    int32_t lTimeout = std::max<int32_t>(a_lTimeout, -1);
    if (RefOf(p).load(std::memory_order_relaxed) == 0) {
        EOSSTS eossts = LockFile(p, lTimeout);
        if (eossts != OS_STS_SUCCESS) {
            return eossts;
        }
    }
    int32_t lRef = RefOf(p).fetch_add(1, std::memory_order_relaxed) + 1;
    OS_LOG_DEBUG(OS_LOGLEVEL_TASK, "usb>>> COsUsbImpl::DeviceLock: device locked (ref=%d)...%s %d", lRef,
                 p->m_szLockFile, 0);
    if (p->m_blDebugUsb != 0 && lRef == 1) {
        OpenInUse(p);
    }
    if (ScannerStillLocked(p) || !ScannerTakesPart(p, a_blForceExchange)) {
        return OS_STS_SUCCESS;
    }
    return ScannerLock(a_blForceExchange, a_blReset, a_pu16Vid, a_pu16Pid);
}

EOSSTS COsUsbImpl::DeviceUnlock(uint8_t a_blForce, uint8_t a_blSpinHeld)
{
    OsUsbImplPod *p = GetPod();
    if (p->m_posusbinfo == nullptr) {
        OS_LOG_DEBUG(OS_LOGLEVEL_TASK, "usb>>> COsUsbImpl::DeviceUnlock: device unlocked (ref=%d, force=%d)...",
                     RefOf(p).load(std::memory_order_relaxed), a_blForce);
        return OS_STS_SUCCESS;
    }
    if (p->m_posfileLock == nullptr) {
        return OS_STS_SUCCESS;
    }
    // Plain unlocks take the word too: the monitor thread unlocks while the
    // client locks.
    COsUsbLockSpin lockspin(p, a_blSpinHeld);
    if (lockspin.Refused()) {
        return OS_STS_BUSY;
    }
    int32_t lRef = RefOf(p).load(std::memory_order_relaxed);
    EOSSTS eossts = OS_STS_SUCCESS;
    if (a_blForce == 0 && lRef > 1) {
        RefOf(p).store(lRef - 1, std::memory_order_relaxed);
    } else if (a_blForce != 0 || lRef == 1) {
        if (ScannerHolds(p)) {
            p->m_blScannerLocked = 0;
            eossts = ScannerUnlock();
        }
        FreeSockets();
        eossts = UnlockFile(p, eossts);
    }
    OS_LOG_DEBUG(OS_LOGLEVEL_TASK, "usb>>> COsUsbImpl::DeviceUnlock: device unlocked (ref=%d, force=%d)...",
                 RefOf(p).load(std::memory_order_relaxed), a_blForce);
    return eossts;
}

int32_t COsUsbImpl::IsDeviceLocked()
{
    OsUsbImplPod *p = GetPod();
    if (p->m_posusbinfo == nullptr) {
        OS_LOG(OS_LOGLEVEL_ERROR, "ResourceUnlock: device IsDeviceLocked called with no device...");
        return 0;
    }
    int32_t lRef = RefOf(p).load(std::memory_order_relaxed);
    OS_LOG_DEBUG(OS_LOGLEVEL_TASK, "ResourceUnlock: device lock test (ref=%d)...", lRef);
    return lRef;
}
