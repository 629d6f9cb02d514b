/*
 * Answers false, meaning no tracer, whenever the status file or its field cannot be read.
 */
#include "debugapi.h"

#include "procmem.h"

bool OsPlatIsDebuggerPresent()
{
    uint64_t u64TracerPid = 0;
    return OsPlatProcReadNumber("/proc/self/status", "TracerPid", &u64TracerPid) == OS_STS_SUCCESS &&
           u64TracerPid != 0;
}
