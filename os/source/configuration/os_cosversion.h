// The Windows version query. It fills the version record field by field,
// bisecting each one with "equal" and "greater" questions to the platform's
// version stand-in, and may then take the true version, build and release
// from the registry. On Linux the stand-in answers a fixed Windows 10 record
// (no Windows version exists here), so every version answer agrees.
#pragma once

#include <cstdint>

#include "os_types.h"

// The Windows OSVERSIONINFOEXA record, 156 bytes.
struct OsVersionInfoEx {
    uint32_t u32OSVersionInfoSize;
    uint32_t u32MajorVersion;
    uint32_t u32MinorVersion;
    uint32_t u32BuildNumber;
    uint32_t u32PlatformId;
    char szCSDVersion[128];
    uint16_t u16ServicePackMajor;
    uint16_t u16ServicePackMinor;
    uint16_t u16SuiteMask;
    uint8_t u8ProductType;
    uint8_t u8Reserved;
};
static_assert(sizeof(OsVersionInfoEx) == 156, "OsVersionInfoEx is 156 bytes");

// The values of "SOFTWARE\Microsoft\Windows NT\CurrentVersion" the query
// reads; a flag tells whether the value is present.
struct OsCfgVersionRegistry {
    bool blMajor;
    uint32_t u32CurrentMajorVersionNumber;
    bool blMinor;
    uint32_t u32CurrentMinorVersionNumber;
    bool blBuild;
    char szCurrentBuildNumber[128];
    bool blProductName;
    char szProductName[128];
    bool blReleaseId;
    char szReleaseId[128];
};

// Fills the record (zeroed first, size 156); with a_blRegistry, a version
// above 6.1 is then corrected from the registry. True when every field was
// found; the probes stop at the first field not found, and the record keeps
// what they found until then.
bool OsCfgGetVersionEx(OsVersionInfoEx *a_posversion, bool a_blRegistry);

// The registry's corrections, applied to a probed record: the major version
// when present, and for a major above 9 the minor, the build, the product
// name and the release as the service-pack text and numbers.
void OsCfgVersionApplyRegistry(OsVersionInfoEx *a_posversion, const OsCfgVersionRegistry *a_poscfgversionregistry);

// Opens the version key of the read-only registry store and reads the values
// into the record (zeroed first); false when the key cannot be opened.
bool OsCfgVersionRegistryRead(OsCfgVersionRegistry *a_poscfgversionregistry);
