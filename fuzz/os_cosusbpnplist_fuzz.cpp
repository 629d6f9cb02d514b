// A pnp list file from another process: its header, its slot records and
// the change report the probe reads from them. Nothing read may run past a
// copy or a table, whatever the file holds.
#include <cstdint>
#include <cstdio>
#include <string>

#include "fuzz_services.h"
#include "usb/devicelist/os_cosusbpnplist.h"
#include "usb/devicelist/os_cosusbprobepnplist.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *a_pu8Data, size_t a_sizetData)
{
    static bool s_blStarted = false;
    if (!s_blStarted) {
        FuzzServicesStart();
        FuzzSandboxStart();
        g_lOsUsbPnpListTimeoutOverride = 100;
        g_lOsUsbProbePnpListOnlineWait = 0;
        s_blStarted = true;
    }
    if (a_sizetData > 600 * 4104) {
        return 0;
    }
    FILE *pfile = fopen("pnp.list", "wb");
    if (pfile == nullptr) {
        return 0;
    }
    fwrite(a_pu8Data, 1, a_sizetData, pfile);
    fclose(pfile);
    try {
        COsUsbPnpList osusbpnplist(nullptr, nullptr, nullptr);
        std::string szReport(65536, '\0');
        osusbpnplist.Poll(szReport.data(), szReport.size(), true, true);
        char szSerials[1024];
        osusbpnplist.GetSerialNumbers(szSerials, sizeof(szSerials));
        osusbpnplist.IsResourceAvailable("\\\\.\\Usbscan1");
    } catch (const COsUsbPnpListError &) {
        return 0;
    }
    pfile = fopen("pnp.list", "wb");
    if (pfile != nullptr) {
        fwrite(a_pu8Data, 1, a_sizetData, pfile);
        fclose(pfile);
    }
    COsUsbProbePnpList osusbprobepnplist(nullptr, nullptr);
    if (osusbprobepnplist.Probe() == OS_STS_SUCCESS) {
        osusbprobepnplist.Online(nullptr, nullptr);
    }
    return 0;
}
