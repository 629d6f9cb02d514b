/*
 * Carries HTTP requests to a scanner and reads its replies, over the USB bulk pipes or, for a
 * scanner not on USB, a socket. WriteRead frames a request with OsUsbHttpFrameBuild and writes it
 * with OsUsbHttpUsbWrite; on the Monitor thread it reads the answer itself through ReadFrames,
 * while any other thread waits for the reply that the Monitor thread's long poll in ReadUsb
 * queues. ReadFrames takes one length-prefixed frame at a time through ReadOneFrame, ReadLength,
 * ReadRest and ReadPipe, and SortFrame returns it, queues it as a solicited reply or an event, or
 * passes it over. Partial-frame records in COsUsbHttpImpl (length bytes had, bytes to skip, answer
 * owed) let a read cut off by a time-out or a stop leave the stream in step for the next read.
 * UsbOpen must open the pipes before any USB request, and UsbClose drops both the pipes and those
 * records.
 */
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "filereplace.h"
#include "fileops.h"
#include "handle.h"
#include "os_coscfg.h"
#include "os_cosfileops.h"
#include "os_coslnk.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cosmemutil.h"
#include "os_cossocket.h"
#include "os_cosstring.h"
#include "os_cossync.h"
#include "os_costhread.h"
#include "os_costime.h"
#include "usb/monitor/os_cosusbhttp.h"
#include "usb/monitor/os_cosusbhttpimpl.h"
#include "usb/session/os_cosusbdeviceconfig.h"
#include "usb/session/os_cosusbwait.h"
#include "usbscan.h"

// When set, WriteRead calls this with the impl and the method before each USB request, ahead of
// the status and stop checks.
std::atomic<PFNOSUSBHTTPREQUESTGATE> g_pfnOsUsbHttpRequestGate{nullptr};

namespace {

// Room for "<base URL>/<endpoint>"; WriteRead fails a request whose URL does not fit.
constexpr size_t kUrlSize = 256;
constexpr size_t kFrameRoom = 512; // header, request line and headers
// The size of the frame buffer each ReadFrames call starts with; GrowBuffer replaces that buffer
// when a frame's length reaches this size.
constexpr size_t kReceiveSize = 65536;
// Extra room GrowBuffer adds past a frame's length.
constexpr size_t kReceiveSpare = 63336;
// Header lines longer than this, less one, are cut short for the log and for the Status parse.
constexpr size_t kLineSize = 512;
// A DELETE that cannot take the request lock tries 50 times (counted 0, 100, ... 4900) and then
// goes on without the lock.
constexpr int32_t kDeleteTries = 5000; // counted in steps of 100
constexpr int32_t kTryStep = 100;
// TakeQueuedReply checks the reply list once every this many milliseconds.
constexpr int32_t kQueuePollMs = 20;
// Used for both pipe endpoints when a test folder is configured, in place of the device
// configuration's values.
constexpr uint32_t kTestEndpoint = 3;
// The IN direction bit of a USB endpoint address: the bulk-in pipe is found at its endpoint number
// plus this, and configured numbers at or above it are refused.
constexpr uint32_t kEndpointIn = 0x80;
// A scanner that keeps sending is not drained for ever.
constexpr int32_t kDrainRounds = 64;
// Owner read and write only, for the dump files OsUsbHttpTrace writes.
constexpr uint32_t kDumpMode = 0600;
constexpr size_t kNameSize = 128;
// Keys are matched with their quotes, so a longer key that merely ends in one of these names is
// left unmasked.
const char *const kSecretKeys[] = {"\"SecurityPin\"", "\"PairingId\""};

using Clock = std::chrono::steady_clock;

// False while no Monitor thread id is recorded (0); otherwise true only on the thread whose id was
// recorded.
bool IsMonitorThread(const COsUsbHttpImpl *a_p)
{
    return a_p->m_u64MonitorThreadId.load() != 0 && a_p->m_u64MonitorThreadId.load() == OsThreadGetThreadId();
}

// True once the impl's stop flag is set, or when a thread is given and its stop mode has left RUN;
// with a null thread only the flag counts.
bool Stopping(COsUsbHttpImpl *a_p, COsThread *a_posthread)
{
    return a_p->m_blStopping != 0 ||
           (a_posthread != nullptr && a_posthread->GetStopMode() != OS_THREADSTOPMODE_RUN);
}

// The texts logged, traced and dumped never show the PIN or the pairing id.
std::string Masked(const char *a_pch, size_t a_sizet)
{
    // Works on a copy, and only string values are starred, character for character, so the text
    // keeps its length; for example "SecurityPin": "1234" becomes "SecurityPin": "****".
    std::string szText(a_pch, a_sizet);
    for (const char *szKey : kSecretKeys) {
        for (size_t pos = szText.find(szKey); pos != std::string::npos; pos = szText.find(szKey, pos + 1)) {
            // Skips the spaces, tabs and colon between the key and its value.
            size_t posValue = szText.find_first_not_of(" \t:", pos + strlen(szKey));
            // A value that is not a string, such as a number, is left as it is.
            if (posValue == std::string::npos || szText[posValue] != '"') {
                continue;
            }
            for (size_t i = posValue + 1; i < szText.size() && szText[i] != '"'; i++) {
                // An escaped character is starred together with its backslash, so an escaped quote
                // does not end the value early.
                if (szText[i] == '\\' && i + 1 < szText.size()) {
                    szText[i++] = '*';
                }
                szText[i] = '*';
            }
        }
    }
    return szText;
}

std::string Masked(const char *a_sz)
{
    // A null text masks to an empty string.
    return a_sz != nullptr ? Masked(a_sz, strlen(a_sz)) : std::string();
}

void Trace(COsUsbHttpImpl *a_p, const char *a_szBegin, const char *a_szText, const char *a_szEnd)
{
    // Does nothing without a trace callback; the begin and end marks go out as given, and only the
    // text between them is masked.
    if (a_p->m_pfnTrace == nullptr) {
        return;
    }
    a_p->m_pfnTrace(a_szBegin);
    a_p->m_pfnTrace(Masked(a_szText).c_str());
    a_p->m_pfnTrace(a_szEnd);
}

void LogRequest(const char *a_szMethod, const char *a_szUrl, int32_t a_lTimeoutMs, const char *a_szBody)
{
    // The body is logged, masked, only when there is one.
    if (a_szBody != nullptr && a_szBody[0] != '\0') {
        OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "event>>> req <%s> <%s> <%d> <%s>", a_szMethod, a_szUrl,
                     static_cast<int>(a_lTimeoutMs), Masked(a_szBody).c_str());
    } else {
        OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "event>>> req <%s> <%s> <%d>", a_szMethod, a_szUrl,
                     static_cast<int>(a_lTimeoutMs));
    }
}

// Takes the pointer by reference and nulls it, so a second call on the same pointer does nothing.
void FreeText(char *&a_psz)
{
    if (a_psz != nullptr) {
        OsMemFree(a_psz, __FILE__, __LINE__, 0);
        a_psz = nullptr;
    }
}

// How a wait on the bulk-interrupt pipe ended.
enum class Got { DATA, TIMEOUT, UPDATE, STOP, OFFLINE, ERROR };

// Maps the ends of a wait that carry no data to a status: TIMEOUT to a time-out, OFFLINE to
// disconnected, and every other value to cancelled.
EOSSTS StatusOf(Got a_got)
{
    switch (a_got) {
    case Got::TIMEOUT: return OS_STS_TIMEOUT;
    case Got::OFFLINE: return OS_STS_DISCONNECTED;
    case Got::STOP: return OS_STS_CANCELLED;
    default: return OS_STS_CANCELLED;
    }
}

// General failure means the device is gone; a semaphore time-out or an aborted read counts as a
// time-out; anything else is logged with a_szWhere as its prefix and counts as an error.
Got GotOfError(uint32_t a_u32Error, const char *a_szWhere)
{
    if (a_u32Error == OS_PLATUSBSCAN_ERROR_GENFAILURE) {
        OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "event>>> rsp <offline>");
        return Got::OFFLINE;
    }
    if (a_u32Error == OS_PLATUSBSCAN_ERROR_SEMTIMEOUT || a_u32Error == OS_PLATUSBSCAN_ERROR_ABORTED) {
        OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "event>>> rsp <timeout>");
        return Got::TIMEOUT;
    }
    OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "event>>> rsp <error>");
    OS_LOG(OS_LOGLEVEL_ERROR, "%sGetOverlappedResult failed...%u", a_szWhere, a_u32Error);
    return Got::ERROR;
}

// Cuts the pending read short; *a_pu32Count gets what it had delivered by
// then, cancelled or not: dropping it would put the stream out of step.
void CancelRead(COsUsbHttpImpl *a_p, uint32_t *a_pu32Count)
{
    // Cancels first and then collects: the result call reports the bytes the request had moved
    // before the cancel took hold.
    OsPlatUsbScanCancel(a_p->m_pfileBulkinterrupt, a_p->m_prequestRead);
    OsPlatUsbScanResult(a_p->m_prequestRead, a_pu32Count);
}

// The same, going on with what came when anything did.
Got CancelAndCollect(COsUsbHttpImpl *a_p, Got a_got, uint32_t *a_pu32Count)
{
    CancelRead(a_p, a_pu32Count);
    return *a_pu32Count > 0 ? Got::DATA : a_got;
}

// What the caller of one frame read asked for.
struct ReadAsk {
    // The thread whose stop mode Halted checks; null leaves only the impl's stop flag.
    COsThread *posthread;
    // True for a read that waits for one reply to the Monitor thread's own request; false for the
    // long poll, which sorts every frame into the lists.
    bool blDirect;
    // In direct mode, decides whether a non-200 reply other than 429 or 403 fails the call or
    // passes as a success with no body.
    bool blFailOnError;
    // The kind byte of the awaited request; 0 accepts a frame of any kind.
    uint8_t u8Kind;
    Clock::time_point tpEnd; // direct mode
    // False makes every wait untimed (LeftMs gives -1).
    bool blTimed;
    // Where CopyReply puts a copy of the body; when this or plReplyLength is null, nothing is
    // copied.
    char **ppszReply;
    int32_t *plReplyLength;
    // Gets the reply's HTTP status when not null.
    uint32_t *pu32Status;
    // The stop's own withdrawal: read to its answer past the stop, in its
    // time, so that the stop leaves no request on the pipes.
    bool blPastStop;
};

// Milliseconds left before tpEnd, never below 0: a passed deadline gives 0, which only polls the
// wait, and an untimed ask gives -1, which waits with no time-out.
int64_t LeftMs(const ReadAsk &a_ask)
{
    if (!a_ask.blTimed) {
        return -1;
    }
    int64_t s64Left = std::chrono::duration_cast<std::chrono::milliseconds>(a_ask.tpEnd - Clock::now()).count();
    return s64Left > 0 ? s64Left : 0;
}

// The stop's own withdrawal ignores the stop; every other read gives up once stopping.
bool Halted(COsUsbHttpImpl *a_p, const ReadAsk &a_ask)
{
    return !a_ask.blPastStop && Stopping(a_p, a_ask.posthread);
}

// Which read of a frame: the first waits for its start and watches the
// update event, the rest does not.
enum class Reading { FIRST, REST };

// One read on the bulk-interrupt pipe; a negative time-out waits without
// one. *a_pu32Count is what it delivered, whatever ended it: the caller
// counts those bytes in every case.
Got ReadPipe(COsUsbHttpImpl *a_p, const ReadAsk &a_ask, uint8_t *a_pu8Buffer, uint32_t a_u32Size,
             int64_t a_s64TimeoutMs, Reading a_reading, uint32_t *a_pu32Count)
{
    *a_pu32Count = 0;
    // Errors from the first read of a frame are logged with no prefix; errors from later reads
    // name ReadUsb.
    const char *pszWhere = a_reading == Reading::FIRST ? "" : "event>>> COsUsbHttp::ReadUsb: ";
    uint32_t u32Error = OsPlatUsbScanRead(a_p->m_pfileBulkinterrupt, a_p->m_prequestRead, a_pu8Buffer, a_u32Size,
                                          a_pu32Count);
    if (u32Error == 0) {
        return Got::DATA;
    }
    if (u32Error != OS_PLATUSBSCAN_ERROR_PENDING) {
        return GotOfError(u32Error, pszWhere);
    }
    // The stop event comes first, as it must win over data; past the stop
    // only the read counts.
    OsPlatHandle *ah[] = {a_p->m_hStopEvent, a_p->m_hReadEvent, a_p->m_hUpdateEvent};
    // Past the stop the wait starts at the read event and covers it alone; otherwise the first
    // read watches all three handles, and a later read watches only the stop and read events.
    size_t sizetFirst = a_ask.blPastStop ? 1 : 0;
    size_t sizetCount = a_ask.blPastStop ? 1 : a_reading == Reading::FIRST ? 3 : 2;
    size_t sizetIndex = 0;
    EOSSTS eossts = OsPlatHandleWaitAny(ah + sizetFirst, sizetCount, a_s64TimeoutMs, &sizetIndex);
    // Brings the index back to the array's numbering, so 0 is always the stop and 2 the update.
    sizetIndex += sizetFirst;
    if (eossts == OS_STS_TIMEOUT) {
        OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "event>>> rsp <timeout>");
        // A time-out keeps whatever the cancelled read had delivered, and reports it as data.
        return CancelAndCollect(a_p, Got::TIMEOUT, a_pu32Count);
    }
    if (eossts != OS_STS_SUCCESS) {
        OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "event>>> rsp <abandoned>");
        // Any other failure of the wait cancels the read and reports the device offline; the bytes
        // counted still reach the caller.
        CancelRead(a_p, a_pu32Count);
        return Got::OFFLINE;
    }
    if (sizetIndex == 0) {
        OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "event>>> rsp <canceled>");
        // A stop reports STOP even when bytes came; the caller still counts them through
        // *a_pu32Count.
        CancelRead(a_p, a_pu32Count);
        return Got::STOP;
    }
    if (sizetIndex == 2) {
        OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "event>>> rsp <canceled-update>");
        return CancelAndCollect(a_p, Got::UPDATE, a_pu32Count);
    }
    // The read event fired, so the request's result gives the count and tells whether the read
    // succeeded.
    u32Error = OsPlatUsbScanResult(a_p->m_prequestRead, a_pu32Count);
    return u32Error == 0 ? Got::DATA : GotOfError(u32Error, pszWhere);
}

// What one frame gave, and what the reader does next.
struct Frame {
    // Owned by ReadFrames; GrowBuffer may swap it for a larger one.
    uint8_t *pu8Buffer;
    // Always more than u32Length once GrowBuffer has accepted that length.
    size_t sizetBuffer;
    // The whole frame's length, with its 4 length bytes and header included.
    uint32_t u32Length;
};

// SORT: a whole frame is in the buffer; AGAIN: read another frame in this call; BACK: the long
// poll goes on with its next round, which ReadFrames reports as success; END: the call ends with
// the status already set.
enum class Next { SORT, AGAIN, BACK, END };

// The rest of a frame behind the bytes that came; in direct mode no longer
// than the request's time-out. *a_pu32Have counts what came.
EOSSTS ReadRest(COsUsbHttpImpl *a_p, const ReadAsk &a_ask, Frame *a_pframe, uint32_t *a_pu32Have)
{
    // The caller starts this at 4, because the length bytes are already placed at the front of the
    // buffer.
    uint32_t &u32Have = *a_pu32Have;
    while (u32Have < a_pframe->u32Length) {
        // An untimed ask gives -1, which never equals 0, so it waits on through time-outs until a
        // stop or an error.
        int64_t s64Left = LeftMs(a_ask);
        uint32_t u32Count = 0;
        Got got = ReadPipe(a_p, a_ask, a_pframe->pu8Buffer + u32Have, a_pframe->u32Length - u32Have, s64Left,
                           Reading::REST, &u32Count);
        u32Have += u32Count;
        // A frame read whole is a success, whatever ended the read that
        // finished it: its request is answered.
        if (u32Have == a_pframe->u32Length) {
            break;
        }
        // Checked only after the completion test, so a frame finished by the read during which the
        // stop came still succeeds.
        if (Halted(a_p, a_ask)) {
            return OS_STS_CANCELLED;
        }
        if (got == Got::DATA && u32Count > 0) {
            continue;
        }
        // A read that ended with nothing, or timed out, ends the call once the deadline has
        // passed; with time left, the loop reads again.
        if ((got == Got::DATA || got == Got::TIMEOUT) && s64Left == 0) {
            OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "event>>> rsp <timeout>");
            return OS_STS_TIMEOUT;
        }
        // Stop, offline and error end the frame with their mapped status; what was read stays in
        // *a_pu32Have, so the caller can count the rest to skip.
        if (got != Got::DATA && got != Got::TIMEOUT) {
            return StatusOf(got);
        }
    }
    return OS_STS_SUCCESS;
}

// Example: a 70000-byte frame in the 65536-byte buffer gets a new buffer of 70000 + 63336 bytes;
// nothing is copied across, and ReadOneFrame writes the length back in afterwards. On failure the
// old buffer stays.
bool GrowBuffer(Frame *a_pframe, size_t a_sizetLength)
{
    // At the exact size the terminator would be missing.
    if (a_sizetLength < a_pframe->sizetBuffer) {
        return true;
    }
    size_t sizetNew = a_sizetLength + kReceiveSpare;
    auto *pu8New = static_cast<uint8_t *>(OsMemAlloc(sizetNew, __FILE__, __LINE__, 0));
    if (pu8New == nullptr) {
        OS_LOG(OS_LOGLEVEL_ERROR, "OsMemAlloc failed...");
        return false;
    }
    OsMemFree(a_pframe->pu8Buffer, __FILE__, __LINE__, 0);
    a_pframe->pu8Buffer = pu8New;
    a_pframe->sizetBuffer = sizetNew;
    return true;
}

} // namespace

bool OsUsbHttpFrameLengthOk(uint32_t a_u32Length)
{
    // A frame holds at least its header and at most OS_USBHTTP_REPLYMAX bytes of text behind it;
    // the length counts the header.
    return a_u32Length >= sizeof(OsUsbHttpHeader) && a_u32Length <= OS_USBHTTP_REPLYMAX + sizeof(OsUsbHttpHeader);
}

// Walks the header lines of a frame's text up to the empty line that ends them, taking the number
// from any "Status: " line, and sets sizetBody to the body's offset in the text. Example: "Status:
// 200\r\n\r\n{...}" gives status 200 and sizetBody 15.
bool OsUsbHttpFrameParse(const char *a_pchText, size_t a_sizetText, OsUsbHttpFrameText *a_pframetext)
{
    *a_pframetext = OsUsbHttpFrameText{};
    size_t pos = 0;
    int32_t lLine = 0;
    while (pos < a_sizetText) {
        const char *pchEnd = static_cast<const char *>(memchr(a_pchText + pos, '\n', a_sizetText - pos));
        if (pchEnd == nullptr) {
            return false; // no empty line: no body either
        }
        size_t sizetLine = static_cast<size_t>(pchEnd - (a_pchText + pos));
        size_t sizetNext = pos + sizetLine + 1;
        // Lines may end in CRLF or in a bare LF; the CR is not counted as part of the line.
        if (sizetLine > 0 && a_pchText[pos + sizetLine - 1] == '\r') {
            sizetLine--;
        }
        if (sizetLine == 0) {
            a_pframetext->sizetBody = sizetNext;
            a_pframetext->blHeaderEnded = true;
            return true;
        }
        char szLine[kLineSize];
        // Longer lines are cut to 511 characters for the log and the status parse.
        size_t sizetCopy = sizetLine < sizeof(szLine) - 1 ? sizetLine : sizeof(szLine) - 1;
        memcpy(szLine, a_pchText + pos, sizetCopy);
        szLine[sizetCopy] = '\0';
        OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "event>>> header[%d]: %s", static_cast<int>(lLine), szLine);
        if (strncmp(szLine, "Status: ", 8) == 0) {
            char *pszEnd = nullptr;
            unsigned long ulStatus = strtoul(szLine + 8, &pszEnd, 10);
            // The status must start with a digit right after "Status: " and be at most 999, or it
            // becomes 0; a later Status line overwrites an earlier one.
            a_pframetext->u32Status =
                pszEnd != szLine + 8 && isdigit(static_cast<unsigned char>(szLine[8])) && ulStatus <= 999
                    ? static_cast<uint32_t>(ulStatus)
                    : 0;
        }
        lLine++;
        pos = sizetNext;
    }
    // Text that ends without an empty line has no end of header.
    return false;
}

// Allocates a frame made of the header, whose first 4 bytes hold the whole length in
// little-endian, and then the request text. Only GET, DELETE and POST are built, and only POST
// carries the body. The caller frees the frame, and *a_pu32Length stays 0 on failure.
uint8_t *OsUsbHttpFrameBuild(const char *a_szMethod, const char *a_szUrl, const char *a_szBody,
                             int32_t a_lBodyLength, uint8_t a_u8Kind, uint32_t *a_pu32Length)
{
    *a_pu32Length = 0;
    size_t sizetBody = a_szBody != nullptr && a_lBodyLength > 0 ? static_cast<size_t>(a_lBodyLength) : 0;
    bool blPost = strcmp(a_szMethod, "POST") == 0;
    // kFrameRoom has to hold the header, the request line with its URL and the fixed headers; a
    // POST adds its body's size.
    size_t sizetFrame = kFrameRoom + (blPost ? sizetBody : 0);
    auto *pu8Frame = static_cast<uint8_t *>(OsMemAlloc(sizetFrame, __FILE__, __LINE__, 0));
    if (pu8Frame == nullptr) {
        OS_LOG(OS_LOGLEVEL_ERROR, "OsMemAlloc failed...");
        return nullptr;
    }
    // The request text begins right after the header.
    char *pszText = reinterpret_cast<char *>(pu8Frame + sizeof(OsUsbHttpHeader));
    size_t sizetText = sizetFrame - sizeof(OsUsbHttpHeader);
    int lLength = -1;
    if (strcmp(a_szMethod, "GET") == 0) {
        lLength = SStrPrintf(pszText, sizetText, "GET %s HTTP/1.1\r\nHost: USB\r\n\r\n", a_szUrl);
    } else if (strcmp(a_szMethod, "DELETE") == 0) {
        lLength = SStrPrintf(pszText, sizetText,
                             "DELETE %s HTTP/1.1\r\nHost: USB\r\nAccept: text/html, */*; q=0.01\r\n\r\n", a_szUrl);
    } else if (blPost) {
        lLength = SStrPrintf(pszText, sizetText,
                             "POST %s HTTP/1.1\r\nHost: USB\r\nContent-Length: %d\r\nContent-Type: application/json; "
                             "charset=UTF-8\r\n\r\n",
                             a_szUrl, static_cast<int>(sizetBody));
        // The body follows the blank line that ends the headers; it is copied, not printed, so it
        // need not be a terminated string.
        if (lLength >= 0 && sizetBody > 0) {
            memcpy(pszText + lLength, a_szBody, sizetBody);
            lLength += static_cast<int>(sizetBody);
        }
    } else {
        OS_LOG(OS_LOGLEVEL_ERROR, "unrecognized method...<%s>", a_szMethod);
    }
    if (lLength < 0) {
        OsMemFree(pu8Frame, __FILE__, __LINE__, 0);
        return nullptr;
    }
    // The length counts the header and the text, with no terminator.
    auto u32Length = static_cast<uint32_t>(sizeof(OsUsbHttpHeader) + static_cast<size_t>(lLength));
    OsMemPutLe(pu8Frame, u32Length, sizeof(uint32_t));
    // A nonzero a_u8Kind is used as given; 0 picks the DELETE kind for DELETE and the request kind
    // for GET and POST.
    pu8Frame[offsetof(OsUsbHttpHeader, u8Kind)] =
        a_u8Kind != 0 ? a_u8Kind
                      : static_cast<uint8_t>(a_szMethod[0] == 'D' ? OS_USBHTTPKIND_DELETE : OS_USBHTTPKIND_REQUEST);
    *a_pu32Length = u32Length;
    return pu8Frame;
}

void OsUsbHttpTrace(bool a_blSend, const char *a_szName, const void *a_pvData, uint32_t a_u32Length)
{
    // Dumps only while the FORCEUSBEVENTDUMP setting is nonzero.
    if (OsCfgLong(OS_CFGTAG_FORCEUSBEVENTDUMP, 0, 10) == 0) {
        return;
    }
    char szFolder[OS_USBHTTP_PATHSIZE];
    if (SStrPrintf(szFolder, sizeof(szFolder), "%s/usb", OsCfgText(OS_CFGTAG_LOGDIRECTORY)) < 0) {
        return;
    }
    if (!OsPlatPathExists(szFolder)) {
        OsFileCreateDirectory(szFolder, nullptr);
    }
    // The serial number comes from the device: a plain name only.
    char szName[kNameSize] = {};
    SStrCpy(szName, sizeof(szName), a_szName != nullptr ? a_szName : "");
    // Every character other than a letter, a digit, '.', '_' or '-' becomes '_', so the name holds
    // no path separators.
    for (char *pch = szName; *pch != '\0'; pch++) {
        if (!isalnum(static_cast<unsigned char>(*pch)) && *pch != '.' && *pch != '_' && *pch != '-') {
            *pch = '_';
        }
    }
    OsTimeRecord ostimerecord{};
    uint64_t u64Microseconds = 0;
    OsTimeLocal(&ostimerecord, 0, &u64Microseconds);
    char szPath[OS_USBHTTP_PATHSIZE];
    // The suffixes keep dumps of the same moment apart: a name already in use, or a link, is
    // passed over, and if all four are taken the last one is used.
    const char *const aszSuffix[] = {"", "a", "b", "c"};
    for (const char *szSuffix : aszSuffix) {
        if (SStrPrintf(szPath, sizeof(szPath), "%s/%04d%02d%02d%02d%02d%02d%06d_%s_%s%s.txt", szFolder,
                       ostimerecord.u16Year, ostimerecord.u16Month, ostimerecord.u16Day, ostimerecord.u16Hour,
                       ostimerecord.u16Minute, ostimerecord.u16Second, static_cast<int>(u64Microseconds % 1000),
                       szName, a_blSend ? "send" : "recv", szSuffix) < 0) {
            return;
        }
        if (!OsPlatPathExists(szPath) && !OsPlatPathIsLink(szPath)) {
            break;
        }
    }
    std::string szData;
    if (a_pvData != nullptr && a_u32Length != 0) {
        // The dump is masked the same way as the logs.
        szData = Masked(static_cast<const char *>(a_pvData), a_u32Length);
    } else {
        char szBad[64];
        SStrPrintf(szBad, sizeof(szBad), "bad value: %p %u", a_pvData, a_u32Length);
        szData = szBad;
    }
    OsPlatReplace osplatreplace;
    // Written with owner-only mode through the replace begin, write and commit calls; if begin
    // fails, the dump is dropped.
    if (OsPlatReplaceBegin(szPath, kDumpMode, OS_PLATREPLACE_OWNMODE, &osplatreplace) == OS_STS_SUCCESS) {
        OsPlatReplaceWrite(&osplatreplace, szData.data(), szData.size());
        OsPlatReplaceCommit(&osplatreplace);
    }
}

// Writes one whole frame to the bulk-out pipe with a request and an event of its own, waiting up
// to a_lTimeoutMs when the write pends; a_blPoll changes only the log text.
EOSSTS OsUsbHttpUsbWrite(COsUsbHttpImpl *a_p, const uint8_t *a_pu8Frame, uint32_t a_u32Length, int32_t a_lTimeoutMs,
                         bool a_blPoll)
{
    // The serial, which names the dump file, is copied under m_mutexDevice, the lock WriteRead
    // also takes to read m_osusbfind.
    char szSerial[sizeof(a_p->m_osusbfind.szSerialNumber)];
    {
        std::lock_guard<std::mutex> lock(a_p->m_mutexDevice);
        SStrCpy(szSerial, sizeof(szSerial), a_p->m_osusbfind.szSerialNumber);
    }
    OsUsbHttpTrace(true, szSerial, a_pu8Frame, a_u32Length);
    OsPlatHandle *hEvent = nullptr;
    OsPlatUsbScanRequest *prequest = nullptr;
    if (OsPlatHandleCreateEvent(1, 0, &hEvent) != OS_STS_SUCCESS ||
        OsPlatUsbScanRequestCreate(hEvent, &prequest) != OS_STS_SUCCESS) {
        OS_LOG(OS_LOGLEVEL_ERROR, "event>>> rsp <createevent failed>");
        OsPlatHandleClose(hEvent);
        return OS_STS_FAIL;
    }
    const char *pszSep = a_blPoll ? " " : "...";
    // A write done at once is as good as one that pended.
    uint32_t u32Error = OsPlatUsbScanWrite(a_p->m_pfileBulkoutinterrupt, prequest, a_pu8Frame, a_u32Length, nullptr);
    if (u32Error == OS_PLATUSBSCAN_ERROR_PENDING) {
        EOSSTS eosstsWait = OsPlatHandleWait(hEvent, a_lTimeoutMs);
        // The request is cancelled whatever the wait gave, so it is done before it is closed; the
        // result then tells whether the write had finished.
        OsPlatUsbScanCancel(a_p->m_pfileBulkoutinterrupt, prequest);
        u32Error = OsPlatUsbScanResult(prequest, nullptr);
        if (u32Error != 0 && eosstsWait == OS_STS_TIMEOUT) {
            OS_LOG(OS_LOGLEVEL_ERROR, "event>>> rsp <waitforsingleobject timeout>");
        } else if (u32Error != 0 && eosstsWait != OS_STS_SUCCESS) {
            OS_LOG(OS_LOGLEVEL_ERROR, "event>>> rsp <waitforsingleobject failed> %u",
                   static_cast<unsigned>(eosstsWait));
        } else if (u32Error != 0) {
            OS_LOG(OS_LOGLEVEL_ERROR, "event>>> rsp <getoverlappedresult failed>%s%u", pszSep, u32Error);
        }
    } else if (u32Error != 0) {
        OS_LOG(OS_LOGLEVEL_ERROR, "event>>> rsp <writefile failed>%s%u", pszSep, u32Error);
    }
    OsPlatUsbScanRequestClose(prequest);
    OsPlatHandleClose(hEvent);
    if (u32Error == 0) {
        return OS_STS_SUCCESS;
    }
    // A general failure or an invalid handle means the device is gone, which the caller sees as
    // disconnected.
    bool blGone = u32Error == OS_PLATUSBSCAN_ERROR_GENFAILURE || u32Error == OS_PLATUSBSCAN_ERROR_INVALIDHANDLE;
    return blGone ? OS_STS_DISCONNECTED : OS_STS_FAIL;
}

namespace {

// A copy of the body on one of the lists; its taker frees it.
bool QueueReply(COsLnk *a_poslnk, uint32_t a_u32Status, const char *a_pchBody, size_t a_sizetBody)
{
    // A missing list fails in the same way as a failed copy, and each caller logs the reply it
    // could not queue.
    if (a_poslnk == nullptr) {
        return false;
    }
    auto *pszCopy = static_cast<char *>(OsMemAlloc(a_sizetBody + 1, __FILE__, __LINE__, 0));
    if (pszCopy == nullptr) {
        return false;
    }
    memcpy(pszCopy, a_pchBody, a_sizetBody);
    // The record holds the status and the copy; once the record is added, the copy belongs to
    // whoever takes the record off the list.
    OsUsbHttpReply osusbhttpreply{a_u32Status, pszCopy};
    if (!a_poslnk->Add(&osusbhttpreply)) {
        FreeText(pszCopy);
        return false;
    }
    return true;
}

void QueueEvent(COsUsbHttpImpl *a_p, const char *a_pchBody, size_t a_sizetBody)
{
    // Only events that OsUsbHttpEventFresh accepts are queued; all others are dropped here.
    if (!OsUsbHttpEventFresh(a_p, a_pchBody)) {
        return;
    }
    // Events are always queued with status 200.
    if (!QueueReply(a_p->m_poslnkEvents, 200, a_pchBody, a_sizetBody)) {
        OS_LOG(OS_LOGLEVEL_ERROR, "event>>> COsUsbHttp::ReadUsb: Add unsolicited...<%s>", a_pchBody);
        return;
    }
    OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "event>>> rsp <%d> <%u> <%s>", 200, static_cast<unsigned>(a_sizetBody), a_pchBody);
    // Wakes the Event thread, when there is one, to take the event.
    if (a_p->m_posthreadEvent != nullptr) {
        a_p->m_posthreadEvent->SetEvent(1);
    }
}

// The reply to a request of another thread, queued by the Monitor thread.
EOSSTS TakeQueuedReply(COsUsbHttpImpl *a_p, char **a_ppszReply, int32_t *a_plReplyLength, int32_t a_lTimeoutMs,
                       uint32_t *a_pu32Status)
{
    // Filled by the Monitor thread's long poll through SortFrame and SortError.
    COsLnk *poslnk = a_p->m_poslnkReplies;
    if (poslnk == nullptr) {
        return OS_STS_FAIL;
    }
    // Polls every 20 ms and gives up at the first check on or after a_lTimeoutMs, so a 100 ms
    // time-out sleeps at most five times, and a zero or negative one gives up before any wait; a
    // stop ends the wait too.
    for (int32_t lWaited = 0; poslnk->IsEmpty() != 0; lWaited += kQueuePollMs) {
        if (lWaited >= a_lTimeoutMs || a_p->m_blStopping != 0 || !OsUsbWait(kQueuePollMs, a_p->m_hStopEvent)) {
            OS_LOG(OS_LOGLEVEL_ERROR, "Timeout waiting for event reply on USB...");
            return OS_STS_TIMEOUT;
        }
    }
    // GetFirst leaves the list locked, so each path below unlocks it.
    auto *pReply = static_cast<OsUsbHttpReply *>(poslnk->GetFirst("COsUsbHttp::WriteRead", __FILE__, __LINE__, 1));
    if (pReply == nullptr) {
        poslnk->Unlock();
        OS_LOG(OS_LOGLEVEL_ERROR, "Event reply on USB failed...");
        return OS_STS_FAIL;
    }
    // The record is copied out before Delete, so the text pointer outlives the record.
    OsUsbHttpReply osusbhttpreply = *pReply;
    poslnk->Delete(pReply, 0, 0);
    poslnk->Unlock();
    if (a_pu32Status != nullptr) {
        *a_pu32Status = osusbhttpreply.u32Status;
    }
    // The reply text passes to the caller only when both out pointers are given, with its length
    // taken by strlen; otherwise it is freed here.
    if (a_ppszReply != nullptr && a_plReplyLength != nullptr) {
        *a_ppszReply = osusbhttpreply.pszReply;
        *a_plReplyLength = static_cast<int32_t>(strlen(osusbhttpreply.pszReply));
    } else {
        FreeText(osusbhttpreply.pszReply);
    }
    return OS_STS_SUCCESS;
}

// Sends the request over the socket for a scanner not on USB; the socket's reply text and length
// pass to the caller.
EOSSTS WriteReadNetwork(COsUsbHttpImpl *a_p, const char *a_szMethod, const char *a_szUrl, const char *a_szBody,
                        int32_t a_lBodyLength, char **a_ppszReply, int32_t *a_plReplyLength, int32_t a_lTimeoutMs,
                        uint32_t *a_pu32Status)
{
    if (a_p->m_possocket == nullptr) {
        return OS_STS_FAIL;
    }
    if (a_p->m_pfnTrace != nullptr) {
        a_p->m_pfnTrace("\n>>> REQUEST BEGIN");
        a_p->m_pfnTrace(a_szMethod);
        a_p->m_pfnTrace(a_szUrl);
        if (a_szBody != nullptr && a_szBody[0] != '\0') {
            a_p->m_pfnTrace(Masked(a_szBody).c_str());
        }
        a_p->m_pfnTrace(">>> REQUEST END");
    }
    LogRequest(a_szMethod, a_szUrl, a_lTimeoutMs, a_szBody);
    // A DELETE first cancels the socket's HTTP request in progress.
    if (a_szMethod[0] == 'D') {
        a_p->m_possocket->HttpCancel(false);
    }
    char *pszReply = nullptr;
    uint32_t u32Length = 0;
    int32_t lStatus = 0;
    uint32_t u32Body = a_szBody != nullptr && a_lBodyLength > 0 ? static_cast<uint32_t>(a_lBodyLength) : 0;
    EOSSTS eossts = a_p->m_possocket->HttpRequest(a_szUrl, a_szMethod, a_szBody, u32Body, &pszReply, &u32Length,
                                                  a_lTimeoutMs, 0, 0, &lStatus);
    // The status is set even when the request failed.
    if (a_pu32Status != nullptr) {
        *a_pu32Status = static_cast<uint32_t>(lStatus);
    }
    if (eossts != OS_STS_SUCCESS) {
        // On failure any reply text is freed and the socket's status is returned.
        FreeText(pszReply);
        return eossts;
    }
    Trace(a_p, "\n>>> RESPONSE BEGIN", pszReply != nullptr ? pszReply : "", ">>> RESPONSE END");
    OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "event>>> rsp <%d> <%s>", 0, Masked(pszReply).c_str());
    if (a_ppszReply != nullptr && a_plReplyLength != nullptr) {
        *a_ppszReply = pszReply;
        *a_plReplyLength = static_cast<int32_t>(u32Length);
    } else {
        FreeText(pszReply);
    }
    return OS_STS_SUCCESS;
}

// Reads the length bytes of a frame still missing; Next::SORT once they
// are all in, else as a wait for a frame's start ends. What a call that
// gave up had read stays for the next one.
Next ReadLength(COsUsbHttpImpl *a_p, const ReadAsk &a_ask, EOSSTS *a_peossts)
{
    // Bound to the impl, so length bytes read by a call that gave up stay there for the next call.
    uint32_t &u32Have = a_p->m_u32FrameLengthHave;
    while (u32Have < sizeof(uint32_t)) {
        if (Halted(a_p, a_ask)) {
            *a_peossts = OS_STS_CANCELLED;
            return Next::END;
        }
        uint32_t u32Count = 0;
        Got got = ReadPipe(a_p, a_ask, a_p->m_au8FrameLength + u32Have, sizeof(uint32_t) - u32Have,
                           LeftMs(a_ask), u32Have > 0 ? Reading::REST : Reading::FIRST, &u32Count);
        u32Have += u32Count;
        if (got == Got::DATA) {
            continue;
        }
        // An update ends a long-poll round; a direct read ignores it and waits on.
        if (got == Got::UPDATE) {
            if (!a_ask.blDirect) {
                return Next::BACK;
            }
            continue;
        }
        if (got != Got::TIMEOUT) {
            *a_peossts = StatusOf(got);
            return Next::END;
        }
        // A frame begun is finished; otherwise the poll goes round.
        if (u32Have > 0 && LeftMs(a_ask) != 0) {
            continue;
        }
        *a_peossts = OS_STS_TIMEOUT;
        // A long poll's time-out returns BACK, which ReadFrames reports as success, and the round
        // goes on.
        return a_ask.blDirect ? Next::END : Next::BACK;
    }
    return Next::SORT;
}

// The length read whole, taken off the record; 0 with the stream drained
// when it cannot be a frame's.
uint32_t TakeLength(COsUsbHttp *a_posusbhttp, COsUsbHttpImpl *a_p)
{
    // Read as little-endian, as OsUsbHttpFrameBuild writes it.
    uint32_t u32Length = OsMemGetLe(a_p->m_au8FrameLength, sizeof(uint32_t));
    a_p->m_u32FrameLengthHave = 0;
    if (OsUsbHttpFrameLengthOk(u32Length)) {
        return u32Length;
    }
    OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "event>>> rsp <error>");
    OS_LOG(OS_LOGLEVEL_ERROR, "event>>> COsUsbHttp::ReadUsb: bad frame length...%u", u32Length);
    // A length out of range leaves the stream's position unknown, so DrainUsb drops what is
    // waiting, and the callers turn the 0 into a cancel.
    a_posusbhttp->DrainUsb();
    return 0;
}

// Reads and drops the rest of a frame an earlier read gave up, its length
// first when that was not whole, so that the next frame's length is read
// where it begins; Next::SORT once it is gone, else as a wait for a
// frame's start ends.
Next SkipAbandoned(COsUsbHttp *a_posusbhttp, COsUsbHttpImpl *a_p, const ReadAsk &a_ask, Frame *a_pframe,
                   EOSSTS *a_peossts)
{
    // A length that an earlier call read only in part is completed first; the rest of its frame,
    // less the 4 length bytes, then becomes the skip.
    if (a_p->m_u32FrameLengthHave > 0) {
        Next next = ReadLength(a_p, a_ask, a_peossts);
        if (next != Next::SORT) {
            return next;
        }
        uint32_t u32Length = TakeLength(a_posusbhttp, a_p);
        if (u32Length == 0) {
            *a_peossts = OS_STS_CANCELLED;
            return Next::END;
        }
        a_p->m_u32FrameSkip = u32Length - static_cast<uint32_t>(sizeof(uint32_t));
    }
    if (a_p->m_u32FrameSkip > 0) {
        OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "event>>> COsUsbHttp::ReadUsb: dropping the rest of an abandoned frame...%u",
                     a_p->m_u32FrameSkip);
    }
    while (a_p->m_u32FrameSkip > 0) {
        if (Halted(a_p, a_ask)) {
            *a_peossts = OS_STS_CANCELLED;
            return Next::END;
        }
        uint32_t u32Count = 0;
        // Chunks of at most the buffer's size are read into the frame buffer and thrown away; the
        // wait watches the update event, as it does for a frame's start.
        Got got = ReadPipe(a_p, a_ask, a_pframe->pu8Buffer,
                           static_cast<uint32_t>(std::min<size_t>(a_p->m_u32FrameSkip, a_pframe->sizetBuffer)),
                           LeftMs(a_ask), Reading::FIRST, &u32Count);
        a_p->m_u32FrameSkip -= std::min(u32Count, a_p->m_u32FrameSkip);
        if (got == Got::DATA) {
            continue;
        }
        if (got == Got::UPDATE || got == Got::TIMEOUT) {
            // A direct read goes on through updates and while time is left; a long poll returns to
            // its round, and a direct read with no time left ends with a time-out.
            if (a_ask.blDirect && (got == Got::UPDATE || LeftMs(a_ask) != 0)) {
                continue;
            }
            *a_peossts = OS_STS_TIMEOUT;
            return a_ask.blDirect ? Next::END : Next::BACK;
        }
        *a_peossts = StatusOf(got);
        return Next::END;
    }
    return Next::SORT;
}

// Waits for a frame's 4 length bytes, then reads the rest of it.
Next ReadOneFrame(COsUsbHttp *a_posusbhttp, COsUsbHttpImpl *a_p, const ReadAsk &a_ask, Frame *a_pframe,
                  EOSSTS *a_peossts)
{
    Next next = SkipAbandoned(a_posusbhttp, a_p, a_ask, a_pframe, a_peossts);
    if (next != Next::SORT) {
        return next;
    }
    // Cleared before each frame, so no bytes of an earlier frame stay behind a shorter one.
    memset(a_pframe->pu8Buffer, 0, a_pframe->sizetBuffer);
    next = ReadLength(a_p, a_ask, a_peossts);
    if (next != Next::SORT) {
        return next;
    }
    uint32_t u32Length = TakeLength(a_posusbhttp, a_p);
    if (u32Length == 0) {
        *a_peossts = OS_STS_CANCELLED;
        return Next::END;
    }
    if (!GrowBuffer(a_pframe, u32Length)) {
        *a_peossts = OS_STS_FAIL;
        return Next::END;
    }
    // The length bytes were read into the impl's record, so they are put back at the front of the
    // buffer where the header expects them.
    OsMemPutLe(a_pframe->pu8Buffer, u32Length, sizeof(uint32_t));
    a_pframe->u32Length = u32Length;
    uint32_t u32Have = sizeof(uint32_t);
    *a_peossts = ReadRest(a_p, a_ask, a_pframe, &u32Have);
    // What a request that gave up did not read still comes, ahead of the
    // next frame.
    a_p->m_u32FrameSkip = u32Length - u32Have;
    // Example: a 1000-byte frame cut off at 600 bytes leaves 400 to skip; a whole frame leaves 0.
    return *a_peossts == OS_STS_SUCCESS ? Next::SORT : Next::END;
}

// A reply with a status other than 200.
Next SortError(COsUsbHttpImpl *a_p, const ReadAsk &a_ask, uint8_t a_u8Kind, uint32_t a_u32Status,
               const char *a_pchBody, size_t a_sizetBody, EOSSTS *a_peossts)
{
    OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "event>>> rsp <error> <%d> <%s>", static_cast<int>(a_u32Status), a_pchBody);
    // Kinds '0' to '9' mark replies to requests; any other kind is unsolicited.
    bool blSolicited = a_u8Kind >= '0' && a_u8Kind <= '9';
    if (!a_ask.blDirect && blSolicited) {
        // The requester judges its own reply.
        if (!QueueReply(a_p->m_poslnkReplies, a_u32Status, a_pchBody, a_sizetBody)) {
            OS_LOG(OS_LOGLEVEL_ERROR, "event>>> COsUsbHttp::ReadUsb: Add solicited...<%s>", a_pchBody);
        }
        return Next::BACK;
    }
    if (a_ask.pu32Status != nullptr) {
        *a_ask.pu32Status = a_u32Status;
    }
    // 429 and 403 end the call, a long poll included, with retry and not-supported.
    if (a_u32Status == 429 || a_u32Status == 403) {
        *a_peossts = a_u32Status == 429 ? OS_STS_RETRY : OS_STS_NOTSUPPORTED;
        return Next::END;
    }
    // Any status other than 408 sets m_blUpdateOcp.
    if (a_u32Status != 408) {
        a_p->m_blUpdateOcp = 1;
    }
    if (!a_ask.blDirect) {
        return Next::BACK;
    }
    *a_peossts = a_ask.blFailOnError ? OS_STS_FAIL : OS_STS_SUCCESS;
    return Next::END;
}

// Gives the direct caller status 200 and a copy of the body's a_sizetBody bytes, which the caller
// frees; with no out pointers, the call still succeeds without a copy.
Next CopyReply(const ReadAsk &a_ask, const char *a_pchBody, size_t a_sizetBody, EOSSTS *a_peossts)
{
    if (a_ask.pu32Status != nullptr) {
        *a_ask.pu32Status = 200;
    }
    *a_peossts = OS_STS_SUCCESS;
    if (a_ask.ppszReply == nullptr || a_ask.plReplyLength == nullptr) {
        return Next::END;
    }
    auto *pszCopy = static_cast<char *>(OsMemAlloc(a_sizetBody + 1, __FILE__, __LINE__, 0));
    if (pszCopy == nullptr) {
        OS_LOG(OS_LOGLEVEL_ERROR, "event>>> COsUsbHttp::ReadUsb: OsStrDup failed...");
        *a_peossts = OS_STS_FAIL;
        return Next::END;
    }
    memcpy(pszCopy, a_pchBody, a_sizetBody);
    *a_ask.ppszReply = pszCopy;
    *a_ask.plReplyLength = static_cast<int32_t>(a_sizetBody);
    return Next::END;
}

Next SortFrame(COsUsbHttp *a_posusbhttp, COsUsbHttpImpl *a_p, const ReadAsk &a_ask, const Frame &a_frame,
               EOSSTS *a_peossts)
{
    // Byte 4 is read as the kind, as WriteRead does for the frames it sends.
    uint8_t u8Kind = a_frame.pu8Buffer[4];
    OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "event>>> rsp usb header=(%u,%u)", a_frame.u32Length, u8Kind);
    OsUsbHttpTrace(false, a_p->m_osusbfind.szSerialNumber, a_frame.pu8Buffer, a_frame.u32Length);
    const char *pchText = reinterpret_cast<const char *>(a_frame.pu8Buffer + sizeof(OsUsbHttpHeader));
    size_t sizetText = a_frame.u32Length - sizeof(OsUsbHttpHeader);
    OsUsbHttpFrameText osusbhttpframetext;
    // A body needs the end of the header and at least one byte behind it.
    bool blBody = OsUsbHttpFrameParse(pchText, sizetText, &osusbhttpframetext) &&
                  osusbhttpframetext.sizetBody < sizetText;
    // In direct mode with a kind asked, a frame of another kind is not this call's answer.
    bool blOtherKind = a_ask.blDirect && a_ask.u8Kind != 0 && u8Kind != a_ask.u8Kind;
    const char *pchBody = pchText + (blBody ? osusbhttpframetext.sizetBody : sizetText);
    // strnlen stops at the first zero, so the body ends there even when the frame runs on.
    size_t sizetBody = blBody ? strnlen(pchBody, sizetText - osusbhttpframetext.sizetBody) : 0;
    uint32_t u32Status = osusbhttpframetext.u32Status;
    if (sizetBody == 0) {
        OS_LOG(OS_LOGLEVEL_ERROR, "event>>> rsp no data...");
        // A frame of another kind with nothing in it is passed over, and the next frame is read.
        if (blOtherKind) {
            return Next::AGAIN;
        }
        if (a_ask.pu32Status != nullptr) {
            *a_ask.pu32Status = u32Status;
        }
        *a_peossts = OS_STS_FAIL;
        return Next::END;
    }
    OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "event>>> rsp usb header length=(%u)",
                 static_cast<unsigned>(osusbhttpframetext.sizetBody));
    if (blOtherKind) {
        // A press that arrives while a request waits for its reply.
        if (u8Kind == OS_USBHTTPKIND_EVENT && u32Status == 200) {
            QueueEvent(a_p, pchBody, sizetBody);
        }
        // Any other frame of another kind is dropped, and the next frame is read.
        return Next::AGAIN;
    }
    // A non-200 reply never reaches the sequence-number update or CopyReply.
    if (u32Status != 200) {
        return SortError(a_p, a_ask, u8Kind, u32Status, pchBody, sizetBody, a_peossts);
    }
    // A 200 body that names EventSeqNum updates the sequence number in both modes, before the body
    // is returned or queued.
    if (strstr(pchBody, "EventSeqNum") != nullptr) {
        a_posusbhttp->UpdateEventSeqNum(pchBody, true);
    }
    if (a_ask.blDirect) {
        return CopyReply(a_ask, pchBody, sizetBody, a_peossts);
    }
    if (u8Kind == OS_USBHTTPKIND_EVENT) {
        QueueEvent(a_p, pchBody, sizetBody);
    } else if (u8Kind >= '0' && u8Kind <= '9') {
        if (!QueueReply(a_p->m_poslnkReplies, 200, pchBody, sizetBody)) {
            OS_LOG(OS_LOGLEVEL_ERROR, "event>>> COsUsbHttp::ReadUsb: Add solicited...<%s>", pchBody);
        }
    } else {
        // A frame of unknown kind is logged, flagged through m_blUpdateOcp and dropped.
        OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "event>>> rsp <%d> <unrecognized reply - 0x%x> <%s>", 200, u8Kind, pchBody);
        a_p->m_blUpdateOcp = 1;
    }
    // A long poll always goes back to its round after one frame.
    return Next::BACK;
}

// Reads frames until one settles the call. Direct mode: the reply to the
// request of kind u8Kind. Long poll: 0 to go on with the next round, else
// the outcome that ends the poll.
EOSSTS ReadFrames(COsUsbHttp *a_posusbhttp, COsUsbHttpImpl *a_p, const ReadAsk &a_ask)
{
    // No bulk-in pipe: UsbOpen has not opened one, or UsbClose has closed it.
    if (a_p->m_pfileBulkinterrupt == nullptr) {
        return OS_STS_DISCONNECTED;
    }
    // The read request and its event are made on first use and kept in the impl until UsbClose.
    if (a_p->m_hReadEvent == nullptr &&
        (OsPlatHandleCreateEvent(1, 0, &a_p->m_hReadEvent) != OS_STS_SUCCESS ||
         OsPlatUsbScanRequestCreate(a_p->m_hReadEvent, &a_p->m_prequestRead) != OS_STS_SUCCESS)) {
        OS_LOG(OS_LOGLEVEL_ERROR, "event>>> COsUsbHttp::ReadUsb: CreateEventW failed...");
        return OS_STS_FAIL;
    }
    // Each call has a buffer of its own, freed at the end of the call.
    Frame frame{static_cast<uint8_t *>(OsMemAlloc(kReceiveSize, __FILE__, __LINE__, 0)), kReceiveSize, 0};
    if (frame.pu8Buffer == nullptr) {
        OS_LOG(OS_LOGLEVEL_ERROR, "event>>> COsUsbHttp::ReadUsb: OsMemAlloc failed...");
        return OS_STS_FAIL;
    }
    EOSSTS eossts = OS_STS_FAIL;
    Next next = Next::AGAIN;
    // SORT from ReadOneFrame is handed to SortFrame, whose answer decides; AGAIN reads another
    // frame.
    while (next == Next::AGAIN) {
        next = ReadOneFrame(a_posusbhttp, a_p, a_ask, &frame, &eossts);
        if (next == Next::SORT) {
            next = SortFrame(a_posusbhttp, a_p, a_ask, frame, &eossts);
        }
    }
    OsMemFree(frame.pu8Buffer, __FILE__, __LINE__, 0);
    // BACK counts as success, so a long poll goes on; END returns the status the frame step set.
    return next == Next::BACK ? OS_STS_SUCCESS : eossts;
}

// A negative time-out makes the ask untimed; otherwise the deadline is now plus a_lTimeoutMs. The
// thread stays null unless the caller sets it.
ReadAsk DirectAsk(int32_t a_lTimeoutMs, bool a_blFailOnError, uint8_t a_u8Kind, char **a_ppszReply,
                  int32_t *a_plReplyLength, uint32_t *a_pu32Status)
{
    ReadAsk ask{};
    ask.blDirect = true;
    ask.blFailOnError = a_blFailOnError;
    ask.u8Kind = a_u8Kind;
    ask.blTimed = a_lTimeoutMs >= 0;
    ask.tpEnd = Clock::now() + std::chrono::milliseconds(a_lTimeoutMs >= 0 ? a_lTimeoutMs : 0);
    ask.ppszReply = a_ppszReply;
    ask.plReplyLength = a_plReplyLength;
    ask.pu32Status = a_pu32Status;
    return ask;
}

// Before the stop's withdrawal, the answer to the Monitor thread's request
// that the stop cut off is read: one request at a time on the pipes.
void ReadOwed(COsUsbHttp *a_posusbhttp, COsUsbHttpImpl *a_p, int32_t a_lTimeoutMs)
{
    // Nothing is owed unless a Monitor-thread read was cut off by the stop before its frame began.
    if (a_p->m_u8FrameOwed == 0) {
        return;
    }
    OS_LOG(OS_LOGLEVEL_INFO, "event>>> reading the answer the stop cut off...%c", a_p->m_u8FrameOwed);
    // Reads a frame of the owed kind with nowhere to put the body, so the answer is only taken off
    // the pipe.
    ReadAsk ask = DirectAsk(a_lTimeoutMs, false, a_p->m_u8FrameOwed, nullptr, nullptr, nullptr);
    ask.blPastStop = true;
    ReadFrames(a_posusbhttp, a_p, ask);
    // Cleared whatever the read gave, so a lost answer is not awaited twice.
    a_p->m_u8FrameOwed = 0;
}

// The first "<endpoint>" behind the pipe's name; 0 when there is none.
uint32_t Endpoint(const char *a_szConfig, const char *a_szPipe)
{
    // Only the first mention of the pipe name counts, with the first "<endpoint>" anywhere after
    // it; for example "...OS_USBPIPE_BULKINTERRUPT...<endpoint>2" gives 2.
    const char *pszPipe = strstr(a_szConfig, a_szPipe);
    const char *pszEndpoint = pszPipe != nullptr ? strstr(pszPipe, "<endpoint>") : nullptr;
    if (pszEndpoint == nullptr) {
        return 0;
    }
    char *pszEnd = nullptr;
    unsigned long ulEndpoint = strtoul(pszEndpoint + strlen("<endpoint>"), &pszEnd, 10);
    // Numbers of 0x80 and above give 0, which counts as missing.
    return ulEndpoint < kEndpointIn ? static_cast<uint32_t>(ulEndpoint) : 0;
}

bool Endpoints(COsUsbHttpImpl *a_p, uint32_t *a_pu32In, uint32_t *a_pu32Out)
{
    char *pszConfig = OsUsbDeviceConfig(nullptr, false);
    if (pszConfig == nullptr) {
        OS_LOG(OS_LOGLEVEL_ERROR, "usbpnp>>> OsMemAlloc failed...");
        return false;
    }
    *a_pu32In = Endpoint(pszConfig, "OS_USBPIPE_BULKINTERRUPT");
    *a_pu32Out = Endpoint(pszConfig, "OS_USBPIPE_BULKOUTINTERRUPT");
    // A configured test folder overrides both endpoints with kTestEndpoint.
    if (a_p->m_szTestFolder[0] != '\0') {
        *a_pu32In = kTestEndpoint;
        *a_pu32Out = kTestEndpoint;
    }
    // Both endpoints are needed: if either is missing, the call fails.
    bool blOk = *a_pu32In != 0 && *a_pu32Out != 0;
    if (!blOk) {
        OS_LOG(OS_LOGLEVEL_ERROR, "missing interrupt info...<%s>", a_p->m_osusbfind.szDevicefilename);
    }
    OsMemFree(pszConfig, __FILE__, __LINE__, 0);
    return blOk;
}

// Opens pipe a_u32Pipe of the device into a_ppfile and resets it unless
// the configuration says not to.
bool OpenPipe(COsUsbHttpImpl *a_p, uint32_t a_u32Pipe, const char *a_szWhich, OsPlatUsbScanFile **a_ppfile)
{
    // The pipe path is "<device file>\<pipe index>", kept in m_szPipePath, which also names the
    // pipe in the logs.
    if (SStrPrintf(a_p->m_szPipePath, sizeof(a_p->m_szPipePath), "%s\\%u", a_p->m_osusbfind.szDevicefilename,
                   a_u32Pipe) < 0 ||
        OsPlatUsbScanOpen(a_p->m_szPipePath, a_ppfile) != OS_STS_SUCCESS) {
        OS_LOG(OS_LOGLEVEL_ERROR, "event>>> CreateFileW failed...<%s>", a_p->m_szPipePath);
        return false;
    }
    OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "event>>> CreateFile(bulkin=%s)", a_p->m_szPipePath);
    // Reset is on by default (1); only a setting of 0 skips it.
    if (OsCfgLong(OS_CFGTAG_FORCEUSBRESET, 1, 10) == 0) {
        OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "event>>> DeviceIoControl(IOCTL_RESET_PIPE) disabled for %s", a_szWhich);
        return true;
    }
    PIPE_TYPE pipetype = READ_DATA_PIPE;
    uint32_t u32Returned = 0;
    // A failed reset is logged, and the pipe is still used.
    if (OsPlatUsbScanIoControlIn(*a_ppfile, OS_PLATUSBSCAN_RESETPIPE, &pipetype, sizeof(pipetype), nullptr, 0,
                                 &u32Returned) == OS_STS_SUCCESS) {
        OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "event>>> DeviceIoControl(IOCTL_RESET_PIPE)");
    } else {
        OS_LOG(OS_LOGLEVEL_ERROR, "event>>> DeviceIoControl(IOCTL_RESET_PIPE) failed...");
    }
    return true;
}

void SetTimeouts(OsPlatUsbScanFile *a_pfile)
{
    USBSCAN_TIMEOUT usbscantimeout{};
    // The settings are divided by 1000 with the remainder dropped: the defaults 35000 and 10000
    // give 35 and 10, and 1500 would give 1.
    usbscantimeout.u32TimeoutRead =
        static_cast<uint32_t>(OsCfgLong(OS_CFGTAG_FORCEHTTPEVENTTIMEOUTGETEVENT, 35000, 10)) / 1000;
    usbscantimeout.u32TimeoutWrite =
        static_cast<uint32_t>(OsCfgLong(OS_CFGTAG_FORCEHTTPEVENTTIMEOUTFILTERSET, 10000, 10)) / 1000;
    uint32_t u32Returned = 0;
    // A failure is only logged; the pipes stay open.
    if (OsPlatUsbScanIoControlIn(a_pfile, OS_PLATUSBSCAN_SETTIMEOUT, &usbscantimeout, sizeof(usbscantimeout),
                                 nullptr, 0, &u32Returned) == OS_STS_SUCCESS) {
        OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "event>>> DeviceIoControl(IOCTL_SET_TIMEOUT) read=%u write=%u",
                     usbscantimeout.u32TimeoutRead, usbscantimeout.u32TimeoutWrite);
    } else {
        OS_LOG(OS_LOGLEVEL_ERROR, "DeviceIoControl(IOCTL_SET_TIMEOUT) failed...");
    }
}

} // namespace

// Sends one HTTP request to the scanner and, when a reply pointer is given, waits for the answer;
// any reply text handed back belongs to the caller.
EOSSTS COsUsbHttp::WriteRead(const char *a_szMethod, const char *a_szEndpoint, const char *a_szBody,
                             int32_t a_lBodyLength, char **a_ppszReply, int32_t *a_plReplyLength,
                             int32_t a_lTimeoutMs, bool a_blFailOnError, uint32_t *a_pu32Status)
{
    COsUsbHttpImpl *p = m_posusbhttpimpl;
    if (p == nullptr || a_szMethod == nullptr || a_szEndpoint == nullptr) {
        return OS_STS_FAIL;
    }
    // The out values are cleared first, so every early return leaves no reply.
    if (a_ppszReply != nullptr) {
        *a_ppszReply = nullptr;
    }
    if (a_plReplyLength != nullptr) {
        *a_plReplyLength = 0;
    }
    char szUrl[kUrlSize];
    // The base URL and the wire are read together under the device mutex, which is let go before
    // any I/O.
    std::unique_lock<std::mutex> lockDevice(p->m_mutexDevice);
    int lUrl = SStrPrintf(szUrl, sizeof(szUrl), "%s/%s", p->m_szBaseUrl, a_szEndpoint);
    EOSUSBWIRE eosusbwire = p->m_osusbfind.eosusbwire;
    lockDevice.unlock();
    if (lUrl < 0) {
        OS_LOG(OS_LOGLEVEL_ERROR, "event>>> url does not fit...<%s>", a_szEndpoint);
        return OS_STS_FAIL;
    }
    // Any wire other than USB goes over the socket, with no Monitor thread, lock or frames.
    if (eosusbwire != OS_USBWIRE_USB) {
        return WriteReadNetwork(p, a_szMethod, szUrl, a_szBody, a_lBodyLength, a_ppszReply, a_plReplyLength,
                                a_lTimeoutMs, a_pu32Status);
    }
    // A USB request needs a Monitor thread to read its reply.
    if (p->m_posthreadMonitor == nullptr) {
        return OS_STS_FAIL;
    }
    PFNOSUSBHTTPREQUESTGATE pfnGate = g_pfnOsUsbHttpRequestGate.load();
    if (pfnGate != nullptr) {
        pfnGate(p, a_szMethod);
    }
    // A nonzero Monitor status is returned as the request's result, and the request is not sent.
    int32_t lStatus = p->m_lMonitorStatus;
    if (lStatus != 0) {
        return static_cast<EOSSTS>(lStatus);
    }
    // Stopping, the pipes carry the Monitor thread's withdrawal alone.
    bool blMonitor = IsMonitorThread(p);
    // While stopping, only the Monitor thread's own request during ReadUsb's withdrawal may go
    // out.
    bool blStopping = p->m_blStopping.load() != 0;
    bool blWithdrawal = blStopping && blMonitor && p->m_blWithdrawing.load() != 0;
    if (blStopping && !blWithdrawal) {
        OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "event>>> stopping, not sent...<%s>", a_szMethod);
        return OS_STS_CANCELLED;
    }
    std::unique_lock<std::mutex> lock(p->m_mutexUsbRequest, std::defer_lock);
    // A delete stops waiting at last: a registration left behind is worse
    // than two requests on the pipe.
    for (int32_t lTries = 0; !lock.try_lock(); lTries += kTryStep) {
        if (a_szMethod[0] != 'D') {
            lock.lock();
            break;
        }
        if (lTries + kTryStep >= kDeleteTries) {
            OS_LOG(OS_LOGLEVEL_ERROR, "OsSyncSpinLockNoWait timeout on delete (keep going)...");
            break;
        }
        OsSleep(0);
    }
    // Before the withdrawal's DELETE goes out, the answer the stop left owed is read, so the two
    // do not cross on the pipe.
    if (blWithdrawal) {
        ReadOwed(this, p, a_lTimeoutMs);
    }
    uint32_t u32Length = 0;
    // Kind 0 here means the kind comes from the method.
    uint8_t *pu8Frame = OsUsbHttpFrameBuild(a_szMethod, szUrl, a_szBody, a_lBodyLength, 0, &u32Length);
    if (pu8Frame == nullptr) {
        return OS_STS_FAIL;
    }
    const char *szText = reinterpret_cast<const char *>(pu8Frame + sizeof(OsUsbHttpHeader));
    // The kind that the reply is matched against.
    uint8_t u8Kind = pu8Frame[4];
    OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "event>>> req usb header=(%u,%u)", u32Length, u8Kind);
    Trace(p, "\n>>> REQUEST BEGIN", szText, ">>> REQUEST END");
    LogRequest(a_szMethod, szUrl, a_lTimeoutMs, a_szBody);
    OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "event>>> usb <%s>", Masked(szText).c_str());
    EOSSTS eossts = OsUsbHttpUsbWrite(p, pu8Frame, u32Length, a_lTimeoutMs, false);
    OsMemFree(pu8Frame, __FILE__, __LINE__, 0);
    // With no reply pointers, the write alone is the result, and no answer is read.
    if (eossts != OS_STS_SUCCESS || (a_ppszReply == nullptr && a_plReplyLength == nullptr)) {
        return eossts;
    }
    // The Monitor thread reads its answer itself; other threads take the reply its long poll
    // queued.
    if (blMonitor) {
        ReadAsk ask =
            DirectAsk(a_lTimeoutMs, a_blFailOnError, u8Kind, a_ppszReply, a_plReplyLength, a_pu32Status);
        // The withdrawal's own read goes past the stop.
        ask.blPastStop = blWithdrawal;
        eossts = ReadFrames(this, p, ask);
        // Cut off by the stop before its frame began, the answer is still
        // to come; a frame begun is dropped as abandoned.
        bool blOwed = eossts == OS_STS_CANCELLED && p->m_blStopping.load() != 0 && !blWithdrawal &&
                      p->m_u32FrameSkip == 0 && p->m_u32FrameLengthHave == 0;
        // Any other outcome owes nothing; a frame already begun is skipped through the frame
        // records instead.
        p->m_u8FrameOwed = blOwed ? u8Kind : 0;
    } else {
        eossts = TakeQueuedReply(p, a_ppszReply, a_plReplyLength, a_lTimeoutMs, a_pu32Status);
    }
    // A call with no reply text traces and logs "error" in its place.
    const char *szReply = a_ppszReply != nullptr && *a_ppszReply != nullptr ? *a_ppszReply : "error";
    Trace(p, "\n>>> RESPONSE BEGIN", szReply, ">>> RESPONSE END");
    OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "event>>> rsp <%d> <%s>", static_cast<int>(eossts), Masked(szReply).c_str());
    return eossts;
}

// Direct mode reads one answer of kind a_u8Kind. Otherwise it runs the long poll: rounds of
// UsbPollRound, with frames read whenever a round asks, until a round ends the poll or a read
// fails.
EOSSTS COsUsbHttp::ReadUsb(COsThread *a_posthread, char **a_ppszReply, int32_t *a_plReplyLength,
                           int32_t a_lTimeoutMs, bool a_blDirect, bool a_blFailOnError, uint8_t a_u8Kind)
{
    COsUsbHttpImpl *p = m_posusbhttpimpl;
    if (p == nullptr) {
        return OS_STS_FAIL;
    }
    if (a_blDirect) {
        ReadAsk ask = DirectAsk(a_lTimeoutMs, a_blFailOnError, a_u8Kind, a_ppszReply, a_plReplyLength, nullptr);
        ask.posthread = a_posthread;
        return ReadFrames(this, p, ask);
    }
    // The long-poll ask is untimed and not direct, so every frame is sorted into the lists.
    ReadAsk ask{};
    ask.posthread = a_posthread;
    OsUsbHttpPoll osusbhttppoll{true, true, false};
    EOSSTS eossts = OS_STS_FAIL;
    for (;;) {
        EOSUSBHTTPPOLL eosusbhttppoll = UsbPollRound(a_posthread, &osusbhttppoll, &eossts);
        if (eosusbhttppoll == OS_USBHTTPPOLL_END) {
            break;
        }
        if (eosusbhttppoll == OS_USBHTTPPOLL_READ) {
            eossts = ReadFrames(this, p, ask);
            // Each finished round reports success, time-outs included, so only an ending status
            // such as a stop, a 429 or a 403 leaves the loop.
            if (eossts != OS_STS_SUCCESS) {
                break;
            }
        }
    }
    // The withdrawal flag lets WriteRead send this DELETE while stopping; it is cleared
    // afterwards.
    p->m_blWithdrawing.store(1);
    DeleteApiScannerEvent(false, false, false);
    p->m_blWithdrawing.store(0);
    // Once the withdrawal is done, cancels any read still pending on the bulk-in pipe.
    if (p->m_pfileBulkinterrupt != nullptr && p->m_prequestRead != nullptr) {
        OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "event>>> COsUsbHttp::ReadUsb: cancelio on m_hBulkinterrupt...");
        OsPlatUsbScanCancel(p->m_pfileBulkinterrupt, p->m_prequestRead);
    }
    return eossts;
}

// Opens the bulk-in and bulk-out pipes whose endpoint addresses match the configured numbers,
// using the control pipe 0 to list the pipes and to set time-outs; both must open, or everything
// is closed again.
EOSSTS COsUsbHttp::UsbOpen()
{
    COsUsbHttpImpl *p = m_posusbhttpimpl;
    if (p == nullptr) {
        return OS_STS_FAIL;
    }
    UsbClose(); // a new round of the Monitor thread opens afresh
    uint32_t u32In = 0;
    uint32_t u32Out = 0;
    if (!Endpoints(p, &u32In, &u32Out)) {
        return OS_STS_FAIL;
    }
    OsPlatUsbScanFile *pfileControl = nullptr;
    if (SStrPrintf(p->m_szPipePath, sizeof(p->m_szPipePath), "%s\\0", p->m_osusbfind.szDevicefilename) < 0 ||
        OsPlatUsbScanOpen(p->m_szPipePath, &pfileControl) != OS_STS_SUCCESS) {
        OS_LOG(OS_LOGLEVEL_ERROR, "CreateFileW failed...<%s>", p->m_szPipePath);
        return OS_STS_FAIL;
    }
    OsPlatUsbScanPipeConfiguration pipeconfiguration{};
    uint32_t u32Returned = 0;
    if (OsPlatUsbScanIoControl(pfileControl, OS_PLATUSBSCAN_GETPIPECONFIGURATION, &pipeconfiguration,
                               sizeof(pipeconfiguration), &u32Returned) != OS_STS_SUCCESS) {
        OS_LOG(OS_LOGLEVEL_ERROR, "DeviceIoControl(IOCTL_GET_PIPE_CONFIGURATION) failed...<%s>", p->m_szPipePath);
        OsPlatUsbScanClose(pfileControl);
        return OS_STS_FAIL;
    }
    uint32_t u32Pipes = pipeconfiguration.u32NumberOfPipes;
    OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "event>>> DeviceIoControl(IOCTL_GET_PIPE_CONFIGURATION)...%u", u32Pipes);
    // At most OS_PLATUSBSCAN_PIPES entries are read, whatever the device reports.
    u32Pipes = u32Pipes < OS_PLATUSBSCAN_PIPES ? u32Pipes : OS_PLATUSBSCAN_PIPES;
    bool blOk = true;
    // A pipe that fails to open stops the scan.
    for (uint32_t u32Pipe = 0; u32Pipe < u32Pipes && blOk; u32Pipe++) {
        uint8_t u8Address = pipeconfiguration.aPipeInfo[u32Pipe].u8EndpointAddress;
        // An IN endpoint carries the 0x80 bit, so endpoint 2 is found at address 0x82; the first
        // matching pipe in each direction is taken.
        if (u8Address == u32In + kEndpointIn && p->m_pfileBulkinterrupt == nullptr) {
            blOk = OpenPipe(p, u32Pipe, "bulkinterrupt", &p->m_pfileBulkinterrupt);
        } else if (u8Address == u32Out && p->m_pfileBulkoutinterrupt == nullptr) {
            blOk = OpenPipe(p, u32Pipe, "bulkoutinterrupt", &p->m_pfileBulkoutinterrupt);
        }
    }
    if (blOk) {
        // Time-outs are set only when every open succeeded.
        SetTimeouts(pfileControl);
    }
    OsPlatUsbScanClose(pfileControl);
    if (blOk && p->m_pfileBulkinterrupt != nullptr && p->m_pfileBulkoutinterrupt != nullptr) {
        return OS_STS_SUCCESS;
    }
    // An open failure has already been logged, so only a missing pipe is logged here.
    if (blOk) {
        OS_LOG(OS_LOGLEVEL_ERROR, "Missing one or more pipes...");
    }
    // Closes whichever pipe did open.
    UsbClose();
    return OS_STS_FAIL;
}

// Closes both pipes, then the read request and its event, and drops every partial-frame record, so
// the next stream starts at a frame's beginning.
void COsUsbHttp::UsbClose()
{
    COsUsbHttpImpl *p = m_posusbhttpimpl;
    if (p == nullptr) {
        return;
    }
    // Closing a pipe ends what is pending on it before the records go.
    OsPlatUsbScanClose(p->m_pfileBulkinterrupt);
    OsPlatUsbScanClose(p->m_pfileBulkoutinterrupt);
    p->m_pfileBulkinterrupt = nullptr;
    p->m_pfileBulkoutinterrupt = nullptr;
    OsPlatUsbScanRequestClose(p->m_prequestRead);
    OsPlatHandleClose(p->m_hReadEvent);
    p->m_prequestRead = nullptr;
    p->m_hReadEvent = nullptr;
    p->m_u32FrameSkip = 0;
    p->m_u32FrameLengthHave = 0;
    p->m_u8FrameOwed = 0;
}

namespace {

// Bytes drained belong to the frame begun first: they complete its length,
// whose tail is then to skip, and count off that tail.
void CountDrained(COsUsbHttpImpl *a_p, const uint8_t *a_pu8, uint32_t a_u32Count)
{
    uint32_t u32Used = 0;
    if (a_p->m_u32FrameLengthHave > 0) {
        u32Used = std::min<uint32_t>(a_u32Count, sizeof(uint32_t) - a_p->m_u32FrameLengthHave);
        memcpy(a_p->m_au8FrameLength + a_p->m_u32FrameLengthHave, a_pu8, u32Used);
        a_p->m_u32FrameLengthHave += u32Used;
    }
    // A complete length sets the skip to the rest of its frame; a length out of range skips
    // nothing.
    if (a_p->m_u32FrameLengthHave == sizeof(uint32_t)) {
        uint32_t u32Length = OsMemGetLe(a_p->m_au8FrameLength, sizeof(uint32_t));
        a_p->m_u32FrameSkip = OsUsbHttpFrameLengthOk(u32Length) ? u32Length - sizeof(uint32_t) : 0;
        a_p->m_u32FrameLengthHave = 0;
    }
    // The remaining bytes count off the skip, which never goes below 0. Example: with 2 length
    // bytes had and 10 drained for a length of 20, 2 bytes finish the length, the skip becomes 16,
    // and the other 8 leave 8.
    a_p->m_u32FrameSkip -= std::min(a_u32Count - u32Used, a_p->m_u32FrameSkip);
}

} // namespace

void COsUsbHttp::DrainUsb()
{
    COsUsbHttpImpl *p = m_posusbhttpimpl;
    // Drains only on the Monitor thread with the bulk-in pipe open; otherwise it does nothing.
    if (p == nullptr || p->m_pfileBulkinterrupt == nullptr || !IsMonitorThread(p)) {
        return;
    }
    OsPlatHandle *hEvent = nullptr;
    OsPlatUsbScanRequest *prequest = nullptr;
    // Uses a request and an event of its own, not m_prequestRead.
    if (OsPlatHandleCreateEvent(0, 0, &hEvent) != OS_STS_SUCCESS ||
        OsPlatUsbScanRequestCreate(hEvent, &prequest) != OS_STS_SUCCESS) {
        OsPlatHandleClose(hEvent);
        return;
    }
    // Each round reads up to sizeof(m_au8Drain) bytes.
    for (int32_t lRound = 0; lRound < kDrainRounds; lRound++) {
        uint32_t u32Count = 0;
        uint32_t u32Error =
            OsPlatUsbScanRead(p->m_pfileBulkinterrupt, prequest, p->m_au8Drain, sizeof(p->m_au8Drain), &u32Count);
        EOSSTS eossts = OS_STS_SUCCESS;
        if (u32Error == OS_PLATUSBSCAN_ERROR_PENDING) {
            // A zero wait: only data already there counts.
            eossts = OsPlatHandleWait(hEvent, 0);
            if (eossts != OS_STS_SUCCESS && eossts != OS_STS_TIMEOUT) {
                OS_LOG(OS_LOGLEVEL_ERROR, "event>>> draining <abandoned>");
            }
            // Nothing more is waiting: what the cancel leaves is dropped too.
            OsPlatUsbScanCancel(p->m_pfileBulkinterrupt, prequest);
            u32Error = OsPlatUsbScanResult(prequest, &u32Count);
        }
        // Every round's bytes update the frame records, so the stream stays in step after the
        // drain.
        CountDrained(p, p->m_au8Drain, u32Count);
        // A read that had to wait, failed or gave nothing ends the drain.
        if (eossts != OS_STS_SUCCESS) {
            break;
        }
        if (u32Error != 0) {
            OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "usb>>> DrainUsb: cancelio on m_hBulkinterrupt...");
            break;
        }
        if (u32Count == 0) {
            break;
        }
    }
    OsPlatUsbScanRequestClose(prequest);
    OsPlatHandleClose(hEvent);
}
