/*
 * Checks whether an IPv4 host answers ICMP echo requests. OsSocketPing resolves the host, opens
 * and configures an OsPlatIcmp socket and hands it to PingRun, which sends up to a_lTries requests
 * one after another. Each request takes the next value of a process-wide atomic sequence counter
 * and is built by PingFill. PingAwait then polls the socket until a datagram from the destination
 * passes OsSocketPingIsReply or the wait runs out. Once opened, the socket is closed whether or
 * not the TTL could be set.
 */
#include "os_cossocketping.h"

#include <atomic>
#include <cstring>
#include <netinet/in.h>
#include <unistd.h>

#include "icmp.h"
#include "os_coslog.h"
#include "os_cosmemutil.h"
#include "os_cossocket.h"
#include "os_cosstring.h"
#include "os_cossync.h"
#include "thread.h"

namespace {

// An 8-byte ICMP echo header plus a 4-byte counter and 20 fill bytes; the static_assert below
// holds the struct to this size.
constexpr size_t OS_PING_REQUEST = 32;
constexpr size_t OS_PING_RECEIVE = 1044;
// Poll step in ms, so the real wait is a_lWait rounded up to a multiple of it: a_lWait 250 runs
// rounds at lElapsed 0, 100 and 200, about 300 ms in all.
constexpr int32_t OS_PING_POLL = 100;
constexpr int OS_PING_TTL = 255;
constexpr uint8_t OS_PING_ECHOREQUEST = 8;
constexpr uint8_t OS_PING_ECHOREPLY = 0;

// Field order follows the ICMP echo header (type, code, checksum, identifier, sequence), so the
// struct is sent as it stands.
struct PingRequest {
    uint8_t u8Type;
    uint8_t u8Code;
    uint16_t u16Checksum;
    uint16_t u16Identifier;
    uint16_t u16Sequence;
    uint32_t u32Counter;
    uint32_t au32Fill[5];
};
static_assert(sizeof(PingRequest) == OS_PING_REQUEST, "an echo request is 32 bytes");

// Shared by every thread that pings, so concurrent pings never share a sequence number; it wraps
// after 65535.
std::atomic<uint16_t> s_u16Sequence{0};

// Zeroing first matters: the checksum is summed over the whole request, its own field included,
// which must read as zero while the sum is taken.
void PingFill(PingRequest *a_pingrequest, uint16_t a_u16Sequence)
{
    *a_pingrequest = {};
    a_pingrequest->u8Type = OS_PING_ECHOREQUEST;
    // Only the low 16 bits of the pid fit; PingAwait truncates the same way, so the values it
    // compares agree.
    a_pingrequest->u16Identifier = static_cast<uint16_t>(getpid());
    a_pingrequest->u16Sequence = a_u16Sequence;
    // Only the low 32 bits of the performance counter are kept; they make each payload differ.
    a_pingrequest->u32Counter = static_cast<uint32_t>(OsSyncPerformanceCounter());
    for (uint32_t &u32 : a_pingrequest->au32Fill) {
        u32 = 0xDEADBEEF;
    }
    // The sum reads little-endian words: store it so, computed last.
    uint16_t u16Sum = OsMemChecksum(a_pingrequest, sizeof(*a_pingrequest));
    auto *pu8Sum = reinterpret_cast<uint8_t *>(&a_pingrequest->u16Checksum);
    pu8Sum[0] = static_cast<uint8_t>(u16Sum);
    pu8Sum[1] = static_cast<uint8_t>(u16Sum >> 8);
}

// Waits out one request: every datagram that arrives is examined, and
// only our reply from the destination ends the wait.
bool PingAwait(OsPlatIcmp *a_posplaticmp, uint32_t a_u32Destination, uint16_t a_u16Sequence, int32_t a_lWait,
               uint8_t *a_pu8Receive)
{
    // The reply echoes the identifier bytes as sent, so the same truncated pid is compared.
    uint16_t u16Identifier = static_cast<uint16_t>(getpid());
    for (int32_t lElapsed = 0; lElapsed < a_lWait; lElapsed += OS_PING_POLL) {
        size_t sizetMessage = 0;
        uint32_t u32From = 0;
        // Every queued datagram is read before sleeping, so replies to other pings or stale
        // replies cannot hold back ours; any non-success status ends the drain.
        while (OsPlatIcmpReceive(a_posplaticmp, a_pu8Receive, OS_PING_RECEIVE, &sizetMessage, &u32From) ==
               OS_STS_SUCCESS) {
            // A reply with the right sequence from another address is skipped. A raw socket also
            // checks the identifier, because it sees other processes' replies.
            if (u32From == a_u32Destination &&
                OsSocketPingIsReply(a_pu8Receive, sizetMessage, a_u16Sequence, u16Identifier, a_posplaticmp->blRaw)) {
                return true;
            }
        }
        OsPlatSleep(OS_PING_POLL);
    }
    return false;
}

EOSSTS PingRun(OsPlatIcmp *a_posplaticmp, const char *a_szHost, uint32_t a_u32Destination, int32_t a_lTries,
               int32_t a_lWait)
{
    // One receive buffer serves every try; PingAwait overwrites it each time.
    uint8_t au8Receive[OS_PING_RECEIVE];
    for (int32_t lTry = 0; lTry < a_lTries; ++lTry) {
        // fetch_add returns the old value, so the first sequence sent is 1; when the counter holds
        // 65535 the sum 65536 casts to 0.
        uint16_t u16Sequence = static_cast<uint16_t>(s_u16Sequence.fetch_add(1) + 1);
        PingRequest pingrequest;
        PingFill(&pingrequest, u16Sequence);
        // A failed send ends all remaining tries with OS_STS_FAIL, not OS_STS_TIMEOUT.
        if (OsPlatIcmpSend(a_posplaticmp, &pingrequest, sizeof(pingrequest), a_u32Destination) != OS_STS_SUCCESS) {
            OS_LOG(OS_LOGLEVEL_ERROR, "sendto failed...");
            return OS_STS_FAIL;
        }
        if (PingAwait(a_posplaticmp, a_u32Destination, u16Sequence, a_lWait, au8Receive)) {
            return OS_STS_SUCCESS;
        }
    }
    OS_LOG(OS_LOGLEVEL_ERROR, "ping failed: <%s>", a_szHost);
    return OS_STS_TIMEOUT;
}

} // namespace

bool OsSocketPingIsReply(const uint8_t *a_pu8Message, size_t a_sizetMessage, uint16_t a_u16Sequence,
                         uint16_t a_u16Identifier, bool a_blCheckId)
{
    // At least the 8-byte ICMP header must be present before offsets 4 and 6 are read. Only the
    // type is checked, not the code.
    if (a_sizetMessage < 8 || a_pu8Message[0] != OS_PING_ECHOREPLY) {
        return false;
    }
    uint16_t u16Identifier;
    uint16_t u16Sequence;
    // memcpy avoids unaligned reads. The fields stay in the byte order in which PingFill stored
    // them, so they compare directly with host values.
    memcpy(&u16Identifier, a_pu8Message + 4, sizeof(u16Identifier));
    memcpy(&u16Sequence, a_pu8Message + 6, sizeof(u16Sequence));
    return u16Sequence == a_u16Sequence && (!a_blCheckId || u16Identifier == a_u16Identifier);
}

EOSSTS OsSocketPing(const char *a_szHost, int32_t a_lTries, int32_t a_lWait)
{
    if (!OsSocketInitializeStatic()) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "OsSocketInitializeStatic failed...");
        return OS_STS_FAIL;
    }
    // The host is copied into a 256-byte buffer; any nonzero SStrCpy result is treated like a host
    // that cannot be resolved.
    char szHost[256] = {};
    uint32_t u32Destination = 0;
    if (a_szHost == nullptr || SStrCpy(szHost, sizeof(szHost), a_szHost) != 0 ||
        !OsSocketResolveHost(szHost, sizeof(szHost), &u32Destination)) {
        OS_LOG(OS_LOGLEVEL_ERROR, "getaddrinfo failed...<%s>", a_szHost != nullptr ? a_szHost : "(null)");
        return OS_STS_FAIL;
    }
    // A descriptor of -1 marks the socket as not yet open.
    OsPlatIcmp osplaticmp = {-1, false};
    if (OsPlatIcmpOpen(&osplaticmp) != OS_STS_SUCCESS) {
        OS_LOG(OS_LOGLEVEL_ERROR, "socket failed...");
        return OS_STS_FAIL;
    }
    // Starts as failure, so a TTL that cannot be set still returns OS_STS_FAIL and falls through
    // to the close.
    EOSSTS eossts = OS_STS_FAIL;
    if (OsPlatIcmpSetTtl(&osplaticmp, OS_PING_TTL) != OS_STS_SUCCESS) {
        OS_LOG(OS_LOGLEVEL_ERROR, "setsockopt failed...");
    } else {
        eossts = PingRun(&osplaticmp, a_szHost, u32Destination, a_lTries, a_lWait);
    }
    OsPlatIcmpClose(&osplaticmp);
    return eossts;
}
