/*
 * Tests registry reads from a text store named by ZVS_REGISTRYFILE, and exports of its keys.
 * RegistryGetValue finds a value by root and key path. OsCfgRegistryExport writes a key and its
 * subkeys to a file in the store's own format. Each test starts from the export.txt fixture.
 * UseStore writes new store text, points the variable at it and resets the registry so the next
 * read loads it. Tests also cover buffer and key size limits, a malformed store, an export that
 * cannot finish, refusals and version values.
 */
#include "os_coscfgregistry.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <memory>
#include <string>
#include <sys/wait.h>

#include "os_cosmem.h"
#include "os_cosversion.h"
#include "os_testenv.h"
#include "os_testlogfile.h"
#include "registry.h"

namespace {

// The fixture is both the store the tests start from and the expected output of a full export.
const std::string kFixture = std::string(ZVS_REGFIXTURES) + "/export.txt";

class OsCfgRegistry : public OsTestEnv {
protected:
    void SetUp() override
    {
        OsTestEnv::SetUp();
        new COsMem(OS_MEM_METHOD_MALLOC, 1);
        m_poslogfile = std::make_unique<OsTestLogFile>(PathOf("registry.log"));
        UseStore(OsTestReadFile(kFixture));
    }
    void TearDown() override
    {
        // The loaded store is dropped before the memory manager it was allocated through is freed.
        OsPlatRegistryReset();
        m_poslogfile.reset();
        delete g_posmem;
        OsTestEnv::TearDown();
    }
    void UseStore(const std::string &a_szText)
    {
        OsTestWriteFile(PathOf("registry.txt"), a_szText);
        setenv("ZVS_REGISTRYFILE", PathOf("registry.txt").c_str(), 1);
        // Without this reset the next read would still use the store loaded before.
        OsPlatRegistryReset();
    }
    std::string Get(EOSCFGREGISTRY a_eoscfgregistry, const char *a_szKey, uint8_t a_blNoTurn = 0)
    {
        char szBuffer[64];
        // A 64-byte buffer is enough for every fixture value read here.
        EOSSTS eossts = RegistryGetValue(a_eoscfgregistry, a_szKey, szBuffer, sizeof(szBuffer), a_blNoTurn);
        // A failure is rendered as "<status>", so each case compares a single string.
        return eossts == OS_STS_SUCCESS ? std::string(szBuffer) : "<" + std::to_string(eossts) + ">";
    }
    const OsTestLogFile &Log() const { return *m_poslogfile; }

private:
    std::unique_ptr<OsTestLogFile> m_poslogfile;
};

} // namespace

TEST_F(OsCfgRegistry, ValuesAreReadFromTheStore)
{
    struct Case {
        EOSCFGREGISTRY eoscfgregistry;
        const char *szKey;
        uint8_t blNoTurn;
        std::string szExpected;
    } acase[] = {
        {OS_CFGREGISTRY_LOCALMACHINE, "SOFTWARE\\Zvs\\InstallDir", 0, "/opt/zvs"},
        {OS_CFGREGISTRY_LOCALMACHINE, "SOFTWARE/Zvs/InstallDir", 0, "/opt/zvs"},
        {OS_CFGREGISTRY_LOCALMACHINE, "SOFTWARE/Zvs/InstallDir", 1, "<3>"},
        {OS_CFGREGISTRY_LOCALMACHINE, "software\\zvs\\", 0, "Zvs scanner software"},
        {OS_CFGREGISTRY_LOCALMACHINE, "SOFTWARE\\Zvs\\Devices\\0001\\Model", 0, "a/b\\\\c"},
        {OS_CFGREGISTRY_LOCALMACHINE, "SOFTWARE\\Zvs\\Count", 0, "*"},
        {OS_CFGREGISTRY_LOCALMACHINE, "SOFTWARE\\Zvs\\Servers", 0, "time.example.org"},
        {OS_CFGREGISTRY_LOCALMACHINE, "SOFTWARE\\Zvs\\Missing", 0, "<3>"},
        {OS_CFGREGISTRY_LOCALMACHINE, "SOFTWARE\\Nobody\\Value", 0, "<3>"},
        {OS_CFGREGISTRY_CURRENTUSER, "SOFTWARE\\Zvs\\InstallDir", 0, "<3>"},
        {static_cast<EOSCFGREGISTRY>(3), "SOFTWARE\\Zvs\\InstallDir", 0, "<3>"},
        {OS_CFGREGISTRY_LOCALMACHINE, nullptr, 0, "<3>"},
    };
    for (const Case &c : acase) {
        EXPECT_EQ(Get(c.eoscfgregistry, c.szKey, c.blNoTurn), c.szExpected) << (c.szKey ? c.szKey : "null");
    }
    EXPECT_TRUE(Log().Has('E', "bad a_eoscfgregistry...3"));
    EXPECT_TRUE(Log().Has('E', "bad a_szKey..."));
}

TEST_F(OsCfgRegistry, ValueIsTerminatedAndAnOverlongKeyRefused)
{
    UseStore("[HKEY_LOCAL_MACHINE\\K]\r\nBytes=hex:41,42,43,44\r\nText=\"abcd\"\r\n");
    // The buffer is filled with 'x' so the check shows that a terminator follows the four bytes.
    char szBuffer[6];
    memset(szBuffer, 'x', sizeof(szBuffer));
    // The hex bytes are returned as their characters, "ABCD".
    ASSERT_EQ(RegistryGetValue(OS_CFGREGISTRY_LOCALMACHINE, "K\\Bytes", szBuffer, sizeof(szBuffer), 0), OS_STS_SUCCESS);
    EXPECT_STREQ(szBuffer, "ABCD");
    // "abcd" and its terminator need 5 bytes; 4 are offered.
    EXPECT_EQ(RegistryGetValue(OS_CFGREGISTRY_LOCALMACHINE, "K\\Text", szBuffer, 5, 0), OS_STS_BADARG);
    // KEYSIZE characters after "K\" make the key longer than the limit.
    std::string szLongKey = "K\\" + std::string(OS_CFGREGISTRY_KEYSIZE, 'k');
    EXPECT_EQ(RegistryGetValue(OS_CFGREGISTRY_LOCALMACHINE, szLongKey.c_str(), szBuffer, sizeof(szBuffer), 0),
              OS_STS_BADARG);
}

TEST_F(OsCfgRegistry, MalformedStoreReadsAsEmptyAndIsLogged)
{
    // A value line without "=" makes the whole store unreadable.
    UseStore("[HKEY_LOCAL_MACHINE\\K]\r\nText\r\n");
    EXPECT_EQ(Get(OS_CFGREGISTRY_LOCALMACHINE, "K\\Text"), "<3>");
    // Each message is logged exactly once.
    EXPECT_EQ(Log().Count("registry store unreadable, it reads as empty...1 <"), 1u);
    EXPECT_EQ(Log().Count("line 2: value line without a key or a name"), 1u);
}

TEST_F(OsCfgRegistry, ExportOfTheStoreIsItsFileByteForByte)
{
    ASSERT_EQ(OsCfgRegistryExport("HKEY_LOCAL_MACHINE\\SOFTWARE\\Zvs", PathOf("out.txt").c_str()), OS_STS_SUCCESS);
    EXPECT_EQ(OsTestReadFile(PathOf("out.txt")), OsTestReadFile(kFixture));    // The export's record is made and freed with the memory trace.
    std::string szAddress;
    // Keeps the address from the last trace line that allocated a COsCfgRegistryData, the text
    // before "  size:".
    for (const auto &line : Log().Lines()) {
        if (line.second.ends_with("  new COsCfgRegistryData")) {
            szAddress = line.second.substr(0, line.second.find("  size:"));
        }
    }
    ASSERT_FALSE(szAddress.empty());
    // The same address must later be deleted, so the export frees its record.
    EXPECT_TRUE(Log().Has('.', szAddress + " delete-object"));
}

TEST_F(OsCfgRegistry, ExportSkipsPropertiesAndListsWithAnEmptyFirstText)
{
    // List's first text is empty; Properties holds a hidden value; Properties2 only begins with
    // that name.
    UseStore("[HKEY_CURRENT_USER\\K]\r\nList=\"\"\r\n,\"second\"\r\nKept=\"x\"\r\n"
             "[HKEY_CURRENT_USER\\K\\Properties]\r\nHidden=\"y\"\r\n"
             "[HKEY_CURRENT_USER\\K\\Properties2]\r\n");
    ASSERT_EQ(OsCfgRegistryExport("HKEY_CURRENT_USER\\K", PathOf("out.txt").c_str()), OS_STS_SUCCESS);
    // Each key in the output starts with a blank line and its header, as in the fixture.
    EXPECT_EQ(OsTestReadFile(PathOf("out.txt")),
              "\r\n[HKEY_CURRENT_USER\\K]\r\nKept=\"x\"\r\n\r\n[HKEY_CURRENT_USER\\K\\Properties2]\r\n");
}

TEST_F(OsCfgRegistry, ExportOfAMissingKeyWritesItsErrorLine)
{
    // A missing key is not an error of the export: its header and an error line are written.
    ASSERT_EQ(OsCfgRegistryExport("HKEY_USERS\\Nobody", PathOf("out.txt").c_str()), OS_STS_SUCCESS);
    EXPECT_EQ(OsTestReadFile(PathOf("out.txt")), "\r\n[HKEY_USERS\\Nobody]\r\nerror opening key: 14\r\n");
}

// An export that runs out of room fails and keeps the file that was there,
// as does one killed in mid-write; a full disk once gave success and an
// empty file.
TEST_F(OsCfgRegistry, ExportThatCannotFinishFailsAndKeepsTheOldFile)
{
    // About 48 bytes per value times 200 values comes to over 9000 bytes, more than the 4096-byte
    // limit.
    std::string szStore = "[HKEY_CURRENT_USER\\K]\r\n";
    for (int lValue = 0; lValue < 200; ++lValue) {
        szStore += "V" + std::to_string(lValue) + "=\"" + std::string(40, 'v') + "\"\r\n";
    }
    UseStore(szStore);
    const std::string szOut = PathOf("out.txt");
    for (bool blKill : {false, true}) {
        OsTestWriteFile(szOut, "the previous export\r\n");
        // The lambda reports 0 only when the export itself fails; with blKill set the run is
        // killed in mid-write.
        int lStatus = OsTestRunWithFileLimit(4096, blKill, [&szOut] {
            return OsCfgRegistryExport("HKEY_CURRENT_USER\\K", szOut.c_str()) == OS_STS_FAIL ? 0 : 1;
        });
        OsTestExpectWriterEnd(lStatus, blKill, Dir());
        if (!blKill) {
            EXPECT_TRUE(Log().Has('E', "Write failed (1) (" + szOut + ")...27"));
        }
        // In both cases the previous file is left exactly as it was.
        EXPECT_EQ(OsTestReadFile(szOut), "the previous export\r\n") << blKill;
    }
    // Without the limit the same export succeeds and writes more than 8000 bytes.
    ASSERT_EQ(OsCfgRegistryExport("HKEY_CURRENT_USER\\K", szOut.c_str()), OS_STS_SUCCESS);
    EXPECT_GT(OsTestReadFile(szOut).size(), 8000u);
}

TEST_F(OsCfgRegistry, ExportRefusals)
{
    // An abbreviated root name is refused, as is a root with no key after it.
    EXPECT_EQ(OsCfgRegistryExport("HKLM\\SOFTWARE", PathOf("out.txt").c_str()), OS_STS_BADARG);
    EXPECT_TRUE(Log().Has('E', "Unsupported root key (HKLM\\SOFTWARE)"));
    EXPECT_EQ(OsCfgRegistryExport("HKEY_LOCAL_MACHINE", PathOf("out.txt").c_str()), OS_STS_BADARG);
    EXPECT_EQ(OsCfgRegistryExport(nullptr, PathOf("out.txt").c_str()), OS_STS_BADARG);
    EXPECT_TRUE(Log().Has('E', "null argument..."));
    // None of the refusals created the output file.
    EXPECT_FALSE(OsTestExists(PathOf("out.txt")));
    std::string szBadFile = PathOf("missing/out.txt");
    // A missing parent folder is reported as file not found, after the open failure is logged.
    EXPECT_EQ(OsCfgRegistryExport("HKEY_LOCAL_MACHINE\\SOFTWARE", szBadFile.c_str()), OS_STS_FILENOTFOUND);
    EXPECT_TRUE(Log().Has('E', "Open failed (257) (" + szBadFile + ")...but we'll keep going..."));
}

TEST_F(OsCfgRegistry, VersionValuesComeFromTheStore)
{
    OsCfgVersionRegistry reg;
    // The fixture holds no version values, so the read reports failure.
    EXPECT_FALSE(OsCfgVersionRegistryRead(&reg));
    UseStore("[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion]\r\n"
             "CurrentMajorVersionNumber=0x0000000a (10)\r\n"
             "CurrentBuildNumber=\"22631\"\r\n"
             "ProductName=\"Windows 10 Pro\"\r\n");
    ASSERT_TRUE(OsCfgVersionRegistryRead(&reg));
    EXPECT_TRUE(reg.blMajor);
    EXPECT_EQ(reg.u32CurrentMajorVersionNumber, 10u);
    // Values absent from the store leave their flags false.
    EXPECT_FALSE(reg.blMinor);
    EXPECT_TRUE(reg.blBuild);
    EXPECT_STREQ(reg.szCurrentBuildNumber, "22631");
    EXPECT_STREQ(reg.szProductName, "Windows 10 Pro");
    EXPECT_FALSE(reg.blReleaseId);
}
