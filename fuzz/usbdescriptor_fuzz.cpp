// The descriptors a USB device gives, as the libusb back end reads them to
// answer the channel-alignment request. The first byte is the active
// configuration's value, the rest the device's descriptors. Nothing may be
// read past them, and an answer always names a bulk pipe each way.
#include <cstdint>
#include <cstdlib>

#include "usbdescriptor.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *a_pu8Data, size_t a_sizetData)
{
    if (a_sizetData == 0) {
        return 0;
    }
    OsPlatUsbScanChannelAlign align{};
    if (!OsPlatUsbDescriptorChannelAlign(a_pu8Data + 1, a_sizetData - 1, a_pu8Data[0], &align)) {
        return 0;
    }
    if (align.u32ReadDataAlignment == 0 || align.u32WriteDataAlignment == 0 || align.u32ReadDataAlignment > 0x7ff ||
        align.u32WriteDataAlignment > 0x7ff || align.u32EventChannelSize > 0x7ff) {
        abort();
    }
    return 0;
}
