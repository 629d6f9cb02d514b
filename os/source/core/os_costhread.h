// Named worker threads with a stop event. One object owns at most one thread
// at a time; its procedure gets the object, reads its user pointer with
// GetData and polls GetStopMode or waits with WaitForStop.
//
// An object can also own one child process (Spawn), whose output it hands
// out line by line; beside it the process queries: find processes by name,
// a process's start time, the integrity level.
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

// Bits of Spawn's flags; others have no effect. A window, a console and a
// desktop do not exist here: NEWCONSOLE, NODESKTOP and SHOWNORMAL only show
// in the debug lines, and NOQUOTES changes nothing, since every argument
// reaches the child as one element.
enum EOSSPAWNFLAGS : int32_t {
    OS_SPAWNFLAGS_NOWINDOW = 0x0001,
    OS_SPAWNFLAGS_NEWCONSOLE = 0x0004,
    OS_SPAWNFLAGS_NODESKTOP = 0x0010,
    OS_SPAWNFLAGS_NOQUOTES = 0x0040,
    OS_SPAWNFLAGS_VERIFYSTART = 0x0080,
    OS_SPAWNFLAGS_FROMSERVICE = 0x0100,
    OS_SPAWNFLAGS_NORETRY = 0x0200,
    OS_SPAWNFLAGS_STDIO = 0x0400,
    OS_SPAWNFLAGS_XPSERVICE = 0x0800,
    OS_SPAWNFLAGS_DETACHED = 0x1000,
    OS_SPAWNFLAGS_SHOWNORMAL = 0x2000,
};

// SpawnKill's answer when the child outlived the wait.
constexpr uint32_t OS_THREAD_SPAWNKILL_TIMEOUT = 258;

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

    // Starts a_szProgram (a backslash read as '/') in its own folder (the parent's
    // for a bare name, which is looked up in PATH). a_szArg0 is only tested
    // for null; the further arguments end with a null (at most 31 count) and
    // reach the child up to the first empty one. 0 started, 1 failure.
    EOSSTS Spawn(int32_t a_lSpawnFlags, const char *a_szProgram, const char *a_szArg0, ...);
    // The same for a full program path that only root or this user can have
    // put in place, folders, links and a script's interpreter included,
    // started from the file so checked in the folder the check reached, ".."
    // as the kernel resolves it (OsPlatSpawnStartTrusted); a_apszArg ends
    // with a null. 0 started, 1 failure, also for a refused program and,
    // logged as such, without /proc.
    EOSSTS SpawnTrusted(int32_t a_lSpawnFlags, const char *a_szProgram, const char *const *a_apszArg);
    // The next whole line of the child's output or errors (output first),
    // with its line feed and a terminator. 0; OS_STS_TIMEOUT; OS_STS_CANCELLED
    // after SpawnInterrupt; OS_STS_PROCESSDIED once the child has ended and
    // no whole line is left; 1 otherwise. A negative time-out waits without limit.
    EOSSTS SpawnRead(char *a_szBuffer, uint32_t a_u32Size, uint32_t *a_pu32Length, int32_t a_lTimeout);
    // What one read of either stream delivered, without line splitting.
    EOSSTS SpawnReadRaw(char *a_pchBuffer, uint32_t a_u32Size, uint32_t *a_pu32Read, int32_t a_lTimeout);
    // Ends the pending or next read with OS_STS_CANCELLED, and every later
    // one until the next Spawn.
    void SpawnInterrupt();
    // Kills the child and forgets it: 0 when there was none or it ended
    // within the time-out, else OS_THREAD_SPAWNKILL_TIMEOUT. No exit code is
    // recorded.
    uint32_t SpawnKill(int32_t a_lTimeout);
    // 0 once the child has ended (its exit code recorded) or when there is
    // none; OS_STS_TIMEOUT; 1 without block.
    EOSSTS SpawnWait(int32_t a_lTimeout);
    // The running child's handle, valid until the next Spawn or the
    // object's end; null when there is none or it has ended.
    OsPlatHandle *SpawnGetProcess();
    bool SpawnIsRunning();
    // 128 plus the signal for a child a signal ended.
    uint32_t SpawnGetExitCode();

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

uint64_t OsThreadGetProcessId();
// Running processes of one of up to 4 program names joined by '|' (of each
// only its file name counts, without case); a names text holding a folder
// must also be the program's absolute path; with a user name, only that
// user's processes count. The service flag looks the name up as a program,
// for one id. 0 with up to a_u32Count ids stored (the array may be null),
// 1 when none runs.
EOSSTS OsThreadFindProcess(const char *a_szNames, uint8_t a_blService, uint64_t *a_pu64Ids, uint32_t a_u32Count,
                           const char *a_szUser);
// 4 medium, 6 high (run as root); no protected mode exists here.
int32_t OsThreadGetIntegrityLevel();
// Seconds since 1970 (UTC) at the process's start (0: this process); 0 when
// it cannot be read. The second argument is not used.
int64_t OsThreadGetProcessStartTime(uint64_t a_u64ProcessId, int32_t a_lUnused = 0);
// No 32-bit process runs on a 64-bit system here: false.
bool OsThreadIsWow64();
// Suspending the machine is not offered here: a line and 1.
EOSSTS OsThreadSuspend(uint8_t a_blHibernate, uint32_t a_u32Delay);
// Reaps children whose objects went away; forgets the cached answers.
// Harmless twice.
void OsThreadTerminateStatic();
