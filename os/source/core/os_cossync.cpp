/*
 * Provides cross-process synchronization: a three-state spin word that can live in shared memory,
 * the COsSync event and mutex wrapper, and groups of named objects kept in a memory-mapped file so
 * that one wait covers every member. COsSync forwards each call to a COsSyncImpl, which holds the
 * platform handle, an optional watched process and, for a group, a slot in the shared block.
 * Create or Open must come first; Wait, Release and IncludeProcessId then use the handle, and
 * Close undoes everything and zeroes the implementation. The group block is guarded by its own
 * spin word, and its file is unlinked under that word by the last member to leave. Plain event
 * creation and performance counter helpers close the file.
 */
#include "os_cossync.h"

#include <atomic>
#include <bit>
#include <cstring>
#include <new>
#include <strings.h>

#include "filemapping.h"
#include "handle.h"
#include "lasterror.h"
#include "namedobject.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cosstring.h"
#include "perfcounter.h"
#include "process.h"
#include "thread.h"
#include "threadinfo.h"

// The spin word is also the lock of a group block mapped by several processes, so atomic
// operations on it must not fall back to a lock that is private to one process.
static_assert(std::atomic_ref<uint32_t>::is_always_lock_free, "the spin word must be lock-free");
// Other processes read the same group block as raw memory, so its integer fields must have one
// fixed byte order.
static_assert(std::endian::native == std::endian::little, "the group block is little-endian");

namespace {

// A held word reads 2 once a contender sleeps on it, so that only then does
// a release pay for a wake; callers read "held" as not 0.
constexpr uint32_t kSpinFree = 0;
constexpr uint32_t kSpinHeld = 1;
constexpr uint32_t kSpinSleepers = 2;
// A short spin before sleeping, as most sections a word guards end within it.
constexpr int kSpinTries = 100;

// Takes the word only when it reads free (0) and marks it held (1). A word that already reads 1 or
// 2 is left unchanged. Acquire ordering on success makes the previous owner's writes visible to
// the new owner.
bool SpinTry(std::atomic_ref<uint32_t> a_word)
{
    uint32_t u32Expected = kSpinFree;
    return a_word.compare_exchange_strong(u32Expected, kSpinHeld, std::memory_order_acquire,
                                          std::memory_order_relaxed);
}

} // namespace

// Example: A holds the word (1) and B spins 100 times. B's exchange to 2 returns 1, so B sleeps.
// A's unlock sees 2 and wakes one sleeper. B's next exchange returns 0, so B owns the word, which
// stays at 2.
EOSSTS OsSyncSpinLock(uint32_t *a_pu32Lock)
{
    std::atomic_ref<uint32_t> word(*a_pu32Lock);
    // The relaxed load before the compare-exchange keeps contenders reading the word while it is
    // held, rather than trying to write it on every pass.
    for (int lTry = 0; lTry < kSpinTries; ++lTry) {
        if (word.load(std::memory_order_relaxed) == kSpinFree && SpinTry(word)) {
            return OS_STS_SUCCESS;
        }
        OsPlatCpuPause();
    }
    // Taken this way the word stays marked, so the next release wakes whoever still sleeps.
    while (word.exchange(kSpinSleepers, std::memory_order_acquire) != kSpinFree) {
        // The value 2 is passed as the value the word is expected to hold. After waking, the loop
        // tries again, because another thread may have taken the word first.
        OsPlatWordWait(a_pu32Lock, kSpinSleepers, -1);
    }
    return OS_STS_SUCCESS;
}

// A single attempt with no spinning and no sleeping. A word marked for sleepers (2) also reports
// OS_STS_BUSY.
EOSSTS OsSyncSpinLockNoWait(uint32_t *a_pu32Lock)
{
    return SpinTry(std::atomic_ref<uint32_t>(*a_pu32Lock)) ? OS_STS_SUCCESS : OS_STS_BUSY;
}

uint32_t OsSyncSpinUnlock(uint32_t *a_pu32Lock)
{
    // The release exchange publishes the owner's writes before the word reads free.
    uint32_t u32Previous = std::atomic_ref<uint32_t>(*a_pu32Lock).exchange(kSpinFree, std::memory_order_release);
    if (u32Previous == kSpinSleepers) {
        OsPlatWordWake(a_pu32Lock, 1);
    }
    // Both held states (1 and 2) are reported as kSpinHeld, so a caller learns only whether the
    // word was held at all.
    return u32Previous == kSpinFree ? kSpinFree : kSpinHeld;
}

namespace {

// The values of m_lUseState. FREE is 0, so the zero state produced by the value-initializing new
// and by Close's memset counts as unused.
enum EOSSYNCUSE : int32_t {
    OS_SYNCUSE_FREE = 0,
    OS_SYNCUSE_CREATED = 1,
    OS_SYNCUSE_OPENED = 2,
};

// kNameSize bounds every object and group name buffer here, and also each slot name field in the
// group block.
constexpr size_t kNameSize = OS_SYNCGROUP_NAMESIZE;
constexpr char kGlobalPrefix[] = "Global\\";
constexpr size_t kGlobalPrefixLength = sizeof(kGlobalPrefix) - 1;
// Group file names leave room for the suffix of a file being made.
constexpr size_t kMaxGroupFileName = 200;
// The number of times OpenGroupFile tries again after finding a group file that was unlinked in
// the meantime.
constexpr int kGroupAttempts = 8;
// Marks a wait-list entry that is not a group slot.
constexpr int kEntryProcess = -1;
constexpr int kEntryOwn = -2;

// The group directory is process-wide state. It is read and written only while this spin word is
// held.
uint32_t s_u32GroupDirectoryLock = 0;
char s_szGroupDirectory[kNameSize] = {};

const char *TypeText(int32_t a_eossynctype)
{
    // The indexing assumes that OS_SYNCTYPE_UNDEFINED through OS_SYNCTYPE_LAST take the values 0
    // to 3 in this order. Any value outside that range gives "Unknown".
    static const char *const s_aszType[] = {"Undefined", "Event", "Mutex", "Last"};
    return a_eossynctype >= OS_SYNCTYPE_UNDEFINED && a_eossynctype <= OS_SYNCTYPE_LAST ? s_aszType[a_eossynctype]
                                                                                       : "Unknown";
}

const char *NullText(const char *a_sz)
{
    return a_sz != nullptr ? a_sz : "null";
}

bool IsEmpty(const char *a_sz)
{
    return a_sz == nullptr || *a_sz == '\0';
}

// "Global\x" and "x" are one object.
const char *StripGlobal(const char *a_szName)
{
    // The comparison ignores case, so "global\Ready" and "GLOBAL\Ready" both become "Ready".
    // kGlobalPrefixLength is 7, because sizeof also counts the terminator.
    return strncasecmp(a_szName, kGlobalPrefix, kGlobalPrefixLength) == 0 ? a_szName + kGlobalPrefixLength
                                                                           : a_szName;
}

// A slot name comes from a file other processes write: use it only when it
// ends within its field.
const char *SlotName(const OsSyncGroup *a_posgroup, int a_lSlot)
{
    const char *pszName = a_posgroup->aszName[a_lSlot];
    // An empty name is treated the same as a missing one, so callers skip that slot.
    return memchr(pszName, '\0', kNameSize) != nullptr && *pszName != '\0' ? pszName : nullptr;
}

uint32_t PlatType(int32_t a_eossynctype)
{
    // Every type other than mutex maps to an event, including an undefined type.
    return a_eossynctype == OS_SYNCTYPE_MUTEX ? OS_PLATNAMED_MUTEX : OS_PLATNAMED_EVENT;
}

// Passed to OsPlatFileMappingOpen as the initializer of the view. It stamps the block size that
// TakeSlot compares against before using the block.
void InitGroup(void *a_pvView, void *)
{
    static_cast<OsSyncGroup *>(a_pvView)->u64Size = sizeof(OsSyncGroup);
}

// The platform layer refuses a name that is a link, or an object another
// user made first: say so, as the caller's failure line alone would not.
EOSSTS LogRefused(EOSSTS a_eossts, const char *a_szName)
{
    if (a_eossts == OS_STS_ACCESSDENIED) {
        OS_LOG(OS_LOGLEVEL_ERROR, "sync>>> refused <%s>: a link, another user's object or not mode 0600...%u",
               a_szName, OsPlatGetLastError());
    }
    // The status is returned unchanged, so callers can wrap a platform call in this function and
    // still test its result.
    return a_eossts;
}

} // namespace

// A null directory is stored as empty. A directory too long for the buffer also leaves it empty,
// and JoinGroup then refuses every group.
void OsSyncSetGroupDirectory(const char *a_szDirectory)
{
    OsSyncSpinLock(&s_u32GroupDirectoryLock);
    if (SStrCpy(s_szGroupDirectory, sizeof(s_szGroupDirectory), a_szDirectory != nullptr ? a_szDirectory : "") != 0) {
        s_szGroupDirectory[0] = '\0';
    }
    OsSyncSpinUnlock(&s_u32GroupDirectoryLock);
}

// The copy is made under the spin word, so a concurrent OsSyncSetGroupDirectory cannot hand back a
// half-written path.
EOSSTS OsSyncGetGroupDirectory(char *a_szDirectory, size_t a_sizetDirectory)
{
    OsSyncSpinLock(&s_u32GroupDirectoryLock);
    int lResult = SStrCpy(a_szDirectory, a_sizetDirectory, s_szGroupDirectory);
    OsSyncSpinUnlock(&s_u32GroupDirectoryLock);
    return lResult == 0 ? OS_STS_SUCCESS : OS_STS_FAIL;
}

// The state behind one COsSync. Its value-initialized form, which is also what Close's memset
// produces, is the free state: no handles, no group, type 0. m_szName is stored without any
// "Global\" prefix. m_u64GroupSlot is meaningful only while m_blSlotTaken is set. m_blBorrowed
// marks an m_hProcess that belongs to the caller. The snapshot is a private copy of the shared
// block, used so that a wait never reads memory that other processes change.
class COsSyncImpl {
public:
    int32_t m_lUseState;
    int32_t m_eossynckind;
    char m_szName[kNameSize];
    char m_szGroupName[kNameSize];
    uint64_t m_u64ProcessId;
    uint64_t m_u64CreatorThreadId;
    int32_t m_eossynctype;
    uint8_t m_blCreated;
    OsPlatHandle *m_hObject;
    OsPlatHandle *m_hProcess;
    uint64_t m_u64GroupSlot;
    OsSyncGroup *m_possyncgroupShared;
    OsSyncGroup *m_possyncgroupSnapshot;
    uint8_t m_blBorrowed;
    uint8_t m_blSlotTaken;
    OsPlatFileMapping *m_posplatfilemappingGroup;
    // Other members of the group as this process opened them, by name.
    OsPlatHandle *m_ahMember[OS_SYNCGROUP_SLOTS];
    char m_aszMember[OS_SYNCGROUP_SLOTS][kNameSize];

    EOSSTS Create(int32_t a_eossynctype, const char *a_szName, const char *a_szGroupName, uint8_t a_blFlag);
    EOSSTS Open(int32_t a_eossynctype, const char *a_szName);
    EOSSTS IncludeProcessId(uint64_t a_u64ProcessId, OsPlatHandle *a_hProcess);
    EOSSTS Wait(int32_t a_lTimeout, char *a_szName, size_t a_sizetName);
    EOSSTS Release(const char *a_szName);
    void Close();

private:
    EOSSTS Begin(int32_t a_lUseState, int32_t a_eossynctype, const char *a_szName, const char *a_szGroupName);
    EOSSTS MakeObject();
    EOSSTS JoinGroup();
    EOSSTS OpenGroupFile(const char *a_szPath);
    EOSSTS TakeSlot();
    void ReclaimStaleSlots();
    void LeaveGroup();
    void ForgetProcess();
    void CloseMembers();
    bool IsOtherThread();
    OsPlatHandle *Member(int a_lSlot, const char *a_szName);
    size_t BuildWaitList(OsPlatHandle **a_ah, int *a_alEntry);
    EOSSTS CopyEntryName(int a_lEntry, char *a_szName, size_t a_sizetName);
    EOSSTS ReleaseMember(const char *a_szName);
};

// The names are copied only when they are non-empty, and a name longer than kNameSize fails the
// call. The kind follows the first name present. For example, Create(EVENT, "Global\Ready",
// nullptr) stores "Ready" with kind NAMED. The calling thread is recorded for IsOtherThread.
EOSSTS COsSyncImpl::Begin(int32_t a_lUseState, int32_t a_eossynctype, const char *a_szName,
                          const char *a_szGroupName)
{
    m_lUseState = a_lUseState;
    m_eossynctype = a_eossynctype;
    m_blCreated = 0;
    m_u64CreatorThreadId = OsPlatGetCurrentThreadId();
    if (!IsEmpty(a_szName) && SStrCpy(m_szName, sizeof(m_szName), StripGlobal(a_szName)) != 0) {
        return OS_STS_FAIL;
    }
    if (!IsEmpty(a_szGroupName) && SStrCpy(m_szGroupName, sizeof(m_szGroupName), a_szGroupName) != 0) {
        return OS_STS_FAIL;
    }
    m_eossynckind = !IsEmpty(a_szGroupName) ? OS_SYNCKIND_GROUP
                    : !IsEmpty(a_szName)    ? OS_SYNCKIND_NAMED
                                            : OS_SYNCKIND_UNNAMED;
    return OS_STS_SUCCESS;
}

EOSSTS COsSyncImpl::MakeObject()
{
    // Whether the named object already existed is collected but not acted on: creating a name that
    // someone else made attaches to their object.
    uint8_t blExisted = 0;
    EOSSTS eossts = OS_STS_FAIL;
    switch (m_eossynctype) {
    case OS_SYNCTYPE_EVENT:
        // An unnamed event gets an anonymous handle. The two zeros are the manual-reset and
        // initial-state arguments in the order OsSyncCreateEventA uses, so the event resets
        // automatically and starts unsignaled.
        eossts = m_eossynckind == OS_SYNCKIND_UNNAMED
                     ? OsPlatHandleCreateEvent(0, 0, &m_hObject)
                     : OsPlatHandleCreateNamed(OS_PLATNAMED_EVENT, m_szName, 0, 0, &m_hObject, &blExisted);
        if (LogRefused(eossts, m_szName) != OS_STS_SUCCESS) {
            OS_LOG(OS_LOGLEVEL_ERROR, "sync>>> CreateEvent failed...");
            return OS_STS_FAIL;
        }
        return OS_STS_SUCCESS;
    case OS_SYNCTYPE_MUTEX:
        // Create has already required a name for a mutex, so m_szName is never empty here.
        eossts = OsPlatHandleCreateNamed(OS_PLATNAMED_MUTEX, m_szName, 0, 0, &m_hObject, &blExisted);
        if (LogRefused(eossts, m_szName) != OS_STS_SUCCESS) {
            OS_LOG(OS_LOGLEVEL_ERROR, "sync>>> CreateMutex failed...");
            return OS_STS_FAIL;
        }
        return OS_STS_SUCCESS;
    default:
        OS_LOG(OS_LOGLEVEL_ASSERT, "sync>>> unrecognized m_eossynctype...%d", m_eossynctype);
        return OS_STS_FAIL;
    }
}

EOSSTS COsSyncImpl::Create(int32_t a_eossynctype, const char *a_szName, const char *a_szGroupName, uint8_t a_blFlag)
{
    OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "sync>>> Create(%s,%s,%s,%d)", TypeText(a_eossynctype), NullText(a_szName),
                 NullText(a_szGroupName), static_cast<int>(a_blFlag));
    // A group member is found by the name in its slot, so an unnamed object cannot join a group.
    if (!IsEmpty(a_szGroupName) && IsEmpty(a_szName)) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "sync>>> cannot specify a group for an unnamed event...");
        return OS_STS_FAIL;
    }
    if (a_eossynctype == OS_SYNCTYPE_MUTEX && IsEmpty(a_szName)) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "sync>>> a mutex must have a name...");
        return OS_STS_FAIL;
    }
    if (m_lUseState != OS_SYNCUSE_FREE) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "sync>>> this object is already in use...");
        return OS_STS_FAIL;
    }
    // The order matters: the object must exist before JoinGroup, because the slot publishes its
    // name for other members to open. Any failure leads to Close, which releases whatever was
    // built and leaves the object free again.
    if (Begin(OS_SYNCUSE_CREATED, a_eossynctype, a_szName, a_szGroupName) != OS_STS_SUCCESS ||
        MakeObject() != OS_STS_SUCCESS ||
        (m_eossynckind == OS_SYNCKIND_GROUP && JoinGroup() != OS_STS_SUCCESS)) {
        Close();
        return OS_STS_FAIL;
    }
    // m_blCreated is set only once every step has succeeded. The last error is cleared so that
    // callers do not see an error left by an intermediate platform call.
    OsPlatSetLastError(0);
    m_blCreated = 1;
    return OS_STS_SUCCESS;
}

EOSSTS COsSyncImpl::JoinGroup()
{
    char szDirectory[kNameSize];
    // Groups live as files in the shared group directory. Without a directory there is nowhere to
    // put them.
    if (OsSyncGetGroupDirectory(szDirectory, sizeof(szDirectory)) != OS_STS_SUCCESS || szDirectory[0] == '\0') {
        OS_LOG(OS_LOGLEVEL_ERROR, "sync>>> RootCommonDirectory is empty, no place for the group...<%s> <%s>",
               m_szName, m_szGroupName);
        return OS_STS_FAIL;
    }
    char szFile[kMaxGroupFileName + 1];
    char szPath[2 * kNameSize];
    // The group name is sanitized into a file name of at most kMaxGroupFileName characters and
    // joined to the directory as "dir/file". A path too long for szPath makes SStrPrintf fail.
    if (OsPlatNamedObjectSanitize(m_szGroupName, kMaxGroupFileName, szFile, sizeof(szFile)) != OS_STS_SUCCESS ||
        SStrPrintf(szPath, sizeof(szPath), "%s/%s", szDirectory, szFile) < 0) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "sync>>> OsMemSharedAlloc failed...<%s> <%s>", m_szName, m_szGroupName);
        return OS_STS_FAIL;
    }
    // The snapshot is allocated before the file is opened, so every joined group has a buffer
    // ready for Wait's copy.
    m_possyncgroupSnapshot = static_cast<OsSyncGroup *>(
        OsMemAlloc(sizeof(OsSyncGroup), __FILE__, __LINE__, OS_LOGFLAG_NORMAL));
    if (m_possyncgroupSnapshot == nullptr) {
        OS_LOG(OS_LOGLEVEL_ERROR, "sync>>> OsMemAlloc failed...");
        return OS_STS_FAIL;
    }
    return OpenGroupFile(szPath);
}

// The last member to leave removes the file under the spin word, so a block
// found unlinked once the word is held is dead: look the file up again.
EOSSTS COsSyncImpl::OpenGroupFile(const char *a_szPath)
{
    for (int lAttempt = 0; lAttempt < kGroupAttempts; ++lAttempt) {
        // A refusal from the platform layer, such as a link or a file with the wrong owner, ends
        // the loop immediately rather than trying again.
        if (LogRefused(OsPlatFileMappingOpen(a_szPath, sizeof(OsSyncGroup), 1, InitGroup, nullptr,
                                             &m_posplatfilemappingGroup, nullptr),
                       a_szPath) != OS_STS_SUCCESS) {
            break;
        }
        auto *posgroup = static_cast<OsSyncGroup *>(OsPlatFileMappingView(m_posplatfilemappingGroup));
        OsSyncSpinLock(&posgroup->u32Lock);
        // Checking under the word pairs with LeaveGroup, which unlinks under the same word. A
        // linked file therefore cannot be removed before this member's slot is recorded.
        if (OsPlatFileMappingIsLinked(m_posplatfilemappingGroup)) {
            m_possyncgroupShared = posgroup;
            EOSSTS eossts = TakeSlot();
            OsSyncSpinUnlock(&posgroup->u32Lock);
            return eossts;
        }
        // The word is released before the mapping is closed, because the word lives inside that
        // mapping.
        OsSyncSpinUnlock(&posgroup->u32Lock);
        OsPlatFileMappingClose(m_posplatfilemappingGroup);
        m_posplatfilemappingGroup = nullptr;
    }
    OS_LOG(OS_LOGLEVEL_ASSERT, "sync>>> OsMemSharedAlloc failed...<%s> <%s>", m_szName, m_szGroupName);
    return OS_STS_FAIL;
}

// Runs under the group's spin word.
EOSSTS COsSyncImpl::TakeSlot()
{
    OsSyncGroup *posgroup = m_possyncgroupShared;
    // A block smaller than this build's layout came from a different definition of OsSyncGroup, so
    // its slots are not used.
    if (posgroup->u64Size < sizeof(OsSyncGroup)) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "sync>>> mismatch detected in OsSyncGroup...%d < %d",
               static_cast<int>(posgroup->u64Size), static_cast<int>(sizeof(OsSyncGroup)));
        return OS_STS_FAIL;
    }
    // The first pass looks only for free slots. Only when the block is full are slots of dead
    // processes reclaimed, and then the block is searched once more.
    for (int lPass = 0; lPass < 2; ++lPass) {
        for (int lSlot = 0; lSlot < OS_SYNCGROUP_SLOTS; ++lSlot) {
            if (posgroup->au32Slot[lSlot] == 0) {
                // The slot holds the process id, truncated to 32 bits, together with the full
                // kNameSize bytes of m_szName. BuildWaitList and ReleaseMember read both.
                posgroup->au32Slot[lSlot] = static_cast<uint32_t>(OsPlatGetCurrentProcessId());
                memcpy(posgroup->aszName[lSlot], m_szName, kNameSize);
                m_u64GroupSlot = static_cast<uint64_t>(lSlot);
                m_blSlotTaken = 1;
                return OS_STS_SUCCESS;
            }
        }
        ReclaimStaleSlots();
    }
    OS_LOG(OS_LOGLEVEL_ASSERT, "sync>>> m_possyncgroupShared is full...<%s> <%s>", m_szName, m_szGroupName);
    return OS_STS_FAIL;
}

// A member that ended without Close left its slot taken; free it.
void COsSyncImpl::ReclaimStaleSlots()
{
    // Runs inside TakeSlot, so the group's spin word is held. A slot whose recorded process id
    // names a live process is kept.
    for (int lSlot = 0; lSlot < OS_SYNCGROUP_SLOTS; ++lSlot) {
        uint32_t u32ProcessId = m_possyncgroupShared->au32Slot[lSlot];
        if (u32ProcessId != 0 && !OsPlatProcessExists(u32ProcessId)) {
            m_possyncgroupShared->au32Slot[lSlot] = 0;
            memset(m_possyncgroupShared->aszName[lSlot], 0, kNameSize);
        }
    }
}

EOSSTS COsSyncImpl::Open(int32_t a_eossynctype, const char *a_szName)
{
    OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "sync>>> Open(%s,%s)", TypeText(a_eossynctype), NullText(a_szName));
    // Unlike Create, Open needs a name, because an unnamed object cannot be found.
    if (IsEmpty(a_szName)) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "sync>>> a_szName is null or empty...");
        return OS_STS_FAIL;
    }
    if (m_lUseState != OS_SYNCUSE_FREE) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "sync>>> this object is already in use...");
        return OS_STS_FAIL;
    }
    // Begin runs before the type check so that the failure path through Close also resets the
    // state Begin has set. With no group name, the kind is always NAMED and m_possyncgroupShared
    // stays null.
    if (Begin(OS_SYNCUSE_OPENED, a_eossynctype, a_szName, nullptr) != OS_STS_SUCCESS) {
        Close();
        return OS_STS_FAIL;
    }
    if (a_eossynctype != OS_SYNCTYPE_EVENT && a_eossynctype != OS_SYNCTYPE_MUTEX) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "sync>>> unrecognzied a_eossynctype...%d", a_eossynctype);
        Close();
        return OS_STS_FAIL;
    }
    // Open only opens: making the object to find out whether it existed
    // would let another process's Create attach to an object about to go.
    if (LogRefused(OsPlatHandleOpenNamed(PlatType(a_eossynctype), m_szName, &m_hObject), m_szName) !=
        OS_STS_SUCCESS) {
        OS_LOG(OS_LOGLEVEL_ERROR, a_eossynctype == OS_SYNCTYPE_EVENT ? "sync>>> CreateEvent failed..."
                                                                      : "sync>>> CreateMutex failed...");
        Close();
        // Every failure to open, including a refusal, is reported as OS_STS_FILENOTFOUND.
        return OS_STS_FILENOTFOUND;
    }
    OsPlatSetLastError(0);
    return OS_STS_SUCCESS;
}

bool COsSyncImpl::IsOtherThread()
{
    uint64_t u64Current = OsPlatGetCurrentThreadId();
    // Only a mutex is tied to a thread: the one that called Create or Open, as recorded by Begin.
    // An event can be used from any thread.
    if (m_eossynctype != OS_SYNCTYPE_MUTEX || m_u64CreatorThreadId == u64Current) {
        return false;
    }
    OS_LOG(OS_LOGLEVEL_ERROR, "sync>>> a mutex can only be used in the thread that created it...%llu != %llu",
           static_cast<unsigned long long>(m_u64CreatorThreadId), static_cast<unsigned long long>(u64Current));
    return true;
}

void COsSyncImpl::ForgetProcess()
{
    // A borrowed handle still belongs to the caller, so only a handle this object opened itself is
    // closed.
    if (m_hProcess != nullptr && m_blBorrowed == 0) {
        OsPlatHandleClose(m_hProcess);
    }
    m_hProcess = nullptr;
    m_blBorrowed = 0;
    m_u64ProcessId = 0;
}

EOSSTS COsSyncImpl::IncludeProcessId(uint64_t a_u64ProcessId, OsPlatHandle *a_hProcess)
{
    if (m_hObject == nullptr) {
        OS_LOG(OS_LOGLEVEL_ERROR, "sync>>> must create event or mutex first...");
        return OS_STS_FAIL;
    }
    if (IsOtherThread()) {
        return OS_STS_FAIL;
    }
    // Any earlier watch is dropped first. Passing a process id of 0 therefore just stops watching.
    ForgetProcess();
    if (a_u64ProcessId == 0) {
        return OS_STS_SUCCESS;
    }
    // A handle supplied by the caller is used as it is, and the caller keeps ownership of it.
    // Without one, the process is opened here and closed later by ForgetProcess.
    if (a_hProcess != nullptr) {
        m_hProcess = a_hProcess;
        m_blBorrowed = 1;
    } else if (OsPlatHandleOpenProcess(a_u64ProcessId, &m_hProcess) != OS_STS_SUCCESS) {
        ForgetProcess();
        OS_LOG(OS_LOGLEVEL_ERROR, "sync>>> OpenProcess failed...%llu", static_cast<unsigned long long>(a_u64ProcessId));
        return OS_STS_FAIL;
    }
    m_u64ProcessId = a_u64ProcessId;
    return OS_STS_SUCCESS;
}

// Handle values in the block mean nothing here: another member is waited on
// through the object this process opens by the name in its slot.
OsPlatHandle *COsSyncImpl::Member(int a_lSlot, const char *a_szName)
{
    // Each slot's handle is cached together with the name it was opened by. When a different
    // member has taken the slot since, the name differs and the cache entry is reopened.
    if (m_ahMember[a_lSlot] != nullptr && strcmp(m_aszMember[a_lSlot], a_szName) == 0) {
        return m_ahMember[a_lSlot];
    }
    OsPlatHandleClose(m_ahMember[a_lSlot]);
    m_ahMember[a_lSlot] = nullptr;
    // OS_PLATNAMED_ANY is passed because the member's object type is not known from its slot.
    if (LogRefused(OsPlatHandleOpenNamed(OS_PLATNAMED_ANY, a_szName, &m_ahMember[a_lSlot]), a_szName) !=
        OS_STS_SUCCESS) {
        m_ahMember[a_lSlot] = nullptr;
        return nullptr;
    }
    // Both callers supply a name that ends within kNameSize, coming from SlotName or compared
    // equal to one, so the copy fits m_aszMember.
    memcpy(m_aszMember[a_lSlot], a_szName, strlen(a_szName) + 1);
    return m_ahMember[a_lSlot];
}

// The watched process first, then the object, or the group's members in slot order.
size_t COsSyncImpl::BuildWaitList(OsPlatHandle **a_ah, int *a_alEntry)
{
    // The arrays must hold OS_SYNCGROUP_SLOTS + 1 entries: the watched process plus one per slot.
    size_t sizetCount = 0;
    if (m_hProcess != nullptr) {
        a_ah[sizetCount] = m_hProcess;
        a_alEntry[sizetCount++] = kEntryProcess;
    }
    if (m_possyncgroupShared == nullptr) {
        a_ah[sizetCount] = m_hObject;
        a_alEntry[sizetCount++] = kEntryOwn;
        return sizetCount;
    }
    OsSyncSpinLock(&m_possyncgroupShared->u32Lock);
    // The block is copied under the word, and members are opened outside it, so other processes
    // are not kept spinning during named opens. CopyEntryName later reads the same copy, so the
    // name it reports belongs to the handle that was waited on.
    memcpy(m_possyncgroupSnapshot, m_possyncgroupShared, sizeof(OsSyncGroup));
    OsSyncSpinUnlock(&m_possyncgroupShared->u32Lock);
    for (int lSlot = 0; lSlot < OS_SYNCGROUP_SLOTS; ++lSlot) {
        const char *pszName = SlotName(m_possyncgroupSnapshot, lSlot);
        if (m_possyncgroupSnapshot->au32Slot[lSlot] == 0 || pszName == nullptr) {
            continue;
        }
        // This process's own slot uses its own handle rather than reopening it by name. A member
        // whose open fails is left out of the list. Example: a watched process, with slots 0 and 3
        // taken and slot 3 our own, gives entries {-1, 0, 3}.
        OsPlatHandle *h = m_blSlotTaken != 0 && static_cast<uint64_t>(lSlot) == m_u64GroupSlot
                              ? m_hObject
                              : Member(lSlot, pszName);
        if (h != nullptr) {
            a_ah[sizetCount] = h;
            a_alEntry[sizetCount++] = lSlot;
        }
    }
    return sizetCount;
}

// The name of the entry a wait ended on: the object's own, or its slot's in
// the snapshot the wait list was built from.
EOSSTS COsSyncImpl::CopyEntryName(int a_lEntry, char *a_szName, size_t a_sizetName)
{
    const char *pszName = a_lEntry == kEntryOwn ? m_szName : SlotName(m_possyncgroupSnapshot, a_lEntry);
    if (pszName == nullptr) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "sync>>> failed to find event or mutex (this should be impossible)...");
        return OS_STS_FAIL;
    }
    if (a_szName != nullptr) {
        // A name too long for a_szName leaves it empty, by SStrCpy's overflow rule, without
        // changing the returned status.
        SStrCpy(a_szName, a_sizetName, pszName);
    }
    return OS_STS_SUCCESS;
}

EOSSTS COsSyncImpl::Wait(int32_t a_lTimeout, char *a_szName, size_t a_sizetName)
{
    // a_szName may be null when the caller does not want to know which object ended the wait.
    if (a_szName != nullptr && a_sizetName == 0) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "sync>>> a_sizetName is 0 with a non-null a_szName...");
        return OS_STS_FAIL;
    }
    if (m_lUseState == OS_SYNCUSE_FREE) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "sync>>> must create/open first...");
        return OS_STS_FAIL;
    }
    if (m_hObject == nullptr) {
        OS_LOG(OS_LOGLEVEL_ERROR, "sync>>> must create event or mutex first...");
        return OS_STS_FAIL;
    }
    if (IsOtherThread()) {
        return OS_STS_FAIL;
    }
    OsPlatHandle *ah[OS_SYNCGROUP_SLOTS + 1];
    int alEntry[OS_SYNCGROUP_SLOTS + 1];
    size_t sizetCount = BuildWaitList(ah, alEntry);
    size_t sizetIndex = 0;
    // sizetIndex is read only after a signaled or process-died result. On a timeout it is never
    // used.
    EOSSTS eossts = OsPlatHandleWaitAny(ah, sizetCount, a_lTimeout, &sizetIndex);
    switch (eossts) {
    case OS_STS_SUCCESS:
    case OS_STS_PROCESSDIED:
        // The end of the watched process always wins: that entry is reported as OS_STS_PROCESSDIED
        // whether the platform returned success or died.
        if (alEntry[sizetIndex] == kEntryProcess) {
            OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "sync>>> our process died...%ld", static_cast<long>(m_u64ProcessId));
            return OS_STS_PROCESSDIED;
        }
        // OS_STS_PROCESSDIED on an object entry means a mutex was abandoned. It is returned as it
        // is, with the object's name copied out.
        if (eossts == OS_STS_PROCESSDIED) {
            OS_LOG(OS_LOGLEVEL_ERROR, "sync>>> WaitForSingleObject returned WAIT_ABANDONED...");
        }
        return CopyEntryName(alEntry[sizetIndex], a_szName, a_sizetName) == OS_STS_SUCCESS ? eossts : OS_STS_FAIL;
    case OS_STS_TIMEOUT:
        return OS_STS_TIMEOUT;
    default:
        OS_LOG(OS_LOGLEVEL_ASSERT, "sync>>> unrecognized return from WaitForSingleObject...%d",
               static_cast<int>(eossts));
        return OS_STS_FAIL;
    }
}

// Only an object this process opened itself, found by the name in the
// block, is released: a slot's content is another process's data.
EOSSTS COsSyncImpl::ReleaseMember(const char *a_szName)
{
    int lFound = -1;
    // The search uses the live shared block under its word rather than the snapshot, so the slot
    // found reflects the current members.
    if (m_possyncgroupShared != nullptr) {
        OsSyncSpinLock(&m_possyncgroupShared->u32Lock);
        for (int lSlot = 0; lSlot < OS_SYNCGROUP_SLOTS && lFound < 0; ++lSlot) {
            const char *pszName = SlotName(m_possyncgroupShared, lSlot);
            if (m_possyncgroupShared->au32Slot[lSlot] != 0 && pszName != nullptr && strcmp(pszName, a_szName) == 0) {
                lFound = lSlot;
            }
        }
        OsSyncSpinUnlock(&m_possyncgroupShared->u32Lock);
    }
    OsPlatHandle *h = lFound >= 0 ? Member(lFound, a_szName) : nullptr;
    if (h == nullptr) {
        OS_LOG(OS_LOGLEVEL_ERROR, "sync>>> mutex not found...<%s>", a_szName);
        return OS_STS_FAIL;
    }
    // The release goes through this process's own handle to the member's object, never through
    // anything stored in the block.
    return OsPlatHandleReleaseMutex(h) == OS_STS_SUCCESS ? OS_STS_SUCCESS : OS_STS_FAIL;
}

EOSSTS COsSyncImpl::Release(const char *a_szName)
{
    if (IsEmpty(a_szName)) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "sync>>> a_szName is null...");
        return OS_STS_FAIL;
    }
    if (m_eossynckind != OS_SYNCKIND_NAMED && m_eossynckind != OS_SYNCKIND_GROUP) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "sync>>> must be a named or in a group...");
        return OS_STS_FAIL;
    }
    if (m_hObject == nullptr) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "sync>>> must create event or mutex first...");
        return OS_STS_FAIL;
    }
    // Names are compared without the "Global\" prefix, the same way Begin stored m_szName. A
    // different name goes to the group member path, which does not apply the creating-thread
    // check.
    const char *pszName = StripGlobal(a_szName);
    if (strcmp(pszName, m_szName) != 0) {
        return ReleaseMember(pszName);
    }
    if (IsOtherThread()) {
        return OS_STS_FAIL;
    }
    return OsPlatHandleReleaseMutex(m_hObject) == OS_STS_SUCCESS ? OS_STS_SUCCESS : OS_STS_FAIL;
}

void COsSyncImpl::CloseMembers()
{
    // Each slot's cached handle is closed and its entry cleared, so a later Member call opens the
    // object again.
    for (OsPlatHandle *&h : m_ahMember) {
        OsPlatHandleClose(h);
        h = nullptr;
    }
}

// The last member out removes the group file, as Windows drops a temporary
// file with its last handle.
void COsSyncImpl::LeaveGroup()
{
    // The own slot is cleared before emptiness is checked, so the last member sees all slots at 0.
    // OpenGroupFile's linked check depends on the unlink happening under the word.
    if (m_possyncgroupShared != nullptr) {
        OsSyncSpinLock(&m_possyncgroupShared->u32Lock);
        if (m_blSlotTaken != 0) {
            m_possyncgroupShared->au32Slot[m_u64GroupSlot] = 0;
            memset(m_possyncgroupShared->aszName[m_u64GroupSlot], 0, kNameSize);
        }
        bool blEmpty = true;
        for (uint32_t u32Slot : m_possyncgroupShared->au32Slot) {
            blEmpty = blEmpty && u32Slot == 0;
        }
        if (blEmpty) {
            // The file is unlinked before the mapping is closed, while this process still holds
            // the spin word that lives inside that mapping.
            OsPlatFileMappingUnlink(m_posplatfilemappingGroup);
        }
        OsSyncSpinUnlock(&m_possyncgroupShared->u32Lock);
    }
    OsPlatFileMappingClose(m_posplatfilemappingGroup);
}

void COsSyncImpl::Close()
{
    // The steps run in a fixed order: own handle, watched process, cached members, group slot and
    // file, then the snapshot. The final memset leaves the object in its free state (m_lUseState
    // 0), ready for another Create or Open.
    if (m_hObject != nullptr) {
        OS_LOG_DEBUG(OS_LOGLEVEL_USBIO, "sync>>> Close...%p (%s)", static_cast<void *>(this), m_szName);
        OsPlatHandleClose(m_hObject);
        m_szName[0] = '\0';
    }
    ForgetProcess();
    CloseMembers();
    LeaveGroup();
    if (m_possyncgroupSnapshot != nullptr) {
        OsMemFree(m_possyncgroupSnapshot, __FILE__, __LINE__, OS_LOGFLAG_NORMAL);
    }
    // COsSyncImpl has no virtual members and only plain fields, so zeroing it is the same as
    // value-initializing it again.
    memset(static_cast<void *>(this), 0, sizeof(*this));
    OsPlatSetLastError(0);
}

namespace {

// The constructor uses nothrow new, so every wrapper must check for a missing implementation
// before using it.
bool ImplMissing(const COsSyncImpl *a_possyncimpl)
{
    if (a_possyncimpl != nullptr) {
        return false;
    }
    OS_LOG(OS_LOGLEVEL_ASSERT, "sync>>> m_possyncimpl is null...");
    return true;
}

// A wrong type is a programming error; EventSet's is only level 1.
bool WrongType(const COsSyncImpl *a_possyncimpl, int32_t a_eossynctype, int32_t a_lLevel = OS_LOGLEVEL_ASSERT)
{
    if (a_possyncimpl->m_eossynctype == a_eossynctype) {
        return false;
    }
    if (a_eossynctype == OS_SYNCTYPE_EVENT) {
        OS_LOG(a_lLevel, "sync>>> sync type isn't an event...%d", a_possyncimpl->m_eossynctype);
    } else {
        OS_LOG(a_lLevel, "sync>>> sync type isn't a mutex...%d", a_possyncimpl->m_eossynctype);
    }
    return true;
}

} // namespace

// The parentheses value-initialize the implementation, which zero-fills every field and so starts
// it in the free state.
COsSync::COsSync() : m_possyncimpl(new (std::nothrow) COsSyncImpl())
{
    if (m_possyncimpl != nullptr) {
        OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "mem>>> addr:%p  size:%7d  new %s", static_cast<void *>(m_possyncimpl),
                     static_cast<int>(sizeof(COsSyncImpl)), "COsSyncImpl");
    }
}

COsSync::~COsSync()
{
    if (m_possyncimpl == nullptr) {
        return;
    }
    OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "mem>>> addr:%p delete-object", static_cast<void *>(m_possyncimpl));
    // Close releases the handles, the group slot and the snapshot before the memory itself is
    // freed.
    m_possyncimpl->Close();
    delete m_possyncimpl;
}

EOSSTS COsSync::EventCreate(const char *a_szName, const char *a_szGroupName, uint8_t a_blFlag)
{
    if (ImplMissing(m_possyncimpl)) {
        return OS_STS_FAIL;
    }
    return m_possyncimpl->Create(OS_SYNCTYPE_EVENT, a_szName, a_szGroupName, a_blFlag);
}

EOSSTS COsSync::EventOpen(const char *a_szName)
{
    if (ImplMissing(m_possyncimpl)) {
        return OS_STS_FAIL;
    }
    return m_possyncimpl->Open(OS_SYNCTYPE_EVENT, a_szName);
}

EOSSTS COsSync::EventCreateOrOpen(const char *a_szName, uint8_t a_blCreate)
{
    if (ImplMissing(m_possyncimpl)) {
        return OS_STS_FAIL;
    }
    // Creating with a null name makes an unnamed event, an empty name is rejected either way, and
    // opening needs a name. For example, (nullptr, 1) creates an unnamed event and (nullptr, 0)
    // fails.
    if ((a_szName != nullptr && *a_szName == '\0') || (a_szName == nullptr && a_blCreate == 0)) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "bad argument...");
        return OS_STS_FAIL;
    }
    if (a_blCreate != 0) {
        return m_possyncimpl->Create(OS_SYNCTYPE_EVENT, a_szName, nullptr, 1);
    }
    return m_possyncimpl->Open(OS_SYNCTYPE_EVENT, a_szName);
}

OsPlatHandle *COsSync::EventGetHandle()
{
    if (ImplMissing(m_possyncimpl)) {
        return nullptr;
    }
    // The handle stays owned by this object. It is closed by Close or by the destructor.
    return m_possyncimpl->m_hObject;
}

EOSSTS COsSync::EventIncludeProcessId(uint64_t a_u64ProcessId, OsPlatHandle *a_hProcess)
{
    if (ImplMissing(m_possyncimpl) || WrongType(m_possyncimpl, OS_SYNCTYPE_EVENT)) {
        return OS_STS_FAIL;
    }
    return m_possyncimpl->IncludeProcessId(a_u64ProcessId, a_hProcess);
}

EOSSTS COsSync::EventSet()
{
    // A wrong type is logged here at error level rather than at assert level, as for the other
    // event calls.
    if (ImplMissing(m_possyncimpl) || WrongType(m_possyncimpl, OS_SYNCTYPE_EVENT, OS_LOGLEVEL_ERROR)) {
        return OS_STS_FAIL;
    }
    return OsPlatHandleSetEvent(m_possyncimpl->m_hObject) == OS_STS_SUCCESS ? OS_STS_SUCCESS : OS_STS_FAIL;
}

void COsSync::EventReset()
{
    if (ImplMissing(m_possyncimpl) || WrongType(m_possyncimpl, OS_SYNCTYPE_EVENT)) {
        return;
    }
    OsPlatHandleResetEvent(m_possyncimpl->m_hObject);
}

EOSSTS COsSync::EventWait(int32_t a_lTimeout, char *a_szName, size_t a_sizetName)
{
    if (ImplMissing(m_possyncimpl) || WrongType(m_possyncimpl, OS_SYNCTYPE_EVENT)) {
        return OS_STS_FAIL;
    }
    return m_possyncimpl->Wait(a_lTimeout, a_szName, a_sizetName);
}

EOSSTS COsSync::EventClose()
{
    if (ImplMissing(m_possyncimpl)) {
        return OS_STS_FAIL;
    }
    // An object with no type is treated as closed already, so closing it succeeds without doing
    // anything.
    if (m_possyncimpl->m_eossynctype == OS_SYNCTYPE_UNDEFINED) {
        return OS_STS_SUCCESS;
    }
    if (m_possyncimpl->m_eossynctype != OS_SYNCTYPE_EVENT) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "sync>>> not an event...%d", m_possyncimpl->m_eossynctype);
        return OS_STS_FAIL;
    }
    m_possyncimpl->Close();
    return OS_STS_SUCCESS;
}

// The following short forms drop the status where they return nothing, and Wait does not ask for a
// name.
void COsSync::Set()
{
    EventSet();
}

void COsSync::Reset()
{
    EventReset();
}

EOSSTS COsSync::Wait(int32_t a_lTimeout)
{
    return EventWait(a_lTimeout, nullptr, 0);
}

void COsSync::Close()
{
    EventClose();
}

EOSSTS COsSync::MutexCreate(const char *a_szName, const char *a_szGroupName)
{
    if (ImplMissing(m_possyncimpl)) {
        return OS_STS_FAIL;
    }
    // A mutex is created with a flag of 0. Create refuses a mutex without a name.
    return m_possyncimpl->Create(OS_SYNCTYPE_MUTEX, a_szName, a_szGroupName, 0);
}

EOSSTS COsSync::MutexOpen(const char *a_szName)
{
    if (ImplMissing(m_possyncimpl)) {
        return OS_STS_FAIL;
    }
    return m_possyncimpl->Open(OS_SYNCTYPE_MUTEX, a_szName);
}

EOSSTS COsSync::MutexIncludeProcessId(uint64_t a_u64ProcessId, OsPlatHandle *a_hProcess)
{
    if (ImplMissing(m_possyncimpl) || WrongType(m_possyncimpl, OS_SYNCTYPE_MUTEX)) {
        return OS_STS_FAIL;
    }
    return m_possyncimpl->IncludeProcessId(a_u64ProcessId, a_hProcess);
}

EOSSTS COsSync::MutexWait(int32_t a_lTimeout, char *a_szName, size_t a_sizetName)
{
    if (ImplMissing(m_possyncimpl) || WrongType(m_possyncimpl, OS_SYNCTYPE_MUTEX)) {
        return OS_STS_FAIL;
    }
    return m_possyncimpl->Wait(a_lTimeout, a_szName, a_sizetName);
}

EOSSTS COsSync::MutexRelease(const char *a_szName)
{
    if (ImplMissing(m_possyncimpl) || WrongType(m_possyncimpl, OS_SYNCTYPE_MUTEX)) {
        return OS_STS_FAIL;
    }
    return m_possyncimpl->Release(a_szName);
}

EOSSTS COsSync::MutexClose()
{
    if (ImplMissing(m_possyncimpl)) {
        return OS_STS_FAIL;
    }
    if (m_possyncimpl->m_eossynctype == OS_SYNCTYPE_UNDEFINED) {
        return OS_STS_SUCCESS;
    }
    if (WrongType(m_possyncimpl, OS_SYNCTYPE_MUTEX)) {
        return OS_STS_FAIL;
    }
    m_possyncimpl->Close();
    return OS_STS_SUCCESS;
}

EOSSYNCTYPE COsSync::GetType()
{
    if (ImplMissing(m_possyncimpl)) {
        return OS_SYNCTYPE_UNDEFINED;
    }
    return static_cast<EOSSYNCTYPE>(m_possyncimpl->m_eossynctype);
}

EOSSTS COsSync::GetName(char *a_szName, size_t a_sizetName)
{
    if (ImplMissing(m_possyncimpl)) {
        return OS_STS_FAIL;
    }
    // The name is returned without any "Global\" prefix.
    return SStrCpy(a_szName, a_sizetName, m_possyncimpl->m_szName) == 0 ? OS_STS_SUCCESS : OS_STS_FAIL;
}

EOSSTS COsSync::GetGroupName(char *a_szGroupName, size_t a_sizetGroupName)
{
    if (ImplMissing(m_possyncimpl)) {
        return OS_STS_FAIL;
    }
    return SStrCpy(a_szGroupName, a_sizetGroupName, m_possyncimpl->m_szGroupName) == 0 ? OS_STS_SUCCESS
                                                                                        : OS_STS_FAIL;
}

namespace {

// UTF-16 to UTF-8, strict: an unpaired surrogate fails.
bool Utf16ToUtf8(const char16_t *a_wsz, char *a_sz, size_t a_sizet)
{
    size_t sizetOut = 0;
    for (const char16_t *pwch = a_wsz; *pwch != 0; ++pwch) {
        uint32_t u32 = *pwch;
        // A high surrogate followed by a low one combines into one code point. For example, D83D
        // DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. A high surrogate before the
        // terminator does not match and fails below.
        if (u32 >= 0xD800 && u32 <= 0xDBFF && pwch[1] >= 0xDC00 && pwch[1] <= 0xDFFF) {
            u32 = 0x10000 + ((u32 - 0xD800) << 10) + (pwch[1] - 0xDC00);
            ++pwch;
        } else if (u32 >= 0xD800 && u32 <= 0xDFFF) {
            return false;
        }
        int lBytes = u32 < 0x80 ? 1 : u32 < 0x800 ? 2 : u32 < 0x10000 ? 3 : 4;
        // The comparison uses >= so that one byte always remains for the terminator.
        if (sizetOut + static_cast<size_t>(lBytes) >= a_sizet) {
            return false;
        }
        static const uint8_t s_au8Lead[] = {0, 0, 0xC0, 0xE0, 0xF0};
        // Continuation bytes are filled from the last one back, taking six bits each time. For
        // example, U+00E9 gives a trailing byte of 0xA9, and the remaining value 3 makes the lead
        // byte 0xC3.
        for (int i = lBytes - 1; i > 0; --i) {
            a_sz[sizetOut + static_cast<size_t>(i)] = static_cast<char>(0x80 | (u32 & 0x3F));
            u32 >>= 6;
        }
        a_sz[sizetOut] = static_cast<char>(lBytes == 1 ? u32 : (s_au8Lead[lBytes] | u32));
        sizetOut += static_cast<size_t>(lBytes);
    }
    a_sz[sizetOut] = '\0';
    return true;
}

} // namespace

// The security attributes and the file and line arguments are ignored. A null or empty name gives
// an anonymous event. The function returns null on any failure.
OsPlatHandle *OsSyncCreateEventA(const void *, uint8_t a_blManualReset, uint8_t a_blInitialState,
                                 const char *a_szName, const char *, int)
{
    OsPlatHandle *h = nullptr;
    EOSSTS eossts = IsEmpty(a_szName)
                        ? OsPlatHandleCreateEvent(a_blManualReset, a_blInitialState, &h)
                        : OsPlatHandleCreateNamed(OS_PLATNAMED_EVENT, a_szName, a_blManualReset, a_blInitialState,
                                                  &h, nullptr);
    return LogRefused(eossts, NullText(a_szName)) == OS_STS_SUCCESS ? h : nullptr;
}

OsPlatHandle *OsSyncCreateEventW(const void *a_pvSecurityAttributes, uint8_t a_blManualReset,
                                 uint8_t a_blInitialState, const char16_t *a_wszName, const char *a_szFile,
                                 int a_lLine)
{
    if (a_wszName == nullptr) {
        return OsSyncCreateEventA(a_pvSecurityAttributes, a_blManualReset, a_blInitialState, nullptr, a_szFile,
                                  a_lLine);
    }
    // Each UTF-16 unit becomes at most three bytes, and a surrogate pair (two units) becomes four.
    // A name that still does not fit fails conversion, and the function returns null.
    char szName[kNameSize * 3];
    if (!Utf16ToUtf8(a_wszName, szName, sizeof(szName))) {
        return nullptr;
    }
    return OsSyncCreateEventA(a_pvSecurityAttributes, a_blManualReset, a_blInitialState, szName, a_szFile, a_lLine);
}

uint64_t OsSyncPerformanceCounter()
{
    return OsPlatPerformanceCounter();
}

uint64_t OsSyncPerformanceFrequency()
{
    return OsPlatPerformanceFrequency();
}

// The elapsed ticks are divided by ticks per second. For example, 5,000,000 ticks at a frequency
// of 10,000,000 gives 0.5 seconds.
double OsSyncPerformanceSeconds(uint64_t a_u64Start)
{
    return static_cast<double>(OsSyncPerformanceCounter() - a_u64Start) /
           static_cast<double>(OsSyncPerformanceFrequency());
}
