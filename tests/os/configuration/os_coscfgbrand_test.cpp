/*
 * Tests how the configuration block loads its brand record and gathers operating-system facts.
 * Each test gets a fresh log file, a memory manager and a configuration implementation from the
 * fixture. TearDown undoes them and resets the shared OS facts, the injected system version and
 * the cached registry store, so no test sees another's values. Brand tests either call LoadBrand,
 * which reads the environment or the running program's BRAND resource, or pass a record string
 * straight to OsCfgBrandApply. OS tests call OsNameShort to trigger gathering and then read the
 * one shared record returned by OsCfgOsInfoGet.
 */
#include "os_coscfgbrand.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <regex>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "os_coscfgimpl.h"
#include "os_cosmem.h"
#include "os_cosresource.h"
#include "os_cosstring.h"
#include "os_testenv.h"
#include "os_testlogfile.h"
#include "osidentity.h"
#include "registry.h"
#include "thread.h"
#include "verifyversion.h"

namespace {

// The objects are built in a fixed order: the log file, then the memory manager, then the
// configuration implementation. TearDown releases them in the reverse order.
class BrandTest : public OsTestEnv {
protected:
    void SetUp() override
    {
        OsTestEnv::SetUp();
        m_poslogfile = std::make_unique<OsTestLogFile>(PathOf("brand.log"));
        // The manager is not kept in a member. TearDown frees it through g_posmem, so this
        // constructor is expected to set that global.
        new COsMem(OS_MEM_METHOD_MALLOC, 1);
        m_poscfgimpl = std::make_unique<COsCfgImpl>("brandtest", OS_CFGENTITY_APPLICATION);
        // Every test reaches the brand and block through m_poscfgblock, so a null block stops the
        // test here rather than failing later on a null dereference.
        ASSERT_NE(m_poscfgimpl->m_poscfgblock, nullptr);
    }
    void TearDown() override
    {
        m_poscfgimpl.reset();
        // OsNameShort gathers only once until reset, so these three resets are what let the next
        // test gather from its own inputs.
        OsCfgOsInfoReset();
        OsPlatVersionSetSystem(nullptr);
        OsPlatRegistryReset();
        delete g_posmem;
        m_poslogfile.reset();
        OsTestEnv::TearDown();
    }
    OsCfgBlock &Block() { return *m_poscfgimpl->m_poscfgblock; }
    // The brand is a member inside the block, so a test can clear just the brand with Brand() =
    // {}.
    OsCfgBrand &Brand() { return Block().m_oscfgbrand; }

    std::unique_ptr<OsTestLogFile> m_poslogfile;
    std::unique_ptr<COsCfgImpl> m_poscfgimpl;
};

// --- Brand record ---

TEST_F(BrandTest, EnvironmentNameOverridesTheRecordAndSetsNoServiceName)
{
    // A short name from the environment takes the place of the module record. The raw record stays
    // empty, and no service name or product family is derived.
    setenv("ZVS_COMPANYNAMESHORT", "Zovu", 1);
    m_poscfgimpl->LoadBrand();
    EXPECT_STREQ(Brand().m_szRootDirectory, "Zovu");
    EXPECT_STREQ(Brand().m_szCompanyName, "Zovu");
    EXPECT_STREQ(Brand().m_szCompanyNameShort, "Zovu");
    EXPECT_STREQ(Block().m_szBrand, "");
    EXPECT_STREQ(Brand().m_szServiceName, "");
    EXPECT_STREQ(Brand().m_szProductFamily, "");
}

// The test program carries tests/fixtures/brand/brand.xml as its "BRAND".
TEST_F(BrandTest, ModuleRecordFillsTheMembers)
{
    m_poscfgimpl->LoadBrand();
    // The raw record copied into m_szBrand must match the fixture file byte for byte. The members
    // below are parsed from that copy.
    EXPECT_EQ(std::string(Block().m_szBrand), OsTestReadFile(ZVS_BRANDFIXTURE));
    EXPECT_STREQ(Brand().m_szCompanyName, "Zovu Imaging, Inc.");
    EXPECT_STREQ(Brand().m_szCompanyNameShort, "Zovu");
    EXPECT_STREQ(Brand().m_szRootDirectory, "Zovu");
    EXPECT_STREQ(Brand().m_szProductFamily, "Tessarine");
    EXPECT_STREQ(Brand().m_szCopyright, "(c) Zovu & Co");
    EXPECT_STREQ(Brand().m_szProductName, "Zovu Scan");
    EXPECT_STREQ(Brand().m_szUrlCompany, "https://zovu.example");
    // A tag absent from the record leaves its member empty. The service name is the company name
    // lower-cased with every non-alphanumeric character dropped, plus "scanner": "Zovu Imaging,
    // Inc." gives "zovuimagingincscanner".
    EXPECT_STREQ(Brand().m_szUrlSupport, "");
    EXPECT_STREQ(Brand().m_szServiceName, "zovuimagingincscanner");
}

TEST_F(BrandTest, EnvironmentNameThatLeavesItsFolderIsRefused)
{
    // Each name is a dot entry or contains a separator, so none names a single folder. Each must
    // be refused with an error-level log line that quotes it.
    for (const char *pszName : {"..", ".", "../up", "a/b", "a\\b"}) {
        SCOPED_TRACE(pszName);
        setenv("ZVS_COMPANYNAMESHORT", pszName, 1);
        // The brand is cleared each round so a value left by the previous name cannot satisfy the
        // checks.
        Brand() = {};
        m_poscfgimpl->LoadBrand();
        EXPECT_STREQ(Brand().m_szRootDirectory, "Zovu");
        EXPECT_STRNE(Brand().m_szCompanyName, pszName);
        EXPECT_TRUE(m_poslogfile->Has(
            'E', std::string("LoadBrand: ZVS_COMPANYNAMESHORT refused, not one folder name...<") + pszName + ">"));
    }
}

TEST_F(BrandTest, RecordsOfEveryShape)
{
    const std::string szLong200(200, 'x');
    const std::string szLong300(300, 'y');
    struct Case {
        const char *pszName;
        std::string szRecord;
        const char *pszRoot;
        const char *pszCompany;
        const char *pszFamily;
        const char *pszService;
        const char *pszProduct;
    };
    // Each row applies a record to a brand whose company and product start as "kept" and checks
    // root, company, family, service and product. Values are handled as follows: empty values keep
    // the member, and a value too long for its member empties it. A value too long for the reader
    // leaves the member unchanged. CDATA text is taken as written, and the first occurrence of a
    // tag wins. The root is the default folder in every row.
    const Case acase[] = {
        {"short name Zorva in any case", "<companynameshort>ZORVA</companynameshort>", "zvs_zorva", "kept", "",
         "keptscanner", "kept"},
        {"no company name", "<productname>P</productname>", "zvs_zorva", "kept", "", "keptscanner", "P"},
        {"fresh object without company", "<x/>", "zvs_zorva", "", "", "scanner", ""},
        {"empty values keep members", "<companyname></companyname><productname></productname>", "zvs_zorva", "kept",
         "", "keptscanner", "kept"},
        {"value too long for the member", "<companyname>" + szLong200 + "</companyname>", "zvs_zorva", "",
         "Tessarine", "scanner", "kept"},
        {"value too long for the reader", "<productname>" + szLong300 + "</productname>", "zvs_zorva", "kept", "",
         "keptscanner", "kept"},
        {"short name with a separator", "<companynameshort>../evil</companynameshort>", "zvs_zorva", "kept", "",
         "keptscanner", "kept"},
        {"CDATA and first occurrence",
         "<companyname><![CDATA[A. B, C]]></companyname><companyname>Later</companyname>", "zvs_zorva", "A. B, C",
         "Tessarine", "abcscanner", "kept"},
    };
    for (const Case &c : acase) {
        SCOPED_TRACE(c.pszName);
        OsCfgBrand oscfgbrand = {};
        // Only the fresh-object row starts fully empty. With no company name, its service name
        // comes out as "scanner" alone.
        if (strcmp(c.pszName, "fresh object without company") != 0) {
            SStrCpy(oscfgbrand.m_szCompanyName, sizeof(oscfgbrand.m_szCompanyName), "kept");
            SStrCpy(oscfgbrand.m_szProductName, sizeof(oscfgbrand.m_szProductName), "kept");
        }
        OsCfgBrandApply(&oscfgbrand, c.szRecord.c_str());
        EXPECT_STREQ(oscfgbrand.m_szRootDirectory, c.pszRoot);
        EXPECT_STREQ(oscfgbrand.m_szCompanyName, c.pszCompany);
        EXPECT_STREQ(oscfgbrand.m_szProductFamily, c.pszFamily);
        EXPECT_STREQ(oscfgbrand.m_szServiceName, c.pszService);
        EXPECT_STREQ(oscfgbrand.m_szProductName, c.pszProduct);
    }
}

TEST_F(BrandTest, MissingRecordOnlySetsTheDefaultFolder)
{
    OsCfgBrand oscfgbrand = {};
    SStrCpy(oscfgbrand.m_szCompanyName, sizeof(oscfgbrand.m_szCompanyName), "kept");
    SStrCpy(oscfgbrand.m_szRootDirectory, sizeof(oscfgbrand.m_szRootDirectory), "old");
    // A null record only overwrites the root with the default folder ("old" is replaced). The
    // company name and the empty service name are left untouched.
    OsCfgBrandApply(&oscfgbrand, nullptr);
    EXPECT_STREQ(oscfgbrand.m_szRootDirectory, "zvs_zorva");
    EXPECT_STREQ(oscfgbrand.m_szCompanyName, "kept");
    EXPECT_STREQ(oscfgbrand.m_szServiceName, "");
}

// A "BRAND" too long for m_szBrand is cut to 2047 bytes: what lies beyond
// is not seen, and each value that does not fit its own member or the
// reader leaves that member empty or unchanged. The record is written into
// a copy of this program, which runs this same test as the reader.
TEST_F(BrandTest, OverlongRecordIsCutToItsMember)
{
    // This branch runs in the child process. There, the copied program's BRAND resource holds the
    // overlong record, so LoadBrand reads it as the module record.
    if (getenv("OSTEST_BRAND_OVERLONG") != nullptr) {
        m_poscfgimpl->LoadBrand();
        EXPECT_TRUE(m_poslogfile->Has('A', "m_szBrand too small..."));
        // The stored record is cut to the member's size minus its terminator, and an assert-level
        // log line reports the cut.
        EXPECT_EQ(strlen(Block().m_szBrand), sizeof(Block().m_szBrand) - 1);
        EXPECT_STREQ(Brand().m_szCompanyNameShort, "Zovu");
        EXPECT_STREQ(Brand().m_szRootDirectory, "Zovu");
        EXPECT_STREQ(Brand().m_szCompanyName, "");
        EXPECT_STREQ(Brand().m_szProductName, "");
        EXPECT_STREQ(Brand().m_szServiceName, "scanner");
        EXPECT_STREQ(Brand().m_szCopyright, "");
        return;
    }
    const std::string szRecord = "<brand><companyname>" + std::string(300, 'c') +
                                 "</companyname><companynameshort>Zovu</companynameshort><productname>" +
                                 std::string(200, 'p') + "</productname><!--" + std::string(2000, '-') +
                                 "--><copyright>beyond the cut</copyright></brand>";
    const std::string szProgram = PathOf("brandcopy");
    // The test copies its own executable, makes it runnable and writes the record as its BRAND
    // resource. This is needed because the module record is read from the running program.
    std::filesystem::copy_file("/proc/self/exe", szProgram);
    chmod(szProgram.c_str(), 0755);
    COsResource osresource;
    ASSERT_EQ(osresource.ReadWrite(szProgram.c_str(), "BRAND", OS_RESOURCE_TYPE_RCDATA,
                                   static_cast<uint32_t>(szRecord.size()), const_cast<char *>(szRecord.data()), 0,
                                   nullptr),
              OS_STS_SUCCESS);
    // The copy runs only this test with the marker set. Its output goes to a file that is printed
    // on failure, and a zero exit means every check in the child passed.
    const std::string szCommand = "OSTEST_BRAND_OVERLONG=1 '" + szProgram +
                                  "' --gtest_filter=BrandTest.OverlongRecordIsCutToItsMember > '" +
                                  PathOf("brandcopy.out") + "' 2>&1";
    int lStatus = system(szCommand.c_str());
    EXPECT_TRUE(WIFEXITED(lStatus) && WEXITSTATUS(lStatus) == 0) << OsTestReadFile(PathOf("brandcopy.out"));
}

// --- Operating-system facts ---

TEST_F(BrandTest, VersionRecordsGiveTheirIdAndName)
{
    struct Case {
        uint32_t u32Platform;
        uint32_t u32Major;
        uint32_t u32Minor;
        uint8_t u8ProductType;
        EOSCFGOS eoscfgos;
        const char *pszName;
    };
    // Each row maps platform, major, minor and product type to an id and a name. Platform 1 builds
    // the name from two-digit major and minor, so 4.10 gives "WinXX0410". Under platform 2, type 1
    // and other types split pairs such as Win7 and Win2008R2. Unlisted pairs such as 6.4 and 3.0,
    // as well as 10.0, all yield Win10.
    const Case acase[] = {
        {1, 4, 10, 1, OS_CFGOS_WINXX, "WinXX0410"},  {2, 4, 0, 1, OS_CFGOS_WINNT, "WinNT"},
        {2, 5, 0, 1, OS_CFGOS_WIN2K, "Win2K"},       {2, 5, 2, 3, OS_CFGOS_WINXP, "WinXP"},
        {2, 5, 7, 1, OS_CFGOS_WINXP, "WinXP"},       {2, 6, 0, 1, OS_CFGOS_WINVISTA, "WinVista"},
        {2, 6, 0, 3, OS_CFGOS_WIN2008, "Win2008"},   {2, 6, 1, 1, OS_CFGOS_WIN7, "Win7"},
        {2, 6, 1, 3, OS_CFGOS_WIN2008R2, "Win2008R2"}, {2, 6, 2, 1, OS_CFGOS_WIN8, "Win8"},
        {2, 6, 2, 2, OS_CFGOS_WIN2012, "Win2012"},   {2, 6, 3, 1, OS_CFGOS_WIN81, "Win8.1"},
        {2, 6, 3, 3, OS_CFGOS_WIN2012R2, "Win2012R2"}, {2, 6, 4, 3, OS_CFGOS_WIN10, "Win10"},
        {2, 10, 0, 1, OS_CFGOS_WIN10, "Win10"},      {2, 3, 0, 1, OS_CFGOS_WIN10, "Win10"},
    };
    for (const Case &c : acase) {
        SCOPED_TRACE(testing::Message() << c.u32Platform << " " << c.u32Major << "." << c.u32Minor << " type "
                                        << static_cast<int>(c.u8ProductType));
        OsVersionInfoEx osversion = {};
        osversion.u32PlatformId = c.u32Platform;
        osversion.u32MajorVersion = c.u32Major;
        osversion.u32MinorVersion = c.u32Minor;
        osversion.u8ProductType = c.u8ProductType;
        char szName[OS_CFG_OSNAMESIZE];
        EXPECT_EQ(OsCfgOsIdentify(&osversion, szName, sizeof(szName)), c.eoscfgos);
        EXPECT_STREQ(szName, c.pszName);
    }
}

// With no system version injected, the gathered record reports platform kind 2 and build 19045.
// Both names read Win10, and both version strings read "1000".
TEST_F(BrandTest, StandInAnswersAsWindows10OnPlatform2)
{
    OsNameShort();
    const OsCfgOsInfo *posinfo = OsCfgOsInfoGet();
    EXPECT_EQ(posinfo->blGathered, 1);
    EXPECT_EQ(posinfo->eoscfgos, OS_CFGOS_WIN10);
    EXPECT_STREQ(posinfo->szName, "Win10");
    EXPECT_STREQ(posinfo->szNameRaw, "Win10");
    EXPECT_STREQ(posinfo->szVersion, "1000");
    EXPECT_STREQ(posinfo->szKernelVersion, "1000");
    EXPECT_STREQ(posinfo->szBuild, "19045");
    EXPECT_EQ(posinfo->u32PlatformKind, 2u);
}

TEST_F(BrandTest, OtherSystemRecordsAndTheRawName)
{
    struct Case {
        OsPlatVersionSystem osplatversionsystem;
        EOSCFGOS eoscfgos;
        const char *pszName;
        const char *pszRaw;
        uint32_t u32ServicePack;
    };
    // The braces fill OsPlatVersionSystem in its declared field order. The 6.4 row shows that the
    // identified name (Win10) can differ from the raw one (Win8).
    const Case acase[] = {
        {{6, 1, 7601, 2, 1, 0, 0, 3}, OS_CFGOS_WIN2008R2, "Win2008R2", "Win2008R2", 100},
        {{6, 4, 9600, 2, 0, 0, 0, 1}, OS_CFGOS_WIN10, "Win10", "Win8", 0},
    };
    for (const Case &c : acase) {
        SCOPED_TRACE(c.pszName);
        // The reset comes before injecting, so OsNameShort gathers from this row instead of
        // returning the previous row's facts.
        OsCfgOsInfoReset();
        OsPlatVersionSetSystem(&c.osplatversionsystem);
        OsNameShort();
        const OsCfgOsInfo *posinfo = OsCfgOsInfoGet();
        EXPECT_EQ(posinfo->eoscfgos, c.eoscfgos);
        EXPECT_STREQ(posinfo->szName, c.pszName);
        EXPECT_STREQ(posinfo->szNameRaw, c.pszRaw);
        EXPECT_EQ(posinfo->u32ServicePack, c.u32ServicePack);
    }
}

TEST_F(BrandTest, GatheringHappensOnceUntilReset)
{
    OsNameShort();
    // The pointer is held across the reset, which shows the record is one shared object that the
    // reset clears in place.
    OsCfgOsInfo *posinfo = OsCfgOsInfoGet();
    SStrCpy(posinfo->szName, sizeof(posinfo->szName), "marker");
    // blGathered is already set, so this call gathers nothing and the marker survives.
    OsNameShort();
    EXPECT_STREQ(posinfo->szName, "marker");
    OsCfgOsInfoReset();
    EXPECT_EQ(posinfo->blGathered, 0);
    EXPECT_EQ(posinfo->blVolumeUnknown, 1);
    EXPECT_EQ(posinfo->posprocessor, nullptr);
    OsNameShort();
    EXPECT_STREQ(posinfo->szName, "Win10");
}

TEST_F(BrandTest, EveryProcessorRecordCopiesTheProbeWithItsOwnIndex)
{
    // The registry file named here does not exist, so no processor finds a speed and each reports
    // -1.
    setenv("ZVS_REGISTRYFILE", PathOf("missing.txt").c_str(), 1);
    OsNameShort();
    const OsCfgOsInfo *posinfo = OsCfgOsInfoGet();
    ASSERT_EQ(posinfo->u32ProcessorCount, OsPlatProcessorCount());
    ASSERT_NE(posinfo->posprocessor, nullptr);
    const OsCfgProcessor &first = posinfo->posprocessor[0];
    EXPECT_EQ(first.u32ProcessBits, 64u);
    EXPECT_EQ(first.u32MachineBits, 64u);
    EXPECT_EQ(first.u32Level, 0u);
#if defined(__x86_64__)
    // On x86-64 the vendor string is 12 characters, and FPU and SSE2 are part of the architecture,
    // so both flags must be set.
    EXPECT_EQ(strlen(first.szVendor), 12u);
    EXPECT_EQ(first.au8Flags[OS_CFGCPUFLAG_FPU], 1);
    EXPECT_EQ(first.au8Flags[OS_CFGCPUFLAG_SSE2], 1);
    EXPECT_NE(first.szModel[0], ' ');
#endif
    // Every record is a copy of the same probe that differs only in its index, which counts up
    // from 0.
    for (uint32_t u32 = 0; u32 < posinfo->u32ProcessorCount; ++u32) {
        const OsCfgProcessor &osprocessor = posinfo->posprocessor[u32];
        EXPECT_EQ(osprocessor.lIndex, static_cast<int32_t>(u32));
        EXPECT_EQ(osprocessor.lMhz, -1) << "no registry store";
        EXPECT_STREQ(osprocessor.szVendor, first.szVendor);
        EXPECT_EQ(memcmp(osprocessor.au8Flags, first.au8Flags, sizeof(first.au8Flags)), 0);
    }
}

TEST_F(BrandTest, ProcessorSpeedComesFromTheRegistryStore)
{
    if (OsPlatProcessorCount() < 2) {
        GTEST_SKIP() << "needs two logical processors";
    }
    // The file mimics an exported registry with CRLF lines. Key 0 holds ~MHz as 0xbb8 (3000), and
    // key 1 holds only another value.
    OsTestWriteFile(PathOf("registry.txt"),
                    "\r\n[HKEY_LOCAL_MACHINE\\HARDWARE\\DESCRIPTION\\System\\CentralProcessor\\0]\r\n"
                    "~MHz=0x00000bb8 (3000)\r\n"
                    "\r\n[HKEY_LOCAL_MACHINE\\HARDWARE\\DESCRIPTION\\System\\CentralProcessor\\1]\r\n"
                    "Other=0x00000001 (1)\r\n");
    setenv("ZVS_REGISTRYFILE", PathOf("registry.txt").c_str(), 1);
    // The log's run header has read the store already, before the file was named.
    OsPlatRegistryReset();
    OsNameShort();
    const OsCfgOsInfo *posinfo = OsCfgOsInfoGet();
    ASSERT_NE(posinfo->posprocessor, nullptr);
    EXPECT_EQ(posinfo->posprocessor[0].lMhz, 3000);
    EXPECT_EQ(posinfo->posprocessor[1].lMhz, -1) << "a key without ~MHz";
}

TEST_F(BrandTest, ConfigurationEndFreesTheRecordsButKeepsTheCount)
{
    OsNameShort();
    uint32_t u32Count = OsCfgOsInfoGet()->u32ProcessorCount;
    // Freeing twice must be harmless. The first call leaves the pointer null, and the processor
    // count is not touched.
    OsCfgProcessorsFree();
    OsCfgProcessorsFree();
    EXPECT_EQ(OsCfgOsInfoGet()->posprocessor, nullptr);
    EXPECT_EQ(OsCfgOsInfoGet()->u32ProcessorCount, u32Count);
}

TEST_F(BrandTest, MemoryFiguresHoldTogether)
{
    OsNameShort();
    const OsCfgOsInfo *posinfo = OsCfgOsInfoGet();
    EXPECT_GT(posinfo->u64TotalPhys, 0u);
    // Each available figure must not exceed its total, and the load is a percentage. The refresh
    // right after gathering must return the same load.
    EXPECT_LE(posinfo->u64AvailPhys, posinfo->u64TotalPhys);
    EXPECT_LE(posinfo->u32MemoryLoad, 100u);
    EXPECT_LE(posinfo->u64AvailPageFile, posinfo->u64TotalPageFile);
    EXPECT_GT(posinfo->u64TotalVirtual, 0u);
    EXPECT_LE(posinfo->u64AvailVirtual, posinfo->u64TotalVirtual);
    EXPECT_EQ(OsCfgMemoryRefresh(), posinfo->u32MemoryLoad);
}

TEST_F(BrandTest, SystemVolumeIsTheRootWithItsFileSystemId)
{
    OsCfgVolumeInfo();
    OsCfgOsInfo *posinfo = OsCfgOsInfoGet();
    EXPECT_EQ(posinfo->blVolumeUnknown, 0);
    EXPECT_STREQ(posinfo->szVolumeDeviceId, "/");
    char szExpected[OS_CFG_VOLUMESIZE];
    // The expected serial is the root volume's 32-bit serial as eight lower-case hex digits,
    // followed by zero groups in GUID layout.
    SStrPrintf(szExpected, sizeof(szExpected), "%08x-0000-0000-0000-000000000000", OsPlatVolumeSerial("/"));
    EXPECT_STREQ(posinfo->szVolumeSerialNumber, szExpected);
    EXPECT_TRUE(std::regex_match(std::string(szExpected), std::regex("[0-9a-f]{8}(-0000){3}-0{12}")));
    // Clearing the device id and calling again shows the volume facts are worked out once. The
    // second call must leave the cleared field alone.
    posinfo->szVolumeDeviceId[0] = '\0';
    OsCfgVolumeInfo();
    EXPECT_STREQ(posinfo->szVolumeDeviceId, "") << "worked out once";
}

} // namespace
