// The socket component's certificate functions: finding a client
// certificate, the chain and name tests of a server certificate, a
// self-signed test certificate, and the process's configured client
// certificate ("ForceHttpsClientCertificate").
//
// A store is a folder of PEM files (os/platform/certificate.h):
// machine stores under <common application data>/zvs_zorva/certificates,
// user stores under <per-user application data>/zvs_zorva/certificates.
// Store names have no case ("MY" is "My"); a name outside [A-Za-z0-9._-]
// is a store that does not exist. The search functions answer HRESULTs.
// Texts are UTF-8 except the friendly name, which is UTF-16.
#pragma once

#include <cstddef>
#include <cstdint>

#include "certificate.h"
#include "os_types.h"

constexpr int32_t OS_CERT_S_OK = 0;
constexpr int32_t OS_CERT_E_FAIL = static_cast<int32_t>(0x80004005);
constexpr int32_t OS_CERT_E_NOTFOUND = static_cast<int32_t>(0x80092004);
constexpr int32_t OS_CERT_E_INVALIDPARAMETER = static_cast<int32_t>(0x8009035D);

constexpr size_t OS_CERT_FRIENDLYNAMESIZE = 256;

struct OsCertStore;

// An error code as an HRESULT: 0x80070000 | (e & 0xFFFF), while a value
// that already is one (negative) stays as it is.
int32_t OsCertHResult(uint32_t a_u32Error);

// The folder of a named store; false (empty) for a refused name or a
// missing known folder.
bool OsCertStoreFolder(bool a_blUser, const char *a_szName, char *a_szFolder, size_t a_sizetFolder);

// The user's or the machine's "MY" store, when its folder exists; kept
// until OsCertTerminateStatic.
int32_t GetStore(const OsCertStore **a_ppstore, bool a_blUser);
// A client-authentication certificate with a private key from the user's
// (or machine's) store: the first whose simple display name equals the
// subject, else the last usable one. Frees what *a_ppcert held.
int32_t CertFindClientCertificate(OsPlatCert **a_ppcert, const char *a_szSubject, bool a_blUser);
// A certificate with a private key for client authentication from the
// machine store whose issuer is one of a_ppu8Issuer (encoded names).
int32_t CertFindFromIssuerList(OsPlatCert **a_ppcert, const uint8_t *const *a_ppu8Issuer,
                               const size_t *a_psizetIssuer, size_t a_sizetCount);
// Whether a store holds the certificate of a 40-digit hex thumbprint.
int32_t CertFindCertificateBySignature(const OsCertStore *a_pstore, const char *a_szText);

// 0 when the chain is trusted, 1 when it is refused, else an HRESULT.
int32_t CertTrusted(const OsPlatCert *a_pcert, bool a_blClient);
bool CertNameMatches(const OsPlatCert *a_pcert, const char *a_szHost);
bool CertDnsNameMatches(const char *a_szHost, const char *a_szName);
// A certificate this machine could serve a_szHost with.
bool ValidServerCert(const OsPlatCert *a_pcert, void *a_pvReserved, const char *a_szHost);

// A self-signed certificate added to the user's (or machine's) "MY" store;
// the caller frees it. Null on failure.
OsPlatCert *CreateCertificate(bool a_blMachine, const char *a_szSubject, const char *a_szFriendlyName,
                              const char *a_szDescription, bool a_blClient);
// Traces the certificate; 0 or OS_CERT_E_FAIL.
int32_t ShowCertInfo(const OsPlatCert *a_pcert, const char *a_szTitle);
// The friendly display name in the calling thread's buffer, or "<unknown>".
const char16_t *CertGetFriendlyName(const OsPlatCert *a_pcert);
// The simple display name: CN, else OU, else O, else the e-mail.
bool OsCertSimpleName(const OsPlatCert *a_pcert, char *a_szName, size_t a_sizetName);

// Loads the configured client certificate once per services run; the first
// socket constructor calls it, and racing constructors wait for the first.
void OsCertConfiguredLoad();
// The configured certificate (with its key), or null.
const OsPlatCert *OsCertConfigured();
// Releases the stores, the configured certificate and the loaded anchors
// (OsSocketTerminateStatic).
void OsCertTerminateStatic();
