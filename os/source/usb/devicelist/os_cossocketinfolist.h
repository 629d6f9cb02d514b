// The adapter records of network discovery: for every usable address of an
// adapter, the pair of multicast-DNS sockets made for it, with a found mark
// that adapter scans refresh and a sweep that removes what a scan missed.
//
// A record is one address: an interface with several addresses has several
// records of the same index, so every lookup by key matches the index, the
// family and the address together.
#pragma once

#include <cstdint>
#include <netinet/in.h>

#include "usb/session/os_cosusbssid.h"

class COsLnk;

// The address families of the records, as the records store them; 23 is
// translated to the system's AF_INET6 at every socket call.
constexpr uint32_t OS_DNSNIC_FAMILY_IPV4 = 2;
constexpr uint32_t OS_DNSNIC_FAMILY_IPV6 = 23;

// One usable adapter address.
struct OsDnsNic {
    uint32_t u32Family;
    uint32_t u32AdapterIndex;
    int32_t eosusbwire;
    sockaddr_in sockaddrin;
    sockaddr_in6 sockaddrin6;
    char szDnsSuffix[512];
    char szDescription[256];
    char szFriendlyName[256];
    char szGuid[64];
    OsUsbSsid osusbssid;
    uint32_t u32Mtu;
};

// Cast bits: a question asking for multicast, or for unicast, replies.
constexpr uint32_t OS_SOCKETINFO_CAST_MULTICAST = 1;
constexpr uint32_t OS_SOCKETINFO_CAST_UNICAST = 2;

// Descriptors are -1 when closed.
struct OsSocketInfo {
    uint8_t blFound;
    uint32_t u32Cast;
    OsDnsNic osdnsnic;
    int lSocketRecv;
    int lSocketSend;
    uint8_t blUnicastAsked;
    uint64_t u64Added;
};

// Seconds a new record keeps its found mark, so the scan that added it
// cannot sweep it.
constexpr uint64_t OS_SOCKETINFO_GRACE = 5;

// The system's family for a record's: the one place 23 becomes AF_INET6.
int OsDnsNicSystemFamily(uint32_t a_u32Family);

// True when both name the same adapter address: index, family and address.
bool OsSocketInfoSameAddress(const OsDnsNic *a_posdnsnicA, const OsDnsNic *a_posdnsnicB);

// Gets (user value, copy of the record) with the list locked.
using PFNOSSOCKETINFOREMOVED = void (*)(void *a_pvUser, OsSocketInfo *a_possocketinfo);

class COsSocketInfoList {
public:
    COsSocketInfoList();
    // Leaves the groups of, and closes, every record still listed.
    ~COsSocketInfoList();
    COsSocketInfoList(const COsSocketInfoList &) = delete;
    COsSocketInfoList &operator=(const COsSocketInfoList &) = delete;

    // Copies the record at the tail, found, stamped now; the list owns its
    // descriptors from here on.
    bool Add(const OsSocketInfo *a_possocketinfo);
    void ClearAllAdapterFound();

    // GetFirst locks the list, also when it answers null (not without a
    // list); every walk ends with Unlock.
    OsSocketInfo *GetFirst(const char *a_szOwner, const char *a_szFile, int a_lLine);
    OsSocketInfo *GetNext(const OsSocketInfo *a_possocketinfo);
    void Unlock();

    void SetFound(OsSocketInfo *a_possocketinfo);
    void SetUnicastAsked(OsSocketInfo *a_possocketinfo, uint8_t a_blValue);
    void SetCast(const OsSocketInfo *a_possocketinfoKey, uint32_t a_u32Cast);
    // Leaves the group, closes both sockets and deletes the record matching
    // the key; nothing when none does.
    void Remove(const OsSocketInfo *a_possocketinfoKey, uint8_t a_blLocked);
    // Removes every record without its found mark, handing a copy of each
    // to the callback first; sets the out flag only when one went.
    bool RemoveAllUnusedAdapters(PFNOSSOCKETINFOREMOVED a_pfnRemoved, void *a_pvUser, bool *a_pblRemoved);

private:
    // The first record of a walk under the lock already held.
    OsSocketInfo *FirstLocked();
    OsSocketInfo *FindLocked(const OsSocketInfo *a_possocketinfoKey);
    void RemoveLocked(OsSocketInfo *a_possocketinfo);

    COsLnk *m_poslnk;
};
