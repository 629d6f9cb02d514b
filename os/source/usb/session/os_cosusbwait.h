// The one pause of device sessions: retry delays, lock intervals and the
// waits for a device that is not ready all pass here, so that a cancel or a
// stop ends them at once and tests can put a recorder in its place that
// moves the test clock instead of sleeping.
#pragma once

#include <cstdint>

class COsThread;
struct OsPlatHandle;

// Waits a_lMilliseconds (0 or less: not at all), or until the handle is
// set or the thread is asked to stop (either may be null); true when the
// time ran out, false when the handle or the stop woke it. An auto-reset
// handle that wakes the wait is consumed.
using PFNOSUSBWAIT = bool (*)(int32_t a_lMilliseconds, OsPlatHandle *a_hWake, COsThread *a_posthread);

bool OsUsbWait(int32_t a_lMilliseconds, OsPlatHandle *a_hWake = nullptr, COsThread *a_posthread = nullptr);
// Null restores the real wait.
void OsUsbSetWait(PFNOSUSBWAIT a_pfnWait);
