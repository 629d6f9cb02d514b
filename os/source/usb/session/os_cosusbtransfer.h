// Transfers on the pipes of an open USB session: one request at a time per
// pipe on the device-file interface, waited for while watching the pipe's
// cancel, pause and alternate-data events, or the pipe's I/O hook in a
// simulation. The members live in COsUsbImpl (LocalDeviceIoControl,
// UsbResetAll, SimulationIoctl); these are the pieces they share.
#pragma once

#include <cstdint>

#include "usbscan.h"

struct OsUsbImplPod;

// The driver's control-transfer record from an 8-byte USB setup packet,
// its data in or out of a_pvData.
IO_BLOCK_EX OsUsbIoBlockFromSetup(const uint8_t *a_pu8Setup, void *a_pvData);

// The device operation a simulation's hook is called with for a pipe;
// OS_USBIOCTL_CANCELIOCONTROL for a pipe without one.
int32_t OsUsbSimulationOperation(int32_t a_eosusbpipe);

// The pipe's file slot of the session's record, under the session's
// pipe-file mutex. Set stores a file just opened; Take empties the slot, and
// the caller closes what it got, which ends the request pending on it.
void OsUsbPipeFileSet(OsUsbImplPod *a_pod, int32_t a_eosusbpipe, OsPlatUsbScanFile *a_pfile);
OsPlatUsbScanFile *OsUsbPipeFileTake(OsUsbImplPod *a_pod, int32_t a_eosusbpipe);
