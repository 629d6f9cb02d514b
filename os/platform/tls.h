// Stand-in for the system's TLS security package, over OpenSSL 3.
//
// The engine never touches a socket: what arrives from the peer is fed in,
// what must go out is taken and sent by the caller, so every wait stays the
// caller's (its cancel events and time-outs) and every send goes through
// its own writer. Credentials are one context, shared by the clients with
// the same settings when they name no certificate; a session lives on them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "certificate.h"
#include "os_types.h"

struct OsPlatTlsCred;
struct OsPlatTls;

constexpr int32_t OS_PLAT_TLS_VERSION12 = 0x0303;
constexpr int32_t OS_PLAT_TLS_VERSION13 = 0x0304;

// Asked when the server requests a client certificate, with the encoded
// names of the issuers it accepts. Answers a certificate with its key (the
// engine takes it) or null for none.
typedef OsPlatCert *(*OsPlatTlsClientCertFn)(const uint8_t *const *a_ppu8Issuer, const size_t *a_psizetIssuer,
                                             size_t a_sizetCount, void *a_pvContext);

struct OsPlatTlsCredConfig {
    int32_t lMinVersion;        // 0 for the library's default
    int32_t lMaxVersion;        // 0 for the library's default
    bool blVerify;              // the library checks chain and name; a failure ends the handshake
    const OsPlatCert *pcert;    // the client certificate with its key, or null
    OsPlatTlsClientCertFn pfnClientCert; // given the session's context
};

enum EOSPLATTLS : int32_t {
    OS_PLATTLS_DONE = 0,     // finished, or bytes delivered
    OS_PLATTLS_WANTREAD = 1, // feed more of the peer's bytes
    OS_PLATTLS_CLOSED = 2,   // the peer sent its close alert
    OS_PLATTLS_FAIL = 3,
};

// The package's function table, for callers that ask which package runs.
struct OsPlatTlsTable {
    const char *pszPackage;
    EOSPLATTLS (*pfnHandshake)(OsPlatTls *a_ptls);
    EOSPLATTLS (*pfnRead)(OsPlatTls *a_ptls, void *a_pvBuffer, size_t a_sizetBuffer, size_t *a_psizetRead);
    EOSPLATTLS (*pfnWrite)(OsPlatTls *a_ptls, const void *a_pvData, size_t a_sizetData);
};
const OsPlatTlsTable *OsPlatTlsInterface();

// OS_STS_FAIL when the library refuses the settings or the certificate.
EOSSTS OsPlatTlsCredCreate(const OsPlatTlsCredConfig *a_pconfig, OsPlatTlsCred **a_ppcred);
// Harmless with null.
void OsPlatTlsCredFree(OsPlatTlsCred *a_pcred);
// Forgets the shared credentials, as the anchors change: later clients get
// new ones.
void OsPlatTlsCredReset();

// A client session for a_szHost (its name or dotted address): SNI for a
// name, and the name or address the credentials' verification checks.
// a_pvContext goes to the client-certificate hook.
EOSSTS OsPlatTlsCreate(OsPlatTlsCred *a_pcred, const char *a_szHost, void *a_pvContext, OsPlatTls **a_pptls);
// Frees the session without sending a close alert. Harmless with null.
void OsPlatTlsFree(OsPlatTls *a_ptls);

// Ends the session without sending a close alert: later reads and writes
// fail.
void OsPlatTlsClose(OsPlatTls *a_ptls);

// Hands over bytes that came from the peer.
EOSSTS OsPlatTlsFeed(OsPlatTls *a_ptls, const void *a_pvData, size_t a_sizetData);
// Bytes fed and not yet taken in by the engine.
size_t OsPlatTlsFed(OsPlatTls *a_ptls);
// Takes up to a_sizetBuffer bytes that must go to the peer; 0 when none.
size_t OsPlatTlsTake(OsPlatTls *a_ptls, void *a_pvBuffer, size_t a_sizetBuffer);

EOSPLATTLS OsPlatTlsHandshake(OsPlatTls *a_ptls);
// Decrypted bytes; OS_PLATTLS_WANTREAD with 0 bytes when a record held none
// (a ticket, a key update) or more input is needed.
EOSPLATTLS OsPlatTlsRead(OsPlatTls *a_ptls, void *a_pvBuffer, size_t a_sizetBuffer, size_t *a_psizetRead);
// Encrypts the whole of a_pvData into records to take.
EOSPLATTLS OsPlatTlsWrite(OsPlatTls *a_ptls, const void *a_pvData, size_t a_sizetData);
// Decrypted bytes the engine holds.
size_t OsPlatTlsPending(OsPlatTls *a_ptls);

// The server's certificate with the chain it sent; null before it came.
OsPlatCert *OsPlatTlsPeerCert(OsPlatTls *a_ptls);
// The negotiated version as major * 100 + minor (303, 304); 0 before.
int32_t OsPlatTlsVersion(OsPlatTls *a_ptls);
// Why the last call failed: the certificate check's text, else the
// library's; empty when nothing failed.
void OsPlatTlsError(OsPlatTls *a_ptls, char *a_szText, size_t a_sizetText);
