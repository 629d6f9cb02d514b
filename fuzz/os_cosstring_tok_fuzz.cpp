// Token splitting, 8-bit and wide: the tokens are exactly the runs of
// non-delimiters, in order. The first byte says how many of the following
// bytes are delimiters.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "os_cosstring.h"

namespace {

// Runs is the reference model: each longest stretch of characters not in the delimiter set is one
// token, in order, and the empty stretches between neighbouring delimiters or at either end are
// dropped, so "a,,b," with delimiter "," gives {"a", "b"}.
template <typename T>
std::vector<std::basic_string<T>> Runs(const std::basic_string<T> &a_szText, const std::basic_string<T> &a_szDelimiters)
{
    std::vector<std::basic_string<T>> aszRuns;
    std::basic_string<T> szRun;
    for (T ch : a_szText) {
        if (a_szDelimiters.find(ch) != std::basic_string<T>::npos) {
            if (!szRun.empty()) {
                aszRuns.push_back(szRun);
            }
            szRun.clear();
        } else {
            szRun += ch;
        }
    }
    // The last run has no delimiter behind it, so without this push it would be lost.
    if (!szRun.empty()) {
        aszRuns.push_back(szRun);
    }
    return aszRuns;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *a_pu8Data, size_t a_sizetData)
{
    if (a_sizetData == 0) {
        return 0;
    }
    // At most seven delimiters; with none, a non-empty text is one token.
    size_t sizetDelimiters = a_pu8Data[0] % 8;
    if (sizetDelimiters >= a_sizetData) {
        return 0;
    }
    const char *pch = reinterpret_cast<const char *>(a_pu8Data) + 1;
    // Both are cut at their first zero byte, so neither holds a zero that would end the C strings
    // SStrTok sees sooner than the model.
    std::string szDelimiters = std::string(pch, sizetDelimiters).c_str();
    std::string szText = std::string(pch + sizetDelimiters, a_sizetData - 1 - sizetDelimiters).c_str();

    // SStrTok writes into the text, so it works on its own terminated copy.
    std::vector<char> achText(szText.begin(), szText.end());
    achText.push_back('\0');
    std::vector<std::string> aszTokens;
    // The first call takes the buffer; later calls pass nullptr and go on from the context.
    char *pszContext = nullptr;
    for (char *psz = SStrTok(achText.data(), szDelimiters.c_str(), &pszContext); psz != nullptr;
         psz = SStrTok(nullptr, szDelimiters.c_str(), &pszContext)) {
        aszTokens.emplace_back(psz);
    }
    if (aszTokens != Runs(szText, szDelimiters)) {
        abort();
    }

    // Each delimiter byte becomes one wide unit.
    std::u16string wszDelimiters(szDelimiters.begin(), szDelimiters.end());
    std::u16string wszText;
    // Byte pairs are read little-endian, so 0x41 0x00 gives u'A'; an odd trailing byte is dropped.
    for (size_t sizetAt = 0; sizetAt + 1 < szText.size(); sizetAt += 2) {
        char16_t wch = static_cast<char16_t>(static_cast<uint8_t>(szText[sizetAt]) |
                                             static_cast<uint8_t>(szText[sizetAt + 1]) << 8);
        // A zero unit would end the wide text early for SWcsTok but not for the model, so it
        // becomes '.'.
        wszText += wch != 0 ? wch : u'.';
    }
    std::vector<char16_t> awchText(wszText.begin(), wszText.end());
    awchText.push_back(u'\0');
    std::vector<std::u16string> awszTokens;
    char16_t *pwszContext = nullptr;
    for (char16_t *pwsz = SWcsTok(awchText.data(), wszDelimiters.c_str(), &pwszContext); pwsz != nullptr;
         pwsz = SWcsTok(nullptr, wszDelimiters.c_str(), &pwszContext)) {
        awszTokens.emplace_back(pwsz);
    }
    if (awszTokens != Runs(wszText, wszDelimiters)) {
        abort();
    }
    return 0;
}
