/*
 * Exercises COsThread through gtest by starting a worker on one of the small procedures below,
 * with a Probe passed as the thread's user data. Each test then drives the worker with SetEvent,
 * SetStopMode, Stop, Exit or ThreadWait and checks state, stop mode, IsAlive, thread id and log
 * lines. The procedures run on the worker thread, so they report back only through the Probe's
 * atomics, which the test polls. The fixture counts the process's threads before each test and
 * expects no more after it, so a test must stop or wait for every thread it starts. Log lines are
 * matched by fixed text, so rewording a message in the thread code breaks these checks.
 */
#include "os_costhread.h"

#include <atomic>
#include <chrono>
#include <dirent.h>
#include <functional>
#include <gtest/gtest.h>
#include <sched.h>
#include <stdexcept>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_testenv.h"
#include "thread.h"

namespace {

// What a procedure reports back to its test.
struct Probe {
    // Wake-ups seen by ProcWaitForStop while the stop mode is still RUN; the test reads it through
    // Eventually while the worker writes it.
    std::atomic<int> lWakes{0};
    // Set by the test to let ProcIgnoreStop or ProcStopSelf get past their polling loops.
    std::atomic<bool> blRelease{false};
    // Set only if the procedure gets past a call that may end the thread (Exit or a self Stop), so
    // it shows whether that call returned.
    std::atomic<bool> blContinued{false};
    std::atomic<uint64_t> u64Mask{0};
    // First argument of ProcStopSelf's own Stop call; written before Start and only read by the
    // worker, so it needs no atomic.
    uint8_t blIgnoreSelf = 0;
};

Probe *ProbeOf(COsThread *a_posthread)
{
    // GetData gives back the third argument of Start; ProcThrow's test passes null, so the
    // procedures that use this are never started that way.
    return static_cast<Probe *>(a_posthread->GetData());
}

// Counts wake-ups until a stop is asked for.
uint32_t ProcWaitForStop(COsThread *a_posthread)
{
    // A wake with the mode still RUN is a plain SetEvent(1); any other stop mode or a failed wait
    // ends the procedure, e.g. SetStopMode(STOP, 1) ends it with lWakes at 0.
    while (a_posthread->WaitForStop(-1) == OS_STS_SUCCESS && a_posthread->GetStopMode() == OS_THREADSTOPMODE_RUN) {
        ProbeOf(a_posthread)->lWakes += 1;
    }
    // The return value does not become the user status: after Stop the first test still reads
    // GetUserStatus as 0.
    return 5;
}

// Ignores every stop until the test lets it go.
uint32_t ProcIgnoreStop(COsThread *a_posthread)
{
    // Polls instead of waiting on the event, so SetEvent and stop requests have no effect until
    // blRelease is set.
    while (!ProbeOf(a_posthread)->blRelease.load()) {
        OsPlatSleep(1);
    }
    return 0;
}

uint32_t ProcReturn(COsThread *)
{
    // Returns at once without any stop request, leaving the object RUNNING until ThreadWait
    // collects it.
    return 3;
}

uint32_t ProcExit(COsThread *a_posthread)
{
    // The thread ends here; the test checks that blContinued stays false.
    a_posthread->Exit();
    ProbeOf(a_posthread)->blContinued = true;
    return 99;
}

uint32_t ProcThrow(COsThread *)
{
    // The test expects the object to catch this, log a crash and go back to IDLE.
    throw std::runtime_error("procedure failed");
}

uint32_t ProcStopSelf(COsThread *a_posthread)
{
    Probe *pprobe = ProbeOf(a_posthread);
    // Not before Start has returned: a stop during the start fails the start.
    while (!pprobe->blRelease.load()) {
        OsPlatSleep(1);
    }
    // With blIgnoreSelf 1, Stop logs and returns; with 0 the thread ends inside Stop and
    // blContinued stays false.
    a_posthread->Stop(pprobe->blIgnoreSelf, 1000);
    pprobe->blContinued = true;
    // Falls into the waiting loop so the test's final Stop can end the thread in the ignoring
    // case.
    return ProcWaitForStop(a_posthread);
}

uint32_t ProcAffinity(COsThread *a_posthread)
{
    uint64_t u64Mask = 0;
    OsPlatAffinityGet(0, &u64Mask);
    // Stored before returning, so the test's ThreadWait comes after this write.
    ProbeOf(a_posthread)->u64Mask = u64Mask;
    return 0;
}

class ThreadTest : public OsTestServicesEnv {
protected:
    void SetUp() override
    {
        OsTestServicesEnv::SetUp();
        g_poslog->SetDebug(1);
        // A sanitizer may add a helper thread at the first thread start.
        std::thread([] {}).join();
        // Taken after the helper-thread start above, so that thread is not counted as left
        // running.
        m_lThreads = CountThreads();
    }

    void TearDown() override
    {
        // The count at the start may still hold the joined thread above.
        EXPECT_LE(SettledCount(m_lThreads), m_lThreads) << "threads left running";
        // Clears the default mask the affinity test sets, so threads in later tests are not
        // pinned.
        OsThreadSetDefaultAffinity(0);
        OsTestServicesEnv::TearDown();
    }

    // A joined thread can stay listed for a moment after the join returns:
    // the count once it is down to a_lExpected, or after a bounded wait.
    static int SettledCount(int a_lExpected)
    {
        int lCount = CountThreads();
        // Up to 1000 tries of 1 ms, about a second; the last count is returned even if still above
        // the expected one.
        for (int lTry = 0; lTry < 1000 && lCount > a_lExpected; ++lTry) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            lCount = CountThreads();
        }
        return lCount;
    }

    static int CountThreads()
    {
        int lCount = 0;
        // Each entry under /proc/self/task is one thread of this process.
        DIR *pdir = opendir("/proc/self/task");
        for (dirent *pent = readdir(pdir); pent != nullptr; pent = readdir(pdir)) {
            // Skips the "." and ".." entries.
            lCount += pent->d_name[0] != '.' ? 1 : 0;
        }
        closedir(pdir);
        return lCount;
    }

    // Waits, bounded, for a condition another thread brings about.
    static bool Eventually(const std::function<bool()> &a_fn)
    {
        // Up to 10000 polls of 1 ms, about ten seconds; the final call gives the result even if
        // the loop ran out.
        for (int i = 0; i < 10000 && !a_fn(); ++i) {
            OsPlatSleep(1);
        }
        return a_fn();
    }

    // What an object without a thread looks like, whether new or after Stop or ThreadWait: IsAlive
    // is 1 here and 2 while a thread runs, and data and id are cleared.
    static void ExpectIdle(COsThread &a_osthread)
    {
        EXPECT_EQ(a_osthread.GetState(), OS_THREADSTATE_IDLE);
        EXPECT_EQ(a_osthread.GetStopMode(), OS_THREADSTOPMODE_RUN);
        EXPECT_EQ(a_osthread.IsAlive(), 1);
        EXPECT_EQ(a_osthread.GetData(), nullptr);
        EXPECT_EQ(a_osthread.GetThreadId(), 0u);
    }

    int m_lThreads = 0;
};

TEST_F(ThreadTest, StartsNamedWithUserPointerAndStopsOnRequest)
{
    Probe probe;
    COsThread osthread;
    ExpectIdle(osthread);
    // Start returns with the thread already RUNNING and IsAlive at 2, as the next lines check.
    ASSERT_EQ(osthread.Start("worker", ProcWaitForStop, &probe), OS_STS_SUCCESS);
    EXPECT_EQ(osthread.GetState(), OS_THREADSTATE_RUNNING);
    EXPECT_EQ(osthread.IsAlive(), 2);
    EXPECT_EQ(osthread.GetData(), &probe);
    EXPECT_TRUE(OsThreadExists(osthread.GetThreadId()));
    EXPECT_NE(osthread.GetThreadId(), OsThreadGetThreadId());
    // The start line carries id and handle and ends with the name as "-worker>".
    std::string szLine = LogLine("thr>>> id:" + std::to_string(osthread.GetThreadId()) + " handle:");
    EXPECT_NE(szLine.find("-worker>"), std::string::npos) << szLine;
    EXPECT_NE(LogLine("thr>>> starting <worker>"), "");

    // SetEvent returns 1 once the object has a thread event; before Start it returns 0.
    EXPECT_EQ(osthread.SetEvent(1), 1);
    EXPECT_TRUE(Eventually([&] { return probe.lWakes.load() == 1; }));
    EXPECT_EQ(osthread.GetStopMode(), OS_THREADSTOPMODE_RUN);

    osthread.Stop(0, 5000);
    ExpectIdle(osthread);
    EXPECT_EQ(osthread.GetUserStatus(), 0);
    // A second Stop on an idle object must be harmless.
    osthread.Stop(0, 5000);
}

TEST_F(ThreadTest, NullNameAndNullProcedure)
{
    Probe probe;
    COsThread osthread;
    // A null procedure is refused with BADARG, logged with the name, and leaves the object idle.
    EXPECT_EQ(osthread.Start("nothing", nullptr, &probe), OS_STS_BADARG);
    EXPECT_NE(LogLine("thr>>> a_osthreadproc is NULL...<").find("-nothing>"), std::string::npos);
    ExpectIdle(osthread);
    // A null name is accepted and logged as "(null)" in the starting line and "(noname)" in the id
    // line.
    ASSERT_EQ(osthread.Start(nullptr, ProcWaitForStop, &probe), OS_STS_SUCCESS);
    EXPECT_NE(LogLine("thr>>> starting <(null)>"), "");
    EXPECT_NE(LogLine("-(noname)>"), "");
    osthread.Stop(0, 5000);
}

TEST_F(ThreadTest, StartIsRefusedUntilAReturnedProcedureIsWaitedFor)
{
    Probe probe;
    COsThread osthread;
    ASSERT_EQ(osthread.Start("once", ProcReturn, &probe), OS_STS_SUCCESS);
    // IsAlive drops to 1 once the procedure returns, but the state stays RUNNING and Start fails
    // until ThreadWait collects the thread.
    EXPECT_TRUE(Eventually([&] { return osthread.IsAlive() == 1; }));
    EXPECT_EQ(osthread.GetState(), OS_THREADSTATE_RUNNING);
    EXPECT_EQ(osthread.Start("again", ProcReturn, &probe), OS_STS_FAIL);
    EXPECT_NE(LogLine("thr>>> you're already running this thread...<").find(" VA "), std::string::npos);
    EXPECT_EQ(osthread.ThreadWait(-1), OS_STS_SUCCESS);
    ExpectIdle(osthread);
    ASSERT_EQ(osthread.Start("again", ProcWaitForStop, &probe), OS_STS_SUCCESS);
    // A worker that waits for a stop makes a 20 ms ThreadWait time out.
    EXPECT_EQ(osthread.ThreadWait(20), OS_STS_TIMEOUT);
    osthread.Stop(0, 5000);
}

TEST_F(ThreadTest, ThreadThatIgnoresTheStopIsWaitedForNotKilled)
{
    Probe probe;
    COsThread osthread;
    ASSERT_EQ(osthread.Start("stubborn", ProcIgnoreStop, &probe), OS_STS_SUCCESS);
    const std::string szComplaint = "thr>>> something is wrong, a thread we asked to stop isn't terminating";
    // The release happens only after Stop has logged its complaint, so Stop must keep waiting for
    // the thread rather than end it.
    std::thread releaser([&] {
        Eventually([&] { return !LogLine(szComplaint).empty(); });
        probe.blRelease = true;
    });
    osthread.Stop(0, 0);
    releaser.join();
    EXPECT_TRUE(probe.blRelease.load());
    EXPECT_NE(LogLine(szComplaint).find(" VE "), std::string::npos);
    ExpectIdle(osthread);
}

TEST_F(ThreadTest, ExitFromInsideEndsTheThreadAndAllowsARestart)
{
    Probe probe;
    COsThread osthread;
    ASSERT_EQ(osthread.Start("exiter", ProcExit, &probe), OS_STS_SUCCESS);
    EXPECT_TRUE(Eventually([&] { return osthread.IsAlive() == 1; }));
    EXPECT_FALSE(probe.blContinued.load());
    EXPECT_EQ(osthread.GetState(), OS_THREADSTATE_IDLE);
    EXPECT_NE(LogLine("thr>>> Exiting...<"), "");
    ASSERT_EQ(osthread.Start("restarted", ProcWaitForStop, &probe), OS_STS_SUCCESS);
    osthread.Stop(0, 5000);
    ExpectIdle(osthread);
}

TEST_F(ThreadTest, ExitFromAnotherThreadOnlyLogs)
{
    Probe probe;
    COsThread osthread;
    ASSERT_EQ(osthread.Start("target", ProcWaitForStop, &probe), OS_STS_SUCCESS);
    // Exit from a thread other than the worker only logs, with the caller's id before the
    // worker's, and the worker keeps running.
    osthread.Exit();
    std::string szLine = LogLine("thr>>> bad exit attempt...<");
    EXPECT_NE(szLine.find(" " + std::to_string(OsThreadGetThreadId()) + " " +
                          std::to_string(osthread.GetThreadId())),
              std::string::npos)
        << szLine;
    EXPECT_EQ(osthread.IsAlive(), 2);
    osthread.Stop(0, 5000);
}

TEST_F(ThreadTest, ExceptionOfTheProcedureIsCaughtAndLogged)
{
    COsThread osthread;
    ASSERT_EQ(osthread.Start("thrower", ProcThrow, nullptr), OS_STS_SUCCESS);
    EXPECT_TRUE(Eventually([&] { return osthread.IsAlive() == 1; }));
    EXPECT_EQ(osthread.GetState(), OS_THREADSTATE_IDLE);
    EXPECT_NE(LogLine("thr>>> thread crash detected...").find(" VA "), std::string::npos);
    osthread.Stop(0, 5000);
    ExpectIdle(osthread);
}

TEST_F(ThreadTest, StopFromTheThreadItself)
{
    struct Case {
        uint8_t blIgnoreSelf;
        bool blContinues;
        const char *szLine;
    } acases[] = {
        {1, true, "thr>>> ignoring request to stop ourselves (this is okay)...<"},
        {0, false, "thr>>> stop called from thread it's stopping (bad programmer)...<"},
    };
    // Both cases call Stop from the worker and differ only in whether it asks for its own stop to
    // be ignored.
    for (const auto &c : acases) {
        Probe probe;
        probe.blIgnoreSelf = c.blIgnoreSelf;
        COsThread osthread;
        ASSERT_EQ(osthread.Start("selfstop", ProcStopSelf, &probe), OS_STS_SUCCESS);
        // Set only after Start has returned, since a stop during the start fails the start.
        probe.blRelease = true;
        EXPECT_TRUE(Eventually([&] { return !LogLine(c.szLine).empty(); })) << c.szLine;
        if (c.blContinues) {
            EXPECT_TRUE(Eventually([&] { return probe.blContinued.load(); }));
            EXPECT_EQ(osthread.IsAlive(), 2);
        } else {
            EXPECT_TRUE(Eventually([&] { return osthread.IsAlive() == 1; }));
            EXPECT_FALSE(probe.blContinued.load());
        }
        osthread.Stop(0, 5000);
        ExpectIdle(osthread);
    }
}

TEST_F(ThreadTest, SetStopModeWithSignal)
{
    Probe probe;
    COsThread osthread;
    // With signal 1 and no thread this fails; with signal 0 the mode is just stored, even an
    // unnamed value such as 7.
    EXPECT_EQ(osthread.SetStopMode(OS_THREADSTOPMODE_STOP, 1), OS_STS_FAIL);
    EXPECT_EQ(osthread.SetStopMode(7, 0), OS_STS_SUCCESS);
    EXPECT_EQ(osthread.GetStopMode(), 7);
    EXPECT_EQ(osthread.SetStopMode(OS_THREADSTOPMODE_RUN, 0), OS_STS_SUCCESS);
    ASSERT_EQ(osthread.Start("stoppable", ProcWaitForStop, &probe), OS_STS_SUCCESS);
    // The signal wakes the worker, which sees a mode other than RUN and returns, so lWakes stays
    // 0.
    EXPECT_EQ(osthread.SetStopMode(OS_THREADSTOPMODE_STOP, 1), OS_STS_SUCCESS);
    EXPECT_TRUE(Eventually([&] { return osthread.IsAlive() == 1; }));
    EXPECT_EQ(probe.lWakes.load(), 0);
    // Once the procedure has returned but has not been waited for, a signalled stop gives BUSY.
    EXPECT_EQ(osthread.SetStopMode(OS_THREADSTOPMODE_STOP, 1), OS_STS_BUSY);
    EXPECT_EQ(osthread.ThreadWait(-1), OS_STS_SUCCESS);
    ExpectIdle(osthread);
}

TEST_F(ThreadTest, WaitForStopSeesAnEarlierSignalAndResetsIt)
{
    Probe probe;
    COsThread osthread;
    // No event exists before Start, so WaitForStop fails and logs, and SetEvent returns 0.
    EXPECT_EQ(osthread.WaitForStop(0), OS_STS_FAIL);
    EXPECT_NE(LogLine("thr>>> pod.m_hEvent is NULL..."), "");
    EXPECT_EQ(osthread.SetEvent(1), 0);
    ASSERT_EQ(osthread.Start("quiet", ProcIgnoreStop, &probe), OS_STS_SUCCESS);
    EXPECT_EQ(osthread.SetEvent(1), 1);
    // An event set before the wait is seen at once with timeout 0 and reset, so the next wait
    // times out.
    EXPECT_EQ(osthread.WaitForStop(0, __FILE__, __LINE__), OS_STS_SUCCESS);
    EXPECT_EQ(osthread.WaitForStop(10), OS_STS_TIMEOUT);
    EXPECT_EQ(osthread.SetEvent(1), 1);
    // SetEvent(0) clears a set event, so the zero-timeout wait after it times out.
    EXPECT_EQ(osthread.SetEvent(0), 1);
    EXPECT_EQ(osthread.WaitForStop(0), OS_STS_TIMEOUT);
    probe.blRelease = true;
    EXPECT_EQ(osthread.ThreadWait(-1), OS_STS_SUCCESS);
    ExpectIdle(osthread);
}

TEST_F(ThreadTest, UserStatusIsTheOwnersWord)
{
    Probe probe;
    COsThread osthread;
    // SetUserStatus returns the new value, and neither Start nor Stop changes it.
    EXPECT_EQ(osthread.SetUserStatus(42), 42);
    ASSERT_EQ(osthread.Start("status", ProcWaitForStop, &probe), OS_STS_SUCCESS);
    osthread.Stop(0, 5000);
    EXPECT_EQ(osthread.GetUserStatus(), 42);
}

TEST_F(ThreadTest, ProcessWideAffinityReachesThreadsStartedLater)
{
    uint64_t u64Process = OsPlatAffinityProcess();
    if (OsPlatProcessorCount() < 2 || __builtin_popcountll(u64Process) < 2) {
        GTEST_SKIP() << "needs two or more processors";
    }
    // Keeps the lowest set bit, e.g. 0b1100 & 0b0100 gives 0b0100.
    uint64_t u64One = u64Process & (~u64Process + 1);
    // Cases run in order on process-wide state: the first pins new threads to one processor, and
    // the second stores mask 0 and expects a new thread to get the whole process mask again.
    struct Case {
        const char *szWhat;
        std::function<void()> fnSet;
        uint64_t u64Expected;
    } acases[] = {
        {"default mask", [&] { OsThreadSetDefaultAffinity(u64One); }, u64One},
        {"mask 0 is stored too", [&] { EXPECT_EQ(OsThreadSetAffinity(0), OS_STS_SUCCESS); }, u64Process},
    };
    for (const auto &c : acases) {
        c.fnSet();
        Probe probe;
        COsThread osthread;
        ASSERT_EQ(osthread.Start("affinity", ProcAffinity, &probe), OS_STS_SUCCESS);
        EXPECT_EQ(osthread.ThreadWait(-1), OS_STS_SUCCESS);
        EXPECT_EQ(probe.u64Mask.load(), c.u64Expected) << c.szWhat;
    }
}

TEST_F(ThreadTest, ObjectAffinityWithoutAThreadFails)
{
    COsThread osthread;
    if (OsPlatProcessorCount() < 2) {
        // With one processor GetAffinity reports 1 and SetAffinity(1) succeeds even without a
        // thread.
        EXPECT_EQ(osthread.GetAffinity(), 1u);
        EXPECT_EQ(osthread.SetAffinity(1), OS_STS_SUCCESS);
        return;
    }
    EXPECT_EQ(osthread.GetAffinity(), OsPlatAffinityProcess());
    // With more processors SetAffinity without a thread fails and logs the mask.
    EXPECT_EQ(osthread.SetAffinity(1), OS_STS_FAIL);
    EXPECT_NE(LogLine("SetThreadAffinityMask failed...1").find(" VA "), std::string::npos);
}

TEST_F(ThreadTest, DestructorStopsARunningThread)
{
    Probe probe;
    auto *posthread = new COsThread;
    ASSERT_EQ(posthread->Start("doomed", ProcWaitForStop, &probe), OS_STS_SUCCESS);
    uint64_t u64Id = posthread->GetThreadId();
    // The destructor stops the running worker, so its id no longer exists afterwards.
    delete posthread;
    EXPECT_FALSE(OsThreadExists(u64Id));
}

TEST_F(ThreadTest, ManyObjectsStartAndStopAtOnce)
{
    std::vector<std::thread> aowners;
    // Four owner threads each start and stop ten objects at the same time; an ASSERT failing
    // inside the lambda returns only from the lambda.
    for (int i = 0; i < 4; ++i) {
        aowners.emplace_back([] {
            for (int j = 0; j < 10; ++j) {
                Probe probe;
                COsThread osthread;
                ASSERT_EQ(osthread.Start("many", ProcWaitForStop, &probe), OS_STS_SUCCESS);
                // Gives the worker a RUN wake just before the stop request, so the two can race.
                osthread.SetEvent(1);
                osthread.Stop(0, 5000);
            }
        });
    }
    for (auto &owner : aowners) {
        owner.join();
    }
}

} // namespace
