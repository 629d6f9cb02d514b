// The descriptors a USB device gives, read from their bytes alone: the
// still-image device files' channel choice without a device, so that
// whatever a device claims is read within its bounds.
#pragma once

#include <cstddef>
#include <cstdint>

#include "usbscan.h"

// The scanner's interface in a configuration: its number, the channel
// alignment the driver answers, and its endpoints in descriptor order (the
// first OS_PLATUSBSCAN_PIPES) as the driver's pipe configuration.
struct OsPlatUsbScanInterface {
    uint8_t u8InterfaceNumber;
    OsPlatUsbScanChannelAlign align;
    OsPlatUsbScanPipeConfiguration pipes;
};

// The channel-alignment answer from a device's descriptors as the kernel
// keeps them: the device descriptor, then every configuration with its
// interfaces and endpoints. In the configuration whose value is
// a_u8Configuration, the first interface (alternate setting 0) of class 06
// or ff with a bulk pipe each way gives its interrupt IN size (0 without
// one), bulk IN and bulk OUT sizes; bits above the size (the burst count)
// are dropped. False without such an interface, and for descriptors whose
// lengths do not hold together.
bool OsPlatUsbDescriptorChannelAlign(const uint8_t *a_pu8Data, size_t a_sizetData, uint8_t a_u8Configuration,
                                     OsPlatUsbScanChannelAlign *a_palign);
// The same interface with its pipes; the same refusals.
bool OsPlatUsbDescriptorScanner(const uint8_t *a_pu8Data, size_t a_sizetData, uint8_t a_u8Configuration,
                                OsPlatUsbScanInterface *a_pscanner);
// The device descriptor at the start of the descriptors (a longer one is
// cut to its 18 bytes); false where none is.
bool OsPlatUsbDescriptorDevice(const uint8_t *a_pu8Data, size_t a_sizetData,
                               OsPlatUsbScanDeviceDescriptor *a_pdescriptor);
