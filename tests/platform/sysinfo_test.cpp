/*
 * Checks the system information, memory status and affinity calls against what sysconf, uname and
 * sched_setaffinity report on this machine.
 */
#include "sysinfo.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/utsname.h>
#include <thread>
#include <unistd.h>

TEST(SysInfo, SystemInfoDescribesThisMachine)
{
    OsPlatSystemInfo systeminfo;
    OsPlatGetSystemInfo(&systeminfo);
    EXPECT_EQ(systeminfo.u32PageSize, static_cast<uint32_t>(sysconf(_SC_PAGESIZE)));
    // The allocation granularity is a fixed 64 KiB, whatever the page size.
    EXPECT_EQ(systeminfo.u32AllocationGranularity, 65536u);
    long lOnline = sysconf(_SC_NPROCESSORS_ONLN);
    EXPECT_EQ(systeminfo.u32NumberOfProcessors, static_cast<uint32_t>(lOnline));
    // The mask has one bit per online processor, so 8 online gives 0xff. The check is skipped at
    // 64 or more, since shifting 1ULL by 64 is undefined.
    if (lOnline < 64) {
        EXPECT_EQ(systeminfo.u64ActiveProcessorMask, (1ULL << lOnline) - 1);
    }
    struct utsname utsnameSelf;
    ASSERT_EQ(uname(&utsnameSelf), 0);
    if (std::string(utsnameSelf.machine) != "x86_64") {
        GTEST_SKIP() << "processor identity is checked on x86-64 only, this is " << utsnameSelf.machine;
    }
    EXPECT_EQ(systeminfo.u16ProcessorArchitecture, OS_PLATARCH_AMD64);
    EXPECT_EQ(systeminfo.u32ProcessorType, 8664u);
    EXPECT_GT(systeminfo.u16ProcessorLevel, 0);
    EXPECT_EQ(OsPlatGetMachineBits(), 64u);
    EXPECT_EQ(OsPlatGetProcessBits(), 64u);
}

TEST(SysInfo, MemoryStatusIsConsistent)
{
    OsPlatMemoryStatus memorystatus;
    ASSERT_EQ(OsPlatGlobalMemoryStatus(&memorystatus), OS_STS_SUCCESS);
    EXPECT_GT(memorystatus.u64TotalPhys, 0u);
    EXPECT_LE(memorystatus.u64AvailPhys, memorystatus.u64TotalPhys);
    EXPECT_LE(memorystatus.u32MemoryLoad, 100u);
    EXPECT_GE(memorystatus.u64TotalPageFile, memorystatus.u64TotalPhys);
    EXPECT_GT(memorystatus.u64TotalVirtual, 0u);
    EXPECT_LT(memorystatus.u64AvailVirtual, memorystatus.u64TotalVirtual);
    EXPECT_EQ(OsPlatGlobalMemoryStatus(nullptr), OS_STS_BADARG);
}

TEST(SysInfo, ProcessMaskFollowsTheThreadsAffinity)
{
    uint64_t u64Process = 0;
    uint64_t u64System = 0;
    // Affinity is narrowed to CPU 0 on a separate thread, so the test's own thread keeps its mask.
    // The process mask read there is 1, so it follows the calling thread, while the system mask
    // still includes CPU 0. The ASSERT here ends only the lambda.
    std::thread([&] {
        cpu_set_t cpuset;
        CPU_ZERO(&cpuset);
        CPU_SET(0, &cpuset);
        ASSERT_EQ(sched_setaffinity(0, sizeof(cpuset), &cpuset), 0);
        EXPECT_EQ(OsPlatGetProcessAffinityMask(&u64Process, &u64System), OS_STS_SUCCESS);
    }).join();
    EXPECT_EQ(u64Process, 1u);
    EXPECT_NE(u64System & 1u, 0u);
    EXPECT_EQ(OsPlatGetProcessAffinityMask(nullptr, &u64System), OS_STS_BADARG);
}
