// Windows' per-thread "last error", kept by the library as its own
// thread-local value, and the one place where errno becomes an EOSSTS.
#pragma once

#include <cstdint>

#include "os_types.h"

uint32_t OsPlatGetLastError();
void OsPlatSetLastError(uint32_t a_u32Error);

// Stores a_lErrno as the thread's last error and answers the matching status.
EOSSTS OsPlatStsFromErrno(int a_lErrno);
