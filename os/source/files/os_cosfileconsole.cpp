// The console methods of COsFile: coloured output and the prompt.
#include "os_cosfile.h"

#include <cstring>

#include "console.h"
#include "os_coslog.h"

namespace {

constexpr size_t SIZET_PRINTTEXT = 8192;

enum ESEQUENCE { SEQUENCE_FOREGROUND, SEQUENCE_BACKGROUND, SEQUENCE_BRIGHT, SEQUENCE_RESET };

struct Sequence {
    const char *pszText;
    ESEQUENCE esequence;
    uint8_t u8Value;
};

// The longer sequences come before "[1m" and "[0m".
constexpr Sequence s_asequence[] = {
    {"[30m", SEQUENCE_FOREGROUND, 0x08}, {"[31m", SEQUENCE_FOREGROUND, 0x04}, {"[32m", SEQUENCE_FOREGROUND, 0x02},
    {"[33m", SEQUENCE_FOREGROUND, 0x06}, {"[34m", SEQUENCE_FOREGROUND, 0x01}, {"[35m", SEQUENCE_FOREGROUND, 0x05},
    {"[36m", SEQUENCE_FOREGROUND, 0x03}, {"[37m", SEQUENCE_FOREGROUND, 0x07}, {"[41m", SEQUENCE_BACKGROUND, 0x40},
    {"[42m", SEQUENCE_BACKGROUND, 0x20}, {"[43m", SEQUENCE_BACKGROUND, 0x60}, {"[44m", SEQUENCE_BACKGROUND, 0x10},
    {"[45m", SEQUENCE_BACKGROUND, 0x50}, {"[46m", SEQUENCE_BACKGROUND, 0x30}, {"[1m", SEQUENCE_BRIGHT, 0},
    {"[0m", SEQUENCE_RESET, 0},
};

// The length of a_szText cut to a_sizetMax bytes without splitting a
// UTF-8 character.
size_t CutUtf8(const char *a_szText, size_t a_sizetMax)
{
    size_t sizetText = strnlen(a_szText, a_sizetMax + 1);
    if (sizetText <= a_sizetMax) {
        return sizetText;
    }
    size_t sizetCut = a_sizetMax;
    while (sizetCut > 0 && (static_cast<unsigned char>(a_szText[sizetCut]) & 0xC0) == 0x80) {
        --sizetCut;
    }
    return sizetCut;
}

// Applies the sequence a piece begins with, if any; the length of it.
size_t ApplySequence(const char *a_pchPiece, size_t a_sizetPiece)
{
    uint8_t u8Current = OsPlatConsoleGetAttribute();
    for (const Sequence &sequence : s_asequence) {
        size_t sizetSequence = strlen(sequence.pszText);
        if (sizetSequence > a_sizetPiece || memcmp(a_pchPiece, sequence.pszText, sizetSequence) != 0) {
            continue;
        }
        switch (sequence.esequence) {
        case SEQUENCE_FOREGROUND:
            OsPlatConsoleSetAttribute(static_cast<uint8_t>((u8Current & 0xF0) | sequence.u8Value));
            break;
        case SEQUENCE_BACKGROUND:
            OsPlatConsoleSetAttribute(static_cast<uint8_t>((u8Current & 0x0F) | sequence.u8Value));
            break;
        case SEQUENCE_BRIGHT:
            // Adding the intensity to a bright foreground would carry into the background.
            OsPlatConsoleSetAttribute(static_cast<uint8_t>(u8Current | 0x08));
            break;
        case SEQUENCE_RESET:
            OsPlatConsoleRestoreAttribute();
            break;
        }
        return sizetSequence;
    }
    return 0;
}

} // namespace

void COsFile::ConsolePrint(const char *a_szText)
{
    if (m_posfileimpl == nullptr) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "m_posfileimpl is null...");
        return;
    }
    if (a_szText == nullptr) {
        OS_LOG(OS_LOGLEVEL_ERROR, "a_szText is null...");
        return;
    }
    char szText[SIZET_PRINTTEXT];
    size_t sizetText = CutUtf8(a_szText, sizeof(szText) - 1);
    memcpy(szText, a_szText, sizetText);
    szText[sizetText] = '\0';
    const char *pchEnd = szText + sizetText;
    // What comes before the first ESC is text, whatever it looks like.
    const char *pchEsc = static_cast<const char *>(memchr(szText, '\033', sizetText));
    OsPlatConsoleWriteError(szText, static_cast<size_t>((pchEsc != nullptr ? pchEsc : pchEnd) - szText));
    while (pchEsc != nullptr) {
        const char *pchPiece = pchEsc + 1;
        pchEsc = static_cast<const char *>(memchr(pchPiece, '\033', static_cast<size_t>(pchEnd - pchPiece)));
        size_t sizetPiece = static_cast<size_t>((pchEsc != nullptr ? pchEsc : pchEnd) - pchPiece);
        size_t sizetSequence = ApplySequence(pchPiece, sizetPiece);
        OsPlatConsoleWriteError(pchPiece + sizetSequence, sizetPiece - sizetSequence);
    }
}

char *COsFile::ConsolePrompt(const char *a_szPrefix, const char *a_szQuestion, char *a_szAnswer,
                             size_t a_sizetAnswer)
{
    if (m_posfileimpl == nullptr) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "m_posfileimpl is null...");
        return nullptr;
    }
    // Below 3 bytes no character fits, and a caller waiting for a
    // non-empty answer would spin on empty ones.
    if (a_szAnswer == nullptr || a_sizetAnswer < 3) {
        OS_LOG(OS_LOGLEVEL_ERROR, "a_szAnswer is null or too small...%zu", a_sizetAnswer);
        return nullptr;
    }
    const char *pszQuestion = a_szQuestion != nullptr ? a_szQuestion : "";
    if (a_szPrefix != nullptr && a_szPrefix[0] != '\0') {
        // Three prints rather than one cut text, so a long question keeps its reset.
        ConsolePrint(a_szPrefix);
        ConsolePrint(pszQuestion);
        ConsolePrint("\033[0m ");
    } else {
        OsPlatConsoleWriteOutput(pszQuestion, strlen(pszQuestion));
    }
    memset(a_szAnswer, 0, a_sizetAnswer);
    return OsPlatConsoleReadLine(a_szAnswer, a_sizetAnswer - 1) < 0 ? nullptr : a_szAnswer;
}
