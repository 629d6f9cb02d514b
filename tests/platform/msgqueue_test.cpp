/*
 * Checks a per-thread message queue. A thread creates its own queue, posts are sent to a thread by
 * its id, and OsPlatGetMessage answers 1 for a message, 0 for a quit and -1 when the calling
 * thread has no queue. The fixture creates the test thread's queue before each test and destroys
 * it after; a test without the fixture runs with no queue.
 */
#include "msgqueue.h"

#include <gtest/gtest.h>

#include <csignal>
#include <thread>

#include "threadinfo.h"

namespace {

class MsgQueueTest : public ::testing::Test {
protected:
    // A failed create ends the test before its body runs.
    void SetUp() override { ASSERT_EQ(OsPlatMsgQueueCreate(), OS_STS_SUCCESS); }
    void TearDown() override { OsPlatMsgQueueDestroy(); }
};

} // namespace

TEST_F(MsgQueueTest, MessagesArriveInOrderAndAQuitAnswersZero)
{
    uint64_t u64Self = OsPlatGetCurrentThreadId();
    ASSERT_EQ(OsPlatPostThreadMessage(u64Self, 100, 1, 2), OS_STS_SUCCESS);
    ASSERT_EQ(OsPlatPostThreadMessage(u64Self, 37010, 0, 0), OS_STS_SUCCESS);
    // The quit is read after both messages; its exit code 3 comes back in u64WParam.
    ASSERT_EQ(OsPlatPostQuitMessage(3), OS_STS_SUCCESS);
    OsPlatMsg osplatmsg;
    EXPECT_EQ(OsPlatGetMessage(&osplatmsg), 1);
    EXPECT_EQ(osplatmsg.u32Message, 100u);
    EXPECT_EQ(osplatmsg.u64WParam, 1u);
    EXPECT_EQ(osplatmsg.s64LParam, 2);
    EXPECT_EQ(OsPlatGetMessage(&osplatmsg), 1);
    EXPECT_EQ(osplatmsg.u32Message, 37010u);
    EXPECT_EQ(OsPlatGetMessage(&osplatmsg), 0);
    EXPECT_EQ(osplatmsg.u64WParam, 3u);
}

TEST_F(MsgQueueTest, WorkerMessagePublishesWhatItWroteBefore)
{
    uint64_t u64Main = OsPlatGetCurrentThreadId();
    int32_t lExitCode = -1;
    // The worker writes lExitCode without a lock and then posts. The main thread reads it right
    // after the get, so the post-and-get pair must make the write visible.
    std::thread threadWorker([&] {
        lExitCode = 0;
        OsPlatPostThreadMessage(u64Main, 37010, 0, 0);
    });
    OsPlatMsg osplatmsg;
    EXPECT_EQ(OsPlatGetMessage(&osplatmsg), 1);
    EXPECT_EQ(osplatmsg.u32Message, 37010u);
    EXPECT_EQ(lExitCode, 0);
    // The join comes only after the checks, so it cannot be what orders the write.
    threadWorker.join();
}

TEST(MsgQueue, ThreadWithoutQueueRefusesPostsAndGets)
{
    // The other thread ends without creating a queue, so posts to its id are refused.
    uint64_t u64Other = 0;
    std::thread threadOther([&] { u64Other = OsPlatGetCurrentThreadId(); });
    threadOther.join();
    EXPECT_EQ(OsPlatPostThreadMessage(u64Other, 1, 0, 0), OS_STS_NOTFOUND);
    OsPlatMsg osplatmsg;
    // This test uses no fixture, so the test thread has no queue either.
    EXPECT_EQ(OsPlatGetMessage(&osplatmsg), -1);
}

TEST_F(MsgQueueTest, SignalPostsAQuit)
{
    // After this, SIGTERM posts a quit to the queue.
    ASSERT_EQ(OsPlatMsgQueueQuitOnSignals(), OS_STS_SUCCESS);
    raise(SIGTERM);
    OsPlatMsg osplatmsg;
    EXPECT_EQ(OsPlatGetMessage(&osplatmsg), 0);
    EXPECT_EQ(osplatmsg.u32Message, OS_PLAT_WM_QUIT);
    // Ends the signal handling before TearDown destroys the queue.
    OsPlatMsgQueueQuitOnSignalsEnd();
}
