// Stand-in for console input. A terminal cannot show pending keys without
// handing them over, so a look reads them into a process-wide read-ahead
// buffer, and every line read takes from that buffer first. All console
// input of the library must come through here, or keys a look took are lost.
//
// Also the stand-in for the console's text attribute: a process-wide
// simulated attribute in Windows' bits (foreground 1 blue, 2 green, 4 red,
// 8 intensity; background the same shifted by 4). When standard error is a
// terminal (decided at the first write after a reset) each change is
// rendered there as ANSI sequences; otherwise only the text is written.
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

// Empties the read-ahead buffer and puts the attribute back to the start,
// without writing anything; for the services' stop.
void OsPlatConsoleReset();

// A terminal's colours cannot be read: the attribute starts as grey on black.
constexpr uint8_t OS_PLATCONSOLE_STARTATTRIBUTE = 0x07;

uint8_t OsPlatConsoleGetAttribute();
// Sets the attribute and renders only what changed: a foreground change as
// 30-37 (90-97 with intensity), a background change as 40-47, so that the
// terminal's own background stays until a background is set.
void OsPlatConsoleSetAttribute(uint8_t a_u8Attribute);
// Back to the starting attribute, rendered as the terminal's own default.
void OsPlatConsoleRestoreAttribute();

// Writes text to standard error, through the stdio stream the console user
// interface writes to, so that their lines keep their order.
void OsPlatConsoleWriteError(const char *a_pchText, size_t a_sizetText);
// Writes text to standard output and flushes it.
void OsPlatConsoleWriteOutput(const char *a_pchText, size_t a_sizetText);

// For tests: called with every attribute set or restored; null removes it.
typedef void (*OsPlatConsoleAttributeHook)(uint8_t a_u8Attribute);
void OsPlatConsoleSetAttributeHook(OsPlatConsoleAttributeHook a_pfnhook);
