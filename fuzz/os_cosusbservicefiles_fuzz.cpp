// Texts of the scanner service's own files as a client reads them: a
// device library's DEVICECONFIG, cut to its device list and asked whether
// it uses the service, and the model's pnp list that the list watcher polls
// (in the service's test mode, so that no service process is needed). The
// input up to its first zero byte is one text, the rest the next list; the
// watcher compares the two polls.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>

#include "fuzz_services.h"
#include "os_coscfg.h"
#include "usb/devicelist/os_cosdevicelist.h"
#include "usb/monitor/os_cosusbnewpnplist.h"

namespace {

std::string s_szRoot;
std::string s_szList;

// No name resolves, so no run reaches the network.
int ServiceFilesFuzzResolve(const char *, char *a_szAddress, size_t a_sizetAddress)
{
    memset(a_szAddress, 0, a_sizetAddress);
    return 1;
}

void Start()
{
    FuzzServicesStart();
    s_szRoot = FuzzSandboxStart() + "/common";
    for (const char *pszSub : {"", "/zqscannerservice", "/zqscannerservice/lists"}) {
        mkdir((s_szRoot + pszSub).c_str(), 0700);
    }
    s_szList = s_szRoot + "/zqscannerservice/lists/zx.pnp.list";
    setenv("ZVS_VUXTSTASZQSCANNERSERVICE", "1", 1);
    new COsCfg("fuzz", OS_CFGENTITY_APPLICATION, nullptr, nullptr, 0, nullptr);
    g_poscfg->Set(OS_CFGSECTION_MAIN, OS_CFGTAG_ROOTCOMMONDIRECTORY, s_szRoot.c_str());
    g_poscfg->Set(OS_CFGSECTION_MAIN, OS_CFGTAG_MODELDIRECTORYREAL, "zx");
    g_pfnOsUsbResolve = ServiceFilesFuzzResolve;
}

void PollOnce(COsUsbNewPnpList *a_posusbnewpnplist, const std::string &a_szText)
{
    if (!FuzzWriteFile(s_szList.c_str(), a_szText)) {
        return;
    }
    delete a_posusbnewpnplist->Poll();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *a_pu8Data, size_t a_sizetData)
{
    static const bool s_blStarted = (Start(), true);
    (void)s_blStarted;
    if (a_sizetData > 65536) {
        return 0;
    }
    const char *pchData = reinterpret_cast<const char *>(a_pu8Data);
    std::string szConfig = OsUsbDeviceConfigCut(pchData, a_sizetData);
    bool blNetwork = false;
    bool blNotExcluded = false;
    if (OsUsbDeviceConfigUsesService(szConfig, "/drivers/zvs_m62xxwn/lib/device.so", &blNetwork, &blNotExcluded) &&
        blNotExcluded) {
        abort();
    }
    COsDeviceList osdevicelist;
    osdevicelist.LoadDeviceConfig(nullptr, szConfig.c_str());

    size_t sizetFirst = strnlen(pchData, a_sizetData);
    std::string szSecond = sizetFirst < a_sizetData ? std::string(pchData + sizetFirst + 1, a_sizetData - sizetFirst - 1)
                                                    : std::string();
    COsUsbNewPnpList osusbnewpnplist(nullptr);
    PollOnce(&osusbnewpnplist, std::string(pchData, sizetFirst));
    PollOnce(&osusbnewpnplist, szSecond);
    return 0;
}
