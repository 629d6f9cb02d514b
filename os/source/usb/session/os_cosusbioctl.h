// The device operations a session's Ioctl takes, in families of six for
// the pipes 1 to 6 (bulk in, bulk out, control, image front, image rear,
// interrupt), and their trace names.
#pragma once

#include <cstdint>

enum EOSUSBIOCTL : int32_t {
    OS_USBIOCTL_UNDEFINED = 0,
    OS_USBIOCTL_BULKIN = 1,
    OS_USBIOCTL_BULKOUT = 2,
    OS_USBIOCTL_CONTROL = 3,
    OS_USBIOCTL_IMAGEFRONT = 4,
    OS_USBIOCTL_IMAGEREAR = 5,
    OS_USBIOCTL_INTERRUPT = 6,
    OS_USBIOCTL_CANCELIOBULKIN = 7,
    OS_USBIOCTL_CANCELIOBULKOUT = 8,
    OS_USBIOCTL_CANCELIOCONTROL = 9,
    OS_USBIOCTL_CANCELIOIMAGEFRONT = 10,
    OS_USBIOCTL_CANCELIOIMAGEREAR = 11,
    OS_USBIOCTL_CANCELIOINTERRUPT = 12,
    OS_USBIOCTL_TIMEOUTBULKIN = 13,
    OS_USBIOCTL_TIMEOUTBULKOUT = 14,
    OS_USBIOCTL_TIMEOUTCONTROL = 15,
    OS_USBIOCTL_TIMEOUTIMAGEFRONT = 16,
    OS_USBIOCTL_TIMEOUTIMAGEREAR = 17,
    OS_USBIOCTL_TIMEOUTINTERRUPT = 18,
    OS_USBIOCTL_RESETALL = 19,
    OS_USBIOCTL_SCSIIN = 20,
    OS_USBIOCTL_SCSIOUT = 21,
    OS_USBIOCTL_RETRYBULKIN = 22,
    OS_USBIOCTL_RETRYBULKOUT = 23,
    OS_USBIOCTL_RETRYCONTROL = 24,
    OS_USBIOCTL_RETRYIMAGEFRONT = 25,
    OS_USBIOCTL_RETRYIMAGEREAR = 26,
    OS_USBIOCTL_RETRYINTERRUPT = 27,
    OS_USBIOCTL_GETCHUNKSIZEBULKIN = 28,
    OS_USBIOCTL_GETCHUNKSIZEBULKOUT = 29,
    OS_USBIOCTL_GETCHUNKSIZECONTROL = 30,
    OS_USBIOCTL_GETCHUNKSIZEIMAGEFRONT = 31,
    OS_USBIOCTL_GETCHUNKSIZEIMAGEREAR = 32,
    OS_USBIOCTL_GETCHUNKSIZEINTERRUPT = 33,
    OS_USBIOCTL_SCANBEGIN = 34,
    OS_USBIOCTL_LOCKSCANNER = 35,
    OS_USBIOCTL_UNLOCKSCANNER = 36,
    OS_USBIOCTL_DEVICEINFO = 39,
    OS_USBIOCTL_SETMINIMUMDATAXFER = 40,
    OS_USBIOCTL_BULKINVARIABLE = 41,
    OS_USBIOCTL_IMAGEFRONTVARIABLE = 42,
    OS_USBIOCTL_IMAGEREARVARIABLE = 43,
    OS_USBIOCTL_LOCKIN = 44,
    OS_USBIOCTL_LOCKOUT = 45,
    OS_USBIOCTL_MGRIN = 46,
    OS_USBIOCTL_MGROUT = 47,
    OS_USBIOCTL_CANCELIOLOCKIN = 48,
    OS_USBIOCTL_CANCELIOLOCKOUT = 49,
    OS_USBIOCTL_CANCELIOMGRIN = 50,
    OS_USBIOCTL_CANCELIOMGROUT = 51,
    OS_USBIOCTL_BULKOUTINTERRUPT = 52,
    OS_USBIOCTL_CANCELIOBULKOUTINTERRUPT = 53,
    OS_USBIOCTL_LAST = 54,
};

// The trace name of an operation; "???" for 35 to 38 and any value
// outside the table.
const char *OsUsbIoctlName(int32_t a_eosusbioctl);

// The pipe an operation addresses, 0 for the operations every session
// refuses (0, 35 to 38, 53 and any value outside the table).
int32_t OsUsbIoctlPipe(int32_t a_eosusbioctl);

// The free system page-table entries that cap the USB chunk size. Linux
// has no such counter, so the real source answers "plenty"; what runs
// short here is usbfs memory, which a transfer reports as 1450. Tests put
// a source of their own in its place; null restores the real one.
using PFNOSUSBPAGETABLEENTRIES = uint32_t (*)();
uint32_t OsUsbGetFreeSystemPageTableEntries();
void OsUsbSetPageTableEntriesSource(PFNOSUSBPAGETABLEENTRIES a_pfnSource);

// Tests only: called by a network interrupt cancel once it found a request
// running, before it waits for that request's end, so that a test can hold
// it there; null (the default) calls nothing.
using PFNOSUSBINTERRUPTCANCELGATE = void (*)();
void OsUsbSetInterruptCancelGate(PFNOSUSBINTERRUPTCANCELGATE a_pfnGate);
