/*
 * Checks the environment wrappers. GetEnv copies a value or a default into a caller buffer. The
 * bool and long readers and IsEnvMissing read single variables. SetEnv and SetEnvUtf8 write to the
 * process environment. OsCfgEnvironmentList builds a row table of the whole environment. The
 * fixture opens env.log for each test and unsets ZVS_ENVTEST afterwards, and failures are found in
 * the log by level letter and exact message. Tests that replace environ run it in a death-test
 * child.
 */
#include "os_cosenv.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>

#include "os_cosmem.h"
#include "os_testenv.h"
#include "os_testlogfile.h"

// POSIX leaves the declaration of environ to the program; ListExactEnvironment overwrites it.
extern char **environ;

namespace {

// The one variable the single-value cases use; TearDown unsets it.
constexpr const char *OS_TEST_VAR = "ZVS_ENVTEST";

class EnvTest : public OsTestEnv {
protected:
    void SetUp() override
    {
        OsTestEnv::SetUp();
        m_poslogfile = std::make_unique<OsTestLogFile>(PathOf("env.log"));
    }
    void TearDown() override
    {
        m_poslogfile.reset();
        unsetenv(OS_TEST_VAR);
        OsTestEnv::TearDown();
    }
    const OsTestLogFile &Log() const { return *m_poslogfile; }

private:
    std::unique_ptr<OsTestLogFile> m_poslogfile;
};

} // namespace

TEST_F(EnvTest, GetEnvRefusesBadArgumentsWith3)
{
    char szValue[8];
    // A null or empty name, a null buffer, or a size of 0 or 1 answers OS_STS_BADARG. Each refusal
    // logs its own line, and the size refusals carry the name and the size.
    EXPECT_EQ(GetEnv(nullptr, "d", sizeof(szValue), szValue, false), OS_STS_BADARG);
    EXPECT_EQ(GetEnv("", "d", sizeof(szValue), szValue, false), OS_STS_BADARG);
    EXPECT_EQ(GetEnv(OS_TEST_VAR, "d", sizeof(szValue), nullptr, false), OS_STS_BADARG);
    EXPECT_EQ(GetEnv(OS_TEST_VAR, "d", 1, szValue, false), OS_STS_BADARG);
    EXPECT_EQ(GetEnv(OS_TEST_VAR, "d", 0, szValue, false), OS_STS_BADARG);
    EXPECT_TRUE(Log().Has('E', "a_szEnvName is null"));
    EXPECT_TRUE(Log().Has('E', "a_szEnvName is empty"));
    EXPECT_TRUE(Log().Has('E', "a_szValue is null...<ZVS_ENVTEST>"));
    EXPECT_TRUE(Log().Has('E', "a_sizetBytes <= 1...<ZVS_ENVTEST> 1"));
    EXPECT_TRUE(Log().Has('E', "a_sizetBytes <= 1...<ZVS_ENVTEST> 0"));
}

// A value fits with size - 1 characters; both forms test the fit on the
// UTF-8 bytes and leave the buffer alone when it does not fit.
TEST_F(EnvTest, GetEnvValueFitsOnlyWithRoomForTheTerminator)
{
    struct {
        const char *szValue;
        size_t sizetBytes;
        EOSSTS eossts;
        const char *szExpect;
        const char *szLog;
    } acases[] = {
        {"abc", 4, OS_STS_SUCCESS, "abc", nullptr},
        {"abc", 3, OS_STS_NOMEMORY, "zzzzzzz", "GetEnv error, buffer too small...<ZVS_ENVTEST> (4 > 3)"},
        {"\xc3\xa9t\xc3\xa9", 6, OS_STS_SUCCESS, "\xc3\xa9t\xc3\xa9", nullptr},
        {"\xc3\xa9t\xc3\xa9", 5, OS_STS_NOMEMORY, "zzzzzzz", "GetEnv error, buffer too small...<ZVS_ENVTEST> (6 > 5)"},
    };
    // The plain and UTF-8 forms run over the same cases and must give the same answers.
    for (bool blUtf8 : {false, true}) {
        for (const auto &c : acases) {
            setenv(OS_TEST_VAR, c.szValue, 1);
            char szValue[8] = "zzzzzzz";
            EXPECT_EQ(GetEnv(OS_TEST_VAR, "dflt", c.sizetBytes, szValue, blUtf8), c.eossts) << c.sizetBytes << blUtf8;
            EXPECT_STREQ(szValue, c.szExpect) << c.sizetBytes << blUtf8;
            if (c.szLog != nullptr) {
                EXPECT_TRUE(Log().Has('E', c.szLog)) << c.szLog;
            }
        }
    }
}

TEST_F(EnvTest, GetEnvGivesTheDefaultForUnsetAndEmpty)
{
    struct {
        const char *szValue; // null: unset
        const char *szDefault;
        size_t sizetBytes;
        EOSSTS eossts;
        const char *szExpect;
    } acases[] = {
        {nullptr, "abcd", 5, OS_STS_SUCCESS, "abcd"},
        {nullptr, "abcd", 4, OS_STS_NOMEMORY, "zzzzzzz"},
        {"", "abcd", 5, OS_STS_SUCCESS, "abcd"},
        {nullptr, nullptr, 5, OS_STS_SUCCESS, ""},
        {"", nullptr, 5, OS_STS_SUCCESS, ""},
    };
    for (const auto &c : acases) {
        if (c.szValue != nullptr) {
            setenv(OS_TEST_VAR, c.szValue, 1);
        } else {
            unsetenv(OS_TEST_VAR);
        }
        char szValue[8] = "zzzzzzz";
        EXPECT_EQ(GetEnv(OS_TEST_VAR, c.szDefault, c.sizetBytes, szValue, false), c.eossts);
        EXPECT_STREQ(szValue, c.szExpect);
    }
    // The default that did not fit is logged with the name, the default and the size.
    EXPECT_TRUE(Log().Has('E', "GetEnv error...<ZVS_ENVTEST> <abcd> 4"));
}

TEST_F(EnvTest, GetEnvBoolReadsFourWordsAndOtherwiseTheDefault)
{
    struct {
        const char *szValue; // null: unset
        bool blDefault;
        bool blExpect;
    } acases[] = {
        {nullptr, true, true},   {nullptr, false, false}, {"", true, true},        {"TRUE", false, true},
        {"true", false, true},   {"1", false, true},      {"False", true, false},  {"0", true, false},
        {"yes", true, true},     {"yes", false, false},   {" 1", false, false},    {"truetruetruetrue", false, false},
    };
    for (const auto &c : acases) {
        if (c.szValue != nullptr) {
            setenv(OS_TEST_VAR, c.szValue, 1);
        } else {
            unsetenv(OS_TEST_VAR);
        }
        EXPECT_EQ(GetEnvBool(OS_TEST_VAR, c.blDefault), c.blExpect) << (c.szValue ? c.szValue : "(unset)");
    }
    // "yes" is logged together with the default it returned, once for each default.
    EXPECT_TRUE(Log().Has('A', "unrecognized value...<yes>, returning default...1"));
    EXPECT_TRUE(Log().Has('A', "unrecognized value...<yes>, returning default...0"));
    // A null name answers false even with true as the default, and logs an 'A' line.
    EXPECT_FALSE(GetEnvBool(nullptr, true));
    EXPECT_TRUE(Log().Has('A', "a_szEnvName is null..."));
}

TEST_F(EnvTest, GetEnvLongReadsSignedDecimalOnly)
{
    struct {
        const char *szValue; // null: unset
        int32_t lExpect;
    } acases[] = {
        {nullptr, -5},
        {"", -5},
        {"12abc", 12},
        {"abc", 0},
        {"  -42", -42},
        {"+7", 7},
        {"0x10", 0},
        {"010", 10},
        {"2147483647", INT32_MAX},
        {"-2147483648", INT32_MIN},
        {"99999999999", INT32_MAX},
        {"-99999999999", INT32_MIN},
        {"1234567890123456789012345678901234", -5},
    };
    for (const auto &c : acases) {
        if (c.szValue != nullptr) {
            setenv(OS_TEST_VAR, c.szValue, 1);
        } else {
            unsetenv(OS_TEST_VAR);
        }
        EXPECT_EQ(GetEnvLong(OS_TEST_VAR, -5), c.lExpect) << (c.szValue ? c.szValue : "(unset)");
    }
    // A null name answers 0, not the default of 9.
    EXPECT_EQ(GetEnvLong(nullptr, 9), 0);
    EXPECT_TRUE(Log().Has('A', "a_szEnvName is null..."));
}

TEST_F(EnvTest, IsEnvMissingCountsEmptyAndLongValuesAsPresent)
{
    unsetenv(OS_TEST_VAR);
    EXPECT_TRUE(IsEnvMissing(OS_TEST_VAR));
    setenv(OS_TEST_VAR, "", 1);
    // Only an unset variable is missing. An empty value and a value longer than 16 bytes both
    // count as present.
    EXPECT_FALSE(IsEnvMissing(OS_TEST_VAR));
    setenv(OS_TEST_VAR, "a value much longer than sixteen bytes", 1);
    EXPECT_FALSE(IsEnvMissing(OS_TEST_VAR));
    // A null name counts as missing and logs an 'A' line.
    EXPECT_TRUE(IsEnvMissing(nullptr));
    EXPECT_TRUE(Log().Has('A', "a_szEnvName is null..."));
}

TEST_F(EnvTest, SetEnvWritesAndRemovesTheOneUtf8Environment)
{
    // Both setters write to the process environment, which both getenv and GetEnv read back.
    EXPECT_EQ(SetEnv(OS_TEST_VAR, "plain"), OS_STS_SUCCESS);
    EXPECT_STREQ(getenv(OS_TEST_VAR), "plain");
    EXPECT_EQ(SetEnvUtf8(OS_TEST_VAR, "Gr\xc3\xbc\xc3\x9f" "e"), OS_STS_SUCCESS);
    char szValue[16];
    ASSERT_EQ(GetEnv(OS_TEST_VAR, nullptr, sizeof(szValue), szValue, false), OS_STS_SUCCESS);
    EXPECT_STREQ(szValue, "Gr\xc3\xbc\xc3\x9f" "e");
    // A null value removes the variable, and removing it a second time through SetEnvUtf8 still
    // succeeds.
    EXPECT_EQ(SetEnv(OS_TEST_VAR, nullptr), OS_STS_SUCCESS);
    EXPECT_TRUE(IsEnvMissing(OS_TEST_VAR));
    EXPECT_EQ(SetEnvUtf8(OS_TEST_VAR, nullptr), OS_STS_SUCCESS);
}

TEST_F(EnvTest, SetEnvFailuresAnswerTheirStatus)
{
    // A null name answers OS_STS_BADARG from both setters.
    EXPECT_EQ(SetEnv(nullptr, "v"), OS_STS_BADARG);
    EXPECT_EQ(SetEnvUtf8(nullptr, "v"), OS_STS_BADARG);
    EXPECT_TRUE(Log().Has('E', "SetEnv bad arg..."));
    // A name holding '=' fails, answers OS_STS_NOMEMORY and logs the name and the value.
    EXPECT_EQ(SetEnv("A=B", "v"), OS_STS_NOMEMORY);
    EXPECT_TRUE(Log().Has('E', "SetEnv error...<A=B> <v>"));
    // Removing fails quietly: there was nothing to keep.
    EXPECT_EQ(SetEnv("A=B", nullptr), OS_STS_SUCCESS);
}

// glibc's getenv walks an array that setenv may move; the library's reads
// and writes share one lock, so racing them is safe.
TEST_F(EnvTest, ReadsAndWritesFromTwoThreadsDoNotRace)
{
    // 200 is even, so each of the 200 names is always set (even index) or always removed (odd
    // index). The first pass adds 100 variables, which can move the array the main thread reads
    // through.
    std::thread threadwriter([] {
        char szName[32];
        for (int lAt = 0; lAt < 2000; ++lAt) {
            snprintf(szName, sizeof(szName), "ZVS_ENVRACE_%d", lAt % 200);
            SetEnv(szName, lAt % 2 == 0 ? "x" : nullptr);
        }
    });
    char szValue[8];
    // Every read of ZVS_ENVTEST must see "1" while the writer runs.
    for (int lAt = 0; lAt < 2000; ++lAt) {
        SetEnv(OS_TEST_VAR, "1");
        EXPECT_EQ(GetEnv(OS_TEST_VAR, "0", sizeof(szValue), szValue, false), OS_STS_SUCCESS);
        EXPECT_STREQ(szValue, "1");
    }
    threadwriter.join();
}

// Fixture without a log file; its tests create and delete their own allocator.
class EnvListTest : public OsTestEnv {};

// Lists an exact environment; 0 when the rows are the expected ones.
int ListExactEnvironment()
{
    // Rows starting with '=' are skipped. A row without '=' gets an empty value, and only the
    // first '=' splits a row, so "B=x=y" has the value "x=y". Four rows remain, and a row with a
    // null name ends the table.
    static char *aszEnv[] = {const_cast<char *>("ZVS_A=1"), const_cast<char *>("=C:=C:\\work"),
                             const_cast<char *>("B=x=y"),   const_cast<char *>("NOEQUALS"),
                             const_cast<char *>("EMPTY="),  const_cast<char *>("=last"),
                             nullptr};
    // environ is replaced only inside the death-test child, so the parent keeps its environment.
    environ = aszEnv;
    // The listing allocates through the global allocator, so one must exist; it is deleted before
    // the function returns.
    new COsMem(OS_MEM_METHOD_MALLOC, 1);
    OsCfgEnv *poscfgenv = nullptr;
    char *pszText = nullptr;
    // The call answers the row table, stores the same pointer in poscfgenv, and must also set
    // pszText.
    OsCfgEnv *prows = OsCfgEnvironmentList(&poscfgenv, &pszText);
    const char *aszExpect[][2] = {{"ZVS_A", "1"}, {"B", "x=y"}, {"NOEQUALS", ""}, {"EMPTY", ""}};
    bool blSame = prows != nullptr && prows == poscfgenv && pszText != nullptr;
    for (size_t sizetRow = 0; blSame && sizetRow < 4; ++sizetRow) {
        blSame = strcmp(prows[sizetRow].pszName, aszExpect[sizetRow][0]) == 0 &&
                 strcmp(prows[sizetRow].pszValue, aszExpect[sizetRow][1]) == 0;
    }
    blSame = blSame && prows[4].pszName == nullptr;
    // A second listing replaces the first.
    blSame = blSame && OsCfgEnvironmentList(&poscfgenv, &pszText) == poscfgenv && poscfgenv != nullptr &&
             strcmp(poscfgenv[1].pszValue, "x=y") == 0 && poscfgenv[4].pszName == nullptr;
    // Freeing sets both pointers to null.
    OsCfgEnvironmentFree(&poscfgenv, &pszText);
    blSame = blSame && poscfgenv == nullptr && pszText == nullptr;
    delete g_posmem;
    // The exit code is 0 only when every check held; EXPECT_EXIT below requires that.
    return blSame ? 0 : 1;
}

// The listing runs in a child whose environment is exactly the one given.
TEST_F(EnvListTest, ListsNameValueRowsAndSkipsSystemEntries)
{
    // _exit ends the child without running static destructors or gtest's own shutdown.
    EXPECT_EXIT(_exit(ListExactEnvironment()), ::testing::ExitedWithCode(0), "");
}

TEST_F(EnvListTest, RowsAndTextAreReadOnly)
{
    new COsMem(OS_MEM_METHOD_MALLOC, 1);
    OsCfgEnv *poscfgenv = nullptr;
    char *pszText = nullptr;
    ASSERT_NE(OsCfgEnvironmentList(&poscfgenv, &pszText), nullptr);
    // Writing the first word of the rows, or the first byte of the text, must crash. Each write
    // runs in a death-test child, so the parent's listing is still there to free.
    EXPECT_DEATH(reinterpret_cast<volatile uintptr_t *>(poscfgenv)[0] = 0, "");
    EXPECT_DEATH(static_cast<volatile char *>(pszText)[0] = 'x', "");
    OsCfgEnvironmentFree(&poscfgenv, &pszText);
    delete g_posmem;
}
