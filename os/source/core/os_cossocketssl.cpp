/*
 * Runs a TLS client over a transport given as read, write and disconnect callbacks, driving a
 * platform TLS engine (OsPlatTls) that is fed raw bytes and drained of outgoing ones. Each
 * CSSLClient keeps all its state in one calloc'd CSSLClientState. Initialize builds credentials
 * and then calls SSPINegotiateLoop. That loop alternates Flush, which sends whatever the engine
 * produced, with ReadRaw, which reads from the transport and feeds the engine, checking the server
 * certificate once through CheckServerCert. After a successful handshake, RecvPartial and
 * SendPartial move application data, and Disconnect closes. ReadRaw's first-byte check lets
 * OsSocketTlsConnect report a peer that never spoke TLS as not supported.
 */
#include "os_cossocketssl.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "os_coscfg.h"
#include "os_coscfgswitch.h"
#include "os_coslog.h"
#include "os_cossocket.h"
#include "os_cossocketcert.h"
#include "os_cosstring.h"
#include "perfcounter.h"

namespace {

// Flush takes at most this many bytes from the engine per round and loops until the engine has
// nothing left.
constexpr uint32_t kWriteBufferSize = 16050;
constexpr uint32_t kReadBufferSize = 32100;
// Decrypted data lands here when the caller's buffer is smaller than a record, and later calls
// drain it.
constexpr uint32_t kOverflowSize = 32000;
constexpr uint32_t kHandshakeWriteTimeout = 20;
// A single handshake read waits at most this many ms; the overall handshake deadline can shorten
// it.
constexpr uint32_t kHandshakeReadTimeout = 2000;
constexpr uint32_t kHandshakeTimeout = 20000;
// The largest plaintext a TLS record carries (2^14); a caller buffer at least this big receives
// records directly.
constexpr uint32_t kSslRecordData = 16384;
// Holds a target name of up to 256 characters plus the terminator.
constexpr size_t kTargetSize = 257;
// TLS record content types; a first byte of either marks the peer as speaking TLS.
constexpr uint8_t kRecordHandshake = 22;
constexpr uint8_t kRecordAlert = 21;

// How the server answered the last handshake, for the plain-TCP fallback.
enum ESslAnswer : uint8_t {
    // Initialize sets this, and only the next ReadRaw replaces it.
    SSL_ANSWER_NOTASKED = 0,
    SSL_ANSWER_NONE = 1,   // no byte in time, or the connection ended
    SSL_ANSWER_TLS = 2,
    SSL_ANSWER_NOTTLS = 3,
};

} // namespace

// State behind a CSSLClient. calloc zeroes it, so the pointers start null, the counters 0 and
// u8Answer SSL_ANSWER_NOTASKED.
class CSSLClientState {
public:
    // Engine context; null whenever no session exists, and RecvPartial, SendPartial, Shutdown and
    // Pending check for that.
    OsPlatTls *ptls;
    // Credentials live across handshakes until Initialize replaces them or the destructor frees
    // them.
    OsPlatTlsCred *pcred;
    OsSslTransport osssltransport;
    int32_t lLastStatus;
    uint8_t au8Write[kWriteBufferSize];
    // Also carries the bytes Initialize was given before the handshake, u32ReadCount of them.
    uint8_t au8Read[kReadBufferSize];
    uint8_t au8Overflow[kOverflowSize];
    uint32_t u32ReadCount;
    // u32OverflowAt is the offset of the next undelivered byte in au8Overflow; u32OverflowCount is
    // how many remain there.
    uint32_t u32OverflowAt;
    uint32_t u32OverflowCount;
    uint8_t blNameMatch;
    uint8_t blTrusted;
    // 1 from construction until Initialize succeeds, and again once Disconnect runs; Initialize
    // refuses to run while it is 0.
    uint8_t blClosed;
    // Makes CheckServerCert evaluate the peer certificate once per handshake.
    uint8_t blCertSeen;
    uint8_t u8Answer;
    OsSslServerCertFn pfnServerCert;
    OsSslClientCertFn pfnClientCert;
    int32_t lTlsVersion;
    uint32_t u32HandshakeTimeout;
};

namespace {

// Sends everything the engine has for the peer, each piece whole; a
// handshake's pieces are dumped while debugging.
EOSSTS Flush(CSSLClientState *a_psslclientstate, uint32_t a_u32Timeout, bool a_blLog, bool a_blDump = false)
{
    for (;;) {
        // Each round empties the engine's output into au8Write and sends it fully before taking
        // more.
        size_t sizetTaken =
            OsPlatTlsTake(a_psslclientstate->ptls, a_psslclientstate->au8Write, sizeof(a_psslclientstate->au8Write));
        if (sizetTaken == 0) {
            return OS_STS_SUCCESS;
        }
        uint32_t u32Done = 0;
        while (u32Done < sizetTaken) {
            uint32_t u32Written = 0;
            const OsSslTransport &osssltransport = a_psslclientstate->osssltransport;
            EOSSTS eossts = osssltransport.pfnWrite(osssltransport.pvSocket, a_psslclientstate->au8Write + u32Done,
                                                    static_cast<uint32_t>(sizetTaken) - u32Done, &u32Written,
                                                    a_u32Timeout, a_blLog);
            if (eossts != OS_STS_SUCCESS) {
                return eossts;
            }
            // A write that reports success with zero bytes would loop forever, so it counts as a
            // disconnect.
            if (u32Written == 0) {
                return OS_STS_DISCONNECTED;
            }
            u32Done += u32Written;
        }
        // The dump runs only after the whole piece has been sent.
        if (a_blDump) {
            OsSocketHexDump(static_cast<uint32_t>(sizetTaken), a_psslclientstate->au8Write, false);
        }
    }
}

// One raw read into the read buffer, handed to the engine. The first byte
// of a handshake tells whether the peer speaks TLS at all.
EOSSTS ReadRaw(CSSLClientState *a_psslclientstate, uint32_t a_u32Timeout, void *a_pvThread, void *a_pvCancel,
               bool a_blQuiet, bool a_blDump = false)
{
    uint32_t u32Read = 0;
    const OsSslTransport &osssltransport = a_psslclientstate->osssltransport;
    EOSSTS eossts = osssltransport.pfnRead(osssltransport.pvSocket, a_psslclientstate->au8Read,
                                           sizeof(a_psslclientstate->au8Read), &u32Read, a_u32Timeout, a_pvThread,
                                           a_pvCancel, a_blQuiet);
    // A successful read of zero bytes means the peer closed.
    if (eossts == OS_STS_SUCCESS && u32Read == 0) {
        eossts = OS_STS_DISCONNECTED;
    }
    // Only the first read after Initialize classifies the peer; a server that answers with a
    // plain-text error starts with neither record type and becomes SSL_ANSWER_NOTTLS.
    if (a_psslclientstate->u8Answer == SSL_ANSWER_NOTASKED) {
        // Byte 0 is read even after a failed read, but then it is unused because the failure picks
        // SSL_ANSWER_NONE.
        uint8_t u8First = a_psslclientstate->au8Read[0];
        a_psslclientstate->u8Answer = eossts != OS_STS_SUCCESS ? SSL_ANSWER_NONE
                                      : (u8First == kRecordHandshake || u8First == kRecordAlert) ? SSL_ANSWER_TLS
                                                                                                 : SSL_ANSWER_NOTTLS;
    }
    if (eossts != OS_STS_SUCCESS) {
        return eossts;
    }
    if (a_blDump) {
        OsSocketHexDump(u32Read, a_psslclientstate->au8Read, false);
    }
    // The engine's status for the fed bytes becomes the read's status.
    return OsPlatTlsFeed(a_psslclientstate->ptls, a_psslclientstate->au8Read, u32Read);
}

// Called after every handshake step. Until the engine has a peer certificate, and again once one
// was judged, it returns true; the first time a certificate appears, it records name match and
// trust and returns the callback's verdict.
bool CheckServerCert(CSSLClientState *a_psslclientstate, const char *a_szTarget)
{
    if (a_psslclientstate->blCertSeen != 0) {
        return true;
    }
    OsPlatCert *pcert = OsPlatTlsPeerCert(a_psslclientstate->ptls);
    if (pcert == nullptr) {
        return true;
    }
    a_psslclientstate->blCertSeen = 1;
    a_psslclientstate->blNameMatch = CertNameMatches(pcert, a_szTarget) ? 1 : 0;
    // CertTrusted returns 0 for a trusted certificate.
    a_psslclientstate->blTrusted = CertTrusted(pcert, false) == 0 ? 1 : 0;
    // At level 2 the engine verifies itself (blVerify in CreateCredentialsFromCertificate); at
    // other levels the result is only logged here.
    if (TlsSecurityLevel() != 2) {
        // Accepted anyway: scanners present self-signed certificates.
        uint8_t au8Sha256[OS_PLAT_CERT_SHA256_BYTES] = {};
        char szHex[2 * OS_PLAT_CERT_SHA256_BYTES + 1] = {};
        if (OsPlatCertFingerprint(pcert, au8Sha256) == OS_STS_SUCCESS) {
            OsSocketHexText(au8Sha256, sizeof(au8Sha256), szHex, sizeof(szHex));
        }
        OS_LOG(OS_LOGLEVEL_INFO, "SSPINegotiateLoop: server certificate not enforced, trusted:%d namematch:%d <%s> <%s>",
               a_psslclientstate->blTrusted, a_psslclientstate->blNameMatch, a_szTarget, szHex);
    }
    // With no callback every certificate is accepted.
    bool blAccept = a_psslclientstate->pfnServerCert == nullptr ||
                    a_psslclientstate->pfnServerCert(pcert, a_psslclientstate->blTrusted != 0,
                                                     a_psslclientstate->blNameMatch != 0);
    // The certificate is freed once the callback returns, so the callback must not keep the
    // pointer.
    OsPlatCertFree(pcert);
    return blAccept;
}

void DropContext(CSSLClientState *a_psslclientstate)
{
    // Nulling the pointer after freeing lets later calls see that no session exists.
    OsPlatTlsFree(a_psslclientstate->ptls);
    a_psslclientstate->ptls = nullptr;
}

// The engine's hook when a server asks for a client certificate.
OsPlatCert *ClientCertHook(const uint8_t *const *a_ppu8Issuer, const size_t *a_psizetIssuer, size_t a_sizetCount,
                           void *a_pvContext)
{
    // The context is the state SSPINegotiateLoop passed to OsPlatTlsCreate.
    auto *psslclientstate = static_cast<CSSLClientState *>(a_pvContext);
    if (psslclientstate->pfnClientCert == nullptr) {
        return nullptr;
    }
    // The list points at the engine's issuer arrays without copying them, so they are valid only
    // during this hook.
    OsSslIssuerList osslissuerlist = {a_sizetCount, a_ppu8Issuer, a_psizetIssuer};
    OsPlatCert *pcert = nullptr;
    int32_t lStatus = GetNewClientCredentials(psslclientstate->pfnClientCert, &osslissuerlist, &pcert);
    // On failure any certificate already returned is freed, and the handshake goes on without one.
    if (lStatus != SEC_E_OK) {
        OS_LOG(OS_LOGLEVEL_ERROR, "SSPINegotiateLoop: Error %08x returned by GetNewClientCredentials",
               static_cast<uint32_t>(lStatus));
        OsPlatCertFree(pcert);
        return nullptr;
    }
    return pcert;
}

// "ForceTlsProtocols": 0 or none is TLS 1.2 alone, -1 the library's
// defaults, else a mask of which only TLS 1.2 and 1.3 count. False when
// nothing usable is left.
bool ProtocolRange(int32_t *a_plMin, int32_t *a_plMax)
{
    long lValue = OsCfgLong(OS_CFGTAG_FORCETLSPROTOCOLS, 0, 0);
    if (lValue == -1) {
        *a_plMin = 0;
        *a_plMax = 0;
        return true;
    }
    auto u32Mask = static_cast<uint32_t>(lValue == 0 ? OS_SSL_PROTOCOL_TLS12 : lValue);
    uint32_t u32Ignored = u32Mask & ~(OS_SSL_PROTOCOL_TLS12 | OS_SSL_PROTOCOL_TLS13);
    if (u32Ignored != 0) {
        // SSL 2 and 3 and TLS 1.0 and 1.1 are broken; they are never offered.
        OS_LOG(OS_LOGLEVEL_ERROR, "CreateCredentialsFromCertificate: protocol bits ignored...0x%x", u32Ignored);
    }
    if ((u32Mask & (OS_SSL_PROTOCOL_TLS12 | OS_SSL_PROTOCOL_TLS13)) == 0) {
        return false;
    }
    *a_plMin = (u32Mask & OS_SSL_PROTOCOL_TLS12) != 0 ? OS_PLAT_TLS_VERSION12 : OS_PLAT_TLS_VERSION13;
    *a_plMax = (u32Mask & OS_SSL_PROTOCOL_TLS13) != 0 ? OS_PLAT_TLS_VERSION13 : OS_PLAT_TLS_VERSION12;
    return true;
}

int32_t NegotiateFailed(CSSLClientState *a_psslclientstate, int32_t a_lStatus)
{
    char szError[256];
    // The engine's error text is read first because DropContext frees the context.
    OsPlatTlsError(a_psslclientstate->ptls, szError, sizeof(szError));
    // The alert that tells the server why goes out if it can.
    Flush(a_psslclientstate, kHandshakeWriteTimeout, false);
    OS_LOG(OS_LOGLEVEL_ERROR, "SSPINegotiateLoop: Error %#x returned by InitializeSecurityContext (2)",
           static_cast<uint32_t>(a_lStatus));
    OS_LOG(OS_LOGLEVEL_ERROR, "SSPINegotiateLoop: handshake refused...<%s>", szError);
    DropContext(a_psslclientstate);
    return a_lStatus;
}

} // namespace

// Only blClosed and the handshake time-out need values beyond calloc's zeros. Without a transport
// the read and write callbacks stay null, and Initialize refuses.
CSSLClient::CSSLClient(const OsSslTransport *a_posssltransport)
    : m_psslclientstate(static_cast<CSSLClientState *>(calloc(1, sizeof(CSSLClientState))))
{
    // A failed allocation leaves m_psslclientstate null, and every method checks for that.
    if (m_psslclientstate == nullptr) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "Nope nope nope...");
        return;
    }
    if (a_posssltransport != nullptr) {
        m_psslclientstate->osssltransport = *a_posssltransport;
    }
    m_psslclientstate->blClosed = 1;
    m_psslclientstate->u32HandshakeTimeout = kHandshakeTimeout;
}

// Frees the engine context and credentials only; neither the transport nor its disconnect callback
// is touched.
CSSLClient::~CSSLClient()
{
    if (m_psslclientstate == nullptr) {
        return;
    }
    OsPlatTlsFree(m_psslclientstate->ptls);
    OsPlatTlsCredFree(m_psslclientstate->pcred);
    free(m_psslclientstate);
}

// a_pvData is data already read from the server, at most kReadBufferSize bytes, fed to the engine
// before the handshake starts.
int32_t CSSLClient::Initialize(const char *a_szTarget, const void *a_pvData, uint32_t a_u32Length)
{
    CSSLClientState *psslclientstate = m_psslclientstate;
    if (psslclientstate == nullptr || psslclientstate->osssltransport.pfnRead == nullptr ||
        psslclientstate->osssltransport.pfnWrite == nullptr || a_szTarget == nullptr ||
        a_u32Length > kReadBufferSize) {
        return SEC_E_INVALID_HANDLE;
    }
    // The certificate results are cleared before the closed check, so a refused call also reads
    // back false.
    psslclientstate->blNameMatch = 0;
    psslclientstate->blTrusted = 0;
    if (psslclientstate->blClosed == 0) {
        OS_LOG(OS_LOGLEVEL_ERROR, "Doing Initialize on a object that hasn't been closed...");
        return OS_CERT_E_FAIL;
    }
    OsPlatCert *pcert = nullptr;
    if (psslclientstate->pfnClientCert != nullptr) {
        // The callback is asked for a certificate up front with no issuer list; ClientCertHook
        // asks again if the server requests one.
        psslclientstate->pfnClientCert(&pcert, nullptr, 0);
    }
    // Old credentials go first; if creation fails, pcred stays null and SSPINegotiateLoop refuses.
    OsPlatTlsCredFree(psslclientstate->pcred);
    psslclientstate->pcred = nullptr;
    int32_t lStatus = CreateCredentialsFromCertificate(&psslclientstate->pcred, pcert, ClientCertHook);
    OsPlatCertFree(pcert);
    if (lStatus < 0) {
        return lStatus;
    }
    DropContext(psslclientstate);
    if (a_pvData != nullptr && a_u32Length > 0) {
        memcpy(psslclientstate->au8Read, a_pvData, a_u32Length);
        psslclientstate->u32ReadCount = a_u32Length;
    } else {
        psslclientstate->u32ReadCount = 0;
    }
    psslclientstate->u32OverflowCount = 0;
    psslclientstate->blCertSeen = 0;
    psslclientstate->u8Answer = SSL_ANSWER_NOTASKED;
    psslclientstate->lTlsVersion = 0;
    lStatus = SSPINegotiateLoop(a_szTarget);
    if (lStatus < 0) {
        OS_LOG(OS_LOGLEVEL_ERROR, "Couldn't connect");
        return lStatus;
    }
    // Marked open only after the handshake succeeds, so a failed Initialize can be retried and
    // Disconnect does nothing after it.
    psslclientstate->blClosed = 0;
    return SEC_E_OK;
}

int32_t CSSLClient::SSPINegotiateLoop(const char *a_szTarget)
{
    CSSLClientState *psslclientstate = m_psslclientstate;
    if (psslclientstate == nullptr || psslclientstate->pcred == nullptr || a_szTarget == nullptr) {
        return SEC_E_INVALID_HANDLE;
    }
    char szTarget[kTargetSize];
    // Names longer than 256 characters are cut to 256.
    SStrNcpy(szTarget, sizeof(szTarget), a_szTarget, kTargetSize - 1);
    DropContext(psslclientstate);
    EOSPLATTLS eosplattls = OS_PLATTLS_FAIL;
    // Bytes the server sent before the loop began come first.
    if (OsPlatTlsCreate(psslclientstate->pcred, szTarget, psslclientstate, &psslclientstate->ptls) ==
            OS_STS_SUCCESS &&
        OsPlatTlsFeed(psslclientstate->ptls, psslclientstate->au8Read, psslclientstate->u32ReadCount) ==
            OS_STS_SUCCESS) {
        eosplattls = OsPlatTlsHandshake(psslclientstate->ptls);
    }
    // The pre-read bytes were fed or dropped above, so they are never fed twice.
    psslclientstate->u32ReadCount = 0;
    // The first handshake step must produce the client's opening and then wait for the server;
    // anything else means the engine could not start.
    if (eosplattls != OS_PLATTLS_WANTREAD) {
        OS_LOG(OS_LOGLEVEL_ERROR, "SSPINegotiateLoop: Error %#x returned by InitializeSecurityContext (1)",
               static_cast<uint32_t>(SEC_E_INTERNAL_ERROR));
        DropContext(psslclientstate);
        return SEC_E_INTERNAL_ERROR;
    }
    EOSSTS eossts = Flush(psslclientstate, kHandshakeWriteTimeout, true, true);
    if (eossts != OS_STS_SUCCESS) {
        OS_LOG(OS_LOGLEVEL_ERROR, "SSPINegotiateLoop: Error %x sending data to server (1)", eossts);
        DropContext(psslclientstate);
        return SEC_E_INTERNAL_ERROR;
    }
    // A server that trickles its answer must not hold the connect longer
    // than its time-out.
    int64_t s64Deadline = OsPlatMonotonicMs() + psslclientstate->u32HandshakeTimeout;
    while (eosplattls == OS_PLATTLS_WANTREAD) {
        // With the default 20000 ms deadline and 500 ms left, the read waits 500 ms rather than
        // 2000.
        int64_t s64Left = s64Deadline - OsPlatMonotonicMs();
        eossts = s64Left <= 0 ? OS_STS_TIMEOUT
                              : ReadRaw(psslclientstate,
                                        static_cast<uint32_t>(std::min<int64_t>(s64Left, kHandshakeReadTimeout)),
                                        nullptr, nullptr, false, true);
        if (eossts == OS_STS_DISCONNECTED) {
            OS_LOG(OS_LOGLEVEL_ERROR, "SSPINegotiateLoop: Server unexpectedly disconnected");
        } else if (eossts != OS_STS_SUCCESS) {
            OS_LOG(OS_LOGLEVEL_ERROR, "SSPINegotiateLoop: Error %d reading data from server", eossts);
        }
        if (eossts != OS_STS_SUCCESS) {
            DropContext(psslclientstate);
            return SEC_E_INTERNAL_ERROR;
        }
        eosplattls = OsPlatTlsHandshake(psslclientstate->ptls);
        // The certificate is judged as soon as the engine has it, so a rejected server is dropped
        // before the handshake finishes.
        if (!CheckServerCert(psslclientstate, szTarget)) {
            DropContext(psslclientstate);
            return SEC_E_UNKNOWN_CREDENTIALS;
        }
        if (eosplattls != OS_PLATTLS_WANTREAD && eosplattls != OS_PLATTLS_DONE) {
            return NegotiateFailed(psslclientstate, SEC_E_INTERNAL_ERROR);
        }
        // The flush also runs after OS_PLATTLS_DONE, so the client's final handshake messages go
        // out before the loop exits.
        eossts = Flush(psslclientstate, kHandshakeWriteTimeout, true, true);
        if (eossts != OS_STS_SUCCESS) {
            OS_LOG(OS_LOGLEVEL_ERROR, "SSPINegotiateLoop: Write failed...%d", eossts);
            DropContext(psslclientstate);
            return SEC_E_INTERNAL_ERROR;
        }
    }
    psslclientstate->lTlsVersion = OsPlatTlsVersion(psslclientstate->ptls);
    return SEC_E_OK;
}

// Decrypted bytes left from an earlier record are served first without touching the engine.
// Otherwise the engine is read, and raw input is fetched from the transport whenever it needs
// more. A time-out or cancel returns its own status, and every other failure returns
// OS_STS_DISCONNECTED.
EOSSTS CSSLClient::RecvPartial(void *a_pvBuffer, uint32_t a_u32Size, uint32_t *a_pu32Read, uint32_t a_u32Timeout,
                               uint32_t a_u32Reserved, void *a_pvThread, void *a_pvCancel, bool a_blQuiet)
{
    (void)a_u32Reserved;
    CSSLClientState *psslclientstate = m_psslclientstate;
    if (psslclientstate == nullptr || psslclientstate->ptls == nullptr || a_pvBuffer == nullptr ||
        a_pu32Read == nullptr || a_u32Size == 0) {
        return OS_STS_DISCONNECTED;
    }
    *a_pu32Read = 0;
    if (psslclientstate->u32OverflowCount == 0) {
        // A buffer that holds a whole record gets it directly; a smaller
        // one through the overflow buffer.
        bool blDirect = a_u32Size >= kSslRecordData;
        // With a 100-byte caller buffer, a full record is decrypted into au8Overflow, 100 bytes
        // are returned, and the rest waits for later calls.
        uint8_t *pu8Target = blDirect ? static_cast<uint8_t *>(a_pvBuffer) : psslclientstate->au8Overflow;
        size_t sizetTarget = blDirect ? a_u32Size : sizeof(psslclientstate->au8Overflow);
        size_t sizetGot = 0;
        for (;;) {
            EOSPLATTLS eosplattls = OsPlatTlsRead(psslclientstate->ptls, pu8Target, sizetTarget, &sizetGot);
            // A key update needs its answer.
            if (Flush(psslclientstate, kHandshakeWriteTimeout, !a_blQuiet) != OS_STS_SUCCESS) {
                OS_LOG(OS_LOGLEVEL_ERROR, "RecvPartial: Write failed...");
                return OS_STS_DISCONNECTED;
            }
            // DONE with zero bytes, such as after a record that held no application data, goes on
            // to read more.
            if (eosplattls == OS_PLATTLS_DONE && sizetGot > 0) {
                break;
            }
            if (eosplattls == OS_PLATTLS_CLOSED) {
                OS_LOG(OS_LOGLEVEL_INFO, "RecvPartial: Server signalled end of session");
                psslclientstate->lLastStatus = SEC_I_CONTEXT_EXPIRED;
                return OS_STS_DISCONNECTED;
            }
            if (eosplattls == OS_PLATTLS_FAIL) {
                OS_LOG(OS_LOGLEVEL_ERROR, "RecvPartial: Couldn't decrypt data from server, error %lx",
                       static_cast<unsigned long>(static_cast<uint32_t>(SEC_E_INTERNAL_ERROR)));
                psslclientstate->lLastStatus = SEC_E_INTERNAL_ERROR;
                return OS_STS_DISCONNECTED;
            }
            // If the engine's unprocessed input already fills a read buffer, another read cannot
            // help.
            if (OsPlatTlsFed(psslclientstate->ptls) >= kReadBufferSize) {
                OS_LOG(OS_LOGLEVEL_ERROR, "RecvPartial: RecvMsg Buffer inexplicably full");
                return OS_STS_DISCONNECTED;
            }
            EOSSTS eossts = ReadRaw(psslclientstate, a_u32Timeout, a_pvThread, a_pvCancel, a_blQuiet);
            if (eossts != OS_STS_SUCCESS) {
                OS_LOG(OS_LOGLEVEL_ERROR, "RecvPartial: Read failed...%d", eossts);
                // Nothing of a record was taken: a time-out or a cancel
                // leaves the connection usable.
                return (eossts == OS_STS_TIMEOUT || eossts == OS_STS_CANCELLED) ? eossts : OS_STS_DISCONNECTED;
            }
        }
        if (blDirect) {
            *a_pu32Read = static_cast<uint32_t>(sizetGot);
            return OS_STS_SUCCESS;
        }
        psslclientstate->u32OverflowAt = 0;
        psslclientstate->u32OverflowCount = static_cast<uint32_t>(sizetGot);
    }
    // Delivers the smaller of what is buffered and what the caller has room for.
    uint32_t u32Deliver =
        psslclientstate->u32OverflowCount < a_u32Size ? psslclientstate->u32OverflowCount : a_u32Size;
    memcpy(a_pvBuffer, psslclientstate->au8Overflow + psslclientstate->u32OverflowAt, u32Deliver);
    psslclientstate->u32OverflowAt += u32Deliver;
    psslclientstate->u32OverflowCount -= u32Deliver;
    *a_pu32Read = u32Deliver;
    return OS_STS_SUCCESS;
}

// Encrypts all a_u32Length bytes (at most OS_SSL_MAXSEND) and sends every resulting byte before
// returning; any failure reports OS_STS_DISCONNECTED.
EOSSTS CSSLClient::SendPartial(const void *a_pvData, uint32_t a_u32Length, uint32_t *a_pu32Written,
                               uint32_t a_u32Timeout, uint32_t a_u32Reserved, bool a_blLog)
{
    (void)a_u32Reserved;
    CSSLClientState *psslclientstate = m_psslclientstate;
    if (psslclientstate == nullptr || psslclientstate->ptls == nullptr || a_pvData == nullptr ||
        a_u32Length > OS_SSL_MAXSEND) {
        return OS_STS_DISCONNECTED;
    }
    if (OsPlatTlsWrite(psslclientstate->ptls, a_pvData, a_u32Length) != OS_PLATTLS_DONE) {
        OS_LOG(OS_LOGLEVEL_ERROR, "SendPartial: EncryptMessage failed with 0x%x",
               static_cast<uint32_t>(SEC_E_INTERNAL_ERROR));
        psslclientstate->lLastStatus = SEC_E_INTERNAL_ERROR;
        return OS_STS_DISCONNECTED;
    }
    // A record cut short would corrupt the stream: it goes out whole or the
    // connection is lost.
    EOSSTS eossts = Flush(psslclientstate, a_u32Timeout, a_blLog);
    if (eossts != OS_STS_SUCCESS) {
        OS_LOG(OS_LOGLEVEL_ERROR, "SendPartial: Write failed %d", eossts);
        return OS_STS_DISCONNECTED;
    }
    // The full length is reported only after every encrypted byte was sent.
    if (a_pu32Written != nullptr) {
        *a_pu32Written = a_u32Length;
    }
    return OS_STS_SUCCESS;
}

// blClosed makes repeat calls return at once, and Initialize can run again after this.
bool CSSLClient::Disconnect()
{
    CSSLClientState *psslclientstate = m_psslclientstate;
    if (psslclientstate == nullptr || psslclientstate->blClosed != 0) {
        return true;
    }
    psslclientstate->blClosed = 1;
    Shutdown();
    // The transport is copied to a local because pfnDisconnect deletes this client, and with it
    // the state; nothing of the object is touched after that call.
    OsSslTransport osssltransport = psslclientstate->osssltransport;
    if (osssltransport.pfnDisconnect != nullptr) {
        // The socket deletes this client.
        osssltransport.pfnDisconnect(osssltransport.pvSocket);
    }
    return true;
}

// Needs a live engine context; the context stays allocated until DropContext or the destructor
// frees it.
int32_t CSSLClient::Shutdown()
{
    if (m_psslclientstate == nullptr || m_psslclientstate->ptls == nullptr) {
        OS_LOG(OS_LOGLEVEL_ERROR, "Disconnect: Error 0x%x returned by ApplyControlToken",
               static_cast<uint32_t>(SEC_E_INVALID_HANDLE));
        return SEC_E_INVALID_HANDLE;
    }
    OsPlatTlsClose(m_psslclientstate->ptls);
    return SEC_E_OK;
}

int32_t CSSLClient::GetLastStatus()
{
    // Stays at calloc's zero until a RecvPartial or SendPartial failure sets it.
    return m_psslclientstate != nullptr ? m_psslclientstate->lLastStatus : SEC_E_INVALID_HANDLE;
}

int32_t CSSLClient::GetTlsVersion()
{
    return m_psslclientstate != nullptr ? m_psslclientstate->lTlsVersion : 0;
}

bool CSSLClient::GetNameMatch()
{
    return m_psslclientstate != nullptr && m_psslclientstate->blNameMatch != 0;
}

bool CSSLClient::GetTrusted()
{
    return m_psslclientstate != nullptr && m_psslclientstate->blTrusted != 0;
}

uint32_t CSSLClient::Pending()
{
    CSSLClientState *psslclientstate = m_psslclientstate;
    if (psslclientstate == nullptr || psslclientstate->ptls == nullptr) {
        return 0;
    }
    // Sums undelivered overflow bytes, plaintext the engine holds, and raw bytes fed but not yet
    // decrypted, clamped to UINT32_MAX.
    size_t sizetPending = psslclientstate->u32OverflowCount + OsPlatTlsPending(psslclientstate->ptls) +
                          OsPlatTlsFed(psslclientstate->ptls);
    return sizetPending > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(sizetPending);
}

bool CSSLClient::PeerNeverSpokeTls()
{
    // True only when the first read after Initialize got nothing or began with a non-TLS byte;
    // false before any read and when the peer spoke TLS.
    return m_psslclientstate != nullptr &&
           (m_psslclientstate->u8Answer == SSL_ANSWER_NONE || m_psslclientstate->u8Answer == SSL_ANSWER_NOTTLS);
}

void CSSLClient::SetServerCertCallback(OsSslServerCertFn a_pfn)
{
    if (m_psslclientstate != nullptr) {
        m_psslclientstate->pfnServerCert = a_pfn;
    }
}

void CSSLClient::SetClientCertCallback(OsSslClientCertFn a_pfn)
{
    if (m_psslclientstate != nullptr) {
        m_psslclientstate->pfnClientCert = a_pfn;
    }
}

void CSSLClient::SetHandshakeTimeout(uint32_t a_u32Timeout)
{
    if (m_psslclientstate != nullptr) {
        m_psslclientstate->u32HandshakeTimeout = a_u32Timeout;
    }
}

// At security level 2 the engine verifies the server and the configured certificate replaces
// a_pcert; at other levels verification is off and a_pcert is used.
int32_t CreateCredentialsFromCertificate(OsPlatTlsCred **a_ppcred, const OsPlatCert *a_pcert,
                                         OsPlatTlsClientCertFn a_pfnHook)
{
    OsPlatTlsCredConfig osplattlscredconfig = {};
    bool blLevel2 = TlsSecurityLevel() == 2;
    osplattlscredconfig.blVerify = blLevel2;
    osplattlscredconfig.pcert = blLevel2 ? OsCertConfigured() : a_pcert;
    osplattlscredconfig.pfnClientCert = a_pfnHook;
    if (!ProtocolRange(&osplattlscredconfig.lMinVersion, &osplattlscredconfig.lMaxVersion)) {
        OS_LOG(OS_LOGLEVEL_ERROR, "CreateCredentialsFromCertificate: AcquireCredentialsHandle failed...0x%x",
               static_cast<uint32_t>(SEC_E_ALGORITHM_MISMATCH));
        return SEC_E_ALGORITHM_MISMATCH;
    }
    if (OsPlatTlsCredCreate(&osplattlscredconfig, a_ppcred) != OS_STS_SUCCESS) {
        OS_LOG(OS_LOGLEVEL_ERROR, "CreateCredentialsFromCertificate: AcquireCredentialsHandle failed...0x%x",
               static_cast<uint32_t>(SEC_E_UNKNOWN_CREDENTIALS));
        return SEC_E_UNKNOWN_CREDENTIALS;
    }
    return SEC_E_OK;
}

int32_t GetNewClientCredentials(OsSslClientCertFn a_pfn, const OsSslIssuerList *a_pissuerlist,
                                OsPlatCert **a_ppcert)
{
    OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "GetNewClientCredentials: Issuer list information returned, issuers = %d",
                 static_cast<int>(a_pissuerlist->sizetCount));
    // A negative status propagates; a null certificate still returns SEC_E_OK, and the handshake
    // goes on without a client certificate.
    int32_t lStatus = a_pfn(a_ppcert, a_pissuerlist, 1);
    if (lStatus < 0) {
        OS_LOG(OS_LOGLEVEL_ERROR, "GetNewClientCredentials: Error 0x%08x selecting client certificate",
               static_cast<uint32_t>(lStatus));
        return lStatus;
    }
    if (*a_ppcert == nullptr) {
        OS_LOG(OS_LOGLEVEL_INFO,
               "GetNewClientCredentials: No suitable client certificate is available to return to the server");
    }
    return SEC_E_OK;
}

const OsPlatTlsTable *OsSocketSecurityInterface()
{
    return OsPlatTlsInterface();
}

EOSSTS OsSocketTlsConnect(const OsSslTransport *a_posssltransport, const char *a_szHost, uint32_t a_u32Timeout,
                          CSSLClient **a_ppsslclient)
{
    if (a_posssltransport == nullptr || a_szHost == nullptr || a_ppsslclient == nullptr) {
        return OS_STS_BADARG;
    }
    // nothrow new returns null on failure instead of throwing.
    auto *psslclient = new (std::nothrow) CSSLClient(a_posssltransport);
    if (psslclient == nullptr) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "OsMemNew failed...");
        return OS_STS_FAIL;
    }
    OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "mem>>> addr:%p  size:%7d  new %s", static_cast<void *>(psslclient),
                 static_cast<int>(sizeof(CSSLClient)), "CSSLClient");
    psslclient->SetHandshakeTimeout(a_u32Timeout);
    // No pre-read data: the handshake starts fresh on the transport.
    int32_t lStatus = psslclient->Initialize(a_szHost, nullptr, 0);
    if (lStatus == SEC_E_OK) {
        *a_ppsslclient = psslclient;
        return OS_STS_SUCCESS;
    }
    OS_LOG(OS_LOGLEVEL_ERROR, "Initialize failed...%d", lStatus);
    bool blNotTls = psslclient->PeerNeverSpokeTls();
    OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "mem>>> addr:%p delete-object", static_cast<void *>(psslclient));
    delete psslclient;
    // OS_STS_NOTSUPPORTED tells the caller the peer never answered as TLS, leaving room for a
    // plain-TCP fallback; deleting the client leaves the transport untouched.
    return blNotTls ? OS_STS_NOTSUPPORTED : OS_STS_FAIL;
}
