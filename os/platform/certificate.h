// Stand-in for the system's certificate contexts and certificate stores,
// over OpenSSL 3.
//
// A certificate carries what a certificate context carries: the X.509
// certificate, its private key when it has one, a few properties (friendly
// name, description, key container) and the untrusted certificates that
// came with it (the chain a server sent, or the other entries of its store)
// for chain building.
//
// A store is a folder of PEM files. Each entry is named by its SHA-1
// thumbprint in 40 lower-case hex digits: "<hex>.crt" holds the
// certificate, "<hex>.key" its PKCS#8 key (mode 0600) when it has one,
// "<hex>.props" the properties as name=value lines. Entries are listed in
// name order; symbolic links are skipped; every file is read bounded.
#pragma once

#include <cstddef>
#include <cstdint>

#include "os_types.h"

struct OsPlatCert;
struct x509_st;
struct evp_pkey_st;
struct stack_st_X509;
struct x509_store_st;

constexpr size_t OS_PLAT_CERT_SHA1_BYTES = 20;
constexpr size_t OS_PLAT_CERT_SHA256_BYTES = 32;
// Largest certificate, key or property file read.
constexpr size_t OS_PLAT_CERT_MAXFILE = 65536;
constexpr size_t OS_PLAT_CERT_PROPSIZE = 256;

// Entries of the subject name, in the order the display name tries them.
enum EOSPLATCERTNAME : int32_t {
    OS_PLATCERT_NAME_CN = 0,
    OS_PLATCERT_NAME_OU = 1,
    OS_PLATCERT_NAME_O = 2,
    OS_PLATCERT_NAME_EMAIL = 3,
};

// Properties, by the identifiers the system gives them.
enum EOSPLATCERTPROP : int32_t {
    OS_PLATCERT_PROP_KEYPROVINFO = 2,
    OS_PLATCERT_PROP_SHA1HASH = 3,
    OS_PLATCERT_PROP_FRIENDLYNAME = 11,
    OS_PLATCERT_PROP_DESCRIPTION = 13,
};

// Reads one certificate, PEM (the first in the text) or DER, of at most
// OS_PLAT_CERT_MAXFILE bytes. OS_STS_BADARG for anything else.
EOSSTS OsPlatCertRead(const void *a_pvData, size_t a_sizetData, OsPlatCert **a_ppcert);
// Another reference to the same certificate; null stays null.
OsPlatCert *OsPlatCertDup(const OsPlatCert *a_pcert);
// Harmless with null.
void OsPlatCertFree(OsPlatCert *a_pcert);

EOSSTS OsPlatCertThumbprint(const OsPlatCert *a_pcert, uint8_t a_au8Sha1[OS_PLAT_CERT_SHA1_BYTES]);
EOSSTS OsPlatCertFingerprint(const OsPlatCert *a_pcert, uint8_t a_au8Sha256[OS_PLAT_CERT_SHA256_BYTES]);
// The certificate as PEM text, terminated; OS_STS_NOMEMORY when it does not fit.
EOSSTS OsPlatCertToPem(const OsPlatCert *a_pcert, char *a_szPem, size_t a_sizetPem);
// The private key as PKCS#8 PEM text, terminated; OS_STS_NOTFOUND without
// a key. The caller wipes it after use.
EOSSTS OsPlatCertKeyToPem(const OsPlatCert *a_pcert, char *a_szPem, size_t a_sizetPem);

// The default anchors' file and folder, SSL_CERT_FILE and SSL_CERT_DIR
// honoured, for engines that take paths.
void OsPlatCertAnchorPaths(char *a_szFile, size_t a_sizetFile, char *a_szDir, size_t a_sizetDir);

// The first subject entry of a kind; false (text empty) without one.
bool OsPlatCertNameEntry(const OsPlatCert *a_pcert, EOSPLATCERTNAME a_eosplatcertname, char *a_szText,
                         size_t a_sizetText);
// The subject's entries rendered one per line, for a search without case.
bool OsPlatCertSubjectContains(const OsPlatCert *a_pcert, const char *a_szText);
// -1 without an extended key usage, 1 when it allows client (or server)
// authentication, else 0.
int32_t OsPlatCertUsage(const OsPlatCert *a_pcert, bool a_blClient);
// The host against the alternative names, else the common name: a star
// only as a whole left-most label followed by two labels or more, without
// case; a dotted address against the address entries only.
bool OsPlatCertHostMatches(const OsPlatCert *a_pcert, const char *a_szHost);
// Whether the text is a dotted IPv4 or an IPv6 address.
bool OsPlatCertIsAddress(const char *a_szHost);
// Whether the issuer's encoded name is one of a_ppu8Name (DER).
bool OsPlatCertIssuedByAny(const OsPlatCert *a_pcert, const uint8_t *const *a_ppu8Name, const size_t *a_psizetName,
                           size_t a_sizetCount);
// The identifier of extension a_lIndex in dotted form; false past the last.
bool OsPlatCertExtensionOid(const OsPlatCert *a_pcert, int32_t a_lIndex, char *a_szOid, size_t a_sizetOid);

// The chain check against the default anchors (SSL_CERT_FILE and
// SSL_CERT_DIR honoured) for client or server authentication, with the
// certificate's untrusted set. 0 when trusted, else the verify error code
// with its text in a_szText; -1 when the check cannot run.
int32_t OsPlatCertVerify(const OsPlatCert *a_pcert, bool a_blClient, char *a_szText, size_t a_sizetText);
// The default anchors as a store of the caller's own reference (free it with
// X509_STORE_free), loaded on first use; null when they cannot be loaded.
x509_store_st *OsPlatCertAnchorStore();
// Drops the loaded anchors, so the next use reads them again.
void OsPlatCertAnchorsReset();

// A self-signed certificate with a new 2048-bit RSA key, subject one CN
// entry taken literally, a 16-byte random serial, SHA-256 signature, valid
// from now for five years, for client or server authentication.
EOSSTS OsPlatCertCreate(const char *a_szCommonName, bool a_blClient, OsPlatCert **a_ppcert);
// Whether the certificate has a private key that belongs to it.
bool OsPlatCertHasKey(const OsPlatCert *a_pcert);

// A property's text; false (text empty) when it is not set.
bool OsPlatCertGetProp(const OsPlatCert *a_pcert, EOSPLATCERTPROP a_eosplatcertprop, char *a_szText,
                       size_t a_sizetText);
// Sets a property; line ends become spaces and the text is cut to fit.
void OsPlatCertSetProp(OsPlatCert *a_pcert, EOSPLATCERTPROP a_eosplatcertprop, const char *a_szText);

// The OpenSSL objects behind a certificate, for the TLS engine only.
x509_st *OsPlatCertX509(const OsPlatCert *a_pcert);
evp_pkey_st *OsPlatCertKey(const OsPlatCert *a_pcert);
// Wraps a certificate (reference taken) and its untrusted set (copied; may
// be null).
OsPlatCert *OsPlatCertWrap(x509_st *a_px509, stack_st_X509 *a_pstackChain);

// A store folder exists and is a real folder: 0, else the errno's status
// with the last error set.
EOSSTS OsPlatCertStoreCheck(const char *a_szFolder);
// Calls a_pfn for each entry in name order until it answers false; each
// certificate is the callback's to keep or free. An entry whose certificate
// cannot be read (missing, too large, a link, not a certificate) comes with
// a null certificate. OS_STS_SUCCESS, or the status of a folder that cannot
// be read.
typedef bool (*OsPlatCertStoreFn)(OsPlatCert *a_pcert, const char *a_szThumbprint, void *a_pvContext);
EOSSTS OsPlatCertStoreEnum(const char *a_szFolder, OsPlatCertStoreFn a_pfn, void *a_pvContext);
// The entry with a thumbprint (40 lower-case hex digits).
EOSSTS OsPlatCertStoreFind(const char *a_szFolder, const char *a_szThumbprint, OsPlatCert **a_ppcert);
// Adds or replaces an entry, creating the folder (0700) when needed.
EOSSTS OsPlatCertStoreAdd(const char *a_szFolder, const OsPlatCert *a_pcert);
