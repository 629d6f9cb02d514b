// The configuration's machine facts by item number: four getters of COsCfg
// (os_coscfg.h), one per result type, answered from the operating-system
// facts (os_coscfgbrand.h), and the processor probe helpers.
#pragma once

#include <cstdint>

#include "os_coscfg.h"
#include "os_cosversion.h"

enum EOSCFGINFO : int32_t {
    OS_CFGINFO_OS_BUILDSTRING = 1,
    OS_CFGINFO_OS_NAMESTRING = 2,
    OS_CFGINFO_OS_VERSIONSTRING = 3,
    OS_CFGINFO_OS_KERNELVERSIONSTRING = 4,
    OS_CFGINFO_OS_PLATFORM = 7,
    OS_CFGINFO_OS_ID = 8,
    OS_CFGINFO_OS_USERNAME = 9,
    OS_CFGINFO_MEM_TOTALPHYSICAL = 10,
    OS_CFGINFO_MEM_AVAILABLEPHYSICAL = 11,
    OS_CFGINFO_MEM_TOTALVIRTUAL = 12,
    OS_CFGINFO_MEM_AVAILABLEVIRTUAL = 13,
    OS_CFGINFO_MEM_TOTALPAGEFILE = 14,
    OS_CFGINFO_MEM_AVAILABLEPAGEFILE = 15,
    OS_CFGINFO_MEM_LOAD = 16,
    OS_CFGINFO_CPU_CACHESIZE = 17,
    OS_CFGINFO_CPU_FAMILY = 18,
    OS_CFGINFO_CPU_IS_FPU = 19,
    OS_CFGINFO_CPU_IS_MMX = 20,
    OS_CFGINFO_CPU_IS_SSE = 21,
    OS_CFGINFO_CPU_IS_SSE2 = 22,
    OS_CFGINFO_CPU_IS_SSE3 = 23,
    OS_CFGINFO_CPU_IS_SSSE3 = 24,
    OS_CFGINFO_CPU_IS_SSE41 = 25,
    OS_CFGINFO_CPU_IS_SSE42 = 26,
    OS_CFGINFO_CPU_IS_SSE4A = 27,
    OS_CFGINFO_CPU_IS_POPCNT = 28,
    OS_CFGINFO_CPU_IS_3DNOW = 29,
    OS_CFGINFO_CPU_LEVEL = 30,
    OS_CFGINFO_CPU_MODEL = 31,
    OS_CFGINFO_CPU_MHZ = 32,
    OS_CFGINFO_CPU_MODELSTRING = 33,
    OS_CFGINFO_CPU_STEPPING = 34,
    OS_CFGINFO_CPU_TOTAL = 35,
    OS_CFGINFO_CPU_VENDORSTRING = 36,
    OS_CFGINFO_CPU_HYPERVENDORSTRING = 37,
    OS_CFGINFO_CPU_PROCESSBITS = 38,
    OS_CFGINFO_CPU_MACHINEBITS = 39,
    OS_CFGINFO_CPU_IS_HYPERTHREADING = 40,
    OS_CFGINFO_VOLUME_DEVICEID = 41,
    OS_CFGINFO_VOLUME_SERIALNUMBER = 42,
    OS_CFGINFO_NETWORK_HOSTNAME = 43,
    OS_CFGINFO_OS_SERVICEPACK = 44,
    OS_CFGINFO_OS_NAMERAWSTRING = 45,
};

// Runs CPUID with a_au32Regs[0] as leaf and a_au32Regs[2] as sub-leaf and
// stores EAX, EBX, ECX, EDX back; all zero where the leaf is absent (and on
// machines without the instruction).
void OsCfgCpuid(uint32_t a_au32Regs[4]);
// Cores per chip from leaf 4; 1 without it or without a cache there.
uint32_t OsCfgCpuCoresPerChip();

// The processor count once the facts are gathered; 0, logged, without any.
int32_t OsCfgCpuCount();

// The services' stop: the user name is looked up again on its next use.
void OsCfgUserNameReset();

// The system's version against a_posversion over the fields of
// a_u32TypeMask (VerifyVersionInfoA): 0 when it meets the conditions of
// a_u64EqualMask, else 1 when it meets those of a_u64GreaterMask, else -1.
// Major, minor and the service pack compare as one version.
int32_t OsCfgCompareVersion(const OsVersionInfoEx *a_posversion, uint32_t a_u32TypeMask, uint64_t a_u64EqualMask,
                            uint64_t a_u64GreaterMask);
