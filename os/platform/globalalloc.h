// Stand-in for the global-heap family. The handle is the block's address and
// a block never moves, so lock and unlock hand back the handle itself. Every
// block is zero-filled. A registry of live blocks lets the family refuse a
// handle it did not hand out instead of passing it to free().
#pragma once

#include <cstddef>
#include <cstdint>

#include "os_types.h"

// Flags as the callers pass them; both kinds of block behave alike here.
constexpr uint32_t OS_PLAT_GMEM_FIXED = 0x0000;
constexpr uint32_t OS_PLAT_GMEM_MOVEABLE = 0x0002;
constexpr uint32_t OS_PLAT_GMEM_ZEROINIT = 0x0040;

// A zeroed block of a_sizetBytes, or null with the last error set.
void *OsPlatGlobalAlloc(uint32_t a_u32Flags, size_t a_sizetBytes);

// OS_STS_SUCCESS, or OS_STS_BADARG (last error EINVAL) for a handle that is
// not a live block of this family; such a handle is left alone.
EOSSTS OsPlatGlobalFree(void *a_hMem);

// The size asked for at allocation; 0 for a handle that is not live.
size_t OsPlatGlobalSize(void *a_hMem);

// The block's address; null for a handle that is not live.
void *OsPlatGlobalLock(void *a_hMem);
void *OsPlatGlobalUnlock(void *a_hMem);
