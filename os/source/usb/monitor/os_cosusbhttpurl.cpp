/*
 * Builds a scanner's base URL into the caller's buffer, with the scheme picked from the TLS level
 * and a port added only when the g_pfnOsUsbHttpPort hook gives a nonzero one.
 */
#include "os_cosusbhttpurl.h"

#include "os_coslog.h"
#include "os_cosstring.h"

std::atomic<PFNOSUSBHTTPPORT> g_pfnOsUsbHttpPort{nullptr};

bool OsUsbHttpBaseUrl(char *a_szUrl, size_t a_sizetUrl, int32_t a_lTls, const char *a_szHost)
{
    if (a_szUrl == nullptr || a_sizetUrl == 0) {
        return false;
    }
    // Emptied first, so every later false return leaves an empty text.
    a_szUrl[0] = '\0';
    if (a_szHost == nullptr || a_szHost[0] == '\0') {
        return false;
    }
    const char *pszScheme = a_lTls != 0 ? "https" : "http";
    PFNOSUSBHTTPPORT pfnport = g_pfnOsUsbHttpPort.load();
    uint16_t u16Port = pfnport != nullptr ? pfnport(a_szHost) : 0;
    int lWritten = u16Port != 0 ? SStrPrintf(a_szUrl, a_sizetUrl, "%s://%s:%u", pszScheme, a_szHost,
                                             static_cast<unsigned>(u16Port))
                                : SStrPrintf(a_szUrl, a_sizetUrl, "%s://%s", pszScheme, a_szHost);
    if (lWritten < 0) {
        a_szUrl[0] = '\0';
        OS_LOG(OS_LOGLEVEL_ERROR, "event>>> scanner URL too long...<%s>", a_szHost);
        return false;
    }
    return true;
}
