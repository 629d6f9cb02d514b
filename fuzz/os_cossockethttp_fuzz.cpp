// The URL split and the response header lines, on any bytes: the split
// keeps the host within its field and to its character set, and the header
// table never holds more lines or units than it has room for.
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "os_cossocketimpl.h"

namespace {
void CheckUrl(const std::string &a_szUrl)
{
    OsSocketHttpUrl url;
    if (!OsSocketHttpSplitUrl(a_szUrl.c_str(), &url)) {
        return;
    }
    size_t sizetHost = strnlen(url.szHost, sizeof(url.szHost));
    size_t sizetPath = strnlen(url.szPath, sizeof(url.szPath));
    if (sizetHost == 0 || sizetHost >= sizeof(url.szHost) || sizetPath >= sizeof(url.szPath) ||
        (sizetPath > 0 && url.szPath[0] != '/')) {
        abort();
    }
    for (size_t sizetAt = 0; sizetAt < sizetHost; ++sizetAt) {
        char ch = url.szHost[sizetAt];
        if (isalnum(static_cast<unsigned char>(ch)) == 0 && ch != '.' && ch != '-' && ch != '_') {
            abort();
        }
    }
}
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *a_pu8Data, size_t a_sizetData)
{
    std::string szInput(reinterpret_cast<const char *>(a_pu8Data), a_sizetData);
    CheckUrl(szInput.substr(0, szInput.find('\0')));
    std::vector<char16_t> awchBuffer(OS_SOCKET_HTTPHEADERSIZE / sizeof(char16_t));
    OsSocketHttpHeaders headers{};
    headers.pwszBuffer = awchBuffer.data();
    // Lines as a server sends them; each pass adds them again to fill the table.
    for (int lPass = 0; lPass < 4; ++lPass) {
        size_t sizetAt = 0;
        while (sizetAt < szInput.size()) {
            size_t sizetEnd = szInput.find('\n', sizetAt);
            sizetEnd = sizetEnd == std::string::npos ? szInput.size() : sizetEnd;
            OsSocketHttpHeaderLine(&headers, szInput.data() + sizetAt, sizetEnd - sizetAt);
            sizetAt = sizetEnd + 1;
        }
    }
    if (headers.lLines > OS_SOCKET_HTTPHEADERLINES - 1 || headers.sizetUsed > awchBuffer.size()) {
        abort();
    }
    return 0;
}
