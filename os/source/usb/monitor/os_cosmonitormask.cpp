#include "os_cosmonitormask.h"

#include <atomic>

namespace {

// Read on any resolving thread while the monitor publishes it.
std::atomic<uint32_t> s_u32MonitorMask{0};

} // namespace

uint32_t OsMonitorMaskGet()
{
    return s_u32MonitorMask.load();
}

void OsMonitorMaskSet(uint32_t a_u32Mask)
{
    s_u32MonitorMask.store(a_u32Mask);
}
