/*
 * Writes one simulated library's transcript lines to an append-only file, and formats, escapes and
 * hex-encodes the values those lines carry. Open counts this library's earlier "load" lines in the
 * file to number the load, then keeps the descriptor that Line and Violation write through.
 * Without a descriptor, Line drops its text and Violation falls back to standard error.
 * SimLoadLibrary fixes the order of every load: the scenario first, since it names the transcript
 * file, then the load line, then the scenario's problems.
 */
#include "sim_transcript.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

#include "sim_scenario.h"

namespace {

const char kHexDigits[] = "0123456789abcdef";

// "<library> <digits> 0 load" at the start of a line.
bool IsLoadLine(const char *a_pszLine, const std::string &a_szLibrary)
{
    // Checking the character after the name keeps a library whose name merely starts with this
    // one's from being counted.
    if (strncmp(a_pszLine, a_szLibrary.c_str(), a_szLibrary.size()) != 0 || a_pszLine[a_szLibrary.size()] != ' ') {
        return false;
    }
    const char *pch = a_pszLine + a_szLibrary.size() + 1;
    const char *pchDigits = pch;
    while (*pch >= '0' && *pch <= '9') {
        ++pch;
    }
    // Only call 0's load line matches, and VIOLATION lines never start with the library's name, so
    // each earlier load counts once.
    return pch != pchDigits && strncmp(pch, " 0 load", 7) == 0 && (pch[7] == ' ' || pch[7] == '\n' || pch[7] == '\0');
}

uint32_t CountLoads(const std::string &a_szPath, const std::string &a_szLibrary)
{
    FILE *pfile = fopen(a_szPath.c_str(), "rb");
    if (pfile == nullptr) {
        // A file that does not exist yet means no earlier load, so this one becomes load 1.
        return 0;
    }
    uint32_t u32Loads = 0;
    char *pszLine = nullptr;
    size_t sizetLine = 0;
    // getline grows pszLine as needed, and the one buffer is freed after the loop.
    while (getline(&pszLine, &sizetLine, pfile) >= 0) {
        u32Loads += IsLoadLine(pszLine, a_szLibrary) ? 1 : 0;
    }
    free(pszLine);
    fclose(pfile);
    return u32Loads;
}

} // namespace

void CSimTranscript::Open(const std::string &a_szPath, const char *a_pszLibrary)
{
    // Reopening closes the previous descriptor first.
    Close();
    m_szLibrary = a_pszLibrary;
    m_u32Load = 1;
    if (a_szPath.empty()) {
        return;
    }
    // The count is taken before opening, and O_APPEND puts every write at the end of the file,
    // even when several processes share it.
    m_u32Load = CountLoads(a_szPath, m_szLibrary) + 1;
    m_fd = open(a_szPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (m_fd < 0) {
        // m_fd stays negative, so later lines are dropped and violations go to standard error.
        fprintf(stderr, "VIOLATION %s %u 0 cannot open the transcript %s: %s\n", a_pszLibrary,
                static_cast<unsigned>(m_u32Load), a_szPath.c_str(), strerror(errno));
    }
}

void CSimTranscript::Close()
{
    if (m_fd >= 0) {
        close(m_fd);
    }
    // Resetting to -1 makes a second Close, and any later Write, do nothing.
    m_fd = -1;
}

void CSimTranscript::Write(const std::string &a_szLine)
{
    size_t sizetDone = 0;
    while (m_fd >= 0 && sizetDone < a_szLine.size()) {
        ssize_t sizetWritten = write(m_fd, a_szLine.data() + sizetDone, a_szLine.size() - sizetDone);
        // An interrupted write is retried, and a partial one continues from where it stopped.
        if (sizetWritten < 0 && errno == EINTR) {
            continue;
        }
        if (sizetWritten <= 0) {
            // Any other error, or a write of zero bytes, drops the rest of the line.
            return;
        }
        sizetDone += static_cast<size_t>(sizetWritten);
    }
}

void CSimTranscript::Line(uint32_t a_u32Call, const std::string &a_szText)
{
    // Library "usb", load 2, call 7 and text "unload" give "usb 2 7 unload"; the text is not
    // escaped here.
    Write(SimFormat("%s %u %u ", m_szLibrary.c_str(), static_cast<unsigned>(m_u32Load),
                    static_cast<unsigned>(a_u32Call)) +
          a_szText + "\n");
}

void CSimTranscript::Violation(uint32_t a_u32Call, const std::string &a_szReason)
{
    // Reasons are escaped so that a line break inside one cannot start a new transcript line.
    std::string szLine = SimFormat("VIOLATION %s %u %u ", m_szLibrary.c_str(), static_cast<unsigned>(m_u32Load),
                                   static_cast<unsigned>(a_u32Call)) +
                         SimEscape(a_szReason) + "\n";
    if (m_fd < 0) {
        fputs(szLine.c_str(), stderr);
        return;
    }
    Write(szLine);
}

void SimLoadLibrary(CSimScenario &a_scenario, CSimTranscript &a_transcript, const char *a_pszLibrary, bool a_blProblems)
{
    std::vector<std::string> aszProblems;
    a_scenario.Load(aszProblems);
    // An empty transcript value from the scenario means no file is kept.
    a_transcript.Open(a_scenario.Text("transcript", 0, ""), a_pszLibrary);
    a_transcript.Line(0, SimFormat("load pid=%d", static_cast<int>(getpid())));
    // With a_blProblems false the loop runs over an empty vector, so the problems are read but not
    // reported.
    for (const std::string &szProblem : a_blProblems ? aszProblems : std::vector<std::string>()) {
        a_transcript.Violation(0, szProblem);
    }
}

std::string SimFormat(const char *a_pszFormat, ...)
{
    char ach[512];
    va_list args;
    va_start(args, a_pszFormat);
    // The first pass formats into the stack buffer and returns the full length needed.
    int nLength = vsnprintf(ach, sizeof(ach), a_pszFormat, args);
    va_end(args);
    if (nLength < 0) {
        return std::string();
    }
    if (static_cast<size_t>(nLength) < sizeof(ach)) {
        return std::string(ach, static_cast<size_t>(nLength));
    }
    // Longer results are formatted again at their exact size, plus one byte for vsnprintf's
    // terminator that resize then drops; a 600-character result takes 601 bytes. va_start is
    // called again because the first vsnprintf consumed the list.
    std::string sz(static_cast<size_t>(nLength) + 1, '\0');
    va_start(args, a_pszFormat);
    vsnprintf(sz.data(), sz.size(), a_pszFormat, args);
    va_end(args);
    sz.resize(static_cast<size_t>(nLength));
    return sz;
}

std::string SimEscape(const char *a_pch, size_t a_sizetLength)
{
    std::string sz;
    // Escaping only ever lengthens the text, so the input length is a lower bound.
    sz.reserve(a_sizetLength);
    for (size_t i = 0; i < a_sizetLength; ++i) {
        auto u8 = static_cast<unsigned char>(a_pch[i]);
        switch (u8) {
        case '\\':
            sz += "\\\\";
            break;
        case '\n':
            sz += "\\n";
            break;
        case '\r':
            sz += "\\r";
            break;
        case '\t':
            sz += "\\t";
            break;
        default:
            // Byte 0x01 becomes "\x01" and DEL becomes "\x7f"; bytes 0x80 and above are copied
            // unchanged.
            sz += (u8 < 0x20 || u8 == 0x7F) ? SimFormat("\\x%02x", static_cast<unsigned>(u8))
                                            : std::string(1, static_cast<char>(u8));
        }
    }
    return sz;
}

std::string SimEscape(const std::string &a_sz)
{
    return SimEscape(a_sz.data(), a_sz.size());
}

std::string SimHex(const uint8_t *a_pu8, size_t a_sizetLength)
{
    std::string sz(a_sizetLength * 2, '0');
    for (size_t i = 0; i < a_sizetLength; ++i) {
        // High nibble first: 0xA5 becomes "a5".
        sz[2 * i] = kHexDigits[a_pu8[i] >> 4];
        sz[2 * i + 1] = kHexDigits[a_pu8[i] & 0x0F];
    }
    return sz;
}
