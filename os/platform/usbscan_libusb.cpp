#include "usbscan_libusb.h"

#include <cstring>
#include <libusb.h>
#include <mutex>

namespace {

constexpr uint32_t kBusFactor = 1000;

std::mutex s_mutexContext;
libusb_context *s_pcontext = nullptr;

struct LibusbFile {
    libusb_device *pdevice;
    libusb_device_handle *phandle;
};

libusb_context *Context()
{
    std::lock_guard<std::mutex> lock(s_mutexContext);
    if (s_pcontext == nullptr && libusb_init(&s_pcontext) != LIBUSB_SUCCESS) {
        s_pcontext = nullptr;
    }
    return s_pcontext;
}

EOSSTS StsFromLibusb(int a_lError)
{
    switch (a_lError) {
    case LIBUSB_ERROR_ACCESS:
        return OS_STS_ACCESSDENIED;
    case LIBUSB_ERROR_NO_DEVICE:
    case LIBUSB_ERROR_NOT_FOUND:
        return OS_STS_FILENOTFOUND;
    case LIBUSB_ERROR_NO_MEM:
        return OS_STS_NOMEMORY;
    default:
        return OS_STS_FAIL;
    }
}

// The attached device with the name's bus and address, referenced.
libusb_device *FindDevice(libusb_context *a_pcontext, uint32_t a_u32Number)
{
    libusb_device **ppdevice = nullptr;
    ssize_t sizetCount = libusb_get_device_list(a_pcontext, &ppdevice);
    libusb_device *pdeviceFound = nullptr;
    for (ssize_t sizetIndex = 0; sizetIndex < sizetCount && pdeviceFound == nullptr; ++sizetIndex) {
        libusb_device *pdevice = ppdevice[sizetIndex];
        if (libusb_get_bus_number(pdevice) == a_u32Number / kBusFactor &&
            libusb_get_device_address(pdevice) == a_u32Number % kBusFactor) {
            pdeviceFound = libusb_ref_device(pdevice);
        }
    }
    if (ppdevice != nullptr) {
        libusb_free_device_list(ppdevice, 1);
    }
    return pdeviceFound;
}

EOSSTS Open(const char *a_szName, void **a_ppvHandle)
{
    uint32_t u32Number = 0;
    if (!OsPlatUsbScanNumber(a_szName, &u32Number)) {
        return OS_STS_FILENOTFOUND;
    }
    libusb_context *pcontext = Context();
    if (pcontext == nullptr) {
        return OS_STS_FAIL;
    }
    libusb_device *pdevice = FindDevice(pcontext, u32Number);
    if (pdevice == nullptr) {
        return OS_STS_FILENOTFOUND;
    }
    libusb_device_handle *phandle = nullptr;
    int lError = libusb_open(pdevice, &phandle);
    if (lError != LIBUSB_SUCCESS) {
        libusb_unref_device(pdevice);
        return StsFromLibusb(lError);
    }
    *a_ppvHandle = new LibusbFile{pdevice, phandle};
    return OS_STS_SUCCESS;
}

// The first interface of class 06 or ff with a bulk pipe each way gives
// the three sizes; high-speed bits above the size are the burst count.
bool ChannelAlign(const libusb_interface_descriptor &a_interface, OsPlatUsbScanChannelAlign *a_palign)
{
    if (a_interface.bInterfaceClass != LIBUSB_CLASS_IMAGE &&
        a_interface.bInterfaceClass != LIBUSB_CLASS_VENDOR_SPEC) {
        return false;
    }
    OsPlatUsbScanChannelAlign align{};
    for (uint8_t u8Index = 0; u8Index < a_interface.bNumEndpoints; ++u8Index) {
        const libusb_endpoint_descriptor &endpoint = a_interface.endpoint[u8Index];
        uint32_t u32Size = endpoint.wMaxPacketSize & 0x7ffu;
        bool blIn = (endpoint.bEndpointAddress & LIBUSB_ENDPOINT_DIR_MASK) == LIBUSB_ENDPOINT_IN;
        uint8_t u8Type = endpoint.bmAttributes & LIBUSB_TRANSFER_TYPE_MASK;
        if (u8Type == LIBUSB_TRANSFER_TYPE_INTERRUPT && blIn && align.u32EventChannelSize == 0) {
            align.u32EventChannelSize = u32Size;
        } else if (u8Type == LIBUSB_TRANSFER_TYPE_BULK && blIn && align.u32ReadDataAlignment == 0) {
            align.u32ReadDataAlignment = u32Size;
        } else if (u8Type == LIBUSB_TRANSFER_TYPE_BULK && !blIn && align.u32WriteDataAlignment == 0) {
            align.u32WriteDataAlignment = u32Size;
        }
    }
    if (align.u32ReadDataAlignment == 0 || align.u32WriteDataAlignment == 0) {
        return false;
    }
    *a_palign = align;
    return true;
}

EOSSTS GetChannelAlign(LibusbFile *a_pfile, OsPlatUsbScanChannelAlign *a_palign)
{
    libusb_config_descriptor *pconfig = nullptr;
    int lError = libusb_get_active_config_descriptor(a_pfile->pdevice, &pconfig);
    if (lError != LIBUSB_SUCCESS) {
        return StsFromLibusb(lError);
    }
    bool blFound = false;
    for (uint8_t u8Index = 0; u8Index < pconfig->bNumInterfaces && !blFound; ++u8Index) {
        const libusb_interface &interface = pconfig->interface[u8Index];
        blFound = interface.num_altsetting > 0 && ChannelAlign(interface.altsetting[0], a_palign);
    }
    libusb_free_config_descriptor(pconfig);
    return blFound ? OS_STS_SUCCESS : OS_STS_FAIL;
}

EOSSTS IoControl(void *a_pvHandle, uint32_t a_u32Code, void *a_pvOut, uint32_t a_u32Out, uint32_t *a_pu32Returned)
{
    if (a_u32Code != OS_PLATUSBSCAN_GETCHANNELALIGN) {
        return OS_STS_NOTSUPPORTED;
    }
    if (a_u32Out < sizeof(OsPlatUsbScanChannelAlign)) {
        return OS_STS_NOMEMORY;
    }
    OsPlatUsbScanChannelAlign align{};
    EOSSTS eossts = GetChannelAlign(static_cast<LibusbFile *>(a_pvHandle), &align);
    if (eossts != OS_STS_SUCCESS) {
        return eossts;
    }
    memcpy(a_pvOut, &align, sizeof(align));
    *a_pu32Returned = sizeof(align);
    return OS_STS_SUCCESS;
}

void Close(void *a_pvHandle)
{
    auto *pfile = static_cast<LibusbFile *>(a_pvHandle);
    libusb_close(pfile->phandle);
    libusb_unref_device(pfile->pdevice);
    delete pfile;
}

void Terminate()
{
    std::lock_guard<std::mutex> lock(s_mutexContext);
    if (s_pcontext != nullptr) {
        libusb_exit(s_pcontext);
        s_pcontext = nullptr;
    }
}

constexpr OsPlatUsbScanProvider kLibusbProvider = {Open, IoControl, Close, Terminate};

} // namespace

const OsPlatUsbScanProvider *OsPlatUsbScanLibusbProvider()
{
    return &kLibusbProvider;
}
