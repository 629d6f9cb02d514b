// Text converters. The first byte picks a code page of the language table
// (or UTF-8) and a target size; the rest is the text. A conversion counts
// what it converts, fails only for a target one unit short, stays
// terminated within its size, and valid UTF-8 comes back from UTF-16 as it
// went.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "codepage.h"
#include "os_coslocale.h"
#include "os_cosstring.h"

namespace {

const uint32_t s_au32codepages[] = {OS_PLAT_CP_UTF8, 874, 932, 936, 949, 950, 1250, 1251,
                                    1252, 1253, 1254, 1255, 1256, 1257, 1258};

void Check(bool a_bl)
{
    if (!a_bl) {
        abort();
    }
}

std::u16string ToWide(uint32_t a_u32CodePage, const std::string &a_str)
{
    int32_t lCount = static_cast<int32_t>(a_str.size());
    size_t sizetNeed = OsPlatMultiByteToWideChar(a_u32CodePage, a_str.data(), lCount, nullptr, 0);
    Check(sizetNeed > 0);
    std::u16string wstr(sizetNeed, u'\0');
    // A size of 0 only counts, so "one short" needs two units or more.
    Check(sizetNeed == 1 || OsPlatMultiByteToWideChar(a_u32CodePage, a_str.data(), lCount, wstr.data(), sizetNeed - 1) == 0);
    Check(OsPlatMultiByteToWideChar(a_u32CodePage, a_str.data(), lCount, wstr.data(), sizetNeed) == sizetNeed);
    return wstr;
}

std::string ToNarrow(uint32_t a_u32CodePage, const std::u16string &a_wstr)
{
    int32_t lCount = static_cast<int32_t>(a_wstr.size());
    size_t sizetNeed = OsPlatWideCharToMultiByte(a_u32CodePage, a_wstr.data(), lCount, nullptr, 0);
    Check(sizetNeed > 0);
    std::string str(sizetNeed, '\0');
    Check(sizetNeed == 1 || OsPlatWideCharToMultiByte(a_u32CodePage, a_wstr.data(), lCount, str.data(), sizetNeed - 1) == 0);
    Check(OsPlatWideCharToMultiByte(a_u32CodePage, a_wstr.data(), lCount, str.data(), sizetNeed) == sizetNeed);
    return str;
}

bool HasLoneSurrogate(const std::u16string &a_wstr)
{
    for (size_t sizetAt = 0; sizetAt < a_wstr.size(); ++sizetAt) {
        char16_t wch = a_wstr[sizetAt];
        if (wch >= 0xD800 && wch <= 0xDBFF && sizetAt + 1 < a_wstr.size() && a_wstr[sizetAt + 1] >= 0xDC00 &&
            a_wstr[sizetAt + 1] <= 0xDFFF) {
            ++sizetAt;
        } else if (wch >= 0xD800 && wch <= 0xDFFF) {
            return true;
        }
    }
    return false;
}

template <typename T> void CheckTerminated(const std::vector<T> &a_a, int32_t a_lDone)
{
    Check(a_lDone >= 0 && static_cast<size_t>(a_lDone) < a_a.size());
    for (size_t sizetAt = a_lDone > 0 ? static_cast<size_t>(a_lDone) - 1 : 0; sizetAt < a_a.size(); ++sizetAt) {
        Check(a_a[sizetAt] == 0);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *a_pu8Data, size_t a_sizetData)
{
    if (a_sizetData < 2) {
        return 0;
    }
    uint32_t u32CodePage = s_au32codepages[a_pu8Data[0] % (sizeof(s_au32codepages) / sizeof(s_au32codepages[0]))];
    size_t sizetTarget = 2 + a_pu8Data[0] / 16;
    std::string str(reinterpret_cast<const char *>(a_pu8Data + 1), a_sizetData - 1);

    std::u16string wstr = ToWide(u32CodePage, str);
    std::string strBack = ToNarrow(u32CodePage, wstr);
    if (u32CodePage == OS_PLAT_CP_UTF8) {
        Check(!HasLoneSurrogate(wstr));
        Check(ToWide(OS_PLAT_CP_UTF8, strBack) == wstr);
        std::string strText = str.c_str();
        if (!strText.empty() && StrUtf8WideLength(strText.c_str()) != 0) {
            Check(ToNarrow(OS_PLAT_CP_UTF8, ToWide(OS_PLAT_CP_UTF8, strText)) == strText);
        }
    }

    // The same bytes read as UTF-16 units, through the converter's calls.
    std::u16string wstrUnits(str.size() / 2, u'\0');
    for (size_t sizetAt = 0; sizetAt < wstrUnits.size(); ++sizetAt) {
        wstrUnits[sizetAt] = static_cast<char16_t>(a_pu8Data[1 + 2 * sizetAt] | (a_pu8Data[2 + 2 * sizetAt] << 8));
    }
    wstrUnits = wstrUnits.c_str();
    std::vector<char> achUtf8(sizetTarget);
    int32_t lUtf8 = COsLocale::CopyUtf8FromUnicode(achUtf8.data(), achUtf8.size(), wstrUnits.c_str(), -1);
    CheckTerminated(achUtf8, lUtf8);
    int32_t lLength = COsLocale::GetUtf8LengthFromUnicode(wstrUnits.c_str(), -1);
    Check(lUtf8 == 0 || lUtf8 == lLength + 1);
    std::vector<char16_t> awchWide(sizetTarget);
    int32_t lWide = COsLocale::CopyStringFromUtf8(awchWide.data(), awchWide.size(), str.c_str());
    CheckTerminated(awchWide, lWide);
    return 0;
}
