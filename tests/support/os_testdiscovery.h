// Fixture for the network discovery suites: the services started with the
// common root folder in the test's folder and the device-list slots clear;
// the discovery wait, the sysfs root and the slots put back afterwards.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "os_testenv.h"
#include "usb/devicelist/os_cossocketinfolist.h"
#include "usb/devicelist/os_cosusbfind.h"

class COsDeviceList;

class OsTestDiscoveryEnv : public OsTestEnv {
protected:
    // Debug logging changes the monitor loop's throttle wait and arming
    // lets list files be written, so each suite says which it runs with.
    explicit OsTestDiscoveryEnv(bool a_blArmed, bool a_blDebug = false) : m_blArmed(a_blArmed), m_blDebug(a_blDebug) {}

    void SetUp() override;
    void TearDown() override;

    // The configuration keeps the pointer, so the fixture keeps the text.
    void SetCfg(int32_t a_lTag, const std::string &a_szValue);

    // The child's answer, run in a network namespace of its own (loopback
    // up) with a sysfs that shows it; see OsTestInOwnNetwork.
    int InNamespace(const std::function<int()> &a_fn);
    // The same, skipping the test where no namespace can be made.
    void ExpectInNamespace(const std::function<int()> &a_fn);

private:
    bool m_blArmed;
    bool m_blDebug;
    std::vector<std::unique_ptr<std::string>> m_vszCfg;
};

// A list file of the scanner service under the common root folder set now
// (e.g. "net.list"), its path and its text.
std::string OsTestListPath(const std::string &a_szList);
std::string OsTestList(const std::string &a_szList);
// Whether the list file comes to hold a_szText (or lose it) within 10 s:
// it is written right after the report.
bool OsTestListHolds(const std::string &a_szList, const std::string &a_szText, bool a_blHolds);

// Whether the interface runs within 5 s: a veth end runs once both ends
// are up, and the kernel may report that a moment after the command.
bool OsTestLinkRunning(const char *a_szName);

// An adapter at 127.0.0.1 of the given wire, zero-filled otherwise.
OsDnsNic OsTestLoopbackNic(uint32_t a_u32Index, EOSUSBWIRE a_eosusbwire);
// Adds the Ethernet model the test scanners announce (vid 4b, pid 1a) in
// the group a_szGroup: net.list lists the scanners of a known model only.
void OsTestAddScannerModel(COsDeviceList *a_posdevicelist, const char *a_szGroup);
