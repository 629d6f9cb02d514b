/*
 * Carries out the network discovery fixture and its helpers. SetUp starts the services with the
 * users folder off and points the common root at the test's folder; it also clears the device-list
 * slots and arms list writing when the suite asks. TearDown undoes these and also clears the
 * discovery wait and the sysfs root. The helpers read and poll list files under the configured
 * root, wait for a link to run, build a loopback adapter and add the model the test scanners
 * announce.
 */
#include "os_testdiscovery.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "netif.h"
#include "os_coscfg.h"
#include "os_coslog.h"
#include "os_cosservices.h"
#include "usb/devicelist/os_cosdevicelist.h"
#include "usb/discovery/os_cosdnswait.h"

void OsTestDiscoveryEnv::SetUp()
{
    OsTestEnv::SetUp();
    // Set before OsServicesStart, so the services see it while they start.
    setenv("ZVS_USEUSERSFOLDER", "0", 1);
    OsServicesStart(nullptr);
    ASSERT_NE(g_poscfg, nullptr);
    ASSERT_NE(g_poslog, nullptr);
    if (m_blDebug) {
        g_poslog->SetDebug(1);
    }
    SetCfg(OS_CFGTAG_ROOTCOMMONDIRECTORY, PathOf("common"));
    OsUsbDeviceListResetSlots();
    // Only an armed suite sets s_blArmed, and TearDown clears it under the same test.
    if (m_blArmed) {
        s_blArmed = true;
    }
}

void OsTestDiscoveryEnv::TearDown()
{
    if (m_blArmed) {
        s_blArmed = false;
    }
    // Null puts back the discovery wait and sysfs root that a test may have replaced.
    OsDnsSetWait(nullptr);
    OsPlatNetifSetSysfsRoot(nullptr);
    OsUsbDeviceListResetSlots();
    OsServicesStop();
    OsTestEnv::TearDown();
}

void OsTestDiscoveryEnv::SetCfg(int32_t a_lTag, const std::string &a_szValue)
{
    // Each text sits in a heap string of its own, so the pointer handed to the configuration stays
    // valid as the vector grows.
    m_vszCfg.push_back(std::make_unique<std::string>(a_szValue));
    g_poscfg->Set(OS_CFGSECTION_MAIN, a_lTag, m_vszCfg.back()->c_str());
}

int OsTestDiscoveryEnv::InNamespace(const std::function<int()> &a_fn)
{
    std::string szSysfs = PathOf("sys");
    return OsTestInOwnNetwork(szSysfs, [&] {
        // Set inside the child, so the network-interface code reads the namespace's own interfaces
        // from the test's sysfs copy.
        OsPlatNetifSetSysfsRoot((szSysfs + "/class/net").c_str());
        return a_fn();
    });
}

void OsTestDiscoveryEnv::ExpectInNamespace(const std::function<int()> &a_fn)
{
    int lResult = InNamespace(a_fn);
    if (lResult == OS_TEST_NETNS_SKIP) {
        GTEST_SKIP() << "no network namespace of its own, or no ip command, here";
    }
    EXPECT_EQ(lResult, 0);
}

std::string OsTestListPath(const std::string &a_szList)
{
    // The root is read back from the configuration, so the path follows the most recent SetCfg.
    std::string szRoot = g_poscfg->Get(OS_CFGSECTION_MAIN, OS_CFGTAG_ROOTCOMMONDIRECTORY);
    return szRoot + "/zqscannerservice/lists/" + a_szList;
}

std::string OsTestList(const std::string &a_szList)
{
    return OsTestReadFile(OsTestListPath(a_szList));
}

bool OsTestListHolds(const std::string &a_szList, const std::string &a_szText, bool a_blHolds)
{
    // 200 tries 50 ms apart give 10 s; comparing with a_blHolds waits for the text either to
    // appear or to vanish.
    for (int i = 0; i < 200; ++i) {
        if ((OsTestList(a_szList).find(a_szText) != std::string::npos) == a_blHolds) {
            return true;
        }
        usleep(50 * 1000);
    }
    return false;
}

bool OsTestLinkRunning(const char *a_szName)
{
    // The socket only serves the SIOCGIFFLAGS query; if it cannot be made, the loop is skipped and
    // the result is false.
    int hSocket = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq ifr{};
    snprintf(ifr.ifr_name, sizeof(ifr.ifr_name), "%s", a_szName);
    bool blRunning = false;
    for (int i = 0; i < 100 && hSocket >= 0 && !blRunning; ++i) {
        blRunning = ioctl(hSocket, SIOCGIFFLAGS, &ifr) == 0 && (ifr.ifr_flags & IFF_RUNNING) != 0;
        if (!blRunning) {
            usleep(50 * 1000);
        }
    }
    if (hSocket >= 0) {
        close(hSocket);
    }
    return blRunning;
}

OsDnsNic OsTestLoopbackNic(uint32_t a_u32Index, EOSUSBWIRE a_eosusbwire)
{
    OsDnsNic osdnsnic;
    // Zeroes every field and any padding before the few set below.
    memset(&osdnsnic, 0, sizeof(osdnsnic));
    osdnsnic.u32Family = OS_DNSNIC_FAMILY_IPV4;
    osdnsnic.u32AdapterIndex = a_u32Index;
    osdnsnic.eosusbwire = a_eosusbwire;
    osdnsnic.sockaddrin.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.1", &osdnsnic.sockaddrin.sin_addr);
    return osdnsnic;
}

void OsTestAddScannerModel(COsDeviceList *a_posdevicelist, const char *a_szGroup)
{
    OsUsbFind osusbfindModel{};
    osusbfindModel.eosusbwire = OS_USBWIRE_ETHER;
    osusbfindModel.lVid = 0x4b;
    osusbfindModel.lPid = 0x1a;
    OsUsbFieldSet(osusbfindModel.szGroup, a_szGroup);
    a_posdevicelist->LinkCreate(&osusbfindModel);
}
