#include "verifyversion.h"

#include <gtest/gtest.h>

// The default is a fixed fiction: Linux has no Windows version, so the
// stand-in answers Windows 10 whatever the machine runs.
TEST(VerifyVersion, DefaultRecordIsAFixedWindows10Workstation)
{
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
        EXPECT_TRUE(OsPlatVerifyVersion(c.u32Type, c.u32Value, OS_PLAT_VER_EQUAL)) << c.u32Type;
        EXPECT_FALSE(OsPlatVerifyVersion(c.u32Type, c.u32Value, OS_PLAT_VER_GREATER)) << c.u32Type;
        if (c.u32Value > 0) {
            EXPECT_TRUE(OsPlatVerifyVersion(c.u32Type, c.u32Value - 1, OS_PLAT_VER_GREATER)) << c.u32Type;
        }
    }
}

TEST(VerifyVersion, AnotherRecordTakesItsPlaceUntilReset)
{
    const OsPlatVersionSystem osversion = {6, 1, 7601, 2, 1, 0, 0x100, 3};
    OsPlatVersionSetSystem(&osversion);
    EXPECT_FALSE(OsPlatVersionIsDefault());
    EXPECT_TRUE(OsPlatVerifyVersion(OS_PLAT_VER_MAJORVERSION, 6, OS_PLAT_VER_EQUAL));
    EXPECT_TRUE(OsPlatVerifyVersion(OS_PLAT_VER_SUITENAME, 0xFF, OS_PLAT_VER_GREATER));
    EXPECT_TRUE(OsPlatVerifyVersion(OS_PLAT_VER_PRODUCT_TYPE, 3, OS_PLAT_VER_EQUAL));
    OsPlatVersionSetSystem(nullptr);
    EXPECT_TRUE(OsPlatVersionIsDefault());
    EXPECT_TRUE(OsPlatVerifyVersion(OS_PLAT_VER_MAJORVERSION, 10, OS_PLAT_VER_EQUAL));
}

TEST(VerifyVersion, MoreThanOneFieldOrAnUnknownConditionIsRefused)
{
    EXPECT_FALSE(OsPlatVerifyVersion(OS_PLAT_VER_MAJORVERSION | OS_PLAT_VER_MINORVERSION, 10, OS_PLAT_VER_EQUAL));
    EXPECT_FALSE(OsPlatVerifyVersion(0, 0, OS_PLAT_VER_EQUAL));
    EXPECT_FALSE(OsPlatVerifyVersion(OS_PLAT_VER_MAJORVERSION, 10, 3));
}
