/*
 * Answers system-information queries for the configuration through four typed getters (bool,
 * 32-bit, 64-bit and text) and a few CPU, user and version helpers. Each getter first checks the
 * index against the processor count and then looks the item up in a table of which getters answer
 * it. Only then does it read the shared OS information record, refreshing memory figures or volume
 * data first where an item needs that. Text answers point into that record, a processor record or
 * static buffers in this file, so callers must not keep them across a reset or a later query.
 */
#include "os_coscfginfo.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <pwd.h>
#include <unistd.h>

#include "modulefile.h"
#include "processorid.h"
#include "threadinfo.h"
#include "verifyversion.h"
#include "os_coscfgbrand.h"
#include "os_coscfgswitch.h"
#include "os_coslog.h"
#include "os_cosstring.h"
#include "os_costhread.h"

namespace {

constexpr size_t kUserNameSize = 256;
constexpr size_t kHostNameSize = 512;
// Processes of the service's name looked at for this one.
constexpr uint32_t kServiceProcesses = 64;
const char *const kNoData = "(nodata)";
const char *const kNoProcessors = "***none***";

// Which getters answer an item.
constexpr uint8_t B = 1;
constexpr uint8_t L = 2;
constexpr uint8_t LL = 4;
constexpr uint8_t S = 8;
constexpr int32_t kItemCount = 46;
// Indexed by item number, each row holding the bits of every getter allowed for it. Item 4 is L |
// S, so InfoGetLong and InfoGetString answer it and InfoGetBool refuses it. Item 0 is answered by
// none.
constexpr uint8_t kau8Getters[kItemCount] = {
    0,      S,      S,      S,      L | S,  L | LL, L | LL, L | LL, L | LL, S,           // 0-9
    LL,     LL,     LL,     LL,     LL,     LL,     L | LL, L | LL, L | LL, B | L | LL,  // 10-19
    B | L | LL, B | L | LL, B | L | LL, B | L | LL, B | LL, B | L | LL, B | L | LL, B | L | LL, B | L | LL,
    B | L | LL,                                                                            // 20-29
    L | LL, L | LL, L | LL, S,      L | LL, L | LL, S,      S,      L | LL, L | LL,      // 30-39
    B | L | LL, S,  S,      S,      L | LL, S,                                           // 40-45
};

// The feature-flag position of each flag item, -1 for the others.
int32_t FlagPosition(int32_t a_lItem)
{
    switch (a_lItem) {
    case OS_CFGINFO_CPU_IS_FPU: return OS_CFGCPUFLAG_FPU;
    case OS_CFGINFO_CPU_IS_MMX: return OS_CFGCPUFLAG_MMX;
    case OS_CFGINFO_CPU_IS_SSE: return OS_CFGCPUFLAG_SSE;
    case OS_CFGINFO_CPU_IS_SSE2: return OS_CFGCPUFLAG_SSE2;
    case OS_CFGINFO_CPU_IS_SSE3: return OS_CFGCPUFLAG_SSE3;
    case OS_CFGINFO_CPU_IS_SSSE3: return OS_CFGCPUFLAG_SSSE3;
    case OS_CFGINFO_CPU_IS_SSE41: return OS_CFGCPUFLAG_SSE41;
    case OS_CFGINFO_CPU_IS_SSE42: return OS_CFGCPUFLAG_SSE42;
    case OS_CFGINFO_CPU_IS_SSE4A: return OS_CFGCPUFLAG_SSE4A;
    case OS_CFGINFO_CPU_IS_POPCNT: return OS_CFGCPUFLAG_POPCNT;
    case OS_CFGINFO_CPU_IS_3DNOW: return OS_CFGCPUFLAG_3DNOW;
    case OS_CFGINFO_CPU_IS_HYPERTHREADING: return OS_CFGCPUFLAG_HTT;
    default: return -1;
    }
}

bool Answers(int32_t a_lItem, uint8_t a_u8Getter)
{
    // The range test comes first, so an item outside 0 to 45 never indexes the table.
    return a_lItem >= 0 && a_lItem < kItemCount && (kau8Getters[a_lItem] & a_u8Getter) != 0;
}

// The facts made sure; false (with the count) when a_lIndex is out of range.
bool IndexInRange(int32_t a_lIndex, long *a_plCount)
{
    OsNameShort();
    *a_plCount = static_cast<long>(OsCfgOsInfoGet()->u32ProcessorCount);
    // Every item needs an index below the processor count, even one unrelated to processors, so 0
    // is the usual index. With a count of 0, every getter fails.
    return a_lIndex >= 0 && a_lIndex < *a_plCount;
}

int64_t ProcessorValue(const OsCfgProcessor &a_processor, int32_t a_lItem)
{
    int32_t lFlag = FlagPosition(a_lItem);
    // A flag byte becomes exactly 1 or 0 whatever nonzero value it holds.
    if (lFlag >= 0) {
        return a_processor.au8Flags[lFlag] != 0 ? 1 : 0;
    }
    switch (a_lItem) {
    // Unsigned 32-bit fields pass through int32_t before widening, so both numeric getters return
    // the same signed value for them.
    case OS_CFGINFO_CPU_CACHESIZE: return static_cast<int32_t>(a_processor.u32CacheSize);
    case OS_CFGINFO_CPU_FAMILY: return static_cast<int32_t>(a_processor.u32Family);
    case OS_CFGINFO_CPU_LEVEL: return static_cast<int32_t>(a_processor.u32Level);
    case OS_CFGINFO_CPU_MODEL: return static_cast<int32_t>(a_processor.u32Model);
    case OS_CFGINFO_CPU_MHZ: return a_processor.lMhz;
    case OS_CFGINFO_CPU_STEPPING: return static_cast<int32_t>(a_processor.u32Stepping);
    case OS_CFGINFO_CPU_PROCESSBITS: return static_cast<int32_t>(a_processor.u32ProcessBits);
    case OS_CFGINFO_CPU_MACHINEBITS: return static_cast<int32_t>(a_processor.u32MachineBits);
    default: return 0;
    }
}

// The numeric answer of an item; a_blLastLoad keeps the last memory load where
// the 64-bit getter measures again.
int64_t NumberOf(int32_t a_lItem, int32_t a_lIndex, bool a_blLastLoad)
{
    OsCfgOsInfo *posinfo = OsCfgOsInfoGet();
    // Available physical, virtual and page-file figures are always refreshed first. The load is
    // refreshed only when a_blLastLoad is false: InfoGetLong passes true and so returns the load
    // stored by the last refresh, while InfoGetBool and InfoGetLongLong refresh it.
    bool blMeasured = a_lItem == OS_CFGINFO_MEM_AVAILABLEPHYSICAL || a_lItem == OS_CFGINFO_MEM_AVAILABLEVIRTUAL ||
                      a_lItem == OS_CFGINFO_MEM_AVAILABLEPAGEFILE || (a_lItem == OS_CFGINFO_MEM_LOAD && !a_blLastLoad);
    if (blMeasured) {
        OsCfgMemoryRefresh();
    }
    switch (a_lItem) {
    // strtol stops at the first non-digit, so a kernel version of "5.15.0" gives 5, and one
    // starting without a digit gives 0.
    case OS_CFGINFO_OS_KERNELVERSIONSTRING: return strtol(posinfo->szKernelVersion, nullptr, 10);
    case OS_CFGINFO_OS_PLATFORM: return static_cast<int32_t>(posinfo->u32PlatformKind);
    case OS_CFGINFO_OS_ID: return posinfo->eoscfgos;
    case OS_CFGINFO_MEM_TOTALPHYSICAL: return static_cast<int64_t>(posinfo->u64TotalPhys);
    case OS_CFGINFO_MEM_AVAILABLEPHYSICAL: return static_cast<int64_t>(posinfo->u64AvailPhys);
    case OS_CFGINFO_MEM_TOTALVIRTUAL: return static_cast<int64_t>(posinfo->u64TotalVirtual);
    case OS_CFGINFO_MEM_AVAILABLEVIRTUAL: return static_cast<int64_t>(posinfo->u64AvailVirtual);
    case OS_CFGINFO_MEM_TOTALPAGEFILE: return static_cast<int64_t>(posinfo->u64TotalPageFile);
    case OS_CFGINFO_MEM_AVAILABLEPAGEFILE: return static_cast<int64_t>(posinfo->u64AvailPageFile);
    case OS_CFGINFO_MEM_LOAD: return static_cast<int32_t>(posinfo->u32MemoryLoad);
    case OS_CFGINFO_CPU_TOTAL: return static_cast<int32_t>(posinfo->u32ProcessorCount);
    case OS_CFGINFO_OS_SERVICEPACK: return static_cast<int32_t>(posinfo->u32ServicePack);
    default: break;
    }
    if (posinfo->posprocessor == nullptr) {
        return 0;
    }
    // Any item not handled above is a processor item. a_lIndex was already checked against the
    // processor count, so it selects one processor record.
    return ProcessorValue(posinfo->posprocessor[a_lIndex], a_lItem);
}

// Cached user name, filled on the first OS_USERNAME query and kept until OsCfgUserNameReset.
char s_szUserName[kUserNameSize];
bool s_blUserName = false;

// The configured service name when this process is the scanner service's
// program, run from its folder; empty otherwise. The service name is only
// the unit's name: the process is found by the program's.
void ServiceUserName(char *a_szName, size_t a_sizetName)
{
    char szPath[kUserNameSize * 2];
    if (OsPlatModuleFileName(nullptr, szPath, sizeof(szPath)) != OS_STS_SUCCESS ||
        StrIstr(szPath, "zqscannerservice") == nullptr || g_poscfg == nullptr) {
        return;
    }
    const char *pszService = g_poscfg->Get(OS_CFGSECTION_BRAND, OS_CFGTAG_SERVICENAME);
    if (pszService == nullptr || pszService[0] == '\0') {
        return;
    }
    // Unused entries stay 0, which is never a process id.
    uint64_t au64Ids[kServiceProcesses];
    // Looks for processes by the program's name, then checks whether this process's id is among
    // them.
    if (OsThreadFindProcess("zqscannerservice", 0, au64Ids, kServiceProcesses, nullptr) != OS_STS_SUCCESS) {
        return;
    }
    const uint64_t u64Self = OsPlatGetCurrentProcessId();
    if (std::find(au64Ids, au64Ids + kServiceProcesses, u64Self) != au64Ids + kServiceProcesses) {
        SStrCpy(a_szName, a_sizetName, pszService);
    }
}

void LoggedOnUserName(char *a_szName, size_t a_sizetName)
{
    struct passwd passwdUser;
    struct passwd *ppasswd = nullptr;
    char szPasswd[4096];
    // Uses the effective uid. If the lookup fails or finds no entry, a_szName is left as it was.
    if (getpwuid_r(geteuid(), &passwdUser, szPasswd, sizeof(szPasswd), &ppasswd) == 0 && ppasswd != nullptr) {
        SStrCpy(a_szName, a_sizetName, ppasswd->pw_name);
    }
}

const char *UserName()
{
    if (s_blUserName) {
        return s_szUserName;
    }
    // The flag is set before the lookups, so an empty result is cached too and is not retried
    // until OsCfgUserNameReset.
    s_blUserName = true;
    // Precedence is the WIA host, then the configured service name, then the effective user's
    // login name.
    if (IsWiaHost() != 0) {
        SStrCpy(s_szUserName, sizeof(s_szUserName), "WIA");
        return s_szUserName;
    }
    ServiceUserName(s_szUserName, sizeof(s_szUserName));
    if (s_szUserName[0] == '\0') {
        LoggedOnUserName(s_szUserName, sizeof(s_szUserName));
    }
    return s_szUserName;
}

// Only the first label: it needs no name look-up.
const char *HostName()
{
    static char s_szHostName[kHostNameSize];
    s_szHostName[0] = '\0';
    // gethostname is given one byte less than the buffer, and the last byte is written as a
    // terminator afterwards, so a truncated name still ends.
    if (gethostname(s_szHostName, sizeof(s_szHostName) - 1) != 0) {
        s_szHostName[0] = '\0';
        return s_szHostName;
    }
    s_szHostName[sizeof(s_szHostName) - 1] = '\0';
    // A name such as "scan01.local" becomes "scan01". Unlike the user name, this is recomputed and
    // logged on every call.
    char *pszDot = strchr(s_szHostName, '.');
    if (pszDot != nullptr) {
        *pszDot = '\0';
    }
    OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "OS_CFGINFO_NETWORK_HOSTNAME...........%s", s_szHostName);
    return s_szHostName;
}

const char *ProcessorText(int32_t a_lItem, int32_t a_lIndex)
{
    const OsCfgProcessor *posprocessor = OsCfgOsInfoGet()->posprocessor;
    // Returned in place of every processor text when no processor records exist.
    if (posprocessor == nullptr) {
        return kNoProcessors;
    }
    const OsCfgProcessor &processor = posprocessor[a_lIndex];
    switch (a_lItem) {
    case OS_CFGINFO_CPU_MODELSTRING: return processor.szModel;
    case OS_CFGINFO_CPU_VENDORSTRING: return processor.szVendor;
    // Any other text item reaching here yields the hypervisor vendor.
    default: return processor.szHypervisorVendor;
    }
}

const char *TextOf(int32_t a_lItem, int32_t a_lIndex)
{
    OsCfgOsInfo *posinfo = OsCfgOsInfoGet();
    switch (a_lItem) {
    case OS_CFGINFO_OS_BUILDSTRING: return posinfo->szBuild;
    case OS_CFGINFO_OS_NAMESTRING: return posinfo->szName;
    case OS_CFGINFO_OS_VERSIONSTRING: return posinfo->szVersion;
    case OS_CFGINFO_OS_KERNELVERSIONSTRING: return posinfo->szKernelVersion;
    case OS_CFGINFO_OS_USERNAME: return UserName();
    // The volume fields are filled just before they are read.
    case OS_CFGINFO_VOLUME_DEVICEID: OsCfgVolumeInfo(); return posinfo->szVolumeDeviceId;
    case OS_CFGINFO_VOLUME_SERIALNUMBER: OsCfgVolumeInfo(); return posinfo->szVolumeSerialNumber;
    case OS_CFGINFO_NETWORK_HOSTNAME: return HostName();
    case OS_CFGINFO_OS_NAMERAWSTRING: return posinfo->szNameRaw;
    default: return ProcessorText(a_lItem, a_lIndex);
    }
}

// The range and item tests the three numeric getters share.
bool NumberAnswered(const char *a_szGetter, int32_t a_lItem, int32_t a_lIndex, uint8_t a_u8Getter, bool a_blLog)
{
    long lCount = 0;
    // The index is tested before the item, so an out-of-range index is reported even for an item
    // no getter answers.
    if (!IndexInRange(a_lIndex, &lCount)) {
        if (a_blLog) {
            OS_LOG(OS_LOGLEVEL_ERROR, "COsCfg::%s: Unsupported...%ld >= %ld", a_szGetter, static_cast<long>(a_lIndex),
                   lCount);
        }
        return false;
    }
    if (!Answers(a_lItem, a_u8Getter)) {
        if (a_blLog) {
            OS_LOG(OS_LOGLEVEL_ERROR, "COsCfg::%s: Unsupported...%d", a_szGetter, a_lItem);
        }
        return false;
    }
    return true;
}

} // namespace

bool COsCfg::InfoGetBool(EOSCFGINFO a_eoscfginfo, int32_t a_lIndex, bool a_blLog)
{
    // On any refusal the result is false, which looks the same as a real false answer.
    if (!NumberAnswered("InfoGetBool", a_eoscfginfo, a_lIndex, B, a_blLog)) {
        return false;
    }
    return NumberOf(a_eoscfginfo, a_lIndex, false) != 0;
}

int32_t COsCfg::InfoGetLong(EOSCFGINFO a_eoscfginfo, int32_t a_lIndex, bool a_blLog)
{
    if (!NumberAnswered("InfoGetLong", a_eoscfginfo, a_lIndex, L, a_blLog)) {
        return 0;
    }
    // Passes true, so a memory-load query returns the stored load without measuring again.
    return static_cast<int32_t>(NumberOf(a_eoscfginfo, a_lIndex, true));
}

int64_t COsCfg::InfoGetLongLong(EOSCFGINFO a_eoscfginfo, int32_t a_lIndex, bool a_blLog)
{
    if (!NumberAnswered("InfoGetLongLong", a_eoscfginfo, a_lIndex, LL, a_blLog)) {
        return 0;
    }
    return NumberOf(a_eoscfginfo, a_lIndex, false);
}

const char *COsCfg::InfoGetString(EOSCFGINFO a_eoscfginfo, int32_t a_lIndex, bool a_blLog)
{
    long lCount = 0;
    if (!IndexInRange(a_lIndex, &lCount)) {
        if (a_blLog) {
            OS_LOG(OS_LOGLEVEL_ERROR, "COsCfg::InfoGetString: Unsupported...%d %ld >= %ld", a_eoscfginfo,
                   static_cast<long>(a_lIndex), lCount);
        }
        // Failure returns the "(nodata)" text, never null, so callers can print the result
        // directly.
        return kNoData;
    }
    if (!Answers(a_eoscfginfo, S)) {
        if (a_blLog) {
            OS_LOG(OS_LOGLEVEL_ERROR, "COsCfg::InfoGetString: Unsupported...%d", a_eoscfginfo);
        }
        return kNoData;
    }
    return TextOf(a_eoscfginfo, a_lIndex);
}

int32_t OsCfgCpuCount()
{
    long lCount = 0;
    // Testing index 0 fails only when the count is 0; that case logs and returns 0.
    if (!IndexInRange(0, &lCount)) {
        OS_LOG(OS_LOGLEVEL_ERROR, "COsCfg::InfoGetLong: Unsupported...%ld >= %ld", 0L, lCount);
        return 0;
    }
    return static_cast<int32_t>(lCount);
}

void OsCfgCpuid(uint32_t a_au32Regs[4])
{
    OsPlatCpuidRegs regs;
    // a_au32Regs works in both directions. On entry, element 0 is the leaf and element 2 the
    // subleaf; on return, the four elements hold eax, ebx, ecx and edx.
    OsPlatCpuid(a_au32Regs[0], a_au32Regs[2], &regs);
    a_au32Regs[0] = regs.u32Eax;
    a_au32Regs[1] = regs.u32Ebx;
    a_au32Regs[2] = regs.u32Ecx;
    a_au32Regs[3] = regs.u32Edx;
}

uint32_t OsCfgCpuCoresPerChip()
{
    uint32_t au32Regs[4] = {0, 0, 0, 0};
    OsCfgCpuid(au32Regs);
    // Leaf 0 returns the highest standard leaf in eax; below 4 there is no cache-topology leaf, so
    // one core is assumed.
    if (au32Regs[0] < 4) {
        return 1;
    }
    au32Regs[0] = 4;
    au32Regs[2] = 0;
    OsCfgCpuid(au32Regs);
    // Bits 4 to 0 of leaf 4, subleaf 0, give the cache type; 0 means no cache is described.
    if ((au32Regs[0] & 0x1F) == 0) {
        return 1;
    }
    // Bits 31 to 26 hold the core count minus one: eax 0x1C004121 shifts to 7, giving 8.
    return (au32Regs[0] >> 26) + 1;
}

void OsCfgUserNameReset()
{
    // The next user-name query then runs the full WIA, service and login lookup again.
    s_szUserName[0] = '\0';
    s_blUserName = false;
}

int32_t OsCfgCompareVersion(const OsVersionInfoEx *a_posversion, uint32_t a_u32TypeMask, uint64_t a_u64EqualMask,
                            uint64_t a_u64GreaterMask)
{
    // A null input logs an assert and counts as "less", the same -1 as a failed comparison.
    if (a_posversion == nullptr) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "a_posversion is null...");
        return -1;
    }
    const OsPlatVersionSystem osversion = {a_posversion->u32MajorVersion,     a_posversion->u32MinorVersion,
                                           a_posversion->u32BuildNumber,      a_posversion->u32PlatformId,
                                           a_posversion->u16ServicePackMajor, a_posversion->u16ServicePackMinor,
                                           a_posversion->u16SuiteMask,        a_posversion->u8ProductType};
    // The equal mask is tried first, so 0 wins when both masks would match; the greater mask then
    // decides between 1 and -1.
    if (OsPlatVerifyVersionInfo(&osversion, a_u32TypeMask, a_u64EqualMask)) {
        return 0;
    }
    return OsPlatVerifyVersionInfo(&osversion, a_u32TypeMask, a_u64GreaterMask) ? 1 : -1;
}
