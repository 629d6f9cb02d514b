// The event channel's benchmarks without the scanner service: the
// services over a sandbox, and the pnp list the service writes for one
// network scanner of the model folder on loopback.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>

#include "os_coscfg.h"
#include "os_coscfgswitch.h"
#include "os_cosservices.h"
#include "usb/devicelist/os_cosdevicelist.h"
#include "usb/devicelist/os_cosusbfind.h"

// Starts the services over the sandbox a_szRoot with plain HTTP, the
// channel's short waits, the model folder a_szModel and the common root
// a_szCommon. The configuration keeps both texts, not copies: they must
// outlive every later reader.
inline void BenchNetServicesStart(const std::string &a_szRoot, const std::string &a_szCommon, const char *a_szModel)
{
    std::filesystem::create_directories(a_szRoot + "/sysroot/usr/lib/zorva/common");
    std::ofstream(a_szRoot + "/sysroot/usr/lib/zorva/common/const.ini") << "\ntlssecuritylevel=0\n";
    OsServicesStart(nullptr);
    OsCfgSwitchesReset();
    const std::pair<int32_t, const char *> apairCfg[] = {
        {OS_CFGTAG_ROOTCOMMONDIRECTORY, a_szCommon.c_str()}, {OS_CFGTAG_MODELDIRECTORYREAL, a_szModel},
        {OS_CFGTAG_FORCEHTTPEVENTTIMEOUTGETEVENT, "5000"},   {OS_CFGTAG_FORCEHTTPEVENTTIMEOUTPOSTCOOLDOWN, "40"},
        {OS_CFGTAG_FORCEHTTPEVENTTIMEOUTSETTLING, "0"},      {OS_CFGTAG_FORCEHTTPEVENTTIMEOUTWAITING, "40"},
        {OS_CFGTAG_FORCEHTTPEVENTLOGOUTSUPPORTED, "0"},      {OS_CFGTAG_FORCEUSBUPDATESFILTERFILE, "0"},
    };
    for (const auto &pairCfg : apairCfg) {
        g_poscfg->Set(OS_CFGSECTION_MAIN, pairCfg.first, pairCfg.second);
    }
}

inline std::string BenchNetPnpList(const char *a_szFolder)
{
    OsUsbFind osusbfind{};
    osusbfind.eosusbwire = OS_USBWIRE_ETHER;
    osusbfind.lVid = 0x4f9;
    osusbfind.lPid = 0x60a1;
    osusbfind.blPresent = 1;
    OsUsbFieldSet(osusbfind.szGroup, "models");
    OsUsbFieldSet(osusbfind.szModelName, "T1");
    OsUsbFieldSet(osusbfind.szDeviceType, "adf");
    OsUsbFieldSet(osusbfind.szFolder, a_szFolder);
    OsUsbFieldSet(osusbfind.szSerialNumber, "SB");
    OsUsbFieldSet(osusbfind.szIpv4, "127.0.0.1");
    char szList[8192] = {};
    COsDeviceList::CreateDeviceList(nullptr, true, &osusbfind, szList, sizeof(szList), nullptr, false, false, nullptr,
                                    false, false);
    return std::string("<devicelist>\r\n\t") + szList + "</devicelist>";
}
