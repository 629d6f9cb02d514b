#include "procmem.h"
#include "os_testenv.h"

#include <gtest/gtest.h>
#include <cstring>
#include <fstream>
#include <pthread.h>
#include <string>
#include <unistd.h>
#include <vector>

TEST(ProcMem, CountersSeeTouchedMemory)
{
    constexpr size_t SIZET_TOUCH = 32u << 20;
    std::vector<char> achTouched(SIZET_TOUCH);
    memset(achTouched.data(), 1, achTouched.size());
    OsPlatProcessMemoryCounters counters;
    ASSERT_EQ(OsPlatGetProcessMemoryInfo(&counters), OS_STS_SUCCESS);
    EXPECT_GT(counters.u32PageFaultCount, 0u);
    EXPECT_GE(counters.u64WorkingSetSize, SIZET_TOUCH);
    EXPECT_GE(counters.u64PeakWorkingSetSize, counters.u64WorkingSetSize / 2);
    EXPECT_GE(counters.u64PagefileUsage, counters.u64WorkingSetSize);
    EXPECT_GE(counters.u64PeakPagefileUsage, counters.u64PagefileUsage);
    EXPECT_EQ(OsPlatGetProcessMemoryInfo(nullptr), OS_STS_BADARG);
}

TEST(ProcMem, StackSizeIsTheThreadsOwn)
{
    EXPECT_GT(OsPlatGetThreadStackSize(), 0u);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    ASSERT_EQ(pthread_attr_setstacksize(&attr, 512 * 1024), 0);
    uint64_t u64Size = 0;
    pthread_t thread;
    ASSERT_EQ(pthread_create(
                  &thread, &attr,
                  [](void *a_pvSize) -> void * {
                      *static_cast<uint64_t *>(a_pvSize) = OsPlatGetThreadStackSize();
                      return nullptr;
                  },
                  &u64Size),
              0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
    EXPECT_EQ(u64Size, 512u * 1024);
}

class ProcText : public OsTestEnv {};

TEST_F(ProcText, ReadNumberFindsKeyedLinesWithinTheBound)
{
    std::string szPath = PathOf("status");
    // The key must be followed by blanks and ':' only; the bound of 16 KiB
    // hides what lies behind it.
    std::ofstream(szPath) << "model name\t: Some CPU\nmodel\t\t: 85\nVmRSS:\t  1234 kB\n"
                          << std::string(16384, 'x') << "\nLate: 9\n";
    struct Case {
        const char *szKey;
        EOSSTS eosstsExpected;
        uint64_t u64Expected;
    };
    const Case acase[] = {
        {"model", OS_STS_SUCCESS, 85},
        {"VmRSS", OS_STS_SUCCESS, 1234},
        {"Vm", OS_STS_NOTFOUND, 0},
        {"Late", OS_STS_NOTFOUND, 0},
    };
    for (const Case &c : acase) {
        uint64_t u64Value = 0;
        EXPECT_EQ(OsPlatProcReadNumber(szPath.c_str(), c.szKey, &u64Value), c.eosstsExpected) << c.szKey;
        EXPECT_EQ(u64Value, c.u64Expected) << c.szKey;
    }
    uint64_t u64Value = 0;
    EXPECT_EQ(OsPlatProcReadNumber(PathOf("missing").c_str(), "x", &u64Value), OS_STS_FILENOTFOUND);
}
