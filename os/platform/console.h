// Stand-in for console input. A terminal cannot show pending keys without
// handing them over, so a look reads them into a process-wide read-ahead
// buffer, and every line read takes from that buffer first. All console
// input of the library must come through here, or keys a look took are lost.
#pragma once

#include <cstddef>
#include <cstdint>

// Copies up to a_sizetMax pending bytes without removing them: what the
// read-ahead buffer holds and whatever the terminal has ready, never
// waiting. -1 when standard input is not a terminal.
int64_t OsPlatConsolePeek(char *a_pchDst, size_t a_sizetMax);

// Discards the terminal's pending input and the read-ahead buffer.
void OsPlatConsoleFlush();

// One line, line end kept, of at most a_sizetDst - 1 bytes (the rest stays
// for the next read), terminated; a_sizetDst is at least 1. The count of bytes, or -1 at the end of
// input or on a read error with nothing read.
int64_t OsPlatConsoleReadLine(char *a_szDst, size_t a_sizetDst);

// Empties the read-ahead buffer; for the services' stop.
void OsPlatConsoleReset();
