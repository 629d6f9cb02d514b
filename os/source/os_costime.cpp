/*
 * Converts between the system clock, broken-down OsTimeRecord values, fixed-width digit text and
 * seconds since 1970. The current-time readers take one clock_gettime sample and split it into
 * calendar fields, whole milliseconds and a separate microsecond remainder. The formatters zero
 * and size-check the caller's buffer before printing the fields, and the parser reads
 * slash-and-colon text back into a record. Comparison and the time_t conversions go through struct
 * tm and timegm, so records are read as UTC there. No state is shared between calls.
 */
#include "os_costime.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sched.h>

#include "os_coslog.h"

namespace {

// Buffer sizes for the 17- and 20-digit texts, each counting the terminating NUL: 17 + 1 = 18 and
// 20 + 1 = 21.
constexpr int32_t L_TIMESIZE17 = 18;
constexpr int32_t L_TIMESIZE20 = 21;
// Accepted parse lengths: "yyyy/mm/dd hh:mm:ss" is 19 characters, and the ".mmm" suffix adds 4,
// making 23.
constexpr size_t SIZET_PARSESHORT = 19;
constexpr size_t SIZET_PARSELONG = 23;

// struct tm counts years from 1900 and months from 0, so both are shifted to calendar values;
// tm_wday (0 for Sunday) is kept as the day of week. Callers pass 0 milliseconds when their source
// has no sub-second part.
void RecordFromTm(const struct tm *a_ptm, uint16_t a_u16Milliseconds, OsTimeRecord *a_ptimerecord)
{
    a_ptimerecord->u16Year = static_cast<uint16_t>(a_ptm->tm_year + 1900);
    a_ptimerecord->u16Month = static_cast<uint16_t>(a_ptm->tm_mon + 1);
    a_ptimerecord->u16DayOfWeek = static_cast<uint16_t>(a_ptm->tm_wday);
    a_ptimerecord->u16Day = static_cast<uint16_t>(a_ptm->tm_mday);
    a_ptimerecord->u16Hour = static_cast<uint16_t>(a_ptm->tm_hour);
    a_ptimerecord->u16Minute = static_cast<uint16_t>(a_ptm->tm_min);
    a_ptimerecord->u16Second = static_cast<uint16_t>(a_ptm->tm_sec);
    a_ptimerecord->u16Milliseconds = a_u16Milliseconds;
}

// Builds the struct tm that timegm reads: the day of week and the milliseconds are dropped, and
// zero initialisation leaves tm_isdst and every other field at 0.
struct tm TmFromRecord(const OsTimeRecord *a_ptimerecord)
{
    struct tm tmRecord = {};
    tmRecord.tm_year = a_ptimerecord->u16Year - 1900;
    tmRecord.tm_mon = a_ptimerecord->u16Month - 1;
    tmRecord.tm_mday = a_ptimerecord->u16Day;
    tmRecord.tm_hour = a_ptimerecord->u16Hour;
    tmRecord.tm_min = a_ptimerecord->u16Minute;
    tmRecord.tm_sec = a_ptimerecord->u16Second;
    return tmRecord;
}

// The current time split the way a Windows file time is: whole seconds,
// milliseconds, and the microseconds within the millisecond.
struct timespec Now()
{
    struct timespec timespecNow = {};
    clock_gettime(CLOCK_REALTIME, &timespecNow);
    return timespecNow;
}

// Whole milliseconds within the second. For tv_nsec 123456789 this gives 123, which fits uint16_t
// because tv_nsec stays below 1000000000.
uint16_t MillisecondsOf(const struct timespec *a_ptimespec)
{
    return static_cast<uint16_t>(a_ptimespec->tv_nsec / 1000000);
}

// Microseconds left over inside the millisecond. tv_nsec 123456789 is 123456 microseconds, of
// which 456 is returned, so this and MillisecondsOf together rebuild the sub-second part.
uint64_t MicrosecondsOf(const struct timespec *a_ptimespec)
{
    return static_cast<uint64_t>((a_ptimespec->tv_nsec / 1000) % 1000);
}

// Leaves the buffer zeroed and answers whether it can hold a_lNeeded.
bool PrepareTimeBuffer(char *a_szTime, int32_t a_lTimeSize, int32_t a_lNeeded, const char *a_szTooSmall)
{
    if (a_szTime == nullptr) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "a_szTime is null...");
        return false;
    }
    if (a_lTimeSize > 0) {
        memset(a_szTime, 0, static_cast<size_t>(a_lTimeSize));
    }
    if (a_lTimeSize < a_lNeeded) {
        OS_LOG(OS_LOGLEVEL_ASSERT, a_szTooSmall, a_lTimeSize);
        return false;
    }
    return true;
}

// The decimal number of a_sizetDigits characters at a_szTime.
uint16_t ParseField(const char *a_szTime, size_t a_sizetDigits)
{
    // The digits are copied into a zeroed local so that strtol reads only this field, whatever
    // follows it. Every caller in this file passes at most 4 digits, which leaves room for the NUL
    // in the 8 bytes.
    char szField[8] = {};
    memcpy(szField, a_szTime, a_sizetDigits);
    return static_cast<uint16_t>(strtol(szField, nullptr, 10));
}

} // namespace

EOSSTS OsTimeLocal(OsTimeRecord *a_ptimerecord, int64_t a_s64Time, uint64_t *a_pu64Microseconds)
{
    if (a_ptimerecord == nullptr) {
        OS_LOG(OS_LOGLEVEL_ERROR, "a_ptimerecord is NULL...");
        return OS_STS_BADARG;
    }
    struct tm tmLocal;
    // A nonzero a_s64Time is converted as given. It has no sub-second part, so the milliseconds
    // and the microsecond output are both 0.
    if (a_s64Time != 0) {
        time_t timeGiven = static_cast<time_t>(a_s64Time);
        if (localtime_r(&timeGiven, &tmLocal) == nullptr) {
            OS_LOG(OS_LOGLEVEL_ERROR, "localtime failed...");
            return OS_STS_FAIL;
        }
        RecordFromTm(&tmLocal, 0, a_ptimerecord);
        if (a_pu64Microseconds != nullptr) {
            *a_pu64Microseconds = 0;
        }
        return OS_STS_SUCCESS;
    }
    // Zero selects the current clock. The seconds go through localtime_r, while the milliseconds
    // and microseconds come from the same timespec sample, so every field describes one instant.
    struct timespec timespecNow = Now();
    localtime_r(&timespecNow.tv_sec, &tmLocal);
    RecordFromTm(&tmLocal, MillisecondsOf(&timespecNow), a_ptimerecord);
    if (a_pu64Microseconds != nullptr) {
        *a_pu64Microseconds = MicrosecondsOf(&timespecNow);
    }
    return OS_STS_SUCCESS;
}

// Same split as the current-time path of OsTimeLocal, except that the seconds are broken down with
// gmtime_r, which gives UTC fields.
EOSSTS OsTimeSystem(OsTimeRecord *a_ptimerecord, uint64_t *a_pu64Microseconds)
{
    if (a_ptimerecord == nullptr) {
        OS_LOG(OS_LOGLEVEL_ERROR, "a_ptimerecord is NULL...");
        return OS_STS_BADARG;
    }
    struct timespec timespecNow = Now();
    struct tm tmUtc;
    gmtime_r(&timespecNow.tv_sec, &tmUtc);
    RecordFromTm(&tmUtc, MillisecondsOf(&timespecNow), a_ptimerecord);
    if (a_pu64Microseconds != nullptr) {
        *a_pu64Microseconds = MicrosecondsOf(&timespecNow);
    }
    return OS_STS_SUCCESS;
}

EOSSTS OsTimeFormat(const OsTimeRecord *a_ptimerecord, char *a_szTime, int32_t a_lTimeSize)
{
    // The buffer is checked and zeroed before the record is, so a null record with a valid buffer
    // still leaves an empty string behind.
    if (!PrepareTimeBuffer(a_szTime, a_lTimeSize, L_TIMESIZE17, "a_lTimeSize must be at least 18...%d")) {
        return OS_STS_FAIL;
    }
    if (a_ptimerecord == nullptr) {
        OS_LOG(OS_LOGLEVEL_ERROR, "a_ptimerecord is NULL...");
        return OS_STS_BADARG;
    }
    // The %.4d and %.2d precisions pad with leading zeros, giving fixed widths: the year takes 4
    // digits, month to second take 2 each and milliseconds take 3, 17 digits in all. The buffer
    // was already checked to hold at least 18 bytes.
    snprintf(a_szTime, static_cast<size_t>(a_lTimeSize), "%.4d%.2d%.2d%.2d%.2d%.2d%.3d", a_ptimerecord->u16Year,
             a_ptimerecord->u16Month, a_ptimerecord->u16Day, a_ptimerecord->u16Hour, a_ptimerecord->u16Minute,
             a_ptimerecord->u16Second, a_ptimerecord->u16Milliseconds);
    return OS_STS_SUCCESS;
}

EOSSTS OsTimeFormatUs(const OsTimeRecord *a_ptimerecord, uint64_t a_u64Microseconds, char *a_szTime,
                      int32_t a_lTimeSize)
{
    if (!PrepareTimeBuffer(a_szTime, a_lTimeSize, L_TIMESIZE20, "a_lTimeSize must be at least 21...%d")) {
        return OS_STS_FAIL;
    }
    if (a_ptimerecord == nullptr) {
        OS_LOG(OS_LOGLEVEL_ERROR, "a_ptimerecord is NULL...");
        return OS_STS_BADARG;
    }
    // The same 17 digits followed by the microseconds as three zero-padded digits (456 prints as
    // "456", 7 as "007"). That is 20 characters plus the NUL, which matches the 21-byte minimum;
    // the value is cast to int for %03d.
    snprintf(a_szTime, static_cast<size_t>(a_lTimeSize), "%.4d%.2d%.2d%.2d%.2d%.2d%.3d%03d",
             a_ptimerecord->u16Year, a_ptimerecord->u16Month, a_ptimerecord->u16Day, a_ptimerecord->u16Hour,
             a_ptimerecord->u16Minute, a_ptimerecord->u16Second, a_ptimerecord->u16Milliseconds,
             static_cast<int>(a_u64Microseconds));
    return OS_STS_SUCCESS;
}

EOSSTS OsTimeParse(const char *a_szTime, OsTimeRecord *a_ptimerecord)
{
    if (a_szTime == nullptr || a_ptimerecord == nullptr) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "a_szTime or a_ptimerecord are null...");
        return OS_STS_FAIL;
    }
    *a_ptimerecord = {};
    // Any length other than 19 or 23 is rejected before a field is read. strlen is reached only
    // after the null checks above.
    size_t sizetTime = strlen(a_szTime);
    if (sizetTime != SIZET_PARSESHORT && sizetTime != SIZET_PARSELONG) {
        OS_LOG(OS_LOGLEVEL_ERROR, "a_lTimeSize not proper length...<%s> %ld", a_szTime, static_cast<long>(sizetTime));
        return OS_STS_FAIL;
    }
    // Each field, then the separator that must follow it.
    struct Field {
        uint16_t *pu16Value;
        size_t sizetAt;
        size_t sizetDigits;
        char chAfter;
    };
    // Offsets follow "yyyy/mm/dd hh:mm:ss.mmm": year at 0 with '/' at 4, month at 5, day at 8 with
    // ' ' at 10, hour at 11, minute at 14, second at 17 with '.' at 19, and milliseconds at 20.
    const Field afield[] = {
        {&a_ptimerecord->u16Year, 0, 4, '/'},      {&a_ptimerecord->u16Month, 5, 2, '/'},
        {&a_ptimerecord->u16Day, 8, 2, ' '},       {&a_ptimerecord->u16Hour, 11, 2, ':'},
        {&a_ptimerecord->u16Minute, 14, 2, ':'},   {&a_ptimerecord->u16Second, 17, 2, '.'},
        {&a_ptimerecord->u16Milliseconds, 20, 3, '\0'},
    };
    for (const Field &field : afield) {
        // In the 19-character form the milliseconds field would start at 20, past the end, so the
        // loop stops there and u16Milliseconds keeps the 0 from the reset above.
        if (field.sizetAt >= sizetTime) {
            break;
        }
        *field.pu16Value = ParseField(a_szTime + field.sizetAt, field.sizetDigits);
        size_t sizetSeparator = field.sizetAt + field.sizetDigits;
        // A separator is checked only when it lies inside the string. In the 19-character form the
        // '.' after the seconds would sit at 19 and is not checked, and the '\0' listed after the
        // milliseconds, at 23, is never compared.
        if (sizetSeparator < sizetTime && a_szTime[sizetSeparator] != field.chAfter) {
            OS_LOG(OS_LOGLEVEL_ERROR, "a_lTimeSize not format...<%s>", a_szTime);
            return OS_STS_FAIL;
        }
    }
    return OS_STS_SUCCESS;
}

// Whole seconds from time(nullptr), with no sub-second part.
int64_t OsTimeSeconds()
{
    return static_cast<int64_t>(time(nullptr));
}

int32_t OsSleep(int32_t a_lMilliseconds, const char *, int)
{
    if (a_lMilliseconds < 0) {
        return a_lMilliseconds;
    }
    if (a_lMilliseconds == 0) {
        sched_yield();
        return a_lMilliseconds;
    }
    // Splits the delay into whole seconds and nanoseconds: 1500 ms becomes {1, 500000000}, which
    // keeps tv_nsec below one second as nanosleep requires.
    struct timespec timespecLeft = {a_lMilliseconds / 1000, static_cast<long>(a_lMilliseconds % 1000) * 1000000};
    // When a signal interrupts it, nanosleep writes the unslept remainder into the same timespec,
    // so the loop resumes with only what is left; any other error ends the sleep early. Either way
    // the requested time is returned.
    while (nanosleep(&timespecLeft, &timespecLeft) != 0 && errno == EINTR) {
    }
    return a_lMilliseconds;
}

int64_t OsTimeCompare(const OsTimeRecord *a_ptimerecord1, const OsTimeRecord *a_ptimerecord2)
{
    if (a_ptimerecord1 == nullptr || a_ptimerecord2 == nullptr) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "argument is null...");
        return -1;
    }
    const OsTimeRecord &tr1 = *a_ptimerecord1;
    const OsTimeRecord &tr2 = *a_ptimerecord2;
    // The millisecond difference may be negative; it is added to the seconds difference times
    // 1000, which borrows across the second. On one day, 10:00:01.200 minus 09:59:59.900 gives
    // 3600 - 3540 - 58 = 2 seconds and -700 ms, so 2000 - 700 = 1300.
    int64_t s64Milliseconds = static_cast<int64_t>(tr1.u16Milliseconds) - tr2.u16Milliseconds;
    // On the same calendar day the result comes from the time fields alone, without timegm.
    if (tr1.u16Year == tr2.u16Year && tr1.u16Month == tr2.u16Month && tr1.u16Day == tr2.u16Day) {
        int64_t s64Seconds = (static_cast<int64_t>(tr1.u16Hour) - tr2.u16Hour) * 3600 +
                             (static_cast<int64_t>(tr1.u16Minute) - tr2.u16Minute) * 60 +
                             (static_cast<int64_t>(tr1.u16Second) - tr2.u16Second);
        return s64Seconds * 1000 + s64Milliseconds;
    }
    // Records on different days go through timegm, which reads both as UTC, so no daylight-saving
    // shift enters the difference.
    struct tm tm1 = TmFromRecord(&tr1);
    struct tm tm2 = TmFromRecord(&tr2);
    int64_t s64Seconds = static_cast<int64_t>(timegm(&tm1)) - static_cast<int64_t>(timegm(&tm2));
    return s64Seconds * 1000 + s64Milliseconds;
}

EOSSTS OsTimeToTimet(const OsTimeRecord *a_ptimerecord, int64_t *a_ps64Time)
{
    if (a_ptimerecord == nullptr || a_ps64Time == nullptr) {
        OS_LOG(OS_LOGLEVEL_ERROR, "a_ptimerecord or a_ptimet are NULL...");
        return OS_STS_BADARG;
    }
    struct tm tmRecord = TmFromRecord(a_ptimerecord);
    // timegm returns -1 both on failure and for one second before 1970. errno is therefore cleared
    // first, and -1 counts as failure only when errno was set.
    errno = 0;
    time_t timeRecord = timegm(&tmRecord);
    if (timeRecord == static_cast<time_t>(-1) && errno != 0) {
        return OS_STS_FAIL;
    }
    *a_ps64Time = static_cast<int64_t>(timeRecord);
    return OS_STS_SUCCESS;
}

EOSSTS OsTimeFromTimet(int64_t a_s64Time, OsTimeRecord *a_ptimerecord)
{
    if (a_ptimerecord == nullptr) {
        OS_LOG(OS_LOGLEVEL_ERROR, "a_ptimerecord is NULL...");
        return OS_STS_BADARG;
    }
    time_t timeGiven = static_cast<time_t>(a_s64Time);
    struct tm tmUtc;
    // gmtime_r returns null when it cannot convert the value; the record is then left as it was.
    if (gmtime_r(&timeGiven, &tmUtc) == nullptr) {
        return OS_STS_FAIL;
    }
    RecordFromTm(&tmUtc, 0, a_ptimerecord);
    return OS_STS_SUCCESS;
}
