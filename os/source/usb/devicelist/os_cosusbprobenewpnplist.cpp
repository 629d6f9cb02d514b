/*
 * Finds the session's device by reading a list file the scanner service writes and matching it
 * against the registered models. RegisterDevicesForProbe loads the registered device list and
 * copies its entries into the probe table. Probe then rereads the file until a registered "models"
 * entry turns up, remembers the serial and serial range of the first one, and makes a current
 * device. Online rereads the file and reports whether that device is still listed; on a list other
 * than "usb.list" it also refills the found table. One private mutex guards the shared state,
 * while file reads and pauses happen outside it.
 */
#include "os_cosusbprobenewpnplist.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "os_coscfg.h"
#include "os_cosfileops.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cosstring.h"
#include "thread.h"
#include "usb/devicelist/os_cosdevicelist.h"
#include "usb/devicelist/os_cosusbprobetable.h"

// Loaded afresh on every pause, so it can be swapped between calls; it starts as the platform
// sleep.
std::atomic<PFNOSUSBPROBESLEEP> g_pfnOsUsbProbeNewPnpListSleep{OsPlatSleep};

namespace {

constexpr size_t kPathSize = 512;
constexpr size_t kSerialSize = 256;
constexpr size_t kTableBytes = sizeof(OsUsbInfo) * OS_USBPROBE_ENTRIES;
// Probe reads the file at most ten times, one second apart, so a device missing from every read
// fails after about nine seconds of pauses plus each read's own timeout.
constexpr int kProbeAttempts = 10;
constexpr int kUsbListOnlineAttempts = 10;
// Online's read retries: three reads 500 ms apart, each with a 1000 ms timeout.
constexpr int kReadTries = 3;
constexpr uint32_t kAttemptPauseMs = 1000;
constexpr uint32_t kReadPauseMs = 500;
constexpr int32_t kProbeLockWaitMs = 10000;
constexpr int32_t kOnlineLockWaitMs = 1000;

void Pause(uint32_t a_u32Milliseconds)
{
    g_pfnOsUsbProbeNewPnpListSleep.load()(a_u32Milliseconds);
}

COsDeviceList *NewDeviceList()
{
    // Null when the allocation fails; the caller stores it as is, and IsReady then keeps the probe
    // from working.
    auto *posdevicelist = new (std::nothrow) COsDeviceList();
    if (posdevicelist == nullptr) {
        OS_LOG(1, "OsMemNew failed...");
        return nullptr;
    }
    OS_LOG_DEBUG(4, "mem>>> addr:%p  size:%7d  new %s", static_cast<void *>(posdevicelist),
                 static_cast<int>(sizeof(COsDeviceList)), "COsDeviceList");
    return posdevicelist;
}

void DeleteDeviceList(COsDeviceList *a_posdevicelist)
{
    if (a_posdevicelist != nullptr) {
        OS_LOG_DEBUG(4, "mem>>> addr:%p delete-object", static_cast<void *>(a_posdevicelist));
        delete a_posdevicelist;
    }
}

// The whole list file in tracked memory; null, with the status, when it
// could not be read.
char *ReadList(const char *a_szPath, int32_t a_lTimeout, EOSSTS *a_peossts)
{
    char *psz = nullptr;
    size_t sizetBytes = 0;
    *a_peossts = OsFileReadFile(a_szPath, &psz, 1, 0, &sizetBytes, a_lTimeout);
    return *a_peossts == OS_STS_SUCCESS ? psz : nullptr;
}

// Only a plain failure is worth reading again; a missing file or a held
// lock is not going to change within the pauses.
char *ReadListAgain(const char *a_szPath)
{
    EOSSTS eossts = OS_STS_FAIL;
    // Example: the first read fails with OS_STS_FAIL and the second succeeds after a 500 ms pause,
    // so its text is returned; a status other than OS_STS_FAIL on the first read returns null at
    // once, with no pause.
    for (int l = 0; l < kReadTries; ++l) {
        if (l > 0) {
            Pause(kReadPauseMs);
        }
        char *pszText = ReadList(a_szPath, kOnlineLockWaitMs, &eossts);
        if (pszText != nullptr || eossts != OS_STS_FAIL) {
            return pszText;
        }
    }
    return nullptr;
}

bool SkipSerialLock()
{
    // Read afresh on each Online; strtol with base 0 also accepts hex such as "0x1", and a missing
    // or zero value keeps the serial lock on.
    const char *psz = g_poscfg != nullptr ? g_poscfg->Get(OS_CFGSECTION_MAIN, OS_CFGTAG_FORCEUSBSKIPSERIALNUMBERLOCK)
                                          : nullptr;
    return psz != nullptr && strtol(psz, nullptr, 0) != 0;
}

} // namespace

// State shared by Probe, Online and the walks, all behind the one mutex. The three serial strings
// belong to the first registered match of the last successful probe. posusbinfoPrevious is a
// scratch copy of the found table that PnpListOnline uses to carry open state across rereads.
struct COsUsbProbeNewPnpListImpl {
    std::mutex mutex;
    COsDeviceList *posdevicelistRegistered = nullptr;
    char szSerialNumber[kSerialSize] = {};
    char szMinimumSerialNumber[kSerialSize] = {};
    char szMaximumSerialNumber[kSerialSize] = {};
    COsDeviceList *posdevicelistFile = nullptr;
    char szPath[kPathSize] = {};
    COsUsbProbeTable osusbprobetable{OS_USBPROBE_DEVICECURSOR_FOUNDCOUNT};
    OsUsbInfo *posusbinfoPrevious = nullptr;
    // True when the path contains "usb.list": registration then keeps USB entries only, and Online
    // retries ten times and checks only the first found entry; any other path gets the pnp-list
    // rules.
    bool blUsbList = false;

    // Each of the constructor's allocations can fail on its own; the register, probe and online
    // methods check this before touching any of them.
    bool IsReady() const
    {
        return posdevicelistRegistered != nullptr && posdevicelistFile != nullptr &&
               osusbprobetable.m_posusbinfoFound != nullptr && posusbinfoPrevious != nullptr;
    }
    void CopyRegistered();
    bool ProbeAttempt(char *a_pszText);
    EOSSTS ProbeSimulation();
    bool LoadFile(char *a_pszText);
    bool UsbListOnline(OsUsbFind *a_posusbfind);
    bool PnpListOnline(OsUsbFind *a_posusbfind);
    void TakePresent(const OsUsbFind *a_posusbfind);
    void Remember(const OsUsbFind *a_posusbfind);
};

namespace {

// One step of a table walk, under the probe's mutex.
OsUsbInfo *Walk(COsUsbProbeNewPnpListImpl *a_pimpl, OsUsbInfo *(COsUsbProbeTable::*a_pfnStep)())
{
    if (a_pimpl == nullptr) {
        return nullptr;
    }
    std::lock_guard<std::mutex> lock(a_pimpl->mutex);
    return (a_pimpl->osusbprobetable.*a_pfnStep)();
}

} // namespace

COsUsbProbeNewPnpList::COsUsbProbeNewPnpList(const char *a_szPath)
    : m_posusbprobenewpnplistimpl(new (std::nothrow) COsUsbProbeNewPnpListImpl())
{
    COsUsbProbeNewPnpListImpl *m = m_posusbprobenewpnplistimpl;
    // Without the implementation object, registration and Probe return OS_STS_FAIL, Online and
    // IsSimulation return false, and the walks and Table return null.
    if (m == nullptr) {
        OS_LOG(64, "Nope nope nope...");
        return;
    }
    m->posusbinfoPrevious = static_cast<OsUsbInfo *>(OsMemAlloc(kTableBytes, __FILE__, __LINE__, OS_LOGFLAG_NORMAL));
    // A failed allocation is only logged; construction carries on so every pointer is still set,
    // and IsReady refuses the probe later.
    if (!m->osusbprobetable.Allocate() || m->posusbinfoPrevious == nullptr) {
        OS_LOG(64, "We're in our unhappy place...");
    }
    // The copy is bounded by the buffer size passed; a null path leaves it empty, which never
    // matches "usb.list".
    SStrCpy(m->szPath, sizeof(m->szPath), a_szPath != nullptr ? a_szPath : "");
    m->blUsbList = strstr(m->szPath, "usb.list") != nullptr;
    m->posdevicelistRegistered = NewDeviceList();
    m->posdevicelistFile = NewDeviceList();
}

COsUsbProbeNewPnpList::~COsUsbProbeNewPnpList()
{
    COsUsbProbeNewPnpListImpl *m = m_posusbprobenewpnplistimpl;
    if (m == nullptr) {
        return;
    }
    // The device lists go before the implementation object that holds their pointers;
    // DeleteDeviceList ignores the nulls left by failed allocations.
    DeleteDeviceList(m->posdevicelistFile);
    DeleteDeviceList(m->posdevicelistRegistered);
    if (m->posusbinfoPrevious != nullptr) {
        OsMemFree(m->posusbinfoPrevious, __FILE__, __LINE__, OS_LOGFLAG_NORMAL);
    }
    delete m;
}

EOSSTS COsUsbProbeNewPnpList::RegisterDevicesForProbe(const char *a_szDeviceList, const char *a_szOptions)
{
    COsUsbProbeNewPnpListImpl *m = m_posusbprobenewpnplistimpl;
    if (m == nullptr || !m->IsReady()) {
        OS_LOG(1, "usbpnp>>> Not initialized...");
        return OS_STS_FAIL;
    }
    std::lock_guard<std::mutex> lock(m->mutex);
    // Options are read and the old registrations dropped before the load, so a list that fails to
    // load leaves the probe with no registered models.
    m->osusbprobetable.ReadOptions(a_szOptions);
    m->posdevicelistRegistered->Clear();
    m->osusbprobetable.ClearRegistered();
    // The first argument is true exactly when no list text was given; the null is passed through
    // to Load.
    if (m->posdevicelistRegistered->Load(a_szDeviceList == nullptr, a_szDeviceList) != OS_STS_SUCCESS) {
        OS_LOG(1, "usbpnp>>> Load failed...");
        return OS_STS_FAIL;
    }
    m->CopyRegistered();
    return OS_STS_SUCCESS;
}

// The service's USB list holds USB devices only, so only those can match.
void COsUsbProbeNewPnpListImpl::CopyRegistered()
{
    OsUsbFind *posusbfind = posdevicelistRegistered->GetFirst("COsUsbProbeNewPnpList::RegisterDevicesForProbe",
                                                               __FILE__, __LINE__, 1);
    COsDeviceListLock osdevicelistlock(posdevicelistRegistered);
    for (; posusbfind != nullptr; posusbfind = posdevicelistRegistered->GetNext(posusbfind)) {
        // Example: with a "usb.list" path a registered ether model is skipped, so a probe can
        // never match it; with any other path it is kept.
        if (blUsbList && posusbfind->eosusbwire != OS_USBWIRE_USB) {
            continue;
        }
        // Stops at the first entry the table refuses, so later entries are not registered.
        if (osusbprobetable.AddRegistered(posusbfind) == nullptr) {
            return;
        }
    }
}

EOSSTS COsUsbProbeNewPnpList::Probe()
{
    COsUsbProbeNewPnpListImpl *m = m_posusbprobenewpnplistimpl;
    if (m == nullptr || !m->IsReady()) {
        OS_LOG(1, "usbpnp>>> Not initialized...");
        return OS_STS_FAIL;
    }
    OS_LOG_DEBUG(4, "usbpnp>>> probe COsUsbProbeNewPnpList::Probe() enter");
    {
        std::lock_guard<std::mutex> lock(m->mutex);
        // Cleared under the mutex before the simulation check, so a simulated probe starts from an
        // empty file list before ProbeSimulation links its invented device into it.
        m->posdevicelistFile->Clear();
        if (m->osusbprobetable.IsSimulation()) {
            // ProbeSimulation runs with the mutex still held and returns its own status without
            // reading the file.
            return m->ProbeSimulation();
        }
    }
    // Each attempt reads the file without the mutex and takes it only to parse, so walks and
    // IsSimulation are not held up by a slow read; a failed read still uses up one attempt.
    for (int l = 0; l < kProbeAttempts; ++l) {
        if (l > 0) {
            Pause(kAttemptPauseMs);
        }
        EOSSTS eossts = OS_STS_SUCCESS;
        char *pszText = ReadList(m->szPath, kProbeLockWaitMs, &eossts);
        std::lock_guard<std::mutex> lock(m->mutex);
        if (m->ProbeAttempt(pszText)) {
            return OS_STS_SUCCESS;
        }
    }
    OS_LOG(1, "usbpnp>>> failed to find a device in the 'models' group...");
    // Ten attempts without a registered "models" entry end here, whether the reads, the loads or
    // the matches failed.
    return OS_STS_NOMORE;
}

// Takes the text read, which it frees.
bool COsUsbProbeNewPnpListImpl::ProbeAttempt(char *a_pszText)
{
    if (a_pszText == nullptr) {
        OS_LOG(1, "usbpnp>>> OsFileReadFile failed...");
        return false;
    }
    // The text is freed right after Load, on success and failure alike, so no return below keeps
    // it.
    EOSSTS eossts = posdevicelistFile->Load(false, a_pszText);
    OsMemFree(a_pszText, __FILE__, __LINE__, OS_LOGFLAG_NORMAL);
    if (eossts != OS_STS_SUCCESS) {
        OS_LOG(1, "usbpnp>>> Load failed...");
        return false;
    }
    if (posdevicelistFile->IsEmpty()) {
        OS_LOG(1, "usbpnp>>> LinkIsEmpty is true...");
        return false;
    }
    // Cleared whole, so that a shorter result never shows the tail of an
    // earlier one to the walks.
    osusbprobetable.ClearFound();
    OsUsbFind *posusbfind = posdevicelistFile->GetFirst("COsUsbProbeNewPnpList::Probe", __FILE__, __LINE__, 1);
    COsDeviceListLock osdevicelistlock(posdevicelistFile);
    for (; posusbfind != nullptr; posusbfind = posdevicelistFile->GetNext(posusbfind)) {
        // Only entries in the "models" group count, and of those only the ones the registered list
        // also holds; the registered list is unlocked after each lookup, found or not.
        if (strcmp(posusbfind->szGroup, "models") != 0) {
            continue;
        }
        bool blRegistered = posdevicelistRegistered->FindAndLock("COsUsbProbeNewPnpList::Probe", __FILE__, __LINE__,
                                                                 posusbfind, false, false) != nullptr;
        posdevicelistRegistered->Unlock();
        if (!blRegistered) {
            continue;
        }
        // Only the first match's serial number and serial range are kept, so PnpListOnline later
        // filters by that one device even when several models matched. Example: matches A then B
        // remember A's serial.
        if (osusbprobetable.m_lFoundCount == 0) {
            Remember(posusbfind);
        }
        // A refused add ends the walk; the matches already added stay.
        if (osusbprobetable.AddFound(posusbfind) == nullptr) {
            break;
        }
    }
    // Failing to pick a current device counts as a failed attempt, and Probe reads the file again.
    if (osusbprobetable.m_lFoundCount == 0 || !osusbprobetable.TakeCurrentFromModels()) {
        return false;
    }
    const OsUsbFind &osusbfind = osusbprobetable.m_osusbinfoCurrent.osusbfind;
    OS_LOG_DEBUG(4, "usbpnp>>> probe: <%d:%x> <%s> <%04x:%04x> <%s> <%s> <%s> <%s>", osusbfind.eosusbwire,
                 static_cast<unsigned>(osusbfind.eosusbversion), osusbfind.szModelName,
                 static_cast<unsigned>(osusbfind.lVid), static_cast<unsigned>(osusbfind.lPid),
                 osusbfind.szDevicefilename, osusbfind.szSerialNumber, osusbfind.szLockPortIn,
                 osusbfind.szLockPortOut);
    return true;
}

void COsUsbProbeNewPnpListImpl::Remember(const OsUsbFind *a_posusbfind)
{
    // Copied into the probe's own buffers so they stay after the file list is cleared or reloaded.
    SStrCpy(szSerialNumber, sizeof(szSerialNumber), a_posusbfind->szSerialNumber);
    SStrCpy(szMinimumSerialNumber, sizeof(szMinimumSerialNumber), a_posusbfind->szMinimumSerialNumber);
    SStrCpy(szMaximumSerialNumber, sizeof(szMaximumSerialNumber), a_posusbfind->szMaximumSerialNumber);
}

EOSSTS COsUsbProbeNewPnpListImpl::ProbeSimulation()
{
    OS_LOG_DEBUG(4, "usbpnp>>> probe simulating...");
    // The invented device always gets the simulated device file, USB 2.0 and a present connection;
    // found[0] gets the simulated serial before any merge.
    OsUsbFind osusbfind{};
    OsUsbFieldSet(osusbfind.szDevicefilename, g_szOsUsbProbeSimDevicefilename);
    osusbfind.eosusbversion = OS_USBVERSION_USB20;
    osusbfind.eosusbconnection = OS_USBPROBE_CONNECTION_PRESENT;
    OsUsbInfo &osusbinfoFirst = osusbprobetable.m_posusbinfoFound[0];
    OsUsbFieldSet(osusbinfoFirst.osusbfind.szSerialNumber, g_szOsUsbProbeSimSerialNumber);
    const char *pszModel = osusbprobetable.m_szSimulationModel;
    // With no simulation model set, the found record keeps only these invented values and no
    // registered model is merged in.
    if (pszModel[0] != '\0') {
        OsUsbFind *posusbfindRequested = nullptr;
        OsUsbFind *posusbfindDefault = nullptr;
        OsUsbFind *posusbfind =
            posdevicelistRegistered->GetFirst("COsUsbProbeNewPnpList::Probe", __FILE__, __LINE__, 1);
        COsDeviceListLock osdevicelistlock(posdevicelistRegistered);
        for (; posusbfind != nullptr; posusbfind = posdevicelistRegistered->GetNext(posusbfind)) {
            // Requested is the first registered entry named exactly as the model; default is the
            // first entry marked sim-default, or the first entry when none is marked. Example:
            // entries A, B(simdefault), C(simdefault) give default B; model "C" takes C, while "X"
            // or "*" takes B.
            if (posusbfindRequested == nullptr && strcmp(posusbfind->szModelName, pszModel) == 0) {
                posusbfindRequested = posusbfind;
            }
            if (posusbfindDefault == nullptr || (posusbfind->blSimDefault != 0 && posusbfindDefault->blSimDefault == 0)) {
                posusbfindDefault = posusbfind;
            }
        }
        bool blOnce = strcmp(pszModel, "*") == 0;
        OsUsbFind *posusbfindTaken = !blOnce && posusbfindRequested != nullptr ? posusbfindRequested : posusbfindDefault;
        if (posusbfindTaken != nullptr) {
            OsUsbFindMerge(&osusbfind, posusbfindTaken);
            // Linked into the file list that Probe cleared, so after a simulated probe that list
            // holds this one device.
            posdevicelistFile->LinkCreate(&osusbfind);
        }
        if (blOnce) {
            OS_LOG_DEBUG(4, "usbpnp>>> probe: simulation is 'once': first model found is <%s>", osusbfind.szModelName);
        } else if (posusbfindRequested != nullptr) {
            OS_LOG_DEBUG(4, "usbpnp>>> probe: simulation model requested and found is <%s>", osusbfind.szModelName);
        } else {
            OS_LOG_DEBUG(4, "usbpnp>>> probe: simulation model <%s> requested and NOT found; defaulting to model <%s>",
                         pszModel, osusbfind.szModelName);
        }
    }
    OsUsbFindMerge(&osusbinfoFirst.osusbfind, &osusbfind);
    const OsUsbFind &osusbfindFirst = osusbinfoFirst.osusbfind;
    OS_LOG_DEBUG(4, "usbpnp>>> probe: <%s> <%s> 0x%04x <%s> (simulation)", osusbfindFirst.szModelName,
                 osusbfindFirst.szDevicefilename, static_cast<unsigned>(osusbfindFirst.eosusbversion),
                 osusbfindFirst.szSerialNumber);
    // The current device is a copy of found[0], and the count of 1 makes the walks see exactly
    // that one entry.
    osusbprobetable.m_osusbinfoCurrent = osusbinfoFirst;
    osusbprobetable.m_lFoundCount = 1;
    OS_LOG_DEBUG(4, "usbpnp>>> probe exit...");
    return OS_STS_SUCCESS;
}

bool COsUsbProbeNewPnpList::Online(OsUsbFind *a_posusbfind, void * /*a_pvUnused*/)
{
    COsUsbProbeNewPnpListImpl *m = m_posusbprobenewpnplistimpl;
    if (m == nullptr || !m->IsReady()) {
        OS_LOG(1, "usbpnp>>> Not initialized...");
        return false;
    }
    // IsSimulation takes the mutex itself, so it is called before this method takes it; a
    // simulated device is always online.
    if (IsSimulation()) {
        return true;
    }
    // A usb.list gets ten passes one second apart; any other list gets a single pass.
    int lAttempts = m->blUsbList ? kUsbListOnlineAttempts : 1;
    for (int l = 0; l < lAttempts; ++l) {
        if (l > 0) {
            Pause(kAttemptPauseMs);
        }
        // Read outside the mutex; a null read, or an empty or deviceless file, counts as a failed
        // attempt.
        char *pszText = ReadListAgain(m->szPath);
        std::lock_guard<std::mutex> lock(m->mutex);
        if (!m->LoadFile(pszText)) {
            continue;
        }
        return m->blUsbList ? m->UsbListOnline(a_posusbfind) : m->PnpListOnline(a_posusbfind);
    }
    return false;
}

// Takes the text read, which it frees; false without a device in it.
bool COsUsbProbeNewPnpListImpl::LoadFile(char *a_pszText)
{
    if (a_pszText == nullptr) {
        return false;
    }
    // An empty text is treated as a failed load rather than passed to Load, and the buffer is
    // freed in both cases.
    EOSSTS eossts = a_pszText[0] != '\0' ? posdevicelistFile->Load(false, a_pszText) : OS_STS_FAIL;
    OsMemFree(a_pszText, __FILE__, __LINE__, OS_LOGFLAG_NORMAL);
    return eossts == OS_STS_SUCCESS && !posdevicelistFile->IsEmpty();
}

bool COsUsbProbeNewPnpListImpl::UsbListOnline(OsUsbFind *a_posusbfind)
{
    // Only the first found entry is looked for; the out record gets that entry's record from the
    // table, not from the file, whether or not it was found.
    const OsUsbFind &osusbfindFirst = osusbprobetable.m_posusbinfoFound[0].osusbfind;
    bool blPresent = posdevicelistFile->FindAndLock("COsUsbProbeNewPnpList::Online", __FILE__, __LINE__,
                                                     &osusbfindFirst, false, false) != nullptr;
    if (a_posusbfind != nullptr) {
        *a_posusbfind = osusbfindFirst;
    }
    posdevicelistFile->Unlock();
    // A missing device empties the file list, so its stale entries are not kept.
    if (!blPresent) {
        posdevicelistFile->Clear();
    }
    return blPresent;
}

bool COsUsbProbeNewPnpListImpl::PnpListOnline(OsUsbFind *a_posusbfind)
{
    // The old found table is copied whole before it is cleared, so TakePresent can carry each
    // entry's open state over to the entry read from the file.
    memcpy(posusbinfoPrevious, osusbprobetable.m_posusbinfoFound, kTableBytes);
    osusbprobetable.ClearFound();
    bool blSkipSerialLock = SkipSerialLock();
    bool blPresent = false;
    OsUsbFind *posusbfind = posdevicelistFile->GetFirst("COsUsbProbeNewPnpList::Online", __FILE__, __LINE__, 1);
    {
        COsDeviceListLock osdevicelistlock(posdevicelistFile);
        for (; posusbfind != nullptr; posusbfind = posdevicelistFile->GetNext(posusbfind)) {
            // The serial lock skips an entry only when both it and the remembered serial are
            // non-empty and differ; the config flag turns the lock off. Example: with "A1"
            // remembered, an entry "B2" is skipped, while an entry with no serial goes on to the
            // range check.
            if (!blSkipSerialLock && posusbfind->szSerialNumber[0] != '\0' && szSerialNumber[0] != '\0' &&
                strcmp(posusbfind->szSerialNumber, szSerialNumber) != 0) {
                continue;
            }
            // Any entry that OsUsbSerialRange reports nonzero for, against the remembered minimum
            // and maximum, is skipped; unlike Probe, no group or registration test applies here.
            if (OsUsbSerialRange(posusbfind->szSerialNumber, szMinimumSerialNumber, szMaximumSerialNumber) != 0) {
                continue;
            }
            // Only the first passing entry fills the out record, but every passing entry is added
            // to the found table.
            if (!blPresent && a_posusbfind != nullptr) {
                *a_posusbfind = *posusbfind;
            }
            blPresent = true;
            TakePresent(posusbfind);
        }
    }
    if (!blPresent) {
        posdevicelistFile->Clear();
    }
    return blPresent;
}

// The open state of the records comes from the previous table, the device
// data from the file.
void COsUsbProbeNewPnpListImpl::TakePresent(const OsUsbFind *a_posusbfind)
{
    int32_t &lCount = osusbprobetable.m_lFoundCount;
    // Once OS_USBPROBE_ENTRIES are held, further present devices are logged and dropped.
    if (lCount >= OS_USBPROBE_ENTRIES) {
        OS_LOG(1, "usbpnp>>> the found table is full, ignoring the rest...%d", OS_USBPROBE_ENTRIES);
        return;
    }
    OsUsbInfo &osusbinfo = osusbprobetable.m_posusbinfoFound[lCount];
    // The previous table is scanned up to its first empty wire; the first entry with the same wire
    // supplies the whole record, and then its device data is replaced. Example: with previous
    // entries USB then ETHER, a file entry on ETHER copies the second one. With no same-wire
    // entry, the slot keeps what ClearFound left.
    for (int32_t l = 0; l < OS_USBPROBE_ENTRIES && posusbinfoPrevious[l].osusbfind.eosusbwire != 0; ++l) {
        if (posusbinfoPrevious[l].osusbfind.eosusbwire == a_posusbfind->eosusbwire) {
            osusbinfo = posusbinfoPrevious[l];
            break;
        }
    }
    osusbinfo.osusbfind = *a_posusbfind;
    lCount += 1;
}

OsUsbInfo *COsUsbProbeNewPnpList::GetFirst()
{
    return Walk(m_posusbprobenewpnplistimpl, &COsUsbProbeTable::GetFirst);
}

OsUsbInfo *COsUsbProbeNewPnpList::GetNext()
{
    return Walk(m_posusbprobenewpnplistimpl, &COsUsbProbeTable::GetNext);
}

OsUsbInfo *COsUsbProbeNewPnpList::GetFirstModel()
{
    return Walk(m_posusbprobenewpnplistimpl, &COsUsbProbeTable::GetFirstModel);
}

OsUsbInfo *COsUsbProbeNewPnpList::GetNextModel()
{
    return Walk(m_posusbprobenewpnplistimpl, &COsUsbProbeTable::GetNextModel);
}

OsUsbInfo *COsUsbProbeNewPnpList::GetFirstDevice()
{
    return Walk(m_posusbprobenewpnplistimpl, &COsUsbProbeTable::GetFirstDevice);
}

OsUsbInfo *COsUsbProbeNewPnpList::GetNextDevice()
{
    return Walk(m_posusbprobenewpnplistimpl, &COsUsbProbeTable::GetNextDevice);
}

const COsUsbProbeTable *COsUsbProbeNewPnpList::Table() const
{
    // Returned without taking the mutex, so reads through it are not serialised with Probe or
    // Online.
    return m_posusbprobenewpnplistimpl != nullptr ? &m_posusbprobenewpnplistimpl->osusbprobetable : nullptr;
}

bool COsUsbProbeNewPnpList::IsSimulation()
{
    COsUsbProbeNewPnpListImpl *m = m_posusbprobenewpnplistimpl;
    if (m == nullptr) {
        return false;
    }
    std::lock_guard<std::mutex> lock(m->mutex);
    return m->osusbprobetable.IsSimulation();
}
