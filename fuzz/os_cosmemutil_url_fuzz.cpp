// Percent-decoding of any text, and the round trip of any bytes through the
// encoder.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "os_cosmemutil.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *a_pu8Data, size_t a_sizetData)
{
    const char *pszText = reinterpret_cast<const char *>(a_pu8Data);
    // The decode target is one byte longer than the input. The check below requires the decoded
    // length to be no more than the input's, with a zero byte right after it.
    std::vector<char> achDecoded(a_sizetData + 1);
    size_t sizetDecoded = 0;
    if (OsMemUrlDecode(achDecoded.data(), achDecoded.size(), &sizetDecoded, pszText, a_sizetData) !=
            OS_STS_SUCCESS ||
        sizetDecoded > a_sizetData || achDecoded[sizetDecoded] != '\0') {
        abort();
    }

    // Percent-encoding turns each byte into at most three characters, so 3n + 1 holds any input
    // plus a terminator.
    std::vector<char> achEncoded(3 * a_sizetData + 1);
    size_t sizetEncoded = 0;
    if (OsMemUrlEncode(achEncoded.data(), achEncoded.size(), &sizetEncoded, a_pu8Data, a_sizetData) !=
        OS_STS_SUCCESS) {
        abort();
    }
    std::vector<char> achBack(sizetEncoded + 1);
    size_t sizetBack = 0;
    // The encoded text must decode to exactly the original bytes and length, zero bytes included.
    if (OsMemUrlDecode(achBack.data(), achBack.size(), &sizetBack, achEncoded.data(), sizetEncoded) !=
            OS_STS_SUCCESS ||
        sizetBack != a_sizetData || memcmp(achBack.data(), a_pu8Data, a_sizetData) != 0) {
        abort();
    }
    return 0;
}
