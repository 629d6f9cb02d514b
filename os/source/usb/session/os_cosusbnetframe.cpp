/*
 * Carries device transfers over sockets as frames: a fixed header of little-endian fields (total
 * length, version, header length, a reserved word and a lock id) followed by the payload. NetWrite
 * builds the header and the data into one buffer and writes it on the pipe's socket, reconnecting
 * and retrying up to the pipe's attempt count. NetRead reads a header, then as much payload as the
 * caller's buffer holds; the unread rest is counted per pipe in the pod, so the next read on that
 * pipe goes on with the same frame and reads no header. The pod also holds the lock id that
 * lock-in headers set and every written frame carries. It also holds the lock and unlock flags:
 * each write clears them, a lock-out write sets them from its request, and a later lock-in read
 * uses them to decide how a failure ends.
 */
#include "usb/session/os_cosusbnetframe.h"

#include <algorithm>
#include <cstring>

#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cosmemutil.h"
#include "os_cossocket.h"
#include "perfcounter.h"
#include "usb/session/os_cosusbdevicelock.h"
#include "usb/session/os_cosusbimpl.h"
#include "usb/session/os_cosusbioctl.h"
#include "usb/session/os_cosusbnetsock.h"

// Field order and widths here must match OsUsbNetHeaderRead: the five fields fill bytes 0 to 15 of
// a_pu8Out, with the two signed words stored as their unsigned bit patterns.
void OsUsbNetHeaderWrite(const OsUsbNetHeader &a_osusbnetheader, uint8_t *a_pu8Out)
{
    OsMemPutLe(a_pu8Out, a_osusbnetheader.u32TotalLength, 4);
    OsMemPutLe(a_pu8Out + 4, a_osusbnetheader.u16Version, 2);
    OsMemPutLe(a_pu8Out + 6, a_osusbnetheader.u16HeaderLength, 2);
    OsMemPutLe(a_pu8Out + 8, static_cast<uint32_t>(a_osusbnetheader.lReserved), 4);
    OsMemPutLe(a_pu8Out + 12, static_cast<uint32_t>(a_osusbnetheader.lLockId), 4);
}

// The caller must supply a full header's worth of bytes; no field is checked here, that is left to
// OsUsbNetHeaderPayload.
OsUsbNetHeader OsUsbNetHeaderRead(const uint8_t *a_pu8In)
{
    OsUsbNetHeader osusbnetheader{};
    osusbnetheader.u32TotalLength = OsMemGetLe(a_pu8In, 4);
    osusbnetheader.u16Version = static_cast<uint16_t>(OsMemGetLe(a_pu8In + 4, 2));
    osusbnetheader.u16HeaderLength = static_cast<uint16_t>(OsMemGetLe(a_pu8In + 6, 2));
    osusbnetheader.lReserved = static_cast<int32_t>(OsMemGetLe(a_pu8In + 8, 4));
    osusbnetheader.lLockId = static_cast<int32_t>(OsMemGetLe(a_pu8In + 12, 4));
    return osusbnetheader;
}

// A header whose length field differs from the size this code reads, or whose total is smaller
// than a header, cannot be trusted for any length that follows, so the caller treats the stream as
// lost.
bool OsUsbNetHeaderPayload(const OsUsbNetHeader &a_osusbnetheader, uint64_t *a_pu64Payload)
{
    if (a_osusbnetheader.u16HeaderLength != OS_USBNETHEADER_SIZE ||
        a_osusbnetheader.u32TotalLength < OS_USBNETHEADER_SIZE) {
        OS_LOG(OS_LOGLEVEL_ERROR, "usb>>> bad frame header, taking it for a lost connection...total=%u header=%u",
               a_osusbnetheader.u32TotalLength, static_cast<unsigned>(a_osusbnetheader.u16HeaderLength));
        return false;
    }
    *a_pu64Payload = static_cast<uint64_t>(a_osusbnetheader.u32TotalLength) - a_osusbnetheader.u16HeaderLength;
    return true;
}

// Splits a payload into what fits the caller's room now and what is left over for later. For
// example, a payload of 5000 with room 4096 gives 4096 to take and 904 left; a payload of 100 with
// room 4096 gives 100 and 0.
OsUsbNetTake OsUsbNetFrameTake(uint64_t a_u64Payload, uint32_t a_u32Room)
{
    if (a_u64Payload <= a_u32Room) {
        return {static_cast<uint32_t>(a_u64Payload), 0};
    }
    // The surplus is capped at UINT32_MAX so that it fits the 32-bit field the pod keeps it in.
    return {a_u32Room, static_cast<uint32_t>(std::min<uint64_t>(a_u64Payload - a_u32Room, UINT32_MAX))};
}

namespace {

// The resource requests looked for in the bytes of lock-out writes; both kinds decide how reads
// and writes on the lock pipes end.
constexpr char kResourceLock[] = "<resourcelock>";
constexpr char kResourceUnlock[] = "<resourceunlock>";

// The data is no string: the request is looked for in its bytes.
bool Carries(const OsUsbNetTransfer &a_transfer, const char *a_szRequest)
{
    return a_transfer.pvData != nullptr &&
           memmem(a_transfer.pvData, a_transfer.u32Data, a_szRequest, strlen(a_szRequest)) != nullptr;
}

bool UsbTrace()
{
    return g_poslog != nullptr && g_poslog->IsUsbTrace() != 0;
}

// Logs the sizes of one piece of a read only while USB tracing is on: what was asked, what came,
// the running total and the target or remainder.
void TraceData(const char *a_szKind, uint32_t a_u32Asked, uint32_t a_u32Got, uint32_t a_u32Total, uint32_t a_u32Left)
{
    if (!UsbTrace()) {
        return;
    }
    OS_LOG(OS_LOGLEVEL_INFO, "usb>>>");
    OS_LOG(OS_LOGLEVEL_INFO, "usb>>> %s sz=%d got=%d tot=%d net=%d", a_szKind, static_cast<int>(a_u32Asked),
           static_cast<int>(a_u32Got), static_cast<int>(a_u32Total), static_cast<int>(a_u32Left));
}

// The attempts of the pipe's retry record; none or fewer is one.
int32_t PipeAttempts(const OsUsbImplPod *a_pod, int32_t a_eosusbpipe)
{
    // A pipe with no retry set, or with 0 or fewer attempts, still gets one try, so the retry
    // loops always run at least once.
    return std::max(a_pod->m_aosusbretry[a_eosusbpipe].lAttempts.load(std::memory_order_relaxed), 1);
}

// These statuses are taken as a dropped connection: they start recovery and the connection-lost
// handling, while any other failure is handed back as it is.
bool LostConnection(EOSSTS a_eossts)
{
    return a_eossts == OS_STS_FAIL || a_eossts == OS_STS_TIMEOUT || a_eossts == OS_STS_DISCONNECTED;
}

// Clears the overflow flag of every pipe, not just the failing one. After a reconnect no pipe's
// leftover bytes are still in a socket, so none must be read without a header.
void ClearSurplus(OsUsbImplPod *a_pod)
{
    for (std::atomic<uint8_t> &blOverflow : a_pod->m_ablOverflow) {
        blOverflow.store(0, std::memory_order_relaxed);
    }
}

// A lock exchange holds the session's lock word, so the device lock that
// reconnects cannot run inside it: the pipe is taken for gone.
EOSSTS Reconnect(COsUsbImpl *a_posusbimpl, const OsUsbNetTransfer &a_transfer)
{
    if (a_transfer.blLockExchange) {
        OS_LOG(OS_LOGLEVEL_ERROR, "usb>>> no reconnect inside the lock exchange...%d", a_transfer.eosusbpipe);
        return OS_STS_DISCONNECTED;
    }
    return a_posusbimpl->OpenSocketAndDeviceLock(nullptr, true, false);
}

EOSSTS NoSocket(int32_t a_eosusbpipe)
{
    OS_LOG(OS_LOGLEVEL_ERROR, "apossocket[%d] is null...", a_eosusbpipe);
    return OS_STS_FAIL;
}

// The caller's count pointer is optional: with no pointer there is nothing to report.
void SetReturned(const OsUsbNetTransfer &a_transfer, uint32_t a_u32Returned)
{
    if (a_transfer.pu32Returned != nullptr) {
        *a_transfer.pu32Returned = a_u32Returned;
    }
}

// Performs one framed read for one call. Run tries up to the pipe's attempt count; each attempt
// reads either a new header or the surplus left by the previous read, then reads payload into the
// caller's buffer.
class FrameRead {
public:
    // A transfer time-out of 0 falls back to the pipe's own time-out. A lock-in read that follows
    // a sent unlock is quiet, because the scanner may drop the lock pipes by then.
    FrameRead(COsUsbImpl *a_posusbimpl, const OsUsbNetTransfer &a_transfer)
        : m_posusbimpl(a_posusbimpl), m_pod(a_posusbimpl->GetPod()), m_transfer(a_transfer),
          m_lTimeout(a_transfer.lTimeout != 0
                         ? a_transfer.lTimeout
                         : m_pod->m_alTimeout[a_transfer.eosusbpipe].load(std::memory_order_relaxed)),
          m_blLockIn(a_transfer.eosusbioctl == OS_USBIOCTL_LOCKIN),
          m_blQuiet(m_blLockIn && m_pod->m_blUnlockSent.load() != 0)
    {
    }

    EOSSTS Run();

private:
    EOSSTS Simulated();
    bool AlreadyDisconnected();
    EOSSTS Attempt(bool *a_pblFinal);
    EOSSTS TakeSurplus(uint32_t *a_pu32Take);
    EOSSTS ReadHeader(COsSocket *a_posocket, uint32_t *a_pu32Take, bool *a_pblFinal);
    void KeepSurplus(const OsUsbNetHeader &a_osusbnetheader, uint64_t a_u64Payload, uint32_t *a_pu32Take);
    EOSSTS ReadPayload(COsSocket *a_posocket, uint32_t a_u32Take);
    EOSSTS ReadSome(COsSocket *a_posocket, void *a_pvBuffer, uint32_t a_u32Size, uint32_t *a_pu32Read);
    bool Recover(EOSSTS *a_peossts);
    EOSSTS Report(EOSSTS a_eossts);
    void Trace(int32_t a_lKind);

    COsUsbImpl *m_posusbimpl;
    OsUsbImplPod *m_pod;
    // Only a reference: the transfer must outlive the reader, which NetRead ensures by using the
    // reader within the same call.
    const OsUsbNetTransfer &m_transfer;
    int32_t m_lTimeout;
    bool m_blLockIn;
    bool m_blQuiet;
    // A frame arrives within the time-out as a whole, not per read: a
    // scanner that trickles a byte now and then would hold it for ever.
    int64_t m_s64Deadline = 0;
    // Payload bytes placed in the caller's buffer so far; handed back through pu32Returned at the
    // end.
    uint32_t m_u32Returned = 0;
};

void FrameRead::Trace(int32_t a_lKind)
{
    m_posusbimpl->TraceIoctl(a_lKind, m_transfer.eosusbioctl, m_transfer.pvCommand, m_transfer.u32Command,
                             m_transfer.pvData, m_transfer.u32Data, &m_u32Returned, m_lTimeout);
}

// The overall order is: simulation, then the lock-in shortcut after an unlock, then the attempts,
// and last the count and the report.
EOSSTS FrameRead::Run()
{
    Trace(1);
    if (m_pod->m_blSimulation != 0) {
        return Simulated();
    }
    if (AlreadyDisconnected()) {
        return OS_STS_SUCCESS;
    }
    int32_t lAttempts = PipeAttempts(m_pod, m_transfer.eosusbpipe);
    EOSSTS eossts = OS_STS_SUCCESS;
    for (int32_t lAttempt = 1; lAttempt <= lAttempts; ++lAttempt) {
        if (lAttempts > 1) {
            OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "usb>>> attempt %d of %d", lAttempt, lAttempts);
        }
        bool blFinal = false;
        eossts = Attempt(&blFinal);
        // An attempt stops the loop when it succeeds, when it flags its failure as final (no
        // socket after a reconnect, an unknown version), or when Recover decides on a result;
        // otherwise Recover has reset the state and the next attempt starts.
        if (eossts == OS_STS_SUCCESS || blFinal || !Recover(&eossts)) {
            break;
        }
    }
    SetReturned(m_transfer, m_u32Returned);
    return Report(eossts);
}

// In simulation no socket is used: the simulated ioctl fills the buffer and the count.
EOSSTS FrameRead::Simulated()
{
    auto eossts = m_posusbimpl->SimulationIoctl(m_transfer.eosusbioctl, m_transfer.eosusbpipe, 0, m_transfer.pvCommand,
                                                m_transfer.u32Command, m_transfer.pvData, m_transfer.u32Data,
                                                &m_u32Returned, 0, nullptr, nullptr);
    SetReturned(m_transfer, m_u32Returned);
    // Statuses outside the range from success to cancelled are logged and handed back here without
    // going through Report.
    if (eossts < OS_STS_SUCCESS || eossts > OS_STS_CANCELLED) {
        OS_LOG(OS_LOGLEVEL_TASK, "usb>>> eosusbpipe %d failed...%d", m_transfer.eosusbpipe, eossts);
        return eossts;
    }
    return Report(eossts);
}

// After an unlock the scanner may have closed the lock pipes already.
bool FrameRead::AlreadyDisconnected()
{
    // This applies only to a lock-in read after an unlock, and only when the lock-in socket is
    // already gone; the read then succeeds with 0 bytes and the flag is cleared so the next read
    // is normal.
    if (!m_blLockIn || m_pod->m_blUnlockSent.load() == 0 || COsUsbNetSocket(m_pod, OS_USBPIPE_LOCKIN)) {
        return false;
    }
    m_pod->m_blUnlockSent.store(0);
    SetReturned(m_transfer, 0);
    Trace(3);
    OS_LOG_DEBUG(OS_LOGLEVEL_SESSION, "USBXFR: 0 (already disconnected)");
    return true;
}

// With no socket the attempt reconnects first. If the reconnect fails, its status goes to Recover,
// but a reconnect that succeeds yet leaves no socket ends the loop.
EOSSTS FrameRead::Attempt(bool *a_pblFinal)
{
    COsUsbNetSocket socket(m_pod, m_transfer.eosusbpipe);
    if (!socket) {
        EOSSTS eossts = Reconnect(m_posusbimpl, m_transfer);
        if (eossts != OS_STS_SUCCESS) {
            return eossts;
        }
        socket = COsUsbNetSocket(m_pod, m_transfer.eosusbpipe);
        if (!socket) {
            *a_pblFinal = true;
            return NoSocket(m_transfer.eosusbpipe);
        }
    }
    // Every attempt restarts the frame's time budget; header and payload share it through
    // ReadSome.
    m_s64Deadline = OsPlatMonotonicMs() + m_lTimeout;
    uint32_t u32Take = 0;
    // While the pipe's overflow flag is set, the socket is still in the middle of a frame, so the
    // leftover count replaces a new header.
    EOSSTS eossts = m_pod->m_ablOverflow[m_transfer.eosusbpipe].load() != 0
                        ? TakeSurplus(&u32Take)
                        : ReadHeader(socket.Get(), &u32Take, a_pblFinal);
    if (eossts != OS_STS_SUCCESS) {
        return eossts;
    }
    return ReadPayload(socket.Get(), u32Take);
}

// The rest of the frame the last read left: no header comes first.
EOSSTS FrameRead::TakeSurplus(uint32_t *a_pu32Take)
{
    // The kept header's total length holds the bytes still unread from the frame's payload, not a
    // real frame total.
    OsUsbNetHeader &osusbnetheader = m_pod->m_aosusboverflow[m_transfer.eosusbpipe];
    uint32_t u32Pending = osusbnetheader.u32TotalLength;
    uint32_t u32Room = m_transfer.pvData != nullptr ? m_transfer.u32Data : 0;
    OsUsbNetTake take = OsUsbNetFrameTake(u32Pending, u32Room);
    TraceData("ovr", u32Room, take.u32Take, u32Pending, take.u32Surplus);
    // The caller asked for more than the frame has left; the read still takes only the rest. For
    // example, with 904 pending and room 4096, 904 bytes are read and the flag is cleared.
    if (u32Room > u32Pending) {
        OS_LOG(OS_LOGLEVEL_ERROR, "usb>>> size error, request greater than available...%d >= %d",
               static_cast<int>(u32Room), static_cast<int>(u32Pending));
    }
    // The rest of the frame after this read; once it reaches 0 the flag is cleared and the next
    // read on the pipe starts with a header again.
    osusbnetheader.u32TotalLength = take.u32Surplus;
    if (take.u32Surplus == 0) {
        m_pod->m_ablOverflow[m_transfer.eosusbpipe].store(0);
    }
    *a_pu32Take = take.u32Take;
    return OS_STS_SUCCESS;
}

// Reads exactly one header, piece by piece, checks it, and works out how much of its payload this
// call may take.
EOSSTS FrameRead::ReadHeader(COsSocket *a_posocket, uint32_t *a_pu32Take, bool *a_pblFinal)
{
    // A pod version this code cannot frame fails finally: retrying cannot change it.
    if (m_pod->m_u16NetVersion != OS_USBNETHEADER_VERSION) {
        OS_LOG(OS_LOGLEVEL_ERROR, "usb>>> unsupported version...%d", m_pod->m_u16NetVersion);
        *a_pblFinal = true;
        return OS_STS_FAIL;
    }
    if (g_poslog != nullptr) {
        g_poslog->SetUsbTrace(0);
    }
    uint8_t au8Header[OS_USBNETHEADER_SIZE];
    for (uint32_t u32Got = 0; u32Got < OS_USBNETHEADER_SIZE;) {
        if (u32Got > 0 && UsbTrace()) {
            OS_LOG(OS_LOGLEVEL_ERROR, "usb>>> got partial header %d, reading to...%d", static_cast<int>(u32Got),
                   static_cast<int>(OS_USBNETHEADER_SIZE));
        }
        uint32_t u32Read = 0;
        EOSSTS eossts = ReadSome(a_posocket, au8Header + u32Got, OS_USBNETHEADER_SIZE - u32Got, &u32Read);
        TraceData("hdr", OS_USBNETHEADER_SIZE - u32Got, u32Read, u32Got + u32Read, OS_USBNETHEADER_SIZE);
        // No piece of the payload has been read yet, so the count is reset. A failed header read
        // on the lock-in pipe becomes busy, which Recover does not take for a lost connection.
        if (eossts != OS_STS_SUCCESS) {
            m_u32Returned = 0;
            // No answer on the lock-in pipe is a busy scanner.
            return m_blLockIn ? OS_STS_BUSY : eossts;
        }
        u32Got += u32Read;
    }
    OsUsbNetHeader osusbnetheader = OsUsbNetHeaderRead(au8Header);
    uint64_t u64Payload = 0;
    // A header whose lengths do not add up leaves the stream out of step, so it counts as a lost
    // connection and Recover reconnects.
    if (!OsUsbNetHeaderPayload(osusbnetheader, &u64Payload)) {
        return OS_STS_DISCONNECTED;
    }
    // The lock id the scanner gives on the lock-in pipe is kept, and FrameWrite::Build puts it
    // into every frame written after this.
    if (m_blLockIn) {
        m_pod->m_lLockId.store(osusbnetheader.lLockId);
    }
    KeepSurplus(osusbnetheader, u64Payload, a_pu32Take);
    return OS_STS_SUCCESS;
}

// Records how much of a new frame's payload stays in the socket after this read. For example, a
// payload of 5000 with room 4096 keeps the header with total 904 and sets the pipe's flag.
void FrameRead::KeepSurplus(const OsUsbNetHeader &a_osusbnetheader, uint64_t a_u64Payload, uint32_t *a_pu32Take)
{
    int32_t eosusbpipe = m_transfer.eosusbpipe;
    uint32_t u32Room = m_transfer.pvData != nullptr ? m_transfer.u32Data : 0;
    OsUsbNetTake take = OsUsbNetFrameTake(a_u64Payload, u32Room);
    *a_pu32Take = take.u32Take;
    // The whole payload fits, so the overflow state of the pipe is reset and the next read expects
    // a header.
    if (take.u32Surplus == 0) {
        m_pod->m_aosusboverflow[eosusbpipe] = OsUsbNetHeader{};
        m_pod->m_ablOverflow[eosusbpipe].store(0);
        return;
    }
    if (UsbTrace()) {
        OS_LOG(OS_LOGLEVEL_INFO,
               "usb>>> overflow detected, snapping to the caller's value (the smaller one)...data=%d caller=%d skip=%d "
               "net=%d hdr=%d",
               static_cast<int>(a_u64Payload), static_cast<int>(u32Room),
               static_cast<int>(m_pod->m_ablOverflow[eosusbpipe].load()), a_osusbnetheader.u16Version,
               a_osusbnetheader.u16HeaderLength);
    }
    m_pod->m_aosusboverflow[eosusbpipe] = a_osusbnetheader;
    m_pod->m_aosusboverflow[eosusbpipe].u32TotalLength = take.u32Surplus;
    m_pod->m_ablOverflow[eosusbpipe].store(1);
}

// Relies on the variable-read ioctls being numbered in one unbroken range, from bulk-in variable
// through image-rear variable.
bool IsVariableRead(int32_t a_eosusbioctl)
{
    return a_eosusbioctl >= OS_USBIOCTL_BULKINVARIABLE && a_eosusbioctl <= OS_USBIOCTL_IMAGEREARVARIABLE;
}

// Reads the taken part of the payload into the caller's buffer. A fixed read loops until it has
// all of it, while a variable read returns after one successful socket read.
EOSSTS FrameRead::ReadPayload(COsSocket *a_posocket, uint32_t a_u32Take)
{
    auto *pu8 = static_cast<uint8_t *>(m_transfer.pvData);
    bool blVariable = IsVariableRead(m_transfer.eosusbioctl);
    for (m_u32Returned = 0; m_u32Returned < a_u32Take;) {
        uint32_t u32Read = 0;
        EOSSTS eossts = ReadSome(a_posocket, pu8 + m_u32Returned, a_u32Take - m_u32Returned, &u32Read);
        m_u32Returned += u32Read;
        TraceData("dat", a_u32Take - m_u32Returned + u32Read, u32Read, m_u32Returned, a_u32Take);
        if (eossts != OS_STS_SUCCESS) {
            return eossts;
        }
        // A variable read returns what the first read gave. For example, if it takes 4096 and gets
        // 1500, the remaining 2596 is added to the pipe's leftover count.
        if (blVariable) {
            break;
        }
    }
    // What a variable read leaves stays in the socket: the next read on
    // the pipe takes it before a header.
    uint32_t u32Left = a_u32Take - m_u32Returned;
    // This adds to the surplus KeepSurplus or TakeSurplus has already recorded, so the bytes not
    // taken and the bytes not yet arrived are both read before the next header.
    if (u32Left > 0) {
        m_pod->m_aosusboverflow[m_transfer.eosusbpipe].u32TotalLength += u32Left;
        m_pod->m_ablOverflow[m_transfer.eosusbpipe].store(1);
    }
    return OS_STS_SUCCESS;
}

// One socket read with the time left of the frame's; a time-out of 0 or
// below keeps its own meaning for every read.
EOSSTS FrameRead::ReadSome(COsSocket *a_posocket, void *a_pvBuffer, uint32_t a_u32Size, uint32_t *a_pu32Read)
{
    // With a positive time-out every read gets only what remains of the frame's budget. For
    // example, 3000 ms with 1200 spent on the header leaves 1800 for the payload.
    int32_t lLeft = m_lTimeout;
    if (m_lTimeout > 0) {
        int64_t s64Left = m_s64Deadline - OsPlatMonotonicMs();
        if (s64Left <= 0) {
            *a_pu32Read = 0;
            return OS_STS_TIMEOUT;
        }
        lLeft = static_cast<int32_t>(s64Left);
    }
    return a_posocket->Read(a_pvBuffer, a_u32Size, a_pu32Read, lLeft, 0, nullptr, nullptr, m_blQuiet);
}

// True when the next attempt is to run, with the result it starts from.
bool FrameRead::Recover(EOSSTS *a_peossts)
{
    // After an unlock, a failed lock-in read means the scanner closed the pipe: the sockets are
    // freed and the read counts as a success.
    if (m_blLockIn && m_pod->m_blUnlockSent.load() != 0) {
        m_posusbimpl->FreeSockets();
        *a_peossts = OS_STS_SUCCESS;
        return false;
    }
    // After a lock request, a failed lock-in read means the scanner refused the lock: the sockets
    // are freed and the read ends busy without a retry.
    if (m_blLockIn && m_pod->m_blLockSent.load() != 0) {
        m_posusbimpl->FreeSockets();
        *a_peossts = OS_STS_BUSY;
        return false;
    }
    // Statuses other than a lost connection, such as busy or cancelled, end the loop unchanged.
    if (!LostConnection(*a_peossts)) {
        return false;
    }
    // The connection-lost call gets a different set of flags for the lock-in pipe and for other
    // pipes; the result is set to disconnected so that, if this was the last attempt, the caller
    // sees it.
    ClearSurplus(m_pod);
    if (m_blLockIn) {
        OsUsbConnectionLost(m_posusbimpl, true, *a_peossts == OS_STS_DISCONNECTED, false);
    } else {
        OS_LOG(OS_LOGLEVEL_ERROR, "usbpnp>>> looks like we've lost the connection...");
        OsUsbConnectionLost(m_posusbimpl, false, false, false);
    }
    *a_peossts = OS_STS_DISCONNECTED;
    return true;
}

// Logs the result by kind and passes the status through unchanged; only a success also traces the
// finished transfer.
EOSSTS FrameRead::Report(EOSSTS a_eossts)
{
    int32_t eosusbpipe = m_transfer.eosusbpipe;
    switch (a_eossts) {
    case OS_STS_SUCCESS:
        OS_LOG_DEBUG(OS_LOGLEVEL_SESSION, "USBXFR: %d", static_cast<int>(m_u32Returned));
        Trace(2);
        break;
    case OS_STS_BUSY:
        OS_LOG(OS_LOGLEVEL_TASK, "usb>>> eosusbpipe %d busy...%d", eosusbpipe, a_eossts);
        break;
    case OS_STS_TIMEOUT:
        OS_LOG(OS_LOGLEVEL_TASK, "usb>>> eosusbpipe %d timeout...%d %d", eosusbpipe, a_eossts, m_lTimeout);
        break;
    case OS_STS_CANCELLED:
        OS_LOG(OS_LOGLEVEL_TASK, "usb>>> eosusbpipe %d cancelled...%d", eosusbpipe, a_eossts);
        break;
    default:
        OS_LOG(OS_LOGLEVEL_TASK, "usb>>> eosusbpipe %d failed...%d", eosusbpipe, a_eossts);
        break;
    }
    return a_eossts;
}

// Performs one framed write for one call: it builds the whole frame once and sends it on each
// attempt. After a lock-out write it records whether a lock or an unlock was sent.
class FrameWrite {
public:
    FrameWrite(COsUsbImpl *a_posusbimpl, const OsUsbNetTransfer &a_transfer)
        : m_posusbimpl(a_posusbimpl), m_pod(a_posusbimpl->GetPod()), m_transfer(a_transfer),
          m_blLockOut(a_transfer.eosusbioctl == OS_USBIOCTL_LOCKOUT)
    {
    }

    EOSSTS Run();

private:
    EOSSTS Simulated();
    EOSSTS Framed();
    uint8_t *Build(uint32_t *a_pu32Frame);
    EOSSTS Attempts(const uint8_t *a_pu8Frame, uint32_t a_u32Frame);
    EOSSTS Send(COsSocket *a_posocket, const uint8_t *a_pu8Frame, uint32_t a_u32Frame);
    void Sent();
    EOSSTS Report(EOSSTS a_eossts);

    COsUsbImpl *m_posusbimpl;
    OsUsbImplPod *m_pod;
    const OsUsbNetTransfer &m_transfer;
    bool m_blLockOut;
    uint32_t m_u32Returned = 0;
};

EOSSTS FrameWrite::Run()
{
    // Both flags describe only the latest write. Clearing them first means a lock-in read after
    // any other write does not apply the lock or unlock handling.
    m_pod->m_blLockSent.store(0);
    m_pod->m_blUnlockSent.store(0);
    if (m_pod->m_blSimulation != 0) {
        return Simulated();
    }
    // An unlock after the scanner closed the lock pipes has nothing to do.
    if (m_blLockOut && Carries(m_transfer, kResourceUnlock) && !COsUsbNetSocket(m_pod, OS_USBPIPE_LOCKOUT)) {
        SetReturned(m_transfer, 0);
        m_posusbimpl->TraceIoctl(3, m_transfer.eosusbioctl, m_transfer.pvCommand, m_transfer.u32Command,
                                 m_transfer.pvData, m_transfer.u32Data, &m_u32Returned, 0);
        OS_LOG_DEBUG(OS_LOGLEVEL_SESSION, "USBXFR: 0 (already disconnected)");
        return OS_STS_SUCCESS;
    }
    // The reconnect is tried once before the frame is built; Attempts retries it again on each
    // attempt.
    if (!COsUsbNetSocket(m_pod, m_transfer.eosusbpipe)) {
        EOSSTS eossts = Reconnect(m_posusbimpl, m_transfer);
        if (eossts != OS_STS_SUCCESS) {
            OS_LOG(OS_LOGLEVEL_ERROR, "usb>>> OpenSocketAndDeviceLock failed...");
            return eossts;
        }
    }
    return Framed();
}

EOSSTS FrameWrite::Simulated()
{
    m_posusbimpl->TraceIoctl(3, m_transfer.eosusbioctl, m_transfer.pvCommand, m_transfer.u32Command,
                             m_transfer.pvData, m_transfer.u32Data, &m_u32Returned, 0);
    auto eossts = m_posusbimpl->SimulationIoctl(m_transfer.eosusbioctl, m_transfer.eosusbpipe, 0, m_transfer.pvCommand,
                                                m_transfer.u32Command, m_transfer.pvData, m_transfer.u32Data,
                                                &m_u32Returned, 0, nullptr, nullptr);
    SetReturned(m_transfer, m_u32Returned);
    return Report(eossts);
}

// The frame buffer is freed whatever the outcome. If the frame cannot be built, the call fails at
// once, without a count or a report.
EOSSTS FrameWrite::Framed()
{
    uint32_t u32Frame = 0;
    uint8_t *pu8Frame = Build(&u32Frame);
    if (pu8Frame == nullptr) {
        return OS_STS_FAIL;
    }
    EOSSTS eossts = Attempts(pu8Frame, u32Frame);
    OsMemFree(pu8Frame, __FILE__, __LINE__, OS_LOGFLAG_NORMAL);
    SetReturned(m_transfer, m_u32Returned);
    return Report(eossts);
}

// The header and the data in one buffer, so the frame goes out in one write.
uint8_t *FrameWrite::Build(uint32_t *a_pu32Frame)
{
    // Without a data buffer the frame carries only the header, whatever size the transfer states.
    uint32_t u32Data = m_transfer.pvData != nullptr ? m_transfer.u32Data : 0;
    // This stops the header plus the data from wrapping around 32 bits in the frame length.
    if (u32Data > UINT32_MAX - OS_USBNETHEADER_SIZE) {
        OS_LOG(OS_LOGLEVEL_ERROR, "usb>>> frame too large...%u", u32Data);
        return nullptr;
    }
    if (m_pod->m_u16NetVersion != OS_USBNETHEADER_VERSION) {
        OS_LOG(OS_LOGLEVEL_ERROR, "usb>>> unsupported version...%d", m_pod->m_u16NetVersion);
        return nullptr;
    }
    *a_pu32Frame = u32Data + OS_USBNETHEADER_SIZE;
    auto *pu8Frame = static_cast<uint8_t *>(OsMemAlloc(*a_pu32Frame, __FILE__, __LINE__, OS_LOGFLAG_NORMAL));
    if (pu8Frame == nullptr) {
        OS_LOG(OS_LOGLEVEL_ERROR, "usb>>> OsMemAlloc failed...");
        return nullptr;
    }
    // The total length counts the header too; the reserved word comes from the pod and the lock id
    // from the latest lock-in header.
    OsUsbNetHeader osusbnetheader{*a_pu32Frame, m_pod->m_u16NetVersion, static_cast<uint16_t>(OS_USBNETHEADER_SIZE),
                                  m_pod->m_lNetReserved, m_pod->m_lLockId.load()};
    OsUsbNetHeaderWrite(osusbnetheader, pu8Frame);
    if (u32Data > 0) {
        memcpy(pu8Frame + OS_USBNETHEADER_SIZE, m_transfer.pvData, u32Data);
    }
    return pu8Frame;
}

EOSSTS FrameWrite::Attempts(const uint8_t *a_pu8Frame, uint32_t a_u32Frame)
{
    // Each attempt looks up the socket again, because FreeSockets or a reconnect in an earlier
    // attempt may have replaced it.
    int32_t lAttempts = PipeAttempts(m_pod, m_transfer.eosusbpipe);
    EOSSTS eossts = OS_STS_SUCCESS;
    for (int32_t lAttempt = 1; lAttempt <= lAttempts; ++lAttempt) {
        if (lAttempts > 1) {
            OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "usb>>> attempt %d of %d", lAttempt, lAttempts);
        }
        COsUsbNetSocket socket(m_pod, m_transfer.eosusbpipe);
        eossts = OS_STS_SUCCESS;
        if (!socket) {
            eossts = Reconnect(m_posusbimpl, m_transfer);
            socket = COsUsbNetSocket(m_pod, m_transfer.eosusbpipe);
        }
        m_posusbimpl->TraceIoctl(3, m_transfer.eosusbioctl, m_transfer.pvCommand, m_transfer.u32Command, a_pu8Frame,
                                 a_u32Frame, &m_u32Returned, 0);
        // A reconnect that reports success yet leaves no socket ends all attempts with a failure.
        if (eossts == OS_STS_SUCCESS && !socket) {
            return NoSocket(m_transfer.eosusbpipe);
        }
        if (eossts == OS_STS_SUCCESS) {
            eossts = Send(socket.Get(), a_pu8Frame, a_u32Frame);
        }
        // A lock request the scanner dropped is a busy scanner.
        if (eossts == OS_STS_DISCONNECTED && m_blLockOut && Carries(m_transfer, kResourceLock)) {
            // The scanner dropping the connection after a lock request is taken as busy; the
            // sockets are freed so the next attempt reconnects and sends the lock again.
            m_posusbimpl->FreeSockets();
            eossts = OS_STS_BUSY;
            continue;
        }
        // A lost connection frees the sockets, reports the loss and tries again. If the attempts
        // run out, the write ends disconnected and Sent does not run.
        if (LostConnection(eossts)) {
            m_posusbimpl->FreeSockets();
            OsUsbConnectionLost(m_posusbimpl, true, m_blLockOut, false);
            eossts = OS_STS_DISCONNECTED;
            continue;
        }
        // Reached on success and on any other failure that is not a lost connection; either one
        // ends the loop.
        Sent();
        break;
    }
    return eossts;
}

// The frame's time-out comes from the pipe alone; the transfer's own time-out is not used for
// writes.
EOSSTS FrameWrite::Send(COsSocket *a_posocket, const uint8_t *a_pu8Frame, uint32_t a_u32Frame)
{
    int32_t lTimeout = m_pod->m_alTimeout[m_transfer.eosusbpipe].load(std::memory_order_relaxed);
    uint32_t u32Written = 0;
    EOSSTS eossts = a_posocket->Write(a_pu8Frame, a_u32Frame, &u32Written, lTimeout, 0, true);
    // A write that finds the connection dropped is tried once more at once, before the attempt
    // loop steps in.
    if (eossts == OS_STS_DISCONNECTED) {
        eossts = a_posocket->Write(a_pu8Frame, a_u32Frame, &u32Written, lTimeout, 0, true);
        if (eossts != OS_STS_DISCONNECTED) {
            OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "usbpnp>>> retry (we may be recovering from a lock timeout)...");
        }
    }
    // The written count, header included, is kept only when there was data; Sent then takes the
    // header off.
    if (m_transfer.pvData != nullptr) {
        m_u32Returned = u32Written;
    }
    return eossts;
}

// The count is of payload bytes; the lock requests sent decide how a
// failed lock-in read ends.
void FrameWrite::Sent()
{
    // Only lock-out writes set the flags, each from whether its bytes hold the matching request;
    // FrameRead uses them when a lock-in read fails.
    if (m_blLockOut) {
        m_pod->m_blLockSent.store(Carries(m_transfer, kResourceLock) ? 1 : 0);
        m_pod->m_blUnlockSent.store(Carries(m_transfer, kResourceUnlock) ? 1 : 0);
    }
    // Turns the frame count into a payload count; for example, a whole frame with 100 data bytes
    // reports 100.
    if (m_u32Returned != 0) {
        m_u32Returned -= OS_USBNETHEADER_SIZE;
    }
}

EOSSTS FrameWrite::Report(EOSSTS a_eossts)
{
    if (a_eossts == OS_STS_SUCCESS) {
        OS_LOG_DEBUG(OS_LOGLEVEL_SESSION, "USBXFR: %d", static_cast<int>(m_u32Returned));
    } else {
        OS_LOG(OS_LOGLEVEL_TASK, "usb>>> Socket write failed...%d", a_eossts);
    }
    return a_eossts;
}

} // namespace

// A fresh reader for each call, so the per-call state (deadline, count) never carries over; what
// lasts between calls is kept in the pod.
EOSSTS COsUsbImpl::NetRead(const OsUsbNetTransfer &a_osusbnettransfer)
{
    return FrameRead(this, a_osusbnettransfer).Run();
}

// A fresh writer for each call; the lock and unlock flags it sets live in the pod and outlast the
// call.
EOSSTS COsUsbImpl::NetWrite(const OsUsbNetTransfer &a_osusbnettransfer)
{
    return FrameWrite(this, a_osusbnettransfer).Run();
}
