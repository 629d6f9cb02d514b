// Time records, their 17- and 20-digit texts, sleeping, the network time,
// and the periodic timer.
#pragma once

#include <cstddef>
#include <cstdint>

#include "os_types.h"

// The current local time (a_s64Time 0) or that moment in local time.
EOSSTS OsTimeLocal(OsTimeRecord *a_ptimerecord, int64_t a_s64Time, uint64_t *a_pu64Microseconds);
// The current UTC time.
EOSSTS OsTimeSystem(OsTimeRecord *a_ptimerecord, uint64_t *a_pu64Microseconds);
// "yyyymmddhhmmssmmm"; a_lTimeSize at least 18.
EOSSTS OsTimeFormat(const OsTimeRecord *a_ptimerecord, char *a_szTime, int32_t a_lTimeSize);
// The 17 digits and three of microseconds; a_lTimeSize at least 21.
EOSSTS OsTimeFormatUs(const OsTimeRecord *a_ptimerecord, uint64_t a_u64Microseconds, char *a_szTime,
                      int32_t a_lTimeSize);

// "yyyy/mm/dd hh:mm:ss" with an optional ".mmm" into a zeroed record. On a
// bad separator the fields before it stay filled; the day of week stays 0.
EOSSTS OsTimeParse(const char *a_szTime, OsTimeRecord *a_ptimerecord);

// Seconds since 1970, UTC, or the test source's answer while one is set.
int64_t OsTimeSeconds();

// Lets tests move every "now" of the discovery code together; null restores
// the system clock. OsServicesStop clears it.
using OsTimeSecondsSource = int64_t (*)();
void OsTimeSetSecondsSource(OsTimeSecondsSource a_pfnSource);

// Sleeps a_lMilliseconds (0 yields the processor); a negative value returns
// at once. Returns a_lMilliseconds. The source file and line are the
// caller's and are not used.
int32_t OsSleep(int32_t a_lMilliseconds, const char *a_szFile = nullptr, int a_lLine = 0);

// a_ptimerecord1 minus a_ptimerecord2 in milliseconds; -1 when either is
// null, which a caller cannot tell from a real -1, so never pass null.
int64_t OsTimeCompare(const OsTimeRecord *a_ptimerecord1, const OsTimeRecord *a_ptimerecord2);

// The record read as UTC, in seconds since 1970, and back (milliseconds 0).
EOSSTS OsTimeToTimet(const OsTimeRecord *a_ptimerecord, int64_t *a_ps64Time);
EOSSTS OsTimeFromTimet(int64_t a_s64Time, OsTimeRecord *a_ptimerecord);

// The current UTC time as a time server sees it: the local clock moved by
// the offset that the system's one-shot SNTP client (ntpdig, found on PATH)
// reports for a_szServer, or for the configured server when it is null.
// The client's output goes to "gnt.txt" in the log folder, and a client
// that hangs is killed after a minute. The record is zeroed first.
// OS_STS_BADARG for a null record; OS_STS_FAIL for every other failure,
// among them no client installed and a server name that is not a host name.
EOSSTS OsTimeNetwork(OsTimeRecord *a_ptimerecord, const char *a_szServer);

class COsThread;
class COsTimeImpl;

// Non-zero ends the timer.
typedef int (*OsTimerCallback)(void *a_pvArg);

// A periodic timer: the callback runs on the timer's own thread ("Timer"),
// first one interval after Start, then one interval after the previous call
// returned. Ended by the callback, by Stop or by the object's end; it can be
// started again once IsRunning answers 1. Never delete a timer from its own
// callback.
class COsTime {
public:
    COsTime();
    // Waits for the timer's thread to end.
    ~COsTime();
    COsTime(const COsTime &) = delete;
    COsTime &operator=(const COsTime &) = delete;

    // OS_STS_FAIL for an interval of 0 or less, a null callback, or a timer
    // that still runs.
    EOSSTS Start(int32_t a_lInterval, OsTimerCallback a_oscallbackTimer, void *a_pvArg);
    // Asks the timer to end and returns at once; from any thread.
    EOSSTS Stop();
    OsTimerCallback GetCallback();
    void *GetArgument();
    // 2 while the timer's thread runs, else 1.
    int32_t IsRunning();

private:
    friend uint32_t OsTimerProcStart(COsThread *a_posthread);
    COsTimeImpl *m_postimeimpl;
};

// The timer's thread procedure; the thread's user pointer is the COsTime.
uint32_t OsTimerProcStart(COsThread *a_posthread);
