#include "usb/monitor/os_cosmonitorcache.h"

#include <strings.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "filereplace.h"
#include "os_cosfile.h"
#include "os_coslog.h"
#include "os_cosstring.h"
#include "os_cossync.h"
#include "os_cosxmltask.h"
#include "os_cosxmltext.h"
#include "usb/devicelist/os_cosdevicelist.h"
#include "usb/devicelist/os_cosusbpnplist.h"
#include "usb/monitor/os_cosmonitorcacheimpl.h"
#include "usb/session/os_cosusbnew.h"
#include "usb/session/os_cosusbwait.h"

namespace {

constexpr size_t kIdSize = 16;
constexpr int32_t kUserListLockMs = 5000;
constexpr int32_t kUserTries = 5;
constexpr int32_t kBusyWaitMs = 1000;
constexpr size_t kClosingTaskSize = 1024;
constexpr int32_t kCleanupPauseMs = 100;
constexpr int32_t kCleanupPatienceMs = 60000;
constexpr uint32_t kUserListMode = 0644;

struct WireTag {
    const char *pszTag;
    int32_t eosusbwire;
};

// In this order: a text that names USB and a network wire is USB.
const WireTag kWireTags[] = {{"<usb>", OS_USBWIRE_USB},
                             {"<ether>", OS_USBWIRE_ETHER},
                             {"<wifi>", OS_USBWIRE_WIFI},
                             {"<staticip>", OS_USBWIRE_STATICIP}};

std::mutex s_mutexLive;
std::vector<const COsMonitorCache *> s_vposLive;

int32_t WireOf(const char *a_szDevice)
{
    for (const WireTag &wiretag : kWireTags) {
        if (strstr(a_szDevice, wiretag.pszTag) != nullptr) {
            return wiretag.eosusbwire;
        }
    }
    return 0;
}

// The element's text cut to the field: the tag reader refuses a value that
// does not fit, so it reads into room as large as the whole text.
void TagText(const char *a_szXml, const char *a_szName, char *a_szField, size_t a_sizetField)
{
    a_szField[0] = '\0';
    std::string szBegin = std::string("<") + a_szName + ">";
    std::string szEnd = std::string("</") + a_szName + ">";
    std::vector<char> achValue(strlen(a_szXml) + 1);
    if (OsXmlGetTagValue(a_szXml, szBegin.c_str(), szEnd.c_str(), achValue.data(), achValue.size(), false)) {
        OsUsbFieldSet(a_szField, a_sizetField, achValue.data());
    }
}

// A bounded copy that, unlike a record's field, also takes an empty text.
void CopyCut(char *a_szField, size_t a_sizetField, const char *a_szValue)
{
    const char *pszValue = a_szValue != nullptr ? a_szValue : "";
    SStrNcpy(a_szField, a_sizetField, pszValue, std::min(strlen(pszValue), a_sizetField - 1));
}

struct DeviceIds {
    int32_t eosusbwire = 0;
    char szVid[kIdSize] = {};
    char szPid[kIdSize] = {};
    char szSerial[OS_MONITORCACHE_SERIALSIZE] = {};
};

void IdsOf(const char *a_szDevice, DeviceIds &a_ids)
{
    a_ids.eosusbwire = WireOf(a_szDevice);
    TagText(a_szDevice, "vid", a_ids.szVid, sizeof(a_ids.szVid));
    TagText(a_szDevice, "pid", a_ids.szPid, sizeof(a_ids.szPid));
    TagText(a_szDevice, "serialnumber", a_ids.szSerial, sizeof(a_ids.szSerial));
}

// The file is replaced whole, readable by the service's clients whatever
// the folder's group bits or an older file's mode, under the byte-0 lock
// its readers take.
void WriteUserList(const char *a_szText)
{
    char szPath[OS_FILE_PATHSIZE];
    if (!OsUsbServicePath(szPath, sizeof(szPath), "lists", "user.list")) {
        return;
    }
    COsFile osfile;
    EOSSTS eossts = osfile.Open(szPath, OS_FILEOPEN_OPENEXISTING, OS_FILEACCESS_WRITE, OS_FILESHARE_READWRITE);
    bool blLocked = eossts == OS_STS_SUCCESS;
    if (blLocked && osfile.Lock(0, 1, kUserListLockMs, nullptr, 1) != OS_STS_SUCCESS) {
        OS_LOG(OS_LOGLEVEL_ERROR, "usbpnp>>> user.list is locked...<%s>", szPath);
        return;
    }
    if (!blLocked && eossts != OS_STS_FILENOTFOUND) {
        OS_LOG(OS_LOGLEVEL_ERROR, "usbpnp>>> Open failed...<%s> %d", szPath, static_cast<int>(eossts));
        return;
    }
    OsPlatReplace osplatreplace;
    eossts = OsPlatReplaceBegin(szPath, kUserListMode, OS_PLATREPLACE_OWNMODE, &osplatreplace);
    if (eossts == OS_STS_SUCCESS) {
        OsPlatReplaceWrite(&osplatreplace, a_szText, strlen(a_szText));
        eossts = OsPlatReplaceCommit(&osplatreplace);
    }
    if (eossts != OS_STS_SUCCESS) {
        OS_LOG(OS_LOGLEVEL_ERROR, "usbpnp>>> OsFileWriteFile failed...%d <%s>", static_cast<int>(eossts), szPath);
    }
    if (blLocked) {
        osfile.Unlock(0, 1);
    }
}

// Waits for a clean-up on another thread, then goes on without the lock.
bool TakeCleanupLock(uint32_t *a_pu32Lock)
{
    for (int32_t lWaited = 0; lWaited < kCleanupPatienceMs; lWaited += kCleanupPauseMs) {
        if (OsSyncSpinLockNoWait(a_pu32Lock) == OS_STS_SUCCESS) {
            return true;
        }
        OsUsbWait(kCleanupPauseMs);
    }
    if (OsSyncSpinLockNoWait(a_pu32Lock) == OS_STS_SUCCESS) {
        return true;
    }
    OS_LOG(OS_LOGLEVEL_ERROR,
           "usbpnp>>> COsMonitorCache::CleanupButtonMonitoring: OsSyncSpinLockNoWait timed out, we're going to keep "
           "going...");
    return false;
}

void SendClosing(OsDriverTaskEntry &a_entry, std::atomic<uint8_t> &a_blOwed, EOSDRIVERTASK a_eosdrivertask,
                 const char *a_szName)
{
    if (a_blOwed.exchange(0) == 0) {
        return;
    }
    char szTask[kClosingTaskSize];
    OsDriverTaskPlain(szTask, sizeof(szTask), a_eosdrivertask);
    const char *pszReply = OsDriverTaskSend(&a_entry, szTask, sizeof(szTask), 1, 0);
    if (!OsDriverTaskSucceeded(pszReply)) {
        OS_LOG(OS_LOGLEVEL_ERROR, "usbpnp>>> COsMonitorCache::CleanupButtonMonitoring: %s failed...<%s>", a_szName,
               pszReply);
    }
}

// Each flag is taken before its task goes out, so that two clean-ups never
// both send it.
void CloseLibrary(COsMonitorCacheImpl *a_posimpl, const char *a_pszEntryName)
{
    OsDriverTaskEntry &entry = a_posimpl->m_osdrivertaskentry;
    bool blHttp = a_pszEntryName != nullptr && strcmp(a_pszEntryName, "DeviceEventHttp") == 0;
    if (a_pszEntryName != nullptr) {
        std::atomic<uint8_t> &blFirst = blHttp ? entry.m_blMonitoring : a_posimpl->m_blSession;
        SendClosing(entry, blFirst, blHttp ? OS_DRIVERTASK_MONITOREND : OS_DRIVERTASK_SESSIONEND,
                    blHttp ? "monitorend" : "sessionend");
        SendClosing(entry, entry.m_blInterfaceOpen, OS_DRIVERTASK_INTERFACECLOSE, "interfaceclose");
    }
    std::lock_guard<std::mutex> lock(entry.m_mutexLibrary);
    OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "event>>> COsMonitorCache::CleanupButtonMonitoring: Unloaded DeviceEvent <%p>...",
                 static_cast<void *>(&a_posimpl->m_osfilelibrary));
    entry.m_pfnEntryPoint = nullptr;
    OsFileSharedLibraryFree(&a_posimpl->m_osfilelibrary);
    a_posimpl->m_szLibraryPath[0] = '\0';
    a_posimpl->m_blSession = 0;
    entry.m_blInterfaceOpen = 0;
}

} // namespace

std::mutex &OsMonitorCacheLiveMutex()
{
    return s_mutexLive;
}

bool OsMonitorCacheIsLive(const COsMonitorCache *a_posmonitorcache)
{
    return a_posmonitorcache != nullptr &&
           std::find(s_vposLive.begin(), s_vposLive.end(), a_posmonitorcache) != s_vposLive.end();
}

COsMonitorCache::COsMonitorCache(bool a_blLaunch, const char *a_szDevice, const char *a_szLoggedIn,
                                 const char *a_szSessionId, const char *a_szUserName,
                                 OsMonitorNoticeCallback a_pfnCallback, void *a_pvCallbackUser)
{
    auto *posimpl = new (std::nothrow) COsMonitorCacheImpl{};
    if (posimpl == nullptr) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "Nope nope nope...");
        return;
    }
    posimpl->m_blLaunch = a_blLaunch;
    CopyCut(posimpl->m_szDevice, sizeof(posimpl->m_szDevice), a_szDevice);
    CopyCut(posimpl->m_szLoggedIn, sizeof(posimpl->m_szLoggedIn), a_szLoggedIn);
    CopyCut(posimpl->m_szSessionId, sizeof(posimpl->m_szSessionId), a_szSessionId);
    CopyCut(posimpl->m_szUserName, sizeof(posimpl->m_szUserName), a_szUserName);
    posimpl->m_pfnCallback = a_pfnCallback;
    posimpl->m_pvCallbackUser = a_pvCallbackUser;
    DeviceIds ids;
    IdsOf(posimpl->m_szDevice, ids);
    posimpl->m_eosusbwire = ids.eosusbwire;
    if (ids.eosusbwire == 0) {
        OS_LOG(OS_LOGLEVEL_ERROR, "unrecognized wire...<%s>", posimpl->m_szDevice);
    }
    posimpl->m_u32Vid = StrHexToU32(ids.szVid);
    posimpl->m_u32Pid = StrHexToU32(ids.szPid);
    SStrCpy(posimpl->m_szSerialNumber, sizeof(posimpl->m_szSerialNumber), ids.szSerial);
    posimpl->m_posusbpnplist = OsUsbNew<COsUsbPnpList>("COsUsbPnpList", this, nullptr, nullptr);
    if (posimpl->m_posusbpnplist == nullptr) {
        OS_LOG(OS_LOGLEVEL_ERROR, "OsMemNew failed...");
    }
    m_posmonitorcacheimpl = posimpl;
    std::lock_guard<std::mutex> lock(s_mutexLive);
    s_vposLive.push_back(this);
}

COsMonitorCache::~COsMonitorCache()
{
    COsMonitorCacheImpl *posimpl = m_posmonitorcacheimpl;
    if (posimpl == nullptr) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(s_mutexLive);
        s_vposLive.erase(std::remove(s_vposLive.begin(), s_vposLive.end(), this), s_vposLive.end());
    }
    ReconnectionStop();
    CleanupButtonMonitoring(nullptr);
    OsUsbDelete(&posimpl->m_posusbpnplist);
    m_posmonitorcacheimpl = nullptr;
    delete posimpl;
}

bool COsMonitorCache::IsSameDevice(const char *a_szDevice)
{
    if (m_posmonitorcacheimpl == nullptr || a_szDevice == nullptr) {
        return false;
    }
    DeviceIds own;
    DeviceIds other;
    IdsOf(m_posmonitorcacheimpl->m_szDevice, own);
    IdsOf(a_szDevice, other);
    bool blSerials = own.szSerial[0] != '\0' && other.szSerial[0] != '\0';
    return own.eosusbwire == other.eosusbwire && strcasecmp(own.szVid, other.szVid) == 0 &&
           strcasecmp(own.szPid, other.szPid) == 0 && (!blSerials || strcasecmp(own.szSerial, other.szSerial) == 0);
}

int32_t COsMonitorCache::GetWire()
{
    return m_posmonitorcacheimpl != nullptr ? m_posmonitorcacheimpl->m_eosusbwire : 0;
}

uint32_t COsMonitorCache::GetVid()
{
    return m_posmonitorcacheimpl != nullptr ? m_posmonitorcacheimpl->m_u32Vid : 0;
}

uint32_t COsMonitorCache::GetPid()
{
    return m_posmonitorcacheimpl != nullptr ? m_posmonitorcacheimpl->m_u32Pid : 0;
}

const char *COsMonitorCache::GetSerialNumber()
{
    return m_posmonitorcacheimpl != nullptr ? m_posmonitorcacheimpl->m_szSerialNumber : "";
}

void COsMonitorCache::MonitorUserChanged(const char *a_szLoggedIn, const char *a_szSessionId,
                                         const char *a_szUserName)
{
    COsMonitorCacheImpl *posimpl = m_posmonitorcacheimpl;
    if (posimpl == nullptr) {
        return;
    }
    char szLoggedIn[sizeof(posimpl->m_szLoggedIn)];
    char szSessionId[sizeof(posimpl->m_szSessionId)];
    char szUserName[sizeof(posimpl->m_szUserName)];
    {
        std::lock_guard<std::mutex> lock(posimpl->m_mutexUser);
        if (a_szLoggedIn != nullptr && a_szSessionId != nullptr && a_szUserName != nullptr) {
            CopyCut(posimpl->m_szLoggedIn, sizeof(posimpl->m_szLoggedIn), a_szLoggedIn);
            CopyCut(posimpl->m_szSessionId, sizeof(posimpl->m_szSessionId), a_szSessionId);
            CopyCut(posimpl->m_szUserName, sizeof(posimpl->m_szUserName), a_szUserName);
        }
        SStrCpy(szLoggedIn, sizeof(szLoggedIn), posimpl->m_szLoggedIn);
        SStrCpy(szSessionId, sizeof(szSessionId), posimpl->m_szSessionId);
        SStrCpy(szUserName, sizeof(szUserName), posimpl->m_szUserName);
    }
    std::string szList = std::string(szLoggedIn) + "\n" + szSessionId + "\n" + szUserName;
    WriteUserList(szList.c_str());
    if (posimpl->m_osdrivertaskentry.m_blMonitoring.load() == 0) {
        return;
    }
    char szTask[OS_DRIVERTASK_SIZE];
    OsDriverTaskUserChanged(szTask, sizeof(szTask), strcmp(szLoggedIn, "true") == 0, szSessionId, szUserName);
    const char *pszReply = SendTask(szTask, sizeof(szTask), kUserTries, kBusyWaitMs);
    if (!OsDriverTaskSucceeded(pszReply)) {
        OS_LOG(OS_LOGLEVEL_ERROR, "usbpnp>>> COsMonitorCache::MonitorUserChanged: userchanged failed...<%s>", pszReply);
        return;
    }
    OS_LOG(OS_LOGLEVEL_INFO, "event>>> COsMonitorCache::MonitorUserChanged: <%s> <%s>", szLoggedIn, szUserName);
}

bool COsMonitorCache::CleanupButtonMonitoring(const OsUsbFind *a_posusbfind)
{
    COsMonitorCacheImpl *posimpl = m_posmonitorcacheimpl;
    if (posimpl == nullptr) {
        return true;
    }
    OsDriverTaskEntry &entry = posimpl->m_osdrivertaskentry;
    char szPath[OS_FILE_PATHSIZE];
    const char *pszEntryName = nullptr;
    {
        std::lock_guard<std::mutex> lock(entry.m_mutexLibrary);
        SStrCpy(szPath, sizeof(szPath), posimpl->m_szLibraryPath);
        pszEntryName = posimpl->m_pszEntryName;
        if (posimpl->m_osfilelibrary.hLibrary == nullptr) {
            OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "usbpnp>>> COsMonitorCache::CleanupButtonMonitoring: enter...<%s>", szPath);
            return true;
        }
    }
    OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "usbpnp>>> COsMonitorCache::CleanupButtonMonitoring: enter...<%s>", szPath);
    bool blLocked = TakeCleanupLock(&posimpl->m_u32CleanupLock);
    bool blResult = a_posusbfind == nullptr || (static_cast<uint32_t>(a_posusbfind->lVid) == posimpl->m_u32Vid &&
                                                static_cast<uint32_t>(a_posusbfind->lPid) == posimpl->m_u32Pid);
    if (blResult) {
        CloseLibrary(posimpl, pszEntryName);
    }
    OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "usbpnp>>> COsMonitorCache::CleanupButtonMonitoring: exit...%d", blResult ? 1 : 0);
    if (blLocked) {
        OsSyncSpinUnlock(&posimpl->m_u32CleanupLock);
    }
    return blResult;
}

const char *COsMonitorCache::SendTask(char *a_szTask, size_t a_sizetTask, int32_t a_lTries, int32_t a_lWaitMs)
{
    if (m_posmonitorcacheimpl == nullptr) {
        return COsXmlTask::ReplyFail();
    }
    return OsDriverTaskSend(&m_posmonitorcacheimpl->m_osdrivertaskentry, a_szTask, a_sizetTask, a_lTries, a_lWaitMs);
}
