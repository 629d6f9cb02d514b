// Stand-in for GetModuleFileNameW of any module handle: the path under
// which a loaded module was loaded. The null handle is the program. Any
// other handle is first looked up among the loaded objects, since the
// loader's own queries have no error path for a handle that is not one.
#pragma once

#include <cstddef>

#include "os_types.h"

// 0 with the path; OS_STS_NOTFOUND (last error ENOENT) for a handle that is
// no loaded module; OS_STS_NOMEMORY (last error ENAMETOOLONG, the buffer
// emptied) when the path does not fit with its terminator; OS_STS_BADARG
// for a null buffer or size 0.
EOSSTS OsPlatModuleFileName(void *a_hModule, char *a_szPath, size_t a_sizetPath);
