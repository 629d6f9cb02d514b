// Time records, their 17- and 20-digit texts, and sleeping.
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

// Seconds since 1970, UTC.
int64_t OsTimeSeconds();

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
