/*
 * Tests the handle layer: events, named events and mutexes, thread and process handles, and the
 * two multi-handle waits. OsPlatHandleWaitAny answers the index of the first signalled handle in
 * list order, whatever order they were set in, and consumes an auto-reset event it reports.
 * OsPlatHandleWaitFd reports its descriptor as index 0 and the handles from 1. Thread and process
 * handles stay active until the thread returns or the process exits.
 */
#include "handle.h"

#include <atomic>
#include <gtest/gtest.h>
#include <poll.h>
#include <string>
#include <thread>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "namedobject.h"

namespace {

// The started thread spins on this flag, so the test decides when WaitForRelease returns its exit
// code 7.
std::atomic<bool> s_blRelease{false};

uint32_t WaitForRelease(void *)
{
    while (!s_blRelease.load()) {
        OsPlatSleep(1);
    }
    return 7;
}

TEST(Handle, WaitAnyAnswersTheFirstSignalledInListOrder)
{
    OsPlatHandle *ah[3] = {};
    for (OsPlatHandle *&h : ah) {
        ASSERT_EQ(OsPlatHandleCreateEvent(0, 0, &h), OS_STS_SUCCESS);
    }
    size_t sizetIndex = 99;
    // The set order is 2 then 1, yet the waits answer 1 then 2, so list order wins and each
    // reported event is consumed.
    EXPECT_EQ(OsPlatHandleWaitAny(ah, 3, 20, &sizetIndex), OS_STS_TIMEOUT);
    OsPlatHandleSetEvent(ah[2]);
    OsPlatHandleSetEvent(ah[1]);
    EXPECT_EQ(OsPlatHandleWaitAny(ah, 3, 0, &sizetIndex), OS_STS_SUCCESS);
    EXPECT_EQ(sizetIndex, 1u);
    EXPECT_EQ(OsPlatHandleWaitAny(ah, 3, 0, &sizetIndex), OS_STS_SUCCESS);
    EXPECT_EQ(sizetIndex, 2u);
    for (OsPlatHandle *h : ah) {
        OsPlatHandleClose(h);
    }
}

// A list of descriptors sleeps in one poll, a list with a named event sleeps
// on its first handle; either way a later handle set by another thread ends
// a wait without limit, and signalled handles are taken in list order.
TEST(Handle, WaitAnyWakesOnAnyHandleWithOrWithoutDescriptors)
{
    // The pid keeps concurrent test processes off each other's named event.
    std::string szName = "zvstest-handle-mixed-" + std::to_string(getpid());
    OsPlatHandle *ahNamed[3] = {};
    ASSERT_EQ(OsPlatHandleCreateNamed(OS_PLATNAMED_EVENT, szName.c_str(), 0, 0, &ahNamed[0], nullptr),
              OS_STS_SUCCESS);
    OsPlatHandle *ahFd[3] = {};
    for (size_t i = 0; i < 3; ++i) {
        ASSERT_EQ(OsPlatHandleCreateEvent(0, 0, &ahFd[i]), OS_STS_SUCCESS);
        if (i > 0) {
            // The two lists share ahFd[1] and ahFd[2] and differ only in the first handle: a
            // descriptor event in one, the named event in the other.
            ahNamed[i] = ahFd[i];
        }
    }
    for (OsPlatHandle **ah : {ahFd, ahNamed}) {
        size_t sizetIndex = 99;
        std::thread threadSet([ah] {
            OsPlatSleep(20);
            OsPlatHandleSetEvent(ah[2]);
        });
        EXPECT_EQ(OsPlatHandleWaitAny(ah, 3, -1, &sizetIndex), OS_STS_SUCCESS);
        EXPECT_EQ(sizetIndex, 2u);
        threadSet.join();
        // Set in reverse, the handles still come back as 0, 1, 2, and the last timed wait shows
        // all three were consumed.
        for (size_t i : {2, 1, 0}) {
            OsPlatHandleSetEvent(ah[i]);
        }
        for (size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(OsPlatHandleWaitAny(ah, 3, 0, &sizetIndex), OS_STS_SUCCESS);
            EXPECT_EQ(sizetIndex, i);
        }
        EXPECT_EQ(OsPlatHandleWaitAny(ah, 3, 10, &sizetIndex), OS_STS_TIMEOUT);
    }
    // The shared handles are closed once, through ahFd.
    OsPlatHandleClose(ahNamed[0]);
    for (OsPlatHandle *h : ahFd) {
        OsPlatHandleClose(h);
    }
}

TEST(Handle, WaitAnyTakesAnAbandonedMutexAmongEvents)
{
    std::string szName = "zvstest-handle-abandoned-" + std::to_string(getpid());
    OsPlatHandle *ah[2] = {};
    ASSERT_EQ(OsPlatHandleCreateEvent(0, 0, &ah[0]), OS_STS_SUCCESS);
    ASSERT_EQ(OsPlatHandleCreateNamed(OS_PLATNAMED_MUTEX, szName.c_str(), 0, 0, &ah[1], nullptr), OS_STS_SUCCESS);
    // The child takes the named mutex and exits still holding it, leaving it abandoned before the
    // parent waits.
    pid_t pid = fork();
    if (pid == 0) {
        _exit(OsPlatHandleWait(ah[1], 1000) == OS_STS_SUCCESS ? 0 : 1);
    }
    waitpid(pid, nullptr, 0);
    size_t sizetIndex = 99;
    // The abandoned mutex is reported at index 1, and the parent then holds it, so releasing it
    // succeeds.
    EXPECT_EQ(OsPlatHandleWaitAny(ah, 2, 1000, &sizetIndex), OS_STS_PROCESSDIED);
    EXPECT_EQ(sizetIndex, 1u);
    EXPECT_EQ(OsPlatHandleReleaseMutex(ah[1]), OS_STS_SUCCESS);
    OsPlatHandleClose(ah[0]);
    OsPlatHandleClose(ah[1]);
}

TEST(Handle, ThreadAndProcessHandlesAreActiveUntilTheyEnd)
{
    s_blRelease = false;
    OsPlatHandle *hThread = nullptr;
    ASSERT_EQ(OsPlatHandleCreateThread(WaitForRelease, nullptr, &hThread), OS_STS_SUCCESS);
    EXPECT_TRUE(OsPlatHandleIsActive(hThread));
    EXPECT_EQ(OsPlatHandleWait(hThread, 10), OS_STS_TIMEOUT);
    s_blRelease = true;
    EXPECT_EQ(OsPlatHandleWait(hThread, -1), OS_STS_SUCCESS);
    EXPECT_FALSE(OsPlatHandleIsActive(hThread));
    EXPECT_EQ(OsPlatThreadGetExitCode(OsPlatHandleGetThread(hThread)), 7u);
    OsPlatHandleClose(hThread);

    int afd[2];
    ASSERT_EQ(pipe(afd), 0);
    // The child blocks on the pipe. It closes its copy of the write end, so that the parent
    // closing its own end gives end-of-file and lets the child exit.
    pid_t pid = fork();
    if (pid == 0) {
        char ch = 0;
        close(afd[1]);
        _exit(read(afd[0], &ch, 1) >= 0 ? 0 : 1);
    }
    close(afd[0]);
    OsPlatHandle *hProcess = nullptr;
    ASSERT_EQ(OsPlatHandleOpenProcess(static_cast<uint64_t>(pid), &hProcess), OS_STS_SUCCESS);
    EXPECT_GE(OsPlatHandleGetFd(hProcess), 0);
    EXPECT_TRUE(OsPlatHandleIsActive(hProcess));
    close(afd[1]);
    EXPECT_EQ(OsPlatHandleWait(hProcess, -1), OS_STS_SUCCESS);
    EXPECT_FALSE(OsPlatHandleIsActive(hProcess));
    OsPlatHandleClose(hProcess);
    waitpid(pid, nullptr, 0);
}

TEST(Handle, EventOperationsNeedAnEvent)
{
    OsPlatHandle *hEvent = nullptr;
    // The event is not a mutex, a null handle cannot be set, and an unsignalled event does not
    // count as active.
    ASSERT_EQ(OsPlatHandleCreateEvent(1, 0, &hEvent), OS_STS_SUCCESS);
    EXPECT_NE(OsPlatHandleReleaseMutex(hEvent), OS_STS_SUCCESS);
    EXPECT_NE(OsPlatHandleSetEvent(nullptr), OS_STS_SUCCESS);
    EXPECT_FALSE(OsPlatHandleIsActive(hEvent));
    OsPlatHandleClose(hEvent);
}

// The descriptor comes first, then the handles in list order; an
// auto-reset event that ends the wait is consumed, a manual-reset one is not.
TEST(Handle, WaitFdAnswersTheDescriptorBeforeTheHandles)
{
    int afd[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, afd), 0);
    OsPlatHandle *ah[2] = {};
    ASSERT_EQ(OsPlatHandleCreateEvent(0, 0, &ah[0]), OS_STS_SUCCESS);
    ASSERT_EQ(OsPlatHandleCreateEvent(1, 0, &ah[1]), OS_STS_SUCCESS);
    size_t sizetIndex = 99;
    short sRevents = 0;
    EXPECT_EQ(OsPlatHandleWaitFd(afd[0], POLLIN, ah, 2, 20, &sizetIndex, &sRevents), OS_STS_TIMEOUT);

    // Everything is ready at once, and the descriptor wins as index 0 with POLLIN. Passing -1 then
    // leaves out the descriptor while the handles keep indexes 1 and 2; ah[0] is reported once and
    // consumed, while manual-reset ah[1] answers 2 each time.
    OsPlatHandleSetEvent(ah[1]);
    OsPlatHandleSetEvent(ah[0]);
    ASSERT_EQ(write(afd[1], "x", 1), 1);
    EXPECT_EQ(OsPlatHandleWaitFd(afd[0], POLLIN, ah, 2, 1000, &sizetIndex, &sRevents), OS_STS_SUCCESS);
    EXPECT_EQ(sizetIndex, 0u);
    EXPECT_NE(sRevents & POLLIN, 0);
    EXPECT_EQ(OsPlatHandleWaitFd(-1, 0, ah, 2, 1000, &sizetIndex, &sRevents), OS_STS_SUCCESS);
    EXPECT_EQ(sizetIndex, 1u);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(OsPlatHandleWaitFd(-1, 0, ah, 2, 1000, &sizetIndex, &sRevents), OS_STS_SUCCESS);
        EXPECT_EQ(sizetIndex, 2u) << "a manual-reset event stays signalled";
    }
    for (OsPlatHandle *h : ah) {
        OsPlatHandleClose(h);
    }
    close(afd[0]);
    close(afd[1]);
}

// A named event has no descriptor: it is still seen, and a process handle
// ends the wait when the process does.
TEST(Handle, WaitFdSeesNamedEventsAndProcesses)
{
    std::string szName = "zvstest-handle-waitfd-" + std::to_string(getpid());
    OsPlatHandle *ah[2] = {};
    ASSERT_EQ(OsPlatHandleCreateNamed(OS_PLATNAMED_EVENT, szName.c_str(), 0, 0, &ah[0], nullptr), OS_STS_SUCCESS);
    pid_t pid = fork();
    if (pid == 0) {
        _exit(0);
    }
    ASSERT_EQ(OsPlatHandleOpenProcess(static_cast<uint64_t>(pid), &ah[1]), OS_STS_SUCCESS);
    size_t sizetIndex = 99;
    short sRevents = 0;
    // The named event is not set, so only the child's exit can end this wait, as index 2.
    EXPECT_EQ(OsPlatHandleWaitFd(-1, 0, ah, 2, 5000, &sizetIndex, &sRevents), OS_STS_SUCCESS);
    EXPECT_EQ(sizetIndex, 2u);
    waitpid(pid, nullptr, 0);
    OsPlatHandleClose(ah[1]);
    OsPlatHandleSetEvent(ah[0]);
    EXPECT_EQ(OsPlatHandleWaitFd(-1, 0, ah, 1, 5000, &sizetIndex, &sRevents), OS_STS_SUCCESS);
    EXPECT_EQ(sizetIndex, 1u);
    EXPECT_EQ(OsPlatHandleWaitFd(-1, 0, ah, 1, 0, &sizetIndex, &sRevents), OS_STS_TIMEOUT) << "auto-reset, consumed";
    OsPlatHandleClose(ah[0]);
}

} // namespace
