// The trust provider's reading of a library and its detached signature.
// Input: a flags byte (bit 0 checks the date, bit 1 revocation), a
// little-endian u16 library length, the library's bytes, then the
// signature file's bytes. The store holds one fixed root, so that a good
// signature reaches the chain. The outcome must be one of the provider's,
// and the signer's texts must end inside their fields.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>

#include "fuzz_guard.h"
#include "fuzz_services.h"
#include "trust.h"

namespace {

const char kStoreRoot[] =
    "-----BEGIN CERTIFICATE-----\n"
    "MIIBkDCCATWgAwIBAgIUTq2/fFyWtVcdw3STVvij0ihVIOgwCgYIKoZIzj0EAwIw\n"
    "FDESMBAGA1UECgwJRnV6eiBSb290MCAXDTI2MTIxNTAzMDYzM1oYDzIxMjYxMTIx\n"
    "MDMwNjMzWjAUMRIwEAYDVQQKDAlGdXp6IFJvb3QwWTATBgcqhkjOPQIBBggqhkjO\n"
    "PQMBBwNCAAT0fjDJ56OCF3mDitQWDpph+8WS+kWPdTlzZlTT8WSXS30extvp93cZ\n"
    "lynWTvcn09zbWIn96O1LBKQ28mKXshGho2MwYTAdBgNVHQ4EFgQUwYM6b9mg36+2\n"
    "YtMGR+4wj1eLwuowHwYDVR0jBBgwFoAUwYM6b9mg36+2YtMGR+4wj1eLwuowDwYD\n"
    "VR0TAQH/BAUwAwEB/zAOBgNVHQ8BAf8EBAMCAQYwCgYIKoZIzj0EAwIDSQAwRgIh\n"
    "ALVmv01Lneg6crKwJR8Mo+q+bn6iezBZm8VrXqGSfdIHAiEAumpdi7ckQNGdJ20V\n"
    "jtvLSJyIYpr5iWqGOQqljio1RiM=\n"
    "-----END CERTIFICATE-----\n";

bool KnownOutcome(uint32_t a_u32Outcome)
{
    for (uint32_t u32 : {OS_PLATTRUST_OK, OS_PLATTRUST_NOSIGNATURE, OS_PLATTRUST_UNTRUSTEDROOT,
                         OS_PLATTRUST_BADDIGEST, OS_PLATTRUST_EXPIRED, OS_PLATTRUST_REVOKED,
                         OS_PLATTRUST_REVOCATIONFAILURE, OS_PLATTRUST_WRONGUSAGE, OS_PLATTRUST_CANNOTRUN}) {
        if (a_u32Outcome == u32) {
            return true;
        }
    }
    return false;
}

void Start()
{
    FuzzSandboxStart();
    FuzzServicesStart();
    mkdir("store", 0700);
    FuzzCheck(FuzzWriteFile("store/root.pem", kStoreRoot));
    FuzzCheck(OsPlatTrustGetProvider()->pfnLoad("store") == OS_STS_SUCCESS);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *a_pu8Data, size_t a_sizetData)
{
    static const bool s_blStarted = (Start(), true);
    (void)s_blStarted;
    if (a_sizetData < 3) {
        return 0;
    }
    uint8_t u8Flags = a_pu8Data[0];
    size_t sizetLibrary = a_pu8Data[1] | (static_cast<size_t>(a_pu8Data[2]) << 8);
    const char *pchRest = reinterpret_cast<const char *>(a_pu8Data + 3);
    size_t sizetRest = a_sizetData - 3;
    if (sizetLibrary > sizetRest) {
        sizetLibrary = sizetRest;
    }
    FuzzCheck(FuzzWriteFile("lib.so", std::string(pchRest, sizetLibrary)));
    FuzzCheck(FuzzWriteFile("lib.so.sig", std::string(pchRest + sizetLibrary, sizetRest - sizetLibrary)));
    const OsPlatTrustProvider *pprovider = OsPlatTrustGetProvider();
    OsPlatTrustFile *pfile = nullptr;
    OsPlatTrustIdentity identity = {};
    FuzzCheck(pprovider->pfnOpen("lib.so", &pfile, &identity) == OS_STS_SUCCESS);
    FuzzCheck(identity.u64Size == sizetLibrary);
    auto pguarded = FuzzGuardedNew<OsPlatTrustSigner>();
    uint32_t u32Outcome = pprovider->pfnVerify(pfile, u8Flags & 1, (u8Flags >> 1) & 1, &pguarded->value);
    pprovider->pfnClose(pfile);
    FuzzCheckGuards(*pguarded);
    FuzzCheck(KnownOutcome(u32Outcome));
    const OsPlatTrustSigner &signer = pguarded->value;
    FuzzCheckTerminated(signer.szOrganisation);
    FuzzCheckTerminated(signer.szIssuer);
    FuzzCheck(signer.blSelfSigned <= 1 && signer.blValidNow <= 1);
    return 0;
}
