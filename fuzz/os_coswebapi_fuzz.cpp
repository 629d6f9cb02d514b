// Scanner settings answers from outside, through the status reader into
// device records and the filter text. The text must be whole and load back
// into one record per "<device>" written: no value may add elements.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_services.h"
#include "os_cosmem.h"
#include "usb/devicelist/os_cosdevicelist.h"
#include "usb/monitor/os_coswebapi.h"

namespace {

void Check(bool a_bl)
{
    if (!a_bl) {
        abort();
    }
}

// Every address "resolves" to a name built from the input, which the
// filter must escape like any other value.
bool WebApiFuzzHostName(const char *a_szHostName, int32_t, const char *a_szAddress, char *a_szResult,
                        size_t a_sizetResult, int32_t)
{
    snprintf(a_szResult, a_sizetResult, "%s]]><x>&%s", a_szHostName, a_szAddress);
    return a_szAddress[0] != '1';
}

// The reader looks a static-IP name up again; nothing reaches the DNS.
int WebApiFuzzResolve(const char *, char *a_szAddress, size_t a_sizetAddress)
{
    memset(a_szAddress, 0, a_sizetAddress);
    return 1;
}

// The models of the status the input most likely names, on every wire.
void WebApiFuzzModels(COsDeviceList *a_posdevicelist, const OsWebApiStatus &a_oswebapistatus)
{
    const EOSUSBWIRE aeosusbwire[] = {OS_USBWIRE_USB, OS_USBWIRE_ETHER, OS_USBWIRE_WIFI, OS_USBWIRE_STATICIP,
                                      OS_USBWIRE_USB};
    int32_t lPid = static_cast<int32_t>(a_oswebapistatus.Pid);
    for (EOSUSBWIRE eosusbwire : aeosusbwire) {
        OsUsbFind osusbfind{};
        osusbfind.eosusbwire = eosusbwire;
        osusbfind.lVid = static_cast<int32_t>(a_oswebapistatus.Vid);
        osusbfind.lPid = lPid++;
        osusbfind.blPresent = 1;
        strcpy(osusbfind.szGroup, "models");
        strcpy(osusbfind.szDeviceType, "adf");
        strcpy(osusbfind.szFolder, "zqone");
        strcpy(osusbfind.szLockPortIn, "7001");
        strcpy(osusbfind.szIpv4, "10.0.0.1");
        Check(a_posdevicelist->LinkCreate(&osusbfind));
    }
}

size_t WebApiFuzzCount(const std::string &a_szText, const char *a_szPart)
{
    size_t sizetCount = 0;
    for (size_t sizetAt = a_szText.find(a_szPart); sizetAt != std::string::npos;
         sizetAt = a_szText.find(a_szPart, sizetAt + 1)) {
        ++sizetCount;
    }
    return sizetCount;
}

void WebApiFuzzOne(const std::string &a_szJson, const char *a_szAddress)
{
    OsWebApiStatus oswebapistatus{};
    if (!COsWebApi::ParseSystemStatus(a_szJson.c_str(), &oswebapistatus, true)) {
        return;
    }
    // A second answer adds to the first without clearing it.
    Check(COsWebApi::ParseSystemStatus(a_szJson.c_str(), &oswebapistatus, false));
    COsDeviceList osdevicelistModels;
    WebApiFuzzModels(&osdevicelistModels, oswebapistatus);
    OsUsbFindArray *posusbfindarray = COsWebApi::BuildOsUsbFindArray(&oswebapistatus, &osdevicelistModels, a_szAddress);
    char *pszText = COsWebApi::CreateDeviceList(&oswebapistatus, posusbfindarray, &osdevicelistModels);
    Check(pszText != nullptr);
    std::string szText = pszText;
    OsMemFree(pszText, __FILE__, __LINE__, 0);
    if (posusbfindarray != nullptr) {
        OsMemFree(posusbfindarray, __FILE__, __LINE__, 0);
    }
    Check(szText.rfind("<devicelist>\r\n", 0) == 0);
    Check(szText.size() >= 13 && szText.compare(szText.size() - 13, 13, "</devicelist>") == 0);
    Check(szText.find("<x>") == std::string::npos);
    size_t sizetDevices = WebApiFuzzCount(szText, "<device>");
    Check(sizetDevices == WebApiFuzzCount(szText, "</device>"));
    if (sizetDevices == 0) {
        return;
    }
    COsDeviceList osdevicelistRead;
    Check(osdevicelistRead.Load(false, szText.c_str()) == OS_STS_SUCCESS);
    size_t sizetRead = 0;
    const OsUsbFind *posusbfind = osdevicelistRead.GetFirst("WebApiFuzz", __FILE__, __LINE__, 1);
    for (; posusbfind != nullptr; posusbfind = osdevicelistRead.GetNext(posusbfind)) {
        ++sizetRead;
    }
    osdevicelistRead.Unlock();
    Check(sizetRead == sizetDevices);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *a_pu8Data, size_t a_sizetData)
{
    static bool s_blStarted = false;
    if (!s_blStarted) {
        FuzzServicesStart();
        g_pfnOsUsbResolveHostName = WebApiFuzzHostName;
        g_pfnOsUsbResolve = WebApiFuzzResolve;
        s_blStarted = true;
    }
    if (a_sizetData > 65536) {
        return 0;
    }
    // The first line names the scanner's address, the rest is its answer.
    std::string szData(reinterpret_cast<const char *>(a_pu8Data), a_sizetData);
    szData.resize(strlen(szData.c_str()));
    size_t sizetLine = szData.find('\n');
    std::string szAddress = sizetLine != std::string::npos ? szData.substr(0, sizetLine) : "";
    WebApiFuzzOne(sizetLine != std::string::npos ? szData.substr(sizetLine + 1) : szData, szAddress.c_str());
    return 0;
}
