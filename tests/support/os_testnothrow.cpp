/*
 * Replaces the nothrow form of operator new, except under ThreadSanitizer, with one that fails on
 * request. While s_blFailAll is set, every call fails; otherwise s_lSucceedLeft counts down to a
 * single planned failure.
 */
#include "os_testnothrow.h"

#include <atomic>
#include <new>

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define OS_TEST_NOTHROW_OWN 0
#endif
#endif
#ifndef OS_TEST_NOTHROW_OWN
#define OS_TEST_NOTHROW_OWN 1
#endif

namespace {

// Successes left before the one failure; below 0 none is planned.
std::atomic<int32_t> s_lSucceedLeft{-1};
std::atomic<bool> s_blFailAll{false};

} // namespace

#if OS_TEST_NOTHROW_OWN
namespace {

bool FailsNow()
{
    if (s_blFailAll.load()) {
        return true;
    }
    // Example: after FailAfter(1), the first call sees 1 and succeeds and the second sees 0 and
    // fails. The counter is then -1, so nothing more fails.
    return s_lSucceedLeft.load() >= 0 && s_lSucceedLeft.fetch_sub(1) == 0;
}

} // namespace

void *operator new(std::size_t a_sizet, const std::nothrow_t &) noexcept
{
    if (FailsNow()) {
        return nullptr;
    }
    try {
        return ::operator new(a_sizet);
    } catch (...) {
        return nullptr;
    }
}
#endif

bool OsTestNothrowAvailable()
{
    return OS_TEST_NOTHROW_OWN != 0;
}

void OsTestNothrowFailAfter(int32_t a_lSucceed)
{
    s_lSucceedLeft.store(a_lSucceed);
}

void OsTestNothrowFailAll(bool a_blFail)
{
    s_blFailAll.store(a_blFail);
}

bool OsTestNothrowReset()
{
    s_blFailAll.store(false);
    return s_lSucceedLeft.exchange(-1) >= 0;
}
