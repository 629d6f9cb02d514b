/*
 * Serves console input from one process-wide read-ahead buffer under a mutex. A peek tops the
 * buffer up with whatever the terminal has ready without consuming it. A line read drains the
 * buffer first and refills it with blocking reads, and flush and reset empty it. The output side
 * keeps a simulated Windows-style attribute in an atomic. Each change is rendered as ANSI escape
 * sequences on standard error only when that is a terminal, a fact cached until the next reset,
 * and every set is reported to an optional hook.
 */
#include "console.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

namespace {

constexpr size_t CONSOLE_READAHEAD = 4096;

// Pending bytes are ach[sizetStart, sizetEnd). Start never exceeds end, end never exceeds
// CONSOLE_READAHEAD, and every access holds mutex.
struct ConsoleReadAhead {
    std::mutex mutex;
    char ach[CONSOLE_READAHEAD];
    size_t sizetStart;
    size_t sizetEnd;
};

ConsoleReadAhead &ReadAhead()
{
    // Zero-initialised, so the buffer starts empty.
    static ConsoleReadAhead s_readahead{};
    return s_readahead;
}

// Moves what is left to the front so that a read can fill the rest.
void Compact(ConsoleReadAhead &a_readahead)
{
    // Example: start 10 and end 30 move 20 bytes to the front, leaving start 0 and end 20.
    size_t sizetLeft = a_readahead.sizetEnd - a_readahead.sizetStart;
    memmove(a_readahead.ach, a_readahead.ach + a_readahead.sizetStart, sizetLeft);
    a_readahead.sizetStart = 0;
    a_readahead.sizetEnd = sizetLeft;
}

// Takes whatever the terminal has ready. Non-canonical mode makes keys of
// an unfinished line readable; the caller's mode is put back at once.
void FillFromTerminal(ConsoleReadAhead &a_readahead)
{
    termios termiosOld;
    if (tcgetattr(STDIN_FILENO, &termiosOld) != 0) {
        return;
    }
    termios termiosRaw = termiosOld;
    // With VMIN and VTIME at 0, a read returns what is there at once instead of waiting for a
    // whole line.
    termiosRaw.c_lflag &= ~static_cast<tcflag_t>(ICANON);
    termiosRaw.c_cc[VMIN] = 0;
    termiosRaw.c_cc[VTIME] = 0;
    // If the mode cannot be read or changed, the buffer stays as it was.
    if (tcsetattr(STDIN_FILENO, TCSANOW, &termiosRaw) != 0) {
        return;
    }
    Compact(a_readahead);
    while (a_readahead.sizetEnd < CONSOLE_READAHEAD) {
        pollfd pollfdIn = {STDIN_FILENO, POLLIN, 0};
        // A zero-time-out poll stops at the first moment nothing is ready, so the look never
        // waits.
        if (poll(&pollfdIn, 1, 0) <= 0 || (pollfdIn.revents & POLLIN) == 0) {
            break;
        }
        ssize_t sRead =
            read(STDIN_FILENO, a_readahead.ach + a_readahead.sizetEnd, CONSOLE_READAHEAD - a_readahead.sizetEnd);
        if (sRead <= 0) {
            break;
        }
        a_readahead.sizetEnd += static_cast<size_t>(sRead);
    }
    tcsetattr(STDIN_FILENO, TCSANOW, &termiosOld);
}

// Refills an empty buffer with one blocking read; false at the end of input.
bool Refill(ConsoleReadAhead &a_readahead)
{
    // Only called on an empty buffer, so resetting the indices drops nothing. The read blocks in
    // the caller's terminal mode.
    a_readahead.sizetStart = 0;
    a_readahead.sizetEnd = 0;
    ssize_t sRead;
    do {
        sRead = read(STDIN_FILENO, a_readahead.ach, CONSOLE_READAHEAD);
    } while (sRead < 0 && errno == EINTR);
    if (sRead <= 0) {
        return false;
    }
    a_readahead.sizetEnd = static_cast<size_t>(sRead);
    return true;
}

enum ETERMINAL : int { TERMINAL_UNKNOWN = -1, TERMINAL_NO = 0, TERMINAL_YES = 1 };

std::atomic<int> s_lTerminal{TERMINAL_UNKNOWN};
std::atomic<uint8_t> s_u8Attribute{OS_PLATCONSOLE_STARTATTRIBUTE};
std::atomic<OsPlatConsoleAttributeHook> s_pfnattributehook{nullptr};

bool StderrIsTerminal()
{
    // If two first callers race, both only store the same answer.
    int lTerminal = s_lTerminal.load();
    if (lTerminal == TERMINAL_UNKNOWN) {
        lTerminal = isatty(STDERR_FILENO) ? TERMINAL_YES : TERMINAL_NO;
        s_lTerminal.store(lTerminal);
    }
    return lTerminal == TERMINAL_YES;
}

// Windows numbers red 4 and blue 1, ANSI red 1 and blue 4.
unsigned AnsiColour(unsigned a_uWindows)
{
    // Swaps bits 0 and 2 and keeps green. Example: Windows 6 (red and green) gives ANSI 3, and 4
    // gives 1.
    return (a_uWindows & 0x2) | ((a_uWindows & 0x1) << 2) | ((a_uWindows & 0x4) >> 2);
}

void Emit(const char *a_szSequence)
{
    if (StderrIsTerminal()) {
        fputs(a_szSequence, stderr);
    }
}

void Changed(uint8_t a_u8Attribute)
{
    // The hook is read once, so the call uses the pointer seen at that moment.
    OsPlatConsoleAttributeHook pfnhook = s_pfnattributehook.load();
    if (pfnhook != nullptr) {
        pfnhook(a_u8Attribute);
    }
}

} // namespace

int64_t OsPlatConsolePeek(char *a_pchDst, size_t a_sizetMax)
{
    // Checked before the lock: without a terminal nothing is read ahead.
    if (!isatty(STDIN_FILENO)) {
        return -1;
    }
    ConsoleReadAhead &readahead = ReadAhead();
    std::lock_guard<std::mutex> lock(readahead.mutex);
    FillFromTerminal(readahead);
    size_t sizetPending = readahead.sizetEnd - readahead.sizetStart;
    // Start is not advanced, so the bytes remain for the next line read.
    size_t sizetCopy = sizetPending < a_sizetMax ? sizetPending : a_sizetMax;
    memcpy(a_pchDst, readahead.ach + readahead.sizetStart, sizetCopy);
    return static_cast<int64_t>(sizetCopy);
}

void OsPlatConsoleFlush()
{
    ConsoleReadAhead &readahead = ReadAhead();
    std::lock_guard<std::mutex> lock(readahead.mutex);
    // Drops the kernel's unread input as well, so no key typed before the flush is read later.
    tcflush(STDIN_FILENO, TCIFLUSH);
    readahead.sizetStart = 0;
    readahead.sizetEnd = 0;
}

int64_t OsPlatConsoleReadLine(char *a_szDst, size_t a_sizetDst)
{
    ConsoleReadAhead &readahead = ReadAhead();
    std::lock_guard<std::mutex> lock(readahead.mutex);
    size_t sizetLen = 0;
    bool blEnd = false;
    // One byte is always kept for the terminator. Example: size 4 with "hello\n" pending returns
    // "hel" and 3, leaving "lo\n".
    while (sizetLen + 1 < a_sizetDst) {
        if (readahead.sizetStart == readahead.sizetEnd && !Refill(readahead)) {
            blEnd = true;
            break;
        }
        char ch = readahead.ach[readahead.sizetStart++];
        a_szDst[sizetLen++] = ch;
        if (ch == '\n') {
            break;
        }
    }
    a_szDst[sizetLen] = '\0';
    // A last line without a line end still returns its count; -1 comes only when input ended
    // before any byte.
    return blEnd && sizetLen == 0 ? -1 : static_cast<int64_t>(sizetLen);
}

void OsPlatConsoleReset()
{
    ConsoleReadAhead &readahead = ReadAhead();
    std::lock_guard<std::mutex> lock(readahead.mutex);
    readahead.sizetStart = 0;
    readahead.sizetEnd = 0;
    s_u8Attribute.store(OS_PLATCONSOLE_STARTATTRIBUTE);
    // The next write decides anew whether standard error is a terminal.
    s_lTerminal.store(TERMINAL_UNKNOWN);
}

uint8_t OsPlatConsoleGetAttribute()
{
    return s_u8Attribute.load();
}

void OsPlatConsoleSetAttribute(uint8_t a_u8Attribute)
{
    // The exchange hands back the previous attribute, so each nibble is compared with what was
    // last set.
    uint8_t u8Old = s_u8Attribute.exchange(a_u8Attribute);
    char szSequence[16];
    if ((u8Old & 0x0F) != (a_u8Attribute & 0x0F)) {
        // Example: 0x0C (intense red) gives 90 + 1, ESC[91m.
        unsigned uBase = (a_u8Attribute & 0x08) != 0 ? 90 : 30;
        snprintf(szSequence, sizeof(szSequence), "\033[%um", uBase + AnsiColour(a_u8Attribute & 0x07));
        Emit(szSequence);
    }
    if ((u8Old & 0xF0) != (a_u8Attribute & 0xF0)) {
        // Example: a background nibble of 1 (blue) gives 40 + 4, ESC[44m.
        unsigned uBase = (a_u8Attribute & 0x80) != 0 ? 100 : 40;
        snprintf(szSequence, sizeof(szSequence), "\033[%um", uBase + AnsiColour((a_u8Attribute >> 4) & 0x07));
        Emit(szSequence);
    }
    // The hook sees every set, even one that emitted nothing.
    Changed(a_u8Attribute);
}

void OsPlatConsoleRestoreAttribute()
{
    s_u8Attribute.store(OS_PLATCONSOLE_STARTATTRIBUTE);
    // SGR 0 brings back the terminal's own colours rather than a fixed pair.
    Emit("\033[0m");
    Changed(OS_PLATCONSOLE_STARTATTRIBUTE);
}

void OsPlatConsoleWriteError(const char *a_pchText, size_t a_sizetText)
{
    // Called for its side effect, so the terminal check is made at the first write after a reset.
    StderrIsTerminal();
    fwrite(a_pchText, 1, a_sizetText, stderr);
    fflush(stderr);
}

void OsPlatConsoleWriteOutput(const char *a_pchText, size_t a_sizetText)
{
    fwrite(a_pchText, 1, a_sizetText, stdout);
    fflush(stdout);
}

void OsPlatConsoleSetAttributeHook(OsPlatConsoleAttributeHook a_pfnhook)
{
    s_pfnattributehook.store(a_pfnhook);
}
