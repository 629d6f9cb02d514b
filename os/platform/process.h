// Other processes: opening one to watch for its end (a pidfd in place of a
// process handle) and asking whether one exists.
#pragma once

#include <cstdint>

#include "os_types.h"

// A pidfd of the process. A child that has ended but is not yet reaped can
// still be opened; a reaped or unknown id cannot.
EOSSTS OsPlatProcessOpen(uint64_t a_u64ProcessId, int *a_plFd);
void OsPlatProcessClose(int a_lFd);
// 0 once the process has ended, OS_STS_TIMEOUT before; negative waits without limit.
EOSSTS OsPlatProcessWaitEnd(int a_lFd, int64_t a_s64TimeoutMs);

// True while a process with that id exists, also one of another user.
bool OsPlatProcessExists(uint64_t a_u64ProcessId);
