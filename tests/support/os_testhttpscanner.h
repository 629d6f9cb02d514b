// A scanner's HTTP event interface for tests, written on plain sockets,
// OpenSSL and the usbscan back-end contract, so that it checks the event
// channel's requests rather than sharing their code.
//
// OsTestHttpScanner holds the endpoint logic both faces share: scripts per
// endpoint, the registration state, the sequence numbers it hands out,
// pushed events and the transcript. Its faces carry the requests:
//   OsTestHttpScannerNet  HTTP/1.1 on 127.0.0.x, port 0, plain or TLS, a
//                         thread per connection, keep-alive;
//   OsTestHttpScannerUsb  a usbscan back end answering a device file and its
//                         pipe files: requests are 8-byte frames written on
//                         the bulk OUT pipe, replies are frames read from
//                         the bulk IN pipe ("Status: NNN" header line).
//
// Endpoints (the path without its leading "/", on USB behind "http://usb/"):
//   Register  POST api/scanner/event           body: SetOcpButtons JSON
//   Delete    DELETE api/scanner/event?PCID=..
//   Poll      GET api/scanner/event?PCID=..&EventSeqNum=..&Timeout=..&LP
//   Settings  GET api/config/settings
//   Status    GET api/scanner/status
// Each endpoint takes the answers of its script in order, the last one
// repeating; unscripted, Register answers 200 {"EventSeqNum":"1"}, Poll
// waits for an event, the others answer 200 "{}". Unknown endpoints answer
// 404.
//
// Sequence numbers: every 200 reply whose body carries a decimal
// "EventSeqNum" (also inside "Registered") makes it the last one handed
// out; "skip" leaves it. A Register request restarts it at 0, as the client
// does. A pushed event answers {"EventSeqNum":"<last + 1>","Event":"<e>"}.
// The registration holds from a 200 Register reply with an EventSeqNum
// until a 200 Delete.
//
// Transcript lines: "<face> > <METHOD> <path>[?query] [body]" per request,
// "<face> < <status> <body>" per reply (bodies cut at 512 bytes),
// "<face> < stall", "<face> < drop", "net < reset", "net < refuse" (before its reply),
// "event pushed <e>", "usb open <name>", "usb close <name>", USB controls
// as "usb control ...", and
// "VIOLATION <face> <what>" for what a scanner refuses: a malformed
// request line or frame, a frame kind that does not match the method, a
// Host that is not "USB" on USB, a request written on USB while another
// is unanswered (a waiting poll does not count: the channel sends its
// requests beside it, and a new poll replaces it), a poll before any
// registration, an EventSeqNum that is
// not the last one handed out, a Delete or Poll without the registered
// PCID, a Register body that is no JSON object or lacks "EventType":
// "SetOcpButtons", "PCID" or "EventSeqNum", an unknown endpoint.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "os_testtls.h"
#include "usbscan.h"

enum class OsTestHttpEndpoint { Register, Delete, Poll, Settings, Status, Unknown };
constexpr size_t kOsTestHttpEndpoints = 6;

// The reply text cap of the client, and the frame cap that follows from it.
constexpr uint32_t kOsTestHttpReplyCap = 2097151;
constexpr uint32_t kOsTestHttpFrameCap = kOsTestHttpReplyCap + 8;

struct OsTestHttpAnswer {
    enum class Kind {
        Reply, // uStatus and szBody
        Event, // a pushed event, or 408 when none comes within the poll's wait
        Stall, // never answers
        Drop,  // network: closes the connection; USB: the device goes (error 31)
        Reset, // network: resets the connection; USB: as Drop
        Refuse, // network: stops listening, replies as Reply and closes the connection; new ones are
                // refused until Listen(). USB: as Drop
        Total, // USB: a frame header claiming u32Total, then the reply text
    };
    Kind kind = Kind::Reply;
    unsigned uStatus = 200;
    std::string szBody;
    uint32_t u32Times = 1;   // requests this entry answers before the next
    uint32_t u32DelayMs = 0; // the answer goes out after this wait
    uint32_t u32Total = 0;   // Reply on USB: pad the body so the frame is this long
    uint8_t u8Kind = 0;      // USB: the reply's kind byte, 0 for the request's
};

OsTestHttpAnswer OsTestHttpAnswerReply(unsigned a_uStatus, const std::string &a_szBody = "", uint32_t a_u32Times = 1);
OsTestHttpAnswer OsTestHttpAnswerOf(OsTestHttpAnswer::Kind a_kind, uint32_t a_u32Times = 1);

// A USB frame: the 8-byte header (total, kind, three zero bytes) and the text.
std::string OsTestHttpFrame(uint8_t a_u8Kind, const std::string &a_szText, uint32_t a_u32Total = 0);

// Scanner self-descriptions for "api/config/settings" and "api/scanner/status".
enum class OsTestHttpStatusDoc {
    Serial,    // a full "SystemStatus" with a serial number
    NoSerial,  // the same without "SerialNum"
    Escapes,   // values with quotes, backslashes, "]]>" and percent escapes
    Malformed, // cut off inside the object
};
std::string OsTestHttpStatusJson(OsTestHttpStatusDoc a_doc);

// A parsed request as both faces hand it over.
struct OsTestHttpRequest {
    std::string szMethod;
    std::string szPath;  // without the leading "/" and the query
    std::string szQuery; // without the "?"
    std::string szHost;
    std::string szBody;
    bool blHost = false;
};

class OsTestHttpScanner {
public:
    OsTestHttpScanner() = default;
    OsTestHttpScanner(const OsTestHttpScanner &) = delete;
    OsTestHttpScanner &operator=(const OsTestHttpScanner &) = delete;

    void Script(OsTestHttpEndpoint a_endpoint, const std::vector<OsTestHttpAnswer> &a_vanswer);
    // A button press ("3") or any other Event value ("monitoring"), for the
    // pending poll or the next one.
    void PushEvent(const std::string &a_szEvent);
    // The longest an Event answer waits: the poll's Timeout seconds, never
    // more than this (default 1000 ms), this when the Timeout is 0.
    void SetPollWait(uint32_t a_u32Ms) { m_u32PollWaitMs = a_u32Ms; }

    std::vector<std::string> Transcript();
    std::vector<std::string> Violations();
    uint32_t ViolationCount();
    uint32_t Count(OsTestHttpEndpoint a_endpoint);
    // The last request body of the endpoint, whole.
    std::string LastBody(OsTestHttpEndpoint a_endpoint);
    uint32_t LastSeqNum();
    bool Registered();
    // Bounded waits: true once the endpoint has seen a_u32Count requests, or
    // once a transcript line contains the text.
    bool WaitCount(OsTestHttpEndpoint a_endpoint, uint32_t a_u32Count, uint32_t a_u32Ms = 5000);
    bool WaitLine(const std::string &a_szText, uint32_t a_u32Ms = 5000);

    // For the faces. Classify, check and count a request, and take its answer.
    OsTestHttpAnswer Answer(const char *a_szFace, const OsTestHttpRequest &a_request, OsTestHttpEndpoint *a_pendpoint);
    // Non-blocking: the next pushed event as a reply body.
    bool TakeEvent(std::string *a_pszBody);
    // Waits until an event comes (true, its body), the deadline passes or
    // *a_pblStop is set.
    bool WaitEvent(std::chrono::steady_clock::time_point a_tpUntil, const std::atomic<bool> *a_pblStop,
                   std::string *a_pszBody);
    // How long an Event answer to this poll waits.
    uint32_t PollWaitMs(const OsTestHttpRequest &a_request);
    // Records a reply as sent: transcript line and sequence number.
    void Replied(const char *a_szFace, OsTestHttpEndpoint a_endpoint, unsigned a_uStatus, const std::string &a_szBody);
    void Note(const std::string &a_szLine);
    void Violation(const char *a_szFace, const std::string &a_szWhat);

private:
    void CheckRequest(const char *a_szFace, OsTestHttpEndpoint a_endpoint, const OsTestHttpRequest &a_request);
    void NoteLocked(const std::string &a_szLine);
    void ViolationLocked(const char *a_szFace, const std::string &a_szWhat);

    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::array<std::vector<OsTestHttpAnswer>, kOsTestHttpEndpoints> m_avanswer;
    std::array<size_t, kOsTestHttpEndpoints> m_asizetNext{};
    std::array<uint32_t, kOsTestHttpEndpoints> m_au32Taken{};
    std::array<uint32_t, kOsTestHttpEndpoints> m_au32Count{};
    std::array<std::string, kOsTestHttpEndpoints> m_aszLastBody;
    std::deque<std::string> m_dqszEvents;
    std::vector<std::string> m_vszTranscript;
    uint32_t m_u32Violations = 0;
    uint32_t m_u32SeqNum = 0;
    bool m_blRegistered = false;
    bool m_blEverRegistered = false;
    std::string m_szPcid;
    std::string m_szPendingPcid;
    std::atomic<uint32_t> m_u32PollWaitMs{1000};
};

// The network face. a_szAddress is a loopback address (127.0.0.x);
// a_pcert null serves plain HTTP.
class OsTestHttpScannerNet {
public:
    OsTestHttpScannerNet(OsTestHttpScanner &a_scanner, const char *a_szAddress = "127.0.0.1",
                         const OsTestCert *a_pcert = nullptr);
    ~OsTestHttpScannerNet();
    OsTestHttpScannerNet(const OsTestHttpScannerNet &) = delete;
    OsTestHttpScannerNet &operator=(const OsTestHttpScannerNet &) = delete;

    uint16_t Port() const { return m_u16Port; }
    // Takes connections again on the same port after a Refuse answer.
    void Listen();
    // Connections taken so far.
    uint32_t Connections() const { return m_u32Connections; }

private:
    struct Connection;
    void Run();
    void Serve(int a_hSocket);
    bool ServeRequest(Connection &a_connection, const OsTestHttpRequest &a_request);
    void CloseListen();

    OsTestHttpScanner &m_scanner;
    SSL_CTX *m_pctx = nullptr;
    // The listening socket goes and comes back under this lock.
    std::mutex m_mutexListen;
    int m_hListen = -1;
    std::string m_szAddress;
    uint16_t m_u16Port = 0;
    std::atomic<bool> m_blStop{false};
    std::atomic<uint32_t> m_u32Connections{0};
    std::mutex m_mutexThreads;
    std::vector<std::thread> m_vthread;
    std::thread m_threadAccept;
};

// The USB face: installed as the usbscan back end while it lives (one at a
// time). The device file is "\\.\Usbscan<number>"; its pipe files follow
// the pipe configuration, by default bulk OUT 0x03 as pipe 0 and bulk IN
// 0x83 as pipe 1. Every request completes from the face's own thread; a
// cancel ends a pending one with 995.
class OsTestHttpScannerUsb {
public:
    explicit OsTestHttpScannerUsb(OsTestHttpScanner &a_scanner, uint32_t a_u32Number = 1, uint8_t a_u8Out = 0x03,
                                  uint8_t a_u8In = 0x83);
    ~OsTestHttpScannerUsb();
    OsTestHttpScannerUsb(const OsTestHttpScannerUsb &) = delete;
    OsTestHttpScannerUsb &operator=(const OsTestHttpScannerUsb &) = delete;

    std::string DeviceName() const;
    // Replaces the pipe configuration the device answers.
    void SetPipes(const std::vector<OsPlatUsbScanPipeInformation> &a_vpipe);
    // Each read on the IN pipe gets at most this many bytes (0: no limit).
    void SetReadLimit(uint32_t a_u32Bytes);
    // Queues raw bytes on the IN pipe (an unasked frame, a broken one).
    void Send(const std::string &a_szBytes);
    // How the endpoint's answers wait, once due: until the client reads the
    // IN pipe after the request (a client that writes its next request
    // before it reads for this answer is caught with this one unanswered),
    // or until the test releases them.
    enum class Hold : uint8_t { None, UntilRead, UntilReleased };
    void HoldAnswers(OsTestHttpEndpoint a_endpoint, Hold a_hold = Hold::UntilRead);
    // Lets every held answer go; none is held after.
    void ReleaseAnswers();
    // Reply bytes no read has taken yet, on the IN pipe or still to go out.
    size_t Unread();
    // The device goes: pending requests end with 31, opens fail.
    void Gone();
    // The time-outs the last SET_TIMEOUT set; false while none was.
    bool Timeouts(USBSCAN_TIMEOUT *a_ptimeout);
    uint32_t OpenFiles();

    // For the back-end functions.
    struct File;
    struct Pending;
    EOSSTS Open(const char *a_szName, void **a_ppvHandle);
    EOSSTS IoControl(File *a_pfile, uint32_t a_u32Code, const void *a_pvIn, uint32_t a_u32In, void *a_pvOut,
                     uint32_t a_u32Out, uint32_t *a_pu32Returned);
    void Close(File *a_pfile);
    uint32_t Submit(File *a_pfile, const OsPlatUsbScanTransfer *a_ptransfer, OsPlatUsbScanRequest *a_prequest);
    void Cancel(OsPlatUsbScanRequest *a_prequest);

private:
    struct Due;
    struct Completion {
        OsPlatUsbScanRequest *prequest;
        uint32_t u32Count;
        uint32_t u32Error;
    };
    using Completions = std::vector<Completion>;
    void Run();
    void Step(Completions *a_pcompletions);
    void TakeFrames();
    void HandleFrame(uint8_t a_u8Kind, const std::string &a_szText);
    void Queue(const OsTestHttpAnswer &a_answer, OsTestHttpEndpoint a_endpoint, uint8_t a_u8Kind, bool a_blSolicited,
               uint32_t a_u32PollMs);
    EOSSTS Control(File *a_pfile, uint32_t a_u32Code, const void *a_pvIn, uint32_t a_u32In, void *a_pvOut,
                   uint32_t a_u32Out, uint32_t *a_pu32Returned);

    OsTestHttpScanner &m_scanner;
    uint32_t m_u32Number;
    uint8_t m_u8Out;
    uint8_t m_u8In;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<OsPlatUsbScanPipeInformation> m_vpipe;
    std::deque<std::unique_ptr<Pending>> m_dqpending;
    std::vector<std::unique_ptr<Due>> m_vdue;
    std::string m_szIn;
    std::string m_szOut;
    uint32_t m_u32ReadLimit = 0;
    uint32_t m_u32Files = 0;
    bool m_blGone = false;
    bool m_blStop = false;
    // The solicited request written and not answered yet, and the poll
    // waiting for an event.
    bool m_blOutstanding = false;
    bool m_blPolling = false;
    uint8_t m_u8PollKind = 'E';
    std::chrono::steady_clock::time_point m_tpPollUntil;
    bool m_blTimeouts = false;
    USBSCAN_TIMEOUT m_timeouts = {};
    std::array<Hold, kOsTestHttpEndpoints> m_ahold{};
    std::thread m_thread;
};
