// A pnp list file from another process: its header, its slot records and
// the change report the probe reads from them. Nothing read may run past a
// copy or a table, whatever the file holds. The list lies in a root folder
// of the target's own, never at the file system's root.
#include <cstdint>
#include <cstdio>
#include <string>
#include <sys/stat.h>

#include "fuzz_services.h"
#include "os_coscfg.h"
#include "usb/devicelist/os_cosusbpnplist.h"
#include "usb/devicelist/os_cosusbprobepnplist.h"

namespace {

std::string s_szRoot;
std::string s_szList;

void Start()
{
    FuzzServicesStart();
    s_szRoot = FuzzSandboxStart() + "/common";
    mkdir(s_szRoot.c_str(), 0700);
    s_szList = s_szRoot + "/pnp.list";
    new COsCfg("fuzz", OS_CFGENTITY_APPLICATION, nullptr, nullptr, 0, nullptr);
    g_poscfg->Set(OS_CFGSECTION_MAIN, OS_CFGTAG_ROOTCOMMONDIRECTORY, s_szRoot.c_str());
    g_lOsUsbPnpListTimeoutOverride = 100;
    g_lOsUsbProbePnpListOnlineWait = 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *a_pu8Data, size_t a_sizetData)
{
    static const bool s_blStarted = (Start(), true);
    (void)s_blStarted;
    if (a_sizetData > 600 * 4104) {
        return 0;
    }
    std::string szData(reinterpret_cast<const char *>(a_pu8Data), a_sizetData);
    if (!FuzzWriteFile(s_szList.c_str(), szData)) {
        return 0;
    }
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
    if (!FuzzWriteFile(s_szList.c_str(), szData)) {
        return 0;
    }
    COsUsbProbePnpList osusbprobepnplist(nullptr, nullptr);
    if (osusbprobepnplist.Probe() == OS_STS_SUCCESS) {
        osusbprobepnplist.Online(nullptr, nullptr);
    }
    return 0;
}
