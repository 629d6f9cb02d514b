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
#include "usb/devicelist/os_cosdevicelist.h"

std::atomic<PFNOSUSBUSESCANNERSERVICE> g_pfnOsUsbUseScannerService{nullptr};

namespace {

constexpr int32_t kUnread = -1;
constexpr int32_t kForceProbeDefault = 3;

std::atomic<int32_t> s_lDecision{kUnread};
std::atomic<int32_t> s_lTestMode{kUnread};

bool EndsWithIni(const char *a_szPath)
{
    size_t sizet = strlen(a_szPath);
    return sizet > 4 && strcasecmp(a_szPath + sizet - 4, ".ini") == 0;
}

// "<shared const.ini>/../../device/const.ini".
void SharedDeviceIni(char *a_szPath, size_t a_sizetPath)
{
    SStrCpy(a_szPath, a_sizetPath, OsCfgText(OS_CFGTAG_CONST_INI_SHARED));
    for (int l = 0; l < 2; ++l) {
        size_t sizetFolder = 0;
        OsFilePathSplit(a_szPath, &sizetFolder, nullptr);
        a_szPath[sizetFolder] = '\0';
    }
    PathAppend(a_szPath, a_sizetPath, "device");
    PathAppend(a_szPath, a_sizetPath, "const.ini");
}

void CurrentDeviceLibrary(char *a_szPath, size_t a_sizetPath)
{
    SStrCpy(a_szPath, a_sizetPath, OsCfgText(OS_CFGTAG_SYSTEMDIRECTORY));
    PathAppend(a_szPath, a_sizetPath, OsCfgText(OS_CFGTAG_MODELDIRECTORYREAL));
    PathAppend(a_szPath, a_sizetPath, "lib");
    PathAppend(a_szPath, a_sizetPath, "device");
    OsFilePathAddDll(a_szPath, a_sizetPath);
}

bool DeviceLibraryUsesService()
{
    char szPath[512];
    CurrentDeviceLibrary(szPath, sizeof(szPath));
    if (OsUsbDeviceDllUsesService(szPath, nullptr, nullptr, nullptr)) {
        return true;
    }
    OS_LOG_DEBUG(4, "usbpnp>>> zqscannerservice Device DLL doesn't use zqscannerservice...<%s>", szPath);
    return false;
}

bool ServiceProgramExists()
{
    char szPath[512];
    SStrCpy(szPath, sizeof(szPath), OsCfgText(OS_CFGTAG_SYSTEMDIRECTORY));
    PathAppend(szPath, sizeof(szPath), "zqscannerservice");
    PathAppend(szPath, sizeof(szPath), "zqscannerservice");
    OsFilePathAddExe(szPath, sizeof(szPath));
    if (OsFileExists(szPath)) {
        return true;
    }
    OS_LOG_DEBUG(4, "usbpnp>>> zqscannerservice not found...<%s>", szPath);
    return false;
}

// The service's on-line marker belongs to the device monitor, which this
// library does not have yet; until it does the service cannot be asked,
// which counts as not running.
int32_t AskService()
{
    OS_LOG_DEBUG(4, "usbpnp>>> zqscannerservice cannot be asked, taking it as not running...");
    return 1;
}

int32_t FirstDecision()
{
    char szIni[1024];
    SharedDeviceIni(szIni, sizeof(szIni));
    int32_t lForceProbe = OsUsbGetForceProbe(szIni);
    if (lForceProbe == 0) {
        OS_LOG_DEBUG(4, "usbpnp>>> zqscannerservice ForceProbe=0, legacy path...");
        return 0;
    }
    if (lForceProbe == 1) {
        OS_LOG_DEBUG(4, "usbpnp>>> zqscannerservice ForceProbe=1, force pnp.list path...");
        return 1;
    }
    OS_LOG_DEBUG(4, "usbpnp>>> zqscannerservice ForceProbe=%d, we'll figure it out...", lForceProbe);
    if (!OsUsbIsScannerServiceProcess() && !DeviceLibraryUsesService()) {
        return 0;
    }
    if (!ServiceProgramExists()) {
        return 0;
    }
    return AskService();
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
    if (lWiaHost == 1) {
        OS_LOG_DEBUG(4, "usbpnp>>> under whql we always report false for zqs...<0>");
        return 0;
    }
    if (!a_blWia && lWiaHost != 0) {
        OS_LOG_DEBUG(4, "usbpnp>>> force probe from wia is unconditional...<0>");
        return 0;
    }
    int32_t lDecision = s_lDecision.load();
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
    if (GetEnv("ZVS_FORCEPROBE", nullptr, sizeof(szValue), szValue, false) == OS_STS_SUCCESS && szValue[0] != '\0') {
        OS_LOG_DEBUG(4, "usbpnp>>> force probe from ZVS_FORCEPROBE...<%s>", szValue);
        return static_cast<int32_t>(strtol(szValue, nullptr, 10));
    }
    char szIni[1024];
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
    return OsUsbGetForceProbe(szFolder) != 0 &&
           strstr(a_szDeviceConfig, "<usenewpnplist>true</usenewpnplist>") != nullptr;
}

char *OsUsbDeviceConfig(const char *a_szPath, uint32_t /*a_u32Flags*/)
{
    char szPath[512];
    if (a_szPath == nullptr) {
        CurrentDeviceLibrary(szPath, sizeof(szPath));
    } else {
        SStrCpy(szPath, sizeof(szPath), a_szPath);
    }
    std::string szText;
    OsUsbDeviceDllUsesService(szPath, &szText, nullptr, nullptr);
    if (szText.empty()) {
        return nullptr;
    }
    auto *psz = static_cast<char *>(OsMemAlloc(szText.size() + 1, __FILE__, __LINE__, OS_LOGFLAG_NORMAL));
    if (psz != nullptr) {
        memcpy(psz, szText.c_str(), szText.size() + 1);
    }
    return psz;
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
    s_lDecision.store(kUnread);
    s_lTestMode.store(kUnread);
    g_pfnOsUsbUseScannerService.store(nullptr);
}
