// Named worker threads with a stop event. One object owns at most one thread
// at a time; its procedure gets the object, reads its user pointer with
// GetData and polls GetStopMode or waits with WaitForStop.
#pragma once

#include <cstdint>

#include "os_types.h"

// A kernel object handle of the platform layer (handle.h).
struct OsPlatHandle;

class COsThread;
class COsThreadImpl;

typedef uint32_t (*OsThreadProc)(COsThread *a_posthread);

enum EOSTHREADSTATE : int32_t {
    OS_THREADSTATE_RUNNING = 1,
    OS_THREADSTATE_IDLE = 3,
};

enum EOSTHREADSTOPMODE : int32_t {
    OS_THREADSTOPMODE_RUN = 1,
    OS_THREADSTOPMODE_STOP = 2,
};

class COsThread {
public:
    COsThread();
    ~COsThread();
    COsThread(const COsThread &) = delete;
    COsThread &operator=(const COsThread &) = delete;

    EOSSTS Start(const char *a_szName, OsThreadProc a_osthreadproc, void *a_pvData);
    // Never ends a thread by force: past the time-out it logs and goes on
    // waiting, as a thread killed inside a spin lock would stall every other.
    void Stop(uint8_t a_blIgnoreSelf, int32_t a_lTimeout);
    // A negative time-out is 999,999,999 ms.
    EOSSTS ThreadWait(int32_t a_lTimeout);
    // A negative time-out waits without limit; file and line are not used.
    EOSSTS WaitForStop(int32_t a_lTimeout, const char *a_szFile = nullptr, int a_lLine = 0);
    int32_t SetEvent(int32_t a_lSet);
    EOSSTS SetStopMode(int32_t a_lStopMode, uint8_t a_blSignal);
    int32_t GetStopMode();
    int32_t GetState();
    int32_t IsAlive();
    void *GetData();
    uint64_t GetThreadId();
    int32_t GetUserStatus();
    int32_t SetUserStatus(int32_t a_lUserStatus);
    // From the object's own thread: ends it (the procedure does not return).
    void Exit();
    uint64_t GetAffinity();
    EOSSTS SetAffinity(uint64_t a_u64Mask);

private:
    friend uint32_t OsThreadEntry(COsThread *a_posthread);
    COsThreadImpl *m_posthreadimpl;
};

// The entry wrapper every library thread runs through.
uint32_t OsThreadEntry(COsThread *a_posthread);

EOSSTS OsThreadSetAffinity(uint64_t a_u64Mask);
void OsThreadSetDefaultAffinity(uint64_t a_u64Mask);
uint64_t OsThreadGetThreadId();
bool OsThreadExists(uint64_t a_u64ThreadId);
// True while the thread or process of the handle has not ended.
bool OsThreadIsHandleActive(const OsPlatHandle *a_h);
