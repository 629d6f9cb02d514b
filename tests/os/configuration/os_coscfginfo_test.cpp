/*
 * Tests the configuration info getters of COsCfg. InfoGetBool, InfoGetLong, InfoGetLongLong and
 * InfoGetString each take an item and a processor index and answer from the record that
 * OsCfgOsInfoGet returns. They refuse items they do not serve, and indexes at or past the
 * processor count, logging an error when the last argument is true. The fixture installs a
 * malloc-based COsMem and a log file before each test, and afterwards resets the cached user name,
 * switches and OS info so the next test gathers them again. Further tests cover the user name in
 * special hosts, processor texts without processor records, CPUID, and version comparison.
 */
#include "os_coscfginfo.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <filesystem>
#include <memory>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "os_coscfgbrand.h"
#include "os_coscfgswitch.h"
#include "os_cosmem.h"
#include "os_testenv.h"
#include "os_testlogfile.h"
#include "verifyversion.h"

namespace {

// Fixture shared by every test in this file; Log() reads back what the getters reported while the
// test ran.
class OsCfgInfo : public OsTestEnv {
protected:
    void SetUp() override
    {
        OsTestEnv::SetUp();
        // The pointer is not kept here; TearDown frees the object through g_posmem, which
        // construction is expected to set.
        new COsMem(OS_MEM_METHOD_MALLOC, 1);
        m_poslogfile = std::make_unique<OsTestLogFile>(PathOf("info.log"));
        OsNameShort();
    }
    void TearDown() override
    {
        // Dropping these caches makes the next test gather user name, switches and OS info anew
        // rather than see values changed by this one.
        OsCfgUserNameReset();
        OsCfgSwitchesReset();
        OsCfgOsInfoReset();
        m_poslogfile.reset();
        delete g_posmem;
        OsTestEnv::TearDown();
    }
    const OsTestLogFile &Log() const { return *m_poslogfile; }
    // The processor count from the info record, used both as the first refused index and, minus
    // one, as the last accepted one.
    static int32_t Count() { return static_cast<int32_t>(OsCfgOsInfoGet()->u32ProcessorCount); }

private:
    std::unique_ptr<OsTestLogFile> m_poslogfile;
};

// Lets the loops walk the raw item numbers 0 to 46 as the enum the getters take.
EOSCFGINFO Item(int32_t a_lItem)
{
    return static_cast<EOSCFGINFO>(a_lItem);
}

} // namespace

TEST_F(OsCfgInfo, IndexAtOrAboveTheCountRefusesEveryItem)
{
    // Index Count() is one past the last processor, so every item must be refused, with false, 0
    // or "(nodata)".
    for (int32_t lItem = 0; lItem <= 46; ++lItem) {
        EXPECT_FALSE(COsCfg::InfoGetBool(Item(lItem), Count(), false)) << lItem;
        EXPECT_EQ(COsCfg::InfoGetLong(Item(lItem), Count(), false), 0) << lItem;
        // A negative index is refused as well.
        EXPECT_EQ(COsCfg::InfoGetLongLong(Item(lItem), -1, false), 0) << lItem;
        EXPECT_STREQ(COsCfg::InfoGetString(Item(lItem), Count(), false), "(nodata)") << lItem;
    }
    // With 8 processors this reads "8 >= 8", the index and the count the getters put in their
    // message.
    const std::string szRange = std::to_string(Count()) + " >= " + std::to_string(Count());
    EXPECT_EQ(COsCfg::InfoGetLong(OS_CFGINFO_OS_ID, Count(), true), 0);
    EXPECT_TRUE(Log().Has('E', "COsCfg::InfoGetLong: Unsupported..." + szRange));
    COsCfg::InfoGetBool(OS_CFGINFO_CPU_IS_FPU, Count(), true);
    EXPECT_TRUE(Log().Has('E', "COsCfg::InfoGetBool: Unsupported..." + szRange));
    COsCfg::InfoGetLongLong(OS_CFGINFO_OS_ID, Count(), true);
    EXPECT_TRUE(Log().Has('E', "COsCfg::InfoGetLongLong: Unsupported..." + szRange));
    COsCfg::InfoGetString(OS_CFGINFO_OS_NAMESTRING, Count(), true);
    // The string getter's message carries "2 " before the range, unlike the other three.
    EXPECT_TRUE(Log().Has('E', "COsCfg::InfoGetString: Unsupported...2 " + szRange));
}

TEST_F(OsCfgInfo, EachGetterAnswersOnlyItsItems)
{
    // Items answered by each getter; every other item is refused and logged.
    const std::string szB = "19 20 21 22 23 24 25 26 27 28 29 40";
    const std::string szL = "4 5 6 7 8 16 17 18 19 20 21 22 23 25 26 27 28 29 30 31 32 34 35 38 39 40 44";
    const std::string szLL =
        "5 6 7 8 10 11 12 13 14 15 16 17 18 19 20 21 22 23 24 25 26 27 28 29 30 31 32 34 35 38 39 40 44";
    const std::string szS = "1 2 3 4 9 33 36 37 41 42 43 45";
    // Both the list and the number are padded with spaces so only whole numbers match: item 4 is
    // not found in szLL even though "14" and "44" occur in it.
    auto answers = [](const std::string &a_szList, int32_t a_lItem) {
        return (" " + a_szList + " ").find(" " + std::to_string(a_lItem) + " ") != std::string::npos;
    };
    for (int32_t lItem = 0; lItem <= 46; ++lItem) {
        const std::string szLine = std::to_string(lItem);
        // Index 0 is valid, so only the item decides whether a refusal is logged.
        COsCfg::InfoGetBool(Item(lItem), 0, true);
        EXPECT_EQ(Log().Has('E', "COsCfg::InfoGetBool: Unsupported..." + szLine), !answers(szB, lItem)) << lItem;
        COsCfg::InfoGetLong(Item(lItem), 0, true);
        EXPECT_EQ(Log().Has('E', "COsCfg::InfoGetLong: Unsupported..." + szLine), !answers(szL, lItem)) << lItem;
        COsCfg::InfoGetLongLong(Item(lItem), 0, true);
        EXPECT_EQ(Log().Has('E', "COsCfg::InfoGetLongLong: Unsupported..." + szLine), !answers(szLL, lItem))
            << lItem;
        const char *pszText = COsCfg::InfoGetString(Item(lItem), 0, true);
        EXPECT_EQ(Log().Has('E', "COsCfg::InfoGetString: Unsupported..." + szLine), !answers(szS, lItem)) << lItem;
        // A refused string item returns "(nodata)", and a served one returns some other text.
        EXPECT_EQ(std::string(pszText) == "(nodata)", !answers(szS, lItem)) << lItem;
    }
}

TEST_F(OsCfgInfo, AnswersComeFromTheFacts)
{
    const OsCfgOsInfo *posinfo = OsCfgOsInfoGet();
    EXPECT_EQ(COsCfg::InfoGetLong(OS_CFGINFO_OS_ID, 0, false), OS_CFGOS_WIN10);
    // InfoGetLongLong serves the platform item, and its answer is checked against a fixed value.
    EXPECT_EQ(COsCfg::InfoGetLongLong(OS_CFGINFO_OS_PLATFORM, 0, false), 2);
    EXPECT_STREQ(COsCfg::InfoGetString(OS_CFGINFO_OS_VERSIONSTRING, 0, false), "1000");
    // The kernel version item gets a number from InfoGetLong, while InfoGetLongLong refuses it and
    // gives 0.
    EXPECT_EQ(COsCfg::InfoGetLong(OS_CFGINFO_OS_KERNELVERSIONSTRING, 0, false), 1000);
    EXPECT_EQ(COsCfg::InfoGetLongLong(OS_CFGINFO_OS_KERNELVERSIONSTRING, 0, false), 0);
    EXPECT_EQ(COsCfg::InfoGetLong(Item(5), 0, false), 0);
    EXPECT_EQ(COsCfg::InfoGetLongLong(Item(6), 0, false), 0);
    EXPECT_STREQ(COsCfg::InfoGetString(OS_CFGINFO_OS_NAMESTRING, 0, false), posinfo->szName);
    EXPECT_STREQ(COsCfg::InfoGetString(OS_CFGINFO_OS_BUILDSTRING, 0, false), posinfo->szBuild);
    EXPECT_EQ(COsCfg::InfoGetLong(OS_CFGINFO_CPU_TOTAL, 0, false), Count());
    EXPECT_EQ(COsCfg::InfoGetLong(OS_CFGINFO_CPU_PROCESSBITS, 0, false), 64);
    // The last valid index, Count() - 1, is accepted.
    EXPECT_EQ(COsCfg::InfoGetLongLong(OS_CFGINFO_CPU_MACHINEBITS, Count() - 1, false), 64);
    EXPECT_STREQ(COsCfg::InfoGetString(OS_CFGINFO_CPU_VENDORSTRING, 0, false), posinfo->posprocessor[0].szVendor);
    // The bool and the long long forms of the same flag agree, with the long long form giving 1 or
    // 0.
    EXPECT_EQ(COsCfg::InfoGetBool(OS_CFGINFO_CPU_IS_SSSE3, 0, false),
              posinfo->posprocessor[0].au8Flags[OS_CFGCPUFLAG_SSSE3] != 0);
    EXPECT_EQ(COsCfg::InfoGetLongLong(OS_CFGINFO_CPU_IS_SSSE3, 0, false),
              posinfo->posprocessor[0].au8Flags[OS_CFGCPUFLAG_SSSE3] != 0 ? 1 : 0);
    // The bool items that InfoGetLong also serves (24 is not among them), each of which must come
    // back as 0 or 1.
    for (int32_t lItem : {19, 20, 21, 22, 23, 25, 26, 27, 28, 29, 40}) {
        int32_t lFlag = COsCfg::InfoGetLong(Item(lItem), 0, false);
        EXPECT_TRUE(lFlag == 0 || lFlag == 1) << lItem;
    }
    int64_t s64Total = COsCfg::InfoGetLongLong(OS_CFGINFO_MEM_TOTALPHYSICAL, 0, false);
    int64_t s64Available = COsCfg::InfoGetLongLong(OS_CFGINFO_MEM_AVAILABLEPHYSICAL, 0, false);
    EXPECT_GT(s64Total, 0);
    EXPECT_GE(s64Available, 0);
    EXPECT_LE(s64Available, s64Total);
    int64_t s64Load = COsCfg::InfoGetLongLong(OS_CFGINFO_MEM_LOAD, 0, false);
    // Memory load agrees between the two numeric getters and is a percentage.
    EXPECT_EQ(COsCfg::InfoGetLong(OS_CFGINFO_MEM_LOAD, 0, false), s64Load);
    EXPECT_TRUE(s64Load >= 0 && s64Load <= 100);
}

TEST_F(OsCfgInfo, UserAndHostNames)
{
    struct passwd *ppasswd = getpwuid(geteuid());
    // The user name follows the effective user's passwd entry, or is empty when there is none.
    EXPECT_STREQ(COsCfg::InfoGetString(OS_CFGINFO_OS_USERNAME, 0, false), ppasswd ? ppasswd->pw_name : "");
    char szHost[512] = "";
    // One byte is held back so the buffer stays terminated even if gethostname truncates the name.
    ASSERT_EQ(gethostname(szHost, sizeof(szHost) - 1), 0);
    // Only the first label is expected, so "scan01.office" becomes "scan01".
    std::string szFirstLabel(szHost, strcspn(szHost, "."));
    EXPECT_EQ(COsCfg::InfoGetString(OS_CFGINFO_NETWORK_HOSTNAME, 0, false), szFirstLabel);
}

// A process hosting the WIA driver library is "WIA"; the logged-on user
// again once the library is gone and the name is looked up anew.
TEST_F(OsCfgInfo, UserNameOfAWiaHost)
{
    const std::string szLibrary = PathOf("wiaentry.so");
    // A generic test library is loaded under the file name wiaentry.so, and that name makes the
    // process count as a WIA host here.
    std::filesystem::copy_file(std::string(ZVS_TESTLIB_DIR) + "/testdep.so", szLibrary);
    void *hLibrary = dlopen(szLibrary.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(hLibrary, nullptr) << dlerror();
    EXPECT_STREQ(COsCfg::InfoGetString(OS_CFGINFO_OS_USERNAME, 0, false), "WIA");
    dlclose(hLibrary);
    // Unloading the library does not change the answer, because the name stays cached.
    EXPECT_STREQ(COsCfg::InfoGetString(OS_CFGINFO_OS_USERNAME, 0, false), "WIA");
    // Both resets are needed before the name is looked up again and the real user comes back.
    OsCfgSwitchesReset();
    OsCfgUserNameReset();
    struct passwd *ppasswd = getpwuid(geteuid());
    EXPECT_STREQ(COsCfg::InfoGetString(OS_CFGINFO_OS_USERNAME, 0, false), ppasswd ? ppasswd->pw_name : "");
}

// The scanner service's program, run from its folder, takes the configured
// service name as its user name; another program in that folder does not,
// whatever the service name. Copies of this program in such a folder run
// this same test in either role.
TEST_F(OsCfgInfo, UserNameOfTheScannerService)
{
    // The variable is set only in the copies started below, so its presence selects the child
    // role.
    if (const char *pszRole = getenv("OSTEST_SCANNER_SERVICE")) {
        // True only in the copy named as the service program.
        const bool blService = strcmp(pszRole, "zqscannerservice") == 0;
        struct passwd *ppasswd = getpwuid(geteuid());
        const std::string szUser = ppasswd ? ppasswd->pw_name : "";
        // A configuration for the service program, through which Set writes the brand section's
        // service name.
        COsCfg oscfg("zqscannerservice", OS_CFGENTITY_APPLICATION, nullptr, nullptr, 0, nullptr);
        static const char s_szUnit[] = "zqunitname";
        struct {
            const char *pszService;
            std::string szUser;
        } acases[] = {{s_szUnit, blService ? s_szUnit : szUser}, {"", szUser}};
        for (const auto &c : acases) {
            // The cached name is dropped so each case computes it from its own setting.
            OsCfgUserNameReset();
            ASSERT_EQ(oscfg.Set(OS_CFGSECTION_BRAND, OS_CFGTAG_SERVICENAME, c.pszService), OS_STS_SUCCESS);
            EXPECT_EQ(COsCfg::InfoGetString(OS_CFGINFO_OS_USERNAME, 0, false), c.szUser) << c.pszService;
        }
        // The child ends here, so it never starts copies of its own.
        return;
    }
    std::filesystem::create_directories(PathOf("ZqScannerService"));
    for (const char *pszProgram : {"zqscannerservice", "os_coscfginfo_test"}) {
        SCOPED_TRACE(pszProgram);
        const std::string szProgram = PathOf("ZqScannerService/") + pszProgram;
        // Copies the running test binary, so the folder holds both the service program and an
        // ordinary program.
        std::filesystem::copy_file("/proc/self/exe", szProgram);
        chmod(szProgram.c_str(), 0755);
        // The role goes in through the environment, and the filter runs only this test in the
        // child. Output is captured so a failure can show it.
        const std::string szCommand = std::string("OSTEST_SCANNER_SERVICE=") + pszProgram + " '" + szProgram +
                                      "' --gtest_filter=OsCfgInfo.UserNameOfTheScannerService > '" +
                                      PathOf("service.out") + "' 2>&1";
        int lStatus = system(szCommand.c_str());
        // A zero exit status means the child's checks passed.
        EXPECT_TRUE(WIFEXITED(lStatus) && WEXITSTATUS(lStatus) == 0) << OsTestReadFile(PathOf("service.out"));
    }
}

TEST_F(OsCfgInfo, WithoutProcessorRecordsTextsSayNone)
{
    // Processor records are freed while the processor count in the info record stays.
    OsCfgProcessorsFree();
    ASSERT_GT(Count(), 0);
    // Without records, processor texts answer "***none***" and numeric processor facts answer 0,
    // while the total still comes from the count.
    EXPECT_STREQ(COsCfg::InfoGetString(OS_CFGINFO_CPU_MODELSTRING, 0, false), "***none***");
    EXPECT_STREQ(COsCfg::InfoGetString(OS_CFGINFO_CPU_HYPERVENDORSTRING, 0, false), "***none***");
    EXPECT_EQ(COsCfg::InfoGetLong(OS_CFGINFO_CPU_FAMILY, 0, false), 0);
    EXPECT_EQ(COsCfg::InfoGetLong(OS_CFGINFO_CPU_TOTAL, 0, false), Count());
    EXPECT_EQ(OsCfgCpuCount(), Count());
}

TEST_F(OsCfgInfo, CpuidAnswersTheProbedVendor)
{
    uint32_t au32Regs[4] = {0, 0, 0, 0};
    OsCfgCpuid(au32Regs);
    // A zero first register is taken as no CPUID, and one core per chip is reported then.
    if (au32Regs[0] == 0) {
        EXPECT_EQ(OsCfgCpuCoresPerChip(), 1u);
        GTEST_SKIP() << "no CPUID on this machine";
    }
    // Twelve vendor characters plus a terminator, laid out from registers 1, 3 and 2 in that
    // order.
    char szVendor[13] = {};
    memcpy(szVendor, &au32Regs[1], 4);
    memcpy(szVendor + 4, &au32Regs[3], 4);
    memcpy(szVendor + 8, &au32Regs[2], 4);
    EXPECT_STREQ(szVendor, COsCfg::InfoGetString(OS_CFGINFO_CPU_VENDORSTRING, 0, false));
    uint32_t u32Cores = OsCfgCpuCoresPerChip();
    EXPECT_GE(u32Cores, 1u);
    EXPECT_LE(u32Cores, 64u);
}

// Against the fixed Windows 10 record (10.0, no service pack): 0 for the same
// version, 1 for an older record, -1 for a newer one, decided at the first
// level that differs.
TEST_F(OsCfgInfo, CompareVersionOrdersMajorMinorAndServicePack)
{
    // All four version levels take part in the comparison.
    const uint32_t u32Fields = OS_PLAT_VER_MAJORVERSION | OS_PLAT_VER_MINORVERSION | OS_PLAT_VER_SERVICEPACKMAJOR |
                               OS_PLAT_VER_SERVICEPACKMINOR;
    // One mask tests for equal levels and the other for greater ones, and the comparison uses both
    // to order the record.
    const uint64_t u64Equal = OsPlatVerSetConditionMask(0, u32Fields, OS_PLAT_VER_EQUAL);
    const uint64_t u64Greater = OsPlatVerSetConditionMask(0, u32Fields, OS_PLAT_VER_GREATER);
    struct {
        uint32_t u32Major;
        uint32_t u32Minor;
        uint16_t u16SpMajor;
        uint16_t u16SpMinor;
        int32_t lExpected;
    } acases[] = {
        {10, 0, 0, 0, 0}, {6, 3, 9, 9, 1}, {11, 0, 0, 0, -1}, {10, 1, 0, 0, -1}, {10, 0, 1, 0, -1}, {10, 0, 0, 1, -1},
    };
    for (const auto &c : acases) {
        OsVersionInfoEx osversion = {};
        osversion.u32MajorVersion = c.u32Major;
        osversion.u32MinorVersion = c.u32Minor;
        osversion.u16ServicePackMajor = c.u16SpMajor;
        osversion.u16ServicePackMinor = c.u16SpMinor;
        EXPECT_EQ(OsCfgCompareVersion(&osversion, u32Fields, u64Equal, u64Greater), c.lExpected)
            << c.u32Major << "." << c.u32Minor << " SP " << c.u16SpMajor << "." << c.u16SpMinor;
    }
    OsVersionInfoEx osversion = {};
    osversion.u32MajorVersion = 10;
    // With no fields chosen, the result is -1.
    EXPECT_EQ(OsCfgCompareVersion(&osversion, 0, u64Equal, u64Greater), -1);
    // A null version is refused with -1 and logged as an assertion.
    EXPECT_EQ(OsCfgCompareVersion(nullptr, u32Fields, u64Equal, u64Greater), -1);
    EXPECT_TRUE(Log().Has('A', "a_posversion is null..."));
}
