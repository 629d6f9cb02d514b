// The scanner's command protocol over its device library's entry point
// "DeviceControl": each command is a 20-byte command block, an optional
// data phase in the direction of the command's top bit and a 12-byte status
// block, all inside one lock of the scanner.
#pragma once

#include <cstddef>
#include <cstdint>

#include "os_types.h"
#include "usb/session/os_cosusbioctl.h"

// The device library's entry point: operation, two zeros, buffer, its
// length, bytes transferred (not used). 0 success, 5 a read timed out,
// anything else a failure.
typedef uint32_t (*OsDeviceControl)(uint32_t a_u32Operation, uint32_t a_u32Zero1, uint32_t a_u32Zero2,
                                    void *a_pvBuffer, uint32_t a_u32Length, uint32_t *a_pu32Transferred);

// Wall-clock seconds; a test sets its own clock.
typedef int64_t (*OsDeviceClock)();
// The pause between two timed-out status reads; a test sets its own.
typedef void (*OsDeviceSleep)(int32_t a_lMilliseconds);

constexpr uint32_t DEVICE_RESULT_TIMEOUT = 5;
constexpr uint8_t DEVICE_STATUS_FAILED = 6;

constexpr uint16_t DEVICE_CMD_LOGSIZE = 0x8070;
constexpr uint16_t DEVICE_CMD_LOGREAD = 0x8071;
constexpr uint16_t DEVICE_CMD_LOGEND = 0x72;
constexpr uint16_t DEVICE_CMD_DOWNLOADBEGIN = 0x8080;
constexpr uint16_t DEVICE_CMD_DOWNLOADCHUNK = 0x81;
constexpr uint16_t DEVICE_CMD_DOWNLOADEND = 0x82;
constexpr uint16_t DEVICE_CMD_REBOOTQUERY = 0x8001;
constexpr uint16_t DEVICE_CMD_REBOOT = 0x75;

// The largest scanner log read; a larger announced size fails the read.
constexpr uint32_t DEVICE_LOG_MAXSIZE = 16u * 1024u * 1024u;

// The command block: "CMD" 0, sequence, data length and command big-endian,
// four parameter bytes, two zero bytes.
struct DeviceCommandBlock {
    uint8_t au8Bytes[20];
};
static_assert(sizeof(DeviceCommandBlock) == 20, "a command block is 20 bytes");

// The status block: "STS" 0, four bytes not examined, the status, three more.
struct DeviceStatusBlock {
    uint8_t au8Bytes[12];
};
static_assert(sizeof(DeviceStatusBlock) == 12, "a status block is 12 bytes");

void DeviceCommandBlockBuild(DeviceCommandBlock *a_pdevicecommandblock, uint32_t a_u32Sequence, uint32_t a_u32Length,
                             uint16_t a_u16Command, uint8_t a_u8P1, uint8_t a_u8P2, uint8_t a_u8P3, uint8_t a_u8P4);
uint32_t DeviceReadBe32(const uint8_t *a_pu8Bytes);
uint32_t DeviceReadLe32(const uint8_t *a_pu8Bytes);
uint16_t DeviceReadLe16(const uint8_t *a_pu8Bytes);

// The status time-out from a download's answer (milliseconds, read as
// signed): at most a day, a longer one cut with a log line.
int32_t DeviceStatusTimeout(uint32_t a_u32Answer);

class CDeviceCommandsImpl;

class CDeviceCommands {
public:
    CDeviceCommands();
    ~CDeviceCommands();
    CDeviceCommands(const CDeviceCommands &) = delete;
    CDeviceCommands &operator=(const CDeviceCommands &) = delete;

    // Loads the device library beside the driver's and finds its entry
    // point: 0, or 1.
    int32_t Init(const char *a_szCompany, const char *a_szModel, uint8_t a_blOem);
    // Uses an entry point at hand instead of a library: 0, or 1.
    int32_t InitEntryPoint(OsDeviceControl a_pfnDeviceControl);
    // Replaces the clock of the status time-out (null: wall-clock seconds)
    // and the pause between its polls (null: OsSleep).
    void SetClock(OsDeviceClock a_pfnClock, OsDeviceSleep a_pfnSleep = nullptr);

    // Sends a whole package: 0, or 1.
    int32_t Download(const void *a_pvBuffer, uint32_t a_u32Size);
    // Reads the scanner's log into tracked memory (virtual kind; the caller
    // frees it with OsMemFree) with its size: 0, or 1 (nothing to free).
    int32_t GetLog(uint8_t **a_ppu8Log, uint32_t *a_pu32Size);
    // The restart sequence: 0 only when the restart command was sent and
    // succeeded.
    int32_t Reboot();

private:
    CDeviceCommandsImpl *m_pdevicecommandsimpl;
};
