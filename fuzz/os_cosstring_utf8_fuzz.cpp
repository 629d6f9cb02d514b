// UTF-8 length: a valid text needs one unit per lead byte and one more per
// four-byte sequence, and widens and narrows back to itself; an invalid one
// counts 0 and cannot come back unchanged.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "os_cosstring.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *a_pu8Data, size_t a_sizetData)
{
    std::string szText = std::string(reinterpret_cast<const char *>(a_pu8Data), a_sizetData).c_str();
    size_t sizetUnits = StrUtf8WideLength(szText.c_str());

    size_t sizetLeads = 0;
    for (unsigned char u8 : szText) {
        sizetLeads += (u8 & 0xC0) != 0x80 ? 1 : 0;
        sizetLeads += u8 >= 0xF0 ? 1 : 0;
    }
    std::vector<char16_t> awchWide(2 * szText.size() + 1);
    int lWide = SWcsPrintf(awchWide.data(), awchWide.size(), u"%S", szText.c_str());
    std::vector<char> achBack(4 * szText.size() + 1);
    SWcsToUtf8(achBack.data(), achBack.size(), awchWide.data());
    bool blSame = szText == achBack.data();

    if (sizetUnits != 0 || szText.empty()) {
        if (sizetUnits != sizetLeads || lWide != static_cast<int>(sizetUnits) || !blSame) {
            abort();
        }
    } else if (blSame) {
        abort();
    }
    return 0;
}
