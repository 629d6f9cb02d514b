// The device-file back end over libusb, for real scanners. It only reads
// descriptors: it never claims an interface, detaches a driver or resets,
// so a probe never disturbs another process's session with the device;
// descriptors come from what the kernel keeps, read by usbdescriptor.
// One libusb context per process, made on first use.
#pragma once

#include "usbscan.h"

const OsPlatUsbScanProvider *OsPlatUsbScanLibusbProvider();
