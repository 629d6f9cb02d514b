// Stateless helpers on byte buffers: Base64 in the standard and URL-safe
// alphabets, percent-encoding, the internet checksum, a 16-bit byte swap,
// bit ranges, a bounded search, packed string lists and reserved address
// space. None of them tracks memory or takes a lock; every failure is logged
// and returned. Encoders and decoders zero their destination first and leave
// in it what they produced up to a failure.
#pragma once

#include <cstddef>
#include <cstdint>

#include "os_types.h"

// Base64 with "=" padding. The text stays zero-terminated, so each group of 4
// characters needs room for itself and the terminator.
EOSSTS OsMemBase64Encode(char *a_szDst, size_t a_sizetDst, size_t *a_psizetLength, const void *a_pvData,
                         size_t a_sizetData, uint8_t a_blUrlSafe);
// Accepts both alphabets at once and stops at the first "="; the text length
// must be a multiple of 4.
EOSSTS OsMemBase64Decode(void *a_pvDst, size_t a_sizetDst, size_t *a_psizetLength, const char *a_szText,
                         size_t a_sizetText);

// Only ASCII letters and digits are copied; every other byte becomes "%XX".
// The destination needs 3 x count + 1 bytes. a_psizetLength may be null.
EOSSTS OsMemUrlEncode(char *a_szDst, size_t a_sizetDst, size_t *a_psizetLength, const void *a_pvData,
                      size_t a_sizetCount);
// "%" and two hexadecimal digits give a byte; everything else, "+" and a
// lone "%" included, is copied. The destination needs text length + 1 bytes.
EOSSTS OsMemUrlDecode(char *a_szDst, size_t a_sizetDst, size_t *a_psizetLength, const char *a_szText,
                      size_t a_sizetText);

// The internet checksum over little-endian 16-bit words (the byte order the
// stored sums and wire headers were made with); 0 for no data.
uint16_t OsMemChecksum(const void *a_pvData, int64_t a_nLength);
// Adds each byte to the caller's running accumulator and returns it folded
// into 16 bits, not complemented.
uint16_t OsMemSumBytes(const void *a_pvData, size_t a_sizetCount, uint32_t *a_pu32Sum);
// Swaps each byte pair while copying; may work in place. An odd last byte is
// copied as it is.
void OsMemByteSwap16(void *a_pvDst, const void *a_pvSrc, size_t a_sizetCount);
// The low a_lBytes bytes (1 to 4) of a value, least significant first, as
// every frame and stored record lays out its integers; and back.
void OsMemPutLe(uint8_t *a_pu8, uint32_t a_u32, int a_lBytes);
uint32_t OsMemGetLe(const uint8_t *a_pu8, int a_lBytes);

// Bit ranges: bit 0 is 0x80 of byte 0. Sizes are in bytes.
EOSSTS OsMemSetBits(void *a_pvBuffer, uint64_t a_u64Size, uint64_t a_u64FirstBit, uint64_t a_u64Count,
                    uint32_t a_u32Value);
EOSSTS OsMemCpyBits(void *a_pvDst, uint64_t a_u64DstSize, uint64_t a_u64DstFirstBit, const void *a_pvSrc,
                    uint64_t a_u64SrcSize, uint64_t a_u64SrcFirstBit, uint64_t a_u64Count);
// Logs the bits as "0"/"1" text at level 1, with digit rulers on request; a
// count of 0 shows every bit from the first one on.
EOSSTS OsMemDspBits(const void *a_pvBuffer, uint64_t a_u64Size, uint64_t a_u64FirstBit, uint64_t a_u64Count,
                    uint8_t a_blRuler);

// First position p >= start at which the whole pattern lies before the end, or -1.
int64_t OsMemFind(const void *a_pvData, int64_t a_nStart, int64_t a_nEnd, const void *a_pvPattern,
                  int64_t a_nPattern);

// Rewrites a double-zero-terminated list of strings in place as one string
// without inner zeros (a key byte, then each list byte XOR the key). The
// buffer must hold the list and two more bytes.
EOSSTS OsMemMultiStringPack(char *a_szBuffer, size_t a_sizetBuffer);
// Reverses the packing in place; returns the packed string's length.
size_t OsMemMultiStringUnpack(char *a_szBuffer);

// Reserved, inaccessible address space, released whole by OsMemRelease.
void *OsMemReserve(uint64_t a_u64Size);
void OsMemRelease(void *a_pvAddress);
