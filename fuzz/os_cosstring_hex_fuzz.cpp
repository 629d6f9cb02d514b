// Hexadecimal and decimal text: the hex readers against the C library on
// runs short enough not to overflow, and numbers through text and back.
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "os_cosstring.h"

namespace {

void CheckHex(const std::string &a_szText)
{
    const char *psz = a_szText.c_str();
    // The prefix test reads psz[1] only after psz[0] is '0', so it never passes the terminator;
    // the digit run is then counted from after any "0x" or "0X".
    size_t sizetPrefix = (psz[0] == '0' && (psz[1] == 'x' || psz[1] == 'X')) ? 2 : 0;
    size_t sizetDigits = 0;
    while (isxdigit(static_cast<unsigned char>(psz[sizetPrefix + sizetDigits]))) {
        ++sizetDigits;
    }
    uint64_t u64 = StrHexToU64(psz);
    // The three readers must agree: the 32-bit and pointer results are the 64-bit result truncated
    // to their width.
    if (StrHexToU32(psz) != static_cast<uint32_t>(u64) ||
        reinterpret_cast<uintptr_t>(StrHexToPtr(psz)) != static_cast<uintptr_t>(u64)) {
        abort();
    }
    std::string szDigits(psz + sizetPrefix, sizetDigits);
    // Only runs of at most 16 digits fit in 64 bits, so only those are compared with strtoull; an
    // empty run must read as 0.
    if (sizetDigits <= 16 && u64 != (sizetDigits == 0 ? 0 : strtoull(szDigits.c_str(), nullptr, 16))) {
        abort();
    }
    // The count is 0 to 9 and the expected value takes that many digits after the prefix; nine
    // digits overflow 32 bits, so the low 32 are kept, e.g. "123456789" expects 0x23456789.
    size_t sizetCount = a_szText.size() % 10;
    std::string szCounted = szDigits.substr(0, sizetCount);
    if (StrHexToU32N(psz, sizetCount) !=
        static_cast<uint32_t>(szCounted.empty() ? 0 : strtoull(szCounted.c_str(), nullptr, 16))) {
        abort();
    }
    // An empty text counts as all digits, since the flag starts true.
    bool blDigits = true;
    for (char ch : a_szText) {
        blDigits = blDigits && ch >= '0' && ch <= '9';
    }
    if (StrIsDigits(psz) != blDigits) {
        abort();
    }
}

void CheckNumber(const uint8_t *a_pu8Data, size_t a_sizetData)
{
    int64_t s64Value = 0;
    memcpy(&s64Value, a_pu8Data, a_sizetData < 8 ? a_sizetData : 8);
    // The remainder 0 to 34 plus 2 gives a radix from 2 to 36.
    int lRadix = 2 + static_cast<int>(static_cast<uint64_t>(s64Value) % 35);
    // Room for 64 binary digits, a sign and the terminator.
    char achText[80];
    SStrFromNum64(s64Value, achText, sizeof(achText), lRadix);
    // Radix 10 must read back as the signed value, every other radix as the unsigned bit pattern.
    if (lRadix == 10 ? strtoll(achText, nullptr, 10) != s64Value
                     : strtoull(achText, nullptr, lRadix) != static_cast<uint64_t>(s64Value)) {
        abort();
    }
    SStrFromNum(static_cast<int32_t>(s64Value), achText, sizeof(achText), lRadix);
    if (lRadix == 10 ? strtoll(achText, nullptr, 10) != static_cast<int32_t>(s64Value)
                     : strtoull(achText, nullptr, lRadix) != static_cast<uint32_t>(s64Value)) {
        abort();
    }
    // The buffer holds 1 to 70 bytes and is prefilled with '#', so a missing terminator shows: the
    // text may be cut but must end inside the buffer.
    size_t sizetSmall = static_cast<size_t>(a_sizetData % 70) + 1;
    std::string szSmall(sizetSmall, '#');
    SStrFromNum64(s64Value, szSmall.data(), sizetSmall, lRadix);
    if (strlen(szSmall.c_str()) >= sizetSmall) {
        abort();
    }
    char achPtr[17];
    void *pv = reinterpret_cast<void *>(static_cast<uintptr_t>(s64Value));
    // A pointer must print as exactly 16 hex characters and read back to the same pointer.
    if (PtrToStr(pv, achPtr, sizeof(achPtr)) != 16 || StrHexToPtr(achPtr) != pv) {
        abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *a_pu8Data, size_t a_sizetData)
{
    std::string szText(reinterpret_cast<const char *>(a_pu8Data), a_sizetData);
    // Passing c_str cuts the text at its first zero byte.
    CheckHex(szText.c_str());
    CheckNumber(a_pu8Data, a_sizetData);
    return 0;
}
