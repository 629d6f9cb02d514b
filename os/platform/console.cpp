#include "console.h"

#include <cerrno>
#include <cstring>
#include <mutex>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

namespace {

constexpr size_t CONSOLE_READAHEAD = 4096;

struct ConsoleReadAhead {
    std::mutex mutex;
    char ach[CONSOLE_READAHEAD];
    size_t sizetStart;
    size_t sizetEnd;
};

ConsoleReadAhead &ReadAhead()
{
    static ConsoleReadAhead s_readahead{};
    return s_readahead;
}

// Moves what is left to the front so that a read can fill the rest.
void Compact(ConsoleReadAhead &a_readahead)
{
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
    termiosRaw.c_lflag &= ~static_cast<tcflag_t>(ICANON);
    termiosRaw.c_cc[VMIN] = 0;
    termiosRaw.c_cc[VTIME] = 0;
    if (tcsetattr(STDIN_FILENO, TCSANOW, &termiosRaw) != 0) {
        return;
    }
    Compact(a_readahead);
    while (a_readahead.sizetEnd < CONSOLE_READAHEAD) {
        pollfd pollfdIn = {STDIN_FILENO, POLLIN, 0};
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

} // namespace

int64_t OsPlatConsolePeek(char *a_pchDst, size_t a_sizetMax)
{
    if (!isatty(STDIN_FILENO)) {
        return -1;
    }
    ConsoleReadAhead &readahead = ReadAhead();
    std::lock_guard<std::mutex> lock(readahead.mutex);
    FillFromTerminal(readahead);
    size_t sizetPending = readahead.sizetEnd - readahead.sizetStart;
    size_t sizetCopy = sizetPending < a_sizetMax ? sizetPending : a_sizetMax;
    memcpy(a_pchDst, readahead.ach + readahead.sizetStart, sizetCopy);
    return static_cast<int64_t>(sizetCopy);
}

void OsPlatConsoleFlush()
{
    ConsoleReadAhead &readahead = ReadAhead();
    std::lock_guard<std::mutex> lock(readahead.mutex);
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
    return blEnd && sizetLen == 0 ? -1 : static_cast<int64_t>(sizetLen);
}

void OsPlatConsoleReset()
{
    ConsoleReadAhead &readahead = ReadAhead();
    std::lock_guard<std::mutex> lock(readahead.mutex);
    readahead.sizetStart = 0;
    readahead.sizetEnd = 0;
}
