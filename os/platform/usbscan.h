// Stand-in for the still-image USB driver's device files ("\\.\Usbscan<N>",
// N as the still-image store names it: bus number x 1000 + address) and
// their pipe files ("\\.\Usbscan<N>\<k>", k the index in the driver's pipe
// configuration): open by name, I/O controls, asynchronous reads, writes
// and controls on a request record, cancel, close. A back end answers them:
// the libusb one when the build has it, else every open fails as "not
// available". Tests set a back end of their own, or the scriptable fake
// below. Results of requests are Windows error numbers, as the callers'
// tables expect them; each back end maps its own errors at its boundary.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "handle.h"
#include "os_types.h"

// The driver's I/O control codes.
constexpr uint32_t OS_PLATUSBSCAN_CANCELIO = 0x80002004;            // IOCTL_CANCEL_IO
constexpr uint32_t OS_PLATUSBSCAN_WAITONDEVICEEVENT = 0x80002008;   // IOCTL_WAIT_ON_DEVICE_EVENT
constexpr uint32_t OS_PLATUSBSCAN_GETCHANNELALIGN = 0x80002014;     // IOCTL_GET_CHANNEL_ALIGN_RQST
constexpr uint32_t OS_PLATUSBSCAN_RESETPIPE = 0x8000201C;           // IOCTL_RESET_PIPE
constexpr uint32_t OS_PLATUSBSCAN_GETUSBDESCRIPTOR = 0x80002020;    // IOCTL_GET_USB_DESCRIPTOR
constexpr uint32_t OS_PLATUSBSCAN_SENDUSBREQUEST = 0x80002024;      // IOCTL_SEND_USB_REQUEST
constexpr uint32_t OS_PLATUSBSCAN_GETPIPECONFIGURATION = 0x80002028; // IOCTL_GET_PIPE_CONFIGURATION
constexpr uint32_t OS_PLATUSBSCAN_SETTIMEOUT = 0x8000202C;          // IOCTL_SET_TIMEOUT

// The device-file prefix, compared without regard to case.
constexpr const char *OS_PLATUSBSCAN_PREFIX = "\\\\.\\Usbscan";
// Device names and scripted answers are bounded.
constexpr size_t OS_PLATUSBSCAN_NAMESIZE = 64;
constexpr size_t OS_PLATUSBSCAN_ANSWERSIZE = 64;
// A pipe file's index: the driver describes at most this many pipes.
constexpr uint32_t OS_PLATUSBSCAN_PIPES = 8;
// The name's pipe index of a device file.
constexpr int32_t OS_PLATUSBSCAN_DEVICEFILE = -1;

// Windows error numbers of request results.
constexpr uint32_t OS_PLATUSBSCAN_ERROR_ACCESSDENIED = 5;
constexpr uint32_t OS_PLATUSBSCAN_ERROR_INVALIDHANDLE = 6;
constexpr uint32_t OS_PLATUSBSCAN_ERROR_NOTREADY = 21;
constexpr uint32_t OS_PLATUSBSCAN_ERROR_GENFAILURE = 31;
constexpr uint32_t OS_PLATUSBSCAN_ERROR_NOTSUPPORTED = 50;
constexpr uint32_t OS_PLATUSBSCAN_ERROR_INVALIDPARAMETER = 87;
constexpr uint32_t OS_PLATUSBSCAN_ERROR_SEMTIMEOUT = 121;
constexpr uint32_t OS_PLATUSBSCAN_ERROR_INSUFFICIENTBUFFER = 122;
constexpr uint32_t OS_PLATUSBSCAN_ERROR_BUSY = 170;
constexpr uint32_t OS_PLATUSBSCAN_ERROR_ABORTED = 995;
constexpr uint32_t OS_PLATUSBSCAN_ERROR_INCOMPLETE = 996;
constexpr uint32_t OS_PLATUSBSCAN_ERROR_PENDING = 997;
constexpr uint32_t OS_PLATUSBSCAN_ERROR_NOTCONNECTED = 1167;
constexpr uint32_t OS_PLATUSBSCAN_ERROR_NORESOURCES = 1450;

// The driver's records, in this process's layout (they never leave it).

// IOCTL_GET_CHANNEL_ALIGN_RQST: no input, three 32-bit numbers out (event
// channel size, read data alignment, write data alignment).
struct OsPlatUsbScanChannelAlign {
    uint32_t u32EventChannelSize;
    uint32_t u32ReadDataAlignment;
    uint32_t u32WriteDataAlignment;
};
static_assert(sizeof(OsPlatUsbScanChannelAlign) == 12, "the driver answers 12 bytes");

// IOCTL_SET_TIMEOUT's input, in seconds.
struct USBSCAN_TIMEOUT {
    uint32_t u32TimeoutRead;
    uint32_t u32TimeoutWrite;
    uint32_t u32TimeoutEvent;
};
static_assert(sizeof(USBSCAN_TIMEOUT) == 12, "three 32-bit seconds");

// IOCTL_RESET_PIPE's input.
enum PIPE_TYPE : uint32_t {
    READ_DATA_PIPE = 1,
    WRITE_DATA_PIPE = 2,
};
static_assert(sizeof(PIPE_TYPE) == 4, "the driver takes 4 bytes");

// IOCTL_SEND_USB_REQUEST's input: a control transfer to the device, data
// in or out of pbyData (uLength bytes); bmRequestType is the type alone
// (0 standard, 1 class, 2 vendor). It holds a pointer: pass sizeof.
struct IO_BLOCK_EX {
    uint32_t uOffset; // wValue
    uint32_t uLength; // wLength
    uint8_t *pbyData;
    uint32_t uIndex; // wIndex
    uint8_t bRequest;
    uint8_t bmRequestType;
    uint8_t fTransferDirectionIn;
};
static_assert(sizeof(IO_BLOCK_EX) == (sizeof(void *) == 8 ? 24 : 20), "the record as this process passes it");

// The setup packet IOCTL_SEND_USB_REQUEST sends, rebuilt from its input
// record: its direction, type and the device as recipient (the record has
// no other). The data moves through the output buffer (uLength bytes);
// pbyData is never followed. False for an input that is no IO_BLOCK_EX,
// fields a packet cannot hold, or more data than the output holds.
bool OsPlatUsbScanSetupPacket(const void *a_pvIn, uint32_t a_u32In, uint32_t a_u32Out, uint8_t a_au8Setup[8]);

// IOCTL_GET_USB_DESCRIPTOR's input.
struct OsPlatUsbScanDescriptorRequest {
    uint8_t u8DescriptorType; // 1: the device descriptor
    uint8_t u8Index;
    uint16_t u16LanguageId;
};
static_assert(sizeof(OsPlatUsbScanDescriptorRequest) == 4, "the driver takes 4 bytes");

// IOCTL_GET_USB_DESCRIPTOR's answer for type 1: the device descriptor.
struct OsPlatUsbScanDeviceDescriptor {
    uint8_t u8Length;
    uint8_t u8DescriptorType;
    uint16_t u16Usb;
    uint8_t u8DeviceClass;
    uint8_t u8DeviceSubClass;
    uint8_t u8DeviceProtocol;
    uint8_t u8MaxPacketSize0;
    uint16_t u16Vendor;
    uint16_t u16Product;
    uint16_t u16Device;
    uint8_t u8Manufacturer;
    uint8_t u8Product;
    uint8_t u8SerialNumber;
    uint8_t u8NumConfigurations;
};
static_assert(sizeof(OsPlatUsbScanDeviceDescriptor) == 18, "a device descriptor is 18 bytes");

// The pipe types of the pipe configuration: the endpoint's transfer type.
constexpr uint32_t OS_PLATUSBSCAN_PIPE_CONTROL = 0;
constexpr uint32_t OS_PLATUSBSCAN_PIPE_ISOCHRONOUS = 1;
constexpr uint32_t OS_PLATUSBSCAN_PIPE_BULK = 2;
constexpr uint32_t OS_PLATUSBSCAN_PIPE_INTERRUPT = 3;

struct OsPlatUsbScanPipeInformation {
    uint16_t u16MaximumPacketSize;
    uint8_t u8EndpointAddress; // bit 7: IN
    uint8_t u8Interval;
    uint32_t u32PipeType;
};
static_assert(sizeof(OsPlatUsbScanPipeInformation) == 8, "8 bytes a pipe");

// IOCTL_GET_PIPE_CONFIGURATION's answer; pipe file k is aPipeInfo[k].
struct OsPlatUsbScanPipeConfiguration {
    uint32_t u32NumberOfPipes;
    OsPlatUsbScanPipeInformation aPipeInfo[OS_PLATUSBSCAN_PIPES];
};
static_assert(sizeof(OsPlatUsbScanPipeConfiguration) == 68, "the driver answers 68 bytes");

struct OsPlatUsbScanFile;
// The request record of asynchronous requests (Windows' overlapped
// record): one request at a time; its completion sets the caller's event.
struct OsPlatUsbScanRequest;

// What a back end is asked to start.
enum EOSPLATUSBSCANKIND : uint32_t {
    OS_PLATUSBSCAN_READ = 1,    // into pvOut, u32Out bytes
    OS_PLATUSBSCAN_WRITE = 2,   // from pvIn, u32In bytes
    OS_PLATUSBSCAN_CONTROL = 3, // u32Code with pvIn/u32In, answer into pvOut/u32Out
};

struct OsPlatUsbScanTransfer {
    uint32_t eosplatusbscankind;
    uint32_t u32Code;
    const void *pvIn;
    uint32_t u32In;
    void *pvOut;
    uint32_t u32Out;
};

// A back end's files are its own handles; the open file remembers the back
// end that opened it.
struct OsPlatUsbScanProvider {
    // OS_STS_FILENOTFOUND for a device that is not (or no longer) there,
    // OS_STS_ACCESSDENIED where the user may not open it, OS_STS_BUSY where
    // another process holds it.
    EOSSTS (*pfnOpen)(const char *a_szName, void **a_ppvHandle);
    // OS_STS_NOTSUPPORTED for a code the back end does not answer.
    EOSSTS (*pfnIoControl)(void *a_pvHandle, uint32_t a_u32Code, const void *a_pvIn, uint32_t a_u32In, void *a_pvOut,
                           uint32_t a_u32Out, uint32_t *a_pu32Returned);
    void (*pfnClose)(void *a_pvHandle);
    // Drops the back end's process-wide state; no file may be open.
    void (*pfnTerminate)();
    // Starts a request: 0 when taken, and the back end then ends it exactly
    // once with OsPlatUsbScanComplete, from any thread, possibly before this
    // returns; else the Windows error, and nothing was started.
    uint32_t (*pfnSubmit)(void *a_pvHandle, const OsPlatUsbScanTransfer *a_ptransfer,
                          OsPlatUsbScanRequest *a_prequest);
    // Asks the back end to end a request it took and has not completed; it
    // completes it (995 unless it ended otherwise) now or later.
    void (*pfnCancel)(void *a_pvHandle, OsPlatUsbScanRequest *a_prequest);
};

// A failed open also sets the last error the callers read as the system's:
// 2 for a device that is gone, 5 for access denied, 170 for a scanner
// another process holds (OS_STS_BUSY). Pipe files open like device files.
EOSSTS OsPlatUsbScanOpen(const char *a_szName, OsPlatUsbScanFile **a_ppfile);
// Synchronous controls; the first without input.
EOSSTS OsPlatUsbScanIoControl(OsPlatUsbScanFile *a_pfile, uint32_t a_u32Code, void *a_pvOut, uint32_t a_u32Out,
                              uint32_t *a_pu32Returned);
EOSSTS OsPlatUsbScanIoControlIn(OsPlatUsbScanFile *a_pfile, uint32_t a_u32Code, const void *a_pvIn, uint32_t a_u32In,
                                void *a_pvOut, uint32_t a_u32Out, uint32_t *a_pu32Returned);
// Harmless with null. Requests still pending on the file are cancelled
// and waited for first; their records must outlive the call.
void OsPlatUsbScanClose(OsPlatUsbScanFile *a_pfile);
// The device number of a "\\.\Usbscan<N>" name; false for any other name,
// pipe files included.
bool OsPlatUsbScanNumber(const char *a_szName, uint32_t *a_pu32Number);
// Device files and pipe files: the number, and the pipe index or
// OS_PLATUSBSCAN_DEVICEFILE. False for any other name.
bool OsPlatUsbScanParseName(const char *a_szName, uint32_t *a_pu32Number, int32_t *a_ps32Pipe);
// Drops the build back end's process-wide state (OsUsbTerminateStatic).
void OsPlatUsbScanTerminate();

// Request records. The event (null: none) is the caller's, set when a
// request completes and reset when one starts; it must outlive the record.
// Closing a record with a request pending cancels it first. Null is
// harmless.
EOSSTS OsPlatUsbScanRequestCreate(OsPlatHandle *a_phEvent, OsPlatUsbScanRequest **a_pprequest);
void OsPlatUsbScanRequestClose(OsPlatUsbScanRequest *a_prequest);

// Asynchronous requests answer 0 when done at once, inside the call (the count in
// *a_pu32Count, which may be null), OS_PLATUSBSCAN_ERROR_PENDING when the
// completion will set the event, else the Windows error of a refusal or of
// a request that failed at once.
// A record with a request pending refuses another with 87. The buffers
// stay the back end's until the request completed. Controls, synchronous
// ones too (OS_STS_BADARG), refuse an input their code does not take
// before a back end sees it: SET_TIMEOUT a USBSCAN_TIMEOUT, RESET_PIPE a
// PIPE_TYPE, GET_USB_DESCRIPTOR a descriptor request, SEND_USB_REQUEST
// what OsPlatUsbScanSetupPacket takes.
uint32_t OsPlatUsbScanRead(OsPlatUsbScanFile *a_pfile, OsPlatUsbScanRequest *a_prequest, void *a_pvBuffer,
                           uint32_t a_u32Size, uint32_t *a_pu32Count);
uint32_t OsPlatUsbScanWrite(OsPlatUsbScanFile *a_pfile, OsPlatUsbScanRequest *a_prequest, const void *a_pvBuffer,
                            uint32_t a_u32Size, uint32_t *a_pu32Count);
uint32_t OsPlatUsbScanControl(OsPlatUsbScanFile *a_pfile, OsPlatUsbScanRequest *a_prequest, uint32_t a_u32Code,
                              const void *a_pvIn, uint32_t a_u32In, void *a_pvOut, uint32_t a_u32Out,
                              uint32_t *a_pu32Count);
// The last request's result without waiting: 0 with the count, 996 while
// it is pending, else its Windows error (995 when cancelled).
uint32_t OsPlatUsbScanResult(OsPlatUsbScanRequest *a_prequest, uint32_t *a_pu32Count);
// Ends the record's request on the file, and returns only once the back
// end no longer holds its buffers. Nothing pending: nothing to do. Any
// thread may cancel.
void OsPlatUsbScanCancel(OsPlatUsbScanFile *a_pfile, OsPlatUsbScanRequest *a_prequest);
// For back ends: ends a request they took. The record may be gone once
// this returns.
void OsPlatUsbScanComplete(OsPlatUsbScanRequest *a_prequest, uint32_t a_u32Count, uint32_t a_u32Error);

const OsPlatUsbScanProvider *OsPlatUsbScanGetProvider();
// For tests; null restores the build's back end.
void OsPlatUsbScanSetProvider(const OsPlatUsbScanProvider *a_pprovider);

// The scriptable fake. Reset clears the script and the transcript and
// makes the fake the back end. Per name (device or pipe file): each open
// takes the next scripted result, the last one repeating; a name never
// scripted is not found. A synchronous control answers what was scripted
// for the name; unscripted, a time-out setting or a pipe reset succeeds
// and any other code is OS_STS_NOTSUPPORTED.
void OsPlatUsbScanFakeReset();
void OsPlatUsbScanFakeOpen(const char *a_szName, EOSSTS a_eosstsOpen);
void OsPlatUsbScanFakeControl(const char *a_szName, uint32_t a_u32Code, EOSSTS a_eosstsControl, const void *a_pvAnswer,
                              uint32_t a_u32Answer);
// Opens tried for the name so far, and files open now (all names).
uint32_t OsPlatUsbScanFakeOpenCount(const char *a_szName);
uint32_t OsPlatUsbScanFakeOpenFiles();

// How a scripted asynchronous request ends.
enum EOSPLATUSBSCANFAKE : uint32_t {
    OS_PLATUSBSCANFAKE_NOW = 1,         // completes inside the submit
    OS_PLATUSBSCANFAKE_LATER = 2,       // completes from the fake's thread after u32DelayMs
    OS_PLATUSBSCANFAKE_REFUSE = 3,      // the submit answers u32Error, nothing pending
    OS_PLATUSBSCANFAKE_UNTILCANCEL = 4, // pending until cancelled (or the file closed)
};

// One scripted outcome. A completion with u32Error 0 succeeds: a read or
// control gets the scripted bytes (cut to its buffer), a write counts
// every byte. A completion with an error carries no count.
struct OsPlatUsbScanFakeStep {
    uint32_t eosplatusbscanfake;
    uint32_t u32Error;
    uint32_t u32DelayMs;
    std::vector<uint8_t> vu8Data;
};

// Appends an outcome to the name's script for a control code, 0 for reads
// and writes (the name then opens). Each asynchronous request of the kind
// takes the next one, the last repeating. Unscripted, a request completes
// now: a write counts every byte, a read gets nothing, a control answers
// as the synchronous one (50 for OS_STS_NOTSUPPORTED, 122 for
// OS_STS_NOMEMORY, 31 for other failures).
void OsPlatUsbScanFakeScript(const char *a_szName, uint32_t a_u32Code, const OsPlatUsbScanFakeStep &a_step);
// The name's transcript (all names with null), one line per event:
//   "<name> read <size>", "<name> write <size> <hex bytes>",
//   "<name> control <code hex> <hex input> <output size>", where a
//   control request shows its setup packet for its input and, sending,
//   its data after the size,
//   "<name> done <error> <count>", "<name> refused <error>",
//   "<name> cancel", "<name> cancel with nothing pending",
//   "<name> VIOLATION second request with one pending", "<name> close".
// Names are lower case; hex shows the first 64 bytes, then
// "...". Synchronous controls are listed too. After 65,536 lines one
// "transcript full" ends it.
std::vector<std::string> OsPlatUsbScanFakeTranscript(const char *a_szName);
// Violation lines so far (all names).
uint32_t OsPlatUsbScanFakeViolations();
// The last time-outs a control (either kind) set through the name; false
// while none was.
bool OsPlatUsbScanFakeTimeout(const char *a_szName, USBSCAN_TIMEOUT *a_ptimeout);
