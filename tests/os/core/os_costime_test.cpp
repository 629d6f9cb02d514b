/*
 * Exercises the time-record helpers and the COsTime timer: formatting, parsing, comparing,
 * converting to and from time_t, reading the clocks, swapping the seconds source, OsSleep, the
 * timer thread's scheduling and shutdown, and OsTimeNetwork, which runs an ntpdig program found on
 * PATH and reads its report. Each fixture builds on OsTestEnv, whose PathOf places files in the
 * test's own folder. The fixtures also capture log output, which the checks then search for the
 * expected lines. TZ and PATH are process-wide: every test that depends on the zone sets TZ
 * itself, and NetworkTimeTest puts PATH back in TearDown.
 */
#include "os_costime.h"

#include <gtest/gtest.h>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "os_coscfg.h"
#include "os_coslog.h"
#include "os_costhread.h"
#include "os_testenv.h"
#include "os_testlogfile.h"

namespace {

// Builds a record from plain ints; the casts to uint16_t keep only the low 16 bits, which is
// enough for the values used here.
OsTimeRecord Record(int a_lYear, int a_lMonth, int a_lDay, int a_lHour, int a_lMinute, int a_lSecond,
                    int a_lMilliseconds)
{
    // Value-initialising zeroes every field not set below, notably u16DayOfWeek, so a record built
    // here prints as "w0" until something writes the weekday.
    OsTimeRecord timerecord = {};
    timerecord.u16Year = static_cast<uint16_t>(a_lYear);
    timerecord.u16Month = static_cast<uint16_t>(a_lMonth);
    timerecord.u16Day = static_cast<uint16_t>(a_lDay);
    timerecord.u16Hour = static_cast<uint16_t>(a_lHour);
    timerecord.u16Minute = static_cast<uint16_t>(a_lMinute);
    timerecord.u16Second = static_cast<uint16_t>(a_lSecond);
    timerecord.u16Milliseconds = static_cast<uint16_t>(a_lMilliseconds);
    return timerecord;
}

// Prints every field, the weekday after "w" included, so any field that differs shows up in a
// failed assertion's message; eight values of at most five digits each plus separators fit well
// within 64 bytes.
std::string Fields(const OsTimeRecord &a_timerecord)
{
    char szText[64];
    snprintf(szText, sizeof(szText), "%04u-%02u-%02u %02u:%02u:%02u.%03u w%u", a_timerecord.u16Year,
             a_timerecord.u16Month, a_timerecord.u16Day, a_timerecord.u16Hour, a_timerecord.u16Minute,
             a_timerecord.u16Second, a_timerecord.u16Milliseconds, a_timerecord.u16DayOfWeek);
    return szText;
}

void SetZone(const char *a_szZone)
{
    // The last argument 1 overwrites any existing TZ, and tzset makes the C library reread it, so
    // later local-time conversions follow the new zone.
    setenv("TZ", a_szZone, 1);
    tzset();
}

// Time calls with a process log, so that their failure lines can be read.
class TimeTest : public OsTestEnv {
protected:
    // Each test gets its own log file. mkdir must succeed, so the "log" folder may not already
    // exist in the test folder. The COsLog is installed as g_poslog so that the time functions
    // write their failure lines to time.log.
    void SetUp() override
    {
        OsTestEnv::SetUp();
        ASSERT_EQ(mkdir(PathOf("log").c_str(), 0700), 0);
        m_poslog = std::make_unique<COsLog>("timetest", PathOf("log/time.log").c_str(), 0, nullptr);
        g_poslog = m_poslog.get();
    }
    // The log object is released before the static logging state is ended and before the base
    // fixture tears down.
    void TearDown() override
    {
        m_poslog.reset();
        OsLogTerminateStatic();
        OsTestEnv::TearDown();
    }
    // Returns the whole log; the checks search it for substrings, and each expected line ends in
    // "\r\n".
    std::string Log() const { return OsTestReadFile(PathOf("log/time.log")); }

private:
    std::unique_ptr<COsLog> m_poslog;
};

} // namespace

TEST_F(TimeTest, FormatsNeedTheirWholeSize)
{
    const OsTimeRecord timerecord = Record(2018, 5, 18, 8, 9, 10, 123);
    struct Case {
        bool blMicroseconds;
        int32_t lSize;
        EOSSTS eosstsExpected;
        const char *szExpected;
    };
    // OsTimeFormat writes 17 digits (4+2+2+2+2+2+3 for year through milliseconds) plus the
    // terminator, so it needs 18 bytes. OsTimeFormatUs adds three microsecond digits, so it needs
    // 21. One byte less fails and leaves an empty string.
    const Case acase[] = {
        {false, 18, OS_STS_SUCCESS, "20180518080910123"},
        {false, 17, OS_STS_FAIL, ""},
        {true, 21, OS_STS_SUCCESS, "20180518080910123456"},
        {true, 20, OS_STS_FAIL, ""},
    };
    for (const Case &c : acase) {
        char szTime[32];
        // Filling with 'x' lets the check below see whether any byte at or past the given size was
        // written.
        memset(szTime, 'x', sizeof(szTime));
        // 456 is the microsecond part, printed after the milliseconds 123.
        EOSSTS eossts = c.blMicroseconds ? OsTimeFormatUs(&timerecord, 456, szTime, c.lSize)
                                         : OsTimeFormat(&timerecord, szTime, c.lSize);
        EXPECT_EQ(eossts, c.eosstsExpected) << c.lSize;
        EXPECT_STREQ(szTime, c.szExpected) << c.lSize;
        EXPECT_EQ(szTime[c.lSize], 'x') << "wrote past the size " << c.lSize;
    }
    // A null buffer fails even when the size is large enough.
    EXPECT_EQ(OsTimeFormat(&timerecord, nullptr, 18), OS_STS_FAIL);
    std::string szLog = Log();
    // Each size failure logs the required size followed by the size given.
    EXPECT_NE(szLog.find("VA a_lTimeSize must be at least 18...17\r\n"), std::string::npos);
    EXPECT_NE(szLog.find("VA a_lTimeSize must be at least 21...20\r\n"), std::string::npos);
    EXPECT_NE(szLog.find("VA a_szTime is null...\r\n"), std::string::npos);
}

TEST_F(TimeTest, ParseReadsTheReadableFormOnly)
{
    struct Case {
        const char *szTime;
        EOSSTS eosstsExpected;
        const char *szFields; // what the record holds afterwards
    };
    // Parse accepts only "YYYY/MM/DD hh:mm:ss", with an optional ".mmm". On a mismatch, fields
    // read before it are kept and later ones are zeroed. For example, the '-' after the year keeps
    // 2018 and zeroes the rest. The 16-character, 17-digit and empty inputs zero everything, so a
    // length check comes first. The weekday stays 0.
    const Case acase[] = {
        {"2018/05/18 08:09:10", OS_STS_SUCCESS, "2018-05-18 08:09:10.000 w0"},
        {"2018/05/18 08:09:10.123", OS_STS_SUCCESS, "2018-05-18 08:09:10.123 w0"},
        {"2018-05-18 08:09:10", OS_STS_FAIL, "2018-00-00 00:00:00.000 w0"},
        {"2018/05/18T08:09:10", OS_STS_FAIL, "2018-05-18 00:00:00.000 w0"},
        {"2018/05/18 08:09:10,123", OS_STS_FAIL, "2018-05-18 08:09:10.000 w0"},
        {"2018/05/18 08:09", OS_STS_FAIL, "0000-00-00 00:00:00.000 w0"},
        {"20180518080910123", OS_STS_FAIL, "0000-00-00 00:00:00.000 w0"},
        {"", OS_STS_FAIL, "0000-00-00 00:00:00.000 w0"},
    };
    for (const Case &c : acase) {
        // The 1999/9 values show which fields the parse overwrote.
        OsTimeRecord timerecord = Record(1999, 9, 9, 9, 9, 9, 9);
        EXPECT_EQ(OsTimeParse(c.szTime, &timerecord), c.eosstsExpected) << c.szTime;
        EXPECT_EQ(Fields(timerecord), c.szFields) << c.szTime;
    }
    // Left uninitialised because the null string is rejected before the record is used.
    OsTimeRecord timerecord;
    EXPECT_EQ(OsTimeParse(nullptr, &timerecord), OS_STS_FAIL);
    std::string szLog = Log();
    // The shape mismatch and the length mismatch log different lines; the second ends with the
    // length found, 16 here.
    EXPECT_NE(szLog.find("VE a_lTimeSize not format...<2018-05-18 08:09:10>\r\n"), std::string::npos);
    EXPECT_NE(szLog.find("VE a_lTimeSize not proper length...<2018/05/18 08:09> 16\r\n"), std::string::npos);
    EXPECT_NE(szLog.find("VA a_szTime or a_ptimerecord are null...\r\n"), std::string::npos);
}

TEST(Time, CompareAcrossDayMonthAndYearEnds)
{
    struct Case {
        OsTimeRecord timerecord1;
        OsTimeRecord timerecord2;
        int64_t s64Expected;
    };
    // OsTimeCompare returns the first record minus the second, in milliseconds, carried across
    // day, month and year ends. For example, 08:00:00.000 minus 07:59:00.500 is 59500. 2020-03-01
    // minus 2020-02-28 spans 29 February, so it is two days; in 2019 it is one.
    const Case acase[] = {
        {Record(2018, 5, 18, 23, 59, 59, 999), Record(2018, 5, 19, 0, 0, 0, 0), -1},
        {Record(2018, 5, 19, 0, 0, 0, 0), Record(2018, 5, 18, 23, 59, 59, 999), 1},
        {Record(2018, 5, 18, 8, 0, 0, 0), Record(2018, 5, 18, 7, 59, 0, 500), 59500},
        {Record(2018, 1, 31, 23, 0, 0, 0), Record(2018, 2, 1, 1, 0, 0, 0), -7200000},
        {Record(2017, 12, 31, 23, 59, 59, 0), Record(2018, 1, 1, 0, 0, 0, 0), -1000},
        {Record(2020, 3, 1, 0, 0, 0, 0), Record(2020, 2, 28, 0, 0, 0, 0), 2 * 86400000LL},
        {Record(2019, 3, 1, 0, 0, 0, 0), Record(2019, 2, 28, 0, 0, 0, 0), 86400000LL},
    };
    for (const Case &c : acase) {
        EXPECT_EQ(OsTimeCompare(&c.timerecord1, &c.timerecord2), c.s64Expected)
            << Fields(c.timerecord1) << " - " << Fields(c.timerecord2);
    }
    OsTimeRecord timerecord = Record(2018, 5, 18, 0, 0, 0, 0);
    // A null record yields -1.
    EXPECT_EQ(OsTimeCompare(nullptr, &timerecord), -1);
}

TEST(Time, TimetRoundTripsAsUtc)
{
    // POSIX "XYZ-5" puts local time five hours east of UTC. The expected fields are UTC all the
    // same, showing that both conversions ignore the zone.
    SetZone("XYZ-5");
    struct Case {
        int64_t s64Time;
        const char *szFields;
    };
    // The weekday counts from Sunday as 0: 1970-01-01 is Thursday (w4), 2018-05-18 is Friday (w5),
    // and 2000-02-29 is Tuesday (w2).
    const Case acase[] = {
        {0, "1970-01-01 00:00:00.000 w4"},
        {1526630950, "2018-05-18 08:09:10.000 w5"},
        {951782400, "2000-02-29 00:00:00.000 w2"},
    };
    for (const Case &c : acase) {
        OsTimeRecord timerecord;
        // ASSERT ends the test at the first failure, since the conversion back would then test
        // nothing.
        ASSERT_EQ(OsTimeFromTimet(c.s64Time, &timerecord), OS_STS_SUCCESS);
        EXPECT_EQ(Fields(timerecord), c.szFields);
        // Prefilled with -1 so an unwritten output cannot pass by chance.
        int64_t s64Back = -1;
        ASSERT_EQ(OsTimeToTimet(&timerecord, &s64Back), OS_STS_SUCCESS);
        EXPECT_EQ(s64Back, c.s64Time);
    }
    OsTimeRecord timerecord;
    int64_t s64Time = 0;
    // Null arguments give OS_STS_BADARG here, not the OS_STS_FAIL of the format and parse
    // functions.
    EXPECT_EQ(OsTimeToTimet(nullptr, &s64Time), OS_STS_BADARG);
    EXPECT_EQ(OsTimeToTimet(&timerecord, nullptr), OS_STS_BADARG);
    EXPECT_EQ(OsTimeFromTimet(0, nullptr), OS_STS_BADARG);
}

TEST(Time, LocalFollowsTheZone)
{
    struct Case {
        const char *szZone;
        const char *szFields;
    };
    // Given an explicit second count, OsTimeLocal converts it through TZ. "XYZ-2" is two hours
    // east (10:09). "XYZ+9" is nine hours west, which rolls back to Thursday the 17th.
    const Case acase[] = {
        {"UTC", "2018-05-18 08:09:10.000 w5"},
        {"XYZ-2", "2018-05-18 10:09:10.000 w5"},
        {"XYZ+9", "2018-05-17 23:09:10.000 w4"},
    };
    for (const Case &c : acase) {
        SetZone(c.szZone);
        OsTimeRecord timerecord;
        // Prefilled with 77 to show the call writes 0 when the time is given rather than read from
        // the clock.
        uint64_t u64Microseconds = 77;
        ASSERT_EQ(OsTimeLocal(&timerecord, 1526630950, &u64Microseconds), OS_STS_SUCCESS);
        EXPECT_EQ(Fields(timerecord), c.szFields) << c.szZone;
        EXPECT_EQ(u64Microseconds, 0u);
    }
    // A null record is rejected even though the other arguments would be valid.
    EXPECT_EQ(OsTimeLocal(nullptr, 0, nullptr), OS_STS_BADARG);
    EXPECT_EQ(OsTimeSystem(nullptr, nullptr), OS_STS_BADARG);
}

TEST(Time, NowIsLocalAndUtcOfOneMoment)
{
    // A second count of 0 makes OsTimeLocal read the current clock; the two-hour zone gives a
    // known offset to check against.
    SetZone("XYZ-2");
    OsTimeRecord timerecordBefore;
    OsTimeRecord timerecordLocal;
    OsTimeRecord timerecordAfter;
    // Prefilled with 1000 to show the call writes a value under a millisecond's worth.
    uint64_t u64Microseconds = 1000;
    int64_t s64Before = OsTimeSeconds();
    ASSERT_EQ(OsTimeSystem(&timerecordBefore, nullptr), OS_STS_SUCCESS);
    ASSERT_EQ(OsTimeLocal(&timerecordLocal, 0, &u64Microseconds), OS_STS_SUCCESS);
    ASSERT_EQ(OsTimeSystem(&timerecordAfter, nullptr), OS_STS_SUCCESS);
    int64_t s64After = OsTimeSeconds();
    EXPECT_LT(u64Microseconds, 1000u);
    // The local record is two hours ahead of UTC, between the two readings.
    EXPECT_GE(OsTimeCompare(&timerecordLocal, &timerecordBefore), 7200000);
    // The upper bound uses the later UTC reading, so a local reading taken between the two lies
    // within two hours of each.
    EXPECT_LE(OsTimeCompare(&timerecordLocal, &timerecordAfter), 7200000);
    int64_t s64Utc = 0;
    // OsTimeSystem gives UTC: converted back, it lies between the OsTimeSeconds readings taken
    // before and after it.
    ASSERT_EQ(OsTimeToTimet(&timerecordBefore, &s64Utc), OS_STS_SUCCESS);
    EXPECT_GE(s64Utc, s64Before);
    EXPECT_LE(s64Utc, s64After);
}

// Seconds read after a time record never name an earlier second, also right
// at the turn of a second: a clock read apart could lag there by a tick.
TEST(Time, SecondsNeverLagTheRecordReadBeforeThem)
{
    // The start second; the loop runs until a record names a later one, so at least one read falls
    // across a second's turn.
    const int64_t s64Start = OsTimeSeconds();
    int64_t s64Record = s64Start;
    // Until the record has turned a second; the loop count only stops a hang.
    for (int64_t l = 0; s64Record <= s64Start && l < 1000000000; ++l) {
        OsTimeRecord timerecord;
        ASSERT_EQ(OsTimeSystem(&timerecord, nullptr), OS_STS_SUCCESS);
        ASSERT_EQ(OsTimeToTimet(&timerecord, &s64Record), OS_STS_SUCCESS);
        // OsTimeSeconds is read after the record on every pass, so a value below the record's
        // second fails here.
        ASSERT_LE(s64Record, OsTimeSeconds());
    }
    // Fails if the pass limit ended the loop before a new second was seen.
    EXPECT_GT(s64Record, s64Start);
}

// A plain function with no captures, so it can be passed as the seconds-source pointer; 86400 is
// one day of seconds.
int64_t TimeTestFixedSeconds()
{
    return 86400;
}

TEST(Time, SecondsFollowTheTestSourceUntilItIsCleared)
{
    // While a source is set, OsTimeSeconds returns its value; passing nullptr goes back to the
    // real clock.
    OsTimeSetSecondsSource(TimeTestFixedSeconds);
    EXPECT_EQ(OsTimeSeconds(), 86400);
    OsTimeSetSecondsSource(nullptr);
    // The real clock reads far above the fixed value, showing the source was really cleared.
    EXPECT_GT(OsTimeSeconds(), 1700000000);
}

TEST(Time, SleepReturnsItsArgument)
{
    // OsSleep returns its argument unchanged, for negative and zero values too.
    for (int32_t lMilliseconds : {-1, -1000, 0, 1}) {
        EXPECT_EQ(OsSleep(lMilliseconds), lMilliseconds);
    }
    // This overload also takes the caller's file and line, and returns the same value.
    EXPECT_EQ(OsSleep(2, __FILE__, __LINE__), 2);
}

namespace {

// Waits, bounded, for what another thread brings about.
bool Eventually(const std::function<bool()> &a_fn)
{
    // Polls up to 10000 times with 1 ms sleeps. The final call after the loop lets a condition met
    // during the last sleep still count.
    for (int i = 0; i < 10000 && !a_fn(); ++i) {
        OsSleep(1);
    }
    return a_fn();
}

int64_t SteadyMs()
{
    // Uses the steady clock, so wall-clock adjustments cannot distort the interval checks.
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// What a timer callback saw; the times are written on the timer's thread
// and read once it has ended.
struct TimerProbe {
    // Selects how TimerCallback ends. RUN returns 0 and the timer goes on. RETURN1 returns 1,
    // which ends the timer after that call. STOPSELF calls Stop from inside the callback. THROW
    // throws out of it.
    enum EEND { RUN, RETURN1, STOPSELF, THROW };
    // Atomic because the test thread polls it while the timer thread increments it.
    std::atomic<int> lCalls{0};
    EEND eend = RUN;
    // Needed only by STOPSELF, to reach the timer from inside its own callback.
    COsTime *postime = nullptr;
    // Not synchronised; only pushed on the timer thread and read after the timer is idle.
    std::vector<int64_t> as64Begin;
    std::vector<int64_t> as64End;
};

int TimerCallback(void *a_pvArg)
{
    auto *pprobe = static_cast<TimerProbe *>(a_pvArg);
    // Taken first, so it marks when the timer invoked the callback.
    pprobe->as64Begin.push_back(SteadyMs());
    pprobe->lCalls += 1;
    switch (pprobe->eend) {
    case TimerProbe::RETURN1:
        return 1;
    case TimerProbe::STOPSELF:
        pprobe->postime->Stop();
        break;
    case TimerProbe::THROW:
        throw std::runtime_error("callback failed");
    case TimerProbe::RUN:
        break;
    }
    // Only RUN and STOPSELF reach this point; RETURN1 and THROW record no end time.
    pprobe->as64End.push_back(SteadyMs());
    return 0;
}

class TimerTest : public OsTestEnv {
protected:
    void SetUp() override
    {
        OsTestEnv::SetUp();
        // Captures the log lines written on the timer thread, read back through Has and Count.
        m_plogfile = std::make_unique<OsTestLogFile>(PathOf("timer.log"));
    }
    void TearDown() override
    {
        m_plogfile.reset();
        OsTestEnv::TearDown();
    }
    // IsRunning reads 1 when idle and 2 after a successful Start; this waits for 1, since the
    // timer may end after Stop or a callback returns.
    static bool EventuallyIdle(COsTime &a_ostime)
    {
        return Eventually([&] { return a_ostime.IsRunning() == 1; });
    }
    std::unique_ptr<OsTestLogFile> m_plogfile;
};

} // namespace

TEST_F(TimerTest, CallsBackOneIntervalAfterThePreviousCallUntilStopped)
{
    constexpr int32_t lInterval = 30;
    TimerProbe probe;
    COsTime ostime;
    // A new object starts idle.
    EXPECT_EQ(ostime.IsRunning(), 1);
    int64_t s64Start = SteadyMs();
    ASSERT_EQ(ostime.Start(lInterval, TimerCallback, &probe), OS_STS_SUCCESS);
    EXPECT_EQ(ostime.IsRunning(), 2);
    // Start keeps the callback and argument; once the timer ends, both read back as nullptr.
    EXPECT_EQ(ostime.GetCallback(), &TimerCallback);
    EXPECT_EQ(ostime.GetArgument(), &probe);
    ASSERT_TRUE(Eventually([&] { return probe.lCalls.load() >= 3; }));
    EXPECT_EQ(ostime.Stop(), OS_STS_SUCCESS);
    ASSERT_TRUE(EventuallyIdle(ostime));
    EXPECT_EQ(ostime.GetCallback(), nullptr);
    EXPECT_EQ(ostime.GetArgument(), nullptr);
    // The timer thread logs its start at level P under the name Timer.
    EXPECT_TRUE(m_plogfile->Has('P', "thr>>> starting <Timer>"));

    // Never early: one interval from the start, then from each call's end
    // (a millisecond of slack for the clocks' rounding).
    ASSERT_GE(probe.as64Begin.size(), 3u);
    // The first call comes at least one interval after Start. Later calls are measured from the
    // previous call's end, so the interval is counted after the callback returns, not from its
    // start.
    EXPECT_GE(probe.as64Begin[0] - s64Start, lInterval - 1);
    for (size_t sizetCall = 1; sizetCall < probe.as64Begin.size(); ++sizetCall) {
        EXPECT_GE(probe.as64Begin[sizetCall] - probe.as64End[sizetCall - 1], lInterval - 1) << sizetCall;
    }
}

TEST_F(TimerTest, EachWayOfEndingRunsOnceAndLeavesItReadyForARestart)
{
    struct Case {
        TimerProbe::EEND eend;
        const char *szLine; // logged at level 1, or null
    };
    // Each way of ending allows exactly one call. The second run checks the same object can be
    // started again afterwards.
    const Case acase[] = {
        {TimerProbe::RETURN1, nullptr},
        {TimerProbe::STOPSELF, nullptr},
        {TimerProbe::THROW, "Exception in OsTimerProcStart..."},
    };
    for (const Case &c : acase) {
        TimerProbe probe;
        COsTime ostime;
        probe.eend = c.eend;
        probe.postime = &ostime;
        for (int lRun = 1; lRun <= 2; ++lRun) {
            ASSERT_EQ(ostime.Start(5, TimerCallback, &probe), OS_STS_SUCCESS) << c.eend << " run " << lRun;
            ASSERT_TRUE(EventuallyIdle(ostime)) << c.eend;
            // lCalls accumulates across both runs, so after run n it must equal n.
            EXPECT_EQ(probe.lCalls.load(), lRun) << c.eend;
            EXPECT_EQ(ostime.GetCallback(), nullptr);
        }
        if (c.szLine != nullptr) {
            // The exception is caught on the timer thread and logged once per run.
            EXPECT_EQ(m_plogfile->Count(c.szLine), 2u);
        }
    }
}

TEST_F(TimerTest, RestartsAfterStop)
{
    TimerProbe probe;
    COsTime ostime;
    ASSERT_EQ(ostime.Start(5, TimerCallback, &probe), OS_STS_SUCCESS);
    ASSERT_TRUE(Eventually([&] { return probe.lCalls.load() >= 1; }));
    // After Stop, waiting for idle makes the next Start meet a finished timer.
    ostime.Stop();
    ASSERT_TRUE(EventuallyIdle(ostime));
    int lCalls = probe.lCalls.load();
    ASSERT_EQ(ostime.Start(5, TimerCallback, &probe), OS_STS_SUCCESS);
    // Calls resume past the count seen before the restart.
    EXPECT_TRUE(Eventually([&] { return probe.lCalls.load() > lCalls; }));
}

// Stop does not wait, so the destructor meets a thread that may still run:
// it must wait for it rather than free the block under it.
TEST_F(TimerTest, StopThenDestroyLeavesNothingRunning)
{
    TimerProbe probe;
    // Rounds vary the timing. Even rounds wait for a call before ending. In every fourth round
    // (lRound % 4 == 3) Stop is skipped, so the destructor alone must end the thread.
    for (int lRound = 0; lRound < 20; ++lRound) {
        auto postime = std::make_unique<COsTime>();
        ASSERT_EQ(postime->Start(1, TimerCallback, &probe), OS_STS_SUCCESS);
        if (lRound % 2 == 0) {
            int lCalls = probe.lCalls.load();
            ASSERT_TRUE(Eventually([&] { return probe.lCalls.load() > lCalls; }));
        }
        if (lRound % 4 != 3) {
            postime->Stop();
        }
        postime.reset();
    }
    int lCalls = probe.lCalls.load();
    // No new call in 20 ms shows that no timer thread outlived its object.
    OsSleep(20);
    EXPECT_EQ(probe.lCalls.load(), lCalls) << "a callback ran after its timer was gone";
}

TEST_F(TimerTest, BadArgumentsAndASecondStart)
{
    TimerProbe probe;
    COsTime ostime;
    // Stop on a timer that was never started returns success.
    EXPECT_EQ(ostime.Stop(), OS_STS_SUCCESS) << "stopping an idle timer is harmless";
    // Zero and negative intervals are both refused with the same log line, hence the count of 2
    // below.
    EXPECT_EQ(ostime.Start(0, TimerCallback, &probe), OS_STS_FAIL);
    EXPECT_EQ(ostime.Start(-5, TimerCallback, &probe), OS_STS_FAIL);
    EXPECT_EQ(ostime.Start(5, nullptr, &probe), OS_STS_FAIL);
    EXPECT_EQ(ostime.IsRunning(), 1);
    EXPECT_EQ(ostime.GetCallback(), nullptr);
    EXPECT_EQ(m_plogfile->Count("we don't timetravel, and we don't do a timer of 0..."), 2u);
    EXPECT_TRUE(m_plogfile->Has('A', "a_oscallbackTimer is null"));

    // The 60 s interval keeps this timer running without a call for the rest of the test.
    ASSERT_EQ(ostime.Start(60000, TimerCallback, &probe), OS_STS_SUCCESS);
    TimerProbe probeOther;
    // A second Start on a running object is refused and leaves the first callback's argument in
    // place.
    EXPECT_EQ(ostime.Start(5, TimerCallback, &probeOther), OS_STS_FAIL);
    EXPECT_TRUE(m_plogfile->Has('E', "There's already a timer started on this object..."));
    EXPECT_EQ(ostime.GetArgument(), &probe) << "the refused start changed the running timer";

    // OsTimerProcStart is the timer thread's entry; given null it returns 0 and logs.
    EXPECT_EQ(OsTimerProcStart(nullptr), 0u);
    EXPECT_TRUE(m_plogfile->Has('E', "a_pvArg is NULL..."));
}

namespace {

// OsTimeNetwork against a stand-in client on PATH that records its
// arguments and prints a prepared report.
class NetworkTimeTest : public OsTestEnv {
protected:
    void SetUp() override
    {
        OsTestEnv::SetUp();
        // PATH is saved before being narrowed, and restored in TearDown.
        const char *pszPath = getenv("PATH");
        m_szOldPath = pszPath != nullptr ? pszPath : "";
        ASSERT_EQ(mkdir(PathOf("bin").c_str(), 0700), 0);
        // With PATH holding only the test's bin folder, the only ntpdig that can be found is the
        // script InstallClient writes there.
        setenv("PATH", PathOf("bin").c_str(), 1);
        // The output goes to the configuration's log folder.
        ASSERT_EQ(mkdir(PathOf("logs").c_str(), 0700), 0);
        m_szLogs = PathOf("logs");
        // OsTimeNetwork writes the client's output into the configured log folder, so that folder
        // is set to the test's "logs".
        m_poscfg = std::make_unique<COsCfg>("timetest", OS_CFGENTITY_APPLICATION, nullptr, nullptr, 0, nullptr);
        ASSERT_EQ(m_poscfg->Set(OS_CFGSECTION_MAIN, OS_CFGTAG_LOGDIRECTORY, m_szLogs.c_str()), OS_STS_SUCCESS);
        m_plogfile = std::make_unique<OsTestLogFile>(PathOf("time.log"));
    }
    void TearDown() override
    {
        m_plogfile.reset();
        m_poscfg.reset();
        setenv("PATH", m_szOldPath.c_str(), 1);
        OsTestEnv::TearDown();
    }

    void InstallClient(const std::string &a_szReport, int a_lExitCode)
    {
        // The script writes each argument on its own line to ntpdig.args, prints ntpdig.out, and
        // exits with the given code; chmod makes it executable.
        std::string szClient = PathOf("bin/ntpdig");
        OsTestWriteFile(szClient + ".out", a_szReport);
        OsTestWriteFile(szClient, "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$0.args\"\n/bin/cat \"$0.out\"\nexit " +
                                      std::to_string(a_lExitCode) + "\n");
        ASSERT_EQ(chmod(szClient.c_str(), 0700), 0);
    }
    std::string ClientArguments() const
    {
        // The args file stays from an earlier run within the test, so "(not run)" only shows that
        // no run has happened since the fixture was set up.
        return OsTestExists(PathOf("bin/ntpdig.args")) ? OsTestReadFile(PathOf("bin/ntpdig.args")) : "(not run)";
    }

    std::unique_ptr<OsTestLogFile> m_plogfile;
    std::unique_ptr<COsCfg> m_poscfg;

private:
    std::string m_szOldPath;
    std::string m_szLogs;
};

std::string Report(const char *a_szOffset)
{
    // The offset is the fourth whitespace-separated field, after the date, time and zone.
    return std::string("2024-05-18 10:00:00.123456 (+0200) ") + a_szOffset +
           " +/- 0.012345 time.example.org 192.0.2.1 s2 no-leap\n";
}

} // namespace

TEST_F(NetworkTimeTest, ServerTimeIsNowMovedByTheReportedOffset)
{
    struct Case {
        std::string szReport;
        int64_t s64Offset;
    };
    // The offset in seconds is added to the current time, truncated toward zero: +3600.75 adds
    // 3600, -7200.25 adds -7200, and -0.5 adds 0. The last case shows that a line before the
    // report and blank lines after it are accepted.
    const Case acase[] = {
        {Report("+3600.750000"), 3600},
        {Report("-7200.250000"), -7200},
        {Report("-0.500000"), 0},
        {Report("+0.000007"), 0},
        {"ntpdig: querying 192.0.2.1\n" + Report("+86400.5") + "\n\t \r\n", 86400},
    };
    for (const Case &c : acase) {
        InstallClient(c.szReport, 0);
        OsTimeRecord timerecord = Record(1999, 9, 9, 9, 9, 9, 9);
        int64_t s64Before = OsTimeSeconds();
        ASSERT_EQ(OsTimeNetwork(&timerecord, "time.example.org"), OS_STS_SUCCESS) << c.szReport;
        int64_t s64After = OsTimeSeconds();
        int64_t s64Time = 0;
        ASSERT_EQ(OsTimeToTimet(&timerecord, &s64Time), OS_STS_SUCCESS);
        EXPECT_GE(s64Time, s64Before + c.s64Offset) << c.szReport;
        EXPECT_LE(s64Time, s64After + c.s64Offset) << c.szReport;
        // Only whole seconds are applied, so milliseconds come out 0.
        EXPECT_EQ(timerecord.u16Milliseconds, 0);
        // The client is called as "-p 1 <server>", one argument per line here.
        EXPECT_EQ(ClientArguments(), "-p\n1\ntime.example.org\n");
        // The output file is deleted after each successful run.
        EXPECT_FALSE(OsTestExists(PathOf("logs/gnt.txt"))) << "the output file stays behind";
    }
}

TEST_F(NetworkTimeTest, ReportsThatCannotBeReadFail)
{
    struct Case {
        std::string szReport;
        int iExitCode;
        const char *szLine; // the start of the level-1 line
    };
    // A nonzero exit logs "Time failed". Otherwise, empty output, text that is no report, text
    // after the report, an offset with no fraction ("+12"), an unsigned or malformed offset, or
    // one too large to apply all log "Couldn't read results". A report beyond the first 256 bytes
    // is not seen at all.
    const Case acase[] = {
        {"no eligible servers\n", 1, "Time failed...<"},
        {"", 0, "Couldn't read results for <"},
        {"hello world\n", 0, "Couldn't read results for <"},
        {Report("+12.000000") + "a warning after the report\n", 0, "Couldn't read results for <"},
        {Report("+12"), 0, "Couldn't read results for <"},
        {Report("12.5x"), 0, "Couldn't read results for <"},
        {Report("+99999999999.000000"), 0, "Couldn't read results for <"},
        // Only the first 256 bytes are read.
        {std::string(300, 'w') + "\n" + Report("+12.000000"), 0, "Couldn't read results for <"},
    };
    for (const Case &c : acase) {
        InstallClient(c.szReport, c.iExitCode);
        // Counted before the call, so each case must add exactly one line.
        size_t sizetLines = m_plogfile->Count(c.szLine);
        OsTimeRecord timerecord = Record(1999, 9, 9, 9, 9, 9, 9);
        EXPECT_EQ(OsTimeNetwork(&timerecord, "time.example.org"), OS_STS_FAIL) << c.szReport;
        // On failure every field of the record is zeroed, replacing the 1999/9 values.
        EXPECT_EQ(Fields(timerecord), "0000-00-00 00:00:00.000 w0");
        EXPECT_EQ(m_plogfile->Count(c.szLine), sizetLines + 1) << c.szReport;
    }
}

TEST_F(NetworkTimeTest, OutputOfAnEarlierRunIsNeverRead)
{
    // The client prints nothing, so a pass here would mean the earlier file had been read; the
    // file is removed anyway.
    OsTestWriteFile(PathOf("logs/gnt.txt"), Report("+3600.000000"));
    InstallClient("", 0);
    OsTimeRecord timerecord;
    EXPECT_EQ(OsTimeNetwork(&timerecord, "time.example.org"), OS_STS_FAIL);
    EXPECT_FALSE(OsTestExists(PathOf("logs/gnt.txt")));
}

TEST_F(NetworkTimeTest, ServerMustBeAHostName)
{
    InstallClient(Report("+1.0"), 0);
    // These names are refused before the client runs: empty, a leading hyphen that would read as
    // an option, spaces, shell characters, slashes, empty labels, labels that start or end with a
    // hyphen, a 64-character label, and a 254-character name whose labels are each under 64.
    const std::string aszBad[] = {
        "",
        "-p",
        "two words",
        "host;touch x",
        "$(touch x)",
        "a/b",
        "a..b",
        ".a",
        "a.",
        "-lead.example.org",
        "trail-.example.org",
        std::string(64, 'l') + ".example.org",
        std::string(127, 'a') + "." + std::string(126, 'b'),
    };
    for (const std::string &szServer : aszBad) {
        OsTimeRecord timerecord;
        EXPECT_EQ(OsTimeNetwork(&timerecord, szServer.c_str()), OS_STS_FAIL) << szServer;
        EXPECT_EQ(ClientArguments(), "(not run)") << szServer;
    }
    // One log line per refused name.
    EXPECT_EQ(m_plogfile->Count("time server is not a host name...<"), std::size(aszBad));
    // A dotted IPv4 address, a single letter, an inner hyphen, and a 63-character label are all
    // accepted.
    const std::string aszGood[] = {"192.0.2.1", "a", "ntp-1.example.org", std::string(63, 'l') + ".example.org"};
    for (const std::string &szServer : aszGood) {
        OsTimeRecord timerecord;
        EXPECT_EQ(OsTimeNetwork(&timerecord, szServer.c_str()), OS_STS_SUCCESS) << szServer;
        EXPECT_EQ(ClientArguments(), "-p\n1\n" + szServer + "\n");
    }
}

// The stand-in for the Windows tool: without it there is no network time,
// and the log says why.
TEST_F(NetworkTimeTest, WithoutAClientThereIsNoNetworkTime)
{
    OsTimeRecord timerecord = Record(1999, 9, 9, 9, 9, 9, 9);
    // No ntpdig exists on PATH in this test, so the call fails, zeroes the record and writes no
    // output file.
    EXPECT_EQ(OsTimeNetwork(&timerecord, "time.example.org"), OS_STS_FAIL);
    EXPECT_EQ(Fields(timerecord), "0000-00-00 00:00:00.000 w0");
    EXPECT_TRUE(m_plogfile->Has('E', "ntpdig is not installed, no network time...257"));
    EXPECT_FALSE(OsTestExists(PathOf("logs/gnt.txt")));
}

// Without a configuration there is no log folder, and the current folder
// is never taken instead.
TEST_F(NetworkTimeTest, WithoutALogFolderThereIsNoNetworkTime)
{
    InstallClient(Report("+1.0"), 0);
    // Dropping the configuration leaves no log folder. The call then fails before running the
    // client, and writes no gnt.txt in the test folder.
    m_poscfg.reset();
    OsTimeRecord timerecord = Record(1999, 9, 9, 9, 9, 9, 9);
    EXPECT_EQ(OsTimeNetwork(&timerecord, "time.example.org"), OS_STS_FAIL);
    EXPECT_EQ(Fields(timerecord), "0000-00-00 00:00:00.000 w0");
    EXPECT_TRUE(m_plogfile->Has('E', "No log folder for the time query's output, no network time..."));
    EXPECT_EQ(ClientArguments(), "(not run)");
    EXPECT_FALSE(OsTestExists(PathOf("gnt.txt")));
}

TEST_F(NetworkTimeTest, ServerFromTheRegistryAndNullRecord)
{
    InstallClient(Report("+1.0"), 0);
    OsTimeRecord timerecord;
    // The registry store is absent, so no server is configured.
    EXPECT_EQ(OsTimeNetwork(&timerecord, nullptr), OS_STS_FAIL);
    EXPECT_TRUE(m_plogfile->Has('E', "RegOpenKeyExW failed..."));
    EXPECT_EQ(ClientArguments(), "(not run)");
    // A null record gives OS_STS_BADARG and its own log line.
    EXPECT_EQ(OsTimeNetwork(nullptr, "time.example.org"), OS_STS_BADARG);
    EXPECT_TRUE(m_plogfile->Has('E', "a_ptimerecord is NULL..."));
}
