/*
 * Checks the platform crypto layer against fixed expected outputs: SHA-256 and MD5 digests of
 * short strings, a SHA-256 built up through Begin, Update and End compared with a single call, and
 * RC4 key streams. Every result is turned into lowercase hex text by Hex, so a failing comparison
 * prints both values readably. The streaming test shows the order of calls: Begin gives a state,
 * Update feeds it, and End finishes it.
 */
#include "cryptprov.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Writes each byte as two lowercase hex digits, so n bytes give 2n characters. ach holds the two
// digits plus the terminator that snprintf writes; for example, byte 0x0a becomes "0a".
std::string Hex(const uint8_t *a_pu8, size_t a_sizet)
{
    std::string sz;
    char ach[3];
    for (size_t sizetAt = 0; sizetAt < a_sizet; ++sizetAt) {
        snprintf(ach, sizeof(ach), "%02x", a_pu8[sizetAt]);
        sz += ach;
    }
    return sz;
}

TEST(CryptProv, DigestsMatchKnownValues)
{
    struct {
        const char *pszData;
        const char *pszSha256;
        const char *pszMd5;
    } const aCases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855", "d41d8cd98f00b204e9800998ecf8427e"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad", "900150983cd24fb0d6963f7d28e17f72"},
    };
    // Both digests run over the same bytes. strlen leaves out the terminator, so the empty case
    // hashes zero bytes.
    for (const auto &digestcase : aCases) {
        SCOPED_TRACE(digestcase.pszData);
        uint8_t au8Sha256[OS_PLAT_SHA256_BYTES];
        uint8_t au8Md5[OS_PLAT_MD5_BYTES];
        // ASSERT stops the case on a failed call, so an unfilled buffer is never compared.
        ASSERT_EQ(OsPlatCryptSha256(digestcase.pszData, strlen(digestcase.pszData), au8Sha256), OS_STS_SUCCESS);
        ASSERT_EQ(OsPlatCryptMd5(digestcase.pszData, strlen(digestcase.pszData), au8Md5), OS_STS_SUCCESS);
        EXPECT_EQ(Hex(au8Sha256, sizeof(au8Sha256)), digestcase.pszSha256);
        EXPECT_EQ(Hex(au8Md5, sizeof(au8Md5)), digestcase.pszMd5);
    }
}

// Fed one byte at a time, or in one piece, the digest is the same; an end
// without an output only frees.
TEST(CryptProv, Sha256InPiecesMatchesOneCall)
{
    const char szData[] = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
    uint8_t au8Whole[OS_PLAT_SHA256_BYTES];
    ASSERT_EQ(OsPlatCryptSha256(szData, strlen(szData), au8Whole), OS_STS_SUCCESS);
    OsPlatSha256 *psha256 = nullptr;
    ASSERT_EQ(OsPlatCryptSha256Begin(&psha256), OS_STS_SUCCESS);
    // Each Update gets a single byte. The result can match the one-call digest only if the state
    // carries partial input correctly from call to call.
    for (const char *psz = szData; *psz != '\0'; ++psz) {
        ASSERT_EQ(OsPlatCryptSha256Update(psha256, psz, 1), OS_STS_SUCCESS);
    }
    uint8_t au8Pieces[OS_PLAT_SHA256_BYTES];
    ASSERT_EQ(OsPlatCryptSha256End(psha256, au8Pieces), OS_STS_SUCCESS);
    EXPECT_EQ(Hex(au8Pieces, sizeof(au8Pieces)), Hex(au8Whole, sizeof(au8Whole)));
    ASSERT_EQ(OsPlatCryptSha256Begin(&psha256), OS_STS_SUCCESS);
    EXPECT_EQ(OsPlatCryptSha256End(psha256, nullptr), OS_STS_SUCCESS);
    // Update with a null state answers OS_STS_FAIL.
    EXPECT_EQ(OsPlatCryptSha256Update(nullptr, szData, 1), OS_STS_FAIL);
}

// Key streams of RFC 6229 (offset 0), seen by ciphering zero bytes.
TEST(CryptProv, Rc4MatchesKnownKeyStreams)
{
    const uint8_t au8Key40[] = {1, 2, 3, 4, 5};
    const uint8_t au8Key128[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    struct {
        const uint8_t *pu8Key;
        size_t sizetKey;
        const char *pszStream;
    } const aCases[] = {
        {au8Key40, sizeof(au8Key40), "b2396305f03dc027"},
        {au8Key128, sizeof(au8Key128), "9ac7cc9a609d1ef7b2932899cde41b97"},
    };
    for (const auto &rc4case : aCases) {
        SCOPED_TRACE(rc4case.pszStream);
        // The buffer holds one zero byte for each two hex digits, so the 40-bit key case gets 8
        // bytes. RC4 XORs the key stream into the data, so ciphering zeros leaves the raw stream.
        std::vector<uint8_t> au8Data(strlen(rc4case.pszStream) / 2, 0);
        ASSERT_EQ(OsPlatCryptRc4(rc4case.pu8Key, rc4case.sizetKey, au8Data.data(), au8Data.size()), OS_STS_SUCCESS);
        EXPECT_EQ(Hex(au8Data.data(), au8Data.size()), rc4case.pszStream);
        // A second call with the same key over the output brings back the zeros. This shows that
        // each call starts the stream afresh from the key.
        ASSERT_EQ(OsPlatCryptRc4(rc4case.pu8Key, rc4case.sizetKey, au8Data.data(), au8Data.size()), OS_STS_SUCCESS);
        EXPECT_EQ(au8Data, std::vector<uint8_t>(au8Data.size(), 0));
    }
}

TEST(CryptProv, Rc4RefusesAnEmptyKey)
{
    uint8_t au8Data[4] = {};
    // A key length of 0 is refused. The buffer serves as both key and data because no key byte is
    // read for a zero length.
    EXPECT_EQ(OsPlatCryptRc4(au8Data, 0, au8Data, sizeof(au8Data)), OS_STS_FAIL);
}

} // namespace
