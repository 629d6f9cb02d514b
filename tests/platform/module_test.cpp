/*
 * Checks that OsPlatGetModuleFileName reports the file of the module whose code makes the call,
 * and that OsPlatModuleLoaded matches loaded objects by name. The program's own path, read from
 * /proc/self/exe, is the reference for the main program. A probe shared object beside the test
 * binary shows that a call from inside a library answers that library's file. The last test copies
 * the probe under a mixed-case name into the OsTestEnv directory, loads it with dlopen and tries
 * many spellings of that name.
 */
#include "module.h"

#include <gtest/gtest.h>
#include <climits>
#include <cstdlib>
#include <dlfcn.h>
#include <filesystem>
#include <string>
#include <unistd.h>

#include "os_testenv.h"

namespace {

// readlink writes no terminator, so the returned length bounds the string, and one byte of the
// buffer is held back. A failed read answers an empty string.
std::string ProgramPath()
{
    char szLink[PATH_MAX] = {};
    ssize_t sizetLink = readlink("/proc/self/exe", szLink, sizeof(szLink) - 1);
    return sizetLink > 0 ? std::string(szLink, static_cast<size_t>(sizetLink)) : std::string();
}

} // namespace

TEST(Module, ProgramAnswersItsOwnFile)
{
    char szPath[PATH_MAX];
    ASSERT_EQ(OsPlatGetModuleFileName(szPath, sizeof(szPath)), OS_STS_SUCCESS);
    EXPECT_EQ(std::string(szPath), ProgramPath());
}

TEST(Module, TooSmallBufferIsEmptied)
{
    std::string szProgram = ProgramPath();
    // A buffer exactly as long as the path leaves no room for the terminating zero, so the call
    // must fail and still leave an empty string.
    std::string szBuffer(szProgram.size(), 'x');
    EXPECT_EQ(OsPlatGetModuleFileName(szBuffer.data(), szBuffer.size()), OS_STS_NOMEMORY);
    EXPECT_EQ(szBuffer[0], '\0');
    std::string szFit(szProgram.size() + 1, 'x');
    EXPECT_EQ(OsPlatGetModuleFileName(szFit.data(), szFit.size()), OS_STS_SUCCESS);
    EXPECT_EQ(OsPlatGetModuleFileName(nullptr, 10), OS_STS_BADARG);
}

TEST(Module, SharedObjectAnswersItsOwnFile)
{
    std::string szProgram = ProgramPath();
    // The probe library is expected in the same directory as the test program.
    std::string szProbe = szProgram.substr(0, szProgram.rfind('/')) + "/libzvsmoduleprobe.so";
    void *pvProbe = dlopen(szProbe.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(pvProbe, nullptr) << dlerror();
    using ProbeFn = EOSSTS (*)(char *, size_t);
    auto pfnProbe = reinterpret_cast<ProbeFn>(dlsym(pvProbe, "ZvsModuleProbe"));
    ASSERT_NE(pfnProbe, nullptr);
    char szPath[PATH_MAX];
    EXPECT_EQ(pfnProbe(szPath, sizeof(szPath)), OS_STS_SUCCESS);
    char szReal[PATH_MAX];
    // The test expects the resolved form of the library's path, not the string handed to dlopen.
    ASSERT_NE(realpath(szProbe.c_str(), szReal), nullptr);
    EXPECT_EQ(std::string(szPath), std::string(szReal));
    dlclose(pvProbe);
}

class ModuleLoaded : public OsTestEnv {};

TEST_F(ModuleLoaded, FindsObjectsByFileNameWithoutCase)
{
    std::string szProgram = ProgramPath();
    std::string szProbe = szProgram.substr(0, szProgram.rfind('/')) + "/libzvsmoduleprobe.so";
    std::string szCopy = PathOf("WiaEntry.SO");
    std::filesystem::copy_file(szProbe, szCopy);
    // Before the copy is loaded no spelling matches, so each true answer below comes from the
    // dlopen.
    EXPECT_FALSE(OsPlatModuleLoaded("wiaentry.dll"));
    void *pvCopy = dlopen(szCopy.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(pvCopy, nullptr) << dlerror();
    struct Case {
        const char *pszName;
        bool blLoaded;
    };
    // Matching ignores case, a directory in either slash style and a .dll or .so extension, but
    // needs the whole base name: a longer suffix, a shorter tail or an empty name does not match.
    const Case acase[] = {
        {"wiaentry.dll", true}, {"WIAENTRY.DLL", true},  {"wiaentry", true},       {"C:\\x\\wiaentry.dll", true},
        {"/elsewhere/wiaentry.so", true}, {"wiawia.dll", false}, {"wiaentry.so.1", false}, {"entry.dll", false},
        {"", false},
    };
    for (const Case &c : acase) {
        EXPECT_EQ(OsPlatModuleLoaded(c.pszName), c.blLoaded) << c.pszName;
    }
    dlclose(pvCopy);
}
