// lsusb listings: every line goes through the parser into one item framed
// by guards. Nothing outside the item may change, and its serials stay
// terminated.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "fuzz_lines.h"
#include "fuzz_services.h"
#include "usb/monitor/os_coslinuxlsusb.h"
#include "usb/monitor/os_coslinuxtool.h"

namespace {

void Check(bool a_bl)
{
    if (!a_bl) {
        abort();
    }
}

struct LsUsbFuzzFrame {
    uint8_t au8Before[64];
    OsUsbOpen osusbopen;
    uint8_t au8After[64];
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *a_pu8Data, size_t a_sizetData)
{
    static bool s_blStarted = false;
    if (!s_blStarted) {
        FuzzServicesStart();
        s_blStarted = true;
    }
    auto pframe = std::make_unique<LsUsbFuzzFrame>();
    memset(pframe.get(), 0x5a, sizeof(LsUsbFuzzFrame));
    memset(&pframe->osusbopen, 0, sizeof(OsUsbOpen));
    COsLinuxLsUsb oslinuxlsusb(nullptr);
    FuzzForEachLine(a_pu8Data, a_sizetData, OS_LINUXTOOL_LSUSBLINE, [&](const char *a_szLine) {
        if (oslinuxlsusb.ParseLine(&pframe->osusbopen, a_szLine)) {
            Check(pframe->osusbopen.osusbfind.lVid != 0 && pframe->osusbopen.osusbfind.lPid != 0);
            memset(&pframe->osusbopen, 0, sizeof(OsUsbOpen));
        }
    });
    for (uint8_t u8 : pframe->au8Before) {
        Check(u8 == 0x5a);
    }
    for (uint8_t u8 : pframe->au8After) {
        Check(u8 == 0x5a);
    }
    const OsUsbFind &osusbfind = pframe->osusbopen.osusbfind;
    Check(memchr(osusbfind.szSerialNumber, '\0', sizeof(osusbfind.szSerialNumber)) != nullptr);
    Check(memchr(osusbfind.szUsbSerialNumber, '\0', sizeof(osusbfind.szUsbSerialNumber)) != nullptr);
    return 0;
}
