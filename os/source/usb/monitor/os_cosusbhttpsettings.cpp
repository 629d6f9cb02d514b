/*
 * Reads the scanner's settings and status over HTTP, keeps them as a stored inquiry record, and
 * rebuilds the device filter file when the scanner it describes has changed. GetApiConfigSettings
 * holds the settings mutex while ReadSettings loads the stored record and fetches the new one
 * through GetJson. Merge then fills the new record's gaps, the inquiry file is written, and
 * NothingToRefresh and RefreshFilter decide whether the filter needs rewriting. PrimeFilterFile
 * builds a filter from the device configuration's USB entries plus the non-USB entries already in
 * the file, and writes it only when it differs in more than layout. Buffers from the OS memory
 * layer are held by TextPtr and FindArrayPtr, so every return path frees them.
 */
#include <strings.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "os_coscfg.h"
#include "os_coscfgsecurity.h"
#include "os_cosfileops.h"
#include "os_cosfilepath.h"
#include "os_cosjson.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cosservices.h"
#include "os_cosservicesargs.h"
#include "os_cosstring.h"
#include "os_cosxmltask.h"
#include "os_cosxmltext.h"
#include "usb/devicelist/os_cosdevicelist.h"
#include "usb/monitor/os_cosusbhttp.h"
#include "usb/monitor/os_cosusbhttpimpl.h"
#include "usb/monitor/os_coswebapi.h"
#include "usb/session/os_cosusbdeviceconfig.h"
#include "usb/session/os_cosusbpolicy.h"
#include "usb/session/os_cosusbwait.h"

namespace {

constexpr int32_t kInquiryReadLockMs = 2000;
constexpr int32_t kFileWriteLockMs = 10000;
constexpr int32_t kFilterLockMs = 5000;
constexpr int32_t kRequestTimeoutMs = 5000;
constexpr int32_t kBusyPauseMs = 100;
// Only the pauses count against this budget, not the request time: the default of 35000 allows 350
// busy answers at 100 ms apiece.
constexpr int32_t kBusyBudgetMs = 35000;
// Failures that are not busy answers, or busy answers after the budget is spent; the third one
// ends the read.
constexpr int32_t kCountedFailures = 3;
constexpr size_t kSerialSize = 256;
// The same installer bit the event registration tests; while it is set only the inquiry file is
// written.
constexpr uint32_t kInstallerBit = 1;
constexpr const char *kSettingsEndpoint = "api/config/settings";
constexpr const char *kStatusEndpoint = "api/scanner/status";

// Returns memory through OsMemFree, so unique_ptr can own buffers the OS memory layer allocated.
struct MemFree {
    void operator()(void *a_pv) const { OsMemFree(a_pv, __FILE__, __LINE__, OS_LOGFLAG_NORMAL); }
};
using TextPtr = std::unique_ptr<char, MemFree>;
using FindArrayPtr = std::unique_ptr<OsUsbFindArray, MemFree>;

// The stored record, the scanner's fresh answer, and the fresh answer with gaps filled from the
// stored one; Merge may zero the stored one.
struct SettingsRecords {
    OsWebApiStatus oswebapistatusOld;
    OsWebApiStatus oswebapistatusNew;
    OsWebApiStatus oswebapistatusMerged;
};

// Resumes each search just after the inserted text, so a replacement that contains the search is
// not matched again: "%" to "%25" turns "5%" into "5%25" once. A shrinking replacement can leave a
// new match behind the resume point, which TidyWhitespace handles with repeated passes.
void ReplaceAll(std::string *a_psz, const char *a_szSearch, const char *a_szReplace)
{
    size_t sizetSearch = strlen(a_szSearch);
    size_t sizetReplace = strlen(a_szReplace);
    for (size_t pos = a_psz->find(a_szSearch); pos != std::string::npos;
         pos = a_psz->find(a_szSearch, pos + sizetReplace)) {
        a_psz->replace(pos, sizetSearch, a_szReplace);
    }
}

// Empty when the file is missing or unreadable.
std::string ReadWhole(const char *a_szPath, int32_t a_lLockMs, EOSSTS *a_peossts)
{
    // The buffer goes to TextPtr at once, so it is freed whether or not the read succeeded.
    char *pszText = nullptr;
    *a_peossts = OsFileReadFile(a_szPath, &pszText, 1, 0, nullptr, a_lLockMs);
    TextPtr pszOwned(pszText);
    return *a_peossts == OS_STS_SUCCESS ? std::string(pszOwned.get()) : std::string();
}

// The element's content cut in place; empty when the element is missing.
std::string ElementContent(std::string a_szDocument, const char *a_szBegin, const char *a_szEnd)
{
    // The string is a copy, so the caller's document is untouched; resize trims it at the first
    // NUL the call left in it.
    OsXmlGetTagValue(a_szDocument.data(), a_szBegin, a_szEnd, a_szDocument.data(), 0, false);
    a_szDocument.resize(strlen(a_szDocument.c_str()));
    return a_szDocument;
}

// Every "<device>" block of the text whose wire is USB (or is not), each
// behind a line break.
std::string DeviceBlocks(const std::string &a_szText, bool a_blUsb)
{
    std::string szBlocks;
    static const std::string s_szBegin = "<device>";
    static const std::string s_szEnd = "</device>";
    // Each search resumes after the last block's end tag; a "<device>" with no closing tag ends
    // the scan and is dropped with all that follows.
    for (size_t pos = a_szText.find(s_szBegin); pos != std::string::npos; pos = a_szText.find(s_szBegin, pos)) {
        size_t posEnd = a_szText.find(s_szEnd, pos);
        if (posEnd == std::string::npos) {
            break;
        }
        posEnd += s_szEnd.size();
        std::string szBlock = a_szText.substr(pos, posEnd - pos);
        // A block counts as USB when "<usb>" appears anywhere inside it.
        if ((szBlock.find("<usb>") != std::string::npos) == a_blUsb) {
            szBlocks += "\r\n\t" + szBlock;
        }
        pos = posEnd;
    }
    return szBlocks;
}

void TidyWhitespace(std::string *a_pszText)
{
    // Longest run first: a 10-space rule applied first would turn 14 spaces into a tab and four
    // spaces instead of three tabs.
    ReplaceAll(a_pszText, "              ", "\t\t\t");
    ReplaceAll(a_pszText, "            ", "\t\t");
    ReplaceAll(a_pszText, "          ", "\t");
    // One pass strips one tab before a line break, since ReplaceAll resumes past its replacement:
    // "\t\t\r\n" loses a tab per pass, so four passes clear up to four.
    for (int32_t lPass = 0; lPass < 4; lPass++) {
        ReplaceAll(a_pszText, "\t\r\n", "\r\n");
    }
    for (int32_t lPass = 0; lPass < 4; lPass++) {
        ReplaceAll(a_pszText, "\t\n", "\n");
    }
    // One pass only: three line breaks in a row become two, not one.
    ReplaceAll(a_pszText, "\r\n\r\n", "\r\n");
    ReplaceAll(a_pszText, "\n\n", "\n");
}

// What the comparison of two filters sees: no layout, no CDATA markers and
// no simulator defaults, which the device list writes on its own.
std::string FilterEssence(std::string a_szText)
{
    static const char *const s_aszDropped[] = {"<![CDATA[", "]]>", "<simdefault>true</simdefault>",
                                               "<simdefault>false</simdefault>"};
    std::string szEssence;
    szEssence.reserve(a_szText.size());
    // Every space goes, even inside values, so texts that differ only in spacing within a value
    // compare equal.
    for (char ch : a_szText) {
        if (ch != '\t' && ch != ' ' && ch != '\r' && ch != '\n') {
            szEssence += ch;
        }
    }
    for (const char *pszDropped : s_aszDropped) {
        ReplaceAll(&szEssence, pszDropped, "");
    }
    return szEssence;
}

// A non-empty given path is copied as it is; otherwise it is the model directory's name plus
// ".filter" in the service's "filters" folder. False when either copy or path building fails.
bool FilterPath(const char *a_szGiven, char *a_szPath, size_t a_sizetPath)
{
    if (a_szGiven != nullptr && a_szGiven[0] != '\0') {
        return SStrCpy(a_szPath, a_sizetPath, a_szGiven) >= 0;
    }
    char szName[OS_USBHTTP_PATHSIZE];
    SStrPrintf(szName, sizeof(szName), "%s.filter", OsCfgText(OS_CFGTAG_MODELDIRECTORYREAL));
    return OsUsbServicePath(a_szPath, a_sizetPath, "filters", szName);
}

// The services this call starts for itself; a process whose services run
// keeps them.
class ServicesForFilter {
public:
    // Starts the services only when asked and when g_poscfg is null, opening the interface as
    // caller "setup" with logging at level 1.
    explicit ServicesForFilter(bool a_blStart)
    {
        if (!a_blStart || g_poscfg != nullptr) {
            return;
        }
        COsXmlTask osxmltask;
        osxmltask.TaskBegin(1, 0, nullptr);
        osxmltask.ElementBegin("interfaceopen", 1);
        osxmltask.AddString("callername", "setup");
        osxmltask.AddString("logging", "on");
        osxmltask.AddString("logginglevel", "1");
        osxmltask.ElementEnd("interfaceopen");
        osxmltask.TaskEnd();
        OsServicesInterfaceOpen(osxmltask.GetBuffer(), 0);
        OsServicesStart(nullptr);
        m_blStarted = true;
    }
    // Stops the services only if this object started them, so a process with running services
    // keeps them.
    ~ServicesForFilter()
    {
        if (m_blStarted) {
            OsServicesStop();
        }
    }
    // Copying is deleted so no copy could stop the same services a second time.
    ServicesForFilter(const ServicesForFilter &) = delete;
    ServicesForFilter &operator=(const ServicesForFilter &) = delete;

private:
    bool m_blStarted = false;
};

// A scanner string as a JSON value; an escape that fails leaves it empty.
// Its reader percent-decodes what it unescapes, so a '%' goes as "%25".
std::string JsonValue(const char *a_szValue)
{
    std::string szValue(a_szValue);
    ReplaceAll(&szValue, "%", "%25");
    std::string szEscaped(szValue.size() * 6 + 1, '\0');
    if (!OsJsonValueEscape(szEscaped.data(), szEscaped.size(), szValue.c_str())) {
        return std::string();
    }
    // Trims the buffer to the escaped text's length.
    szEscaped.resize(strlen(szEscaped.c_str()));
    return szEscaped;
}

// Renders the record as a "SystemStatus" JSON object in this fixed member order, every value
// written as a string, numbers included.
std::string InquiryText(const OsWebApiStatus &a_oswebapistatus)
{
    const OsWebApiStatus &s = a_oswebapistatus;
    char szVid[16];
    char szPid[16];
    // Four-digit upper-case hex: a Vid of 1234 gives "0x04D2". This text needs no escaping, so it
    // bypasses JsonValue.
    SStrPrintf(szVid, sizeof(szVid), "0x%04X", s.Vid);
    SStrPrintf(szPid, sizeof(szPid), "0x%04X", s.Pid);
    const std::pair<const char *, std::string> apairMembers[] = {
        {"USB_HOST_CONNECTED", std::to_string(s.USB_HOST_CONNECTED)},
        {"ETH0_CARRIER_DETECTED", std::to_string(s.ETH0_CARRIER_DETECTED)},
        {"ETH0_IP_ADDRESS", JsonValue(s.ETH0_IP_ADDRESS)},
        {"WIFI_IP_ADDRESS", JsonValue(s.WIFI_IP_ADDRESS)},
        {"ETH0_NETMASK", JsonValue(s.ETH0_NETMASK)},
        {"WIFI_NETMASK", JsonValue(s.WIFI_NETMASK)},
        {"ETH0_MAC_ADDRESS", JsonValue(s.ETH0_MAC_ADDRESS)},
        {"WIFI_MAC_ADDRESS", JsonValue(s.WIFI_MAC_ADDRESS)},
        {"WIFI_SIGNAL_STRENGTH", std::to_string(s.WIFI_SIGNAL_STRENGTH)},
        {"WIFI_LINK_QUALITY", std::to_string(s.WIFI_LINK_QUALITY)},
        {"WIFI_BITRATE", JsonValue(s.WIFI_BITRATE)},
        {"WIFI_ESSID", JsonValue(s.WIFI_ESSID)},
        {"LOW_POWER_MODE", std::to_string(s.LOW_POWER_MODE)},
        {"FLATBED_CONNECTED", std::to_string(s.FLATBED_CONNECTED)},
        {"SW_UPDATE_STATUS", JsonValue(s.SW_UPDATE_STATUS)},
        {"WIFI_MODE", JsonValue(s.WIFI_MODE)},
        {"ETH0_IP_MODE", JsonValue(s.ETH0_IP_MODE)},
        {"WIFI_STA_IP_MODE", JsonValue(s.WIFI_STA_IP_MODE)},
        {"Vid", szVid},
        {"Pid", szPid},
        {"Mfg", JsonValue(s.Mfg)},
        {"Mdl", JsonValue(s.Mdl)},
        {"DisplayName", JsonValue(s.DisplayName)},
        {"HostName", JsonValue(s.HostName)},
        {"SerialNum", JsonValue(s.SerialNum)},
        {"PlatformVersion", JsonValue(s.PlatformVersion)},
        {"OCPGraphicFormat", JsonValue(s.OCPGraphicFormat)},
        {"OCPGraphicWidth", JsonValue(s.OCPGraphicWidth)},
        {"OCPGraphicHeight", JsonValue(s.OCPGraphicHeight)},
        {"UserMode", JsonValue(s.UserMode)},
        {"HCC_ENABLE_SSL", JsonValue(s.HCC_ENABLE_SSL)},
    };
    std::string szText = "{\n\t\"SystemStatus\": {";
    // Only the first member follows a bare line break and each later one ",\n", so no trailing
    // comma is written.
    const char *pszSeparator = "\n";
    for (const auto &pairMember : apairMembers) {
        szText += pszSeparator;
        szText += "\t\t\"";
        szText += pairMember.first;
        szText += "\":\"" + pairMember.second + "\"";
        pszSeparator = ",\n";
    }
    szText += "\n\t}\n}";
    return szText;
}

// Copies the whole array, terminator included; the template accepts only two arrays of the same
// length N.
template <size_t N> void KeepOld(char (&a_szMerged)[N], const char (&a_szOld)[N])
{
    memcpy(a_szMerged, a_szOld, N);
}

void Merge(SettingsRecords *a_psettingsrecords)
{
    OsWebApiStatus &o = a_psettingsrecords->oswebapistatusOld;
    const OsWebApiStatus &n = a_psettingsrecords->oswebapistatusNew;
    OsWebApiStatus &m = a_psettingsrecords->oswebapistatusMerged;
    // The merged record starts as the fresh answer and takes stored values only where the answer
    // is empty.
    m = n;
    // Another scanner's values must not fill this one's gaps.
    if (n.Vid != o.Vid || n.Pid != o.Pid) {
        // Zeroing the stored record also sets its Vid to 0, so NothingToRefresh later asks for a
        // filter refresh for the new scanner.
        memset(&o, 0, sizeof(o));
    }
    // A zero USB host flag in the fresh answer gives way to a non-zero stored one.
    if (n.USB_HOST_CONNECTED == 0 && o.USB_HOST_CONNECTED != 0) {
        m.USB_HOST_CONNECTED = o.USB_HOST_CONNECTED;
    }
    // Always stored as 1, whatever either record says.
    m.ETH0_CARRIER_DETECTED = 1;
    // With no Ethernet address the whole group of address, mode, MAC and netmask comes from the
    // stored record, keeping the group consistent.
    if (m.ETH0_IP_ADDRESS[0] == '\0') {
        KeepOld(m.ETH0_IP_ADDRESS, o.ETH0_IP_ADDRESS);
        KeepOld(m.ETH0_IP_MODE, o.ETH0_IP_MODE);
        KeepOld(m.ETH0_MAC_ADDRESS, o.ETH0_MAC_ADDRESS);
        KeepOld(m.ETH0_NETMASK, o.ETH0_NETMASK);
    }
    // Likewise for Wi-Fi with no address; signal strength and link quality are copied here as
    // well, even when the stored ones are zero.
    if (m.WIFI_IP_ADDRESS[0] == '\0') {
        KeepOld(m.WIFI_BITRATE, o.WIFI_BITRATE);
        m.WIFI_SIGNAL_STRENGTH = o.WIFI_SIGNAL_STRENGTH;
        m.WIFI_LINK_QUALITY = o.WIFI_LINK_QUALITY;
        KeepOld(m.WIFI_ESSID, o.WIFI_ESSID);
        KeepOld(m.WIFI_IP_ADDRESS, o.WIFI_IP_ADDRESS);
        KeepOld(m.WIFI_MAC_ADDRESS, o.WIFI_MAC_ADDRESS);
        KeepOld(m.WIFI_MODE, o.WIFI_MODE);
        KeepOld(m.WIFI_NETMASK, o.WIFI_NETMASK);
        KeepOld(m.WIFI_STA_IP_MODE, o.WIFI_STA_IP_MODE);
    }
    if (m.HostName[0] == '\0') {
        KeepOld(m.HostName, o.HostName);
    }
    if (m.HCC_ENABLE_SSL[0] == '\0') {
        KeepOld(m.HCC_ENABLE_SSL, o.HCC_ENABLE_SSL);
    }
}

bool InquiryPath(const COsUsbHttpImpl *a_posusbhttpimpl, char *a_szPath, size_t a_sizetPath)
{
    // Without a test folder the record lives in the "filters" folder, named after the model
    // directory plus ".inquiry".
    if (a_posusbhttpimpl->m_szTestFolder[0] == '\0') {
        char szName[OS_USBHTTP_PATHSIZE];
        SStrPrintf(szName, sizeof(szName), "%s.inquiry", OsCfgText(OS_CFGTAG_MODELDIRECTORYREAL));
        return OsUsbServicePath(a_szPath, a_sizetPath, "filters", szName);
    }
    EOSSTS eossts = OsFileCreateDirectory(a_posusbhttpimpl->m_szTestFolder, OsCfgSecurityAttributes());
    // Status 261 from the directory creation is accepted along with success.
    if (eossts != OS_STS_SUCCESS && eossts != 261) {
        OS_LOG(1, "event>>> OsFileCreateDirectory failed...<%s> %d", a_posusbhttpimpl->m_szTestFolder, eossts);
        return false;
    }
    SStrCpy(a_szPath, a_sizetPath, a_posusbhttpimpl->m_szTestFolder);
    // In a test folder the record is always "test.inquiry".
    return PathAppend(a_szPath, a_sizetPath, "test.inquiry") != 0;
}

// A stored record that cannot be read is replaced, not kept for ever.
void ReadOldInquiry(const char *a_szPath, OsWebApiStatus *a_poswebapistatusOld)
{
    EOSSTS eossts = OS_STS_SUCCESS;
    std::string szText = ReadWhole(a_szPath, kInquiryReadLockMs, &eossts);
    // A failed read leaves the record as the caller made it, zeroed by SettingsRecords{} in
    // GetApiConfigSettings.
    if (eossts != OS_STS_SUCCESS) {
        return;
    }
    OS_LOG_DEBUG(4, "usbpnp>>> USB <%s>", szText.c_str());
    if (!COsWebApi::ParseSystemStatus(szText.c_str(), a_poswebapistatusOld, true)) {
        OS_LOG(1, "event>>> Load failed...<%s>", a_szPath);
        // The zeroed record has Vid 0, which makes NothingToRefresh ask for a refresh.
        memset(a_poswebapistatusOld, 0, sizeof(*a_poswebapistatusOld));
    }
}

bool IsBusy(uint32_t a_u32Status)
{
    // 429 Too Many Requests and 408 Request Timeout both count as a busy scanner.
    return a_u32Status == 429 || a_u32Status == 408;
}

bool SerialMatchesFilter(const char *a_szFilterPath, const char *a_szSerial)
{
    EOSSTS eossts = OS_STS_SUCCESS;
    // A filter that cannot be read gives an empty serial, which matches only an empty scanner
    // serial; letter case is ignored.
    std::string szFilter = ReadWhole(a_szFilterPath, kFilterLockMs, &eossts);
    char szSerial[kSerialSize] = {};
    OsXmlGetTagValue(szFilter.c_str(), "<serialnumber>", "</serialnumber>", szSerial, sizeof(szSerial), true);
    return strcasecmp(szSerial, a_szSerial) == 0;
}

bool NothingToRefresh(const COsUsbHttpImpl *a_posusbhttpimpl, const SettingsRecords &a_settingsrecords)
{
    const OsWebApiStatus &o = a_settingsrecords.oswebapistatusOld;
    const OsWebApiStatus &n = a_settingsrecords.oswebapistatusNew;
    // No stored record, or one zeroed because the scanner changed, always means a refresh.
    if (o.Vid == 0) {
        return false;
    }
    // A scanner with no USB host gets none, as RefreshFilter would skip it too.
    if (n.USB_HOST_CONNECTED == 0) {
        return true;
    }
    // Only identity and address fields are compared, so changes such as signal strength never
    // cause a refresh.
    bool blSame = n.Vid == o.Vid && n.Pid == o.Pid && strcmp(n.HostName, o.HostName) == 0 &&
                  strcmp(n.SerialNum, o.SerialNum) == 0 && strcmp(n.ETH0_IP_ADDRESS, o.ETH0_IP_ADDRESS) == 0 &&
                  strcmp(n.WIFI_IP_ADDRESS, o.WIFI_IP_ADDRESS) == 0 && strcmp(n.HCC_ENABLE_SSL, o.HCC_ENABLE_SSL) == 0;
    return blSame && SerialMatchesFilter(a_posusbhttpimpl->m_szFilterPath, n.SerialNum);
}

// The new filter text from the merged record and the device configuration;
// empty on failure (logged).
std::string NewFilterText(const OsWebApiStatus &a_oswebapistatusMerged, const char *a_szPath)
{
    // Each stage's result is owned by a smart pointer, so an early return frees what earlier
    // stages built.
    TextPtr pszConfig(OsUsbDeviceConfig(nullptr, false));
    if (pszConfig == nullptr || pszConfig.get()[0] == '\0') {
        OS_LOG(1, "event>>> OsUsbDeviceConfig failed...<%s> <%s>", a_szPath, OsCfgText(OS_CFGTAG_MODELDIRECTORYREAL));
        return std::string();
    }
    // Only the content of the "<devdevicelist>" element is loaded into the device list.
    std::string szList = ElementContent(pszConfig.get(), "<devdevicelist>", "</devdevicelist>");
    COsDeviceList osdevicelist;
    if (osdevicelist.Load(false, szList.c_str()) != OS_STS_SUCCESS) {
        OS_LOG(1, "event>>> Load failed...<%s> <%s>", a_szPath, a_oswebapistatusMerged.SerialNum);
        return std::string();
    }
    FindArrayPtr posusbfindarray(COsWebApi::BuildOsUsbFindArray(&a_oswebapistatusMerged, &osdevicelist, ""));
    if (posusbfindarray == nullptr) {
        OS_LOG(1, "event>>> BuildOsUsbFindArray failed...<%s> <%s>", a_szPath, a_oswebapistatusMerged.SerialNum);
        return std::string();
    }
    TextPtr pszFilter(COsWebApi::CreateDeviceList(&a_oswebapistatusMerged, posusbfindarray.get(), &osdevicelist));
    if (pszFilter == nullptr) {
        OS_LOG(1, "event>>> CreateDeviceList failed...");
        return std::string();
    }
    // Copied into the returned string before pszFilter frees the buffer.
    return pszFilter.get();
}

EOSSTS RefreshFilter(const COsUsbHttpImpl *a_posusbhttpimpl, const SettingsRecords &a_settingsrecords)
{
    const OsWebApiStatus &n = a_settingsrecords.oswebapistatusNew;
    const char *pszPath = a_posusbhttpimpl->m_szFilterPath;
    // The gates run in order: the switch must be non-zero (0 is the default passed), the process
    // the scanner service, and the scanner must report a USB host and a serial number.
    if (OsCfgLong(OS_CFGTAG_FORCEUSBUPDATESFILTERFILE, 0, 10) == 0) {
        OS_LOG_DEBUG(4, "event>>> skip updating the filter file (const.ini)...");
        return OS_STS_SUCCESS;
    }
    if (!OsUsbIsScannerServiceProcess()) {
        return OS_STS_SUCCESS;
    }
    if (n.USB_HOST_CONNECTED == 0) {
        OS_LOG_DEBUG(4, "event>>> USB not detected (this is okay)...<%s>", pszPath);
        return OS_STS_SUCCESS;
    }
    if (n.SerialNum[0] == '\0') {
        OS_LOG(1, "event>>> Missing inquiry's serial number...<%s>", pszPath);
        return OS_STS_SUCCESS;
    }
    EOSSTS eossts = OS_STS_SUCCESS;
    std::string szOld = ReadWhole(pszPath, kFilterLockMs, &eossts);
    // Returns the read's own status, so an existing but empty file gives success and a missing one
    // its error.
    if (szOld.empty()) {
        OS_LOG(1, "event>>> Filter file not found, or empty...<%s> <%s>", pszPath, n.SerialNum);
        return eossts;
    }
    char szSerial[kSerialSize] = {};
    // A missing serial in the old filter is only logged; the rebuild goes on.
    if (!OsXmlGetTagValue(szOld.c_str(), "<serialnumber>", "</serialnumber>", szSerial, sizeof(szSerial), true) ||
        szSerial[0] == '\0') {
        OS_LOG_DEBUG(4, "event>>> Missing filter file's serial number (okay for USB)...<%s> <%s>", pszPath,
                     n.SerialNum);
    }
    std::string szNew = NewFilterText(a_settingsrecords.oswebapistatusMerged, pszPath);
    if (szNew.empty()) {
        return OS_STS_FAIL;
    }
    // A checksum misses swapped words: only the whole text tells.
    if (szNew == szOld) {
        OS_LOG_DEBUG(4, "event>>> No change to the filter data (CRC matches)...");
        return OS_STS_SUCCESS;
    }
    OS_LOG_DEBUG(4, "event>>> COsMonitor::FilterSet: <%s> <%s>", pszPath, szNew.c_str());
    eossts = OsFileWriteFile(pszPath, szNew.c_str(), 0, 1, kFileWriteLockMs, 0);
    if (eossts != OS_STS_SUCCESS) {
        // The old filter stays, and so does the channel.
        OS_LOG(1, "event>>> COsMonitor::FilterSet: OsFileWriteFile failed...<%s> %d", pszPath, eossts);
        return OS_STS_SUCCESS;
    }
    // OS_STS_UPDATE reaches GetApiConfigSettings's caller and means the filter file now holds new
    // text.
    return OS_STS_UPDATE;
}

// The settings and the status share the failure line; only the settings
// repeat, and a busy scanner may hold them for (1,115) in all before its
// answers count as failures.
EOSSTS GetJson(COsUsbHttp *a_posusbhttp, COsUsbHttpImpl *a_posusbhttpimpl, const char *a_szEndpoint, bool a_blDrain,
               TextPtr *a_ppszReply)
{
    // Only the settings endpoint is retried; the status endpoint gets one try.
    bool blRepeat = strcmp(a_szEndpoint, kSettingsEndpoint) == 0;
    int32_t lBusyBudgetMs = OsCfgLong(OS_CFGTAG_FORCEHTTPEVENTTIMEOUTGETEVENT, kBusyBudgetMs, 10);
    int32_t lBusyMs = 0;
    int32_t lFailures = 0;
    for (;;) {
        if (a_blDrain && blRepeat) {
            // The registration is withdrawn without taking the lock because GetApiConfigSettings
            // already holds m_mutexSettings, a std::mutex one thread cannot lock twice.
            a_posusbhttp->DeleteApiScannerEvent(true, true, false);
        }
        char *pszReply = nullptr;
        int32_t lLength = 0;
        uint32_t u32Status = 0;
        EOSSTS eossts = a_posusbhttp->WriteRead("GET", a_szEndpoint, nullptr, 0, &pszReply, &lLength, kRequestTimeoutMs,
                                                false, &u32Status);
        // Owned at once, so each try frees the previous try's reply.
        a_ppszReply->reset(pszReply);
        // A status of 0 also counts as success, provided the reply is non-empty.
        if (eossts == OS_STS_SUCCESS && (u32Status == 200 || u32Status == 0) && pszReply != nullptr &&
            pszReply[0] != '\0') {
            return OS_STS_SUCCESS;
        }
        OS_LOG_DEBUG(4, "event>>> WriteRead failed...GET %s/api/config/settings - %d %d <%s> %d",
                     a_posusbhttpimpl->m_szBaseUrl, eossts, u32Status, pszReply != nullptr ? pszReply : "", lLength);
        if (a_posusbhttpimpl->m_blStopping.load() != 0) {
            OS_LOG_DEBUG(4, "event>>> exit requested...");
            return OS_STS_FAIL;
        }
        // A failed status request is not an error: the caller gets success and no reply.
        if (!blRepeat) {
            a_ppszReply->reset();
            return OS_STS_SUCCESS;
        }
        a_ppszReply->reset();
        // Busy answers are retried after 100 ms pauses, which also wait on the stop event, until
        // the pauses reach the budget.
        if (IsBusy(u32Status) && lBusyMs < lBusyBudgetMs) {
            OS_LOG_DEBUG(4, "event>>> WriteRead failed...GET %s/api/config/settings, retrying",
                         a_posusbhttpimpl->m_szBaseUrl);
            OsUsbWait(kBusyPauseMs, a_posusbhttpimpl->m_hStopEvent);
            lBusyMs += kBusyPauseMs;
            continue;
        }
        // With no busy answers at all, three failed GETs in a row give OS_STS_FAIL.
        if (++lFailures >= kCountedFailures) {
            OS_LOG_DEBUG(4, "event>>> WriteRead failed...GET %s/api/config/settings, retrying",
                         a_posusbhttpimpl->m_szBaseUrl);
            return OS_STS_FAIL;
        }
    }
}

// Steps after the lock is taken; the records hold what was read so far.
EOSSTS ReadSettings(COsUsbHttp *a_posusbhttp, COsUsbHttpImpl *a_posusbhttpimpl, bool a_blDrain,
                    SettingsRecords *a_psettingsrecords)
{
    char szInquiry[OS_USBHTTP_PATHSIZE];
    if (!InquiryPath(a_posusbhttpimpl, szInquiry, sizeof(szInquiry))) {
        return OS_STS_FAIL;
    }
    // The stored record is read first so Merge has its values to fill gaps with.
    ReadOldInquiry(szInquiry, &a_psettingsrecords->oswebapistatusOld);
    TextPtr pszReply;
    if (GetJson(a_posusbhttp, a_posusbhttpimpl, kSettingsEndpoint, a_blDrain, &pszReply) != OS_STS_SUCCESS) {
        return OS_STS_FAIL;
    }
    OS_LOG_DEBUG(4, "event>>> inquiry=<%s>", pszReply.get());
    OS_LOG_DEBUG(4, "event>>> USB <%s>", pszReply.get());
    if (!COsWebApi::ParseSystemStatus(pszReply.get(), &a_psettingsrecords->oswebapistatusNew, true)) {
        OS_LOG(1, "event>>> Load failed...<%s>", pszReply.get());
        return OS_STS_FAIL;
    }
    // An answer without a serial number is completed from the status endpoint, parsed into the
    // same record.
    if (a_psettingsrecords->oswebapistatusNew.SerialNum[0] == '\0') {
        if (GetJson(a_posusbhttp, a_posusbhttpimpl, kStatusEndpoint, false, &pszReply) != OS_STS_SUCCESS) {
            return OS_STS_FAIL;
        }
        if (!COsWebApi::ParseSystemStatus(pszReply.get(), &a_psettingsrecords->oswebapistatusNew, false)) {
            OS_LOG(1, "event>>> Load failed...<%s>", pszReply.get());
            return OS_STS_FAIL;
        }
    }
    Merge(a_psettingsrecords);
    std::string szText = InquiryText(a_psettingsrecords->oswebapistatusMerged);
    // The inquiry file always gets the merged record, not the raw answer.
    EOSSTS eossts = OsFileWriteFile(szInquiry, szText.c_str(), 0, 1, kFileWriteLockMs, 0);
    if (eossts != OS_STS_SUCCESS) {
        OS_LOG(1, "event>>> OsFileWriteFile failed...<%s>", szInquiry);
        return eossts;
    }
    // While the installer runs, the call stops at the inquiry file and leaves the filter alone.
    if (OsUsbIsInstallerRunning(kInstallerBit)) {
        OS_LOG_DEBUG(4, "event>>> installer detected, we wrote .inquiry, we're done...");
        return OS_STS_SUCCESS;
    }
    if (NothingToRefresh(a_posusbhttpimpl, *a_psettingsrecords)) {
        return OS_STS_SUCCESS;
    }
    return RefreshFilter(a_posusbhttpimpl, *a_psettingsrecords);
}

} // namespace

EOSSTS COsUsbHttp::GetApiConfigSettings(bool a_blDrain)
{
    OS_LOG_DEBUG(4, "event>>> GetApiConfigSettings enter...");
    if (m_posusbhttpimpl == nullptr) {
        OS_LOG(1, "event>>> m_posusbhttpimpl is null...");
        return OS_STS_FAIL;
    }
    EOSSTS eossts = OS_STS_FAIL;
    {
        // The lock spans the whole read, drain DELETEs and file writes included, so two callers
        // never interleave them.
        std::lock_guard<std::mutex> lockSettings(m_posusbhttpimpl->m_mutexSettings);
        SettingsRecords settingsrecords{};
        eossts = ReadSettings(this, m_posusbhttpimpl, a_blDrain, &settingsrecords);
        // The fresh record, not the merged one, is kept, even on failure, holding whatever was
        // parsed before it failed, or zeros.
        m_posusbhttpimpl->m_oswebapistatus = settingsrecords.oswebapistatusNew;
    }
    if (eossts == OS_STS_UPDATE) {
        OS_LOG_DEBUG(4, "event>>> GetApiConfigSettings exit...OS_STS_UPDATE");
    } else {
        OS_LOG_DEBUG(4, "event>>> GetApiConfigSettings exit...OS_STS_SUCCESS");
    }
    return eossts;
}

bool COsUsbHttp::PrimeFilterFile(bool a_blStartServices, const char *a_szFilterPath, const char *a_szDeviceConfig)
{
    // Destroyed at return, so services it started stop only after the file is written.
    ServicesForFilter servicesforfilter(a_blStartServices);
    char szPath[OS_USBHTTP_PATHSIZE];
    if (!FilterPath(a_szFilterPath, szPath, sizeof(szPath))) {
        return false;
    }
    // Keeps a configuration this call fetched alive until return; a caller's configuration is only
    // borrowed.
    TextPtr pszOwnConfig;
    const char *pszConfig = a_szDeviceConfig;
    if (pszConfig == nullptr || pszConfig[0] == '\0') {
        pszOwnConfig.reset(OsUsbDeviceConfig(nullptr, false));
        pszConfig = pszOwnConfig.get();
    }
    if (pszConfig == nullptr || pszConfig[0] == '\0') {
        OS_LOG(1, "DeviceConfig failed...");
        return false;
    }
    std::string szText = "<devicelist>";
    // USB blocks come from the configuration's "<devicelist>" and non-USB blocks from the file, so
    // network scanners the file already lists are kept.
    szText += DeviceBlocks(ElementContent(pszConfig, "<devicelist>", "</devicelist>"), true);
    // Stripped before the file's blocks are appended, so only the configuration's blocks lose the
    // flag.
    ReplaceAll(&szText, "<usenewpnplist>true</usenewpnplist>", "");
    EOSSTS eossts = OS_STS_SUCCESS;
    // A missing or unreadable file reads as empty, adds no blocks, and is always written.
    std::string szOld = ReadWhole(szPath, kFilterLockMs, &eossts);
    szText += DeviceBlocks(szOld, false);
    szText += "\r\n</devicelist>";
    TidyWhitespace(&szText);
    // Texts that differ only in layout, CDATA markers, simdefault elements or letter case leave
    // the file untouched and give true.
    if (!szOld.empty() && strcasecmp(FilterEssence(szOld).c_str(), FilterEssence(szText).c_str()) == 0) {
        return true;
    }
    OS_LOG_DEBUG(4, "COsUsbHttp::PrimeFilterFile: updating <%s>", szPath);
    eossts = OsFileWriteFile(szPath, szText.c_str(), 0, 1, kFilterLockMs, 0);
    if (eossts != OS_STS_SUCCESS) {
        OS_LOG(1, "OsFileWriteFile failed...<%s> %d", szPath, eossts);
        return false;
    }
    return true;
}
