/*
 * Tests the call that fills a Windows-style version record on Linux. With no scripted system the
 * answer is a fixed record and a log line says so. With a record set through
 * OsPlatVersionSetSystem, the answer is what the probes find between each field's bounds,
 * optionally corrected from the registry. OsCfgVersionApplyRegistry is tested on its own, starting
 * from records built by Probed. Each test counts messages in its own log file, and TearDown
 * removes the scripted record so the next test sees the default answer again.
 */
#include "os_cosversion.h"

#include <cstring>
#include <gtest/gtest.h>
#include <memory>

#include "os_testenv.h"
#include "os_testlogfile.h"
#include "verifyversion.h"

namespace {

// Fixture that gives every test a log file named version.log, whose messages Log().Count counts.
class VersionTest : public OsTestEnv {
protected:
    void SetUp() override
    {
        OsTestEnv::SetUp();
        m_poslogfile = std::make_unique<OsTestLogFile>(PathOf("version.log"));
    }
    void TearDown() override
    {
        // Without this reset, a scripted system set by one test would still answer in the next,
        // and the default-record test would fail.
        OsPlatVersionSetSystem(nullptr);
        // The log is released before the base TearDown, the reverse of the order SetUp built them
        // in.
        m_poslogfile.reset();
        OsTestEnv::TearDown();
    }
    const OsTestLogFile &Log() const { return *m_poslogfile; }

private:
    std::unique_ptr<OsTestLogFile> m_poslogfile;
};

// Builds a record as the probes would leave it: size set, platform id 2, only major, minor and
// build filled and all else zero, so registry corrections show against known values.
OsVersionInfoEx Probed(uint32_t a_u32Major, uint32_t a_u32Minor, uint32_t a_u32Build)
{
    OsVersionInfoEx osversion = {};
    osversion.u32OSVersionInfoSize = sizeof(osversion);
    osversion.u32MajorVersion = a_u32Major;
    osversion.u32MinorVersion = a_u32Minor;
    osversion.u32BuildNumber = a_u32Build;
    osversion.u32PlatformId = 2;
    return osversion;
}

} // namespace

// Linux has no Windows version: the answer is a fixed fiction, and the log
// says so.
TEST_F(VersionTest, DefaultAnswerIsTheFixedWindows10Record)
{
    OsVersionInfoEx osversion;
    // Filling with 0xAB makes any field the call leaves unwritten show, so the checks below prove
    // that even the CSD text, the service pack and the reserved byte are written.
    memset(&osversion, 0xAB, sizeof(osversion));
    ASSERT_TRUE(OsCfgGetVersionEx(&osversion, true));
    EXPECT_EQ(osversion.u32OSVersionInfoSize, 156u);
    EXPECT_EQ(osversion.u32PlatformId, 2u);
    EXPECT_EQ(osversion.u32MajorVersion, 10u);
    EXPECT_EQ(osversion.u32MinorVersion, 0u);
    EXPECT_EQ(osversion.u32BuildNumber, 19045u);
    EXPECT_STREQ(osversion.szCSDVersion, "");
    EXPECT_EQ(osversion.u16ServicePackMajor, 0);
    EXPECT_EQ(osversion.u8ProductType, 1);
    EXPECT_EQ(osversion.u8Reserved, 0);
    EXPECT_EQ(Log().Count("no Windows version on Linux, answering the fixed Windows 10 record"), 1u);
    // A null record gives false.
    EXPECT_FALSE(OsCfgGetVersionEx(nullptr, false));
}

// Bisection finds every value between the bounds, the bounds themselves,
// and values whose mean with the lower bound passes 32 bits.
TEST_F(VersionTest, ProbesFindScriptedRecordsAtTheirBounds)
{
    // Fields in the order major, minor, build, platform id, service pack major and minor, suite
    // mask and product type. The cases are all zeros, all maxima (minor 16 is the top the minor
    // may reach), values with the top bit set, and a plain 6.1.7601.
    const OsPlatVersionSystem acases[] = {
        {0, 0, 0, 0, 0, 0, 0, 0},
        {0xFFFFFFFF, 16, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 255},
        {0x80000001, 15, 0x7FFFFFFF, 1, 0x7FFF, 1, 0x8000, 128},
        {6, 1, 7601, 2, 1, 0, 0x100, 3},
    };
    for (const auto &c : acases) {
        OsPlatVersionSetSystem(&c);
        OsVersionInfoEx osversion;
        // The registry flag is false, so only the probes decide every field.
        ASSERT_TRUE(OsCfgGetVersionEx(&osversion, false)) << c.u32MajorVersion;
        EXPECT_EQ(osversion.u32MajorVersion, c.u32MajorVersion);
        EXPECT_EQ(osversion.u32MinorVersion, c.u32MinorVersion);
        EXPECT_EQ(osversion.u32BuildNumber, c.u32BuildNumber);
        EXPECT_EQ(osversion.u32PlatformId, c.u32PlatformId);
        EXPECT_EQ(osversion.u16ServicePackMajor, c.u16ServicePackMajor);
        EXPECT_EQ(osversion.u16ServicePackMinor, c.u16ServicePackMinor);
        EXPECT_EQ(osversion.u16SuiteMask, c.u16SuiteMask);
        EXPECT_EQ(osversion.u8ProductType, c.u8ProductType);
    }
}

TEST_F(VersionTest, NonZeroServicePackNamesItself)
{
    // A service pack major of 3 is written into the CSD text as "Service Pack 3".
    const OsPlatVersionSystem osplatversion = {5, 1, 2600, 2, 3, 0, 0, 1};
    OsPlatVersionSetSystem(&osplatversion);
    OsVersionInfoEx osversion;
    ASSERT_TRUE(OsCfgGetVersionEx(&osversion, true));
    EXPECT_STREQ(osversion.szCSDVersion, "Service Pack 3");
}

// A minor version above 16 lies outside its bounds: the field is 0, the
// probes stop there and the answer is false.
TEST_F(VersionTest, MinorAboveSixteenIsNotFound)
{
    const OsPlatVersionSystem osplatversion = {10, 17, 19045, 2, 0, 0, 0, 1};
    OsPlatVersionSetSystem(&osplatversion);
    OsVersionInfoEx osversion;
    // The false answer still leaves the fields as far as the probes got: major 10 was found, while
    // minor, build and product type stay 0 because probing stopped at the minor.
    EXPECT_FALSE(OsCfgGetVersionEx(&osversion, true));
    EXPECT_EQ(osversion.u32PlatformId, 2u);
    EXPECT_EQ(osversion.u32MajorVersion, 10u);
    EXPECT_EQ(osversion.u32MinorVersion, 0u);
    EXPECT_EQ(osversion.u32BuildNumber, 0u);
    EXPECT_EQ(osversion.u8ProductType, 0);
}

// The registry is asked only with the flag and a version above 6.1.
TEST_F(VersionTest, RegistryIsAskedOnlyWithTheFlagAboveWindows7)
{
    struct {
        uint32_t u32Major;
        uint32_t u32Minor;
        bool blRegistry;
        size_t sizetAsked;
    } acases[] = {
        {10, 0, false, 0}, {10, 0, true, 1}, {6, 1, true, 0}, {6, 2, true, 1}, {5, 16, true, 0}, {7, 0, true, 1},
    };
    // Running total, because the log keeps every earlier case's lines.
    size_t sizetAsked = 0;
    for (const auto &c : acases) {
        // Only major, minor and the flag vary. 6.1 is not asked and 6.2 is, so the test is "above
        // 6.1". 5.16 is not asked and 7.0 is, so the major decides before the minor.
        const OsPlatVersionSystem osplatversion = {c.u32Major, c.u32Minor, 100, 2, 0, 0, 0, 1};
        OsPlatVersionSetSystem(&osplatversion);
        OsVersionInfoEx osversion;
        ASSERT_TRUE(OsCfgGetVersionEx(&osversion, c.blRegistry));
        sizetAsked += c.sizetAsked;
        // The "no registry store" line is logged once each time the registry is asked, so the
        // count grows only in the cases marked 1.
        EXPECT_EQ(Log().Count("no registry store, the probed version stands"), sizetAsked)
            << c.u32Major << "." << c.u32Minor << " " << c.blRegistry;
    }
}

TEST_F(VersionTest, RegistryValuesCorrectTheProbedRecord)
{
    // Each registry value comes as a presence flag with its value, in the order major, minor,
    // build text, product name and release id. The expected fields follow them.
    struct {
        const char *szName;
        OsVersionInfoEx osversionProbed;
        OsCfgVersionRegistry reg;
        uint32_t u32Major, u32Minor, u32Build;
        const char *szCSDVersion;
        uint16_t u16SpMajor, u16SpMinor;
    } acases[] = {
        {"compatibility 6.2 on Windows 10 with release", Probed(6, 2, 9200),
         {true, 10, true, 0, true, "19045", true, "Windows 10 Pro", true, "2009"}, 10, 0, 19045,
         "Windows 10 Pro (2009)", 20, 9},
        {"release 1809", Probed(10, 0, 1), {true, 10, true, 0, true, "17763", true, "Windows 10 Home", true, "1809"},
         10, 0, 17763, "Windows 10 Home (1809)", 18, 9},
        {"no release id", Probed(6, 2, 9200), {true, 10, true, 0, true, "19045", true, "Windows 10 Pro", false, ""},
         10, 0, 19045, "Windows 10 Pro", 0, 0},
        {"no major value keeps 6.3", Probed(6, 3, 9600),
         {false, 0, true, 9, true, "1", true, "Windows 8.1", true, "2009"}, 6, 3, 9600, "", 0, 0},
        {"major 9 stops", Probed(6, 2, 9200), {true, 9, true, 5, true, "1", true, "x", true, "2009"}, 9, 2, 9200, "",
         0, 0},
        {"absent minor, build and name keep the probes", Probed(10, 0, 19045),
         {true, 10, false, 7, false, "1", false, "ignored", false, ""}, 10, 0, 19045, "", 0, 0},
        {"build text read as decimal", Probed(10, 0, 1), {true, 10, false, 0, true, "22621.1", false, "", false, ""},
         10, 0, 22621, "", 0, 0},
    };
    for (auto &c : acases) {
        // Worked cases: release id "2009" gives service pack 20 and 9, and the CSD text "Windows
        // 10 Pro (2009)". Without a major value nothing changes, not even the name. A major of 9
        // is taken but stops the rest, so minor 2 and build 9200 stay. Build text "22621.1" is
        // read as decimal up to the dot, giving 22621.
        OsCfgVersionApplyRegistry(&c.osversionProbed, &c.reg);
        EXPECT_EQ(c.osversionProbed.u32MajorVersion, c.u32Major) << c.szName;
        EXPECT_EQ(c.osversionProbed.u32MinorVersion, c.u32Minor) << c.szName;
        EXPECT_EQ(c.osversionProbed.u32BuildNumber, c.u32Build) << c.szName;
        EXPECT_STREQ(c.osversionProbed.szCSDVersion, c.szCSDVersion) << c.szName;
        EXPECT_EQ(c.osversionProbed.u16ServicePackMajor, c.u16SpMajor) << c.szName;
        EXPECT_EQ(c.osversionProbed.u16ServicePackMinor, c.u16SpMinor) << c.szName;
    }
}
