// The installer's user interface apart from the file-open prompt: the
// modeless wait dialog, the wait cursor and the localized message texts.
// The dialog is drawn by the console user interface (consoleui.h): it shows
// its caption and text when it becomes visible and whenever the text
// changes while it is visible.
#pragma once

#include <cstddef>
#include <cstdint>

// The size of the text loader's buffer.
constexpr size_t FLASHTENDER_STRINGSIZE = 500;

constexpr uint16_t FLASHTENDER_LANGID_ENGLISH = 1033;

// The user's interface language as a LANGID: the first non-empty of
// LC_ALL, LC_MESSAGES and LANG, its "ll_CC" part mapped; "C", "POSIX",
// unset or unknown give 1033.
uint16_t GetUiLanguage();

// The code page and the sublanguage of the string lookup for an interface
// language. The texts are UTF-8 whatever the code page says; the code page
// still picks the Chinese block.
void UiLanguageCodePage(uint16_t a_u16LangId, uint32_t *a_pu32CodePage, uint16_t *a_pu16Sublanguage);

// The LANGID of the block that the loader looks up for an interface language.
uint16_t UiLanguageLookup(uint16_t a_u16LangId);

// Converts a table entry into a_szBuffer (FLASHTENDER_STRINGSIZE bytes),
// cut at a character boundary so that it fits with its terminator: the
// bytes written, 0 for an empty entry.
int32_t LocalizedTextCopy(char *a_szBuffer, const char16_t *a_wszEntry);

// Fills a_szBuffer (FLASHTENDER_STRINGSIZE bytes) with the text of the id in
// a_u16LangId and returns it: the language's block when the table has one
// (an empty entry gives an empty text), else the language's own text, else
// English. A text longer than 499 bytes is cut at a character boundary.
char *LoadLocalizedStringIn(uint16_t a_u16LangId, uint32_t a_u32Id, char *a_szBuffer);
// The same in the interface language.
char *LoadLocalizedString(uint32_t a_u32Id, char *a_szBuffer);

class CPleaseWaitDlg {
public:
    CPleaseWaitDlg();

    // From the template: hidden, with its caption and initial text.
    bool Create();
    // Placement and painting have no console form.
    void CenterWindow();
    void RedrawWindow();
    void UpdateWindow();
    void BringWindowToTop();

    void SetWindowText(const char *a_szCaption);
    // The text of the dialog's one control, with its string id.
    void SetDlgItemText(uint32_t a_u32StringId, const char *a_szText);
    void ShowWindow(bool a_blShow);
    void DestroyWindow();

    static void BeginWaitCursor();
    static void EndWaitCursor();

private:
    void Draw();

    char m_szCaption[FLASHTENDER_STRINGSIZE];
    char m_szText[FLASHTENDER_STRINGSIZE];
    uint32_t m_u32TextId;
    bool m_blVisible;
};
