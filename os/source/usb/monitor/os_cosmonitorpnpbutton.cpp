// Panel-button presses reaching a client monitor: the "events" entries of
// the pnp.list change text and the lines of the model's events file become
// "<callback>" documents, and inside the scanner service a press may start
// its button's program.
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "os_coscfg.h"
#include "os_cosfileops.h"
#include "os_cosfilepath.h"
#include "os_cosjson.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cosstring.h"
#include "os_costhread.h"
#include "os_costime.h"
#include "os_cosxmltext.h"
#include "usb/devicelist/os_cosdevicelist.h"
#include "usb/devicelist/os_cosusbpnplist.h"
#include "usb/monitor/os_cosbuttonevents.h"
#include "usb/monitor/os_cosmonitorcache.h"
#include "usb/monitor/os_cosmonitorcachemgr.h"
#include "usb/monitor/os_cosmonitorimpl.h"
#include "usb/session/os_cosusbpolicy.h"

namespace {

constexpr char kOwnerButton[] = "CosMonitor::MonitorPnpListRegistercallback";
constexpr size_t kValueSize = 64;
constexpr size_t kOwnerSize = 512;
constexpr size_t kButtonSize = 2048;
constexpr int32_t kListLockMs = 2000;
// Fewer bytes hold no scanner: the service no longer lists it.
constexpr size_t kPnpListMin = 64;
// Far above one model's list; a larger file is refused, not read.
constexpr size_t kPnpListMax = 4 * OS_DEVICELIST_TEXTSIZE;
// One object of a few short values.
constexpr size_t kEventsMax = 65536;
// Every slot of the shared slot file and its header.
constexpr size_t kSlotFileMax = (OS_USBPNPLIST_MAXSLOTS + 1) * OS_USBPNPLIST_SLOTSIZE;

struct AgeTexts {
    const char *szAccepted;
    const char *szDropped;
    // The pnp.list lines carry the values they judged.
    bool blValues;
};

constexpr AgeTexts kPnpListAge = {
    "event>>> We spotted an event older than our process, but the current time is less than our process start time, "
    "so we're accepting the event...",
    "event>>> We spotted an event older than our process, skipping it...", true};
constexpr AgeTexts kEventLineAge = {
    "event>>> We spotted an event older than our process, but the current time is less than our process start time, "
    "so we're accepting the event...",
    "eventp>>> We spotted an event older than our process, skipping it...", false};

std::string Xml(const std::string &a_szValue)
{
    std::vector<char> achEscaped(5 * a_szValue.size() + 1, '\0');
    OsXmlValueEscape(achEscaped.data(), achEscaped.size(), a_szValue.c_str());
    return achEscaped.data();
}

void Lower(std::string *a_pszText)
{
    for (char &ch : *a_pszText) {
        ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
    }
}

// Seconds as a setting gives them, read anew for every event.
int64_t CfgSeconds(int32_t a_lTag)
{
    return strtol(OsCfgText(a_lTag), nullptr, 0);
}

// Signed throughout, so that a negative setting or a stamp far off does
// not wrap into a fresh event.
bool Accepted(int64_t a_s64Event, int64_t a_s64Allowance, const AgeTexts &a_agetexts)
{
    int64_t s64Start = OsThreadGetProcessStartTime(0);
    int64_t s64Latest = 0;
    bool blOverflow = __builtin_add_overflow(a_s64Event, a_s64Allowance, &s64Latest);
    if ((blOverflow && a_s64Allowance > 0) || (!blOverflow && s64Latest >= s64Start)) {
        return true;
    }
    int64_t s64Now = OsTimeSeconds();
    // Only a clock set back since the start makes an older event count.
    bool blAccepted = s64Start > s64Now;
    const char *pszText = blAccepted ? a_agetexts.szAccepted : a_agetexts.szDropped;
    if (a_agetexts.blValues) {
        OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "%scurr=%llu process=%llu event=%llu window=%lld", pszText,
                     static_cast<unsigned long long>(s64Now), static_cast<unsigned long long>(s64Start),
                     static_cast<unsigned long long>(a_s64Event), static_cast<long long>(a_s64Allowance));
    } else {
        OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "%s", pszText);
    }
    return blAccepted;
}

bool ServiceApplication()
{
    return strstr(OsCfgText(OS_CFGTAG_APPLICATION), "zqscannerservice") != nullptr;
}

// A press as the process's record of presses knows it.
struct ButtonPress {
    const char *szFolder;
    const char *szButton;
    int64_t s64Time;
};

// The file that told of a press must be one only root or this user can
// have written, and, given the line, still hold it; a press another reader
// of this process started already is left alone.
bool LaunchAllowed(const char *a_szPath, size_t a_sizetLimit, const char *a_szLine, const ButtonPress &a_buttonpress)
{
    if (OsButtonEventsPressRecorded(a_buttonpress.szFolder, a_buttonpress.szButton, a_buttonpress.s64Time)) {
        OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "event>>> press started already...<%s> %s %lld", a_buttonpress.szFolder,
                     a_buttonpress.szButton, static_cast<long long>(a_buttonpress.s64Time));
        return false;
    }
    char *pszText = nullptr;
    size_t sizetText = 0;
    EOSSTS eossts = OsFileReadTrusted(a_szPath, &pszText, 1, a_sizetLimit, &sizetText, kListLockMs);
    bool blSame = eossts == OS_STS_SUCCESS &&
                  (a_szLine == nullptr || (sizetText == strlen(a_szLine) && memcmp(pszText, a_szLine, sizetText) == 0));
    if (pszText != nullptr) {
        OsMemFree(pszText, __FILE__, __LINE__, OS_LOGFLAG_NORMAL);
    }
    if (eossts != OS_STS_SUCCESS) {
        OS_LOG(OS_LOGLEVEL_ERROR, "event>>> not a trusted file, no program started...%d <%s>", static_cast<int>(eossts),
               a_szPath);
    } else if (!blSame) {
        OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "event>>> the press was replaced, no program started...<%s>", a_szPath);
    }
    return blSame;
}

// The button is looked up while the list lock keeps its monitor alive.
// The press is recorded before its program starts, so that no other
// reader starts it again.
void LaunchButton(COsMonitorImpl *a_posmonitorimpl, const char *a_szDevice, const ButtonPress &a_buttonpress)
{
    COsMonitorCacheMgr *posmonitorcachemgr = a_posmonitorimpl->m_posmonitorcachemgr;
    if (posmonitorcachemgr == nullptr) {
        OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "usbpnp>>> device for button not found...");
        return;
    }
    char szButton[kButtonSize] = {};
    bool blButton = false;
    COsMonitorCache *posmonitorcache = posmonitorcachemgr->LockGetFirst(kOwnerButton, __FILE__, __LINE__);
    while (posmonitorcache != nullptr && !posmonitorcache->IsSameDevice(a_szDevice)) {
        posmonitorcache = posmonitorcachemgr->GetNext();
    }
    if (posmonitorcache != nullptr) {
        blButton = posmonitorcache->ButtonFind(a_szDevice, szButton, sizeof(szButton)) && szButton[0] != '\0';
    }
    posmonitorcachemgr->Unlock();
    if (posmonitorcache == nullptr) {
        OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "usbpnp>>> device for button not found...");
        return;
    }
    if (!blButton) {
        OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "usbpnp>>> button not found...");
        return;
    }
    OsButtonEventsRecordPress(a_buttonpress.szFolder, a_buttonpress.szButton, a_buttonpress.s64Time);
    COsMonitorCache::Spawn(szButton, 0);
}

bool SlotFilePath(char *a_szPath, size_t a_sizetPath)
{
    return OsUsbRootFolder(a_szPath, a_sizetPath, OS_CFGTAG_ROOTCOMMONDIRECTORY, "pnp.list") &&
           PathAppend(a_szPath, a_sizetPath, "pnp.list") != 0;
}

// The service's list file of this model, ".pnp.list" or ".events".
bool ModelListPath(const char *a_szExtension, char *a_szPath, size_t a_sizetPath)
{
    std::string szName = std::string(OsCfgText(OS_CFGTAG_MODELDIRECTORYREAL)) + a_szExtension;
    return OsUsbServicePath(a_szPath, a_sizetPath, "lists", szName.c_str());
}

// The model's pnp list, when the service still lists a scanner in it.
bool ReadModelPnpList(std::string *a_pszText)
{
    char szPath[OS_FILE_PATHSIZE];
    if (!ModelListPath(".pnp.list", szPath, sizeof(szPath))) {
        return false;
    }
    a_pszText->assign(kPnpListMax + 1, '\0');
    size_t sizetBytes = 0;
    EOSSTS eossts = OsFileReadFile(szPath, a_pszText->data(), 1, a_pszText->size(), &sizetBytes, kListLockMs);
    if (eossts == OS_STS_NOMEMORY) {
        OS_LOG(OS_LOGLEVEL_ERROR, "usbpnp>>> file too large...%zu <%s>", kPnpListMax, szPath);
    }
    a_pszText->resize(eossts == OS_STS_SUCCESS ? sizetBytes : 0);
    return a_pszText->size() >= kPnpListMin;
}

// What one event line says, decoded.
struct EventLine {
    std::string szTime;
    std::string szSource;
    std::string szEvent;
};

EventLine ReadEventLine(COsJson *a_posjson, COsMonitorImpl *a_posmonitorimpl)
{
    EventLine eventline;
    eventline.szTime = OsMonitorJsonText(a_posjson, "timestamp", kValueSize);
    std::string szUserName = OsMonitorJsonText(a_posjson, "username", sizeof(a_posmonitorimpl->m_szUserName));
    {
        std::lock_guard<std::mutex> lock(a_posmonitorimpl->m_mutexUser);
        SStrCpy(a_posmonitorimpl->m_szUserName, sizeof(a_posmonitorimpl->m_szUserName), szUserName.c_str());
    }
    eventline.szSource = OsMonitorJsonText(a_posjson, "Source", kValueSize);
    eventline.szEvent = OsMonitorJsonText(a_posjson, "Event", kValueSize);
    Lower(&eventline.szSource);
    Lower(&eventline.szEvent);
    return eventline;
}

// A button's number leads the Event text; 0 for any other event.
unsigned long long ButtonNumber(const std::string &a_szEvent)
{
    if (a_szEvent.empty() || isdigit(static_cast<unsigned char>(a_szEvent[0])) == 0) {
        return 0;
    }
    return strtoull(a_szEvent.c_str(), nullptr, 10);
}

std::string EventDocument(COsMonitorImpl *a_posmonitorimpl, COsJson *a_posjson, const EventLine &a_eventline)
{
    std::string szUserName = OsMonitorUserNameXml(a_posmonitorimpl);
    if (ButtonNumber(a_eventline.szEvent) != 0) {
        return "<callback><event>button</event><username><![CDATA[" + szUserName + "]]></username><owner><![CDATA[" +
               Xml(OsMonitorJsonText(a_posjson, "owner", kOwnerSize)) + "]]></owner><source>" +
               Xml(a_eventline.szSource) + "</source><button>" + Xml(a_eventline.szEvent) + "</button></callback>";
    }
    std::string szSource = a_eventline.szSource.empty() ? "" : "<source>" + Xml(a_eventline.szSource) + "</source>";
    return "<callback><event>" + Xml(a_eventline.szEvent) + "</event><username><![CDATA[" + szUserName +
           "]]></username>" + szSource + "</callback>";
}

// The list names the scanner, the event its button: the first device
// element of the list with the button's number after it.
void LaunchEventLine(COsMonitorImpl *a_posmonitorimpl, const char *a_szLine, const std::string &a_szPnpList,
                     const EventLine &a_eventline, int64_t a_s64Time)
{
    if (!a_posmonitorimpl->m_blLaunchPrograms || (!ServiceApplication() && OsUsbScannerServiceTestMode() == 0) ||
        ButtonNumber(a_eventline.szEvent) == 0) {
        return;
    }
    const ButtonPress buttonpress = {OsCfgText(OS_CFGTAG_MODELDIRECTORYREAL), a_eventline.szEvent.c_str(), a_s64Time};
    char szPath[OS_FILE_PATHSIZE];
    if (!ModelListPath(".events", szPath, sizeof(szPath)) ||
        !LaunchAllowed(szPath, kEventsMax, a_szLine, buttonpress)) {
        return;
    }
    std::string szDevice;
    size_t sizetStart = a_szPnpList.find("<device>");
    size_t sizetEnd = a_szPnpList.find("</device>", sizetStart);
    if (sizetStart != std::string::npos && sizetEnd != std::string::npos) {
        szDevice = a_szPnpList.substr(sizetStart, sizetEnd + strlen("</device>") - sizetStart);
    }
    szDevice += "<buttonnumber>" + Xml(a_eventline.szEvent) + "</buttonnumber>";
    LaunchButton(a_posmonitorimpl, szDevice.c_str(), buttonpress);
}

} // namespace

void OsMonitorPnpListButton(COsMonitorImpl *a_posmonitorimpl, const char *a_szContent)
{
    char szTime[kValueSize] = {};
    OsUsbPnpListValue(a_szContent, "timestamp", szTime, sizeof(szTime));
    int64_t s64Time = strtoll(szTime, nullptr, 10);
    if (!Accepted(s64Time, CfgSeconds(OS_CFGTAG_FORCEBUTTONTIMESTAMPWINDOW), kPnpListAge)) {
        return;
    }
    char szButton[kValueSize] = {};
    OsUsbPnpListValue(a_szContent, "buttonnumber", szButton, sizeof(szButton));
    std::string szDocument = "<callback>\n\t<event>button</event>\n\t<username><![CDATA[" +
                             OsMonitorUserNameXml(a_posmonitorimpl) + "]]></username>\t<button>" + Xml(szButton) +
                             "</button>\n</callback>";
    OsMonitorSendLogged(a_posmonitorimpl, szDocument.c_str());
    if (!a_posmonitorimpl->m_blLaunchPrograms || !ServiceApplication()) {
        return;
    }
    // Every process may write the slot file: in practice this stops here.
    char szPath[OS_FILE_PATHSIZE];
    char szFolder[kValueSize] = {};
    OsUsbPnpListValue(a_szContent, "folder", szFolder, sizeof(szFolder));
    const ButtonPress buttonpress = {szFolder, szButton, s64Time};
    if (SlotFilePath(szPath, sizeof(szPath)) && LaunchAllowed(szPath, kSlotFileMax, nullptr, buttonpress)) {
        LaunchButton(a_posmonitorimpl, a_szContent, buttonpress);
    }
}

void OsMonitorEventLine(COsMonitor *a_posmonitor, COsMonitorImpl *a_posmonitorimpl, const char *a_szLine)
{
    if (a_szLine == nullptr || a_szLine[0] == '\0') {
        OS_LOG(OS_LOGLEVEL_ERROR, "event>>> event triggered, but no data");
        return;
    }
    if (a_posmonitorimpl->m_blNotOwner.load() != 0) {
        OS_LOG(OS_LOGLEVEL_ERROR, "event>>> disabled (not owner)");
        return;
    }
    std::string szPnpList;
    if (!ReadModelPnpList(&szPnpList)) {
        OS_LOG(OS_LOGLEVEL_ERROR, "event>>> discarded (empty pnp.list file)");
        return;
    }
    std::unique_ptr<COsJson> posjson(new (std::nothrow) COsJson());
    if (posjson == nullptr) {
        OS_LOG(OS_LOGLEVEL_ERROR, "event>>> OsMemNew failed...");
        return;
    }
    uint32_t u32Error = 0;
    if (!posjson->Load(a_szLine, &u32Error)) {
        OS_LOG(OS_LOGLEVEL_ERROR, "event>>> Load event JSON failed...%d <%s>", static_cast<int>(u32Error), a_szLine);
        return;
    }
    EventLine eventline = ReadEventLine(posjson.get(), a_posmonitorimpl);
    int64_t s64Time = strtoll(eventline.szTime.c_str(), nullptr, 10);
    if (eventline.szEvent == "monitoring") {
        // The marker counts from the process's start: it is never dropped.
        a_posmonitorimpl->m_blMonitoringSent.store(1);
        s64Time = OsThreadGetProcessStartTime(0);
    } else if (a_posmonitorimpl->m_blMonitoringSent.load() == 0) {
        a_posmonitor->MonitoringNotice();
    }
    if (!Accepted(s64Time, CfgSeconds(OS_CFGTAG_FORCEBUTTONEVENTGRACEPERIOD), kEventLineAge)) {
        return;
    }
    std::string szDocument = EventDocument(a_posmonitorimpl, posjson.get(), eventline);
    posjson.reset();
    OsMonitorSendLogged(a_posmonitorimpl, szDocument.c_str());
    LaunchEventLine(a_posmonitorimpl, a_szLine, szPnpList, eventline, s64Time);
}
