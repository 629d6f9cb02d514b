/*
 * Exercises COsLocale through a GoogleTest fixture: conversions between the current language's
 * code page, UTF-8 and UTF-16, the table of languages that can be registered, and the lookups
 * built on that table. Each test starts with the locale variables cleared, a fresh converter and a
 * log file whose lines are checked by a letter such as 'A', 'E' or '.' plus their text.
 * Registration outlives any one converter: RegisterOnly leaves one language and the sub-languages
 * its flags choose as the only supported ones. SetLanguage, the fallback chain, lexicon lookups
 * and TWAIN lookups then resolve against that set, reaching the registered primary or English.
 * Converters built inside a test see the same registration, while each one keeps the user language
 * it read from the environment.
 */
#include "os_coslocale.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

#include "os_testenv.h"
#include "os_testlogfile.h"

namespace {

// The variables the user language is read from; every one is cleared before a converter is built,
// so a case that sets none of them gets the default answer 39.
const char *const s_aszlocalevars[] = {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"};

// Fixture giving each test its own log file and converter, with the locale environment and the
// forced measurement reset around it.
class LocaleTest : public OsTestEnv {
protected:
    void SetUp() override
    {
        OsTestEnv::SetUp();
        // Cleared before the converter exists, so the tester's own environment cannot choose the
        // user language.
        for (const char *szName : s_aszlocalevars) {
            unsetenv(szName);
        }
        // The log is created before the converter and destroyed after it, so it is open for the
        // converter's whole life.
        m_poslogfile = std::make_unique<OsTestLogFile>(PathOf("locale.log"));
        m_poslocale = std::make_unique<COsLocale>();
    }
    void TearDown() override
    {
        m_poslocale.reset();
        m_poslogfile.reset();
        // The forced measurement setting outlives the converter, so a test that sets it must not
        // leak it into the next; 0 leaves the locale to decide.
        OsLocaleCfgSetForceMeasurement(0);
        OsTestEnv::TearDown();
    }
    COsLocale &Locale() { return *m_poslocale; }
    const OsTestLogFile &Log() const { return *m_poslogfile; }

    // A language that is registered alone after every other was marked
    // unsupported.
    void RegisterOnly(const char *a_szLexicon, uint32_t a_u32Flags = 0)
    {
        // The final true makes this the only registration, dropping whatever earlier cases
        // registered. An ASSERT failure here leaves only this helper, so the calling loop goes on.
        ASSERT_EQ(Locale().RegisterLanguage(a_szLexicon, a_u32Flags, true), OS_STS_SUCCESS) << a_szLexicon;
    }

private:
    std::unique_ptr<OsTestLogFile> m_poslogfile;
    std::unique_ptr<COsLocale> m_poslocale;
};

} // namespace

TEST_F(LocaleTest, ConstructionPublishesTheSingletonAtEnglish)
{
    // Building a converter publishes it as g_poslocale, and with nothing registered it starts at
    // English.
    EXPECT_EQ(g_poslocale, &Locale());
    EXPECT_STREQ(Locale().GetLanguage(), "en_usa");
    EXPECT_EQ(Locale().GetLanguageId(nullptr), OS_LANGUAGE_ENGLISH);
}

// Targets are zero-filled, hold at most size - 1 units, and fail whole.
TEST_F(LocaleTest, CopyStringFromUtf8FitsInSizeLessOne)
{
    // Each case gives the source, the size passed as the target's capacity, the expected return
    // and the expected text.
    struct {
        const char *szSrc;
        size_t sizetDst;
        int32_t lDone;
        std::u16string wstrExpect;
    } acases[] = {
        {"", 2, 1, u""},
        {"abc", 5, 4, u"abc"},
        {"abc", 4, 0, u""},
        {"a\xff" "b", 5, 4, u"a\ufffdb"},
        {"\xe0\x80\xaf", 8, 4, u"\ufffd\ufffd\ufffd"},
        {"\xf0\x9f\x98\x80", 4, 3, u"\U0001F600"},
        {"\xf0\x9f\x98\x80", 3, 0, u""},
        {"abc", 1, 0, u""},
    };
    // "abc" needs 4 units with its terminator: size 5 allows 4 and answers 4, while size 4 allows
    // only 3, so it answers 0 and leaves an empty string. The 4-byte source becomes a surrogate
    // pair, so it needs 3 units and fits only from size 4.
    for (const auto &c : acases) {
        char16_t awch[8];
        // Filling with 'x' makes the zero-filling visible; without it a refused conversion could
        // leave the old content and still look empty.
        std::fill(std::begin(awch), std::end(awch), u'x');
        EXPECT_EQ(COsLocale::CopyStringFromUtf8(awch, c.sizetDst, c.szSrc), c.lDone) << c.szSrc << " " << c.sizetDst;
        EXPECT_EQ(std::u16string(awch), c.wstrExpect) << c.szSrc << " " << c.sizetDst;
    }
    // At least one of the refused "abc" conversions must have been logged at level 'A'.
    EXPECT_TRUE(Log().Has('A', "CopyStringFromUtf8 failed <abc>"));
}

TEST_F(LocaleTest, CopyUtf8FromUnicodeCountsAndShortcuts)
{
    // A low surrogate with no high one before it, which must be replaced rather than refused.
    const std::u16string wstrLone = std::u16string(u"a") + char16_t(0xDC00);
    struct {
        const char *szName;
        const char16_t *wszSrc;
        int32_t lCount;
        size_t sizetDst;
        int32_t lDone;
        const char *szExpect;
    } acases[] = {
        {"count 0", u"abc", 0, 8, 0, ""},
        {"to terminator", u"abc", -1, 5, 4, "abc"},
        {"one short", u"abc", -1, 4, 0, ""},
        {"counted part", u"abc", 2, 3, 2, "ab"},
        {"empty to terminator", u"", -1, 2, 1, ""},
        {"two-byte letter", u"\u00e9", -1, 4, 3, "\xc3\xa9"},
        {"surrogate pair", u"\U0001F600", -1, 6, 5, "\xf0\x9f\x98\x80"},
        {"lone surrogate", wstrLone.c_str(), -1, 8, 5, "a\xef\xbf\xbd"},
    };
    // A count of -1 converts through the terminator, so "abc" needs 4 bytes and a size of 5; a
    // count of 2 converts no terminator and answers 2. The lone surrogate becomes 'a', a 3-byte
    // replacement and the terminator, 5 in all.
    for (const auto &c : acases) {
        char ach[8];
        memset(ach, 'x', sizeof(ach));
        EXPECT_EQ(COsLocale::CopyUtf8FromUnicode(ach, c.sizetDst, c.wszSrc, c.lCount), c.lDone) << c.szName;
        EXPECT_STREQ(ach, c.szExpect) << c.szName;
    }
    // Two cases answer 0, yet the log is expected to hold exactly one such line.
    EXPECT_EQ(Log().Count("WideCharToMultiByte failed..."), 1u);
}

TEST_F(LocaleTest, CopyUtf8FromWcharFailsACountOfZero)
{
    char ach[8] = "xxxxxxx";
    // Unlike the counted Unicode conversion, a count of 0 here is a logged failure that still
    // empties the target.
    EXPECT_EQ(COsLocale::CopyUtf8FromWchar(ach, sizeof(ach), u"abc", 0), 0);
    EXPECT_STREQ(ach, "");
    EXPECT_TRUE(Log().Has('A', "WideCharToMultiByte failed..."));
    // With -1 it converts through the terminator: 3 letters plus 1.
    EXPECT_EQ(COsLocale::CopyUtf8FromWchar(ach, sizeof(ach), u"abc", -1), 4);
    EXPECT_STREQ(ach, "abc");
}

TEST_F(LocaleTest, GetUtf8LengthFromUnicodeLeavesOutTheTerminator)
{
    struct {
        const char16_t *wszSrc;
        int32_t lCount;
        int32_t lLength;
    } acases[] = {
        {u"\u00e9", -1, 2}, {u"\u00e9", 1, 2}, {u"\u00e9\0", 2, 2}, {u"\U0001F600a", -1, 5},
        {nullptr, -1, 0},   {u"", -1, 0},      {u"abc", 0, 0},      {u"abc", 2, 2},
    };
    // The terminator is never counted: an explicit count of 2 that covers a 2-byte letter and a
    // nul still answers 2, and the astral character plus 'a' answers 4 plus 1 = 5. A null source,
    // an empty one or a count of 0 all answer 0.
    for (const auto &c : acases) {
        EXPECT_EQ(COsLocale::GetUtf8LengthFromUnicode(c.wszSrc, c.lCount), c.lLength) << c.lCount;
    }
}

// Only two conversions answer 0 for an empty text; the others convert its
// terminator.
TEST_F(LocaleTest, EmptyTextsAnswerByTheirFunction)
{
    char16_t awch[4] = {u'x', u'x', u'x', u'x'};
    char ach[4] = "xxx";
    // The first four answer 0 and still write an empty string; the last four count the converted
    // terminator and answer 1.
    EXPECT_EQ(Locale().CopyUnicodeFromString(awch, 4, ""), 0);
    EXPECT_EQ(awch[0], u'\0');
    EXPECT_EQ(Locale().CopyStringFromUnicode(ach, 4, u""), 0);
    EXPECT_EQ(Locale().CopyUtf8FromMultibyte(ach, 4, ""), 0);
    EXPECT_EQ(Locale().CopyMultibyteFromUtf8(ach, 4, ""), 0);
    EXPECT_EQ(Locale().CopyUnicodeFromMultibyte(awch, 4, ""), 1);
    EXPECT_EQ(Locale().CopyMultibyteFromUnicode(ach, 4, u""), 1);
    EXPECT_EQ(COsLocale::CopyStringFromUtf8(awch, 4, ""), 1);
    EXPECT_EQ(COsLocale::CopyStringFromString(ach, 4, ""), 1);
}

TEST_F(LocaleTest, CopyStringFromStringAnswersZeroWhenRefused)
{
    char ach[4] = "xxx";
    // The answer counts the terminator: 3 letters plus 1 = 4, which fits a size of 4 exactly.
    EXPECT_EQ(COsLocale::CopyStringFromString(ach, 4, "abc"), 4);
    EXPECT_STREQ(ach, "abc");
    // One short of room, it answers 0 and leaves the target empty rather than cut short.
    EXPECT_EQ(COsLocale::CopyStringFromString(ach, 3, "abc"), 0);
    EXPECT_STREQ(ach, "");
}

// The current language's code page, 1252 for English, converts; what it
// lacks becomes '?'.
TEST_F(LocaleTest, CodePageConversionsUseTheCurrentLanguage)
{
    char16_t awch[8];
    // Two bytes plus the terminator give 3 units.
    EXPECT_EQ(Locale().CopyUnicodeFromString(awch, 8, "\xe9\x80"), 3);
    EXPECT_EQ(std::u16string(awch), u"\u00e9\u20ac");
    char ach[8];
    // Three characters plus the terminator give 4 bytes; the third has no byte in the page and
    // becomes '?'.
    EXPECT_EQ(Locale().CopyStringFromUnicode(ach, 8, u"\u00e9\u20ac\u0416"), 4);
    EXPECT_STREQ(ach, "\xe9\x80?");
    // One page byte becomes 2 UTF-8 bytes, 3 with the terminator, and the reverse call answers 2.
    EXPECT_EQ(Locale().CopyUtf8FromMultibyte(ach, 8, "\xe9"), 3);
    EXPECT_STREQ(ach, "\xc3\xa9");
    EXPECT_EQ(Locale().CopyMultibyteFromUtf8(ach, 8, "\xc3\xa9"), 2);
    EXPECT_STREQ(ach, "\xe9");
}

TEST_F(LocaleTest, CodePageConversionFailuresLogTheirOwnLines)
{
    // Every target here has 3 units, one short of what each 3-character source needs with its
    // terminator.
    char16_t awch[3];
    char ach[3];
    EXPECT_EQ(Locale().CopyUnicodeFromString(awch, 3, "abc"), 0);
    EXPECT_EQ(Locale().CopyStringFromUnicode(ach, 3, u"\u00e9bc"), 0);
    EXPECT_EQ(Locale().CopyUnicodeFromMultibyte(awch, 3, "abc"), 0);
    EXPECT_EQ(Locale().CopyMultibyteFromUnicode(ach, 3, u"abc"), 0);
    // Two page bytes need 4 UTF-8 bytes plus a terminator, 5 in all, against a size of 3.
    EXPECT_EQ(Locale().CopyUtf8FromMultibyte(ach, 3, "\xe9\xe9"), 0);
    EXPECT_EQ(Locale().CopyMultibyteFromUtf8(ach, 3, "abc"), 0);
    // Even a refused conversion leaves an empty string, not the previous content.
    EXPECT_STREQ(ach, "");
    EXPECT_TRUE(Log().Has('A', "CopyUnicodeFromString failed <abc>"));
    // This method logs at 'E' where its siblings log at 'A', and the text it logs is shown as
    // UTF-8.
    EXPECT_TRUE(Log().Has('E', "CopyStringFromUnicode failed <\xc3\xa9" "bc>"));
    EXPECT_TRUE(Log().Has('A', "CopyUnicodeFromMultibyte failed <abc>"));
    EXPECT_TRUE(Log().Has('A', "CopyMultibyteFromUnicode failed <abc>"));
    // The two conversions through UTF-8 log an overflow line named after a conversion step rather
    // than after the method.
    EXPECT_TRUE(Log().Has('A', "WideCharToMultiByte overflow...<\xe9\xe9>"));
    EXPECT_TRUE(Log().Has('A', "MultiByteToWideChar overflow...<abc>"));
}

// Every code page of the table, reached through a language that uses it;
// a language without one (9999) cannot convert.
TEST_F(LocaleTest, EveryLanguageCodePageRoundTripsThroughUtf8)
{
    struct {
        const char *szLexicon;
        const char *szUtf8;
        const char *szAnsi;
    } acases[] = {
        {"th_tha", "\xe0\xb8\x81", "\xa1"},
        {"jp_jpn", "\xe6\x97\xa5\xe6\x9c\xac", "\x93\xfa\x96\x7b"},
        {"ch_chn", "\xe4\xb8\xad\xe6\x96\x87", "\xd6\xd0\xce\xc4"},
        {"ko_kor", "\xed\x95\x9c", "\xc7\xd1"},
        {"ch_twn", "\xe4\xb8\xad\xe6\x96\x87", "\xa4\xa4\xa4\xe5"},
        {"pl_pol", "\xc5\x81\xc3\xb3", "\xa3\xf3"},
        {"ru_rus", "\xd0\x96\xd1\x8f", "\xc6\xff"},
        {"fr_fra", "\xc3\xa9\xe2\x82\xac", "\xe9\x80"},
        {"el_grc", "\xce\x91\xcf\x89", "\xc1\xf9"},
        {"tr_tur", "\xc4\x9e\xc4\xb1", "\xd0\xfd"},
        {"he_isr", "\xd7\x90\xd7\xaa", "\xe0\xfa"},
        {"ar_arb", "\xd8\xa7\xd9\x8a", "\xc7\xed"},
        {"lt_lit", "\xc4\x80\xc5\xbe", "\xc2\xfe"},
        {"vi_vnm", "Vi\xc3\xaat", "Vi\xeat"},
    };
    for (const auto &c : acases) {
        // A language must be registered before SetLanguage can take it; otherwise the converter
        // would stay on English and convert with English's page.
        RegisterOnly(c.szLexicon);
        ASSERT_EQ(Locale().SetLanguage(c.szLexicon), OS_STS_SUCCESS);
        ASSERT_STREQ(Locale().GetLanguage(), c.szLexicon);
        char szAnsi[16];
        char szUtf8[16];
        // Each case converts both ways, so the table's UTF-8 and page bytes must map onto each
        // other exactly.
        EXPECT_GT(Locale().CopyMultibyteFromUtf8(szAnsi, sizeof(szAnsi), c.szUtf8), 0) << c.szLexicon;
        EXPECT_STREQ(szAnsi, c.szAnsi) << c.szLexicon;
        EXPECT_GT(Locale().CopyUtf8FromMultibyte(szUtf8, sizeof(szUtf8), c.szAnsi), 0) << c.szLexicon;
        EXPECT_STREQ(szUtf8, c.szUtf8) << c.szLexicon;
    }
    RegisterOnly("hi_ind");
    ASSERT_EQ(Locale().SetLanguage("hi_ind"), OS_STS_SUCCESS);
    char16_t awch[8];
    // Even plain ASCII fails, since this language has no code page to convert with.
    EXPECT_EQ(Locale().CopyUnicodeFromMultibyte(awch, 8, "abc"), 0);
}

TEST_F(LocaleTest, RegisterLanguageIncludesSubLanguagesByFlags)
{
    struct {
        const char *szLexicon;
        uint32_t u32Flags;
        // Listing starts from 0 and feeds each answer back in until 0 comes back; 1 heads every
        // expected list whatever was registered.
        std::vector<int32_t> alRegistered; // as GetRegisteredLanguage lists them
    } acases[] = {
        {"de_deu", 0, {1, 65}},
        {"de_deu", OS_LANGUAGE_SUBLANGUAGES, {1, 65, 66, 67, 68, 69}},
        {"de_che", OS_LANGUAGE_SUBLANGUAGES, {1, 69}},
        {"ch_chn", OS_LANGUAGE_SUBLANGUAGES | OS_LANGUAGE_NEEDDOCUMENTATION, {1, 26, 29}},
        {"ch_chn", OS_LANGUAGE_SUBLANGUAGES, {1, 26, 27, 28, 29}},
        {"hi_ind", OS_LANGUAGE_NEEDCODEPAGE, {1}},
        {"twain_en_usa", OS_LANGUAGE_NEEDDOCUMENTATION, {1}},
        {"en_usa", OS_LANGUAGE_SUBLANGUAGES,
         {1, 39, 40, 41, 42, 43, 44, 45, 46, 47, 48, 49, 50, 51, 52, 53, 54, 55}},
    };
    // Traced from the cases: de_deu alone adds 65, and with sub-languages 66 to 69 too, while
    // de_che has none of its own. Asking for documentation drops two of ch_chn's rows, and hi_ind
    // and twain_en_usa fail their flag's condition and add nothing.
    for (const auto &c : acases) {
        RegisterOnly(c.szLexicon, c.u32Flags);
        std::vector<int32_t> alRegistered;
        for (int32_t lAt = COsLocale::GetRegisteredLanguage(0); lAt != 0; lAt = COsLocale::GetRegisteredLanguage(lAt)) {
            alRegistered.push_back(lAt);
        }
        EXPECT_EQ(alRegistered, c.alRegistered) << c.szLexicon << " " << c.u32Flags;
    }
}

TEST_F(LocaleTest, RegisterLanguageAndListingRefuseBadArguments)
{
    // Registration refuses index 132 and listing refuses index 131, both as bad arguments with an
    // 'E' line.
    EXPECT_EQ(Locale().RegisterLanguage(132, 0, false), OS_STS_BADARG);
    EXPECT_TRUE(Log().Has('E', "RegisterLanguage bad arg (132)..."));
    EXPECT_EQ(Locale().RegisterLanguage("nope", 0, false), OS_STS_BADARG);
    // A lexicon missing from the table is logged at '.' rather than as an error.
    EXPECT_TRUE(Log().Has('.', "RegisterLanguage not found (nope)..."));
    EXPECT_EQ(COsLocale::GetRegisteredLanguage(131), 0);
    EXPECT_TRUE(Log().Has('E', "GetRegisteredLanguage bad arg (131)..."));
}

// de_che is included by its primary's registration with sub-languages,
// reached through its primary without them, and English otherwise.
TEST_F(LocaleTest, SetLanguageFallsBackToThePrimaryAndToEnglish)
{
    struct {
        const char *szRegister;
        uint32_t u32Flags;
        int32_t lExpect;
    } acases[] = {
        {"de_deu", OS_LANGUAGE_SUBLANGUAGES, 69},
        {"de_deu", 0, 65},
        {"fr_fra", 0, OS_LANGUAGE_ENGLISH},
    };
    // Each case builds its own converter, which sees the registration the case just made.
    for (const auto &c : acases) {
        RegisterOnly(c.szRegister, c.u32Flags);
        COsLocale oslocale;
        EXPECT_EQ(oslocale.SetLanguage("de_che"), OS_STS_SUCCESS);
        EXPECT_EQ(oslocale.GetLanguageId(nullptr), c.lExpect) << c.szRegister << " " << c.u32Flags;
    }
}

TEST_F(LocaleTest, SetLanguageRefusesUnknownNamesAndIndexes)
{
    EXPECT_EQ(Locale().SetLanguage("nope"), OS_STS_FAIL);
    EXPECT_TRUE(Log().Has('E', "SetLanguage could not find language nope"));
    // Out-of-range indexes, high or negative, answer bad argument, while an unknown name only
    // fails.
    EXPECT_EQ(Locale().SetLanguage(131), OS_STS_BADARG);
    EXPECT_EQ(Locale().SetLanguage(-1), OS_STS_BADARG);
    EXPECT_TRUE(Log().Has('E', "SetLanguage bad arg..."));
    EXPECT_EQ(Locale().SetLanguageFromTwain(0x1234), OS_STS_FAIL);
    // The TWAIN code is logged in decimal: 0x1234 is 4660.
    EXPECT_TRUE(Log().Has('E', "SetLanguageFromTwain could not find TWAIN language 4660"));
    // None of the refused calls moved the converter off English.
    EXPECT_STREQ(Locale().GetLanguage(), "en_usa");
}

// TWAIN codes shared by several rows name the first one.
TEST_F(LocaleTest, SetLanguageFromTwainTakesTheFirstRow)
{
    RegisterOnly("en_usa", OS_LANGUAGE_SUBLANGUAGES);
    // Registered with false, so es_esp joins en_usa's set instead of replacing it.
    Locale().RegisterLanguage("es_esp", OS_LANGUAGE_SUBLANGUAGES, false);
    struct {
        uint16_t u16Twain;
        int32_t lExpect;
    } acases[] = {{2, 39}, {0x4002, 41}, {0x400B, 103}, {0xD, 54}, {0xFFFF, 39}};
    for (const auto &c : acases) {
        EXPECT_EQ(Locale().SetLanguageFromTwain(c.u16Twain), OS_STS_SUCCESS) << c.u16Twain;
        EXPECT_EQ(Locale().GetLanguageId(nullptr), c.lExpect) << c.u16Twain;
    }
}

// The user's language comes from the locale variables through the table's
// ISO tags, quirks included; each case asks a new converter, since the
// answer is kept once found.
TEST_F(LocaleTest, UserLanguageComesFromTheLocaleVariables)
{
    struct {
        const char *szVar;
        const char *szValue;
        int32_t lExpect;
    } acases[] = {
        {nullptr, nullptr, 39},
        {"LANG", "C.UTF-8", 39},
        {"LANG", "en_US.UTF-8", 39},
        {"LANG", "en_AU.UTF-8", 40},
        {"LANG", "de_CH.UTF-8", 69},
        {"LANG", "DE_ch", 69},
        {"LC_ALL", "ru_RU.UTF-8", 91},
        {"LANG", "fi_FI.UTF-8", 58},
        {"LANG", "de_BE.UTF-8", 65},
        {"LANG", "sr_RS@latin", 92},
        {"LANGUAGE", "sr_Latn_BA", 97},
        {"LANGUAGE", "pt_BR:en", 88},
        {"LANG", "zh_TW.UTF-8", 30},
        {"LANG", "ja", 78},
        {"LANG", "xx_YY.UTF-8", 39},
    };
    // A pt_BR:en list is read by its first entry, and DE_ch matches de_CH regardless of case. An
    // unknown tag or a plain C locale falls to 39, while de_BE answers 65, the row de_deu resolves
    // to in the tests below.
    for (const auto &c : acases) {
        // Cleared again in every pass, since the previous case's setenv would otherwise still be
        // in force.
        for (const char *szName : s_aszlocalevars) {
            unsetenv(szName);
        }
        if (c.szVar != nullptr) {
            setenv(c.szVar, c.szValue, 1);
        }
        COsLocale oslocale;
        EXPECT_EQ(oslocale.GetCurrentLanguage(), c.lExpect) << (c.szValue ? c.szValue : "(unset)");
    }
}

TEST_F(LocaleTest, UserLanguageIsKeptOnceFound)
{
    setenv("LANG", "de_DE.UTF-8", 1);
    EXPECT_EQ(Locale().GetCurrentLanguage(), 65);
    setenv("LANG", "fr_FR.UTF-8", 1);
    // The second call ignores the changed LANG and logs that 65 was already set.
    EXPECT_EQ(Locale().GetCurrentLanguage(), 65);
    EXPECT_TRUE(Log().Has('.', "GetCurrentLanguage: already set to 65"));
    EXPECT_TRUE(Log().Has('.', "GetUserDefaultUILanguage=0x7"));
}

TEST_F(LocaleTest, SetLanguageZeroOrAutoTakesTheUserLanguage)
{
    setenv("LANG", "it_CH.UTF-8", 1);
    RegisterOnly("it_ita", OS_LANGUAGE_SUBLANGUAGES);
    // 0 takes the user language: it_CH resolves to it_che, which it_ita's sub-languages
    // registered.
    EXPECT_EQ(Locale().SetLanguage(0), OS_STS_SUCCESS);
    EXPECT_STREQ(Locale().GetLanguage(), "it_che");
    EXPECT_EQ(Locale().SetLanguage("fr_fra"), OS_STS_SUCCESS);
    // fr_fra is not registered, so the converter lands on English.
    EXPECT_STREQ(Locale().GetLanguage(), "en_usa");
    EXPECT_EQ(Locale().SetLanguage("auto"), OS_STS_SUCCESS);
    EXPECT_STREQ(Locale().GetLanguage(), "it_che");
}

TEST_F(LocaleTest, CheckLanguageAndNeutralAnswersTheRegisteredRow)
{
    RegisterOnly("de_deu");
    const char *pszLexicon = "";
    // Passing true lets de_che reach its registered primary, answering 65 and its lexicon; with
    // false the lookup answers 0 and empties the lexicon.
    EXPECT_EQ(COsLocale::CheckLanguageAndNeutral("de_che", true, &pszLexicon), 65);
    EXPECT_STREQ(pszLexicon, "de_deu");
    EXPECT_EQ(COsLocale::CheckLanguageAndNeutral("de_che", false, &pszLexicon), 0);
    EXPECT_STREQ(pszLexicon, "");
    EXPECT_EQ(COsLocale::CheckLanguageAndNeutral(65, false, nullptr), 65);
    EXPECT_EQ(COsLocale::CheckLanguageAndNeutral("nope", true, nullptr), 0);
    EXPECT_TRUE(Log().Has('E', "CheckLanguageAndNeutral not found (nope)..."));
    const char *pszNull = nullptr;
    // Both numeric cases answer 0 and log a bad-argument line with their number.
    EXPECT_EQ(COsLocale::CheckLanguageAndNeutral(69, true, &pszNull), 0);
    EXPECT_EQ(COsLocale::CheckLanguageAndNeutral(131, true, nullptr), 0);
    EXPECT_TRUE(Log().Has('E', "CheckLanguageAndNeutral bad arg (69)..."));
    EXPECT_TRUE(Log().Has('E', "CheckLanguageAndNeutral bad arg (131)..."));
}

TEST_F(LocaleTest, LexiconOfAnIncludedSubLanguageIsItsPrimarys)
{
    RegisterOnly("de_deu", OS_LANGUAGE_SUBLANGUAGES);
    // An included sub-language reports its primary's lexicon, not its own.
    EXPECT_STREQ(Locale().GetLanguageLexicon(69), "de_deu");
    EXPECT_STREQ(Locale().GetLanguageLexicon(65), "de_deu");
    EXPECT_STREQ(Locale().GetLanguageLexicon(0), "en_usa");
    // An unregistered language and index 0 both give English's lexicon; an out-of-range index does
    // too, with an 'E' line naming SetLanguage.
    EXPECT_STREQ(Locale().GetLanguageLexicon(59), "en_usa");
    EXPECT_TRUE(Log().Has('A', "GetLanguageLexicon: language not supported 59"));
    EXPECT_STREQ(Locale().GetLanguageLexicon(200), "en_usa");
    EXPECT_TRUE(Log().Has('E', "SetLanguage out of range..."));
}

TEST_F(LocaleTest, LanguageQueriesByLexicon)
{
    // The lexicon is matched regardless of case.
    EXPECT_EQ(Locale().GetLanguageId("DE_CHE"), 69);
    EXPECT_EQ(Locale().GetLanguageId("nope"), 0);
    EXPECT_TRUE(Log().Has('E', "GetLanguageId: not found (nope)..."));

    EXPECT_EQ(Locale().GetLanguageRtl("he_isr"), 1);
    EXPECT_EQ(Locale().GetLanguageRtl("ur_ind"), 1);
    EXPECT_EQ(Locale().GetLanguageRtl("en_usa"), 0);
    // A null lexicon or an unknown one answers 0; only the unknown one is logged.
    EXPECT_EQ(Locale().GetLanguageRtl(nullptr), 0);
    EXPECT_EQ(Locale().GetLanguageRtl("nope"), 0);
    EXPECT_TRUE(Log().Has('A', "GetLanguageRtl: language not found nope"));

    uint32_t u32LangId = 0;
    EXPECT_EQ(Locale().GetLanguageLangId("de_che", &u32LangId), OS_STS_SUCCESS);
    EXPECT_EQ(u32LangId, 0x0807u);
    // A null lexicon asks about the current language, here English.
    EXPECT_EQ(Locale().GetLanguageLangId(nullptr, &u32LangId), OS_STS_SUCCESS);
    EXPECT_EQ(u32LangId, 0x0009u);
    EXPECT_EQ(Locale().GetLanguageLangId("nope", &u32LangId), OS_STS_FAIL);
    RegisterOnly("twain_en_usa");
    ASSERT_EQ(Locale().SetLanguage("twain_en_usa"), OS_STS_SUCCESS);
    // The current language has no language id of its own, so the query fails.
    EXPECT_EQ(Locale().GetLanguageLangId(nullptr, &u32LangId), OS_STS_FAIL);
}

TEST_F(LocaleTest, FallbackChainWalksSubLanguagesAndEndsInEnglish)
{
    struct {
        const char *szRegister;
        uint32_t u32Flags;
        const char *szCurrent;
        int32_t lN;
        int32_t lMode;
        int32_t lExpect;
    } acases[] = {
        {"en_usa", OS_LANGUAGE_SUBLANGUAGES, "en_aus", 1, 2, 39},
        {"en_usa", OS_LANGUAGE_SUBLANGUAGES, "en_aus", 1, 0, 39},
        {"de_deu", 0, "de_deu", 0, 0, 65},
        {"de_deu", 0, "de_deu", 1, 2, 39},
        {"de_deu", 0, "de_deu", 1, 0, 0},
        {"de_deu", 0, "de_deu", 1, 1, 0},
        {"de_deu", OS_LANGUAGE_SUBLANGUAGES, "de_deu", 1, 1, 66},
        {"de_deu", OS_LANGUAGE_SUBLANGUAGES, "de_deu", 4, 1, 69},
        {"de_deu", OS_LANGUAGE_SUBLANGUAGES, "de_deu", 5, 2, 39},
        {"de_deu", OS_LANGUAGE_SUBLANGUAGES, "de_deu", 5, 1, 0},
        {"de_deu", OS_LANGUAGE_SUBLANGUAGES, "de_deu", 6, 2, 0},
        {"de_deu", OS_LANGUAGE_SUBLANGUAGES, "de_che", 1, 0, 65},
        {"de_deu", OS_LANGUAGE_SUBLANGUAGES, "de_che", 2, 0, 0},
        {"de_deu", OS_LANGUAGE_SUBLANGUAGES, "de_che", 2, 1, 66},
        {"de_deu", OS_LANGUAGE_SUBLANGUAGES, "de_che", 4, 1, 68},
        {"de_deu", OS_LANGUAGE_SUBLANGUAGES, "de_che", 5, 2, 39},
        {"en_usa", OS_LANGUAGE_SUBLANGUAGES, "en_usa", 17, 2, 0},
    };
    // Traced from the cases: n=0 is the current language itself, and mode 0 then gives its
    // primary. Mode 1 goes on through the primary's registered sub-languages, skipping the current
    // one, so from de_che n=4 is 68. Mode 2 appends English once the chain runs out, and anything
    // past that answers 0. From en_usa the 16 sub-languages fill n=1 to 16 and English is already
    // current, so n=17 is 0.
    for (const auto &c : acases) {
        RegisterOnly(c.szRegister, c.u32Flags);
        COsLocale oslocale;
        ASSERT_EQ(oslocale.SetLanguage(c.szCurrent), OS_STS_SUCCESS);
        ASSERT_STREQ(oslocale.GetLanguage(), c.szCurrent);
        EXPECT_EQ(oslocale.GetLanguageFallback(c.lN, c.lMode), c.lExpect)
            << c.szRegister << " " << c.u32Flags << " " << c.szCurrent << " " << c.lN << " " << c.lMode;
    }
}

TEST_F(LocaleTest, FallbackLexiconAndFolderNameTheSameRow)
{
    RegisterOnly("de_deu", OS_LANGUAGE_SUBLANGUAGES);
    ASSERT_EQ(Locale().SetLanguage("de_che"), OS_STS_SUCCESS);
    // Both calls walk the same chain: from de_che, n=1 is de_deu and its folder, and n=2 in mode 0
    // is past the end.
    EXPECT_STREQ(Locale().GetLanguageFallbackLexicon(1, 0), "de_deu");
    EXPECT_STREQ(Locale().GetLanguageFallbackFolder(1, 0), "German");
    EXPECT_EQ(Locale().GetLanguageFallbackLexicon(2, 0), nullptr);
    EXPECT_EQ(Locale().GetLanguageFallbackFolder(2, 0), nullptr);
}

// The first caller gets the fragment of the language in force, not an
// empty buffer; a change of language rebuilds it.
TEST_F(LocaleTest, LanguageInfoDescribesTheCurrentLanguage)
{
    // The fragment holds the lexicon, the folder in CDATA, the ISO tag and the right-to-left flag
    // as text.
    EXPECT_STREQ(Locale().GetLanguageInfo(), "\t\t<languageinfo>\n\t\t\t<language>en_usa</language>\n"
                                             "\t\t\t<languagefolder><![CDATA[English]]></languagefolder>\n"
                                             "\t\t\t<languageiso>en-US</languageiso>\n"
                                             "\t\t\t<languagertl>false</languagertl>\n\t\t</languageinfo>\n");
    RegisterOnly("he_isr");
    ASSERT_EQ(Locale().SetLanguage("he_isr"), OS_STS_SUCCESS);
    EXPECT_STREQ(Locale().GetLanguageInfo(), "\t\t<languageinfo>\n\t\t\t<language>he_isr</language>\n"
                                             "\t\t\t<languagefolder><![CDATA[Hebrew]]></languagefolder>\n"
                                             "\t\t\t<languageiso>he-IL</languageiso>\n"
                                             "\t\t\t<languagertl>true</languagertl>\n\t\t</languageinfo>\n");
}

// The registration state is the process's, not the converter's.
TEST_F(LocaleTest, RegistrationOutlivesTheConverter)
{
    RegisterOnly("de_deu");
    auto poslocale = std::make_unique<COsLocale>();
    // A second converter sees de_deu as the only registered language, so fr_fra falls back to
    // English.
    EXPECT_EQ(poslocale->SetLanguage("fr_fra"), OS_STS_SUCCESS);
    EXPECT_STREQ(poslocale->GetLanguage(), "en_usa");
    poslocale.reset();
    // Destroying this converter empties g_poslocale, even though the fixture's converter still
    // exists.
    EXPECT_EQ(g_poslocale, nullptr);
}

TEST_F(LocaleTest, StrListMatchPrefixIgnoresCaseAndEmptyElements)
{
    struct {
        const char *szList;
        const char *szText;
        bool blMatch;
    } acases[] = {
        {"abc;de", "DEVICE", true}, {"abc;;", "x", false}, {"", "x", false},    {";ab", "abc", true},
        {"abc", "ab", false},       {nullptr, "x", false}, {"a", nullptr, false},
    };
    // Elements are split on ';' and matched as case-insensitive prefixes: "de" matches "DEVICE",
    // but "abc" does not match the shorter "ab". Empty elements never match, and a null list or
    // null text answers false.
    for (const auto &c : acases) {
        EXPECT_EQ(COsLocale::StrListMatchPrefix(c.szList, c.szText), c.blMatch)
            << (c.szList ? c.szList : "(null)") << " " << (c.szText ? c.szText : "(null)");
    }
}

// Only the C locale is sure to exist here; it is metric. The setting
// decides when it is 1 or 2.
TEST_F(LocaleTest, MeasurementFromTheSettingOrTheLocale)
{
    setenv("LC_ALL", "C", 1);
    // With no forced setting, the C locale answers 1.
    EXPECT_EQ(OsLocaleGetMeasurement(), 1);
    OsLocaleCfgSetForceMeasurement(2);
    EXPECT_EQ(OsLocaleGetMeasurement(), 2);
    // 3 is not a setting that decides, so the locale answers again.
    OsLocaleCfgSetForceMeasurement(3);
    EXPECT_EQ(OsLocaleGetMeasurement(), 1);
    OsLocaleCfgSetForceMeasurement(0);
    setenv("LC_ALL", "xx_NOWHERE.UTF-8", 1);
    // A locale that cannot be looked up answers 2 and logs the failure at 'E'.
    EXPECT_EQ(OsLocaleGetMeasurement(), 2);
    EXPECT_TRUE(Log().Has('E', "GetLocaleInfo failed...0"));
    OsLocaleCfgSetForceMeasurement(1);
    EXPECT_EQ(OsLocaleGetMeasurement(), 1);
}
