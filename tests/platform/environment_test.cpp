/*
 * Tests the environment layer against the GetEnvironmentVariableA conventions: reading into a
 * caller's buffer with a size-or-needed answer, setting and removing variables, and copying the
 * whole environment into a single block. In the block, each entry is NUL-terminated and an empty
 * string marks the end.
 */
#include "environment.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <unistd.h>
#include <string>

#include "lasterror.h"

extern char **environ;

namespace {

constexpr const char *OS_TEST_VAR = "ZVS_PLATENVTEST";

// Turns such a block into text with "|" after each string. For example, "A=1\0B\0\0" becomes
// "A=1|B|".
std::string Block(const char *a_pszBlock)
{
    std::string str;
    for (const char *psz = a_pszBlock; *psz != '\0'; psz += strlen(psz) + 1) {
        str += std::string(psz) + "|";
    }
    return str;
}

} // namespace

TEST(Environment, ReadAnswersLikeGetEnvironmentVariableA)
{
    struct {
        const char *szValue; // null: unset
        size_t sizetBytes;
        size_t sizetAnswer;
        const char *szBuffer;
    } acases[] = {
        {nullptr, 8, 0, "zzzzzzz"},
        {"", 8, 0, ""},
        {"abc", 4, 3, "abc"},
        {"abc", 3, 4, "zzzzzzz"},
        {"abcdefg", 1, 8, "zzzzzzz"},
    };
    // When the value and its terminator fit, the answer is the value's length and the buffer holds
    // it. When they do not fit, the answer is length plus one and the buffer is untouched; "abc"
    // in 3 bytes answers 4. An unset variable answers 0 and leaves the buffer alone, while an
    // empty one answers 0 and writes an empty string.
    for (const auto &c : acases) {
        if (c.szValue != nullptr) {
            setenv(OS_TEST_VAR, c.szValue, 1);
        } else {
            unsetenv(OS_TEST_VAR);
        }
        char szBuffer[8] = "zzzzzzz";
        EXPECT_EQ(OsPlatGetEnvironmentVariable(OS_TEST_VAR, szBuffer, c.sizetBytes), c.sizetAnswer) << c.sizetBytes;
        EXPECT_STREQ(szBuffer, c.szBuffer) << c.sizetBytes;
        // Only Exists tells an unset variable from an empty one, since both read as 0.
        EXPECT_EQ(OsPlatEnvironmentVariableExists(OS_TEST_VAR), c.szValue != nullptr);
    }
    unsetenv(OS_TEST_VAR);
}

TEST(Environment, SetRemovesWithNullAndRefusesBadNames)
{
    EXPECT_EQ(OsPlatSetEnvironmentVariable(OS_TEST_VAR, "v"), OS_STS_SUCCESS);
    EXPECT_STREQ(getenv(OS_TEST_VAR), "v");
    EXPECT_EQ(OsPlatSetEnvironmentVariable(OS_TEST_VAR, nullptr), OS_STS_SUCCESS);
    EXPECT_EQ(getenv(OS_TEST_VAR), nullptr);
    // Removing a variable that is already gone still succeeds.
    EXPECT_EQ(OsPlatSetEnvironmentVariable(OS_TEST_VAR, nullptr), OS_STS_SUCCESS);
    // A name containing "=" is refused and sets the last error to EINVAL.
    EXPECT_EQ(OsPlatSetEnvironmentVariable("A=B", "v"), OS_STS_BADARG);
    EXPECT_EQ(OsPlatGetLastError(), static_cast<uint32_t>(EINVAL));
    EXPECT_EQ(OsPlatSetEnvironmentVariable("", "v"), OS_STS_BADARG);
}

// Replaces environ with fixed arrays, so it runs only inside the child process that EXPECT_EXIT
// makes, and the test program's own environment is never touched.
int CopyExactEnvironment()
{
    // The arrays are static so they outlive the call while environ points at them.
    static char *aszEnv[] = {const_cast<char *>("A=1"), const_cast<char *>(""), const_cast<char *>("B"), nullptr};
    environ = aszEnv;
    char *pszBlock = OsPlatGetEnvironmentStrings();
    bool blSame = pszBlock != nullptr && Block(pszBlock) == "A=1|B|";
    OsPlatFreeEnvironmentStrings(pszBlock);
    // An empty environment must give a block whose first byte already ends it.
    static char *aszEmpty[] = {nullptr};
    environ = aszEmpty;
    pszBlock = OsPlatGetEnvironmentStrings();
    blSame = blSame && pszBlock != nullptr && pszBlock[0] == '\0';
    OsPlatFreeEnvironmentStrings(pszBlock);
    return blSame ? 0 : 1;
}

// An empty string in the array would end the block early: it is left out.
TEST(Environment, StringsBlockCopiesEveryNonEmptyEntry)
{
    // _exit hands the result over as the exit code without running the child's cleanup.
    EXPECT_EXIT(_exit(CopyExactEnvironment()), ::testing::ExitedWithCode(0), "");
}
