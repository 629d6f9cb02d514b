/*
 * Keeps discovery's DNS records in one lockable COsLnk list and builds scanner records from them.
 * UpdateAndLock1 stores each incoming record over the stored one of the same type, adapter and
 * owner (and PTR target), stamps it, then marks what expired. An expired PTR also expires its
 * instance's PTR, TXT and SRV records and the A/AAAA hosts those SRVs name. UpdateAndUnlock then
 * deletes the marked records and releases the lock the update took. FindServiceFirst and
 * FindServiceNext turn each SRV that has an A, PTR and TXT on its adapter into an OsUsbFind,
 * parsing the TXT strings into its fields.
 */
#include "os_cosdnsrecordmgr.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <new>
#include <strings.h>

#include "os_coslnk.h"
#include "os_coslog.h"
#include "os_cosstring.h"
#include "os_costime.h"

namespace {

// Passed to the COsLnk constructor together with the record size when the list is first made.
constexpr uint32_t kChunkItems = 512;
// Starting value of the minimum taken in FillService: any record's TTL at or below it replaces it,
// so the result is the smallest TTL of the four records.
constexpr uint32_t kTtlMax = 2147483647;
// Walks under a lock already held still name themselves for the lock trace.
constexpr const char *kOwnerExpire = "COsDnsRecordMgr::Expire";
constexpr const char *kOwnerWalk = "COsDnsRecordMgr::Walk";

// Bounded by the name buffer size, so two names that fill their buffers without a terminator still
// compare without reading past them.
bool SameName(const char *a_szLeft, const char *a_szRight)
{
    return strncmp(a_szLeft, a_szRight, OS_DNS_NAMESIZE) == 0;
}

// Records are only related when they arrived on the same adapter; the same name seen on two
// adapters stays two separate entries.
bool SameAdapter(const OsDnsRecord *a_posdnsrecordA, const OsDnsRecord *a_posdnsrecordB)
{
    return a_posdnsrecordA->osdnsnic.u32AdapterIndex == a_posdnsrecordB->osdnsnic.u32AdapterIndex;
}

// Every scanner's PTR has the service as its owner: without the target,
// a second scanner's PTR would replace the first one's.
bool SameRecord(const OsDnsRecord *a_posdnsrecordStored, const OsDnsRecord *a_posdnsrecord)
{
    // Types that are not kept never match, so such a record is always added as new rather than
    // replacing a stored one.
    if (!OsDnsRecordIsKept(a_posdnsrecord->u16Type) || a_posdnsrecordStored->u16Type != a_posdnsrecord->u16Type ||
        !SameAdapter(a_posdnsrecordStored, a_posdnsrecord) ||
        !SameName(a_posdnsrecordStored->szName, a_posdnsrecord->szName)) {
        return false;
    }
    return a_posdnsrecord->u16Type != OS_DNS_TYPE_PTR ||
           SameName(a_posdnsrecordStored->osdnsrecorddata.szPtr, a_posdnsrecord->osdnsrecorddata.szPtr);
}

// A TTL of 0 expires the record at once. Otherwise it lives while now is at most stamp plus TTL,
// e.g. stamp 100 and TTL 120 keep it through second 220 and expire it from 221 on. The sum is done
// in 64 bits, so a large TTL cannot wrap.
bool IsExpiredAt(const OsDnsRecord *a_posdnsrecord, int64_t a_s64Now)
{
    return a_posdnsrecord->u32Ttl == 0 ||
           a_s64Now > a_posdnsrecord->s64Stamp + static_cast<int64_t>(a_posdnsrecord->u32Ttl);
}

// A key's value cut to its field; true when the key matched.
bool TakeValue(const char *a_szString, const char *a_szKey, char *a_szField, size_t a_sizetField)
{
    // The key is matched case-insensitively as a prefix, so "DisplayName=Lobby" fills the friendly
    // name with "Lobby", cut to the field's size by OsUsbFieldSet.
    size_t sizetKey = strlen(a_szKey);
    if (strncasecmp(a_szString, a_szKey, sizetKey) != 0) {
        return false;
    }
    OsUsbFieldSet(a_szField, a_sizetField, a_szString + sizetKey);
    return true;
}

// The text after the key is read as hex, e.g. "pid=1a2b" stores 0x1A2B, which is 6699.
bool TakeHex(const char *a_szString, const char *a_szKey, int32_t *a_plValue)
{
    size_t sizetKey = strlen(a_szKey);
    if (strncasecmp(a_szString, a_szKey, sizetKey) != 0) {
        return false;
    }
    *a_plValue = static_cast<int32_t>(StrHexToU32(a_szString + sizetKey));
    return true;
}

} // namespace

// The first key that matches wins and the rest are not tried; a string that matches no key leaves
// the record unchanged.
void OsDnsRecordTakeTxtKeys(OsUsbFind *a_posusbfind, const char *a_szString)
{
    if (TakeValue(a_szString, "displayname=", a_posusbfind->szDeviceFriendlyName,
                  sizeof(a_posusbfind->szDeviceFriendlyName)) ||
        TakeValue(a_szString, "lockportin=", a_posusbfind->szLockPortIn, sizeof(a_posusbfind->szLockPortIn)) ||
        TakeValue(a_szString, "eventportin=", a_posusbfind->szEventPortIn, sizeof(a_posusbfind->szEventPortIn)) ||
        TakeValue(a_szString, "mdl=", a_posusbfind->szMdl, sizeof(a_posusbfind->szMdl)) ||
        TakeValue(a_szString, "mfg=", a_posusbfind->szMfg, sizeof(a_posusbfind->szMfg)) ||
        TakeHex(a_szString, "pid=", &a_posusbfind->lPid)) {
        return;
    }
    // The serial number is also copied into the network serial-number field, so both carry the
    // same value.
    if (TakeValue(a_szString, "sn=", a_posusbfind->szSerialNumber, sizeof(a_posusbfind->szSerialNumber))) {
        OsUsbFieldSet(a_posusbfind->szNetSerialNumber, a_posusbfind->szSerialNumber);
        return;
    }
    // Tried last; its result is not needed because nothing follows.
    TakeHex(a_szString, "vid=", &a_posusbfind->lVid);
}

namespace {

// The scanner's record from an SRV and its A, PTR and TXT partners.
void FillService(OsUsbFind *a_posusbfind, const OsDnsRecord *a_posdnsrecordSrv,
                 const OsDnsRecord *const a_aposdnsrecordPartner[3])
{
    // The scanner's TTL is the smallest of its SRV, A, PTR and TXT records, so it is reported gone
    // as soon as any one of them would expire.
    uint32_t u32Ttl = kTtlMax;
    for (const OsDnsRecord *posdnsrecord :
         {static_cast<const OsDnsRecord *>(a_posdnsrecordSrv), a_aposdnsrecordPartner[0], a_aposdnsrecordPartner[1],
          a_aposdnsrecordPartner[2]}) {
        u32Ttl = posdnsrecord->u32Ttl < u32Ttl ? posdnsrecord->u32Ttl : u32Ttl;
    }
    a_posusbfind->lTtl = u32Ttl;
    // The adapter details come from the SRV; its partners were matched on the same adapter index.
    const OsDnsNic &osdnsnic = a_posdnsrecordSrv->osdnsnic;
    a_posusbfind->eosusbwire = static_cast<EOSUSBWIRE>(osdnsnic.eosusbwire);
    OsUsbFieldSet(a_posusbfind->szDnsSuffix, osdnsnic.szDnsSuffix);
    OsUsbFieldSet(a_posusbfind->szNicDescription, osdnsnic.szDescription);
    OsUsbFieldSet(a_posusbfind->szNicFriendlyName, osdnsnic.szFriendlyName);
    OsUsbFieldSet(a_posusbfind->szNicGuid, osdnsnic.szGuid);
    a_posusbfind->osusbssid = osdnsnic.osusbssid;
    a_posusbfind->lAdapterIndex = osdnsnic.u32AdapterIndex;
    // The partner order set by FindService is A, then PTR, then TXT: the address comes from the A,
    // the service name from the PTR's owner, the strings from the TXT.
    memcpy(a_posusbfind->u8Ipv4, a_aposdnsrecordPartner[0]->osdnsrecorddata.au8Ipv4, sizeof(a_posusbfind->u8Ipv4));
    OsUsbFieldSet(a_posusbfind->szService, a_aposdnsrecordPartner[1]->szName);
    const OsDnsSrvData &srv = a_posdnsrecordSrv->osdnsrecorddata.srv;
    OsUsbFieldSet(a_posusbfind->szHostName, srv.szTarget);
    OsUsbFieldSet(a_posusbfind->szMdnsName, a_posdnsrecordSrv->szName);
    // The SRV port is written as decimal text, e.g. 8080 becomes "8080".
    snprintf(a_posusbfind->szLockPortOut, sizeof(a_posusbfind->szLockPortOut), "%d", srv.u16Port);
    a_posusbfind->u16Priority = srv.u16Priority;
    a_posusbfind->u16Weight = srv.u16Weight;
    OsDnsRecordParseTxt(a_posusbfind, &a_aposdnsrecordPartner[2]->osdnsrecorddata.txt);
}

} // namespace

bool OsDnsRecordIsKept(uint16_t a_u16Type)
{
    return a_u16Type == OS_DNS_TYPE_A || a_u16Type == OS_DNS_TYPE_PTR || a_u16Type == OS_DNS_TYPE_TXT ||
           a_u16Type == OS_DNS_TYPE_AAAA || a_u16Type == OS_DNS_TYPE_SRV;
}

void OsDnsRecordParseTxt(OsUsbFind *a_posusbfind, const OsDnsTxtData *a_posdnstxtdata)
{
    // Zeroing the whole field first leaves a NUL after every appended string, so the strings sit
    // one after another, each terminated, and the keys are parsed from the terminated copy.
    memset(a_posusbfind->szTxt, 0, sizeof(a_posusbfind->szTxt));
    size_t sizetUsed = 0;
    // The count is clamped to the array size, so a larger count in the data cannot index past it.
    uint32_t u32Count = a_posdnstxtdata->u32Count < OS_DNS_TXTCOUNT ? a_posdnstxtdata->u32Count : OS_DNS_TXTCOUNT;
    for (uint32_t u32 = 0; u32 < u32Count; ++u32) {
        const char *szString = a_posdnstxtdata->aszString[u32];
        size_t sizetString = strnlen(szString, OS_DNS_TXTSIZE - 1);
        if (sizetString == 0) {
            continue;
        }
        // Each string needs its length plus one separator, and the check keeps at least one byte
        // after it. With a 64-byte field and 60 used, a 3-byte string gives 60 + 3 + 1 = 64 and
        // ends the parse; the strings already appended stay.
        if (sizetUsed + sizetString + 1 >= sizeof(a_posusbfind->szTxt)) {
            OS_LOG(OS_LOGLEVEL_ERROR, "Data overflow!!!");
            return;
        }
        char *szAppended = a_posusbfind->szTxt + sizetUsed;
        memcpy(szAppended, szString, sizetString);
        sizetUsed += sizetString + 1;
        // Parsed from the copy in szTxt rather than the source, because the copy is always
        // terminated.
        OsDnsRecordTakeTxtKeys(a_posusbfind, szAppended);
    }
}

COsDnsRecordMgr::COsDnsRecordMgr() : m_poslnk(nullptr) {}

COsDnsRecordMgr::~COsDnsRecordMgr()
{
    if (m_poslnk == nullptr) {
        return;
    }
    OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "mem>>> addr:%p delete-object", static_cast<void *>(m_poslnk));
    delete m_poslnk;
    m_poslnk = nullptr;
}

// The list is made on first use; when that fails the method returns without taking any lock, and
// the later Unlock or UpdateAndUnlock do nothing because the list is still null.
void COsDnsRecordMgr::UpdateAndLock1(const OsDnsRecord *a_posdnsrecord, bool a_blLock, bool a_blNoExpiry)
{
    if (m_poslnk == nullptr) {
        m_poslnk = new (std::nothrow) COsLnk(sizeof(OsDnsRecord), kChunkItems);
        if (m_poslnk == nullptr) {
            OS_LOG(OS_LOGLEVEL_ERROR, "OsMemNew failed...");
            return;
        }
        OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "mem>>> addr:%p  size:%7d  new %s", static_cast<void *>(m_poslnk), 4, "COsLnk");
    }
    int64_t s64Now = OsTimeSeconds();
    OsDnsRecord *posdnsrecordSame = nullptr;
    for (auto *posdnsrecord = static_cast<OsDnsRecord *>(
             m_poslnk->GetFirst("COsDnsRecordMgr::UpdateAndLock1", __FILE__, __LINE__, a_blLock ? 1 : 0));
         posdnsrecord != nullptr; posdnsrecord = static_cast<OsDnsRecord *>(m_poslnk->GetNext(posdnsrecord))) {
        // The walk first clears the state of every stored record, so after this call only the
        // given record shows as added or updated and only the records Expire marks show as
        // expired.
        posdnsrecord->u32State = OS_DNSRECORD_UNCHANGED;
        // Only the first stored record that matches is kept for replacement.
        if (a_posdnsrecord != nullptr && posdnsrecordSame == nullptr && SameRecord(posdnsrecord, a_posdnsrecord)) {
            posdnsrecordSame = posdnsrecord;
        }
    }
    if (a_posdnsrecord != nullptr) {
        OsDnsRecord *posdnsrecordStored = posdnsrecordSame;
        uint32_t u32State = OS_DNSRECORD_UPDATED;
        if (posdnsrecordStored != nullptr) {
            // The whole record is overwritten, its state and stamp included; both are set again
            // below, which refreshes the stamp of a re-announced record to now.
            memcpy(posdnsrecordStored, a_posdnsrecord, sizeof(OsDnsRecord));
        } else {
            // The walk above holds the lock.
            posdnsrecordStored = static_cast<OsDnsRecord *>(m_poslnk->AddAndLock(a_posdnsrecord, nullptr, 0));
            u32State = OS_DNSRECORD_ADDED;
        }
        if (posdnsrecordStored != nullptr) {
            posdnsrecordStored->u32State = u32State;
            posdnsrecordStored->s64Stamp = s64Now;
        }
    }
    if (!a_blNoExpiry) {
        Expire(s64Now);
    }
}

void COsDnsRecordMgr::Expire(int64_t a_s64Now)
{
    for (auto *posdnsrecord = static_cast<OsDnsRecord *>(m_poslnk->GetFirst(kOwnerExpire, __FILE__, __LINE__, 0));
         posdnsrecord != nullptr; posdnsrecord = static_cast<OsDnsRecord *>(m_poslnk->GetNext(posdnsrecord))) {
        // Only kept types age; a record already marked by an earlier cascade is marked again
        // harmlessly.
        if (!OsDnsRecordIsKept(posdnsrecord->u16Type) || !IsExpiredAt(posdnsrecord, a_s64Now)) {
            continue;
        }
        posdnsrecord->u32State = OS_DNSRECORD_EXPIRED;
        if (posdnsrecord->u16Type == OS_DNS_TYPE_PTR) {
            ExpireInstance(posdnsrecord);
        }
    }
}

// An expired PTR takes its instance's records and the hosts its SRVs name.
void COsDnsRecordMgr::ExpireInstance(const OsDnsRecord *a_posdnsrecordPtr)
{
    // The PTR's target is the instance name that owns the instance's TXT and SRV records.
    const char *szInstance = a_posdnsrecordPtr->osdnsrecorddata.szPtr;
    // A nested walk with the lock flag 0: it runs under the lock the outer walk already holds, and
    // the outer walk continues from its own record with GetNext.
    for (auto *posdnsrecord = static_cast<OsDnsRecord *>(m_poslnk->GetFirst(kOwnerWalk, __FILE__, __LINE__, 0));
         posdnsrecord != nullptr; posdnsrecord = static_cast<OsDnsRecord *>(m_poslnk->GetNext(posdnsrecord))) {
        uint16_t u16Type = posdnsrecord->u16Type;
        // Records already expired are skipped, which keeps a cascade from marking the same hosts
        // over again.
        if (posdnsrecord->u32State == OS_DNSRECORD_EXPIRED || !SameAdapter(posdnsrecord, a_posdnsrecordPtr) ||
            (u16Type != OS_DNS_TYPE_PTR && u16Type != OS_DNS_TYPE_TXT && u16Type != OS_DNS_TYPE_SRV) ||
            !SameName(posdnsrecord->szName, szInstance)) {
            continue;
        }
        posdnsrecord->u32State = OS_DNSRECORD_EXPIRED;
        if (u16Type == OS_DNS_TYPE_SRV) {
            // The SRV's target host loses its address records on this adapter too.
            ExpireHost(&posdnsrecord->osdnsnic, posdnsrecord->osdnsrecorddata.srv.szTarget);
        }
    }
}

// Marks the A and AAAA records of one host on one adapter; other adapters keep theirs.
void COsDnsRecordMgr::ExpireHost(const OsDnsNic *a_posdnsnic, const char *a_szHost)
{
    for (auto *posdnsrecord = static_cast<OsDnsRecord *>(m_poslnk->GetFirst(kOwnerWalk, __FILE__, __LINE__, 0));
         posdnsrecord != nullptr; posdnsrecord = static_cast<OsDnsRecord *>(m_poslnk->GetNext(posdnsrecord))) {
        if (posdnsrecord->u32State != OS_DNSRECORD_EXPIRED &&
            posdnsrecord->osdnsnic.u32AdapterIndex == a_posdnsnic->u32AdapterIndex &&
            (posdnsrecord->u16Type == OS_DNS_TYPE_A || posdnsrecord->u16Type == OS_DNS_TYPE_AAAA) &&
            SameName(posdnsrecord->szName, a_szHost)) {
            posdnsrecord->u32State = OS_DNSRECORD_EXPIRED;
        }
    }
}

void COsDnsRecordMgr::UpdateAndUnlock()
{
    if (m_poslnk == nullptr) {
        return;
    }
    // Expects the lock taken by UpdateAndLock1 with a_blLock and releases it at the end.
    auto *posdnsrecord = static_cast<OsDnsRecord *>(m_poslnk->GetFirst(kOwnerWalk, __FILE__, __LINE__, 0));
    while (posdnsrecord != nullptr) {
        if (posdnsrecord->u32State == OS_DNSRECORD_EXPIRED) {
            // After a delete the walk starts again from the first record instead of calling
            // GetNext on the deleted one; records already reset are just reset again.
            m_poslnk->Delete(posdnsrecord, 0, 0);
            posdnsrecord = static_cast<OsDnsRecord *>(m_poslnk->GetFirst(kOwnerWalk, __FILE__, __LINE__, 0));
            continue;
        }
        posdnsrecord->u32State = OS_DNSRECORD_UNCHANGED;
        posdnsrecord = static_cast<OsDnsRecord *>(m_poslnk->GetNext(posdnsrecord));
    }
    m_poslnk->Unlock();
}

OsDnsRecord *COsDnsRecordMgr::FindService(const char *a_szOwner, const char *a_szFile, int a_lLine,
                                          const OsDnsRecord *a_posdnsrecordPrevious, OsUsbFind *a_posusbfind,
                                          bool a_blLock)
{
    if (a_posusbfind != nullptr) {
        // The record is cleared even when no service is found, so a null return always leaves it
        // empty.
        memset(a_posusbfind, 0, sizeof(*a_posusbfind));
    }
    if (m_poslnk == nullptr) {
        return nullptr;
    }
    // With a previous SRV the walk continues from it without GetFirst, so no lock is taken again:
    // FindServiceNext relies on the lock that FindServiceFirst took.
    OsDnsRecord *posdnsrecordSrv =
        a_posdnsrecordPrevious != nullptr
            ? static_cast<OsDnsRecord *>(m_poslnk->GetNext(a_posdnsrecordPrevious))
            : static_cast<OsDnsRecord *>(m_poslnk->GetFirst(a_szOwner, a_szFile, a_lLine, a_blLock ? 1 : 0));
    for (; posdnsrecordSrv != nullptr;
         posdnsrecordSrv = static_cast<OsDnsRecord *>(m_poslnk->GetNext(posdnsrecordSrv))) {
        if (posdnsrecordSrv->u16Type != OS_DNS_TYPE_SRV) {
            continue;
        }
        const OsDnsRecord *aposdnsrecordPartner[3] = {nullptr, nullptr, nullptr};
        // For each SRV the whole list is searched for partners on its adapter; a later match of
        // one type replaces an earlier one until all three are present.
        for (auto *posdnsrecord = static_cast<OsDnsRecord *>(m_poslnk->GetFirst(kOwnerWalk, __FILE__, __LINE__, 0));
             posdnsrecord != nullptr; posdnsrecord = static_cast<OsDnsRecord *>(m_poslnk->GetNext(posdnsrecord))) {
            if (!SameAdapter(posdnsrecord, posdnsrecordSrv)) {
                continue;
            }
            if (posdnsrecord->u16Type == OS_DNS_TYPE_A &&
                SameName(posdnsrecord->szName, posdnsrecordSrv->osdnsrecorddata.srv.szTarget)) {
                aposdnsrecordPartner[0] = posdnsrecord;
            } else if (posdnsrecord->u16Type == OS_DNS_TYPE_PTR &&
                       SameName(posdnsrecord->osdnsrecorddata.szPtr, posdnsrecordSrv->szName)) {
                aposdnsrecordPartner[1] = posdnsrecord;
            } else if (posdnsrecord->u16Type == OS_DNS_TYPE_TXT &&
                       SameName(posdnsrecord->szName, posdnsrecordSrv->szName)) {
                aposdnsrecordPartner[2] = posdnsrecord;
            }
            if (aposdnsrecordPartner[0] != nullptr && aposdnsrecordPartner[1] != nullptr &&
                aposdnsrecordPartner[2] != nullptr) {
                break;
            }
        }
        // An SRV that lacks any of the three partners is skipped and the walk moves on to the next
        // SRV.
        if (aposdnsrecordPartner[0] == nullptr || aposdnsrecordPartner[1] == nullptr ||
            aposdnsrecordPartner[2] == nullptr) {
            continue;
        }
        if (a_posusbfind != nullptr) {
            FillService(a_posusbfind, posdnsrecordSrv, aposdnsrecordPartner);
        }
        return posdnsrecordSrv;
    }
    return nullptr;
}

OsDnsRecord *COsDnsRecordMgr::FindServiceFirst(const char *a_szOwner, const char *a_szFile, int a_lLine,
                                               OsUsbFind *a_posusbfind, bool a_blLock)
{
    return FindService(a_szOwner, a_szFile, a_lLine, nullptr, a_posusbfind, a_blLock);
}

OsDnsRecord *COsDnsRecordMgr::FindServiceNext(const OsDnsRecord *a_posdnsrecordPrevious, OsUsbFind *a_posusbfind)
{
    return FindService("", "", 0, a_posdnsrecordPrevious, a_posusbfind, false);
}

// A list with records all expired but not yet deleted still counts as not empty.
bool COsDnsRecordMgr::IsEmpty()
{
    return m_poslnk == nullptr || m_poslnk->IsEmpty() != 0;
}

void COsDnsRecordMgr::Unlock()
{
    if (m_poslnk != nullptr) {
        m_poslnk->Unlock();
    }
}
