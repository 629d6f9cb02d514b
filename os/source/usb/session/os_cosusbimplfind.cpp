// Finding scanners: the probe's tables handed to the client as records,
// the names of a device's wire, and the session's entry in the pnp list.
#include <cstdio>
#include <cstring>
#include <memory>

#include "os_coslog.h"
#include "os_cossocket.h"
#include "os_cosstring.h"
#include "os_cossync.h"
#include "usb/devicelist/os_cosdevicelist.h"
#include "usb/devicelist/os_cosusbpnplist.h"
#include "usb/devicelist/os_cosusbprobe.h"
#include "usb/session/os_cosusbimpl.h"
#include "usb/session/os_cosusbnetsock.h"
#include "usb/session/os_cosusbnew.h"

namespace {

// Size reported by GetDeviceInfo when the caller passes no buffer or a zero size, so the caller
// can allocate before asking for the text.
constexpr size_t kDeviceInfoSize = 8192;
// TLS codes as the socket's GetTlsVersion reports them; NetName picks the matching table column
// for these two and for 0, and formats any other code with its number.
constexpr int32_t kTls12 = 303;
constexpr int32_t kTls13 = 304;

// One network wire's display names: the plain name and one per known TLS version, looked up by
// eosusbwire in kNetWireNames.
struct NetWireName {
    int32_t eosusbwire;
    const char *szPlain;
    const char *szTls12;
    const char *szTls13;
};

// Searched in order by GetWireName. A network wire missing here falls through to the "UNKNOWN(n)"
// name, so a new wire needs a row to get a readable name.
constexpr NetWireName kNetWireNames[] = {
    {OS_USBWIRE_ETHER, "ETHER", "ETHER/TLS1.2", "ETHER/TLS1.3"},
    {OS_USBWIRE_WIFI, "WIFI", "WIFI/TLS1.2", "WIFI/TLS1.3"},
    {OS_USBWIRE_STATICIP, "STATICIP", "STATICIP/TLS1.2", "STATICIP/TLS1.3"},
};

// Numbered names are formatted here, one buffer per thread.
thread_local char t_szWireName[32];

// Known versions return string literals. Any other value is formatted into the thread's buffer,
// e.g. 7 gives "USBSCAN/UNKNOWN(7)". That pointer stays valid only until the next numbered name on
// the same thread, including those made by NetName or GetWireName.
const char *UsbWireName(int32_t a_eosusbversion)
{
    switch (a_eosusbversion) {
    case OS_USBVERSION_USB10:
        return "USBSCAN/1.0";
    case OS_USBVERSION_USB11:
        return "USBSCAN/1.1";
    case OS_USBVERSION_USB20:
        return "USBSCAN/2.0";
    case OS_USBVERSION_USB30:
        return "USBSCAN/3.0";
    default:
        snprintf(t_szWireName, sizeof(t_szWireName), "USBSCAN/UNKNOWN(%d)", a_eosusbversion);
        return t_szWireName;
    }
}

// Returns the column for no TLS (0), kTls12 or kTls13. Any other code appends its number to the
// plain name in the shared thread buffer, e.g. WIFI with 305 gives "WIFI/TLS(305)".
const char *NetName(const NetWireName &a_netwirename, int32_t a_lTls)
{
    switch (a_lTls) {
    case 0:
        return a_netwirename.szPlain;
    case kTls12:
        return a_netwirename.szTls12;
    case kTls13:
        return a_netwirename.szTls13;
    default:
        snprintf(t_szWireName, sizeof(t_szWireName), "%s/TLS(%d)", a_netwirename.szPlain, a_lTls);
        return t_szWireName;
    }
}

// Rounds a probed version to one of three reported values. Anything below USB20, USB10 included,
// reports as USB11; from USB20 up to but not including USB30 reports USB20; USB30 or above reports
// USB30.
int32_t ReportedVersion(int32_t a_eosusbversion)
{
    if (a_eosusbversion < OS_USBVERSION_USB20) {
        return OS_USBVERSION_USB11;
    }
    return a_eosusbversion < OS_USBVERSION_USB30 ? OS_USBVERSION_USB20 : OS_USBVERSION_USB30;
}

// The template gives both arrays the same size N, so the copy cannot overrun. The last byte is
// forced to '\0' so a source filled to its end still yields a terminated string; e.g. with N of 64
// at most 63 characters are kept.
template <size_t N>
void CopyField(char (&a_szTarget)[N], const char (&a_szSource)[N])
{
    memcpy(a_szTarget, a_szSource, N);
    a_szTarget[N - 1] = '\0';
}

// Logs the record GetInfo just filled, one field per line at task level, after a blank line that
// separates records in the log.
void DumpRecord(const OsUsbFind *a_posusbfind)
{
    const OsUsbFind &f = *a_posusbfind;
    OS_LOG_DEBUG(OS_LOGLEVEL_TASK, "%s", "");
    OS_LOG_DEBUG(OS_LOGLEVEL_TASK, "usb>>> eosusbwire:             0x%x", static_cast<unsigned>(f.eosusbwire));
    OS_LOG_DEBUG(OS_LOGLEVEL_TASK, "usb>>> eosusbversion:          %d", f.eosusbversion);
    OS_LOG_DEBUG(OS_LOGLEVEL_TASK, "usb>>> lVid:                   0x%04x", static_cast<unsigned>(f.lVid));
    OS_LOG_DEBUG(OS_LOGLEVEL_TASK, "usb>>> lPid:                   0x%04x", static_cast<unsigned>(f.lPid));
    OS_LOG_DEBUG(OS_LOGLEVEL_TASK, "usb>>> szDeviceFriendlyName:   %s", f.szDeviceFriendlyName);
    OS_LOG_DEBUG(OS_LOGLEVEL_TASK, "usb>>> szModelName:            %s", f.szModelName);
    OS_LOG_DEBUG(OS_LOGLEVEL_TASK, "usb>>> szDeviceType:           %s", f.szDeviceType);
    OS_LOG_DEBUG(OS_LOGLEVEL_TASK, "usb>>> szGroup:                %s", f.szGroup);
    OS_LOG_DEBUG(OS_LOGLEVEL_TASK, "usb>>> szMfg:                  %s", f.szMfg);
    OS_LOG_DEBUG(OS_LOGLEVEL_TASK, "usb>>> szMdl:                  %s", f.szMdl);
    OS_LOG_DEBUG(OS_LOGLEVEL_TASK, "usb>>> szSerialNumber:         %s", f.szSerialNumber);
    OS_LOG_DEBUG(OS_LOGLEVEL_TASK, "usb>>> sizetMaxChunkSize:      %d", static_cast<int>(f.sizetMaxChunkSize));
    OS_LOG_DEBUG(OS_LOGLEVEL_TASK, "usb>>> eosusbconnection:       %d", f.eosusbconnection);
    OS_LOG_DEBUG(OS_LOGLEVEL_TASK, "usb>>> szFlatbedIntegrated:    %s", f.szFlatbedIntegrated);
    OS_LOG_DEBUG(OS_LOGLEVEL_TASK, "usb>>> szDevicefilename:       %s", f.szDevicefilename);
}

} // namespace

// Starts a search. It probes again, clears the closing flag if no close is running, copies the
// first match for the group into the session's own info and fills the caller's record from it. It
// fails while a device is open or with no record, returns the probe's status when probing fails,
// and returns NOMORE when nothing matches.
EOSSTS COsUsbImpl::FindFirst(OsUsbFind *a_posusbfind, const char *a_szGroup)
{
    OsUsbImplPod *p = GetPod();
    OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "usb>>> COsUsbImpl::FindFirst...");
    if (p->m_lIsOpen.load(std::memory_order_acquire) != 0) {
        OS_LOG(OS_LOGLEVEL_ERROR, "usb>>> device is already open...");
        return OS_STS_FAIL;
    }
    if (a_posusbfind == nullptr) {
        OS_LOG(OS_LOGLEVEL_ERROR, "usb>>> a_posusbfind is null...");
        return OS_STS_FAIL;
    }
    EOSSTS eossts = OS_STS_FAIL;
    if (p->m_posusbprobe == nullptr) {
        OS_LOG(OS_LOGLEVEL_ERROR, "usbpnp>>> Not initialized...");
    } else {
        eossts = p->m_posusbprobe->Probe();
    }
    if (eossts != OS_STS_SUCCESS) {
        OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "usb>>> nothing found...");
        return eossts;
    }
    // The simulation flag is taken from this probe, so it follows whatever the latest probe found.
    p->m_blSimulation = p->m_posusbprobe->IsSimulation() ? 1 : 0;
    // A full close ended the last device's session for good; a device
    // found anew starts one, once no close is still under way.
    OsSyncSpinLock(&p->m_lCloseSpin);
    if (p->m_blCloseBusy.load(std::memory_order_acquire) == 0) {
        p->m_vblIsClosing.store(0, std::memory_order_release);
    }
    OsSyncSpinUnlock(&p->m_lCloseSpin);
    // The session keeps its own copy: the probe's table is rewritten by
    // every re-probe, on whatever thread runs it.
    OsUsbInfo *posusbinfo = p->m_posusbprobe->CopyFound(true, a_szGroup, &p->m_osusbinfo);
    // A miss clears m_posusbinfo as well, so FindNext refuses to run until a FindFirst succeeds.
    p->m_posusbinfo = posusbinfo != nullptr ? &p->m_osusbinfo : nullptr;
    if (posusbinfo == nullptr) {
        OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "usb>>> nothing found...");
        return OS_STS_NOMORE;
    }
    // GetInfo fills the record from the session's copy and the merge with that same copy follows.
    // posusbinfo is set again afterwards so the record names the session's copy once the merge is
    // done.
    GetInfo(a_posusbfind, p->m_posusbinfo);
    OsUsbFindMerge(a_posusbfind, &p->m_osusbinfo.osusbfind);
    a_posusbfind->posusbinfo = p->m_posusbinfo;
    OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "usb>>> we found something...");
    return OS_STS_SUCCESS;
}

// Continues the search begun by FindFirst with the next match for the group. It requires an
// earlier successful FindFirst, which is what sets m_posusbinfo.
EOSSTS COsUsbImpl::FindNext(OsUsbFind *a_posusbfind, const char *a_szGroup)
{
    OsUsbImplPod *p = GetPod();
    OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "usb>>> COsUsbImpl::FindNext...");
    if (p->m_posusbinfo == nullptr) {
        OS_LOG(OS_LOGLEVEL_ERROR, "usb>>> must call FindFirst first...");
        return OS_STS_FAIL;
    }
    if (p->m_lIsOpen.load(std::memory_order_acquire) != 0) {
        OS_LOG(OS_LOGLEVEL_ERROR, "usb>>> device is already open...");
        return OS_STS_FAIL;
    }
    if (a_posusbfind == nullptr) {
        OS_LOG(OS_LOGLEVEL_ERROR, "usb>>> a_posusbfind is null...");
        return OS_STS_FAIL;
    }
    if (p->m_posusbprobe == nullptr) {
        OS_LOG(OS_LOGLEVEL_ERROR, "usbpnp>>> Not initialized...");
        return OS_STS_NOMORE;
    }
    // The record describes a copy taken under the probe's lock and names
    // the entry, which the client opens through it.
    auto posusbinfoCopy = std::make_unique<OsUsbInfo>();
    OsUsbInfo *posusbinfo = p->m_posusbprobe->CopyFound(false, a_szGroup, posusbinfoCopy.get());
    if (posusbinfo == nullptr) {
        OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "usb>>> nothing found...");
        return OS_STS_NOMORE;
    }
    // GetInfo points the record at the temporary copy. The next line replaces that with the
    // pointer CopyFound returned, because the copy is freed when this method returns.
    GetInfo(a_posusbfind, posusbinfoCopy.get());
    a_posusbfind->posusbinfo = posusbinfo;
    OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "usb>>> we found something...");
    return OS_STS_SUCCESS;
}

// These four only choose the probe walk: GetFirst and GetNext step through models, ListFirst and
// ListNext through devices, with no group filter and no copy taken.
EOSSTS COsUsbImpl::GetFirst(OsUsbFind *a_posusbfind)
{
    return Walk(a_posusbfind, &COsUsbProbe::GetFirstModel);
}

EOSSTS COsUsbImpl::GetNext(OsUsbFind *a_posusbfind)
{
    return Walk(a_posusbfind, &COsUsbProbe::GetNextModel);
}

EOSSTS COsUsbImpl::ListFirst(OsUsbFind *a_posusbfind)
{
    return Walk(a_posusbfind, &COsUsbProbe::GetFirstDevice);
}

EOSSTS COsUsbImpl::ListNext(OsUsbFind *a_posusbfind)
{
    return Walk(a_posusbfind, &COsUsbProbe::GetNextDevice);
}

// Calls the given probe member through a pointer to member and fills the record straight from the
// entry it returns, so the record points into the probe's table. NOMORE means there is no probe or
// the walk is done.
EOSSTS COsUsbImpl::Walk(OsUsbFind *a_posusbfind, OsUsbInfo *(COsUsbProbe::*a_pfnWalk)())
{
    if (a_posusbfind == nullptr) {
        OS_LOG(OS_LOGLEVEL_ERROR, "a_posusbfind is null...");
        return OS_STS_FAIL;
    }
    COsUsbProbe *posusbprobe = GetPod()->m_posusbprobe;
    if (posusbprobe == nullptr) {
        OS_LOG(OS_LOGLEVEL_ERROR, "usbpnp>>> Not initialized...");
        return OS_STS_NOMORE;
    }
    OsUsbInfo *posusbinfo = (posusbprobe->*a_pfnWalk)();
    return posusbinfo != nullptr ? GetInfo(a_posusbfind, posusbinfo) : OS_STS_NOMORE;
}

// Copies one probe entry into the caller's record and marks it added or removed. Wire-specific
// fields are written only for the five listed wires. For an unknown wire the code is logged and
// still stored and the strings are copied, but version, ids, chunk size and address keep what the
// record held.
EOSSTS COsUsbImpl::GetInfo(OsUsbFind *a_posusbfind, OsUsbInfo *a_posusbinfo)
{
    if (a_posusbfind == nullptr) {
        OS_LOG(OS_LOGLEVEL_ERROR, "a_posusbfind is null...");
        return OS_STS_FAIL;
    }
    if (a_posusbinfo == nullptr) {
        OS_LOG(OS_LOGLEVEL_ERROR, "a_posusbinfo is null...");
        return OS_STS_FAIL;
    }
    OsUsbFind &r = *a_posusbfind;
    const OsUsbFind &e = a_posusbinfo->osusbfind;
    r.posusbinfo = a_posusbinfo;
    r.eosusbwire = e.eosusbwire;
    switch (e.eosusbwire) {
    case OS_USBWIRE_USB:
    case OS_USBWIRE_ETHER:
    case OS_USBWIRE_WIFI:
    case OS_USBWIRE_STATICIP:
    case OS_USBWIRE_1394:
        // Only USB reports a version, rounded by ReportedVersion; the network and 1394 wires
        // report 0.
        r.eosusbversion = e.eosusbwire == OS_USBWIRE_USB ? ReportedVersion(e.eosusbversion) : 0;
        r.lVid = e.lVid;
        r.lPid = e.lPid;
        r.sizetMaxChunkSize = static_cast<size_t>(GetChunkSize(e.eosusbwire, true));
        r.blSimDefault = e.blSimDefault;
        // Both address forms are cleared first so a record reused from another wire keeps no stale
        // bytes. Then 1394 gets its raw bytes, the network wires get their address string and USB
        // gets neither.
        memset(r.szAddress, 0, sizeof(r.szAddress));
        memset(r.u8Firewire, 0, sizeof(r.u8Firewire));
        if (e.eosusbwire == OS_USBWIRE_1394) {
            memcpy(r.u8Firewire, e.u8Firewire, sizeof(r.u8Firewire));
        } else if (e.eosusbwire != OS_USBWIRE_USB) {
            CopyField(r.szAddress, e.szAddress);
        }
        break;
    default:
        OS_LOG(OS_LOGLEVEL_ERROR, "unrecognized eosusbwire...%d", e.eosusbwire);
        break;
    }
    CopyField(r.szDeviceFriendlyName, e.szDeviceFriendlyName);
    CopyField(r.szModelName, e.szModelName);
    CopyField(r.szDeviceType, e.szDeviceType);
    CopyField(r.szGroup, e.szGroup);
    CopyField(r.szMfg, e.szMfg);
    CopyField(r.szMdl, e.szMdl);
    CopyField(r.szSerialNumber, e.szSerialNumber);
    CopyField(r.szDevicefilename, e.szDevicefilename);
    CopyField(r.szMdnsName, e.szMdnsName);
    CopyField(r.szFlatbedIntegrated, e.szFlatbedIntegrated);
    // Entry states 2 and 3 report as added; every other state, 0 included, reports as removed.
    r.eosusbconnection = a_posusbinfo->lState == 2 || a_posusbinfo->lState == 3 ? OS_USBCONNECTION_ADDED
                                                                               : OS_USBCONNECTION_REMOVED;
    DumpRecord(a_posusbfind);
    return OS_STS_SUCCESS;
}

// Builds a display name for the wire. With no entry given it describes the session's own device
// and asks its socket for the TLS version. With an entry given the TLS code stays 0, so a network
// wire gets its plain name, e.g. "ETHER" rather than "ETHER/TLS1.3".
const char *COsUsbImpl::GetWireName(const OsUsbInfo *a_posusbinfo)
{
    const OsUsbInfo *posusbinfo = a_posusbinfo;
    int32_t lTls = 0;
    if (posusbinfo == nullptr) {
        posusbinfo = GetPod()->m_posusbinfo;
        COsUsbNetSocket socket(GetPod(), OS_USBPIPE_LOCKOUT);
        if (socket) {
            lTls = socket->GetTlsVersion();
        }
    }
    // Reached when no entry was passed and the session has found none.
    if (posusbinfo == nullptr) {
        return "WIRE-???";
    }
    int32_t eosusbwire = posusbinfo->osusbfind.eosusbwire;
    if (eosusbwire == OS_USBWIRE_USB) {
        return UsbWireName(posusbinfo->osusbfind.eosusbversion);
    }
    for (const NetWireName &netwirename : kNetWireNames) {
        if (netwirename.eosusbwire == eosusbwire) {
            return NetName(netwirename, lTls);
        }
    }
    // Wires that are neither USB nor in kNetWireNames, such as 1394, get their number written into
    // the shared thread buffer.
    snprintf(t_szWireName, sizeof(t_szWireName), "UNKNOWN(%d)", eosusbwire);
    return t_szWireName;
}

// Writes the session device's description as device-list text into the caller's buffer. A null
// buffer or zero size is a size query that succeeds and reports kDeviceInfoSize. Otherwise the
// written length, terminator included, is reported.
EOSSTS COsUsbImpl::GetDeviceInfo(char *a_szBuffer, size_t a_sizetBuffer, size_t *a_psizetOut)
{
    if (a_szBuffer == nullptr || a_sizetBuffer == 0) {
        if (a_psizetOut != nullptr) {
            *a_psizetOut = kDeviceInfoSize;
        }
        return OS_STS_SUCCESS;
    }
    OsUsbImplPod *p = GetPod();
    // Prefers the found entry and falls back to the record the device was opened with. blPresent
    // is forced so the list describes the device as present.
    OsUsbFind osusbfind = p->m_posusbinfo != nullptr ? p->m_posusbinfo->osusbfind : p->m_osusbopen.osusbfind;
    osusbfind.blPresent = 1;
    // Zeroing the whole buffer first keeps the text terminated even when the list writer stops
    // short.
    memset(a_szBuffer, 0, a_sizetBuffer);
    COsDeviceList osdevicelist;
    if (!osdevicelist.LinkCreate(&osusbfind) ||
        COsDeviceList::CreateDeviceList(&osdevicelist, false, nullptr, a_szBuffer, a_sizetBuffer, nullptr, false,
                                        false, nullptr, false, false) == nullptr) {
        a_szBuffer[0] = '\0';
        OS_LOG(OS_LOGLEVEL_ERROR, "usb>>> GetDeviceInfo: the text does not fit...%zu", a_sizetBuffer);
        return OS_STS_NOMEMORY;
    }
    // Each pass pulls one indent level in by a tab, and the order matters. The shallow pass runs
    // first, so a line just shortened from two tabs to one is not seen again by the one-tab pass;
    // run the other way, deeper lines would lose two tabs. Example: "\n\t\t<" is left alone by the
    // first pass and becomes "\n\t<" in the second.
    if (a_szBuffer[0] != '\0') {
        SStrReplace(a_szBuffer, a_sizetBuffer, "\n\t<", "\n<", true);
        SStrReplace(a_szBuffer, a_sizetBuffer, "\n\t\t<", "\n\t<", true);
        SStrReplace(a_szBuffer, a_sizetBuffer, "\n\t\t\t<", "\n\t\t<", true);
    }
    if (a_psizetOut != nullptr) {
        *a_psizetOut = strlen(a_szBuffer) + 1;
    }
    OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "GetDeviceInfo: <%s>", a_szBuffer);
    return OS_STS_SUCCESS;
}

// Both pass straight to the pnp list, which exists only after RegisterHostDevice or MakePnpList
// made it. Before then they log and either fail or do nothing.
EOSSTS COsUsbImpl::PnpAdd(const char *a_szRecord)
{
    COsUsbPnpList *posusbpnplist = GetPod()->m_posusbpnplist;
    if (posusbpnplist == nullptr) {
        OS_LOG(OS_LOGLEVEL_ERROR, "PnpAdd called at a bad time...");
        return OS_STS_FAIL;
    }
    return posusbpnplist->Add(a_szRecord, nullptr, false);
}

void COsUsbImpl::Remove()
{
    COsUsbPnpList *posusbpnplist = GetPod()->m_posusbpnplist;
    if (posusbpnplist == nullptr) {
        OS_LOG(OS_LOGLEVEL_ERROR, "Remove called at a bad time...");
        return;
    }
    posusbpnplist->Remove();
}

// Makes the pnp list on first need and keeps it, so later calls return true at once. This list
// gets no config text, unlike the one RegisterHostDevice seeds.
bool COsUsbImpl::MakePnpList()
{
    OsUsbImplPod *p = GetPod();
    if (p->m_posusbpnplist != nullptr) {
        return true;
    }
    p->m_posusbpnplist = OsUsbNew<COsUsbPnpList>("COsUsbPnpList", p->m_posusb, nullptr, nullptr);
    if (p->m_posusbpnplist == nullptr) {
        OS_LOG(OS_LOGLEVEL_ERROR, "OsMemNew failed...");
        return false;
    }
    return true;
}

// Both report BUSY when the list cannot be made.
EOSSTS COsUsbImpl::IsResourceAvailable(const char *a_szDevicefilename)
{
    return MakePnpList() ? GetPod()->m_posusbpnplist->IsResourceAvailable(a_szDevicefilename) : OS_STS_BUSY;
}

EOSSTS COsUsbImpl::PnpGetSerialNumbers(char *a_szBuffer, size_t a_sizetBuffer)
{
    return MakePnpList() ? GetPod()->m_posusbpnplist->GetSerialNumbers(a_szBuffer, a_sizetBuffer) : OS_STS_BUSY;
}
