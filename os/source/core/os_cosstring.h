// Bounded strings: every function takes the destination's whole size
// (terminator included), never writes past it and logs its own failures at
// level 64. On overflow a copy or append leaves the destination empty; only
// the formatted append keeps the old text.
//
// Wide texts are UTF-16 in char16_t, and their sizes count UTF-16 units.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "os_types.h"

#define OS_PRINTF_FORMAT(a_fmt, a_args) __attribute__((format(printf, a_fmt, a_args)))

// Copy and append: 0 on success, EINVAL for a bad argument, ERANGE on overflow.
int SStrCpy(char *a_szDst, size_t a_sizetDst, const char *a_szSrc);
int SStrCat(char *a_szDst, size_t a_sizetDst, const char *a_szSrc);
int SStrNcpy(char *a_szDst, size_t a_sizetDst, const char *a_szSrc, size_t a_sizetCount);
int SStrNcat(char *a_szDst, size_t a_sizetDst, const char *a_szSrc, size_t a_sizetCount);

// Formatting: the count of characters written (SStrCatf: the new total
// length), or -1.
int SStrPrintf(char *a_szDst, size_t a_sizetDst, const char *a_szFormat, ...) OS_PRINTF_FORMAT(3, 4);
int SStrCatf(char *a_szDst, size_t a_sizetDst, const char *a_szFormat, ...) OS_PRINTF_FORMAT(3, 4);
int SStrVprintf(char *a_szDst, size_t a_sizetDst, const char *a_szFormat, va_list a_valist) OS_PRINTF_FORMAT(3, 0);
int SMbsPrintf(char *a_szDst, size_t a_sizetDst, const char *a_szFormat, ...) OS_PRINTF_FORMAT(3, 4);

// Wide copy and append, with the results of the 8-bit family.
int SWcsCpy(char16_t *a_wszDst, size_t a_sizetDst, const char16_t *a_wszSrc);
int SWcsCat(char16_t *a_wszDst, size_t a_sizetDst, const char16_t *a_wszSrc);
int SWcsNcpy(char16_t *a_wszDst, size_t a_sizetDst, const char16_t *a_wszSrc, size_t a_sizetCount);
int SWcsNcat(char16_t *a_wszDst, size_t a_sizetDst, const char16_t *a_wszSrc, size_t a_sizetCount);

// Wide formatting: the count of UTF-16 units written, or -1.
//
// The wide formats follow the rule of the wide printf family they were
// written for, which is the reverse of the 8-bit one:
//   %s  takes a wide text (const char16_t *),  %S  a UTF-8 text (const char *);
//   %c  takes a wide character (char16_t),     %C  an 8-bit one;
//   %hs and %hc are always 8-bit, %ls and %lc always wide.
// Other conversions (d i u o x X e E f F g G a A p %) and their flags,
// widths, precisions ('*' too) and length modifiers (hh h l ll z j t L) are
// those of the C library; %n is refused, and so is a number whose width or
// precision alone exceeds the room left. Widths and precisions of texts
// count UTF-16 units. The compiler cannot check a wide format, so the
// arguments must match it as exactly as for printf.
int SWcsPrintf(char16_t *a_wszDst, size_t a_sizetDst, const char16_t *a_wszFormat, ...);
int SWcsVprintf(char16_t *a_wszDst, size_t a_sizetDst, const char16_t *a_wszFormat, va_list a_valist);

// Next token, in the manner of strtok_s: runs of delimiters are skipped, so
// empty fields give no token. a_szText is null to continue with a_ppszContext.
char *SStrTok(char *a_szText, const char *a_szDelimiters, char **a_ppszContext);
char16_t *SWcsTok(char16_t *a_wszText, const char16_t *a_wszDelimiters, char16_t **a_ppwszContext);

// A number as text in radix 2 to 36 (negative numbers signed in radix 10
// only, as two's complement elsewhere). Returns a_szDst, which is empty
// when the text does not fit.
char *SStrFromNum(int32_t a_lValue, char *a_szDst, size_t a_sizetDst, int a_lRadix);
char *SStrFromNum64(int64_t a_s64Value, char *a_szDst, size_t a_sizetDst, int a_lRadix);

// UTF-8 of a wide text for a log line, cut at a whole character when it
// does not fit; unpaired surrogates become U+FFFD. Returns a_szDst.
char *SWcsToUtf8(char *a_szDst, size_t a_sizetDst, const char16_t *a_wszSrc);

// Index of the terminator within the first a_sizetSrc bytes; -1 for a null
// text or when there is none.
int SStrLen(const char *a_szSrc, size_t a_sizetSrc);

// The source without leading and trailing white space: 0, EINVAL, or
// ERANGE when it does not fit (the destination is then left as it was).
int SStrTrim(char *a_szDst, size_t a_sizetDst, const char *a_szSrc);

// One line of standard input without its line end ("\n" or "\r\n"); a last
// line without one and a line cut at the size keep every character. Null
// at end of input. Reads first what OsConsoleKeyPressed looked at.
char *SStrGet(char *a_szDst, size_t a_sizetDst);

// Replaces the first occurrence of a_szSearch, or every one, in place; the
// search goes on behind each replacement. 0, OS_STS_NOTFOUND when there is
// none, OS_STS_FAIL for a null or empty argument and when a replacement does
// not fit (those made before stay made).
EOSSTS SStrReplace(char *a_szText, size_t a_sizetText, const char *a_szSearch, const char *a_szReplace, bool a_blAll);

// First occurrence, ignoring ASCII case; an empty search text is found only
// in an empty text.
char *StrIstr(const char *a_szText, const char *a_szSearch);
// First occurrence lying wholly within the first a_sizetLength characters;
// an empty search text is found only in an empty text with a length above 0.
char *StrNstr(const char *a_szText, const char *a_szSearch, size_t a_sizetLength);

// Past the leading white space; at the first white space (or the end).
char *StrSkipSpace(const char *a_szSrc);
char *StrSkipToSpace(const char *a_szSrc);

// Tracked copy of a text with a_sizetExtra spare bytes; null for a null text.
char *OsStrDup(const char *a_szSrc, size_t a_sizetExtra, const char *a_szFile, int a_lLine);

// UTF-16 units a UTF-8 text needs, without terminator; 0 for an empty text
// and for one that is not strict UTF-8 (overlong forms, surrogates, values
// above U+10FFFF).
size_t StrUtf8WideLength(const char *a_szSrc);

// True when every character is a decimal digit; an empty text counts.
bool StrIsDigits(const char *a_szSrc);

// Lower-cases the ASCII letters of a_szText in place, whatever the locale.
void StrLower(char *a_szText);

// Whether a key waits at the terminal: any key for a null or empty list,
// else one of the listed characters. Nothing is removed: line reads
// (SStrGet) see the keys afterwards. a_blFlush discards the pending input
// before a true answer for an empty list and before every false answer.
// False when standard input is not a terminal.
bool OsConsoleKeyPressed(const char *a_szKeys, bool a_blFlush);

// The value as 16 lower-case hexadecimal digits; returns 16, or 0 with an
// empty text when the size is 16 or less.
int PtrToStr(const void *a_pvValue, char *a_szDst, size_t a_sizetDst);

// Hexadecimal text with an optional "0x" or "0X", up to the first other
// character; 0 for no digits. Older digits shift out (no overflow check).
// The N form reads at most a_sizetCount characters after the prefix.
uint32_t StrHexToU32(const char *a_szSrc);
uint32_t StrHexToU32N(const char *a_szSrc, size_t a_sizetCount);
uint64_t StrHexToU64(const char *a_szSrc);
void *StrHexToPtr(const char *a_szSrc);

// 0 when the text matches: '*' any run (also none), '?' any one character,
// everything else itself, case-sensitive.
int StrWildcardMatch(const char *a_szPattern, const char *a_szText);

// A new random (version 4) GUID into the record and, when a_szGuid is not
// null, as lower-case text. True once the random bytes were obtained.
bool OsGuidCreate(OsGuid *a_pguid, char *a_szGuid, size_t a_sizetGuid, bool a_blBraces);
// Lower-case text, 36 characters, 38 with braces; true when written.
bool GuidToStr(char *a_szGuid, size_t a_sizetGuid, const OsGuid *a_pguid, bool a_blBraces);
// Parses that text (either case); the record is zeroed first.
bool StrToGuid(OsGuid *a_pguid, const char *a_szGuid, bool a_blBraces);

// "1.2.3.4" (missing fields 0) or the packed eight digits "01020304". All
// outputs are zeroed first. OS_STS_FAIL for a null argument, OS_STS_BADARG
// for other characters or more than four fields.
EOSSTS StrToVersion(const char *a_szVersion, int32_t *a_plMajor, int32_t *a_plMinor, int32_t *a_plPatch,
                    int32_t *a_plBuild);
// Dotted drops a zero fourth field and then a zero third one; packed is
// "%02d%02d%02d%02d". OS_STS_NOMEMORY when it does not fit.
EOSSTS VersionToStr(char *a_szDst, size_t a_sizetDst, bool a_blDotted, int32_t a_lMajor, int32_t a_lMinor,
                    int32_t a_lPatch, int32_t a_lBuild);
// Reformats a version text; a_szVersion may be a_szDst itself. Text that is
// no version is copied as it is (dotted) or becomes "00000000" (packed),
// and the parse status is returned.
EOSSTS StrVersionFormat(char *a_szDst, size_t a_sizetDst, const char *a_szVersion, bool a_blDotted);

// SHA-256 of the data as 64 upper-case hexadecimal digits. OS_STS_NOMEMORY
// when the size is 64 or less.
EOSSTS StrSha256Hex(const void *a_pvData, size_t a_sizetData, char *a_szDst, size_t a_sizetDst);

// A text cipher kept only so that existing cipher texts stay readable: RC4
// under the MD5 of the pass phrase, with no salt, nonce or integrity check.
// Not for new secrets. The pass phrase is always the caller's.
//
// StrEncrypt: the text with its terminator, encrypted into a tracked buffer
// (free with OsMemFree) padded with zero bytes to the next multiple of the
// block size (a whole block more when it is one already).
// StrDecrypt: the data decrypted into a tracked, terminated buffer; the
// length is the data length less its remainder by the block size.
// Both return 0, or 1 after logging the failure; outputs are written only
// on success.
int StrEncrypt(uint8_t **a_ppu8Out, size_t *a_psizetOut, const char *a_szPlain, const char *a_szPassPhrase,
               size_t a_sizetBlock);
int StrDecrypt(char **a_ppszOut, size_t *a_psizetOut, const uint8_t *a_pu8Data, size_t a_sizetData, size_t a_sizetBlock,
               const char *a_szPassPhrase);
