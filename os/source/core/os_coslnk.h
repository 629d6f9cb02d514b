// The library's general container: a singly linked list of fixed-size items
// whose nodes live in chunks of equal size, guarded by one spin lock per list.
// Items are copied in and handed out as pointers into nodes that never move.
//
// Lock protocol (the lock is not re-entrant):
// - GetFirst with the lock flag leaves the list locked, also when it returns
//   null; every such iteration ends with Unlock. GetFirst with a missing owner
//   argument returns null without locking: do not Unlock after it.
// - Find leaves the list locked after a match and unlocked without one.
// - AddAndLock stays locked, also when it returns null.
// - Add with an after item or the new-head flag inserts under the caller's
//   lock and then releases it: the caller's iteration ends there.
// - While holding the lock, pass lock flag 0 and never call IsEmpty, Find or a
//   plain Add.
// - To delete inside an iteration, take the next item first.
#pragma once

#include <cstdint>

#include "os_types.h"

// 0 when the item matches the key. Serves deletion and search only.
typedef int32_t (*OsLnkCompare)(const void *a_pvItem, const void *a_pvKey, uint32_t a_u32ItemSize);

// The compare of a list built without one: the item's bytes, unsigned, first
// to last; -1 or 1 at the first difference, 0 when equal, -999 for a null
// item or key. Padding bytes take part, so zero-fill items and keys.
int32_t OsLnkCompareDefault(const void *a_pvItem, const void *a_pvKey, uint32_t a_u32ItemSize);

class COsLnkImpl;

class COsLnk {
public:
    COsLnk(uint32_t a_u32ItemSize, uint32_t a_u32NodesPerChunk, OsLnkCompare a_pfncompare = nullptr);
    ~COsLnk();
    COsLnk(const COsLnk &) = delete;
    COsLnk &operator=(const COsLnk &) = delete;

    // Copies the item (null: a zero-filled item) at the tail, behind
    // a_pvAfterItem (the tail when it is not in the list) or as the new head.
    bool Add(const void *a_pvItem, const void *a_pvAfterItem = nullptr, uint8_t a_blNewHead = 0);
    void *AddAndLock(const void *a_pvItem, const void *a_pvAfterItem = nullptr, uint8_t a_blLock = 1,
                     uint8_t a_blNewHead = 0);

    // a_szFunction, a_szFile and a_lLine name the lock's owner for diagnosis.
    void *GetFirst(const char *a_szFunction, const char *a_szFile, int a_lLine, uint8_t a_blLock);
    // Valid only while the caller holds the lock.
    void *GetNext(const void *a_pvItem);
    void Unlock();

    int32_t IsEmpty();
    // Removes the first item matching a_pvKey, or every item with a_blClearAll.
    void Delete(const void *a_pvKey, uint8_t a_blClearAll, uint8_t a_blLock);
    void *Find(const char *a_szFunction, const char *a_szFile, int a_lLine, const void *a_pvKey);

    // Chunks allocated now, for diagnosis; 0 without a block.
    uint32_t GetChunkCount();

private:
    COsLnkImpl *m_poslnkimpl;
};
