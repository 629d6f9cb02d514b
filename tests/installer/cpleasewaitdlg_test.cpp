/*
 * Checks how the installer picks a UI language from the locale variables, maps language ids to
 * code pages and string blocks, copies localized UTF-16 texts into fixed UTF-8 buffers, and when
 * the please-wait dialog draws. The language and string tests call the lookup and copy functions
 * directly and compare ids, code pages and bytes. The dialog test swaps in a fake UI platform that
 * records each drawing, and restores the previous platform before reading the records, so later
 * tests see the one they had.
 */
#include "cpleasewaitdlg.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "consoleui.h"
#include "flashtenderres.h"
#include "os_testenv.h"

namespace {

// Clears every locale variable before each test so the host's environment cannot decide the
// language; each case then sets only the variables it names.
class UiLanguageTest : public OsTestEnv {
protected:
    void SetUp() override
    {
        OsTestEnv::SetUp();
        for (const char *pszName : {"LC_ALL", "LC_MESSAGES", "LANG", "LANGUAGE"}) {
            unsetenv(pszName);
        }
    }
};

// Counts overlapping occurrences too, since each search restarts one past the last hit: "%%%"
// holds "%%" twice.
size_t Count(const std::string &a_szText, const std::string &a_szPart)
{
    size_t sizetCount = 0;
    for (size_t sizetAt = a_szText.find(a_szPart); sizetAt != std::string::npos;
         sizetAt = a_szText.find(a_szPart, sizetAt + 1)) {
        ++sizetCount;
    }
    return sizetCount;
}

// Checks only the byte pattern. The lead byte gives the length: below 0x80 one byte, 110xxxxx two,
// 1110xxxx three, 11110xxx four. Each following byte must be 10xxxxxx, and a stray continuation
// byte or a sequence running past the end returns false.
bool IsValidUtf8(const std::string &a_szText)
{
    for (size_t sizet = 0; sizet < a_szText.size();) {
        unsigned char u8 = static_cast<unsigned char>(a_szText[sizet]);
        size_t sizetLength = u8 < 0x80 ? 1 : (u8 >> 5) == 6 ? 2 : (u8 >> 4) == 14 ? 3 : (u8 >> 3) == 30 ? 4 : 0;
        if (sizetLength == 0 || sizet + sizetLength > a_szText.size()) {
            return false;
        }
        for (size_t sizetNext = 1; sizetNext < sizetLength; ++sizetNext) {
            if ((static_cast<unsigned char>(a_szText[sizet + sizetNext]) >> 6) != 2) {
                return false;
            }
        }
        sizet += sizetLength;
    }
    return true;
}

} // namespace

// The language's block: a neutral language looks up its first sublanguage.
TEST_F(UiLanguageTest, TakesTheFirstSetLocaleVariable)
{
    struct Case {
        const char *szLcAll;
        const char *szLcMessages;
        const char *szLang;
        uint16_t u16Expected;
    };
    // LC_ALL, LC_MESSAGES and LANG are tried in that order. The rows show that an empty LC_ALL is
    // passed over (French from LC_MESSAGES), that "C" and "POSIX" give English even with LANG set
    // to German, and that an "@euro" modifier and the encoding are ignored. The territory tells
    // the two Chinese ids apart, and an unknown language falls back to 1033.
    const Case acase[] = {
        {nullptr, nullptr, nullptr, 1033},
        {"C", nullptr, "de_DE.UTF-8", 1033},
        {"POSIX", nullptr, nullptr, 1033},
        {"", "fr_FR.UTF-8", "de_DE.UTF-8", 1036},
        {nullptr, nullptr, "de_DE.UTF-8@euro", 1031},
        {"ja_JP.UTF-8", "fr_FR", nullptr, 1041},
        {nullptr, nullptr, "zh_TW.UTF-8", 1028},
        {nullptr, nullptr, "zh_CN.UTF-8", 2052},
        {nullptr, nullptr, "xx_YY.UTF-8", 1033},
    };
    for (const Case &c : acase) {
        for (auto [pszName, pszValue] : {std::pair{"LC_ALL", c.szLcAll}, std::pair{"LC_MESSAGES", c.szLcMessages},
                                         std::pair{"LANG", c.szLang}}) {
            if (pszValue == nullptr) {
                unsetenv(pszName);
            } else {
                setenv(pszName, pszValue, 1);
            }
        }
        // LANGUAGE is "it" in every case, yet no case expects Italian, so the choice never comes
        // from LANGUAGE.
        setenv("LANGUAGE", "it", 1);
        EXPECT_EQ(UiLanguageLookup(GetUiLanguage()), c.u16Expected) << (c.szLang ? c.szLang : "") << (c.szLcAll ? c.szLcAll : "");
    }
}

TEST(UiLanguage, CodePageAndLookupFollowThePrimaryLanguage)
{
    struct Case {
        uint16_t u16LangId;
        uint32_t u32CodePage;
        uint16_t u16Lookup;
    };
    // Chinese sublanguages keep their own lookup: 0x0C04 and 0x1404 go to traditional 1028, and
    // 0x1004 goes to simplified 2052. Other ids look up their primary language's first
    // sublanguage, so 0x0C01 gives 1025 (0x0401) and 0x0807 gives 1031 (0x0407). Sublanguages of
    // one primary language share a code page in these rows.
    const Case acase[] = {
        {0x0404, 950, 1028},  {0x0C04, 950, 1028}, {0x1404, 950, 1028}, {0x0804, 936, 2052},
        {0x1004, 936, 2052},  {0x0405, 1250, 1029}, {0x040E, 1250, 1038}, {0x0401, 1256, 1025},
        {0x0C01, 1256, 1025}, {0x0408, 1253, 1032}, {0x0411, 932, 1041}, {0x0412, 949, 1042},
        {0x0419, 1251, 1049}, {0x041F, 1254, 1055}, {0x0807, 65001, 1031}, {0x0816, 65001, 1046},
    };
    for (const Case &c : acase) {
        uint32_t u32CodePage = 0;
        uint16_t u16Sublanguage = 0;
        // Only the code page is compared; the sublanguage output is not checked.
        UiLanguageCodePage(c.u16LangId, &u32CodePage, &u16Sublanguage);
        EXPECT_EQ(u32CodePage, c.u32CodePage) << c.u16LangId;
        EXPECT_EQ(UiLanguageLookup(c.u16LangId), c.u16Lookup) << c.u16LangId;
    }
}

TEST(LocalizedString, EnglishTextsAreEmbeddedExactly)
{
    // Ids 141 and 7 have no embedded text and must come back as empty strings.
    const std::pair<uint32_t, const char *> apair[] = {
        {133, "Zorva Scanner Firmware"},
        {134, "Connecting to the scanner.\nThis may take a few minutes. Please wait..."},
        {135, "Unable to Open Device\n\nPlease check to make sure the scanner has powered up successfully and that "
              "the USB cable is securely attached to the scanner and the PC.\n\nIf you are still having a problem, "
              "then power down the scanner and shutdown the PC; then power up the scanner, wait for it to finish "
              "initializing, and then boot the PC, and try again."},
        {136, "Downloading, please wait as this may take a little while..."},
        {137, "Download was successful\n\nPlease exit this application and then power cycle the scanner"},
        {138, "Download failed\n\nRefer to the User's Guide for more information"},
        {139, "Download Firmware: %s \n\nAre you sure you want to continue?"},
        {140, "Scanner Firmware"},
        {141, ""},
        {7, ""},
    };
    for (const auto &[u32Id, pszText] : apair) {
        char szBuffer[FLASHTENDER_STRINGSIZE];
        EXPECT_STREQ(LoadLocalizedStringIn(1033, u32Id, szBuffer), pszText) << u32Id;
    }
}

TEST(LocalizedString, EveryTextOfEveryLanguageFitsAndKeepsItsMarks)
{
    const uint16_t *pu16LangIds = FlashTenderStringLanguages();
    for (size_t sizetLanguage = 0; sizetLanguage < FLASHTENDER_LANGUAGES; ++sizetLanguage) {
        uint16_t u16LangId = pu16LangIds[sizetLanguage];
        // Ids 133 to 140 all fall in string block 9 of 16 entries, at entries id % 16, that is 5
        // to 12.
        const char16_t *const *ppwszBlock = FlashTenderStringBlock(9, u16LangId);
        ASSERT_NE(ppwszBlock, nullptr) << u16LangId;
        for (uint32_t u32Id = 133; u32Id <= 140; ++u32Id) {
            const char16_t *pwszEntry = ppwszBlock[u32Id % 16];
            std::u16string wszEntry(pwszEntry);
            ASSERT_FALSE(wszEntry.empty()) << u16LangId << " " << u32Id;
            char szBuffer[FLASHTENDER_STRINGSIZE];
            int32_t lBytes = LocalizedTextCopy(szBuffer, pwszEntry);
            // Nothing was cut: the whole text is there.
            size_t sizetUnits = 0;
            // Counts the UTF-16 units the UTF-8 copy stands for. Each non-continuation byte is one
            // unit, and a four-byte lead (0xF0 and above) is two, a surrogate pair. Equal counts
            // mean no character was dropped.
            for (char *psz = szBuffer; *psz != '\0'; ++psz) {
                unsigned char u8 = static_cast<unsigned char>(*psz);
                sizetUnits += (u8 & 0xC0) != 0x80 ? ((u8 >> 4) == 15 ? 2 : 1) : 0;
            }
            EXPECT_EQ(sizetUnits, wszEntry.size()) << u16LangId << " " << u32Id;
            // A text of 500 bytes is already cut in LongTextIsCutAtACharacterBoundary, so every
            // text must stay below that.
            EXPECT_LT(lBytes, 500) << u16LangId << " " << u32Id;
            std::string szText = szBuffer;
            EXPECT_STREQ(LoadLocalizedStringIn(u16LangId, u32Id, szBuffer), szText.c_str());
            // The confirmation text is formatted with the package name, so it must keep exactly
            // one conversion and no other percent sign.
            if (u32Id == 139) {
                EXPECT_EQ(Count(szText, "%s"), 1u) << u16LangId;
                EXPECT_EQ(Count(szText, "%"), 1u) << u16LangId;
            }
            if (u32Id == 133) {
                // The brand name stays untranslated in every language's title.
                EXPECT_NE(szText.find("Zorva"), std::string::npos) << u16LangId;
            }
        }
    }
}

TEST(LocalizedString, LanguageChoosesItsBlockOrFallsBackToEnglish)
{
    char szBuffer[FLASHTENDER_STRINGSIZE];
    EXPECT_STREQ(LoadLocalizedStringIn(0x040C, 140, szBuffer), "Micrologiciel du scanner");
    // 0x0807 gets the German text through its lookup 1031, and 0x040E, with lookup 1038, gets the
    // English text.
    EXPECT_STREQ(LoadLocalizedStringIn(0x0807, 140, szBuffer), "Scanner-Firmware");
    EXPECT_STREQ(LoadLocalizedStringIn(0x0C04, 140, szBuffer), "掃描器韌體");
    EXPECT_STREQ(LoadLocalizedStringIn(0x1004, 140, szBuffer), "扫描仪固件");
    EXPECT_STREQ(LoadLocalizedStringIn(0x040E, 140, szBuffer), "Scanner Firmware");
}

TEST(LocalizedString, LongTextIsCutAtACharacterBoundary)
{
    // 300 characters of three UTF-8 bytes each need 900 bytes. 166 of them make 498 and a 167th
    // would make 501, so the copy stops at 498 without splitting a character, and the emoji at the
    // end never arrives.
    std::u16string wszLong(300, u'語');
    wszLong += u"\U0001F600";
    char szBuffer[FLASHTENDER_STRINGSIZE];
    int32_t lBytes = LocalizedTextCopy(szBuffer, wszLong.c_str());
    EXPECT_EQ(lBytes, 498);
    EXPECT_TRUE(IsValidUtf8(szBuffer));
    // 496 bytes and a 4-byte character would need 500: the pair goes whole.
    std::u16string wszPair = std::u16string(496, u'a') + u"\U0001F600";
    LocalizedTextCopy(szBuffer, wszPair.c_str());
    EXPECT_EQ(std::string(szBuffer), std::string(496, 'a'));
}

TEST(PleaseWaitDlg, DrawsWhenShownAndWhenItsTextChangesWhileVisible)
{
    COsPlatUiFake osplatuifake;
    // Keeps the previous platform and restores it before any assertion can end the test early.
    COsPlatUi *posplatuiOld = OsPlatUiSet(&osplatuifake);
    CPleaseWaitDlg pleasewaitdlg;
    pleasewaitdlg.Create();
    pleasewaitdlg.SetWindowText("Title");
    // Text set before the dialog is shown is not drawn; the first record is the show itself,
    // carrying id 134 and the caption.
    pleasewaitdlg.SetDlgItemText(134, "Connecting");
    pleasewaitdlg.ShowWindow(true);
    // Changing a text while the dialog is visible draws again with the new text.
    pleasewaitdlg.SetDlgItemText(136, "Downloading");
    pleasewaitdlg.ShowWindow(false);
    // Hiding a dialog that is already hidden records nothing, which is why exactly three records
    // are expected.
    pleasewaitdlg.ShowWindow(false);
    OsPlatUiSet(posplatuiOld);
    std::vector<OsPlatUiRecord> vecRecords = osplatuifake.Records();
    ASSERT_EQ(vecRecords.size(), 3u);
    EXPECT_EQ(vecRecords[0].szKind, "wait");
    EXPECT_EQ(vecRecords[0].u32StringId, 134u);
    EXPECT_EQ(vecRecords[0].szCaption, "Title");
    EXPECT_EQ(vecRecords[1].szText, "Downloading");
    EXPECT_EQ(vecRecords[2].szKind, "hide");
}
