// ICMP echo: whether a host answers.
#pragma once

#include <cstddef>
#include <cstdint>

#include "os_types.h"

// a_lTries requests, each followed by up to a_lWait ms of waiting for its
// reply: OS_STS_SUCCESS when one came, OS_STS_TIMEOUT when none did,
// OS_STS_FAIL when no ping could be made (also a host without an IPv4
// address).
EOSSTS OsSocketPing(const char *a_szHost, int32_t a_lTries, int32_t a_lWait);

// True when the ICMP message is the echo reply to our request of this
// sequence number; with a_blCheckId also of this identifier (a raw socket
// sees every reply, a datagram socket only its own).
bool OsSocketPingIsReply(const uint8_t *a_pu8Message, size_t a_sizetMessage, uint16_t a_u16Sequence,
                         uint16_t a_u16Identifier, bool a_blCheckId);
