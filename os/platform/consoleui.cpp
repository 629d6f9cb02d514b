/*
 * Implements the UI as a line protocol on standard error. Each dialog becomes records starting
 * with "#UI", with caption and text escaped so that a record cannot be split, and answers come
 * from console line reads. A mutex per console object keeps one prompt and its answer together.
 * OsPlatUiGet and OsPlatUiSet go through an interface slot constructed with the console object.
 * COsPlatUiFake replays queued yes/no answers and paths and records every call for inspection,
 * taking its own mutex around each queue and the record list.
 */
#include "consoleui.h"

#include <cstdio>
#include <cstring>
#include <strings.h>

#include "console.h"
#include "fileops.h"
#include "fullpath.h"
#include "interfaceslot.h"

namespace {

constexpr size_t CONSOLEUI_LINE = 4096;

COsPlatUiConsole s_osplatuiconsole;
COsPlatInterfaceSlot<COsPlatUi> s_slotUi(&s_osplatuiconsole);

// Null text is treated as empty wherever a caption, text or path is written or recorded.
const char *TextOf(const char *a_szText)
{
    return a_szText != nullptr ? a_szText : "";
}

// One byte as the record format writes it: a line feed or any other
// control byte in a name would otherwise start a record of its own.
void AppendEscaped(std::string &a_szOut, char a_ch)
{
    switch (a_ch) {
    // Backslash is doubled, so a literal backslash cannot be mistaken for the start of an escape.
    case '\\':
        a_szOut += "\\\\";
        return;
    case '\n':
        a_szOut += "\\n";
        return;
    case '\r':
        a_szOut += "\\r";
        return;
    case '\t':
        a_szOut += "\\t";
        return;
    default:
        break;
    }
    auto u8 = static_cast<unsigned char>(a_ch);
    // Other control bytes and DEL become two hex digits. Example: 0x01 gives \x01 and 0x7F gives
    // \x7F.
    if (u8 < 0x20 || u8 == 0x7F) {
        char szHex[8];
        snprintf(szHex, sizeof(szHex), "\\x%02X", u8);
        a_szOut += szHex;
        return;
    }
    a_szOut += a_ch;
}

std::string Field(const char *a_szText)
{
    std::string szOut;
    // Every byte goes through the escapes, so a field never contains a line end.
    for (const char *psz = TextOf(a_szText); *psz != '\0'; ++psz) {
        AppendEscaped(szOut, *psz);
    }
    return szOut;
}

// The text's lines, each behind two spaces.
void AppendText(std::string &a_szOut, const char *a_szText)
{
    a_szOut += "  ";
    for (const char *psz = TextOf(a_szText); *psz != '\0'; ++psz) {
        // Here a line feed starts a new indented line instead of being escaped. Example: "a\nb"
        // gives "  a\n  b\n".
        if (*psz == '\n') {
            a_szOut += "\n  ";
        } else {
            AppendEscaped(a_szOut, *psz);
        }
    }
    a_szOut += '\n';
}

void Write(const std::string &a_szOut)
{
    // Uses standard error through stdio, the same stream OsPlatConsoleWriteError uses, and flushes
    // so a prompt shows before the answer is read.
    fputs(a_szOut.c_str(), stderr);
    fflush(stderr);
}

enum EANSWER { ANSWER_END, ANSWER_LINE, ANSWER_TOOLONG };

// One answer line without its line end. A line that does not fit is read
// to its end and answered as too long: its rest must never count as the
// next answer.
EANSWER ReadAnswer(char *a_szLine, size_t a_sizetLine)
{
    int64_t s64Read = OsPlatConsoleReadLine(a_szLine, a_sizetLine);
    if (s64Read < 0) {
        a_szLine[0] = '\0';
        return ANSWER_END;
    }
    // Cut only when the read used the whole buffer and did not end in a line end. Example: with
    // 4096 bytes, 4095 bytes without '\n' count as cut, while 4094 bytes plus '\n' fit.
    bool blCut = static_cast<size_t>(s64Read) + 1 == a_sizetLine && a_szLine[s64Read - 1] != '\n';
    // Drops the line end, including the CR of a CRLF.
    a_szLine[strcspn(a_szLine, "\r\n")] = '\0';
    if (!blCut) {
        return ANSWER_LINE;
    }
    char szRest[256];
    // Reads the rest of the line in small pieces until one ends in '\n' or input ends.
    for (int64_t s64Rest; (s64Rest = OsPlatConsoleReadLine(szRest, sizeof(szRest))) > 0;) {
        if (szRest[s64Rest - 1] == '\n') {
            break;
        }
    }
    return ANSWER_TOOLONG;
}

bool IsYes(const char *a_szAnswer)
{
    // The match ignores case; any other answer counts as no.
    return strcasecmp(a_szAnswer, "y") == 0 || strcasecmp(a_szAnswer, "yes") == 0;
}

} // namespace

COsPlatUi *OsPlatUiGet()
{
    return s_slotUi.Get();
}

COsPlatUi *OsPlatUiSet(COsPlatUi *a_posplatui)
{
    return s_slotUi.Set(a_posplatui);
}

// --- The console ---

int32_t COsPlatUiConsole::MessageBox(uint32_t a_u32StringId, const char *a_szText, const char *a_szCaption,
                                     uint32_t a_u32Type)
{
    // Held across output and the read, so concurrent dialogs neither interleave their records nor
    // take each other's answers.
    std::lock_guard<std::mutex> lock(m_mutex);
    char szHeader[128];
    snprintf(szHeader, sizeof(szHeader), "#UI BOX id=%u type=0x%02X caption=", a_u32StringId, a_u32Type);
    std::string szOut = szHeader;
    szOut += Field(a_szCaption);
    szOut += '\n';
    AppendText(szOut, a_szText);
    int32_t lResult = OS_PLAT_IDOK;
    // Only yes/no boxes wait for input; every other type answers OK at once.
    if ((a_u32Type & OS_PLAT_MB_TYPEMASK) == OS_PLAT_MB_YESNO) {
        szOut += "#UI ASK yes/no\n";
        // The box and the question are flushed before the read, then cleared so they are not
        // written again with the answer.
        Write(szOut);
        szOut.clear();
        char szLine[CONSOLEUI_LINE];
        // End of input, a too-long line or any answer but y or yes gives no.
        lResult = ReadAnswer(szLine, sizeof(szLine)) == ANSWER_LINE && IsYes(szLine) ? OS_PLAT_IDYES : OS_PLAT_IDNO;
    }
    snprintf(szHeader, sizeof(szHeader), "#UI ANSWER id=%u result=%d\n", a_u32StringId, lResult);
    szOut += szHeader;
    Write(szOut);
    return lResult;
}

void COsPlatUiConsole::WaitDialogShow(uint32_t a_u32StringId, const char *a_szCaption, const char *a_szText)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    char szHeader[64];
    snprintf(szHeader, sizeof(szHeader), "#UI WAIT id=%u caption=", a_u32StringId);
    std::string szOut = szHeader;
    szOut += Field(a_szCaption);
    szOut += '\n';
    AppendText(szOut, a_szText);
    Write(szOut);
}

void COsPlatUiConsole::WaitDialogHide()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    Write("#UI WAIT hide\n");
}

// A terminal has no cursor shape to change.
void COsPlatUiConsole::WaitCursor(bool) {}

int32_t COsPlatUiConsole::FileOpen(const char *a_szInitial, const char *a_szFilter, char *a_szPath,
                                   size_t a_sizetPath)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Without room for at least a terminator, the dialog is cancelled before anything is written.
    if (a_szPath == nullptr || a_sizetPath == 0) {
        return OS_PLAT_IDCANCEL;
    }
    a_szPath[0] = '\0';
    Write("#UI FILEOPEN initial=" + Field(a_szInitial) + " filter=" + Field(a_szFilter) + "\n");
    char szLine[CONSOLEUI_LINE];
    char szFull[CONSOLEUI_LINE];
    for (;;) {
        Write("#UI ASK path\n");
        EANSWER eanswer = ReadAnswer(szLine, sizeof(szLine));
        // End of input or an empty line cancels; a too-long line is instead reported missing and
        // asked again.
        if (eanswer == ANSWER_END || (eanswer == ANSWER_LINE && szLine[0] == '\0')) {
            Write("#UI FILE result=2\n");
            return OS_PLAT_IDCANCEL;
        }
        size_t sizetFull = eanswer == ANSWER_LINE ? OsPlatGetFullPathName(szLine, szFull, sizeof(szFull)) : 0;
        // The full path must fit szFull and, with its terminator, the caller's buffer, and it must
        // exist; otherwise the question repeats.
        if (sizetFull == 0 || sizetFull >= sizeof(szFull) || sizetFull >= a_sizetPath ||
            !OsPlatPathExists(szFull)) {
            Write("#UI FILE missing path=" + Field(szLine) + "\n");
            continue;
        }
        // Copies the terminator too.
        memcpy(a_szPath, szFull, sizetFull + 1);
        Write("#UI FILE result=1 path=" + Field(a_szPath) + "\n");
        return OS_PLAT_IDOK;
    }
}

// --- The recording fake ---

void COsPlatUiFake::Add(OsPlatUiRecord a_osplatuirecord)
{
    // Each record is appended under the lock, so Records lists them in the order they were added.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_vecRecords.push_back(std::move(a_osplatuirecord));
}

int32_t COsPlatUiFake::MessageBox(uint32_t a_u32StringId, const char *a_szText, const char *a_szCaption,
                                  uint32_t a_u32Type)
{
    int32_t lResult = OS_PLAT_IDOK;
    if ((a_u32Type & OS_PLAT_MB_TYPEMASK) == OS_PLAT_MB_YESNO) {
        // The lock is released before Add, which takes the same non-recursive mutex itself.
        std::lock_guard<std::mutex> lock(m_mutex);
        lResult = OS_PLAT_IDNO;
        // Queued answers are used first in, first out, and with none left a yes/no box answers no.
        // Other box types consume nothing.
        if (!m_vecAnswers.empty()) {
            lResult = m_vecAnswers.front();
            m_vecAnswers.erase(m_vecAnswers.begin());
        }
    }
    Add({"box", a_u32StringId, a_u32Type, TextOf(a_szCaption), TextOf(a_szText), lResult});
    return lResult;
}

void COsPlatUiFake::WaitDialogShow(uint32_t a_u32StringId, const char *a_szCaption, const char *a_szText)
{
    Add({"wait", a_u32StringId, 0, TextOf(a_szCaption), TextOf(a_szText), 0});
}

void COsPlatUiFake::WaitDialogHide()
{
    Add({"hide", 0, 0, "", "", 0});
}

void COsPlatUiFake::WaitCursor(bool a_blOn)
{
    Add({a_blOn ? "cursor-on" : "cursor-off", 0, 0, "", "", 0});
}

int32_t COsPlatUiFake::FileOpen(const char *a_szInitial, const char *, char *a_szPath, size_t a_sizetPath)
{
    std::string szPath;
    {
        // The queue is popped under the lock, which is released before Add takes it again.
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_vecPaths.empty()) {
            szPath = m_vecPaths.front();
            m_vecPaths.erase(m_vecPaths.begin());
        }
    }
    int32_t lResult = OS_PLAT_IDCANCEL;
    if (a_szPath != nullptr && a_sizetPath > 0) {
        a_szPath[0] = '\0';
        // An empty queue, or a path that does not fit with its terminator, gives cancel; the
        // queued path is consumed either way.
        if (!szPath.empty() && szPath.size() < a_sizetPath) {
            memcpy(a_szPath, szPath.c_str(), szPath.size() + 1);
            lResult = OS_PLAT_IDOK;
        }
    }
    // The record keeps the initial folder in its text field; the filter is not recorded.
    Add({"fileopen", 0, 0, "", TextOf(a_szInitial), lResult});
    return lResult;
}

void COsPlatUiFake::QueueAnswer(int32_t a_lAnswer)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_vecAnswers.push_back(a_lAnswer);
}

void COsPlatUiFake::QueuePath(const std::string &a_szPath)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_vecPaths.push_back(a_szPath);
}

std::vector<OsPlatUiRecord> COsPlatUiFake::Records()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Returns a copy, so the caller can read it while calls keep recording.
    return m_vecRecords;
}
