/*
 * Holds the process-wide monitor table in one atomic pointer; release on store and acquire on load
 * publish the table.
 */
#include "os_cosusbmonitorport.h"

#include <atomic>

namespace {

std::atomic<const OsUsbMonitorPort *> s_posusbmonitorport{nullptr};

} // namespace

void OsUsbMonitorPortSet(const OsUsbMonitorPort *a_posusbmonitorport)
{
    s_posusbmonitorport.store(a_posusbmonitorport, std::memory_order_release);
}

const OsUsbMonitorPort *OsUsbMonitorPortGet()
{
    return s_posusbmonitorport.load(std::memory_order_acquire);
}
