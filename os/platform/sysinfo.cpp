/*
 * Answers Windows-shaped machine queries from Linux sources. uname gives the architecture and
 * kernel width, and sysconf gives the page size and the online processor count. /proc/cpuinfo
 * gives the x86 family, model and stepping, and sysinfo with /proc/meminfo gives the memory
 * figures. Each public call fills a local record and copies it to the caller only at the end, so
 * the caller never sees a half-filled record.
 */
#include "sysinfo.h"

#include <cerrno>
#include <cstring>
#include <sched.h>
#include <sys/resource.h>
#include <sys/sysinfo.h>
#include <sys/utsname.h>
#include <unistd.h>

#include "lasterror.h"
#include "procmem.h"

namespace {

// Windows' processor type numbers.
constexpr uint32_t U32_PROCESSOR_AMD_X8664 = 8664;
constexpr uint32_t U32_PROCESSOR_INTEL_PENTIUM = 586;

// Windows' figure, kept so that sizes rounded to it match the other edition.
constexpr uint32_t U32_ALLOCATION_GRANULARITY = 65536;

// Turns a processor count into a mask of that many low bits, so 4 gives 0xF. Zero or a negative
// count, such as sysconf's -1 on failure, gives 0. A count of 64 or more gives all ones, because
// shifting a 64-bit one by 64 is undefined in C++.
uint64_t MaskOfCount(long a_lCount)
{
    if (a_lCount <= 0) {
        return 0;
    }
    return a_lCount >= 64 ? ~0ULL : (1ULL << a_lCount) - 1;
}

EOSPLATARCH ArchitectureOf(const char *a_szMachine)
{
    if (strcmp(a_szMachine, "x86_64") == 0) {
        return OS_PLATARCH_AMD64;
    }
    // Takes any four-character "i?86", such as i386 or i686; the second character is not checked.
    if (strlen(a_szMachine) == 4 && a_szMachine[0] == 'i' && strcmp(a_szMachine + 2, "86") == 0) {
        return OS_PLATARCH_INTEL;
    }
    if (strcmp(a_szMachine, "aarch64") == 0) {
        return OS_PLATARCH_ARM64;
    }
    // 32-bit names such as armv7l land here; "aarch64" does not start with "arm".
    if (strncmp(a_szMachine, "arm", 3) == 0) {
        return OS_PLATARCH_ARM;
    }
    return OS_PLATARCH_UNKNOWN;
}

// Family, model and stepping of the first processor, as Windows reports
// them for x86.
void ReadX86Identity(OsPlatSystemInfo *a_possysteminfo)
{
    uint64_t u64Family = 0;
    uint64_t u64Model = 0;
    uint64_t u64Stepping = 0;
    OsPlatProcReadNumber("/proc/cpuinfo", "cpu family", &u64Family);
    OsPlatProcReadNumber("/proc/cpuinfo", "model", &u64Model);
    OsPlatProcReadNumber("/proc/cpuinfo", "stepping", &u64Stepping);
    a_possysteminfo->u16ProcessorLevel = static_cast<uint16_t>(u64Family);
    // Packs the model into the high byte and the stepping into the low byte: model 158 with
    // stepping 10 gives 0x9E0A.
    a_possysteminfo->u16ProcessorRevision = static_cast<uint16_t>(((u64Model & 0xFF) << 8) | (u64Stepping & 0xFF));
}

uint64_t UserAddressSpace()
{
    struct rlimit rlimitAs;
    // A finite soft RLIMIT_AS caps what the process can map, so it is reported instead of the
    // address-space end.
    if (getrlimit(RLIMIT_AS, &rlimitAs) == 0 && rlimitAs.rlim_cur != RLIM_INFINITY) {
        return static_cast<uint64_t>(rlimitAs.rlim_cur);
    }
    return OsPlatUserAddressEnd();
}

} // namespace

void OsPlatGetSystemInfo(OsPlatSystemInfo *a_possysteminfo)
{
    if (a_possysteminfo == nullptr) {
        return;
    }
    OsPlatSystemInfo systeminfo = {};
    struct utsname utsnameSelf;
    systeminfo.u16ProcessorArchitecture =
        uname(&utsnameSelf) == 0 ? ArchitectureOf(utsnameSelf.machine) : OS_PLATARCH_UNKNOWN;
    systeminfo.u32PageSize = static_cast<uint32_t>(sysconf(_SC_PAGESIZE));
    systeminfo.u32AllocationGranularity = U32_ALLOCATION_GRANULARITY;
    long lOnline = sysconf(_SC_NPROCESSORS_ONLN);
    // The count falls back to 1 when sysconf fails, but the mask from the same failed value stays
    // 0.
    systeminfo.u32NumberOfProcessors = lOnline > 0 ? static_cast<uint32_t>(lOnline) : 1;
    systeminfo.u64ActiveProcessorMask = MaskOfCount(lOnline);
    if (systeminfo.u16ProcessorArchitecture == OS_PLATARCH_AMD64) {
        systeminfo.u32ProcessorType = U32_PROCESSOR_AMD_X8664;
        ReadX86Identity(&systeminfo);
    } else if (systeminfo.u16ProcessorArchitecture == OS_PLATARCH_INTEL) {
        systeminfo.u32ProcessorType = U32_PROCESSOR_INTEL_PENTIUM;
        ReadX86Identity(&systeminfo);
    }
    *a_possysteminfo = systeminfo;
}

EOSSTS OsPlatGlobalMemoryStatus(OsPlatMemoryStatus *a_posmemorystatus)
{
    if (a_posmemorystatus == nullptr) {
        return OS_STS_BADARG;
    }
    *a_posmemorystatus = {};
    struct sysinfo sysinfoNow;
    if (sysinfo(&sysinfoNow) != 0) {
        OsPlatStsFromErrno(errno);
        return OS_STS_FAIL;
    }
    // sysinfo counts memory in units of mem_unit bytes, and a unit of 0 is treated as 1.
    uint64_t u64Unit = sysinfoNow.mem_unit != 0 ? sysinfoNow.mem_unit : 1;
    OsPlatMemoryStatus memorystatus = {};
    memorystatus.u64TotalPhys = static_cast<uint64_t>(sysinfoNow.totalram) * u64Unit;
    uint64_t u64AvailKb = 0;
    // MemAvailable is in kB and includes reclaimable cache. Without it, free plus buffer memory is
    // the estimate.
    if (OsPlatProcReadNumber("/proc/meminfo", "MemAvailable", &u64AvailKb) == OS_STS_SUCCESS) {
        memorystatus.u64AvailPhys = u64AvailKb * 1024;
    } else {
        memorystatus.u64AvailPhys = static_cast<uint64_t>(sysinfoNow.freeram + sysinfoNow.bufferram) * u64Unit;
    }
    // The two figures come from different sources, so available memory is capped at the total;
    // this keeps the load subtraction below from wrapping.
    if (memorystatus.u64AvailPhys > memorystatus.u64TotalPhys) {
        memorystatus.u64AvailPhys = memorystatus.u64TotalPhys;
    }
    uint64_t u64Swap = static_cast<uint64_t>(sysinfoNow.totalswap) * u64Unit;
    memorystatus.u64TotalPageFile = memorystatus.u64TotalPhys + u64Swap;
    memorystatus.u64AvailPageFile = memorystatus.u64AvailPhys + static_cast<uint64_t>(sysinfoNow.freeswap) * u64Unit;
    if (memorystatus.u64TotalPhys != 0) {
        // The load is the percent of physical memory not available: 8 GiB total with 2 GiB
        // available gives 75.
        memorystatus.u32MemoryLoad = static_cast<uint32_t>(
            (memorystatus.u64TotalPhys - memorystatus.u64AvailPhys) * 100 / memorystatus.u64TotalPhys);
    }
    memorystatus.u64TotalVirtual = UserAddressSpace();
    OsPlatProcessMemoryCounters counters;
    // Virtual space in use is taken as the process's page-file usage, or 0 when that can't be
    // read. Available virtual space is floored at 0.
    uint64_t u64Used = OsPlatGetProcessMemoryInfo(&counters) == OS_STS_SUCCESS ? counters.u64PagefileUsage : 0;
    memorystatus.u64AvailVirtual = u64Used < memorystatus.u64TotalVirtual ? memorystatus.u64TotalVirtual - u64Used : 0;
    *a_posmemorystatus = memorystatus;
    return OS_STS_SUCCESS;
}

EOSSTS OsPlatGetProcessAffinityMask(uint64_t *a_pu64ProcessMask, uint64_t *a_pu64SystemMask)
{
    if (a_pu64ProcessMask == nullptr || a_pu64SystemMask == nullptr) {
        return OS_STS_BADARG;
    }
    cpu_set_t cpuset;
    CPU_ZERO(&cpuset);
    if (sched_getaffinity(0, sizeof(cpuset), &cpuset) != 0) {
        OsPlatStsFromErrno(errno);
        return OS_STS_FAIL;
    }
    uint64_t u64Process = 0;
    // Only processors 0 to 63 fit in the mask; higher ones in the set are dropped.
    for (int i = 0; i < 64; ++i) {
        if (CPU_ISSET(i, &cpuset)) {
            u64Process |= 1ULL << i;
        }
    }
    *a_pu64ProcessMask = u64Process;
    *a_pu64SystemMask = MaskOfCount(sysconf(_SC_NPROCESSORS_ONLN));
    return OS_STS_SUCCESS;
}

uint32_t OsPlatGetProcessBits()
{
    return static_cast<uint32_t>(sizeof(void *) * 8);
}

uint32_t OsPlatGetMachineBits()
{
    struct utsname utsnameSelf;
    if (uname(&utsnameSelf) != 0) {
        return OsPlatGetProcessBits();
    }
    // x86_64, aarch64 and ppc64le contain "64"; i686 and armv7l do not, so they give 32.
    return strstr(utsnameSelf.machine, "64") != nullptr ? 64 : 32;
}
