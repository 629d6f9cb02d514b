// How this process reaches its scanners: through the scanner service's
// lists, or by probing the devices itself.
#pragma once

#include <atomic>
#include <cstdint>

#include "os_types.h"

class COsUsb;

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

// 1: device files are opened without the session-aware flag, 2: with it.
// "ForceFileFlagSessionAware" 1 or 2 decides; otherwise only a server
// edition could turn it on, and none is reported here. Decided once.
int32_t FileFlagSessionAware();

// Bit 1: the set-up tool, the users-folder user's only under the users
// folder; bit 2: the uninstaller, root's or the configured user's only, so
// that no other user can keep this process passive. True when one runs,
// with its id (0 otherwise) when a_pu64Id is given.
bool OsUsbIsInstallerRunning(uint32_t a_u32Bits, uint64_t *a_pu64Id = nullptr);

// Gives the WIA component the scanner first: while one of its log folders
// is locked and not yet on line, waits in pauses of the session wait, 30 s
// in all at most. Returns at once in the WIA host, for a session whose
// interrupt thread serves a request, under "ZVS_WIADISABLED", or without
// the WIA libraries or the WIA service.
void WaitForWia(COsUsb *a_posusb = nullptr);

// The process look-up the policy uses (OsThreadFindProcess's arguments);
// tests put a fake here. Null restores OsThreadFindProcess.
using PFNOSUSBFINDPROCESS = EOSSTS (*)(const char *a_szNames, uint8_t a_blService, uint64_t *a_pu64Ids,
                                       uint32_t a_u32Count, const char *a_szUser);
void OsUsbPolicySetFindProcess(PFNOSUSBFINDPROCESS a_pfnFindProcess);

// "ZVS_VUXTSTASZQSCANNERSERVICE" as a number, read once per process: the
// test switch that lets a client act as the scanner service.
int32_t OsUsbScannerServiceTestMode();

// Forgets the decisions, the kept test switch and the fake.
void OsUsbPolicyTerminateStatic();
