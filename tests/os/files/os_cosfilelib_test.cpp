/*
 * Tests the shared-library record: loading by name, with an extension rule and an optional "+"
 * alternate suffix, then looking up exports and callbacks, freeing, and checking whether it is
 * loaded. Mode 1 loads the library and owns it (u32Owned 1). Mode 2 borrows a library another
 * record already holds (u32Owned 0), and freeing a borrowed record leaves the library in the
 * process. Each test copies the fixture libraries into its own folder and checks both the results
 * and the lines written to its own log. The fixture frees its record at teardown, so no test
 * leaves a library loaded.
 */
#include "os_cosfilelib.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <unistd.h>

#include "dynlib.h"
#include "lasterror.h"
#include "os_testenv.h"
#include "os_testlogfile.h"

namespace {

// Folder of the prebuilt fixture libraries, set by the build through ZVS_TESTLIB_DIR; tests copy
// from it or, in the throwing case, load from it directly.
const std::string s_szfixtures = ZVS_TESTLIB_DIR;

using PfnAnswer = int (*)();

class FileLibTest : public OsTestEnv {
protected:
    void SetUp() override
    {
        OsTestEnv::SetUp();
        // A log per test, so Has and Count see only the lines this test caused;
        // LoadRefusesBadArguments depends on that when it counts zero loader calls.
        m_poslogfile = std::make_unique<OsTestLogFile>(PathOf("filelib.log"));
    }
    void TearDown() override
    {
        // Runs even when the test already freed the record; FreeingABorrowedLibraryLeavesItLoaded
        // frees twice, so a repeated free must do nothing further.
        OsFileSharedLibraryFree(&m_osfilelibrary);
        m_poslogfile.reset();
        OsTestEnv::TearDown();
    }
    const OsTestLogFile &Log() const { return *m_poslogfile; }
    OsFileLibrary *Library() { return &m_osfilelibrary; }

    // The test library, and its dependency when asked, copied into the
    // test's folder.
    std::string CopyLibrary(bool a_blWithDependency)
    {
        std::filesystem::copy_file(s_szfixtures + "/testlib.so", PathOf("testlib.so"));
        if (a_blWithDependency) {
            std::filesystem::copy_file(s_szfixtures + "/testdep.so", PathOf("testdep.so"));
        }
        // The path comes back without an extension, so every load has to apply the extension rule
        // to reach testlib.so.
        return PathOf("testlib");
    }

    int Answer(OsFileLibrary *a_posfilelibrary)
    {
        // Looked up on the record's own handle by plain name; -1 marks a missing export, which the
        // fixture's 42 can never be mistaken for.
        auto pfn = reinterpret_cast<PfnAnswer>(
            OsFileSharedLibraryGetProc(a_posfilelibrary, "TestLib_Answer", OS_FILE_LIBRARY_OWN, OS_FILE_PROC_NAME));
        return pfn != nullptr ? pfn() : -1;
    }

    // Asks the loader without keeping what it answers.
    static bool IsInProcess(const std::string &a_szLibrary)
    {
        void *hLibrary = OsPlatGetModuleHandle(a_szLibrary.c_str());
        if (hLibrary != nullptr) {
            OsPlatFreeLibrary(hLibrary);
        }
        return hLibrary != nullptr;
    }

private:
    std::unique_ptr<OsTestLogFile> m_poslogfile;
    // Zero-initialised means no library held, which IsLoaded reports as false.
    OsFileLibrary m_osfilelibrary = {};
};

} // namespace

// Windows' extension rule on ".so": none given, ".dll" in any case, or the
// real one.
TEST_F(FileLibTest, LoadsByNameWithAndWithoutExtension)
{
    std::string szLibrary = CopyLibrary(true);
    // For ".../testlib" the loader is given no extension, ".dll", ".DLL" and ".so"; each must
    // reach the same testlib.so.
    for (const std::string &szName : {szLibrary, szLibrary + ".dll", szLibrary + ".DLL", szLibrary + ".so"}) {
        ASSERT_EQ(OsFileSharedLibraryLoad(Library(), szName.c_str(), 1, nullptr, 0), OS_STS_SUCCESS) << szName;
        EXPECT_TRUE(OsFileSharedLibraryIsLoaded(Library()));
        EXPECT_EQ(Library()->u32Owned, 1u);
        EXPECT_EQ(Answer(Library()), 42) << szName;
        OsFileSharedLibraryFree(Library());
        EXPECT_FALSE(OsFileSharedLibraryIsLoaded(Library()));
        // The free must unload fully each time, so every pass is a fresh load; that is why the "-
        // new" line appears.
        EXPECT_FALSE(IsInProcess(szLibrary)) << szName;
    }
    EXPECT_TRUE(Log().Has('.', "LoadLibrary(" + szLibrary + ".dll) - new"));
    EXPECT_TRUE(Log().Has('.', "LoadLibrary succeeded...<" + szLibrary + ">"));
}

// The altered search path has no loader switch: the library finds its
// dependency beside it through its own RUNPATH, wherever it was copied.
TEST_F(FileLibTest, DependencyIsFoundBesideTheLibraryAndOnlyThere)
{
    std::string szLibrary = CopyLibrary(false);
    // Only testlib.so is present, so the dependency cannot be resolved and the load fails.
    EXPECT_EQ(OsFileSharedLibraryLoad(Library(), szLibrary.c_str(), 1, nullptr, OS_FILE_LIBRARY_ALTEREDSEARCHPATH),
              OS_STS_FAIL);
    std::filesystem::copy_file(s_szfixtures + "/testdep.so", PathOf("testdep.so"));
    // The same call now succeeds after copying testdep.so alone, which shows the dependency is
    // searched for beside the library.
    ASSERT_EQ(OsFileSharedLibraryLoad(Library(), szLibrary.c_str(), 1, nullptr, OS_FILE_LIBRARY_ALTEREDSEARCHPATH),
              OS_STS_SUCCESS);
    EXPECT_EQ(Answer(Library()), 42);
}

TEST_F(FileLibTest, MissingLibraryFailsAndClearsTheLastError)
{
    std::string szMissing = PathOf("missing");
    // A nonzero last error is planted first, so the check below shows the failed load resets it to
    // 0 rather than leaving it.
    OsPlatSetLastError(5);
    EXPECT_EQ(OsFileSharedLibraryLoad(Library(), szMissing.c_str(), 1, nullptr, 0), OS_STS_FAIL);
    EXPECT_EQ(OsPlatGetLastError(), 0u);
    EXPECT_FALSE(OsFileSharedLibraryIsLoaded(Library()));
    EXPECT_TRUE(Log().Has('.', "LoadLibrary failed...<" + szMissing + ">"));
    OsPlatSetLastError(5);
    // Mode 2 finds nothing loaded to borrow and must clear the last error the same way.
    EXPECT_EQ(OsFileSharedLibraryLoad(Library(), szMissing.c_str(), 2, nullptr, 0), OS_STS_FAIL);
    EXPECT_EQ(OsPlatGetLastError(), 0u);
}

// "driver" with "+64" tries "driver64"; here "test" with "+lib" finds testlib.
TEST_F(FileLibTest, AlternateSuffixIsTriedWhenTheNameFails)
{
    CopyLibrary(true);
    std::string szStem = PathOf("test");
    // The suffix after "+" is appended to the stem: ".../test" + "lib" gives ".../testlib", which
    // the extension rule then resolves.
    ASSERT_EQ(OsFileSharedLibraryLoad(Library(), szStem.c_str(), 1, "+lib", 0), OS_STS_SUCCESS);
    EXPECT_EQ(Answer(Library()), 42);
    EXPECT_TRUE(Log().Has('.', "LoadLibrary(" + szStem + "lib) - new"));
    OsFileLibrary osfilelibrary = {};
    // Resolves to the library Library() already holds, so this record only borrows it.
    EXPECT_EQ(OsFileSharedLibraryLoad(&osfilelibrary, szStem.c_str(), 2, "+lib", 0), OS_STS_SUCCESS);
    EXPECT_EQ(osfilelibrary.u32Owned, 0u);
    OsFileSharedLibraryFree(&osfilelibrary);
    // ".../testnothing" does not exist, so the alternate fails as well.
    EXPECT_EQ(OsFileSharedLibraryLoad(Library(), szStem.c_str(), 1, "+nothing", 0), OS_STS_FAIL);
}

// The alternate is checked before the name.
TEST_F(FileLibTest, LoadRefusesBadArguments)
{
    struct {
        const char *szLibrary;
        int32_t eosfileopen;
        const char *szAlternate;
        EOSSTS eossts;
        const char *szLog;
        char chLevel;
    } acases[] = {
        {"x", 1, "64", OS_STS_FAIL, "Alternate library must started with + sign", 'A'},
        {nullptr, 1, "64", OS_STS_FAIL, "Alternate library must started with + sign", 'A'},
        {nullptr, 1, nullptr, OS_STS_BADARG, "a_szLibrary is NULL...", 'E'},
        {"x", 3, nullptr, OS_STS_BADARG, "Unrecognized a_eosfileopen...3", 'E'},
    };
    // Rows 1 and 2 show the "+" check runs before the null-name check: a null name with a bad
    // alternate gives FAIL at level 'A', not BADARG.
    for (const auto &c : acases) {
        EXPECT_EQ(OsFileSharedLibraryLoad(Library(), c.szLibrary, c.eosfileopen, c.szAlternate, 0), c.eossts)
            << c.szLog;
        EXPECT_TRUE(Log().Has(c.chLevel, c.szLog)) << c.szLog;
    }
    // No refused call may reach the loader itself.
    EXPECT_EQ(Log().Count("LoadLibrary("), 0u);
}

// Callbacks are C exports named Class_Function; a namespace part is not
// part of the exported name.
TEST_F(FileLibTest, GetProcFindsExportsAndCallbacks)
{
    ASSERT_EQ(OsFileSharedLibraryLoad(Library(), CopyLibrary(true).c_str(), 1, nullptr, 0), OS_STS_SUCCESS);
    struct {
        const char *szProcedure;
        int32_t lMode;
        bool blFound;
    } acases[] = {
        {"TestLib_Answer", OS_FILE_PROC_NAME, true},
        {"TestLib_Nothing", OS_FILE_PROC_NAME, false},
        {"TestLib_Callback", OS_FILE_PROC_XMLCALLBACK, true},
        {"zvs::TestLib_Callback", OS_FILE_PROC_XMLCALLBACK, true},
        {"TestLib_Callback", OS_FILE_PROC_SIMCALLBACK, true},
        {"TestLib_Missing", OS_FILE_PROC_XMLCALLBACK, false},
        {"ns::NoUnderscore", OS_FILE_PROC_SIMCALLBACK, false},
        {"TestLib_Answer", 4, false},
    };
    // Callback modes drop a leading namespace part, so "zvs::TestLib_Callback" resolves. A name
    // with no underscore is refused, and mode 4 is unrecognised.
    for (const auto &c : acases) {
        void *pv = OsFileSharedLibraryGetProc(Library(), c.szProcedure, OS_FILE_LIBRARY_OWN, c.lMode);
        EXPECT_EQ(pv != nullptr, c.blFound) << c.szProcedure << " " << c.lMode;
    }
    EXPECT_TRUE(Log().Has('A', "::GetProcAddress failed...<TestLib_Missing>"));
    EXPECT_TRUE(Log().Has('A', "Badly constructed szProcedure...<ns::NoUnderscore>"));
    EXPECT_TRUE(Log().Has('A', "Unrecognized 4..."));
    // A missing plain-name export returns null without logging anything; only callback lookups log
    // their failures.
    EXPECT_EQ(Log().Count("TestLib_Nothing"), 0u);
    // Another module's handle is used as it is.
    EXPECT_NE(OsFileSharedLibraryGetProc(Library(), "TestLib_Answer", Library()->hLibrary, OS_FILE_PROC_NAME), nullptr);
}

TEST_F(FileLibTest, GetProcNeedsANameAndAModule)
{
    // The record holds no library yet, so the lookup fails before any name is searched.
    EXPECT_EQ(OsFileSharedLibraryGetProc(Library(), "TestLib_Answer", OS_FILE_LIBRARY_OWN, OS_FILE_PROC_NAME), nullptr);
    EXPECT_TRUE(Log().Has('E', "Must open a library first..."));
    EXPECT_EQ(OsFileSharedLibraryGetProc(Library(), nullptr, OS_FILE_LIBRARY_OWN, OS_FILE_PROC_NAME), nullptr);
    EXPECT_TRUE(Log().Has('E', "a_szProcedure is NULL..."));
    // A null module would be a search of every loaded object.
    EXPECT_EQ(OsFileSharedLibraryGetProc(Library(), "malloc", nullptr, OS_FILE_PROC_NAME), nullptr);
}

// A borrowed library is released by its owner only.
TEST_F(FileLibTest, FreeingABorrowedLibraryLeavesItLoaded)
{
    std::string szLibrary = CopyLibrary(true);
    ASSERT_EQ(OsFileSharedLibraryLoad(Library(), szLibrary.c_str(), 1, nullptr, 0), OS_STS_SUCCESS);
    OsFileLibrary osfilelibrary = {};
    // The ".dll" spelling still resolves to the owner's handle, and the record borrows it.
    ASSERT_EQ(OsFileSharedLibraryLoad(&osfilelibrary, (szLibrary + ".dll").c_str(), 2, nullptr, 0), OS_STS_SUCCESS);
    EXPECT_EQ(osfilelibrary.hLibrary, Library()->hLibrary);
    EXPECT_EQ(osfilelibrary.u32Owned, 0u);
    EXPECT_EQ(Answer(&osfilelibrary), 42);
    OsFileSharedLibraryFree(&osfilelibrary);
    OsFileSharedLibraryFree(&osfilelibrary);
    EXPECT_TRUE(IsInProcess(szLibrary));
    EXPECT_EQ(Answer(Library()), 42);
    OsFileSharedLibraryFree(Library());
    EXPECT_FALSE(IsInProcess(szLibrary));
    // Once the owner has freed the library, there is nothing left for mode 2 to borrow.
    EXPECT_EQ(OsFileSharedLibraryLoad(&osfilelibrary, szLibrary.c_str(), 2, nullptr, 0), OS_STS_FAIL);
}

// A second load frees the first, which would otherwise stay loaded.
TEST_F(FileLibTest, LoadOnAnObjectHoldingALibraryFreesTheEarlierOne)
{
    std::string szLibrary = CopyLibrary(true);
    ASSERT_EQ(OsFileSharedLibraryLoad(Library(), szLibrary.c_str(), 1, nullptr, 0), OS_STS_SUCCESS);
    // A single free below must unload the library, which holds only if this load released the
    // earlier one.
    ASSERT_EQ(OsFileSharedLibraryLoad(Library(), szLibrary.c_str(), 1, nullptr, 0), OS_STS_SUCCESS);
    OsFileSharedLibraryFree(Library());
    EXPECT_FALSE(IsInProcess(szLibrary));
}

TEST_F(FileLibTest, MissingRecordIsReportedByEveryOperation)
{
    // Each of the four calls logs the null-record line once, giving the count of 4.
    EXPECT_EQ(OsFileSharedLibraryLoad(nullptr, "x", 1, nullptr, 0), OS_STS_FAIL);
    EXPECT_EQ(OsFileSharedLibraryGetProc(nullptr, "x", OS_FILE_LIBRARY_OWN, OS_FILE_PROC_NAME), nullptr);
    OsFileSharedLibraryFree(nullptr);
    EXPECT_FALSE(OsFileSharedLibraryIsLoaded(nullptr));
    EXPECT_EQ(Log().Count("m_posfileimpl is null..."), 4u);
}

// A C++ exception from a library's initialiser is caught and the load
// fails. The loader keeps its lock afterwards, so the load runs in a child.
// A crash in an initialiser cannot be caught here (no structured
// exceptions); it ends the process.
int LoadThrowingLibrary(const std::string &a_szLog)
{
    OsTestLogFile oslogfile(a_szLog);
    OsFileLibrary osfilelibrary = {};
    std::string szLibrary = s_szfixtures + "/testthrow";
    // All three checks must hold: a FAIL status, an empty record, and the error line naming the
    // library path.
    bool blFailed = OsFileSharedLibraryLoad(&osfilelibrary, szLibrary.c_str(), 1, nullptr, 0) == OS_STS_FAIL &&
                    !OsFileSharedLibraryIsLoaded(&osfilelibrary) &&
                    oslogfile.Has('E', "LoadLibrary threw an exception..." + szLibrary);
    return blFailed ? 0 : 1;
}

TEST_F(FileLibTest, ExceptionFromTheInitialiserFailsTheLoad)
{
    // _exit ends the child without running destructors or atexit handlers, so its exit code alone
    // carries the result; the empty pattern accepts any stderr.
    EXPECT_EXIT(_exit(LoadThrowingLibrary(PathOf("throw.log"))), ::testing::ExitedWithCode(0), "");
}
