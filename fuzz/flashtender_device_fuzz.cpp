// The installer's scanner commands against a scanner whose every answer
// comes from the input: result codes, status blocks, the download answer,
// the blocking factor, the log size and bytes, the restart answer and the
// clock's steps. Each call takes input, and a call without input fails, so
// that no time-out can loop for ever. The protocol must hold (a command
// block, a data phase of its length and direction, a status read), every
// buffer must be as long as it is said to be, and the package must go out
// in order.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "cdevicecommands.h"
#include "fuzz_services.h"
#include "os_cosmem.h"

namespace {

void Check(bool a_bl)
{
    if (!a_bl) {
        abort();
    }
}

// The package byte depends only on its offset, so the scanner checks each chunk without keeping a
// copy. For example, offset 0 gives 3, offset 1 gives 10, and offset 37 gives 262, stored as 6.
uint8_t PackageByte(uint32_t a_u32At)
{
    return static_cast<uint8_t>(a_u32At * 7 + 3);
}

// These are the three steps of one command. The data step is skipped when the command block
// announces length 0.
enum EPHASE { PHASE_COMMAND, PHASE_DATA, PHASE_STATUS };

struct FuzzScanner {
    // This is input not yet consumed; every answer of the scanner and every clock step takes from
    // it.
    const uint8_t *pu8Data;
    size_t sizetLeft;
    // This is the value FuzzClock returns; each run starts it at 1000.
    int64_t s64Now;
    EPHASE ephase;
    // The sequence number of the last command block. The first block of a run must carry 1, and
    // every later block one more, failed ones included.
    uint32_t u32Sequence;
    // The data length and the command code come from the last command block that succeeded.
    uint32_t u32Length;
    uint16_t u16Command;
    // The count of package bytes received so far; RunDownload sets it to 0 before a download.
    uint32_t u32PackageAt;

    // Consumes one input byte. It returns false, leaving the byte untouched, once the input is
    // used up.
    bool Take(uint8_t *a_pu8Byte)
    {
        if (sizetLeft == 0) {
            return false;
        }
        *a_pu8Byte = *pu8Data++;
        --sizetLeft;
        return true;
    }
    // Input bytes, then zeros once it is used up.
    void Fill(uint8_t *a_pu8Buffer, uint32_t a_u32Length)
    {
        // With 8 bytes asked and 3 left, 3 are copied, 5 are zeroed, and the input is then empty.
        size_t sizetTake = a_u32Length < sizetLeft ? a_u32Length : sizetLeft;
        memcpy(a_pu8Buffer, pu8Data, sizetTake);
        memset(a_pu8Buffer + sizetTake, 0, a_u32Length - sizetTake);
        pu8Data += sizetTake;
        sizetLeft -= sizetTake;
    }
    // Below 0xC0 is success (0), 0xC0 to 0xDF is a time-out, and from 0xE0 the low five bits are
    // the code. For example, 0xE5 gives 5 and 0xE0 gives success.
    uint32_t Result(uint8_t a_u8Byte) const
    {
        if (a_u8Byte < 0xC0) {
            return 0;
        }
        return a_u8Byte < 0xE0 ? DEVICE_RESULT_TIMEOUT : a_u8Byte & 0x1F;
    }
    // A mode byte below 0x80 builds a well-formed block with status byte 8 in 0..7. A higher mode
    // byte, or no byte at all, fills the whole block with raw input.
    void Status(uint8_t *a_pu8Buffer)
    {
        uint8_t u8Mode = 0;
        if (!Take(&u8Mode) || u8Mode >= 0x80) {
            Fill(a_pu8Buffer, sizeof(DeviceStatusBlock));
            return;
        }
        // Copying four bytes also writes the terminator after the signature.
        memset(a_pu8Buffer, 0, sizeof(DeviceStatusBlock));
        memcpy(a_pu8Buffer, "STS", 4);
        a_pu8Buffer[8] = u8Mode % 8;
    }
    void CommandBlock(const uint8_t *a_pu8Buffer, uint32_t a_u32Length, uint32_t a_u32Result);
    void DataPhase(uint32_t a_u32Operation, uint8_t *a_pu8Buffer, uint32_t a_u32Length, uint32_t a_u32Result);
    uint32_t Call(uint32_t a_u32Operation, uint8_t *a_pu8Buffer, uint32_t a_u32Length);
};

FuzzScanner s_fuzzscanner;

// Any command block must arrive between commands, carry the signature with bytes 18 and 19 zero,
// and bear the next sequence number. A failed send leaves the phase at command.
void FuzzScanner::CommandBlock(const uint8_t *a_pu8Buffer, uint32_t a_u32Length, uint32_t a_u32Result)
{
    Check(ephase == PHASE_COMMAND && a_u32Length == sizeof(DeviceCommandBlock));
    Check(memcmp(a_pu8Buffer, "CMD", 4) == 0 && a_pu8Buffer[18] == 0 && a_pu8Buffer[19] == 0);
    Check(DeviceReadBe32(a_pu8Buffer + 4) == ++u32Sequence);
    if (a_u32Result != 0) {
        return;
    }
    // Length and command are read big-endian. A zero length goes straight to the status read.
    u32Length = DeviceReadBe32(a_pu8Buffer + 8);
    u16Command = static_cast<uint16_t>((a_pu8Buffer[12] << 8) | a_pu8Buffer[13]);
    ephase = u32Length != 0 ? PHASE_DATA : PHASE_STATUS;
}

void FuzzScanner::DataPhase(uint32_t a_u32Operation, uint8_t *a_pu8Buffer, uint32_t a_u32Length,
                            uint32_t a_u32Result)
{
    Check(a_u32Length == u32Length);
    // Bit 15 of the command sets the direction: set means the data comes in from the scanner,
    // clear means it goes out.
    Check(a_u32Operation == ((u16Command & 0x8000) != 0 ? OS_USBIOCTL_BULKIN : OS_USBIOCTL_BULKOUT));
    if (a_u32Operation == OS_USBIOCTL_BULKIN) {
        Fill(a_pu8Buffer, a_u32Length);
    } else if (u16Command == DEVICE_CMD_DOWNLOADCHUNK) {
        for (uint32_t u32At = 0; u32At < a_u32Length; ++u32At) {
            Check(a_pu8Buffer[u32At] == PackageByte(u32PackageAt + u32At));
        }
        u32PackageAt += a_u32Length;
    }
    // A failed data step returns to the command phase, so the next call must be a new command
    // block.
    ephase = a_u32Result == 0 ? PHASE_STATUS : PHASE_COMMAND;
}

uint32_t FuzzScanner::Call(uint32_t a_u32Operation, uint8_t *a_pu8Buffer, uint32_t a_u32Length)
{
    uint8_t u8Result = 0;
    // Every call first takes a result byte. With no input it fails and resets the phase, so any
    // retry loop in the commands ends once the input is spent.
    if (!Take(&u8Result)) {
        ephase = PHASE_COMMAND;
        return 1;
    }
    uint32_t u32Result = Result(u8Result);
    switch (a_u32Operation) {
    // Lock and unlock pass a four-byte zero value. An unlock also ends any command in progress.
    case OS_USBIOCTL_LOCKSCANNER:
    case OS_USBIOCTL_UNLOCKSCANNER:
        Check(a_u32Length == 4 && DeviceReadLe32(a_pu8Buffer) == 0);
        if (a_u32Operation == OS_USBIOCTL_UNLOCKSCANNER) {
            ephase = PHASE_COMMAND;
        }
        return u32Result;
    // The chunk-size query is allowed only between commands; its eight bytes come from input.
    case OS_USBIOCTL_GETCHUNKSIZEBULKOUT:
        Check(ephase == PHASE_COMMAND && a_u32Length == 8);
        Fill(a_pu8Buffer, a_u32Length);
        return u32Result;
    case OS_USBIOCTL_BULKOUT:
        if (ephase == PHASE_COMMAND) {
            CommandBlock(a_pu8Buffer, a_u32Length, u32Result);
        } else {
            Check(ephase == PHASE_DATA);
            DataPhase(a_u32Operation, a_pu8Buffer, a_u32Length, u32Result);
        }
        return u32Result;
    case OS_USBIOCTL_BULKIN:
        if (ephase == PHASE_DATA) {
            DataPhase(a_u32Operation, a_pu8Buffer, a_u32Length, u32Result);
            return u32Result;
        }
        Check(ephase == PHASE_STATUS && a_u32Length == sizeof(DeviceStatusBlock));
        Status(a_pu8Buffer);
        return u32Result;
    default:
        abort();
    }
}

// This is the device entry point given to CDeviceCommands. Both reserved arguments must be zero,
// and a length needs a buffer.
uint32_t FuzzDeviceControl(uint32_t a_u32Operation, uint32_t a_u32Zero1, uint32_t a_u32Zero2, void *a_pvBuffer,
                           uint32_t a_u32Length, uint32_t *a_pu32Transferred)
{
    Check(a_u32Zero1 == 0 && a_u32Zero2 == 0 && a_pu32Transferred != nullptr);
    Check(a_pvBuffer != nullptr || a_u32Length == 0);
    return s_fuzzscanner.Call(a_u32Operation, static_cast<uint8_t *>(a_pvBuffer), a_u32Length);
}

// Each reading moves on by an input byte; without input, far enough to
// pass any deadline.
int64_t FuzzClock()
{
    uint8_t u8Step = 0;
    // For example, a step byte of 200 moves the clock from 1000 to 1200; with no input left, each
    // reading adds 2^32.
    s_fuzzscanner.s64Now += s_fuzzscanner.Take(&u8Step) ? u8Step : int64_t{1} << 32;
    return s_fuzzscanner.s64Now;
}

// A failed GetLog must leave the pointer null. A successful one must stay within
// DEVICE_LOG_MAXSIZE, be followed by two zero bytes, and be freed with OsMemFree.
void RunGetLog(CDeviceCommands *a_pdevicecommands)
{
    uint8_t *pu8Log = nullptr;
    uint32_t u32Size = 0;
    if (a_pdevicecommands->GetLog(&pu8Log, &u32Size) != 0) {
        Check(pu8Log == nullptr);
        return;
    }
    Check(pu8Log != nullptr && u32Size <= DEVICE_LOG_MAXSIZE);
    Check(pu8Log[u32Size] == 0 && pu8Log[u32Size + 1] == 0);
    OsMemFree(pu8Log, __FILE__, __LINE__, OS_LOGFLAG_VIRTUAL);
}

// The package size is the input's first byte, so 0 to 255 bytes.
void RunDownload(CDeviceCommands *a_pdevicecommands, uint32_t a_u32Size)
{
    std::vector<uint8_t> vecPackage(a_u32Size);
    for (uint32_t u32At = 0; u32At < a_u32Size; ++u32At) {
        vecPackage[u32At] = PackageByte(u32At);
    }
    s_fuzzscanner.u32PackageAt = 0;
    int32_t lResult = a_pdevicecommands->Download(vecPackage.data(), a_u32Size);
    Check(lResult == 0 || lResult == 1);
    Check(s_fuzzscanner.u32PackageAt <= a_u32Size);
    // A download reported as successful must have delivered every byte; DataPhase has already
    // checked their order.
    Check(lResult != 0 || s_fuzzscanner.u32PackageAt == a_u32Size);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    FuzzServicesStart();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *a_pu8Data, size_t a_sizetData)
{
    // Inputs longer than 64 KiB are skipped. The first byte is the package size and the rest feeds
    // the scanner and the clock.
    if (a_sizetData < 1 || a_sizetData > 65536) {
        return 0;
    }
    s_fuzzscanner = {a_pu8Data + 1, a_sizetData - 1, 1000, PHASE_COMMAND, 0, 0, 0, 0};
    CDeviceCommands devicecommands;
    Check(devicecommands.InitEntryPoint(FuzzDeviceControl) == 0);
    devicecommands.SetClock(FuzzClock);
    RunGetLog(&devicecommands);
    RunDownload(&devicecommands, a_pu8Data[0]);
    int32_t lReboot = devicecommands.Reboot();
    Check(lReboot == 0 || lReboot == 1);
    // A successful reboot must leave the reboot command as the last command block that succeeded.
    Check(lReboot != 0 || s_fuzzscanner.u16Command == DEVICE_CMD_REBOOT);
    return 0;
}
