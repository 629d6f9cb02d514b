/*
 * Lets a process ask the owner of a scanner's pipe to pause, resume or take alternate data. This
 * goes through named objects whose names both sides build from vid, pid, serial number, pipe and a
 * kind. RemoteControlDevice checks the request and opens or creates the session's named mutex for
 * the pipe. Pause then keeps that mutex and sets a pause event until the owner resets it, Resume
 * releases it, and Alternate holds it only while HandOver writes a shared-memory block and sets an
 * alternate event. The owner reads such a block with OsUsbAlternateTake, which finds it through
 * OsUsbAlternatePath. The pod's m_ahRemoteMutex table and m_lRemotePaused flag carry the session's
 * state until RemoteControlEnd.
 */
#include "os_cosusbremote.h"

#include <algorithm>
#include <cstring>

#include "handle.h"
#include "namedobject.h"
#include "os_coscfg.h"
#include "os_coscfgsecurity.h"
#include "os_coscfgswitch.h"
#include "os_coslog.h"
#include "os_cosfileops.h"
#include "os_cosfilepath.h"
#include "os_cosmem.h"
#include "os_cosmemshared.h"
#include "os_cosstring.h"
#include "os_costhread.h"
#include "usb/devicelist/os_cosdevicelist.h"
#include "usb/session/os_cosusbimpl.h"
#include "usb/session/os_cosusbwait.h"

namespace {

// Short enough that the named-object layer keeps the name as given.
constexpr size_t kObjectNameMax = OS_USBPIPEOBJECTNAME_SIZE - 1;
// When another requester holds the pipe for longer than this second, pauses and hand-overs alike
// answer OS_STS_BUSY.
constexpr int64_t kMutexWaitMs = 1000;
constexpr int32_t kPollMs = 100;
// Polls run at 0, 100, 200 ms and so on, so an owner that never resets the alternate event is
// given up after 50 pauses, 5000 ms.
constexpr int32_t kAlternateWaitMs = 5000;

// Pipes outside 1 to 12 would index the mutex table out of bounds and all
// share the one name with an empty pipe part.
bool PipeRefused(EOSUSBPIPE a_eosusbpipe)
{
    // Accepts BULKIN to BULKOUTINTERRUPT, the names 1 to 12 of s_aszPipe. The same test guards
    // every index into the pod's mutex table.
    if (a_eosusbpipe >= OS_USBPIPE_BULKIN && a_eosusbpipe <= OS_USBPIPE_BULKOUTINTERRUPT) {
        return false;
    }
    OS_LOG(1, "usb>>> unrecognized pipe...%d", static_cast<int>(a_eosusbpipe));
    return true;
}

const char *PipeObjectPart(EOSUSBPIPE a_eosusbpipe)
{
    // Entry n names pipe n. Entry 0 is never returned, since pipe 0 is refused.
    static const char *const s_aszPipe[] = {"",           "bulkin",    "bulkout",       "control", "imagefront",
                                            "imagerear",  "interrupt", "bulkinterrupt", "lockin",  "lockout",
                                            "mgrin",      "mgrout",    "bulkoutinterrupt"};
    return PipeRefused(a_eosusbpipe) ? "" : s_aszPipe[a_eosusbpipe];
}

void ReleaseLogged(OsPlatHandle *a_hMutex)
{
    // Only the thread that took the mutex can release it.
    if (OsPlatHandleReleaseMutex(a_hMutex) != OS_STS_SUCCESS) {
        OS_LOG(1, "rc>>> ReleaseMutex failed (not held by this thread)...");
    }
}

// An abandoned mutex (its holder ended) is taken all the same.
bool Acquired(EOSSTS a_eossts)
{
    return a_eossts == OS_STS_SUCCESS || a_eossts == OS_STS_PROCESSDIED;
}

// Polls a set event every 100 ms until the owner resets it or the limit
// passes; the limit is read anew before each poll. OS_STS_SUCCESS when
// reset, OS_STS_TIMEOUT when still set, OS_STS_FAIL when a poll failed.
template <typename FnLimit>
EOSSTS PollForReset(OsPlatHandle *a_hEvent, FnLimit a_fnLimit)
{
    for (int64_t s64Polled = 0;; s64Polled += kPollMs) {
        // A zero wait only tests the state: a timeout means the event is no longer set, that is,
        // the owner reset it.
        EOSSTS eossts = OsPlatHandleWait(a_hEvent, 0);
        if (eossts == OS_STS_TIMEOUT) {
            return OS_STS_SUCCESS;
        }
        if (eossts != OS_STS_SUCCESS) {
            return OS_STS_FAIL;
        }
        // The limit is compared only after the event was seen still set. With 5000 ms, the check
        // at 5000 ms polled returns the timeout after 50 pauses.
        if (s64Polled >= a_fnLimit()) {
            return OS_STS_TIMEOUT;
        }
        OsUsbWait(kPollMs);
    }
}

// Holds a shared block until the end of the scope.
class SharedBlock {
public:
    // Takes the mapping and frees it when the scope ends, so each early return in HandOver and
    // OsUsbAlternateTake still releases it.
    explicit SharedBlock(void *a_pv) : m_pv(a_pv) {}
    ~SharedBlock()
    {
        if (m_pv != nullptr) {
            OsMemFree(m_pv, __FILE__, __LINE__, OS_LOGFLAG_NORMAL);
        }
    }
    // Copies are deleted, because two owners would free the same block twice.
    SharedBlock(const SharedBlock &) = delete;
    SharedBlock &operator=(const SharedBlock &) = delete;
    void *Get() const { return m_pv; }

private:
    void *m_pv;
};

// A stale block at the path is one a requester left when it ended during
// a hand-over (every requester holds the pipe mutex while its block lives),
// so it goes and the creation is tried once more. A name planted there by
// someone else is never taken over: the creation is exclusive.
void *CreateBlock(const char *a_szPath, uint64_t a_u64Size)
{
    auto fnCreate = [&] {
        // Exclusive creation whose view spans the whole block, header and data alike.
        return OsMemSharedAlloc(OS_SHAREDALLOC_CREATETEMP, a_szPath, a_u64Size, 0, static_cast<int64_t>(a_u64Size),
                                OS_SHAREDLOCK_NONE, OS_SHAREDFLAG_EXCLUSIVE, __FILE__, __LINE__);
    };
    void *pv = fnCreate();
    // A second creation is tried only when deleting the path succeeded, and only once.
    if (pv == nullptr && OsFileDelete(a_szPath, 2, 0, 0) == OS_STS_SUCCESS) {
        OS_LOG(1, "rc>>> removed a stale shared memory block...<%s>", a_szPath);
        pv = fnCreate();
    }
    return pv;
}

void FillBlock(OsUsbAlternate *a_posusbalternate, int32_t a_lVid, int32_t a_lPid, const char *a_szSerialNumber,
               size_t a_sizetData, const void *a_pvData)
{
    a_posusbalternate->lVid = a_lVid;
    a_posusbalternate->lPid = a_lPid;
    SStrNcpy(a_posusbalternate->szSerialNumber, sizeof(a_posusbalternate->szSerialNumber), a_szSerialNumber,
             strnlen(a_szSerialNumber, sizeof(a_posusbalternate->szSerialNumber) - 1));
    // Sizes reach here already capped at OS_USBALTERNATE_DATAMAX by AlternateRefused.
    a_posusbalternate->sizetData = static_cast<uint32_t>(a_sizetData);
    // A zero size copies nothing, so null data is allowed then.
    if (a_sizetData > 0) {
        memcpy(a_posusbalternate->au8Data, a_pvData, a_sizetData);
    }
    OS_LOG_DEBUG(8, "rc>>> OsUsbAlternate.lVid           = %d", a_posusbalternate->lVid);
    OS_LOG_DEBUG(8, "rc>>> OsUsbAlternate.lPid           = %d", a_posusbalternate->lPid);
    OS_LOG_DEBUG(8, "rc>>> OsUsbAlternate.szSerialNumber = %s", a_posusbalternate->szSerialNumber);
    OS_LOG_DEBUG(8, "rc>>> OsUsbAlternate.sizetData      = %d", static_cast<int>(a_posusbalternate->sizetData));
}

// One request's arguments, with pointers borrowed from the caller for the call only.
// szSerialNumber is never null, because RemoteControlDevice puts "" in its place.
struct RemoteRequest {
    int32_t lVid;
    int32_t lPid;
    const char *szSerialNumber;
    EOSUSBPIPE eosusbpipe;
    size_t sizetData;
    const void *pvData;
};

void ObjectName(const RemoteRequest &a_request, const char *a_szKind,
                char (&a_szName)[OS_USBPIPEOBJECTNAME_SIZE])
{
    COsUsbImpl::BuildPipeObjectName(a_szName, sizeof(a_szName), a_request.lVid, a_request.lPid,
                                    a_request.szSerialNumber, a_request.eosusbpipe, a_szKind);
}

// The session's mutex of the pipe, opened or created on first use and kept
// for the session.
EOSSTS OpenMutex(OsUsbImplPod *a_pod, const RemoteRequest &a_request)
{
    // A reference into the pod's table, so the handle opened or created below stays in the slot
    // for later calls. The pipe was range-checked before this point.
    OsPlatHandle *&hMutex = a_pod->m_ahRemoteMutex[a_request.eosusbpipe];
    if (hMutex != nullptr) {
        return OS_STS_SUCCESS;
    }
    char szName[OS_USBPIPEOBJECTNAME_SIZE];
    ObjectName(a_request, "mutex", szName);
    OS_LOG_DEBUG(8, "rc>>> opening mutex...<%s>", szName);
    // Open before create: the first process that needs the name creates the mutex and later ones
    // share it, so requesters of one pipe exclude each other across processes.
    if (OsPlatHandleOpenNamed(OS_PLATNAMED_MUTEX, szName, &hMutex) == OS_STS_SUCCESS) {
        return OS_STS_SUCCESS;
    }
    OS_LOG_DEBUG(8, "rc>>> open failed, creating mutex...<%s>", szName);
    if (OsPlatHandleCreateNamed(OS_PLATNAMED_MUTEX, szName, 0, 0, &hMutex, nullptr) != OS_STS_SUCCESS) {
        OS_LOG(1, "rc>>> CreateMutex failed...");
        return OS_STS_FAIL;
    }
    return OS_STS_SUCCESS;
}

// The pause is held from here on, whatever the owner answered.
EOSSTS MarkPaused(OsUsbImplPod *a_pod, const char *a_szLine)
{
    OS_LOG_DEBUG(8, "%s", a_szLine);
    // Set on every path through here, failures to open or signal included, so Resume later finds a
    // pause to end.
    a_pod->m_lRemotePaused = 1;
    return OS_STS_SUCCESS;
}

EOSSTS SignalPause(OsUsbImplPod *a_pod, const RemoteRequest &a_request)
{
    char szName[OS_USBPIPEOBJECTNAME_SIZE];
    ObjectName(a_request, "pause_event", szName);
    OS_LOG_DEBUG(8, "rc>>> open event...<%s>", szName);
    OsPlatHandle *hEvent = nullptr;
    // The event is only opened, never created. With no owner listening, nobody could reset it, so
    // the pause is held without waiting.
    if (OsPlatHandleOpenNamed(OS_PLATNAMED_EVENT, szName, &hEvent) != OS_STS_SUCCESS) {
        return MarkPaused(a_pod, "rc>>> open event failed, continuing");
    }
    EOSSTS eossts = OsPlatHandleSetEvent(hEvent) == OS_STS_SUCCESS
                        ? PollForReset(hEvent, [] { return OsCfgLong(OS_CFGTAG_FORCEPAUSETIMEOUT, 5000, 10); })
                        : OS_STS_FAIL;
    if (eossts != OS_STS_SUCCESS) {
        // After a timeout or failed poll the requester resets the event itself, so it is not left
        // set.
        OsPlatHandleResetEvent(hEvent);
    }
    OsPlatHandleClose(hEvent);
    return MarkPaused(a_pod, eossts == OS_STS_SUCCESS   ? "rc>>> Remote Pause success..."
                             : eossts == OS_STS_TIMEOUT ? "rc>>> Remote Pause success (timeout)..."
                                                        : "rc>>> Remote Pause success (fail)...");
}

EOSSTS Pause(OsUsbImplPod *a_pod, const RemoteRequest &a_request)
{
    if (IsWiaHost() != 0) {
        OS_LOG(1, "rc>>> WIA can't do pauses (but we'll let it slide)...");
        return OS_STS_SUCCESS;
    }
    // Only one pause per session at a time, whatever pipe it names; a second one gets
    // OS_STS_LOCKED.
    if (a_pod->m_lRemotePaused != 0) {
        return OS_STS_LOCKED;
    }
    // RemoteControlDevice skips the mutex for vid 0, and refusing here keeps the mutex table
    // untouched.
    if (a_request.lVid == 0) {
        OS_LOG(1, "rc>>> We don't do Self Pause anymore...");
        return OS_STS_FAIL;
    }
    // On success the mutex stays held after Pause returns, for the whole life of the pause, until
    // Resume or RemoteControlEnd releases it.
    EOSSTS eossts = OsPlatHandleWait(a_pod->m_ahRemoteMutex[a_request.eosusbpipe], kMutexWaitMs);
    if (eossts == OS_STS_TIMEOUT) {
        OS_LOG_DEBUG(8, "rc>>> Remote Pause denied (busy)...");
        return OS_STS_BUSY;
    }
    if (!Acquired(eossts)) {
        OS_LOG(1, "rc>>> WaitForSingleObject failed...%d", static_cast<int>(eossts));
        return OS_STS_FAIL;
    }
    // No process here holds a scanner that another one has open (claims
    // are exclusive), so without the service there is nobody to tell.
    if (OsThreadFindProcess("stisvc", 1, nullptr, 0, nullptr) != OS_STS_SUCCESS) {
        return MarkPaused(a_pod, "rc>>> Remote Pause success (WIA service not running)...");
    }
    return SignalPause(a_pod, a_request);
}

EOSSTS Resume(OsUsbImplPod *a_pod, const RemoteRequest &a_request)
{
    if (IsWiaHost() != 0) {
        OS_LOG(1, "rc>>> WIA can't do resumes (but we'll let it slide)...");
        return OS_STS_SUCCESS;
    }
    // Nothing is paused, so resuming is a no-op that succeeds.
    if (a_pod->m_lRemotePaused == 0) {
        return OS_STS_SUCCESS;
    }
    if (a_request.lVid == 0) {
        OS_LOG(1, "rc>>> We don't do Self Resume anymore...");
        return OS_STS_FAIL;
    }
    OsPlatHandle *hMutex = a_pod->m_ahRemoteMutex[a_request.eosusbpipe];
    // Only the thread that paused holds the mutex, and only for the pipe it
    // paused: any other resume is refused and the pause stays, so that the
    // pausing thread can still end it.
    if (hMutex == nullptr || OsPlatHandleReleaseMutex(hMutex) != OS_STS_SUCCESS) {
        OS_LOG(1, "rc>>> Remote Resume failed, this thread holds no pause of pipe %d...",
               static_cast<int>(a_request.eosusbpipe));
        return OS_STS_FAIL;
    }
    a_pod->m_lRemotePaused = 0;
    OS_LOG_DEBUG(8, "rc>>> Remote Resume success...");
    return OS_STS_SUCCESS;
}

// Creates the block, fills it, and tells the owner; the mutex is held.
EOSSTS HandOver(const RemoteRequest &a_request)
{
    char szPath[1024];
    if (!OsUsbAlternatePath(szPath, sizeof(szPath), a_request.lVid, a_request.lPid, a_request.szSerialNumber,
                            a_request.eosusbpipe)) {
        return OS_STS_FAIL;
    }
    OS_LOG_DEBUG(8, "rc>>> creating shared memory...<%s>", szPath);
    // The block is the data plus OS_USBALTERNATE_EXTRA bytes. It lives only until HandOver
    // returns, whether or not the owner took it.
    SharedBlock sharedblock(CreateBlock(szPath, a_request.sizetData + OS_USBALTERNATE_EXTRA));
    if (sharedblock.Get() == nullptr) {
        OS_LOG(1, "usb>>> OsMemSharedAlloc failed...<%s>", szPath);
        return OS_STS_FAIL;
    }
    FillBlock(static_cast<OsUsbAlternate *>(sharedblock.Get()), a_request.lVid, a_request.lPid,
              a_request.szSerialNumber, a_request.sizetData, a_request.pvData);
    char szName[OS_USBPIPEOBJECTNAME_SIZE];
    ObjectName(a_request, "alternate_event", szName);
    OS_LOG_DEBUG(8, "rc>>> opening event...<%s>", szName);
    OsPlatHandle *hEvent = nullptr;
    // Opened first and created when the owner has not made it yet, so the requester can set it in
    // either case.
    if (OsPlatHandleOpenNamed(OS_PLATNAMED_EVENT, szName, &hEvent) != OS_STS_SUCCESS) {
        OS_LOG_DEBUG(8, "rc>>> open failed, creating event...<%s>", szName);
        if (OsPlatHandleCreateNamed(OS_PLATNAMED_EVENT, szName, 1, 0, &hEvent, nullptr) != OS_STS_SUCCESS) {
            OS_LOG(1, "rc>>> CreateEvent failed...<%s>", szName);
            return OS_STS_FAIL;
        }
    }
    EOSSTS eossts = OsPlatHandleSetEvent(hEvent) == OS_STS_SUCCESS
                        ? PollForReset(hEvent, [] { return kAlternateWaitMs; })
                        : OS_STS_FAIL;
    // The event is reset whatever happened, so no stale request stays set for a later owner.
    OsPlatHandleResetEvent(hEvent);
    OsPlatHandleClose(hEvent);
    if (eossts == OS_STS_TIMEOUT) {
        OS_LOG(1, "rc>>> the owner did not take the alternate data...<%s>", szName);
    }
    // OS_STS_SUCCESS when the owner reset the event in time, OS_STS_TIMEOUT after 5000 ms,
    // OS_STS_FAIL when setting or polling failed.
    return eossts;
}

EOSSTS Alternate(OsUsbImplPod *a_pod, const RemoteRequest &a_request)
{
    OsPlatHandle *hMutex = a_pod->m_ahRemoteMutex[a_request.eosusbpipe];
    // A slot without a mutex fails at once; vid 0 never opens one.
    EOSSTS eossts = hMutex != nullptr ? OsPlatHandleWait(hMutex, kMutexWaitMs) : OS_STS_FAIL;
    if (eossts == OS_STS_TIMEOUT) {
        return OS_STS_BUSY;
    }
    if (!Acquired(eossts)) {
        OS_LOG(1, "rc>>> WaitForSingleObject failed...%d", static_cast<int>(eossts));
        return OS_STS_FAIL;
    }
    eossts = HandOver(a_request);
    // Released only after HandOver returned and its block was freed, so the block never outlives
    // the requester's hold on the pipe.
    ReleaseLogged(hMutex);
    return eossts;
}

bool AlternateRefused(const RemoteRequest &a_request)
{
    // Accepts up to OS_USBALTERNATE_DATAMAX bytes, with data present unless the size is 0. Size 0
    // with null data passes; size 8 with null data is refused.
    if (a_request.sizetData <= OS_USBALTERNATE_DATAMAX && (a_request.pvData != nullptr || a_request.sizetData == 0)) {
        return false;
    }
    OS_LOG(1, "rc>>> alternate data refused...%zu %s", a_request.sizetData,
           a_request.pvData == nullptr ? "(no data)" : "(too large)");
    return true;
}

} // namespace

bool OsUsbAlternatePath(char *a_szPath, size_t a_sizetPath, int32_t a_lVid, int32_t a_lPid,
                        const char *a_szSerialNumber, EOSUSBPIPE a_eosusbpipe)
{
    // The pipe is checked before any folder is made, so a refused pipe creates nothing.
    if (PipeRefused(a_eosusbpipe) ||
        !OsUsbRootFolder(a_szPath, a_sizetPath, OS_CFGTAG_ROOTCOMMONDIRECTORY, "alternate data")) {
        return false;
    }
    // The folder is made at every call with the configured security attributes; one that already
    // exists is accepted.
    EOSSTS eossts = OsFileCreateDirectory(a_szPath, OsCfgSecurityAttributes());
    if (eossts != OS_STS_SUCCESS && eossts != OS_STS_ALREADYEXISTS) {
        OS_LOG(1, "rc>>> OsFileCreateDirectory failed...<%s> %d", a_szPath, static_cast<int>(eossts));
        return false;
    }
    char szName[OS_USBPIPEOBJECTNAME_SIZE];
    COsUsbImpl::BuildPipeObjectName(szName, sizeof(szName), a_lVid, a_lPid, a_szSerialNumber, a_eosusbpipe,
                                    "alternate.shm");
    if (PathAppend(a_szPath, a_sizetPath, szName) == 0) {
        OS_LOG(1, "rc>>> path too long...<%s>", szName);
        return false;
    }
    return true;
}

EOSSTS OsUsbAlternateRead(const void *a_pvBlock, size_t a_sizetMapped, const char *a_szPipe,
                          OsUsbCallback *a_posusbcallback, void *a_pvOut, uint32_t a_u32Out, uint32_t *a_pu32Copied)
{
    const char *pszPipe = a_szPipe != nullptr ? a_szPipe : "";
    // The header check comes first so that the subtraction below cannot wrap.
    if (a_pvBlock == nullptr || a_sizetMapped < OS_USBALTERNATE_HEADER) {
        OS_LOG(1, "usb>>> alternate block too small...%zu pipe:%s", a_sizetMapped, pszPipe);
        return OS_STS_FAIL;
    }
    OsUsbAlternate osusbalternate = {};
    // Only the header is copied into a local struct. The size checked below is then the one used
    // for the copy, even if the peer rewrites the block meanwhile.
    memcpy(&osusbalternate, a_pvBlock, OS_USBALTERNATE_HEADER);
    // The size is the peer's word: it must lie within what was mapped.
    if (osusbalternate.sizetData > a_sizetMapped - OS_USBALTERNATE_HEADER) {
        OS_LOG(1, "usb>>> alternate data runs past its block...%u %zu pipe:%s", osusbalternate.sizetData,
               a_sizetMapped, pszPipe);
        return OS_STS_FAIL;
    }
    if (a_posusbcallback != nullptr) {
        a_posusbcallback->lVid = osusbalternate.lVid;
        a_posusbcallback->lPid = osusbalternate.lPid;
        SStrNcpy(a_posusbcallback->szSerialNumber, sizeof(a_posusbcallback->szSerialNumber),
                 osusbalternate.szSerialNumber,
                 strnlen(osusbalternate.szSerialNumber, sizeof(a_posusbcallback->szSerialNumber) - 1));
    }
    // A null buffer counts as room 0: the data is dropped and logged, and the call still succeeds
    // with 0 copied.
    uint32_t u32Out = a_pvOut != nullptr ? a_u32Out : 0;
    // With 300 bytes in the block and 256 of room, 256 are copied, *a_pu32Copied is 256, and the
    // loss is logged.
    uint32_t u32Copy = std::min(osusbalternate.sizetData, u32Out);
    if (osusbalternate.sizetData > u32Out) {
        OS_LOG(1, "usb>>> we're losing data...sorry...%d %d pipe:%s", static_cast<int>(osusbalternate.sizetData),
               static_cast<int>(u32Out), pszPipe);
    }
    if (u32Copy > 0) {
        memcpy(a_pvOut, static_cast<const uint8_t *>(a_pvBlock) + OS_USBALTERNATE_HEADER, u32Copy);
    }
    if (a_pu32Copied != nullptr) {
        *a_pu32Copied = u32Copy;
    }
    return OS_STS_SUCCESS;
}

EOSSTS OsUsbAlternateTake(int32_t a_lVid, int32_t a_lPid, const char *a_szSerialNumber, EOSUSBPIPE a_eosusbpipe,
                          const char *a_szPipe, OsUsbCallback *a_posusbcallback, void *a_pvOut, uint32_t a_u32Out,
                          uint32_t *a_pu32Copied)
{
    const char *pszPipe = a_szPipe != nullptr ? a_szPipe : "";
    char szPath[1024];
    if (!OsUsbAlternatePath(szPath, sizeof(szPath), a_lVid, a_lPid, a_szSerialNumber, a_eosusbpipe)) {
        return OS_STS_FAIL;
    }
    OS_LOG_DEBUG(8, "rc>>> opening shared memory...<%s> pipe:%s", szPath, pszPipe);
    SharedBlock sharedblock(
        OsMemSharedAlloc(OS_SHAREDALLOC_OPEN, szPath, 0, 0, -1, OS_SHAREDLOCK_NONE, 0, __FILE__, __LINE__));
    OsMemSettings osmemsettings = {};
    if (sharedblock.Get() == nullptr ||
        g_posmem->OsMemGetSettings(sharedblock.Get(), &osmemsettings, 1) != OS_STS_SUCCESS) {
        OS_LOG(1, "usb>>> OsMemSharedAlloc failed...<%s> pipe:%s", szPath, pszPipe);
        return OS_STS_FAIL;
    }
    return OsUsbAlternateRead(sharedblock.Get(), osmemsettings.sizetView, pszPipe, a_posusbcallback, a_pvOut,
                              a_u32Out, a_pu32Copied);
}

void COsUsbImpl::BuildPipeObjectName(char *a_szName, size_t a_sizetName, int32_t a_lVid, int32_t a_lPid,
                                     const char *a_szSerialNumber, EOSUSBPIPE a_eosusbpipe, const char *a_szKind)
{
    if (a_szName == nullptr || a_sizetName == 0) {
        return;
    }
    a_szName[0] = '\0';
    char szRaw[1024];
    // Vid and pid are written as at least four hex digits. Vid 0x1234, pid 5, serial "AB", pipe 1
    // and kind "mutex" give "zvs_1234_0005_AB_bulkin_mutex" before sanitising.
    SStrPrintf(szRaw, sizeof(szRaw), "zvs_%04x_%04x_%s_%s_%s", static_cast<unsigned>(a_lVid),
               static_cast<unsigned>(a_lPid), a_szSerialNumber != nullptr ? a_szSerialNumber : "",
               PipeObjectPart(a_eosusbpipe), a_szKind != nullptr ? a_szKind : "");
    // Serial numbers come from devices: the name becomes a kernel object
    // name and a file name, so both sides make it the same safe one here.
    if (OsPlatNamedObjectSanitize(szRaw, std::min(kObjectNameMax, a_sizetName - 1), a_szName, a_sizetName) !=
        OS_STS_SUCCESS) {
        a_szName[0] = '\0';
    }
}

EOSSTS COsUsbImpl::RemoteControlDevice(int32_t a_lVid, int32_t a_lPid, const char *a_szSerialNumber,
                                       EOSUSBPIPE a_eosusbpipe, EOSUSBREMOTECONTROL a_eosusbremotecontrol,
                                       size_t a_sizetData, void *a_pvData)
{
    // Controls out of range fail before the pod or pipe is looked at.
    if (a_eosusbremotecontrol < OS_USBREMOTECONTROL_PAUSE || a_eosusbremotecontrol > OS_USBREMOTECONTROL_ALTERNATE) {
        OS_LOG(1, "rc>>> Unrecognized a_eosusbremotecontrol...%d", static_cast<int>(a_eosusbremotecontrol));
        return OS_STS_FAIL;
    }
    RemoteRequest request = {a_lVid, a_lPid, a_szSerialNumber != nullptr ? a_szSerialNumber : "", a_eosusbpipe,
                             a_sizetData, a_pvData};
    bool blAlternate = a_eosusbremotecontrol == OS_USBREMOTECONTROL_ALTERNATE;
    // The pipe range is proven before any table index is used, and alternate data is vetted before
    // any mutex is opened.
    if (m_posusbimplpod == nullptr || PipeRefused(a_eosusbpipe) || (blAlternate && AlternateRefused(request))) {
        return OS_STS_FAIL;
    }
    // Resume never opens a mutex: it must release the one its pause took, and a freshly opened one
    // would not be held.
    if (a_lVid != 0 && a_eosusbremotecontrol != OS_USBREMOTECONTROL_RESUME &&
        OpenMutex(m_posusbimplpod, request) != OS_STS_SUCCESS) {
        return OS_STS_FAIL;
    }
    switch (a_eosusbremotecontrol) {
    case OS_USBREMOTECONTROL_PAUSE:
        return Pause(m_posusbimplpod, request);
    case OS_USBREMOTECONTROL_RESUME:
        return Resume(m_posusbimplpod, request);
    default:
        return Alternate(m_posusbimplpod, request);
    }
}

EOSSTS COsUsbImpl::RemoteControl(OsUsbInfo *a_posusbinfo, EOSUSBPIPE a_eosusbpipe,
                                 EOSUSBREMOTECONTROL a_eosusbremotecontrol)
{
    if (m_posusbimplpod == nullptr || a_posusbinfo == nullptr || PipeRefused(a_eosusbpipe)) {
        return OS_STS_FAIL;
    }
    const OsUsbOpen &osusbopen = m_posusbimplpod->m_osusbopen;
    // Pipes without OS_USBPIPEFLAGS_PAUSE, and sessions that monitor button events, skip remote
    // control and succeed at once.
    if ((osusbopen.osusbopenpipe[a_eosusbpipe].u32PipeFlags & OS_USBPIPEFLAGS_PAUSE) == 0 ||
        osusbopen.blMonitorButtonEvents != 0) {
        return OS_STS_SUCCESS;
    }
    OS_LOG_DEBUG(8, "usb>>> RemoteControl...");
    const OsUsbFind &osusbfind = a_posusbinfo->osusbfind;
    EOSSTS eossts = RemoteControlDevice(osusbfind.lVid, osusbfind.lPid, osusbfind.szSerialNumber, a_eosusbpipe,
                                        a_eosusbremotecontrol, 0, nullptr);
    // A failed resume is logged at debug level and still returned.
    if (eossts != OS_STS_SUCCESS && a_eosusbremotecontrol == OS_USBREMOTECONTROL_RESUME) {
        OS_LOG_DEBUG(4, "usb>>> RemoteControl(resume) failed, continuing anyways...");
    }
    return eossts;
}

void COsUsbImpl::RemoteControlEnd()
{
    if (m_posusbimplpod == nullptr) {
        return;
    }
    // Every slot is closed and emptied, so a later request opens its mutex anew.
    for (OsPlatHandle *&hMutex : m_posusbimplpod->m_ahRemoteMutex) {
        if (hMutex == nullptr) {
            continue;
        }
        // The held one is released; the others answer that they are not held.
        if (m_posusbimplpod->m_lRemotePaused != 0) {
            OsPlatHandleReleaseMutex(hMutex);
        }
        OsPlatHandleClose(hMutex);
        hMutex = nullptr;
    }
    // The flag is cleared even when no mutex was open.
    m_posusbimplpod->m_lRemotePaused = 0;
}
