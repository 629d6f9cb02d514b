// Version texts: whatever parses prints and parses back to the same fields,
// and reformatting in place into any size stays inside the buffer.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "os_cosstring.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *a_pu8Data, size_t a_sizetData)
{
    if (a_sizetData == 0) {
        return 0;
    }
    std::string szText(reinterpret_cast<const char *>(a_pu8Data) + 1, a_sizetData - 1);
    szText = szText.c_str();
    int32_t alField[4];
    EOSSTS eossts = StrToVersion(szText.c_str(), &alField[0], &alField[1], &alField[2], &alField[3]);
    if (eossts != OS_STS_SUCCESS && eossts != OS_STS_BADARG) {
        abort();
    }
    if (eossts == OS_STS_SUCCESS) {
        for (bool blDotted : {true, false}) {
            char achText[64];
            if (VersionToStr(achText, sizeof(achText), blDotted, alField[0], alField[1], alField[2], alField[3]) !=
                OS_STS_SUCCESS) {
                abort();
            }
            int32_t alBack[4];
            bool blPackedAmbiguous = !blDotted && strlen(achText) != 8;
            if (StrToVersion(achText, &alBack[0], &alBack[1], &alBack[2], &alBack[3]) != OS_STS_SUCCESS ||
                (!blPackedAmbiguous && memcmp(alBack, alField, sizeof(alField)) != 0)) {
                abort();
            }
        }
    }
    // In place when the text fits, as the resource reader does, else from
    // the text into a buffer of exactly that size.
    size_t sizetDst = a_pu8Data[0] % 40 + 1;
    std::vector<char> achDst(sizetDst, '#');
    bool blInPlace = szText.size() < sizetDst;
    if (blInPlace) {
        memcpy(achDst.data(), szText.c_str(), szText.size() + 1);
    }
    StrVersionFormat(achDst.data(), sizetDst, blInPlace ? achDst.data() : szText.c_str(), (a_pu8Data[0] & 0x80) != 0);
    if (memchr(achDst.data(), '\0', sizetDst) == nullptr) {
        abort();
    }
    return 0;
}
