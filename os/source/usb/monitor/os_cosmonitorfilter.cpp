/*
 * Keeps the monitor's list of USB device filters in step with the filter files on disk and the
 * drivers installed. FilterLoad clears the shared list m_posdevicelistfilter, moves a legacy
 * filters folder into the users' one, writes filter files for models set up for the service, then
 * scans "*.filter" files. Each filter whose driver is still served goes through FilterAdd, which
 * loads the text into a temporary device list and links every device found into the shared list,
 * noting each device's family folder. Filters of drivers no longer served have their files
 * deleted. FilterRemove unlinks the devices a filter text names, or clears the list when given
 * null.
 */
#include <cstring>
#include <functional>
#include <string>

#include "os_coscfg.h"
#include "os_coscfgswitch.h"
#include "os_cosfile.h"
#include "os_cosfilelib.h"
#include "os_cosfileops.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cosservicesargs.h"
#include "os_cosstring.h"
#include "usb/devicelist/os_cosdevicelist.h"
#include "usb/monitor/os_cosmonitor.h"
#include "usb/monitor/os_cosmonitorimpl.h"
#include "usb/monitor/os_cosusbhttp.h"
#include "usb/session/os_cosusbdeviceconfig.h"
#include "usb/session/os_cosusbnew.h"
#include "usb/session/os_cosusbpolicy.h"

namespace {

// Lock waits in milliseconds for reading a filter file, emptying a pnp list and keeping pcid.txt;
// kModelSize bounds a model name including its terminator, and kReportSize bounds the status
// report.
constexpr int32_t kFilterLockMs = 10000;
constexpr int32_t kPnpListLockMs = 1000;
constexpr size_t kModelSize = 64;
constexpr size_t kReportSize = 128;
constexpr char kPcidName[] = "pcid.txt";
constexpr int32_t kPcidLockMs = 5000;
// The set-up tool and the uninstaller.
constexpr uint32_t kInstallerBits = 3;

// Kept leaves the filter file alone (ForceProbe 0, unreadable file, or FilterAdd refusing it);
// Added means FilterAdd took it; Stale tells the caller to delete the model's files.
enum class FilterFate { Kept, Added, Stale };

// Stores the folder in the first empty slot, truncated to OS_MONITOR_FAMILYSIZE - 1 characters. A
// folder already held is not stored twice, and once every slot is taken by another name the folder
// is only logged.
void AddFamily(COsMonitorImpl *a_posmonitorimpl, const char *a_szFolder)
{
    for (char *pszFamily : a_posmonitorimpl->m_aszFamilyName) {
        if (pszFamily[0] == '\0') {
            SStrNcpy(pszFamily, OS_MONITOR_FAMILYSIZE, a_szFolder, OS_MONITOR_FAMILYSIZE - 1);
            return;
        }
        if (strcmp(pszFamily, a_szFolder) == 0) {
            return;
        }
    }
    OS_LOG(OS_LOGLEVEL_ERROR, "family name overflow...");
}

// Stops at the first device that cannot be linked and returns false; devices linked before it stay
// in the shared list.
bool AddDevices(COsMonitorImpl *a_posmonitorimpl, COsDeviceList *a_posdevicelistLoaded, const char *a_szFilter)
{
    if (a_posdevicelistLoaded->Load(false, a_szFilter) != OS_STS_SUCCESS) {
        OS_LOG(OS_LOGLEVEL_ERROR, "usbpnp>>> Load failed...<%s>", a_szFilter);
        return false;
    }
    OsUsbFind *posusbfind = a_posdevicelistLoaded->GetFirst("COsMonitor::FilterAdd", __FILE__, __LINE__, 1);
    COsDeviceListLock osdevicelistlock(a_posdevicelistLoaded);
    for (; posusbfind != nullptr; posusbfind = a_posdevicelistLoaded->GetNext(posusbfind)) {
        if (!a_posmonitorimpl->m_posdevicelistfilter->LinkCreate(posusbfind)) {
            OS_LOG(OS_LOGLEVEL_ERROR, "usbpnp>>> LinkCreate failed...<%s>", a_szFilter);
            return false;
        }
        AddFamily(a_posmonitorimpl, posusbfind->szFolder);
    }
    return true;
}

// A model folder's library, "<SystemDirectory>/<model>/lib/<name>.so".
bool ModelLibraryPath(char *a_szPath, size_t a_sizetPath, const char *a_szModel, const char *a_szName)
{
    const char *pszSystem = OsCfgText(OS_CFGTAG_SYSTEMDIRECTORY);
    // SStrCpy answers non-zero and PathAppend zero on failure, so an empty system folder or any
    // overflow gives false. Example: system folder "/sys", model "m1", name "device" gives
    // "/sys/m1/lib/device" before the library suffix is added.
    if (pszSystem[0] == '\0' || SStrCpy(a_szPath, a_sizetPath, pszSystem) != 0 ||
        PathAppend(a_szPath, a_sizetPath, a_szModel) == 0 || PathAppend(a_szPath, a_sizetPath, "lib") == 0 ||
        PathAppend(a_szPath, a_sizetPath, a_szName) == 0) {
        return false;
    }
    OsFilePathAddDll(a_szPath, a_sizetPath);
    return true;
}

// Loaded only below the system folder and only when no other user can
// change what the loader reads.
bool LoadDriver(OsFileLibrary *a_posfilelibrary, const char *a_szPath)
{
    // The length of the system folder is passed as the prefix the library path must lie under. A
    // library that loads but lacks "DeviceEvent" still gives false, and it stays loaded until the
    // caller frees it.
    if (!OsFileSharedLibraryTrusted(a_szPath, strlen(OsCfgText(OS_CFGTAG_SYSTEMDIRECTORY)), "usbpnp>>> ")) {
        return false;
    }
    return OsFileSharedLibraryLoad(a_posfilelibrary, a_szPath, OS_FILEOPEN_CREATEALWAYS, nullptr, 0) ==
               OS_STS_SUCCESS &&
           OsFileSharedLibraryGetProc(a_posfilelibrary, "DeviceEvent", OS_FILE_LIBRARY_OWN, OS_FILE_PROC_NAME) !=
               nullptr;
}

// A driver the service serves: it says so and its library loads with the
// event entry. The library is left loaded for the caller to free.
bool ServedDriver(OsFileLibrary *a_posfilelibrary, const char *a_szModel)
{
    char szLibrary[OS_FILE_PATHSIZE];
    if (!ModelLibraryPath(szLibrary, sizeof(szLibrary), a_szModel, "device")) {
        return false;
    }
    bool blNetwork = false;
    return OsUsbDeviceDllUsesService(szLibrary, nullptr, &blNetwork, nullptr) &&
           LoadDriver(a_posfilelibrary, szLibrary);
}

// The buffer holds a model of up to kModelSize - 1 characters plus the suffix; the model's list in
// the service's lists folder is overwritten with an empty text.
void EmptyPnpList(const char *a_szModel)
{
    char szName[kModelSize + sizeof(".pnp.list")];
    char szPath[OS_FILE_PATHSIZE];
    if (SStrPrintf(szName, sizeof(szName), "%s.pnp.list", a_szModel) > 0 &&
        OsUsbServicePath(szPath, sizeof(szPath), "lists", szName)) {
        OsFileWriteFile(szPath, "", 1, 0, kPnpListLockMs, 0);
    }
}

// A filter is added when its driver is still served, dropped when not.
FilterFate AddModelFilter(COsMonitor *a_posmonitor, const char *a_szPath, const char *a_szModel)
{
    // A model set to ForceProbe 0 keeps its filter file but adds nothing.
    if (OsUsbGetForceProbe(a_szModel) == 0) {
        OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "usbpnp>>> zqscannerservice is ignoring this scanner: ForceProbe=0 in <%s>",
                     a_szModel);
        return FilterFate::Kept;
    }
    OsFileLibrary osfilelibrary{};
    // The library is freed straight after the check whether or not it loaded, so nothing stays
    // loaded by the scan.
    bool blServed = ServedDriver(&osfilelibrary, a_szModel);
    OsFileSharedLibraryFree(&osfilelibrary);
    if (!blServed) {
        OS_LOG_DEBUG(OS_LOGLEVEL_INFO,
                     "usbpnp>>> COsMonitor::FilterLoad: Removing a stale filter (and related files)...<%s>", a_szModel);
        return FilterFate::Stale;
    }
    // The service arguments for this model are published before its pnp list is emptied and its
    // filter is added.
    OsServicesArgumentsPublish(OsCfgText(OS_CFGTAG_LOGDIRECTORY), a_szModel, OsCfgText(OS_CFGTAG_DEBUG), nullptr,
                               OsCfgText(OS_CFGTAG_ROOTPATH), 0, 0);
    EmptyPnpList(a_szModel);
    char *pszFilter = nullptr;
    size_t sizetBytes = 0;
    // A filter that cannot be read is Kept, not Stale, so its files survive for the next load.
    if (OsFileReadFile(a_szPath, &pszFilter, 1, 0, &sizetBytes, kFilterLockMs) != OS_STS_SUCCESS) {
        OS_LOG(OS_LOGLEVEL_ERROR, "usbpnp>>> COsMonitor::FilterLoad: OsFileReadFile failed: <%s>", a_szPath);
        return FilterFate::Kept;
    }
    OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "usbpnp>>> COsMonitor::FilterLoad: filter added: <%s> <%s>", a_szPath, pszFilter);
    // FilterAdd keeps its own copy of the text, so the read buffer is freed right after.
    bool blAdded = a_posmonitor->FilterAdd(pszFilter);
    OsMemFree(pszFilter, __FILE__, __LINE__, OS_LOGFLAG_NORMAL);
    return blAdded ? FilterFate::Added : FilterFate::Kept;
}

// Drops the filters of drivers no longer served; true when one was added.
bool ScanFilters(COsMonitor *a_posmonitor, const char *a_szFolder)
{
    OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "usbpnp>>> COsMonitor::FilterLoad: begin scanning for stale filter data...");
    char szPattern[OS_FILE_PATHSIZE];
    bool blAdded = false;
    if (a_szFolder[0] != '\0' && SStrCpy(szPattern, sizeof(szPattern), a_szFolder) == 0 &&
        PathAppend(szPattern, sizeof(szPattern), "*.filter") != 0) {
        OsFileInfo osfileinfo{};
        for (EOSSTS eossts = OsFileFindFirst(szPattern, &osfileinfo); eossts == OS_STS_SUCCESS;
             eossts = OsFileFindNext(&osfileinfo)) {
            char szModel[kModelSize];
            // The model is the file name up to its first dot, cut to 63 characters: "m1.filter"
            // gives "m1".
            SStrNcpy(szModel, sizeof(szModel), osfileinfo.szName, strcspn(osfileinfo.szName, "."));
            if (osfileinfo.eosfiletype != OS_FILETYPE_FILE) {
                continue;
            }
            // The name goes into a path and a pattern of the model's files.
            if (!OsUsbIsPlainName(szModel)) {
                OS_LOG(OS_LOGLEVEL_ERROR, "usbpnp>>> COsMonitor::FilterLoad: not a model name, skipping...<%s>",
                       osfileinfo.szName);
                continue;
            }
            FilterFate filterfate = AddModelFilter(a_posmonitor, osfileinfo.szPath, szModel);
            if (filterfate == FilterFate::Stale) {
                // Deletes every "<model>.*" file in the folder, the .filter itself among them.
                OsMonitorRemoveFilterFiles(a_szFolder, szModel);
            }
            // Once one filter is Added, the result stays true for the rest of the scan.
            blAdded = blAdded || filterfate == FilterFate::Added;
        }
        OsFileFindClose(&osfileinfo);
    }
    OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "usbpnp>>> COsMonitor::FilterLoad: done scanning for stale filter data...");
    return blAdded;
}

// The service folder's sub-folder a_szName beside the filters folder.
bool BesideFilters(const char *a_szFilters, const char *a_szName, char *a_szPath, size_t a_sizetPath)
{
    // Cuts the path at its last '/' and appends the name: "/svc/filters" with "avatars" gives
    // "/svc/avatars". A path without '/' or one that overflows gives false.
    const char *pszLast = strrchr(a_szFilters, '/');
    return pszLast != nullptr &&
           SStrNcpy(a_szPath, a_sizetPath, a_szFilters, static_cast<size_t>(pszLast - a_szFilters)) == 0 &&
           PathAppend(a_szPath, a_sizetPath, a_szName) != 0;
}

// Whether the folder holds nothing but the PC identity.
bool HoldsOnlyPcid(const char *a_szFolder)
{
    char szPattern[OS_FILE_PATHSIZE];
    if (SStrCpy(szPattern, sizeof(szPattern), a_szFolder) != 0 || PathAppend(szPattern, sizeof(szPattern), "*") == 0) {
        return false;
    }
    bool blOther = false;
    OsFileInfo osfileinfo{};
    // A folder that is missing or cannot be listed leaves blOther false and so counts as holding
    // only the identity.
    for (EOSSTS eossts = OsFileFindFirst(szPattern, &osfileinfo); eossts == OS_STS_SUCCESS && !blOther;
         eossts = OsFileFindNext(&osfileinfo)) {
        blOther = strcmp(osfileinfo.szName, ".") != 0 && strcmp(osfileinfo.szName, "..") != 0 &&
                  strcmp(osfileinfo.szName, kPcidName) != 0;
    }
    OsFileFindClose(&osfileinfo);
    return !blOther;
}

void DeleteBesideFilters(const char *a_szFilters, const char *a_szName)
{
    char szPath[OS_FILE_PATHSIZE];
    if (BesideFilters(a_szFilters, a_szName, szPath, sizeof(szPath))) {
        OsFileDelete(szPath, OS_FILETYPE_DIRECTORY, 1, 0);
    }
}

// Moves the filters of the legacy shared folder into the users' one, once,
// keeping this PC's identity.
void MigrateLegacyFilters(const char *a_szFilters, const char *a_szLegacy)
{
    // Runs only with the users' folder in use, both folders named, the legacy folder present, the
    // new one holding at most pcid.txt and no server system. Deleting the legacy folder after a
    // good copy makes later loads skip this.
    if (UseUsersFolder(false, nullptr) == 0 || a_szFilters[0] == '\0' || a_szLegacy[0] == '\0' ||
        !OsFileExists(a_szLegacy) || !HoldsOnlyPcid(a_szFilters) || IsServerOs()) {
        return;
    }
    OS_LOG_DEBUG(OS_LOGLEVEL_INFO,
                 "usbpnp>>> COsMonitor::FilterLoad: copying legacy filter folder to the user's filters folder...");
    char szPcid[OS_FILE_PATHSIZE];
    char *pszPcid = nullptr;
    bool blPcid = SStrCpy(szPcid, sizeof(szPcid), a_szFilters) == 0 &&
                  PathAppend(szPcid, sizeof(szPcid), kPcidName) != 0 &&
                  OsFileReadFile(szPcid, &pszPcid, 1, 0, nullptr, kPcidLockMs) == OS_STS_SUCCESS;
    // The copy refuses to replace a file, so the kept identity makes room.
    if (blPcid) {
        OsFileDelete(szPcid, OS_FILETYPE_FILE, 0, 0);
    }
    EOSSTS eossts = OsFileCopyTree(a_szLegacy, a_szFilters, 1, nullptr, nullptr);
    if (blPcid) {
        // The kept identity is written back even when the copy failed, replacing any pcid.txt the
        // legacy folder brought.
        OsFileWriteFile(szPcid, pszPcid, 1, 1, kPcidLockMs, 0);
        OsMemFree(pszPcid, __FILE__, __LINE__, OS_LOGFLAG_NORMAL);
    }
    // On a failed copy the legacy folder stays, so the next load tries again.
    if (eossts != OS_STS_SUCCESS) {
        OS_LOG(OS_LOGLEVEL_ERROR, "usbpnp>>> COsMonitor::FilterLoad: copy failed...%d", eossts);
        return;
    }
    OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "usbpnp>>> COsMonitor::FilterLoad: deleting the legacy filters folder...");
    OsFileDelete(a_szLegacy, OS_FILETYPE_DIRECTORY, 1, 0);
    char szAvatars[OS_FILE_PATHSIZE];
    char szAvatarsLegacy[OS_FILE_PATHSIZE];
    // Avatars are copied only when the legacy folder has them; the legacy avatars, lists and ping
    // folders are then deleted either way.
    if (BesideFilters(a_szFilters, "avatars", szAvatars, sizeof(szAvatars)) &&
        BesideFilters(a_szLegacy, "avatars", szAvatarsLegacy, sizeof(szAvatarsLegacy)) &&
        OsFileExists(szAvatarsLegacy)) {
        OsFileCopyTree(szAvatarsLegacy, szAvatars, 1, nullptr, nullptr);
    }
    for (const char *pszName : {"avatars", "lists", "ping"}) {
        DeleteBesideFilters(a_szLegacy, pszName);
    }
}

// Calls a_fnModel with every model folder of the system folder until it
// answers true; whether one did.
bool ForEachModel(const std::function<bool(const char *)> &a_fnModel)
{
    const char *pszSystem = OsCfgText(OS_CFGTAG_SYSTEMDIRECTORY);
    char szPattern[OS_FILE_PATHSIZE];
    if (pszSystem[0] == '\0' || SStrCpy(szPattern, sizeof(szPattern), pszSystem) != 0 ||
        PathAppend(szPattern, sizeof(szPattern), "*") == 0) {
        return false;
    }
    bool blFound = false;
    OsFileInfo osfileinfo{};
    for (EOSSTS eossts = OsFileFindFirst(szPattern, &osfileinfo); eossts == OS_STS_SUCCESS && !blFound;
         eossts = OsFileFindNext(&osfileinfo)) {
        // Only directories without a dot and shorter than kModelSize count as models, which leaves
        // out "." and "..".
        if (osfileinfo.eosfiletype == OS_FILETYPE_DIRECTORY && strlen(osfileinfo.szName) < kModelSize &&
            strchr(osfileinfo.szName, '.') == nullptr) {
            blFound = a_fnModel(osfileinfo.szName);
        }
    }
    OsFileFindClose(&osfileinfo);
    return blFound;
}

// Whether any driver folder holds a library the service would serve.
bool AnyServedDriver()
{
    return ForEachModel([](const char *a_szModel) {
        OsFileLibrary osfilelibrary{};
        bool blServed = ServedDriver(&osfilelibrary, a_szModel);
        OsFileSharedLibraryFree(&osfilelibrary);
        return blServed;
    });
}

// Writes the USB part of the filter of every model whose event library is
// installed and whose configuration asks for the service.
void PrimeFilters(const char *a_szFolder)
{
    // Nothing is written while the set-up tool or the uninstaller runs.
    if (a_szFolder[0] == '\0' || OsUsbIsInstallerRunning(kInstallerBits)) {
        return;
    }
    ForEachModel([a_szFolder](const char *a_szModel) {
        char szEvent[OS_FILE_PATHSIZE];
        char szDevice[OS_FILE_PATHSIZE];
        char szFilter[OS_FILE_PATHSIZE];
        char szName[kModelSize + sizeof(".filter")];
        // A model counts only with a plain name and an installed "deviceevent" library; the
        // "device" path is only built here, and the config is read from it.
        if (!OsUsbIsPlainName(a_szModel) || !ModelLibraryPath(szEvent, sizeof(szEvent), a_szModel, "deviceevent") ||
            !OsFileExists(szEvent) || !ModelLibraryPath(szDevice, sizeof(szDevice), a_szModel, "device") ||
            SStrPrintf(szName, sizeof(szName), "%s.filter", a_szModel) < 0 ||
            SStrCpy(szFilter, sizeof(szFilter), a_szFolder) != 0 ||
            PathAppend(szFilter, sizeof(szFilter), szName) == 0) {
            return false;
        }
        char *pszConfig = OsUsbDeviceConfig(szDevice, false);
        if (pszConfig != nullptr && strstr(pszConfig, "<zqscannerservice>true</zqscannerservice>") != nullptr) {
            COsUsbHttp::PrimeFilterFile(false, szFilter, pszConfig);
        }
        if (pszConfig != nullptr) {
            OsMemFree(pszConfig, __FILE__, __LINE__, OS_LOGFLAG_NORMAL);
        }
        // Answering false makes ForEachModel visit every model folder.
        return false;
    });
}

} // namespace

bool COsMonitor::FilterAdd(const char *a_szFilter)
{
    COsMonitorImpl *p = m_posmonitorimpl;
    // The temporary device list is deleted whether or not its devices were linked.
    if (p == nullptr || p->m_posdevicelistfilter == nullptr || a_szFilter == nullptr) {
        return false;
    }
    OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "usbpnp>>> FilterAdd: <%s>", a_szFilter);
    COsDeviceList *posdevicelistLoaded = OsUsbNew<COsDeviceList>("COsDeviceList");
    if (posdevicelistLoaded == nullptr) {
        OS_LOG(OS_LOGLEVEL_ERROR, "usbpnp>>> OsMemNew failed...");
        return false;
    }
    bool blAdded = AddDevices(p, posdevicelistLoaded, a_szFilter);
    OsUsbDelete(&posdevicelistLoaded);
    if (!blAdded) {
        return false;
    }
    // A failed copy still returns true, leaving m_pszFilterAdded null in place of the previous
    // text.
    char *pszCopy = OsStrDup(a_szFilter, 0, __FILE__, __LINE__);
    if (pszCopy == nullptr) {
        OS_LOG(OS_LOGLEVEL_ERROR, "OsStrDup failed...");
    }
    if (p->m_pszFilterAdded != nullptr) {
        OsMemFree(p->m_pszFilterAdded, __FILE__, __LINE__, OS_LOGFLAG_NORMAL);
    }
    p->m_pszFilterAdded = pszCopy;
    return true;
}

bool COsMonitor::FilterLoad(bool a_blSkipStaleScan, char *a_szReport, size_t a_sizetReport)
{
    COsMonitorImpl *p = m_posmonitorimpl;
    if (p == nullptr || p->m_posdevicelistfilter == nullptr) {
        return false;
    }
    OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "usbpnp>>> COsMonitor::FilterLoad: enter...");
    // The shared list is cleared first, so a reload holds only the filters found by this call.
    p->m_posdevicelistfilter->Clear();
    COsDeviceList::UpdateFile("*.pnp.list", nullptr, nullptr, nullptr, nullptr, false, false, __FILE__, __LINE__);
    // Migration comes before priming and scanning so the moved filters are scanned in the same
    // call.
    MigrateLegacyFilters(p->m_szFiltersDirectory, p->m_szFiltersDirectoryLegacy);
    PrimeFilters(p->m_szFiltersDirectory);
    // With the stale scan skipped nothing is added, so the result rests on AnyServedDriver alone.
    bool blAdded = !a_blSkipStaleScan && ScanFilters(this, p->m_szFiltersDirectory);
    bool blResult = blAdded || AnyServedDriver();
    // Added gives "success"; none added but a served driver installed gives "notconfigured";
    // neither gives "uninstall", which is also the only case that returns false.
    const char *pszStatus = blAdded ? "success" : (blResult ? "notconfigured" : "uninstall");
    char szReport[kReportSize];
    SStrPrintf(szReport, sizeof(szReport), "\t<reportstatus>\n\t\t<status>%s</status>\n\t</reportstatus>\n", pszStatus);
    if (a_szReport != nullptr && a_sizetReport != 0) {
        SStrCpy(a_szReport, a_sizetReport, szReport);
    }
    OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "usbpnp>>> COsMonitor::FilterLoad: <%s>", szReport);
    OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "usbpnp>>> COsMonitor::FilterLoad: exit...");
    return blResult;
}

void COsMonitor::FilterRemove(const char *a_szFilter)
{
    COsMonitorImpl *p = m_posmonitorimpl;
    if (p == nullptr || p->m_posdevicelistfilter == nullptr) {
        return;
    }
    OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "usbpnp>>> FilterRemove: <%s>", a_szFilter != nullptr ? a_szFilter : "*whole list*");
    // Null removes every filter; a filter text removes only the devices it loads.
    if (a_szFilter == nullptr) {
        p->m_posdevicelistfilter->Clear();
        return;
    }
    COsDeviceList *posdevicelistLoaded = OsUsbNew<COsDeviceList>("COsDeviceList");
    if (posdevicelistLoaded == nullptr) {
        OS_LOG(OS_LOGLEVEL_ERROR, "usbpnp>>> OsMemNew failed...");
        return;
    }
    // A text that does not load leaves the shared list as it was.
    if (posdevicelistLoaded->Load(false, a_szFilter) != OS_STS_SUCCESS) {
        OS_LOG(OS_LOGLEVEL_ERROR, "usbpnp>>> Load failed...<%s>", a_szFilter);
        OsUsbDelete(&posdevicelistLoaded);
        return;
    }
    {
        OsUsbFind *posusbfind = posdevicelistLoaded->GetFirst("COsMonitor::FilterRemove", __FILE__, __LINE__, 1);
        COsDeviceListLock osdevicelistlockLoaded(posdevicelistLoaded);
        p->m_posdevicelistfilter->GetFirst("COsMonitor::FilterRemove", __FILE__, __LINE__, 1);
        COsDeviceListLock osdevicelistlockFilter(p->m_posdevicelistfilter);
        // Each device the text loads is unlinked from the shared list while both lists are held.
        for (; posusbfind != nullptr; posusbfind = posdevicelistLoaded->GetNext(posusbfind)) {
            p->m_posdevicelistfilter->LinkFree(posusbfind, 0);
        }
    }
    OsUsbDelete(&posdevicelistLoaded);
}

void OsMonitorRemoveFilterFiles(const char *a_szFolder, const char *a_szModel)
{
    char szPattern[OS_FILE_PATHSIZE];
    char szName[kModelSize + 2];
    // An empty model would take every dot-file, the writers' temporaries too.
    if (a_szModel[0] != '\0' && SStrPrintf(szName, sizeof(szName), "%s.*", a_szModel) > 0 &&
        SStrCpy(szPattern, sizeof(szPattern), a_szFolder) == 0 &&
        PathAppend(szPattern, sizeof(szPattern), szName) != 0) {
        OsFileDelete(szPattern, OS_FILETYPE_FILE, 0, 1);
    }
}
