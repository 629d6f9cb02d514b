/*
 * Keeps and connects the network sockets of a scanner session's pipes. Each socket sits as a
 * shared reference in the pod's per-pipe slot, with a raw pointer copy in the device record.
 * OsUsbNetSocketSet fills an empty slot, OsUsbNetSocketClear empties it and cancels a socket
 * another thread still holds, and the SocketClose deleter disconnects and deletes on the last
 * drop. A pipe is connected in a fixed order: its port text goes into its open entry, a socket is
 * made in its slot, connected (lock-out with retries) and proved by echoing a token.
 * ConnectLockSockets does lock-out then lock-in, ConnectPipeSockets the session's listed pipes,
 * and PingLock serializes exchanges through a byte lock on a shared file.
 */
#include "os_cosusbnetsock.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <mutex>
#include <utility>

#include "os_coscfg.h"
#include "os_cosenv.h"
#include "os_cosfile.h"
#include "os_coslog.h"
#include "os_cosstring.h"
#include "os_cossocket.h"
#include "usb/devicelist/os_cosdevicelist.h"
#include "usb/session/os_cosusbdevicelock.h"
#include "usb/session/os_cosusbimpl.h"
#include "usb/session/os_cosusbimplpod.h"
#include "usb/session/os_cosusblockexchange.h"
#include "usb/session/os_cosusbnew.h"
#include "usb/session/os_cosusbwait.h"

namespace {

// Guards every slot index: only values strictly between OS_USBPIPE_UNDEFINED and OS_USBPIPE_LAST
// pass, so a bad pipe number never reaches the m_apsocketPipe or aposocket arrays.
bool IsSocketPipe(int32_t a_eosusbpipe)
{
    return a_eosusbpipe > OS_USBPIPE_UNDEFINED && a_eosusbpipe < OS_USBPIPE_LAST;
}

// The output pipes close gracefully, so the scanner reads all that was
// sent before it sees the end of the stream.
bool IsGraceful(int32_t a_eosusbpipe)
{
    // Every other pipe, control and the inputs included, passes false to Disconnect.
    return a_eosusbpipe == OS_USBPIPE_BULKOUT || a_eosusbpipe == OS_USBPIPE_LOCKOUT ||
           a_eosusbpipe == OS_USBPIPE_MGROUT || a_eosusbpipe == OS_USBPIPE_BULKOUTINTERRUPT;
}

// Runs for the last reference, on the thread that dropped it.
struct SocketClose {
    // Captured when the shared reference is made, so the deleter knows the close style without
    // reading the slot, which is empty by then.
    int32_t eosusbpipe;
    void operator()(COsSocket *a_posocket) const
    {
        // Disconnect runs before the delete; OsUsbDelete then nulls only this local pointer copy.
        a_posocket->Disconnect(IsGraceful(eosusbpipe));
        OsUsbDelete(&a_posocket);
    }
};

// The slot's reference, taken out under the mutex; the record's pointer
// goes with it.
std::shared_ptr<COsSocket> TakeSlot(OsUsbImplPod *a_pod, int32_t a_eosusbpipe)
{
    // The same mutex COsUsbNetSocket's constructor takes: a reader either copies the reference
    // before the slot is emptied, and so keeps the socket alive, or sees null.
    std::lock_guard<std::mutex> lock(a_pod->m_mutexSocket);
    a_pod->m_osusbinfo.aposocket[a_eosusbpipe] = nullptr;
    // The slot's reference moves to the caller and the slot is left null. If it is the last one,
    // the deleter runs when the caller's copy dies, after this lock is released, so a slow
    // disconnect never holds the mutex.
    return std::exchange(a_pod->m_apsocketPipe[a_eosusbpipe], nullptr);
}

// The scanner answers with at most this much; one byte more keeps a full
// answer terminated.
constexpr uint32_t kEchoSize = 32;

// The echo switch, read once per process run (until OsUsbNetEchoReset).
constexpr int32_t kEchoUnread = -1;
// -1 while unread, then 0 for off or 1 for on; atomic so threads reading it for the first time at
// once settle on one value.
std::atomic<int32_t> s_lEcho{kEchoUnread};

// The ping folder is the group's: opened as the device lock file is.
EOSSTS OpenPing(COsFile *a_posfile)
{
    char szPath[1024];
    // A path that cannot be built fails before any open is tried.
    if (!OsUsbServicePath(szPath, sizeof(szPath), "ping", "lock")) {
        return OS_STS_FAIL;
    }
    // Shared open with read-write access and read-write sharing, so every process using the same
    // path opens the one file and contends through the byte lock PingLock takes.
    EOSSTS eossts = a_posfile->Open(szPath, OS_FILEOPEN_SHARED, OS_FILEACCESS_READWRITE, OS_FILESHARE_READWRITE);
    if (eossts != OS_STS_SUCCESS) {
        OS_LOG(OS_LOGLEVEL_ERROR, "usb>>> COsUsbImpl::DeviceLock: device lock deviceLock failed to open Lock file...<%s> %d",
               szPath, static_cast<int>(eossts));
    }
    return eossts;
}

// What each pipe's socket is called and given: its name ("Out" is added
// to an input's name when it shares its output partner's port), its pipe
// time-out (raised to the scanner's read time-out for inputs that carry
// data), its connect and echo time-outs and its names in the log.
struct NetPipe {
    const char *szName;
    // The output pipe whose port text is compared with this pipe's; 0 for pipes with no partner.
    int32_t eosusbpipePartner;
    int32_t lTagTimeout;
    // 0 for the output pipes, whose tags are write time-outs.
    int32_t lTimeoutDefault;
    // True only for BulkIn, ImageFront, ImageRear, Interrupt and MgrIn.
    bool blRaised;
    int32_t lTagConnect;
    int32_t lConnectDefault;
    int32_t lTagEcho;
    const char *szLabel;
    const char *szPortName;
};

// Fallbacks used when the configuration gives no value for a tag; the table writes lock-out's
// connect default as 10000 and mgr-in's read default as 120000 directly.
constexpr int32_t kEchoDefault = 20000;
constexpr int32_t kConnectDefault = 20000;
constexpr int32_t kReadDefault = 10000;

const NetPipe *NetPipeOf(int32_t a_eosusbpipe)
{
    // Indexed by the pipe value itself. The two empty rows, at index 0 and right after Interrupt,
    // have a null name and stand for pipes with no socket. Control reuses the lock-in tags and the
    // image and interrupt rows reuse the bulk-in tags, so they share those settings.
    static const NetPipe s_anetpipe[OS_USBPIPE_LAST] = {
        {},
        {"UsbPipeBulkIn", OS_USBPIPE_BULKOUT, OS_CFGTAG_FORCENETTIMEOUTBULKINREAD, kReadDefault, true,
         OS_CFGTAG_FORCENETTIMEOUTBULKINCONNECT, kConnectDefault, OS_CFGTAG_FORCENETTIMEOUTBULKINCONNECTECHO, "bulkin",
         "BulkIn"},
        {"UsbPipeBulkOut", 0, OS_CFGTAG_FORCENETTIMEOUTBULKOUTWRITE, 0, false, OS_CFGTAG_FORCENETTIMEOUTBULKOUTCONNECT,
         kConnectDefault, OS_CFGTAG_FORCENETTIMEOUTBULKOUTCONNECTECHO, "bulkout", "BulkOut"},
        {"UsbPipeControl", 0, OS_CFGTAG_FORCENETTIMEOUTLOCKINREAD, kReadDefault, false,
         OS_CFGTAG_FORCENETTIMEOUTLOCKINCONNECT, kConnectDefault, OS_CFGTAG_FORCENETTIMEOUTLOCKINCONNECTECHO, "control",
         "Control"},
        {"UsbPipeImageFront", 0, OS_CFGTAG_FORCENETTIMEOUTBULKINREAD, kReadDefault, true,
         OS_CFGTAG_FORCENETTIMEOUTBULKINCONNECT, kConnectDefault, OS_CFGTAG_FORCENETTIMEOUTBULKINCONNECTECHO,
         "imagefront", "ImageFront"},
        {"UsbPipeImageRear", 0, OS_CFGTAG_FORCENETTIMEOUTBULKINREAD, kReadDefault, true,
         OS_CFGTAG_FORCENETTIMEOUTBULKINCONNECT, kConnectDefault, OS_CFGTAG_FORCENETTIMEOUTBULKINCONNECTECHO,
         "imagerear", "ImageRear"},
        {"UsbPipeInterrupt", 0, OS_CFGTAG_FORCENETTIMEOUTBULKINREAD, kReadDefault, true,
         OS_CFGTAG_FORCENETTIMEOUTBULKINCONNECT, kConnectDefault, OS_CFGTAG_FORCENETTIMEOUTBULKINCONNECTECHO,
         "interrupt", "Interrupt"},
        {},
        {"UsbPipeLockIn", OS_USBPIPE_LOCKOUT, OS_CFGTAG_FORCENETTIMEOUTLOCKINREAD, kReadDefault, false,
         OS_CFGTAG_FORCENETTIMEOUTLOCKINCONNECT, kConnectDefault, OS_CFGTAG_FORCENETTIMEOUTLOCKINCONNECTECHO, "lockin",
         "LockIn"},
        {"UsbPipeLockOut", 0, OS_CFGTAG_FORCENETTIMEOUTLOCKOUTWRITE, 0, false, OS_CFGTAG_FORCENETTIMEOUTLOCKOUTCONNECT,
         10000, OS_CFGTAG_FORCENETTIMEOUTLOCKOUTCONNECTECHO, "lockout", "LockOut"},
        {"UsbPipeMgrIn", OS_USBPIPE_MGROUT, OS_CFGTAG_FORCENETTIMEOUTMGRINREAD, 120000, true,
         OS_CFGTAG_FORCENETTIMEOUTMGRINCONNECT, kConnectDefault, OS_CFGTAG_FORCENETTIMEOUTMGRINCONNECTECHO, "mgrin",
         "MgrIn"},
        {"UsbPipeMgrOut", 0, OS_CFGTAG_FORCENETTIMEOUTMGROUTWRITE, 0, false, OS_CFGTAG_FORCENETTIMEOUTMGROUTCONNECT,
         kConnectDefault, OS_CFGTAG_FORCENETTIMEOUTMGROUTCONNECTECHO, "mgrout", "MgrOut"},
        {"UsbPipeBulkOutInterrupt", 0, OS_CFGTAG_FORCENETTIMEOUTBULKOUTINTERRUPTWRITE, 0, false,
         OS_CFGTAG_FORCENETTIMEOUTBULKOUTINTERRUPTCONNECT, kConnectDefault,
         OS_CFGTAG_FORCENETTIMEOUTBULKOUTINTERRUPTCONNECTECHO, "bulkoutinterrupt", "BulkOutInterrupt"},
    };
    // The range check comes first, so a bad pipe never indexes the table; an empty row also gives
    // null.
    if (!IsSocketPipe(a_eosusbpipe) || s_anetpipe[a_eosusbpipe].szName == nullptr) {
        return nullptr;
    }
    return &s_anetpipe[a_eosusbpipe];
}

constexpr int32_t kLockOutTries = 3;
constexpr int32_t kRefusedPauseMs = 1000;

bool HasEntry(const OsUsbImplPod *a_pod, int32_t a_eosusbpipe)
{
    // OsUsbOpenSelectPipes stores each kept entry at its own pipe's index and zeroes the rest, so
    // a dropped entry fails this compare.
    return a_pod->m_osusbopen.osusbopenpipe[a_eosusbpipe].eosusbpipe == a_eosusbpipe;
}

int32_t PortOf(const OsUsbImplPod *a_pod, int32_t a_eosusbport)
{
    // 0 means the device has no such port; ConnectForOpen fills the lock and interrupt ports from
    // the device record's text.
    return a_pod->m_alPort[a_eosusbport];
}

// The interrupt socket prefers the bulk-interrupt port.
int32_t PipePort(const OsUsbImplPod *a_pod, int32_t a_eosusbpipe)
{
    // Example: with a bulk-interrupt port of 0, the interrupt socket falls back to the port
    // OsUsbPipePort maps it to, as every other pipe does.
    if (a_eosusbpipe == OS_USBPIPE_INTERRUPT && PortOf(a_pod, OS_USBPORT_BULKINTERRUPT) != 0) {
        return PortOf(a_pod, OS_USBPORT_BULKINTERRUPT);
    }
    return PortOf(a_pod, OsUsbPipePort(a_eosusbpipe));
}

void LogPort(const char *a_szPortName, const char *a_szText, int32_t a_lPort)
{
    OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "usb>>> COsUsbImpl::DeviceLock: %s: port %s -> %d", a_szPortName, a_szText, a_lPort);
}

// Logs the port and writes it into the pipe's entry, the text the connect
// uses.
void TakePort(OsUsbImplPod *a_pod, int32_t a_eosusbpipe, const NetPipe &a_netpipe)
{
    // The entry's current port text is logged as the old value before it is overwritten, so each
    // line reads old text -> new port.
    char *pszText = a_pod->m_osusbopen.osusbopenpipe[a_eosusbpipe].szSocketPort;
    const size_t sizetText = sizeof(a_pod->m_osusbopen.osusbopenpipe[a_eosusbpipe].szSocketPort);
    if (a_eosusbpipe == OS_USBPIPE_INTERRUPT) {
        // The interrupt logs each of its two ports that is nonzero, since PipePort may choose
        // either.
        if (PortOf(a_pod, OS_USBPORT_INTERRUPT) != 0) {
            LogPort("Interrupt", pszText, PortOf(a_pod, OS_USBPORT_INTERRUPT));
        }
        if (PortOf(a_pod, OS_USBPORT_BULKINTERRUPT) != 0) {
            LogPort("BulkInterrupt", pszText, PortOf(a_pod, OS_USBPORT_BULKINTERRUPT));
        }
    } else {
        LogPort(a_netpipe.szPortName, pszText, PipePort(a_pod, a_eosusbpipe));
    }
    // Decimal text of the chosen port, bounded by the entry's buffer; Connect and the partner
    // comparison read this text, so it must be written before either runs.
    SStrPrintf(pszText, sizetText, "%d", PipePort(a_pod, a_eosusbpipe));
}

int32_t PipeTimeout(const OsUsbImplPod *a_pod, const NetPipe &a_netpipe)
{
    // Example: a bulk-in read time-out configured to 10000 with m_lReadTimeout at 30000 gives
    // 30000 for a raised pipe; an output pipe takes its configured write time-out as it is, 0 by
    // default.
    int32_t lTimeout = OsCfgLong(a_netpipe.lTagTimeout, a_netpipe.lTimeoutDefault, 10);
    return a_netpipe.blRaised ? std::max(lTimeout, a_pod->m_lReadTimeout) : lTimeout;
}

// A new socket in the pipe's slot, timed for it, and held for its connect
// and echo: a connection change on another thread may empty the slot
// meanwhile. Empty when it cannot be made.
COsUsbNetSocket MakeSocket(OsUsbImplPod *a_pod, int32_t a_eosusbpipe, const NetPipe &a_netpipe)
{
    // Allocated before the slot is emptied; a null result is tested only after the clear, so even
    // a failed allocation leaves the pipe with no socket.
    auto *posocket = OsUsbNew<COsSocket>("COsSocket");
    // Needed first because OsUsbNetSocketSet refuses a slot that still holds a socket.
    OsUsbNetSocketClear(a_pod, a_eosusbpipe);
    COsUsbNetSocket socket;
    if (posocket == nullptr || !OsUsbNetSocketSet(a_pod, a_eosusbpipe, posocket, &socket)) {
        return {};
    }
    // Stored only once the socket is in its slot; relaxed, since it is a lone value with no other
    // data published beside it.
    a_pod->m_alTimeout[a_eosusbpipe].store(PipeTimeout(a_pod, a_netpipe), std::memory_order_relaxed);
    return socket;
}

EOSSTS Connect(const OsUsbImplPod *a_pod, COsSocket *a_posocket, int32_t a_eosusbpipe, const NetPipe &a_netpipe)
{
    const OsUsbFind &osusbfind = a_pod->m_posusbinfo->osusbfind;
    // The DNS name is used whenever its text is not empty; otherwise the address text is used.
    const char *pszHost = osusbfind.szIpdns[0] != '\0' ? osusbfind.szIpdns : osusbfind.szAddress;
    const char *pszPort = a_pod->m_osusbopen.osusbopenpipe[a_eosusbpipe].szSocketPort;
    char szName[32];
    SStrCpy(szName, sizeof(szName), a_netpipe.szName);
    // Example: when BulkIn's port text equals BulkOut's, the socket is named UsbPipeBulkInOut;
    // with different ports it stays UsbPipeBulkIn. The 32-byte buffer with bounded copy and append
    // keeps every table name terminated.
    if (a_netpipe.eosusbpipePartner != 0 &&
        strcmp(pszPort, a_pod->m_osusbopen.osusbopenpipe[a_netpipe.eosusbpipePartner].szSocketPort) == 0) {
        SStrCat(szName, sizeof(szName), "Out");
    }
    // The connect time-out comes from the pipe's tag with its default, and the TLS setting from
    // the device record.
    return a_posocket->Connect(pszHost, pszPort, szName, 0, 1,
                               OsCfgLong(a_netpipe.lTagConnect, a_netpipe.lConnectDefault, 10), true, false,
                               osusbfind.lTls);
}

EOSSTS Echo(COsSocket *a_posocket, const char *a_szToken, const NetPipe &a_netpipe)
{
    // A configured echo time-out of 0 makes OsUsbNetSocketEcho succeed at once without sending
    // anything.
    return OsUsbNetSocketEcho(a_posocket, a_szToken, OsCfgLong(a_netpipe.lTagEcho, kEchoDefault, 10),
                              a_netpipe.szLabel);
}

// Up to three connects for lock-out, one for the others; only a refusal
// (1) or a watched process's end (13) of lock-out is tried again, after a
// pause.
EOSSTS ConnectTries(const OsUsbImplPod *a_pod, COsSocket *a_posocket, int32_t a_eosusbpipe, const NetPipe &a_netpipe)
{
    if (a_eosusbpipe != OS_USBPIPE_LOCKOUT) {
        return Connect(a_pod, a_posocket, a_eosusbpipe, a_netpipe);
    }
    EOSSTS eossts = OS_STS_FAIL;
    // Any status but those two, success included, ends the loop at once; after the third such
    // failure the last failing status is returned.
    for (int32_t lTry = 0; lTry < kLockOutTries; ++lTry) {
        eossts = Connect(a_pod, a_posocket, a_eosusbpipe, a_netpipe);
        if (eossts != OS_STS_FAIL && eossts != OS_STS_PROCESSDIED) {
            return eossts;
        }
        OsUsbWait(kRefusedPauseMs);
    }
    return eossts;
}

// One lock socket: made, connected, proved. Every failure leaves the
// freeing of the sockets to the caller.
EOSSTS ConnectLockSocket(OsUsbImplPod *a_pod, int32_t a_eosusbpipe, const char *a_szToken)
{
    // Only called for the lock pipes, which both have table rows, so the pointer is not null here.
    const NetPipe &netpipe = *NetPipeOf(a_eosusbpipe);
    // A missing entry is reported as busy rather than as a failure, as a failed connect is below.
    if (!HasEntry(a_pod, a_eosusbpipe)) {
        OS_LOG(OS_LOGLEVEL_ERROR, "usb>>> COsUsbImpl::DeviceLock: no pipe entry: %s, we're changing this to a busy...",
               netpipe.szLabel);
        return OS_STS_BUSY;
    }
    // The port text must be in the entry before MakeSocket and ConnectTries, which read it.
    TakePort(a_pod, a_eosusbpipe, netpipe);
    COsUsbNetSocket socket = MakeSocket(a_pod, a_eosusbpipe, netpipe);
    if (!socket) {
        OS_LOG(OS_LOGLEVEL_ERROR, "usb>>> COsUsbImpl::DeviceLock: OsMemNew failed...");
        return OS_STS_FAIL;
    }
    // Whatever the connect status, it becomes busy; the echo's status is passed on unchanged.
    if (ConnectTries(a_pod, socket.Get(), a_eosusbpipe, netpipe) != OS_STS_SUCCESS) {
        OS_LOG(OS_LOGLEVEL_ERROR, "usb>>> COsUsbImpl::DeviceLock: Connect failed: %s, we're changing this to a busy...",
               netpipe.szLabel);
        return OS_STS_BUSY;
    }
    return Echo(socket.Get(), a_szToken, netpipe);
}

// One pipe socket; a failure gives the lock reference back with its line.
EOSSTS ConnectPipeSocket(OsUsbImplPod *a_pod, int32_t a_eosusbpipe, const NetPipe &a_netpipe, const char *a_szToken)
{
    TakePort(a_pod, a_eosusbpipe, a_netpipe);
    COsUsbNetSocket socket = MakeSocket(a_pod, a_eosusbpipe, a_netpipe);
    if (!socket) {
        // Each failure path here drops one lock reference and logs the count OsUsbLockRefDrop
        // returns; a socket already in its slot is left there.
        int32_t lRef = OsUsbLockRefDrop(a_pod);
        OS_LOG(OS_LOGLEVEL_ERROR, "usb>>> COsUsbImpl::DeviceLock: OsMemNew failed...(ref=%d)...%d", lRef, OS_STS_BUSY);
        return OS_STS_BUSY;
    }
    EOSSTS eossts = ConnectTries(a_pod, socket.Get(), a_eosusbpipe, a_netpipe);
    if (eossts != OS_STS_SUCCESS) {
        int32_t lRef = OsUsbLockRefDrop(a_pod);
        OS_LOG(OS_LOGLEVEL_ERROR, "usb>>> COsUsbImpl::DeviceLock: Connect failed: %s...(ref=%d)...%d (changing to busy)",
               a_netpipe.szLabel, lRef, static_cast<int>(eossts));
        return OS_STS_BUSY;
    }
    if (Echo(socket.Get(), a_szToken, a_netpipe) != OS_STS_SUCCESS) {
        int32_t lRef = OsUsbLockRefDrop(a_pod);
        OS_LOG(OS_LOGLEVEL_ERROR, "usb>>> COsUsbImpl::DeviceLock: socket echo test failed: %s...(ref=%d)%s",
               a_netpipe.szLabel, lRef, a_eosusbpipe == OS_USBPIPE_CONTROL ? "..." : "");
        return OS_STS_BUSY;
    }
    return OS_STS_SUCCESS;
}

} // namespace

COsUsbNetSocket::COsUsbNetSocket(const OsUsbImplPod *a_pod, int32_t a_eosusbpipe)
{
    // A null pod or bad pipe leaves an empty reference, as an empty slot does.
    if (a_pod == nullptr || !IsSocketPipe(a_eosusbpipe)) {
        return;
    }
    // The copy adds a reference under the mutex, so a concurrent OsUsbNetSocketClear cannot let
    // the count reach zero while this holder uses the socket.
    std::lock_guard<std::mutex> lock(a_pod->m_mutexSocket);
    m_psocket = a_pod->m_apsocketPipe[a_eosusbpipe];
}

bool OsUsbNetSocketSet(OsUsbImplPod *a_pod, int32_t a_eosusbpipe, COsSocket *a_posocket,
                       COsUsbNetSocket *a_psocketHeld)
{
    // Made before the checks, so every early return below still disconnects and deletes a_posocket
    // through SocketClose.
    std::shared_ptr<COsSocket> psocket(a_posocket, SocketClose{a_eosusbpipe});
    if (a_pod == nullptr || !IsSocketPipe(a_eosusbpipe)) {
        OS_LOG(OS_LOGLEVEL_ERROR, "usb>>> no socket slot for pipe...%d", a_eosusbpipe);
        return false;
    }
    std::lock_guard<std::mutex> lock(a_pod->m_mutexSocket);
    // A second socket for a filled slot is closed when psocket leaves scope; the socket already in
    // the slot is untouched.
    if (a_pod->m_apsocketPipe[a_eosusbpipe] != nullptr) {
        OS_LOG(OS_LOGLEVEL_ERROR, "usb>>> pipe %d has a socket already...", a_eosusbpipe);
        return false;
    }
    if (a_psocketHeld != nullptr) {
        // Copied before the move below, which leaves psocket empty; both references are taken
        // inside the same lock.
        a_psocketHeld->m_psocket = psocket;
    }
    a_pod->m_apsocketPipe[a_eosusbpipe] = std::move(psocket);
    // The raw copy in the device record is set beside the owning slot, and TakeSlot clears both
    // together.
    a_pod->m_osusbinfo.aposocket[a_eosusbpipe] = a_posocket;
    return true;
}

void OsUsbNetSocketClear(OsUsbImplPod *a_pod, int32_t a_eosusbpipe)
{
    if (a_pod == nullptr || !IsSocketPipe(a_eosusbpipe)) {
        return;
    }
    std::shared_ptr<COsSocket> psocket = TakeSlot(a_pod, a_eosusbpipe);
    // Out of the slot no one takes it again, so the count only falls.
    if (psocket.use_count() > 1) {
        // A count of 1 means this copy is the last: leaving this scope disconnects and deletes the
        // socket with no cancel.
        psocket->Cancel();
    }
}

void COsUsbImpl::FreeSockets()
{
    OsUsbImplPod *p = GetPod();
    OS_LOG(OS_LOGLEVEL_INFO, "usb>>> FreeSockets...");
    // Each pipe's overflow flag is reset to 0 before the sockets go.
    for (std::atomic<uint8_t> &blOverflow : p->m_ablOverflow) {
        blOverflow.store(0, std::memory_order_relaxed);
    }
    // The listed socket pipes are cleared in reverse list order, then every pipe from BULKIN up is
    // swept, which catches the lock sockets and any pipe not in the list; clearing an empty slot
    // does nothing.
    for (size_t i = OS_USBSOCKET_PIPES; i-- > 0;) {
        OsUsbNetSocketClear(p, p->m_aeosusbpipeSocket[i]);
    }
    for (int32_t eosusbpipe = OS_USBPIPE_BULKIN; eosusbpipe < OS_USBPIPE_LAST; ++eosusbpipe) {
        OsUsbNetSocketClear(p, eosusbpipe);
    }
    // Both exchange flags return to 0 once the sockets are gone.
    p->m_blLockSent = 0;
    p->m_blUnlockSent = 0;
}

bool OsUsbNetEchoOn()
{
    // The acquire load pairs with the release of the compare-exchange or of OsUsbNetEchoReset.
    int32_t lEcho = s_lEcho.load(std::memory_order_acquire);
    if (lEcho == kEchoUnread) {
        // The environment value wins over the configured switch, whose default is 1; any nonzero
        // result means on.
        lEcho = GetEnvLong("ZVS_NETCONNECTECHO", OsCfgLong(OS_CFGTAG_FORCENETCONNECTECHO, 1, 10)) != 0 ? 1 : 0;
        // The first reader's answer holds for every thread.
        int32_t lUnread = kEchoUnread;
        if (!s_lEcho.compare_exchange_strong(lUnread, lEcho, std::memory_order_acq_rel)) {
            // On a lost race lUnread holds the winner's value, which this thread adopts.
            lEcho = lUnread;
        }
    }
    return lEcho != 0;
}

void OsUsbNetEchoReset()
{
    s_lEcho.store(kEchoUnread, std::memory_order_release);
}

EOSSTS OsUsbNetSocketEcho(COsSocket *a_posocket, const char *a_szToken, int32_t a_lTimeout, const char *a_szLabel)
{
    // With the echo off or a zero time-out the test is skipped entirely.
    if (!OsUsbNetEchoOn() || a_lTimeout == 0) {
        return OS_STS_SUCCESS;
    }
    // Zero-filled and one byte longer than kEchoSize, so a read that fills all 32 bytes still ends
    // in a terminator for strcmp.
    char szEcho[kEchoSize + 1] = {};
    uint32_t u32Count = 0;
    // Example: a token abc sends 4 bytes, its terminator included, so a faithful echo ends in one
    // too.
    EOSSTS eossts = a_posocket->Write(a_szToken, static_cast<uint32_t>(strlen(a_szToken) + 1), &u32Count, 0, 0, true);
    if (eossts != OS_STS_SUCCESS) {
        OS_LOG(OS_LOGLEVEL_ERROR, "usb>>> COsUsbImpl::DeviceLock: write echo failed: %s, we're changing this to a busy...%d",
               a_szLabel, static_cast<int>(eossts));
        return OS_STS_BUSY;
    }
    // One read only: an echo that arrives split over two reads fails the compare below.
    eossts = a_posocket->Read(szEcho, kEchoSize, &u32Count, a_lTimeout, 0, nullptr, nullptr, false);
    if (eossts != OS_STS_SUCCESS) {
        OS_LOG(OS_LOGLEVEL_ERROR, "usb>>> COsUsbImpl::DeviceLock: read echo failed: %s, we're changing this to a busy...%d",
               a_szLabel, static_cast<int>(eossts));
        return OS_STS_BUSY;
    }
    // A reply is cut at 32 bytes, so it cannot match a token longer than that.
    if (strcmp(szEcho, a_szToken) != 0) {
        OS_LOG(OS_LOGLEVEL_ERROR,
               "usb>>> COsUsbImpl::DeviceLock: echo compare failed(%s,%s): %s, we're changing this to a busy...", szEcho,
               a_szToken, a_szLabel);
        return OS_STS_BUSY;
    }
    return OS_STS_SUCCESS;
}

EOSSTS COsUsbImpl::PingLock()
{
    OsUsbImplPod *p = GetPod();
    // With no ping file the cross-process lock is skipped and the attempt goes on.
    if (p->m_posfilePing == nullptr) {
        return OS_STS_SUCCESS;
    }
    // A file that cannot be opened (something else at its name, or an open
    // that shares it with no one) is as busy as a held one: going on without
    // it would run this computer's exchanges side by side. It is tried again
    // at the next attempt.
    EOSSTS eossts = p->m_posfilePing->IsOpen() ? OS_STS_SUCCESS : OpenPing(p->m_posfilePing);
    if (eossts == OS_STS_SUCCESS) {
        // Widened to 64 bits before the multiply, then clamped to 0..INT32_MAX so a large
        // configured value cannot wrap; the default 1000 gives a wait of 10000.
        int64_t s64Wait = static_cast<int64_t>(OsCfgLong(OS_CFGTAG_FORCENETPINGLOCKTIMEOUT, 1000, 10)) * 10;
        auto lWait = static_cast<int32_t>(std::clamp<int64_t>(s64Wait, 0, INT32_MAX));
        // The lock covers one byte at offset 0; PingUnlock releases the same range.
        eossts = p->m_posfilePing->Lock(0, 1, lWait, "devicelock.ping", 0);
    }
    if (eossts != OS_STS_SUCCESS) {
        OS_LOG(OS_LOGLEVEL_ERROR, "usb>>> COsUsbImpl::DeviceLock: ping failed, we're changing this to a busy...%d",
               static_cast<int>(eossts));
        return OS_STS_BUSY;
    }
    return OS_STS_SUCCESS;
}

void COsUsbImpl::PingUnlock()
{
    OsUsbImplPod *p = GetPod();
    // Unlocked only when open: a file that failed to open took no lock.
    if (p->m_posfilePing != nullptr && p->m_posfilePing->IsOpen()) {
        p->m_posfilePing->Unlock(0, 1);
    }
}

EOSSTS COsUsbImpl::ConnectLockSockets(const char *a_szToken, bool *a_pblLockIn)
{
    OsUsbImplPod *p = GetPod();
    *a_pblLockIn = false;
    EOSSTS eossts = OS_STS_SUCCESS;
    // A zero port skips that socket; with both ports 0 the call succeeds having made none.
    if (p->m_alPort[OS_USBPORT_LOCKOUT] != 0) {
        eossts = ConnectLockSocket(p, OS_USBPIPE_LOCKOUT, a_szToken);
    }
    // Lock-in is tried only after lock-out succeeded or was skipped, and a_pblLockIn reports
    // whether its socket came up.
    if (eossts == OS_STS_SUCCESS && p->m_alPort[OS_USBPORT_LOCKIN] != 0) {
        eossts = ConnectLockSocket(p, OS_USBPIPE_LOCKIN, a_szToken);
        *a_pblLockIn = eossts == OS_STS_SUCCESS;
    }
    // Any failure frees every pipe's socket, not only the lock sockets, and resets the lock and
    // unlock flags.
    if (eossts != OS_STS_SUCCESS) {
        FreeSockets();
    }
    return eossts;
}

EOSSTS COsUsbImpl::ConnectPipeSockets(const char *a_szToken)
{
    OsUsbImplPod *p = GetPod();
    // Walked in list order; the first failure returns at once, and the sockets connected before it
    // stay in their slots.
    for (int32_t eosusbpipe : p->m_aeosusbpipeSocket) {
        const NetPipe *pnetpipe = NetPipeOf(eosusbpipe);
        // A pipe without a table row, without a kept open entry or with port 0 gets no socket.
        if (pnetpipe == nullptr || !HasEntry(p, eosusbpipe) || PipePort(p, eosusbpipe) == 0) {
            continue;
        }
        EOSSTS eossts = ConnectPipeSocket(p, eosusbpipe, *pnetpipe, a_szToken);
        if (eossts != OS_STS_SUCCESS) {
            return eossts;
        }
    }
    return OS_STS_SUCCESS;
}
