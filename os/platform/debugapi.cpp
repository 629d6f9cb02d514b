#include "debugapi.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "lasterror.h"

namespace {

// /proc/self/status is about 1.5 KiB; a longer one is cut, never overrun.
constexpr size_t SIZET_STATUS = 8192;

size_t ReadStatus(char *a_szText, size_t a_sizetText)
{
    int hFile = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    if (hFile < 0) {
        OsPlatStsFromErrno(errno);
        return 0;
    }
    size_t sizetUsed = 0;
    while (sizetUsed < a_sizetText - 1) {
        ssize_t sizetRead = read(hFile, a_szText + sizetUsed, a_sizetText - 1 - sizetUsed);
        if (sizetRead < 0 && errno == EINTR) {
            continue;
        }
        if (sizetRead <= 0) {
            break;
        }
        sizetUsed += static_cast<size_t>(sizetRead);
    }
    close(hFile);
    a_szText[sizetUsed] = '\0';
    return sizetUsed;
}

} // namespace

bool OsPlatIsDebuggerPresent()
{
    char szStatus[SIZET_STATUS];
    if (ReadStatus(szStatus, sizeof(szStatus)) == 0) {
        return false;
    }
    static constexpr char s_szKey[] = "\nTracerPid:";
    const char *pszKey = strstr(szStatus, s_szKey);
    return pszKey != nullptr && strtol(pszKey + sizeof(s_szKey) - 1, nullptr, 10) != 0;
}
