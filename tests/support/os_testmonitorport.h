// A recording stand-in for the device monitor behind the session's port:
// while one exists, sessions made with a monitor mode get a fake monitor,
// and every call through the port is written down in order as a line
// ("start 1", "user true 7 alice", ...). One at a time per process.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "usb/session/os_cosusbmonitorport.h"

class OsTestMonitorPort {
public:
    OsTestMonitorPort();
    ~OsTestMonitorPort();
    OsTestMonitorPort(const OsTestMonitorPort &) = delete;
    OsTestMonitorPort &operator=(const OsTestMonitorPort &) = delete;

    std::vector<std::string> Calls();
    // The monitors made and not yet deleted.
    int32_t Alive();

    // What the fake answers.
    bool m_blCreate = true;
    bool m_blStart = true;
    EOSSTS m_eosstsFilterSet = OS_STS_SUCCESS;
    bool m_blNics = true;

private:
    static OsTestMonitorPort *Current();
    void Record(const std::string &a_szCall);
    static COsMonitor *Create(const OsUsbMonitorArgs *a_posusbmonitorargs);
    static void Delete(COsMonitor *a_posmonitor);
    static bool Start(COsMonitor *a_posmonitor, bool a_blConsole);
    static void Stop(COsMonitor *a_posmonitor);
    static void UserChanged(COsMonitor *a_posmonitor, const char *a_szLoggedIn, const char *a_szSessionId,
                            const char *a_szUserName);
    static COsDeviceList *GetSnapshot(COsMonitor *a_posmonitor, bool a_blFromService, bool a_blFromCache,
                                      int32_t a_eosusbwire);
    static EOSSTS FilterSet(COsMonitor *a_posmonitor, const char *a_szDeviceList, const char *a_szPairingId,
                            const char *a_szWriteOnly, char **a_ppszPnpList, const char *a_szDisplayImage,
                            const char *a_szDisplayString);
    static char *ReadFilterFile(COsMonitor *a_posmonitor);
    static char *NicsGet(COsMonitor *a_posmonitor);
    static bool NicsRevert(COsMonitor *a_posmonitor, const char *a_szText1, const char *a_szText2);
    static bool NicsScanSsid(COsMonitor *a_posmonitor, const char *a_szRequest, const char *a_szText,
                             COsThread *a_posthread);
    static bool NicsSet(COsMonitor *a_posmonitor, const char *a_szPath, const char *a_szDocument);
    static void SetConnectionCallback(COsMonitor *a_posmonitor, EOSSTS (*a_pfnCallback)(OsUsbCallback *),
                                      void *a_pvUser, void *a_pvOwner);

    std::mutex m_mutex;
    std::vector<std::string> m_vszCalls;
    int32_t m_lAlive = 0;
    char m_szFilter[64] = "<devicelist></devicelist>";
    OsUsbMonitorPort m_osusbmonitorport;
};
