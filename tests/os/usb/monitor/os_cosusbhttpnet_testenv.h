// The event channel to a network scanner played by the HTTP peer on
// 127.0.0.1: plain HTTP, the peer's port through the URL hook, short
// configured waits and the session wait's recorder, a fixed clock for the
// event lines, and a test folder with the pnp list and the buttons file.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "os_coscfg.h"
#include "os_coscfgswitch.h"
#include "os_costime.h"
#include "os_testenv.h"
#include "os_testhttpscanner.h"
#include "os_testusbsession.h"
#include "usb/devicelist/os_cosdevicelist.h"
#include "usb/devicelist/os_cosusbfind.h"
#include "usb/discovery/os_cosdnsresolver.h"
#include "usb/monitor/os_cosusbhttp.h"
#include "usb/monitor/os_cosusbhttpurl.h"
#include "usb/session/os_cosusbpolicy.h"
#include "usb/session/os_cosusbwait.h"

inline std::atomic<uint16_t> g_u16HttpNetPort{0};

inline uint16_t HttpNetPort(const char *)
{
    return g_u16HttpNetPort.load();
}

// The set-up program runs only where a test says so: a real one would be
// seen by every other test program running beside this one.
inline std::atomic<bool> g_blHttpNetSetupRunning{false};

inline EOSSTS HttpNetNoProcess(const char *a_szNames, uint8_t, uint64_t *a_pu64Ids, uint32_t, const char *)
{
    if (!g_blHttpNetSetupRunning.load() || strstr(a_szNames, "roll_out_mate") == nullptr) {
        return OS_STS_FAIL;
    }
    *a_pu64Ids = 42;
    return OS_STS_SUCCESS;
}

inline int64_t HttpNetSeconds()
{
    return 1700000000;
}

// The pnp list the service writes for one scanner: on Ethernet at
// loopback, or on USB at the device file.
inline std::string HttpNetPnpList(const char *a_szDeviceFile = nullptr)
{
    OsUsbFind osusbfind{};
    osusbfind.eosusbwire = a_szDeviceFile != nullptr ? OS_USBWIRE_USB : OS_USBWIRE_ETHER;
    if (a_szDeviceFile != nullptr) {
        OsUsbFieldSet(osusbfind.szDevicefilename, a_szDeviceFile);
    }
    osusbfind.lVid = 0x4f9;
    osusbfind.lPid = 0x60a1;
    osusbfind.blPresent = 1;
    OsUsbFieldSet(osusbfind.szGroup, "models");
    OsUsbFieldSet(osusbfind.szModelName, "T1");
    OsUsbFieldSet(osusbfind.szDeviceType, "adf");
    OsUsbFieldSet(osusbfind.szFolder, "zq1");
    OsUsbFieldSet(osusbfind.szSerialNumber, "SA");
    OsUsbFieldSet(osusbfind.szIpv4, "127.0.0.1");
    OsUsbFieldSet(osusbfind.szIpdns, "127.0.0.1");
    char szList[8192] = {};
    EXPECT_NE(COsDeviceList::CreateDeviceList(nullptr, true, &osusbfind, szList, sizeof(szList), nullptr, false, false,
                                              nullptr, false, false),
              nullptr);
    return std::string("<devicelist>\r\n\t") + szList + "</devicelist>";
}

// Plain HTTP through the system root's common const.ini at a_szSysroot,
// and the channel's waits short, each item set through a_fnSet.
inline void HttpNetConfigure(const std::function<void(int32_t, const std::string &)> &a_fnSet,
                             const std::string &a_szSysroot)
{
    a_fnSet(OS_CFGTAG_FORCEHTTPEVENTTIMEOUTGETEVENT, "5000");
    a_fnSet(OS_CFGTAG_FORCEHTTPEVENTTIMEOUTPOSTCOOLDOWN, "40");
    a_fnSet(OS_CFGTAG_FORCEHTTPEVENTTIMEOUTSETTLING, "0");
    a_fnSet(OS_CFGTAG_FORCEHTTPEVENTTIMEOUTWAITING, "40");
    a_fnSet(OS_CFGTAG_FORCEHTTPEVENTLOGOUTSUPPORTED, "0");
    a_fnSet(OS_CFGTAG_FORCEUSBUPDATESFILTERFILE, "0");
    std::filesystem::create_directories(a_szSysroot + "/usr/lib/zorva/common");
    OsTestWriteFile(a_szSysroot + "/usr/lib/zorva/common/const.ini", "\ntlssecuritylevel=0\n");
    OsCfgSwitchesReset();
}

class HttpNetEnv : public OsTestStartedEnv {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(OsTestStartedEnv::SetUp());
        SetCfg(OS_CFGTAG_ROOTCOMMONDIRECTORY, PathOf("common"));
        SetCfg(OS_CFGTAG_ROOTCOMMONDIRECTORYSHARED, PathOf("shared"));
        SetCfg(OS_CFGTAG_MODELDIRECTORYREAL, "zq1");
        HttpNetConfigure([this](int32_t a_lTag, const std::string &a_szValue) { SetCfg(a_lTag, a_szValue); },
                         PathOf("sysroot"));
        std::filesystem::create_directories(Filters());
        std::filesystem::create_directories(PathOf("t"));
        OsTestWriteFile(PathOf("t/pnp.list"), HttpNetPnpList());
        WriteButtons("<ocpbuttons><button><buttonnumber>3</buttonnumber><text>Scan</text>"
                     "<owner>" + PathOf("o") + "</owner><program>" + PathOf("p.sh") + "</program></button>"
                     "</ocpbuttons>");
        // The button's program leaves a mark of each start.
        OsTestWriteFile(PathOf("p.sh"), "#!/bin/sh\necho x >> '" + PathOf("marker") + "'\n");
        chmod(PathOf("p.sh").c_str(), 0755);
        OsTimeSetSecondsSource(HttpNetSeconds);
        OsUsbPolicySetFindProcess(HttpNetNoProcess);
        OsUsbSetWait(OsTestUsbClockWait);
        OsTestUsbThreadWaitsReset();
        m_pnet = std::make_unique<OsTestHttpScannerNet>(m_scanner);
        g_u16HttpNetPort = m_pnet->Port();
        g_pfnOsUsbHttpPort = HttpNetPort;
    }

    void TearDown() override
    {
        m_pchannel.reset();
        m_pnet.reset();
        g_pfnOsUsbHttpPort = nullptr;
        OsUsbSetWait(nullptr);
        OsUsbPolicySetFindProcess(nullptr);
        OsTimeSetSecondsSource(nullptr);
        OsCfgSwitchesReset();
        OsUsbTerminateStatic();
        OsTestStartedEnv::TearDown();
    }

    std::string Filters() const { return PathOf("common/zqscannerservice/filters"); }
    std::string Events() const { return OsTestReadFile(PathOf("t/test.events")); }

    void WriteButtons(const std::string &a_szText)
    {
        OsTestWriteFile(PathOf("t/test.buttons"), a_szText);
        chmod(PathOf("t/test.buttons").c_str(), 0644);
    }

    // A started channel; with a user, as a logged-in client has one.
    COsUsbHttp &Start(const char *a_szUser = "alice")
    {
        char szPcid[64] = {};
        m_pchannel = std::make_unique<COsUsbHttp>(-1, PathOf("t").c_str(), nullptr, true, szPcid, sizeof(szPcid));
        m_szPcid = szPcid;
        if (a_szUser != nullptr) {
            m_pchannel->MonitorUserChanged("true", "", a_szUser);
        }
        EXPECT_TRUE(m_pchannel->MonitorStart(nullptr));
        return *m_pchannel;
    }

    // Bounded: true once the events file holds the text.
    bool WaitEvents(const std::string &a_szText)
    {
        for (int lTry = 0; lTry < 500; ++lTry) {
            if (Events().find(a_szText) != std::string::npos) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    // Bounded: true once the log holds the line a_sizetCount times.
    static bool WaitLog(const std::string &a_szText, size_t a_sizetCount = 1)
    {
        for (int lTry = 0; lTry < 500 && OsTestLogCount(a_szText) < a_sizetCount; ++lTry) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return OsTestLogCount(a_szText) >= a_sizetCount;
    }

    // Bounded: true once the recorder has seen the waits.
    static bool WaitWaits(int32_t a_lWaits)
    {
        for (int lTry = 0; lTry < 500 && OsTestUsbThreadWaits() < a_lWaits; ++lTry) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return OsTestUsbThreadWaits() >= a_lWaits;
    }

    OsTestHttpScanner m_scanner;
    std::unique_ptr<OsTestHttpScannerNet> m_pnet;
    std::unique_ptr<COsUsbHttp> m_pchannel;
    std::string m_szPcid;
};
