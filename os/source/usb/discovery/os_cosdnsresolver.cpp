#include "os_cosdnsresolver.h"

#include <cstdint>
#include <cstring>

#include "os_cossocket.h"
#include "os_cosstring.h"

int OsUsbDnsResolve(const char *a_szName, char *a_szAddress, size_t a_sizetAddress)
{
    if (a_szAddress == nullptr || a_sizetAddress == 0) {
        return 1;
    }
    memset(a_szAddress, 0, a_sizetAddress);
    char szHost[1025];
    uint32_t u32Address = 0;
    if (a_szName == nullptr || SStrCpy(szHost, sizeof(szHost), a_szName) != 0 ||
        !OsSocketResolveHost(szHost, sizeof(szHost), &u32Address) || strlen(szHost) >= a_sizetAddress) {
        return 1;
    }
    memcpy(a_szAddress, szHost, strlen(szHost));
    return 0;
}

void OsUsbTerminateStatic()
{
    // The stack's statics (the shared resolver, the cached driver text, the
    // adapter list's entry point) are made by the device sessions on first
    // use; each release joins here with the code that makes it. Until then
    // there is nothing to release.
}
