/*
 * Converts between byte code pages and UTF-16 held in char16_t. Both entry points check their
 * arguments and work out the source length. They then run either a built-in UTF-8 codec or a fresh
 * iconv descriptor for "CP" plus the code page number. Each path builds the whole result in a
 * std::basic_string, and Deliver then either reports its size or copies it into the caller's
 * buffer. Ill-formed input is replaced rather than refused. Failures come only from arguments, a
 * code page that cannot be opened, an iconv error other than bad input, or a short target, and
 * each returns 0 with the last error set.
 */
#include "codepage.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iconv.h>
#include <string>

#include "lasterror.h"

namespace {

constexpr char16_t OS_CHAR_REPLACEMENT = 0xFFFD;

#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
constexpr const char *OS_ICONV_UTF16 = "UTF-16LE"; // plain "UTF-16" would write a byte-order mark
#else
constexpr const char *OS_ICONV_UTF16 = "UTF-16BE";
#endif

// Records the errno value as the last error and returns 0, the failure answer of both conversions.
size_t Fail(int a_lErrno)
{
    OsPlatSetLastError(static_cast<uint32_t>(a_lErrno));
    return 0;
}

// The source's extent in its units; 0 for a count the calls refuse.
template <typename T> size_t SourceLength(const T *a_pSrc, int32_t a_lCount)
{
    // -1 counts the terminator too, so it is converted and delivered. Example: "ab" gives 3. Zero
    // or any other negative count yields 0, which both callers refuse.
    if (a_lCount == -1) {
        return std::char_traits<T>::length(a_pSrc) + 1;
    }
    return a_lCount > 0 ? static_cast<size_t>(a_lCount) : 0;
}

// Hands the converted text over with the system's size rules.
template <typename T> size_t Deliver(const std::basic_string<T> &a_str, T *a_pDst, size_t a_sizetDst)
{
    // A zero size only measures: the full converted length is returned and nothing is written.
    if (a_sizetDst == 0) {
        return a_str.size();
    }
    // Checked before anything is copied, so a short target stays untouched. No terminator is
    // added; one appears only if the source range included it.
    if (a_str.size() > a_sizetDst) {
        return Fail(ERANGE);
    }
    memcpy(a_pDst, a_str.data(), a_str.size() * sizeof(T));
    return a_str.size();
}

void AppendCodePoint(std::u16string &a_wstr, uint32_t a_u32Cp)
{
    if (a_u32Cp < 0x10000) {
        a_wstr.push_back(static_cast<char16_t>(a_u32Cp));
        return;
    }
    // Code points above U+FFFF become a surrogate pair. Example: U+1F600 less 0x10000 is 0xF600;
    // its top ten bits, 0x3D, give D83D, and its low ten bits, 0x200, give DE00.
    a_u32Cp -= 0x10000;
    a_wstr.push_back(static_cast<char16_t>(0xD800 + (a_u32Cp >> 10)));
    a_wstr.push_back(static_cast<char16_t>(0xDC00 + (a_u32Cp & 0x3FF)));
}

// Length of the sequence a lead byte opens and the range its second byte
// must lie in (which excludes overlong forms, surrogates and values above
// U+10FFFF); 0 for a byte that opens nothing.
size_t Utf8Lead(uint8_t a_u8, uint8_t *a_pu8Low, uint8_t *a_pu8High)
{
    *a_pu8Low = 0x80;
    *a_pu8High = 0xBF;
    // C0 and C1 could only start overlong two-byte forms, so they open nothing.
    if (a_u8 >= 0xC2 && a_u8 <= 0xDF) {
        return 2;
    }
    // After E0 the second byte must be at least A0, which rules out overlong forms. After ED it
    // may be at most 9F, which excludes the surrogates D800 to DFFF. Likewise F0 needs 90 or above
    // and F4 at most 8F, which keeps results within U+10FFFF.
    if (a_u8 >= 0xE0 && a_u8 <= 0xEF) {
        *a_pu8Low = a_u8 == 0xE0 ? 0xA0 : 0x80;
        *a_pu8High = a_u8 == 0xED ? 0x9F : 0xBF;
        return 3;
    }
    if (a_u8 >= 0xF0 && a_u8 <= 0xF4) {
        *a_pu8Low = a_u8 == 0xF0 ? 0x90 : 0x80;
        *a_pu8High = a_u8 == 0xF4 ? 0x8F : 0xBF;
        return 4;
    }
    // Reached for continuation bytes 80 to BF and for F5 to FF.
    return 0;
}

// Each maximal part of an ill-formed sequence becomes one U+FFFD.
std::u16string Utf8ToUtf16(const uint8_t *a_pu8, size_t a_sizetLength)
{
    std::u16string wstr;
    // No sequence yields more units than it has bytes, so this reserve is enough.
    wstr.reserve(a_sizetLength);
    size_t sizetAt = 0;
    while (sizetAt < a_sizetLength) {
        uint8_t u8Lead = a_pu8[sizetAt];
        if (u8Lead < 0x80) {
            wstr.push_back(u8Lead);
            ++sizetAt;
            continue;
        }
        uint8_t u8Low;
        uint8_t u8High;
        size_t sizetNeed = Utf8Lead(u8Lead, &u8Low, &u8High);
        if (sizetNeed == 0) {
            wstr.push_back(OS_CHAR_REPLACEMENT);
            ++sizetAt;
            continue;
        }
        // Keeps the lead's payload bits: 0x1F for two bytes, 0x0F for three, 0x07 for four.
        uint32_t u32Cp = u8Lead & (0x7F >> sizetNeed);
        size_t sizetGot = 1;
        while (sizetGot < sizetNeed && sizetAt + sizetGot < a_sizetLength) {
            uint8_t u8 = a_pu8[sizetAt + sizetGot];
            if (u8 < u8Low || u8 > u8High) {
                break;
            }
            u32Cp = (u32Cp << 6) | (u8 & 0x3F);
            // Only the second byte has the narrowed range; later bytes take the full continuation
            // range.
            u8Low = 0x80;
            u8High = 0xBF;
            ++sizetGot;
        }
        // A sequence cut short yields one replacement for the lead and the continuations already
        // accepted. The byte that broke it is not consumed and is read again as a lead. Example:
        // E2 82 41 gives U+FFFD, then 'A'.
        if (sizetGot < sizetNeed) {
            wstr.push_back(OS_CHAR_REPLACEMENT);
        } else {
            AppendCodePoint(wstr, u32Cp);
        }
        sizetAt += sizetGot;
    }
    return wstr;
}

void AppendUtf8(std::string &a_str, uint32_t a_u32Cp)
{
    // Example: U+00E9 becomes C3 (0xC0 | 0xE9 >> 6) and A9 (0x80 | 0x29).
    if (a_u32Cp < 0x80) {
        a_str.push_back(static_cast<char>(a_u32Cp));
    } else if (a_u32Cp < 0x800) {
        a_str.push_back(static_cast<char>(0xC0 | (a_u32Cp >> 6)));
        a_str.push_back(static_cast<char>(0x80 | (a_u32Cp & 0x3F)));
    } else if (a_u32Cp < 0x10000) {
        a_str.push_back(static_cast<char>(0xE0 | (a_u32Cp >> 12)));
        a_str.push_back(static_cast<char>(0x80 | ((a_u32Cp >> 6) & 0x3F)));
        a_str.push_back(static_cast<char>(0x80 | (a_u32Cp & 0x3F)));
    } else {
        a_str.push_back(static_cast<char>(0xF0 | (a_u32Cp >> 18)));
        a_str.push_back(static_cast<char>(0x80 | ((a_u32Cp >> 12) & 0x3F)));
        a_str.push_back(static_cast<char>(0x80 | ((a_u32Cp >> 6) & 0x3F)));
        a_str.push_back(static_cast<char>(0x80 | (a_u32Cp & 0x3F)));
    }
}

bool IsHigh(char16_t a_wch)
{
    return a_wch >= 0xD800 && a_wch <= 0xDBFF;
}

bool IsLow(char16_t a_wch)
{
    return a_wch >= 0xDC00 && a_wch <= 0xDFFF;
}

std::string Utf16ToUtf8(const char16_t *a_pwch, size_t a_sizetLength)
{
    std::string str;
    // One unit gives at most three bytes; a pair uses two units for four bytes.
    str.reserve(a_sizetLength * 3);
    for (size_t sizetAt = 0; sizetAt < a_sizetLength; ++sizetAt) {
        char16_t wch = a_pwch[sizetAt];
        // Only a high unit followed directly by a low unit forms a pair. Example: D83D DE00 gives
        // 0x10000 + (0x3D << 10 | 0x200) = U+1F600.
        if (IsHigh(wch) && sizetAt + 1 < a_sizetLength && IsLow(a_pwch[sizetAt + 1])) {
            AppendUtf8(str, 0x10000 + ((static_cast<uint32_t>(wch - 0xD800) << 10) | (a_pwch[sizetAt + 1] - 0xDC00)));
            ++sizetAt;
        } else if (IsHigh(wch) || IsLow(wch)) {
            AppendUtf8(str, OS_CHAR_REPLACEMENT);
        } else {
            AppendUtf8(str, wch);
        }
    }
    return str;
}

// One iconv descriptor, closed by its owner's end.
class CIconv {
public:
    // iconv_open reports failure as (iconv_t)-1, which IsOpen checks; the destructor closes only
    // an open descriptor.
    CIconv(const char *a_szTo, const char *a_szFrom) : m_cd(iconv_open(a_szTo, a_szFrom)) {}
    ~CIconv()
    {
        if (IsOpen()) {
            iconv_close(m_cd);
        }
    }
    CIconv(const CIconv &) = delete;
    CIconv &operator=(const CIconv &) = delete;

    bool IsOpen() const { return m_cd != reinterpret_cast<iconv_t>(-1); }

    // Runs the whole input through, then flushes the shift state (CP1258
    // holds its last character back until then). a_pfnBad tells how many
    // input bytes a rejected character spans; it is replaced by '?' or
    // U+FFFD, and an incomplete character at the end likewise.
    template <typename T, typename F> bool Run(const char *a_pchIn, size_t a_sizetIn, std::basic_string<T> &a_out,
                                               F a_pfnBad)
    {
        // iconv's interface takes a non-const input pointer; the input is only read.
        char *pchIn = const_cast<char *>(a_pchIn);
        size_t sizetInLeft = a_sizetIn;
        while (sizetInLeft > 0) {
            int lErrno = Step(&pchIn, &sizetInLeft, a_out);
            if (lErrno == 0) {
                continue;
            }
            // EILSEQ is an invalid or unconvertible character and EINVAL an incomplete one at the
            // end; any other error ends the run.
            if (lErrno != EILSEQ && lErrno != EINVAL) {
                errno = lErrno;
                return false;
            }
            // An incomplete character takes all remaining input and so ends the loop; a rejected
            // one is skipped by the span a_pfnBad gives.
            size_t sizetSkip = lErrno == EINVAL ? sizetInLeft : a_pfnBad(pchIn, sizetInLeft);
            a_out.push_back(sizeof(T) == 1 ? T('?') : T(OS_CHAR_REPLACEMENT));
            pchIn += sizetSkip;
            sizetInLeft -= sizetSkip;
        }
        // Null input asks iconv to emit any held-back output and reset its shift state.
        int lErrno = Step(nullptr, nullptr, a_out);
        errno = lErrno;
        return lErrno == 0;
    }

private:
    // One call, repeated while the output chunk fills up; 0 or the errno.
    template <typename T> int Step(char **a_ppchIn, size_t *a_psizetIn, std::basic_string<T> &a_out)
    {
        // The output chunk lives on the stack. E2BIG only means it filled up, so what was produced
        // is appended and iconv is called again where it stopped.
        for (;;) {
            T aOut[256];
            char *pchOut = reinterpret_cast<char *>(aOut);
            size_t sizetOutLeft = sizeof(aOut);
            size_t sizetResult = iconv(m_cd, a_ppchIn, a_psizetIn, &pchOut, &sizetOutLeft);
            int lErrno = sizetResult == static_cast<size_t>(-1) ? errno : 0;
            // Output produced before an error is kept, including on EILSEQ.
            a_out.append(aOut, (sizeof(aOut) - sizetOutLeft) / sizeof(T));
            if (lErrno != E2BIG) {
                return lErrno;
            }
        }
    }

    iconv_t m_cd;
};

void CodePageName(uint32_t a_u32CodePage, char *a_szName, size_t a_sizetName)
{
    // Example: 1252 gives "CP1252".
    snprintf(a_szName, a_sizetName, "CP%u", a_u32CodePage);
}

} // namespace

size_t OsPlatMultiByteToWideChar(uint32_t a_u32CodePage, const char *a_szSrc, int32_t a_lCount, char16_t *a_wszDst,
                                 size_t a_sizetDst)
{
    // A null target is allowed only for a measuring call with size 0.
    if (a_szSrc == nullptr || (a_wszDst == nullptr && a_sizetDst != 0)) {
        return Fail(EINVAL);
    }
    // Argument checks come first, since measuring a null source would dereference it.
    size_t sizetSrc = SourceLength(a_szSrc, a_lCount);
    if (sizetSrc == 0) {
        return Fail(EINVAL);
    }
    if (a_u32CodePage == OS_PLAT_CP_UTF8) {
        return Deliver(Utf8ToUtf16(reinterpret_cast<const uint8_t *>(a_szSrc), sizetSrc), a_wszDst, a_sizetDst);
    }
    char szCodePage[16];
    CodePageName(a_u32CodePage, szCodePage, sizeof(szCodePage));
    CIconv iconvcd(OS_ICONV_UTF16, szCodePage);
    if (!iconvcd.IsOpen()) {
        return Fail(EINVAL);
    }
    std::u16string wstr;
    // A byte the code page rejects is skipped alone; the next one starts afresh.
    auto pfnBad = [](const char *, size_t) -> size_t { return 1; };
    // Run leaves errno set, and Fail turns it into the last error.
    if (!iconvcd.Run(a_szSrc, sizetSrc, wstr, pfnBad)) {
        return Fail(errno);
    }
    return Deliver(wstr, a_wszDst, a_sizetDst);
}

size_t OsPlatWideCharToMultiByte(uint32_t a_u32CodePage, const char16_t *a_wszSrc, int32_t a_lCount, char *a_szDst,
                                 size_t a_sizetDst)
{
    if (a_wszSrc == nullptr || (a_szDst == nullptr && a_sizetDst != 0)) {
        return Fail(EINVAL);
    }
    size_t sizetSrc = SourceLength(a_wszSrc, a_lCount);
    if (sizetSrc == 0) {
        return Fail(EINVAL);
    }
    if (a_u32CodePage == OS_PLAT_CP_UTF8) {
        // UTF-8 output skips iconv entirely.
        return Deliver(Utf16ToUtf8(a_wszSrc, sizetSrc), a_szDst, a_sizetDst);
    }
    char szCodePage[16];
    CodePageName(a_u32CodePage, szCodePage, sizeof(szCodePage));
    CIconv iconvcd(szCodePage, OS_ICONV_UTF16);
    if (!iconvcd.IsOpen()) {
        return Fail(EINVAL);
    }
    std::string str;
    // A character the code page lacks spans a surrogate pair or one unit.
    auto pfnBad = [](const char *a_pchAt, size_t a_sizetLeft) -> size_t {
        char16_t awch[2] = {0, 0};
        // Copies one or two units, only as far as input remains, so the read stays in bounds.
        memcpy(awch, a_pchAt, a_sizetLeft >= 4 ? 4 : 2);
        // Example: a pair D83D DE00 that the code page cannot represent is skipped as 4 bytes and
        // gives a single '?'.
        return a_sizetLeft >= 4 && IsHigh(awch[0]) && IsLow(awch[1]) ? 4 : 2;
    };
    // iconv sees the UTF-16 units as bytes, so the source length is doubled.
    if (!iconvcd.Run(reinterpret_cast<const char *>(a_wszSrc), sizetSrc * sizeof(char16_t), str, pfnBad)) {
        return Fail(errno);
    }
    return Deliver(str, a_szDst, a_sizetDst);
}
