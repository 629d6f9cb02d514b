#include "os_cosringbuffer.h"

#include <atomic>
#include <climits>
#include <cstring>

#include "fileio.h"
#include "filelock.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cosmemshared.h"
#include "peercred.h"
#include "thread.h"

namespace {

// Field offsets of the block's header.
constexpr uint32_t kVersion = 0;
constexpr uint32_t kCreated = 1;
constexpr uint32_t kTotal = 2;
constexpr uint32_t kFree = 6;
constexpr uint32_t kWriteOffset = 10;
constexpr uint32_t kReadOffset = 14;
constexpr uint32_t kCounter = 18;
constexpr uint32_t kAlign = 8;
// The header's lock: a word in the spare bytes after the counter, aligned
// for an atomic in a block that starts on a page. It names its holder's side.
constexpr uint32_t kLock = 20;
constexpr uint32_t kLockFree = 0;
// A holder keeps the section to a few header copies; a peer that spins this
// long without the word answers busy.
constexpr int kLockSpins = 256;

static_assert(OS_RING_HEADER_SIZE == 88, "the block's header is 88 bytes");
static_assert(OS_RING_MSGHEADER_SIZE == 16, "a message header is 16 bytes");
static_assert(OS_RING_USERAREA_SIZE == 64, "the user area is 64 bytes");
static_assert(OS_RING_USERAREA_OFFSET + OS_RING_USERAREA_SIZE == OS_RING_HEADER_SIZE, "the user area ends the header");
static_assert(kLock > kCounter && kLock + 4 <= OS_RING_USERAREA_OFFSET && kLock % 4 == 0,
              "the lock word lies aligned in the spare bytes");

// The word's value while a side holds it, and the byte of the file that
// side keeps locked while it is attached: the lock dies with its process,
// which tells a word left by a killed holder from one a live peer holds.
uint32_t LockMark(uint8_t a_blWriter)
{
    return a_blWriter != 0 ? 1 : 2;
}

uint64_t AliveByte(uint8_t a_blWriter)
{
    return LockMark(a_blWriter);
}

uint32_t Get32(const uint8_t *a_pu8, uint32_t a_u32At)
{
    return static_cast<uint32_t>(a_pu8[a_u32At]) | static_cast<uint32_t>(a_pu8[a_u32At + 1]) << 8 |
           static_cast<uint32_t>(a_pu8[a_u32At + 2]) << 16 | static_cast<uint32_t>(a_pu8[a_u32At + 3]) << 24;
}

void Put32(uint8_t *a_pu8, uint32_t a_u32At, uint32_t a_u32Value)
{
    for (uint32_t u32Byte = 0; u32Byte < 4; ++u32Byte) {
        a_pu8[a_u32At + u32Byte] = static_cast<uint8_t>(a_u32Value >> (8 * u32Byte));
    }
}

uint32_t Round8(uint32_t a_u32Value)
{
    return (a_u32Value + kAlign - 1) & ~(kAlign - 1);
}

// The header's numbers, taken from a copy of the block's header.
struct RingState {
    uint32_t u32Total;
    uint32_t u32Free;
    uint32_t u32Write;
    uint32_t u32Read;
    uint8_t u8Counter;
};

RingState Decode(const uint8_t *a_pu8Header)
{
    return RingState{Get32(a_pu8Header, kTotal), Get32(a_pu8Header, kFree), Get32(a_pu8Header, kWriteOffset),
                     Get32(a_pu8Header, kReadOffset), a_pu8Header[kCounter]};
}

void Encode(const RingState &a_ringstate, uint8_t *a_pu8Header)
{
    Put32(a_pu8Header, kTotal, a_ringstate.u32Total);
    Put32(a_pu8Header, kFree, a_ringstate.u32Free);
    Put32(a_pu8Header, kWriteOffset, a_ringstate.u32Write);
    Put32(a_pu8Header, kReadOffset, a_ringstate.u32Read);
    a_pu8Header[kCounter] = a_ringstate.u8Counter;
}

uint32_t DataSize(const RingState &a_ringstate)
{
    return a_ringstate.u32Total - OS_RING_HEADER_SIZE;
}

bool IsEmpty(const RingState &a_ringstate)
{
    return a_ringstate.u32Read == a_ringstate.u32Write && a_ringstate.u32Free == DataSize(a_ringstate);
}

// 0 (side not attached) or a record's place: 8-aligned from the data area's
// start and short of the end. An offset in the last 8 bytes is the tail
// that the next record skips.
bool OffsetValid(const RingState &a_ringstate, uint32_t a_u32Offset)
{
    return a_u32Offset == 0 || (a_u32Offset >= OS_RING_HEADER_SIZE && a_u32Offset < a_ringstate.u32Total &&
                                (a_u32Offset - OS_RING_HEADER_SIZE) % kAlign == 0);
}

// The block is the peer's as much as ours: every number that picks a copy
// address is checked before it is used.
bool StateValid(const RingState &a_ringstate, uint64_t a_u64Mapped)
{
    const uint32_t u32Smallest = OS_RING_HEADER_SIZE + OS_RING_MSGHEADER_SIZE + kAlign;
    if (a_ringstate.u32Total < u32Smallest || a_ringstate.u32Total > a_u64Mapped ||
        (a_ringstate.u32Total - OS_RING_HEADER_SIZE) % kAlign != 0) {
        return false;
    }
    return a_ringstate.u32Free <= DataSize(a_ringstate) && a_ringstate.u32Free % kAlign == 0 &&
           OffsetValid(a_ringstate, a_ringstate.u32Write) && OffsetValid(a_ringstate, a_ringstate.u32Read);
}

void LogCorrupt(const RingState &a_ringstate)
{
    OS_LOG(OS_LOGLEVEL_ERROR, "ring header is corrupt...total=%u free=%u write=%u read=%u", a_ringstate.u32Total,
           a_ringstate.u32Free, a_ringstate.u32Write, a_ringstate.u32Read);
}

// A record fits the data area with its header, and its read count fits it.
bool RecordValid(const RingState &a_ringstate, uint32_t a_u32Length, uint32_t a_u32Done)
{
    return a_u32Length <= DataSize(a_ringstate) - OS_RING_MSGHEADER_SIZE && a_u32Done <= a_u32Length;
}

void LogCorruptRecord(const RingState &a_ringstate, uint32_t a_u32Length, uint32_t a_u32Done)
{
    OS_LOG(OS_LOGLEVEL_ERROR, "ring message is corrupt...length=%u read=%u free=%u", a_u32Length, a_u32Done,
           a_ringstate.u32Free);
}

// Where a record's data starts: right after its header, or at the data
// area's start when the header ends the block.
uint32_t DataStart(const RingState &a_ringstate, uint32_t a_u32Record)
{
    uint32_t u32Start = a_u32Record + OS_RING_MSGHEADER_SIZE;
    return u32Start == a_ringstate.u32Total ? OS_RING_HEADER_SIZE : u32Start;
}

// The data area position a_u32Skip bytes on from a_u32Start, wrapping.
uint32_t Advance(const RingState &a_ringstate, uint32_t a_u32Start, uint32_t a_u32Skip)
{
    uint32_t u32Left = a_ringstate.u32Total - a_u32Start;
    return a_u32Skip < u32Left ? a_u32Start + a_u32Skip : OS_RING_HEADER_SIZE + (a_u32Skip - u32Left);
}

// The place after a record whose data of a_u32Length bytes starts at
// a_u32Start; padding counts from the data area's start (or from the wrap).
uint32_t NextRecord(const RingState &a_ringstate, uint32_t a_u32Start, uint32_t a_u32Length)
{
    uint32_t u32Left = a_ringstate.u32Total - a_u32Start;
    uint32_t u32Next =
        a_u32Length < u32Left ? a_u32Start + Round8(a_u32Length) : OS_RING_HEADER_SIZE + Round8(a_u32Length - u32Left);
    return u32Next >= a_ringstate.u32Total ? OS_RING_HEADER_SIZE : u32Next;
}

void CopyIn(uint8_t *a_pu8Block, const RingState &a_ringstate, uint32_t a_u32At, const uint8_t *a_pu8Data,
            uint32_t a_u32Count)
{
    uint32_t u32First = a_ringstate.u32Total - a_u32At < a_u32Count ? a_ringstate.u32Total - a_u32At : a_u32Count;
    memcpy(a_pu8Block + a_u32At, a_pu8Data, u32First);
    memcpy(a_pu8Block + OS_RING_HEADER_SIZE, a_pu8Data + u32First, a_u32Count - u32First);
}

void CopyOut(const uint8_t *a_pu8Block, const RingState &a_ringstate, uint32_t a_u32At, uint8_t *a_pu8Data,
             uint32_t a_u32Count)
{
    uint32_t u32First = a_ringstate.u32Total - a_u32At < a_u32Count ? a_ringstate.u32Total - a_u32At : a_u32Count;
    memcpy(a_pu8Data, a_pu8Block + a_u32At, u32First);
    memcpy(a_pu8Data + u32First, a_pu8Block + OS_RING_HEADER_SIZE, a_u32Count - u32First);
}

} // namespace

COsRingBuffer::COsRingBuffer()
    : m_u32HeaderSize(OS_RING_HEADER_SIZE), m_u32MsgHeaderSize(OS_RING_MSGHEADER_SIZE),
      m_u32UserAreaSize(OS_RING_USERAREA_SIZE), m_pu8Block(nullptr), m_blWriter(0),
      m_u8MessagesRead(0), m_au8Header{}, m_au8MsgHeader{}, m_u64Mapped(0), m_posplatfile(nullptr)
{
}

COsRingBuffer::~COsRingBuffer()
{
    Close();
}

EOSSTS COsRingBuffer::Create(const char *a_szName, uint8_t a_blWriter, uint32_t a_u32Size)
{
    if (m_pu8Block != nullptr || a_szName == nullptr) {
        OS_LOG(OS_LOGLEVEL_ERROR, "memory already created or connected to");
        return OS_STS_FAIL;
    }
    // In 64 bits: the rounding can carry the largest size past INT32_MAX.
    uint64_t u64Total =
        uint64_t{m_u32HeaderSize} + ((uint64_t{a_u32Size} + kAlign - 1) & ~uint64_t{kAlign - 1}) + m_u32MsgHeaderSize;
    if (a_u32Size > INT32_MAX - m_u32HeaderSize - m_u32MsgHeaderSize || u64Total > INT32_MAX) {
        OS_LOG(OS_LOGLEVEL_ERROR, "requested size too large");
        return OS_STS_FAIL;
    }
    // A new file only: the name may lie in a folder that others can write.
    void *pvBlock =
        OsMemSharedAlloc(OS_SHAREDALLOC_CREATETEMP, a_szName, u64Total, 0, static_cast<int64_t>(u64Total),
                         OS_SHAREDLOCK_LOCK, OS_SHAREDFLAG_NOPAGEFILE | OS_SHAREDFLAG_EXCLUSIVE, __FILE__, __LINE__);
    if (pvBlock == nullptr) {
        OS_LOG(OS_LOGLEVEL_ERROR, "unable to create the memory");
        return OS_STS_FAIL;
    }
    if (!Attach(pvBlock, u64Total)) {
        OsMemSharedUnlock(pvBlock, __FILE__, __LINE__);
        Release();
        return OS_STS_FAIL;
    }
    if (!MarkAlive(a_blWriter)) {
        OS_LOG(OS_LOGLEVEL_ERROR, "unable to create the memory");
        OsMemSharedUnlock(pvBlock, __FILE__, __LINE__);
        Release();
        return OS_STS_FAIL;
    }
    memset(m_au8Header, 0, sizeof(m_au8Header));
    m_au8Header[kVersion] = OS_RING_VERSION;
    m_au8Header[kCreated] = 1;
    RingState ringstate = {static_cast<uint32_t>(u64Total), static_cast<uint32_t>(u64Total) - m_u32HeaderSize,
                           a_blWriter != 0 ? m_u32HeaderSize : 0, a_blWriter != 0 ? 0 : m_u32HeaderSize, 0};
    Encode(ringstate, m_au8Header);
    memcpy(m_pu8Block, m_au8Header, sizeof(m_au8Header));
    OsMemSharedUnlock(m_pu8Block, __FILE__, __LINE__);
    m_blWriter = a_blWriter != 0 ? 1 : 0;
    m_u8MessagesRead = 0;
    OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "%s",
                 m_blWriter != 0 ? "created as a writer process" : "created as a reader process");
    return OS_STS_SUCCESS;
}

EOSSTS COsRingBuffer::Connect(const char *a_szName, uint8_t a_blWriter)
{
    if (m_pu8Block != nullptr || a_szName == nullptr) {
        OS_LOG(OS_LOGLEVEL_ERROR, "memory already created or connected to");
        return OS_STS_FAIL;
    }
    void *pvBlock = OsMemSharedAlloc(OS_SHAREDALLOC_OPEN, a_szName, 0, 0, 0, OS_SHAREDLOCK_NONE, 0, __FILE__, __LINE__);
    OsMemSettings osmemsettings = {};
    if (pvBlock == nullptr || g_posmem->OsMemGetSettings(pvBlock, &osmemsettings, 1) != OS_STS_SUCCESS) {
        OS_LOG(OS_LOGLEVEL_ERROR, "unable to map view of file");
        if (pvBlock != nullptr) {
            OsMemFree(pvBlock, __FILE__, __LINE__, OS_LOGFLAG_NORMAL);
        }
        return OS_STS_FAIL;
    }
    if (!Attach(pvBlock, osmemsettings.sizetView)) {
        Release();
        return OS_STS_FAIL;
    }
    // Byte 0 is held while the creator writes the header; the word guards
    // the header against the creator's own calls after that.
    if (OsMemSharedLock(m_pu8Block, __FILE__, __LINE__) != OS_STS_LOCKED || !TakeLock(a_blWriter)) {
        OsMemSharedUnlock(m_pu8Block, __FILE__, __LINE__);
        Release();
        OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "memory is currently locked, need to retry");
        return OS_STS_BUSY;
    }
    EOSSTS eossts = AttachSide(a_blWriter);
    Unlock();
    OsMemSharedUnlock(m_pu8Block, __FILE__, __LINE__);
    if (eossts != OS_STS_SUCCESS) {
        Release();
        return eossts;
    }
    m_blWriter = a_blWriter != 0 ? 1 : 0;
    m_u8MessagesRead = 0;
    OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "%s",
                 m_blWriter != 0 ? "connected as a writer process" : "connected as a reader process");
    return OS_STS_SUCCESS;
}

// Under both locks: marks the side attached in a checked header.
EOSSTS COsRingBuffer::AttachSide(uint8_t a_blWriter)
{
    memcpy(m_au8Header, m_pu8Block, sizeof(m_au8Header));
    RingState ringstate = Decode(m_au8Header);
    if (m_au8Header[kVersion] != OS_RING_VERSION) {
        OS_LOG(OS_LOGLEVEL_ERROR, "version number not compatible");
        return OS_STS_FAIL;
    }
    if (!StateValid(ringstate, m_u64Mapped)) {
        LogCorrupt(ringstate);
        return OS_STS_FAIL;
    }
    uint32_t &u32Mine = a_blWriter != 0 ? ringstate.u32Write : ringstate.u32Read;
    if (u32Mine != 0 || !MarkAlive(a_blWriter)) {
        OS_LOG(OS_LOGLEVEL_ERROR, "%s",
               a_blWriter != 0 ? "writer process is already in use" : "reader process is already in use");
        return OS_STS_FAIL;
    }
    u32Mine = m_u32HeaderSize;
    Encode(ringstate, m_au8Header);
    memcpy(m_pu8Block, m_au8Header, sizeof(m_au8Header));
    return OS_STS_SUCCESS;
}

// Keeps the mapping and its file; false, with the mapping kept for the
// caller to release, when the file is already shorter than the mapping.
bool COsRingBuffer::Attach(void *a_pvBlock, uint64_t a_u64Mapped)
{
    m_pu8Block = static_cast<uint8_t *>(a_pvBlock);
    m_u64Mapped = a_u64Mapped;
    m_posplatfile = OsMemSharedFile(a_pvBlock, __FILE__, __LINE__);
    return FileWhole();
}

// The peer can cut the file under the mapping at any time; a page past the
// file's end would kill this process on its next touch. The end is asked by
// a seek, which costs half a stat, and no call of the block uses the position.
bool COsRingBuffer::FileWhole()
{
    uint64_t u64Size = 0;
    if (m_posplatfile == nullptr || OsPlatFileSeek(m_posplatfile, 0, SEEK_END, &u64Size) != OS_STS_SUCCESS) {
        OS_LOG(OS_LOGLEVEL_ERROR, "ring file cannot be sized...");
        return false;
    }
    if (u64Size < m_u64Mapped) {
        OS_LOG(OS_LOGLEVEL_ERROR, "ring file cut to %llu bytes under a mapping of %llu...",
               static_cast<unsigned long long>(u64Size), static_cast<unsigned long long>(m_u64Mapped));
        return false;
    }
    return true;
}

// Takes the block's lock and a checked copy of its header, in which this
// side must still be attached when a_blOwnSide. OS_STS_BUSY when the other
// side holds the lock; OS_STS_FAIL, unlocked, for a bad header.
EOSSTS COsRingBuffer::LockAndLoad(bool a_blOwnSide)
{
    if (!TakeLock(m_blWriter)) {
        OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "memory is currently locked, need to retry");
        return OS_STS_BUSY;
    }
    memcpy(m_au8Header, m_pu8Block, sizeof(m_au8Header));
    RingState ringstate = Decode(m_au8Header);
    bool blAttached = !a_blOwnSide || (m_blWriter != 0 ? ringstate.u32Write : ringstate.u32Read) != 0;
    if (!StateValid(ringstate, m_u64Mapped) || !blAttached) {
        LogCorrupt(ringstate);
        Unlock();
        return OS_STS_FAIL;
    }
    return OS_STS_SUCCESS;
}

// The word is shared with the peer's process: no system call on the way in
// or out. A word the other side holds while its alive byte is free was left
// by a holder that was killed, and is taken over.
bool COsRingBuffer::TakeLock(uint8_t a_blWriter)
{
    std::atomic_ref<uint32_t> word(*reinterpret_cast<uint32_t *>(m_pu8Block + kLock));
    uint32_t u32Mine = LockMark(a_blWriter);
    uint32_t u32Seen = kLockFree;
    for (int lSpin = 0; lSpin < kLockSpins; ++lSpin) {
        u32Seen = kLockFree;
        if (word.compare_exchange_weak(u32Seen, u32Mine, std::memory_order_acquire, std::memory_order_relaxed)) {
            return true;
        }
        OsPlatCpuPause();
    }
    if (OsPlatFileRegionBlocked(m_posplatfile, AliveByte(a_blWriter != 0 ? 0 : 1), 1, true)) {
        return false;
    }
    OS_LOG(OS_LOGLEVEL_ERROR, "ring lock left by a side that ended...%u", u32Seen);
    return word.compare_exchange_strong(u32Seen, u32Mine, std::memory_order_acquire, std::memory_order_relaxed);
}

void COsRingBuffer::Unlock()
{
    std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t *>(m_pu8Block + kLock))
        .store(kLockFree, std::memory_order_release);
}

// This side's alive byte, held until the mapping's file is closed.
bool COsRingBuffer::MarkAlive(uint8_t a_blWriter)
{
    return OsPlatFileLockRegion(m_posplatfile, AliveByte(a_blWriter), 1) == OS_STS_SUCCESS;
}

void COsRingBuffer::Release()
{
    OsMemFree(m_pu8Block, __FILE__, __LINE__, OS_LOGFLAG_NORMAL);
    m_pu8Block = nullptr;
    m_u64Mapped = 0;
    m_posplatfile = nullptr;
}

EOSSTS COsRingBuffer::Write(const void *a_pvData, uint32_t a_u32Offset, uint32_t a_u32Count, uint32_t *a_pu32Written)
{
    if (m_pu8Block == nullptr || m_blWriter == 0 || a_pvData == nullptr || a_u32Count == 0) {
        OS_LOG(OS_LOGLEVEL_ERROR, "memory not created/connected OR not setup as writer");
        return OS_STS_FAIL;
    }
    if (!FileWhole()) {
        return OS_STS_FAIL;
    }
    EOSSTS eossts = LockAndLoad(true);
    if (eossts != OS_STS_SUCCESS) {
        return eossts;
    }
    RingState ringstate = Decode(m_au8Header);
    // The tail too short for a record header is given up, in the copy only
    // until the write is sure.
    if (ringstate.u32Write + m_u32MsgHeaderSize > ringstate.u32Total) {
        uint32_t u32Tail = ringstate.u32Total - ringstate.u32Write;
        ringstate.u32Free = ringstate.u32Free >= u32Tail ? ringstate.u32Free - u32Tail : 0;
        ringstate.u32Write = m_u32HeaderSize;
    }
    if (ringstate.u32Free < m_u32MsgHeaderSize + kAlign) {
        Unlock();
        OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "not enough free space, need to retry...%d < (%d + %d)",
                     static_cast<int>(ringstate.u32Free), static_cast<int>(m_u32MsgHeaderSize),
                     static_cast<int>(kAlign));
        return OS_STS_NOTFOUND;
    }
    uint32_t u32Count =
        a_u32Count < ringstate.u32Free - m_u32MsgHeaderSize ? a_u32Count : ringstate.u32Free - m_u32MsgHeaderSize;
    uint32_t u32Start = DataStart(ringstate, ringstate.u32Write);
    // The data first: a writer that dies in between leaves no half message.
    CopyIn(m_pu8Block, ringstate, u32Start, static_cast<const uint8_t *>(a_pvData) + a_u32Offset, u32Count);
    memset(m_au8MsgHeader, 0, sizeof(m_au8MsgHeader));
    Put32(m_au8MsgHeader, 0, u32Count);
    memcpy(m_pu8Block + ringstate.u32Write, m_au8MsgHeader, sizeof(m_au8MsgHeader));
    ringstate.u32Write = NextRecord(ringstate, u32Start, u32Count);
    ringstate.u32Free -= m_u32MsgHeaderSize + Round8(u32Count);
    ++ringstate.u8Counter;
    Encode(ringstate, m_au8Header);
    memcpy(m_pu8Block, m_au8Header, sizeof(m_au8Header));
    Unlock();
    OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "wrote %d bytes to memory", static_cast<int>(u32Count));
    if (a_pu32Written != nullptr) {
        *a_pu32Written = u32Count;
    }
    return OS_STS_SUCCESS;
}

EOSSTS COsRingBuffer::Read(void *a_pvBuffer, uint32_t a_u32Offset, uint32_t a_u32Size, uint32_t *a_pu32Read,
                           uint32_t *a_pu32Remaining)
{
    if (m_pu8Block == nullptr || m_blWriter != 0 || a_pvBuffer == nullptr || a_u32Size == 0) {
        OS_LOG(OS_LOGLEVEL_ERROR, "memory not created/connected OR not setup as reader");
        return OS_STS_FAIL;
    }
    if (!FileWhole()) {
        return OS_STS_FAIL;
    }
    // The counter alone would call 256 waiting messages none: empty is the
    // offsets meeting with everything free.
    memcpy(m_au8Header, m_pu8Block, sizeof(m_au8Header));
    RingState ringstate = Decode(m_au8Header);
    if (ringstate.u8Counter == m_u8MessagesRead && IsEmpty(ringstate)) {
        return OS_STS_NOTFOUND;
    }
    EOSSTS eossts = LockAndLoad(true);
    if (eossts != OS_STS_SUCCESS) {
        return eossts;
    }
    ringstate = Decode(m_au8Header);
    if (ringstate.u32Read + m_u32MsgHeaderSize > ringstate.u32Total) {
        ringstate.u32Free += ringstate.u32Total - ringstate.u32Read;
        ringstate.u32Read = m_u32HeaderSize;
    }
    memcpy(m_au8MsgHeader, m_pu8Block + ringstate.u32Read, sizeof(m_au8MsgHeader));
    uint32_t u32Length = Get32(m_au8MsgHeader, 0);
    uint32_t u32Done = Get32(m_au8MsgHeader, 4);
    if (IsEmpty(ringstate) || u32Length == 0) {
        Unlock();
        OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "no data to read");
        return OS_STS_NOTFOUND;
    }
    uint32_t u32Used = m_u32MsgHeaderSize + Round8(u32Length);
    if (!RecordValid(ringstate, u32Length, u32Done) || ringstate.u32Free > DataSize(ringstate) - u32Used) {
        LogCorruptRecord(ringstate, u32Length, u32Done);
        Unlock();
        return OS_STS_FAIL;
    }
    uint32_t u32Count = a_u32Size < u32Length - u32Done ? a_u32Size : u32Length - u32Done;
    uint32_t u32Start = DataStart(ringstate, ringstate.u32Read);
    CopyOut(m_pu8Block, ringstate, Advance(ringstate, u32Start, u32Done),
            static_cast<uint8_t *>(a_pvBuffer) + a_u32Offset, u32Count);
    u32Done += u32Count;
    uint32_t u32Remaining = u32Length - u32Done;
    if (u32Remaining == 0) {
        memset(m_pu8Block + ringstate.u32Read, 0, m_u32MsgHeaderSize);
        ringstate.u32Free += u32Used;
        ringstate.u32Read = NextRecord(ringstate, u32Start, u32Length);
        Encode(ringstate, m_au8Header);
        memcpy(m_pu8Block, m_au8Header, sizeof(m_au8Header));
        ++m_u8MessagesRead;
    } else {
        Put32(m_au8MsgHeader, 4, u32Done);
        memcpy(m_pu8Block + ringstate.u32Read, m_au8MsgHeader, sizeof(m_au8MsgHeader));
    }
    Unlock();
    OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "read %d bytes from memory", static_cast<int>(u32Count));
    if (a_pu32Read != nullptr) {
        *a_pu32Read = u32Count;
    }
    if (a_pu32Remaining != nullptr) {
        *a_pu32Remaining = u32Remaining;
    }
    return OS_STS_SUCCESS;
}

uint32_t COsRingBuffer::Peek()
{
    if (m_pu8Block == nullptr || m_blWriter != 0) {
        OS_LOG(OS_LOGLEVEL_ERROR, "memory not created/connected OR not setup as reader");
        return 0;
    }
    if (!FileWhole()) {
        return 0;
    }
    memcpy(m_au8Header, m_pu8Block, sizeof(m_au8Header));
    RingState ringstate = Decode(m_au8Header);
    if (!StateValid(ringstate, m_u64Mapped) || ringstate.u32Read == 0 || IsEmpty(ringstate)) {
        return 0;
    }
    uint32_t u32Record =
        ringstate.u32Read + m_u32MsgHeaderSize > ringstate.u32Total ? m_u32HeaderSize : ringstate.u32Read;
    memcpy(m_au8MsgHeader, m_pu8Block + u32Record, sizeof(m_au8MsgHeader));
    uint32_t u32Length = Get32(m_au8MsgHeader, 0);
    uint32_t u32Done = Get32(m_au8MsgHeader, 4);
    if (!RecordValid(ringstate, u32Length, u32Done)) {
        LogCorruptRecord(ringstate, u32Length, u32Done);
        return 0;
    }
    return u32Length - u32Done;
}

EOSSTS COsRingBuffer::UserAreaWrite(const void *a_pvData, uint32_t a_u32Size, uint32_t *a_pu32Written)
{
    return UserAreaCopy(nullptr, a_pvData, a_u32Size, a_pu32Written);
}

EOSSTS COsRingBuffer::UserAreaRead(void *a_pvBuffer, uint32_t a_u32Size, uint32_t *a_pu32Read)
{
    return UserAreaCopy(a_pvBuffer, nullptr, a_u32Size, a_pu32Read);
}

// Into the user area from a_pvIn, or out of it into a_pvOut.
EOSSTS COsRingBuffer::UserAreaCopy(void *a_pvOut, const void *a_pvIn, uint32_t a_u32Size, uint32_t *a_pu32Done)
{
    if (m_pu8Block == nullptr || (a_pvOut == nullptr && a_pvIn == nullptr)) {
        OS_LOG(OS_LOGLEVEL_ERROR, "memory not created/connected");
        return OS_STS_FAIL;
    }
    if (!FileWhole()) {
        return OS_STS_FAIL;
    }
    EOSSTS eossts = LockAndLoad(false);
    if (eossts != OS_STS_SUCCESS) {
        return eossts;
    }
    uint32_t u32Count = a_u32Size < m_u32UserAreaSize ? a_u32Size : m_u32UserAreaSize;
    if (a_pvIn != nullptr) {
        memcpy(m_au8Header + OS_RING_USERAREA_OFFSET, a_pvIn, u32Count);
        memcpy(m_pu8Block, m_au8Header, sizeof(m_au8Header));
        OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "wrote %d bytes to user area", static_cast<int>(u32Count));
    } else {
        memcpy(a_pvOut, m_au8Header + OS_RING_USERAREA_OFFSET, u32Count);
        OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "read %d bytes from user data", static_cast<int>(u32Count));
    }
    Unlock();
    if (a_pu32Done != nullptr) {
        *a_pu32Done = u32Count;
    }
    return OS_STS_SUCCESS;
}

void COsRingBuffer::Close()
{
    if (m_pu8Block == nullptr) {
        return;
    }
    Release();
}

bool COsRingBuffer::IsHeldBy(uint64_t a_u64ProcessId) const
{
    return OsPlatProcessHoldsFile(a_u64ProcessId, m_posplatfile);
}

uint32_t COsRingBuffer::GetOverhead() const
{
    return m_u32HeaderSize + m_u32MsgHeaderSize;
}

uint32_t COsRingBuffer::GetUserAreaSize() const
{
    return m_u32UserAreaSize;
}
