/*
 * Tests COsLnk, a list that copies fixed-size items into nodes held in chunks and guards them with
 * a lock. GetFirst, Find and AddAndLock can leave the lock held until Unlock, while the positioned
 * Add and a Delete with its last flag 1 take and release the lock themselves. The fixture works
 * from the services log: IsLocked learns the lock state from whether an unlocked GetFirst logs its
 * complaint, and Ids walks the list under the lock. The cases cover the default compare, missing
 * owner arguments, insertion positions, deletion, chunk reuse and release, alignment, refused
 * construction and many threads at once.
 */
#include "os_coslnk.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_testenv.h"

namespace {

// The id is the key. The owner marks the thread that added the item, and the payload is derived
// from the id, so a wrong or mixed copy shows.
struct Item {
    uint32_t u32Id;
    uint32_t u32Owner;
    uint64_t u64Payload;
};

Item MakeItem(uint32_t a_u32Id, uint32_t a_u32Owner = 0)
{
    Item item;
    memset(&item, 0, sizeof(item));
    item.u32Id = a_u32Id;
    item.u32Owner = a_u32Owner;
    // For example, id 3 gives payload 0x30003.
    item.u64Payload = static_cast<uint64_t>(a_u32Id) * 0x10001u;
    return item;
}

// Matches on the id alone, so keys need no other field.
int32_t CompareId(const void *a_pvItem, const void *a_pvKey, uint32_t)
{
    // Returns only 0 for equal ids and 1 otherwise, never a negative value, so it serves equality
    // and not order. The size argument is ignored.
    return static_cast<const Item *>(a_pvItem)->u32Id == static_cast<const Item *>(a_pvKey)->u32Id ? 0 : 1;
}

class LnkTest : public OsTestServicesEnv {
protected:
    void SetUp() override
    {
        OsTestServicesEnv::SetUp();
    }

    void TearDown() override
    {
        OsTestServicesEnv::TearDown();
    }

    size_t CountInLog(const std::string &a_szText)
    {
        // The whole log is read on every call, and each search restarts one character past the
        // last hit, so overlapping occurrences count too.
        std::string szLog = OsTestReadFile(LogPath());
        size_t sizetCount = 0;
        for (size_t sizetAt = szLog.find(a_szText); sizetAt != std::string::npos;
             sizetAt = szLog.find(a_szText, sizetAt + 1)) {
            ++sizetCount;
        }
        return sizetCount;
    }

    // A GetFirst without the lock flag complains only when nobody holds the lock.
    bool IsLocked(COsLnk &a_oslnk)
    {
        size_t sizetBefore = CountInLog("somebody forgot to lock");
        // Lock flag 0 leaves the lock untouched. When nobody holds it, this call adds one
        // complaint line to the log.
        a_oslnk.GetFirst("LnkTest::IsLocked", __FILE__, __LINE__, 0);
        return CountInLog("somebody forgot to lock") == sizetBefore;
    }

    // The ids in list order, read under the lock.
    std::vector<uint32_t> Ids(COsLnk &a_oslnk)
    {
        std::vector<uint32_t> au32Ids;
        // GetFirst with lock flag 1 takes the lock even when it returns null, so the Unlock below
        // is needed on every path.
        for (void *pv = a_oslnk.GetFirst("LnkTest::Ids", __FILE__, __LINE__, 1); pv != nullptr;
             pv = a_oslnk.GetNext(pv)) {
            au32Ids.push_back(static_cast<Item *>(pv)->u32Id);
        }
        a_oslnk.Unlock();
        return au32Ids;
    }
};

TEST(LnkCompareDefault, ComparesBytesUnsignedAndRefusesNull)
{
    // The lists differ first at 0x7F against 0x80, so the unsigned order decides and the later
    // byte 9 against 0 does not matter.
    const uint8_t au8Low[3] = {1, 0x7F, 9};
    const uint8_t au8High[3] = {1, 0x80, 0};
    struct Case {
        const void *pvItem;
        const void *pvKey;
        int32_t lExpected;
    } acases[] = {
        {au8Low, au8Low, 0},
        {au8Low, au8High, -1},
        {au8High, au8Low, 1},
        {nullptr, au8Low, -999},
        {au8Low, nullptr, -999},
    };
    for (const Case &c : acases) {
        // A null item or key gives -999 instead of an order.
        EXPECT_EQ(OsLnkCompareDefault(c.pvItem, c.pvKey, 3), c.lExpected);
    }
}

TEST_F(LnkTest, EmptyListStaysLockedAfterGetFirstUntilUnlock)
{
    COsLnk oslnk(sizeof(Item), 4);
    EXPECT_EQ(oslnk.IsEmpty(), 1);
    // An empty list still returns with the lock held, so the caller must unlock.
    EXPECT_EQ(oslnk.GetFirst("LnkTest::Empty", __FILE__, __LINE__, 1), nullptr);
    EXPECT_TRUE(IsLocked(oslnk));
    oslnk.Unlock();
    EXPECT_FALSE(IsLocked(oslnk));
}

TEST_F(LnkTest, MissingOwnerArgumentReturnsNullWithoutLocking)
{
    COsLnk oslnk(sizeof(Item), 4);
    Item item = MakeItem(1);
    ASSERT_TRUE(oslnk.Add(&item));
    struct Case {
        const char *szFunction;
        const char *szFile;
        int lLine;
    } acases[] = {
        {nullptr, "file.cpp", 10},
        {"", "file.cpp", 10},
        {"LnkTest::Owner", nullptr, 10},
        {"LnkTest::Owner", "", 10},
        {"LnkTest::Owner", "file.cpp", 0},
    };
    for (const Case &c : acases) {
        EXPECT_EQ(oslnk.GetFirst(c.szFunction, c.szFile, c.lLine, 1), nullptr);
        EXPECT_FALSE(IsLocked(oslnk));
    }
    EXPECT_EQ(CountInLog("null argument..."), std::size(acases));
}

TEST_F(LnkTest, InsertionPositions)
{
    // Two nodes per chunk, so the six items need three chunks.
    COsLnk oslnk(sizeof(Item), 2);
    Item aitems[6];
    for (uint32_t u32 = 0; u32 < 6; ++u32) {
        aitems[u32] = MakeItem(u32 + 1);
    }
    ASSERT_TRUE(oslnk.Add(&aitems[0]));
    ASSERT_TRUE(oslnk.Add(&aitems[1]));

    // A positioned add runs under the iteration's lock and releases it.
    void *pvFirst = oslnk.GetFirst("LnkTest::Positions", __FILE__, __LINE__, 1);
    // The item goes after item 1, giving 1, 3, 2.
    ASSERT_TRUE(oslnk.Add(&aitems[2], pvFirst));
    EXPECT_FALSE(IsLocked(oslnk));

    oslnk.GetFirst("LnkTest::Positions", __FILE__, __LINE__, 1);
    // A new head gives 4, 1, 3, 2.
    ASSERT_TRUE(oslnk.Add(&aitems[3], nullptr, 1));
    EXPECT_FALSE(IsLocked(oslnk));

    // An after item that is not in the list appends at the tail.
    Item itemStranger = MakeItem(99);
    oslnk.GetFirst("LnkTest::Positions", __FILE__, __LINE__, 1);
    // The stranger is not in the list, so item 5 goes to the tail, and item 6 follows it.
    ASSERT_TRUE(oslnk.Add(&aitems[4], &itemStranger));

    ASSERT_TRUE(oslnk.Add(&aitems[5]));
    EXPECT_EQ(Ids(oslnk), (std::vector<uint32_t>{4, 1, 3, 2, 5, 6}));
}

TEST_F(LnkTest, AddAndLockReturnsStoredCopyAndKeepsLock)
{
    COsLnk oslnk(sizeof(Item), 4);
    Item item = MakeItem(7);
    // The returned pointer is the list's own node, a copy of the source and not the source itself.
    auto pitem = static_cast<Item *>(oslnk.AddAndLock(&item, nullptr, 1, 0));
    ASSERT_NE(pitem, nullptr);
    EXPECT_NE(pitem, &item);
    EXPECT_EQ(memcmp(pitem, &item, sizeof(item)), 0);
    EXPECT_TRUE(IsLocked(oslnk));

    // Under the lock a tail insertion passes lock flag 0.
    Item itemSecond = MakeItem(8);
    EXPECT_NE(oslnk.AddAndLock(&itemSecond, nullptr, 0, 0), nullptr);
    EXPECT_EQ(CountInLog("set on an unlocked list!!!"), 0u);
    oslnk.Unlock();

    Item itemThird = MakeItem(9);
    // Without the lock, flag 0 logs the unlocked-list complaint once, yet the item is still
    // appended, as the ids 7, 8, 9 show.
    EXPECT_NE(oslnk.AddAndLock(&itemThird, nullptr, 0, 0), nullptr);
    EXPECT_EQ(CountInLog("AddAndLock: a_pvAfterItem or a_blNewHead set on an unlocked list!!!"), 1u);
    EXPECT_EQ(Ids(oslnk), (std::vector<uint32_t>{7, 8, 9}));
}

TEST_F(LnkTest, NullItemAddsZeroFilledItem)
{
    COsLnk oslnk(sizeof(Item), 4);
    // A null item stores a node filled with zeros.
    ASSERT_TRUE(oslnk.Add(nullptr));
    auto pitem = static_cast<Item *>(oslnk.GetFirst("LnkTest::NullItem", __FILE__, __LINE__, 1));
    ASSERT_NE(pitem, nullptr);
    Item itemZero;
    memset(&itemZero, 0, sizeof(itemZero));
    EXPECT_EQ(memcmp(pitem, &itemZero, sizeof(Item)), 0);
    oslnk.Unlock();
}

TEST_F(LnkTest, DeleteByKey)
{
    struct Case {
        const char *szName;
        const uint32_t *pu32Key;
        std::vector<uint32_t> au32Left;
    };
    const uint32_t u32Head = 1;
    const uint32_t u32Middle = 2;
    const uint32_t u32Tail = 3;
    const uint32_t u32Missing = 42;
    const Case acases[] = {
        {"head", &u32Head, {2, 3}},
        {"middle", &u32Middle, {1, 3}},
        {"tail", &u32Tail, {1, 2}},
        {"no match", &u32Missing, {1, 2, 3}},
        {"null key", nullptr, {1, 2, 3}},
    };
    for (const Case &c : acases) {
        SCOPED_TRACE(c.szName);
        // A fresh list per case, so earlier deletions do not carry over.
        COsLnk oslnk(sizeof(Item), 2);
        for (uint32_t u32 = 1; u32 <= 3; ++u32) {
            Item item = MakeItem(u32);
            ASSERT_TRUE(oslnk.Add(&item));
        }
        // The null-key case still builds a key with id 0, which is added later and shows as {7,
        // 0}.
        Item itemKey = MakeItem(c.pu32Key != nullptr ? *c.pu32Key : 0);
        // Last flag 1 makes Delete take and release the lock itself. With its second flag 0 and a
        // null key, nothing goes.
        oslnk.Delete(c.pu32Key != nullptr ? &itemKey : nullptr, 0, 1);
        EXPECT_EQ(Ids(oslnk), c.au32Left);
        EXPECT_FALSE(IsLocked(oslnk));

        // Appends land at the end whatever went, also after a clear.
        Item itemAppended = MakeItem(7);
        ASSERT_TRUE(oslnk.Add(&itemAppended));
        std::vector<uint32_t> au32Appended = c.au32Left;
        au32Appended.push_back(7);
        EXPECT_EQ(Ids(oslnk), au32Appended);
        // Second flag 1 clears the whole list. The adds after it prove the tail is reset too.
        oslnk.Delete(nullptr, 1, 1);
        ASSERT_TRUE(oslnk.Add(&itemAppended));
        ASSERT_TRUE(oslnk.Add(&itemKey));
        EXPECT_EQ(Ids(oslnk), (std::vector<uint32_t>{7, itemKey.u32Id}));
    }
}

TEST_F(LnkTest, DefaultCompareMissesKeyWithOtherPadding)
{
    struct Padded {
        uint8_t u8Tag;
        uint64_t u64Value;
    };
    COsLnk oslnk(sizeof(Padded), 4);
    Padded padded;
    memset(&padded, 0, sizeof(padded));
    padded.u8Tag = 1;
    padded.u64Value = 5;
    ASSERT_TRUE(oslnk.Add(&padded));

    Padded key;
    // The 0xAB fill leaves any padding between u8Tag and u64Value unequal to the stored item's
    // zeros. The default compare covers every byte of the item, so equal fields alone do not
    // match.
    memset(&key, 0xAB, sizeof(key));
    key.u8Tag = 1;
    key.u64Value = 5;
    EXPECT_EQ(oslnk.Find("LnkTest::Padding", __FILE__, __LINE__, &key), nullptr);
    memset(&key, 0, sizeof(key));
    key.u8Tag = 1;
    key.u64Value = 5;
    // A hit returns with the lock held, hence the Unlock below.
    EXPECT_NE(oslnk.Find("LnkTest::Padding", __FILE__, __LINE__, &key), nullptr);
    oslnk.Unlock();
}

TEST_F(LnkTest, FindLocksOnlyOnMatch)
{
    // CompareId matches on the id alone. The owner 100 + id proves which stored item came back:
    // key 2 yields owner 102.
    COsLnk oslnk(sizeof(Item), 4, CompareId);
    for (uint32_t u32 = 1; u32 <= 3; ++u32) {
        Item item = MakeItem(u32, 100 + u32);
        ASSERT_TRUE(oslnk.Add(&item));
    }
    Item itemKey = MakeItem(42);
    EXPECT_EQ(oslnk.Find("LnkTest::Find", __FILE__, __LINE__, &itemKey), nullptr);
    EXPECT_FALSE(IsLocked(oslnk));
    // A null key finds nothing and leaves the lock free.
    EXPECT_EQ(oslnk.Find("LnkTest::Find", __FILE__, __LINE__, nullptr), nullptr);
    EXPECT_FALSE(IsLocked(oslnk));

    itemKey = MakeItem(2);
    auto pitem = static_cast<Item *>(oslnk.Find("LnkTest::Find", __FILE__, __LINE__, &itemKey));
    ASSERT_NE(pitem, nullptr);
    EXPECT_EQ(pitem->u32Owner, 102u);
    EXPECT_TRUE(IsLocked(oslnk));
    oslnk.Unlock();
}

TEST_F(LnkTest, DeleteInsideIterationTakingNextFirst)
{
    COsLnk oslnk(sizeof(Item), 3, CompareId);
    for (uint32_t u32 = 1; u32 <= 8; ++u32) {
        Item item = MakeItem(u32);
        ASSERT_TRUE(oslnk.Add(&item));
    }
    void *pvNext = nullptr;
    for (void *pv = oslnk.GetFirst("LnkTest::DeleteOdd", __FILE__, __LINE__, 1); pv != nullptr; pv = pvNext) {
        // The next node is taken before deleting, because the deleted node is no longer a valid
        // place to continue from.
        pvNext = oslnk.GetNext(pv);
        if (static_cast<Item *>(pv)->u32Id % 2 == 1) {
            // Lock flag 0, because the iteration already holds the lock. It is still held when the
            // loop ends.
            oslnk.Delete(pv, 0, 0);
        }
    }
    EXPECT_TRUE(IsLocked(oslnk));
    oslnk.Unlock();
    EXPECT_EQ(Ids(oslnk), (std::vector<uint32_t>{2, 4, 6, 8}));
}

TEST_F(LnkTest, ClearAllKeepsChunksAndReusesFirstNode)
{
    // Five items at two per chunk need three chunks.
    COsLnk oslnk(sizeof(Item), 2);
    std::vector<void *> apvItems;
    for (uint32_t u32 = 1; u32 <= 5; ++u32) {
        Item item = MakeItem(u32);
        apvItems.push_back(oslnk.AddAndLock(&item, nullptr, 1, 0));
        oslnk.Unlock();
    }
    ASSERT_EQ(oslnk.GetChunkCount(), 3u);
    // Clearing the list keeps every chunk, and the next add reuses the node of the first item.
    oslnk.Delete(nullptr, 1, 1);
    EXPECT_EQ(oslnk.IsEmpty(), 1);
    EXPECT_EQ(oslnk.GetChunkCount(), 3u);

    Item item = MakeItem(6);
    EXPECT_EQ(oslnk.AddAndLock(&item, nullptr, 1, 0), apvItems[0]);
    oslnk.Unlock();
    EXPECT_EQ(Ids(oslnk), (std::vector<uint32_t>{6}));
}

// Four nodes per chunk; the second chunk holds item 5 alone, and the first
// chunk has a given number of free nodes when item 5 goes.
TEST_F(LnkTest, WhollyFreeChunkIsReleasedOnlyWithThreeFreeNodesElsewhere)
{
    // Item 5 leaves the second chunk with three free nodes. A wholly free chunk goes only when
    // three free nodes remain elsewhere. With 2 freed from the first chunk, deleting item 5 frees
    // the second chunk, but only two free nodes remain elsewhere, so 2 chunks stay. With 3 freed,
    // 3 remain, so 1 chunk stays. With 4 freed, the first chunk already went at the fourth delete,
    // because the second chunk had three free nodes; the second chunk then stays, as it is the
    // last.
    struct Case {
        uint32_t u32FreeInFirst;
        uint32_t u32ChunksAfter;
    } acases[] = {{2, 2}, {3, 1}, {4, 1}};
    for (const Case &c : acases) {
        SCOPED_TRACE(c.u32FreeInFirst);
        COsLnk oslnk(sizeof(Item), 4, CompareId);
        for (uint32_t u32 = 1; u32 <= 5; ++u32) {
            Item item = MakeItem(u32);
            ASSERT_TRUE(oslnk.Add(&item));
        }
        ASSERT_EQ(oslnk.GetChunkCount(), 2u);
        for (uint32_t u32 = 1; u32 <= c.u32FreeInFirst; ++u32) {
            Item itemKey = MakeItem(u32);
            oslnk.Delete(&itemKey, 0, 1);
        }
        ASSERT_EQ(oslnk.GetChunkCount(), c.u32FreeInFirst == 4 ? 1u : 2u);
        Item itemKey = MakeItem(5);
        oslnk.Delete(&itemKey, 0, 1);
        EXPECT_EQ(oslnk.GetChunkCount(), c.u32ChunksAfter);

        // The list still works across the released chunk.
        for (uint32_t u32 = 10; u32 < 16; ++u32) {
            Item item = MakeItem(u32);
            ASSERT_TRUE(oslnk.Add(&item));
        }
        // For 2 freed: 2 left plus 6 added gives 8.
        EXPECT_EQ(Ids(oslnk).size(), 4 - c.u32FreeInFirst + 6);
    }
}

TEST_F(LnkTest, ItemPointersSurviveGrowthAndStayAligned)
{
    // Odd sizes such as 1 and 13 check that every node starts on 8 bytes. Seven items at two per
    // chunk make the list grow to four chunks, and the early pointers must still hold their bytes
    // afterwards.
    for (uint32_t u32ItemSize : {1u, 12u, 13u, 24u}) {
        SCOPED_TRACE(u32ItemSize);
        COsLnk oslnk(u32ItemSize, 2);
        std::vector<uint8_t *> apu8Items;
        for (uint32_t u32 = 0; u32 < 7; ++u32) {
            std::vector<uint8_t> au8Item(u32ItemSize, static_cast<uint8_t>(u32 + 1));
            auto pu8 = static_cast<uint8_t *>(oslnk.AddAndLock(au8Item.data(), nullptr, 1, 0));
            oslnk.Unlock();
            ASSERT_NE(pu8, nullptr);
            EXPECT_EQ(reinterpret_cast<uintptr_t>(pu8) % 8, 0u);
            apu8Items.push_back(pu8);
        }
        for (uint32_t u32 = 0; u32 < 7; ++u32) {
            std::vector<uint8_t> au8Item(u32ItemSize, static_cast<uint8_t>(u32 + 1));
            EXPECT_EQ(memcmp(apu8Items[u32], au8Item.data(), u32ItemSize), 0);
        }
    }
}

TEST_F(LnkTest, ZeroSizeListLogsAndRefusesEveryInsertion)
{
    // A zero item size or zero nodes per chunk: the constructor logs once, no chunk is ever made,
    // and every insertion is refused.
    for (auto [u32ItemSize, u32NodesPerChunk] : {std::pair{0u, 8u}, std::pair{8u, 0u}}) {
        size_t sizetBefore = CountInLog("size is == 0, or chunk is < 32, or we didn't get a compare function...");
        COsLnk oslnk(u32ItemSize, u32NodesPerChunk);
        EXPECT_EQ(CountInLog("size is == 0, or chunk is < 32, or we didn't get a compare function..."),
                  sizetBefore + 1);
        Item item = MakeItem(1);
        EXPECT_FALSE(oslnk.Add(&item));
        EXPECT_EQ(oslnk.AddAndLock(&item, nullptr, 1, 0), nullptr);
        // The refused AddAndLock still leaves the lock held, so it is unlocked below.
        EXPECT_TRUE(IsLocked(oslnk));
        oslnk.Unlock();
        EXPECT_EQ(oslnk.IsEmpty(), 1);
        EXPECT_EQ(oslnk.GetChunkCount(), 0u);
    }
}

// Every thread adds, finds, walks and deletes its own items while the others
// do the same; the lock must keep each thread's view whole.
TEST_F(LnkTest, ManyThreadsAtOnce)
{
    constexpr uint32_t u32Threads = 8;
    constexpr uint32_t u32Items = 200;
    COsLnk oslnk(sizeof(Item), 16);
    std::vector<std::thread> athreads;
    // Each thread counts its failures in its own slot, and the slots are read only after join.
    std::vector<int> alFailures(u32Threads, 0);
    for (uint32_t u32Thread = 0; u32Thread < u32Threads; ++u32Thread) {
        athreads.emplace_back([&, u32Thread] {
            int &lFailures = alFailures[u32Thread];
            for (uint32_t u32 = 0; u32 < u32Items; ++u32) {
                // Ids thread × 200 + i never repeat across threads.
                Item item = MakeItem(u32Thread * u32Items + u32, u32Thread);
                lFailures += oslnk.Add(&item) ? 0 : 1;
            }
            uint32_t u32Mine = 0;
            // Others may add or delete their own items, but never this thread's, so under the lock
            // exactly 200 of its items must show, each with the right payload.
            for (void *pv = oslnk.GetFirst("LnkTest::Threads", __FILE__, __LINE__, 1); pv != nullptr;
                 pv = oslnk.GetNext(pv)) {
                auto pitem = static_cast<Item *>(pv);
                if (pitem->u32Owner == u32Thread) {
                    ++u32Mine;
                    lFailures += pitem->u64Payload == static_cast<uint64_t>(pitem->u32Id) * 0x10001u ? 0 : 1;
                }
            }
            oslnk.Unlock();
            lFailures += u32Mine == u32Items ? 0 : 1;
            for (uint32_t u32 = 0; u32 < u32Items; ++u32) {
                Item itemKey = MakeItem(u32Thread * u32Items + u32, u32Thread);
                // Even ids go through Find, whose hit holds the lock, then Delete with lock flag
                // 0, then Unlock. Odd ids let Delete lock by itself, so both paths run under
                // contention.
                if (u32 % 2 == 0) {
                    lFailures += oslnk.Find("LnkTest::Threads", __FILE__, __LINE__, &itemKey) != nullptr ? 0 : 1;
                    oslnk.Delete(&itemKey, 0, 0);
                    oslnk.Unlock();
                } else {
                    oslnk.Delete(&itemKey, 0, 1);
                }
                oslnk.IsEmpty();
            }
        });
    }
    for (std::thread &thread : athreads) {
        thread.join();
    }
    for (uint32_t u32Thread = 0; u32Thread < u32Threads; ++u32Thread) {
        EXPECT_EQ(alFailures[u32Thread], 0) << "thread " << u32Thread;
    }
    EXPECT_EQ(oslnk.IsEmpty(), 1);
    // All nodes are empty, but chunks remain, since a wholly free chunk is released only while
    // free nodes exist elsewhere.
    EXPECT_GE(oslnk.GetChunkCount(), 1u);
}

} // namespace
