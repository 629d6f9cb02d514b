#include "os_cosmem.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>

#include "globalalloc.h"
#include "os_coscfg.h"
#include "os_coslog.h"
#include "os_cosmemdump.h"
#include "os_cosmemshared.h"
#include "thread.h"
#include "virtualalloc.h"

COsMem *g_posmem = nullptr;

namespace {

int32_t s_lForceUseGlobalAlloc = 0;

constexpr uint32_t OS_MEM_LEVELMASK_ALLOC = 0xFFFF;
constexpr uint32_t OS_MEM_LEVELMASK_FREE = 0xFFF;
constexpr uint32_t OS_MEM_MOVEABLE_FLAGS = OS_LOGFLAG_MOVEABLE | OS_LOGFLAG_MOVEABLE2;
constexpr int32_t OS_MEM_LEVEL_EXTERNAL = OS_LOGFLAG_VIRTUAL;

// Trace letters, indexed by the record's type.
char LetterOnAlloc(const OsMemRecord *a_posmemrecord)
{
    static const char s_szLetters[] = ".mgvfe..";
    if (a_posmemrecord == nullptr || a_posmemrecord->eosType >= sizeof(s_szLetters) - 1) {
        return '.';
    }
    return s_szLetters[a_posmemrecord->eosType];
}

char LetterOnFree(const OsMemRecord *a_posmemrecord)
{
    static const char s_szLetters[] = ".mgvfed..";
    if (a_posmemrecord == nullptr || a_posmemrecord->eosType >= sizeof(s_szLetters) - 1) {
        return '.';
    }
    return s_szLetters[a_posmemrecord->eosType];
}

bool IsDebugging()
{
    return g_poslog != nullptr && g_poslog->IsDebug() != 0;
}

bool IsHeapCheckOn()
{
    return g_poslog != nullptr && (g_poslog->IsDebug() & OS_LOGDEBUG_HEAPCHECK) != 0;
}

} // namespace

// ---- the tracker's table ----

namespace {

constexpr uint32_t OS_MEM_TRACKER_NONE = UINT32_MAX;

// The address index is cut into stripes, each with its own lock, so that
// threads working on different blocks never wait for one another.
constexpr uint32_t OS_MEM_STRIPES = 128;

// Chunk k holds OS_MEM_TRACKER_SLOTS << k records; 21 chunks hold just under
// 2^32, the most a 32-bit index can name.
constexpr uint32_t OS_MEM_TRACKER_CHUNKS = 21;

// Free indices a thread keeps for itself, and how many it takes at once.
constexpr uint32_t OS_MEM_THREAD_INDICES = 64;
constexpr uint32_t OS_MEM_THREAD_BATCH = 16;

// A waiter spins this long before it gives its processor away.
constexpr uint32_t OS_MEM_SPIN_TRIES = 100;

constexpr uint32_t FirstIndexOfChunk(uint32_t a_u32Chunk)
{
    return OS_MEM_TRACKER_SLOTS * ((1u << a_u32Chunk) - 1);
}

// Fibonacci hashing: block addresses share their low bits (alignment) and
// their high ones (the heap); the multiply mixes all of them. The stripe
// takes middle bits of the product, the index's home its top bits, so that
// the addresses of one stripe still spread over the whole index.
uint64_t MixAddress(const void *a_pvKey)
{
    return reinterpret_cast<uintptr_t>(a_pvKey) * 0x9E3779B97F4A7C15ull;
}

uint32_t StripeOf(const void *a_pvKey)
{
    return static_cast<uint32_t>(MixAddress(a_pvKey) >> 32) & (OS_MEM_STRIPES - 1);
}

[[gnu::noinline]] void StripeWait(uint32_t *a_pu32Lock)
{
    std::atomic_ref<uint32_t> word(*a_pu32Lock);
    uint32_t u32Tries = 0;
    do {
        while (word.load(std::memory_order_relaxed) != 0) {
            if (++u32Tries < OS_MEM_SPIN_TRIES) {
                OsPlatCpuPause();
            } else {
                OsPlatSleep(0);
            }
        }
    } while (word.exchange(1, std::memory_order_acquire) != 0);
}

// Held only for a few table operations, never across a call out of the
// tracker; the release is a plain store.
inline void StripeLock(uint32_t *a_pu32Lock)
{
    if (std::atomic_ref<uint32_t>(*a_pu32Lock).exchange(1, std::memory_order_acquire) != 0) {
        StripeWait(a_pu32Lock);
    }
}

void StripeUnlock(uint32_t *a_pu32Lock)
{
    std::atomic_ref<uint32_t>(*a_pu32Lock).store(0, std::memory_order_release);
}

// Block addresses to record indices, by open addressing with linear probing,
// kept at most half full. A key may appear more than once, as the same
// address can be registered twice. Its memory comes from the C library: the
// manager cannot track the memory of its own tracker.
class COsMemIndex {
public:
    bool Init();
    void Term();

    // False, with nothing changed, when the index cannot grow.
    bool Insert(const void *a_pvKey, uint32_t a_u32Index);
    uint32_t Find(const void *a_pvKey) const;
    void Erase(const void *a_pvKey, uint32_t a_u32Index);

    // The entry of a key, SIZE_MAX when none, for a lookup that may end in
    // erasing it.
    size_t Locate(const void *a_pvKey) const;
    uint32_t IndexAt(size_t a_sizetPos) const { return m_aentry[a_sizetPos].u32Index; }
    void EraseAt(size_t a_sizetPos);

private:
    struct Entry {
        const void *pvKey;
        uint32_t u32Index;
    };

    size_t Home(const void *a_pvKey) const;
    bool Rehash(size_t a_sizetCapacity);
    void Place(const void *a_pvKey, uint32_t a_u32Index);

    Entry *m_aentry;
    size_t m_sizetMask;
    size_t m_sizetCount;
    uint32_t m_u32Shift;
};

bool COsMemIndex::Init()
{
    return Rehash(2 * static_cast<size_t>(OS_MEM_TRACKER_SLOTS / OS_MEM_STRIPES));
}

void COsMemIndex::Term()
{
    free(m_aentry);
    m_aentry = nullptr;
    m_sizetCount = 0;
}

size_t COsMemIndex::Home(const void *a_pvKey) const
{
    return static_cast<size_t>(MixAddress(a_pvKey) >> m_u32Shift);
}

bool COsMemIndex::Rehash(size_t a_sizetCapacity)
{
    auto *aentry = static_cast<Entry *>(calloc(a_sizetCapacity, sizeof(Entry)));
    if (aentry == nullptr) {
        return false;
    }
    Entry *aentryOld = m_aentry;
    size_t sizetOld = aentryOld != nullptr ? m_sizetMask + 1 : 0;
    m_aentry = aentry;
    m_sizetMask = a_sizetCapacity - 1;
    m_u32Shift = static_cast<uint32_t>(64 - std::countr_zero(a_sizetCapacity));
    for (size_t i = 0; i < sizetOld; ++i) {
        if (aentryOld[i].pvKey != nullptr) {
            Place(aentryOld[i].pvKey, aentryOld[i].u32Index);
        }
    }
    free(aentryOld);
    return true;
}

void COsMemIndex::Place(const void *a_pvKey, uint32_t a_u32Index)
{
    size_t sizetPos = Home(a_pvKey);
    while (m_aentry[sizetPos].pvKey != nullptr) {
        sizetPos = (sizetPos + 1) & m_sizetMask;
    }
    m_aentry[sizetPos] = {a_pvKey, a_u32Index};
}

bool COsMemIndex::Insert(const void *a_pvKey, uint32_t a_u32Index)
{
    if (2 * (m_sizetCount + 1) > m_sizetMask + 1 && !Rehash(2 * (m_sizetMask + 1))) {
        return false;
    }
    Place(a_pvKey, a_u32Index);
    ++m_sizetCount;
    return true;
}

size_t COsMemIndex::Locate(const void *a_pvKey) const
{
    for (size_t sizetPos = Home(a_pvKey); m_aentry[sizetPos].pvKey != nullptr;
         sizetPos = (sizetPos + 1) & m_sizetMask) {
        if (m_aentry[sizetPos].pvKey == a_pvKey) {
            return sizetPos;
        }
    }
    return SIZE_MAX;
}

uint32_t COsMemIndex::Find(const void *a_pvKey) const
{
    size_t sizetPos = Locate(a_pvKey);
    return sizetPos != SIZE_MAX ? IndexAt(sizetPos) : OS_MEM_TRACKER_NONE;
}

// Entries behind the hole that may live there move back into it, so that no
// probe ever stops early and no tombstones pile up.
void COsMemIndex::Erase(const void *a_pvKey, uint32_t a_u32Index)
{
    size_t sizetHole = Home(a_pvKey);
    while (m_aentry[sizetHole].pvKey != a_pvKey || m_aentry[sizetHole].u32Index != a_u32Index) {
        if (m_aentry[sizetHole].pvKey == nullptr) {
            return;
        }
        sizetHole = (sizetHole + 1) & m_sizetMask;
    }
    EraseAt(sizetHole);
}

void COsMemIndex::EraseAt(size_t a_sizetPos)
{
    size_t sizetHole = a_sizetPos;
    for (size_t sizetPos = (sizetHole + 1) & m_sizetMask; m_aentry[sizetPos].pvKey != nullptr;
         sizetPos = (sizetPos + 1) & m_sizetMask) {
        size_t sizetHome = Home(m_aentry[sizetPos].pvKey);
        if (((sizetPos - sizetHome) & m_sizetMask) >= ((sizetPos - sizetHole) & m_sizetMask)) {
            m_aentry[sizetHole] = m_aentry[sizetPos];
            sizetHole = sizetPos;
        }
    }
    m_aentry[sizetHole] = {};
    --m_sizetCount;
}

// The slots and records, in chunks that never move once made. Free indices
// wait in a min-heap (and in the threads' own small heaps), so that the
// lowest free slot is the next one taken; indices never handed out lie above
// m_u32Used. Taking and putting back need the pool's lock.
class COsMemTable {
public:
    bool Init() { return Grow(); }
    void Term();

    uint32_t Size() const { return m_u32Size; }
    void *Slot(uint32_t a_u32Index) const { return SlotRef(a_u32Index); }
    void SetSlot(uint32_t a_u32Index, const void *a_pvKey) const { SlotRef(a_u32Index) = const_cast<void *>(a_pvKey); }
    OsMemRecord *Record(uint32_t a_u32Index) const;
    uint32_t IndexOf(const OsMemRecord *a_posmemrecord) const;

    // The lowest free index, or OS_MEM_TRACKER_NONE when there is none
    // without growing and a_blGrow is false, or the table cannot grow.
    uint32_t Take(bool a_blGrow);
    void Put(uint32_t a_u32Index);
    // What Take would answer.
    uint32_t Lowest() const { return m_u32Free != 0 ? m_au32Free[0] : m_u32Used; }

private:
    static uint32_t ChunkOf(uint32_t a_u32Index);
    void *&SlotRef(uint32_t a_u32Index) const;
    bool Grow();

    void **m_appvSlot[OS_MEM_TRACKER_CHUNKS];
    OsMemRecord *m_aposmemrecord[OS_MEM_TRACKER_CHUNKS];
    uint32_t m_u32Chunks;
    uint32_t m_u32Size;
    uint32_t m_u32Used;
    uint32_t *m_au32Free;
    uint32_t m_u32Free;
};

void COsMemTable::Term()
{
    for (uint32_t u32Chunk = 0; u32Chunk < m_u32Chunks; ++u32Chunk) {
        free(m_appvSlot[u32Chunk]);
        free(m_aposmemrecord[u32Chunk]);
    }
    free(m_au32Free);
    m_u32Chunks = m_u32Size = m_u32Used = m_u32Free = 0;
    m_au32Free = nullptr;
}

uint32_t COsMemTable::ChunkOf(uint32_t a_u32Index)
{
    return static_cast<uint32_t>(std::bit_width(a_u32Index / OS_MEM_TRACKER_SLOTS + 1) - 1);
}

void *&COsMemTable::SlotRef(uint32_t a_u32Index) const
{
    uint32_t u32Chunk = ChunkOf(a_u32Index);
    return m_appvSlot[u32Chunk][a_u32Index - FirstIndexOfChunk(u32Chunk)];
}

OsMemRecord *COsMemTable::Record(uint32_t a_u32Index) const
{
    uint32_t u32Chunk = ChunkOf(a_u32Index);
    return &m_aposmemrecord[u32Chunk][a_u32Index - FirstIndexOfChunk(u32Chunk)];
}

// A pointer that is no record of the table gives OS_MEM_TRACKER_NONE.
uint32_t COsMemTable::IndexOf(const OsMemRecord *a_posmemrecord) const
{
    auto uptr = reinterpret_cast<uintptr_t>(a_posmemrecord);
    for (uint32_t u32Chunk = 0; u32Chunk < m_u32Chunks; ++u32Chunk) {
        auto uptrFirst = reinterpret_cast<uintptr_t>(m_aposmemrecord[u32Chunk]);
        uintptr_t uptrBytes = (static_cast<uintptr_t>(OS_MEM_TRACKER_SLOTS) << u32Chunk) * sizeof(OsMemRecord);
        if (uptr >= uptrFirst && uptr - uptrFirst < uptrBytes && (uptr - uptrFirst) % sizeof(OsMemRecord) == 0) {
            return FirstIndexOfChunk(u32Chunk) + static_cast<uint32_t>((uptr - uptrFirst) / sizeof(OsMemRecord));
        }
    }
    return OS_MEM_TRACKER_NONE;
}

// The free-index heap gets room for the whole new size here, so that putting
// an index back never has to allocate.
bool COsMemTable::Grow()
{
    if (m_u32Chunks == OS_MEM_TRACKER_CHUNKS) {
        return false;
    }
    size_t sizetRecords = static_cast<size_t>(OS_MEM_TRACKER_SLOTS) << m_u32Chunks;
    uint32_t u32Size = FirstIndexOfChunk(m_u32Chunks + 1);
    auto *au32Free = static_cast<uint32_t *>(realloc(m_au32Free, u32Size * sizeof(uint32_t)));
    if (au32Free == nullptr) {
        return false;
    }
    m_au32Free = au32Free;
    auto **ppvSlot = static_cast<void **>(calloc(sizetRecords, sizeof(void *)));
    auto *posmemrecord = static_cast<OsMemRecord *>(calloc(sizetRecords, sizeof(OsMemRecord)));
    if (ppvSlot == nullptr || posmemrecord == nullptr) {
        free(ppvSlot);
        free(posmemrecord);
        return false;
    }
    m_appvSlot[m_u32Chunks] = ppvSlot;
    m_aposmemrecord[m_u32Chunks] = posmemrecord;
    ++m_u32Chunks;
    m_u32Size = u32Size;
    return true;
}

uint32_t COsMemTable::Take(bool a_blGrow)
{
    if (m_u32Free != 0) {
        std::pop_heap(m_au32Free, m_au32Free + m_u32Free, std::greater<>());
        return m_au32Free[--m_u32Free];
    }
    if (m_u32Used == m_u32Size && (!a_blGrow || !Grow())) {
        return OS_MEM_TRACKER_NONE;
    }
    return m_u32Used++;
}

void COsMemTable::Put(uint32_t a_u32Index)
{
    m_au32Free[m_u32Free++] = a_u32Index;
    std::push_heap(m_au32Free, m_au32Free + m_u32Free, std::greater<>());
}

// One stripe: its lock, the address index of the blocks whose addresses fall
// in it, and the counts of what was allocated and freed through it without
// the whole table's lock.
struct alignas(64) COsMemStripe {
    uint32_t u32Lock;
    int32_t lAC;
    int32_t lFC;
    uint64_t u64CB;
    COsMemIndex osmemindex;
};

// What a thread keeps of the manager for itself: the bytes it added to CB
// since it last added them to the running total that the peak check
// compares with PB, and a small min-heap of free indices, so that its blocks
// can come and go without a word that other threads write.
struct OsMemThreadBytes {
    uint64_t u64Serial;
    int64_t s64Delta;
    // The lowest index kept, or OS_MEM_TRACKER_NONE; the others wait in the
    // heap, all above it. A block freed and allocated again passes through
    // the front alone.
    uint32_t u32Front;
    uint32_t u32Indices;
    uint32_t au32Index[OS_MEM_THREAD_INDICES];
    ~OsMemThreadBytes();

    uint32_t Lowest() const { return u32Front != OS_MEM_TRACKER_NONE || u32Indices == 0 ? u32Front : au32Index[0]; }
    // The front counts, so that the heap has room for it when the pool serves.
    bool IsFull() const { return u32Indices + (u32Front != OS_MEM_TRACKER_NONE ? 1 : 0) == OS_MEM_THREAD_INDICES; }
    uint32_t Pop();
    void Push(uint32_t a_u32Index);
    void PushBehind(uint32_t a_u32Index);
};

uint32_t OsMemThreadBytes::Pop()
{
    uint32_t u32Index = u32Front;
    if (u32Index != OS_MEM_TRACKER_NONE) {
        u32Front = OS_MEM_TRACKER_NONE;
        return u32Index;
    }
    std::pop_heap(au32Index, au32Index + u32Indices, std::greater<>());
    return au32Index[--u32Indices];
}

void OsMemThreadBytes::PushBehind(uint32_t a_u32Index)
{
    au32Index[u32Indices++] = a_u32Index;
    std::push_heap(au32Index, au32Index + u32Indices, std::greater<>());
}

// The caller makes room first.
void OsMemThreadBytes::Push(uint32_t a_u32Index)
{
    if (u32Front == OS_MEM_TRACKER_NONE && (u32Indices == 0 || a_u32Index < au32Index[0])) {
        u32Front = a_u32Index;
        return;
    }
    if (u32Front != OS_MEM_TRACKER_NONE && a_u32Index < u32Front) {
        std::swap(a_u32Index, u32Front);
    }
    PushBehind(a_u32Index);
}

thread_local OsMemThreadBytes t_osmemthreadbytes;

std::atomic<uint64_t> s_u64Serial{0};

// The counts of what was done under the whole table's lock.
struct OsMemCounts {
    int32_t lAC;
    int32_t lFC;
    uint64_t u64CB;
};

// A block from its allocator, before it is tracked.
struct OsMemBlock {
    void *pvMem;
    eosmemtype eostype;
    size_t sizetRecorded;
};

} // namespace

class COsMemImpl {
public:
    static COsMemImpl *Create(int32_t a_lMethod, int32_t a_lOwner);
    void Destroy();

    void *Alloc(size_t a_sizetBytes, const char *a_szFile, int a_lLine, uint32_t a_eoslogflag, uint8_t a_blLock,
                const char *a_szFunction);
    void Free(void *a_pvMem, const char *a_szFile, int a_lLine, uint32_t a_eoslogflag, uint8_t a_blLock);
    EOSSTS ManageExternal(void *a_pvMem, size_t a_sizetBytes);
    void FreeForeign(void *a_pvMem, const char *a_szFile, int a_lLine, uint32_t a_eoslogflag, uint8_t a_blLock);
    void *Lock(void *a_hMem);
    void Unlock(void *a_hMem);
    EOSSTS SetAccess(void *a_pvMem, eosmemaccess a_eosmemaccess);
    EOSSTS SetDsm(OsMemPfnAlloc a_pfnalloc, OsMemPfnFree a_pfnfree, OsMemPfnLock a_pfnlock,
                  OsMemPfnUnlock a_pfnunlock);
    EOSSTS GetSettings(void *a_pvMem, OsMemSettings *a_posmemsettings, uint8_t a_blQuiet);
    EOSSTS GetSettingsByName(const char *a_szName, OsMemSettings *a_posmemsettings, uint8_t a_blQuiet);
    void HeapValidate(const char *a_szFile, int a_lLine);
    void Dump(void *a_pvMem);
    OsMemRecord *Manage(const void *a_pvKey, void *a_pvAux, OsMemRecord *a_posmemrecord,
                        eosmemtracker a_eosmemtracker);
    void TraceCounters(int32_t a_lLevel, const char *a_szHead, const void *a_pvMem, size_t a_sizetSize,
                       const char *a_szTail);

    // The whole table's lock: every stripe, always in the same order, then
    // the pool of free indices.
    void LockAll();
    void UnlockAll();
    void CountAlloc();
    void CountSharedBytes(size_t a_sizetSize);
    // A thread that ends gives its share back.
    void TakeBackThread(OsMemThreadBytes *a_posmemthreadbytes);

    int32_t m_lMethod;
    int32_t m_lOwner;
    uint64_t m_u64Serial;
    OsMemCounts m_osmemcounts;
    std::atomic<uint64_t> m_u64PB;
    std::atomic<int64_t> m_s64Total;
    OsMemPfnAlloc m_pfnalloc;
    OsMemPfnFree m_pfnfree;
    OsMemPfnLock m_pfnlock;
    OsMemPfnUnlock m_pfnunlock;
    COsLnk *m_poslnkGlobals;
    COsMemTable m_osmemtable;
    alignas(64) uint32_t m_u32PoolLock;
    // The pool's lowest index, read without its lock.
    std::atomic<uint32_t> m_u32PoolLowest;
    COsMemStripe m_aosmemstripe[OS_MEM_STRIPES];

private:
    // Runs a_fn with the whole table's lock when a_blLock is set.
    template <typename Fn> auto Serialized(uint8_t a_blLock, Fn a_fn);

    OsMemThreadBytes &ThreadBytes();
    void AddThreadBytes(OsMemThreadBytes *a_posmemthreadbytes, int64_t a_s64Delta, bool a_blPeak);
    uint32_t TakeIndex(OsMemThreadBytes *a_posmemthreadbytes, bool a_blPoolHeld);
    [[gnu::noinline]] uint32_t TakeFromPool(OsMemThreadBytes *a_posmemthreadbytes, bool a_blPoolHeld);
    void GiveIndex(OsMemThreadBytes *a_posmemthreadbytes, uint32_t a_u32Index, bool a_blPoolHeld);
    void Spill(OsMemThreadBytes *a_posmemthreadbytes);

    OsMemBlock Acquire(size_t a_sizetBytes, uint32_t a_eoslogflag);
    bool TrackInStripe(const OsMemBlock &a_osmemblock, OsMemThreadBytes *a_posmemthreadbytes);
    void *AllocSerialized(const OsMemBlock &a_osmemblock, const char *a_szFile, int a_lLine, uint32_t a_eoslogflag,
                          const char *a_szFunction);
    void Discard(const OsMemBlock &a_osmemblock);
    void *GlobalAllocRecorded(size_t a_sizetBytes, uint32_t a_eoslogflag, size_t *a_psizetRecorded);
    void HandOverToDsm(void *a_pvMem, OsMemRecord *a_posmemrecord, size_t a_sizetRecorded, int32_t a_lLevel,
                       const char *a_szFunction);
    bool FreeInStripe(void *a_pvMem, const char *a_szFile, int a_lLine, OsMemThreadBytes *a_posmemthreadbytes);
    OsMemBlock Detach(void *a_pvMem, uint32_t a_eoslogflag, const char *a_szFile, int a_lLine);
    void GiveBack(const OsMemBlock &a_osmemblock, const char *a_szFile, int a_lLine);
    void GlobalFreeOrLog(void *a_pvMem, const char *a_szFile, int a_lLine);
    void HeapCheck(const char *a_szFailure, const char *a_szFile, int a_lLine);
    bool TrackerIsConsistent() const;
    OsMemRecord *Track(void *a_pvMem, eosmemtype a_eostype, size_t a_sizetSize);
    void RaisePeak(uint64_t a_u64Bytes);
    uint64_t TotalBytes() const;

    uint32_t FindIndex(const void *a_pvKey) const;
    uint32_t IndexOf(const void *a_pvKey, const OsMemRecord *a_posmemrecord) const;
    OsMemRecord *Enter(COsMemStripe *a_posmemstripe, uint32_t a_u32Index, const void *a_pvKey);
    OsMemRecord *Add(const void *a_pvKey);
    void RemoveAt(uint32_t a_u32Index, OsMemThreadBytes *a_posmemthreadbytes, bool a_blPoolHeld);
    void Vacate(uint32_t a_u32Index, bool a_blUsed, OsMemThreadBytes *a_posmemthreadbytes, bool a_blPoolHeld);
    void Remove(const void *a_pvKey, OsMemRecord *a_posmemrecord);
    OsMemRecord *FindName(const char *a_szKey);
    EOSSTS SettingsOf(const void *a_pvKey, eosmemtracker a_eosmemtracker, OsMemSettings *a_posmemsettings,
                      uint8_t a_blQuiet);
    OsMemRecord *FindNamePart(const char *a_szKey, uint32_t *a_pu32Index);
    OsMemRecord *ReplaceAddress(const void *a_pvKey, void *a_pvNew, OsMemRecord *a_posmemrecord);
};

namespace {

// The manager whose threads' shares still count.
std::atomic<COsMemImpl *> s_posmemimplLive{nullptr};

OsMemThreadBytes::~OsMemThreadBytes()
{
    COsMemImpl *posmemimpl = s_posmemimplLive.load(std::memory_order_acquire);
    if (posmemimpl != nullptr && posmemimpl->m_u64Serial == u64Serial) {
        posmemimpl->TakeBackThread(this);
    }
}

// Holds the whole table's lock for one call when asked to.
class WholeLock {
public:
    WholeLock(COsMemImpl *a_posmemimpl, uint8_t a_blLock) : m_posmemimpl(a_blLock != 0 ? a_posmemimpl : nullptr)
    {
        if (m_posmemimpl != nullptr) {
            m_posmemimpl->LockAll();
        }
    }
    ~WholeLock()
    {
        if (m_posmemimpl != nullptr) {
            m_posmemimpl->UnlockAll();
        }
    }
    WholeLock(const WholeLock &) = delete;
    WholeLock &operator=(const WholeLock &) = delete;

private:
    COsMemImpl *m_posmemimpl;
};

} // namespace

COsMemImpl *COsMemImpl::Create(int32_t a_lMethod, int32_t a_lOwner)
{
    auto *posmemimpl = new (std::nothrow) COsMemImpl();
    if (posmemimpl == nullptr) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "Well this ain't good...");
        return nullptr;
    }
    bool blMade = posmemimpl->m_osmemtable.Init();
    for (COsMemStripe &osmemstripe : posmemimpl->m_aosmemstripe) {
        blMade = blMade && osmemstripe.osmemindex.Init();
    }
    if (!blMade) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "Well this ain't good...");
        posmemimpl->Destroy();
        return nullptr;
    }
    posmemimpl->m_lMethod = a_lMethod;
    posmemimpl->m_lOwner = a_lOwner;
    posmemimpl->m_u64Serial = s_u64Serial.fetch_add(1) + 1;
    s_posmemimplLive.store(posmemimpl, std::memory_order_release);
    return posmemimpl;
}

void COsMemImpl::Destroy()
{
    COsMemImpl *posmemimpl = this;
    s_posmemimplLive.compare_exchange_strong(posmemimpl, nullptr);
    m_osmemtable.Term();
    for (COsMemStripe &osmemstripe : m_aosmemstripe) {
        osmemstripe.osmemindex.Term();
    }
    delete this;
}

void COsMemImpl::LockAll()
{
    for (COsMemStripe &osmemstripe : m_aosmemstripe) {
        StripeLock(&osmemstripe.u32Lock);
    }
    StripeLock(&m_u32PoolLock);
}

void COsMemImpl::UnlockAll()
{
    StripeUnlock(&m_u32PoolLock);
    for (uint32_t u32Stripe = OS_MEM_STRIPES; u32Stripe-- > 0;) {
        StripeUnlock(&m_aosmemstripe[u32Stripe].u32Lock);
    }
}

template <typename Fn> auto COsMemImpl::Serialized(uint8_t a_blLock, Fn a_fn)
{
    WholeLock wholelock(this, a_blLock);
    return a_fn();
}

// ---- the free indices ----

// A share left from an earlier manager is dropped.
OsMemThreadBytes &COsMemImpl::ThreadBytes()
{
    OsMemThreadBytes &osmemthreadbytes = t_osmemthreadbytes;
    if (osmemthreadbytes.u64Serial != m_u64Serial) {
        osmemthreadbytes.u64Serial = m_u64Serial;
        osmemthreadbytes.s64Delta = 0;
        osmemthreadbytes.u32Front = OS_MEM_TRACKER_NONE;
        osmemthreadbytes.u32Indices = 0;
    }
    return osmemthreadbytes;
}

// The lower of the thread's own lowest and the pool's, so that one thread
// alone always gets the lowest free slot. The pool hands out a few at once.
uint32_t COsMemImpl::TakeIndex(OsMemThreadBytes *a_posmemthreadbytes, bool a_blPoolHeld)
{
    if (a_posmemthreadbytes->Lowest() < m_u32PoolLowest.load(std::memory_order_relaxed)) {
        return a_posmemthreadbytes->Pop();
    }
    return TakeFromPool(a_posmemthreadbytes, a_blPoolHeld);
}

uint32_t COsMemImpl::TakeFromPool(OsMemThreadBytes *a_posmemthreadbytes, bool a_blPoolHeld)
{
    if (!a_blPoolHeld) {
        StripeLock(&m_u32PoolLock);
    }
    uint32_t u32Index = m_osmemtable.Take(true);
    if (u32Index != OS_MEM_TRACKER_NONE && a_posmemthreadbytes->u32Front != OS_MEM_TRACKER_NONE) {
        a_posmemthreadbytes->PushBehind(a_posmemthreadbytes->u32Front);
        a_posmemthreadbytes->u32Front = OS_MEM_TRACKER_NONE;
    }
    for (uint32_t u32More = 1; u32Index != OS_MEM_TRACKER_NONE && u32More < OS_MEM_THREAD_BATCH &&
                               !a_posmemthreadbytes->IsFull();
         ++u32More) {
        uint32_t u32Spare = m_osmemtable.Take(false);
        if (u32Spare == OS_MEM_TRACKER_NONE) {
            break;
        }
        a_posmemthreadbytes->PushBehind(u32Spare);
    }
    m_u32PoolLowest.store(m_osmemtable.Lowest(), std::memory_order_relaxed);
    if (!a_blPoolHeld) {
        StripeUnlock(&m_u32PoolLock);
    }
    return u32Index;
}

// The caller holds the pool's lock.
void COsMemImpl::Spill(OsMemThreadBytes *a_posmemthreadbytes)
{
    if (a_posmemthreadbytes->u32Front != OS_MEM_TRACKER_NONE) {
        m_osmemtable.Put(a_posmemthreadbytes->u32Front);
    }
    for (uint32_t u32Index = 0; u32Index < a_posmemthreadbytes->u32Indices; ++u32Index) {
        m_osmemtable.Put(a_posmemthreadbytes->au32Index[u32Index]);
    }
    a_posmemthreadbytes->u32Front = OS_MEM_TRACKER_NONE;
    a_posmemthreadbytes->u32Indices = 0;
    m_u32PoolLowest.store(m_osmemtable.Lowest(), std::memory_order_relaxed);
}

void COsMemImpl::GiveIndex(OsMemThreadBytes *a_posmemthreadbytes, uint32_t a_u32Index, bool a_blPoolHeld)
{
    if (a_posmemthreadbytes->IsFull()) {
        if (!a_blPoolHeld) {
            StripeLock(&m_u32PoolLock);
        }
        Spill(a_posmemthreadbytes);
        if (!a_blPoolHeld) {
            StripeUnlock(&m_u32PoolLock);
        }
    }
    a_posmemthreadbytes->Push(a_u32Index);
}

void COsMemImpl::TakeBackThread(OsMemThreadBytes *a_posmemthreadbytes)
{
    StripeLock(&m_u32PoolLock);
    Spill(a_posmemthreadbytes);
    StripeUnlock(&m_u32PoolLock);
    m_s64Total.fetch_add(a_posmemthreadbytes->s64Delta, std::memory_order_relaxed);
    a_posmemthreadbytes->s64Delta = 0;
}

// ---- the tracker ----

// Every index entry of an address lies in the address's stripe.
uint32_t COsMemImpl::FindIndex(const void *a_pvKey) const
{
    return a_pvKey != nullptr ? m_aosmemstripe[StripeOf(a_pvKey)].osmemindex.Find(a_pvKey) : OS_MEM_TRACKER_NONE;
}

// The record given when there is one, else the slot holding the key.
uint32_t COsMemImpl::IndexOf(const void *a_pvKey, const OsMemRecord *a_posmemrecord) const
{
    return a_posmemrecord != nullptr ? m_osmemtable.IndexOf(a_posmemrecord) : FindIndex(a_pvKey);
}

OsMemRecord *COsMemImpl::Manage(const void *a_pvKey, void *a_pvAux, OsMemRecord *a_posmemrecord,
                                eosmemtracker a_eosmemtracker)
{
    switch (a_eosmemtracker) {
    case OS_MEMTRACKER_ADD:
        return Add(a_pvKey);
    case OS_MEMTRACKER_REMOVE:
        Remove(a_pvKey, a_posmemrecord);
        return nullptr;
    case OS_MEMTRACKER_FINDADDRESS: {
        uint32_t u32Index = FindIndex(a_pvKey);
        if (u32Index == OS_MEM_TRACKER_NONE) {
            return nullptr;
        }
        OsMemRecord *posmemrecord = m_osmemtable.Record(u32Index);
        posmemrecord->pvAddress = const_cast<void *>(a_pvKey);
        return posmemrecord;
    }
    case OS_MEMTRACKER_FINDNAME:
        return FindName(static_cast<const char *>(a_pvKey));
    case OS_MEMTRACKER_FINDNAMEPART:
        return FindNamePart(static_cast<const char *>(a_pvKey), static_cast<uint32_t *>(a_pvAux));
    case OS_MEMTRACKER_REPLACEADDRESS:
        return ReplaceAddress(a_pvKey, a_pvAux, a_posmemrecord);
    }
    OS_LOG(OS_LOGLEVEL_ASSERT, "mem>>> Unrecognized a_eosmemtracker...%d", static_cast<int>(a_eosmemtracker));
    return nullptr;
}

// Gives the taken index the key; the caller holds the key's stripe. Null,
// with nothing changed, when the stripe's index cannot grow.
OsMemRecord *COsMemImpl::Enter(COsMemStripe *a_posmemstripe, uint32_t a_u32Index, const void *a_pvKey)
{
    if (!a_posmemstripe->osmemindex.Insert(a_pvKey, a_u32Index)) {
        return nullptr;
    }
    m_osmemtable.SetSlot(a_u32Index, a_pvKey);
    OsMemRecord *posmemrecord = m_osmemtable.Record(a_u32Index);
    posmemrecord->pvAddress = const_cast<void *>(a_pvKey);
    return posmemrecord;
}

// The table grows instead of filling up; only a failure to grow is reported.
// The caller holds the whole table's lock.
OsMemRecord *COsMemImpl::Add(const void *a_pvKey)
{
    if (a_pvKey == nullptr) {
        return nullptr;
    }
    OsMemThreadBytes &osmemthreadbytes = ThreadBytes();
    uint32_t u32Index = TakeIndex(&osmemthreadbytes, true);
    OsMemRecord *posmemrecord =
        u32Index != OS_MEM_TRACKER_NONE ? Enter(&m_aosmemstripe[StripeOf(a_pvKey)], u32Index, a_pvKey) : nullptr;
    if (posmemrecord == nullptr) {
        if (u32Index != OS_MEM_TRACKER_NONE) {
            GiveIndex(&osmemthreadbytes, u32Index, true);
        }
        OS_LOG(OS_LOGLEVEL_ASSERT, "mem>>> No free slots...");
    }
    return posmemrecord;
}

// The caller holds the stripe of the slot's address and, with
// a_blPoolHeld, the pool.
void COsMemImpl::RemoveAt(uint32_t a_u32Index, OsMemThreadBytes *a_posmemthreadbytes, bool a_blPoolHeld)
{
    void *pvSlot = m_osmemtable.Slot(a_u32Index);
    if (pvSlot != nullptr) {
        m_aosmemstripe[StripeOf(pvSlot)].osmemindex.Erase(pvSlot, a_u32Index);
    }
    Vacate(a_u32Index, pvSlot != nullptr, a_posmemthreadbytes, a_blPoolHeld);
}

// Clears the record, and gives a used slot's index back once its address is
// out of the index.
void COsMemImpl::Vacate(uint32_t a_u32Index, bool a_blUsed, OsMemThreadBytes *a_posmemthreadbytes,
                        bool a_blPoolHeld)
{
    OsMemRecord &osmemrecord = *m_osmemtable.Record(a_u32Index);
    osmemrecord.eosType = OS_MEMTYPE_UNDEFINED;
    osmemrecord.pvAddress = nullptr;
    osmemrecord.sizetSize = 0;
    osmemrecord.sizetOffset = 0;
    osmemrecord.sizetView = 0;
    osmemrecord.szName[0] = '\0';
    osmemrecord.u32Flags = 0;
    osmemrecord.hFile = nullptr;
    osmemrecord.hMapping = nullptr;
    if (!a_blUsed) {
        return;
    }
    m_osmemtable.SetSlot(a_u32Index, nullptr);
    GiveIndex(a_posmemthreadbytes, a_u32Index, a_blPoolHeld);
}

void COsMemImpl::Remove(const void *a_pvKey, OsMemRecord *a_posmemrecord)
{
    uint32_t u32Index = IndexOf(a_pvKey, a_posmemrecord);
    if (u32Index == OS_MEM_TRACKER_NONE) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "mem>>> Failed to find address...");
        return;
    }
    RemoveAt(u32Index, &ThreadBytes(), true);
}

// Name lookups skip free slots: a freed record keeps all but the first
// character of its name, and an empty key would otherwise match it.
OsMemRecord *COsMemImpl::FindName(const char *a_szKey)
{
    if (a_szKey == nullptr) {
        return nullptr;
    }
    for (uint32_t u32Index = 0; u32Index < m_osmemtable.Size(); ++u32Index) {
        void *pvSlot = m_osmemtable.Slot(u32Index);
        OsMemRecord *posmemrecord = m_osmemtable.Record(u32Index);
        if (pvSlot != nullptr && strcmp(posmemrecord->szName, a_szKey) == 0) {
            posmemrecord->pvAddress = pvSlot;
            return posmemrecord;
        }
    }
    return nullptr;
}

OsMemRecord *COsMemImpl::FindNamePart(const char *a_szKey, uint32_t *a_pu32Index)
{
    if (a_szKey == nullptr || a_pu32Index == nullptr) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "mem>>> null argument...");
        return nullptr;
    }
    for (uint32_t u32Index = *a_pu32Index; u32Index < m_osmemtable.Size(); ++u32Index) {
        void *pvSlot = m_osmemtable.Slot(u32Index);
        OsMemRecord *posmemrecord = m_osmemtable.Record(u32Index);
        if (pvSlot != nullptr && strstr(posmemrecord->szName, a_szKey) != nullptr) {
            *a_pu32Index = u32Index;
            posmemrecord->pvAddress = pvSlot;
            return posmemrecord;
        }
    }
    *a_pu32Index = m_osmemtable.Size();
    return nullptr;
}

// A free slot has nothing to replace, and a null address would free the
// slot without giving it back. The index entry moves to the new address's
// stripe.
OsMemRecord *COsMemImpl::ReplaceAddress(const void *a_pvKey, void *a_pvNew, OsMemRecord *a_posmemrecord)
{
    uint32_t u32Index = IndexOf(a_pvKey, a_posmemrecord);
    if (u32Index == OS_MEM_TRACKER_NONE || m_osmemtable.Slot(u32Index) == nullptr) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "mem>>> Failed to find address...");
        return nullptr;
    }
    if (a_pvNew == nullptr) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "mem>>> null argument...");
        return nullptr;
    }
    void *pvOld = m_osmemtable.Slot(u32Index);
    if (!m_aosmemstripe[StripeOf(a_pvNew)].osmemindex.Insert(a_pvNew, u32Index)) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "mem>>> No free slots...");
        return nullptr;
    }
    m_aosmemstripe[StripeOf(pvOld)].osmemindex.Erase(pvOld, u32Index);
    m_osmemtable.SetSlot(u32Index, a_pvNew);
    OsMemRecord *posmemrecord = m_osmemtable.Record(u32Index);
    posmemrecord->pvAddress = const_cast<void *>(a_pvKey);
    return posmemrecord;
}

OsMemRecord *COsMemImpl::Track(void *a_pvMem, eosmemtype a_eostype, size_t a_sizetSize)
{
    OsMemRecord *posmemrecord = Add(a_pvMem);
    if (posmemrecord == nullptr) {
        return nullptr;
    }
    posmemrecord->eosType = a_eostype;
    posmemrecord->sizetSize = a_sizetSize;
    posmemrecord->sizetOffset = 0;
    posmemrecord->sizetView = a_sizetSize;
    return posmemrecord;
}

// A used slot must describe a block of a known type, and a free one nothing:
// anything else means the table was written over.
bool COsMemImpl::TrackerIsConsistent() const
{
    for (uint32_t u32Index = 0; u32Index < m_osmemtable.Size(); ++u32Index) {
        eosmemtype eostype = m_osmemtable.Record(u32Index)->eosType;
        bool blUsed = m_osmemtable.Slot(u32Index) != nullptr;
        if (blUsed && (eostype == OS_MEMTYPE_UNDEFINED || eostype >= OS_MEMTYPE_LAST)) {
            return false;
        }
        if (!blUsed && eostype != OS_MEMTYPE_UNDEFINED) {
            return false;
        }
    }
    return true;
}

// Linux has no walk of the C library's heaps; AddressSanitizer covers those.
// What can be checked here is the tracker's own table.
void COsMemImpl::HeapCheck(const char *a_szFailure, const char *a_szFile, int a_lLine)
{
    if (!IsHeapCheckOn() || TrackerIsConsistent()) {
        return;
    }
    OS_LOG(OS_LOGLEVEL_ASSERT, "%s", a_szFailure);
    OS_LOG_AT(a_szFile, a_lLine, OS_LOGLEVEL_ERROR, "mem>>> The error occurred here...");
}

// ---- the counters ----

// Exact while the whole table's lock is held.
uint64_t COsMemImpl::TotalBytes() const
{
    uint64_t u64CB = m_osmemcounts.u64CB;
    for (const COsMemStripe &osmemstripe : m_aosmemstripe) {
        u64CB += osmemstripe.u64CB;
    }
    return u64CB;
}

void COsMemImpl::TraceCounters(int32_t a_lLevel, const char *a_szHead, const void *a_pvMem, size_t a_sizetSize,
                               const char *a_szTail)
{
    int64_t s64AC = m_osmemcounts.lAC;
    int64_t s64FC = m_osmemcounts.lFC;
    for (const COsMemStripe &osmemstripe : m_aosmemstripe) {
        s64AC += osmemstripe.lAC;
        s64FC += osmemstripe.lFC;
    }
    OS_LOG_DEBUG(a_lLevel, "%sAD:%p   SZ:%-9zu  AC:%-6d  FC:%-6d  CC:%-6d  CB:%-9llu  PB:%-9llu%s", a_szHead, a_pvMem,
                 a_sizetSize, static_cast<int32_t>(s64AC), static_cast<int32_t>(s64FC),
                 static_cast<int32_t>(s64AC - s64FC), static_cast<unsigned long long>(TotalBytes()),
                 static_cast<unsigned long long>(m_u64PB.load(std::memory_order_relaxed)), a_szTail);
}

void COsMemImpl::RaisePeak(uint64_t a_u64Bytes)
{
    uint64_t u64PB = m_u64PB.load(std::memory_order_relaxed);
    while (a_u64Bytes > u64PB && !m_u64PB.compare_exchange_weak(u64PB, a_u64Bytes, std::memory_order_relaxed)) {
    }
}

// Every change of CB is also added to the calling thread's share of the
// running total. A thread adds its share to the total only when the two
// together pass PB, so alone it keeps PB exact, and among others it touches
// no shared word while its blocks come and go below the peak.
void COsMemImpl::AddThreadBytes(OsMemThreadBytes *a_posmemthreadbytes, int64_t a_s64Delta, bool a_blPeak)
{
    a_posmemthreadbytes->s64Delta += a_s64Delta;
    if (!a_blPeak || m_s64Total.load(std::memory_order_relaxed) + a_posmemthreadbytes->s64Delta <=
                         static_cast<int64_t>(m_u64PB.load(std::memory_order_relaxed))) {
        return;
    }
    int64_t s64Total = m_s64Total.fetch_add(a_posmemthreadbytes->s64Delta, std::memory_order_relaxed) +
                       a_posmemthreadbytes->s64Delta;
    a_posmemthreadbytes->s64Delta = 0;
    RaisePeak(static_cast<uint64_t>(s64Total));
}

void COsMemImpl::CountAlloc()
{
    ++m_osmemcounts.lAC;
}

void COsMemImpl::CountSharedBytes(size_t a_sizetSize)
{
    m_osmemcounts.u64CB += a_sizetSize;
    AddThreadBytes(&ThreadBytes(), static_cast<int64_t>(a_sizetSize), false);
}

// ---- allocation ----

// A block is taken from its allocator before any lock. Blocks of the data
// source manager's flag, requests while the log is in debug, and callers
// that hold the whole table's lock go the serialized way, which keeps the
// trace lines in step with the counters they print; every other block is
// tracked under its stripe's lock alone.
void *COsMemImpl::Alloc(size_t a_sizetBytes, const char *a_szFile, int a_lLine, uint32_t a_eoslogflag,
                        uint8_t a_blLock, const char *a_szFunction)
{
    if (a_sizetBytes == 0) {
        OS_LOG(OS_LOGLEVEL_ERROR, "mem>>> a_sizetBytes is 0...");
        OS_LOG_AT(a_szFile, a_lLine, OS_LOGLEVEL_ASSERT, "mem>>> Error occurred here (we're going to keep going)...");
    }
    OsMemBlock osmemblock = Acquire(a_sizetBytes, a_eoslogflag);
    bool blStripe = a_blLock != 0 && (a_eoslogflag & OS_LOGFLAG_DSM) == 0 && !IsDebugging();
    if (blStripe && osmemblock.pvMem != nullptr) {
        OsMemThreadBytes &osmemthreadbytes = ThreadBytes();
        if (TrackInStripe(osmemblock, &osmemthreadbytes)) {
            AddThreadBytes(&osmemthreadbytes, static_cast<int64_t>(osmemblock.sizetRecorded), true);
            return osmemblock.pvMem;
        }
    }
    return Serialized(a_blLock, [&] {
        return AllocSerialized(osmemblock, a_szFile, a_lLine, a_eoslogflag, a_szFunction);
    });
}

// Silent when the table cannot grow: the serialized way tries again and
// says why it fails.
bool COsMemImpl::TrackInStripe(const OsMemBlock &a_osmemblock, OsMemThreadBytes *a_posmemthreadbytes)
{
    uint32_t u32Index = TakeIndex(a_posmemthreadbytes, false);
    if (u32Index == OS_MEM_TRACKER_NONE) {
        return false;
    }
    COsMemStripe &osmemstripe = m_aosmemstripe[StripeOf(a_osmemblock.pvMem)];
    StripeLock(&osmemstripe.u32Lock);
    OsMemRecord *posmemrecord = Enter(&osmemstripe, u32Index, a_osmemblock.pvMem);
    if (posmemrecord != nullptr) {
        posmemrecord->eosType = a_osmemblock.eostype;
        posmemrecord->sizetSize = a_osmemblock.sizetRecorded;
        posmemrecord->sizetOffset = 0;
        posmemrecord->sizetView = a_osmemblock.sizetRecorded;
        ++osmemstripe.lAC;
        osmemstripe.u64CB += a_osmemblock.sizetRecorded;
    }
    StripeUnlock(&osmemstripe.u32Lock);
    if (posmemrecord == nullptr) {
        GiveIndex(a_posmemthreadbytes, u32Index, false);
    }
    return posmemrecord != nullptr;
}

void *COsMemImpl::AllocSerialized(const OsMemBlock &a_osmemblock, const char *a_szFile, int a_lLine,
                                  uint32_t a_eoslogflag, const char *a_szFunction)
{
    ++m_osmemcounts.lAC;
    HeapCheck("mem>>> HeapValidate before allocation failed...", a_szFile, a_lLine);
    void *pvMem = a_osmemblock.pvMem;
    OsMemRecord *posmemrecord = nullptr;
    if (pvMem != nullptr) {
        posmemrecord = Track(pvMem, a_osmemblock.eostype, a_osmemblock.sizetRecorded);
    }
    if (pvMem != nullptr && posmemrecord == nullptr) {
        OS_LOG(OS_LOGLEVEL_ASSERT, a_osmemblock.eostype == OS_MEMTYPE_DSM ? ">>> memory manager failed to allocate..."
                                                                          : "mem>>> memory manager failed to allocate...");
        Discard(a_osmemblock);
        pvMem = nullptr;
    }
    size_t sizetRecorded = pvMem != nullptr ? a_osmemblock.sizetRecorded : 0;
    if (pvMem != nullptr) {
        m_osmemcounts.u64CB += sizetRecorded;
        AddThreadBytes(&ThreadBytes(), static_cast<int64_t>(sizetRecorded), false);
        RaisePeak(TotalBytes());
    }
    HeapCheck("mem>>> HeapValidate after allocation failed...", a_szFile, a_lLine);
    int32_t lLevel = static_cast<int32_t>(a_eoslogflag & OS_MEM_LEVELMASK_ALLOC);
    if (IsDebugging()) {
        char szHead[16];
        snprintf(szHead, sizeof(szHead), "mem>>> %c+   ", LetterOnAlloc(posmemrecord));
        char szTail[512];
        snprintf(szTail, sizeof(szTail), "  FN:%s", a_szFunction != nullptr ? a_szFunction : "");
        TraceCounters(lLevel, szHead, pvMem, sizetRecorded, szTail);
    }
    if (pvMem != nullptr && (a_eoslogflag & OS_LOGFLAG_DSM) != 0) {
        HandOverToDsm(pvMem, posmemrecord, sizetRecorded, lLevel, a_szFunction);
    }
    if (pvMem == nullptr) {
        OS_LOG_AT(a_szFile, a_lLine, OS_LOGLEVEL_ASSERT, "mem>>> Error occurred here...");
        Dump(nullptr);
        DumpSystem("ZvsMemCrash.txt");
    }
    return pvMem;
}

// The first rule that applies picks the allocator. A request with the data
// source manager's flag but without its entry points goes to the global
// family whatever the method, since its free will go there too.
OsMemBlock COsMemImpl::Acquire(size_t a_sizetBytes, uint32_t a_eoslogflag)
{
    OsMemBlock osmemblock = {nullptr, OS_MEMTYPE_GLOBALALLOC, 0};
    bool blDsm = (a_eoslogflag & OS_LOGFLAG_DSM) != 0;
    if (blDsm && m_pfnalloc != nullptr) {
        osmemblock = {m_pfnalloc(a_sizetBytes), OS_MEMTYPE_DSM, a_sizetBytes};
        return osmemblock;
    }
    if (a_sizetBytes > SIZE_MAX - OS_MEM_SPARE_BYTES) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "mem>>> a_sizetBytes is too large...%zu", a_sizetBytes);
        return osmemblock;
    }
    size_t sizetAsked = a_sizetBytes + OS_MEM_SPARE_BYTES;
    if (blDsm) {
        osmemblock.pvMem = GlobalAllocRecorded(sizetAsked, a_eoslogflag, &osmemblock.sizetRecorded);
    } else if ((a_eoslogflag & ~OS_LOGFLAG_DSM) == OS_LOGFLAG_VIRTUAL) {
        osmemblock.pvMem = OsPlatVirtualAlloc(sizetAsked, &osmemblock.sizetRecorded);
        osmemblock.eostype = OS_MEMTYPE_VIRTUAL;
    } else if (m_lMethod == OS_MEM_METHOD_MALLOC) {
        osmemblock = {calloc(sizetAsked, 1), OS_MEMTYPE_MALLOC, sizetAsked};
    } else if (m_lMethod == OS_MEM_METHOD_GLOBALALLOC) {
        osmemblock.pvMem = GlobalAllocRecorded(sizetAsked, a_eoslogflag, &osmemblock.sizetRecorded);
    } else {
        OS_LOG(OS_LOGLEVEL_ASSERT, "mem>>> unrecognized method...%d", m_lMethod);
    }
    return osmemblock;
}

// A block that could not be recorded could never be freed through the
// manager, so it goes back at once and the request fails.
void COsMemImpl::Discard(const OsMemBlock &a_osmemblock)
{
    switch (a_osmemblock.eostype) {
    case OS_MEMTYPE_MALLOC:
        free(a_osmemblock.pvMem);
        return;
    case OS_MEMTYPE_VIRTUAL:
        OsPlatVirtualFree(a_osmemblock.pvMem, a_osmemblock.sizetRecorded);
        return;
    case OS_MEMTYPE_DSM:
        m_pfnfree(a_osmemblock.pvMem);
        return;
    default:
        OsPlatGlobalFree(a_osmemblock.pvMem);
        return;
    }
}

// The recorded size is what the family reports for the block.
void *COsMemImpl::GlobalAllocRecorded(size_t a_sizetBytes, uint32_t a_eoslogflag, size_t *a_psizetRecorded)
{
    uint32_t u32Flags =
        OS_PLAT_GMEM_ZEROINIT | ((a_eoslogflag & OS_MEM_MOVEABLE_FLAGS) != 0 ? OS_PLAT_GMEM_MOVEABLE : 0);
    void *pvMem = OsPlatGlobalAlloc(u32Flags, a_sizetBytes);
    if (pvMem != nullptr) {
        *a_psizetRecorded = OsPlatGlobalSize(pvMem);
    }
    return pvMem;
}

// From here on the block belongs to the data source manager.
void COsMemImpl::HandOverToDsm(void *a_pvMem, OsMemRecord *a_posmemrecord, size_t a_sizetRecorded, int32_t a_lLevel,
                               const char *a_szFunction)
{
    ++m_osmemcounts.lFC;
    m_osmemcounts.u64CB -= a_sizetRecorded;
    AddThreadBytes(&ThreadBytes(), -static_cast<int64_t>(a_sizetRecorded), false);
    if (IsDebugging()) {
        char szHead[16];
        snprintf(szHead, sizeof(szHead), "mem>>> %c-*  ", LetterOnFree(a_posmemrecord));
        char szTail[512];
        snprintf(szTail, sizeof(szTail), "  FN:%s", a_szFunction != nullptr ? a_szFunction : "");
        TraceCounters(a_lLevel, szHead, a_pvMem, a_sizetRecorded, szTail);
    }
    if (a_posmemrecord != nullptr) {
        Remove(a_pvMem, a_posmemrecord);
    }
}

EOSSTS COsMemImpl::ManageExternal(void *a_pvMem, size_t a_sizetBytes)
{
    return Serialized(1, [&] {
        ++m_osmemcounts.lAC;
        if (Track(a_pvMem, OS_MEMTYPE_EXTERNAL, a_sizetBytes) == nullptr) {
            OS_LOG(OS_LOGLEVEL_ASSERT, "mem>>> Manage failed...<%p>", a_pvMem);
            return OS_STS_FAIL;
        }
        m_osmemcounts.u64CB += a_sizetBytes;
        AddThreadBytes(&ThreadBytes(), static_cast<int64_t>(a_sizetBytes), false);
        TraceCounters(OS_MEM_LEVEL_EXTERNAL, "mem>>> e+   ", a_pvMem, a_sizetBytes, "");
        return OS_STS_SUCCESS;
    });
}

// ---- release ----

void COsMemImpl::Free(void *a_pvMem, const char *a_szFile, int a_lLine, uint32_t a_eoslogflag, uint8_t a_blLock)
{
    if (a_pvMem == nullptr) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "mem>>> Attempt to free a NULL value...");
        OS_LOG_AT(a_szFile, a_lLine, OS_LOGLEVEL_ERROR, "mem>>> The error occurred here...");
        return;
    }
    if ((a_eoslogflag & OS_LOGFLAG_DSM) != 0 && m_pfnfree == nullptr) {
        OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "mem>>> freeing value given to us by another DLL...%p", a_pvMem);
        GlobalFreeOrLog(a_pvMem, a_szFile, a_lLine);
        return;
    }
    bool blStripe = a_blLock != 0 && (a_eoslogflag & OS_LOGFLAG_DSM) == 0 && !IsDebugging();
    if (blStripe && FreeInStripe(a_pvMem, a_szFile, a_lLine, &ThreadBytes())) {
        return;
    }
    OsMemBlock osmemblock =
        Serialized(a_blLock, [&] { return Detach(a_pvMem, a_eoslogflag, a_szFile, a_lLine); });
    GiveBack(osmemblock, a_szFile, a_lLine);
}

// Blocks that go back to an allocator are freed under their stripe's lock;
// false leaves the rest (shared blocks, the data source manager's) to the
// serialized way.
bool COsMemImpl::FreeInStripe(void *a_pvMem, const char *a_szFile, int a_lLine,
                              OsMemThreadBytes *a_posmemthreadbytes)
{
    COsMemStripe &osmemstripe = m_aosmemstripe[StripeOf(a_pvMem)];
    StripeLock(&osmemstripe.u32Lock);
    size_t sizetPos = osmemstripe.osmemindex.Locate(a_pvMem);
    if (sizetPos == SIZE_MAX) {
        StripeUnlock(&osmemstripe.u32Lock);
        OS_LOG(OS_LOGLEVEL_ASSERT, "mem>>> Can't find managed item...%p", a_pvMem);
        OS_LOG_AT(a_szFile, a_lLine, OS_LOGLEVEL_ERROR, "mem>>> The error occurred here...");
        return true;
    }
    uint32_t u32Index = osmemstripe.osmemindex.IndexAt(sizetPos);
    const OsMemRecord *posmemrecord = m_osmemtable.Record(u32Index);
    OsMemBlock osmemblock = {a_pvMem, posmemrecord->eosType, posmemrecord->sizetSize};
    bool blHere = osmemblock.eostype == OS_MEMTYPE_MALLOC || osmemblock.eostype == OS_MEMTYPE_GLOBALALLOC ||
                  osmemblock.eostype == OS_MEMTYPE_VIRTUAL || osmemblock.eostype == OS_MEMTYPE_EXTERNAL;
    if (blHere) {
        osmemstripe.osmemindex.EraseAt(sizetPos);
        Vacate(u32Index, true, a_posmemthreadbytes, false);
        ++osmemstripe.lFC;
        osmemstripe.u64CB -= osmemblock.sizetRecorded;
    }
    StripeUnlock(&osmemstripe.u32Lock);
    if (!blHere) {
        return false;
    }
    AddThreadBytes(a_posmemthreadbytes, -static_cast<int64_t>(osmemblock.sizetRecorded), false);
    GiveBack(osmemblock, a_szFile, a_lLine);
    return true;
}

// Under the whole table's lock: finds the block, counts and traces its free
// and drops its record. What remains to give back to an allocator is
// returned, to be done once the lock is released.
OsMemBlock COsMemImpl::Detach(void *a_pvMem, uint32_t a_eoslogflag, const char *a_szFile, int a_lLine)
{
    OsMemBlock osmemblockNone = {nullptr, OS_MEMTYPE_UNDEFINED, 0};
    OsMemRecord *posmemrecord = Manage(a_pvMem, nullptr, nullptr, OS_MEMTRACKER_FINDADDRESS);
    if (posmemrecord == nullptr) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "mem>>> Can't find managed item...%p", a_pvMem);
        OS_LOG_AT(a_szFile, a_lLine, OS_LOGLEVEL_ERROR, "mem>>> The error occurred here...");
        return osmemblockNone;
    }
    HeapCheck("mem>>> HeapValidate before free failed...", a_szFile, a_lLine);
    ++m_osmemcounts.lFC;
    m_osmemcounts.u64CB -= posmemrecord->sizetSize;
    AddThreadBytes(&ThreadBytes(), -static_cast<int64_t>(posmemrecord->sizetSize), false);
    if (IsDebugging()) {
        char szHead[16];
        snprintf(szHead, sizeof(szHead), "mem>>> %c-%s ", LetterOnFree(posmemrecord),
                 (a_eoslogflag & OS_LOGFLAG_DSM) != 0 ? "**" : "  ");
        char szTail[sizeof(posmemrecord->szName) + 8];
        snprintf(szTail, sizeof(szTail), "  FN:%s", posmemrecord->szName);
        TraceCounters(static_cast<int32_t>(a_eoslogflag & OS_MEM_LEVELMASK_FREE), szHead, a_pvMem,
                      posmemrecord->sizetSize, szTail);
    }
    OsMemBlock osmemblock = {a_pvMem, posmemrecord->eosType, posmemrecord->sizetSize};
    if ((a_eoslogflag & OS_LOGFLAG_DSM) != 0) {
        // The data source manager frees its own block.
        osmemblock = osmemblockNone;
        Remove(a_pvMem, posmemrecord);
    } else if (osmemblock.eostype == OS_MEMTYPE_MEMORYMAP) {
        osmemblock = osmemblockNone;
        OsMemSharedRelease(a_pvMem, posmemrecord);
    } else if (osmemblock.eostype == OS_MEMTYPE_UNDEFINED || osmemblock.eostype >= OS_MEMTYPE_LAST) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "mem>>> Unrecognized eosmemtype...%d", static_cast<int>(osmemblock.eostype));
        OS_LOG_AT(a_szFile, a_lLine, OS_LOGLEVEL_ERROR, "mem>>> The error occurred here...");
        osmemblock = osmemblockNone;
        Remove(a_pvMem, posmemrecord);
    } else {
        Remove(a_pvMem, posmemrecord);
    }
    HeapCheck("mem>>> HeapValidate after free failed...", a_szFile, a_lLine);
    return osmemblock;
}

void COsMemImpl::GiveBack(const OsMemBlock &a_osmemblock, const char *a_szFile, int a_lLine)
{
    switch (a_osmemblock.eostype) {
    case OS_MEMTYPE_MALLOC:
        free(a_osmemblock.pvMem);
        return;
    case OS_MEMTYPE_GLOBALALLOC:
        GlobalFreeOrLog(a_osmemblock.pvMem, a_szFile, a_lLine);
        return;
    case OS_MEMTYPE_VIRTUAL:
        if (OsPlatVirtualFree(a_osmemblock.pvMem, a_osmemblock.sizetRecorded) != OS_STS_SUCCESS) {
            OS_LOG(OS_LOGLEVEL_ASSERT, "mem>>> VirtualFree failed...%p", a_osmemblock.pvMem);
            OS_LOG_AT(a_szFile, a_lLine, OS_LOGLEVEL_ERROR, "mem>>> The error occurred here...");
        }
        return;
    case OS_MEMTYPE_DSM:
        if (m_pfnfree == nullptr) {
            OS_LOG(OS_LOGLEVEL_ASSERT, "mem>>> m_pfnfree is null...");
            return;
        }
        m_pfnfree(a_osmemblock.pvMem);
        return;
    default:
        return;
    }
}

// The global family refuses what it did not hand out instead of passing it to free().
void COsMemImpl::GlobalFreeOrLog(void *a_pvMem, const char *a_szFile, int a_lLine)
{
    if (OsPlatGlobalFree(a_pvMem) == OS_STS_SUCCESS) {
        return;
    }
    OS_LOG(OS_LOGLEVEL_ASSERT, "mem>>> GlobalFree refused a block it did not hand out...%p", a_pvMem);
    OS_LOG_AT(a_szFile, a_lLine, OS_LOGLEVEL_ERROR, "mem>>> The error occurred here...");
}

void COsMemImpl::FreeForeign(void *a_pvMem, const char *a_szFile, int a_lLine, uint32_t a_eoslogflag,
                             uint8_t a_blLock)
{
    Serialized(a_blLock, [&] {
        OS_LOG_DEBUG(static_cast<int32_t>(a_eoslogflag & OS_MEM_LEVELMASK_FREE), "mem>>> x   AD:%p ", a_pvMem);
        if (m_pfnfree != nullptr) {
            m_pfnfree(a_pvMem);
            return;
        }
        GlobalFreeOrLog(a_pvMem, a_szFile, a_lLine);
    });
}

// ---- handles, access, entry points ----

void *COsMemImpl::Lock(void *a_hMem)
{
    if (a_hMem == nullptr) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "mem>>> a_handle is null...");
        return nullptr;
    }
    WholeLock wholelock(this, 1);
    OsMemRecord *posmemrecord = Manage(a_hMem, nullptr, nullptr, OS_MEMTRACKER_FINDADDRESS);
    if (posmemrecord == nullptr) {
        return m_pfnlock != nullptr ? m_pfnlock(a_hMem) : OsPlatGlobalLock(a_hMem);
    }
    switch (posmemrecord->eosType) {
    case OS_MEMTYPE_GLOBALALLOC:
        return OsPlatGlobalLock(a_hMem);
    case OS_MEMTYPE_DSM:
        if (m_pfnlock == nullptr) {
            OS_LOG(OS_LOGLEVEL_ASSERT, "mem>>> m_pfnlock is null...");
            return nullptr;
        }
        return m_pfnlock(a_hMem);
    default:
        OS_LOG(OS_LOGLEVEL_ASSERT, "mem>>> Unrecognized memtype...%d", static_cast<int>(posmemrecord->eosType));
        return nullptr;
    }
}

void COsMemImpl::Unlock(void *a_hMem)
{
    if (a_hMem == nullptr) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "mem>>> a_handle is null...");
        return;
    }
    WholeLock wholelock(this, 1);
    OsMemRecord *posmemrecord = Manage(a_hMem, nullptr, nullptr, OS_MEMTRACKER_FINDADDRESS);
    if (posmemrecord == nullptr) {
        if (m_pfnunlock != nullptr) {
            m_pfnunlock(a_hMem);
            return;
        }
        OsPlatGlobalUnlock(a_hMem);
        return;
    }
    switch (posmemrecord->eosType) {
    case OS_MEMTYPE_GLOBALALLOC:
        OsPlatGlobalUnlock(a_hMem);
        return;
    case OS_MEMTYPE_DSM:
        if (m_pfnunlock == nullptr) {
            OS_LOG(OS_LOGLEVEL_ASSERT, "mem>>> m_pfnunlock is null...");
            return;
        }
        m_pfnunlock(a_hMem);
        return;
    default:
        OS_LOG(OS_LOGLEVEL_ASSERT, "mem>>> Unrecognized memtype...%d", static_cast<int>(posmemrecord->eosType));
        return;
    }
}

EOSSTS COsMemImpl::SetAccess(void *a_pvMem, eosmemaccess a_eosmemaccess)
{
    WholeLock wholelock(this, 1);
    OsMemRecord *posmemrecord = Manage(a_pvMem, nullptr, nullptr, OS_MEMTRACKER_FINDADDRESS);
    if (posmemrecord == nullptr) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "mem>>> SetAccess on unmanaged handle...");
        return OS_STS_FAIL;
    }
    if (posmemrecord->eosType != OS_MEMTYPE_VIRTUAL) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "mem>>> Unrecognized memtype...%d", static_cast<int>(posmemrecord->eosType));
        return OS_STS_FAIL;
    }
    uint32_t u32Protect = 0;
    switch (a_eosmemaccess) {
    case OS_MEMACCESS_READONLY:
        u32Protect = OS_PLAT_PAGE_READONLY;
        break;
    case OS_MEMACCESS_READWRITE:
        u32Protect = OS_PLAT_PAGE_READWRITE;
        break;
    default:
        OS_LOG(OS_LOGLEVEL_ASSERT, "mem>>> Unrecognized a_eosmemaccess...%d", static_cast<int>(a_eosmemaccess));
        return OS_STS_FAIL;
    }
    if (OsPlatVirtualProtect(a_pvMem, posmemrecord->sizetSize, u32Protect) != OS_STS_SUCCESS) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "mem>>> VirtualProtect failed...");
        return OS_STS_FAIL;
    }
    return OS_STS_SUCCESS;
}

EOSSTS COsMemImpl::SetDsm(OsMemPfnAlloc a_pfnalloc, OsMemPfnFree a_pfnfree, OsMemPfnLock a_pfnlock,
                          OsMemPfnUnlock a_pfnunlock)
{
    if (a_pfnalloc == nullptr || a_pfnfree == nullptr || a_pfnlock == nullptr || a_pfnunlock == nullptr) {
        OS_LOG(OS_LOGLEVEL_ERROR, "mem>>> null argument...");
        return OS_STS_FAIL;
    }
    // The setting's name reads the other way round; 1 is what keeps the entry points.
    if (OsMemCfgForceUseGlobalAlloc() == 1) {
        OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "mem>>> using DSM...");
        m_pfnalloc = a_pfnalloc;
        m_pfnfree = a_pfnfree;
        m_pfnlock = a_pfnlock;
        m_pfnunlock = a_pfnunlock;
        return OS_STS_SUCCESS;
    }
    OS_LOG(OS_LOGLEVEL_INFO, "mem>>> not using DSM (using GlobalAlloc)...");
    m_pfnalloc = nullptr;
    m_pfnfree = nullptr;
    m_pfnlock = nullptr;
    m_pfnunlock = nullptr;
    return OS_STS_SUCCESS;
}

// ---- queries ----

namespace {

void CopySettings(const OsMemRecord &a_osmemrecord, uint32_t a_u32Index, OsMemSettings *a_posmemsettings)
{
    a_posmemsettings->u32Index = a_u32Index;
    a_posmemsettings->pvAddress = a_osmemrecord.pvAddress;
    a_posmemsettings->eosType = a_osmemrecord.eosType;
    a_posmemsettings->sizetSize = a_osmemrecord.sizetSize;
    a_posmemsettings->sizetOffset = a_osmemrecord.sizetOffset;
    a_posmemsettings->sizetView = a_osmemrecord.sizetView;
    memcpy(a_posmemsettings->szName, a_osmemrecord.szName, sizeof(a_posmemsettings->szName));
}

// A quiet caller expects a miss: its line is information, written only when
// debugging.
void LogNoMapping(const void *a_pvKey, bool a_blName, uint8_t a_blQuiet)
{
    if (a_blQuiet != 0 && (g_poslog == nullptr || g_poslog->IsDebug() == 0)) {
        return;
    }
    int32_t lLevel = a_blQuiet != 0 ? OS_LOGLEVEL_INFO : OS_LOGLEVEL_ASSERT;
    const char *pszOkay = a_blQuiet != 0 ? " (this is okay)" : "";
    if (a_blName) {
        OS_LOG(lLevel, "mem>>> Manage didn't find mapping%s...<%s>", pszOkay, static_cast<const char *>(a_pvKey));
    } else {
        OS_LOG(lLevel, "mem>>> Manage didn't find mapping%s...%p", pszOkay, a_pvKey);
    }
}

} // namespace

// The settings of the record found by address, or by name with
// OS_MEMTRACKER_FINDNAME.
EOSSTS COsMemImpl::SettingsOf(const void *a_pvKey, eosmemtracker a_eosmemtracker, OsMemSettings *a_posmemsettings,
                              uint8_t a_blQuiet)
{
    if (a_posmemsettings == nullptr) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "mem>>> a_posmemsettings is NULL...");
        return OS_STS_FAIL;
    }
    WholeLock wholelock(this, 1);
    memset(a_posmemsettings, 0, sizeof(*a_posmemsettings));
    OsMemRecord *posmemrecord = Manage(a_pvKey, nullptr, nullptr, a_eosmemtracker);
    if (posmemrecord == nullptr) {
        LogNoMapping(a_pvKey, a_eosmemtracker == OS_MEMTRACKER_FINDNAME, a_blQuiet);
        return OS_STS_FAIL;
    }
    CopySettings(*posmemrecord, m_osmemtable.IndexOf(posmemrecord), a_posmemsettings);
    return OS_STS_SUCCESS;
}

EOSSTS COsMemImpl::GetSettings(void *a_pvMem, OsMemSettings *a_posmemsettings, uint8_t a_blQuiet)
{
    if (a_pvMem == nullptr) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "mem>>> a_pvMem is NULL...");
        return OS_STS_FAIL;
    }
    return SettingsOf(a_pvMem, OS_MEMTRACKER_FINDADDRESS, a_posmemsettings, a_blQuiet);
}

EOSSTS COsMemImpl::GetSettingsByName(const char *a_szName, OsMemSettings *a_posmemsettings, uint8_t a_blQuiet)
{
    if (a_szName == nullptr) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "mem>>> a_szFile is NULL...");
        return OS_STS_FAIL;
    }
    return SettingsOf(a_szName, OS_MEMTRACKER_FINDNAME, a_posmemsettings, a_blQuiet);
}

void COsMemImpl::HeapValidate(const char *a_szFile, int a_lLine)
{
    WholeLock wholelock(this, 1);
    HeapCheck("mem>>> HeapValidate failed...", a_szFile, a_lLine);
}

namespace {

void DumpName(eosmemtype a_eostype, char *a_szName, size_t a_sizetName)
{
    static const char *const s_aszNames[] = {"undefined", "malloc",   "globalalloc", "virtual",
                                             "memorymap", "external", "dsm",         "last"};
    if (a_eostype < sizeof(s_aszNames) / sizeof(s_aszNames[0])) {
        snprintf(a_szName, a_sizetName, "%s", s_aszNames[a_eostype]);
        return;
    }
    snprintf(a_szName, a_sizetName, "%u", static_cast<unsigned>(a_eostype));
}

bool HoldsAnything(const OsMemRecord &a_osmemrecord, const void *a_pvSlot)
{
    return a_osmemrecord.eosType != OS_MEMTYPE_UNDEFINED || a_osmemrecord.pvAddress != nullptr ||
           a_pvSlot != nullptr || a_osmemrecord.sizetSize != 0 || a_osmemrecord.sizetOffset != 0 ||
           a_osmemrecord.sizetView != 0 || a_osmemrecord.hFile != nullptr || a_osmemrecord.hMapping != nullptr ||
           a_osmemrecord.szName[0] != '\0';
}

} // namespace

void COsMemImpl::Dump(void *a_pvMem)
{
    OS_LOG(OS_LOGLEVEL_INFO, "mem>>> OsMemDump begin...");
    for (uint32_t u32Index = 0; u32Index < m_osmemtable.Size(); ++u32Index) {
        const OsMemRecord &osmemrecord = *m_osmemtable.Record(u32Index);
        void *pvSlot = m_osmemtable.Slot(u32Index);
        if ((a_pvMem != nullptr && pvSlot != a_pvMem) || !HoldsAnything(osmemrecord, pvSlot)) {
            continue;
        }
        char szType[16];
        DumpName(osmemrecord.eosType, szType, sizeof(szType));
        OS_LOG(OS_LOGLEVEL_INFO, "mem>>> %04d %12s %p(%p) s:%zu o:%zu v:%zu f:%p m:%p <%s>",
               static_cast<int>(u32Index), szType, osmemrecord.pvAddress, pvSlot, osmemrecord.sizetSize,
               osmemrecord.sizetOffset, osmemrecord.sizetView, osmemrecord.hFile, osmemrecord.hMapping,
               osmemrecord.szName);
    }
    OS_LOG(OS_LOGLEVEL_INFO, "mem>>> OsMemDump end...");
}

// ---- COsMem ----

COsMem::COsMem(int32_t a_lMethod, int32_t a_lOwner) : m_posmemimpl(nullptr)
{
    g_posmem = this;
    m_posmemimpl = COsMemImpl::Create(a_lMethod, a_lOwner);
}

// Live blocks are neither reported nor freed.
COsMem::~COsMem()
{
    if (m_posmemimpl != nullptr && m_posmemimpl->m_lOwner != 0) {
        OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "mem>>> addr:%p delete-object", static_cast<void *>(m_posmemimpl));
        m_posmemimpl->Destroy();
    }
    m_posmemimpl = nullptr;
    g_posmem = nullptr;
}

namespace {

void LogNoImpl(const char *a_szFile, int a_lLine)
{
    OS_LOG(OS_LOGLEVEL_ASSERT, "mem>>> m_posmemimpl is null...");
    OS_LOG_AT(a_szFile, a_lLine, OS_LOGLEVEL_ERROR, "mem>>> Error occurred here...");
}

} // namespace

void *COsMem::OsMemAlloc(size_t a_sizetBytes, const char *a_szFile, int a_lLine, uint32_t a_eoslogflag,
                         uint8_t a_blLock, const char *a_szFunction)
{
    if (m_posmemimpl == nullptr) {
        // The one call that logs these two lines at each other's level.
        OS_LOG(OS_LOGLEVEL_ERROR, "mem>>> m_posmemimpl is null...");
        OS_LOG_AT(a_szFile, a_lLine, OS_LOGLEVEL_ASSERT, "mem>>> Error occurred here...");
        return nullptr;
    }
    return m_posmemimpl->Alloc(a_sizetBytes, a_szFile, a_lLine, a_eoslogflag, a_blLock, a_szFunction);
}

void COsMem::OsMemFree(void *a_pvMem, const char *a_szFile, int a_lLine, uint32_t a_eoslogflag, uint8_t a_blLock)
{
    if (m_posmemimpl == nullptr) {
        LogNoImpl(a_szFile, a_lLine);
        return;
    }
    m_posmemimpl->Free(a_pvMem, a_szFile, a_lLine, a_eoslogflag, a_blLock);
}

EOSSTS COsMem::OsMemManageExternal(void *a_pvMem, size_t a_sizetBytes)
{
    if (m_posmemimpl == nullptr) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "mem>>> m_posmemimpl is null...");
        return OS_STS_FAIL;
    }
    return m_posmemimpl->ManageExternal(a_pvMem, a_sizetBytes);
}

void COsMem::OsMemFreeForeign(void *a_pvMem, const char *a_szFile, int a_lLine, uint32_t a_eoslogflag,
                              uint8_t a_blLock)
{
    if (m_posmemimpl == nullptr) {
        LogNoImpl(a_szFile, a_lLine);
        return;
    }
    m_posmemimpl->FreeForeign(a_pvMem, a_szFile, a_lLine, a_eoslogflag, a_blLock);
}

void *COsMem::OsMemLock(void *a_hMem)
{
    if (m_posmemimpl == nullptr) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "mem>>> m_posmemimpl is null...");
        return nullptr;
    }
    return m_posmemimpl->Lock(a_hMem);
}

void COsMem::OsMemUnlock(void *a_hMem)
{
    if (m_posmemimpl == nullptr) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "mem>>> m_posmemimpl is null...");
        return;
    }
    m_posmemimpl->Unlock(a_hMem);
}

EOSSTS COsMem::OsMemSetAccess(void *a_pvMem, eosmemaccess a_eosmemaccess)
{
    if (m_posmemimpl == nullptr) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "mem>>> m_posmemimpl is null...");
        return OS_STS_FAIL;
    }
    return m_posmemimpl->SetAccess(a_pvMem, a_eosmemaccess);
}

EOSSTS COsMem::OsMemSetDsm(OsMemPfnAlloc a_pfnalloc, OsMemPfnFree a_pfnfree, OsMemPfnLock a_pfnlock,
                           OsMemPfnUnlock a_pfnunlock)
{
    if (m_posmemimpl == nullptr) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "mem>>> m_posmemimpl is null...");
        return OS_STS_FAIL;
    }
    return m_posmemimpl->SetDsm(a_pfnalloc, a_pfnfree, a_pfnlock, a_pfnunlock);
}

EOSSTS COsMem::OsMemGetSettings(void *a_pvMem, OsMemSettings *a_posmemsettings, uint8_t a_blQuiet)
{
    if (m_posmemimpl == nullptr) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "mem>>> m_posmemimpl is null...");
        return OS_STS_FAIL;
    }
    return m_posmemimpl->GetSettings(a_pvMem, a_posmemsettings, a_blQuiet);
}

EOSSTS COsMem::OsMemGetSettingsByName(const char *a_szName, OsMemSettings *a_posmemsettings, uint8_t a_blQuiet)
{
    if (m_posmemimpl == nullptr) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "mem>>> m_posmemimpl is null...");
        return OS_STS_FAIL;
    }
    return m_posmemimpl->GetSettingsByName(a_szName, a_posmemsettings, a_blQuiet);
}

int32_t COsMem::OsMemHeapValidate(const char *a_szFile, int a_lLine)
{
    if (m_posmemimpl == nullptr) {
        LogNoImpl(a_szFile, a_lLine);
        return 1;
    }
    m_posmemimpl->HeapValidate(a_szFile, a_lLine);
    return 1;
}

void COsMem::OsMemDump(void *a_pvMem)
{
    if (m_posmemimpl == nullptr) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "mem>>> m_posmemimpl is null...");
        return;
    }
    m_posmemimpl->Dump(a_pvMem);
}

OsMemRecord *COsMem::Manage(const void *a_pvKey, void *a_pvAux, OsMemRecord *a_posmemrecord,
                            eosmemtracker a_eosmemtracker)
{
    if (m_posmemimpl == nullptr) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "mem>>> m_posmemimpl is null...");
        return nullptr;
    }
    return m_posmemimpl->Manage(a_pvKey, a_pvAux, a_posmemrecord, a_eosmemtracker);
}

void COsMem::SpinLock()
{
    if (m_posmemimpl == nullptr) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "mem>>> m_posmemimpl is null...");
        return;
    }
    m_posmemimpl->LockAll();
}

void COsMem::SpinUnlock()
{
    if (m_posmemimpl == nullptr) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "mem>>> m_posmemimpl is null...");
        return;
    }
    m_posmemimpl->UnlockAll();
}

void COsMem::CountAlloc()
{
    if (m_posmemimpl == nullptr) {
        return;
    }
    m_posmemimpl->CountAlloc();
}

// PB is left as it is, as for every shared block.
void COsMem::CountSharedBytes(void *a_pvMem, size_t a_sizetSize, const char *a_szName)
{
    if (m_posmemimpl == nullptr) {
        return;
    }
    m_posmemimpl->CountSharedBytes(a_sizetSize);
    if (IsDebugging()) {
        char szTail[sizeof(OsMemRecord::szName) + 2];
        snprintf(szTail, sizeof(szTail), " %s", a_szName);
        m_posmemimpl->TraceCounters(OS_LOGFLAG_VIRTUAL, "mem>>> f+   ", a_pvMem, a_sizetSize, szTail);
    }
}

bool COsMem::HasImpl()
{
    return m_posmemimpl != nullptr;
}

COsLnk *COsMem::GetGlobals()
{
    if (m_posmemimpl == nullptr) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "mem>>> m_posmemimpl is null...");
        return nullptr;
    }
    return m_posmemimpl->m_poslnkGlobals;
}

void COsMem::SetGlobals(COsLnk *a_poslnkGlobals)
{
    if (m_posmemimpl == nullptr) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "mem>>> m_posmemimpl is null...");
        return;
    }
    m_posmemimpl->m_poslnkGlobals = a_poslnkGlobals;
}

// ---- entry points ----

void *OsMemAlloc(size_t a_sizetBytes, const char *a_szFile, int a_lLine, uint32_t a_eoslogflag, uint8_t a_blLock,
                 const char *a_szFunction)
{
    if (g_posmem == nullptr) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "mem>>> g_posmem is null...");
        OS_LOG_AT(a_szFile, a_lLine, OS_LOGLEVEL_ERROR, "mem>>> Error occurred here...");
        return nullptr;
    }
    return g_posmem->OsMemAlloc(a_sizetBytes, a_szFile, a_lLine, a_eoslogflag, a_blLock, a_szFunction);
}

void OsMemFree(void *a_pvMem, const char *a_szFile, int a_lLine, uint32_t a_eoslogflag, uint8_t a_blLock)
{
    if (g_posmem == nullptr) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "mem>>> g_posmem is null...");
        OS_LOG_AT(a_szFile, a_lLine, OS_LOGLEVEL_ERROR, "mem>>> Error occurred here...");
        return;
    }
    g_posmem->OsMemFree(a_pvMem, a_szFile, a_lLine, a_eoslogflag, a_blLock);
}

int32_t OsMemCfgForceUseGlobalAlloc()
{
    return OsCfgLong(OS_CFGTAG_FORCEUSEGLOBALALLOC, s_lForceUseGlobalAlloc, 0);
}

void OsMemCfgSetForceUseGlobalAlloc(int32_t a_lValue)
{
    s_lForceUseGlobalAlloc = a_lValue;
}
