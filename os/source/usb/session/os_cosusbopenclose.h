// Opening and closing a session's device: which of the description's pipe
// entries a session keeps, where the bulk-interrupt entry goes, and which
// logical pipe each of the driver's pipes is opened as. The members that
// open and close live in COsUsbImpl (Open, OpenAndDeviceLock,
// OpenSocketAndDeviceLock, Close).
#pragma once

#include <cstdint>

#include "usbscan.h"
#include "usb/devicelist/os_cosusbopen.h"

// How the pipe entries are chosen.
struct OsUsbPipeChoice {
    bool blNet;            // a network wire: its own interrupt rules, no usbhttp step
    bool blRemoveUsbHttp;  // entries marked REMOVEFROMNET go (USB only)
    bool blRemoveWindows;  // entries marked REMOVEFROMWINDOWS go
};

// The session's pipe table from the description's entries: the kept entry
// of pipe n in slot n, every other slot zero. The entries end at the first
// pipe of 0 or less, or above 12.
void OsUsbOpenSelectPipes(const OsUsbOpen &a_osusbopen, const OsUsbPipeChoice &a_osusbpipechoice,
                          OsUsbOpenPipe (&a_aosusbopenpipe)[OS_USBOPEN_PIPES]);
// Whether any of the first 13 entries names a lock pipe, ends or not.
bool OsUsbOpenHasLockPipe(const OsUsbOpen &a_osusbopen);
// Whether any entry before the end carries the flag.
bool OsUsbOpenHasFlag(const OsUsbOpen &a_osusbopen, uint32_t a_u32PipeFlags);
// The bulk-interrupt slot moves to the interrupt slot: on the network
// without its flag; on USB as the driver's endpoint of that number says
// (an interrupt endpoint drops the flag, a bulk one keeps it). Slot 7 is
// empty afterwards.
void OsUsbOpenFoldNet(OsUsbOpenPipe (&a_aosusbopenpipe)[OS_USBOPEN_PIPES]);
void OsUsbOpenFoldUsb(OsUsbOpenPipe (&a_aosusbopenpipe)[OS_USBOPEN_PIPES],
                      const OsPlatUsbScanPipeConfiguration &a_configuration, uint32_t a_u32Pipes);
// The first logical pipe (1 to 12) whose slot takes the driver's pipe, 0
// for none. Endpoints compare by their low four bits.
int32_t OsUsbOpenMatchPipe(const OsUsbOpenPipe (&a_aosusbopenpipe)[OS_USBOPEN_PIPES],
                           const OsPlatUsbScanPipeInformation &a_pipeinformation);
// "R" for the pipes opened for reading, "W" for writing, "" for others.
const char *OsUsbOpenPipeAccess(int32_t a_eosusbpipe);
