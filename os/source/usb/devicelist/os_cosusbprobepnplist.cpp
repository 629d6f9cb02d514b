/*
 * Finds the session's device in the reports the scanner service delivers through a COsUsbPnpList,
 * and follows it across wires. Probe polls one report and parses each <device> record. It merges
 * in the registered model with the same wire, vid and pid, fills the found table and chooses the
 * current device; the last record added also stays in m_osusbfind as the device Online follows.
 * Online reads either a ".pnp.list" file or a polled change report and merges the matching entries
 * into m_osusbfind, preferring USB, then ether, then wifi, with static IP below them. One mutex
 * serialises the public calls, while the wait before a poll is taken outside it.
 */
#include "os_cosusbprobepnplist.h"

#include <cstring>
#include <string>

#include "os_coscfg.h"
#include "os_cosfile.h"
#include "os_cosfileops.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cosstring.h"
#include "os_costime.h"
#include "usb/devicelist/os_cosdevicelist.h"
#include "usb/devicelist/os_cosusbpnplist.h"
#include "usb/discovery/os_cosdnsresolver.h"

// Milliseconds Online sleeps before polling a change report, outside the mutex; the list-file path
// does not wait.
std::atomic<int32_t> g_lOsUsbProbePnpListOnlineWait{1000};

namespace {

// Longest record text parsed: a longer <device> record is cut to 4095 characters.
constexpr size_t kRecordText = 4096;
// Timeout passed to the read of a ".pnp.list" file.
constexpr int32_t kListFileWaitMs = 10000;

// A value into a field of the record; false when it is empty.
template <size_t N>
bool ReadField(const char *a_szText, const char *a_szTag, char (&a_szField)[N])
{
    // The field is zeroed first, so a missing tag leaves it empty rather than keeping an older
    // value.
    memset(a_szField, 0, N);
    return OsUsbPnpListValue(a_szText, a_szTag, a_szField, N);
}

int32_t ReadHex(const char *a_szText, const char *a_szTag)
{
    char szValue[64];
    ReadField(a_szText, a_szTag, szValue);
    // The value is parsed as hexadecimal; ReadRequired rejects a result of 0.
    return static_cast<int32_t>(StrHexToU32(szValue));
}

EOSUSBWIRE WireOf(const char *a_szText)
{
    // The first tag found in the order usb, ether, wifi, staticip decides the wire, and a record
    // with none is taken as USB. Example: a record holding both <ether> and <wifi> is ETHER.
    if (strstr(a_szText, "<usb>") != nullptr) {
        return OS_USBWIRE_USB;
    }
    if (strstr(a_szText, "<ether>") != nullptr) {
        return OS_USBWIRE_ETHER;
    }
    if (strstr(a_szText, "<wifi>") != nullptr) {
        return OS_USBWIRE_WIFI;
    }
    return strstr(a_szText, "<staticip>") != nullptr ? OS_USBWIRE_STATICIP : OS_USBWIRE_USB;
}

// The wire's own name value; false, logged with the report, when missing.
bool ReadWireName(const char *a_szText, OsUsbFind *a_posusbfind, const char *a_szReport)
{
    // Each wire is named by a different field: USB by its device file, static IP by its DNS name,
    // and every other wire by its mDNS name.
    switch (a_posusbfind->eosusbwire) {
    case OS_USBWIRE_USB:
        if (!ReadField(a_szText, "devicefilename", a_posusbfind->szDevicefilename)) {
            OS_LOG(OS_LOGLEVEL_ERROR, "usbpnp>>> Missing devicefilename...<%s>", a_szReport);
            return false;
        }
        return true;
    case OS_USBWIRE_STATICIP:
        if (!ReadField(a_szText, "ipdns", a_posusbfind->szIpdns)) {
            OS_LOG(OS_LOGLEVEL_ERROR, "usbpnp>>> Missing ipdns...<%s>", a_szReport);
            return false;
        }
        return true;
    default:
        if (!ReadField(a_szText, "mdnsname", a_posusbfind->szMdnsName)) {
            OS_LOG(OS_LOGLEVEL_ERROR, "usbpnp>>> Missing mdnsname...<%s>", a_szReport);
            return false;
        }
        return true;
    }
}

bool ReadSsid(const char *a_szText, OsUsbFind *a_posusbfind)
{
    // Sized for 64 hex characters and a 32-character name, each with its terminator; the hex form
    // wins when both are present.
    char szHex[65];
    char szName[33];
    if (ReadField(a_szText, "ssidnamehex", szHex)) {
        OsUsbSsidFromHex(&a_posusbfind->osusbssid, szHex);
    } else if (ReadField(a_szText, "ssidname", szName)) {
        OsUsbSsidFromName(&a_posusbfind->osusbssid, szName);
    }
    // Success is judged by the converted SSID, so a value that converts to nothing still fails.
    return a_posusbfind->osusbssid.szHex[0] != '\0';
}

// The required values in their order; false at the first one missing.
bool ReadRequired(const char *a_szText, OsUsbFind *a_posusbfind, const char *a_szReport)
{
    // A record is dropped at the first missing value, and the log quotes the whole report it came
    // from; ProbeReport then skips it and parses the next record.
    if (!ReadField(a_szText, "model", a_posusbfind->szModelName)) {
        OS_LOG(OS_LOGLEVEL_ERROR, "usbpnp>>> Missing model...<%s>", a_szReport);
        return false;
    }
    if (!ReadField(a_szText, "devicefriendlyname", a_posusbfind->szDeviceFriendlyName)) {
        OS_LOG(OS_LOGLEVEL_ERROR, "usbpnp>>> Missing devicefriendlyname...<%s>", a_szReport);
        return false;
    }
    if (!ReadField(a_szText, "devicetype", a_posusbfind->szDeviceType)) {
        OS_LOG(OS_LOGLEVEL_ERROR, "usbpnp>>> Missing devicetype...<%s>", a_szReport);
        return false;
    }
    if (!ReadWireName(a_szText, a_posusbfind, a_szReport)) {
        return false;
    }
    // Wifi records need an SSID, and static IP records are the only ones allowed to omit a serial
    // number.
    if (a_posusbfind->eosusbwire == OS_USBWIRE_WIFI && !ReadSsid(a_szText, a_posusbfind)) {
        OS_LOG(OS_LOGLEVEL_ERROR, "usbpnp>>> Missing ssidname...<%s>", a_szReport);
        return false;
    }
    if (a_posusbfind->eosusbwire != OS_USBWIRE_STATICIP &&
        !ReadField(a_szText, "serialnumber", a_posusbfind->szSerialNumber)) {
        OS_LOG(OS_LOGLEVEL_ERROR, "usbpnp>>> Missing serialnumber...<%s>", a_szReport);
        return false;
    }
    if (!ReadField(a_szText, "directory", a_posusbfind->szDirectory)) {
        OS_LOG(OS_LOGLEVEL_ERROR, "usbpnp>>> Missing directory...<%s>", a_szReport);
        return false;
    }
    a_posusbfind->lVid = ReadHex(a_szText, "vid");
    if (a_posusbfind->lVid == 0) {
        OS_LOG(OS_LOGLEVEL_ERROR, "usbpnp>>> vid is zero...<%s>", a_szReport);
        return false;
    }
    a_posusbfind->lPid = ReadHex(a_szText, "pid");
    if (a_posusbfind->lPid == 0) {
        OS_LOG(OS_LOGLEVEL_ERROR, "usbpnp>>> pid is zero...<%s>", a_szReport);
        return false;
    }
    return true;
}

void ReadNetwork(const char *a_szText, OsUsbFind *a_posusbfind)
{
    // The same ipv4 value goes into both the address and the ipv4 field.
    ReadField(a_szText, "ipv4", a_posusbfind->szAddress);
    ReadField(a_szText, "ipv4", a_posusbfind->szIpv4);
    // A static IP record without ipv4 is resolved from its DNS name; an empty result leaves both
    // fields empty and is logged, but the record is still kept.
    if (a_posusbfind->eosusbwire == OS_USBWIRE_STATICIP && a_posusbfind->szIpv4[0] == '\0') {
        char szAddress[32] = {};
        OsDnsResolve(a_posusbfind->szIpdns, szAddress, sizeof(szAddress));
        OsUsbFieldSet(a_posusbfind->szIpv4, szAddress);
        OsUsbFieldSet(a_posusbfind->szAddress, szAddress);
        if (a_posusbfind->szIpv4[0] == '\0') {
            OS_LOG(OS_LOGLEVEL_ERROR, "usbpnp>>> unable to resolve...<%s>", a_posusbfind->szIpdns);
        }
    }
    ReadField(a_szText, "lockportin", a_posusbfind->szLockPortIn);
    ReadField(a_szText, "lockportout", a_posusbfind->szLockPortOut);
    ReadField(a_szText, "eventportin", a_posusbfind->szEventPortIn);
}

bool IsMatch(const OsUsbFind &a_osusbfindEntry, const OsUsbFind &a_osusbfindCurrent)
{
    // The config flag is looked up on every comparison; when it is set, entries on another wire
    // can still match.
    const char *pszIgnoreWire =
        g_poscfg != nullptr ? g_poscfg->Get(OS_CFGSECTION_MAIN, OS_CFGTAG_FORCEONLINEIGNOREWIRE) : nullptr;
    bool blIgnoreWire = pszIgnoreWire != nullptr && strtol(pszIgnoreWire, nullptr, 0) != 0;
    if (!blIgnoreWire && a_osusbfindEntry.eosusbwire != a_osusbfindCurrent.eosusbwire) {
        return false;
    }
    if (a_osusbfindEntry.lVid != a_osusbfindCurrent.lVid || a_osusbfindEntry.lPid != a_osusbfindCurrent.lPid) {
        return false;
    }
    // Serial numbers decide only when both are non-empty and neither side is USB. Example: a USB
    // entry "A" against current "B" matches; two ether entries "A" and "B" do not; an ether entry
    // without a serial matches any.
    bool blSerials = a_osusbfindEntry.szSerialNumber[0] != '\0' && a_osusbfindCurrent.szSerialNumber[0] != '\0';
    bool blUsb = a_osusbfindEntry.eosusbwire == OS_USBWIRE_USB || a_osusbfindCurrent.eosusbwire == OS_USBWIRE_USB;
    return !blSerials || blUsb || strcmp(a_osusbfindEntry.szSerialNumber, a_osusbfindCurrent.szSerialNumber) == 0;
}

// Which entries a walk took, and the wire the device keeps.
struct Taken {
    bool blUsb = false;
    bool blEther = false;
    bool blWifi = false;
    bool blStaticip = false;
    // OS_USBWIRE_UNDEFINED blocks nothing; only OnlineSlotFile sets another value here.
    int32_t eosusbwireKept = OS_USBWIRE_UNDEFINED;
};

void Take(OsUsbFind *a_posusbfindUpdated, const OsUsbFind &a_osusbfindEntry)
{
    // A change of model or wire is logged before the merge; the merge happens in either case.
    if (strcmp(a_posusbfindUpdated->szModelName, a_osusbfindEntry.szModelName) != 0 ||
        a_posusbfindUpdated->eosusbwire != a_osusbfindEntry.eosusbwire) {
        OS_LOG(OS_LOGLEVEL_INFO, "usbpnp>>> changing device: %s --> %s", a_posusbfindUpdated->szModelName,
               a_osusbfindEntry.szModelName);
    }
    OsUsbFindMerge(a_posusbfindUpdated, &a_osusbfindEntry);
}

// One matching entry by the walk's rules; the kept wire holds back the
// weaker wires as a taken one does.
void TakeEntry(OsUsbFind *a_posusbfindUpdated, OsUsbFind *a_posusbfindEntry, Taken *a_ptaken)
{
    int32_t eosusbwireKept = a_ptaken->eosusbwireKept;
    // The entry's event is cleared before any merge below.
    a_posusbfindEntry->lEvent = 0;
    // An entry with a device file is always taken, even after ether or wifi. Example: ether then
    // USB entries are both merged, USB last; USB then ether merges only USB.
    if (a_posusbfindEntry->szDevicefilename[0] != '\0') {
        Take(a_posusbfindUpdated, *a_posusbfindEntry);
        a_ptaken->blUsb = true;
        return;
    }
    if (a_posusbfindEntry->szMdnsName[0] != '\0' &&
        (a_posusbfindEntry->eosusbwire == OS_USBWIRE_ETHER || a_posusbfindEntry->eosusbwire == OS_USBWIRE_WIFI)) {
        bool blEther = a_posusbfindEntry->eosusbwire == OS_USBWIRE_ETHER;
        // Ether is blocked by USB taken or kept; wifi is also blocked by ether taken or kept.
        // Example: with USB kept, a wifi entry is skipped entirely.
        bool blBlocked = a_ptaken->blUsb || eosusbwireKept == OS_USBWIRE_USB ||
                         (!blEther && (a_ptaken->blEther || eosusbwireKept == OS_USBWIRE_ETHER));
        if (!blBlocked) {
            Take(a_posusbfindUpdated, *a_posusbfindEntry);
            (blEther ? a_ptaken->blEther : a_ptaken->blWifi) = true;
        }
        return;
    }
    // A static IP entry is always merged, but marks blStaticip only when no other wire was taken
    // or kept, so on its own it counts as found only when nothing better exists.
    if (a_posusbfindEntry->szIpdns[0] != '\0') {
        bool blOther = a_ptaken->blUsb || a_ptaken->blEther || a_ptaken->blWifi ||
                       eosusbwireKept == OS_USBWIRE_USB || eosusbwireKept == OS_USBWIRE_ETHER ||
                       eosusbwireKept == OS_USBWIRE_WIFI;
        OsUsbFindMerge(a_posusbfindUpdated, a_posusbfindEntry);
        a_ptaken->blStaticip = a_ptaken->blStaticip || !blOther;
        return;
    }
    OS_LOG(OS_LOGLEVEL_ERROR, "Not sure how we got here...");
}

} // namespace

COsUsbProbePnpList::COsUsbProbePnpList(COsUsb *a_posusb, COsUsbPnpList *a_posusbpnplist)
    : m_osusbprobetable(OS_USBPROBE_DEVICECURSOR_OWN)
{
    (void)a_posusbpnplist;
    // If the buffer or the table cannot be had, no COsUsbPnpList is made, and the null
    // m_posusbpnplist then makes every poll fail before the buffer is used.
    m_pszReport.reset(new (std::nothrow) char[OS_USBPROBEPNPLIST_REPORTSIZE]);
    if (!m_osusbprobetable.Allocate() || m_pszReport == nullptr) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "We're in our unhappy place...");
        return;
    }
    try {
        // A COsUsbPnpListError from the constructor leaves the pointer null with the same effect;
        // the owner goes in as an untyped pointer and the two other arguments as null.
        m_posusbpnplist = std::make_unique<COsUsbPnpList>(static_cast<void *>(a_posusb), nullptr, nullptr);
        OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "mem>>> addr:%p  size:%7d  new %s", static_cast<void *>(m_posusbpnplist.get()),
                     static_cast<int>(sizeof(COsUsbPnpList)), "COsUsbPnpList");
    } catch (const COsUsbPnpListError &) {
        OS_LOG(OS_LOGLEVEL_ERROR, "usbpnp>>> OsMemNew failed...");
    }
}

COsUsbProbePnpList::~COsUsbProbePnpList()
{
    // Only logs; the unique pointers release the list and the report buffer.
    if (m_posusbpnplist != nullptr) {
        OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "mem>>> addr:%p delete-object", static_cast<void *>(m_posusbpnplist.get()));
    }
}

EOSSTS COsUsbProbePnpList::RegisterDevicesForProbe(const char *a_szDeviceList, const char *a_szOptions)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Options and the old registrations go before the load, so a failed load leaves no registered
    // models.
    m_osusbprobetable.ReadOptions(a_szOptions);
    m_osusbprobetable.ClearRegistered();
    // The parsed list is local, so only what AddRegistered puts into the table outlasts this call;
    // entries on every wire are registered.
    COsDeviceList osdevicelist;
    if (osdevicelist.Load(false, a_szDeviceList) != OS_STS_SUCCESS) {
        OS_LOG(OS_LOGLEVEL_ERROR, "usbpnp>>> Load failed...");
        return OS_STS_FAIL;
    }
    OsUsbFind *posusbfind = osdevicelist.GetFirst("COsUsbProbePnpList::RegisterDevicesForProbe", __FILE__, __LINE__, 1);
    COsDeviceListLock osdevicelistlock(&osdevicelist);
    for (; posusbfind != nullptr; posusbfind = osdevicelist.GetNext(posusbfind)) {
        // Stops at the first entry the table refuses.
        if (m_osusbprobetable.AddRegistered(posusbfind) == nullptr) {
            break;
        }
    }
    return OS_STS_SUCCESS;
}

EOSSTS COsUsbProbePnpList::Probe()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_osusbprobetable.IsSimulation()) {
        EOSSTS eossts = m_osusbprobetable.Simulate(false, true);
        OS_LOG(OS_LOGLEVEL_INFO, "usbpnp>>> probe exit...");
        return eossts;
    }
    return ProbeReport();
}

EOSSTS COsUsbProbePnpList::ProbeReport()
{
    if (m_posusbpnplist == nullptr) {
        OS_LOG(OS_LOGLEVEL_ERROR, "usbpnp>>> Poll failed...");
        return OS_STS_FAIL;
    }
    char *pszReport = m_pszReport.get();
    // Poll gets one byte less than the buffer, so the zeroed last byte keeps the report terminated
    // for the strstr calls below.
    memset(pszReport, 0, OS_USBPROBEPNPLIST_REPORTSIZE);
    EOSSTS eossts = m_posusbpnplist->Poll(pszReport, OS_USBPROBEPNPLIST_REPORTSIZE - 1, true, false);
    if (eossts != OS_STS_SUCCESS) {
        OS_LOG(OS_LOGLEVEL_ERROR, "usbpnp>>> Poll failed...");
        return eossts;
    }
    // The found table is cleared only after a successful poll, so a failed poll keeps the previous
    // results.
    m_osusbprobetable.ClearFound();
    std::string szText;
    // Each record runs from "<device>" to the next "</device>", or to the end of the report when
    // that tag is missing; the next search starts one character in, so each opening tag is visited
    // once.
    for (const char *pszDevice = strstr(pszReport, "<device>"); pszDevice != nullptr;
         pszDevice = strstr(pszDevice + 1, "<device>")) {
        const char *pszEnd = strstr(pszDevice, "</device>");
        size_t sizetLength = pszEnd != nullptr ? static_cast<size_t>(pszEnd - pszDevice) : strlen(pszDevice);
        szText.assign(pszDevice, sizetLength < kRecordText - 1 ? sizetLength : kRecordText - 1);
        // A forced report lists a device that just left in full.
        if (szText.find("<pnp>removed</pnp>") != std::string::npos) {
            continue;
        }
        OsUsbFind osusbfind{};
        osusbfind.eosusbwire = WireOf(szText.c_str());
        // A record missing a required value is skipped, and m_osusbfind keeps the previous record.
        if (!ReadRequired(szText.c_str(), &osusbfind, pszReport)) {
            continue;
        }
        if (osusbfind.eosusbwire != OS_USBWIRE_USB) {
            ReadNetwork(szText.c_str(), &osusbfind);
        }
        ReadField(szText.c_str(), "resourcemodelname", osusbfind.szResourceModelName);
        ReadField(szText.c_str(), "resourcedevicetype", osusbfind.szResourceDeviceType);
        ReadField(szText.c_str(), "resourcedevicefilename", osusbfind.szResourceDeviceFilename);
        // m_osusbfind is the working record here; after the loop it holds the last record that
        // reached AddFound, which is the device Online follows.
        m_osusbfind = osusbfind;
        // The table's model cursor is used while the mutex is held; the first registered model
        // with the same wire, vid and pid is merged in, and a record that matches none is added as
        // read.
        for (OsUsbInfo *posusbinfo = m_osusbprobetable.GetFirstModel(); posusbinfo != nullptr;
             posusbinfo = m_osusbprobetable.GetNextModel()) {
            const OsUsbFind &osusbfindRegistered = posusbinfo->osusbfind;
            if (osusbfindRegistered.eosusbwire == osusbfind.eosusbwire && osusbfindRegistered.lVid == osusbfind.lVid &&
                osusbfindRegistered.lPid == osusbfind.lPid) {
                OsUsbFindMerge(&m_osusbfind, &osusbfindRegistered);
                break;
            }
        }
        if (m_osusbprobetable.AddFound(&m_osusbfind) == nullptr) {
            break;
        }
    }
    m_osusbprobetable.SortModelsFirst();
    // Without a current device the probe reports OS_STS_NOMORE, and the found table keeps what was
    // added.
    if (!m_osusbprobetable.TakeCurrentFromModels()) {
        OS_LOG(OS_LOGLEVEL_INFO, "usbpnp>>> probe exit...");
        return OS_STS_NOMORE;
    }
    return OS_STS_SUCCESS;
}

bool COsUsbProbePnpList::Online(OsUsbInfo *a_posusbinfo, COsFile *a_posfile)
{
    // A null file, or a path without ".pnp.list", leads to the change-report check.
    char szPath[512] = {};
    if (a_posfile != nullptr) {
        a_posfile->MonitorGet(nullptr, szPath, sizeof(szPath), nullptr, nullptr, nullptr);
    }
    if (strstr(szPath, ".pnp.list") != nullptr) {
        std::lock_guard<std::mutex> lock(m_mutex);
        return OnlineListFile(a_posusbinfo, szPath);
    }
    // The pause is taken outside the mutex, so the walks are not held up by it.
    OsSleep(g_lOsUsbProbePnpListOnlineWait.load(), __FILE__, __LINE__);
    std::lock_guard<std::mutex> lock(m_mutex);
    return OnlineSlotFile(a_posusbinfo);
}

bool COsUsbProbePnpList::Present(OsUsbInfo *a_posusbinfo, const OsUsbFind *a_posusbfind)
{
    // Marks the device found with a count of 1 and always returns true; the out record takes the
    // updated copy, and m_osusbfind absorbs it for the next check.
    m_osusbprobetable.m_lFoundCount = 1;
    if (a_posusbinfo != nullptr) {
        a_posusbinfo->osusbfind = *a_posusbfind;
    }
    OsUsbFindMerge(&m_osusbfind, a_posusbfind);
    return true;
}

bool COsUsbProbePnpList::OnlineListFile(OsUsbInfo *a_posusbinfo, const char *a_szPath)
{
    char *pszData = nullptr;
    size_t sizetData = 0;
    EOSSTS eossts = OsFileReadFile(a_szPath, &pszData, 1, 0, &sizetData, kListFileWaitMs);
    // A failed read or load returns false without touching the found count, unlike a list with no
    // match.
    if (eossts != OS_STS_SUCCESS) {
        OS_LOG(OS_LOGLEVEL_INFO, "OsFileReadFile failed...%d <%s>", static_cast<int>(eossts), a_szPath);
        return false;
    }
    COsDeviceList osdevicelist;
    eossts = osdevicelist.Load(true, pszData);
    OsMemFree(pszData, __FILE__, __LINE__, OS_LOGFLAG_NORMAL);
    if (eossts != OS_STS_SUCCESS) {
        OS_LOG(OS_LOGLEVEL_ERROR, "Load failed...%d <%s>", static_cast<int>(eossts), a_szPath);
        return false;
    }
    // Entries are merged into a copy, so m_osusbfind stays the reference for IsMatch through the
    // whole walk; no wire is kept on this path.
    OsUsbFind osusbfindUpdated = m_osusbfind;
    Taken taken;
    OsUsbFind *posusbfind = osdevicelist.GetFirst("COsUsbProbePnpList::Online", __FILE__, __LINE__, 1);
    {
        COsDeviceListLock osdevicelistlock(&osdevicelist);
        for (; posusbfind != nullptr; posusbfind = osdevicelist.GetNext(posusbfind)) {
            if (IsMatch(*posusbfind, m_osusbfind)) {
                TakeEntry(&osusbfindUpdated, posusbfind, &taken);
            }
        }
    }
    if (taken.blUsb || taken.blEther || taken.blWifi || taken.blStaticip) {
        return Present(a_posusbinfo, &osusbfindUpdated);
    }
    // With nothing taken the device counts as gone, and the found count drops to 0.
    m_osusbprobetable.m_lFoundCount = 0;
    return false;
}

bool COsUsbProbePnpList::OnlineSlotFile(OsUsbInfo *a_posusbinfo)
{
    if (a_posusbinfo != nullptr) {
        // The out record is zeroed first, so it comes back empty when the poll fails or the device
        // is gone.
        memset(a_posusbinfo, 0, sizeof(*a_posusbinfo));
    }
    char *pszReport = m_pszReport.get();
    EOSSTS eossts = OS_STS_FAIL;
    if (m_posusbpnplist != nullptr) {
        memset(pszReport, 0, OS_USBPROBEPNPLIST_REPORTSIZE);
        eossts = m_posusbpnplist->Poll(pszReport, OS_USBPROBEPNPLIST_REPORTSIZE - 1, true, false);
    }
    if (eossts != OS_STS_SUCCESS) {
        OS_LOG(OS_LOGLEVEL_ERROR, "usbpnp>>> Poll failed...");
        m_osusbprobetable.m_lFoundCount = 0;
        return false;
    }
    // A nonzero found count means the device was last seen present; empty or unrelated reports
    // fall back to that answer.
    bool blRemembered = m_osusbprobetable.m_lFoundCount != 0;
    auto Remembered = [&] {
        if (blRemembered && a_posusbinfo != nullptr) {
            a_posusbinfo->osusbfind = m_osusbfind;
        }
        return blRemembered;
    };
    // An empty report means no change, so the last answer stands.
    if (pszReport[0] == '\0') {
        return Remembered();
    }
    // Each "</folder>" grows by 41 bytes; the document gets a buffer of its own.
    std::string szDocument = pszReport;
    // Both the opening and the closing pnpchange tags become devicelist tags; the search resumes
    // at the replacement, which cannot contain "pnpchange>" again.
    for (size_t sizetAt = szDocument.find("pnpchange>"); sizetAt != std::string::npos;
         sizetAt = szDocument.find("pnpchange>", sizetAt)) {
        szDocument.replace(sizetAt, 10, "devicelist>");
    }
    // Each search resumes past the 50-character replacement, so every closing folder tag gets the
    // inserted element exactly once.
    for (size_t sizetAt = szDocument.find("</folder>"); sizetAt != std::string::npos;
         sizetAt = szDocument.find("</folder>", sizetAt + 50)) {
        szDocument.replace(sizetAt, 9, "</folder><zqscannerservice>true</zqscannerservice>");
    }
    COsDeviceList osdevicelist;
    if (osdevicelist.Load(true, szDocument.c_str()) != OS_STS_SUCCESS) {
        OS_LOG(OS_LOGLEVEL_ERROR, "Load failed...");
        return false;
    }
    // First walk: the wires of matching entries with event 2 are OR-ed into a mask of removed
    // wires.
    int32_t eosusbwireRemoved = 0;
    OsUsbFind *posusbfind = osdevicelist.GetFirst("COsUsbProbePnpList::Online", __FILE__, __LINE__, 1);
    {
        COsDeviceListLock osdevicelistlock(&osdevicelist);
        for (; posusbfind != nullptr; posusbfind = osdevicelist.GetNext(posusbfind)) {
            if (posusbfind->lEvent == 2 && IsMatch(*posusbfind, m_osusbfind)) {
                eosusbwireRemoved |= posusbfind->eosusbwire;
            }
        }
    }
    Taken taken;
    // The remembered wire is kept only when the device was present and shares no bit with the
    // removed wires; in the second walk it then blocks weaker wires.
    if (blRemembered && (eosusbwireRemoved & m_osusbfind.eosusbwire) == 0) {
        taken.eosusbwireKept = m_osusbfind.eosusbwire;
    }
    OsUsbFind osusbfindUpdated = m_osusbfind;
    posusbfind = osdevicelist.GetFirst("COsUsbProbePnpList::Online", __FILE__, __LINE__, 1);
    {
        COsDeviceListLock osdevicelistlock(&osdevicelist);
        for (; posusbfind != nullptr; posusbfind = osdevicelist.GetNext(posusbfind)) {
            // Second walk: matching entries other than removals are taken by TakeEntry's priority.
            if (posusbfind->lEvent != 2 && IsMatch(*posusbfind, m_osusbfind)) {
                TakeEntry(&osusbfindUpdated, posusbfind, &taken);
            }
        }
    }
    bool blTaken = taken.blUsb || taken.blEther || taken.blWifi;
    // After a removal with no USB, ether or wifi entry taken, the device stays present only
    // through a static IP entry and is otherwise gone. Example: remembered USB, and the report
    // removes USB and adds ether; USB is not kept, ether is taken, and Present returns true with
    // the ether data.
    if (eosusbwireRemoved != 0 && !blTaken) {
        if (taken.blStaticip) {
            return Present(a_posusbinfo, &osusbfindUpdated);
        }
        m_osusbprobetable.m_lFoundCount = 0;
        return false;
    }
    // No removal and nothing taken means the report did not touch this device, so the last answer
    // stands. Example: remembered USB not removed, plus a new wifi entry; the kept USB wire blocks
    // wifi, and the remembered answer is returned.
    if (eosusbwireRemoved == 0 && !blTaken && !taken.blStaticip) {
        return Remembered();
    }
    return Present(a_posusbinfo, &osusbfindUpdated);
}

OsUsbInfo *COsUsbProbePnpList::GetFirst()
{
    // Each walk step takes the mutex on its own, so a Probe can change the table between a
    // GetFirst and the GetNext calls after it.
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_osusbprobetable.GetFirst();
}

OsUsbInfo *COsUsbProbePnpList::GetNext()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_osusbprobetable.GetNext();
}

OsUsbInfo *COsUsbProbePnpList::GetFirstModel()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_osusbprobetable.GetFirstModel();
}

OsUsbInfo *COsUsbProbePnpList::GetNextModel()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_osusbprobetable.GetNextModel();
}

OsUsbInfo *COsUsbProbePnpList::GetFirstDevice()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_osusbprobetable.GetFirstDevice();
}

OsUsbInfo *COsUsbProbePnpList::GetNextDevice()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_osusbprobetable.GetNextDevice();
}

const COsUsbProbeTable *COsUsbProbePnpList::Table() const
{
    // Returned without the mutex, so reads through it are not serialised with Probe or Online.
    return &m_osusbprobetable;
}

bool COsUsbProbePnpList::IsSimulation()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_osusbprobetable.IsSimulation();
}
