// The device-file back end over libusb, for real scanners. One libusb
// context per process, made on first use, and one event thread, started by
// the first asynchronous request; OsPlatUsbScanTerminate ends both.
// One device handle per scanner per process, shared by its device file and
// pipe files; an open while the handle is shared still fails for a device
// gone from the bus. Opening a device file claims nothing and its answers come
// from the descriptors the kernel keeps (read by usbdescriptor), so a probe
// never disturbs a session; the first pipe file claims the scanner
// interface (no driver detached) and the last releases it, so a scanner is
// open in one process at a time.
// Requests have no time-out: callers end them with a cancel. Reads,
// writes and device-event waits are bulk or interrupt transfers by the
// pipe's type, control requests go to the default pipe; synchronous
// controls answer only what needs no transfer (the descriptors' answers,
// time-outs, pipe resets).
#pragma once

#include <cstdint>

#include "usbscan.h"

const OsPlatUsbScanProvider *OsPlatUsbScanLibusbProvider();

// The one boundary where libusb's answers become the driver's Windows
// errors: a libusb_error, and a finished transfer's libusb_transfer_status.
uint32_t OsPlatUsbScanLibusbError(int a_lError);
uint32_t OsPlatUsbScanLibusbStatus(int a_lStatus);
