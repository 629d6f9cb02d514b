// The pnp list the scanner service writes for one network scanner of the
// model folder on loopback, for the benchmarks that run without it.
#pragma once

#include <string>

#include "usb/devicelist/os_cosdevicelist.h"
#include "usb/devicelist/os_cosusbfind.h"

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
