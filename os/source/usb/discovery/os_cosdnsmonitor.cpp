/*
 * Watches mDNS traffic for the configured service names and keeps a cache of the devices it finds,
 * reporting arrivals and removals through one callback. Probe, the monitor thread's native loop,
 * reads queued messages from the adapters, and for each one FilterResourceRecords fills a
 * per-message record table from the checked message reader. LogRecordResources then merges that
 * table into the cache, removes stale entries and reports complete ones. CaptureResourceRecords
 * instead feeds a record manager and rebuilds the cache from the services it assembles. All state
 * lives in the shared OsDnsMonitorData: the record table, the cache, the callback and the service
 * names. MonitorStart must run before any of this, and MonitorStop tears down the threads before
 * it deletes the lists they use.
 */
#include "os_cosdnsmonitor.h"

#include <arpa/inet.h>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "os_coscfg.h"
#include "os_coslnk.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cosstring.h"
#include "os_costhread.h"
#include "os_costime.h"
#include "usb/devicelist/os_cosdevicelist.h"
#include "usb/discovery/os_cosdnsbrowse.h"
#include "usb/discovery/os_cosdnsmessage.h"
#include "usb/discovery/os_cosdnsmonitordata.h"
#include "usb/discovery/os_cosdnsnics.h"
#include "usb/discovery/os_cosdnsresolver.h"
#include "usb/discovery/os_cosdnssurpriseremoval.h"
#include "usb/discovery/os_cosdnswait.h"
#include "usb/monitor/os_cosmonitormask.h"

namespace {

// At most this many SRV targets per message are compared by name; SRV records past it keep no A or
// AAAA record through a name match.
constexpr int kSrvTargets = 128;
// Seconds without a sighting before IsStale removes an entry: last seen at 1000 means still kept
// at 1130 and stale at 1131.
constexpr uint64_t kRemoveAfter = 130;
// The byte size of the text buffer NicsGet allocates and lets the adapter list fill.
constexpr size_t kNicsGetSize = 65536;
// The TTL given to seeded static-IP entries; being nonzero, IsStale's goodbye test never fires on
// them.
constexpr uint32_t kStaticIpTtl = 0x7FFFFFFF;
// IsReportable only reports entries seen within this many seconds: last seen at 1000 stays
// reportable up to a clock of 1119.
constexpr uint64_t kReportWithin = 120;
// Logged at info level whenever OsDnsMessageOpen refuses a message, since refusals of foreign
// traffic are routine.
constexpr const char *kParseFailed = "usbpnp>>> pfndnsextractrecordsfrommessageutf8 failed (this is okay)...";

// False when no global log exists, so trace-only work is skipped before the logger is set up.
bool IsNetTrace()
{
    return g_poslog != nullptr && g_poslog->IsNetTrace() != 0;
}

// Bytes 6 to 11 are the big-endian answer, authority and additional counts, so a zero OR means a
// question-only message that needs no parsing. A message under 12 bytes returns false on purpose,
// so that OsDnsMessageOpen gets to refuse it as short.
bool HasNoRecords(const uint8_t *a_pu8Message, uint32_t a_u32Length)
{
    return a_u32Length >= OS_DNS_HEADERSIZE && (a_pu8Message[6] | a_pu8Message[7] | a_pu8Message[8] | a_pu8Message[9] |
                                                a_pu8Message[10] | a_pu8Message[11]) == 0;
}

// PTR, SRV and TXT describe a service, while A and AAAA describe a host. The result decides both
// whether the owner name must match a monitored service and whether a message counts as carrying
// service content.
bool IsServiceType(uint16_t a_u16Type)
{
    return a_u16Type == OS_DNS_TYPE_PTR || a_u16Type == OS_DNS_TYPE_SRV || a_u16Type == OS_DNS_TYPE_TXT;
}

// Writes one net-trace line per kept record. The default branch prints any other type in the TXT
// layout with its string count.
void TraceRecord(const OsDnsRecord *a_posdnsrecord)
{
    if (!IsNetTrace()) {
        return;
    }
    const OsDnsNic &osdnsnic = a_posdnsrecord->osdnsnic;
    const OsDnsRecordData &data = a_posdnsrecord->osdnsrecorddata;
    char szAddress[INET6_ADDRSTRLEN] = "";
    int lTtl = static_cast<int>(a_posdnsrecord->u32Ttl);
    int lIndex = static_cast<int>(osdnsnic.u32AdapterIndex);
    switch (a_posdnsrecord->u16Type) {
    case OS_DNS_TYPE_A:
        inet_ntop(AF_INET, data.au8Ipv4, szAddress, sizeof(szAddress));
        OS_LOG(OS_LOGLEVEL_INFO, "usbpnp>>> mdns A.............%-40s %-45s %4d %3d:<%s>", a_posdnsrecord->szName,
               szAddress, lTtl, lIndex, osdnsnic.szDescription);
        break;
    case OS_DNS_TYPE_AAAA:
        inet_ntop(AF_INET6, data.au8Ipv6, szAddress, sizeof(szAddress));
        OS_LOG(OS_LOGLEVEL_INFO, "usbpnp>>> mdns AAAA..........%-40s %-45s %4d %3d:<%s>", a_posdnsrecord->szName,
               szAddress, lTtl, lIndex, osdnsnic.szDescription);
        break;
    case OS_DNS_TYPE_PTR:
        // Unlike the other types, PTR puts the target instance name in the first column and the
        // owner service name in the second.
        OS_LOG(OS_LOGLEVEL_INFO, "usbpnp>>> mdns PTR...........%-40s %-45s %4d %3d:<%s>", data.szPtr,
               a_posdnsrecord->szName, lTtl, lIndex, osdnsnic.szDescription);
        break;
    case OS_DNS_TYPE_SRV:
        OS_LOG(OS_LOGLEVEL_INFO, "usbpnp>>> mdns SRV...........%-40s %-45s %4d %5d %d %d %3d:<%s>",
               a_posdnsrecord->szName, data.srv.szTarget, lTtl, data.srv.u16Port, data.srv.u16Priority,
               data.srv.u16Weight, lIndex, osdnsnic.szDescription);
        break;
    default:
        OS_LOG(OS_LOGLEVEL_INFO, "usbpnp>>> mdns TXT...........%-40s %4d %3d %3d:<%s>", a_posdnsrecord->szName, lTtl,
               static_cast<int>(data.txt.u32Count), lIndex, osdnsnic.szDescription);
        break;
    }
}

// The adapter's fields that every record of a message carries.
void FromAdapter(OsUsbFind *a_posusbfind, const OsDnsNic *a_posdnsnic)
{
    // Copies the fields of the receiving adapter, which are the same for every record of one
    // message; the wire kind is cast from the adapter's own field type.
    a_posusbfind->eosusbwire = static_cast<EOSUSBWIRE>(a_posdnsnic->eosusbwire);
    a_posusbfind->lAdapterIndex = a_posdnsnic->u32AdapterIndex;
    OsUsbFieldSet(a_posusbfind->szDnsSuffix, a_posdnsnic->szDnsSuffix);
    OsUsbFieldSet(a_posusbfind->szNicDescription, a_posdnsnic->szDescription);
    OsUsbFieldSet(a_posusbfind->szNicFriendlyName, a_posdnsnic->szFriendlyName);
    a_posusbfind->osusbssid = a_posdnsnic->osusbssid;
    a_posusbfind->lMtu = a_posdnsnic->u32Mtu;
}

// The cache record of one kept record.
void FromRecord(OsUsbFind *a_posusbfind, const OsDnsRecord *a_posdnsrecord)
{
    // Maps each record type onto the cache fields that the others share. A and AAAA owners become
    // the host name. A PTR owner becomes the service and its target the mDNS name. An SRV owner
    // becomes the mDNS name and its target the host. A TXT owner becomes the mDNS name. That is
    // how AddServiceRecord later finds one entry for records of different types.
    const OsDnsRecordData &data = a_posdnsrecord->osdnsrecorddata;
    switch (a_posdnsrecord->u16Type) {
    case OS_DNS_TYPE_A:
        OsUsbFieldSet(a_posusbfind->szHostName, a_posdnsrecord->szName);
        memcpy(a_posusbfind->u8Ipv4, data.au8Ipv4, sizeof(a_posusbfind->u8Ipv4));
        inet_ntop(AF_INET, data.au8Ipv4, a_posusbfind->szIpv4, sizeof(a_posusbfind->szIpv4));
        break;
    case OS_DNS_TYPE_AAAA:
        OsUsbFieldSet(a_posusbfind->szHostName, a_posdnsrecord->szName);
        memcpy(a_posusbfind->u8Ipv6, data.au8Ipv6, sizeof(a_posusbfind->u8Ipv6));
        inet_ntop(AF_INET6, data.au8Ipv6, a_posusbfind->szIpv6, sizeof(a_posusbfind->szIpv6));
        break;
    case OS_DNS_TYPE_PTR:
        OsUsbFieldSet(a_posusbfind->szService, a_posdnsrecord->szName);
        OsUsbFieldSet(a_posusbfind->szMdnsName, data.szPtr);
        break;
    case OS_DNS_TYPE_SRV:
        OsUsbFieldSet(a_posusbfind->szMdnsName, a_posdnsrecord->szName);
        OsUsbFieldSet(a_posusbfind->szHostName, data.srv.szTarget);
        // The port is written in decimal, so 9100 becomes "9100". IsReportable needs this field
        // non-empty, so an entry is reportable only after an SRV record has reached it.
        snprintf(a_posusbfind->szLockPortOut, sizeof(a_posusbfind->szLockPortOut), "%d", data.srv.u16Port);
        a_posusbfind->u16Priority = data.srv.u16Priority;
        a_posusbfind->u16Weight = data.srv.u16Weight;
        break;
    default:
        OsUsbFieldSet(a_posusbfind->szMdnsName, a_posdnsrecord->szName);
        OsDnsRecordParseTxt(a_posusbfind, &data.txt);
        break;
    }
    // The TTL and last-seen time are set for every type. This is where IsStale's 130-second clock
    // restarts on each record.
    a_posusbfind->lTtl = a_posdnsrecord->u32Ttl;
    a_posusbfind->u64LastSeen = static_cast<uint64_t>(OsTimeSeconds());
}

void LogEntry(const char *a_szWhat, const OsUsbFind *a_posusbfind)
{
    // The ip4 and ip6 columns show only the first address byte, as a sign of whether an address is
    // set.
    OS_LOG(OS_LOGLEVEL_INFO, "usbpnp>>> %s: if=%d com=%s dev=%s srv=%s hst=%s txt=%s ttl=%u/%llu lck=%s ip4=%d ip6=%d",
           a_szWhat, static_cast<int>(a_posusbfind->lAdapterIndex), a_posusbfind->blPresent != 0 ? "yes" : "no",
           a_posusbfind->szMdnsName, a_posusbfind->szService, a_posusbfind->szHostName, a_posusbfind->szTxt,
           a_posusbfind->lTtl, static_cast<unsigned long long>(a_posusbfind->u64LastSeen), a_posusbfind->szLockPortOut,
           a_posusbfind->u8Ipv4[0], a_posusbfind->u8Ipv6[0]);
}

bool IsReportable(const OsUsbFind *a_posusbfind, uint64_t a_u64Now)
{
    // Only an all-zero IPv4 address counts as unset; the comparison covers all 4 bytes.
    static const uint8_t s_au8Zero[4] = {0, 0, 0, 0};
    // Every clause must hold. The entry must not be reported yet, since Report sets blPresent. It
    // needs an mDNS name, a service (which only PTR sets), TXT text, a nonzero TTL, a recent
    // sighting (0 counts as recent), a port (from SRV) and an IPv4 address (from A). So PTR, SRV,
    // TXT and A must all have merged into one entry before it is reported.
    return a_posusbfind->blPresent == 0 && a_posusbfind->szMdnsName[0] != '\0' && a_posusbfind->szService[0] != '\0' &&
           a_posusbfind->szTxt[0] != '\0' && a_posusbfind->lTtl != 0 &&
           (a_posusbfind->u64LastSeen == 0 || a_u64Now < a_posusbfind->u64LastSeen + kReportWithin) &&
           a_posusbfind->szLockPortOut[0] != '\0' && memcmp(a_posusbfind->u8Ipv4, s_au8Zero, 4) != 0;
}

bool IsStale(const OsUsbFind *a_posusbfind, uint64_t a_u64Now)
{
    // A TTL of 0 is a goodbye and removes the entry at once. A last-seen of 0 never times out, so
    // only entries stamped by FromRecord age.
    return a_posusbfind->lTtl == 0 ||
           (a_posusbfind->u64LastSeen != 0 && a_u64Now > a_posusbfind->u64LastSeen + kRemoveAfter);
}

// An address of a host the cache already knows on that adapter.
bool IsCachedHost(COsDeviceList *a_posdevicelistCache, const OsDnsRecord *a_posdnsrecord)
{
    // Lets an address record through even without an SRV in the same message, as long as a live
    // cache entry on the same adapter already has that host name. Without a cache it keeps
    // nothing.
    if (a_posdevicelistCache == nullptr) {
        return false;
    }
    // The guard ends the hold taken by the walk's GetFirst, including on the early return inside
    // the loop.
    COsDeviceListLock osdevicelistlock(a_posdevicelistCache);
    for (OsUsbFind *posusbfind =
             a_posdevicelistCache->GetFirst("COsDnsMonitor::FilterResourceRecords", __FILE__, __LINE__, 1);
         posusbfind != nullptr; posusbfind = a_posdevicelistCache->GetNext(posusbfind)) {
        // The adapter index must match, so the same host name on another adapter does not count. A
        // cached goodbye entry (TTL 0) does not count either.
        if (posusbfind->lAdapterIndex == a_posdnsrecord->osdnsnic.u32AdapterIndex && posusbfind->lTtl != 0 &&
            strcmp(posusbfind->szHostName, a_posdnsrecord->szName) == 0) {
            return true;
        }
    }
    return false;
}

// A record of the message, filled as the monitor keeps it; false when it
// is not kept (other types, services not monitored).
bool FillRecord(COsDnsMonitor *a_posdnsmonitor, const OsDnsMessageReader *a_posdnsmessagereader,
                const OsDnsRr *a_posdnsrr, const OsDnsNic *a_posdnsnic, OsDnsRecord *a_posdnsrecord)
{
    // Returns false before touching the record for types that are not kept. It also returns false
    // for PTR, SRV or TXT records whose owner does not contain a monitored service. A and AAAA
    // pass here without a name check and are pruned afterwards by FilterResourceRecords.
    uint16_t u16Type = a_posdnsrr->u16Type;
    if (!OsDnsRecordIsKept(u16Type) ||
        (IsServiceType(u16Type) && !a_posdnsmonitor->IsMonitoredService(a_posdnsrr->szName))) {
        return false;
    }
    // The data area is 64 KiB: the reader writes only what the type uses.
    a_posdnsrecord->u16Type = u16Type;
    a_posdnsrecord->u32Ttl = a_posdnsrr->u32Ttl;
    // Copies the whole fixed-size name buffer, not just the string, so the reader's zero fill
    // carries over.
    memcpy(a_posdnsrecord->szName, a_posdnsrr->szName, sizeof(a_posdnsrecord->szName));
    a_posdnsrecord->osdnsnic = *a_posdnsnic;
    // Stamp and state start at zero for every record, since the slot or scratch record being
    // filled may hold an earlier record's values.
    a_posdnsrecord->s64Stamp = 0;
    a_posdnsrecord->u32State = 0;
    OsDnsMessageReadData(a_posdnsmessagereader, a_posdnsrr, &a_posdnsrecord->osdnsrecorddata);
    TraceRecord(a_posdnsrecord);
    return true;
}

// The message's header, questions and kept records on standard output.
void ConsoleTrace(COsDnsMonitor *a_posdnsmonitor, const uint8_t *a_pu8Message, uint32_t a_u32Length)
{
    // The clock is read first; if local time fails, nothing at all is printed.
    OsTimeRecord ostimerecord{};
    if (OsTimeLocal(&ostimerecord, 0, nullptr) != OS_STS_SUCCESS) {
        OS_LOG(OS_LOGLEVEL_ERROR, "usbpnp>>> localtime failed...");
        return;
    }
    // Reparses the message only for its header and questions. The records printed below come from
    // the monitor's table, which the last FilterResourceRecords filled, so this must run before
    // the next message is filtered.
    OsDnsMessageReader osdnsmessagereader;
    if (OsDnsMessageOpen(&osdnsmessagereader, a_pu8Message, a_u32Length) != OS_DNSPARSE_OK) {
        return;
    }
    const OsDnsHeader &h = osdnsmessagereader.osdnsheader;
    // Decodes the raw flag bytes. In byte 2, bit 7 is qr, bits 3 to 6 are the opcode, bit 2 is aa,
    // bit 1 is tc and bit 0 is rd. In byte 3, bit 7 is ra and the low 4 bits are rcode. For
    // example, 0x84 gives qr=1, op=0, aa=1.
    printf("%02d:%02d:%02d id=0x%04x rd=%u tc=%u aa=%u op=%u qr=%u rcode=%u ra=%u qd=%u an=%u ns=%u ar=%u\t\n",
           ostimerecord.u16Hour, ostimerecord.u16Minute, ostimerecord.u16Second, h.u16Id, h.u8Flags2 & 1u,
           (h.u8Flags2 >> 1) & 1u, (h.u8Flags2 >> 2) & 1u, (h.u8Flags2 >> 3) & 0xFu, (h.u8Flags2 >> 7) & 1u,
           h.u8Flags3 & 0xFu, (h.u8Flags3 >> 7) & 1u, h.u16Questions, h.u16Answers, h.u16Authorities, h.u16Additionals);
    fflush(stdout);
    OsDnsQuestion osdnsquestion;
    while (OsDnsMessageNextQuestion(&osdnsmessagereader, &osdnsquestion)) {
        // Only questions that name a monitored service are printed.
        if (a_posdnsmonitor->IsMonitoredService(osdnsquestion.szName)) {
            printf("  Q: name=%s type=%s class=%s\r\n", osdnsquestion.szName,
                   COsDnsMonitor::TypeName(osdnsquestion.u16Type), COsDnsMonitor::ClassName(osdnsquestion.u16Class));
            fflush(stdout);
        }
    }
    for (int32_t l = 0; l < a_posdnsmonitor->RecordCount(); ++l) {
        const OsDnsRecord &r = *a_posdnsmonitor->RecordAt(l);
        const OsDnsRecordData &data = r.osdnsrecorddata;
        char szAddress[INET6_ADDRSTRLEN] = "";
        switch (r.u16Type) {
        case OS_DNS_TYPE_A:
            inet_ntop(AF_INET, data.au8Ipv4, szAddress, sizeof(szAddress));
            printf("  A: name=%s ttl=%u ipv4=%s\r\n", r.szName, r.u32Ttl, szAddress);
            break;
        case OS_DNS_TYPE_AAAA:
            inet_ntop(AF_INET6, data.au8Ipv6, szAddress, sizeof(szAddress));
            printf("  AAAA: name=%s ttl=%u ipv6=%s\r\n", r.szName, r.u32Ttl, szAddress);
            break;
        case OS_DNS_TYPE_PTR:
            printf("  PTR: name=%s ttl=%u host=%s\r\n", r.szName, r.u32Ttl, data.szPtr);
            break;
        case OS_DNS_TYPE_SRV:
            printf("  SRV: name=%s ttl=%u target=%s port=%u priority=%u weight=%u\r\n", r.szName, r.u32Ttl,
                   data.srv.szTarget, data.srv.u16Port, data.srv.u16Priority, data.srv.u16Weight);
            break;
        case OS_DNS_TYPE_TXT:
            printf("  TXT: name=%s ttl=%u ", r.szName, r.u32Ttl);
            for (uint32_t u32 = 0; u32 < data.txt.u32Count; ++u32) {
                printf("%s ", data.txt.aszString[u32]);
            }
            printf("\r\n");
            break;
        default:
            // Records that the filter zeroed, and other types, skip the flush as well as the
            // print.
            continue;
        }
        fflush(stdout);
    }
}

} // namespace

// Each failed allocation is logged, but construction carries on with that member left null; later
// methods check for it, and MonitorStart refuses without a monitor thread or cache. If the data
// block itself fails, every pointer-guarded accessor returns its empty value.
COsDnsMonitor::COsDnsMonitor(COsDeviceList *a_posdevicelistModels, COsDeviceList *a_posdevicelistFilter)
    : m_posdnsmonitordata(new (std::nothrow) OsDnsMonitorData())
{
    OsDnsMonitorData *posdata = m_posdnsmonitordata;
    if (posdata == nullptr) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "Nope nope nope...");
        return;
    }
    posdata->m_posdnsresolver = new (std::nothrow) COsDnsResolver();
    if (posdata->m_posdnsresolver == nullptr) {
        OS_LOG(OS_LOGLEVEL_ERROR, "OsMemNew failed...");
    }
    int32_t lUseDnsSd = OsCfgLong(OS_CFGTAG_FORCEUSEDNSSD, 0, 0);
    // Values 0 and 2 both select the native Probe loop; any other nonzero value selects Browse.
    posdata->m_blusednssd = lUseDnsSd != 0 && lUseDnsSd != 2 ? 1 : 0;
    // The browse tool's path defaults to OsDnsBrowseProgram's and can later be replaced through
    // DnsSdSet.
    SStrCpy(posdata->m_szdnssd, sizeof(posdata->m_szdnssd), OsDnsBrowseProgram());
    posdata->m_posdevicelistmodels = a_posdevicelistModels;
    posdata->m_posdevicelistfilter = a_posdevicelistFilter;
    posdata->m_posdevicelistcache = new (std::nothrow) COsDeviceList();
    if (posdata->m_posdevicelistcache == nullptr) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "OsMemNew failed...");
    }
    posdata->m_posthreadmonitor = new (std::nothrow) COsThread();
    if (posdata->m_posthreadmonitor == nullptr) {
        OS_LOG(OS_LOGLEVEL_ERROR, "usbpnp>>> OsMemNew failed...");
    }
    // With surprise removals disabled no thread object is made, and MonitorStart then skips
    // starting that thread.
    if (OsCfgLong(OS_CFGTAG_FORCEDISABLESURPRISEREMOVALS, 0, 0) != 0) {
        return;
    }
    posdata->m_posthreadsurpriseremoval = new (std::nothrow) COsThread();
    if (posdata->m_posthreadsurpriseremoval == nullptr) {
        OS_LOG(OS_LOGLEVEL_ERROR, "usbpnp>>> OsMemNew failed...");
    }
}

COsDnsMonitor::~COsDnsMonitor()
{
    // Nothing to release when the data block was never allocated.
    if (m_posdnsmonitordata == nullptr) {
        return;
    }
    // MonitorStop deletes the threads and lists; the resolver is not among them, so it is deleted
    // here.
    MonitorStop();
    delete m_posdnsmonitordata->m_posdnsresolver;
    delete m_posdnsmonitordata;
    m_posdnsmonitordata = nullptr;
}

uint8_t COsDnsMonitor::UseDnsSd()
{
    return m_posdnsmonitordata != nullptr ? m_posdnsmonitordata->m_blusednssd : 0;
}

// Expects the data block to exist. An empty first slot matches every name. Otherwise the match is
// by substring up to the first empty slot, so "_ipp._tcp" matches "Printer._ipp._tcp.local".
bool COsDnsMonitor::IsMonitoredService(const char *a_szName)
{
    const auto &aszservicename = m_posdnsmonitordata->m_aszservicename;
    if (aszservicename[0][0] == '\0') {
        return true;
    }
    for (int l = 0; l < OS_DNSMONITOR_SERVICES && aszservicename[l][0] != '\0'; ++l) {
        if (strstr(a_szName, aszservicename[l]) != nullptr) {
            return true;
        }
    }
    return false;
}

bool COsDnsMonitor::FilterResourceRecords(const OsDnsMessage *a_posdnsmessage, const uint8_t *a_pu8Message,
                                          uint32_t a_u32Length)
{
    // The message ID and record count are reset before any check, so a refused or empty message
    // leaves an empty table for RecordAt and LogRecordResources.
    OsDnsMonitorData *posdata = m_posdnsmonitordata;
    posdata->m_u16messageid = 0;
    posdata->m_lrecordcount = 0;
    if (HasNoRecords(a_pu8Message, a_u32Length)) {
        return false;
    }
    OsDnsMessageReader osdnsmessagereader;
    if (OsDnsMessageOpen(&osdnsmessagereader, a_pu8Message, a_u32Length) != OS_DNSPARSE_OK) {
        OS_LOG(OS_LOGLEVEL_INFO, "%s", kParseFailed);
        return false;
    }
    posdata->m_u16messageid = osdnsmessagereader.osdnsheader.u16Id;
    bool blService = false;
    OsDnsRr osdnsrr;
    // Records past OS_DNSMONITOR_RECORDS are not read. When FillRecord refuses a record, the count
    // does not advance and the same slot is reused for the next one.
    while (posdata->m_lrecordcount < OS_DNSMONITOR_RECORDS && OsDnsMessageNextRecord(&osdnsmessagereader, &osdnsrr)) {
        OsDnsRecord *posdnsrecord = &posdata->m_aosdnsrecord[posdata->m_lrecordcount];
        if (FillRecord(this, &osdnsmessagereader, &osdnsrr, &a_posdnsmessage->osdnsnic, posdnsrecord)) {
            blService = blService || IsServiceType(posdnsrecord->u16Type);
            ++posdata->m_lrecordcount;
        }
    }
    // The result is true only when at least one PTR, SRV or TXT record was kept. Address records
    // on their own make the message worthless here.
    if (!blService) {
        return false;
    }
    // Whole target names: a host named with 64 characters or more must
    // still find its address.
    const char *aszTarget[kSrvTargets];
    // Holds pointers into this same table, which stay valid because the table is not refilled
    // until the next message.
    int lTargets = 0;
    for (int32_t l = 0; l < posdata->m_lrecordcount && lTargets < kSrvTargets; ++l) {
        if (posdata->m_aosdnsrecord[l].u16Type == OS_DNS_TYPE_SRV) {
            aszTarget[lTargets++] = posdata->m_aosdnsrecord[l].osdnsrecorddata.srv.szTarget;
        }
    }
    for (int32_t l = 0; l < posdata->m_lrecordcount; ++l) {
        OsDnsRecord *posdnsrecord = &posdata->m_aosdnsrecord[l];
        if (posdnsrecord->u16Type != OS_DNS_TYPE_A && posdnsrecord->u16Type != OS_DNS_TYPE_AAAA) {
            continue;
        }
        bool blKeep = false;
        for (int lTarget = 0; lTarget < lTargets && !blKeep; ++lTarget) {
            blKeep = strcmp(aszTarget[lTarget], posdnsrecord->szName) == 0;
        }
        // A goodbye address that matches no SRV target in this message is dropped without
        // consulting the cache.
        if (!blKeep && posdnsrecord->u32Ttl != 0) {
            blKeep = IsCachedHost(posdata->m_posdevicelistcache, posdnsrecord);
        }
        if (!blKeep) {
            // Type 0 marks the record as dropped without moving the table, so its slot keeps its
            // index.
            posdnsrecord->u16Type = 0;
        }
    }
    return true;
}

// Empty names never match: two nameless records are not one device.
bool COsDnsMonitor::AddServiceRecord(uint16_t a_u16Type, const OsUsbFind *a_posusbfind)
{
    // An entry matches on the same adapter plus the same non-empty mDNS name or the same non-empty
    // host name. That is how an A record and a PTR record of one device end up in one entry.
    COsDeviceList *posdevicelist = m_posdnsmonitordata->m_posdevicelistcache;
    if (a_posusbfind == nullptr || posdevicelist == nullptr) {
        return false;
    }
    // The walk holds the list from GetFirst onward. The found branch hands that hold to a guard,
    // and the other path releases it with Unlock before creating a link.
    OsUsbFind *posusbfind = posdevicelist->GetFirst("COsDnsMonitor::AddServiceRecord", __FILE__, __LINE__, 1);
    for (; posusbfind != nullptr; posusbfind = posdevicelist->GetNext(posusbfind)) {
        if (posusbfind->lAdapterIndex == a_posusbfind->lAdapterIndex &&
            ((a_posusbfind->szMdnsName[0] != '\0' && strcmp(posusbfind->szMdnsName, a_posusbfind->szMdnsName) == 0) ||
             (a_posusbfind->szHostName[0] != '\0' && strcmp(posusbfind->szHostName, a_posusbfind->szHostName) == 0))) {
            break;
        }
    }
    if (posusbfind != nullptr) {
        COsDeviceListLock osdevicelistlock(posdevicelist);
        // The surprise-removal mark is cleared on any match, even for a type that is then refused.
        OsUsbFindSetSurpriseRemoval(posusbfind, false);
        if (!OsDnsRecordIsKept(a_u16Type)) {
            return false;
        }
        OsUsbFindMerge(posusbfind, a_posusbfind);
        // The TTL is set after the merge so that a goodbye's 0 always lands in the entry.
        posusbfind->lTtl = a_posusbfind->lTtl;
        // Event 1 is an arrival and 2 a removal, as RemoveStale and Report also use them.
        posusbfind->lEvent = posusbfind->lTtl != 0 ? 1 : 2;
        return true;
    }
    posdevicelist->Unlock();
    // A goodbye for a device that is not cached has nothing to remove.
    if (a_posusbfind->lTtl == 0) {
        OS_LOG(OS_LOGLEVEL_INFO, "usbpnp>>> Skip this record...");
        return false;
    }
    if (a_posusbfind->szMdnsName[0] == '\0' && a_posusbfind->szHostName[0] == '\0') {
        OS_LOG(OS_LOGLEVEL_INFO, "usbpnp>>> No mdns name...");
        return false;
    }
    // The new entry is created from the caller's find record; the guard then ends the hold that
    // LinkCreateAndLock leaves.
    posusbfind = posdevicelist->LinkCreateAndLock(a_posusbfind);
    COsDeviceListLock osdevicelistlock(posdevicelist);
    if (posusbfind == nullptr) {
        OS_LOG(OS_LOGLEVEL_ERROR, "usbpnp>>> LinkCreateAndLock failed...");
        return false;
    }
    OsUsbFindSetSurpriseRemoval(posusbfind, false);
    posusbfind->lEvent = 1;
    return true;
}

// Turns each kept record of the last filtered message into a find record merged into the cache. It
// then refreshes the record manager, removes stale entries before reporting, so an entry that just
// expired is never reported in the same pass, and rewrites net.list.
void COsDnsMonitor::LogRecordResources(const OsDnsMessage *a_posdnsmessage, const uint8_t *a_pu8Message,
                                       uint32_t a_u32Length)
{
    OsDnsMonitorData *posdata = m_posdnsmonitordata;
    const OsDnsNic *posdnsnic = &a_posdnsmessage->osdnsnic;
    for (int32_t l = 0; l < posdata->m_lrecordcount; ++l) {
        const OsDnsRecord *posdnsrecord = &posdata->m_aosdnsrecord[l];
        if (!OsDnsRecordIsKept(posdnsrecord->u16Type)) {
            continue;
        }
        // Starts from zero, so only the adapter's fields and this record's fields are set.
        OsUsbFind osusbfind{};
        FromAdapter(&osusbfind, posdnsnic);
        FromRecord(&osusbfind, posdnsrecord);
        AddServiceRecord(posdnsrecord->u16Type, &osusbfind);
    }
    // Ending with UpdateAndUnlock deletes what expired; a plain unlock
    // would leave it for the next pass to reset.
    if (posdata->m_posdnsrecordmgr != nullptr) {
        // A null record pointer with true as the second argument updates the store without adding
        // a record.
        posdata->m_posdnsrecordmgr->UpdateAndLock1(nullptr, true, false);
        posdata->m_posdnsrecordmgr->UpdateAndUnlock();
    }
    COsDeviceList *posdevicelist = posdata->m_posdevicelistcache;
    if (posdevicelist == nullptr) {
        return;
    }
    // When removals reached the callback, the dump and file write run right away, before Report
    // changes the cache again.
    bool blRemoved = RemoveStale();
    if (blRemoved) {
        Dump();
        COsDeviceList::UpdateFile("net.list", posdevicelist, nullptr, nullptr, nullptr, false, false, __FILE__,
                                  __LINE__);
    }
    bool blReported = Report(posdnsnic);
    if (blRemoved || blReported) {
        Dump();
    }
    // net.list is rewritten on every pass, whether or not anything changed.
    COsDeviceList::UpdateFile("net.list", posdevicelist, nullptr, nullptr, nullptr, false, false, __FILE__, __LINE__);
    // The console trace runs only when the callback heard of something, and it must run here,
    // while the record table still holds this message.
    if ((blRemoved || blReported) && OsMonitorConsoleTraceGet()) {
        ConsoleTrace(this, a_pu8Message, a_u32Length);
    }
}

// Goodbyes and devices silent for more than 130 s; true when the callback
// heard of one.
bool COsDnsMonitor::RemoveStale()
{
    // The TTL is zeroed before the copy, so the callback sees TTL 0 together with event 2 on a
    // copy it cannot use to alter the cache.
    OsDnsMonitorData *posdata = m_posdnsmonitordata;
    COsDeviceList *posdevicelist = posdata->m_posdevicelistcache;
    uint64_t u64Now = static_cast<uint64_t>(OsTimeSeconds());
    bool blCalled = false;
    // The guard ends the hold that the first GetFirst takes, so the restarted walks below pass 0
    // and do not take it again.
    COsDeviceListLock osdevicelistlock(posdevicelist);
    OsUsbFind *posusbfind = posdevicelist->GetFirst("COsDnsMonitor::LogRecordResources", __FILE__, __LINE__, 1);
    while (posusbfind != nullptr) {
        if (!IsStale(posusbfind, u64Now)) {
            posusbfind = posdevicelist->GetNext(posusbfind);
            continue;
        }
        posusbfind->lTtl = 0;
        LogEntry("mdnsremove", posusbfind);
        if (posdata->m_pfncallback != nullptr) {
            OsUsbFind osusbfind = *posusbfind;
            osusbfind.lEvent = 2;
            posdata->m_pfncallback(&osusbfind, posdata->m_pvuser);
            blCalled = true;
        }
        // A deleted entry cannot give its successor, so the walk restarts from the head. Entries
        // already kept are tested again, which costs only time.
        posdevicelist->LinkDelete(posusbfind);
        posusbfind = posdevicelist->GetFirst("COsDnsMonitor::LogRecordResources", __FILE__, __LINE__, 0);
    }
    // False also when entries were deleted but no callback is set.
    return blCalled;
}

// Reports each complete device once; true when the callback heard of one.
bool COsDnsMonitor::Report(const OsDnsNic *a_posdnsnic)
{
    // The time is taken once, so every entry in the pass is tested against the same second.
    OsDnsMonitorData *posdata = m_posdnsmonitordata;
    COsDeviceList *posdevicelist = posdata->m_posdevicelistcache;
    uint64_t u64Now = static_cast<uint64_t>(OsTimeSeconds());
    bool blCalled = false;
    COsDeviceListLock osdevicelistlock(posdevicelist);
    for (OsUsbFind *posusbfind = posdevicelist->GetFirst("COsDnsMonitor::LogRecordResources", __FILE__, __LINE__, 1);
         posusbfind != nullptr; posusbfind = posdevicelist->GetNext(posusbfind)) {
        // Every cache entry is logged under net trace, whether it is reportable or not.
        if (IsNetTrace()) {
            LogEntry("mdnstest", posusbfind);
        }
        if (!IsReportable(posusbfind, u64Now)) {
            continue;
        }
        OsUsbFind osusbfindAdapter{};
        // The adapter's wire kind, GUID and SSID come from the adapter the current message arrived
        // on.
        osusbfindAdapter.eosusbwire = static_cast<EOSUSBWIRE>(a_posdnsnic->eosusbwire);
        OsUsbFieldSet(osusbfindAdapter.szNicGuid, a_posdnsnic->szGuid);
        osusbfindAdapter.osusbssid = a_posdnsnic->osusbssid;
        OsUsbFindMerge(posusbfind, &osusbfindAdapter);
        MergeModel(posusbfind);
        // Setting blPresent makes IsReportable false from then on, so each entry is reported once
        // until it is removed and seen again.
        posusbfind->blPresent = 1;
        if (posdata->m_pfncallback != nullptr) {
            // Whatever path filled the record, its report is an arrival.
            OsUsbFind osusbfind = *posusbfind;
            osusbfind.lEvent = 1;
            posdata->m_pfncallback(&osusbfind, posdata->m_pvuser);
            blCalled = true;
        }
    }
    return blCalled;
}

// The configured model's details, but the names the scanner announced.
void COsDnsMonitor::MergeModel(OsUsbFind *a_posusbfind)
{
    // Works on a copy of the model entry, so the model list itself is left unchanged.
    COsDeviceList *posdevicelistModels = m_posdnsmonitordata->m_posdevicelistmodels;
    if (posdevicelistModels == nullptr) {
        return;
    }
    COsDeviceListLock osdevicelistlock(posdevicelistModels);
    // Looks up the configured model that matches the cache entry; without a match the entry keeps
    // only what mDNS told.
    const OsUsbFind *posusbfindModel = posdevicelistModels->FindAndLock("COsDnsMonitor::LogRecordResources", __FILE__,
                                                                        __LINE__, a_posusbfind, false, false);
    if (posusbfindModel == nullptr) {
        return;
    }
    OsUsbFind osusbfind = *posusbfindModel;
    memset(osusbfind.szDeviceFriendlyName, 0, sizeof(osusbfind.szDeviceFriendlyName));
    memset(osusbfind.szMfg, 0, sizeof(osusbfind.szMfg));
    memset(osusbfind.szMdl, 0, sizeof(osusbfind.szMdl));
    OsUsbFindMerge(a_posusbfind, &osusbfind);
}

// Static, and passed to UpdateList together with this monitor as its user pointer. It drops every
// cache entry on the adapter index it is given, reporting each as event 2 with TTL 0. Entries with
// adapter index 0 are never dropped here.
void COsDnsMonitor::AdapterCallback(void *a_pvUser, OsSocketInfo *a_possocketinfo)
{
    auto *posdnsmonitor = static_cast<COsDnsMonitor *>(a_pvUser);
    OsDnsMonitorData *posdata = posdnsmonitor->m_posdnsmonitordata;
    COsDeviceList *posdevicelist = posdata->m_posdevicelistcache;
    if (a_possocketinfo == nullptr || posdevicelist == nullptr) {
        return;
    }
    uint32_t u32Index = a_possocketinfo->osdnsnic.u32AdapterIndex;
    {
        // The block scope ends the guard before Dump, which locks the cache again.
        COsDeviceListLock osdevicelistlock(posdevicelist);
        OsUsbFind *posusbfind = posdevicelist->GetFirst("COsDnsMonitor::AdapterCallback", __FILE__, __LINE__, 1);
        while (posusbfind != nullptr) {
            if (posusbfind->lAdapterIndex == 0 || posusbfind->lAdapterIndex != u32Index) {
                posusbfind = posdevicelist->GetNext(posusbfind);
                continue;
            }
            OS_LOG(OS_LOGLEVEL_INFO, "usbpnp>>> device removal (network dropped)...<%s> <%s>",
                   posusbfind->szDeviceFriendlyName, posusbfind->szHostName);
            if (posdata->m_pfncallback != nullptr) {
                OsUsbFind osusbfind = *posusbfind;
                osusbfind.lEvent = 2;
                osusbfind.lTtl = 0;
                posdata->m_pfncallback(&osusbfind, posdata->m_pvuser);
            }
            posdevicelist->LinkDelete(posusbfind);
            // After a delete the walk restarts from the head, with 0 because the hold is already
            // taken.
            posusbfind = posdevicelist->GetFirst("COsDnsMonitor::AdapterCallback", __FILE__, __LINE__, 0);
        }
    }
    posdnsmonitor->Dump();
    COsDeviceList::UpdateFile("net.list", posdevicelist, nullptr, nullptr, nullptr, false, false, __FILE__, __LINE__);
}

// A small output takes the name's start: the cursor still moves past the
// whole name, so a caller walking the message stays in step.
bool COsDnsMonitor::ReadDnsName(char *a_szName, size_t a_sizetName, const uint8_t *a_pu8Message, size_t a_sizetMessage,
                                size_t *a_psizetCursor)
{
    // The name is always read into a full-size buffer first, so the cursor advances past all of
    // its bytes. Only then is it cut to fit: a 70-character name into a 64-byte output keeps 63
    // characters and the terminator. An output size of 0 writes nothing but still moves the cursor
    // and returns true.
    char szWhole[OS_DNS_NAMESIZE];
    if (OsDnsMessageReadName(a_pu8Message, a_sizetMessage, a_psizetCursor, szWhole, sizeof(szWhole)) !=
        OS_DNSPARSE_OK) {
        return false;
    }
    if (a_sizetName == 0) {
        return true;
    }
    memset(a_szName, 0, a_sizetName);
    memcpy(a_szName, szWhole, std::min(strlen(szWhole), a_sizetName - 1));
    return true;
}

namespace {

// One value-to-text pair, used only for the console trace.
struct DnsMonitorName {
    uint16_t u16Value;
    const char *szName;
};

// Searched linearly by NameOf; values not listed print in hex.
constexpr DnsMonitorName kTypeNames[] = {
    {1, "A"},        {2, "NS"},       {3, "MD"},       {4, "MF"},        {5, "CNAME"},   {6, "SOA"},    {7, "MB"},
    {8, "MG"},       {9, "MR"},       {10, "NULL"},    {11, "WKS"},      {12, "PTR"},    {13, "HINFO"}, {14, "MINFO"},
    {15, "MX"},      {16, "TXT"},     {17, "RP"},      {18, "AFSDB"},    {19, "X25"},    {20, "ISDN"},  {21, "RT"},
    {22, "NSAP"},    {23, "NSAPPTR"}, {24, "SIG"},     {25, "KEY"},      {26, "PX"},     {27, "GPOS"},  {28, "AAAA"},
    {29, "LOC"},     {30, "NXT"},     {31, "EID"},     {32, "NIMLOC"},   {33, "SRV"},    {34, "ATMA"},  {35, "NAPTR"},
    {36, "KX"},      {37, "CERT"},    {38, "A6"},      {39, "DNAME"},    {40, "SINK"},   {41, "OPT"},   {43, "DS"},
    {46, "RRSIG"},   {47, "NSEC"},    {48, "DNSKEY"},  {49, "DHCID"},    {100, "UINFO"}, {101, "UID"},  {102, "GID"},
    {103, "UNSPEC"}, {248, "ADDRS"},  {249, "TKEY"},   {250, "TSIG"},    {251, "IXFR"},  {252, "AXFR"}, {253, "MAILB"},
    {254, "MAILA"},  {255, "ALL"},    {65281, "WINS"}, {65282, "WINSR"},
};

// Each /QU entry is the /QM class with the question's top bit 0x8000 set, so 32769 is 1 plus
// 0x8000.
constexpr DnsMonitorName kClassNames[] = {
    {1, "INTERNET/QM"},  {2, "CSNET/QM"},      {3, "CHAOS/QM"},        {4, "HESIOD/QM"},
    {254, "NONE/QM"},    {255, "ALL/QM"},      {32769, "INTERNET/QU"}, {32770, "CSNET/QU"},
    {32771, "CHAOS/QU"}, {32772, "HESIOD/QU"}, {33022, "NONE/QU"},     {33023, "ALL/QU"},
};

// Unknown values print into a buffer of the calling thread.
template <size_t N>
const char *NameOf(const DnsMonitorName (&a_anames)[N], uint16_t a_u16Value)
{
    // The first pair that matches wins.
    for (const DnsMonitorName &name : a_anames) {
        if (name.u16Value == a_u16Value) {
            return name.szName;
        }
    }
    // The text stays valid until the same thread looks up another unknown value; for example, 0x30
    // yields "0x30", and "0xffff" fits in 16 bytes.
    thread_local char t_szUnknown[16];
    snprintf(t_szUnknown, sizeof(t_szUnknown), "0x%x", a_u16Value);
    return t_szUnknown;
}

} // namespace

const char *COsDnsMonitor::TypeName(uint16_t a_u16Type)
{
    return NameOf(kTypeNames, a_u16Type);
}

const char *COsDnsMonitor::ClassName(uint16_t a_u16Class)
{
    return NameOf(kClassNames, a_u16Class);
}

// An alternative path that runs each kept record through the record manager and then rebuilds the
// cache from the services the store assembles. It returns whether a service record was kept, but
// false whenever adding to the cache failed. Without a record manager, or for a question-only
// message, it does nothing.
bool COsDnsMonitor::CaptureResourceRecords(const OsDnsMessage *a_posdnsmessage, const uint8_t *a_pu8Message,
                                           uint32_t a_u32Length)
{
    OsDnsMonitorData *posdata = m_posdnsmonitordata;
    COsDnsRecordMgr *posdnsrecordmgr = posdata->m_posdnsrecordmgr;
    if (posdnsrecordmgr == nullptr || HasNoRecords(a_pu8Message, a_u32Length)) {
        return false;
    }
    OsDnsMessageReader osdnsmessagereader;
    if (OsDnsMessageOpen(&osdnsmessagereader, a_pu8Message, a_u32Length) != OS_DNSPARSE_OK) {
        OS_LOG(OS_LOGLEVEL_INFO, "%s", kParseFailed);
        return false;
    }
    // A single heap record is reused as scratch for every record of the message. It lives on the
    // heap because its data union is 64 KiB.
    std::unique_ptr<OsDnsRecord> posdnsrecord(new (std::nothrow) OsDnsRecord());
    if (posdnsrecord == nullptr) {
        OS_LOG(OS_LOGLEVEL_INFO, "usbpnp>>> OsMemQuickAlloc failed...");
        return false;
    }
    // Bounded by its own count: the message table's is not this path's.
    int32_t lStored = 0;
    bool blService = false;
    OsDnsRr osdnsrr;
    while (lStored < OS_DNSMONITOR_RECORDS && OsDnsMessageNextRecord(&osdnsmessagereader, &osdnsrr)) {
        if (!FillRecord(this, &osdnsmessagereader, &osdnsrr, &a_posdnsmessage->osdnsnic, posdnsrecord.get())) {
            continue;
        }
        // The second argument is true only for the first stored record of the message.
        posdnsrecordmgr->UpdateAndLock1(posdnsrecord.get(), lStored == 0, true);
        ++lStored;
        blService = blService || IsServiceType(posdnsrecord->u16Type);
    }
    // The final unlock runs only when UpdateAndLock1 ran at least once.
    if (lStored > 0) {
        posdnsrecordmgr->UpdateAndUnlock();
    }
    COsDeviceList *posdevicelist = posdata->m_posdevicelistcache;
    if (posdevicelist == nullptr) {
        return blService;
    }
    // The found marks are cleared before CacheServices sets blFound on each service it places.
    posdevicelist->DeviceFoundClearAll();
    bool blAdded = CacheServices();
    // Releases the store that CacheServices leaves locked, including after a failure.
    posdnsrecordmgr->Unlock();
    // A failed add skips the removal step entirely.
    if (!blAdded) {
        return false;
    }
    posdevicelist->DeviceFoundRemoveIfNotFound(posdata->m_pfncallback, posdata->m_pvuser);
    return blService;
}

// Each complete service of the store into the cache, marked found; false
// when one could not be added. Leaves the store locked.
bool COsDnsMonitor::CacheServices()
{
    // The store fills the find record with each complete service in turn. A cached entry is merged
    // with it, and otherwise a new entry is created after releasing the hold from the failed
    // search.
    OsDnsMonitorData *posdata = m_posdnsmonitordata;
    COsDeviceList *posdevicelist = posdata->m_posdevicelistcache;
    OsUsbFind osusbfind;
    for (OsDnsRecord *posdnsrecordSrv = posdata->m_posdnsrecordmgr->FindServiceFirst(
             "COsDnsMonitor::CaptureResourceRecords", __FILE__, __LINE__, &osusbfind, true);
         posdnsrecordSrv != nullptr;
         posdnsrecordSrv = posdata->m_posdnsrecordmgr->FindServiceNext(posdnsrecordSrv, &osusbfind)) {
        OsUsbFind *posusbfind = posdevicelist->FindAndLock("COsDnsMonitor::CaptureResourceRecords", __FILE__, __LINE__,
                                                           &osusbfind, false, false);
        if (posusbfind != nullptr) {
            OsUsbFindMerge(posusbfind, &osusbfind);
        } else {
            posdevicelist->Unlock();
            posusbfind = posdevicelist->LinkCreateAndLock(&osusbfind);
        }
        // The guard ends the cache hold from either branch, including on the failure return.
        COsDeviceListLock osdevicelistlock(posdevicelist);
        if (posusbfind == nullptr) {
            OS_LOG(OS_LOGLEVEL_ERROR, "usbpnp>>> LinkCreateAndLock failed...");
            // Returns with the store still locked; the caller unlocks it.
            return false;
        }
        posusbfind->blFound = 1;
    }
    return true;
}

void COsDnsMonitor::Dump()
{
    // Writes one line per cache entry, and only when debug logging is on.
    COsDeviceList *posdevicelist = m_posdnsmonitordata->m_posdevicelistcache;
    if (g_poslog == nullptr || g_poslog->IsDebug() == 0 || posdevicelist == nullptr) {
        return;
    }
    OS_LOG(OS_LOGLEVEL_INFO, "usbpnp>>> mdns dmp *****************");
    COsDeviceListLock osdevicelistlock(posdevicelist);
    for (OsUsbFind *posusbfind = posdevicelist->GetFirst("COsDnsMonitor::Dump", __FILE__, __LINE__, 1);
         posusbfind != nullptr; posusbfind = posdevicelist->GetNext(posusbfind)) {
        OS_LOG(OS_LOGLEVEL_INFO, "usbpnp>>> mdns dmp %s index=%u desc=%s %04x/%04x sn=%s %s",
               OsUsbWireName(posusbfind->eosusbwire), posusbfind->lAdapterIndex, posusbfind->szNicDescription,
               static_cast<unsigned>(posusbfind->lVid), static_cast<unsigned>(posusbfind->lPid),
               posusbfind->szNetSerialNumber, posusbfind->szDeviceFriendlyName);
    }
}

void COsDnsMonitor::DumpAndUpdate(bool a_blUpdate)
{
    // Safe to call before construction succeeded or after MonitorStop, when the cache is null.
    COsDeviceList *posdevicelist = m_posdnsmonitordata != nullptr ? m_posdnsmonitordata->m_posdevicelistcache : nullptr;
    if (posdevicelist == nullptr) {
        return;
    }
    Dump();
    if (a_blUpdate) {
        // Unlike every other net.list write in this file, the sixth argument is true here.
        COsDeviceList::UpdateFile("net.list", posdevicelist, nullptr, nullptr, nullptr, true, false, __FILE__,
                                  __LINE__);
    }
}

char *COsDnsMonitor::NicsGet()
{
    // The returned buffer belongs to the caller, who must free it with OsMemFree. Any failure
    // frees it here and returns null.
    COsDnsNics *posdnsnics = m_posdnsmonitordata->m_posdnsnics;
    if (posdnsnics == nullptr) {
        return nullptr;
    }
    auto *szText = static_cast<char *>(OsMemAlloc(kNicsGetSize, __FILE__, __LINE__, OS_LOGFLAG_NORMAL));
    if (szText == nullptr) {
        OS_LOG(1, "OsMemAlloc failed...");
        return nullptr;
    }
    if (!posdnsnics->NicsGet(szText, kNicsGetSize)) {
        OS_LOG(1, "NicsGet failed...");
        OsMemFree(szText, __FILE__, __LINE__, OS_LOGFLAG_NORMAL);
        return nullptr;
    }
    return szText;
}

bool COsDnsMonitor::NicsRevert(const char *a_szText1, const char *a_szText2)
{
    COsDnsNics *posdnsnics = m_posdnsmonitordata->m_posdnsnics;
    return posdnsnics != nullptr && posdnsnics->NicsRevert(a_szText1, a_szText2);
}

// Always returns true, even when there is no adapter list to scan.
bool COsDnsMonitor::NicsScanSsid(const char *a_szRequest, const char *a_szText, COsThread *a_posthread)
{
    COsDnsNics *posdnsnics = m_posdnsmonitordata->m_posdnsnics;
    if (posdnsnics != nullptr) {
        posdnsnics->NicsScanSsid(a_szRequest, a_szText, a_posthread);
    }
    return true;
}

bool COsDnsMonitor::NicsSet(const char *a_szPath, const char *a_szDocument)
{
    COsDnsNics *posdnsnics = m_posdnsmonitordata->m_posdnsnics;
    if (posdnsnics == nullptr || !posdnsnics->NicsSet(a_szPath, a_szDocument)) {
        return false;
    }
    // After a successful change, one unicast and one multicast query go out at once, so devices on
    // the changed adapters answer.
    MonitorServiceQuery(OS_DNSQUERY_UNICAST, 1, 0);
    MonitorServiceQuery(OS_DNSQUERY_MULTICAST, 1, 0);
    return true;
}

namespace {

// Minimum seconds between two adapter updates in Probe.
constexpr uint64_t kUpdateAfter = 5;
// Period in seconds of the stale sweep in Probe.
constexpr uint64_t kSweepEvery = 10;
// Class IN with the question's top bit set, which asks mDNS responders for a unicast reply.
constexpr uint16_t kClassUnicast = 0x8001;
constexpr uint16_t kClassMulticast = 1;
// Passed to the queue's constructor together with the element size.
constexpr uint32_t kQueueChunk = 64;

// The loop's pending deadlines on the seconds clock; 0 is none.
struct DnsMonitorDeadlines {
    // The time of the last adapter update, not a deadline; ReadTimeout never looks at it.
    uint64_t u64LastUpdate;
    uint64_t u64Update;
    uint64_t u64ScanSsid;
    uint64_t u64Sweep;
};

// Read's time-out: until the earliest pending deadline, -1 without one.
struct DnsMonitorWait {
    // Read's time-out in milliseconds, or -1 to wait without a limit.
    int32_t lTimeout;
    // The earliest deadline is an adapter update's or a scan's, so running
    // out means an update; else only the sweep's.
    bool blAdapters;
};

// Takes the nearest nonzero deadline. For example, at a clock of 100 with only the sweep due at
// 110, the wait is 10000 ms and blAdapters is false. With an update also due at 103, the wait is
// 3000 ms and blAdapters is true. A deadline already past gives 0 ms. The 86400-second cap keeps
// the millisecond value within int32.
DnsMonitorWait ReadTimeout(const DnsMonitorDeadlines &a_deadlines, uint64_t a_u64Now)
{
    uint64_t u64Earliest = 0;
    for (uint64_t u64Deadline : {a_deadlines.u64Update, a_deadlines.u64ScanSsid, a_deadlines.u64Sweep}) {
        if (u64Deadline != 0 && (u64Earliest == 0 || u64Deadline < u64Earliest)) {
            u64Earliest = u64Deadline;
        }
    }
    if (u64Earliest == 0) {
        return {-1, false};
    }
    uint64_t u64Seconds = u64Earliest > a_u64Now ? u64Earliest - a_u64Now : 0;
    return {static_cast<int32_t>(std::min<uint64_t>(u64Seconds, 86400) * 1000),
            u64Earliest == a_deadlines.u64Update || u64Earliest == a_deadlines.u64ScanSsid};
}

} // namespace

uint32_t OsDnsMonitorThreadFriend(COsThread *a_posthread)
{
    // The native sockets and DNS reader are this platform's own, so
    // platform 2 takes the native loop; only item 262 asks for the tool.
    auto *posdnsmonitor = static_cast<COsDnsMonitor *>(a_posthread->GetData());
    // The thread data is the monitor that MonitorStart passed to Start.
    if (posdnsmonitor->UseDnsSd() != 0) {
        posdnsmonitor->Browse(a_posthread);
    } else {
        posdnsmonitor->Probe(a_posthread);
    }
    // Exit runs once the chosen loop returns, whatever the reason it stopped.
    a_posthread->Exit();
    return 0;
}

bool COsDnsMonitor::ServiceAdd(const char *a_szName)
{
    // Names go into the first empty slot, cut to the slot's size minus one; the result is false
    // when every slot is full. Duplicates are not detected and take a slot each.
    auto &aszservicename = m_posdnsmonitordata->m_aszservicename;
    for (auto &szservicename : aszservicename) {
        if (szservicename[0] == '\0') {
            SStrNcpy(szservicename, sizeof(szservicename), a_szName, sizeof(szservicename) - 1);
            return true;
        }
    }
    return false;
}

void COsDnsMonitor::ServiceClear()
{
    // An empty table would make IsMonitoredService match every name, which is why MonitorStart
    // refuses to run with no services.
    memset(m_posdnsmonitordata->m_aszservicename, 0, sizeof(m_posdnsmonitordata->m_aszservicename));
}

void COsDnsMonitor::CallbackSet(OsDnsMonitorCallback a_pfnCallback, void *a_pvUser)
{
    if (m_posdnsmonitordata != nullptr) {
        m_posdnsmonitordata->m_pfncallback = a_pfnCallback;
        m_posdnsmonitordata->m_pvuser = a_pvUser;
    }
}

bool COsDnsMonitor::PartsCreate()
{
    // Creates only the parts that are missing, so repeated calls keep the existing ones.
    OsDnsMonitorData *posdata = m_posdnsmonitordata;
    if (posdata == nullptr) {
        return false;
    }
    if (posdata->m_posdnsnics == nullptr) {
        posdata->m_posdnsnics = new (std::nothrow) COsDnsNics(posdata->m_posdevicelistfilter);
        if (posdata->m_posdnsnics == nullptr) {
            OS_LOG(1, "usbpnp>>> OsMemNew failed...");
            return false;
        }
    }
    if (posdata->m_posdnsrecordmgr == nullptr) {
        posdata->m_posdnsrecordmgr = new (std::nothrow) COsDnsRecordMgr();
        // A failed record manager is only logged and the result is still true. Every user of
        // m_posdnsrecordmgr checks it for null.
        if (posdata->m_posdnsrecordmgr == nullptr) {
            OS_LOG(1, "usbpnp>>> OsMewNew failed...");
        }
    }
    return true;
}

COsDnsNics *COsDnsMonitor::Nics()
{
    return m_posdnsmonitordata != nullptr ? m_posdnsmonitordata->m_posdnsnics : nullptr;
}

COsDeviceList *COsDnsMonitor::Cache()
{
    return m_posdnsmonitordata != nullptr ? m_posdnsmonitordata->m_posdevicelistcache : nullptr;
}

COsDnsRecordMgr *COsDnsMonitor::RecordMgr()
{
    return m_posdnsmonitordata != nullptr ? m_posdnsmonitordata->m_posdnsrecordmgr : nullptr;
}

COsThread *COsDnsMonitor::MonitorThread()
{
    return m_posdnsmonitordata != nullptr ? m_posdnsmonitordata->m_posthreadmonitor : nullptr;
}

COsThread *COsDnsMonitor::SurpriseRemovalThread()
{
    return m_posdnsmonitordata != nullptr ? m_posdnsmonitordata->m_posthreadsurpriseremoval : nullptr;
}

bool COsDnsMonitor::IsMonitorRunning()
{
    return m_posdnsmonitordata != nullptr && m_posdnsmonitordata->m_lmonitorrunning.load() != 0;
}

bool COsDnsMonitor::IsSurpriseRemovalRunning()
{
    return m_posdnsmonitordata != nullptr && m_posdnsmonitordata->m_blsurpriseremovalrunning.load() != 0;
}

const char *COsDnsMonitor::ServiceName(int a_lSlot)
{
    // Slots out of range, or without data, give the empty string rather than null.
    if (m_posdnsmonitordata == nullptr || a_lSlot < 0 || a_lSlot >= OS_DNSMONITOR_SERVICES) {
        return "";
    }
    return m_posdnsmonitordata->m_aszservicename[a_lSlot];
}

int32_t COsDnsMonitor::RecordCount()
{
    return m_posdnsmonitordata != nullptr ? m_posdnsmonitordata->m_lrecordcount : 0;
}

const OsDnsRecord *COsDnsMonitor::RecordAt(int32_t a_lIndex)
{
    // The pointer stays valid only until the next FilterResourceRecords reuses the table.
    if (a_lIndex < 0 || a_lIndex >= RecordCount()) {
        return nullptr;
    }
    return &m_posdnsmonitordata->m_aosdnsrecord[a_lIndex];
}

void COsDnsMonitor::DnsSdSet(const char *a_szPath)
{
    if (m_posdnsmonitordata != nullptr) {
        SStrCpy(m_posdnsmonitordata->m_szdnssd, sizeof(m_posdnsmonitordata->m_szdnssd), a_szPath);
    }
}

COsThread *COsDnsMonitor::BrowseSpawn()
{
    return m_posdnsmonitordata != nullptr ? m_posdnsmonitordata->m_posthreadspawn : nullptr;
}

COsLnk *COsDnsMonitor::BrowseLines()
{
    return m_posdnsmonitordata != nullptr ? m_posdnsmonitordata->m_poslnklines : nullptr;
}

// Sets the callback and services, builds the parts and adapter list, starts the monitor thread and
// spins until that thread sets m_lmonitorrunning. The spin matters because IsMonitorRunning must
// be true once this returns. The surprise-removal thread is started the same way, except on the
// DNS-SD path or when it is disabled.
bool COsDnsMonitor::MonitorStart(const char *a_szServices, OsDnsMonitorCallback a_pfnCallback, void *a_pvUser)
{
    OsDnsMonitorData *posdata = m_posdnsmonitordata;
    if (posdata == nullptr || posdata->m_posthreadmonitor == nullptr || posdata->m_posdevicelistcache == nullptr ||
        a_szServices == nullptr || a_szServices[0] == '\0') {
        return false;
    }
    CallbackSet(a_pfnCallback, a_pvUser);
    // SStrTok writes into the text it splits, so the caller's list is copied first, up to 255
    // characters.
    char szServices[256];
    SStrNcpy(szServices, sizeof(szServices), a_szServices, sizeof(szServices) - 1);
    ServiceClear();
    char *pszContext = nullptr;
    for (char *psz = SStrTok(szServices, ",", &pszContext); psz != nullptr; psz = SStrTok(nullptr, ",", &pszContext)) {
        ServiceAdd(psz);
    }
    if (posdata->m_aszservicename[0][0] == '\0') {
        return false;
    }
    if (!PartsCreate()) {
        return false;
    }
    // A false result from UpdateList is only logged; the monitor starts anyway.
    if (!posdata->m_posdnsnics->UpdateList(nullptr, nullptr, nullptr)) {
        OS_LOG(1, "usbpnp>>> UpdateList says it didn't write a nic.list file, which is odd, but we'll keep going...");
    }
    posdata->m_posdnsnics->RegisterNotify();
    if (posdata->m_posthreadmonitor->Start("dnsmonitor", OsDnsMonitorThreadFriend, this) != OS_STS_SUCCESS) {
        OS_LOG(1, "usbpnp>>> Start failed...");
        return false;
    }
    // OsSleep(0) yields while waiting for the thread to store 1 into the running flag.
    while (posdata->m_lmonitorrunning.load() == 0) {
        OsSleep(0);
    }
    if (posdata->m_blusednssd != 0 || posdata->m_posthreadsurpriseremoval == nullptr) {
        return true;
    }
    if (posdata->m_posthreadsurpriseremoval->Start("dnssurpriseremovalmonitor", OsDnsSurpriseRemovalThreadFriend,
                                                    this) != OS_STS_SUCCESS) {
        OS_LOG(1, "usbpnp>>> Start failed...");
        return false;
    }
    while (posdata->m_blsurpriseremovalrunning.load() == 0) {
        OsSleep(0);
    }
    return true;
}

void COsDnsMonitor::MonitorStop()
{
    // Safe to call twice, since each part is nulled after it is deleted. The data block and
    // resolver are left for the destructor.
    OsDnsMonitorData *posdata = m_posdnsmonitordata;
    if (posdata == nullptr) {
        return;
    }
    OS_LOG(4, "COsDnsMonitor::MonitorStop begin...");
    delete posdata->m_posthreadsurpriseremoval;
    posdata->m_posthreadsurpriseremoval = nullptr;
    // Stops the browse thread in order. The monitor thread is set to stop, the spawn is
    // interrupted so a blocked read returns, the monitor thread is waited for without a limit, and
    // only then is the spawned program killed and its object deleted.
    if (posdata->m_posthreadspawn != nullptr) {
        // The browsing thread may still be inside a read on the spawn
        // object: it goes only once that thread has left.
        COsThread *posthreadMonitor = posdata->m_posthreadmonitor;
        if (posthreadMonitor != nullptr) {
            posthreadMonitor->SetStopMode(OS_THREADSTOPMODE_STOP, 0);
        }
        posdata->m_posthreadspawn->SpawnInterrupt();
        if (posthreadMonitor != nullptr) {
            posthreadMonitor->ThreadWait(-1);
        }
        posdata->m_posthreadspawn->SpawnKill(0);
        OS_LOG_DEBUG(4, "mem>>> addr:%p delete-object", static_cast<void *>(posdata->m_posthreadspawn));
        delete posdata->m_posthreadspawn;
        posdata->m_posthreadspawn = nullptr;
    }
    if (posdata->m_posdnsnics != nullptr) {
        // Notifications are cancelled before the monitor thread that receives them is deleted.
        posdata->m_posdnsnics->CancelNotify(posdata->m_posthreadmonitor);
    }
    delete posdata->m_posthreadmonitor;
    posdata->m_posthreadmonitor = nullptr;
    delete posdata->m_posdnsnics;
    posdata->m_posdnsnics = nullptr;
    // The cache and record manager go last, once no thread is left to use them.
    delete posdata->m_posdevicelistcache;
    posdata->m_posdevicelistcache = nullptr;
    delete posdata->m_posdnsrecordmgr;
    posdata->m_posdnsrecordmgr = nullptr;
    OS_LOG(4, "COsDnsMonitor::MonitorStop end...");
}

COsDeviceList *COsDnsMonitor::CacheGetSnapshot()
{
    // Returns a new list with a copy of each cache entry, owned by the caller. The result is null
    // when the cache is empty, because the list is made only at the first entry, and also when
    // that list cannot be allocated. A failed LinkCreate returns the entries copied so far.
    OsDnsMonitorData *posdata = m_posdnsmonitordata;
    if (posdata == nullptr || posdata->m_posdevicelistcache == nullptr) {
        return nullptr;
    }
    COsDeviceList *posdevicelistCache = posdata->m_posdevicelistcache;
    COsDeviceList *posdevicelistSnapshot = nullptr;
    COsDeviceListLock osdevicelistlock(posdevicelistCache);
    for (OsUsbFind *posusbfind =
             posdevicelistCache->GetFirst("COsDnsMonitor::CacheGetSnapshot", __FILE__, __LINE__, 1);
         posusbfind != nullptr; posusbfind = posdevicelistCache->GetNext(posusbfind)) {
        if (posdevicelistSnapshot == nullptr) {
            posdevicelistSnapshot = new (std::nothrow) COsDeviceList();
            if (posdevicelistSnapshot == nullptr) {
                OS_LOG(64, "OsMemNew failed...");
                return nullptr;
            }
        }
        if (!posdevicelistSnapshot->LinkCreate(posusbfind)) {
            OS_LOG(64, "LinkCreate failed...");
            break;
        }
    }
    return posdevicelistSnapshot;
}

uint8_t *COsDnsMonitor::QueryBegin(uint8_t **a_ppu8Write, uint16_t *a_pu16Id, bool a_blGivenId)
{
    // Allocates OS_DNSQUERY_SIZE bytes. Only the ID bytes and, through QueryAddQuestion, the
    // question count at bytes 4 and 5 are written in the header.
    auto *pu8Message = static_cast<uint8_t *>(OsMemAlloc(OS_DNSQUERY_SIZE, __FILE__, __LINE__, OS_LOGFLAG_NORMAL));
    if (pu8Message == nullptr) {
        return nullptr;
    }
    // Without a given ID, the low 16 bits of the seconds clock are used, so a clock of 0x12345
    // gives an ID of 0x2345.
    if (!a_blGivenId) {
        *a_pu16Id = static_cast<uint16_t>(OsTimeSeconds());
    }
    pu8Message[0] = static_cast<uint8_t>(*a_pu16Id >> 8);
    pu8Message[1] = static_cast<uint8_t>(*a_pu16Id);
    *a_ppu8Write = pu8Message + OS_DNS_HEADERSIZE;
    return pu8Message;
}

// Encodes the name as length-prefixed labels, skipping empty ones from doubled or trailing dots,
// then appends the zero end byte, the type and the class in big-endian order. For example,
// "_ipp._tcp.local" with PTR and class 1 takes 21 bytes. The question is built in a local buffer
// first, so a name that fails leaves the message untouched.
bool COsDnsMonitor::QueryAddQuestion(uint8_t *a_pu8Message, uint8_t **a_ppu8Write, const char *a_szName,
                                     uint16_t a_u16Type, uint16_t a_u16Class)
{
    uint8_t au8Question[OS_DNSQUERY_SIZE];
    size_t sizetUsed = 0;
    for (const char *psz = a_szName; *psz != '\0';) {
        size_t sizetLabel = strcspn(psz, ".");
        // The 5 reserves room for the end byte, type and class; any label over 63 bytes refuses
        // the whole name.
        if (sizetLabel > 63 || sizetUsed + 1 + sizetLabel + 5 > sizeof(au8Question)) {
            return false;
        }
        if (sizetLabel > 0) {
            au8Question[sizetUsed++] = static_cast<uint8_t>(sizetLabel);
            memcpy(au8Question + sizetUsed, psz, sizetLabel);
            sizetUsed += sizetLabel;
        }
        psz += sizetLabel;
        psz += *psz == '.' ? 1 : 0;
    }
    const uint8_t au8Tail[5] = {0, static_cast<uint8_t>(a_u16Type >> 8), static_cast<uint8_t>(a_u16Type),
                                static_cast<uint8_t>(a_u16Class >> 8), static_cast<uint8_t>(a_u16Class)};
    memcpy(au8Question + sizetUsed, au8Tail, sizeof(au8Tail));
    sizetUsed += sizeof(au8Tail);
    // The whole question must fit in what is left of the message, or nothing is written.
    if (static_cast<size_t>(*a_ppu8Write - a_pu8Message) + sizetUsed > OS_DNSQUERY_SIZE) {
        return false;
    }
    memcpy(*a_ppu8Write, au8Question, sizetUsed);
    *a_ppu8Write += sizetUsed;
    // Raises the big-endian question count at header bytes 4 and 5 by one.
    uint16_t u16Questions = static_cast<uint16_t>(((a_pu8Message[4] << 8) | a_pu8Message[5]) + 1);
    a_pu8Message[4] = static_cast<uint8_t>(u16Questions >> 8);
    a_pu8Message[5] = static_cast<uint8_t>(u16Questions);
    return true;
}

void COsDnsMonitor::QueryFree(uint8_t **a_ppu8Message)
{
    // Nulls the caller's pointer as well, so a second call does nothing.
    if (*a_ppu8Message != nullptr) {
        OsMemFree(*a_ppu8Message, __FILE__, __LINE__, OS_LOGFLAG_NORMAL);
    }
    *a_ppu8Message = nullptr;
}

EOSSTS COsDnsMonitor::MonitorServiceQuery(int32_t a_lFlags, int32_t a_lCount, int32_t a_lDelay)
{
    // Sends a_lCount passes for each kind selected in the flags, waiting a_lDelay between passes
    // but not before the first. Each pass builds a fresh message with one PTR question per
    // service. The result is DISCONNECTED if any write reported it, and otherwise success, which
    // also holds when no adapter list exists or the count is 0.
    OsDnsMonitorData *posdata = m_posdnsmonitordata;
    if (posdata == nullptr || posdata->m_aszservicename[0][0] == '\0') {
        return OS_STS_FAIL;
    }
    EOSSTS eossts = OS_STS_SUCCESS;
    for (int32_t lKind : {OS_DNSQUERY_UNICAST, OS_DNSQUERY_MULTICAST}) {
        if ((a_lFlags & lKind) == 0) {
            continue;
        }
        bool blUnicast = lKind == OS_DNSQUERY_UNICAST;
        for (int32_t lPass = 0; lPass < a_lCount; ++lPass) {
            if (lPass > 0) {
                OsDnsWait(a_lDelay, nullptr);
            }
            uint16_t u16Id = 0;
            uint8_t *pu8Write = nullptr;
            // Unicast queries carry a clock-based ID. Multicast queries pass their own zero as a
            // given ID, so their ID is 0.
            uint8_t *pu8Message = QueryBegin(&pu8Write, &u16Id, !blUnicast);
            if (pu8Message == nullptr) {
                continue;
            }
            for (int l = 0; l < OS_DNSMONITOR_SERVICES && posdata->m_aszservicename[l][0] != '\0'; ++l) {
                QueryAddQuestion(pu8Message, &pu8Write, posdata->m_aszservicename[l], OS_DNS_TYPE_PTR,
                                 blUnicast ? kClassUnicast : kClassMulticast);
            }
            COsDnsNics *posdnsnics = posdata->m_posdnsnics;
            if (posdnsnics != nullptr &&
                posdnsnics->Write(pu8Message, static_cast<uint32_t>(pu8Write - pu8Message), blUnicast) ==
                    OS_STS_DISCONNECTED) {
                eossts = OS_STS_DISCONNECTED;
            }
            QueryFree(&pu8Message);
        }
    }
    return eossts;
}

void COsDnsMonitor::UpdateAdapters(COsThread *a_posthread, bool a_blScanSsid)
{
    // Expects the adapter list to exist; Probe calls this only while it does.
    COsDnsNics *posdnsnics = m_posdnsmonitordata->m_posdnsnics;
    bool blChanged = false;
    // AdapterCallback removes the devices of the adapters reported to it during the refresh.
    posdnsnics->UpdateList(&blChanged, AdapterCallback, this);
    if (blChanged) {
        MonitorServiceQuery(OS_DNSQUERY_UNICAST, 1, 0);
        // The configured follow-up reads its flags, repeats and delay from configuration, all
        // defaulting to 0. Flags of 0 select no kind, and a count of 0 sends nothing.
        if (MonitorServiceQuery(OsCfgLong(OS_CFGTAG_FORCEMONITORSERVICEQUERYNEWNIC, 0, 0),
                                OsCfgLong(OS_CFGTAG_FORCEMONITORSERVICEQUERYREPEAT, 0, 0),
                                OsCfgLong(OS_CFGTAG_FORCEMONITORSERVICEQUERYREPEATDELAY, 0, 0)) ==
            OS_STS_DISCONNECTED) {
            OS_LOG(1, "usbpnp>>> MonitorServiceQuery lost a socket...");
        }
    }
    if (a_blScanSsid) {
        posdnsnics->NicsScanSsid(nullptr, nullptr, a_posthread);
    }
}

bool COsDnsMonitor::TakeMessages(COsLnk *a_poslnkQueue)
{
    // Walks the queue under the hold from GetFirst. Each message's bytes are either on the heap or
    // held inline in the element.
    COsDnsNics *posdnsnics = m_posdnsmonitordata->m_posdnsnics;
    bool blGoOn = true;
    for (auto *p = static_cast<OsDnsMessage *>(a_poslnkQueue->GetFirst("COsDnsMonitor::Probe", __FILE__, __LINE__, 1));
         p != nullptr; p = static_cast<OsDnsMessage *>(a_poslnkQueue->GetNext(p))) {
        // Every buffer is freed, also after the exit.
        if (blGoOn && posdnsnics->GetCancel(nullptr) == OSDNS_CANCEL_EXIT) {
            OS_LOG(4, "usbpnp>>> Probe: OSDNS_CANCEL_EXIT detected...");
            blGoOn = false;
        }
        // Once exit has been seen, the remaining messages are not parsed, but their heap buffers
        // are still freed.
        const uint8_t *pu8Message = p->pu8Message != nullptr ? p->pu8Message : p->au8Message;
        if (blGoOn && FilterResourceRecords(p, pu8Message, p->u32Length)) {
            LogRecordResources(p, pu8Message, p->u32Length);
        }
        if (p->pu8Message != nullptr) {
            OsMemFree(p->pu8Message, __FILE__, __LINE__, OS_LOGFLAG_NORMAL);
            p->pu8Message = nullptr;
        }
    }
    // The queue is released and emptied, so the next Read fills it from the start.
    a_poslnkQueue->Unlock();
    a_poslnkQueue->Delete(nullptr, 1, 1);
    // False after exit was seen, which ends Probe's loop.
    return blGoOn;
}

// Silent scanners go by the clock too: a link whose only traffic is our
// own questions brings no records that would run the removal.
void COsDnsMonitor::SweepStale()
{
    // The dump and the file write follow only when RemoveStale reported a removal to its callback.
    COsDeviceList *posdevicelist = m_posdnsmonitordata->m_posdevicelistcache;
    if (!RemoveStale()) {
        return;
    }
    Dump();
    COsDeviceList::UpdateFile("net.list", posdevicelist, nullptr, nullptr, nullptr, false, false, __FILE__, __LINE__);
}

// The configured static-IP scanners with their filter details; copied
// under the model list's lock and added after it, as the cache's lock
// comes before the model list's.
bool COsDnsMonitor::SeedStaticIp()
{
    // Seeds the cache with copies of the static-IP models, each carrying the details of its filter
    // entry. They are marked present and found, so Report never announces them, and they get the
    // large TTL. The result is true when at least one entry was added, and the caller then writes
    // net.list.
    OsDnsMonitorData *posdata = m_posdnsmonitordata;
    COsDeviceList *posdevicelistModels = posdata->m_posdevicelistmodels;
    COsDeviceList *posdevicelistFilter = posdata->m_posdevicelistfilter;
    if (posdevicelistModels == nullptr || posdata->m_posdevicelistcache == nullptr) {
        return false;
    }
    std::vector<OsUsbFind> aosusbfind;
    {
        COsDeviceListLock osdevicelistlock(posdevicelistModels);
        for (OsUsbFind *p = posdevicelistModels->GetFirst("COsDnsMonitor::Probe()", __FILE__, __LINE__, 1);
             p != nullptr; p = posdevicelistModels->GetNext(p)) {
            if (p->eosusbwire != OS_USBWIRE_STATICIP) {
                continue;
            }
            OsUsbFind osusbfind = *p;
            if (posdevicelistFilter != nullptr) {
                OsUsbFind osusbfindKey{};
                osusbfindKey.eosusbwire = OS_USBWIRE_STATICIP;
                osusbfindKey.lVid = p->lVid;
                osusbfindKey.lPid = p->lPid;
                OsUsbFind *posusbfindFilter = posdevicelistFilter->FindAndLock(
                    "COsDnsMonitor::Probe", __FILE__, __LINE__, &osusbfindKey, false, false);
                // The guard ends the filter list's hold from FindAndLock, whether or not a match
                // was found.
                COsDeviceListLock osdevicelistlockFilter(posdevicelistFilter);
                if (posusbfindFilter != nullptr) {
                    OsUsbFindMerge(&osusbfind, posusbfindFilter);
                }
            }
            osusbfind.blPresent = 1;
            osusbfind.blFound = 1;
            osusbfind.lTtl = kStaticIpTtl;
            aosusbfind.push_back(osusbfind);
        }
    }
    bool blSeeded = false;
    for (const OsUsbFind &osusbfind : aosusbfind) {
        if (!posdata->m_posdevicelistcache->LinkCreate(&osusbfind)) {
            OS_LOG(1, "COsDeviceList::LinkCreate failed...");
            continue;
        }
        blSeeded = true;
    }
    return blSeeded;
}

// The running flag is set first, so MonitorStart's spin ends even when this loop returns early.
// Each turn may wait on the throttle, sweeps when due, then reads with the time-out from
// ReadTimeout. Received messages go to TakeMessages, and anything else is handled as a cancel
// code: exit, SSID scan, or adapter update.
void COsDnsMonitor::Probe(COsThread *a_posthread)
{
    OsDnsMonitorData *posdata = m_posdnsmonitordata;
    posdata->m_lmonitorrunning.store(1);
    if (SeedStaticIp()) {
        COsDeviceList::UpdateFile("net.list", posdata->m_posdevicelistcache, nullptr, nullptr, nullptr, false, false,
                                  __FILE__, __LINE__);
    }
    std::unique_ptr<COsLnk> poslnkQueue(new (std::nothrow) COsLnk(sizeof(OsDnsMessage), kQueueChunk));
    if (poslnkQueue == nullptr) {
        OS_LOG(1, "OsMemNew failed...");
        return;
    }
    // MonitorStart has just updated the adapters.
    uint64_t u64Now = static_cast<uint64_t>(OsTimeSeconds());
    // No update or scan is pending at the start, and the first sweep is due 10 seconds in.
    DnsMonitorDeadlines deadlines{u64Now, 0, 0, u64Now + kSweepEvery};
    COsDnsNics *posdnsnics = posdata->m_posdnsnics;
    while (posdnsnics != nullptr && a_posthread->GetStopMode() == OS_THREADSTOPMODE_RUN) {
        if (g_poslog == nullptr || g_poslog->IsDebug() == 0) {
            // The throttle wait is skipped while debug logging is on.
            OsDnsWaitStop(OsCfgLong(OS_CFGTAG_FORCEZQTHROTTLE, 0, 0), a_posthread);
        }
        u64Now = static_cast<uint64_t>(OsTimeSeconds());
        if (u64Now >= deadlines.u64Sweep) {
            SweepStale();
            deadlines.u64Sweep = u64Now + kSweepEvery;
        }
        DnsMonitorWait wait = ReadTimeout(deadlines, u64Now);
        bool blTimedOut = false;
        if (posdnsnics->Read(poslnkQueue.get(), wait.lTimeout, &blTimedOut)) {
            // Exit is checked both before and during TakeMessages, and either one ends the loop.
            if (posdnsnics->GetCancel(nullptr) == OSDNS_CANCEL_EXIT || !TakeMessages(poslnkQueue.get())) {
                OS_LOG(4, "usbpnp>>> Probe: OSDNS_CANCEL_EXIT detected...");
                break;
            }
            continue;
        }
        int32_t lCancel = posdnsnics->GetCancel(nullptr);
        u64Now = static_cast<uint64_t>(OsTimeSeconds());
        if (lCancel == OSDNS_CANCEL_EXIT) {
            OS_LOG(4, "usbpnp>>> Probe: OSDNS_CANCEL_EXIT detected...");
            break;
        }
        if (lCancel == OSDNS_CANCEL_SCANSSID) {
            OS_LOG(4, "usbpnp>>> Probe: OSDNS_CANCEL_SCANSSID detected...");
            posdnsnics->ResetCancel(nullptr);
            posdnsnics->ClearCancel(lCancel);
            // A negative configured delay counts as 0. When the wait later runs out at this
            // deadline, blAdapters makes the loop take the update path below.
            deadlines.u64ScanSsid = u64Now + static_cast<uint64_t>(
                                                 std::max(0, OsCfgLong(OS_CFGTAG_FORCENETSCANSSIDTRIGGER, 0, 0)));
            UpdateAdapters(a_posthread, true);
            continue;
        }
        // A wait that only the sweep's deadline ended is no change.
        if (lCancel != OSDNS_CANCEL_UPDATE && !(blTimedOut && wait.blAdapters)) {
            continue;
        }
        OS_LOG(4, "usbpnp>>> Probe: OSDNS_CANCEL_UPDATE detected...");
        posdnsnics->ResetCancel(nullptr);
        posdnsnics->ClearCancel(OSDNS_CANCEL_UPDATE);
        // A change too soon after the last update waits for its turn
        // instead of being dropped.
        if (u64Now <= deadlines.u64LastUpdate + kUpdateAfter) {
            deadlines.u64Update = deadlines.u64LastUpdate + kUpdateAfter + 1;
            continue;
        }
        UpdateAdapters(a_posthread, false);
        // The update time is taken after UpdateAdapters, which can take a while, and both pending
        // deadlines are cleared.
        deadlines.u64LastUpdate = static_cast<uint64_t>(OsTimeSeconds());
        deadlines.u64Update = 0;
        deadlines.u64ScanSsid = 0;
    }
    // The queue itself is freed by its unique_ptr when Probe returns.
    OS_LOG_DEBUG(4, "mem>>> addr:%p delete-object", static_cast<void *>(poslnkQueue.get()));
}
