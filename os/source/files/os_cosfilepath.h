// Path functions: every path the library assembles passes through them. '/'
// and '\' are both read as separators and '/' is written; a run of them
// becomes one; the leading '/' of an absolute path is the root. There are
// no drives. Buffers carry their whole size (512 throughout the library)
// and nothing is written beyond it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "os_types.h"

// The size of the library's path buffers.
constexpr size_t OS_FILE_PATHSIZE = 512;

// Turns every run of '/' and '\' into one a_chSeparator in place; a path
// that begins with two '\' keeps them. Answers the input's length.
size_t OsFilePathNormalize(char *a_szPath, char a_chSeparator);

// A normalised copy; a source that does not fit empties the destination.
void OsFilePathCopy(char *a_szDst, size_t a_sizetDst, const char *a_szSrc);

// Appends '/' and the part, then normalises: the normaliser's answer. When
// the result does not fit the path is left empty and the answer is 0. ".."
// is neither resolved nor refused: callers that join outside names check
// them.
size_t PathAppend(char *a_szPath, size_t a_sizetPath, const char *a_szPart);

// Normalises and cuts one trailing '/' ("/" becomes empty); answers the
// normalised length before the cut.
size_t OsFilePathTrimSlash(char *a_szPath);

// Normalises and splits at the last '/': the folder's length without it
// (0 when there is no folder part, also for a name in the root) and the
// name after it (the whole path when there is no '/'). Either out may be null.
void OsFilePathSplit(char *a_szPath, size_t *a_psizetFolder, char **a_ppszName);

// A library name: ".so" stays, a ".dll" ending in any case becomes ".so",
// anything else gets ".so" appended; then normalises.
void OsFilePathAddDll(char *a_szPath, size_t a_sizetPath);
// Programs have no extension here: only normalises.
void OsFilePathAddExe(char *a_szPath, size_t a_sizetPath);

// The absolute form (current folder joined, "." and ".." folded, links not
// resolved, the path need not exist). 0; 1 when it does not fit with its
// terminator or for a null argument.
EOSSTS OsFilePathAbsolute(char *a_szAbsolute, size_t a_sizetAbsolute, const char *a_szName);

// True when the name plus ".so" exists. Pass the name without extension.
bool OsFileLibraryExists(const char *a_szFilename);

// No 32-bit redirection exists here: 0 for both flags.
EOSSTS OsFileWow64Redirection(uint8_t a_blOn);
