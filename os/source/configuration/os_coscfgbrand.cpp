/*
 * Loads a configuration's brand members and gathers operating-system facts into one process-wide
 * record. LoadBrand takes the ZVS_COMPANYNAMESHORT environment value if it is set and valid.
 * Otherwise it copies the BRAND resource (OsCfgBrandResourceRead, OsCfgBrandRecordCopy) and parses
 * it with OsCfgBrandApply, which checks the folder name and derives the service name last. The
 * facts live in s_oscfgosinfo. OsNameShort fills in version, processors and memory once, guarded
 * by blGathered. OsCfgMemoryRefresh and OsCfgVolumeInfo update parts of it later, and
 * OsCfgProcessorsFree and OsCfgOsInfoReset release and clear it.
 */
#include "os_coscfgbrand.h"

#include <cctype>
#include <cstring>
#include <strings.h>

#include "processorid.h"
#include "os_coscfgimpl.h"
#include "os_cosenv.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cosresource.h"
#include "os_cosstring.h"
#include "os_cosxmltext.h"
#include "osidentity.h"
#include "registry.h"
#include "sysinfo.h"
#include "thread.h"

namespace {

// Brand values and the service name are read through a buffer of this size.
constexpr size_t SIZET_BRANDVALUE = 255;

// Platform id that OsCfgOsIdentify treats as NT; any other id gets a "WinXX" name.
constexpr uint32_t U32_PLATFORM_NT = 2;
// Product type that selects the workstation column of an OsRow; any other type selects
// eoscfgosOther.
constexpr uint8_t U8_WORKSTATION = 1;

// The one record every fact function reads and writes; blVolumeUnknown starts at 1 from its member
// initializer, the rest zero.
OsCfgOsInfo s_oscfgosinfo;

// ---- Brand record ----

// A value of the record: true with a non-empty value that fits the buffer.
bool BrandValue(const char *a_szRecord, const char *a_szTag, char *a_szValue)
{
    // Each buffer holds "<", the tag and ">" (or "</"); the longest tag used here,
    // "companynameshort", needs 20 bytes with its terminator.
    char szBegin[32];
    char szEnd[32];
    SStrPrintf(szBegin, sizeof(szBegin), "<%s>", a_szTag);
    SStrPrintf(szEnd, sizeof(szEnd), "</%s>", a_szTag);
    // An element that is present but empty counts as absent, so the caller leaves the member as it
    // was.
    return OsXmlGetTagValue(a_szRecord, szBegin, szEnd, a_szValue, SIZET_BRANDVALUE, true) && a_szValue[0] != '\0';
}

// The brand folder comes from outside text: anything but one plain folder
// name would move every data root.
void SetRootDirectory(OsCfgBrand *a_poscfgbrand, const char *a_szName)
{
    // A refused name is logged and replaced by the default folder rather than leaving the folder
    // that OsCfgBrandApply set just before.
    if (!OsCfgBrandFolderValid(a_szName)) {
        OS_LOG(OS_LOGLEVEL_ERROR, "LoadBrand: brand folder refused, not one folder name...<%s>", a_szName);
        SStrCpy(a_poscfgbrand->m_szRootDirectory, OS_CFG_BRANDLONGSIZE, OS_CFG_ROOTDIRECTORYDEFAULT);
        return;
    }
    SStrCpy(a_poscfgbrand->m_szRootDirectory, OS_CFG_BRANDLONGSIZE, a_szName);
}

// Builds the service name from the company name: spaces, commas and periods are dropped, the rest
// is lowercased and "scanner" is appended, so "Foo Bar, Inc." gives "foobarincscanner" and an
// empty company name gives "scanner".
void DeriveServiceName(OsCfgBrand *a_poscfgbrand)
{
    char szService[SIZET_BRANDVALUE];
    size_t sizetOut = 0;
    // The sizetOut + 1 bound keeps room for the terminator written after the loop.
    for (const char *psz = a_poscfgbrand->m_szCompanyName; *psz != '\0' && sizetOut + 1 < sizeof(szService); ++psz) {
        if (*psz == ' ' || *psz == ',' || *psz == '.') {
            continue;
        }
        // The cast to unsigned char keeps tolower defined for bytes above 127.
        szService[sizetOut++] = static_cast<char>(tolower(static_cast<unsigned char>(*psz)));
    }
    szService[sizetOut] = '\0';
    SStrCat(szService, sizeof(szService), "scanner");
    SStrCpy(a_poscfgbrand->m_szServiceName, OS_CFG_BRANDTEXTSIZE, szService);
}

// ---- Operating-system facts ----

struct OsRow {
    // Major and minor version that a row matches; only the minor is compared, since IdOfNt uses
    // the table only for major 6.
    uint32_t u32Major;
    uint32_t u32Minor;
    // Id for a workstation product type; eoscfgosOther covers every other product type.
    EOSCFGOS eoscfgosWorkstation;
    EOSCFGOS eoscfgosOther;
};

// Major 6 rows by minor; minor 4 and above is the newest.
constexpr OsRow s_aosrow6[] = {
    {6, 0, OS_CFGOS_WINVISTA, OS_CFGOS_WIN2008},
    {6, 1, OS_CFGOS_WIN7, OS_CFGOS_WIN2008R2},
    {6, 2, OS_CFGOS_WIN8, OS_CFGOS_WIN2012},
    {6, 3, OS_CFGOS_WIN81, OS_CFGOS_WIN2012R2},
};

// Any id not listed, WINXX included, gets "Win10"; OsCfgOsIdentify never passes WINXX here, since
// it writes that name itself.
const char *ShortName(EOSCFGOS a_eoscfgos)
{
    switch (a_eoscfgos) {
    case OS_CFGOS_WINNT: return "WinNT";
    case OS_CFGOS_WIN2K: return "Win2K";
    case OS_CFGOS_WINXP: return "WinXP";
    case OS_CFGOS_WINVISTA: return "WinVista";
    case OS_CFGOS_WIN2008: return "Win2008";
    case OS_CFGOS_WIN7: return "Win7";
    case OS_CFGOS_WIN2008R2: return "Win2008R2";
    case OS_CFGOS_WIN8: return "Win8";
    case OS_CFGOS_WIN2012: return "Win2012";
    case OS_CFGOS_WIN81: return "Win8.1";
    case OS_CFGOS_WIN2012R2: return "Win2012R2";
    default: return "Win10";
    }
}

// Maps NT versions: major 4 is NT, major 5 minor 0 is Win2K and other minors XP, majors other than
// 4, 5 or 6 are Win10, and major 6 looks up its minor in s_aosrow6.
EOSCFGOS IdOfNt(const OsVersionInfoEx *a_posversion)
{
    uint32_t u32Major = a_posversion->u32MajorVersion;
    uint32_t u32Minor = a_posversion->u32MinorVersion;
    if (u32Major == 4) {
        return OS_CFGOS_WINNT;
    }
    if (u32Major == 5) {
        // Minors above 2 are unexpected and call OsLogAssertInit, but the id still comes out as
        // XP.
        if (u32Minor > 2) {
            OsLogAssertInit();
        }
        return u32Minor == 0 ? OS_CFGOS_WIN2K : OS_CFGOS_WINXP;
    }
    if (u32Major != 6) {
        return OS_CFGOS_WIN10;
    }
    // Minor 4 is expected and falls out of the table to Win10; only minors above 4 call
    // OsLogAssertInit first.
    if (u32Minor > 4) {
        OsLogAssertInit();
    }
    for (const OsRow &osrow : s_aosrow6) {
        if (osrow.u32Minor == u32Minor) {
            return a_posversion->u8ProductType == U8_WORKSTATION ? osrow.eoscfgosWorkstation : osrow.eoscfgosOther;
        }
    }
    return OS_CFGOS_WIN10;
}

// Writes each register's four bytes in memory order, then a terminator, so a_szText needs 4 *
// a_sizetRegs + 1 bytes; three registers give a 12-character text.
void CopyRegisters(char *a_szText, const uint32_t *a_au32Regs, size_t a_sizetRegs)
{
    for (size_t sizet = 0; sizet < a_sizetRegs; ++sizet) {
        memcpy(a_szText + sizet * 4, &a_au32Regs[sizet], 4);
    }
    a_szText[a_sizetRegs * 4] = '\0';
}

uint8_t Bit(uint32_t a_u32Reg, uint32_t a_u32Bit)
{
    return static_cast<uint8_t>((a_u32Reg >> a_u32Bit) & 1u);
}

// Leaf 1's flag positions: EDX bits for 0 to 24, 32 and 33, ECX bits for
// 25 to 28 and 31.
constexpr uint8_t s_au8edxbit[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 11, 12, 13, 14, 15, 16, 17, 18, 19, 21, 22, 23, 24, 25, 26};

void ProbeLeaf1(OsCfgProcessor *a_poscfgprocessor, const OsPlatCpuidRegs &a_regs)
{
    // Only the base nibbles are kept: EAX 0x306C3 gives stepping 3, model 0xC and family 6, and
    // the extended model and family fields are not read.
    a_poscfgprocessor->u32Stepping = a_regs.u32Eax & 0xF;
    a_poscfgprocessor->u32Model = (a_regs.u32Eax >> 4) & 0xF;
    a_poscfgprocessor->u32Family = (a_regs.u32Eax >> 8) & 0xF;
    uint8_t *pu8Flags = a_poscfgprocessor->au8Flags;
    // Slot i takes EDX bit s_au8edxbit[i]: EDX bits 10 and 20 are skipped, so slot 21 (MMX) is bit
    // 23 and slots 23 and 24 (SSE, SSE2) are bits 25 and 26.
    for (size_t sizet = 0; sizet < sizeof(s_au8edxbit); ++sizet) {
        pu8Flags[sizet] = Bit(a_regs.u32Edx, s_au8edxbit[sizet]);
    }
    pu8Flags[OS_CFGCPUFLAG_SSE3] = Bit(a_regs.u32Ecx, 0);
    pu8Flags[OS_CFGCPUFLAG_SSSE3] = Bit(a_regs.u32Ecx, 9);
    pu8Flags[OS_CFGCPUFLAG_SSE41] = Bit(a_regs.u32Ecx, 19);
    pu8Flags[OS_CFGCPUFLAG_SSE42] = Bit(a_regs.u32Ecx, 20);
    pu8Flags[OS_CFGCPUFLAG_POPCNT] = Bit(a_regs.u32Ecx, 23);
    pu8Flags[OS_CFGCPUFLAG_SS] = Bit(a_regs.u32Edx, 27);
    pu8Flags[OS_CFGCPUFLAG_HTT] = Bit(a_regs.u32Edx, 28);
}

void ProbeExtended(OsCfgProcessor *a_poscfgprocessor)
{
    OsPlatCpuidRegs regs;
    // Leaf 0x80000000 reports the highest extended leaf in EAX; a value below that leaf means
    // there are no extended leaves.
    if (!OsPlatCpuid(0x80000000u, 0, &regs) || regs.u32Eax < 0x80000000u) {
        return;
    }
    uint32_t u32Highest = regs.u32Eax;
    // Leaves 0x80000002 to 0x80000004 give 16 bytes each, 48 in all, plus the terminator. Zeroing
    // it keeps the text terminated if fewer leaves exist.
    char szModel[49] = {};
    for (uint32_t u32Leaf = 0x80000000u; u32Leaf <= u32Highest && u32Leaf <= 0x80000006u; ++u32Leaf) {
        OsPlatCpuid(u32Leaf, 0, &regs);
        if (u32Leaf == 0x80000001u) {
            a_poscfgprocessor->au8Flags[OS_CFGCPUFLAG_SSE4A] = Bit(regs.u32Ecx, 6);
            a_poscfgprocessor->au8Flags[OS_CFGCPUFLAG_3DNOW] = Bit(regs.u32Edx, 31);
        } else if (u32Leaf >= 0x80000002u && u32Leaf <= 0x80000004u) {
            const uint32_t au32regs[] = {regs.u32Eax, regs.u32Ebx, regs.u32Ecx, regs.u32Edx};
            // Each leaf's terminator lands where the next leaf's text begins, so only the last one
            // remains.
            CopyRegisters(szModel + (u32Leaf - 0x80000002u) * 16, au32regs, 4);
        } else if (u32Leaf == 0x80000006u) {
            // The upper half of ECX in leaf 0x80000006 is stored as the cache size.
            a_poscfgprocessor->u32CacheSize = regs.u32Ecx >> 16;
        }
    }
    // The model text may start with spaces; StrSkipSpace drops them before the copy.
    SStrCpy(a_poscfgprocessor->szModel, sizeof(a_poscfgprocessor->szModel), StrSkipSpace(szModel));
}

// A processor key without a readable "~MHz" value reads -1, like a missing
// key, rather than the figure of the processor before it.
int32_t ProcessorMhzRead(uint32_t a_u32Processor)
{
    char szKey[OS_PLATREG_PATHSIZE];
    SStrPrintf(szKey, sizeof(szKey), "HKEY_LOCAL_MACHINE\\HARDWARE\\DESCRIPTION\\System\\CentralProcessor\\%u",
               a_u32Processor);
    OsPlatRegKey *posplatregkey = nullptr;
    if (OsPlatRegOpenKey(nullptr, szKey, &posplatregkey) != OS_STS_SUCCESS) {
        return -1;
    }
    uint32_t u32Type = 0;
    uint32_t u32Mhz = 0;
    uint32_t u32Size = sizeof(u32Mhz);
    EOSSTS eossts = OsPlatRegQueryValue(posplatregkey, "~MHz", &u32Type, reinterpret_cast<uint8_t *>(&u32Mhz),
                                        &u32Size);
    OsPlatRegCloseKey(posplatregkey);
    // A value of the wrong type or size is treated like a missing one, so a stale u32Mhz is never
    // returned.
    if (eossts != OS_STS_SUCCESS || u32Type != OS_PLATREG_DWORD || u32Size != sizeof(u32Mhz)) {
        return -1;
    }
    return static_cast<int32_t>(u32Mhz);
}

// Copies each memory figure into the shared record; OsCfgMemoryRefresh calls this on every
// refresh, not only at first gathering.
void StoreMemory(const OsPlatMemoryFigures &a_figures)
{
    s_oscfgosinfo.u32MemoryLoad = a_figures.u32MemoryLoad;
    s_oscfgosinfo.u64TotalPhys = a_figures.u64TotalPhys;
    s_oscfgosinfo.u64AvailPhys = a_figures.u64AvailPhys;
    s_oscfgosinfo.u64TotalPageFile = a_figures.u64TotalPageFile;
    s_oscfgosinfo.u64AvailPageFile = a_figures.u64AvailPageFile;
    s_oscfgosinfo.u64TotalVirtual = a_figures.u64TotalVirtual;
    s_oscfgosinfo.u64AvailVirtual = a_figures.u64AvailVirtual;
}

void GatherVersion()
{
    // Two version records are read: osversion, from the call with true, feeds every stored figure,
    // and osversionRaw, from the call with false, only chooses szNameRaw.
    OsVersionInfoEx osversion;
    OsVersionInfoEx osversionRaw;
    OsCfgGetVersionEx(&osversion, true);
    OsCfgGetVersionEx(&osversionRaw, false);
    OsCfgOsInfo &info = s_oscfgosinfo;
    // "%02d%02d" pads both parts to two digits, so major 6 minor 1 gives "0601" and major 10 minor
    // 0 gives "1000".
    SStrPrintf(info.szVersion, sizeof(info.szVersion), "%02d%02d", static_cast<int>(osversion.u32MajorVersion),
               static_cast<int>(osversion.u32MinorVersion));
    SStrCpy(info.szKernelVersion, sizeof(info.szKernelVersion), info.szVersion);
    SStrPrintf(info.szBuild, sizeof(info.szBuild), "%d", static_cast<int>(osversion.u32BuildNumber));
    info.eoscfgos = OsCfgOsIdentify(&osversion, info.szName, sizeof(info.szName));
    // Linux is a platform of its own, whatever the version record says.
    info.u32PlatformKind = 2;
    // Packs the service pack as major * 100 + minor, so 3.0 becomes 300.
    info.u32ServicePack = osversion.u16ServicePackMajor * 100u + osversion.u16ServicePackMinor;
    const char *pszRaw = info.szName;
    // When the main record names Win10, the raw record's major decides: 6 gives "Win8", anything
    // else "Win10".
    if (info.eoscfgos == OS_CFGOS_WIN10) {
        pszRaw = osversionRaw.u32MajorVersion == 6 ? "Win8" : "Win10";
    }
    SStrCpy(info.szNameRaw, sizeof(info.szNameRaw), pszRaw);
}

void GatherProcessors()
{
    uint32_t u32Count = OsPlatProcessorCount();
    // The count is stored before the allocation, so it stays set even if the allocation fails and
    // posprocessor is null.
    s_oscfgosinfo.u32ProcessorCount = u32Count;
    auto *posprocessor = static_cast<OsCfgProcessor *>(
        OsMemAlloc(sizeof(OsCfgProcessor) * u32Count, __FILE__, __LINE__, OS_LOGFLAG_NORMAL));
    s_oscfgosinfo.posprocessor = posprocessor;
    if (posprocessor == nullptr) {
        return;
    }
    // Only the calling processor is probed; every other slot copies that record and gets its own
    // index, while slot 0 keeps index 0 from the probe's zeroing.
    OsCfgProcessorProbe(&posprocessor[0]);
    for (uint32_t u32 = 1; u32 < u32Count; ++u32) {
        posprocessor[u32] = posprocessor[0];
        posprocessor[u32].lIndex = static_cast<int32_t>(u32);
    }
    char szError[256];
    // A failed registry load is only logged; the MHz reads still run, and each returns -1 if its
    // key cannot be opened or read.
    if (OsPlatRegistryLoad(szError, sizeof(szError)) != OS_STS_SUCCESS) {
        OS_LOG(OS_LOGLEVEL_ERROR, "OsNameShort: registry store not loaded...<%s>", szError);
    }
    for (uint32_t u32 = 0; u32 < u32Count; ++u32) {
        posprocessor[u32].lMhz = ProcessorMhzRead(u32);
    }
}

} // namespace

// ---- Brand record ----

bool OsCfgBrandFolderValid(const char *a_szName)
{
    // For example "tools" passes, while "", ".", "..", "a/b" and "a\b" are refused.
    if (a_szName == nullptr || a_szName[0] == '\0' || strcmp(a_szName, ".") == 0 || strcmp(a_szName, "..") == 0) {
        return false;
    }
    return strpbrk(a_szName, "/\\") == nullptr;
}

bool OsCfgBrandResourceRead(char *a_szBrand, size_t a_sizetBrand)
{
    if (a_szBrand == nullptr || a_sizetBrand == 0) {
        return false;
    }
    // Close follows the copy because the copy reads straight from the resource's data.
    COsResource osresource;
    if (osresource.Open(OS_RESOURCE_LOCAL, "BRAND", OS_RESOURCE_TYPE_RCDATA) != OS_STS_SUCCESS) {
        return false;
    }
    // True is returned even when the resource has no data; the copy then gives the empty text.
    OsCfgBrandRecordCopy(osresource.GetData(), osresource.GetSize(), a_szBrand, a_sizetBrand);
    osresource.Close();
    return true;
}

void OsCfgBrandRecordCopy(const void *a_pvData, size_t a_sizetData, char *a_szBrand, size_t a_sizetBrand)
{
    if (a_szBrand == nullptr || a_sizetBrand == 0) {
        return;
    }
    if (a_pvData == nullptr) {
        a_szBrand[0] = '\0';
        return;
    }
    size_t sizetSize = a_sizetData;
    // Too long a record is logged and cut: 600 bytes into a 512-byte buffer copies 511 and puts
    // the terminator at index 511.
    if (sizetSize >= a_sizetBrand) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "m_szBrand too small...");
        sizetSize = a_sizetBrand - 1;
    }
    memcpy(a_szBrand, a_pvData, sizetSize);
    a_szBrand[sizetSize] = '\0';
}

void OsCfgBrandApply(OsCfgBrand *a_poscfgbrand, const char *a_szRecord)
{
    if (a_poscfgbrand == nullptr) {
        return;
    }
    // The default folder is set first, so a record without a usable companynameshort still ends up
    // with a folder.
    SStrCpy(a_poscfgbrand->m_szRootDirectory, OS_CFG_BRANDLONGSIZE, OS_CFG_ROOTDIRECTORYDEFAULT);
    if (a_szRecord == nullptr) {
        return;
    }
    char szValue[SIZET_BRANDVALUE];
    if (BrandValue(a_szRecord, "companyname", szValue)) {
        SStrCpy(a_poscfgbrand->m_szCompanyName, OS_CFG_BRANDTEXTSIZE, szValue);
        // A company name from the record also fixes the product family to one constant text.
        SStrCpy(a_poscfgbrand->m_szProductFamily, OS_CFG_BRANDTEXTSIZE, "Tessarine");
    }
    if (BrandValue(a_szRecord, "companynameshort", szValue)) {
        SStrCpy(a_poscfgbrand->m_szCompanyNameShort, OS_CFG_BRANDTEXTSIZE, szValue);
        // One short name, compared without case, maps to the default folder; any other short name
        // must pass the folder check.
        SetRootDirectory(a_poscfgbrand, strcasecmp(szValue, "Zorva") == 0 ? OS_CFG_ROOTDIRECTORYDEFAULT : szValue);
    }
    struct Element {
        const char *pszTag;
        char *pszMember;
        size_t sizetMember;
    };
    const Element aelement[] = {
        {"copyright", a_poscfgbrand->m_szCopyright, OS_CFG_BRANDLONGSIZE},
        {"productname", a_poscfgbrand->m_szProductName, OS_CFG_BRANDTEXTSIZE},
        {"urlcompany", a_poscfgbrand->m_szUrlCompany, OS_CFG_BRANDLONGSIZE},
        {"urlsupport", a_poscfgbrand->m_szUrlSupport, OS_CFG_BRANDLONGSIZE},
        {"urlsupportmodel", a_poscfgbrand->m_szUrlSupportModel, OS_CFG_BRANDLONGSIZE},
        {"macmfgidentity", a_poscfgbrand->m_szMacMfgIdentity, OS_CFG_BRANDLONGSIZE},
    };
    // Tags that are missing or empty leave their members unchanged, so earlier values survive.
    for (const Element &element : aelement) {
        if (BrandValue(a_szRecord, element.pszTag, szValue)) {
            SStrCpy(element.pszMember, element.sizetMember, szValue);
        }
    }
    // Runs last so it sees the company name taken from this record; an empty company name gives
    // "scanner".
    DeriveServiceName(a_poscfgbrand);
}

void COsCfgImpl::LoadBrand()
{
    if (m_poscfgblock == nullptr) {
        return;
    }
    OsCfgBrand &oscfgbrand = m_poscfgblock->m_oscfgbrand;
    char szShort[OS_CFG_BRANDLONGSIZE] = {};
    // The environment value wins over the resource; an invalid one is logged, cleared and the
    // resource is used instead.
    GetEnv("ZVS_COMPANYNAMESHORT", "", sizeof(szShort), szShort, false);
    if (szShort[0] != '\0' && !OsCfgBrandFolderValid(szShort)) {
        OS_LOG(OS_LOGLEVEL_ERROR, "LoadBrand: ZVS_COMPANYNAMESHORT refused, not one folder name...<%s>", szShort);
        szShort[0] = '\0';
    }
    if (szShort[0] != '\0') {
        // The override sets only the folder and both company names and returns, so the other
        // members and the service name stay as they were.
        SStrCpy(oscfgbrand.m_szRootDirectory, OS_CFG_BRANDLONGSIZE, szShort);
        SStrCpy(oscfgbrand.m_szCompanyName, OS_CFG_BRANDTEXTSIZE, szShort);
        SStrCpy(oscfgbrand.m_szCompanyNameShort, OS_CFG_BRANDTEXTSIZE, szShort);
        return;
    }
    if (!OsCfgBrandResourceRead(m_poscfgblock->m_szBrand, sizeof(m_poscfgblock->m_szBrand))) {
        // Without a resource only the default folder is set; m_szBrand is left as it was.
        OsCfgBrandApply(&oscfgbrand, nullptr);
        return;
    }
    OsCfgBrandApply(&oscfgbrand, m_poscfgblock->m_szBrand);
}

// ---- Operating-system facts ----

OsCfgOsInfo *OsCfgOsInfoGet()
{
    return &s_oscfgosinfo;
}

EOSCFGOS OsCfgOsIdentify(const OsVersionInfoEx *a_posversion, char *a_szName, size_t a_sizetName)
{
    // A non-NT platform id gives "WinXX" plus both version parts, so major 4 minor 10 gives
    // "WinXX0410".
    if (a_posversion->u32PlatformId != U32_PLATFORM_NT) {
        SStrPrintf(a_szName, a_sizetName, "WinXX%02d%02d", static_cast<int>(a_posversion->u32MajorVersion),
                   static_cast<int>(a_posversion->u32MinorVersion));
        return OS_CFGOS_WINXX;
    }
    EOSCFGOS eoscfgos = IdOfNt(a_posversion);
    SStrCpy(a_szName, a_sizetName, ShortName(eoscfgos));
    return eoscfgos;
}

void OsCfgProcessorProbe(OsCfgProcessor *a_poscfgprocessor)
{
    *a_poscfgprocessor = {};
    a_poscfgprocessor->u32ProcessBits = OsPlatGetProcessBits();
    a_poscfgprocessor->u32MachineBits = OsPlatGetMachineBits();
    OsPlatCpuidRegs regs;
    if (!OsPlatCpuid(0, 0, &regs)) {
        return;
    }
    const uint32_t au32vendor[] = {regs.u32Ebx, regs.u32Edx, regs.u32Ecx};
    CopyRegisters(a_poscfgprocessor->szVendor, au32vendor, 3);
    if (!OsPlatCpuid(1, 0, &regs)) {
        return;
    }
    ProbeLeaf1(a_poscfgprocessor, regs);
    // The leaf 1 ECX bit 31 check runs before the next query overwrites regs; only then is leaf
    // 0x40000000 read for the hypervisor vendor.
    if (Bit(regs.u32Ecx, 31) != 0 && OsPlatCpuid(0x40000000u, 0, &regs)) {
        const uint32_t au32hypervisor[] = {regs.u32Ebx, regs.u32Ecx, regs.u32Edx};
        CopyRegisters(a_poscfgprocessor->szHypervisorVendor, au32hypervisor, 3);
    }
    ProbeExtended(a_poscfgprocessor);
}

void OsNameShort()
{
    // The flag is set before gathering, so later calls return at once until OsCfgOsInfoReset
    // clears it.
    if (s_oscfgosinfo.blGathered != 0) {
        return;
    }
    s_oscfgosinfo.blGathered = 1;
    GatherVersion();
    GatherProcessors();
    OsCfgMemoryRefresh();
}

uint32_t OsCfgMemoryRefresh()
{
    OsPlatMemoryFigures figures;
    OsPlatMemoryFiguresRead(&figures);
    StoreMemory(figures);
    return figures.u32MemoryLoad;
}

void OsCfgVolumeInfo()
{
    // Runs once while blVolumeUnknown is set; OsCfgOsInfoReset sets it back to 1.
    if (s_oscfgosinfo.blVolumeUnknown == 0) {
        return;
    }
    s_oscfgosinfo.blVolumeUnknown = 0;
    // No drive letters here: the system volume is the root.
    SStrCpy(s_oscfgosinfo.szVolumeDeviceId, sizeof(s_oscfgosinfo.szVolumeDeviceId), "/");
    // The serial fills the first eight hex digits and the rest is fixed: 0x1a2b gives
    // "00001a2b-0000-0000-0000-000000000000".
    SStrPrintf(s_oscfgosinfo.szVolumeSerialNumber, sizeof(s_oscfgosinfo.szVolumeSerialNumber),
               "%08x-0000-0000-0000-000000000000", OsPlatVolumeSerial("/"));
    OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "OS_CFGINFO_VOLUME_DEVICEID.............<%s>", s_oscfgosinfo.szVolumeDeviceId);
    OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "OS_CFGINFO_VOLUME_SERIALNUMBER.........<%s>",
                 s_oscfgosinfo.szVolumeSerialNumber);
}

void OsCfgProcessorsFree()
{
    OsCfgProcessor *posprocessor = s_oscfgosinfo.posprocessor;
    // The pointer is cleared before the free, so a second call finds null and frees nothing;
    // u32ProcessorCount is left alone.
    s_oscfgosinfo.posprocessor = nullptr;
    if (posprocessor != nullptr) {
        OsMemFree(posprocessor, __FILE__, __LINE__, OS_LOGFLAG_NORMAL);
    }
}

void OsCfgOsInfoReset()
{
    // The array is freed before the record is value-initialized, which would otherwise drop the
    // only pointer to it. The reset sets blGathered to 0 and blVolumeUnknown back to 1.
    OsCfgProcessorsFree();
    s_oscfgosinfo = {};
}
