/*
 * Keeps one message queue per kernel thread id in a process-wide registry; each queue is a deque
 * under its own mutex plus an event that is set while messages wait. A post finds the target's
 * queue through the registry lock, appends under the queue lock and sets the event. A get pops
 * under that lock, or resets the event and sleeps in poll on the event's descriptor. A thread
 * calls OsPlatMsgQueueCreate before anyone posts to it. Separately, a self-pipe lets SIGINT or
 * SIGTERM wake the one thread that called OsPlatMsgQueueQuitOnSignals, whose OsPlatGetMessage then
 * reports a quit.
 */
#include "msgqueue.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <deque>
#include <fcntl.h>
#include <map>
#include <memory>
#include <mutex>
#include <poll.h>
#include <unistd.h>

#include "event.h"
#include "threadinfo.h"

namespace {

// Held by shared_ptr, so a queue erased from the registry lives on while a poster or getter still
// holds it.
struct MsgQueue {
    std::mutex mutex;
    std::deque<OsPlatMsg> dequeMessages;
    OsPlatEvent *pevent = nullptr; // manual reset: set while messages wait

    // Runs when the last shared_ptr goes, which may be after OsPlatMsgQueueDestroy.
    ~MsgQueue() { OsPlatEventClose(pevent); }
};

struct MsgQueueRegistry {
    std::mutex mutex;
    std::map<uint64_t, std::shared_ptr<MsgQueue>> mapQueues;
};

MsgQueueRegistry &Registry()
{
    // A function-local static, built on first use with thread-safe initialisation.
    static MsgQueueRegistry s_registry;
    return s_registry;
}

// Returns a copy of the pointer so the queue outlives the registry lock; null when the thread has
// no queue.
std::shared_ptr<MsgQueue> Find(uint64_t a_u64ThreadId)
{
    MsgQueueRegistry &registry = Registry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    auto it = registry.mapQueues.find(a_u64ThreadId);
    return it != registry.mapQueues.end() ? it->second : nullptr;
}

// The self-pipe that the signal handler writes to, and the thread that
// reads it.
int s_alSignalPipe[2] = {-1, -1};
// 0 means no thread; atomic because every getter reads it while QuitOnSignals writes it.
std::atomic<uint64_t> s_u64SignalThread{0};
struct sigaction s_sigactionOldInt;
struct sigaction s_sigactionOldTerm;

void OnQuitSignal(int)
{
    // Only write is called and errno is put back, so the interrupted code never sees the handler's
    // errno.
    int lErrno = errno;
    char ch = 'q';
    ssize_t sWritten = write(s_alSignalPipe[1], &ch, 1);
    (void)sWritten;
    errno = lErrno;
}

// Reads until the non-blocking pipe is empty, so several signals give a single quit.
void DrainSignalPipe()
{
    char ach[64];
    while (read(s_alSignalPipe[0], ach, sizeof(ach)) > 0) {
    }
}

} // namespace

EOSSTS OsPlatMsgQueueCreate()
{
    uint64_t u64Self = OsPlatGetCurrentThreadId();
    MsgQueueRegistry &registry = Registry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    if (registry.mapQueues.count(u64Self) != 0) {
        return OS_STS_SUCCESS;
    }
    auto posmsgqueue = std::make_shared<MsgQueue>();
    // The queue is registered only once its event exists.
    EOSSTS eossts = OsPlatEventCreate(1, 0, &posmsgqueue->pevent);
    if (eossts != OS_STS_SUCCESS) {
        return eossts;
    }
    registry.mapQueues[u64Self] = posmsgqueue;
    return OS_STS_SUCCESS;
}

void OsPlatMsgQueueDestroy()
{
    MsgQueueRegistry &registry = Registry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    // Messages still queued vanish with the queue.
    registry.mapQueues.erase(OsPlatGetCurrentThreadId());
}

EOSSTS OsPlatPostThreadMessage(uint64_t a_u64ThreadId, uint32_t a_u32Message, uint64_t a_u64WParam,
                               int64_t a_s64LParam)
{
    std::shared_ptr<MsgQueue> posmsgqueue = Find(a_u64ThreadId);
    if (posmsgqueue == nullptr) {
        return OS_STS_NOTFOUND;
    }
    std::lock_guard<std::mutex> lock(posmsgqueue->mutex);
    // Pushing and setting under the lock keeps GetMessage's reset, also under it, from clearing
    // the event after a push it missed.
    posmsgqueue->dequeMessages.push_back({a_u32Message, a_u64WParam, a_s64LParam});
    return OsPlatEventSet(posmsgqueue->pevent);
}

EOSSTS OsPlatPostQuitMessage(int32_t a_lExitCode)
{
    return OsPlatPostThreadMessage(OsPlatGetCurrentThreadId(), OS_PLAT_WM_QUIT, static_cast<uint64_t>(a_lExitCode),
                                   0);
}

int32_t OsPlatGetMessage(OsPlatMsg *a_posplatmsg)
{
    uint64_t u64Self = OsPlatGetCurrentThreadId();
    std::shared_ptr<MsgQueue> posmsgqueue = Find(u64Self);
    if (posmsgqueue == nullptr || a_posplatmsg == nullptr) {
        return -1;
    }
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(posmsgqueue->mutex);
            if (!posmsgqueue->dequeMessages.empty()) {
                *a_posplatmsg = posmsgqueue->dequeMessages.front();
                posmsgqueue->dequeMessages.pop_front();
                return a_posplatmsg->u32Message == OS_PLAT_WM_QUIT ? 0 : 1;
            }
            // The reset happens only while the deque is empty and locked; any later post sets the
            // event again, so poll cannot miss it.
            OsPlatEventReset(posmsgqueue->pevent);
        }
        // Only the registered thread watches the pipe; poll ignores a descriptor of -1.
        int lSignalFd = s_u64SignalThread.load() == u64Self ? s_alSignalPipe[0] : -1;
        pollfd apollfd[2] = {{OsPlatEventGetFd(posmsgqueue->pevent), POLLIN, 0}, {lSignalFd, POLLIN, 0}};
        // EINTR loops back to the deque check.
        if (poll(apollfd, 2, -1) < 0 && errno != EINTR) {
            return -1;
        }
        // A signal gives a quit with exit code 0; an event wake just loops back.
        if ((apollfd[1].revents & POLLIN) != 0) {
            DrainSignalPipe();
            *a_posplatmsg = {OS_PLAT_WM_QUIT, 0, 0};
            return 0;
        }
    }
}

EOSSTS OsPlatMsgQueueQuitOnSignals()
{
    // The pipe is made once; later calls reuse it and only move the target thread.
    if (s_alSignalPipe[0] < 0 && pipe2(s_alSignalPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        return OS_STS_FAIL;
    }
    s_u64SignalThread = OsPlatGetCurrentThreadId();
    struct sigaction sigactionQuit = {};
    sigactionQuit.sa_handler = OnQuitSignal;
    sigemptyset(&sigactionQuit.sa_mask);
    // A second signal is not caught: it ends the process as it would have.
    sigactionQuit.sa_flags = SA_RESTART | SA_RESETHAND;
    if (sigaction(SIGINT, &sigactionQuit, &s_sigactionOldInt) != 0 ||
        sigaction(SIGTERM, &sigactionQuit, &s_sigactionOldTerm) != 0) {
        return OS_STS_FAIL;
    }
    return OS_STS_SUCCESS;
}

void OsPlatMsgQueueQuitOnSignalsEnd()
{
    if (s_alSignalPipe[0] < 0) {
        return;
    }
    // The old handlers return before the pipe closes, so the handler is no longer installed when
    // its descriptor goes.
    sigaction(SIGINT, &s_sigactionOldInt, nullptr);
    sigaction(SIGTERM, &s_sigactionOldTerm, nullptr);
    s_u64SignalThread = 0;
    close(s_alSignalPipe[0]);
    close(s_alSignalPipe[1]);
    s_alSignalPipe[0] = -1;
    s_alSignalPipe[1] = -1;
}
