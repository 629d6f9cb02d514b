// The TLS client of a connected socket: handshake, records and close.
//
// The client never touches the descriptor. It sends and receives raw bytes
// through its socket's transport (the socket's raw Write and Read), so
// every wait stays the socket's: its cancel event, watched process and
// time-outs. The socket owns the client and deletes it when it disconnects.
//
// Statuses of the handshake keep the security package's values.
#pragma once

#include <cstddef>
#include <cstdint>

#include "certificate.h"
#include "os_types.h"
#include "tls.h"

constexpr int32_t SEC_E_OK = 0;
constexpr int32_t SEC_I_CONTINUE_NEEDED = 0x00090312;
constexpr int32_t SEC_I_INCOMPLETE_CREDENTIALS = 0x00090320;
constexpr int32_t SEC_I_CONTEXT_EXPIRED = 0x00090317;
constexpr int32_t SEC_E_INCOMPLETE_MESSAGE = static_cast<int32_t>(0x80090318);
constexpr int32_t SEC_E_INTERNAL_ERROR = static_cast<int32_t>(0x80090304);
constexpr int32_t SEC_E_UNKNOWN_CREDENTIALS = static_cast<int32_t>(0x8009030D);
constexpr int32_t SEC_E_INVALID_HANDLE = static_cast<int32_t>(0x80090301);
constexpr int32_t SEC_E_ALGORITHM_MISMATCH = static_cast<int32_t>(0x80090331);

// "ForceTlsProtocols" bits that are honoured: TLS 1.2 and TLS 1.3.
constexpr uint32_t OS_SSL_PROTOCOL_TLS12 = 0x800;
constexpr uint32_t OS_SSL_PROTOCOL_TLS13 = 0x2000;

// What a send takes at most: one record's data.
constexpr uint32_t OS_SSL_MAXSEND = 16000;

// The socket's side, which the socket fills in. Write sends the whole
// length or fails; Read answers OS_STS_SUCCESS with at least one byte, a
// time-out, a cancel or another failure (0 bytes is the peer's close);
// Disconnect closes the socket, which deletes its client.
struct OsSslTransport {
    void *pvSocket;
    EOSSTS (*pfnWrite)(void *a_pvSocket, const void *a_pvData, uint32_t a_u32Length, uint32_t *a_pu32Written,
                       uint32_t a_u32Timeout, bool a_blLog);
    EOSSTS (*pfnRead)(void *a_pvSocket, void *a_pvBuffer, uint32_t a_u32Size, uint32_t *a_pu32Read,
                      uint32_t a_u32Timeout, void *a_pvThread, void *a_pvCancel, bool a_blQuiet);
    void (*pfnDisconnect)(void *a_pvSocket);
};

// The issuers a server accepts, as encoded names.
struct OsSslIssuerList {
    size_t sizetCount;
    const uint8_t *const *ppu8Name;
    const size_t *psizetName;
};

// Decides on a server certificate; false ends the handshake.
typedef bool (*OsSslServerCertFn)(const OsPlatCert *a_pcert, bool a_blTrusted, bool a_blNameMatches);
// Picks a client certificate (with its key) for the issuer list (null when
// the server has not asked yet); a negative status ends the handshake.
typedef int32_t (*OsSslClientCertFn)(OsPlatCert **a_ppcert, const OsSslIssuerList *a_pissuerlist,
                                     uint32_t a_u32Flag);

class CSSLClientState;

class CSSLClient {
public:
    explicit CSSLClient(const OsSslTransport *a_posssltransport);
    ~CSSLClient();
    CSSLClient(const CSSLClient &) = delete;
    CSSLClient &operator=(const CSSLClient &) = delete;

    // The handshake for a_szTarget (the host as the socket was given it),
    // with bytes already received from the server; 0 when open.
    int32_t Initialize(const char *a_szTarget, const void *a_pvData, uint32_t a_u32Length);
    int32_t SSPINegotiateLoop(const char *a_szTarget);
    // The socket's Read and Write for a TLS connection. A send takes at
    // most OS_SSL_MAXSEND bytes.
    EOSSTS RecvPartial(void *a_pvBuffer, uint32_t a_u32Size, uint32_t *a_pu32Read, uint32_t a_u32Timeout,
                       uint32_t a_u32Reserved, void *a_pvThread, void *a_pvCancel, bool a_blQuiet);
    EOSSTS SendPartial(const void *a_pvData, uint32_t a_u32Length, uint32_t *a_pu32Written, uint32_t a_u32Timeout,
                       uint32_t a_u32Reserved, bool a_blLog);
    // Closes the client and disconnects the socket, which deletes the
    // client: nothing of it may be touched afterwards.
    bool Disconnect();
    // Ends the session without a close alert; the socket calls it before it
    // deletes the client.
    int32_t Shutdown();

    int32_t GetLastStatus();
    // The negotiated version as major * 100 + minor (303, 304); 0 before.
    int32_t GetTlsVersion();
    bool GetNameMatch();
    bool GetTrusted();
    // Bytes the client holds, decrypted or not yet, which the socket's byte
    // count cannot see.
    uint32_t Pending();
    // Whether the last handshake ended before the server sent any byte, or
    // with a first byte that no TLS server sends.
    bool PeerNeverSpokeTls();

    void SetServerCertCallback(OsSslServerCertFn a_pfn);
    void SetClientCertCallback(OsSslClientCertFn a_pfn);
    // How long a whole handshake may take, from the loop's start; 20,000 ms
    // unless set.
    void SetHandshakeTimeout(uint32_t a_u32Timeout);

private:
    CSSLClientState *m_psslclientstate;
};

// Credentials for one client: the protocols of "ForceTlsProtocols", the
// checks of the TLS security level and the client certificate (at level 2
// the configured one, whatever is given).
int32_t CreateCredentialsFromCertificate(OsPlatTlsCred **a_ppcred, const OsPlatCert *a_pcert,
                                         OsPlatTlsClientCertFn a_pfnHook);
// Asks a client-certificate callback once the server sent its issuer list;
// the certificate (or null) in *a_ppcert.
int32_t GetNewClientCredentials(OsSslClientCertFn a_pfn, const OsSslIssuerList *a_pissuerlist,
                                OsPlatCert **a_ppcert);

// The security package's function table.
const OsPlatTlsTable *OsSocketSecurityInterface();

// COsSocketImpl::ConnectTls after the TCP connect: makes a client, runs
// the handshake for a_szHost within a_u32Timeout ms and hands the open
// client over. OS_STS_SUCCESS; OS_STS_NOTSUPPORTED when the peer never
// answered as a TLS server (the only case where plain TCP may be tried);
// OS_STS_FAIL otherwise.
EOSSTS OsSocketTlsConnect(const OsSslTransport *a_posssltransport, const char *a_szHost, uint32_t a_u32Timeout,
                          CSSLClient **a_ppsslclient);
