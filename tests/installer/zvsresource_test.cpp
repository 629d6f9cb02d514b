// The resource command against a copy of a program that prints its own
// resources: after each command the listing and the program's own report
// must agree, which also shows that the rewritten file still runs.
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "installer_child.h"
#include "os_cosmem.h"
#include "os_cosresource.h"
#include "os_testenv.h"

namespace {

// Each test edits its own copy of the resource program, which sits beside three inputs: the bytes
// 01 00 ff, the eight-byte text "replaced" and an empty file.
class ZvsResourceTest : public OsTestEnv {
protected:
    void SetUp() override
    {
        OsTestEnv::SetUp();
        // The tool rewrites the file it is given, so each test works on a copy and the built
        // program stays as it is.
        std::filesystem::copy_file(ZVS_RESPROG, Program());
        // The explicit length 3 keeps the zero byte; built from the literal alone, the text would
        // end after 0x01.
        OsTestWriteFile(PathOf("small.bin"), std::string("\x01\x00\xff", 3));
        OsTestWriteFile(PathOf("other.bin"), "replaced");
        OsTestWriteFile(PathOf("empty.bin"), "");
    }

    std::string Program() const { return PathOf("prog"); }

    // Scratch name "tool" puts the child's input and output at tool.stdin, tool.stdout and
    // tool.stderr in the folder. Every run reuses these files, so runs that overlap need RunAs
    // with names of their own.
    InstallerChildResult Run(const std::vector<std::string> &a_aszArgs) { return RunAs(a_aszArgs, "tool"); }
    // The same with scratch files of its own, for runs at once.
    InstallerChildResult RunAs(const std::vector<std::string> &a_aszArgs, const std::string &a_szScratch)
    {
        InstallerChild child;
        child.aszArgv = {ZVS_RESOURCETOOL};
        child.aszArgv.insert(child.aszArgv.end(), a_aszArgs.begin(), a_aszArgs.end());
        // The base environment drops the locale, ZVS_ and SIMSCANNER_ variables and sets LC_ALL=C,
        // so the tool's messages, compared byte for byte, do not depend on the caller.
        child.aszEnv = InstallerChildBaseEnv();
        child.szDir = Dir();
        return InstallerChildRun(child, PathOf(a_szScratch));
    }

    // The program's own report: "<name> <size> <hex>" lines, then its version.
    std::string Report()
    {
        InstallerChild child;
        child.aszArgv = {Program()};
        child.aszEnv = InstallerChildBaseEnv();
        child.szDir = Dir();
        // Scratch name "prog" gives prog.stdout and the like, apart from the tool's files, so
        // Report can run between tool runs.
        InstallerChildResult result = InstallerChildRun(child, PathOf("prog"));
        // EXPECT rather than ASSERT: a copy that no longer runs fails the step but still returns
        // its output for the comparison.
        EXPECT_EQ(result.lExit, 0) << result.szErr;
        return result.szOut;
    }
};

// These are the two built-in resources as the program reports them before any change; the steps
// below keep PAYLOAD and replace GREETING.
const char s_szGreeting[] = "GREETING 33 48656c6c6f2066726f6d20746865207265736f757263652073656374696f6e2e0a\n";
const char s_szPayload[] = "PAYLOAD 13 5000410059004c004f00ff0100\n";

// Steps run in order on one copy, so each expected listing and report includes what earlier steps
// did.
struct ToolStep {
    const char *szWhat;
    std::vector<std::string> aszArgs; // "prog" and "*.bin" become paths in the test's folder
    int lExit;
    std::string szListing;            // after the step
    std::string szReport;             // the program's own report after the step
};

TEST_F(ZvsResourceTest, WriteListReplaceRemove)
{
    const std::string szGreeting3 = "GREETING 3 0100ff\n";
    const std::string szManifest = "FIRMWARE_MANIFEST 8 7265706c61636564\n";
    const std::string szAfterRemove = szGreeting3 + s_szPayload;
    // Exit 0 is success, 1 a refused or failed command, 2 an unknown one. Names match without case
    // but keep their first spelling: the second write replaces FIRMWARE_MANIFEST, growing it from
    // 3 bytes to 8. Every step after the first remove fails and must leave the listing and the
    // report as they were.
    const std::vector<ToolStep> asteps = {
        {"write a new resource", {"write", "prog", "FIRMWARE_MANIFEST", "small.bin"}, 0,
         "GREETING 33\nPAYLOAD 13\nFIRMWARE_MANIFEST 3\n",
         std::string(s_szGreeting) + s_szPayload + "FIRMWARE_MANIFEST 3 0100ff\n"},
        {"replace it, named in another case", {"write", "prog", "firmware_manifest", "other.bin"}, 0,
         "GREETING 33\nPAYLOAD 13\nFIRMWARE_MANIFEST 8\n", std::string(s_szGreeting) + s_szPayload + szManifest},
        {"replace a built-in one", {"write", "prog", "GREETING", "small.bin"}, 0,
         "GREETING 3\nPAYLOAD 13\nFIRMWARE_MANIFEST 8\n", szGreeting3 + s_szPayload + szManifest},
        {"remove", {"remove", "prog", "firmware_manifest"}, 0, "GREETING 3\nPAYLOAD 13\n", szAfterRemove},
        {"remove what is gone", {"remove", "prog", "FIRMWARE_MANIFEST"}, 1, "GREETING 3\nPAYLOAD 13\n", szAfterRemove},
        {"write an empty file", {"write", "prog", "EMPTY", "empty.bin"}, 1, "GREETING 3\nPAYLOAD 13\n", szAfterRemove},
        {"write a missing file", {"write", "prog", "NONE", "missing.bin"}, 1, "GREETING 3\nPAYLOAD 13\n",
         szAfterRemove},
        {"a name longer than 63 bytes", {"write", "prog", std::string(64, 'N'), "small.bin"}, 1,
         "GREETING 3\nPAYLOAD 13\n", szAfterRemove},
        {"unknown command", {"add", "prog", "X", "small.bin"}, 2, "GREETING 3\nPAYLOAD 13\n", szAfterRemove},
    };
    // The mode is read before the steps and compared after them, so rewriting the program must
    // keep its type and permission bits, execute bits included.
    struct stat statBefore;
    ASSERT_EQ(stat(Program().c_str(), &statBefore), 0);
    for (const ToolStep &step : asteps) {
        SCOPED_TRACE(step.szWhat);
        std::vector<std::string> aszArgs;
        for (const std::string &szArg : step.aszArgs) {
            // The mapping also turns "missing.bin" into a path, one that names no file.
            bool blFile = szArg == "prog" || szArg.ends_with(".bin");
            aszArgs.push_back(blFile ? PathOf(szArg) : szArg);
        }
        InstallerChildResult result = Run(aszArgs);
        EXPECT_EQ(result.lExit, step.lExit) << result.szErr;
        // Error output is empty exactly when the step is expected to succeed.
        EXPECT_EQ(step.lExit == 0, result.szErr.empty()) << result.szErr;
        EXPECT_EQ(Run({"list", Program()}).szOut, step.szListing);
        EXPECT_EQ(Report(), step.szReport + "version 5.6.7.8\n");
    }
    struct stat statAfter;
    ASSERT_EQ(stat(Program().c_str(), &statAfter), 0);
    EXPECT_EQ(statAfter.st_mode, statBefore.st_mode);
}

TEST_F(ZvsResourceTest, RefusesAFileThatIsNotAProgram)
{
    for (const char *pszCommand : {"list", "write", "remove"}) {
        SCOPED_TRACE(pszCommand);
        std::vector<std::string> aszArgs = {pszCommand, PathOf("other.bin")};
        // list takes only the file; remove adds a name; write adds a name and an input file.
        if (std::string(pszCommand) != "list") {
            aszArgs.push_back("X");
        }
        if (std::string(pszCommand) == "write") {
            aszArgs.push_back(PathOf("small.bin"));
        }
        InstallerChildResult result = Run(aszArgs);
        EXPECT_EQ(result.lExit, 1);
        // What was refused, and why.
        EXPECT_EQ(result.szErr, "zvsresource: cannot read the resources of <" + PathOf("other.bin") +
                                    ">: not an ELF file\n");
        // A refused command leaves the file's bytes unchanged.
        EXPECT_EQ(OsTestReadFile(PathOf("other.bin")), "replaced");
    }
}

TEST_F(ZvsResourceTest, RefusedNamesSayWhy)
{
    const std::string szListing = "GREETING 33\nPAYLOAD 13\n";
    struct Case {
        std::vector<std::string> aszArgs;
        const char *szErr;
    };
    // The last case is a well-formed name that is absent; its message, checked below, names the
    // program instead of a rule.
    const Case acase[] = {
        {{"write", Program(), "TWO\nLINES", PathOf("small.bin")},
         "zvsresource: name refused: a name holds no line feed or other control character\n"},
        {{"write", Program(), "A/B", PathOf("small.bin")}, "zvsresource: name refused: a name holds no '/'\n"},
        {{"write", Program(), "", PathOf("small.bin")}, "zvsresource: name refused: a name has 1 to 63 bytes\n"},
        {{"remove", Program(), "GREETING\n"},
         "zvsresource: name refused: a name holds no line feed or other control character\n"},
        {{"remove", Program(), "NONE"}, nullptr},
    };
    for (const Case &c : acase) {
        InstallerChildResult result = Run(c.aszArgs);
        EXPECT_EQ(result.lExit, 1) << c.aszArgs[2];
        if (c.szErr != nullptr) {
            EXPECT_EQ(result.szErr, c.szErr);
        } else {
            EXPECT_EQ(result.szErr, "zvsresource: no resource <NONE> in <" + Program() + ">, nothing removed\n");
        }
        EXPECT_EQ(Run({"list", Program()}).szOut, szListing);
    }
}

// The listing holds every name, also past what one name list of the
// library holds.
TEST_F(ZvsResourceTest, ListShowsEveryName)
{
    std::string szListing = "GREETING 33\nPAYLOAD 13\n";
    // The memory manager made here for the library calls is deleted through g_posmem once the
    // writes are done, before the tool lists the file.
    new COsMem(OS_MEM_METHOD_MALLOC, 1);
    // There are 66 names, each two digits and 61 letters: 63 bytes, the longest allowed, with room
    // for the terminator in szName[64]. %02d keeps them distinct and in writing order.
    for (int lIndex = 0; lIndex < 66; ++lIndex) {
        char szName[64];
        snprintf(szName, sizeof(szName), "%02d%s", lIndex, std::string(61, 'n').c_str());
        COsResource osresource;
        ASSERT_EQ(osresource.ReadWrite(Program().c_str(), szName, OS_RESOURCE_TYPE_RCDATA, 3,
                                       const_cast<char *>("abc"), 0, nullptr),
                  OS_STS_SUCCESS);
        szListing += std::string(szName) + " 3\n";
    }
    delete g_posmem;
    EXPECT_EQ(Run({"list", Program()}).szOut, szListing);
}

// Two writers of one program at once both keep their resource.
TEST_F(ZvsResourceTest, ConcurrentWritesKeepBoth)
{
    // Each round starts from a fresh copy, so a write lost in one round cannot hide behind
    // another.
    for (int lRound = 0; lRound < 5; ++lRound) {
        std::string szProgram = PathOf("prog" + std::to_string(lRound));
        std::filesystem::copy_file(ZVS_RESPROG, szProgram);
        InstallerChildResult resultA;
        InstallerChildResult resultB;
        // Scratch names "a" and "b" keep the two children's output files apart while both run.
        std::thread threadA([&] { resultA = RunAs({"write", szProgram, "FIRST", PathOf("small.bin")}, "a"); });
        std::thread threadB([&] { resultB = RunAs({"write", szProgram, "SECOND", PathOf("other.bin")}, "b"); });
        threadA.join();
        threadB.join();
        EXPECT_EQ(resultA.lExit, 0) << resultA.szErr;
        EXPECT_EQ(resultB.lExit, 0) << resultB.szErr;
        std::string szListing = Run({"list", szProgram}).szOut;
        // Both names must be listed, with the sizes of small.bin and other.bin: neither rewrite
        // may drop the other's resource.
        EXPECT_NE(szListing.find("FIRST 3\n"), std::string::npos) << "round " << lRound << ": " << szListing;
        EXPECT_NE(szListing.find("SECOND 8\n"), std::string::npos) << "round " << lRound << ": " << szListing;
    }
}

} // namespace
