// The browse tool's output lines through every line reader, each into its
// own record framed by guards. Nothing outside a record may change, every
// text field stays terminated, and a name the readers accept never starts
// like an option.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "fuzz_lines.h"
#include "fuzz_services.h"
#include "usb/discovery/os_cosdnsbrowse.h"

namespace {

void Check(bool a_bl)
{
    if (!a_bl) {
        abort();
    }
}

struct DnsBrowseFuzzFrame {
    uint8_t au8Before[64];
    OsUsbFind osusbfind;
    uint8_t au8After[64];
};

template <size_t N>
void CheckTerminated(const char (&a_szField)[N])
{
    Check(memchr(a_szField, '\0', N) != nullptr);
}

void CheckFrame(const DnsBrowseFuzzFrame &a_frame)
{
    for (uint8_t u8 : a_frame.au8Before) {
        Check(u8 == 0x5a);
    }
    for (uint8_t u8 : a_frame.au8After) {
        Check(u8 == 0x5a);
    }
    const OsUsbFind &osusbfind = a_frame.osusbfind;
    CheckTerminated(osusbfind.szHostName);
    CheckTerminated(osusbfind.szIpv4);
    CheckTerminated(osusbfind.szLockPortOut);
    CheckTerminated(osusbfind.szMdnsName);
    CheckTerminated(osusbfind.szSerialNumber);
    CheckTerminated(osusbfind.szDeviceFriendlyName);
    CheckTerminated(osusbfind.szMdl);
    CheckTerminated(osusbfind.szMfg);
    CheckTerminated(osusbfind.szLockPortIn);
    CheckTerminated(osusbfind.szEventPortIn);
}

std::unique_ptr<DnsBrowseFuzzFrame> NewFrame()
{
    auto pframe = std::make_unique<DnsBrowseFuzzFrame>();
    memset(pframe.get(), 0x5a, sizeof(DnsBrowseFuzzFrame));
    memset(&pframe->osusbfind, 0, sizeof(OsUsbFind));
    return pframe;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *a_pu8Data, size_t a_sizetData)
{
    static bool s_blStarted = false;
    if (!s_blStarted) {
        FuzzServicesStart();
        s_blStarted = true;
    }
    auto pframe = NewFrame();
    FuzzForEachLine(a_pu8Data, a_sizetData, OS_DNSBROWSE_LINESIZE, [&](const char *a_szLine) {
        OsUsbFind &osusbfind = pframe->osusbfind;
        char szInterface[64];
        EOSDNSBROWSELINE eline = OsDnsBrowseReadSemicolon(a_szLine, &osusbfind, szInterface, sizeof(szInterface));
        if (eline != OS_DNSBROWSELINE_IGNORED) {
            Check(osusbfind.szMdnsName[0] != '-' && strnlen(szInterface, sizeof(szInterface)) < sizeof(szInterface));
        }
        int32_t lIndex = 0;
        char szInstance[OS_DNSBROWSE_NAMESIZE];
        OsDnsBrowseReadBrowseLine(a_szLine, &lIndex, szInstance, sizeof(szInstance));
        Check(strnlen(szInstance, sizeof(szInstance)) < sizeof(szInstance) && strpbrk(szInstance, "\r\n") == nullptr);
        const char *szFullName = "My Scanner._scanner._tcp.local";
        OsDnsBrowseReadHostPort(a_szLine, "My Scanner", szFullName, lIndex, &osusbfind);
        OsDnsBrowseReadAddress(a_szLine, "scan.local", lIndex, &osusbfind);
        OsDnsBrowseReadTxt(a_szLine, szFullName, lIndex, &osusbfind);
        char szName[OS_DNSBROWSE_NAMESIZE];
        if (OsDnsBrowseUnescape(a_szLine, szName, sizeof(szName))) {
            Check(strnlen(szName, sizeof(szName)) < sizeof(szName));
        }
    });
    CheckFrame(*pframe);
    return 0;
}
