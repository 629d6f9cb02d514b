#include "verifyversion.h"

namespace {

OsPlatVersionSystem s_osversion = OS_PLAT_VERSION_DEFAULT;
bool s_blDefault = true;

bool FieldOf(uint32_t a_u32Type, uint32_t *a_pu32Value)
{
    switch (a_u32Type) {
    case OS_PLAT_VER_MINORVERSION:
        *a_pu32Value = s_osversion.u32MinorVersion;
        return true;
    case OS_PLAT_VER_MAJORVERSION:
        *a_pu32Value = s_osversion.u32MajorVersion;
        return true;
    case OS_PLAT_VER_BUILDNUMBER:
        *a_pu32Value = s_osversion.u32BuildNumber;
        return true;
    case OS_PLAT_VER_PLATFORMID:
        *a_pu32Value = s_osversion.u32PlatformId;
        return true;
    case OS_PLAT_VER_SERVICEPACKMINOR:
        *a_pu32Value = s_osversion.u16ServicePackMinor;
        return true;
    case OS_PLAT_VER_SERVICEPACKMAJOR:
        *a_pu32Value = s_osversion.u16ServicePackMajor;
        return true;
    case OS_PLAT_VER_SUITENAME:
        *a_pu32Value = s_osversion.u16SuiteMask;
        return true;
    case OS_PLAT_VER_PRODUCT_TYPE:
        *a_pu32Value = s_osversion.u8ProductType;
        return true;
    default:
        return false;
    }
}

} // namespace

bool OsPlatVerifyVersion(uint32_t a_u32Type, uint32_t a_u32Value, uint8_t a_u8Condition)
{
    uint32_t u32System = 0;
    if (!FieldOf(a_u32Type, &u32System)) {
        return false;
    }
    switch (a_u8Condition) {
    case OS_PLAT_VER_EQUAL:
        return u32System == a_u32Value;
    case OS_PLAT_VER_GREATER:
        return u32System > a_u32Value;
    default:
        return false;
    }
}

void OsPlatVersionSetSystem(const OsPlatVersionSystem *a_posversion)
{
    s_osversion = a_posversion != nullptr ? *a_posversion : OS_PLAT_VERSION_DEFAULT;
    s_blDefault = a_posversion == nullptr;
}

bool OsPlatVersionIsDefault()
{
    return s_blDefault;
}
