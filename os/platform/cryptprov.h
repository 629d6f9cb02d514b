// Stand-in for the system's basic cryptographic provider: the digests and
// the RC4 stream cipher that the text utilities use, over OpenSSL 3.
#pragma once

#include <cstddef>
#include <cstdint>

#include "os_types.h"

constexpr size_t OS_PLAT_SHA256_BYTES = 32;
constexpr size_t OS_PLAT_MD5_BYTES = 16;

// Digests of a_sizetData bytes: OS_STS_SUCCESS or OS_STS_FAIL.
EOSSTS OsPlatCryptSha256(const void *a_pvData, size_t a_sizetData, uint8_t a_au8Digest[OS_PLAT_SHA256_BYTES]);
// A SHA-256 over data given in pieces, for inputs too large for one buffer.
struct OsPlatSha256;
EOSSTS OsPlatCryptSha256Begin(OsPlatSha256 **a_ppsha256);
EOSSTS OsPlatCryptSha256Update(OsPlatSha256 *a_psha256, const void *a_pvData, size_t a_sizetData);
// Writes the digest when a_au8Digest is given, and frees the context either way.
EOSSTS OsPlatCryptSha256End(OsPlatSha256 *a_psha256, uint8_t *a_au8Digest);
EOSSTS OsPlatCryptMd5(const void *a_pvData, size_t a_sizetData, uint8_t a_au8Digest[OS_PLAT_MD5_BYTES]);

// RC4 over a_pu8Data in place (encryption and decryption are the same).
// OS_STS_NOTSUPPORTED when the cipher is not available (OpenSSL keeps it in
// its legacy provider), OS_STS_FAIL when it fails.
EOSSTS OsPlatCryptRc4(const uint8_t *a_pu8Key, size_t a_sizetKey, uint8_t *a_pu8Data, size_t a_sizetData);
