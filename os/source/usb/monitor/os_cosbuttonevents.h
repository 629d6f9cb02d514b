// The scanner service's events files: one JSON object per scanner in the
// lists folder, replaced whole, that tells the service's clients that a
// panel button was pressed or that button monitoring runs. Beside them the
// process's record of presses, so that each press starts its program once
// however many readers see it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "os_types.h"

// What an event line says; null texts count as empty.
struct OsButtonEvent {
    int64_t s64Time;
    const char *pszUserName;
    const char *pszOwner;
    const char *pszProgram;
    const char *pszPcid;
    const char *pszSource;
    const char *pszEvent;
    uint32_t u32EventSeqNum;
};

// The lines, every value escaped and the text as long as its parts need.
std::string OsButtonEventsLine(const OsButtonEvent &a_osbuttonevent);
std::string OsButtonEventsMarker(int64_t a_s64Time, const char *a_szUserName);

// Replaces "<folder>.events" of the service's lists folder with the line,
// mode 0644 under the byte-0 lock (a_lTimeout ms), its path in a_szPath.
// The folder must be a plain name (else OS_STS_BADARG). With a_blExisting
// nothing is written, and OS_STS_FILENOTFOUND answered, while the lists
// folder does not exist yet. Else the write's status.
EOSSTS OsButtonEventsWrite(const char *a_szFolder, const char *a_szLine, int32_t a_lTimeout, bool a_blExisting,
                           char *a_szPath, size_t a_sizetPath);

// The observer of a press records it before it writes the line; readers of
// the events files then leave a recorded press alone. Only the latest
// presses are kept.
void OsButtonEventsRecordPress(const char *a_szFolder, const char *a_szButton, int64_t a_s64Time);
bool OsButtonEventsPressRecorded(const char *a_szFolder, const char *a_szButton, int64_t a_s64Time);
void OsButtonEventsResetPresses();
