/*
 * Tests version checks made against a process-wide system record. The record is fixed by default
 * and replaced by OsPlatVersionSetSystem until that is given nullptr, so tests that replace it
 * must put the default back. OsPlatVerifyVersion tests one field of the record against a value.
 * OsPlatVerSetConditionMask packs one condition per field into a 64-bit mask.
 * OsPlatVerifyVersionInfo takes a requested record, a mask of fields and such a condition mask,
 * and reports whether the system record meets each condition against the requested one.
 */
#include "verifyversion.h"

#include <gtest/gtest.h>

// The default is a fixed fiction: Linux has no Windows version, so the
// stand-in answers Windows 10 whatever the machine runs.
TEST(VerifyVersion, DefaultRecordIsAFixedWindows10Workstation)
{
    // The rows below only hold if no earlier test left another record installed.
    ASSERT_TRUE(OsPlatVersionIsDefault());
    struct {
        uint32_t u32Type;
        uint32_t u32Value;
    } acases[] = {
        {OS_PLAT_VER_PLATFORMID, 2},       {OS_PLAT_VER_MAJORVERSION, 10},     {OS_PLAT_VER_MINORVERSION, 0},
        {OS_PLAT_VER_BUILDNUMBER, 19045},  {OS_PLAT_VER_SERVICEPACKMAJOR, 0},  {OS_PLAT_VER_SERVICEPACKMINOR, 0},
        {OS_PLAT_VER_SUITENAME, 0},        {OS_PLAT_VER_PRODUCT_TYPE, 1},
    };
    for (const auto &c : acases) {
        // Greater means the system's value is above the one given: 10 is not greater than 10, but
        // it is greater than 9.
        EXPECT_TRUE(OsPlatVerifyVersion(c.u32Type, c.u32Value, OS_PLAT_VER_EQUAL)) << c.u32Type;
        EXPECT_FALSE(OsPlatVerifyVersion(c.u32Type, c.u32Value, OS_PLAT_VER_GREATER)) << c.u32Type;
        // Skipped for zero, where value - 1 would wrap to 0xFFFFFFFF.
        if (c.u32Value > 0) {
            EXPECT_TRUE(OsPlatVerifyVersion(c.u32Type, c.u32Value - 1, OS_PLAT_VER_GREATER)) << c.u32Type;
        }
    }
}

TEST(VerifyVersion, AnotherRecordTakesItsPlaceUntilReset)
{
    // Major 6, suite mask 0x100 and product type 3 are the values the checks below depend on.
    const OsPlatVersionSystem osversion = {6, 1, 7601, 2, 1, 0, 0x100, 3};
    OsPlatVersionSetSystem(&osversion);
    EXPECT_FALSE(OsPlatVersionIsDefault());
    EXPECT_TRUE(OsPlatVerifyVersion(OS_PLAT_VER_MAJORVERSION, 6, OS_PLAT_VER_EQUAL));
    // Compared as a number, suite 0x100 is greater than 0xFF.
    EXPECT_TRUE(OsPlatVerifyVersion(OS_PLAT_VER_SUITENAME, 0xFF, OS_PLAT_VER_GREATER));
    EXPECT_TRUE(OsPlatVerifyVersion(OS_PLAT_VER_PRODUCT_TYPE, 3, OS_PLAT_VER_EQUAL));
    // Passing nullptr puts the default record back.
    OsPlatVersionSetSystem(nullptr);
    EXPECT_TRUE(OsPlatVersionIsDefault());
    EXPECT_TRUE(OsPlatVerifyVersion(OS_PLAT_VER_MAJORVERSION, 10, OS_PLAT_VER_EQUAL));
}

TEST(VerifyVersion, MoreThanOneFieldOrAnUnknownConditionIsRefused)
{
    // Two field bits at once are refused even though the major alone would match. No field bit at
    // all is refused, and so is the condition value 3.
    EXPECT_FALSE(OsPlatVerifyVersion(OS_PLAT_VER_MAJORVERSION | OS_PLAT_VER_MINORVERSION, 10, OS_PLAT_VER_EQUAL));
    EXPECT_FALSE(OsPlatVerifyVersion(0, 0, OS_PLAT_VER_EQUAL));
    EXPECT_FALSE(OsPlatVerifyVersion(OS_PLAT_VER_MAJORVERSION, 10, 3));
}

namespace {

// 6.1 with service pack 1.2, build 7601, a suite bit and product type 1.
const OsPlatVersionSystem kosversionSystem = {6, 1, 7601, 2, 1, 2, 0x0110, 1};

// These four fields form the version levels; the mask test below places them at bit indices 0, 1,
// 4 and 5.
constexpr uint32_t kVersionFields = OS_PLAT_VER_MAJORVERSION | OS_PLAT_VER_MINORVERSION |
                                    OS_PLAT_VER_SERVICEPACKMAJOR | OS_PLAT_VER_SERVICEPACKMINOR;

// Builds a condition mask from zero, giving every field in a_u32Types the same condition.
uint64_t ConditionFor(uint32_t a_u32Types, uint8_t a_u8Condition)
{
    return OsPlatVerSetConditionMask(0, a_u32Types, a_u8Condition);
}

// Builds a requested record equal to the system's except in the four level fields, so only those
// can decide a comparison.
OsPlatVersionSystem Version(uint32_t a_u32Major, uint32_t a_u32Minor, uint16_t a_u16SpMajor, uint16_t a_u16SpMinor)
{
    return {a_u32Major, a_u32Minor, 7601, 2, a_u16SpMajor, a_u16SpMinor, 0x0110, 1};
}

// Installs the 6.1 SP 1.2 record before each test and restores the default after it.
class VerifyVersionInfo : public ::testing::Test {
protected:
    void SetUp() override { OsPlatVersionSetSystem(&kosversionSystem); }
    void TearDown() override { OsPlatVersionSetSystem(nullptr); }
};

} // namespace

// Each field's condition lands at three times the field's bit index. Minor, at index 0, gives 0x4
// unshifted. Major, at index 1, moves its condition to bits 3 to 5, giving 0x10. Product type, at
// index 7, is shifted by 21.
TEST(VerifyVersion, ConditionMaskTakesThreeBitsPerFieldBitIndex)
{
    EXPECT_EQ(OsPlatVerSetConditionMask(0, OS_PLAT_VER_MINORVERSION, OS_PLAT_VER_LESS), 0x4u);
    EXPECT_EQ(OsPlatVerSetConditionMask(0, OS_PLAT_VER_MAJORVERSION, OS_PLAT_VER_GREATER), 0x10u);
    EXPECT_EQ(OsPlatVerSetConditionMask(0, OS_PLAT_VER_PRODUCT_TYPE, OS_PLAT_VER_OR), uint64_t{7} << 21);
    uint64_t u64Mask = OsPlatVerSetConditionMask(0, kVersionFields, OS_PLAT_VER_EQUAL);
    EXPECT_EQ(u64Mask, (1u << 0) | (1u << 3) | (1u << 12) | (1u << 15));
    // Setting major again leaves the other three fields' conditions in place and gives major the
    // value 5 at shift 3.
    EXPECT_EQ(OsPlatVerSetConditionMask(u64Mask, OS_PLAT_VER_MAJORVERSION, OS_PLAT_VER_LESS_EQUAL),
              (1u << 0) | (5u << 3) | (1u << 12) | (1u << 15));
}

// The system is 6.1 SP 1.2. Each row differs at one level, with the levels
// below it pulled the other way, so only the first difference may decide.
TEST_F(VerifyVersionInfo, FirstDifferingLevelDecidesUnderEveryCondition)
{
    const uint8_t au8Conditions[] = {OS_PLAT_VER_EQUAL, OS_PLAT_VER_GREATER, OS_PLAT_VER_GREATER_EQUAL,
                                     OS_PLAT_VER_LESS, OS_PLAT_VER_LESS_EQUAL};
    struct {
        OsPlatVersionSystem osversion;
        bool ablMet[5]; // equal, greater, greater or equal, less, less or equal
    } acases[] = {
        {Version(6, 1, 1, 2), {true, false, true, false, true}},
        {Version(5, 9, 9, 9), {false, true, true, false, false}},
        {Version(7, 0, 0, 0), {false, false, false, true, true}},
        {Version(6, 0, 9, 9), {false, true, true, false, false}},
        {Version(6, 2, 0, 0), {false, false, false, true, true}},
        {Version(6, 1, 0, 9), {false, true, true, false, false}},
        {Version(6, 1, 2, 0), {false, false, false, true, true}},
        {Version(6, 1, 1, 1), {false, true, true, false, false}},
        {Version(6, 1, 1, 3), {false, false, false, true, true}},
    };
    // Worked row: against 6.0 SP 9.9 the majors tie, so the system's minor 1, above 0, decides.
    // That makes greater and greater-or-equal true even though both service pack numbers are
    // lower.
    for (const auto &c : acases) {
        for (size_t i = 0; i < 5; ++i) {
            const uint64_t u64Conditions = ConditionFor(kVersionFields, au8Conditions[i]);
            EXPECT_EQ(OsPlatVerifyVersionInfo(&c.osversion, kVersionFields, u64Conditions), c.ablMet[i])
                << c.osversion.u32MajorVersion << "." << c.osversion.u32MinorVersion << " SP "
                << c.osversion.u16ServicePackMajor << "." << c.osversion.u16ServicePackMinor << " condition "
                << int{au8Conditions[i]};
        }
    }
}

// Each level is compared under its own condition from the mask, and an equal value passes on to
// the next level. Against 6.0 the majors tie and minor 1 > 0 holds. Against 6.1 the minor test 1 >
// 1 fails. Against 5.7 the system major 6 is strictly above 5 and decides before minor 1 < 7 is
// looked at.
TEST_F(VerifyVersionInfo, EachLevelKeepsItsOwnCondition)
{
    const uint32_t u32MajorMinor = OS_PLAT_VER_MAJORVERSION | OS_PLAT_VER_MINORVERSION;
    const uint64_t u64AtLeast = ConditionFor(OS_PLAT_VER_MAJORVERSION, OS_PLAT_VER_GREATER_EQUAL);
    const uint64_t u64AtLeastAndAbove =
        OsPlatVerSetConditionMask(u64AtLeast, OS_PLAT_VER_MINORVERSION, OS_PLAT_VER_GREATER);
    struct {
        OsPlatVersionSystem osversion;
        uint32_t u32TypeMask;
        uint64_t u64ConditionMask;
        bool blMet;
    } acases[] = {
        // An equal major passes on to the minor's own condition.
        {Version(6, 0, 0, 0), u32MajorMinor, u64AtLeastAndAbove, true},
        {Version(6, 1, 0, 0), u32MajorMinor, u64AtLeastAndAbove, false},
        {Version(5, 7, 0, 0), u32MajorMinor, u64AtLeastAndAbove, true},
        // Fields outside the mask take no part.
        {Version(9, 0, 9, 9), OS_PLAT_VER_MINORVERSION, ConditionFor(OS_PLAT_VER_MINORVERSION, OS_PLAT_VER_GREATER),
         true},
        {Version(0, 1, 0, 1), OS_PLAT_VER_SERVICEPACKMINOR,
         ConditionFor(OS_PLAT_VER_SERVICEPACKMINOR, OS_PLAT_VER_GREATER), true},
        // A field in the mask without a condition, or an empty mask, is refused.
        {Version(6, 1, 1, 2), u32MajorMinor, ConditionFor(OS_PLAT_VER_MAJORVERSION, OS_PLAT_VER_EQUAL), false},
        {Version(6, 1, 1, 2), 0, ConditionFor(kVersionFields, OS_PLAT_VER_EQUAL), false},
        {Version(6, 1, 1, 2), OS_PLAT_VER_MAJORVERSION, ConditionFor(OS_PLAT_VER_MAJORVERSION, OS_PLAT_VER_AND), false},
    };
    for (const auto &c : acases) {
        EXPECT_EQ(OsPlatVerifyVersionInfo(&c.osversion, c.u32TypeMask, c.u64ConditionMask), c.blMet)
            << c.osversion.u32MajorVersion << "." << c.osversion.u32MinorVersion << " mask " << c.u32TypeMask;
    }
}

// The build number is checked on its own beside the levels. Major 6 > 5 together with build 7601
// equal holds, while a requested build of 7600 fails the whole call.
TEST_F(VerifyVersionInfo, OtherFieldsAreTestedOnTheirOwn)
{
    OsPlatVersionSystem osversion = kosversionSystem;
    const uint32_t u32Mask = OS_PLAT_VER_MAJORVERSION | OS_PLAT_VER_BUILDNUMBER;
    const uint64_t u64Conditions = OsPlatVerSetConditionMask(
        ConditionFor(OS_PLAT_VER_MAJORVERSION, OS_PLAT_VER_GREATER), OS_PLAT_VER_BUILDNUMBER, OS_PLAT_VER_EQUAL);
    osversion.u32MajorVersion = 5;
    EXPECT_TRUE(OsPlatVerifyVersionInfo(&osversion, u32Mask, u64Conditions));
    osversion.u32BuildNumber = 7600;
    EXPECT_FALSE(OsPlatVerifyVersionInfo(&osversion, u32Mask, u64Conditions));

    struct {
        uint16_t u16Suite;
        uint8_t u8Condition;
        bool blMet;
    } asuites[] = {
        {0x0110, OS_PLAT_VER_AND, true},     {0x0111, OS_PLAT_VER_AND, false}, {0x0101, OS_PLAT_VER_OR, true},
        {0x0001, OS_PLAT_VER_OR, false},     {0x0000, OS_PLAT_VER_OR, true},   {0x0110, OS_PLAT_VER_EQUAL, false},
    };
    // The system suite is 0x0110. And needs every requested bit present, so 0x0111 fails on bit
    // 0x1. Or needs one shared bit, so 0x0101 passes on 0x0100 and 0x0001 fails, while an empty
    // request passes. Equal is refused for the suite field.
    for (const auto &c : asuites) {
        osversion = kosversionSystem;
        osversion.u16SuiteMask = c.u16Suite;
        EXPECT_EQ(OsPlatVerifyVersionInfo(&osversion, OS_PLAT_VER_SUITENAME,
                                          ConditionFor(OS_PLAT_VER_SUITENAME, c.u8Condition)),
                  c.blMet)
            << c.u16Suite << " condition " << int{c.u8Condition};
    }
    osversion = kosversionSystem;
    // The system's product type 1 is less than the requested 3.
    osversion.u8ProductType = 3;
    EXPECT_TRUE(OsPlatVerifyVersionInfo(&osversion, OS_PLAT_VER_PRODUCT_TYPE,
                                        ConditionFor(OS_PLAT_VER_PRODUCT_TYPE, OS_PLAT_VER_LESS)));
    // A null requested record is refused.
    EXPECT_FALSE(OsPlatVerifyVersionInfo(nullptr, OS_PLAT_VER_MAJORVERSION,
                                         ConditionFor(OS_PLAT_VER_MAJORVERSION, OS_PLAT_VER_EQUAL)));
}
