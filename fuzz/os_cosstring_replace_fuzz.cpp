// In-place replacement in a buffer of exactly its size, against a plain
// string model. Input: size byte, flags byte, then search, replacement and
// text separated by zero bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "os_cosstring.h"

namespace {

// The model: left to right, the search goes on behind each replacement, and
// a replacement that would not fit stops the run with what was done kept.
EOSSTS Model(std::string *a_pszText, size_t a_sizetSize, const std::string &a_szSearch, const std::string &a_szReplace,
             bool a_blAll)
{
    if (a_szSearch.empty()) {
        return OS_STS_FAIL;
    }
    if (a_pszText->size() >= a_sizetSize) {
        return OS_STS_FAIL;
    }
    bool blFound = false;
    for (size_t sizetFrom = 0;;) {
        size_t sizetAt = a_pszText->find(a_szSearch, sizetFrom);
        if (sizetAt == std::string::npos) {
            break;
        }
        if (a_pszText->size() - a_szSearch.size() + a_szReplace.size() >= a_sizetSize) {
            return OS_STS_FAIL;
        }
        a_pszText->replace(sizetAt, a_szSearch.size(), a_szReplace);
        sizetFrom = sizetAt + a_szReplace.size();
        blFound = true;
        if (!a_blAll) {
            break;
        }
    }
    return blFound ? OS_STS_SUCCESS : OS_STS_NOTFOUND;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *a_pu8Data, size_t a_sizetData)
{
    if (a_sizetData < 2 || a_sizetData > 2048) {
        return 0;
    }
    size_t sizetSize = a_pu8Data[0] + 1;
    bool blAll = (a_pu8Data[1] & 1) != 0;
    std::string szRest(reinterpret_cast<const char *>(a_pu8Data) + 2, a_sizetData - 2);
    std::vector<std::string> aszParts;
    for (size_t sizetAt = 0; aszParts.size() < 3;) {
        size_t sizetEnd = szRest.find('\0', sizetAt);
        aszParts.push_back(
            szRest.substr(sizetAt, sizetEnd == std::string::npos ? std::string::npos : sizetEnd - sizetAt));
        if (sizetEnd == std::string::npos) {
            break;
        }
        sizetAt = sizetEnd + 1;
    }
    aszParts.resize(3);
    const std::string &szSearch = aszParts[0];
    const std::string &szReplace = aszParts[1];
    std::string szModel = aszParts[2].substr(0, sizetSize - 1);

    std::vector<char> achText(sizetSize, '\0');
    memcpy(achText.data(), szModel.data(), szModel.size());
    EOSSTS eosstsModel = Model(&szModel, sizetSize, szSearch, szReplace, blAll);
    EOSSTS eossts = SStrReplace(achText.data(), sizetSize, szSearch.c_str(), szReplace.c_str(), blAll);
    if (eossts != eosstsModel || szModel != achText.data()) {
        abort();
    }
    return 0;
}
