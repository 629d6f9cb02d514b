// The device monitor's button monitors, one per scanner connection. Of the
// entries of one scanner only the one on the lowest wire runs a
// reconnection thread; when it goes, another entry of the scanner takes
// over.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>

#include "usb/monitor/os_cosmonitorcache.h"

class COsLnk;

class COsMonitorCacheMgr {
public:
    COsMonitorCacheMgr() = default;
    ~COsMonitorCacheMgr();
    COsMonitorCacheMgr(const COsMonitorCacheMgr &) = delete;
    COsMonitorCacheMgr &operator=(const COsMonitorCacheMgr &) = delete;

    // The new entry, owned by the manager, or null. a_blStart asks for the
    // choice of the scanner's monitoring entry.
    COsMonitorCache *New(bool a_blLaunch, bool a_blStart, const char *a_szDevice, const char *a_szLoggedIn,
                         const char *a_szSessionId, const char *a_szUserName, OsMonitorNoticeCallback a_pfnCallback,
                         void *a_pvCallbackUser);
    // Deletes the entry only when it was still listed, and clears the
    // caller's pointer.
    void Delete(COsMonitorCache **a_pposmonitorcache);

    // A walk: LockGetFirst, GetNext..., Unlock. Without a list no lock is
    // taken; with one the lock is held also when the answer is null. Unlock
    // releases only the lock its own thread's walk took.
    COsMonitorCache *LockGetFirst(const char *a_szOwner, const char *a_szFile, int a_lLine);
    COsMonitorCache *GetNext();
    void Unlock();

private:
    COsLnk *List();
    COsLnk *MakeList();
    static COsMonitorCache *Choose(COsLnk *a_poslnk, COsMonitorCache *a_posNew);
    static void TakeOver(COsLnk *a_poslnk, uint32_t a_u32Vid, uint32_t a_u32Pid, const char *a_szSerial);

    // Guards only the list pointer, which the first New sets while the
    // monitor's other threads may look.
    std::mutex m_mutexList;
    COsLnk *m_poslnk = nullptr;
    void *m_pvCursor = nullptr;
    // The thread whose walk holds the list's lock; read by any thread's
    // Unlock, written only by the holder.
    std::atomic<std::thread::id> m_idWalker;
};
