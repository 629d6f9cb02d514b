// Stand-in for the virtual-memory family: whole pages of anonymous memory,
// committed, zeroed and read-write from the start. A region is known by its
// start and the page-rounded size that OsPlatVirtualAlloc reported.
#pragma once

#include <cstddef>
#include <cstdint>

#include "os_types.h"

// Page protections as the callers name them.
constexpr uint32_t OS_PLAT_PAGE_READONLY = 0x02;
constexpr uint32_t OS_PLAT_PAGE_READWRITE = 0x04;

size_t OsPlatVirtualPageSize();

// A region of at least a_sizetBytes, or null with the last error set; the
// region's size (a_sizetBytes rounded up to whole pages) goes to
// a_psizetRegion.
void *OsPlatVirtualAlloc(size_t a_sizetBytes, size_t *a_psizetRegion);

// The region grown to at least a_sizetBytes, perhaps at another address,
// with its contents kept and the added pages zeroed; no page is copied. Null
// with the last error set leaves the old region as it was. The new size goes
// to a_psizetRegion.
void *OsPlatVirtualGrow(void *a_pvRegion, size_t a_sizetRegion, size_t a_sizetBytes, size_t *a_psizetRegion);

// Address space only: inaccessible pages that commit nothing, or null with
// the last error set.
void *OsPlatVirtualReserve(size_t a_sizetBytes);

// Releases the whole region.
EOSSTS OsPlatVirtualFree(void *a_pvRegion, size_t a_sizetRegion);

// Sets one of the protections above over the whole region; OS_STS_BADARG for
// any other value.
EOSSTS OsPlatVirtualProtect(void *a_pvRegion, size_t a_sizetRegion, uint32_t a_u32Protect);
