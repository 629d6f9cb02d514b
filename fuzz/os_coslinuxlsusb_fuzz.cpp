// lsusb listings: every line goes through the parser into one item framed
// by guards. Nothing outside the item may change, and its serials stay
// terminated.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "fuzz_guard.h"
#include "fuzz_lines.h"
#include "fuzz_services.h"
#include "usb/monitor/os_coslinuxlsusb.h"
#include "usb/monitor/os_coslinuxtool.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *a_pu8Data, size_t a_sizetData)
{
    static bool s_blStarted = false;
    if (!s_blStarted) {
        FuzzServicesStart();
        s_blStarted = true;
    }
    auto pframe = FuzzGuardedNew<OsUsbOpen>();
    COsLinuxLsUsb oslinuxlsusb(nullptr);
    FuzzForEachLine(a_pu8Data, a_sizetData, OS_LINUXTOOL_LSUSBLINE, [&](const char *a_szLine) {
        if (oslinuxlsusb.ParseLine(&pframe->value, a_szLine)) {
            FuzzCheck(pframe->value.osusbfind.lVid != 0 && pframe->value.osusbfind.lPid != 0);
            memset(&pframe->value, 0, sizeof(OsUsbOpen));
        }
    });
    FuzzCheckGuards(*pframe);
    FuzzCheckTerminated(pframe->value.osusbfind.szSerialNumber);
    FuzzCheckTerminated(pframe->value.osusbfind.szUsbSerialNumber);
    return 0;
}
