/*
 * Decides whether this process reaches its scanners through the scanner service's lists or by
 * probing them itself, and when it should hold back for other programs. OsUsbUseScannerService
 * makes one decision through FirstDecision and keeps it in an atomic. FirstDecision reads
 * ForceProbe from the shared device const.ini, then checks the service and the device library,
 * then asks the online marker. Later calls only ask the service again. The session-aware flag and
 * the test switch are cached the same way, with -1 meaning unread, until
 * OsUsbPolicyTerminateStatic resets them. WaitForWia shares one WiaWait across every folder and
 * pass, so its 30 s bound covers the whole wait.
 */
#include "os_cosusbpolicy.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

#include "os_coscfg.h"
#include "os_coscfgswitch.h"
#include "os_cosenv.h"
#include "os_cosfileops.h"
#include "os_cosfilepath.h"
#include "os_cosini.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cosstring.h"
#include "os_cosxmltext.h"
#include "os_costhread.h"
#include "usb/devicelist/os_cosdevicelist.h"
#include "usb/monitor/os_cosmonitoronline.h"
#include "usb/session/os_cosusb.h"
#include "usb/session/os_cosusbdeviceconfig.h"
#include "usb/session/os_cosusbimpl.h"
#include "usb/session/os_cosusbimplpod.h"
#include "usb/session/os_cosusbwait.h"

// Loaded at each OsUsbUseScannerService call, just after the out flag is set. When it is non-null,
// its answer replaces every rule below, the WIA host and the cached decision included.
std::atomic<PFNOSUSBUSESCANNERSERVICE> g_pfnOsUsbUseScannerService{nullptr};

namespace {

// Marks a cache not yet filled. A test switch whose environment value is itself -1 is therefore
// read again at every call.
constexpr int32_t kUnread = -1;
constexpr int32_t kForceProbeDefault = 3;
constexpr int32_t kSessionAwareOff = 1;
constexpr int32_t kSessionAwareOn = 2;
constexpr uint32_t kSetupTool = 1;
constexpr uint32_t kUninstaller = 2;
// A 250 ms pause comes before each pass but the first, so the pauses between passes add at most 19
// × 250 = 4750 ms.
constexpr int32_t kWiaPasses = 20;
constexpr int32_t kWiaPassPauseMs = 250;
// One folder gets 60 checks 500 ms apart: 60 × 500 = 30000 ms, as much as the whole bound allows.
constexpr int32_t kWiaChecks = 60;
constexpr int32_t kWiaCheckPauseMs = 500;
// Sixty checks in each of twenty passes would let a stale "log.lock" hold
// a presence test for ten minutes per folder.
constexpr int32_t kWiaWaitMaxMs = 30000;

// Cached values, each -1 until first computed. Threads read and store them without a lock, so two
// first callers may both compute a value, and the later store wins.
std::atomic<int32_t> s_lDecision{kUnread};
std::atomic<int32_t> s_lTestMode{kUnread};
std::atomic<int32_t> s_lSessionAware{kUnread};
std::atomic<PFNOSUSBFINDPROCESS> s_pfnFindProcess{nullptr};

// One id of a running program, 0 when none runs.
bool FindProcess(const char *a_szNames, uint8_t a_blService, const char *a_szUser, uint64_t *a_pu64Id)
{
    PFNOSUSBFINDPROCESS pfnFindProcess = s_pfnFindProcess.load();
    uint64_t u64Id = 0;
    EOSSTS eossts = pfnFindProcess != nullptr ? pfnFindProcess(a_szNames, a_blService, &u64Id, 1, a_szUser)
                                              : OsThreadFindProcess(a_szNames, a_blService, &u64Id, 1, a_szUser);
    *a_pu64Id = eossts == OS_STS_SUCCESS ? u64Id : 0;
    return eossts == OS_STS_SUCCESS;
}

bool EndsWithIni(const char *a_szPath)
{
    size_t sizet = strlen(a_szPath);
    // Needs more than four characters and matches the suffix in any case: "a.INI" counts, while a
    // bare ".ini" does not and is taken as a folder name.
    return sizet > 4 && strcasecmp(a_szPath + sizet - 4, ".ini") == 0;
}

// "<shared const.ini>/../../device/const.ini".
void SharedDeviceIni(char *a_szPath, size_t a_sizetPath)
{
    SStrCpy(a_szPath, a_sizetPath, OsCfgText(OS_CFGTAG_CONST_INI_SHARED));
    // Each pass keeps only the folder part that OsFilePathSplit reports. Two passes drop the file
    // name and the folder holding it before "device" and "const.ini" are appended.
    for (int l = 0; l < 2; ++l) {
        size_t sizetFolder = 0;
        OsFilePathSplit(a_szPath, &sizetFolder, nullptr);
        a_szPath[sizetFolder] = '\0';
    }
    PathAppend(a_szPath, a_sizetPath, "device");
    PathAppend(a_szPath, a_sizetPath, "const.ini");
}

bool DeviceLibraryUsesService()
{
    char szPath[512];
    OsUsbCurrentDeviceLibrary(szPath, sizeof(szPath));
    if (OsUsbDeviceDllUsesService(szPath, nullptr, nullptr, nullptr)) {
        return true;
    }
    OS_LOG_DEBUG(4, "usbpnp>>> zqscannerservice Device DLL doesn't use zqscannerservice...<%s>", szPath);
    return false;
}

void ServiceProgramPath(char *a_szPath, size_t a_sizetPath)
{
    SStrCpy(a_szPath, a_sizetPath, OsCfgText(OS_CFGTAG_SYSTEMDIRECTORY));
    PathAppend(a_szPath, a_sizetPath, "zqscannerservice");
    PathAppend(a_szPath, a_sizetPath, "zqscannerservice");
    OsFilePathAddExe(a_szPath, a_sizetPath);
}

bool ServiceProgramExists()
{
    char szPath[512];
    ServiceProgramPath(szPath, sizeof(szPath));
    if (OsFileExists(szPath)) {
        return true;
    }
    OS_LOG_DEBUG(4, "usbpnp>>> zqscannerservice not found...<%s>", szPath);
    return false;
}

// A marker object that cannot make its file object is never on line.
int32_t AskService()
{
    // A client-mode marker is made at every call, so each answer reflects the service at that
    // moment: 2 when on line, 1 otherwise.
    if (COsMonitorOnline(OS_MONITORMODE_CLIENT).IsOnline()) {
        OS_LOG_DEBUG(4, "usbpnp>>> zqscannerservice is running...");
        return 2;
    }
    char szPath[512];
    ServiceProgramPath(szPath, sizeof(szPath));
    OS_LOG_DEBUG(4, "usbpnp>>> zqscannerservice isn't running...<%s>", szPath);
    return 1;
}

int32_t FirstDecision()
{
    char szIni[1024];
    SharedDeviceIni(szIni, sizeof(szIni));
    int32_t lForceProbe = OsUsbGetForceProbe(szIni);
    // ForceProbe 0 wins over every other check, even while the set-up tool runs. That case is only
    // logged, and only outside the WIA host.
    if (lForceProbe == 0) {
        OS_LOG_DEBUG(4, "usbpnp>>> zqscannerservice ForceProbe=0, legacy path...");
        if (IsWiaHost() == 0 && OsUsbIsInstallerRunning(kSetupTool)) {
            OS_LOG(OS_LOGLEVEL_ERROR,
                   "usbpnp>>> running the connection tool with ForceProbe=0 isn't supported, it will always fail...");
        }
        return 0;
    }
    // ForceProbe 1 returns 1 without asking the service, so the first answer is 1 even with the
    // service running. Later calls do ask it.
    if (lForceProbe == 1) {
        OS_LOG_DEBUG(4, "usbpnp>>> zqscannerservice ForceProbe=1, force pnp.list path...");
        return 1;
    }
    OS_LOG_DEBUG(4, "usbpnp>>> zqscannerservice ForceProbe=%d, we'll figure it out...", lForceProbe);
    // A process that is not the service, does not act as it under the test switch, and does not
    // load a device library using the service keeps probing by itself.
    if (!OsUsbIsScannerServiceProcess() && !DeviceLibraryUsesService()) {
        return 0;
    }
    if (!ServiceProgramExists()) {
        return 0;
    }
    return AskService();
}

bool InFolder(const char *a_szFolder, const char *a_szName)
{
    char szPath[512];
    SStrCpy(szPath, sizeof(szPath), a_szFolder);
    return PathAppend(szPath, sizeof(szPath), a_szName) != 0 && OsFileExists(szPath);
}

// The WIA wait's pauses, and what is left of its whole bound.
struct WiaWait {
    int32_t lWaitedMs = 0;

    bool Pause(int32_t a_lMilliseconds)
    {
        // A pause that would cross the bound is refused whole, not shortened. At 29800 ms waited,
        // a 500 ms pause is refused and the wait ends with 200 ms unused.
        if (lWaitedMs + a_lMilliseconds > kWiaWaitMaxMs) {
            return false;
        }
        OsUsbWait(a_lMilliseconds);
        lWaitedMs += a_lMilliseconds;
        return true;
    }
};

enum class EWiaFolder { Done, Online, OutOfTime };

// While the folder's "log.lock" stays and it is not on line, checks every
// 500 ms, 60 times at most.
EWiaFolder WaitForWiaFolder(const char *a_szFolder, WiaWait *a_pwiawait)
{
    for (int32_t lCheck = 0; lCheck < kWiaChecks; ++lCheck) {
        if (!InFolder(a_szFolder, "log.lock")) {
            return EWiaFolder::Done;
        }
        // "notcomplete" is tested before "online", so a folder holding both is still waited for.
        bool blNotComplete = InFolder(a_szFolder, "notcomplete");
        if (blNotComplete) {
            OS_LOG_DEBUG(4, "WaitForWia>>> notcomplete...<%s>", a_szFolder);
        } else if (InFolder(a_szFolder, "online")) {
            OS_LOG_DEBUG(4, "WaitForWia>>> online...<%s>", a_szFolder);
            return EWiaFolder::Online;
        }
        if (!a_pwiawait->Pause(kWiaCheckPauseMs)) {
            return EWiaFolder::OutOfTime;
        }
    }
    // Sixty checks with the lock still present count as Done, not as out of time, and the pass
    // moves on to the next folder.
    return EWiaFolder::Done;
}

// Passes over the WIA component's log folders until one is on line; false
// when the whole bound ran out.
bool WaitForWiaLogs(OsFileInfo *a_posfileinfo, WiaWait *a_pwiawait)
{
    char szPattern[512];
    SStrCpy(szPattern, sizeof(szPattern), OsCfgText(OS_CFGTAG_ROOTMODELDIRECTORYLEGACY));
    PathAppend(szPattern, sizeof(szPattern), "wia");
    PathAppend(szPattern, sizeof(szPattern), "log.*");
    // Once a folder reports on line, the current pass still visits the remaining folders; then no
    // further pass starts.
    bool blLastPass = false;
    for (int32_t lPass = 0; lPass < kWiaPasses && !blLastPass; ++lPass) {
        if (lPass > 0 && !a_pwiawait->Pause(kWiaPassPauseMs)) {
            return false;
        }
        for (EOSSTS eossts = OsFileFindFirst(szPattern, a_posfileinfo); eossts == OS_STS_SUCCESS;
             eossts = OsFileFindNext(a_posfileinfo)) {
            if (a_posfileinfo->eosfiletype != OS_FILETYPE_DIRECTORY) {
                continue;
            }
            EWiaFolder ewiafolder = WaitForWiaFolder(a_posfileinfo->szPath, a_pwiawait);
            if (ewiafolder == EWiaFolder::OutOfTime) {
                OsFileFindClose(a_posfileinfo);
                return false;
            }
            blLastPass = blLastPass || ewiafolder == EWiaFolder::Online;
        }
    }
    return true;
}

bool WiaLibraryPresent()
{
    for (const char *pszName : {"wia", "wiawia"}) {
        char szPath[512];
        OsUsbModelLibrary(szPath, sizeof(szPath), OS_CFGTAG_MODELDIRECTORY, pszName);
        if (OsFileExists(szPath)) {
            return true;
        }
    }
    return false;
}

bool InterruptServing(COsUsb *a_posusb)
{
    COsUsbImpl *posusbimpl = a_posusb->GetImpl();
    return posusbimpl != nullptr && posusbimpl->GetPod() != nullptr &&
           posusbimpl->GetPod()->m_blInterruptRunning.load() != 0;
}

// Why WaitForWia need not wait, or null when it must.
const char *NoWiaWait(COsUsb *a_posusb)
{
    // Without a session this test is skipped whole, so even the WIA host goes on to the later
    // checks.
    if (a_posusb != nullptr && (IsWiaHost() != 0 || InterruptServing(a_posusb))) {
        return "WaitForWia>>> we're not waiting for WIA (either we are WIA or we own interrupts)...";
    }
    char szDisabled[8] = {};
    if (GetEnv("ZVS_WIADISABLED", nullptr, sizeof(szDisabled), szDisabled, false) == OS_STS_SUCCESS &&
        szDisabled[0] == '1') {
        return "WaitForWia>>> ZVS_WIADISABLED is set, so we won't wait...";
    }
    if (!WiaLibraryPresent()) {
        return "WaitForWia>>> wia.dll and wiawia.dll not found, so we won't wait...";
    }
    uint64_t u64Id = 0;
    if (!FindProcess("stisvc", 1, nullptr, &u64Id)) {
        return "WaitForWia>>> WIA isn't running, so we won't wait...";
    }
    return nullptr;
}

} // namespace

int32_t OsUsbUseScannerService(bool a_blWia, uint8_t *a_pblOut)
{
    if (a_pblOut != nullptr) {
        *a_pblOut = 1;
    }
    PFNOSUSBUSESCANNERSERVICE pfn = g_pfnOsUsbUseScannerService.load();
    if (pfn != nullptr) {
        return pfn(a_blWia);
    }
    int32_t lWiaHost = IsWiaHost();
    // A WIA-host value of 1 gives 0 for every caller. Other non-zero values give 0 only when
    // a_blWia is false.
    if (lWiaHost == 1) {
        OS_LOG_DEBUG(4, "usbpnp>>> under whql we always report false for zqs...<0>");
        return 0;
    }
    if (!a_blWia && lWiaHost != 0) {
        OS_LOG_DEBUG(4, "usbpnp>>> force probe from wia is unconditional...<0>");
        return 0;
    }
    int32_t lDecision = s_lDecision.load();
    // A cached 0 stays until OsUsbPolicyTerminateStatic. Any other cached value, 1 or 2, is
    // replaced by a fresh ask of the service.
    if (lDecision == 0) {
        return 0;
    }
    if (lDecision != kUnread) {
        return AskService();
    }
    lDecision = FirstDecision();
    s_lDecision.store(lDecision);
    return lDecision;
}

bool OsUsbIsScannerServiceProcess()
{
    char szApplication[512];
    SStrCpy(szApplication, sizeof(szApplication), OsCfgText(OS_CFGTAG_APPLICATION));
    StrLower(szApplication);
    return strstr(szApplication, "zqscannerservice") != nullptr || OsUsbScannerServiceTestMode() != 0;
}

int32_t OsUsbGetForceProbe(const char *a_szPath)
{
    char szValue[16] = {};
    // The environment wins over any ini file. strtol gives 0 for text that is not a number, such
    // as "abc", and 0 means the legacy probing path.
    if (GetEnv("ZVS_FORCEPROBE", nullptr, sizeof(szValue), szValue, false) == OS_STS_SUCCESS && szValue[0] != '\0') {
        OS_LOG_DEBUG(4, "usbpnp>>> force probe from ZVS_FORCEPROBE...<%s>", szValue);
        return static_cast<int32_t>(strtol(szValue, nullptr, 10));
    }
    char szIni[1024];
    // A path ending in ".ini" is used as given. Anything else is taken as a folder under the root
    // path: "xyz" gives <root>/xyz/device/const.ini.
    if (a_szPath != nullptr && EndsWithIni(a_szPath)) {
        SStrCpy(szIni, sizeof(szIni), a_szPath);
    } else {
        SStrCpy(szIni, sizeof(szIni), OsCfgText(OS_CFGTAG_ROOTPATH));
        PathAppend(szIni, sizeof(szIni), a_szPath != nullptr ? a_szPath : "");
        PathAppend(szIni, sizeof(szIni), "device");
        PathAppend(szIni, sizeof(szIni), "const.ini");
    }
    if (ProfileOpen(szIni, "dsidentity", "ForceProbe", szValue, sizeof(szValue), 1) == OS_STS_SUCCESS &&
        szValue[0] != '\0') {
        OS_LOG_DEBUG(4, "usbpnp>>> force probe from const.ini...<%s> <%s>", szValue, szIni);
        return static_cast<int32_t>(strtol(szValue, nullptr, 10));
    }
    OS_LOG_DEBUG(4, "usbpnp>>> force probe default...<%d>", kForceProbeDefault);
    return kForceProbeDefault;
}

bool OsUsbUseNewPnpList(const char *a_szDeviceConfig)
{
    if (a_szDeviceConfig == nullptr) {
        return true;
    }
    char szFolder[32] = {};
    OsXmlGetTagValue(a_szDeviceConfig, "<folder>", "</folder>", szFolder, sizeof(szFolder), true);
    // Both must hold. The tag is matched exactly and case-sensitively, so
    // "<usenewpnplist>TRUE</usenewpnplist>" does not count.
    return OsUsbGetForceProbe(szFolder) != 0 &&
           strstr(a_szDeviceConfig, "<usenewpnplist>true</usenewpnplist>") != nullptr;
}

int32_t FileFlagSessionAware()
{
    int32_t lDecision = s_lSessionAware.load();
    if (lDecision != kUnread) {
        return lDecision;
    }
    // Only 2 turns the flag on. A value of 1, the 0 default, or any other value gives off.
    int32_t lForce = OsCfgLong(OS_CFGTAG_FORCEFILEFLAGSESSIONAWARE, 0, 10);
    OS_LOG_DEBUG(4, "usb>>> FileFlagSessionAware...%d (const.ini)", lForce);
    // Only a server's session 0 would turn it on unforced, and no server
    // edition is reported here.
    if (lForce == kSessionAwareOn) {
        OS_LOG_DEBUG(4, "usb>>> FileFlagSessionAware forced on...");
        lDecision = kSessionAwareOn;
    } else {
        OS_LOG_DEBUG(4, "usb>>> FileFlagSessionAware forced off...");
        lDecision = kSessionAwareOff;
    }
    s_lSessionAware.store(lDecision);
    return lDecision;
}

bool OsUsbIsInstallerRunning(uint32_t a_u32Bits, uint64_t *a_pu64Id)
{
    uint64_t u64Id = 0;
    const char *pszUser = OsCfgText(OS_CFGTAG_USERNAME);
    // The uninstaller is looked for as root's first, then as the configured user's when a user
    // name is configured.
    bool blRunning = (a_u32Bits & kUninstaller) != 0 &&
                     (FindProcess("UNWISE.EXE", 0, "root", &u64Id) ||
                      (pszUser[0] != '\0' && FindProcess("UNWISE.EXE", 0, pszUser, &u64Id)));
    // The set-up tool is looked for only when no uninstaller was found or asked for, so the id
    // returned is the uninstaller's when both run.
    if (!blRunning && (a_u32Bits & kSetupTool) != 0) {
        const char *pszOwner = UseUsersFolder(false, nullptr) != 0 ? pszUser : nullptr;
        blRunning = FindProcess("roll_out_mate.exe|ROLL_O~1.EXE", 0, pszOwner, &u64Id);
    }
    if (a_pu64Id != nullptr) {
        *a_pu64Id = blRunning ? u64Id : 0;
    }
    return blRunning;
}

void WaitForWia(COsUsb *a_posusb)
{
    OS_LOG_DEBUG(4, "WaitForWia>>> enter...");
    auto *posfileinfo =
        static_cast<OsFileInfo *>(OsMemAlloc(sizeof(OsFileInfo), __FILE__, __LINE__, OS_LOGFLAG_NORMAL));
    if (posfileinfo == nullptr) {
        OS_LOG(OS_LOGLEVEL_ERROR, "WaitForWia>>> OsMemAlloc failed...");
        OS_LOG(OS_LOGLEVEL_ERROR, "WaitForWia>>> exit...");
        return;
    }
    memset(posfileinfo, 0, sizeof(OsFileInfo));
    const char *pszWhy = NoWiaWait(a_posusb);
    WiaWait wiawait;
    if (pszWhy != nullptr) {
        OS_LOG_DEBUG(4, "%s", pszWhy);
    } else if (!WaitForWiaLogs(posfileinfo, &wiawait)) {
        OS_LOG(OS_LOGLEVEL_ERROR, "WaitForWia>>> gave up after %d ms...", wiawait.lWaitedMs);
    }
    OS_LOG_DEBUG(4, "WaitForWia>>> exit...");
    OsMemFree(posfileinfo, __FILE__, __LINE__, OS_LOGFLAG_NORMAL);
}

void OsUsbPolicySetFindProcess(PFNOSUSBFINDPROCESS a_pfnFindProcess)
{
    s_pfnFindProcess.store(a_pfnFindProcess);
}

int32_t OsUsbScannerServiceTestMode()
{
    int32_t lTestMode = s_lTestMode.load();
    if (lTestMode == kUnread) {
        lTestMode = GetEnvLong("ZVS_VUXTSTASZQSCANNERSERVICE", 0);
        s_lTestMode.store(lTestMode);
    }
    return lTestMode;
}

void OsUsbPolicyTerminateStatic()
{
    // Each cache goes back to unread, so the next call recomputes it from the environment and
    // configuration of that moment.
    s_lDecision.store(kUnread);
    s_lTestMode.store(kUnread);
    s_lSessionAware.store(kUnread);
    g_pfnOsUsbUseScannerService.store(nullptr);
}
