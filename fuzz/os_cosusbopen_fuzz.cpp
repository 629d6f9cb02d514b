// Device-open documents from a driver, loaded through the real template
// into a record. Nothing outside the record may be written, every pipe
// kept must lie within the table, and each port must stay terminated.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "fuzz_services.h"
#include "usb/devicelist/os_cosusbopen.h"

namespace {

void Check(bool a_bl)
{
    if (!a_bl) {
        abort();
    }
}

// The record sits between two guards that must come back untouched.
struct UsbOpenFuzzFrame {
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
    std::string szXml(reinterpret_cast<const char *>(a_pu8Data), a_sizetData);
    auto pframe = std::make_unique<UsbOpenFuzzFrame>();
    memset(pframe.get(), 0x5a, sizeof(UsbOpenFuzzFrame));
    memset(&pframe->osusbopen, 0, sizeof(OsUsbOpen));
    OsUsbOpenLoad(szXml.c_str(), &pframe->osusbopen);
    for (uint8_t u8 : pframe->au8Before) {
        Check(u8 == 0x5a);
    }
    for (uint8_t u8 : pframe->au8After) {
        Check(u8 == 0x5a);
    }
    for (const OsUsbOpenPipe &osusbopenpipe : pframe->osusbopen.osusbopenpipe) {
        Check(memchr(osusbopenpipe.szSocketPort, '\0', sizeof(osusbopenpipe.szSocketPort)) != nullptr);
    }
    return 0;
}
