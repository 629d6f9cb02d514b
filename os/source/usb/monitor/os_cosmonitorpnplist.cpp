// The client side of the device monitor: changes of the scanner service's
// list files become "<callback>" documents, button monitors and
// connection-changed calls.
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "dnsquery.h"
#include "fileops.h"
#include "os_coscfg.h"
#include "os_coscfgswitch.h"
#include "os_cosfile.h"
#include "os_cosfileops.h"
#include "os_cosjson.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cossocket.h"
#include "os_cosstring.h"
#include "os_cossync.h"
#include "os_cosxmltext.h"
#include "usb/devicelist/os_cosdevicelist.h"
#include "usb/devicelist/os_cosusbpnplist.h"
#include "usb/discovery/os_cosdnsresolver.h"
#include "usb/monitor/os_cosmonitorcachemgr.h"
#include "usb/monitor/os_cosmonitorimpl.h"
#include "usb/monitor/os_cosusbhttpurl.h"
#include "usb/monitor/os_cosusbnewpnplist.h"
#include "usb/session/os_cosusbcallback.h"
#include "usb/session/os_cosusbpcid.h"
#include "usb/session/os_cosusbpolicy.h"

namespace {

// Buffer for the pnp list poll's change text; the poll is given one byte less, which keeps room
// for a terminator.
constexpr size_t kChangeSize = 65536;
// Owner names passed to the device-list lock and GetFirst calls.
constexpr char kOwnerPnpList[] = "COsMonitor::MonitorPnpListRegistercallback";
constexpr char kOwnerNewPnpList[] = "COsMonitor::MonitorNewPnpListRegistercallback()";
// Room for one device's XML as CreateDeviceList writes it; entries that fail to render are
// skipped.
constexpr size_t kDeviceSize = 4096;
constexpr size_t kUserNameSize = 256;
// Escaping writes at most five characters for one.
constexpr size_t kEscapedUserSize = kUserNameSize * 5;
// Three short lines; a longer file is no user.list the service wrote.
constexpr size_t kUserListSize = 1024;
// Limit and lock wait for reading the model's inquiry JSON. A larger file gives NOMEMORY and the
// defaults are used.
constexpr size_t kInquirySize = 65536;
constexpr int32_t kInquiryLockMs = 5000;
// Size limits for the graphic format, and for the width and height text, as read from the inquiry
// JSON.
constexpr uint32_t kGraphicSize = 128;
constexpr uint32_t kGraphicNumberSize = 16;
constexpr size_t kPcidSize = 64;
constexpr size_t kAddressSize = 64;
constexpr size_t kUrlSize = 512;
// Each HTTP request waits 1 s, so the two requests of an ownership check take about 2 s at most,
// plus the name lookup.
constexpr int32_t kHttpTimeoutMs = 1000;
// The status of the DELETE reply that marks this PC as not the scanner's owner.
constexpr int32_t kHttpForbidden = 403;
// The document's own text and the escaped name beside it.
constexpr size_t kUnregisterSize = 256 + kEscapedUserSize;

// Bits passed to OsUsbIsInstallerRunning to name which installer to look for.
constexpr uint32_t kSetupTool = 1;
constexpr uint32_t kUninstaller = 2;

// The user name as the documents carry it.
std::string EscapedUserName(const OsMonitorUser &a_osmonitoruser)
{
    // Five bytes for every byte of the name, the largest growth escaping can cause.
    char szEscaped[kEscapedUserSize];
    OsXmlValueEscape(szEscaped, sizeof(szEscaped), a_osmonitoruser.szUserName);
    return szEscaped;
}

void Send(COsMonitorImpl *a_posmonitorimpl, const std::string &a_szDocument)
{
    OsMonitorSendLogged(a_posmonitorimpl, a_szDocument.c_str());
}

std::string PnpListDocument(const char *a_szEvent, const std::string &a_szUserName, const char *a_szContent)
{
    // The content is inserted as is, since it is already XML from the pnp list.
    return std::string("<callback>\r\n\t<event>") + a_szEvent + "</event>\r\n\t<username><![CDATA[" + a_szUserName +
           "]]></username>\r\n\t<device>\r\n\t\t" + a_szContent + "</device>\r\n</callback>";
}

// The first tag found, in table order, gives the wire, and text with none of them counts as USB.
// For example, content holding "<wifi>" and no "<usb>" or "<ether>" gives OS_USBWIRE_WIFI.
int32_t PnpListWire(const char *a_szContent)
{
    static const struct {
        const char *szTag;
        int32_t eosusbwire;
    } s_awire[] = {
        {"<usb>", OS_USBWIRE_USB},
        {"<ether>", OS_USBWIRE_ETHER},
        {"<wifi>", OS_USBWIRE_WIFI},
        {"<staticip>", OS_USBWIRE_STATICIP},
    };
    for (const auto &wire : s_awire) {
        if (strstr(a_szContent, wire.szTag) != nullptr) {
            return wire.eosusbwire;
        }
    }
    return OS_USBWIRE_USB;
}

bool PnpListFiltered(COsDeviceList *a_posdevicelistFilter, const char *a_szContent)
{
    // With no filter list the answer is false, and the caller then passes over every entry.
    if (a_posdevicelistFilter == nullptr) {
        return false;
    }
    auto posusbfind = std::make_unique<OsUsbFind>();
    char szValue[kUserNameSize];
    posusbfind->eosusbwire = static_cast<EOSUSBWIRE>(PnpListWire(a_szContent));
    // vid and pid use only 64 bytes of the buffer and are parsed as hex; the serial number may use
    // all of it.
    OsUsbPnpListValue(a_szContent, "vid", szValue, 64);
    posusbfind->lVid = static_cast<int32_t>(StrHexToU32(szValue));
    OsUsbPnpListValue(a_szContent, "pid", szValue, 64);
    posusbfind->lPid = static_cast<int32_t>(StrHexToU32(szValue));
    OsUsbPnpListValue(a_szContent, "serialnumber", szValue, sizeof(szValue));
    OsUsbFieldSet(posusbfind->szSerialNumber, szValue);
    // The list is unlocked at once. Only whether a match exists is used, never the found entry.
    OsUsbFind *posusbfindFound =
        a_posdevicelistFilter->FindAndLock(kOwnerPnpList, __FILE__, __LINE__, posusbfind.get(), false, false);
    a_posdevicelistFilter->Unlock();
    return posusbfindFound != nullptr;
}

bool OnlineExists()
{
    char szOnline[OS_FILE_PATHSIZE];
    // Tests only that the marker path exists, not that the service holds its lock as
    // COsMonitorOnline::IsOnline does.
    return OsUsbServicePath(szOnline, sizeof(szOnline), "lists", "online") && OsPlatPathExists(szOnline);
}

// The third line of user.list; empty fields count, so that an empty
// session id does not make the name of another line.
bool ReadUserName(char *a_szUserName, size_t a_sizetUserName)
{
    char szPath[OS_FILE_PATHSIZE];
    char szText[kUserListSize] = {};
    if (!OsUsbServicePath(szPath, sizeof(szPath), "lists", "user.list")) {
        return false;
    }
    // The -1 wait is passed unchanged to the read. A failed read returns false and the caller
    // keeps its earlier name.
    EOSSTS eossts = OsFileReadFile(szPath, szText, 1, sizeof(szText), nullptr, -1);
    if (eossts == OS_STS_NOMEMORY) {
        OS_LOG(OS_LOGLEVEL_ERROR, "usbpnp>>> user.list too long, keeping the user name...<%s>", szPath);
    }
    if (eossts != OS_STS_SUCCESS) {
        return false;
    }
    char *pszName = szText;
    // Skips two newlines. For "1\n\nalice\r\n" the second line is empty and the name is "alice".
    // Fewer than two newlines gives false.
    for (int lLine = 0; lLine < 2; ++lLine) {
        pszName = strchr(pszName, '\n');
        if (pszName == nullptr) {
            return false;
        }
        ++pszName;
    }
    // Cuts the name at the next newline, and the next step removes one trailing CR.
    pszName[strcspn(pszName, "\n")] = '\0';
    size_t sizetName = strlen(pszName);
    if (sizetName > 0 && pszName[sizetName - 1] == '\r') {
        pszName[sizetName - 1] = '\0';
    }
    SStrCpy(a_szUserName, a_sizetUserName, pszName);
    return true;
}

// A value of the scanner's status JSON, escaped for XML; the default when
// missing, empty or unusable.
std::string InquiryValue(COsJson *a_posjson, const char *a_szKey, uint32_t a_u32Size, const char *a_szDefault)
{
    // Sized for the longest value escaped, kGraphicSize bytes growing at most five times.
    char szEscaped[kGraphicSize * 5] = {};
    std::string szValue = OsMonitorJsonText(a_posjson, a_szKey, a_u32Size);
    OsXmlValueEscape(szEscaped, sizeof(szEscaped), szValue.empty() ? a_szDefault : szValue.c_str());
    return szEscaped;
}

struct MonitorGraphic {
    std::string szFormat;
    std::string szWidth;
    std::string szHeight;
};

MonitorGraphic InquiryRead()
{
    char szName[OS_FILE_PATHSIZE];
    char szPath[OS_FILE_PATHSIZE];
    std::vector<char> achText(kInquirySize, '\0');
    SStrPrintf(szName, sizeof(szName), "%s.inquiry", OsCfgText(OS_CFGTAG_MODELDIRECTORYREAL));
    EOSSTS eossts = OsUsbServicePath(szPath, sizeof(szPath), "filters", szName)
                        ? OsFileReadFile(szPath, achText.data(), 1, achText.size(), nullptr, kInquiryLockMs)
                        : OS_STS_FILENOTFOUND;
    if (eossts == OS_STS_NOMEMORY) {
        OS_LOG(OS_LOGLEVEL_ERROR, "usbpnp>>> inquiry too long, using the defaults...<%s>", szPath);
    }
    COsJson osjson;
    // A failed read loads a null text, so each value below falls back to its default: png, 64 and
    // 64.
    osjson.Load(eossts == OS_STS_SUCCESS ? achText.data() : nullptr);
    return {InquiryValue(&osjson, "SystemStatus.OCPGraphicFormat", kGraphicSize, "png"),
            InquiryValue(&osjson, "SystemStatus.OCPGraphicWidth", kGraphicNumberSize, "64"),
            InquiryValue(&osjson, "SystemStatus.OCPGraphicHeight", kGraphicNumberSize, "64")};
}

// This PC's identity, only when the file holds a GUID that fits.
bool ReadPcid(char *a_szPcid)
{
    char szPath[OS_FILE_PATHSIZE];
    // Cleared first, so every false return leaves an empty identity.
    memset(a_szPcid, 0, kPcidSize);
    if (!OsUsbGetPcidPath(szPath, sizeof(szPath))) {
        return false;
    }
    // A missing file returns quietly. Any other failed read is logged below as an unusable pcid.
    EOSSTS eossts = OsFileReadFile(szPath, a_szPcid, 1, kPcidSize, nullptr, -1);
    if (eossts == OS_STS_FILENOTFOUND) {
        return false;
    }
    OsGuid osguid;
    // The text is parsed with the flag false and then true; either form counts as a GUID.
    if (eossts != OS_STS_SUCCESS || (!StrToGuid(&osguid, a_szPcid, false) && !StrToGuid(&osguid, a_szPcid, true))) {
        OS_LOG(OS_LOGLEVEL_ERROR, "usbpnp>>> no usable pcid, skipping the delete...<%s>", szPath);
        a_szPcid[0] = '\0';
        return false;
    }
    return true;
}

// A reply that says the scanner serves one PC; the reply is freed.
bool HttpSingle(COsSocket *a_possocket, const char *a_szUrl, const char *a_szVerb, int32_t *a_plStatus)
{
    char *pszReply = nullptr;
    uint32_t u32Reply = 0;
    *a_plStatus = 0;
    EOSSTS eossts =
        a_possocket->HttpRequest(a_szUrl, a_szVerb, nullptr, 0, &pszReply, &u32Reply, kHttpTimeoutMs, 0, 0, a_plStatus);
    // Needs a successful request and the quoted token "SINGLE" somewhere in the reply.
    bool blSingle = eossts == OS_STS_SUCCESS && pszReply != nullptr && strstr(pszReply, "\"SINGLE\"") != nullptr;
    if (pszReply != nullptr) {
        OsMemFree(pszReply, __FILE__, __LINE__, 0);
    }
    // A failed request reports status 0, so the caller never acts on a partial status.
    if (eossts != OS_STS_SUCCESS) {
        *a_plStatus = 0;
    }
    return blSingle;
}

void ConnectionChanged(COsMonitorImpl *a_posmonitorimpl, int32_t a_eosusbconnection)
{
    // The callback, user data and owner are copied under the mutex, and the call is made after it
    // is released, so the callback runs without m_mutexConnection held.
    OsUsbCallback osusbcallback{};
    EOSSTS (*pfnCallback)(OsUsbCallback *) = nullptr;
    {
        std::lock_guard<std::mutex> lock(a_posmonitorimpl->m_mutexConnection);
        pfnCallback = a_posmonitorimpl->m_pfnConnectionCallback;
        osusbcallback.pvUser = a_posmonitorimpl->m_pvConnectionCallbackUser;
        osusbcallback.posusb = static_cast<COsUsb *>(a_posmonitorimpl->m_pvConnectionOwner);
    }
    if (pfnCallback == nullptr) {
        return;
    }
    osusbcallback.sizetSize = sizeof(OsUsbCallback);
    osusbcallback.eosusbcallback = OS_USBCALLBACK_CONNECTIONCHANGED;
    osusbcallback.eosusbconnection = a_eosusbconnection;
    pfnCallback(&osusbcallback);
}

// Sets the not-owner mark when a network scanner that serves a single PC
// refuses to let this one go.
void OwnershipCheck(COsMonitorImpl *a_posmonitorimpl, const OsUsbFind *a_posusbfind)
{
    // The socket is freed on every return by unique_ptr.
    std::unique_ptr<COsSocket> possocket(new (std::nothrow) COsSocket());
    if (possocket == nullptr) {
        return;
    }
    // The resolver is created on first need and kept in the implementation for later checks. If
    // allocation fails, only the IPv4 field can be used.
    if (a_posmonitorimpl->m_posdnsresolver == nullptr) {
        a_posmonitorimpl->m_posdnsresolver = new (std::nothrow) COsDnsResolver();
        if (a_posmonitorimpl->m_posdnsresolver == nullptr) {
            OS_LOG(OS_LOGLEVEL_ERROR, "OsMemNew failed...");
        }
    }
    char szAddress[kAddressSize] = {};
    // A DNS name is preferred. Otherwise the IPv4 field is used only when it is canonical IPv4
    // text, and with no address the check ends.
    if (a_posmonitorimpl->m_posdnsresolver != nullptr && a_posusbfind->szIpdns[0] != '\0') {
        a_posmonitorimpl->m_posdnsresolver->QueryA(a_posusbfind->szIpdns, szAddress, sizeof(szAddress));
    } else if (OsPlatDnsIsCanonicalIpv4(a_posusbfind->szIpv4)) {
        SStrCpy(szAddress, sizeof(szAddress), a_posusbfind->szIpv4);
    }
    if (szAddress[0] == '\0') {
        return;
    }
    char szBase[kUrlSize];
    if (!OsUsbHttpBaseUrl(szBase, sizeof(szBase), TlsSecurityLevel(), szAddress)) {
        return;
    }
    char szUrl[kUrlSize];
    int32_t lStatus = 0;
    SStrPrintf(szUrl, sizeof(szUrl), "%s/api/config/settings", szBase);
    // Only a scanner whose settings say SINGLE is asked to release this PC. Any other reply leaves
    // the not-owner mark as the caller left it.
    if (!HttpSingle(possocket.get(), szUrl, "GET", &lStatus)) {
        return;
    }
    char szPcid[kPcidSize];
    if (!ReadPcid(szPcid)) {
        return;
    }
    SStrPrintf(szUrl, sizeof(szUrl), "%s/api/scanner/event?PCID=%s", szBase, szPcid);
    // Whether this reply says SINGLE is ignored; only status 403 sets the not-owner mark.
    HttpSingle(possocket.get(), szUrl, "DELETE", &lStatus);
    if (lStatus == kHttpForbidden) {
        OS_LOG(OS_LOGLEVEL_ERROR, "event>>> disabled (not owner)");
        a_posmonitorimpl->m_blNotOwner.store(1);
    }
}

// While the service is off line an installer may be replacing it: the
// client hears of the first one found, once per monitor.
void InstallerCheck(COsMonitorImpl *a_posmonitorimpl)
{
    // Runs at most once per monitor, and not while the service's marker path exists.
    if (a_posmonitorimpl->m_blUnregisterChecked || OnlineExists()) {
        return;
    }
    static const struct {
        uint32_t u32Bits;
        const char *szLine;
        const char *szReason;
    } s_ainstaller[] = {
        {kUninstaller, "event>>> COsMonitor::MonitorNewPnpListRegistercallback: unregister/UNWISE.EXE callback sent...",
         "uninstall"},
        {kSetupTool,
         "event>>> COsMonitor::MonitorNewPnpListRegistercallback: unregister/roll_out_mate.exe callback sent...",
         "install"},
    };
    // The uninstaller is looked for before the setup tool, and the first one running is the only
    // one reported.
    for (const auto &installer : s_ainstaller) {
        uint64_t u64Id = 0;
        if (!OsUsbIsInstallerRunning(installer.u32Bits, &u64Id)) {
            continue;
        }
        OS_LOG(OS_LOGLEVEL_INFO, "%s", installer.szLine);
        char szDocument[kUnregisterSize];
        SStrPrintf(szDocument, sizeof(szDocument),
                   "<callback><event>unregister</event><username><![CDATA[%s]]></username><reason>%s</reason>"
                   "<pid>%llu</pid></callback>",
                   OsMonitorUserNameXml(a_posmonitorimpl).c_str(), installer.szReason,
                   static_cast<unsigned long long>(u64Id));
        OsMonitorSendDocument(a_posmonitorimpl, szDocument);
        // Set only after a document is sent, so later polls keep looking until an installer is
        // found.
        a_posmonitorimpl->m_blUnregisterChecked = true;
        return;
    }
}

void NewPnpListDevices(COsMonitor *a_posmonitor, COsMonitorImpl *a_posmonitorimpl)
{
    // The installer check runs on every poll, even when no new list follows.
    InstallerCheck(a_posmonitorimpl);
    if (a_posmonitorimpl->m_posusbnewpnplist == nullptr) {
        return;
    }
    // The polled list belongs to this call; null means there is nothing new.
    std::unique_ptr<COsDeviceList> posdevicelist(a_posmonitorimpl->m_posusbnewpnplist->Poll());
    if (posdevicelist == nullptr) {
        return;
    }
    char szUserName[kUserListSize];
    // The stored name changes only when user.list gave a third line. The copy is cut to the
    // field's size less one.
    if (ReadUserName(szUserName, sizeof(szUserName))) {
        std::lock_guard<std::mutex> lock(a_posmonitorimpl->m_mutexUser);
        SStrNcpy(a_posmonitorimpl->m_szUserName, sizeof(a_posmonitorimpl->m_szUserName), szUserName,
                 sizeof(a_posmonitorimpl->m_szUserName) - 1);
    }
    a_posmonitor->MonitorNewPnpListChanges(posdevicelist.get());
}

} // namespace

void OsMonitorSendLogged(const COsMonitorImpl *a_posmonitorimpl, const char *a_szDocument)
{
    OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "<DEV2DRV>%s</DEV2DRV>", a_szDocument);
    OsMonitorSendDocument(a_posmonitorimpl, a_szDocument);
}

std::string OsMonitorJsonText(COsJson *a_posjson, const char *a_szKey, size_t a_sizetSize)
{
    // A zero size, a missing key or a failed unescape all give "". The value is unescaped in place
    // in the same buffer.
    std::vector<char> achValue(a_sizetSize, '\0');
    if (a_sizetSize == 0 || !a_posjson->Get(a_szKey, achValue.data(), static_cast<uint32_t>(a_sizetSize)) ||
        !OsJsonValueUnescape(achValue.data(), achValue.size(), achValue.data())) {
        return "";
    }
    return achValue.data();
}

std::string OsMonitorUserNameXml(COsMonitorImpl *a_posmonitorimpl)
{
    return EscapedUserName(OsMonitorUserGet(a_posmonitorimpl));
}

EOSSTS COsMonitor::MonitorPnpListEntry(COsFile *a_posfile)
{
    // The file carries the COsMonitor it was registered with; with none, the change is ignored as
    // a success.
    void *pvMonitor = a_posfile != nullptr ? a_posfile->MonitorChangeUser() : nullptr;
    if (pvMonitor == nullptr) {
        return OS_STS_SUCCESS;
    }
    return static_cast<COsMonitor *>(pvMonitor)->MonitorPnpListRegistercallback(a_posfile);
}

EOSSTS COsMonitor::MonitorPnpListRegistercallback(COsFile * /*a_posfile*/)
{
    COsMonitorImpl *p = m_posmonitorimpl;
    if (p == nullptr || p->m_posusbpnplist == nullptr) {
        return OS_STS_FAIL;
    }
    auto *szChange = static_cast<char *>(OsMemAlloc(kChangeSize, __FILE__, __LINE__, 0));
    if (szChange == nullptr) {
        OS_LOG(OS_LOGLEVEL_ERROR, "usbpnp>>> OsMemAlloc failed...");
        return OS_STS_FAIL;
    }
    // The buffer is freed on both the failure and the success path.
    if (p->m_posusbpnplist->Poll(szChange, kChangeSize - 1, true, false) != OS_STS_SUCCESS) {
        OS_LOG(OS_LOGLEVEL_ERROR, "usbpnp>>> Poll failed...");
        OsMemFree(szChange, __FILE__, __LINE__, 0);
        return OS_STS_FAIL;
    }
    MonitorPnpListChange(szChange);
    OsMemFree(szChange, __FILE__, __LINE__, 0);
    return OS_STS_SUCCESS;
}

void COsMonitor::MonitorPnpListChange(const char *a_szChange)
{
    COsMonitorImpl *p = m_posmonitorimpl;
    if (p == nullptr || a_szChange == nullptr) {
        return;
    }
    // Each entry fits in the change text, so no content is cut.
    std::vector<char> achContent(strlen(a_szChange) + 1, '\0');
    // Each search starts one byte past the current "<device>", so entries are taken in order. An
    // entry with no closing tag ends the walk for the rest of the text.
    for (const char *pszEntry = strstr(a_szChange, "<device>"); pszEntry != nullptr;
         pszEntry = strstr(pszEntry + 1, "<device>")) {
        const char *pszEnd = strstr(pszEntry, "</device>");
        if (pszEnd == nullptr) {
            return;
        }
        char *szContent = achContent.data();
        OsXmlGetTagValue(pszEntry, "<device>", "</device>", szContent, achContent.size(), true);
        if (!PnpListFiltered(p->m_posdevicelistfilter, szContent)) {
            continue;
        }
        char szPnp[16] = {};
        OsUsbPnpListValue(szContent, "pnp", szPnp, sizeof(szPnp));
        OsMonitorUser osmonitoruser = OsMonitorUserGet(p);
        std::string szUserName = EscapedUserName(osmonitoruser);
        // Entries marked "events" go to the button handler. An "added" entry goes there too when
        // its content holds "<events>".
        bool blEvents = strcmp(szPnp, "events") == 0;
        if (strcmp(szPnp, "added") == 0) {
            Send(p, PnpListDocument("connected", szUserName, szContent));
            blEvents = strstr(szContent, "<events>") != nullptr;
            // Only this entry's scanner, not the first of the whole text.
            std::string szDevice(pszEntry, pszEnd + strlen("</device>"));
            // A failed cache entry skips this entry's button step; the connected document has
            // already gone out.
            if (p->m_posmonitorcachemgr == nullptr ||
                p->m_posmonitorcachemgr->New(true, false, szDevice.c_str(), osmonitoruser.szLoggedIn,
                                             osmonitoruser.szSessionId, osmonitoruser.szUserName, nullptr,
                                             nullptr) == nullptr) {
                OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "usbpnp>>> New failed, skipping this item...<%s>", a_szChange);
                continue;
            }
        } else if (strcmp(szPnp, "removed") == 0) {
            Send(p, PnpListDocument("disconnected", szUserName, szContent));
            // A removed entry sends its document and drops its button monitor. Its blEvents stays
            // false, so the button handler never runs for it.
            OsMonitorDeleteButtonMonitor(p, kOwnerPnpList, szContent);
        }
        if (blEvents) {
            OsMonitorPnpListButton(p, szContent);
        }
    }
}

EOSSTS COsMonitor::MonitorNewPnpListEntry(void *a_pvMonitor, const char *a_szText)
{
    // With no monitor registered, the call is ignored as a success.
    if (a_pvMonitor == nullptr) {
        return OS_STS_SUCCESS;
    }
    return static_cast<COsMonitor *>(a_pvMonitor)->MonitorNewPnpListRegistercallback(a_szText);
}

EOSSTS COsMonitor::MonitorNewPnpListRegistercallback(const char *a_szText)
{
    COsMonitorImpl *p = m_posmonitorimpl;
    // Stopping is checked before and after taking the spin lock, so a stop that begins while
    // waiting leaves the handler unrun. The call returns success even then.
    if (p == nullptr || p->m_blStopping.load() != 0) {
        return OS_STS_FAIL;
    }
    OsSyncSpinLock(&p->m_u32HandlerLock);
    if (p->m_blStopping.load() == 0) {
        // A line of text is one button or status event; null means the device list changed.
        if (a_szText != nullptr) {
            OsMonitorEventLine(this, p, a_szText);
        } else {
            NewPnpListDevices(this, p);
        }
    }
    OsSyncSpinUnlock(&p->m_u32HandlerLock);
    return OS_STS_SUCCESS;
}

void COsMonitor::MonitorNewPnpListChanges(COsDeviceList *a_posdevicelist)
{
    COsMonitorImpl *p = m_posmonitorimpl;
    if (p == nullptr || a_posdevicelist == nullptr) {
        return;
    }
    // The list is this call's own: copies let the ownership check's
    // requests run with no list locked.
    std::vector<OsUsbFind> aosusbfind;
    {
        // The entries are copied while the list is locked, and the rest of the loop works only on
        // the copies.
        OsUsbFind *posusbfind = a_posdevicelist->GetFirst(kOwnerNewPnpList, __FILE__, __LINE__, 1);
        COsDeviceListLock osdevicelistlock(a_posdevicelist);
        for (; posusbfind != nullptr; posusbfind = a_posdevicelist->GetNext(posusbfind)) {
            aosusbfind.push_back(*posusbfind);
        }
    }
    std::vector<char> achDevice(kDeviceSize, '\0');
    for (OsUsbFind &osusbfind : aosusbfind) {
        // Checked before each device, so a stop ends the loop between events.
        if (p->m_blStopping.load() != 0) {
            return;
        }
        // Marks the copy present before CreateDeviceList renders it.
        osusbfind.blPresent = 1;
        char *szContent = achDevice.data();
        // The rendered XML is reduced in place to the inner text of its <device> element, and an
        // entry that fails either step is skipped.
        if (COsDeviceList::CreateDeviceList(nullptr, false, &osusbfind, szContent, achDevice.size(), nullptr, false,
                                            false, nullptr, false, false) == nullptr ||
            !OsXmlGetTagValue(szContent, "<device>", "</device>", szContent, 0, true)) {
            continue;
        }
        // Each add clears the mark, and a network scanner is checked again. A later USB add clears
        // a mark set by a network one. While the mark is set, every event, removals included, is
        // skipped.
        if (osusbfind.lEvent == OS_USBCONNECTION_ADDED) {
            p->m_blNotOwner.store(0);
            if (osusbfind.eosusbwire != OS_USBWIRE_USB) {
                OwnershipCheck(p, &osusbfind);
            }
        }
        if (p->m_blNotOwner.load() != 0) {
            continue;
        }
        std::string szUserName = OsMonitorUserNameXml(p);
        if (osusbfind.lEvent == OS_USBCONNECTION_REMOVED) {
            Send(p, std::string("<callback><event>disconnected</event><username><![CDATA[") + szUserName +
                        "]]></username><device>" + szContent + "</device></callback>");
            ConnectionChanged(p, OS_USBCONNECTION_REMOVED);
        } else if (osusbfind.lEvent == OS_USBCONNECTION_ADDED) {
            // The inquiry file is read anew for each connected event, so a changed graphic
            // description is picked up.
            MonitorGraphic monitorgraphic = InquiryRead();
            Send(p, std::string("<callback><event>connected</event><username><![CDATA[") + szUserName +
                        "]]></username><ocpgraphicformat><![CDATA[" + monitorgraphic.szFormat +
                        "]]></ocpgraphicformat><ocpgraphicwidth>" + monitorgraphic.szWidth +
                        "</ocpgraphicwidth><ocpgraphicheight>" + monitorgraphic.szHeight +
                        "</ocpgraphicheight><device>" + szContent + "</device></callback>");
            // The connection callback runs only after the document has been sent.
            ConnectionChanged(p, OS_USBCONNECTION_ADDED);
        }
    }
}
