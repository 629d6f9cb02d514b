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
