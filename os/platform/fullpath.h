// Stand-in for GetFullPathNameW: the current folder joined with a relative
// name, "." and ".." folded as text (never above the root), runs of '/' and
// '\' read as one separator. Links are not resolved and the path need not
// exist. A trailing separator stays, as Windows keeps it. The resolved form
// (links followed) comes with it.
#pragma once

#include <cstddef>

#include "os_types.h"

// GetFullPathNameW's answer: the length written (without the terminator);
// when the buffer is too small, the size needed with the terminator and
// nothing written; 0 for an empty or null name or when the current folder
// cannot be read (the errno is then the last error).
size_t OsPlatGetFullPathName(const char *a_szName, char *a_szBuffer, size_t a_sizetBuffer);

// The path of an existing file or folder with every link resolved. 0; the
// errno's status when it does not exist; OS_STS_NOMEMORY when it does not
// fit.
EOSSTS OsPlatGetResolvedPath(const char *a_szPath, char *a_szBuffer, size_t a_sizetBuffer);
