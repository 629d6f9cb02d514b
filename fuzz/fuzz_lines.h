// Cuts fuzz input into the lines a tool's reader hands out: each at most
// a_sizetLineSize - 1 bytes with its line feed, terminated; longer lines
// are dropped, as the reader drops them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

template <typename FnLine>
void FuzzForEachLine(const uint8_t *a_pu8Data, size_t a_sizetData, size_t a_sizetLineSize, FnLine a_fnLine)
{
    size_t sizetAt = 0;
    while (sizetAt < a_sizetData) {
        size_t sizetEnd = sizetAt;
        while (sizetEnd < a_sizetData && a_pu8Data[sizetEnd] != '\n') {
            ++sizetEnd;
        }
        std::string szLine(reinterpret_cast<const char *>(a_pu8Data) + sizetAt, sizetEnd - sizetAt);
        szLine += '\n';
        sizetAt = sizetEnd + 1;
        if (szLine.size() < a_sizetLineSize) {
            a_fnLine(szLine.c_str());
        }
    }
}

// Cuts fuzz input into two texts: the first up to the first zero byte, the
// second after it up to the next (the whole input twice when it has none).
inline void FuzzTwoTexts(const uint8_t *a_pu8Data, size_t a_sizetData, std::string *a_pszFirst,
                         std::string *a_pszSecond)
{
    std::string szData(reinterpret_cast<const char *>(a_pu8Data), a_sizetData);
    size_t sizetSplit = szData.find('\0');
    *a_pszFirst = szData.substr(0, sizetSplit);
    *a_pszSecond = sizetSplit == std::string::npos ? szData : szData.substr(sizetSplit + 1);
    *a_pszSecond = a_pszSecond->substr(0, a_pszSecond->find('\0'));
}
