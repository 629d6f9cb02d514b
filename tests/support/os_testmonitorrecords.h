// Scanners for the device monitor's suites: watcher reports and the filter
// entries that admit them, all of maker 0x04f9 in the model folder "zvs_a".
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "os_cosresource.h"
#include "os_testenv.h"
#include "stillimage.h"
#include "usbscan.h"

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

// The folder of the scanner below, which its removal takes away.
inline std::string OsTestMonitorUsbDevice(const std::string &a_szSysfs)
{
    return a_szSysfs + "/bus/usb/devices/1-2";
}

// One scanner in the fake sysfs tree at a_szSysfs: maker 0x04b8, product
// 0x0142, bus 1 address 5, so its device file is \\.\Usbscan1005.
inline void OsTestMonitorUsbTree(const std::string &a_szSysfs, const char *a_szSerial = "SN5")
{
    std::string szDevice = OsTestMonitorUsbDevice(a_szSysfs);
    std::filesystem::create_directories(szDevice + "/1-2:1.0/ep_81");
    std::filesystem::create_directories(szDevice + "/1-2:1.0/ep_02");
    const char *const apszFile[][2] = {{"idVendor", "04b8"},
                                       {"idProduct", "0142"},
                                       {"bDeviceClass", "00"},
                                       {"busnum", "1"},
                                       {"devnum", "5"},
                                       {"serial", a_szSerial},
                                       {"1-2:1.0/bInterfaceClass", "ff"},
                                       {"1-2:1.0/ep_81/type", "Bulk"},
                                       {"1-2:1.0/ep_81/direction", "in"},
                                       {"1-2:1.0/ep_81/wMaxPacketSize", "0200"},
                                       {"1-2:1.0/ep_02/type", "Bulk"},
                                       {"1-2:1.0/ep_02/direction", "out"},
                                       {"1-2:1.0/ep_02/wMaxPacketSize", "0200"}};
    for (const auto &apszLine : apszFile) {
        OsTestWriteFile(szDevice + "/" + apszLine[0], std::string(apszLine[1]) + "\n");
    }
}

// This process's still-image store reads the tree at a_szSysfs, and the
// scanner's device file opens.
inline void OsTestMonitorUsbFake(const std::string &a_szSysfs)
{
    OsPlatUsbScanFakeReset();
    OsPlatUsbScanFakeOpen("\\\\.\\Usbscan1005", OS_STS_SUCCESS);
    OsPlatUsbScanChannelAlign align = {8, 512, 512};
    OsPlatUsbScanFakeControl("\\\\.\\Usbscan1005", OS_PLATUSBSCAN_GETCHANNELALIGN, OS_STS_SUCCESS, &align,
                             sizeof(align));
    OsPlatStillImageSetRoot(a_szSysfs.c_str());
}
