// Named shared memory blocks, kept by the memory manager as records of type
// OS_MEMTYPE_MEMORYMAP so that OsMemFree releases them like any other block.
//
// A block named by a path is that file, mapped shared into each process
// that opens it; an unnamed block is zeroed memory shared with forked
// children; a paging-file block is an object under /dev/shm whose name the
// creator publishes in a small "link" text written into the named file.
// Views start on the 65,536-byte granularity, as on Windows. Byte 0 of the
// file is the block's lock between processes: it is only ever tried, and a
// holder that dies drops it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "os_cosmem.h"
#include "os_types.h"

struct OsPlatFile;

enum EOSSHAREDMODE : int32_t {
    OS_SHAREDMODE_UNDEFINED = 0,
    OS_SHAREDMODE_MAPFILEASNEEDED = 1,
    OS_SHAREDMODE_MAPFILEALL = 2,
    OS_SHAREDMODE_MAPPAGEFILEASNEEDED = 3,
    OS_SHAREDMODE_MAPPAGEFILEALL = 4,
    OS_SHAREDMODE_LAST = 5,
};

enum EOSSHAREDALLOC : uint32_t {
    OS_SHAREDALLOC_CREATE = 1,     // file created or emptied, kept
    OS_SHAREDALLOC_CREATETEMP = 2, // file created or emptied, deleted at its creator's release
    OS_SHAREDALLOC_OPEN = 3,       // file must exist
    OS_SHAREDALLOC_OPENALWAYS = 4, // file opened or created
};

enum EOSSHAREDLOCK : uint32_t {
    OS_SHAREDLOCK_NONE = 1,
    OS_SHAREDLOCK_LOCK = 2,
    OS_SHAREDLOCK_LOCKIFNEW = 3,
};

// Request flags.
constexpr uint32_t OS_SHAREDFLAG_MAPALL = 0x001;
constexpr uint32_t OS_SHAREDFLAG_PAGEFILE = 0x002;
constexpr uint32_t OS_SHAREDFLAG_NOPAGEFILE = 0x004;
constexpr uint32_t OS_SHAREDFLAG_NOLINK = 0x008;
constexpr uint32_t OS_SHAREDFLAG_READONLY = 0x010;
constexpr uint32_t OS_SHAREDFLAG_SETSIZE = 0x020;
constexpr uint32_t OS_SHAREDFLAG_COPYONWRITE = 0x040;
constexpr uint32_t OS_SHAREDFLAG_TRUNCATE = 0x080;
constexpr uint32_t OS_SHAREDFLAG_SEQUENTIAL = 0x100;
constexpr uint32_t OS_SHAREDFLAG_MARK = 0x200;
constexpr uint32_t OS_SHAREDFLAG_FLUSHONFREE = 0x400;
// Creating actions only: fail when the name exists, so that a file planted
// at a name in a shared folder is never taken over.
constexpr uint32_t OS_SHAREDFLAG_EXCLUSIVE = 0x800;

// Flags of the block's tracker record.
constexpr uint32_t OS_SHAREDREC_LOCKED = 0x01;
constexpr uint32_t OS_SHAREDREC_WHOLE = 0x02;
constexpr uint32_t OS_SHAREDREC_READONLY = 0x04;
constexpr uint32_t OS_SHAREDREC_COPYONWRITE = 0x08;
constexpr uint32_t OS_SHAREDREC_TEMPORARY = 0x10;
constexpr uint32_t OS_SHAREDREC_FLUSHONFREE = 0x20;
constexpr uint32_t OS_SHAREDREC_MARK = 0x40;
constexpr uint32_t OS_SHAREDREC_TRUNCATE = 0x80;

// The caller's pointer to a_u64Offset of the block, or null (the memory
// report written). a_s64View below 1 is allowed only to open (action 3) and
// means to the end of the block.
void *OsMemSharedAlloc(uint32_t a_eossharedalloc, const char *a_szName, uint64_t a_u64Size, uint64_t a_u64Offset,
                       int64_t a_s64View, uint32_t a_eossharedlock, uint32_t a_u32Flags, const char *a_szFile,
                       int a_lLine);

// One try at byte 0 of the block's file: OS_STS_LOCKED when this process
// holds it afterwards, OS_STS_UNLOCKED otherwise. No count is kept.
EOSSTS OsMemSharedLock(void *a_pvMem, const char *a_szFile, int a_lLine);
// Always OS_STS_UNLOCKED.
EOSSTS OsMemSharedUnlock(void *a_pvMem, const char *a_szFile, int a_lLine);
// OS_STS_LOCKED or OS_STS_UNLOCKED, from the record alone.
EOSSTS OsMemSharedIsLocked(void *a_pvMem, const char *a_szFile, int a_lLine);
// The file behind a block, for what the block's calls do not ask of it
// (its size now, who else holds it); null for a pointer that is no shared
// block. Valid until the block is freed.
const OsPlatFile *OsMemSharedFile(void *a_pvMem, const char *a_szFile, int a_lLine);
// Starts writing the view back to the file. 0.
EOSSTS OsMemSharedFlush(void *a_pvMem);
// Only logs when the pointer is not a shared block. 0.
EOSSTS OsMemSharedCheck(void *a_pvMem);

// Moves the view to a_u64Offset for a_s64View bytes (0: one granularity at
// the block's start); a non-zero a_u64NewSize below the block's size cuts
// the file. The new pointer, or null with the old view still in place.
// a_blLock 0 when the caller holds the manager's lock.
void *OsMemSharedRemap(void *a_pvMem, uint64_t a_u64Offset, int64_t a_s64View, const char *a_szFile, int a_lLine,
                       uint8_t a_blLock, uint64_t a_u64NewSize);

EOSSTS OsMemSharedSetMode(EOSSHAREDMODE a_eossharedmode, const char *a_szFile, int a_lLine);
// Returns the previous mode.
EOSSHAREDMODE OsMemSharedExchangeMode(EOSSHAREDMODE a_eossharedmode);

// Forgets the shared mode, so that the next start decides it afresh.
void OsMemSharedTerminateStatic();

// The release of a shared block, for OsMemFree: the manager's lock is held
// and the record still in the table.
void OsMemSharedRelease(void *a_pvMem, OsMemRecord *a_posmemrecord);
