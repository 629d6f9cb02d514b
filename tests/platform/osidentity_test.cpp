/*
 * Tests the memory, volume, kernel-name and processor-identification helpers.
 * OsPlatMemoryFiguresParse is fed fixed meminfo and status texts plus an address-space size, and
 * each field of the result is checked against numbers worked out by hand. The remaining tests read
 * live values and check only how the values relate, along with how the null and too-short
 * arguments are refused.
 */
#include "osidentity.h"

#include <gtest/gtest.h>

#include <string>
#include <sys/utsname.h>

#include "processorid.h"

namespace {

constexpr uint64_t U64_KB = 1024;

TEST(OsIdentityTest, MemoryFiguresFromProcTexts)
{
    struct Case {
        const char *pszName;
        const char *pszMeminfo;
        const char *pszStatus;
        uint64_t u64Space;
        OsPlatMemoryFigures figures;
    };
    // Plain case: load is (1000-250)*100/1000 = 75, and MemFree is not used. Total page file is
    // CommitLimit, available page file is 2000-500 kB, and available virtual memory is u64Space
    // minus VmSize, 1000-100 kB. Overcommitted case: both differences would go negative and clamp
    // to 0, "VmSizeX" is not taken for VmSize, and load is 0 because available equals total.
    // Missing case: every field is 0 except the virtual ones, which equal u64Space. Last case:
    // (2^54+1) kB is 2^64+1024 bytes, so it saturates, as does the 20-digit limit, leaving
    // UINT64_MAX-1024 available.
    const Case acase[] = {
        {"plain", "MemTotal: 1000 kB\nMemFree: 1 kB\nMemAvailable: 250 kB\nCommitLimit: 2000 kB\nCommitted_AS: 500 kB\n",
         "Name: x\nVmSize: 100 kB\n", 1000 * U64_KB,
         {75, 1000 * U64_KB, 250 * U64_KB, 2000 * U64_KB, 1500 * U64_KB, 1000 * U64_KB, 900 * U64_KB}},
        {"overcommitted, key as a prefix of another", "MemTotal: 100 kB\nMemAvailable: 100 kB\nCommitLimit: 10 kB\n"
         "Committed_AS: 50 kB\n", "VmSizeX: 1 kB\nVmSize: 5000 kB\n", 10 * U64_KB,
         {0, 100 * U64_KB, 100 * U64_KB, 10 * U64_KB, 0, 10 * U64_KB, 0}},
        {"missing keys and texts", "Other: 1 kB", nullptr, 7, {0, 0, 0, 0, 0, 7, 7}},
        {"kB beyond 64 bits of bytes are the largest figure", "MemTotal: 18014398509481985 kB\nMemAvailable: 0 kB\n"
         "CommitLimit: 99999999999999999999 kB\nCommitted_AS: 1 kB\n", nullptr, 7,
         {100, UINT64_MAX, 0, UINT64_MAX, UINT64_MAX - U64_KB, 7, 7}},
    };
    for (const Case &c : acase) {
        SCOPED_TRACE(c.pszName);
        OsPlatMemoryFigures figures;
        OsPlatMemoryFiguresParse(c.pszMeminfo, c.pszStatus, c.u64Space, &figures);
        EXPECT_EQ(figures.u32MemoryLoad, c.figures.u32MemoryLoad);
        EXPECT_EQ(figures.u64TotalPhys, c.figures.u64TotalPhys);
        EXPECT_EQ(figures.u64AvailPhys, c.figures.u64AvailPhys);
        EXPECT_EQ(figures.u64TotalPageFile, c.figures.u64TotalPageFile);
        EXPECT_EQ(figures.u64AvailPageFile, c.figures.u64AvailPageFile);
        EXPECT_EQ(figures.u64TotalVirtual, c.figures.u64TotalVirtual);
        EXPECT_EQ(figures.u64AvailVirtual, c.figures.u64AvailVirtual);
    }
}

TEST(OsIdentityTest, LiveFiguresHoldTogether)
{
    OsPlatMemoryFigures figures;
    // Live figures are checked only for consistency, since their values change from run to run.
    ASSERT_EQ(OsPlatMemoryFiguresRead(&figures), OS_STS_SUCCESS);
    EXPECT_GT(figures.u64TotalPhys, 0u);
    EXPECT_LE(figures.u64AvailPhys, figures.u64TotalPhys);
    EXPECT_LE(figures.u64AvailVirtual, figures.u64TotalVirtual);
    // A null output is refused with OS_STS_BADARG rather than being read from.
    EXPECT_EQ(OsPlatMemoryFiguresRead(nullptr), OS_STS_BADARG);
}

TEST(OsIdentityTest, VolumeSerial)
{
    // A path that does not exist and a null path both give a serial of 0.
    EXPECT_EQ(OsPlatVolumeSerial("/no/such/path"), 0u);
    EXPECT_EQ(OsPlatVolumeSerial(nullptr), 0u);
    // The same volume read twice gives the same serial.
    EXPECT_EQ(OsPlatVolumeSerial("/"), OsPlatVolumeSerial("/"));
}

TEST(OsIdentityTest, KernelNameIsUnamesNameAndRelease)
{
    struct utsname utsnameSelf;
    ASSERT_EQ(uname(&utsnameSelf), 0);
    // The expected value is the sysname and release from uname, joined by one space.
    const std::string szExpected = std::string(utsnameSelf.sysname) + " " + utsnameSelf.release;
    char szName[256];
    ASSERT_TRUE(OsPlatKernelName(szName, sizeof(szName)));
    EXPECT_EQ(szName, szExpected);
    // One byte short of the terminator: nothing rather than a cut name.
    std::string szShort(szExpected.size(), 'x');
    EXPECT_FALSE(OsPlatKernelName(szShort.data(), szShort.size()));
    // The buffer is left holding an empty string rather than the first characters of the name.
    EXPECT_EQ(szShort[0], '\0');
    EXPECT_FALSE(OsPlatKernelName(nullptr, 8));
}

TEST(OsIdentityTest, ProcessorIdentificationLeaves)
{
    OsPlatCpuidRegs regs;
#if defined(__x86_64__)
    ASSERT_TRUE(OsPlatCpuid(0, 0, &regs));
    // Leaf 0 returns the highest standard leaf in eax, and the test expects it to be at least 1.
    EXPECT_GE(regs.u32Eax, 1u) << "highest standard leaf";
    EXPECT_FALSE(OsPlatCpuid(regs.u32Eax + 1, 0, &regs)) << "beyond the range";
    // The refused leaf leaves ebx zeroed rather than holding leaf 0's values.
    EXPECT_EQ(regs.u32Ebx, 0u);
#else
    EXPECT_FALSE(OsPlatCpuid(0, 0, &regs)) << "no such instruction here";
#endif
    // A null register block is refused on every architecture.
    EXPECT_FALSE(OsPlatCpuid(0, 0, nullptr));
}

} // namespace
