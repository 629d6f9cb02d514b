// The scanner service's on-line marker: while its device monitor runs, the
// service holds byte 0 of "online" in its lists folder locked. The monitor
// mode sets and clears the marker; the client modes test whether the
// service's program runs and the byte is held.
//
// The marker is advisory and only the service's user may write it: clients
// open it read-only, and their shared lock still meets the service's
// exclusive one.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "os_cosfilepath.h"

class COsFile;

enum EOSMONITORMODE : int32_t {
    OS_MONITORMODE_SETUP = 1,
    OS_MONITORMODE_MONITOR = 2, // the scanner service
    OS_MONITORMODE_CLIENT = 3,
    OS_MONITORMODE_CLIENTNOLOAD = 4,
};

// Whether the scanner service's program runs: the users-folder user's
// "zqscannerservice" when the program uses the users' folders, else any;
// its id, 0 when none, when a_pu64Id is given.
bool OsMonitorOnlineFindService(uint64_t *a_pu64Id);

// Calls of one object are serialised; the destructor ends a running test
// at its next pause and waits for it to return.
class COsMonitorOnline {
public:
    // An unknown mode is logged and acts as a client that is never on line.
    explicit COsMonitorOnline(int32_t a_eosmonitormode);
    ~COsMonitorOnline();
    COsMonitorOnline(const COsMonitorOnline &) = delete;
    COsMonitorOnline &operator=(const COsMonitorOnline &) = delete;

    // In the service's process or under the test switch: whether this
    // object holds the marker (a client object always does). Otherwise the
    // service must run and its marker exist, open and be locked, each
    // waited for up to 5 s through the session wait.
    bool IsOnline();
    // Monitor mode only: creates the marker (0644) and locks its byte 0.
    void SetOnline();
    // Monitor mode only: closes and deletes the marker.
    void SetOffline();

private:
    bool NewFile();
    void DeleteFile();
    void Offline();
    bool WaitFor(bool (COsMonitorOnline::*a_pfnCheck)());
    bool MarkerExists();
    bool MarkerOpens();
    bool MarkerHeld();

    int32_t m_eosmonitormode = OS_MONITORMODE_CLIENT;
    bool m_blService = false;
    char m_szOnline[OS_FILE_PATHSIZE] = {};
    COsFile *m_posfile = nullptr;
    std::atomic<uint8_t> m_blClosing{0};
    std::mutex m_mutex;
};
