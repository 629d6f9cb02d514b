// A button monitor's state block, shared by the entry's own sources only.
// Made zero-filled. The driver library's record, the entry point and its
// name are read and changed only under the task entry's library mutex, so
// a clean-up on one thread never frees the library under another's call.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "changenotify.h"
#include "os_cosfilelib.h"
#include "os_cosfilepath.h"
#include "usb/monitor/os_cosdrivertask.h"
#include "usb/monitor/os_cosmonitorcache.h"

class COsFile;
class COsThread;
class COsUsbPnpList;

constexpr size_t OS_MONITORCACHE_DEVICESIZE = 65536;
constexpr size_t OS_MONITORCACHE_TASKSIZE = 65536;
constexpr size_t OS_MONITORCACHE_SERIALSIZE = 256;

class COsMonitorCacheImpl {
public:
    char m_szDevice[OS_MONITORCACHE_DEVICESIZE];
    OsFileLibrary m_osfilelibrary;
    char m_szLibraryPath[OS_FILE_PATHSIZE];
    const char *m_pszEntryName; // "DeviceEventHttp" or "ScannerEntry"; decides the closing tasks
    OsDriverTaskEntry m_osdrivertaskentry;
    uint32_t m_u32InitializeLock; // OsSyncSpinLock words
    uint32_t m_u32CleanupLock;
    uint32_t m_u32ReconnectionLock;
    COsUsbPnpList *m_posusbpnplist;
    bool m_blLaunch;
    std::atomic<uint8_t> m_blSession; // sessionend is owed
    // User changes write the texts while the library's threads read them.
    std::mutex m_mutexUser;
    char m_szLoggedIn[16];
    char m_szSessionId[16];
    char m_szUserName[256];
    // Changed only under the live-entry lock, which the connection-change
    // callback holds while it wakes the thread.
    COsThread *m_posthread;
    std::atomic<uint8_t> m_blThreadStarted;
    int32_t m_eosusbwire;
    uint32_t m_u32Vid;
    uint32_t m_u32Pid;
    char m_szSerialNumber[OS_MONITORCACHE_SERIALSIZE];
    OsMonitorNoticeCallback m_pfnCallback;
    void *m_pvCallbackUser;
    // Raised by the library's threads, several at once.
    std::atomic<uint32_t> m_u32EventSeqNum;
    // The button set last sent: upkeep runs on the reconnection thread and
    // on the buttons watch's thread, one at a time under this mutex, which
    // also guards the watch's pointer.
    std::mutex m_mutexButtons;
    uint16_t m_u16ButtonsChecksum; // 0: nothing sent
    bool m_blButtonsSent;
    uint8_t m_au8ButtonsDigest[32];
    char m_szButtonsTask[OS_MONITORCACHE_TASKSIZE];
    COsFile *m_posfileButtons;
};

// The process's live entries: the constructor adds an entry, the
// destructor removes it before anything else, and a library callback acts
// only on an entry still listed, while it holds this lock.
std::mutex &OsMonitorCacheLiveMutex();
// Whether the entry is listed; the caller holds the lock.
bool OsMonitorCacheIsLive(const COsMonitorCache *a_posmonitorcache);

// The element's text cut to the field; empty when it is missing.
void OsMonitorCacheTagText(const char *a_szXml, const char *a_szName, char *a_szField, size_t a_sizetField);

// The entry a library callback's text names, when its callback name is
// a_szName; null, logged, for a missing, overlong or other text or a zero
// pointer. The caller still checks, under the lock, that the entry lives.
COsMonitorCache *OsMonitorCacheCallbackTarget(const char *a_szText, const char *a_szName);

// Ends the buttons folder watch, waiting for a callback under way, and
// forgets the set sent: a library loaded anew has none.
void OsMonitorCacheButtonsEnd(COsMonitorCacheImpl *a_posimpl);

// Reads a file whose content decides what runs (never through a link, only
// a regular file of root or this user that neither group nor others can
// write: else OS_STS_ACCESSDENIED) through a_osfile, which stays open with
// byte 0 locked, so that the caller can tell later whether the file is
// still what it read. OS_STS_NOMEMORY above a_u64Limit bytes.
EOSSTS OsMonitorCacheReadTrusted(COsFile &a_osfile, const char *a_szPath, int32_t a_lTimeout, uint64_t a_u64Limit,
                                 std::string *a_pszText, OsPlatFileStamp *a_pstamp);

// Tests: called between the read of a buttons file and its replacement or
// deletion, where another writer's race falls; null in production.
using PFNOSMONITORCACHEREPLACE = void (*)(const char *a_szPath);
extern std::atomic<PFNOSMONITORCACHEREPLACE> g_pfnOsMonitorCacheReplace;

// Whether the filters folder holds the button file of the device text's
// folder; a folder that is no plain name or does not fit 31 characters
// names none.
bool OsMonitorCacheButtonsExist(const char *a_szDevice);
