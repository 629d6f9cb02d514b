// ICMP echo sockets. Linux lets a process ping without privilege through
// an ICMP datagram socket when net.ipv4.ping_group_range admits its group;
// otherwise only a raw socket (CAP_NET_RAW) will do.
#pragma once

#include <cstddef>
#include <cstdint>

#include "os_types.h"

struct OsPlatIcmp {
    int lFd;    // -1 when closed
    bool blRaw; // replies carry the IP header, and the kernel's own checks are ours
};

// Non-blocking and close-on-exec. OS_STS_ACCESSDENIED when neither kind
// may be opened, with the last error set.
EOSSTS OsPlatIcmpOpen(OsPlatIcmp *a_posplaticmp);
EOSSTS OsPlatIcmpSetTtl(OsPlatIcmp *a_posplaticmp, int a_lTtl);
// a_u32Address in network order. On the datagram socket the kernel puts
// its own identifier into the request.
EOSSTS OsPlatIcmpSend(OsPlatIcmp *a_posplaticmp, const void *a_pvRequest, size_t a_sizetRequest,
                      uint32_t a_u32Address);
// The next ICMP message waiting, without the IP header of the raw socket,
// and its sender; OS_STS_NOMORE when none waits.
EOSSTS OsPlatIcmpReceive(OsPlatIcmp *a_posplaticmp, void *a_pvMessage, size_t a_sizetMessage,
                         size_t *a_psizetMessage, uint32_t *a_pu32From);
void OsPlatIcmpClose(OsPlatIcmp *a_posplaticmp);
