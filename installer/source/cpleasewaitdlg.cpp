/*
 * Loads the installer's localized texts and runs the console wait dialog. The interface language
 * comes from the locale variables and is reduced to the LANGID of the string block that the loader
 * looks up. Texts are converted from UTF-16 table entries into fixed buffers of
 * FLASHTENDER_STRINGSIZE bytes. CPleaseWaitDlg only keeps its caption, text and visibility, and
 * hands drawing and hiding to the console user interface.
 */
#include "cpleasewaitdlg.h"

#include <cstring>

#include "consoleui.h"
#include "flashtenderres.h"
#include "os_cosenv.h"
#include "os_coslocale.h"
#include "os_cosstring.h"

namespace {

constexpr uint16_t LANGID_PRIMARYMASK = 0x3FF;
constexpr uint32_t CODEPAGE_UTF8 = 65001;

// The locale variable's language and country: "de_CH.UTF-8@euro" gives "de_CH".
void LocaleTag(const char *a_szLocale, char *a_szTag, size_t a_sizetTag)
{
    SStrNcpy(a_szTag, a_sizetTag, a_szLocale, strcspn(a_szLocale, ".@"));
}

} // namespace

// Counts the entry's UTF-16 units, then drops units from the end until the UTF-8 form fits in 499
// bytes. Because the length is measured on the shortened text each time, a character is never cut
// inside its UTF-8 bytes. An empty entry leaves lUnits at 0, so the copy writes only a terminator
// and reports 0.
int32_t LocalizedTextCopy(char *a_szBuffer, const char16_t *a_wszEntry)
{
    int32_t lUnits = 0;
    while (a_wszEntry[lUnits] != u'\0') {
        ++lUnits;
    }
    while (lUnits > 0 &&
           COsLocale::GetUtf8LengthFromUnicode(a_wszEntry, lUnits) > static_cast<int32_t>(FLASHTENDER_STRINGSIZE - 1)) {
        --lUnits;
        // Never end on the first half of a surrogate pair.
        if (lUnits > 0 && a_wszEntry[lUnits - 1] >= 0xD800 && a_wszEntry[lUnits - 1] <= 0xDBFF) {
            --lUnits;
        }
    }
    return COsLocale::CopyUtf8FromUnicode(a_szBuffer, FLASHTENDER_STRINGSIZE, a_wszEntry, lUnits);
}

namespace {

// The ordinary loader: the language's own text, else English; empty when
// neither has it.
void LoadPlain(uint16_t a_u16LangId, uint32_t a_u32Id, char *a_szBuffer)
{
    a_szBuffer[0] = '\0';
    // Blocks are numbered from 1, with FLASHTENDER_BLOCKENTRIES ids per block: id 2*N+3, where N
    // is the block size, is entry 3 of block 3.
    uint32_t u32Block = a_u32Id / FLASHTENDER_BLOCKENTRIES + 1;
    const char16_t *const *ppwszBlock = FlashTenderStringBlock(u32Block, a_u16LangId);
    // English is tried only when the language has no such block at all. An empty entry in an
    // existing block gives an empty text.
    if (ppwszBlock == nullptr) {
        ppwszBlock = FlashTenderStringBlock(u32Block, FLASHTENDER_LANGID_ENGLISH);
    }
    if (ppwszBlock != nullptr && ppwszBlock[a_u32Id % FLASHTENDER_BLOCKENTRIES][0] != u'\0') {
        LocalizedTextCopy(a_szBuffer, ppwszBlock[a_u32Id % FLASHTENDER_BLOCKENTRIES]);
    }
}

} // namespace

uint16_t GetUiLanguage()
{
    static const char *const s_apszVariables[] = {"LC_ALL", "LC_MESSAGES", "LANG"};
    char szLocale[256];
    szLocale[0] = '\0';
    for (const char *pszVariable : s_apszVariables) {
        // GetEnv may leave something in the buffer when it fails, so it is cleared before the next
        // variable is tried, and again when all three are unset.
        if (GetEnv(pszVariable, nullptr, sizeof(szLocale), szLocale, false) == OS_STS_SUCCESS && szLocale[0] != '\0') {
            break;
        }
        szLocale[0] = '\0';
    }
    char szTag[64];
    LocaleTag(szLocale, szTag, sizeof(szTag));
    if (szTag[0] == '\0' || strcmp(szTag, "C") == 0 || strcmp(szTag, "POSIX") == 0) {
        return FLASHTENDER_LANGID_ENGLISH;
    }
    uint16_t u16LangId = OsLocaleLangIdFromTag(szTag);
    // An unrecognized tag is caught by its primary part being 0, not by a separate error result.
    return (u16LangId & LANGID_PRIMARYMASK) != 0 ? u16LangId : FLASHTENDER_LANGID_ENGLISH;
}

void UiLanguageCodePage(uint16_t a_u16LangId, uint32_t *a_pu32CodePage, uint16_t *a_pu16Sublanguage)
{
    // The low 10 bits of a LANGID are the primary language and the upper 6 the sublanguage. For
    // 1033 that gives primary 9 and sublanguage 1, which falls to the default: UTF-8 and lookup
    // sublanguage 1.
    uint16_t u16Primary = a_u16LangId & LANGID_PRIMARYMASK;
    uint16_t u16Sublanguage = a_u16LangId >> 10;
    uint32_t u32CodePage = CODEPAGE_UTF8;
    uint16_t u16Lookup = 1;
    switch (u16Primary) {
    case 1:
        u32CodePage = 1256;
        break;
    case 4:
        // Only primary 4 keeps two lookup sublanguages: sublanguages 1, 3 and 5 map to lookup 1
        // and all others to 2. Every other primary language is looked up with sublanguage 1.
        u32CodePage = (u16Sublanguage == 1 || u16Sublanguage == 3 || u16Sublanguage == 5) ? 950 : 936;
        u16Lookup = u32CodePage == 950 ? 1 : 2;
        break;
    case 5:
    case 14:
    case 21:
    case 24:
        u32CodePage = 1250;
        break;
    case 8:
        u32CodePage = 1253;
        break;
    case 17:
        u32CodePage = 932;
        break;
    case 18:
        u32CodePage = 949;
        break;
    case 25:
        u32CodePage = 1251;
        break;
    case 31:
        u32CodePage = 1254;
        break;
    default:
        break;
    }
    *a_pu32CodePage = u32CodePage;
    *a_pu16Sublanguage = u16Lookup;
}

uint16_t UiLanguageLookup(uint16_t a_u16LangId)
{
    uint32_t u32CodePage = 0;
    uint16_t u16Sublanguage = 1;
    UiLanguageCodePage(a_u16LangId, &u32CodePage, &u16Sublanguage);
    // Rebuilds a LANGID from the lookup sublanguage. 1033 maps to (1 << 10) | 9, which is 1033
    // again.
    return static_cast<uint16_t>((u16Sublanguage << 10) | (a_u16LangId & LANGID_PRIMARYMASK));
}

char *LoadLocalizedStringIn(uint16_t a_u16LangId, uint32_t a_u32Id, char *a_szBuffer)
{
    const char16_t *const *ppwszBlock =
        FlashTenderStringBlock(a_u32Id / FLASHTENDER_BLOCKENTRIES + 1, UiLanguageLookup(a_u16LangId));
    if (ppwszBlock == nullptr) {
        // Without a block for the lookup LANGID, the search goes on under the caller's own LANGID
        // and then English.
        LoadPlain(a_u16LangId, a_u32Id, a_szBuffer);
        return a_szBuffer;
    }
    a_szBuffer[0] = '\0';
    const char16_t *pwszEntry = ppwszBlock[a_u32Id % FLASHTENDER_BLOCKENTRIES];
    // A non-empty entry whose conversion yields 0 bytes is treated as missing, and the fallback
    // loader is tried.
    if (pwszEntry[0] != u'\0' && LocalizedTextCopy(a_szBuffer, pwszEntry) == 0) {
        LoadPlain(a_u16LangId, a_u32Id, a_szBuffer);
    }
    return a_szBuffer;
}

char *LoadLocalizedString(uint32_t a_u32Id, char *a_szBuffer)
{
    return LoadLocalizedStringIn(GetUiLanguage(), a_u32Id, a_szBuffer);
}

// --- CPleaseWaitDlg ---

CPleaseWaitDlg::CPleaseWaitDlg() : m_szCaption{}, m_szText{}, m_u32TextId(0), m_blVisible(false) {}

bool CPleaseWaitDlg::Create()
{
    // Resets every field, so calling Create again also hides the dialog's state without calling
    // WaitDialogHide.
    SStrCpy(m_szCaption, sizeof(m_szCaption), FLASHTENDER_DIALOG_CAPTION);
    SStrCpy(m_szText, sizeof(m_szText), FLASHTENDER_DIALOG_TEXT);
    m_u32TextId = 0;
    m_blVisible = false;
    return true;
}

void CPleaseWaitDlg::CenterWindow() {}

void CPleaseWaitDlg::RedrawWindow() {}

void CPleaseWaitDlg::UpdateWindow() {}

void CPleaseWaitDlg::BringWindowToTop() {}

void CPleaseWaitDlg::SetWindowText(const char *a_szCaption)
{
    // The caption is only stored. A visible dialog shows it at the next SetDlgItemText or the next
    // time it is shown.
    SStrCpy(m_szCaption, sizeof(m_szCaption), a_szCaption != nullptr ? a_szCaption : "");
}

void CPleaseWaitDlg::SetDlgItemText(uint32_t a_u32StringId, const char *a_szText)
{
    SStrCpy(m_szText, sizeof(m_szText), a_szText != nullptr ? a_szText : "");
    m_u32TextId = a_u32StringId;
    if (m_blVisible) {
        Draw();
    }
}

void CPleaseWaitDlg::ShowWindow(bool a_blShow)
{
    // Showing an already visible dialog does not draw it again; only a change of text does.
    if (a_blShow == m_blVisible) {
        return;
    }
    m_blVisible = a_blShow;
    if (a_blShow) {
        Draw();
        return;
    }
    OsPlatUiGet()->WaitDialogHide();
}

void CPleaseWaitDlg::DestroyWindow()
{
    ShowWindow(false);
}

void CPleaseWaitDlg::BeginWaitCursor()
{
    OsPlatUiGet()->WaitCursor(true);
}

void CPleaseWaitDlg::EndWaitCursor()
{
    OsPlatUiGet()->WaitCursor(false);
}

void CPleaseWaitDlg::Draw()
{
    OsPlatUiGet()->WaitDialogShow(m_u32TextId, m_szCaption, m_szText);
}
