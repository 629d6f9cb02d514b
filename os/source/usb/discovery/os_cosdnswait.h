// The one wait of network discovery: retry delays, the new-adapter delay,
// query pauses and back-off sleeps all pass here, so that a stop or a
// cancel ends them at once and tests can put a recorder in its place that
// moves the test clock instead of sleeping.
#pragma once

#include <cstdint>

class COsThread;
struct OsPlatEvent;

// Waits a_lMilliseconds (0 or less: not at all) or until the event is set
// (null: no event); true when the time ran out, false when the event woke it.
using PFNOSDNSWAIT = bool (*)(int32_t a_lMilliseconds, OsPlatEvent *a_peventWake);

bool OsDnsWait(int32_t a_lMilliseconds, OsPlatEvent *a_peventWake);
// The same on the thread's stop event: true when the time ran out, false
// when a stop woke it.
bool OsDnsWaitStop(int32_t a_lMilliseconds, COsThread *a_posthread);
// Null restores the real wait.
void OsDnsSetWait(PFNOSDNSWAIT a_pfnWait);
