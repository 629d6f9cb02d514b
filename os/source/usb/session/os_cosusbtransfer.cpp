/*
 * Carries out one blocking transfer on a session's pipe and turns its outcome into a status.
 * COsUsbImpl::LocalDeviceIoControl builds a PipeRequest, which checks and reshapes the arguments
 * once, then submits on the pipe's current device file, waits on the pipe's wait group and sends
 * every back-end error through one table. That table chooses a re-issue, a final status or a
 * failure. Steps pass as Step values: kIssue loops back into Issue, kSuccess goes to SuccessExit
 * for the count and the IOCOMPLETE callback, and kFailure becomes OsUsbConnectionLost and
 * OS_STS_DISCONNECTED. With simulation on, the pipe's IOHOOK callback answers instead, and
 * UsbResetAll sends a reset-pipe request to each open pipe the mode picks. Pipe files change only
 * under the pod's m_mutexPipeFile, which Submit, EndPending and DropFile also hold.
 */
#include "os_cosusbtransfer.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <utility>

#include "handle.h"
#include "os_coscfg.h"
#include "os_coscfgswitch.h"
#include "os_coslog.h"
#include "os_costhread.h"
#include "perfcounter.h"
#include "usb/devicelist/os_cosusbopen.h"
#include "usb/session/os_cosusbconnection.h"
#include "usb/session/os_cosusbdevicelock.h"
#include "usb/session/os_cosusbimpl.h"
#include "usb/session/os_cosusbremote.h"
#include "usb/session/os_cosusbwait.h"

namespace {

// How long a request waits before re-issuing to a device that answered "not ready".
constexpr int32_t kNotReadyMs = 3000;
constexpr int32_t kRetryMs = 100;
constexpr int32_t kServiceRetrySteps = 50; // of kRetryMs: 5 s
// Length of one wait slice in an unlimited interrupt wait and in a pause, so that a stop or a
// close is seen within about a second.
constexpr int64_t kSliceMs = 1000;
// A USB setup packet is 8 bytes; a send-USB-request call must pass exactly one.
constexpr uint32_t kSetupSize = 8;
constexpr int32_t kResetTimeoutMs = 1000;
// The device's "not ready": only a back end that knows it hands it over.
constexpr uint32_t kErrorNotReady = 21;
// The wait results a log line names, as the system's waits number them.
constexpr int32_t kWaitFailed = -1;
constexpr int32_t kWaitAbandoned = 0x80;

// Which back-end call a pipe's request uses; kNone marks a pipe number a request cannot serve.
enum class EPipeClass { kNone, kRead, kWrite, kControl, kInterrupt };

// Pipe numbers not listed here, OS_USBPIPE_BULKINTERRUPT among them, give kNone, and Prepare ends
// such a request before anything is submitted.
EPipeClass PipeClassOf(int32_t a_eosusbpipe)
{
    switch (a_eosusbpipe) {
    case OS_USBPIPE_BULKIN:
    case OS_USBPIPE_IMAGEFRONT:
    case OS_USBPIPE_IMAGEREAR:
    case OS_USBPIPE_LOCKIN:
    case OS_USBPIPE_MGRIN:
        return EPipeClass::kRead;
    case OS_USBPIPE_BULKOUT:
    case OS_USBPIPE_LOCKOUT:
    case OS_USBPIPE_MGROUT:
    case OS_USBPIPE_BULKOUTINTERRUPT:
        return EPipeClass::kWrite;
    case OS_USBPIPE_CONTROL:
        return EPipeClass::kControl;
    case OS_USBPIPE_INTERRUPT:
        return EPipeClass::kInterrupt;
    default:
        return EPipeClass::kNone;
    }
}

// Treats the pipe numbers as one contiguous range; the same bounds keep OsUsbSimulationOperation's
// table index in range.
bool IsPipe(int32_t a_eosusbpipe)
{
    return a_eosusbpipe >= OS_USBPIPE_BULKIN && a_eosusbpipe <= OS_USBPIPE_BULKOUTINTERRUPT;
}

// The pipe's handles may be absent, so a null handle is skipped rather than reset.
void ResetEvent(OsPlatHandle *a_h)
{
    if (a_h != nullptr) {
        OsPlatHandleResetEvent(a_h);
    }
}

// A zero time-out polls the event without blocking; a null handle counts as not set.
bool IsSet(OsPlatHandle *a_h)
{
    return a_h != nullptr && OsPlatHandleWait(a_h, 0) == OS_STS_SUCCESS;
}

// What the error table or a wait tells a request to do next.
enum class EStep { kIssue, kSuccess, kFailure, kResult };

// estep says what happens next; eossts is the caller's status for kResult steps.
struct Step {
    EStep estep;
    EOSSTS eossts;
};

constexpr Step kIssueAgain{EStep::kIssue, OS_STS_SUCCESS};
constexpr Step kSucceeded{EStep::kSuccess, OS_STS_SUCCESS};
constexpr Step kFailed{EStep::kFailure, OS_STS_DISCONNECTED};

// A final status handed back as it is, for example Result(OS_STS_TIMEOUT) after a cancelled
// time-out.
constexpr Step Result(EOSSTS a_eossts)
{
    return {EStep::kResult, a_eossts};
}

// One call's request on one pipe, from issue to its end.
class PipeRequest {
public:
    // Reads m_posusbinfo from the pod at once, so the pod must exist; LocalDeviceIoControl checks
    // this before it builds the request.
    PipeRequest(COsUsbImpl *a_posusbimpl, int32_t a_eosusbpipe, uint32_t a_u32Code, const void *a_pvIn,
                uint32_t a_u32In, void *a_pvOut, uint32_t a_u32Out, uint32_t *a_pu32Returned, int32_t a_lTimeout,
                OsUsbCallback *a_posusbcallback, COsThread *a_posthread)
        : m_pod(a_posusbimpl->GetPod()), m_posusbinfo(m_pod->m_posusbinfo), m_eosusbpipe(a_eosusbpipe),
          m_szPipe(OsUsbPipeName(a_eosusbpipe)), m_u32Code(a_u32Code), m_pvIn(a_pvIn), m_u32In(a_u32In),
          m_pvOut(a_pvOut), m_u32Out(a_u32Out), m_pu32Returned(a_pu32Returned), m_lTimeout(a_lTimeout),
          m_posusbcallback(a_posusbcallback), m_posthread(a_posthread)
    {
    }

    // Issues until the request ends: how it ended, its count in Count.
    Step Run();
    // Reset to 0 at each issue; set only by a completion or by a successful alternate take.
    uint32_t Count() const { return m_u32Count; }
    // Ends a request still submitted, so that nothing lands in the
    // caller's buffer once the call returned.
    void EndPending();

private:
    Step Prepare();
    Step Issue();
    uint32_t Submit();
    Step Wait();
    Step WaitResult(EOSSTS a_eossts, size_t a_sizetIndex);
    Step Completed();
    Step Cancelled();
    Step Paused();
    Step Alternate();
    Step TimedOut();
    Step OnError(uint32_t a_u32Error, bool a_blCompletion);
    Step OnGeneralFailure(bool a_blCompletion);
    Step FailedRequest(bool a_blCompletion);
    Step OnAborted(bool a_blCompletion);
    void DumpBadParameter();
    // Closes the file the back end no longer takes, unless a connection
    // change took it out first.
    void DropFile();
    // Sleeps before a retry on the pipe's cancel event; the retry, or 8 when
    // the pipe was cancelled, the thread asked to stop or the session closes.
    Step RetryAfter(int32_t a_lMilliseconds);
    // With no thread a stop is never asked; any stop mode other than 1 counts as one.
    bool StopAsked() const { return m_posthread != nullptr && m_posthread->GetStopMode() != 1; }
    bool Closing() const { return m_pod->m_vblIsClosing.load(std::memory_order_acquire) != 0; }
    bool IsWia() const { return IsWiaHost() != 0; }
    // The first handle of the pipe's wait group is taken as the request's completion event.
    OsPlatHandle *Done() const { return Group().ah[0]; }
    OsPlatHandle *Cancel() const { return m_posusbinfo->ahCancel[m_eosusbpipe]; }
    // Per pipe, indexed by the pipe number; Issue checks its u32Count before any wait uses it.
    const OsUsbWaitGroup &Group() const { return m_posusbinfo->aosusbwaitgroup[m_eosusbpipe]; }

    OsUsbImplPod *m_pod;
    OsUsbInfo *m_posusbinfo;
    int32_t m_eosusbpipe;
    const char *m_szPipe;
    uint32_t m_u32Code;
    const void *m_pvIn;
    uint32_t m_u32In;
    void *m_pvOut;
    uint32_t m_u32Out;
    uint32_t *m_pu32Returned;
    int32_t m_lTimeout;
    OsUsbCallback *m_posusbcallback;
    COsThread *m_posthread;
    // Set by Prepare from the pipe; a reset forces kControl whatever the pipe is.
    EPipeClass m_epipeclass = EPipeClass::kNone;
    // The block built from a setup packet lives here so that m_pvIn can point at it for as long as
    // the request runs.
    IO_BLOCK_EX m_ioblockex{};
    // The file and record of the latest submit; EndPending and DropFile act only while this file
    // is still the pipe's current one.
    OsPlatUsbScanFile *m_pfile = nullptr;
    OsPlatUsbScanRequest *m_prequest = nullptr;
    uint32_t m_u32Count = 0;
    // Counts semaphore time-outs over the whole call, so that only the first retry comes at once.
    uint32_t m_u32SemaphoreTimeouts = 0;
};

// Prepare runs once; every retry path returns kIssue and so goes back through Issue, which reads
// the connection, record and file afresh.
Step PipeRequest::Run()
{
    Step step = Prepare();
    while (step.estep == EStep::kIssue) {
        step = Issue();
    }
    return step;
}

Step PipeRequest::Prepare()
{
    m_epipeclass = PipeClassOf(m_eosusbpipe);
    if (m_epipeclass == EPipeClass::kNone) {
        OS_LOG(OS_LOGLEVEL_ERROR, "usb>>> unrecognized a_eosusbpipe...%d", m_eosusbpipe);
        return kFailed;
    }
    // A reset always goes out as a control call; on the interrupt pipe the log names the
    // bulk-interrupt pipe.
    if (m_u32Code == OS_PLATUSBSCAN_RESETPIPE) {
        m_epipeclass = EPipeClass::kControl;
        if (m_eosusbpipe == OS_USBPIPE_INTERRUPT) {
            OS_LOG(OS_LOGLEVEL_INFO, "usb>>> reset...pipe:%s (it's really the bulkinterrupt)",
                   OsUsbPipeName(OS_USBPIPE_BULKINTERRUPT));
        } else {
            OS_LOG(OS_LOGLEVEL_INFO, "usb>>> reset...pipe:%s", m_szPipe);
        }
    }
    if (m_u32Code == OS_PLATUSBSCAN_SENDUSBREQUEST) {
        // The setup packet's wLength is what the device moves: it must fit
        // the caller's buffer.
        IO_BLOCK_EX ioblockex = m_pvIn != nullptr && m_u32In == kSetupSize
                                    ? OsUsbIoBlockFromSetup(static_cast<const uint8_t *>(m_pvIn), m_pvOut)
                                    : IO_BLOCK_EX{};
        // Example: setup bytes 6 and 7 of 0x40 and 0x00 give a uLength of 64; with an m_u32Out of
        // 32 the request ends with OS_STS_FAIL before any submit.
        if (m_pvIn == nullptr || m_u32In != kSetupSize || ioblockex.uLength > m_u32Out ||
            (m_pvOut == nullptr && ioblockex.uLength > 0)) {
            OS_LOG(OS_LOGLEVEL_ERROR, "usb>>> bad USB request...%u %u pipe:%s", m_u32In, m_u32Out, m_szPipe);
            return Result(OS_STS_FAIL);
        }
        // From here the request sends the converted block, and the transfer size is exactly
        // wLength.
        m_ioblockex = ioblockex;
        m_pvIn = &m_ioblockex;
        m_u32In = sizeof(m_ioblockex);
        m_u32Out = m_ioblockex.uLength;
        // With no output buffer the count pointer is dropped, so Issue does not zero the caller's
        // count; SuccessExit still gets the caller's own pointer.
        m_pu32Returned = m_pvOut != nullptr ? m_pu32Returned : nullptr;
    }
    return kIssueAgain;
}

Step PipeRequest::Issue()
{
    // Each issue starts from a zero count, so a retried request reports only its last attempt.
    m_u32Count = 0;
    if (m_pu32Returned != nullptr) {
        *m_pu32Returned = 0;
    }
    // kFailed here makes LocalDeviceIoControl report the connection lost and return
    // OS_STS_DISCONNECTED.
    if (OsUsbInfoConnection(m_posusbinfo) != OS_USBCONNECTION_ADDED) {
        OS_LOG(OS_LOGLEVEL_INFO, "usb>>> device is offline...pipe:%s", m_szPipe);
        return kFailed;
    }
    // The close takes the records away; a request needs one to run on.
    m_prequest = m_posusbinfo->aprequest[m_eosusbpipe];
    // The group count is bounded so that the wait and WaitResult's index stay inside ah.
    if (m_prequest == nullptr || Group().u32Count == 0 || Group().u32Count > OS_USBWAITGROUP_HANDLES ||
        Done() == nullptr) {
        OS_LOG(OS_LOGLEVEL_ERROR, "usb>>> the thread is being cancelled...pipe:%s", m_szPipe);
        return Result(OS_STS_CANCELLED);
    }
    // 0 means done at once, OS_PLATUSBSCAN_ERROR_PENDING means queued for the wait, and anything
    // else goes to the error table as a submit failure.
    uint32_t u32Error = Submit();
    if (u32Error == 0) {
        return Completed();
    }
    if (u32Error == OS_PLATUSBSCAN_ERROR_PENDING) {
        return Wait();
    }
    return OnError(u32Error, false);
}

uint32_t PipeRequest::Submit()
{
    // The file is read under the mutex that OsUsbPipeFileSet, OsUsbPipeFileTake, EndPending and
    // DropFile hold, so the submit uses the file current at this moment.
    std::lock_guard<std::mutex> lock(m_pod->m_mutexPipeFile);
    m_pfile = m_posusbinfo->apfilePipe[m_eosusbpipe];
    // A file already taken out fails as an invalid handle; OnError then ends the request, and
    // DropFile finds nothing to close.
    if (m_pfile == nullptr) {
        return OS_PLATUSBSCAN_ERROR_INVALIDHANDLE;
    }
    // An interrupt pipe opened with the bulk-interrupt flag is read like a bulk pipe; otherwise it
    // falls through to the control call with the request's code.
    bool blBulkInterrupt =
        (m_pod->m_osusbopen.osusbopenpipe[m_eosusbpipe].u32PipeFlags & OS_USBPIPEFLAGS_BULKINTERRUPT) != 0;
    switch (m_epipeclass) {
    case EPipeClass::kRead:
        return OsPlatUsbScanRead(m_pfile, m_prequest, m_pvOut, m_u32Out, nullptr);
    case EPipeClass::kWrite:
        // Writes send from m_pvOut and m_u32Out; the input arguments are used only by control
        // calls.
        return OsPlatUsbScanWrite(m_pfile, m_prequest, m_pvOut, m_u32Out, nullptr);
    case EPipeClass::kInterrupt:
        if (blBulkInterrupt) {
            return OsPlatUsbScanRead(m_pfile, m_prequest, m_pvOut, m_u32Out, nullptr);
        }
        [[fallthrough]];
    default:
        return OsPlatUsbScanControl(m_pfile, m_prequest, m_u32Code, m_pvIn, m_u32In, m_pvOut, m_u32Out, nullptr);
    }
}

// A file a connection change took out is closed by it, which ends the
// request on it.
void PipeRequest::EndPending()
{
    std::lock_guard<std::mutex> lock(m_pod->m_mutexPipeFile);
    // Cancels only a record still incomplete on the pipe's current file; once the record has ended
    // this does nothing. LocalDeviceIoControl calls it after every Run, and many exits call it
    // too.
    if (m_prequest != nullptr && m_pfile != nullptr && m_pfile == m_posusbinfo->apfilePipe[m_eosusbpipe] &&
        OsPlatUsbScanResult(m_prequest, nullptr) == OS_PLATUSBSCAN_ERROR_INCOMPLETE) {
        OsPlatUsbScanCancel(m_pfile, m_prequest);
    }
}

Step PipeRequest::Wait()
{
    const OsUsbWaitGroup &group = Group();
    size_t sizetIndex = 0;
    short sRevents = 0;
    // Any pipe but the interrupt pipe, or a time-out of zero or more, takes a single wait; a
    // negative time-out waits without limit (-1).
    if (m_eosusbpipe != OS_USBPIPE_INTERRUPT || m_lTimeout >= 0) {
        EOSSTS eossts = OsPlatHandleWaitFd(-1, 0, group.ah, group.u32Count, m_lTimeout < 0 ? -1 : m_lTimeout,
                                           &sizetIndex, &sRevents);
        return eossts == OS_STS_TIMEOUT ? TimedOut() : WaitResult(eossts, sizetIndex);
    }
    // Without a limit the interrupt pipe waits in slices, so that a stop
    // ends it and a slice that spans a sleep of the machine ends it too; the
    // clock counts suspended time, so a sleep shows as a long slice.
    for (;;) {
        int64_t s64Start = OsPlatBootClockMs();
        EOSSTS eossts = OsPlatHandleWaitFd(-1, 0, group.ah, group.u32Count, kSliceMs, &sizetIndex, &sRevents);
        // Stop is checked after each slice, whatever the wait gave, so a completion that lands
        // together with a stop still ends as cancelled.
        if (StopAsked()) {
            OS_LOG(OS_LOGLEVEL_ERROR, "usb>>> the thread is being cancelled...pipe:%s", m_szPipe);
            EndPending();
            return Result(OS_STS_CANCELLED);
        }
        if (eossts != OS_STS_TIMEOUT) {
            return WaitResult(eossts, sizetIndex);
        }
        // Example: a slice that starts at 5000 ms and times out at 65000 ms after the machine
        // slept gives 60 seconds; with a configured value of 10 the request ends as a time-out. A
        // value of 0, or the WIA host, never takes this exit.
        long long llSeconds = (OsPlatBootClockMs() - s64Start) / 1000;
        int32_t lStandby = OsCfgLong(OS_CFGTAG_FORCEUSBMONITORTIMEOUT, 0, 10);
        if (!IsWia() && g_poscfg != nullptr && lStandby != 0 && llSeconds >= lStandby) {
            OS_LOG(OS_LOGLEVEL_ERROR, "usb>>> possible standby/hibernate: %lld seconds...pipe:%s", llSeconds,
                   m_szPipe);
            return TimedOut();
        }
    }
}

Step PipeRequest::TimedOut()
{
    // The still-pending request is cancelled, so it cannot write into the caller's buffer after
    // the return.
    OS_LOG(OS_LOGLEVEL_INFO, "usb>>> LocalDeviceIoControl: cancelio on pipe %d...", m_eosusbpipe);
    EndPending();
    return Result(OS_STS_TIMEOUT);
}

// The handle that ended the wait is told by what it is, not by its place:
// a pipe without pause has its alternate event third.
Step PipeRequest::WaitResult(EOSSTS a_eossts, size_t a_sizetIndex)
{
    const OsUsbWaitGroup &group = Group();
    OsPlatHandle *h = nullptr;
    // The wait's index counts from 1, so index 1 is ah[0]. A failed wait or an out-of-range index
    // leaves h null and ends as a failure whose log shows index - 1, or -1.
    if (a_eossts == OS_STS_SUCCESS && a_sizetIndex >= 1 && a_sizetIndex <= group.u32Count) {
        h = group.ah[a_sizetIndex - 1];
    }
    if (h != nullptr && h == Done()) {
        return Completed();
    }
    if (h != nullptr && h == Cancel()) {
        return Cancelled();
    }
    if (h != nullptr && h == m_posusbinfo->ahPause[m_eosusbpipe]) {
        return Paused();
    }
    if (h != nullptr && h == m_posusbinfo->ahAlternate[m_eosusbpipe]) {
        return Alternate();
    }
    OS_LOG(OS_LOGLEVEL_ERROR, "usb>>> WaitForSingleObject failed...%d pipe:%s",
           a_eossts == OS_STS_SUCCESS ? static_cast<int32_t>(a_sizetIndex - 1) : kWaitFailed, m_szPipe);
    EndPending();
    return kFailed;
}

Step PipeRequest::Completed()
{
    uint32_t u32Count = 0;
    // Serves both an at-once completion from Submit and a signalled done event. A non-zero error
    // goes back through the table as a completion failure.
    uint32_t u32Error = OsPlatUsbScanResult(m_prequest, &u32Count);
    if (u32Error != 0) {
        return OnError(u32Error, true);
    }
    m_u32Count = u32Count;
    return kSucceeded;
}

Step PipeRequest::Cancelled()
{
    OS_LOG(OS_LOGLEVEL_TASK, "usb>>> Cancel received...pipe:%s", m_szPipe);
    EndPending();
    // Both events are reset, so the pipe's next request does not wake at once on this request's
    // completion or cancel.
    ResetEvent(Done());
    ResetEvent(Cancel());
    return Result(OS_STS_CANCELLED);
}

// The requester holds the pipe's mutex while the pipe is paused; taking it
// (a resume), or finding it abandoned by a requester that ended, lets the
// request run again.
Step PipeRequest::Paused()
{
    OS_LOG(OS_LOGLEVEL_TASK, "rc>>> Pause received...pipe:%s", m_szPipe);
    EndPending();
    ResetEvent(Done());
    OsPlatHandle *hPause = m_posusbinfo->ahPause[m_eosusbpipe];
    OsPlatHandle *hMutex = m_posusbinfo->ahMutex[m_eosusbpipe];
    ResetEvent(hPause);
    // The wait watches the pipe's cancel event and its mutex; the mutex is granted once the
    // requester lets go of it.
    OsPlatHandle *ah[2] = {Cancel(), hMutex};
    size_t sizetIndex = 0;
    short sRevents = 0;
    EOSSTS eossts = OS_STS_FAIL;
    // Missing handles skip the wait and leave OS_STS_FAIL, which falls through to the failure exit
    // below. Each slice rechecks stop and close.
    if (ah[0] != nullptr && hMutex != nullptr) {
        do {
            if (StopAsked() || Closing()) {
                OS_LOG(OS_LOGLEVEL_ERROR, "rc>>> canceled during pause...%d pipe:%s", 0, m_szPipe);
                return Result(OS_STS_CANCELLED);
            }
            eossts = OsPlatHandleWaitFd(-1, 0, ah, 2, kSliceMs, &sizetIndex, &sRevents);
        } while (eossts == OS_STS_TIMEOUT);
    }
    // Index 1 is the cancel event, which is reset so that it does not cancel the next request.
    if (eossts == OS_STS_SUCCESS && sizetIndex == 1) {
        OS_LOG(OS_LOGLEVEL_ERROR, "rc>>> canceled during pause...%d pipe:%s", 0, m_szPipe);
        ResetEvent(ah[0]);
        return Result(OS_STS_CANCELLED);
    }
    if ((eossts == OS_STS_SUCCESS || eossts == OS_STS_PROCESSDIED) && sizetIndex == 2) {
        // The log value is 1 for a plain take and 0x80 + 1 = 129 for an abandoned mutex.
        int32_t lWait = (eossts == OS_STS_PROCESSDIED ? kWaitAbandoned : 0) + 1;
        OS_LOG(OS_LOGLEVEL_ERROR, "rc>>> remote died during pause, auto-resuming...%d pipe:%s", lWait, m_szPipe);
        ResetEvent(hPause);
        // The mutex this wait took is released before the re-issue, so this thread does not keep
        // the pipe's mutex.
        OsPlatHandleReleaseMutex(hMutex);
        return kIssueAgain;
    }
    OS_LOG(OS_LOGLEVEL_ERROR, "rc>>> WaitForMultipleObjects failed during pause...%d pipe:%s", kWaitFailed, m_szPipe);
    return kFailed;
}

Step PipeRequest::Alternate()
{
    OS_LOG(OS_LOGLEVEL_TASK, "rc>>> Alternate data received...pipe:%s", m_szPipe);
    // The pending request would otherwise still write into the buffer the
    // alternate data goes to, and hold the record the next issue needs.
    EndPending();
    ResetEvent(Done());
    const OsUsbFind &osusbfind = m_posusbinfo->osusbfind;
    uint32_t u32Copied = 0;
    // The alternate data goes into the caller's output buffer, keyed by the device's vendor,
    // product and serial. If the take fails the request is issued to the device again; if it
    // succeeds the call ends with the copied count and no device read.
    EOSSTS eossts = OsUsbAlternateTake(osusbfind.lVid, osusbfind.lPid, osusbfind.szSerialNumber,
                                  static_cast<EOSUSBPIPE>(m_eosusbpipe), m_szPipe, m_posusbcallback, m_pvOut, m_u32Out,
                                  &u32Copied);
    // Reset after the take whether or not it succeeded.
    ResetEvent(m_posusbinfo->ahAlternate[m_eosusbpipe]);
    if (eossts != OS_STS_SUCCESS) {
        return kIssueAgain;
    }
    m_u32Count = u32Copied;
    OS_LOG(OS_LOGLEVEL_TASK, "rc>>> Alternate complete...pipe:%s", m_szPipe);
    return kSucceeded;
}

Step PipeRequest::RetryAfter(int32_t a_lMilliseconds)
{
    // A time of zero or less skips the sleep. When OsUsbWait returns false, it counts as a cancel.
    bool blSlept = !Closing() && (a_lMilliseconds <= 0 || OsUsbWait(a_lMilliseconds, Cancel(), m_posthread));
    // Close, the cancel event and stop are checked again after the sleep, so a cancel set during
    // it wins over the retry.
    if (blSlept && !Closing() && !IsSet(Cancel()) && !StopAsked()) {
        return kIssueAgain;
    }
    OS_LOG(OS_LOGLEVEL_TASK, "usb>>> Cancel received...pipe:%s", m_szPipe);
    // The cancel event is reset on this exit even when the cause was a stop or a close.
    ResetEvent(Cancel());
    return Result(OS_STS_CANCELLED);
}

// A failure with no line of its own, named after the call that met it.
Step PipeRequest::FailedRequest(bool a_blCompletion)
{
    // kFailed makes LocalDeviceIoControl treat the connection as lost.
    OS_LOG(OS_LOGLEVEL_ERROR,
           a_blCompletion ? "usb>>> GetOverlappedResult failed...pipe:%s" : "usb>>> DeviceIoControl failed...pipe:%s",
           m_szPipe);
    return kFailed;
}

Step PipeRequest::OnGeneralFailure(bool a_blCompletion)
{
    // The service retry applies only to failures met at completion, not to a refused submit.
    bool blService = a_blCompletion && m_pod->m_blInService != 0;
    // Only the interrupt pipe retries, and only in the WIA host or in the service; any other
    // general failure counts as a lost connection.
    if (m_eosusbpipe != OS_USBPIPE_INTERRUPT || (!IsWia() && !blService)) {
        return FailedRequest(a_blCompletion);
    }
    OS_LOG(OS_LOGLEVEL_INFO, "usb>>> DeviceIoControl failed...(general failure, retrying)...pipe:%s%s", m_szPipe,
           IsWia() ? " (WHQL)" : "");
    EndPending();
    if (IsWia()) {
        // WIA re-issues after each 100 ms, so repeated failures keep retrying until a cancel, a
        // stop or a close.
        return RetryAfter(kRetryMs);
    }
    // The service waits longer: its interrupt reader retries a device
    // that is still coming back.
    Step step = kIssueAgain;
    // Each RetryAfter only sleeps and checks, so the loop sleeps 50 × 100 ms, about 5 s, before
    // one re-issue; a cancel, stop or close at any step ends it early as cancelled.
    for (int32_t lStep = 0; lStep < kServiceRetrySteps && step.estep == EStep::kIssue; ++lStep) {
        step = RetryAfter(kRetryMs);
    }
    return step;
}

Step PipeRequest::OnAborted(bool a_blCompletion)
{
    // Read pipes return a time-out; other pipes except the interrupt pipe fail with OS_STS_FAIL
    // without dropping the connection.
    if (m_epipeclass == EPipeClass::kRead) {
        OS_LOG(OS_LOGLEVEL_INFO,
               "usb>>> DeviceIoControl failed...(operation aborted)...we're going to treat it like a timeout...pipe:%s",
               m_szPipe);
        EndPending();
        return Result(OS_STS_TIMEOUT);
    }
    if (m_eosusbpipe != OS_USBPIPE_INTERRUPT) {
        OS_LOG(OS_LOGLEVEL_ERROR, "usb>>> DeviceIoControl failed...(operation aborted)...pipe:%s", m_szPipe);
        return Result(OS_STS_FAIL);
    }
    // The interrupt pipe retries after 100 ms; the abort is logged as an error only when the
    // submit itself was refused.
    OS_LOG(a_blCompletion ? OS_LOGLEVEL_INFO : OS_LOGLEVEL_ERROR,
           "usb>>> DeviceIoControl failed...(operation aborted, retrying)...pipe:%s%s", m_szPipe,
           IsWia() ? " (WHQL)" : "");
    EndPending();
    return RetryAfter(kRetryMs);
}

void PipeRequest::DumpBadParameter()
{
    uint32_t u32Count = 0;
    uint32_t u32Error = OsPlatUsbScanResult(m_prequest, &u32Count);
    // The record's error and count are logged in the slots the line names internal and
    // internalhigh; the offsets are always 0.
    void *pvInternal = reinterpret_cast<void *>(static_cast<uintptr_t>(u32Error));
    void *pvInternalHigh = reinterpret_cast<void *>(static_cast<uintptr_t>(u32Count));
    if (m_epipeclass == EPipeClass::kRead || m_epipeclass == EPipeClass::kWrite) {
        OS_LOG(OS_LOGLEVEL_ERROR,
               "m_posusbinfo=%p handle=%p out=%p outsize=%u o.internal=%p o.internalhigh=%p o.offset=%u "
               "o.offsethigh=%u o.event=%p",
               static_cast<void *>(m_posusbinfo), static_cast<void *>(m_pfile), m_pvOut, m_u32Out, pvInternal,
               pvInternalHigh, 0u, 0u, static_cast<void *>(Done()));
        return;
    }
    OS_LOG(OS_LOGLEVEL_ERROR,
           "m_posusbinfo=%p handle=%p ioctl=%x in=%p insize=%u out=%p outsize=%u result=%p o.internal=%p "
           "o.internalhigh=%p o.offset=%u o.offsethigh=%u o.event=%p",
           static_cast<void *>(m_posusbinfo), static_cast<void *>(m_pfile), m_u32Code, m_pvIn, m_u32In, m_pvOut,
           m_u32Out, static_cast<void *>(m_pu32Returned), pvInternal, pvInternalHigh, 0u, 0u,
           static_cast<void *>(Done()));
}

void PipeRequest::DropFile()
{
    OsPlatUsbScanFile *pfile = nullptr;
    {
        // The exchange under the mutex lets only one holder take the file, and only while it is
        // still the one this request used; the close runs after the lock is released.
        std::lock_guard<std::mutex> lock(m_pod->m_mutexPipeFile);
        if (m_pfile != nullptr && m_pfile == m_posusbinfo->apfilePipe[m_eosusbpipe]) {
            pfile = std::exchange(m_posusbinfo->apfilePipe[m_eosusbpipe], nullptr);
        }
    }
    OsPlatUsbScanClose(pfile);
}

// The one table of request errors, for a refused submit and for a failed
// completion alike; the device-file interface hands Windows numbers.
Step PipeRequest::OnError(uint32_t a_u32Error, bool a_blCompletion)
{
    switch (a_u32Error) {
    case OS_PLATUSBSCAN_ERROR_ACCESSDENIED:
        OS_LOG(OS_LOGLEVEL_ERROR, "usb>>> DeviceIoControl failed...(access denied)...pipe:%s", m_szPipe);
        return kFailed;
    case OS_PLATUSBSCAN_ERROR_INVALIDHANDLE:
        OS_LOG(OS_LOGLEVEL_ERROR, "usb>>> DeviceIoControl failed...(invalid handle)...pipe:%s", m_szPipe);
        DropFile();
        return kFailed;
    // A not-ready device is retried after 3 s.
    case kErrorNotReady:
        return RetryAfter(kNotReadyMs);
    case OS_PLATUSBSCAN_ERROR_GENFAILURE:
        return OnGeneralFailure(a_blCompletion);
    case OS_PLATUSBSCAN_ERROR_NOTSUPPORTED:
        OS_LOG(OS_LOGLEVEL_INFO, "usb>>> DeviceIoControl failed...(not supported, this is okay for 1394)...pipe:%d",
               m_eosusbpipe);
        return Result(OS_STS_FAIL);
    case OS_PLATUSBSCAN_ERROR_INVALIDPARAMETER:
        OS_LOG(OS_LOGLEVEL_ERROR, "usb>>> DeviceIoControl failed...(bad parameter)...pipe:%s", m_szPipe);
        DumpBadParameter();
        return kFailed;
    // On the interrupt pipe the first semaphore time-out retries at once and every later one after
    // 100 ms; on other pipes it is a failure.
    case OS_PLATUSBSCAN_ERROR_SEMTIMEOUT:
        if (m_eosusbpipe == OS_USBPIPE_INTERRUPT) {
            OS_LOG(OS_LOGLEVEL_INFO, "usb>>> DeviceIoControl failed...(semaphore timeout, retrying)...pipe:%s",
                   m_szPipe);
            // Once at once; a device that keeps answering so is given a
            // pause between tries rather than a core.
            return RetryAfter(m_u32SemaphoreTimeouts++ == 0 ? 0 : kRetryMs);
        }
        OS_LOG(OS_LOGLEVEL_ERROR, "usb>>> DeviceIoControl failed...(semaphore timeout)...pipe:%s", m_szPipe);
        return kFailed;
    case OS_PLATUSBSCAN_ERROR_ABORTED:
        return OnAborted(a_blCompletion);
    case OS_PLATUSBSCAN_ERROR_NORESOURCES:
        OS_LOG(OS_LOGLEVEL_ERROR, "usb>>> DeviceIoControl failed...(no system resources)...pipe:%s", m_szPipe);
        // Stored with release order for code that reads the flag elsewhere; the request itself
        // still fails.
        m_pod->m_blNoSystemResources.store(1, std::memory_order_release);
        return kFailed;
    default:
        return FailedRequest(a_blCompletion);
    }
}

// A request done: the count to the caller and to the pipe's completion callback.
EOSSTS SuccessExit(COsUsbImpl *a_posusbimpl, int32_t a_eosusbpipe, uint32_t a_u32Count, uint32_t *a_pu32Returned,
                   OsUsbCallback *a_posusbcallback)
{
    OS_LOG_DEBUG(OS_LOGLEVEL_SESSION, "USBXFR: %d", static_cast<int>(a_u32Count));
    // The caller's count is written before the callback, so the callback runs after it has been
    // filled in.
    if (a_pu32Returned != nullptr) {
        *a_pu32Returned = a_u32Count;
    }
    void *pvUser = nullptr;
    // With no IOCOMPLETE function registered for the pipe, success returns here and no callback
    // record is touched.
    if (a_posusbimpl->CallbackEntry(a_eosusbpipe, OS_USBCALLBACK_IOCOMPLETE, &pvUser).pfnCallback == nullptr) {
        return OS_STS_SUCCESS;
    }
    OsUsbImplPod *pod = a_posusbimpl->GetPod();
    OsUsbCallback osusbcallback{};
    OsUsbCallback *posusbcallback = a_posusbcallback;
    // Without a caller record a zeroed local one is used with only its size set. A caller record
    // has its reserved and error fields cleared and the interrupt count set.
    if (posusbcallback == nullptr) {
        posusbcallback = &osusbcallback;
        posusbcallback->sizetSize = sizeof(OsUsbCallback);
    } else {
        posusbcallback->lReserved1 = 0;
        posusbcallback->blError = 0;
        posusbcallback->osusbinterrupt.sizetReturned = a_u32Count;
    }
    posusbcallback->eosusbcallback = OS_USBCALLBACK_IOCOMPLETE;
    posusbcallback->posusb = pod->m_posusb;
    posusbcallback->eosusbpipe = a_eosusbpipe;
    // The pipe's current timeout is read with relaxed order and passed to the callback.
    posusbcallback->lTimeout = pod->m_alTimeout[a_eosusbpipe].load(std::memory_order_relaxed);
    posusbcallback->pvUser = pvUser;
    a_posusbimpl->InvokeCallback(a_eosusbpipe, OS_USBCALLBACK_IOCOMPLETE, posusbcallback);
    return OS_STS_SUCCESS;
}

// The simulation route: the hook answers, and only its success takes the
// success exit; its 5, 7 or 8 reach the caller as they are.
EOSSTS SimulatedRequest(COsUsbImpl *a_posusbimpl, int32_t a_eosusbpipe, uint32_t a_u32Code, void *a_pvIn,
                        uint32_t a_u32In, void *a_pvOut, uint32_t a_u32Out, uint32_t *a_pu32Returned,
                        int32_t a_lTimeout, OsUsbCallback *a_posusbcallback, COsThread *a_posthread)
{
    // An unknown pipe is only logged; it still goes to the hook, whose operation becomes
    // OS_USBIOCTL_CANCELIOCONTROL.
    if (!IsPipe(a_eosusbpipe)) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "usb>>> unrecognized a_eosusbpipe...%d", a_eosusbpipe);
    }
    EOSSTS eossts = a_posusbimpl->SimulationIoctl(OsUsbSimulationOperation(a_eosusbpipe), a_eosusbpipe, a_u32Code,
                                                  a_pvIn, a_u32In, a_pvOut, a_u32Out, a_pu32Returned, a_lTimeout,
                                                  a_posusbcallback, a_posthread);
    if (eossts != OS_STS_SUCCESS) {
        return eossts;
    }
    // The count is read back from the caller's pointer after the hook filled it, or is 0 when
    // there is none.
    return SuccessExit(a_posusbimpl, a_eosusbpipe, a_pu32Returned != nullptr ? *a_pu32Returned : 0, a_pu32Returned,
                       a_posusbcallback);
}

} // namespace

// Reads the 8-byte setup packet as little-endian fields. Example: bytes C0 05 00 01 02 00 10 00
// give direction 1, type 2, bRequest 5, uOffset 256, uIndex 2 and uLength 16. The caller must pass
// 8 readable bytes.
IO_BLOCK_EX OsUsbIoBlockFromSetup(const uint8_t *a_pu8Setup, void *a_pvData)
{
    IO_BLOCK_EX ioblockex{};
    ioblockex.uOffset = static_cast<uint32_t>(a_pu8Setup[2] | (a_pu8Setup[3] << 8));
    ioblockex.uLength = static_cast<uint32_t>(a_pu8Setup[6] | (a_pu8Setup[7] << 8));
    ioblockex.pbyData = static_cast<uint8_t *>(a_pvData);
    ioblockex.uIndex = static_cast<uint32_t>(a_pu8Setup[4] | (a_pu8Setup[5] << 8));
    ioblockex.bRequest = a_pu8Setup[1];
    ioblockex.bmRequestType = static_cast<uint8_t>((a_pu8Setup[0] >> 5) & 0x3);
    ioblockex.fTransferDirectionIn = static_cast<uint8_t>(a_pu8Setup[0] >> 7);
    return ioblockex;
}

int32_t OsUsbSimulationOperation(int32_t a_eosusbpipe)
{
    // The pipe number indexes this table directly, so its order must match the pipe numbering
    // entry for entry; two neighbouring pipes share OS_USBIOCTL_INTERRUPT.
    static const int32_t s_alOperation[] = {
        OS_USBIOCTL_CANCELIOCONTROL, OS_USBIOCTL_BULKIN, OS_USBIOCTL_BULKOUT,   OS_USBIOCTL_CONTROL,
        OS_USBIOCTL_IMAGEFRONT,      OS_USBIOCTL_IMAGEREAR, OS_USBIOCTL_INTERRUPT, OS_USBIOCTL_INTERRUPT,
        OS_USBIOCTL_LOCKIN,          OS_USBIOCTL_LOCKOUT, OS_USBIOCTL_MGRIN,     OS_USBIOCTL_MGROUT,
        OS_USBIOCTL_BULKOUTINTERRUPT};
    return IsPipe(a_eosusbpipe) ? s_alOperation[a_eosusbpipe] : OS_USBIOCTL_CANCELIOCONTROL;
}

void OsUsbPipeFileSet(OsUsbImplPod *a_pod, int32_t a_eosusbpipe, OsPlatUsbScanFile *a_pfile)
{
    std::lock_guard<std::mutex> lock(a_pod->m_mutexPipeFile);
    // Sets the file under the same mutex every submit takes, so a submit sees either the old file
    // or the new one.
    a_pod->m_osusbinfo.apfilePipe[a_eosusbpipe] = a_pfile;
}

OsPlatUsbScanFile *OsUsbPipeFileTake(OsUsbImplPod *a_pod, int32_t a_eosusbpipe)
{
    std::lock_guard<std::mutex> lock(a_pod->m_mutexPipeFile);
    // Leaves null behind, so a later submit on the pipe fails as an invalid handle and its request
    // ends with a lost connection.
    return std::exchange(a_pod->m_osusbinfo.apfilePipe[a_eosusbpipe], nullptr);
}

EOSSTS COsUsbImpl::LocalDeviceIoControl(int32_t a_eosusbpipe, uint32_t a_u32Code, void *a_pvIn, uint32_t a_u32In,
                                        void *a_pvOut, uint32_t a_u32Out, uint32_t *a_pu32Returned,
                                        int32_t a_lTimeout, OsUsbCallback *a_posusbcallback, COsThread *a_posthread,
                                        void *, bool a_blRead)
{
    if (m_posusbimplpod == nullptr) {
        return OS_STS_FAIL;
    }
    // Built before the try, so the catch can still cancel a submitted request.
    PipeRequest piperequest(this, a_eosusbpipe, a_u32Code, a_pvIn, a_u32In, a_pvOut, a_u32Out, a_pu32Returned,
                            a_lTimeout, a_posusbcallback, a_posthread);
    try {
        // Simulation skips PipeRequest entirely; the request built above never submits, so
        // EndPending in the catch does nothing for it.
        if (m_posusbimplpod->m_blSimulation != 0) {
            return SimulatedRequest(this, a_eosusbpipe, a_u32Code, a_pvIn, a_u32In, a_pvOut, a_u32Out,
                                    a_pu32Returned, a_lTimeout, a_posusbcallback, a_posthread);
        }
        Step step = piperequest.Run();
        // Runs after every Run, so no record is left submitted into the caller's buffer once the
        // call returns.
        piperequest.EndPending();
        if (step.estep == EStep::kSuccess) {
            return SuccessExit(this, a_eosusbpipe, piperequest.Count(), a_pu32Returned, a_posusbcallback);
        }
        if (step.estep == EStep::kFailure) {
            // Reports the connection lost, passing !a_blRead as its last argument.
            OsUsbConnectionLost(this, false, false, !a_blRead);
            return OS_STS_DISCONNECTED;
        }
        return step.eossts;
    } catch (...) {
        piperequest.EndPending();
        OS_LOG(OS_LOGLEVEL_ERROR, "usb>>> LocalDeviceIoControl exception...pipe:%s", OsUsbPipeName(a_eosusbpipe));
        return OS_STS_DISCONNECTED;
    }
}

EOSSTS COsUsbImpl::SimulationIoctl(int32_t a_eosusbioctl, int32_t a_eosusbpipe, uint32_t a_u32Code, void *a_pvIn,
                                   uint32_t a_u32In, void *a_pvOut, uint32_t a_u32Out, uint32_t *a_pu32Returned,
                                   int32_t a_lTimeout, OsUsbCallback *a_posusbcallback, COsThread *a_posthread)
{
    int32_t blCancel = 0;
    // Codes 0, wait-on-device-event and send-USB-request go to the hook with cancel 0; cancel-io
    // goes with cancel 1. Reset and set-timeout are answered here, and other codes fail.
    switch (a_u32Code) {
    case 0:
    case OS_PLATUSBSCAN_WAITONDEVICEEVENT:
    case OS_PLATUSBSCAN_SENDUSBREQUEST:
        break;
    case OS_PLATUSBSCAN_CANCELIO:
        blCancel = 1;
        break;
    case OS_PLATUSBSCAN_RESETPIPE:
    case OS_PLATUSBSCAN_SETTIMEOUT:
        if (a_pvOut != nullptr) {
            // Example: an out size of 16 zeroes 4 bytes but reports a count of 16.
            memset(a_pvOut, 0, std::min<uint32_t>(a_u32Out, sizeof(uint32_t)));
        }
        if (a_pu32Returned != nullptr) {
            *a_pu32Returned = a_pvOut != nullptr ? a_u32Out : 0;
        }
        return OS_STS_SUCCESS;
    default:
        OS_LOG(OS_LOGLEVEL_ERROR, "usb>>> unexpected IOCTL...%d on pipe %d", static_cast<int>(a_u32Code),
               a_eosusbpipe);
        return OS_STS_FAIL;
    }
    PFNOSUSBIOHOOK pfnHook = CallbackEntry(a_eosusbpipe, OS_USBCALLBACK_IOHOOK).pfnHook;
    if (pfnHook == nullptr) {
        OS_LOG(OS_LOGLEVEL_ERROR, "usb>>> no simulation hook...pipe:%d", a_eosusbpipe);
        return OS_STS_FAIL;
    }
    return static_cast<EOSSTS>(pfnHook(a_eosusbioctl, blCancel, a_pvIn, a_u32In, a_pvOut, a_u32Out, a_pu32Returned,
                                       a_lTimeout, a_posusbcallback, a_posthread));
}

namespace {

// The reset's direction for a pipe under the mode, 0 for none.
uint32_t ResetTypeFor(int32_t a_eosusbpipe, int32_t a_lMode, uint32_t a_u32PipeFlags)
{
    // Mode 1 resets only the lock pipes, mode 2 only the other pipes, and any other mode resets
    // both.
    bool blAll = a_lMode != 1;
    bool blLock = a_lMode != 2;
    constexpr uint32_t kIn = READ_DATA_PIPE;
    constexpr uint32_t kOut = WRITE_DATA_PIPE;
    switch (a_eosusbpipe) {
    case OS_USBPIPE_BULKIN:
    case OS_USBPIPE_IMAGEFRONT:
    case OS_USBPIPE_IMAGEREAR:
    case OS_USBPIPE_MGRIN:
        return blAll ? kIn : 0;
    case OS_USBPIPE_BULKOUT:
    case OS_USBPIPE_MGROUT:
    case OS_USBPIPE_BULKOUTINTERRUPT:
        return blAll ? kOut : 0;
    case OS_USBPIPE_LOCKIN:
        return blLock ? kIn : 0;
    case OS_USBPIPE_LOCKOUT:
        return blLock ? kOut : 0;
    case OS_USBPIPE_INTERRUPT:
        // The interrupt pipe is reset only when it was opened as bulk-interrupt, and then as a
        // read pipe.
        return blAll && (a_u32PipeFlags & OS_USBPIPEFLAGS_BULKINTERRUPT) != 0 ? kIn : 0;
    default:
        return 0;
    }
}

} // namespace

EOSSTS COsUsbImpl::UsbResetAll(int32_t a_lMode)
{
    OS_LOG(OS_LOGLEVEL_TASK, "usb>>> COsUsbImpl::UsbResetAll...%d", a_lMode);
    OsUsbInfo *posusbinfo = m_posusbimplpod != nullptr ? m_posusbimplpod->m_posusbinfo : nullptr;
    // Only sessions on the USB wire reset; every other case, and an absent session record, report
    // success.
    if (posusbinfo == nullptr || posusbinfo->osusbfind.eosusbwire != OS_USBWIRE_USB) {
        return OS_STS_SUCCESS;
    }
    if (OsCfgLong(OS_CFGTAG_FORCEUSBRESET, 0, 10) == 0) {
        OS_LOG(OS_LOGLEVEL_TASK, "usb>>> IOCTL_RESET_PIPE is disabled (returning success and continuing)...");
        return OS_STS_SUCCESS;
    }
    // Pipes with no file are skipped. Each failure is only logged, and the method always returns
    // success.
    for (int32_t lPipe = OS_USBPIPE_BULKIN; lPipe <= OS_USBPIPE_BULKOUTINTERRUPT; ++lPipe) {
        if (posusbinfo->apfilePipe[lPipe] == nullptr) {
            continue;
        }
        if (lPipe == OS_USBPIPE_BULKINTERRUPT) {
            OS_LOG(OS_LOGLEVEL_ERROR, "usb>>> unrecognized pipe...%d", lPipe);
            continue;
        }
        uint32_t u32Type = ResetTypeFor(lPipe, a_lMode, m_posusbimplpod->m_osusbopen.osusbopenpipe[lPipe].u32PipeFlags);
        if (u32Type == 0) {
            continue;
        }
        // Each reset is a full LocalDeviceIoControl call with a 1 s limit and the direction as
        // input, so a failed reset can still mark the connection lost.
        if (LocalDeviceIoControl(lPipe, OS_PLATUSBSCAN_RESETPIPE, &u32Type, sizeof(u32Type), nullptr, 0, nullptr,
                                 kResetTimeoutMs, nullptr, nullptr, nullptr, true) != OS_STS_SUCCESS) {
            OS_LOG(OS_LOGLEVEL_TASK, "usb>>> IOCTL_RESET_PIPE failed...%d", lPipe);
        }
    }
    return OS_STS_SUCCESS;
}
