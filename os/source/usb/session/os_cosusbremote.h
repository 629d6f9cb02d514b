// Pipe control between processes. A process (the requester) asks the
// process that has a scanner's pipe open (the owner) to pause the pipe, to
// resume it, or to take a block of data as if it had been read from it. The
// two meet through a named mutex and two named events per pipe, and a
// shared block per hand-over, all named after the scanner and the pipe.
//
// Named objects and blocks are this user's alone (mode 0600, checked owner),
// so requester and owner must run as the same user.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

#include "os_types.h"
#include "usb/devicelist/os_cosusbopen.h"
#include "usb/session/os_cosusbcallback.h"

enum EOSUSBREMOTECONTROL : int32_t {
    OS_USBREMOTECONTROL_UNDEFINED = 0,
    OS_USBREMOTECONTROL_PAUSE = 1,     // take the pipe's mutex and keep it; tell the owner
    OS_USBREMOTECONTROL_RESUME = 2,    // release the pipe's mutex
    OS_USBREMOTECONTROL_ALTERNATE = 3, // hand the owner data through a shared block
    OS_USBREMOTECONTROL_LAST = 4,
};

// The shared block of one hand-over, written by the requester and read by
// the owner: little-endian, no padding, the data right behind the header.
static_assert(std::endian::native == std::endian::little, "the block is laid out as the host stores it");
struct OsUsbAlternate {
    int32_t lVid;
    int32_t lPid;
    char szSerialNumber[256];
    uint32_t sizetData;
    uint8_t au8Data[4]; // the first of sizetData bytes
};
static_assert(offsetof(OsUsbAlternate, lVid) == 0, "lVid at 0");
static_assert(offsetof(OsUsbAlternate, lPid) == 4, "lPid at 4");
static_assert(offsetof(OsUsbAlternate, szSerialNumber) == 8, "the serial number at 8");
static_assert(offsetof(OsUsbAlternate, sizetData) == 264, "the data size at 264");
static_assert(offsetof(OsUsbAlternate, au8Data) == 268, "the data at 268");
constexpr size_t OS_USBALTERNATE_HEADER = offsetof(OsUsbAlternate, au8Data);
// A block is its data size and this many bytes.
constexpr size_t OS_USBALTERNATE_EXTRA = 271;
// The largest data a requester hands over, so that the block's size fits
// the 32-bit size field and the shared block's size limit.
constexpr size_t OS_USBALTERNATE_DATAMAX = INT32_MAX - OS_USBALTERNATE_EXTRA;

// Room for a pipe object name (COsUsbImpl::BuildPipeObjectName): names are
// cut to 200 characters, so that each is the same object name and file
// name on both sides. A smaller buffer cuts sooner and names another object.
constexpr size_t OS_USBPIPEOBJECTNAME_SIZE = 201;

// The alternate block's path for a scanner's pipe, the one rule of both
// sides: the RootCommonDirectory folder (made when missing), '/', and the
// pipe object name of kind "alternate.shm". False, with a line, when no
// root is set, the pipe is unknown or the path does not fit.
bool OsUsbAlternatePath(char *a_szPath, size_t a_sizetPath, int32_t a_lVid, int32_t a_lPid,
                        const char *a_szSerialNumber, EOSUSBPIPE a_eosusbpipe);

// The owner's reader of a block a peer wrote, a_sizetMapped bytes mapped at
// a_pvBlock. The peer's vendor, product and serial number (cut to the
// field) go into the record when one is given; the data, cut to a_u32Out
// bytes with "usb>>> we're losing data..." naming a_szPipe, into a_pvOut;
// *a_pu32Copied is the count copied. 1, with a line and nothing copied,
// when the mapping is shorter than the header or the data size claims more
// than the mapping holds.
EOSSTS OsUsbAlternateRead(const void *a_pvBlock, size_t a_sizetMapped, const char *a_szPipe,
                          OsUsbCallback *a_posusbcallback, void *a_pvOut, uint32_t a_u32Out, uint32_t *a_pu32Copied);

// The owner's whole take of a hand-over on its pipe: opens the block at
// OsUsbAlternatePath, reads it as OsUsbAlternateRead does and releases it.
// 1, with "usb>>> OsMemSharedAlloc failed...", when the block cannot be
// opened; otherwise the reader's result.
EOSSTS OsUsbAlternateTake(int32_t a_lVid, int32_t a_lPid, const char *a_szSerialNumber, EOSUSBPIPE a_eosusbpipe,
                          const char *a_szPipe, OsUsbCallback *a_posusbcallback, void *a_pvOut, uint32_t a_u32Out,
                          uint32_t *a_pu32Copied);
