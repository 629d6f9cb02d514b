// Unnamed events, which stay inside the process: an eventfd, so that callers
// can poll one together with sockets. A manual-reset event stays readable
// until it is reset; an auto-reset event is consumed by the waiter it wakes.
#pragma once

#include <cstdint>

#include "os_types.h"

struct OsPlatEvent;

EOSSTS OsPlatEventCreate(uint8_t a_blManualReset, uint8_t a_blInitialState, OsPlatEvent **a_ppevent);
void OsPlatEventClose(OsPlatEvent *a_pevent);
EOSSTS OsPlatEventSet(OsPlatEvent *a_pevent);
EOSSTS OsPlatEventReset(OsPlatEvent *a_pevent);
// 0 signalled, OS_STS_TIMEOUT, OS_STS_FAIL; a negative time-out waits without limit.
EOSSTS OsPlatEventWait(OsPlatEvent *a_pevent, int64_t a_s64TimeoutMs);
// The descriptor to poll for POLLIN; -1 without an event.
int OsPlatEventGetFd(const OsPlatEvent *a_pevent);
