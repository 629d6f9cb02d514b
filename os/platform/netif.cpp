/*
 * Lists the network interfaces and watches them for changes. Enumeration takes names, up states
 * and IPv4 addresses from getifaddrs, then fills each record's index, description, type, MTU and
 * speed from sysfs files under a root that tests can redirect. It drops interfaces with no index
 * and sorts the rest by index. It derives a 16-byte identity from the permanent hardware address,
 * which it asks rtnetlink for with a link dump, or else from the name, and gives non-loopback
 * entries the resolver's search domains. The watcher owns a netlink socket, a stop event and a
 * thread that turns each message into a change type for the callback until Stop sets the event,
 * joins the thread and frees everything.
 */
#include "netif.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
// glibc's interface header before the kernel's, which then defer to it.
#include <net/if.h>
#include <net/if_arp.h>

#include <ifaddrs.h>
#include <libmnl/libmnl.h>
#include <linux/rtnetlink.h>
#include <map>
#include <mutex>
#include <new>
#include <poll.h>
#include <string>
#include <unistd.h>

#include "cryptprov.h"
#include "dnsquery.h"
#include "event.h"
#include "lasterror.h"
#include "thread.h"

namespace {

constexpr char kDefaultRoot[] = "/sys/class/net";
// NET_ADDR_PERM: the address the hardware came with.
constexpr int kAddrAssignPermanent = 0;
// Holds the dump request and then each received batch of dump replies or notifications.
constexpr size_t kNetlinkBuffer = 64 * 1024;

// Guards s_szRoot: each path is built under the lock, so a concurrent root change yields either
// the old root or the new one, never a torn string.
std::mutex s_mutexRoot;
std::string s_szRoot = kDefaultRoot;

std::string SysfsPath(const char *a_szName, const char *a_szFile)
{
    std::lock_guard<std::mutex> lock(s_mutexRoot);
    return s_szRoot + "/" + a_szName + "/" + a_szFile;
}

// The first line of a small sysfs file, without its line end; empty when
// it cannot be read.
std::string ReadLine(const char *a_szName, const char *a_szFile)
{
    std::string szPath = SysfsPath(a_szName, a_szFile);
    FILE *pfile = fopen(szPath.c_str(), "re");
    if (pfile == nullptr) {
        return std::string();
    }
    // A first line longer than 511 bytes is cut; an empty or unreadable file yields an empty
    // string.
    char szLine[512] = {};
    if (fgets(szLine, sizeof(szLine), pfile) == nullptr) {
        szLine[0] = '\0';
    }
    fclose(pfile);
    // Strips the line end, so "1500\n" becomes "1500".
    szLine[strcspn(szLine, "\r\n")] = '\0';
    return szLine;
}

long ReadNumber(const char *a_szName, const char *a_szFile, long a_lDefault)
{
    std::string szLine = ReadLine(a_szName, a_szFile);
    char *pszEnd = nullptr;
    errno = 0;
    // Base 0 also accepts a "0x" or leading-zero prefix; errno is cleared first so that ERANGE
    // from this call can be seen.
    long lValue = strtol(szLine.c_str(), &pszEnd, 0);
    // The default is returned for a missing or empty file, an out-of-range number or trailing
    // text: "1500" gives 1500, while "1500 x" and "" give a_lDefault.
    return szLine.empty() || errno != 0 || *pszEnd != '\0' ? a_lDefault : lValue;
}

bool IsWireless(const char *a_szName)
{
    std::string szPath = SysfsPath(a_szName, "uevent");
    FILE *pfile = fopen(szPath.c_str(), "re");
    if (pfile == nullptr) {
        return false;
    }
    bool blWireless = false;
    char szLine[512];
    // Reads at most 64 lines, and only an exact "DEVTYPE=wlan" line counts.
    for (int i = 0; i < 64 && fgets(szLine, sizeof(szLine), pfile) != nullptr; ++i) {
        szLine[strcspn(szLine, "\r\n")] = '\0';
        if (strcmp(szLine, "DEVTYPE=wlan") == 0) {
            blWireless = true;
            break;
        }
    }
    fclose(pfile);
    return blWireless;
}

std::string DriverName(const char *a_szName)
{
    std::string szPath = SysfsPath(a_szName, "device/driver");
    char szLink[512];
    // readlink does not terminate its text, so one byte is kept free for the terminator; an
    // interface with no device link, such as a virtual one, yields an empty name.
    ssize_t sizetLink = readlink(szPath.c_str(), szLink, sizeof(szLink) - 1);
    if (sizetLink <= 0) {
        return std::string();
    }
    szLink[sizetLink] = '\0';
    const char *pszBase = strrchr(szLink, '/');
    // The last part of the link target is the driver: "../../../bus/pci/drivers/e1000e" gives
    // "e1000e".
    return pszBase != nullptr ? pszBase + 1 : szLink;
}

// Mb/s in sysfs, -1 or absent when unknown.
uint64_t SpeedBits(const char *a_szName)
{
    long lSpeed = ReadNumber(a_szName, "speed", -1);
    // The value is widened before multiplying, so 1000 Mb/s becomes 1000000000; -1, 0 and
    // unreadable values all give 0.
    return lSpeed > 0 ? static_cast<uint64_t>(lSpeed) * 1000000U : 0;
}

void Copy(char *a_szDst, size_t a_sizetDst, const std::string &a_szSrc)
{
    snprintf(a_szDst, a_sizetDst, "%s", a_szSrc.c_str());
}

// getifaddrs returns one entry per address, so entries are merged into one record per name. The
// returned pointer is valid only until the next insertion.
OsPlatNetif *FindOrAdd(std::vector<OsPlatNetif> *a_panetif, const char *a_szName)
{
    for (OsPlatNetif &osplatnetif : *a_panetif) {
        if (strcmp(osplatnetif.szName, a_szName) == 0) {
            return &osplatnetif;
        }
    }
    // The new record is value-initialised, so its index, flags and numbers start at zero.
    a_panetif->emplace_back();
    OsPlatNetif *posplatnetif = &a_panetif->back();
    Copy(posplatnetif->szName, sizeof(posplatnetif->szName), a_szName);
    return posplatnetif;
}

void FillFromSysfs(OsPlatNetif *a_posplatnetif)
{
    const char *pszName = a_posplatnetif->szName;
    // if_nametoindex gives 0 for an interface that has gone, which is how Enumerate later drops
    // it.
    a_posplatnetif->u32Index = OsPlatNetifIndex(pszName);
    std::string szDriver = DriverName(pszName);
    Copy(a_posplatnetif->szDescription, sizeof(a_posplatnetif->szDescription),
         szDriver.empty() ? std::string(pszName) : szDriver);
    a_posplatnetif->u32IfType = OsPlatNetifType(pszName);
    a_posplatnetif->u32Mtu = static_cast<uint32_t>(ReadNumber(pszName, "mtu", 0));
    a_posplatnetif->u64TransmitSpeed = SpeedBits(pszName);
    // sysfs reports one speed, so the receive speed copies the transmit speed.
    a_posplatnetif->u64ReceiveSpeed = a_posplatnetif->u64TransmitSpeed;
}

bool IsHardwareAddress(const std::string &a_szAddress)
{
    // An address made only of '0' and ':' (loopback, some tunnels) counts as none.
    return !a_szAddress.empty() && a_szAddress.find_first_not_of("0:") != std::string::npos;
}

// mnl_cb_run calls this for each data message of the dump. Only RTM_NEWLINK messages are read;
// their attributes follow the ifinfomsg header.
int PermanentAddress(const nlmsghdr *a_pnlmsghdr, void *a_pvData)
{
    auto *pmap = static_cast<std::map<uint32_t, std::string> *>(a_pvData);
    if (a_pnlmsghdr->nlmsg_type != RTM_NEWLINK) {
        return MNL_CB_OK;
    }
    const ifinfomsg *pifinfomsg = static_cast<const ifinfomsg *>(mnl_nlmsg_get_payload(a_pnlmsghdr));
    const char *pchTail = static_cast<const char *>(mnl_nlmsg_get_payload_tail(a_pnlmsghdr));
    const void *pvFirst = mnl_nlmsg_get_payload_offset(a_pnlmsghdr, sizeof(ifinfomsg));
    // mnl_attr_ok stops the walk at an attribute that does not fit in the bytes left.
    for (const nlattr *pnlattr = static_cast<const nlattr *>(pvFirst);
         mnl_attr_ok(pnlattr, static_cast<int>(pchTail - reinterpret_cast<const char *>(pnlattr)));
         pnlattr = mnl_attr_next(pnlattr)) {
        if (mnl_attr_get_type(pnlattr) != IFLA_PERM_ADDRESS) {
            continue;
        }
        const uint8_t *pu8 = static_cast<const uint8_t *>(mnl_attr_get_payload(pnlattr));
        std::string szAddress;
        // The address is formatted as lower-case hex pairs joined by ':', capped at 32 bytes, the
        // same form as the sysfs address file.
        for (uint16_t i = 0; i < mnl_attr_get_payload_len(pnlattr) && i < 32; ++i) {
            char szByte[4];
            snprintf(szByte, sizeof(szByte), i == 0 ? "%02x" : ":%02x", pu8[i]);
            szAddress += szByte;
        }
        (*pmap)[static_cast<uint32_t>(pifinfomsg->ifi_index)] = szAddress;
    }
    return MNL_CB_OK;
}

// The hardware addresses the kernel knows as permanent, by index; empty
// where it cannot be asked.
std::map<uint32_t, std::string> PermanentAddresses()
{
    std::map<uint32_t, std::string> map;
    // If the socket cannot be opened the map stays empty, and keys fall back to the sysfs address
    // or the name.
    mnl_socket *pmnlsocket = mnl_socket_open2(NETLINK_ROUTE, SOCK_CLOEXEC);
    if (pmnlsocket == nullptr) {
        return map;
    }
    std::vector<char> achBuffer(kNetlinkBuffer);
    nlmsghdr *pnlmsghdr = mnl_nlmsg_put_header(achBuffer.data());
    pnlmsghdr->nlmsg_type = RTM_GETLINK;
    pnlmsghdr->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    // mnl_cb_run is given the same sequence number and the socket's port, so replies that do not
    // belong to this request fail its check.
    pnlmsghdr->nlmsg_seq = 1;
    rtgenmsg *prtgenmsg = static_cast<rtgenmsg *>(mnl_nlmsg_put_extra_header(pnlmsghdr, sizeof(rtgenmsg)));
    prtgenmsg->rtgen_family = AF_PACKET;
    if (mnl_socket_bind(pmnlsocket, 0, MNL_SOCKET_AUTOPID) == 0 &&
        mnl_socket_sendto(pmnlsocket, pnlmsghdr, pnlmsghdr->nlmsg_len) >= 0) {
        unsigned int uPortId = mnl_socket_get_portid(pmnlsocket);
        // A dump ends with its done message; the count bounds a kernel that
        // never sends one.
        int lRun = MNL_CB_OK;
        // MNL_CB_STOP (the done message) and MNL_CB_ERROR both end the loop; only MNL_CB_OK
        // continues it.
        for (int i = 0; i < 4096 && lRun > MNL_CB_STOP; ++i) {
            ssize_t sizetRead = mnl_socket_recvfrom(pmnlsocket, achBuffer.data(), achBuffer.size());
            if (sizetRead <= 0) {
                break;
            }
            lRun = mnl_cb_run(achBuffer.data(), static_cast<size_t>(sizetRead), 1, uPortId, PermanentAddress, &map);
        }
    }
    mnl_socket_close(pmnlsocket);
    return map;
}

// Interfaces that share a key (a bond and its ports, a cloned address)
// would share an identity: they take the name form instead.
void AssignIdentities(std::vector<OsPlatNetif> *a_panetif)
{
    std::map<uint32_t, std::string> mapPermanent = PermanentAddresses();
    std::vector<std::string> aszKey;
    for (const OsPlatNetif &osplatnetif : *a_panetif) {
        char szKey[128];
        auto it = mapPermanent.find(osplatnetif.u32Index);
        OsPlatNetifIdentityKey(osplatnetif.szName, it != mapPermanent.end() ? it->second.c_str() : nullptr, szKey,
                               sizeof(szKey));
        aszKey.push_back(szKey);
    }
    for (size_t i = 0; i < a_panetif->size(); ++i) {
        std::string szKey = aszKey[i];
        // For example, if eth0 and eth1 both yield "mac:" with the same address, they become
        // "name:eth0" and "name:eth1", while a unique key keeps its mac form.
        if (std::count(aszKey.begin(), aszKey.end(), szKey) > 1) {
            szKey = std::string("name:") + (*a_panetif)[i].szName;
        }
        // The GUID comes from the final key, so it changes if a duplicate later appears or
        // disappears.
        OsPlatNetifGuidFromKey(szKey.c_str(), (*a_panetif)[i].au8Guid);
    }
}

} // namespace

void OsPlatNetifSetSysfsRoot(const char *a_szRoot)
{
    std::lock_guard<std::mutex> lock(s_mutexRoot);
    // A null argument restores the default root.
    s_szRoot = a_szRoot != nullptr ? a_szRoot : kDefaultRoot;
}

uint32_t OsPlatNetifIndex(const char *a_szName)
{
    return if_nametoindex(a_szName);
}

uint32_t OsPlatNetifType(const char *a_szName)
{
    // An unreadable type gives -1 and so OTHER. ARPHRD_ETHER covers both wired and wireless
    // devices, which are told apart only by the uevent DEVTYPE.
    long lType = ReadNumber(a_szName, "type", -1);
    if (lType == ARPHRD_LOOPBACK) {
        return OS_PLATNETIF_TYPE_LOOPBACK;
    }
    if (lType != ARPHRD_ETHER) {
        return OS_PLATNETIF_TYPE_OTHER;
    }
    return IsWireless(a_szName) ? OS_PLATNETIF_TYPE_WIFI : OS_PLATNETIF_TYPE_ETHERNET;
}

void OsPlatNetifIdentityKey(const char *a_szName, const char *a_szPermanent, char *a_szKey, size_t a_sizetKey)
{
    std::string szAddress = a_szPermanent != nullptr ? a_szPermanent : "";
    // The current address is used only when the kernel gave no usable permanent one, sysfs reports
    // the address as assigned by the hardware (0), and the interface is not loopback. A random or
    // user-set address leads to the name form.
    if (!IsHardwareAddress(szAddress) && ReadNumber(a_szName, "addr_assign_type", -1) == kAddrAssignPermanent &&
        ReadNumber(a_szName, "type", -1) != ARPHRD_LOOPBACK) {
        szAddress = ReadLine(a_szName, "address");
    }
    bool blPermanent = IsHardwareAddress(szAddress);
    // The key is cut to a_sizetKey, e.g. "name:wlp2s0" where no address qualifies.
    snprintf(a_szKey, a_sizetKey, "%s%s", blPermanent ? "mac:" : "name:", blPermanent ? szAddress.c_str() : a_szName);
}

void OsPlatNetifGuidFromKey(const char *a_szKey, uint8_t a_au8Guid[16])
{
    uint8_t au8Digest[OS_PLAT_SHA256_BYTES] = {};
    // The key is hashed with SHA-256 and its first 16 bytes are kept, so the same key always gives
    // the same GUID.
    OsPlatCryptSha256(a_szKey, strlen(a_szKey), au8Digest);
    memcpy(a_au8Guid, au8Digest, 16);
    // Stored as the GUID record's fields, little-endian: byte 7 holds the
    // version nibble, byte 8 the variant bits.
    a_au8Guid[7] = static_cast<uint8_t>((a_au8Guid[7] & 0x0F) | 0x80);
    // The version nibble is set to 8 and the variant bits to binary 10; for example, byte 7 equal
    // to 0x3C becomes 0x8C.
    a_au8Guid[8] = static_cast<uint8_t>((a_au8Guid[8] & 0x3F) | 0x80);
}

EOSSTS OsPlatNetifEnumerate(std::vector<OsPlatNetif> *a_panetif)
{
    ifaddrs *pifaddrs = nullptr;
    if (getifaddrs(&pifaddrs) != 0) {
        // On failure the caller's vector is left untouched.
        return OsPlatStsFromErrno(errno);
    }
    std::vector<OsPlatNetif> anetif;
    for (ifaddrs *p = pifaddrs; p != nullptr; p = p->ifa_next) {
        OsPlatNetif *posplatnetif = FindOrAdd(&anetif, p->ifa_name);
        // Every entry of a name carries the interface's flags, so rewriting blUp for each entry
        // leaves the same value.
        posplatnetif->blUp = (p->ifa_flags & IFF_UP) != 0 && (p->ifa_flags & IFF_RUNNING) != 0;
        // Only IPv4 addresses are kept. Packet, IPv6 and address-less entries still create the
        // record.
        if (p->ifa_addr != nullptr && p->ifa_addr->sa_family == AF_INET) {
            posplatnetif->aaddrIpv4.push_back(reinterpret_cast<const sockaddr_in *>(p->ifa_addr)->sin_addr);
        }
    }
    freeifaddrs(pifaddrs);
    for (OsPlatNetif &osplatnetif : anetif) {
        FillFromSysfs(&osplatnetif);
    }
    // An interface gone between the two looks has no index.
    anetif.erase(std::remove_if(anetif.begin(), anetif.end(), [](const OsPlatNetif &a) { return a.u32Index == 0; }),
                 anetif.end());
    std::sort(anetif.begin(), anetif.end(),
              [](const OsPlatNetif &a, const OsPlatNetif &b) { return a.u32Index < b.u32Index; });
    // Identities are assigned after filtering, so the duplicate check covers exactly the
    // interfaces that are returned.
    AssignIdentities(&anetif);
    // The search domains are read once and copied to each non-loopback record.
    std::vector<std::string> aszSearch = OsPlatDnsSearchDomains();
    for (OsPlatNetif &osplatnetif : anetif) {
        if (osplatnetif.u32IfType != OS_PLATNETIF_TYPE_LOOPBACK) {
            osplatnetif.aszDnsSuffix = aszSearch;
        }
    }
    // The caller's vector is replaced only on success.
    a_panetif->swap(anetif);
    return OS_STS_SUCCESS;
}

// Owned by the caller between Start and Stop. After Start returns, the socket, the event and mapUp
// are used only by the watch thread.
struct OsPlatNetifWatch {
    PFNOSPLATNETIFCHANGE pfnChange;
    void *pvUser;
    mnl_socket *pmnlsocket;
    OsPlatEvent *peventStop;
    OsPlatThread *pthread;
    // Up and running, by index, to tell a state change from other flags.
    std::map<uint32_t, bool> mapUp;
};

namespace {

// Returns the callback type. DELLINK forgets the index and gives 2; the first NEWLINK for an
// unknown index gives 1; an unchanged up state gives 0. For example, an interface seeded down
// whose NEWLINK carries UP|RUNNING gives 1, and a repeat of it gives 0.
int32_t LinkChange(OsPlatNetifWatch *a_pwatch, const nlmsghdr *a_pnlmsghdr)
{
    const ifinfomsg *pifinfomsg = static_cast<const ifinfomsg *>(mnl_nlmsg_get_payload(a_pnlmsghdr));
    uint32_t u32Index = static_cast<uint32_t>(pifinfomsg->ifi_index);
    if (a_pnlmsghdr->nlmsg_type == RTM_DELLINK) {
        a_pwatch->mapUp.erase(u32Index);
        return 2;
    }
    bool blUp = (pifinfomsg->ifi_flags & IFF_UP) != 0 && (pifinfomsg->ifi_flags & IFF_RUNNING) != 0;
    auto it = a_pwatch->mapUp.find(u32Index);
    if (it == a_pwatch->mapUp.end()) {
        a_pwatch->mapUp[u32Index] = blUp;
        return 1;
    }
    if (it->second == blUp) {
        return 0;
    }
    it->second = blUp;
    return blUp ? 1 : 2;
}

int NetlinkMessage(const nlmsghdr *a_pnlmsghdr, void *a_pvData)
{
    OsPlatNetifWatch *pwatch = static_cast<OsPlatNetifWatch *>(a_pvData);
    int32_t lType = 0;
    switch (a_pnlmsghdr->nlmsg_type) {
    case RTM_NEWLINK:
    case RTM_DELLINK:
        lType = LinkChange(pwatch, a_pnlmsghdr);
        break;
    case RTM_NEWADDR:
        lType = 1;
        break;
    case RTM_DELADDR:
        lType = 2;
        break;
    default:
        break;
    }
    // The callback runs for every data message, including those whose type is 0.
    pwatch->pfnChange(pwatch->pvUser, lType);
    return MNL_CB_OK;
}

uint32_t WatchThread(void *a_pvArg)
{
    OsPlatNetifWatch *pwatch = static_cast<OsPlatNetifWatch *>(a_pvArg);
    std::vector<char> achBuffer(kNetlinkBuffer);
    // The stop event is first in the array and is checked before the socket, so a stop wins even
    // when notifications are waiting.
    pollfd apollfd[2] = {{OsPlatEventGetFd(pwatch->peventStop), POLLIN, 0},
                         {mnl_socket_get_fd(pwatch->pmnlsocket), POLLIN, 0}};
    for (;;) {
        // The wait has no time limit; EINTR is retried, and any other poll failure ends the thread
        // with 1.
        if (poll(apollfd, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return 1;
        }
        if ((apollfd[0].revents & POLLIN) != 0) {
            return 0;
        }
        ssize_t sizetRead = mnl_socket_recvfrom(pwatch->pmnlsocket, achBuffer.data(), achBuffer.size());
        if (sizetRead < 0) {
            // Notifications were lost: whatever they said, look again.
            if (errno == ENOBUFS) {
                pwatch->pfnChange(pwatch->pvUser, 1);
            }
            continue;
        }
        // Sequence 0 and port 0 skip mnl's checks, which unsolicited multicast notifications would
        // fail. The result is ignored, so a bad batch is dropped and the loop goes on.
        mnl_cb_run(achBuffer.data(), static_cast<size_t>(sizetRead), 0, 0, NetlinkMessage, pwatch);
    }
}

// If enumeration fails the map stays empty, and each interface's first link message then reports
// 1.
void SeedUpStates(OsPlatNetifWatch *a_pwatch)
{
    std::vector<OsPlatNetif> anetif;
    if (OsPlatNetifEnumerate(&anetif) != OS_STS_SUCCESS) {
        return;
    }
    for (const OsPlatNetif &osplatnetif : anetif) {
        a_pwatch->mapUp[osplatnetif.u32Index] = osplatnetif.blUp;
    }
}

// Serves both Start's failure paths, where the socket or event may not exist yet, and Stop. It
// does not join the thread.
void FreeWatch(OsPlatNetifWatch *a_pwatch)
{
    if (a_pwatch->pmnlsocket != nullptr) {
        mnl_socket_close(a_pwatch->pmnlsocket);
    }
    OsPlatEventClose(a_pwatch->peventStop);
    delete a_pwatch;
}

} // namespace

EOSSTS OsPlatNetifWatchStart(PFNOSPLATNETIFCHANGE a_pfnChange, void *a_pvUser, OsPlatNetifWatch **a_ppwatch)
{
    if (a_pfnChange == nullptr || a_ppwatch == nullptr) {
        return OS_STS_BADARG;
    }
    OsPlatNetifWatch *pwatch =
        new (std::nothrow) OsPlatNetifWatch{a_pfnChange, a_pvUser, nullptr, nullptr, nullptr, {}};
    if (pwatch == nullptr) {
        return OS_STS_NOMEMORY;
    }
    pwatch->pmnlsocket = mnl_socket_open2(NETLINK_ROUTE, SOCK_CLOEXEC);
    // Binding to the link and IPv4 address groups subscribes the socket to those notifications.
    if (pwatch->pmnlsocket == nullptr ||
        mnl_socket_bind(pwatch->pmnlsocket, RTMGRP_LINK | RTMGRP_IPV4_IFADDR, MNL_SOCKET_AUTOPID) < 0) {
        // errno is captured before FreeWatch can change it.
        EOSSTS eossts = OsPlatStsFromErrno(errno);
        FreeWatch(pwatch);
        return eossts;
    }
    EOSSTS eossts = OsPlatEventCreate(1, 0, &pwatch->peventStop);
    if (eossts != OS_STS_SUCCESS) {
        FreeWatch(pwatch);
        return eossts;
    }
    // Seeding happens before the thread starts, so mapUp is never written by two threads at once.
    SeedUpStates(pwatch);
    eossts = OsPlatThreadCreate(WatchThread, pwatch, &pwatch->pthread);
    if (eossts != OS_STS_SUCCESS) {
        FreeWatch(pwatch);
        return eossts;
    }
    *a_ppwatch = pwatch;
    return OS_STS_SUCCESS;
}

void OsPlatNetifWatchStop(OsPlatNetifWatch *a_pwatch)
{
    if (a_pwatch == nullptr) {
        return;
    }
    // The thread uses the socket and the event until it returns, so it must be joined before
    // FreeWatch closes them.
    OsPlatEventSet(a_pwatch->peventStop);
    OsPlatThreadJoin(a_pwatch->pthread);
    FreeWatch(a_pwatch);
}
