// Unpacking of any packed string list, and packing of any buffer that may or
// may not hold a terminated list, in buffers of their exact size.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "os_cosmemutil.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *a_pu8Data, size_t a_sizetData)
{
    std::vector<char> achPacked(a_pu8Data, a_pu8Data + a_sizetData);
    achPacked.push_back('\0');
    size_t sizetPacked = OsMemMultiStringUnpack(achPacked.data());
    if (sizetPacked != strnlen(reinterpret_cast<const char *>(a_pu8Data), a_sizetData)) {
        abort();
    }

    std::vector<char> achList(a_pu8Data, a_pu8Data + a_sizetData);
    if (OsMemMultiStringPack(achList.data(), achList.size()) != OS_STS_SUCCESS) {
        return 0;
    }
    // A packed list unpacks to the bytes it was made of, up to its double zero.
    size_t sizetList = OsMemMultiStringUnpack(achList.data());
    if (sizetList < 2 || memcmp(achList.data(), a_pu8Data, sizetList) != 0 || a_pu8Data[sizetList - 1] != 0 ||
        a_pu8Data[sizetList - 2] != 0) {
        abort();
    }
    return 0;
}
