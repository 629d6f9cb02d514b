// The echo-reply matcher on whatever an ICMP socket delivers: it reads
// only the message it is given and accepts only an echo reply of the
// sequence (and identifier) asked for.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "os_cossocketping.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *a_pu8Data, size_t a_sizetData)
{
    if (a_sizetData < 4) {
        return 0;
    }
    uint16_t u16Sequence;
    uint16_t u16Identifier;
    memcpy(&u16Sequence, a_pu8Data, 2);
    memcpy(&u16Identifier, a_pu8Data + 2, 2);
    std::vector<uint8_t> vu8Message(a_pu8Data + 4, a_pu8Data + a_sizetData);
    for (bool blCheckId : {false, true}) {
        bool blReply = OsSocketPingIsReply(vu8Message.data(), vu8Message.size(), u16Sequence, u16Identifier, blCheckId);
        uint16_t u16Got = 0;
        if (blReply) {
            memcpy(&u16Got, vu8Message.data() + 6, 2);
        }
        if (blReply && (vu8Message[0] != 0 || u16Got != u16Sequence)) {
            abort();
        }
    }
    return 0;
}
