/*
 * Wraps OpenSSL certificates in reference-holding handles and keeps them in a folder store of PEM
 * files. NewCert is the one constructor: OsPlatCertRead, OsPlatCertCreate, OsPlatCertWrap and
 * store loading all end there, and it takes its own references on the X509 and key, which
 * OsPlatCertDup shares and OsPlatCertFree drops. Store reads go ListEntries, then LoadEntry (.crt,
 * then .key, then .props). OsPlatCertStoreAdd writes the same three files in the order key, props,
 * certificate. Trust checks share one lazily loaded anchor store guarded by a mutex, and each
 * caller gets its own reference to it. OpenSSL error queues are cleared after parses that may
 * fail, and key text held in memory is wiped with OPENSSL_cleanse.
 */
#include "certificate.h"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "environment.h"
#include "filereplace.h"
#include "lasterror.h"

// Value-initialised by NewCert, so the pointers start null and the three texts start empty;
// OsPlatCertFree drops one reference each on px509, pkey and the pstackChain stack.
struct OsPlatCert {
    X509 *px509;
    // Null when the certificate has no private key; LoadKey sets it only after
    // X509_check_private_key accepts the pair.
    EVP_PKEY *pkey;
    // Untrusted certificates for chain building; null when none came with the certificate.
    STACK_OF(X509) *pstackChain;
    // Each property is a terminated text of at most OS_PLAT_CERT_PROPSIZE - 1 bytes with no CR or
    // LF, set through CopyText or copied whole by OsPlatCertDup; empty means unset.
    char szFriendlyName[OS_PLAT_CERT_PROPSIZE];
    char szDescription[OS_PLAT_CERT_PROPSIZE];
    char szContainer[OS_PLAT_CERT_PROPSIZE];
};

namespace {

// SetSerial keeps the top byte in 0x40..0x7F, so the encoded serial is positive and exactly this
// many bytes long.
constexpr int kSerialBytes = 16;
constexpr int kRsaBits = 2048;
constexpr int kValidYears = 5;
// Two hex digits per SHA-1 byte: 40 characters.
constexpr size_t kThumbHex = 2 * OS_PLAT_CERT_SHA1_BYTES;
// Line prefixes of a .props file, used both by ParseProps and by OsPlatCertStoreAdd so that what
// is written reads back the same way.
constexpr char kPropFriendly[] = "friendlyname=";
constexpr char kPropDescription[] = "description=";
constexpr char kPropContainer[] = "container=";

// Deleters that let std::unique_ptr release OpenSSL objects on every early return.
struct BioFree {
    void operator()(BIO *a_pbio) const { BIO_free(a_pbio); }
};
struct X509Free {
    void operator()(X509 *a_px509) const { X509_free(a_px509); }
};
struct KeyFree {
    void operator()(EVP_PKEY *a_pkey) const { EVP_PKEY_free(a_pkey); }
};
struct StoreFree {
    void operator()(X509_STORE *a_pstore) const { X509_STORE_free(a_pstore); }
};
struct StoreCtxFree {
    void operator()(X509_STORE_CTX *a_pctx) const { X509_STORE_CTX_free(a_pctx); }
};
struct BnFree {
    void operator()(BIGNUM *a_pbn) const { BN_free(a_pbn); }
};
struct ExtFree {
    void operator()(X509_EXTENSION *a_pext) const { X509_EXTENSION_free(a_pext); }
};
// Frees the stack and drops one reference on each certificate in it.
struct ChainFree {
    void operator()(STACK_OF(X509) *a_pstack) const { sk_X509_pop_free(a_pstack, X509_free); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;

// The default anchors, loaded once: reading the system's bundle costs more
// than a handshake.
std::mutex s_mutexAnchors;
// The cache's own reference, guarded by s_mutexAnchors; null until the first load and again after
// a reset.
X509_STORE *s_pstoreAnchors = nullptr;

// Both objects are up-referenced, so the caller keeps, and must still free, its own references.
// a_px509 must not be null; a_pkey may be.
OsPlatCert *NewCert(X509 *a_px509, EVP_PKEY *a_pkey)
{
    auto *pcert = new (std::nothrow) OsPlatCert();
    if (pcert == nullptr) {
        return nullptr;
    }
    X509_up_ref(a_px509);
    pcert->px509 = a_px509;
    if (a_pkey != nullptr) {
        EVP_PKEY_up_ref(a_pkey);
        pcert->pkey = a_pkey;
    }
    return pcert;
}

// Copies at most a_sizetDst - 1 bytes and always terminates, so a_sizetDst must be at least 1. CR,
// LF and NUL become spaces, which keeps a property on one line of the .props file: the 5 bytes
// "ab\ncd" give "ab cd", and a 300-byte source copied into 256 bytes keeps its first 255.
void CopyText(char *a_szDst, size_t a_sizetDst, const char *a_szSrc, size_t a_sizetSrc)
{
    size_t sizetCopy = std::min(a_sizetSrc, a_sizetDst - 1);
    for (size_t sizetAt = 0; sizetAt < sizetCopy; ++sizetAt) {
        char c = a_szSrc[sizetAt];
        a_szDst[sizetAt] = (c == '\r' || c == '\n' || c == '\0') ? ' ' : c;
    }
    a_szDst[sizetCopy] = '\0';
}

// Any other identifier, OS_PLATCERT_PROP_SHA1HASH included, gives null, which makes
// OsPlatCertGetProp answer false and OsPlatCertSetProp do nothing.
char *PropOf(OsPlatCert *a_pcert, EOSPLATCERTPROP a_eosplatcertprop)
{
    switch (a_eosplatcertprop) {
    case OS_PLATCERT_PROP_FRIENDLYNAME:
        return a_pcert->szFriendlyName;
    case OS_PLATCERT_PROP_DESCRIPTION:
        return a_pcert->szDescription;
    case OS_PLATCERT_PROP_KEYPROVINFO:
        return a_pcert->szContainer;
    default:
        return nullptr;
    }
}

// A whole file of at most OS_PLAT_CERT_MAXFILE bytes, never through a
// symbolic link.
EOSSTS ReadSmallFile(const std::string &a_szPath, std::string *a_pszData)
{
    // O_NOFOLLOW makes open fail when the last path component is a symbolic link, so an entry that
    // is a link reads as missing.
    int hFile = open(a_szPath.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (hFile < 0) {
        return OsPlatStsFromErrno(errno);
    }
    struct stat st;
    // Only regular files no larger than the cap pass; a folder, device or pipe is refused as
    // EINVAL.
    if (fstat(hFile, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<size_t>(st.st_size) > OS_PLAT_CERT_MAXFILE) {
        close(hFile);
        return OsPlatStsFromErrno(EINVAL);
    }
    // The buffer holds one byte more than the cap, so a file that grew after fstat shows up as
    // sizetHave above the cap and is refused rather than cut short.
    a_pszData->resize(OS_PLAT_CERT_MAXFILE + 1);
    size_t sizetHave = 0;
    while (sizetHave < a_pszData->size()) {
        ssize_t sRead = read(hFile, a_pszData->data() + sizetHave, a_pszData->size() - sizetHave);
        // An interrupted read is retried; end of file or any other error ends the loop with what
        // has been read so far.
        if (sRead < 0 && errno == EINTR) {
            continue;
        }
        if (sRead <= 0) {
            break;
        }
        sizetHave += static_cast<size_t>(sRead);
    }
    close(hFile);
    if (sizetHave > OS_PLAT_CERT_MAXFILE) {
        return OsPlatStsFromErrno(EFBIG);
    }
    a_pszData->resize(sizetHave);
    return OS_STS_SUCCESS;
}

// Every store file, the key included, is requested with mode 0600. A failed Begin returns its
// status before anything is written; otherwise the result is Commit's status.
EOSSTS WriteOwnFile(const std::string &a_szPath, const void *a_pvData, size_t a_sizetData)
{
    OsPlatReplace osplatreplace;
    OsPlatReplaceInit(&osplatreplace);
    EOSSTS eossts = OsPlatReplaceBegin(a_szPath.c_str(), 0600, OS_PLATREPLACE_OWNMODE, &osplatreplace);
    if (eossts != OS_STS_SUCCESS) {
        return eossts;
    }
    OsPlatReplaceWrite(&osplatreplace, a_pvData, a_sizetData);
    return OsPlatReplaceCommit(&osplatreplace);
}

// BIO_get_mem_data only points into the BIO's buffer, so the text is copied before the BIO is
// freed. An empty BIO gives an empty string, which callers treat as failure.
std::string BioText(BIO *a_pbio)
{
    char *pch = nullptr;
    long lLength = BIO_get_mem_data(a_pbio, &pch);
    return lLength > 0 ? std::string(pch, static_cast<size_t>(lLength)) : std::string();
}

std::string PemOf(X509 *a_px509)
{
    BioPtr pbio(BIO_new(BIO_s_mem()));
    if (!pbio || PEM_write_bio_X509(pbio.get(), a_px509) != 1) {
        return std::string();
    }
    return BioText(pbio.get());
}

// PKCS#8 in clear: the caller cleanses it.
std::string KeyPemOf(EVP_PKEY *a_pkey)
{
    BioPtr pbio(BIO_new(BIO_s_mem()));
    // No cipher and no password are given, so the PEM text is unencrypted.
    if (!pbio || PEM_write_bio_PrivateKey(pbio.get(), a_pkey, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
        return std::string();
    }
    return BioText(pbio.get());
}

// Splits the text on LF and matches each line against the three prefixes. Unknown lines are
// skipped, and a later line with the same prefix overwrites an earlier one. For
// "friendlyname=Web\r\n" the friendly name becomes "Web ", because CopyText turns the CR into a
// space.
void ParseProps(OsPlatCert *a_pcert, const std::string &a_szText)
{
    size_t sizetAt = 0;
    while (sizetAt < a_szText.size()) {
        size_t sizetEnd = a_szText.find('\n', sizetAt);
        if (sizetEnd == std::string::npos) {
            sizetEnd = a_szText.size();
        }
        std::string szLine = a_szText.substr(sizetAt, sizetEnd - sizetAt);
        // Moves past the LF, or past the end for a last line without one, which ends the loop.
        sizetAt = sizetEnd + 1;
        const std::pair<const char *, char *> aprop[] = {
            {kPropFriendly, a_pcert->szFriendlyName},
            {kPropDescription, a_pcert->szDescription},
            {kPropContainer, a_pcert->szContainer},
        };
        for (const auto &prop : aprop) {
            size_t sizetName = strlen(prop.first);
            if (szLine.compare(0, sizetName, prop.first) == 0) {
                CopyText(prop.second, OS_PLAT_CERT_PROPSIZE, szLine.data() + sizetName, szLine.size() - sizetName);
            }
        }
    }
}

// The key file, kept only when it holds the certificate's own key.
void LoadKey(OsPlatCert *a_pcert, const std::string &a_szPath)
{
    std::string szKey;
    if (ReadSmallFile(a_szPath, &szKey) != OS_STS_SUCCESS) {
        return;
    }
    BioPtr pbio(BIO_new_mem_buf(szKey.data(), static_cast<int>(szKey.size())));
    KeyPtr pkey(pbio ? PEM_read_bio_PrivateKey(pbio.get(), nullptr, nullptr, nullptr) : nullptr);
    // The key text is wiped as soon as it has been parsed, whether parsing succeeded or not.
    OPENSSL_cleanse(szKey.data(), szKey.size());
    // A key that does not belong to the certificate is released by pkey's deleter, so a stray key
    // file never pairs with the wrong entry.
    bool blOwn = pkey && X509_check_private_key(a_pcert->px509, pkey.get()) == 1;
    // Clears the errors queued by a failed parse or a mismatch, so they do not surface in a later,
    // unrelated OpenSSL call on this thread.
    ERR_clear_error();
    if (blOwn) {
        // Relies on pkey still being null, as it is for a handle fresh from OsPlatCertRead.
        a_pcert->pkey = pkey.release();
    }
}

// Only the .crt file is required. A missing or unreadable key or props file just leaves the handle
// without a key or with empty properties.
OsPlatCert *LoadEntry(const std::string &a_szFolder, const std::string &a_szThumb)
{
    std::string szBase = a_szFolder + "/" + a_szThumb;
    std::string szData;
    OsPlatCert *pcert = nullptr;
    if (ReadSmallFile(szBase + ".crt", &szData) != OS_STS_SUCCESS ||
        OsPlatCertRead(szData.data(), szData.size(), &pcert) != OS_STS_SUCCESS) {
        return nullptr;
    }
    LoadKey(pcert, szBase + ".key");
    if (ReadSmallFile(szBase + ".props", &szData) == OS_STS_SUCCESS) {
        ParseProps(pcert, szData);
    }
    return pcert;
}

// Exactly 40 characters from 0-9 and a-f. Upper-case digits are refused, so each thumbprint has a
// single spelling and cannot carry '/' or '.' into a path.
bool IsThumbprint(const char *a_szText, size_t a_sizetLength)
{
    if (a_sizetLength != kThumbHex) {
        return false;
    }
    return std::all_of(a_szText, a_szText + a_sizetLength,
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The thumbprints of the folder's entries, in name order.
EOSSTS ListEntries(const char *a_szFolder, std::vector<std::string> *a_paszThumb)
{
    DIR *pdir = opendir(a_szFolder);
    if (pdir == nullptr) {
        return OsPlatStsFromErrno(errno);
    }
    while (const struct dirent *pdirent = readdir(pdir)) {
        size_t sizetName = strlen(pdirent->d_name);
        // Only 44-character names made of a valid thumbprint followed by ".crt" count. The .key
        // and .props files and everything else are ignored.
        if (sizetName == kThumbHex + 4 && strcmp(pdirent->d_name + kThumbHex, ".crt") == 0 &&
            IsThumbprint(pdirent->d_name, kThumbHex)) {
            a_paszThumb->emplace_back(pdirent->d_name, kThumbHex);
        }
    }
    closedir(pdir);
    // readdir returns names in no set order; sorting the hex thumbprints gives the name order
    // callers see.
    std::sort(a_paszThumb->begin(), a_paszThumb->end());
    return OS_STS_SUCCESS;
}

// Creates each missing folder of the path with mode 0700.
EOSSTS MakeFolders(const char *a_szFolder)
{
    std::string szPath(a_szFolder);
    // Starting at 1 skips the empty prefix of an absolute path. Each prefix ending just before a
    // '/', and then the whole path, is created in turn: "/srv/a/b" tries "/srv", then "/srv/a",
    // then "/srv/a/b".
    for (size_t sizetAt = 1; sizetAt <= szPath.size(); ++sizetAt) {
        if (sizetAt != szPath.size() && szPath[sizetAt] != '/') {
            continue;
        }
        std::string szPart = szPath.substr(0, sizetAt);
        // EEXIST is accepted even when a file or link is in the way, and an existing folder keeps
        // its mode. OsPlatCertStoreCheck below then refuses anything that is not a real folder.
        if (mkdir(szPart.c_str(), 0700) != 0 && errno != EEXIST) {
            return OsPlatStsFromErrno(errno);
        }
    }
    return OsPlatCertStoreCheck(a_szFolder);
}

// The context names the certificate as both issuer and subject, the self-signed case, and uses no
// config database. The extension built from a_szValue is freed on return, after X509_add_ext has
// added it at the end of the list.
bool AddExtension(X509 *a_px509, int a_lNid, const char *a_szValue)
{
    X509V3_CTX x509v3ctx;
    X509V3_set_ctx_nodb(&x509v3ctx);
    X509V3_set_ctx(&x509v3ctx, a_px509, a_px509, nullptr, nullptr, 0);
    std::unique_ptr<X509_EXTENSION, ExtFree> pext(X509V3_EXT_conf_nid(nullptr, &x509v3ctx, a_lNid, a_szValue));
    return pext && X509_add_ext(a_px509, pext.get(), -1) == 1;
}

bool SetSerial(X509 *a_px509)
{
    uint8_t au8Serial[kSerialBytes];
    if (RAND_bytes(au8Serial, sizeof(au8Serial)) != 1) {
        return false;
    }
    // Positive and never zero: the top bit clear, the next one set.
    au8Serial[0] = static_cast<uint8_t>((au8Serial[0] & 0x7F) | 0x40);
    // A first random byte of 0xC3 becomes 0x43, and 0x05 becomes 0x45. With the top bit clear and
    // bit 6 set, the 16 bytes encode a positive integer with no leading zero byte to drop.
    std::unique_ptr<BIGNUM, BnFree> pbn(BN_bin2bn(au8Serial, sizeof(au8Serial), nullptr));
    return pbn && BN_to_ASN1_INTEGER(pbn.get(), X509_get_serialNumber(a_px509)) != nullptr;
}

bool SetValidity(X509 *a_px509)
{
    // One time() reading gives both bounds: notBefore is now, and notAfter is the same UTC time of
    // day kValidYears calendar years later.
    time_t timeNow = time(nullptr);
    struct tm tmEnd;
    if (gmtime_r(&timeNow, &tmEnd) == nullptr) {
        return false;
    }
    // timegm normalises 29 February five years on to 1 March.
    tmEnd.tm_year += kValidYears;
    time_t timeEnd = timegm(&tmEnd);
    return ASN1_TIME_set(X509_getm_notBefore(a_px509), timeNow) != nullptr &&
           ASN1_TIME_set(X509_getm_notAfter(a_px509), timeEnd) != nullptr;
}

} // namespace

bool OsPlatCertIsAddress(const char *a_szHost)
{
    uint8_t au8Address[16];
    return inet_pton(AF_INET, a_szHost, au8Address) == 1 || inet_pton(AF_INET6, a_szHost, au8Address) == 1;
}

EOSSTS OsPlatCertRead(const void *a_pvData, size_t a_sizetData, OsPlatCert **a_ppcert)
{
    // Empty input is refused. The cap also keeps the size within the int that BIO_new_mem_buf
    // takes.
    if (a_pvData == nullptr || a_ppcert == nullptr || a_sizetData == 0 || a_sizetData > OS_PLAT_CERT_MAXFILE) {
        return OS_STS_BADARG;
    }
    BioPtr pbio(BIO_new_mem_buf(a_pvData, static_cast<int>(a_sizetData)));
    if (!pbio) {
        return OS_STS_NOMEMORY;
    }
    // PEM is tried first. A buffer with no PEM certificate is then decoded as DER from its first
    // byte; d2i_X509 advances only the local copy of the pointer.
    X509Ptr px509(PEM_read_bio_X509(pbio.get(), nullptr, nullptr, nullptr));
    if (!px509) {
        const auto *pu8Der = static_cast<const uint8_t *>(a_pvData);
        px509.reset(d2i_X509(nullptr, &pu8Der, static_cast<long>(a_sizetData)));
    }
    // A failed parse leaves errors queued for the thread: none is ours to keep.
    ERR_clear_error();
    if (!px509) {
        return OS_STS_BADARG;
    }
    // NewCert adds its own reference and px509 drops the parse's reference on return, so the
    // handle becomes the sole owner, with no key, chain or properties. *a_ppcert is set only on
    // success.
    OsPlatCert *pcert = NewCert(px509.get(), nullptr);
    if (pcert == nullptr) {
        return OS_STS_NOMEMORY;
    }
    *a_ppcert = pcert;
    return OS_STS_SUCCESS;
}

OsPlatCert *OsPlatCertDup(const OsPlatCert *a_pcert)
{
    if (a_pcert == nullptr) {
        return nullptr;
    }
    // The certificate and key are shared by reference count, while the property texts are copied,
    // so setting a property on the copy leaves the original unchanged.
    OsPlatCert *pcert = NewCert(a_pcert->px509, a_pcert->pkey);
    if (pcert == nullptr) {
        return nullptr;
    }
    if (a_pcert->pstackChain != nullptr) {
        // X509_chain_up_ref builds a new stack holding a reference to each certificate, so the two
        // handles free their stacks independently.
        pcert->pstackChain = X509_chain_up_ref(a_pcert->pstackChain);
    }
    memcpy(pcert->szFriendlyName, a_pcert->szFriendlyName, sizeof(pcert->szFriendlyName));
    memcpy(pcert->szDescription, a_pcert->szDescription, sizeof(pcert->szDescription));
    memcpy(pcert->szContainer, a_pcert->szContainer, sizeof(pcert->szContainer));
    return pcert;
}

void OsPlatCertFree(OsPlatCert *a_pcert)
{
    if (a_pcert == nullptr) {
        return;
    }
    // Any of the three pointers may be null; these OpenSSL frees and ChainFree accept null.
    X509_free(a_pcert->px509);
    EVP_PKEY_free(a_pcert->pkey);
    ChainFree()(a_pcert->pstackChain);
    delete a_pcert;
}

EOSSTS OsPlatCertThumbprint(const OsPlatCert *a_pcert, uint8_t a_au8Sha1[OS_PLAT_CERT_SHA1_BYTES])
{
    unsigned int uLength = 0;
    // The digest is taken over the DER encoding, so one certificate read as PEM or as DER gives
    // the same thumbprint.
    return X509_digest(a_pcert->px509, EVP_sha1(), a_au8Sha1, &uLength) == 1 ? OS_STS_SUCCESS : OS_STS_FAIL;
}

EOSSTS OsPlatCertFingerprint(const OsPlatCert *a_pcert, uint8_t a_au8Sha256[OS_PLAT_CERT_SHA256_BYTES])
{
    unsigned int uLength = 0;
    return X509_digest(a_pcert->px509, EVP_sha256(), a_au8Sha256, &uLength) == 1 ? OS_STS_SUCCESS : OS_STS_FAIL;
}

EOSSTS OsPlatCertToPem(const OsPlatCert *a_pcert, char *a_szPem, size_t a_sizetPem)
{
    std::string szPem = PemOf(a_pcert->px509);
    if (szPem.empty()) {
        return OS_STS_FAIL;
    }
    // The buffer needs room for the terminator: a PEM text of 1200 bytes needs a_sizetPem of 1201
    // or more.
    if (szPem.size() >= a_sizetPem) {
        return OS_STS_NOMEMORY;
    }
    memcpy(a_szPem, szPem.c_str(), szPem.size() + 1);
    return OS_STS_SUCCESS;
}

EOSSTS OsPlatCertKeyToPem(const OsPlatCert *a_pcert, char *a_szPem, size_t a_sizetPem)
{
    if (a_pcert->pkey == nullptr) {
        return OS_STS_NOTFOUND;
    }
    std::string szPem = KeyPemOf(a_pcert->pkey);
    // The status is kept in a variable instead of returning early, so the key text is wiped on
    // every path once it exists.
    EOSSTS eossts = szPem.empty() ? OS_STS_FAIL : OS_STS_SUCCESS;
    if (eossts == OS_STS_SUCCESS && szPem.size() >= a_sizetPem) {
        eossts = OS_STS_NOMEMORY;
    }
    if (eossts == OS_STS_SUCCESS) {
        memcpy(a_szPem, szPem.c_str(), szPem.size() + 1);
    }
    OPENSSL_cleanse(szPem.data(), szPem.size());
    return eossts;
}

namespace {

// Read under the environment's lock, since another thread may set a variable
// meanwhile (a program start does), which moves what getenv reads.
void AnchorPath(const char *a_szName, const char *a_szDefault, char *a_szPath, size_t a_sizetPath)
{
    // A length of 0 (unset or empty), or one at least the buffer size, falls back to OpenSSL's
    // built-in default path.
    size_t sizetLength = OsPlatGetEnvironmentVariable(a_szName, a_szPath, a_sizetPath);
    if (sizetLength == 0 || sizetLength >= a_sizetPath) {
        snprintf(a_szPath, a_sizetPath, "%s", a_szDefault);
    }
}

} // namespace

void OsPlatCertAnchorPaths(char *a_szFile, size_t a_sizetFile, char *a_szDir, size_t a_sizetDir)
{
    // The variable names come from OpenSSL itself, so the paths match what
    // X509_STORE_set_default_paths loads for OsPlatCertAnchorStore.
    AnchorPath(X509_get_default_cert_file_env(), X509_get_default_cert_file(), a_szFile, a_sizetFile);
    AnchorPath(X509_get_default_cert_dir_env(), X509_get_default_cert_dir(), a_szDir, a_sizetDir);
}

bool OsPlatCertNameEntry(const OsPlatCert *a_pcert, EOSPLATCERTNAME a_eosplatcertname, char *a_szText,
                         size_t a_sizetText)
{
    // Indexed directly by the enum's values 0 to 3, so a_eosplatcertname must be one of the four.
    static const int alNid[] = {NID_commonName, NID_organizationalUnitName, NID_organizationName,
                                NID_pkcs9_emailAddress};
    a_szText[0] = '\0';
    const X509_NAME *px509name = X509_get_subject_name(a_pcert->px509);
    // Searching from -1 finds only the first entry of that kind.
    int lIndex = X509_NAME_get_index_by_NID(px509name, alNid[a_eosplatcertname], -1);
    if (lIndex < 0) {
        return false;
    }
    unsigned char *pu8Text = nullptr;
    int lLength = ASN1_STRING_to_UTF8(&pu8Text, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(px509name, lIndex)));
    if (lLength < 0) {
        return false;
    }
    // A name with a NUL inside would show as a shorter, different one.
    bool blFits = memchr(pu8Text, '\0', static_cast<size_t>(lLength)) == nullptr &&
                  static_cast<size_t>(lLength) < a_sizetText;
    // The length must leave room for the terminator: a 10-byte name needs a_sizetText of 11 or
    // more. Otherwise a_szText stays empty and the answer is false.
    if (blFits) {
        memcpy(a_szText, pu8Text, static_cast<size_t>(lLength));
        a_szText[lLength] = '\0';
    }
    OPENSSL_free(pu8Text);
    return blFits;
}

bool OsPlatCertSubjectContains(const OsPlatCert *a_pcert, const char *a_szText)
{
    const X509_NAME *px509name = X509_get_subject_name(a_pcert->px509);
    // Each entry is searched on its own, so a text never matches across two entries, and entries
    // that do not convert to UTF-8 are skipped. An empty a_szText matches any subject with at
    // least one entry.
    for (int lIndex = 0; lIndex < X509_NAME_entry_count(px509name); ++lIndex) {
        unsigned char *pu8Text = nullptr;
        int lLength = ASN1_STRING_to_UTF8(&pu8Text, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(px509name, lIndex)));
        if (lLength < 0) {
            continue;
        }
        std::string szEntry(reinterpret_cast<const char *>(pu8Text), static_cast<size_t>(lLength));
        OPENSSL_free(pu8Text);
        if (strcasestr(szEntry.c_str(), a_szText) != nullptr) {
            return true;
        }
    }
    return false;
}

int32_t OsPlatCertUsage(const OsPlatCert *a_pcert, bool a_blClient)
{
    // The flag is set only when the certificate carries an extended key usage extension. Without
    // it the answer is -1, which is distinct from a list that lacks the wanted purpose.
    if ((X509_get_extension_flags(a_pcert->px509) & EXFLAG_XKUSAGE) == 0) {
        return -1;
    }
    uint32_t u32Want = a_blClient ? XKU_SSL_CLIENT : XKU_SSL_SERVER;
    return (X509_get_extended_key_usage(a_pcert->px509) & u32Want) != 0 ? 1 : 0;
}

bool OsPlatCertHostMatches(const OsPlatCert *a_pcert, const char *a_szHost)
{
    // OpenSSL reads a leading dot as "any name below", which no host is.
    if (a_szHost[0] == '.') {
        return false;
    }
    if (OsPlatCertIsAddress(a_szHost)) {
        // Addresses are compared only against IP address entries.
        return X509_check_ip_asc(a_pcert->px509, a_szHost, 0) == 1;
    }
    // X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS refuses patterns such as "w*.a.b".
    return X509_check_host(a_pcert->px509, a_szHost, strlen(a_szHost), X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS,
                           nullptr) == 1;
}

bool OsPlatCertIssuedByAny(const OsPlatCert *a_pcert, const uint8_t *const *a_ppu8Name, const size_t *a_psizetName,
                           size_t a_sizetCount)
{
    unsigned char *pu8Issuer = nullptr;
    // i2d_X509_NAME allocates the issuer's DER. Because the comparison is on bytes, two names that
    // mean the same but are encoded differently do not match.
    int lLength = i2d_X509_NAME(X509_get_issuer_name(a_pcert->px509), &pu8Issuer);
    if (lLength <= 0) {
        return false;
    }
    bool blFound = false;
    for (size_t sizetAt = 0; sizetAt < a_sizetCount && !blFound; ++sizetAt) {
        // The length test comes first, so memcmp never reads past a shorter candidate; the loop
        // stops at the first match.
        blFound = a_psizetName[sizetAt] == static_cast<size_t>(lLength) &&
                  memcmp(a_ppu8Name[sizetAt], pu8Issuer, a_psizetName[sizetAt]) == 0;
    }
    OPENSSL_free(pu8Issuer);
    return blFound;
}

bool OsPlatCertExtensionOid(const OsPlatCert *a_pcert, int32_t a_lIndex, char *a_szOid, size_t a_sizetOid)
{
    if (a_lIndex < 0 || a_lIndex >= X509_get_ext_count(a_pcert->px509)) {
        return false;
    }
    const ASN1_OBJECT *pobject = X509_EXTENSION_get_object(X509_get_ext(a_pcert->px509, a_lIndex));
    // no_name set to 1 gives the numeric dotted form, never a short name.
    return OBJ_obj2txt(a_szOid, static_cast<int>(a_sizetOid), pobject, 1) > 0;
}

int32_t OsPlatCertVerify(const OsPlatCert *a_pcert, bool a_blClient, char *a_szText, size_t a_sizetText)
{
    a_szText[0] = '\0';
    // The store reference is the caller's own and is released here on return, so a concurrent
    // OsPlatCertAnchorsReset cannot free the store during the check.
    std::unique_ptr<X509_STORE, StoreFree> pstore(OsPlatCertAnchorStore());
    std::unique_ptr<X509_STORE_CTX, StoreCtxFree> pctx(X509_STORE_CTX_new());
    // pstackChain is passed as the untrusted set; when it is null, the certificate alone is
    // checked.
    if (!pstore || !pctx || X509_STORE_CTX_init(pctx.get(), pstore.get(), a_pcert->px509, a_pcert->pstackChain) != 1 ||
        X509_STORE_CTX_set_purpose(pctx.get(), a_blClient ? X509_PURPOSE_SSL_CLIENT : X509_PURPOSE_SSL_SERVER) !=
            1) {
        return -1;
    }
    if (X509_verify_cert(pctx.get()) == 1) {
        return 0;
    }
    // A failed check that leaves no verify error code gives -1, the same as a check that could not
    // start. a_szText is filled only on the failure path.
    int lError = X509_STORE_CTX_get_error(pctx.get());
    snprintf(a_szText, a_sizetText, "%s", X509_verify_cert_error_string(lError));
    return lError == X509_V_OK ? -1 : lError;
}

x509_store_st *OsPlatCertAnchorStore()
{
    std::lock_guard<std::mutex> lock(s_mutexAnchors);
    // The store loads on the first call after start or after a reset. When the default paths fail
    // to load, it is freed and left null, so the next call tries again.
    if (s_pstoreAnchors == nullptr) {
        s_pstoreAnchors = X509_STORE_new();
        if (s_pstoreAnchors != nullptr && X509_STORE_set_default_paths(s_pstoreAnchors) != 1) {
            X509_STORE_free(s_pstoreAnchors);
            s_pstoreAnchors = nullptr;
        }
    }
    // The extra reference belongs to the caller, so the cached store and each caller's reference
    // are freed independently.
    if (s_pstoreAnchors == nullptr || X509_STORE_up_ref(s_pstoreAnchors) != 1) {
        return nullptr;
    }
    return s_pstoreAnchors;
}

void OsPlatCertAnchorsReset()
{
    std::lock_guard<std::mutex> lock(s_mutexAnchors);
    // Drops only the cache's reference; stores already handed out stay valid until their holders
    // free them. X509_STORE_free accepts null, so a second reset is harmless.
    X509_STORE_free(s_pstoreAnchors);
    s_pstoreAnchors = nullptr;
}

EOSSTS OsPlatCertCreate(const char *a_szCommonName, bool a_blClient, OsPlatCert **a_ppcert)
{
    if (a_szCommonName == nullptr || a_ppcert == nullptr) {
        return OS_STS_BADARG;
    }
    KeyPtr pkey(EVP_RSA_gen(kRsaBits));
    X509Ptr px509(X509_new());
    if (!pkey || !px509) {
        return OS_STS_FAIL;
    }
    X509_NAME *px509name = X509_get_subject_name(px509.get());
    // The && chain stops at the first failed step. The issuer is the subject just built, which
    // makes the certificate self-signed. Signing comes last because the signature covers every
    // field and the extension set before it.
    bool blMade = X509_set_version(px509.get(), X509_VERSION_3) == 1 && SetSerial(px509.get()) &&
                  X509_NAME_add_entry_by_txt(px509name, "CN", MBSTRING_UTF8,
                                             reinterpret_cast<const unsigned char *>(a_szCommonName), -1, -1,
                                             0) == 1 &&
                  X509_set_issuer_name(px509.get(), px509name) == 1 && SetValidity(px509.get()) &&
                  X509_set_pubkey(px509.get(), pkey.get()) == 1 &&
                  AddExtension(px509.get(), NID_ext_key_usage, a_blClient ? "clientAuth" : "serverAuth") &&
                  X509_sign(px509.get(), pkey.get(), EVP_sha256()) > 0;
    if (!blMade) {
        return OS_STS_FAIL;
    }
    // NewCert takes its own references; pkey and px509 then release the local ones on return.
    OsPlatCert *pcert = NewCert(px509.get(), pkey.get());
    if (pcert == nullptr) {
        return OS_STS_NOMEMORY;
    }
    *a_ppcert = pcert;
    return OS_STS_SUCCESS;
}

bool OsPlatCertHasKey(const OsPlatCert *a_pcert)
{
    // Checked on each call, so a key attached through any path is still tested against its
    // certificate.
    return a_pcert->pkey != nullptr && X509_check_private_key(a_pcert->px509, a_pcert->pkey) == 1;
}

bool OsPlatCertGetProp(const OsPlatCert *a_pcert, EOSPLATCERTPROP a_eosplatcertprop, char *a_szText,
                       size_t a_sizetText)
{
    // The const_cast only lets PropOf be shared; the field is read here, never written.
    const char *pszProp = PropOf(const_cast<OsPlatCert *>(a_pcert), a_eosplatcertprop);
    a_szText[0] = '\0';
    // An empty property counts as unset, and one that would not fit with its terminator is
    // refused; in both cases a_szText is left empty.
    if (pszProp == nullptr || pszProp[0] == '\0' || strlen(pszProp) >= a_sizetText) {
        return false;
    }
    strcpy(a_szText, pszProp);
    return true;
}

void OsPlatCertSetProp(OsPlatCert *a_pcert, EOSPLATCERTPROP a_eosplatcertprop, const char *a_szText)
{
    char *pszProp = PropOf(a_pcert, a_eosplatcertprop);
    if (pszProp != nullptr) {
        // a_szText must not be null; text beyond OS_PLAT_CERT_PROPSIZE - 1 bytes is dropped.
        CopyText(pszProp, OS_PLAT_CERT_PROPSIZE, a_szText, strlen(a_szText));
    }
}

// Both accessors return borrowed pointers with no reference added, valid only while the handle
// lives.
x509_st *OsPlatCertX509(const OsPlatCert *a_pcert)
{
    return a_pcert->px509;
}

evp_pkey_st *OsPlatCertKey(const OsPlatCert *a_pcert)
{
    return a_pcert->pkey;
}

OsPlatCert *OsPlatCertWrap(x509_st *a_px509, stack_st_X509 *a_pstackChain)
{
    // NewCert up-references a_px509, so the caller still frees its own reference; a_px509 must not
    // be null.
    OsPlatCert *pcert = NewCert(a_px509, nullptr);
    if (pcert != nullptr && a_pstackChain != nullptr) {
        pcert->pstackChain = X509_chain_up_ref(a_pstackChain);
    }
    return pcert;
}

EOSSTS OsPlatCertStoreCheck(const char *a_szFolder)
{
    struct stat st;
    // lstat does not follow links, so a symbolic link to a folder is refused as ENOTDIR.
    if (lstat(a_szFolder, &st) != 0) {
        return OsPlatStsFromErrno(errno);
    }
    return S_ISDIR(st.st_mode) ? OS_STS_SUCCESS : OsPlatStsFromErrno(ENOTDIR);
}

EOSSTS OsPlatCertStoreEnum(const char *a_szFolder, OsPlatCertStoreFn a_pfn, void *a_pvContext)
{
    std::vector<std::string> aszThumb;
    // Only a folder that cannot be read fails the whole call; a single bad entry arrives as a null
    // certificate.
    EOSSTS eossts = ListEntries(a_szFolder, &aszThumb);
    if (eossts != OS_STS_SUCCESS) {
        return eossts;
    }
    std::vector<OsPlatCert *> apcert;
    std::unique_ptr<STACK_OF(X509), ChainFree> pstack(sk_X509_new_null());
    // Every entry is loaded before any callback runs, so the shared untrusted stack holds each
    // readable certificate of the store. If one add fails, the stack is dropped and no entry gets
    // a chain.
    for (const std::string &szThumb : aszThumb) {
        OsPlatCert *pcert = LoadEntry(a_szFolder, szThumb);
        apcert.push_back(pcert);
        if (pcert != nullptr && pstack && X509_add_cert(pstack.get(), pcert->px509, X509_ADD_FLAG_UP_REF) != 1) {
            pstack.reset();
        }
    }
    bool blGoOn = true;
    for (size_t sizetAt = 0; sizetAt < apcert.size(); ++sizetAt) {
        OsPlatCert *pcert = apcert[sizetAt];
        // Once the callback has answered false, the remaining handles are freed here instead of
        // being passed on.
        if (!blGoOn) {
            OsPlatCertFree(pcert);
            continue;
        }
        if (pcert != nullptr && pstack) {
            // Each handle gets its own copy of the stack, and that copy includes the handle's own
            // certificate; pstack's reference is dropped on return.
            pcert->pstackChain = X509_chain_up_ref(pstack.get());
        }
        blGoOn = a_pfn(pcert, aszThumb[sizetAt].c_str(), a_pvContext);
    }
    return OS_STS_SUCCESS;
}

EOSSTS OsPlatCertStoreFind(const char *a_szFolder, const char *a_szThumbprint, OsPlatCert **a_ppcert)
{
    // Checking the thumbprint first keeps the text from forming any other path under the folder;
    // *a_ppcert is set only on success.
    if (!IsThumbprint(a_szThumbprint, strlen(a_szThumbprint))) {
        return OS_STS_BADARG;
    }
    OsPlatCert *pcert = LoadEntry(a_szFolder, a_szThumbprint);
    if (pcert == nullptr) {
        // OS_STS_NOTFOUND covers a missing entry as well as one whose .crt cannot be read or
        // parsed.
        return OS_STS_NOTFOUND;
    }
    *a_ppcert = pcert;
    return OS_STS_SUCCESS;
}

EOSSTS OsPlatCertStoreAdd(const char *a_szFolder, const OsPlatCert *a_pcert)
{
    EOSSTS eossts = MakeFolders(a_szFolder);
    if (eossts != OS_STS_SUCCESS) {
        return eossts;
    }
    uint8_t au8Thumb[OS_PLAT_CERT_SHA1_BYTES];
    if (OsPlatCertThumbprint(a_pcert, au8Thumb) != OS_STS_SUCCESS) {
        return OS_STS_FAIL;
    }
    char szThumb[kThumbHex + 1];
    // Each step writes two lower-case digits plus a terminator that the next step overwrites. The
    // last terminator lands at index 40, which gives the spelling IsThumbprint accepts.
    for (size_t sizetAt = 0; sizetAt < sizeof(au8Thumb); ++sizetAt) {
        snprintf(szThumb + 2 * sizetAt, 3, "%02x", au8Thumb[sizetAt]);
    }
    std::string szBase = std::string(a_szFolder) + "/" + szThumb;
    // The key first, so that a certificate is never listed with a key
    // that another entry left behind.
    if (a_pcert->pkey != nullptr) {
        std::string szKey = KeyPemOf(a_pcert->pkey);
        if (szKey.empty()) {
            return OS_STS_FAIL;
        }
        eossts = WriteOwnFile(szBase + ".key", szKey.data(), szKey.size());
        OPENSSL_cleanse(szKey.data(), szKey.size());
    } else if (unlink((szBase + ".key").c_str()) != 0 && errno != ENOENT) {
        eossts = OsPlatStsFromErrno(errno);
    }
    if (eossts != OS_STS_SUCCESS) {
        return eossts;
    }
    // The setters turn line ends into spaces, so each value stays on its own line and ParseProps
    // reads back the same three fields.
    std::string szProps = std::string(kPropFriendly) + a_pcert->szFriendlyName + "\n" + kPropDescription +
                          a_pcert->szDescription + "\n" + kPropContainer + a_pcert->szContainer + "\n";
    eossts = WriteOwnFile(szBase + ".props", szProps.data(), szProps.size());
    if (eossts != OS_STS_SUCCESS) {
        return eossts;
    }
    // The .crt file goes last because listing is keyed on it: an entry shows up only once its key
    // and properties are in place.
    std::string szPem = PemOf(a_pcert->px509);
    return szPem.empty() ? OS_STS_FAIL : WriteOwnFile(szBase + ".crt", szPem.data(), szPem.size());
}
