// The running module's file, as Windows' GetModuleFileName answers it for the
// module that holds this library: the program, or the shared object the
// library is linked into.
#pragma once

#include <cstddef>

#include "os_types.h"

// The absolute path into a_szPath; OS_STS_NOMEMORY (and the buffer emptied)
// when it does not fit, OS_STS_FAIL when it cannot be had.
EOSSTS OsPlatGetModuleFileName(char *a_szPath, size_t a_sizetPath);

// Stand-in for "GetModuleHandleW(name) is not null": whether an object
// whose file name (after the last '/') equals the name's file part, without
// regard to case, is loaded. The name follows OsPlatLibraryName's rule, so
// "wiaentry.dll" looks for "wiaentry.so".
bool OsPlatModuleLoaded(const char *a_szName);
