// Local sockets: two processes of one user talk through shared-memory rings,
// one per direction, and wake each other with named events. The ring file
// and the events are the calling user's alone (mode 0600), which is what
// keeps other users out.

#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <new>

#include "handle.h"
#include "os_coscfg.h"
#include "os_cosfileops.h"
#include "os_cosfilepath.h"
#include "os_coslog.h"
#include "os_cosringbuffer.h"
#include "os_cossocketimpl.h"
#include "os_cosstring.h"
#include "os_cossync.h"
#include "os_costhread.h"
#include "os_costime.h"
#include "perfcounter.h"
#include "thread.h"
#include "threadinfo.h"

namespace {

// The host that marks a local socket. LocalConnect passes it to BuildName as the host, so the
// connector always takes the branch for a given host.
constexpr char kSharedMemory[] = "@SHAREDMEMORY";
constexpr char kMessageQueue[] = "@MESSAGEQUEUE";
// The suffix of every cancel event's name. A wait whose message ends with it was ended by a
// cancel, not by the peer.
constexpr char kEventCancel[] = "EventCancel";
// Size of a ring's user area: two 8-byte process ids, the creator's at offset 0 and the
// connector's at offset 8.
constexpr size_t kUserIds = 16;
// Passed as the id when only a process handle is known, so the event still watches the handle.
constexpr uint64_t kChildWithoutId = UINT64_MAX;

// Null, empty and "0" all count as "not given", so a port of "0" is treated like no port at all.
bool IsGiven(const char *a_sz)
{
    return a_sz != nullptr && a_sz[0] != '\0' && strcmp(a_sz, "0") != 0;
}

// Compares only the last strlen(a_szEnd) characters. A string shorter than the end gives false
// instead of reading before its start.
bool EndsWith(const char *a_sz, const char *a_szEnd)
{
    size_t sizetLength = strlen(a_sz);
    size_t sizetEnd = strlen(a_szEnd);
    return sizetLength >= sizetEnd && strcmp(a_sz + sizetLength - sizetEnd, a_szEnd) == 0;
}

// A tag is outside text: it may not add folder levels to a name.
void SanitiseTag(const char *a_szTag, char *a_szSafe, size_t a_sizetSafe)
{
    // Copies at most a_sizetSafe - 1 characters and always terminates the result. Each character
    // outside [A-Za-z0-9._-] becomes '_', so "../a b" turns into ".._a_b" and holds no path
    // separator. A null tag gives an empty string.
    size_t sizetAt = 0;
    for (const char *psz = a_szTag != nullptr ? a_szTag : ""; *psz != '\0' && sizetAt + 1 < a_sizetSafe; ++psz) {
        char ch = *psz;
        bool blSafe = (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '.' ||
                      ch == '_' || ch == '-';
        a_szSafe[sizetAt++] = blSafe ? ch : '_';
    }
    a_szSafe[sizetAt] = '\0';
}

// The ring's file name without folder and extension; the tag may hold dots.
void EventBase(const char *a_szName, char *a_szBase, size_t a_sizetBase)
{
    // A copy is needed because OsFilePathSplit works in place. For "/dir/rT_pid42.socket" the base
    // is "rT_pid42". Only the last dot is cut, so dots inside the tag stay in the base.
    char szCopy[OS_SOCKET_NAMESIZE];
    SStrCpy(szCopy, sizeof(szCopy), a_szName);
    char *pszName = nullptr;
    OsFilePathSplit(szCopy, nullptr, &pszName);
    char *pszDot = strrchr(pszName, '.');
    if (pszDot != nullptr) {
        *pszDot = '\0';
    }
    SStrCpy(a_szBase, a_sizetBase, pszName);
}

// Stores the id low byte first, so 0x0102 becomes 02 01 00 00 00 00 00 00, whatever the host's
// byte order is.
void PutId(uint8_t *a_pu8, uint64_t a_u64Id)
{
    for (int i = 0; i < 8; ++i) {
        a_pu8[i] = static_cast<uint8_t>(a_u64Id >> (8 * i));
    }
}

// The reverse of PutId: it starts at the highest byte and shifts left, so 02 01 00 ... gives back
// 0x0102.
uint64_t GetId(const uint8_t *a_pu8)
{
    uint64_t u64Id = 0;
    for (int i = 7; i >= 0; --i) {
        u64Id = (u64Id << 8) | a_pu8[i];
    }
    return u64Id;
}

// Returns null after logging when allocation fails; callers test for null instead of catching an
// exception.
COsSync *NewSync()
{
    auto *possync = new (std::nothrow) COsSync();
    if (possync == nullptr) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "OsMemNew failed to create ossync...");
        return nullptr;
    }
    OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "mem>>> addr:%p  size:%7d  new %s", static_cast<void *>(possync),
                 static_cast<int>(sizeof(COsSync)), "COsSync");
    return possync;
}

// Takes the pointer by reference and clears it, so a second call on the same slot does nothing.
template <typename T> void DeleteTraced(T *&a_p)
{
    if (a_p != nullptr) {
        OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "mem>>> addr:%p delete-object", static_cast<void *>(a_p));
        delete a_p;
        a_p = nullptr;
    }
}

} // namespace

// Examples with host "@SHAREDMEMORY": port "a;b" gives the two-way type (base + 2). A port whose
// file name starts with 'w' gives the base, the side that reads a ring the creator writes. A name
// starting with 'r' gives base + 1. A null port, or any other first letter, gives 0.
int32_t OsSocketLocalType(const char *a_szHost, const char *a_szPort)
{
    bool blShared = a_szHost != nullptr && strcmp(a_szHost, kSharedMemory) == 0;
    bool blQueue = a_szHost != nullptr && strcmp(a_szHost, kMessageQueue) == 0;
    if (!blShared && !blQueue) {
        return OS_SOCKETTYPE_TCP;
    }
    int32_t lBase = blShared ? OS_SOCKETTYPE_SHAREDMEMORYREAD : OS_SOCKETTYPE_MESSAGEQUEUEREAD;
    if (a_szPort == nullptr) {
        return 0;
    }
    if (strchr(a_szPort, ';') != nullptr) {
        return lBase + 2;
    }
    // The split normalises in place, and the port is the caller's.
    char szCopy[OS_SOCKET_NAMESIZE];
    // A nonzero return from SStrCpy counts as failure, for example a port too long for the copy.
    if (SStrCpy(szCopy, sizeof(szCopy), a_szPort) != 0) {
        return 0;
    }
    char *pszName = nullptr;
    OsFilePathSplit(szCopy, nullptr, &pszName);
    // A port without a file-name part cannot name a direction.
    if (pszName == nullptr) {
        return 0;
    }
    return pszName[0] == 'r' ? lBase + 1 : pszName[0] == 'w' ? lBase : 0;
}

// For one-way types the type value itself is the index into aszName, so it must stay below
// OS_SOCKET_SLOTS. The two-way type fills both the read slot and the write slot.
EOSSTS COsSocketImpl::BuildName(const char *a_szHost, const char *a_szPort, int32_t a_eossockettype,
                                const char *a_szTag, bool a_blCreating)
{
    bool blTwoWay = a_eossockettype == OS_SOCKETTYPE_SHAREDMEMORY;
    int lLower = blTwoWay ? OS_SOCKET_SLOTREAD : a_eossockettype;
    char *pszLower = m_posstate->aszName[lLower];
    char *pszUpper = m_posstate->aszName[OS_SOCKET_SLOTWRITE];
    pszLower[0] = '\0';
    if (blTwoWay) {
        pszUpper[0] = '\0';
    }
    if (blTwoWay && IsGiven(a_szHost)) {
        // The port must hold both ring names separated by ';'. With "ra;wb" the creator reads "ra"
        // and writes "wb", while the connector writes "ra" and reads "wb".
        const char *pszSplit = a_szPort != nullptr ? strchr(a_szPort, ';') : nullptr;
        if (pszSplit == nullptr) {
            OS_LOG(OS_LOGLEVEL_ASSERT, "badly constructed name...<%s>", a_szPort != nullptr ? a_szPort : "(null)");
            return OS_STS_FAIL;
        }
        // Each side reads the ring the other writes.
        char *pszFirst = a_blCreating ? pszLower : pszUpper;
        char *pszSecond = a_blCreating ? pszUpper : pszLower;
        // Copies only the part before ';', whose length is the distance from the start of the port
        // to the split.
        if (SStrNcpy(pszFirst, OS_SOCKET_NAMESIZE, a_szPort, static_cast<size_t>(pszSplit - a_szPort)) != 0 ||
            SStrCpy(pszSecond, OS_SOCKET_NAMESIZE, pszSplit + 1) != 0) {
            return OS_STS_FAIL;
        }
        return OS_STS_SUCCESS;
    }
    // A given host is used as the folder, and a port, if any, is appended to it as the file name.
    if (IsGiven(a_szHost)) {
        SStrCpy(pszLower, OS_SOCKET_NAMESIZE, a_szHost);
    } else {
        // Without a host the folder is "<log folder>/socket".
        const char *pszLogDirectory = OsCfgText(OS_CFGTAG_LOGDIRECTORY);
        // Without a log folder the name would land in the file system's root.
        if (pszLogDirectory[0] == '\0') {
            OS_LOG(OS_LOGLEVEL_ERROR, "sock>>> no log folder for a local socket...");
            return OS_STS_FAIL;
        }
        SStrCpy(pszLower, OS_SOCKET_NAMESIZE, pszLogDirectory);
        PathAppend(pszLower, OS_SOCKET_NAMESIZE, "socket");
    }
    if (pszLower[0] == '\0') {
        return OS_STS_FAIL;
    }
    // The result is not checked here.
    OsFileCreateDirectory(pszLower, nullptr);
    if (!blTwoWay && IsGiven(a_szPort)) {
        // PathAppend returns nonzero on success, the opposite of SStrCpy and SStrNcpy.
        return PathAppend(pszLower, OS_SOCKET_NAMESIZE, a_szPort) != 0 ? OS_STS_SUCCESS : OS_STS_FAIL;
    }
    // The name is generated as letter + local time + sanitised tag + "_pid<own id>.socket". The
    // first letter is what OsSocketLocalType reads on the connector's side.
    char szTag[OS_SOCKET_NAMESIZE];
    SanitiseTag(a_szTag, szTag, sizeof(szTag));
    OsTimeRecord ostimerecord = {};
    char szTime[32] = {};
    OsTimeLocal(&ostimerecord, 0, nullptr);
    OsTimeFormat(&ostimerecord, szTime, sizeof(szTime));
    if (blTwoWay) {
        // The write slot starts from the same folder as the read slot before each slot gets its
        // own letter.
        SStrCpy(pszUpper, OS_SOCKET_NAMESIZE, pszLower);
    }
    // For one-way types the second entry is null, so the loop stops after one name.
    char *apszSlot[2] = {pszLower, blTwoWay ? pszUpper : nullptr};
    const char *apszLetter[2] = {a_eossockettype == OS_SOCKETTYPE_SHAREDMEMORYWRITE ? "w" : "r", "w"};
    for (int i = 0; i < 2 && apszSlot[i] != nullptr; ++i) {
        if (PathAppend(apszSlot[i], OS_SOCKET_NAMESIZE, apszLetter[i]) == 0 ||
            SStrCatf(apszSlot[i], OS_SOCKET_NAMESIZE, "%s%s_pid%llu%s", szTime, szTag,
                     static_cast<unsigned long long>(OsPlatGetCurrentProcessId()), ".socket") < 0) {
            return OS_STS_FAIL;
        }
    }
    return OS_STS_SUCCESS;
}

// The user area is locked by the other side now and then: retry while it is.
EOSSTS COsSocketImpl::UserAreaAccess(COsRingBuffer *a_posringbuffer, uint8_t *a_pu8Area, bool a_blWrite)
{
    // The budget counts retries, not tries. With lLocalRetries = 3 there are up to four tries and
    // three sleeps; with 0 there is a single try.
    for (int32_t lBudget = m_posstate->lLocalRetries;; --lBudget) {
        uint32_t u32Done = 0;
        EOSSTS eossts = a_blWrite ? a_posringbuffer->UserAreaWrite(a_pu8Area, kUserIds, &u32Done)
                                  : a_posringbuffer->UserAreaRead(a_pu8Area, kUserIds, &u32Done);
        if (eossts != OS_STS_BUSY || lBudget <= 0) {
            // A success that moved fewer than 16 bytes becomes OS_STS_FAIL. Any other status,
            // including BUSY once the budget is spent, is returned unchanged.
            return eossts == OS_STS_SUCCESS && u32Done != kUserIds ? OS_STS_FAIL : eossts;
        }
        OsPlatSleep(static_cast<uint32_t>(m_posstate->lLocalRetryDelay));
    }
}

// The id comes from the peer's user area, so it is watched only while that
// process holds the ring open: the handle is taken before the look, so a
// process that still runs after it is the one looked at. A process that
// does not hold the ring is not the peer, or a peer that has closed its
// side; either way nobody is left to wait for, and the peer counts as ended.
EOSSTS COsSocketImpl::WatchPeer(uint64_t a_u64ProcessId, const COsRingBuffer *a_posringbuffer)
{
    // The first watched peer is kept, and a later id is not checked against it.
    if (m_posstate->hPeer != nullptr) {
        return OS_STS_SUCCESS;
    }
    OsPlatHandle *hPeer = nullptr;
    // A process that has already ended passes too. Its handle is then already signalled, so the
    // next LocalEventWait reports that the peer ended.
    if (OsPlatHandleOpenProcess(a_u64ProcessId, &hPeer) == OS_STS_SUCCESS &&
        (a_posringbuffer->IsHeldBy(a_u64ProcessId) || OsPlatHandleWait(hPeer, 0) != OS_STS_TIMEOUT)) {
        m_posstate->hPeer = hPeer;
        return OS_STS_SUCCESS;
    }
    OsPlatHandleClose(hPeer);
    OS_LOG(OS_LOGLEVEL_ERROR, "sock>>> process %llu named by the peer does not hold the ring...",
           static_cast<unsigned long long>(a_u64ProcessId));
    // When the id fails the check, hPeer becomes a fresh event instead. LocalEventWait watches it
    // in the same place as a process handle.
    if (OsPlatHandleCreateEvent(1, 1, &m_posstate->hPeer) != OS_STS_SUCCESS) {
        m_posstate->hPeer = nullptr;
        OS_LOG(OS_LOGLEVEL_ERROR, "sock>>> create: OpenProcess failed...");
        return OS_STS_FAIL;
    }
    return OS_STS_SUCCESS;
}

EOSSTS COsSocketImpl::SharedMemoryCreate(int a_lSlot, bool a_blCreating)
{
    if (a_lSlot != OS_SOCKET_SLOTREAD && a_lSlot != OS_SOCKET_SLOTWRITE) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "This only create either readonly or writeonly shared memory socket type");
        return OS_STS_FAIL;
    }
    // The ring is stored in the state before Create or Connect, so a later failure leaves it where
    // LocalDisconnect will close and free it.
    auto *posringbuffer = new (std::nothrow) COsRingBuffer();
    if (posringbuffer == nullptr) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "OsMemNew failed...");
        return OS_STS_FAIL;
    }
    OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "mem>>> addr:%p  size:%7d  new %s", static_cast<void *>(posringbuffer),
                 static_cast<int>(sizeof(COsRingBuffer)), "COsRingBuffer");
    m_posstate->aposringbuffer[a_lSlot] = posringbuffer;
    const char *pszName = m_posstate->aszName[a_lSlot];
    // The write slot opens its ring as writer and the read slot as reader, on both the creating
    // and the connecting side.
    uint8_t blWriter = a_lSlot == OS_SOCKET_SLOTWRITE ? 1 : 0;
    EOSSTS eossts = a_blCreating
                        ? posringbuffer->Create(pszName, blWriter, static_cast<uint32_t>(m_posstate->lRingSize))
                        : posringbuffer->Connect(pszName, blWriter);
    if (eossts != OS_STS_SUCCESS) {
        OS_LOG(OS_LOGLEVEL_ERROR, "RingBuffer.Create failed...<%d>", static_cast<int>(eossts));
        return OS_STS_FAIL;
    }
    uint8_t au8Ids[kUserIds] = {};
    // The connector reads the area before writing it. Writing the full 16 bytes back then keeps
    // the creator's id at offset 0.
    if (!a_blCreating && (eossts = UserAreaAccess(posringbuffer, au8Ids, false)) != OS_STS_SUCCESS) {
        OS_LOG(OS_LOGLEVEL_ERROR, "RingBuffer.UserAreaRead failed...<%d>", static_cast<int>(eossts));
        return OS_STS_FAIL;
    }
    // The creator writes its id at offset 0 and zeros at offset 8; the connector adds its id at
    // offset 8.
    PutId(au8Ids + (a_blCreating ? 0 : 8), OsPlatGetCurrentProcessId());
    if ((eossts = UserAreaAccess(posringbuffer, au8Ids, true)) != OS_STS_SUCCESS) {
        OS_LOG(OS_LOGLEVEL_ERROR, "RingBuffer.UserAreaWrite failed...<%d>", static_cast<int>(eossts));
        return OS_STS_FAIL;
    }
    // The connector watches the creator, whose id is read from offset 0.
    if (!a_blCreating && WatchPeer(GetId(au8Ids), posringbuffer) != OS_STS_SUCCESS) {
        return OS_STS_FAIL;
    }
    // The creator makes the events; the connector opens them, and OpenEvents then wakes the
    // creator.
    return a_blCreating ? CreateEvents(a_lSlot) : OpenEvents(a_lSlot);
}

// Names are base + suffix, such as "rT_pid42EventOkToRead"; the fourth entry holds the bare base,
// used as a group name. If an allocation fails part way, the objects made so far stay in the
// state.
EOSSTS COsSocketImpl::MakeEvents(int a_lSlot, char (*a_aszName)[OS_SOCKET_EVENTNAMESIZE])
{
    char szBase[OS_SOCKET_NAMESIZE];
    EventBase(m_posstate->aszName[a_lSlot], szBase, sizeof(szBase));
    const char *apszSuffix[3] = {"EventOkToRead", "EventOkToWrite", kEventCancel};
    COsSync **apossync[3] = {&m_posstate->apossyncOkToRead[a_lSlot], &m_posstate->apossyncOkToWrite[a_lSlot],
                             &m_posstate->apossyncCancel[a_lSlot]};
    for (int i = 0; i < 3; ++i) {
        SStrPrintf(a_aszName[i], OS_SOCKET_EVENTNAMESIZE, "%s%s", szBase, apszSuffix[i]);
        COsSync *possync = NewSync();
        if (possync == nullptr) {
            return OS_STS_FAIL;
        }
        // Cancel takes the event under the lock.
        OsSyncSpinLock(&m_posstate->u32CancelLock);
        *apossync[i] = possync;
        OsSyncSpinUnlock(&m_posstate->u32CancelLock);
    }
    SStrCpy(a_aszName[3], OS_SOCKET_EVENTNAMESIZE, szBase);
    return OS_STS_SUCCESS;
}

EOSSTS COsSocketImpl::CreateEvents(int a_lSlot)
{
    char aszName[4][OS_SOCKET_EVENTNAMESIZE];
    if (MakeEvents(a_lSlot, aszName) != OS_STS_SUCCESS) {
        return OS_STS_FAIL;
    }
    // The event this side waits on and the cancel share a group, so one wait ends on either.
    bool blReader = a_lSlot == OS_SOCKET_SLOTREAD;
    // For the read slot the groups are {base, none, base}; for the write slot they are {none,
    // base, base}.
    COsSync *apossync[3] = {m_posstate->apossyncOkToRead[a_lSlot], m_posstate->apossyncOkToWrite[a_lSlot],
                            m_posstate->apossyncCancel[a_lSlot]};
    const char *apszGroup[3] = {blReader ? aszName[3] : nullptr, blReader ? nullptr : aszName[3], aszName[3]};
    for (int i = 0; i < 3; ++i) {
        EOSSTS eossts = apossync[i]->EventCreate(aszName[i], apszGroup[i]);
        if (eossts != OS_STS_SUCCESS) {
            OS_LOG(OS_LOGLEVEL_ERROR, "OsSync.EventCreate failed...<%d>", static_cast<int>(eossts));
            return OS_STS_FAIL;
        }
    }
    return OS_STS_SUCCESS;
}

EOSSTS COsSocketImpl::OpenEvents(int a_lSlot)
{
    char aszName[4][OS_SOCKET_EVENTNAMESIZE];
    if (MakeEvents(a_lSlot, aszName) != OS_STS_SUCCESS) {
        return OS_STS_FAIL;
    }
    // Opening fails when the creator has not yet made the events under these names.
    COsSync *apossync[3] = {m_posstate->apossyncOkToRead[a_lSlot], m_posstate->apossyncOkToWrite[a_lSlot],
                            m_posstate->apossyncCancel[a_lSlot]};
    for (int i = 0; i < 3; ++i) {
        EOSSTS eossts = apossync[i]->EventOpen(aszName[i]);
        if (eossts != OS_STS_SUCCESS) {
            OS_LOG(OS_LOGLEVEL_ERROR, i < 2 ? "OsSync.EventCreate failed...<%d>" : "OsSync.EventOpen failed...<%d>",
                   static_cast<int>(eossts));
            return OS_STS_FAIL;
        }
    }
    // Wake the creator: its reader waits on OkToRead, its writer on OkToWrite.
    COsSync *possyncWake = a_lSlot == OS_SOCKET_SLOTWRITE ? apossync[0] : apossync[1];
    EOSSTS eossts = possyncWake->EventSet();
    if (eossts != OS_STS_SUCCESS) {
        OS_LOG(OS_LOGLEVEL_ERROR, "OsSync.EventSet failed...<%d>", static_cast<int>(eossts));
        return OS_STS_FAIL;
    }
    return OS_STS_SUCCESS;
}

// The two-way type creates both rings. SHAREDMEMORYREAD creates only the read ring and
// SHAREDMEMORYWRITE only the write ring.
EOSSTS COsSocketImpl::LocalCreate(const char *a_szHost, const char *a_szPort, int32_t a_eossockettype,
                                  const char *a_szTag)
{
    EOSSTS eossts = BuildName(a_szHost, a_szPort, a_eossockettype, a_szTag, true);
    if (eossts == OS_STS_SUCCESS && a_eossockettype != OS_SOCKETTYPE_SHAREDMEMORYWRITE) {
        eossts = SharedMemoryCreate(OS_SOCKET_SLOTREAD, true);
    }
    if (eossts == OS_STS_SUCCESS && a_eossockettype != OS_SOCKETTYPE_SHAREDMEMORYREAD) {
        eossts = SharedMemoryCreate(OS_SOCKET_SLOTWRITE, true);
    }
    if (eossts != OS_STS_SUCCESS) {
        // Any failed step tears down whatever was already made.
        Disconnect(false);
    }
    return eossts;
}

EOSSTS COsSocketImpl::LocalConnect(const char *a_szPort, int32_t a_eossockettype, const char *a_szTag,
                                   uint64_t a_u64ProcessId)
{
    // The connector's own cancel: the named one wakes the creator's waits.
    OsPlatHandle *hLocalCancel = nullptr;
    // Stored under the cancel lock because LocalCancel reads hLocalCancel while it holds that
    // lock.
    EOSSTS eossts = OsPlatHandleCreateEvent(0, 0, &hLocalCancel);
    if (eossts == OS_STS_SUCCESS) {
        OsSyncSpinLock(&m_posstate->u32CancelLock);
        m_posstate->hLocalCancel = hLocalCancel;
        OsSyncSpinUnlock(&m_posstate->u32CancelLock);
        eossts = BuildName(kSharedMemory, a_szPort, a_eossockettype, a_szTag, false);
    }
    if (eossts == OS_STS_SUCCESS && a_eossockettype != OS_SOCKETTYPE_SHAREDMEMORYWRITE) {
        eossts = SharedMemoryCreate(OS_SOCKET_SLOTREAD, false);
    }
    if (eossts == OS_STS_SUCCESS && a_eossockettype != OS_SOCKETTYPE_SHAREDMEMORYREAD) {
        eossts = SharedMemoryCreate(OS_SOCKET_SLOTWRITE, false);
    }
    // Only a two-way connector given a nonzero process id opens hProcess, and LocalEventWait then
    // watches that process as well.
    if (eossts == OS_STS_SUCCESS && a_eossockettype == OS_SOCKETTYPE_SHAREDMEMORY && a_u64ProcessId != 0 &&
        OsPlatHandleOpenProcess(a_u64ProcessId, &m_posstate->hProcess) != OS_STS_SUCCESS) {
        m_posstate->hProcess = nullptr;
        OS_LOG(OS_LOGLEVEL_ERROR, "sock>>> create: OpenProcess failed...");
        eossts = OS_STS_FAIL;
    }
    if (eossts != OS_STS_SUCCESS) {
        Disconnect(false);
    }
    return eossts;
}

EOSSTS COsSocketImpl::LocalAccept(int32_t a_lTimeout, COsThread *a_posthread)
{
    int32_t eossockettype = Type();
    OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "Accept(sockettype=%d,timeout=%ld,thread=%p) lretry=%ld timeout=%ld",
                 eossockettype, static_cast<long>(a_lTimeout), static_cast<void *>(a_posthread),
                 static_cast<long>(m_posstate->lLocalRetries), static_cast<long>(a_lTimeout));
    bool blWriter = eossockettype == OS_SOCKETTYPE_SHAREDMEMORYWRITE;
    int lSlot = blWriter ? OS_SOCKET_SLOTWRITE : OS_SOCKET_SLOTREAD;
    // The wait is on the event that OpenEvents sets: OkToRead of the read slot, or OkToWrite for a
    // writer.
    COsSync *possync =
        blWriter ? m_posstate->apossyncOkToWrite[OS_SOCKET_SLOTWRITE] : m_posstate->apossyncOkToRead[OS_SOCKET_SLOTREAD];
    if (possync == nullptr) {
        OS_LOG(OS_LOGLEVEL_ERROR, "This only create either readonly or writeonly shared memory socket type");
        return OS_STS_FAIL;
    }
    // A process spawned by the given thread is added to the wait, so its end can also end the
    // accept.
    OsPlatHandle *hChild = a_posthread != nullptr ? a_posthread->SpawnGetProcess() : nullptr;
    // The handle is what is watched; a thread does not tell its child's id,
    // which would only name it in the log.
    if (hChild != nullptr) {
        possync->EventIncludeProcessId(kChildWithoutId, hChild);
    }
    EOSSTS eossts = possync->EventWait(a_lTimeout, m_posstate->szEventWaitMessage,
                                       sizeof(m_posstate->szEventWaitMessage));
    if (eossts != OS_STS_SUCCESS) {
        OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "Accept: EventWait failed...%d", static_cast<int>(eossts));
        return eossts;
    }
    // EventWait puts the name of the event that fired into the message; a name ending in
    // "EventCancel" means a cancel.
    if (EndsWith(m_posstate->szEventWaitMessage, kEventCancel)) {
        OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "Accept: EventWait cancelled...");
        return OS_STS_CANCELLED;
    }
    // The connector wrote its id before it signalled, so the id is there to read.
    uint8_t au8Ids[kUserIds] = {};
    if (UserAreaAccess(m_posstate->aposringbuffer[lSlot], au8Ids, false) != OS_STS_SUCCESS) {
        OS_LOG(OS_LOGLEVEL_ERROR, "Accept: RingBuffer.UserAreaRead failed...");
        Disconnect(false);
        return OS_STS_FAIL;
    }
    // The connector's id sits at offset 8, written by SharedMemoryCreate before OpenEvents
    // signalled.
    uint64_t u64Peer = GetId(au8Ids + 8);
    if (WatchPeer(u64Peer, m_posstate->aposringbuffer[lSlot]) != OS_STS_SUCCESS) {
        Disconnect(false);
        return OS_STS_FAIL;
    }
    // From now on the accepted peer's handle is part of this event's waits.
    eossts = possync->EventIncludeProcessId(u64Peer, m_posstate->hPeer);
    if (eossts != OS_STS_SUCCESS) {
        OS_LOG(OS_LOGLEVEL_ERROR, "Accept: OsSync.EventIncludeProcessId failed...");
        Disconnect(false);
    }
    return eossts;
}

// One wait of a ring side: its event, its cancel and the peer's end.
EOSSTS COsSocketImpl::LocalEventWait(int a_lSlot, COsSync *a_possync, int32_t a_lTimeout)
{
    COsSync *possyncCancel = m_posstate->apossyncCancel[a_lSlot];
    // The slot's event is always at index 0, followed by whichever of the cancel, the peer and the
    // process are present. With all four, index 0 means success, the cancel means
    // OS_STS_CANCELLED, and index 2 or 3 means the other side ended.
    OsPlatHandle *ah[4] = {a_possync->EventGetHandle()};
    size_t sizetCount = 1;
    // The creator's cancel is its own; the connector's named one belongs to the creator.
    OsPlatHandle *hCancel = m_posstate->hLocalCancel != nullptr ? m_posstate->hLocalCancel
                                                                : possyncCancel->EventGetHandle();
    for (OsPlatHandle *h : {hCancel, m_posstate->hPeer, m_posstate->hProcess}) {
        if (h != nullptr) {
            ah[sizetCount++] = h;
        }
    }
    size_t sizetIndex = 0;
    EOSSTS eossts = OsPlatHandleWaitAny(ah, sizetCount, a_lTimeout, &sizetIndex);
    if (eossts == OS_STS_TIMEOUT) {
        return OS_STS_TIMEOUT;
    }
    if (eossts != OS_STS_SUCCESS) {
        OS_LOG(OS_LOGLEVEL_ERROR, "Event Failed %d...", static_cast<int>(eossts));
        return OS_STS_FAIL;
    }
    // The cancel is found by comparing handles, because its index depends on which handles are
    // present.
    if (ah[sizetIndex] == hCancel) {
        // The named cancel's name is recorded even when hLocalCancel fired, so the message always
        // ends in "EventCancel" on a cancel.
        possyncCancel->GetName(m_posstate->szEventWaitMessage, sizeof(m_posstate->szEventWaitMessage));
        return OS_STS_CANCELLED;
    }
    if (sizetIndex != 0) {
        OS_LOG(OS_LOGLEVEL_ERROR, "sock>>> the other side of the local socket has ended...");
        return OS_STS_FAIL;
    }
    a_possync->GetName(m_posstate->szEventWaitMessage, sizeof(m_posstate->szEventWaitMessage));
    return OS_STS_SUCCESS;
}

EOSSTS COsSocketImpl::LocalRead(void *a_pvBuffer, uint32_t a_u32Size, uint32_t *a_pu32Read, int32_t a_lTimeout)
{
    COsRingBuffer *posringbuffer = m_posstate->aposringbuffer[OS_SOCKET_SLOTREAD];
    if (posringbuffer == nullptr) {
        OS_LOG(OS_LOGLEVEL_ERROR, "sock>>> read: must open a socket first...");
        return OS_STS_BADARG;
    }
    // The time limit covers all waits in this call. With a 1000 ms limit and 700 ms already
    // waited, the next wait gets 300 ms, and a passed deadline gives a zero wait.
    int64_t s64Start = OsPlatMonotonicMs();
    int32_t lBudget = m_posstate->lLocalRetries;
    for (;;) {
        uint32_t u32Read = 0;
        uint32_t u32Remaining = 0;
        // Returns whatever data is present, which may be less than a_u32Size; *a_pu32Read is set
        // only on success.
        EOSSTS eossts = posringbuffer->Read(a_pvBuffer, 0, a_u32Size, &u32Read, &u32Remaining);
        if (eossts == OS_STS_SUCCESS) {
            // An emptied ring wakes a writer that is waiting for room.
            if (u32Remaining == 0) {
                m_posstate->apossyncOkToWrite[OS_SOCKET_SLOTREAD]->EventSet();
            }
            *a_pu32Read = u32Read;
            return OS_STS_SUCCESS;
        }
        if (eossts == OS_STS_BUSY) {
            if (lBudget-- <= 0) {
                OS_LOG(OS_LOGLEVEL_ERROR, "Retry %d for the busy RingBuffer.Read()", m_posstate->lLocalRetries);
                return OS_STS_FAIL;
            }
            OsPlatSleep(static_cast<uint32_t>(m_posstate->lLocalRetryDelay));
            continue;
        }
        // OS_STS_NOTFOUND means the ring is empty: the loop waits for OkToRead and then starts
        // again with a fresh retry budget.
        if (eossts != OS_STS_NOTFOUND) {
            OS_LOG(OS_LOGLEVEL_ERROR, "RingBuffer.Read failed...");
            return OS_STS_FAIL;
        }
        lBudget = m_posstate->lLocalRetries;
        eossts = LocalEventWait(OS_SOCKET_SLOTREAD, m_posstate->apossyncOkToRead[OS_SOCKET_SLOTREAD],
                                OsSocketTimeLeft(a_lTimeout, s64Start));
        if (eossts != OS_STS_SUCCESS) {
            return eossts;
        }
    }
}

EOSSTS COsSocketImpl::LocalWrite(const void *a_pvData, uint32_t a_u32Length, uint32_t *a_pu32Written,
                                 int32_t a_lTimeout)
{
    COsRingBuffer *posringbuffer = m_posstate->aposringbuffer[OS_SOCKET_SLOTWRITE];
    if (posringbuffer == nullptr) {
        OS_LOG(OS_LOGLEVEL_ERROR, "sock>>> write: must open a socket first...");
        return OS_STS_BADARG;
    }
    int64_t s64Start = OsPlatMonotonicMs();
    int32_t lBudget = m_posstate->lLocalRetries;
    uint32_t u32Written = 0;
    // A zero length returns success at once and leaves *a_pu32Written untouched.
    while (u32Written < a_u32Length) {
        uint32_t u32Count = 0;
        // Each chunk continues at the offset already written, so a partial write is resumed rather
        // than repeated.
        EOSSTS eossts = posringbuffer->Write(a_pvData, u32Written, a_u32Length - u32Written, &u32Count);
        if (eossts == OS_STS_SUCCESS) {
            // Every chunk written wakes the reader. *a_pu32Written follows each chunk, so a later
            // failure still reports what went through.
            m_posstate->apossyncOkToRead[OS_SOCKET_SLOTWRITE]->EventSet();
            u32Written += u32Count;
            *a_pu32Written = u32Written;
            continue;
        }
        if (eossts == OS_STS_BUSY) {
            if (lBudget-- <= 0) {
                OS_LOG(OS_LOGLEVEL_ERROR, "Retry %d for the busy RingBuffer.Write()", m_posstate->lLocalRetries);
                return OS_STS_FAIL;
            }
            OsPlatSleep(static_cast<uint32_t>(m_posstate->lLocalRetryDelay));
            continue;
        }
        // OS_STS_NOTFOUND means the ring is full: the loop waits for the reader's OkToWrite, with
        // the time left of the whole call.
        if (eossts != OS_STS_NOTFOUND) {
            OS_LOG(OS_LOGLEVEL_ERROR, "RingBuffer.Write failed...");
            return OS_STS_FAIL;
        }
        lBudget = m_posstate->lLocalRetries;
        eossts = LocalEventWait(OS_SOCKET_SLOTWRITE, m_posstate->apossyncOkToWrite[OS_SOCKET_SLOTWRITE],
                                OsSocketTimeLeft(a_lTimeout, s64Start));
        if (eossts != OS_STS_SUCCESS) {
            return eossts;
        }
    }
    return OS_STS_SUCCESS;
}

// Called with the cancel lock held.
void COsSocketImpl::LocalCancel()
{
    // Sets every cancel event this side holds, plus the connector's own event.
    for (int lSlot : {OS_SOCKET_SLOTREAD, OS_SOCKET_SLOTWRITE}) {
        if (m_posstate->apossyncCancel[lSlot] != nullptr) {
            m_posstate->apossyncCancel[lSlot]->EventSet();
        }
    }
    if (m_posstate->hLocalCancel != nullptr) {
        OsPlatHandleSetEvent(m_posstate->hLocalCancel);
    }
}

void COsSocketImpl::LocalDisconnect()
{
    // The cancel objects are taken out under the lock, so a concurrent Cancel sees either the live
    // objects or nulls. They are deleted only after the lock is released.
    OsSyncSpinLock(&m_posstate->u32CancelLock);
    COsSync *apossyncCancel[OS_SOCKET_SLOTS];
    memcpy(apossyncCancel, m_posstate->apossyncCancel, sizeof(apossyncCancel));
    memset(m_posstate->apossyncCancel, 0, sizeof(m_posstate->apossyncCancel));
    OsPlatHandle *hLocalCancel = m_posstate->hLocalCancel;
    m_posstate->hLocalCancel = nullptr;
    OsSyncSpinUnlock(&m_posstate->u32CancelLock);
    // Only the read and write slots are freed; the copies of the other slots' cancel pointers are
    // dropped.
    for (int lSlot : {OS_SOCKET_SLOTREAD, OS_SOCKET_SLOTWRITE}) {
        if (m_posstate->aposringbuffer[lSlot] != nullptr) {
            m_posstate->aposringbuffer[lSlot]->Close();
        }
        DeleteTraced(m_posstate->aposringbuffer[lSlot]);
        DeleteTraced(m_posstate->apossyncOkToRead[lSlot]);
        DeleteTraced(m_posstate->apossyncOkToWrite[lSlot]);
        DeleteTraced(apossyncCancel[lSlot]);
    }
    OsPlatHandleClose(hLocalCancel);
    // Clearing hPeer lets a later WatchPeer watch a new peer.
    OsPlatHandleClose(m_posstate->hPeer);
    m_posstate->hPeer = nullptr;
}
