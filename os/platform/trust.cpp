/*
 * Checks a file's detached CMS signature against a trust store read from a folder of PEM files,
 * behind a table of function pointers that a test can replace. Load fills one shared item list
 * under a mutex. Open takes a read-only descriptor and the file's identity, and records the path
 * of the signature file beside it. Verify reads that signature, checks its digest over the
 * descriptor's bytes, then builds a fresh store from the shared items to check the signer's chain
 * and usage. Close releases what Open returned, and after Unload the next Load reads the folder
 * again.
 */
#include "trust.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/cms.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "lasterror.h"

// The descriptor is read again by each Verify; the signature is read by its path at each Verify,
// not kept open.
struct OsPlatTrustFile {
    int hFd;
    std::string szSignature;
};

namespace {

struct BioFree {
    void operator()(BIO *a_pbio) const { BIO_free(a_pbio); }
};
struct CmsFree {
    void operator()(CMS_ContentInfo *a_pcms) const { CMS_ContentInfo_free(a_pcms); }
};
struct StoreFree {
    void operator()(X509_STORE *a_pstore) const { X509_STORE_free(a_pstore); }
};
struct StoreCtxFree {
    void operator()(X509_STORE_CTX *a_pctx) const { X509_STORE_CTX_free(a_pctx); }
};
// Frees the certificates as well as the stack, since CMS_get1_certs hands out references of its
// own.
struct CertsFree {
    void operator()(STACK_OF(X509) * a_pcerts) const { sk_X509_pop_free(a_pcerts, X509_free); }
};
// Frees only the stack: the certificates CMS_get0_signers lists stay owned by the CMS structure.
struct SignersFree {
    void operator()(STACK_OF(X509) * a_pcerts) const { sk_X509_free(a_pcerts); }
};

// The store's certificates and CRLs, read at the first check.
std::mutex s_mutexStore;
// Null until a Load succeeds; guarded by s_mutexStore, and freed and reset only by Unload.
STACK_OF(X509_INFO) *s_pinfos = nullptr;

// Null selects the OpenSSL provider below; read and written without the mutex.
std::atomic<const OsPlatTrustProvider *> s_pprovider{nullptr};

bool EndsWithPem(const char *a_szName)
{
    size_t sizetName = strlen(a_szName);
    // Needs at least one character before the suffix: ".pem" alone is skipped, "a.pem" is read.
    return sizetName > 4 && strcmp(a_szName + sizetName - 4, ".pem") == 0;
}

// Appends the items of one PEM file; a file that cannot be read adds none.
void ReadPem(const std::string &a_szPath, STACK_OF(X509_INFO) * a_pinfos)
{
    std::unique_ptr<BIO, BioFree> pbio(BIO_new_file(a_szPath.c_str(), "r"));
    if (pbio) {
        // The return value is ignored, so one malformed file never stops the folder walk.
        PEM_X509_INFO_read_bio(pbio.get(), a_pinfos, nullptr, nullptr);
    }
}

EOSSTS Load(const char *a_szStoreFolder)
{
    // The lock spans the whole read, so two first callers never read the folder twice or publish
    // two lists.
    std::lock_guard<std::mutex> lock(s_mutexStore);
    // Once loaded, later calls succeed at once whatever folder they name; only Unload makes the
    // folder be read again.
    if (s_pinfos != nullptr) {
        return OS_STS_SUCCESS;
    }
    DIR *pdir = a_szStoreFolder != nullptr ? opendir(a_szStoreFolder) : nullptr;
    if (pdir == nullptr) {
        // A null folder reports EINVAL; a folder that cannot be opened reports opendir's errno.
        return OsPlatStsFromErrno(a_szStoreFolder != nullptr ? errno : EINVAL);
    }
    STACK_OF(X509_INFO) *pinfos = sk_X509_INFO_new_null();
    // The walk also stops when the stack could not be allocated; files come in readdir order, not
    // sorted.
    for (dirent *pdirent = readdir(pdir); pdirent != nullptr && pinfos != nullptr; pdirent = readdir(pdir)) {
        if (EndsWithPem(pdirent->d_name)) {
            ReadPem(std::string(a_szStoreFolder) + "/" + pdirent->d_name, pinfos);
        }
    }
    closedir(pdir);
    // An empty result fails and nothing is cached, so the next Load tries the folder again.
    if (pinfos == nullptr || sk_X509_INFO_num(pinfos) == 0) {
        sk_X509_INFO_pop_free(pinfos, X509_INFO_free);
        return OS_STS_FAIL;
    }
    s_pinfos = pinfos;
    return OS_STS_SUCCESS;
}

void Unload()
{
    std::lock_guard<std::mutex> lock(s_mutexStore);
    // sk_X509_INFO_pop_free does nothing with null, so Unload before any Load is harmless.
    sk_X509_INFO_pop_free(s_pinfos, X509_INFO_free);
    s_pinfos = nullptr;
}

EOSSTS Open(const char *a_szPath, OsPlatTrustFile **a_ppfile, OsPlatTrustIdentity *a_pidentity)
{
    if (a_szPath == nullptr || a_ppfile == nullptr || a_pidentity == nullptr) {
        return OsPlatStsFromErrno(EINVAL);
    }
    // O_NOFOLLOW makes a symbolic link as the last path component fail to open; O_CLOEXEC keeps
    // the descriptor out of child processes.
    int hFd = open(a_szPath, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (hFd < 0) {
        return OsPlatStsFromErrno(errno);
    }
    // The identity comes from fstat on this descriptor, the one Verify reads, so it describes the
    // bytes checked even if the path later names another file.
    struct stat st = {};
    // Anything but a regular file (a directory, a device, a FIFO) is refused with EACCES.
    if (fstat(hFd, &st) != 0 || !S_ISREG(st.st_mode)) {
        int lErrno = S_ISREG(st.st_mode) ? errno : EACCES;
        close(hFd);
        return OsPlatStsFromErrno(lErrno);
    }
    *a_pidentity = {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                    static_cast<uint64_t>(st.st_size), st.st_ctim.tv_sec, st.st_ctim.tv_nsec};
    *a_ppfile = new OsPlatTrustFile{hFd, std::string(a_szPath) + ".sig"};
    return OS_STS_SUCCESS;
}

void Close(OsPlatTrustFile *a_pfile)
{
    if (a_pfile == nullptr) {
        return;
    }
    close(a_pfile->hFd);
    delete a_pfile;
}

// The signature file, bounded; false when there is none to read.
bool ReadSignature(const std::string &a_szPath, std::string *a_pszData, bool *a_pblTooLong)
{
    // Only a failed open gives false; a read error or an over-long file still gives true, with
    // what was read or with the flag set.
    int hFd = open(a_szPath.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (hFd < 0) {
        return false;
    }
    char achBuffer[4096];
    for (;;) {
        ssize_t sRead = read(hFd, achBuffer, sizeof(achBuffer));
        if (sRead < 0 && errno == EINTR) {
            continue;
        }
        if (sRead <= 0) {
            break;
        }
        // Example: a 65536-byte file fits in 16 reads of 4096; for a 65537-byte file the 17th read
        // would reach 65537, so the flag is set and the extra byte is not kept.
        if (a_pszData->size() + static_cast<size_t>(sRead) > OS_PLATTRUST_SIGNATURE_MAX) {
            *a_pblTooLong = true;
            break;
        }
        a_pszData->append(achBuffer, static_cast<size_t>(sRead));
    }
    close(hFd);
    return true;
}

// A copy of the cached items, so that flags set for one call never reach
// another thread's.
X509_STORE *BuildStore(uint8_t a_blCheckDate, uint8_t a_blCheckRevocation)
{
    std::unique_ptr<X509_STORE, StoreFree> pstore(X509_STORE_new());
    if (!pstore) {
        return nullptr;
    }
    {
        std::lock_guard<std::mutex> lock(s_mutexStore);
        // Without a Load the store stays empty, and chains then fail as an untrusted root.
        for (int i = 0; s_pinfos != nullptr && i < sk_X509_INFO_num(s_pinfos); ++i) {
            X509_INFO *pinfo = sk_X509_INFO_value(s_pinfos, i);
            if (pinfo->x509 != nullptr) {
                // X509_STORE_add_cert and X509_STORE_add_crl take their own references, so this
                // store stays usable after the lock is released and after Unload.
                X509_STORE_add_cert(pstore.get(), pinfo->x509);
            }
            if (pinfo->crl != nullptr) {
                X509_STORE_add_crl(pstore.get(), pinfo->crl);
            }
        }
    }
    unsigned long ulFlags = 0;
    if (a_blCheckDate == 0) {
        // With a_blCheckDate zero, certificates and CRLs outside their validity dates pass the
        // time tests.
        ulFlags |= X509_V_FLAG_NO_CHECK_TIME;
    }
    // Only the store's CRLs count: nothing is fetched.
    if (a_blCheckRevocation != 0) {
        // CRL_CHECK_ALL extends the check from the signer to every certificate of the chain; one
        // whose issuer has no CRL in the store then fails with UNABLE_TO_GET_CRL, a revocation
        // failure.
        ulFlags |= X509_V_FLAG_CRL_CHECK | X509_V_FLAG_CRL_CHECK_ALL;
    }
    X509_STORE_set_flags(pstore.get(), ulFlags);
    // No code-signing purpose exists here; the caller tests the usage.
    X509_STORE_set_purpose(pstore.get(), X509_PURPOSE_ANY);
    return pstore.release();
}

// Maps the error the verifier stopped on to an outcome; date errors arise only with a_blCheckDate
// set, CRL errors only with a_blCheckRevocation set.
uint32_t OutcomeOfChainError(int a_lError)
{
    switch (a_lError) {
    case X509_V_ERR_OUT_OF_MEM:
        return OS_PLATTRUST_CANNOTRUN;
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID:
        return OS_PLATTRUST_EXPIRED;
    case X509_V_ERR_CERT_REVOKED:
        return OS_PLATTRUST_REVOKED;
    case X509_V_ERR_UNABLE_TO_GET_CRL:
    case X509_V_ERR_CRL_HAS_EXPIRED:
    case X509_V_ERR_CRL_NOT_YET_VALID:
    case X509_V_ERR_CRL_SIGNATURE_FAILURE:
    case X509_V_ERR_UNABLE_TO_GET_CRL_ISSUER:
        return OS_PLATTRUST_REVOCATIONFAILURE;
    default:
        // A chain that reaches no anchor is never accepted.
        return OS_PLATTRUST_UNTRUSTEDROOT;
    }
}

// Checks the chain only: anchors come from the store, while a_puntrusted, the certificates carried
// in the signature, supplies intermediates and never an anchor.
uint32_t VerifyChain(X509 *a_psigner, STACK_OF(X509) * a_puntrusted, uint8_t a_blCheckDate,
                     uint8_t a_blCheckRevocation)
{
    std::unique_ptr<X509_STORE, StoreFree> pstore(BuildStore(a_blCheckDate, a_blCheckRevocation));
    std::unique_ptr<X509_STORE_CTX, StoreCtxFree> pctx(X509_STORE_CTX_new());
    if (!pstore || !pctx || X509_STORE_CTX_init(pctx.get(), pstore.get(), a_psigner, a_puntrusted) != 1) {
        return OS_PLATTRUST_CANNOTRUN;
    }
    // Emptying the queue first makes the peek below see only this verification's errors.
    ERR_clear_error();
    int lVerified = X509_verify_cert(pctx.get());
    if (lVerified == 1) {
        return OS_PLATTRUST_OK;
    }
    // Below 0, or with memory short on the way (a lookup that could not
    // allocate reads as a missing issuer), the verification reached no verdict.
    if (lVerified < 0 || ERR_GET_REASON(ERR_peek_last_error()) == ERR_R_MALLOC_FAILURE) {
        return OS_PLATTRUST_CANNOTRUN;
    }
    return OutcomeOfChainError(X509_STORE_CTX_get_error(pctx.get()));
}

// The whole value of the subject's O, else of its CN.
void NameValue(X509 *a_pcert, char *a_szValue, size_t a_sizetValue)
{
    a_szValue[0] = '\0';
    X509_NAME *pname = X509_get_subject_name(a_pcert);
    // O is tried before CN and the first one present decides: an O whose value cannot be copied
    // leaves the name empty rather than falling back to CN.
    for (int lNid : {NID_organizationName, NID_commonName}) {
        int lIndex = X509_NAME_get_index_by_NID(pname, lNid, -1);
        if (lIndex < 0) {
            continue;
        }
        ASN1_STRING *pdata = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(pname, lIndex));
        unsigned char *pu8Utf8 = nullptr;
        int lLength = ASN1_STRING_to_UTF8(&pu8Utf8, pdata);
        // The length must leave room for the terminator, and an embedded NUL is refused so the
        // text is never cut short; in a 512-byte field 511 bytes fit, 512 leave it empty.
        if (lLength >= 0 && static_cast<size_t>(lLength) < a_sizetValue &&
            memchr(pu8Utf8, '\0', static_cast<size_t>(lLength)) == nullptr) {
            memcpy(a_szValue, pu8Utf8, static_cast<size_t>(lLength));
            a_szValue[lLength] = '\0';
        }
        OPENSSL_free(pu8Utf8);
        return;
    }
}

void SignerFacts(X509 *a_pcert, OsPlatTrustSigner *a_psigner)
{
    // Zeroed first so that an absent name or issuer reads as an empty string and both flags as 0.
    memset(a_psigner, 0, sizeof(*a_psigner));
    NameValue(a_pcert, a_psigner->szOrganisation, sizeof(a_psigner->szOrganisation));
    X509_NAME *pissuer = X509_get_issuer_name(a_pcert);
    if (X509_NAME_entry_count(pissuer) > 0) {
        X509_NAME_oneline(pissuer, a_psigner->szIssuer, sizeof(a_psigner->szIssuer));
    }
    // The second argument 1 also checks the certificate's signature with its own key, not only
    // that subject and issuer match.
    a_psigner->blSelfSigned = X509_self_signed(a_pcert, 1) == 1 ? 1 : 0;
    // Measured against the clock whatever a_blCheckDate says, and strictly on both bounds.
    bool blValidNow = X509_cmp_current_time(X509_get0_notBefore(a_pcert)) < 0 &&
                      X509_cmp_current_time(X509_get0_notAfter(a_pcert)) > 0;
    a_psigner->blValidNow = blValidNow ? 1 : 0;
}

bool IsCodeSigning(X509 *a_pcert)
{
    // A certificate with no extended key usage extension fails this test.
    return (X509_get_extension_flags(a_pcert) & EXFLAG_XKUSAGE) != 0 &&
           (X509_get_extended_key_usage(a_pcert) & XKU_CODE_SIGN) != 0;
}

uint32_t Verify(OsPlatTrustFile *a_pfile, uint8_t a_blCheckDate, uint8_t a_blCheckRevocation,
                OsPlatTrustSigner *a_psigner)
{
    if (a_pfile == nullptr || a_psigner == nullptr) {
        return OS_PLATTRUST_NOSIGNATURE;
    }
    // Zeroed before any return, so an early outcome leaves an empty signer.
    memset(a_psigner, 0, sizeof(*a_psigner));
    std::string szSignature;
    bool blTooLong = false;
    if (!ReadSignature(a_pfile->szSignature, &szSignature, &blTooLong)) {
        return OS_PLATTRUST_NOSIGNATURE;
    }
    // An over-long file gets no BIO and so fails as a bad digest, like an unparsable one; an empty
    // file fails the same way, since d2i finds nothing.
    std::unique_ptr<BIO, BioFree> pbioSignature(
        blTooLong ? nullptr : BIO_new_mem_buf(szSignature.data(), static_cast<int>(szSignature.size())));
    std::unique_ptr<CMS_ContentInfo, CmsFree> pcms(pbioSignature ? d2i_CMS_bio(pbioSignature.get(), nullptr)
                                                                 : nullptr);
    // Rewinding lets the same open file be verified again after an earlier Verify read it to the
    // end; a failed seek also counts as a bad digest.
    if (!pcms || lseek(a_pfile->hFd, 0, SEEK_SET) != 0) {
        return OS_PLATTRUST_BADDIGEST;
    }
    // The bytes of the descriptor whose identity the caller took.
    std::unique_ptr<BIO, BioFree> pbioContent(BIO_new_fd(a_pfile->hFd, BIO_NOCLOSE));
    // With no store and CMS_NO_SIGNER_CERT_VERIFY, this checks only the signature and the content
    // digest; the chain is checked below. CMS_BINARY passes the bytes untranslated, CMS_NOCRL
    // ignores CRLs carried in the signature, and BIO_NOCLOSE leaves the descriptor to Close.
    if (!pbioContent || CMS_verify(pcms.get(), nullptr, nullptr, pbioContent.get(), nullptr,
                                   CMS_BINARY | CMS_NOCRL | CMS_NO_SIGNER_CERT_VERIFY) != 1) {
        return OS_PLATTRUST_BADDIGEST;
    }
    std::unique_ptr<STACK_OF(X509), SignersFree> psigners(CMS_get0_signers(pcms.get()));
    // No signer, or more than one, is treated as a bad digest.
    if (!psigners || sk_X509_num(psigners.get()) != 1) {
        return OS_PLATTRUST_BADDIGEST;
    }
    X509 *psigner = sk_X509_value(psigners.get(), 0);
    // Filled before the chain check, so the caller also has the signer's facts for an untrusted,
    // expired or revoked outcome.
    SignerFacts(psigner, a_psigner);
    std::unique_ptr<STACK_OF(X509), CertsFree> pcerts(CMS_get1_certs(pcms.get()));
    uint32_t u32Outcome = VerifyChain(psigner, pcerts.get(), a_blCheckDate, a_blCheckRevocation);
    // Usage is tested only on a chain that passed, so a chain failure is reported first: an
    // expired signer without the code-signing usage gives EXPIRED, not WRONGUSAGE.
    if (u32Outcome == OS_PLATTRUST_OK && !IsCodeSigning(psigner)) {
        return OS_PLATTRUST_WRONGUSAGE;
    }
    return u32Outcome;
}

constexpr OsPlatTrustProvider kOpenSslProvider = {Load, Unload, Open, Close, Verify};

} // namespace

const OsPlatTrustProvider *OsPlatTrustGetProvider()
{
    const OsPlatTrustProvider *pprovider = s_pprovider.load();
    // A provider set by a test takes precedence; setting null falls back to kOpenSslProvider.
    return pprovider != nullptr ? pprovider : &kOpenSslProvider;
}

void OsPlatTrustSetProvider(const OsPlatTrustProvider *a_pprovider)
{
    s_pprovider = a_pprovider;
}
