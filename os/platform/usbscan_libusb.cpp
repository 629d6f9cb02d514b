#include "usbscan_libusb.h"

#include <fcntl.h>
#include <libusb.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "thread.h"
#include "usbdescriptor.h"

namespace {

constexpr uint32_t kBusFactor = 1000;
// Far above what any device describes.
constexpr size_t kDescriptorsMax = 256 * 1024;
// Another process's claim is waited out for a second.
constexpr uint32_t kClaimTries = 10;
constexpr uint32_t kClaimPauseMs = 100;
constexpr uint8_t kEndpointIn = 0x80;
constexpr uint8_t kDescriptorDevice = 1;

std::mutex s_mutexContext;
libusb_context *s_pcontext = nullptr;

// Runs libusb's events, where completions are reported, until stopped.
struct EventThread {
    std::thread thread;
    std::atomic<bool> blStop{false};
    ~EventThread() { Stop(s_pcontext); }
    void Start(libusb_context *a_pcontext)
    {
        if (thread.joinable()) {
            return;
        }
        blStop.store(false);
        thread = std::thread([this, a_pcontext] {
            while (!blStop.load()) {
                timeval tv{1, 0};
                libusb_handle_events_timeout_completed(a_pcontext, &tv, nullptr);
            }
        });
    }
    void Stop(libusb_context *a_pcontext)
    {
        if (!thread.joinable()) {
            return;
        }
        blStop.store(true);
        libusb_interrupt_event_handler(a_pcontext);
        thread.join();
    }
};
// Under s_mutexContext.
EventThread s_events;

// A scanner's handle and what its descriptors say, shared by its files.
struct SharedDevice {
    uint32_t u32Number;
    libusb_device *pdevice;
    libusb_device_handle *phandle;
    uint32_t u32Files;
    uint32_t u32PipeFiles;
    // A pipe file's claim is waiting out another process's.
    bool blClaiming;
    bool blScanner;
    std::vector<uint8_t> vu8Descriptors;
    OsPlatUsbScanInterface scanner;
    // Kept, never applied: requests end by cancel.
    USBSCAN_TIMEOUT timeout;
};

// The shared devices; under s_mutexDevices. s_cvClaimed wakes the opens
// that wait for another file's claim of their device.
std::mutex s_mutexDevices;
std::condition_variable s_cvClaimed;
std::map<uint32_t, SharedDevice *> s_mapDevices;

struct LibusbTransfer;

struct LibusbFile {
    SharedDevice *pshared;
    int32_t s32Pipe;
    // The transfers submitted and not yet called back, by request record.
    std::mutex mutexTransfers;
    std::map<OsPlatUsbScanRequest *, LibusbTransfer *> mapTransfers;
};

struct LibusbTransfer {
    libusb_transfer *ptransfer;
    LibusbFile *pfile;
    OsPlatUsbScanRequest *prequest;
    // A control transfer reads into libusb's buffer; the answer is copied out.
    void *pvOut;
    bool blControlIn;
    std::vector<uint8_t> vu8Control;
};

libusb_context *Context()
{
    std::lock_guard<std::mutex> lock(s_mutexContext);
    if (s_pcontext == nullptr && libusb_init(&s_pcontext) != LIBUSB_SUCCESS) {
        s_pcontext = nullptr;
    }
    return s_pcontext;
}

bool StartEvents()
{
    std::lock_guard<std::mutex> lock(s_mutexContext);
    if (s_pcontext == nullptr) {
        return false;
    }
    s_events.Start(s_pcontext);
    return true;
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
    case LIBUSB_ERROR_BUSY:
        return OS_STS_BUSY;
    default:
        return OS_STS_FAIL;
    }
}

// The synchronous controls' statuses, from the Windows errors the requests
// carry.
EOSSTS StsFromError(uint32_t a_u32Error)
{
    switch (a_u32Error) {
    case 0:
        return OS_STS_SUCCESS;
    case OS_PLATUSBSCAN_ERROR_NOTSUPPORTED:
        return OS_STS_NOTSUPPORTED;
    case OS_PLATUSBSCAN_ERROR_INSUFFICIENTBUFFER:
        return OS_STS_NOMEMORY;
    case OS_PLATUSBSCAN_ERROR_INVALIDPARAMETER:
        return OS_STS_BADARG;
    case OS_PLATUSBSCAN_ERROR_ACCESSDENIED:
        return OS_STS_ACCESSDENIED;
    case OS_PLATUSBSCAN_ERROR_NOTCONNECTED:
        return OS_STS_FILENOTFOUND;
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

// The descriptors, and the scanner interface of the active configuration;
// a device without one still opens as a device file, with no pipes.
void Describe(SharedDevice *a_pshared)
{
    int lConfiguration = 0;
    a_pshared->blScanner =
        ReadDescriptors(a_pshared->pdevice, &a_pshared->vu8Descriptors) &&
        libusb_get_configuration(a_pshared->phandle, &lConfiguration) == LIBUSB_SUCCESS &&
        OsPlatUsbDescriptorScanner(a_pshared->vu8Descriptors.data(), a_pshared->vu8Descriptors.size(),
                                   static_cast<uint8_t>(lConfiguration), &a_pshared->scanner);
}

// The shared handle outlives an unplug while files hold it, so an open asks
// the bus whether the device is still there: libusb reads its sysfs node
// (or asks the device) and answers NO_DEVICE once it is gone.
bool Attached(SharedDevice *a_pshared)
{
    int lConfiguration = 0;
    return libusb_get_configuration(a_pshared->phandle, &lConfiguration) != LIBUSB_ERROR_NO_DEVICE;
}

// Under s_mutexDevices: the scanner's shared handle, opened on first use.
EOSSTS AcquireDevice(libusb_context *a_pcontext, uint32_t a_u32Number, SharedDevice **a_ppshared)
{
    auto it = s_mapDevices.find(a_u32Number);
    if (it != s_mapDevices.end()) {
        if (!Attached(it->second)) {
            return OS_STS_FILENOTFOUND;
        }
        ++it->second->u32Files;
        *a_ppshared = it->second;
        return OS_STS_SUCCESS;
    }
    libusb_device *pdevice = FindDevice(a_pcontext, a_u32Number);
    if (pdevice == nullptr) {
        return OS_STS_FILENOTFOUND;
    }
    libusb_device_handle *phandle = nullptr;
    int lError = libusb_open(pdevice, &phandle);
    if (lError != LIBUSB_SUCCESS) {
        libusb_unref_device(pdevice);
        return StsFromLibusb(lError);
    }
    auto *pshared = new SharedDevice{a_u32Number, pdevice, phandle, 1, 0, false, false, {}, {}, {}};
    Describe(pshared);
    s_mapDevices[a_u32Number] = pshared;
    *a_ppshared = pshared;
    return OS_STS_SUCCESS;
}

// Under s_mutexDevices.
void ReleaseDevice(SharedDevice *a_pshared)
{
    if (--a_pshared->u32Files > 0) {
        return;
    }
    s_mapDevices.erase(a_pshared->u32Number);
    libusb_close(a_pshared->phandle);
    libusb_unref_device(a_pshared->pdevice);
    delete a_pshared;
}

// Under s_mutexDevices, held in a_lock: the first pipe file claims the
// scanner interface. The pauses between tries let go of the lock, so that
// the process's other files go on while another process holds the
// scanner; a second pipe file of the device waits for the first's claim.
EOSSTS ClaimForPipe(std::unique_lock<std::mutex> &a_lock, SharedDevice *a_pshared, int32_t a_s32Pipe)
{
    if (static_cast<uint32_t>(a_s32Pipe) >= a_pshared->scanner.pipes.u32NumberOfPipes) {
        return OS_STS_FILENOTFOUND;
    }
    s_cvClaimed.wait(a_lock, [a_pshared] { return !a_pshared->blClaiming; });
    if (a_pshared->u32PipeFiles > 0) {
        ++a_pshared->u32PipeFiles;
        return OS_STS_SUCCESS;
    }
    a_pshared->blClaiming = true;
    int lError = LIBUSB_ERROR_BUSY;
    for (uint32_t u32Try = 0; u32Try < kClaimTries && lError == LIBUSB_ERROR_BUSY; ++u32Try) {
        if (u32Try > 0) {
            a_lock.unlock();
            OsPlatSleep(kClaimPauseMs);
            a_lock.lock();
        }
        lError = libusb_claim_interface(a_pshared->phandle, a_pshared->scanner.u8InterfaceNumber);
    }
    a_pshared->blClaiming = false;
    s_cvClaimed.notify_all();
    if (lError != LIBUSB_SUCCESS) {
        return StsFromLibusb(lError);
    }
    a_pshared->u32PipeFiles = 1;
    return OS_STS_SUCCESS;
}

EOSSTS Open(const char *a_szName, void **a_ppvHandle)
{
    uint32_t u32Number = 0;
    int32_t s32Pipe = 0;
    if (!OsPlatUsbScanParseName(a_szName, &u32Number, &s32Pipe)) {
        return OS_STS_FILENOTFOUND;
    }
    libusb_context *pcontext = Context();
    if (pcontext == nullptr) {
        return OS_STS_FAIL;
    }
    std::unique_lock<std::mutex> lock(s_mutexDevices);
    SharedDevice *pshared = nullptr;
    EOSSTS eossts = AcquireDevice(pcontext, u32Number, &pshared);
    if (eossts != OS_STS_SUCCESS) {
        return eossts;
    }
    if (s32Pipe != OS_PLATUSBSCAN_DEVICEFILE && (eossts = ClaimForPipe(lock, pshared, s32Pipe)) != OS_STS_SUCCESS) {
        ReleaseDevice(pshared);
        return eossts;
    }
    *a_ppvHandle = new LibusbFile{pshared, s32Pipe, {}, {}};
    return OS_STS_SUCCESS;
}

void Close(void *a_pvHandle)
{
    auto *pfile = static_cast<LibusbFile *>(a_pvHandle);
    std::lock_guard<std::mutex> lock(s_mutexDevices);
    SharedDevice *pshared = pfile->pshared;
    if (pfile->s32Pipe != OS_PLATUSBSCAN_DEVICEFILE && --pshared->u32PipeFiles == 0) {
        libusb_release_interface(pshared->phandle, pshared->scanner.u8InterfaceNumber);
    }
    ReleaseDevice(pshared);
    delete pfile;
}

// The file's pipe; a device file has none.
const OsPlatUsbScanPipeInformation *FilePipe(const LibusbFile *a_pfile)
{
    if (a_pfile->s32Pipe == OS_PLATUSBSCAN_DEVICEFILE) {
        return nullptr;
    }
    return &a_pfile->pshared->scanner.pipes.aPipeInfo[a_pfile->s32Pipe];
}

// The first pipe of the type and direction; null without one.
const OsPlatUsbScanPipeInformation *FindPipe(const SharedDevice *a_pshared, uint32_t a_u32Type, bool a_blIn)
{
    const OsPlatUsbScanPipeConfiguration &pipes = a_pshared->scanner.pipes;
    for (uint32_t u32Pipe = 0; u32Pipe < pipes.u32NumberOfPipes; ++u32Pipe) {
        const OsPlatUsbScanPipeInformation &pipe = pipes.aPipeInfo[u32Pipe];
        if (pipe.u32PipeType == a_u32Type && ((pipe.u8EndpointAddress & kEndpointIn) != 0) == a_blIn) {
            return &pipe;
        }
    }
    return nullptr;
}

// The pipe a reset names: the pipe file's own, else the device's first
// bulk pipe of the direction. Inputs were checked before.
const OsPlatUsbScanPipeInformation *ResetPipe(const LibusbFile *a_pfile, const void *a_pvIn)
{
    if (a_pfile->s32Pipe != OS_PLATUSBSCAN_DEVICEFILE) {
        return FilePipe(a_pfile);
    }
    PIPE_TYPE pipetype{};
    memcpy(&pipetype, a_pvIn, sizeof(pipetype));
    return FindPipe(a_pfile->pshared, OS_PLATUSBSCAN_PIPE_BULK, pipetype == READ_DATA_PIPE);
}

uint32_t Answer(const void *a_pvAnswer, uint32_t a_u32Answer, void *a_pvOut, uint32_t a_u32Out,
                uint32_t *a_pu32Returned)
{
    if (a_u32Out < a_u32Answer) {
        return OS_PLATUSBSCAN_ERROR_INSUFFICIENTBUFFER;
    }
    memcpy(a_pvOut, a_pvAnswer, a_u32Answer);
    *a_pu32Returned = a_u32Answer;
    return 0;
}

uint32_t AnswerDescriptor(const SharedDevice *a_pshared, const void *a_pvIn, void *a_pvOut, uint32_t a_u32Out,
                          uint32_t *a_pu32Returned)
{
    OsPlatUsbScanDescriptorRequest request{};
    memcpy(&request, a_pvIn, sizeof(request));
    OsPlatUsbScanDeviceDescriptor device{};
    if (request.u8DescriptorType != kDescriptorDevice) {
        return OS_PLATUSBSCAN_ERROR_NOTSUPPORTED;
    }
    if (!OsPlatUsbDescriptorDevice(a_pshared->vu8Descriptors.data(), a_pshared->vu8Descriptors.size(), &device)) {
        return OS_PLATUSBSCAN_ERROR_GENFAILURE;
    }
    return Answer(&device, sizeof(device), a_pvOut, a_u32Out, a_pu32Returned);
}

// The controls answered at once, from the descriptors or by a call that
// the kernel bounds in time. Inputs were checked before.
uint32_t Immediate(LibusbFile *a_pfile, uint32_t a_u32Code, const void *a_pvIn, void *a_pvOut, uint32_t a_u32Out,
                   uint32_t *a_pu32Returned)
{
    SharedDevice *pshared = a_pfile->pshared;
    if (a_u32Code == OS_PLATUSBSCAN_SETTIMEOUT) {
        memcpy(&pshared->timeout, a_pvIn, sizeof(USBSCAN_TIMEOUT));
        return 0;
    }
    bool blScannerCode =
        a_u32Code == OS_PLATUSBSCAN_GETCHANNELALIGN || a_u32Code == OS_PLATUSBSCAN_GETPIPECONFIGURATION;
    if (blScannerCode && !pshared->blScanner) {
        return OS_PLATUSBSCAN_ERROR_GENFAILURE;
    }
    switch (a_u32Code) {
    case OS_PLATUSBSCAN_GETCHANNELALIGN:
        return Answer(&pshared->scanner.align, sizeof(pshared->scanner.align), a_pvOut, a_u32Out, a_pu32Returned);
    case OS_PLATUSBSCAN_GETPIPECONFIGURATION:
        return Answer(&pshared->scanner.pipes, sizeof(pshared->scanner.pipes), a_pvOut, a_u32Out, a_pu32Returned);
    case OS_PLATUSBSCAN_GETUSBDESCRIPTOR:
        return AnswerDescriptor(pshared, a_pvIn, a_pvOut, a_u32Out, a_pu32Returned);
    case OS_PLATUSBSCAN_RESETPIPE: {
        const OsPlatUsbScanPipeInformation *ppipe = ResetPipe(a_pfile, a_pvIn);
        return ppipe == nullptr ? OS_PLATUSBSCAN_ERROR_INVALIDPARAMETER
                                : OsPlatUsbScanLibusbError(libusb_clear_halt(pshared->phandle,
                                                                             ppipe->u8EndpointAddress));
    }
    default:
        return OS_PLATUSBSCAN_ERROR_NOTSUPPORTED;
    }
}

EOSSTS IoControl(void *a_pvHandle, uint32_t a_u32Code, const void *a_pvIn, uint32_t, void *a_pvOut, uint32_t a_u32Out,
                 uint32_t *a_pu32Returned)
{
    std::lock_guard<std::mutex> lock(s_mutexDevices);
    auto *pfile = static_cast<LibusbFile *>(a_pvHandle);
    return StsFromError(Immediate(pfile, a_u32Code, a_pvIn, a_pvOut, a_u32Out, a_pu32Returned));
}

// libusb's callback, on the event thread. The transfer is dropped from
// the file's list before the completion, so that a cancel never reaches a
// freed transfer, and freed only after it, so that the caller's buffer is
// never written once the request ended.
void LIBUSB_CALL OnTransfer(libusb_transfer *a_ptransfer)
{
    auto *plibusbtransfer = static_cast<LibusbTransfer *>(a_ptransfer->user_data);
    uint32_t u32Error = OsPlatUsbScanLibusbStatus(a_ptransfer->status);
    // What arrived before a cancel or a failure is reported with it, as
    // Windows does: the caller's stream counts those bytes.
    uint32_t u32Count = static_cast<uint32_t>(std::max(a_ptransfer->actual_length, 0));
    if (plibusbtransfer->blControlIn && u32Count > 0) {
        memcpy(plibusbtransfer->pvOut, libusb_control_transfer_get_data(a_ptransfer), u32Count);
    }
    OsPlatUsbScanRequest *prequest = plibusbtransfer->prequest;
    {
        LibusbFile *pfile = plibusbtransfer->pfile;
        std::lock_guard<std::mutex> lock(pfile->mutexTransfers);
        pfile->mapTransfers.erase(prequest);
    }
    OsPlatUsbScanComplete(prequest, u32Count, u32Error);
    libusb_free_transfer(a_ptransfer);
    delete plibusbtransfer;
}

// Submits a filled transfer for the request.
uint32_t StartTransfer(LibusbFile *a_pfile, OsPlatUsbScanRequest *a_prequest, LibusbTransfer *a_plibusbtransfer)
{
    libusb_transfer *ptransfer = a_plibusbtransfer->ptransfer;
    ptransfer->user_data = a_plibusbtransfer;
    ptransfer->callback = OnTransfer;
    ptransfer->timeout = 0;
    bool blEvents = StartEvents();
    std::lock_guard<std::mutex> lock(a_pfile->mutexTransfers);
    int lError = blEvents ? libusb_submit_transfer(ptransfer) : LIBUSB_ERROR_OTHER;
    if (lError != LIBUSB_SUCCESS) {
        libusb_free_transfer(ptransfer);
        delete a_plibusbtransfer;
        return OsPlatUsbScanLibusbError(lError);
    }
    a_pfile->mapTransfers[a_prequest] = a_plibusbtransfer;
    return 0;
}

uint32_t StartPipeTransfer(LibusbFile *a_pfile, OsPlatUsbScanRequest *a_prequest,
                           const OsPlatUsbScanPipeInformation *a_ppipe, bool a_blIn, void *a_pvData,
                           uint32_t a_u32Data)
{
    if (a_ppipe == nullptr || ((a_ppipe->u8EndpointAddress & kEndpointIn) != 0) != a_blIn || a_u32Data > INT_MAX) {
        return OS_PLATUSBSCAN_ERROR_INVALIDPARAMETER;
    }
    if (a_ppipe->u32PipeType != OS_PLATUSBSCAN_PIPE_BULK && a_ppipe->u32PipeType != OS_PLATUSBSCAN_PIPE_INTERRUPT) {
        return OS_PLATUSBSCAN_ERROR_NOTSUPPORTED;
    }
    libusb_transfer *ptransfer = libusb_alloc_transfer(0);
    if (ptransfer == nullptr) {
        return OS_PLATUSBSCAN_ERROR_NORESOURCES;
    }
    auto *pdata = static_cast<unsigned char *>(a_pvData);
    libusb_device_handle *phandle = a_pfile->pshared->phandle;
    if (a_ppipe->u32PipeType == OS_PLATUSBSCAN_PIPE_BULK) {
        libusb_fill_bulk_transfer(ptransfer, phandle, a_ppipe->u8EndpointAddress, pdata, static_cast<int>(a_u32Data),
                                  nullptr, nullptr, 0);
    } else {
        libusb_fill_interrupt_transfer(ptransfer, phandle, a_ppipe->u8EndpointAddress, pdata,
                                       static_cast<int>(a_u32Data), nullptr, nullptr, 0);
    }
    return StartTransfer(a_pfile, a_prequest, new LibusbTransfer{ptransfer, a_pfile, a_prequest, a_pvData, false, {}});
}

// libusb's buffer holds the setup packet, then the data.
uint32_t StartControlTransfer(LibusbFile *a_pfile, OsPlatUsbScanRequest *a_prequest, const void *a_pvIn,
                              uint32_t a_u32In, void *a_pvOut, uint32_t a_u32Out)
{
    uint8_t au8Setup[LIBUSB_CONTROL_SETUP_SIZE];
    if (!OsPlatUsbScanSetupPacket(a_pvIn, a_u32In, a_u32Out, au8Setup)) {
        return OS_PLATUSBSCAN_ERROR_INVALIDPARAMETER;
    }
    libusb_transfer *ptransfer = libusb_alloc_transfer(0);
    if (ptransfer == nullptr) {
        return OS_PLATUSBSCAN_ERROR_NORESOURCES;
    }
    bool blIn = (au8Setup[0] & LIBUSB_ENDPOINT_IN) != 0;
    size_t sizetLength = au8Setup[6] | (au8Setup[7] << 8);
    auto *plibusbtransfer = new LibusbTransfer{ptransfer, a_pfile, a_prequest, a_pvOut, blIn, {}};
    std::vector<uint8_t> &vu8Control = plibusbtransfer->vu8Control;
    vu8Control.assign(au8Setup, au8Setup + sizeof(au8Setup));
    vu8Control.resize(sizeof(au8Setup) + sizetLength);
    if (!blIn && sizetLength > 0) {
        memcpy(vu8Control.data() + sizeof(au8Setup), a_pvOut, sizetLength);
    }
    libusb_fill_control_transfer(ptransfer, a_pfile->pshared->phandle, vu8Control.data(), nullptr, nullptr, 0);
    return StartTransfer(a_pfile, a_prequest, plibusbtransfer);
}

// The device file waits for events on the device's interrupt pipe.
const OsPlatUsbScanPipeInformation *EventPipe(const LibusbFile *a_pfile)
{
    const OsPlatUsbScanPipeInformation *ppipe = FilePipe(a_pfile);
    return ppipe != nullptr ? ppipe : FindPipe(a_pfile->pshared, OS_PLATUSBSCAN_PIPE_INTERRUPT, true);
}

uint32_t Submit(void *a_pvHandle, const OsPlatUsbScanTransfer *a_ptransfer, OsPlatUsbScanRequest *a_prequest)
{
    auto *pfile = static_cast<LibusbFile *>(a_pvHandle);
    const OsPlatUsbScanTransfer &transfer = *a_ptransfer;
    switch (transfer.eosplatusbscankind) {
    case OS_PLATUSBSCAN_READ:
        return StartPipeTransfer(pfile, a_prequest, FilePipe(pfile), true, transfer.pvOut, transfer.u32Out);
    case OS_PLATUSBSCAN_WRITE:
        return StartPipeTransfer(pfile, a_prequest, FilePipe(pfile), false, const_cast<void *>(transfer.pvIn),
                                 transfer.u32In);
    default:
        break;
    }
    if (transfer.u32Code == OS_PLATUSBSCAN_WAITONDEVICEEVENT) {
        return StartPipeTransfer(pfile, a_prequest, EventPipe(pfile), true, transfer.pvOut, transfer.u32Out);
    }
    if (transfer.u32Code == OS_PLATUSBSCAN_SENDUSBREQUEST) {
        return StartControlTransfer(pfile, a_prequest, transfer.pvIn, transfer.u32In, transfer.pvOut,
                                    transfer.u32Out);
    }
    uint32_t u32Returned = 0;
    uint32_t u32Error = 0;
    {
        std::lock_guard<std::mutex> lock(s_mutexDevices);
        u32Error = Immediate(pfile, transfer.u32Code, transfer.pvIn, transfer.pvOut, transfer.u32Out, &u32Returned);
    }
    if (u32Error != 0) {
        return u32Error;
    }
    OsPlatUsbScanComplete(a_prequest, u32Returned, 0);
    return 0;
}

// The callback comes later, on the event thread; the file's lock keeps
// the transfer alive until libusb has it.
void Cancel(void *a_pvHandle, OsPlatUsbScanRequest *a_prequest)
{
    auto *pfile = static_cast<LibusbFile *>(a_pvHandle);
    std::lock_guard<std::mutex> lock(pfile->mutexTransfers);
    auto it = pfile->mapTransfers.find(a_prequest);
    if (it != pfile->mapTransfers.end()) {
        libusb_cancel_transfer(it->second->ptransfer);
    }
}

void Terminate()
{
    std::lock_guard<std::mutex> lock(s_mutexContext);
    if (s_pcontext != nullptr) {
        s_events.Stop(s_pcontext);
        libusb_exit(s_pcontext);
        s_pcontext = nullptr;
    }
}

constexpr OsPlatUsbScanProvider kLibusbProvider = {Open, IoControl, Close, Terminate, Submit, Cancel};

} // namespace

const OsPlatUsbScanProvider *OsPlatUsbScanLibusbProvider()
{
    return &kLibusbProvider;
}

// The driver's callers act on Windows errors: a device gone (1167) or held
// by another process (170) takes their failure exit, usbfs memory running
// short (1450) lowers their chunk size. Requests carry no time-out, so 121
// never comes from here.
uint32_t OsPlatUsbScanLibusbError(int a_lError)
{
    switch (a_lError) {
    case LIBUSB_SUCCESS:
        return 0;
    case LIBUSB_ERROR_ACCESS:
        return OS_PLATUSBSCAN_ERROR_ACCESSDENIED;
    case LIBUSB_ERROR_INVALID_PARAM:
        return OS_PLATUSBSCAN_ERROR_INVALIDPARAMETER;
    case LIBUSB_ERROR_NOT_SUPPORTED:
        return OS_PLATUSBSCAN_ERROR_NOTSUPPORTED;
    case LIBUSB_ERROR_NO_MEM:
        return OS_PLATUSBSCAN_ERROR_NORESOURCES;
    case LIBUSB_ERROR_NO_DEVICE:
        return OS_PLATUSBSCAN_ERROR_NOTCONNECTED;
    case LIBUSB_ERROR_BUSY:
        return OS_PLATUSBSCAN_ERROR_BUSY;
    default:
        return OS_PLATUSBSCAN_ERROR_GENFAILURE;
    }
}

// A cancel, ours or another's, ends the request as aborted (995).
uint32_t OsPlatUsbScanLibusbStatus(int a_lStatus)
{
    switch (a_lStatus) {
    case LIBUSB_TRANSFER_COMPLETED:
        return 0;
    case LIBUSB_TRANSFER_CANCELLED:
        return OS_PLATUSBSCAN_ERROR_ABORTED;
    case LIBUSB_TRANSFER_NO_DEVICE:
        return OS_PLATUSBSCAN_ERROR_NOTCONNECTED;
    default:
        return OS_PLATUSBSCAN_ERROR_GENFAILURE;
    }
}
