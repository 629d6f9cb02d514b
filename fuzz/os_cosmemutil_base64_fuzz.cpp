// Base64 decoding of any text into destinations of every size, and the
// round trip of any bytes through both alphabets.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "os_cosmemutil.h"

namespace {

void CheckRoundTrip(const uint8_t *a_pu8Data, size_t a_sizetData, uint8_t a_blUrlSafe)
{
    std::vector<char> achText((a_sizetData + 2) / 3 * 4 + 1);
    size_t sizetText = 0;
    if (OsMemBase64Encode(achText.data(), achText.size(), &sizetText, a_pu8Data, a_sizetData, a_blUrlSafe) !=
        OS_STS_SUCCESS) {
        abort();
    }
    std::vector<uint8_t> au8Back(a_sizetData + 1);
    size_t sizetBack = 0;
    if (OsMemBase64Decode(au8Back.data(), au8Back.size(), &sizetBack, achText.data(), sizetText) !=
            OS_STS_SUCCESS ||
        sizetBack != a_sizetData || memcmp(au8Back.data(), a_pu8Data, a_sizetData) != 0) {
        abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *a_pu8Data, size_t a_sizetData)
{
    if (a_sizetData == 0) {
        return 0;
    }
    // The first byte picks the destination size; the rest is the text, in a
    // buffer of its exact size so that any over-read shows.
    size_t sizetDst = a_pu8Data[0] + 1u;
    std::vector<char> achText(a_pu8Data + 1, a_pu8Data + a_sizetData);
    std::vector<uint8_t> au8Dst(sizetDst);
    size_t sizetLength = 0;
    OsMemBase64Decode(au8Dst.data(), au8Dst.size(), &sizetLength, achText.data(), achText.size());
    if (sizetLength > sizetDst) {
        abort();
    }
    CheckRoundTrip(a_pu8Data, a_sizetData, a_pu8Data[0] & 1);
    return 0;
}
