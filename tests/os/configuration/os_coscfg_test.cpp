/*
 * Tests the configuration object: a table of text pointers addressed by section and tag ids, names
 * for both, and tables a component passes in its arguments text. It also covers construction,
 * teardown, const.ini, the version and brand texts and the redoz library. CfgTest gives each test
 * a log file and a memory manager and builds the configuration through Make, which replaces any
 * earlier one. Entries keep the caller's pointer, not a copy, so every text set here lives in the
 * test's own storage while the configuration may read it. Many checks compare pointers, not texts,
 * to show that a lookup reaches the very entry that was set.
 */
#include "os_coscfg.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "debugapi.h"
#include "dynlib.h"
#include "lasterror.h"
#include "os_coscfgimpl.h"
#include "os_cosmem.h"
#include "os_cosstring.h"
#include "os_costhread.h"
#include "os_cosxmltask.h"
#include "os_testenv.h"
#include "os_testlogfile.h"

// The enumerators of the section-5 tags differ from the tags' names.
static_assert(OS_CFGTAG_SYSTEMDIRECTORY == 31 && OS_CFGTAG_DEBUG == 44, "tag enumerators");
// Y and CbCr tags alternate, one pair per quality step of 5: Y_100 is 308 + 2 × (100 / 5) = 348,
// so the 21 pairs fill ids 308 to 349.
static_assert(OS_CFGTAG_JPEGQUANTIZATION_Y_00 == 308 && OS_CFGTAG_JPEGQUANTIZATION_CBCR_00 == 309 &&
                  OS_CFGTAG_JPEGQUANTIZATION_Y_05 == 310 && OS_CFGTAG_JPEGQUANTIZATION_Y_100 == 348 &&
                  OS_CFGTAG_JPEGQUANTIZATION_CBCR_100 == 349,
              "section-5 enumerators");
// Ids 302 and 304 sit on either side of the gap at 303; N0 to N50 take the last 51 ids, 350 to
// 400.
static_assert(OS_CFGTAG_PDFRASTERPFXFILE03 == 302 && OS_CFGTAG_PDFRASTERPFXPASSWORD00 == 304 && OS_CFGTAG_N0 == 350 &&
                  OS_CFGTAG_N50 == 400,
              "tag 303 has no enumerator");

namespace {

// Folder of the built test libraries that CfgRedozTest copies into place.
const std::string s_szredozdir = ZVS_REDOZ_DIR;

class CfgTest : public OsTestEnv {
protected:
    void SetUp() override
    {
        OsTestEnv::SetUp();
        // The log comes first and the memory manager second; TearDown releases them in reverse
        // order, after the configuration.
        m_poslogfile = std::make_unique<OsTestLogFile>(PathOf("cfg.log"));
        new COsMem(OS_MEM_METHOD_MALLOC, 1);
    }
    void TearDown() override
    {
        // The configuration goes first, while the memory manager and the log it was built with
        // still exist.
        m_poscfg.reset();
        delete g_posmem;
        m_poslogfile.reset();
        OsTestEnv::TearDown();
    }

    COsCfg *Make(const char *a_szArguments = nullptr)
    {
        // Seven version texts; the constructor test checks the first and the last.
        static const char s_aszversion[OS_CFG_VERSIONTEXTS][OS_CFG_VERSIONSIZE] = {"03", "00", "00",  "00",
                                                                                   "18", "05", "2018"};
        // The previous configuration is released before the new one is built, so no two exist at
        // once.
        m_poscfg.reset();
        // The 1 is the force-set-access flag that the constructor test reads back.
        m_poscfg = std::make_unique<COsCfg>("flashtender", OS_CFGENTITY_APPLICATION, a_szArguments, s_aszversion, 1,
                                            "/opt/app/tool");
        // The set-up moves the log to this run's file; the checks read the
        // test's own.
        g_poslog->Configure(PathOf("cfg.log").c_str(), g_poslog->IsDebug(), nullptr, nullptr);
        return m_poscfg.get();
    }
    // Reaches the internal block behind the public object, so tests can check its fields.
    static OsCfgBlock *Block(const COsCfg *a_poscfg) { return OsCfgImplOf(a_poscfg)->m_poscfgblock; }
    // Every library entry set to a text of its own ("section.tag"), kept in
    // a_paszvalue, whose texts the entries point at.
    static void FillEveryEntry(COsCfg *a_poscfg, std::vector<std::string> *a_paszvalue)
    {
        // The reserve is required: entries keep c_str() pointers, and a reallocation would move
        // these short strings' characters and leave the entries dangling.
        a_paszvalue->reserve(OS_CFG_SECTIONCOUNT * OS_CFG_TAGCOUNT);
        for (int32_t lSection = 1; lSection <= OS_CFG_SECTIONCOUNT; ++lSection) {
            for (int32_t lTag = 1; lTag <= OS_CFG_TAGCOUNT; ++lTag) {
                a_paszvalue->push_back(std::to_string(lSection) + "." + std::to_string(lTag));
                // A failed ASSERT here leaves only this helper; callers wrap the call in
                // ASSERT_NO_FATAL_FAILURE so the test stops too.
                ASSERT_EQ(a_poscfg->Set(lSection, lTag, a_paszvalue->back().c_str()), OS_STS_SUCCESS);
            }
        }
    }
    const OsTestLogFile &Log() const { return *m_poslogfile; }

    std::unique_ptr<OsTestLogFile> m_poslogfile;
    std::unique_ptr<COsCfg> m_poscfg;
};

// --- The table ---

TEST_F(CfgTest, OutOfRangeIdsReadEmptyAndCannotBeSet)
{
    COsCfg *poscfg = Make();
    static const char s_szvalue[] = "value";
    struct Case {
        int32_t lSection;
        int32_t lTag;
    };
    // The cases are zero and negative ids, section 6 past the five, tag 401 past 400, ids around
    // 1000 where component tables begin, and INT32_MAX. Set refuses each one, and Get reads each
    // as an empty text, not null.
    const Case acase[] = {{1, 0},   {0, 1},    {6, 1},    {1, 401},     {-1, 1},      {1, -1},
                          {999, 1}, {1000, 1}, {1, 1000}, {1000, 1000}, {1001, 1001}, {INT32_MAX, INT32_MAX}};
    for (const Case &c : acase) {
        EXPECT_EQ(poscfg->Set(c.lSection, c.lTag, s_szvalue), OS_STS_BADARG) << c.lSection << "," << c.lTag;
        EXPECT_STREQ(poscfg->Get(c.lSection, c.lTag), "") << c.lSection << "," << c.lTag;
    }
}

TEST_F(CfgTest, EveryEntryOfEverySectionHoldsItsOwnPointer)
{
    COsCfg *poscfg = Make();
    std::vector<std::string> aszvalue;
    ASSERT_NO_FATAL_FAILURE(FillEveryEntry(poscfg, &aszvalue));
    size_t sizetIndex = 0;
    for (int32_t lSection = 1; lSection <= OS_CFG_SECTIONCOUNT; ++lSection) {
        for (int32_t lTag = 1; lTag <= OS_CFG_TAGCOUNT; ++lTag) {
            // The loops follow the same order as FillEveryEntry, so the index walks aszvalue in
            // step. Equal pointers show that each entry holds exactly the pointer it was given and
            // no two entries share a slot.
            ASSERT_EQ(poscfg->Get(lSection, lTag), aszvalue[sizetIndex++].c_str()) << lSection << "," << lTag;
        }
    }
}

TEST_F(CfgTest, SetKeepsThePointerAndNullReadsEmpty)
{
    COsCfg *poscfg = Make();
    char szValue[] = "first";
    ASSERT_EQ(poscfg->Set(OS_CFGSECTION_BRAND, OS_CFGTAG_COMPANYNAME, szValue), OS_STS_SUCCESS);
    // The buffer changes after Set and Get sees "First", so the entry points at this buffer rather
    // than a copy.
    szValue[0] = 'F';
    EXPECT_STREQ(poscfg->Get(OS_CFGSECTION_BRAND, OS_CFGTAG_COMPANYNAME), "First");
    // Null may be set; reading it back gives an empty text, not null.
    ASSERT_EQ(poscfg->Set(OS_CFGSECTION_BRAND, OS_CFGTAG_COMPANYNAME, nullptr), OS_STS_SUCCESS);
    EXPECT_STREQ(poscfg->Get(OS_CFGSECTION_BRAND, OS_CFGTAG_COMPANYNAME), "");
}

TEST_F(CfgTest, UnsetEntriesReadEmpty)
{
    COsCfg *poscfg = Make();
    // Tag 303 has no row, and section 4 has no built-in value.
    EXPECT_STREQ(poscfg->Get(OS_CFGSECTION_MAIN, 303), "");
    // Every tag of section 4 reads empty after construction.
    for (int32_t lTag = 1; lTag <= OS_CFG_TAGCOUNT; ++lTag) {
        EXPECT_STREQ(poscfg->Get(OS_CFGSECTION_SUPPORTEDSIZES, lTag), "") << lTag;
    }
}

// --- Names ---

TEST(CfgNames, TagTableRunsFrom1To400WithoutTag303)
{
    std::set<std::string> aszname;
    // Ids must run 1, 2, …, 302, 304, …, 400 in row order: 399 rows before the end row with a null
    // name.
    uint32_t u32Expected = 1;
    size_t sizetRows = 0;
    for (const OsCfgName *poscfgname = s_aoscfgtag; poscfgname->pszName != nullptr; ++poscfgname, ++sizetRows) {
        if (u32Expected == 303) {
            ++u32Expected;
        }
        ASSERT_EQ(poscfgname->u32Id, u32Expected) << poscfgname->pszName;
        ++u32Expected;
        aszname.insert(poscfgname->pszName);
    }
    EXPECT_EQ(sizetRows, OS_CFG_TAGROWS);
    EXPECT_EQ(s_aoscfgtag[OS_CFG_TAGROWS].u32Id, 0u);
    // "DesktopDirectory" is the only name that two rows share.
    EXPECT_EQ(aszname.size(), OS_CFG_TAGROWS - 1);
}

TEST(CfgNames, RowsCarryTheirNamesExactly)
{
    struct Case {
        uint32_t u32Id;
        const char *pszName;
    };
    const Case acase[] = {
        {1, "HomeDirectory"},
        {8, "DesktopDirectory"},
        {9, "DesktopDirectory"},
        {39, "CONST.INI"},
        {40, "CONST.INI.SHARED"},
        {57, "Version.MajorNum"},
        {67, "PELKO_LOGDEBUG"},
        {153, "ForceOpenusbJustOneFetchAndParse"},
        {167, "ForceReconenctionStart"},
        {302, "PdfrasterPfxFile03"},
        {304, "PdfrasterPfxPassword00"},
        {308, "JpegQuantization_Y_0"},
        {309, "JpegQuantization_CbCr_0"},
        {310, "JpegQuantization_Y_5"},
        {349, "JpegQuantization_CbCr_100"},
        {350, "N0"},
        {355, "N5"},
        {400, "N50"},
    };
    for (const Case &c : acase) {
        const OsCfgName *poscfgname = s_aoscfgtag;
        // Linear search by id; it stops on the end row, whose null name the ASSERT below catches.
        while (poscfgname->pszName != nullptr && poscfgname->u32Id != c.u32Id) {
            ++poscfgname;
        }
        ASSERT_NE(poscfgname->pszName, nullptr) << c.u32Id;
        EXPECT_STREQ(poscfgname->pszName, c.pszName) << c.u32Id;
    }
    // Section rows carry ids 1 to 5 in order, and index 5 is the end row.
    const char *apszsection[] = {"dsIdentity", "Brand", "Simulation", "SupportedSizes", "ZVS_ALL.DS"};
    for (uint32_t u32Section = 1; u32Section <= 5; ++u32Section) {
        EXPECT_STREQ(s_aoscfgsection[u32Section - 1].pszName, apszsection[u32Section - 1]);
        EXPECT_EQ(s_aoscfgsection[u32Section - 1].u32Id, u32Section);
    }
    EXPECT_EQ(s_aoscfgsection[5].pszName, nullptr);
}

TEST_F(CfgTest, EveryNameReachesItsIdInEverySection)
{
    COsCfg *poscfg = Make();
    std::vector<std::string> aszvalue;
    ASSERT_NO_FATAL_FAILURE(FillEveryEntry(poscfg, &aszvalue));
    for (const OsCfgName *poscfgsection = s_aoscfgsection; poscfgsection->pszName != nullptr; ++poscfgsection) {
        for (const OsCfgName *poscfgtag = s_aoscfgtag; poscfgtag->pszName != nullptr; ++poscfgtag) {
            // The first row of a name wins: "DesktopDirectory" is always tag 8.
            int32_t lTag = poscfgtag->u32Id == OS_CFGTAG_SHAREDDESKTOPDIRECTORY
                               ? OS_CFGTAG_DESKTOPDIRECTORY
                               : static_cast<int32_t>(poscfgtag->u32Id);
            // Pointer equality shows that the name pair reaches the same entry as Get, across all
            // five sections and every tag row.
            ASSERT_EQ(poscfg->GetByName(poscfgsection->pszName, poscfgtag->pszName),
                      poscfg->Get(static_cast<int32_t>(poscfgsection->u32Id), lTag))
                << poscfgsection->pszName << " " << poscfgtag->pszName;
        }
    }
}

TEST_F(CfgTest, NamesMatchWithoutCaseAndOnlyAsTheyAre)
{
    COsCfg *poscfg = Make();
    poscfg->Set(OS_CFGSECTION_MAIN, OS_CFGTAG_SYSTEMDIRECTORY, "/usr/lib");
    poscfg->Set(OS_CFGSECTION_ZVS_ALL, OS_CFGTAG_JPEGQUANTIZATION_Y_00, "table");
    poscfg->Set(OS_CFGSECTION_SUPPORTEDSIZES, OS_CFGTAG_N5, "A4");
    struct Case {
        const char *pszSection;
        const char *pszTag;
        const char *pszExpected;
    };
    // Names match without case but otherwise only as listed. None of these match: zero-padding
    // ("N05"), the enumerator spelling, a "_00" form the table lacks, a trailing space, an empty
    // tag or an unknown section.
    const Case acase[] = {
        {"DSIDENTITY", "systemdirectory", "/usr/lib"},
        {"zvs_all.ds", "JPEGQUANTIZATION_Y_0", "table"},
        {"SupportedSizes", "n5", "A4"},
        {"SupportedSizes", "N05", ""},
        {"ZVS_ALL.DS", "OS_CFGTAG_JPEGQUANTIZATION_Y_00", ""},
        {"ZVS_ALL.DS", "JpegQuantization_Y_00", ""},
        {"dsIdentity", "SystemDirectory ", ""},
        {"dsIdentity", "", ""},
        {"NoSuchSection", "SystemDirectory", ""},
    };
    for (const Case &c : acase) {
        EXPECT_STREQ(poscfg->GetByName(c.pszSection, c.pszTag), c.pszExpected) << c.pszSection << " " << c.pszTag;
    }
    // A null name reads empty and writes the shown line to the log.
    EXPECT_STREQ(poscfg->GetByName(nullptr, "SystemDirectory"), "");
    EXPECT_TRUE(Log().Has('A', "a_szSection or a_szTag is null..."));
}

// --- A component's own tables ---

class CfgCallerTest : public CfgTest {
protected:
    // 2 sections and 3 tags: counts 3 and 4 with the end rows.
    const OsCfgName m_aoscfgsection[3] = {{"Scanner", 1001}, {"Panel", 1002}, {nullptr, 1000}};
    // Both tables start at 1001, and each end row carries 1000.
    const OsCfgName m_aoscfgtag[4] = {{"Speed", 1001}, {"Mode", 1002}, {"Light", 1003}, {nullptr, 1000}};
    // The array is row-major, with the end rows counted: section s, tag t sit at (s − 1000) × 4 +
    // (t − 1000), so these ids never reach row 0 or column 0.
    const char *m_apszdata[3 * 4] = {};
    std::string m_aszvalue[3 * 4];

    void SetUp() override
    {
        CfgTest::SetUp();
        // Each slot points at its own text "element<index>", kept in m_aszvalue so the pointers
        // stay valid for the whole test.
        for (size_t sizetIndex = 0; sizetIndex < 12; ++sizetIndex) {
            m_aszvalue[sizetIndex] = "element" + std::to_string(sizetIndex);
            m_apszdata[sizetIndex] = m_aszvalue[sizetIndex].c_str();
        }
    }

    // Builds the arguments text with each table's address in hex; leaving one out, or swapping in
    // another section table, yields the incomplete cases.
    std::string Arguments(bool a_blSection, bool a_blTag, bool a_blData, const OsCfgName *a_poscfgsection = nullptr)
    {
        std::string szArguments = "<arguments>";
        if (a_blSection) {
            szArguments += "<cfgsectionptr>" + Hex(a_poscfgsection != nullptr ? a_poscfgsection : m_aoscfgsection);
        }
        if (a_blTag) {
            szArguments += "<cfgtagptr>" + Hex(m_aoscfgtag);
        }
        if (a_blData) {
            szArguments += "<cfgdataptr>" + Hex(m_apszdata);
        }
        return szArguments + "</arguments>";
    }

    static std::string Hex(const void *a_pv)
    {
        char szHex[32];
        PtrToStr(a_pv, szHex, sizeof(szHex));
        return szHex;
    }
};

TEST_F(CfgCallerTest, IdsAddressTheCallersArrayRowMajor)
{
    COsCfg *poscfg = Make(Arguments(true, true, true).c_str());
    // Section 1002, tag 1003 is row 2, column 3, index 11; section 1001, tag 1001 is index 5.
    EXPECT_EQ(poscfg->Get(1002, 1003), m_apszdata[2 * 4 + 3]);
    EXPECT_EQ(poscfg->Get(1001, 1001), m_apszdata[1 * 4 + 1]);
    // Section 1003 and tag 1004 lie past the tables (counts 3 and 4 include the end rows), so they
    // read empty and cannot be set.
    EXPECT_STREQ(poscfg->Get(1003, 1001), "");
    EXPECT_STREQ(poscfg->Get(1001, 1004), "");
    EXPECT_EQ(poscfg->Set(1003, 1001, "x"), OS_STS_BADARG);
    EXPECT_EQ(poscfg->Set(1001, 1004, "x"), OS_STS_BADARG);
    ASSERT_EQ(poscfg->Set(1002, 1001, "changed"), OS_STS_SUCCESS);
    // Set writes into the caller's own array.
    EXPECT_STREQ(m_apszdata[2 * 4 + 1], "changed");
    // A component's id mixed with a library id is out of range.
    EXPECT_STREQ(poscfg->Get(1001, OS_CFGTAG_DEBUG), "");
    EXPECT_EQ(poscfg->Set(OS_CFGSECTION_MAIN, 1001, "x"), OS_STS_BADARG);
    // The library's own ids stay where they were.
    ASSERT_EQ(poscfg->Set(OS_CFGSECTION_MAIN, OS_CFGTAG_DEBUG, "4"), OS_STS_SUCCESS);
    EXPECT_STREQ(poscfg->Get(OS_CFGSECTION_MAIN, OS_CFGTAG_DEBUG), "4");
}

TEST_F(CfgCallerTest, NamesComeFromOneKindOfTable)
{
    COsCfg *poscfg = Make(Arguments(true, true, true).c_str());
    poscfg->Set(OS_CFGSECTION_MAIN, OS_CFGTAG_DEBUG, "1");
    struct Case {
        const char *pszSection;
        const char *pszTag;
        const char *pszExpected;
    };
    // Component names resolve only through the component tables and library names only through the
    // library's: "Scanner"+"Debug" and "dsIdentity"+"Mode" read empty. "PANEL"+"light" is 1002,
    // 1003, which gives element11.
    const Case acase[] = {
        {"PANEL", "light", "element11"}, {"Scanner", "Speed", "element5"}, {"Scanner", "Debug", ""},
        {"dsIdentity", "Mode", ""},      {"dsIdentity", "Debug", "1"},
    };
    for (const Case &c : acase) {
        EXPECT_STREQ(poscfg->GetByName(c.pszSection, c.pszTag), c.pszExpected) << c.pszSection << " " << c.pszTag;
    }
}

TEST_F(CfgCallerTest, IncompleteTablesAreIgnoredAsAWhole)
{
    // A section table holding only its end row.
    const OsCfgName aoscfgsectionEmpty[1] = {{nullptr, 1000}};
    struct Case {
        const char *pszWhy;
        std::string szArguments;
    };
    // Each case builds a fresh configuration; when any part is missing or empty, none of the
    // component tables takes effect.
    const Case acase[] = {
        {"no data address", Arguments(true, true, false)},
        {"no tag address", Arguments(true, false, true)},
        {"a table without rows", Arguments(true, true, true, aoscfgsectionEmpty)},
        {"empty arguments", ""},
    };
    for (const Case &c : acase) {
        COsCfg *poscfg = Make(c.szArguments.c_str());
        EXPECT_STREQ(poscfg->Get(1001, 1001), "") << c.pszWhy;
        EXPECT_EQ(poscfg->Set(1001, 1001, "x"), OS_STS_BADARG) << c.pszWhy;
        EXPECT_STREQ(poscfg->GetByName("Scanner", "Speed"), "") << c.pszWhy;
    }
    // The refused Sets left the caller's array untouched.
    EXPECT_STREQ(m_apszdata[1 * 4 + 1], "element5");
}

// --- Construction and teardown ---

TEST_F(CfgTest, ConstructorStoresItsArgumentsAndClearsTheLastError)
{
    // The error is set before construction, so reading 0 afterwards shows that the constructor
    // clears it.
    OsPlatSetLastError(EACCES);
    COsCfg *poscfg = Make();
    // g_poscfg names the configuration while it lives and is null again once it is released, as
    // checked below.
    EXPECT_EQ(g_poscfg, poscfg);
    EXPECT_EQ(OsPlatGetLastError(), 0u);
    OsCfgBlock *poscfgblock = Block(poscfg);
    EXPECT_STREQ(poscfgblock->m_szFudge, "flashtender");
    EXPECT_EQ(poscfgblock->m_eoscfgentity, OS_CFGENTITY_APPLICATION);
    EXPECT_STREQ(poscfgblock->m_szApplication, "/opt/app/tool");
    // The 1 passed by Make.
    EXPECT_EQ(poscfgblock->m_blForceSetAccess, 1);
    EXPECT_STREQ(poscfgblock->m_szVersion[0], "03");
    EXPECT_STREQ(poscfgblock->m_szVersion[6], "2018");
    EXPECT_STREQ(poscfgblock->m_szLogDebug, "0");
    // Defaults of a fresh configuration.
    EXPECT_STREQ(poscfgblock->m_szDebugDisplayLength, "512");
    // A tracer (debugger, strace) needs time-outs that outlast a breakpoint.
    bool blDebugger = OsPlatIsDebuggerPresent();
    EXPECT_STREQ(poscfgblock->m_szForceSocketMonitorTimeout, blDebugger ? "99999" : "10");
    EXPECT_STREQ(poscfgblock->m_szForceUsbMonitorTimeout, blDebugger ? "99999" : "10");
    EXPECT_STREQ(poscfgblock->m_szUiTimeout, blDebugger ? "99999" : "0");
    m_poscfg.reset();
    EXPECT_EQ(g_poscfg, nullptr);
}

TEST_F(CfgTest, ShortFormHoldsOnlyItsEntityAndName)
{
    // Built from a name and an entity alone, it does not set g_poscfg and leaves the log folder
    // untried and the debug text empty.
    COsCfgImpl oscfgimpl("vaza", OS_CFGENTITY_UTILITY);
    ASSERT_NE(oscfgimpl.m_poscfgblock, nullptr);
    EXPECT_STREQ(oscfgimpl.m_poscfgblock->m_szFudge, "vaza");
    EXPECT_EQ(oscfgimpl.m_poscfgblock->m_eoscfgentity, OS_CFGENTITY_UTILITY);
    EXPECT_EQ(oscfgimpl.m_poscfgblock->m_lLogDirectoryStatus, OS_CFG_LOGDIRECTORYNOTTRIED);
    EXPECT_STREQ(oscfgimpl.m_poscfgblock->m_szLogDebug, "");
    EXPECT_EQ(g_poscfg, nullptr);
}

TEST_F(CfgTest, NullArgumentsGiveEmptyTexts)
{
    // A stack object with every text null; each text read back is empty rather than null.
    COsCfg oscfg(nullptr, OS_CFGENTITY_DLL, nullptr, nullptr, 0, nullptr);
    OsCfgBlock *poscfgblock = Block(&oscfg);
    EXPECT_STREQ(poscfgblock->m_szFudge, "");
    // Without a program named, the set-up names the executable.
    EXPECT_NE(strstr(poscfgblock->m_szApplication, "os_coscfg_test"), nullptr);
    EXPECT_STREQ(poscfgblock->m_szVersion[0], "");
}

// Thread body: blocks until asked to stop, then sets the int behind its data to 1, so the test
// sees that the thread reached its end.
uint32_t WaitForStopProc(COsThread *a_posthread)
{
    a_posthread->WaitForStop(-1);
    *static_cast<int *>(a_posthread->GetData()) = 1;
    return 0;
}

TEST_F(CfgTest, TeardownStopsTheLogFolderThread)
{
    COsCfg *poscfg = Make();
    // With no thread recorded, the call must do nothing.
    poscfg->StopManageLogDirectories();
    int lEnded = 0;
    auto *posthread = new COsThread();
    ASSERT_EQ(posthread->Start("managelogdirectories", WaitForStopProc, &lEnded), OS_STS_SUCCESS);
    // The thread is placed into the block by hand, as if the configuration had started it.
    Block(poscfg)->m_posthreadManageLogDirectories = posthread;
    poscfg->StopManageLogDirectories();
    // lEnded is 1 right after the call, so the call waits for the thread to end and then clears
    // the pointer; the third call finds null.
    EXPECT_EQ(lEnded, 1);
    EXPECT_EQ(Block(poscfg)->m_posthreadManageLogDirectories, nullptr);
    poscfg->StopManageLogDirectories();

    lEnded = 0;
    posthread = new COsThread();
    ASSERT_EQ(posthread->Start("managelogdirectories", WaitForStopProc, &lEnded), OS_STS_SUCCESS);
    Block(poscfg)->m_posthreadManageLogDirectories = posthread;
    // This time only the configuration's release stops the thread.
    m_poscfg.reset();
    EXPECT_EQ(lEnded, 1);
}

TEST_F(CfgTest, EnvironmentListIsRenewedOnEachCall)
{
    COsCfg *poscfg = Make();
    setenv("ZVS_CFGTEST", "one", 1);
    // Walks the list up to its end row with a null name; a null list counts as missing.
    auto Find = [](const OsCfgEnv *a_poscfgenv) -> std::string {
        for (; a_poscfgenv != nullptr && a_poscfgenv->pszName != nullptr; ++a_poscfgenv) {
            if (strcmp(a_poscfgenv->pszName, "ZVS_CFGTEST") == 0) {
                return a_poscfgenv->pszValue;
            }
        }
        return "(missing)";
    };
    EXPECT_EQ(Find(poscfg->EnvironmentList()), "one");
    setenv("ZVS_CFGTEST", "two", 1);
    // The second call sees the changed value, so the list is not kept from the first call.
    EXPECT_EQ(Find(poscfg->EnvironmentList()), "two");
    // Unset so that no later test sees it.
    unsetenv("ZVS_CFGTEST");
}

// --- This component's "const.ini" ---

class CfgConstIniTest : public CfgTest {
protected:
    COsCfg *MakeWith(const std::string &a_szConstIni, const std::string &a_szShared)
    {
        // Kept in members because Set stores the pointers, not the texts.
        m_szConstIni = a_szConstIni;
        m_szShared = a_szShared;
        COsCfg *poscfg = Make();
        poscfg->Set(OS_CFGSECTION_MAIN, OS_CFGTAG_CONST_INI, m_szConstIni.c_str());
        poscfg->Set(OS_CFGSECTION_MAIN, OS_CFGTAG_CONST_INI_SHARED, m_szShared.c_str());
        return poscfg;
    }
    static std::string Read(COsCfg *a_poscfg, const char *a_szKey)
    {
        char szValue[64];
        // A 64-byte buffer; any status other than success reads as "(none)".
        return a_poscfg->ConstIniGetString("dsIdentity", a_szKey, szValue, sizeof(szValue)) == OS_STS_SUCCESS
                   ? szValue
                   : "(none)";
    }

    std::string m_szConstIni;
    std::string m_szShared;
};

TEST_F(CfgConstIniTest, ReadsTheOwnFileElseTheSharedOne)
{
    OsTestWriteFile(PathOf("shared.ini"), "[dsIdentity]\r\nDebug=2\r\n");
    COsCfg *poscfg = MakeWith(PathOf("const.ini"), PathOf("shared.ini"));
    // const.ini does not exist yet, so the shared file answers.
    EXPECT_EQ(Read(poscfg, "Debug"), "2");
    OsTestWriteFile(PathOf("const.ini"), "[dsIdentity]\r\nDebug=7\r\n");
    // Once the test's own file exists it wins, and the second read sees a file written after the
    // first.
    EXPECT_EQ(Read(poscfg, "Debug"), "7");
}

TEST_F(CfgConstIniTest, AnEditStartsTheOwnFileFromTheSharedOne)
{
    OsTestWriteFile(PathOf("shared.ini"), "[dsIdentity]\r\nDebug=2\r\n");
    COsCfg *poscfg = MakeWith(PathOf("const.ini"), PathOf("shared.ini"));
    ASSERT_EQ(poscfg->ConstIniSetString("dsIdentity", "LogBackup", "3"), OS_STS_SUCCESS);
    ASSERT_EQ(poscfg->ConstIniWrite(), OS_STS_SUCCESS);
    // The first edit starts const.ini from the shared file's content plus the change, keeping the
    // CR LF line ends, and leaves the shared file as it was.
    EXPECT_EQ(OsTestReadFile(PathOf("const.ini")), "[dsIdentity]\r\nDebug=2\r\nLogBackup=3\r\n");
    EXPECT_EQ(OsTestReadFile(PathOf("shared.ini")), "[dsIdentity]\r\nDebug=2\r\n");
}

TEST_F(CfgConstIniTest, OneFileForBothTagsIsEditedInPlace)
{
    OsTestWriteFile(PathOf("const.ini"), "[dsIdentity]\r\nDebug=2\r\n");
    // Both tags name one path, so that file is edited in place.
    COsCfg *poscfg = MakeWith(PathOf("const.ini"), PathOf("const.ini"));
    ASSERT_EQ(poscfg->ConstIniSetString("dsIdentity", "Debug", "5"), OS_STS_SUCCESS);
    ASSERT_EQ(poscfg->ConstIniWrite(), OS_STS_SUCCESS);
    EXPECT_EQ(OsTestReadFile(PathOf("const.ini")), "[dsIdentity]\r\nDebug=5\r\n");
    // Two files, neither there: nothing to write.
    poscfg = MakeWith(PathOf("none.ini"), PathOf("nothing.ini"));
    EXPECT_EQ(poscfg->ConstIniWrite(), OS_STS_SUCCESS);
    // ConstIniWrite still succeeds but creates no file.
    EXPECT_FALSE(OsTestExists(PathOf("none.ini")));
}

// --- Version and brand texts ---

TEST_F(CfgTest, VersionComesFromTheResourceUnlessConstIniChangedIt)
{
    COsCfg *poscfg = Make();
    EXPECT_STREQ(poscfg->GetVersion(), "7.6.5.4");
    // With the override on, the version comes from the four tags set below.
    Block(poscfg)->m_blVersionOverride = 1;
    struct Case {
        const char *apszTag[4];
        const char *pszExpected;
    };
    // Decimal, not base 0: "08" and "09" are no octal mistakes.
    const Case acase[] = {
        {{"03", "00", "00", "00"}, "3.0"},    {{"1", "2", "3", "0"}, "1.2.3"}, {{"1", "2", "0", "4"}, "1.2.0.4"},
        {{"08", "09", "010", "0"}, "8.9.10"}, {{"", "", "", ""}, "0.0"},
    };
    for (const Case &c : acase) {
        for (int32_t lTag = 0; lTag < 4; ++lTag) {
            // The four tags from VERSION_MAJORNUM on have consecutive ids.
            poscfg->Set(OS_CFGSECTION_MAIN, OS_CFGTAG_VERSION_MAJORNUM + lTag, c.apszTag[lTag]);
        }
        EXPECT_STREQ(poscfg->GetVersion(), c.pszExpected);
    }
}

TEST_F(CfgTest, BrandTextIsIndentedWithAtMostFourTabs)
{
    COsCfg *poscfg = Make();
    SStrCpy(Block(poscfg)->m_szBrand, OS_CFG_BRANDSIZE, "<brand>\r\n\r\n<name>Zorva</name>\n</brand>");
    // Indent 0 gives back the brand buffer itself, unchanged.
    EXPECT_EQ(poscfg->GetBrandText(0), Block(poscfg)->m_szBrand);
    struct Case {
        int32_t lIndent;
        const char *pszExpected;
    };
    const Case acase[] = {
        {1, "\t<brand>\n\t<name>Zorva</name>\n\t</brand>\n"},
        {4, "\t\t\t\t<brand>\n\t\t\t\t<name>Zorva</name>\n\t\t\t\t</brand>\n"},
        {6, "  \t\t\t\t<brand>\n  \t\t\t\t<name>Zorva</name>\n  \t\t\t\t</brand>\n"},
    };
    // Other indents drop CR characters and blank lines and end each line with a line feed. At most
    // four tabs are used: 6 gives two spaces before the four tabs.
    for (const Case &c : acase) {
        EXPECT_STREQ(poscfg->GetBrandText(c.lIndent), c.pszExpected) << c.lIndent;
    }
    Block(poscfg)->m_szBrand[0] = '\0';
    // An empty brand gives an empty text.
    EXPECT_STREQ(poscfg->GetBrandText(2), "");
}

// --- The "redoz" library ---

using PfnTasks = const char *(*)();
using PfnSetReply = void (*)(const char *);

class CfgRedozTest : public CfgTest {
protected:
    void TearDown() override
    {
        CfgTest::TearDown();
        // Frees the test's own reference only after CfgTest::TearDown, so the library still
        // answers Tasks after the configuration lets go of it.
        if (m_hRedoz != nullptr) {
            OsPlatFreeLibrary(m_hRedoz);
        }
    }

    // Puts a_szLibrary in place as a_szFolder/redoz.so and holds a reference
    // of the test's own, so that what the library saw outlives the
    // configuration's release.
    std::string Place(const std::string &a_szFolder, const char *a_szLibrary)
    {
        std::filesystem::create_directories(PathOf(a_szFolder));
        std::string szPath = PathOf(a_szFolder + "/redoz.so");
        std::filesystem::copy_file(s_szredozdir + "/" + a_szLibrary, szPath);
        // The test's own load, freed in TearDown.
        m_hRedoz = OsPlatLoadLibrary(szPath.c_str());
        return szPath;
    }
    std::string Tasks()
    {
        // Reads what the library was asked: each task text followed by '|', or "(no library)" when
        // nothing is loaded or the entry is missing.
        auto pfn = reinterpret_cast<PfnTasks>(OsPlatGetProcAddress(m_hRedoz, "RedozTest_Tasks"));
        return pfn != nullptr ? pfn() : "(no library)";
    }
    void SetReply(const char *a_szReply)
    {
        // No null check, so call it only after Place has loaded the library.
        reinterpret_cast<PfnSetReply>(OsPlatGetProcAddress(m_hRedoz, "RedozTest_SetReply"))(a_szReply);
    }

    void *m_hRedoz = nullptr;
};

TEST_F(CfgRedozTest, BesideTheDriverAnswersOnceAndIsClosedAtTheEnd)
{
    // The library sits in the driver's folder; driver.so itself is never created.
    Place("driver", "redoz.so");
    COsCfg *poscfg = Make();
    std::string szDriver = PathOf("driver/driver.so");
    poscfg->Set(OS_CFGSECTION_MAIN, OS_CFGTAG_DRIVERPATH, szDriver.c_str());
    const char *pszReply = poscfg->RedozInterfaceOpen();
    ASSERT_NE(pszReply, nullptr);
    EXPECT_STREQ(pszReply, "<reply>redoz</reply>");
    // A second call returns the same reply pointer without asking the library again.
    EXPECT_EQ(poscfg->RedozInterfaceOpen(), pszReply);
    std::string szTasks = Tasks();
    EXPECT_EQ(szTasks.find("<task bytes='"), 0u) << szTasks;
    EXPECT_NE(szTasks.find("id='00000000000000000001'"), std::string::npos) << szTasks;
    EXPECT_NE(szTasks.find("\n\t<interfaceopen>\n\t</interfaceopen>\n</task>\n|"), std::string::npos) << szTasks;
    // Exactly one '|', at the end, means one task so far.
    EXPECT_EQ(szTasks.find('|'), szTasks.size() - 1) << "asked once";
    // Releasing the configuration sends interfaceclose, which ends the task log.
    m_poscfg.reset();
    szTasks = Tasks();
    const std::string szClose = "<task><interfaceclose></interfaceclose></task>|";
    ASSERT_GE(szTasks.size(), szClose.size());
    EXPECT_EQ(szTasks.substr(szTasks.size() - szClose.size()), szClose);
}

TEST_F(CfgRedozTest, ModelLibFolderAndANullReply)
{
    // Found as <system folder>/<model folder>/lib when the driver path has no folder.
    Place("sys/model/lib", "redoz.so");
    // The library will answer with a null reply.
    SetReply(nullptr);
    COsCfg *poscfg = Make();
    std::string szSystem = PathOf("sys");
    poscfg->Set(OS_CFGSECTION_MAIN, OS_CFGTAG_DRIVERPATH, "driver.so");
    poscfg->Set(OS_CFGSECTION_MAIN, OS_CFGTAG_SYSTEMDIRECTORY, szSystem.c_str());
    poscfg->Set(OS_CFGSECTION_MAIN, OS_CFGTAG_MODELDIRECTORY, "model");
    const char *pszReply = poscfg->RedozInterfaceOpen();
    ASSERT_NE(pszReply, nullptr);
    // A null reply from the library becomes the success reply.
    EXPECT_STREQ(pszReply, COsXmlTask::ReplySuccess());
    EXPECT_NE(Tasks().find("<interfaceopen>"), std::string::npos);
    m_poscfg.reset();
    EXPECT_NE(Tasks().find("<task><interfaceclose></interfaceclose></task>|"), std::string::npos);
}

TEST_F(CfgRedozTest, WithoutLibraryTheSuccessReplyStands)
{
    // No library is placed anywhere.
    COsCfg *poscfg = Make();
    std::string szDriver = PathOf("driver/driver.so");
    poscfg->Set(OS_CFGSECTION_MAIN, OS_CFGTAG_DRIVERPATH, szDriver.c_str());
    const char *pszReply = poscfg->RedozInterfaceOpen();
    ASSERT_NE(pszReply, nullptr);
    EXPECT_STREQ(pszReply, COsXmlTask::ReplySuccess());
}

TEST_F(CfgRedozTest, LibraryWithoutEntryAnswersNullEachTime)
{
    Place("driver", "redoznoentry.so");
    COsCfg *poscfg = Make();
    std::string szDriver = PathOf("driver/driver.so");
    poscfg->Set(OS_CFGSECTION_MAIN, OS_CFGTAG_DRIVERPATH, szDriver.c_str());
    // The reply buffer is released on this path; the sanitizer build's
    // leak check sees it once the memory manager is gone.
    EXPECT_EQ(poscfg->RedozInterfaceOpen(), nullptr);
    EXPECT_EQ(poscfg->RedozInterfaceOpen(), nullptr);
    // The log holds one failure line per call, so the failed lookup is tried again each time.
    EXPECT_EQ(Log().Count("SharedLibraryGetProc failed..."), 2u);
}

} // namespace
