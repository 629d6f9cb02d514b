// Wildcard matching against a plain table-driven matcher. The input is the
// pattern, a zero byte, then the text.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "os_cosstring.h"

namespace {

bool Matches(const std::string &a_szPattern, const std::string &a_szText)
{
    size_t sizetP = a_szPattern.size();
    size_t sizetT = a_szText.size();
    // abl[p][t]: the first p pattern characters match the first t text characters.
    std::vector<std::vector<bool>> abl(sizetP + 1, std::vector<bool>(sizetT + 1, false));
    abl[0][0] = true;
    for (size_t p = 1; p <= sizetP; ++p) {
        char chP = a_szPattern[p - 1];
        for (size_t t = 0; t <= sizetT; ++t) {
            if (chP == '*') {
                abl[p][t] = abl[p - 1][t] || (t > 0 && abl[p][t - 1]);
            } else if (t > 0) {
                abl[p][t] = abl[p - 1][t - 1] && (chP == '?' || chP == a_szText[t - 1]);
            }
        }
    }
    return abl[sizetP][sizetT];
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *a_pu8Data, size_t a_sizetData)
{
    if (a_sizetData > 4096) {
        return 0;
    }
    std::string szInput(reinterpret_cast<const char *>(a_pu8Data), a_sizetData);
    size_t sizetSplit = szInput.find('\0');
    std::string szPattern = szInput.substr(0, sizetSplit);
    std::string szText = sizetSplit == std::string::npos ? "" : std::string(szInput.c_str() + sizetSplit + 1);
    if ((StrWildcardMatch(szPattern.c_str(), szText.c_str()) == 0) != Matches(szPattern, szText)) {
        abort();
    }
    return 0;
}
