// The network pipes' frame header as a scanner sends it, and how the reads
// that follow take its payload: the first four bytes are the room of the
// first read (little-endian), the next sixteen the header, and each byte
// after that the room of a further read of the frame's surplus. A header
// reads back to the same bytes, is refused unless its length field is 16
// and its total at least that, and the reads take exactly its payload.
#include <cstdint>
#include <cstring>

#include "fuzz_guard.h"
#include "usb/session/os_cosusbnetframe.h"

namespace {

uint32_t Room(const uint8_t *a_pu8)
{
    return static_cast<uint32_t>(a_pu8[0]) | static_cast<uint32_t>(a_pu8[1]) << 8 |
           static_cast<uint32_t>(a_pu8[2]) << 16 | static_cast<uint32_t>(a_pu8[3]) << 24;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *a_pu8Data, size_t a_sizetData)
{
    if (a_sizetData < 4 + OS_USBNETHEADER_SIZE) {
        return 0;
    }
    const uint8_t *pu8Header = a_pu8Data + 4;
    OsUsbNetHeader osusbnetheader = OsUsbNetHeaderRead(pu8Header);
    uint8_t au8Again[OS_USBNETHEADER_SIZE];
    OsUsbNetHeaderWrite(osusbnetheader, au8Again);
    FuzzCheck(memcmp(au8Again, pu8Header, OS_USBNETHEADER_SIZE) == 0);

    uint64_t u64Payload = UINT64_MAX;
    bool blTaken = OsUsbNetHeaderPayload(osusbnetheader, &u64Payload);
    bool blSound = osusbnetheader.u16HeaderLength == OS_USBNETHEADER_SIZE &&
                   osusbnetheader.u32TotalLength >= OS_USBNETHEADER_SIZE;
    FuzzCheck(blTaken == blSound);
    if (!blTaken) {
        FuzzCheck(u64Payload == UINT64_MAX);
        return 0;
    }
    FuzzCheck(u64Payload == osusbnetheader.u32TotalLength - uint64_t{OS_USBNETHEADER_SIZE});

    OsUsbNetTake take = OsUsbNetFrameTake(u64Payload, Room(a_pu8Data));
    uint64_t u64Taken = take.u32Take;
    FuzzCheck(take.u32Take <= Room(a_pu8Data));
    FuzzCheck(u64Taken + take.u32Surplus == u64Payload);
    for (size_t i = 4 + OS_USBNETHEADER_SIZE; i < a_sizetData && take.u32Surplus > 0; ++i) {
        uint32_t u32Pending = take.u32Surplus;
        take = OsUsbNetFrameTake(u32Pending, a_pu8Data[i]);
        FuzzCheck(take.u32Take <= a_pu8Data[i]);
        FuzzCheck(take.u32Take + uint64_t{take.u32Surplus} == u32Pending);
        u64Taken += take.u32Take;
    }
    FuzzCheck(u64Taken + take.u32Surplus == u64Payload);
    return 0;
}
