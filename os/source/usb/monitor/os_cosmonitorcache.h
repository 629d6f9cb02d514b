// One button monitor: the panel buttons of one scanner connection, watched
// through the scanner's driver library. The entry loads the library, opens
// button monitoring with driver tasks, and is closed and reopened by its
// reconnection thread; its identity comes from the device text it was made
// with.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "os_types.h"
#include "usb/devicelist/os_cosusbfind.h"

class COsFile;
class COsMonitorCacheImpl;
class COsThread;

// The owner's notice kept with an entry; the entry never calls it.
using OsMonitorNoticeCallback = int (*)(void *a_pvUser);

class COsMonitorCache {
public:
    COsMonitorCache(bool a_blLaunch, const char *a_szDevice, const char *a_szLoggedIn, const char *a_szSessionId,
                    const char *a_szUserName, OsMonitorNoticeCallback a_pfnCallback, void *a_pvCallbackUser);
    ~COsMonitorCache();
    COsMonitorCache(const COsMonitorCache &) = delete;
    COsMonitorCache &operator=(const COsMonitorCache &) = delete;

    // Same wire, and vid, pid and serial texts equal ignoring case; serials
    // count only when both are set.
    bool IsSameDevice(const char *a_szDevice);
    int32_t GetWire();
    uint32_t GetVid();
    uint32_t GetPid();
    const char *GetSerialNumber();

    // True: nothing to retry at once. False: retry after *a_plDelay ms (0:
    // the caller's own delay).
    bool InitializeButtonMonitoring(int32_t *a_plDelay);
    // False only when a_posusbfind names another vendor or product id.
    bool CleanupButtonMonitoring(const OsUsbFind *a_posusbfind);
    // All three texts or none (then the stored ones are sent again).
    void MonitorUserChanged(const char *a_szLoggedIn, const char *a_szSessionId, const char *a_szUserName);

    // Keeps the library's button set in step with the scanner's buttons
    // file: buttons whose program or owner is gone are emptied, the file
    // rewritten (or deleted without a usable button) and the set sent. With
    // a_blLock between resourcelock and resourceunlock, else the caller
    // holds the lock. Starts the watch of the filters folder. True when the
    // library has the current set.
    bool UpdateOcp(bool a_blLock);
    // The watch's callback, the entry its user pointer.
    static EOSSTS CallbackButtonsFolder(COsFile *a_posfile);

    void ReconnectionStart();
    // True when the entry had a thread, now stopped and deleted.
    bool ReconnectionStop();

    // Registered with the driver library, which calls them from its own
    // threads; the text names the entry that registered them.
    static void CallbackConnectionChange(const char *a_szText);
    static void CallbackButtonEvent(const char *a_szText, void *a_pvRecord);

    // A press of the button the event text names: its line into the
    // scanner's events file when a record with a folder came with it, and
    // in the scanner service its program. a_posusbfind may be null.
    void ButtonEvent(const char *a_szText, const OsUsbFind *a_posusbfind);
    // The content of the scanner's button element for the event's number.
    bool ButtonFind(const char *a_szText, char *a_szOut, size_t a_sizetOut);
    // The one launcher of button programs: the button's program, an
    // absolute path to an executable only root or this user can change,
    // folders included, started from the file so checked, with the
    // button's arguments as its vector; not while the child it started last
    // for that program runs. Flags 0 mean the default set. True when it was
    // started.
    static bool Spawn(const char *a_szButton, int32_t a_lSpawnFlags);

private:
    // a_blWatch: start the watch when there is none.
    bool Upkeep(bool a_blLock, bool a_blWatch);
    // a_posthread: the reconnection thread whose stop ends the waits.
    bool Initialize(int32_t *a_plDelay, COsThread *a_posthread);
    const char *SendTask(char *a_szTask, size_t a_sizetTask, int32_t a_lTries, int32_t a_lWaitMs);
    static uint32_t ReconnectionThreadProc(COsThread *a_posthread);
    void ReconnectionThread(COsThread *a_posthread);
    // The next pending wait after an attempt: -1 until woken, else ms.
    int32_t NextWait(bool a_blResult, int32_t a_lDelay, int32_t *a_plFailures);

    COsMonitorCacheImpl *m_posmonitorcacheimpl = nullptr;
};

// Forgets the launcher's children (they run on), for a new start of the
// services in this process.
void OsMonitorCacheLaunchesReset();

// The button number an event text names: "<buttonnumber>", else "<button>".
void OsMonitorCacheButtonNumber(const char *a_szEvent, char *a_szNumber, size_t a_sizetNumber);
// The content of the first "<button>" element of a buttons text that holds
// "<buttonnumber>" with the number exactly as written, cut to the buffer;
// false when none does or the number does not read as non-zero.
bool OsMonitorCacheButtonMatch(const char *a_szButtons, const char *a_szNumber, char *a_szOut, size_t a_sizetOut);
// A buttons text with every button whose program or owner is gone
// emptied (the element, or its line when it stands alone), whether one was,
// and whether a usable button stays. An element or value too long to judge
// counts as usable.
struct OsMonitorCacheButtons {
    std::string szText;
    bool blChanged = false;
    bool blUsable = false;
};
OsMonitorCacheButtons OsMonitorCacheCleanButtons(const char *a_szButtons);
// The setocpbuttons task of a buttons text; false, with an empty buffer,
// when it does not fit.
bool OsMonitorCacheSetOcpTask(char *a_szTask, size_t a_sizetTask, const char *a_szButtons);
// A button's "<argument>" texts in order (CDATA unwrapped), the first 16;
// false, logged, when one lacks its end or is empty, as an empty one would
// end the program's vector early.
bool OsMonitorCacheButtonArguments(const char *a_szButton, std::vector<std::string> &a_vszArguments);
