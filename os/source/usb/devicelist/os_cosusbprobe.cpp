/*
 * Chooses, once per session, which of three probes finds the scanner (legacy registry walk, shared
 * pnp list, or the service's list file) and forwards every call to that one probe. The constructor
 * decides: a scanner-service setting other than 1 or 2 picks the legacy probe; inside the
 * service's own device library the service list "usb.list" is read; otherwise the caller's flag
 * picks the pnp-list probe or the model's "<model>.pnp.list". Two mutexes are used: m_mutex guards
 * table rewrites and copies, and m_mutexMonitor guards the file monitor. MonitorStart hands the
 * monitor this object as its user pointer, and OnPnpListChanged turns each change into Reprobe.
 * The destructor stops that monitor before deleting any probe.
 */
#include "os_cosusbprobe.h"

#include <cstring>
#include <new>

#include "dynlib.h"
#include "modulefile.h"
#include "os_coscfg.h"
#include "os_coscfgswitch.h"
#include "os_cosfile.h"
#include "os_cosfilepath.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cosstring.h"
#include "usb/devicelist/os_cosdevicelist.h"
#include "usb/devicelist/os_cosusbprobelegacy.h"
#include "usb/devicelist/os_cosusbprobenewpnplist.h"
#include "usb/devicelist/os_cosusbprobepnplist.h"
#include "usb/devicelist/os_cosusbprobetable.h"
#include "usb/session/os_cosusbdeviceconfig.h"
#include "usb/session/os_cosusbpolicy.h"
#include "usb/session/os_cosusbwait.h"

// Defaults to the platform lookup. It is atomic so a test can swap it while other threads are
// inside LowerModulePath.
std::atomic<PFNOSUSBPROBEMODULEFILENAME> g_pfnOsUsbProbeModuleFileName{OsPlatModuleFileName};

namespace {

constexpr size_t kPathSize = 512;
// The name the file monitor is given for the pnp-list watch.
constexpr char kMonitorTag[] = "COsUsbProbe::MonitorStart:pnp.list";
// In the WIA host the service may list a device a moment after the host
// was told of it: the first found device is asked for again, 100 ms apart,
// for a minute.
constexpr int32_t kWiaRetryMs = 100;
// GetFirst runs its loop for l = 0 to 600. That is up to 601 lookups with 600 waits between them.
constexpr int32_t kWiaRetries = 600;

void LowerModulePath(void *a_hModule, char *a_szPath, size_t a_sizetPath)
{
    // Cleared first so that every later step, including StrLower and the strstr tests, sees a
    // terminated string.
    a_szPath[0] = '\0';
    if (g_pfnOsUsbProbeModuleFileName.load()(a_hModule, a_szPath, a_sizetPath) != OS_STS_SUCCESS) {
        // A failed lookup counts as no path, whatever the callee left in the buffer.
        a_szPath[0] = '\0';
    }
    // Lowered so the substring tests in InServiceDeviceLibrary ignore case.
    StrLower(a_szPath);
}

// Inside the scanner service's own device library the service's USB list
// is read. That library is "device.dll" on Windows; the loader's name for
// it here is what the module path holds.
bool InServiceDeviceLibrary()
{
    char szProgram[kPathSize];
    char szModule[kPathSize];
    // A null module asks for the program's own path.
    LowerModulePath(nullptr, szProgram, sizeof(szProgram));
    LowerModulePath(OsCfgModuleHandle(), szModule, sizeof(szModule));
    char szLibrary[64];
    // Without the platform's name for the library there is nothing to match, so the answer is no.
    if (OsPlatLibraryName("device.dll", szLibrary, sizeof(szLibrary)) != OS_STS_SUCCESS) {
        return false;
    }
    // Test mode counts as the service program even when the program path does not contain the
    // name.
    bool blService = strstr(szProgram, "zqscannerservice") != nullptr || OsUsbScannerServiceTestMode() != 0;
    // Both conditions are needed: running in the service program, and this module's path
    // containing the library name.
    return blService && strstr(szModule, szLibrary) != nullptr;
}

// Logs a failed nothrow allocation, or else a debug line with the new object's address and size.
template <typename T>
void Traced(T *a_pt, const char *a_szClass)
{
    if (a_pt == nullptr) {
        OS_LOG(1, "usbpnp>>> OsMemNew failed...");
        return;
    }
    OS_LOG_DEBUG(4, "mem>>> addr:%p  size:%7d  new %s", static_cast<void *>(a_pt), static_cast<int>(sizeof(T)),
                 a_szClass);
}

// Deletes the object and nulls the caller's pointer; a null pointer is left alone.
template <typename T>
void Delete(T **a_ppt)
{
    if (*a_ppt == nullptr) {
        return;
    }
    OS_LOG_DEBUG(4, "mem>>> addr:%p delete-object", static_cast<void *>(*a_ppt));
    delete *a_ppt;
    *a_ppt = nullptr;
}

} // namespace

// The same roots the pnp list and the service's list writers use.
EOSSTS OsUsbWatchPnpList(COsFile *a_posfile, bool a_blNewPnpList, const char *a_szName,
                         OsMonitorCallback a_pfnCallback, void *a_pvUser)
{
    char szPath[kPathSize];
    if (!a_blNewPnpList) {
        // The legacy slot file: its folder comes from the common root, and the file name is then
        // appended to it.
        if (!OsUsbRootFolder(szPath, sizeof(szPath), OS_CFGTAG_ROOTCOMMONDIRECTORY, "pnp.list")) {
            return OS_STS_FAIL;
        }
        PathAppend(szPath, sizeof(szPath), "pnp.list");
        // The single file is watched.
        return a_posfile->MonitorFile(a_szName, szPath, a_pfnCallback, a_pvUser);
    }
    // The new list is a file whose name depends on the model, so the whole lists folder is watched
    // through a name pattern.
    if (!OsUsbServicePath(szPath, sizeof(szPath), "lists", nullptr)) {
        return OS_STS_FAIL;
    }
    char szPattern[kPathSize];
    SStrCpy(szPattern, sizeof(szPattern), OsCfgText(OS_CFGTAG_MODELDIRECTORYREAL));
    // For example, a model directory "abc" gives the pattern "abc.pnp.list".
    SStrCat(szPattern, sizeof(szPattern), ".pnp.list");
    return a_posfile->MonitorFolder(a_szName, szPath, szPattern, a_pfnCallback, a_pvUser);
}

COsUsbProbe::COsUsbProbe(COsUsb *a_posusb, COsUsbPnpList *a_posusbpnplist, bool a_blUseNewPnpList)
{
    // Only the values 1 and 2 lead to the list-based probes; any other value, including failure
    // codes, picks the legacy registry probe.
    int32_t lService = OsUsbUseScannerService(false);
    if (lService != 1 && lService != 2) {
        m_posusbprobelegacy = new (std::nothrow) COsUsbProbeLegacy(a_posusb, a_posusbpnplist);
        Traced(m_posusbprobelegacy, "COsUsbProbeLegacy");
        return;
    }
    if (InServiceDeviceLibrary()) {
        // The service's own list has the fixed name "usb.list", with no suffix.
        CreateNewPnpList("usb.list", "");
        return;
    }
    if (!a_blUseNewPnpList) {
        m_posusbprobepnplist = new (std::nothrow) COsUsbProbePnpList(a_posusb, a_posusbpnplist);
        Traced(m_posusbprobepnplist, "COsUsbProbePnpList");
        return;
    }
    // The session's own model list, "<model directory>.pnp.list", in the service's lists folder.
    CreateNewPnpList(OsCfgText(OS_CFGTAG_MODELDIRECTORYREAL), ".pnp.list");
}

// A path that cannot be built leaves the probe reading nothing, which it
// reports as no device found.
void COsUsbProbe::CreateNewPnpList(const char *a_szName, const char *a_szSuffix)
{
    // Zero-filled so that an unbuildable path gives the probe an empty path rather than garbage.
    char szPath[kPathSize] = {};
    if (OsUsbServicePath(szPath, sizeof(szPath), "lists", a_szName)) {
        SStrCat(szPath, sizeof(szPath), a_szSuffix);
    }
    // The probe is created even with an empty path.
    m_posusbprobenewpnplist = new (std::nothrow) COsUsbProbeNewPnpList(szPath);
    Traced(m_posusbprobenewpnplist, "COsUsbProbeNewPnpList");
}

// The monitor goes first, so that no change callback can reach a probe
// being deleted; it is stopped without the mutex its callback takes.
COsUsbProbe::~COsUsbProbe()
{
    COsFile *posfileMonitor = nullptr;
    {
        std::lock_guard<std::mutex> lockMonitor(m_mutexMonitor);
        // The pointer is taken and cleared under the monitor mutex, so a racing MonitorStart
        // cannot keep using it.
        posfileMonitor = m_posfileMonitor;
        m_posfileMonitor = nullptr;
    }
    if (posfileMonitor != nullptr) {
        // Stopped outside both locks, because the callback takes m_mutex through Reprobe and would
        // deadlock with it held.
        posfileMonitor->MonitorStop();
    }
    // Waits for any call that holds m_mutex to finish before the probes go away.
    std::lock_guard<std::mutex> lock(m_mutex);
    Delete(&m_posusbprobelegacy);
    Delete(&m_posusbprobepnplist);
    Delete(&m_posusbprobenewpnplist);
    // The monitor object is deleted only after it has been stopped.
    Delete(&posfileMonitor);
}

bool COsUsbProbe::HasProbe() const
{
    // False only when the constructor's nothrow allocation failed, because the constructor always
    // tries to create exactly one probe.
    if (m_posusbprobelegacy != nullptr || m_posusbprobepnplist != nullptr || m_posusbprobenewpnplist != nullptr) {
        return true;
    }
    OS_LOG(1, "usbpnp>>> Not initialized...");
    return false;
}

// Each forwarder tries the probes in the same order: legacy, pnp list,
// service list. Only the legacy probe needs the facade's mutex; the others
// serialise themselves and wait without their lock.
#define OS_USBPROBE_FORWARD(a_call, a_empty)                                                                           \
    if (!HasProbe()) {                                                                                                 \
        return a_empty;                                                                                                \
    }                                                                                                                  \
    if (m_posusbprobelegacy != nullptr) {                                                                              \
        std::lock_guard<std::mutex> lock(m_mutex);                                                                     \
        return m_posusbprobelegacy->a_call;                                                                            \
    }                                                                                                                  \
    if (m_posusbprobepnplist != nullptr) {                                                                             \
        return m_posusbprobepnplist->a_call;                                                                           \
    }                                                                                                                  \
    return m_posusbprobenewpnplist->a_call

EOSSTS COsUsbProbe::RegisterDevicesForProbe(const char *a_szDeviceList, const char *a_szOptions)
{
    // Follows the forwarding order above; OS_STS_FAIL when no probe exists.
    OS_USBPROBE_FORWARD(RegisterDevicesForProbe(a_szDeviceList, a_szOptions), OS_STS_FAIL);
}

EOSSTS COsUsbProbe::Probe()
{
    if (!HasProbe()) {
        return OS_STS_FAIL;
    }
    // Unlike the forwarders, this takes m_mutex for all three probes, because a probe rewrites the
    // table that CopyFound and CopyEntry copy from.
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_posusbprobelegacy != nullptr) {
        return m_posusbprobelegacy->Probe();
    }
    if (m_posusbprobepnplist != nullptr) {
        return m_posusbprobepnplist->Probe();
    }
    return m_posusbprobenewpnplist->Probe();
}

bool COsUsbProbe::Online(OsUsbInfo *a_posusbinfo, COsFile *a_posfile)
{
    if (!HasProbe()) {
        return false;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_posusbprobelegacy != nullptr) {
        return m_posusbprobelegacy->Online(a_posusbinfo, a_posfile);
    }
    if (m_posusbprobepnplist != nullptr) {
        return m_posusbprobepnplist->Online(a_posusbinfo, a_posfile);
    }
    // The service-list probe takes only the find part of the record and no file.
    return m_posusbprobenewpnplist->Online(a_posusbinfo != nullptr ? &a_posusbinfo->osusbfind : nullptr, nullptr);
}

bool COsUsbProbe::RetriesFirst() const
{
    // Only the two list-based probes retry, and only inside the WIA host.
    return (m_posusbprobepnplist != nullptr || m_posusbprobenewpnplist != nullptr) && IsWiaHost() != 0;
}

OsUsbInfo *COsUsbProbe::GetFirst()
{
    for (int32_t l = 0;; ++l) {
        OsUsbInfo *posusbinfo = GetFirstOnce();
        // Stops on a found device, on the last allowed try, or at once when retries do not apply.
        if (posusbinfo != nullptr || l == kWiaRetries || !RetriesFirst()) {
            return posusbinfo;
        }
        OS_LOG(4, "usbpnp>>> GetFirst didn't find a device...");
        // A wait that does not complete ends the retries with no device.
        if (!OsUsbWait(kWiaRetryMs)) {
            return nullptr;
        }
    }
}

OsUsbInfo *COsUsbProbe::WalkFound(bool a_blFirst)
{
    if (m_posusbprobelegacy != nullptr) {
        return a_blFirst ? m_posusbprobelegacy->GetFirst() : m_posusbprobelegacy->GetNext();
    }
    if (m_posusbprobepnplist != nullptr) {
        return a_blFirst ? m_posusbprobepnplist->GetFirst() : m_posusbprobepnplist->GetNext();
    }
    return a_blFirst ? m_posusbprobenewpnplist->GetFirst() : m_posusbprobenewpnplist->GetNext();
}

OsUsbInfo *COsUsbProbe::CopyFoundOnce(bool a_blFirst, const char *a_szGroup, OsUsbInfo *a_posusbinfoCopy)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    OsUsbInfo *posusbinfo = WalkFound(a_blFirst);
    // Skips entries of other groups. A null or empty group accepts the first entry at the cursor.
    while (posusbinfo != nullptr && a_szGroup != nullptr && a_szGroup[0] != '\0' &&
           strcmp(a_szGroup, posusbinfo->osusbfind.szGroup) != 0) {
        posusbinfo = WalkFound(false);
    }
    if (posusbinfo != nullptr) {
        *a_posusbinfoCopy = *posusbinfo;
    }
    return posusbinfo;
}

OsUsbInfo *COsUsbProbe::CopyFound(bool a_blFirst, const char *a_szGroup, OsUsbInfo *a_posusbinfoCopy)
{
    // GetFirst runs its WIA retries without the mutex and only confirms that something exists;
    // CopyFoundOnce then restarts the walk under the lock.
    if (a_blFirst && GetFirst() == nullptr) {
        return nullptr;
    }
    // Checked again because the a_blFirst == false path has not yet looked for a probe.
    return HasProbe() ? CopyFoundOnce(a_blFirst, a_szGroup, a_posusbinfoCopy) : nullptr;
}

bool COsUsbProbe::CopyEntry(const OsUsbInfo *a_posusbinfoEntry, OsUsbInfo *a_posusbinfoCopy)
{
    if (!HasProbe()) {
        return false;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    const COsUsbProbeTable *ptable = m_posusbprobelegacy != nullptr     ? m_posusbprobelegacy->Table()
                                     : m_posusbprobepnplist != nullptr ? m_posusbprobepnplist->Table()
                                                                       : m_posusbprobenewpnplist->Table();
    // Only pointers inside the chosen probe's own table are copied. A stale or foreign pointer
    // returns false.
    if (ptable == nullptr || !ptable->Holds(a_posusbinfoEntry)) {
        return false;
    }
    *a_posusbinfoCopy = *a_posusbinfoEntry;
    return true;
}

OsUsbInfo *COsUsbProbe::GetFirstOnce()
{
    OS_USBPROBE_FORWARD(GetFirst(), nullptr);
}

OsUsbInfo *COsUsbProbe::GetNext()
{
    OS_USBPROBE_FORWARD(GetNext(), nullptr);
}

OsUsbInfo *COsUsbProbe::GetFirstModel()
{
    OS_USBPROBE_FORWARD(GetFirstModel(), nullptr);
}

OsUsbInfo *COsUsbProbe::GetNextModel()
{
    OS_USBPROBE_FORWARD(GetNextModel(), nullptr);
}

OsUsbInfo *COsUsbProbe::GetFirstDevice()
{
    OS_USBPROBE_FORWARD(GetFirstDevice(), nullptr);
}

OsUsbInfo *COsUsbProbe::GetNextDevice()
{
    OS_USBPROBE_FORWARD(GetNextDevice(), nullptr);
}

bool COsUsbProbe::IsSimulation()
{
    OS_USBPROBE_FORWARD(IsSimulation(), false);
}

#undef OS_USBPROBE_FORWARD

bool COsUsbProbe::MonitorStart()
{
    std::lock_guard<std::mutex> lockMonitor(m_mutexMonitor);
    // The legacy probe has no list to watch, and a second call must not start a second watch.
    if ((m_posusbprobepnplist == nullptr && m_posusbprobenewpnplist == nullptr) || m_posfileMonitor != nullptr) {
        return true;
    }
    auto *posfile = new (std::nothrow) COsFile();
    if (posfile == nullptr) {
        OS_LOG(1, "OsMemNew failed...");
        return false;
    }
    char szLibrary[OS_FILE_PATHSIZE];
    OsUsbCurrentDeviceLibrary(szLibrary, sizeof(szLibrary));
    // The returned text is owned here and freed below with OsMemFree. A null result is logged but
    // still leads on to a watch.
    char *pszDeviceConfig = OsUsbDeviceConfig(szLibrary, false);
    if (pszDeviceConfig == nullptr) {
        OS_LOG(1, "OsUsbDeviceConfig failed...<%s>", szLibrary);
    }
    // An empty document is no configuration, which allows the new list.
    bool blNewPnpList = OsUsbUseNewPnpList(pszDeviceConfig != nullptr && pszDeviceConfig[0] != '\0'
                                               ? pszDeviceConfig
                                               : nullptr);
    if (pszDeviceConfig != nullptr) {
        OsMemFree(pszDeviceConfig, __FILE__, __LINE__, OS_LOGFLAG_NORMAL);
    }
    // Passes this object as the user pointer, which OnPnpListChanged reads back to find the
    // facade.
    EOSSTS eossts = OsUsbWatchPnpList(posfile, blNewPnpList, kMonitorTag, OnPnpListChanged, this);
    // A watch that did not start is not kept: keeping it would make the
    // next call report a watch that does not run.
    if (eossts != OS_STS_SUCCESS) {
        OS_LOG(1, "MonitorStart failed...");
        delete posfile;
        return false;
    }
    m_posfileMonitor = posfile;
    return true;
}

EOSSTS COsUsbProbe::Reprobe(void * /*a_pvUnused*/)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Only the pnp-list probe is probed again; for the other two probes a change does nothing.
    if (m_posusbprobepnplist != nullptr) {
        m_posusbprobepnplist->Probe();
    }
    return OS_STS_SUCCESS;
}

EOSSTS COsUsbProbe::OnPnpListChanged(COsFile *a_posfile)
{
    // The user pointer MonitorStart registered; without a file or pointer the change is ignored.
    void *pvUser = a_posfile != nullptr ? a_posfile->MonitorChangeUser() : nullptr;
    if (pvUser == nullptr) {
        return OS_STS_SUCCESS;
    }
    return static_cast<COsUsbProbe *>(pvUser)->Reprobe(nullptr);
}
