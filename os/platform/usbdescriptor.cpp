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

uint16_t Word(const uint8_t *a_pu8)
{
    return static_cast<uint16_t>(a_pu8[0] | (a_pu8[1] << 8));
}

// The interface being read: whether it may be the scanner's, and the
// endpoints it still has.
struct Candidate {
    bool blScanner = false;
    uint32_t u32Endpoints = 0;
    OsPlatUsbScanChannelAlign align{};

    bool IsComplete() const
    {
        return blScanner && align.u32ReadDataAlignment != 0 && align.u32WriteDataAlignment != 0;
    }
};

void TakeEndpoint(const uint8_t *a_pu8Endpoint, Candidate *a_pcandidate)
{
    if (!a_pcandidate->blScanner || a_pcandidate->u32Endpoints == 0) {
        return;
    }
    --a_pcandidate->u32Endpoints;
    OsPlatUsbScanChannelAlign &align = a_pcandidate->align;
    bool blIn = (a_pu8Endpoint[2] & kEndpointIn) != 0;
    uint8_t u8Transfer = a_pu8Endpoint[3] & kTransferMask;
    uint32_t u32Size = Word(a_pu8Endpoint + 4) & kSizeMask;
    if (u8Transfer == kTransferInterrupt && blIn && align.u32EventChannelSize == 0) {
        align.u32EventChannelSize = u32Size;
    } else if (u8Transfer == kTransferBulk && blIn && align.u32ReadDataAlignment == 0) {
        align.u32ReadDataAlignment = u32Size;
    } else if (u8Transfer == kTransferBulk && !blIn && align.u32WriteDataAlignment == 0) {
        align.u32WriteDataAlignment = u32Size;
    }
}

// One configuration, a_sizetData bytes from its header on.
bool ConfigurationChannelAlign(const uint8_t *a_pu8Data, size_t a_sizetData, OsPlatUsbScanChannelAlign *a_palign)
{
    Candidate candidate;
    for (size_t sizetAt = a_pu8Data[0]; sizetAt + 2 <= a_sizetData;) {
        const uint8_t *pu8 = a_pu8Data + sizetAt;
        size_t sizetLength = pu8[0];
        if (sizetLength < 2 || sizetLength > a_sizetData - sizetAt) {
            return false;
        }
        if (pu8[1] == kTypeInterface && sizetLength >= kInterfaceLength) {
            if (candidate.IsComplete()) {
                break;
            }
            candidate = Candidate{};
            candidate.blScanner = pu8[3] == 0 && (pu8[5] == kClassImage || pu8[5] == kClassVendor);
            candidate.u32Endpoints = pu8[4];
        } else if (pu8[1] == kTypeEndpoint && sizetLength >= kEndpointLength) {
            TakeEndpoint(pu8, &candidate);
        }
        sizetAt += sizetLength;
    }
    if (!candidate.IsComplete()) {
        return false;
    }
    *a_palign = candidate.align;
    return true;
}

} // namespace

bool OsPlatUsbDescriptorChannelAlign(const uint8_t *a_pu8Data, size_t a_sizetData, uint8_t a_u8Configuration,
                                     OsPlatUsbScanChannelAlign *a_palign)
{
    if (a_pu8Data == nullptr || a_sizetData < kDeviceLength || a_pu8Data[0] < kDeviceLength ||
        a_pu8Data[1] != kTypeDevice || a_pu8Data[0] > a_sizetData) {
        return false;
    }
    for (size_t sizetAt = a_pu8Data[0]; sizetAt + kConfigurationLength <= a_sizetData;) {
        const uint8_t *pu8 = a_pu8Data + sizetAt;
        size_t sizetTotal = Word(pu8 + 2);
        if (pu8[0] < kConfigurationLength || pu8[1] != kTypeConfiguration || sizetTotal < pu8[0] ||
            sizetTotal > a_sizetData - sizetAt) {
            return false;
        }
        if (pu8[5] == a_u8Configuration) {
            return ConfigurationChannelAlign(pu8, sizetTotal, a_palign);
        }
        sizetAt += sizetTotal;
    }
    return false;
}
