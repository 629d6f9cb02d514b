// udevadm event streams through both event parsers, each into its own
// record framed by guards. Nothing outside a record may change, every text
// field stays terminated, and a completed event has what makes it one.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "fuzz_guard.h"
#include "fuzz_lines.h"
#include "fuzz_services.h"
#include "usb/monitor/os_coslinuxtool.h"
#include "usb/monitor/os_coslinuxudevadm.h"

namespace {

// Checks the guards around the record first, then passes each of the five text fields of the
// record to FuzzCheckTerminated.
void CheckFrame(const FuzzGuarded<OsUsbFind> &a_frame)
{
    FuzzCheckGuards(a_frame);
    const OsUsbFind &osusbfind = a_frame.value;
    FuzzCheckTerminated(osusbfind.szSerialNumber);
    FuzzCheckTerminated(osusbfind.szUsbSerialNumber);
    FuzzCheckTerminated(osusbfind.szNicDescription);
    FuzzCheckTerminated(osusbfind.szNicFriendlyName);
    FuzzCheckTerminated(osusbfind.szNicGuid);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *a_pu8Data, size_t a_sizetData)
{
    static bool s_blStarted = false;
    if (!s_blStarted) {
        FuzzServicesStart();
        s_blStarted = true;
    }
    // Each parser gets its own guarded record and its own object, so neither parser ever writes
    // into the other's record, and a stray write shows in that record's own guards.
    auto pframeUsb = FuzzGuardedNew<OsUsbFind>();
    auto pframeNic = FuzzGuardedNew<OsUsbFind>();
    COsLinuxUdevadm oslinuxudevadmUsb(nullptr);
    COsLinuxUdevadm oslinuxudevadmNic(nullptr);
    // Every line goes to both parsers in turn. Unlike the lsusb harness, a record is not cleared
    // after a completed event, so later lines parse into whatever the earlier ones left there.
    FuzzForEachLine(a_pu8Data, a_sizetData, OS_LINUXTOOL_UDEVADMLINE, [&](const char *a_szLine) {
        OsUsbFind &osusbfindUsb = pframeUsb->value;
        if (oslinuxudevadmUsb.ParseUsbEvent(&osusbfindUsb, a_szLine)) {
            FuzzCheck(osusbfindUsb.eosusbwire == OS_USBWIRE_USB && osusbfindUsb.lVid != 0 && osusbfindUsb.lPid != 0);
            // A completed USB event must carry an event code from 0 to 2 as well as a nonzero
            // vendor and product id.
            FuzzCheck(osusbfindUsb.lEvent >= 0 && osusbfindUsb.lEvent <= 2);
        }
        OsUsbFind &osusbfindNic = pframeNic->value;
        if (oslinuxudevadmNic.ParseNicEvent(&osusbfindNic, a_szLine)) {
            FuzzCheck(osusbfindNic.eosusbwire == OS_USBWIRE_ETHER || osusbfindNic.eosusbwire == OS_USBWIRE_WIFI);
            FuzzCheck(osusbfindNic.lEvent >= 0 && osusbfindNic.lEvent <= 2);
        }
    });
    // The guards and terminators are checked once, after the last line, so damage from any line is
    // caught here.
    CheckFrame(*pframeUsb);
    CheckFrame(*pframeNic);
    return 0;
}
