// The process-wide memory manager and its allocation tracker. Components call
// the C-style entry points, which test g_posmem and forward to it.
//
// Every live block is recorded in the tracker's table, which starts with
// 2,048 records and grows by chunks, each twice the size of the one before,
// so that no block is ever handed out untracked. Records never move, and the
// lowest free index is the next one taken (among threads, the lowest of the
// pool and of the taker's own few). Addresses are found through a hash index
// cut into stripes by address, each with its own lock, so that alloc and
// free cost the same at any number of live blocks and threads meet only on
// the same stripe. The allocator's own call runs outside every lock. The
// manager's lock (SpinLock) is all the stripes together; it is held, with
// the counters summed, while the trace lines are logged, so in debug every
// call takes it, and nothing the log does may allocate through the manager.
#pragma once

#include <cstddef>
#include <cstdint>

#include "os_types.h"

// The allocation method for ordinary requests.
constexpr int32_t OS_MEM_METHOD_MALLOC = 1;
constexpr int32_t OS_MEM_METHOD_GLOBALALLOC = 2;

// The records of the table's first chunk, and so its size until it grows.
constexpr uint32_t OS_MEM_TRACKER_SLOTS = 2048;

// Every request except one served by the data source manager's entry points
// gets this many zeroed bytes behind the size asked for.
constexpr size_t OS_MEM_SPARE_BYTES = 64;

enum eosmemtype : uint32_t {
    OS_MEMTYPE_UNDEFINED = 0,
    OS_MEMTYPE_MALLOC = 1,
    OS_MEMTYPE_GLOBALALLOC = 2,
    OS_MEMTYPE_VIRTUAL = 3,
    OS_MEMTYPE_MEMORYMAP = 4,
    OS_MEMTYPE_EXTERNAL = 5,
    OS_MEMTYPE_DSM = 6,
    OS_MEMTYPE_LAST = 7,
};

enum eosmemtracker : uint32_t {
    OS_MEMTRACKER_ADD = 1,
    OS_MEMTRACKER_REMOVE = 2,
    OS_MEMTRACKER_FINDADDRESS = 3,
    OS_MEMTRACKER_FINDNAME = 4,
    OS_MEMTRACKER_FINDNAMEPART = 5,
    OS_MEMTRACKER_REPLACEADDRESS = 6,
};

enum eosmemaccess : uint32_t {
    OS_MEMACCESS_READONLY = 1,
    OS_MEMACCESS_READWRITE = 2,
};

// One tracked block. Sizes are size_t so that blocks of 4 GiB and more keep
// their true size.
struct OsMemRecord {
    eosmemtype eosType;
    void *pvAddress;     // the block's address as last looked up
    size_t sizetSize;    // bytes recorded for the block
    size_t sizetOffset;  // shared blocks: the caller's offset in the file
    size_t sizetView;    // shared blocks: the mapped view; otherwise the size
    char szName[512];    // shared blocks: the file; per-thread blocks: the key
    uint32_t u32Flags;   // shared-block flags
    void *hFile;         // shared blocks only; null when none
    void *hMapping;      // shared blocks only; null when none
};

struct OsMemSettings {
    uint32_t u32Index;
    void *pvAddress;
    eosmemtype eosType;
    size_t sizetSize;
    size_t sizetOffset;
    size_t sizetView;
    char szName[512];
};

// The data source manager's memory entry points.
typedef void *(*OsMemPfnAlloc)(size_t a_sizetBytes);
typedef void (*OsMemPfnFree)(void *a_hMem);
typedef void *(*OsMemPfnLock)(void *a_hMem);
typedef void (*OsMemPfnUnlock)(void *a_hMem);

class COsMemImpl;
class COsLnk;

class COsMem {
public:
    COsMem(int32_t a_lMethod, int32_t a_lOwner);
    ~COsMem();
    COsMem(const COsMem &) = delete;
    COsMem &operator=(const COsMem &) = delete;

    void *OsMemAlloc(size_t a_sizetBytes, const char *a_szFile, int a_lLine, uint32_t a_eoslogflag,
                     uint8_t a_blLock, const char *a_szFunction);
    void OsMemFree(void *a_pvMem, const char *a_szFile, int a_lLine, uint32_t a_eoslogflag, uint8_t a_blLock);

    // Tracks a block allocated elsewhere; its free only drops the record.
    EOSSTS OsMemManageExternal(void *a_pvMem, size_t a_sizetBytes);

    // Frees a block another library handed over, without looking it up.
    void OsMemFreeForeign(void *a_pvMem, const char *a_szFile, int a_lLine, uint32_t a_eoslogflag,
                          uint8_t a_blLock);

    void *OsMemLock(void *a_hMem);
    void OsMemUnlock(void *a_hMem);

    // Only for blocks of the virtual kind.
    EOSSTS OsMemSetAccess(void *a_pvMem, eosmemaccess a_eosmemaccess);

    // Installs the data source manager's entry points, or clears them unless
    // setting 261 ForceUseGlobalAlloc is 1.
    EOSSTS OsMemSetDsm(OsMemPfnAlloc a_pfnalloc, OsMemPfnFree a_pfnfree, OsMemPfnLock a_pfnlock,
                       OsMemPfnUnlock a_pfnunlock);

    // a_blQuiet turns the "not found" line into a debug trace.
    EOSSTS OsMemGetSettings(void *a_pvMem, OsMemSettings *a_posmemsettings, uint8_t a_blQuiet);
    EOSSTS OsMemGetSettingsByName(const char *a_szName, OsMemSettings *a_posmemsettings, uint8_t a_blQuiet);

    // Checks the tracker's own records when the log's debug word has
    // OS_LOGDEBUG_HEAPCHECK; always 1. Takes the lock.
    int32_t OsMemHeapValidate(const char *a_szFile, int a_lLine);

    // Logs every used record, or only the one of a_pvMem. Takes no lock,
    // since the failure path calls it while holding it.
    void OsMemDump(void *a_pvMem);

    // The tracker's one operation on the table; the caller holds the lock.
    // a_pvAux: ADD and the lookups ignore it, FINDNAMEPART reads and writes
    // the start index through it (a uint32_t; when nothing more matches it
    // becomes the table's current size, OS_MEM_TRACKER_SLOTS until the table
    // grows), REPLACEADDRESS takes it as the new address (never null). ADD
    // fails only when the table cannot grow.
    OsMemRecord *Manage(const void *a_pvKey, void *a_pvAux, OsMemRecord *a_posmemrecord,
                        eosmemtracker a_eosmemtracker);

    // The manager's spin lock, for callers that combine several steps under
    // it and then pass lock 0.
    void SpinLock();
    void SpinUnlock();

    // For shared blocks, with the lock held: AC and CC rise before a block is
    // tried, CB (with its trace line) once it is tracked.
    void CountAlloc();
    void CountSharedBytes(void *a_pvMem, size_t a_sizetSize, const char *a_szName);

    // False when the manager could not build its implementation.
    bool HasImpl();

    // The named-globals list that OsMemGlobalsInit creates and
    // OsMemGlobalsTerm deletes; null while there is none.
    COsLnk *GetGlobals();
    void SetGlobals(COsLnk *a_poslnkGlobals);

private:
    COsMemImpl *m_posmemimpl;
};

extern COsMem *g_posmem;

// Zeroed, tracked memory with 64 spare zeroed bytes behind the size asked
// for, or null. a_blLock is 0 only where the caller holds the manager's lock.
void *OsMemAlloc(size_t a_sizetBytes, const char *a_szFile, int a_lLine, uint32_t a_eoslogflag,
                 uint8_t a_blLock = 1, const char *a_szFunction = nullptr);
void OsMemFree(void *a_pvMem, const char *a_szFile, int a_lLine, uint32_t a_eoslogflag, uint8_t a_blLock = 1);

// Setting 261 ForceUseGlobalAlloc (section 1) as OsMemSetDsm reads it, in
// any base. Without a configuration it reads the value set here (0 unless a
// test has set another).
int32_t OsMemCfgForceUseGlobalAlloc();
void OsMemCfgSetForceUseGlobalAlloc(int32_t a_lValue);
