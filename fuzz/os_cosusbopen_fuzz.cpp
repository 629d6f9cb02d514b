// Device-open documents from a driver, loaded through the real template
// into a record. Nothing outside the record may be written, every pipe
// kept must lie within the table, and each port must stay terminated.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "fuzz_guard.h"
#include "fuzz_services.h"
#include "usb/devicelist/os_cosusbopen.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *a_pu8Data, size_t a_sizetData)
{
    static bool s_blStarted = false;
    if (!s_blStarted) {
        FuzzServicesStart();
        s_blStarted = true;
    }
    std::string szXml(reinterpret_cast<const char *>(a_pu8Data), a_sizetData);
    auto pframe = FuzzGuardedNew<OsUsbOpen>();
    OsUsbOpenLoad(szXml.c_str(), &pframe->value);
    FuzzCheckGuards(*pframe);
    for (const OsUsbOpenPipe &osusbopenpipe : pframe->value.osusbopenpipe) {
        FuzzCheckTerminated(osusbopenpipe.szSocketPort);
    }
    return 0;
}
