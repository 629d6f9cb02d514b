// The trust check's policy walk on any document. Input: the policy text
// (a '<' is put in front when it has none, so that it is read as a
// document and not as a resource name). Only the policy counts, so the
// placeholder library is never opened; the answer is trusted or not, and
// the disable-scanning verdict is a flag or untouched.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz_services.h"
#include "os_cosfiletrust.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *a_pu8Data, size_t a_sizetData)
{
    static const bool s_blStarted = (FuzzSandboxStart(), FuzzServicesStart(), true);
    (void)s_blStarted;
    std::string szPolicy(reinterpret_cast<const char *>(a_pu8Data), a_sizetData);
    if (szPolicy.empty() || szPolicy[0] != '<') {
        szPolicy.insert(0, "<");
    }
    uint8_t blDisableScanning = 7;
    EOSSTS eossts = OsFileVerifyTrust("DON'T TEST THIS DLL", nullptr, 1, 1, szPolicy.c_str(), &blDisableScanning);
    if ((eossts != OS_STS_SUCCESS && eossts != OS_STS_ACCESSDENIED) ||
        (blDisableScanning != 0 && blDisableScanning != 1 && blDisableScanning != 7)) {
        abort();
    }
    return 0;
}
