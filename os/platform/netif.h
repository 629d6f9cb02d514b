// The machine's network adapters as discovery sees them: the kernel's
// interfaces in index order with their IPv4 addresses, a stable adapter
// identity, the adapter kind from sysfs, and a watcher of link and address
// changes over rtnetlink.
//
// Linux has no adapter GUIDs: the identity is made from the permanent
// hardware address, else from the interface name. Names never decide the
// kind, since predictable names carry no "eth" or "wlan".
#pragma once

#include <cstdint>
#include <netinet/in.h>
#include <string>
#include <vector>

#include "os_types.h"

// The interface types of the adapter records.
constexpr uint32_t OS_PLATNETIF_TYPE_OTHER = 1;
constexpr uint32_t OS_PLATNETIF_TYPE_ETHERNET = 6;
constexpr uint32_t OS_PLATNETIF_TYPE_LOOPBACK = 24;
constexpr uint32_t OS_PLATNETIF_TYPE_WIFI = 71;

struct OsPlatNetif {
    uint32_t u32Index;
    char szName[64];
    // The driver's name, else the interface name.
    char szDescription[256];
    uint8_t au8Guid[16];
    uint32_t u32IfType;
    uint32_t u32Mtu;
    // Up and running.
    bool blUp;
    uint64_t u64TransmitSpeed;
    uint64_t u64ReceiveSpeed;
    std::vector<in_addr> aaddrIpv4;
    // Linux keeps no DNS suffix per adapter: every adapter but loopback
    // carries the resolver's search domains, in their order.
    std::vector<std::string> aszDnsSuffix;
};

// Every interface, by index. 0, or the errno status of getifaddrs.
EOSSTS OsPlatNetifEnumerate(std::vector<OsPlatNetif> *a_panetif);

// The kernel's index of a named interface; 0 when there is none.
uint32_t OsPlatNetifIndex(const char *a_szName);

// Where the interfaces' sysfs folders are read; null restores
// /sys/class/net. For tests.
void OsPlatNetifSetSysfsRoot(const char *a_szRoot);
// The interface type from sysfs: 71 for a wireless device, 6 for other
// Ethernet, 24 for loopback, 1 otherwise.
uint32_t OsPlatNetifType(const char *a_szName);
// The adapter identity's key: "mac:" and the permanent address (the one the
// kernel reports, a_szPermanent, else the current one when sysfs says the
// hardware gave it), or "name:" and the name where there is none.
void OsPlatNetifIdentityKey(const char *a_szName, const char *a_szPermanent, char *a_szKey, size_t a_sizetKey);
// The 16 bytes made from a key, with the version and variant bits set.
void OsPlatNetifGuidFromKey(const char *a_szKey, uint8_t a_au8Guid[16]);

// What a change did: 0 nothing discovery cares for, 1 something new (a link,
// an address, an interface that came up), 2 something gone.
using PFNOSPLATNETIFCHANGE = void (*)(void *a_pvUser, int32_t a_lType);

struct OsPlatNetifWatch;

// Starts a thread that calls back for link and IPv4 address changes; a
// lost notification (the socket's queue overflowed) counts as type 1.
EOSSTS OsPlatNetifWatchStart(PFNOSPLATNETIFCHANGE a_pfnChange, void *a_pvUser, OsPlatNetifWatch **a_ppwatch);
// Ends and joins the thread; harmless with null.
void OsPlatNetifWatchStop(OsPlatNetifWatch *a_pwatch);
