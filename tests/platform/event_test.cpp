/*
 * Tests the event object: a manual event stays signalled after a wait until reset, while a
 * successful wait consumes an auto-reset signal. A set from another thread wakes a blocked waiter,
 * and only one of two waiters takes an auto-reset signal. Readable polls the descriptor from
 * OsPlatEventGetFd, so the tests also show that its readiness follows the signalled state.
 */
#include "event.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <thread>

namespace {

bool Readable(const OsPlatEvent *a_pevent)
{
    // A timeout of 0 makes poll a check that does not block.
    pollfd pfd{OsPlatEventGetFd(a_pevent), POLLIN, 0};
    return poll(&pfd, 1, 0) == 1;
}

TEST(Event, ManualStaysSignalledUntilResetAutoIsConsumed)
{
    struct Case {
        uint8_t blManual;
        EOSSTS eosstsSecondWait;
        bool blReadableAfterWait;
    } acases[] = {{0, OS_STS_TIMEOUT, false}, {1, OS_STS_SUCCESS, true}};
    // For an auto event (0) the first wait takes the signal, so the descriptor is no longer
    // readable and a second wait times out. A manual event (1) stays readable and satisfies both
    // waits.
    for (const auto &c : acases) {
        OsPlatEvent *pevent = nullptr;
        ASSERT_EQ(OsPlatEventCreate(c.blManual, 0, &pevent), OS_STS_SUCCESS);
        EXPECT_FALSE(Readable(pevent));
        EXPECT_EQ(OsPlatEventWait(pevent, 0), OS_STS_TIMEOUT);
        // Two sets before a wait leave one signal, not two.
        OsPlatEventSet(pevent);
        OsPlatEventSet(pevent);
        EXPECT_TRUE(Readable(pevent));
        EXPECT_EQ(OsPlatEventWait(pevent, 0), OS_STS_SUCCESS);
        EXPECT_EQ(Readable(pevent), c.blReadableAfterWait) << int(c.blManual);
        EXPECT_EQ(OsPlatEventWait(pevent, 0), c.eosstsSecondWait) << int(c.blManual);
        OsPlatEventReset(pevent);
        EXPECT_FALSE(Readable(pevent));
        OsPlatEventClose(pevent);
    }
}

TEST(Event, InitialStateAndWakeFromAnotherThread)
{
    OsPlatEvent *pevent = nullptr;
    ASSERT_EQ(OsPlatEventCreate(1, 1, &pevent), OS_STS_SUCCESS);
    // Created with initial state 1, so a wait with timeout 0 succeeds at once.
    EXPECT_EQ(OsPlatEventWait(pevent, 0), OS_STS_SUCCESS);
    OsPlatEventReset(pevent);
    std::thread setter([&] { OsPlatEventSet(pevent); });
    // -1 waits without limit. The event was reset just above, so only the other thread's set can
    // end this wait.
    EXPECT_EQ(OsPlatEventWait(pevent, -1), OS_STS_SUCCESS);
    setter.join();
    OsPlatEventClose(pevent);
}

TEST(Event, OnlyOneOfTwoWaitersConsumesAnAutoResetSignal)
{
    OsPlatEvent *pevent = nullptr;
    ASSERT_EQ(OsPlatEventCreate(0, 0, &pevent), OS_STS_SUCCESS);
    EOSSTS aeossts[2] = {};
    std::thread first([&] { aeossts[0] = OsPlatEventWait(pevent, 300); });
    std::thread second([&] { aeossts[1] = OsPlatEventWait(pevent, 300); });
    // Both threads may still be starting, but they wait up to 300 each. One set lets exactly one
    // of them succeed, and the other times out.
    OsPlatEventSet(pevent);
    first.join();
    second.join();
    EXPECT_EQ((aeossts[0] == OS_STS_SUCCESS) + (aeossts[1] == OS_STS_SUCCESS), 1);
    OsPlatEventClose(pevent);
}

} // namespace
