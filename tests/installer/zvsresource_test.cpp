// The resource command against a copy of a program that prints its own
// resources: after each command the listing and the program's own report
// must agree, which also shows that the rewritten file still runs.
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "installer_child.h"
#include "os_testenv.h"

namespace {

class ZvsResourceTest : public OsTestEnv {
protected:
    void SetUp() override
    {
        OsTestEnv::SetUp();
        std::filesystem::copy_file(ZVS_RESPROG, Program());
        OsTestWriteFile(PathOf("small.bin"), std::string("\x01\x00\xff", 3));
        OsTestWriteFile(PathOf("other.bin"), "replaced");
        OsTestWriteFile(PathOf("empty.bin"), "");
    }

    std::string Program() const { return PathOf("prog"); }

    InstallerChildResult Run(const std::vector<std::string> &a_aszArgs)
    {
        InstallerChild child;
        child.aszArgv = {ZVS_RESOURCETOOL};
        child.aszArgv.insert(child.aszArgv.end(), a_aszArgs.begin(), a_aszArgs.end());
        child.aszEnv = InstallerChildBaseEnv();
        child.szDir = Dir();
        return InstallerChildRun(child, PathOf("tool"));
    }

    // The program's own report: "<name> <size> <hex>" lines, then its version.
    std::string Report()
    {
        InstallerChild child;
        child.aszArgv = {Program()};
        child.aszEnv = InstallerChildBaseEnv();
        child.szDir = Dir();
        InstallerChildResult result = InstallerChildRun(child, PathOf("prog"));
        EXPECT_EQ(result.lExit, 0) << result.szErr;
        return result.szOut;
    }
};

const char s_szGreeting[] = "GREETING 33 48656c6c6f2066726f6d20746865207265736f757263652073656374696f6e2e0a\n";
const char s_szPayload[] = "PAYLOAD 13 5000410059004c004f00ff0100\n";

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
    struct stat statBefore;
    ASSERT_EQ(stat(Program().c_str(), &statBefore), 0);
    for (const ToolStep &step : asteps) {
        SCOPED_TRACE(step.szWhat);
        std::vector<std::string> aszArgs;
        for (const std::string &szArg : step.aszArgs) {
            bool blFile = szArg == "prog" || szArg.ends_with(".bin");
            aszArgs.push_back(blFile ? PathOf(szArg) : szArg);
        }
        InstallerChildResult result = Run(aszArgs);
        EXPECT_EQ(result.lExit, step.lExit) << result.szErr;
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
        if (std::string(pszCommand) != "list") {
            aszArgs.push_back("X");
        }
        if (std::string(pszCommand) == "write") {
            aszArgs.push_back(PathOf("small.bin"));
        }
        InstallerChildResult result = Run(aszArgs);
        EXPECT_EQ(result.lExit, 1);
        EXPECT_NE(result.szErr.find("zvsresource: "), std::string::npos);
        EXPECT_EQ(OsTestReadFile(PathOf("other.bin")), "replaced");
    }
}

} // namespace
