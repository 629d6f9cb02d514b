#include "usb/discovery/os_cosdnsmonitor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <new>

#include "os_cosmem.h"
#include "os_testenv.h"
#include "os_testlogfile.h"

// ThreadSanitizer brings its own allocation operators, which cannot be
// replaced beside it.
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define DNS_MONITOR_NEW_OWN_ALLOCATOR 0
#endif
#endif
#ifndef DNS_MONITOR_NEW_OWN_ALLOCATOR
#define DNS_MONITOR_NEW_OWN_ALLOCATOR 1
#endif

// This program's nothrow allocations succeed this many more times and then
// one fails; below 0 none fails.
std::atomic<int32_t> g_lDnsMonitorNewLeft{-1};

#if DNS_MONITOR_NEW_OWN_ALLOCATOR
void *operator new(std::size_t a_sizet, const std::nothrow_t &) noexcept
{
    if (g_lDnsMonitorNewLeft.load() >= 0 && g_lDnsMonitorNewLeft.fetch_sub(1) == 0) {
        return nullptr;
    }
    try {
        return ::operator new(a_sizet);
    } catch (...) {
        return nullptr;
    }
}
#endif

namespace {

class DnsMonitorNewTest : public OsTestEnv {
protected:
    void SetUp() override
    {
        OsTestEnv::SetUp();
        m_poslogfile = std::make_unique<OsTestLogFile>(PathOf("test.log"));
        new COsMem(OS_MEM_METHOD_MALLOC, 1);
        ASSERT_NE(g_posmem, nullptr);
    }
    void TearDown() override
    {
        g_lDnsMonitorNewLeft.store(-1);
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
    if (!DNS_MONITOR_NEW_OWN_ALLOCATOR) {
        GTEST_SKIP() << "the allocation failure needs this program's own allocation operators";
    }
    const int32_t kAllocsMax = 64;
    int32_t lLeft = 0;
    for (; lLeft < kAllocsMax; ++lLeft) {
        g_lDnsMonitorNewLeft.store(lLeft);
        delete new COsDnsMonitor(nullptr, nullptr);
        if (g_lDnsMonitorNewLeft.exchange(-1) >= 0) {
            break;
        }
    }
    ASSERT_LT(lLeft, kAllocsMax) << "the construction never ran out of allocations to fail";
    EXPECT_EQ(m_poslogfile->Count("Nope nope nope..."), 1u);
    EXPECT_TRUE(m_poslogfile->Has('A', "Nope nope nope..."));
    EXPECT_TRUE(m_poslogfile->Has('E', "OsMemNew failed...")) << "the resolver";
    EXPECT_TRUE(m_poslogfile->Has('A', "OsMemNew failed...")) << "the cache";
    EXPECT_TRUE(m_poslogfile->Has('E', "usbpnp>>> OsMemNew failed...")) << "a thread object";
}
