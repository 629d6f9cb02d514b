/*
 * Reads a raw USB descriptor block, a device descriptor followed by configuration descriptors that
 * each span their own total length, and picks a scanner interface from one chosen configuration.
 * The configuration walk finds the configuration by its value and hands its bytes to the interface
 * walk. That walk keeps one Candidate for the interface being read and feeds each of its endpoints
 * to it until an interface with both bulk directions turns up. A length that runs past its bounds
 * fails the whole parse rather than being skipped.
 */
#include "usbdescriptor.h"

namespace {

constexpr uint8_t kTypeDevice = 1;
constexpr uint8_t kTypeConfiguration = 2;
constexpr uint8_t kTypeInterface = 4;
constexpr uint8_t kTypeEndpoint = 5;
constexpr size_t kDeviceLength = 18;
constexpr size_t kConfigurationLength = 9;
constexpr size_t kInterfaceLength = 9;
constexpr size_t kEndpointLength = 7;
constexpr uint8_t kClassImage = 0x06;
constexpr uint8_t kClassVendor = 0xff;
constexpr uint8_t kEndpointIn = 0x80;
constexpr uint8_t kTransferMask = 0x03;
constexpr uint8_t kTransferBulk = 2;
constexpr uint8_t kTransferInterrupt = 3;
constexpr uint32_t kSizeMask = 0x7ff;

// Little-endian: the bytes 0x40, 0x02 give 0x0240, that is 576.
uint16_t Word(const uint8_t *a_pu8)
{
    return static_cast<uint16_t>(a_pu8[0] | (a_pu8[1] << 8));
}

// The interface being read: whether it may be the scanner's, and the
// endpoints it still has.
struct Candidate {
    bool blScanner = false;
    uint32_t u32Endpoints = 0;
    OsPlatUsbScanInterface scanner{};

    // Needs a bulk IN and a bulk OUT endpoint with nonzero sizes; the interrupt event channel is
    // optional.
    bool IsComplete() const
    {
        return blScanner && scanner.align.u32ReadDataAlignment != 0 && scanner.align.u32WriteDataAlignment != 0;
    }
};

void TakeEndpoint(const uint8_t *a_pu8Endpoint, Candidate *a_pcandidate)
{
    // Endpoints of a non-scanner interface, and any beyond the interface's declared count, are
    // ignored.
    if (!a_pcandidate->blScanner || a_pcandidate->u32Endpoints == 0) {
        return;
    }
    --a_pcandidate->u32Endpoints;
    bool blIn = (a_pu8Endpoint[2] & kEndpointIn) != 0;
    uint8_t u8Transfer = a_pu8Endpoint[3] & kTransferMask;
    // Bits 11 and 12 of the packet size are dropped: 0x1400 gives 0x400, 1024.
    uint32_t u32Size = Word(a_pu8Endpoint + 4) & kSizeMask;
    OsPlatUsbScanPipeConfiguration &pipes = a_pcandidate->scanner.pipes;
    // Pipes past OS_PLATUSBSCAN_PIPES are not listed, but they still count toward the channel
    // sizes below.
    if (pipes.u32NumberOfPipes < OS_PLATUSBSCAN_PIPES) {
        pipes.aPipeInfo[pipes.u32NumberOfPipes++] = {static_cast<uint16_t>(u32Size), a_pu8Endpoint[2],
                                                     a_pu8Endpoint[6], u8Transfer};
    }
    OsPlatUsbScanChannelAlign &align = a_pcandidate->scanner.align;
    // The first endpoint of each kind sets its size; an endpoint of size 0 leaves the slot open
    // for the next one.
    if (u8Transfer == kTransferInterrupt && blIn && align.u32EventChannelSize == 0) {
        align.u32EventChannelSize = u32Size;
    } else if (u8Transfer == kTransferBulk && blIn && align.u32ReadDataAlignment == 0) {
        align.u32ReadDataAlignment = u32Size;
    } else if (u8Transfer == kTransferBulk && !blIn && align.u32WriteDataAlignment == 0) {
        align.u32WriteDataAlignment = u32Size;
    }
}

// One configuration, a_sizetData bytes from its header on.
bool ConfigurationScanner(const uint8_t *a_pu8Data, size_t a_sizetData, OsPlatUsbScanInterface *a_pscanner)
{
    Candidate candidate;
    // Starts past the configuration's own header, whose length is its first byte; two bytes are
    // needed to read a descriptor's length and type.
    for (size_t sizetAt = a_pu8Data[0]; sizetAt + 2 <= a_sizetData;) {
        const uint8_t *pu8 = a_pu8Data + sizetAt;
        size_t sizetLength = pu8[0];
        // A length under 2 would never advance, and one past the configuration's end would read
        // beyond it; either fails the whole configuration.
        if (sizetLength < 2 || sizetLength > a_sizetData - sizetAt) {
            return false;
        }
        // Descriptors of other types, and those shorter than their type's size, are stepped over.
        if (pu8[1] == kTypeInterface && sizetLength >= kInterfaceLength) {
            // The first complete interface wins; an incomplete one is dropped with its endpoints
            // when the next interface starts.
            if (candidate.IsComplete()) {
                break;
            }
            candidate = Candidate{};
            // Only alternate setting 0 with class 0x06 or 0xff qualifies; any other interface
            // still resets the candidate.
            candidate.blScanner = pu8[3] == 0 && (pu8[5] == kClassImage || pu8[5] == kClassVendor);
            candidate.u32Endpoints = pu8[4];
            candidate.scanner.u8InterfaceNumber = pu8[2];
        } else if (pu8[1] == kTypeEndpoint && sizetLength >= kEndpointLength) {
            TakeEndpoint(pu8, &candidate);
        }
        sizetAt += sizetLength;
    }
    // The last interface is judged here, once the bytes run out.
    if (!candidate.IsComplete()) {
        return false;
    }
    *a_pscanner = candidate.scanner;
    return true;
}

bool HasDevice(const uint8_t *a_pu8Data, size_t a_sizetData)
{
    // The device descriptor must hold at least 18 bytes and fit the data; a longer one is stepped
    // over by the walk.
    return a_pu8Data != nullptr && a_sizetData >= kDeviceLength && a_pu8Data[0] >= kDeviceLength &&
           a_pu8Data[1] == kTypeDevice && a_pu8Data[0] <= a_sizetData;
}

} // namespace

bool OsPlatUsbDescriptorScanner(const uint8_t *a_pu8Data, size_t a_sizetData, uint8_t a_u8Configuration,
                                OsPlatUsbScanInterface *a_pscanner)
{
    if (!HasDevice(a_pu8Data, a_sizetData)) {
        return false;
    }
    // Example: an 18-byte device descriptor and a configuration with a total of 32 put the next
    // configuration at 50.
    for (size_t sizetAt = a_pu8Data[0]; sizetAt + kConfigurationLength <= a_sizetData;) {
        const uint8_t *pu8 = a_pu8Data + sizetAt;
        size_t sizetTotal = Word(pu8 + 2);
        // Every descriptor at this level must be a configuration whose total covers its header and
        // fits the data; anything else ends the search with false.
        if (pu8[0] < kConfigurationLength || pu8[1] != kTypeConfiguration || sizetTotal < pu8[0] ||
            sizetTotal > a_sizetData - sizetAt) {
            return false;
        }
        // Only the first configuration whose byte 5 matches is parsed; when it fails, later ones
        // with the same value are not tried.
        if (pu8[5] == a_u8Configuration) {
            return ConfigurationScanner(pu8, sizetTotal, a_pscanner);
        }
        sizetAt += sizetTotal;
    }
    return false;
}

bool OsPlatUsbDescriptorChannelAlign(const uint8_t *a_pu8Data, size_t a_sizetData, uint8_t a_u8Configuration,
                                     OsPlatUsbScanChannelAlign *a_palign)
{
    OsPlatUsbScanInterface scanner{};
    if (!OsPlatUsbDescriptorScanner(a_pu8Data, a_sizetData, a_u8Configuration, &scanner)) {
        return false;
    }
    *a_palign = scanner.align;
    return true;
}

// Copies the fields in order, the 16-bit ones little-endian; the length is written as 18 even when
// the block gives a larger one.
bool OsPlatUsbDescriptorDevice(const uint8_t *a_pu8Data, size_t a_sizetData,
                               OsPlatUsbScanDeviceDescriptor *a_pdescriptor)
{
    if (!HasDevice(a_pu8Data, a_sizetData)) {
        return false;
    }
    *a_pdescriptor = {static_cast<uint8_t>(kDeviceLength),
                      kTypeDevice,
                      Word(a_pu8Data + 2),
                      a_pu8Data[4],
                      a_pu8Data[5],
                      a_pu8Data[6],
                      a_pu8Data[7],
                      Word(a_pu8Data + 8),
                      Word(a_pu8Data + 10),
                      Word(a_pu8Data + 12),
                      a_pu8Data[14],
                      a_pu8Data[15],
                      a_pu8Data[16],
                      a_pu8Data[17]};
    return true;
}
