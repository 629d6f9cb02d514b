// The device-file back end over libusb, for real scanners. It only reads
// descriptors: it never claims an interface, detaches a driver or resets,
// so a probe never disturbs another process's session with the device.
// One libusb context per process, made on first use.
#pragma once

#include "usbscan.h"

const OsPlatUsbScanProvider *OsPlatUsbScanLibusbProvider();

struct libusb_config_descriptor;

// The channel-alignment answer from a configuration: the first interface
// of class 06 or ff with a bulk pipe each way gives its interrupt IN size
// (0 without one), bulk IN and bulk OUT sizes. False without such an
// interface.
bool OsPlatUsbScanLibusbChannelAlign(const libusb_config_descriptor *a_pconfig, OsPlatUsbScanChannelAlign *a_palign);
