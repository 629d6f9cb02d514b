// A device library's DEVICECONFIG document as the connection stack reads
// it: its device list extended by a driver INF's models, and its open
// entries searched by a device's ids. The list must come out whole, and an
// entry found must be a "<device>" element cut after its end.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_services.h"
#include "os_cosxmltext.h"
#include "usb/session/os_cosusbdeviceconfig.h"

namespace {

constexpr char kInf[] = "; zvs_t7300.inf\r\n[Models.ntamd64]\r\nZorva T7300=ZVS_X64,USB\\VID_04F9&PID_60A1\r\n"
                        "Zorva T7301 & Co=ZVS_X64,USB\\VID_04F9&PID_60A2\r\nZorva T7302=ZVS_X64,PID_0142\r\n"
                        "[Strings]\r\nZorvaT7301=\"Zorva T7300\"\r\n";

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *a_pu8Data, size_t a_sizetData)
{
    static const bool s_blStarted = (FuzzServicesStart(), true);
    (void)s_blStarted;
    if (a_sizetData > OS_USBDEVICECONFIG_MAX) {
        return 0;
    }
    std::string szDocument(reinterpret_cast<const char *>(a_pu8Data), a_sizetData);
    szDocument.resize(strlen(szDocument.c_str()));

    std::vector<char> achDocument(szDocument.begin(), szDocument.end());
    achDocument.resize(szDocument.size() + 1 + OS_USBDEVICECONFIG_INFROOM);
    bool blAdded = OsUsbDeviceConfigAddInf(achDocument.data(), achDocument.size(), kInf);
    std::string szResult = achDocument.data();
    if (blAdded ? szResult.size() <= szDocument.size() : szResult != szDocument) {
        abort();
    }

    std::vector<char> achList(szDocument.begin(), szDocument.end());
    achList.push_back('\0');
    OsXmlGetTagValue(achList.data(), "<devdevicelist>", "</devdevicelist>", achList.data(), 0, true);
    char *pszEntry = OsUsbDeviceConfigFindEntry(achList.data(), 0x04f9, 0x60a1);
    if (pszEntry != nullptr) {
        size_t sizetEntry = strlen(pszEntry);
        if (strncmp(pszEntry, "<device>", 8) != 0 || sizetEntry < 17 ||
            strcmp(pszEntry + sizetEntry - 9, "</device>") != 0) {
            abort();
        }
    }
    return 0;
}
