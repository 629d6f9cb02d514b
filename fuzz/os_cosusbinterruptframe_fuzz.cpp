// The network interrupt pipe's frame reader on a stream a scanner sent,
// delivered in reads of a size the input chooses: the first byte is the
// client's buffer size, the second the largest read, the rest the stream.
// The buffer is never written past its size, the count never exceeds it,
// and a frame read whole consumed exactly its header and payload.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "usb/session/os_cosusbthreads.h"

namespace {

constexpr uint32_t kHeaderSize = 16;

void Check(bool a_bl)
{
    if (!a_bl) {
        abort();
    }
}

struct Stream {
    const uint8_t *pu8;
    size_t sizetLeft;
    size_t sizetUsed;
    uint32_t u32Largest;
};

EOSSTS StreamRead(void *a_pvSource, void *a_pvBuffer, uint32_t a_u32Size, uint32_t *a_pu32Read)
{
    auto *pstream = static_cast<Stream *>(a_pvSource);
    size_t sizetTake = std::min<size_t>({a_u32Size, pstream->u32Largest, pstream->sizetLeft});
    std::copy_n(pstream->pu8, sizetTake, static_cast<uint8_t *>(a_pvBuffer));
    pstream->pu8 += sizetTake;
    pstream->sizetLeft -= sizetTake;
    pstream->sizetUsed += sizetTake;
    *a_pu32Read = static_cast<uint32_t>(sizetTake);
    return OS_STS_SUCCESS;
}

uint32_t Word(const uint8_t *a_pu8, size_t a_sizetBytes)
{
    uint32_t u32 = 0;
    for (size_t i = 0; i < a_sizetBytes; ++i) {
        u32 |= static_cast<uint32_t>(a_pu8[i]) << (8 * i);
    }
    return u32;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *a_pu8Data, size_t a_sizetData)
{
    if (a_sizetData < 2) {
        return 0;
    }
    std::vector<uint8_t> vu8Buffer(a_pu8Data[0]);
    Stream stream{a_pu8Data + 2, a_sizetData - 2, 0, static_cast<uint32_t>(a_pu8Data[1]) + 1};
    uint32_t u32Returned = UINT32_MAX;
    EOSSTS eossts = OsUsbReadInterruptFrame(StreamRead, &stream, vu8Buffer.empty() ? nullptr : vu8Buffer.data(),
                                            static_cast<uint32_t>(vu8Buffer.size()), &u32Returned);
    Check(u32Returned <= vu8Buffer.size());
    if (eossts != OS_STS_SUCCESS) {
        return 0;
    }
    const uint8_t *pu8Header = a_pu8Data + 2;
    uint32_t u32Payload = Word(pu8Header, 4) - Word(pu8Header + 6, 2);
    Check(stream.sizetUsed == kHeaderSize + u32Payload);
    Check(u32Returned == std::min<uint32_t>(u32Payload, static_cast<uint32_t>(vu8Buffer.size())));
    Check(std::equal(vu8Buffer.begin(), vu8Buffer.begin() + u32Returned, pu8Header + kHeaderSize));
    return 0;
}
