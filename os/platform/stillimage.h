// Still-image USB devices as the system expects to see them: the change
// notification that wakes the USB watcher.
#pragma once

#include <cstdint>

#include "os_types.h"

struct OsPlatEvent;
struct OsPlatStillImageWatch;

// Arrivals and removals of USB devices, from a udev monitor: the daemon's
// events where one runs (its rules have set the permissions by then), the
// kernel's otherwise. With a_peventFake the watch is fed by that event
// instead, for tests. The watch sees nothing until armed.
EOSSTS OsPlatStillImageWatchCreate(OsPlatEvent *a_peventFake, OsPlatStillImageWatch **a_ppwatch);
// Harmless with null.
void OsPlatStillImageWatchClose(OsPlatStillImageWatch *a_pwatch);
// The first call starts receiving; later ones drop what is pending, so that
// a burst of events gives one wake-up.
EOSSTS OsPlatStillImageWatchArm(OsPlatStillImageWatch *a_pwatch);
// 0 something changed; OS_STS_CANCELLED the cancel event is set (it wins,
// and stays set); OS_STS_TIMEOUT; another status on a failed wait. A
// negative time-out waits without limit.
EOSSTS OsPlatStillImageWatchWait(OsPlatStillImageWatch *a_pwatch, OsPlatEvent *a_peventCancel,
                                 int64_t a_s64TimeoutMs);
