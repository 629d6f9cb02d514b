// The log (into /dev/null) and the memory manager that the installer's
// classes expect, started once for a whole fuzz run.
#pragma once

#include "os_coslog.h"
#include "os_cosmem.h"

inline void FuzzServicesStart()
{
    g_poslog = new COsLog("fuzz", "/dev/null", 0, nullptr);
    new COsMem(OS_MEM_METHOD_MALLOC, 1);
}
