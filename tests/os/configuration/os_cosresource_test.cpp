/*
 * Exercises COsResource and the free resource functions against the test program itself, fixture
 * programs and shared objects, and plain data files. Section resources live inside an ELF file.
 * Appended resources sit in a 3584-byte table at a file's end, and ExpectedTable and ExpectedFile
 * rebuild its bytes so tests can compare whole files. Each ResourceTest gets its own folder, a
 * fresh memory manager and a log file, and checks both status codes and exact log lines. Writes go
 * through ReadWrite, where an empty payload means removal, and results are read back through
 * ReadWrite, Open or the Find pair.
 */
#include "os_cosresource.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <utility>
#include <vector>

#include "moduleres.h"
#include "os_coscfg.h"
#include "os_coscfgswitch.h"
#include "os_cosmem.h"
#include "os_testenv.h"
#include "os_testlogfile.h"

namespace {

// The fixture folder comes from the build; the three expected contents are read once, before any
// test runs, and compared with what the modules hold.
const std::string s_szFixtures = ZVS_RESFIXTURES;
const std::string s_szManifest = OsTestReadFile(s_szFixtures + "/manifest.xml");
const std::string s_szGreeting = OsTestReadFile(s_szFixtures + "/greeting.txt");
const std::string s_szPayload = OsTestReadFile(s_szFixtures + "/payload.bin");

using Entries = std::vector<std::pair<std::string, std::string>>;

// The appended table's bytes, built from its layout.
std::string ExpectedTable(const Entries &a_aentry, uint64_t a_u64Content)
{
    // Sixty-four slots of 56 bytes: entries fill from slot 62 downward and slot 63 carries the
    // marker, so the table's last 56 bytes start with it. Within a slot the name takes bytes 0 to
    // 31, the block's offset bytes 32 to 39 and its size bytes 40 to 47, both little-endian.
    std::string szTable(3584, '\0');
    uint64_t u64Offset = a_u64Content;
    for (size_t sizetIndex = 0; sizetIndex < a_aentry.size(); ++sizetIndex) {
        // Entry i goes to slot 62 - i. For example, with 10 bytes of content, {alpha, AAAA} then
        // {beta, BB} put alpha at byte 3472 with offset 10 and size 4, and beta at byte 3416 with
        // offset 14 and size 2.
        size_t sizetSlot = (62 - sizetIndex) * 56;
        memcpy(&szTable[sizetSlot], a_aentry[sizetIndex].first.data(), a_aentry[sizetIndex].first.size());
        uint64_t u64Size = a_aentry[sizetIndex].second.size();
        for (size_t sizetByte = 0; sizetByte < 8; ++sizetByte) {
            szTable[sizetSlot + 32 + sizetByte] = static_cast<char>(u64Offset >> (8 * sizetByte));
            szTable[sizetSlot + 40 + sizetByte] = static_cast<char>(u64Size >> (8 * sizetByte));
        }
        // Blocks follow the content back to back in entry order, so each offset is the previous
        // one plus its size.
        u64Offset += u64Size;
    }
    memcpy(&szTable[63 * 56], "@!@zvs@!@", 9);
    return szTable;
}

// The whole file: its content, the blocks, and the table while entries remain.
std::string ExpectedFile(const std::string &a_szContent, const Entries &a_aentry)
{
    // With no entries the file is expected to carry no table at all, so removing the last entry
    // must shrink the file back to its content.
    if (a_aentry.empty()) {
        return a_szContent;
    }
    std::string szFile = a_szContent;
    for (const auto &entry : a_aentry) {
        szFile += entry.second;
    }
    return szFile + ExpectedTable(a_aentry, a_szContent.size());
}

// resprog's report line of one resource.
std::string ReportLine(const std::string &a_szName, const std::string &a_szData)
{
    // Name, decimal byte count and every byte as two lower-case hex digits; ReportLine("NEWRES",
    // "f") gives "NEWRES 1 66" and a newline.
    std::string szLine = a_szName + " " + std::to_string(a_szData.size()) + " ";
    for (unsigned char uch : a_szData) {
        char szHex[3];
        snprintf(szHex, sizeof(szHex), "%02x", uch);
        szLine += szHex;
    }
    return szLine + "\n";
}

// Fixture for every test but the last: each gets its own folder from OsTestEnv, a log file the
// tests search with Log().Has, and a memory manager reachable through g_posmem.
class ResourceTest : public OsTestEnv {
protected:
    void SetUp() override
    {
        OsTestEnv::SetUp();
        m_poslogfile = std::make_unique<OsTestLogFile>(PathOf("resource.log"));
        // The new object is not kept here; the test depends on g_posmem being set afterwards,
        // which the assertion checks, and TearDown frees it through that pointer.
        new COsMem(OS_MEM_METHOD_MALLOC, 1);
        ASSERT_NE(g_posmem, nullptr);
    }
    void TearDown() override
    {
        delete g_posmem;
        m_poslogfile.reset();
        OsTestEnv::TearDown();
    }
    const OsTestLogFile &Log() const { return *m_poslogfile; }

    // A copy of a fixture module in the test's folder, executable.
    std::string Copy(const std::string &a_szFrom, const std::string &a_szName)
    {
        // copy_file with default options reports an error if the target exists, so each name is
        // copied at most once per test; mode 0755 lets Run start the copy.
        std::string szTo = PathOf(a_szName);
        std::filesystem::copy_file(a_szFrom, szTo);
        chmod(szTo.c_str(), 0755);
        return szTo;
    }

    // Runs a program; its standard output, and its exit code in *a_plExit.
    static std::string Run(const std::string &a_szProgram, int *a_plExit)
    {
        std::string szOutput;
        // The path is wrapped in single quotes so the shell takes a folder name with spaces as one
        // word.
        FILE *pfile = popen(("'" + a_szProgram + "'").c_str(), "r");
        if (pfile == nullptr) {
            *a_plExit = -1;
            return szOutput;
        }
        char ach[4096];
        for (size_t sizetRead; (sizetRead = fread(ach, 1, sizeof(ach), pfile)) > 0;) {
            szOutput.append(ach, sizetRead);
        }
        int lStatus = pclose(pfile);
        *a_plExit = WIFEXITED(lStatus) ? WEXITSTATUS(lStatus) : -1;
        return szOutput;
    }

    // Writes a raw-data resource to a section (a_blAppended 0) or to the appended table (1). An
    // empty a_szData passes a null pointer and size 0, which the tests use to remove the resource.
    static EOSSTS Write(const std::string &a_szFile, const char *a_szName, const std::string &a_szData,
                        uint8_t a_blAppended)
    {
        COsResource osresource;
        return osresource.ReadWrite(a_szFile.c_str(), a_szName, OS_RESOURCE_TYPE_RCDATA,
                                    static_cast<uint32_t>(a_szData.size()),
                                    a_szData.empty() ? nullptr : const_cast<char *>(a_szData.data()), a_blAppended,
                                    nullptr);
    }

    // Reads a resource whole; the status in *a_peossts.
    static std::string Read(const std::string &a_szFile, const char *a_szName, uint8_t a_blAppended,
                            EOSSTS *a_peossts)
    {
        COsResource osresource;
        // A 65536-byte buffer bounds what can be read back. On any status other than success the
        // result is empty, so callers check *a_peossts to tell an empty resource from a failure.
        std::string szData(1 << 16, '\0');
        uint32_t u32Size = 0;
        *a_peossts = osresource.ReadWrite(a_szFile.c_str(), a_szName, OS_RESOURCE_TYPE_RCDATA,
                                          static_cast<uint32_t>(szData.size()), szData.data(), a_blAppended, &u32Size);
        szData.resize(*a_peossts == OS_STS_SUCCESS ? u32Size : 0);
        return szData;
    }

    // Collects every name from FindFirst, then FindNext, until a status other than success; the
    // 64-byte buffer holds names of up to 63 characters.
    static std::vector<std::string> Names(const char *a_szModule)
    {
        COsResource osresource;
        std::vector<std::string> aszName;
        char szName[64];
        for (EOSSTS eossts = osresource.FindFirst(a_szModule, szName, sizeof(szName)); eossts == OS_STS_SUCCESS;
             eossts = osresource.FindNext(szName, sizeof(szName))) {
            aszName.emplace_back(szName);
        }
        return aszName;
    }

private:
    std::unique_ptr<OsTestLogFile> m_poslogfile;
};

} // namespace

TEST_F(ResourceTest, ProgramReadsItsOwnResourceByEveryName)
{
    // The local marker, a null module and the program's own path all name the running test
    // program, and the mixed-case name shows that lookup ignores case.
    const char *aszModule[] = {OS_RESOURCE_LOCAL, nullptr, "/proc/self/exe"};
    for (const char *pszModule : aszModule) {
        COsResource osresource;
        ASSERT_EQ(osresource.Open(pszModule, "firmware_Manifest", OS_RESOURCE_TYPE_RCDATA), OS_STS_SUCCESS);
        ASSERT_EQ(osresource.GetSize(), s_szManifest.size());
        EXPECT_EQ(std::string(static_cast<const char *>(osresource.GetData()), osresource.GetSize()), s_szManifest);
        // Close empties the object, and closing again is accepted.
        osresource.Close();
        EXPECT_EQ(osresource.GetData(), nullptr);
        EXPECT_EQ(osresource.GetSize(), 0u);
        EXPECT_EQ(osresource.Close(), OS_STS_SUCCESS);
    }
}

TEST_F(ResourceTest, OpenRefusalsLeaveTheObjectReusable)
{
    OsTestWriteFile(PathOf("text"), "no module here");
    COsResource osresource;
    // A second Open on an object that is already open is refused and logged without disturbing the
    // first.
    ASSERT_EQ(osresource.Open(OS_RESOURCE_LOCAL, "FIRMWARE_MANIFEST", 1), OS_STS_SUCCESS);
    EXPECT_EQ(osresource.Open(OS_RESOURCE_LOCAL, "FIRMWARE_MANIFEST", 1), OS_STS_FAIL);
    EXPECT_TRUE(Log().Has('A', "this osresource is already in use..."));
    osresource.Close();

    struct Case {
        const char *szModule;
        const char *szName;
        int32_t lType;
        EOSSTS eossts;
        char chLevel;
        std::string szLine;
    };
    // A file that is not an ELF module logs two lines on one Open, so "text" appears twice with
    // the same status, each case checking one line. A name that only starts with a real one,
    // FIRMWARE_MANIFEST_, is not found.
    const Case acase[] = {
        {OS_RESOURCE_LOCAL, nullptr, 1, OS_STS_BADARG, 'A', "a_szResourceName is NULL..."},
        {OS_RESOURCE_LOCAL, "FIRMWARE_MANIFEST", 2, OS_STS_FAIL, 'A', "Unrecognized resource type: 2"},
        {"text", "FIRMWARE_MANIFEST", 1, OS_STS_FAIL, 'E', "LoadLibrary failed: text"},
        {"text", "FIRMWARE_MANIFEST", 1, OS_STS_FAIL, 'E', "Resources of <text> unreadable: not an ELF file"},
        {"missing", "FIRMWARE_MANIFEST", 1, OS_STS_FAIL, 'E', "LoadLibrary failed: missing"},
        {OS_RESOURCE_LOCAL, "NOPE", 1, OS_STS_NOTFOUND, '.', "FindResource failed...<NOPE>"},
        {OS_RESOURCE_LOCAL, "FIRMWARE_MANIFEST_", 1, OS_STS_NOTFOUND, '.',
         "FindResource failed...<FIRMWARE_MANIFEST_>"},
    };
    // After each refusal the object holds no data and opens again normally, so a failed Open
    // leaves no state behind.
    for (const Case &testcase : acase) {
        EXPECT_EQ(osresource.Open(testcase.szModule, testcase.szName, testcase.lType), testcase.eossts)
            << testcase.szLine;
        EXPECT_TRUE(Log().Has(testcase.chLevel, testcase.szLine)) << testcase.szLine;
        EXPECT_EQ(osresource.GetData(), nullptr);
        EXPECT_EQ(osresource.Open(OS_RESOURCE_LOCAL, "FIRMWARE_MANIFEST", 1), OS_STS_SUCCESS) << testcase.szLine;
        osresource.Close();
    }
}

TEST_F(ResourceTest, FindListsRawDataNamesOnly)
{
    OsTestWriteFile(PathOf("text"), "no module here");
    COsResource osresource;
    char szName[64];
    // FindNext before any FindFirst fails and logs.
    EXPECT_EQ(osresource.FindNext(szName, sizeof(szName)), OS_STS_FAIL);
    EXPECT_TRUE(Log().Has('E', "must call FindFirst first..."));

    // Only raw-data names are listed, in upper case, and a program without resources gives an
    // empty list.
    EXPECT_EQ(Names(OS_RESOURCE_LOCAL), std::vector<std::string>{"FIRMWARE_MANIFEST"});
    EXPECT_EQ(Names(ZVS_RESPROG), (std::vector<std::string>{"GREETING", "PAYLOAD"}));
    EXPECT_TRUE(Names(ZVS_RESPLAIN).empty());

    ASSERT_EQ(osresource.FindFirst(ZVS_RESPROG, szName, sizeof(szName)), OS_STS_SUCCESS);
    ASSERT_EQ(osresource.FindNext(szName, sizeof(szName)), OS_STS_SUCCESS);
    // Past the last name, FindNext keeps answering OS_STS_NOMORE rather than failing.
    EXPECT_EQ(osresource.FindNext(szName, sizeof(szName)), OS_STS_NOMORE);
    EXPECT_EQ(osresource.FindNext(szName, sizeof(szName)), OS_STS_NOMORE);
    // The list is reused for another module.
    ASSERT_EQ(osresource.FindFirst(ZVS_RESPLAIN, szName, sizeof(szName)), OS_STS_NOMORE);
    // A file that is not a loadable module fails FindFirst with its own log line.
    EXPECT_EQ(osresource.FindFirst("text", szName, sizeof(szName)), OS_STS_FAIL);
    EXPECT_TRUE(Log().Has('E', "LoadLibraryEx failed...<text>"));
}

TEST_F(ResourceTest, FindStopsWhenTheNameListIsFull)
{
    std::string szModule = Copy(ZVS_RESTINY, "tiny.o");
    // The empty write removes any GREETING, so only the names written below are listed.
    ASSERT_EQ(Write(szModule, "GREETING", "", 0), OS_STS_SUCCESS);
    // 70 names of 63 characters: 63 of them and the list's end fill 4096 bytes.
    for (int lIndex = 0; lIndex < 70; ++lIndex) {
        char szName[64];
        // Each name is a two-digit index and 61 'n's, 63 characters in all, which is the most the
        // 64-byte buffer of Names holds; the index keeps the 70 names distinct.
        snprintf(szName, sizeof(szName), "%02d%s", lIndex, std::string(61, 'n').c_str());
        ASSERT_EQ(Write(szModule, szName, "x", 0), OS_STS_SUCCESS);
    }
    std::vector<std::string> aszName = Names(szModule.c_str());
    // Only 63 come back and the last has index 62, so the first 63 written are kept and the rest
    // are dropped without an error.
    ASSERT_EQ(aszName.size(), 63u);
    EXPECT_EQ(aszName.back().substr(0, 2), "62");
}

TEST_F(ResourceTest, ReadIntoABufferReportsTheNeededSize)
{
    COsResource osresource;
    std::string szBuffer(s_szManifest.size(), '\0');
    uint32_t u32Size = 0;
    uint32_t u32Buffer = static_cast<uint32_t>(szBuffer.size());
    // One byte short fails with OS_STS_NOMEMORY yet still reports the full size, so a caller can
    // size its buffer and retry; the log names the local module OsResourceGetLocal.
    EXPECT_EQ(osresource.ReadWrite(OS_RESOURCE_LOCAL, "FIRMWARE_MANIFEST", 1, u32Buffer - 1, szBuffer.data(), 0, &u32Size),
              OS_STS_NOMEMORY);
    EXPECT_EQ(u32Size, s_szManifest.size());
    EXPECT_TRUE(Log().Has('.', "Resource <FIRMWARE_MANIFEST> not found in <OsResourceGetLocal>"));
    EXPECT_EQ(osresource.ReadWrite(OS_RESOURCE_LOCAL, "FIRMWARE_MANIFEST", 1, u32Buffer, szBuffer.data(), 0, &u32Size),
              OS_STS_SUCCESS);
    EXPECT_EQ(szBuffer, s_szManifest);
    // A missing resource sets the reported size to 0.
    EXPECT_EQ(osresource.ReadWrite(OS_RESOURCE_LOCAL, "NOPE", 1, 10, szBuffer.data(), 0, &u32Size), OS_STS_NOTFOUND);
    EXPECT_EQ(u32Size, 0u);
}

TEST_F(ResourceTest, VersionTextsComeFromTheVersionRecord)
{
    struct Case {
        const char *szModule;
        uint8_t blAppended;
        EOSSTS eossts;
        const char *szVersion;
    };
    // A three-part version record comes back as it is. A program without a version record and a
    // missing file both fail, and asking the local module for an appended version gives
    // OS_STS_NOTFOUND.
    const Case acase[] = {
        {OS_RESOURCE_LOCAL, 0, OS_STS_SUCCESS, "3.4.5.6"},
        {ZVS_RESPROG, 0, OS_STS_SUCCESS, "5.6.7.8"},
        {ZVS_RESMOD, 0, OS_STS_SUCCESS, "9.8.7"},
        {ZVS_RESPLAIN, 0, OS_STS_FAIL, ""},
        {"missing", 0, OS_STS_FAIL, ""},
        {OS_RESOURCE_LOCAL, 1, OS_STS_NOTFOUND, ""},
    };
    for (const Case &testcase : acase) {
        // Starting with "junk" checks that every outcome, failures included, rewrites the buffer.
        char szVersion[32] = "junk";
        EXPECT_EQ(OsResourceGetFileVersion(testcase.szModule, szVersion, sizeof(szVersion), testcase.blAppended),
                  testcase.eossts)
            << testcase.szModule;
        EXPECT_STREQ(szVersion, testcase.szVersion) << testcase.szModule;
    }
    EXPECT_TRUE(Log().Has('.', std::string("GetFileVersionInfoSize failed...<") + ZVS_RESPLAIN + ">"));
}

TEST_F(ResourceTest, LocalFileVersionFollowsTheConfiguredDriverPath)
{
    static const char s_szDriverPath[] = ZVS_RESPROG;
    // Constructing the configuration makes it the global g_poscfg, which the file-version lookup
    // of the local module reads.
    auto poscfg = std::make_unique<COsCfg>("restest", OS_CFGENTITY_APPLICATION, nullptr, nullptr, 0, nullptr);
    ASSERT_EQ(g_poscfg, poscfg.get());
    ASSERT_EQ(poscfg->Set(OS_CFGSECTION_MAIN, OS_CFGTAG_DRIVERPATH, s_szDriverPath), OS_STS_SUCCESS);
    char szVersion[32] = {};
    EXPECT_EQ(OsResourceGetFileVersion(OS_RESOURCE_LOCAL, szVersion, sizeof(szVersion), 0), OS_STS_SUCCESS);
    EXPECT_STREQ(szVersion, "5.6.7.8");
    // Resources themselves still come from the module's own file.
    COsResource osresource;
    EXPECT_EQ(osresource.Open(OS_RESOURCE_LOCAL, "FIRMWARE_MANIFEST", 1), OS_STS_SUCCESS);
}

TEST_F(ResourceTest, GetStringFallsBackToTheFileVersion)
{
    std::string szProgram = Copy(ZVS_RESPROG, "prog");
    // These two writes go into the copy's section. They give the cases below a version text and a
    // text too long for an 8-byte buffer.
    ASSERT_EQ(Write(szProgram, "VERSION", "2.0.1.0", 0), OS_STS_SUCCESS);
    ASSERT_EQ(Write(szProgram, "LONG", "1.2.3.4 and much more than fits", 0), OS_STS_SUCCESS);
    struct Case {
        const char *szModule;
        const char *szName;
        uint8_t blAppended;
        size_t sizetBuffer;
        EOSSTS eossts;
        const char *szText;
    };
    const Case acase[] = {
        {szProgram.c_str(), "version", 1, 32, OS_STS_SUCCESS, "2.0.1"},
        {szProgram.c_str(), "LONG", 0, 8, OS_STS_SUCCESS, "1.2.3.4"},
        {OS_RESOURCE_LOCAL, "VERSION", 0, 32, OS_STS_SUCCESS, "3.4.5.6"},
        {ZVS_RESPROG, "VERSION", 0, 32, OS_STS_SUCCESS, "5.6.7.8"},
        {OS_RESOURCE_LOCAL, "VERSION", 1, 32, OS_STS_NOTFOUND, ""},
        {"", "VERSION", 0, 32, OS_STS_FILENOTFOUND, ""},
        {nullptr, "VERSION", 0, 32, OS_STS_FILENOTFOUND, ""},
        {"missing", "VERSION", 0, 32, OS_STS_FILENOTFOUND, ""},
    };
    for (const Case &testcase : acase) {
        // Filling with 'x' shows that every case ends the buffer with a terminator where the text
        // stops.
        std::string szBuffer(testcase.sizetBuffer, 'x');
        EXPECT_EQ(OsResourceGetString(testcase.szModule, szBuffer.data(), szBuffer.size(), testcase.szName,
                                      testcase.blAppended),
                  testcase.eossts)
            << testcase.szName;
        EXPECT_STREQ(szBuffer.c_str(), testcase.szText) << testcase.szName;
    }
    EXPECT_TRUE(Log().Has('.', "Resource VERSION not found"));
}

TEST_F(ResourceTest, SaveToFileWritesTheBytesOrTheVersion)
{
    OsTestWriteFile(PathOf("datafile"), "content");
    // The data file gets appended resources named VERSION and VERSIONBIG, so the appended cases
    // below read them from the table instead of from a version record.
    ASSERT_EQ(Write(PathOf("datafile"), "VERSION", "7.7", 1), OS_STS_SUCCESS);
    // Larger than the first buffer of a "VERSION..." read.
    const std::string szBig(70000, 'v');
    ASSERT_EQ(Write(PathOf("datafile"), "VERSIONBIG", szBig, 1), OS_STS_SUCCESS);
    struct Case {
        const char *szModule;
        const char *szName;
        uint8_t blAppended;
        EOSSTS eossts;
        std::string szSaved;
    };
    std::string szData = PathOf("datafile");
    // On a module, "Version" saves the version numbers as text, 03040506 for 3.4.5.6. VERSIONX is
    // an ordinary name there and is not found.
    const Case acase[] = {
        {OS_RESOURCE_LOCAL, "FIRMWARE_MANIFEST", 0, OS_STS_SUCCESS, s_szManifest},
        {ZVS_RESPROG, "payload", 0, OS_STS_SUCCESS, s_szPayload},
        {OS_RESOURCE_LOCAL, "Version", 0, OS_STS_SUCCESS, "03040506"},
        {OS_RESOURCE_LOCAL, "VERSIONX", 0, OS_STS_NOTFOUND, ""},
        {OS_RESOURCE_LOCAL, "NOPE", 0, OS_STS_NOTFOUND, ""},
        {szData.c_str(), "version", 1, OS_STS_SUCCESS, "7.7"},
        {szData.c_str(), "VersionBig", 1, OS_STS_SUCCESS, szBig},
        {szData.c_str(), "VERSIONX", 1, OS_STS_NOTFOUND, ""},
    };
    for (const Case &testcase : acase) {
        std::string szTarget = PathOf("saved");
        // The target is removed first so a failing case can be seen to create no file.
        std::filesystem::remove(szTarget);
        COsResource osresource;
        EXPECT_EQ(osresource.SaveToFile(testcase.szModule, testcase.szName, szTarget.c_str(), testcase.blAppended),
                  testcase.eossts)
            << testcase.szName;
        if (testcase.eossts == OS_STS_SUCCESS) {
            EXPECT_EQ(OsTestReadFile(szTarget), testcase.szSaved) << testcase.szName;
        } else {
            EXPECT_FALSE(OsTestExists(szTarget)) << testcase.szName;
        }
    }
    // This line shows that the 70000-byte entry was saved only after the first 65535-byte attempt
    // was found too small.
    EXPECT_TRUE(Log().Has('.', "Buffer not big enough <65535> <70000>"));
}

TEST_F(ResourceTest, SharedObjectReadsItsOwnResources)
{
    // The shared object's own functions read from the shared object, not from the program that
    // loaded it.
    void *hModule = dlopen(ZVS_RESMOD, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(hModule, nullptr) << dlerror();
    using PfnRead = int (*)(const char *, char *, size_t);
    using PfnVersion = int (*)(char *, size_t);
    auto pfnRead = reinterpret_cast<PfnRead>(dlsym(hModule, "ResModRead"));
    auto pfnVersion = reinterpret_cast<PfnVersion>(dlsym(hModule, "ResModVersion"));
    ASSERT_NE(pfnRead, nullptr);
    ASSERT_NE(pfnVersion, nullptr);
    char szBuffer[256];
    EXPECT_EQ(pfnRead("MODNOTE", szBuffer, sizeof(szBuffer)), OS_STS_SUCCESS);
    EXPECT_EQ(std::string(szBuffer), OsTestReadFile(s_szFixtures + "/modnote.txt"));
    // FIRMWARE_MANIFEST belongs to the test program, so the shared object does not find it.
    EXPECT_EQ(pfnRead("FIRMWARE_MANIFEST", szBuffer, sizeof(szBuffer)), OS_STS_NOTFOUND);
    EXPECT_EQ(pfnVersion(szBuffer, sizeof(szBuffer)), OS_STS_SUCCESS);
    EXPECT_STREQ(szBuffer, "9.8.7");
    dlclose(hModule);

    // The program's own resources are not the shared object's.
    COsResource osresource;
    // In turn, MODNOTE is not among the program's own resources, even while the shared object that
    // has it is loaded.
    EXPECT_EQ(osresource.Open(OS_RESOURCE_LOCAL, "MODNOTE", 1), OS_STS_NOTFOUND);
}

// "OsResourceGetLocal" is the module in the anchor, for resources and the
// file version alike.
TEST_F(ResourceTest, AnchoredModuleIsTheLocalOne)
{
    void *hModule = dlopen(ZVS_RESMOD, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(hModule, nullptr) << dlerror();
    // Anchoring the loaded module makes it the local one. Once the identity was fixed earlier in
    // the process the anchor does not take, and the test skips.
    OsCfgModuleSet(hModule);
    if (!OsCfgModuleIsCustom()) {
        dlclose(hModule);
        GTEST_SKIP() << "the module identity was resolved earlier in this process";
    }
    COsResource osresource;
    EXPECT_EQ(osresource.Open(OS_RESOURCE_LOCAL, "MODNOTE", 1), OS_STS_SUCCESS);
    osresource.Close();
    EXPECT_EQ(osresource.Open(OS_RESOURCE_LOCAL, "FIRMWARE_MANIFEST", 1), OS_STS_NOTFOUND);
    char szVersion[32] = {};
    EXPECT_EQ(OsResourceGetFileVersion(OS_RESOURCE_LOCAL, szVersion, sizeof(szVersion), 0), OS_STS_SUCCESS);
    EXPECT_STREQ(szVersion, "9.8.7");
    // VERSION is not a resource of this module, so GetString falls back to the same anchored file
    // version.
    EXPECT_EQ(OsResourceGetString(OS_RESOURCE_LOCAL, szVersion, sizeof(szVersion), "VERSION", 0), OS_STS_SUCCESS);
    EXPECT_STREQ(szVersion, "9.8.7");
    dlclose(hModule);
}

// Only a missing resource falls back to the file version; a refused open
// answers its own status.
TEST_F(ResourceTest, GetStringFallsBackOnlyForAMissingResource)
{
    std::string szBuffer(32, 'x');
    // A null name is refused outright and still clears the buffer. A name that merely is not found
    // answers with the program's file version and success.
    EXPECT_EQ(OsResourceGetString(ZVS_RESPROG, szBuffer.data(), szBuffer.size(), nullptr, 0), OS_STS_BADARG);
    EXPECT_STREQ(szBuffer.c_str(), "");
    EXPECT_EQ(OsResourceGetString(ZVS_RESPROG, szBuffer.data(), szBuffer.size(), "NOPE", 0), OS_STS_SUCCESS);
    EXPECT_STREQ(szBuffer.c_str(), "5.6.7.8");
}

// Writers of one file in several processes at once each keep their
// resource, in the module's section and in the appended table alike: each
// holds the file from its read to the rename of the new file, and one that
// waited on a file renamed over meanwhile starts again on the new one.
TEST_F(ResourceTest, ConcurrentWritersInProcessesEachKeepTheirResource)
{
    constexpr int kWriters = 4;
    // Both the section and the appended table are tried, four rounds each on a fresh copy, since
    // overlapping writers need not collide every time.
    for (uint8_t blAppended : {0, 1}) {
        for (int lRound = 0; lRound < 4; ++lRound) {
            std::string szModule = Copy(ZVS_RESTINY, "tiny" + std::to_string(blAppended) + std::to_string(lRound));
            std::vector<pid_t> apid;
            for (int lWriter = 0; lWriter < kWriters; ++lWriter) {
                pid_t pid = fork();
                ASSERT_GE(pid, 0);
                if (pid == 0) {
                    std::string szName = "WRITER" + std::to_string(lWriter);
                    // The child leaves with _exit, so it skips the parent's exit handlers and
                    // static destructors, and its exit code carries only its own write's status.
                    _exit(Write(szModule, szName.c_str(), szName, blAppended) == OS_STS_SUCCESS ? 0 : 1);
                }
                apid.push_back(pid);
            }
            for (pid_t pid : apid) {
                int lStatus = 0;
                ASSERT_EQ(waitpid(pid, &lStatus, 0), pid);
                EXPECT_TRUE(WIFEXITED(lStatus) && WEXITSTATUS(lStatus) == 0);
            }
            for (int lWriter = 0; lWriter < kWriters; ++lWriter) {
                std::string szName = "WRITER" + std::to_string(lWriter);
                EOSSTS eossts = OS_STS_FAIL;
                // Each writer stored its own name as data, so reading the name back checks both
                // that no writer's change was lost and that its bytes are intact.
                EXPECT_EQ(Read(szModule, szName.c_str(), blAppended, &eossts), szName)
                    << "round " << lRound << ", appended " << static_cast<int>(blAppended);
            }
        }
    }
}

TEST_F(ResourceTest, FileReadAsDataRunsNoneOfItsCode)
{
    std::string szModule = Copy(ZVS_RESMOD, "resmodcopy.so");
    // The copied module creates the file this variable names when its code runs, which makes any
    // load visible.
    setenv("ZVS_RESMOD_MARKER", PathOf("loaded").c_str(), 1);
    COsResource osresource;
    // Opening a resource and listing names read the file as data, so the marker must stay absent.
    ASSERT_EQ(osresource.Open(szModule.c_str(), "modnote", 1), OS_STS_SUCCESS);
    EXPECT_EQ(osresource.GetSize(), OsTestReadFile(s_szFixtures + "/modnote.txt").size());
    osresource.Close();
    EXPECT_EQ(Names(szModule.c_str()), std::vector<std::string>{"MODNOTE"});
    EXPECT_FALSE(OsTestExists(PathOf("loaded")));
    // Loading it does run its code, so the marker does tell.
    void *hModule = dlopen(szModule.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(hModule, nullptr) << dlerror();
    EXPECT_TRUE(OsTestExists(PathOf("loaded")));
    dlclose(hModule);
}

TEST_F(ResourceTest, WrittenProgramRunsAndKeepsEveryResource)
{
    std::string szProgram = Copy(ZVS_RESPROG, "prog");
    // An appended entry is written first, and every section rewrite below must leave it readable.
    ASSERT_EQ(Write(szProgram, "TAIL", "appended bytes", 1), OS_STS_SUCCESS);
    struct Step {
        const char *szName;
        std::string szData; // empty: remove
        std::string szReport;
    };
    const std::string szBig(5000, 'b');
    // Each step writes to the section, then runs the program, whose output lists its resources and
    // version. The steps add a new name, replace greeting (stored as GREETING) with 5000 bytes,
    // shrink NEWRES, and remove PAYLOAD twice; the second removal finds nothing and still
    // succeeds.
    const Step astep[] = {
        {"NEWRES", "fresh", ReportLine("GREETING", s_szGreeting) + ReportLine("PAYLOAD", s_szPayload) +
                                ReportLine("NEWRES", "fresh")},
        {"greeting", szBig, ReportLine("GREETING", szBig) + ReportLine("PAYLOAD", s_szPayload) +
                                ReportLine("NEWRES", "fresh")},
        {"NEWRES", "f", ReportLine("GREETING", szBig) + ReportLine("PAYLOAD", s_szPayload) + ReportLine("NEWRES", "f")},
        {"PAYLOAD", "", ReportLine("GREETING", szBig) + ReportLine("NEWRES", "f")},
        {"PAYLOAD", "", ReportLine("GREETING", szBig) + ReportLine("NEWRES", "f")},
    };
    for (const Step &step : astep) {
        ASSERT_EQ(Write(szProgram, step.szName, step.szData, 0), OS_STS_SUCCESS) << step.szName;
        int lExit = -1;
        EXPECT_EQ(Run(szProgram, &lExit), step.szReport + "version 5.6.7.8\n") << step.szName;
        EXPECT_EQ(lExit, 0) << step.szName;
        EOSSTS eossts = OS_STS_FAIL;
        EXPECT_EQ(Read(szProgram, "tail", 1, &eossts), "appended bytes") << step.szName;
        EXPECT_EQ(eossts, OS_STS_SUCCESS);
    }
    struct stat statProgram = {};
    // The rewritten file keeps the copy's 0755 mode.
    ASSERT_EQ(stat(szProgram.c_str(), &statProgram), 0);
    EXPECT_EQ(statProgram.st_mode & 0777, 0755u);
    // The tool chain still reads the file without a complaint.
    if (system("readelf --version > /dev/null 2>&1") == 0) {
        std::string szCommand = "readelf -S -W '" + szProgram + "' > /dev/null 2> '" + PathOf("readelf.err") + "'";
        EXPECT_EQ(system(szCommand.c_str()), 0);
        EXPECT_EQ(OsTestReadFile(PathOf("readelf.err")), "");
    }
}

TEST_F(ResourceTest, ProgramWithoutSectionGetsOne)
{
    std::string szProgram = Copy(ZVS_RESPLAIN, "plain");
    // A program without a resource section gets one, and its own listing then shows the added
    // resource.
    ASSERT_EQ(Write(szProgram, "ADDED", "new", 0), OS_STS_SUCCESS);
    int lExit = -1;
    EXPECT_EQ(Run(szProgram, &lExit), ReportLine("ADDED", "new") + "version none\n");
    EXPECT_EQ(lExit, 0);
    // Removing a resource that is not there leaves the file as it was.
    std::string szBefore = OsTestReadFile(szProgram);
    // Removing an absent name reports success and leaves the bytes unchanged.
    EXPECT_EQ(Write(szProgram, "ABSENT", "", 0), OS_STS_SUCCESS);
    EXPECT_EQ(OsTestReadFile(szProgram), szBefore);
}

TEST_F(ResourceTest, WrittenSharedObjectStillLoads)
{
    std::string szModule = Copy(ZVS_RESMOD, "resmodcopy.so");
    // After the section is rewritten, the shared object must still load and its own reader must
    // see the new note.
    ASSERT_EQ(Write(szModule, "MODNOTE", "rewritten", 0), OS_STS_SUCCESS);
    void *hModule = dlopen(szModule.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(hModule, nullptr) << dlerror();
    auto pfnRead = reinterpret_cast<int (*)(const char *, char *, size_t)>(dlsym(hModule, "ResModRead"));
    ASSERT_NE(pfnRead, nullptr);
    char szBuffer[64];
    EXPECT_EQ(pfnRead("MODNOTE", szBuffer, sizeof(szBuffer)), OS_STS_SUCCESS);
    EXPECT_STREQ(szBuffer, "rewritten");
    dlclose(hModule);
}

TEST_F(ResourceTest, RefusedWritesLeaveTheFileAsItWas)
{
    std::string szProgram = Copy(ZVS_RESPROG, "prog");
    OsTestWriteFile(PathOf("text"), "no module here");
    std::string szBefore = OsTestReadFile(szProgram);
    struct Case {
        std::string szFile;
        std::string szName;
        int32_t lType;
        char chLevel;
        std::string szLine;
    };
    const std::string szLong(64, 'L');
    // Non-ELF files and the 64-byte name each log two lines per call, so their cases come in
    // pairs; a section name must stay under 64 bytes. Every case fails with OS_STS_FAIL, and
    // neither file changes.
    const Case acase[] = {
        {PathOf("text"), "NAME", 1, '.', "BeginUpdateResource failed...<" + PathOf("text") + ">"},
        {PathOf("text"), "NAME", 1, 'E', "Resources of <" + PathOf("text") + "> not rewritten: not an ELF file"},
        {szProgram, szLong, 1, '.', "UpdateResource failed...<" + szLong + ">"},
        {szProgram, szLong, 1, 'E',
         "Resources of <" + szProgram + "> not rewritten: resource name empty or of 64 bytes or more"},
        {szProgram, "NAME", 2, 'E', "Unrecognized resource type: 2"},
        {PathOf("missing"), "NAME", 1, 'E', "CreateFile failed...<" + PathOf("missing") + ">"},
    };
    for (const Case &testcase : acase) {
        COsResource osresource;
        char szData[] = "data";
        EXPECT_EQ(osresource.ReadWrite(testcase.szFile.c_str(), testcase.szName.c_str(), testcase.lType, 4, szData,
                                       0, nullptr),
                  OS_STS_FAIL)
            << testcase.szLine;
        EXPECT_TRUE(Log().Has(testcase.chLevel, testcase.szLine)) << testcase.szLine;
    }
    EXPECT_EQ(OsTestReadFile(szProgram), szBefore);
    EXPECT_EQ(OsTestReadFile(PathOf("text")), "no module here");
}

// A rewrite that runs out of room, or is killed in mid-write, keeps the file
// as it was: a program's section and an appended table alike.
TEST_F(ResourceTest, RewriteThatCannotFinishKeepsTheFile)
{
    const std::string szProgram = Copy(ZVS_RESPROG, "prog");
    const std::string szFile = PathOf("datafile");
    // Both files are larger than the limit, which the log stays below.
    OsTestWriteFile(szFile, std::string(200000, 'c'));
    const std::string szData(6000, 'd');
    const struct {
        std::string szTarget;
        uint8_t blAppended;
    } atarget[] = {{szProgram, 0}, {szFile, 1}};
    for (const auto &target : atarget) {
        const std::string &szTarget = target.szTarget;
        const uint8_t blAppended = target.blAppended;
        const std::string szBefore = OsTestReadFile(szTarget);
        ASSERT_GT(szBefore.size(), 100000u);
        for (bool blKill : {false, true}) {
            // The writer runs under a 100000-byte file-size limit and, when blKill is set, is also
            // killed mid-write. It exits 0 only when its Write fails as expected.
            int lStatus = OsTestRunWithFileLimit(100000, blKill, [&szTarget, &szData, blAppended] {
                return Write(szTarget, "GREETING", szData, blAppended) == OS_STS_FAIL ? 0 : 1;
            });
            // Whatever names OsTestExpectWriterEnd returns are removed from the folder, so the
            // next pass starts clean.
            for (const std::string &szLeft : OsTestExpectWriterEnd(lStatus, blKill, Dir())) {
                std::filesystem::remove(PathOf(szLeft));
            }
            // The target must be byte for byte as it was before the interrupted rewrite.
            EXPECT_TRUE(OsTestReadFile(szTarget) == szBefore) << szTarget << blKill;
        }
    }
}

TEST_F(ResourceTest, DamagedSectionIsRefused)
{
    std::string szImage = OsTestReadFile(ZVS_RESPROG);
    const uint8_t *pu8Image = reinterpret_cast<const uint8_t *>(szImage.data());
    OsPlatResSection osplatressection;
    ASSERT_EQ(OsPlatResParse(pu8Image, szImage.size(), &osplatressection, nullptr), OS_STS_SUCCESS);
    // The section's offset in the file, found by the parser, anchors the damaged bytes below.
    size_t sizetSection = static_cast<size_t>(osplatressection.pu8Data - pu8Image);
    struct Case {
        const char *szWhat;
        std::string szImage;
        const char *szWhy;
    };
    std::string szCount = szImage;
    // Byte 8 of the section is set to 100, which the case calls the count. Bytes 16 to 79 are
    // filled with 'N' so the first name has no terminator, and the third image stops 40 bytes into
    // the section.
    szCount[sizetSection + 8] = 100;
    std::string szName = szImage;
    memset(&szName[sizetSection + 16], 'N', 64);
    const Case acase[] = {
        {"count", szCount, "resource count exceeds the section"},
        {"name", szName, "resource name empty or not terminated"},
        {"cut", szImage.substr(0, sizetSection + 40), "section headers lie outside the file"},
    };
    for (const Case &testcase : acase) {
        std::string szFile = PathOf(testcase.szWhat);
        OsTestWriteFile(szFile, testcase.szImage);
        COsResource osresource;
        // Reading and writing both refuse a damaged section, and the refused write leaves the
        // bytes as they were.
        EXPECT_EQ(osresource.Open(szFile.c_str(), "GREETING", 1), OS_STS_FAIL) << testcase.szWhat;
        EXPECT_TRUE(Log().Has('E', "Resources of <" + szFile + "> unreadable: " + testcase.szWhy)) << testcase.szWhat;
        EXPECT_EQ(Write(szFile, "GREETING", "x", 0), OS_STS_FAIL) << testcase.szWhat;
        EXPECT_EQ(OsTestReadFile(szFile), testcase.szImage) << testcase.szWhat;
    }
}

TEST_F(ResourceTest, AppendedTableIsWrittenToTheByte)
{
    const std::string szContent = "0123456789";
    std::string szFile = PathOf("datafile");
    OsTestWriteFile(szFile, szContent);
    struct Step {
        const char *szName;
        std::string szData; // empty: remove
        Entries aentry;     // the table afterwards, slot 62 first
    };
    // Names match in any case, and an entry keeps the spelling it was first written with: ALPHA
    // replaces alpha's data but the slot still says alpha. Removing beta moves gamma up to slot 61
    // and its block from offset 13 to 11, right after alpha's single byte. Removing a missing name
    // changes nothing, and removing Gamma, the last entry, drops the whole table.
    const Step astep[] = {
        {"alpha", "AAAA", {{"alpha", "AAAA"}}},
        {"beta", "BB", {{"alpha", "AAAA"}, {"beta", "BB"}}},
        {"ALPHA", "AAAAAAAAAA", {{"alpha", "AAAAAAAAAA"}, {"beta", "BB"}}},
        {"alpha", "a", {{"alpha", "a"}, {"beta", "BB"}}},
        {"gamma", "GGG", {{"alpha", "a"}, {"beta", "BB"}, {"gamma", "GGG"}}},
        {"beta", "", {{"alpha", "a"}, {"gamma", "GGG"}}},
        {"alpha", "", {{"gamma", "GGG"}}},
        {"missing", "", {{"gamma", "GGG"}}},
        {"Gamma", "", {}},
    };
    for (const Step &step : astep) {
        ASSERT_EQ(Write(szFile, step.szName, step.szData, 1), OS_STS_SUCCESS) << step.szName;
        ASSERT_EQ(OsTestReadFile(szFile), ExpectedFile(szContent, step.aentry)) << step.szName;
        for (const auto &entry : step.aentry) {
            EOSSTS eossts = OS_STS_FAIL;
            EXPECT_EQ(Read(szFile, entry.first.c_str(), 1, &eossts), entry.second) << entry.first;
        }
    }
}

TEST_F(ResourceTest, AppendedReadsReportSizeAndAbsence)
{
    std::string szFile = PathOf("datafile");
    OsTestWriteFile(szFile, std::string(5000, 'c'));
    ASSERT_EQ(Write(szFile, "Entry", "0123456789", 1), OS_STS_SUCCESS);
    COsResource osresource;
    char szBuffer[16] = {};
    // Starting at 77 checks that the failing call overwrites the size; a 9-byte buffer gets
    // OS_STS_NOMEMORY with the needed 10.
    uint32_t u32Size = 77;
    EXPECT_EQ(osresource.ReadWrite(szFile.c_str(), "ENTRY", 1, 9, szBuffer, 1, &u32Size), OS_STS_NOMEMORY);
    EXPECT_EQ(u32Size, 10u);
    // Ten bytes fill the 10-byte buffer with no room for a terminator, so the zeroed rest of
    // szBuffer ends the string.
    EXPECT_EQ(osresource.ReadWrite(szFile.c_str(), "entry", 1, 10, szBuffer, 1, &u32Size), OS_STS_SUCCESS);
    EXPECT_STREQ(szBuffer, "0123456789");
    EXPECT_EQ(osresource.ReadWrite(szFile.c_str(), "other", 1, 10, szBuffer, 1, &u32Size), OS_STS_NOTFOUND);
    EXPECT_EQ(u32Size, 0u);
    EXPECT_TRUE(Log().Has('.', "Resource <other> not found in <" + szFile + ">"));
    // Type 2 is refused for the appended table, as it is for sections.
    EXPECT_EQ(osresource.ReadWrite(szFile.c_str(), "entry", 2, 10, szBuffer, 1, &u32Size), OS_STS_FAIL);
    EXPECT_TRUE(Log().Has('E', "Unrecognized resource type: 2"));
}

TEST_F(ResourceTest, SixtyThirdEntryFindsNoSlot)
{
    std::string szFile = PathOf("datafile");
    OsTestWriteFile(szFile, "content");
    Entries aentry;
    // Entries 0 to 61 fill slots 62 down to 1, with blocks of one to three bytes so the offsets
    // vary.
    for (int lIndex = 0; lIndex < 62; ++lIndex) {
        std::string szName = "E" + std::to_string(lIndex);
        std::string szData(static_cast<size_t>(lIndex % 3 + 1), static_cast<char>('a' + lIndex % 26));
        ASSERT_EQ(Write(szFile, szName.c_str(), szData, 1), OS_STS_SUCCESS);
        aentry.emplace_back(szName, szData);
    }
    ASSERT_EQ(OsTestReadFile(szFile), ExpectedFile("content", aentry));
    // A 63rd name is refused and the file is left intact. Replacing the existing E61 still works
    // because it needs no new slot.
    EXPECT_EQ(Write(szFile, "E62", "x", 1), OS_STS_FAIL);
    EXPECT_TRUE(Log().Has('E', "no free slots..."));
    EXPECT_EQ(OsTestReadFile(szFile), ExpectedFile("content", aentry));
    ASSERT_EQ(Write(szFile, "E61", "replaced", 1), OS_STS_SUCCESS);
    aentry.back().second = "replaced";
    EXPECT_EQ(OsTestReadFile(szFile), ExpectedFile("content", aentry));
}

TEST_F(ResourceTest, AppendedNamesHaveOneTo31Characters)
{
    std::string szFile = PathOf("datafile");
    OsTestWriteFile(szFile, "content");
    const std::string sz31(31, 'n');
    // Thirty-one characters, the most a 32-byte name field holds with its terminator, are
    // accepted; 32 and 0 are refused and leave the file as it was.
    ASSERT_EQ(Write(szFile, sz31.c_str(), "x", 1), OS_STS_SUCCESS);
    EXPECT_EQ(OsTestReadFile(szFile), ExpectedFile("content", {{sz31, "x"}}));
    EXPECT_EQ(Write(szFile, (sz31 + "n").c_str(), "x", 1), OS_STS_FAIL);
    EXPECT_TRUE(Log().Has('E', "Resource name must have 1 to 31 characters...<" + sz31 + "n>"));
    EXPECT_EQ(Write(szFile, "", "x", 1), OS_STS_FAIL);
    EXPECT_EQ(OsTestReadFile(szFile), ExpectedFile("content", {{sz31, "x"}}));
}

TEST_F(ResourceTest, DamagedAppendedTablesAreRefused)
{
    const std::string szContent = "content";
    const std::string szGood = ExpectedFile(szContent, {{"one", "111"}, {"two", "22"}});
    // The table starts 3584 bytes before the end. With 7 bytes of content, one sits at offset 7
    // with size 3 and two at offset 10 with size 2, so the table begins at byte 12.
    const size_t sizetTable = szGood.size() - 3584;
    auto slot = [&](size_t a_sizetSlot) { return sizetTable + a_sizetSlot * 56; };
    struct Case {
        const char *szWhat;
        size_t sizetOffset;
        std::string szBytes;
        const char *szWhy;
    };
    // Each case changes one spot. Thirty-two 'n's leave slot 62's name unterminated, and a zero
    // first byte empties slot 62 while slot 61 is used. A size on empty slot 3 also counts as a
    // gap. Offset 11 instead of 10 in slot 61 breaks contiguity. A top size byte of 0x80 pushes a
    // block into the table, and a top offset byte of 1 puts the first block past it. Size 1
    // instead of 2 ends the blocks at 11, short of 12.
    const Case acase[] = {
        {"name", slot(62), std::string(32, 'n'), "entry name not terminated within 32 bytes"},
        {"gap", slot(62), std::string(1, '\0'), "entries with a gap"},
        {"loose slot", slot(3) + 40, std::string(1, '\1'), "entries with a gap"},
        {"offset", slot(61) + 32, std::string(1, '\x0b'), "blocks are not contiguous"},
        {"size", slot(62) + 47, std::string(1, '\x80'), "a block reaches into the table"},
        {"first offset", slot(62) + 39, std::string(1, '\x01'), "first block lies behind the table"},
        {"short", slot(61) + 40, std::string(1, '\1'), "blocks do not end at the table"},
    };
    for (const Case &testcase : acase) {
        std::string szFile = PathOf(testcase.szWhat);
        std::string szBad = szGood;
        szBad.replace(testcase.sizetOffset, testcase.szBytes.size(), testcase.szBytes);
        OsTestWriteFile(szFile, szBad);
        EOSSTS eossts = OS_STS_SUCCESS;
        // Reading and writing both refuse the table and log why, and the file's bytes stay
        // unchanged.
        Read(szFile, "one", 1, &eossts);
        EXPECT_EQ(eossts, OS_STS_FAIL) << testcase.szWhat;
        EXPECT_TRUE(Log().Has('E', "Resource table of <" + szFile + "> refused: " + testcase.szWhy)) << testcase.szWhat;
        EXPECT_EQ(Write(szFile, "three", "3", 1), OS_STS_FAIL) << testcase.szWhat;
        EXPECT_EQ(OsTestReadFile(szFile), szBad) << testcase.szWhat;
    }
}

TEST_F(ResourceTest, FileShorterThanATableHasNone)
{
    // These 156 bytes carry the marker at byte 100 but are fewer than a table's 3584, so no table
    // is read and the read gives OS_STS_NOTFOUND. The first write then takes all 156 bytes as
    // content and appends a fresh table.
    std::string szShort = std::string(100, 's') + "@!@zvs@!@" + std::string(47, '\0');
    std::string szFile = PathOf("short");
    OsTestWriteFile(szFile, szShort);
    EOSSTS eossts = OS_STS_SUCCESS;
    Read(szFile, "any", 1, &eossts);
    EXPECT_EQ(eossts, OS_STS_NOTFOUND);
    ASSERT_EQ(Write(szFile, "one", "1", 1), OS_STS_SUCCESS);
    EXPECT_EQ(OsTestReadFile(szFile), ExpectedFile(szShort, {{"one", "1"}}));
}

TEST(ResourceTable, ReaderKeepsWithinTheTail)
{
    // Without a full tail the reader must not look for a table.
    uint8_t au8Tail[100] = {};
    OsResourceTable ostable;
    const char *pszWhy = "";
    // With 100 as the third argument, no more than the tail holds, the reader reports no table and
    // counts all 100 bytes as content. With 5000, the 100-byte tail cannot hold a 3584-byte table,
    // and the read fails with its reason.
    EXPECT_EQ(OsResourceTableRead(au8Tail, sizeof(au8Tail), 100, &ostable, &pszWhy), OS_STS_SUCCESS);
    EXPECT_EQ(ostable.blPresent, 0);
    EXPECT_EQ(ostable.u64Content, 100u);
    EXPECT_EQ(OsResourceTableRead(au8Tail, sizeof(au8Tail), 5000, &ostable, &pszWhy), OS_STS_FAIL);
    EXPECT_STREQ(pszWhy, "table bytes missing");
}
