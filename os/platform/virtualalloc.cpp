/*
 * Maps whole pages of anonymous private memory through mmap, mremap, munmap and mprotect, turning
 * each errno into the last error through OsPlatStsFromErrno. Alloc and Grow round the size up
 * through RegionSize and report the rounded size, which Grow, Free and Protect then need back
 * together with the region's start.
 */
#include "virtualalloc.h"

#include <cerrno>
#include <sys/mman.h>
#include <unistd.h>

#include "lasterror.h"

size_t OsPlatVirtualPageSize()
{
    // Read once on the first call and cached; C++ initialises a function-local static once even
    // under concurrent first calls.
    static const size_t s_sizetPage = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    return s_sizetPage;
}

namespace {

// a_sizetBytes rounded up to whole pages, or 0 (last error set) when that
// is nothing or does not fit.
size_t RegionSize(size_t a_sizetBytes)
{
    size_t sizetPage = OsPlatVirtualPageSize();
    // The second test keeps the round-up from wrapping: with 4096-byte pages, anything above
    // SIZE_MAX - 4095 is refused as ENOMEM.
    if (a_sizetBytes == 0 || a_sizetBytes > SIZE_MAX - (sizetPage - 1)) {
        OsPlatStsFromErrno(a_sizetBytes == 0 ? EINVAL : ENOMEM);
        return 0;
    }
    // Relies on the page size being a power of two: 5000 bytes with 4096-byte pages gives 8192.
    return (a_sizetBytes + sizetPage - 1) & ~(sizetPage - 1);
}

} // namespace

void *OsPlatVirtualAlloc(size_t a_sizetBytes, size_t *a_psizetRegion)
{
    size_t sizetRegion = RegionSize(a_sizetBytes);
    if (sizetRegion == 0) {
        return nullptr;
    }
    void *pv = mmap(nullptr, sizetRegion, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (pv == MAP_FAILED) {
        OsPlatStsFromErrno(errno);
        return nullptr;
    }
    *a_psizetRegion = sizetRegion;
    return pv;
}

void *OsPlatVirtualGrow(void *a_pvRegion, size_t a_sizetRegion, size_t a_sizetBytes, size_t *a_psizetRegion)
{
    size_t sizetRegion = RegionSize(a_sizetBytes);
    if (sizetRegion == 0) {
        return nullptr;
    }
    // The kernel moves the page tables, not the pages.
    void *pv = mremap(a_pvRegion, a_sizetRegion, sizetRegion, MREMAP_MAYMOVE);
    // When mremap fails, the old mapping stays in place, so the caller still owns its region.
    if (pv == MAP_FAILED) {
        OsPlatStsFromErrno(errno);
        return nullptr;
    }
    *a_psizetRegion = sizetRegion;
    return pv;
}

void *OsPlatVirtualReserve(size_t a_sizetBytes)
{
    // The size is not rounded here; mmap covers whole pages itself and refuses 0 with EINVAL.
    // MAP_NORESERVE keeps the mapping from being counted against swap.
    void *pv = mmap(nullptr, a_sizetBytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (pv == MAP_FAILED) {
        OsPlatStsFromErrno(errno);
        return nullptr;
    }
    return pv;
}

EOSSTS OsPlatVirtualFree(void *a_pvRegion, size_t a_sizetRegion)
{
    if (munmap(a_pvRegion, a_sizetRegion) != 0) {
        return OsPlatStsFromErrno(errno);
    }
    return OS_STS_SUCCESS;
}

EOSSTS OsPlatVirtualProtect(void *a_pvRegion, size_t a_sizetRegion, uint32_t a_u32Protect)
{
    int lProt = 0;
    // Only the two named protections map to PROT flags; anything else is refused before mprotect
    // is called.
    switch (a_u32Protect) {
    case OS_PLAT_PAGE_READONLY:
        lProt = PROT_READ;
        break;
    case OS_PLAT_PAGE_READWRITE:
        lProt = PROT_READ | PROT_WRITE;
        break;
    default:
        return OsPlatStsFromErrno(EINVAL);
    }
    if (mprotect(a_pvRegion, a_sizetRegion, lProt) != 0) {
        return OsPlatStsFromErrno(errno);
    }
    return OS_STS_SUCCESS;
}
