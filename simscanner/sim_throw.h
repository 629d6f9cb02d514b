// Raises a C++ exception through the caller's frames, which are built
// without exceptions and so only pass it on.
#pragma once

[[noreturn]] void SimThrow(const char *a_pszWhat);
