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

// The end of the user address space: every page of the process lies below
// it, whatever limit is set on the space's size.
uint64_t OsPlatUserAddressEnd();

// Working-set entries in the shape the process-status interface gives them:
// a resident page's address, with flags in the low 12 bits. The low 5 bits
// are the page's protection in Windows' numbering, 0x100 marks a shared page.
constexpr uint64_t OS_PLATWS_PAGEMASK = ~uint64_t{0xFFF};
constexpr uint64_t OS_PLATWS_PROTECTIONMASK = 0x1F;
constexpr uint64_t OS_PLATWS_SHARED = 0x100;

enum EOSPLATWSPROTECTION : uint32_t {
    OS_PLATWS_READONLY = 1,
    OS_PLATWS_EXECUTE = 2,
    OS_PLATWS_EXECUTEREAD = 3,
    OS_PLATWS_READWRITE = 4,
    OS_PLATWS_COPYONWRITE = 5,
    OS_PLATWS_EXECUTEREADWRITE = 6,
    OS_PLATWS_EXECUTEWRITECOPY = 7,
    OS_PLATWS_GUARD = 0x11,
};

// The resident pages below a_u64Limit as the kernel counts them (Rss), a
// cheap estimate of what OsPlatQueryWorkingSet finds. OS_STS_FAIL when the
// process's maps cannot be read.
EOSSTS OsPlatWorkingSetCount(uint64_t a_u64Limit, size_t *a_psizetCount);

// The resident pages below a_u64Limit in address order: up to a_sizetRoom
// entries into a_pu64Entry and the count of all found into *a_psizetCount.
// Regions with nothing resident, [vsyscall] and reservations of a terabyte
// or more mapped without reserving memory (a sanitizer's shadow) are
// skipped. OS_STS_FAIL when the process's maps cannot be read.
EOSSTS OsPlatQueryWorkingSet(uint64_t a_u64Limit, uint64_t *a_pu64Entry, size_t a_sizetRoom,
                             size_t *a_psizetCount);

// One loaded module: where its image starts, the extent of its loaded
// segments and its file (the program's own from /proc/self/exe).
struct OsPlatModuleInfo {
    uint64_t u64Base;
    uint64_t u64Size;
    char szPath[4096];
};

// Up to a_sizetRoom modules of the process into a_posmoduleinfo, in the
// loader's order, and the count of all into *a_psizetCount.
EOSSTS OsPlatEnumProcessModules(OsPlatModuleInfo *a_posmoduleinfo, size_t a_sizetRoom, size_t *a_psizetCount);

// Stand-in for flushing every drive's buffers: every file system is synced.
void OsPlatFlushAllVolumes();

// Stand-in for trimming the working set: free heap goes back to the system.
void OsPlatTrimWorkingSet();
