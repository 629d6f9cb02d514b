// A device library's configuration: its DEVICECONFIG document, always read
// from the file as data so that no library code runs, in the WIA host
// extended by the models its driver's INF names; the INF reader; and the
// open check of a device against the configuration's entry.
#pragma once

#include <cstddef>
#include <cstdint>

// Room the WIA form leaves behind the document for the models an INF adds.
constexpr size_t OS_USBDEVICECONFIG_INFROOM = 65536;
// A DEVICECONFIG resource is a few KiB; a larger one is refused as damage.
constexpr uint32_t OS_USBDEVICECONFIG_MAX = 0x100000;

// The whole DEVICECONFIG document of the library (null or empty: the module
// the services run for) as tracked memory the caller frees with OsMemFree:
// empty when it cannot be read, null only without memory. With a_blWia, or
// in the WIA host, the library's WIA twin ("devicewia.so" for "device.so")
// is read and the models its driver's INF names are added.
char *OsUsbDeviceConfig(const char *a_szLibrary, bool a_blWia);

// The text of the first "oem*.inf" of the Windows folder's "inf" that names
// the library's driver folder within its first 128 bytes, as a tracked copy
// the caller frees: empty when none does, null only without memory. A name
// searches afresh and remembers what it found; null or empty answers what
// was remembered, searching for this program's own folder the first time.
// The INF's path goes to a_szInfPath (may be null) when one was found.
char *OsUsbFindDriverInf(const char *a_szLibrary, char *a_szInfPath, size_t a_sizetInfPath);

// Adds to the document's "<devicelist>" the models of the INF's
// "[Models.ntamd64]" section that it lacks, each made from one of its
// "<device>" elements, within the a_sizetDocument bytes of its buffer. True
// when models were added; false with the document whole otherwise, or
// empty when the INF could not be worked on for want of memory.
bool OsUsbDeviceConfigAddInf(char *a_szDocument, size_t a_sizetDocument, const char *a_szInf);

// The first "<device>" element of the list whose "<vid>" and "<pid>" are
// the ids as "0x%04x" (without regard to case), cut in place after its
// "</device>"; null when none is.
char *OsUsbDeviceConfigFindEntry(char *a_szList, int32_t a_lVid, int32_t a_lPid);

// A library of a model folder's "lib" below the system folder: the
// folder named by the configuration item a_lModelTag, the library
// a_szName with the platform's suffix.
void OsUsbModelLibrary(char *a_szPath, size_t a_sizetPath, int32_t a_lModelTag, const char *a_szName);

// "<SystemDirectory>/<ModelDirectoryReal>/lib/device.so": the current
// model's device library.
void OsUsbCurrentDeviceLibrary(char *a_szPath, size_t a_sizetPath);

// Forgets the remembered INF.
void OsUsbDeviceConfigTerminateStatic();
