#include "usbscan_libusb.h"

#include <fcntl.h>
#include <libusb.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "usbdescriptor.h"

namespace {

constexpr uint32_t kBusFactor = 1000;
// Far above what any device describes.
constexpr size_t kDescriptorsMax = 256 * 1024;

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

// The descriptors the kernel keeps for the device, read from its device
// file without a request to the device.
bool ReadDescriptors(libusb_device *a_pdevice, std::vector<uint8_t> *a_pvu8Data)
{
    char szPath[64];
    snprintf(szPath, sizeof(szPath), "/dev/bus/usb/%03u/%03u", static_cast<unsigned>(libusb_get_bus_number(a_pdevice)),
             static_cast<unsigned>(libusb_get_device_address(a_pdevice)));
    int hFile = open(szPath, O_RDONLY | O_CLOEXEC);
    if (hFile < 0) {
        return false;
    }
    a_pvu8Data->resize(kDescriptorsMax);
    size_t sizetRead = 0;
    for (ssize_t sizetChunk = 0; sizetRead < kDescriptorsMax; sizetRead += static_cast<size_t>(sizetChunk)) {
        sizetChunk = read(hFile, a_pvu8Data->data() + sizetRead, kDescriptorsMax - sizetRead);
        if (sizetChunk <= 0) {
            break;
        }
    }
    close(hFile);
    a_pvu8Data->resize(sizetRead);
    return sizetRead > 0;
}

EOSSTS GetChannelAlign(LibusbFile *a_pfile, OsPlatUsbScanChannelAlign *a_palign)
{
    int lConfiguration = 0;
    int lError = libusb_get_configuration(a_pfile->phandle, &lConfiguration);
    if (lError != LIBUSB_SUCCESS) {
        return StsFromLibusb(lError);
    }
    std::vector<uint8_t> vu8Data;
    if (!ReadDescriptors(a_pfile->pdevice, &vu8Data)) {
        return OS_STS_FAIL;
    }
    return OsPlatUsbDescriptorChannelAlign(vu8Data.data(), vu8Data.size(), static_cast<uint8_t>(lConfiguration),
                                           a_palign)
               ? OS_STS_SUCCESS
               : OS_STS_FAIL;
}

EOSSTS IoControl(void *a_pvHandle, uint32_t a_u32Code, const void *, uint32_t, void *a_pvOut, uint32_t a_u32Out,
                 uint32_t *a_pu32Returned)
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

uint32_t Submit(void *, const OsPlatUsbScanTransfer *, OsPlatUsbScanRequest *)
{
    return OS_PLATUSBSCAN_ERROR_NOTSUPPORTED;
}

void Cancel(void *, OsPlatUsbScanRequest *) {}

constexpr OsPlatUsbScanProvider kLibusbProvider = {Open, IoControl, Close, Terminate, Submit, Cancel};

} // namespace

const OsPlatUsbScanProvider *OsPlatUsbScanLibusbProvider()
{
    return &kLibusbProvider;
}
