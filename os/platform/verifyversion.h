// Stand-in for VerifyVersionInfoA. Linux has no Windows version, so the
// system answers as the newest one of the system's tables: Windows 10, a
// workstation without service pack, one fixed build. Every version answer
// of the library comes from this one record, so they all agree. A test may
// put another record in its place.
#pragma once

#include <cstdint>

#include "os_types.h"

// Field bits, as the type mask of VerifyVersionInfoA names them.
constexpr uint32_t OS_PLAT_VER_MINORVERSION = 0x01;
constexpr uint32_t OS_PLAT_VER_MAJORVERSION = 0x02;
constexpr uint32_t OS_PLAT_VER_BUILDNUMBER = 0x04;
constexpr uint32_t OS_PLAT_VER_PLATFORMID = 0x08;
constexpr uint32_t OS_PLAT_VER_SERVICEPACKMINOR = 0x10;
constexpr uint32_t OS_PLAT_VER_SERVICEPACKMAJOR = 0x20;
constexpr uint32_t OS_PLAT_VER_SUITENAME = 0x40;
constexpr uint32_t OS_PLAT_VER_PRODUCT_TYPE = 0x80;

// Conditions.
constexpr uint8_t OS_PLAT_VER_EQUAL = 1;
constexpr uint8_t OS_PLAT_VER_GREATER = 2;
constexpr uint8_t OS_PLAT_VER_GREATER_EQUAL = 3;
constexpr uint8_t OS_PLAT_VER_LESS = 4;
constexpr uint8_t OS_PLAT_VER_LESS_EQUAL = 5;
// For the suite mask only: every bit asked for is set, or any of them is.
constexpr uint8_t OS_PLAT_VER_AND = 6;
constexpr uint8_t OS_PLAT_VER_OR = 7;

// The record the system's version is.
struct OsPlatVersionSystem {
    uint32_t u32MajorVersion;
    uint32_t u32MinorVersion;
    uint32_t u32BuildNumber;
    uint32_t u32PlatformId;
    uint16_t u16ServicePackMajor;
    uint16_t u16ServicePackMinor;
    uint16_t u16SuiteMask;
    uint8_t u8ProductType;
};

// Platform id 2 (NT), 10.0, build 19045, no service pack, product type 1.
constexpr OsPlatVersionSystem OS_PLAT_VERSION_DEFAULT = {10, 0, 19045, 2, 0, 0, 0, 1};

// True when the system's field a_u32Type meets a_u8Condition against
// a_u32Value: equal to it, or greater than it. False for a mask that is not
// one field or an unknown condition.
bool OsPlatVerifyVersion(uint32_t a_u32Type, uint32_t a_u32Value, uint8_t a_u8Condition);

// VerSetConditionMask: a_u8Condition stored for every field of a_u32Type,
// 3 bits at 3 x the field's bit index.
uint64_t OsPlatVerSetConditionMask(uint64_t a_u64ConditionMask, uint32_t a_u32Type, uint8_t a_u8Condition);

// VerifyVersionInfoA: true when the system's record meets a_posversion in
// every field of a_u32TypeMask, each under its own condition of
// a_u64ConditionMask. Major, minor, service-pack major and minor are one
// version compared in that order: the first of them that differs decides
// under its condition, an equal one passes on to the next. Build, platform,
// suite and product type are tested on their own. False for an empty mask,
// a field without a condition, or a condition that does not fit the field
// (AND and OR fit the suite mask only, which takes nothing else).
bool OsPlatVerifyVersionInfo(const OsPlatVersionSystem *a_posversion, uint32_t a_u32TypeMask,
                             uint64_t a_u64ConditionMask);

// Puts a_posversion in place of the fixed record; null brings the fixed
// record back. For tests; not synchronised with the queries.
void OsPlatVersionSetSystem(const OsPlatVersionSystem *a_posversion);

// True while the fixed record is in force.
bool OsPlatVersionIsDefault();
