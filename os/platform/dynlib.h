// Stand-in for LoadLibrary, GetModuleHandle, GetProcAddress and FreeLibrary
// on dlopen. Names follow Windows' extension rule with ".so" for ".dll": a
// name whose file part has no extension gets ".so", a ".dll" ending in any
// case becomes ".so". A name without '/' is searched along the system's
// library path, never beside the program nor in the current folder.
#pragma once

#include <cstddef>

#include "os_types.h"

// The name the loader is given for a_szName; OS_STS_NOMEMORY (a_szOut
// emptied) when it does not fit, OS_STS_BADARG for a null or empty name.
EOSSTS OsPlatLibraryName(const char *a_szName, char *a_szOut, size_t a_sizetOut);

// Whether a library may be loaded from a full path (the name rule above
// applied): below its first a_sizetTrusted characters, a folder the caller
// vouches for, no folder and not the file may be a link, belong to a user
// other than root or the caller, or be writable by other users, and the
// file must be a regular file. 0; OS_STS_ACCESSDENIED with the entry at
// fault in a_szBad and the reason in *a_ppszWhy; the errno status of a
// missing entry; OS_STS_BADARG for a name that is not a full path. Only
// the loading process and root can then change what the loader reads.
EOSSTS OsPlatLibraryPathCheck(const char *a_szName, size_t a_sizetTrusted, char *a_szBad, size_t a_sizetBad,
                              const char **a_ppszWhy);

// Loads the library with every symbol resolved at once (an unresolved one
// fails the load, as on Windows) and keeps its exports out of the global
// lookup. Null when it cannot be loaded; OsPlatLibraryError tells why. A C++
// exception raised by the library's initialiser passes to the caller; the
// loader then keeps its lock, so only this thread may load again.
void *OsPlatLoadLibrary(const char *a_szName);

// The library of that name when it is already loaded, or null. Unlike
// GetModuleHandle this takes a reference, which OsPlatFreeLibrary releases.
void *OsPlatGetModuleHandle(const char *a_szName);

// The program's own module.
void *OsPlatGetProgramHandle();

// The export's address, or null. A null module and the handle -1 answer
// null: to dlsym they would mean a search of every loaded object.
void *OsPlatGetProcAddress(void *a_hModule, const char *a_szName);

// The export's address when the module itself defines it, or null: dlsym
// also searches the module's dependencies, and for the program the whole
// global scope.
void *OsPlatGetOwnProcAddress(void *a_hModule, const char *a_szName);

// Drops one reference; the last one unloads the library.
EOSSTS OsPlatFreeLibrary(void *a_hModule);

// The loader's text for the calling thread's last failure, or "".
const char *OsPlatLibraryError();
