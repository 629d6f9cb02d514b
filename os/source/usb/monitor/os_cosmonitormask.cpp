#include "os_cosmonitormask.h"

#include <atomic>

namespace {

// Read on any resolving thread while the monitor publishes it.
std::atomic<uint32_t> s_u32MonitorMask{0};
std::atomic<bool> s_blConsoleTrace{false};

} // namespace

uint32_t OsMonitorMaskGet()
{
    return s_u32MonitorMask.load();
}

void OsMonitorMaskSet(uint32_t a_u32Mask)
{
    s_u32MonitorMask.store(a_u32Mask);
}

bool OsMonitorConsoleTraceGet()
{
    return s_blConsoleTrace.load();
}

void OsMonitorConsoleTraceSet(bool a_blConsoleTrace)
{
    s_blConsoleTrace.store(a_blConsoleTrace);
}
