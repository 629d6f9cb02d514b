/*
 * Wraps a scanner's device-control entry point and drives a command protocol over it. The entry
 * point comes either from a scanner library loaded by Init or straight from InitEntryPoint, and
 * one of the two must succeed before Download, GetLog or Reboot can do anything. Each request goes
 * through SendCommand: it locks the scanner, sends a command block with the next sequence number,
 * runs an optional data phase, reads a status block, checks that block, and unlocks. Download
 * stores the scanner's status time-out, which every later status read uses. SetClock can replace
 * the clock and sleep that the retry loop uses.
 */
#include "cdevicecommands.h"

#include <cstring>
#include <new>

#include "cdrivercommands.h"
#include "os_cosfilelib.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_costime.h"

namespace {

constexpr char DEVICE_CONTROL[] = "DeviceControl";
// Expected in the first four bytes of every status block, read big-endian.
constexpr uint32_t STATUS_SIGNATURE = 0x53545300;
// A command with this bit set takes its data phase in from the device; any other command sends its
// data out.
constexpr uint32_t COMMAND_READS = 0x8000;
// A scanner's answer is not allowed to hold the installer for longer.
constexpr int32_t STATUS_TIMEOUT_MAXMS = 24 * 60 * 60 * 1000;
constexpr int32_t STATUS_POLL_MS = 10;

// Adapts OsSleep to the sleep type and is used when no sleep has been set.
void SleepBetweenPolls(int32_t a_lMilliseconds)
{
    OsSleep(a_lMilliseconds);
}

} // namespace

// Bytes 0 to 2 hold 'C', 'M' and 'D', and byte 3 stays zero. Sequence and length follow big-endian
// in bytes 4 to 11, the command in bytes 12 and 13, and P1 to P4 in bytes 14 to 17; the memset
// zeroes the rest. Sequence 1 gives bytes 4 to 7 of 00 00 00 01.
void DeviceCommandBlockBuild(DeviceCommandBlock *a_pdevicecommandblock, uint32_t a_u32Sequence, uint32_t a_u32Length,
                             uint16_t a_u16Command, uint8_t a_u8P1, uint8_t a_u8P2, uint8_t a_u8P3, uint8_t a_u8P4)
{
    uint8_t *pu8 = a_pdevicecommandblock->au8Bytes;
    memset(pu8, 0, sizeof(a_pdevicecommandblock->au8Bytes));
    pu8[0] = 'C';
    pu8[1] = 'M';
    pu8[2] = 'D';
    // Each round writes one byte of both fields, highest byte first.
    for (int lShift = 24, lAt = 4; lShift >= 0; lShift -= 8, ++lAt) {
        pu8[lAt] = static_cast<uint8_t>(a_u32Sequence >> lShift);
        pu8[lAt + 4] = static_cast<uint8_t>(a_u32Length >> lShift);
    }
    pu8[12] = static_cast<uint8_t>(a_u16Command >> 8);
    pu8[13] = static_cast<uint8_t>(a_u16Command);
    pu8[14] = a_u8P1;
    pu8[15] = a_u8P2;
    pu8[16] = a_u8P3;
    pu8[17] = a_u8P4;
}

uint32_t DeviceReadBe32(const uint8_t *a_pu8Bytes)
{
    // Bytes 12 34 56 78 give 0x12345678.
    return (static_cast<uint32_t>(a_pu8Bytes[0]) << 24) | (static_cast<uint32_t>(a_pu8Bytes[1]) << 16) |
           (static_cast<uint32_t>(a_pu8Bytes[2]) << 8) | a_pu8Bytes[3];
}

uint32_t DeviceReadLe32(const uint8_t *a_pu8Bytes)
{
    // Bytes 12 34 56 78 give 0x78563412.
    return (static_cast<uint32_t>(a_pu8Bytes[3]) << 24) | (static_cast<uint32_t>(a_pu8Bytes[2]) << 16) |
           (static_cast<uint32_t>(a_pu8Bytes[1]) << 8) | a_pu8Bytes[0];
}

uint16_t DeviceReadLe16(const uint8_t *a_pu8Bytes)
{
    return static_cast<uint16_t>(a_pu8Bytes[0] | (a_pu8Bytes[1] << 8));
}

// Holds the state that every command shares; the constructor value-initialises it, so the
// sequence, time-out and hooks start at zero or null.
class CDeviceCommandsImpl {
public:
    int32_t SendCommand(uint16_t a_u16Command, void *a_pvData, uint32_t a_u32Length, uint8_t a_u8P1, uint8_t a_u8P2,
                        uint8_t a_u8P3, uint8_t a_u8P4);
    int32_t Unlock();
    uint32_t Control(uint32_t a_u32Operation, void *a_pvBuffer, uint32_t a_u32Length);
    uint32_t ReadStatus(DeviceStatusBlock *a_pdevicestatusblock);

    OsFileLibrary m_osfilelibrary;
    OsDeviceControl m_pfnDeviceControl;
    char m_szPath[FLASHTENDER_PATHSIZE];
    // Incremented before each command is built, so the first block carries 1.
    uint32_t m_u32Sequence;
    // In milliseconds; while it is 0 or less, ReadStatus never retries.
    int32_t m_lStatusTimeout;
    // When null, ReadStatus uses OsTimeSeconds and SleepBetweenPolls.
    OsDeviceClock m_pfnClock;
    OsDeviceSleep m_pfnSleep;
};

// The transferred count is discarded, so callers see only the entry point's result, where 0 means
// success.
uint32_t CDeviceCommandsImpl::Control(uint32_t a_u32Operation, void *a_pvBuffer, uint32_t a_u32Length)
{
    uint32_t u32Transferred = 0;
    return m_pfnDeviceControl(a_u32Operation, 0, 0, a_pvBuffer, a_u32Length, &u32Transferred);
}

// Returns 1 when the entry point reports a failure, after logging it.
int32_t CDeviceCommandsImpl::Unlock()
{
    uint8_t au8Zero[4] = {};
    uint32_t u32Result = Control(OS_USBIOCTL_UNLOCKSCANNER, au8Zero, sizeof(au8Zero));
    if (u32Result != 0) {
        OS_LOG(OS_LOGLEVEL_ERROR, "Unlock scanner failed [%d]", static_cast<int>(u32Result));
        return 1;
    }
    return 0;
}

// The status read, repeated while it times out and the deadline, fixed at
// the first time-out, lies ahead.
uint32_t CDeviceCommandsImpl::ReadStatus(DeviceStatusBlock *a_pdevicestatusblock)
{
    memset(a_pdevicestatusblock, 0, sizeof(*a_pdevicestatusblock));
    uint32_t u32Result = Control(OS_USBIOCTL_BULKIN, a_pdevicestatusblock->au8Bytes, sizeof(*a_pdevicestatusblock));
    // Retries only when the read answered a time-out and a time-out is configured; any other
    // result, success included, returns at once.
    if (u32Result != DEVICE_RESULT_TIMEOUT || m_lStatusTimeout <= 0) {
        return u32Result;
    }
    OsDeviceClock pfnClock = m_pfnClock != nullptr ? m_pfnClock : OsTimeSeconds;
    OsDeviceSleep pfnSleep = m_pfnSleep != nullptr ? m_pfnSleep : SleepBetweenPolls;
    // Milliseconds are cut to whole seconds: 2500 ms gives now plus 2, and anything under 1000 ms
    // gives a deadline of now, so the loop does not run.
    int64_t s64Deadline = pfnClock() + m_lStatusTimeout / 1000;
    while (u32Result == DEVICE_RESULT_TIMEOUT && pfnClock() < s64Deadline) {
        OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "USB timeout %d...", static_cast<int>(u32Result));
        // A library that answers a time-out at once must not spin a core.
        pfnSleep(STATUS_POLL_MS);
        // Cleared before each attempt, so bytes from a failed read do not survive.
        memset(a_pdevicestatusblock, 0, sizeof(*a_pdevicestatusblock));
        u32Result = Control(OS_USBIOCTL_BULKIN, a_pdevicestatusblock->au8Bytes, sizeof(*a_pdevicestatusblock));
    }
    return u32Result;
}

// Returns 0 or 1. After the lock succeeds, every path unlocks before returning, whether or not the
// data and status phases succeed.
int32_t CDeviceCommandsImpl::SendCommand(uint16_t a_u16Command, void *a_pvData, uint32_t a_u32Length, uint8_t a_u8P1,
                                         uint8_t a_u8P2, uint8_t a_u8P3, uint8_t a_u8P4)
{
    uint8_t au8Zero[4] = {};
    uint32_t u32Result = Control(OS_USBIOCTL_LOCKSCANNER, au8Zero, sizeof(au8Zero));
    if (u32Result != 0) {
        OS_LOG(OS_LOGLEVEL_ERROR, "Lock scanner failed [%d]", static_cast<int>(u32Result));
        OS_LOG(OS_LOGLEVEL_ERROR, "Aborting SendCommand[%d], unable to lock scanner", a_u16Command);
        return 1;
    }
    DeviceCommandBlock devicecommandblock;
    DeviceCommandBlockBuild(&devicecommandblock, ++m_u32Sequence, a_u32Length, a_u16Command, a_u8P1, a_u8P2, a_u8P3,
                            a_u8P4);
    if (Control(OS_USBIOCTL_BULKOUT, devicecommandblock.au8Bytes, sizeof(devicecommandblock)) != 0) {
        Unlock();
        OS_LOG(OS_LOGLEVEL_ERROR, "SendCommand[%d] failed", a_u16Command);
        return 1;
    }
    // A length of 0 skips the data phase, so a_pvData may then be null.
    if (a_u32Length != 0) {
        uint32_t u32Operation = (a_u16Command & COMMAND_READS) != 0 ? OS_USBIOCTL_BULKIN : OS_USBIOCTL_BULKOUT;
        if (Control(u32Operation, a_pvData, a_u32Length) != 0) {
            Unlock();
            OS_LOG(OS_LOGLEVEL_ERROR, "SendCommand[%d] failed in data phase", a_u16Command);
            return 1;
        }
    }
    DeviceStatusBlock devicestatusblock;
    if (ReadStatus(&devicestatusblock) != 0) {
        Unlock();
        OS_LOG(OS_LOGLEVEL_ERROR, "Failed read status from scanner");
        return 1;
    }
    uint32_t u32Signature = DeviceReadBe32(devicestatusblock.au8Bytes);
    if (u32Signature != STATUS_SIGNATURE) {
        Unlock();
        OS_LOG(OS_LOGLEVEL_ERROR, "Incorrect status signature [%d]", static_cast<int>(u32Signature));
        return 1;
    }
    // Any non-zero status other than DEVICE_STATUS_FAILED is only logged, and the command still
    // counts as successful.
    uint8_t u8Status = devicestatusblock.au8Bytes[8];
    if (u8Status != 0) {
        OS_LOG(OS_LOGLEVEL_ERROR, "Scanner reported status of [%d]", u8Status);
        if (u8Status == DEVICE_STATUS_FAILED) {
            Unlock();
            OS_LOG(OS_LOGLEVEL_ERROR, "Scanner command [0x%X] failed with status of [%d]", a_u16Command, u8Status);
            return 1;
        }
    }
    Unlock();
    return 0;
}

// With nothrow a failed allocation leaves the pointer null: every method returning a status then
// gives 1, and SetClock does nothing.
CDeviceCommands::CDeviceCommands() : m_pdevicecommandsimpl(new (std::nothrow) CDeviceCommandsImpl{})
{
    if (m_pdevicecommandsimpl != nullptr) {
        OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "mem>>> addr:%p  size:%7d  new %s", static_cast<void *>(m_pdevicecommandsimpl),
                     static_cast<int>(sizeof(CDeviceCommandsImpl)), "CDeviceCommandsImpl");
    }
}

CDeviceCommands::~CDeviceCommands()
{
    CDeviceCommandsImpl *pimpl = m_pdevicecommandsimpl;
    if (pimpl == nullptr) {
        return;
    }
    OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "mem>>> addr:%p delete-object", static_cast<void *>(pimpl));
    // The entry point is cleared before its library is released.
    pimpl->m_pfnDeviceControl = nullptr;
    OsFileSharedLibraryFree(&pimpl->m_osfilelibrary);
    delete pimpl;
}

int32_t CDeviceCommands::Init(const char *a_szCompany, const char *a_szModel, uint8_t a_blOem)
{
    CDeviceCommandsImpl *pimpl = m_pdevicecommandsimpl;
    if (pimpl == nullptr) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "m_pdevicecommandsimpl is null...");
        return 1;
    }
    OS_LOG_DEBUG(OS_LOGLEVEL_USBIO, ">>> CDeviceManagerCommandsImpl::Init()");
    // The library file and the exported symbol are fixed, and the loaded library's path is written
    // into m_szPath.
    void *pvEntry = ScannerLibraryLoad(a_szCompany, a_szModel, a_blOem, "device.dll", DEVICE_CONTROL,
                                       &pimpl->m_osfilelibrary, pimpl->m_szPath, sizeof(pimpl->m_szPath), __FILE__,
                                       __LINE__);
    if (pvEntry == nullptr) {
        return 1;
    }
    pimpl->m_pfnDeviceControl = reinterpret_cast<OsDeviceControl>(pvEntry);
    return 0;
}

// Lets the caller supply the entry point without loading any library.
int32_t CDeviceCommands::InitEntryPoint(OsDeviceControl a_pfnDeviceControl)
{
    if (m_pdevicecommandsimpl == nullptr || a_pfnDeviceControl == nullptr) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "m_pdevicecommandsimpl or the entry point is null...");
        return 1;
    }
    m_pdevicecommandsimpl->m_pfnDeviceControl = a_pfnDeviceControl;
    return 0;
}

// Passing null restores the defaults that ReadStatus falls back to.
void CDeviceCommands::SetClock(OsDeviceClock a_pfnClock, OsDeviceSleep a_pfnSleep)
{
    if (m_pdevicecommandsimpl != nullptr) {
        m_pdevicecommandsimpl->m_pfnClock = a_pfnClock;
        m_pdevicecommandsimpl->m_pfnSleep = a_pfnSleep;
    }
}

// The time-out is capped at one day: 90,000,000 ms gives 86,400,000.
int32_t DeviceStatusTimeout(uint32_t a_u32Answer)
{
    int32_t lTimeout = static_cast<int32_t>(a_u32Answer);
    if (lTimeout > STATUS_TIMEOUT_MAXMS) {
        OS_LOG(OS_LOGLEVEL_ERROR, "Scanner status time-out of %d ms cut to %d ms...", lTimeout, STATUS_TIMEOUT_MAXMS);
        return STATUS_TIMEOUT_MAXMS;
    }
    return lTimeout;
}

// Sends a begin command carrying the size big-endian in P1 to P4, then the data in chunks, then an
// end command. The begin answer's first four bytes give the status time-out and the next four the
// largest transfer.
int32_t CDeviceCommands::Download(const void *a_pvBuffer, uint32_t a_u32Size)
{
    CDeviceCommandsImpl *pimpl = m_pdevicecommandsimpl;
    if (pimpl == nullptr || pimpl->m_pfnDeviceControl == nullptr || (a_pvBuffer == nullptr && a_u32Size != 0)) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "m_pdevicecommandsimpl, its entry point or the buffer is null...");
        return 1;
    }
    uint8_t au8Answer[8] = {};
    if (pimpl->SendCommand(DEVICE_CMD_DOWNLOADBEGIN, au8Answer, sizeof(au8Answer),
                           static_cast<uint8_t>(a_u32Size >> 24), static_cast<uint8_t>(a_u32Size >> 16),
                           static_cast<uint8_t>(a_u32Size >> 8), static_cast<uint8_t>(a_u32Size)) != 0) {
        return 1;
    }
    uint32_t u32MaxTransfer = DeviceReadBe32(au8Answer + 4);
    uint8_t au8BlockingFactor[8] = {};
    uint32_t u32BlockingFactor = 0;
    // On failure the blocking factor stays 0, so the chunk size is 0 and any non-empty download
    // fails; an empty download still sends begin and end.
    if (pimpl->Control(OS_USBIOCTL_GETCHUNKSIZEBULKOUT, au8BlockingFactor, sizeof(au8BlockingFactor)) != 0) {
        OS_LOG(OS_LOGLEVEL_ERROR, "Failed to get blocking factor from scanner");
    } else {
        u32BlockingFactor = DeviceReadLe32(au8BlockingFactor);
    }
    // Set only after the begin command, so that command's own status read uses the earlier
    // time-out.
    pimpl->m_lStatusTimeout = DeviceStatusTimeout(DeviceReadBe32(au8Answer));
    // The chunk is the smaller of the two: a largest transfer of 4096 and a factor of 512 give
    // 512, so 1300 bytes go as 512, 512 and 276.
    uint32_t u32Chunk = u32MaxTransfer < u32BlockingFactor ? u32MaxTransfer : u32BlockingFactor;
    const uint8_t *pu8Data = static_cast<const uint8_t *>(a_pvBuffer);
    for (uint32_t u32Sent = 0; u32Sent < a_u32Size;) {
        uint32_t u32Length = a_u32Size - u32Sent < u32Chunk ? a_u32Size - u32Sent : u32Chunk;
        // A chunk size of 0 would never advance.
        if (u32Length == 0) {
            OS_LOG(OS_LOGLEVEL_ERROR, "Chunk size is 0 with %u bytes left, the download fails...",
                   a_u32Size - u32Sent);
        }
        if (u32Length == 0 || pimpl->SendCommand(DEVICE_CMD_DOWNLOADCHUNK, const_cast<uint8_t *>(pu8Data + u32Sent),
                                                 u32Length, 0, 0, 0, 0) != 0) {
            // The end command is sent even after a failure, but its result is ignored and the
            // download returns 1.
            pimpl->SendCommand(DEVICE_CMD_DOWNLOADEND, nullptr, 0, 0, 0, 0, 0);
            return 1;
        }
        u32Sent += u32Length;
    }
    // On success the end command's result is the download's result.
    return pimpl->SendCommand(DEVICE_CMD_DOWNLOADEND, nullptr, 0, 0, 0, 0, 0);
}

// Asks for the log size with P1 set to 4, reads that many bytes, then sends the end command. On
// success the caller takes over the buffer, which came from OsMemAlloc with OS_LOGFLAG_VIRTUAL; on
// failure the outputs are left untouched.
int32_t CDeviceCommands::GetLog(uint8_t **a_ppu8Log, uint32_t *a_pu32Size)
{
    CDeviceCommandsImpl *pimpl = m_pdevicecommandsimpl;
    if (pimpl == nullptr || pimpl->m_pfnDeviceControl == nullptr || a_ppu8Log == nullptr || a_pu32Size == nullptr) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "m_pdevicecommandsimpl, its entry point or an argument is null...");
        return 1;
    }
    uint8_t au8Size[4] = {};
    if (pimpl->SendCommand(DEVICE_CMD_LOGSIZE, au8Size, sizeof(au8Size), 4, 0, 0, 0) != 0) {
        return 1;
    }
    uint32_t u32Size = DeviceReadBe32(au8Size);
    if (u32Size > DEVICE_LOG_MAXSIZE) {
        OS_LOG(OS_LOGLEVEL_ERROR, "Scanner log of %u bytes is larger than %u, not read...", u32Size,
               DEVICE_LOG_MAXSIZE);
        return 1;
    }
    // Two bytes more keep an empty or odd-sized log terminated as UTF-16.
    auto pu8Log = static_cast<uint8_t *>(OsMemAlloc(u32Size + 2, __FILE__, __LINE__, OS_LOGFLAG_VIRTUAL));
    if (pu8Log == nullptr) {
        OS_LOG(OS_LOGLEVEL_ERROR, "OsMemAlloc failed...");
        return 1;
    }
    // The end command is sent only if the read succeeded.
    if (pimpl->SendCommand(DEVICE_CMD_LOGREAD, pu8Log, u32Size, 0, 0, 0, 0) != 0 ||
        pimpl->SendCommand(DEVICE_CMD_LOGEND, nullptr, 0, 0, 0, 0, 0) != 0) {
        OsMemFree(pu8Log, __FILE__, __LINE__, OS_LOGFLAG_VIRTUAL);
        return 1;
    }
    *a_ppu8Log = pu8Log;
    *a_pu32Size = u32Size;
    return 0;
}

// Sends a query with 0x11 in P2 and sends the reboot command only if the little-endian answer is
// at least that same 0x11.
int32_t CDeviceCommands::Reboot()
{
    CDeviceCommandsImpl *pimpl = m_pdevicecommandsimpl;
    if (pimpl == nullptr || pimpl->m_pfnDeviceControl == nullptr) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "m_pdevicecommandsimpl or its entry point is null...");
        return 1;
    }
    uint8_t au8Answer[2] = {};
    if (pimpl->SendCommand(DEVICE_CMD_REBOOTQUERY, au8Answer, sizeof(au8Answer), 0, 0x11, 0, 0) != 0) {
        return 1;
    }
    uint16_t u16Answer = DeviceReadLe16(au8Answer);
    if (u16Answer < 0x11) {
        OS_LOG(OS_LOGLEVEL_ERROR, "Scanner answered %u to the restart query, no restart is sent...", u16Answer);
        return 1;
    }
    return pimpl->SendCommand(DEVICE_CMD_REBOOT, nullptr, 0, 0, 0, 0, 0);
}
