/*
 * Tests the locale queries: the user language tag, searched in LANGUAGE, LC_ALL, LC_MESSAGES and
 * LANG order, and the locale measurement system, set here through LC_ALL. Both answer an empty
 * string when they fail.
 */
#include "localeinfo.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <string>

namespace {

const char *const s_aszlocalevars[] = {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"};

class LocaleInfoTest : public ::testing::Test {
protected:
    // Clears the four variables so that the environment running the tests cannot choose the
    // source.
    void SetUp() override
    {
        for (const char *szName : s_aszlocalevars) {
            unsetenv(szName);
        }
    }
};

} // namespace

TEST_F(LocaleInfoTest, UserLanguageTagComesFromTheFirstLocaleVariable)
{
    // Null means unset. Only LANGUAGE's first ':' entry is used, and an empty value passes on to
    // the next variable, so ":it" yields ko-KR. Charset and '@' parts are dropped, and a C or
    // POSIX value ends the search with NOTFOUND instead of reaching LANG.
    struct {
        const char *szLanguage;
        const char *szLcAll;
        const char *szLcMessages;
        const char *szLang;
        EOSSTS eossts;
        const char *szTag;
    } acases[] = {
        {nullptr, nullptr, nullptr, nullptr, OS_STS_NOTFOUND, ""},
        {nullptr, nullptr, nullptr, "de_CH.UTF-8", OS_STS_SUCCESS, "de-CH"},
        {nullptr, nullptr, "fr_FR@euro", "de_CH.UTF-8", OS_STS_SUCCESS, "fr-FR"},
        {nullptr, "ja_JP.eucJP", "fr_FR", "de_CH", OS_STS_SUCCESS, "ja-JP"},
        {"pt_BR:en", "ja_JP", "fr_FR", "de_CH", OS_STS_SUCCESS, "pt-BR"},
        {"", "", "", "sv", OS_STS_SUCCESS, "sv"},
        {":it", "ko_KR", nullptr, nullptr, OS_STS_SUCCESS, "ko-KR"},
        {nullptr, "C", nullptr, "de_DE", OS_STS_NOTFOUND, ""},
        {nullptr, "C.UTF-8", nullptr, nullptr, OS_STS_NOTFOUND, ""},
        {nullptr, nullptr, nullptr, "POSIX", OS_STS_NOTFOUND, ""},
        {nullptr, nullptr, nullptr, "sr_RS@latin", OS_STS_SUCCESS, "sr-RS"},
    };
    for (const auto &c : acases) {
        const char *aszValues[] = {c.szLanguage, c.szLcAll, c.szLcMessages, c.szLang};
        for (size_t sizetAt = 0; sizetAt < 4; ++sizetAt) {
            if (aszValues[sizetAt] != nullptr) {
                setenv(s_aszlocalevars[sizetAt], aszValues[sizetAt], 1);
            } else {
                unsetenv(s_aszlocalevars[sizetAt]);
            }
        }
        char szTag[16] = "junk";
        EXPECT_EQ(OsPlatGetUserLanguageTag(szTag, sizeof(szTag)), c.eossts) << c.szTag;
        EXPECT_STREQ(szTag, c.szTag);
    }
}

TEST_F(LocaleInfoTest, UserLanguageTagRefusesWhatDoesNotFit)
{
    setenv("LANG", "de_CH.UTF-8", 1);
    char szTag[5];
    // "de-CH" needs six bytes with its null, so five answers NOMEMORY; a size of 0 is BADARG.
    EXPECT_EQ(OsPlatGetUserLanguageTag(szTag, sizeof(szTag)), OS_STS_NOMEMORY);
    EXPECT_STREQ(szTag, "");
    EXPECT_EQ(OsPlatGetUserLanguageTag(szTag, 0), OS_STS_BADARG);
    std::string szLong(200, 'x');
    setenv("LANG", szLong.c_str(), 1);
    char szBig[256];
    // A 200-character value gives NOTFOUND even though it fits the buffer.
    EXPECT_EQ(OsPlatGetUserLanguageTag(szBig, sizeof(szBig)), OS_STS_NOTFOUND);
}

// Only the C locale is sure to exist on a build machine; it is metric.
TEST_F(LocaleInfoTest, MeasureOfTheCLocaleIsMetricAndAMissingLocaleFails)
{
    char szMeasure[4];
    setenv("LC_ALL", "C", 1);
    ASSERT_EQ(OsPlatGetLocaleMeasure(szMeasure, sizeof(szMeasure)), OS_STS_SUCCESS);
    EXPECT_STREQ(szMeasure, "0");
    setenv("LC_ALL", "xx_NOWHERE.UTF-8", 1);
    EXPECT_EQ(OsPlatGetLocaleMeasure(szMeasure, sizeof(szMeasure)), OS_STS_FAIL);
    EXPECT_STREQ(szMeasure, "");
    // A one-byte buffer is refused outright as BADARG.
    EXPECT_EQ(OsPlatGetLocaleMeasure(szMeasure, 1), OS_STS_BADARG);
}
