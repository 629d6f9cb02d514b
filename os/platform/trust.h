// Stand-in for the system's signature trust provider: whether a library's
// signature verifies up to a root of the trust store, and the facts about
// the certificate that made it. The signature is "<library>.sig" beside the
// library: a DER CMS SignedData over the library's exact bytes, detached,
// with one signer whose certificate is included. The store is a folder of
// "*.pem" files (certificates and CRLs), read once and kept until unloaded.
//
// Outcomes carry the system's numbers, so that callers keep one table of
// messages. A test sets a provider of its own; null restores the real one.
#pragma once

#include <cstddef>
#include <cstdint>

#include "os_types.h"

constexpr uint32_t OS_PLATTRUST_OK = 0;
constexpr uint32_t OS_PLATTRUST_NOSIGNATURE = 0x800B0100;        // TRUST_E_NOSIGNATURE
constexpr uint32_t OS_PLATTRUST_SUBJECTNOTTRUSTED = 0x800B0004;  // TRUST_E_SUBJECT_NOT_TRUSTED
constexpr uint32_t OS_PLATTRUST_EXPLICITDISTRUST = 0x800B0111;   // TRUST_E_EXPLICIT_DISTRUST
constexpr uint32_t OS_PLATTRUST_SECURITYSETTINGS = 0x80092026;   // CRYPT_E_SECURITY_SETTINGS
constexpr uint32_t OS_PLATTRUST_UNTRUSTEDROOT = 0x800B0109;      // CERT_E_UNTRUSTEDROOT
constexpr uint32_t OS_PLATTRUST_BADDIGEST = 0x80096010;          // TRUST_E_BAD_DIGEST
constexpr uint32_t OS_PLATTRUST_EXPIRED = 0x800B0101;            // CERT_E_EXPIRED
constexpr uint32_t OS_PLATTRUST_REVOKED = 0x800B010C;            // CERT_E_REVOKED
constexpr uint32_t OS_PLATTRUST_REVOCATIONFAILURE = 0x800B010E;  // CERT_E_REVOCATION_FAILURE
constexpr uint32_t OS_PLATTRUST_WRONGUSAGE = 0x800B0110;         // CERT_E_WRONG_USAGE
// No verdict: the check itself could not run (memory for the store or its
// context, say).
constexpr uint32_t OS_PLATTRUST_CANNOTRUN = 0x8007000E;          // E_OUTOFMEMORY

// The signature file's upper bound.
constexpr size_t OS_PLATTRUST_SIGNATURE_MAX = 65536;
constexpr size_t OS_PLATTRUST_NAMESIZE = 512;

// The file's identity, taken from the open descriptor that is verified.
struct OsPlatTrustIdentity {
    uint64_t u64Device;
    uint64_t u64Inode;
    uint64_t u64Size;
    int64_t s64ChangeSeconds; // the change time: no user can set it back
    int64_t s64ChangeNanoseconds;
};

// The certificate that made the signature.
struct OsPlatTrustSigner {
    char szOrganisation[OS_PLATTRUST_NAMESIZE]; // whole O value, else CN; empty when neither
    char szIssuer[OS_PLATTRUST_NAMESIZE];       // one line; empty for an empty issuer
    uint8_t blSelfSigned;
    uint8_t blValidNow;
};

struct OsPlatTrustFile;

struct OsPlatTrustProvider {
    // Reads the store folder once: 0, or OS_STS_FAIL when it holds nothing.
    EOSSTS (*pfnLoad)(const char *a_szStoreFolder);
    void (*pfnUnload)();
    // Opens the library once, read-only and without following a link.
    EOSSTS (*pfnOpen)(const char *a_szPath, OsPlatTrustFile **a_ppfile, OsPlatTrustIdentity *a_pidentity);
    void (*pfnClose)(OsPlatTrustFile *a_pfile);
    // Verifies the bytes of the open file: an outcome above, and the signer
    // whenever the signature could be read.
    uint32_t (*pfnVerify)(OsPlatTrustFile *a_pfile, uint8_t a_blCheckDate, uint8_t a_blCheckRevocation,
                          OsPlatTrustSigner *a_psigner);
};

const OsPlatTrustProvider *OsPlatTrustGetProvider();
// For tests; null restores the real provider.
void OsPlatTrustSetProvider(const OsPlatTrustProvider *a_pprovider);
