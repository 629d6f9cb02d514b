// Stand-in for the system's GUID source: random bytes from the kernel.
#pragma once

#include <cstddef>

#include "os_types.h"

// Fills a_pvDst with a_sizetDst random bytes: OS_STS_SUCCESS, or the status
// of the failure with the last error set.
EOSSTS OsPlatRandomBytes(void *a_pvDst, size_t a_sizetDst);
