/*
 * Runs one HTTP or HTTPS request at a time on a socket's OsSocketHttp through the platform HTTP
 * client. HttpRequest claims the channel and checks the verb. Exchange splits and rebuilds the
 * URL, may pin the host to a cached address, and runs the request with callbacks that gather reply
 * headers as UTF-16 lines and the body into a 2 MiB block handed to the caller on success.
 * HttpCancel, OsSocketHttpDisconnect and OsSocketHttpFree act from other threads through the spin
 * lock, the atomic flags and the published client. The last two wait up to 15 seconds for
 * blRunning to clear.
 */
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <new>
#include <strings.h>

#include "httpclient.h"
#include "os_coscfgswitch.h"
#include "os_coslocale.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cossocket.h"
#include "os_cossocketcert.h"
#include "os_cossocketimpl.h"
#include "os_cosstring.h"
#include "os_cossync.h"
#include "thread.h"
#include "usb/discovery/os_cosdnsresolver.h"

// blRunning is set by ClaimRunning and cleared last in HttpRequest. blClosed and blCancel are
// written by CancelRequest, and blClosing is set only by OsSocketHttpFree.
struct OsSocketHttp {
    uint32_t u32Lock;
    std::atomic<bool> blRunning;
    std::atomic<bool> blClosed;
    std::atomic<bool> blClosing;
    std::atomic<bool> blCancel;
    // The running request's client, published under the lock for HttpCancel.
    OsPlatHttp *phttp;
    // The reply block of kReplySize bytes is allocated on the first request that wants a reply and
    // kept across failed ones; on success its ownership passes to the caller.
    char *pszReply;
    size_t sizetReply;
    // Set by BodyCallback when the body would overflow the block; StatusOf then logs a read
    // failure.
    bool blReplyFull;
    OsSocketHttpHeaders headers;
    // The last host CachedAddress looked up and its address, kept only while the same host is
    // asked for.
    char szDnsHost[OS_SOCKET_HTTPHOSTSIZE];
    char szDnsAddress[64];
};

namespace {

// A 2 MiB reply limit, of which 2,097,151 bytes can hold body data, because the last byte stays
// for the terminator.
constexpr size_t kReplySize = 2097152;
constexpr int32_t kMinTimeout = 5000;
// ClaimRunning retries every kBusyStep ms while its counter stays below kBusyLimit: 100 tries,
// about 990 ms of sleeping.
constexpr int32_t kBusyLimit = 1000;
constexpr int32_t kBusyStep = 10;
constexpr size_t kVerbMax = 15;
constexpr uint32_t kFailPause = 100;
constexpr uint32_t kTimeoutPause = 1000;
constexpr uint32_t kEndPoll = 10;
// WaitEnded polls every kEndPoll ms for up to 15 s, that is, 1500 polls.
constexpr int32_t kEndWait = 15000;
constexpr size_t kUrlSize = 1400;
constexpr size_t kLineMax = 4096;
constexpr const char *kStatusPrefix = "HTTP/";

// Each set has three entries, and SetHeaders takes the count from s_apszHeadersOther for all of
// them, so the three arrays must stay the same length.
const char *const s_apszHeadersDelete[] = {"Accept: text/html, */*; q=0.01", "Expect:", "Content-Type:"};
const char *const s_apszHeadersPost[] = {"Accept:", "Expect:", "Content-Type: application/json"};
const char *const s_apszHeadersOther[] = {"Accept:", "Expect:", "Content-Type:"};

// Allows only letters, digits, '.', '-' and '_', so a bracketed IPv6 literal or a user-info part
// makes OsSocketHttpSplitUrl fail.
bool HostCharOk(char a_ch)
{
    return isalnum(static_cast<unsigned char>(a_ch)) != 0 || a_ch == '.' || a_ch == '-' || a_ch == '_';
}

bool VerbOk(const char *a_szVerb)
{
    // strnlen stops at 16, so a long verb is never read past that point. Only 1 to 15 letters
    // pass: "GET" does, "M-SEARCH" does not.
    size_t sizetLength = a_szVerb != nullptr ? strnlen(a_szVerb, kVerbMax + 1) : 0;
    if (sizetLength == 0 || sizetLength > kVerbMax) {
        return false;
    }
    for (size_t sizetAt = 0; sizetAt < sizetLength; ++sizetAt) {
        if (isalpha(static_cast<unsigned char>(a_szVerb[sizetAt])) == 0) {
            return false;
        }
    }
    return true;
}

void HeaderCallback(const char *a_pchLine, size_t a_sizetLine, void *a_pvContext)
{
    auto *psockethttp = static_cast<OsSocketHttp *>(a_pvContext);
    // Logs at most kLineMax bytes of the line.
    OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "event>>> header[%d]: %.*s", static_cast<int>(psockethttp->headers.lLines),
                 static_cast<int>(a_sizetLine < kLineMax ? a_sizetLine : kLineMax), a_pchLine);
    OsSocketHttpHeaderLine(&psockethttp->headers, a_pchLine, a_sizetLine);
}

// One byte of the block stays for the terminator; without a block the body
// is drained.
bool BodyCallback(const void *a_pvData, size_t a_sizetData, void *a_pvContext)
{
    auto *psockethttp = static_cast<OsSocketHttp *>(a_pvContext);
    if (psockethttp->pszReply == nullptr) {
        return true;
    }
    // Written as a subtraction so no sum can overflow; sizetReply stays at most kReplySize - 1, so
    // the right side never goes below zero. With 2,097,000 bytes held, only 151 remain, so a
    // 200-byte chunk is refused.
    if (a_sizetData > kReplySize - 1 - psockethttp->sizetReply) {
        psockethttp->blReplyFull = true;
        return false;
    }
    memcpy(psockethttp->pszReply + psockethttp->sizetReply, a_pvData, a_sizetData);
    psockethttp->sizetReply += a_sizetData;
    return true;
}

// One request at a time. A request sent right after a cancel waits out the
// cancelled one's failure pause; a close or a free while it waits ends it
// unsent. Success, or the status to answer.
EOSSTS ClaimRunning(OsSocketHttp *a_psockethttp, const char *a_szVerb, const char *a_szUrl)
{
    // Each pass reads the flags under the lock. A close answers DISCONNECTED, a pending free
    // answers CANCELLED, and an idle channel is taken, clearing any cancel left by an earlier
    // request. After 100 busy passes the call gives up with CANCELLED.
    for (int32_t lCounter = 0; lCounter < kBusyLimit; lCounter += kBusyStep) {
        if (lCounter > 0) {
            OsPlatSleep(static_cast<uint32_t>(kBusyStep));
        }
        OsSyncSpinLock(&a_psockethttp->u32Lock);
        EOSSTS eossts = OS_STS_BUSY;
        if (a_psockethttp->blClosed.load()) {
            eossts = OS_STS_DISCONNECTED;
        } else if (a_psockethttp->blClosing.load()) {
            eossts = OS_STS_CANCELLED;
        } else if (!a_psockethttp->blRunning.load()) {
            a_psockethttp->blRunning.store(true);
            a_psockethttp->blCancel.store(false);
            eossts = OS_STS_SUCCESS;
        }
        OsSyncSpinUnlock(&a_psockethttp->u32Lock);
        if (eossts != OS_STS_BUSY) {
            return eossts;
        }
        OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "event>>> HttpRequest already running...(%d of %d) %s %s", lCounter,
                     kBusyLimit, a_szVerb, a_szUrl);
    }
    return OS_STS_CANCELLED;
}

void Publish(OsSocketHttp *a_psockethttp, OsPlatHttp *a_phttp)
{
    // Under the lock so that CancelRequest never passes OsPlatHttpWakeup a client that Exchange is
    // about to free.
    OsSyncSpinLock(&a_psockethttp->u32Lock);
    a_psockethttp->phttp = a_phttp;
    OsSyncSpinUnlock(&a_psockethttp->u32Lock);
}

// Step 5: the DNS cache, kept only at level 0. The address to connect to,
// or null for the host itself.
const char *CachedAddress(OsSocketHttp *a_psockethttp, const char *a_szHost)
{
    // A different host, compared without case, drops the cached address.
    if (a_psockethttp->szDnsHost[0] != '\0' && strcasecmp(a_psockethttp->szDnsHost, a_szHost) != 0) {
        a_psockethttp->szDnsHost[0] = '\0';
        a_psockethttp->szDnsAddress[0] = '\0';
    }
    // Only an empty cache starts a lookup. When the lookup leaves the address empty, the host
    // stays recorded, so the same host is not looked up again here until the host changes or
    // RefreshAddress succeeds.
    if (a_psockethttp->szDnsHost[0] == '\0' && a_psockethttp->szDnsAddress[0] == '\0') {
        SStrCpy(a_psockethttp->szDnsHost, sizeof(a_psockethttp->szDnsHost), a_szHost);
        OsUsbDnsResolve(a_szHost, a_psockethttp->szDnsAddress, sizeof(a_psockethttp->szDnsAddress));
    }
    // No address, or an address equal to the host (as for a host that already is a numeric
    // address), means no pinning.
    if (a_psockethttp->szDnsAddress[0] == '\0' || strcmp(a_psockethttp->szDnsAddress, a_szHost) == 0) {
        return nullptr;
    }
    OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "event>>> DNS lookup: %s --> %s", a_szHost, a_psockethttp->szDnsAddress);
    return a_psockethttp->szDnsAddress;
}

// After a failed connect: true when there is a fresh address to try.
bool RefreshAddress(OsSocketHttp *a_psockethttp)
{
    char szAddress[sizeof(a_psockethttp->szDnsAddress)];
    // A nonzero result counts as failure and leaves the cached address unchanged.
    if (OsUsbDnsResolve(a_psockethttp->szDnsHost, szAddress, sizeof(szAddress)) != 0) {
        return false;
    }
    if (strcmp(szAddress, a_psockethttp->szDnsAddress) != 0) {
        OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "event>>> DNS lookup (refresh): %s --> %s", a_psockethttp->szDnsHost,
                     szAddress);
    }
    // Stored even when it matches the old address, so Exchange retries once either way.
    SStrCpy(a_psockethttp->szDnsAddress, sizeof(a_psockethttp->szDnsAddress), szAddress);
    return true;
}

// Per-request data on HttpRequest's stack: the parsed URL, the rebuilt URL and pin string that
// request points into, and the HTTP status the client reports.
struct HttpCall {
    OsSocketHttpUrl url;
    char szUrl[kUrlSize];
    char szResolve[OS_SOCKET_HTTPHOSTSIZE + 80];
    OsPlatHttpRequest request;
    int32_t lStatus;
};

void SetResolve(HttpCall *a_pcall, const char *a_szAddress)
{
    a_pcall->request.szResolve = nullptr;
    if (a_szAddress != nullptr) {
        SStrPrintf(a_pcall->szResolve, sizeof(a_pcall->szResolve), "%s:%u:%s", a_pcall->url.szHost,
                   static_cast<unsigned>(a_pcall->url.u16Port), a_szAddress);
        a_pcall->request.szResolve = a_pcall->szResolve;
    }
}

void SetHeaders(OsPlatHttpRequest *a_prequest, const char *a_szVerb)
{
    const char *const *ppszHeaders = s_apszHeadersOther;
    if (strcmp(a_szVerb, "DELETE") == 0) {
        ppszHeaders = s_apszHeadersDelete;
    } else if (strcmp(a_szVerb, "POST") == 0) {
        ppszHeaders = s_apszHeadersPost;
    }
    a_prequest->ppszHeaders = ppszHeaders;
    a_prequest->sizetHeaders = sizeof(s_apszHeadersOther) / sizeof(s_apszHeadersOther[0]);
}

// The reply's first line ends the sending and starts the receiving.
bool Receiving(const OsSocketHttp *a_psockethttp)
{
    // StatusOf uses this to tell a failure while sending from one while receiving.
    return a_psockethttp->headers.lLines > 0;
}

EOSSTS StatusOf(EOSPLATHTTP a_eosplathttp, HttpCall *a_pcall, const OsSocketHttp *a_psockethttp,
                const char *a_szUrl)
{
    switch (a_eosplathttp) {
    case OS_PLATHTTP_DONE:
        return OS_STS_SUCCESS;
    // A TLS failure is reported to the caller as status 400 and ACCESSDENIED.
    case OS_PLATHTTP_TLSFAIL:
        a_pcall->lStatus = 400;
        OS_LOG(OS_LOGLEVEL_ERROR, "event>>> WinHttpSendRequest canceled...%d <%s>", a_pcall->lStatus, a_szUrl);
        return OS_STS_ACCESSDENIED;
    case OS_PLATHTTP_CANCELLED:
        if (Receiving(a_psockethttp)) {
            OS_LOG(OS_LOGLEVEL_ERROR, "event>>> WinHttpReceiveResponse canceled...<%s>", a_szUrl);
        } else {
            OS_LOG(OS_LOGLEVEL_ERROR, "event>>> WinHttpSendRequest canceled...%d <%s>", a_pcall->lStatus, a_szUrl);
        }
        return OS_STS_CANCELLED;
    // HttpRequest later turns TIMEOUT into FAIL after an extra pause.
    case OS_PLATHTTP_TIMEOUT:
        OS_LOG(OS_LOGLEVEL_ERROR, "event>>> WinHttpSendRequest timeout, treating it as fail...<%s>", a_szUrl);
        return OS_STS_TIMEOUT;
    case OS_PLATHTTP_CONNECTFAIL:
        OS_LOG(OS_LOGLEVEL_ERROR, "event>>> WinHttpConnect failed...<%s> <%s>", a_szUrl, a_pcall->url.szHost);
        return OS_STS_FAIL;
    default:
        if (a_psockethttp->blReplyFull) {
            OS_LOG(OS_LOGLEVEL_ERROR, "event>>> WinHttpReadData failed...");
        } else if (Receiving(a_psockethttp)) {
            OS_LOG(OS_LOGLEVEL_ERROR, "event>>> WinHttpReceiveResponse error...<%s>", a_szUrl);
        } else {
            OS_LOG(OS_LOGLEVEL_ERROR, "event>>> WinHttpSendRequest error...%d <%s>", a_pcall->lStatus, a_szUrl);
        }
        return OS_STS_FAIL;
    }
}

// Steps 4 to 14 on a claimed channel.
EOSSTS Exchange(OsSocketHttp *a_psockethttp, HttpCall *a_pcall, const char *a_szUrl, bool a_blWantReply)
{
    if (OsPlatHttpGlobalInit() != OS_STS_SUCCESS) {
        OS_LOG(OS_LOGLEVEL_ERROR, "event>>> WinHttpOpen failed...");
        return OS_STS_FAIL;
    }
    if (!OsSocketHttpSplitUrl(a_szUrl, &a_pcall->url)) {
        OS_LOG(OS_LOGLEVEL_ERROR, "event>>> WinHttpConnect failed...<%s> <>", a_szUrl);
        return OS_STS_FAIL;
    }
    SStrPrintf(a_pcall->szUrl, sizeof(a_pcall->szUrl), "%s://%s:%u%s", a_pcall->url.blHttps ? "https" : "http",
               a_pcall->url.szHost, static_cast<unsigned>(a_pcall->url.u16Port), a_pcall->url.szPath);
    // Level 0 pins the host to a cached address. Level 1 on HTTPS turns certificate verification
    // off and logs it. Other levels do neither.
    int32_t lLevel = TlsSecurityLevel();
    SetResolve(a_pcall, lLevel == 0 ? CachedAddress(a_psockethttp, a_pcall->url.szHost) : nullptr);
    a_pcall->request.szUrl = a_pcall->szUrl;
    a_pcall->request.blVerify = !(a_pcall->url.blHttps && lLevel == 1);
    if (a_pcall->url.blHttps && lLevel == 1) {
        OS_LOG(OS_LOGLEVEL_ERROR, "event>>> server certificate not checked (TLS security level 1) <%s>", a_szUrl);
    }
    // Allocated only when a reply is wanted and none is held, so a block left by a failed request
    // is reused.
    if (a_blWantReply && a_psockethttp->pszReply == nullptr) {
        a_psockethttp->pszReply = static_cast<char *>(OsMemAlloc(kReplySize, __FILE__, __LINE__, OS_LOGFLAG_NORMAL));
        if (a_psockethttp->pszReply == nullptr) {
            OS_LOG(OS_LOGLEVEL_ERROR, "event>>> OsMemAlloc failed...<%s>", a_szUrl);
            return OS_STS_FAIL;
        }
    }
    OsPlatHttp *phttp = nullptr;
    if (OsPlatHttpCreate(&phttp) != OS_STS_SUCCESS) {
        OS_LOG(OS_LOGLEVEL_ERROR, "event>>> WinHttpOpenRequest failed...<%s>", a_szUrl);
        return OS_STS_FAIL;
    }
    Publish(a_psockethttp, phttp);
    EOSPLATHTTP eosplathttp = OsPlatHttpPerform(phttp, &a_pcall->request, &a_pcall->lStatus);
    // One retry, only when a pinned address could not be reached and a fresh lookup worked; the
    // reply size is reset so bytes from the first attempt are dropped.
    if (eosplathttp == OS_PLATHTTP_CONNECTFAIL && a_pcall->request.szResolve != nullptr &&
        RefreshAddress(a_psockethttp)) {
        SetResolve(a_pcall, a_psockethttp->szDnsAddress);
        a_psockethttp->sizetReply = 0;
        eosplathttp = OsPlatHttpPerform(phttp, &a_pcall->request, &a_pcall->lStatus);
    }
    // Unpublished before the free, so a cancel arriving now finds no client.
    Publish(a_psockethttp, nullptr);
    OsPlatHttpFree(phttp);
    return StatusOf(eosplathttp, a_pcall, a_psockethttp, a_szUrl);
}

bool AllocHeaders(OsSocketHttpHeaders *a_pheaders)
{
    // The header buffer is allocated once and kept; each request only resets its counters.
    if (a_pheaders->pwszBuffer == nullptr) {
        a_pheaders->pwszBuffer = new (std::nothrow) char16_t[OS_SOCKET_HTTPHEADERSIZE / sizeof(char16_t)];
    }
    a_pheaders->sizetUsed = 0;
    a_pheaders->lLines = 0;
    return a_pheaders->pwszBuffer != nullptr;
}

// Waits, bounded and outside the lock, for a running request to end.
bool WaitEnded(OsSocketHttp *a_psockethttp)
{
    // Gives up after kEndWait, and the caller then treats the channel as still in use.
    for (int32_t lWaited = 0; a_psockethttp->blRunning.load(); lWaited += static_cast<int32_t>(kEndPoll)) {
        if (lWaited >= kEndWait) {
            OS_LOG(OS_LOGLEVEL_ERROR, "event>>> HttpRequest did not end within %d ms", kEndWait);
            return false;
        }
        OsPlatSleep(kEndPoll);
    }
    return true;
}

void CancelRequest(OsSocketHttp *a_psockethttp, bool a_blClosed)
{
    OsSyncSpinLock(&a_psockethttp->u32Lock);
    // blClosed is overwritten, so a later cancel with false clears an earlier close. The wakeup
    // runs under the lock, so the published client cannot be freed meanwhile.
    a_psockethttp->blClosed.store(a_blClosed);
    a_psockethttp->blCancel.store(true);
    OsPlatHttpWakeup(a_psockethttp->phttp);
    OsSyncSpinUnlock(&a_psockethttp->u32Lock);
}

void FreeReply(OsSocketHttp *a_psockethttp)
{
    if (a_psockethttp->pszReply != nullptr) {
        OsMemFree(a_psockethttp->pszReply, __FILE__, __LINE__, OS_LOGFLAG_NORMAL);
        a_psockethttp->pszReply = nullptr;
    }
}
}

void OsSocketHttpHeaderLine(OsSocketHttpHeaders *a_pheaders, const char *a_pchLine, size_t a_sizetLine)
{
    // A status line starts a new reply, so after an interim reply only the last reply's lines are
    // kept.
    if (a_sizetLine >= strlen(kStatusPrefix) && memcmp(a_pchLine, kStatusPrefix, strlen(kStatusPrefix)) == 0) {
        a_pheaders->sizetUsed = 0;
        a_pheaders->lLines = 0;
    }
    size_t sizetUnits = OS_SOCKET_HTTPHEADERSIZE / sizeof(char16_t);
    // One slot of apwszLine stays for the null terminator, and at least two units must be free for
    // a character and its terminator; further lines are dropped.
    if (a_pheaders->lLines >= OS_SOCKET_HTTPHEADERLINES - 1 || a_pheaders->sizetUsed + 2 > sizetUnits) {
        return;
    }
    char szLine[kLineMax];
    // Lines longer than 4095 bytes are cut before conversion.
    size_t sizetCopy = a_sizetLine < sizeof(szLine) - 1 ? a_sizetLine : sizeof(szLine) - 1;
    memcpy(szLine, a_pchLine, sizetCopy);
    szLine[sizetCopy] = '\0';
    char16_t *pwszLine = a_pheaders->pwszBuffer + a_pheaders->sizetUsed;
    // Bounded by the units left; the line then takes its length plus its terminator.
    COsLocale::CopyStringFromUtf8(pwszLine, sizetUnits - a_pheaders->sizetUsed, szLine);
    size_t sizetLength = 0;
    while (pwszLine[sizetLength] != u'\0') {
        ++sizetLength;
    }
    a_pheaders->apwszLine[a_pheaders->lLines++] = pwszLine;
    a_pheaders->apwszLine[a_pheaders->lLines] = nullptr;
    a_pheaders->sizetUsed += sizetLength + 1;
}

bool OsSocketHttpSplitUrl(const char *a_szUrl, OsSocketHttpUrl *a_purl)
{
    // Zeroed first, so host and path stay empty unless filled, and a URL without a scheme means
    // plain HTTP on port 80.
    memset(a_purl, 0, sizeof(*a_purl));
    a_purl->u16Port = 80;
    const char *pszRest = a_szUrl;
    if (strncasecmp(a_szUrl, "https://", 8) == 0) {
        a_purl->blHttps = true;
        a_purl->u16Port = 443;
        pszRest += 8;
    } else if (strncasecmp(a_szUrl, "http://", 7) == 0) {
        pszRest += 7;
    }
    size_t sizetRest = strnlen(pszRest, OS_SOCKET_HTTPPATHSIZE - 1);
    size_t sizetHost = 0;
    while (sizetHost < sizetRest && pszRest[sizetHost] != ':' && pszRest[sizetHost] != '/') {
        // A character outside HostCharOk, or a host that would leave no room for its terminator,
        // fails the whole parse.
        if (!HostCharOk(pszRest[sizetHost]) || sizetHost + 1 >= sizeof(a_purl->szHost)) {
            return false;
        }
        a_purl->szHost[sizetHost] = pszRest[sizetHost];
        ++sizetHost;
    }
    size_t sizetAt = sizetHost;
    if (sizetAt < sizetRest && pszRest[sizetAt] == ':') {
        uint32_t u32Port = 0;
        // Digits are taken modulo 65536, so ":70000" gives 4464, and a ':' with no digits gives
        // port 0.
        for (++sizetAt; sizetAt < sizetRest && isdigit(static_cast<unsigned char>(pszRest[sizetAt])) != 0; ++sizetAt) {
            u32Port = (u32Port * 10 + static_cast<uint32_t>(pszRest[sizetAt] - '0')) & 0xFFFF;
        }
        a_purl->u16Port = static_cast<uint16_t>(u32Port);
    }
    // The host cannot hold '/', so the first slash starts the path; without one the path stays
    // empty.
    const char *pchSlash = static_cast<const char *>(memchr(pszRest, '/', sizetRest));
    if (pchSlash != nullptr) {
        memcpy(a_purl->szPath, pchSlash, sizetRest - static_cast<size_t>(pchSlash - pszRest));
    }
    return sizetHost > 0;
}

OsSocketHttp *OsSocketHttpCreate()
{
    // Value-initialized, so every flag is false and every pointer null.
    return new (std::nothrow) OsSocketHttp{};
}

void OsSocketHttpFree(OsSocketHttp *a_psockethttp)
{
    if (a_psockethttp == nullptr) {
        return;
    }
    // Set before the cancel so that a ClaimRunning on another thread answers CANCELLED instead of
    // starting a new request.
    a_psockethttp->blClosing.store(true);
    CancelRequest(a_psockethttp, false);
    // When the request did not end in time, nothing is freed, so the running request still has a
    // valid channel.
    if (!WaitEnded(a_psockethttp)) {
        return;
    }
    FreeReply(a_psockethttp);
    delete[] a_psockethttp->headers.pwszBuffer;
    delete a_psockethttp;
}

void OsSocketHttpDisconnect(OsSocketHttp *a_psockethttp)
{
    if (a_psockethttp == nullptr) {
        return;
    }
    // Not a close: blClosing stays clear, so the channel takes new requests afterwards; the reply
    // block is freed only once no request runs.
    CancelRequest(a_psockethttp, false);
    if (WaitEnded(a_psockethttp)) {
        FreeReply(a_psockethttp);
    }
}

void OsSocketHttpTerminateStatic()
{
    OsPlatHttpGlobalCleanup();
}

EOSSTS COsSocket::HttpRequest(const char *a_szUrl, const char *a_szVerb, const void *a_pvBody,
                              uint32_t a_u32BodyLength, char **a_ppszReply, uint32_t *a_pu32ReplyLength,
                              int32_t a_lTimeout, uint32_t, uint32_t, int32_t *a_plStatus)
{
    OsSocketHttp *psockethttp = m_possocketimpl != nullptr && m_possocketimpl->m_posstate != nullptr
                                    ? m_possocketimpl->m_posstate->psockethttp
                                    : nullptr;
    // A null body is allowed only with length 0.
    if (psockethttp == nullptr || a_szUrl == nullptr || (a_pvBody == nullptr && a_u32BodyLength != 0)) {
        return OS_STS_FAIL;
    }
    bool blWantReply = a_ppszReply != nullptr && a_pu32ReplyLength != nullptr;
    if (blWantReply) {
        *a_ppszReply = nullptr;
        *a_pu32ReplyLength = 0;
    }
    // Compared as unsigned, so timeouts from 0 to 4999 ms become 5000, while a negative value is
    // kept as it is.
    if (static_cast<uint32_t>(a_lTimeout) < static_cast<uint32_t>(kMinTimeout)) {
        a_lTimeout = kMinTimeout;
    }
    // A null verb is passed as "" only for logging. VerbOk refuses it after the claim, so the
    // request still takes the failure pause and clears blRunning.
    EOSSTS eosstsClaim = ClaimRunning(psockethttp, a_szVerb != nullptr ? a_szVerb : "", a_szUrl);
    if (eosstsClaim != OS_STS_SUCCESS) {
        return eosstsClaim;
    }
    HttpCall call{};
    // The request carries the configured client certificate and a pointer to blCancel, through
    // which CancelRequest stops it.
    call.request = OsPlatHttpRequest{nullptr, a_szVerb, a_pvBody, a_u32BodyLength, nullptr, 0, nullptr, a_lTimeout,
                                     true, OsCertConfigured(), &psockethttp->blCancel, &HeaderCallback,
                                     &BodyCallback, psockethttp};
    psockethttp->sizetReply = 0;
    psockethttp->blReplyFull = false;
    EOSSTS eossts = OS_STS_FAIL;
    if (!VerbOk(a_szVerb)) {
        OS_LOG(OS_LOGLEVEL_ERROR, "event>>> WinHttpOpenRequest failed...<%s>", a_szUrl);
    } else if (!AllocHeaders(&psockethttp->headers)) {
        OS_LOG(OS_LOGLEVEL_ERROR, "event>>> OsMemAlloc failed...<%s>", a_szUrl);
    } else {
        SetHeaders(&call.request, a_szVerb);
        eossts = Exchange(psockethttp, &call, a_szUrl, blWantReply);
    }
    if (eossts == OS_STS_SUCCESS && blWantReply) {
        // There is room for the terminator because BodyCallback keeps the last byte free.
        psockethttp->pszReply[psockethttp->sizetReply] = '\0';
        *a_ppszReply = psockethttp->pszReply;
        *a_pu32ReplyLength = static_cast<uint32_t>(psockethttp->sizetReply);
        // The block now belongs to the caller; the next request that wants a reply allocates a new
        // one.
        psockethttp->pszReply = nullptr;
        psockethttp->sizetReply = 0;
    }
    if (a_plStatus != nullptr) {
        *a_plStatus = call.lStatus;
    }
    // Pauses 100 ms after any failure and 1100 ms after a timeout, which is then answered as FAIL.
    if (eossts != OS_STS_SUCCESS) {
        OsPlatSleep(kFailPause);
    }
    if (eossts == OS_STS_TIMEOUT) {
        OsPlatSleep(kTimeoutPause);
        eossts = OS_STS_FAIL;
    }
    // Once running is clear a destructor may free the block.
    bool blClosed = psockethttp->blClosed.load();
    psockethttp->blRunning.store(false);
    return blClosed ? OS_STS_DISCONNECTED : eossts;
}

void COsSocket::HttpCancel(bool a_blClosed)
{
    OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "event>>> HttpCancel()");
    OsSocketState *posstate = m_possocketimpl != nullptr ? m_possocketimpl->m_posstate : nullptr;
    if (posstate != nullptr && posstate->psockethttp != nullptr) {
        // With a_blClosed true, the running request and any later claim answer DISCONNECTED.
        CancelRequest(posstate->psockethttp, a_blClosed);
    }
}
