// The service's static-IP monitor: the scanners the filters name by a fixed
// host are probed on their lock port, asked who they are over HTTP, and
// announced to the cache as the multicast watcher announces its finds.
#include <cstring>
#include <mutex>

#include "dnsquery.h"
#include "os_coscfg.h"
#include "os_coscfgswitch.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cossocket.h"
#include "os_cosstring.h"
#include "os_costhread.h"
#include "os_costime.h"
#include "usb/devicelist/os_cosdevicelist.h"
#include "usb/monitor/os_cosmonitor.h"
#include "usb/monitor/os_cosmonitorimpl.h"
#include "usb/monitor/os_cosusbhttpurl.h"
#include "usb/monitor/os_coswebapi.h"
#include "usb/session/os_cosusb.h"
#include "usb/session/os_cosusbnet.h"
#include "usb/session/os_cosusbnew.h"
#include "usb/session/os_cosusbpolicy.h"
#include "usb/session/os_cosusbwait.h"

namespace {

// Owner tag passed with file and line to every GetFirst call in this file.
constexpr char kOwner[] = "COsDnsMonitor::Staticip";
// Before its first pass the thread waits 10 s, and a stop during that wait ends it.
constexpr int32_t kFirstWaitMs = 10000;
// While OsUsbIsInstallerRunning reports bit 1, passes repeat every 5 s instead of every configured
// probe period.
constexpr int32_t kSetupToolPeriodMs = 5000;
constexpr uint32_t kSetupToolBit = 1;
// Defaults for the configured probe period, ping retries and retry timeout; a probe period of 0
// turns probing off.
constexpr int32_t kProbeDefaultMs = 15000;
constexpr int32_t kRetriesDefault = 3;
constexpr int32_t kRetryTimeoutDefaultMs = 1000;
// An unannounced scanner checked less than 60 s ago is skipped by ProbePass.
constexpr int64_t kRecentSeconds = 60;
constexpr int32_t kIdentityTimeoutMs = 1000;
constexpr int32_t kHttpOk = 200;
// CollectWithdrawals gathers at most 16 notices per pass; the rest keep their mark and still
// match, so a later pass withdraws them.
constexpr size_t kNotices = 16;
constexpr size_t kAddressSize = 256;
constexpr size_t kUrlSize = 1024;
// The one model whose settings leave out the serial number.
constexpr char kStatusSerialModel[] = "zvs_m62xxwn";

// Heap-held buffer filled by CollectWithdrawals; only the first sizetCount entries are valid.
struct StaticIpNotices {
    OsUsbFind aosusbfind[kNotices];
    size_t sizetCount;
};

// What a pass needs; the thread owns every object here.
struct StaticIpRun {
    COsMonitor *posmonitor;
    COsMonitorImpl *posmonitorimpl;
    COsThread *posthread;
    COsSocket *possocket;
    StaticIpNotices *posnotices;
    // The thread's snapshot of the filter's static-IP entries; its blAnnounced marks record what
    // this thread has announced to the cache.
    COsDeviceList *posdevicelist;
    int32_t lRetries;
    int32_t lRetryTimeoutMs;
};

// Missing means no usable identity came back, Other that a different vid, pid or serial answered,
// Same that it matched, and Stopped that a stop was asked between requests.
enum class EIdentity { Missing, Other, Same, Stopped };

bool StopAsked(COsThread *a_posthread)
{
    return a_posthread->GetStopMode() != OS_THREADSTOPMODE_RUN;
}

// Identity is vid, pid and serial, not address, so a scanner that moved to another address still
// matches.
bool SameScanner(const OsUsbFind *a_posusbfind1, const OsUsbFind *a_posusbfind2)
{
    return a_posusbfind1->lVid == a_posusbfind2->lVid && a_posusbfind1->lPid == a_posusbfind2->lPid &&
           strcmp(a_posusbfind1->szSerialNumber, a_posusbfind2->szSerialNumber) == 0;
}

// Whether the list holds the scanner on the static-IP wire or on another
// one; under the list's lock.
bool Holds(COsDeviceList *a_posdevicelist, const OsUsbFind *a_posusbfindFirst, const OsUsbFind *a_posusbfind,
           bool a_blStaticIp)
{
    // The first entry comes from the caller so that CollectWithdrawals can rescan the list it is
    // walking. With a_blStaticIp false, any entry on a wire other than static IP matches.
    for (const OsUsbFind *posusbfind = a_posusbfindFirst; posusbfind != nullptr;
         posusbfind = a_posdevicelist->GetNext(posusbfind)) {
        if ((posusbfind->eosusbwire == OS_USBWIRE_STATICIP) == a_blStaticIp && SameScanner(posusbfind, a_posusbfind)) {
            return true;
        }
    }
    return false;
}

bool CacheHolds(COsMonitorImpl *a_posmonitorimpl, const OsUsbFind *a_posusbfind, bool a_blStaticIp)
{
    COsDeviceList *posdevicelist = a_posmonitorimpl->m_posdevicelistcache;
    const OsUsbFind *posusbfindFirst = posdevicelist->GetFirst(kOwner, __FILE__, __LINE__, 1);
    // The cache's own lock; MarkCached calls this while holding its snapshot's lock, which is a
    // different list.
    COsDeviceListLock osdevicelistlock(posdevicelist);
    return Holds(posdevicelist, posusbfindFirst, a_posusbfind, a_blStaticIp);
}

// A stop keeps the cache: after a restart the scanners an earlier run
// announced count as announced, so that they are withdrawn when silent.
void MarkCached(COsMonitorImpl *a_posmonitorimpl, COsDeviceList *a_posdevicelist)
{
    OsUsbFind *posusbfind = a_posdevicelist->GetFirst(kOwner, __FILE__, __LINE__, 1);
    COsDeviceListLock osdevicelistlock(a_posdevicelist);
    for (; posusbfind != nullptr; posusbfind = a_posdevicelist->GetNext(posusbfind)) {
        // Example: a scanner whose static-IP entry is still in the cache gets mark 1, so if its
        // first ping fails, Probe sends a removal instead of leaving it announced.
        posusbfind->blAnnounced = CacheHolds(a_posmonitorimpl, posusbfind, true) ? 1 : 0;
    }
}

// A stamp in the future counts as old, so a clock set back cannot keep a
// scanner from being probed.
bool SeenLately(const OsUsbFind *a_posusbfind)
{
    // Announced scanners are never skipped, so their loss is noticed. Example: checked at 100, now
    // 130 gives age 30, skipped; now 90 gives age -10, probed.
    if (a_posusbfind->blAnnounced != 0 || a_posusbfind->u64StaticipChecked == 0) {
        return false;
    }
    int64_t s64Age = OsTimeSeconds() - static_cast<int64_t>(a_posusbfind->u64StaticipChecked);
    return s64Age >= 0 && s64Age < kRecentSeconds;
}

void Notify(COsMonitor *a_posmonitor, const OsUsbFind *a_posusbfind, int32_t a_lEvent)
{
    // The copy carries the event, so the list entry's own lEvent is left untouched.
    OsUsbFind osusbfind = *a_posusbfind;
    osusbfind.lEvent = a_lEvent;
    a_posmonitor->CallbackDns(&osusbfind);
}

// Without probing every configured scanner is announced once, at the
// address it was configured with. The notices go out from a copy: the
// cache's handling takes the filter's lock.
void AnnounceUnprobed(COsMonitor *a_posmonitor, COsMonitorImpl *a_posmonitorimpl, COsThread *a_posthread)
{
    COsDeviceList *posdevicelistFilter = a_posmonitorimpl->m_posdevicelistfilter;
    int32_t eosusbwire = OS_USBWIRE_STATICIP;
    // The snapshot is taken before the marks below, so its copies still carry their earlier marks.
    COsDeviceList *posdevicelist = posdevicelistFilter->GetSnapshot(&eosusbwire);
    {
        OsUsbFind *posusbfind = posdevicelistFilter->GetFirst(kOwner, __FILE__, __LINE__, 1);
        COsDeviceListLock osdevicelistlock(posdevicelistFilter);
        for (; posusbfind != nullptr; posusbfind = posdevicelistFilter->GetNext(posusbfind)) {
            if (posusbfind->eosusbwire == OS_USBWIRE_STATICIP) {
                // The filter's own static-IP entries are marked announced even when the snapshot
                // below fails.
                posusbfind->blAnnounced = 1;
            }
        }
    }
    if (posdevicelist == nullptr) {
        return;
    }
    {
        const OsUsbFind *posusbfind = posdevicelist->GetFirst(kOwner, __FILE__, __LINE__, 1);
        COsDeviceListLock osdevicelistlock(posdevicelist);
        for (; posusbfind != nullptr && !StopAsked(a_posthread); posusbfind = posdevicelist->GetNext(posusbfind)) {
            // A scanner the cache holds on another wire is not announced on static IP as well.
            if (CacheHolds(a_posmonitorimpl, posusbfind, false)) {
                continue;
            }
            OsUsbFind osusbfind = *posusbfind;
            // An entry with no IPv4 but a dotted IPv4 as its DNS name gets that name as its
            // address, so the notice carries one.
            if (osusbfind.szIpv4[0] == '\0' && OsPlatDnsIsCanonicalIpv4(osusbfind.szIpdns)) {
                OsUsbFieldSet(osusbfind.szIpv4, osusbfind.szIpdns);
            }
            osusbfind.blAnnounced = 1;
            Notify(a_posmonitor, &osusbfind, OS_USBCONNECTION_ADDED);
        }
    }
    OsUsbDelete(&posdevicelist);
}

// A static-IP scanner the cache also holds on a better wire is withdrawn.
// Under the cache's lock the notices are only collected: their handling
// takes that lock itself.
void CollectWithdrawals(COsMonitorImpl *a_posmonitorimpl, StaticIpNotices *a_posnotices)
{
    a_posnotices->sizetCount = 0;
    COsDeviceList *posdevicelist = a_posmonitorimpl->m_posdevicelistcache;
    OsUsbFind *posusbfindFirst = posdevicelist->GetFirst(kOwner, __FILE__, __LINE__, 1);
    COsDeviceListLock osdevicelistlock(posdevicelist);
    for (OsUsbFind *posusbfind = posusbfindFirst; posusbfind != nullptr && a_posnotices->sizetCount < kNotices;
         posusbfind = posdevicelist->GetNext(posusbfind)) {
        // Only a static-IP entry this monitor announced, whose scanner the cache also holds on
        // another wire, is withdrawn.
        if (posusbfind->eosusbwire != OS_USBWIRE_STATICIP || posusbfind->blAnnounced == 0 ||
            !Holds(posdevicelist, posusbfindFirst, posusbfind, false)) {
            continue;
        }
        posusbfind->blAnnounced = 0;
        OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "staticip>>> remove static device...<%s>", posusbfind->szModelName);
        // The notice is a copy, so the callback sees the entry as it stood with its mark already
        // cleared.
        OsUsbFind &osusbfindNotice = a_posnotices->aosusbfind[a_posnotices->sizetCount++];
        osusbfindNotice = *posusbfind;
        osusbfindNotice.lEvent = OS_USBCONNECTION_REMOVED;
    }
}

void ClearMark(COsDeviceList *a_posdevicelist, const OsUsbFind *a_posusbfind)
{
    OsUsbFind *posusbfind = a_posdevicelist->GetFirst(kOwner, __FILE__, __LINE__, 1);
    COsDeviceListLock osdevicelistlock(a_posdevicelist);
    for (; posusbfind != nullptr; posusbfind = a_posdevicelist->GetNext(posusbfind)) {
        if (posusbfind->eosusbwire == OS_USBWIRE_STATICIP && SameScanner(posusbfind, a_posusbfind)) {
            // Clearing the snapshot's mark means a later answered ping goes to Arrived, which
            // skips the scanner while the other wire holds it and announces it again once that
            // wire is gone.
            posusbfind->blAnnounced = 0;
        }
    }
}

void Withdraw(const StaticIpRun &a_run)
{
    // Runs before each probe pass; callbacks go out only after CollectWithdrawals has released the
    // cache's lock.
    CollectWithdrawals(a_run.posmonitorimpl, a_run.posnotices);
    for (size_t l = 0; l < a_run.posnotices->sizetCount; ++l) {
        OsUsbFind *posusbfind = &a_run.posnotices->aosusbfind[l];
        a_run.posmonitor->CallbackDns(posusbfind);
        ClearMark(a_run.posdevicelist, posusbfind);
    }
}

// A reply counts only with status 200 and JSON that loads.
bool GetStatus(COsSocket *a_possocket, const char *a_szBase, const char *a_szEndpoint,
               OsWebApiStatus *a_poswebapistatus)
{
    char szUrl[kUrlSize];
    if (SStrPrintf(szUrl, sizeof(szUrl), "%s/%s", a_szBase, a_szEndpoint) < 0) {
        return false;
    }
    char *pszReply = nullptr;
    uint32_t u32Reply = 0;
    int32_t lStatus = 0;
    EOSSTS eossts =
        a_possocket->HttpRequest(szUrl, "GET", nullptr, 0, &pszReply, &u32Reply, kIdentityTimeoutMs, 0, 0, &lStatus);
    // A 200 reply with an empty body also fails; the reply buffer is freed whether or not parsing
    // succeeds.
    bool blLoaded = eossts == OS_STS_SUCCESS && lStatus == kHttpOk && pszReply != nullptr && pszReply[0] != '\0' &&
                    COsWebApi::ParseSystemStatus(pszReply, a_poswebapistatus, true);
    if (pszReply != nullptr) {
        OsMemFree(pszReply, __FILE__, __LINE__, OS_LOGFLAG_NORMAL);
    }
    return blLoaded;
}

// Over TLS the scanner is reached by its name, which its certificate
// carries; otherwise at the address that answered.
EIdentity Identify(const StaticIpRun &a_run, const OsUsbFind *a_posusbfind, const char *a_szAddress,
                   OsWebApiStatus *a_poswebapistatus)
{
    int32_t lTls = TlsSecurityLevel();
    char szBase[kUrlSize];
    // TLS level 0 uses the address that answered the ping; any other level uses the configured DNS
    // name.
    if (!OsUsbHttpBaseUrl(szBase, sizeof(szBase), lTls, lTls != 0 ? a_posusbfind->szIpdns : a_szAddress)) {
        return EIdentity::Missing;
    }
    // A stop is checked before each request, so a stopping thread sends no further HTTP requests.
    if (StopAsked(a_run.posthread)) {
        return EIdentity::Stopped;
    }
    if (!GetStatus(a_run.possocket, szBase, "api/config/settings", a_poswebapistatus)) {
        return EIdentity::Missing;
    }
    // For entries whose folder names this model, the serial comes from a second request to the
    // scanner status endpoint and is copied whole over the settings' serial.
    if (strcmp(a_posusbfind->szFolder, kStatusSerialModel) == 0) {
        OsWebApiStatus oswebapistatus{};
        if (StopAsked(a_run.posthread)) {
            return EIdentity::Stopped;
        }
        if (!GetStatus(a_run.possocket, szBase, "api/scanner/status", &oswebapistatus)) {
            return EIdentity::Missing;
        }
        memcpy(a_poswebapistatus->SerialNum, oswebapistatus.SerialNum, sizeof(oswebapistatus.SerialNum));
    }
    // A zero vid or pid or an empty serial counts as Missing, not as Other.
    if (a_poswebapistatus->Vid == 0 || a_poswebapistatus->Pid == 0 || a_poswebapistatus->SerialNum[0] == '\0') {
        return EIdentity::Missing;
    }
    bool blSame = a_poswebapistatus->Vid == static_cast<uint32_t>(a_posusbfind->lVid) &&
                  a_poswebapistatus->Pid == static_cast<uint32_t>(a_posusbfind->lPid) &&
                  strcmp(a_poswebapistatus->SerialNum, a_posusbfind->szSerialNumber) == 0;
    return blSame ? EIdentity::Same : EIdentity::Other;
}

void Arrived(const StaticIpRun &a_run, OsUsbFind *a_posusbfind, const char *a_szAddress)
{
    // A scanner the cache holds on another wire is skipped before any HTTP request is made.
    if (CacheHolds(a_run.posmonitorimpl, a_posusbfind, false)) {
        OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "staticip>>> held on another wire...<%s>", a_posusbfind->szModelName);
        return;
    }
    OsWebApiStatus oswebapistatus{};
    switch (Identify(a_run, a_posusbfind, a_szAddress, &oswebapistatus)) {
    case EIdentity::Stopped: return;
    case EIdentity::Missing:
        OS_LOG(OS_LOGLEVEL_ERROR, "staticip>>> failed to collect data for...<%s> <%s>", a_posusbfind->szFolder,
               a_szAddress);
        return;
    // Other and Missing leave the entry unannounced, so a later pass that pings it again retries
    // the identification.
    case EIdentity::Other:
        OS_LOG(OS_LOGLEVEL_ERROR, "staticip>>> rerun the connection tool for...<%s> <%s>", a_posusbfind->szFolder,
               a_posusbfind->szSerialNumber);
        return;
    case EIdentity::Same: break;
    }
    OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "staticip>>> add device...<%s> <%s>", a_posusbfind->szModelName, a_szAddress);
    OsUsbFind osusbfind = *a_posusbfind;
    // The notice carries the address that answered; without TLS it also replaces the DNS name,
    // which TLS needs kept for its certificate.
    OsUsbFieldSet(osusbfind.szIpv4, a_szAddress);
    if (TlsSecurityLevel() == 0) {
        OsUsbFieldSet(osusbfind.szIpdns, a_szAddress);
    }
    osusbfind.blAnnounced = 1;
    Notify(a_run.posmonitor, &osusbfind, OS_USBCONNECTION_ADDED);
    // The snapshot's mark is set only after the notice, and only on a match.
    a_posusbfind->blAnnounced = 1;
}

void Probe(const StaticIpRun &a_run, OsUsbFind *a_posusbfind)
{
    char szAddress[kAddressSize] = {};
    // Pings the DNS name on the lock ports with the configured retries; the address that answered
    // is written into szAddress.
    bool blAnswered =
        COsUsb::Ping(a_posusbfind->szIpdns, static_cast<int32_t>(OsUsbPortNumber(a_posusbfind->szLockPortOut)),
                     static_cast<int32_t>(OsUsbPortNumber(a_posusbfind->szLockPortIn)), a_run.lRetries,
                     a_run.lRetryTimeoutMs, nullptr, szAddress, sizeof(szAddress), true, a_posusbfind->lTls);
    // Only two changes act: a new answer from an unannounced scanner, or silence from an announced
    // one; the other two cases leave the entry as it is.
    if (blAnswered && a_posusbfind->blAnnounced == 0) {
        Arrived(a_run, a_posusbfind, szAddress);
    } else if (!blAnswered && a_posusbfind->blAnnounced != 0) {
        OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "staticip>>> remove device...<%s>", a_posusbfind->szModelName);
        // Cleared before Notify copies the entry, so the removal notice carries mark 0.
        a_posusbfind->blAnnounced = 0;
        Notify(a_run.posmonitor, a_posusbfind, OS_USBCONNECTION_REMOVED);
    }
}

// The copy is the thread's own; its lock only keeps the list's rules.
void ProbePass(const StaticIpRun &a_run)
{
    OsUsbFind *posusbfind = a_run.posdevicelist->GetFirst(kOwner, __FILE__, __LINE__, 1);
    COsDeviceListLock osdevicelistlock(a_run.posdevicelist);
    for (; posusbfind != nullptr && !StopAsked(a_run.posthread);
         posusbfind = a_run.posdevicelist->GetNext(posusbfind)) {
        // The snapshot was taken for the static-IP wire, but each entry's wire is checked again
        // before probing.
        if (posusbfind->eosusbwire == OS_USBWIRE_STATICIP && !SeenLately(posusbfind)) {
            Probe(a_run, posusbfind);
        }
    }
}

void UpdateNetList(COsMonitorImpl *a_posmonitorimpl)
{
    {
        // The DNS monitor check is made under its mutex, which is released before the file write;
        // while a DNS monitor exists, this thread leaves net.list alone.
        std::lock_guard<std::mutex> lock(a_posmonitorimpl->m_mutexDnsMonitor);
        if (a_posmonitorimpl->m_posdnsmonitor != nullptr) {
            return;
        }
    }
    COsDeviceList::UpdateFile("net.list", a_posmonitorimpl->m_posdevicelistcache, nullptr, nullptr, nullptr, true,
                              false, __FILE__, __LINE__);
}

void RunPasses(const StaticIpRun &a_run, int32_t a_lProbeMs)
{
    // The first pass runs at once, the 10 s wait having already passed, and later passes wait
    // first; each pass withdraws, then probes, then writes net.list, and only a stop ends the
    // loop.
    for (bool blFirst = true;; blFirst = false) {
        if (!blFirst) {
            // The wait's result is ignored; the stop check below ends the loop instead.
            OsUsbWait(OsUsbIsInstallerRunning(kSetupToolBit) ? kSetupToolPeriodMs : a_lProbeMs, nullptr,
                      a_run.posthread);
        }
        if (StopAsked(a_run.posthread)) {
            return;
        }
        Withdraw(a_run);
        ProbePass(a_run);
        UpdateNetList(a_run.posmonitorimpl);
    }
}

} // namespace

uint32_t OsMonitorStaticIpThread(COsThread *a_posthread)
{
    // The thread's data is the monitor; Exit runs even when it is null.
    auto *posmonitor = static_cast<COsMonitor *>(a_posthread->GetData());
    if (posmonitor != nullptr) {
        posmonitor->StaticIpMonitor(a_posthread);
    }
    a_posthread->Exit();
    return 0;
}

void COsMonitor::StaticIpMonitor(COsThread *a_posthread)
{
    COsMonitorImpl *p = m_posmonitorimpl;
    OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "staticip>>> started...");
    p->m_lStaticIpRunning = 1;
    // Returns before any allocation when a stop comes before or during the first wait, or when the
    // wait fails.
    if (StopAsked(a_posthread) || !OsUsbWait(kFirstWaitMs, nullptr, a_posthread) || StopAsked(a_posthread)) {
        OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "staticip>>> early shutdown...");
        return;
    }
    // Positional fields: monitor, impl, thread, then socket, notices and snapshot, filled below,
    // and the retry settings.
    StaticIpRun run{this, p, a_posthread, nullptr, nullptr, nullptr, 0, 0};
    run.possocket = OsUsbNew<COsSocket>("COsSocket");
    // The notices are allocated only when the socket was, so one check covers both failures.
    run.posnotices = run.possocket != nullptr ? OsUsbNew<StaticIpNotices>("StaticIpNotices") : nullptr;
    if (run.posnotices == nullptr) {
        OS_LOG(OS_LOGLEVEL_ERROR, "staticip>>> OsMemNew failed...");
        OsUsbDelete(&run.possocket);
        return;
    }
    int32_t lProbeMs = OsCfgLong(OS_CFGTAG_FORCENETSTATICIPPROBE, kProbeDefaultMs, 10);
    run.lRetries = OsCfgLong(OS_CFGTAG_FORCENETSTATICIPRETRIES, kRetriesDefault, 10);
    run.lRetryTimeoutMs = OsCfgLong(OS_CFGTAG_FORCENETSTATICIPRETRYTIMEOUT, kRetryTimeoutDefaultMs, 10);
    if (lProbeMs == 0) {
        OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "staticip>>> disabled...");
        // With probing off, each configured scanner is announced once and net.list written once,
        // with no loop.
        AnnounceUnprobed(this, p, a_posthread);
        UpdateNetList(p);
    } else {
        OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "staticip>>> enabled...");
        int32_t eosusbwire = OS_USBWIRE_STATICIP;
        run.posdevicelist = p->m_posdevicelistfilter->GetSnapshot(&eosusbwire);
        if (run.posdevicelist != nullptr) {
            // Marks must be set before the first pass so that Withdraw and Probe treat scanners
            // from an earlier run as announced.
            MarkCached(p, run.posdevicelist);
            RunPasses(run, lProbeMs);
        }
        OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "staticip>>> exiting thread...");
    }
    // Reached from both branches; in the disabled branch the snapshot was never taken.
    OsUsbDelete(&run.posdevicelist);
    OsUsbDelete(&run.posnotices);
    OsUsbDelete(&run.possocket);
}
