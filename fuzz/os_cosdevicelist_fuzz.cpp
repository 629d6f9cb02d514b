// Device-list documents from outside, loaded through the real template.
// Whatever loads must write a text that loads back into the same text:
// one round settles every value the reader cuts or converts.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_services.h"
#include "usb/devicelist/os_cosdevicelist.h"

namespace {

void Check(bool a_bl)
{
    if (!a_bl) {
        abort();
    }
}

// No name resolves, so no run reaches the network.
int DevListFuzzResolve(const char *, char *a_szAddress, size_t a_sizetAddress)
{
    memset(a_szAddress, 0, a_sizetAddress);
    return 1;
}

std::string DevListFuzzRound(const char *a_szText)
{
    COsDeviceList osdevicelist;
    if (osdevicelist.Load(false, a_szText) != OS_STS_SUCCESS) {
        return "";
    }
    std::string szText;
    Check(COsDeviceList::CreateDeviceListText(&szText, &osdevicelist, false, nullptr, nullptr, false, false, nullptr,
                                              false, false));
    return szText;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *a_pu8Data, size_t a_sizetData)
{
    static bool s_blStarted = false;
    if (!s_blStarted) {
        FuzzServicesStart();
        g_pfnOsUsbResolve = DevListFuzzResolve;
        s_blStarted = true;
    }
    if (a_sizetData > 65536) {
        return 0;
    }
    std::string szData(reinterpret_cast<const char *>(a_pu8Data), a_sizetData);
    std::string szFirst = DevListFuzzRound(szData.c_str());
    if (szFirst.empty()) {
        return 0;
    }
    std::string szSecond = DevListFuzzRound(szFirst.c_str());
    Check(szSecond == DevListFuzzRound(szSecond.c_str()));
    return 0;
}
