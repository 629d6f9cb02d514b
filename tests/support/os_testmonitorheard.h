// What a client monitor hands its owner: "<callback>" documents and
// connection-changed calls, recorded for the device monitor's suites.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "usb/session/os_cosusbcallback.h"

// A user name that needs escaping, and as the documents carry it.
constexpr char OS_TEST_MONITOR_USER[] = "a]]><b>&c";
constexpr char OS_TEST_MONITOR_USERXML[] = "a]]&gt;&lt;b&gt;&amp;c";

// The new pnp list's documents of a device element's content, for that user.
inline std::string OsTestMonitorConnected(const std::string &a_szContent, const std::string &a_szFormat = "png",
                                          const std::string &a_szWidth = "64", const std::string &a_szHeight = "64")
{
    return std::string("<callback><event>connected</event><username><![CDATA[") + OS_TEST_MONITOR_USERXML +
           "]]></username><ocpgraphicformat><![CDATA[" + a_szFormat + "]]></ocpgraphicformat><ocpgraphicwidth>" +
           a_szWidth + "</ocpgraphicwidth><ocpgraphicheight>" + a_szHeight + "</ocpgraphicheight><device>" +
           a_szContent + "</device></callback>";
}
inline std::string OsTestMonitorDisconnected(const std::string &a_szContent)
{
    return std::string("<callback><event>disconnected</event><username><![CDATA[") + OS_TEST_MONITOR_USERXML +
           "]]></username><device>" + a_szContent + "</device></callback>";
}

struct OsTestMonitorHeard {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::string> aszDocuments;
    std::vector<OsUsbCallback> aosusbcallback;

    // Whether that many of each came within 10 s.
    bool WaitForDocuments(size_t a_sizetCount, size_t a_sizetConnections = 0)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return cv.wait_for(lock, std::chrono::seconds(10), [&] {
            return aszDocuments.size() >= a_sizetCount && aosusbcallback.size() >= a_sizetConnections;
        });
    }
    std::vector<std::string> Take()
    {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<std::string> aszTaken;
        aszTaken.swap(aszDocuments);
        return aszTaken;
    }
    std::vector<int32_t> TakeConnections()
    {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<int32_t> alConnections;
        for (const OsUsbCallback &osusbcallback : aosusbcallback) {
            alConnections.push_back(osusbcallback.eosusbconnection);
        }
        aosusbcallback.clear();
        return alConnections;
    }
};

// The client callback, a_pvUser being the record.
inline int OsTestMonitorHeardDocument(const char *a_szCallback, void *a_pvUser)
{
    auto *pheard = static_cast<OsTestMonitorHeard *>(a_pvUser);
    {
        std::lock_guard<std::mutex> lock(pheard->mutex);
        pheard->aszDocuments.emplace_back(a_szCallback);
    }
    pheard->cv.notify_all();
    return 0;
}

// The session's connection callback, pvUser being the record.
inline EOSSTS OsTestMonitorHeardConnection(OsUsbCallback *a_posusbcallback)
{
    auto *pheard = static_cast<OsTestMonitorHeard *>(a_posusbcallback->pvUser);
    {
        std::lock_guard<std::mutex> lock(pheard->mutex);
        pheard->aosusbcallback.push_back(*a_posusbcallback);
    }
    pheard->cv.notify_all();
    return OS_STS_SUCCESS;
}
