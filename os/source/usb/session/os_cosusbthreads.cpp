/*
 * Runs a USB session's worker threads. The interrupt thread sleeps until a request is posted. It
 * then takes the request, pauses the pipe's sharers through RemoteControl, answers the poster
 * through m_hInterruptReply, and reads device events over USB or framed over a socket until a
 * cancel, a stop or an error, resuming the sharers when it is done. The device monitors (USB and
 * WIA host) poll once a second to take the session off line and bring it back, and relay pnp.list
 * changes. StartSessionThreads starts the presence watch or the monitor first, then the interrupt
 * thread. StopSessionThreads waits out a connection change, then stops the interrupt thread before
 * the monitor.
 */
#include "os_cosusbthreads.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <strings.h>

#include "event.h"
#include "handle.h"
#include "os_coscfg.h"
#include "os_coscfginfo.h"
#include "os_coscfgswitch.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cossocket.h"
#include "os_cossync.h"
#include "os_costhread.h"
#include "os_cosfile.h"
#include "os_cosfileops.h"
#include "os_cosfilepath.h"
#include "perfcounter.h"
#include "stillimage.h"
#include "usbscan.h"
#include "usb/devicelist/os_cosdevicelist.h"
#include "usb/devicelist/os_cosusbpnplist.h"
#include "usb/devicelist/os_cosusbprobe.h"
#include "usb/session/os_cosusb.h"
#include "usb/session/os_cosusbconnection.h"
#include "usb/session/os_cosusbdeviceconfig.h"
#include "usb/session/os_cosusbimpl.h"
#include "usb/session/os_cosusbnetsock.h"
#include "usb/session/os_cosusbnew.h"
#include "usb/session/os_cosusbpolicy.h"
#include "usb/session/os_cosusbwait.h"

// Read when a USB monitor opens its watch and handed to OsPlatStillImageWatchCreate.
std::atomic<OsPlatEvent *> g_peventOsUsbMonitorWatchFake{nullptr};

namespace {

// How long a stop waits for the interrupt or monitor thread to end.
constexpr int32_t kThreadStopMs = 70000;
// How long StartInterruptThread waits for the new thread to mark itself started.
constexpr int32_t kStartWaitMs = 5000;
// Poll interval of the interrupt thread while the device is off line.
constexpr int32_t kOfflinePollMs = 500;
// Length of each monitor pass, and the extra wait before a probe.
constexpr int32_t kMonitorPassMs = 1000;
// The off-line monitor probes no sooner than this long after the removal time in m_tRemoved.
constexpr int64_t kRemovedDelayMs = 5000;
// The dump line holds "USBINT:" (7 characters), " xx" for each byte and a terminator, hence 8 +
// 69*3 bytes.
constexpr uint32_t kDumpBytes = 69;
constexpr uint16_t kNetVersion = OS_USBNETHEADER_VERSION;
constexpr uint32_t kHeaderSize = OS_USBNETHEADER_SIZE;
// The payload beyond the caller's buffer is read and dropped in pieces of this size.
constexpr uint32_t kDrainChunk = 512;
// The platform info value for which StartMonitorThread starts no monitor.
constexpr int32_t kPlatformNoMonitor = 3;

// Any stop mode other than run counts as a request to stop.
bool StopAsked(COsThread *a_posthread)
{
    return a_posthread->GetStopMode() != OS_THREADSTOPMODE_RUN;
}

// Nonzero once the session is closing; every wait loop here checks it.
bool Closing(const OsUsbImplPod *a_pod)
{
    return a_pod->m_vblIsClosing.load(std::memory_order_acquire) != 0;
}

// The thread has run (or ended): whoever started it stops waiting.
void MarkStarted(OsUsbImplPod *a_pod)
{
    // The flag is stored before the event is set. The starter loops on the flag, so an event that
    // comes early or is missed costs only a wait. With no event, the flag alone tells.
    a_pod->m_blInterruptStarted.store(1, std::memory_order_release);
    if (a_pod->m_hInterruptReply != nullptr) {
        OsPlatHandleSetEvent(a_pod->m_hInterruptReply);
    }
}

// The poster waits for this: 0 the request is served, 1 refused.
void Reply(OsUsbImplPod *a_pod, EOSSTS a_eossts)
{
    // The status is stored before the event is set, so the poster reads it once it wakes.
    a_pod->m_lInterruptReply.store(a_eossts, std::memory_order_release);
    if (a_pod->m_hInterruptReply != nullptr) {
        OsPlatHandleSetEvent(a_pod->m_hInterruptReply);
    }
}

// A cleared record with what every sender fills, and the sender's own
// fields, to the callback registered for the pipe and kind, if one is.
void Notify(COsUsbImpl *a_posusbimpl, int32_t a_eosusbpipe, int32_t a_eosusbcallback,
            const std::function<void(OsUsbCallback &)> &a_fnFill)
{
    // With no callback registered for the pipe and kind, nothing is built and a_fnFill never runs.
    void *pvUser = nullptr;
    if (a_posusbimpl->CallbackEntry(a_eosusbpipe, a_eosusbcallback, &pvUser).pfnCallback == nullptr) {
        return;
    }
    OsUsbCallback osusbcallback{};
    osusbcallback.sizetSize = sizeof(osusbcallback);
    osusbcallback.eosusbpipe = a_eosusbpipe;
    osusbcallback.eosusbcallback = a_eosusbcallback;
    osusbcallback.pvUser = pvUser;
    osusbcallback.posusb = a_posusbimpl->GetPod()->m_posusb;
    // The sender's own fields go in after the common ones.
    a_fnFill(osusbcallback);
    a_posusbimpl->InvokeCallback(a_eosusbpipe, a_eosusbcallback, &osusbcallback);
}

// Reads until the buffer is full; *a_pu32Got says how far it came.
EOSSTS ReadFull(PFNOSUSBFRAMEREAD a_pfnRead, void *a_pvSource, uint8_t *a_pu8Buffer, uint32_t a_u32Size,
                uint32_t *a_pu32Got)
{
    *a_pu32Got = 0;
    while (*a_pu32Got < a_u32Size) {
        uint32_t u32Left = a_u32Size - *a_pu32Got;
        uint32_t u32Read = 0;
        // Each round asks only for what is still missing, at the point reached so far.
        EOSSTS eossts = a_pfnRead(a_pvSource, a_pu8Buffer + *a_pu32Got, u32Left, &u32Read);
        if (eossts != OS_STS_SUCCESS) {
            return eossts;
        }
        // Every round brings a byte at least, so the rounds are bounded.
        if (u32Read == 0 || u32Read > u32Left) {
            return OS_STS_FAIL;
        }
        *a_pu32Got += u32Read;
    }
    return OS_STS_SUCCESS;
}

// A read that stops inside a frame leaves the stream out of step: what
// follows is no header, so even a time-out there fails the frame.
EOSSTS InsideFrame(EOSSTS a_eossts)
{
    return a_eossts == OS_STS_TIMEOUT ? OS_STS_FAIL : a_eossts;
}

// Carries the socket, its time-out and the thread through the void pointer that SocketRead
// receives.
struct SocketSource {
    COsSocket *posocket;
    int32_t lTimeout;
    COsThread *posthread;
};

EOSSTS SocketRead(void *a_pvSource, void *a_pvBuffer, uint32_t a_u32Size, uint32_t *a_pu32Read)
{
    auto *psource = static_cast<SocketSource *>(a_pvSource);
    return psource->posocket->Read(a_pvBuffer, a_u32Size, a_pu32Read, psource->lTimeout, 0, psource->posthread,
                                   nullptr, false);
}

// What a serving interrupt thread does after a read.
enum class ENext { kRead, kSleep, kExit };

// One interrupt thread's state: the session's record as it was at the
// start (its pause objects and cancel event), the request being served
// and whether this thread holds the pause of the pipe's sharers.
class InterruptRun {
public:
    // Only stores the pointers; Begin copies the session's record.
    InterruptRun(COsUsbImpl *a_posusbimpl, COsThread *a_posthread)
        : m_posusbimpl(a_posusbimpl), m_pod(a_posusbimpl->GetPod()), m_posthread(a_posthread)
    {
    }

    // RunInterrupt calls Begin once, then Sleep, Take and a read method in a loop, and Exit last.
    bool Begin();
    bool Sleep();
    bool Take();
    ENext ReadUsb();
    ENext ReadSocket();
    EOSSTS Exit();

private:
    ENext Offline();
    ENext Cancelled(const char *a_szLine, bool a_blResume);
    ENext Stop();
    ENext End(EOSSTS a_eossts);
    EOSSTS ReadNet(uint32_t *a_pu32Returned);
    EOSSTS ReadAttempt(uint32_t *a_pu32Returned);
    // Ends the thread after this read, with the status.
    EOSSTS Fatal(EOSSTS a_eossts)
    {
        // ReadSocket checks m_blEnd after each ReadNet and ends with this status.
        // Fatal(OS_STS_SUCCESS) therefore ends the thread without an error record.
        m_blEnd = true;
        m_eosstsExit = a_eossts;
        return a_eossts;
    }
    void Resume();
    void Served();
    void Dump(uint32_t a_u32Count);
    void SendRecord(bool a_blError, int32_t a_lTimeout, uint32_t a_u32Count);
    void EndRequest();
    // The interrupt pipe's cancel event, taken from the copy made in Begin.
    OsPlatHandle *Cancel() const { return m_osusbinfo.ahCancel[OS_USBPIPE_INTERRUPT]; }

    COsUsbImpl *m_posusbimpl;
    OsUsbImplPod *m_pod;
    COsThread *m_posthread;
    // A copy taken in Begin; RemoteControl is handed this copy.
    OsUsbInfo m_osusbinfo{};
    // A copy of the posted request, taken in Take.
    OsUsbInterrupt m_osusbinterrupt{};
    // True from a successful PAUSE until RESUME. A pause kept after one request is reused by the
    // next Take.
    bool m_blPaused = false;
    bool m_blEnd = false;
    EOSSTS m_eosstsExit = OS_STS_SUCCESS;
};

bool InterruptRun::Begin()
{
    // The record is copied before any check, so Cancel() is valid even when Begin fails.
    m_osusbinfo = *m_pod->m_posusbinfo;
    // StartInterruptThread sets this pipe. On failure RunInterrupt goes straight to Exit, which
    // also marks the thread started.
    if (m_pod->m_osusbinterrupt.eosusbpipe != OS_USBPIPE_INTERRUPT) {
        OS_LOG(OS_LOGLEVEL_ERROR, "usb>>> OsUsbInterrupt not set properly...");
        return false;
    }
    // Releases StartInterruptThread, which waits for this mark.
    MarkStarted(m_pod);
    return true;
}

// Asleep until a request is posted; false once the thread is to end.
bool InterruptRun::Sleep()
{
    // The flag is 0 while the thread sleeps and again after each request ends; it is 1 while the
    // thread is awake.
    std::atomic<uint8_t> &blAwake = m_pod->m_ablAwake[OS_USBPIPE_INTERRUPT];
    if (!StopAsked(m_posthread)) {
        OS_LOG(OS_LOGLEVEL_TASK, "usb>>> InterruptThread going to sleep...");
        blAwake.store(0, std::memory_order_release);
        m_posthread->WaitForStop(-1);
        blAwake.store(1, std::memory_order_release);
        OS_LOG(OS_LOGLEVEL_TASK, "usb>>> InterruptThread waking up...");
    }
    // After waking, closing or a stop wins over any posted request.
    if (Closing(m_pod) || StopAsked(m_posthread)) {
        OS_LOG(OS_LOGLEVEL_TASK, "usb>>> InterruptThread being asked to stop...%d",
               m_pod->m_vblIsClosing.load(std::memory_order_acquire));
        return false;
    }
    return true;
}

// Takes the posted request and pauses the pipe's sharers; the poster
// learns either way.
bool InterruptRun::Take()
{
    // The request is copied, so this request is served with the values it had when taken.
    m_osusbinterrupt = m_pod->m_osusbinterrupt;
    // A wrong pipe, no buffer or a zero size is refused. The poster gets 1 and the thread goes
    // back to sleep.
    if (m_osusbinterrupt.eosusbpipe != OS_USBPIPE_INTERRUPT || m_osusbinterrupt.pvData == nullptr ||
        m_osusbinterrupt.sizetData == 0) {
        OS_LOG(OS_LOGLEVEL_ERROR, "usb>>> the OsUsbInterrupt structure has invalid data in it...(%d!=%d %p %d)",
               m_osusbinterrupt.eosusbpipe, OS_USBPIPE_INTERRUPT, m_osusbinterrupt.pvData,
               static_cast<int>(m_osusbinterrupt.sizetData));
        Reply(m_pod, OS_STS_FAIL);
        return false;
    }
    // The sharers are paused once; a pause kept from an earlier request is not taken again.
    if (!m_blPaused) {
        if (m_posusbimpl->RemoteControl(&m_osusbinfo, OS_USBPIPE_INTERRUPT, OS_USBREMOTECONTROL_PAUSE) !=
            OS_STS_SUCCESS) {
            OS_LOG(OS_LOGLEVEL_ERROR, "usb>>> RemoteControl(pause) failed...");
            Reply(m_pod, OS_STS_FAIL);
            return false;
        }
        m_blPaused = true;
    }
    // Marked running before the reply, so a cancel sent after the poster learns of success finds a
    // running request.
    m_pod->m_blInterruptRunning.store(1, std::memory_order_release);
    if (Cancel() != nullptr) {
        // Clears a cancel left over from an earlier request, so it does not end this one at once.
        OsPlatHandleResetEvent(Cancel());
    }
    Reply(m_pod, OS_STS_SUCCESS);
    return true;
}

void InterruptRun::Resume()
{
    // The RESUME result is not checked; the flag is cleared either way.
    if (m_blPaused) {
        m_posusbimpl->RemoteControl(&m_osusbinfo, OS_USBPIPE_INTERRUPT, OS_USBREMOTECONTROL_RESUME);
        m_blPaused = false;
    }
}

void InterruptRun::Dump(uint32_t a_u32Count)
{
    // Dumps only when debug logging is on.
    if (g_poslog == nullptr || g_poslog->IsDebug() == 0) {
        return;
    }
    // Shows the smallest of the count, the buffer size, 69 and the display length (a negative
    // length counts as 0). For example, a count of 100 with an 8-byte buffer shows 8 bytes.
    uint32_t u32Bytes = std::min({a_u32Count, m_osusbinterrupt.sizetData, kDumpBytes});
    u32Bytes = std::min<uint32_t>(u32Bytes, static_cast<uint32_t>(std::max(0, g_poslog->GetDisplayLength())));
    char szLine[8 + kDumpBytes * 3];
    size_t sizetUsed = static_cast<size_t>(snprintf(szLine, sizeof(szLine), "USBINT:"));
    const auto *pu8Data = static_cast<const uint8_t *>(m_osusbinterrupt.pvData);
    for (uint32_t u32 = 0; u32 < u32Bytes; ++u32) {
        sizetUsed += static_cast<size_t>(
            snprintf(szLine + sizetUsed, sizeof(szLine) - sizetUsed, " %02x", static_cast<unsigned>(pu8Data[u32])));
    }
    OS_LOG(OS_LOGLEVEL_TASK, "%s", szLine);
}

void InterruptRun::SendRecord(bool a_blError, int32_t a_lTimeout, uint32_t a_u32Count)
{
    Notify(m_posusbimpl, OS_USBPIPE_INTERRUPT, OS_USBCALLBACK_IOCOMPLETE, [&](OsUsbCallback &a_osusbcallback) {
        a_osusbcallback.lTimeout = a_lTimeout;
        a_osusbcallback.blError = a_blError ? 1 : 0;
        a_osusbcallback.osusbinterrupt.pvData = m_osusbinterrupt.pvData;
        a_osusbcallback.osusbinterrupt.sizetReturned = a_u32Count;
    });
}

// Logs the line, resumes the sharers when asked, ends the request and sends the thread back to
// sleep.
ENext InterruptRun::Cancelled(const char *a_szLine, bool a_blResume)
{
    OS_LOG(OS_LOGLEVEL_TASK, "%s", a_szLine);
    if (a_blResume) {
        Resume();
    }
    Served();
    return ENext::kSleep;
}

// The request ends; the thread takes the next one from here, so a client
// whose cancel saw the end may post it at once.
void InterruptRun::Served()
{
    // The thread counts as asleep before the request's running flag is cleared.
    m_pod->m_ablAwake[OS_USBPIPE_INTERRUPT].store(0, std::memory_order_release);
    EndRequest();
}

// Under the word a network cancel checks and cancels under, so that a
// cancel reaches a running request or none.
void InterruptRun::EndRequest()
{
    // The spin word makes the running flag and the cancel flag change together.
    OsSyncSpinLock(&m_pod->m_u32InterruptSpin);
    m_pod->m_blInterruptRunning.store(0, std::memory_order_release);
    // A cancel pending for this request does not carry over to the next.
    m_pod->m_blInterruptCancel.store(0);
    OsSyncSpinUnlock(&m_pod->m_u32InterruptSpin);
}

ENext InterruptRun::Stop()
{
    OS_LOG(OS_LOGLEVEL_TASK, "usb>>> InterruptThread being asked to stop...");
    return End(OS_STS_SUCCESS);
}

ENext InterruptRun::End(EOSSTS a_eossts)
{
    m_eosstsExit = a_eossts;
    return ENext::kExit;
}

ENext InterruptRun::ReadUsb()
{
    while (!StopAsked(m_posthread)) {
        OsUsbCallback osusbcallback{};
        osusbcallback.sizetSize = sizeof(osusbcallback);
        osusbcallback.osusbinterrupt = m_osusbinterrupt;
        // Zeroed before each wait, so bytes left from an earlier event do not remain in the
        // buffer.
        memset(m_osusbinterrupt.pvData, 0, m_osusbinterrupt.sizetData);
        uint32_t u32Returned = 0;
        EOSSTS eossts = m_posusbimpl->LocalDeviceIoControl(
            OS_USBPIPE_INTERRUPT, OS_PLATUSBSCAN_WAITONDEVICEEVENT, m_osusbinterrupt.pvCommand,
            m_osusbinterrupt.sizetCommand, m_osusbinterrupt.pvData, m_osusbinterrupt.sizetData, &u32Returned, -1,
            &osusbcallback, m_posthread, nullptr, true);
        ENext enext = ENext::kRead;
        switch (eossts) {
        case OS_STS_SUCCESS:
            // On success the bytes are only logged here, and the loop waits for the next event.
            Dump(u32Returned);
            break;
        case OS_STS_TIMEOUT:
            break;
        case OS_STS_CANCELLED:
            // Resumes the sharers only when the WHQL setting is 0. Otherwise the pause is kept for
            // the next request.
            return Cancelled("usb>>> InterruptThread canceled...",
                             OsCfgLong(OS_CFGTAG_APPLICATIONWHQL, 0, 10) == 0);
        case OS_STS_DISCONNECTED:
            // Offline returns kRead once the device is back, and reading goes on.
            enext = Offline();
            break;
        default:
            // Any other status ends the thread, and Exit sends the error record.
            OS_LOG(OS_LOGLEVEL_ERROR, "usb>>> InterruptThread unknown error...%d", eossts);
            return End(eossts);
        }
        if (enext != ENext::kRead) {
            return enext;
        }
    }
    return Stop();
}

// The device went: wait until it is back and ready, or the request is
// cancelled, or the session closes.
ENext InterruptRun::Offline()
{
    OS_LOG(OS_LOGLEVEL_ERROR, "usb>>> InterruptThread offline...");
    // Only tells the log whether at least one poll passed: 0 on the first check, OS_STS_TIMEOUT
    // after.
    int32_t lWait = OS_STS_SUCCESS;
    for (;;) {
        // A closing session ends the thread rather than the request.
        if (Closing(m_pod)) {
            return Stop();
        }
        // Back on line counts only once the device is both added and ready.
        if (OsUsbInfoConnection(m_pod->m_posusbinfo) == OS_USBCONNECTION_ADDED &&
            m_pod->m_blDeviceIsReady.load(std::memory_order_acquire) != 0) {
            OS_LOG(OS_LOGLEVEL_ERROR, "usb>>> InterruptThread online again...%d", lWait);
            return ENext::kRead;
        }
        // No cancel event, or a 500 ms wait that returns false, leaves the loop and ends the
        // request as cancelled. Otherwise the device is checked again.
        if (Cancel() == nullptr || !OsUsbWait(kOfflinePollMs, Cancel(), m_posthread)) {
            break;
        }
        lWait = OS_STS_TIMEOUT;
    }
    OS_LOG(OS_LOGLEVEL_ERROR, "usb>>> InterruptThread canceled while offline...");
    // The cancel event is reset after the resume, so it does not end the next request.
    Resume();
    if (Cancel() != nullptr) {
        OsPlatHandleResetEvent(Cancel());
    }
    Served();
    return StopAsked(m_posthread) ? Stop() : ENext::kSleep;
}

ENext InterruptRun::ReadSocket()
{
    while (!StopAsked(m_posthread)) {
        uint32_t u32Returned = 0;
        EOSSTS eossts = ReadNet(&u32Returned);
        // m_blEnd is checked before the status. A Fatal ends the thread even with a success
        // status, such as when no socket can be had.
        if (m_blEnd) {
            return End(m_eosstsExit);
        }
        // The time-out is read fresh on each round, for the log and the record.
        int32_t lTimeout = m_pod->m_alTimeout[OS_USBPIPE_INTERRUPT].load(std::memory_order_relaxed);
        switch (eossts) {
        case OS_STS_SUCCESS:
            OS_LOG_DEBUG(OS_LOGLEVEL_TASK, "USBINT:");
            // Each frame read goes to the client as an I/O-complete record with its byte count,
            // then to the ioctl trace.
            SendRecord(false, lTimeout, u32Returned);
            OS_LOG_DEBUG(OS_LOGLEVEL_SESSION, "USBXFR: %d", static_cast<int>(u32Returned));
            m_posusbimpl->TraceIoctl(2, OS_USBIOCTL_INTERRUPT, m_osusbinterrupt.pvCommand,
                                     m_osusbinterrupt.sizetCommand, m_osusbinterrupt.pvData,
                                     m_osusbinterrupt.sizetData, &u32Returned, 0);
            break;
        case OS_STS_TIMEOUT:
            // No event within the time-out is no sign the device went.
            OS_LOG(OS_LOGLEVEL_TASK, "usb>>> BULKIN timeout...%d %d", OS_STS_TIMEOUT, lTimeout);
            break;
        case OS_STS_CANCELLED:
            OS_LOG(OS_LOGLEVEL_TASK, "usb>>> BULKIN cancelled...%d", OS_STS_CANCELLED);
            // A socket cancel always resumes the sharers.
            return Cancelled("usb>>> InterruptThread canceled...", true);
        default:
            OS_LOG(OS_LOGLEVEL_TASK, "usb>>> BULKIN failed...%d", eossts);
            // Any other status ends the thread, and Exit sends the error record.
            return End(eossts);
        }
    }
    return Stop();
}

// One read of the interrupt pipe: the simulation's hook, or frames from
// the pipe's socket in as many attempts as its retry setting asks; a
// device that does not answer is reported removed before each retry.
EOSSTS InterruptRun::ReadNet(uint32_t *a_pu32Returned)
{
    // The simulation's count is capped at the buffer size.
    if (m_pod->m_blSimulation != 0) {
        EOSSTS eossts = m_posusbimpl->SimulationIoctl(
            OS_USBIOCTL_INTERRUPT, OS_USBPIPE_INTERRUPT, 0, m_osusbinterrupt.pvCommand, m_osusbinterrupt.sizetCommand,
            m_osusbinterrupt.pvData, m_osusbinterrupt.sizetData, a_pu32Returned, 0, nullptr, nullptr);
        *a_pu32Returned = std::min(*a_pu32Returned, m_osusbinterrupt.sizetData);
        return eossts;
    }
    // At least one attempt is made. For example, a setting of 0 gives 1 attempt and a setting of 3
    // gives up to 3.
    int32_t lAttempts = std::max(1, m_pod->m_aosusbretry[OS_USBPIPE_INTERRUPT].lAttempts.load());
    for (int32_t lAttempt = 1; lAttempt <= lAttempts; ++lAttempt) {
        if (lAttempts > 1) {
            OS_LOG(OS_LOGLEVEL_INFO, "usb>>> attempt %d of %d", lAttempt, lAttempts);
        }
        EOSSTS eossts = ReadAttempt(a_pu32Returned);
        // Only OS_STS_FAIL and OS_STS_DISCONNECTED are retried. Success, a time-out, a cancel,
        // other errors and a Fatal return at once.
        if (m_blEnd || (eossts != OS_STS_FAIL && eossts != OS_STS_DISCONNECTED)) {
            return eossts;
        }
        // A disconnect while a network cancel is pending counts as the cancel, and the device is
        // not marked removed.
        if (eossts == OS_STS_DISCONNECTED && m_pod->m_blInterruptCancel.load() != 0) {
            return OS_STS_CANCELLED;
        }
        // Also runs after the last attempt. With 2 failing attempts the order is: removed, retry,
        // removed, then OS_STS_DISCONNECTED, which ReadSocket treats as an error that ends the
        // thread.
        m_posusbimpl->OsUsbSetConnection(OS_USBCONNECTION_REMOVED, true, false, false);
    }
    return OS_STS_DISCONNECTED;
}

EOSSTS InterruptRun::ReadAttempt(uint32_t *a_pu32Returned)
{
    // With no socket, the socket and the device lock are opened, then the socket is looked up
    // again.
    COsUsbNetSocket socket(m_pod, OS_USBPIPE_INTERRUPT);
    if (!socket) {
        EOSSTS eossts = m_posusbimpl->OpenSocketAndDeviceLock(nullptr, true, false);
        if (eossts != OS_STS_SUCCESS) {
            return eossts;
        }
        socket = COsUsbNetSocket(m_pod, OS_USBPIPE_INTERRUPT);
        if (!socket) {
            OS_LOG(OS_LOGLEVEL_ERROR, "usb>>> the interrupt pipe has no socket...");
            // Still no socket after a successful open: the thread ends without an error record.
            return Fatal(OS_STS_SUCCESS);
        }
    }
    // A peer with another frame version ends the thread with an error.
    if (m_pod->m_u16NetVersion != kNetVersion) {
        OS_LOG(OS_LOGLEVEL_ERROR, "usb>>> unsupported version...%d", m_pod->m_u16NetVersion);
        return Fatal(OS_STS_FAIL);
    }
    // The time-out in force at the start of the attempt holds for every read of the frame.
    SocketSource source{socket.Get(),
                        m_pod->m_alTimeout[OS_USBPIPE_INTERRUPT].load(std::memory_order_relaxed), m_posthread};
    return OsUsbReadInterruptFrame(SocketRead, &source, m_osusbinterrupt.pvData, m_osusbinterrupt.sizetData,
                                   a_pu32Returned);
}

EOSSTS InterruptRun::Exit()
{
    // Every way out resumes the sharers and ends the request first. An error record goes out only
    // when the exit status is not success.
    Resume();
    EndRequest();
    if (m_eosstsExit != OS_STS_SUCCESS) {
        SendRecord(true, 0, 0);
    }
    m_pod->m_ablAwake[OS_USBPIPE_INTERRUPT].store(0, std::memory_order_release);
    // Marked again, so a starter still waiting stops waiting even when the thread ends early.
    MarkStarted(m_pod);
    OS_LOG(OS_LOGLEVEL_TASK, "usb>>> InterruptThread exiting...");
    return m_eosstsExit;
}

// Serves requests one after the other until the thread is to end.
EOSSTS RunInterrupt(InterruptRun &a_run, ENext (InterruptRun::*a_pfnRead)())
{
    // A Begin that fails skips serving, but Exit still runs.
    if (!a_run.Begin()) {
        return a_run.Exit();
    }
    while (a_run.Sleep()) {
        // A refused Take or a read that returns kSleep goes back to Sleep; only kExit leaves the
        // loop.
        if (a_run.Take() && (a_run.*a_pfnRead)() == ENext::kExit) {
            break;
        }
    }
    return a_run.Exit();
}

// The change text buffer is 64 KiB; Poll gets one byte less and the last byte is forced to a
// terminator.
constexpr size_t kPnpListText = 65536;
constexpr size_t kEntrySize = 4096;
// The WIA monitor relays pnp.list changes only once this long has passed since it started.
constexpr int64_t kWiaRelayAfterMs = 30000;

// Frees memory from OsMemAlloc; used as the unique_ptr deleter.
void FreeText(char *a_psz)
{
    OsMemFree(a_psz, __FILE__, __LINE__, 0);
}

// What both device monitors share: the pass and its stop, the connection
// trace, the pnp.list relay and bringing the device back on line.
class DeviceMonitor {
public:
    // Both the start time and the last-pass time begin at the boot clock at construction.
    DeviceMonitor(COsUsbImpl *a_posusbimpl, COsThread *a_posthread)
        : m_posusbimpl(a_posusbimpl), m_pod(a_posusbimpl->GetPod()), m_posthread(a_posthread),
          m_s64Start(OsPlatBootClockMs()), m_s64Last(m_s64Start)
    {
    }
    // Releases what MakePnpList and OpenWatch made.
    ~DeviceMonitor()
    {
        OsUsbDelete(&m_posusbpnplist);
        OsPlatStillImageWatchClose(m_pwatch);
        OsPlatEventClose(m_peventCancel);
    }
    DeviceMonitor(const DeviceMonitor &) = delete;
    DeviceMonitor &operator=(const DeviceMonitor &) = delete;

    // An "adf" session with a device list publishes its own entry in the
    // pnp.list, at once or (a_blPublish clear) once on line; false when the
    // thread cannot go on (no memory for the change text).
    bool MakePnpList(bool a_blPublish);
    bool Pass(const char *a_szStop);
    int32_t Connection();
    // The change since the last poll, to the client's device-change callback.
    void Relay(bool a_blQuiet);
    // Off line: after the current wait, whether the probe finds the device;
    // true when it did and the session was told.
    bool BringBack();

    // The USB monitor's own parts.
    void OpenWatch();
    bool Watched();
    void UsbOnline(bool a_blCheck);
    void UsbOffline();

    // The WIA host's pass.
    void WiaPass();

private:
    bool DevicePresent();
    void Removed() { m_posusbimpl->OsUsbSetConnection(OS_USBCONNECTION_REMOVED, false, false, false); }

    COsUsbImpl *m_posusbimpl;
    OsUsbImplPod *m_pod;
    COsThread *m_posthread;
    int64_t m_s64Start;
    int64_t m_s64Last;
    // Wait before a probe. It is 0 after a probe that fails, so later off-line passes probe at
    // once, and back to 1 s after one that succeeds.
    int32_t m_lWait = kMonitorPassMs;
    // The connection last logged; a change is logged only once.
    int32_t m_lConnection = OS_USBCONNECTION_UNDEFINED;
    // The WIA request last logged.
    int32_t m_lWiaRequest = 0;
    // Seconds between passes after which the USB monitor takes the session off line; 0 turns this
    // off.
    int32_t m_lTimeout = 0;
    int32_t m_lRetry = 0;
    // How many more passes check the device after the watch last fired.
    int32_t m_lChecks = 0;
    // Path of the suspend file; when empty, no suspend check is made.
    char m_szSuspend[512] = {};
    OsPlatStillImageWatch *m_pwatch = nullptr;
    OsPlatEvent *m_peventCancel = nullptr;
    COsUsbPnpList *m_posusbpnplist = nullptr;
    std::unique_ptr<char, decltype(&FreeText)> m_pszText{nullptr, FreeText};
    char m_szEntry[kEntrySize] = {};
    // True while the session's entry is in the pnp.list.
    bool m_blAdded = false;
};

bool DeviceMonitor::MakePnpList(bool a_blPublish)
{
    const OsUsbFind &osusbfind = m_pod->m_posusbinfo->osusbfind;
    // Only "adf" sessions with a non-empty device list get a pnp.list. Others go on with no list,
    // and Relay returns at once.
    if (strcasecmp(osusbfind.szDeviceType, "adf") != 0 || m_pod->m_pszDeviceList == nullptr ||
        m_pod->m_pszDeviceList[0] == '\0') {
        return true;
    }
    // Readers of the pnp.list take "<device>" records: the session's own
    // entry is its record, never the whole device list.
    OsUsbFind osusbfindEntry = osusbfind;
    // Only the copy is marked present; the session's record is left alone.
    osusbfindEntry.blPresent = 1;
    if (!OsUsbCreateDeviceEntry(m_szEntry, sizeof(m_szEntry), &osusbfindEntry, nullptr, nullptr, nullptr, nullptr,
                                nullptr, nullptr, nullptr, nullptr)) {
        OS_LOG(OS_LOGLEVEL_ERROR, "usb>>> OsMemAlloc failed...");
        // A failed entry still lets the thread go on, with no list and so no relay.
        return true;
    }
    m_pszText.reset(static_cast<char *>(OsMemAlloc(kPnpListText, __FILE__, __LINE__, 0)));
    if (m_pszText == nullptr) {
        OS_LOG(OS_LOGLEVEL_ERROR, "OsMemAlloc failed...");
        return false;
    }
    // A pnp.list that cannot be had (its lock, its file) costs the relay
    // only: the device is still watched.
    m_posusbpnplist = OsUsbNew<COsUsbPnpList>("COsUsbPnpList", static_cast<void *>(m_pod->m_posusb),
                                              a_blPublish ? m_szEntry : nullptr, nullptr);
    if (m_posusbpnplist == nullptr) {
        OS_LOG(OS_LOGLEVEL_ERROR, "OsMemNew failed...");
    }
    return true;
}

bool DeviceMonitor::Pass(const char *a_szStop)
{
    // Waits 1 s unless already stopping, then checks again after the wait.
    if (!StopAsked(m_posthread) && !Closing(m_pod)) {
        OsUsbWait(kMonitorPassMs, nullptr, m_posthread);
    }
    if (StopAsked(m_posthread) || Closing(m_pod)) {
        OS_LOG(OS_LOGLEVEL_INFO, "%s", a_szStop);
        return false;
    }
    return true;
}

int32_t DeviceMonitor::Connection()
{
    int32_t eosusbconnection = OsUsbInfoConnection(m_pod->m_posusbinfo);
    if (eosusbconnection != m_lConnection) {
        OS_LOG(OS_LOGLEVEL_INFO, "usb>>> connection is now %s",
               eosusbconnection == OS_USBCONNECTION_ADDED ? "online" : "offline");
        m_lConnection = eosusbconnection;
    }
    return eosusbconnection;
}

void DeviceMonitor::Relay(bool a_blQuiet)
{
    if (m_posusbpnplist == nullptr) {
        return;
    }
    char *pszText = m_pszText.get();
    // Poll writes at most the buffer less one byte; the forced terminator ends the text even if
    // Poll does not.
    EOSSTS eossts = m_posusbpnplist->Poll(pszText, kPnpListText - 1, false, a_blQuiet);
    pszText[kPnpListText - 1] = '\0';
    // A failed poll or no change sends no callback.
    if (eossts != OS_STS_SUCCESS || pszText[0] == '\0') {
        return;
    }
    // The text is the client's to read only while the callback runs.
    m_pod->m_pszDeviceChange.store(pszText, std::memory_order_release);
    Notify(m_posusbimpl, OS_USBPIPE_LAST, OS_USBCALLBACK_DEVICECHANGE, [](OsUsbCallback &) {
        OS_LOG(OS_LOGLEVEL_INFO, "usb>>> calling pnp.list's devicechange callback...");
    });
    // Cleared right after, so the pointer does not outlive the callback.
    m_pod->m_pszDeviceChange.store(nullptr, std::memory_order_release);
}

bool DeviceMonitor::BringBack()
{
    // A wait that returns false means no probe on this pass.
    if (!OsUsbWait(m_lWait, nullptr, m_posthread)) {
        return false;
    }
    m_lWait = 0;
    OsUsbInfo *posusbinfo = m_pod->m_posusbinfo;
    // The probe fills a copy: a device plugged in again may have a new
    // number, which the reopen needs.
    OsUsbInfo osusbinfo = *posusbinfo;
    // No probe object, or a probe that does not find the device, leaves m_lWait at 0.
    if (m_pod->m_posusbprobe == nullptr || !m_pod->m_posusbprobe->Online(&osusbinfo, nullptr)) {
        return false;
    }
    OS_LOG(OS_LOGLEVEL_INFO, "usb>>> Online reports true...");
    m_lWait = kMonitorPassMs;
    const OsUsbFind &osusbfindFound = osusbinfo.osusbfind;
    // The device file name is updated only when the probe found one that differs, together with
    // its USB version.
    if (osusbfindFound.szDevicefilename[0] != '\0' &&
        strcmp(osusbfindFound.szDevicefilename, posusbinfo->osusbfind.szDevicefilename) != 0) {
        OsUsbFieldSet(posusbinfo->osusbfind.szDevicefilename, osusbfindFound.szDevicefilename);
        posusbinfo->osusbfind.eosusbversion = osusbfindFound.eosusbversion;
    }
    // The session is put back on line with the found record's name in place.
    m_posusbimpl->OsUsbSetConnection(OS_USBCONNECTION_ADDED, false, false, false);
    return true;
}

void DeviceMonitor::OpenWatch()
{
    // The path is built only when a shared device directory is set. For example, "/x" gives
    // "/x/suspend".
    const char *pszFolder = OsCfgText(OS_CFGTAG_DEVICEDIRECTORYSHARED);
    if (pszFolder[0] != '\0') {
        snprintf(m_szSuspend, sizeof(m_szSuspend), "%s", pszFolder);
        PathAppend(m_szSuspend, sizeof(m_szSuspend), "suspend");
    }
    OS_LOG(OS_LOGLEVEL_INFO, "suspend file: Monitoring for <%s>...", m_szSuspend);
    // Both settings are read as base-10 numbers, defaulting to 0.
    m_lTimeout = OsCfgLong(OS_CFGTAG_FORCEUSBMONITORTIMEOUT, 0, 10);
    m_lRetry = OsCfgLong(OS_CFGTAG_FORCEREGISTRYNOTIFICATIONRETRY, 0, 10);
    // The first passes check the device too: it may have gone before the
    // watch was armed.
    m_lChecks = m_lRetry;
    // If any of the three steps fails, there is no watch, and Watched checks the device on every
    // pass.
    if (OsPlatEventCreate(1, 0, &m_peventCancel) != OS_STS_SUCCESS ||
        OsPlatStillImageWatchCreate(g_peventOsUsbMonitorWatchFake.load(), &m_pwatch) != OS_STS_SUCCESS ||
        OsPlatStillImageWatchArm(m_pwatch) != OS_STS_SUCCESS) {
        OsPlatStillImageWatchClose(m_pwatch);
        m_pwatch = nullptr;
    }
    OS_LOG(OS_LOGLEVEL_INFO, "usb>>> notification system...%p", static_cast<void *>(m_pwatch));
}

// Whether this pass checks the device: after a change of USB devices, for
// as many passes as configured; on every pass without a watch.
bool DeviceMonitor::Watched()
{
    if (m_pwatch == nullptr) {
        return true;
    }
    // The zero time-out only looks. When the watch has fired, the count is reset and the watch is
    // armed again.
    if (OsPlatStillImageWatchWait(m_pwatch, m_peventCancel, 0) == OS_STS_SUCCESS) {
        m_lChecks = m_lRetry;
        OsPlatStillImageWatchArm(m_pwatch);
        return true;
    }
    // With a retry of 3 and no further firing, the count goes 2, 1, 0. The firing pass and the
    // next 2 check the device; later passes do not.
    m_lChecks = std::max(0, m_lChecks - 1);
    return m_lChecks > 0;
}

bool DeviceMonitor::DevicePresent()
{
    char szName[sizeof(OsUsbFind::szDevicefilename)];
    snprintf(szName, sizeof(szName), "%s", m_pod->m_posusbinfo->osusbfind.szDevicefilename);
    uint32_t u32Number = 0;
    OsPlatUsbScanFile *pfile = nullptr;
    // Present only when a number can be read from the name and the file opens; the file is closed
    // at once.
    if (OsPlatUsbScanNumber(szName, &u32Number) && OsPlatUsbScanOpen(szName, &pfile) == OS_STS_SUCCESS) {
        OsPlatUsbScanClose(pfile);
        return true;
    }
    OS_LOG(OS_LOGLEVEL_INFO, "usb>>> we've lost our USBSCAN file...<%s>", szName);
    return false;
}

// The clock counts suspended time: a pass long after the last one means
// the machine slept, and the device may have gone meanwhile.
void DeviceMonitor::UsbOnline(bool a_blCheck)
{
    int64_t s64Now = OsPlatBootClockMs();
    // The gap is in whole seconds. Normal passes are about 1 s apart.
    int64_t s64Gap = (s64Now - m_s64Last) / 1000;
    m_s64Last = s64Now;
    if (m_szSuspend[0] != '\0' && OsFileExists(m_szSuspend)) {
        OS_LOG(OS_LOGLEVEL_ERROR, "suspend file: detected, going off-line...");
        Removed();
        return;
    }
    // For example, a time-out of 30 and a pass 45 s after the last gives a gap of 45, and the
    // session goes off line.
    if (m_lTimeout != 0 && s64Gap >= m_lTimeout) {
        OS_LOG(OS_LOGLEVEL_ERROR, "usb>>> exceeded timeout (%d >= %d), going off-line...", static_cast<int>(s64Gap),
               m_lTimeout);
        Removed();
        return;
    }
    // The device file is checked only on passes that Watched chose.
    if (a_blCheck && !DevicePresent()) {
        Removed();
        return;
    }
    Relay(false);
}

void DeviceMonitor::UsbOffline()
{
    int64_t s64Now = OsPlatBootClockMs();
    // Updated while off line, so the time spent off line is not seen as a gap once the device is
    // back.
    m_s64Last = s64Now;
    if (m_szSuspend[0] != '\0' && OsFileExists(m_szSuspend)) {
        OS_LOG(OS_LOGLEVEL_ERROR, "suspend file: waiting for it to be removed...");
        return;
    }
    // m_tRemoved holds the removal time in ms. For example, removed at 10000 and now 12000 gives
    // 2000 < 5000, so no probe yet.
    int64_t s64Removed = m_pod->m_tRemoved.load(std::memory_order_acquire);
    if (s64Removed != 0) {
        if (s64Now - s64Removed < kRemovedDelayMs) {
            OS_LOG(OS_LOGLEVEL_ERROR, "suspend file: waiting for delay to expire...");
            return;
        }
        // The compare-exchange clears the time only if it is unchanged, so a newer removal time
        // set meanwhile is kept.
        m_pod->m_tRemoved.compare_exchange_strong(s64Removed, 0);
    }
    // The probe found the device but the session did not come back on line: wait an extra second
    // before the next pass.
    if (BringBack() && OsUsbInfoConnection(m_pod->m_posusbinfo) != OS_USBCONNECTION_ADDED) {
        OS_LOG(OS_LOGLEVEL_INFO, "usb>>> even though online said true, we couldn't open the file...");
        OsUsbWait(kMonitorPassMs, nullptr, m_posthread);
    }
    // Taken again after the probe's waits, so they are not counted as a gap.
    m_s64Last = OsPlatBootClockMs();
}

void DeviceMonitor::WiaPass()
{
    int32_t eosusbconnection = Connection();
    int32_t lRequest = m_pod->m_lWiaRequest.load(std::memory_order_acquire);
    if (lRequest != m_lWiaRequest) {
        OS_LOG(OS_LOGLEVEL_INFO, "usb>>> wia monitor is now requesting %s",
               lRequest == OS_USBCONNECTION_ADDED ? "online" : "offline");
        m_lWiaRequest = lRequest;
    }
    if (eosusbconnection != OS_USBCONNECTION_ADDED) {
        // Off line: the session's entry is withdrawn from the pnp.list first.
        if (m_blAdded) {
            OS_LOG(OS_LOGLEVEL_INFO, "usb>>> remove ourselves from the pnp.list...");
            m_posusbpnplist->Remove();
            m_blAdded = false;
        }
        // Probes only while the WIA side asks for on line.
        if (lRequest == OS_USBCONNECTION_ADDED) {
            BringBack();
        }
        return;
    }
    // The entry is added once on line; a failed add is tried again on the next pass.
    if (m_posusbpnplist != nullptr && !m_blAdded) {
        OS_LOG(OS_LOGLEVEL_INFO, "usb>>> add ourselves to the pnp.list...");
        uint32_t u32Slot = 0;
        m_blAdded = m_posusbpnplist->Add(m_szEntry, &u32Slot, false) == OS_STS_SUCCESS;
    }
    // A request to go off line is obeyed only while on line.
    if (lRequest == OS_USBCONNECTION_REMOVED) {
        OS_LOG(OS_LOGLEVEL_INFO, "usb>>> we've been asked to go off-line...");
        Removed();
        return;
    }
    // Changes are relayed, quietly, only after the first 30 s.
    if (OsPlatBootClockMs() - m_s64Start >= kWiaRelayAfterMs) {
        Relay(true);
    }
}

} // namespace

// Reads one frame: a fixed header, then the payload into the caller's buffer up to its size, with
// the rest read and dropped. *a_pu32Returned is the count kept.
EOSSTS OsUsbReadInterruptFrame(PFNOSUSBFRAMEREAD a_pfnRead, void *a_pvSource, void *a_pvData, uint32_t a_u32Data,
                               uint32_t *a_pu32Returned)
{
    *a_pu32Returned = 0;
    uint8_t au8Header[kHeaderSize];
    uint32_t u32Got = 0;
    EOSSTS eossts = ReadFull(a_pfnRead, a_pvSource, au8Header, kHeaderSize, &u32Got);
    // Nothing read at all: the status is passed on as it is, so a quiet socket stays a time-out.
    if (eossts != OS_STS_SUCCESS && u32Got == 0) {
        OS_LOG(OS_LOGLEVEL_ERROR, "usb>>> error...%d", eossts);
        return eossts;
    }
    // A header read only in part leaves the stream out of step.
    if (eossts != OS_STS_SUCCESS) {
        OS_LOG(OS_LOGLEVEL_ERROR, "usb>>> header size too small...%d %d %d", kNetVersion, static_cast<int>(u32Got),
               static_cast<int>(kHeaderSize));
        return InsideFrame(eossts);
    }
    OsUsbNetHeader osusbnetheader = OsUsbNetHeaderRead(au8Header);
    uint32_t u32Total = osusbnetheader.u32TotalLength;
    uint32_t u32HeaderLength = osusbnetheader.u16HeaderLength;
    // The total must cover the header, and the payload may not exceed the frame maximum. For
    // example, a total of 20 with a header of 16 gives a payload of 4.
    if (u32Total < u32HeaderLength || u32Total - u32HeaderLength > OS_USBINTERRUPTFRAME_MAX) {
        OS_LOG(OS_LOGLEVEL_ERROR, "usb>>> bad frame header...%u %u", u32Total, u32HeaderLength);
        return OS_STS_FAIL;
    }
    uint32_t u32Payload = u32Total - u32HeaderLength;
    // With no buffer the whole payload is dropped. For example, a payload of 600 with a 64-byte
    // buffer keeps 64 and drops 536, as 512 then 24.
    uint32_t u32Kept = a_pvData != nullptr ? std::min(u32Payload, a_u32Data) : 0;
    eossts = ReadFull(a_pfnRead, a_pvSource, static_cast<uint8_t *>(a_pvData), u32Kept, a_pu32Returned);
    // The rest of the frame is read and dropped, so the next frame starts
    // at its header.
    uint8_t au8Drain[kDrainChunk];
    for (uint32_t u32Left = u32Payload - u32Kept; eossts == OS_STS_SUCCESS && u32Left > 0;) {
        uint32_t u32Chunk = std::min(u32Left, kDrainChunk);
        eossts = ReadFull(a_pfnRead, a_pvSource, au8Drain, u32Chunk, &u32Got);
        u32Left -= u32Chunk;
    }
    // Any failure after the header, a time-out included, fails the frame.
    return InsideFrame(eossts);
}

EOSSTS COsUsbImpl::InterruptThread(COsThread *a_posthread)
{
    OS_LOG(OS_LOGLEVEL_TASK, "usb>>> InterruptThread launched...");
    InterruptRun run(this, a_posthread);
    return RunInterrupt(run, &InterruptRun::ReadUsb);
}

EOSSTS COsUsbImpl::InterruptThreadSocket(COsThread *a_posthread)
{
    OS_LOG(OS_LOGLEVEL_TASK, "usb>>> InterruptThread launched...");
    InterruptRun run(this, a_posthread);
    return RunInterrupt(run, &InterruptRun::ReadSocket);
}

uint32_t OsUsbInterruptThreadFriend(COsThread *a_posthread)
{
    // The thread's data is the session's request record; its posusb leads back to the session.
    auto *posusbinterrupt = static_cast<OsUsbInterrupt *>(a_posthread->GetData());
    COsUsbImpl *posusbimpl = posusbinterrupt != nullptr && posusbinterrupt->posusb != nullptr
                                 ? posusbinterrupt->posusb->GetImpl()
                                 : nullptr;
    OsUsbImplPod *pod = posusbimpl != nullptr ? posusbimpl->GetPod() : nullptr;
    // A bad argument still marks the thread started when there is a session, so its starter does
    // not wait the full 5 s.
    if (pod == nullptr || pod->m_posusbinfo == nullptr) {
        OS_LOG(OS_LOGLEVEL_ERROR, "event>>> OsUsbInterruptThreadFriend bad argument...");
        if (pod != nullptr) {
            MarkStarted(pod);
        }
        a_posthread->Exit();
        return 0;
    }
    // The wire chooses the reader: the device's event ioctl for USB, framed socket reads for the
    // network wires.
    int32_t eosusbwire = pod->m_posusbinfo->osusbfind.eosusbwire;
    switch (eosusbwire) {
    case OS_USBWIRE_USB:
        OS_LOG(OS_LOGLEVEL_INFO, "event>>> OsUsbInterruptThreadFriend running on USB...");
        posusbimpl->InterruptThread(a_posthread);
        break;
    case OS_USBWIRE_ETHER:
    case OS_USBWIRE_WIFI:
    case OS_USBWIRE_STATICIP:
        OS_LOG(OS_LOGLEVEL_INFO, "event>>> OsUsbInterruptThreadFriend running on ether, wifi, or staticip...");
        posusbimpl->InterruptThreadSocket(a_posthread);
        break;
    default:
        OS_LOG(OS_LOGLEVEL_ERROR, "event>>> bad wire...%d", eosusbwire);
        // An unknown wire runs no reader; the mark releases the starter before the thread exits.
        MarkStarted(pod);
        break;
    }
    a_posthread->Exit();
    return 0;
}

void COsUsbImpl::MonitorUsbThread(COsThread *a_posthread)
{
    OS_LOG(OS_LOGLEVEL_INFO, "usb>>> MonitorUsbThread starting...");
    DeviceMonitor devicemonitor(this, a_posthread);
    // MakePnpList fails only when there is no memory for the change text, and then the thread ends
    // at once.
    if (!devicemonitor.MakePnpList(true)) {
        return;
    }
    devicemonitor.OpenWatch();
    while (devicemonitor.Pass("usb>>> MonitorUsbThread being asked to stop...")) {
        // Watched is called on every pass, on line or not, so its countdown moves on either way.
        bool blCheck = devicemonitor.Watched();
        if (devicemonitor.Connection() == OS_USBCONNECTION_ADDED) {
            devicemonitor.UsbOnline(blCheck);
        } else {
            devicemonitor.UsbOffline();
        }
    }
}

void COsUsbImpl::MonitorUsbThreadWia(COsThread *a_posthread)
{
    OS_LOG(OS_LOGLEVEL_INFO, "usb>>> MonitorUsbThreadWia starting...");
    DeviceMonitor devicemonitor(this, a_posthread);
    if (!devicemonitor.MakePnpList(false)) {
        return;
    }
    while (devicemonitor.Pass("usb>>> MonitorUsbThreadWia being asked to stop...")) {
        devicemonitor.WiaPass();
    }
}

uint32_t MonitorUsbThreadFriend(COsThread *a_posthread)
{
    static_cast<COsUsbImpl *>(a_posthread->GetData())->MonitorUsbThread(a_posthread);
    a_posthread->Exit();
    return 0;
}

uint32_t MonitorUsbThreadWiaFriend(COsThread *a_posthread)
{
    static_cast<COsUsbImpl *>(a_posthread->GetData())->MonitorUsbThreadWia(a_posthread);
    a_posthread->Exit();
    return 0;
}

// Waits for the thread to run, so that a request posted right after the
// open finds it asleep; every way out of the thread marks it started.
EOSSTS COsUsbImpl::StartInterruptThread()
{
    OsUsbImplPod *p = GetPod();
    // Already running: nothing to do.
    if (p->m_posthreadInterrupt != nullptr) {
        return OS_STS_SUCCESS;
    }
    int32_t eosusbpipe = p->m_osusbopen.osusbopenpipe[OS_USBPIPE_INTERRUPT].eosusbpipe;
    OS_LOG(OS_LOGLEVEL_INFO, "event>>> InterruptThread started if: %d == %d Or %d", eosusbpipe,
           OS_USBPIPE_INTERRUPT, OS_USBPIPE_BULKINTERRUPT);
    // A session whose interrupt slot is neither an interrupt nor a bulk-interrupt pipe gets no
    // interrupt thread and still succeeds.
    if (eosusbpipe != OS_USBPIPE_INTERRUPT && eosusbpipe != OS_USBPIPE_BULKINTERRUPT) {
        return OS_STS_SUCCESS;
    }
    // The request record is reset, and its pipe is set so that Begin's check passes.
    p->m_osusbinterrupt = OsUsbInterrupt{};
    p->m_osusbinterrupt.posusb = p->m_posusb;
    p->m_osusbinterrupt.eosusbpipe = OS_USBPIPE_INTERRUPT;
    // Cleared before the thread starts, so only this thread's mark ends the wait.
    p->m_blInterruptStarted.store(0, std::memory_order_release);
    if (OsPlatHandleCreateEvent(1, 0, &p->m_hInterruptReply) != OS_STS_SUCCESS) {
        OS_LOG(OS_LOGLEVEL_ERROR, "event>>> CreateEvent failed...");
        return OS_STS_FAIL;
    }
    p->m_posthreadInterrupt = OsUsbNew<COsThread>("COsThread");
    EOSSTS eossts = OS_STS_FAIL;
    if (p->m_posthreadInterrupt == nullptr) {
        OS_LOG(OS_LOGLEVEL_ERROR, "event>>> OsMemNew failed...");
    } else {
        // The thread gets the pod's request record, from which OsUsbInterruptThreadFriend finds
        // the session.
        eossts = p->m_posthreadInterrupt->Start("InterruptThread", OsUsbInterruptThreadFriend, &p->m_osusbinterrupt);
        if (eossts != OS_STS_SUCCESS) {
            OS_LOG(OS_LOGLEVEL_ERROR, "event>>> the InterruptThread failed to start...%d", eossts);
        }
    }
    // The wait is held to one 5 s deadline. Each wake checks the flag again, so an early event
    // only leads to another wait for the time left.
    auto tEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStartWaitMs);
    while (eossts == OS_STS_SUCCESS && p->m_blInterruptStarted.load(std::memory_order_acquire) == 0) {
        auto s64Left =
            std::chrono::duration_cast<std::chrono::milliseconds>(tEnd - std::chrono::steady_clock::now()).count();
        if (s64Left <= 0) {
            OS_LOG(OS_LOGLEVEL_ERROR, "event>>> the InterruptThread did not start...%d", kStartWaitMs);
            eossts = OS_STS_FAIL;
            break;
        }
        OsPlatHandleWait(p->m_hInterruptReply, s64Left);
    }
    if (eossts != OS_STS_SUCCESS) {
        // On any failure the thread (if made) is stopped and deleted and the event closed.
        StopInterruptThread();
    }
    return eossts;
}

void COsUsbImpl::StopInterruptThread()
{
    OsUsbImplPod *p = GetPod();
    if (p->m_posthreadInterrupt != nullptr) {
        OS_LOG(OS_LOGLEVEL_INFO, "usb>>> closing osusb: stop the interrupt thread...");
        // The socket is cancelled first, so a blocked socket read returns before the thread is
        // asked to stop.
        COsUsbNetSocket socket(p, OS_USBPIPE_INTERRUPT);
        if (socket) {
            socket->Cancel();
        }
        p->m_posthreadInterrupt->Stop(0, kThreadStopMs);
        OsUsbDelete(&p->m_posthreadInterrupt);
    }
    // The reply event is closed only once the thread is gone.
    if (p->m_hInterruptReply != nullptr) {
        OsPlatHandleClose(p->m_hInterruptReply);
        p->m_hInterruptReply = nullptr;
    }
}

EOSSTS COsUsbImpl::StartMonitorThread()
{
    OsUsbImplPod *p = GetPod();
    if (p->m_posthreadMonitor != nullptr) {
        OS_LOG(OS_LOGLEVEL_INFO, "usb>>> the COsUsb monitor is already running (this is okay)...");
        return OS_STS_SUCCESS;
    }
    // Off by either configuration setting or on the platform above, and still a success.
    if (OsCfgLong(OS_CFGTAG_FORCEDISCONNECTPASS, 0, 10) != 0 || OsCfgLong(OS_CFGTAG_APPLICATIONTRESK, 0, 10) != 0 ||
        COsCfg::InfoGetLong(OS_CFGINFO_OS_PLATFORM, 0, false) == kPlatformNoMonitor) {
        OS_LOG(OS_LOGLEVEL_ERROR, "usb>>> the COsUsb monitor has been turned off...");
        return OS_STS_SUCCESS;
    }
    p->m_posthreadMonitor = OsUsbNew<COsThread>("COsThread");
    if (p->m_posthreadMonitor == nullptr) {
        OS_LOG(OS_LOGLEVEL_ERROR, "usb>>> failed to new usbmonitor...");
        // The session goes on without a monitor and still reports success.
        return OS_STS_SUCCESS;
    }
    // A WIA host runs the WIA monitor instead of the USB one.
    bool blWia = IsWiaHost() != 0;
    EOSSTS eossts = p->m_posthreadMonitor->Start(blWia ? "usbmonitorwia" : "usbmonitor",
                                                 blWia ? MonitorUsbThreadWiaFriend : MonitorUsbThreadFriend, this);
    if (eossts != OS_STS_SUCCESS) {
        OS_LOG(OS_LOGLEVEL_ERROR, "usb>>> failed to start usbmonitor...");
        // A thread that fails to start is deleted, and its status is returned.
        OsUsbDelete(&p->m_posthreadMonitor);
    }
    return eossts;
}

namespace {

// The scanner service keeps the lists the watch would follow.
bool IsServiceApplication()
{
    std::string szApplication = OsCfgText(OS_CFGTAG_APPLICATION);
    // Keeps the part after the last slash or backslash, or the whole name when there is none, then
    // lower-cases it. For example, "/opt/MyApp" gives "myapp".
    szApplication = szApplication.substr(szApplication.find_last_of("/\\") + 1);
    std::transform(szApplication.begin(), szApplication.end(), szApplication.begin(),
                   [](unsigned char a_ch) { return static_cast<char>(tolower(a_ch)); });
    return szApplication.find("zqscannerservice") != std::string::npos || OsUsbScannerServiceTestMode() != 0;
}

// A network scanner's presence is in the model's list only when the
// device configuration asks for the new pnp list.
EOSSTS WatchPnpList(COsFile *a_posfile, COsUsbImpl *a_posusbimpl, bool a_blNet)
{
    // A USB session always uses the new pnp list.
    if (!a_blNet) {
        return OsUsbWatchPnpList(a_posfile, true, "COsUsbImpl::OpenAndDeviceLock(*.pnp.list)", OsUsbPnpListCallback,
                                 a_posusbimpl);
    }
    // The device configuration text is freed when this function returns.
    std::unique_ptr<char, decltype(&FreeText)> pszDeviceConfig(OsUsbDeviceConfig(nullptr, false), FreeText);
    return OsUsbWatchPnpList(a_posfile, OsUsbUseNewPnpList(pszDeviceConfig.get()),
                             "COsUsbImpl::OpenSocketAndDeviceLock(pnp.list)", OsUsbPnpListCallback, a_posusbimpl);
}

} // namespace

EOSSTS COsUsbImpl::StartPresenceWatch()
{
    OsUsbImplPod *p = GetPod();
    bool blNet = OsUsbIsNetWire(p->m_posusbinfo->osusbfind.eosusbwire);
    // Already started, or running in the service process, means no watch is set up and the call
    // succeeds.
    if (p->m_blMonitorStarted != 0 || (blNet ? OsUsbIsScannerServiceProcess() : IsServiceApplication())) {
        return OS_STS_SUCCESS;
    }
    EOSSTS eossts = WatchPnpList(p->m_posfileMonitor, this, blNet);
    if (eossts != OS_STS_SUCCESS) {
        OS_LOG(OS_LOGLEVEL_ERROR, "usb>>> MonitorStart failed...");
        return eossts;
    }
    // Marked only on success, so a failed watch is tried again on the next call.
    p->m_blMonitorStarted = 1;
    return OS_STS_SUCCESS;
}

// A session built with a pnp.list watch learns of its device through the
// watch; every other USB session runs the device monitor.
EOSSTS COsUsbImpl::StartSessionThreads()
{
    OsUsbImplPod *p = GetPod();
    if (p->m_blSimulation == 0) {
        // A simulated session gets neither a presence watch nor a monitor.
        EOSSTS eossts = p->m_posfileMonitor != nullptr ? StartPresenceWatch() : StartMonitorThread();
        if (eossts != OS_STS_SUCCESS) {
            return eossts;
        }
    }
    EOSSTS eossts = StartInterruptThread();
    if (eossts != OS_STS_SUCCESS) {
        // If the interrupt thread fails, the watch's or monitor's start is undone too.
        StopSessionThreads();
    }
    return eossts;
}

void COsUsbImpl::StopSessionThreads()
{
    OsUsbImplPod *p = GetPod();
    // A connection change under way finishes first, on whichever thread it
    // runs (the pnp-list watch's too), and starts no thread behind the
    // stop; one this thread runs is not waited for.
    { OsUsbConnectionHold osusbconnectionhold(p); }
    // The interrupt thread stops before the monitor.
    StopInterruptThread();
    if (p->m_posthreadMonitor != nullptr) {
        OS_LOG(OS_LOGLEVEL_INFO, "usb>>> closing osusb: stop the monitor...");
        p->m_posthreadMonitor->Stop(0, kThreadStopMs);
        OsUsbDelete(&p->m_posthreadMonitor);
        OS_LOG(OS_LOGLEVEL_INFO, "usb>>> closing osusb: stop completed...");
    }
}
