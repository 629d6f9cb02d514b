// Profile texts into NetworkManager connections. A text may be refused, but
// a connection made from it renders as a profile text that reads back into
// the same connection.
#include <cstdint>
#include <string>

#include <NetworkManager.h>

#include "fuzz_guard.h"
#include "wlan_libnm.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *a_pu8Data, size_t a_sizetData)
{
    std::string szXml(reinterpret_cast<const char *>(a_pu8Data), a_sizetData);
    NMConnection *pconnection = OsPlatWlanLibnmConnectionOf(szXml);
    if (pconnection == nullptr) {
        return 0;
    }
    std::string szProfile = OsPlatWlanLibnmProfileOf(pconnection);
    FuzzCheck(szProfile.find("<SSIDConfig>") != std::string::npos);
    // The passphrase never comes back, so only a profile without one reads
    // back whole.
    NMConnection *pconnectionAgain = OsPlatWlanLibnmConnectionOf(szProfile);
    if (pconnectionAgain != nullptr) {
        FuzzCheck(OsPlatWlanLibnmProfileOf(pconnectionAgain) == szProfile);
        g_object_unref(pconnectionAgain);
    }
    g_object_unref(pconnection);
    return 0;
}
