/*
 * Tests the dynamic library layer: how a name becomes a shared-object file name, loading a test
 * library and looking up its symbols, reference counts shared by handles from several lookups,
 * null answers for missing libraries and odd handles, and the check that no other user can change
 * a library's path. The load tests use a library built into ZVS_TESTLIB_DIR. The path test builds
 * a fresh tree for each case under the OsTestEnv folder and alters one part of it. It then expects
 * the check to name that part and give the reason.
 */
#include "dynlib.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "os_testenv.h"

namespace {

// Given without any extension, which the naming rule in the first test allows.
const std::string s_szlibrary = std::string(ZVS_TESTLIB_DIR) + "/testlib";

} // namespace

TEST(DynLib, NamesFollowTheExtensionRule)
{
    struct {
        const char *szName;
        size_t sizetOut;
        EOSSTS eossts;
        const char *szExpect;
    } acases[] = {
        {"driver", 32, OS_STS_SUCCESS, "driver.so"},
        {"driver.dll", 32, OS_STS_SUCCESS, "driver.so"},
        {"DRIVER.DLL", 32, OS_STS_SUCCESS, "DRIVER.so"},
        {"/opt/x/driver.Dll", 32, OS_STS_SUCCESS, "/opt/x/driver.so"},
        {"driver.so", 32, OS_STS_SUCCESS, "driver.so"},
        {"libfoo.so.1", 32, OS_STS_SUCCESS, "libfoo.so.1"},
        {"driver.dll64", 32, OS_STS_SUCCESS, "driver.dll64"},
        {"/opt/v1.2/driver", 32, OS_STS_SUCCESS, "/opt/v1.2/driver.so"},
        {"C:\\v1.2\\driver", 32, OS_STS_SUCCESS, "C:\\v1.2\\driver.so"},
        {"", 32, OS_STS_BADARG, ""},
        {nullptr, 32, OS_STS_BADARG, ""},
        {"abcdef", 9, OS_STS_NOMEMORY, ""},
        {"abcde", 9, OS_STS_SUCCESS, "abcde.so"},
        {"abcdef.dll", 10, OS_STS_SUCCESS, "abcdef.so"},
        {"abcdef.dll", 9, OS_STS_NOMEMORY, ""},
    };
    // The cases show the rule: a final ".dll" in any letter case becomes ".so", and a last path
    // part with no dot gets ".so". Other endings such as ".so", ".so.1" or ".dll64" stay as they
    // are, and dots in folder names count for neither slash. The size includes the terminator:
    // "abcde.so" needs 9 bytes, so "abcdef" in 9 bytes gives OS_STS_NOMEMORY. Every failure leaves
    // the output empty.
    for (const auto &c : acases) {
        // Filled in advance, so the test sees that a failure empties the buffer.
        char szOut[32] = "junk";
        EXPECT_EQ(OsPlatLibraryName(c.szName, szOut, c.sizetOut), c.eossts) << (c.szName ? c.szName : "(null)");
        EXPECT_STREQ(szOut, c.szExpect) << (c.szName ? c.szName : "(null)");
    }
}

TEST(DynLib, LoadLookUpAndTheLastReleaseUnloads)
{
    void *hLibrary = OsPlatLoadLibrary(s_szlibrary.c_str());
    ASSERT_NE(hLibrary, nullptr) << OsPlatLibraryError();
    // The symbol is cast to the library's int() signature. TestLib_Nothing is a name the library
    // does not export.
    auto pfnAnswer = reinterpret_cast<int (*)()>(OsPlatGetProcAddress(hLibrary, "TestLib_Answer"));
    ASSERT_NE(pfnAnswer, nullptr);
    EXPECT_EQ(pfnAnswer(), 42);
    EXPECT_EQ(OsPlatGetProcAddress(hLibrary, "TestLib_Nothing"), nullptr);

    // Found by its path and by its SONAME, each time with a reference.
    void *hByPath = OsPlatGetModuleHandle((s_szlibrary + ".dll").c_str());
    void *hBySoname = OsPlatGetModuleHandle("testlib");
    EXPECT_EQ(hByPath, hLibrary);
    EXPECT_EQ(hBySoname, hLibrary);
    // Releasing the two references taken by the lookups leaves the library loaded, since the first
    // handle still finds its symbol.
    EXPECT_EQ(OsPlatFreeLibrary(hByPath), OS_STS_SUCCESS);
    EXPECT_EQ(OsPlatFreeLibrary(hBySoname), OS_STS_SUCCESS);
    EXPECT_NE(OsPlatGetProcAddress(hLibrary, "TestLib_Answer"), nullptr);

    // The last release unloads it, so a lookup by path now finds nothing.
    EXPECT_EQ(OsPlatFreeLibrary(hLibrary), OS_STS_SUCCESS);
    EXPECT_EQ(OsPlatGetModuleHandle(s_szlibrary.c_str()), nullptr);
}

TEST(DynLib, MissingLibrariesAndOddHandlesAnswerNull)
{
    EXPECT_EQ(OsPlatLoadLibrary((s_szlibrary + "_missing").c_str()), nullptr);
    // A failed load leaves a non-empty error text.
    EXPECT_NE(std::string(OsPlatLibraryError()), "");
    EXPECT_EQ(OsPlatLoadLibrary(nullptr), nullptr);
    EXPECT_EQ(OsPlatGetModuleHandle((s_szlibrary + "_missing").c_str()), nullptr);
    // Null and -1 would make dlsym search every loaded object.
    EXPECT_EQ(OsPlatGetProcAddress(nullptr, "malloc"), nullptr);
    EXPECT_EQ(OsPlatGetProcAddress(reinterpret_cast<void *>(-1), "malloc"), nullptr);
    EXPECT_EQ(OsPlatFreeLibrary(nullptr), OS_STS_BADARG);
    // The program's own handle can be released without error.
    void *hProgram = OsPlatGetProgramHandle();
    EXPECT_NE(hProgram, nullptr);
    EXPECT_EQ(OsPlatFreeLibrary(hProgram), OS_STS_SUCCESS);
}

namespace {

// Fixture that gives the test its own folder, reached through PathOf and Dir.
class DynLibPathTest : public OsTestEnv {};

} // namespace

TEST_F(DynLibPathTest, OnlyAPathThatOthersCannotChangeIsTrusted)
{
    namespace fs = std::filesystem;
    // szChange holds a verb and a path relative to the case folder, split at the last space. An
    // empty change leaves the tree as it was built.
    struct Case {
        const char *szName;
        const char *szChange; // what the case does to its own tree
        EOSSTS eossts;
        const char *szBad; // below the case's folder
        const char *szWhy;
    };
    // Write for the group on m is accepted, but write for others is refused even with the sticky
    // bit. A missing file is reported as not found rather than as denied.
    const Case acases[] = {
        {"ok", "", OS_STS_SUCCESS, "", nullptr},
        {"groupwrite", "chmod 0775 m", OS_STS_SUCCESS, "", nullptr},
        {"sticky", "chmod 01777 m", OS_STS_ACCESSDENIED, "/m", "is writable by other users"},
        {"libfolder", "chmod 0777 m/lib", OS_STS_ACCESSDENIED, "/m/lib", "is writable by other users"},
        {"file", "chmod 0666 m/lib/driver.so", OS_STS_ACCESSDENIED, "/m/lib/driver.so", "is writable by other users"},
        {"owner", "chown m/lib", OS_STS_ACCESSDENIED, "/m/lib", "is owned by another user"},
        {"linkedfolder", "link m", OS_STS_ACCESSDENIED, "/m", "is a link"},
        {"linkedfile", "link m/lib/driver.so", OS_STS_ACCESSDENIED, "/m/lib/driver.so", "is a link"},
        {"fifo", "fifo m/lib/driver.so", OS_STS_ACCESSDENIED, "/m/lib/driver.so", "is not a regular file"},
        {"missing", "remove m/lib/driver.so", OS_STS_FILENOTFOUND, "", nullptr},
    };
    for (const Case &c : acases) {
        // Each case first builds base/m/lib/driver.so with mode 0755 on all three parts, which the
        // check accepts, so only the change differs between cases.
        const std::string szBase = PathOf(c.szName);
        fs::create_directories(szBase + "/m/lib");
        chmod((szBase + "/m").c_str(), 0755);
        chmod((szBase + "/m/lib").c_str(), 0755);
        OsTestWriteFile(szBase + "/m/lib/driver.so", "x");
        chmod((szBase + "/m/lib/driver.so").c_str(), 0755);
        const std::string szChange = c.szChange;
        // The target is the text after the last space. For an empty change, rfind gives npos,
        // npos+1 wraps to 0, and the target is just base + "/".
        const std::string szTarget = szBase + "/" + szChange.substr(szChange.rfind(' ') + 1);
        if (szChange.rfind("chmod ", 0) == 0) {
            // The mode is the five octal digits after "chmod ". For example, "01777" parses to the
            // sticky bit plus write for everyone.
            ASSERT_EQ(chmod(szTarget.c_str(), static_cast<mode_t>(std::stoul(szChange.substr(6, 5), nullptr, 8))), 0);
        } else if (szChange.rfind("chown ", 0) == 0) {
            if (geteuid() != 0) {
                continue; // only root can give a folder away
            }
            ASSERT_EQ(chown(szTarget.c_str(), 12345, 12345), 0);
        } else if (szChange.rfind("link ", 0) == 0) {
            // The real object is moved aside and a symlink to it takes its name, so the content
            // stays the same and only the link is new.
            fs::rename(szTarget, szTarget + ".real");
            fs::create_symlink(szTarget + ".real", szTarget);
        } else if (szChange.rfind("fifo ", 0) == 0) {
            fs::remove(szTarget);
            ASSERT_EQ(mkfifo(szTarget.c_str(), 0755), 0);
        } else if (szChange.rfind("remove ", 0) == 0) {
            fs::remove(szTarget);
        }
        char szBad[512] = "junk";
        const char *pszWhy = "junk";
        // The check gets the library name without its extension and the length of szBase as the
        // trusted prefix. On a denial, szBad gets the full path of the offending part and pszWhy
        // the reason.
        EXPECT_EQ(OsPlatLibraryPathCheck((szBase + "/m/lib/driver").c_str(), szBase.size(), szBad, sizeof(szBad),
                                         &pszWhy),
                  c.eossts)
            << c.szName;
        // szBad and pszWhy are compared only for denials.
        if (c.eossts == OS_STS_ACCESSDENIED) {
            EXPECT_EQ(std::string(szBad), szBase + c.szBad) << c.szName;
            EXPECT_STREQ(pszWhy, c.szWhy) << c.szName;
        }
    }
    // The trusted folder itself is not looked at; a relative name is no path.
    chmod(PathOf("ok").c_str(), 0777);
    char szBad[512];
    const char *pszWhy = nullptr;
    const std::string szOk = PathOf("ok/m/lib/driver.so");
    // With the prefix ending at "ok", the folder ok is not examined, so its mode 0777 does not
    // matter.
    EXPECT_EQ(OsPlatLibraryPathCheck(szOk.c_str(), PathOf("ok").size(), szBad, sizeof(szBad), &pszWhy), OS_STS_SUCCESS);
    // With the prefix at Dir(), ok lies below it and its mode 0777 is refused.
    EXPECT_EQ(OsPlatLibraryPathCheck(szOk.c_str(), Dir().size(), szBad, sizeof(szBad), &pszWhy), OS_STS_ACCESSDENIED);
    // A relative name is refused as a bad argument.
    EXPECT_EQ(OsPlatLibraryPathCheck("m/lib/driver", 0, szBad, sizeof(szBad), &pszWhy), OS_STS_BADARG);
}
