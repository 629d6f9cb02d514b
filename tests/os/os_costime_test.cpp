/*
 * Tests of the time record helpers: formatting a record into compact digits, parsing the
 * slash-and-colon form, subtracting two records in milliseconds, converting to and from time_t as
 * UTC, reading local time under a zone set through TZ, and sleeping. The fixture installs a file
 * log as g_poslog so that the text of failure messages can be checked. Zone names are arbitrary
 * and use the POSIX sign, so "XYZ-2" is two hours ahead of UTC and "XYZ+9" nine hours behind.
 */
#include "os_costime.h"

#include <gtest/gtest.h>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <sys/stat.h>

#include "os_coslog.h"
#include "os_testenv.h"

namespace {

// Leaves the day of the week at 0; the field is only set by the conversion calls.
OsTimeRecord Record(int a_lYear, int a_lMonth, int a_lDay, int a_lHour, int a_lMinute, int a_lSecond,
                    int a_lMilliseconds)
{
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

// Prints every field, including the day of the week after "w", so a whole record can be compared
// as one string.
std::string Fields(const OsTimeRecord &a_timerecord)
{
    char szText[64];
    snprintf(szText, sizeof(szText), "%04u-%02u-%02u %02u:%02u:%02u.%03u w%u", a_timerecord.u16Year,
             a_timerecord.u16Month, a_timerecord.u16Day, a_timerecord.u16Hour, a_timerecord.u16Minute,
             a_timerecord.u16Second, a_timerecord.u16Milliseconds, a_timerecord.u16DayOfWeek);
    return szText;
}

// tzset makes the C library read the new TZ value before the next conversion.
void SetZone(const char *a_szZone)
{
    setenv("TZ", a_szZone, 1);
    tzset();
}

// Time calls with a process log, so that their failure lines can be read.
class TimeTest : public OsTestEnv {
protected:
    void SetUp() override
    {
        OsTestEnv::SetUp();
        // The log folder must not exist yet; mkdir fails if an earlier run left it behind.
        ASSERT_EQ(mkdir(PathOf("log").c_str(), 0700), 0);
        m_poslog = std::make_unique<COsLog>("timetest", PathOf("log/time.log").c_str(), 0, nullptr);
        g_poslog = m_poslog.get();
    }
    void TearDown() override
    {
        // The log is destroyed before the static log state is torn down.
        m_poslog.reset();
        OsLogTerminateStatic();
        OsTestEnv::TearDown();
    }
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
    // Year to milliseconds makes 4+2+2+2+2+2+3 = 17 digits, which need 18 bytes with the
    // terminator; three more microsecond digits need 21. One byte less fails and leaves an empty
    // string.
    const Case acase[] = {
        {false, 18, OS_STS_SUCCESS, "20180518080910123"},
        {false, 17, OS_STS_FAIL, ""},
        {true, 21, OS_STS_SUCCESS, "20180518080910123456"},
        {true, 20, OS_STS_FAIL, ""},
    };
    for (const Case &c : acase) {
        char szTime[32];
        // Fills the buffer with 'x' so that any write at or beyond the given size shows up.
        memset(szTime, 'x', sizeof(szTime));
        EOSSTS eossts = c.blMicroseconds ? OsTimeFormatUs(&timerecord, 456, szTime, c.lSize)
                                         : OsTimeFormat(&timerecord, szTime, c.lSize);
        EXPECT_EQ(eossts, c.eosstsExpected) << c.lSize;
        EXPECT_STREQ(szTime, c.szExpected) << c.lSize;
        EXPECT_EQ(szTime[c.lSize], 'x') << "wrote past the size " << c.lSize;
    }
    EXPECT_EQ(OsTimeFormat(&timerecord, nullptr, 18), OS_STS_FAIL);
    std::string szLog = Log();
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
    // Fields are read one after another, and a failure leaves those already read. "2018-05-18"
    // keeps only the year, and "T" stops after the date. A 16-character text fails its length
    // check before any field is set.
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
        // Starts from nines so the checks show that the record is cleared before parsing; the day
        // of the week stays 0 even after a successful parse.
        OsTimeRecord timerecord = Record(1999, 9, 9, 9, 9, 9, 9);
        EXPECT_EQ(OsTimeParse(c.szTime, &timerecord), c.eosstsExpected) << c.szTime;
        EXPECT_EQ(Fields(timerecord), c.szFields) << c.szTime;
    }
    OsTimeRecord timerecord;
    EXPECT_EQ(OsTimeParse(nullptr, &timerecord), OS_STS_FAIL);
    std::string szLog = Log();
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
    // The result is the first record minus the second, in milliseconds; for example 08:00:00.000
    // minus 07:59:59.500... more exactly 07:59:00.500 gives 59500. In 2020 February has 29 days,
    // so March 1 minus February 28 is two days, 172800000, while in 2019 it is one day.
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
    // A null record returns -1.
    EXPECT_EQ(OsTimeCompare(nullptr, &timerecord), -1);
}

TEST(Time, TimetRoundTripsAsUtc)
{
    // A zone far from UTC shows that both conversions ignore it.
    SetZone("XYZ-5");
    struct Case {
        int64_t s64Time;
        const char *szFields;
    };
    // The day of the week counts from Sunday as 0. 1970-01-01 was a Thursday and gives 4;
    // 2000-02-29 was a Tuesday and gives 2.
    const Case acase[] = {
        {0, "1970-01-01 00:00:00.000 w4"},
        {1526630950, "2018-05-18 08:09:10.000 w5"},
        {951782400, "2000-02-29 00:00:00.000 w2"},
    };
    for (const Case &c : acase) {
        OsTimeRecord timerecord;
        ASSERT_EQ(OsTimeFromTimet(c.s64Time, &timerecord), OS_STS_SUCCESS);
        EXPECT_EQ(Fields(timerecord), c.szFields);
        int64_t s64Back = -1;
        ASSERT_EQ(OsTimeToTimet(&timerecord, &s64Back), OS_STS_SUCCESS);
        EXPECT_EQ(s64Back, c.s64Time);
    }
    OsTimeRecord timerecord;
    int64_t s64Time = 0;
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
    // 1526630950 is 08:09:10 UTC. Two hours ahead gives 10:09. Nine hours behind gives 23:09 of
    // the day before, which turns Friday (5) into Thursday (4).
    const Case acase[] = {
        {"UTC", "2018-05-18 08:09:10.000 w5"},
        {"XYZ-2", "2018-05-18 10:09:10.000 w5"},
        {"XYZ+9", "2018-05-17 23:09:10.000 w4"},
    };
    for (const Case &c : acase) {
        SetZone(c.szZone);
        OsTimeRecord timerecord;
        uint64_t u64Microseconds = 77;
        ASSERT_EQ(OsTimeLocal(&timerecord, 1526630950, &u64Microseconds), OS_STS_SUCCESS);
        EXPECT_EQ(Fields(timerecord), c.szFields) << c.szZone;
        // For an explicit time the microseconds come back as 0, overwriting the 77 set before the
        // call.
        EXPECT_EQ(u64Microseconds, 0u);
    }
    EXPECT_EQ(OsTimeLocal(nullptr, 0, nullptr), OS_STS_BADARG);
    EXPECT_EQ(OsTimeSystem(nullptr, nullptr), OS_STS_BADARG);
}

TEST(Time, NowIsLocalAndUtcOfOneMoment)
{
    SetZone("XYZ-2");
    OsTimeRecord timerecordBefore;
    OsTimeRecord timerecordLocal;
    OsTimeRecord timerecordAfter;
    uint64_t u64Microseconds = 1000;
    int64_t s64Before = OsTimeSeconds();
    ASSERT_EQ(OsTimeSystem(&timerecordBefore, nullptr), OS_STS_SUCCESS);
    // A zero time means now. It is read between two UTC readings so that the local record can be
    // bounded on both sides.
    ASSERT_EQ(OsTimeLocal(&timerecordLocal, 0, &u64Microseconds), OS_STS_SUCCESS);
    ASSERT_EQ(OsTimeSystem(&timerecordAfter, nullptr), OS_STS_SUCCESS);
    int64_t s64After = OsTimeSeconds();
    EXPECT_LT(u64Microseconds, 1000u);
    // The local record is two hours ahead of UTC, between the two readings.
    EXPECT_GE(OsTimeCompare(&timerecordLocal, &timerecordBefore), 7200000);
    EXPECT_LE(OsTimeCompare(&timerecordLocal, &timerecordAfter), 7200000);
    int64_t s64Utc = 0;
    ASSERT_EQ(OsTimeToTimet(&timerecordBefore, &s64Utc), OS_STS_SUCCESS);
    // The UTC record, turned back into time_t, must fall within the two OsTimeSeconds readings
    // taken around it.
    EXPECT_GE(s64Utc, s64Before);
    EXPECT_LE(s64Utc, s64After);
}

TEST(Time, SleepReturnsItsArgument)
{
    // The return value is the argument unchanged, even for negative and zero values.
    for (int32_t lMilliseconds : {-1, -1000, 0, 1}) {
        EXPECT_EQ(OsSleep(lMilliseconds), lMilliseconds);
    }
    EXPECT_EQ(OsSleep(2, __FILE__, __LINE__), 2);
}
