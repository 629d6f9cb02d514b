/*
 * Checks OsPlatModuleFileName, which maps a module handle to its file's path. A null handle and
 * the handle from OsPlatGetProgramHandle both answer the program's own path, and a library loaded
 * through OsPlatLoadLibrary answers the path it was loaded from. Any other pointer is no module.
 * Each failure is also checked for the code left in OsPlatGetLastError and for an emptied output
 * buffer.
 */
#include "modulefile.h"

#include <cerrno>
#include <climits>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

#include "dynlib.h"
#include "lasterror.h"

namespace {

// Directory of prebuilt test libraries, supplied by the build.
const std::string s_sztestlibdir = ZVS_TESTLIB_DIR;

std::string ProgramPath()
{
    char szLink[PATH_MAX] = {};
    ssize_t sizetLink = readlink("/proc/self/exe", szLink, sizeof(szLink) - 1);
    return sizetLink > 0 ? std::string(szLink, static_cast<size_t>(sizetLink)) : std::string();
}

TEST(ModuleFile, NullAndTheProgramsHandleAreTheProgram)
{
    char szPath[PATH_MAX];
    ASSERT_EQ(OsPlatModuleFileName(nullptr, szPath, sizeof(szPath)), OS_STS_SUCCESS);
    EXPECT_EQ(std::string(szPath), ProgramPath());
    void *hProgram = OsPlatGetProgramHandle();
    ASSERT_EQ(OsPlatModuleFileName(hProgram, szPath, sizeof(szPath)), OS_STS_SUCCESS);
    EXPECT_EQ(std::string(szPath), ProgramPath());
    // The program handle is released through the same call as a library handle.
    OsPlatFreeLibrary(hProgram);
}

TEST(ModuleFile, ALoadedLibraryAnswersThePathItWasLoadedFrom)
{
    std::string szLibrary = s_sztestlibdir + "/testdep.so";
    void *hLibrary = OsPlatLoadLibrary(szLibrary.c_str());
    ASSERT_NE(hLibrary, nullptr) << OsPlatLibraryError();
    char szPath[PATH_MAX];
    EXPECT_EQ(OsPlatModuleFileName(hLibrary, szPath, sizeof(szPath)), OS_STS_SUCCESS);
    // The answer must equal the string passed to OsPlatLoadLibrary, character for character.
    EXPECT_EQ(std::string(szPath), szLibrary);
    // One byte short of the room needed for the terminator.
    std::string szShort(szLibrary.size(), 'x');
    EXPECT_EQ(OsPlatModuleFileName(hLibrary, szShort.data(), szShort.size()), OS_STS_NOMEMORY);
    EXPECT_EQ(OsPlatGetLastError(), static_cast<uint32_t>(ENAMETOOLONG));
    EXPECT_EQ(szShort[0], '\0');
    OsPlatFreeLibrary(hLibrary);
}

TEST(ModuleFile, AnythingElseIsNoModule)
{
    // The address of a local int is a valid pointer but no module handle.
    int lNotAModule = 0;
    char szPath[64] = "x";
    EXPECT_EQ(OsPlatModuleFileName(&lNotAModule, szPath, sizeof(szPath)), OS_STS_NOTFOUND);
    EXPECT_EQ(OsPlatGetLastError(), static_cast<uint32_t>(ENOENT));
    EXPECT_EQ(szPath[0], '\0');
    EXPECT_EQ(OsPlatModuleFileName(nullptr, nullptr, 10), OS_STS_BADARG);
}

} // namespace
