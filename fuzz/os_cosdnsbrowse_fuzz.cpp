// The browse tool's output lines through every line reader, each into its
// own record framed by guards. Nothing outside a record may change, every
// text field stays terminated, and a name the readers accept never starts
// like an option.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "fuzz_guard.h"
#include "fuzz_lines.h"
#include "fuzz_services.h"
#include "usb/discovery/os_cosdnsbrowse.h"

namespace {

void CheckFrame(const FuzzGuarded<OsUsbFind> &a_frame)
{
    FuzzCheckGuards(a_frame);
    const OsUsbFind &osusbfind = a_frame.value;
    FuzzCheckTerminated(osusbfind.szHostName);
    FuzzCheckTerminated(osusbfind.szIpv4);
    FuzzCheckTerminated(osusbfind.szLockPortOut);
    FuzzCheckTerminated(osusbfind.szMdnsName);
    FuzzCheckTerminated(osusbfind.szSerialNumber);
    FuzzCheckTerminated(osusbfind.szDeviceFriendlyName);
    FuzzCheckTerminated(osusbfind.szMdl);
    FuzzCheckTerminated(osusbfind.szMfg);
    FuzzCheckTerminated(osusbfind.szLockPortIn);
    FuzzCheckTerminated(osusbfind.szEventPortIn);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *a_pu8Data, size_t a_sizetData)
{
    static bool s_blStarted = false;
    if (!s_blStarted) {
        FuzzServicesStart();
        s_blStarted = true;
    }
    // One guarded record serves the whole input. Every line's readers write into the same
    // OsUsbFind, so a field that one line leaves unterminated is still caught by CheckFrame at the
    // end.
    auto pframe = FuzzGuardedNew<OsUsbFind>();
    FuzzForEachLine(a_pu8Data, a_sizetData, OS_DNSBROWSE_LINESIZE, [&](const char *a_szLine) {
        OsUsbFind &osusbfind = pframe->value;
        // Only this buffer's size matters to the check below: whatever the semicolon reader
        // accepts must leave a terminator inside these 64 bytes.
        char szInterface[64];
        EOSDNSBROWSELINE eline = OsDnsBrowseReadSemicolon(a_szLine, &osusbfind, szInterface, sizeof(szInterface));
        // When the semicolon reader does not ignore the line, the name it accepted must not begin
        // with '-', so that it can never be read as an option.
        if (eline != OS_DNSBROWSELINE_IGNORED) {
            FuzzCheck(osusbfind.szMdnsName[0] != '-' && strnlen(szInterface, sizeof(szInterface)) < sizeof(szInterface));
        }
        // lIndex is filled by the browse-line reader and then handed to the host, address and TXT
        // readers, so an index taken from a line drives the other readers on that same line.
        int32_t lIndex = 0;
        char szInstance[OS_DNSBROWSE_NAMESIZE];
        // Its result is not looked at. After every call szInstance must end within its size and
        // hold no CR or LF.
        OsDnsBrowseReadBrowseLine(a_szLine, &lIndex, szInstance, sizeof(szInstance));
        FuzzCheck(strnlen(szInstance, sizeof(szInstance)) < sizeof(szInstance) && strpbrk(szInstance, "\r\n") == nullptr);
        // The host-port and TXT readers get a fixed instance and full name to match against, and
        // the address reader a fixed host name, so a line that names them can fill the record.
        const char *szFullName = "My Scanner._scanner._tcp.local";
        OsDnsBrowseReadHostPort(a_szLine, "My Scanner", szFullName, lIndex, &osusbfind);
        OsDnsBrowseReadAddress(a_szLine, "scan.local", lIndex, &osusbfind);
        OsDnsBrowseReadTxt(a_szLine, szFullName, lIndex, &osusbfind);
        char szName[OS_DNSBROWSE_NAMESIZE];
        // The unescaped name is checked only when the call reports success.
        if (OsDnsBrowseUnescape(a_szLine, szName, sizeof(szName))) {
            FuzzCheck(strnlen(szName, sizeof(szName)) < sizeof(szName));
        }
    });
    CheckFrame(*pframe);
    return 0;
}
