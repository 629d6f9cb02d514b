/*
 * Tests the find family. OsPlatFindMatch is checked against a table of patterns and names, and
 * OsPlatFindFirst, OsPlatFindNext and OsPlatFindClose are run over entries made in the fixture's
 * directory. The table shows '*' and '?' as the only wildcards, case folded for ASCII only, with
 * '?' taking one whole UTF-8 character. The directory tests show listings that include "." and
 * "..", and attributes taken from each entry itself.
 */
#include "findfile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "os_testenv.h"

namespace {

TEST(FindMatch, WildcardsAndAsciiCase)
{
    struct Case {
        const char *pszPattern;
        const char *pszName;
        bool blMatch;
    };
    // '*' may match nothing, so "*" accepts the empty name and "abc*" accepts "abc"; the "a*b*c"
    // pair shows the whole name must be used up.
    const Case acases[] = {
        {"*", "", true},
        {"*", ".", true},
        {"*", "..", true},
        {"a*", "a", true},
        {"*.txt", "A.TXT", true},
        {"*.txt", "a.txt.bak", false},
        {"a*b*c", "aXbYbZc", true},
        {"a*b*c", "aXbYbZ", false},
        {"?", "a", true},
        {"?", "", false},
        {"??", "a", false},
        {"?", "\xc3\xa9", true}, // one two-byte character
        {"??", "\xc3\xa9", false},
        {"*?", "\xe2\x82\xac", true}, // one three-byte character
        {"*??", "\xe2\x82\xac", false},
        {"\xc3\xa9", "\xc3\x89", false}, // no folding beyond ASCII
        {"[ab]", "a", false},            // '[' is an ordinary character
        {"[ab]", "[AB]", true},
        {"with space", "WITH SPACE", true},
        {"abc", "abcd", false},
        {"abc*", "abc", true},
        {"**", "x", true},
    };
    for (const Case &c : acases) {
        EXPECT_EQ(OsPlatFindMatch(c.pszPattern, c.pszName), c.blMatch) << c.pszPattern << " / " << c.pszName;
    }
}

class FindFileTest : public OsTestEnv {};

// Sorts the names so the expectations do not depend on directory order; the first status other
// than success ends the listing. posplatfind starts null so that OsPlatFindClose gets null, not
// garbage, if OsPlatFindFirst fails without setting it.
std::vector<std::string> Names(const std::string &a_szPattern)
{
    std::vector<std::string> aszNames;
    OsPlatFind *posplatfind = nullptr;
    OsPlatFindData osplatfinddata;
    for (EOSSTS eossts = OsPlatFindFirst(a_szPattern.c_str(), &posplatfind, &osplatfinddata); eossts == OS_STS_SUCCESS;
         eossts = OsPlatFindNext(posplatfind, &osplatfinddata)) {
        aszNames.push_back(osplatfinddata.szName);
    }
    OsPlatFindClose(posplatfind);
    std::sort(aszNames.begin(), aszNames.end());
    return aszNames;
}

TEST_F(FindFileTest, StarDotStarMatchesNamesWithoutADot)
{
    ASSERT_EQ(mkdir(PathOf("d").c_str(), 0755), 0);
    OsTestWriteFile(PathOf("d/noext"), "");
    OsTestWriteFile(PathOf("d/a.b"), "");
    // The expected list includes "noext", so "*.*" here does not need a dot in the name.
    EXPECT_EQ(Names(PathOf("d/*.*")), (std::vector<std::string>{".", "..", "a.b", "noext"}));
    EXPECT_EQ(Names(PathOf("d/*.")), (std::vector<std::string>{".", ".."})) << "no other rule for a final '.'";
    EXPECT_EQ(Names(PathOf("d/")), std::vector<std::string>{}) << "no last component";
}

TEST_F(FindFileTest, AttributesDescribeTheEntryItself)
{
    OsTestWriteFile(PathOf("file"), "12345");
    ASSERT_EQ(chmod(PathOf("file").c_str(), 0444), 0);
    ASSERT_EQ(symlink("/", PathOf("link").c_str()), 0);
    ASSERT_EQ(mkfifo(PathOf("fifo").c_str(), 0600), 0);
    struct Case {
        const char *pszName;
        uint32_t u32Attributes;
    };
    // The link points at "/" yet expects only LINK, so it is described as a link, not as the
    // folder it leads to.
    const Case acases[] = {
        {"file", OS_PLATFIND_READONLY},
        {"link", OS_PLATFIND_LINK},
        {"fifo", OS_PLATFIND_SYSTEM},
        {"home", OS_PLATFIND_FOLDER},
    };
    for (const Case &c : acases) {
        OsPlatFind *posplatfind = nullptr;
        OsPlatFindData osplatfinddata;
        ASSERT_EQ(OsPlatFindFirst(PathOf(c.pszName).c_str(), &posplatfind, &osplatfinddata), OS_STS_SUCCESS);
        EXPECT_EQ(osplatfinddata.u32Attributes, c.u32Attributes) << c.pszName;
        OsPlatFindClose(posplatfind);
    }
}

} // namespace
