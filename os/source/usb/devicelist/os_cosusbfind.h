// The device record that every layer of the scanner-connection stack fills,
// copies and compares, and the found-device record built on it.
//
// Lists compare records byte for byte, padding included, so a record is
// born zero-filled, copied whole, and a text field is set again only after
// it was zero-filled to its end (OsUsbFieldSet). The padding is spelled out
// so that no byte of a record is left to the compiler.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "usb/session/os_cosusbssid.h"

// Values are bits: callers build wire masks from them.
enum EOSUSBWIRE : int32_t {
    OS_USBWIRE_UNDEFINED = 0,
    OS_USBWIRE_USB = 1,
    OS_USBWIRE_ETHER = 2,
    OS_USBWIRE_WIFI = 4,
    OS_USBWIRE_1394 = 8,
    OS_USBWIRE_STATICIP = 16,
    OS_USBWIRE_LAST = 17,
};

// The wires on which every pipe is a TCP connection.
constexpr bool OsUsbIsNetWire(int32_t a_eosusbwire)
{
    return a_eosusbwire == OS_USBWIRE_ETHER || a_eosusbwire == OS_USBWIRE_WIFI || a_eosusbwire == OS_USBWIRE_STATICIP;
}

// The connection state of a device record; STILLADDED only in notices.
enum EOSUSBCONNECTION : int32_t {
    OS_USBCONNECTION_UNDEFINED = 0,
    OS_USBCONNECTION_ADDED = 1,
    OS_USBCONNECTION_REMOVED = 2,
    OS_USBCONNECTION_STILLADDED = 3,
};

enum EOSUSBVERSION : int32_t {
    OS_USBVERSION_USB10 = 0x100,
    OS_USBVERSION_USB11 = 0x101,
    OS_USBVERSION_USB20 = 0x200,
    OS_USBVERSION_USB30 = 0x300,
};

struct OsUsbInfo;

constexpr size_t OS_USBFIND_TXTSIZE = 1024;
constexpr size_t OS_USBFIND_FIREWIRESIZE = 256;

// With no hidden padding, the implicit copy takes every byte of the record.
struct OsUsbFind {
    EOSUSBWIRE eosusbwire;
    char szGroup[16];
    char szModelName[32];
    char szSerialNumber[256];
    uint8_t u8Pad1[4];
    size_t sizetMaxChunkSize;
    OsUsbInfo *posusbinfo;
    int32_t eosusbversion;
    int32_t lVid;
    int32_t lPid;
    uint8_t u8Firewire[OS_USBFIND_FIREWIRESIZE];
    int32_t eosusbconnection;
    char szAddress[256];
    char szDevicefilename[32];
    char szDeviceType[32];
    char szFlatbedIntegrated[32];
    uint32_t u32Flags;
    uint8_t blSimDefault;
    // The scanner's button monitor was made from the device configuration
    // alone; set on the watcher's own record so that its removal carries it.
    uint8_t blDirect;
    uint8_t u8Pad2[2];
    int32_t lEvent;
    uint8_t blAnnounced;
    char szDeviceFriendlyName[64];
    char szFolder[32];
    char szMfg[256];
    char szMdl[256];
    uint8_t blPresent;
    uint8_t blFound;
    char szDirectory[512];
    char szResourceModelName[32];
    char szResourceDeviceType[32];
    char szResourceDeviceFilename[32];
    uint8_t u8Pad3[1];
    uint32_t lAdapterIndex;
    char szDnsSuffix[256];
    char szNicDescription[128];
    char szNicFriendlyName[128];
    char szNicGuid[64];
    OsUsbSsid osusbssid;
    char szSsidAdhoc[16];
    uint8_t u8Pad4[1];
    uint32_t lMtu;
    char szIpdns[256];
    char szIpv4[32];
    char szIpv6[64];
    uint8_t u8Ipv4[4];
    uint8_t u8Ipv6[16];
    char szLockPortIn[16];
    char szLockPortOut[16];
    char szEventPortIn[16];
    char szService[256];
    uint32_t lTtl;
    char szHostName[256];
    char szMdnsName[256];
    uint16_t u16Priority;
    uint16_t u16Weight;
    char szNetSerialNumber[256];
    char szTxt[OS_USBFIND_TXTSIZE];
    uint8_t blStaticipPresent;
    uint8_t u8Pad5[3];
    int32_t lTls;
    int32_t lMdnsNeeded;
    uint32_t lRev;
    char szUsbSerialNumber[256];
    char szMinimumSerialNumber[256];
    char szMaximumSerialNumber[256];
    uint8_t blSurpriseRemoval;
    uint8_t u8Pad6[3];
    int32_t lSurpriseCountdown;
    uint64_t u64LastSeen;
    uint64_t u64StaticipChecked;
};
static_assert(std::has_unique_object_representations_v<OsUsbFind>, "OsUsbFind has no hidden padding");
static_assert(std::is_trivially_copyable_v<OsUsbFind>, "OsUsbFind is copied with memcpy");

constexpr size_t OS_USBPIPE_COUNT = 14;
// A transfer waits on its completion, its cancel, and the pause and
// alternate events of the pipes that have them.
constexpr size_t OS_USBWAITGROUP_HANDLES = 8;

class COsSocket;
struct OsPlatHandle;
struct OsPlatUsbScanFile;
struct OsPlatUsbScanRequest;

struct OsUsbWaitGroup {
    uint32_t u32Count;
    uint8_t u8Pad1[4];
    OsPlatHandle *ah[OS_USBWAITGROUP_HANDLES];
};

// The open state of a session's device, indexed by pipe. Null is the
// invalid handle: the probes zero-fill these records and copy them, and a
// copy shares the handles, which only the session's own record closes.
struct OsUsbInfo {
    OsUsbFind osusbfind;
    int32_t lState;
    uint8_t u8Pad1[4];
    COsSocket *aposocket[OS_USBPIPE_COUNT];
    OsPlatUsbScanFile *apfilePipe[OS_USBPIPE_COUNT];
    OsPlatUsbScanRequest *aprequest[OS_USBPIPE_COUNT]; // each with its completion event
    OsPlatHandle *ahCancel[OS_USBPIPE_COUNT];
    OsPlatHandle *ahPause[OS_USBPIPE_COUNT];
    OsPlatHandle *ahAlternate[OS_USBPIPE_COUNT];
    OsPlatHandle *ahMutex[OS_USBPIPE_COUNT];
    OsUsbWaitGroup aosusbwaitgroup[OS_USBPIPE_COUNT];
};
static_assert(std::has_unique_object_representations_v<OsUsbInfo>, "OsUsbInfo has no hidden padding");

// Sets a text field of a record: zero-fills the whole field, then copies
// what fits, cutting an overlong value to the field's width less one.
// A null or empty value, or the field itself, leaves the field unchanged.
void OsUsbFieldSet(char *a_szField, size_t a_sizetField, const char *a_szValue);

template <size_t N>
void OsUsbFieldSet(char (&a_szField)[N], const char *a_szValue)
{
    OsUsbFieldSet(a_szField, N, a_szValue);
}

// Sets each given field: a number is taken when non-zero, a text when
// non-null and non-empty, a block as its own rule says; anything else
// leaves the field unchanged. False only for a null record.
bool OsUsbFindSet(OsUsbFind *a_posusbfind, EOSUSBWIRE a_eosusbwire = OS_USBWIRE_UNDEFINED,
                  const char *a_szGroup = nullptr, const char *a_szModelName = nullptr,
                  const char *a_szSerialNumber = nullptr, size_t a_sizetMaxChunkSize = 0,
                  OsUsbInfo *a_posusbinfo = nullptr, int32_t a_eosusbversion = 0, int32_t a_lVid = 0,
                  int32_t a_lPid = 0, const uint8_t *a_pu8Firewire = nullptr, int32_t a_eosusbconnection = 0,
                  const char *a_szAddress = nullptr, const char *a_szDevicefilename = nullptr,
                  const char *a_szDeviceType = nullptr, const char *a_szFlatbedIntegrated = nullptr,
                  uint32_t a_u32Flags = 0, uint8_t a_blSimDefault = 0, int32_t a_lEvent = 0,
                  uint8_t a_blAnnounced = 0, const char *a_szDeviceFriendlyName = nullptr,
                  const char *a_szFolder = nullptr, const char *a_szMfg = nullptr, const char *a_szMdl = nullptr,
                  uint8_t a_blPresent = 0, uint8_t a_blFound = 0, const char *a_szDirectory = nullptr,
                  const char *a_szResourceModelName = nullptr, const char *a_szResourceDeviceType = nullptr,
                  const char *a_szResourceDeviceFilename = nullptr, uint32_t a_lAdapterIndex = 0,
                  const char *a_szDnsSuffix = nullptr, const char *a_szNicDescription = nullptr,
                  const char *a_szNicFriendlyName = nullptr, const char *a_szNicGuid = nullptr,
                  const OsUsbSsid *a_posusbssid = nullptr, const char *a_szSsidAdhoc = nullptr,
                  uint32_t a_lMtu = 0, const char *a_szIpdns = nullptr, const char *a_szIpv4 = nullptr,
                  const char *a_szIpv6 = nullptr, const uint8_t *a_pu8Ipv4 = nullptr,
                  const uint8_t *a_pu8Ipv6 = nullptr, const char *a_szLockPortIn = nullptr,
                  const char *a_szLockPortOut = nullptr, const char *a_szEventPortIn = nullptr,
                  const char *a_szService = nullptr, uint32_t a_lTtl = 0, const char *a_szHostName = nullptr,
                  const char *a_szMdnsName = nullptr, uint16_t a_u16Priority = 0, uint16_t a_u16Weight = 0,
                  const char *a_szNetSerialNumber = nullptr, const char *a_szTxt = nullptr,
                  uint8_t a_blStaticipPresent = 0, int32_t a_lTls = 0, int32_t a_lMdnsNeeded = 0,
                  uint32_t a_lRev = 0, const char *a_szUsbSerialNumber = nullptr,
                  const char *a_szMinimumSerialNumber = nullptr, const char *a_szMaximumSerialNumber = nullptr,
                  uint32_t a_u32LastSeenLow = 0, uint32_t a_u32LastSeenHigh = 0);

// Sets the target from every field of the source; never clears a target
// field, except the FireWire bytes, which are always taken.
bool OsUsbFindMerge(OsUsbFind *a_posusbfindTarget, const OsUsbFind *a_posusbfindSource);

// Setting keeps the countdown; clearing reloads it from configuration.
// Static-IP records cannot be marked.
void OsUsbFindSetSurpriseRemoval(OsUsbFind *a_posusbfind, bool a_blSurpriseRemoval);
// Forgives one marked removal while the countdown lasts; true when the
// removal stands.
bool OsUsbFindIsSurpriseRemoval(OsUsbFind *a_posusbfind, bool *a_pblForgiven);

// The record to the log while debugging, and to standard output as well
// when the application's name holds "vuxtxt".
void OsUsbFindDump(const char *a_szTitle, const OsUsbFind *a_posusbfind);

// The wire's name for logs; a value outside the table gets a placeholder.
const char *OsUsbWireName(int32_t a_eosusbwire);

// The connection version from a bulk IN packet size (the usbscan driver's
// read data alignment): 0x300 from 1024, 0x200 from 512, else 0x101. Below
// 64 it logs a_szPrefix and "Invalid uReadDataAlignment, assuming 64 (USB
// 1.1)..." with the size at level 1.
int32_t OsUsbVersionFromAlignment(uint32_t a_u32Alignment, const char *a_szPrefix);
