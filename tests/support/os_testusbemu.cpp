/*
 * Emulates one USB device with a single interface on a umockdev test bed, so that code using usbfs
 * and udev can be tested without hardware. Plug writes the device's sysfs record and attaches a
 * handler to its node; umockdev's worker thread then calls Ioctl and Read, which keep the files,
 * claims and URBs in one State under one mutex. Submitted URBs are queued and answered per
 * endpoint by Pump, from scripted or default answers, with delays served by GLib timers. A FIFO at
 * the node's path makes a client's poll wake exactly while a completed URB waits to be reaped.
 * Every event goes into a transcript that the test's queries read, and each query first sweeps out
 * closed files.
 */
#include "os_testusbemu.h"

#include <fcntl.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <umockdev.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace {

// Bytes moved per read or write when draining or filling an attachment's FIFO.
constexpr size_t kPage = 4096;
constexpr uint8_t kDirectionIn = 0x80;
// The one interface the descriptors declare; claims of any other number are refused.
constexpr uint8_t kInterface = 0;
// Period at which WaitFor and WaitClosed look again for closed files.
constexpr int kLookMs = 20;
// Only a hang takes this long: a quiet machine sees a close within 100 ms.
constexpr uint32_t kCheckClosedMs = 5000;

// GLib keeps the first temporary folder it is asked for and makes every
// test bed below it: asked before any fixture points TMPDIR into a case's
// folder, which goes with the case.
[[maybe_unused]] const gchar *const g_szGlibTmp = g_get_tmp_dir();

int64_t NowMs()
{
    // GLib's monotonic clock counts microseconds; all due times and delays here are in
    // milliseconds of that clock.
    return g_get_monotonic_time() / 1000;
}

std::string Hex(const std::vector<uint8_t> &a_vu8Data)
{
    // Two upper-case digits per byte with no separator, so {0x12, 0xAB} gives "12AB".
    std::string szHex;
    char szByte[3];
    for (uint8_t u8 : a_vu8Data) {
        snprintf(szByte, sizeof(szByte), "%02X", u8);
        szHex += szByte;
    }
    return szHex;
}

std::string Format(const char *a_szFormat, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char *a_szFormat, ...)
{
    // Text longer than 255 characters is cut off by vsnprintf, which always leaves room for the
    // terminator.
    char szText[256];
    va_list args;
    va_start(args, a_szFormat);
    vsnprintf(szText, sizeof(szText), a_szFormat, args);
    va_end(args);
    return szText;
}

// A submitted URB and the test bed's copies of it and of its buffer,
// which umockdev writes back into the client when the URB is reaped.
struct Urb {
    // Client that submitted the URB; only that client's reap returns it.
    UMockdevIoctlClient *pclient;
    // Copy of the client's usbdevfs_urb; Complete writes status and length into it, and Reap hands
    // it back.
    UMockdevIoctlData *pdata;
    // Copy of the URB's data buffer, or null for a zero-length URB.
    UMockdevIoctlData *pbuffer;
    uint8_t u8Endpoint;
    uint32_t u32Length;
    // Set once the URB has taken its answer from the script or the default, so that later pumps
    // keep that answer and its due time.
    bool blAnswered;
    // Whether the taken answer came from the endpoint's script rather than its default; decides
    // what a wait or a discard does with it.
    bool blScripted;
    OsTestUsbEmuAnswer answer;
    // Earliest monotonic millisecond at which the answer may be applied.
    int64_t s64DueMs;
    // Completed and waiting to be reaped.
    bool blReady;
    // Position in completion order; Reap returns a client's ready URBs oldest first.
    uint64_t u64ReadyOrder;
};

// A scripted answer with the earliest time it may be given.
struct Queued {
    OsTestUsbEmuAnswer answer;
    // Zero for an answer the test scripted; Event and Discard set a time so that the answer is not
    // given earlier.
    int64_t s64NotBeforeMs;
};

struct Endpoint {
    // Scripted answers, used one per URB from the front before the default applies.
    std::deque<Queued> dqueued;
    OsTestUsbEmuAnswer answerDefault;
    // Set by a stall on a non-control endpoint; every pending URB then fails with -EPIPE until a
    // clear-halt.
    bool blHalted = false;
    // Every byte the client sent on this endpoint, for the test to check through Received.
    std::vector<uint8_t> vu8Received;
};

// One attachment of the device: its address, node and the FIFO that
// stands for the node, kept full while nothing waits to be reaped so that
// a client's poll sleeps (a plain file would always be writable).
struct Plugging {
    std::string szNode;
    std::string szFifo;
    // Opened read-write and non-blocking, so filling and draining never block.
    int fdFifo;
    // Whether the FIFO has been written until a write failed, so it is not writable.
    bool blFull;
    // False once Unplug has run; requests on files of this attachment then fail with ENODEV.
    bool blLive;
    UMockdevIoctlBase *phandler;
};

struct Client {
    // Index into vplugging of the attachment whose node this file opened; a later attachment does
    // not change it.
    size_t sizetPlugging;
    // Offset reached by earlier reads of the node, so that successive reads continue the
    // descriptors.
    size_t sizetReadAt;
    // Whether this file holds interface kInterface; Unplug clears it for every file.
    bool blClaimed;
};

} // namespace

struct OsTestUsbEmu::State {
    OsTestUsbEmuModel model;
    UMockdevTestbed *ptestbed = nullptr;
    std::string szRoot;
    std::string szSysfs;

    mutable std::mutex mutex;
    mutable std::condition_variable cvTranscript;
    // Main context of umockdev's worker thread, taken on the first ioctl; timers can be scheduled
    // only after that.
    GMainContext *pcontext = nullptr;
    // Pending timer sources, so that the destructor can destroy those that have not fired; the
    // context holds their references.
    std::set<GSource *> setpsource;
    // Set by the destructor so that a firing timer no longer pumps and no new timer is made.
    bool blClosing = false;
    // Every attachment so far, in order; only the last can be live, and clients keep indices into
    // it.
    std::vector<Plugging> vplugging;
    std::map<UMockdevIoctlClient *, Client> mapclient;
    std::map<uint8_t, Endpoint> mapendpoint;
    // Bytes written to any endpoint whose answer is an echo, waiting to be read back by an IN URB;
    // one pool serves every endpoint.
    std::deque<uint8_t> dqu8Pool;
    std::list<Urb> lurb;
    // Counter behind Urb::u64ReadyOrder, increased by each completion.
    uint64_t u64ReadyOrder = 0;
    // Number of coming claims to refuse with EBUSY, as set by BusyClaims.
    uint32_t u32BusyClaims = 0;
    uint32_t u32Inputs = 0;
    // Count of ioctls and reads handled, for Requests.
    uint64_t u64Requests = 0;
    std::vector<std::string> vszTranscript;
    // Transcript lines before this one are past Violations.
    size_t sizetTaken = 0;

    // Everything below runs under the mutex.
    void Note(const std::string &a_szLine)
    {
        // Waking the waiters on each new line lets WaitFor return as soon as the line it waits for
        // appears.
        vszTranscript.push_back(a_szLine);
        cvTranscript.notify_all();
    }
    void Violation(const std::string &a_szWhat) { Note("VIOLATION " + a_szWhat); }
    const OsTestUsbEmuEndpoint *FindEndpoint(uint8_t a_u8Address) const;
    Endpoint &EndpointOf(uint8_t a_u8Address);
    std::map<UMockdevIoctlClient *, Client>::iterator Register(UMockdevIoctlClient *a_pclient);
    bool Live(UMockdevIoctlClient *a_pclient) const;
    void Complete(Urb &a_urb, int a_lStatus, uint32_t a_u32Actual);
    bool Apply(Urb &a_urb, Endpoint &a_endpoint, const OsTestUsbEmuAnswer &a_answer);
    void AnswerControl(Urb &a_urb, Endpoint &a_endpoint);
    void PumpEndpoint(uint8_t a_u8Endpoint);
    void Pump();
    void Schedule(int64_t a_s64DueMs);
    void UpdateFifos();
    void Release(std::list<Urb>::iterator a_it);

    // The ioctls, on umockdev's worker thread.
    void Ioctl(UMockdevIoctlClient *a_pclient);
    void Claim(UMockdevIoctlClient *a_pclient, Client &a_client);
    void ReleaseInterface(UMockdevIoctlClient *a_pclient, Client &a_client);
    void ClearHalt(UMockdevIoctlClient *a_pclient);
    void Submit(UMockdevIoctlClient *a_pclient, Client &a_client);
    void Reap(UMockdevIoctlClient *a_pclient);
    void Discard(UMockdevIoctlClient *a_pclient);
    void Read(UMockdevIoctlClient *a_pclient);
    void Sweep();

    std::vector<uint8_t> DeviceDescriptor() const;
    std::vector<uint8_t> Configuration() const;
};

namespace {

uint32_t UnsignedArg(UMockdevIoctlClient *a_pclient)
{
    // Reads the 32-bit value the ioctl argument points to; UINT32_MAX comes back when the argument
    // cannot be resolved, which every caller then refuses as an unknown interface or endpoint.
    UMockdevIoctlData *pdata =
        umockdev_ioctl_data_resolve(umockdev_ioctl_client_get_arg(a_pclient), 0, sizeof(uint32_t), nullptr);
    if (pdata == nullptr) {
        return UINT32_MAX;
    }
    uint32_t u32Value = 0;
    memcpy(&u32Value, pdata->data, sizeof(u32Value));
    g_object_unref(pdata);
    return u32Value;
}

void Answer(UMockdevIoctlClient *a_pclient, long a_lResult, int a_lErrno)
{
    // Completes the client's pending request with its result and errno.
    umockdev_ioctl_client_complete(a_pclient, a_lResult, a_lErrno);
}

gboolean OnIoctl(UMockdevIoctlBase *, UMockdevIoctlClient *a_pclient, gpointer a_pvState)
{
    // Returning TRUE tells umockdev that this request has been answered here.
    static_cast<OsTestUsbEmu::State *>(a_pvState)->Ioctl(a_pclient);
    return TRUE;
}

gboolean OnRead(UMockdevIoctlBase *, UMockdevIoctlClient *a_pclient, gpointer a_pvState)
{
    static_cast<OsTestUsbEmu::State *>(a_pvState)->Read(a_pclient);
    return TRUE;
}

void OnConnected(UMockdevIoctlBase *, UMockdevIoctlClient *a_pclient, gpointer a_pvState)
{
    // Registering at connect counts a file as open even before its first request, so that
    // WaitClosed and Sweep see it.
    auto *pstate = static_cast<OsTestUsbEmu::State *>(a_pvState);
    std::lock_guard<std::mutex> lock(pstate->mutex);
    pstate->Register(a_pclient);
}

gboolean OnTimer(gpointer a_pvState)
{
    auto *pstate = static_cast<OsTestUsbEmu::State *>(a_pvState);
    std::lock_guard<std::mutex> lock(pstate->mutex);
    // The timer drops itself from the pending set, which the destructor then no longer destroys,
    // and fires once only.
    GSource *psource = g_main_current_source();
    pstate->setpsource.erase(psource);
    if (!pstate->blClosing) {
        pstate->Pump();
    }
    return G_SOURCE_REMOVE;
}

} // namespace

std::vector<uint8_t> OsTestUsbEmu::State::DeviceDescriptor() const
{
    // Fields taken from the model are stored low byte first, as USB descriptors require.
    return {18, 1, 0x00, 0x02, 0, 0, 0, 64,
            static_cast<uint8_t>(model.u16Vendor), static_cast<uint8_t>(model.u16Vendor >> 8),
            static_cast<uint8_t>(model.u16Product), static_cast<uint8_t>(model.u16Product >> 8),
            static_cast<uint8_t>(model.u16Release), static_cast<uint8_t>(model.u16Release >> 8),
            1, 2, 3, 1};
}

std::vector<uint8_t> OsTestUsbEmu::State::Configuration() const
{
    // The total length in the third and fourth bytes is filled in after the endpoints are added.
    std::vector<uint8_t> vu8 = {9, 2, 0, 0, 1, 1, 0, 0x80, 50,
                                9, 4, kInterface, 0, static_cast<uint8_t>(model.vendpoint.size()),
                                model.au8Class[0], model.au8Class[1], model.au8Class[2], 0};
    for (const OsTestUsbEmuEndpoint &endpoint : model.vendpoint) {
        vu8.insert(vu8.end(), {7, 5, endpoint.u8Address, endpoint.u8Type, static_cast<uint8_t>(endpoint.u16PacketSize),
                               static_cast<uint8_t>(endpoint.u16PacketSize >> 8), endpoint.u8Interval});
    }
    // Total length of the whole configuration, low byte first: with two endpoints, 9 + 9 + 2 * 7 =
    // 32, so the bytes are 32 and 0.
    vu8[2] = static_cast<uint8_t>(vu8.size());
    vu8[3] = static_cast<uint8_t>(vu8.size() >> 8);
    return vu8;
}

const OsTestUsbEmuEndpoint *OsTestUsbEmu::State::FindEndpoint(uint8_t a_u8Address) const
{
    // Only endpoints from the model's descriptors are found; endpoint 0 is found only if the model
    // lists it.
    for (const OsTestUsbEmuEndpoint &endpoint : model.vendpoint) {
        if (endpoint.u8Address == a_u8Address) {
            return &endpoint;
        }
    }
    return nullptr;
}

Endpoint &OsTestUsbEmu::State::EndpointOf(uint8_t a_u8Address)
{
    // Endpoints are made on first use, whether by a URB, a script or a query.
    auto it = mapendpoint.find(a_u8Address);
    if (it != mapendpoint.end()) {
        return it->second;
    }
    Endpoint &endpoint = mapendpoint[a_u8Address];
    const OsTestUsbEmuEndpoint *pendpoint = FindEndpoint(a_u8Address);
    // The control endpoint and interrupt endpoints wait by default until something is scripted;
    // every other endpoint echoes.
    bool blWaits = a_u8Address == 0 || (pendpoint != nullptr && pendpoint->u8Type == OS_TESTUSBEMU_INTERRUPT);
    endpoint.answerDefault = blWaits ? OsTestUsbEmuAnswer::Never() : OsTestUsbEmuAnswer::Echo();
    return endpoint;
}

// A file is known from its first request; its node names the attachment.
std::map<UMockdevIoctlClient *, Client>::iterator OsTestUsbEmu::State::Register(UMockdevIoctlClient *a_pclient)
{
    // The client is counted once, whichever of connect, ioctl or read comes first.
    auto it = mapclient.find(a_pclient);
    if (it == mapclient.end()) {
        const char *szNode = umockdev_ioctl_client_get_devnode(a_pclient);
        size_t sizetPlugging = 0;
        // Looks for the attachment whose node the file opened; with no match the search stops at
        // the last attachment.
        while (sizetPlugging + 1 < vplugging.size() && vplugging[sizetPlugging].szNode != szNode) {
            ++sizetPlugging;
        }
        // The map holds a reference on the client, dropped when Sweep sees it closed or when the
        // emulator is destroyed.
        it = mapclient.emplace(g_object_ref(a_pclient), Client{sizetPlugging, 0, false}).first;
        Note(std::string("OPEN ") + szNode);
    }
    return it;
}

bool OsTestUsbEmu::State::Live(UMockdevIoctlClient *a_pclient) const
{
    auto it = mapclient.find(a_pclient);
    // A file that has not been registered is never live.
    return it != mapclient.end() && vplugging[it->second.sizetPlugging].blLive;
}

void OsTestUsbEmu::State::Complete(Urb &a_urb, int a_lStatus, uint32_t a_u32Actual)
{
    // Status and length go into the test bed's copy of the URB, which umockdev writes back to the
    // client when it is reaped.
    auto *purb = reinterpret_cast<usbdevfs_urb *>(a_urb.pdata->data);
    purb->status = a_lStatus;
    purb->actual_length = static_cast<int>(a_u32Actual);
    a_urb.blReady = true;
    // Completion order, so that a client reaps in the order its URBs finished, not the order they
    // were submitted.
    a_urb.u64ReadyOrder = ++u64ReadyOrder;
    Note(Format("DONE %02x %d %u", a_urb.u8Endpoint, a_lStatus, a_u32Actual));
}

// Gives the answer to a bulk or interrupt URB; false when it must wait
// (an empty echo pool).
bool OsTestUsbEmu::State::Apply(Urb &a_urb, Endpoint &a_endpoint, const OsTestUsbEmuAnswer &a_answer)
{
    // Direction is the high bit of the endpoint address.
    bool blIn = (a_urb.u8Endpoint & kDirectionIn) != 0;
    uint8_t *pu8Buffer = a_urb.pbuffer != nullptr ? a_urb.pbuffer->data : nullptr;
    switch (a_answer.kind) {
    case OsTestUsbEmuAnswer::kStall:
        // Stalling marks the endpoint halted, so that later URBs fail too until a clear-halt;
        // endpoint 0 never stays halted.
        a_endpoint.blHalted = a_urb.u8Endpoint != 0;
        Complete(a_urb, -EPIPE, 0);
        return true;
    case OsTestUsbEmuAnswer::kShort: {
        uint32_t u32Count = std::min(a_answer.u32Length, a_urb.u32Length);
        // An IN URB gets counting bytes, so a short answer of 3 on a 10-byte URB yields 00 01 02
        // and actual length 3; an OUT URB has its first bytes recorded.
        for (uint32_t u32 = 0; u32 < u32Count; ++u32) {
            if (blIn) {
                pu8Buffer[u32] = static_cast<uint8_t>(u32);
            } else {
                a_endpoint.vu8Received.push_back(pu8Buffer[u32]);
            }
        }
        Complete(a_urb, 0, u32Count);
        return true;
    }
    case OsTestUsbEmuAnswer::kData: {
        // For an IN URB, 100 bytes of data on a 64-byte URB gives 64 now and puts the other 36
        // first in the queue, free of delay, for the next URB.
        uint32_t u32Count = std::min<uint32_t>(static_cast<uint32_t>(a_answer.vu8Data.size()), a_urb.u32Length);
        if (blIn && u32Count > 0) {
            memcpy(pu8Buffer, a_answer.vu8Data.data(), u32Count);
        }
        if (blIn && u32Count < a_answer.vu8Data.size()) {
            OsTestUsbEmuAnswer answerRest = OsTestUsbEmuAnswer::Data(
                std::vector<uint8_t>(a_answer.vu8Data.begin() + u32Count, a_answer.vu8Data.end()));
            a_endpoint.dqueued.push_front({answerRest, 0});
        }
        if (!blIn) {
            // An OUT URB is recorded in full and reported as fully sent, whatever data the answer
            // holds.
            a_endpoint.vu8Received.insert(a_endpoint.vu8Received.end(), pu8Buffer, pu8Buffer + a_urb.u32Length);
        }
        Complete(a_urb, 0, blIn ? u32Count : a_urb.u32Length);
        return true;
    }
    case OsTestUsbEmuAnswer::kEcho:
        if (!blIn) {
            a_endpoint.vu8Received.insert(a_endpoint.vu8Received.end(), pu8Buffer, pu8Buffer + a_urb.u32Length);
            // Bytes sent on an echoing endpoint go to the shared pool as well as to the record, so
            // a later IN URB on any echoing endpoint reads them back.
            dqu8Pool.insert(dqu8Pool.end(), pu8Buffer, pu8Buffer + a_urb.u32Length);
            Complete(a_urb, 0, a_urb.u32Length);
            return true;
        }
        // An IN URB waits while the pool is empty, unless it asks for no bytes, in which case it
        // completes with zero.
        if (dqu8Pool.empty() && a_urb.u32Length > 0) {
            return false;
        }
        {
            // Takes as much of the pool as fits, leaving the rest for the next IN URB.
            uint32_t u32Count = std::min<uint32_t>(static_cast<uint32_t>(dqu8Pool.size()), a_urb.u32Length);
            std::copy_n(dqu8Pool.begin(), u32Count, pu8Buffer);
            dqu8Pool.erase(dqu8Pool.begin(), dqu8Pool.begin() + u32Count);
            Complete(a_urb, 0, u32Count);
        }
        return true;
    case OsTestUsbEmuAnswer::kNever:
        // Never leaves the URB pending until it is discarded, unplugged or given a scripted
        // answer.
        return false;
    }
    return false;
}

// A control URB's buffer is the setup packet, then the data stage. With
// nothing scripted the standard descriptor requests are answered, other
// IN requests stall and OUT requests are taken.
void OsTestUsbEmu::State::AnswerControl(Urb &a_urb, Endpoint &a_endpoint)
{
    uint8_t *pu8Setup = a_urb.pbuffer->data;
    bool blIn = (pu8Setup[0] & kDirectionIn) != 0;
    // Submit refuses control URBs under 8 bytes, so what is left after the setup packet is the
    // data stage.
    uint32_t u32Length = a_urb.u32Length - 8;
    if (!a_endpoint.dqueued.empty()) {
        // A scripted answer is used up even when it is neither a stall nor data for an IN request;
        // the request then gets the standard answer below.
        OsTestUsbEmuAnswer answer = a_endpoint.dqueued.front().answer;
        a_endpoint.dqueued.pop_front();
        if (answer.kind == OsTestUsbEmuAnswer::kStall) {
            Complete(a_urb, -EPIPE, 0);
            return;
        }
        if (blIn && answer.kind == OsTestUsbEmuAnswer::kData) {
            uint32_t u32Count = std::min<uint32_t>(static_cast<uint32_t>(answer.vu8Data.size()), u32Length);
            memcpy(pu8Setup + 8, answer.vu8Data.data(), u32Count);
            Complete(a_urb, 0, u32Count);
            return;
        }
    }
    // The descriptor type is the high byte of wValue: 0x0100 gets the device descriptor, 0x0200
    // (or type 0) the configuration, and 0x0300 falls through to a stall.
    uint16_t u16Value = static_cast<uint16_t>(pu8Setup[2] | (pu8Setup[3] << 8));
    if (blIn && pu8Setup[0] == 0x80 && pu8Setup[1] == 6 && (u16Value >> 8) <= 2) {
        std::vector<uint8_t> vu8 = (u16Value >> 8) == 1 ? DeviceDescriptor() : Configuration();
        // Cut to the length asked for, so a request for the first 9 configuration bytes gets only
        // those.
        uint32_t u32Count = std::min<uint32_t>(static_cast<uint32_t>(vu8.size()), u32Length);
        memcpy(pu8Setup + 8, vu8.data(), u32Count);
        Complete(a_urb, 0, u32Count);
        return;
    }
    // Any other IN request stalls, without halting endpoint 0; any other OUT request is taken
    // whole.
    Complete(a_urb, blIn ? -EPIPE : 0, blIn ? 0 : u32Length);
}

// The endpoint answers its URBs in order; the first that must wait holds
// the rest back.
void OsTestUsbEmu::State::PumpEndpoint(uint8_t a_u8Endpoint)
{
    // Made here if the test has not touched the endpoint yet, with its default answer.
    Endpoint &endpoint = EndpointOf(a_u8Endpoint);
    for (Urb &urb : lurb) {
        if (urb.blReady || urb.u8Endpoint != a_u8Endpoint) {
            continue;
        }
        // Control URBs are answered at once, with no delay or waiting.
        if (a_u8Endpoint == 0) {
            AnswerControl(urb, endpoint);
            continue;
        }
        if (endpoint.blHalted) {
            Complete(urb, -EPIPE, 0);
            continue;
        }
        if (!urb.blAnswered) {
            // The answer is taken when the URB first reaches the front, not at submission, so a
            // script added while a URB waits still reaches it.
            Queued queued = {endpoint.answerDefault, 0};
            urb.blScripted = !endpoint.dqueued.empty();
            if (urb.blScripted) {
                queued = endpoint.dqueued.front();
                endpoint.dqueued.pop_front();
            }
            urb.blAnswered = true;
            urb.answer = queued.answer;
            // Due at the later of the answer's delay from now and its not-before time: a 50 ms
            // delay on an event due in 10 ms makes the URB due in 50 ms.
            urb.s64DueMs = std::max(NowMs() + queued.answer.u32DelayMs, queued.s64NotBeforeMs);
        }
        if (urb.s64DueMs > NowMs()) {
            // Later URBs on this endpoint stay behind this one until the timer pumps again.
            Schedule(urb.s64DueMs);
            return;
        }
        if (!Apply(urb, endpoint, urb.answer)) {
            // A scripted answer stays with its URB; a default one is taken
            // again, so that a later script reaches the URB.
            urb.blAnswered = urb.blScripted;
            return;
        }
    }
}

void OsTestUsbEmu::State::Pump()
{
    // Each endpoint with pending URBs is pumped once; the set keeps them in address order.
    std::set<uint8_t> setu8Endpoint;
    for (const Urb &urb : lurb) {
        if (!urb.blReady) {
            setu8Endpoint.insert(urb.u8Endpoint);
        }
    }
    for (uint8_t u8Endpoint : setu8Endpoint) {
        PumpEndpoint(u8Endpoint);
    }
    // Readiness can change in any pump, so the FIFOs follow it every time.
    UpdateFifos();
}

void OsTestUsbEmu::State::Schedule(int64_t a_s64DueMs)
{
    // Before the first ioctl there is no context; a delayed answer then waits until the next pump
    // comes from some other call.
    if (pcontext == nullptr || blClosing) {
        return;
    }
    // A due time already past gives a zero timeout, so the timer fires on the next loop iteration.
    GSource *psource = g_timeout_source_new(static_cast<guint>(std::max<int64_t>(a_s64DueMs - NowMs(), 0)));
    g_source_set_callback(psource, OnTimer, this, nullptr);
    setpsource.insert(psource);
    g_source_attach(psource, pcontext);
    g_source_unref(psource);
}

// A FIFO with room is writable: its clients poll awake exactly while one
// of their URBs waits to be reaped.
void OsTestUsbEmu::State::UpdateFifos()
{
    // Each attachment, live or not, is checked, so that files still open on an old node wake for
    // URBs completed at unplug.
    for (size_t sizetPlugging = 0; sizetPlugging < vplugging.size(); ++sizetPlugging) {
        Plugging &plugging = vplugging[sizetPlugging];
        bool blReady = std::any_of(lurb.begin(), lurb.end(), [&](const Urb &a_urb) {
            // An attachment counts as ready when any of its files has a completed, unreaped URB.
            return a_urb.blReady && mapclient[a_urb.pclient].sizetPlugging == sizetPlugging;
        });
        uint8_t au8Page[kPage] = {};
        if (blReady && plugging.blFull) {
            // Draining one page of a full FIFO gives it room, so poll reports the node writable; a
            // failed read leaves it counted as full.
            plugging.blFull = read(plugging.fdFifo, au8Page, sizeof(au8Page)) <= 0;
        } else if (!blReady && !plugging.blFull) {
            // Writes until the non-blocking write fails because the FIFO is full, so poll sleeps
            // again.
            while (write(plugging.fdFifo, au8Page, sizeof(au8Page)) > 0) {
            }
            plugging.blFull = true;
        }
    }
}

void OsTestUsbEmu::State::Release(std::list<Urb>::iterator a_it)
{
    // Drops the test bed's references to both copies before the URB leaves the list; the iterator
    // is invalid afterwards.
    if (a_it->pbuffer != nullptr) {
        g_object_unref(a_it->pbuffer);
    }
    g_object_unref(a_it->pdata);
    lurb.erase(a_it);
}

void OsTestUsbEmu::State::Ioctl(UMockdevIoctlClient *a_pclient)
{
    std::lock_guard<std::mutex> lock(mutex);
    // Counts every ioctl, refused ones included.
    ++u64Requests;
    if (pcontext == nullptr) {
        // The first ioctl comes on umockdev's worker thread, so timers later run there, beside the
        // handlers.
        pcontext = g_main_context_ref_thread_default();
    }
    auto it = Register(a_pclient);
    // Each request first looks for closed files, since umockdev reports a close only through the
    // client's state.
    Sweep();
    unsigned long ulRequest = umockdev_ioctl_client_get_request(a_pclient);
    // Reaping is allowed after unplug, so that URBs completed with -ESHUTDOWN can still be
    // collected; the reap answers ENODEV once none are left.
    if (ulRequest == USBDEVFS_REAPURBNDELAY || ulRequest == USBDEVFS_REAPURB) {
        Reap(a_pclient);
        return;
    }
    if (!Live(a_pclient)) {
        Answer(a_pclient, -1, ENODEV);
        return;
    }
    switch (ulRequest) {
    case USBDEVFS_GET_CAPABILITIES: {
        UMockdevIoctlData *pdata =
            umockdev_ioctl_data_resolve(umockdev_ioctl_client_get_arg(a_pclient), 0, sizeof(uint32_t), nullptr);
        // Reports reap-after-disconnect, which the handling of reaps above provides.
        uint32_t u32Caps = USBDEVFS_CAP_ZERO_PACKET | USBDEVFS_CAP_BULK_CONTINUATION |
                           USBDEVFS_CAP_NO_PACKET_SIZE_LIM | USBDEVFS_CAP_REAP_AFTER_DISCONNECT;
        memcpy(pdata->data, &u32Caps, sizeof(u32Caps));
        g_object_unref(pdata);
        Answer(a_pclient, 0, 0);
        return;
    }
    case USBDEVFS_CLAIMINTERFACE:
        Claim(a_pclient, it->second);
        return;
    case USBDEVFS_RELEASEINTERFACE:
        ReleaseInterface(a_pclient, it->second);
        return;
    case USBDEVFS_CLEAR_HALT:
        ClearHalt(a_pclient);
        return;
    case USBDEVFS_SUBMITURB:
        Submit(a_pclient, it->second);
        return;
    case USBDEVFS_DISCARDURB:
        Discard(a_pclient);
        return;
    default:
        // Unknown requests are noted for the test and fail as the kernel does for an ioctl a
        // driver lacks.
        Note(Format("IOCTL %lx unknown", ulRequest));
        Answer(a_pclient, -1, ENOTTY);
        return;
    }
}

void OsTestUsbEmu::State::Claim(UMockdevIoctlClient *a_pclient, Client &a_client)
{
    uint32_t u32Interface = UnsignedArg(a_pclient);
    // A failed argument read gives UINT32_MAX, which also ends here with ENOENT.
    if (u32Interface != kInterface) {
        Note(Format("CLAIM %u no such interface", u32Interface));
        Answer(a_pclient, -1, ENOENT);
        return;
    }
    // A second claim by the same file succeeds but is noted as a violation.
    if (a_client.blClaimed) {
        Violation(Format("claim of interface %u, which this file holds", u32Interface));
        Answer(a_pclient, 0, 0);
        return;
    }
    // Any other file on the same attachment that holds the interface makes the claim busy.
    bool blHeld = std::any_of(mapclient.begin(), mapclient.end(), [&](const auto &a_pair) {
        return a_pair.second.blClaimed && a_pair.second.sizetPlugging == a_client.sizetPlugging;
    });
    if (blHeld || u32BusyClaims > 0) {
        Note(Format("CLAIM %u busy%s", u32Interface, blHeld ? " (held by another file)" : ""));
        // Only refusals forced by BusyClaims use up its count: after BusyClaims(2), two claims
        // fail and the third succeeds.
        u32BusyClaims -= blHeld ? 0 : 1;
        Answer(a_pclient, -1, EBUSY);
        return;
    }
    a_client.blClaimed = true;
    Note(Format("CLAIM %u", u32Interface));
    Answer(a_pclient, 0, 0);
}

void OsTestUsbEmu::State::ReleaseInterface(UMockdevIoctlClient *a_pclient, Client &a_client)
{
    uint32_t u32Interface = UnsignedArg(a_pclient);
    // Releasing an interface this file does not hold fails with EINVAL, and also after Unplug has
    // dropped every claim.
    if (u32Interface != kInterface || !a_client.blClaimed) {
        Note(Format("RELEASE %u not claimed", u32Interface));
        Answer(a_pclient, -1, EINVAL);
        return;
    }
    a_client.blClaimed = false;
    Note(Format("RELEASE %u", u32Interface));
    Answer(a_pclient, 0, 0);
}

void OsTestUsbEmu::State::ClearHalt(UMockdevIoctlClient *a_pclient)
{
    uint32_t u32Endpoint = UnsignedArg(a_pclient);
    // Only endpoints in the descriptors can be cleared; a larger or unknown number is a violation
    // and fails with ENOENT.
    if (u32Endpoint > UINT8_MAX || FindEndpoint(static_cast<uint8_t>(u32Endpoint)) == nullptr) {
        Violation(Format("clear-halt of endpoint %02x, which the descriptors lack", u32Endpoint));
        Answer(a_pclient, -1, ENOENT);
        return;
    }
    EndpointOf(static_cast<uint8_t>(u32Endpoint)).blHalted = false;
    Note(Format("CLEAR_HALT %02x", u32Endpoint));
    Answer(a_pclient, 0, 0);
    // URBs that waited behind the halt are answered now.
    Pump();
}

void OsTestUsbEmu::State::Submit(UMockdevIoctlClient *a_pclient, Client &a_client)
{
    // Copies the client's usbdevfs_urb; without it the request fails with EFAULT.
    UMockdevIoctlData *pdata =
        umockdev_ioctl_data_resolve(umockdev_ioctl_client_get_arg(a_pclient), 0, sizeof(usbdevfs_urb), nullptr);
    if (pdata == nullptr) {
        Answer(a_pclient, -1, EFAULT);
        return;
    }
    auto *purb = reinterpret_cast<usbdevfs_urb *>(pdata->data);
    uint8_t u8Endpoint = purb->endpoint;
    bool blControl = purb->type == USBDEVFS_URB_TYPE_CONTROL;
    // A negative buffer length counts as zero.
    uint32_t u32Length = static_cast<uint32_t>(std::max(purb->buffer_length, 0));
    const char *szRefusal = nullptr;
    // A control URB must target endpoint 0 and hold at least a setup packet; any other URB must
    // target an endpoint the descriptors list.
    if (blControl ? u8Endpoint != 0 || u32Length < 8 : FindEndpoint(u8Endpoint) == nullptr) {
        Violation(Format("URB on endpoint %02x, which the descriptors lack", u8Endpoint));
        szRefusal = "endpoint";
    } else if (!blControl && !a_client.blClaimed) {
        Violation(Format("URB on endpoint %02x of interface %u, which this file has not claimed", u8Endpoint,
                         kInterface));
        szRefusal = "interface";
    }
    if (szRefusal != nullptr) {
        g_object_unref(pdata);
        // The refusal reason picks the errno: ENOENT for a missing endpoint, EINVAL for an
        // unclaimed interface.
        Answer(a_pclient, -1, szRefusal[0] == 'e' ? ENOENT : EINVAL);
        return;
    }
    UMockdevIoctlData *pbuffer =
        u32Length > 0 ? umockdev_ioctl_data_resolve(pdata, G_STRUCT_OFFSET(usbdevfs_urb, buffer), u32Length, nullptr)
                      : nullptr;
    lurb.push_back(Urb{a_pclient, pdata, pbuffer, u8Endpoint, u32Length, false, false, {}, 0, false, 0});
    if (blControl) {
        const uint8_t *pu8 = pbuffer->data;
        Note(Format("CONTROL %02x %02x %04x %04x %u", pu8[0], pu8[1], pu8[2] | (pu8[3] << 8),
                    pu8[4] | (pu8[5] << 8), pu8[6] | (pu8[7] << 8)));
        Endpoint &endpoint = EndpointOf(0);
        // An IN request records only its setup packet; an OUT request records the data stage too,
        // so 8 + 4 bytes out records 12.
        uint32_t u32Sent = (pu8[0] & kDirectionIn) != 0 ? 8 : u32Length;
        endpoint.vu8Received.insert(endpoint.vu8Received.end(), pu8, pu8 + u32Sent);
    } else {
        Note(Format("SUBMIT %02x %u", u8Endpoint, u32Length));
    }
    // The submission succeeds before it is pumped, so even a URB answered at once is returned only
    // through a later reap.
    Answer(a_pclient, 0, 0);
    Pump();
}

void OsTestUsbEmu::State::Reap(UMockdevIoctlClient *a_pclient)
{
    auto itReady = lurb.end();
    for (auto it = lurb.begin(); it != lurb.end(); ++it) {
        // Only completed URBs of this client count, and the earliest completion wins.
        if (it->pclient == a_pclient && it->blReady &&
            (itReady == lurb.end() || it->u64ReadyOrder < itReady->u64ReadyOrder)) {
            itReady = it;
        }
    }
    if (itReady == lurb.end()) {
        // With nothing ready, a live file gets EAGAIN and a file whose device is gone gets ENODEV.
        Answer(a_pclient, -1, Live(a_pclient) ? EAGAIN : ENODEV);
        UpdateFifos();
        return;
    }
    UMockdevIoctlData *ppointer =
        umockdev_ioctl_data_resolve(umockdev_ioctl_client_get_arg(a_pclient), 0, sizeof(void *), nullptr);
    // The argument receives a pointer to the stored URB copy, which umockdev turns into the
    // client's own URB address.
    umockdev_ioctl_data_set_ptr(ppointer, 0, itReady->pdata);
    Answer(a_pclient, 0, 0);
    g_object_unref(ppointer);
    // Released after the answer, which still refers to the URB copy.
    Release(itReady);
    UpdateFifos();
}

// The argument is the URB's address in the client.
void OsTestUsbEmu::State::Discard(UMockdevIoctlClient *a_pclient)
{
    UMockdevIoctlData *parg = umockdev_ioctl_client_get_arg(a_pclient);
    gulong ulAddress = 0;
    // Copies no more bytes than the argument holds.
    memcpy(&ulAddress, parg->data, std::min<size_t>(sizeof(ulAddress), static_cast<size_t>(parg->data_len)));
    for (Urb &urb : lurb) {
        if (urb.pclient != a_pclient || urb.pdata->client_addr != ulAddress) {
            continue;
        }
        if (urb.blReady) {
            // A URB already completed cannot be discarded and must be reaped; the request then
            // fails with EINVAL.
            break;
        }
        Note(Format("DISCARD %02x", urb.u8Endpoint));
        Endpoint &endpoint = EndpointOf(urb.u8Endpoint);
        if (urb.blAnswered && urb.blScripted && urb.answer.kind != OsTestUsbEmuAnswer::kNever) {
            // A scripted answer this URB had taken goes back first in the queue, with its due
            // time, so the next URB gets it; a Never answer is dropped.
            endpoint.dqueued.push_front({urb.answer, urb.s64DueMs});
        }
        // The discarded URB completes with -ENOENT and is then reaped like any other.
        Complete(urb, -ENOENT, 0);
        Answer(a_pclient, 0, 0);
        UpdateFifos();
        return;
    }
    Answer(a_pclient, -1, EINVAL);
}

// A node read answers the descriptors, as usbfs does.
void OsTestUsbEmu::State::Read(UMockdevIoctlClient *a_pclient)
{
    std::lock_guard<std::mutex> lock(mutex);
    ++u64Requests;
    UMockdevIoctlData *parg = umockdev_ioctl_client_get_arg(a_pclient);
    auto it = Register(a_pclient);
    // Reads after unplug fail with ENODEV.
    if (!Live(a_pclient)) {
        Answer(a_pclient, -1, ENODEV);
        return;
    }
    std::vector<uint8_t> vu8 = DeviceDescriptor();
    std::vector<uint8_t> vu8Configuration = Configuration();
    vu8.insert(vu8.end(), vu8Configuration.begin(), vu8Configuration.end());
    // The offset is clamped to the end, so a read past it returns zero bytes.
    size_t sizetAt = std::min(it->second.sizetReadAt, vu8.size());
    // With one endpoint the data is 18 + 25 = 43 bytes, so reads of 32 return 32, then 11, then 0.
    size_t sizetCount = std::min(vu8.size() - sizetAt, static_cast<size_t>(std::max(parg->data_len, 0)));
    memcpy(parg->data, vu8.data() + sizetAt, sizetCount);
    it->second.sizetReadAt = sizetAt + sizetCount;
    Answer(a_pclient, static_cast<long>(sizetCount), 0);
}

// umockdev tells no one of a closed file but the client's state, so every
// request and every question of the test looks.
void OsTestUsbEmu::State::Sweep()
{
    for (auto itClient = mapclient.begin(); itClient != mapclient.end();) {
        UMockdevIoctlClient *pclient = itClient->first;
        // A client still connected is left alone.
        if (umockdev_ioctl_client_get_connected(pclient)) {
            ++itClient;
            continue;
        }
        for (auto it = lurb.begin(); it != lurb.end();) {
            auto itNext = std::next(it);
            // URBs still pending or unreaped when a file closes are each a violation, and are
            // dropped.
            if (it->pclient == pclient) {
                Violation(Format("URB on endpoint %02x in flight when its file closed", it->u8Endpoint));
                Release(it);
            }
            it = itNext;
        }
        // A claim left on a live attachment is a violation; after unplug every claim has been
        // dropped, so none is flagged.
        if (itClient->second.blClaimed && vplugging[itClient->second.sizetPlugging].blLive) {
            Violation(Format("interface %u still claimed when its file closed", kInterface));
        }
        Note("CLOSE " + vplugging[itClient->second.sizetPlugging].szNode);
        itClient = mapclient.erase(itClient);
        // The map's reference is dropped only after the entry is gone, and the pointer is not used
        // again.
        g_object_unref(pclient);
    }
    UpdateFifos();
}

OsTestUsbEmu::OsTestUsbEmu(OsTestUsbEmuModel a_model) : m_pstate(std::make_unique<State>())
{
    // The model is fixed from here; only Replug changes its address.
    m_pstate->model = std::move(a_model);
    m_pstate->ptestbed = umockdev_testbed_new();
    gchar *szRoot = umockdev_testbed_get_root_dir(m_pstate->ptestbed);
    m_pstate->szRoot = szRoot;
    g_free(szRoot);
    // A machine has a USB bus before any scanner comes.
    g_mkdir_with_parents((m_pstate->szRoot + "/sys/bus/usb/devices").c_str(), 0755);
}

OsTestUsbEmu::~OsTestUsbEmu()
{
    // Unplugs first so that pending URBs are completed and the device leaves the test bed.
    Unplug();
    State &state = *m_pstate;
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        // Under the mutex, so that a timer firing now sees the flag and does not pump.
        state.blClosing = true;
        for (GSource *psource : state.setpsource) {
            g_source_destroy(psource);
        }
        state.setpsource.clear();
    }
    // Released without holding the mutex, which the test bed's handlers lock.
    g_object_unref(state.ptestbed);
    std::lock_guard<std::mutex> lock(state.mutex);
    for (Plugging &plugging : state.vplugging) {
        g_object_unref(plugging.phandler);
        close(plugging.fdFifo);
    }
    // Every remaining URB, reaped or not, drops its references here.
    while (!state.lurb.empty()) {
        state.Release(state.lurb.begin());
    }
    for (auto &pair : state.mapclient) {
        g_object_unref(pair.first);
    }
    if (state.pcontext != nullptr) {
        g_main_context_unref(state.pcontext);
    }
}

bool OsTestUsbEmu::InMockEnvironment(std::string *a_pszWhy) const
{
    if (umockdev_in_mock_environment()) {
        return true;
    }
    *a_pszWhy = "not under umockdev's preload (run through umockdev-wrapper): the real /sys and /dev would be used";
    return false;
}

namespace {

std::string Attribute(const char *a_szName, const std::string &a_szValue)
{
    // The value is followed by an escaped newline, then the line break; E: lines carry no such
    // escape.
    return std::string("A: ") + a_szName + "=" + a_szValue + "\\n\n";
}

std::string Property(const std::string &a_szName, const std::string &a_szValue)
{
    return "E: " + a_szName + "=" + a_szValue + "\n";
}

} // namespace

bool OsTestUsbEmu::Plug()
{
    State &state = *m_pstate;
    const OsTestUsbEmuModel &model = state.model;
    std::string szNode = Node();
    // The FIFO sits at the node's path inside the test bed's root, where the preload sends opens
    // of the node.
    std::string szFifo = state.szRoot + szNode;
    std::string szDir = szFifo.substr(0, szFifo.rfind('/'));
    if (g_mkdir_with_parents(szDir.c_str(), 0755) != 0 || mkfifo(szFifo.c_str(), 0666) != 0) {
        return false;
    }
    // Opening read-write does not block while no other end is open, and lets this side both fill
    // and drain it.
    int fdFifo = open(szFifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fdFifo < 0) {
        return false;
    }
    UMockdevIoctlBase *phandler = UMOCKDEV_IOCTL_BASE(g_object_new(UMOCKDEV_TYPE_IOCTL_BASE, nullptr));
    g_signal_connect(phandler, "handle-ioctl", G_CALLBACK(OnIoctl), &state);
    g_signal_connect(phandler, "handle-read", G_CALLBACK(OnRead), &state);
    g_signal_connect(phandler, "client-connected", G_CALLBACK(OnConnected), &state);
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        // The attachment is recorded and its FIFO filled before the node is attached, so a
        // client's poll sleeps from its first open.
        state.vplugging.push_back(Plugging{szNode, szFifo, fdFifo, false, true, phandler});
        state.UpdateFifos();
        state.Note(Format("PLUG %s", szNode.c_str()));
    }
    // From here on, ioctls and reads on the node reach the handlers above, on umockdev's worker
    // thread.
    if (!umockdev_testbed_attach_ioctl(state.ptestbed, szNode.c_str(), phandler, nullptr)) {
        return false;
    }
    std::vector<uint8_t> vu8Descriptors = Descriptors();
    std::string szDevice = "P: /devices/" + SysfsName() + "\n" + Property("SUBSYSTEM", "usb") +
                           Property("DEVTYPE", "usb_device") + Property("DRIVER", "usb") + Property("DEVNAME", szNode) +
                           Property("BUSNUM", Format("%03u", model.u32Bus)) +
                           Property("DEVNUM", Format("%03u", model.u32Address)) +
                           Property("PRODUCT", Format("%x/%x/%x", model.u16Vendor, model.u16Product, model.u16Release));
    for (const auto &property : model.vproperty) {
        szDevice += Property(property.first, property.second);
    }
    szDevice += Attribute("idVendor", Format("%04x", model.u16Vendor)) +
                Attribute("idProduct", Format("%04x", model.u16Product)) +
                Attribute("bcdDevice", Format("%04x", model.u16Release)) + Attribute("bDeviceClass", "00") +
                Attribute("bNumConfigurations", "1") + Attribute("bConfigurationValue", "1") +
                Attribute("busnum", Format("%u", model.u32Bus)) + Attribute("devnum", Format("%u", model.u32Address)) +
                Attribute("speed", Format("%u", model.u32Speed)) + Attribute("version", " 2.00") +
                Attribute("dev", Format("189:%u", (model.u32Bus - 1) * 128 + model.u32Address - 1)) +
                Attribute("serial", model.szSerial) + Attribute("manufacturer", model.szManufacturer) +
                Attribute("product", model.szProduct) + "H: descriptors=" + Hex(vu8Descriptors) + "\n";
    // The single interface is named after the device with ":1.0" appended.
    std::string szInterfacePath = "/devices/" + SysfsName() + "/" + SysfsName() + ":1.0";
    std::string szInterface = "P: " + szInterfacePath + "\n" + Property("SUBSYSTEM", "usb") +
                              Property("DEVTYPE", "usb_interface") +
                              Property("INTERFACE", Format("%u/%u/%u", model.au8Class[0], model.au8Class[1],
                                                           model.au8Class[2])) +
                              Attribute("bInterfaceNumber", "00") + Attribute("bAlternateSetting", " 0") +
                              Attribute("bNumEndpoints", Format("%02x", static_cast<unsigned>(model.vendpoint.size()))) +
                              Attribute("bInterfaceClass", Format("%02x", model.au8Class[0])) +
                              Attribute("bInterfaceSubClass", Format("%02x", model.au8Class[1])) +
                              Attribute("bInterfaceProtocol", Format("%02x", model.au8Class[2]));
    for (const OsTestUsbEmuEndpoint &endpoint : model.vendpoint) {
        // One directory per endpoint under the interface, named by its address in two hex digits.
        std::string szEp = Format("ep_%02x/", endpoint.u8Address);
        szInterface += Attribute((szEp + "type").c_str(), endpoint.u8Type == OS_TESTUSBEMU_BULK ? "Bulk" : "Interrupt") +
                       Attribute((szEp + "direction").c_str(), (endpoint.u8Address & kDirectionIn) != 0 ? "in" : "out") +
                       Attribute((szEp + "bEndpointAddress").c_str(), Format("%02x", endpoint.u8Address)) +
                       Attribute((szEp + "wMaxPacketSize").c_str(), Format("%04x", endpoint.u16PacketSize));
    }
    if (!umockdev_testbed_add_from_string(state.ptestbed, szDevice.c_str(), nullptr) ||
        !umockdev_testbed_add_from_string(state.ptestbed, szInterface.c_str(), nullptr)) {
        return false;
    }
    // Kept for Unplug, which removes the device by this path.
    state.szSysfs = "/sys/devices/" + SysfsName();
    // The kernel binds the device once its interfaces exist; a watcher
    // that heard "add" before them hears this.
    umockdev_testbed_uevent(state.ptestbed, state.szSysfs.c_str(), "bind");
    return true;
}

void OsTestUsbEmu::Unplug()
{
    State &state = *m_pstate;
    std::string szSysfs;
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        // Only the last attachment can be unplugged, and only once.
        if (state.vplugging.empty() || !state.vplugging.back().blLive) {
            return;
        }
        Plugging &plugging = state.vplugging.back();
        plugging.blLive = false;
        // Removing the FIFO makes later opens of the node fail; files already open keep their
        // descriptor.
        unlink(plugging.szFifo.c_str());
        for (Urb &urb : state.lurb) {
            if (!urb.blReady) {
                // Every pending URB ends with -ESHUTDOWN and waits to be reaped.
                state.Complete(urb, -ESHUTDOWN, 0);
            }
        }
        for (auto &pair : state.mapclient) {
            // Claims end with the device, so closing a file afterwards is no violation.
            pair.second.blClaimed = false;
        }
        state.Note("UNPLUG " + plugging.szNode);
        state.UpdateFifos();
        // Copied under the mutex; the uevent and removal run outside it.
        szSysfs = state.szSysfs;
    }
    // The sender reads the device's sysfs, so "remove" goes first.
    umockdev_testbed_uevent(state.ptestbed, szSysfs.c_str(), "remove");
    umockdev_testbed_remove_device(state.ptestbed, szSysfs.c_str());
    // The test bed leaves the bus's links, which would refuse the device's
    // return under the same name.
    std::string szBus = state.szRoot + "/sys/bus/usb/devices/" + SysfsName();
    unlink((szBus + ":1.0").c_str());
    unlink(szBus.c_str());
}

bool OsTestUsbEmu::Replug(uint32_t a_u32Address)
{
    // The old attachment stays in vplugging, not live, so files still open on it keep getting
    // ENODEV.
    Unplug();
    // A new address gives a new node, and Plug adds a new attachment for it.
    m_pstate->model.u32Address = a_u32Address;
    return Plug();
}

bool OsTestUsbEmu::AddInputDevice()
{
    // A name of its own each time: the test bed's names are flat.
    std::string szName = Format("input%u", m_pstate->u32Inputs++);
    gchar *szPath = umockdev_testbed_add_device(m_pstate->ptestbed, "input", szName.c_str(), nullptr, "name",
                                                "Emulated Keys", nullptr, "ID_INPUT", "1", nullptr);
    bool blAdded = szPath != nullptr;
    g_free(szPath);
    return blAdded;
}

bool OsTestUsbEmu::Plugged() const
{
    std::lock_guard<std::mutex> lock(m_pstate->mutex);
    // Only the last attachment tells whether the device is present.
    return !m_pstate->vplugging.empty() && m_pstate->vplugging.back().blLive;
}

uint32_t OsTestUsbEmu::Number() const
{
    // Bus 2, address 7 gives 2007.
    return m_pstate->model.u32Bus * 1000 + m_pstate->model.u32Address;
}

std::string OsTestUsbEmu::DeviceFile() const
{
    // With the C escapes removed, bus 2, address 7 gives \\.\Usbscan2007.
    return "\\\\.\\Usbscan" + std::to_string(Number());
}

std::string OsTestUsbEmu::Node() const
{
    return Format("/dev/bus/usb/%03u/%03u", m_pstate->model.u32Bus, m_pstate->model.u32Address);
}

std::string OsTestUsbEmu::SysfsName() const
{
    // The device always sits on port 1 of its bus.
    return Format("%u-1", m_pstate->model.u32Bus);
}

std::vector<uint8_t> OsTestUsbEmu::Descriptors() const
{
    // The same bytes a read of the node returns and the sysfs record holds.
    std::vector<uint8_t> vu8 = m_pstate->DeviceDescriptor();
    std::vector<uint8_t> vu8Configuration = m_pstate->Configuration();
    vu8.insert(vu8.end(), vu8Configuration.begin(), vu8Configuration.end());
    return vu8;
}

const OsTestUsbEmuModel &OsTestUsbEmu::Model() const
{
    return m_pstate->model;
}

void OsTestUsbEmu::Script(uint8_t a_u8Endpoint, OsTestUsbEmuAnswer a_answer)
{
    std::lock_guard<std::mutex> lock(m_pstate->mutex);
    // Appended after earlier scripts, with no not-before time.
    m_pstate->EndpointOf(a_u8Endpoint).dqueued.push_back({std::move(a_answer), 0});
    // Pumped at once, so a URB already waiting on the endpoint gets the answer now.
    m_pstate->Pump();
}

void OsTestUsbEmu::SetDefault(uint8_t a_u8Endpoint, OsTestUsbEmuAnswer a_answer)
{
    std::lock_guard<std::mutex> lock(m_pstate->mutex);
    // A URB that already took the old default keeps it, unless it had to wait, in which case it
    // takes the new default on the next pump.
    m_pstate->EndpointOf(a_u8Endpoint).answerDefault = std::move(a_answer);
    m_pstate->Pump();
}

void OsTestUsbEmu::Event(std::vector<uint8_t> a_vu8Data, uint32_t a_u32DelayMs)
{
    State &state = *m_pstate;
    std::lock_guard<std::mutex> lock(state.mutex);
    // The event goes to the first interrupt IN endpoint in the descriptors; a model without one
    // drops it.
    for (const OsTestUsbEmuEndpoint &endpoint : state.model.vendpoint) {
        if (endpoint.u8Type == OS_TESTUSBEMU_INTERRUPT && (endpoint.u8Address & kDirectionIn) != 0) {
            Endpoint &emulated = state.EndpointOf(endpoint.u8Address);
            // The data may not be given before the delay has passed, even to a URB already
            // waiting.
            emulated.dqueued.push_back({OsTestUsbEmuAnswer::Data(std::move(a_vu8Data)), NowMs() + a_u32DelayMs});
            state.Pump();
            return;
        }
    }
}

void OsTestUsbEmu::BusyClaims(uint32_t a_u32Count)
{
    std::lock_guard<std::mutex> lock(m_pstate->mutex);
    // Replaces any count left from earlier.
    m_pstate->u32BusyClaims = a_u32Count;
}

std::vector<uint8_t> OsTestUsbEmu::Received(uint8_t a_u8Endpoint) const
{
    std::lock_guard<std::mutex> lock(m_pstate->mutex);
    auto it = m_pstate->mapendpoint.find(a_u8Endpoint);
    // An endpoint never used or scripted gives an empty record.
    return it != m_pstate->mapendpoint.end() ? it->second.vu8Received : std::vector<uint8_t>();
}

std::vector<std::string> OsTestUsbEmu::Transcript() const
{
    std::lock_guard<std::mutex> lock(m_pstate->mutex);
    // Sweeps first so that closes appear in the returned transcript.
    m_pstate->Sweep();
    return m_pstate->vszTranscript;
}

std::vector<std::string> OsTestUsbEmu::Violations()
{
    std::lock_guard<std::mutex> lock(m_pstate->mutex);
    m_pstate->Sweep();
    const std::vector<std::string> &vszTranscript = m_pstate->vszTranscript;
    std::vector<std::string> vszViolation;
    for (size_t sizet = m_pstate->sizetTaken; sizet < vszTranscript.size(); ++sizet) {
        // Each returned line still starts with "VIOLATION".
        if (vszTranscript[sizet].compare(0, 9, "VIOLATION") == 0) {
            vszViolation.push_back(vszTranscript[sizet]);
        }
    }
    // Lines seen here are not returned again, so each call gives only new violations.
    m_pstate->sizetTaken = vszTranscript.size();
    return vszViolation;
}

bool OsTestUsbEmu::WaitFor(const std::string &a_szText, uint32_t a_u32TimeoutMs) const
{
    auto timeEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(a_u32TimeoutMs);
    std::unique_lock<std::mutex> lock(m_pstate->mutex);
    for (;;) {
        m_pstate->Sweep();
        const std::vector<std::string> &vsz = m_pstate->vszTranscript;
        // Any line in the whole transcript counts, including lines from before the call.
        if (std::any_of(vsz.begin(), vsz.end(),
                        [&](const std::string &a_sz) { return a_sz.find(a_szText) != std::string::npos; })) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= timeEnd) {
            return false;
        }
        // Closes are seen only by looking, so the wait looks again; not
        // more often, since looking very often kept umockdev from ever
        // marking a closed file under AddressSanitizer.
        m_pstate->cvTranscript.wait_for(lock, std::chrono::milliseconds(kLookMs));
    }
}

bool OsTestUsbEmu::WaitClosed(uint32_t a_u32TimeoutMs) const
{
    // The timeout is counted in sleep steps of kLookMs, so time spent sweeping is not counted.
    for (uint32_t u32Waited = 0; OpenFiles() > 0; u32Waited += kLookMs) {
        if (u32Waited >= a_u32TimeoutMs) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(kLookMs));
    }
    return true;
}

uint32_t OsTestUsbEmu::Claimed() const
{
    std::lock_guard<std::mutex> lock(m_pstate->mutex);
    m_pstate->Sweep();
    // Counts files holding the interface after closed files are swept out.
    return static_cast<uint32_t>(std::count_if(m_pstate->mapclient.begin(), m_pstate->mapclient.end(),
                                               [](const auto &a_pair) { return a_pair.second.blClaimed; }));
}

uint32_t OsTestUsbEmu::InFlight() const
{
    std::lock_guard<std::mutex> lock(m_pstate->mutex);
    m_pstate->Sweep();
    // Counts pending URBs and completed ones not yet reaped.
    return static_cast<uint32_t>(m_pstate->lurb.size());
}

uint32_t OsTestUsbEmu::OpenFiles() const
{
    std::lock_guard<std::mutex> lock(m_pstate->mutex);
    m_pstate->Sweep();
    return static_cast<uint32_t>(m_pstate->mapclient.size());
}

uint64_t OsTestUsbEmu::Requests() const
{
    std::lock_guard<std::mutex> lock(m_pstate->mutex);
    // Read without sweeping; ioctls and node reads both count.
    return m_pstate->u64Requests;
}

void OsTestUsbEmuCheck(OsTestUsbEmu *a_pemu)
{
    // A null emulator is not checked.
    if (a_pemu == nullptr) {
        return;
    }
    EXPECT_TRUE(a_pemu->WaitClosed(kCheckClosedMs)) << "a file on the emulated scanner's node is still open";
    // Consumes the violations, so a later call reports only new ones.
    EXPECT_EQ(a_pemu->Violations(), std::vector<std::string>());
}

// ThreadSanitizer cannot see the raw futex under the GLib mutexes that
// libumockdev hands its data over with, so it reports the test bed's
// worker against its callers; and libudev fills its global hash key on
// first use from whichever thread (libusb's or the watcher's) comes first.
extern "C" const char *__tsan_default_suppressions()
{
    // Suppresses reported races inside the two named libraries.
    return "race:libglib-2.0.so.0\n"
           "race:libudev.so.1\n";
}
