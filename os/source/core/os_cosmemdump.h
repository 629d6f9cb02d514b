// The memory report: a text picture of the process's memory written into the
// log folder, by the memory manager when an allocation or a shared block
// fails ("ZvsMemCrash.txt") and by anyone at any time. It runs under the
// manager's spin lock, so nothing here allocates through the manager or
// takes the manager's lock; its memory comes from the C++ heap.
#pragma once

#include <cstddef>
#include <cstdint>

#include "os_types.h"
#include "sysinfo.h"

struct OsPlatModuleInfo;
struct OsPlatReplace;

constexpr int32_t OS_MEMLIST_COUNT = 16;

// The gap query's answer: the largest gaps between resident runs, largest
// first, in bytes.
struct OsMemList {
    int32_t lCount;
    uint32_t u32Spare;
    uint64_t au64Size[OS_MEMLIST_COUNT];
};
static_assert(sizeof(OsMemList) == 136, "OsMemList is a count, 4 spare bytes and 16 sizes");

// Writes the report under a_szName (null: "ZvsMem") with the time inserted,
// in the log folder; best effort, each failure ends it with one line.
void DumpSystem(const char *a_szName);

// The 16 largest gaps of the working set; 0, or 1 on a failure.
int32_t OsMemGetFreeChunks(OsMemList *a_posmemlist);

// Flushes file buffers to disk and gives free heap back to the system.
void CleanRam();

// ---- the parts of the report, apart from where their facts come from ----

// One run of resident pages or one gap between runs.
struct OsMemChunk {
    uint64_t u64Start;
    uint64_t u64End;
    uint64_t u64Size;
};

// The largest runs and gaps, largest first, and how many were examined.
struct OsMemChunks {
    OsMemChunk aosmemchunkFree[OS_MEMLIST_COUNT];
    OsMemChunk aosmemchunkUsed[OS_MEMLIST_COUNT];
    int32_t lFree;
    int32_t lUsed;
};

// What one report shows.
struct OsMemDumpFacts {
    OsTimeRecord timerecord;
    const char *pszApplication;
    const char *pszModule;
    OsPlatMemoryStatus osplatmemorystatus;
    const uint64_t *pu64Entry;    // working-set entries, sorted by address
    size_t sizetEntries;
    uint64_t u64Limit;            // the end of the user address space
    const OsPlatModuleInfo *posmoduleinfo; // null when the modules could not be had
    size_t sizetModules;
};

// The report's file: a_szName with the time as "_hhmmssmmm" before its last
// '.' (or at its end), joined to a_szFolder (empty: the current folder).
void OsMemDumpFileName(const char *a_szFolder, const char *a_szName, const OsTimeRecord *a_ptimerecord,
                       char *a_szPath, size_t a_sizetPath);

// The page map's letter of a working-set entry's flags.
char OsMemDumpPageLetter(uint64_t a_u64Flags);

// Runs and gaps of sorted working-set entries below a_u64Limit.
void OsMemDumpFindChunks(const uint64_t *a_pu64Entry, size_t a_sizetEntries, uint64_t a_u64Limit,
                         OsMemChunks *a_posmemchunks);

// Writes the report's text; the modules' section and what follows only when
// the facts hold modules.
void OsMemDumpWrite(const OsMemDumpFacts *a_posmemdumpfacts, OsPlatReplace *a_posplatreplace);
