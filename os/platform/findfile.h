// Stand-in for FindFirstFileW, FindNextFileW and FindClose. The folder part
// of the pattern (up to its last '/') is read as it is; the last component
// is matched against every entry, "." and ".." included, without regard to
// ASCII letter case, with '*' (any run) and '?' (one character) as the only
// wildcards; "*.*" matches every name. A last component without wildcards
// names one entry: its exact spelling first, else the first entry that
// differs from it only in case. Entries are described by lstat: links are
// never followed.
#pragma once

#include <cstdint>

#include "os_types.h"

// Attribute bits, with Windows' values. A link is described as itself and
// carries no folder bit; a device, FIFO or socket is "system", the nearest
// thing Windows has; read-only is a missing owner write bit.
constexpr uint32_t OS_PLATFIND_READONLY = 0x1;
constexpr uint32_t OS_PLATFIND_SYSTEM = 0x4;
constexpr uint32_t OS_PLATFIND_FOLDER = 0x10;
constexpr uint32_t OS_PLATFIND_LINK = 0x400;

struct OsPlatFindData {
    char szName[256];
    uint64_t u64Size;
    uint32_t u32Attributes;
    uint64_t u64AccessTime; // raw file times, see fileio.h
    uint64_t u64WriteTime;
};

struct OsPlatFind;

// 0 with the first match and a search to go on with; OS_STS_FILENOTFOUND
// (no search) when nothing matches or the folder cannot be read;
// OS_STS_NOMEMORY when the search cannot be allocated.
EOSSTS OsPlatFindFirst(const char *a_szPattern, OsPlatFind **a_ppfind, OsPlatFindData *a_pdata);
// 0 with the next match; OS_STS_FILENOTFOUND at the end.
EOSSTS OsPlatFindNext(OsPlatFind *a_pfind, OsPlatFindData *a_pdata);
void OsPlatFindClose(OsPlatFind *a_pfind);

// The matching rule of the search, for one name.
bool OsPlatFindMatch(const char *a_szPattern, const char *a_szName);
