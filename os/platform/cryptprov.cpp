/*
 * Gives the digests and RC4 over OpenSSL's EVP interface. The one-shot digests share one helper.
 * The piecewise SHA-256 keeps an OpenSSL digest context inside an opaque record that Begin
 * allocates and End always frees, so Update calls must come between those two. RC4 builds a
 * private library context on every call and frees it on return through unique_ptr deleters, so
 * nothing is cached between calls.
 */
#include "cryptprov.h"

#include <climits>
#include <memory>
#include <openssl/evp.h>
#include <openssl/provider.h>

namespace {

// Deleters that let unique_ptr release each OpenSSL object on every return path of OsPlatCryptRc4,
// in reverse order of creation.
struct LibCtxFree {
    void operator()(OSSL_LIB_CTX *a_plibctx) const { OSSL_LIB_CTX_free(a_plibctx); }
};
struct ProviderUnload {
    void operator()(OSSL_PROVIDER *a_pprovider) const { OSSL_PROVIDER_unload(a_pprovider); }
};
struct CipherFree {
    void operator()(EVP_CIPHER *a_pcipher) const { EVP_CIPHER_free(a_pcipher); }
};
struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX *a_pcipherctx) const { EVP_CIPHER_CTX_free(a_pcipherctx); }
};

EOSSTS Digest(const EVP_MD *a_pmd, const void *a_pvData, size_t a_sizetData, uint8_t *a_pu8Digest)
{
    unsigned int uLen = 0;
    // The length written to uLen is not checked, since each caller's buffer is sized for its fixed
    // digest length.
    return EVP_Digest(a_pvData, a_sizetData, a_pu8Digest, &uLen, a_pmd, nullptr) == 1 ? OS_STS_SUCCESS : OS_STS_FAIL;
}

// Runs the whole buffer through the cipher in pieces an int can count.
EOSSTS CipherInPlace(EVP_CIPHER_CTX *a_pcipherctx, uint8_t *a_pu8Data, size_t a_sizetData)
{
    // The piece stays below INT_MAX so the cast to int holds. A 3 GiB buffer (3221225472 bytes)
    // runs as three pieces of 1073741823 bytes and a fourth of 3 bytes.
    constexpr size_t sizetPiece = INT_MAX / 2;
    for (size_t sizetDone = 0; sizetDone < a_sizetData;) {
        size_t sizetNow = a_sizetData - sizetDone < sizetPiece ? a_sizetData - sizetDone : sizetPiece;
        int lOut = 0;
        // RC4 is a stream cipher, so output and input overlap exactly and each update writes as
        // many bytes as it reads.
        if (EVP_CipherUpdate(a_pcipherctx, a_pu8Data + sizetDone, &lOut, a_pu8Data + sizetDone,
                             static_cast<int>(sizetNow)) != 1) {
            return OS_STS_FAIL;
        }
        sizetDone += sizetNow;
    }
    return OS_STS_SUCCESS;
}

} // namespace

EOSSTS OsPlatCryptSha256(const void *a_pvData, size_t a_sizetData, uint8_t a_au8Digest[OS_PLAT_SHA256_BYTES])
{
    return Digest(EVP_sha256(), a_pvData, a_sizetData, a_au8Digest);
}

struct OsPlatSha256 {
    EVP_MD_CTX *pmdctx;
};

EOSSTS OsPlatCryptSha256Begin(OsPlatSha256 **a_ppsha256)
{
    if (a_ppsha256 == nullptr) {
        return OS_STS_FAIL;
    }
    EVP_MD_CTX *pmdctx = EVP_MD_CTX_new();
    if (pmdctx == nullptr || EVP_DigestInit_ex(pmdctx, EVP_sha256(), nullptr) != 1) {
        EVP_MD_CTX_free(pmdctx);
        return OS_STS_FAIL;
    }
    *a_ppsha256 = new OsPlatSha256{pmdctx};
    return OS_STS_SUCCESS;
}

EOSSTS OsPlatCryptSha256Update(OsPlatSha256 *a_psha256, const void *a_pvData, size_t a_sizetData)
{
    if (a_psha256 == nullptr) {
        return OS_STS_FAIL;
    }
    return EVP_DigestUpdate(a_psha256->pmdctx, a_pvData, a_sizetData) == 1 ? OS_STS_SUCCESS : OS_STS_FAIL;
}

EOSSTS OsPlatCryptSha256End(OsPlatSha256 *a_psha256, uint8_t *a_au8Digest)
{
    if (a_psha256 == nullptr) {
        return OS_STS_FAIL;
    }
    EOSSTS eossts = OS_STS_SUCCESS;
    if (a_au8Digest != nullptr) {
        unsigned int uLen = 0;
        eossts = EVP_DigestFinal_ex(a_psha256->pmdctx, a_au8Digest, &uLen) == 1 ? OS_STS_SUCCESS : OS_STS_FAIL;
    }
    // The context is freed even when no digest is wanted or finishing fails; this is how a caller
    // abandons a hash, and the pointer must not be used afterwards.
    EVP_MD_CTX_free(a_psha256->pmdctx);
    delete a_psha256;
    return eossts;
}

EOSSTS OsPlatCryptMd5(const void *a_pvData, size_t a_sizetData, uint8_t a_au8Digest[OS_PLAT_MD5_BYTES])
{
    return Digest(EVP_md5(), a_pvData, a_sizetData, a_au8Digest);
}

// RC4 lives in OpenSSL's legacy provider. It is loaded into a context of its
// own, because loading a provider into the default context would stop the
// default provider from loading itself for every other user of OpenSSL.
EOSSTS OsPlatCryptRc4(const uint8_t *a_pu8Key, size_t a_sizetKey, uint8_t *a_pu8Data, size_t a_sizetData)
{
    std::unique_ptr<OSSL_LIB_CTX, LibCtxFree> plibctx(OSSL_LIB_CTX_new());
    if (!plibctx) {
        return OS_STS_FAIL;
    }
    std::unique_ptr<OSSL_PROVIDER, ProviderUnload> pprovider(OSSL_PROVIDER_load(plibctx.get(), "legacy"));
    // The cipher is only fetched once the legacy provider loaded, so a missing provider also
    // answers OS_STS_NOTSUPPORTED.
    std::unique_ptr<EVP_CIPHER, CipherFree> pcipher(pprovider ? EVP_CIPHER_fetch(plibctx.get(), "RC4", nullptr)
                                                              : nullptr);
    if (!pcipher) {
        return OS_STS_NOTSUPPORTED;
    }
    std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> pcipherctx(EVP_CIPHER_CTX_new());
    // The key length has to be set between an init without a key and an init with it, since the
    // cipher takes a key of its default length otherwise. A key of 0 bytes or one an int cannot
    // count fails here.
    if (!pcipherctx || a_sizetKey == 0 || a_sizetKey > INT_MAX ||
        EVP_CipherInit_ex2(pcipherctx.get(), pcipher.get(), nullptr, nullptr, 1, nullptr) != 1 ||
        EVP_CIPHER_CTX_set_key_length(pcipherctx.get(), static_cast<int>(a_sizetKey)) != 1 ||
        EVP_CipherInit_ex2(pcipherctx.get(), nullptr, a_pu8Key, nullptr, 1, nullptr) != 1) {
        return OS_STS_FAIL;
    }
    return CipherInPlace(pcipherctx.get(), a_pu8Data, a_sizetData);
}
