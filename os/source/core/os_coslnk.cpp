/*
 * Keeps a singly linked list of fixed-size items whose nodes live in equal chunks obtained from
 * OsMemAlloc. Each node is a 16-byte header followed by the item padded to 8 bytes. An add takes a
 * node whose in-use flag is 0, scanning chunks from a hint and growing the chunk table by one
 * chunk when none is free; a delete zeroes the node and may hand a wholly free chunk back. One
 * spin lock guards the list. Add, IsEmpty and GetChunkCount take and release it. GetFirst and a
 * successful Find return with it held and the owner recorded, so the caller walks the list with
 * GetNext and ends with Unlock.
 */
#include "os_coslnk.h"

#include <atomic>
#include <cstring>
#include <new>

#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cossync.h"
#include "threadinfo.h"

namespace {

// The next pointer has full width, so the header is 16 bytes and the item
// behind it stays 8-byte aligned.
struct OsLnkNode {
    // Null on the last node. A node's slot in its chunk has no relation to its place in the list.
    OsLnkNode *m_posnodeNext;
    // 1 while the node is linked, 0 when the slot is free; the free-node search and the chunk
    // release read only this flag.
    uint32_t m_u32InUse;
    uint32_t m_u32Spare;
};
static_assert(sizeof(OsLnkNode) == 16, "node header is 16 bytes");

// Owner texts longer than these are cut by CopyCut, which keeps room for the terminator.
constexpr size_t OS_LNK_OWNER_FUNCTION = 256;
constexpr size_t OS_LNK_OWNER_FILE = 512;

// Keeps a null text printable in GetFirst's log line.
const char *OrNull(const char *a_sz)
{
    return a_sz != nullptr ? a_sz : "(null)";
}

} // namespace

// The state behind a COsLnk, reached through a pointer. If allocating it fails, every public
// method sees the null through HasBlock and does nothing.
class COsLnkImpl {
public:
    uint32_t m_u32ItemSize;
    // The header plus the item rounded up to 8 bytes.
    size_t m_sizetNodeSize;
    uint32_t m_u32NodesPerChunk;
    OsLnkNode *m_posnodeHead;
    // Where appends go and where a free node is looked for first, so that
    // building a list costs no more per item as it grows.
    OsLnkNode *m_posnodeTail;
    uint32_t m_u32FreeHint;
    uint32_t m_u32Chunks;
    // A table of m_u32Chunks chunk pointers, replaced as a whole on each grow or release; null
    // until the first chunk is added.
    uint8_t **m_ppu8Chunks;
    OsLnkCompare m_pfncompare;
    // Nonzero while held. GetFirst and Find fill the owner fields below when they return an item,
    // and Unlock clears them.
    uint32_t m_u32Lock;
    char m_szOwnerFunction[OS_LNK_OWNER_FUNCTION];
    char m_szOwnerFile[OS_LNK_OWNER_FILE];
    int m_lOwnerLine;
    uint64_t m_u64OwnerThread;
};

namespace {

// Null stays null, which is how GetNext reports the end of the list.
void *ItemOf(OsLnkNode *a_posnode)
{
    return a_posnode != nullptr ? reinterpret_cast<uint8_t *>(a_posnode) + sizeof(OsLnkNode) : nullptr;
}

// Valid only for item pointers this list handed out, since it steps back over a header it assumes
// is there.
OsLnkNode *NodeOf(const void *a_pvItem)
{
    return reinterpret_cast<OsLnkNode *>(const_cast<uint8_t *>(static_cast<const uint8_t *>(a_pvItem)) -
                                         sizeof(OsLnkNode));
}

OsLnkNode *NodeAt(COsLnkImpl *a_poslnkimpl, uint32_t a_u32Chunk, uint32_t a_u32Slot)
{
    // Slot offsets use the padded node size: with 32-byte nodes, slot 3 starts at byte 96 of its
    // chunk.
    return reinterpret_cast<OsLnkNode *>(a_poslnkimpl->m_ppu8Chunks[a_u32Chunk] +
                                         a_u32Slot * a_poslnkimpl->m_sizetNodeSize);
}

size_t ChunkBytes(const COsLnkImpl *a_poslnkimpl)
{
    // The product is taken in size_t, so it is not limited to 32 bits.
    return static_cast<size_t>(a_poslnkimpl->m_u32NodesPerChunk) * a_poslnkimpl->m_sizetNodeSize;
}

// Read without the lock by callers that only check whether someone holds it.
bool IsLockHeld(COsLnkImpl *a_poslnkimpl)
{
    // A relaxed load: the answer only says whether the word is nonzero now, not which thread holds
    // it.
    return std::atomic_ref<uint32_t>(a_poslnkimpl->m_u32Lock).load(std::memory_order_relaxed) != 0;
}

void CopyCut(char *a_szDst, size_t a_sizetDst, const char *a_szSrc)
{
    // strnlen caps the length at a_sizetDst - 1, so the copy always leaves room for the 0; a null
    // source becomes empty.
    size_t sizetLen = a_szSrc != nullptr ? strnlen(a_szSrc, a_sizetDst - 1) : 0;
    memcpy(a_szDst, a_szSrc != nullptr ? a_szSrc : "", sizetLen);
    a_szDst[sizetLen] = '\0';
}

void RecordOwner(COsLnkImpl *a_poslnkimpl, const char *a_szFunction, const char *a_szFile, int a_lLine)
{
    CopyCut(a_poslnkimpl->m_szOwnerFunction, sizeof(a_poslnkimpl->m_szOwnerFunction), a_szFunction);
    CopyCut(a_poslnkimpl->m_szOwnerFile, sizeof(a_poslnkimpl->m_szOwnerFile), a_szFile);
    a_poslnkimpl->m_lOwnerLine = a_lLine;
    a_poslnkimpl->m_u64OwnerThread = OsPlatGetCurrentThreadId();
}

// Chunks before the hint are full: a node is freed only where the hint is
// put back to the start.
OsLnkNode *FindFreeNode(COsLnkImpl *a_poslnkimpl)
{
    // Example: with chunks 0 to 2 full and the hint at 0, the scan ends with the hint at 3, so the
    // scan after a grow looks only at the new chunk 3.
    for (uint32_t u32Chunk = a_poslnkimpl->m_u32FreeHint; u32Chunk < a_poslnkimpl->m_u32Chunks; ++u32Chunk) {
        for (uint32_t u32Slot = 0; u32Slot < a_poslnkimpl->m_u32NodesPerChunk; ++u32Slot) {
            OsLnkNode *posnode = NodeAt(a_poslnkimpl, u32Chunk, u32Slot);
            if (posnode->m_u32InUse == 0) {
                // The hint stays on the chunk that held the free node, because that chunk may have
                // more.
                a_poslnkimpl->m_u32FreeHint = u32Chunk;
                return posnode;
            }
        }
    }
    a_poslnkimpl->m_u32FreeHint = a_poslnkimpl->m_u32Chunks;
    return nullptr;
}

// One more chunk; on failure the list stays as it was.
bool GrowByOneChunk(COsLnkImpl *a_poslnkimpl)
{
    uint32_t u32Chunks = a_poslnkimpl->m_u32Chunks;
    // The new table, one entry longer, is built before the old one is freed, so a failed
    // allocation leaves the old table and count untouched.
    auto ppu8Chunks = static_cast<uint8_t **>(
        OsMemAlloc((u32Chunks + 1) * sizeof(uint8_t *), __FILE__, __LINE__, OS_LOGFLAG_NORMAL));
    if (ppu8Chunks == nullptr) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "OsMemAlloc failed...");
        return false;
    }
    auto pu8Chunk = static_cast<uint8_t *>(OsMemAlloc(ChunkBytes(a_poslnkimpl), __FILE__, __LINE__, OS_LOGFLAG_NORMAL));
    if (pu8Chunk == nullptr) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "OsMemAlloc failed...");
        OsMemFree(ppu8Chunks, __FILE__, __LINE__, OS_LOGFLAG_NORMAL);
        return false;
    }
    // On the first grow there is no old table to copy or free.
    if (u32Chunks > 0) {
        memcpy(ppu8Chunks, a_poslnkimpl->m_ppu8Chunks, u32Chunks * sizeof(uint8_t *));
        OsMemFree(a_poslnkimpl->m_ppu8Chunks, __FILE__, __LINE__, OS_LOGFLAG_NORMAL);
    }
    ppu8Chunks[u32Chunks] = pu8Chunk;
    a_poslnkimpl->m_ppu8Chunks = ppu8Chunks;
    a_poslnkimpl->m_u32Chunks = u32Chunks + 1;
    return true;
}

OsLnkNode *TakeFreeNode(COsLnkImpl *a_poslnkimpl)
{
    // A list built with a zero size has no node to give.
    if (a_poslnkimpl->m_u32NodesPerChunk == 0) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "poslnk is null...");
        return nullptr;
    }
    OsLnkNode *posnode = FindFreeNode(a_poslnkimpl);
    // There is only one grow per call. The second scan starts at the new chunk, because the failed
    // first scan moved the hint past the old ones.
    if (posnode == nullptr && GrowByOneChunk(a_poslnkimpl)) {
        posnode = FindFreeNode(a_poslnkimpl);
    }
    return posnode;
}

void LinkNode(COsLnkImpl *a_poslnkimpl, OsLnkNode *a_posnode, const void *a_pvAfterItem, uint8_t a_blNewHead)
{
    OsLnkNode *posnodeHead = a_poslnkimpl->m_posnodeHead;
    // The first node becomes both head and tail, whatever a_pvAfterItem and a_blNewHead say.
    if (posnodeHead == nullptr) {
        a_poslnkimpl->m_posnodeHead = a_posnode;
        a_poslnkimpl->m_posnodeTail = a_posnode;
        return;
    }
    // The tail stays as it is because the list is not empty.
    if (a_blNewHead != 0) {
        a_posnode->m_posnodeNext = posnodeHead;
        a_poslnkimpl->m_posnodeHead = a_posnode;
        return;
    }
    // Without a_pvAfterItem, the walk starts at the tail and stops at once, so the node is
    // appended. With an item, the walk goes from the head until it meets that item. An item not in
    // the list leaves the walk on the last node, so the new node is appended there too.
    OsLnkNode *posnodeBefore = a_pvAfterItem == nullptr ? a_poslnkimpl->m_posnodeTail : posnodeHead;
    while (posnodeBefore->m_posnodeNext != nullptr && ItemOf(posnodeBefore) != a_pvAfterItem) {
        posnodeBefore = posnodeBefore->m_posnodeNext;
    }
    a_posnode->m_posnodeNext = posnodeBefore->m_posnodeNext;
    posnodeBefore->m_posnodeNext = a_posnode;
    if (posnodeBefore == a_poslnkimpl->m_posnodeTail) {
        a_poslnkimpl->m_posnodeTail = a_posnode;
    }
}

uint32_t CountFreeNodes(COsLnkImpl *a_poslnkimpl, uint32_t a_u32Chunk)
{
    uint32_t u32Free = 0;
    for (uint32_t u32Slot = 0; u32Slot < a_poslnkimpl->m_u32NodesPerChunk; ++u32Slot) {
        if (NodeAt(a_poslnkimpl, a_u32Chunk, u32Slot)->m_u32InUse == 0) {
            ++u32Free;
        }
    }
    return u32Free;
}

// Gives back the first wholly free chunk while the others keep a few free
// nodes, so that a list hovering at a chunk boundary does not thrash.
void ReleaseFreeChunk(COsLnkImpl *a_poslnkimpl)
{
    uint32_t u32Chunks = a_poslnkimpl->m_u32Chunks;
    // The last remaining chunk is never released.
    if (u32Chunks < 2) {
        return;
    }
    uint32_t u32Candidate = u32Chunks;
    uint32_t u32OtherFree = 0;
    // Example with four nodes per chunk: chunk 0 has 1 free node, chunk 1 has all 4 free and chunk
    // 2 has 2. Chunk 1 is the candidate, and the others hold 3 free nodes, so chunk 1 is released.
    // A later wholly free chunk counts toward the others' free nodes.
    for (uint32_t u32Chunk = 0; u32Chunk < u32Chunks; ++u32Chunk) {
        uint32_t u32Free = CountFreeNodes(a_poslnkimpl, u32Chunk);
        if (u32Candidate == u32Chunks && u32Free == a_poslnkimpl->m_u32NodesPerChunk) {
            u32Candidate = u32Chunk;
        } else {
            u32OtherFree += u32Free;
        }
    }
    if (u32Candidate == u32Chunks || u32OtherFree < 3) {
        return;
    }
    auto ppu8Chunks = static_cast<uint8_t **>(
        OsMemAlloc((u32Chunks - 1) * sizeof(uint8_t *), __FILE__, __LINE__, OS_LOGFLAG_NORMAL));
    if (ppu8Chunks == nullptr) {
        OS_LOG(OS_LOGLEVEL_ERROR, "OsMemAlloc failed...");
        return;
    }
    uint8_t **ppu8Old = a_poslnkimpl->m_ppu8Chunks;
    // The table is copied around the candidate. All of the candidate's nodes are free, so no list
    // pointer points into the chunk being freed.
    memcpy(ppu8Chunks, ppu8Old, u32Candidate * sizeof(uint8_t *));
    memcpy(ppu8Chunks + u32Candidate, ppu8Old + u32Candidate + 1,
           (u32Chunks - u32Candidate - 1) * sizeof(uint8_t *));
    OsMemFree(ppu8Old[u32Candidate], __FILE__, __LINE__, OS_LOGFLAG_NORMAL);
    OsMemFree(ppu8Old, __FILE__, __LINE__, OS_LOGFLAG_NORMAL);
    a_poslnkimpl->m_ppu8Chunks = ppu8Chunks;
    a_poslnkimpl->m_u32Chunks = u32Chunks - 1;
    // Chunks after the candidate moved down one index, so the hint restarts at 0.
    a_poslnkimpl->m_u32FreeHint = 0;
}

void ClearAll(COsLnkImpl *a_poslnkimpl)
{
    for (uint32_t u32Chunk = 0; u32Chunk < a_poslnkimpl->m_u32Chunks; ++u32Chunk) {
        // Zeroing whole chunks frees every node at once and keeps the chunks for reuse.
        memset(a_poslnkimpl->m_ppu8Chunks[u32Chunk], 0, ChunkBytes(a_poslnkimpl));
    }
    a_poslnkimpl->m_posnodeHead = nullptr;
    a_poslnkimpl->m_posnodeTail = nullptr;
    a_poslnkimpl->m_u32FreeHint = 0;
}

// The walk knows the predecessor, so a consistent list always unlinks.
void DeleteMatch(COsLnkImpl *a_poslnkimpl, const void *a_pvKey)
{
    // Only the first item the compare function matches is removed.
    OsLnkNode *posnodeBefore = nullptr;
    OsLnkNode *posnode = a_poslnkimpl->m_posnodeHead;
    while (posnode != nullptr &&
           a_poslnkimpl->m_pfncompare(ItemOf(posnode), a_pvKey, a_poslnkimpl->m_u32ItemSize) != 0) {
        posnodeBefore = posnode;
        posnode = posnode->m_posnodeNext;
    }
    if (posnode == nullptr) {
        return;
    }
    if (posnodeBefore == nullptr) {
        a_poslnkimpl->m_posnodeHead = posnode->m_posnodeNext;
    } else {
        posnodeBefore->m_posnodeNext = posnode->m_posnodeNext;
    }
    if (posnode == a_poslnkimpl->m_posnodeTail) {
        // Removing the last node makes its predecessor the tail, or null when it was the only
        // node.
        a_poslnkimpl->m_posnodeTail = posnodeBefore;
    }
    // Zeroing the whole node clears the in-use flag and the item bytes, so the slot reads as free.
    memset(posnode, 0, a_poslnkimpl->m_sizetNodeSize);
    a_poslnkimpl->m_u32FreeHint = 0;
    ReleaseFreeChunk(a_poslnkimpl);
}

void FreeChunks(COsLnkImpl *a_poslnkimpl)
{
    for (uint32_t u32Chunk = 0; u32Chunk < a_poslnkimpl->m_u32Chunks; ++u32Chunk) {
        OsMemFree(a_poslnkimpl->m_ppu8Chunks[u32Chunk], __FILE__, __LINE__, OS_LOGFLAG_NORMAL);
    }
    if (a_poslnkimpl->m_ppu8Chunks != nullptr) {
        OsMemFree(a_poslnkimpl->m_ppu8Chunks, __FILE__, __LINE__, OS_LOGFLAG_NORMAL);
    }
    a_poslnkimpl->m_ppu8Chunks = nullptr;
    a_poslnkimpl->m_u32Chunks = 0;
    a_poslnkimpl->m_posnodeHead = nullptr;
    a_poslnkimpl->m_posnodeTail = nullptr;
    a_poslnkimpl->m_u32FreeHint = 0;
}

bool HasBlock(const COsLnkImpl *a_poslnkimpl)
{
    // Every public method starts here. A null block means the constructor's allocation failed, and
    // the method then answers as for an empty list.
    if (a_poslnkimpl == nullptr) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "m_poslnkimpl is null...");
        return false;
    }
    return true;
}

bool IsBlank(const char *a_sz)
{
    return a_sz == nullptr || a_sz[0] == '\0';
}

} // namespace

// Bytes compare as unsigned values, giving -1 or 1 at the first difference and 0 when all
// a_u32ItemSize bytes match. -999 answers a null argument and is never taken as a match.
int32_t OsLnkCompareDefault(const void *a_pvItem, const void *a_pvKey, uint32_t a_u32ItemSize)
{
    if (a_pvItem == nullptr || a_pvKey == nullptr) {
        return -999;
    }
    auto pu8Item = static_cast<const uint8_t *>(a_pvItem);
    auto pu8Key = static_cast<const uint8_t *>(a_pvKey);
    for (uint32_t u32 = 0; u32 < a_u32ItemSize; ++u32) {
        if (pu8Item[u32] != pu8Key[u32]) {
            return pu8Item[u32] < pu8Key[u32] ? -1 : 1;
        }
    }
    return 0;
}

COsLnk::COsLnk(uint32_t a_u32ItemSize, uint32_t a_u32NodesPerChunk, OsLnkCompare a_pfncompare)
    : m_poslnkimpl(new (std::nothrow) COsLnkImpl())
{
    if (m_poslnkimpl == nullptr) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "OsMemNew failed...");
        return;
    }
    OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "mem>>> addr:%p  size:%7d  new %s", static_cast<void *>(m_poslnkimpl),
                 static_cast<int>(sizeof(COsLnkImpl)), "COsLnkImpl");
    // Without a compare the default one serves, so only the sizes can be wrong.
    m_poslnkimpl->m_pfncompare = a_pfncompare != nullptr ? a_pfncompare : OsLnkCompareDefault;
    // A zero for either size leaves the item size and the node count at 0.
    if (a_u32ItemSize == 0 || a_u32NodesPerChunk == 0) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "size is == 0, or chunk is < 32, or we didn't get a compare function...");
        return;
    }
    m_poslnkimpl->m_u32ItemSize = a_u32ItemSize;
    // An item of 10 bytes rounds to 16, giving 32-byte nodes; an item of 8 stays 8, giving 24.
    m_poslnkimpl->m_sizetNodeSize = sizeof(OsLnkNode) + ((static_cast<size_t>(a_u32ItemSize) + 7) & ~size_t{7});
    m_poslnkimpl->m_u32NodesPerChunk = a_u32NodesPerChunk;
}

COsLnk::~COsLnk()
{
    if (m_poslnkimpl == nullptr) {
        return;
    }
    OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "mem>>> addr:%p delete-object", static_cast<void *>(m_poslnkimpl));
    // Taking the lock before freeing the chunks makes the destructor wait until any holder has
    // released it.
    OsSyncSpinLock(&m_poslnkimpl->m_u32Lock);
    FreeChunks(m_poslnkimpl);
    OsSyncSpinUnlock(&m_poslnkimpl->m_u32Lock);
    delete m_poslnkimpl;
    m_poslnkimpl = nullptr;
}

void *COsLnk::AddAndLock(const void *a_pvItem, const void *a_pvAfterItem, uint8_t a_blLock, uint8_t a_blNewHead)
{
    if (!HasBlock(m_poslnkimpl)) {
        return nullptr;
    }
    // A positioned insertion runs under the lock of the caller's iteration.
    if (a_pvAfterItem == nullptr && a_blNewHead == 0) {
        // Only an append locks here. With a_blLock set, the lock stays held after the return. With
        // a_blLock 0, the caller is expected to hold it already, which is only logged.
        if (a_blLock != 0) {
            OsSyncSpinLock(&m_poslnkimpl->m_u32Lock);
        } else if (!IsLockHeld(m_poslnkimpl)) {
            OS_LOG(OS_LOGLEVEL_ERROR, "AddAndLock: a_pvAfterItem or a_blNewHead set on an unlocked list!!!");
        }
    }
    // When no node can be had, null comes back with the lock still held if this call took it.
    OsLnkNode *posnode = TakeFreeNode(m_poslnkimpl);
    if (posnode == nullptr) {
        return nullptr;
    }
    // With a null item the slot's bytes are left as they were, for the caller to fill through the
    // returned pointer.
    if (a_pvItem != nullptr) {
        memcpy(ItemOf(posnode), a_pvItem, m_poslnkimpl->m_u32ItemSize);
    }
    // The next pointer is cleared before linking because LinkNode leaves it as it is for a first
    // node and for a new tail.
    posnode->m_posnodeNext = nullptr;
    posnode->m_u32InUse = 1;
    LinkNode(m_poslnkimpl, posnode, a_pvAfterItem, a_blNewHead);
    return ItemOf(posnode);
}

bool COsLnk::Add(const void *a_pvItem, const void *a_pvAfterItem, uint8_t a_blNewHead)
{
    if (!HasBlock(m_poslnkimpl)) {
        return false;
    }
    void *pvItem = AddAndLock(a_pvItem, a_pvAfterItem, 1, a_blNewHead);
    // The lock is released whether or not the add succeeded.
    OsSyncSpinUnlock(&m_poslnkimpl->m_u32Lock);
    return pvItem != nullptr;
}

void *COsLnk::GetFirst(const char *a_szFunction, const char *a_szFile, int a_lLine, uint8_t a_blLock)
{
    if (!HasBlock(m_poslnkimpl)) {
        return nullptr;
    }
    // The caller's function, file and nonzero line are required because they become the owner
    // record.
    if (IsBlank(a_szFunction) || IsBlank(a_szFile) || a_lLine == 0) {
        OS_LOG(OS_LOGLEVEL_ERROR, "null argument...<%s> <%s> %d", OrNull(a_szFunction), OrNull(a_szFile), a_lLine);
        return nullptr;
    }
    if (a_blLock != 0) {
        OsSyncSpinLock(&m_poslnkimpl->m_u32Lock);
    } else if (!IsLockHeld(m_poslnkimpl)) {
        OS_LOG(OS_LOGLEVEL_ERROR, "somebody forgot to lock...<%s> <%s> %d", a_szFunction, a_szFile, a_lLine);
    }
    OsLnkNode *posnodeHead = m_poslnkimpl->m_posnodeHead;
    // An empty list returns null without releasing the lock, so the caller still ends with Unlock.
    if (posnodeHead == nullptr) {
        return nullptr;
    }
    // The owner is recorded only when an item is returned.
    RecordOwner(m_poslnkimpl, a_szFunction, a_szFile, a_lLine);
    return ItemOf(posnodeHead);
}

void *COsLnk::GetNext(const void *a_pvItem)
{
    if (!HasBlock(m_poslnkimpl)) {
        return nullptr;
    }
    // No lock is taken here: the walk runs under the lock that GetFirst or Find left held.
    if (a_pvItem == nullptr || m_poslnkimpl->m_posnodeHead == nullptr) {
        return nullptr;
    }
    return ItemOf(NodeOf(a_pvItem)->m_posnodeNext);
}

void COsLnk::Unlock()
{
    if (!HasBlock(m_poslnkimpl)) {
        return;
    }
    // Clears the record that GetFirst or Find wrote, then releases the lock, with no check of
    // which thread holds it.
    memset(m_poslnkimpl->m_szOwnerFunction, 0, sizeof(m_poslnkimpl->m_szOwnerFunction));
    memset(m_poslnkimpl->m_szOwnerFile, 0, sizeof(m_poslnkimpl->m_szOwnerFile));
    m_poslnkimpl->m_lOwnerLine = 0;
    m_poslnkimpl->m_u64OwnerThread = 0;
    OsSyncSpinUnlock(&m_poslnkimpl->m_u32Lock);
}

int32_t COsLnk::IsEmpty()
{
    if (!HasBlock(m_poslnkimpl)) {
        return 1;
    }
    // The lock is released before the answer is returned, so the list may have changed by the time
    // the caller reads it.
    OsSyncSpinLock(&m_poslnkimpl->m_u32Lock);
    bool blEmpty = m_poslnkimpl->m_posnodeHead == nullptr;
    OsSyncSpinUnlock(&m_poslnkimpl->m_u32Lock);
    return blEmpty ? 1 : 0;
}

void COsLnk::Delete(const void *a_pvKey, uint8_t a_blClearAll, uint8_t a_blLock)
{
    if (!HasBlock(m_poslnkimpl)) {
        return;
    }
    // With a_blLock 0, the caller's lock is assumed held; nothing checks it.
    if (a_blLock != 0) {
        OsSyncSpinLock(&m_poslnkimpl->m_u32Lock);
    }
    // A list that never grew has no chunks, and then nothing is deleted.
    if (m_poslnkimpl->m_ppu8Chunks != nullptr) {
        // Clearing takes precedence over a key; with neither, the call does nothing.
        if (a_blClearAll != 0) {
            ClearAll(m_poslnkimpl);
        } else if (a_pvKey != nullptr) {
            DeleteMatch(m_poslnkimpl, a_pvKey);
        }
    }
    if (a_blLock != 0) {
        OsSyncSpinUnlock(&m_poslnkimpl->m_u32Lock);
    }
}

void *COsLnk::Find(const char *a_szFunction, const char *a_szFile, int a_lLine, const void *a_pvKey)
{
    if (!HasBlock(m_poslnkimpl)) {
        return nullptr;
    }
    OsSyncSpinLock(&m_poslnkimpl->m_u32Lock);
    if (a_pvKey != nullptr) {
        for (OsLnkNode *posnode = m_poslnkimpl->m_posnodeHead; posnode != nullptr; posnode = posnode->m_posnodeNext) {
            if (m_poslnkimpl->m_pfncompare(ItemOf(posnode), a_pvKey, m_poslnkimpl->m_u32ItemSize) == 0) {
                // A match returns with the lock held and the owner recorded, so the caller must
                // call Unlock; without a match the lock is released below.
                RecordOwner(m_poslnkimpl, a_szFunction, a_szFile, a_lLine);
                return ItemOf(posnode);
            }
        }
    }
    OsSyncSpinUnlock(&m_poslnkimpl->m_u32Lock);
    return nullptr;
}

uint32_t COsLnk::GetChunkCount()
{
    if (!HasBlock(m_poslnkimpl)) {
        return 0;
    }
    OsSyncSpinLock(&m_poslnkimpl->m_u32Lock);
    uint32_t u32Chunks = m_poslnkimpl->m_u32Chunks;
    OsSyncSpinUnlock(&m_poslnkimpl->m_u32Lock);
    return u32Chunks;
}
