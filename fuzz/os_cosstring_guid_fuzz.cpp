// GUID text: what parses prints back as the same text in lower case, and
// what does not leaves a zeroed record.
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "os_cosstring.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *a_pu8Data, size_t a_sizetData)
{
    if (a_sizetData == 0) {
        return 0;
    }
    bool blBraces = (a_pu8Data[0] & 1) != 0;
    std::string szText(reinterpret_cast<const char *>(a_pu8Data) + 1, a_sizetData - 1);
    szText = szText.c_str();
    OsGuid guid;
    memset(&guid, 0xa5, sizeof(guid));
    if (!StrToGuid(&guid, szText.c_str(), blBraces)) {
        const OsGuid guidZero{};
        if (memcmp(&guid, &guidZero, sizeof(guid)) != 0) {
            abort();
        }
        return 0;
    }
    char achBack[39];
    if (!GuidToStr(achBack, sizeof(achBack), &guid, blBraces)) {
        abort();
    }
    for (char &ch : szText) {
        ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
    }
    if (szText != achBack) {
        abort();
    }
    return 0;
}
