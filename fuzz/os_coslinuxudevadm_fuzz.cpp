// udevadm event streams through both event parsers, each into its own
// record framed by guards. Nothing outside a record may change, every text
// field stays terminated, and a completed event has what makes it one.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "fuzz_lines.h"
#include "fuzz_services.h"
#include "usb/monitor/os_coslinuxtool.h"
#include "usb/monitor/os_coslinuxudevadm.h"

namespace {

void Check(bool a_bl)
{
    if (!a_bl) {
        abort();
    }
}

struct UdevadmFuzzFrame {
    uint8_t au8Before[64];
    OsUsbFind osusbfind;
    uint8_t au8After[64];
};

template <size_t N>
void CheckTerminated(const char (&a_szField)[N])
{
    Check(memchr(a_szField, '\0', N) != nullptr);
}

void CheckFrame(const UdevadmFuzzFrame &a_frame)
{
    for (uint8_t u8 : a_frame.au8Before) {
        Check(u8 == 0x5a);
    }
    for (uint8_t u8 : a_frame.au8After) {
        Check(u8 == 0x5a);
    }
    const OsUsbFind &osusbfind = a_frame.osusbfind;
    CheckTerminated(osusbfind.szSerialNumber);
    CheckTerminated(osusbfind.szUsbSerialNumber);
    CheckTerminated(osusbfind.szNicDescription);
    CheckTerminated(osusbfind.szNicFriendlyName);
    CheckTerminated(osusbfind.szNicGuid);
}

std::unique_ptr<UdevadmFuzzFrame> NewFrame()
{
    auto pframe = std::make_unique<UdevadmFuzzFrame>();
    memset(pframe.get(), 0x5a, sizeof(UdevadmFuzzFrame));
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
    auto pframeUsb = NewFrame();
    auto pframeNic = NewFrame();
    COsLinuxUdevadm oslinuxudevadmUsb(nullptr);
    COsLinuxUdevadm oslinuxudevadmNic(nullptr);
    FuzzForEachLine(a_pu8Data, a_sizetData, OS_LINUXTOOL_UDEVADMLINE, [&](const char *a_szLine) {
        OsUsbFind &osusbfindUsb = pframeUsb->osusbfind;
        if (oslinuxudevadmUsb.ParseUsbEvent(&osusbfindUsb, a_szLine)) {
            Check(osusbfindUsb.eosusbwire == OS_USBWIRE_USB && osusbfindUsb.lVid != 0 && osusbfindUsb.lPid != 0);
            Check(osusbfindUsb.lEvent >= 0 && osusbfindUsb.lEvent <= 2);
        }
        OsUsbFind &osusbfindNic = pframeNic->osusbfind;
        if (oslinuxudevadmNic.ParseNicEvent(&osusbfindNic, a_szLine)) {
            Check(osusbfindNic.eosusbwire == OS_USBWIRE_ETHER || osusbfindNic.eosusbwire == OS_USBWIRE_WIFI);
            Check(osusbfindNic.lEvent >= 0 && osusbfindNic.lEvent <= 2);
        }
    });
    CheckFrame(*pframeUsb);
    CheckFrame(*pframeNic);
    return 0;
}
