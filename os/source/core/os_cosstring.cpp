/*
 * Bounded helpers for char and char16_t text: copy, append, printf-style formatting, tokens,
 * trimming, search, numbers, hex, GUIDs, versions, a SHA-256 digest and a pass-phrase cipher. A
 * bad argument or a result that does not fit gives an error code and an assert-level log line
 * instead of a write past the buffer. Copies and appends all go through CopyBehind, which empties
 * the destination on failure; the narrow formatters go through FormatInto over vsnprintf. The wide
 * formatter has its own parser: FormatWide walks the format, ParseSpec reads each conversion and
 * PutConversion writes the argument into a WideSink, which fails the whole call once anything does
 * not fit.
 */
#include "os_cosstring.h"

#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

#include "console.h"
#include "cryptprov.h"
#include "lasterror.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "random.h"

namespace {

// Room for a wide text converted for a log line; longer texts are cut.
constexpr size_t WIDE_LOG_BYTES = 512;

// A size as a pointer-wide value, for the one message that prints it with %p.
const void *SizeAsPtr(size_t a_sizet)
{
    // The value passes through uintptr_t so the pointer keeps all its bits; a size of 260 prints
    // as the pointer value 0x104, in the platform's %p style.
    return reinterpret_cast<const void *>(static_cast<uintptr_t>(a_sizet));
}

// A count as a printf precision: the source of a counted copy need not be
// terminated, so its log line prints no more than the count.
int PrintWidth(size_t a_sizetCount)
{
    // Counts at or above INT_MAX clamp to INT_MAX, since %.*s takes an int; a larger size_t would
    // wrap to a negative precision, which printf treats as no precision at all.
    return a_sizetCount < INT_MAX ? static_cast<int>(a_sizetCount) : INT_MAX;
}

// Length of a char16_t text that stops after a_sizetMax units even without a terminator; SIZE_MAX
// means unbounded. u"ab" with a_sizetMax 1 gives 1.
size_t WcsNLen(const char16_t *a_wszSrc, size_t a_sizetMax)
{
    size_t sizetLen = 0;
    while (sizetLen < a_sizetMax && a_wszSrc[sizetLen] != u'\0') {
        ++sizetLen;
    }
    return sizetLen;
}

// The bounded copy at the heart of the copy and append calls: a_sizetLen
// characters of a_pchSrc go behind a_sizetAt characters already in place.
template <typename T>
int CopyBehind(T *a_pchDst, size_t a_sizetDst, size_t a_sizetAt, const T *a_pchSrc, size_t a_sizetLen)
{
    // Fails unless the start lies inside the buffer and the copy plus its terminator fits: with
    // a_sizetDst 8 and a_sizetAt 5 at most 2 characters fit (5 + 2 + 1 = 8), so a_sizetLen 3
    // fails. The test subtracts instead of adding, so huge lengths cannot wrap.
    if (a_sizetAt >= a_sizetDst || a_sizetLen >= a_sizetDst - a_sizetAt) {
        // On failure the whole destination becomes empty, old text included, so a caller never
        // sees half a result.
        a_pchDst[0] = 0;
        return ERANGE;
    }
    // memmove rather than memcpy, so a source that overlaps the destination still copies
    // correctly.
    memmove(a_pchDst + a_sizetAt, a_pchSrc, a_sizetLen * sizeof(T));
    a_pchDst[a_sizetAt + a_sizetLen] = 0;
    return 0;
}

// vsnprintf into a_szDst; -1 when the text does not fit (a_szDst then holds
// an empty text).
int FormatInto(char *a_szDst, size_t a_sizetDst, const char *a_szFormat, va_list a_valist) OS_PRINTF_FORMAT(3, 0);
int FormatInto(char *a_szDst, size_t a_sizetDst, const char *a_szFormat, va_list a_valist)
{
    // vsnprintf returns the length the full text would need, so a value equal to or above the size
    // means the text was cut: "hello" into 5 bytes returns 5 and is refused even though "hell" was
    // written.
    int lWritten = vsnprintf(a_szDst, a_sizetDst, a_szFormat, a_valist);
    if (lWritten < 0 || static_cast<size_t>(lWritten) >= a_sizetDst) {
        // A cut text is not kept; the caller gets an empty text and -1.
        a_szDst[0] = '\0';
        return -1;
    }
    return lWritten;
}

// ---- UTF-8 and UTF-16 ----

constexpr char32_t UNI_REPLACEMENT = 0xFFFD;

// Strict decoding of one UTF-8 sequence: its byte count, or 0 when it is
// not valid (overlong, a surrogate, above U+10FFFF, cut short). The
// terminator fails the continuation test, so nothing is read past it.
size_t DecodeUtf8(const unsigned char *a_pu8Src, char32_t *a_pc32Value)
{
    // ASCII below 0x80 is its own one-byte value.
    unsigned char u8Lead = a_pu8Src[0];
    if (u8Lead < 0x80) {
        *a_pc32Value = u8Lead;
        return 1;
    }
    size_t sizetTrail;
    char32_t c32Min;
    // Leads 0xC0 and 0xC1 could only start overlong two-byte forms and leads from 0xF5 up would
    // pass U+10FFFF, so the ranges leave them out; continuation bytes 0x80 to 0xBF used as a lead
    // also fall to the failure branch.
    if (u8Lead >= 0xC2 && u8Lead < 0xE0) {
        sizetTrail = 1;
        c32Min = 0x80;
    } else if (u8Lead >= 0xE0 && u8Lead < 0xF0) {
        sizetTrail = 2;
        c32Min = 0x800;
    } else if (u8Lead >= 0xF0 && u8Lead < 0xF5) {
        sizetTrail = 3;
        c32Min = 0x10000;
    } else {
        return 0;
    }
    // The lead keeps 5, 4 or 3 payload bits: 0x3F >> 1 is 0x1F for two bytes, 0x0F for three and
    // 0x07 for four; lead 0xE2 gives 0x02.
    char32_t c32Value = u8Lead & (0x3F >> sizetTrail);
    for (size_t sizetAt = 1; sizetAt <= sizetTrail; ++sizetAt) {
        // Each trailing byte must look like 10xxxxxx; a terminator fails here, which stops the
        // read at a string's end.
        if ((a_pu8Src[sizetAt] & 0xC0) != 0x80) {
            return 0;
        }
        // Six bits come from each trailing byte: E2 82 AC gives ((0x02 << 6) | 0x02) << 6 | 0x2C =
        // 0x20AC.
        c32Value = (c32Value << 6) | (a_pu8Src[sizetAt] & 0x3F);
    }
    // Rejects overlong forms (E0 80 80 decodes to 0, below the three-byte minimum 0x800), UTF-16
    // surrogates, and values above U+10FFFF that lead 0xF4 can still reach, such as F4 90 80 80.
    if (c32Value < c32Min || c32Value > 0x10FFFF || (c32Value >= 0xD800 && c32Value <= 0xDFFF)) {
        return 0;
    }
    *a_pc32Value = c32Value;
    return sizetTrail + 1;
}

// One value out of UTF-16; an unpaired surrogate reads as U+FFFD.
size_t DecodeUtf16(const char16_t *a_wszSrc, size_t a_sizetLeft, char32_t *a_pc32Value)
{
    char16_t wchFirst = a_wszSrc[0];
    // A high surrogate followed, within a_sizetLeft, by a low one forms a pair: D83D DE00 gives
    // 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
    if (wchFirst >= 0xD800 && wchFirst <= 0xDBFF && a_sizetLeft > 1 && a_wszSrc[1] >= 0xDC00 && a_wszSrc[1] <= 0xDFFF) {
        *a_pc32Value = 0x10000 + ((static_cast<char32_t>(wchFirst) - 0xD800) << 10) + (a_wszSrc[1] - 0xDC00);
        return 2;
    }
    *a_pc32Value = (wchFirst >= 0xD800 && wchFirst <= 0xDFFF) ? UNI_REPLACEMENT : wchFirst;
    return 1;
}

// Writes 1 to 4 bytes and returns the count; its only caller passes what DecodeUtf16 yields, which
// is at most U+10FFFF and never a surrogate.
size_t EncodeUtf8(char32_t a_c32Value, char *a_pchOut)
{
    if (a_c32Value < 0x80) {
        a_pchOut[0] = static_cast<char>(a_c32Value);
        return 1;
    }
    if (a_c32Value < 0x800) {
        // Two bytes carry 11 bits: U+00E9 becomes C3 A9.
        a_pchOut[0] = static_cast<char>(0xC0 | (a_c32Value >> 6));
        a_pchOut[1] = static_cast<char>(0x80 | (a_c32Value & 0x3F));
        return 2;
    }
    if (a_c32Value < 0x10000) {
        // Three bytes carry 16 bits: U+20AC becomes E2 82 AC.
        a_pchOut[0] = static_cast<char>(0xE0 | (a_c32Value >> 12));
        a_pchOut[1] = static_cast<char>(0x80 | ((a_c32Value >> 6) & 0x3F));
        a_pchOut[2] = static_cast<char>(0x80 | (a_c32Value & 0x3F));
        return 3;
    }
    // Four bytes carry 21 bits: U+1F600 becomes F0 9F 98 80.
    a_pchOut[0] = static_cast<char>(0xF0 | (a_c32Value >> 18));
    a_pchOut[1] = static_cast<char>(0x80 | ((a_c32Value >> 12) & 0x3F));
    a_pchOut[2] = static_cast<char>(0x80 | ((a_c32Value >> 6) & 0x3F));
    a_pchOut[3] = static_cast<char>(0x80 | (a_c32Value & 0x3F));
    return 4;
}

// UTF-8 of at most a_sizetMax units of a wide text, cut at a whole
// character where a_sizetDst ends; a_sizetDst is at least 1.
void WideToUtf8(char *a_szDst, size_t a_sizetDst, const char16_t *a_wszSrc, size_t a_sizetMax)
{
    // Only the first a_sizetMax units are looked at, so a counted source need not be terminated.
    size_t sizetUnits = WcsNLen(a_wszSrc, a_sizetMax);
    size_t sizetOut = 0;
    for (size_t sizetAt = 0; sizetAt < sizetUnits;) {
        char32_t c32Value;
        // The decoder is told how many units remain, so a high surrogate in the last place is not
        // paired with a unit beyond the limit.
        sizetAt += DecodeUtf16(a_wszSrc + sizetAt, sizetUnits - sizetAt, &c32Value);
        char achSeq[4];
        size_t sizetSeq = EncodeUtf8(c32Value, achSeq);
        // One byte of the room left stays for the terminator, and a sequence that would take it
        // ends the conversion, so a character is never split: with a_sizetDst 4 and 1 byte
        // written, a 3-byte sequence gives 3 >= 3 and stops.
        if (sizetSeq >= a_sizetDst - sizetOut) {
            break;
        }
        memcpy(a_szDst + sizetOut, achSeq, sizetSeq);
        sizetOut += sizetSeq;
    }
    // sizetOut stays below a_sizetDst, so the result is terminated even when it was cut.
    a_szDst[sizetOut] = '\0';
}

// A wide text as UTF-8 for a log line's %s.
class WideForLog {
public:
    // A null source logs as "(null)" instead of being read; the fixed buffer bounds the line and
    // WideToUtf8 cuts it at a whole character.
    explicit WideForLog(const char16_t *a_wszSrc, size_t a_sizetMax = SIZE_MAX)
    {
        WideToUtf8(m_ach, sizeof(m_ach), a_wszSrc != nullptr ? a_wszSrc : u"(null)", a_sizetMax);
    }
    // The pointer lives only as long as the object, and every caller here uses it within the full
    // expression of its log call.
    const char *Text() const { return m_ach; }

private:
    char m_ach[WIDE_LOG_BYTES];
};

// ---- wide formatter ----

enum class WideLength { None, Hh, H, L, Ll, Z, J, T, LongDouble };

// One parsed conversion: the five flags, width and precision (each -1 when absent), the length
// modifier and the conversion letter.
struct WideSpec {
    bool blMinus;
    bool blPlus;
    bool blSpace;
    bool blHash;
    bool blZero;
    int lWidth;     // -1: none
    int lPrecision; // -1: none
    WideLength length;
    char16_t wchConversion;
};

// Output into the caller's buffer; once a character does not fit, the
// whole call fails.
class WideSink {
public:
    WideSink(char16_t *a_wszDst, size_t a_sizetDst) : m_wszDst(a_wszDst), m_sizetDst(a_sizetDst) {}

    void Put(char16_t a_wch)
    {
        // One unit stays reserved for the terminator: with a_sizetDst 4 the sink takes 3
        // characters and the fourth Put sets the overflow flag instead of writing.
        if (m_sizetLen + 1 >= m_sizetDst) {
            // The flag never clears, and Terminate then empties the output, so a later Put that
            // still finds room cannot make a cut result look whole.
            m_blOverflow = true;
            return;
        }
        m_wszDst[m_sizetLen++] = a_wch;
    }
    void PutRun(char16_t a_wch, size_t a_sizetCount)
    {
        for (size_t sizetAt = 0; sizetAt < a_sizetCount && !m_blOverflow; ++sizetAt) {
            Put(a_wch);
        }
    }
    void PutValue(char32_t a_c32Value)
    {
        // Values above U+FFFF become a surrogate pair: U+1F600 gives D83D then DE00.
        if (a_c32Value >= 0x10000) {
            Put(static_cast<char16_t>(0xD800 + ((a_c32Value - 0x10000) >> 10)));
            Put(static_cast<char16_t>(0xDC00 + ((a_c32Value - 0x10000) & 0x3FF)));
            return;
        }
        Put(static_cast<char16_t>(a_c32Value));
    }
    // Characters that may still be written, the terminator's unit excluded; Put keeps m_sizetLen
    // at most m_sizetDst - 1, so this never wraps.
    size_t Room() const { return m_sizetDst - 1 - m_sizetLen; }
    bool Overflow() const { return m_blOverflow; }
    void SetOverflow() { m_blOverflow = true; }
    size_t Length() const { return m_sizetLen; }
    // On overflow the text is emptied; otherwise it ends right after the last character.
    void Terminate() { m_wszDst[m_blOverflow ? 0 : m_sizetLen] = u'\0'; }

private:
    char16_t *m_wszDst;
    size_t m_sizetDst;
    size_t m_sizetLen = 0;
    bool m_blOverflow = false;
};

// Digits of a width or precision, saturating far above any buffer size.
int ReadNumber(const char16_t **a_ppwsz)
{
    int lValue = 0;
    while (**a_ppwsz >= u'0' && **a_ppwsz <= u'9') {
        // Digits stop adding once the value reaches INT_MAX / 20, so it stays below INT_MAX and
        // cannot overflow: "99999999999" settles at 999999999 while the extra digits are still
        // skipped. Such a width fails later against the sink's room.
        if (lValue < INT_MAX / 20) {
            lValue = lValue * 10 + (**a_ppwsz - u'0');
        }
        ++*a_ppwsz;
    }
    return lValue;
}

WideLength ReadLength(const char16_t **a_ppwsz)
{
    const char16_t *pwsz = *a_ppwsz;
    WideLength length = WideLength::None;
    // Only h, l, z, j, t and L are modifiers, hh and ll taking two characters; any other character
    // is left for the conversion letter and the pointer does not move.
    switch (*pwsz) {
    case u'h':
        length = pwsz[1] == u'h' ? WideLength::Hh : WideLength::H;
        break;
    case u'l':
        length = pwsz[1] == u'l' ? WideLength::Ll : WideLength::L;
        break;
    case u'z':
        length = WideLength::Z;
        break;
    case u'j':
        length = WideLength::J;
        break;
    case u't':
        length = WideLength::T;
        break;
    case u'L':
        length = WideLength::LongDouble;
        break;
    default:
        return length;
    }
    *a_ppwsz += (length == WideLength::Hh || length == WideLength::Ll) ? 2 : 1;
    return length;
}

// Reads one conversion after its '%'; null for a malformed one.
const char16_t *ParseSpec(const char16_t *a_pwsz, va_list *a_pvalist, WideSpec *a_pspec)
{
    *a_pspec = WideSpec{false, false, false, false, false, -1, -1, WideLength::None, u'\0'};
    // Flags may repeat and come in any order; a repeated one just sets its flag again.
    for (;; ++a_pwsz) {
        if (*a_pwsz == u'-') {
            a_pspec->blMinus = true;
        } else if (*a_pwsz == u'+') {
            a_pspec->blPlus = true;
        } else if (*a_pwsz == u' ') {
            a_pspec->blSpace = true;
        } else if (*a_pwsz == u'#') {
            a_pspec->blHash = true;
        } else if (*a_pwsz == u'0') {
            a_pspec->blZero = true;
        } else {
            break;
        }
    }
    if (*a_pwsz == u'*') {
        // A width from the argument list: a negative one means left-justify with its magnitude, as
        // in printf, so -5 gives the '-' flag and width 5; INT_MIN, whose magnitude has no int,
        // becomes INT_MAX.
        int lWidth = va_arg(*a_pvalist, int);
        a_pspec->blMinus = a_pspec->blMinus || lWidth < 0;
        a_pspec->lWidth = lWidth < 0 ? (lWidth == INT_MIN ? INT_MAX : -lWidth) : lWidth;
        ++a_pwsz;
    } else if (*a_pwsz >= u'1' && *a_pwsz <= u'9') {
        a_pspec->lWidth = ReadNumber(&a_pwsz);
    }
    if (*a_pwsz == u'.') {
        ++a_pwsz;
        if (*a_pwsz == u'*') {
            // A negative precision from the arguments counts as none, as in printf.
            int lPrecision = va_arg(*a_pvalist, int);
            a_pspec->lPrecision = lPrecision < 0 ? -1 : lPrecision;
            ++a_pwsz;
        } else {
            // A '.' with no digits reads as precision 0.
            a_pspec->lPrecision = ReadNumber(&a_pwsz);
        }
    }
    a_pspec->length = ReadLength(&a_pwsz);
    // A format ending right after '%' or its modifiers is malformed.
    if (*a_pwsz == u'\0') {
        return nullptr;
    }
    a_pspec->wchConversion = *a_pwsz;
    // Returns the position after the conversion letter; PutConversion decides later whether the
    // letter is known.
    return a_pwsz + 1;
}

// The conversion again as a C library format for one value; a_pszLength is the
// length modifier the value is passed with.
void NarrowSpec(const WideSpec &a_spec, const char *a_pszLength, char *a_szOut, size_t a_sizetOut)
{
    // At most the five flags and a terminator go in, so 8 bytes are enough.
    char achFlags[8];
    size_t sizetFlags = 0;
    for (auto [blOn, ch] :
         {std::pair{a_spec.blMinus, '-'}, std::pair{a_spec.blPlus, '+'}, std::pair{a_spec.blSpace, ' '},
          std::pair{a_spec.blHash, '#'}, std::pair{a_spec.blZero, '0'}}) {
        if (blOn) {
            achFlags[sizetFlags++] = ch;
        }
    }
    achFlags[sizetFlags] = '\0';
    // A width or precision below INT_MAX has at most 10 digits, so each fits in 16 bytes with its
    // '.'.
    char achWidth[16] = "";
    char achPrecision[16] = "";
    if (a_spec.lWidth >= 0) {
        snprintf(achWidth, sizeof(achWidth), "%d", a_spec.lWidth);
    }
    if (a_spec.lPrecision >= 0) {
        snprintf(achPrecision, sizeof(achPrecision), ".%d", a_spec.lPrecision);
    }
    // The original length modifier is replaced by a_pszLength because the value was already
    // widened: "%-08.3lld" is rebuilt as "%-08.3jd". The longest rebuild, about 30 characters,
    // fits the 64 bytes PutNumber passes.
    snprintf(a_szOut, a_sizetOut, "%%%s%s%s%s%c", achFlags, achWidth, achPrecision, a_pszLength,
             static_cast<char>(a_spec.wchConversion));
}

// Formats one value with the C library and copies the ASCII result out.
template <typename T> void PutNumber(WideSink *a_psink, const WideSpec &a_spec, const char *a_pszLength, T a_value)
{
    // Either one is a lower bound of the output (close enough for %g), and
    // the C library would spend time in proportion to it.
    auto blBeyondRoom = [a_psink](int a_lValue) {
        return a_lValue > 0 && static_cast<size_t>(a_lValue) > a_psink->Room();
    };
    // E.g. "%.100000d" with 100 units of room fails here.
    if (blBeyondRoom(a_spec.lWidth) || blBeyondRoom(a_spec.lPrecision)) {
        a_psink->SetOverflow();
        return;
    }
    char achSpec[64];
    NarrowSpec(a_spec, a_pszLength, achSpec, sizeof(achSpec));
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    // This call only measures: with a null buffer and size 0 snprintf returns the length the text
    // needs.
    int lNeed = snprintf(nullptr, 0, achSpec, a_value);
    // The room test excludes the terminator, as Room() does; a negative return, an encoding error,
    // counts as overflow too.
    if (lNeed < 0 || static_cast<size_t>(lNeed) > a_psink->Room()) {
        a_psink->SetOverflow();
        return;
    }
    // The text's length depends on the value and the spec, so the buffer is sized from the
    // measurement plus a terminator.
    std::vector<char> achOut(static_cast<size_t>(lNeed) + 1);
    snprintf(achOut.data(), achOut.size(), achSpec, a_value);
#pragma GCC diagnostic pop
    // Each byte becomes one code unit; the unsigned char cast keeps a byte above 0x7F from turning
    // negative.
    for (int lAt = 0; lAt < lNeed; ++lAt) {
        a_psink->Put(static_cast<unsigned char>(achOut[static_cast<size_t>(lAt)]));
    }
}

void PutSigned(WideSink *a_psink, const WideSpec &a_spec, va_list *a_pvalist)
{
    // The argument is fetched at the type its modifier names after default promotion (char and
    // short arrive as int), narrowed back, then widened to intmax_t so every case prints through
    // one "j" spec: %hhd of 200 gives -56.
    intmax_t jValue;
    switch (a_spec.length) {
    case WideLength::Hh:
        jValue = static_cast<signed char>(va_arg(*a_pvalist, int));
        break;
    case WideLength::H:
        jValue = static_cast<short>(va_arg(*a_pvalist, int));
        break;
    case WideLength::L:
        jValue = va_arg(*a_pvalist, long);
        break;
    case WideLength::Ll:
        jValue = va_arg(*a_pvalist, long long);
        break;
    case WideLength::Z:
    // z and t share one fetch at ptrdiff_t, the signed type of pointer width.
    case WideLength::T:
        jValue = va_arg(*a_pvalist, ptrdiff_t);
        break;
    case WideLength::J:
        jValue = va_arg(*a_pvalist, intmax_t);
        break;
    default:
        jValue = va_arg(*a_pvalist, int);
        break;
    }
    PutNumber(a_psink, a_spec, "j", jValue);
}

void PutUnsigned(WideSink *a_psink, const WideSpec &a_spec, va_list *a_pvalist)
{
    // The unsigned twin of PutSigned: %hhu of 300 gives 44 and %hx of 0x12345 gives 2345.
    uintmax_t jValue;
    switch (a_spec.length) {
    case WideLength::Hh:
        jValue = static_cast<unsigned char>(va_arg(*a_pvalist, unsigned int));
        break;
    case WideLength::H:
        jValue = static_cast<unsigned short>(va_arg(*a_pvalist, unsigned int));
        break;
    case WideLength::L:
        jValue = va_arg(*a_pvalist, unsigned long);
        break;
    case WideLength::Ll:
        jValue = va_arg(*a_pvalist, unsigned long long);
        break;
    case WideLength::Z:
    case WideLength::T:
        jValue = va_arg(*a_pvalist, size_t);
        break;
    case WideLength::J:
        jValue = va_arg(*a_pvalist, uintmax_t);
        break;
    default:
        jValue = va_arg(*a_pvalist, unsigned int);
        break;
    }
    PutNumber(a_psink, a_spec, "j", jValue);
}

void PutFloating(WideSink *a_psink, const WideSpec &a_spec, va_list *a_pvalist)
{
    // A float argument arrives promoted to double, so only L needs its own fetch and modifier; any
    // other length modifier is dropped from the rebuilt spec.
    if (a_spec.length == WideLength::LongDouble) {
        PutNumber(a_psink, a_spec, "L", va_arg(*a_pvalist, long double));
        return;
    }
    PutNumber(a_psink, a_spec, "", va_arg(*a_pvalist, double));
}

// Pads a text of a_sizetUnits to the width, on the side the '-' flag says.
template <typename F> void PutPadded(WideSink *a_psink, const WideSpec &a_spec, size_t a_sizetUnits, F a_fnPut)
{
    // The padding is the width minus the text's units and never negative: width 6 for a 4-unit
    // text gives 2 spaces, width 3 gives none. Texts and characters pad with spaces only; the '0'
    // flag has no effect here.
    size_t sizetPad = a_spec.lWidth > 0 && static_cast<size_t>(a_spec.lWidth) > a_sizetUnits
                          ? static_cast<size_t>(a_spec.lWidth) - a_sizetUnits
                          : 0;
    if (!a_spec.blMinus) {
        a_psink->PutRun(u' ', sizetPad);
    }
    // The text goes between the two runs, of which only one ever writes.
    a_fnPut();
    if (a_spec.blMinus) {
        a_psink->PutRun(u' ', sizetPad);
    }
}

void PutWideText(WideSink *a_psink, const WideSpec &a_spec, const char16_t *a_wszText)
{
    // A null argument prints as "(null)" instead of being read.
    const char16_t *wszText = a_wszText != nullptr ? a_wszText : u"(null)";
    // The precision caps how many units are read, so a counted text need not be terminated.
    size_t sizetUnits = WcsNLen(wszText, a_spec.lPrecision < 0 ? SIZE_MAX : static_cast<size_t>(a_spec.lPrecision));
    PutPadded(a_psink, a_spec, sizetUnits, [&] {
        // Writing stops at the first overflow, since the sink refuses the rest anyway.
        for (size_t sizetAt = 0; sizetAt < sizetUnits && !a_psink->Overflow(); ++sizetAt) {
            a_psink->Put(wszText[sizetAt]);
        }
    });
}

// UTF-8 text widened on the way; invalid bytes become U+FFFD one by one.
// The precision counts output units and never splits a surrogate pair.
void PutNarrowText(WideSink *a_psink, const WideSpec &a_spec, const char *a_szText)
{
    const auto *pu8Text = reinterpret_cast<const unsigned char *>(a_szText != nullptr ? a_szText : "(null)");
    // No precision means no limit.
    size_t sizetLimit = a_spec.lPrecision < 0 ? SIZE_MAX : static_cast<size_t>(a_spec.lPrecision);
    size_t sizetUnits = 0;
    size_t sizetBytes = 0;
    // A first pass measures how many bytes fit within the precision, counted in output units, so
    // the padding is known before anything is written.
    while (pu8Text[sizetBytes] != 0) {
        char32_t c32Value;
        size_t sizetSeq = DecodeUtf8(pu8Text + sizetBytes, &c32Value);
        // A valid sequence above U+FFFF needs two units; an invalid byte becomes one U+FFFD.
        size_t sizetWide = (sizetSeq != 0 && c32Value >= 0x10000) ? 2 : 1;
        // A character that would pass the precision stops the count, so with precision 1 a leading
        // four-byte character writes nothing rather than half a pair.
        if (sizetUnits + sizetWide > sizetLimit) {
            break;
        }
        sizetUnits += sizetWide;
        // An invalid byte is skipped alone and decoding picks up at the next byte: C3 41 gives
        // U+FFFD then 'A'.
        sizetBytes += sizetSeq != 0 ? sizetSeq : 1;
    }
    PutPadded(a_psink, a_spec, sizetUnits, [&] {
        // The second pass writes exactly the bytes the first pass measured, decoding each the same
        // way.
        for (size_t sizetAt = 0; sizetAt < sizetBytes && !a_psink->Overflow();) {
            char32_t c32Value;
            size_t sizetSeq = DecodeUtf8(pu8Text + sizetAt, &c32Value);
            a_psink->PutValue(sizetSeq != 0 ? c32Value : UNI_REPLACEMENT);
            sizetAt += sizetSeq != 0 ? sizetSeq : 1;
        }
    });
}

void PutCharacter(WideSink *a_psink, const WideSpec &a_spec, char16_t a_wch)
{
    PutPadded(a_psink, a_spec, 1, [&] { a_psink->Put(a_wch); });
}

// An 8-bit character: ASCII as it is, any other byte is no character alone.
char16_t WidenByte(int a_lByte)
{
    // 0x41 stays 'A'; 0xE9 becomes U+FFFD, since a single byte above 0x7F is no whole UTF-8
    // character.
    auto u8Byte = static_cast<unsigned char>(a_lByte);
    return u8Byte < 0x80 ? u8Byte : static_cast<char16_t>(UNI_REPLACEMENT);
}

// One conversion; false for one this formatter refuses.
bool PutConversion(WideSink *a_psink, const WideSpec &a_spec, va_list *a_pvalist)
{
    // In this formatter %s and %c take wide arguments unless h makes them narrow, while %S and %C
    // take narrow arguments unless l makes them wide.
    bool blNarrowS = a_spec.length == WideLength::H;
    bool blWideS = a_spec.length == WideLength::L;
    switch (a_spec.wchConversion) {
    // %% writes a single '%' and ignores any flags and width.
    case u'%':
        a_psink->Put(u'%');
        return true;
    case u'd':
    case u'i':
        PutSigned(a_psink, a_spec, a_pvalist);
        return true;
    case u'u':
    case u'o':
    case u'x':
    case u'X':
        PutUnsigned(a_psink, a_spec, a_pvalist);
        return true;
    case u'e':
    case u'E':
    case u'f':
    case u'F':
    case u'g':
    case u'G':
    case u'a':
    case u'A':
        PutFloating(a_psink, a_spec, a_pvalist);
        return true;
    case u'p':
        // %p goes to the C library with no length modifier, so its text is whatever that library
        // prints for a pointer.
        PutNumber(a_psink, a_spec, "", va_arg(*a_pvalist, void *));
        return true;
    case u's':
        if (blNarrowS) {
            PutNarrowText(a_psink, a_spec, va_arg(*a_pvalist, const char *));
        } else {
            PutWideText(a_psink, a_spec, va_arg(*a_pvalist, const char16_t *));
        }
        return true;
    case u'S':
        if (blWideS) {
            PutWideText(a_psink, a_spec, va_arg(*a_pvalist, const char16_t *));
        } else {
            PutNarrowText(a_psink, a_spec, va_arg(*a_pvalist, const char *));
        }
        return true;
    case u'c':
        PutCharacter(a_psink, a_spec,
                     blNarrowS ? WidenByte(va_arg(*a_pvalist, int)) : static_cast<char16_t>(va_arg(*a_pvalist, int)));
        return true;
    case u'C':
        PutCharacter(a_psink, a_spec,
                     blWideS ? static_cast<char16_t>(va_arg(*a_pvalist, int)) : WidenByte(va_arg(*a_pvalist, int)));
        return true;
    // Any other letter, n included, is refused and fails the whole call.
    default:
        return false;
    }
}

// The whole wide format; false for a malformed or refused conversion.
bool FormatWide(WideSink *a_psink, const char16_t *a_wszFormat, va_list *a_pvalist)
{
    // Literal text goes out as is; the loop ends at the format's end or at the first overflow,
    // which the caller reads from the sink.
    for (const char16_t *pwsz = a_wszFormat; *pwsz != u'\0' && !a_psink->Overflow();) {
        if (*pwsz != u'%') {
            a_psink->Put(*pwsz++);
            continue;
        }
        WideSpec conversion;
        // ParseSpec may take '*' arguments before the value itself, which keeps the argument list
        // in step with the format.
        pwsz = ParseSpec(pwsz + 1, a_pvalist, &conversion);
        if (pwsz == nullptr || !PutConversion(a_psink, conversion, a_pvalist)) {
            return false;
        }
    }
    return true;
}

// ---- numbers and hexadecimal ----

constexpr uint8_t HEX_NONE = 255;

// A 256-entry lookup built at compile time: each of 0-9, a-f and A-F maps to its digit value,
// every other byte to HEX_NONE.
constexpr auto HEX_TABLE = [] {
    struct {
        uint8_t au8[256];
    } table{};
    for (int lAt = 0; lAt < 256; ++lAt) {
        table.au8[lAt] = HEX_NONE;
    }
    for (int lAt = 0; lAt < 10; ++lAt) {
        table.au8['0' + lAt] = static_cast<uint8_t>(lAt);
    }
    for (int lAt = 0; lAt < 6; ++lAt) {
        table.au8['a' + lAt] = static_cast<uint8_t>(10 + lAt);
        table.au8['A' + lAt] = static_cast<uint8_t>(10 + lAt);
    }
    return table;
}();

uint8_t HexValue(char a_ch)
{
    // The unsigned char cast keeps bytes above 0x7F from indexing below the table.
    return HEX_TABLE.au8[static_cast<unsigned char>(a_ch)];
}

// Digits after an optional "0x", at most a_sizetCount of them.
uint64_t HexToU64(const char *a_szSrc, size_t a_sizetCount)
{
    if (a_szSrc == nullptr) {
        return 0;
    }
    // An optional 0x or 0X prefix is skipped and does not count toward a_sizetCount.
    if (a_szSrc[0] == '0' && (a_szSrc[1] == 'x' || a_szSrc[1] == 'X')) {
        a_szSrc += 2;
    }
    uint64_t u64Value = 0;
    // Stops at the first non-hex character or after a_sizetCount digits; the terminator maps to
    // HEX_NONE, so nothing is read past it.
    for (size_t sizetAt = 0; sizetAt < a_sizetCount && HexValue(a_szSrc[sizetAt]) != HEX_NONE; ++sizetAt) {
        // Each digit shifts in four bits and beyond 16 digits the oldest fall off the top: "0x1aF"
        // gives 0x1AF, which is 431.
        u64Value = (u64Value << 4) | HexValue(a_szSrc[sizetAt]);
    }
    return u64Value;
}

// The digits of a magnitude in a radix, into a_szOut (66 bytes suffice).
void DigitsOf(bool a_blNegative, uint64_t a_u64Magnitude, unsigned a_uRadix, char *a_szOut)
{
    // 65 bytes hold the 64 digits of the longest magnitude, a 64-bit value in radix 2, plus one
    // spare.
    char achRev[65];
    size_t sizetCount = 0;
    // The do-while writes at least one digit, least significant first, so 0 gives "0".
    do {
        unsigned uDigit = static_cast<unsigned>(a_u64Magnitude % a_uRadix);
        // Digits above 9 are lower-case letters: 35 in radix 36 is 'z'.
        achRev[sizetCount++] = static_cast<char>(uDigit < 10 ? '0' + uDigit : 'a' + uDigit - 10);
        a_u64Magnitude /= a_uRadix;
    } while (a_u64Magnitude != 0);
    size_t sizetOut = 0;
    if (a_blNegative) {
        a_szOut[sizetOut++] = '-';
    }
    while (sizetCount > 0) {
        a_szOut[sizetOut++] = achRev[--sizetCount];
    }
    a_szOut[sizetOut] = '\0';
}

// Shared by SStrFromNum and SStrFromNum64: a_u64Bits is the value in the
// width of its type, a_blNegative its sign.
char *NumberToText(const char *a_pszName, bool a_blNegative, uint64_t a_u64Bits, uint64_t a_u64Magnitude, char *a_szDst,
                   size_t a_sizetDst, int a_lRadix)
{
    if (a_szDst == nullptr || a_sizetDst == 0) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "%s failed...%p %u", a_pszName, static_cast<void *>(a_szDst),
               static_cast<unsigned>(a_sizetDst));
        return a_szDst;
    }
    char achText[66];
    bool blRadixOk = a_lRadix >= 2 && a_lRadix <= 36;
    // Only radix 10 prints a sign; any other radix prints the value's raw bits in its own width,
    // so -1 in radix 16 gives "ffffffff" from SStrFromNum and "ffffffffffffffff" from
    // SStrFromNum64.
    if (blRadixOk && a_lRadix == 10) {
        DigitsOf(a_blNegative, a_u64Magnitude, 10, achText);
    } else {
        // A radix outside 2 to 36 still fills achText in radix 10, only so the log line has
        // something to show; the destination is then emptied.
        DigitsOf(false, a_u64Bits, blRadixOk ? static_cast<unsigned>(a_lRadix) : 10, achText);
    }
    // A text that does not fit also leaves an empty destination and an assert line.
    if (!blRadixOk || CopyBehind(a_szDst, a_sizetDst, 0, achText, strlen(achText)) != 0) {
        a_szDst[0] = '\0';
        OS_LOG(OS_LOGLEVEL_ASSERT, "%s failed...<%s>", a_pszName, achText);
    }
    return a_szDst;
}

// ---- versions ----

bool AllDigits(const char *a_szSrc, size_t a_sizetLen)
{
    for (size_t sizetAt = 0; sizetAt < a_sizetLen; ++sizetAt) {
        // isdigit needs an unsigned char value, so the cast keeps bytes above 0x7F from being
        // passed as negatives; an empty range counts as all digits.
        if (!isdigit(static_cast<unsigned char>(a_szSrc[sizetAt]))) {
            return false;
        }
    }
    return true;
}

// A decimal field up to the next non-digit, saturating at INT32_MAX.
int32_t ReadField(const char **a_ppszSrc)
{
    int32_t lValue = 0;
    while (isdigit(static_cast<unsigned char>(**a_ppszSrc))) {
        int32_t lDigit = **a_ppszSrc - '0';
        // Saturates rather than wraps: once another digit would pass INT32_MAX the field stays at
        // INT32_MAX while later digits are still consumed, so "99999999999" reads as 2147483647.
        lValue = lValue > (INT32_MAX - lDigit) / 10 ? INT32_MAX : lValue * 10 + lDigit;
        ++*a_ppszSrc;
    }
    return lValue;
}

} // namespace

// ---- the bounded family ----

int SStrCpy(char *a_szDst, size_t a_sizetDst, const char *a_szSrc)
{
    // Each call of the copy family checks its arguments first and returns EINVAL without touching
    // the destination; a_sizetDst 0 counts as bad because not even a terminator fits.
    if (a_szDst == nullptr || a_sizetDst == 0 || a_szSrc == nullptr) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "SStrCpy failed...%p %u %p", static_cast<void *>(a_szDst),
               static_cast<unsigned>(a_sizetDst), static_cast<const void *>(a_szSrc));
        return EINVAL;
    }
    // The whole source must fit with its terminator or nothing is kept: "abcdef" into 6 bytes
    // returns ERANGE and leaves "".
    int lErr = CopyBehind(a_szDst, a_sizetDst, 0, a_szSrc, strlen(a_szSrc));
    if (lErr != 0) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "SStrCpy failed...<%s>", a_szSrc);
    }
    return lErr;
}

int SStrCat(char *a_szDst, size_t a_sizetDst, const char *a_szSrc)
{
    if (a_szDst == nullptr || a_sizetDst == 0 || a_szSrc == nullptr) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "SStrCat failed...%p %u %p", static_cast<void *>(a_szDst),
               static_cast<unsigned>(a_sizetDst), static_cast<const void *>(a_szSrc));
        return EINVAL;
    }
    // The current length is searched only within a_sizetDst; an unterminated destination gives a
    // length equal to the size, which CopyBehind refuses by emptying it.
    int lErr = CopyBehind(a_szDst, a_sizetDst, strnlen(a_szDst, a_sizetDst), a_szSrc, strlen(a_szSrc));
    if (lErr != 0) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "SStrCat failed...<%s>", a_szSrc);
    }
    return lErr;
}

int SStrNcpy(char *a_szDst, size_t a_sizetDst, const char *a_szSrc, size_t a_sizetCount)
{
    if (a_szDst == nullptr || a_sizetDst == 0 || a_szSrc == nullptr) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "SStrNcpy failed...%p %u %p %u", static_cast<void *>(a_szDst),
               static_cast<unsigned>(a_sizetDst), static_cast<const void *>(a_szSrc),
               static_cast<unsigned>(a_sizetCount));
        return EINVAL;
    }
    // At most a_sizetCount characters are read, so the source need not be terminated; a shorter
    // source copies up to its terminator.
    int lErr = CopyBehind(a_szDst, a_sizetDst, 0, a_szSrc, strnlen(a_szSrc, a_sizetCount));
    if (lErr != 0) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "SStrNcpy failed...<%.*s>", PrintWidth(a_sizetCount), a_szSrc);
    }
    return lErr;
}

int SStrNcat(char *a_szDst, size_t a_sizetDst, const char *a_szSrc, size_t a_sizetCount)
{
    if (a_szDst == nullptr || a_sizetDst == 0 || a_szSrc == nullptr) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "SStrNcat failed...%p %p %p %u", static_cast<void *>(a_szDst), SizeAsPtr(a_sizetDst),
               static_cast<const void *>(a_szSrc), static_cast<unsigned>(a_sizetCount));
        return EINVAL;
    }
    // With "ab" in 8 bytes, source "cdefgh" and count 3, the result is "abcde".
    int lErr = CopyBehind(a_szDst, a_sizetDst, strnlen(a_szDst, a_sizetDst), a_szSrc, strnlen(a_szSrc, a_sizetCount));
    if (lErr != 0) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "SStrNcat failed...<%.*s>", PrintWidth(a_sizetCount), a_szSrc);
    }
    return lErr;
}

// The formatting family's one body; a_szName names the caller in its lines.
static int NamedVprintf(const char *a_szName, char *a_szDst, size_t a_sizetDst, const char *a_szFormat, va_list a_valist)
{
    if (a_szDst == nullptr || a_sizetDst == 0 || a_szFormat == nullptr) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "%s failed...%p %u %p", a_szName, static_cast<void *>(a_szDst),
               static_cast<unsigned>(a_sizetDst), static_cast<const void *>(a_szFormat));
        return -1;
    }
    // A text that does not fit gives -1 and an empty destination; otherwise the count excludes the
    // terminator.
    int lWritten = FormatInto(a_szDst, a_sizetDst, a_szFormat, a_valist);
    if (lWritten < 0) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "%s failed...<%s>", a_szName, a_szFormat);
    }
    return lWritten;
}

int SStrVprintf(char *a_szDst, size_t a_sizetDst, const char *a_szFormat, va_list a_valist)
{
    // a_valist is consumed by vsnprintf, so afterwards the caller may only apply va_end to it.
    return NamedVprintf("SStrVprintf", a_szDst, a_sizetDst, a_szFormat, a_valist);
}

int SStrPrintf(char *a_szDst, size_t a_sizetDst, const char *a_szFormat, ...)
{
    va_list valist;
    va_start(valist, a_szFormat);
    int lWritten = NamedVprintf("SStrPrintf", a_szDst, a_sizetDst, a_szFormat, valist);
    va_end(valist);
    // Only on success, and only here, OsPlatSetLastError(0) runs; SMbsPrintf leaves the last error
    // as it was.
    if (lWritten >= 0) {
        OsPlatSetLastError(0);
    }
    return lWritten;
}

int SMbsPrintf(char *a_szDst, size_t a_sizetDst, const char *a_szFormat, ...)
{
    va_list valist;
    va_start(valist, a_szFormat);
    int lWritten = NamedVprintf("SMbsPrintf", a_szDst, a_sizetDst, a_szFormat, valist);
    va_end(valist);
    return lWritten;
}

int SStrCatf(char *a_szDst, size_t a_sizetDst, const char *a_szFormat, ...)
{
    if (a_szDst == nullptr || a_sizetDst == 0 || a_szFormat == nullptr) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "SStrCatf failed...%p %u %p", static_cast<void *>(a_szDst),
               static_cast<unsigned>(a_sizetDst), static_cast<const void *>(a_szFormat));
        return -1;
    }
    // An unterminated destination holds no old text to keep.
    size_t sizetLen = strnlen(a_szDst, a_sizetDst);
    int lWritten = -1;
    // Only when a terminator lies inside the buffer is the new text formatted behind it, into the
    // room that is left.
    if (sizetLen < a_sizetDst) {
        va_list valist;
        va_start(valist, a_szFormat);
        lWritten = FormatInto(a_szDst + sizetLen, a_sizetDst - sizetLen, a_szFormat, valist);
        va_end(valist);
    } else {
        // Otherwise the buffer is emptied and the call fails.
        a_szDst[0] = '\0';
    }
    // When the appended text does not fit, FormatInto empties only the appended part, so the old
    // text stays and the call returns -1.
    if (lWritten < 0) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "SStrCatf failed...<%s>", a_szFormat);
        return -1;
    }
    // The full length is returned, not only the added part: "ab" in 8 bytes with "%d" of 123
    // writes "ab123" and returns 5.
    return static_cast<int>(sizetLen) + lWritten;
}

// ---- the wide family ----

int SWcsCpy(char16_t *a_wszDst, size_t a_sizetDst, const char16_t *a_wszSrc)
{
    if (a_wszDst == nullptr || a_sizetDst == 0 || a_wszSrc == nullptr) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "SWcsCpy failed...%p %u %p", static_cast<void *>(a_wszDst),
               static_cast<unsigned>(a_sizetDst), static_cast<const void *>(a_wszSrc));
        return EINVAL;
    }
    // The wide copies mirror the narrow ones, with WcsNLen in place of strlen and strnlen;
    // SIZE_MAX means read up to the terminator.
    int lErr = CopyBehind(a_wszDst, a_sizetDst, 0, a_wszSrc, WcsNLen(a_wszSrc, SIZE_MAX));
    if (lErr != 0) {
        // The refused source is logged as UTF-8, cut to the log buffer.
        OS_LOG(OS_LOGLEVEL_ASSERT, "SWcsCpy failed...<%s>", WideForLog(a_wszSrc).Text());
    }
    return lErr;
}

int SWcsCat(char16_t *a_wszDst, size_t a_sizetDst, const char16_t *a_wszSrc)
{
    if (a_wszDst == nullptr || a_sizetDst == 0 || a_wszSrc == nullptr) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "SWcsCat failed...%p %u %p", static_cast<void *>(a_wszDst),
               static_cast<unsigned>(a_sizetDst), static_cast<const void *>(a_wszSrc));
        return EINVAL;
    }
    // An unterminated destination gives a length of a_sizetDst, which CopyBehind refuses.
    int lErr = CopyBehind(a_wszDst, a_sizetDst, WcsNLen(a_wszDst, a_sizetDst), a_wszSrc, WcsNLen(a_wszSrc, SIZE_MAX));
    if (lErr != 0) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "SWcsCat failed...<%s>", WideForLog(a_wszSrc).Text());
    }
    return lErr;
}

int SWcsNcpy(char16_t *a_wszDst, size_t a_sizetDst, const char16_t *a_wszSrc, size_t a_sizetCount)
{
    if (a_wszDst == nullptr || a_sizetDst == 0 || a_wszSrc == nullptr) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "SWcsNcpy failed...%p %u %p %u", static_cast<void *>(a_wszDst),
               static_cast<unsigned>(a_sizetDst), static_cast<const void *>(a_wszSrc),
               static_cast<unsigned>(a_sizetCount));
        return EINVAL;
    }
    int lErr = CopyBehind(a_wszDst, a_sizetDst, 0, a_wszSrc, WcsNLen(a_wszSrc, a_sizetCount));
    if (lErr != 0) {
        // Only a_sizetCount units of the source are converted for the log, since it may lack a
        // terminator.
        OS_LOG(OS_LOGLEVEL_ASSERT, "SWcsNcpy failed...<%s>", WideForLog(a_wszSrc, a_sizetCount).Text());
    }
    return lErr;
}

int SWcsNcat(char16_t *a_wszDst, size_t a_sizetDst, const char16_t *a_wszSrc, size_t a_sizetCount)
{
    if (a_wszDst == nullptr || a_sizetDst == 0 || a_wszSrc == nullptr) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "SWcsNcat failed...%p %u %p %u", static_cast<void *>(a_wszDst),
               static_cast<unsigned>(a_sizetDst), static_cast<const void *>(a_wszSrc),
               static_cast<unsigned>(a_sizetCount));
        return EINVAL;
    }
    int lErr =
        CopyBehind(a_wszDst, a_sizetDst, WcsNLen(a_wszDst, a_sizetDst), a_wszSrc, WcsNLen(a_wszSrc, a_sizetCount));
    if (lErr != 0) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "SWcsNcat failed...<%s>", WideForLog(a_wszSrc, a_sizetCount).Text());
    }
    return lErr;
}

int SWcsVprintf(char16_t *a_wszDst, size_t a_sizetDst, const char16_t *a_wszFormat, va_list a_valist)
{
    if (a_wszDst == nullptr || a_sizetDst == 0 || a_wszFormat == nullptr) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "SWcsVprintf failed...%p %u %p", static_cast<void *>(a_wszDst),
               static_cast<unsigned>(a_sizetDst), static_cast<const void *>(a_wszFormat));
        return -1;
    }
    // The sink writes straight into the caller's buffer; a_sizetDst counts char16_t units, not
    // bytes.
    WideSink sink(a_wszDst, a_sizetDst);
    va_list valist;
    // FormatWide works on a copy whose address it passes to every helper, so the caller's a_valist
    // itself is not advanced here.
    va_copy(valist, a_valist);
    bool blFormatOk = FormatWide(&sink, a_wszFormat, &valist);
    va_end(valist);
    // A malformed or refused conversion is handled like an overflow, so every failure ends in an
    // empty text and -1.
    if (!blFormatOk) {
        sink.SetOverflow();
    }
    sink.Terminate();
    if (sink.Overflow()) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "SWcsPrintf failed...<%s>", WideForLog(a_wszFormat).Text());
        return -1;
    }
    // Success returns the units written, terminator excluded: u"n=%d" with 42 gives u"n=42" and 4.
    return static_cast<int>(sink.Length());
}

int SWcsPrintf(char16_t *a_wszDst, size_t a_sizetDst, const char16_t *a_wszFormat, ...)
{
    // Bad arguments are caught here, so the log line names this call and SWcsVprintf is not
    // entered.
    if (a_wszDst == nullptr || a_sizetDst == 0 || a_wszFormat == nullptr) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "SWcsPrintf failed...%p %u %p", static_cast<void *>(a_wszDst),
               static_cast<unsigned>(a_sizetDst), static_cast<const void *>(a_wszFormat));
        return -1;
    }
    va_list valist;
    va_start(valist, a_wszFormat);
    int lWritten = SWcsVprintf(a_wszDst, a_sizetDst, a_wszFormat, valist);
    va_end(valist);
    return lWritten;
}

char *SWcsToUtf8(char *a_szDst, size_t a_sizetDst, const char16_t *a_wszSrc)
{
    if (a_szDst == nullptr || a_sizetDst == 0 || a_wszSrc == nullptr) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "SWcsToUtf8 failed...%p %u %p", static_cast<void *>(a_szDst),
               static_cast<unsigned>(a_sizetDst), static_cast<const void *>(a_wszSrc));
        return a_szDst;
    }
    // A text that does not fit is cut at a whole character and returned as a success; no error is
    // reported, unlike the copy calls.
    WideToUtf8(a_szDst, a_sizetDst, a_wszSrc, SIZE_MAX);
    return a_szDst;
}

// ---- tokens and numbers ----

char *SStrTok(char *a_szText, const char *a_szDelimiters, char **a_ppszContext)
{
    // A first call needs a_szText; later calls pass null and continue from *a_ppszContext, which
    // an earlier call must have set.
    if (a_szDelimiters == nullptr || a_ppszContext == nullptr || (a_szText == nullptr && *a_ppszContext == nullptr)) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "SStrTok failed...%p %p", static_cast<const void *>(a_szDelimiters),
               static_cast<void *>(a_ppszContext));
        return nullptr;
    }
    // strtok_r writes terminators into the text and keeps its place in *a_ppszContext, so several
    // tokenizations can run at once.
    return strtok_r(a_szText, a_szDelimiters, a_ppszContext);
}

char16_t *SWcsTok(char16_t *a_wszText, const char16_t *a_wszDelimiters, char16_t **a_ppwszContext)
{
    // Each character is compared with every delimiter in turn.
    auto blIsDelimiter = [a_wszDelimiters](char16_t a_wch) {
        for (const char16_t *pwsz = a_wszDelimiters; *pwsz != u'\0'; ++pwsz) {
            if (*pwsz == a_wch) {
                return true;
            }
        }
        return false;
    };
    // With a_wszText null the scan resumes at the saved position; a null saved position ends at
    // once.
    char16_t *pwsz = a_wszText != nullptr ? a_wszText : *a_ppwszContext;
    if (pwsz == nullptr) {
        return nullptr;
    }
    // Leading delimiters are skipped, so runs of them make no empty tokens: u",,a,b" with u","
    // gives u"a" then u"b".
    while (*pwsz != u'\0' && blIsDelimiter(*pwsz)) {
        ++pwsz;
    }
    // Only delimiters were left: the context stays on the terminator, so later calls keep
    // returning null.
    if (*pwsz == u'\0') {
        *a_ppwszContext = pwsz;
        return nullptr;
    }
    char16_t *pwszToken = pwsz;
    while (*pwsz != u'\0' && !blIsDelimiter(*pwsz)) {
        ++pwsz;
    }
    // The delimiter after a token becomes a terminator and the context moves past it; at the
    // text's end the context stays on the terminator.
    if (*pwsz != u'\0') {
        *pwsz++ = u'\0';
    }
    *a_ppwszContext = pwsz;
    return pwszToken;
}

char *SStrFromNum(int32_t a_lValue, char *a_szDst, size_t a_sizetDst, int a_lRadix)
{
    uint32_t u32Bits = static_cast<uint32_t>(a_lValue);
    // The magnitude is taken in unsigned arithmetic, so INT32_MIN needs no signed negation: 0u -
    // 0x80000000 is 0x80000000, i.e. 2147483648.
    uint64_t u64Magnitude = a_lValue < 0 ? static_cast<uint64_t>(0u - u32Bits) : u32Bits;
    return NumberToText("SStrFromNum", a_lValue < 0, u32Bits, u64Magnitude, a_szDst, a_sizetDst, a_lRadix);
}

char *SStrFromNum64(int64_t a_s64Value, char *a_szDst, size_t a_sizetDst, int a_lRadix)
{
    uint64_t u64Bits = static_cast<uint64_t>(a_s64Value);
    // 0u - u64Bits gives the magnitude of INT64_MIN, 9223372036854775808, without signed overflow.
    uint64_t u64Magnitude = a_s64Value < 0 ? 0u - u64Bits : u64Bits;
    return NumberToText("SStrFromNum64", a_s64Value < 0, u64Bits, u64Magnitude, a_szDst, a_sizetDst, a_lRadix);
}

// ---- text utilities ----

int SStrLen(const char *a_szSrc, size_t a_sizetSrc)
{
    // Null gives -1 without a log line.
    if (a_szSrc == nullptr) {
        return -1;
    }
    // The terminator is looked for only within a_sizetSrc bytes; none found gives -1 and a log
    // line of at most 16 characters.
    const void *pvEnd = memchr(a_szSrc, '\0', a_sizetSrc);
    if (pvEnd == nullptr) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "SStrLen failed...<%.*s>", a_sizetSrc < 16 ? static_cast<int>(a_sizetSrc) : 16,
               a_szSrc);
        return -1;
    }
    return static_cast<int>(static_cast<const char *>(pvEnd) - a_szSrc);
}

int SStrTrim(char *a_szDst, size_t a_sizetDst, const char *a_szSrc)
{
    if (a_szDst == nullptr || a_sizetDst == 0 || a_szSrc == nullptr) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "SStrTrim failed...%p %u %p", static_cast<void *>(a_szDst),
               static_cast<unsigned>(a_sizetDst), static_cast<const void *>(a_szSrc));
        return EINVAL;
    }
    // Leading white space is skipped by StrSkipSpace and trailing white space is cut by walking
    // back from the end; the source itself is not changed.
    const char *pszBegin = StrSkipSpace(a_szSrc);
    const char *pszEnd = pszBegin + strlen(pszBegin);
    while (pszEnd > pszBegin && isspace(static_cast<unsigned char>(pszEnd[-1]))) {
        --pszEnd;
    }
    size_t sizetLen = static_cast<size_t>(pszEnd - pszBegin);
    // The trimmed text must fit with its terminator, so "  ab  " needs 3 bytes; on failure the
    // destination is left as it was, unlike the copy calls.
    if (sizetLen >= a_sizetDst) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "SStrTrim failed...<%s>", a_szSrc);
        return ERANGE;
    }
    // memmove allows a_szDst and a_szSrc to be the same buffer, so a text can be trimmed in place.
    memmove(a_szDst, pszBegin, sizetLen);
    a_szDst[sizetLen] = '\0';
    return 0;
}

char *SStrGet(char *a_szDst, size_t a_sizetDst)
{
    if (a_szDst == nullptr || a_sizetDst == 0) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "SStrGet failed...%p %u", static_cast<void *>(a_szDst),
               static_cast<unsigned>(a_sizetDst));
        return nullptr;
    }
    // A negative count from the console read is taken as failure and gives null.
    int64_t s64Len = OsPlatConsoleReadLine(a_szDst, a_sizetDst);
    if (s64Len < 0) {
        return nullptr;
    }
    size_t sizetLen = static_cast<size_t>(s64Len);
    // One trailing "\n" and then one "\r" before it are removed, so "abc\r\n" returns "abc"; a
    // line with neither comes back as read.
    if (sizetLen > 0 && a_szDst[sizetLen - 1] == '\n') {
        a_szDst[--sizetLen] = '\0';
        if (sizetLen > 0 && a_szDst[sizetLen - 1] == '\r') {
            a_szDst[--sizetLen] = '\0';
        }
    }
    return a_szDst;
}

EOSSTS SStrReplace(char *a_szText, size_t a_sizetText, const char *a_szSearch, const char *a_szReplace, bool a_blAll)
{
    // An empty search text is refused, since strstr finds it at every position.
    if (a_szText == nullptr || a_sizetText == 0 || a_szSearch == nullptr || a_szReplace == nullptr ||
        a_szSearch[0] == '\0') {
        OS_LOG(OS_LOGLEVEL_ERROR, "null argument...");
        return OS_STS_FAIL;
    }
    // The text must be terminated inside a_sizetText; otherwise nothing is changed.
    size_t sizetLen = strnlen(a_szText, a_sizetText);
    if (sizetLen == a_sizetText) {
        OS_LOG(OS_LOGLEVEL_ERROR, "buffer overflow...<%.*s> %d <%s> <%s>", PrintWidth(a_sizetText), a_szText,
               static_cast<int>(a_sizetText), a_szSearch, a_szReplace);
        return OS_STS_FAIL;
    }
    size_t sizetSearch = strlen(a_szSearch);
    size_t sizetReplace = strlen(a_szReplace);
    bool blFound = false;
    for (size_t sizetFrom = 0;;) {
        char *pszHit = strstr(a_szText + sizetFrom, a_szSearch);
        if (pszHit == nullptr) {
            break;
        }
        // Before each growing replacement the free bytes, a_sizetText - sizetLen with one kept for
        // the terminator, must exceed the growth: a 10-byte buffer holding "aXb" can take "X" to
        // "12345", growth 4 against 7 free. A refusal returns after earlier replacements were
        // already made.
        if (sizetReplace > sizetSearch && sizetReplace - sizetSearch >= a_sizetText - sizetLen) {
            OS_LOG(OS_LOGLEVEL_ERROR, "buffer overflow...<%s> %d <%s> <%s>", a_szText, static_cast<int>(a_sizetText),
                   a_szSearch, a_szReplace);
            return OS_STS_FAIL;
        }
        size_t sizetAt = static_cast<size_t>(pszHit - a_szText);
        // The tail, terminator included, moves first so the replacement can be written over the
        // hit; memmove handles the overlap whichever way the text shifts.
        memmove(pszHit + sizetReplace, pszHit + sizetSearch, sizetLen - sizetAt - sizetSearch + 1);
        memcpy(pszHit, a_szReplace, sizetReplace);
        sizetLen = sizetLen - sizetSearch + sizetReplace;
        // The search resumes after the inserted text, so a replacement containing the search text
        // is not replaced again: "a" with "a" to "aa" gives "aa" and stops.
        sizetFrom = sizetAt + sizetReplace;
        blFound = true;
        if (!a_blAll) {
            break;
        }
    }
    return blFound ? OS_STS_SUCCESS : OS_STS_NOTFOUND;
}

char *StrIstr(const char *a_szText, const char *a_szSearch)
{
    if (a_szText == nullptr || a_szSearch == nullptr) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "StrIstr failed...%p %p", static_cast<const void *>(a_szText),
               static_cast<const void *>(a_szSearch));
        return nullptr;
    }
    // An empty search matches only an empty text.
    if (a_szSearch[0] == '\0') {
        return a_szText[0] == '\0' ? const_cast<char *>(a_szText) : nullptr;
    }
    // Each start position is tried in turn, so the work grows with the text's length times the
    // search's.
    for (const char *psz = a_szText; *psz != '\0'; ++psz) {
        size_t sizetAt = 0;
        // The comparison stops at the search's end or at the text's terminator, since tolower of 0
        // matches no search character; case folding follows the current C locale.
        while (a_szSearch[sizetAt] != '\0' && tolower(static_cast<unsigned char>(psz[sizetAt])) ==
                                                  tolower(static_cast<unsigned char>(a_szSearch[sizetAt]))) {
            ++sizetAt;
        }
        if (a_szSearch[sizetAt] == '\0') {
            return const_cast<char *>(psz);
        }
    }
    return nullptr;
}

char *StrNstr(const char *a_szText, const char *a_szSearch, size_t a_sizetLength)
{
    if (a_szText == nullptr || a_szSearch == nullptr) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "StrNstr failed...%p %p", static_cast<const void *>(a_szText),
               static_cast<const void *>(a_szSearch));
        return nullptr;
    }
    if (a_szSearch[0] == '\0') {
        // An empty search matches only an empty text with a nonzero length.
        return a_szText[0] == '\0' && a_sizetLength != 0 ? const_cast<char *>(a_szText) : nullptr;
    }
    size_t sizetSearch = strlen(a_szSearch);
    // A match must lie wholly within the first a_sizetLength characters and start before a
    // terminator: searching "abcdef" for "cd" finds nothing with length 3 and "cdef" with length
    // 4.
    for (size_t sizetStart = 0; sizetSearch <= a_sizetLength - sizetStart && a_szText[sizetStart] != '\0';
         ++sizetStart) {
        if (strncmp(a_szText + sizetStart, a_szSearch, sizetSearch) == 0) {
            return const_cast<char *>(a_szText + sizetStart);
        }
    }
    return nullptr;
}

char *StrSkipSpace(const char *a_szSrc)
{
    if (a_szSrc == nullptr) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "a_szSrc is null...");
        return nullptr;
    }
    // Returns the first non-space character or the terminator, with const dropped as strchr does.
    while (*a_szSrc != '\0' && isspace(static_cast<unsigned char>(*a_szSrc))) {
        ++a_szSrc;
    }
    return const_cast<char *>(a_szSrc);
}

char *StrSkipToSpace(const char *a_szSrc)
{
    if (a_szSrc == nullptr) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "a_szSrc is null...");
        return nullptr;
    }
    // Returns the first white-space character or the terminator.
    while (*a_szSrc != '\0' && !isspace(static_cast<unsigned char>(*a_szSrc))) {
        ++a_szSrc;
    }
    return const_cast<char *>(a_szSrc);
}

char *OsStrDup(const char *a_szSrc, size_t a_sizetExtra, const char *a_szFile, int a_lLine)
{
    if (a_szSrc == nullptr) {
        return nullptr;
    }
    size_t sizetLen = strlen(a_szSrc);
    char *pszCopy = nullptr;
    // The test keeps length + 1 + extra within size_t; the a_sizetExtra bytes after the copied
    // terminator are room for the caller.
    if (a_sizetExtra < SIZE_MAX - sizetLen) {
        // The caller's file and line go to OsMemAlloc with the request.
        pszCopy = static_cast<char *>(OsMemAlloc(sizetLen + 1 + a_sizetExtra, a_szFile, a_lLine, OS_LOGFLAG_NORMAL));
    }
    if (pszCopy == nullptr) {
        OS_LOG(OS_LOGLEVEL_ERROR, "OsMemAlloc failed...");
        return nullptr;
    }
    memcpy(pszCopy, a_szSrc, sizetLen + 1);
    return pszCopy;
}

size_t StrUtf8WideLength(const char *a_szSrc)
{
    if (a_szSrc == nullptr) {
        return 0;
    }
    const auto *pu8Src = reinterpret_cast<const unsigned char *>(a_szSrc);
    size_t sizetUnits = 0;
    // Counts the UTF-16 units the text needs, terminator excluded: "a" followed by E2 82 AC gives
    // 2, and a four-byte character counts 2 by itself.
    for (size_t sizetAt = 0; pu8Src[sizetAt] != 0;) {
        char32_t c32Value;
        size_t sizetSeq = DecodeUtf8(pu8Src + sizetAt, &c32Value);
        // Any invalid sequence makes the whole answer 0, the same as an empty text.
        if (sizetSeq == 0) {
            OS_LOG(OS_LOGLEVEL_ASSERT, "MultiByteToWideChar failed <%s>", a_szSrc);
            return 0;
        }
        sizetUnits += c32Value >= 0x10000 ? 2 : 1;
        sizetAt += sizetSeq;
    }
    return sizetUnits;
}

bool StrIsDigits(const char *a_szSrc)
{
    return a_szSrc != nullptr && AllDigits(a_szSrc, strlen(a_szSrc));
}

void StrLower(char *a_szText)
{
    // Only ASCII A to Z change, whatever the locale; bytes above 0x7F, UTF-8 included, stay as
    // they are.
    for (char *psz = a_szText; *psz != '\0'; ++psz) {
        if (*psz >= 'A' && *psz <= 'Z') {
            *psz = static_cast<char>(*psz - 'A' + 'a');
        }
    }
}

bool OsConsoleKeyPressed(const char *a_szKeys, bool a_blFlush)
{
    char achPending[64];
    // Pending input is only peeked, up to 64 characters, not consumed; a failed peek counts as no
    // key.
    int64_t s64Pending = OsPlatConsolePeek(achPending, sizeof(achPending));
    if (s64Pending < 0) {
        return false;
    }
    // With no key list any pending input counts; otherwise a pending character must appear in
    // a_szKeys.
    bool blAnyKey = a_szKeys == nullptr || a_szKeys[0] == '\0';
    if (blAnyKey && s64Pending > 0) {
        if (a_blFlush) {
            OsPlatConsoleFlush();
        }
        return true;
    }
    for (int64_t s64At = 0; !blAnyKey && s64At < s64Pending; ++s64At) {
        // A pending 0 byte is skipped, because strchr would find the list's own terminator.
        if (achPending[s64At] != '\0' && strchr(a_szKeys, achPending[s64At]) != nullptr) {
            // A matched key returns without flushing, so it stays for the next read; any pending
            // input with an empty key list, and every miss, is flushed when a_blFlush is set.
            return true;
        }
    }
    if (a_blFlush) {
        OsPlatConsoleFlush();
    }
    return false;
}

int PtrToStr(const void *a_pvValue, char *a_szDst, size_t a_sizetDst)
{
    if (a_szDst == nullptr || a_sizetDst == 0) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "PtrToStr failed...%p %u", static_cast<void *>(a_szDst),
               static_cast<unsigned>(a_sizetDst));
        return 0;
    }
    // Two hex digits per pointer byte: 16 on a 64-bit build, plus a terminator.
    constexpr size_t sizetDigits = 2 * sizeof(void *);
    if (a_sizetDst <= sizetDigits) {
        a_szDst[0] = '\0';
        OS_LOG(OS_LOGLEVEL_ASSERT, "a_lValueSizeInBytes too small...");
        return 0;
    }
    // Zero-padded lower-case hex without a 0x prefix, so a pointer of value 0x1f prints as
    // 000000000000001f on a 64-bit build; the result is SStrPrintf's count.
    return SStrPrintf(a_szDst, a_sizetDst, "%0*" PRIxPTR, static_cast<int>(sizetDigits),
                      reinterpret_cast<uintptr_t>(a_pvValue));
}

uint32_t StrHexToU32(const char *a_szSrc)
{
    // Digits beyond the low 32 bits are dropped by the cast: "123456789" gives 0x23456789.
    return static_cast<uint32_t>(HexToU64(a_szSrc, SIZE_MAX));
}

uint32_t StrHexToU32N(const char *a_szSrc, size_t a_sizetCount)
{
    // At most a_sizetCount digits are read after any 0x prefix, which lets StrToGuid take
    // fixed-width fields from one text.
    return static_cast<uint32_t>(HexToU64(a_szSrc, a_sizetCount));
}

uint64_t StrHexToU64(const char *a_szSrc)
{
    return HexToU64(a_szSrc, SIZE_MAX);
}

void *StrHexToPtr(const char *a_szSrc)
{
    // The value passes through uintptr_t, so a 32-bit build keeps only the low 32 bits.
    return reinterpret_cast<void *>(static_cast<uintptr_t>(HexToU64(a_szSrc, SIZE_MAX)));
}

int StrWildcardMatch(const char *a_szPattern, const char *a_szText)
{
    // Returns 0 for a match and 1 otherwise; '*' matches any run, '?' any one character, other
    // characters match exactly, case included. A null argument is no match.
    if (a_szPattern == nullptr || a_szText == nullptr) {
        return 1;
    }
    const char *pszPattern = a_szPattern;
    const char *pszText = a_szText;
    // The part before the first '*' must match character for character; a mismatch there fails at
    // once.
    while (*pszText != '\0' && *pszPattern != '*') {
        if (*pszPattern != *pszText && *pszPattern != '?') {
            return 1;
        }
        ++pszPattern;
        ++pszText;
    }
    const char *pszPatternMark = nullptr;
    const char *pszTextMark = nullptr;
    while (*pszText != '\0') {
        // At a '*' the pattern position after it and the next text position are saved; a trailing
        // '*' matches all the rest.
        if (*pszPattern == '*') {
            if (*++pszPattern == '\0') {
                return 0;
            }
            pszPatternMark = pszPattern;
            pszTextMark = pszText + 1;
        } else if (*pszPattern == *pszText || *pszPattern == '?') {
            ++pszPattern;
            ++pszText;
        } else {
            // A mismatch after a '*' restarts the pattern just after it while the star takes one
            // more text character: for "*b" against "ab", 'b' first fails on 'a', then the star
            // takes 'a' and 'b' matches.
            pszPattern = pszPatternMark;
            pszText = pszTextMark++;
        }
    }
    // Once the text is used up, only stars may remain in the pattern.
    while (*pszPattern == '*') {
        ++pszPattern;
    }
    return *pszPattern != '\0' ? 1 : 0;
}

// ---- GUIDs ----

bool OsGuidCreate(OsGuid *a_pguid, char *a_szGuid, size_t a_sizetGuid, bool a_blBraces)
{
    OsGuid guid;
    // All 16 bytes come from OsPlatRandomBytes; on failure nothing is written to the outputs.
    if (OsPlatRandomBytes(&guid, sizeof(guid)) != OS_STS_SUCCESS) {
        OS_LOG(OS_LOGLEVEL_ERROR, "OsGuidCreate failed...%u", OsPlatGetLastError());
        return false;
    }
    // Version 4 (random) and the RFC 4122 variant, as the system's own GUIDs.
    guid.u16Data3 = static_cast<uint16_t>((guid.u16Data3 & 0x0FFF) | 0x4000);
    // The top four bits of Data3 become 0100 and the top two bits of Data4[0] become 10: 0xABCD
    // turns into 0x4BCD and 0xFF into 0xBF.
    guid.au8Data4[0] = static_cast<uint8_t>((guid.au8Data4[0] & 0x3F) | 0x80);
    if (a_pguid != nullptr) {
        *a_pguid = guid;
    }
    if (a_szGuid != nullptr) {
        // The text form's outcome is not passed on; true only says the GUID was made.
        GuidToStr(a_szGuid, a_sizetGuid, &guid, a_blBraces);
    }
    return true;
}

bool GuidToStr(char *a_szGuid, size_t a_sizetGuid, const OsGuid *a_pguid, bool a_blBraces)
{
    if (a_szGuid == nullptr || a_sizetGuid == 0 || a_pguid == nullptr) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "null argument...");
        return false;
    }
    const uint8_t *pu8 = a_pguid->au8Data4;
    // Data1, Data2 and Data3 print as numbers and Data4 byte by byte, lower case, giving 36
    // characters or 38 with braces; without room for those plus a terminator the result is false
    // and the text empty.
    return SStrPrintf(a_szGuid, a_sizetGuid, "%s%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x%s",
                      a_blBraces ? "{" : "", a_pguid->u32Data1, static_cast<unsigned>(a_pguid->u16Data2),
                      static_cast<unsigned>(a_pguid->u16Data3), pu8[0], pu8[1], pu8[2], pu8[3], pu8[4], pu8[5], pu8[6],
                      pu8[7], a_blBraces ? "}" : "") > 0;
}

bool StrToGuid(OsGuid *a_pguid, const char *a_szGuid, bool a_blBraces)
{
    if (a_pguid == nullptr || a_szGuid == nullptr) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "null argument...");
        return false;
    }
    *a_pguid = OsGuid{};
    size_t sizetOffset = a_blBraces ? 1 : 0;
    // strnlen stops at 40, past both valid lengths, so an overlong text fails without being read
    // to its end.
    size_t sizetLen = strnlen(a_szGuid, 40);
    if (sizetLen != 36 + 2 * sizetOffset) {
        if (a_blBraces) {
            OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "invalid guid, not 38 characters...<%s>", a_szGuid);
        } else {
            OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "invalid guid, not 36 characters...<%s>", a_szGuid);
        }
        return false;
    }
    for (size_t sizetAt = 0; sizetAt < sizetLen; ++sizetAt) {
        // With braces, position 0 gives a wrapped sizetInner that is never used, because the brace
        // test comes first.
        size_t sizetInner = sizetAt - sizetOffset;
        char chWanted = 0;
        if (a_blBraces && sizetAt == 0) {
            chWanted = '{';
        } else if (a_blBraces && sizetAt == sizetLen - 1) {
            chWanted = '}';
        } else if (sizetInner == 8 || sizetInner == 13 || sizetInner == 18 || sizetInner == 23) {
            chWanted = '-';
        }
        bool blOk = chWanted != 0 ? a_szGuid[sizetAt] == chWanted : HexValue(a_szGuid[sizetAt]) != HEX_NONE;
        if (!blOk) {
            OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "invalid guid at %d...<%s>", static_cast<int>(sizetAt), a_szGuid);
            return false;
        }
    }
    const char *pszHex = a_szGuid + sizetOffset;
    // Each field is read with a fixed digit count, and the offsets step over the dashes: Data2
    // starts at 9, Data3 at 14.
    a_pguid->u32Data1 = StrHexToU32N(pszHex, 8);
    a_pguid->u16Data2 = static_cast<uint16_t>(StrHexToU32N(pszHex + 9, 4));
    a_pguid->u16Data3 = static_cast<uint16_t>(StrHexToU32N(pszHex + 14, 4));
    // Data4's eight bytes start at 19 and 21 before the last dash and at 24 to 34 after it, two
    // digits each.
    static constexpr size_t asizetByteAt[8] = {19, 21, 24, 26, 28, 30, 32, 34};
    for (size_t sizetByte = 0; sizetByte < 8; ++sizetByte) {
        a_pguid->au8Data4[sizetByte] = static_cast<uint8_t>(StrHexToU32N(pszHex + asizetByteAt[sizetByte], 2));
    }
    return true;
}

// ---- versions ----

EOSSTS StrToVersion(const char *a_szVersion, int32_t *a_plMajor, int32_t *a_plMinor, int32_t *a_plPatch,
                    int32_t *a_plBuild)
{
    // Every non-null output is set to 0 first, even when another argument is null and the call
    // fails.
    int32_t *aplField[4] = {a_plMajor, a_plMinor, a_plPatch, a_plBuild};
    bool blNull = a_szVersion == nullptr;
    for (int32_t *plField : aplField) {
        if (plField != nullptr) {
            *plField = 0;
        }
        blNull = blNull || plField == nullptr;
    }
    if (blNull) {
        OS_LOG(OS_LOGLEVEL_ERROR, "invalid argument");
        return OS_STS_FAIL;
    }
    size_t sizetLen = strlen(a_szVersion);
    // Exactly eight digits read as four two-digit fields: "01020304" gives 1, 2, 3, 4, the form
    // VersionToStr writes when not dotted.
    if (sizetLen == 8 && AllDigits(a_szVersion, 8)) {
        for (size_t sizetField = 0; sizetField < 4; ++sizetField) {
            *aplField[sizetField] = (a_szVersion[2 * sizetField] - '0') * 10 + (a_szVersion[2 * sizetField + 1] - '0');
        }
        return OS_STS_SUCCESS;
    }
    size_t sizetDots = 0;
    for (const char *psz = a_szVersion; *psz != '\0'; ++psz) {
        // Otherwise only digits and dots are allowed, with at most three dots for four fields.
        if (*psz != '.' && !isdigit(static_cast<unsigned char>(*psz))) {
            OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "Non-numeric version...<%s>", a_szVersion);
            return OS_STS_BADARG;
        }
        sizetDots += *psz == '.' ? 1 : 0;
    }
    if (sizetDots > 3) {
        OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "More than 4 version fields...<%s>", a_szVersion);
        return OS_STS_BADARG;
    }
    const char *psz = a_szVersion;
    // Missing fields stay 0 and an empty field reads as 0: "1..3" gives 1, 0, 3, 0 and "2.5" gives
    // 2, 5, 0, 0.
    for (size_t sizetField = 0; sizetField < 4 && *psz != '\0'; ++sizetField) {
        *aplField[sizetField] = ReadField(&psz);
        if (*psz == '.') {
            ++psz;
        }
    }
    return OS_STS_SUCCESS;
}

EOSSTS VersionToStr(char *a_szDst, size_t a_sizetDst, bool a_blDotted, int32_t a_lMajor, int32_t a_lMinor,
                    int32_t a_lPatch, int32_t a_lBuild)
{
    int lWritten;
    if (!a_blDotted) {
        lWritten = SStrPrintf(a_szDst, a_sizetDst, "%02d%02d%02d%02d", a_lMajor, a_lMinor, a_lPatch, a_lBuild);
    } else if (a_lBuild != 0) {
        lWritten = SStrPrintf(a_szDst, a_sizetDst, "%d.%d.%d.%d", a_lMajor, a_lMinor, a_lPatch, a_lBuild);
    } else if (a_lPatch != 0) {
        lWritten = SStrPrintf(a_szDst, a_sizetDst, "%d.%d.%d", a_lMajor, a_lMinor, a_lPatch);
    } else {
        lWritten = SStrPrintf(a_szDst, a_sizetDst, "%d.%d", a_lMajor, a_lMinor);
    }
    if (lWritten >= 0) {
        return OS_STS_SUCCESS;
    }
    // A failed SStrPrintf with a usable buffer means the text did not fit.
    return a_szDst == nullptr || a_sizetDst == 0 ? OS_STS_BADARG : OS_STS_NOMEMORY;
}

EOSSTS StrVersionFormat(char *a_szDst, size_t a_sizetDst, const char *a_szVersion, bool a_blDotted)
{
    int32_t alField[4];
    // A parsed version is rewritten in the requested form: "1.2.3" undotted becomes "01020300",
    // and "01020300" dotted becomes "1.2.3".
    EOSSTS eossts = StrToVersion(a_szVersion, &alField[0], &alField[1], &alField[2], &alField[3]);
    if (eossts == OS_STS_SUCCESS) {
        return VersionToStr(a_szDst, a_sizetDst, a_blDotted, alField[0], alField[1], alField[2], alField[3]);
    }
    if (a_blDotted) {
        // Text that cannot be parsed is copied as it stands in dotted mode, unless source and
        // destination are one buffer; the parse status is returned either way.
        if (a_szVersion != a_szDst) {
            SStrCpy(a_szDst, a_sizetDst, a_szVersion);
        }
        return eossts;
    }
    // In undotted mode an unparsable version is replaced by "00000000".
    OS_LOG(OS_LOGLEVEL_ERROR, "version not supported, use v0...<%s>", a_szVersion != nullptr ? a_szVersion : "");
    VersionToStr(a_szDst, a_sizetDst, false, 0, 0, 0, 0);
    return eossts;
}

// ---- digest and cipher ----

EOSSTS StrSha256Hex(const void *a_pvData, size_t a_sizetData, char *a_szDst, size_t a_sizetDst)
{
    // The buffer needs two characters per digest byte plus a terminator; null data is allowed only
    // with length 0.
    if (a_szDst == nullptr || a_sizetDst <= 2 * OS_PLAT_SHA256_BYTES || (a_pvData == nullptr && a_sizetData != 0)) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "Bad argument...");
        // Null data with a length is a bad argument; any other failed check here means the
        // destination is missing or too small.
        return a_pvData == nullptr && a_sizetData != 0 ? OS_STS_BADARG : OS_STS_NOMEMORY;
    }
    uint8_t au8Digest[OS_PLAT_SHA256_BYTES];
    if (OsPlatCryptSha256(a_pvData, a_sizetData, au8Digest) != OS_STS_SUCCESS) {
        OS_LOG(OS_LOGLEVEL_ERROR, "SHA-256 failed...");
        return OS_STS_FAIL;
    }
    static constexpr char achDigits[] = "0123456789ABCDEF";
    // Upper-case hex, high nibble first: the byte 0x3A writes "3A".
    for (size_t sizetAt = 0; sizetAt < OS_PLAT_SHA256_BYTES; ++sizetAt) {
        a_szDst[2 * sizetAt] = achDigits[au8Digest[sizetAt] >> 4];
        a_szDst[2 * sizetAt + 1] = achDigits[au8Digest[sizetAt] & 0x0F];
    }
    a_szDst[2 * OS_PLAT_SHA256_BYTES] = '\0';
    return OS_STS_SUCCESS;
}

namespace {

// The cipher key: the MD5 of the pass phrase. Logs its own failure.
bool DeriveKey(const char *a_szPassPhrase, uint8_t a_au8Key[OS_PLAT_MD5_BYTES])
{
    // The pass phrase's bytes without its terminator are hashed, so the key is always
    // OS_PLAT_MD5_BYTES long.
    if (OsPlatCryptMd5(a_szPassPhrase, strlen(a_szPassPhrase), a_au8Key) != OS_STS_SUCCESS) {
        OS_LOG(OS_LOGLEVEL_ERROR, "CryptHashData failed...");
        return false;
    }
    return true;
}

// RC4 in place; a_pszFailure names the step in the log when it fails.
bool RunCipher(const uint8_t a_au8Key[OS_PLAT_MD5_BYTES], uint8_t *a_pu8Data, size_t a_sizetData,
               const char *a_pszFailure)
{
    // The same call serves both StrEncrypt and StrDecrypt: applying the key stream again restores
    // the data.
    EOSSTS eossts = OsPlatCryptRc4(a_au8Key, OS_PLAT_MD5_BYTES, a_pu8Data, a_sizetData);
    if (eossts == OS_STS_NOTSUPPORTED) {
        OS_LOG(OS_LOGLEVEL_ERROR, "CryptAcquireContext failed...");
        return false;
    }
    if (eossts != OS_STS_SUCCESS) {
        OS_LOG(OS_LOGLEVEL_ERROR, "%s", a_pszFailure);
        return false;
    }
    return true;
}

} // namespace

int StrEncrypt(uint8_t **a_ppu8Out, size_t *a_psizetOut, const char *a_szPlain, const char *a_szPassPhrase,
               size_t a_sizetBlock)
{
    // Empty plain text, an empty pass phrase and block size 0 are refused; every failure returns 1
    // and success returns 0.
    if (a_ppu8Out == nullptr || a_psizetOut == nullptr || a_szPlain == nullptr || a_szPlain[0] == '\0' ||
        a_szPassPhrase == nullptr || a_szPassPhrase[0] == '\0' || a_sizetBlock == 0) {
        OS_LOG(OS_LOGLEVEL_ERROR, "Bad argument...");
        return 1;
    }
    // The terminator is enciphered with the text, so deciphering yields a terminated string.
    size_t sizetText = strlen(a_szPlain) + 1;
    if (sizetText > SIZE_MAX - a_sizetBlock) {
        OS_LOG(OS_LOGLEVEL_ERROR, "Bad argument...");
        return 1;
    }
    uint8_t au8Key[OS_PLAT_MD5_BYTES];
    if (!DeriveKey(a_szPassPhrase, au8Key)) {
        return 1;
    }
    // The output rounds up to the next whole block and always grows by some padding: 11 bytes with
    // block 8 give 16, and 16 bytes give 24.
    size_t sizetOut = sizetText - sizetText % a_sizetBlock + a_sizetBlock;
    auto *pu8Out = static_cast<uint8_t *>(OsMemAlloc(sizetOut, __FILE__, __LINE__, OS_LOGFLAG_NORMAL));
    if (pu8Out == nullptr) {
        OS_LOG(OS_LOGLEVEL_ERROR, "OsMemAlloc failed...");
        return 1;
    }
    memcpy(pu8Out, a_szPlain, sizetText);
    // Only the text and its terminator are enciphered, while *a_psizetOut reports the padded size.
    if (!RunCipher(au8Key, pu8Out, sizetText, "CryptEncrypt failed...")) {
        // On failure the buffer is freed and the outputs are left as they were.
        OsMemFree(pu8Out, __FILE__, __LINE__, OS_LOGFLAG_NORMAL);
        return 1;
    }
    *a_ppu8Out = pu8Out;
    *a_psizetOut = sizetOut;
    return 0;
}

int StrDecrypt(char **a_ppszOut, size_t *a_psizetOut, const uint8_t *a_pu8Data, size_t a_sizetData, size_t a_sizetBlock,
               const char *a_szPassPhrase)
{
    if (a_ppszOut == nullptr || a_psizetOut == nullptr || a_pu8Data == nullptr || a_sizetData == 0 ||
        a_szPassPhrase == nullptr || a_szPassPhrase[0] == '\0' || a_sizetBlock == 0 || a_sizetData == SIZE_MAX) {
        OS_LOG(OS_LOGLEVEL_ERROR, "Bad argument...");
        return 1;
    }
    uint8_t au8Key[OS_PLAT_MD5_BYTES];
    if (!DeriveKey(a_szPassPhrase, au8Key)) {
        return 1;
    }
    auto *pszOut = static_cast<char *>(OsMemAlloc(a_sizetData + 1, __FILE__, __LINE__, OS_LOGFLAG_NORMAL));
    if (pszOut == nullptr) {
        OS_LOG(OS_LOGLEVEL_ERROR, "OsMemAlloc failed...");
        return 1;
    }
    memcpy(pszOut, a_pu8Data, a_sizetData);
    // Only whole blocks are deciphered, which covers any length StrEncrypt gives: 24 bytes with
    // block 8 all go through. The size reported is that block length, not the string's.
    size_t sizetOut = a_sizetData - a_sizetData % a_sizetBlock;
    // The same pass phrase gives the same key and key stream, which undoes StrEncrypt.
    if (!RunCipher(au8Key, reinterpret_cast<uint8_t *>(pszOut), sizetOut, "CryptDecrypt failed...")) {
        OsMemFree(pszOut, __FILE__, __LINE__, OS_LOGFLAG_NORMAL);
        return 1;
    }
    *a_ppszOut = pszOut;
    *a_psizetOut = sizetOut;
    return 0;
}
