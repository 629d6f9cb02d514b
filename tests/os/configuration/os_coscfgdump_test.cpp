/*
 * Tests COsCfgImpl::Dump, which writes a report to a file in a named folder. The report lists
 * environment variables, system info, library items by section, local component tables and the
 * block's folder fields. Each test works on a fresh implementation, sets values through Set or
 * directly in the block, calls Dump and reads the file back. The checks cover section order and
 * line format, the 0600 mode, cutting of long values, the file name chosen by entity and
 * environment, and replacement of links and longer files. They also check that a dump which cannot
 * finish leaves the earlier file intact.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <regex>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "os_coscfg.h"
#include "os_coscfgimpl.h"
#include "os_cosstring.h"
#include "os_testenv.h"

namespace {

// The dump needs only the implementation: its table starts empty and the
// tests set what they look for.
class DumpTest : public OsTestServicesEnv {
protected:
    void SetUp() override
    {
        OsTestServicesEnv::SetUp();
        // A new implementation per test keeps values set by one test out of the next.
        m_poscfgimpl = new COsCfgImpl("flashtender", OS_CFGENTITY_APPLICATION);
    }
    void TearDown() override
    {
        delete m_poscfgimpl;
        // Both variables are set only by tests of this file, so they are cleared here.
        unsetenv("ZVS_OSCFGDIR");
        unsetenv("ZVS_DUMPTEST");
        OsTestServicesEnv::TearDown();
    }

    // Every test except the one using ZVS_OSCFGDIR expects the default name in the "dump" folder.
    std::string Dumped() const { return OsTestReadFile(PathOf("dump/zvsoscfg.txt")); }

    COsCfgImpl *m_poscfgimpl = nullptr;
};

// Pads the name with spaces to 48 columns and keeps longer names whole. For example, "N50" gets 45
// spaces, then " <A3>" and CRLF.
std::string ItemLine(const std::string &a_szName, const std::string &a_szValue)
{
    std::string szName = a_szName;
    szName.resize(std::max<size_t>(48, szName.size()), ' ');
    return szName + " <" + a_szValue + ">\r\n";
}

// Names starting with '.' are skipped, including "." and "..". A missing folder gives an empty
// list.
std::vector<std::string> FilesIn(const std::string &a_szFolder)
{
    std::vector<std::string> aszName;
    DIR *pdir = opendir(a_szFolder.c_str());
    if (pdir == nullptr) {
        return aszName;
    }
    for (struct dirent *pdirent = readdir(pdir); pdirent != nullptr; pdirent = readdir(pdir)) {
        if (pdirent->d_name[0] != '.') {
            aszName.emplace_back(pdirent->d_name);
        }
    }
    closedir(pdir);
    return aszName;
}

TEST_F(DumpTest, WritesEverySectionInOrderForItsOwnerOnly)
{
    // The value itself contains '=', and must still appear whole after the first '='.
    setenv("ZVS_DUMPTEST", "a=b", 1);
    m_poscfgimpl->Set(OS_CFGSECTION_MAIN, OS_CFGTAG_SHAREDDESKTOPDIRECTORY, "/shared/desk");
    m_poscfgimpl->Set(OS_CFGSECTION_MAIN, OS_CFGTAG_PDFRASTERPFXFILE03, "/certs/pfx03");
    m_poscfgimpl->Set(OS_CFGSECTION_MAIN, OS_CFGTAG_PDFRASTERPFXPASSWORD00, "secret-password");
    m_poscfgimpl->Set(OS_CFGSECTION_SUPPORTEDSIZES, OS_CFGTAG_N50, "A3");
    m_poscfgimpl->Set(OS_CFGSECTION_ZVS_ALL, OS_CFGTAG_JPEGQUANTIZATION_CBCR_05, "0C");
    SStrCpy(m_poscfgimpl->m_poscfgblock->m_szSystemDirectory, OS_CFG_PATHSIZE, "/usr/lib/zorva");
    ASSERT_EQ(m_poscfgimpl->Dump(PathOf("dump").c_str()), OS_STS_SUCCESS);

    struct stat statDump;
    ASSERT_EQ(stat(PathOf("dump/zvsoscfg.txt").c_str(), &statDump), 0);
    // Only the permission bits are compared; the dump must be owner read-write only.
    EXPECT_EQ(statDump.st_mode & 0777, 0600u);
    std::string szDump = Dumped();
    // Each text in turn, after the one before.
    const std::string asztext[] = {
        "\r\n*** Environmentals ***************************************\r\n\r\n",
        "ZVS_DUMPTEST=a=b\r\n",
        "\r\n*** CFG Info *********************************************\r\n\r\n",
        "OS_CFGINFO_OS_BUILDSTRING.............",
        "OS_CFGINFO_MEM_LOAD...................",
        "OS_CFGINFO_CPU_HYPERVENDORSTRING......",
        "\r\n*** OS Library Items *************************************\r\n\r\nOS_CFGSECTION_MAIN\r\n",
        ItemLine("HomeDirectory", ""),
        ItemLine("DesktopDirectory", ""),
        ItemLine("DesktopDirectory", "/shared/desk"),
        ItemLine("PdfrasterPfxFile03", "/certs/pfx03"),
        "\r\nOS_CFGSECTION_SUPPORTEDSIZES\r\n",
        ItemLine("N00", ""),
        ItemLine("N50", "A3"),
        "\r\nOS_CFGSECTION_ZVS_ALL\r\n",
        ItemLine("OS_CFGTAG_JPEGQUANTIZATION_Y_00", ""),
        ItemLine("OS_CFGTAG_JPEGQUANTIZATION_CBCR_05", "0C"),
        ItemLine("OS_CFGTAG_JPEGQUANTIZATION_CBCR_100", ""),
        "\r\n*** There are no local items ************************\r\n",
        "\r\n*** Directories *************************************\r\n\r\n---\r\n",
        "m_szSystemDirectory                 = </usr/lib/zorva>\r\n",
        "m_szLibraryName                     = <>\r\n",
        "m_szServiceName                     = <>\r\n---\r\n",
    };
    // Each search starts where the previous match ended, so the texts must occur in this order;
    // equality with the size then requires the last text to end the file.
    size_t sizetAt = 0;
    for (const std::string &szText : asztext) {
        size_t sizetFound = szDump.find(szText, sizetAt);
        ASSERT_NE(sizetFound, std::string::npos) << szText;
        sizetAt = sizetFound + szText.size();
    }
    EXPECT_EQ(sizetAt, szDump.size());
    // Section 1 ends before the passwords.
    EXPECT_EQ(szDump.find("secret-password"), std::string::npos);
    EXPECT_EQ(szDump.find("PdfrasterPfxPassword"), std::string::npos);
}

TEST_F(DumpTest, ComponentTablesAreListedByName)
{
    // Each table ends with a null name. The section table has one named row, while the block is
    // told there are two sections.
    static const OsCfgName s_aoscfgsection[] = {{"MySection", 1001}, {nullptr, 1000}};
    static const OsCfgName s_aoscfgtag[] = {{"MyTag", 1001}, {nullptr, 1000}};
    static const char *s_apszdata[2 * 3] = {nullptr, nullptr, nullptr, nullptr, "x", "y"};
    OsCfgBlock *poscfgblock = m_poscfgimpl->m_poscfgblock;
    poscfgblock->m_poscfgsection = s_aoscfgsection;
    poscfgblock->m_poscfgtag = s_aoscfgtag;
    poscfgblock->m_ppszCfgData = s_apszdata;
    poscfgblock->m_lCfgSectionCount = 2;
    // One more tag than rows: it has no name.
    poscfgblock->m_lCfgTagCount = 3;
    ASSERT_EQ(m_poscfgimpl->Dump(PathOf("dump").c_str()), OS_STS_SUCCESS);
    EXPECT_NE(Dumped().find("\r\n*** Local Items *************************************\r\n\r\n[MySection]\r\n" +
                            ItemLine("MyTag", "x") + ItemLine("0x000002", "y")),
              std::string::npos);
}

TEST_F(DumpTest, LongValueIsCutToTheLine)
{
    // A 3000-byte value is far longer than one line.
    const std::string szLong(3000, 'v');
    m_poscfgimpl->Set(OS_CFGSECTION_MAIN, OS_CFGTAG_FORCEACCESS, szLong.c_str());
    ASSERT_EQ(m_poscfgimpl->Dump(PathOf("dump").c_str()), OS_STS_SUCCESS);
    std::string szDump = Dumped();
    size_t sizetLine = szDump.find("\r\nForceAccess ");
    ASSERT_NE(sizetLine, std::string::npos);
    size_t sizetEnd = szDump.find(">\r\n", sizetLine);
    ASSERT_NE(sizetEnd, std::string::npos);
    // The span from the name, which starts two bytes past the found CRLF, through the closing
    // ">\r\n" must be exactly 1022 bytes. The next item must still follow intact.
    EXPECT_EQ(sizetEnd + 3 - (sizetLine + 2), 1022u);
    EXPECT_NE(szDump.find(ItemLine("ForceAllowCrash", ""), sizetEnd), std::string::npos);
}

TEST_F(DumpTest, OlderLongerDumpLeavesNoTail)
{
    ASSERT_EQ(mkdir(PathOf("dump").c_str(), 0700), 0);
    // A 4 MiB older file must not leave any of its bytes behind a shorter new dump.
    OsTestWriteFile(PathOf("dump/zvsoscfg.txt"), std::string(4 << 20, 'x'));
    ASSERT_EQ(m_poscfgimpl->Dump(PathOf("dump").c_str()), OS_STS_SUCCESS);
    std::string szDump = Dumped();
    // No run of eight 'x' characters may remain, and the file must end with the directory
    // section's closing "---".
    EXPECT_EQ(szDump.find('x' + std::string("xxxxxxx")), std::string::npos);
    EXPECT_EQ(szDump.substr(szDump.size() - 5), "---\r\n");
}

TEST_F(DumpTest, FileNameFollowsEntityAndEnvironment)
{
    delete m_poscfgimpl;
    // A utility entity adds its real model folder name to the file name.
    m_poscfgimpl = new COsCfgImpl("vaza_util", OS_CFGENTITY_UTILITY);
    m_poscfgimpl->Set(OS_CFGSECTION_MAIN, OS_CFGTAG_MODELDIRECTORYREAL, "m62xx");
    ASSERT_EQ(m_poscfgimpl->Dump(PathOf("dump").c_str()), OS_STS_SUCCESS);
    EXPECT_TRUE(OsTestExists(PathOf("dump/zvsoscfg_m62xx.txt")));

    ASSERT_EQ(mkdir(PathOf("oscfgdir").c_str(), 0700), 0);
    // With ZVS_OSCFGDIR set, the file goes there with a 17-digit stamp in its name, while the
    // folder given as the argument is still created.
    setenv("ZVS_OSCFGDIR", PathOf("oscfgdir").c_str(), 1);
    ASSERT_EQ(m_poscfgimpl->Dump(PathOf("dump2").c_str()), OS_STS_SUCCESS);
    // The argument's folder is made all the same.
    EXPECT_TRUE(OsTestExists(PathOf("dump2")));
    std::vector<std::string> aszName = FilesIn(PathOf("oscfgdir"));
    ASSERT_EQ(aszName.size(), 1u);
    EXPECT_TRUE(std::regex_match(aszName[0], std::regex("zvsoscfg_[0-9]{17}\\.txt"))) << aszName[0];

    // A ZVS_OSCFGDIR folder that is missing is not created, and Dump answers OS_STS_CANNOTMAKE.
    setenv("ZVS_OSCFGDIR", PathOf("missing").c_str(), 1);
    EXPECT_EQ(m_poscfgimpl->Dump(PathOf("dump").c_str()), OS_STS_CANNOTMAKE);
    EXPECT_FALSE(OsTestExists(PathOf("missing")));
}

TEST_F(DumpTest, RefusedPlacesAnswerCannotMake)
{
    // A file where the folder should be.
    OsTestWriteFile(PathOf("blocked"), "file");
    // A plain file at the folder's path cannot be used as the dump folder.
    EXPECT_EQ(m_poscfgimpl->Dump(PathOf("blocked").c_str()), OS_STS_CANNOTMAKE);
}

// A link planted at the dump's name is replaced by the dump, never written
// through.
TEST_F(DumpTest, PlantedLinkIsReplacedNotWrittenThrough)
{
    ASSERT_EQ(mkdir(PathOf("dump").c_str(), 0700), 0);
    OsTestWriteFile(PathOf("target.txt"), "keep");
    // Mode 0644 on the target lets the test show that the dump's 0600 belongs to a new file and
    // was not taken from the target.
    ASSERT_EQ(chmod(PathOf("target.txt").c_str(), 0644), 0);
    ASSERT_EQ(symlink(PathOf("target.txt").c_str(), PathOf("dump/zvsoscfg.txt").c_str()), 0);
    EXPECT_EQ(m_poscfgimpl->Dump(PathOf("dump").c_str()), OS_STS_SUCCESS);
    EXPECT_EQ(OsTestReadFile(PathOf("target.txt")), "keep");
    struct stat statDump = {};
    ASSERT_EQ(lstat(PathOf("dump/zvsoscfg.txt").c_str(), &statDump), 0);
    EXPECT_TRUE(S_ISREG(statDump.st_mode));
    EXPECT_EQ(statDump.st_mode & 0777, 0600u);
    // The replaced file must hold a complete dump.
    EXPECT_EQ(Dumped().substr(Dumped().size() - 5), "---\r\n");
}

// A dump that runs out of room, or is killed in mid-write, keeps the older
// dump whole; an older dump open to others is made private by the new one.
TEST_F(DumpTest, DumpThatCannotFinishKeepsTheOlderDump)
{
    ASSERT_EQ(mkdir(PathOf("dump").c_str(), 0700), 0);
    const std::string szOld = "the older dump\r\n";
    const std::string szFolder = PathOf("dump");
    // A local copy lets the lambda capture the pointer by value.
    COsCfgImpl *poscfgimpl = m_poscfgimpl;
    for (bool blKill : {false, true}) {
        OsTestWriteFile(PathOf("dump/zvsoscfg.txt"), szOld);
        // The lambda's result is 0 only when Dump answers OS_STS_CANNOTMAKE. OsTestExpectWriterEnd
        // checks the status with the kill flag, and the older dump must then read exactly as
        // written.
        int lStatus = OsTestRunWithFileLimit(1024, blKill, [poscfgimpl, &szFolder] {
            return poscfgimpl->Dump(szFolder.c_str()) == OS_STS_CANNOTMAKE ? 0 : 1;
        });
        OsTestExpectWriterEnd(lStatus, blKill, szFolder);
        EXPECT_EQ(Dumped(), szOld) << blKill;
    }
    // Opens the older dump to others, then checks that a successful dump leaves the file at 0600.
    ASSERT_EQ(chmod(PathOf("dump/zvsoscfg.txt").c_str(), 0644), 0);
    ASSERT_EQ(m_poscfgimpl->Dump(szFolder.c_str()), OS_STS_SUCCESS);
    struct stat statDump = {};
    ASSERT_EQ(stat(PathOf("dump/zvsoscfg.txt").c_str(), &statDump), 0);
    EXPECT_EQ(statDump.st_mode & 0777, 0600u);
}

} // namespace
