// What a scanner says about itself through its web interface, read into a
// fixed status record, turned into one device record per wire it can be
// reached on and into a "<devicelist>" text that can serve as a filter.
// The object holds no state.
#pragma once

#include <cstdint>

#include "usb/devicelist/os_cosusbfind.h"

class COsDeviceList;

struct OsWebApiStatus {
    int32_t USB_HOST_CONNECTED;
    int32_t ETH0_CARRIER_DETECTED;
    char ETH0_IP_ADDRESS[64];
    char WIFI_IP_ADDRESS[64];
    char ETH0_NETMASK[64];
    char WIFI_NETMASK[64];
    char ETH0_MAC_ADDRESS[64];
    char WIFI_MAC_ADDRESS[64];
    int32_t WIFI_SIGNAL_STRENGTH;
    int32_t WIFI_LINK_QUALITY;
    char WIFI_BITRATE[16];
    char WIFI_ESSID[64];
    int32_t LOW_POWER_MODE;
    int32_t FLATBED_CONNECTED;
    char SW_UPDATE_STATUS[64];
    char WIFI_MODE[16];
    char ETH0_IP_MODE[16];
    char WIFI_STA_IP_MODE[16];
    char UserMode[16];
    char HCC_ENABLE_SSL[16];
    uint32_t Vid;
    uint32_t Pid;
    char Mfg[64];
    char Mdl[64];
    char DisplayName[256];
    char HostName[256];
    char SerialNum[64];
    char PlatformVersion[32];
    char OCPGraphicFormat[64];
    char OCPGraphicWidth[16];
    char OCPGraphicHeight[16];
};

// 17 device records indexed by the wire (1 USB, 2 Ethernet, 4 Wi-Fi, 16
// static IP); a slot is in use when its wire is set.
constexpr int OS_WEBAPI_WIRES = 17;
struct OsUsbFindArray {
    OsUsbFind aosusbfind[OS_WEBAPI_WIRES];
};

class COsWebApi {
public:
    static bool ParseSystemStatus(const char *a_szJson, OsWebApiStatus *a_poswebapistatus, bool a_blClear);
    // A new array in tracked memory (OsMemFree), or null.
    static OsUsbFindArray *BuildOsUsbFindArray(const OsWebApiStatus *a_poswebapistatus,
                                               COsDeviceList *a_posdevicelistConfig, const char *a_szAddress);
    // A new "<devicelist>" text in tracked memory (OsMemFree), or null.
    static char *CreateDeviceList(const OsWebApiStatus *a_poswebapistatus, const OsUsbFindArray *a_posusbfindarray,
                                  COsDeviceList *a_posdevicelistConfig);
};
