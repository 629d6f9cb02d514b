/*
 * Carries one connection over TCP, optionally wrapped in TLS, or passes it to local shared-memory
 * transports. COsSocket checks its arguments and forwards each call to a COsSocketImpl, which
 * keeps everything in a calloc'ed OsSocketState block. The socket type stored in that block picks
 * the path of every call: local types go to the Local* methods, and TCP goes to nonblocking
 * descriptors. Those descriptors are waited on with poll, together with a cancel event, an
 * optional peer process handle and the caller's cancel sources. Once ConnectTls has made a TLS
 * client, it sits between Read/Write and ReadRaw/WriteRaw and reaches the descriptor back through
 * three callbacks. Disconnect tears down in a fixed order (TLS client, TCP shutdown, local side,
 * handles and descriptors) and runs before each Connect and SocketCreate, so one object holds one
 * connection.
 */
#include "os_cossocket.h"

#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "dnsquery.h"
#include "handle.h"
#include "lasterror.h"
#include "os_coscfg.h"
#include "os_coscfgswitch.h"
#include "os_coslog.h"
#include "os_cossocketcert.h"
#include "os_cossocketimpl.h"
#include "os_cossocketssl.h"
#include "os_cosstring.h"
#include "os_cossync.h"
#include "os_costhread.h"
#include "peercred.h"
#include "perfcounter.h"
#include "thread.h"

namespace {

// Default write retries and the delay between them in ms. With these values, a send that keeps
// answering would-block after its first wait for room gets up to 9 more waits of 100 ms each,
// because SendWithRetries lets lRetries run from 0 to 8 inclusive. Both are per object and can be
// changed through SetWriteRetries and SetWriteRetryDelay.
constexpr int32_t kWriteRetries = 8;
constexpr int32_t kWriteRetryDelay = 100;
// Time-out in ms for each piece handed to the TLS client's SendPartial; the caller's own write
// time-out is not used on the TLS path.
constexpr uint32_t kTlsSendTimeout = 100;
// Local transports retry every 10 ms within a 5000 ms budget; the constructor stores 5000 / 10 =
// 500 as lLocalRetries.
constexpr int32_t kLocalRetryDelay = 10;
constexpr int32_t kLocalRetryBudget = 5000;
// Default ring size of 131072 bytes (128 KiB), stored in the state block as lRingSize for the
// local transports.
constexpr int32_t kRingSize = 131072;
// Used in place of a negative (unbounded) time-out, both in Connect's deadline and in
// WaitConnected's wait, so a connect never waits longer than 20000 ms.
constexpr int32_t kConnectForever = 20000;
// How long a graceful Disconnect drains the peer when the close-delay configuration tag is not
// set.
constexpr int32_t kCloseDelayWithout = 5000;
// Size of SocketCreate's local copy of the host, terminator included.
constexpr size_t kBindHostSize = 64;
// Bytes shown on one hex-dump line; also the whole dump's length unless a_blAll asks for all of
// it.
constexpr uint32_t kHexLine = 16;

// Where a wait ended: the socket, then the handles in the order they join.
enum EOSSOCKETSOURCE : size_t {
    // Values that WaitSocket reports: 0 for the descriptor, and the others name the handle that
    // ended the wait. Only non-null handles join the poll, so a handle's position in the poll list
    // can differ from its value here; WaitSocket maps one to the other.
    OS_SOCKETSOURCE_SOCKET = 0,
    OS_SOCKETSOURCE_CANCEL = 1,
    OS_SOCKETSOURCE_PROCESS = 2,
    OS_SOCKETSOURCE_CALLERCANCEL = 3,
    OS_SOCKETSOURCE_THREAD = 4,
};

using PfnInetNtop = const char *(*)(int, const void *, char *, socklen_t);
using PfnInetPton = int (*)(int, const char *, void *);

// Pointers to the inet converters, filled by OsSocketLoadInetFunctions. They are atomics because
// any thread may call a converter first and fill them.
std::atomic<PfnInetNtop> s_pfninetntop{nullptr};
std::atomic<PfnInetPton> s_pfninetpton{nullptr};
// s_blStarted is raised by OsSocketInitializeStatic and lowered by OsSocketTerminateStatic.
// s_blFirstConstructed lets only the first constructor after start, or after a terminate, load the
// configured certificates.
std::atomic<bool> s_blStarted{false};
std::atomic<bool> s_blFirstConstructed{false};

// Keeps a null string out of a %s log argument.
const char *NullText(const char *a_sz)
{
    return a_sz != nullptr ? a_sz : "(null)";
}

// True for the shared-memory range, from the read-only type to the two-way type. GetName and the
// buffer-size calls test a wider range that reaches up to the message-queue type.
bool IsLocalType(int32_t a_eossockettype)
{
    return a_eossockettype >= OS_SOCKETTYPE_SHAREDMEMORYREAD && a_eossockettype <= OS_SOCKETTYPE_SHAREDMEMORY;
}

// Decimal digits only, within 16 bits: a wrapped port would reach another service.
bool ParsePort(const char *a_szPort, uint16_t *a_pu16Port)
{
    // The leading-digit test rejects input that strtoul would otherwise accept: an empty string,
    // leading blanks and a sign. Without it, "-1" would wrap to a large value.
    if (a_szPort == nullptr || isdigit(static_cast<unsigned char>(a_szPort[0])) == 0) {
        return false;
    }
    char *pszEnd = nullptr;
    errno = 0;
    unsigned long ulPort = strtoul(a_szPort, &pszEnd, 10);
    // errno catches overflow, *pszEnd catches trailing text and the bound catches anything over
    // 65535. For example, "8080" gives 8080, while "8080x" and "65536" fail and leave *a_pu16Port
    // untouched.
    if (errno != 0 || *pszEnd != '\0' || ulPort > UINT16_MAX) {
        return false;
    }
    *a_pu16Port = static_cast<uint16_t>(ulPort);
    return true;
}

// A dotted address stays; a name is resolved to IPv4 and the host text
// becomes its dotted form. False when it does not resolve.
bool ResolveHost(char *a_szHost, size_t a_sizetHost, in_addr *a_pinaddr)
{
    // A canonical dotted quad is parsed directly, without a DNS query, and the host text is left
    // as given.
    if (OsPlatDnsIsCanonicalIpv4(a_szHost)) {
        return OsSocketInetPton(AF_INET, a_szHost, a_pinaddr) == 1;
    }
    // Cleared first, so a failed lookup leaves the address 0 for callers that read it anyway, as
    // OsSocketResolveHost does.
    a_pinaddr->s_addr = 0;
    char szAddress[INET_ADDRSTRLEN] = {};
    // An empty host fails before any query. The A record comes back as text and is parsed again so
    // that the out-address is in network order.
    if (a_szHost[0] == '\0' || OsPlatDnsQueryA(a_szHost, szAddress, sizeof(szAddress)) != 0 ||
        OsSocketInetPton(AF_INET, szAddress, a_pinaddr) != 1) {
        return false;
    }
    // The resolved dotted text replaces the name in the caller's buffer; ConnectTcp keeps the name
    // itself in szHostName, which is what ConnectTls uses.
    SStrCpy(a_szHost, a_sizetHost, szAddress);
    return true;
}

int BytesWaiting(int a_lFd)
{
    int lBytes = 0;
    // FIONREAD gives the bytes queued for reading; a failing ioctl counts as 0, which Select takes
    // to mean nothing is left.
    return ioctl(a_lFd, FIONREAD, &lBytes) == 0 ? lBytes : 0;
}

void EnableSocketOption(int a_lFd, int a_lLevel, int a_lOption, const char *a_szFailure)
{
    int lOn = 1;
    // A failed option is logged with its errno status and otherwise ignored: the socket carries on
    // without it.
    if (setsockopt(a_lFd, a_lLevel, a_lOption, &lOn, sizeof(lOn)) != 0) {
        OsPlatStsFromErrno(errno);
        OS_LOG(OS_LOGLEVEL_ERROR, "%s", a_szFailure);
    }
}

void TraceAddress(const sockaddr_in &a_sockaddrin)
{
    // The raw network-order fields, as the Windows edition prints them.
    OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "sock>>> sin_family:%d sin_port:%04x sin_addr.s_addr:%08x",
                 static_cast<int>(a_sockaddrin.sin_family), static_cast<unsigned>(a_sockaddrin.sin_port),
                 static_cast<unsigned>(a_sockaddrin.sin_addr.s_addr));
}

// A caller's thread joins a wait through the child process it runs.
OsPlatHandle *ThreadChild(COsThread *a_posthread)
{
    // A null thread adds no handle to the wait.
    return a_posthread != nullptr ? a_posthread->SpawnGetProcess() : nullptr;
}

// Logs at error level when a_blLoud is set, otherwise as debug info; the do-while makes the macro
// a single statement after an if.
#define OS_SOCKET_LOG(a_blLoud, ...)                                            \
    do {                                                                        \
        if (a_blLoud) {                                                         \
            OS_LOG(OS_LOGLEVEL_ERROR, __VA_ARGS__);                             \
        } else {                                                                \
            OS_LOG_DEBUG(OS_LOGLEVEL_INFO, __VA_ARGS__);                        \
        }                                                                       \
    } while (0)

} // namespace

// ---- statics ----

int32_t OsSocketTimeLeft(int32_t a_lTimeout, int64_t a_s64StartMs)
{
    // A negative time-out means no limit and stays -1. For example, 1000 ms with 300 ms gone gives
    // 700; with 1200 ms gone the result clamps to 0, so the next wait only polls.
    if (a_lTimeout < 0) {
        return -1;
    }
    return static_cast<int32_t>(std::max<int64_t>(a_lTimeout - (OsPlatMonotonicMs() - a_s64StartMs), 0));
}

bool OsSocketResolveHost(char *a_szHost, size_t a_sizetHost, uint32_t *a_pu32Address)
{
    in_addr inaddr = {};
    // The address is stored even when resolution fails, in network order as in_addr holds it.
    bool blResolved = ResolveHost(a_szHost, a_sizetHost, &inaddr);
    *a_pu32Address = inaddr.s_addr;
    return blResolved;
}

void OsSocketLoadInetFunctions()
{
    s_pfninetntop.store(&inet_ntop);
    s_pfninetpton.store(&inet_pton);
}

bool OsSocketInitializeStatic()
{
    // Only raises the started flag and always succeeds; ConnectTcp and SocketCreate call it on
    // every use.
    s_blStarted.store(true);
    return true;
}

void OsSocketTerminateStatic()
{
    s_blStarted.store(false);
    // Clearing this flag lets the next constructed socket load the configured certificates again.
    s_blFirstConstructed.store(false);
    OsCertTerminateStatic();
    OsSocketHttpTerminateStatic();
}

int32_t OsSocketGuiSocketType()
{
    // A config value of 1 selects TCP. A value inside the message-queue type range selects the
    // two-way message queue. Anything else, including the default 0, selects two-way shared
    // memory.
    int32_t lForce = OsCfgLong(OS_CFGTAG_FORCEGUISOCKETS, 0, 10);
    if (lForce == 1) {
        return OS_SOCKETTYPE_TCP;
    }
    return lForce >= OS_SOCKETTYPE_MESSAGEQUEUEREAD && lForce <= OS_SOCKETTYPE_MESSAGEQUEUE ? OS_SOCKETTYPE_MESSAGEQUEUE
                                                                                            : OS_SOCKETTYPE_SHAREDMEMORY;
}

// A caller that did not start the services still gets the converters.
const char *OsSocketInetNtop(int a_lFamily, const void *a_pvAddress, char *a_szText, uint32_t a_u32Text)
{
    // Loaded on first use, so the converters work before OsSocketInitializeStatic is called, or
    // without it.
    if (s_pfninetntop.load() == nullptr) {
        OsSocketLoadInetFunctions();
    }
    return s_pfninetntop.load()(a_lFamily, a_pvAddress, a_szText, a_u32Text);
}

int OsSocketInetPton(int a_lFamily, const char *a_szText, void *a_pvAddress)
{
    if (s_pfninetpton.load() == nullptr) {
        OsSocketLoadInetFunctions();
    }
    return s_pfninetpton.load()(a_lFamily, a_szText, a_pvAddress);
}

namespace {

char *PutHex(char *a_pch, uint8_t a_u8)
{
    constexpr char kDigits[] = "0123456789abcdef";
    // Writes the high nibble first in lower-case digits: two characters and no terminator.
    a_pch[0] = kDigits[a_u8 >> 4];
    a_pch[1] = kDigits[a_u8 & 0x0f];
    return a_pch + 2;
}
} // namespace

void OsSocketHexText(const void *a_pvData, size_t a_sizetData, char *a_szHex, size_t a_sizetHex)
{
    if (a_sizetHex == 0) {
        return;
    }
    const auto *pu8Data = static_cast<const uint8_t *>(a_pvData);
    // Each byte needs two characters, and one character is kept for the terminator. For example, a
    // 9-byte buffer holds (9 - 1) / 2 = 4 bytes as 8 digits. Longer data is cut, and a buffer of
    // size 0 is left untouched.
    size_t sizetBytes = std::min(a_sizetData, (a_sizetHex - 1) / 2);
    char *pch = a_szHex;
    for (size_t sizetAt = 0; sizetAt < sizetBytes; ++sizetAt) {
        pch = PutHex(pch, pu8Data[sizetAt]);
    }
    *pch = '\0';
}

void OsSocketHexDump(uint32_t a_u32Length, const void *a_pvData, bool a_blAll)
{
    // Nothing is formatted unless debug logging is on.
    if (g_poslog == nullptr || g_poslog->IsDebug() == 0 || a_pvData == nullptr) {
        return;
    }
    const auto *pu8Data = static_cast<const uint8_t *>(a_pvData);
    // Without a_blAll, only the first 16 bytes are shown.
    uint32_t u32End = a_blAll ? a_u32Length : std::min(a_u32Length, kHexLine);
    for (uint32_t u32Offset = 0; u32Offset < u32End; u32Offset += kHexLine) {
        // An offset past 0xffff prints up to eight digits.
        char szLine[8 + 2 + kHexLine * 3 + 1 + kHexLine + 1];
        // szLine holds 8 offset digits, 2 blanks, 16 bytes of three characters each, a blank, 16
        // text characters and the terminator: 76 bytes in all. snprintf's returned count moves pch
        // past the offset.
        char *pch = szLine + snprintf(szLine, sizeof(szLine), "%4.4x  ", u32Offset);
        // The last line may be short; each missing byte is padded with three blanks so that the
        // text column still lines up.
        uint32_t u32Count = std::min(kHexLine, u32End - u32Offset);
        // A colon instead of a blank after the eighth byte splits the hex part into two halves of
        // eight.
        for (uint32_t u32Byte = 0; u32Byte < kHexLine; ++u32Byte) {
            if (u32Byte < u32Count) {
                pch = PutHex(pch, pu8Data[u32Offset + u32Byte]);
                *pch++ = u32Byte == 7 ? ':' : ' ';
            } else {
                pch = std::fill_n(pch, 3, ' ');
            }
        }
        *pch++ = ' ';
        for (uint32_t u32Byte = 0; u32Byte < u32Count; ++u32Byte) {
            uint8_t u8 = pu8Data[u32Offset + u32Byte];
            // '%' too, as the line was once a format of its own.
            *pch++ = u8 < 0x20 || u8 > 0x7e || u8 == '%' ? '.' : static_cast<char>(u8);
        }
        *pch = '\0';
        OS_LOG(OS_LOGLEVEL_INFO, "%s", szLine);
    }
}

// ---- the implementation ----

int32_t COsSocketImpl::Type()
{
    // Relaxed atomic access, because Cancel may read the type on another thread while the owning
    // thread sets it. Only the value itself is needed, with no ordering against other fields.
    return std::atomic_ref<int32_t>(m_posstate->eossockettype).load(std::memory_order_relaxed);
}

void COsSocketImpl::SetType(int32_t a_eossockettype)
{
    std::atomic_ref<int32_t>(m_posstate->eossockettype).store(a_eossockettype, std::memory_order_relaxed);
}

int COsSocketImpl::OpenSocket(const char *a_szWhere)
{
    // Nonblocking, so connect answers EINPROGRESS and recv answers EAGAIN instead of blocking, and
    // every wait is left to poll. Close-on-exec keeps the descriptor out of spawned processes.
    // Returns -1 on failure, with the errno status recorded.
    int lFd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
    if (lFd < 0) {
        OsPlatStsFromErrno(errno);
        OS_LOG(OS_LOGLEVEL_ERROR, "sock>>> %s: socket failed...", a_szWhere);
    }
    return lFd;
}

EOSSTS COsSocketImpl::CreateCancelEvent()
{
    OsPlatHandle *hCancel = OsSyncCreateEventA(nullptr, 1, 0, nullptr);
    if (hCancel == nullptr) {
        OS_LOG(OS_LOGLEVEL_ERROR, "sock>>> create: WSACreateEvent failed...");
        return OS_STS_FAIL;
    }
    // The handle is published under the cancel spin lock, since Cancel on another thread reads it
    // under the same lock and CloseTcp takes it away under it.
    OsSyncSpinLock(&m_posstate->u32CancelLock);
    m_posstate->hCancel = hCancel;
    OsSyncSpinUnlock(&m_posstate->u32CancelLock);
    return OS_STS_SUCCESS;
}

EOSSTS COsSocketImpl::Connect(const char *a_szHost, const char *a_szPort, const char *a_szTag, uint64_t a_u64ProcessId,
                              uint8_t a_blFlag, int32_t a_lTimeout, bool a_blLogErrors, bool a_blNoDelay,
                              int32_t a_lTlsMode)
{
    OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "sock>>> <%s> <%s> <%s> %llu %d %d %d", NullText(a_szTag), NullText(a_szHost),
                 NullText(a_szPort), static_cast<unsigned long long>(a_u64ProcessId), a_blFlag, a_lTimeout,
                 a_lTlsMode);
    // A second connect on one object would leak the first.
    Disconnect(false);
    // Where the configuration asks for validated servers, no fallback to clear text.
    int32_t lTlsMode = a_lTlsMode;
    // TRY and TRYFALLBACK become REQUIRED when the TLS security level is 2, so a failed handshake
    // can no longer fall back to clear text.
    if ((lTlsMode == OS_SOCKETTLS_TRY || lTlsMode == OS_SOCKETTLS_TRYFALLBACK) && TlsSecurityLevel() == 2) {
        lTlsMode = OS_SOCKETTLS_REQUIRED;
    }
    for (;;) {
        m_posstate->blConnectFlag = a_blFlag;
        // The host and port decide the transport; 0 means the port names no usable type.
        int32_t eossockettype = OsSocketLocalType(a_szHost, a_szPort);
        if (eossockettype == 0) {
            OS_LOG(OS_LOGLEVEL_ERROR, "bad port...<%s>", NullText(a_szPort));
            Disconnect(false);
            return OS_STS_FAIL;
        }
        SetType(eossockettype);
        // Local transports take no TLS: they connect and return at once.
        if (IsLocalType(eossockettype)) {
            return LocalConnect(a_szPort, eossockettype, a_szTag, a_u64ProcessId);
        }
        if (eossockettype != OS_SOCKETTYPE_TCP) {
            OS_LOG(OS_LOGLEVEL_ERROR, "Unsupported...%d", eossockettype);
            Disconnect(false);
            return OS_STS_FAIL;
        }
        // The time-out bounds the connection and its handshake together.
        int64_t s64Deadline = OsPlatMonotonicMs() + (a_lTimeout < 0 ? kConnectForever : a_lTimeout);
        EOSSTS eossts = ConnectTcp(a_szHost, a_szPort, a_u64ProcessId, a_lTimeout, a_blLogErrors, a_blNoDelay);
        // Only TRY, REQUIRED and TRYFALLBACK go on to TLS. With any other mode, or when the TCP
        // connect failed, the TCP result is final.
        if (eossts != OS_STS_SUCCESS || (lTlsMode != OS_SOCKETTLS_TRY && lTlsMode != OS_SOCKETTLS_REQUIRED &&
                                         lTlsMode != OS_SOCKETTLS_TRYFALLBACK)) {
            return eossts;
        }
        OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "sock>>> calling ConnectTls()...%d", lTlsMode);
        // The handshake gets what remains of the deadline set before ConnectTcp. For example, a
        // 3000 ms time-out whose TCP connect took 1200 ms leaves 1800 ms; an overrun gives 0.
        eossts = ConnectTls(static_cast<uint32_t>(std::max<int64_t>(s64Deadline - OsPlatMonotonicMs(), 0)));
        if (eossts == OS_STS_SUCCESS) {
            return OS_STS_SUCCESS;
        }
        // Only a peer that never spoke TLS may be reached in clear text: a
        // broken handshake or a refused certificate fails the connect.
        if (lTlsMode == OS_SOCKETTLS_REQUIRED || eossts != OS_STS_NOTSUPPORTED) {
            OS_LOG(OS_LOGLEVEL_ERROR, "sock>>> ConnectTls failed...%d", lTlsMode);
            Disconnect(false);
            return OS_STS_FAIL;
        }
        OS_LOG(OS_LOGLEVEL_ERROR, "sock>>> TLS failed, going on in clear text...<%s>", m_posstate->szHostName);
        // On fallback, the socket is closed and an optional configured pause follows, with
        // negative values counting as 0. The loop then reconnects with TLS off, so the second pass
        // returns ConnectTcp's result.
        Disconnect(false);
        OsPlatSleep(static_cast<uint32_t>(std::max(OsCfgLong(OS_CFGTAG_FORCEDELAYAFTERTLS, 0, 10), 0)));
        lTlsMode = OS_SOCKETTLS_NONE;
    }
}

EOSSTS COsSocketImpl::ConnectTcp(const char *a_szHost, const char *a_szPort, uint64_t a_u64ProcessId,
                                 int32_t a_lTimeout, bool a_blLogErrors, bool a_blNoDelay)
{
    // szHost is the address to resolve and may be rewritten into dotted form; szHostName keeps the
    // caller's text for TLS. A null host means the local host.
    SStrCpy(m_posstate->szHost, sizeof(m_posstate->szHost), a_szHost != nullptr ? a_szHost : "127.0.0.1");
    SStrCpy(m_posstate->szHostName, sizeof(m_posstate->szHostName), a_szHost != nullptr ? a_szHost : "localhost");
    OsSocketInitializeStatic();
    in_addr inaddr = {};
    // Resolution and port parsing happen here, but their failure is reported only after the
    // socket, cancel event and process handle exist. Every failure path closes through Disconnect.
    bool blResolved = ResolveHost(m_posstate->szHost, sizeof(m_posstate->szHost), &inaddr);
    uint16_t u16Port = 0;
    bool blPort = ParsePort(a_szPort, &u16Port);
    m_posstate->lSocketFd = OpenSocket("connect");
    if (m_posstate->lSocketFd < 0) {
        Disconnect(false);
        return OS_STS_FAIL;
    }
    // Keepalive is set only when configured. TCP_NODELAY is set when the config value is above 1,
    // or when it is exactly 1 and the caller asks for it.
    if (OsCfgLong(OS_CFGTAG_FORCENETKEEPALIVE, 0, 10) != 0) {
        EnableSocketOption(m_posstate->lSocketFd, SOL_SOCKET, SO_KEEPALIVE,
                           "sock>>> connect: setsockopt(SO_KEEPALIVE) failed...");
    }
    int32_t lNoDelay = OsCfgLong(OS_CFGTAG_FORCENETNODELAY, 0, 10);
    if (lNoDelay > 1 || (lNoDelay == 1 && a_blNoDelay)) {
        EnableSocketOption(m_posstate->lSocketFd, IPPROTO_TCP, TCP_NODELAY,
                           "sock>>> connect: setsockopt(TCP_NODELAY) failed...");
    }
    m_posstate->u16Port = u16Port;
    m_posstate->sockaddrin = {};
    m_posstate->sockaddrin.sin_family = AF_INET;
    m_posstate->sockaddrin.sin_port = htons(u16Port);
    m_posstate->sockaddrin.sin_addr = inaddr;
    TraceAddress(m_posstate->sockaddrin);
    // The cancel event is needed by every wait that follows, including the connect's own.
    if (CreateCancelEvent() != OS_STS_SUCCESS) {
        Disconnect(false);
        return OS_STS_FAIL;
    }
    // With a process id, waits also end when that process exits (OS_STS_PROCESSDIED); an id of 0
    // leaves it out.
    if (a_u64ProcessId != 0 && OsPlatHandleOpenProcess(a_u64ProcessId, &m_posstate->hProcess) != OS_STS_SUCCESS) {
        m_posstate->hProcess = nullptr;
        OS_LOG(OS_LOGLEVEL_ERROR, "sock>>> create: OpenProcess failed...");
        Disconnect(false);
        return OS_STS_FAIL;
    }
    // Windows refuses a connect to 0.0.0.0, where Linux would reach the
    // local host: a name that does not resolve must not reach a local service.
    if (!blResolved || !blPort) {
        // EADDRNOTAVAIL reports a host that did not resolve; EINVAL reports a resolved host with a
        // bad port.
        OsPlatStsFromErrno(blResolved ? EINVAL : EADDRNOTAVAIL);
        OS_SOCKET_LOG(a_blLogErrors, "sock>>> connect: WSAConnect failed...");
        Disconnect(false);
        return OS_STS_FAIL;
    }
    // On a nonblocking socket, EINPROGRESS is the normal answer. EINTR also leaves the attempt
    // running, and WaitConnected learns the outcome.
    if (connect(m_posstate->lSocketFd, reinterpret_cast<const sockaddr *>(&m_posstate->sockaddrin),
                sizeof(m_posstate->sockaddrin)) != 0 &&
        errno != EINPROGRESS && errno != EINTR) {
        OsPlatStsFromErrno(errno);
        OS_SOCKET_LOG(a_blLogErrors, "sock>>> connect: WSAConnect failed...");
        Disconnect(false);
        return OS_STS_FAIL;
    }
    return WaitConnected(a_lTimeout, a_blLogErrors);
}

EOSSTS COsSocketImpl::WaitConnected(int32_t a_lTimeout, bool a_blLogErrors)
{
    // Mode 2 makes Select poll for POLLOUT, which comes when the connect attempt finishes, whether
    // it succeeded or failed.
    int32_t lRead = 2;
    EOSSTS eossts = Select(&lRead, nullptr, nullptr, a_lTimeout < 0 ? kConnectForever : a_lTimeout, nullptr, nullptr,
                           false);
    switch (eossts) {
    case OS_STS_SUCCESS:
        break;
    case OS_STS_CANCELLED:
        OS_LOG(OS_LOGLEVEL_ERROR, "sock>>> WSAConnect canceled...");
        TraceAddress(m_posstate->sockaddrin);
        Disconnect(false);
        return OS_STS_CANCELLED;
    case OS_STS_PROCESSDIED:
        OS_LOG(OS_LOGLEVEL_ERROR, "sock>>> WSAConnect process exited...");
        Disconnect(false);
        return OS_STS_PROCESSDIED;
    case OS_STS_TIMEOUT:
        OS_SOCKET_LOG(a_blLogErrors, "sock>>> WSAConnect timed out (device not found)...");
        Disconnect(false);
        return OS_STS_TIMEOUT;
    default:
        OS_LOG(OS_LOGLEVEL_ERROR, "sock>>> WSAConnect failed...%d", static_cast<int>(eossts));
        Disconnect(false);
        return OS_STS_FAIL;
    }
    // The wake-up says only that the attempt ended; a refusal must not pass as a connection.
    int lError = 0;
    // SO_ERROR holds the attempt's outcome, for example ECONNREFUSED for a closed port and 0 for a
    // connection. If getsockopt itself fails, its errno is used.
    socklen_t socklen = sizeof(lError);
    if (getsockopt(m_posstate->lSocketFd, SOL_SOCKET, SO_ERROR, &lError, &socklen) != 0) {
        lError = errno;
    }
    if (lError != 0) {
        OsPlatStsFromErrno(lError);
        OS_SOCKET_LOG(a_blLogErrors, "sock>>> WSAConnect failed...%d", lError);
        Disconnect(false);
        return OS_STS_FAIL;
    }
    OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "sock>>> WSAConnect succeeded...");
    // Clears the cancel event before the connection is handed over, so only a Cancel after this
    // point ends a later wait.
    OsPlatHandleResetEvent(m_posstate->hCancel);
    return OS_STS_SUCCESS;
}

namespace {

// The TLS client's way to the connection's own bytes.
EOSSTS TlsRawWrite(void *a_pvSocket, const void *a_pvData, uint32_t a_u32Length, uint32_t *a_pu32Written,
                   uint32_t a_u32Timeout, bool a_blLog)
{
    // Time-outs come in unsigned from the TLS client and are passed on as signed milliseconds.
    return static_cast<COsSocketImpl *>(a_pvSocket)->WriteRaw(a_pvData, a_u32Length, a_pu32Written,
                                                              static_cast<int32_t>(a_u32Timeout), a_blLog);
}

EOSSTS TlsRawRead(void *a_pvSocket, void *a_pvBuffer, uint32_t a_u32Size, uint32_t *a_pu32Read, uint32_t a_u32Timeout,
                  void *a_pvThread, void *a_pvCancel, bool a_blQuiet)
{
    // ReadRaw, not Read, so the TLS client reads the descriptor itself instead of going back
    // through the client.
    return static_cast<COsSocketImpl *>(a_pvSocket)->ReadRaw(a_pvBuffer, a_u32Size, a_pu32Read,
                                                             static_cast<int32_t>(a_u32Timeout),
                                                             static_cast<COsThread *>(a_pvThread),
                                                             static_cast<COsSync *>(a_pvCancel), a_blQuiet);
}

void TlsDisconnect(void *a_pvSocket)
{
    // Called by the TLS client. Disconnect takes the client pointer first, so this re-entry finds
    // it null and skips it.
    static_cast<COsSocketImpl *>(a_pvSocket)->Disconnect(false);
}

} // namespace

EOSSTS COsSocketImpl::ConnectTls(uint32_t a_u32Timeout)
{
    // Binds this object to the three callbacks. The client is created into m_posstate->psslclient,
    // which Read, Write and Disconnect test to choose the TLS path.
    const OsSslTransport osssltransport = {this, TlsRawWrite, TlsRawRead, TlsDisconnect};
    return OsSocketTlsConnect(&osssltransport, m_posstate->szHostName, a_u32Timeout, &m_posstate->psslclient);
}

EOSSTS COsSocketImpl::SocketCreate(const char *a_szHost, const char *a_szPort, int32_t a_eossockettype,
                                   const char *a_szTag)
{
    // Fails before Disconnect runs, so a null port leaves an existing connection in place.
    if (a_szPort == nullptr) {
        OS_LOG(OS_LOGLEVEL_ERROR, "a_szPort is null...");
        return OS_STS_FAIL;
    }
    // Disconnect first, because the object holds one connection.
    Disconnect(false);
    SetType(a_eossockettype);
    if (IsLocalType(a_eossockettype)) {
        return LocalCreate(a_szHost, a_szPort, a_eossockettype, a_szTag);
    }
    if (a_eossockettype != OS_SOCKETTYPE_TCP) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "Unsupported...%d", a_eossockettype);
        return OS_STS_FAIL;
    }
    // A host that does not fit is left empty and so does not resolve: never the any-address by accident.
    char szBindHost[kBindHostSize];
    SStrCpy(szBindHost, sizeof(szBindHost), a_szHost != nullptr ? a_szHost : "127.0.0.1");
    SStrCpy(m_posstate->szHost, sizeof(m_posstate->szHost), szBindHost);
    OsSocketInitializeStatic();
    // The listening descriptor goes in lListenFd; lSocketFd stays -1 until Accept.
    m_posstate->lListenFd = OpenSocket("create");
    if (m_posstate->lListenFd < 0) {
        Disconnect(false);
        return OS_STS_FAIL;
    }
    // A restarted server rebinds a port whose old connections wait in TIME_WAIT.
    EnableSocketOption(m_posstate->lListenFd, SOL_SOCKET, SO_REUSEADDR,
                       "sock>>> create: setsockopt(SO_REUSEADDR) failed...");
    in_addr inaddr = {};
    // Resolved after SO_REUSEADDR is set, which has to happen before bind.
    bool blResolved = ResolveHost(m_posstate->szHost, sizeof(m_posstate->szHost), &inaddr);
    uint16_t u16Port = 0;
    bool blPort = ParsePort(a_szPort, &u16Port);
    m_posstate->sockaddrin = {};
    m_posstate->sockaddrin.sin_family = AF_INET;
    m_posstate->sockaddrin.sin_port = htons(u16Port);
    m_posstate->sockaddrin.sin_addr = inaddr;
    TraceAddress(m_posstate->sockaddrin);
    if (!blResolved || !blPort ||
        bind(m_posstate->lListenFd, reinterpret_cast<const sockaddr *>(&m_posstate->sockaddrin),
             sizeof(m_posstate->sockaddrin)) != 0) {
        OsPlatStsFromErrno(blResolved && blPort ? errno : EADDRNOTAVAIL);
        OS_LOG(OS_LOGLEVEL_ERROR, "sock>>> create: bind failed...");
        Disconnect(false);
        return OS_STS_FAIL;
    }
    // Reads back the bound address: with port "0" the system picks a free port, and u16Port, which
    // GetName shows later, gets that number.
    socklen_t socklen = sizeof(m_posstate->sockaddrin);
    getsockname(m_posstate->lListenFd, reinterpret_cast<sockaddr *>(&m_posstate->sockaddrin), &socklen);
    m_posstate->u16Port = ntohs(m_posstate->sockaddrin.sin_port);
    if (CreateCancelEvent() != OS_STS_SUCCESS) {
        Disconnect(false);
        return OS_STS_FAIL;
    }
    return OS_STS_SUCCESS;
}

EOSSTS COsSocketImpl::Listen(int32_t a_lBacklog)
{
    int32_t eossockettype = Type();
    // Local transports need no listen step.
    if (IsLocalType(eossockettype)) {
        return OS_STS_SUCCESS;
    }
    if (eossockettype != OS_SOCKETTYPE_TCP) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "Unsupported...%d", eossockettype);
        return OS_STS_FAIL;
    }
    // Only a socket made by SocketCreate has a listening descriptor; after Accept it is closed,
    // and this check answers OS_STS_BADARG.
    if (m_posstate->lListenFd < 0) {
        OS_LOG(OS_LOGLEVEL_ERROR, "sock>>> listen: must call SocketCreate() first...");
        return OS_STS_BADARG;
    }
    if (listen(m_posstate->lListenFd, a_lBacklog) != 0) {
        OsPlatStsFromErrno(errno);
        OS_LOG(OS_LOGLEVEL_ERROR, "sock>>> listen: listen failed...");
        return OS_STS_FAIL;
    }
    return OS_STS_SUCCESS;
}

EOSSTS COsSocketImpl::Accept(int32_t a_lTimeout, COsThread *a_posthread, COsSync *a_possyncCancel)
{
    int32_t eossockettype = Type();
    if (IsLocalType(eossockettype)) {
        return LocalAccept(a_lTimeout, a_posthread);
    }
    if (eossockettype != OS_SOCKETTYPE_TCP) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "Unsupported...%d", eossockettype);
        return OS_STS_FAIL;
    }
    if (m_posstate->lListenFd < 0) {
        OS_LOG(OS_LOGLEVEL_ERROR, "sock>>> accept: must call SocketCreate() first...");
        return OS_STS_BADARG;
    }
    // A zero time-out skips the wait, so accept4 runs at once on the nonblocking descriptor and
    // fails with OS_STS_FAIL when no connection is queued. Mode 1 makes Select poll for POLLIN,
    // which a pending connection raises.
    if (a_lTimeout != 0) {
        int32_t lRead = 1;
        EOSSTS eossts = Select(&lRead, nullptr, nullptr, a_lTimeout, a_posthread, a_possyncCancel, true);
        if (eossts == OS_STS_TIMEOUT) {
            OS_LOG(OS_LOGLEVEL_ERROR, "Select timeout on %d...", m_posstate->u16Port);
            return eossts;
        }
        if (eossts == OS_STS_PROCESSDIED) {
            OS_LOG(OS_LOGLEVEL_ERROR, "Select failed when process exited on %d...", m_posstate->u16Port);
            return eossts;
        }
        if (eossts != OS_STS_SUCCESS) {
            OS_LOG(OS_LOGLEVEL_ERROR, "Select failed on %d...", m_posstate->u16Port);
            return eossts;
        }
    }
    // The accepted descriptor is nonblocking and close-on-exec, like the ones OpenSocket makes.
    int lFd = accept4(m_posstate->lListenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (lFd < 0) {
        OsPlatStsFromErrno(errno);
        OS_LOG(OS_LOGLEVEL_ERROR, "sock>>> accept: accept failed...");
        return OS_STS_FAIL;
    }
    m_posstate->lSocketFd = lFd;
    if (OsCfgLong(OS_CFGTAG_FORCENETKEEPALIVE, 0, 10) != 0) {
        EnableSocketOption(lFd, SOL_SOCKET, SO_KEEPALIVE, "sock>>> accept: setsockopt(SO_KEEPALIVE) failed...");
    }
    // One object serves one connection. A listening socket answers ENOTCONN to shutdown.
    shutdown(m_posstate->lListenFd, SHUT_RDWR);
    close(m_posstate->lListenFd);
    m_posstate->lListenFd = -1;
    return OS_STS_SUCCESS;
}

EOSSTS COsSocketImpl::WaitSocket(short a_sEvents, int32_t a_lTimeout, COsThread *a_posthread,
                                 COsSync *a_possyncCancel, size_t *a_psizetSource, short *a_psRevents)
{
    // At most four handles: cancel, process, caller cancel and thread. asizetSource records which
    // source each filled slot holds.
    OsPlatHandle *ah[4];
    size_t asizetSource[4];
    size_t sizetCount = 0;
    auto join = [&](OsPlatHandle *a_h, size_t a_sizetSource) {
        if (a_h != nullptr) {
            ah[sizetCount] = a_h;
            asizetSource[sizetCount++] = a_sizetSource;
        }
    };
    join(m_posstate->hCancel, OS_SOCKETSOURCE_CANCEL);
    join(m_posstate->hProcess, OS_SOCKETSOURCE_PROCESS);
    join(a_possyncCancel != nullptr ? a_possyncCancel->EventGetHandle() : nullptr, OS_SOCKETSOURCE_CALLERCANCEL);
    join(ThreadChild(a_posthread), OS_SOCKETSOURCE_THREAD);
    // The connected descriptor when there is one, otherwise the listening one.
    int lFd = m_posstate->lSocketFd >= 0 ? m_posstate->lSocketFd : m_posstate->lListenFd;
    size_t sizetIndex = 0;
    // Index 0 is the descriptor and index n is the nth joined handle. For example, with no process
    // handle and a caller cancel, slot 0 is the cancel event and slot 1 the caller's; index 2 maps
    // back to OS_SOCKETSOURCE_CALLERCANCEL.
    EOSSTS eossts = OsPlatHandleWaitFd(lFd, a_sEvents, ah, sizetCount, a_lTimeout, &sizetIndex, a_psRevents);
    *a_psizetSource = sizetIndex == 0 ? OS_SOCKETSOURCE_SOCKET : asizetSource[sizetIndex - 1];
    return eossts;
}

EOSSTS COsSocketImpl::Select(int32_t *a_plRead, int32_t *a_plWrite, int32_t *a_plException, int32_t a_lTimeout,
                             COsThread *a_posthread, COsSync *a_possyncCancel, bool a_blLog)
{
    int32_t eossockettype = Type();
    // Local transports are not polled here: Select answers success at once and leaves the counts
    // as they were.
    if (IsLocalType(eossockettype)) {
        return OS_STS_SUCCESS;
    }
    if (eossockettype != OS_SOCKETTYPE_TCP) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "Unsupported...%d", eossockettype);
        return OS_STS_FAIL;
    }
    int lFd = m_posstate->lSocketFd >= 0 ? m_posstate->lSocketFd : m_posstate->lListenFd;
    if (lFd < 0) {
        if (a_blLog) {
            OS_LOG(OS_LOGLEVEL_ERROR, "sock>>> select: must open a socket first...");
        }
        return OS_STS_BADARG;
    }
    // *a_plRead carries a mode in and a flag out. Mode 1 waits for a pending accept (POLLIN), mode
    // 2 for a finished connect (POLLOUT), and any other value for data or the peer's close (POLLIN
    // and POLLRDHUP).
    int32_t lMode = a_plRead != nullptr ? *a_plRead : 0;
    short sEvents = 0;
    if (a_plRead != nullptr) {
        *a_plRead = 0;
        sEvents |= lMode == 1 ? POLLIN : lMode == 2 ? POLLOUT : POLLIN | POLLRDHUP;
    }
    // A write wait adds POLLOUT and the hang-up; an exception wait adds the hang-up alone.
    if (a_plWrite != nullptr) {
        *a_plWrite = 0;
        sEvents |= POLLOUT | POLLRDHUP;
    }
    if (a_plException != nullptr) {
        *a_plException = 0;
        sEvents |= POLLRDHUP;
    }
    size_t sizetSource = 0;
    short sRevents = 0;
    EOSSTS eossts = WaitSocket(sEvents, a_lTimeout, a_posthread, a_possyncCancel, &sizetSource, &sRevents);
    // A write wait that times out is not an error: *a_plWrite becomes 2 and Select succeeds, so
    // WaitWritable lets the send try again.
    if (eossts == OS_STS_TIMEOUT) {
        if (a_plWrite != nullptr) {
            if (a_blLog) {
                OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "sock>>> select: select timeout on write (this is okay)...");
            }
            *a_plWrite = 2;
            return OS_STS_SUCCESS;
        }
        if (a_blLog) {
            OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "sock>>> select: select timeout...");
        }
        return OS_STS_TIMEOUT;
    }
    // Any other failure of the wait itself becomes OS_STS_FAIL.
    if (eossts != OS_STS_SUCCESS) {
        OS_LOG(OS_LOGLEVEL_ERROR, "sock>>> select: WSAWaitForMultipleEvents failed...%d", static_cast<int>(eossts));
        return OS_STS_FAIL;
    }
    // A handle ended the wait. The socket's own cancel event is reset on every path, so one cancel
    // ends one wait. A caller cancel and a thread's child both come back as OS_STS_PROCESSDIED.
    switch (sizetSource) {
    case OS_SOCKETSOURCE_CANCEL:
        if (a_blLog) {
            OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "sock>>> select: we've been cancelled...");
        }
        OsPlatHandleResetEvent(m_posstate->hCancel);
        return OS_STS_CANCELLED;
    case OS_SOCKETSOURCE_PROCESS:
        if (a_blLog) {
            OS_LOG(OS_LOGLEVEL_ERROR, "sock>>> select: remote process died...");
        }
        OsPlatHandleResetEvent(m_posstate->hCancel);
        return OS_STS_PROCESSDIED;
    case OS_SOCKETSOURCE_CALLERCANCEL:
    case OS_SOCKETSOURCE_THREAD:
        OS_LOG(OS_LOGLEVEL_ERROR, "sock>>> select: thread wants to exit...");
        OsPlatHandleResetEvent(m_posstate->hCancel);
        return OS_STS_PROCESSDIED;
    default:
        break;
    }
    // Closed only when nothing waits, so that data that came with the close
    // is read first; the count is asked only when the peer has gone.
    bool blHangup = (sRevents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
    // lWaiting is 0 in the accept and connect modes. In the data mode it is the FIONREAD count
    // after a hang-up, otherwise 1 for POLLIN. For example, POLLIN|POLLRDHUP with 12 bytes queued
    // gives 12, so blClosed is false and the data gets read; with nothing queued the socket counts
    // as closed.
    int lWaiting = lMode == 1 || lMode == 2 ? 0
                   : blHangup                ? BytesWaiting(lFd)
                                             : (sRevents & POLLIN) != 0 ? 1
                                                                        : 0;
    bool blClosed = blHangup && lWaiting == 0;
    // What counts as ready depends on the mode: POLLIN for accept; POLLOUT, an error or a hang-up
    // for connect, so WaitConnected can read SO_ERROR; and queued bytes for data.
    bool blIn = lMode == 1   ? (sRevents & POLLIN) != 0
                : lMode == 2 ? (sRevents & (POLLOUT | POLLERR | POLLHUP)) != 0
                             : lWaiting > 0;
    bool blOut = a_plWrite != nullptr && (sRevents & POLLOUT) != 0;
    // Closed with nothing to read and no room to write gives OS_STS_DISCONNECTED. Otherwise each
    // requested flag is set, and a close also sets read and write so that the caller's next call
    // meets it.
    if (blClosed && !blIn && !blOut) {
        if (a_blLog) {
            OS_LOG(OS_LOGLEVEL_ERROR, "sock>>> select: the socket isn't there anymore...");
        }
        return OS_STS_DISCONNECTED;
    }
    if (a_plRead != nullptr) {
        *a_plRead = blIn || blClosed ? 1 : 0;
    }
    if (a_plWrite != nullptr) {
        *a_plWrite = blOut || blClosed ? 1 : 0;
    }
    if (a_plException != nullptr) {
        *a_plException = blClosed ? 1 : 0;
    }
    return OS_STS_SUCCESS;
}

EOSSTS COsSocketImpl::Read(void *a_pvBuffer, uint32_t a_u32Size, uint32_t *a_pu32Read, int32_t a_lTimeout,
                           COsThread *a_posthread, COsSync *a_possyncCancel, bool a_blQuiet)
{
    *a_pu32Read = 0;
    int32_t eossockettype = Type();
    // Only the read and two-way shared-memory types read locally; other types, the message queues
    // included, fail below.
    if (eossockettype == OS_SOCKETTYPE_SHAREDMEMORYREAD || eossockettype == OS_SOCKETTYPE_SHAREDMEMORY) {
        return LocalRead(a_pvBuffer, a_u32Size, a_pu32Read, a_lTimeout);
    }
    if (eossockettype != OS_SOCKETTYPE_TCP) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "Unsupported...%d", eossockettype);
        return OS_STS_FAIL;
    }
    // A TLS client reads through itself. Its time-out is unsigned, so a negative time-out reaches
    // it as a large value (-1 becomes 4294967295).
    if (m_posstate->psslclient != nullptr) {
        return m_posstate->psslclient->RecvPartial(a_pvBuffer, a_u32Size, a_pu32Read, static_cast<uint32_t>(a_lTimeout),
                                                   0, a_posthread, a_possyncCancel, a_blQuiet);
    }
    return ReadRaw(a_pvBuffer, a_u32Size, a_pu32Read, a_lTimeout, a_posthread, a_possyncCancel, a_blQuiet);
}

// The receive comes first; only a read that would block waits, on the
// socket and the cancel sources in one poll. Once a read of this
// connection had to wait, reads wait first: in an exchange of requests and
// answers the answer is rarely there yet, and a receive in vain costs a
// call.
EOSSTS COsSocketImpl::ReadRaw(void *a_pvBuffer, uint32_t a_u32Size, uint32_t *a_pu32Read, int32_t a_lTimeout,
                              COsThread *a_posthread, COsSync *a_possyncCancel, bool a_blQuiet)
{
    *a_pu32Read = 0;
    // A listening socket has no lSocketFd and is refused.
    if (m_posstate->lSocketFd < 0) {
        OS_LOG(OS_LOGLEVEL_ERROR, "sock>>> read: must open a socket first...");
        return OS_STS_BADARG;
    }
    int64_t s64Start = 0;
    // blTry means receive before any wait. It is off only when the time-out is non-zero and the
    // last read of this connection had to wait. For example, with blReadWaited set and 500 ms, the
    // loop waits up to 500 ms first and then receives; a read that then gets data keeps
    // blReadWaited set.
    bool blTry = a_lTimeout == 0 || !m_posstate->blReadWaited;
    for (bool blWaited = false;; blWaited = true, blTry = true) {
        // OS_STS_RETRY means nothing yet, whether the receive was skipped or found nothing.
        EOSSTS eossts = blTry ? Receive(a_pvBuffer, a_u32Size, a_pu32Read) : OS_STS_RETRY;
        if (eossts != OS_STS_RETRY) {
            // Any outcome other than retry ends the read and records whether this read had to
            // wait.
            m_posstate->blReadWaited = blWaited;
            return eossts;
        }
        // A zero time-out never waits.
        if (a_lTimeout == 0) {
            return OS_STS_TIMEOUT;
        }
        // The clock starts at the first wait, and later waits get only what is left. A negative
        // time-out stays unbounded through OsSocketTimeLeft's -1.
        if (blWaited) {
            OS_LOG_DEBUG(OS_LOGLEVEL_INFO, ">>> goto RETRY_RECV");
        } else if (a_lTimeout > 0) {
            s64Start = OsPlatMonotonicMs();
        }
        eossts = WaitReadable(a_lTimeout, blWaited ? OsSocketTimeLeft(a_lTimeout, s64Start) : a_lTimeout, a_posthread,
                              a_possyncCancel, a_blQuiet);
        if (eossts != OS_STS_SUCCESS) {
            return eossts;
        }
    }
}

// One receive: OS_STS_RETRY when nothing is there yet.
EOSSTS COsSocketImpl::Receive(void *a_pvBuffer, uint32_t a_u32Size, uint32_t *a_pu32Read)
{
    // EINTR repeats the receive and EAGAIN means nothing is queued; any other error, or an orderly
    // close (0 bytes), is a disconnect.
    for (;;) {
        ssize_t sszGot = recv(m_posstate->lSocketFd, a_pvBuffer, a_u32Size, 0);
        // A full buffer gets no terminator, so callers reading text must leave a byte spare, as
        // ReadString does.
        if (sszGot > 0) {
            *a_pu32Read = static_cast<uint32_t>(sszGot);
            // Callers that read text find it ended.
            if (*a_pu32Read < a_u32Size) {
                static_cast<char *>(a_pvBuffer)[*a_pu32Read] = '\0';
            }
            return OS_STS_SUCCESS;
        }
        if (sszGot == 0) {
            OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "sock>>> read: remote connection has been closed...");
            return OS_STS_DISCONNECTED;
        }
        if (errno == EAGAIN) {
            return OS_STS_RETRY;
        }
        if (errno != EINTR) {
            OsPlatStsFromErrno(errno);
            OS_LOG(OS_LOGLEVEL_ERROR, "sock>>> read: recv failed...");
            return OS_STS_DISCONNECTED;
        }
    }
}

// OS_STS_SUCCESS once there is something to receive (data or the close).
EOSSTS COsSocketImpl::WaitReadable(int32_t a_lTimeout, int32_t a_lLeft, COsThread *a_posthread,
                                   COsSync *a_possyncCancel, bool a_blQuiet)
{
    OS_LOG_DEBUG(OS_LOGLEVEL_INFO, ">>> socket Select(read,%d,%d,%d)", m_posstate->u16Port, a_lTimeout, a_lLeft);
    // Mode 3 polls for data and the peer's close; lException also asks about the close.
    int32_t lRead = 3;
    int32_t lException = 0;
    EOSSTS eossts = Select(&lRead, nullptr, &lException, a_lLeft, a_posthread, a_possyncCancel, !a_blQuiet);
    if (eossts == OS_STS_TIMEOUT) {
        OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "Select timeout on %d...%d %d", m_posstate->u16Port, a_lTimeout, a_lLeft);
        return OS_STS_TIMEOUT;
    }
    // To the reader, a cancel reads as a disconnect.
    if (eossts == OS_STS_CANCELLED) {
        OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "Cancel on %d...%d %d, turning it into a disconnect...", m_posstate->u16Port,
                     a_lTimeout, a_lLeft);
        return OS_STS_DISCONNECTED;
    }
    if (eossts != OS_STS_SUCCESS) {
        OS_LOG(a_blQuiet ? OS_LOGLEVEL_INFO : OS_LOGLEVEL_ERROR, "Select failed on %d...%d", m_posstate->u16Port,
               static_cast<int>(eossts));
        return eossts;
    }
    if (lException != 0 && lRead == 0) {
        OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "Exception on %d...%d %d, turning it into a disconnect...",
                     m_posstate->u16Port, a_lTimeout, a_lLeft);
        return OS_STS_DISCONNECTED;
    }
    // A wake-up with nothing flagged still returns success; ReadRaw's loop receives again and, if
    // it finds nothing, waits for the rest of the time.
    if (lRead == 0) {
        OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "Select was triggered, but said it didn't have any data on %d...%d",
                     m_posstate->u16Port, a_lTimeout);
    }
    return OS_STS_SUCCESS;
}

EOSSTS COsSocketImpl::ReadString(char *a_szBuffer, uint32_t a_u32Size, uint32_t *a_pu32Read, int32_t a_lTimeout)
{
    *a_pu32Read = 0;
    int32_t eossockettype = Type();
    if (eossockettype == OS_SOCKETTYPE_SHAREDMEMORYREAD || eossockettype == OS_SOCKETTYPE_SHAREDMEMORY) {
        // Local reads clear the buffer and keep its last byte as the terminator. A local time-out
        // becomes OS_STS_RETRY, as on the TCP path when nothing is queued.
        memset(a_szBuffer, 0, a_u32Size);
        EOSSTS eossts = LocalRead(a_szBuffer, a_u32Size - 1, a_pu32Read, a_lTimeout);
        return eossts == OS_STS_TIMEOUT ? OS_STS_RETRY : eossts;
    }
    if (eossockettype != OS_SOCKETTYPE_TCP) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "Unsupported...%d", eossockettype);
        return OS_STS_FAIL;
    }
    if (m_posstate->lSocketFd < 0) {
        OS_LOG(OS_LOGLEVEL_ERROR, "sock>>> readstring: must open a socket first...");
        return OS_STS_BADARG;
    }
    // With a time-out, wait first for data or the close; a zero time-out goes straight to the
    // count.
    if (a_lTimeout != 0) {
        int32_t lRead = 3;
        EOSSTS eossts = Select(&lRead, nullptr, nullptr, a_lTimeout, nullptr, nullptr, true);
        if (eossts == OS_STS_TIMEOUT) {
            OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "Select timeout on %d...", m_posstate->u16Port);
            return OS_STS_TIMEOUT;
        }
        if (eossts != OS_STS_SUCCESS) {
            OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "Select failed on %d...", m_posstate->u16Port);
            return eossts;
        }
    }
    int lWaiting = 0;
    if (ioctl(m_posstate->lSocketFd, FIONREAD, &lWaiting) != 0) {
        OsPlatStsFromErrno(errno);
        OS_LOG(OS_LOGLEVEL_ERROR, "sock>>> readstring: ioctlsocket failed...");
        return OS_STS_DISCONNECTED;
    }
    // Under TLS the socket's count is of records; what the client already
    // holds counts too, or a record read whole would hide its rest.
    if (m_posstate->psslclient != nullptr) {
        // Pending is the client's count of bytes it has already taken off the socket.
        lWaiting += static_cast<int>(m_posstate->psslclient->Pending());
    }
    if (lWaiting <= 0) {
        OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "sock>>> readstring: ioctlsocket says no data, ask for a retry");
        return OS_STS_RETRY;
    }
    // One byte stays for the terminator.
    uint32_t u32Ask = static_cast<uint32_t>(lWaiting);
    // For example, a 100-byte buffer with 250 bytes queued asks for 99; with 40 queued it asks for
    // 40.
    if (u32Ask > a_u32Size - 1) {
        OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "sock>>> readstring: reading requested %d bytes instead of available %d",
                     static_cast<int>(a_u32Size - 1), lWaiting);
        u32Ask = a_u32Size - 1;
    }
    // Read with time-out 0 does one receive and never waits, since bytes are known to be queued.
    // On TLS the read goes through the client, whose pending count was added above.
    memset(a_szBuffer, 0, a_u32Size);
    return Read(a_szBuffer, u32Ask, a_pu32Read, 0, nullptr, nullptr, true);
}

EOSSTS COsSocketImpl::Write(const void *a_pvData, uint32_t a_u32Length, uint32_t *a_pu32Written, int32_t a_lTimeout,
                            bool a_blLog)
{
    *a_pu32Written = 0;
    int32_t eossockettype = Type();
    if (eossockettype == OS_SOCKETTYPE_SHAREDMEMORYWRITE || eossockettype == OS_SOCKETTYPE_SHAREDMEMORY) {
        // Only the write and two-way shared-memory types write locally, and they ignore the
        // caller's time-out by passing -1.
        return LocalWrite(a_pvData, a_u32Length, a_pu32Written, -1);
    }
    if (eossockettype != OS_SOCKETTYPE_TCP) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "Unsuppported...%d", eossockettype);
        return OS_STS_FAIL;
    }
    if (m_posstate->psslclient != nullptr) {
        return WriteTls(static_cast<const uint8_t *>(a_pvData), a_u32Length, a_pu32Written, a_blLog);
    }
    return WriteRaw(a_pvData, a_u32Length, a_pu32Written, a_lTimeout, a_blLog);
}

// The client takes at most OS_SSL_MAXSEND bytes a record.
EOSSTS COsSocketImpl::WriteTls(const uint8_t *a_pu8Data, uint32_t a_u32Length, uint32_t *a_pu32Written, bool a_blLog)
{
    // If any piece fails, *a_pu32Written goes back to 0, so a partial TLS write reports nothing
    // written.
    while (*a_pu32Written < a_u32Length) {
        // Pieces are at most OS_SSL_MAXSEND bytes, each with the fixed 100 ms send time-out;
        // *a_pu32Written is the offset of the next piece.
        uint32_t u32Piece = std::min(a_u32Length - *a_pu32Written, OS_SSL_MAXSEND);
        uint32_t u32Sent = 0;
        EOSSTS eossts = m_posstate->psslclient->SendPartial(a_pu8Data + *a_pu32Written, u32Piece, &u32Sent,
                                                            kTlsSendTimeout, 0, a_blLog);
        if (eossts != OS_STS_SUCCESS) {
            *a_pu32Written = 0;
            return eossts;
        }
        *a_pu32Written += u32Piece;
    }
    return OS_STS_SUCCESS;
}

EOSSTS COsSocketImpl::WriteRaw(const void *a_pvData, uint32_t a_u32Length, uint32_t *a_pu32Written,
                               int32_t a_lTimeout, bool a_blLog)
{
    *a_pu32Written = 0;
    // A listening socket has no lSocketFd, so the call answers OS_STS_BADARG.
    if (m_posstate->lSocketFd < 0) {
        if (a_blLog) {
            OS_LOG(OS_LOGLEVEL_ERROR, "sock>>> write: must open a socket first...");
        }
        return OS_STS_BADARG;
    }
    uint32_t u32Sent = 0;
    // The caller gets all or nothing: *a_pu32Written is the full count on success and 0 on any
    // failure, even when part of the data went out.
    EOSSTS eossts = SendWithRetries(static_cast<const uint8_t *>(a_pvData), a_u32Length, &u32Sent, a_lTimeout, a_blLog);
    *a_pu32Written = eossts == OS_STS_SUCCESS ? u32Sent : 0;
    return eossts;
}

// The first full buffer waits up to the time-out for room (a time-out
// there goes on to the send); a cancel or a failure ends the write.
EOSSTS COsSocketImpl::WaitWritable(int32_t a_lTimeout, bool a_blLog)
{
    int32_t lWrite = 1;
    // Mode 1 asks for room to write. A time-out comes back from Select as success with lWrite at
    // 2, so the send is tried again. A cancel becomes a disconnect, and any other failure status
    // is passed on.
    EOSSTS eossts = Select(nullptr, &lWrite, nullptr, a_lTimeout, nullptr, nullptr, a_blLog);
    if (eossts == OS_STS_CANCELLED) {
        OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "Cancel on %d, turning it into a disconnect...", m_posstate->u16Port);
        return OS_STS_DISCONNECTED;
    }
    if (eossts != OS_STS_SUCCESS) {
        OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "Select failed on %d...%d", m_posstate->u16Port, static_cast<int>(eossts));
    }
    return eossts;
}

// A frame cut short would break the stream, so every byte is sent. The
// send comes first; a full buffer first waits for room, then only
// would-block answers in a row use up the retries.
EOSSTS COsSocketImpl::SendWithRetries(const uint8_t *a_pu8Data, uint32_t a_u32Length, uint32_t *a_pu32Sent,
                                      int32_t a_lTimeout, bool a_blLog)
{
    int32_t lRetries = 0;
    bool blWaited = false;
    // *a_pu32Sent is the running offset; the caller sets it to 0 first.
    while (*a_pu32Sent < a_u32Length) {
        // MSG_NOSIGNAL: a reset peer gives EPIPE, not a signal that ends the process.
        ssize_t sszSent = send(m_posstate->lSocketFd, a_pu8Data + *a_pu32Sent, a_u32Length - *a_pu32Sent,
                               MSG_NOSIGNAL);
        // Any progress resets the retry count, so only would-block answers in a row use it up.
        if (sszSent > 0) {
            *a_pu32Sent += static_cast<uint32_t>(sszSent);
            lRetries = 0;
            continue;
        }
        if (sszSent < 0 && errno == EINTR) {
            continue;
        }
        // The first would-block waits for room up to the caller's time-out; after that, each
        // would-block waits lWriteRetryDelay ms. With 8 retries, lRetries runs from 0 through 8,
        // giving 9 such waits before the write fails.
        if (sszSent < 0 && errno == EAGAIN && !blWaited) {
            blWaited = true;
            EOSSTS eossts = WaitWritable(a_lTimeout, a_blLog);
            if (eossts != OS_STS_SUCCESS) {
                return eossts;
            }
            continue;
        }
        if (sszSent < 0 && errno == EAGAIN && lRetries <= m_posstate->lWriteRetries) {
            OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "sock>>> write: send failed WSAEWOULDBLOCK. Sleep (%d) and retry again (%d)",
                         m_posstate->lWriteRetryDelay, lRetries);
            ++lRetries;
            size_t sizetSource = 0;
            short sRevents = 0;
            // Only the socket's own cancel ends this wait early; room, a time-out or any other
            // result just leads to the next send.
            if (WaitSocket(POLLOUT, m_posstate->lWriteRetryDelay, nullptr, nullptr, &sizetSource, &sRevents) ==
                    OS_STS_SUCCESS &&
                sizetSource == OS_SOCKETSOURCE_CANCEL) {
                OsPlatHandleResetEvent(m_posstate->hCancel);
                OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "Cancel on %d, turning it into a disconnect...", m_posstate->u16Port);
                return OS_STS_DISCONNECTED;
            }
            continue;
        }
        // A send of 0 bytes has no errno of its own and is reported as EPIPE. Every error that
        // reaches here ends the write as a disconnect.
        OsPlatStsFromErrno(sszSent < 0 ? errno : EPIPE);
        OS_LOG(OS_LOGLEVEL_ERROR, "sock>>> write: send failed...");
        return OS_STS_DISCONNECTED;
    }
    return OS_STS_SUCCESS;
}

void COsSocketImpl::Cancel()
{
    int32_t eossockettype = Type();
    // Type 0 means the object was never connected or created, so there is nothing to cancel.
    if (eossockettype == 0) {
        return;
    }
    if (eossockettype != OS_SOCKETTYPE_TCP && !IsLocalType(eossockettype)) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "Unsupported...%d", eossockettype);
        return;
    }
    // The lock keeps CloseTcp from closing hCancel between the test and the set; the local
    // transport is cancelled under the same lock.
    OsSyncSpinLock(&m_posstate->u32CancelLock);
    if (m_posstate->hCancel != nullptr) {
        OsPlatHandleSetEvent(m_posstate->hCancel);
    }
    LocalCancel();
    OsSyncSpinUnlock(&m_posstate->u32CancelLock);
}

// Read and drop what the peer still sends until it closes, so that the
// close is not a reset.
void COsSocketImpl::DrainUntilClosed()
{
    // How long to drain, taken from configuration with 5000 ms as the default; one deadline covers
    // all the reads.
    int32_t lDelay = OsCfgLong(OS_CFGTAG_FORCENETCLOSEDELAY, kCloseDelayWithout, 10);
    int64_t s64Start = OsPlatMonotonicMs();
    uint8_t au8Drop[4096];
    for (;;) {
        size_t sizetIndex = 0;
        short sRevents = 0;
        // No handles join, so only the descriptor or the deadline ends the wait; a time-out or a
        // wait failure ends the drain.
        if (OsPlatHandleWaitFd(m_posstate->lSocketFd, POLLIN, nullptr, 0, OsSocketTimeLeft(lDelay, s64Start), &sizetIndex,
                               &sRevents) != OS_STS_SUCCESS) {
            return;
        }
        ssize_t sszGot = recv(m_posstate->lSocketFd, au8Drop, sizeof(au8Drop), 0);
        // 0 bytes is the peer's close, and EAGAIN and EINTR go back to waiting; any data received
        // is dropped.
        if (sszGot == 0 || (sszGot < 0 && errno != EAGAIN && errno != EINTR)) {
            return;
        }
    }
}

void COsSocketImpl::CloseTcp()
{
    // The cancel handle is detached under the lock and closed outside it, so a Cancel on another
    // thread sees either the live handle or null.
    OsSyncSpinLock(&m_posstate->u32CancelLock);
    OsPlatHandle *hCancel = m_posstate->hCancel;
    m_posstate->hCancel = nullptr;
    OsSyncSpinUnlock(&m_posstate->u32CancelLock);
    OsPlatHandleClose(hCancel);
    OsPlatHandleClose(m_posstate->hProcess);
    m_posstate->hProcess = nullptr;
    // Descriptors are reset to -1, the value every method tests for "not open".
    if (m_posstate->lListenFd >= 0) {
        close(m_posstate->lListenFd);
        m_posstate->lListenFd = -1;
    }
    if (m_posstate->lSocketFd >= 0) {
        close(m_posstate->lSocketFd);
        m_posstate->lSocketFd = -1;
    }
    // A new connection starts with a receive before any wait.
    m_posstate->blReadWaited = false;
}

EOSSTS COsSocketImpl::Disconnect(bool a_blGraceful)
{
    // The client is taken first: its own Disconnect comes back here.
    CSSLClient *psslclient = m_posstate->psslclient;
    m_posstate->psslclient = nullptr;
    if (psslclient != nullptr) {
        psslclient->Shutdown();
        delete psslclient;
    }
    // Only an open TCP connection is shut down. A graceful close sends our end's close (SHUT_WR)
    // and drains the peer; otherwise both directions end at once. The cancel event is set so that
    // a wait on another thread wakes.
    if (Type() == OS_SOCKETTYPE_TCP && m_posstate->lSocketFd >= 0) {
        shutdown(m_posstate->lSocketFd, a_blGraceful ? SHUT_WR : SHUT_RDWR);
        if (m_posstate->hCancel != nullptr) {
            OsPlatHandleSetEvent(m_posstate->hCancel);
        }
        if (a_blGraceful) {
            DrainUntilClosed();
        }
    }
    // The local side and the handles are released for every type, so Disconnect can run on any
    // object, repeatedly; it always answers success.
    LocalDisconnect();
    CloseTcp();
    return OS_STS_SUCCESS;
}

EOSSTS COsSocketImpl::GetName(char *a_szHost, size_t a_sizetHost, char *a_szPort, size_t a_sizetPort)
{
    int32_t eossockettype = Type();
    // Room for two names and the separator used by the two-way types.
    char szPort[2 * OS_SOCKET_NAMESIZE];
    const char *pszHost = nullptr;
    if (eossockettype == OS_SOCKETTYPE_TCP) {
        pszHost = m_posstate->szHost;
        SStrPrintf(szPort, sizeof(szPort), "%u", static_cast<unsigned>(m_posstate->u16Port));
    } else if (eossockettype >= OS_SOCKETTYPE_SHAREDMEMORYREAD && eossockettype <= OS_SOCKETTYPE_MESSAGEQUEUE) {
        // The host text is a fixed marker and the port is the slot name. Two-way types give the
        // names at lLower and lLower + 1, joined by ';'. One-way types give the name indexed by
        // their own type value.
        bool blQueue = eossockettype >= OS_SOCKETTYPE_MESSAGEQUEUEREAD;
        pszHost = blQueue ? "@MESSAGEQUEUE" : "@SHAREDMEMORY";
        int lLower = blQueue ? OS_SOCKETTYPE_MESSAGEQUEUEREAD : OS_SOCKET_SLOTREAD;
        if (eossockettype == OS_SOCKETTYPE_SHAREDMEMORY || eossockettype == OS_SOCKETTYPE_MESSAGEQUEUE) {
            SStrPrintf(szPort, sizeof(szPort), "%s;%s", m_posstate->aszName[lLower], m_posstate->aszName[lLower + 1]);
        } else {
            SStrCpy(szPort, sizeof(szPort), m_posstate->aszName[eossockettype]);
        }
    } else {
        OS_LOG(OS_LOGLEVEL_ASSERT, "Unsupported...%d", eossockettype);
        return OS_STS_FAIL;
    }
    // A null output is skipped; a copy that SStrCpy reports as failed fails the call.
    if (a_szHost != nullptr && SStrCpy(a_szHost, a_sizetHost, pszHost) != 0) {
        return OS_STS_FAIL;
    }
    if (a_szPort != nullptr && SStrCpy(a_szPort, a_sizetPort, szPort) != 0) {
        return OS_STS_FAIL;
    }
    return OS_STS_SUCCESS;
}

EOSSTS COsSocketImpl::GetBufferSizes(int32_t *a_plSend, int32_t *a_plReceive)
{
    int32_t eossockettype = Type();
    // Local transports have no kernel buffers, so the call succeeds with the outputs untouched.
    if (eossockettype >= OS_SOCKETTYPE_SHAREDMEMORYREAD && eossockettype <= OS_SOCKETTYPE_MESSAGEQUEUE) {
        return OS_STS_SUCCESS;
    }
    if (eossockettype != OS_SOCKETTYPE_TCP) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "Unsupported...%d", eossockettype);
        return OS_STS_FAIL;
    }
    int lFd = m_posstate->lSocketFd >= 0 ? m_posstate->lSocketFd : m_posstate->lListenFd;
    const int alOption[2] = {SO_SNDBUF, SO_RCVBUF};
    int32_t *aplOut[2] = {a_plSend, a_plReceive};
    // A null output skips its option, so either size can be asked for alone.
    for (int i = 0; i < 2; ++i) {
        int lSize = 0;
        socklen_t socklen = sizeof(lSize);
        if (aplOut[i] == nullptr) {
            continue;
        }
        if (getsockopt(lFd, SOL_SOCKET, alOption[i], &lSize, &socklen) != 0) {
            OsPlatStsFromErrno(errno);
            OS_LOG(OS_LOGLEVEL_ERROR, "sock>>> setbuffersizes: getsockopt failed...");
            return OS_STS_FAIL;
        }
        *aplOut[i] = lSize;
    }
    return OS_STS_SUCCESS;
}

EOSSTS COsSocketImpl::SetBufferSizes(int32_t a_lSend, int32_t a_lReceive)
{
    int32_t eossockettype = Type();
    if (eossockettype >= OS_SOCKETTYPE_SHAREDMEMORYREAD && eossockettype <= OS_SOCKETTYPE_MESSAGEQUEUE) {
        return OS_STS_SUCCESS;
    }
    if (eossockettype != OS_SOCKETTYPE_TCP) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "Unsupported...%d", eossockettype);
        return OS_STS_FAIL;
    }
    int32_t lSend = 0;
    int32_t lReceive = 0;
    // The current sizes are read only for the log line.
    if (GetBufferSizes(&lSend, &lReceive) != OS_STS_SUCCESS) {
        return OS_STS_FAIL;
    }
    OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "sock>>> setbuffersizes: %d %d -> %d %d", lSend, lReceive, a_lSend, a_lReceive);
    int lFd = m_posstate->lSocketFd >= 0 ? m_posstate->lSocketFd : m_posstate->lListenFd;
    if (setsockopt(lFd, SOL_SOCKET, SO_SNDBUF, &a_lSend, sizeof(a_lSend)) != 0 ||
        setsockopt(lFd, SOL_SOCKET, SO_RCVBUF, &a_lReceive, sizeof(a_lReceive)) != 0) {
        OsPlatStsFromErrno(errno);
        OS_LOG(OS_LOGLEVEL_ERROR, "sock>>> setbuffersizes: setsockopt failed...");
        return OS_STS_FAIL;
    }
    // The sizes are read back after the change, but only the status is returned; the values the
    // system settled on are not passed out.
    return GetBufferSizes(&lSend, &lReceive);
}

// ---- the object ----

namespace {

// The implementation, or null with a log line; an object whose state block
// could not be had refuses every operation.
COsSocketImpl *ImplOf(COsSocketImpl *a_possocketimpl)
{
    // A failed constructor leaves one of these pointers null; every public method goes through
    // this check and fails instead of using it.
    if (a_possocketimpl == nullptr || a_possocketimpl->m_posstate == nullptr) {
        OS_LOG(OS_LOGLEVEL_ERROR, "m_possocketimpl is null...");
        return nullptr;
    }
    return a_possocketimpl;
}

} // namespace

// nothrow new: a failed allocation leaves m_possocketimpl null instead of throwing from the
// constructor.
COsSocket::COsSocket() : m_possocketimpl(new (std::nothrow) COsSocketImpl())
{
    if (m_possocketimpl == nullptr) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "OsMemNew failed...");
        return;
    }
    OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "mem>>> addr:%p  size:%7d  new %s", static_cast<void *>(m_possocketimpl),
                 static_cast<int>(sizeof(COsSocketImpl)), "COsSocketImpl");
    // calloc zeroes the state: null handles and client, type 0, flags false.
    m_possocketimpl->m_posstate = static_cast<OsSocketState *>(calloc(1, sizeof(OsSocketState)));
    OsSocketState *posstate = m_possocketimpl->m_posstate;
    if (posstate == nullptr) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "Nope nope nope...");
        return;
    }
    // Descriptors start at -1, since 0 is a valid descriptor.
    posstate->lListenFd = -1;
    posstate->lSocketFd = -1;
    posstate->lWriteRetries = kWriteRetries;
    posstate->lWriteRetryDelay = kWriteRetryDelay;
    posstate->lLocalRetryDelay = kLocalRetryDelay;
    // 500 local attempts: the 5000 ms budget divided by the 10 ms delay.
    posstate->lLocalRetries = kLocalRetryBudget / kLocalRetryDelay;
    posstate->lRingSize = kRingSize;
    posstate->psockethttp = OsSocketHttpCreate();
    // Log collector threads construct sockets too.
    if (!s_blFirstConstructed.exchange(true)) {
        // exchange ensures that only the first constructor since start, or since
        // OsSocketTerminateStatic, loads the certificates, even when several threads construct
        // sockets at once.
        OsCertConfiguredLoad();
    }
}

COsSocket::~COsSocket()
{
    if (m_possocketimpl == nullptr) {
        return;
    }
    OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "mem>>> addr:%p delete-object", static_cast<void *>(m_possocketimpl));
    if (m_possocketimpl->m_posstate != nullptr) {
        // The HTTP helper is freed first, then the connection is closed and the state released;
        // the implementation is deleted last.
        OsSocketHttpFree(m_possocketimpl->m_posstate->psockethttp);
        m_possocketimpl->Disconnect(false);
        free(m_possocketimpl->m_posstate);
    }
    delete m_possocketimpl;
}

EOSSTS COsSocket::Connect(const char *a_szHost, const char *a_szPort, const char *a_szTag, uint64_t a_u64ProcessId,
                          uint8_t a_blFlag, int32_t a_lTimeout, bool a_blLogErrors, bool a_blNoDelay,
                          int32_t a_lTlsMode)
{
    COsSocketImpl *possocketimpl = ImplOf(m_possocketimpl);
    return possocketimpl != nullptr ? possocketimpl->Connect(a_szHost, a_szPort, a_szTag, a_u64ProcessId, a_blFlag,
                                                             a_lTimeout, a_blLogErrors, a_blNoDelay, a_lTlsMode)
                                    : OS_STS_FAIL;
}

EOSSTS COsSocket::SocketCreate(const char *a_szHost, const char *a_szPort, int32_t a_eossockettype,
                               const char *a_szTag)
{
    COsSocketImpl *possocketimpl = ImplOf(m_possocketimpl);
    return possocketimpl != nullptr ? possocketimpl->SocketCreate(a_szHost, a_szPort, a_eossockettype, a_szTag)
                                    : OS_STS_FAIL;
}

EOSSTS COsSocket::Listen(int32_t a_lBacklog)
{
    COsSocketImpl *possocketimpl = ImplOf(m_possocketimpl);
    return possocketimpl != nullptr ? possocketimpl->Listen(a_lBacklog) : OS_STS_FAIL;
}

EOSSTS COsSocket::Accept(int32_t a_lTimeout, COsThread *a_posthread, COsSync *a_possyncCancel)
{
    COsSocketImpl *possocketimpl = ImplOf(m_possocketimpl);
    return possocketimpl != nullptr ? possocketimpl->Accept(a_lTimeout, a_posthread, a_possyncCancel) : OS_STS_FAIL;
}

EOSSTS COsSocket::Read(void *a_pvBuffer, uint32_t a_u32Size, uint32_t *a_pu32Read, int32_t a_lTimeout, uint32_t,
                       COsThread *a_posthread, COsSync *a_possyncCancel, bool a_blQuiet)
{
    COsSocketImpl *possocketimpl = ImplOf(m_possocketimpl);
    // The unnamed uint32_t is not used. A null buffer, a null count or a zero size gives
    // OS_STS_BADARG; an object without state gives OS_STS_FAIL.
    if (possocketimpl == nullptr || a_pvBuffer == nullptr || a_pu32Read == nullptr || a_u32Size == 0) {
        return possocketimpl == nullptr ? OS_STS_FAIL : OS_STS_BADARG;
    }
    return possocketimpl->Read(a_pvBuffer, a_u32Size, a_pu32Read, a_lTimeout, a_posthread, a_possyncCancel,
                               a_blQuiet);
}

EOSSTS COsSocket::ReadString(char *a_szBuffer, uint32_t a_u32Size, uint32_t *a_pu32Read, int32_t a_lTimeout,
                             uint32_t)
{
    COsSocketImpl *possocketimpl = ImplOf(m_possocketimpl);
    // Room for one byte and the terminator.
    if (possocketimpl == nullptr || a_szBuffer == nullptr || a_pu32Read == nullptr || a_u32Size < 2) {
        return possocketimpl == nullptr ? OS_STS_FAIL : OS_STS_BADARG;
    }
    return possocketimpl->ReadString(a_szBuffer, a_u32Size, a_pu32Read, a_lTimeout);
}

EOSSTS COsSocket::Write(const void *a_pvData, uint32_t a_u32Length, uint32_t *a_pu32Written, int32_t a_lTimeout,
                        uint32_t, bool a_blLog)
{
    COsSocketImpl *possocketimpl = ImplOf(m_possocketimpl);
    // Null data is accepted only with a zero length.
    if (possocketimpl == nullptr || (a_pvData == nullptr && a_u32Length != 0) || a_pu32Written == nullptr) {
        return possocketimpl == nullptr ? OS_STS_FAIL : OS_STS_BADARG;
    }
    return possocketimpl->Write(a_pvData, a_u32Length, a_pu32Written, a_lTimeout, a_blLog);
}

EOSSTS COsSocket::WriteString(const char *a_szText, uint32_t *a_pu32Written, bool a_blLog)
{
    if (a_szText == nullptr) {
        // Null text gives OS_STS_FAIL without state and OS_STS_BADARG otherwise, the same answers
        // Write gives.
        return ImplOf(m_possocketimpl) == nullptr ? OS_STS_FAIL : OS_STS_BADARG;
    }
    // Sends the text without its terminator. With time-out 0 on plain TCP, the first wait for room
    // only polls, and the timed retries still follow.
    return Write(a_szText, static_cast<uint32_t>(strlen(a_szText)), a_pu32Written, 0, 0, a_blLog);
}

void COsSocket::Cancel()
{
    COsSocketImpl *possocketimpl = ImplOf(m_possocketimpl);
    if (possocketimpl != nullptr) {
        possocketimpl->Cancel();
    }
}

EOSSTS COsSocket::Disconnect(bool a_blGraceful)
{
    COsSocketImpl *possocketimpl = ImplOf(m_possocketimpl);
    if (possocketimpl != nullptr) {
        // The HTTP helper is disconnected before the socket itself.
        OsSocketHttpDisconnect(possocketimpl->m_posstate->psockethttp);
    }
    return possocketimpl != nullptr ? possocketimpl->Disconnect(a_blGraceful) : OS_STS_FAIL;
}

EOSSTS COsSocket::GetName(char *a_szHost, size_t a_sizetHost, char *a_szPort, size_t a_sizetPort)
{
    COsSocketImpl *possocketimpl = ImplOf(m_possocketimpl);
    return possocketimpl != nullptr ? possocketimpl->GetName(a_szHost, a_sizetHost, a_szPort, a_sizetPort)
                                    : OS_STS_FAIL;
}

EOSSTS COsSocket::GetPeerUser(uint32_t *a_pu32User)
{
    COsSocketImpl *possocketimpl = ImplOf(m_possocketimpl);
    // Only a connected descriptor has a peer; a listening or closed socket fails.
    if (possocketimpl == nullptr || possocketimpl->m_posstate->lSocketFd < 0) {
        return OS_STS_FAIL;
    }
    return OsPlatSocketPeerUser(possocketimpl->m_posstate->lSocketFd, a_pu32User);
}

EOSSTS COsSocket::GetBufferSizes(int32_t *a_plSend, int32_t *a_plReceive)
{
    COsSocketImpl *possocketimpl = ImplOf(m_possocketimpl);
    return possocketimpl != nullptr ? possocketimpl->GetBufferSizes(a_plSend, a_plReceive) : OS_STS_FAIL;
}

EOSSTS COsSocket::SetBufferSizes(int32_t a_lSend, int32_t a_lReceive)
{
    COsSocketImpl *possocketimpl = ImplOf(m_possocketimpl);
    return possocketimpl != nullptr ? possocketimpl->SetBufferSizes(a_lSend, a_lReceive) : OS_STS_FAIL;
}

// Plain TCP and local sockets carry no TLS client: 0.
int32_t COsSocket::GetTlsVersion()
{
    COsSocketImpl *possocketimpl = ImplOf(m_possocketimpl);
    if (possocketimpl == nullptr || possocketimpl->m_posstate->psslclient == nullptr) {
        return 0;
    }
    return possocketimpl->m_posstate->psslclient->GetTlsVersion();
}

int32_t COsSocket::GetWriteRetries()
{
    COsSocketImpl *possocketimpl = ImplOf(m_possocketimpl);
    // 0 when the object has no state.
    return possocketimpl != nullptr ? possocketimpl->m_posstate->lWriteRetries : 0;
}

void COsSocket::SetWriteRetries(int32_t a_lWriteRetries)
{
    COsSocketImpl *possocketimpl = ImplOf(m_possocketimpl);
    if (possocketimpl != nullptr) {
        // SendWithRetries reads this on the next would-block; a negative count leaves no retries
        // after the first wait for room.
        possocketimpl->m_posstate->lWriteRetries = a_lWriteRetries;
    }
}

int32_t COsSocket::GetWriteRetryDelay()
{
    COsSocketImpl *possocketimpl = ImplOf(m_possocketimpl);
    return possocketimpl != nullptr ? possocketimpl->m_posstate->lWriteRetryDelay : 0;
}

void COsSocket::SetWriteRetryDelay(int32_t a_lWriteRetryDelay)
{
    COsSocketImpl *possocketimpl = ImplOf(m_possocketimpl);
    if (possocketimpl != nullptr) {
        // The delay is the poll time-out, in ms, of each retry wait in SendWithRetries.
        possocketimpl->m_posstate->lWriteRetryDelay = a_lWriteRetryDelay;
    }
}
