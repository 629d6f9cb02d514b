#include "usb/monitor/os_cosmonitorcachemgr.h"

#include <cstring>
#include <string>
#include <thread>

#include "os_coslnk.h"
#include "os_coslog.h"
#include "usb/session/os_cosusbnew.h"

namespace {

constexpr uint32_t kNodesPerChunk = 8;

COsMonitorCache *EntryOf(void *a_pvItem)
{
    return a_pvItem != nullptr ? *static_cast<COsMonitorCache **>(a_pvItem) : nullptr;
}

bool SameScanner(COsMonitorCache *a_posLeft, COsMonitorCache *a_posRight)
{
    return a_posLeft->GetVid() == a_posRight->GetVid() && a_posLeft->GetPid() == a_posRight->GetPid();
}

} // namespace

COsMonitorCacheMgr::~COsMonitorCacheMgr()
{
    COsLnk *poslnk = List();
    if (poslnk == nullptr) {
        return;
    }
    for (;;) {
        void *pvItem = poslnk->GetFirst("COsMonitorCacheMgr::~COsMonitorCacheMgr", __FILE__, __LINE__, 1);
        COsMonitorCache *posmonitorcache = EntryOf(pvItem);
        if (posmonitorcache == nullptr) {
            poslnk->Unlock();
            break;
        }
        poslnk->Delete(&posmonitorcache, 0, 0);
        poslnk->Unlock();
        OsUsbDelete(&posmonitorcache);
    }
    OsUsbDelete(&poslnk);
    m_poslnk = nullptr;
}

COsLnk *COsMonitorCacheMgr::List()
{
    std::lock_guard<std::mutex> lock(m_mutexList);
    return m_poslnk;
}

COsLnk *COsMonitorCacheMgr::MakeList()
{
    std::lock_guard<std::mutex> lock(m_mutexList);
    if (m_poslnk == nullptr) {
        m_poslnk = OsUsbNew<COsLnk>("COsLnk", static_cast<uint32_t>(sizeof(COsMonitorCache *)), kNodesPerChunk);
    }
    return m_poslnk;
}

// Walks the listed entries of the new entry's scanner: the lowest wire is
// the best; an entry that is not lower than the best so far loses its
// thread. Answers the best.
COsMonitorCache *COsMonitorCacheMgr::Choose(COsLnk *a_poslnk, COsMonitorCache *a_posNew)
{
    COsMonitorCache *posBest = a_posNew;
    for (void *pvItem = a_poslnk->GetFirst("COsMonitorCacheMgr::New", __FILE__, __LINE__, 0); pvItem != nullptr;
         pvItem = a_poslnk->GetNext(pvItem)) {
        COsMonitorCache *posmonitorcache = EntryOf(pvItem);
        if (posmonitorcache == a_posNew || !SameScanner(posmonitorcache, a_posNew)) {
            continue;
        }
        if (posmonitorcache->GetWire() < posBest->GetWire()) {
            posBest = posmonitorcache;
        } else {
            posmonitorcache->ReconnectionStop();
        }
    }
    return posBest;
}

COsMonitorCache *COsMonitorCacheMgr::New(bool a_blLaunch, bool a_blStart, const char *a_szDevice,
                                         const char *a_szLoggedIn, const char *a_szSessionId,
                                         const char *a_szUserName, OsMonitorNoticeCallback a_pfnCallback,
                                         void *a_pvCallbackUser)
{
    COsLnk *poslnk = MakeList();
    if (poslnk == nullptr) {
        OS_LOG(OS_LOGLEVEL_ERROR, "OsMemNew failed...");
        return nullptr;
    }
    COsMonitorCache *posmonitorcache = OsUsbNew<COsMonitorCache>(
        "COsMonitorCache", a_blLaunch, a_szDevice, a_szLoggedIn, a_szSessionId, a_szUserName, a_pfnCallback,
        a_pvCallbackUser);
    if (posmonitorcache == nullptr) {
        OS_LOG(OS_LOGLEVEL_ERROR, "OsMemNew failed...");
        return nullptr;
    }
    if (!a_blStart) {
        if (!poslnk->Add(&posmonitorcache)) {
            OS_LOG(OS_LOGLEVEL_ERROR, "Add failed...");
            OsUsbDelete(&posmonitorcache);
        }
        return posmonitorcache;
    }
    // The entry is listed before the lock goes, so that a second arrival of
    // the same scanner on another watcher's thread sees it.
    if (poslnk->AddAndLock(&posmonitorcache, nullptr, 1, 0) == nullptr) {
        poslnk->Unlock();
        OS_LOG(OS_LOGLEVEL_ERROR, "Add failed...");
        OsUsbDelete(&posmonitorcache);
        return nullptr;
    }
    Choose(poslnk, posmonitorcache)->ReconnectionStart();
    poslnk->Unlock();
    return posmonitorcache;
}

void COsMonitorCacheMgr::Delete(COsMonitorCache **a_pposmonitorcache)
{
    COsLnk *poslnk = List();
    if (a_pposmonitorcache == nullptr || *a_pposmonitorcache == nullptr || poslnk == nullptr) {
        return;
    }
    COsMonitorCache *posmonitorcache = *a_pposmonitorcache;
    *a_pposmonitorcache = nullptr;
    // Another thread may have taken it off the list since the caller's walk.
    if (poslnk->Find("COsMonitorCacheMgr::Delete", __FILE__, __LINE__, &posmonitorcache) == nullptr) {
        return;
    }
    poslnk->Delete(&posmonitorcache, 0, 0);
    poslnk->Unlock();
    bool blHadThread = posmonitorcache->ReconnectionStop();
    uint32_t u32Vid = posmonitorcache->GetVid();
    uint32_t u32Pid = posmonitorcache->GetPid();
    std::string szSerial = posmonitorcache->GetSerialNumber();
    OsUsbDelete(&posmonitorcache);
    if (blHadThread) {
        TakeOver(poslnk, u32Vid, u32Pid, szSerial.c_str());
    }
}

// Of the scanner's entries on USB or with the gone entry's serial number,
// the one on the lowest wire, the first listed on a tie, takes the thread.
void COsMonitorCacheMgr::TakeOver(COsLnk *a_poslnk, uint32_t a_u32Vid, uint32_t a_u32Pid, const char *a_szSerial)
{
    COsMonitorCache *posSuccessor = nullptr;
    for (void *pvItem = a_poslnk->GetFirst("COsMonitorCacheMgr::New", __FILE__, __LINE__, 1); pvItem != nullptr;
         pvItem = a_poslnk->GetNext(pvItem)) {
        COsMonitorCache *posmonitorcache = EntryOf(pvItem);
        bool blCandidate = posmonitorcache->GetVid() == a_u32Vid && posmonitorcache->GetPid() == a_u32Pid &&
                           (posmonitorcache->GetWire() == OS_USBWIRE_USB ||
                            strcmp(posmonitorcache->GetSerialNumber(), a_szSerial) == 0);
        if (blCandidate && (posSuccessor == nullptr || posmonitorcache->GetWire() < posSuccessor->GetWire())) {
            posSuccessor = posmonitorcache;
        }
    }
    if (posSuccessor != nullptr) {
        posSuccessor->ReconnectionStart();
    }
    a_poslnk->Unlock();
}

COsMonitorCache *COsMonitorCacheMgr::LockGetFirst(const char *a_szOwner, const char *a_szFile, int a_lLine)
{
    COsLnk *poslnk = List();
    if (poslnk == nullptr) {
        return nullptr;
    }
    void *pvFirst = poslnk->GetFirst(a_szOwner, a_szFile, a_lLine, 1);
    m_pvCursor = pvFirst;
    m_idWalker.store(std::this_thread::get_id());
    return EntryOf(pvFirst);
}

COsMonitorCache *COsMonitorCacheMgr::GetNext()
{
    COsLnk *poslnk = List();
    if (poslnk == nullptr || m_pvCursor == nullptr) {
        return nullptr;
    }
    m_pvCursor = poslnk->GetNext(m_pvCursor);
    return EntryOf(m_pvCursor);
}

// A walk that began before the first entry made the list took no lock:
// the lock another thread holds now is not its to release.
void COsMonitorCacheMgr::Unlock()
{
    COsLnk *poslnk = List();
    if (poslnk == nullptr || m_idWalker.load() != std::this_thread::get_id()) {
        return;
    }
    m_idWalker.store(std::thread::id());
    poslnk->Unlock();
}
