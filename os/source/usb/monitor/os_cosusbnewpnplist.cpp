#include "os_cosusbnewpnplist.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include "os_coscfg.h"
#include "os_cosfile.h"
#include "os_cosfilepath.h"
#include "os_coslog.h"
#include "os_cosmemutil.h"
#include "os_cosstring.h"
#include "os_costime.h"
#include "usb/devicelist/os_cosdevicelist.h"
#include "usb/monitor/os_cosmonitoronline.h"
#include "usb/session/os_cosusbpolicy.h"

namespace {

constexpr size_t kPatternSize = 64;
constexpr int32_t kOnlineTries = 4;
constexpr int32_t kOnlinePauseMs = 500;
constexpr int32_t kOnlineSleptMaxMs = 2000;
constexpr int32_t kCheckLockMs = 10000;
constexpr int32_t kPollLockMs = 5000;
constexpr int32_t kServicePeriodMs = 1000;
constexpr int32_t kThreadStopMs = 70000;
// Far above any one model's list; a larger file is refused, not read.
constexpr size_t kTextMax = 4 * OS_DEVICELIST_TEXTSIZE;
constexpr char kPollOwner[] = "COsUsbNewPnpList::Poll()";

// The test switch lets a client trust the service's files without the service.
bool TestMode()
{
    return OsUsbScannerServiceTestMode() != 0;
}

int32_t DefaultSleep(int32_t a_lMilliseconds)
{
    return OsSleep(a_lMilliseconds);
}

EOSSTS DefaultThreadStart(COsThread *a_posthread, const char *a_szName, OsThreadProc a_osthreadproc, void *a_pvData)
{
    return a_posthread->Start(a_szName, a_osthreadproc, a_pvData);
}

// The whole file under its byte-0 lock; empty unless the status is 0.
EOSSTS ReadText(const char *a_szPath, int32_t a_lTimeout, std::string *a_pszText)
{
    a_pszText->assign(kTextMax + 1, '\0');
    size_t sizetBytes = 0;
    EOSSTS eossts = OsFileReadFile(a_szPath, a_pszText->data(), 1, a_pszText->size(), &sizetBytes, a_lTimeout);
    if (eossts == OS_STS_NOMEMORY) {
        OS_LOG(OS_LOGLEVEL_ERROR, "usbpnp>>> file too large...%zu <%s>", kTextMax, a_szPath);
    }
    a_pszText->resize(eossts == OS_STS_SUCCESS ? sizetBytes : 0);
    return eossts;
}

uint16_t Checksum(const std::string &a_szText)
{
    return a_szText.empty() ? 0 : OsMemChecksum(a_szText.data(), static_cast<int64_t>(a_szText.size()));
}

// The service holds "online" open without sharing, or its byte 0. Only
// the service's user may write the marker, so it is tested read-only.
bool OnlineHeldOnce(const char *a_szOnline)
{
    COsFile osfile;
    EOSSTS eossts = osfile.Open(a_szOnline, OS_FILEOPEN_OPENEXISTING, OS_FILEACCESS_READ, OS_FILESHARE_READWRITE);
    if (eossts == OS_STS_SHARINGVIOLATION || eossts == OS_STS_BUSY) {
        return true;
    }
    if (eossts != OS_STS_SUCCESS) {
        return false;
    }
    eossts = osfile.LockTest(0, 1);
    osfile.Close();
    return eossts == OS_STS_SHARINGVIOLATION || eossts == OS_STS_BUSY;
}

template <typename Fn>
void ForFirst(COsDeviceList *a_posdevicelist, Fn a_fn)
{
    OsUsbFind *posusbfind = a_posdevicelist->GetFirst(kPollOwner, __FILE__, __LINE__, 1);
    COsDeviceListLock osdevicelistlock(a_posdevicelist);
    a_fn(posusbfind);
}

// Adds a copy of the list's first entry marked with the event; false when
// the list has none or the copy cannot be added.
bool AddFirst(COsDeviceList *a_posdevicelistChange, COsDeviceList *a_posdevicelistFrom, int32_t a_lEvent)
{
    bool blAdded = false;
    ForFirst(a_posdevicelistFrom, [&](OsUsbFind *a_posusbfind) {
        if (a_posusbfind == nullptr) {
            return;
        }
        OsUsbFind osusbfind = *a_posusbfind;
        osusbfind.lEvent = a_lEvent;
        blAdded = a_posdevicelistChange->LinkCreate(&osusbfind);
    });
    return blAdded;
}

void DeleteList(COsDeviceList **a_pposdevicelist)
{
    if (*a_pposdevicelist == nullptr) {
        return;
    }
    OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "mem>>> addr:%p delete-object", static_cast<void *>(*a_pposdevicelist));
    delete *a_pposdevicelist;
    *a_pposdevicelist = nullptr;
}

COsDeviceList *NewList()
{
    auto *posdevicelist = new (std::nothrow) COsDeviceList();
    if (posdevicelist == nullptr) {
        OS_LOG(OS_LOGLEVEL_ERROR, "OsMemNew failed...");
        return nullptr;
    }
    OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "mem>>> addr:%p  size:%7d  new %s", static_cast<void *>(posdevicelist),
                 static_cast<int>(sizeof(COsDeviceList)), "COsDeviceList");
    return posdevicelist;
}

} // namespace

// Texts are kept whole and compared whole: a 16-bit sum misses devices that
// swap places and reads a text summing to 0 as no text.
class COsUsbNewPnpListImpl {
public:
    char szListPath[OS_FILE_PATHSIZE] = {};
    char szEventsPath[OS_FILE_PATHSIZE] = {};
    char szOnlinePath[OS_FILE_PATHSIZE] = {};
    // Set while the service is online and its list exists; every change of
    // it is notified once, by the thread whose exchange made the change.
    // Changed under mutexCheck only; "monitorzqs" reads it without.
    std::atomic<uint8_t> blListKnown{0};
    // The folder monitor's thread only; serialised by mutexCheck.
    std::string szListText;
    bool blEventsKnown = false;
    std::string szEventsText;
    std::mutex mutexCheck;
    COsFile *posfileMonitor = nullptr;
    COsThread *posthreadMonitor = nullptr;
    // The owner's thread only.
    COsDeviceList *posdevicelistCurrent = nullptr;
    bool blPollKnown = false;
    std::string szPollText;
    OsUsbNewPnpListCallback pfnCallback = nullptr;
    void *pvUser = nullptr;
    void *pvBack = nullptr;
    uint64_t u64ServiceId = 0;
    OsUsbNewPnpListSleep pfnSleep = DefaultSleep;
    OsUsbNewPnpListThreadStart pfnThreadStart = DefaultThreadStart;
    OsUsbNewPnpListFindService pfnFindService = OsMonitorOnlineFindService;

    void Notify(const char *a_szText)
    {
        if (pfnCallback != nullptr) {
            pfnCallback(pvUser, a_szText);
        }
    }

    // The folder monitor compares with what the owner was told, not with
    // what it last found: a list that came and went while a check read it
    // would otherwise hide its removal. Null text: no list.
    void Seen(const char *a_szPath, const std::string *a_pszText)
    {
        if (posfileMonitor != nullptr) {
            posfileMonitor->MonitorSeen(a_szPath, a_pszText != nullptr ? a_pszText->data() : nullptr,
                                        a_pszText != nullptr ? a_pszText->size() : 0);
        }
    }

    // Under mutexCheck.
    void DropList()
    {
        Seen(szListPath, nullptr);
        if (blListKnown.exchange(0) != 0) {
            Notify(nullptr);
        }
    }

    // The look that drops is made again under the check's lock: a check that
    // found the service back after the first look would otherwise be undone,
    // its list left unknown and the service's next end unreported. The first
    // look spares the check that lock every second.
    void DropListIfGone()
    {
        std::lock_guard<std::mutex> lock(mutexCheck);
        if (!pfnFindService(nullptr)) {
            DropList();
        }
    }

    // Up to four tries, half a second apart, while less than two seconds
    // were slept.
    bool OnlineHeld()
    {
        if (!OsFileExists(szOnlinePath)) {
            return false;
        }
        int32_t lSlept = 0;
        for (int32_t lTry = 0; lTry < kOnlineTries && lSlept < kOnlineSleptMaxMs; ++lTry) {
            if (OnlineHeldOnce(szOnlinePath)) {
                return true;
            }
            pfnSleep(kOnlinePauseMs);
            lSlept += kOnlinePauseMs;
        }
        return false;
    }

    void CheckList(const std::string &a_szText)
    {
        uint8_t blKnown = a_szText.empty() ? 0 : 1;
        bool blWasKnown = blListKnown.exchange(blKnown) != 0;
        bool blChanged = (blKnown != 0) != blWasKnown || (blKnown != 0 && a_szText != szListText);
        szListText = a_szText;
        if (blChanged) {
            Notify(nullptr);
        }
    }

    void CheckEvents()
    {
        std::string szText;
        if (!OsFileExists(szEventsPath)) {
            Seen(szEventsPath, nullptr);
            blEventsKnown = false;
            szEventsText.clear();
            return;
        }
        uint16_t u16Previous = blEventsKnown ? Checksum(szEventsText) : 0;
        EOSSTS eossts = ReadText(szEventsPath, kCheckLockMs, &szText);
        Seen(szEventsPath, eossts == OS_STS_SUCCESS ? &szText : nullptr);
        if (eossts != OS_STS_SUCCESS) {
            blEventsKnown = false;
            szEventsText.clear();
            OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "event>>> OsFileReadFile failed <%s> %d (curr=%d/prev=%d)", szEventsPath,
                         eossts, 0, 0);
            return;
        }
        OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "event>>> event=<%s> (curr=%d/prev=%d)", szText.c_str(), Checksum(szText),
                     u16Previous);
        bool blNew = !szText.empty() && (!blEventsKnown || szText != szEventsText);
        blEventsKnown = !szText.empty();
        szEventsText = szText;
        if (blNew) {
            Notify(szEventsText.c_str());
        }
    }

    // False when the text is the one last loaded or cannot be loaded;
    // otherwise the list it holds, null for one without entries.
    bool LoadNew(const std::string &a_szText, COsDeviceList **a_pposdevicelistNew)
    {
        *a_pposdevicelistNew = nullptr;
        if (!a_szText.empty() && blPollKnown && a_szText == szPollText) {
            return false;
        }
        blPollKnown = !a_szText.empty();
        szPollText = a_szText;
        if (a_szText.empty()) {
            return true;
        }
        COsDeviceList *posdevicelist = NewList();
        if (posdevicelist == nullptr) {
            return false;
        }
        if (posdevicelist->Load(true, a_szText.c_str()) != OS_STS_SUCCESS) {
            DeleteList(&posdevicelist);
            return false;
        }
        bool blEmpty = true;
        ForFirst(posdevicelist, [&](OsUsbFind *a_posusbfind) { blEmpty = a_posusbfind == nullptr; });
        if (blEmpty) {
            DeleteList(&posdevicelist);
        }
        *a_pposdevicelistNew = posdevicelist;
        return true;
    }

    // The change between the current list and the new one, which becomes
    // the current list. Only the first entries count.
    COsDeviceList *Compare(COsDeviceList *a_posdevicelistNew)
    {
        if (a_posdevicelistNew == nullptr) {
            return posdevicelistCurrent != nullptr ? HandOverRemoved() : nullptr;
        }
        if (posdevicelistCurrent != nullptr && SameFirst(a_posdevicelistNew)) {
            DeleteList(&posdevicelistCurrent);
            posdevicelistCurrent = a_posdevicelistNew;
            return nullptr;
        }
        COsDeviceList *posdevicelistChange = NewList();
        bool blMade = posdevicelistChange != nullptr &&
                      (posdevicelistCurrent == nullptr || AddFirst(posdevicelistChange, posdevicelistCurrent, 2)) &&
                      AddFirst(posdevicelistChange, a_posdevicelistNew, 1);
        if (!blMade) {
            OS_LOG(OS_LOGLEVEL_ERROR, "usbpnp>>> no change list...");
            DeleteList(&posdevicelistChange);
            DeleteList(&a_posdevicelistNew);
            return nullptr;
        }
        DeleteList(&posdevicelistCurrent);
        posdevicelistCurrent = a_posdevicelistNew;
        return posdevicelistChange;
    }

    // The current list itself, its first entry marked removed.
    COsDeviceList *HandOverRemoved()
    {
        COsDeviceList *posdevicelist = posdevicelistCurrent;
        posdevicelistCurrent = nullptr;
        bool blEntry = false;
        ForFirst(posdevicelist, [&](OsUsbFind *a_posusbfind) {
            if (a_posusbfind != nullptr) {
                a_posusbfind->lEvent = 2;
                blEntry = true;
            }
        });
        if (!blEntry) {
            DeleteList(&posdevicelist);
        }
        return posdevicelist;
    }

    // Every byte of the two first records, as records are zero-filled when made.
    bool SameFirst(COsDeviceList *a_posdevicelistNew)
    {
        bool blSame = false;
        ForFirst(posdevicelistCurrent, [&](OsUsbFind *a_posusbfindCurrent) {
            ForFirst(a_posdevicelistNew, [&](OsUsbFind *a_posusbfindNew) {
                blSame = a_posusbfindCurrent != nullptr && a_posusbfindNew != nullptr &&
                         memcmp(a_posusbfindCurrent, a_posusbfindNew, sizeof(OsUsbFind)) == 0;
            });
        });
        return blSame;
    }
};

COsUsbNewPnpList::COsUsbNewPnpList(void *a_pvBack) : m_posusbnewpnplistimpl(new (std::nothrow) COsUsbNewPnpListImpl())
{
    COsUsbNewPnpListImpl *m = m_posusbnewpnplistimpl;
    if (m == nullptr) {
        OS_LOG(OS_LOGLEVEL_ERROR, "usbpnp>>> OsMemNew failed...");
        return;
    }
    m->pvBack = a_pvBack;
    const char *pszModel = OsCfgText(OS_CFGTAG_MODELDIRECTORYREAL);
    char szName[OS_FILE_PATHSIZE];
    SStrPrintf(szName, sizeof(szName), "%s.pnp.list", pszModel);
    if (!OsUsbServicePath(m->szListPath, sizeof(m->szListPath), "lists", szName)) {
        m->szListPath[0] = '\0';
    }
    SStrPrintf(szName, sizeof(szName), "%s.events", pszModel);
    if (!OsUsbServicePath(m->szEventsPath, sizeof(m->szEventsPath), "lists", szName)) {
        m->szEventsPath[0] = '\0';
    }
    if (!OsUsbServicePath(m->szOnlinePath, sizeof(m->szOnlinePath), "lists", "online")) {
        m->szOnlinePath[0] = '\0';
    }
}

COsUsbNewPnpList::~COsUsbNewPnpList()
{
    MonitorStop();
    delete m_posusbnewpnplistimpl;
}

EOSSTS COsUsbNewPnpList::MonitorStart(OsUsbNewPnpListCallback a_pfnCallback, void *a_pvUser)
{
    COsUsbNewPnpListImpl *m = m_posusbnewpnplistimpl;
    if (m == nullptr) {
        return OS_STS_FAIL;
    }
    if (m->posfileMonitor != nullptr) {
        OS_LOG(OS_LOGLEVEL_ERROR, "usbpnp>>> pnp.list file monitor is already running...");
        return OS_STS_FAIL;
    }
    if (TestMode()) {
        OS_LOG(OS_LOGLEVEL_ERROR,
               "usbpnp>>> ZVS_VUXTSTASZQSCANNERSERVICE is set: the service's files are trusted without the service...");
    }
    m->pfnCallback = a_pfnCallback;
    m->pvUser = a_pvUser;
    m->posfileMonitor = new (std::nothrow) COsFile();
    if (m->posfileMonitor == nullptr) {
        OS_LOG(OS_LOGLEVEL_ERROR, "usbpnp>>> OsMemNew failed...");
        MonitorStop();
        return OS_STS_FAIL;
    }
    OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "mem>>> addr:%p  size:%7d  new %s", static_cast<void *>(m->posfileMonitor),
                 static_cast<int>(sizeof(COsFile)), "COsFile");
    char szFolder[OS_FILE_PATHSIZE];
    char szPattern[kPatternSize];
    bool blStarted =
        OsUsbServicePath(szFolder, sizeof(szFolder), "lists", nullptr) &&
        SStrPrintf(szPattern, sizeof(szPattern), "%s*;online", OsCfgText(OS_CFGTAG_MODELDIRECTORYREAL)) >
            0 &&
        m->posfileMonitor->MonitorFolder("COsUsbPnpList::MonitorStart(*.pnp.list/*.events)", szFolder, szPattern,
                                         MonitorCallback, this) == OS_STS_SUCCESS;
    if (!blStarted) {
        OS_LOG(OS_LOGLEVEL_ERROR, "usbpnp>>> MonitorStart failed...");
        MonitorStop();
        return OS_STS_FAIL;
    }
    // Without "monitorzqs" the service's end goes unseen: a failure fails
    // the start.
    m->posthreadMonitor = new (std::nothrow) COsThread();
    if (m->posthreadMonitor != nullptr) {
        OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "mem>>> addr:%p  size:%7d  new %s", static_cast<void *>(m->posthreadMonitor),
                     static_cast<int>(sizeof(COsThread)), "COsThread");
    }
    if (m->posthreadMonitor == nullptr ||
        m->pfnThreadStart(m->posthreadMonitor, "monitorzqs", MonitorThreadFriend, this) != OS_STS_SUCCESS) {
        OS_LOG(OS_LOGLEVEL_ERROR, "usbpnp>>> monitorzqs failed to start...");
        MonitorStop();
        return OS_STS_FAIL;
    }
    return OS_STS_SUCCESS;
}

void COsUsbNewPnpList::MonitorStop()
{
    COsUsbNewPnpListImpl *m = m_posusbnewpnplistimpl;
    if (m == nullptr) {
        return;
    }
    if (m->posthreadMonitor != nullptr) {
        m->posthreadMonitor->Stop(0, kThreadStopMs);
        OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "mem>>> addr:%p delete-object", static_cast<void *>(m->posthreadMonitor));
        delete m->posthreadMonitor;
        m->posthreadMonitor = nullptr;
    }
    if (m->posfileMonitor != nullptr) {
        m->posfileMonitor->MonitorStop();
        OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "mem>>> addr:%p delete-object", static_cast<void *>(m->posfileMonitor));
        delete m->posfileMonitor;
        m->posfileMonitor = nullptr;
    }
    DeleteList(&m->posdevicelistCurrent);
}

COsDeviceList *COsUsbNewPnpList::Poll()
{
    COsUsbNewPnpListImpl *m = m_posusbnewpnplistimpl;
    if (m == nullptr) {
        return nullptr;
    }
    std::string szText;
    bool blService = true;
    if (TestMode()) {
        OsThreadFindProcess("vuxtst.exe", 0, &m->u64ServiceId, 1, OsCfgText(OS_CFGTAG_USERNAME));
    } else {
        // A service that has gone off line lists nothing, whether or not
        // its list is deleted yet: the drop may be seen before the delete.
        blService = m->pfnFindService(&m->u64ServiceId) && OnlineHeldOnce(m->szOnlinePath);
    }
    if (blService && ReadText(m->szListPath, kPollLockMs, &szText) != OS_STS_SUCCESS &&
        m->posdevicelistCurrent == nullptr) {
        return nullptr;
    }
    COsDeviceList *posdevicelistNew = nullptr;
    if (!m->LoadNew(szText, &posdevicelistNew)) {
        return nullptr;
    }
    return m->Compare(posdevicelistNew);
}

EOSSTS COsUsbNewPnpList::MonitorCallback(COsFile *a_posfile)
{
    void *pvUser = nullptr;
    a_posfile->MonitorGet(nullptr, nullptr, 0, nullptr, nullptr, &pvUser);
    if (pvUser != nullptr) {
        static_cast<COsUsbNewPnpList *>(pvUser)->CheckOnline();
    }
    return OS_STS_SUCCESS;
}

void COsUsbNewPnpList::CheckOnline()
{
    COsUsbNewPnpListImpl *m = m_posusbnewpnplistimpl;
    if (m == nullptr) {
        return;
    }
    // A watch failure calls back on the monitor's watcher while its events
    // thread may be here too.
    std::lock_guard<std::mutex> lock(m->mutexCheck);
    if (!m->OnlineHeld() || (!TestMode() && !m->pfnFindService(nullptr))) {
        m->DropList();
        return;
    }
    std::string szText;
    EOSSTS eossts = ReadText(m->szListPath, kCheckLockMs, &szText);
    m->Seen(m->szListPath, eossts == OS_STS_SUCCESS ? &szText : nullptr);
    m->CheckList(szText);
    if (!szText.empty()) {
        m->CheckEvents();
    }
}

uint32_t COsUsbNewPnpList::MonitorThreadFriend(COsThread *a_posthread)
{
    auto *posusbnewpnplist = static_cast<COsUsbNewPnpList *>(a_posthread->GetData());
    return posusbnewpnplist->MonitorThread(a_posthread);
}

uint32_t COsUsbNewPnpList::MonitorThread(COsThread *a_posthread)
{
    COsUsbNewPnpListImpl *m = m_posusbnewpnplistimpl;
    while (a_posthread->GetStopMode() == OS_THREADSTOPMODE_RUN) {
        if (m->blListKnown.load() != 0 && !TestMode() && !m->pfnFindService(nullptr)) {
            m->DropListIfGone();
        }
        a_posthread->WaitForStop(kServicePeriodMs);
    }
    a_posthread->Exit();
    return 0;
}

void COsUsbNewPnpList::SetTestHooks(OsUsbNewPnpListSleep a_pfnSleep, OsUsbNewPnpListThreadStart a_pfnThreadStart,
                                    OsUsbNewPnpListFindService a_pfnFindService)
{
    COsUsbNewPnpListImpl *m = m_posusbnewpnplistimpl;
    if (m == nullptr) {
        return;
    }
    m->pfnSleep = a_pfnSleep != nullptr ? a_pfnSleep : DefaultSleep;
    m->pfnThreadStart = a_pfnThreadStart != nullptr ? a_pfnThreadStart : DefaultThreadStart;
    m->pfnFindService = a_pfnFindService != nullptr ? a_pfnFindService : OsMonitorOnlineFindService;
}
