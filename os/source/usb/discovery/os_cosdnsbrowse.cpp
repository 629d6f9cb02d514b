/*
 * Discovers network scanners by running a DNS-SD browsing child and turning its output into
 * entries of the monitor's device cache. Browse runs on the monitor thread: it spawns the child,
 * queues each line it reads into the shared line list, wakes the parser thread it started, and
 * restarts the child a second after a failure. The parser thread moves queued lines to its own
 * list and handles each one. PopenDataLinux reads the semicolon form; PopenDataWindows reads a
 * fixed-column form and spawns three lookups for each arrival. Each arrival or removal updates the
 * cache, calls the user callback with a copy of the record and rewrites "net.list".
 */
#include "usb/discovery/os_cosdnsbrowse.h"

#include <arpa/inet.h>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "dnsquery.h"
#include "netif.h"
#include "os_coslnk.h"
#include "os_coslog.h"
#include "os_cosstring.h"
#include "os_costhread.h"
#include "usb/devicelist/os_cosdevicelist.h"
#include "usb/discovery/os_cosdnsmonitor.h"
#include "usb/discovery/os_cosdnsmonitordata.h"
#include "usb/discovery/os_cosdnsnics.h"
#include "usb/discovery/os_cosdnsrecordmgr.h"
#include "usb/discovery/os_cosdnswait.h"

namespace {

// The program and its browsing arguments; -f waits for the daemon rather
// than ending at once, which would restart the child every second.
struct DnsBrowseTool {
    // The path of the child that is started when no other program is set.
    const char *szProgram;
    const char *aszBrowse[4];
};
// Browse passes the four browse arguments to Spawn in this order.
constexpr DnsBrowseTool kTool = {"/usr/bin/avahi-browse", {"-p", "-r", "-f", "_scanner._tcp"}};

// Set by OsDnsBrowseSetProgram; null means kTool's program. Only the pointer is stored, so the
// text must outlive its use.
std::atomic<const char *> s_szProgram{nullptr};

constexpr int32_t kSpawnFlags = OS_SPAWNFLAGS_NOWINDOW | OS_SPAWNFLAGS_NORETRY | OS_SPAWNFLAGS_STDIO;
constexpr uint32_t kLineChunk = 32;
// A lookup reads at most 50 lines and waits up to 100 ms for each, so it waits about 5 s in all
// before it is killed.
constexpr int kLookupLines = 50;
constexpr int32_t kLookupWaitMs = 100;
// The kill wait and the pause before a failed browse child is restarted.
constexpr int32_t kRestartMs = 1000;
// How long Browse waits for the parser thread to stop.
constexpr int32_t kPopenStopMs = 70000;
// Columns of a fixed-column line are counted after its first 12 bytes, the time stamp.
constexpr size_t kStampSize = 12;
constexpr size_t kSemicolonFields = 10;
// The TTL, in ms, given to each new cache entry: 120 s.
constexpr uint32_t kTtl = 120000;
constexpr const char *kService = "_scanner._tcp";
constexpr const char *kServiceLocal = "_scanner._tcp.local";
// The owner name given with the list walks of the fixed-column parser and the cache helpers.
constexpr const char *kOwner = "COsDnsMonitor::PopenDataWindows";
// The spawn keeps a line that does not fit for a larger buffer, and holds
// none longer than this.
constexpr uint32_t kLongLineSize = OS_DNSMONITOR_SPAWNDATASIZE + 1;
constexpr size_t kHostLabelMax = 63;

bool IsBlank(char a_ch)
{
    return a_ch == ' ' || a_ch == '\t';
}

bool IsLineEnd(char a_ch)
{
    return a_ch == '\0' || a_ch == '\r' || a_ch == '\n';
}

// The a_lColumn-th column after the time stamp; null past the line's end.
const char *Column(const char *a_szLine, int a_lColumn)
{
    // A line shorter than the stamp has no columns at all.
    if (strnlen(a_szLine, kStampSize) < kStampSize) {
        return nullptr;
    }
    const char *psz = a_szLine + kStampSize;
    // Example: with "Add 3 4 local" after the stamp, column 0 is "Add" and column 2 is "4". The
    // pointer runs on to the line end, so callers cut at a blank themselves.
    for (int l = 0;; ++l) {
        while (IsBlank(*psz)) {
            ++psz;
        }
        if (IsLineEnd(*psz)) {
            return nullptr;
        }
        if (l == a_lColumn) {
            return psz;
        }
        while (!IsBlank(*psz) && !IsLineEnd(*psz)) {
            ++psz;
        }
    }
}

// Copies up to the first of a_szStop (or the end), cut to the buffer.
void CopyUntil(char *a_szTarget, size_t a_sizetTarget, const char *a_szSource, const char *a_szStop)
{
    size_t sizet = strcspn(a_szSource, a_szStop);
    // a_sizetTarget must be at least 1. Copies are cut to fit: "abcdef" into 4 bytes gives "abc".
    sizet = sizet < a_sizetTarget - 1 ? sizet : a_sizetTarget - 1;
    memcpy(a_szTarget, a_szSource, sizet);
    a_szTarget[sizet] = '\0';
}

bool StartsWith(const char *a_szText, const char *a_szPrefix, size_t a_sizetPrefix)
{
    return a_szText != nullptr && strncmp(a_szText, a_szPrefix, a_sizetPrefix) == 0;
}

// The interface column names the lookup's interface, or is missing.
bool IsIndexColumn(const char *a_szLine, int32_t a_lIndex)
{
    const char *pszIndex = Column(a_szLine, 2);
    // A line without an interface column passes. strtol reads only the digits at the start of the
    // column.
    return pszIndex == nullptr || strtol(pszIndex, nullptr, 10) == a_lIndex;
}

bool HasIndexAndName(const char *a_szLine, int32_t a_lIndex, const char *a_szName)
{
    char szNeedle[OS_DNSBROWSE_FULLNAMESIZE + 16];
    // For index 4 this matches " 4 scan.local", and the line must also hold " Add ".
    snprintf(szNeedle, sizeof(szNeedle), " %u %s", static_cast<uint32_t>(a_lIndex), a_szName);
    return strstr(a_szLine, " Add ") != nullptr && strstr(a_szLine, szNeedle) != nullptr;
}

// The semicolon form's value of a quoted key, cut to the field.
bool QuotedValue(const char *a_szTxt, const char *a_szKey, char *a_szValue, size_t a_sizetValue)
{
    size_t sizetKey = strlen(a_szKey);
    // Each double quote, closing ones included, is tried as the start of a key, and the first
    // match wins. Example: in "mdl=X1" "sn=42" the key "sn=" gives 42. A missing key leaves the
    // field unchanged.
    for (const char *psz = strchr(a_szTxt, '"'); psz != nullptr; psz = strchr(psz + 1, '"')) {
        if (strncmp(psz + 1, a_szKey, sizetKey) == 0) {
            CopyUntil(a_szValue, a_sizetValue, psz + 1 + sizetKey, "\"");
            return true;
        }
    }
    return false;
}

void QuotedKeys(const char *a_szTxt, OsUsbFind *a_posusbfind)
{
    QuotedValue(a_szTxt, "displayname=", a_posusbfind->szDeviceFriendlyName,
                sizeof(a_posusbfind->szDeviceFriendlyName));
    QuotedValue(a_szTxt, "lockportin=", a_posusbfind->szLockPortIn, sizeof(a_posusbfind->szLockPortIn));
    QuotedValue(a_szTxt, "eventportin=", a_posusbfind->szEventPortIn, sizeof(a_posusbfind->szEventPortIn));
    QuotedValue(a_szTxt, "mdl=", a_posusbfind->szMdl, sizeof(a_posusbfind->szMdl));
    QuotedValue(a_szTxt, "mfg=", a_posusbfind->szMfg, sizeof(a_posusbfind->szMfg));
    QuotedValue(a_szTxt, "sn=", a_posusbfind->szSerialNumber, sizeof(a_posusbfind->szSerialNumber));
    char szHex[16];
    // pid and vid are hex text, set only when the key is present, and read through a 16-byte
    // buffer that cuts longer values.
    if (QuotedValue(a_szTxt, "pid=", szHex, sizeof(szHex))) {
        a_posusbfind->lPid = static_cast<int32_t>(StrHexToU32(szHex));
    }
    if (QuotedValue(a_szTxt, "vid=", szHex, sizeof(szHex))) {
        a_posusbfind->lVid = static_cast<int32_t>(StrHexToU32(szHex));
    }
}

// Splits at ';' into at most ten fields, the last taking the rest.
size_t SplitFields(char *a_szLine, char *a_apszField[kSemicolonFields])
{
    size_t sizetFields = 0;
    char *psz = a_szLine;
    // Nine fields end at a ';' and the tenth takes the rest, semicolons included, so a TXT part
    // that holds ';' stays whole. With fewer semicolons the count is lower: "+;eth0;IPv4" gives 3.
    while (sizetFields < kSemicolonFields - 1) {
        a_apszField[sizetFields++] = psz;
        char *pszEnd = strchr(psz, ';');
        if (pszEnd == nullptr) {
            return sizetFields;
        }
        *pszEnd = '\0';
        psz = pszEnd + 1;
    }
    a_apszField[sizetFields++] = psz;
    return sizetFields;
}

// Letters, digits and inner hyphens in labels of 1 to 63 bytes, so that
// no child reads it as an option.
bool IsHostName(const char *a_szName, size_t a_sizetMax)
{
    size_t sizetName = strlen(a_szName);
    // The name must leave room for its terminator in a buffer of a_sizetMax bytes.
    if (sizetName == 0 || sizetName >= a_sizetMax) {
        return false;
    }
    size_t sizetLabel = 0;
    for (const char *psz = a_szName;; ++psz) {
        if (*psz == '.' || *psz == '\0') {
            // sizetLabel is tested first, so psz[-1] is read only after at least one byte of the
            // label. "a..b", ".a", "a-" and "a-.b" all fail.
            if (sizetLabel == 0 || sizetLabel > kHostLabelMax || psz[-1] == '-') {
                return false;
            }
            if (*psz == '\0') {
                return true;
            }
            sizetLabel = 0;
            continue;
        }
        // A hyphen is refused as the first byte of a label. Any byte other than a letter, digit or
        // hyphen is refused, so "scan_1" fails.
        if (isalnum(static_cast<unsigned char>(*psz)) == 0 && (*psz != '-' || sizetLabel == 0)) {
            return false;
        }
        ++sizetLabel;
    }
}

// Decimal 1 to 65535 without sign or blanks, written back as a number.
bool ReadPort(const char *a_szPort, char *a_szValue, size_t a_sizetValue)
{
    size_t sizetDigits = strspn(a_szPort, "0123456789");
    // More than five digits or any trailing byte fails before strtol, so the value cannot
    // overflow.
    if (sizetDigits == 0 || sizetDigits > 5 || a_szPort[sizetDigits] != '\0') {
        return false;
    }
    long lPort = strtol(a_szPort, nullptr, 10);
    if (lPort < 1 || lPort > 65535) {
        return false;
    }
    // The port is written back as a plain number: "09100" becomes "9100".
    snprintf(a_szValue, a_sizetValue, "%ld", lPort);
    return true;
}

// Host, address and port of an arrival; false, logged, when one is not what
// its field must hold.
bool TakeHostAddressPort(char *a_apszField[kSemicolonFields], OsUsbFind *a_posusbfind)
{
    const char *szHost = a_apszField[6];
    const char *szAddress = a_apszField[7];
    const char *szPort = a_apszField[8];
    // The checks run in order: host, address, port. The port field is written only when host and
    // address passed; host and address are written only when all three passed.
    const char *szBad = !IsHostName(szHost, sizeof(a_posusbfind->szHostName)) ? "host name"
                        : !OsPlatDnsIsCanonicalIpv4(szAddress)                          ? "address"
                        : !ReadPort(szPort, a_posusbfind->szLockPortOut, sizeof(a_posusbfind->szLockPortOut))
                            ? "port"
                            : nullptr;
    if (szBad != nullptr) {
        OS_LOG(1, "usbpnp>>> browse line refused, bad %s: <%.64s> <%.64s> <%.64s>", szBad, szHost, szAddress, szPort);
        return false;
    }
    OsUsbFieldSet(a_posusbfind->szHostName, szHost);
    OsUsbFieldSet(a_posusbfind->szIpv4, szAddress);
    return true;
}

// Both names of an instance; false when they do not fit.
bool InstanceNames(const char *a_szEscaped, OsUsbFind *a_posusbfind, char *a_szInstance, size_t a_sizetInstance)
{
    // Example: "Scan\032One" unescapes to "Scan One", which gives the cache name "Scan
    // One._scanner._tcp.local".
    if (!OsDnsBrowseUnescape(a_szEscaped, a_szInstance, a_sizetInstance) || !OsDnsBrowseIsSafeName(a_szInstance)) {
        return false;
    }
    char szFullName[OS_DNSBROWSE_FULLNAMESIZE];
    snprintf(szFullName, sizeof(szFullName), "%s.%s", a_szInstance, kServiceLocal);
    OsUsbFieldSet(a_posusbfind->szMdnsName, szFullName);
    return true;
}

// Reads a lookup child's lines, each within 100 ms, until one counts, the
// child ends, 50 lines passed or the parser is stopped; then kills it.
template <typename Counts>
void ReadLookup(COsThread *a_posthreadSelf, COsThread *a_posthreadSpawn, char *a_szData, Counts a_counts)
{
    memset(a_szData, 0, OS_DNSMONITOR_SPAWNDATASIZE);
    // The stop mode is checked before each line, so a stopping parser ends a lookup after at most
    // one 100 ms wait.
    for (int l = 0; l < kLookupLines && a_posthreadSelf->GetStopMode() == OS_THREADSTOPMODE_RUN; ++l) {
        uint32_t u32Length = 0;
        // A timeout, the child's end, any other read failure, or a line that a_counts accepts ends
        // the loop.
        if (a_posthreadSpawn->SpawnRead(a_szData, static_cast<uint32_t>(OS_DNSMONITOR_SPAWNDATASIZE), &u32Length,
                                        kLookupWaitMs) != OS_STS_SUCCESS ||
            a_counts(a_szData)) {
            break;
        }
    }
    // The child is killed whether or not it has ended, and the same spawn object then serves the
    // next lookup.
    a_posthreadSpawn->SpawnKill(0);
}

bool SpawnLookup(COsThread *a_posthreadSpawn, const char *a_szProgram, const char *a_szOption, const char *a_szName,
                 const char *a_szLast)
{
    // The program is passed twice: as the path and as the child's first argument.
    if (a_posthreadSpawn->Spawn(kSpawnFlags, a_szProgram, a_szProgram, a_szOption, a_szName, a_szLast, nullptr) !=
        OS_STS_SUCCESS) {
        OS_LOG(1, "Spawn failed...");
        return false;
    }
    return true;
}

// The three lookups of an arrival of the fixed-column form.
void Lookups(COsThread *a_posthreadSelf, COsThread *a_posthreadSpawn, OsDnsMonitorData *a_posdata,
             const char *a_szInstance, int32_t a_lIndex, OsUsbFind *a_posusbfind)
{
    const char *szProgram = a_posdata->m_szdnssd;
    char *szData = a_posdata->m_szspawndata;
    char szFullName[OS_DNSBROWSE_FULLNAMESIZE];
    snprintf(szFullName, sizeof(szFullName), "%s.%s", a_szInstance, kServiceLocal);
    // First lookup: -L on the instance, for the host name and port.
    if (SpawnLookup(a_posthreadSpawn, szProgram, "-L", a_szInstance, kService)) {
        ReadLookup(a_posthreadSelf, a_posthreadSpawn, szData, [&](const char *a_szLine) {
            return OsDnsBrowseReadHostPort(a_szLine, a_szInstance, szFullName, a_lIndex, a_posusbfind);
        });
    }
    // Second lookup: -Q for the A record of the host found by the first. An empty host passes the
    // name check but matches no line in OsDnsBrowseReadAddress.
    if (OsDnsBrowseIsSafeName(a_posusbfind->szHostName) &&
        SpawnLookup(a_posthreadSpawn, szProgram, "-Q", a_posusbfind->szHostName, "A")) {
        ReadLookup(a_posthreadSelf, a_posthreadSpawn, szData, [&](const char *a_szLine) {
            return OsDnsBrowseReadAddress(a_szLine, a_posusbfind->szHostName, a_lIndex, a_posusbfind);
        });
    }
    // Third lookup: -Q for the TXT record of the full name. It runs even when the earlier lookups
    // found nothing.
    if (SpawnLookup(a_posthreadSpawn, szProgram, "-Q", szFullName, "TXT")) {
        ReadLookup(a_posthreadSelf, a_posthreadSpawn, szData, [&](const char *a_szLine) {
            return OsDnsBrowseReadTxt(a_szLine, szFullName, a_lIndex, a_posusbfind);
        });
    }
}

// The adapter's details; a_blRetry updates the adapters once when the
// index is unknown.
bool FromAdapter(COsDnsNics *a_posdnsnics, bool a_blRetry, OsUsbFind *a_posusbfind)
{
    OsDnsNic osdnsnic;
    if (a_posdnsnics == nullptr) {
        return false;
    }
    // With a_blRetry, a failed search gets one UpdateList refresh and a second search. Without it,
    // a missing adapter fails at once.
    bool blFound = a_posdnsnics->FindSocketInfo(a_posusbfind->lAdapterIndex, &osdnsnic);
    if (!blFound && a_blRetry) {
        a_posdnsnics->UpdateList(nullptr, nullptr, nullptr);
        blFound = a_posdnsnics->FindSocketInfo(a_posusbfind->lAdapterIndex, &osdnsnic);
    }
    if (!blFound) {
        return false;
    }
    // The wire type and network details come from the adapter, not from the scanner's record.
    a_posusbfind->eosusbwire = static_cast<EOSUSBWIRE>(osdnsnic.eosusbwire);
    OsUsbFieldSet(a_posusbfind->szNicGuid, osdnsnic.szGuid);
    OsUsbFieldSet(a_posusbfind->szNicDescription, osdnsnic.szDescription);
    OsUsbFieldSet(a_posusbfind->szNicFriendlyName, osdnsnic.szFriendlyName);
    OsUsbFieldSet(a_posusbfind->szDnsSuffix, osdnsnic.szDnsSuffix);
    a_posusbfind->lMtu = osdnsnic.u32Mtu;
    a_posusbfind->osusbssid = osdnsnic.osusbssid;
    return true;
}

// The same scanner on the same adapter: serial number and both ids.
bool IsCached(COsDeviceList *a_posdevicelistCache, const OsUsbFind *a_posusbfind)
{
    // The guard holds the cache lock for the whole walk. The same scanner on another adapter index
    // is not a match, so it gets its own entry.
    COsDeviceListLock osdevicelistlock(a_posdevicelistCache);
    for (OsUsbFind *p = a_posdevicelistCache->GetFirst(kOwner, __FILE__, __LINE__, 1); p != nullptr;
         p = a_posdevicelistCache->GetNext(p)) {
        if (p->lAdapterIndex == a_posusbfind->lAdapterIndex &&
            strcmp(p->szSerialNumber, a_posusbfind->szSerialNumber) == 0 && p->lVid == a_posusbfind->lVid &&
            p->lPid == a_posusbfind->lPid) {
            return true;
        }
    }
    return false;
}

// The model's details the scanner does not name itself.
void MergeModel(COsDeviceList *a_posdevicelistModels, OsUsbFind *a_posusbfind)
{
    if (a_posdevicelistModels == nullptr) {
        return;
    }
    OsUsbFind *posusbfindModel = a_posdevicelistModels->FindAndLock("COsDnsMonitor::LogRecordResources", __FILE__,
                                                                    __LINE__, a_posusbfind, false, false);
    if (posusbfindModel != nullptr) {
        OsUsbFind osusbfindModel = *posusbfindModel;
        // The copy, not the list's entry, loses its friendly name, maker and model before the
        // merge; the models list entry is left as it was.
        osusbfindModel.szDeviceFriendlyName[0] = '\0';
        osusbfindModel.szMfg[0] = '\0';
        osusbfindModel.szMdl[0] = '\0';
        OsUsbFindMerge(a_posusbfind, &osusbfindModel);
    }
    // Unlocked whether or not a model matched.
    a_posdevicelistModels->Unlock();
}

void WriteNetList(COsDnsMonitor *a_posdnsmonitor)
{
    a_posdnsmonitor->Dump();
    // After each change the monitor is dumped and the file is rewritten from the whole cache.
    COsDeviceList::UpdateFile("net.list", a_posdnsmonitor->Cache(), nullptr, nullptr, nullptr, false, false, __FILE__,
                              __LINE__);
}

void Arrival(COsDnsMonitor *a_posdnsmonitor, OsDnsMonitorData *a_posdata, const OsUsbFind *a_posusbfind)
{
    COsDeviceList *posdevicelistCache = a_posdata->m_posdevicelistcache;
    if (IsCached(posdevicelistCache, a_posusbfind)) {
        return;
    }
    OsUsbFind *posusbfind = posdevicelistCache->LinkCreateAndLock(a_posusbfind);
    if (posusbfind == nullptr) {
        // The cache is unlocked on both paths after LinkCreateAndLock.
        posdevicelistCache->Unlock();
        return;
    }
    MergeModel(a_posdata->m_posdevicelistmodels, posusbfind);
    posusbfind->lTtl = kTtl;
    posusbfind->blPresent = 1;
    posusbfind->blFound = 1;
    posusbfind->u32Flags = 0;
    // lEvent 1 marks an arrival for the callback; Removal reports 2.
    posusbfind->lEvent = 1;
    OsUsbFieldSet(posusbfind->szUsbSerialNumber, posusbfind->szSerialNumber);
    OsUsbFieldSet(posusbfind->szAddress, posusbfind->szIpv4);
    OsUsbFieldSet(posusbfind->szService, kServiceLocal);
    // The four address bytes come from the dotted text; a text that inet_pton rejects leaves them
    // as they were.
    inet_pton(AF_INET, posusbfind->szIpv4, posusbfind->u8Ipv4);
    if (a_posdata->m_pfncallback != nullptr) {
        // The callback gets a copy, so it cannot change the cache entry, and it runs while the
        // cache is still locked.
        OsUsbFind osusbfindCopy = *posusbfind;
        a_posdata->m_pfncallback(&osusbfindCopy, a_posdata->m_pvuser);
    }
    posdevicelistCache->Unlock();
    // The file is rewritten only after the cache is unlocked.
    WriteNetList(a_posdnsmonitor);
}

void Removal(COsDnsMonitor *a_posdnsmonitor, OsDnsMonitorData *a_posdata, uint32_t a_u32Index,
             const char *a_szMdnsName)
{
    COsDeviceList *posdevicelistCache = a_posdata->m_posdevicelistcache;
    OsUsbFind *posusbfind = posdevicelistCache->GetFirst(kOwner, __FILE__, __LINE__, 1);
    // The match needs both the adapter index and the full mDNS name, so an entry of the same name
    // on another adapter stays. The Unlock below pairs with this GetFirst.
    while (posusbfind != nullptr &&
           (posusbfind->lAdapterIndex != a_u32Index || strcmp(posusbfind->szMdnsName, a_szMdnsName) != 0)) {
        posusbfind = posdevicelistCache->GetNext(posusbfind);
    }
    if (posusbfind != nullptr) {
        if (a_posdata->m_pfncallback != nullptr) {
            OsUsbFind osusbfindCopy = *posusbfind;
            // The copy is reported with event 2 and a zero TTL.
            osusbfindCopy.lEvent = 2;
            osusbfindCopy.lTtl = 0;
            a_posdata->m_pfncallback(&osusbfindCopy, a_posdata->m_pvuser);
        }
        // The entry itself: the same scanner's entry on another adapter
        // matches it by ids and serial number.
        posdevicelistCache->LinkDelete(posusbfind);
    }
    posdevicelistCache->Unlock();
    // The file is rewritten even when no entry matched.
    WriteNetList(a_posdnsmonitor);
}

// Waits for lines and moves them into the parser's own list; false once
// the thread is told to stop.
bool TakeLines(COsThread *a_posthread, COsLnk *a_poslnkQueue, COsLnk *a_poslnkOwn, const char *a_szOwner)
{
    if (a_posthread->GetStopMode() != OS_THREADSTOPMODE_RUN) {
        return false;
    }
    // Blocks until Browse signals new lines or a stop is requested. The second stop check keeps a
    // stop from being taken for a wake-up with lines.
    a_posthread->WaitForStop(-1);
    if (a_posthread->GetStopMode() != OS_THREADSTOPMODE_RUN) {
        return false;
    }
    for (void *pv = a_poslnkQueue->GetFirst(a_szOwner, __FILE__, __LINE__, 1); pv != nullptr;
         pv = a_poslnkQueue->GetNext(pv)) {
        a_poslnkOwn->Add(pv);
    }
    // Emptied under the same hold, so a line added meanwhile is not lost.
    a_poslnkQueue->Delete(nullptr, 1, 0);
    a_poslnkQueue->Unlock();
    return true;
}

// Takes out a line that SpawnRead refused as too long for the line queue
// (one that filled the spawn's own buffer is dropped there); false when the
// read failed for another reason.
bool DropLongLine(COsThread *a_posthreadSpawn)
{
    // The buffer is one byte larger than the spawn's data, so it can take the line the queue
    // refused.
    std::unique_ptr<char[]> pszLine(new (std::nothrow) char[kLongLineSize]);
    if (pszLine == nullptr) {
        return false;
    }
    uint32_t u32Length = 0;
    // A wait of 0: the long line is already waiting.
    EOSSTS eossts = a_posthreadSpawn->SpawnRead(pszLine.get(), kLongLineSize, &u32Length, 0);
    if (eossts == OS_STS_SUCCESS) {
        OS_LOG(1, "usbpnp>>> browse line of %u bytes dropped, a line holds %u...", static_cast<unsigned>(u32Length),
               static_cast<unsigned>(OS_DNSBROWSE_LINESIZE - 1));
    }
    // A timeout also keeps the child, since nothing was left to take.
    return eossts == OS_STS_SUCCESS || eossts == OS_STS_TIMEOUT;
}

void DeleteTraced(COsLnk *a_poslnk)
{
    OS_LOG_DEBUG(4, "mem>>> addr:%p delete-object", static_cast<void *>(a_poslnk));
    // Deleting a null pointer does nothing, so the failure paths may pass one.
    delete a_poslnk;
}

void DeleteTraced(COsThread *a_posthread)
{
    OS_LOG_DEBUG(4, "mem>>> addr:%p delete-object", static_cast<void *>(a_posthread));
    delete a_posthread;
}

// Runs a parser's outer loop over its own list; a_handle takes each line.
template <typename Handle>
void ParseLines(COsDnsMonitor *a_posdnsmonitor, COsThread *a_posthread, const char *a_szOwner, Handle a_handle)
{
    COsLnk *poslnkQueue = a_posdnsmonitor->BrowseLines();
    auto *poslnkOwn = new (std::nothrow) COsLnk(OS_DNSBROWSE_LINESIZE, kLineChunk);
    // If either list is missing, the parser ends at once; deleting a null list does nothing.
    if (poslnkOwn == nullptr || poslnkQueue == nullptr) {
        OS_LOG(1, "OsMemNew failed...");
        delete poslnkOwn;
        return;
    }
    while (TakeLines(a_posthread, poslnkQueue, poslnkOwn, a_szOwner)) {
        for (void *pv = poslnkOwn->GetFirst(a_szOwner, __FILE__, __LINE__, 1); pv != nullptr;
             pv = poslnkOwn->GetNext(pv)) {
            char *szLine = static_cast<char *>(pv);
            // Each line is cut at the last byte of its slot before parsing, whatever the producer
            // wrote.
            szLine[OS_DNSBROWSE_LINESIZE - 1] = '\0';
            a_handle(szLine);
        }
        // The parser's own list is emptied after each batch.
        poslnkOwn->Delete(nullptr, 1, 0);
        poslnkOwn->Unlock();
    }
    DeleteTraced(poslnkOwn);
}

} // namespace

const char *OsDnsBrowseProgram()
{
    const char *szProgram = s_szProgram.load();
    return szProgram != nullptr ? szProgram : kTool.szProgram;
}

void OsDnsBrowseSetProgram(const char *a_szPath)
{
    s_szProgram.store(a_szPath);
}

uint32_t OsDnsPopenDataThreadFriend(COsThread *a_posthread)
{
    // The thread runs the semicolon-form parser until it is stopped, then exits.
    static_cast<COsDnsMonitor *>(a_posthread->GetData())->PopenDataLinux(a_posthread);
    a_posthread->Exit();
    return 0;
}

void OsDnsBrowseReadBrowseLine(const char *a_szLine, int32_t *a_plIndex, char *a_szInstance, size_t a_sizetInstance)
{
    // Column 2 is the interface index, -1 when missing. The instance runs from column 5 to the
    // line end, blanks included.
    const char *pszIndex = Column(a_szLine, 2);
    *a_plIndex = pszIndex != nullptr ? static_cast<int32_t>(strtol(pszIndex, nullptr, 10)) : -1;
    const char *pszInstance = Column(a_szLine, 5);
    CopyUntil(a_szInstance, a_sizetInstance, pszInstance != nullptr ? pszInstance : "", "\r\n");
}

bool OsDnsBrowseReadHostPort(const char *a_szLine, const char *a_szInstance, const char *a_szFullName,
                             int32_t a_lIndex, OsUsbFind *a_posusbfind)
{
    char szInterface[32];
    // For interface 4 this is " 4)". The line must hold the instance and that text, and its first
    // column must begin with the full name.
    snprintf(szInterface, sizeof(szInterface), " %d)", a_lIndex);
    const char *pszName = Column(a_szLine, 0);
    if (strstr(a_szLine, a_szInstance) == nullptr || strstr(a_szLine, szInterface) == nullptr ||
        !StartsWith(pszName, a_szFullName, strlen(a_szFullName))) {
        return false;
    }
    const char *pszPort = strstr(pszName, ".:");
    if (pszPort == nullptr) {
        // A matching line without ".:" still counts as found, but leaves host and port unchanged.
        return true;
    }
    const char *pszHost = pszPort;
    // The host starts after the last blank before ".:".
    while (pszHost > pszName && !IsBlank(pszHost[-1])) {
        --pszHost;
    }
    char szHost[OS_DNSBROWSE_NAMESIZE];
    size_t sizetHost = static_cast<size_t>(pszPort - pszHost);
    // "host.local..:9100" names the host with its root dot.
    sizetHost -= sizetHost > 0 && pszHost[sizetHost - 1] == '.' ? 1 : 0;
    sizetHost = sizetHost < sizeof(szHost) - 1 ? sizetHost : sizeof(szHost) - 1;
    memcpy(szHost, pszHost, sizetHost);
    szHost[sizetHost] = '\0';
    OsUsbFieldSet(a_posusbfind->szHostName, szHost);
    // Example: "scan.local.:9100" gives host "scan.local" and port "9100". A port that is not a
    // number is written as "0".
    snprintf(a_posusbfind->szLockPortOut, sizeof(a_posusbfind->szLockPortOut), "%d",
             static_cast<int>(strtol(pszPort + 2, nullptr, 10)));
    return true;
}

bool OsDnsBrowseReadAddress(const char *a_szLine, const char *a_szHost, int32_t a_lIndex, OsUsbFind *a_posusbfind)
{
    // Four tests: a non-empty host; an " Add " line holding " index host"; an interface column
    // that matches or is missing; and a column 3 that starts with the host.
    if (a_szHost[0] == '\0' || !HasIndexAndName(a_szLine, a_lIndex, a_szHost) || !IsIndexColumn(a_szLine, a_lIndex) ||
        !StartsWith(Column(a_szLine, 3), a_szHost, strlen(a_szHost))) {
        return false;
    }
    const char *pszAddress = Column(a_szLine, 6);
    if (pszAddress != nullptr) {
        // The address is column 6 up to the next blank; a line without it still counts.
        CopyUntil(a_posusbfind->szIpv4, sizeof(a_posusbfind->szIpv4), pszAddress, " \t\r\n");
    }
    return true;
}

bool OsDnsBrowseReadTxt(const char *a_szLine, const char *a_szFullName, int32_t a_lIndex, OsUsbFind *a_posusbfind)
{
    size_t sizetFullName = strlen(a_szFullName);
    const char *pszBytes = strstr(a_szLine, "bytes:");
    if (sizetFullName == 0 || pszBytes == nullptr || !HasIndexAndName(a_szLine, a_lIndex, a_szFullName) ||
        !IsIndexColumn(a_szLine, a_lIndex) || !StartsWith(Column(a_szLine, 3), a_szFullName, sizetFullName - 1)) {
        return false;
    }
    const char *psz = pszBytes + strlen("bytes:");
    // One byte after "bytes:" is skipped.
    psz += *psz != '\0' ? 1 : 0;
    uint8_t au8Txt[OS_DNSBROWSE_TXTSIZE];
    size_t sizetTxt = 0;
    // The bytes are hex numbers separated by single blanks: "bytes: 03 61 3D 62" gives four bytes.
    // Any other byte after a number, or a full buffer, ends the list.
    while (sizetTxt < sizeof(au8Txt) && isxdigit(static_cast<unsigned char>(*psz)) != 0) {
        char *pszEnd = nullptr;
        au8Txt[sizetTxt++] = static_cast<uint8_t>(strtol(psz, &pszEnd, 16));
        psz = pszEnd;
        if (*psz != ' ') {
            break;
        }
        ++psz;
    }
    // The line counts as found even when no byte was read.
    OsDnsBrowseWalkTxt(au8Txt, sizetTxt, a_posusbfind);
    return true;
}

void OsDnsBrowseWalkTxt(const uint8_t *a_pu8Txt, size_t a_sizetTxt, OsUsbFind *a_posusbfind)
{
    for (size_t sizet = 0; sizet < a_sizetTxt;) {
        // Each string is a length byte followed by that many bytes: 03 'a' '=' 'b' gives "a=b". A
        // zero length or a string running past the end stops the walk, and the strings before it
        // are kept.
        size_t sizetString = a_pu8Txt[sizet];
        if (sizetString == 0 || sizet + 1 + sizetString > a_sizetTxt) {
            return;
        }
        // With a_sizetTxt at most OS_DNSBROWSE_TXTSIZE, each string is shorter than the buffer, so
        // the zero fill keeps its terminator.
        char szString[OS_DNSBROWSE_TXTSIZE] = {};
        memcpy(szString, a_pu8Txt + sizet + 1, sizetString);
        OsDnsRecordTakeTxtKeys(a_posusbfind, szString);
        sizet += 1 + sizetString;
    }
}

EOSDNSBROWSELINE OsDnsBrowseReadSemicolon(const char *a_szLine, OsUsbFind *a_posusbfind, char *a_szInterface,
                                          size_t a_sizetInterface)
{
    char szLine[OS_DNSBROWSE_LINESIZE];
    // Only the text before the first newline is read, cut to a line's size, and a trailing CR is
    // removed.
    CopyUntil(szLine, sizeof(szLine), a_szLine, "\n");
    size_t sizetLine = strlen(szLine);
    if (sizetLine > 0 && szLine[sizetLine - 1] == '\r') {
        szLine[--sizetLine] = '\0';
    }
    char *apszField[kSemicolonFields];
    // A line shorter than two bytes gives no fields, and the test below then never reads
    // apszField[1].
    size_t sizetFields = sizetLine < 2 ? 0 : SplitFields(szLine, apszField);
    bool blArrival = sizetFields == kSemicolonFields && strcmp(apszField[0], "=") == 0;
    // An arrival needs all ten fields and "=" as the first. A removal needs six fields and a '-'
    // anywhere in the first: "-;eth0;IPv4;Scan;_scanner._tcp;local" is a removal on "eth0".
    bool blRemoval = sizetFields >= 6 && strchr(apszField[0], '-') != nullptr;
    // A line whose interface name does not fit the caller's buffer is ignored.
    if ((!blArrival && !blRemoval) || strlen(apszField[1]) >= a_sizetInterface) {
        return OS_DNSBROWSELINE_IGNORED;
    }
    // Each protocol resolves on its own; the IPv4 answer alone carries the
    // address the record needs.
    if (blArrival && strcmp(apszField[2], "IPv4") != 0) {
        return OS_DNSBROWSELINE_IGNORED;
    }
    char szInstance[OS_DNSBROWSE_NAMESIZE];
    if (!InstanceNames(apszField[3], a_posusbfind, szInstance, sizeof(szInstance))) {
        return OS_DNSBROWSELINE_IGNORED;
    }
    // Interface and names are set for removals and arrivals alike; a removal needs nothing more.
    SStrCpy(a_szInterface, a_sizetInterface, apszField[1]);
    if (blRemoval) {
        return OS_DNSBROWSELINE_REMOVAL;
    }
    if (!TakeHostAddressPort(apszField, a_posusbfind)) {
        return OS_DNSBROWSELINE_IGNORED;
    }
    // The tenth field holds the quoted TXT keys.
    QuotedKeys(apszField[9], a_posusbfind);
    return OS_DNSBROWSELINE_ARRIVAL;
}

bool OsDnsBrowseUnescape(const char *a_szEscaped, char *a_szName, size_t a_sizetName)
{
    size_t sizetName = 0;
    for (const char *psz = a_szEscaped; *psz != '\0'; ++psz) {
        int lByte = static_cast<unsigned char>(*psz);
        if (lByte == '\\') {
            ++psz;
            // A backslash and three digits make a decimal byte: "\032" is a space. A backslash and
            // any other byte give that byte: "\." is a dot.
            if (isdigit(static_cast<unsigned char>(psz[0])) != 0) {
                // One or two digits after a backslash fail the whole name.
                if (isdigit(static_cast<unsigned char>(psz[1])) == 0 ||
                    isdigit(static_cast<unsigned char>(psz[2])) == 0) {
                    return false;
                }
                lByte = (psz[0] - '0') * 100 + (psz[1] - '0') * 10 + (psz[2] - '0');
                psz += 2;
            } else {
                lByte = static_cast<unsigned char>(*psz);
            }
        }
        // A zero byte (a lone backslash at the end gives one), a value above 255 such as "\300",
        // or a full buffer fails the name. One byte of the buffer stays free for the terminator.
        if (lByte == 0 || lByte > 255 || sizetName + 1 >= a_sizetName) {
            return false;
        }
        a_szName[sizetName++] = static_cast<char>(lByte);
    }
    // An empty input with a zero-size buffer is refused here.
    if (a_sizetName == 0) {
        return false;
    }
    a_szName[sizetName] = '\0';
    return true;
}

bool OsDnsBrowseIsSafeName(const char *a_szName)
{
    // Only a leading '-' is refused; an empty name passes.
    if (a_szName[0] != '-') {
        return true;
    }
    OS_LOG(1, "usbpnp>>> name refused, it would read as an option: %s", a_szName);
    return false;
}

void COsDnsMonitor::Browse(COsThread *a_posthread)
{
    OsDnsMonitorData *posdata = m_posdnsmonitordata;
    // The spawn thread is kept in the monitor data, not in a local.
    posdata->m_posthreadspawn = new (std::nothrow) COsThread();
    bool blLines = BrowseLinesCreate();
    auto *posthreadPopen = new (std::nothrow) COsThread();
    if (posdata->m_posthreadspawn == nullptr || !blLines || posthreadPopen == nullptr) {
        OS_LOG(1, "OsMemNew failed...");
        DeleteTraced(posdata->m_posthreadspawn);
        BrowseLinesDelete();
        DeleteTraced(posthreadPopen);
        posdata->m_posthreadspawn = nullptr;
        // On failure the spawn pointer is cleared and the running flag is still set to 1 before
        // returning.
        posdata->m_lmonitorrunning.store(1);
        return;
    }
    // The parser thread starts before the first read, with this monitor as its data.
    posthreadPopen->Start("popendata", OsDnsPopenDataThreadFriend, this);
    COsThread *posthreadSpawn = posdata->m_posthreadspawn;
    const char *szProgram = posdata->m_szdnssd;
    const char *const *ppszArg = kTool.aszBrowse;
    auto start = [&] {
        bool blStarted = posthreadSpawn->Spawn(kSpawnFlags, szProgram, szProgram, ppszArg[0], ppszArg[1], ppszArg[2],
                                               ppszArg[3], nullptr) == OS_STS_SUCCESS;
        // A stop that came while the child started has interrupted nothing.
        if (blStarted && a_posthread->GetStopMode() != OS_THREADSTOPMODE_RUN) {
            posthreadSpawn->SpawnInterrupt();
        }
        return blStarted;
    };
    bool blRunning = start();
    // The flag is set after the first start, whether or not it succeeded.
    posdata->m_lmonitorrunning.store(1);
    char szLine[OS_DNSBROWSE_LINESIZE];
    while (blRunning) {
        memset(szLine, 0, sizeof(szLine));
        uint32_t u32Length = 0;
        // The read waits without limit; OS_STS_CANCELLED ends the loop.
        EOSSTS eossts = posthreadSpawn->SpawnRead(szLine, sizeof(szLine), &u32Length, -1);
        if (eossts == OS_STS_CANCELLED) {
            break;
        }
        if (eossts == OS_STS_SUCCESS) {
            // Each line goes to the shared queue, and the event wakes TakeLines in the parser
            // thread.
            posdata->m_poslnklines->Add(szLine);
            posthreadPopen->SetEvent(1);
            continue;
        }
        // The lines after an over-long one still count: the child is kept.
        if (eossts == OS_STS_FAIL && DropLongLine(posthreadSpawn)) {
            continue;
        }
        // Any other failure kills the child, waits a second and restarts it unless a stop came
        // meanwhile. A failed restart ends the loop.
        posthreadSpawn->SpawnKill(kRestartMs);
        OsDnsWait(kRestartMs, nullptr);
        if (a_posthread->GetStopMode() != OS_THREADSTOPMODE_RUN) {
            break;
        }
        blRunning = start();
    }
    if (!blRunning) {
        OS_LOG(1, "Spawn failed...");
    }
    // The spawn object stays for MonitorStop, which may be interrupting it.
    posthreadPopen->Stop(0, kPopenStopMs);
    // Once the parser has stopped, its thread object and then the line queue are deleted.
    DeleteTraced(posthreadPopen);
    BrowseLinesDelete();
}

bool COsDnsMonitor::BrowseLinesCreate()
{
    OsDnsMonitorData *posdata = m_posdnsmonitordata;
    // The queue is made only once; a second call keeps the existing one.
    if (posdata != nullptr && posdata->m_poslnklines == nullptr) {
        posdata->m_poslnklines = new (std::nothrow) COsLnk(OS_DNSBROWSE_LINESIZE, kLineChunk);
    }
    return BrowseLines() != nullptr;
}

void COsDnsMonitor::BrowseLinesDelete()
{
    if (m_posdnsmonitordata != nullptr) {
        // Deleting a null list does nothing, so this may run more than once.
        DeleteTraced(m_posdnsmonitordata->m_poslnklines);
        m_posdnsmonitordata->m_poslnklines = nullptr;
    }
}

void COsDnsMonitor::PopenDataWindows(COsThread *a_posthread)
{
    // One lookup spawn object serves all three lookups of every arrival.
    auto *posthreadLookup = new (std::nothrow) COsThread();
    if (posthreadLookup == nullptr) {
        OS_LOG(1, "OsMemNew failed...");
        return;
    }
    ParseLines(this, a_posthread, kOwner, [&](const char *a_szLine) {
        // Only lines holding " Add " or " Rmv " are handled.
        bool blArrival = strstr(a_szLine, " Add ") != nullptr;
        if (!blArrival && strstr(a_szLine, " Rmv ") == nullptr) {
            return;
        }
        OsUsbFind osusbfind;
        memset(&osusbfind, 0, sizeof(osusbfind));
        int32_t lIndex = -1;
        char szInstance[OS_DNSBROWSE_NAMESIZE];
        OsDnsBrowseReadBrowseLine(a_szLine, &lIndex, szInstance, sizeof(szInstance));
        // A missing index, -1, becomes the largest uint32 value.
        osusbfind.lAdapterIndex = static_cast<uint32_t>(lIndex);
        if (!blArrival) {
            char szMdnsName[OS_DNSBROWSE_NAMESIZE];
            // A removal matches the cache name built from the instance and spawns no child, so the
            // instance gets no leading '-' check.
            SStrCpy(szMdnsName, sizeof(szMdnsName), szInstance);
            SStrCat(szMdnsName, sizeof(szMdnsName), "._scanner._tcp.local");
            Removal(this, m_posdnsmonitordata, osusbfind.lAdapterIndex, szMdnsName);
            return;
        }
        if (!OsDnsBrowseIsSafeName(szInstance)) {
            return;
        }
        char szFullName[OS_DNSBROWSE_FULLNAMESIZE];
        snprintf(szFullName, sizeof(szFullName), "%s.%s", szInstance, kServiceLocal);
        // The lookups put host, port, address and TXT keys into the record before the adapter is
        // read.
        Lookups(a_posthread, posthreadLookup, m_posdnsmonitordata, szInstance, lIndex, &osusbfind);
        // An adapter still unknown after one refresh drops the arrival.
        if (!FromAdapter(m_posdnsmonitordata->m_posdnsnics, true, &osusbfind)) {
            return;
        }
        // The cache name is set after the lookups, just before Arrival.
        OsUsbFieldSet(osusbfind.szMdnsName, szFullName);
        Arrival(this, m_posdnsmonitordata, &osusbfind);
    });
    DeleteTraced(posthreadLookup);
}

void COsDnsMonitor::PopenDataLinux(COsThread *a_posthread)
{
    ParseLines(this, a_posthread, "COsDnsMonitor::PopenDataLinux", [&](const char *a_szLine) {
        OsUsbFind osusbfind;
        memset(&osusbfind, 0, sizeof(osusbfind));
        char szInterface[64];
        EOSDNSBROWSELINE eline = OsDnsBrowseReadSemicolon(a_szLine, &osusbfind, szInterface, sizeof(szInterface));
        if (eline == OS_DNSBROWSELINE_IGNORED) {
            return;
        }
        // The interface name from field 1 becomes an index. An index of 0 leaves an arrival
        // unrecorded, and a removal then matches only entries with index 0.
        osusbfind.lAdapterIndex = OsPlatNetifIndex(szInterface);
        if (eline == OS_DNSBROWSELINE_REMOVAL) {
            Removal(this, m_posdnsmonitordata, osusbfind.lAdapterIndex, osusbfind.szMdnsName);
            return;
        }
        // No adapter refresh is tried here, unlike in the fixed-column form.
        if (osusbfind.lAdapterIndex != 0 && FromAdapter(m_posdnsmonitordata->m_posdnsnics, false, &osusbfind)) {
            Arrival(this, m_posdnsmonitordata, &osusbfind);
        }
    });
}
