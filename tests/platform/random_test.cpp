/*
 * Checks that OsPlatRandomBytes fills a buffer just over 32 MiB to its very end, that two 16-byte
 * draws differ, and that a null pointer with length zero succeeds.
 */
#include "random.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace {

// Larger than one getrandom call returns at once, so the loop must go on.
TEST(Random, FillsEveryByteAndDiffersEachCall)
{
    std::vector<uint8_t> au8First(32 * 1024 * 1024 + 4096, 0);
    ASSERT_EQ(OsPlatRandomBytes(au8First.data(), au8First.size()), OS_STS_SUCCESS);
    // Only the last 4096 bytes, which lie beyond the first 32 MiB, are checked; all zeros there
    // would mean the fill stopped early.
    std::vector<uint8_t> au8Tail(au8First.end() - 4096, au8First.end());
    EXPECT_NE(std::count(au8Tail.begin(), au8Tail.end(), 0), static_cast<long>(au8Tail.size()));

    uint8_t au8A[16] = {};
    uint8_t au8B[16] = {};
    ASSERT_EQ(OsPlatRandomBytes(au8A, sizeof(au8A)), OS_STS_SUCCESS);
    ASSERT_EQ(OsPlatRandomBytes(au8B, sizeof(au8B)), OS_STS_SUCCESS);
    EXPECT_FALSE(std::equal(au8A, au8A + 16, au8B));
    EXPECT_EQ(OsPlatRandomBytes(nullptr, 0), OS_STS_SUCCESS);
}

} // namespace
