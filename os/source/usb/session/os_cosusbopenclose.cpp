/*
 * Opens and closes a scanner session over a local scan device or the network. Open copies the
 * caller's description and dispatches by wire. The device path takes the description and the
 * device lock, opens the control file, reads the device's pipe configuration and opens each
 * matching pipe's file, request record, completion event and named objects. It records in
 * OsUsbOpenHeld what it acquired, so a failure gives back only that. The network path folds the
 * pipe table, connects through the device lock and starts the presence watch and interrupt thread.
 * Close is serialized by m_lCloseSpin and m_blCloseBusy; a connection change closes files and
 * sockets but keeps records, events and named objects that transfers on other threads still wait
 * on, while a full close frees them and clears the device record.
 */
#include "os_cosusbopenclose.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "handle.h"
#include "lasterror.h"
#include "namedobject.h"
#include "os_coscfg.h"
#include "os_coscfginfo.h"
#include "os_coscfgswitch.h"
#include "os_coslog.h"
#include "os_cossocket.h"
#include "os_cossync.h"
#include "usb/devicelist/os_cosusbprobe.h"
#include "usb/session/os_cosusbconnection.h"
#include "usb/session/os_cosusbdevicelock.h"
#include "usb/session/os_cosusbimpl.h"
#include "usb/session/os_cosusblockexchange.h"
#include "usb/session/os_cosusbnetsock.h"
#include "usb/session/os_cosusbpolicy.h"
#include "usb/session/os_cosusbremote.h"
#include "usb/session/os_cosusbtransfer.h"
#include "usb/session/os_cosusbwait.h"

namespace {

// Time-out given to the control file and to the read pipes other than lock-in when their files
// open.
constexpr int32_t kPipeTimeoutMs = 120000;
constexpr int32_t kDescribeTimeoutMs = 5000;
constexpr int32_t kConfigurationTimeoutMs = 1000;
// LockForOpen makes at most this many extra device lock attempts after a busy answer, waiting
// kBusyRetryMs before each.
constexpr int32_t kBusyRetries = 5;
constexpr int32_t kBusyRetryMs = 1000;
// The device descriptor is prefilled with this length and must come back with exactly this length.
constexpr uint32_t kDescriptorSize = sizeof(OsPlatUsbScanDeviceDescriptor);
// Per the USB standard, bit 7 of an endpoint address marks an IN endpoint and the low four bits
// hold the endpoint number.
constexpr uint8_t kEndpointIn = 0x80;
constexpr uint8_t kEndpointNumber = 0x0f;
// The standard USB descriptor type of a device descriptor.
constexpr uint32_t kTypeDevice = 1;
// Values compared with the OS_CFGINFO_OS_PLATFORM setting in RemovesWindowsEntries.
constexpr int32_t kPlatformWindows = 1;
constexpr int32_t kPlatformLinux = 2;
constexpr int32_t kControlSendBuffer = 8192;
constexpr int32_t kControlReceiveBuffer = 32768;

// DropReason returns this array itself and OsUsbOpenSelectPipes compares pointers, so the usbhttp
// case is told apart by identity, not by text.
constexpr char kUsbHttp[] = "usbhttp";

bool IsPipeEntry(int32_t a_eosusbpipe)
{
    // A description's pipe list ends at its first entry outside this range; OsUsbOpenSelectPipes
    // and OsUsbOpenHasFlag both stop there.
    return a_eosusbpipe > OS_USBPIPE_UNDEFINED && a_eosusbpipe <= OS_USBPIPE_BULKOUTINTERRUPT;
}

bool IsInterruptEntry(const OsUsbOpenPipe &a_osusbopenpipe)
{
    // A bulk endpoint flagged OS_USBPIPEFLAGS_BULKINTERRUPT counts as an interrupt entry too.
    return a_osusbopenpipe.eosusbpipe == OS_USBPIPE_INTERRUPT ||
           (a_osusbopenpipe.u32PipeFlags & OS_USBPIPEFLAGS_BULKINTERRUPT) != 0;
}

// The reason an entry is dropped, or null when it is kept.
const char *DropReason(const OsUsbOpenPipe &a_osusbopenpipe, bool a_blMonitorButtonEvents,
                       const OsUsbPipeChoice &a_osusbpipechoice)
{
    uint32_t f = a_osusbopenpipe.u32PipeFlags;
    // On the network, any interrupt entry flagged REMOVEFROMNET is dropped below.
    bool blNetDrop = a_osusbpipechoice.blNet && (f & OS_USBPIPEFLAGS_REMOVEFROMNET) != 0;
    // Checked before everything else: off the network, with the usbhttp removal chosen, a
    // REMOVEFROMNET entry of any pipe is dropped under kUsbHttp.
    if (!a_osusbpipechoice.blNet && a_osusbpipechoice.blRemoveUsbHttp && (f & OS_USBPIPEFLAGS_REMOVEFROMNET) != 0) {
        return kUsbHttp;
    }
    if (IsInterruptEntry(a_osusbopenpipe)) {
        if (((f & OS_USBPIPEFLAGS_MONITORBUTTONEVENTS) != 0 && !a_blMonitorButtonEvents) || blNetDrop) {
            return "Removing button monitor interrupt...";
        }
        if ((f & OS_USBPIPEFLAGS_NOTMONITORBUTTONEVENTS) != 0 && a_blMonitorButtonEvents) {
            return "Removing non-button monitor interrupt...";
        }
        uint32_t u32Wanted = OS_USBPIPEFLAGS_PAUSE | OS_USBPIPEFLAGS_MONITORBUTTONEVENTS |
                             OS_USBPIPEFLAGS_NOTMONITORBUTTONEVENTS;
        // Example: with button monitoring off, an interrupt entry carrying none of the pause,
        // monitor or not-monitor flags is dropped; with monitoring on the same entry is kept.
        if (((f & u32Wanted) == 0 && !a_blMonitorButtonEvents) || blNetDrop) {
            return "Removing interrupt line (we don't need it)...";
        }
    }
    // Applies to any pipe, but only when the platform check chose Windows-style removal.
    if (a_osusbpipechoice.blRemoveWindows && (f & OS_USBPIPEFLAGS_REMOVEFROMWINDOWS) != 0) {
        return "Removing endpoint on windows (OS_USBPIPEFLAGS_REMOVEFROMWINDOWS)...";
    }
    return nullptr;
}

// Linux serves the scanner's HTTP channel over the same endpoints, as
// Windows does: the entries Windows leaves to that channel are left to it
// here too.
bool RemovesWindowsEntries()
{
    // An unset platform reads as 0, which matches neither value, so nothing is removed on its
    // account.
    int32_t lPlatform = COsCfg::InfoGetLong(OS_CFGINFO_OS_PLATFORM, 0, false);
    return lPlatform == kPlatformWindows || lPlatform == kPlatformLinux;
}

bool IsReadPipe(int32_t a_eosusbpipe)
{
    // Interrupt and control are in neither this list nor the write list; OsUsbOpenPipeAccess
    // treats interrupt as a read pipe separately.
    switch (a_eosusbpipe) {
    case OS_USBPIPE_BULKIN:
    case OS_USBPIPE_IMAGEFRONT:
    case OS_USBPIPE_IMAGEREAR:
    case OS_USBPIPE_LOCKIN:
    case OS_USBPIPE_MGRIN:
        return true;
    default:
        return false;
    }
}

bool IsWritePipe(int32_t a_eosusbpipe)
{
    switch (a_eosusbpipe) {
    case OS_USBPIPE_BULKOUT:
    case OS_USBPIPE_LOCKOUT:
    case OS_USBPIPE_MGROUT:
    case OS_USBPIPE_BULKOUTINTERRUPT:
        return true;
    default:
        return false;
    }
}

bool SameNumber(uint8_t a_u8Endpoint, const OsPlatUsbScanPipeInformation &a_pipeinformation)
{
    // Direction is ignored: for example, 0x82 and 0x02 both name endpoint 2.
    return (a_u8Endpoint & kEndpointNumber) == (a_pipeinformation.u8EndpointAddress & kEndpointNumber);
}

bool IsIn(const OsPlatUsbScanPipeInformation &a_pipeinformation)
{
    return (a_pipeinformation.u8EndpointAddress & kEndpointIn) != 0;
}

void CloseHandle(OsPlatHandle **a_ph)
{
    // Nulling the field makes a second close of it do nothing.
    if (*a_ph != nullptr) {
        OsPlatHandleClose(*a_ph);
        *a_ph = nullptr;
    }
}

// A pipe's request record and the record's completion event, which is the
// first handle of the pipe's wait group.
void ClosePipeRecord(OsUsbInfo *a_posusbinfo, int32_t a_eosusbpipe)
{
    // The record goes first, then its event at ah[0]; the group is reset to empty, and
    // OpenAndDeviceLock's rebuild loop skips a group whose count is 0.
    OsPlatUsbScanRequestClose(a_posusbinfo->aprequest[a_eosusbpipe]);
    a_posusbinfo->aprequest[a_eosusbpipe] = nullptr;
    OsUsbWaitGroup &osusbwaitgroup = a_posusbinfo->aosusbwaitgroup[a_eosusbpipe];
    CloseHandle(&osusbwaitgroup.ah[0]);
    osusbwaitgroup = OsUsbWaitGroup{};
}

// Closing the file ends a pending request before the record and the event
// go.
void ClosePipeFile(OsUsbImplPod *a_pod, int32_t a_eosusbpipe)
{
    OsPlatUsbScanClose(OsUsbPipeFileTake(a_pod, a_eosusbpipe));
    ClosePipeRecord(&a_pod->m_osusbinfo, a_eosusbpipe);
}

bool OpenPipeFile(OsUsbImplPod *a_pod, int32_t a_eosusbpipe, const char *a_szFile)
{
    OsPlatUsbScanFile *pfile = nullptr;
    // On failure the slot is left as it was; success hands the file to the pipe's slot.
    if (OsPlatUsbScanOpen(a_szFile, &pfile) != OS_STS_SUCCESS) {
        return false;
    }
    OsUsbPipeFileSet(a_pod, a_eosusbpipe, pfile);
    return true;
}

// The objects kept across a connection change: cancel, pause and alternate
// events and the pipe's mutex.
void ClosePipeObjects(OsUsbInfo *a_posusbinfo, int32_t a_eosusbpipe)
{
    // A connection change leaves these alone; only a full close or a failed open's cleanup calls
    // this.
    CloseHandle(&a_posusbinfo->ahCancel[a_eosusbpipe]);
    CloseHandle(&a_posusbinfo->ahPause[a_eosusbpipe]);
    CloseHandle(&a_posusbinfo->ahAlternate[a_eosusbpipe]);
    CloseHandle(&a_posusbinfo->ahMutex[a_eosusbpipe]);
}

uint16_t Bit(int32_t a_eosusbpipe)
{
    // One bit per pipe in OsUsbOpenHeld's 16-bit masks, so the pipes masked here must be numbered
    // below 16.
    return static_cast<uint16_t>(1u << a_eosusbpipe);
}

// A named object of the pipe: opened when another process made it, else
// created; true when it is there.
bool OpenOrCreate(uint32_t a_eosplatnamed, const char *a_szName, const char *a_szKind, OsPlatHandle **a_ph)
{
    OS_LOG_DEBUG(OS_LOGLEVEL_TASK, "rc>>> opening %s...<%s>", a_szKind, a_szName);
    // An object of the same name that another process made is opened first; one is created only
    // when that open fails.
    if (OsPlatHandleOpenNamed(a_eosplatnamed, a_szName, a_ph) == OS_STS_SUCCESS) {
        return true;
    }
    OS_LOG_DEBUG(OS_LOGLEVEL_TASK, "rc>>> open failed, creating %s...<%s>", a_szKind, a_szName);
    // Events are created manual-reset; mutexes pass 0 for that argument.
    uint8_t blManualReset = a_eosplatnamed == OS_PLATNAMED_EVENT ? 1 : 0;
    return OsPlatHandleCreateNamed(a_eosplatnamed, a_szName, blManualReset, 0, a_ph, nullptr) == OS_STS_SUCCESS;
}

} // namespace

// What one open acquired, per pipe, so that its failure gives back exactly
// that and no more: a reopen keeps the objects a connection change left.
struct OsUsbOpenHeld {
    // Bits of the pipes whose file slot, request record, or cancel and named objects this open
    // touched or made.
    uint16_t u16Files = 0;
    uint16_t u16Records = 0;
    uint16_t u16Objects = 0;
    // The number of device locks this open took, so a failure unlocks exactly that many.
    int32_t lLocks = 0;
    // The connection state before the open, put back when it fails.
    int32_t eosusbconnection = 0;
};

namespace {

// The pipe's request record and its completion event, which heads its wait
// group, unless an earlier open of the session made them: a transfer of
// that open may still wait on them. False when they cannot be made.
bool MakePipeRecord(OsUsbInfo *a_posusbinfo, int32_t a_eosusbpipe, OsUsbOpenHeld *a_posusbopenheld)
{
    // An existing record sets no bit, so a failed reopen leaves it for the transfers still using
    // it.
    if (a_posusbinfo->aprequest[a_eosusbpipe] != nullptr) {
        return true;
    }
    OsPlatHandle *hDone = nullptr;
    if (OsPlatHandleCreateEvent(1, 0, &hDone) != OS_STS_SUCCESS) {
        return false;
    }
    // The completion event heads the group with a count of 1; OpenAndDeviceLock appends the pipe's
    // other events later.
    a_posusbinfo->aosusbwaitgroup[a_eosusbpipe] = OsUsbWaitGroup{1, {}, {hDone}};
    // The bit is set before the request is made, so if that create fails the cleanup still closes
    // the event.
    a_posusbopenheld->u16Records |= Bit(a_eosusbpipe);
    return OsPlatUsbScanRequestCreate(hDone, &a_posusbinfo->aprequest[a_eosusbpipe]) == OS_STS_SUCCESS;
}

} // namespace

void OsUsbOpenSelectPipes(const OsUsbOpen &a_osusbopen, const OsUsbPipeChoice &a_osusbpipechoice,
                          OsUsbOpenPipe (&a_aosusbopenpipe)[OS_USBOPEN_PIPES])
{
    // Every output entry starts zeroed, so a dropped or absent pipe leaves an entry that fails
    // HasEntry.
    for (OsUsbOpenPipe &osusbopenpipe : a_aosusbopenpipe) {
        osusbopenpipe = OsUsbOpenPipe{};
    }
    bool blMonitorButtonEvents = a_osusbopen.blMonitorButtonEvents != 0;
    for (const OsUsbOpenPipe &osusbopenpipe : a_osusbopen.osusbopenpipe) {
        int32_t eosusbpipe = osusbopenpipe.eosusbpipe;
        // The first entry outside the pipe range ends the whole list: return, not continue.
        if (!IsPipeEntry(eosusbpipe)) {
            return;
        }
        const char *pszReason = DropReason(osusbopenpipe, blMonitorButtonEvents, a_osusbpipechoice);
        if (pszReason == kUsbHttp) {
            OS_LOG(OS_LOGLEVEL_INFO, "Removing usbhttp endpoint...%d", eosusbpipe);
            continue;
        }
        if (pszReason != nullptr) {
            OS_LOG(OS_LOGLEVEL_INFO, "%s", pszReason);
            continue;
        }
        // Stored at the pipe's own index, not at the list position; a later entry for the same
        // pipe overwrites an earlier one.
        a_aosusbopenpipe[eosusbpipe] = osusbopenpipe;
    }
}

bool OsUsbOpenHasLockPipe(const OsUsbOpen &a_osusbopen)
{
    // Unlike OsUsbOpenHasFlag, this scans OS_USBPIPE_LAST entries without stopping at the list's
    // end marker.
    for (size_t i = 0; i < OS_USBPIPE_LAST; ++i) {
        int32_t eosusbpipe = a_osusbopen.osusbopenpipe[i].eosusbpipe;
        if (eosusbpipe == OS_USBPIPE_LOCKIN || eosusbpipe == OS_USBPIPE_LOCKOUT) {
            return true;
        }
    }
    return false;
}

bool OsUsbOpenHasFlag(const OsUsbOpen &a_osusbopen, uint32_t a_u32PipeFlags)
{
    for (const OsUsbOpenPipe &osusbopenpipe : a_osusbopen.osusbopenpipe) {
        if (!IsPipeEntry(osusbopenpipe.eosusbpipe)) {
            return false;
        }
        if ((osusbopenpipe.u32PipeFlags & a_u32PipeFlags) != 0) {
            return true;
        }
    }
    return false;
}

void OsUsbOpenFoldNet(OsUsbOpenPipe (&a_aosusbopenpipe)[OS_USBOPEN_PIPES])
{
    // The bulk-interrupt slot is always emptied; its entry survives only by moving.
    OsUsbOpenPipe osusbopenpipe = a_aosusbopenpipe[OS_USBPIPE_BULKINTERRUPT];
    a_aosusbopenpipe[OS_USBPIPE_BULKINTERRUPT] = OsUsbOpenPipe{};
    // An entry with endpoint 0 is dropped rather than moved.
    if (osusbopenpipe.eosusbpipe != OS_USBPIPE_BULKINTERRUPT || osusbopenpipe.u8Endpoint == 0) {
        return;
    }
    // It replaces any interrupt entry already there, now as a plain interrupt with the
    // bulk-interrupt flag cleared.
    osusbopenpipe.eosusbpipe = OS_USBPIPE_INTERRUPT;
    osusbopenpipe.u32PipeFlags &= ~static_cast<uint32_t>(OS_USBPIPEFLAGS_BULKINTERRUPT);
    a_aosusbopenpipe[OS_USBPIPE_INTERRUPT] = osusbopenpipe;
}

void OsUsbOpenFoldUsb(OsUsbOpenPipe (&a_aosusbopenpipe)[OS_USBOPEN_PIPES],
                      const OsPlatUsbScanPipeConfiguration &a_configuration, uint32_t a_u32Pipes)
{
    // As on the network, the bulk-interrupt slot is emptied first; here the entry moves only if
    // the device reports an IN endpoint with the same number.
    OsUsbOpenPipe osusbopenpipe = a_aosusbopenpipe[OS_USBPIPE_BULKINTERRUPT];
    a_aosusbopenpipe[OS_USBPIPE_BULKINTERRUPT] = OsUsbOpenPipe{};
    if (osusbopenpipe.eosusbpipe != OS_USBPIPE_BULKINTERRUPT) {
        return;
    }
    // Bounded by both the reported count and the array's size.
    for (uint32_t i = 0; i < a_u32Pipes && i < OS_PLATUSBSCAN_PIPES; ++i) {
        const OsPlatUsbScanPipeInformation &pipeinformation = a_configuration.aPipeInfo[i];
        if (!IsIn(pipeinformation) || !SameNumber(osusbopenpipe.u8Endpoint, pipeinformation)) {
            continue;
        }
        osusbopenpipe.eosusbpipe = OS_USBPIPE_INTERRUPT;
        // Example: an entry endpoint 0x03 against a device endpoint 0x83 of interrupt type becomes
        // a plain interrupt; against a bulk 0x83 it keeps the flag, so OsUsbOpenMatchPipe later
        // accepts that bulk endpoint for it.
        if (pipeinformation.u32PipeType == OS_PLATUSBSCAN_PIPE_INTERRUPT) {
            osusbopenpipe.u32PipeFlags &= ~static_cast<uint32_t>(OS_USBPIPEFLAGS_BULKINTERRUPT);
        }
        a_aosusbopenpipe[OS_USBPIPE_INTERRUPT] = osusbopenpipe;
        return;
    }
}

int32_t OsUsbOpenMatchPipe(const OsUsbOpenPipe (&a_aosusbopenpipe)[OS_USBOPEN_PIPES],
                           const OsPlatUsbScanPipeInformation &a_pipeinformation)
{
    bool blBulk = a_pipeinformation.u32PipeType == OS_PLATUSBSCAN_PIPE_BULK;
    // Pipes are tried in number order and the first whose kept entry has the same endpoint number
    // and a fitting direction and type wins; 0 means the device endpoint serves no pipe.
    for (int32_t eosusbpipe = OS_USBPIPE_BULKIN; eosusbpipe <= OS_USBPIPE_BULKOUTINTERRUPT; ++eosusbpipe) {
        const OsUsbOpenPipe &osusbopenpipe = a_aosusbopenpipe[eosusbpipe];
        if (osusbopenpipe.eosusbpipe != eosusbpipe || !SameNumber(osusbopenpipe.u8Endpoint, a_pipeinformation)) {
            continue;
        }
        // Example: a bulk IN endpoint 0x82 matches a BULKIN entry whose endpoint is 0x02.
        if (IsReadPipe(eosusbpipe) && blBulk && IsIn(a_pipeinformation)) {
            return eosusbpipe;
        }
        if (IsWritePipe(eosusbpipe) && blBulk && !IsIn(a_pipeinformation)) {
            return eosusbpipe;
        }
        bool blBulkInterrupt = (osusbopenpipe.u32PipeFlags & OS_USBPIPEFLAGS_BULKINTERRUPT) != 0;
        // The interrupt pipe takes an interrupt IN endpoint, or a bulk IN one only while its entry
        // still has the bulk-interrupt flag.
        if (eosusbpipe == OS_USBPIPE_INTERRUPT && osusbopenpipe.u8Endpoint != 0 && IsIn(a_pipeinformation) &&
            (a_pipeinformation.u32PipeType == OS_PLATUSBSCAN_PIPE_INTERRUPT || (blBulk && blBulkInterrupt))) {
            return eosusbpipe;
        }
    }
    return 0;
}

const char *OsUsbOpenPipeAccess(int32_t a_eosusbpipe)
{
    // Used in OpenUsbPipe's log line; pipes in neither list get empty text.
    if (IsReadPipe(a_eosusbpipe) || a_eosusbpipe == OS_USBPIPE_INTERRUPT) {
        return "R";
    }
    return IsWritePipe(a_eosusbpipe) ? "W" : "";
}

EOSSTS COsUsbImpl::Open(OsUsbOpen *a_posusbopen, bool a_blConnect)
{
    OsUsbImplPod *p = GetPod();
    // m_posusbinfo must already point at a device record, as the log line says GetFirst provides.
    if (p->m_posusbinfo == nullptr) {
        OS_LOG(OS_LOGLEVEL_ERROR, "usb>>> must call GetFirst first...");
        return OS_STS_FAIL;
    }
    bool blOpen = p->m_lIsOpen.load(std::memory_order_acquire) != 0;
    // A null description while open is allowed: it reopens with the session's current description.
    if (blOpen && a_posusbopen != nullptr) {
        OS_LOG(OS_LOGLEVEL_ERROR, "usb>>> device is already open...");
        return OS_STS_FAIL;
    }
    int32_t eosusbwire = p->m_posusbinfo->osusbfind.eosusbwire;
    // The caller's description is read, never written: the open works on
    // its own copy.
    std::unique_ptr<OsUsbOpen> posusbopen;
    if (a_posusbopen != nullptr) {
        if (a_posusbopen->pvHandle == nullptr) {
            OS_LOG(OS_LOGLEVEL_ERROR,
                   "usb>>> must set OsUsbOpen.pvHandle to the appropriate OsUsbFind structure...");
            return OS_STS_FAIL;
        }
        posusbopen = std::make_unique<OsUsbOpen>(*a_posusbopen);
        // The wire is read from the find record pvHandle points to, which may differ from the
        // copy's own osusbfind.
        eosusbwire = static_cast<const OsUsbFind *>(posusbopen->pvHandle)->eosusbwire;
        // A copy whose osusbfind names no wire takes the session's whole find record before the
        // configuration check.
        if (posusbopen->osusbfind.eosusbwire == OS_USBWIRE_UNDEFINED) {
            posusbopen->osusbfind = p->m_posusbinfo->osusbfind;
        }
        if (!CheckDeviceConfig(&posusbopen->osusbfind)) {
            return OS_STS_FAIL;
        }
    }
    // With no description the session's current wire decides; 1394 takes the device path and the
    // three network wires take the socket path.
    switch (eosusbwire) {
    case OS_USBWIRE_USB:
    case OS_USBWIRE_1394:
        return OpenAndDeviceLock(posusbopen.get());
    case OS_USBWIRE_ETHER:
    case OS_USBWIRE_WIFI:
    case OS_USBWIRE_STATICIP:
        return OpenSocketAndDeviceLock(posusbopen.get(), a_blConnect, false);
    default:
        OS_LOG(OS_LOGLEVEL_ERROR, "unrecognized eosusbwire...%d %p", eosusbwire, static_cast<void *>(a_posusbopen));
        return OS_STS_FAIL;
    }
}

// The description becomes the session's, with its device record: the
// session's own, a copy of a probe entry, or else the fields of the
// record the description names. A pointer the client made up is never
// followed.
EOSSTS COsUsbImpl::TakeDescription(const OsUsbOpen &a_osusbopen, bool a_blNet)
{
    OsUsbImplPod *p = GetPod();
    // pvHandle is read as a find record; its posusbinfo decides which of three sources the
    // session's record comes from.
    const auto *posusbfind = static_cast<const OsUsbFind *>(a_osusbopen.pvHandle);
    if (posusbfind == nullptr) {
        OS_LOG(OS_LOGLEVEL_ERROR, "usb>>> OsUsbOpen.pvHandle is null...");
        return OS_STS_FAIL;
    }
    OsUsbInfo *posusbinfo = posusbfind->posusbinfo;
    // Example: a record that is the session's own m_osusbinfo is kept as it is; one the probe can
    // copy an entry for is copied; anything else resets the record and takes only the find fields.
    if (posusbinfo != &p->m_osusbinfo &&
        (p->m_posusbprobe == nullptr || !p->m_posusbprobe->CopyEntry(posusbinfo, &p->m_osusbinfo))) {
        p->m_osusbinfo = OsUsbInfo{};
        p->m_osusbinfo.osusbfind = *posusbfind;
    }
    // The copied find record points back at the session's own record, never at the caller's.
    p->m_osusbinfo.osusbfind.posusbinfo = &p->m_osusbinfo;
    p->m_posusbinfo = &p->m_osusbinfo;
    p->m_osusbopen = a_osusbopen;
    // Usbhttp removal is chosen only off the network, when some entry carries REMOVEFROMNET, and
    // when either the host check or the scanner service with a non-USB wire says so.
    bool blRemoveUsbHttp =
        !a_blNet && OsUsbOpenHasFlag(a_osusbopen, OS_USBPIPEFLAGS_REMOVEFROMNET) &&
        (IsWiaHost() != 0 ||
         (OsUsbUseScannerService(false) != 0 && a_osusbopen.osusbfind.eosusbwire != OS_USBWIRE_USB));
    // The selection writes into m_osusbopen's own list after the whole description was copied over
    // it, so only the kept entries remain there.
    OsUsbOpenSelectPipes(a_osusbopen, {a_blNet, blRemoveUsbHttp, RemovesWindowsEntries()},
                         p->m_osusbopen.osusbopenpipe);
    return OS_STS_SUCCESS;
}

EOSSTS COsUsbImpl::LockForOpen(uint8_t a_blReset)
{
    int32_t lTimeout = GetPod()->m_osusbopen.lLockTimeout;
    // A reset request makes a single attempt.
    EOSSTS eossts = DeviceLock(lTimeout, "OpenAndDeviceLock", 0, 0, 0, nullptr, nullptr, a_blReset);
    // Example: busy six times in a row gives five waits of 1000 and returns busy; a wait that
    // reports false ends the retries early.
    for (int32_t lRetry = 0; a_blReset == 0 && eossts == OS_STS_BUSY && lRetry < kBusyRetries; ++lRetry) {
        OS_LOG(OS_LOGLEVEL_INFO, "usb>>> unable to acquire device lock...<busy>");
        if (!OsUsbWait(kBusyRetryMs)) {
            break;
        }
        eossts = DeviceLock(lTimeout, "OpenAndDeviceLock", 0, 0, 0, nullptr, nullptr, a_blReset);
    }
    if (eossts != OS_STS_SUCCESS) {
        OS_LOG(OS_LOGLEVEL_INFO, "usb>>> unable to acquire device lock...<%d>", eossts);
    }
    return eossts;
}

EOSSTS COsUsbImpl::ReadUsbConfiguration(OsPlatUsbScanPipeConfiguration *a_pconfiguration)
{
    OsUsbInfo *posusbinfo = GetPod()->m_posusbinfo;
    OsPlatUsbScanChannelAlign channelalign{};
    uint32_t u32Count = 0;
    // The read data alignment the device reports gives the session's USB version; a short answer
    // fails.
    EOSSTS eossts = LocalDeviceIoControl(OS_USBPIPE_CONTROL, OS_PLATUSBSCAN_GETCHANNELALIGN, nullptr, 0, &channelalign,
                                         sizeof(channelalign), &u32Count, kDescribeTimeoutMs, nullptr, nullptr,
                                         nullptr, true);
    if (eossts != OS_STS_SUCCESS || u32Count < sizeof(channelalign)) {
        OS_LOG(OS_LOGLEVEL_ERROR, "usb>>> IOCTL_GET_CHANNEL_ALIGN_RQST failed...%d %d=%d", eossts,
               static_cast<int>(sizeof(channelalign)), static_cast<int>(u32Count));
        return OS_STS_FAIL;
    }
    posusbinfo->osusbfind.eosusbversion = OsUsbVersionFromAlignment(channelalign.u32ReadDataAlignment, "");
    OsPlatUsbScanDescriptorRequest request{static_cast<uint8_t>(kTypeDevice), 0, 0};
    OsPlatUsbScanDeviceDescriptor descriptor{};
    // Prefilled length and type; the answer must come back with exactly that length in both the
    // count and the descriptor.
    descriptor.u8Length = static_cast<uint8_t>(kDescriptorSize);
    descriptor.u8DescriptorType = static_cast<uint8_t>(kTypeDevice);
    u32Count = 0;
    eossts = LocalDeviceIoControl(OS_USBPIPE_CONTROL, OS_PLATUSBSCAN_GETUSBDESCRIPTOR, &request, sizeof(request),
                                  &descriptor, sizeof(descriptor), &u32Count, kDescribeTimeoutMs, nullptr, nullptr,
                                  nullptr, true);
    if (eossts != OS_STS_SUCCESS || u32Count != kDescriptorSize || descriptor.u8Length != kDescriptorSize) {
        OS_LOG(OS_LOGLEVEL_ERROR, "usb>>> IOCTL_GET_USB_DESCRIPTOR failed...%d %d=%d=%d", eossts,
               static_cast<int>(sizeof(request)), static_cast<int>(u32Count), descriptor.u8Length);
        return OS_STS_FAIL;
    }
    *a_pconfiguration = OsPlatUsbScanPipeConfiguration{};
    u32Count = 0;
    eossts = LocalDeviceIoControl(OS_USBPIPE_CONTROL, OS_PLATUSBSCAN_GETPIPECONFIGURATION, nullptr, 0,
                                  a_pconfiguration, sizeof(*a_pconfiguration), &u32Count, kConfigurationTimeoutMs,
                                  nullptr, nullptr, nullptr, true);
    if (eossts != OS_STS_SUCCESS) {
        OS_LOG(OS_LOGLEVEL_ERROR, "usb>>> IOCTL_GET_PIPE_CONFIGURATION failed...%d", eossts);
        return eossts;
    }
    // The count comes from the device: never past the pipes the answer holds.
    constexpr uint32_t kPipeSize = sizeof(OsPlatUsbScanPipeInformation);
    // Example: a u32Count of 4 plus three pipe records gives 3; a count of 4 or less gives 0,
    // whatever u32NumberOfPipes claims.
    uint32_t u32Answered = u32Count > sizeof(uint32_t) ? (u32Count - sizeof(uint32_t)) / kPipeSize : 0;
    // The stored count is cut to the smallest of claimed, answered and the array's size, so later
    // loops over aPipeInfo stay in bounds.
    uint32_t u32Pipes = std::min({a_pconfiguration->u32NumberOfPipes, u32Answered, OS_PLATUSBSCAN_PIPES});
    a_pconfiguration->u32NumberOfPipes = u32Pipes;
    OS_LOG_DEBUG(OS_LOGLEVEL_TASK, "DMP : channel align: %u %u %u", channelalign.u32EventChannelSize,
                 channelalign.u32ReadDataAlignment, channelalign.u32WriteDataAlignment);
    OS_LOG_DEBUG(OS_LOGLEVEL_TASK, "DMP : device: usb %04x vid %04x pid %04x", descriptor.u16Usb, descriptor.u16Vendor,
                 descriptor.u16Product);
    for (uint32_t i = 0; i < u32Pipes; ++i) {
        const OsPlatUsbScanPipeInformation &pipeinformation = a_pconfiguration->aPipeInfo[i];
        OS_LOG_DEBUG(OS_LOGLEVEL_TASK, "DMP : pipe %u: endpoint 0x%02x type %u packet %u", i,
                     pipeinformation.u8EndpointAddress, pipeinformation.u32PipeType,
                     pipeinformation.u16MaximumPacketSize);
    }
    return OS_STS_SUCCESS;
}

EOSSTS COsUsbImpl::OpenPipeObjects(int32_t a_eosusbpipe, OsUsbOpenHeld *a_posusbopenheld)
{
    OsUsbImplPod *p = GetPod();
    OsUsbInfo *posusbinfo = p->m_posusbinfo;
    const char *pszDevice = posusbinfo->osusbfind.szDevicefilename;
    // Created only when absent: a cancel event a connection change kept is reused and sets no bit.
    if (posusbinfo->ahCancel[a_eosusbpipe] == nullptr) {
        if (OsPlatHandleCreateEvent(1, 0, &posusbinfo->ahCancel[a_eosusbpipe]) != OS_STS_SUCCESS) {
            OS_LOG(OS_LOGLEVEL_ERROR, "usb>>> CreateEvent (cancel) pipe %d failed...<%s>", a_eosusbpipe, pszDevice);
            return OS_STS_FAIL;
        }
        a_posusbopenheld->u16Objects |= Bit(a_eosusbpipe);
    }
    // The device file has a cancel event only: no process pauses it.
    if (a_eosusbpipe == OS_USBPIPE_CONTROL) {
        return OS_STS_SUCCESS;
    }
    uint32_t u32Flags = p->m_osusbopen.osusbopenpipe[a_eosusbpipe].u32PipeFlags;
    struct Named {
        uint32_t u32Flag;
        uint32_t eosplatnamed;
        const char *szKind;
        const char *szLogKind;
        OsPlatHandle **ph;
    };
    // The mutex is made when pause or alternate is flagged, each event only for its own flag;
    // objects already present are skipped.
    const Named aNamed[] = {
        {OS_USBPIPEFLAGS_PAUSE | OS_USBPIPEFLAGS_ALTERNATE, OS_PLATNAMED_MUTEX, "mutex", "mutex",
         &posusbinfo->ahMutex[a_eosusbpipe]},
        {OS_USBPIPEFLAGS_PAUSE, OS_PLATNAMED_EVENT, "pause_event", "event", &posusbinfo->ahPause[a_eosusbpipe]},
        {OS_USBPIPEFLAGS_ALTERNATE, OS_PLATNAMED_EVENT, "alternate_event", "event",
         &posusbinfo->ahAlternate[a_eosusbpipe]},
    };
    for (const Named &named : aNamed) {
        if ((u32Flags & named.u32Flag) == 0 || *named.ph != nullptr) {
            continue;
        }
        char szName[OS_USBPIPEOBJECTNAME_SIZE];
        // The name is built from vendor, product, serial number, pipe and kind, so every process
        // opening the same device pipe reaches the same objects.
        BuildPipeObjectName(szName, sizeof(szName), posusbinfo->osusbfind.lVid, posusbinfo->osusbfind.lPid,
                            posusbinfo->osusbfind.szSerialNumber, static_cast<EOSUSBPIPE>(a_eosusbpipe), named.szKind);
        char szGlobal[OS_USBPIPEOBJECTNAME_SIZE + 8];
        snprintf(szGlobal, sizeof(szGlobal), "Global\\%s", szName);
        // An empty built name counts as a failure, as does an open and a create that both fail.
        if (szName[0] == '\0' || !OpenOrCreate(named.eosplatnamed, szGlobal, named.szLogKind, named.ph)) {
            if (named.eosplatnamed == OS_PLATNAMED_MUTEX) {
                OS_LOG(OS_LOGLEVEL_ERROR, "rc>>> create mutex failed...<%s>", szGlobal);
            } else if (named.ph == &posusbinfo->ahPause[a_eosusbpipe]) {
                OS_LOG(OS_LOGLEVEL_ERROR, "rc>>> CreateEvent (pause) pipe %d failed...<%s>", a_eosusbpipe, pszDevice);
            } else {
                OS_LOG(OS_LOGLEVEL_ERROR, "usb>>> CreateEvent (alternate) pipe %d failed...<%s>", a_eosusbpipe,
                       pszDevice);
            }
            return OS_STS_FAIL;
        }
        // Marks the pipe as having objects from this open, for the failure cleanup.
        a_posusbopenheld->u16Objects |= Bit(a_eosusbpipe);
    }
    return OS_STS_SUCCESS;
}

EOSSTS COsUsbImpl::OpenUsbPipe(int32_t a_eosusbpipe, int32_t a_lIndex, OsUsbOpenHeld *a_posusbopenheld)
{
    OsUsbInfo *posusbinfo = GetPod()->m_posusbinfo;
    const char *pszDevice = posusbinfo->osusbfind.szDevicefilename;
    char szFile[OS_PLATUSBSCAN_NAMESIZE];
    // Example: a device file name D and index 2 give D\2; the parse below must read the same index
    // back from it.
    snprintf(szFile, sizeof(szFile), "%s\\%d", pszDevice, a_lIndex);
    // A file left in the slot is closed first, and the bit is set so a failure closes whatever
    // this open puts there.
    OsPlatUsbScanClose(OsUsbPipeFileTake(GetPod(), a_eosusbpipe));
    a_posusbopenheld->u16Files |= Bit(a_eosusbpipe);
    if (!MakePipeRecord(posusbinfo, a_eosusbpipe, a_posusbopenheld)) {
        OS_LOG(OS_LOGLEVEL_ERROR, "usb>>> CreateEvent failed...<%s>", szFile);
        return OS_STS_FAIL;
    }
    OS_LOG_DEBUG(OS_LOGLEVEL_TASK, "usb>>> CreateFile(%s,%s) - %d", szFile, OsUsbOpenPipeAccess(a_eosusbpipe),
                 a_eosusbpipe);
    uint32_t u32Number = 0;
    int32_t lPipe = 0;
    // The parse checks that the built name is a pipe name with the expected index before it
    // reaches the back end.
    if (!OsPlatUsbScanParseName(szFile, &u32Number, &lPipe) || lPipe != a_lIndex ||
        !OpenPipeFile(GetPod(), a_eosusbpipe, szFile)) {
        OS_LOG(OS_LOGLEVEL_ERROR, "usb>>> CreateFile pipe %d failed...<%s>", a_eosusbpipe, pszDevice);
        return OS_STS_FAIL;
    }
    // Every read pipe except lock-in gets kPipeTimeoutMs; lock-in and the other pipes keep the
    // time-out they had.
    if (IsReadPipe(a_eosusbpipe) && a_eosusbpipe != OS_USBPIPE_LOCKIN) {
        SetTimeout(a_eosusbpipe, kPipeTimeoutMs);
    }
    return OpenPipeObjects(a_eosusbpipe, a_posusbopenheld);
}

EOSSTS COsUsbImpl::OpenUsbFiles(OsUsbOpenHeld *a_posusbopenheld)
{
    OsUsbImplPod *p = GetPod();
    OsUsbInfo *posusbinfo = p->m_posusbinfo;
    const char *pszDevice = posusbinfo->osusbfind.szDevicefilename;
    // The files a connection change left go now; their records and events
    // stay, since a transfer of the last open may still wait on them.
    for (int32_t eosusbpipe = OS_USBPIPE_BULKIN; eosusbpipe <= OS_USBPIPE_BULKOUTINTERRUPT; ++eosusbpipe) {
        OsPlatUsbScanClose(OsUsbPipeFileTake(p, eosusbpipe));
    }
    // The control bit is set before its record, so a failure at any later step closes what the
    // control pipe got.
    a_posusbopenheld->u16Files |= Bit(OS_USBPIPE_CONTROL);
    if (!MakePipeRecord(posusbinfo, OS_USBPIPE_CONTROL, a_posusbopenheld)) {
        OS_LOG(OS_LOGLEVEL_ERROR, "usb>>> CreateEvent failed...");
        return OS_STS_FAIL;
    }
    OS_LOG_DEBUG(OS_LOGLEVEL_TASK, "usb>>> CreateFile(%s,RW)", pszDevice);
    // The name comes from list files other processes write: only a device
    // file's name reaches the back end.
    uint32_t u32Number = 0;
    // Name check first: a name the number parse rejects is never opened.
    if (!OsPlatUsbScanNumber(pszDevice, &u32Number) || !OpenPipeFile(p, OS_USBPIPE_CONTROL, pszDevice)) {
        OS_LOG(OS_LOGLEVEL_ERROR, "usb>>> CreateFile control pipe failed...<%s>", pszDevice);
        return OS_STS_FAIL;
    }
    // Once the control file is open the connection reads as added and m_lWiaRequest becomes 1;
    // Close sets it to 2.
    OsUsbInfoSetConnection(posusbinfo, OS_USBCONNECTION_ADDED);
    p->m_lWiaRequest.store(1, std::memory_order_release);
    SetTimeout(OS_USBPIPE_CONTROL, kPipeTimeoutMs);
    // Only the USB wire goes on to read the pipe configuration; other wires, such as 1394, have
    // the control file alone.
    if (posusbinfo->osusbfind.eosusbwire != OS_USBWIRE_USB) {
        return OS_STS_SUCCESS;
    }
    OsPlatUsbScanPipeConfiguration configuration{};
    EOSSTS eossts = ReadUsbConfiguration(&configuration);
    if (eossts != OS_STS_SUCCESS) {
        return eossts;
    }
    // Folded before matching, so a bulk-interrupt entry is matched as the interrupt pipe.
    OsUsbOpenFoldUsb(p->m_osusbopen.osusbopenpipe, configuration, configuration.u32NumberOfPipes);
    eossts = OpenPipeObjects(OS_USBPIPE_CONTROL, a_posusbopenheld);
    // The device's pipe index i is the file index; the first failure stops the loop and is
    // returned.
    for (uint32_t i = 0; i < configuration.u32NumberOfPipes && eossts == OS_STS_SUCCESS; ++i) {
        int32_t eosusbpipe = OsUsbOpenMatchPipe(p->m_osusbopen.osusbopenpipe, configuration.aPipeInfo[i]);
        if (eosusbpipe != 0) {
            eossts = OpenUsbPipe(eosusbpipe, static_cast<int32_t>(i), a_posusbopenheld);
        }
    }
    return eossts;
}

EOSSTS COsUsbImpl::OpenAndDeviceLock(OsUsbOpen *a_posusbopen)
{
    OsUsbImplPod *p = GetPod();
    if (p->m_posusbinfo == nullptr) {
        OS_LOG(OS_LOGLEVEL_ERROR, "usb>>> must call GetFirst first...");
        return OS_STS_FAIL;
    }
    if (p->m_lIsOpen.load(std::memory_order_acquire) != 0 && a_posusbopen != nullptr) {
        OS_LOG(OS_LOGLEVEL_ERROR, "usb>>> device is already open...");
        return OS_STS_FAIL;
    }
    // Set for the whole open and cleared on every exit below.
    p->m_blDisableOsUsbSetConnection = 1;
    if (a_posusbopen != nullptr) {
        if (TakeDescription(*a_posusbopen, false) != OS_STS_SUCCESS) {
            p->m_blDisableOsUsbSetConnection = 0;
            return OS_STS_FAIL;
        }
        // Set only from a new description; a reopen keeps the previous open's value.
        p->m_blLockEndpoint = OsUsbOpenHasLockPipe(*a_posusbopen) ? 1 : 0;
        OS_LOG_DEBUG(OS_LOGLEVEL_TASK, "DMP : blLockEndpoint:         ....%d", p->m_blLockEndpoint);
    }
    OsUsbInfo *posusbinfo = p->m_posusbinfo;
    bool blNoLock = p->m_osusbopen.blNoLock != 0;
    OsUsbOpenHeld osusbopenheld;
    // Saved so a failed open can put the connection state back.
    osusbopenheld.eosusbconnection = OsUsbInfoConnection(posusbinfo);
    EOSSTS eossts = OS_STS_SUCCESS;
    // Without a lock endpoint the lock is taken before any file opens; with one it is taken below,
    // after the files.
    if (p->m_blLockEndpoint == 0 && !blNoLock) {
        eossts = LockForOpen(0);
        if (eossts != OS_STS_SUCCESS) {
            p->m_blDisableOsUsbSetConnection = 0;
            return eossts;
        }
        osusbopenheld.lLocks = 1;
    }
    bool blSimulation = p->m_blSimulation != 0;
    // A reset is planned for real USB devices only.
    bool blReset = !blSimulation && posusbinfo->osusbfind.eosusbwire == OS_USBWIRE_USB;
    if (!blSimulation) {
        // The rebuild below runs whatever OpenUsbFiles returned and covers every pipe whose group
        // exists from this or an earlier open.
        eossts = OpenUsbFiles(&osusbopenheld);
        for (int32_t eosusbpipe = OS_USBPIPE_BULKIN; eosusbpipe <= OS_USBPIPE_BULKOUTINTERRUPT; ++eosusbpipe) {
            OsUsbWaitGroup &osusbwaitgroup = posusbinfo->aosusbwaitgroup[eosusbpipe];
            if (osusbwaitgroup.u32Count == 0) {
                continue;
            }
            // Written only when it changed: a transfer of the last open may
            // be reading it.
            OsUsbWaitGroup osusbwaitgroupNew = osusbwaitgroup;
            osusbwaitgroupNew.u32Count = 1;
            // Example: a pipe with cancel and pause events but no alternate gets a count of 3:
            // completion, cancel, pause.
            for (OsPlatHandle *h : {posusbinfo->ahCancel[eosusbpipe], posusbinfo->ahPause[eosusbpipe],
                                    posusbinfo->ahAlternate[eosusbpipe]}) {
                if (h != nullptr) {
                    osusbwaitgroupNew.ah[osusbwaitgroupNew.u32Count++] = h;
                }
            }
            // Compared as raw bytes over the whole group.
            if (memcmp(&osusbwaitgroupNew, &osusbwaitgroup, sizeof(osusbwaitgroup)) != 0) {
                osusbwaitgroup = osusbwaitgroupNew;
            }
        }
    }
    if (eossts == OS_STS_SUCCESS && p->m_blLockEndpoint != 0 && !blNoLock && !blSimulation) {
        // With a lock endpoint the lock is taken once the files are open, as a single attempt with
        // the reset flag.
        eossts = LockForOpen(1);
        osusbopenheld.lLocks += eossts == OS_STS_SUCCESS ? 1 : 0;
        // After this block a reset survives only when the block did not run: success clears it,
        // and failure leaves through the cleanup.
        blReset = blReset && eossts != OS_STS_SUCCESS;
    }
    if (eossts == OS_STS_SUCCESS) {
        // The session threads start last, after every file and lock.
        eossts = StartSessionThreads();
    }
    if (eossts != OS_STS_SUCCESS) {
        // Only what the masks record is given back; records and objects an earlier open left stay
        // for its transfers.
        for (int32_t eosusbpipe = OS_USBPIPE_BULKIN; eosusbpipe <= OS_USBPIPE_BULKOUTINTERRUPT; ++eosusbpipe) {
            if ((osusbopenheld.u16Files & Bit(eosusbpipe)) != 0) {
                OsPlatUsbScanClose(OsUsbPipeFileTake(p, eosusbpipe));
            }
            if ((osusbopenheld.u16Records & Bit(eosusbpipe)) != 0) {
                ClosePipeRecord(posusbinfo, eosusbpipe);
            }
            if ((osusbopenheld.u16Objects & Bit(eosusbpipe)) != 0) {
                ClosePipeObjects(posusbinfo, eosusbpipe);
            }
        }
        // Unlocks once for each lock this open took: 0, 1 or 2.
        for (; osusbopenheld.lLocks > 0; --osusbopenheld.lLocks) {
            DeviceUnlock(0, 0);
        }
        OsUsbInfoSetConnection(posusbinfo, osusbopenheld.eosusbconnection);
        p->m_blDisableOsUsbSetConnection = 0;
        OsPlatSetLastError(0);
        return eossts;
    }
    if (blReset) {
        UsbResetAll(0);
    }
    // A simulated device opens no files, so the connection and request flags OpenUsbFiles would
    // set are set here.
    if (blSimulation) {
        OsUsbInfoSetConnection(posusbinfo, OS_USBCONNECTION_ADDED);
        p->m_lWiaRequest.store(1, std::memory_order_release);
    }
    // A reopen finds the session open; one a full close ended meanwhile
    // stays closed.
    if (a_posusbopen != nullptr) {
        p->m_lIsOpen.store(1, std::memory_order_release);
    }
    GetChunkSize(posusbinfo->osusbfind.eosusbwire, false);
    p->m_blDisableOsUsbSetConnection = 0;
    OsPlatSetLastError(0);
    return OS_STS_SUCCESS;
}

// The lock exchange connects the pipe sockets; without a_blConnect the
// first transfer does (through this open). The network open has no
// failure path: a failed device lock has given its reference back.
EOSSTS COsUsbImpl::OpenSocketAndDeviceLock(OsUsbOpen *a_posusbopen, bool a_blConnect, bool a_blLockHeld)
{
    OsUsbImplPod *p = GetPod();
    // A reconnect, with no description, locks with a time-out of 0.
    int32_t lLockTimeout = 0;
    if (a_posusbopen != nullptr) {
        if (TakeDescription(*a_posusbopen, true) != OS_STS_SUCCESS) {
            p->m_blDisableOsUsbSetConnection = 0;
            return OS_STS_FAIL;
        }
        // The bulk-interrupt entry becomes the interrupt pipe here with no device endpoint to
        // match.
        OsUsbOpenFoldNet(p->m_osusbopen.osusbopenpipe);
        lLockTimeout = p->m_osusbopen.lLockTimeout;
    } else if (p->m_posusbinfo == nullptr || p->m_lIsOpen.load(std::memory_order_acquire) == 0) {
        // A transfer or the interrupt thread reconnecting while a full close
        // runs must not open the session again behind it.
        OS_LOG(OS_LOGLEVEL_ERROR, "usb>>> the session is not open, so it is not reconnected...");
        return OS_STS_DISCONNECTED;
    }
    if (!a_blConnect) {
        // Without connecting, the control pipe's time-out comes from the lock-out connect setting,
        // 0 by default.
        p->m_alTimeout[OS_USBPIPE_CONTROL].store(OsCfgLong(OS_CFGTAG_FORCENETTIMEOUTLOCKOUTCONNECT, 0, 10),
                                                 std::memory_order_relaxed);
    } else {
        EOSSTS eossts = ConnectForOpen(lLockTimeout, a_blLockHeld);
        if (eossts != OS_STS_SUCCESS) {
            return eossts;
        }
    }
    // The presence watch runs only when a monitor file is set.
    if (p->m_posfileMonitor != nullptr) {
        EOSSTS eossts = StartPresenceWatch();
        if (eossts != OS_STS_SUCCESS) {
            return eossts;
        }
    }
    // The reference keeps the control socket alive while its buffers are sized; a missing socket
    // or a sizing failure does not fail the open.
    COsUsbNetSocket socketControl(p, OS_USBPIPE_CONTROL);
    if (socketControl && socketControl->SetBufferSizes(kControlSendBuffer, kControlReceiveBuffer) != OS_STS_SUCCESS) {
        OS_LOG(OS_LOGLEVEL_INFO, "usb>>> SetBufferSizes failed...");
    }
    // The interrupt thread starts whether or not the sockets were connected here.
    EOSSTS eossts = StartInterruptThread();
    if (eossts != OS_STS_SUCCESS) {
        return eossts;
    }
    if (a_posusbopen != nullptr) {
        p->m_lIsOpen.store(1, std::memory_order_release);
    }
    OsUsbInfoSetConnection(p->m_posusbinfo, OS_USBCONNECTION_ADDED);
    return OS_STS_SUCCESS;
}

// The ports the device record names, then the device lock, whose exchange
// with the scanner connects the sockets of the pipes it reports. Both run
// under the lock's spin word: transfers and connection changes on other
// threads reconnect through here too.
EOSSTS COsUsbImpl::ConnectForOpen(int32_t a_lLockTimeout, bool a_blLockHeld)
{
    OsUsbImplPod *p = GetPod();
    // Held through the whole connect; a refused spin is reported as busy.
    COsUsbLockSpin lockspin(p, a_blLockHeld ? 1 : 0);
    if (lockspin.Refused()) {
        return OS_STS_BUSY;
    }
    const OsUsbFind &osusbfind = p->m_posusbinfo->osusbfind;
    // atoi turns empty or non-numeric text into 0, which the check below treats as a missing port;
    // a missing interrupt port is allowed.
    p->m_alPort[OS_USBPORT_LOCKIN] = atoi(osusbfind.szLockPortIn);
    p->m_alPort[OS_USBPORT_LOCKOUT] = atoi(osusbfind.szLockPortOut);
    p->m_alPort[OS_USBPORT_INTERRUPT] = atoi(osusbfind.szEventPortIn);
    if (p->m_alPort[OS_USBPORT_LOCKIN] == 0 || p->m_alPort[OS_USBPORT_LOCKOUT] == 0) {
        OS_LOG(OS_LOGLEVEL_ERROR, "Missing lock port...%d/%d", p->m_alPort[OS_USBPORT_LOCKIN],
               p->m_alPort[OS_USBPORT_LOCKOUT]);
        return OS_STS_FAIL;
    }
    if (p->m_osusbopen.blNoLock == 0) {
        // Skipped when the description asks for no lock.
        EOSSTS eossts = DeviceLock(a_lLockTimeout, "OpenSocketAndDeviceLock", 0, 1, 1, nullptr, nullptr, 0);
        if (eossts != OS_STS_SUCCESS) {
            OS_LOG(OS_LOGLEVEL_ERROR, "DeviceLock failed...%d", eossts);
            return eossts;
        }
    }
    OsUsbInfoSetConnection(p->m_posusbinfo, OS_USBCONNECTION_ADDED);
    return OS_STS_SUCCESS;
}

void COsUsbImpl::ReleasePipes(bool a_blConnectionChange)
{
    OsUsbImplPod *p = GetPod();
    OsUsbInfo *posusbinfo = p->m_posusbinfo;
    for (int32_t eosusbpipe = OS_USBPIPE_BULKIN; eosusbpipe <= OS_USBPIPE_BULKOUTINTERRUPT; ++eosusbpipe) {
        // Out of the slot first: a transfer has then submitted on it
        // already, or never does.
        OsPlatUsbScanFile *pfile = OsUsbPipeFileTake(p, eosusbpipe);
        if (pfile != nullptr) {
            OS_LOG(OS_LOGLEVEL_INFO, "usb>>> closing osusb: cancelio on pipe %d...", eosusbpipe);
            // Cancels the pipe's pending request on the file just taken out of its slot.
            OsPlatUsbScanCancel(pfile, posusbinfo->aprequest[eosusbpipe]);
            // The interrupt pipe's completion event is also set, so a waiter on it wakes without a
            // completion.
            if (eosusbpipe == OS_USBPIPE_INTERRUPT && posusbinfo->aosusbwaitgroup[eosusbpipe].ah[0] != nullptr) {
                OsPlatHandleSetEvent(posusbinfo->aosusbwaitgroup[eosusbpipe].ah[0]);
            }
            OS_LOG(OS_LOGLEVEL_INFO, "usb>>> closing osusb: close pipe %d...", eosusbpipe);
        }
        // The temporary reference only tests the slot and is gone before the clear, so it does not
        // count as another holder.
        if (COsUsbNetSocket(GetPod(), eosusbpipe)) {
            OS_LOG(OS_LOGLEVEL_INFO, "usb>>> closing osusb: close socket %d...", eosusbpipe);
            OsUsbNetSocketClear(GetPod(), eosusbpipe);
        }
        // A connection change runs beside transfers on other threads: the
        // file's close ends their requests, but the records and events they
        // still read stay until the full close.
        OsPlatUsbScanClose(pfile);
        if (a_blConnectionChange) {
            continue;
        }
        // A full close also frees the record, its event and the cancel, pause, alternate and mutex
        // objects.
        ClosePipeFile(p, eosusbpipe);
        ClosePipeObjects(posusbinfo, eosusbpipe);
    }
}

EOSSTS COsUsbImpl::Close(bool a_blConnectionChange, const char *a_szCaller, int32_t a_lLine)
{
    OsUsbImplPod *p = GetPod();
    OS_LOG(OS_LOGLEVEL_INFO, "usb>>> closing osusb...%d <%s@%d>", a_blConnectionChange ? 1 : 0,
           a_szCaller != nullptr ? a_szCaller : "", a_lLine);
    // A requested skip returns success with nothing closed.
    if (p->m_blSkipClose != 0) {
        OS_LOG(OS_LOGLEVEL_INFO, "usb>>> closing osusb (skip requested)...");
        return OS_STS_SUCCESS;
    }
    // The connection-changed callback runs under the word the full close
    // waits for.
    if (!a_blConnectionChange && InConnectionChange()) {
        OS_LOG(OS_LOGLEVEL_ERROR, "usb>>> closing osusb (not from the connection-changed callback)...");
        return OS_STS_BUSY;
    }
    // m_blCloseBusy is tested and set under the spin, so two concurrent closes never both go on:
    // the second returns busy.
    OsSyncSpinLock(&p->m_lCloseSpin);
    if (p->m_blCloseBusy.load(std::memory_order_acquire) != 0) {
        OsSyncSpinUnlock(&p->m_lCloseSpin);
        OS_LOG(OS_LOGLEVEL_INFO, "usb>>> closing osusb (busy)...");
        return OS_STS_BUSY;
    }
    p->m_blCloseBusy.store(1, std::memory_order_release);
    OsSyncSpinUnlock(&p->m_lCloseSpin);
    OsUsbInfo *posusbinfo = p->m_posusbinfo;
    // Nothing open: success, with the busy flag released.
    if (posusbinfo == nullptr || p->m_lIsOpen.load(std::memory_order_acquire) == 0) {
        OS_LOG(OS_LOGLEVEL_INFO, posusbinfo == nullptr ? "usb>>> closing osusb (ppod->m_posusbinfo is null)..."
                                                       : "usb>>> closing osusb (ppod->m_lIsOpen is 0)...");
        p->m_blCloseBusy.store(0, std::memory_order_release);
        return OS_STS_SUCCESS;
    }
    // The simulated device ends its interrupt request before anything
    // waits for the interrupt thread that holds it.
    if (p->m_blSimulation != 0 && p->m_osusbopen.osusbopenpipe[OS_USBPIPE_INTERRUPT].eosusbpipe != 0) {
        PFNOSUSBIOHOOK pfnHook = CallbackEntry(OS_USBPIPE_INTERRUPT, OS_USBCALLBACK_IOHOOK).pfnHook;
        if (pfnHook != nullptr) {
            pfnHook(OS_USBIOCTL_CANCELIOINTERRUPT, 1, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, nullptr);
        }
    }
    if (!a_blConnectionChange) {
        // The session is marked closed before anything else, so a reconnect with no description is
        // refused from here on.
        p->m_lIsOpen.store(0, std::memory_order_release);
        p->m_vblIsClosing.store(1, std::memory_order_release);
        OS_LOG(OS_LOGLEVEL_INFO, "usb>>> closing osusb (DeviceUnlock)...");
        DeviceUnlock(1, 0);
        for (int32_t eosusbpipe = OS_USBPIPE_BULKIN; eosusbpipe <= OS_USBPIPE_BULKOUTINTERRUPT; ++eosusbpipe) {
            // Cancel events are set so transfers waiting on any pipe end before the threads are
            // stopped.
            if (posusbinfo->ahCancel[eosusbpipe] != nullptr) {
                OsPlatHandleSetEvent(posusbinfo->ahCancel[eosusbpipe]);
            }
        }
        StopSessionThreads();
        RemoteControlEnd();
    } else if (p->m_blInterruptRunning.load(std::memory_order_acquire) == 0 &&
               OsUsbInfoConnection(posusbinfo) != OS_USBCONNECTION_ADDED) {
        DeviceUnlock(1, 0);
    }
    ReleasePipes(a_blConnectionChange);
    // Both kinds of close mark the connection removed, set m_lWiaRequest to 2 and clear the ready
    // flag.
    OsUsbInfoSetConnection(posusbinfo, OS_USBCONNECTION_REMOVED);
    p->m_lWiaRequest.store(2, std::memory_order_release);
    p->m_blDeviceIsReady.store(0, std::memory_order_release);
    if (a_blConnectionChange) {
        // A connection change ends here and leaves the description and record for the reopen.
        p->m_blCloseBusy.store(0, std::memory_order_release);
        return OS_STS_SUCCESS;
    }
    // The record is the session's own: it is cleared, never freed, and
    // the next open needs a device found again.
    if (p->m_osusbopen.blKeepOsUsbOpen == 0) {
        // With blKeepOsUsbOpen set, the description stays for the next open.
        p->m_osusbopen = OsUsbOpen{};
    }
    // A change that found the session closing reads it beside this.
    std::atomic_ref<OsUsbInfo *>(p->m_posusbinfo).store(nullptr, std::memory_order_release);
    // The record is cleared only after the pointer to it is withdrawn.
    p->m_osusbinfo = OsUsbInfo{};
    OS_LOG(OS_LOGLEVEL_INFO, "usb>>> closing osusb: we are completely closed...");
    p->m_blCloseBusy.store(0, std::memory_order_release);
    return OS_STS_SUCCESS;
}
