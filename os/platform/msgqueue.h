// Stand-in for GetMessage, PostThreadMessage and PostQuitMessage: one
// message queue per thread, addressed by the thread's kernel id. A thread
// makes its queue before others may post to it. The queue's lock also
// publishes whatever the poster wrote before posting to the thread that
// takes the message. There are no windows, so nothing is translated or
// dispatched.
#pragma once

#include <cstdint>

#include "os_types.h"

constexpr uint32_t OS_PLAT_WM_QUIT = 0x0012;

struct OsPlatMsg {
    uint32_t u32Message;
    uint64_t u64WParam;
    int64_t s64LParam;
};

// Makes the calling thread's queue; 0 also when it exists already.
EOSSTS OsPlatMsgQueueCreate();
// Drops the calling thread's queue and whatever it still holds.
void OsPlatMsgQueueDestroy();

// Appends a message to the thread's queue: 0, or OS_STS_NOTFOUND when that
// thread has no queue.
EOSSTS OsPlatPostThreadMessage(uint64_t a_u64ThreadId, uint32_t a_u32Message, uint64_t a_u64WParam,
                               int64_t a_s64LParam);
// Posts OS_PLAT_WM_QUIT with the exit code to the calling thread.
EOSSTS OsPlatPostQuitMessage(int32_t a_lExitCode);

// Waits for the next message of the calling thread's queue: 1 for a
// message, 0 for a quit (the message still filled in), -1 when the thread
// has no queue.
int32_t OsPlatGetMessage(OsPlatMsg *a_posplatmsg);

// From now on the first SIGINT or SIGTERM posts a quit to the calling
// thread's queue (the handler only wakes the queue; GetMessage turns that
// into the quit); a second one has its default effect.
EOSSTS OsPlatMsgQueueQuitOnSignals();
// Puts the previous handlers back.
void OsPlatMsgQueueQuitOnSignalsEnd();
