/*
 * Carries out a scanner session's device operations. Ioctl checks that the session was initialised
 * and opened and that the data fits the chunk size, then hands the call to IoctlUsb for USB and
 * 1394 wires or to IoctlSocket for network wires. Each of those checks the connection and looks
 * the operation code up in kaioctlentry for its family and pipe, and a family switch then runs the
 * handler. The handlers work on the shared OsUsbImplPod: per-pipe time-outs and retry records, the
 * cached chunk size, and the interrupt request posted to the interrupt thread. Reads, writes and
 * controls go through LocalDeviceIoControl on USB and through NetRead and NetWrite on the network,
 * while cancels signal the pipe's cancel event or socket; TraceIoctl writes the argument and byte
 * dumps the handlers ask for before and after a transfer.
 */
#include "os_cosusbioctl.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <exception>
#include <iterator>
#include <string>

#include "handle.h"
#include "os_coscfg.h"
#include "os_coslog.h"
#include "os_cossocket.h"
#include "os_cossync.h"
#include "os_costhread.h"
#include "usb/session/os_cosusb.h"
#include "usb/session/os_cosusbconnection.h"
#include "usb/session/os_cosusbdevicelock.h"
#include "usb/session/os_cosusbimpl.h"
#include "usb/session/os_cosusbnetsock.h"
#include "usb/session/os_cosusbwait.h"
#include "usbscan.h"

namespace {

constexpr const char *kaszIoctlName[] = {
    "undefined",
    "bulkin",
    "bulkout",
    "control",
    "imagefront",
    "imagerear",
    "interrupt",
    "canceliobulkin",
    "canceliobulkout",
    "canceliocontrol",
    "cancelioimagefront",
    "cancelioimagerear",
    "canceliointerrupt",
    "timeoutbulkin",
    "timeoutbulkout",
    "timeoutcontrol",
    "timeoutimagefront",
    "timeoutimagerear",
    "timeoutinterrupt",
    "resetall",
    "scsiin",
    "scsiout",
    "retrybulkin",
    "retrybulkout",
    "retrycontrol",
    "retryimagefront",
    "retryimagerear",
    "retryinterrupt",
    "getchunksizebulkin",
    "getchunksizebulkout",
    "getchunksizecontrol",
    "getchunksizeimagefront",
    "getchunksizeimagerear",
    "getchunksizeinterrupt",
    "scanbegin",
    "???",
    "???",
    "???",
    "???",
    "deviceinfo",
    "setminimumdataxfer",
    "bulkinvariable",
    "imagefrontvariable",
    "imagerearvariable",
    "lockin",
    "lockout",
    "mgrin",
    "mgrout",
    "canceliolockin",
    "canceliolockout",
    "canceliomgrin",
    "canceliomgrout",
    "bulkoutinterrupt",
    "canceliobulkoutinterrupt",
};
// This table, kaioctlentry and kaszCommandTag are all indexed by the same code, so an operation
// added to the enum without a row in each of them stops the build.
static_assert(std::size(kaszIoctlName) == OS_USBIOCTL_LAST, "one name per operation");


// Which handler an operation code reaches. kRefused marks codes that IsOperation rejects, so no
// handler ever runs for them.
enum EIOCTLFAMILY : uint8_t {
    kRefused,
    kRead,
    kWrite,
    kControl,
    kInterrupt,
    kCancel,
    kTimeout,
    kResetAll,
    kScsi,
    kRetry,
    kChunk,
    kScanBegin,
    kDeviceInfo,
    kMinimumXfer,
};

// lPipe is the pipe index used for the per-pipe arrays: m_alTimeout, m_aosusbretry, ahCancel,
// m_ablAwake and the pipe sockets.
struct IoctlEntry {
    EIOCTLFAMILY eFamily;
    int8_t lPipe;
};

// Operations 50 and 51 cancel the manager pipes their transfers 46 and 47
// use, not the lock pipes.
constexpr IoctlEntry kaioctlentry[] = {
    {kRefused, 0},     {kRead, 1},     {kWrite, 2},     {kControl, 3},   {kRead, 4},      {kRead, 5},
    {kInterrupt, 6},   {kCancel, 1},   {kCancel, 2},    {kCancel, 3},    {kCancel, 4},    {kCancel, 5},
    {kCancel, 6},      {kTimeout, 1},  {kTimeout, 2},   {kTimeout, 3},   {kTimeout, 4},   {kTimeout, 5},
    {kTimeout, 6},     {kResetAll, 3}, {kScsi, 3},      {kScsi, 3},      {kRetry, 1},     {kRetry, 2},
    {kRetry, 3},       {kRetry, 4},    {kRetry, 5},     {kRetry, 6},     {kChunk, 1},     {kChunk, 2},
    {kChunk, 3},       {kChunk, 4},    {kChunk, 5},     {kChunk, 6},     {kScanBegin, 3}, {kRefused, 0},
    {kRefused, 0},     {kRefused, 0},  {kRefused, 0},   {kDeviceInfo, 3}, {kMinimumXfer, 1}, {kRead, 1},
    {kRead, 4},        {kRead, 5},     {kRead, 8},      {kWrite, 9},     {kRead, 10},     {kWrite, 11},
    {kCancel, 8},      {kCancel, 9},   {kCancel, 10},   {kCancel, 11},   {kWrite, 12},    {kRefused, 0},
};
// Keeps the routing table the same length as the operation enum, so any code below
// OS_USBIOCTL_LAST indexes a real row.
static_assert(std::size(kaioctlentry) == OS_USBIOCTL_LAST, "one entry per operation");

// The prefix of the command-byte dump line for each operation code, used by TraceIoctl before a
// transfer.
constexpr const char *kaszCommandTag[] = {
    "USB???:", "USBBIN:", "USBBOU:", "USBCTL:", "USBIMF:", "USBIMR:", "USBINT:", "USBCIN:", "USBCOU:",
    "USBCCT:", "USBCIF:", "USBCIR:", "USBCIT:", "USBTCI:", "USBTCO:", "USBTCC:", "USBTCF:", "USBTCR:",
    "USBTCT:", "USBRST:", "SCSIIN:", "SCSIOU:", "USBRTI:", "USBRTO:", "USBRTC:", "USBRTF:", "USBRTR:",
    "USBRTT:", "USBCZI:", "USBCZO:", "USBCZC:", "USBCZF:", "USBCZR:", "USBCZT:", "USBSBN:", "USB???:",
    "USB???:", "USB???:", "USB???:", "USBNFO:", "USBMDX:", "USBXIN:", "USBXMF:", "USBXMR:", "USBLKI:",
    "USBLKO:", "USBMGI:", "USBMGO:", "USBCLI:", "USBCLO:", "USBCMI:", "USBCMO:", "USBBKI:", "USBCKI:",
};
static_assert(std::size(kaszCommandTag) == OS_USBIOCTL_LAST, "one command tag per operation");

// The time-out that Timeout sets on USB when no command value is given. DriverSeconds turns 120000
// ms into 120 seconds, which is also its cap.
constexpr uint32_t kDefaultTimeoutMs = 120000;
// 256 KiB: the USB 1.1 size, and the cap when page-table entries are short.
constexpr uint32_t kChunk256K = 262144;
constexpr uint32_t kChunk2M = 2097152;
constexpr uint32_t kChunk4M = 4194304;
// 1 MiB: the network size when the configuration gives none.
constexpr uint32_t kChunk1M = 1048576;
// A network chunk setting with this bit is a fixed size: the socket is not
// tuned. The bit and the sign bit are never part of the size, so no
// setting asks for more than 2 GiB, and a size of 0 is the default.
constexpr uint32_t kChunkFixed = 0x08000000;
// Masked off together with kChunkFixed. For example, a setting of 0x08100000 is read as fixed with
// a size of 0x00100000, which is 1 MiB.
constexpr uint32_t kChunkSign = 0x80000000;
// An interrupt cancel polls in 10 ms steps for at most 5000 ms, which is 500 polls.
constexpr int32_t kInterruptCancelWaitMs = 5000;
constexpr int32_t kInterruptCancelStepMs = 10;
// AwaitInterruptReply wakes at this interval to check that the interrupt thread still runs.
constexpr int32_t kInterruptReplySliceMs = 100;
// The GetState value that InterruptThreadRuns treats as a finished thread.
constexpr int32_t kThreadStateEnded = 3;

// An installable source for the page-table count, held in an atomic so a setter on one thread and
// readers on others do not race. Null selects the fallback.
std::atomic<PFNOSUSBPAGETABLEENTRIES> s_pfnPageTableEntries{nullptr};
// When set, NetCancel calls it after cancelling a running interrupt request and before waiting for
// that request to stop. Null skips the call.
std::atomic<PFNOSUSBINTERRUPTCANCELGATE> s_pfnInterruptCancelGate{nullptr};

// The fallback answers all bits set, so CapByPageTables, whose thresholds are 5000 and 10000,
// never lowers the chunk.
uint32_t PlentyOfPageTableEntries()
{
    OS_LOG(OS_LOGLEVEL_INFO, "RegQueryValueExW access denied, assume plenty of memory...");
    return 0xFFFFFFFF;
}

// Copies the value through memcpy, so a client buffer at any alignment can be read. The value is
// in host byte order.
uint32_t ReadU32(const void *a_pv)
{
    uint32_t u32 = 0;
    memcpy(&u32, a_pv, sizeof(u32));
    return u32;
}

void WriteU32(void *a_pv, uint32_t a_u32)
{
    memcpy(a_pv, &a_u32, sizeof(a_u32));
}

// The returned-count pointer is optional, and a null pointer is simply skipped.
void SetReturned(uint32_t *a_pu32Returned, uint32_t a_u32)
{
    if (a_pu32Returned != nullptr) {
        *a_pu32Returned = a_u32;
    }
}

// Valid codes lie strictly between UNDEFINED and LAST and are not refused. For example, code 35
// maps to {kRefused, 0} and is rejected.
bool IsOperation(int32_t a_eosusbioctl)
{
    return a_eosusbioctl > OS_USBIOCTL_UNDEFINED && a_eosusbioctl < OS_USBIOCTL_LAST &&
           kaioctlentry[a_eosusbioctl].eFamily != kRefused;
}

// Both wires are served by the local driver path rather than by sockets.
bool IsUsbWire(int32_t a_eosusbwire)
{
    return a_eosusbwire == OS_USBWIRE_USB || a_eosusbwire == OS_USBWIRE_1394;
}

// Bit 7 of the setup packet's first byte (bmRequestType) gives the direction. For example, 0xC0
// reads from the device and 0x40 writes to it. A null or empty command counts as host-to-device.
bool IsDeviceToHost(const void *a_pvCommand, uint32_t a_u32Command)
{
    return a_pvCommand != nullptr && a_u32Command > 0 && (*static_cast<const uint8_t *>(a_pvCommand) & 0x80) != 0;
}

// The pipe's time-out in the argument trace, for the plain transfers only.
bool TracesPipeTimeout(int32_t a_eosusbioctl)
{
    // Every other operation traces -1 in place of the pipe's time-out.
    switch (a_eosusbioctl) {
    case OS_USBIOCTL_BULKIN:
    case OS_USBIOCTL_BULKOUT:
    case OS_USBIOCTL_IMAGEFRONT:
    case OS_USBIOCTL_IMAGEREAR:
    case OS_USBIOCTL_LOCKIN:
    case OS_USBIOCTL_LOCKOUT:
    case OS_USBIOCTL_MGRIN:
    case OS_USBIOCTL_MGROUT:
        return true;
    default:
        return false;
    }
}

// The tag of the data dump; null where this trace kind writes none.
const char *DataTag(int32_t a_lKind, int32_t a_eosusbioctl, const void *a_pvCommand, uint32_t a_u32Command)
{
    // Kind 1 is traced before a read, kind 2 after a successful read, and kind 3 before a write.
    // Kind 2 gets no tag for outgoing data, so no outgoing buffer is dumped as if the device had
    // returned it.
    switch (a_eosusbioctl) {
    case OS_USBIOCTL_BULKIN:
    case OS_USBIOCTL_IMAGEFRONT:
    case OS_USBIOCTL_IMAGEREAR:
    case OS_USBIOCTL_INTERRUPT:
    case OS_USBIOCTL_LOCKIN:
    case OS_USBIOCTL_MGRIN:
        return "USBGET:";
    case OS_USBIOCTL_CONTROL:
        if (IsDeviceToHost(a_pvCommand, a_u32Command)) {
            return "USBCIN:";
        }
        // A host-to-device control has nothing coming back, so there is no dump after the
        // transfer.
        return a_lKind == 2 ? nullptr : "USBCOU:";
    case OS_USBIOCTL_RESETALL:
        return "USBRST:";
    case OS_USBIOCTL_SCSIIN:
        return "SCSIIN:";
    case OS_USBIOCTL_SCSIOUT:
        return "SCSIOU:";
    case OS_USBIOCTL_SETMINIMUMDATAXFER:
        return "USBMDX:";
    case OS_USBIOCTL_BULKINVARIABLE:
    case OS_USBIOCTL_IMAGEFRONTVARIABLE:
    case OS_USBIOCTL_IMAGEREARVARIABLE:
        return "USBXET:";
    default:
        break;
    }
    // The ranges depend on the enum order: the six cancel codes from bulk-in through interrupt,
    // and every code from MGROUT through CANCELIOBULKOUTINTERRUPT.
    bool blPut = a_eosusbioctl == OS_USBIOCTL_BULKOUT || a_eosusbioctl == OS_USBIOCTL_LOCKOUT ||
                 (a_eosusbioctl >= OS_USBIOCTL_CANCELIOBULKIN && a_eosusbioctl <= OS_USBIOCTL_CANCELIOINTERRUPT) ||
                 (a_eosusbioctl >= OS_USBIOCTL_MGROUT && a_eosusbioctl <= OS_USBIOCTL_CANCELIOBULKOUTINTERRUPT);
    if (blPut) {
        return a_lKind == 2 ? nullptr : "USBPUT:";
    }
    // The tag for any code that none of the cases above names.
    return "USB???:";
}

// One dump line: the tag and " %02x" a byte, at most the log's display
// length of bytes and 2,048 characters.
void TraceBytes(const char *a_szTag, const void *a_pv, uint32_t a_u32Size)
{
    // The bytes shown are the smaller of the size and the log's display length, and each byte adds
    // three characters. For example, a display length of 16 and a 100-byte buffer give "USBGET:"
    // followed by 48 characters. A display length of zero or less logs the tag alone.
    constexpr size_t kLineMax = 2048;
    int32_t lDisplay = g_poslog->GetDisplayLength();
    uint32_t u32Bytes = std::min<uint32_t>(a_u32Size, lDisplay > 0 ? static_cast<uint32_t>(lDisplay) : 0);
    std::string szLine(a_szTag);
    const auto *pu8 = static_cast<const uint8_t *>(a_pv);
    for (uint32_t u32 = 0; u32 < u32Bytes && szLine.size() + 3 <= kLineMax; u32++) {
        char szByte[4];
        snprintf(szByte, sizeof(szByte), " %02x", pu8[u32]);
        szLine += szByte;
    }
    OS_LOG(OS_LOGLEVEL_SESSION, "%s", szLine.c_str());
}

} // namespace

const char *OsUsbIoctlName(int32_t a_eosusbioctl)
{
    if (a_eosusbioctl < 0 || a_eosusbioctl >= OS_USBIOCTL_LAST) {
        return "???";
    }
    return kaszIoctlName[a_eosusbioctl];
}

// Answers 0 for undefined, out-of-range and refused codes, and the row's pipe for every other
// code.
int32_t OsUsbIoctlPipe(int32_t a_eosusbioctl)
{
    return IsOperation(a_eosusbioctl) ? kaioctlentry[a_eosusbioctl].lPipe : 0;
}

uint32_t OsUsbGetFreeSystemPageTableEntries()
{
    // The source is loaded once into a local, so a concurrent set cannot change it between the
    // null check and the call.
    PFNOSUSBPAGETABLEENTRIES pfnSource = s_pfnPageTableEntries.load();
    return pfnSource != nullptr ? pfnSource() : PlentyOfPageTableEntries();
}

// Passing null brings back the fallback, which assumes plenty of entries.
void OsUsbSetPageTableEntriesSource(PFNOSUSBPAGETABLEENTRIES a_pfnSource)
{
    s_pfnPageTableEntries.store(a_pfnSource);
}

// Passing null turns off the call that NetCancel makes.
void OsUsbSetInterruptCancelGate(PFNOSUSBINTERRUPTCANCELGATE a_pfnGate)
{
    s_pfnInterruptCancelGate.store(a_pfnGate);
}

namespace {

// What one device operation was called with.
struct IoctlCall {
    int32_t eosusbioctl;
    // Taken from kaioctlentry for the code, never from the caller.
    int32_t lPipe;
    void *pvCommand;
    uint32_t u32Command;
    void *pvData;
    uint32_t u32Data;
    uint32_t *pu32Returned;
    // The caller's time-out. On USB it only reaches the traces, because transfers use the pipe's
    // stored time-out; the network transfer receives it in OsUsbNetTransfer.
    int32_t lTimeout;
};

// This can be null before Init. The handlers below run only after the entry points have checked
// it.
OsUsbInfo *Info(COsUsbImpl &a_osusbimpl)
{
    return a_osusbimpl.GetPod()->m_posusbinfo;
}

// Relaxed, because the time-out is an independent value. a_lPipe must be below OS_USBPIPE_COUNT.
int32_t PipeTimeout(COsUsbImpl &a_osusbimpl, int32_t a_lPipe)
{
    return a_osusbimpl.GetPod()->m_alTimeout[a_lPipe].load(std::memory_order_relaxed);
}

// Clears the pipe's cancel event, which Cancel sets, before each read or write is submitted. A
// pipe without an event is skipped.
void ResetCancel(COsUsbImpl &a_osusbimpl, int32_t a_lPipe)
{
    OsPlatHandle *hCancel = Info(a_osusbimpl)->ahCancel[a_lPipe];
    if (hCancel != nullptr) {
        OsPlatHandleResetEvent(hCancel);
    }
}

// Traces the arguments, then submits on the pipe with the pipe's own stored time-out. The data is
// dumped only after success, limited to the bytes returned. The returned count is passed on only
// when there is a data buffer.
EOSSTS Read(COsUsbImpl &a_osusbimpl, const IoctlCall &a_call)
{
    a_osusbimpl.TraceIoctl(1, a_call.eosusbioctl, a_call.pvCommand, a_call.u32Command, a_call.pvData, a_call.u32Data,
                           a_call.pu32Returned, a_call.lTimeout);
    ResetCancel(a_osusbimpl, a_call.lPipe);
    int32_t lTimeout = PipeTimeout(a_osusbimpl, a_call.lPipe);
    EOSSTS eossts = a_osusbimpl.LocalDeviceIoControl(
        a_call.lPipe, 0, nullptr, 0, a_call.pvData, a_call.u32Data,
        a_call.pvData != nullptr ? a_call.pu32Returned : nullptr, lTimeout, nullptr, nullptr, nullptr, true);
    // Every outcome returns the driver's status unchanged, and only the log line differs. The
    // messages say BULKIN for all read pipes, including image, lock-in and manager.
    switch (eossts) {
    case OS_STS_SUCCESS:
        a_osusbimpl.TraceIoctl(2, a_call.eosusbioctl, a_call.pvCommand, a_call.u32Command, a_call.pvData,
                               a_call.u32Data, a_call.pu32Returned, a_call.lTimeout);
        return OS_STS_SUCCESS;
    case OS_STS_TIMEOUT:
        OS_LOG(OS_LOGLEVEL_TASK, "usb>>> BULKIN timeout...%d %d", eossts, lTimeout);
        return eossts;
    case OS_STS_CANCELLED:
        OS_LOG(OS_LOGLEVEL_TASK, "usb>>> BULKIN cancelled...%d", eossts);
        return eossts;
    default:
        OS_LOG(OS_LOGLEVEL_TASK, "usb>>> BULKIN failed...%d", eossts);
        return eossts;
    }
}

// The same path as Read, without the after-transfer trace. Outgoing data is dumped before the
// send, by the kind-3 trace.
EOSSTS Write(COsUsbImpl &a_osusbimpl, const IoctlCall &a_call)
{
    a_osusbimpl.TraceIoctl(3, a_call.eosusbioctl, a_call.pvCommand, a_call.u32Command, a_call.pvData, a_call.u32Data,
                           a_call.pu32Returned, a_call.lTimeout);
    ResetCancel(a_osusbimpl, a_call.lPipe);
    EOSSTS eossts = a_osusbimpl.LocalDeviceIoControl(
        a_call.lPipe, 0, nullptr, 0, a_call.pvData, a_call.u32Data,
        a_call.pvData != nullptr ? a_call.pu32Returned : nullptr, PipeTimeout(a_osusbimpl, a_call.lPipe), nullptr,
        nullptr, nullptr, false);
    if (eossts != OS_STS_SUCCESS) {
        OS_LOG(OS_LOGLEVEL_TASK, "usb>>> BULKOUT failed...%d", eossts);
    }
    return eossts;
}

// The setup packet's wLength (bytes 6 and 7) bounds what the driver may
// write into the data buffer, so it is checked against that buffer first.
bool ControlRequestFits(const IoctlCall &a_call)
{
    // For example, bytes 6 and 7 equal to 0x00 and 0x02 give a wLength of 512, so a 256-byte data
    // buffer is refused. With no data buffer, any nonzero wLength fails.
    if (a_call.pvCommand == nullptr || a_call.u32Command != 8) {
        OS_LOG(OS_LOGLEVEL_ERROR, "usb>>> control request must be exactly eight bytes in size...%u",
               a_call.u32Command);
        return false;
    }
    const auto *pu8 = static_cast<const uint8_t *>(a_call.pvCommand);
    uint32_t u32Length = pu8[6] | (static_cast<uint32_t>(pu8[7]) << 8);
    uint32_t u32Data = a_call.pvData != nullptr ? a_call.u32Data : 0;
    if (u32Length > u32Data) {
        OS_LOG(OS_LOGLEVEL_ERROR, "usb>>> control request length exceeds the data buffer...%u > %u", u32Length,
               u32Data);
        return false;
    }
    return true;
}

// The direction bit of the setup packet picks the trace kinds. The request always goes on the
// control pipe with OS_PLATUSBSCAN_SENDUSBREQUEST and that pipe's stored time-out, whatever pipe
// the caller named.
EOSSTS Control(COsUsbImpl &a_osusbimpl, const IoctlCall &a_call)
{
    if (!ControlRequestFits(a_call)) {
        return OS_STS_FAIL;
    }
    bool blIn = IsDeviceToHost(a_call.pvCommand, a_call.u32Command);
    a_osusbimpl.TraceIoctl(blIn ? 1 : 3, a_call.eosusbioctl, a_call.pvCommand, a_call.u32Command, a_call.pvData,
                           a_call.u32Data, a_call.pu32Returned, a_call.lTimeout);
    EOSSTS eossts = a_osusbimpl.LocalDeviceIoControl(
        OS_USBPIPE_CONTROL, OS_PLATUSBSCAN_SENDUSBREQUEST, a_call.pvCommand, a_call.u32Command, a_call.pvData,
        a_call.u32Data, a_call.pu32Returned, PipeTimeout(a_osusbimpl, OS_USBPIPE_CONTROL), nullptr, nullptr, nullptr,
        true);
    if (eossts != OS_STS_SUCCESS) {
        OS_LOG(OS_LOGLEVEL_TASK, "usb>>> IOCTL_SEND_USB_REQUEST failed...%d", eossts);
        return eossts;
    }
    if (blIn) {
        a_osusbimpl.TraceIoctl(2, a_call.eosusbioctl, a_call.pvCommand, a_call.u32Command, a_call.pvData,
                               a_call.u32Data, a_call.pu32Returned, a_call.lTimeout);
    }
    return OS_STS_SUCCESS;
}

// A thread that is null or has ended counts as not running.
bool InterruptThreadRuns(COsThread *a_posthread)
{
    return a_posthread != nullptr && a_posthread->GetState() != kThreadStateEnded;
}

EOSSTS InterruptNotRunning()
{
    OS_LOG(OS_LOGLEVEL_ERROR, "usb>>> the Interrupt Thread isn't running...");
    return OS_STS_FAIL;
}

// The thread answers on its reply event once it serves the request or
// refuses it; a thread that ends first never answers.
EOSSTS AwaitInterruptReply(OsUsbImplPod *a_pod)
{
    // Without a reply event the thread's answer cannot be seen, so the request counts as not
    // served.
    if (a_pod->m_hInterruptReply == nullptr) {
        return InterruptNotRunning();
    }
    // Each 100 ms slice without a signal rechecks the thread, so a thread that ended before
    // answering fails the call instead of leaving the caller waiting forever.
    while (OsPlatHandleWait(a_pod->m_hInterruptReply, kInterruptReplySliceMs) == OS_STS_TIMEOUT) {
        if (!InterruptThreadRuns(a_pod->m_posthreadInterrupt)) {
            return InterruptNotRunning();
        }
    }
    // A reply of 0 (serving) gives success, and any other reply, such as 1 (refused), gives
    // failure.
    return a_pod->m_lInterruptReply.load() == OS_STS_SUCCESS ? OS_STS_SUCCESS : OS_STS_FAIL;
}

EOSSTS Interrupt(COsUsbImpl &a_osusbimpl, const IoctlCall &a_call)
{
    OsUsbImplPod *pod = a_osusbimpl.GetPod();
    a_osusbimpl.TraceIoctl(1, a_call.eosusbioctl, a_call.pvCommand, a_call.u32Command, a_call.pvData, a_call.u32Data,
                           a_call.pu32Returned, a_call.lTimeout);
    // A nonzero awake flag for the pipe means a request is already posted or running. A second
    // request is refused so that m_osusbinterrupt is not overwritten under the thread.
    if (pod->m_ablAwake[a_call.lPipe].load() != 0) {
        OS_LOG(OS_LOGLEVEL_ERROR, "usb>>> an interrupt request is already running...");
        return OS_STS_FAIL;
    }
    if (!InterruptThreadRuns(pod->m_posthreadInterrupt)) {
        return InterruptNotRunning();
    }
    // A request without a buffer would only be refused by the thread.
    if (a_call.pvData == nullptr || a_call.u32Data == 0) {
        OS_LOG(OS_LOGLEVEL_ERROR, "usb>>> the OsUsbInterrupt structure has invalid data in it...(%d!=%d %p %d)",
               a_call.lPipe, OS_USBPIPE_INTERRUPT, a_call.pvData, static_cast<int>(a_call.u32Data));
        return OS_STS_FAIL;
    }
    // The whole request record is written before the thread is woken: size, owner, pipe, command,
    // data, and a last field of 0.
    pod->m_osusbinterrupt = OsUsbInterrupt{static_cast<uint32_t>(sizeof(OsUsbInterrupt)), pod->m_posusb, a_call.lPipe,
                                           a_call.pvCommand, a_call.u32Command, a_call.pvData, a_call.u32Data, 0};
    // The event is reset before posting, so an answer signalled for an earlier request is not
    // taken as the answer to this one.
    if (pod->m_hInterruptReply != nullptr) {
        OsPlatHandleResetEvent(pod->m_hInterruptReply);
    }
    // Event 1 hands the posted request to the interrupt thread.
    pod->m_posthreadInterrupt->SetEvent(1);
    return AwaitInterruptReply(pod);
}

// Cancelling the interrupt request waits until the thread no longer
// writes into the client's buffer; 5 when it still does.
EOSSTS AwaitInterruptStopped(OsUsbImplPod *a_pod)
{
    // Polls m_blInterruptRunning every 10 ms and returns the time-out status once 5000 ms have
    // been counted while it is still set. A request already stopped returns success without
    // waiting.
    for (int32_t lWaited = 0; a_pod->m_blInterruptRunning.load() != 0; lWaited += kInterruptCancelStepMs) {
        if (lWaited >= kInterruptCancelWaitMs) {
            return OS_STS_TIMEOUT;
        }
        OsUsbWait(kInterruptCancelStepMs);
    }
    return OS_STS_SUCCESS;
}

EOSSTS Cancel(COsUsbImpl &a_osusbimpl, const IoctlCall &a_call)
{
    OsUsbImplPod *pod = a_osusbimpl.GetPod();
    a_osusbimpl.TraceIoctl(1, a_call.eosusbioctl, a_call.pvCommand, a_call.u32Command, a_call.pvData, a_call.u32Data,
                           a_call.pu32Returned, a_call.lTimeout);
    // Read before the branch. A simulation ignores it.
    OsPlatHandle *hCancel = pod->m_posusbinfo->ahCancel[a_call.lPipe];
    // The status of the simulated cancel is not checked: the call succeeds either way.
    if (pod->m_blSimulation != 0) {
        // A simulation has no cancel events: its hook ends the request.
        a_osusbimpl.LocalDeviceIoControl(a_call.lPipe, OS_PLATUSBSCAN_CANCELIO, nullptr, 0, nullptr, 0, nullptr, 0,
                                         nullptr, nullptr, nullptr, true);
    } else if (hCancel != nullptr) {
        OsPlatHandleSetEvent(hCancel);
    } else {
        OS_LOG(OS_LOGLEVEL_ERROR, "usb>>> can't cancel, no handle...");
        return OS_STS_FAIL;
    }
    // Only the interrupt cancel waits, because only the interrupt thread writes into the client's
    // buffer after the call that started it has returned.
    if (a_call.eosusbioctl != OS_USBIOCTL_CANCELIOINTERRUPT) {
        return OS_STS_SUCCESS;
    }
    return AwaitInterruptStopped(pod);
}

bool TimeoutArgumentsFit(const IoctlCall &a_call)
{
    // Each buffer is optional, but one that is given must hold exactly one 32-bit value.
    if (a_call.pvCommand != nullptr && a_call.u32Command != 4) {
        OS_LOG(OS_LOGLEVEL_ERROR, "usb>>> timeout command value must be exactly four bytes in size...%u",
               a_call.u32Command);
        return false;
    }
    if (a_call.pvData != nullptr && a_call.u32Data != 4) {
        OS_LOG(OS_LOGLEVEL_ERROR, "usb>>> timeout data return must be exactly four bytes in size...%u",
               a_call.u32Data);
        return false;
    }
    return true;
}

// Hands back the time-out the pipe had before, with a count of 4. Without a data buffer nothing is
// written and the count stays 0.
void AnswerPrevious(const IoctlCall &a_call, int32_t a_lPrevious)
{
    if (a_call.pvData == nullptr) {
        return;
    }
    WriteU32(a_call.pvData, static_cast<uint32_t>(a_lPrevious));
    SetReturned(a_call.pu32Returned, 4);
}

// A null command sets the 120000 ms default. For example, a command of 5000 stores 5000, the
// driver gets 5 seconds, and the previous value is answered.
EOSSTS Timeout(COsUsbImpl &a_osusbimpl, const IoctlCall &a_call)
{
    if (!TimeoutArgumentsFit(a_call)) {
        return OS_STS_FAIL;
    }
    uint32_t u32Timeout = a_call.pvCommand != nullptr ? ReadU32(a_call.pvCommand) : kDefaultTimeoutMs;
    AnswerPrevious(a_call, a_osusbimpl.SetTimeout(a_call.lPipe, static_cast<int32_t>(u32Timeout)));
    return OS_STS_SUCCESS;
}

// The network default time-out of a pipe; 0 without a configuration.
int32_t NetDefaultTimeout(int32_t a_lPipe)
{
    // Bulk-in and the image pipes share the read setting, and bulk-out has its own. Every other
    // pipe, such as control, interrupt, lock and manager, takes the lock-in read setting.
    switch (a_lPipe) {
    case OS_USBPIPE_BULKIN:
    case OS_USBPIPE_IMAGEFRONT:
    case OS_USBPIPE_IMAGEREAR:
        return OsCfgLong(OS_CFGTAG_FORCENETTIMEOUTBULKINREAD, 0, 10);
    case OS_USBPIPE_BULKOUT:
        return OsCfgLong(OS_CFGTAG_FORCENETTIMEOUTBULKOUTWRITE, 0, 10);
    default:
        return OsCfgLong(OS_CFGTAG_FORCENETTIMEOUTLOCKINREAD, 0, 10);
    }
}

// Answers the value the pipe had before. Relaxed, like every other access to these slots.
int32_t ExchangeTimeout(OsUsbImplPod *a_pod, int32_t a_lPipe, int32_t a_lTimeout)
{
    return a_pod->m_alTimeout[a_lPipe].exchange(a_lTimeout, std::memory_order_relaxed);
}

// On the network only the stored value changes, and there is no driver call. The default comes
// from the configuration rather than the 120000 ms used on USB.
EOSSTS NetTimeout(COsUsbImpl &a_osusbimpl, const IoctlCall &a_call)
{
    if (!TimeoutArgumentsFit(a_call)) {
        return OS_STS_FAIL;
    }
    int32_t lTimeout = a_call.pvCommand != nullptr ? static_cast<int32_t>(ReadU32(a_call.pvCommand))
                                                   : NetDefaultTimeout(a_call.lPipe);
    AnswerPrevious(a_call, ExchangeTimeout(a_osusbimpl.GetPod(), a_call.lPipe, lTimeout));
    return OS_STS_SUCCESS;
}

bool RetryArgumentsFit(const IoctlCall &a_call)
{
    // A retry record is two 32-bit words: the number of attempts, then a time-out.
    if (a_call.pvCommand != nullptr && a_call.u32Command != 8) {
        OS_LOG(OS_LOGLEVEL_ERROR, "usb>>> retry command value must be exactly eight bytes in size...%u",
               a_call.u32Command);
        return false;
    }
    if (a_call.pvData != nullptr && a_call.u32Data != 8) {
        OS_LOG(OS_LOGLEVEL_ERROR, "usb>>> retry data return must be exactly eight bytes in size...%u",
               a_call.u32Data);
        return false;
    }
    return true;
}

// Stores the command's record (or clears it) and answers the record.
void KeepRetry(OsUsbRetry &a_osusbretry, const IoctlCall &a_call)
{
    // A null command clears both words to 0. For example, a command of {3, 2000} stores 3 attempts
    // and 2000. The data answer then reads back those stored values with a count of 8.
    const auto *pu8 = static_cast<const uint8_t *>(a_call.pvCommand);
    a_osusbretry.lAttempts.store(pu8 != nullptr ? static_cast<int32_t>(ReadU32(pu8)) : 0, std::memory_order_relaxed);
    a_osusbretry.lTimeout.store(pu8 != nullptr ? static_cast<int32_t>(ReadU32(pu8 + 4)) : 0,
                                std::memory_order_relaxed);
    if (a_call.pvData == nullptr) {
        return;
    }
    auto *pu8Data = static_cast<uint8_t *>(a_call.pvData);
    WriteU32(pu8Data, static_cast<uint32_t>(a_osusbretry.lAttempts.load(std::memory_order_relaxed)));
    WriteU32(pu8Data + 4, static_cast<uint32_t>(a_osusbretry.lTimeout.load(std::memory_order_relaxed)));
    SetReturned(a_call.pu32Returned, 8);
}

// On USB the record is only stored.
EOSSTS Retry(COsUsbImpl &a_osusbimpl, const IoctlCall &a_call)
{
    if (!RetryArgumentsFit(a_call)) {
        return OS_STS_FAIL;
    }
    KeepRetry(a_osusbimpl.GetPod()->m_aosusbretry[a_call.lPipe], a_call);
    return OS_STS_SUCCESS;
}

// On the network the record also sets the pipe's own time-out: its second
// word, or the pipe's default when the record is cleared.
EOSSTS NetRetry(COsUsbImpl &a_osusbimpl, const IoctlCall &a_call)
{
    if (!RetryArgumentsFit(a_call)) {
        return OS_STS_FAIL;
    }
    OsUsbImplPod *pod = a_osusbimpl.GetPod();
    KeepRetry(pod->m_aosusbretry[a_call.lPipe], a_call);
    // For example, a record of {3, 2000} sets the pipe's time-out to 2000. Unlike NetTimeout, the
    // caller gets back the record, not the previous time-out.
    int32_t lTimeout = a_call.pvCommand != nullptr
                           ? pod->m_aosusbretry[a_call.lPipe].lTimeout.load(std::memory_order_relaxed)
                           : NetDefaultTimeout(a_call.lPipe);
    ExchangeTimeout(pod, a_call.lPipe, lTimeout);
    return OS_STS_SUCCESS;
}

EOSSTS Chunk(COsUsbImpl &a_osusbimpl, const IoctlCall &a_call)
{
    // The answer must be 4 or 8 bytes. A 4-byte answer carries only the low 32 bits of the size.
    if (a_call.pvData != nullptr && a_call.u32Data != 4 && a_call.u32Data != 8) {
        OS_LOG(OS_LOGLEVEL_ERROR, "usb>>> getchunksize data return must be 4 or 8 bytes in size...%u",
               a_call.u32Data);
        return OS_STS_FAIL;
    }
    if (a_call.pvData != nullptr) {
        uint64_t u64Chunk = 0;
        // The control pipe answers 4096 and the interrupt pipe 8. Every other pipe answers the
        // session's cached chunk size.
        if (a_call.lPipe == OS_USBPIPE_CONTROL) {
            u64Chunk = 4096;
        } else if (a_call.lPipe == OS_USBPIPE_INTERRUPT) {
            u64Chunk = 8;
        } else {
            u64Chunk = a_osusbimpl.GetChunkSize(Info(a_osusbimpl)->osusbfind.eosusbwire, true);
        }
        auto *pu8 = static_cast<uint8_t *>(a_call.pvData);
        WriteU32(pu8, static_cast<uint32_t>(u64Chunk));
        if (a_call.u32Data == 8) {
            WriteU32(pu8 + 4, static_cast<uint32_t>(u64Chunk >> 32));
        }
    }
    // The count reported is the caller's u32Data, with or without a buffer.
    SetReturned(a_call.pu32Returned, a_call.u32Data);
    return OS_STS_SUCCESS;
}

EOSSTS ScanBegin(COsUsbImpl &a_osusbimpl, const IoctlCall &a_call)
{
    // Recomputes the chunk size without the cache, so the value stored in m_u64ChunkSize is fresh
    // for the scan. Nothing is written to the data buffer, and the count is set to 8.
    a_osusbimpl.GetChunkSize(Info(a_osusbimpl)->osusbfind.eosusbwire, false);
    SetReturned(a_call.pu32Returned, 8);
    return OS_STS_SUCCESS;
}

EOSSTS MinimumXfer(const IoctlCall &a_call)
{
    // Only the size is checked: nothing is stored or sent.
    if (a_call.u32Data != 4) {
        OS_LOG(OS_LOGLEVEL_ERROR, "usb>>> minimumdataxfer must be 4 bytes in size...%u", a_call.u32Data);
        return OS_STS_FAIL;
    }
    SetReturned(a_call.pu32Returned, a_call.u32Data);
    return OS_STS_SUCCESS;
}

EOSSTS ResetAll(COsUsbImpl &a_osusbimpl, const IoctlCall &a_call)
{
    a_osusbimpl.TraceIoctl(1, a_call.eosusbioctl, a_call.pvCommand, a_call.u32Command, a_call.pvData, a_call.u32Data,
                           a_call.pu32Returned, a_call.lTimeout);
    // A reset runs only when FORCEUSBRESET is configured nonzero; otherwise the call succeeds
    // without one. The result of UsbResetAll is not checked.
    if (OsCfgLong(OS_CFGTAG_FORCEUSBRESET, 0, 10) == 0) {
        OS_LOG(OS_LOGLEVEL_INFO, "usb>>> IOCTL_RESET_PIPE is disabled (returning success and continuing)...");
        return OS_STS_SUCCESS;
    }
    a_osusbimpl.UsbResetAll(0);
    return OS_STS_SUCCESS;
}

EOSSTS Unhandled(int32_t a_eosusbioctl)
{
    // Used for the SCSI codes on USB, logged at assert level. The network reports those codes
    // through Unrecognized.
    OS_LOG(OS_LOGLEVEL_ASSERT, "unhandled a_eosusbioctl...%d", a_eosusbioctl);
    return OS_STS_FAIL;
}

EOSSTS Unrecognized(int32_t a_eosusbioctl)
{
    OS_LOG(OS_LOGLEVEL_ERROR, "usb>>> unrecognized a_eosusbioctl...%d", a_eosusbioctl);
    return OS_STS_FAIL;
}

EOSSTS DeviceInfo(COsUsbImpl &a_osusbimpl, const IoctlCall &a_call)
{
    size_t sizetOut = 0;
    // The returned count is set from sizetOut even when GetDeviceInfo fails.
    EOSSTS eossts = a_osusbimpl.GetDeviceInfo(static_cast<char *>(a_call.pvData), a_call.u32Data, &sizetOut);
    SetReturned(a_call.pu32Returned, static_cast<uint32_t>(sizetOut));
    return eossts;
}

// The families both wires share.
EOSSTS Shared(COsUsbImpl &a_osusbimpl, const IoctlCall &a_call)
{
    // Reached from either wire's switch for every family it does not handle itself.
    switch (kaioctlentry[a_call.eosusbioctl].eFamily) {
    case kInterrupt:
        return Interrupt(a_osusbimpl, a_call);
    case kChunk:
        return Chunk(a_osusbimpl, a_call);
    case kScanBegin:
        return ScanBegin(a_osusbimpl, a_call);
    case kDeviceInfo:
        return DeviceInfo(a_osusbimpl, a_call);
    case kMinimumXfer:
        return MinimumXfer(a_call);
    default:
        return Unrecognized(a_call.eosusbioctl);
    }
}

EOSSTS UsbFamily(COsUsbImpl &a_osusbimpl, const IoctlCall &a_call)
{
    // Every family except kRefused is routed here or in Shared, and IsOperation has already turned
    // kRefused away.
    switch (kaioctlentry[a_call.eosusbioctl].eFamily) {
    case kRead:
        return Read(a_osusbimpl, a_call);
    case kWrite:
        return Write(a_osusbimpl, a_call);
    case kControl:
        return Control(a_osusbimpl, a_call);
    case kCancel:
        return Cancel(a_osusbimpl, a_call);
    case kTimeout:
        return Timeout(a_osusbimpl, a_call);
    case kRetry:
        return Retry(a_osusbimpl, a_call);
    case kResetAll:
        return ResetAll(a_osusbimpl, a_call);
    case kScsi:
        return Unhandled(a_call.eosusbioctl);
    default:
        return Shared(a_osusbimpl, a_call);
    }
}

EOSSTS NetCancel(COsUsbImpl &a_osusbimpl, const IoctlCall &a_call)
{
    OsUsbImplPod *pod = a_osusbimpl.GetPod();
    // Takes the pipe's socket. Without one there is nothing to cancel, and the call succeeds.
    COsUsbNetSocket socket(pod, a_call.lPipe);
    if (!socket) {
        OS_LOG(OS_LOGLEVEL_ERROR, "we have no socket...");
        return OS_STS_SUCCESS;
    }
    // Sockets on other pipes are cancelled at once, without the spin word and without waiting.
    if (a_call.eosusbioctl != OS_USBIOCTL_CANCELIOINTERRUPT) {
        socket->Cancel();
        return OS_STS_SUCCESS;
    }
    // The socket's cancel stays until a read sees it: sent while no request
    // runs, or twice to one, it would end the next one instead. So the
    // check and the cancel are one step against the request's end.
    OsSyncSpinLock(&pod->m_u32InterruptSpin);
    bool blRunning = pod->m_blInterruptRunning.load() != 0;
    // exchange(1) lets only the first cancel of a running request reach the socket. A second
    // cancel finds the flag already set and sends nothing.
    if (blRunning && pod->m_blInterruptCancel.exchange(1) == 0) {
        socket->Cancel();
    }
    OsSyncSpinUnlock(&pod->m_u32InterruptSpin);
    // With no request running there is nothing to wait for.
    if (!blRunning) {
        return OS_STS_SUCCESS;
    }
    if (PFNOSUSBINTERRUPTCANCELGATE pfnGate = s_pfnInterruptCancelGate.load(); pfnGate != nullptr) {
        pfnGate();
    }
    // As on USB, the client's buffer is its own again once this returns.
    return AwaitInterruptStopped(pod);
}

// Packs the call, together with whether it belongs to a lock exchange, in the field order of
// OsUsbNetTransfer.
OsUsbNetTransfer NetTransfer(const IoctlCall &a_call, bool a_blLockExchange)
{
    return OsUsbNetTransfer{a_call.eosusbioctl, a_call.lPipe,  a_call.pvCommand,    a_call.u32Command,
                            a_call.pvData,      a_call.u32Data, a_call.pu32Returned, a_blLockExchange,
                            a_call.lTimeout};
}

// Sockets have no control transfer. A reset-all is a successful no-op, and SCSI codes are
// unrecognized.
EOSSTS NetFamily(COsUsbImpl &a_osusbimpl, const IoctlCall &a_call, bool a_blLockExchange)
{
    switch (kaioctlentry[a_call.eosusbioctl].eFamily) {
    case kRead:
        return a_osusbimpl.NetRead(NetTransfer(a_call, a_blLockExchange));
    case kWrite:
        return a_osusbimpl.NetWrite(NetTransfer(a_call, a_blLockExchange));
    case kControl:
        OS_LOG(OS_LOGLEVEL_ERROR, "usb>>> control not supported for sockets...");
        return OS_STS_FAIL;
    case kCancel:
        return NetCancel(a_osusbimpl, a_call);
    case kTimeout:
        return NetTimeout(a_osusbimpl, a_call);
    case kRetry:
        return NetRetry(a_osusbimpl, a_call);
    case kResetAll:
        return OS_STS_SUCCESS;
    case kScsi:
        return Unrecognized(a_call.eosusbioctl);
    default:
        return Shared(a_osusbimpl, a_call);
    }
}

// An off-line record is brought back first: inside a lock exchange only
// marked on line, since the exchange itself is what connects. Under the
// lock word otherwise (an unlock's transfers) it stays off line: the
// connection change would wait for its word there, which comes first.
bool NetOnline(COsUsbImpl &a_osusbimpl, int32_t a_lPipe, bool a_blLockExchange)
{
    OsUsbInfo *posusbinfo = Info(a_osusbimpl);
    int32_t eosusbconnection = OsUsbInfoConnection(posusbinfo);
    // An online record goes straight on, with no reconnect.
    if (eosusbconnection == OS_USBCONNECTION_ADDED) {
        return true;
    }
    OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "IoctlSocket:: reconnecting...%d %d %d", a_lPipe, eosusbconnection,
                 COsUsbNetSocket(a_osusbimpl.GetPod(), a_lPipe) ? 1 : 0);
    if (a_blLockExchange) {
        // Only the record's connection mark changes; no connection change runs.
        OsUsbInfoSetConnection(posusbinfo, OS_USBCONNECTION_ADDED);
    } else if (!OsUsbHoldsLockWord(a_osusbimpl.GetPod())) {
        a_osusbimpl.OsUsbSetConnection(OS_USBCONNECTION_ADDED, false, false, false);
    }
    // Answers the record's state after the attempt. An unlock's transfer made under the lock word,
    // for example, finds it still offline and fails as disconnected.
    return OsUsbInfoConnection(posusbinfo) == OS_USBCONNECTION_ADDED;
}

EOSSTS MustInit()
{
    OS_LOG(OS_LOGLEVEL_ERROR, "usb>>> must call init first...");
    return OS_STS_FAIL;
}

EOSSTS NotOpen()
{
    OS_LOG(OS_LOGLEVEL_ERROR, "m_lIsOpen isn't open...");
    return OS_STS_FAIL;
}

} // namespace

EOSSTS COsUsbImpl::Ioctl(int32_t a_eosusbioctl, void *a_pvCommand, uint32_t a_u32Command, void *a_pvData,
                         uint32_t a_u32Data, uint32_t *a_pu32Returned, int32_t a_lTimeout)
{
    // Init sets this, and without it no wire is known.
    OsUsbInfo *posusbinfo = m_posusbimplpod->m_posusbinfo;
    if (posusbinfo == nullptr) {
        return MustInit();
    }
    if (m_posusbimplpod->m_lIsOpen.load() == 0) {
        return NotOpen();
    }
    int32_t eosusbwire = posusbinfo->osusbfind.eosusbwire;
    // The chunk size is cached after the first computation. An unknown wire gives 0, so any
    // nonzero data size fails the check below.
    uint64_t u64Chunk = GetChunkSize(eosusbwire, true);
    // For example, a cached chunk of 262144 bytes and a request with 1048576 bytes of data is
    // refused before any pipe is touched.
    if (a_u32Data > u64Chunk) {
        OS_LOG(OS_LOGLEVEL_ERROR, "usb>>> ioctl data size exceeds max chunk size...%ld > %ld",
               static_cast<long>(a_u32Data), static_cast<long>(u64Chunk));
        return OS_STS_FAIL;
    }
    if (IsUsbWire(eosusbwire)) {
        // A client call is never part of a lock exchange, so the flag is false on both wires.
        return IoctlUsb(a_eosusbioctl, a_pvCommand, a_u32Command, a_pvData, a_u32Data, a_pu32Returned, false,
                        a_lTimeout);
    }
    if (OsUsbIsNetWire(eosusbwire)) {
        return IoctlSocket(a_eosusbioctl, a_pvCommand, a_u32Command, a_pvData, a_u32Data, a_pu32Returned, false,
                           a_lTimeout);
    }
    OS_LOG(OS_LOGLEVEL_ERROR, "unrecognized eosusbwire...%d", eosusbwire);
    return OS_STS_FAIL;
}

EOSSTS COsUsbImpl::IoctlUsb(int32_t a_eosusbioctl, void *a_pvCommand, uint32_t a_u32Command, void *a_pvData,
                            uint32_t a_u32Data, uint32_t *a_pu32Returned, bool, int32_t a_lTimeout)
{
    OsUsbInfo *posusbinfo = m_posusbimplpod->m_posusbinfo;
    if (posusbinfo == nullptr) {
        return MustInit();
    }
    bool blLockPipe = a_eosusbioctl == OS_USBIOCTL_LOCKIN || a_eosusbioctl == OS_USBIOCTL_LOCKOUT;
    // The lock-in and lock-out transfers pass before the open has completed; every other code
    // needs an open session.
    if (m_posusbimplpod->m_lIsOpen.load() == 0 && !blLockPipe) {
        return NotOpen();
    }
    // An interrupt cancel is let through offline, so a running interrupt request can still be
    // ended and its buffer released.
    if (a_eosusbioctl != OS_USBIOCTL_CANCELIOINTERRUPT && posusbinfo->osusbfind.eosusbconnection != OS_USBCONNECTION_ADDED) {
        OS_LOG(OS_LOGLEVEL_ERROR, "usb>>> device is offline...");
        return OS_STS_DISCONNECTED;
    }
    // The count is zeroed before any handler runs, so refused and failing calls report 0 bytes.
    SetReturned(a_pu32Returned, 0);
    if (!IsOperation(a_eosusbioctl)) {
        return Unrecognized(a_eosusbioctl);
    }
    return UsbFamily(*this, IoctlCall{a_eosusbioctl, kaioctlentry[a_eosusbioctl].lPipe, a_pvCommand, a_u32Command,
                                      a_pvData, a_u32Data, a_pu32Returned, a_lTimeout});
}

EOSSTS COsUsbImpl::IoctlSocket(int32_t a_eosusbioctl, void *a_pvCommand, uint32_t a_u32Command, void *a_pvData,
                               uint32_t a_u32Data, uint32_t *a_pu32Returned, bool a_blLockExchange,
                               int32_t a_lTimeout)
{
    OsUsbInfo *posusbinfo = m_posusbimplpod->m_posusbinfo;
    if (posusbinfo == nullptr) {
        return MustInit();
    }
    // A lock exchange gets the same exemption as on USB.
    if (m_posusbimplpod->m_lIsOpen.load() == 0) {
        // The device lock runs its exchange before the open is done.
        if (a_eosusbioctl != OS_USBIOCTL_LOCKIN && a_eosusbioctl != OS_USBIOCTL_LOCKOUT) {
            return NotOpen();
        }
        OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "usb>>> allowing locking IO, even though we don't think we're open...");
    }
    // Checked before NetOnline, so an unrecognized code never starts a reconnect.
    if (!IsOperation(a_eosusbioctl)) {
        return Unrecognized(a_eosusbioctl);
    }
    int32_t lPipe = kaioctlentry[a_eosusbioctl].lPipe;
    if (a_eosusbioctl != OS_USBIOCTL_CANCELIOINTERRUPT && !NetOnline(*this, lPipe, a_blLockExchange)) {
        OS_LOG(OS_LOGLEVEL_ERROR, "usb>>> device is offline...");
        return OS_STS_DISCONNECTED;
    }
    SetReturned(a_pu32Returned, 0);
    EOSSTS eossts = NetFamily(*this,
                              IoctlCall{a_eosusbioctl, lPipe, a_pvCommand, a_u32Command, a_pvData, a_u32Data,
                                        a_pu32Returned, a_lTimeout},
                              a_blLockExchange);
    OS_LOG_DEBUG(OS_LOGLEVEL_SESSION, "USBSTS: %d", eossts);
    return eossts;
}

namespace {

// A time-out of 0 gives the driver 30 seconds, and larger values are capped at 120.
constexpr int32_t kDriverDefaultSeconds = 30;
constexpr int32_t kDriverMaxSeconds = 120;
// How long SetTimeout's own driver call may take.
constexpr int32_t kSetTimeoutWaitMs = 1000;

// The seconds the driver gets for a time-out in ms.
int32_t DriverSeconds(int32_t a_lTimeout)
{
    // For example, 0 gives 30, 5500 ms gives 5, and 200000 ms gives 200, which is capped to 120.
    // Any value under 1000 ms becomes 0 seconds.
    if (a_lTimeout == 0) {
        OS_LOG(OS_LOGLEVEL_TASK, "USBTMO : Resetting timeout to default %d seconds...", kDriverDefaultSeconds);
        return kDriverDefaultSeconds;
    }
    int32_t lSeconds = a_lTimeout / 1000;
    OS_LOG(OS_LOGLEVEL_TASK, "USBTMO : Setting timeout to %d seconds...", lSeconds);
    if (lSeconds > kDriverMaxSeconds) {
        OS_LOG(OS_LOGLEVEL_INFO, "USBTMO : maximum timeout exceeded...%d, max is 120 seconds...", lSeconds);
        return kDriverMaxSeconds;
    }
    return lSeconds;
}

bool HasPipe(const OsUsbOpen &a_osusbopen, int32_t a_eosusbpipe)
{
    // The open record's slot for a pipe names that same pipe only when the pipe was opened. The
    // index must lie inside osusbopenpipe.
    return a_osusbopen.osusbopenpipe[a_eosusbpipe].eosusbpipe == a_eosusbpipe;
}

bool HasInputPipe(const OsUsbOpen &a_osusbopen)
{
    // The input pipes: bulk-in, the two image pipes, lock-in and manager-in.
    for (int32_t eosusbpipe : {OS_USBPIPE_BULKIN, OS_USBPIPE_IMAGEFRONT, OS_USBPIPE_IMAGEREAR, OS_USBPIPE_LOCKIN,
                               OS_USBPIPE_MGRIN}) {
        if (HasPipe(a_osusbopen, eosusbpipe)) {
            return true;
        }
    }
    return false;
}

uint64_t UsbChunkSize(const OsUsbImplPod *a_pod)
{
    // A configured value wins, and this path writes no log line.
    int32_t lForced = OsCfgLong(OS_CFGTAG_FORCEMAXCHUNKUSB, 0, 10);
    if (lForced != 0) {
        return static_cast<uint32_t>(lForced);
    }
    // Before a device is found there is no version: the smallest size.
    const OsUsbInfo *posusbinfo = a_pod->m_posusbinfo;
    uint64_t u64Chunk = kChunk4M;
    // No record yet, or USB 1.1 and older, gives 256 KiB. A device opened with both image pipes
    // gives 2 MiB, and any other gives 4 MiB.
    if (posusbinfo == nullptr || posusbinfo->osusbfind.eosusbversion <= OS_USBVERSION_USB11) {
        u64Chunk = kChunk256K;
    } else if (HasPipe(a_pod->m_osusbopen, OS_USBPIPE_IMAGEFRONT) &&
               HasPipe(a_pod->m_osusbopen, OS_USBPIPE_IMAGEREAR)) {
        u64Chunk = kChunk2M;
    }
    OS_LOG(OS_LOGLEVEL_INFO, "usb>>> chunk size...%u", static_cast<unsigned>(u64Chunk));
    return u64Chunk;
}

uint64_t CapByPageTables(uint64_t a_u64Chunk, bool a_blNoSystemResources)
{
    uint32_t u32Entries = OsUsbGetFreeSystemPageTableEntries();
    // For example, 8000 free entries lower 4 MiB to 2 MiB, and 3000 entries, or the no-resources
    // flag, lower it to 256 KiB. 10000 or more leave it unchanged.
    if (u32Entries < 5000 || a_blNoSystemResources) {
        return std::min<uint64_t>(a_u64Chunk, kChunk256K);
    }
    if (u32Entries < 10000) {
        return std::min<uint64_t>(a_u64Chunk, kChunk2M);
    }
    return a_u64Chunk;
}

// The bulk-in socket's receive buffer takes the chunk size; the chunk
// drops to what the system grants. The reported send size is twice the
// one set, so half of it goes back.
uint64_t TuneSocket(COsSocket *a_posocket, uint64_t a_u64Chunk, int32_t *a_plSend, int32_t *a_plReceive)
{
    // Without a socket, or with sizes it cannot read, the chunk stays as it is.
    if (a_posocket == nullptr || a_posocket->GetBufferSizes(a_plSend, a_plReceive) != OS_STS_SUCCESS) {
        return a_u64Chunk;
    }
    // For example, a reported send size of 65536 is set back as 32768, so the send size is kept
    // while only the receive size changes.
    int32_t lSend = *a_plSend / 2;
    // When the set fails, the receive size is put back at half of what was reported, and the chunk
    // is kept.
    if (a_posocket->SetBufferSizes(lSend, static_cast<int32_t>(a_u64Chunk)) != OS_STS_SUCCESS) {
        a_posocket->SetBufferSizes(lSend, *a_plReceive / 2);
        OS_LOG(OS_LOGLEVEL_ERROR, "usb>>> SetBufferSizes failed for %d", static_cast<int>(a_u64Chunk));
        return a_u64Chunk;
    }
    // For example, asking for 1 MiB and being granted 425984 bytes makes the chunk 425984.
    if (a_posocket->GetBufferSizes(a_plSend, a_plReceive) == OS_STS_SUCCESS && *a_plReceive > 0 &&
        static_cast<uint64_t>(*a_plReceive) < a_u64Chunk) {
        return static_cast<uint64_t>(*a_plReceive);
    }
    return a_u64Chunk;
}

uint64_t NetChunkSize(const OsUsbImplPod *a_pod)
{
    auto u32Forced = static_cast<uint32_t>(OsCfgLong(OS_CFGTAG_FORCEMAXCHUNKSOCKET, 0, 10));
    // A setting of 0 gives 1 MiB, tuned to the bulk-in socket. The fixed bit with a size of 0
    // gives an untuned 1 MiB.
    uint32_t u32Size = u32Forced & ~(kChunkFixed | kChunkSign);
    uint64_t u64Chunk = u32Size != 0 ? u32Size : kChunk1M;
    if ((u32Forced & kChunkFixed) != 0) {
        return u64Chunk;
    }
    int32_t lSend = 0;
    int32_t lReceive = 0;
    // Only the bulk-in socket is tuned, and it answers its buffer sizes into lSend and lReceive.
    COsUsbNetSocket socket(a_pod, OS_USBPIPE_BULKIN);
    u64Chunk = TuneSocket(socket.Get(), u64Chunk, &lSend, &lReceive);
    OS_LOG(OS_LOGLEVEL_INFO, "usb>>> chunk size...%u (%u/%u)", static_cast<unsigned>(u64Chunk),
           static_cast<unsigned>(lSend), static_cast<unsigned>(lReceive));
    return u64Chunk;
}

} // namespace

int32_t COsUsbImpl::SetTimeout(int32_t a_eosusbpipe, int32_t a_lTimeout)
{
    // Pipes 0 through OS_USBPIPE_LAST are accepted; any other pipe answers 0 without a change.
    if (a_eosusbpipe < 0 || a_eosusbpipe > OS_USBPIPE_LAST) {
        OS_LOG(OS_LOGLEVEL_ERROR, "usb>>> COsUsbImpl::SetTimeout: unrecognized pipe...%d", a_eosusbpipe);
        return 0;
    }
    OS_LOG(OS_LOGLEVEL_INFO, "usb>>> COsUsbImpl::SetTimeout(%d,%d)", a_eosusbpipe, a_lTimeout);
    OsUsbImplPod *pod = m_posusbimplpod;
    // Before Init nothing changes, and the current value is answered.
    if (pod->m_posusbinfo == nullptr) {
        OS_LOG(OS_LOGLEVEL_ERROR, "usb>>> COsUsbImpl::SetTimeout: must call init first...");
        return pod->m_alTimeout[a_eosusbpipe].load(std::memory_order_relaxed);
    }
    // A simulation or any wire other than USB only stores the value. 1394 is included here, so it
    // gets no driver call.
    if (pod->m_blSimulation != 0 || pod->m_posusbinfo->osusbfind.eosusbwire != OS_USBWIRE_USB) {
        return ExchangeTimeout(pod, a_eosusbpipe, a_lTimeout);
    }
    int32_t lSeconds = DriverSeconds(a_lTimeout);
    // The read and write time-outs get the same seconds, and the event time-out gets 0. The call
    // goes on the control pipe's handle whatever pipe is named.
    USBSCAN_TIMEOUT usbscantimeout{static_cast<uint32_t>(lSeconds), static_cast<uint32_t>(lSeconds), 0};
    EOSSTS eossts = LocalDeviceIoControl(OS_USBPIPE_CONTROL, OS_PLATUSBSCAN_SETTIMEOUT, &usbscantimeout,
                                         sizeof(usbscantimeout), nullptr, 0, nullptr, kSetTimeoutWaitMs, nullptr,
                                         nullptr, nullptr, true);
    // On failure the stored value stays, and it is answered as if nothing had changed.
    if (eossts != OS_STS_SUCCESS) {
        OS_LOG(OS_LOGLEVEL_ERROR, "usb>>> IOCTL_SET_TIMEOUT failed...%d", eossts);
        return pod->m_alTimeout[a_eosusbpipe].load(std::memory_order_relaxed);
    }
    // The pipe keeps the milliseconds it was given, not the clamped seconds. For example, 200000
    // is stored while the driver gets 120 seconds.
    return ExchangeTimeout(pod, a_eosusbpipe, a_lTimeout);
}

uint64_t COsUsbImpl::GetChunkSize(int32_t a_eosusbwire, bool a_blCached)
{
    OsUsbImplPod *pod = m_posusbimplpod;
    uint64_t u64Kept = pod->m_u64ChunkSize.load(std::memory_order_relaxed);
    // 0 means not yet computed, so a cached call on an empty cache falls through and computes.
    if (a_blCached && u64Kept != 0) {
        return u64Kept;
    }
    uint64_t u64Chunk = 0;
    switch (a_eosusbwire) {
    case OS_USBWIRE_USB:
        u64Chunk = UsbChunkSize(pod);
        // Without an input pipe the uncapped USB size is answered and the cache is cleared, so the
        // next cached call computes again.
        if (!HasInputPipe(pod->m_osusbopen)) {
            pod->m_u64ChunkSize.store(0, std::memory_order_relaxed);
            OS_LOG(OS_LOGLEVEL_INFO, "Chunk size...%u", static_cast<unsigned>(u64Chunk));
            return u64Chunk;
        }
        // The page-table cap applies only when an input pipe was opened.
        u64Chunk = CapByPageTables(u64Chunk, pod->m_blNoSystemResources.load() != 0);
        OS_LOG(OS_LOGLEVEL_INFO, "Chunk size...%u", static_cast<unsigned>(u64Chunk));
        break;
    case OS_USBWIRE_ETHER:
    case OS_USBWIRE_WIFI:
    case OS_USBWIRE_STATICIP:
        u64Chunk = NetChunkSize(pod);
        break;
    case OS_USBWIRE_1394:
        u64Chunk = static_cast<uint32_t>(OsCfgLong(OS_CFGTAG_FORCEMAXCHUNK1394, 0, 10));
        u64Chunk = u64Chunk != 0 ? u64Chunk : kChunk2M;
        OS_LOG(OS_LOGLEVEL_INFO, "usb>>> chunk size...%u", static_cast<unsigned>(u64Chunk));
        break;
    // An unknown wire answers 0 and leaves the cache as it was.
    default:
        OS_LOG(OS_LOGLEVEL_ERROR, "unrecognized eosusbwire...%d", a_eosusbwire);
        return 0;
    }
    // Relaxed store: readers need only the latest value, with no order against other fields.
    pod->m_u64ChunkSize.store(u64Chunk, std::memory_order_relaxed);
    return u64Chunk;
}

void COsUsbImpl::TraceIoctl(int32_t a_lKind, int32_t a_eosusbioctl, const void *a_pvCommand, uint32_t a_u32Command,
                            const void *a_pvData, uint32_t a_u32Data, const uint32_t *a_pu32Returned,
                            int32_t a_lTimeout)
{
    // Nothing is built unless the log runs in debug mode.
    if (g_poslog == nullptr || g_poslog->IsDebug() == 0) {
        return;
    }
    // Building the strings can throw. Any exception is logged and stops here, so a trace never
    // ends the transfer it describes.
    try {
        // Kinds 1 and 3 come before a transfer and log the arguments, while kind 2 comes after a
        // read and logs only the data.
        bool blBefore = a_lKind == 1 || a_lKind == 3;
        if (blBefore) {
            int32_t lPipeTimeout = TracesPipeTimeout(a_eosusbioctl)
                                       ? PipeTimeout(*this, kaioctlentry[a_eosusbioctl].lPipe)
                                       : -1;
            // An empty line separates one operation's trace from the one before.
            OS_LOG(OS_LOGLEVEL_INFO, "%s", "");
            OS_LOG(OS_LOGLEVEL_SESSION, "USBARG: ioctl:%s cmd:%p/%d data:%p/%d timeout:%d/%d",
                   OsUsbIoctlName(a_eosusbioctl), a_pvCommand, static_cast<int>(a_u32Command), a_pvData,
                   static_cast<int>(a_u32Data), lPipeTimeout, a_lTimeout);
        }
        if (blBefore && a_pvCommand != nullptr && a_u32Command > 0) {
            bool blTagged = a_eosusbioctl > 0 && a_eosusbioctl < OS_USBIOCTL_LAST;
            TraceBytes(blTagged ? kaszCommandTag[a_eosusbioctl] : "USB???:", a_pvCommand, a_u32Command);
        }
        const char *szDataTag = DataTag(a_lKind, a_eosusbioctl, a_pvCommand, a_u32Command);
        // Data is dumped before a write (kind 3) and after a read (kind 2). Before a read the
        // buffer holds nothing from the device, so it is skipped.
        if ((a_lKind == 2 || a_lKind == 3) && szDataTag != nullptr && a_pvData != nullptr && a_u32Data > 0) {
            // After a read only the bytes it returned are the device's.
            uint32_t u32Bytes = a_lKind == 2 && a_pu32Returned != nullptr ? std::min(a_u32Data, *a_pu32Returned)
                                                                          : a_u32Data;
            // For example, a 512-byte buffer of which 64 bytes came back dumps 64 bytes, further
            // limited by the log's display length.
            TraceBytes(szDataTag, a_pvData, u32Bytes);
        }
    } catch (const std::exception &) {
        OS_LOG(OS_LOGLEVEL_ERROR, "usb>>> exception thrown during logging...");
    }
}
