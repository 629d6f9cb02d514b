// The scanner's event interface: the Monitor thread that keeps the PC
// registered and long-polls for panel-button events on either wire, the
// sequence-number rule, and the Event thread that writes each event to the
// scanner's ".events" file and, in the scanner service, starts the
// button's program.
#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "os_coscfg.h"
#include "os_coscfgswitch.h"
#include "os_cosenv.h"
#include "os_cosfile.h"
#include "os_cosfileops.h"
#include "os_cosfilepath.h"
#include "os_cosjson.h"
#include "os_coslnk.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cossocket.h"
#include "os_cosstring.h"
#include "os_costhread.h"
#include "os_costime.h"
#include "os_cosxmltext.h"
#include "usb/devicelist/os_cosdevicelist.h"
#include "usb/monitor/os_cosbuttonevents.h"
#include "usb/monitor/os_cosmonitorcache.h"
#include "usb/monitor/os_cosusbhttp.h"
#include "usb/monitor/os_cosusbhttpimpl.h"
#include "usb/monitor/os_cosusbhttpurl.h"
#include "usb/session/os_cosusbpolicy.h"
#include "usb/session/os_cosusbwait.h"

namespace {

// Pause before the pnp list is read again when it is unreadable, shorter than kListMinimum bytes
// or lists no scanner; the scanner may come later, so the monitor keeps waiting instead of ending.
constexpr int32_t kListPauseMs = 5000;
constexpr int32_t kListLockMs = 5000;
constexpr size_t kListMinimum = 32;
// How long MonitorUsb waits after the scanner's settings updated the .filter file, before it
// returns OS_STS_UPDATE.
constexpr int32_t kKilledWaitMs = 5000;
// Retry pause used in place of the cool-down while the installer runs.
constexpr int32_t kSetupPauseMs = 5000;
// Taken off the GET time-out to give the Timeout the scanner is asked to wait, so the scanner
// answers an idle poll before the PC gives up on it.
constexpr int32_t kLongPollMarginMs = 5000;
// Lock waits handed to the buttons-file read and the ".events" write.
constexpr int32_t kButtonsLockMs = 3000;
constexpr int32_t kEventsLockMs = 10000;
constexpr uint32_t kEventsMode = 0644;
// Largest buttons file that is read.
constexpr size_t kButtonsLimit = 1024 * 1024;
constexpr size_t kUrlSize = 512;
// Holds an EventSeqNum text as read from a reply.
constexpr size_t kValueSize = 32;
// A "<button>" element this long or longer is never matched.
constexpr size_t kElementSize = 2048;
// Holds an owner or program path taken from a button element.
constexpr size_t kProgramSize = 512;
constexpr size_t kHttpTestSize = 1024;
// Time-out of the test request when the test file gives none, or gives 0 or a text that does not
// parse.
constexpr int32_t kHttpTestDefaultMs = 5000;
// The OS id is above 9 here: no XPSERVICE, so that the launch can work.
constexpr int32_t kSpawnFlags = 522;
// TakePollReply queues the event of a 200 reply, ends the loop on 403, and polls again on 408
// without registering anew; any other status forces a new registration.
constexpr uint32_t kHttpOk = 200;
constexpr uint32_t kHttpForbidden = 403;
constexpr uint32_t kHttpTimeout = 408;

// The configuration items the loops read, once per start.
struct Timing {
    // Time-out of each long poll in ms; LongPollSeconds derives the Timeout the URL asks for from
    // it.
    int32_t lGetEvent;
    // Wait after a failed registration, while logged out or while no user is known.
    int32_t lCoolDown;
    // Pause after network setup, before the first registration.
    int32_t lSettling;
    // Pause after a network poll that brought no data.
    int32_t lWaiting;
    // When false, LoggedOut never looks for the logout file.
    bool blLogout;
};

// Each call reads all five items anew; UsbPollRound calls it every round, so a changed setting
// takes effect at the next round, while MonitorNetwork reads it once when it starts.
Timing ReadTiming()
{
    Timing timing = {};
    timing.lGetEvent = OsCfgLong(OS_CFGTAG_FORCEHTTPEVENTTIMEOUTGETEVENT, 35000, 10);
    timing.lCoolDown = OsCfgLong(OS_CFGTAG_FORCEHTTPEVENTTIMEOUTPOSTCOOLDOWN, 30000, 10);
    timing.lSettling = OsCfgLong(OS_CFGTAG_FORCEHTTPEVENTTIMEOUTSETTLING, 2000, 10);
    timing.lWaiting = OsCfgLong(OS_CFGTAG_FORCEHTTPEVENTTIMEOUTWAITING, 5000, 10);
    timing.blLogout = OsCfgLong(OS_CFGTAG_FORCEHTTPEVENTLOGOUTSUPPORTED, 0, 10) != 0;
    return timing;
}

// The scanner waits this many seconds before it answers an idle poll; a
// configured time-out below the margin must not wrap.
uint32_t LongPollSeconds(const Timing &a_timing)
{
    // With the 35000 ms default: (35000 - 5000) / 1000 = 30 seconds; at 5000 ms or less the answer
    // is 0 rather than a negative number cast to a huge unsigned one.
    return a_timing.lGetEvent > kLongPollMarginMs
               ? static_cast<uint32_t>((a_timing.lGetEvent - kLongPollMarginMs) / 1000)
               : 0;
}

bool Running(const COsUsbHttpImpl *a_pimpl, COsThread *a_posthread)
{
    // Both stops count: the shared stop flag and a stop request on this thread; each loop checks
    // this before every step.
    return a_pimpl->m_blStopping.load() == 0 && a_posthread->GetStopMode() == OS_THREADSTOPMODE_RUN;
}

bool SetupRunning()
{
    return OsUsbIsInstallerRunning(1);
}

bool LoggedOut(const Timing &a_timing)
{
    if (!a_timing.blLogout) {
        return false;
    }
    char szPath[OS_FILE_PATHSIZE];
    // A failed path lookup counts as logged in.
    return OsUsbServicePath(szPath, sizeof(szPath), "filters", "logout") && OsFileExists(szPath);
}

std::string UserName(COsUsbHttpImpl *a_pimpl)
{
    // A copy is taken under m_mutexUser, so callers hold no lock while they use the name; an empty
    // name means no user.
    std::lock_guard<std::mutex> lock(a_pimpl->m_mutexUser);
    return a_pimpl->m_szUserName;
}

void FreeText(char *a_pszText)
{
    // Null is accepted, so each path can free its text without a check.
    if (a_pszText != nullptr) {
        OsMemFree(a_pszText, __FILE__, __LINE__, OS_LOGFLAG_NORMAL);
    }
}

void PollUrl(const COsUsbHttpImpl *a_pimpl, const Timing &a_timing, char *a_szUrl)
{
    // The sequence number is the one UpdateEventSeqNum stored last; a_szUrl must hold kUrlSize
    // characters.
    SStrPrintf(a_szUrl, kUrlSize, "%s/api/scanner/event?PCID=%s&EventSeqNum=%u&Timeout=%u&LP", a_pimpl->m_szBaseUrl,
               a_pimpl->m_szPcid, a_pimpl->m_u32EventSeqNum.load(), LongPollSeconds(a_timing));
}

// Hands an event's text (tracked memory, now the list's) to the Event
// thread; the text is freed when the list does not take it.
void QueueEvent(COsUsbHttpImpl *a_pimpl, uint32_t a_u32Status, char *a_pszText, const char *a_szFailure)
{
    OsUsbHttpReply osusbhttpreply = {a_u32Status, a_pszText};
    // On failure the text is logged and freed here, so the caller never frees a text it handed
    // over.
    if (a_pimpl->m_poslnkEvents == nullptr || !a_pimpl->m_poslnkEvents->Add(&osusbhttpreply)) {
        OS_LOG(OS_LOGLEVEL_ERROR, "%s<%s>", a_szFailure, a_pszText);
        FreeText(a_pszText);
        return;
    }
    // The wake makes the Event thread drain every queued event, not only this one.
    if (a_pimpl->m_posthreadEvent != nullptr) {
        a_pimpl->m_posthreadEvent->SetEvent(1);
    }
}

// The device-list reader takes the entries of scanners the service serves
// only, which the service's own pnp list does not mark.
std::string ServedList(const char *a_szList)
{
    static const std::string s_szFolderEnd = "</folder>";
    static const std::string s_szServed = "</folder><zqscannerservice>true</zqscannerservice>";
    std::string szList = a_szList;
    // The search resumes past the inserted text, so the "</folder>" inside it is not found again;
    // "<a></folder><b></folder>" gets the mark twice.
    for (size_t sizetAt = szList.find(s_szFolderEnd); sizetAt != std::string::npos;
         sizetAt = szList.find(s_szFolderEnd, sizetAt + s_szServed.size())) {
        szList.replace(sizetAt, s_szFolderEnd.size(), s_szServed);
    }
    return szList;
}

// a_szWhere begins the failure line: each wire's loop says it its way.
void StartButtonWatch(COsUsbHttp *a_posusbhttp, COsUsbHttpImpl *a_pimpl, const char *a_szWhere)
{
    // A missing file object or a failed watch is only logged: polling goes on without button-file
    // updates.
    if (a_pimpl->m_posfileButtons == nullptr ||
        a_pimpl->m_posfileButtons->MonitorFolder("COsUsbHttp::MonitorStart(.buttons)", a_pimpl->m_szButtonsFolder,
                                                 a_pimpl->m_szButtonsName, COsUsbHttp::CallbackButtonsFolder,
                                                 a_posusbhttp) != OS_STS_SUCCESS) {
        OS_LOG(OS_LOGLEVEL_ERROR, "%sMonitorStart failed...<%s>", a_szWhere, a_pimpl->m_szButtonsPath);
    }
}

} // namespace

uint32_t COsUsbHttp::MonitorThreadProc(COsThread *a_posthread)
{
    auto *posusbhttp = static_cast<COsUsbHttp *>(a_posthread->GetData());
    if (posusbhttp->m_posusbhttpimpl != nullptr) {
        // The thread id is stored before Monitor runs, so it is set for the whole life of the
        // loop.
        posusbhttp->m_posusbhttpimpl->m_u64MonitorThreadId.store(OsThreadGetThreadId());
    }
    posusbhttp->Monitor(a_posthread);
    a_posthread->Exit();
    return 0;
}

uint32_t COsUsbHttp::EventThreadProc(COsThread *a_posthread)
{
    // Event runs until a stop request; Exit follows its return.
    static_cast<COsUsbHttp *>(a_posthread->GetData())->Event(a_posthread);
    a_posthread->Exit();
    return 0;
}

void COsUsbHttp::Monitor(COsThread *a_posthread)
{
    // Each turn reads the pnp list, keeps the first served scanner and runs that wire's loop; a
    // USB loop that returns success starts a new turn, and every other result ends the monitor
    // after MonitorDecide is given its status.
    COsUsbHttpImpl *pimpl = m_posusbhttpimpl;
    if (pimpl == nullptr) {
        return;
    }
    // Allocation failure is reported as OS_STS_FAIL rather than thrown.
    auto *posdevicelist = new (std::nothrow) COsDeviceList();
    if (posdevicelist == nullptr) {
        OS_LOG(OS_LOGLEVEL_ERROR, "OsMemNew failed...");
        MonitorDecide(OS_STS_FAIL);
        return;
    }
    while (Running(pimpl, a_posthread)) {
        char *pszList = nullptr;
        size_t sizetList = 0;
        EOSSTS eossts = OsFileReadFile(pimpl->m_szPnpListPath, &pszList, 1, 0, &sizetList, kListLockMs);
        if (eossts != OS_STS_SUCCESS || sizetList < kListMinimum) {
            // Running, as far as a caller can tell: the scanner comes later.
            FreeText(pszList);
            MonitorDecide(OS_STS_SUCCESS);
            OsUsbWait(kListPauseMs, nullptr, a_posthread);
            continue;
        }
        // The served-scanner mark is added before loading, so the device list takes the service's
        // own entries.
        eossts = posdevicelist->Load(true, ServedList(pszList).c_str());
        FreeText(pszList);
        if (eossts != OS_STS_SUCCESS) {
            OS_LOG(OS_LOGLEVEL_ERROR, "OsMemNew failed...");
            MonitorDecide(OS_STS_FAIL);
            break;
        }
        // GetFirst leaves the list locked; each path below unlocks it, and only the first scanner
        // found is monitored.
        OsUsbFind *posusbfind = posdevicelist->GetFirst("COsUsbHttp::Monitor", __FILE__, __LINE__, 1);
        if (posusbfind == nullptr) {
            posdevicelist->Unlock();
            MonitorDecide(OS_STS_SUCCESS);
            OsUsbWait(kListPauseMs, nullptr, a_posthread);
            continue;
        }
        {
            std::lock_guard<std::mutex> lock(pimpl->m_mutexDevice);
            // Copied under m_mutexDevice because MonitorNetwork reads m_osusbfind under the same
            // mutex.
            memcpy(&pimpl->m_osusbfind, posusbfind, sizeof(pimpl->m_osusbfind));
        }
        posdevicelist->Unlock();
        // Any wire other than USB is served by the network loop.
        if (pimpl->m_osusbfind.eosusbwire != OS_USBWIRE_USB) {
            eossts = MonitorNetwork(a_posthread);
            if (eossts == OS_STS_SUCCESS) {
                continue;
            }
            // A network loop that ended disconnected reports so before the monitor ends; other
            // results end it without that report.
            if (eossts == OS_STS_DISCONNECTED) {
                MonitorDecide(OS_STS_DISCONNECTED);
            }
            break;
        }
        eossts = MonitorUsb(a_posthread);
        // A shutdown is reported as disconnected whatever MonitorUsb returned.
        if (pimpl->m_blStopping.load() != 0) {
            OS_LOG(OS_LOGLEVEL_INFO, "event>>> exit...");
            MonitorDecide(OS_STS_DISCONNECTED);
            break;
        }
        if (eossts == OS_STS_SUCCESS) {
            continue;
        }
        // A .filter update reports cancelled, and the monitor ends.
        if (eossts == OS_STS_UPDATE) {
            OS_LOG(OS_LOGLEVEL_INFO, "event>>> .filter has been updated...");
            MonitorDecide(OS_STS_CANCELLED);
        } else if (eossts == OS_STS_DISCONNECTED) {
            OS_LOG(OS_LOGLEVEL_ERROR, "event>>> offline...");
            MonitorDecide(OS_STS_DISCONNECTED);
        }
        break;
    }
    // A stop request on the thread reports cancelled before the closing success.
    if (a_posthread->GetStopMode() != OS_THREADSTOPMODE_RUN) {
        MonitorDecide(OS_STS_CANCELLED);
    }
    delete posdevicelist;
    MonitorDecide(OS_STS_SUCCESS);
}

EOSSTS COsUsbHttp::MonitorUsb(COsThread *a_posthread)
{
    // The base URL is fixed for the USB wire; after the pipe opens, the scanner's settings are
    // read, and a .filter update makes the loop wait and return OS_STS_UPDATE instead of polling.
    COsUsbHttpImpl *pimpl = m_posusbhttpimpl;
    if (pimpl == nullptr) {
        return OS_STS_FAIL;
    }
    {
        std::lock_guard<std::mutex> lock(pimpl->m_mutexDevice);
        SStrCpy(pimpl->m_szBaseUrl, sizeof(pimpl->m_szBaseUrl), "http://usb");
    }
    if (UsbOpen() != OS_STS_SUCCESS) {
        OS_LOG(OS_LOGLEVEL_ERROR, "event>>> COsUsbHttp::MonitorUsb: UsbOpen failed...");
        MonitorDecide(OS_STS_FAIL);
        return OS_STS_DISCONNECTED;
    }
    MonitorDecide(OS_STS_SUCCESS);
    HttpTest();
    if (GetApiConfigSettings(true) == OS_STS_UPDATE) {
        OS_LOG(OS_LOGLEVEL_INFO, "event>>> COsUsbHttp::MonitorUsb: .filter file updated, wait to be killed...");
        OsUsbWait(kKilledWaitMs, nullptr, a_posthread);
        OS_LOG(OS_LOGLEVEL_INFO, "event>>> COsUsbHttp::MonitorUsb: done waiting...");
        return OS_STS_UPDATE;
    }
    StartButtonWatch(this, pimpl, "event>>> COsUsbHttp::MonitorUsb: ");
    // Forces a registration in the first poll round.
    pimpl->m_blUpdateOcp.store(1);
    return ReadUsb(a_posthread, nullptr, nullptr, -1, false, false, 0);
}

namespace {

// The long poll's request on the bulk-out-interrupt pipe.
bool WritePollFrame(COsUsbHttpImpl *a_pimpl, const char *a_szUrl, int32_t a_lTimeoutMs)
{
    uint32_t u32Length = 0;
    // The frame is built as an event-kind GET with no body and freed after the write, whatever the
    // write returned.
    uint8_t *pu8Frame = OsUsbHttpFrameBuild("GET", a_szUrl, nullptr, 0, OS_USBHTTPKIND_EVENT, &u32Length);
    if (pu8Frame == nullptr) {
        return false;
    }
    OS_LOG(OS_LOGLEVEL_INFO, "event>>> req usb header=(%u,%u)", u32Length, OS_USBHTTPKIND_EVENT);
    // The logged time is the long-poll part of the time-out, without the margin.
    OS_LOG(OS_LOGLEVEL_INFO, "event>>> req <GET> <%s> <%d>", a_szUrl, a_lTimeoutMs - kLongPollMarginMs);
    EOSSTS eossts = OsUsbHttpUsbWrite(a_pimpl, pu8Frame, u32Length, a_lTimeoutMs, true);
    OsMemFree(pu8Frame, __FILE__, __LINE__, 0);
    return eossts == OS_STS_SUCCESS;
}

} // namespace

EOSUSBHTTPPOLL COsUsbHttp::UsbPollRound(COsThread *a_posthread, OsUsbHttpPoll *a_posusbhttppoll,
                                        EOSSTS *a_peosstsResult)
{
    // One round of the USB long poll: END stops the loop, NEXT runs another round after the wait
    // made here, READ means a poll frame is out and the caller reads the reply. a_posusbhttppoll
    // carries the logout, user and delete-first state between rounds; *a_peosstsResult is set only
    // on some paths.
    COsUsbHttpImpl *pimpl = m_posusbhttpimpl;
    if (pimpl == nullptr) {
        *a_peosstsResult = OS_STS_FAIL;
        return OS_USBHTTPPOLL_END;
    }
    if (!Running(pimpl, a_posthread)) {
        return OS_USBHTTPPOLL_END;
    }
    Timing timing = ReadTiming();
    if (LoggedOut(timing)) {
        // The registration is withdrawn once per logout spell, and the update flag stays set so
        // the first round after login registers again.
        if (!a_posusbhttppoll->blLogoutSeen) {
            a_posusbhttppoll->blLogoutSeen = true;
            DeleteApiScannerEvent(false, true, true);
        }
        pimpl->m_blUpdateOcp.store(1);
        OsUsbWait(timing.lCoolDown, nullptr, a_posthread);
        return OS_USBHTTPPOLL_NEXT;
    }
    a_posusbhttppoll->blLogoutSeen = false;
    if (UserName(pimpl).empty()) {
        // The registration is withdrawn only when the user was present in the round before.
        if (a_posusbhttppoll->blUserPresent) {
            OS_LOG(OS_LOGLEVEL_INFO, "event>>> COsUsbHttp::ReadUsb: we think our user just disconnected...");
            DeleteApiScannerEvent(false, true, true);
        }
        OS_LOG(OS_LOGLEVEL_INFO, "event>>> COsUsbHttp::ReadUsb: waiting for a username...");
        a_posusbhttppoll->blUserPresent = false;
        pimpl->m_blUpdateOcp.store(1);
        OsUsbWait(timing.lCoolDown, nullptr, a_posthread);
        return OS_USBHTTPPOLL_NEXT;
    }
    a_posusbhttppoll->blUserPresent = true;
    bool blSetup = SetupRunning();
    // A registration is needed when flagged or while the installer runs; after a successful post,
    // blDeleteFirst makes the next registration delete the old one first.
    if (pimpl->m_blUpdateOcp.load() != 0 || blSetup) {
        int32_t lWait = blSetup ? kSetupPauseMs : timing.lCoolDown;
        if (a_posusbhttppoll->blDeleteFirst) {
            *a_peosstsResult = DeleteApiScannerEvent(true, true, true);
            // The scanner refused the delete: the round ends with the flag set, so the next round
            // tries again, and blDeleteFirst stays true.
            if (*a_peosstsResult == OS_STS_NOTSUPPORTED) {
                pimpl->m_blUpdateOcp.store(1);
                if (pimpl->m_blStopping.load() != 0) {
                    return OS_USBHTTPPOLL_END;
                }
                OsUsbWait(lWait, nullptr, a_posthread);
                return OS_USBHTTPPOLL_NEXT;
            }
            a_posusbhttppoll->blDeleteFirst = false;
        }
        // Cleared before the post, so a set that lands while posting survives to the next round.
        pimpl->m_blUpdateOcp.store(0);
        *a_peosstsResult = PostApiScannerEvent(true, true);
        if (*a_peosstsResult != OS_STS_SUCCESS) {
            pimpl->m_blUpdateOcp.store(1);
            if (pimpl->m_blStopping.load() != 0) {
                return OS_USBHTTPPOLL_END;
            }
            OsUsbWait(lWait, nullptr, a_posthread);
            return OS_USBHTTPPOLL_NEXT;
        }
        a_posusbhttppoll->blDeleteFirst = true;
    }
    // The URL carries the sequence number stored by the last reply.
    char szUrl[kUrlSize];
    PollUrl(pimpl, timing, szUrl);
    // The loop's end withdraws the registration, once.
    if (!WritePollFrame(pimpl, szUrl, timing.lGetEvent)) {
        *a_peosstsResult = OS_STS_DISCONNECTED;
        return OS_USBHTTPPOLL_END;
    }
    return OS_USBHTTPPOLL_READ;
}

namespace {

// The reply's sequence number, "Registered.EventSeqNum" in a registered
// reply: false without one or for "skip". A text that is not plain decimal
// or does not fit 32 bits reads as 0, and *a_pblPlain says which it was.
bool SeqNumOf(COsJson &a_osjson, const char *a_szReply, char (&a_szValue)[kValueSize], uint32_t *a_pu32Value,
              bool *a_pblPlain)
{
    // The key is chosen by whether "Registered" appears anywhere in the reply text. "12" gives 12,
    // plain; "12a" stops before the end and "4294967296" is out of range, so both give 0, not
    // plain; "-1" gives 0, not plain.
    const char *pszKey = strstr(a_szReply, "Registered") != nullptr ? "Registered.EventSeqNum" : "EventSeqNum";
    if (!a_osjson.Get(pszKey, a_szValue, sizeof(a_szValue)) || strcmp(a_szValue, "skip") == 0) {
        return false;
    }
    const char *pszEnd = a_szValue + strlen(a_szValue);
    std::from_chars_result fromcharsresult = std::from_chars(a_szValue, pszEnd, *a_pu32Value);
    *a_pblPlain = fromcharsresult.ec == std::errc() && fromcharsresult.ptr == pszEnd;
    if (!*a_pblPlain) {
        *a_pu32Value = 0;
    }
    return true;
}

} // namespace

bool OsUsbHttpEventFresh(COsUsbHttpImpl *a_pimpl, const char *a_szEvent)
{
    // An event is dropped only when it and the last taken event both carry plain numbers and these
    // are equal: after 7, a second 7 is dropped and 8 passes and is kept.
    COsJson osjson;
    char szValue[kValueSize] = {};
    uint32_t u32Value = 0;
    bool blPlain = false;
    bool blNumber =
        osjson.Load(a_szEvent) && SeqNumOf(osjson, a_szEvent, szValue, &u32Value, &blPlain) && blPlain;
    if (blNumber && a_pimpl->m_blEventSeqNumTaken && u32Value == a_pimpl->m_u32EventSeqNumTaken) {
        OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "event>>> the same event as the last one taken, dropped...<%s>",
                     a_szEvent);
        return false;
    }
    // An event without a plain number passes and clears the taken flag, so whatever number comes
    // next passes too.
    a_pimpl->m_blEventSeqNumTaken = blNumber;
    a_pimpl->m_u32EventSeqNumTaken = u32Value;
    return true;
}

void OsUsbHttpEventForget(COsUsbHttpImpl *a_pimpl)
{
    // The next event passes whatever its number.
    a_pimpl->m_blEventSeqNumTaken = false;
}

void COsUsbHttp::UpdateEventSeqNum(const char *a_szReply, bool a_blUsb)
{
    COsUsbHttpImpl *pimpl = m_posusbhttpimpl;
    // A USB reply whose text lacks "EventSeqNum" is passed over unparsed; a network reply is
    // always parsed.
    if (pimpl == nullptr || a_szReply == nullptr || (a_blUsb && strstr(a_szReply, "EventSeqNum") == nullptr)) {
        return;
    }
    const char *pszWire = a_blUsb ? "event>>> rsp " : "";
    COsJson osjson;
    if (!osjson.Load(a_szReply)) {
        OS_LOG(OS_LOGLEVEL_ERROR, "%s%s...<%s>", pszWire, a_blUsb ? "load failed" : "Load failed", a_szReply);
        return;
    }
    char szValue[kValueSize] = {};
    uint32_t u32Value = 0;
    bool blPlain = false;
    // A missing number or "skip" leaves the stored number unchanged.
    if (!SeqNumOf(osjson, a_szReply, szValue, &u32Value, &blPlain)) {
        return;
    }
    if (!blPlain) {
        OS_LOG(OS_LOGLEVEL_ERROR, "%sbad EventSeqNum...<%s> (but we'll keep going)", pszWire, szValue);
    }
    // A non-plain number is stored as 0, after the log; the next PollUrl sends the stored value.
    pimpl->m_u32EventSeqNum.store(u32Value);
}

namespace {

// What TakePollReply tells the network loop to do next.
enum class PollStep {
    AGAIN, // poll again at once
    LEAVE, // end the loop
};

// The poll's reply, which the caller frees unless the Event thread took it.
PollStep TakePollReply(COsUsbHttp *a_posusbhttp, COsUsbHttpImpl *a_pimpl, char *a_pszReply, int32_t a_lStatus)
{
    // Every path either queues the reply or frees it, so the caller must not free it afterwards.
    OS_LOG(OS_LOGLEVEL_INFO, "event>>> rsp <%s>", a_pszReply);
    if (static_cast<uint32_t>(a_lStatus) == kHttpOk) {
        // The sequence number is stored before the freshness check, so a dropped duplicate still
        // moves the next poll's number on.
        a_posusbhttp->UpdateEventSeqNum(a_pszReply, false);
        if (OsUsbHttpEventFresh(a_pimpl, a_pszReply)) {
            QueueEvent(a_pimpl, 0, a_pszReply, "Add...");
        } else {
            FreeText(a_pszReply);
        }
        return PollStep::AGAIN;
    }
    FreeText(a_pszReply);
    if (static_cast<uint32_t>(a_lStatus) == kHttpForbidden) {
        return PollStep::LEAVE;
    }
    // A status other than 200, 403 or 408 makes the next round register again.
    if (static_cast<uint32_t>(a_lStatus) != kHttpTimeout) {
        a_pimpl->m_blUpdateOcp.store(1);
    }
    return PollStep::AGAIN;
}

} // namespace

EOSSTS COsUsbHttp::MonitorNetwork(COsThread *a_posthread)
{
    // Network long poll: the base URL is built from the device record, the first registration
    // comes after settling, and each round registers when flagged and then sends one GET; the
    // registration is withdrawn when the loop ends, and the result is OS_STS_DISCONNECTED whenever
    // the socket exists.
    COsUsbHttpImpl *pimpl = m_posusbhttpimpl;
    if (pimpl == nullptr) {
        return OS_STS_FAIL;
    }
    int32_t lTls = TlsSecurityLevel();
    std::unique_lock<std::mutex> lockDevice(pimpl->m_mutexDevice);
    // A network record of the list may carry no DNS name: its address then.
    const char *pszHost = lTls != 0 && pimpl->m_osusbfind.szIpdns[0] != '\0' ? pimpl->m_osusbfind.szIpdns
                                                                            : pimpl->m_osusbfind.szIpv4;
    OsUsbHttpBaseUrl(pimpl->m_szBaseUrl, sizeof(pimpl->m_szBaseUrl), lTls, pszHost);
    lockDevice.unlock();
    Timing timing = ReadTiming();
    if (pimpl->m_possocket == nullptr) {
        OS_LOG(OS_LOGLEVEL_ERROR, "OsMemNew failed...");
        MonitorDecide(OS_STS_SUCCESS);
        return OS_STS_FAIL;
    }
    HttpTest();
    // When a stop came during setup, registration is skipped; the loop does not run, and the end
    // still withdraws the registration.
    if (!Running(pimpl, a_posthread)) {
        MonitorDecide(OS_STS_SUCCESS);
    } else {
        GetApiConfigSettings(false);
        MonitorDecide(OS_STS_SUCCESS);
        StartButtonWatch(this, pimpl, "");
        // The scanner is given lSettling ms before the first registration, which the set flag
        // forces.
        OsUsbWait(timing.lSettling, nullptr, a_posthread);
        pimpl->m_blUpdateOcp.store(1);
    }
    bool blLogoutSeen = false;
    while (Running(pimpl, a_posthread)) {
        pimpl->m_u32UserChangesSeen.store(pimpl->m_u32UserChanges.load());
        bool blSetup = SetupRunning();
        if (blSetup) {
            pimpl->m_blUpdateOcp.store(1);
        }
        int32_t lWait = timing.lCoolDown;
        if (LoggedOut(timing)) {
            if (!blLogoutSeen) {
                blLogoutSeen = true;
                DeleteApiScannerEvent(false, true, true);
            }
            pimpl->m_blUpdateOcp.store(1);
            OsUsbWait(lWait, nullptr, a_posthread);
            continue;
        }
        blLogoutSeen = false;
        if (UserName(pimpl).empty()) {
            pimpl->m_blUpdateOcp.store(1);
            OsUsbWait(lWait, nullptr, a_posthread);
            continue;
        }
        // exchange reads and clears the flag in one step; unlike the USB wire, each registration
        // here deletes the old one first.
        if (pimpl->m_blUpdateOcp.exchange(0) != 0) {
            lWait = blSetup ? kSetupPauseMs : timing.lCoolDown;
            if (DeleteApiScannerEvent(false, true, true) == OS_STS_NOTSUPPORTED) {
                pimpl->m_blUpdateOcp.store(1);
                OsUsbWait(lWait, nullptr, a_posthread);
                continue;
            }
            if (PostApiScannerEvent(true, true) != OS_STS_SUCCESS) {
                pimpl->m_blUpdateOcp.store(1);
                // The installer is checked anew here, so a setup that began during the post waits
                // kSetupPauseMs.
                OsUsbWait(SetupRunning() ? kSetupPauseMs : lWait, nullptr, a_posthread);
                continue;
            }
        }
        char szUrl[kUrlSize];
        PollUrl(pimpl, timing, szUrl);
        OS_LOG(OS_LOGLEVEL_INFO, "event>>> req <GET> <%s> <%d>", szUrl, timing.lGetEvent);
        char *pszReply = nullptr;
        uint32_t u32Length = 0;
        int32_t lStatus = 0;
        // lStatus receives the HTTP status; the reply text, when any, is tracked memory this loop
        // must free.
        EOSSTS eossts = pimpl->m_possocket->HttpRequest(szUrl, "GET", nullptr, 0, &pszReply, &u32Length,
                                                        timing.lGetEvent, 0, 0, &lStatus);
        if (eossts == OS_STS_DISCONNECTED || !Running(pimpl, a_posthread)) {
            OS_LOG(OS_LOGLEVEL_INFO, "event>>> rsp <cancel>");
            FreeText(pszReply);
            break;
        }
        // An idle poll that timed out is sent again at once, with no wait and no new registration.
        if (eossts == OS_STS_TIMEOUT) {
            OS_LOG(OS_LOGLEVEL_INFO, "event>>> rsp <timeout>");
            FreeText(pszReply);
            continue;
        }
        // Only a reply with text goes to TakePollReply.
        if (eossts == OS_STS_SUCCESS && pszReply != nullptr && u32Length > 0) {
            if (TakePollReply(this, pimpl, pszReply, lStatus) == PollStep::LEAVE) {
                break;
            }
            continue;
        }
        OS_LOG(OS_LOGLEVEL_INFO, "event>>> rsp <nodata> <%d> <%u>", static_cast<int>(eossts), u32Length);
        FreeText(pszReply);
        // No answer at all: the connection was refused, lost, reset or went
        // silent, so the scanner may have restarted and be numbering afresh.
        if (eossts == OS_STS_FAIL && lStatus == 0) {
            OsUsbHttpEventForget(pimpl);
        }
        // Waits lWaiting ms before the next round, so a scanner that gives no data is not polled
        // in a tight loop.
        OsUsbWait(timing.lWaiting, nullptr, a_posthread);
    }
    // Reached by any exit from the loop, so the scanner drops the registration whatever ended the
    // loop.
    DeleteApiScannerEvent(false, true, true);
    return OS_STS_DISCONNECTED;
}

namespace {

// The scanner's own keys that go into the line, behind the PC's. Its
// "timestamp", "username", "owner" and "program" never do: the service
// starts a line's program, which must come from the PC's buttons file.
const char *const kScannerKeys[] = {"PCID", "Source", "EventSeqNum"};

// A scalar value of the event, its escapes decoded; false when the key is
// missing or holds no scalar.
bool EventValue(COsJson &a_osjson, const char *a_szKey, std::string *a_pszValue)
{
    // The first Get asks only for type and length; a type of 0 is taken as a missing key.
    uint32_t u32Type = 0;
    uint32_t u32Length = 0;
    a_osjson.Get(a_szKey, nullptr, 0, &u32Type, 0, &u32Length);
    if (u32Type == 0 || u32Type == OS_JSON_ARRAY || u32Type == OS_JSON_OBJECT) {
        return false;
    }
    // One byte more than the length for the terminator; the value is unescaped in place in the
    // same buffer.
    std::vector<char> achValue(size_t{u32Length} + 1);
    if (!a_osjson.Get(a_szKey, achValue.data(), static_cast<uint32_t>(achValue.size())) ||
        !OsJsonValueUnescape(achValue.data(), achValue.size(), achValue.data())) {
        return false;
    }
    *a_pszValue = achValue.data();
    return true;
}

void AppendMember(std::string *a_pszLine, const char *a_szKey, const std::string &a_szValue)
{
    std::vector<char> achEscaped(a_szValue.size() * 6 + 1);
    OsJsonValueEscape(achEscaped.data(), achEscaped.size(), a_szValue.c_str());
    // A line that is only "{" gets no comma: "{" becomes {"timestamp":"…", and each later member
    // adds ,"key":"…".
    a_pszLine->append(a_pszLine->size() > 1 ? ",\"" : "\"").append(a_szKey).append("\":\"");
    a_pszLine->append(achEscaped.data()).append("\"");
}

// The button an Event value names: decimal digits only, not 0. Any other
// value ("monitoring" among them) names none: 0.
int32_t EventButton(const std::string &a_szEvent)
{
    int32_t lNumber = 0;
    const char *pszEnd = a_szEvent.data() + a_szEvent.size();
    std::from_chars_result fromcharsresult = std::from_chars(a_szEvent.data(), pszEnd, lNumber);
    // "3" and "03" give 3; "+3", " 3" and "-3" fail the first-digit test and "3x" stops short, so
    // each gives 0; "0" and a number too large for 32 bits give 0 as well.
    bool blDigits = !a_szEvent.empty() && isdigit(static_cast<unsigned char>(a_szEvent[0])) != 0 &&
                    fromcharsresult.ec == std::errc() && fromcharsresult.ptr == pszEnd;
    return blDigits && lNumber > 0 ? lNumber : 0;
}

// The first "<button>" element of the buttons text that names the number;
// elements too long for the lookup are passed over.
std::string FindButton(const char *a_szButtons, int32_t a_lNumber)
{
    char szNumber[64];
    // The whole tag is matched, so button 1 does not match an element holding
    // <buttonnumber>12</buttonnumber>.
    SStrPrintf(szNumber, sizeof(szNumber), "<buttonnumber>%d</buttonnumber>", static_cast<int>(a_lNumber));
    const char *pszAt = a_szButtons;
    while ((pszAt = strstr(pszAt, "<button>")) != nullptr) {
        pszAt += strlen("<button>");
        const char *pszEnd = strstr(pszAt, "</button>");
        if (pszEnd == nullptr) {
            // An unclosed "<button>" ends the search.
            break;
        }
        std::string szElement(pszAt, pszEnd);
        if (szElement.size() < kElementSize && szElement.find(szNumber) != std::string::npos) {
            return szElement;
        }
        // The search resumes at the closing tag, so the next element is found after it.
        pszAt = pszEnd;
    }
    return std::string();
}

std::string ButtonPath(const std::string &a_szElement, const char *a_szTag, const char *a_szEndTag)
{
    // An empty element or a missing tag gives an empty path; a found path is normalized to '/'
    // separators.
    char szValue[kProgramSize] = {};
    if (!OsXmlGetTagValue(a_szElement.c_str(), a_szTag, a_szEndTag, szValue, sizeof(szValue), true)) {
        return std::string();
    }
    OsFilePathNormalize(szValue, '/');
    return szValue;
}

bool TakeEvent(COsUsbHttpImpl *a_pimpl, OsUsbHttpReply *a_posusbhttpreply)
{
    COsLnk *poslnk = a_pimpl->m_poslnkEvents;
    // GetFirst leaves the list locked; the record is copied out before it is deleted, and the list
    // is unlocked on both paths.
    auto *posusbhttpreply = static_cast<OsUsbHttpReply *>(poslnk->GetFirst("COsUsbHttp::Event", __FILE__, __LINE__, 1));
    if (posusbhttpreply == nullptr) {
        poslnk->Unlock();
        return false;
    }
    *a_posusbhttpreply = *posusbhttpreply;
    poslnk->Delete(a_posusbhttpreply, 0, 0);
    poslnk->Unlock();
    return true;
}

// One event of the scanner: its line in the ".events" file and, in the
// scanner service, the start of the pressed button's program.
void WriteEvent(COsUsbHttpImpl *a_pimpl, const char *a_szText)
{
    // The line's program is started by the service: only a buttons file
    // that root or this user alone can change may name one.
    char *pszButtons = nullptr;
    // When the read fails, the event is written with no owner or program, and nothing is started.
    if (OsFileReadTrusted(a_pimpl->m_szButtonsPath, &pszButtons, 0, kButtonsLimit, nullptr, kButtonsLockMs) !=
        OS_STS_SUCCESS) {
        FreeText(pszButtons);
        pszButtons = nullptr;
    }
    // One timestamp serves both the line and the press record.
    int64_t s64Time = OsTimeSeconds();
    OsUsbHttpEvent osusbhttpevent;
    bool blEvent = OsUsbHttpEventLine(a_szText, pszButtons, UserName(a_pimpl).c_str(), s64Time, &osusbhttpevent);
    FreeText(pszButtons);
    // Only text that does not load as JSON, or holds no '{', is rejected here.
    if (!blEvent) {
        OS_LOG(OS_LOGLEVEL_ERROR, "event>>> COsUsbHttp::Event: not an event of ours...<%s>", a_szText);
        return;
    }
    const std::string &szLine = osusbhttpevent.szLine;
    const std::string &szElement = osusbhttpevent.szElement;
    // One launch per press, whoever else reads the line: recorded first.
    bool blStart = !szElement.empty();
    if (blStart && OsButtonEventsPressRecorded(a_pimpl->m_osusbfind.szFolder, osusbhttpevent.szButton.c_str(),
                                               s64Time)) {
        OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "event>>> COsUsbHttp::Event: the press was started already...<%s>",
                     szLine.c_str());
        blStart = false;
    }
    if (blStart) {
        OsButtonEventsRecordPress(a_pimpl->m_osusbfind.szFolder, osusbhttpevent.szButton.c_str(), s64Time);
    }
    EOSSTS eossts = OsFileWriteFileMode(a_pimpl->m_szEventsPath, szLine.data(), 1, kEventsLockMs, szLine.size(),
                                        kEventsMode);
    if (eossts != OS_STS_SUCCESS) {
        OS_LOG(OS_LOGLEVEL_ERROR, "event>>> OsFileWriteFile failed...%d <%s>", static_cast<int>(eossts),
               a_pimpl->m_szEventsPath);
    }
    // Started only in the scanner service, only for a matched button element and only when this
    // press was not recorded before.
    if (blStart && OsUsbIsScannerServiceProcess() && !COsMonitorCache::Spawn(szElement.c_str(), kSpawnFlags)) {
        OS_LOG(OS_LOGLEVEL_ERROR, "COsMonitorCache::Spawn failed...<%s>", szElement.c_str());
    }
    OS_LOG(OS_LOGLEVEL_INFO, "event>>> COsMonitorCache::ButtonEvent: <%s> <%s>", a_pimpl->m_szEventsPath,
           szLine.c_str());
}

} // namespace

bool OsUsbHttpEventLine(const char *a_szEvent, const char *a_szButtons, const char *a_szUserName, int64_t a_s64Time,
                        OsUsbHttpEvent *a_posusbhttpevent)
{
    *a_posusbhttpevent = OsUsbHttpEvent();
    COsJson osjson;
    if (a_szEvent == nullptr || strchr(a_szEvent, '{') == nullptr || !osjson.Load(a_szEvent)) {
        return false;
    }
    std::string szEvent;
    bool blEvent = EventValue(osjson, "Event", &szEvent);
    int32_t lNumber = blEvent ? EventButton(szEvent) : 0;
    // A button number with no buttons text, or with no matching element, gives no element, owner
    // or program.
    if (lNumber > 0 && a_szButtons != nullptr) {
        a_posusbhttpevent->szElement = FindButton(a_szButtons, lNumber);
    }
    if (!a_posusbhttpevent->szElement.empty()) {
        // szButton is set only when an element matched, so only a press of a defined button is
        // recorded and started.
        a_posusbhttpevent->szButton = szEvent;
    }
    std::string &szLine = a_posusbhttpevent->szLine;
    // Members follow in this order: timestamp, username, owner, program, PCID, Source,
    // EventSeqNum, Event; {"Event":"2","PCID":"p"} with button 2 naming program /x gives
    // {"timestamp":"T","username":"u","program":"/x","PCID":"p","Event":"2"}.
    szLine = "{";
    AppendMember(&szLine, "timestamp", std::to_string(a_s64Time));
    AppendMember(&szLine, "username", a_szUserName != nullptr ? a_szUserName : "");
    // The owner goes in last in front of the scanner's keys, so it comes
    // first of the button's.
    std::string szOwner = ButtonPath(a_posusbhttpevent->szElement, "<owner>", "</owner>");
    if (!szOwner.empty()) {
        AppendMember(&szLine, "owner", szOwner);
    }
    std::string szProgram = ButtonPath(a_posusbhttpevent->szElement, "<program>", "</program>");
    if (!szProgram.empty()) {
        AppendMember(&szLine, "program", szProgram);
    }
    for (const char *pszKey : kScannerKeys) {
        std::string szValue;
        if (EventValue(osjson, pszKey, &szValue)) {
            AppendMember(&szLine, pszKey, szValue);
        }
    }
    // An event value that names no button, such as "monitoring", is still copied in, with no owner
    // or program.
    if (blEvent) {
        AppendMember(&szLine, "Event", szEvent);
    }
    szLine.append("}");
    return true;
}

void COsUsbHttp::Event(COsThread *a_posthread)
{
    COsUsbHttpImpl *pimpl = m_posusbhttpimpl;
    if (pimpl == nullptr) {
        return;
    }
    // The status is cleared once when the thread starts.
    pimpl->m_lEventStatus.store(0);
    while (a_posthread->GetStopMode() == OS_THREADSTOPMODE_RUN) {
        // Blocks until a queued event wakes the thread or a stop is requested.
        a_posthread->WaitForStop(-1);
        // The wake is reset by the wait: every event queued by now is
        // handled, or one would wait for the next, unrelated wake.
        OsUsbHttpReply osusbhttpreply = {};
        while (a_posthread->GetStopMode() == OS_THREADSTOPMODE_RUN && pimpl->m_poslnkEvents != nullptr &&
               TakeEvent(pimpl, &osusbhttpreply)) {
            // Texts without a '{' are freed unwritten.
            if (osusbhttpreply.pszReply != nullptr && strchr(osusbhttpreply.pszReply, '{') != nullptr) {
                WriteEvent(pimpl, osusbhttpreply.pszReply);
            }
            FreeText(osusbhttpreply.pszReply);
        }
    }
}

EOSSTS COsUsbHttp::HttpTest()
{
    // Runs only when ZVS_USBHTTPTEST names an existing file; otherwise it returns OS_STS_FAIL and
    // sends nothing.
    char szPath[OS_FILE_PATHSIZE] = {};
    if (m_posusbhttpimpl == nullptr ||
        GetEnv("ZVS_USBHTTPTEST", "", sizeof(szPath), szPath, true) != OS_STS_SUCCESS || szPath[0] == '\0' ||
        !OsFileExists(szPath)) {
        return OS_STS_FAIL;
    }
    char *pszTest = nullptr;
    size_t sizetTest = 0;
    COsJson osjson;
    if (OsFileReadFile(szPath, &pszTest, 1, 0, &sizetTest, -1) != OS_STS_SUCCESS || !osjson.Load(pszTest)) {
        OS_LOG(OS_LOGLEVEL_ERROR, "httptest>>> cannot use <%s>", szPath);
        FreeText(pszTest);
        return OS_STS_FAIL;
    }
    FreeText(pszTest);
    std::string szMethod;
    std::string szUri;
    std::string szTimeout;
    std::string szBody;
    // Missing keys stay empty; the method is cut to 15 characters and the uri to kHttpTestSize -
    // 1.
    EventValue(osjson, "method", &szMethod);
    EventValue(osjson, "uri", &szUri);
    EventValue(osjson, "timeout", &szTimeout);
    EventValue(osjson, "body", &szBody);
    szMethod.resize(std::min<size_t>(szMethod.size(), 15));
    szUri.resize(std::min<size_t>(szUri.size(), kHttpTestSize - 1));
    int32_t lTimeout = 0;
    // A timeout text that does not parse, such as "abc", leaves 0, and the request then uses
    // kHttpTestDefaultMs.
    std::from_chars(szTimeout.data(), szTimeout.data() + szTimeout.size(), lTimeout);
    char *pszReply = nullptr;
    int32_t lReplyLength = 0;
    uint32_t u32Status = 0;
    // An empty body is sent as null; the result is only logged, and the status is returned.
    EOSSTS eossts = WriteRead(szMethod.c_str(), szUri.c_str(), szBody.empty() ? nullptr : szBody.c_str(),
                              static_cast<int32_t>(szBody.size()), &pszReply, &lReplyLength,
                              lTimeout != 0 ? lTimeout : kHttpTestDefaultMs, false, &u32Status);
    OS_LOG(OS_LOGLEVEL_INFO, "httptest>>> req <%s> <%s> <%s>", szMethod.c_str(), szUri.c_str(), szBody.c_str());
    OS_LOG(OS_LOGLEVEL_INFO, "httptest>>> rsp <%d> <%d> <%s>", static_cast<int>(eossts), static_cast<int>(u32Status),
           pszReply != nullptr ? pszReply : "");
    FreeText(pszReply);
    return eossts;
}
