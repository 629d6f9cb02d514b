/*
 * Plays the scanner's side of a set of loopback TCP channels, with one listener per pipe. An
 * accept thread starts a Serve thread for each connection, and each first runs the echo handshake.
 * After that, lock pipes parse lock and unlock task documents and reply from m_lockScript, while
 * data pipes echo every frame back unless a step from m_astepScript says otherwise. A frame is the
 * little-endian header written by OsTestScannerEncode followed by the payload. Every event goes
 * into the transcript under m_mutex, breaches of the protocol as lines starting with "VIOLATION",
 * and the destructor stops all threads through m_blStop.
 */
#include "os_testscannerpeer.h"

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Poll slice: every wait is cut into pieces of this length so that m_blStop is noticed within one.
constexpr int kSliceMs = 20;
// A token or frame under way must go on within this.
constexpr int kProgressMs = 5000;
// A connection with no traffic for this long is closed as idle.
constexpr int kIdleMs = 60000;
constexpr int kSplitPauseMs = 200;
// The longest echo token accepted, in digits.
constexpr size_t kTokenMax = 32;
// A declared payload above 64 MiB is a violation and closes the connection before anything is
// allocated.
constexpr size_t kPayloadMax = 64 * 1024 * 1024;
// Only the first 64 KiB of each payload is kept for Received().
constexpr size_t kKeptMax = 64 * 1024;
// The exact size a Full1024 lock reply is brought to.
constexpr size_t kReplyFull = 1024;
// The first byte of a TLS handshake record. Seen as a connection's first byte, it means the client
// tried TLS.
constexpr uint8_t kTlsHandshake = 0x16;

// Indexed by the numeric value of OsTestScannerPipe, so this order must follow the enum's order.
constexpr const char *kPipeNames[kOsTestScannerPipes] = {
    "lockin", "lockout", "control", "bulkin", "bulkout", "imagefront", "imagerear",
    "mgrin",  "mgrout",  "bulkinterrupt", "interrupt", "bulkoutinterrupt"};

bool IsLockPipe(OsTestScannerPipe a_pipe)
{
    return a_pipe == OsTestScannerPipe::LockIn || a_pipe == OsTestScannerPipe::LockOut;
}

// Writes the least significant byte first: 0x01020304 over 4 bytes gives 04 03 02 01.
void PutLe(std::string *a_psz, uint64_t a_u64, int a_lBytes)
{
    for (int i = 0; i < a_lBytes; ++i) {
        a_psz->push_back(static_cast<char>((a_u64 >> (8 * i)) & 0xff));
    }
}

// Reads from the last byte down, undoing PutLe: bytes 04 03 02 01 give 0x01020304.
uint32_t GetLe(const uint8_t *a_pu8, int a_lBytes)
{
    uint32_t u32 = 0;
    for (int i = a_lBytes - 1; i >= 0; --i) {
        u32 = (u32 << 8) | a_pu8[i];
    }
    return u32;
}

// Fills only the total and the lock id; version, header length and reserved keep the struct's
// defaults. A 10-byte payload gives a total of 10 plus the header size.
OsTestScannerHeader PeerHeader(const std::string &a_szPayload, uint32_t a_u32LockId)
{
    OsTestScannerHeader header;
    header.u32Total = static_cast<uint32_t>(a_szPayload.size() + kOsTestScannerHeaderSize);
    header.u32LockId = a_u32LockId;
    return header;
}

// The transcript form of a header, where "<" marks a received frame and ">" a sent one.
std::string HeaderLine(const char *a_szDirection, const OsTestScannerHeader &a_header)
{
    return std::string(a_szDirection) + " total=" + std::to_string(a_header.u32Total) +
           " version=" + std::to_string(a_header.u16Version) + " header=" + std::to_string(a_header.u16HeaderLength) +
           " lockid=" + std::to_string(a_header.u32LockId);
}

// Each chunk must become writable within kProgressMs. MSG_NOSIGNAL makes a closed peer give an
// error return instead of raising SIGPIPE.
bool SendAll(int a_hSocket, const char *a_pch, size_t a_sizet)
{
    for (size_t sizetAt = 0; sizetAt < a_sizet;) {
        pollfd pfd{a_hSocket, POLLOUT, 0};
        if (poll(&pfd, 1, kProgressMs) != 1) {
            return false;
        }
        ssize_t sSent = send(a_hSocket, a_pch + sizetAt, a_sizet - sizetAt, MSG_NOSIGNAL);
        if (sSent <= 0) {
            return false;
        }
        sizetAt += static_cast<size_t>(sSent);
    }
    return true;
}

bool AllDigits(const std::string &a_sz)
{
    return !a_sz.empty() && std::all_of(a_sz.begin(), a_sz.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
}

// The text between the element's tags, inside a_szIn; npos when missing.
size_t ElementAt(const std::string &a_szIn, const std::string &a_szName, size_t a_sizetFrom, std::string *a_pszValue)
{
    // Finds the first opening tag at or after a_sizetFrom, then the first matching close tag after
    // it. When the opening tag is missing, the close search is skipped.
    size_t sizetOpen = a_szIn.find("<" + a_szName + ">", a_sizetFrom);
    size_t sizetValue = sizetOpen + a_szName.size() + 2;
    size_t sizetClose = sizetOpen == std::string::npos ? std::string::npos : a_szIn.find("</" + a_szName + ">", sizetValue);
    if (sizetClose == std::string::npos) {
        return std::string::npos;
    }
    *a_pszValue = a_szIn.substr(sizetValue, sizetClose - sizetValue);
    // Answers the opening tag's position; on a miss the value is left untouched.
    return sizetOpen;
}

// "lock", "unlock", or "" for a payload that is no well-formed lock task.
std::string LockRequestKind(const std::string &a_szPayload)
{
    std::string sz = a_szPayload;
    // Trailing NULs, newlines and spaces are dropped first, so a NUL-terminated request still ends
    // in </task>.
    while (!sz.empty() && (sz.back() == '\0' || sz.back() == '\n' || sz.back() == ' ')) {
        sz.pop_back();
    }
    const std::string szEnd = "</task>";
    // A well-formed task starts with "<task ", ends with "</task>" and has no NUL inside.
    bool blTask = sz.find('\0') == std::string::npos && sz.rfind("<task ", 0) == 0 && sz.size() >= szEnd.size() &&
                  sz.compare(sz.size() - szEnd.size(), szEnd.size(), szEnd) == 0;
    std::string szLock;
    std::string szUnlock;
    bool blLock = ElementAt(sz, "resourcelock", 0, &szLock) != std::string::npos;
    bool blUnlock = ElementAt(sz, "resourceunlock", 0, &szUnlock) != std::string::npos;
    // Exactly one of resourcelock and resourceunlock must be present; having both or neither means
    // it is no lock task.
    if (!blTask || blLock == blUnlock) {
        return "";
    }
    std::string szValue;
    if (blLock) {
        // A lock needs userid and pcid inside resourcelock; their values are not checked.
        bool blFields = ElementAt(szLock, "userid", 0, &szValue) != std::string::npos &&
                        ElementAt(szLock, "pcid", 0, &szValue) != std::string::npos;
        return blFields ? "lock" : "";
    }
    // An unlock needs a lockid made only of digits: <lockid>7</lockid> gives "unlock", while
    // <lockid>x</lockid> gives "".
    return ElementAt(szUnlock, "lockid", 0, &szValue) != std::string::npos && AllDigits(szValue) ? "unlock" : "";
}

// The answer's task document: ports only for a lock request.
std::string LockReplyDocument(const OsTestLockReply &a_reply, bool a_blLock,
                              const std::array<uint16_t, kOsTestScannerPipes> &a_au16Port)
{
    const std::string szElement = a_blLock ? "resourcelock" : "resourceunlock";
    std::string szDoc = "<task id='0' reply='0'>\n\t<" + szElement + ">\n\t\t<status>" + a_reply.szStatus + "</status>\n";
    // The lock id is written only with a success status.
    if (a_reply.szStatus == "success") {
        szDoc += "\t\t<lockid>" + std::to_string(a_reply.u32LockId) + "</lockid>\n";
    }
    if (a_reply.szStatus == "waking") {
        szDoc += "\t\t<wakingcount>" + std::to_string(a_reply.lWakingCount) + "</wakingcount>\n\t\t<wakingmax>" +
                 std::to_string(a_reply.lWakingMax) + "</wakingmax>\n";
    }
    // The ids appear when either is nonzero, each as four hex digits: a vid of 0x4f9 gives
    // <vid>04f9</vid>.
    if (a_reply.u16Vid != 0 || a_reply.u16Pid != 0) {
        char szIds[64];
        snprintf(szIds, sizeof(szIds), "\t\t<vid>%04x</vid>\n\t\t<pid>%04x</pid>\n", a_reply.u16Vid, a_reply.u16Pid);
        szDoc += szIds;
    }
    if (a_reply.blInquiry && a_blLock) {
        std::vector<OsTestScannerPipe> vpipe = a_reply.vpipePorts;
        // With no pipes listed, every pipe from Control to the last is offered. The lock pipes are
        // removed in either case.
        for (size_t i = static_cast<size_t>(OsTestScannerPipe::Control);
             a_reply.vpipePorts.empty() && i < kOsTestScannerPipes; ++i) {
            vpipe.push_back(static_cast<OsTestScannerPipe>(i));
        }
        vpipe.erase(std::remove_if(vpipe.begin(), vpipe.end(), IsLockPipe), vpipe.end());
        szDoc += "\t\t<reportinquiry>\n";
        for (OsTestScannerPipe pipe : vpipe) {
            OsTestScannerPipe pipePort = pipe;
            // A shared-port pair makes this pipe advertise another pipe's port. When several pairs
            // name the same pipe, the last one wins.
            for (const auto &pair : a_reply.vpairSharedPort) {
                pipePort = pair.first == pipe ? pair.second : pipePort;
            }
            szDoc += std::string("\t\t\t<") + OsTestScannerPipeName(pipe) + ">" +
                     std::to_string(a_au16Port[static_cast<size_t>(pipePort)]) + "</" + OsTestScannerPipeName(pipe) +
                     ">\n";
        }
        szDoc += "\t\t\t<readtimeout>" + std::to_string(a_reply.lReadTimeoutS) + "</readtimeout>\n\t\t</reportinquiry>\n";
    }
    szDoc += "\t</" + szElement + ">\n</task>\n";
    // Full1024 brings the document to exactly 1024 bytes, padding with spaces or cutting it short.
    // Every other reply ends with a NUL instead.
    if (a_reply.kind == OsTestLockReply::Kind::Full1024) {
        szDoc.resize(kReplyFull, ' ');
    } else {
        szDoc.push_back('\0');
    }
    return szDoc;
}

} // namespace

const char *OsTestScannerPipeName(OsTestScannerPipe a_pipe)
{
    return kPipeNames[static_cast<size_t>(a_pipe)];
}

// Writes the 16-byte header field by field, little-endian (total, version, header length,
// reserved, lock id), then appends the payload.
std::string OsTestScannerEncode(const OsTestScannerHeader &a_header, const std::string &a_szPayload)
{
    std::string sz;
    PutLe(&sz, a_header.u32Total, 4);
    PutLe(&sz, a_header.u16Version, 2);
    PutLe(&sz, a_header.u16HeaderLength, 2);
    PutLe(&sz, a_header.u32Reserved, 4);
    PutLe(&sz, a_header.u32LockId, 4);
    return sz + a_szPayload;
}

std::string OsTestScannerFrame(const std::string &a_szPayload, uint32_t a_u32LockId)
{
    return OsTestScannerEncode(PeerHeader(a_szPayload, a_u32LockId), a_szPayload);
}

// Reads the same 16 bytes at the offsets where Encode writes them, so a_pvHeader must hold at
// least that many.
OsTestScannerHeader OsTestScannerDecode(const void *a_pvHeader)
{
    const uint8_t *pu8 = static_cast<const uint8_t *>(a_pvHeader);
    OsTestScannerHeader header;
    header.u32Total = GetLe(pu8, 4);
    header.u16Version = static_cast<uint16_t>(GetLe(pu8 + 4, 2));
    header.u16HeaderLength = static_cast<uint16_t>(GetLe(pu8 + 6, 2));
    header.u32Reserved = GetLe(pu8 + 8, 4);
    header.u32LockId = GetLe(pu8 + 12, 4);
    return header;
}

OsTestScannerPeer::OsTestScannerPeer()
{
    m_ahListen.fill(-1);
    // Non-blocking, so TakeLockCommand can drain it without stalling when no wake is pending.
    m_hWake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    m_blReady = m_hWake >= 0;
    // Binding to port 0 lets the kernel pick a free loopback port, which getsockname then reads
    // back. The loop stops at the first failure, leaving m_blReady false and starting no accept
    // thread.
    for (size_t i = 0; i < kOsTestScannerPipes && m_blReady; ++i) {
        m_ahListen[i] = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t socklen = sizeof(addr);
        m_blReady = m_ahListen[i] >= 0 && bind(m_ahListen[i], reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) == 0 &&
                    listen(m_ahListen[i], 8) == 0 &&
                    getsockname(m_ahListen[i], reinterpret_cast<sockaddr *>(&addr), &socklen) == 0;
        m_au16Port[i] = ntohs(addr.sin_port);
    }
    if (m_blReady) {
        m_threadAccept = std::thread([this] { Accept(); });
    }
}

OsTestScannerPeer::~OsTestScannerPeer()
{
    // Every wait loop checks m_blStop between slices, so the threads below wind down and can be
    // joined.
    m_blStop = true;
    if (m_threadAccept.joinable()) {
        m_threadAccept.join();
    }
    // The acceptor is gone, so the list no longer grows.
    for (std::thread &thread : m_vthreadServe) {
        thread.join();
    }
    // The listeners are closed only after every thread has been joined, since Accept polls them.
    for (int hListen : m_ahListen) {
        if (hListen >= 0) {
            close(hListen);
        }
    }
    if (m_hWake >= 0) {
        close(m_hWake);
    }
}

uint16_t OsTestScannerPeer::Port(OsTestScannerPipe a_pipe) const
{
    return m_au16Port[static_cast<size_t>(a_pipe)];
}

void OsTestScannerPeer::SetEchoDefault(OsTestEcho a_echo)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_echoDefault = a_echo;
}

void OsTestScannerPeer::ScriptEcho(OsTestScannerPipe a_pipe, OsTestEcho a_echo)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_aechoScript[static_cast<size_t>(a_pipe)].push_back(a_echo);
}

void OsTestScannerPeer::ScriptLock(const OsTestLockReply &a_reply)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_lockScript.push_back(a_reply);
}

void OsTestScannerPeer::ScriptData(OsTestScannerPipe a_pipe, const OsTestDataStep &a_step)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_astepScript[static_cast<size_t>(a_pipe)].push_back(a_step);
}

int OsTestScannerPeer::Connections(OsTestScannerPipe a_pipe) const
{
    return m_alConnections[static_cast<size_t>(a_pipe)].load();
}

std::vector<std::string> OsTestScannerPeer::Transcript()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_vszTranscript;
}

std::vector<std::string> OsTestScannerPeer::Violations()
{
    std::vector<std::string> vsz;
    for (const std::string &sz : Transcript()) {
        if (sz.rfind("VIOLATION", 0) == 0) {
            vsz.push_back(sz);
        }
    }
    return vsz;
}

std::vector<std::string> OsTestScannerPeer::Received(OsTestScannerPipe a_pipe)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_avszReceived[static_cast<size_t>(a_pipe)];
}

bool OsTestScannerPeer::AwaitConnections(OsTestScannerPipe a_pipe, int a_lCount, int a_lWaitMs) const
{
    // The count is checked every kSliceMs, and the deadline test comes after each check, so a
    // count reached in the last slice still counts.
    for (int lWaited = 0; Connections(a_pipe) < a_lCount; lWaited += kSliceMs) {
        if (lWaited > a_lWaitMs) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(kSliceMs));
    }
    return true;
}

bool OsTestScannerPeer::AwaitLine(const std::string &a_szText, int a_lWaitMs)
{
    // Matches a_szText anywhere inside any transcript line, VIOLATION lines included.
    for (int lWaited = 0; lWaited <= a_lWaitMs; lWaited += kSliceMs) {
        for (const std::string &sz : Transcript()) {
            if (sz.find(a_szText) != std::string::npos) {
                return true;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(kSliceMs));
    }
    return false;
}

void OsTestScannerPeer::Note(OsTestScannerPipe a_pipe, const std::string &a_szEvent)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_vszTranscript.push_back(std::string(OsTestScannerPipeName(a_pipe)) + " " + a_szEvent);
}

void OsTestScannerPeer::Violation(OsTestScannerPipe a_pipe, const std::string &a_szWhat)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_vszTranscript.push_back(std::string("VIOLATION ") + OsTestScannerPipeName(a_pipe) + ": " + a_szWhat);
}

bool OsTestScannerPeer::Readable(int a_hSocket, int a_lWaitMs)
{
    // Returns true also on a hangup; the recv that follows then reports end-of-stream.
    for (int lWaited = 0; !m_blStop && lWaited < a_lWaitMs; lWaited += kSliceMs) {
        pollfd pfd{a_hSocket, POLLIN, 0};
        if (poll(&pfd, 1, kSliceMs) == 1) {
            return true;
        }
    }
    return false;
}

bool OsTestScannerPeer::ReadExact(int a_hSocket, void *a_pv, size_t a_sizet)
{
    char *pch = static_cast<char *>(a_pv);
    // Each chunk must arrive within kProgressMs of the one before. A stop, timeout, error or
    // end-of-stream fails the whole read.
    for (size_t sizetAt = 0; sizetAt < a_sizet;) {
        if (!Readable(a_hSocket, kProgressMs)) {
            return false;
        }
        ssize_t sRead = recv(a_hSocket, pch + sizetAt, a_sizet - sizetAt, 0);
        if (sRead <= 0) {
            return false;
        }
        sizetAt += static_cast<size_t>(sRead);
    }
    return true;
}

void OsTestScannerPeer::Accept()
{
    std::array<pollfd, kOsTestScannerPipes> apfd{};
    for (size_t i = 0; i < kOsTestScannerPipes; ++i) {
        apfd[i] = {m_ahListen[i], POLLIN, 0};
    }
    while (!m_blStop) {
        // The short timeout keeps the loop checking m_blStop even while no connection arrives.
        if (poll(apfd.data(), apfd.size(), kSliceMs) <= 0) {
            continue;
        }
        for (size_t i = 0; i < kOsTestScannerPipes; ++i) {
            int hSocket = (apfd[i].revents & POLLIN) != 0 ? accept4(m_ahListen[i], nullptr, nullptr, SOCK_CLOEXEC) : -1;
            if (hSocket < 0) {
                continue;
            }
            OsTestScannerPipe pipe = static_cast<OsTestScannerPipe>(i);
            // Connections are numbered from 1 for each pipe. The number also marks the newest
            // connection: TakeLockCommand and TakeDataStep serve only the connection whose number
            // equals the current count.
            int lCount = ++m_alConnections[i];
            Note(pipe, "accept " + std::to_string(lCount));
            // Only this thread appends to m_vthreadServe, and the destructor joins it before
            // walking the list.
            m_vthreadServe.emplace_back([this, pipe, lCount, hSocket] { Serve(pipe, lCount, hSocket); });
        }
    }
}

void OsTestScannerPeer::Serve(OsTestScannerPipe a_pipe, int a_lConnection, int a_hSocket)
{
    bool blEchoed = false;
    if (a_pipe == OsTestScannerPipe::LockIn) {
        // Answers to an earlier connection's requests are not this one's; cleared
        // before the echo, since a request may be answered right after it.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_lockCommands.clear();
    }
    // Every pipe runs the echo first; only a connection that passes it, or skips it, is served
    // further.
    if (Greet(a_pipe, a_hSocket, &blEchoed)) {
        if (IsLockPipe(a_pipe)) {
            ServeLock(a_pipe, a_lConnection, a_hSocket, blEchoed);
        } else {
            ServeData(a_pipe, a_lConnection, a_hSocket, blEchoed);
        }
    }
    // The socket is closed here, once, however serving ended.
    close(a_hSocket);
    Note(a_pipe, "end " + std::to_string(a_lConnection));
}

// The echo test; false when the connection is to close.
bool OsTestScannerPeer::Greet(OsTestScannerPipe a_pipe, int a_hSocket, bool *a_pblEchoed)
{
    OsTestEcho echo;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::deque<OsTestEcho> &dq = m_aechoScript[static_cast<size_t>(a_pipe)];
        // Each connection uses the next scripted echo mode for its pipe, in order, and falls back
        // to m_echoDefault when none is left.
        echo = dq.empty() ? m_echoDefault : dq.front();
        if (!dq.empty()) {
            dq.pop_front();
        }
    }
    // Skip performs no handshake but counts as echoed, so frames that follow raise no violation.
    if (echo == OsTestEcho::Skip) {
        *a_pblEchoed = true;
        return true;
    }
    // A byte at a time, so that nothing after the zero byte is taken.
    std::string szToken;
    for (char ch = 1; ch != '\0';) {
        // The first byte may take a full idle wait; each later byte must follow within
        // kProgressMs.
        if (!Readable(a_hSocket, szToken.empty() ? kIdleMs : kProgressMs)) {
            Note(a_pipe, m_blStop ? "close stop" : "close token late");
            return false;
        }
        if (recv(a_hSocket, &ch, 1, 0) != 1) {
            Note(a_pipe, szToken.empty() ? "close end-of-stream" : "close token cut short");
            return false;
        }
        if (szToken.empty() && static_cast<uint8_t>(ch) == kTlsHandshake) {
            Note(a_pipe, "close tls");
            return false;
        }
        // A non-digit, or a token grown too long, means the client sent something other than an
        // echo token and is treated as the start of a frame.
        if (ch != '\0' && (ch < '0' || ch > '9' || szToken.size() >= kTokenMax)) {
            Violation(a_pipe, "frame before echo");
            return false;
        }
        szToken.push_back(ch);
    }
    szToken.pop_back();
    Note(a_pipe, "echo " + szToken);
    // An empty token is a violation, yet it is still answered according to the echo mode.
    if (szToken.empty()) {
        Violation(a_pipe, "empty echo token");
    }
    std::string szAnswer = szToken + '\0';
    switch (echo) {
    case OsTestEcho::Close:
        Note(a_pipe, "close without echo");
        return false;
    // Silent carries on without answering and leaves *a_pblEchoed false, so every frame on this
    // connection is flagged as arriving before the echo.
    case OsTestEcho::Silent:
        return true;
    case OsTestEcho::Wrong:
        // Wrong answers the token with a 0 appended: "42" is answered with "420" and a NUL.
        szAnswer = szToken + "0" + '\0';
        break;
    case OsTestEcho::Split: {
        // Example: token "42" gives the 3 bytes "42\0"; the first byte is sent, then after the
        // pause the remaining two.
        size_t sizetHalf = szAnswer.size() / 2;
        if (!SendAll(a_hSocket, szAnswer.data(), sizetHalf)) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(kSplitPauseMs));
        szAnswer.erase(0, sizetHalf);
        break;
    }
    default:
        break;
    }
    *a_pblEchoed = true;
    return SendAll(a_hSocket, szAnswer.data(), szAnswer.size());
}

// One whole frame; false when the connection is to close (noted).
bool OsTestScannerPeer::ReadFrame(OsTestScannerPipe a_pipe, int a_hSocket, bool a_blEchoed, bool *a_pblFirst,
                                  int a_lWaitMs, std::string *a_pszPayload)
{
    uint8_t au8[kOsTestScannerHeaderSize];
    if (!Readable(a_hSocket, a_lWaitMs)) {
        Note(a_pipe, m_blStop ? "close stop" : "close idle");
        return false;
    }
    // Only one byte is read first, so a TLS start can be told apart from a header before waiting
    // for the rest.
    if (recv(a_hSocket, au8, 1, 0) != 1) {
        Note(a_pipe, "close end-of-stream");
        return false;
    }
    // Only a connection's first frame is checked for TLS; later frames may begin with any byte.
    bool blFirst = *a_pblFirst;
    *a_pblFirst = false;
    if (blFirst && au8[0] == kTlsHandshake) {
        Note(a_pipe, "close tls");
        return false;
    }
    if (!ReadExact(a_hSocket, au8 + 1, sizeof(au8) - 1)) {
        Note(a_pipe, "close header cut short");
        return false;
    }
    OsTestScannerHeader header = OsTestScannerDecode(au8);
    Note(a_pipe, HeaderLine("<", header));
    // A frame before the echo, or one with a version other than 1, is only noted; the frame is
    // still read.
    if (!a_blEchoed) {
        Violation(a_pipe, "frame before echo");
    }
    if (header.u16Version != 1) {
        Violation(a_pipe, "version " + std::to_string(header.u16Version));
    }
    // A wrong header length, or a total shorter than the header, leaves the stream impossible to
    // frame, so the connection closes.
    if (header.u16HeaderLength != kOsTestScannerHeaderSize || header.u32Total < kOsTestScannerHeaderSize) {
        Violation(a_pipe, "header length " + std::to_string(header.u16HeaderLength) + " total " +
                              std::to_string(header.u32Total));
        return false;
    }
    size_t sizetPayload = header.u32Total - kOsTestScannerHeaderSize;
    if (sizetPayload > kPayloadMax) {
        Violation(a_pipe, "payload of " + std::to_string(sizetPayload));
        return false;
    }
    a_pszPayload->assign(sizetPayload, '\0');
    if (!ReadExact(a_hSocket, a_pszPayload->data(), sizetPayload)) {
        Note(a_pipe, "close payload cut short");
        return false;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    // Received keeps at most kKeptMax bytes of each payload; the caller still gets the whole
    // payload.
    m_avszReceived[static_cast<size_t>(a_pipe)].push_back(a_pszPayload->substr(0, kKeptMax));
    return true;
}

// a_sizetSplit not 0: the frame goes in two writes, split there.
bool OsTestScannerPeer::SendFrame(OsTestScannerPipe a_pipe, int a_hSocket, const OsTestScannerHeader &a_header,
                                  const std::string &a_szPayload, size_t a_sizetSplit)
{
    std::string szFrame = OsTestScannerEncode(a_header, a_szPayload);
    Note(a_pipe, HeaderLine(">", a_header));
    // A split of 0 sends everything in one go. Otherwise the first a_sizetSplit bytes go, then a
    // kSplitPauseMs pause, then the rest.
    if (a_sizetSplit == 0) {
        return SendAll(a_hSocket, szFrame.data(), szFrame.size());
    }
    if (!SendAll(a_hSocket, szFrame.data(), a_sizetSplit)) {
        return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(kSplitPauseMs));
    return SendAll(a_hSocket, szFrame.data() + a_sizetSplit, szFrame.size() - a_sizetSplit);
}

// A byte at a time, each pause in slices that see the stop.
bool OsTestScannerPeer::SendTrickle(OsTestScannerPipe a_pipe, int a_hSocket, const OsTestScannerHeader &a_header,
                                    const std::string &a_szPayload, int a_lTrickleMs)
{
    std::string szFrame = OsTestScannerEncode(a_header, a_szPayload);
    Note(a_pipe, HeaderLine(">", a_header) + " trickle=" + std::to_string(a_lTrickleMs));
    // A frame of n bytes takes about n × a_lTrickleMs. A stop mid-frame leaves the frame
    // unfinished and returns false.
    for (size_t i = 0; i < szFrame.size() && !m_blStop; ++i) {
        if (!SendAll(a_hSocket, szFrame.data() + i, 1)) {
            return false;
        }
        for (int lSlept = 0; lSlept < a_lTrickleMs && !m_blStop; lSlept += kSliceMs) {
            std::this_thread::sleep_for(std::chrono::milliseconds(kSliceMs));
        }
    }
    return !m_blStop;
}

// The frame's first bytes, then nothing until the client goes; false
// always, since the connection is then to close.
bool OsTestScannerPeer::SendHeld(OsTestScannerPipe a_pipe, int a_hSocket, const OsTestScannerHeader &a_header,
                                 const std::string &a_szPayload, int a_lHoldAfter)
{
    std::string szFrame = OsTestScannerEncode(a_header, a_szPayload);
    // An a_lHoldAfter beyond the frame's length sends the whole frame and then holds.
    size_t sizetHeld = std::min(static_cast<size_t>(a_lHoldAfter), szFrame.size());
    if (!SendAll(a_hSocket, szFrame.data(), sizetHeld)) {
        return false;
    }
    Note(a_pipe, HeaderLine(">", a_header) + " held=" + std::to_string(sizetHeld));
    // POLLRDHUP, or any error that poll reports, shows the client has gone. Otherwise the hold
    // lasts until a stop or kIdleMs.
    for (int lWaited = 0; !m_blStop && lWaited < kIdleMs; lWaited += kSliceMs) {
        pollfd pfd{a_hSocket, POLLRDHUP, 0};
        if (poll(&pfd, 1, kSliceMs) != 0) {
            Note(a_pipe, "close end-of-stream while held");
            return false;
        }
    }
    Note(a_pipe, m_blStop ? "close stop" : "close idle");
    return false;
}

// One transcript line for the whole run; the frame is encoded once, so
// that the sender keeps pace with a reader on loopback.
bool OsTestScannerPeer::SendStream(OsTestScannerPipe a_pipe, int a_hSocket, const OsTestScannerHeader &a_header,
                                   const std::string &a_szPayload, int a_lTimes)
{
    // Sends a_lTimes copies of the same frame back to back, recorded as a single transcript line.
    std::string szFrame = OsTestScannerEncode(a_header, a_szPayload);
    Note(a_pipe, HeaderLine(">", a_header) + " times=" + std::to_string(a_lTimes));
    for (int i = 0; i < a_lTimes && !m_blStop; ++i) {
        if (!SendAll(a_hSocket, szFrame.data(), szFrame.size())) {
            return false;
        }
    }
    return !m_blStop;
}

void OsTestScannerPeer::ServeLock(OsTestScannerPipe a_pipe, int a_lConnection, int a_hSocket, bool a_blEchoed)
{
    bool blFirst = true;
    std::array<pollfd, 2> apfd{pollfd{a_hSocket, POLLIN, 0}, pollfd{m_hWake, POLLIN, 0}};
    for (int lIdle = 0; !m_blStop && lIdle < kIdleMs;) {
        // Only the newest lock-in connection watches the wake descriptor. So answers always leave
        // through it, whichever lock pipe carried the request.
        nfds_t nfds = a_pipe == OsTestScannerPipe::LockIn && a_lConnection == Connections(a_pipe) ? 2 : 1;
        // With nfds of 1, poll leaves the second entry alone, so its old revents are cleared by
        // hand.
        apfd[1].revents = 0;
        if (poll(apfd.data(), nfds, kSliceMs) <= 0) {
            lIdle += kSliceMs;
            continue;
        }
        lIdle = 0;
        LockCommand command;
        // Queued answers are handled before the socket is read, so a pending reply goes out even
        // while a request is waiting.
        if ((apfd[1].revents & POLLIN) != 0 && TakeLockCommand(a_lConnection, &command)) {
            if (command.blDrop) {
                Note(a_pipe, "drop");
                return;
            }
            if (!SendLockAnswer(a_pipe, a_hSocket, command)) {
                return;
            }
        }
        std::string szRequest;
        if ((apfd[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            if (!ReadFrame(a_pipe, a_hSocket, a_blEchoed, &blFirst, kProgressMs, &szRequest)) {
                return;
            }
            // This only queues the answer; the newest lock-in connection's loop sends it, possibly
            // on this same connection.
            Answer(a_pipe, szRequest);
        }
    }
    Note(a_pipe, m_blStop ? "close stop" : "close idle");
}

bool OsTestScannerPeer::SendLockAnswer(OsTestScannerPipe a_pipe, int a_hSocket, const LockCommand &a_command)
{
    OsTestScannerHeader header = PeerHeader(a_command.szPayload, a_command.u32LockId);
    // A hold takes precedence over trickling; with neither set, the frame is sent at once.
    if (a_command.lHoldAfter > 0) {
        return SendHeld(a_pipe, a_hSocket, header, a_command.szPayload, a_command.lHoldAfter);
    }
    if (a_command.lTrickleMs > 0) {
        return SendTrickle(a_pipe, a_hSocket, header, a_command.szPayload, a_command.lTrickleMs);
    }
    return SendFrame(a_pipe, a_hSocket, header, a_command.szPayload);
}

// A lock-in connection that a newer one replaced while it polled leaves the
// answer and the wake to the newer one: a request answered is always the
// newest connection's, since its client connected before it asked.
bool OsTestScannerPeer::TakeLockCommand(int a_lConnection, LockCommand *a_pcommand)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (a_lConnection != Connections(OsTestScannerPipe::LockIn)) {
        return false;
    }
    // Reading the eventfd resets its counter to zero. It is written again below while commands
    // remain, so the next poll wakes for them.
    uint64_t u64;
    (void)!read(m_hWake, &u64, sizeof(u64));
    if (m_lockCommands.empty()) {
        return false;
    }
    *a_pcommand = m_lockCommands.front();
    m_lockCommands.pop_front();
    if (!m_lockCommands.empty()) {
        uint64_t u64One = 1;
        (void)!write(m_hWake, &u64One, sizeof(u64One));
    }
    return true;
}

void OsTestScannerPeer::Answer(OsTestScannerPipe a_pipe, const std::string &a_szRequest)
{
    // A malformed request is a violation and gets no answer at all.
    std::string szKind = LockRequestKind(a_szRequest);
    if (szKind.empty()) {
        Violation(a_pipe, "not a lock document");
        return;
    }
    OsTestLockReply reply;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // A scripted reply is used lTimes times before moving to the next one; with an empty
        // script, the default OsTestLockReply is used.
        if (!m_lockScript.empty()) {
            reply = m_lockScript.front();
            if (--m_lockScript.front().lTimes <= 0) {
                m_lockScript.pop_front();
            }
        }
    }
    Note(a_pipe, szKind + " request answered " +
                     (reply.kind == OsTestLockReply::Kind::Answer ? reply.szStatus
                      : reply.kind == OsTestLockReply::Kind::Full1024 ? "full1024"
                      : reply.kind == OsTestLockReply::Kind::Silence ? "silence"
                                                                     : "drop"));
    // Silence uses up its script entry but queues nothing, so the client gets no reply.
    if (reply.kind == OsTestLockReply::Kind::Silence) {
        return;
    }
    std::string szDoc = LockReplyDocument(reply, szKind == "lock", m_au16Port);
    bool blSuccess = reply.szStatus == "success";
    // A successful lock's id is kept and stamped on every frame the data pipes send from then on;
    // an unlock does not change it.
    if (blSuccess && szKind == "lock") {
        m_u32LockId = reply.u32LockId;
    }
    LockCommand command;
    command.blDrop = reply.kind == OsTestLockReply::Kind::Drop;
    command.szPayload = szDoc;
    // The header carries the lock id only on a success.
    command.u32LockId = blSuccess ? reply.u32LockId : 0;
    command.lTrickleMs = reply.lTrickleMs;
    command.lHoldAfter = reply.lHoldAfter;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_lockCommands.push_back(command);
    }
    // Wakes the poll of the newest lock-in connection.
    uint64_t u64One = 1;
    (void)!write(m_hWake, &u64One, sizeof(u64One));
}

bool OsTestScannerPeer::TakeDataStep(OsTestScannerPipe a_pipe, int a_lConnection, OsTestDataStep *a_pstep)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    std::deque<OsTestDataStep> &dq = m_astepScript[static_cast<size_t>(a_pipe)];
    // Steps belong to the newest connection of the pipe; older connections only echo.
    if (dq.empty() || a_lConnection != Connections(a_pipe)) {
        return false;
    }
    *a_pstep = dq.front();
    dq.pop_front();
    return true;
}

void OsTestScannerPeer::ServeData(OsTestScannerPipe a_pipe, int a_lConnection, int a_hSocket, bool a_blEchoed)
{
    bool blFirst = true;
    for (int lIdle = 0; !m_blStop && lIdle < kIdleMs;) {
        // The script is looked at after the wait, so that a step scripted
        // before a frame was sent takes that frame.
        bool blReadable = Readable(a_hSocket, kSliceMs);
        OsTestDataStep step;
        if (TakeDataStep(a_pipe, a_lConnection, &step)) {
            if (!RunStep(a_pipe, a_hSocket, a_blEchoed, step)) {
                return;
            }
            lIdle = 0;
            continue;
        }
        if (!blReadable) {
            lIdle += kSliceMs;
            continue;
        }
        lIdle = 0;
        std::string szPayload;
        // With no step pending, each frame read is sent straight back with the current lock id.
        if (!ReadFrame(a_pipe, a_hSocket, a_blEchoed, &blFirst, kProgressMs, &szPayload) ||
            !SendFrame(a_pipe, a_hSocket, PeerHeader(szPayload, m_u32LockId.load()), szPayload)) {
            return;
        }
    }
    Note(a_pipe, m_blStop ? "close stop" : "close idle");
}

// One scripted step; false when the connection is to close.
bool OsTestScannerPeer::RunStep(OsTestScannerPipe a_pipe, int a_hSocket, bool a_blEchoed, const OsTestDataStep &a_step)
{
    using Kind = OsTestDataStep::Kind;
    OsTestScannerHeader header = PeerHeader(a_step.szPayload, m_u32LockId.load());
    std::string szPayload = a_step.szPayload;
    // Frames read within a step skip the TLS check.
    bool blFirst = false;
    switch (a_step.kind) {
    case Kind::Echo:
    case Kind::Answer:
    case Kind::Receive: {
        std::string szReceived;
        // Echo, Answer and Receive each wait up to kIdleMs for the client's frame. Then Receive
        // sends nothing, Echo returns the frame's payload and Answer sends the scripted payload.
        if (!ReadFrame(a_pipe, a_hSocket, a_blEchoed, &blFirst, kIdleMs, &szReceived)) {
            return false;
        }
        if (a_step.kind == Kind::Receive) {
            return true;
        }
        if (a_step.kind == Kind::Echo) {
            szPayload = szReceived;
            header = PeerHeader(szPayload, header.u32LockId);
        }
        return SendFrame(a_pipe, a_hSocket, header, szPayload);
    }
    case Kind::Send:
        return a_step.lTrickleMs > 0 ? SendTrickle(a_pipe, a_hSocket, header, szPayload, a_step.lTrickleMs)
                                     : SendFrame(a_pipe, a_hSocket, header, szPayload);
    case Kind::Stream:
        return SendStream(a_pipe, a_hSocket, header, szPayload, a_step.lTimes);
    case Kind::SplitHeader:
        // The split falls six bytes in, inside the header.
        return SendFrame(a_pipe, a_hSocket, header, szPayload, 6);
    case Kind::SplitPayload:
        // The split falls after the header and half the payload: a 10-byte payload is cut after
        // kOsTestScannerHeaderSize + 5 bytes.
        return SendFrame(a_pipe, a_hSocket, header, szPayload, kOsTestScannerHeaderSize + szPayload.size() / 2);
    case Kind::WrongHeaderLength:
        // A header length that the client must reject.
        header.u16HeaderLength = 20;
        return SendFrame(a_pipe, a_hSocket, header, szPayload);
    case Kind::ShortTotal:
        // A total of 8, shorter than the header that Encode writes.
        header.u32Total = 8;
        return SendFrame(a_pipe, a_hSocket, header, szPayload);
    case Kind::DropMidFrame: {
        std::string szFrame = OsTestScannerEncode(header, szPayload);
        Note(a_pipe, HeaderLine(">", header) + " cut");
        // The header and half the payload go out, then the connection closes whether or not the
        // send succeeded.
        SendAll(a_hSocket, szFrame.data(), kOsTestScannerHeaderSize + szPayload.size() / 2);
        Note(a_pipe, "drop");
        return false;
    }
    case Kind::Drop:
        Note(a_pipe, "drop");
        return false;
    }
    return false;
}
