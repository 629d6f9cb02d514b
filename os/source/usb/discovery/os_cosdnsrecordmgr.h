// DNS resource records as discovery keeps them, and the store that holds
// them across messages: updated in place when announced again, aged out by
// their own TTL, and assembled into a scanner's record from an SRV and its
// PTR, A and TXT partners on one adapter.
#pragma once

#include <cstdint>

#include "usb/devicelist/os_cossocketinfolist.h"
#include "usb/devicelist/os_cosusbfind.h"
#include "usb/discovery/os_cosdnsmessage.h"

class COsLnk;

constexpr uint32_t OS_DNSRECORD_UNCHANGED = 0;
constexpr uint32_t OS_DNSRECORD_ADDED = 1;
constexpr uint32_t OS_DNSRECORD_EXPIRED = 2;
constexpr uint32_t OS_DNSRECORD_UPDATED = 3;

struct OsDnsRecord {
    uint16_t u16Type;
    uint32_t u32Ttl;
    char szName[OS_DNS_NAMESIZE];
    OsDnsRecordData osdnsrecorddata;
    OsDnsNic osdnsnic;
    int64_t s64Stamp;
    uint32_t u32State;
};

// A, PTR, TXT, AAAA and SRV: the only types discovery keeps.
bool OsDnsRecordIsKept(uint16_t a_u16Type);

// Fills the record's field of one TXT string whose key it knows.
void OsDnsRecordTakeTxtKeys(OsUsbFind *a_posusbfind, const char *a_szString);
// The TXT strings into the record's szTxt and keyed fields; empty strings
// are skipped, and the first that does not fit ends the parse.
void OsDnsRecordParseTxt(OsUsbFind *a_posusbfind, const OsDnsTxtData *a_posdnstxtdata);

class COsDnsRecordMgr {
public:
    COsDnsRecordMgr();
    ~COsDnsRecordMgr();
    COsDnsRecordMgr(const COsDnsRecordMgr &) = delete;
    COsDnsRecordMgr &operator=(const COsDnsRecordMgr &) = delete;

    // Adds or updates the record (when given) and, unless a_blNoExpiry,
    // marks what expired. With a_blLock the list stays locked: end with
    // UpdateAndUnlock or Unlock. Without it the caller holds the lock.
    void UpdateAndLock1(const OsDnsRecord *a_posdnsrecord, bool a_blLock, bool a_blNoExpiry);
    // Deletes the expired records, resets the other states, unlocks.
    void UpdateAndUnlock();

    // The next SRV after a_posdnsrecordPrevious (the first with none) that
    // has its A, PTR and TXT partners; fills the record when given.
    OsDnsRecord *FindService(const char *a_szOwner, const char *a_szFile, int a_lLine,
                             const OsDnsRecord *a_posdnsrecordPrevious, OsUsbFind *a_posusbfind, bool a_blLock);
    OsDnsRecord *FindServiceFirst(const char *a_szOwner, const char *a_szFile, int a_lLine, OsUsbFind *a_posusbfind,
                                  bool a_blLock);
    OsDnsRecord *FindServiceNext(const OsDnsRecord *a_posdnsrecordPrevious, OsUsbFind *a_posusbfind);

    // True also before the first record ever came.
    bool IsEmpty();
    void Unlock();

private:
    void Expire(int64_t a_s64Now);
    void ExpireInstance(const OsDnsRecord *a_posdnsrecordPtr);
    void ExpireHost(const OsDnsNic *a_posdnsnic, const char *a_szHost);

    COsLnk *m_poslnk;
};
