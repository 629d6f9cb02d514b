/*
 * Keeps one record per adapter address, each holding that address's pair of multicast-DNS sockets,
 * in a COsLnk list that the list's own lock guards. Public walks take the lock through GetFirst
 * and end with Unlock, while the *Locked helpers run under a lock the caller already holds.
 * Removing a record drops its multicast group on the receive socket, closes both descriptors and
 * deletes the node. A refresh cycle clears the found marks of records older than the grace period,
 * lets a scan mark them again or add new ones, and then RemoveAllUnusedAdapters sweeps every
 * record still unmarked.
 */
#include "os_cossocketinfolist.h"

#include <arpa/inet.h>
#include <cstring>
#include <new>
#include <sys/socket.h>
#include <unistd.h>

#include "os_coslnk.h"
#include "os_coslog.h"
#include "os_costime.h"

namespace {

// Handed to COsLnk at construction, together with the record size.
constexpr uint32_t kNodesPerChunk = 64;
// The multicast-DNS group addresses that the receive sockets leave on removal.
constexpr char kGroupIpv4[] = "224.0.0.251";
constexpr char kGroupIpv6[] = "ff02::fb";

bool IsNetTraceDebug()
{
    // A missing log means no trace, and both the net-trace and debug switches must be on.
    return g_poslog != nullptr && g_poslog->IsNetTrace() != 0 && g_poslog->IsDebug() != 0;
}

void AddressText(const OsDnsNic *a_posdnsnic, char *a_szText, size_t a_sizetText)
{
    // Any family other than IPv6 reads the IPv4 field, so an unknown family still yields a valid
    // pointer for inet_ntop.
    const void *pvAddress = a_posdnsnic->u32Family == OS_DNSNIC_FAMILY_IPV6
                                ? static_cast<const void *>(&a_posdnsnic->sockaddrin6.sin6_addr)
                                : static_cast<const void *>(&a_posdnsnic->sockaddrin.sin_addr);
    // An unknown family maps to AF_UNSPEC, which inet_ntop rejects, and so does a buffer that is
    // too short. The text is then emptied so the log prints nothing rather than stale bytes.
    if (inet_ntop(OsDnsNicSystemFamily(a_posdnsnic->u32Family), pvAddress, a_szText,
                  static_cast<socklen_t>(a_sizetText)) == nullptr) {
        a_szText[0] = '\0';
    }
}

void LeaveIpv4(const OsSocketInfo *a_possocketinfo)
{
    const OsDnsNic *posdnsnic = &a_possocketinfo->osdnsnic;
    char szAddress[64];
    AddressText(posdnsnic, szAddress, sizeof(szAddress));
    OS_LOG_DEBUG(4, "usbpnp>>> mdns remove nic index=%u desc=%s ipv4=%s port=5353", posdnsnic->u32AdapterIndex,
                 posdnsnic->szDescription, szAddress);
    // IPv4 names the interface by its address, while the IPv6 drop below names it by adapter
    // index.
    ip_mreq mreq{};
    inet_pton(AF_INET, kGroupIpv4, &mreq.imr_multiaddr);
    mreq.imr_interface = posdnsnic->sockaddrin.sin_addr;
    // This failure is logged only under net-trace debug, whereas the IPv6 failure is always logged
    // at level 1.
    if (setsockopt(a_possocketinfo->lSocketRecv, IPPROTO_IP, IP_DROP_MEMBERSHIP, &mreq, sizeof(mreq)) != 0 &&
        IsNetTraceDebug()) {
        OS_LOG(4, "usbpnp>>> setsockopt(IP_DROP_MEMBERSHIP) failed: %u %s", posdnsnic->u32AdapterIndex,
               posdnsnic->szFriendlyName);
    }
}

void LeaveIpv6(const OsSocketInfo *a_possocketinfo)
{
    const OsDnsNic *posdnsnic = &a_possocketinfo->osdnsnic;
    char szAddress[64];
    AddressText(posdnsnic, szAddress, sizeof(szAddress));
    OS_LOG_DEBUG(4, "usbpnp>>> mdns remove nic index=%u desc=%s ipv6=%s port=5353", posdnsnic->u32AdapterIndex,
                 posdnsnic->szDescription, szAddress);
    ipv6_mreq mreq{};
    inet_pton(AF_INET6, kGroupIpv6, &mreq.ipv6mr_multiaddr);
    mreq.ipv6mr_interface = posdnsnic->u32AdapterIndex;
    if (setsockopt(a_possocketinfo->lSocketRecv, IPPROTO_IPV6, IPV6_LEAVE_GROUP, &mreq, sizeof(mreq)) != 0) {
        OS_LOG(1, "usbpnp>>> setsockopt(IPV6_DROP_MEMBERSHIP) failed: %u %s", posdnsnic->u32AdapterIndex,
               posdnsnic->szFriendlyName);
    }
}

// The descriptor is set to -1 even when it was already closed, so a second call does nothing.
void CloseSocket(int *a_plSocket)
{
    if (*a_plSocket >= 0) {
        close(*a_plSocket);
    }
    *a_plSocket = -1;
}

} // namespace

// Stored 2 gives AF_INET, stored 23 gives AF_INET6, and any other value gives AF_UNSPEC.
int OsDnsNicSystemFamily(uint32_t a_u32Family)
{
    // The records keep the numbers their format was made with.
    if (a_u32Family == OS_DNSNIC_FAMILY_IPV6) {
        return AF_INET6;
    }
    return a_u32Family == OS_DNSNIC_FAMILY_IPV4 ? AF_INET : AF_UNSPEC;
}

bool OsSocketInfoSameAddress(const OsDnsNic *a_posdnsnicA, const OsDnsNic *a_posdnsnicB)
{
    if (a_posdnsnicA->u32AdapterIndex != a_posdnsnicB->u32AdapterIndex ||
        a_posdnsnicA->u32Family != a_posdnsnicB->u32Family) {
        return false;
    }
    if (a_posdnsnicA->u32Family == OS_DNSNIC_FAMILY_IPV6) {
        return memcmp(&a_posdnsnicA->sockaddrin6.sin6_addr, &a_posdnsnicB->sockaddrin6.sin6_addr,
                      sizeof(in6_addr)) == 0;
    }
    return a_posdnsnicA->sockaddrin.sin_addr.s_addr == a_posdnsnicB->sockaddrin.sin_addr.s_addr;
}

// On allocation failure m_poslnk stays null, and every method that reaches the list checks for
// that first.
COsSocketInfoList::COsSocketInfoList() : m_poslnk(new (std::nothrow) COsLnk(sizeof(OsSocketInfo), kNodesPerChunk))
{
    if (m_poslnk == nullptr) {
        OS_LOG(1, "OsMemNew failed...");
        return;
    }
    OS_LOG_DEBUG(4, "mem>>> addr:%p  size:%7d  new %s", static_cast<void *>(m_poslnk), static_cast<int>(sizeof(COsLnk)),
                 "COsLnk");
}

COsSocketInfoList::~COsSocketInfoList()
{
    if (m_poslnk == nullptr) {
        return;
    }
    // After each removal the walk restarts from the first record, because the deleted node can no
    // longer serve as a position for GetNext. The lock taken by GetFirst is released once at the
    // end.
    for (OsSocketInfo *possocketinfo = GetFirst("COsSocketInfoList::~COsSocketInfoList", __FILE__, __LINE__);
         possocketinfo != nullptr; possocketinfo = FirstLocked()) {
        RemoveLocked(possocketinfo);
    }
    Unlock();
    OS_LOG_DEBUG(4, "mem>>> addr:%p delete-object", static_cast<void *>(m_poslnk));
    delete m_poslnk;
    m_poslnk = nullptr;
}

bool COsSocketInfoList::Add(const OsSocketInfo *a_possocketinfo)
{
    if (m_poslnk == nullptr || a_possocketinfo == nullptr) {
        return false;
    }
    // The caller's record stays untouched. The copy is marked found and stamped, so the grace
    // period in ClearAllAdapterFound counts from this moment.
    OsSocketInfo ossocketinfo;
    memcpy(&ossocketinfo, a_possocketinfo, sizeof(ossocketinfo));
    ossocketinfo.blFound = 1;
    ossocketinfo.u64Added = static_cast<uint64_t>(OsTimeSeconds());
    return m_poslnk->Add(&ossocketinfo);
}

void COsSocketInfoList::ClearAllAdapterFound()
{
    uint64_t u64Now = static_cast<uint64_t>(OsTimeSeconds());
    for (OsSocketInfo *possocketinfo = GetFirst("COsSocketInfoList::ClearAllAdapterFound", __FILE__, __LINE__);
         possocketinfo != nullptr; possocketinfo = GetNext(possocketinfo)) {
        // Example with a grace of 5: a record added at second 100 keeps its mark at 104 and loses
        // it at 105.
        if (u64Now >= possocketinfo->u64Added + OS_SOCKETINFO_GRACE) {
            possocketinfo->blFound = 0;
        }
    }
    // Unlock runs even when the list was empty, because GetFirst takes the lock in that case too.
    Unlock();
}

OsSocketInfo *COsSocketInfoList::GetFirst(const char *a_szOwner, const char *a_szFile, int a_lLine)
{
    if (m_poslnk == nullptr) {
        return nullptr;
    }
    // Passes 1 where FirstLocked passes 0. This is the call that takes the lock.
    return static_cast<OsSocketInfo *>(m_poslnk->GetFirst(a_szOwner, a_szFile, a_lLine, 1));
}

OsSocketInfo *COsSocketInfoList::GetNext(const OsSocketInfo *a_possocketinfo)
{
    if (m_poslnk == nullptr) {
        return nullptr;
    }
    // Takes no lock, so it is valid only inside a walk that holds one.
    return static_cast<OsSocketInfo *>(m_poslnk->GetNext(a_possocketinfo));
}

void COsSocketInfoList::Unlock()
{
    if (m_poslnk != nullptr) {
        m_poslnk->Unlock();
    }
}

// Takes no lock, so it is meant for a record obtained during a locked walk.
void COsSocketInfoList::SetFound(OsSocketInfo *a_possocketinfo)
{
    if (a_possocketinfo != nullptr) {
        a_possocketinfo->blFound = 1;
    }
}

void COsSocketInfoList::SetUnicastAsked(OsSocketInfo *a_possocketinfo, uint8_t a_blValue)
{
    if (a_possocketinfo != nullptr) {
        a_possocketinfo->blUnicastAsked = a_blValue;
    }
}

// The bits are ORed in, so multicast and unicast requests accumulate and are never cleared here.
// The lock is taken directly, and FindLocked restarts the walk itself.
void COsSocketInfoList::SetCast(const OsSocketInfo *a_possocketinfoKey, uint32_t a_u32Cast)
{
    if (m_poslnk == nullptr || a_possocketinfoKey == nullptr) {
        return;
    }
    m_poslnk->GetFirst("COsSocketInfoList::SetCast", __FILE__, __LINE__, 1);
    OsSocketInfo *possocketinfo = FindLocked(a_possocketinfoKey);
    if (possocketinfo != nullptr) {
        possocketinfo->u32Cast |= a_u32Cast;
    }
    Unlock();
}

// A nonzero a_blLocked means the caller already holds the lock, for example inside its own walk.
// The lock is then neither taken nor released here.
void COsSocketInfoList::Remove(const OsSocketInfo *a_possocketinfoKey, uint8_t a_blLocked)
{
    if (m_poslnk == nullptr || a_possocketinfoKey == nullptr) {
        return;
    }
    if (a_blLocked == 0) {
        m_poslnk->GetFirst("COsSocketInfoList::Remove", __FILE__, __LINE__, 1);
    }
    OsSocketInfo *possocketinfo = FindLocked(a_possocketinfoKey);
    if (possocketinfo != nullptr) {
        RemoveLocked(possocketinfo);
    }
    if (a_blLocked == 0) {
        Unlock();
    }
}

bool COsSocketInfoList::RemoveAllUnusedAdapters(PFNOSSOCKETINFOREMOVED a_pfnRemoved, void *a_pvUser,
                                                bool *a_pblRemoved)
{
    // Always returns true, and never writes false to the out flag, so the caller must clear that
    // flag beforehand.
    OsSocketInfo *possocketinfo = GetFirst("COsSocketInfoList::RemoveAllUnusedAdapters", __FILE__, __LINE__);
    while (possocketinfo != nullptr) {
        if (possocketinfo->blFound != 0) {
            possocketinfo = GetNext(possocketinfo);
            continue;
        }
        // The copy is taken before RemoveLocked closes the sockets, so the callback still sees the
        // original descriptors. The callback runs with the list locked.
        OsSocketInfo ossocketinfoCopy;
        memcpy(&ossocketinfoCopy, possocketinfo, sizeof(ossocketinfoCopy));
        if (a_pfnRemoved != nullptr) {
            a_pfnRemoved(a_pvUser, &ossocketinfoCopy);
        }
        RemoveLocked(possocketinfo);
        if (a_pblRemoved != nullptr) {
            *a_pblRemoved = true;
        }
        // The removed node is gone, so the walk restarts from the head. Records that are still
        // marked are passed over again on each restart.
        possocketinfo = FirstLocked();
    }
    Unlock();
    return true;
}

OsSocketInfo *COsSocketInfoList::FirstLocked()
{
    return static_cast<OsSocketInfo *>(m_poslnk->GetFirst("COsSocketInfoList", __FILE__, __LINE__, 0));
}

// Linear search that returns the first record matching the key on index, family and address.
OsSocketInfo *COsSocketInfoList::FindLocked(const OsSocketInfo *a_possocketinfoKey)
{
    for (OsSocketInfo *possocketinfo = FirstLocked(); possocketinfo != nullptr;
         possocketinfo = GetNext(possocketinfo)) {
        if (OsSocketInfoSameAddress(&possocketinfo->osdnsnic, &a_possocketinfoKey->osdnsnic)) {
            return possocketinfo;
        }
    }
    return nullptr;
}

// The group is dropped before the receive socket is closed, because setsockopt needs the open
// descriptor. Records with any other family skip the drop but are still closed.
void COsSocketInfoList::RemoveLocked(OsSocketInfo *a_possocketinfo)
{
    // Closing a socket leaves its groups anyway; the drop only says so.
    if (a_possocketinfo->osdnsnic.u32Family == OS_DNSNIC_FAMILY_IPV4) {
        LeaveIpv4(a_possocketinfo);
    } else if (a_possocketinfo->osdnsnic.u32Family == OS_DNSNIC_FAMILY_IPV6) {
        LeaveIpv6(a_possocketinfo);
    }
    CloseSocket(&a_possocketinfo->lSocketRecv);
    CloseSocket(&a_possocketinfo->lSocketSend);
    // The default compare: the item's own bytes are the key.
    OsSocketInfo ossocketinfoKey;
    // The key is copied after both descriptors were set to -1, so it equals the node's current
    // bytes, and it lives on the stack rather than inside the node being deleted.
    memcpy(&ossocketinfoKey, a_possocketinfo, sizeof(ossocketinfoKey));
    m_poslnk->Delete(&ossocketinfoKey, 0, 0);
}
