// The scanner's own lock: a scanner with lock pipes is asked for the lock
// with a "resourcelock" task and given it back with "resourceunlock". Its
// answer grants a lock id, may name the ports of its other network pipes
// and a read time-out, or refuses. COsUsbImpl's ScannerLock and
// ScannerUnlock run the exchange inside the device lock; the reader of the
// answer stands alone so that it can be checked on any text.
#pragma once

#include <cstddef>
#include <cstdint>

#include "os_types.h"
#include "usb/session/os_cosusbimplpod.h"

// The slots of the session's port table.
enum EOSUSBPORT : int32_t {
    OS_USBPORT_LOCKIN = 0,
    OS_USBPORT_LOCKOUT = 1,
    OS_USBPORT_CONTROL = 2,
    OS_USBPORT_BULKIN = 3,
    OS_USBPORT_BULKOUT = 4,
    OS_USBPORT_IMAGEFRONT = 5,
    OS_USBPORT_IMAGEREAR = 6,
    OS_USBPORT_MGRIN = 7,
    OS_USBPORT_MGROUT = 8,
    OS_USBPORT_BULKINTERRUPT = 9,
    OS_USBPORT_INTERRUPT = 10,
    OS_USBPORT_BULKOUTINTERRUPT = 11,
};
static_assert(OS_USBPORT_BULKOUTINTERRUPT + 1 == OS_USBPORT_COUNT, "one slot per port");

// The pipe a port slot serves; the slot of a pipe, -1 for none.
int32_t OsUsbPortPipe(int32_t a_eosusbport);
int32_t OsUsbPipePort(int32_t a_eosusbpipe);

// The answer as read. Values that are missing or do not fit their field
// read as empty text or 0.
struct OsUsbLockReply {
    char szStatus[32];
    char szWakingCount[16];
    char szWakingMax[16];
    // Within int32, so that the scanner's numbers cannot overflow a sum.
    int64_t s64WakingCount;
    int64_t s64WakingMax;
    // The ids, only when the answer has "<vid>".
    bool blIds;
    uint16_t u16Vid;
    uint16_t u16Pid;
    int32_t lLockId;
    // "<reportinquiry>" present: the rest below is set.
    bool blInquiry;
    // The ports the answer names, each as digits 1 to 65535 or else 0; the
    // lock pipes' and bulk-out interrupt's stay 0.
    int32_t alPort[OS_USBPORT_COUNT];
    // Milliseconds, clamped to int32; the session bounds it further.
    int32_t lReadTimeout;
    // Pipe numbers in the order the answer names them, then 0.
    int32_t aeosusbpipeOrder[OS_USBSOCKET_PIPES];
};

// Reads a terminated answer.
void OsUsbLockReplyRead(const char *a_szAnswer, OsUsbLockReply *a_posusblockreply);

// Lock answers are received into this much, unlock answers into the half.
constexpr uint32_t OS_USBLOCKREPLY_SIZE = 1024;
