// Stand-in for the still-image USB driver's device files ("\\.\Usbscan<N>",
// N as the still-image store names it: bus number x 1000 + address): open
// by name, I/O control, close. A back end answers them: the libusb one when
// the build has it, else every open fails as "not available". Tests set a
// back end of their own, or the scriptable fake below.
#pragma once

#include <cstddef>
#include <cstdint>

#include "os_types.h"

// The driver's channel-alignment request: no input, three 32-bit numbers
// out (event channel size, read data alignment, write data alignment).
constexpr uint32_t OS_PLATUSBSCAN_GETCHANNELALIGN = 0x80002014;
// The device-file prefix, compared without regard to case.
constexpr const char *OS_PLATUSBSCAN_PREFIX = "\\\\.\\Usbscan";
// Device names and scripted answers are bounded.
constexpr size_t OS_PLATUSBSCAN_NAMESIZE = 64;
constexpr size_t OS_PLATUSBSCAN_ANSWERSIZE = 64;

struct OsPlatUsbScanChannelAlign {
    uint32_t u32EventChannelSize;
    uint32_t u32ReadDataAlignment;
    uint32_t u32WriteDataAlignment;
};
static_assert(sizeof(OsPlatUsbScanChannelAlign) == 12, "the driver answers 12 bytes");

struct OsPlatUsbScanFile;

// A back end's files are its own handles; the open file remembers the back
// end that opened it.
struct OsPlatUsbScanProvider {
    // OS_STS_FILENOTFOUND for a device that is not (or no longer) there,
    // OS_STS_ACCESSDENIED where the user may not open it.
    EOSSTS (*pfnOpen)(const char *a_szName, void **a_ppvHandle);
    // OS_STS_NOTSUPPORTED for a code the back end does not answer.
    EOSSTS (*pfnIoControl)(void *a_pvHandle, uint32_t a_u32Code, void *a_pvOut, uint32_t a_u32Out,
                           uint32_t *a_pu32Returned);
    void (*pfnClose)(void *a_pvHandle);
    // Drops the back end's process-wide state; no file may be open.
    void (*pfnTerminate)();
};

// A failed open also sets the last error the callers read as the system's:
// 2 for a device that is gone, 5 for access denied.
EOSSTS OsPlatUsbScanOpen(const char *a_szName, OsPlatUsbScanFile **a_ppfile);
EOSSTS OsPlatUsbScanIoControl(OsPlatUsbScanFile *a_pfile, uint32_t a_u32Code, void *a_pvOut, uint32_t a_u32Out,
                              uint32_t *a_pu32Returned);
// Harmless with null.
void OsPlatUsbScanClose(OsPlatUsbScanFile *a_pfile);
// The device number of a "\\.\Usbscan<N>" name; false for any other name.
bool OsPlatUsbScanNumber(const char *a_szName, uint32_t *a_pu32Number);
// Drops the back end's process-wide state (OsUsbTerminateStatic).
void OsPlatUsbScanTerminate();

const OsPlatUsbScanProvider *OsPlatUsbScanGetProvider();
// For tests; null restores the build's back end.
void OsPlatUsbScanSetProvider(const OsPlatUsbScanProvider *a_pprovider);

// The scriptable fake. Reset clears the script and makes the fake the back
// end. Per device name: each open takes the next scripted result, the last
// one repeating; a name never scripted is not found. A control code answers
// what was scripted for the name, else OS_STS_NOTSUPPORTED.
void OsPlatUsbScanFakeReset();
void OsPlatUsbScanFakeOpen(const char *a_szName, EOSSTS a_eosstsOpen);
void OsPlatUsbScanFakeControl(const char *a_szName, uint32_t a_u32Code, EOSSTS a_eosstsControl, const void *a_pvAnswer,
                              uint32_t a_u32Answer);
// Opens tried for the name so far, and files open now (all names).
uint32_t OsPlatUsbScanFakeOpenCount(const char *a_szName);
uint32_t OsPlatUsbScanFakeOpenFiles();
