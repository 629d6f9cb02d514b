// Shared libraries held by a file object: load by name (optionally retried
// with a suffixed name), look up exports, free. The file object keeps one
// OsFileLibrary in its zero-filled implementation block and forwards its
// SharedLibrary* methods here; a null record stands for a missing block.
//
// Names follow the platform's rule: ".so" is appended to a name without an
// extension and replaces a ".dll" ending. Callers pass full paths: a bare
// name is searched along the system's library path only.
//
// Callbacks looked up by mode 2 (XML element callbacks) and mode 3
// (simulation callbacks) are extern "C" exports named Class_Function; the
// text "namespace::Class_Function" finds the export "Class_Function".
#pragma once

#include <cstdint>

#include "os_types.h"

// The library of one file object.
struct OsFileLibrary {
    void *hLibrary;    // null when none
    uint32_t u32Owned; // 1: loaded by this object; 0: taken from the process
};

// The module handle that names the object's own library.
#define OS_FILE_LIBRARY_OWN (reinterpret_cast<void *>(static_cast<intptr_t>(-1)))

// Lookup modes.
constexpr int32_t OS_FILE_PROC_NAME = 1;
constexpr int32_t OS_FILE_PROC_XMLCALLBACK = 2;
constexpr int32_t OS_FILE_PROC_SIMCALLBACK = 3;

// Flag bit 0: the library's own folder is searched for its dependencies.
// dlopen has no such switch; a library finds them through its RUNPATH
// (built with -Wl,-rpath,'$ORIGIN').
constexpr uint32_t OS_FILE_LIBRARY_ALTEREDSEARCHPATH = 1;

// a_eosfileopen 1 (create always) loads the library, 2 (open existing)
// takes one already loaded in the process. a_szAlternate, when given, must
// begin with '+': on failure the name followed by the rest of it is tried.
// A library the record still holds is freed first. 0 loaded; 1 not loaded,
// a bad alternate or no record; OS_STS_BADARG for a null name or another
// a_eosfileopen.
EOSSTS OsFileSharedLibraryLoad(OsFileLibrary *a_posfilelibrary, const char *a_szLibrary, int32_t a_eosfileopen,
                               const char *a_szAlternate, uint32_t a_u32Flags);

// The export's address, or null. a_hModule OS_FILE_LIBRARY_OWN is the
// record's library; any other handle is used as it is (null answers null).
void *OsFileSharedLibraryGetProc(OsFileLibrary *a_posfilelibrary, const char *a_szProcedure, void *a_hModule,
                                 int32_t a_lMode);

// Releases the record's library (a borrowed one stays loaded for its owner)
// and clears the record. Harmless twice.
void OsFileSharedLibraryFree(OsFileLibrary *a_posfilelibrary);

bool OsFileSharedLibraryIsLoaded(const OsFileLibrary *a_posfilelibrary);

// Whether no other user can change the library or a folder on its way below
// the first a_sizetTrusted characters of its path, which would let them put
// their own code into this process. A refusal is logged with a_szTag first
// ("Refused the library <path>: <where> why...").
bool OsFileSharedLibraryTrusted(const char *a_szPath, size_t a_sizetTrusted, const char *a_szTag);
