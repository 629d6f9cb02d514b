// Stand-in for the registry entries that the still-image class installer
// and the scanner driver leave for every attached scanner. Each walk takes
// a fresh store built from the USB devices in sysfs, holding three keys
// below HKEY_LOCAL_MACHINE\SYSTEM\CurrentControlSet:
//   Control\Class\{6BDD1FC6-810F-11D0-BEC7-08002BE2092F}\<N as %04u>
//       CreateFileName "\\.\Usbscan<N>", MatchingDeviceId
//       "usb\vid_%04x&pid_%04x", ProviderName, DriverDesc
//   Enum\USB\VID_%04X&PID_%04X\<instance>
//       Driver "{6bdd1fc6-810f-11d0-bec7-08002be2092f}\<N as %04u>"
//   Services\usbscan\Enum
//       Count, and "0"... "USB\VID_%04X&PID_%04X\<instance>"
// N is bus number x 1000 + device address: every process names a device
// the same while it stays attached. The instance is the device's serial
// when that makes a safe key name, else "&" and the sysfs name.
//
// A device counts when it is not a hub and has an interface of class 06
// or ff with a bulk IN and a bulk OUT endpoint. Without the sysfs USB bus
// folder only the class key exists.
#pragma once

#include <cstddef>
#include <cstdint>

#include "os_types.h"
#include "registry.h"

constexpr uint32_t OS_PLATSTILLIMAGE_BUSFACTOR = 1000;
// The widths the readers of the keys take, terminator included.
constexpr size_t OS_PLATSTILLIMAGE_PROVIDERSIZE = 256;
constexpr size_t OS_PLATSTILLIMAGE_DESCSIZE = 64;
constexpr size_t OS_PLATSTILLIMAGE_SERIALSIZE = 256;
// Devices taken into one store at most.
constexpr uint32_t OS_PLATSTILLIMAGE_DEVICEMAX = 1024;

// The sysfs root the stores are built from; null or empty restores "/sys".
void OsPlatStillImageSetRoot(const char *a_szRoot);

// A fresh store for one walk, freed by OsPlatRegistryFree. OS_STS_FAIL
// only when the store could not be built at all.
EOSSTS OsPlatStillImageSnapshot(OsPlatRegStore **a_pposplatregstore);

// For tests: where snapshots come from instead of sysfs; null restores it.
using PFNOSPLATSTILLIMAGESNAPSHOT = EOSSTS (*)(OsPlatRegStore **a_pposplatregstore);
void OsPlatStillImageSetSnapshot(PFNOSPLATSTILLIMAGESNAPSHOT a_pfnSnapshot);

struct OsPlatEvent;
struct OsPlatStillImageWatch;

// Arrivals and removals of USB devices, from a udev monitor: the daemon's
// events where one runs (its rules have set the permissions by then), the
// kernel's otherwise. With a_peventFake the watch is fed by that event
// instead, for tests. The watch sees nothing until armed.
EOSSTS OsPlatStillImageWatchCreate(OsPlatEvent *a_peventFake, OsPlatStillImageWatch **a_ppwatch);
// For tests: the event that feeds every watch made without one of its own,
// in place of udev, so that a program's own watcher can be woken; null
// restores udev.
void OsPlatStillImageSetChangeSource(OsPlatEvent *a_peventChange);
// Harmless with null.
void OsPlatStillImageWatchClose(OsPlatStillImageWatch *a_pwatch);
// The first call starts receiving; later ones drop what is pending, so that
// a burst of events gives one wake-up.
EOSSTS OsPlatStillImageWatchArm(OsPlatStillImageWatch *a_pwatch);
// 0 a USB device arrived or left (events of other devices are taken and
// wake nothing); OS_STS_CANCELLED the cancel event is set (it wins,
// and stays set); OS_STS_TIMEOUT; another status on a failed wait. A
// negative time-out waits without limit.
EOSSTS OsPlatStillImageWatchWait(OsPlatStillImageWatch *a_pwatch, OsPlatEvent *a_peventCancel,
                                 int64_t a_s64TimeoutMs);

// Waits until udev has handled every device event queued so far, at most
// a_s64TimeoutMs: 0 the queue is empty, OS_STS_TIMEOUT when it is not by
// then, OS_STS_NOTSUPPORTED where no udev daemon runs (nothing to wait
// for), another status when the queue cannot be read.
EOSSTS OsPlatStillImageQueueWait(int64_t a_s64TimeoutMs);
// For tests: a queue in place of udev's, empty while the event is set;
// null restores udev's.
void OsPlatStillImageSetFakeQueue(OsPlatEvent *a_peventEmpty);
