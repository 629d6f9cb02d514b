// The descriptors a USB device gives, as the libusb back end reads them to
// answer the channel-alignment, pipe-configuration and device-descriptor
// requests. The first byte is the active configuration's value, the rest
// the device's descriptors. Nothing may be read past them, an answer always
// names a bulk pipe each way, and the pipes agree with the alignment (the
// first bulk IN pipe that has a size gives the read alignment).
#include <cstdint>
#include <cstdlib>

#include "usbdescriptor.h"

namespace {

void CheckScanner(const OsPlatUsbScanInterface &a_scanner)
{
    const OsPlatUsbScanChannelAlign &align = a_scanner.align;
    if (align.u32ReadDataAlignment == 0 || align.u32WriteDataAlignment == 0 || align.u32ReadDataAlignment > 0x7ff ||
        align.u32WriteDataAlignment > 0x7ff || align.u32EventChannelSize > 0x7ff ||
        a_scanner.pipes.u32NumberOfPipes > OS_PLATUSBSCAN_PIPES) {
        abort();
    }
    for (uint32_t u32Pipe = 0; u32Pipe < a_scanner.pipes.u32NumberOfPipes; ++u32Pipe) {
        const OsPlatUsbScanPipeInformation &pipe = a_scanner.pipes.aPipeInfo[u32Pipe];
        if (pipe.u32PipeType > OS_PLATUSBSCAN_PIPE_INTERRUPT || pipe.u16MaximumPacketSize > 0x7ff) {
            abort();
        }
        if (pipe.u32PipeType == OS_PLATUSBSCAN_PIPE_BULK && (pipe.u8EndpointAddress & 0x80) != 0 &&
            pipe.u16MaximumPacketSize != 0) {
            if (pipe.u16MaximumPacketSize != align.u32ReadDataAlignment) {
                abort();
            }
            return;
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *a_pu8Data, size_t a_sizetData)
{
    if (a_sizetData == 0) {
        return 0;
    }
    OsPlatUsbScanDeviceDescriptor device{};
    if (OsPlatUsbDescriptorDevice(a_pu8Data + 1, a_sizetData - 1, &device) &&
        (device.u8Length != 18 || device.u8DescriptorType != 1)) {
        abort();
    }
    OsPlatUsbScanInterface scanner{};
    bool blScanner = OsPlatUsbDescriptorScanner(a_pu8Data + 1, a_sizetData - 1, a_pu8Data[0], &scanner);
    OsPlatUsbScanChannelAlign align{};
    if (OsPlatUsbDescriptorChannelAlign(a_pu8Data + 1, a_sizetData - 1, a_pu8Data[0], &align) != blScanner) {
        abort();
    }
    if (blScanner) {
        CheckScanner(scanner);
    }
    return 0;
}
