// Stand-in for MultiByteToWideChar and WideCharToMultiByte called with flags
// 0 and no default character. Wide text is UTF-16 in char16_t. UTF-8 (code
// page 65001) has a codec of its own; the ANSI code pages go through iconv
// ("CP" and the number), one descriptor per call, since a descriptor carries
// state and conversions run on any thread.
//
// As the flags-0 calls do, bad input does not fail a conversion: an invalid
// UTF-8 sequence, an unpaired surrogate or a byte the code page does not
// define becomes U+FFFD towards UTF-16, and a character the code page lacks
// becomes '?'. Only a bad argument, an unknown code page or a target that is
// too small fails.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint32_t OS_PLAT_CP_UTF8 = 65001;

// Converts a_lCount bytes of a_szSrc (-1: up to and including its
// terminator) into a_wszDst. A target size of 0 only counts. Returns the
// UTF-16 units written (or needed), or 0 with the last error set: EINVAL
// for a bad argument or code page, ERANGE when the target is too small (the
// target is then left as it was).
size_t OsPlatMultiByteToWideChar(uint32_t a_u32CodePage, const char *a_szSrc, int32_t a_lCount, char16_t *a_wszDst,
                                 size_t a_sizetDst);

// The reverse: a_lCount UTF-16 units of a_wszSrc (-1: up to and including
// its terminator) into a_szDst, with the same answers in bytes.
size_t OsPlatWideCharToMultiByte(uint32_t a_u32CodePage, const char16_t *a_wszSrc, int32_t a_lCount, char *a_szDst,
                                 size_t a_sizetDst);
