/*
 * Finds, checks and creates certificates for the TLS code, keeping each store as a folder under
 * the user's or the machine's application-data folder. The records of the user and machine "MY"
 * stores are opened on first use under one mutex and kept until OsCertTerminateStatic. Each search
 * walks a store with OsPlatCertStoreEnum and a step callback; the callback frees the entries it
 * does not keep and stops the walk by returning false. A certificate named in the configuration as
 * store/subject is loaded once and read through OsCertConfigured. Errors come back as
 * HRESULT-style codes built by OsCertHResult.
 */
#include "os_cossocketcert.h"

#include <cctype>
#include <climits>
#include <cstring>
#include <mutex>
#include <new>
#include <strings.h>

#include "knownfolder.h"
#include "lasterror.h"
#include "os_coscfg.h"
#include "os_coscfgswitch.h"
#include "os_cosfilepath.h"
#include "os_coslocale.h"
#include "os_coslog.h"
#include "os_cossocket.h"
#include "os_cosstring.h"
#include "tls.h"

// A store record holds only the store's folder path. It is created with new and released with
// delete.
struct OsCertStore {
    char szFolder[PATH_MAX];
};

namespace {

// Limits store names and subject names, and bounds host copies at twice this size.
constexpr size_t kNameSize = 128;
// 40 hex digits make the 20 bytes of a SHA-1 thumbprint.
constexpr size_t kThumbDigits = 40;
constexpr char kStoreRoot[] = "zvs_zorva/certificates";
constexpr char kMy[] = "MY";
constexpr char kLocalUser[] = "localuser";

// Guards the two cached store records, the configured certificate and its loaded flag.
std::mutex s_mutexCert;
// Created by GetStore on first use and deleted only in OsCertTerminateStatic. GetStore hands out
// these same records, so a caller must not keep one past termination.
OsCertStore *s_pstoreMachine = nullptr;
OsCertStore *s_pstoreUser = nullptr;
OsPlatCert *s_pcertConfigured = nullptr;
// Set before the load is tried, so a failed load is not retried until OsCertTerminateStatic clears
// it.
bool s_blConfiguredLoaded = false;

// The buffer CertGetFriendlyName returns. Each thread has its own, and the next call on that
// thread overwrites it.
thread_local char16_t t_wszFriendlyName[OS_CERT_FRIENDLYNAMESIZE];

// The names of the property identifiers the traces show, ascending.
struct CertPropName {
    int32_t lId;
    const char *pszName;
};
// HasProperty answers true for only a few of these ids, so ShowCertInfo traces just those.
const CertPropName s_acertpropname[] = {
    {1, "CERT_KEY_PROV_HANDLE_PROP_ID"},  {2, "CERT_KEY_PROV_INFO_PROP_ID"},
    {3, "CERT_SHA1_HASH_PROP_ID"},        {4, "CERT_MD5_HASH_PROP_ID"},
    {5, "CERT_KEY_CONTEXT_PROP_ID"},      {6, "CERT_KEY_SPEC_PROP_ID"},
    {9, "CERT_ENHKEY_USAGE_PROP_ID"},     {10, "CERT_NEXT_UPDATE_LOCATION_PROP_ID"},
    {11, "CERT_FRIENDLY_NAME_PROP_ID"},   {12, "CERT_PVK_FILE_PROP_ID"},
    {13, "CERT_DESCRIPTION_PROP_ID"},     {14, "CERT_ACCESS_STATE_PROP_ID"},
    {15, "CERT_SIGNATURE_HASH_PROP_ID"},  {16, "CERT_SMART_CARD_DATA_PROP_ID"},
    {17, "CERT_EFS_PROP_ID"},             {18, "CERT_FORTEZZA_DATA_PROP_ID"},
    {19, "CERT_ARCHIVED_PROP_ID"},        {20, "CERT_KEY_IDENTIFIER_PROP_ID"},
    {21, "CERT_AUTO_ENROLL_PROP_ID"},     {24, "CERT_ISSUER_PUBLIC_KEY_MD5_HASH_PROP_ID"},
};

// Letters, digits, dot, underscore and hyphen only. Without a slash, a store name cannot leave the
// store root.
bool IsStoreChar(char c)
{
    return isalnum(static_cast<unsigned char>(c)) != 0 || c == '.' || c == '_' || c == '-';
}

// One trailing dot names the same host.
void CopyHost(char *a_szDst, size_t a_sizetDst, const char *a_szHost)
{
    SStrCpy(a_szDst, a_sizetDst, a_szHost);
    size_t sizetLength = strlen(a_szDst);
    // A lone "." is kept as it is; "a.b." becomes "a.b".
    if (sizetLength > 1 && a_szDst[sizetLength - 1] == '.') {
        a_szDst[sizetLength - 1] = '\0';
    }
}

// The friendly-name property comes first. Failing that, the first of CN, OU, O and e-mail that
// OsCertSimpleName finds is used.
bool FriendlyDisplayName(const OsPlatCert *a_pcert, char *a_szName, size_t a_sizetName)
{
    return OsPlatCertGetProp(a_pcert, OS_PLATCERT_PROP_FRIENDLYNAME, a_szName, a_sizetName) ||
           OsCertSimpleName(a_pcert, a_szName, a_sizetName);
}

// The store record of a named store, when its folder exists.
int32_t OpenStore(bool a_blUser, const char *a_szName, OsCertStore **a_ppstore)
{
    // Allocation without exceptions; running out of memory becomes the HRESULT form of ENOMEM.
    auto *pstore = new (std::nothrow) OsCertStore();
    if (pstore == nullptr) {
        return OsCertHResult(ENOMEM);
    }
    // A refused name or an unbuildable path is reported as ENOENT, both as the last error and as
    // the result.
    if (!OsCertStoreFolder(a_blUser, a_szName, pstore->szFolder, sizeof(pstore->szFolder))) {
        delete pstore;
        OsPlatSetLastError(ENOENT);
        return OsCertHResult(ENOENT);
    }
    // The store folder must pass the platform check; its last error becomes the result.
    if (OsPlatCertStoreCheck(pstore->szFolder) != OS_STS_SUCCESS) {
        delete pstore;
        return OsCertHResult(OsPlatGetLastError());
    }
    *a_ppstore = pstore;
    return OS_CERT_S_OK;
}

// A store entry that cannot be read is passed over, and said so.
bool EntryRefused(const OsPlatCert *a_pcert, const char *a_szThumbprint)
{
    // Returning true to the step keeps the walk going past an entry that could not be read.
    if (a_pcert != nullptr) {
        return false;
    }
    OS_LOG(OS_LOGLEVEL_ERROR, "certificate store entry refused, not read...<%s>", a_szThumbprint);
    return true;
}

// With a null subject, the first suitable certificate ends the search. The search owns pcertKept
// until the caller takes it.
struct ClientSearch {
    const char *pszSubject;
    OsPlatCert *pcertKept;
};

// A suitable entry has client-authentication usage, readable names and a private key. Each
// suitable entry replaces the one kept before it. The walk stops at the first entry whose simple
// name equals the subject exactly, so without a match the result is the last suitable entry in
// walk order.
bool ClientSearchStep(OsPlatCert *a_pcert, const char *a_szThumbprint, void *a_pvContext)
{
    if (EntryRefused(a_pcert, a_szThumbprint)) {
        return true;
    }
    auto *pclientsearch = static_cast<ClientSearch *>(a_pvContext);
    if (OsPlatCertUsage(a_pcert, true) == 0) {
        OsPlatCertFree(a_pcert);
        return true;
    }
    char szFriendly[kNameSize];
    char szSimple[kNameSize];
    if (!FriendlyDisplayName(a_pcert, szFriendly, sizeof(szFriendly))) {
        OS_LOG(OS_LOGLEVEL_ERROR,
               "CertFindClientCertificate: CertGetNameStringW(CERT_NAME_FRIENDLY_DISPLAY_TYPE) failed...");
        OsPlatCertFree(a_pcert);
        return true;
    }
    OS_LOG_DEBUG(OS_LOGLEVEL_INFO,
                 "CertFindClientCertificate: Certificate '%s' is allowed to be used for client authentication...",
                 szFriendly);
    if (!OsCertSimpleName(a_pcert, szSimple, sizeof(szSimple))) {
        OS_LOG(OS_LOGLEVEL_ERROR,
               "CertFindClientCertificate: CertGetNameStringW(CERT_NAME_SIMPLE_DISPLAY_TYPE) failed...");
        OsPlatCertFree(a_pcert);
        return true;
    }
    OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "CertFindClientCertificate: Subject name = <%s>", szSimple);
    if (!OsPlatCertHasKey(a_pcert)) {
        OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "CertFindClientCertificate: Certificate is unsuitable, it has no private key");
        OsPlatCertFree(a_pcert);
        return true;
    }
    OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "Certificate will be saved in case it is needed...");
    // The earlier candidate is released before the new one takes its place, so only one is ever
    // held.
    OsPlatCertFree(pclientsearch->pcertKept);
    pclientsearch->pcertKept = a_pcert;
    // A case-sensitive comparison of the whole simple name.
    if (pclientsearch->pszSubject == nullptr || strcmp(szSimple, pclientsearch->pszSubject) == 0) {
        OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "CertFindClientCertificate: Certificate is ideal, terminating search...");
        return false;
    }
    OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "CertFindClientCertificate: Subject name does not match...");
    return true;
}

// ppu8Issuer[i] holds psizetIssuer[i] bytes, for sizetCount entries.
struct IssuerSearch {
    const uint8_t *const *ppu8Issuer;
    const size_t *psizetIssuer;
    size_t sizetCount;
    OsPlatCert *pcertFound;
};

bool IssuerSearchStep(OsPlatCert *a_pcert, const char *a_szThumbprint, void *a_pvContext)
{
    if (EntryRefused(a_pcert, a_szThumbprint)) {
        return true;
    }
    auto *pissuersearch = static_cast<IssuerSearch *>(a_pvContext);
    // The first entry with client usage and a private key whose issuer is in the list wins.
    // Nothing is kept from entries that fail.
    if (OsPlatCertUsage(a_pcert, true) != 0 && OsPlatCertHasKey(a_pcert) &&
        OsPlatCertIssuedByAny(a_pcert, pissuersearch->ppu8Issuer, pissuersearch->psizetIssuer,
                              pissuersearch->sizetCount)) {
        pissuersearch->pcertFound = a_pcert;
        return false;
    }
    OsPlatCertFree(a_pcert);
    return true;
}

struct SubjectSearch {
    const char *pszText;
    OsPlatCert *pcertFound;
};

// The first entry whose subject contains the text wins.
bool SubjectSearchStep(OsPlatCert *a_pcert, const char *a_szThumbprint, void *a_pvContext)
{
    if (EntryRefused(a_pcert, a_szThumbprint)) {
        return true;
    }
    auto *psubjectsearch = static_cast<SubjectSearch *>(a_pvContext);
    if (OsPlatCertSubjectContains(a_pcert, psubjectsearch->pszText)) {
        psubjectsearch->pcertFound = a_pcert;
        return false;
    }
    OsPlatCertFree(a_pcert);
    return true;
}

// The hex digits among the first 40 characters, as bytes; their count.
size_t ThumbprintOf(const char *a_szText, uint8_t *a_pu8Thumb, size_t a_sizetThumb)
{
    size_t sizetDigits = 0;
    for (size_t sizetAt = 0; sizetAt < kThumbDigits && a_szText[sizetAt] != '\0'; ++sizetAt) {
        char c = a_szText[sizetAt];
        // Characters that are not hex digits, such as spaces or colons, are skipped but still use
        // up the 40-character window. A thumbprint written with a colon after each byte holds 27
        // digits in 40 characters, so it yields 13 bytes. Digits beyond a_sizetThumb bytes are
        // ignored.
        if (isxdigit(static_cast<unsigned char>(c)) == 0 || sizetDigits / 2 >= a_sizetThumb) {
            continue;
        }
        uint8_t u8Nibble = static_cast<uint8_t>(isdigit(static_cast<unsigned char>(c)) != 0
                                                    ? c - '0'
                                                    : tolower(static_cast<unsigned char>(c)) - 'a' + 10);
        uint8_t *pu8Byte = &a_pu8Thumb[sizetDigits / 2];
        *pu8Byte = static_cast<uint8_t>((sizetDigits % 2 == 0) ? (u8Nibble << 4) : (*pu8Byte | u8Nibble));
        ++sizetDigits;
    }
    // A trailing odd digit does not count as a byte.
    return sizetDigits / 2;
}

// Called with s_mutexCert held. An empty value leaves no certificate configured. The store part is
// opened as a user store, and the text after the slash is matched by the subject search. The store
// record is deleted right after the walk, and only the certificate found is kept.
void LoadConfiguredLocked()
{
    const char *pszValue = OsCfgText(OS_CFGTAG_FORCEHTTPSCLIENTCERTIFICATE);
    if (pszValue[0] == '\0') {
        return;
    }
    const char *pszSlash = strchr(pszValue, '/');
    if (pszSlash == nullptr) {
        OS_LOG(OS_LOGLEVEL_ERROR, "event>>> bad value for ForceHttpsClientCertificate, format must be store/name...<%s>",
               pszValue);
        return;
    }
    char szStore[kNameSize];
    SStrNcpy(szStore, sizeof(szStore), pszValue, static_cast<size_t>(pszSlash - pszValue));
    OsCertStore *pstore = nullptr;
    // A store name of 128 characters or more is refused here. OpenStore also refuses names with
    // characters other than those IsStoreChar allows.
    if (static_cast<size_t>(pszSlash - pszValue) >= sizeof(szStore) || OpenStore(true, szStore, &pstore) != 0) {
        OS_LOG(OS_LOGLEVEL_ERROR, "event>>> error opening store...<%s>", szStore);
        return;
    }
    SubjectSearch subjectsearch = {pszSlash + 1, nullptr};
    OsPlatCertStoreEnum(pstore->szFolder, SubjectSearchStep, &subjectsearch);
    delete pstore;
    if (subjectsearch.pcertFound == nullptr) {
        OS_LOG(OS_LOGLEVEL_ERROR, "event>>> error finding certificate...<%s> <%s>", szStore, pszSlash + 1);
        return;
    }
    s_pcertConfigured = subjectsearch.pcertFound;
}

// The SHA-1 hash is computed as a 20-byte thumbprint. Every other property is read as text and
// dumped up to its string length, one line only.
void TraceProperty(const OsPlatCert *a_pcert, int32_t a_lId, const char *a_szName)
{
    OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "ShowCertInfo: Property # %d found->", a_lId);
    OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "ShowCertInfo: %s", a_szName);
    uint8_t au8Content[OS_PLAT_CERT_PROPSIZE] = {};
    size_t sizetContent = 0;
    if (a_lId == OS_PLATCERT_PROP_SHA1HASH) {
        sizetContent = OsPlatCertThumbprint(a_pcert, au8Content) == OS_STS_SUCCESS ? OS_PLAT_CERT_SHA1_BYTES : 0;
    } else if (OsPlatCertGetProp(a_pcert, static_cast<EOSPLATCERTPROP>(a_lId), reinterpret_cast<char *>(au8Content),
                                 sizeof(au8Content))) {
        sizetContent = strlen(reinterpret_cast<char *>(au8Content));
    }
    if (sizetContent == 0) {
        OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "ShowCertInfo: The Property Content is empty...");
        return;
    }
    OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "ShowCertInfo: The Property Content is...");
    OsSocketHexDump(static_cast<uint32_t>(sizetContent), au8Content, false);
}

// Only four ids can be reported: the hash always, key provider info when there is a private key,
// and friendly name and description when they can be read.
bool HasProperty(const OsPlatCert *a_pcert, int32_t a_lId)
{
    char szText[OS_PLAT_CERT_PROPSIZE];
    switch (a_lId) {
    case OS_PLATCERT_PROP_SHA1HASH:
        return true;
    case OS_PLATCERT_PROP_KEYPROVINFO:
        return OsPlatCertHasKey(a_pcert);
    case OS_PLATCERT_PROP_FRIENDLYNAME:
    case OS_PLATCERT_PROP_DESCRIPTION:
        return OsPlatCertGetProp(a_pcert, static_cast<EOSPLATCERTPROP>(a_lId), szText, sizeof(szText));
    default:
        return false;
    }
}

} // namespace

// Values that are zero or negative as int32 are already codes and pass unchanged. A positive
// system error keeps its low 16 bits under 0x80070000, so error 5 becomes 0x80070005.
int32_t OsCertHResult(uint32_t a_u32Error)
{
    if (static_cast<int32_t>(a_u32Error) <= 0) {
        return static_cast<int32_t>(a_u32Error);
    }
    return static_cast<int32_t>(0x80070000u | (a_u32Error & 0xFFFFu));
}

// Builds the application-data folder (the user's, or the common one for the machine), then
// kStoreRoot, then the name in upper case; "my" ends in MY. An empty name, a name of only dots, or
// one of 128 characters or more is refused. On any failure the output is left empty.
bool OsCertStoreFolder(bool a_blUser, const char *a_szName, char *a_szFolder, size_t a_sizetFolder)
{
    a_szFolder[0] = '\0';
    // The name comes from outside (the configuration): one folder name,
    // never a path or a dot folder.
    size_t sizetName = a_szName != nullptr ? strlen(a_szName) : 0;
    if (sizetName == 0 || sizetName >= kNameSize || strspn(a_szName, ".") == sizetName) {
        return false;
    }
    char szName[kNameSize];
    // The loop runs one past the name so the terminator is copied too; toupper leaves '\0'
    // unchanged.
    for (size_t sizetAt = 0; sizetAt <= sizetName; ++sizetAt) {
        if (sizetAt < sizetName && !IsStoreChar(a_szName[sizetAt])) {
            return false;
        }
        szName[sizetAt] = static_cast<char>(toupper(static_cast<unsigned char>(a_szName[sizetAt])));
    }
    int32_t lCsidl = a_blUser ? OS_PLAT_CSIDL_APPDATA : OS_PLAT_CSIDL_COMMON_APPDATA;
    if (OsPlatGetFolderPath(lCsidl, a_szFolder, a_sizetFolder) != OS_STS_SUCCESS ||
        PathAppend(a_szFolder, a_sizetFolder, kStoreRoot) == 0 || PathAppend(a_szFolder, a_sizetFolder, szName) == 0) {
        a_szFolder[0] = '\0';
        return false;
    }
    return true;
}

// The store is opened while the lock is held. A failed open leaves the cached pointer null, so the
// next call tries again.
int32_t GetStore(const OsCertStore **a_ppstore, bool a_blUser)
{
    std::lock_guard<std::mutex> lock(s_mutexCert);
    OsCertStore *&pstore = a_blUser ? s_pstoreUser : s_pstoreMachine;
    if (pstore == nullptr) {
        int32_t lResult = OpenStore(a_blUser, kMy, &pstore);
        if (lResult != OS_CERT_S_OK) {
            OS_LOG(OS_LOGLEVEL_ERROR, "GetStore: CertOpenStore failed..");
            return lResult;
        }
    }
    *a_ppstore = pstore;
    return OS_CERT_S_OK;
}

// The caller's earlier certificate is freed only once the store is open. A certificate kept during
// the walk is returned even if the walk reported an error.
int32_t CertFindClientCertificate(OsPlatCert **a_ppcert, const char *a_szSubject, bool a_blUser)
{
    const OsCertStore *pstore = nullptr;
    int32_t lResult = GetStore(&pstore, a_blUser);
    if (lResult != OS_CERT_S_OK) {
        return lResult;
    }
    OsPlatCertFree(*a_ppcert);
    *a_ppcert = nullptr;
    ClientSearch clientsearch = {a_szSubject, nullptr};
    EOSSTS eossts = OsPlatCertStoreEnum(pstore->szFolder, ClientSearchStep, &clientsearch);
    if (clientsearch.pcertKept != nullptr) {
        *a_ppcert = clientsearch.pcertKept;
        return OS_CERT_S_OK;
    }
    if (eossts == OS_STS_SUCCESS) {
        // A clean walk with no match sets OS_CERT_E_NOTFOUND. Being negative, it passes through
        // OsCertHResult unchanged.
        OsPlatSetLastError(static_cast<uint32_t>(OS_CERT_E_NOTFOUND));
    }
    OS_LOG(OS_LOGLEVEL_ERROR, "CertFindClientCertificate: Error 0x%08x returned", OsPlatGetLastError());
    return OsCertHResult(OsPlatGetLastError());
}

// Always searches the machine store. The caller's certificate is freed before the store is opened,
// so it is gone even when this fails.
int32_t CertFindFromIssuerList(OsPlatCert **a_ppcert, const uint8_t *const *a_ppu8Issuer,
                               const size_t *a_psizetIssuer, size_t a_sizetCount)
{
    OsPlatCertFree(*a_ppcert);
    *a_ppcert = nullptr;
    const OsCertStore *pstore = nullptr;
    int32_t lResult = GetStore(&pstore, false);
    if (lResult != OS_CERT_S_OK) {
        return lResult;
    }
    IssuerSearch issuersearch = {a_ppu8Issuer, a_psizetIssuer, a_sizetCount, nullptr};
    if (OsPlatCertStoreEnum(pstore->szFolder, IssuerSearchStep, &issuersearch) != OS_STS_SUCCESS) {
        lResult = OsCertHResult(OsPlatGetLastError());
        OS_LOG(OS_LOGLEVEL_ERROR, "CertFindFromIssuerList: Error 0x%08x finding cert chain...",
               static_cast<uint32_t>(lResult));
        return lResult;
    }
    if (issuersearch.pcertFound == nullptr) {
        OS_LOG(OS_LOGLEVEL_ERROR,
               "CertFindFromIssuerList: No certificate was found that chains to the one in the issuer list...");
        return OS_CERT_E_NOTFOUND;
    }
    OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "CertFindFromIssuerList: certificate chain found...");
    *a_ppcert = issuersearch.pcertFound;
    return OS_CERT_S_OK;
}

// The text is parsed to exactly 20 bytes and rewritten as 40 lower-case hex digits, which serve as
// the lookup key. Only existence is reported; the certificate found is freed at once.
int32_t CertFindCertificateBySignature(const OsCertStore *a_pstore, const char *a_szText)
{
    uint8_t au8Thumb[OS_PLAT_CERT_SHA1_BYTES] = {};
    if (a_pstore == nullptr || a_szText == nullptr ||
        ThumbprintOf(a_szText, au8Thumb, sizeof(au8Thumb)) != sizeof(au8Thumb)) {
        OS_LOG(OS_LOGLEVEL_ERROR,
               "CertFindCertificateBySignature: Certificate signature length should be exactly 20 bytes.");
        return OS_CERT_E_INVALIDPARAMETER;
    }
    char szThumb[2 * OS_PLAT_CERT_SHA1_BYTES + 1];
    OsSocketHexText(au8Thumb, sizeof(au8Thumb), szThumb, sizeof(szThumb));
    OsPlatCert *pcert = nullptr;
    if (OsPlatCertStoreFind(a_pstore->szFolder, szThumb, &pcert) != OS_STS_SUCCESS) {
        return OS_CERT_E_NOTFOUND;
    }
    OsPlatCertFree(pcert);
    return OS_CERT_S_OK;
}

// There are three outcomes: OS_CERT_E_FAIL when verification could not run, 0 when the certificate
// is trusted, and 1 when a policy error was found, with its text traced.
int32_t CertTrusted(const OsPlatCert *a_pcert, bool a_blClient)
{
    char szText[256];
    int32_t lPolicy = OsPlatCertVerify(a_pcert, a_blClient, szText, sizeof(szText));
    if (lPolicy < 0) {
        OS_LOG(OS_LOGLEVEL_ERROR, "CertTrusted: Error 0x%x returned by CertGetCertificateChain!",
               static_cast<uint32_t>(OS_CERT_E_FAIL));
        return OS_CERT_E_FAIL;
    }
    if (lPolicy == 0) {
        return 0;
    }
    OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "CertTrusted: %s", szText);
    OS_LOG(OS_LOGLEVEL_ERROR, "CertTrusted: PolicyStatus error 0x%x returned by CertVerifyCertificateChainPolicy!",
           static_cast<uint32_t>(lPolicy));
    return 1;
}

// A trailing dot is dropped before matching, and an empty host never matches.
bool CertNameMatches(const OsPlatCert *a_pcert, const char *a_szHost)
{
    if (a_pcert == nullptr || a_szHost == nullptr) {
        return false;
    }
    char szHost[kNameSize * 2];
    CopyHost(szHost, sizeof(szHost), a_szHost);
    return szHost[0] != '\0' && OsPlatCertHostMatches(a_pcert, szHost);
}

// "*.a.b" matches "x.a.b" but not "a.b" or "y.x.a.b". "*.b" is refused because a star needs two
// labels after it. Comparisons ignore case.
bool CertDnsNameMatches(const char *a_szHost, const char *a_szName)
{
    if (a_szHost == nullptr || a_szName == nullptr) {
        return false;
    }
    char szHost[kNameSize * 2];
    char szName[kNameSize * 2];
    CopyHost(szHost, sizeof(szHost), a_szHost);
    CopyHost(szName, sizeof(szName), a_szName);
    // An address matches only an address entry, which a name is not.
    if (szHost[0] == '\0' || OsPlatCertIsAddress(szHost)) {
        return false;
    }
    if (strcasecmp(szHost, szName) == 0) {
        return true;
    }
    // A star is a whole left-most label with two labels or more after it,
    // and stands for exactly one label of the host.
    const char *pszNameRest = szName + 1;
    const char *pszHostRest = strchr(szHost, '.');
    bool blWildcard = szName[0] == '*' && pszNameRest[0] == '.' && strchr(pszNameRest + 1, '.') != nullptr &&
                      strchr(pszNameRest, '*') == nullptr;
    // A host that begins with a dot has an empty first label, which the star does not stand for.
    return blWildcard && pszHostRest != nullptr && pszHostRest != szHost && strcasecmp(pszHostRest, pszNameRest) == 0;
}

// Checks run in order: host name, then private key, then server-authentication usage. The first
// failure is logged with the friendly name and returns false.
bool ValidServerCert(const OsPlatCert *a_pcert, void *a_pvReserved, const char *a_szHost)
{
    (void)a_pvReserved;
    char szFriendly[kNameSize];
    char szLabel[kNameSize + 32];
    if (!FriendlyDisplayName(a_pcert, szFriendly, sizeof(szFriendly))) {
        SStrCpy(szFriendly, sizeof(szFriendly), "<unknown>");
    }
    SStrPrintf(szLabel, sizeof(szLabel), "Certificate '%s'", szFriendly);
    if (!CertNameMatches(a_pcert, a_szHost)) {
        OS_LOG(OS_LOGLEVEL_ERROR, "ValidServerCert: %s has wrong subject name...", szLabel);
        return false;
    }
    if (!OsPlatCertHasKey(a_pcert)) {
        OS_LOG(OS_LOGLEVEL_ERROR, "ValidServerCert: %s has no private key...", szLabel);
        return false;
    }
    if (OsPlatCertUsage(a_pcert, false) == 0) {
        OS_LOG(OS_LOGLEVEL_ERROR, "ValidServerCert: %s is not allowed use for server authentication...", szLabel);
        return false;
    }
    return true;
}

// A new GUID names the key container recorded in the key-provider property. The subject defaults
// to "localuser". The certificate goes into the user MY store unless a_blMachine is set. On
// success the caller owns the returned certificate.
OsPlatCert *CreateCertificate(bool a_blMachine, const char *a_szSubject, const char *a_szFriendlyName,
                              const char *a_szDescription, bool a_blClient)
{
    char szContainer[40];
    if (!OsGuidCreate(nullptr, szContainer, sizeof(szContainer), false)) {
        OS_LOG(OS_LOGLEVEL_ERROR, "CryptProvider: UuidCreate failed...");
        return nullptr;
    }
    OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "CreateCertificate: Success - new container created");
    OsPlatCert *pcert = nullptr;
    if (OsPlatCertCreate(a_szSubject != nullptr ? a_szSubject : kLocalUser, a_blClient, &pcert) != OS_STS_SUCCESS) {
        OS_LOG(OS_LOGLEVEL_ERROR, "CreateCertificate: CertCreateSelfSignCertificate failed...");
        return nullptr;
    }
    OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "CreateCertificate: Success - certificate created");
    OsPlatCertSetProp(pcert, OS_PLATCERT_PROP_KEYPROVINFO, szContainer);
    OsPlatCertSetProp(pcert, OS_PLATCERT_PROP_FRIENDLYNAME,
                      a_szFriendlyName != nullptr ? a_szFriendlyName : "SSLStream Testing");
    const char *pszDescription = a_blClient ? "SSL Stream Client Test created automatically"
                                            : "SSLStream Server Test created automatically";
    OsPlatCertSetProp(pcert, OS_PLATCERT_PROP_DESCRIPTION,
                      a_szDescription != nullptr ? a_szDescription : pszDescription);
    char szFolder[PATH_MAX];
    if (!OsCertStoreFolder(!a_blMachine, kMy, szFolder, sizeof(szFolder)) ||
        OsPlatCertStoreAdd(szFolder, pcert) != OS_STS_SUCCESS) {
        OS_LOG(OS_LOGLEVEL_ERROR, "CreateCertificate: CertAddCertificateContextToStore failed...");
        OsPlatCertFree(pcert);
        return nullptr;
    }
    OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "CreateCertificate: Success - certificate added to the store");
    return pcert;
}

// Always returns OS_CERT_S_OK. It traces the simple name, then the extension OIDs up to the first
// index that fails, then the table's properties.
int32_t ShowCertInfo(const OsPlatCert *a_pcert, const char *a_szTitle)
{
    (void)a_szTitle;
    // There is no certificate dialog here; the traces still follow.
    OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "ShowCertInfo: UI failed...");
    char szName[kNameSize];
    if (OsCertSimpleName(a_pcert, szName, sizeof(szName))) {
        OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "ShowCertInfo: Certificate for %s", szName);
    } else {
        OS_LOG(OS_LOGLEVEL_ERROR, "ShowCertInfo: CertGetName failed...");
    }
    char szOid[kNameSize];
    for (int32_t lIndex = 0; OsPlatCertExtensionOid(a_pcert, lIndex, szOid, sizeof(szOid)); ++lIndex) {
        OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "ShowCertInfo: Extension %s", szOid);
    }
    for (const CertPropName &certpropname : s_acertpropname) {
        if (HasProperty(a_pcert, certpropname.lId)) {
            TraceProperty(a_pcert, certpropname.lId, certpropname.pszName);
        }
    }
    return OS_CERT_S_OK;
}

const char16_t *CertGetFriendlyName(const OsPlatCert *a_pcert)
{
    // Up to three UTF-8 bytes per UTF-16 unit, so any name that fits the output fits here first.
    char szName[OS_CERT_FRIENDLYNAMESIZE * 3];
    if (a_pcert == nullptr || !FriendlyDisplayName(a_pcert, szName, sizeof(szName)) ||
        COsLocale::CopyStringFromUtf8(t_wszFriendlyName, OS_CERT_FRIENDLYNAMESIZE, szName) <= 0) {
        // "<unknown>" stands in when there is no certificate, no name, or an empty conversion.
        COsLocale::CopyStringFromUtf8(t_wszFriendlyName, OS_CERT_FRIENDLYNAMESIZE, "<unknown>");
    }
    return t_wszFriendlyName;
}

bool OsCertSimpleName(const OsPlatCert *a_pcert, char *a_szName, size_t a_sizetName)
{
    // The first of CN, OU, O and e-mail that is present wins.
    for (EOSPLATCERTNAME eosplatcertname :
         {OS_PLATCERT_NAME_CN, OS_PLATCERT_NAME_OU, OS_PLATCERT_NAME_O, OS_PLATCERT_NAME_EMAIL}) {
        if (OsPlatCertNameEntry(a_pcert, eosplatcertname, a_szName, a_sizetName)) {
            return true;
        }
    }
    return false;
}

void OsCertConfiguredLoad()
{
    std::lock_guard<std::mutex> lock(s_mutexCert);
    if (s_blConfiguredLoaded) {
        return;
    }
    // The flag is set before the load, so each start makes only one attempt.
    s_blConfiguredLoaded = true;
    LoadConfiguredLocked();
}

const OsPlatCert *OsCertConfigured()
{
    std::lock_guard<std::mutex> lock(s_mutexCert);
    // The certificate stays owned here and is valid until OsCertTerminateStatic frees it.
    return s_pcertConfigured;
}

// Clears every cached store, the configured certificate and its flag, then resets the platform
// anchors and TLS credentials, so that a second start reloads them all.
void OsCertTerminateStatic()
{
    std::lock_guard<std::mutex> lock(s_mutexCert);
    delete s_pstoreMachine;
    delete s_pstoreUser;
    s_pstoreMachine = nullptr;
    s_pstoreUser = nullptr;
    OsPlatCertFree(s_pcertConfigured);
    s_pcertConfigured = nullptr;
    s_blConfiguredLoaded = false;
    OsPlatCertAnchorsReset();
    OsPlatTlsCredReset();
}
