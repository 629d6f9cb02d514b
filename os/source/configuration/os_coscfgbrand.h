// The brand record and the operating-system facts.
//
// The brand record names the company and product the services run for: the
// "BRAND" resource of the services' module, a small XML text, which the
// environment variable "ZVS_COMPANYNAMESHORT" overrides. It decides the
// brand folder name below every data root.
//
// The operating-system facts are gathered once per process by OsNameShort
// and live until the services stop. On Linux the version answers are those
// of the version query's stand-in (the newest Windows), the processor facts
// come from CPUID and the memory figures from /proc.
#pragma once

#include <cstddef>
#include <cstdint>

#include "os_cosversion.h"
#include "os_types.h"

enum EOSCFGOS : int32_t {
    OS_CFGOS_WINXX = 1,
    OS_CFGOS_WINNT = 6,
    OS_CFGOS_WIN2K = 7,
    OS_CFGOS_WINXP = 8,
    OS_CFGOS_WINVISTA = 10,
    OS_CFGOS_WIN2008 = 11,
    OS_CFGOS_WIN7 = 12,
    OS_CFGOS_WIN2008R2 = 13,
    OS_CFGOS_WIN8 = 14,
    OS_CFGOS_WIN2012 = 15,
    OS_CFGOS_WIN81 = 16,
    OS_CFGOS_WIN2012R2 = 17,
    OS_CFGOS_WIN10 = 18,
};

constexpr size_t OS_CFG_BRANDTEXTSIZE = 128;
constexpr size_t OS_CFG_BRANDLONGSIZE = 512;
constexpr char OS_CFG_ROOTDIRECTORYDEFAULT[] = "zvs_zorva";

// The brand members of a configuration; each starts empty.
struct OsCfgBrand {
    char m_szRootDirectory[OS_CFG_BRANDLONGSIZE];
    char m_szCompanyName[OS_CFG_BRANDTEXTSIZE];
    char m_szCompanyNameShort[OS_CFG_BRANDTEXTSIZE];
    char m_szCopyright[OS_CFG_BRANDLONGSIZE];
    char m_szProductFamily[OS_CFG_BRANDTEXTSIZE];
    char m_szProductName[OS_CFG_BRANDTEXTSIZE];
    char m_szUrlCompany[OS_CFG_BRANDLONGSIZE];
    char m_szUrlSupport[OS_CFG_BRANDLONGSIZE];
    char m_szUrlSupportModel[OS_CFG_BRANDLONGSIZE];
    char m_szMacMfgIdentity[OS_CFG_BRANDLONGSIZE];
    char m_szServiceName[OS_CFG_BRANDTEXTSIZE];
};

// Reads the "BRAND" resource of the services' module into a_szBrand,
// terminated and cut to a_sizetBrand - 1 bytes. False, with the buffer
// untouched, when there is none.
bool OsCfgBrandResourceRead(char *a_szBrand, size_t a_sizetBrand);
// The copy it makes of the resource's bytes; a null record gives the
// empty text.
void OsCfgBrandRecordCopy(const void *a_pvData, size_t a_sizetData, char *a_szBrand, size_t a_sizetBrand);

// Takes the elements of a brand record into the members and derives the
// service name; a null record (no resource) only sets the default folder.
void OsCfgBrandApply(OsCfgBrand *a_poscfgbrand, const char *a_szRecord);

// True for a name that stays one folder below a root: not empty, no '/'
// or '\', not "." or "..".
bool OsCfgBrandFolderValid(const char *a_szName);

constexpr size_t OS_CFG_OSNAMESIZE = 512;
constexpr size_t OS_CFG_OSVERSIONSIZE = 64;
constexpr size_t OS_CFG_OSBUILDSIZE = 128;
constexpr size_t OS_CFG_VOLUMESIZE = 128;
constexpr size_t OS_CFG_CPUFLAGS = 36;

// Positions of the processor feature flags.
enum EOSCFGCPUFLAG : int32_t {
    OS_CFGCPUFLAG_FPU = 0,
    OS_CFGCPUFLAG_MMX = 21,
    OS_CFGCPUFLAG_SSE = 23,
    OS_CFGCPUFLAG_SSE2 = 24,
    OS_CFGCPUFLAG_SSE3 = 25,
    OS_CFGCPUFLAG_SSSE3 = 26,
    OS_CFGCPUFLAG_SSE41 = 27,
    OS_CFGCPUFLAG_SSE42 = 28,
    OS_CFGCPUFLAG_SSE4A = 29,
    OS_CFGCPUFLAG_3DNOW = 30,
    OS_CFGCPUFLAG_POPCNT = 31,
    OS_CFGCPUFLAG_SS = 32,
    OS_CFGCPUFLAG_HTT = 33,
};

struct OsCfgProcessor {
    int32_t lIndex;
    char szVendor[64];
    char szHypervisorVendor[16];
    uint32_t u32Family;
    uint32_t u32Model;
    char szModel[64];
    uint32_t u32Stepping;
    int32_t lMhz;
    uint32_t u32CacheSize;
    uint32_t u32Level;
    uint32_t u32ProcessBits;
    uint32_t u32MachineBits;
    uint8_t au8Flags[OS_CFG_CPUFLAGS];
};

struct OsCfgOsInfo {
    uint8_t blGathered;
    uint32_t u32PlatformKind;
    EOSCFGOS eoscfgos;
    uint32_t u32ServicePack;
    char szName[OS_CFG_OSNAMESIZE];
    char szNameRaw[OS_CFG_OSNAMESIZE];
    char szVersion[OS_CFG_OSVERSIONSIZE];
    char szKernelVersion[OS_CFG_OSVERSIONSIZE];
    char szBuild[OS_CFG_OSBUILDSIZE];
    uint32_t u32MemoryLoad;
    uint64_t u64TotalPhys;
    uint64_t u64AvailPhys;
    uint64_t u64TotalPageFile;
    uint64_t u64AvailPageFile;
    uint64_t u64TotalVirtual;
    uint64_t u64AvailVirtual;
    uint32_t u32ProcessorCount;
    // Null once the configuration has gone, while the count stays.
    OsCfgProcessor *posprocessor;
    // Set while the volume texts are not yet worked out.
    uint8_t blVolumeUnknown = 1;
    char szVolumeDeviceId[OS_CFG_VOLUMESIZE];
    char szVolumeSerialNumber[OS_CFG_VOLUMESIZE];
};

// The process-wide facts; never null.
OsCfgOsInfo *OsCfgOsInfoGet();

// Gathers the facts on the first call after start or reset.
void OsNameShort();
// Measures the memory figures again; the memory load.
uint32_t OsCfgMemoryRefresh();
// Works out the system volume's texts once.
void OsCfgVolumeInfo();

// The configuration's end: frees the processor records, the count stays.
void OsCfgProcessorsFree();
// The services' stop: clears every fact and sets both flags back.
void OsCfgOsInfoReset();

// The id and short name of a version record (the table of EOSCFGOS).
EOSCFGOS OsCfgOsIdentify(const OsVersionInfoEx *a_posversion, char *a_szName, size_t a_sizetName);

// Probes the calling processor into a zeroed record (index 0, MHz 0).
void OsCfgProcessorProbe(OsCfgProcessor *a_poscfgprocessor);
