/*
 * Opens, configures and reads ICMP echo sockets, trying the unprivileged datagram kind first and
 * falling back to a raw socket only when that one is refused for permission. OsPlatIcmpOpen fills
 * the OsPlatIcmp that every other call takes. Its blRaw flag tells OsPlatIcmpReceive to strip the
 * IP header, so both kinds hand out the bare ICMP message. Errors pass through OsPlatStsFromErrno,
 * which also records errno as the thread's last error.
 */
#include "icmp.h"

#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "lasterror.h"

namespace {

int IcmpSocket(int a_lType)
{
    return socket(AF_INET, a_lType | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_ICMP);
}

// The IP header's length from its first byte, when the datagram holds it.
size_t IpHeaderLength(const uint8_t *a_pu8Datagram, size_t a_sizetDatagram)
{
    if (a_sizetDatagram == 0) {
        return 0;
    }
    // The low nibble of the first byte counts 32-bit words, so 0x45 gives 5 * 4 = 20 bytes; a
    // length below 20 or past the datagram's end answers 0.
    size_t sizetHeader = static_cast<size_t>(a_pu8Datagram[0] & 0x0f) * 4;
    return sizetHeader >= 20 && sizetHeader <= a_sizetDatagram ? sizetHeader : 0;
}

} // namespace

EOSSTS OsPlatIcmpOpen(OsPlatIcmp *a_posplaticmp)
{
    a_posplaticmp->blRaw = false;
    a_posplaticmp->lFd = IcmpSocket(SOCK_DGRAM);
    if (a_posplaticmp->lFd >= 0) {
        return OS_STS_SUCCESS;
    }
    // Only a refusal for permission moves on to the raw socket; any other error from the datagram
    // socket is answered as it is.
    if (errno != EACCES && errno != EPERM) {
        return OsPlatStsFromErrno(errno);
    }
    a_posplaticmp->lFd = IcmpSocket(SOCK_RAW);
    // blRaw stays false unless the raw socket really opened, and a failed open leaves lFd negative
    // for OsPlatIcmpClose.
    a_posplaticmp->blRaw = a_posplaticmp->lFd >= 0;
    return a_posplaticmp->lFd >= 0 ? OS_STS_SUCCESS : OsPlatStsFromErrno(errno);
}

EOSSTS OsPlatIcmpSetTtl(OsPlatIcmp *a_posplaticmp, int a_lTtl)
{
    if (setsockopt(a_posplaticmp->lFd, IPPROTO_IP, IP_TTL, &a_lTtl, sizeof(a_lTtl)) != 0) {
        return OsPlatStsFromErrno(errno);
    }
    return OS_STS_SUCCESS;
}

EOSSTS OsPlatIcmpSend(OsPlatIcmp *a_posplaticmp, const void *a_pvRequest, size_t a_sizetRequest,
                      uint32_t a_u32Address)
{
    sockaddr_in sockaddrin = {};
    sockaddrin.sin_family = AF_INET;
    sockaddrin.sin_addr.s_addr = a_u32Address;
    ssize_t sizetSent = sendto(a_posplaticmp->lFd, a_pvRequest, a_sizetRequest, MSG_NOSIGNAL,
                               reinterpret_cast<const sockaddr *>(&sockaddrin), sizeof(sockaddrin));
    if (sizetSent < 0) {
        return OsPlatStsFromErrno(errno);
    }
    // A send that takes fewer bytes than the request answers OS_STS_FAIL, with no last error set
    // for it.
    return static_cast<size_t>(sizetSent) == a_sizetRequest ? OS_STS_SUCCESS : OS_STS_FAIL;
}

EOSSTS OsPlatIcmpReceive(OsPlatIcmp *a_posplaticmp, void *a_pvMessage, size_t a_sizetMessage,
                         size_t *a_psizetMessage, uint32_t *a_pu32From)
{
    sockaddr_in sockaddrin = {};
    socklen_t socklen = sizeof(sockaddrin);
    ssize_t sizetReceived;
    do {
        sizetReceived = recvfrom(a_posplaticmp->lFd, a_pvMessage, a_sizetMessage, 0,
                                 reinterpret_cast<sockaddr *>(&sockaddrin), &socklen);
    } while (sizetReceived < 0 && errno == EINTR);
    if (sizetReceived < 0) {
        return errno == EAGAIN || errno == EWOULDBLOCK ? OS_STS_NOMORE : OsPlatStsFromErrno(errno);
    }
    size_t sizetMessage = static_cast<size_t>(sizetReceived);
    if (a_posplaticmp->blRaw) {
        auto *pu8 = static_cast<uint8_t *>(a_pvMessage);
        // A datagram without a sound IP header is handed out empty.
        size_t sizetHeader = IpHeaderLength(pu8, sizetMessage);
        sizetMessage = sizetHeader == 0 ? 0 : sizetMessage - sizetHeader;
        // memmove because source and destination overlap: the message is shifted to the start of
        // the caller's buffer, and with a header length of 0 nothing moves.
        memmove(pu8, pu8 + sizetHeader, sizetMessage);
    }
    *a_psizetMessage = sizetMessage;
    *a_pu32From = sockaddrin.sin_addr.s_addr;
    return OS_STS_SUCCESS;
}

void OsPlatIcmpClose(OsPlatIcmp *a_posplaticmp)
{
    if (a_posplaticmp->lFd >= 0) {
        close(a_posplaticmp->lFd);
    }
    // Closing twice does no harm: the descriptor is reset to -1 and a negative one never reaches
    // close.
    a_posplaticmp->lFd = -1;
}
