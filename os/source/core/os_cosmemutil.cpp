/*
 * Implements byte-buffer utilities: Base64 and percent encoding and decoding, 16-bit
 * ones'-complement sums, little-endian integer packing, setting, copying and logging bit ranges, a
 * bounded search, in-place packing of zero-separated string lists, and tracked address-space
 * reservations. The exported functions rely on the file-local helpers in the anonymous namespace
 * for table lookups, bit addressing and bounds checks. The only shared state is the 64-slot
 * reservation table. OsMemReserve fills it and OsMemRelease empties it under one spin-lock word,
 * so a release needs only the address. Every other function works on the caller's buffers alone.
 */
#include "os_cosmemutil.h"

#include <cstdlib>
#include <cstring>

#include "lasterror.h"
#include "os_coslog.h"
#include "os_cossync.h"
#include "virtualalloc.h"

namespace {

// Indexed by a 6-bit value from 0 to 63; every index is masked with 63, so the terminator at index
// 64 is never read.
const char s_szBase64Standard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
const char s_szBase64UrlSafe[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
// Uppercase only, so OsMemUrlEncode emits forms such as %2F; HexValue accepts either case on the
// way back.
const char s_szHexDigits[] = "0123456789ABCDEF";

// Both alphabets at once: '+' and '-' are 62, '/' and '_' are 63.
int Base64Value(unsigned char a_u8Char)
{
    // Returns the 6-bit value, or -1 for any character outside both alphabets, '=' included, so
    // callers must test for padding before calling.
    if (a_u8Char >= 'A' && a_u8Char <= 'Z') {
        return a_u8Char - 'A';
    }
    if (a_u8Char >= 'a' && a_u8Char <= 'z') {
        return a_u8Char - 'a' + 26;
    }
    if (a_u8Char >= '0' && a_u8Char <= '9') {
        return a_u8Char - '0' + 52;
    }
    if (a_u8Char == '+' || a_u8Char == '-') {
        return 62;
    }
    if (a_u8Char == '/' || a_u8Char == '_') {
        return 63;
    }
    return -1;
}

// Maps one hexadecimal digit of either case to 0..15, or to -1 so that OsMemUrlDecode can fall
// back to copying the character.
int HexValue(unsigned char a_u8Char)
{
    if (a_u8Char >= '0' && a_u8Char <= '9') {
        return a_u8Char - '0';
    }
    if (a_u8Char >= 'A' && a_u8Char <= 'F') {
        return a_u8Char - 'A' + 10;
    }
    if (a_u8Char >= 'a' && a_u8Char <= 'f') {
        return a_u8Char - 'a' + 10;
    }
    return -1;
}

// Plain ASCII range tests: bytes above 127 never count as letters, whatever the locale.
bool IsAsciiAlnum(unsigned char a_u8Char)
{
    return (a_u8Char >= '0' && a_u8Char <= '9') || (a_u8Char >= 'A' && a_u8Char <= 'Z') ||
           (a_u8Char >= 'a' && a_u8Char <= 'z');
}

// One group of up to 3 bytes as 4 characters, padded with "=".
void EncodeGroup(char *a_szOut, const uint8_t *a_pu8Data, size_t a_sizetBytes, const char *a_szAlphabet)
{
    // The group's bytes fill bits 23..0 from the top, and missing bytes stay zero; the single byte
    // 0x4D gives 0x4D0000, whose top two 6-bit fields, 19 and 16, give "TQ==" once padded.
    uint32_t u32Bits = static_cast<uint32_t>(a_pu8Data[0]) << 16;
    if (a_sizetBytes > 1) {
        u32Bits |= static_cast<uint32_t>(a_pu8Data[1]) << 8;
    }
    if (a_sizetBytes > 2) {
        u32Bits |= a_pu8Data[2];
    }
    a_szOut[0] = a_szAlphabet[(u32Bits >> 18) & 63];
    a_szOut[1] = a_szAlphabet[(u32Bits >> 12) & 63];
    // Two input bytes need three characters and one byte needs two, so the third and fourth places
    // fall back to '=' by the byte count, not by the bits.
    a_szOut[2] = a_sizetBytes > 1 ? a_szAlphabet[(u32Bits >> 6) & 63] : '=';
    a_szOut[3] = a_sizetBytes > 2 ? a_szAlphabet[u32Bits & 63] : '=';
}

uint64_t BitsOf(uint64_t a_u64Bytes)
{
    // Saturates at UINT64_MAX instead of letting the shift by 3 drop high bits, so a huge byte
    // size still compares as large.
    return a_u64Bytes > (UINT64_MAX >> 3) ? UINT64_MAX : a_u64Bytes << 3;
}

// Written so that first bit + count cannot wrap round.
bool BitRangeFits(uint64_t a_u64Size, uint64_t a_u64FirstBit, uint64_t a_u64Count)
{
    // Testing the count first keeps u64Bits - a_u64Count from wrapping; 2 bytes give 16 bits, so
    // first bit 10 with count 6 fits and first bit 11 does not.
    uint64_t u64Bits = BitsOf(a_u64Size);
    return a_u64Count <= u64Bits && a_u64FirstBit <= u64Bits - a_u64Count;
}

bool GetBit(const uint8_t *a_pu8Buffer, uint64_t a_u64Bit)
{
    // Bit n lives in byte n / 8, most significant bit first: bit 9 is mask 0x40 of byte 1.
    return (a_pu8Buffer[a_u64Bit >> 3] & (0x80u >> (a_u64Bit & 7))) != 0;
}

void PutBit(uint8_t *a_pu8Buffer, uint64_t a_u64Bit, bool a_blOn)
{
    // Read-modify-write of a single byte, so the other seven bits keep their values.
    uint8_t u8Mask = static_cast<uint8_t>(0x80u >> (a_u64Bit & 7));
    if (a_blOn) {
        a_pu8Buffer[a_u64Bit >> 3] |= u8Mask;
    } else {
        a_pu8Buffer[a_u64Bit >> 3] &= static_cast<uint8_t>(~u8Mask);
    }
}

bool IsByteAligned(uint64_t a_u64Bits)
{
    // True for multiples of 8, which lets the bit functions use memset or memmove on whole bytes.
    return (a_u64Bits & 7) == 0;
}

// One line of a_u64Count characters with a blank after every 8 of them.
void LogBitLine(char *a_szLine, uint64_t a_u64Count, char (*a_pfnchar)(const void *, uint64_t), const void *a_pvArg)
{
    // The caller sizes a_szLine for one character per index, one blank per full 8 and the
    // terminator; the same buffer is overwritten for each line.
    char *pszOut = a_szLine;
    for (uint64_t u64 = 0; u64 < a_u64Count; ++u64) {
        *pszOut++ = a_pfnchar(a_pvArg, u64);
        // Indices 7, 15, 23 and so on end a group, so 20 characters come out as 8, blank, 8,
        // blank, 4.
        if ((u64 & 7) == 7) {
            *pszOut++ = ' ';
        }
    }
    *pszOut = '\0';
    // Each call produces one log record at error level with the "dspbits>>>" prefix.
    OS_LOG(OS_LOGLEVEL_ERROR, "dspbits>>> %s", a_szLine);
}

// The digit functions ignore their argument and print digits of the index, so index 123 shows 1, 2
// and 3 on the hundreds, tens and units rulers.
char HundredsDigit(const void *, uint64_t a_u64Index)
{
    return static_cast<char>('0' + (a_u64Index / 100) % 10);
}

char TensDigit(const void *, uint64_t a_u64Index)
{
    return static_cast<char>('0' + (a_u64Index / 10) % 10);
}

char UnitsDigit(const void *, uint64_t a_u64Index)
{
    return static_cast<char>('0' + a_u64Index % 10);
}

// Underline row logged between the rulers and the bits.
char Tilde(const void *, uint64_t)
{
    return '~';
}

// Carries the buffer and the first bit through LogBitLine's void pointer, so BitDigit can print
// bit u64FirstBit + index.
struct OsBitSpan {
    const uint8_t *pu8Buffer;
    uint64_t u64FirstBit;
};

char BitDigit(const void *a_pvSpan, uint64_t a_u64Index)
{
    auto posbitspan = static_cast<const OsBitSpan *>(a_pvSpan);
    return GetBit(posbitspan->pu8Buffer, posbitspan->u64FirstBit + a_u64Index) ? '1' : '0';
}

// Reservations, so that a release knows the size to unmap.
struct OsReservation {
    // Null marks a free slot; RememberReservation takes the first free one, and ForgetReservation
    // resets a slot to all zero.
    void *pvAddress;
    size_t sizetSize;
};
// Fixed capacity: once all 64 slots hold live reservations, OsMemReserve unmaps each new region
// and fails.
constexpr int OS_MEM_RESERVATIONS = 64;
OsReservation s_aosreservation[OS_MEM_RESERVATIONS];
// Spin-lock word guarding the table; as a static it starts at zero.
uint32_t s_u32ReservationLock;

bool RememberReservation(void *a_pvAddress, size_t a_sizetSize)
{
    bool blStored = false;
    OsSyncSpinLock(&s_u32ReservationLock);
    // Linear scan for the first free slot; at most 64 entries are visited while the lock is held.
    for (OsReservation &osreservation : s_aosreservation) {
        if (osreservation.pvAddress == nullptr) {
            osreservation = {a_pvAddress, a_sizetSize};
            blStored = true;
            break;
        }
    }
    OsSyncSpinUnlock(&s_u32ReservationLock);
    return blStored;
}

// Returns the remembered size and frees the slot, or 0 when the address is not in the table;
// OsMemReserve never stores a size of 0, so 0 can only mean not found.
size_t ForgetReservation(void *a_pvAddress)
{
    size_t sizetSize = 0;
    OsSyncSpinLock(&s_u32ReservationLock);
    for (OsReservation &osreservation : s_aosreservation) {
        if (osreservation.pvAddress == a_pvAddress) {
            sizetSize = osreservation.sizetSize;
            osreservation = {};
            break;
        }
    }
    OsSyncSpinUnlock(&s_u32ReservationLock);
    return sizetSize;
}

} // namespace

// Output is 4 characters per started group of 3 bytes plus the terminator, so 5 bytes become 8
// characters and need a_sizetDst of at least 9. Empty data succeeds with an empty string.
EOSSTS OsMemBase64Encode(char *a_szDst, size_t a_sizetDst, size_t *a_psizetLength, const void *a_pvData,
                         size_t a_sizetData, uint8_t a_blUrlSafe)
{
    if (a_szDst == nullptr || a_sizetDst == 0 || a_psizetLength == nullptr || a_pvData == nullptr) {
        OS_LOG(OS_LOGLEVEL_ERROR, "bad argument...");
        return OS_STS_FAIL;
    }
    // Zeroing first keeps the text terminated after every group written, even when a later group
    // fails.
    memset(a_szDst, 0, a_sizetDst);
    *a_psizetLength = 0;
    const char *pszAlphabet = a_blUrlSafe != 0 ? s_szBase64UrlSafe : s_szBase64Standard;
    auto pu8Data = static_cast<const uint8_t *>(a_pvData);
    for (size_t sizetDone = 0; sizetDone < a_sizetData; sizetDone += 3) {
        // Using >= reserves the terminator's byte: with a_sizetDst 8, the second group of 5 bytes
        // is refused because 4 + 4 >= 8.
        if (*a_psizetLength + 4 >= a_sizetDst) {
            OS_LOG(OS_LOGLEVEL_ERROR, "destination overflow...%d %d", static_cast<int>(a_sizetDst),
                   static_cast<int>(a_sizetData));
            return OS_STS_FAIL;
        }
        // Only the last group may be short, with 1 or 2 bytes.
        size_t sizetBytes = a_sizetData - sizetDone < 3 ? a_sizetData - sizetDone : 3;
        EncodeGroup(a_szDst + *a_psizetLength, pu8Data + sizetDone, sizetBytes, pszAlphabet);
        *a_psizetLength += 4;
    }
    return OS_STS_SUCCESS;
}

EOSSTS OsMemBase64Decode(void *a_pvDst, size_t a_sizetDst, size_t *a_psizetLength, const char *a_szText,
                         size_t a_sizetText)
{
    if (a_pvDst == nullptr || a_sizetDst == 0 || a_psizetLength == nullptr || a_szText == nullptr) {
        OS_LOG(OS_LOGLEVEL_ERROR, "bad argument...%p %d %p %p", a_pvDst, static_cast<int>(a_sizetDst),
               static_cast<void *>(a_psizetLength), static_cast<const void *>(a_szText));
        return OS_STS_FAIL;
    }
    memset(a_pvDst, 0, a_sizetDst);
    *a_psizetLength = 0;
    // Checked before any decoding, so unpadded text such as "TQ" is refused rather than decoded.
    if ((a_sizetText & 3) != 0) {
        OS_LOG(OS_LOGLEVEL_ERROR, "length is not a multiple of 4...%d", static_cast<int>(a_sizetText));
        return OS_STS_FAIL;
    }
    auto pu8Dst = static_cast<uint8_t *>(a_pvDst);
    for (size_t sizetAt = 0; sizetAt < a_sizetText; ++sizetAt) {
        auto u8Char = static_cast<unsigned char>(a_szText[sizetAt]);
        // Padding ends the decode at once; bytes already written stay, and nothing after the first
        // "=" is examined.
        if (u8Char == '=') {
            return OS_STS_SUCCESS;
        }
        int lValue = Base64Value(u8Char);
        if (lValue < 0) {
            OS_LOG(OS_LOGLEVEL_ERROR, "illegal character...Base64-%d", static_cast<int>(u8Char));
            return OS_STS_FAIL;
        }
        // Characters 2, 3 and 4 of a group each complete one byte.
        size_t sizetInGroup = sizetAt & 3;
        // The first character of a group yields no byte by itself; the next character picks up its
        // 6 bits again through a_szText[sizetAt - 1].
        if (sizetInGroup == 0) {
            continue;
        }
        // Checked per output byte, so a destination one byte short fails only after filling the
        // bytes before it.
        if (*a_psizetLength >= a_sizetDst) {
            OS_LOG(OS_LOGLEVEL_ERROR, "destination overflow...%d %d", static_cast<int>(a_sizetDst),
                   static_cast<int>(a_sizetText));
            return OS_STS_FAIL;
        }
        // Places 1, 2 and 3 shift the previous value left by 2, 4 and 6 and take the top 4, top 2
        // and all 6 bits of this one; "TQ" gives (19 << 2) | (16 >> 4) = 77, the byte 0x4D, and
        // the uint8_t cast drops bits that belong to the earlier byte.
        int lPrevious = Base64Value(static_cast<unsigned char>(a_szText[sizetAt - 1]));
        int lShift = static_cast<int>(2 * sizetInGroup);
        pu8Dst[(*a_psizetLength)++] = static_cast<uint8_t>((lPrevious << lShift) | (lValue >> (6 - lShift)));
    }
    return OS_STS_SUCCESS;
}

EOSSTS OsMemUrlEncode(char *a_szDst, size_t a_sizetDst, size_t *a_psizetLength, const void *a_pvData,
                      size_t a_sizetCount)
{
    // A null source is allowed only with a count of 0, which yields an empty string.
    if (a_szDst == nullptr || (a_pvData == nullptr && a_sizetCount > 0)) {
        OS_LOG(OS_LOGLEVEL_ERROR, "bad argument...");
        return OS_STS_BADARG;
    }
    // The worst case is 3 characters per byte plus the terminator, so a_sizetDst 10 allows up to 3
    // bytes, since (10 - 1) / 3 is 3. Testing a_sizetDst == 0 first keeps the subtraction from
    // wrapping.
    if (a_sizetDst == 0 || a_sizetCount > (a_sizetDst - 1) / 3) {
        OS_LOG(OS_LOGLEVEL_ERROR, "destination is too small...%d %d", static_cast<int>(a_sizetDst),
               static_cast<int>(a_sizetCount));
        return OS_STS_NOMEMORY;
    }
    memset(a_szDst, 0, a_sizetDst);
    auto pu8Data = static_cast<const uint8_t *>(a_pvData);
    char *pszOut = a_szDst;
    for (size_t sizet = 0; sizet < a_sizetCount; ++sizet) {
        uint8_t u8 = pu8Data[sizet];
        // Letters and digits pass through; every other byte, space and '-' included, becomes "%"
        // and two uppercase hex digits, so 0x20 gives %20.
        if (IsAsciiAlnum(u8)) {
            *pszOut++ = static_cast<char>(u8);
            continue;
        }
        *pszOut++ = '%';
        *pszOut++ = s_szHexDigits[u8 >> 4];
        *pszOut++ = s_szHexDigits[u8 & 15];
    }
    // The length excludes the terminator, which the memset already supplied.
    if (a_psizetLength != nullptr) {
        *a_psizetLength = static_cast<size_t>(pszOut - a_szDst);
    }
    return OS_STS_SUCCESS;
}

EOSSTS OsMemUrlDecode(char *a_szDst, size_t a_sizetDst, size_t *a_psizetLength, const char *a_szText,
                      size_t a_sizetText)
{
    if (a_szDst == nullptr || (a_szText == nullptr && a_sizetText > 0)) {
        OS_LOG(OS_LOGLEVEL_ERROR, "bad argument...");
        return OS_STS_BADARG;
    }
    // Room for the terminator too, so the result is always a string.
    if (a_sizetDst == 0 || a_sizetText > a_sizetDst - 1) {
        OS_LOG(OS_LOGLEVEL_ERROR, "destination is too small...%d %d", static_cast<int>(a_sizetDst),
               static_cast<int>(a_sizetText));
        return OS_STS_NOMEMORY;
    }
    // Decoding never lengthens the text, so the size check above bounds the output and the memset
    // supplies the terminator.
    memset(a_szDst, 0, a_sizetDst);
    auto pu8Text = reinterpret_cast<const unsigned char *>(a_szText);
    size_t sizetOut = 0;
    for (size_t sizetAt = 0; sizetAt < a_sizetText; ++sizetAt) {
        int lHigh = -1;
        int lLow = -1;
        // A "%" is decoded only when two more characters follow within a_sizetText, so a "%" in
        // either of the last two places is copied as it is.
        if (pu8Text[sizetAt] == '%' && sizetAt + 2 < a_sizetText) {
            lHigh = HexValue(pu8Text[sizetAt + 1]);
            lLow = HexValue(pu8Text[sizetAt + 2]);
        }
        // If either digit fails, only the "%" is copied and the following characters are handled
        // one by one, so "%G1" stays "%G1".
        if (lHigh < 0 || lLow < 0) {
            a_szDst[sizetOut++] = static_cast<char>(pu8Text[sizetAt]);
            continue;
        }
        // The two digits are skipped after the byte is written: "%41" becomes the single character
        // 'A'.
        a_szDst[sizetOut++] = static_cast<char>((lHigh << 4) | lLow);
        sizetAt += 2;
    }
    if (a_psizetLength != nullptr) {
        *a_psizetLength = sizetOut;
    }
    return OS_STS_SUCCESS;
}

uint16_t OsMemChecksum(const void *a_pvData, int64_t a_nLength)
{
    // Returns 0 for no data rather than 0xFFFF, the complement of an empty sum.
    if (a_pvData == nullptr || a_nLength <= 0) {
        return 0;
    }
    // Byte by byte: the buffer need not be aligned for 16-bit reads.
    auto pu8Data = static_cast<const uint8_t *>(a_pvData);
    uint64_t u64Sum = 0;
    int64_t nAt = 0;
    // Each pair forms a word with its first byte low: bytes 01 02 add 0x0201.
    for (; nAt + 1 < a_nLength; nAt += 2) {
        u64Sum += static_cast<uint32_t>(pu8Data[nAt]) | (static_cast<uint32_t>(pu8Data[nAt + 1]) << 8);
    }
    // An odd last byte is added as the low byte of a word whose high byte is zero.
    if (nAt < a_nLength) {
        u64Sum += pu8Data[nAt];
    }
    // Carries are folded back in until 16 bits remain: 0x1FFFE becomes 0xFFFE + 1 = 0xFFFF, whose
    // complement returned below is 0.
    while ((u64Sum >> 16) != 0) {
        u64Sum = (u64Sum & 0xFFFF) + (u64Sum >> 16);
    }
    return static_cast<uint16_t>(~u64Sum);
}

uint16_t OsMemSumBytes(const void *a_pvData, size_t a_sizetCount, uint32_t *a_pu32Sum)
{
    // Without an accumulator nothing is summed and 0 is returned.
    if (a_pu32Sum == nullptr) {
        return 0;
    }
    // A null data pointer skips the adding but still folds and returns the accumulator's current
    // value.
    if (a_pvData != nullptr) {
        auto pu8Data = static_cast<const uint8_t *>(a_pvData);
        for (size_t sizet = 0; sizet < a_sizetCount; ++sizet) {
            *a_pu32Sum += pu8Data[sizet];
        }
    }
    // The accumulator keeps the full 32-bit sum; only the returned value is folded. Two folds are
    // needed because the first can carry: 0x1FFFF folds to 0xFFFF + 1 = 0x10000, then to 1.
    uint32_t u32Folded = (*a_pu32Sum & 0xFFFF) + (*a_pu32Sum >> 16);
    return static_cast<uint16_t>((u32Folded & 0xFFFF) + (u32Folded >> 16));
}

void OsMemPutLe(uint8_t *a_pu8, uint32_t a_u32, int a_lBytes)
{
    // Byte i takes bits 8i to 8i+7; an a_lBytes of 0 or less writes nothing.
    for (int i = 0; i < a_lBytes; ++i) {
        a_pu8[i] = static_cast<uint8_t>(a_u32 >> (8 * i));
    }
}

uint32_t OsMemGetLe(const uint8_t *a_pu8, int a_lBytes)
{
    uint32_t u32 = 0;
    // Starts at the most significant stored byte and shifts each earlier byte in below it: bytes
    // 34 12 with a_lBytes 2 give 0x1234.
    for (int i = a_lBytes - 1; i >= 0; --i) {
        u32 = (u32 << 8) | a_pu8[i];
    }
    return u32;
}

void OsMemByteSwap16(void *a_pvDst, const void *a_pvSrc, size_t a_sizetCount)
{
    if (a_pvDst == nullptr || a_pvSrc == nullptr) {
        return;
    }
    auto pu8Dst = static_cast<uint8_t *>(a_pvDst);
    auto pu8Src = static_cast<const uint8_t *>(a_pvSrc);
    size_t sizet = 0;
    for (; sizet + 1 < a_sizetCount; sizet += 2) {
        // Saving the first byte before either write is what lets a_pvDst equal a_pvSrc.
        uint8_t u8First = pu8Src[sizet];
        pu8Dst[sizet] = pu8Src[sizet + 1];
        pu8Dst[sizet + 1] = u8First;
    }
    if (sizet < a_sizetCount) {
        pu8Dst[sizet] = pu8Src[sizet];
    }
}

EOSSTS OsMemSetBits(void *a_pvBuffer, uint64_t a_u64Size, uint64_t a_u64FirstBit, uint64_t a_u64Count,
                    uint32_t a_u32Value)
{
    // A zero count is refused, not treated as nothing to do, and a refused call writes nothing.
    if (a_pvBuffer == nullptr || a_u64Size == 0 || a_u64Count == 0 ||
        !BitRangeFits(a_u64Size, a_u64FirstBit, a_u64Count)) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "OsMemCpyBits failed...%p %d %d %d %d", a_pvBuffer, static_cast<int>(a_u64Size),
               static_cast<int>(a_u64FirstBit), static_cast<int>(a_u64Count), static_cast<int>(a_u32Value));
        return OS_STS_FAIL;
    }
    auto pu8Buffer = static_cast<uint8_t *>(a_pvBuffer);
    // When both ends fall on whole bytes, memset fills them; any nonzero a_u32Value sets bits, not
    // just 1.
    if (IsByteAligned(a_u64FirstBit) && IsByteAligned(a_u64Count)) {
        memset(pu8Buffer + (a_u64FirstBit >> 3), a_u32Value != 0 ? 0xFF : 0x00, a_u64Count >> 3);
        return OS_STS_SUCCESS;
    }
    // Otherwise the bits are set one at a time, so bits outside the range in the edge bytes keep
    // their values.
    for (uint64_t u64 = 0; u64 < a_u64Count; ++u64) {
        PutBit(pu8Buffer, a_u64FirstBit + u64, a_u32Value != 0);
    }
    return OS_STS_SUCCESS;
}

EOSSTS OsMemCpyBits(void *a_pvDst, uint64_t a_u64DstSize, uint64_t a_u64DstFirstBit, const void *a_pvSrc,
                    uint64_t a_u64SrcSize, uint64_t a_u64SrcFirstBit, uint64_t a_u64Count)
{
    // Both ranges are checked against their own buffer sizes before anything is written, so any
    // failure leaves the destination untouched.
    if (a_pvDst == nullptr || a_pvSrc == nullptr || a_u64DstSize == 0 || a_u64SrcSize == 0 || a_u64Count == 0 ||
        !BitRangeFits(a_u64DstSize, a_u64DstFirstBit, a_u64Count) ||
        !BitRangeFits(a_u64SrcSize, a_u64SrcFirstBit, a_u64Count)) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "OsMemCpyBits failed...%p %d %d %p %d %d %d %d %d", a_pvDst,
               static_cast<int>(a_u64DstSize), static_cast<int>(a_u64DstFirstBit), a_pvSrc,
               static_cast<int>(a_u64SrcSize), static_cast<int>(a_u64SrcFirstBit), static_cast<int>(a_u64Count),
               static_cast<int>(a_u64DstFirstBit + a_u64Count), static_cast<int>(a_u64SrcFirstBit + a_u64Count));
        return OS_STS_FAIL;
    }
    auto pu8Dst = static_cast<uint8_t *>(a_pvDst);
    auto pu8Src = static_cast<const uint8_t *>(a_pvSrc);
    // When all three values are byte-aligned, memmove copies whole bytes, including when the two
    // ranges overlap.
    if (IsByteAligned(a_u64DstFirstBit) && IsByteAligned(a_u64SrcFirstBit) && IsByteAligned(a_u64Count)) {
        memmove(pu8Dst + (a_u64DstFirstBit >> 3), pu8Src + (a_u64SrcFirstBit >> 3), a_u64Count >> 3);
        return OS_STS_SUCCESS;
    }
    // Otherwise bits are copied one at a time, from the lowest index up.
    for (uint64_t u64 = 0; u64 < a_u64Count; ++u64) {
        PutBit(pu8Dst, a_u64DstFirstBit + u64, GetBit(pu8Src, a_u64SrcFirstBit + u64));
    }
    return OS_STS_SUCCESS;
}

EOSSTS OsMemDspBits(const void *a_pvBuffer, uint64_t a_u64Size, uint64_t a_u64FirstBit, uint64_t a_u64Count,
                    uint8_t a_blRuler)
{
    // A count of 0 is widened to the bits left from the first one, so 4 bytes from bit 10 give 22
    // bits. A first bit at or past the end leaves the count at 0, which is then refused.
    uint64_t u64Count = a_u64Count;
    if (u64Count == 0 && a_u64FirstBit < BitsOf(a_u64Size)) {
        u64Count = BitsOf(a_u64Size) - a_u64FirstBit;
    }
    if (a_pvBuffer == nullptr || a_u64Size == 0 || u64Count == 0 ||
        !BitRangeFits(a_u64Size, a_u64FirstBit, u64Count)) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "OsMemCpyBits failed...%p %d %d %d %s %d", a_pvBuffer,
               static_cast<int>(a_u64Size), static_cast<int>(a_u64FirstBit), static_cast<int>(a_u64Count),
               a_blRuler != 0 ? "ruler" : "noruler", static_cast<int>(a_u64FirstBit + a_u64Count));
        return OS_STS_FAIL;
    }
    // Untracked scratch: a display line is no part of the caller's memory.
    char *pszLine = u64Count < SIZE_MAX / 2 ? static_cast<char *>(calloc(u64Count + u64Count / 8 + 1, 1)) : nullptr;
    // The line holds one character per bit, a blank per 8 and the terminator, so 20 bits need 20 +
    // 2 + 1 = 23 bytes. Counts of SIZE_MAX / 2 and above skip calloc and fail here like a failed
    // allocation.
    if (pszLine == nullptr) {
        OS_LOG(OS_LOGLEVEL_ERROR, "OsMemQuickAlloc failed...");
        return OS_STS_FAIL;
    }
    // The rulers come first, from the hundreds row down to the tilde row, so each bit sits under
    // its index's digits; the hundreds row needs at least 100 bits and the tens row at least 10.
    if (a_blRuler != 0) {
        if (u64Count >= 100) {
            LogBitLine(pszLine, u64Count, HundredsDigit, nullptr);
        }
        if (u64Count >= 10) {
            LogBitLine(pszLine, u64Count, TensDigit, nullptr);
        }
        LogBitLine(pszLine, u64Count, UnitsDigit, nullptr);
        LogBitLine(pszLine, u64Count, Tilde, nullptr);
    }
    // The bit line is logged last, starting at a_u64FirstBit.
    OsBitSpan osbitspan = {static_cast<const uint8_t *>(a_pvBuffer), a_u64FirstBit};
    LogBitLine(pszLine, u64Count, BitDigit, &osbitspan);
    free(pszLine);
    return OS_STS_SUCCESS;
}

int64_t OsMemFind(const void *a_pvData, int64_t a_nStart, int64_t a_nEnd, const void *a_pvPattern,
                  int64_t a_nPattern)
{
    // Needs 0 <= start < end and a pattern no longer than the range; any other input returns -1
    // without searching.
    if (a_pvData == nullptr || a_pvPattern == nullptr || a_nStart < 0 || a_nStart >= a_nEnd || a_nPattern <= 0 ||
        a_nPattern > a_nEnd - a_nStart) {
        return -1;
    }
    auto pu8Start = static_cast<const uint8_t *>(a_pvData) + a_nStart;
    // memmem searches only bytes start to end - 1, and its pointer is turned back into an index
    // from the buffer's beginning: data "xxabc" with start 1, end 5 and pattern "ab" gives 2.
    auto pu8Found = static_cast<const uint8_t *>(memmem(pu8Start, static_cast<size_t>(a_nEnd - a_nStart),
                                                        a_pvPattern, static_cast<size_t>(a_nPattern)));
    return pu8Found != nullptr ? a_nStart + (pu8Found - pu8Start) : -1;
}

EOSSTS OsMemMultiStringPack(char *a_szBuffer, size_t a_sizetBuffer)
{
    if (a_szBuffer == nullptr) {
        OS_LOG(OS_LOGLEVEL_ERROR, "bad argument...");
        return OS_STS_BADARG;
    }
    auto pu8Buffer = reinterpret_cast<uint8_t *>(a_szBuffer);
    size_t sizetEnd = 0;
    // Stops at the first zero pair, so sizetEnd indexes the list's final terminator; with no pair
    // inside the buffer it runs to the last byte, and the size check below then fails.
    while (sizetEnd + 1 < a_sizetBuffer && (pu8Buffer[sizetEnd] != 0 || pu8Buffer[sizetEnd + 1] != 0)) {
        ++sizetEnd;
    }
    // The packed form is one byte longer and is followed by two zero bytes.
    if (sizetEnd + 4 > a_sizetBuffer) {
        OS_LOG(OS_LOGLEVEL_ERROR, "buffer is too small...%d", static_cast<int>(a_sizetBuffer));
        return OS_STS_NOMEMORY;
    }
    // The key is the smallest byte value from 1 to 255 that is absent from the list and its
    // terminator; XOR with it turns no byte into 0, so the packed form has no inner zero.
    bool ablUsed[256] = {};
    for (size_t sizet = 0; sizet <= sizetEnd; ++sizet) {
        ablUsed[pu8Buffer[sizet]] = true;
    }
    unsigned uKey = 1;
    while (uKey < 256 && ablUsed[uKey]) {
        ++uKey;
    }
    if (uKey == 256) {
        OS_LOG(OS_LOGLEVEL_ERROR, "no free key byte...");
        return OS_STS_FAIL;
    }
    // Walking from the end shifts each byte up by one before it is overwritten: "ab\0c\0\0" with
    // key 1 becomes the key, then the key XOR each of a, b, 0, c and 0, then a zero.
    for (size_t sizet = sizetEnd + 1; sizet > 0; --sizet) {
        pu8Buffer[sizet] = static_cast<uint8_t>(uKey ^ pu8Buffer[sizet - 1]);
    }
    pu8Buffer[0] = static_cast<uint8_t>(uKey);
    pu8Buffer[sizetEnd + 2] = 0;
    if (sizetEnd + 3 < 56) {
        pu8Buffer[sizetEnd + 3] = 0;
    }
    return OS_STS_SUCCESS;
}

size_t OsMemMultiStringUnpack(char *a_szBuffer)
{
    // A null pointer or an empty string unpacks to nothing and returns 0.
    if (a_szBuffer == nullptr || a_szBuffer[0] == '\0') {
        return 0;
    }
    size_t sizetPacked = strlen(a_szBuffer);
    char chKey = a_szBuffer[0];
    // XOR with the key from byte 0 moves each byte back down by one place, restoring the list
    // through its final terminator; the two writes after the loop restore the zero pair.
    for (size_t sizet = 1; sizet < sizetPacked; ++sizet) {
        a_szBuffer[sizet - 1] = static_cast<char>(chKey ^ a_szBuffer[sizet]);
    }
    a_szBuffer[sizetPacked - 1] = '\0';
    a_szBuffer[sizetPacked] = '\0';
    // For the string packed from "ab\0c\0\0" this is 6.
    return sizetPacked;
}

void *OsMemReserve(uint64_t a_u64Size)
{
    // A zero size is refused before the platform is asked.
    if (a_u64Size == 0) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "a_u64Size is 0...");
        return nullptr;
    }
    // Reserved pages are inaccessible, as on Windows; nothing is mapped
    // writable and executable.
    void *pvAddress = OsPlatVirtualReserve(a_u64Size);
    if (pvAddress == nullptr) {
        OS_LOG(OS_LOGLEVEL_ERROR, "OsMemReserve failed...%d", static_cast<int>(OsPlatGetLastError()));
        return nullptr;
    }
    // A region that cannot be remembered could never be released by address, so it is unmapped
    // here with its size.
    if (!RememberReservation(pvAddress, a_u64Size)) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "mem>>> too many reservations...%d", OS_MEM_RESERVATIONS);
        OsPlatVirtualFree(pvAddress, a_u64Size);
        return nullptr;
    }
    return pvAddress;
}

void OsMemRelease(void *a_pvAddress)
{
    if (a_pvAddress == nullptr) {
        return;
    }
    // The size comes from the table, so the whole region is freed from its address alone; a second
    // release of the same address finds no slot.
    size_t sizetSize = ForgetReservation(a_pvAddress);
    // An address that was never reserved, or was already released, is logged and nothing is
    // unmapped.
    if (sizetSize == 0) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "mem>>> not a reservation...%p", a_pvAddress);
        return;
    }
    OsPlatVirtualFree(a_pvAddress, sizetSize);
}
