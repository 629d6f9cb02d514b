// A one-writer, one-reader message queue between two processes in a shared
// block both map. Messages are length-prefixed records laid one after another
// in a circular data area behind an 88-byte header; a 64-byte user area in
// the header carries a little fixed data between the two sides.
//
// Every change of the shared header is made under the block's lock word,
// tried for a moment only: OS_STS_BUSY means the other side holds it, retry.
// A side killed while it holds the word does not block the other: each
// attached side holds a file lock that dies with it.
// OS_STS_NOTFOUND means full for Write and empty for Read. The block's
// contents are the peer's as much as ours: offsets, free count and lengths
// are checked before any copy, and a block that fails the check answers
// OS_STS_FAIL with a log line. So does a call on a block whose file the
// peer has cut below what this side maps: touching it would be SIGBUS.
#pragma once

#include <cstddef>
#include <cstdint>

#include "os_types.h"

struct OsPlatFile;

// The shared block's layout; all fields little-endian, unaligned.
constexpr uint32_t OS_RING_HEADER_SIZE = 88;
constexpr uint32_t OS_RING_MSGHEADER_SIZE = 16;
constexpr uint32_t OS_RING_USERAREA_SIZE = 64;
constexpr uint32_t OS_RING_USERAREA_OFFSET = 24;
constexpr uint8_t OS_RING_VERSION = 1;

class COsRingBuffer {
public:
    COsRingBuffer();
    ~COsRingBuffer();
    COsRingBuffer(const COsRingBuffer &) = delete;
    COsRingBuffer &operator=(const COsRingBuffer &) = delete;

    // Makes the block for a_u32Size data bytes at a_szName, a new file that
    // no other file may already hold, deleted when both sides have closed.
    // 0 or OS_STS_FAIL.
    EOSSTS Create(const char *a_szName, uint8_t a_blWriter, uint32_t a_u32Size);
    // Attaches to a block the other side made; a side already attached (or
    // one that closed) is refused. 0, OS_STS_FAIL or OS_STS_BUSY.
    EOSSTS Connect(const char *a_szName, uint8_t a_blWriter);

    // Writes one message of up to a_u32Count bytes from a_pvData +
    // a_u32Offset; only what fits is taken and *a_pu32Written says how much.
    // 0, OS_STS_FAIL, OS_STS_BUSY or OS_STS_NOTFOUND (no room now).
    EOSSTS Write(const void *a_pvData, uint32_t a_u32Offset, uint32_t a_u32Count, uint32_t *a_pu32Written);
    // Reads up to a_u32Size bytes of the next message into a_pvBuffer +
    // a_u32Offset; *a_pu32Remaining is what the message still holds, read by
    // the next call. 0, OS_STS_FAIL, OS_STS_BUSY or OS_STS_NOTFOUND (empty).
    EOSSTS Read(void *a_pvBuffer, uint32_t a_u32Offset, uint32_t a_u32Size, uint32_t *a_pu32Read,
                uint32_t *a_pu32Remaining);
    // The unread bytes of the next message, 0 when there is none; without
    // the lock, so only a hint.
    uint32_t Peek();

    // At most 64 bytes, always from the user area's start. 0, OS_STS_FAIL or
    // OS_STS_BUSY.
    EOSSTS UserAreaWrite(const void *a_pvData, uint32_t a_u32Size, uint32_t *a_pu32Written);
    EOSSTS UserAreaRead(void *a_pvBuffer, uint32_t a_u32Size, uint32_t *a_pu32Read);

    // Releases the mapping. The attach mark stays in the block, so a side
    // that closed cannot be replaced. Harmless twice.
    void Close();

    // True when that process holds the block's file open: what the peer
    // writes about itself can be checked against it.
    bool IsHeldBy(uint64_t a_u64ProcessId) const;

    // The bytes a message costs besides its data: 104.
    uint32_t GetOverhead() const;
    uint32_t GetUserAreaSize() const;

private:
    bool Attach(void *a_pvBlock, uint64_t a_u64Mapped);
    bool FileWhole();
    EOSSTS AttachSide(uint8_t a_blWriter);
    bool MarkAlive(uint8_t a_blWriter);
    bool TakeLock(uint8_t a_blWriter);
    EOSSTS LockAndLoad(bool a_blOwnSide);
    EOSSTS UserAreaCopy(void *a_pvOut, const void *a_pvIn, uint32_t a_u32Size, uint32_t *a_pu32Done);
    void Unlock();
    void Release();

    uint32_t m_u32HeaderSize;
    uint32_t m_u32MsgHeaderSize;
    uint32_t m_u32UserAreaSize;
    uint8_t *m_pu8Block;
    uint8_t m_blWriter;
    uint8_t m_u8MessagesRead;
    uint8_t m_au8Header[OS_RING_HEADER_SIZE];
    uint8_t m_au8MsgHeader[OS_RING_MSGHEADER_SIZE];
    // What this side has mapped: a header from the block is checked against
    // it, since the peer can write anything there.
    uint64_t m_u64Mapped;
    // The block's file, asked for its size before the block is touched.
    const OsPlatFile *m_posplatfile;
};
