// Scanners for the device monitor's suites: watcher reports and the filter
// entries that admit them, all of maker 0x04f9 in the model folder "zvs_a".
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "os_cosresource.h"

#include "usb/devicelist/os_cosusbfind.h"

// As the watchers report a scanner: the configured model's entry merged
// with what was seen.
inline OsUsbFind OsTestMonitorReport(int32_t a_eosusbwire, int32_t a_lEvent, int32_t a_lPid, const char *a_szSerial,
                                     const char *a_szDevicefilename = "")
{
    OsUsbFind osusbfind{};
    osusbfind.eosusbwire = static_cast<EOSUSBWIRE>(a_eosusbwire);
    osusbfind.lEvent = a_lEvent;
    osusbfind.lVid = 0x4f9;
    osusbfind.lPid = a_lPid;
    osusbfind.blPresent = 1;
    OsUsbFieldSet(osusbfind.szGroup, "models");
    OsUsbFieldSet(osusbfind.szDeviceType, "adf");
    OsUsbFieldSet(osusbfind.szModelName, "T1");
    OsUsbFieldSet(osusbfind.szFolder, "zvs_a");
    OsUsbFieldSet(osusbfind.szSerialNumber, a_szSerial);
    OsUsbFieldSet(osusbfind.szDevicefilename, a_szDevicefilename);
    return osusbfind;
}

// The element of a wire ("usb", "ether", "wifi", "staticip"), of a driver
// that uses the scanner service (lists only load those); a_szExtra
// goes into the device, a_szWireExtra into the wire's block.
inline std::string OsTestMonitorDevice(const char *a_szWire, int32_t a_lPid, const char *a_szSerial,
                                       const std::string &a_szExtra = "", const std::string &a_szWireExtra = "")
{
    char szPid[16];
    snprintf(szPid, sizeof(szPid), "0x%x", static_cast<unsigned>(a_lPid));
    return std::string("<device><group>models</group><devicetype>adf</devicetype><model>T1</model>"
                       "<folder>zvs_a</folder><zqscannerservice>true</zqscannerservice>") +
           a_szExtra + "<" + a_szWire + "><vid>0x4f9</vid><pid>" + szPid + "</pid><serialnumber>" + a_szSerial +
           "</serialnumber>" + a_szWireExtra + "</" + a_szWire + "></device>";
}

inline std::string OsTestMonitorList(const std::string &a_szDevices)
{
    return "<devicelist>" + a_szDevices + "</devicelist>";
}

// A driver folder whose device library, a copy of a_szLibrary, carries the
// configuration of the devices given.
inline void OsTestMonitorDriver(const std::string &a_szFolder, const char *a_szLibrary, const std::string &a_szDevices)
{
    std::string szLib = a_szFolder + "/lib";
    std::filesystem::create_directories(szLib);
    std::filesystem::copy_file(a_szLibrary, szLib + "/device.so");
    std::string szConfig = "<devdevicelist>" + OsTestMonitorList(a_szDevices) + "</devdevicelist>";
    COsResource osresource;
    EXPECT_EQ(OS_STS_SUCCESS, osresource.ReadWrite((szLib + "/device.so").c_str(), "DEVICECONFIG",
                                                   OS_RESOURCE_TYPE_RCDATA, static_cast<uint32_t>(szConfig.size()),
                                                   szConfig.data(), 0, nullptr));
}
