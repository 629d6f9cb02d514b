// Instance paths of the usbscan enumeration: whatever the value holds, the
// parser stays inside its bounds and accepts only the USB id layout.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

#include "usb/monitor/os_cosusbmonitor.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *a_pu8Data, size_t a_sizetData)
{
    std::string szPath(reinterpret_cast<const char *>(a_pu8Data), a_sizetData);
    OsUsbMonitorInstance o;
    memset(&o, 0x5a, sizeof(o));
    bool blOk = OsUsbMonitorParseInstance(szPath.c_str(), &o);
    if (strnlen(o.szHardwareId, sizeof(o.szHardwareId)) == sizeof(o.szHardwareId) ||
        strnlen(o.szInstanceId, sizeof(o.szInstanceId)) == sizeof(o.szInstanceId)) {
        abort();
    }
    if (!blOk) {
        if (o.szHardwareId[0] != '\0' || o.szInstanceId[0] != '\0' || o.lVid != 0 || o.lPid != 0 || o.lRev != 0) {
            abort();
        }
        return 0;
    }
    if (strncasecmp(szPath.c_str(), "USB\\VID_", 8) != 0 || strncasecmp(o.szHardwareId, "VID_", 4) != 0 ||
        strchr(o.szHardwareId, '\\') != nullptr || o.lVid < 0 || o.lVid > 0xffff || o.lPid < 0 || o.lPid > 0xffff ||
        strtol(std::string(o.szHardwareId + 4, 4).c_str(), nullptr, 16) != o.lVid) {
        abort();
    }
    return 0;
}
