/*
 * Tests the global-memory family, in which a handle is the block's own address. It covers
 * allocation with zeroing, size lookup, lock and unlock that hand back the same pointer, and free.
 * Handles are known to a registry, so pointers it never handed out, interior pointers and freed
 * blocks are refused with OS_STS_BADARG and EINVAL as last error. The registry is also run from
 * several threads at once, and a failed allocation answers null with ENOMEM as last error.
 */
#include "globalalloc.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

#include "lasterror.h"

// Under AddressSanitizer a failed allocation aborts by default; this test
// checks that the failure comes back as null.
extern "C" __attribute__((visibility("default"))) const char *__asan_default_options()
{
    return "allocator_may_return_null=1";
}

TEST(GlobalAlloc, BlockIsZeroedAndItsHandleIsItsAddress)
{
    // With or without MOVEABLE the block comes zeroed, and lock and unlock still answer the
    // address itself.
    for (uint32_t u32Flags : {OS_PLAT_GMEM_ZEROINIT, OS_PLAT_GMEM_ZEROINIT | OS_PLAT_GMEM_MOVEABLE}) {
        auto *pu8 = static_cast<uint8_t *>(OsPlatGlobalAlloc(u32Flags, 300));
        ASSERT_NE(pu8, nullptr);
        for (size_t i = 0; i < 300; ++i) {
            ASSERT_EQ(pu8[i], 0) << "byte " << i;
        }
        EXPECT_EQ(OsPlatGlobalSize(pu8), 300u);
        EXPECT_EQ(OsPlatGlobalLock(pu8), pu8);
        EXPECT_EQ(OsPlatGlobalUnlock(pu8), pu8);
        EXPECT_EQ(OsPlatGlobalFree(pu8), OS_STS_SUCCESS);
    }
}

TEST(GlobalAlloc, ZeroBytesStillGetsAnAddressOfItsOwn)
{
    // Zero-byte blocks must still be distinct so that each can be freed on its own.
    void *pv1 = OsPlatGlobalAlloc(OS_PLAT_GMEM_FIXED, 0);
    void *pv2 = OsPlatGlobalAlloc(OS_PLAT_GMEM_FIXED, 0);
    ASSERT_NE(pv1, nullptr);
    ASSERT_NE(pv2, nullptr);
    EXPECT_NE(pv1, pv2);
    EXPECT_EQ(OsPlatGlobalSize(pv1), 0u);
    EXPECT_EQ(OsPlatGlobalFree(pv1), OS_STS_SUCCESS);
    EXPECT_EQ(OsPlatGlobalFree(pv2), OS_STS_SUCCESS);
}

TEST(GlobalAlloc, HugeRequestFailsWithNoMemory)
{
    // The last error is cleared first so that the ENOMEM checked can only come from this call.
    OsPlatSetLastError(0);
    EXPECT_EQ(OsPlatGlobalAlloc(OS_PLAT_GMEM_FIXED, SIZE_MAX - 16), nullptr);
    EXPECT_EQ(OsPlatGetLastError(), static_cast<uint32_t>(ENOMEM));
}

// Handles the family never handed out, or no longer holds, are refused and
// left alone; a refused free must not reach free().
TEST(GlobalAlloc, ForeignOrFreedHandleIsRefused)
{
    void *pvMalloc = malloc(32);
    int lStack = 0;
    auto *pu8Live = static_cast<uint8_t *>(OsPlatGlobalAlloc(OS_PLAT_GMEM_FIXED, 32));
    void *pvFreed = OsPlatGlobalAlloc(OS_PLAT_GMEM_FIXED, 32);
    ASSERT_EQ(OsPlatGlobalFree(pvFreed), OS_STS_SUCCESS);
    struct Case {
        const char *szName;
        void *h;
    };
    // "interior" is one byte into a live block, so only a block's exact start is accepted; the
    // live block is checked afterwards to show the refusals left it whole.
    const Case acases[] = {
        {"null", nullptr},   {"malloc block", pvMalloc}, {"stack", &lStack},
        {"interior", pu8Live + 1}, {"freed", pvFreed},
    };
    for (const Case &c : acases) {
        OsPlatSetLastError(0);
        EXPECT_EQ(OsPlatGlobalFree(c.h), OS_STS_BADARG) << c.szName;
        EXPECT_EQ(OsPlatGetLastError(), static_cast<uint32_t>(EINVAL)) << c.szName;
        EXPECT_EQ(OsPlatGlobalSize(c.h), 0u) << c.szName;
        EXPECT_EQ(OsPlatGlobalLock(c.h), nullptr) << c.szName;
        EXPECT_EQ(OsPlatGlobalUnlock(c.h), nullptr) << c.szName;
    }
    EXPECT_EQ(OsPlatGlobalSize(pu8Live), 32u);
    EXPECT_EQ(OsPlatGlobalFree(pu8Live), OS_STS_SUCCESS);
    free(pvMalloc);
}

TEST(GlobalAlloc, RegistryHoldsUnderManyThreads)
{
    constexpr int lThreads = 8;
    constexpr int lRounds = 2000;
    std::vector<std::thread> athreads;
    // Each thread counts into its own slot, so no lock is needed around the counters.
    std::vector<int> alFailures(lThreads, 0);
    for (int t = 0; t < lThreads; ++t) {
        athreads.emplace_back([t, &alFailures] {
            for (int i = 0; i < lRounds; ++i) {
                // Sizes run from t * 7 + 1 to t * 7 + 50, so threads overlap in sizes; thread 2 in
                // round 53 asks for 14 + 3 + 1 = 18 bytes.
                size_t sizetBytes = static_cast<size_t>(t * 7 + i % 50 + 1);
                void *pv = OsPlatGlobalAlloc(OS_PLAT_GMEM_FIXED, sizetBytes);
                memset(pv, 0xA5, sizetBytes);
                alFailures[t] += OsPlatGlobalSize(pv) != sizetBytes;
                alFailures[t] += OsPlatGlobalFree(pv) != OS_STS_SUCCESS;
            }
        });
    }
    for (auto &thread : athreads) {
        thread.join();
    }
    for (int t = 0; t < lThreads; ++t) {
        EXPECT_EQ(alFailures[t], 0) << "thread " << t;
    }
}
