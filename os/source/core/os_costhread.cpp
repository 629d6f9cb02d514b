/*
 * Runs a caller's procedure on a platform thread owned by a COsThread, whose state lives in a
 * separate impl block so it can outlive a thread that deletes its own object. Start creates a
 * manual-reset stop event, launches the entry wrapper and polls until the wrapper reports running.
 * Stop, ThreadWait and the destructor signal the event, poll until the wrapper's end marker fires,
 * then close the handles. Each stop, and each release in Start, holds the impl's spin word, so
 * only one caller tears the thread down at a time. The procedure leaves by returning, by Exit or
 * by a stop from itself; the last two go through a private exception caught in RunProcedure.
 */
#include "os_costhread.h"

#include <atomic>
#include <cxxabi.h>
#include <new>

#include "handle.h"
#include "lasterror.h"
#include "os_coslog.h"
#include "os_cossync.h"
#include "os_cosstring.h"
#include "os_costhreadimpl.h"
#include "os_costime.h"
#include "thread.h"
#include "threadinfo.h"

namespace {

// Step of every polling loop here; with the 5,000 ms handshake, Start checks at most 500 times.
constexpr int64_t kPollMs = 10;
constexpr int64_t kHandshakeMs = 5000;
// WaitForEnd never gives up, so these two time-outs only decide when a stuck thread is logged.
// This one is used after a failed start and by ThreadWait; the other is used by the destructor.
constexpr int32_t kFailureStopMs = 70000;
constexpr int32_t kDestructorStopMs = 30000;
// Limit used by ThreadWait for a negative time-out: 999,999,999 ms is about 11.6 days.
constexpr int64_t kThreadWaitForeverMs = 999999999;

// Read by the entry wrapper of every thread started later.
std::atomic<uint64_t> s_u64ProcessAffinity{0};

// Ends a library thread: thrown by Exit and by a stop from the thread itself,
// caught by the entry wrapper. A catch-all on the way must rethrow it.
struct COsThreadExit {};

// Adapts the platform thread signature; the argument is the COsThread that Start passed as this.
uint32_t ThreadStart(void *a_pvArg)
{
    return OsThreadEntry(static_cast<COsThread *>(a_pvArg));
}

// Writes day-hour:minute:second.millisecond, then the name, so day 7 at 09:05:03.042 with "rx"
// gives "07-09:05:03.042-rx"; a null name becomes "(noname)". The microseconds are fetched but not
// used.
void BuildName(const char *a_szName, char *a_szOut, size_t a_sizetOut)
{
    OsTimeRecord ostimerecord{};
    uint64_t u64Microseconds = 0;
    OsTimeLocal(&ostimerecord, 0, &u64Microseconds);
    SStrPrintf(a_szOut, a_sizetOut, "%02d-%02d:%02d:%02d.%03d-%s", ostimerecord.u16Day, ostimerecord.u16Hour,
               ostimerecord.u16Minute, ostimerecord.u16Second, ostimerecord.u16Milliseconds,
               a_szName != nullptr ? a_szName : "(noname)");
}

// Linux has no ideal processor, so only the affinity itself is applied.
EOSSTS ApplyAffinity(uint64_t a_u64ThreadId, uint64_t a_u64Given, uint64_t a_u64Mask)
{
    // Logs the mask the caller gave, not the one applied, so a given mask of 0 logs 0 even when
    // the process mask was used.
    if (OsPlatAffinitySet(a_u64ThreadId, a_u64Mask) != OS_STS_SUCCESS) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "SetThreadAffinityMask failed...%d", static_cast<int>(a_u64Given));
        return OS_STS_FAIL;
    }
    // Yields once after a successful change, before reporting success.
    OsSleep(0);
    return OS_STS_SUCCESS;
}

// A process mask of 0 falls back to the system mask.
uint64_t ProcessOrSystemAffinity()
{
    uint64_t u64Mask = OsPlatAffinityProcess();
    return u64Mask != 0 ? u64Mask : OsPlatAffinitySystem();
}

} // namespace

bool COsThreadImpl::IsSelf() const
{
    // False before the entry wrapper stores its id and after ResetFields clears it, so a thread
    // whose fields were reset no longer counts as the object's own.
    return m_u64ThreadId.load() == OsPlatGetCurrentThreadId();
}

// Ends with the thread: a thread ended by force could hold a spin word and
// stall every other thread, so past the time-out this only logs.
void COsThreadImpl::WaitForEnd(int32_t a_lTimeout)
{
    // Setting the stop mode first means a wrapper that has not yet reached its check skips the
    // procedure; the event wakes a procedure already blocked in WaitForStop.
    m_lStopMode = OS_THREADSTOPMODE_STOP;
    OsPlatHandleSetEvent(m_hEvent);
    bool blLogged = false;
    // Polls every 10 ms until the end marker sets m_blEnded. The time-out only triggers one log
    // line: a 30,000 ms time-out logs after about 3,000 polls, and the loop keeps going.
    for (int64_t s64Waited = 0; m_blEnded.load() == 0; s64Waited += kPollMs) {
        if (!blLogged && s64Waited >= a_lTimeout) {
            OS_LOG(OS_LOGLEVEL_ERROR,
                   "thr>>> something is wrong, a thread we asked to stop isn't terminating, so we're terminating "
                   "it...<%s>",
                   m_szName);
            blLogged = true;
        }
        OsSleep(static_cast<int32_t>(kPollMs));
        // The procedure resets the event in WaitForStop; make sure it sees the stop.
        OsPlatHandleSetEvent(m_hEvent);
    }
}

void COsThreadImpl::ResetFields()
{
    // Closes the stop event, so WaitForStop fails until the next Start makes a new one. The thread
    // handle is left alone, which lets a self-stop keep it for a later join.
    OsPlatHandleClose(m_hEvent);
    m_hEvent = nullptr;
    m_pvData = nullptr;
    m_u64ThreadId = 0;
    m_szName[0] = '\0';
    m_blRunning = 0;
    m_lStopMode = OS_THREADSTOPMODE_RUN;
    m_lState = OS_THREADSTATE_IDLE;
}

// Joins the thread, which has ended or is about to.
void COsThreadImpl::Release()
{
    // The exchange takes the handle exactly once, so a second Release finds null instead of the
    // same handle.
    OsPlatHandleClose(m_hThread.exchange(nullptr));
    ResetFields();
}

uint32_t COsThreadImpl::RunProcedure(COsThread *a_posthread)
{
    // Turns every way out of the procedure into an exit code: COsThreadExit gives 0, and any other
    // exception is logged, marks the state idle and gives 0.
    try {
        return m_osthreadproc(a_posthread);
    } catch (const COsThreadExit &) {
        return 0;
    } catch (abi::__forced_unwind &) {
        // The unwinding done by pthread_exit or cancellation must pass through; swallowing it in
        // the catch-all would abort the process.
        throw;
    } catch (...) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "thr>>> thread crash detected...");
        m_lState = OS_THREADSTATE_IDLE;
        return 0;
    }
}

// False when the caller is the object's own thread and is to leave it be.
// The owner holds the word for its whole stop, so the thread it waits for
// must not spin on it: that thread ends instead, as the stop asks.
bool COsThreadImpl::LockForStop(uint8_t a_blIgnoreSelf)
{
    // Only tries the word, so the owner's thread can be recognised between tries instead of
    // blocking on a word its own stopper holds.
    while (OsSyncSpinLockNoWait(&m_u32Lock) != OS_STS_SUCCESS) {
        if (IsSelf()) {
            if (a_blIgnoreSelf != 0) {
                return false;
            }
            // Unwinds to RunProcedure, which turns it into exit code 0 and lets the end marker
            // free the waiting stopper.
            throw COsThreadExit();
        }
        OsSleep(0);
    }
    return true;
}

// On failure, the nothrow new leaves m_posthreadimpl null, and each method then returns early with
// its default.
COsThread::COsThread() : m_posthreadimpl(new (std::nothrow) COsThreadImpl())
{
    if (m_posthreadimpl == nullptr) {
        return;
    }
    m_posthreadimpl->m_lState = OS_THREADSTATE_IDLE;
    m_posthreadimpl->m_lStopMode = OS_THREADSTOPMODE_RUN;
    m_posthreadimpl->m_osthreadspawn.Init();
    OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "mem>>> addr:%p  size:%7d  new %s", static_cast<void *>(m_posthreadimpl),
                 static_cast<int>(sizeof(COsThreadImpl)), "COsThreadImpl");
}

COsThread::~COsThread()
{
    if (m_posthreadimpl == nullptr) {
        return;
    }
    OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "mem>>> addr:%p delete-object", static_cast<void *>(m_posthreadimpl));
    // A thread that deletes its own object cannot wait for itself; its block
    // must outlive it, so it is left behind.
    if (m_posthreadimpl->IsSelf() && m_posthreadimpl->HasLiveThread()) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "thr>>> stop called from thread it's stopping (bad programmer)...<%s>",
               m_posthreadimpl->m_szName);
        return;
    }
    // Does not ignore a self-stop; a thread other than the object's own waits here for the end,
    // logging after 30 s.
    Stop(0, kDestructorStopMs);
    // Released only after Stop, once no thread still runs on the block.
    m_posthreadimpl->m_osthreadspawn.Release();
    delete m_posthreadimpl;
}

EOSSTS COsThread::Start(const char *a_szName, OsThreadProc a_osthreadproc, void *a_pvData)
{
    if (m_posthreadimpl == nullptr) {
        OS_LOG(OS_LOGLEVEL_ERROR, "m_posthreadimpl is null...");
        return OS_STS_FAIL;
    }
    COsThreadImpl *pimpl = m_posthreadimpl;
    char szName[OS_THREAD_NAMESIZE];
    // Built before the null-procedure check, so even that error log shows the stamped name.
    BuildName(a_szName, szName, sizeof(szName));
    if (a_osthreadproc == nullptr) {
        OS_LOG(OS_LOGLEVEL_ERROR, "thr>>> a_osthreadproc is NULL...<%s>", szName);
        return OS_STS_BADARG;
    }
    // A procedure that returned normally leaves the state at running until a Stop or ThreadWait
    // resets it, so it must be joined before a restart.
    if (GetState() != OS_THREADSTATE_IDLE) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "thr>>> you're already running this thread...<%s>", szName);
        return OS_STS_FAIL;
    }
    // A thread that ended itself through Exit still holds its handle.
    if (pimpl->m_hThread.load() != nullptr) {
        // The word keeps this release from racing a Stop on another thread.
        OsSyncSpinLock(&pimpl->m_u32Lock);
        pimpl->Release();
        OsSyncSpinUnlock(&pimpl->m_u32Lock);
    }
    OS_LOG_DEBUG(OS_LOGLEVEL_SESSION, "thr>>> starting <%s>", a_szName != nullptr ? a_szName : "(null)");
    SStrCpy(pimpl->m_szName, sizeof(pimpl->m_szName), szName);
    // Manual-reset, unsignalled and unnamed. WaitForStop resets it after each wake, and WaitForEnd
    // signals it again on every poll.
    pimpl->m_hEvent = OsSyncCreateEventW(nullptr, 1, 0, nullptr, __FILE__, __LINE__);
    if (pimpl->m_hEvent == nullptr) {
        OS_LOG(OS_LOGLEVEL_ERROR, "thr>>> createEvent failed...<%s>", szName);
        return OS_STS_FAIL;
    }
    pimpl->m_pvData = a_pvData;
    pimpl->m_lState = OS_THREADSTATE_RUNNING;
    pimpl->m_lStopMode = OS_THREADSTOPMODE_RUN;
    pimpl->m_osthreadproc = a_osthreadproc;
    // Cleared before the thread exists, so an end marker left from the previous run cannot end a
    // later wait.
    pimpl->m_blEnded = 0;
    pimpl->m_u32ExitCode = 0;
    OsPlatHandle *hThread = nullptr;
    // The wrapper receives this object, not the impl, and reaches the impl through it.
    if (OsPlatHandleCreateThread(ThreadStart, this, &hThread) != OS_STS_SUCCESS) {
        OS_LOG(OS_LOGLEVEL_ERROR, "thr>>> _beginthreadex failed...<%s>", szName);
        // ResetFields closes the new event and puts the state and stop mode back to idle and run.
        pimpl->ResetFields();
        return OS_STS_FAIL;
    }
    // Stored before polling, so a stop on another thread during the handshake finds a handle to
    // join.
    pimpl->m_hThread = hThread;
    for (int64_t s64Waited = 0; s64Waited < kHandshakeMs; s64Waited += kPollMs) {
        // The wrapper sets running only just before it calls the procedure, after it has stored
        // the thread id and applied any affinity.
        if (pimpl->m_blRunning.load() != 0) {
            // No small handle value exists here; the thread handle has no descriptor.
            OS_LOG_DEBUG(OS_LOGLEVEL_SESSION, "thr>>> id:%llu handle:%d name:<%s>",
                         static_cast<unsigned long long>(pimpl->m_u64ThreadId.load()), OsPlatHandleGetFd(hThread),
                         pimpl->m_szName);
            return OS_STS_SUCCESS;
        }
        // An idle state while running was never seen means the state was reset under the start, so
        // polling stops early.
        if (pimpl->m_lState.load() == OS_THREADSTATE_IDLE) {
            OS_LOG(OS_LOGLEVEL_ERROR, "thr>>> pthread_create halted while starting...");
            break;
        }
        OsSleep(static_cast<int32_t>(kPollMs));
    }
    // The idle case was already logged above, so this logs only a handshake that ran out its 5,000
    // ms.
    if (pimpl->m_lState.load() != OS_THREADSTATE_IDLE) {
        OS_LOG(OS_LOGLEVEL_ERROR, "thr>>> pthread_create failed...%d", static_cast<int>(kHandshakeMs));
    }
    // Abandon the start: the entry wrapper sees stop mode 2 and skips the
    // procedure, so nothing runs with the caller's pointer once this fails.
    OsSyncSpinLock(&pimpl->m_u32Lock);
    // Waits until the wrapper has ended, logging past 70 s, then closes both handles and resets
    // the fields.
    pimpl->WaitForEnd(kFailureStopMs);
    pimpl->Release();
    OsSyncSpinUnlock(&pimpl->m_u32Lock);
    return OS_STS_FAIL;
}

void COsThread::Stop(uint8_t a_blIgnoreSelf, int32_t a_lTimeout)
{
    if (m_posthreadimpl == nullptr) {
        return;
    }
    COsThreadImpl *pimpl = m_posthreadimpl;
    // Blocks until the word is free; the object's own thread gets false or an exit exception
    // instead.
    if (!pimpl->LockForStop(a_blIgnoreSelf)) {
        return;
    }
    // Nothing to stop: the thread was never started or was already released.
    if (pimpl->m_blRunning.load() == 0 && pimpl->m_hThread.load() == nullptr) {
        OsSyncSpinUnlock(&pimpl->m_u32Lock);
        return;
    }
    bool blSelf = pimpl->IsSelf();
    if (a_blIgnoreSelf != 0 && blSelf) {
        OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "thr>>> ignoring request to stop ourselves (this is okay)...<%s>",
                     pimpl->m_szName);
        OsSyncSpinUnlock(&pimpl->m_u32Lock);
        return;
    }
    // Once Release clears the handle, this makes the next Stop return at once.
    pimpl->m_blRunning = 0;
    OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "thr>>> stopping...<%s>", pimpl->m_szName);
    if (blSelf && pimpl->HasLiveThread()) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "thr>>> stop called from thread it's stopping (bad programmer)...<%s>",
               pimpl->m_szName);
        // The thread cannot join itself: its handle stays for a later stop,
        // start or destructor on another thread.
        pimpl->ResetFields();
        OsSyncSpinUnlock(&pimpl->m_u32Lock);
        throw COsThreadExit();
    }
    // Wait whatever the stop mode: a block freed under a running thread
    // would be used after it is gone.
    if (pimpl->HasLiveThread()) {
        // Joins only a live thread; for one that has already ended, Release just closes the
        // handle.
        pimpl->WaitForEnd(a_lTimeout);
    }
    pimpl->Release();
    OsSyncSpinUnlock(&pimpl->m_u32Lock);
}

EOSSTS COsThread::ThreadWait(int32_t a_lTimeout)
{
    if (m_posthreadimpl == nullptr) {
        OS_LOG(OS_LOGLEVEL_ERROR, "m_posthreadimpl is null...");
        return OS_STS_FAIL;
    }
    // With a time-out of 0, the first pass checks once and returns OS_STS_TIMEOUT without sleeping
    // if the thread is still going.
    int64_t s64Limit = a_lTimeout < 0 ? kThreadWaitForeverMs : a_lTimeout;
    for (int64_t s64Waited = 0;; s64Waited += kPollMs) {
        // Succeeds without a join when there is no handle or the state is idle, as after Exit,
        // whose handle Start releases later.
        if (m_posthreadimpl->m_hThread.load() == nullptr || GetState() == OS_THREADSTATE_IDLE) {
            return OS_STS_SUCCESS;
        }
        if (m_posthreadimpl->m_blEnded.load() != 0) {
            // The thread has ended: Stop joins it, closes the handles and resets the state to
            // idle.
            Stop(0, kFailureStopMs);
            return OS_STS_SUCCESS;
        }
        // The limit counts polls, not clock time, so the real wait runs longer by the time each
        // check takes.
        if (s64Waited >= s64Limit) {
            return OS_STS_TIMEOUT;
        }
        OsSleep(static_cast<int32_t>(kPollMs));
    }
}

EOSSTS COsThread::WaitForStop(int32_t a_lTimeout, const char *, int)
{
    if (m_posthreadimpl == nullptr) {
        OS_LOG(OS_LOGLEVEL_ERROR, "m_posthreadimpl is null...");
        return OS_STS_FAIL;
    }
    if (m_posthreadimpl->m_hEvent == nullptr) {
        OS_LOG(OS_LOGLEVEL_ERROR, "thr>>> pod.m_hEvent is NULL...");
        return OS_STS_FAIL;
    }
    // Called by the procedure, which sleeps here until a stop or SetEvent signals the event.
    EOSSTS eossts = OsPlatHandleWait(m_posthreadimpl->m_hEvent, a_lTimeout);
    switch (eossts) {
    case OS_STS_SUCCESS:
        // The event is manual-reset, so it is cleared here and each wake consumes the signal; this
        // is why WaitForEnd signals it again on every poll.
        OsPlatHandleResetEvent(m_posthreadimpl->m_hEvent);
        return OS_STS_SUCCESS;
    case OS_STS_TIMEOUT:
        return OS_STS_TIMEOUT;
    default:
        OS_LOG(OS_LOGLEVEL_ERROR, "thr>>> unexpected status, assuming the thread is dead...%d <%s>",
               static_cast<int>(eossts), m_posthreadimpl->m_szName);
        return OS_STS_FAIL;
    }
}

int32_t COsThread::SetEvent(int32_t a_lSet)
{
    if (m_posthreadimpl == nullptr) {
        OS_LOG(OS_LOGLEVEL_ERROR, "m_posthreadimpl is null...");
        return 0;
    }
    OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "thr>>> setevent %d <%s>", a_lSet, m_posthreadimpl->m_szName);
    OsPlatHandle *hEvent = m_posthreadimpl->m_hEvent;
    if (hEvent == nullptr) {
        return 0;
    }
    // Any nonzero a_lSet signals and zero resets; the result is 1 only when the platform call
    // succeeds.
    EOSSTS eossts = a_lSet != 0 ? OsPlatHandleSetEvent(hEvent) : OsPlatHandleResetEvent(hEvent);
    return eossts == OS_STS_SUCCESS ? 1 : 0;
}

EOSSTS COsThread::SetStopMode(int32_t a_lStopMode, uint8_t a_blSignal)
{
    if (m_posthreadimpl == nullptr) {
        OS_LOG(OS_LOGLEVEL_ERROR, "m_posthreadimpl is null...");
        return OS_STS_FAIL;
    }
    // A signalled request needs a started thread, and the first signalled mode other than run
    // wins; a second one gets OS_STS_BUSY. Unsignalled calls set the mode regardless.
    if (a_blSignal != 0 && GetState() == OS_THREADSTATE_IDLE) {
        return OS_STS_FAIL;
    }
    if (a_blSignal != 0 && m_posthreadimpl->m_lStopMode.load() != OS_THREADSTOPMODE_RUN) {
        return OS_STS_BUSY;
    }
    m_posthreadimpl->m_lStopMode = a_lStopMode;
    if (a_blSignal != 0) {
        // Wakes a procedure blocked in WaitForStop so it reads the new mode.
        SetEvent(1);
    }
    return OS_STS_SUCCESS;
}

int32_t COsThread::GetStopMode()
{
    if (m_posthreadimpl == nullptr) {
        OS_LOG(OS_LOGLEVEL_ERROR, "m_posthreadimpl is null...");
        return OS_THREADSTOPMODE_RUN;
    }
    return m_posthreadimpl->m_lStopMode.load();
}

int32_t COsThread::GetState()
{
    if (m_posthreadimpl == nullptr) {
        OS_LOG(OS_LOGLEVEL_ERROR, "m_posthreadimpl is null...");
        return OS_THREADSTATE_IDLE;
    }
    int32_t lState = m_posthreadimpl->m_lState.load();
    // A stored zero reads as idle.
    return lState == 0 ? OS_THREADSTATE_IDLE : lState;
}

int32_t COsThread::IsAlive()
{
    if (m_posthreadimpl == nullptr) {
        OS_LOG(OS_LOGLEVEL_ERROR, "m_posthreadimpl is null...");
        return 1;
    }
    // Returns 2 for a live thread and 1 otherwise, including when the impl is missing.
    return m_posthreadimpl->HasLiveThread() ? 2 : 1;
}

void *COsThread::GetData()
{
    if (m_posthreadimpl == nullptr) {
        OS_LOG(OS_LOGLEVEL_ERROR, "m_posthreadimpl is null...");
        return nullptr;
    }
    return m_posthreadimpl->m_pvData;
}

uint64_t COsThread::GetThreadId()
{
    if (m_posthreadimpl == nullptr) {
        OS_LOG(OS_LOGLEVEL_ERROR, "m_posthreadimpl is null...");
        return 0;
    }
    return m_posthreadimpl->m_u64ThreadId.load();
}

int32_t COsThread::GetUserStatus()
{
    if (m_posthreadimpl == nullptr) {
        OS_LOG(OS_LOGLEVEL_ERROR, "m_posthreadimpl is null...");
        return 0;
    }
    return m_posthreadimpl->m_lUserStatus.load();
}

int32_t COsThread::SetUserStatus(int32_t a_lUserStatus)
{
    if (m_posthreadimpl == nullptr) {
        OS_LOG(OS_LOGLEVEL_ERROR, "m_posthreadimpl is null...");
        return 0;
    }
    m_posthreadimpl->m_lUserStatus = a_lUserStatus;
    // Returns the value just stored, not the previous one.
    return a_lUserStatus;
}

void COsThread::Exit()
{
    if (m_posthreadimpl == nullptr) {
        return;
    }
    uint64_t u64Current = OsPlatGetCurrentThreadId();
    // Only the object's own thread may leave this way; any other caller is logged and returns.
    if (u64Current != m_posthreadimpl->m_u64ThreadId.load()) {
        OS_LOG(OS_LOGLEVEL_ERROR, "thr>>> bad exit attempt...<%s> %u %llu", m_posthreadimpl->m_szName,
               static_cast<unsigned>(u64Current),
               static_cast<unsigned long long>(m_posthreadimpl->m_u64ThreadId.load()));
        return;
    }
    // Idle lets Start run again; the handle stays until Start, Stop or the destructor releases it.
    m_posthreadimpl->m_lState = OS_THREADSTATE_IDLE;
    OS_LOG_DEBUG(OS_LOGLEVEL_SESSION, "thr>>> Exiting...<%s>", m_posthreadimpl->m_szName);
    // Caught by RunProcedure, which returns 0; the end marker then records the end.
    throw COsThreadExit();
}

uint64_t COsThread::GetAffinity()
{
    if (m_posthreadimpl == nullptr) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "m_posthreadimpl is null...");
        return 0;
    }
    // On one processor the mask is always 1, and nothing is cached.
    if (OsPlatProcessorCount() <= 1) {
        return 1;
    }
    // Filled on first use from the process mask, or the system mask when that is 0, and kept until
    // SetAffinity changes it.
    if (m_posthreadimpl->m_u64Affinity.load() == 0) {
        m_posthreadimpl->m_u64Affinity = ProcessOrSystemAffinity();
    }
    return m_posthreadimpl->m_u64Affinity.load();
}

EOSSTS COsThread::SetAffinity(uint64_t a_u64Mask)
{
    if (m_posthreadimpl == nullptr) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "m_posthreadimpl is null...");
        return OS_STS_FAIL;
    }
    if (OsPlatProcessorCount() <= 1) {
        return OS_STS_SUCCESS;
    }
    // A zero mask reapplies the current affinity, which is the cached value or the process mask.
    uint64_t u64Mask = a_u64Mask != 0 ? a_u64Mask : GetAffinity();
    uint64_t u64ThreadId = m_posthreadimpl->m_u64ThreadId.load();
    // Id 0 would name the calling thread, not this object's.
    if (u64ThreadId == 0) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "SetThreadAffinityMask failed...%d", static_cast<int>(a_u64Mask));
        return OS_STS_FAIL;
    }
    if (ApplyAffinity(u64ThreadId, a_u64Mask, u64Mask) != OS_STS_SUCCESS) {
        return OS_STS_FAIL;
    }
    // Cached only after the platform has accepted it.
    m_posthreadimpl->m_u64Affinity = u64Mask;
    return OS_STS_SUCCESS;
}

uint32_t OsThreadEntry(COsThread *a_posthread)
{
    OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "thr>>> new thread starting...");
    if (a_posthread == nullptr || a_posthread->m_posthreadimpl == nullptr) {
        OS_LOG(OS_LOGLEVEL_ERROR, "a_pvArg is NULL...");
        return 0;
    }
    COsThreadImpl *pimpl = a_posthread->m_posthreadimpl;
    // Marks the end also when the thread leaves by pthread_exit's unwinding.
    struct EndMarker {
        COsThreadImpl *pimpl;
        uint32_t u32ExitCode;
        ~EndMarker()
        {
            pimpl->m_u32ExitCode = u32ExitCode;
            pimpl->m_blEnded = 1;
        }
    } endmarker{pimpl, 0};
    // Clears the last error so the procedure starts from 0.
    OsPlatSetLastError(0);
    // Stored before running is set, so IsSelf, Exit and SetAffinity work once the handshake
    // succeeds.
    pimpl->m_u64ThreadId = OsPlatGetCurrentThreadId();
    uint64_t u64ProcessMask = s_u64ProcessAffinity.load();
    if (u64ProcessMask != 0 && OsPlatProcessorCount() > 1) {
        // A thread mask of 0b1111 with a process default of 0b0110 gives 0b0110; disjoint masks
        // give 0, and then no affinity is set.
        uint64_t u64Mask = a_posthread->GetAffinity() & u64ProcessMask;
        if (u64Mask != 0) {
            a_posthread->SetAffinity(u64Mask);
        }
    }
    // Start abandoned the handshake, so the procedure is skipped; the end marker still fires,
    // which ends WaitForEnd.
    if (pimpl->m_lStopMode.load() == OS_THREADSTOPMODE_STOP) {
        return 0;
    }
    // The handshake in Start waits for this flag.
    pimpl->m_blRunning = 1;
    // On a forced unwind this assignment never happens, so the stored exit code stays 0.
    endmarker.u32ExitCode = pimpl->RunProcedure(a_posthread);
    return endmarker.u32ExitCode;
}

EOSSTS OsThreadSetAffinity(uint64_t a_u64Mask)
{
    // Stored first, so threads started later take it even on one processor.
    s_u64ProcessAffinity = a_u64Mask;
    if (OsPlatProcessorCount() <= 1) {
        return OS_STS_SUCCESS;
    }
    // Thread id 0 targets the calling thread; a zero mask applies the process or system mask to
    // it.
    return ApplyAffinity(0, a_u64Mask, a_u64Mask != 0 ? a_u64Mask : ProcessOrSystemAffinity());
}

void OsThreadSetDefaultAffinity(uint64_t a_u64Mask)
{
    // Only records the mask for threads started later; the calling thread is left unchanged.
    s_u64ProcessAffinity = a_u64Mask;
}

uint64_t OsThreadGetThreadId()
{
    return OsPlatGetCurrentThreadId();
}

bool OsThreadExists(uint64_t a_u64ThreadId)
{
    return OsPlatThreadExists(a_u64ThreadId);
}

bool OsThreadIsHandleActive(const OsPlatHandle *a_h)
{
    return OsPlatHandleIsActive(a_h);
}
