// Spin locks on a 32-bit word (0 free, not 0 held) and named synchronisation
// objects. The word has no owner and no count: a thread that takes a word it
// already holds waits for ever. A word in shared memory works across
// processes, since a lock-free 32-bit atomic is address-free and a
// contender sleeps on the word itself.
#pragma once

#include <cstddef>
#include <cstdint>

#include "os_types.h"

// A kernel object handle of the platform layer (handle.h).
struct OsPlatHandle;

// Takes the word, without limit: spins briefly, then sleeps until a release
// wakes it. Returns 0 once held.
EOSSTS OsSyncSpinLock(uint32_t *a_pu32Lock);

// One try: OS_STS_SUCCESS when taken, OS_STS_BUSY when the word was held.
EOSSTS OsSyncSpinLockNoWait(uint32_t *a_pu32Lock);

// Frees the word and returns its previous value, 0 or 1; freeing a free word
// is harmless.
uint32_t OsSyncSpinUnlock(uint32_t *a_pu32Lock);

enum EOSSYNCTYPE : int32_t {
    OS_SYNCTYPE_UNDEFINED = 0,
    OS_SYNCTYPE_EVENT = 1,
    OS_SYNCTYPE_MUTEX = 2,
    OS_SYNCTYPE_LAST = 3,
};

enum EOSSYNCKIND : int32_t {
    OS_SYNCKIND_UNNAMED = 1,
    OS_SYNCKIND_NAMED = 2,
    OS_SYNCKIND_GROUP = 3,
};

constexpr int OS_SYNCGROUP_SLOTS = 8;
constexpr size_t OS_SYNCGROUP_NAMESIZE = 512;

// The shared block of a synchronisation group, a file of its own, little-endian.
// A slot holds the registering process id (0 = free): handle values mean
// nothing in another process, and a dead registrant's slot can be reclaimed.
struct OsSyncGroup {
    uint64_t u64Size;
    uint32_t u32Lock; // spin word, taken across processes
    uint32_t au32Slot[OS_SYNCGROUP_SLOTS];
    char aszName[OS_SYNCGROUP_SLOTS][OS_SYNCGROUP_NAMESIZE];
    uint32_t u32Spare;
};
static_assert(offsetof(OsSyncGroup, u32Lock) == 8, "spin word at offset 8");
static_assert(offsetof(OsSyncGroup, au32Slot) == 12, "slots at offset 12");
static_assert(offsetof(OsSyncGroup, aszName) == 44, "names at offset 44");
static_assert(offsetof(OsSyncGroup, u32Spare) == 4140, "spare at offset 4140");
static_assert(sizeof(OsSyncGroup) == 4144, "the group block is 4,144 bytes");

// The folder that holds group files: the configuration's RootCommonDirectory.
// Groups are refused while it is empty, as two processes with different
// current folders would otherwise never meet.
void OsSyncSetGroupDirectory(const char *a_szDirectory);
EOSSTS OsSyncGetGroupDirectory(char *a_szDirectory, size_t a_sizetDirectory);

class COsSyncImpl;

class COsSync {
public:
    COsSync();
    ~COsSync();
    COsSync(const COsSync &) = delete;
    COsSync &operator=(const COsSync &) = delete;

    // Events are auto-reset and start unsignalled; a_blFlag is only traced.
    EOSSTS EventCreate(const char *a_szName = nullptr, const char *a_szGroupName = nullptr, uint8_t a_blFlag = 0);
    EOSSTS EventOpen(const char *a_szName);
    EOSSTS EventCreateOrOpen(const char *a_szName, uint8_t a_blCreate);
    OsPlatHandle *EventGetHandle();
    EOSSTS EventIncludeProcessId(uint64_t a_u64ProcessId, OsPlatHandle *a_hProcess = nullptr);
    EOSSTS EventSet();
    void EventReset();
    // A negative time-out waits without limit.
    EOSSTS EventWait(int32_t a_lTimeout, char *a_szName = nullptr, size_t a_sizetName = 0);
    EOSSTS EventClose();

    // Short forms of the event operations.
    void Set();
    void Reset();
    EOSSTS Wait(int32_t a_lTimeout);
    void Close();

    // A mutex may be waited on, released and watched only by the thread that
    // created or opened it.
    EOSSTS MutexCreate(const char *a_szName, const char *a_szGroupName = nullptr);
    EOSSTS MutexOpen(const char *a_szName);
    EOSSTS MutexIncludeProcessId(uint64_t a_u64ProcessId, OsPlatHandle *a_hProcess = nullptr);
    EOSSTS MutexWait(int32_t a_lTimeout, char *a_szName = nullptr, size_t a_sizetName = 0);
    EOSSTS MutexRelease(const char *a_szName);
    EOSSTS MutexClose();

    EOSSYNCTYPE GetType();
    EOSSTS GetName(char *a_szName, size_t a_sizetName);
    EOSSTS GetGroupName(char *a_szGroupName, size_t a_sizetGroupName);

private:
    COsSyncImpl *m_possyncimpl;
};

// Bare events: named ones are created, or opened when they exist; unnamed
// ones stay in the process. The security attributes are not read: named
// objects are always made with mode 0600. File and line are not used.
OsPlatHandle *OsSyncCreateEventA(const void *a_pvSecurityAttributes, uint8_t a_blManualReset,
                                 uint8_t a_blInitialState, const char *a_szName, const char *a_szFile = nullptr,
                                 int a_lLine = 0);
OsPlatHandle *OsSyncCreateEventW(const void *a_pvSecurityAttributes, uint8_t a_blManualReset,
                                 uint8_t a_blInitialState, const char16_t *a_wszName, const char *a_szFile = nullptr,
                                 int a_lLine = 0);

// The monotonic clock in nanoseconds; the frequency is 1,000,000,000.
uint64_t OsSyncPerformanceCounter();
uint64_t OsSyncPerformanceFrequency();
double OsSyncPerformanceSeconds(uint64_t a_u64Start);
