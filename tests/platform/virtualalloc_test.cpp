/*
 * Tests page-granular memory regions. OsPlatVirtualAlloc rounds a byte count up to whole pages,
 * returns zeroed memory and reports the region size, which OsPlatVirtualGrow and OsPlatVirtualFree
 * take back along with the pointer. Grow may move the region; it keeps the contents and zeroes the
 * added pages. OsPlatVirtualProtect switches a whole region between read-only and read-write. A
 * failure returns null or a status, sets the last error to the errno value, and leaves the
 * caller's region size and contents as they were.
 */
#include "virtualalloc.h"

#include <cerrno>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "lasterror.h"

namespace {

// A write by the kernel into the region: it fails with EFAULT where the
// process may not write, without a fault in the test itself.
bool KernelCanWrite(void *a_pv, size_t a_sizetBytes)
{
    // Reading from /dev/zero makes the kernel, not the test, write the range; the result is true
    // only when every byte was written.
    int lFd = open("/dev/zero", O_RDONLY);
    ssize_t sizetRead = read(lFd, a_pv, a_sizetBytes);
    close(lFd);
    return sizetRead == static_cast<ssize_t>(a_sizetBytes);
}

} // namespace

TEST(VirtualAlloc, RegionIsRoundedUpToWholePagesAndZeroed)
{
    const size_t sizetPage = OsPlatVirtualPageSize();
    ASSERT_GT(sizetPage, 0u);
    // A power of two has a single set bit, and x & (x - 1) clears the lowest one, so the result is
    // 0 only in that case.
    ASSERT_EQ(sizetPage & (sizetPage - 1), 0u);
    struct Case {
        size_t sizetBytes;
        size_t sizetRegion;
    };
    // With 4096-byte pages, 10 pages plus 64 bytes need an eleventh page.
    const Case acases[] = {
        {1, sizetPage}, {sizetPage - 1, sizetPage}, {sizetPage, sizetPage},
        {sizetPage + 1, 2 * sizetPage}, {10 * sizetPage + 64, 11 * sizetPage},
    };
    for (const Case &c : acases) {
        size_t sizetRegion = 0;
        auto *pu8 = static_cast<uint8_t *>(OsPlatVirtualAlloc(c.sizetBytes, &sizetRegion));
        ASSERT_NE(pu8, nullptr) << c.sizetBytes;
        EXPECT_EQ(sizetRegion, c.sizetRegion) << c.sizetBytes;
        EXPECT_EQ(pu8[0], 0);
        EXPECT_EQ(pu8[sizetRegion - 1], 0);
        // Writing the last byte shows that the reported size can really be used.
        pu8[sizetRegion - 1] = 1;
        EXPECT_EQ(OsPlatVirtualFree(pu8, sizetRegion), OS_STS_SUCCESS);
    }
}

TEST(VirtualAlloc, ZeroOrOverflowingSizeFails)
{
    struct Case {
        size_t sizetBytes;
        int lErrno;
    };
    // SIZE_MAX + 1 is a multiple of any power-of-two page, so SIZE_MAX - page + 1 is the last
    // whole-page size and this value is one byte more. Rounding it up would wrap past SIZE_MAX, so
    // it must fail as out of memory, like SIZE_MAX itself.
    const Case acases[] = {{0, EINVAL}, {SIZE_MAX, ENOMEM}, {SIZE_MAX - OsPlatVirtualPageSize() + 2, ENOMEM}};
    for (const Case &c : acases) {
        size_t sizetRegion = 12345;
        OsPlatSetLastError(0);
        EXPECT_EQ(OsPlatVirtualAlloc(c.sizetBytes, &sizetRegion), nullptr) << c.sizetBytes;
        EXPECT_EQ(OsPlatGetLastError(), static_cast<uint32_t>(c.lErrno)) << c.sizetBytes;
        EXPECT_EQ(sizetRegion, 12345u) << "region size left alone";
    }
}

TEST(VirtualAlloc, GrowKeepsTheContentsAndZeroesTheAddedPages)
{
    const size_t sizetPage = OsPlatVirtualPageSize();
    size_t sizetRegion = 0;
    auto *pu8 = static_cast<uint8_t *>(OsPlatVirtualAlloc(2 * sizetPage, &sizetRegion));
    ASSERT_NE(pu8, nullptr);
    pu8[0] = 1;
    // Markers at byte 0 and at the original last byte, 2 * page - 1, must survive every growth.
    pu8[sizetRegion - 1] = 2;
    const struct {
        size_t sizetBytes;
        size_t sizetRegion;
    } acases[] = {{2 * sizetPage + 1, 3 * sizetPage}, {64 * sizetPage, 64 * sizetPage}, {4096 * sizetPage, 4096 * sizetPage}};
    for (const auto &c : acases) {
        size_t sizetOld = sizetRegion;
        // Grow may return a new address, so the old pointer is replaced, and sizetOld marks the
        // first byte of the added pages.
        auto *pu8Grown = static_cast<uint8_t *>(OsPlatVirtualGrow(pu8, sizetOld, c.sizetBytes, &sizetRegion));
        ASSERT_NE(pu8Grown, nullptr) << c.sizetBytes;
        pu8 = pu8Grown;
        EXPECT_EQ(sizetRegion, c.sizetRegion) << c.sizetBytes;
        EXPECT_EQ(pu8[0], 1);
        EXPECT_EQ(pu8[2 * sizetPage - 1], 2);
        EXPECT_EQ(pu8[sizetOld], 0) << "added pages are zeroed";
        EXPECT_EQ(pu8[sizetRegion - 1], 0);
    }
    size_t sizetKept = 12345;
    OsPlatSetLastError(0);
    EXPECT_EQ(OsPlatVirtualGrow(pu8, sizetRegion, 0, &sizetKept), nullptr);
    EXPECT_EQ(OsPlatGetLastError(), static_cast<uint32_t>(EINVAL));
    EXPECT_EQ(OsPlatVirtualGrow(pu8, sizetRegion, SIZE_MAX, &sizetKept), nullptr);
    EXPECT_EQ(OsPlatGetLastError(), static_cast<uint32_t>(ENOMEM));
    EXPECT_EQ(sizetKept, 12345u) << "region size left alone";
    EXPECT_EQ(pu8[0], 1) << "a failed growth keeps the region";
    // After the failed calls the region is still live and is freed with its last good size.
    EXPECT_EQ(OsPlatVirtualFree(pu8, sizetRegion), OS_STS_SUCCESS);
}

TEST(VirtualAlloc, ProtectSwitchesTheWholeRegion)
{
    const size_t sizetPage = OsPlatVirtualPageSize();
    size_t sizetRegion = 0;
    auto *pu8 = static_cast<uint8_t *>(OsPlatVirtualAlloc(3 * sizetPage, &sizetRegion));
    ASSERT_NE(pu8, nullptr);
    // The whole region turns read-only, so a write by the kernel fails at both its first and last
    // 16 bytes.
    ASSERT_EQ(OsPlatVirtualProtect(pu8, sizetRegion, OS_PLAT_PAGE_READONLY), OS_STS_SUCCESS);
    EXPECT_FALSE(KernelCanWrite(pu8, 16));
    EXPECT_FALSE(KernelCanWrite(pu8 + sizetRegion - 16, 16));
    EXPECT_EQ(pu8[sizetRegion - 1], 0) << "still readable";
    ASSERT_EQ(OsPlatVirtualProtect(pu8, sizetRegion, OS_PLAT_PAGE_READWRITE), OS_STS_SUCCESS);
    EXPECT_TRUE(KernelCanWrite(pu8 + sizetRegion - 16, 16));
    pu8[0] = 7;
    // An unsupported protection value is refused and leaves the contents alone.
    EXPECT_EQ(OsPlatVirtualProtect(pu8, sizetRegion, 0x40), OS_STS_BADARG);
    EXPECT_EQ(pu8[0], 7);
    EXPECT_EQ(OsPlatVirtualFree(pu8, sizetRegion), OS_STS_SUCCESS);
}
