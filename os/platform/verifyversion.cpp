/*
 * Answers version queries against one process-wide record, s_osversion, which starts as the fixed
 * default and is swapped by OsPlatVersionSetSystem. OsPlatVerSetConditionMask packs a 3-bit
 * condition per field bit into a 64-bit mask, and ConditionOf reads it back per field.
 * OsPlatVerifyVersionInfo tests build, platform, suite and product type one at a time through
 * FieldMet, then hands the four version fields to VersionMet as one ordered comparison.
 * OsPlatVerifyVersion checks a single field and takes only equal or greater. The record is read
 * and written without a lock.
 */
#include "verifyversion.h"

#include <bit>
#include <initializer_list>

namespace {

OsPlatVersionSystem s_osversion = OS_PLAT_VERSION_DEFAULT;
// True only after a null OsPlatVersionSetSystem or at start; passing a record equal to the default
// still clears it.
bool s_blDefault = true;

bool FieldOf(const OsPlatVersionSystem &a_osversion, uint32_t a_u32Type, uint32_t *a_pu32Value)
{
    // Matches exact single bits only, so a mask of two fields such as 0x03 is refused and leaves
    // the output untouched.
    switch (a_u32Type) {
    case OS_PLAT_VER_MINORVERSION:
        *a_pu32Value = a_osversion.u32MinorVersion;
        return true;
    case OS_PLAT_VER_MAJORVERSION:
        *a_pu32Value = a_osversion.u32MajorVersion;
        return true;
    case OS_PLAT_VER_BUILDNUMBER:
        *a_pu32Value = a_osversion.u32BuildNumber;
        return true;
    case OS_PLAT_VER_PLATFORMID:
        *a_pu32Value = a_osversion.u32PlatformId;
        return true;
    case OS_PLAT_VER_SERVICEPACKMINOR:
        *a_pu32Value = a_osversion.u16ServicePackMinor;
        return true;
    case OS_PLAT_VER_SERVICEPACKMAJOR:
        *a_pu32Value = a_osversion.u16ServicePackMajor;
        return true;
    case OS_PLAT_VER_SUITENAME:
        *a_pu32Value = a_osversion.u16SuiteMask;
        return true;
    case OS_PLAT_VER_PRODUCT_TYPE:
        *a_pu32Value = a_osversion.u8ProductType;
        return true;
    default:
        return false;
    }
}

// The system's value against the caller's; a condition other than the five
// orderings is refused.
bool Compare(uint32_t a_u32System, uint32_t a_u32Value, uint8_t a_u8Condition, bool *a_pblMet)
{
    switch (a_u8Condition) {
    case OS_PLAT_VER_EQUAL: *a_pblMet = a_u32System == a_u32Value; return true;
    case OS_PLAT_VER_GREATER: *a_pblMet = a_u32System > a_u32Value; return true;
    case OS_PLAT_VER_GREATER_EQUAL: *a_pblMet = a_u32System >= a_u32Value; return true;
    case OS_PLAT_VER_LESS: *a_pblMet = a_u32System < a_u32Value; return true;
    case OS_PLAT_VER_LESS_EQUAL: *a_pblMet = a_u32System <= a_u32Value; return true;
    default: return false;
    }
}

// The system's value of a field and the caller's.
void ValuesOf(const OsPlatVersionSystem &a_osversion, uint32_t a_u32Type, uint32_t *a_pu32System, uint32_t *a_pu32Value)
{
    // The first value always comes from the system record; the return is ignored because every
    // caller passes one known field bit.
    FieldOf(s_osversion, a_u32Type, a_pu32System);
    FieldOf(a_osversion, a_u32Type, a_pu32Value);
}

uint8_t ConditionOf(uint64_t a_u64ConditionMask, uint32_t a_u32Type)
{
    // Each field bit index owns 3 bits at three times that index: the suite bit 0x40 has index 6,
    // so its condition sits in bits 18 to 20. Meaningful only for a single-bit type.
    return static_cast<uint8_t>((a_u64ConditionMask >> (3 * std::countr_zero(a_u32Type))) & 0x07);
}

bool SuiteMet(uint32_t a_u32System, uint32_t a_u32Value, uint8_t a_u8Condition, bool *a_pblMet)
{
    switch (a_u8Condition) {
    case OS_PLAT_VER_AND: *a_pblMet = (a_u32System & a_u32Value) == a_u32Value; return true;
    // OR with no bits asked for passes; AND with none passes too, since anything masked with 0
    // equals 0.
    case OS_PLAT_VER_OR: *a_pblMet = a_u32Value == 0 || (a_u32System & a_u32Value) != 0; return true;
    default: return false;
    }
}

// One field of the mask on its own; false when it fails or is refused.
bool FieldMet(const OsPlatVersionSystem &a_osversion, uint32_t a_u32Type, uint64_t a_u64ConditionMask)
{
    uint32_t u32System = 0;
    uint32_t u32Value = 0;
    ValuesOf(a_osversion, a_u32Type, &u32System, &u32Value);
    uint8_t u8Condition = ConditionOf(a_u64ConditionMask, a_u32Type);
    bool blMet = false;
    // The suite mask takes only AND and OR, every other field only the five orderings; a condition
    // of 0, a field never given one, is refused either way.
    bool blValid = a_u32Type == OS_PLAT_VER_SUITENAME ? SuiteMet(u32System, u32Value, u8Condition, &blMet)
                                                      : Compare(u32System, u32Value, u8Condition, &blMet);
    return blValid && blMet;
}

// Major, minor and the service pack as one version: the first field that
// differs decides, and with every field equal the last one tested does.
bool VersionMet(const OsPlatVersionSystem &a_osversion, uint32_t a_u32TypeMask, uint64_t a_u64ConditionMask)
{
    bool blMet = true;
    for (uint32_t u32Type : {OS_PLAT_VER_MAJORVERSION, OS_PLAT_VER_MINORVERSION, OS_PLAT_VER_SERVICEPACKMAJOR,
                             OS_PLAT_VER_SERVICEPACKMINOR}) {
        if ((a_u32TypeMask & u32Type) == 0) {
            continue;
        }
        uint32_t u32System = 0;
        uint32_t u32Value = 0;
        ValuesOf(a_osversion, u32Type, &u32System, &u32Value);
        // Example: system 10.0 asked major >= 6 and minor >= 1: major 10 differs from 6 and
        // decides true, and minor is never looked at. Asked major >= 10 instead, major is equal,
        // so minor 0 >= 1 decides false.
        if (!Compare(u32System, u32Value, ConditionOf(a_u64ConditionMask, u32Type), &blMet)) {
            return false;
        }
        if (u32System != u32Value) {
            return blMet;
        }
    }
    // Also true when the mask holds none of the four version fields.
    return blMet;
}

} // namespace

bool OsPlatVerifyVersion(uint32_t a_u32Type, uint32_t a_u32Value, uint8_t a_u8Condition)
{
    uint32_t u32System = 0;
    if (!FieldOf(s_osversion, a_u32Type, &u32System)) {
        return false;
    }
    if (a_u8Condition != OS_PLAT_VER_EQUAL && a_u8Condition != OS_PLAT_VER_GREATER) {
        return false;
    }
    bool blMet = false;
    Compare(u32System, a_u32Value, a_u8Condition, &blMet);
    return blMet;
}

uint64_t OsPlatVerSetConditionMask(uint64_t a_u64ConditionMask, uint32_t a_u32Type, uint8_t a_u8Condition)
{
    uint64_t u64Mask = a_u64ConditionMask;
    for (uint32_t u32Bit = 0; u32Bit < 8; ++u32Bit) {
        if ((a_u32Type & (1u << u32Bit)) != 0) {
            u64Mask &= ~(uint64_t{0x07} << (3 * u32Bit));
            // Only the condition's low 3 bits are kept, so 8 stores 0; a type with several bits,
            // such as 0x03, stores the condition for each of them.
            u64Mask |= uint64_t{a_u8Condition & 0x07u} << (3 * u32Bit);
        }
    }
    return u64Mask;
}

bool OsPlatVerifyVersionInfo(const OsPlatVersionSystem *a_posversion, uint32_t a_u32TypeMask,
                             uint64_t a_u64ConditionMask)
{
    // Bits above 0x80 name no field.
    if (a_posversion == nullptr || a_u32TypeMask == 0 || a_u32TypeMask > 0xFF) {
        return false;
    }
    // Each of these four must pass alone before the version fields are weighed.
    for (uint32_t u32Type : {OS_PLAT_VER_BUILDNUMBER, OS_PLAT_VER_PLATFORMID, OS_PLAT_VER_SUITENAME,
                             OS_PLAT_VER_PRODUCT_TYPE}) {
        if ((a_u32TypeMask & u32Type) != 0 && !FieldMet(*a_posversion, u32Type, a_u64ConditionMask)) {
            return false;
        }
    }
    return VersionMet(*a_posversion, a_u32TypeMask, a_u64ConditionMask);
}

void OsPlatVersionSetSystem(const OsPlatVersionSystem *a_posversion)
{
    // The record is copied, so the caller's struct need not outlive the call.
    s_osversion = a_posversion != nullptr ? *a_posversion : OS_PLAT_VERSION_DEFAULT;
    s_blDefault = a_posversion == nullptr;
}

bool OsPlatVersionIsDefault()
{
    return s_blDefault;
}
