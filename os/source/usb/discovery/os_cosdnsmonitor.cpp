#include "os_cosdnsmonitor.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "os_coslog.h"
#include "os_costime.h"
#include "usb/devicelist/os_cosdevicelist.h"
#include "usb/discovery/os_cosdnsmessage.h"
#include "usb/discovery/os_cosdnsmonitordata.h"
#include "usb/discovery/os_cosdnsnics.h"
#include "usb/discovery/os_cosdnsresolver.h"
#include "usb/monitor/os_cosmonitormask.h"

namespace {

constexpr int kSrvTargets = 128;
constexpr uint64_t kRemoveAfter = 130;
constexpr uint64_t kReportWithin = 120;
constexpr const char *kParseFailed = "usbpnp>>> pfndnsextractrecordsfrommessageutf8 failed (this is okay)...";

bool IsNetTrace()
{
    return g_poslog != nullptr && g_poslog->IsNetTrace() != 0;
}

bool HasNoRecords(const uint8_t *a_pu8Message, uint32_t a_u32Length)
{
    return a_u32Length >= OS_DNS_HEADERSIZE && (a_pu8Message[6] | a_pu8Message[7] | a_pu8Message[8] | a_pu8Message[9] |
                                                a_pu8Message[10] | a_pu8Message[11]) == 0;
}

bool IsServiceType(uint16_t a_u16Type)
{
    return a_u16Type == OS_DNS_TYPE_PTR || a_u16Type == OS_DNS_TYPE_SRV || a_u16Type == OS_DNS_TYPE_TXT;
}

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
        snprintf(a_posusbfind->szLockPortOut, sizeof(a_posusbfind->szLockPortOut), "%d", data.srv.u16Port);
        a_posusbfind->u16Priority = data.srv.u16Priority;
        a_posusbfind->u16Weight = data.srv.u16Weight;
        break;
    default:
        OsUsbFieldSet(a_posusbfind->szMdnsName, a_posdnsrecord->szName);
        OsDnsRecordParseTxt(a_posusbfind, &data.txt);
        break;
    }
    a_posusbfind->lTtl = a_posdnsrecord->u32Ttl;
    a_posusbfind->u64LastSeen = static_cast<uint64_t>(OsTimeSeconds());
}

void LogEntry(const char *a_szWhat, const OsUsbFind *a_posusbfind)
{
    OS_LOG(OS_LOGLEVEL_INFO, "usbpnp>>> %s: if=%d com=%s dev=%s srv=%s hst=%s txt=%s ttl=%u/%llu lck=%s ip4=%d ip6=%d",
           a_szWhat, static_cast<int>(a_posusbfind->lAdapterIndex), a_posusbfind->blPresent != 0 ? "yes" : "no",
           a_posusbfind->szMdnsName, a_posusbfind->szService, a_posusbfind->szHostName, a_posusbfind->szTxt,
           a_posusbfind->lTtl, static_cast<unsigned long long>(a_posusbfind->u64LastSeen), a_posusbfind->szLockPortOut,
           a_posusbfind->u8Ipv4[0], a_posusbfind->u8Ipv6[0]);
}

bool IsReportable(const OsUsbFind *a_posusbfind, uint64_t a_u64Now)
{
    static const uint8_t s_au8Zero[4] = {0, 0, 0, 0};
    return a_posusbfind->blPresent == 0 && a_posusbfind->szMdnsName[0] != '\0' && a_posusbfind->szService[0] != '\0' &&
           a_posusbfind->szTxt[0] != '\0' && a_posusbfind->lTtl != 0 &&
           (a_posusbfind->u64LastSeen == 0 || a_u64Now < a_posusbfind->u64LastSeen + kReportWithin) &&
           a_posusbfind->szLockPortOut[0] != '\0' && memcmp(a_posusbfind->u8Ipv4, s_au8Zero, 4) != 0;
}

bool IsStale(const OsUsbFind *a_posusbfind, uint64_t a_u64Now)
{
    return a_posusbfind->lTtl == 0 ||
           (a_posusbfind->u64LastSeen != 0 && a_u64Now > a_posusbfind->u64LastSeen + kRemoveAfter);
}

// An address of a host the cache already knows on that adapter.
bool IsCachedHost(COsDeviceList *a_posdevicelistCache, const OsDnsRecord *a_posdnsrecord)
{
    if (a_posdevicelistCache == nullptr) {
        return false;
    }
    COsDeviceListLock osdevicelistlock(a_posdevicelistCache);
    for (OsUsbFind *posusbfind =
             a_posdevicelistCache->GetFirst("COsDnsMonitor::FilterResourceRecords", __FILE__, __LINE__, 1);
         posusbfind != nullptr; posusbfind = a_posdevicelistCache->GetNext(posusbfind)) {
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
    uint16_t u16Type = a_posdnsrr->u16Type;
    if (!OsDnsRecordIsKept(u16Type) ||
        (IsServiceType(u16Type) && !a_posdnsmonitor->IsMonitoredService(a_posdnsrr->szName))) {
        return false;
    }
    // The data area is 64 KiB: the reader writes only what the type uses.
    a_posdnsrecord->u16Type = u16Type;
    a_posdnsrecord->u32Ttl = a_posdnsrr->u32Ttl;
    memcpy(a_posdnsrecord->szName, a_posdnsrr->szName, sizeof(a_posdnsrecord->szName));
    a_posdnsrecord->osdnsnic = *a_posdnsnic;
    a_posdnsrecord->s64Stamp = 0;
    a_posdnsrecord->u32State = 0;
    OsDnsMessageReadData(a_posdnsmessagereader, a_posdnsrr, &a_posdnsrecord->osdnsrecorddata);
    TraceRecord(a_posdnsrecord);
    return true;
}

// The message's header, questions and kept records on standard output.
void ConsoleTrace(COsDnsMonitor *a_posdnsmonitor, const uint8_t *a_pu8Message, uint32_t a_u32Length)
{
    OsTimeRecord ostimerecord{};
    if (OsTimeLocal(&ostimerecord, 0, nullptr) != OS_STS_SUCCESS) {
        OS_LOG(OS_LOGLEVEL_ERROR, "usbpnp>>> localtime failed...");
        return;
    }
    OsDnsMessageReader osdnsmessagereader;
    if (OsDnsMessageOpen(&osdnsmessagereader, a_pu8Message, a_u32Length) != OS_DNSPARSE_OK) {
        return;
    }
    const OsDnsHeader &h = osdnsmessagereader.osdnsheader;
    printf("%02d:%02d:%02d id=0x%04x rd=%u tc=%u aa=%u op=%u qr=%u rcode=%u ra=%u qd=%u an=%u ns=%u ar=%u\t\n",
           ostimerecord.u16Hour, ostimerecord.u16Minute, ostimerecord.u16Second, h.u16Id, h.u8Flags2 & 1u,
           (h.u8Flags2 >> 1) & 1u, (h.u8Flags2 >> 2) & 1u, (h.u8Flags2 >> 3) & 0xFu, (h.u8Flags2 >> 7) & 1u,
           h.u8Flags3 & 0xFu, (h.u8Flags3 >> 7) & 1u, h.u16Questions, h.u16Answers, h.u16Authorities, h.u16Additionals);
    fflush(stdout);
    OsDnsQuestion osdnsquestion;
    while (OsDnsMessageNextQuestion(&osdnsmessagereader, &osdnsquestion)) {
        if (a_posdnsmonitor->IsMonitoredService(osdnsquestion.szName)) {
            printf("  Q: name=%s type=%s class=%s\r\n", osdnsquestion.szName,
                   COsDnsMonitor::TypeName(osdnsquestion.u16Type), COsDnsMonitor::ClassName(osdnsquestion.u16Class));
            fflush(stdout);
        }
    }
    OsDnsMonitorData *posdata = a_posdnsmonitor->m_posdnsmonitordata;
    for (int32_t l = 0; l < posdata->m_lrecordcount; ++l) {
        const OsDnsRecord &r = posdata->m_aosdnsrecord[l];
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
            continue;
        }
        fflush(stdout);
    }
}

} // namespace

COsDnsMonitor::COsDnsMonitor(COsDeviceList *a_posdevicelistModels, COsDeviceList *a_posdevicelistFilter)
    : m_posdnsmonitordata(new (std::nothrow) OsDnsMonitorData())
{
    if (m_posdnsmonitordata == nullptr) {
        OS_LOG(OS_LOGLEVEL_ERROR, "usbpnp>>> OsMemNew failed...");
        return;
    }
    m_posdnsmonitordata->m_posdevicelistmodels = a_posdevicelistModels;
    m_posdnsmonitordata->m_posdevicelistfilter = a_posdevicelistFilter;
    m_posdnsmonitordata->m_posdevicelistcache = new (std::nothrow) COsDeviceList();
    m_posdnsmonitordata->m_posdnsresolver = new (std::nothrow) COsDnsResolver();
}

COsDnsMonitor::~COsDnsMonitor()
{
    if (m_posdnsmonitordata == nullptr) {
        return;
    }
    delete m_posdnsmonitordata->m_posdnsrecordmgr;
    delete m_posdnsmonitordata->m_posdevicelistcache;
    delete m_posdnsmonitordata->m_posdnsresolver;
    delete m_posdnsmonitordata;
    m_posdnsmonitordata = nullptr;
}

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
    while (posdata->m_lrecordcount < OS_DNSMONITOR_RECORDS && OsDnsMessageNextRecord(&osdnsmessagereader, &osdnsrr)) {
        OsDnsRecord *posdnsrecord = &posdata->m_aosdnsrecord[posdata->m_lrecordcount];
        if (FillRecord(this, &osdnsmessagereader, &osdnsrr, &a_posdnsmessage->osdnsnic, posdnsrecord)) {
            blService = blService || IsServiceType(posdnsrecord->u16Type);
            ++posdata->m_lrecordcount;
        }
    }
    if (!blService) {
        return false;
    }
    // Whole target names: a host named with 64 characters or more must
    // still find its address.
    const char *aszTarget[kSrvTargets];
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
        if (!blKeep && posdnsrecord->u32Ttl != 0) {
            blKeep = IsCachedHost(posdata->m_posdevicelistcache, posdnsrecord);
        }
        if (!blKeep) {
            posdnsrecord->u16Type = 0;
        }
    }
    return true;
}

// Empty names never match: two nameless records are not one device.
bool COsDnsMonitor::AddServiceRecord(uint16_t a_u16Type, const OsUsbFind *a_posusbfind)
{
    COsDeviceList *posdevicelist = m_posdnsmonitordata->m_posdevicelistcache;
    if (a_posusbfind == nullptr || posdevicelist == nullptr) {
        return false;
    }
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
        OsUsbFindSetSurpriseRemoval(posusbfind, false);
        if (!OsDnsRecordIsKept(a_u16Type)) {
            return false;
        }
        OsUsbFindMerge(posusbfind, a_posusbfind);
        posusbfind->lTtl = a_posusbfind->lTtl;
        posusbfind->lEvent = posusbfind->lTtl != 0 ? 1 : 2;
        return true;
    }
    posdevicelist->Unlock();
    if (a_posusbfind->lTtl == 0) {
        OS_LOG(OS_LOGLEVEL_INFO, "usbpnp>>> Skip this record...");
        return false;
    }
    if (a_posusbfind->szMdnsName[0] == '\0' && a_posusbfind->szHostName[0] == '\0') {
        OS_LOG(OS_LOGLEVEL_INFO, "usbpnp>>> No mdns name...");
        return false;
    }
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
        OsUsbFind osusbfind{};
        FromAdapter(&osusbfind, posdnsnic);
        FromRecord(&osusbfind, posdnsrecord);
        AddServiceRecord(posdnsrecord->u16Type, &osusbfind);
    }
    // Ending with UpdateAndUnlock deletes what expired; a plain unlock
    // would leave it for the next pass to reset.
    if (posdata->m_posdnsrecordmgr != nullptr) {
        posdata->m_posdnsrecordmgr->UpdateAndLock1(nullptr, true, false);
        posdata->m_posdnsrecordmgr->UpdateAndUnlock();
    }
    COsDeviceList *posdevicelist = posdata->m_posdevicelistcache;
    if (posdevicelist == nullptr) {
        return;
    }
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
    COsDeviceList::UpdateFile("net.list", posdevicelist, nullptr, nullptr, nullptr, false, false, __FILE__, __LINE__);
    if ((blRemoved || blReported) && OsMonitorConsoleTraceGet()) {
        ConsoleTrace(this, a_pu8Message, a_u32Length);
    }
}

// Goodbyes and devices silent for more than 130 s; true when the callback
// heard of one.
bool COsDnsMonitor::RemoveStale()
{
    OsDnsMonitorData *posdata = m_posdnsmonitordata;
    COsDeviceList *posdevicelist = posdata->m_posdevicelistcache;
    uint64_t u64Now = static_cast<uint64_t>(OsTimeSeconds());
    bool blCalled = false;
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
        posdevicelist->LinkDelete(posusbfind);
        posusbfind = posdevicelist->GetFirst("COsDnsMonitor::LogRecordResources", __FILE__, __LINE__, 0);
    }
    return blCalled;
}

// Reports each complete device once; true when the callback heard of one.
bool COsDnsMonitor::Report(const OsDnsNic *a_posdnsnic)
{
    OsDnsMonitorData *posdata = m_posdnsmonitordata;
    COsDeviceList *posdevicelist = posdata->m_posdevicelistcache;
    uint64_t u64Now = static_cast<uint64_t>(OsTimeSeconds());
    bool blCalled = false;
    COsDeviceListLock osdevicelistlock(posdevicelist);
    for (OsUsbFind *posusbfind = posdevicelist->GetFirst("COsDnsMonitor::LogRecordResources", __FILE__, __LINE__, 1);
         posusbfind != nullptr; posusbfind = posdevicelist->GetNext(posusbfind)) {
        if (IsNetTrace()) {
            LogEntry("mdnstest", posusbfind);
        }
        if (!IsReportable(posusbfind, u64Now)) {
            continue;
        }
        OsUsbFind osusbfindAdapter{};
        osusbfindAdapter.eosusbwire = static_cast<EOSUSBWIRE>(a_posdnsnic->eosusbwire);
        OsUsbFieldSet(osusbfindAdapter.szNicGuid, a_posdnsnic->szGuid);
        osusbfindAdapter.osusbssid = a_posdnsnic->osusbssid;
        OsUsbFindMerge(posusbfind, &osusbfindAdapter);
        MergeModel(posusbfind);
        posusbfind->blPresent = 1;
        if (posdata->m_pfncallback != nullptr) {
            OsUsbFind osusbfind = *posusbfind;
            posdata->m_pfncallback(&osusbfind, posdata->m_pvuser);
            blCalled = true;
        }
    }
    return blCalled;
}

// The configured model's details, but the names the scanner announced.
void COsDnsMonitor::MergeModel(OsUsbFind *a_posusbfind)
{
    COsDeviceList *posdevicelistModels = m_posdnsmonitordata->m_posdevicelistmodels;
    if (posdevicelistModels == nullptr) {
        return;
    }
    COsDeviceListLock osdevicelistlock(posdevicelistModels);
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
            posusbfind = posdevicelist->GetFirst("COsDnsMonitor::AdapterCallback", __FILE__, __LINE__, 0);
        }
    }
    posdnsmonitor->Dump();
    COsDeviceList::UpdateFile("net.list", posdevicelist, nullptr, nullptr, nullptr, false, false, __FILE__, __LINE__);
}

bool COsDnsMonitor::ReadDnsName(char *a_szName, size_t a_sizetName, const uint8_t *a_pu8Message, size_t a_sizetMessage,
                                size_t *a_psizetCursor)
{
    return OsDnsMessageReadName(a_pu8Message, a_sizetMessage, a_psizetCursor, a_szName, a_sizetName) == OS_DNSPARSE_OK;
}

namespace {

struct DnsMonitorName {
    uint16_t u16Value;
    const char *szName;
};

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

constexpr DnsMonitorName kClassNames[] = {
    {1, "INTERNET/QM"},  {2, "CSNET/QM"},      {3, "CHAOS/QM"},        {4, "HESIOD/QM"},
    {254, "NONE/QM"},    {255, "ALL/QM"},      {32769, "INTERNET/QU"}, {32770, "CSNET/QU"},
    {32771, "CHAOS/QU"}, {32772, "HESIOD/QU"}, {33022, "NONE/QU"},     {33023, "ALL/QU"},
};

// Unknown values print into a buffer of the calling thread.
template <size_t N>
const char *NameOf(const DnsMonitorName (&a_anames)[N], uint16_t a_u16Value)
{
    for (const DnsMonitorName &name : a_anames) {
        if (name.u16Value == a_u16Value) {
            return name.szName;
        }
    }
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
        posdnsrecordmgr->UpdateAndLock1(posdnsrecord.get(), lStored == 0, true);
        ++lStored;
        blService = blService || IsServiceType(posdnsrecord->u16Type);
    }
    if (lStored > 0) {
        posdnsrecordmgr->UpdateAndUnlock();
    }
    COsDeviceList *posdevicelist = posdata->m_posdevicelistcache;
    if (posdevicelist == nullptr) {
        return blService;
    }
    posdevicelist->DeviceFoundClearAll();
    bool blAdded = CacheServices();
    posdnsrecordmgr->Unlock();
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
        COsDeviceListLock osdevicelistlock(posdevicelist);
        if (posusbfind == nullptr) {
            OS_LOG(OS_LOGLEVEL_ERROR, "usbpnp>>> LinkCreateAndLock failed...");
            return false;
        }
        posusbfind->blFound = 1;
    }
    return true;
}

void COsDnsMonitor::Dump()
{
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
