// The machine facts of the operating-system identification: the memory
// figures in the shape of GlobalMemoryStatusEx, the system volume's
// identity and the kernel's name, from getrlimit, /proc, statvfs and uname.
#pragma once

#include <cstddef>
#include <cstdint>

#include "os_types.h"

struct OsPlatMemoryFigures {
    uint32_t u32MemoryLoad; // percent of MemTotal that is not available
    uint64_t u64TotalPhys;
    uint64_t u64AvailPhys;
    uint64_t u64TotalPageFile; // CommitLimit
    uint64_t u64AvailPageFile; // CommitLimit - Committed_AS, never below 0
    uint64_t u64TotalVirtual;  // the process's address space (RLIMIT_AS when set)
    uint64_t u64AvailVirtual;  // that space less VmSize
};

// OS_STS_FAIL, with the record zero, when /proc/meminfo cannot be read.
EOSSTS OsPlatMemoryFiguresRead(OsPlatMemoryFigures *a_posplatmemoryfigures);

// Parses a /proc/meminfo text and a /proc/self/status text (either may be
// null) into the figures, the address space being a_u64AddressSpace.
void OsPlatMemoryFiguresParse(const char *a_szMeminfo, const char *a_szStatus, uint64_t a_u64AddressSpace,
                              OsPlatMemoryFigures *a_posplatmemoryfigures);

// The low 32 bits of the file-system id of a_szPath; 0 when it cannot be had.
uint32_t OsPlatVolumeSerial(const char *a_szPath);

// The kernel's name and release, blank-separated ("Linux 6.1.0-18-amd64"):
// the version record answers as Windows, so this is what tells which system
// ran. False, with the text empty, when uname fails or the text does not fit.
bool OsPlatKernelName(char *a_szName, size_t a_sizetName);
