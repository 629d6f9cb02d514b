// Machine facts in the shape of Windows' system information calls
// (GetSystemInfo, GlobalMemoryStatusEx, GetProcessAffinityMask), answered
// from sysconf, uname, sched_getaffinity and /proc.
#pragma once

#include <cstdint>

#include "os_types.h"

// Windows' processor architecture numbers.
enum EOSPLATARCH : uint16_t {
    OS_PLATARCH_INTEL = 0,
    OS_PLATARCH_ARM = 5,
    OS_PLATARCH_AMD64 = 9,
    OS_PLATARCH_ARM64 = 12,
    OS_PLATARCH_UNKNOWN = 0xFFFF,
};

struct OsPlatSystemInfo {
    uint16_t u16ProcessorArchitecture; // EOSPLATARCH
    uint32_t u32PageSize;
    uint32_t u32AllocationGranularity; // 65,536, as on Windows: views start on it
    uint64_t u64ActiveProcessorMask;   // the online processors, cut to the first 64
    uint32_t u32NumberOfProcessors;
    uint32_t u32ProcessorType;         // 8664 on x86-64, 586 on x86, else 0
    uint16_t u16ProcessorLevel;        // x86 family, else 0
    uint16_t u16ProcessorRevision;     // x86 model << 8 | stepping, else 0
};

struct OsPlatMemoryStatus {
    uint32_t u32MemoryLoad; // percent of physical memory in use
    uint64_t u64TotalPhys;
    uint64_t u64AvailPhys;
    uint64_t u64TotalPageFile; // commit limit: physical memory and swap
    uint64_t u64AvailPageFile;
    uint64_t u64TotalVirtual;  // the process's user address space
    uint64_t u64AvailVirtual;
};

void OsPlatGetSystemInfo(OsPlatSystemInfo *a_possysteminfo);

// OS_STS_FAIL (and the record zeroed) when the kernel's figures cannot be read.
EOSSTS OsPlatGlobalMemoryStatus(OsPlatMemoryStatus *a_posmemorystatus);

// The process's processor mask and the mask of every online processor, each
// cut to the first 64 processors.
EOSSTS OsPlatGetProcessAffinityMask(uint64_t *a_pu64ProcessMask, uint64_t *a_pu64SystemMask);

// 32 or 64: the width of this process and of the machine's kernel.
uint32_t OsPlatGetProcessBits();
uint32_t OsPlatGetMachineBits();
