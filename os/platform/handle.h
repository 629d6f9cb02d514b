// Kernel object handles and the waits on them: one handle type for an
// unnamed event, a named event or mutex, a watched process and a thread, so
// that a wait can take any mix of them in one list, as a Windows wait does.
#pragma once

#include <cstddef>
#include <cstdint>

#include "os_types.h"
#include "thread.h"

enum EOSPLATHANDLE : uint32_t {
    OS_PLATHANDLE_EVENT = 1,   // unnamed event
    OS_PLATHANDLE_NAMED = 2,   // named event or mutex
    OS_PLATHANDLE_PROCESS = 3, // another process, signalled when it ends
    OS_PLATHANDLE_THREAD = 4,  // a thread of ours, signalled when it ends
};

struct OsPlatHandle;

EOSSTS OsPlatHandleCreateEvent(uint8_t a_blManualReset, uint8_t a_blInitialState, OsPlatHandle **a_ph);
// Named objects: see namedobject.h; a_eosplatnamed is an EOSPLATNAMED.
EOSSTS OsPlatHandleCreateNamed(uint32_t a_eosplatnamed, const char *a_szName, uint8_t a_blManualReset,
                               uint8_t a_blInitialState, OsPlatHandle **a_ph, uint8_t *a_pblExisted);
EOSSTS OsPlatHandleOpenNamed(uint32_t a_eosplatnamed, const char *a_szName, OsPlatHandle **a_ph);
EOSSTS OsPlatHandleOpenProcess(uint64_t a_u64ProcessId, OsPlatHandle **a_ph);
EOSSTS OsPlatHandleCreateThread(OsPlatThreadProc a_pfnProc, void *a_pvArg, OsPlatHandle **a_ph);

// Closing a thread handle joins the thread: call it only once the thread
// has ended or is about to, and never from the thread itself.
void OsPlatHandleClose(OsPlatHandle *a_h);
uint32_t OsPlatHandleGetKind(const OsPlatHandle *a_h);
// The thread of a thread handle, null for other kinds.
OsPlatThread *OsPlatHandleGetThread(const OsPlatHandle *a_h);
// A descriptor to poll for POLLIN (unnamed events, processes), else -1.
int OsPlatHandleGetFd(const OsPlatHandle *a_h);

EOSSTS OsPlatHandleSetEvent(OsPlatHandle *a_h);
EOSSTS OsPlatHandleResetEvent(OsPlatHandle *a_h);
EOSSTS OsPlatHandleReleaseMutex(OsPlatHandle *a_h);

// Waits for the handle: an event is signalled (an auto-reset one consumed),
// a mutex taken, a process or thread ended. 0 signalled, OS_STS_PROCESSDIED
// a mutex taken from a holder that died (now ours), OS_STS_TIMEOUT,
// OS_STS_FAIL. A negative time-out waits without limit.
EOSSTS OsPlatHandleWait(OsPlatHandle *a_h, int64_t a_s64TimeoutMs);
// The same for the first of several handles in list order; *a_psizetIndex
// names the one that ended the wait. At most OS_PLAT_WAITFD_HANDLES handles.
EOSSTS OsPlatHandleWaitAny(OsPlatHandle *const *a_ah, size_t a_sizetCount, int64_t a_s64TimeoutMs,
                           size_t *a_psizetIndex);
// Polls a descriptor for a_sEvents together with the handles, as one wait:
// *a_psizetIndex 0 is the descriptor (its revents in *a_psRevents), i + 1
// the handle a_ah[i]. A handle that wakes the wait is taken with a zero
// wait, so an auto-reset event is consumed as a Windows wait consumes it.
// A descriptor of -1 is left out. At most OS_PLAT_WAITFD_HANDLES handles.
// Results as OsPlatHandleWaitAny.
constexpr size_t OS_PLAT_WAITFD_HANDLES = 16;
EOSSTS OsPlatHandleWaitFd(int a_lFd, short a_sEvents, OsPlatHandle *const *a_ah, size_t a_sizetCount,
                          int64_t a_s64TimeoutMs, size_t *a_psizetIndex, short *a_psRevents);
// True while a thread or process has not ended.
bool OsPlatHandleIsActive(const OsPlatHandle *a_h);
