/*
 * Tests the device change watch. A watch made on a change event reacts to that event, and one made
 * on nullptr uses a udev netlink monitor. OsPlatStillImageWatchArm must come before
 * OsPlatStillImageWatchWait reports a change, and each wait takes a cancel event and a timeout.
 * The fixture makes both events and closes the watch before them.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include "event.h"
#include "stillimage.h"

namespace {

class StillImageWatchTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(OsPlatEventCreate(1, 0, &m_peventCancel), OS_STS_SUCCESS);
        ASSERT_EQ(OsPlatEventCreate(1, 0, &m_peventChange), OS_STS_SUCCESS);
    }
    // The watch is closed first because it was made on m_peventChange. It may still be nullptr
    // when creation failed or a test skipped.
    void TearDown() override
    {
        OsPlatStillImageWatchClose(m_pwatch);
        OsPlatEventClose(m_peventChange);
        OsPlatEventClose(m_peventCancel);
    }

    OsPlatEvent *m_peventCancel = nullptr;
    OsPlatEvent *m_peventChange = nullptr;
    OsPlatStillImageWatch *m_pwatch = nullptr;
};

} // namespace

TEST_F(StillImageWatchTest, AFakeWatchSeesChangesOnlyOnceArmedAndOncePerBurst)
{
    ASSERT_EQ(OsPlatStillImageWatchCreate(m_peventChange, &m_pwatch), OS_STS_SUCCESS);
    OsPlatEventSet(m_peventChange);
    // Before arming, a set change event is not reported.
    EXPECT_EQ(OsPlatStillImageWatchWait(m_pwatch, m_peventCancel, 0), OS_STS_TIMEOUT);
    ASSERT_EQ(OsPlatStillImageWatchArm(m_pwatch), OS_STS_SUCCESS);
    // Once the watch is armed, the same set event is reported.
    EXPECT_EQ(OsPlatStillImageWatchWait(m_pwatch, m_peventCancel, 0), OS_STS_SUCCESS);
    OsPlatEventSet(m_peventChange);
    // Re-arming drops what is pending.
    ASSERT_EQ(OsPlatStillImageWatchArm(m_pwatch), OS_STS_SUCCESS);
    EXPECT_EQ(OsPlatStillImageWatchWait(m_pwatch, m_peventCancel, 0), OS_STS_TIMEOUT);
}

TEST_F(StillImageWatchTest, TheCancelEventWinsOverAChangeAndStaysSet)
{
    ASSERT_EQ(OsPlatStillImageWatchCreate(m_peventChange, &m_pwatch), OS_STS_SUCCESS);
    ASSERT_EQ(OsPlatStillImageWatchArm(m_pwatch), OS_STS_SUCCESS);
    OsPlatEventSet(m_peventChange);
    OsPlatEventSet(m_peventCancel);
    // With both events set, the cancel is reported. Waiting does not clear it, so a second wait
    // gives OS_STS_CANCELLED again.
    EXPECT_EQ(OsPlatStillImageWatchWait(m_pwatch, m_peventCancel, -1), OS_STS_CANCELLED);
    EXPECT_EQ(OsPlatStillImageWatchWait(m_pwatch, m_peventCancel, -1), OS_STS_CANCELLED);
}

TEST_F(StillImageWatchTest, BadArgumentsAreRefused)
{
    EXPECT_NE(OsPlatStillImageWatchCreate(m_peventChange, nullptr), OS_STS_SUCCESS);
    EXPECT_NE(OsPlatStillImageWatchArm(nullptr), OS_STS_SUCCESS);
    EXPECT_NE(OsPlatStillImageWatchWait(nullptr, m_peventCancel, 0), OS_STS_SUCCESS);
    OsPlatStillImageWatchClose(nullptr);
}

TEST_F(StillImageWatchTest, TheUdevMonitorWaitsAndCancels)
{
    // A nullptr change event asks for the real monitor; the test skips where that cannot be made.
    EOSSTS eossts = OsPlatStillImageWatchCreate(nullptr, &m_pwatch);
    if (eossts != OS_STS_SUCCESS) {
        GTEST_SKIP() << "no udev netlink monitor can be made here (status " << eossts << ")";
    }
    ASSERT_EQ(OsPlatStillImageWatchArm(m_pwatch), OS_STS_SUCCESS);
    // Draining an empty queue returns at once.
    ASSERT_EQ(OsPlatStillImageWatchArm(m_pwatch), OS_STS_SUCCESS);
    EOSSTS eosstsWait = OsPlatStillImageWatchWait(m_pwatch, m_peventCancel, 0);
    // A real device event may arrive at any time, so a zero wait may also succeed.
    EXPECT_TRUE(eosstsWait == OS_STS_TIMEOUT || eosstsWait == OS_STS_SUCCESS) << eosstsWait;
    OsPlatEventSet(m_peventCancel);
    EXPECT_EQ(OsPlatStillImageWatchWait(m_pwatch, m_peventCancel, -1), OS_STS_CANCELLED);
}

// The wait for the device event queue: a fake queue is empty while its
// event is set; where no udev daemon runs there is nothing to wait for.
TEST_F(StillImageWatchTest, QueueWaitEndsWhenTheQueueIsEmptyOrThereIsNone)
{
    OsPlatStillImageSetFakeQueue(m_peventChange);
    // While the fake queue's event is unset, the queue counts as busy and a wait of 20 times out;
    // setting the event ends the next wait.
    EXPECT_EQ(OsPlatStillImageQueueWait(20), OS_STS_TIMEOUT);
    OsPlatEventSet(m_peventChange);
    EXPECT_EQ(OsPlatStillImageQueueWait(20000), OS_STS_SUCCESS);
    OsPlatStillImageSetFakeQueue(nullptr);
    // The presence of /run/udev/control is taken as a running daemon; without one, the real wait
    // gives OS_STS_NOTSUPPORTED.
    if (access("/run/udev/control", F_OK) == 0) {
        GTEST_SKIP() << "a udev daemon runs here";
    }
    EXPECT_EQ(OsPlatStillImageQueueWait(20000), OS_STS_NOTSUPPORTED);
}
