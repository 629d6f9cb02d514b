/*
 * Implements named events and mutexes shared between processes as a 112-byte block in a /dev/shm
 * file that each process maps through the file-mapping layer. A name is sanitized into a file
 * name, the creator fills the block through InitBlock, and every handle counts itself in u32Users
 * under the robust guard mutex. The last closer marks the block dead and unlinks the name, so an
 * opener that still reached the old file retries and gets a new one. Events are a signalled word
 * waited on with OsPlatWordWait; mutexes are robust, recursive, process-shared pthread mutexes, so
 * a dead holder shows up as OS_STS_PROCESSDIED.
 */
#include "namedobject.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <linux/futex.h>
#include <pthread.h>
#include <strings.h>

#include "filemapping.h"
#include "lasterror.h"
#include "perfcounter.h"
#include "thread.h"
#include "threadinfo.h"

namespace {

constexpr uint32_t kMagic = 0x4f53565a; // "ZVSO"
// The sanitized name is appended directly, giving /dev/shm/zvs.<name>.
constexpr char kShmFolder[] = "/dev/shm/zvs.";
constexpr char kGlobalPrefix[] = "Global\\";
constexpr size_t kGlobalPrefixLength = sizeof(kGlobalPrefix) - 1;
// Room in a file name for the temporary suffix of a block being made.
constexpr size_t kMaxObjectName = 200;
// Hex digits of the 64-bit name hash, written after a '-'.
constexpr size_t kHashDigits = 16;
// Rounds of open-and-attach that may each meet a dying block before the call gives up with EAGAIN.
constexpr int kAttachAttempts = 8;
// An event wait re-checks its word at least this often, even without a wake.
constexpr int64_t kWaitSliceMs = 100;
constexpr int64_t kMutexPollMs = 2;

// The block every process maps; native byte order, as it never leaves the machine.
struct OsPlatNamedBlock {
    // InitBlock writes this last, and Attach refuses a block where it does not match.
    uint32_t u32Magic;
    uint32_t u32Type;
    uint32_t u32Manual;
    uint32_t u32Users;
    uint32_t u32Dead; // set by the last user before it removes the name
    uint32_t u32Signalled;
    uint32_t au32Spare[2];
    pthread_mutex_t mutexGuard; // guards the user count
    pthread_mutex_t mutexObject;
};
// Every process maps the same bytes, so these pin the size and offsets.
static_assert(sizeof(pthread_mutex_t) == 40, "the block layout assumes glibc's 40-byte mutex");
static_assert(offsetof(OsPlatNamedBlock, mutexGuard) == 32, "guard mutex at offset 32");
static_assert(sizeof(OsPlatNamedBlock) == 112, "the named block is 112 bytes");

// Creation arguments handed through the mapping layer to InitBlock; Create stores each flag as 0
// or 1.
struct OsPlatNamedInit {
    uint32_t u32Type;
    uint8_t blManual;
    uint8_t blInitial;
};

// Hashes the whole original name, xor-then-multiply per byte, so names that sanitize to the same
// text still differ in their suffix.
uint64_t HashName(const char *a_szName)
{
    uint64_t u64Hash = 0xcbf29ce484222325ULL;
    for (const char *psz = a_szName; *psz != '\0'; ++psz) {
        u64Hash = (u64Hash ^ static_cast<unsigned char>(*psz)) * 0x100000001b3ULL;
    }
    return u64Hash;
}

bool IsNameByte(char a_ch)
{
    return (a_ch >= 'A' && a_ch <= 'Z') || (a_ch >= 'a' && a_ch <= 'z') || (a_ch >= '0' && a_ch <= '9') ||
           a_ch == '.' || a_ch == '_' || a_ch == '-';
}

// Process-shared and robust: when a holder dies, the next locker gets EOWNERDEAD instead of
// waiting forever.
void InitMutex(pthread_mutex_t *a_pmutex, int a_lType)
{
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
    pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
    pthread_mutexattr_settype(&attr, a_lType);
    pthread_mutex_init(a_pmutex, &attr);
    pthread_mutexattr_destroy(&attr);
}

void InitBlock(void *a_pvView, void *a_pvArg)
{
    auto *pinit = static_cast<const OsPlatNamedInit *>(a_pvArg);
    auto *pblock = static_cast<OsPlatNamedBlock *>(a_pvView);
    pblock->u32Type = pinit->u32Type;
    pblock->u32Manual = pinit->blManual;
    pblock->u32Signalled = pinit->blInitial;
    InitMutex(&pblock->mutexGuard, PTHREAD_MUTEX_NORMAL);
    // Recursive, so the holding thread may wait again; each wait then needs its own release.
    InitMutex(&pblock->mutexObject, PTHREAD_MUTEX_RECURSIVE);
    pblock->u32Magic = kMagic;
}

// A process that died holding the guard left the count as it was; go on.
void LockGuard(OsPlatNamedBlock *a_pblock)
{
    if (pthread_mutex_lock(&a_pblock->mutexGuard) == EOWNERDEAD) {
        pthread_mutex_consistent(&a_pblock->mutexGuard);
    }
}

// The time left before a deadline, or -1 for none.
int64_t Remaining(int64_t a_s64Deadline)
{
    // For example, with deadline 1000: at 950 it gives 50, at 1200 it gives 0, meaning expired.
    return a_s64Deadline < 0 ? -1 : std::max<int64_t>(0, a_s64Deadline - OsPlatMonotonicMs());
}

// A manual event only reads the word and leaves it set; an auto event swaps 1 for 0, so only one
// of several waiters takes a signal.
bool TryEvent(OsPlatNamedBlock *a_pblock)
{
    std::atomic_ref<uint32_t> signalled(a_pblock->u32Signalled);
    if (a_pblock->u32Manual != 0) {
        return signalled.load(std::memory_order_acquire) != 0;
    }
    uint32_t u32Expected = 1;
    return signalled.compare_exchange_strong(u32Expected, 0, std::memory_order_acq_rel);
}

EOSSTS WaitEvent(OsPlatNamedBlock *a_pblock, int64_t a_s64Deadline)
{
    for (;;) {
        if (TryEvent(a_pblock)) {
            return OS_STS_SUCCESS;
        }
        int64_t s64Left = Remaining(a_s64Deadline);
        if (s64Left == 0) {
            return OS_STS_TIMEOUT;
        }
        // Sleeps while the word is 0, for at most a slice: with no deadline 100 ms, with 30 ms
        // left 30 ms.
        OsPlatWordWait(&a_pblock->u32Signalled, 0, s64Left < 0 ? kWaitSliceMs : std::min(s64Left, kWaitSliceMs));
    }
}

// EOWNERDEAD still grants the lock; marking it consistent lets later lockers succeed normally.
// EBUSY from trylock counts as a timeout, so WaitMutex keeps polling.
EOSSTS MutexResult(OsPlatNamedBlock *a_pblock, int a_lResult)
{
    switch (a_lResult) {
    case 0:
        return OS_STS_SUCCESS;
    case EOWNERDEAD:
        pthread_mutex_consistent(&a_pblock->mutexObject);
        return OS_STS_PROCESSDIED;
    case EBUSY:
    case ETIMEDOUT:
        return OS_STS_TIMEOUT;
    default:
        OsPlatSetLastError(static_cast<uint32_t>(a_lResult));
        return OS_STS_FAIL;
    }
}

// A timed wait polls: the timed lock call's report of a dead holder is not
// seen by ThreadSanitizer, which would then flag the later unlock.
EOSSTS WaitMutex(OsPlatNamedBlock *a_pblock, int64_t a_s64Deadline)
{
    if (a_s64Deadline < 0) {
        return MutexResult(a_pblock, pthread_mutex_lock(&a_pblock->mutexObject));
    }
    for (;;) {
        EOSSTS eossts = MutexResult(a_pblock, pthread_mutex_trylock(&a_pblock->mutexObject));
        int64_t s64Left = Remaining(a_s64Deadline);
        // Tries at least once, so a zero timeout is a single trylock: the deadline is then now,
        // trylock gives EBUSY, Remaining gives 0, and TIMEOUT comes back.
        if (eossts != OS_STS_TIMEOUT || s64Left == 0) {
            return eossts;
        }
        OsPlatSleep(static_cast<uint32_t>(std::min(s64Left, kMutexPollMs)));
    }
}

} // namespace

// One per handle; it owns its mapping, and several handles to one name in a process each count as
// a user.
struct OsPlatNamedObject {
    OsPlatFileMapping *pmapping;
    OsPlatNamedBlock *pblock;
};

namespace {

// Joins the block as one more user, unless its last user is leaving:
// then the caller must look the name up again.
EOSSTS Attach(OsPlatFileMapping *a_pmapping, uint32_t a_eosplatnamed, OsPlatNamedObject **a_ppobject)
{
    auto *pblock = static_cast<OsPlatNamedBlock *>(OsPlatFileMappingView(a_pmapping));
    // OS_PLATNAMED_ANY skips the type check; on failure the caller closes the mapping.
    if (pblock->u32Magic != kMagic ||
        (a_eosplatnamed != OS_PLATNAMED_ANY && pblock->u32Type != a_eosplatnamed)) {
        OsPlatSetLastError(EINVAL);
        return OS_STS_FAIL;
    }
    LockGuard(pblock);
    // The dead check and the increment share the guard with Close's decrement and dead flag, so no
    // one joins a block after its last user has marked it.
    bool blDead = pblock->u32Dead != 0;
    if (!blDead) {
        pblock->u32Users += 1;
    }
    pthread_mutex_unlock(&pblock->mutexGuard);
    if (blDead) {
        return OS_STS_RETRY;
    }
    *a_ppobject = new OsPlatNamedObject{a_pmapping, pblock};
    return OS_STS_SUCCESS;
}

// A non-null init allows creating the file. On OS_STS_RETRY a creator loops and makes a new file,
// as the dead name was unlinked; an opener stops with ENOENT, since the name is gone.
EOSSTS OpenOrCreate(uint32_t a_eosplatnamed, const char *a_szName, const OsPlatNamedInit *a_pinit,
                    OsPlatNamedObject **a_ppobject, uint8_t *a_pblExisted)
{
    char szPath[PATH_MAX];
    EOSSTS eossts = OsPlatNamedObjectPath(a_szName, szPath, sizeof(szPath));
    for (int lAttempt = 0; eossts == OS_STS_SUCCESS && lAttempt < kAttachAttempts; ++lAttempt) {
        OsPlatFileMapping *pmapping = nullptr;
        uint8_t blCreated = 0;
        eossts = OsPlatFileMappingOpen(szPath, sizeof(OsPlatNamedBlock), a_pinit != nullptr ? 1 : 0, InitBlock,
                                       const_cast<OsPlatNamedInit *>(a_pinit), &pmapping, &blCreated);
        if (eossts != OS_STS_SUCCESS) {
            return eossts;
        }
        eossts = Attach(pmapping, a_eosplatnamed, a_ppobject);
        if (eossts == OS_STS_SUCCESS) {
            if (a_pblExisted != nullptr) {
                *a_pblExisted = blCreated != 0 ? 0 : 1;
            }
            return OS_STS_SUCCESS;
        }
        OsPlatFileMappingClose(pmapping);
        if (eossts == OS_STS_RETRY) {
            eossts = a_pinit != nullptr ? OS_STS_SUCCESS : OsPlatStsFromErrno(ENOENT);
        }
    }
    // Still SUCCESS here only when every round met a dying block.
    return eossts == OS_STS_SUCCESS ? OsPlatStsFromErrno(EAGAIN) : eossts;
}

// The kernel id of the thread holding the mutex, 0 when free: a robust
// mutex keeps it in its futex word.
uint64_t MutexOwner(OsPlatNamedBlock *a_pblock)
{
    // A relaxed read of glibc's lock word; FUTEX_TID_MASK drops the waiter and owner-died bits.
    auto u32Word = static_cast<uint32_t>(
        std::atomic_ref<int>(a_pblock->mutexObject.__data.__lock).load(std::memory_order_relaxed));
    return u32Word & FUTEX_TID_MASK;
}

// glibc keeps the robust list of the threads that hold robust mutexes in the
// mutexes themselves; a block unmapped while one of our threads holds its
// mutex would leave that list pointing into nothing.
bool HeldInThisProcess(OsPlatNamedBlock *a_pblock)
{
    // An event has no holder.
    if (a_pblock->u32Type != OS_PLATNAMED_MUTEX) {
        return false;
    }
    uint64_t u64Owner = MutexOwner(a_pblock);
    return u64Owner != 0 && OsPlatThreadExists(u64Owner);
}

} // namespace

EOSSTS OsPlatNamedObjectSanitize(const char *a_szName, size_t a_sizetMax, char *a_szOut, size_t a_sizetOut)
{
    // Rejects a null or empty name, a limit with no room for '-' and 16 digits, and an output not
    // larger than the limit.
    if (a_szName == nullptr || *a_szName == '\0' || a_szOut == nullptr || a_sizetMax <= kHashDigits + 1 ||
        a_sizetOut <= a_sizetMax) {
        return OsPlatStsFromErrno(EINVAL);
    }
    size_t sizetLength = strlen(a_szName);
    // A name made only of dots starts as changed, so its dots become '_' too.
    bool blChanged = strspn(a_szName, ".") == sizetLength;
    size_t sizetKeep = std::min(sizetLength, a_sizetMax);
    for (size_t i = 0; i < sizetKeep; ++i) {
        // Bytes other than letters, digits, '.', '_' and '-' become '_'.
        bool blGood = IsNameByte(a_szName[i]) && !(blChanged && a_szName[i] == '.');
        a_szOut[i] = blGood ? a_szName[i] : '_';
        blChanged = blChanged || !blGood;
    }
    a_szOut[sizetKeep] = '\0';
    if (!blChanged && sizetLength <= a_sizetMax) {
        return OS_STS_SUCCESS;
    }
    // Leaves room for the suffix within the limit. For example, "a/b" with limit 200 becomes
    // "a_b", cut stays 3, and the result is "a_b-" plus 16 digits; a valid 300-byte name is cut to
    // 183 bytes, and the suffix brings it to 200.
    size_t sizetCut = std::min(sizetKeep, a_sizetMax - kHashDigits - 1);
    snprintf(a_szOut + sizetCut, a_sizetOut - sizetCut, "-%016llx",
             static_cast<unsigned long long>(HashName(a_szName)));
    return OS_STS_SUCCESS;
}

EOSSTS OsPlatNamedObjectPath(const char *a_szName, char *a_szPath, size_t a_sizetPath)
{
    // The buffer must hold the folder, a name of up to 200 bytes, and the terminator counted by
    // sizeof.
    if (a_szName == nullptr || a_szPath == nullptr || a_sizetPath < sizeof(kShmFolder) + kMaxObjectName) {
        return OsPlatStsFromErrno(EINVAL);
    }
    // The prefix is matched without regard to case and dropped, so "Global\Foo" and "Foo" name the
    // same file.
    if (strncasecmp(a_szName, kGlobalPrefix, kGlobalPrefixLength) == 0) {
        a_szName += kGlobalPrefixLength;
    }
    memcpy(a_szPath, kShmFolder, sizeof(kShmFolder));
    size_t sizetFolder = sizeof(kShmFolder) - 1;
    return OsPlatNamedObjectSanitize(a_szName, kMaxObjectName, a_szPath + sizetFolder, a_sizetPath - sizetFolder);
}

EOSSTS OsPlatNamedObjectCreate(uint32_t a_eosplatnamed, const char *a_szName, uint8_t a_blManualReset,
                               uint8_t a_blInitialState, OsPlatNamedObject **a_ppobject, uint8_t *a_pblExisted)
{
    if (a_ppobject == nullptr || (a_eosplatnamed != OS_PLATNAMED_EVENT && a_eosplatnamed != OS_PLATNAMED_MUTEX)) {
        return OsPlatStsFromErrno(EINVAL);
    }
    OsPlatNamedInit init{a_eosplatnamed, static_cast<uint8_t>(a_blManualReset != 0),
                         static_cast<uint8_t>(a_blInitialState != 0)};
    return OpenOrCreate(a_eosplatnamed, a_szName, &init, a_ppobject, a_pblExisted);
}

EOSSTS OsPlatNamedObjectOpen(uint32_t a_eosplatnamed, const char *a_szName, OsPlatNamedObject **a_ppobject)
{
    // Any type up to OS_PLATNAMED_MUTEX passes here; Attach then matches the block's type unless
    // it is OS_PLATNAMED_ANY.
    if (a_ppobject == nullptr || a_eosplatnamed > OS_PLATNAMED_MUTEX) {
        return OsPlatStsFromErrno(EINVAL);
    }
    return OpenOrCreate(a_eosplatnamed, a_szName, nullptr, a_ppobject, nullptr);
}

void OsPlatNamedObjectClose(OsPlatNamedObject *a_pobject)
{
    if (a_pobject == nullptr) {
        return;
    }
    OsPlatNamedBlock *pblock = a_pobject->pblock;
    LockGuard(pblock);
    pblock->u32Users -= 1;
    // The dead flag and the unlink happen under the guard, so an opener that maps the old file
    // later sees the flag and retries.
    if (pblock->u32Users == 0) {
        pblock->u32Dead = 1;
        OsPlatFileMappingUnlink(a_pobject->pmapping);
    }
    pthread_mutex_unlock(&pblock->mutexGuard);
    // The mapping is abandoned rather than closed while a thread here still holds the mutex, for
    // the reason given at HeldInThisProcess.
    if (HeldInThisProcess(pblock)) {
        OsPlatFileMappingAbandon(a_pobject->pmapping);
    } else {
        OsPlatFileMappingClose(a_pobject->pmapping);
    }
    delete a_pobject;
}

uint32_t OsPlatNamedObjectGetType(const OsPlatNamedObject *a_pobject)
{
    // Null gives 0, which matches neither type, so Set, Reset and Release refuse a null handle.
    return a_pobject != nullptr ? a_pobject->pblock->u32Type : 0;
}

EOSSTS OsPlatNamedObjectSet(OsPlatNamedObject *a_pobject)
{
    if (OsPlatNamedObjectGetType(a_pobject) != OS_PLATNAMED_EVENT) {
        return OsPlatStsFromErrno(EINVAL);
    }
    std::atomic_ref<uint32_t>(a_pobject->pblock->u32Signalled).store(1, std::memory_order_release);
    // Wakes every waiter; for an auto event they race on the swap, one wins and the others sleep
    // again.
    OsPlatWordWake(&a_pobject->pblock->u32Signalled, UINT32_MAX);
    return OS_STS_SUCCESS;
}

EOSSTS OsPlatNamedObjectReset(OsPlatNamedObject *a_pobject)
{
    if (OsPlatNamedObjectGetType(a_pobject) != OS_PLATNAMED_EVENT) {
        return OsPlatStsFromErrno(EINVAL);
    }
    // No wake is needed, as waiters sleep only while the word is 0.
    std::atomic_ref<uint32_t>(a_pobject->pblock->u32Signalled).store(0, std::memory_order_release);
    return OS_STS_SUCCESS;
}

EOSSTS OsPlatNamedObjectRelease(OsPlatNamedObject *a_pobject)
{
    if (OsPlatNamedObjectGetType(a_pobject) != OS_PLATNAMED_MUTEX) {
        return OsPlatStsFromErrno(EINVAL);
    }
    // Only the holder may release; asking first keeps a stray release from
    // reaching the mutex at all.
    if (MutexOwner(a_pobject->pblock) != OsPlatGetCurrentThreadId()) {
        OsPlatSetLastError(EPERM);
        return OS_STS_FAIL;
    }
    int lResult = pthread_mutex_unlock(&a_pobject->pblock->mutexObject);
    return lResult == 0 ? OS_STS_SUCCESS : (OsPlatStsFromErrno(lResult), OS_STS_FAIL);
}

EOSSTS OsPlatNamedObjectWait(OsPlatNamedObject *a_pobject, int64_t a_s64TimeoutMs)
{
    if (a_pobject == nullptr) {
        return OsPlatStsFromErrno(EINVAL);
    }
    // The deadline is absolute monotonic time: a 250 ms timeout at time 1000 gives 1250, and a
    // negative timeout waits without limit.
    int64_t s64Deadline = a_s64TimeoutMs < 0 ? -1 : OsPlatMonotonicMs() + a_s64TimeoutMs;
    if (a_pobject->pblock->u32Type == OS_PLATNAMED_MUTEX) {
        return WaitMutex(a_pobject->pblock, s64Deadline);
    }
    return WaitEvent(a_pobject->pblock, s64Deadline);
}
