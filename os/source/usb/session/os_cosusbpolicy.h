// How this process reaches its scanners: through the scanner service's
// lists, or by probing the devices itself.
#pragma once

#include <atomic>
#include <cstdint>

// Answers in place of OsUsbUseScannerService while set; tests put a fake
// here. Cleared by OsUsbTerminateStatic.
using PFNOSUSBUSESCANNERSERVICE = int32_t (*)(bool a_blWia);
extern std::atomic<PFNOSUSBUSESCANNERSERVICE> g_pfnOsUsbUseScannerService;

// 0: the program probes devices itself; 1: the service's lists are used
// but the service is not running, or cannot be asked; 2: they are used and
// it runs. The first call decides; a later one asks the service again
// unless that decision was 0. With a_blWia false a WIA-hosting process
// always gets 0. The out flag, when given, is set to 1.
int32_t OsUsbUseScannerService(bool a_blWia, uint8_t *a_pblOut = nullptr);

// Whether this process is the scanner service (its application name holds
// "zqscannerservice") or acts as it under the test switch.
bool OsUsbIsScannerServiceProcess();

// The "ForceProbe" value: "ZVS_FORCEPROBE" when set, else the "dsidentity"
// key of the ini file given, or of the named driver folder's const.ini;
// 3 when nothing is set.
int32_t OsUsbGetForceProbe(const char *a_szPath);

// Whether the device configuration asks for the new pnp list and its
// folder's ForceProbe allows it; true without a text.
bool OsUsbUseNewPnpList(const char *a_szDeviceConfig);

// The DEVICECONFIG text of the device library at a_szPath, or of the
// current model's library for null, as tracked memory the caller frees
// with OsMemFree; null when it cannot be read. No flags are defined.
char *OsUsbDeviceConfig(const char *a_szPath, uint32_t a_u32Flags);

// "ZVS_VUXTSTASZQSCANNERSERVICE" as a number, read once per process: the
// test switch that lets a client act as the scanner service.
int32_t OsUsbScannerServiceTestMode();

// Forgets the decision, the kept test switch and the fake.
void OsUsbPolicyTerminateStatic();
