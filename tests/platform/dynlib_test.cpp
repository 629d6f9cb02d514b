#include "dynlib.h"

#include <gtest/gtest.h>
#include <string>

namespace {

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
    for (const auto &c : acases) {
        char szOut[32] = "junk";
        EXPECT_EQ(OsPlatLibraryName(c.szName, szOut, c.sizetOut), c.eossts) << (c.szName ? c.szName : "(null)");
        EXPECT_STREQ(szOut, c.szExpect) << (c.szName ? c.szName : "(null)");
    }
}

TEST(DynLib, LoadLookUpAndTheLastReleaseUnloads)
{
    void *hLibrary = OsPlatLoadLibrary(s_szlibrary.c_str());
    ASSERT_NE(hLibrary, nullptr) << OsPlatLibraryError();
    auto pfnAnswer = reinterpret_cast<int (*)()>(OsPlatGetProcAddress(hLibrary, "TestLib_Answer"));
    ASSERT_NE(pfnAnswer, nullptr);
    EXPECT_EQ(pfnAnswer(), 42);
    EXPECT_EQ(OsPlatGetProcAddress(hLibrary, "TestLib_Nothing"), nullptr);

    // Found by its path and by its SONAME, each time with a reference.
    void *hByPath = OsPlatGetModuleHandle((s_szlibrary + ".dll").c_str());
    void *hBySoname = OsPlatGetModuleHandle("testlib");
    EXPECT_EQ(hByPath, hLibrary);
    EXPECT_EQ(hBySoname, hLibrary);
    EXPECT_EQ(OsPlatFreeLibrary(hByPath), OS_STS_SUCCESS);
    EXPECT_EQ(OsPlatFreeLibrary(hBySoname), OS_STS_SUCCESS);
    EXPECT_NE(OsPlatGetProcAddress(hLibrary, "TestLib_Answer"), nullptr);

    EXPECT_EQ(OsPlatFreeLibrary(hLibrary), OS_STS_SUCCESS);
    EXPECT_EQ(OsPlatGetModuleHandle(s_szlibrary.c_str()), nullptr);
}

TEST(DynLib, MissingLibrariesAndOddHandlesAnswerNull)
{
    EXPECT_EQ(OsPlatLoadLibrary((s_szlibrary + "_missing").c_str()), nullptr);
    EXPECT_NE(std::string(OsPlatLibraryError()), "");
    EXPECT_EQ(OsPlatLoadLibrary(nullptr), nullptr);
    EXPECT_EQ(OsPlatGetModuleHandle((s_szlibrary + "_missing").c_str()), nullptr);
    // Null and -1 would make dlsym search every loaded object.
    EXPECT_EQ(OsPlatGetProcAddress(nullptr, "malloc"), nullptr);
    EXPECT_EQ(OsPlatGetProcAddress(reinterpret_cast<void *>(-1), "malloc"), nullptr);
    EXPECT_EQ(OsPlatFreeLibrary(nullptr), OS_STS_BADARG);
    void *hProgram = OsPlatGetProgramHandle();
    EXPECT_NE(hProgram, nullptr);
    EXPECT_EQ(OsPlatFreeLibrary(hProgram), OS_STS_SUCCESS);
}
