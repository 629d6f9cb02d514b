// The scanner service's reader of its own events files: a fresh press in
// one starts the pressed button's program through the one launcher, once,
// and only a program that the same model's trusted buttons file names.
#pragma once

#include <cstdint>
#include <string>

#include "changenotify.h"
#include "cryptprov.h"

// What the reader takes of an events file.
struct OsMonitorEventsPress {
    std::string szProgram; // unescaped
    std::string szEvent;   // the button number as written
    int64_t s64Time = 0;   // "timestamp"; 0 when missing or no number
};

// False for a text that is no JSON object or whose "program" is missing,
// empty, not a string, badly escaped or 512 characters or more.
bool OsMonitorEventsPressRead(const char *a_szText, OsMonitorEventsPress *a_posmonitoreventspress);

// The content of the buttons text's button numbered a_szEvent whose
// "<program>" is exactly a_szProgram (separators as '/'); empty when none
// is: another button's arguments would start it as that button.
std::string OsMonitorEventsButton(const char *a_szButtons, const char *a_szProgram, const char *a_szEvent);

// An events file as the worker last acted on it.
struct OsMonitorEventsSeen {
    OsPlatFileStamp stamp;
    uint8_t au8Digest[OS_PLAT_SHA256_BYTES];
};

class COsMonitorImpl;

// Takes the fresh events files there are as acted on: their presses came
// before the worker ran.
void OsMonitorEventsSeed(COsMonitorImpl *a_posmonitorimpl);
