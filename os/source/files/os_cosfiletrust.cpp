/*
 * Decides whether a library file may be trusted, and optionally whether a policy document accepts
 * the running application, through the platform trust provider. OsFileVerifyTrust runs two steps
 * in order. The file step (VerifyFile) looks up a remembered verdict, loads the store, verifies
 * the signature and checks the signer. The policy step (CheckPolicy) gets the policy text and
 * walks its "<validate>" items, and an item may verify the application through a nested
 * OsFileVerifyTrust call. A pass is remembered as a named event whose handle stays in s_apcache,
 * under s_mutexCache, until OsFileTrustUnload closes it and unloads the store.
 */
#include "os_cosfiletrust.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <strings.h>
#include <vector>

#include "fileio.h"
#include "knownfolder.h"
#include "module.h"
#include "namedobject.h"
#include "os_coscfg.h"
#include "os_coscfginfo.h"
#include "os_coscfgswitch.h"
#include "os_cosfilepath.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cosresource.h"
#include "os_cosstring.h"
#include "os_cosxmltext.h"
#include "trust.h"

const char OS_FILETRUST_DEFAULTCOMPANY[] = ZVS_TRUST_COMPANY;

namespace {

// Buffer sizes for the copied company, one "<item>...</item>" span, each text field and each flag
// field of an item, and the event name.
constexpr size_t kCompanySize = 64;
constexpr size_t kItemSize = 1024;
constexpr size_t kValueSize = 512;
constexpr size_t kFlagSize = 16;
constexpr size_t kCacheNameSize = 160;
constexpr uint32_t kDebugTrust = 0x8000;
constexpr int32_t kOsIdXp = 8;
constexpr char kPolicyModule[] = "OsResourceGetLocal";

// The remembered files' events, held for the life of the services.
std::mutex s_mutexCache;
std::vector<OsPlatNamedObject *> s_apcache;

bool TrustDebug()
{
    return g_poslog != nullptr && (g_poslog->IsDebug() & kDebugTrust) != 0;
}

// Both conditions must hold. The force flag is parsed by strtol with base 0, so "1" and "0x1"
// count and text that is not a number gives 0. The OS id must equal kOsIdXp. When both hold, every
// check is skipped.
bool XpBypass()
{
    const char *pszForce = OsCfgText(OS_CFGTAG_FORCEXPFLAG);
    return strtol(pszForce, nullptr, 0) != 0 && COsCfg::InfoGetLong(OS_CFGINFO_OS_ID, 0, false) == kOsIdXp;
}

void LogOutcome(uint32_t a_u32Outcome)
{
    if (!TrustDebug()) {
        return;
    }
    switch (a_u32Outcome) {
    case OS_PLATTRUST_NOSIGNATURE:
        OS_LOG(OS_LOGLEVEL_ERROR, "winverifytrust(TRUST_E_NOSIGNATURE) failed...");
        break;
    case OS_PLATTRUST_EXPLICITDISTRUST:
        OS_LOG(OS_LOGLEVEL_ERROR, "winverifytrust(TRUST_E_EXPLICIT_DISTRUST) failed...");
        break;
    case OS_PLATTRUST_SUBJECTNOTTRUSTED:
        OS_LOG(OS_LOGLEVEL_ERROR, "winverifytrust(TRUST_E_SUBJECT_NOT_TRUSTED) failed...");
        break;
    case OS_PLATTRUST_SECURITYSETTINGS:
        OS_LOG(OS_LOGLEVEL_ERROR, "winverifytrust(CRYPT_E_SECURITY_SETTINGS) failed...");
        break;
    case OS_PLATTRUST_UNTRUSTEDROOT:
        OS_LOG(OS_LOGLEVEL_ERROR, "winverifytrust(CERT_E_UNTRUSTEDROOT) failed...");
        break;
    default:
        OS_LOG(OS_LOGLEVEL_ERROR, "winverifytrust failed...%08x", a_u32Outcome);
        break;
    }
}

// FNV-1a over the company and both flags: the cache name must not carry a
// verdict for one company over to another.
// The path takes part too: a file's identity alone can come back, with a
// recycled inode and a change time within the clock's step, for another
// file, which a marker left behind would then call trusted.
uint32_t SettingsHash(const char *a_szPath, const char *a_szCompany, uint8_t a_blCheckDate,
                      uint8_t a_blCheckRevocation)
{
    uint32_t u32Hash = 2166136261U;
    // 32-bit FNV-1a: each byte is XORed in, then the hash is multiplied by the prime modulo 2^32
    // through unsigned wrap-around.
    auto fnAdd = [&](uint8_t a_u8) { u32Hash = (u32Hash ^ a_u8) * 16777619U; };
    for (const char *psz = a_szPath; *psz != '\0'; ++psz) {
        fnAdd(static_cast<uint8_t>(*psz));
    }
    // The zero byte keeps the fields apart: path "a/b" with company "c" hashes unlike "a/" with
    // "bc". The flags fold to 0 or 1.
    fnAdd(0);
    for (const char *psz = a_szCompany; *psz != '\0'; ++psz) {
        fnAdd(static_cast<uint8_t>(*psz));
    }
    fnAdd(0);
    fnAdd(a_blCheckDate != 0 ? 1 : 0);
    fnAdd(a_blCheckRevocation != 0 ? 1 : 0);
    return u32Hash;
}

void CacheName(const OsPlatTrustIdentity &a_identity, uint32_t a_u32Settings, char *a_szName, size_t a_sizetName)
{
    uint64_t u64Time = OsPlatFileTimeFromUnix(a_identity.s64ChangeSeconds, a_identity.s64ChangeNanoseconds);
    // Only the low 32 bits of the size are used. The longest name is 7 + 16 + 6 dashes + 6 × 8 =
    // 77 characters, well inside kCacheNameSize.
    SStrPrintf(a_szName, a_sizetName, "Global\\%llx-%x-%x-%x-%x-%x-%x",
               static_cast<unsigned long long>(a_identity.u64Device), static_cast<unsigned>(a_identity.u64Inode >> 32),
               static_cast<unsigned>(a_identity.u64Inode), static_cast<unsigned>(a_identity.u64Size),
               static_cast<unsigned>(u64Time >> 32), static_cast<unsigned>(u64Time), a_u32Settings);
}

// An existing event of the name says the file was found trusted; the
// named-object layer refuses one of another user or mode.
bool IsRemembered(const char *a_szCacheName)
{
    OsPlatNamedObject *pobject = nullptr;
    if (OsPlatNamedObjectOpen(OS_PLATNAMED_EVENT, a_szCacheName, &pobject) != OS_STS_SUCCESS) {
        return false;
    }
    OsPlatNamedObjectClose(pobject);
    return true;
}

void Remember(const char *a_szCacheName)
{
    OsPlatNamedObject *pobject = nullptr;
    // The handle is kept so the event stays open in this process until OsFileTrustUnload. If
    // creation fails, nothing is remembered and the verdict still stands.
    if (OsPlatNamedObjectCreate(OS_PLATNAMED_EVENT, a_szCacheName, 1, 0, &pobject, nullptr) != OS_STS_SUCCESS) {
        return;
    }
    std::lock_guard<std::mutex> lock(s_mutexCache);
    s_apcache.push_back(pobject);
}

bool LoadStore(const OsPlatTrustProvider *a_pprovider)
{
    char szStore[OS_FILE_PATHSIZE];
    // SystemDirectory with "trust" appended. A missing configuration, an empty folder, a failed
    // append or a failed load all fail the same way. The store is loaded on every cache miss.
    OsFilePathCopy(szStore, sizeof(szStore), OsCfgText(OS_CFGTAG_SYSTEMDIRECTORY));
    if (g_poscfg == nullptr || szStore[0] == '\0' || PathAppend(szStore, sizeof(szStore), "trust") == 0 ||
        a_pprovider->pfnLoad(szStore) != OS_STS_SUCCESS) {
        OS_LOG(OS_LOGLEVEL_ERROR, "LoadLibrary failed...");
        return false;
    }
    return true;
}

// The signer must have made the signature under a real issuer, must not
// vouch for itself, and must carry the company as its whole name.
EOSSTS CheckSigner(const OsPlatTrustSigner &a_signer, const char *a_szCompany, uint8_t a_blCheckDate)
{
    if (a_signer.blSelfSigned != 0) {
        if (TrustDebug()) {
            OS_LOG(OS_LOGLEVEL_ERROR, "wthelpercertisselfsigned() succeeded...");
        }
        return OS_STS_ACCESSDENIED;
    }
    // The company compare is exact and case-sensitive. Validity at the present time is consulted
    // only with a_blCheckDate.
    if (strcmp(a_signer.szOrganisation, a_szCompany) != 0 || a_signer.szIssuer[0] == '\0' ||
        (a_blCheckDate != 0 && a_signer.blValidNow == 0)) {
        return OS_STS_ACCESSDENIED;
    }
    return OS_STS_SUCCESS;
}

// Steps of the file check; the cache name is set when a trusted verdict is
// to be remembered.
EOSSTS VerifyFile(const char *a_szLibrary, const char *a_szCompany, uint8_t a_blCheckDate,
                  uint8_t a_blCheckRevocation, char *a_szCacheName, size_t a_sizetCacheName)
{
    char szCompany[kCompanySize];
    const char *pszCompany = a_szCompany != nullptr ? a_szCompany : OS_FILETRUST_DEFAULTCOMPANY;
    // An empty company would match every certificate without a name.
    if (SStrLen(pszCompany, sizeof(szCompany)) <= 0) {
        OS_LOG(OS_LOGLEVEL_ERROR, "company empty or too long...<%s>", pszCompany);
        return OS_STS_FAIL;
    }
    SStrCpy(szCompany, sizeof(szCompany), pszCompany);
    char szPath[OS_FILE_PATHSIZE];
    OsFilePathCopy(szPath, sizeof(szPath), a_szLibrary != nullptr ? a_szLibrary : OsCfgText(OS_CFGTAG_DRIVERPATH));
    const OsPlatTrustProvider *pprovider = OsPlatTrustGetProvider();
    OsPlatTrustFile *pfile = nullptr;
    OsPlatTrustIdentity identity = {};
    // The cache is used only when the file opened with a nonzero inode. Otherwise the name stays
    // empty and a pass is not remembered.
    if (pprovider->pfnOpen(szPath, &pfile, &identity) == OS_STS_SUCCESS && identity.u64Inode != 0) {
        CacheName(identity, SettingsHash(szPath, szCompany, a_blCheckDate, a_blCheckRevocation), a_szCacheName,
                  a_sizetCacheName);
        if (IsRemembered(a_szCacheName)) {
            a_szCacheName[0] = '\0';
            pprovider->pfnClose(pfile);
            return OS_STS_SUCCESS;
        }
    }
    // A file that could not be opened is still checked, and reports as having no signature.
    if (!LoadStore(pprovider)) {
        pprovider->pfnClose(pfile);
        return OS_STS_FAIL;
    }
    OsPlatTrustSigner signer = {};
    uint32_t u32Outcome = pfile != nullptr ? pprovider->pfnVerify(pfile, a_blCheckDate, a_blCheckRevocation, &signer)
                                           : OS_PLATTRUST_NOSIGNATURE;
    pprovider->pfnClose(pfile);
    // CANNOTRUN is the one outcome that fails. Every other outcome that is not OK is a denial.
    if (u32Outcome == OS_PLATTRUST_CANNOTRUN) {
        OS_LOG(OS_LOGLEVEL_ERROR, "calloc failed...");
        return OS_STS_FAIL;
    }
    if (u32Outcome != OS_PLATTRUST_OK) {
        LogOutcome(u32Outcome);
        return OS_STS_ACCESSDENIED;
    }
    return CheckSigner(signer, szCompany, a_blCheckDate);
}

// The policy text in tracked memory: the document itself, or the named
// resource's content (empty when there is none). Null with *a_peossts set
// when it cannot be had.
char *PolicyText(const char *a_szPolicy, EOSSTS *a_peossts)
{
    *a_peossts = OS_STS_ACCESSDENIED;
    // A leading '<' marks an inline document, which is copied whole. Anything else is opened
    // through COsResource with kPolicyModule. Every null return leaves *a_peossts as a denial.
    if (a_szPolicy[0] == '<') {
        size_t sizetPolicy = strlen(a_szPolicy);
        auto *psz = static_cast<char *>(OsMemAlloc(sizetPolicy + 1, __FILE__, __LINE__, OS_LOGFLAG_NORMAL));
        if (psz == nullptr) {
            OS_LOG(OS_LOGLEVEL_ERROR, "Open failed...<%s>", a_szPolicy);
            return nullptr;
        }
        memcpy(psz, a_szPolicy, sizetPolicy + 1);
        return psz;
    }
    auto *posresource = new (std::nothrow) COsResource();
    if (posresource == nullptr) {
        OS_LOG(OS_LOGLEVEL_ERROR, "OsMemNew failed...");
        return nullptr;
    }
    bool blFound = posresource->Open(kPolicyModule, a_szPolicy, 1) == OS_STS_SUCCESS;
    size_t sizetData = blFound ? posresource->GetSize() : 0;
    // OsMemAlloc zeroes the block, so the extra byte terminates the data. A missing resource
    // yields empty text rather than failure.
    auto *psz = static_cast<char *>(OsMemAlloc(sizetData + 1, __FILE__, __LINE__, OS_LOGFLAG_NORMAL));
    if (psz == nullptr) {
        OS_LOG(OS_LOGLEVEL_ERROR, "Open failed...<%s>", a_szPolicy);
    } else if (sizetData != 0) {
        memcpy(psz, posresource->GetData(), sizetData);
    }
    delete posresource;
    return psz;
}

bool FlagOn(const char *a_szFlag)
{
    // An empty value counts as on. Otherwise only the exact, lower-case "true" turns a flag on.
    return a_szFlag[0] == '\0' || strcmp(a_szFlag, "true") == 0;
}

// "{system32}" stands for the system folder.
void ExpandSystem(char *a_szPath, size_t a_sizetPath)
{
    char szSystem[OS_FILE_PATHSIZE];
    if (OsPlatGetFolderPath(OS_PLAT_CSIDL_SYSTEM, szSystem, sizeof(szSystem)) == OS_STS_SUCCESS) {
        SStrReplace(a_szPath, a_sizetPath, "{system32}", szSystem, true);
    }
    OsFilePathNormalize(a_szPath, '/');
}

struct OsTrustItem {
    char szProgram[kValueSize];
    char szDll[kValueSize];
    char szSignature[kValueSize];
    char szCheckDate[kFlagSize];
    char szCheckRevocation[kFlagSize];
    char szDisableScanning[kFlagSize];
};

bool ItemPasses(OsTrustItem *a_pitem, const char *a_szApplication)
{
    // A signed item verifies the application's own file. A program, if given, only filters: the
    // item fails when StrIstr finds no match and StrWildcardMatch returns nonzero.
    if (a_pitem->szSignature[0] != '\0') {
        if (a_pitem->szProgram[0] != '\0' && StrIstr(a_szApplication, a_pitem->szProgram) == nullptr &&
            StrWildcardMatch(a_pitem->szProgram, a_szApplication) != 0) {
            return false;
        }
        // Without a policy, this nested call takes the file branch with the signature as the
        // company, so it can use and fill the remembered-file cache.
        if (OsFileVerifyTrust(a_szApplication, a_pitem->szSignature, FlagOn(a_pitem->szCheckDate) ? 1 : 0,
                              FlagOn(a_pitem->szCheckRevocation) ? 1 : 0, nullptr, nullptr) != OS_STS_SUCCESS) {
            return false;
        }
        return a_pitem->szDll[0] == '\0' || OsPlatModuleLoaded(a_pitem->szDll);
    }
    // An unsigned item needs a program equal to the whole application path, ignoring case. Only
    // this branch expands "{system32}", in place.
    if (a_pitem->szProgram[0] == '\0') {
        return false;
    }
    ExpandSystem(a_pitem->szProgram, sizeof(a_pitem->szProgram));
    OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "verify>>> <%s> <%s>", a_pitem->szProgram, a_szApplication);
    if (strcasecmp(a_pitem->szProgram, a_szApplication) != 0) {
        return false;
    }
    if (a_pitem->szDll[0] == '\0') {
        return true;
    }
    ExpandSystem(a_pitem->szDll, sizeof(a_pitem->szDll));
    OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "verify>>> <%s>", a_pitem->szDll);
    return OsPlatModuleLoaded(a_pitem->szDll);
}

void ReadItem(const char *a_szItem, OsTrustItem *a_pitem)
{
    OsXmlGetTagValue(a_szItem, "<program>", "</program>", a_pitem->szProgram, sizeof(a_pitem->szProgram), true);
    OsXmlGetTagValue(a_szItem, "<dll>", "</dll>", a_pitem->szDll, sizeof(a_pitem->szDll), true);
    OsXmlGetTagValue(a_szItem, "<signature>", "</signature>", a_pitem->szSignature, sizeof(a_pitem->szSignature),
                     true);
    OsXmlGetTagValue(a_szItem, "<checkdate>", "</checkdate>", a_pitem->szCheckDate, sizeof(a_pitem->szCheckDate),
                     true);
    OsXmlGetTagValue(a_szItem, "<checkrevocation>", "</checkrevocation>", a_pitem->szCheckRevocation,
                     sizeof(a_pitem->szCheckRevocation), true);
    OsXmlGetTagValue(a_szItem, "<disablescanning>", "</disablescanning>", a_pitem->szDisableScanning,
                     sizeof(a_pitem->szDisableScanning), true);
}

// The items of "<validate>" in order, until one passes.
EOSSTS WalkItems(const char *a_szValidate, uint8_t *a_pblDisableScanning)
{
    const char *pszApplication = OsCfgText(OS_CFGTAG_APPLICATION);
    for (const char *pszItem = strstr(a_szValidate, "<item>"); pszItem != nullptr;
         pszItem = strstr(pszItem, "<item>")) {
        const char *pszEnd = strstr(pszItem, "</item>");
        // For "<item></item>" the span is 6 + 7 = 13 bytes. A missing end tag or a span of
        // kItemSize or more denies the whole policy rather than skipping one item.
        size_t sizetItem = pszEnd != nullptr ? static_cast<size_t>(pszEnd - pszItem) + strlen("</item>") : 0;
        if (pszEnd == nullptr || sizetItem >= kItemSize) {
            OS_LOG(OS_LOGLEVEL_ERROR, "buffer overflow...<%s>", pszItem);
            return OS_STS_ACCESSDENIED;
        }
        char szItem[kItemSize];
        SStrNcpy(szItem, sizeof(szItem), pszItem, sizetItem);
        pszItem = pszEnd;
        OsTrustItem ositem = {};
        ReadItem(szItem, &ositem);
        OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "verify>>> <%s> <%s> <%s> <%s> <%s> <%s>", pszApplication, ositem.szProgram,
                     ositem.szSignature, ositem.szCheckDate, ositem.szCheckRevocation, ositem.szDisableScanning);
        // The flag is overwritten for each item, so it ends with the passing item's value, or the
        // last item's when none passes. Only exact "true" counts here.
        if (a_pblDisableScanning != nullptr) {
            *a_pblDisableScanning = strcmp(ositem.szDisableScanning, "true") == 0 ? 1 : 0;
        }
        if (ItemPasses(&ositem, pszApplication)) {
            return OS_STS_SUCCESS;
        }
    }
    return OS_STS_ACCESSDENIED;
}

EOSSTS CheckPolicy(const char *a_szPolicy, uint8_t *a_pblDisableScanning)
{
    EOSSTS eossts = OS_STS_ACCESSDENIED;
    char *pszPolicy = PolicyText(a_szPolicy, &eossts);
    if (pszPolicy == nullptr) {
        return eossts;
    }
    eossts = OS_STS_SUCCESS;
    // A policy without a "<validate>" section passes and leaves a_pblDisableScanning untouched.
    // Otherwise the items are read from pszPolicy as that call left it.
    if (OsXmlGetTagValue(pszPolicy, "<validate>", "</validate>", pszPolicy, 0, true)) {
        eossts = WalkItems(pszPolicy, a_pblDisableScanning);
    }
    OsMemFree(pszPolicy, __FILE__, __LINE__, OS_LOGFLAG_NORMAL);
    return eossts;
}

} // namespace

EOSSTS OsFileVerifyTrust(const char *a_szLibrary, const char *a_szCompany, uint8_t a_blCheckDate,
                         uint8_t a_blCheckRevocation, const char *a_szPolicy, uint8_t *a_pblDisableScanning)
{
    if (XpBypass()) {
        if (a_pblDisableScanning != nullptr) {
            *a_pblDisableScanning = 0;
        }
        return OS_STS_SUCCESS;
    }
    // The name stays empty unless VerifyFile computed one and missed the cache, so only then is a
    // pass remembered.
    char szCacheName[kCacheNameSize] = {};
    EOSSTS eossts = OS_STS_SUCCESS;
    // With both a library and a policy, the file step is skipped. With a null library, the
    // configured file is checked first and the policy only when the file passes.
    if (a_szLibrary == nullptr || a_szPolicy == nullptr) {
        eossts = VerifyFile(a_szLibrary, a_szCompany, a_blCheckDate, a_blCheckRevocation, szCacheName,
                            sizeof(szCacheName));
    }
    if (eossts == OS_STS_SUCCESS && a_szPolicy != nullptr) {
        eossts = CheckPolicy(a_szPolicy, a_pblDisableScanning);
    }
    // The event's name covers only the file and the settings, so a remembered file skips just the
    // file step and the policy is checked on each call.
    if (eossts == OS_STS_SUCCESS && szCacheName[0] != '\0') {
        Remember(szCacheName);
    }
    return eossts;
}

void OsFileTrustUnload()
{
    {
        std::lock_guard<std::mutex> lock(s_mutexCache);
        for (OsPlatNamedObject *pobject : s_apcache) {
            OsPlatNamedObjectClose(pobject);
        }
        s_apcache.clear();
    }
    // A test's provider and the real one may both hold a store.
    OsPlatTrustGetProvider()->pfnUnload();
    OsPlatTrustSetProvider(nullptr);
    OsPlatTrustGetProvider()->pfnUnload();
}
