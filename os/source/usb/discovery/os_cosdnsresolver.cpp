#include "os_cosdnsresolver.h"

#include <cstdint>
#include <cstring>

#include "os_cossocket.h"
#include "os_cosstring.h"

namespace {
// A dotted IPv4 address with its terminator.
constexpr size_t kAddressSize = 16;
// Longest DNS name with its terminator.
constexpr size_t kHostSize = 256;
}

int OsUsbDnsResolve(const char *a_szHost, char *a_szAddress, size_t a_sizetAddress)
{
    if (a_szAddress == nullptr || a_sizetAddress == 0) {
        return 1;
    }
    a_szAddress[0] = '\0';
    char szHost[kHostSize];
    uint32_t u32Address = 0;
    if (a_szHost == nullptr || strlen(a_szHost) >= sizeof(szHost)) {
        return 1;
    }
    SStrCpy(szHost, sizeof(szHost), a_szHost);
    if (!OsSocketResolveHost(szHost, sizeof(szHost), &u32Address) || strlen(szHost) >= kAddressSize ||
        strlen(szHost) >= a_sizetAddress) {
        return 1;
    }
    SStrCpy(a_szAddress, a_sizetAddress, szHost);
    return 0;
}

void OsUsbTerminateStatic()
{
    // The stack's statics (the shared resolver, the cached driver text, the
    // adapter list's entry point) are made by the device sessions on first
    // use; each release joins here with the code that makes it. Until then
    // there is nothing to release.
}
