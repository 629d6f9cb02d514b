// Process memory in the shape of the process-status interface
// (GetProcessMemoryInfo) and of the stack region a memory query would show,
// answered from getrusage, /proc/self/status and pthread_getattr_np.
#pragma once

#include <cstdint>

#include "os_types.h"

struct OsPlatProcessMemoryCounters {
    uint32_t u32PageFaultCount;     // minor and major faults
    uint64_t u64PeakWorkingSetSize; // bytes, peak resident size
    uint64_t u64WorkingSetSize;     // bytes, resident size
    uint64_t u64PagefileUsage;      // bytes, virtual size
    uint64_t u64PeakPagefileUsage;  // bytes, peak virtual size
};

// OS_STS_FAIL (and the record zeroed) when the counters cannot be read.
EOSSTS OsPlatGetProcessMemoryInfo(OsPlatProcessMemoryCounters *a_posprocessmemorycounters);

// The calling thread's stack size in bytes; 0 when it cannot be had.
uint64_t OsPlatGetThreadStackSize();

// The number behind "a_szKey:" in a /proc text file such as /proc/meminfo;
// only the file's first 16 KiB are read. OS_STS_NOTFOUND without that key.
EOSSTS OsPlatProcReadNumber(const char *a_szPath, const char *a_szKey, uint64_t *a_pu64Value);

// The number of the first line "a_szKey<blanks>:<blanks>number" of a /proc
// text; false without such a line. A number too large for 64 bits is the
// largest.
bool OsPlatProcFindNumber(const char *a_szText, const char *a_szKey, uint64_t *a_pu64Value);
