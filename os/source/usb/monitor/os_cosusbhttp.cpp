/*
 * Sets up and runs the scanner event channel. The constructor reads or makes the PC identity and,
 * with channel set-up, builds the file paths, creates the stop and update events, and loads the
 * panel-button XML dispatcher. MonitorStart creates the HTTP client, the reply and event lists,
 * the buttons file object and two threads, then blocks until the Monitor thread reports through
 * MonitorDecide or ends. MonitorStop undoes this in a fixed order that m_blStopping guards.
 * MonitorUserChanged and UpdateOcp run on other threads and reach the Monitor thread through
 * m_blUpdateOcp, the update event, thread events, the user-change counters and HTTP cancels.
 */
#include "usb/monitor/os_cosusbhttp.h"

#include <chrono>
#include <cstring>
#include <mutex>
#include <new>

#include "fileops.h"
#include "handle.h"
#include "os_coscfg.h"
#include "os_coscfginfo.h"
#include "os_cosfile.h"
#include "os_cosfileops.h"
#include "os_coslnk.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cossocket.h"
#include "os_cosstring.h"
#include "os_costhread.h"
#include "os_costime.h"
#include "usb/devicelist/os_cosdevicelist.h"
#include "usb/monitor/os_cosusbhttpimpl.h"
#include "usb/session/os_cosusbpcid.h"
#include "usb/session/os_cosusbwait.h"

namespace {

// What MaxButtons returns for -1.
constexpr uint32_t kDefaultButtons = 9;
// Highest button count accepted; larger or other negative requests are clamped to this.
constexpr uint32_t kLastButton = OS_USBHTTP_BUTTONS - 1;
// Second argument of each COsLnk made for the reply and event lists.
constexpr uint32_t kListChunk = 8;
// Time-out given to COsThread::Stop for both threads, 70 seconds.
constexpr int32_t kThreadStopMs = 70000;
// With kCancelPauseMs, bounds each cancel loop to about 100 × 10 ms = 1 s of pauses plus the
// cancels themselves.
constexpr int32_t kCancelTries = 100;
constexpr int32_t kCancelPauseMs = 10;
// How often MonitorStart looks whether a Monitor thread ended undecided.
constexpr auto kDecidePoll = std::chrono::milliseconds(20);

// Maps -1 to kDefaultButtons and keeps 0..kLastButton; any other value is logged and clamped to
// kLastButton, so -5 gives kLastButton, not 0.
uint32_t MaxButtons(int32_t a_lMaxButtons)
{
    if (a_lMaxButtons == -1) {
        return kDefaultButtons;
    }
    if (a_lMaxButtons < 0 || static_cast<uint32_t>(a_lMaxButtons) > kLastButton) {
        OS_LOG(OS_LOGLEVEL_ERROR, "event>>> maxbuttons %d is out of range, using %u...", static_cast<int>(a_lMaxButtons),
               kLastButton);
        return kLastButton;
    }
    return static_cast<uint32_t>(a_lMaxButtons);
}

// The PC identity lives in the test folder when there is one, made first.
void PcidMake(COsUsbHttpImpl *a_p, const char *a_szTestFolder)
{
    char szPath[OS_USBHTTP_PATHSIZE] = {};
    if (a_szTestFolder != nullptr) {
        // The folder is created first because the path formed next points inside it.
        if (!OsPlatPathExists(a_szTestFolder)) {
            OsFileCreateDirectory(a_szTestFolder, nullptr);
        }
        // A path that does not fit is emptied rather than left cut short.
        if (SStrPrintf(szPath, sizeof(szPath), "%s/pcid.txt", a_szTestFolder) < 0) {
            szPath[0] = '\0';
        }
    } else if (!OsUsbGetPcidPath(szPath, sizeof(szPath))) {
        szPath[0] = '\0';
    }
    // The result lands in m_szPcid, which the constructor then copies out to its caller.
    OsUsbPcidGetAt(szPath, a_p->m_szPcid, sizeof(a_p->m_szPcid));
}

// Forms "<folder>/<name>"; false when the result does not fit OS_USBHTTP_PATHSIZE.
bool TestPath(char *a_szPath, const char *a_szTestFolder, const char *a_szName)
{
    return SStrPrintf(a_szPath, OS_USBHTTP_PATHSIZE, "%s/%s", a_szTestFolder, a_szName) >= 0;
}

// Joins model and suffix into one file name, e.g. "abc" and ".filter" give "abc.filter", which
// OsUsbServicePath then places under the a_szSub service folder.
bool ServicePath(char *a_szPath, const char *a_szSub, const char *a_szModel, const char *a_szSuffix)
{
    char szName[OS_USBHTTP_PATHSIZE];
    if (SStrPrintf(szName, sizeof(szName), "%s%s", a_szModel, a_szSuffix) < 0) {
        return false;
    }
    return OsUsbServicePath(a_szPath, OS_USBHTTP_PATHSIZE, a_szSub, szName);
}

// The files of the Files table; the model's name only ever as a plain name.
void BuildPaths(COsUsbHttpImpl *a_p, const char *a_szTestFolder)
{
    const char *szModel = OsCfgText(OS_CFGTAG_MODELDIRECTORYREAL);
    // A model name that is not plain leaves every path field untouched.
    if (!OsUsbIsPlainName(szModel)) {
        OS_LOG(OS_LOGLEVEL_ERROR, "event>>> bad model folder...<%s>", szModel);
        return;
    }
    // The && chain stops at the first path that fails, and later fields are not written.
    bool blOk = ServicePath(a_p->m_szPairingIdPath, "filters", szModel, ".pi") &&
                ServicePath(a_p->m_szPairingStatusPath, "filters", szModel, ".pistatus") &&
                ServicePath(a_p->m_szPairingSetPath, "filters", szModel, ".pifilterset") &&
                ServicePath(a_p->m_szFilterPath, "filters", szModel, ".filter");
    // A test folder replaces only the list, buttons and events files; the pairing and filter files
    // always come from the service folders.
    if (a_szTestFolder != nullptr) {
        blOk = blOk && TestPath(a_p->m_szPnpListPath, a_szTestFolder, "pnp.list") &&
               TestPath(a_p->m_szButtonsPath, a_szTestFolder, "test.buttons") &&
               TestPath(a_p->m_szEventsPath, a_szTestFolder, "test.events");
    } else {
        blOk = blOk && ServicePath(a_p->m_szPnpListPath, "lists", szModel, ".pnp.list") &&
               ServicePath(a_p->m_szButtonsPath, "filters", szModel, ".buttons") &&
               ServicePath(a_p->m_szEventsPath, "lists", szModel, ".events");
    }
    // The buttons path is split at its last slash, e.g. "x/filters/abc.buttons" gives folder
    // "x/filters" and name "abc.buttons".
    const char *pszSlash = strrchr(a_p->m_szButtonsPath, '/');
    if (!blOk || pszSlash == nullptr ||
        SStrCpy(a_p->m_szButtonsName, sizeof(a_p->m_szButtonsName), pszSlash + 1) != 0) {
        OS_LOG(OS_LOGLEVEL_ERROR, "event>>> a path does not fit...<%s>", szModel);
        return;
    }
    // Copies exactly the characters before the slash.
    SStrNcpy(a_p->m_szButtonsFolder, sizeof(a_p->m_szButtonsFolder), a_p->m_szButtonsPath,
             static_cast<size_t>(pszSlash - a_p->m_szButtonsPath));
}

// Frees tracked memory and nulls the pointer, so a second call does nothing.
void FreeTracked(char *&a_psz)
{
    if (a_psz != nullptr) {
        OsMemFree(a_psz, __FILE__, __LINE__, 0);
        a_psz = nullptr;
    }
}

// Each reply text is freed before the items are deleted, because the items hold only the pointers;
// the Unlock at the end pairs with GetFirst's call. A null list is ignored.
void FreeReplies(COsLnk *a_poslnk)
{
    if (a_poslnk == nullptr) {
        return;
    }
    auto *pReply = static_cast<OsUsbHttpReply *>(a_poslnk->GetFirst(__func__, __FILE__, __LINE__, 1));
    for (; pReply != nullptr; pReply = static_cast<OsUsbHttpReply *>(a_poslnk->GetNext(pReply))) {
        FreeTracked(pReply->pszReply);
    }
    a_poslnk->Delete(nullptr, 1, 0);
    a_poslnk->Unlock();
}

// Logs the address in debug builds, deletes, and nulls the pointer, so repeated calls do nothing.
template <typename T> void DeleteObject(T *&a_pobject)
{
    if (a_pobject != nullptr) {
        OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "mem>>> addr:%p delete-object", static_cast<void *>(a_pobject));
    }
    delete a_pobject;
    a_pobject = nullptr;
}

// MonitorStart's list: its first entry's non-empty fields.
void MergeDeviceList(COsUsbHttpImpl *a_p, const char *a_szDeviceList)
{
    // A null or empty list leaves m_osusbfind as it was.
    if (a_szDeviceList == nullptr || a_szDeviceList[0] == '\0') {
        return;
    }
    COsDeviceList osdevicelist;
    if (osdevicelist.Load(true, a_szDeviceList) != OS_STS_SUCCESS) {
        return;
    }
    // Only the first entry is merged; the lock object made next is released when the function
    // returns, after the merge.
    const OsUsbFind *posusbfind = osdevicelist.GetFirst("COsUsbHttp::MonitorStart", __FILE__, __LINE__, 1);
    COsDeviceListLock osdevicelistlock(&osdevicelist);
    if (posusbfind != nullptr) {
        // m_mutexDevice keeps the merge from overlapping other users of m_osusbfind.
        std::lock_guard<std::mutex> lock(a_p->m_mutexDevice);
        OsUsbFindMerge(&a_p->m_osusbfind, posusbfind);
    }
}

// A poll that began just after a cancel would keep its thread for its
// whole time-out: cancel again until the thread has ended, bounded.
void CancelUntilEnded(COsUsbHttpImpl *a_p)
{
    // Each pass cancels the client's request and pauses 10 ms; stops once the thread is no longer
    // running or after kCancelTries passes.
    for (int32_t lTry = 0; lTry < kCancelTries && a_p->m_posthreadMonitor->GetState() == OS_THREADSTATE_RUNNING;
         ++lTry) {
        if (a_p->m_possocket != nullptr) {
            a_p->m_possocket->HttpCancel(false);
        }
        OsUsbWait(kCancelPauseMs);
    }
}

// The same until the Monitor thread has begun a round after the change.
void CancelUntilSeen(COsUsbHttpImpl *a_p, uint32_t a_u32Change)
{
    // m_u32UserChangesSeen reaching a_u32Change means the Monitor thread has begun a round after
    // that user change.
    for (int32_t lTry = 0; lTry < kCancelTries && a_p->m_u32UserChangesSeen.load() < a_u32Change; ++lTry) {
        if (a_p->m_possocket != nullptr) {
            a_p->m_possocket->HttpCancel(false);
        }
        OsUsbWait(kCancelPauseMs);
    }
}

bool StartThread(COsThread *a_posthread, std::atomic<int32_t> &a_lStatus, const char *a_szName,
                 OsThreadProc a_pfnProc, void *a_pvData)
{
    // Set before Start so that WaitForDecision never reads a status left by an earlier run.
    a_lStatus = OS_USBHTTP_STARTING;
    if (a_posthread->Start(a_szName, a_pfnProc, a_pvData) != OS_STS_SUCCESS) {
        OS_LOG(OS_LOGLEVEL_ERROR, "Start failed...");
        return false;
    }
    return true;
}

} // namespace

COsUsbHttp::COsUsbHttp(int32_t a_lMaxButtons, const char *a_szTestFolder, OsUsbHttpTraceCallback a_pfnTrace,
                       bool a_blSetupChannel, char *a_szPcid, size_t a_sizetPcid)
    : m_posusbhttpimpl(new (std::nothrow) COsUsbHttpImpl{})
{
    // If the impl could not be allocated, every method returns early on the null pointer.
    COsUsbHttpImpl *p = m_posusbhttpimpl;
    if (p == nullptr) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "Nope nope nope...");
        return;
    }
    // An empty test folder string counts as none.
    const char *szTestFolder = a_szTestFolder != nullptr && a_szTestFolder[0] != '\0' ? a_szTestFolder : nullptr;
    // Only an existing folder is stored, but szTestFolder still steers PcidMake, which creates it,
    // and BuildPaths.
    if (szTestFolder != nullptr && OsPlatPathExists(szTestFolder)) {
        SStrCpy(p->m_szTestFolder, sizeof(p->m_szTestFolder), szTestFolder);
    }
    p->m_pfnTrace = a_pfnTrace;
    p->m_u32MaxButtons = MaxButtons(a_lMaxButtons);
    OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "event>>> maxbuttons=%u", p->m_u32MaxButtons);
    PcidMake(p, szTestFolder);
    if (a_szPcid != nullptr && a_sizetPcid > 0) {
        SStrCpy(a_szPcid, a_sizetPcid, p->m_szPcid);
    }
    // Without channel set-up the events are never created, and MonitorStart then fails at its
    // event check.
    if (!a_blSetupChannel) {
        return;
    }
    BuildPaths(p, szTestFolder);
    // The events live as long as the object, so that user changes and
    // stops on other threads never meet a closed one.
    if (OsPlatHandleCreateEvent(1, 0, &p->m_hStopEvent) != OS_STS_SUCCESS ||
        OsPlatHandleCreateEvent(0, 0, &p->m_hUpdateEvent) != OS_STS_SUCCESS) {
        OS_LOG(OS_LOGLEVEL_ERROR, "CreateEventW failed...");
    }
    // Registering this object and loading the template lets the Ocpbuttons handlers run on parsed
    // documents; failures are only logged.
    p->m_posxml = new (std::nothrow) COsXml();
    if (p->m_posxml == nullptr) {
        OS_LOG(OS_LOGLEVEL_ERROR, "OsMemNew failed...");
        return;
    }
    if (p->m_posxml->DispatchAddObject("this", "COsUsbHttp", this) != OS_STS_SUCCESS) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "DispatchAddObject failed...");
    }
    if (p->m_posxml->DispatchLoad(OsUsbHttpOcpTemplate()) != OS_STS_SUCCESS) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "DispatchLoad failed...");
    }
}

COsUsbHttp::~COsUsbHttp()
{
    COsUsbHttpImpl *p = m_posusbhttpimpl;
    if (p == nullptr) {
        return;
    }
    // Stops the threads before the buffers and events they may use are freed or closed.
    MonitorStop(true);
    delete p->m_posxml;
    FreeTracked(p->m_pszDisplayImage);
    FreeTracked(p->m_pszButtonText);
    FreeTracked(p->m_osusbhttpbutton.pszImage);
    for (OsUsbHttpButton &osusbhttpbutton : p->m_aosusbhttpbutton) {
        FreeTracked(osusbhttpbutton.pszImage);
    }
    // The events are closed only here, matching their lifetime from the constructor.
    OsPlatHandleClose(p->m_hStopEvent);
    OsPlatHandleClose(p->m_hUpdateEvent);
    delete p;
    m_posusbhttpimpl = nullptr;
}

COsUsbHttpImpl *OsUsbHttpImplOf(const COsUsbHttp *a_posusbhttp)
{
    // Null object gives null.
    return a_posusbhttp != nullptr ? a_posusbhttp->m_posusbhttpimpl : nullptr;
}

void COsUsbHttp::MonitorDecide(int32_t a_lStatus)
{
    COsUsbHttpImpl *p = m_posusbhttpimpl;
    if (p == nullptr) {
        return;
    }
    // Every call updates m_lMonitorStatus; only the first after a start sets m_lStartOutcome and
    // wakes the waiter, so a 0 followed by a failure still leaves MonitorStart with 0.
    std::lock_guard<std::mutex> lock(p->m_mutexStart);
    p->m_lMonitorStatus = a_lStatus;
    if (!p->m_blStartDecided) {
        p->m_blStartDecided = true;
        p->m_lStartOutcome = a_lStatus;
        p->m_condStart.notify_all();
    }
}

bool COsUsbHttp::MonitorStart(const char *a_szDeviceList)
{
    COsUsbHttpImpl *p = m_posusbhttpimpl;
    if (p == nullptr) {
        return false;
    }
    // A second call while started returns true without starting anything again.
    if (p->m_blStarted.exchange(1) != 0) {
        return true;
    }
    // Clears the guard a previous MonitorStop left set, so the failure paths below can tear down.
    p->m_blStopping = 0;
    // The events are missing when the constructor skipped channel set-up or creating them failed.
    if (p->m_hStopEvent == nullptr || p->m_hUpdateEvent == nullptr) {
        OS_LOG(OS_LOGLEVEL_ERROR, "CreateEventW failed...");
        MonitorStop(true);
        return false;
    }
    // Clears any stop or update signal left from the previous run so the new threads do not act on
    // it at once.
    OsPlatHandleResetEvent(p->m_hStopEvent);
    OsPlatHandleResetEvent(p->m_hUpdateEvent);
    {
        std::lock_guard<std::mutex> lock(p->m_mutexStart);
        // Reset before the threads start so that this run's first MonitorDecide sets the outcome.
        p->m_blStartDecided = false;
    }
    MergeDeviceList(p, a_szDeviceList);
    // The client is made before the threads and deleted after them, so
    // that cancels from other threads always find it.
    p->m_possocket = new (std::nothrow) COsSocket();
    p->m_poslnkReplies = new (std::nothrow) COsLnk(sizeof(OsUsbHttpReply), kListChunk);
    // Each later object is made only when the one before exists, so checking the socket and the
    // Monitor thread covers all six.
    p->m_posfileButtons = p->m_poslnkReplies != nullptr ? new (std::nothrow) COsFile() : nullptr;
    p->m_poslnkEvents = p->m_posfileButtons != nullptr ? new (std::nothrow) COsLnk(sizeof(OsUsbHttpReply), kListChunk)
                                                       : nullptr;
    p->m_posthreadEvent = p->m_poslnkEvents != nullptr ? new (std::nothrow) COsThread() : nullptr;
    p->m_posthreadMonitor = p->m_posthreadEvent != nullptr ? new (std::nothrow) COsThread() : nullptr;
    if (p->m_possocket == nullptr || p->m_posthreadMonitor == nullptr) {
        OS_LOG(OS_LOGLEVEL_ERROR, "OsMemNew failed...");
        MonitorStop(true);
        return false;
    }
    // The Event thread starts first; if either start fails, MonitorStop tears down whatever
    // exists.
    if (!StartThread(p->m_posthreadEvent, p->m_lEventStatus, "COsUsbHttps::Event", EventThreadProc, this) ||
        !StartThread(p->m_posthreadMonitor, p->m_lMonitorStatus, "COsUsbHttps::Monitor", MonitorThreadProc, this)) {
        MonitorStop(true);
        return false;
    }
    // 0 means the Monitor thread reported it is running.
    int32_t lStatus = WaitForDecision();
    if (lStatus == 0) {
        return true;
    }
    OS_LOG(OS_LOGLEVEL_ERROR, "COsUsbHttps::Monitor ran into a problem...%d", static_cast<int>(lStatus));
    MonitorStop(true);
    return false;
}

// The Monitor thread's first outcome; a thread that ended without one failed.
int32_t COsUsbHttp::WaitForDecision()
{
    COsUsbHttpImpl *p = m_posusbhttpimpl;
    std::unique_lock<std::mutex> lock(p->m_mutexStart);
    while (!p->m_blStartDecided) {
        // The predicate makes a notify that arrived before the wait still count.
        if (p->m_condStart.wait_for(lock, kDecidePoll, [p] { return p->m_blStartDecided; })) {
            break;
        }
        if (p->m_posthreadMonitor->ThreadWait(0) == OS_STS_SUCCESS) {
            int32_t lStatus = p->m_lMonitorStatus;
            return lStatus == OS_USBHTTP_STARTING || lStatus == 0 ? OS_STS_FAIL : lStatus;
        }
    }
    return p->m_lStartOutcome;
}

void COsUsbHttp::MonitorStop(bool a_blDeleteRegistration)
{
    COsUsbHttpImpl *p = m_posusbhttpimpl;
    // The exchange lets only one caller tear down; later calls return until MonitorStart clears
    // the flag.
    if (p == nullptr || p->m_blStopping.exchange(1) != 0) {
        return;
    }
    // m_blStopping stays set here; MonitorStart clears it.
    if (p->m_blStarted == 0) {
        return; // nothing was opened or sent
    }
    // Over USB the Monitor thread, the pipe's only reader, withdraws the
    // registration as it leaves and reads the answer: one request at a
    // time on the pipes. On the network the delete goes once no poll of
    // that thread can follow.
    bool blNetwork = OsUsbIsNetWire(OsUsbHttpWire(p));
    // Ends a request in progress so that the Monitor thread can see the stop event.
    if (p->m_possocket != nullptr) {
        p->m_possocket->HttpCancel(false);
    }
    OsPlatHandleSetEvent(p->m_hStopEvent);
    if (p->m_posthreadMonitor != nullptr) {
        CancelUntilEnded(p);
        p->m_posthreadMonitor->Stop(0, kThreadStopMs);
    }
    // The network delete waits until the Monitor thread has stopped, and is skipped when start
    // never got that far.
    if (a_blDeleteRegistration && p->m_posthreadMonitor != nullptr && blNetwork) {
        DeleteApiScannerEvent(false, false, false);
    }
    // The buttons folder monitor stops before the Event thread.
    if (p->m_posfileButtons != nullptr) {
        p->m_posfileButtons->MonitorStop();
    }
    if (p->m_posthreadEvent != nullptr) {
        p->m_posthreadEvent->Stop(0, kThreadStopMs);
    }
    // The USB device is closed only after both threads are stopped.
    UsbClose();
    // Reply texts are freed before their lists are deleted below.
    FreeReplies(p->m_poslnkReplies);
    FreeReplies(p->m_poslnkEvents);
    DeleteObject(p->m_possocket);
    DeleteObject(p->m_posfileButtons);
    DeleteObject(p->m_posthreadMonitor);
    DeleteObject(p->m_posthreadEvent);
    DeleteObject(p->m_poslnkReplies);
    DeleteObject(p->m_poslnkEvents);
    // m_blStarted is cleared last so that a new MonitorStart runs only after teardown is complete.
    p->m_u64MonitorThreadId = 0;
    p->m_blStarted = 0;
}

void COsUsbHttp::MonitorUserChanged(const char *a_szLoggedIn, const char *a_szSecond, const char *a_szUserName)
{
    COsUsbHttpImpl *p = m_posusbhttpimpl;
    if (p == nullptr) {
        return;
    }
    const char *szLoggedIn = a_szLoggedIn != nullptr ? a_szLoggedIn : "";
    const char *szUserName = a_szUserName != nullptr ? a_szUserName : "";
    OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "event>>> MonitorUserChanged(%s,%s,%s)", szLoggedIn,
                 a_szSecond != nullptr ? a_szSecond : "", szUserName);
    // Only the exact text "true" counts as logged in; "TRUE" or null is a logout.
    bool blLoggedIn = strcmp(szLoggedIn, "true") == 0;
    {
        // m_mutexUser keeps the four user strings consistent with one another for other threads.
        std::lock_guard<std::mutex> lock(p->m_mutexUser);
        SStrCpy(p->m_szLoggedIn, sizeof(p->m_szLoggedIn), szLoggedIn);
        SStrCpy(p->m_szSecond, sizeof(p->m_szSecond), a_szSecond != nullptr ? a_szSecond : "");
        SStrCpy(p->m_szUserName, sizeof(p->m_szUserName), blLoggedIn ? szUserName : "");
        SStrCpy(p->m_szDisplayString, sizeof(p->m_szDisplayString), blLoggedIn ? szUserName : "");
        // A non-zero ForceHttpEventAddHostname setting gives a display such as "user - host".
        if (blLoggedIn && OsCfgLong(OS_CFGTAG_FORCEHTTPEVENTADDHOSTNAME, 0, 10) != 0) {
            SStrCatf(p->m_szDisplayString, sizeof(p->m_szDisplayString), " - %s",
                     COsCfg::InfoGetString(OS_CFGINFO_NETWORK_HOSTNAME, 0, false));
        }
    }
    // The counter value after this change, 1 for the first call, is what CancelUntilSeen waits
    // for.
    uint32_t u32Change = p->m_u32UserChanges.fetch_add(1) + 1;
    // The update event is set only on logout.
    if (!blLoggedIn && p->m_hUpdateEvent != nullptr) {
        OsPlatHandleSetEvent(p->m_hUpdateEvent);
    }
    // The flag and the thread event ask the Monitor thread to resend the layout.
    p->m_blUpdateOcp = 1;
    if (p->m_posthreadMonitor != nullptr) {
        p->m_posthreadMonitor->SetEvent(1);
    }
    // The registration is withdrawn once the Monitor thread has found the
    // user gone: before, it could send a poll behind the delete.
    if (!blLoggedIn && p->m_blStarted != 0 && OsUsbIsNetWire(OsUsbHttpWire(p))) {
        // Cancels until the Monitor thread has started a round after this change, then withdraws
        // the registration.
        CancelUntilSeen(p, u32Change);
        DeleteApiScannerEvent(false, true, true);
    }
}

bool COsUsbHttp::UpdateOcp(bool a_blWake)
{
    COsUsbHttpImpl *p = m_posusbhttpimpl;
    if (p == nullptr) {
        return true;
    }
    OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "event>>> COsUsbHttp::UpdateOcp()");
    // The flag is set even when no wake is asked for or the monitor is not started.
    p->m_blUpdateOcp = 1;
    if (!a_blWake || p->m_blStarted == 0) {
        return true;
    }
    // A network long poll is woken by cancelling its request; over USB the update event wakes the
    // poll.
    if (OsUsbIsNetWire(OsUsbHttpWire(p))) {
        if (p->m_possocket != nullptr) {
            p->m_possocket->HttpCancel(false);
        }
    } else if (p->m_hUpdateEvent != nullptr) {
        OsPlatHandleSetEvent(p->m_hUpdateEvent);
    }
    return true;
}

EOSSTS COsUsbHttp::CallbackButtonsFolder(COsFile *a_posfile)
{
    // Every monitor calls once as it starts: only later calls are changes.
    void *pvUser = a_posfile != nullptr ? a_posfile->MonitorChangeUser() : nullptr;
    // The object comes from the monitor's user pointer; the result is OS_STS_SUCCESS whether or
    // not there is one.
    if (pvUser != nullptr) {
        static_cast<COsUsbHttp *>(pvUser)->UpdateOcp(true);
    }
    return OS_STS_SUCCESS;
}
