/*
 * Runs the scanner's own lock exchange and reads its answers. ScannerLock makes a fresh
 * LockExchange whose Run repeats Attempt, freeing the sockets and pausing a second between tries.
 * Each Attempt works in four steps. On a network wire it first takes the ping lock and connects
 * the lock sockets. It then sends the lock task, releases the ping lock and reads the answer from
 * lock-in. OsUsbLockReplyRead parses that answer, and Judge grants, retries or refuses. A grant
 * writes the lock id and, for an inquiry answer, the ports, read time-out and socket order into
 * the shared pod. ScannerUnlock sends "resourceunlock" with that id and then clears it. The port
 * table serves OsUsbPortPipe and OsUsbPipePort.
 */
#include "os_cosusblockexchange.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "os_coscfg.h"
#include "os_coslog.h"
#include "os_cosstring.h"
#include "os_cossync.h"
#include "os_cosxmltask.h"
#include "os_cosxmltext.h"
#include "usb/session/os_cosusbdevicelock.h"
#include "usb/session/os_cosusbimpl.h"
#include "usb/session/os_cosusbnetsock.h"
#include "usb/session/os_cosusbnew.h"
#include "usb/session/os_cosusbwait.h"

namespace {

// Where each port slot leads: its pipe, the answer's element that names
// its port (none for the lock pipes, which the open presets, and for
// bulk-out interrupt, which no answer sets) and whether the element's
// place in the answer orders the pipe sockets.
struct PortEntry {
    // The pipe number for this slot. OsUsbPortPipe returns it by slot, and OsUsbPipePort searches
    // the table for it.
    int32_t eosusbpipe;
    // Null means ReadInquiry never reads a port for the slot and Grant never overwrites the pod's
    // port there.
    const char *szElement;
    // Bulk-in interrupt has a port element but is false here, so it gets a port without entering
    // the socket order.
    bool blOrdered;
};
// Indexed by the EOSUSBPORT slot, so the rows must stay in the enum's order: row 3 is
// OS_USBPORT_BULKIN and holds "bulkin".
constexpr PortEntry kaportentry[OS_USBPORT_COUNT] = {
    {OS_USBPIPE_LOCKIN, nullptr, false},
    {OS_USBPIPE_LOCKOUT, nullptr, false},
    {OS_USBPIPE_CONTROL, "control", true},
    {OS_USBPIPE_BULKIN, "bulkin", true},
    {OS_USBPIPE_BULKOUT, "bulkout", true},
    {OS_USBPIPE_IMAGEFRONT, "imagefront", true},
    {OS_USBPIPE_IMAGEREAR, "imagerear", true},
    {OS_USBPIPE_MGRIN, "mgrin", true},
    {OS_USBPIPE_MGROUT, "mgrout", true},
    {OS_USBPIPE_BULKINTERRUPT, "bulkinterrupt", false},
    {OS_USBPIPE_INTERRUPT, "interrupt", true},
    {OS_USBPIPE_BULKOUTINTERRUPT, nullptr, false},
};

// Holds at most 31 characters plus the terminator. The header states that longer values read as
// empty.
constexpr size_t kValueSize = 32;
// Both the opening and the closing tag must fit. The longest is "</bulkinterrupt>", at 16
// characters.
constexpr size_t kTagSize = 40;
// Milliseconds Run waits between attempts, after freeing the sockets.
constexpr int32_t kPauseMs = 1000;
// Each of the busy and offline counters starts here. The third busy answer, or the third failed
// read, is refused.
constexpr int32_t kRetries = 2;
// The scanner says how long it wakes; this many pauses at most.
constexpr int32_t kWakingRetriesMax = 60;
// An unlock answer is read into 512 bytes, plus one byte that keeps it terminated.
constexpr uint32_t kUnlockReplySize = OS_USBLOCKREPLY_SIZE / 2;
// Upper bound for a port read from the answer.
constexpr long kPortMax = 65535;
// A scanner's read time-out raises the pipes' own; the manager-in read's,
// the longest the configuration gives a pipe, bounds it.
constexpr int32_t kReadTimeoutMaxDefault = 120000;

// The element's value into a_szValue; empty when missing or too long.
void Value(const char *a_szAnswer, const char *a_szElement, char *a_szValue, size_t a_sizetValue)
{
    // For "status" these buffers become "<status>" and "</status>", the bounds handed to the XML
    // reader.
    char szBegin[kTagSize];
    char szEnd[kTagSize];
    SStrPrintf(szBegin, sizeof(szBegin), "<%s>", a_szElement);
    SStrPrintf(szEnd, sizeof(szEnd), "</%s>", a_szElement);
    OsXmlGetTagValue(a_szAnswer, szBegin, szEnd, a_szValue, a_sizetValue, false);
}

// A decimal value as atoi reads it, held within int32.
int64_t Decimal(const char *a_szValue)
{
    // Examples: "abc" gives 0, "-5" stays -5 and "99999999999" becomes 2147483647. The waking
    // check adds 3 to the max, and that sum then fits in int64.
    long long s64 = strtoll(a_szValue, nullptr, 10);
    return std::clamp<long long>(s64, INT32_MIN, INT32_MAX);
}

int64_t DecimalOf(const char *a_szAnswer, const char *a_szElement)
{
    char szValue[kValueSize];
    Value(a_szAnswer, a_szElement, szValue, sizeof(szValue));
    return Decimal(szValue);
}

uint16_t HexIdOf(const char *a_szAnswer, const char *a_szElement)
{
    char szValue[kValueSize];
    Value(a_szAnswer, a_szElement, szValue, sizeof(szValue));
    // Only the low 16 bits survive: a value reading as 0x12345 yields 0x2345.
    return static_cast<uint16_t>(StrHexToU64(szValue) & 0xffff);
}

// The pipes with a port, in the order their elements first stand in the
// answer.
void ReadOrder(const char *a_szAnswer, OsUsbLockReply *a_posusblockreply)
{
    // The offset of the element's first opening tag in the answer, paired with its pipe. The
    // offset ranks the pipe.
    struct Placed {
        size_t sizetAt;
        int32_t eosusbpipe;
    };
    Placed aplaced[OS_USBPORT_COUNT];
    size_t sizetPlaced = 0;
    // A slot is skipped when it is unordered or has port 0, so a pipe without a port never takes a
    // socket position.
    for (size_t i = 0; i < OS_USBPORT_COUNT; ++i) {
        char szBegin[kTagSize];
        const PortEntry &entry = kaportentry[i];
        if (!entry.blOrdered || a_posusblockreply->alPort[i] == 0) {
            continue;
        }
        SStrPrintf(szBegin, sizeof(szBegin), "<%s>", entry.szElement);
        // Only the first occurrence of the opening tag counts.
        const char *psz = strstr(a_szAnswer, szBegin);
        if (psz != nullptr) {
            aplaced[sizetPlaced++] = {static_cast<size_t>(psz - a_szAnswer), entry.eosusbpipe};
        }
    }
    // Example: an answer naming "<bulkin>" before "<control>" yields BULKIN and then CONTROL,
    // whatever the table order.
    std::stable_sort(aplaced, aplaced + sizetPlaced,
                     [](const Placed &a_left, const Placed &a_right) { return a_left.sizetAt < a_right.sizetAt; });
    for (size_t i = 0; i < sizetPlaced; ++i) {
        // Entries past the placed ones keep the 0 that OsUsbLockReplyRead's reset gave them.
        a_posusblockreply->aeosusbpipeOrder[i] = aplaced[i].eosusbpipe;
    }
}

// A port is decimal digits alone, 1 to 65535; a missing one or "0" names
// none. Anything else names none either, with a line: "33315abc" is no
// port 33315.
int32_t PortOf(const char *a_szAnswer, const char *a_szElement)
{
    char szValue[kValueSize];
    Value(a_szAnswer, a_szElement, szValue, sizeof(szValue));
    // Counts the leading digits. Only a value with nothing after them can be a port.
    size_t sizetDigits = strspn(szValue, "0123456789");
    // Empty and "0" mean no port and are not logged. Other values go through the checks below.
    if (szValue[0] == '\0' || strcmp(szValue, "0") == 0) {
        return 0;
    }
    // "00080" has five digits and nothing after them, so it reads as 80. "123456" has six digits
    // and "33315abc" has trailing text, so both read as 0 and are logged. "65536" passes here but
    // fails the range check.
    long lPort = sizetDigits <= 5 && szValue[sizetDigits] == '\0' ? strtol(szValue, nullptr, 10) : 0;
    if (lPort < 1 || lPort > kPortMax) {
        OS_LOG(OS_LOGLEVEL_ERROR, "usb>>> COsUsbImpl::DeviceLock: not a port, so the pipe gets none...<%s> <%s>",
               a_szElement, szValue);
        return 0;
    }
    return static_cast<int32_t>(lPort);
}

void ReadInquiry(const char *a_szAnswer, OsUsbLockReply *a_posusblockreply)
{
    // Only slots with an element are read. The lock slots and bulk-out interrupt keep the 0 from
    // the reset.
    for (size_t i = 0; i < OS_USBPORT_COUNT; ++i) {
        if (kaportentry[i].szElement != nullptr) {
            a_posusblockreply->alPort[i] = PortOf(a_szAnswer, kaportentry[i].szElement);
        }
    }
    // The answer gives seconds and this converts them to milliseconds. Decimal keeps the value in
    // int32, so the product fits in int64: 3000000 s is 3e9 ms and is clamped to INT32_MAX.
    int64_t s64Ms = DecimalOf(a_szAnswer, "readtimeout") * 1000;
    a_posusblockreply->lReadTimeout = static_cast<int32_t>(std::clamp<int64_t>(s64Ms, INT32_MIN, INT32_MAX));
    // This must run after the ports are read, because ReadOrder skips every slot whose port is 0.
    ReadOrder(a_szAnswer, a_posusblockreply);
}

int32_t ReadTimeoutCapped(int32_t a_lReadTimeout)
{
    int32_t lMax = OsCfgLong(OS_CFGTAG_FORCENETTIMEOUTMGRINREAD, kReadTimeoutMaxDefault, 10);
    // With the default bound, a 300-second answer (300000 ms) is cut to 120000 and logged. Values
    // at or below the bound, negatives included, pass unchanged.
    if (a_lReadTimeout <= lMax) {
        return a_lReadTimeout;
    }
    OS_LOG(OS_LOGLEVEL_ERROR, "usb>>> COsUsbImpl::DeviceLock: the scanner's read time-out is cut to...%d (not %d)",
           lMax, a_lReadTimeout);
    return lMax;
}

bool IsStatus(const OsUsbLockReply &a_osusblockreply, const char *a_szStatus)
{
    return strcmp(a_osusblockreply.szStatus, a_szStatus) == 0;
}

int32_t NextTaskId(OsUsbImplPod *a_pod)
{
    // Wraps rather than overflows.
    uint32_t u32Next = static_cast<uint32_t>(a_pod->m_lLockTaskCount.load(std::memory_order_relaxed)) + 1u;
    a_pod->m_lLockTaskCount.store(static_cast<int32_t>(u32Next), std::memory_order_relaxed);
    return static_cast<int32_t>(u32Next);
}

bool OnNet(const OsUsbImplPod *a_pod)
{
    // Network wires carry the lock pipes over sockets, and other wires go through USB ioctls.
    return OsUsbIsNetWire(a_pod->m_posusbinfo->osusbfind.eosusbwire);
}

// One document out on the lock-out pipe or one answer in from lock-in.
EOSSTS Transfer(COsUsbImpl *a_posusbimpl, int32_t a_eosusbioctl, void *a_pvData, uint32_t a_u32Data, bool a_blInLock)
{
    // The byte count is received but never used. Success of the ioctl alone counts.
    uint32_t u32Returned = 0;
    if (OnNet(a_posusbimpl->GetPod())) {
        return a_posusbimpl->IoctlSocket(a_eosusbioctl, nullptr, 0, a_pvData, a_u32Data, &u32Returned, a_blInLock, 0);
    }
    return a_posusbimpl->IoctlUsb(a_eosusbioctl, nullptr, 0, a_pvData, a_u32Data, &u32Returned, a_blInLock, 0);
}

// One lock exchange with its retries. The reference DeviceLock counted is
// given back on every failure; a failure after the request went out also
// forces the full unlock.
class LockExchange {
public:
    // A USB reset is never asked for on a network session, even when a_blReset is set.
    LockExchange(COsUsbImpl *a_posusbimpl, uint8_t a_blForceExchange, uint8_t a_blReset, uint16_t *a_pu16Vid,
                 uint16_t *a_pu16Pid)
        : m_posusbimpl(a_posusbimpl), m_pod(a_posusbimpl->GetPod()), m_blNet(OnNet(m_pod)),
          m_blForceExchange(a_blForceExchange != 0), m_blUsbReset(a_blReset != 0 && !m_blNet),
          m_pu16Vid(a_pu16Vid), m_pu16Pid(a_pu16Pid)
    {
    }

    // Each exchange is bounded. Offline and busy retry twice each and waking at most 60 times, so
    // Run makes at most 65 attempts.
    EOSSTS Run()
    {
        // Phase 1 of the reset comes before any exchange. Grant runs phase 2 only after a granted
        // lock.
        if (m_blUsbReset) {
            m_posusbimpl->UsbResetAll(1);
        }
        EOSSTS eossts = OS_STS_SUCCESS;
        while (Attempt(&eossts)) {
            m_posusbimpl->FreeSockets();
            OsUsbWait(kPauseMs);
        }
        return eossts;
    }

private:
    // False when the exchange ends, with its result.
    bool Attempt(EOSSTS *a_peossts)
    {
        // A fresh token is made for each attempt. The same token goes to ConnectLockSockets here
        // and to ConnectPipeSockets on a grant.
        SStrPrintf(m_szToken, sizeof(m_szToken), "%llu", static_cast<unsigned long long>(OsSyncPerformanceCounter()));
        m_blLockIn = false;
        // On the network, the lock sockets are set up when forced or when COsUsbNetSocket reports
        // none for lock-in. Otherwise the existing ones are reused.
        if (m_blNet && (m_blForceExchange || !COsUsbNetSocket(m_pod, OS_USBPIPE_LOCKIN))) {
            EOSSTS eossts = m_posusbimpl->PingLock();
            if (eossts == OS_STS_SUCCESS) {
                eossts = m_posusbimpl->ConnectLockSockets(m_szToken, &m_blLockIn);
            }
            // No request has gone out yet, so only the reference is dropped and the ping lock
            // released. The full unlock that Refuse does is not run.
            if (eossts != OS_STS_SUCCESS) {
                int32_t lRef = OsUsbLockRefDrop(m_pod);
                OS_LOG(OS_LOGLEVEL_ERROR, "usb>>> COsUsbImpl::DeviceLock: failed to lock the scanner...(ref=%d)...%s %d",
                       lRef, m_pod->m_szLockFile, static_cast<int>(eossts));
                m_posusbimpl->PingUnlock();
                *a_peossts = eossts;
                return false;
            }
        }
        EOSSTS eossts = Send();
        // The ping lock keeps the set-ups and requests of this computer's
        // sessions apart; the answer may take the whole read time-out and
        // is awaited without it.
        m_posusbimpl->PingUnlock();
        if (eossts != OS_STS_SUCCESS) {
            OS_LOG(OS_LOGLEVEL_ERROR, "usb>>> COsUsbImpl::DeviceLock: failed to lock the scanner...%s",
                   m_pod->m_szLockFile);
            *a_peossts = Refuse("failed to lock the scanner", eossts);
            return false;
        }
        // One byte beyond what is received keeps a full answer terminated.
        char szAnswer[OS_USBLOCKREPLY_SIZE + 1] = {};
        // A read that returns fewer bytes leaves the zeroed rest of the buffer as the terminator.
        eossts = Transfer(m_posusbimpl, OS_USBIOCTL_LOCKIN, szAnswer, OS_USBLOCKREPLY_SIZE, m_blNet);
        // A busy or disconnected read is taken as a scanner that may be waking. It is retried
        // while m_lOfflineLeft lasts, and any other failure is refused at once.
        if ((eossts == OS_STS_BUSY || eossts == OS_STS_DISCONNECTED) && m_lOfflineLeft > 0) {
            OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "usb>>> COsUsbImpl::DeviceLock: offline (we might be waking up)...(%d > 0)",
                         m_lOfflineLeft);
            m_lOfflineLeft--;
            return true;
        }
        if (eossts != OS_STS_SUCCESS) {
            OS_LOG(OS_LOGLEVEL_ERROR, "usb>>> COsUsbImpl::DeviceLock: failed to lock the scanner...%d %d %s",
                   static_cast<int>(eossts), m_lOfflineLeft, m_pod->m_szLockFile);
            *a_peossts = Refuse("failed to lock the scanner", eossts);
            return false;
        }
        OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "usb>>> %s", szAnswer);
        OsUsbLockReply osusblockreply;
        OsUsbLockReplyRead(szAnswer, &osusblockreply);
        return Judge(osusblockreply, szAnswer, a_peossts);
    }

    EOSSTS Send()
    {
        // The inquiry task is used while it exists. Grant passes it to OsUsbDelete once an inquiry
        // answer has been applied.
        COsXmlTask *posxmltask = m_pod->m_posxmltaskLockInquiry != nullptr ? m_pod->m_posxmltaskLockInquiry
                                                                           : m_pod->m_posxmltaskLock;
        if (posxmltask == nullptr) {
            OS_LOG(OS_LOGLEVEL_ERROR, "usb>>> the lock requests cannot be built...");
            return OS_STS_FAIL;
        }
        // Every request, retries included, carries a new task id from the pod's counter.
        posxmltask->SetTaskId(NextTaskId(m_pod));
        OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "usb>>> %s", posxmltask->GetBuffer());
        return Transfer(m_posusbimpl, OS_USBIOCTL_LOCKOUT, posxmltask->GetBuffer(), posxmltask->GetLength(), true);
    }

    bool Judge(const OsUsbLockReply &a_osusblockreply, const char *a_szAnswer, EOSSTS *a_peossts)
    {
        // Ids are checked before the status, so mismatched ids refuse even a "success" answer.
        if (a_osusblockreply.blIds && !IdsMatch(a_osusblockreply)) {
            *a_peossts = Refuse("VID/PID mismatch", OS_STS_DISCONNECTED);
            return false;
        }
        if (IsStatus(a_osusblockreply, "success")) {
            *a_peossts = Grant(a_osusblockreply);
            return false;
        }
        // A waking scanner logs at info level and every other refusal logs as an error.
        bool blWaking = IsStatus(a_osusblockreply, "waking");
        OS_LOG(blWaking ? OS_LOGLEVEL_INFO : OS_LOGLEVEL_ERROR,
               "usb>>> COsUsbImpl::DeviceLock: failed to lock the scanner...<%s>", a_szAnswer);
        if (IsStatus(a_osusblockreply, "busy")) {
            return Busy(a_peossts);
        }
        if (blWaking) {
            return Waking(a_osusblockreply, a_peossts);
        }
        if (IsStatus(a_osusblockreply, "notowner")) {
            OS_LOG(OS_LOGLEVEL_ERROR, "usb>>> COsUsbImpl::DeviceLock: scanner reports notowner...%s",
                   m_pod->m_szLockFile);
            *a_peossts = Refuse("scanner reports notowner", OS_STS_NOTSUPPORTED);
            return false;
        }
        // Any other status, including an empty one from a missing element, is refused as busy.
        OS_LOG(OS_LOGLEVEL_ERROR, "usb>>> COsUsbImpl::DeviceLock: unrecognized error...<%s>",
               a_osusblockreply.szStatus);
        *a_peossts = Refuse("unrecognized error", OS_STS_BUSY);
        return false;
    }

    // The reported ids reach the caller; only the device's non-zero ids
    // must match them.
    bool IdsMatch(const OsUsbLockReply &a_osusblockreply)
    {
        // The reported ids reach the caller before the comparison, so a mismatch still hands them
        // out.
        if (m_pu16Vid != nullptr) {
            *m_pu16Vid = a_osusblockreply.u16Vid;
        }
        if (m_pu16Pid != nullptr) {
            *m_pu16Pid = a_osusblockreply.u16Pid;
        }
        const OsUsbFind &osusbfind = m_pod->m_posusbinfo->osusbfind;
        // A device id of 0 accepts any reported id. For example, find.lVid 0 with a reported vid
        // of 0x1234 passes.
        bool blVid = osusbfind.lVid == 0 || osusbfind.lVid == a_osusblockreply.u16Vid;
        bool blPid = osusbfind.lPid == 0 || osusbfind.lPid == a_osusblockreply.u16Pid;
        if (blVid && blPid) {
            return true;
        }
        OS_LOG(OS_LOGLEVEL_ERROR, "usb>>> COsUsbImpl::DeviceLock: VID/PID mismatch: vid=0x%04x/0x%04x pid=0x%04x/0x%04x",
               a_osusblockreply.u16Vid, static_cast<unsigned>(osusbfind.lVid), a_osusblockreply.u16Pid,
               static_cast<unsigned>(osusbfind.lPid));
        return false;
    }

    bool Busy(EOSSTS *a_peossts)
    {
        if (m_lBusyLeft > 0) {
            OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "usb>>> COsUsbImpl::DeviceLock: busy...(%d > 0)", m_lBusyLeft);
            m_lBusyLeft--;
            return true;
        }
        OS_LOG(OS_LOGLEVEL_ERROR, "usb>>> COsUsbImpl::DeviceLock: scanner reports busy...%s", m_pod->m_szLockFile);
        *a_peossts = Refuse("scanner reports busy", OS_STS_BUSY);
        return false;
    }

    bool Waking(const OsUsbLockReply &a_osusblockreply, EOSSTS *a_peossts)
    {
        OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "usb>>> COsUsbImpl::DeviceLock: waking...<%s> <%s>",
                     a_osusblockreply.szWakingCount, a_osusblockreply.szWakingMax);
        // Example: with wakingmax 10, a count of 12 retries (12 < 13) and a count of 13 is
        // refused. Missing values read as 0, so the limit is 0 < 3 until the 60 retries run out.
        if (a_osusblockreply.s64WakingCount < a_osusblockreply.s64WakingMax + 3 &&
            m_lWakingRetries < kWakingRetriesMax) {
            m_lWakingRetries++;
            return true;
        }
        OS_LOG(OS_LOGLEVEL_ERROR, "usb>>> COsUsbImpl::DeviceLock: timeout waiting for scanner to wake...<%s> <%s>",
               a_osusblockreply.szWakingCount, a_osusblockreply.szWakingMax);
        *a_peossts = Refuse("ResourceLock: waking", OS_STS_BUSY);
        return false;
    }

    EOSSTS Grant(const OsUsbLockReply &a_osusblockreply)
    {
        OsUsbImplPod *p = m_pod;
        // The lock id is stored before the pipe sockets connect, so the unlock on a failed connect
        // can use it.
        p->m_lLockId = a_osusblockreply.lLockId;
        if (a_osusblockreply.blInquiry) {
            // Only slots with an element are copied. The lock ports that the open preset stay as
            // they were.
            for (size_t i = 0; i < OS_USBPORT_COUNT; ++i) {
                if (kaportentry[i].szElement != nullptr) {
                    p->m_alPort[i] = a_osusblockreply.alPort[i];
                }
            }
            p->m_lReadTimeout = ReadTimeoutCapped(a_osusblockreply.lReadTimeout);
            memcpy(p->m_aeosusbpipeSocket, a_osusblockreply.aeosusbpipeOrder, sizeof(p->m_aeosusbpipeSocket));
            OsUsbDelete(&p->m_posxmltaskLockInquiry);
        }
        // Pipe sockets are connected only when ConnectLockSockets set m_blLockIn during this
        // attempt.
        if (m_blNet && m_blLockIn && m_posusbimpl->ConnectPipeSockets(m_szToken) != OS_STS_SUCCESS) {
            m_posusbimpl->DeviceUnlock(1, 1);
            return OS_STS_BUSY;
        }
        // The session counts as locked only after the pipe sockets are up, or at once when none
        // were needed.
        p->m_blScannerLocked = 1;
        if (m_blUsbReset) {
            m_posusbimpl->UsbResetAll(2);
        }
        return OS_STS_SUCCESS;
    }

    EOSSTS Refuse(const char *a_szWhat, EOSSTS a_eossts)
    {
        // Drops DeviceLock's reference first, then runs the full unlock, because the request has
        // already gone out.
        int32_t lRef = OsUsbLockRefDrop(m_pod);
        OS_LOG(OS_LOGLEVEL_ERROR, "usb>>> COsUsbImpl::DeviceLock: %s...(ref=%d)...%d", a_szWhat, lRef,
               static_cast<int>(a_eossts));
        m_posusbimpl->DeviceUnlock(1, 1);
        return a_eossts;
    }

    COsUsbImpl *m_posusbimpl;
    OsUsbImplPod *m_pod;
    bool m_blNet;
    // Set from the caller's flag; it makes Attempt set up the lock sockets even when a lock-in
    // socket exists.
    bool m_blForceExchange;
    bool m_blUsbReset;
    uint16_t *m_pu16Vid;
    uint16_t *m_pu16Pid;
    // These counters live in one LockExchange, so each ScannerLock starts with full retries.
    int32_t m_lBusyLeft = kRetries;
    int32_t m_lOfflineLeft = kRetries;
    int32_t m_lWakingRetries = 0;
    bool m_blLockIn = false;
    // Holds the performance counter as decimal text. A 64-bit value has at most 20 digits, so it
    // fits.
    char m_szToken[32] = {};
};

// Sends the unlock; its answer is only logged.
EOSSTS GiveBack(COsUsbImpl *a_posusbimpl, COsXmlTask *a_posxmltask)
{
    OsUsbImplPod *p = a_posusbimpl->GetPod();
    // Reset clears whatever the work task held before, so only the unlock is sent.
    a_posxmltask->Reset();
    a_posxmltask->TaskBegin(NextTaskId(p), 0, nullptr);
    a_posxmltask->ElementBegin("resourceunlock", 1);
    // The stored id goes out unsigned: an id of -1 is sent as 4294967295.
    a_posxmltask->AddUlong("lockid", static_cast<uint32_t>(p->m_lLockId));
    a_posxmltask->ElementEnd("resourceunlock");
    a_posxmltask->TaskEnd();
    OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "usb>>> COsUsbImpl::DeviceUnlock: %s", a_posxmltask->GetBuffer());
    EOSSTS eossts =
        Transfer(a_posusbimpl, OS_USBIOCTL_LOCKOUT, a_posxmltask->GetBuffer(), a_posxmltask->GetLength(), false);
    if (eossts != OS_STS_SUCCESS) {
        OS_LOG(OS_LOGLEVEL_ERROR, "usb>>> COsUsbImpl::DeviceUnlock: failed to unlock the scanner...%d",
               static_cast<int>(eossts));
        return eossts;
    }
    // Receives at most half the lock answer's size, with one byte more for the terminator.
    char szAnswer[kUnlockReplySize + 1] = {};
    eossts = Transfer(a_posusbimpl, OS_USBIOCTL_LOCKIN, szAnswer, kUnlockReplySize, false);
    if (eossts != OS_STS_SUCCESS) {
        OS_LOG(OS_LOGLEVEL_ERROR,
               "usb>>> COsUsbImpl::DeviceUnlock: failed to unlock the scanner, but we're going to keep going...%d",
               static_cast<int>(eossts));
        // The unlock request did go out, but the failed read's status is still returned.
        return eossts;
    }
    OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "usb>>> COsUsbImpl::DeviceUnlock: %s", szAnswer);
    return OS_STS_SUCCESS;
}

} // namespace

int32_t OsUsbPortPipe(int32_t a_eosusbport)
{
    // Anything outside 0 to 11 gives OS_USBPIPE_UNDEFINED rather than reading past the table.
    if (a_eosusbport < 0 || a_eosusbport >= static_cast<int32_t>(OS_USBPORT_COUNT)) {
        return OS_USBPIPE_UNDEFINED;
    }
    return kaportentry[a_eosusbport].eosusbpipe;
}

int32_t OsUsbPipePort(int32_t a_eosusbpipe)
{
    // The first slot with the pipe wins. A pipe that is in no slot gives -1.
    for (size_t i = 0; i < OS_USBPORT_COUNT; ++i) {
        if (kaportentry[i].eosusbpipe == a_eosusbpipe) {
            return static_cast<int32_t>(i);
        }
    }
    return -1;
}

void OsUsbLockReplyRead(const char *a_szAnswer, OsUsbLockReply *a_posusblockreply)
{
    OsUsbLockReply &reply = *a_posusblockreply;
    // Everything starts as zero or empty, so missing elements leave 0 and "" behind.
    reply = {};
    Value(a_szAnswer, "status", reply.szStatus, sizeof(reply.szStatus));
    Value(a_szAnswer, "wakingcount", reply.szWakingCount, sizeof(reply.szWakingCount));
    Value(a_szAnswer, "wakingmax", reply.szWakingMax, sizeof(reply.szWakingMax));
    reply.s64WakingCount = Decimal(reply.szWakingCount);
    reply.s64WakingMax = Decimal(reply.szWakingMax);
    // Only "<vid>" decides this. A missing "<pid>" then reads as 0.
    reply.blIds = strstr(a_szAnswer, "<vid>") != nullptr;
    if (reply.blIds) {
        reply.u16Vid = HexIdOf(a_szAnswer, "vid");
        reply.u16Pid = HexIdOf(a_szAnswer, "pid");
    }
    // The id is 32 bits on the wire, whatever sign the text gives it.
    char szLockId[kValueSize];
    Value(a_szAnswer, "lockid", szLockId, sizeof(szLockId));
    // "4294967295" and "-1" both yield -1 here: strtoull wraps the negative text, and the cast
    // keeps 32 bits.
    reply.lLockId = static_cast<int32_t>(static_cast<uint32_t>(strtoull(szLockId, nullptr, 10)));
    reply.blInquiry = strstr(a_szAnswer, "<reportinquiry>") != nullptr;
    if (reply.blInquiry) {
        ReadInquiry(a_szAnswer, a_posusblockreply);
    }
}

EOSSTS COsUsbImpl::ScannerLock(uint8_t a_blForceExchange, uint8_t a_blReset, uint16_t *a_pu16Vid, uint16_t *a_pu16Pid)
{
    // A new exchange object for every call, so the retry counters never carry over.
    return LockExchange(this, a_blForceExchange, a_blReset, a_pu16Vid, a_pu16Pid).Run();
}

EOSSTS COsUsbImpl::ScannerUnlock()
{
    OsUsbImplPod *p = GetPod();
    EOSSTS eossts = OS_STS_FAIL;
    // Without a work task nothing is sent and the result stays OS_STS_FAIL.
    if (p->m_posxmltaskWork != nullptr) {
        eossts = GiveBack(this, p->m_posxmltaskWork);
    } else {
        OS_LOG(OS_LOGLEVEL_ERROR, "usb>>> COsUsbImpl::DeviceUnlock: failed to unlock the scanner...%d",
               static_cast<int>(eossts));
    }
    // The id is cleared whatever the exchange returned.
    p->m_lLockId = 0;
    return eossts;
}
