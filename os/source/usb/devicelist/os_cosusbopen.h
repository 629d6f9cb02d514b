// The device-open document: the USB configuration, interface, alternate
// setting and logical pipes a device session opens, read by template
// dispatch into an OsUsbOpen record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "os_cosxml.h"
#include "os_types.h"
#include "usb/devicelist/os_cosusbfind.h"

enum EOSUSBPIPE : int32_t {
    OS_USBPIPE_UNDEFINED = 0,
    OS_USBPIPE_BULKIN = 1,
    OS_USBPIPE_BULKOUT = 2,
    OS_USBPIPE_CONTROL = 3,
    OS_USBPIPE_IMAGEFRONT = 4,
    OS_USBPIPE_IMAGEREAR = 5,
    OS_USBPIPE_INTERRUPT = 6,
    OS_USBPIPE_BULKINTERRUPT = 7,
    OS_USBPIPE_LOCKIN = 8,
    OS_USBPIPE_LOCKOUT = 9,
    OS_USBPIPE_MGRIN = 10,
    OS_USBPIPE_MGROUT = 11,
    OS_USBPIPE_BULKOUTINTERRUPT = 12,
    OS_USBPIPE_LAST = 13,
};

// Bits, except LAST, which is an end marker and not a single bit.
enum EOSUSBPIPEFLAGS : uint32_t {
    OS_USBPIPEFLAGS_UNDEFINED = 0,
    OS_USBPIPEFLAGS_PAUSE = 0x01,
    OS_USBPIPEFLAGS_ALTERNATE = 0x02,
    OS_USBPIPEFLAGS_MONITORBUTTONEVENTS = 0x04,
    OS_USBPIPEFLAGS_NOTMONITORBUTTONEVENTS = 0x08,
    OS_USBPIPEFLAGS_BULKINTERRUPT = 0x10,
    OS_USBPIPEFLAGS_REMOVEFROMWINDOWS = 0x20,
    OS_USBPIPEFLAGS_REMOVEFROMNET = 0x40,
    OS_USBPIPEFLAGS_LAST = 0x41,
};

struct OsUsbOpenPipe {
    EOSUSBPIPE eosusbpipe;
    uint8_t u8Endpoint;
    uint8_t u8Pad1[3];
    uint32_t u32PipeFlags;
    char szSocketPort[16];
};
static_assert(sizeof(OsUsbOpenPipe) == 28, "OsUsbOpenPipe is 28 bytes");
static_assert(std::has_unique_object_representations_v<OsUsbOpenPipe>, "OsUsbOpenPipe has no hidden padding");

constexpr size_t OS_USBOPEN_PIPES = 69;

// Callers zero-fill it before loading a document into it.
struct OsUsbOpen {
    void *pvHandle; // the OsUsbFind to open
    uint8_t blMonitorButtonEvents;
    uint8_t blNoLock;
    uint8_t blKeepOsUsbOpen;
    uint8_t blModels;
    int32_t lLockTimeout;
    uint8_t u8Configuration;
    uint8_t u8Interface;
    uint8_t u8Alternate;
    uint8_t u8Pad1;
    OsUsbOpenPipe osusbopenpipe[OS_USBOPEN_PIPES]; // used entries first
    OsUsbFind osusbfind;
};
static_assert(std::has_unique_object_representations_v<OsUsbOpen>, "OsUsbOpen has no hidden padding");

// The name of a pipe or of a pipe flag, ignoring case; false when unknown.
bool OsUsbPipeFromName(const char *a_szName, EOSUSBPIPE *a_peosusbpipe);
bool OsUsbPipeFlagsFromName(const char *a_szName, uint32_t *a_pu32PipeFlags);
// The pipe's name for logs ("OS_USBPIPE_BULKIN"); "???" outside the table.
const char *OsUsbPipeName(int32_t a_eosusbpipe);

// The dispatch object of the loader; its callbacks are exported as
// "COsUsbOpenLoader_" + name.
class COsUsbOpenLoader {
public:
    explicit COsUsbOpenLoader(OsUsbOpen *a_posusbopen);

    OS_XML_CALLBACK_DECLARE(EnterOsusbopen);
    OS_XML_CALLBACK_DECLARE(EnterOsusbopenConfiguration);
    OS_XML_CALLBACK_DECLARE(EnterOsusbopenInterface);
    OS_XML_CALLBACK_DECLARE(EnterOsusbopenAlternate);
    OS_XML_CALLBACK_DECLARE(EnterOsusbopenPipe);
    OS_XML_CALLBACK_DECLARE(ExitOsusbopenPipe);
    OS_XML_CALLBACK_DECLARE(EnterOsusbopenPipeEosusbpipe);
    OS_XML_CALLBACK_DECLARE(EnterOsusbopenPipeEndpoint);
    OS_XML_CALLBACK_DECLARE(EnterOsusbopenPipeFlag);
    OS_XML_CALLBACK_DECLARE(EnterOsusbopenPipeSocketport);

private:
    void ClearPipe();

    OsUsbOpen *m_posusbopen;
    int32_t m_lPipes;
    bool m_blPipesFull;
    OsUsbOpenPipe m_osusbopenpipe;
};

// The dispatch template, 611 characters.
extern const char g_szOsUsbOpenTemplate[];

// Loads the document into the record (both non-null). 0, 1 when the XML
// object cannot be made, or the XML component's status for a template or
// document that does not load.
EOSSTS OsUsbOpenLoad(const char *a_szXml, OsUsbOpen *a_posusbopen);
