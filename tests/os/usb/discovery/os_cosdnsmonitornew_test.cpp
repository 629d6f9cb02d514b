/*
 * Checks that the monitor's constructor reports each allocation it cannot get. The fixture gives
 * every test its own log file and a fresh memory manager. The test lets the construction succeed
 * for a growing number of allocations before one fails, so each allocation in turn is the one that
 * fails. It then looks for one log line per missing part.
 */
#include "usb/discovery/os_cosdnsmonitor.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>

#include "os_cosmem.h"
#include "os_testenv.h"
#include "os_testlogfile.h"
#include "os_testnothrow.h"

namespace {

class DnsMonitorNewTest : public OsTestEnv {
protected:
    void SetUp() override
    {
        OsTestEnv::SetUp();
        m_poslogfile = std::make_unique<OsTestLogFile>(PathOf("test.log"));
        // The constructor is expected to register itself as g_posmem, which is why the pointer is
        // not kept here and the next line checks the global instead.
        new COsMem(OS_MEM_METHOD_MALLOC, 1);
        ASSERT_NE(g_posmem, nullptr);
    }
    void TearDown() override
    {
        // Any armed allocation failure is cleared first, so the deletes below cannot hit it.
        OsTestNothrowReset();
        delete g_posmem;
        m_poslogfile.reset();
        OsTestEnv::TearDown();
    }

    std::unique_ptr<OsTestLogFile> m_poslogfile;
};

} // namespace

// Whichever allocation of the construction fails, the monitor says which
// part it goes without.
TEST_F(DnsMonitorNewTest, EachFailedAllocationOfTheConstructionHasItsLine)
{
    if (!OsTestNothrowAvailable()) {
        GTEST_SKIP() << "the allocation failure needs this program's own allocation operators";
    }
    const int32_t kAllocsMax = 64;
    int32_t lLeft = 0;
    // Run lLeft lets lLeft allocations pass and fails the next one. The loop stops at the first
    // count for which the reset reports that the armed failure was never reached, meaning the
    // construction needed fewer allocations than that.
    for (; lLeft < kAllocsMax; ++lLeft) {
        OsTestNothrowFailAfter(lLeft);
        delete new COsDnsMonitor(nullptr, nullptr);
        if (OsTestNothrowReset()) {
            break;
        }
    }
    ASSERT_LT(lLeft, kAllocsMax) << "the construction never ran out of allocations to fail";
    // Across all the runs, this line is written exactly once, under the letter 'A'.
    EXPECT_EQ(m_poslogfile->Count("Nope nope nope..."), 1u);
    EXPECT_TRUE(m_poslogfile->Has('A', "Nope nope nope..."));
    EXPECT_TRUE(m_poslogfile->Has('E', "OsMemNew failed...")) << "the resolver";
    EXPECT_TRUE(m_poslogfile->Has('A', "OsMemNew failed...")) << "the cache";
    EXPECT_TRUE(m_poslogfile->Has('E', "usbpnp>>> OsMemNew failed...")) << "a thread object";
}
