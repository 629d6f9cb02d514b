// The frames of a network scanner's pipes: every transfer, both ways, is a
// 16-byte little-endian header followed by its payload. The header is
// written and read byte by byte, never sent as a struct.
#pragma once

#include <cstdint>

constexpr uint32_t OS_USBNETHEADER_SIZE = 16;
constexpr uint16_t OS_USBNETHEADER_VERSION = 1;

struct OsUsbNetHeader {
    uint32_t u32TotalLength; // header and payload
    uint16_t u16Version;
    uint16_t u16HeaderLength;
    int32_t lReserved;
    int32_t lLockId;
};
static_assert(sizeof(OsUsbNetHeader) == OS_USBNETHEADER_SIZE, "a frame header is 16 bytes");

void OsUsbNetHeaderWrite(const OsUsbNetHeader &a_osusbnetheader, uint8_t *a_pu8Out);
OsUsbNetHeader OsUsbNetHeaderRead(const uint8_t *a_pu8In);

// The payload length of a received header. A header length other than 16
// would misalign the stream and a total below 16 would wrap, so either is
// refused with a line; the frame is then to be taken for a lost connection.
bool OsUsbNetHeaderPayload(const OsUsbNetHeader &a_osusbnetheader, uint64_t *a_pu64Payload);

// How much of a frame's payload a read with room for a_u32Room bytes takes;
// what it leaves is kept as the frame's surplus.
struct OsUsbNetTake {
    uint32_t u32Take;
    uint32_t u32Surplus;
};
OsUsbNetTake OsUsbNetFrameTake(uint64_t a_u64Payload, uint32_t a_u32Room);

// One framed transfer as the session's device operation hands it on.
struct OsUsbNetTransfer {
    int32_t eosusbioctl;
    int32_t eosusbpipe;
    void *pvCommand;
    uint32_t u32Command;
    void *pvData;
    uint32_t u32Data;
    uint32_t *pu32Returned; // may be null
    bool blLockExchange;
    int32_t lTimeout; // reads only; 0 takes the pipe's
};
