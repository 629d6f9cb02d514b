/*
 * Fills a Windows version record by asking the platform's version check, field by field, whether
 * the running system's value equals or exceeds a probe, and bisecting each field's range until the
 * check answers equal. OsCfgGetVersionEx zeroes the record, runs the probes in a fixed order
 * through ProbeAll and derives the service-pack text. Only with a_blRegistry and a probed version
 * above 6.1 does it read the CurrentVersion key through OsCfgVersionRegistryRead and lay those
 * values over the record with OsCfgVersionApplyRegistry. The read and the apply are separate
 * calls, so a record can also be corrected from values gathered elsewhere.
 */
#include "os_cosversion.h"

#include <cstring>
#include <initializer_list>

#include "os_coscfgregistry.h"
#include "os_coslog.h"
#include "os_cosstring.h"
#include "registry.h"
#include "verifyversion.h"

namespace {

// A 32-bit number value, its bytes as stored.
bool RegistryNumber(const OsPlatRegKey *a_posplatregkey, const char *a_szName, uint32_t *a_pu32Value)
{
    // The buffer starts zeroed, so a stored value shorter than four bytes leaves its remaining
    // bytes 0, and the copy keeps the machine's byte order.
    uint8_t au8Data[4] = {};
    uint32_t u32Data = sizeof(au8Data);
    if (OsPlatRegQueryValue(a_posplatregkey, a_szName, nullptr, au8Data, &u32Data) != OS_STS_SUCCESS) {
        return false;
    }
    memcpy(a_pu32Value, au8Data, sizeof(*a_pu32Value));
    return true;
}

// A text value, terminated; one that does not fit counts as absent.
bool RegistryText(const OsPlatRegKey *a_posplatregkey, const char *a_szName, char (&a_szText)[128])
{
    // One byte is held back for the terminator: u32Data goes in as 127 and is then used as the
    // count of bytes written, which is the index where the 0 goes.
    uint32_t u32Data = sizeof(a_szText) - 1;
    if (OsPlatRegQueryValue(a_posplatregkey, a_szName, nullptr, reinterpret_cast<uint8_t *>(a_szText), &u32Data) !=
        OS_STS_SUCCESS) {
        // A failed read leaves an empty text, so a caller that ignores the flag never reads
        // leftover bytes.
        a_szText[0] = '\0';
        return false;
    }
    a_szText[u32Data] = '\0';
    return true;
}

// Digits up to the first other character, clamped to 32 bits.
uint32_t ParseUnsigned(const char *a_szText)
{
    // "19045" gives 19045, "12a" gives 12, and an empty text or a non-digit start gives 0. The
    // 64-bit sum lets the check see a value past 32 bits before it wraps, so "99999999999" gives
    // UINT32_MAX.
    uint64_t u64Value = 0;
    for (const char *psz = a_szText; *psz >= '0' && *psz <= '9'; ++psz) {
        u64Value = u64Value * 10 + static_cast<uint64_t>(*psz - '0');
        if (u64Value > UINT32_MAX) {
            return UINT32_MAX;
        }
    }
    return static_cast<uint32_t>(u64Value);
}

// Bisects one field between its bounds. The probe is the floor of the mean,
// taken without a sum that could pass 32 bits. When the next probe would be
// the lower bound, both bounds are asked for equality and the field is
// either one of them or not found (0).
bool ProbeField(uint32_t a_u32Type, uint32_t a_u32Lower, uint32_t a_u32Upper, uint32_t *a_pu32Field)
{
    // Example with bounds 0 and 16 and a true value of 3: probe 8 is not greater, so upper becomes
    // 8; probe 4 makes upper 4; probe 2 is greater, so lower becomes 2; then probe 3 answers
    // equal.
    uint32_t u32Lower = a_u32Lower;
    uint32_t u32Upper = a_u32Upper;
    uint32_t u32Probe = u32Lower + (u32Upper - u32Lower) / 2;
    for (;;) {
        *a_pu32Field = u32Probe;
        if (OsPlatVerifyVersion(a_u32Type, u32Probe, OS_PLAT_VER_EQUAL)) {
            return true;
        }
        if (OsPlatVerifyVersion(a_u32Type, u32Probe, OS_PLAT_VER_GREATER)) {
            u32Lower = u32Probe;
        } else {
            u32Upper = u32Probe;
        }
        u32Probe = u32Lower + (u32Upper - u32Lower) / 2;
        // With a true value of 16 and bounds 0 and 16, the probes climb 8, 12, 14, 15, and the
        // next probe after 15 is 15 again, so only the bound check finds 16. The same end is how 0
        // is found: probes 8, 4, 2, 1 never hit it.
        if (u32Probe != u32Lower) {
            continue;
        }
        for (uint32_t u32Bound : {u32Lower, u32Upper}) {
            if (OsPlatVerifyVersion(a_u32Type, u32Bound, OS_PLAT_VER_EQUAL)) {
                *a_pu32Field = u32Bound;
                return true;
            }
        }
        *a_pu32Field = 0;
        return false;
    }
}

bool Probe16(uint32_t a_u32Type, uint16_t *a_pu16Field)
{
    uint32_t u32Field = 0;
    // The 16-bit fields search their full 16-bit range; the value is narrowed even when not found,
    // which then stores 0.
    bool blFound = ProbeField(a_u32Type, 0, 0xFFFF, &u32Field);
    *a_pu16Field = static_cast<uint16_t>(u32Field);
    return blFound;
}

bool ProbeAll(OsVersionInfoEx *a_posversion)
{
    uint32_t u32ProductType = 0;
    // The && chain stops at the first field not found, so every later field keeps the 0 from the
    // caller's zeroing. The minor version is only searched between 0 and 16.
    bool blFound = ProbeField(OS_PLAT_VER_PLATFORMID, 0, 0xFFFFFFFF, &a_posversion->u32PlatformId) &&
                   ProbeField(OS_PLAT_VER_MAJORVERSION, 0, 0xFFFFFFFF, &a_posversion->u32MajorVersion) &&
                   ProbeField(OS_PLAT_VER_MINORVERSION, 0, 16, &a_posversion->u32MinorVersion) &&
                   ProbeField(OS_PLAT_VER_BUILDNUMBER, 0, 0xFFFFFFFF, &a_posversion->u32BuildNumber) &&
                   Probe16(OS_PLAT_VER_SERVICEPACKMAJOR, &a_posversion->u16ServicePackMajor) &&
                   Probe16(OS_PLAT_VER_SERVICEPACKMINOR, &a_posversion->u16ServicePackMinor) &&
                   Probe16(OS_PLAT_VER_SUITENAME, &a_posversion->u16SuiteMask) &&
                   ProbeField(OS_PLAT_VER_PRODUCT_TYPE, 0, 255, &u32ProductType);
    // The product type is probed into a 32-bit local because ProbeField writes 32 bits. It is
    // narrowed and stored even when an earlier probe failed, and then it is 0.
    a_posversion->u8ProductType = static_cast<uint8_t>(u32ProductType);
    return blFound;
}

bool AboveWindows7(const OsVersionInfoEx *a_posversion)
{
    // 6.1 itself does not count; 6.2 and above, or any major past 6, does.
    return a_posversion->u32MajorVersion > 6 ||
           (a_posversion->u32MajorVersion == 6 && a_posversion->u32MinorVersion > 1);
}

} // namespace

bool OsCfgGetVersionEx(OsVersionInfoEx *a_posversion, bool a_blRegistry)
{
    if (a_posversion == nullptr) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "a_posversion is null...");
        return false;
    }
    // Zeroing first means a failed probe chain returns unprobed fields as 0; the size field is
    // then set to the record's own size, 156.
    memset(a_posversion, 0, sizeof(*a_posversion));
    a_posversion->u32OSVersionInfoSize = sizeof(*a_posversion);
    if (OsPlatVersionIsDefault()) {
        OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "OsCfgGetVersionEx: no Windows version on Linux, answering the fixed Windows 10 "
                                       "record");
    }
    if (!ProbeAll(a_posversion)) {
        return false;
    }
    // A service-pack major of 2 gives "Service Pack 2"; a major of 0 leaves the text empty.
    if (a_posversion->u16ServicePackMajor != 0) {
        SStrPrintf(a_posversion->szCSDVersion, sizeof(a_posversion->szCSDVersion), "Service Pack %d",
                   a_posversion->u16ServicePackMajor);
    }
    // For 6.1 and below, or without a_blRegistry, the probed record is final.
    if (!a_blRegistry || !AboveWindows7(a_posversion)) {
        return true;
    }
    OsCfgVersionRegistry oscfgversionregistry;
    // A key that cannot be opened leaves the probed record as it is, and the call still returns
    // true.
    if (OsCfgVersionRegistryRead(&oscfgversionregistry)) {
        OsCfgVersionApplyRegistry(a_posversion, &oscfgversionregistry);
    }
    return true;
}

void OsCfgVersionApplyRegistry(OsVersionInfoEx *a_posversion, const OsCfgVersionRegistry *a_poscfgversionregistry)
{
    if (a_posversion == nullptr || a_poscfgversionregistry == nullptr) {
        return;
    }
    const OsCfgVersionRegistry &reg = *a_poscfgversionregistry;
    if (reg.blMajor) {
        a_posversion->u32MajorVersion = reg.u32CurrentMajorVersionNumber;
    }
    // The registry major is applied before this test so that the test decides on it: a probed 6.2
    // corrected to 10 goes on to the other fields, while a corrected major of 9 or less stops
    // here.
    if (a_posversion->u32MajorVersion <= 9) {
        return;
    }
    // An absent minor, build or product name keeps the probed field.
    if (reg.blMinor) {
        a_posversion->u32MinorVersion = reg.u32CurrentMinorVersionNumber;
    }
    if (reg.blBuild) {
        a_posversion->u32BuildNumber = ParseUnsigned(reg.szCurrentBuildNumber);
    }
    char *szCSDVersion = a_posversion->szCSDVersion;
    if (reg.blProductName) {
        SStrPrintf(szCSDVersion, sizeof(a_posversion->szCSDVersion), "%s", reg.szProductName);
    }
    if (reg.blReleaseId) {
        char szProduct[sizeof(a_posversion->szCSDVersion)];
        // The text is copied out first because it would otherwise be both the source and the
        // destination of the formatting. With a text P and release "2004", the text becomes "P
        // (2004)" and the service pack becomes major 20, minor 4. Without a product name, P is
        // whatever the text already held, such as the Service Pack text or empty.
        SStrCpy(szProduct, sizeof(szProduct), szCSDVersion);
        SStrPrintf(szCSDVersion, sizeof(a_posversion->szCSDVersion), "%s (%s)", szProduct, reg.szReleaseId);
        uint32_t u32Release = ParseUnsigned(reg.szReleaseId);
        a_posversion->u16ServicePackMajor = static_cast<uint16_t>(u32Release / 100);
        a_posversion->u16ServicePackMinor = static_cast<uint16_t>(u32Release % 100);
    }
}

bool OsCfgVersionRegistryRead(OsCfgVersionRegistry *a_poscfgversionregistry)
{
    if (a_poscfgversionregistry == nullptr) {
        return false;
    }
    // Zeroing clears every presence flag, so applying a record from a failed read changes nothing.
    memset(a_poscfgversionregistry, 0, sizeof(*a_poscfgversionregistry));
    OsPlatRegKey *posplatregkey = nullptr;
    if (OsCfgRegistryOpenKey(OS_CFGREGISTRY_LOCALMACHINE, "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion",
                             &posplatregkey) != OS_STS_SUCCESS) {
        OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "OsCfgGetVersionEx: no registry store, the probed version stands");
        return false;
    }
    OsCfgVersionRegistry &reg = *a_poscfgversionregistry;
    // Each value is read on its own, so a missing value clears only its own flag; the call returns
    // true even when all five are missing.
    reg.blMajor = RegistryNumber(posplatregkey, "CurrentMajorVersionNumber", &reg.u32CurrentMajorVersionNumber);
    reg.blMinor = RegistryNumber(posplatregkey, "CurrentMinorVersionNumber", &reg.u32CurrentMinorVersionNumber);
    reg.blBuild = RegistryText(posplatregkey, "CurrentBuildNumber", reg.szCurrentBuildNumber);
    reg.blProductName = RegistryText(posplatregkey, "ProductName", reg.szProductName);
    reg.blReleaseId = RegistryText(posplatregkey, "ReleaseId", reg.szReleaseId);
    // The key is closed only after all five reads; the record holds copies and nothing that refers
    // to the key.
    OsPlatRegCloseKey(posplatregkey);
    return true;
}
