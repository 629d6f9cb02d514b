// The process-wide copy of the device monitor's wire mask (EOSUSBWIRE
// bits), published when a device monitor starts watching; 0 in a process
// without one. Name resolution reads it to decide whether to search the
// scanner service's network list.
#pragma once

#include <cstdint>

uint32_t OsMonitorMaskGet();
void OsMonitorMaskSet(uint32_t a_u32Mask);

// The device monitor's console-trace switch: discovery also prints what it
// sees to standard output while it is set.
bool OsMonitorConsoleTraceGet();
void OsMonitorConsoleTraceSet(bool a_blConsoleTrace);

// The watchers a scanner service runs.
enum EOSMONITORMASK : uint32_t {
    OS_MONITORMASK_USB = 1,
    OS_MONITORMASK_DNS = 2,
    OS_MONITORMASK_STATICIP = 4,
    // Removed at once; skips the platform's restriction.
    OS_MONITORMASK_FORCE = 8,
};
