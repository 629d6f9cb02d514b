// A button monitor entry: its identity from the device text, the user it
// passes on, and button monitoring opened and closed through the simulated
// driver libraries, whose transcript checks every task.
#include "usb/monitor/os_cosmonitorcache.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <string>

#include "os_coscfg.h"
#include "os_testenv.h"

namespace {

std::string CacheDevice(const std::string &a_szWires, const std::string &a_szVid, const std::string &a_szPid,
                        const std::string &a_szSerial, const std::string &a_szFolder = "zvs_t7300")
{
    return "<device>\n\t\t<folder>" + a_szFolder + "</folder>\n\t\t<serialnumber>" + a_szSerial +
           "</serialnumber>\n" + a_szWires + "\t\t<vid>" + a_szVid + "</vid>\n\t\t<pid>" + a_szPid +
           "</pid>\n\t</device>\r\n";
}

const std::string kCacheUsb = "\t\t<usb>\n\t\t</usb>\n";

mode_t CacheModeOf(const std::string &a_szPath)
{
    struct stat st {};
    return stat(a_szPath.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

class MonitorCacheTest : public OsTestStartedEnv {
protected:
    void SetUp() override
    {
        OsTestStartedEnv::SetUp();
        SetCfg(OS_CFGTAG_ROOTCOMMONDIRECTORY, PathOf("common"));
    }

    std::string ListsPath(const std::string &a_szName) const
    {
        return PathOf("common/zqscannerservice/lists/" + a_szName);
    }
};

TEST_F(MonitorCacheTest, IdentityComesFromTheDeviceText)
{
    struct Case {
        const char *pszName;
        std::string szDevice;
        int32_t eosusbwire;
        uint32_t u32Vid;
        uint32_t u32Pid;
        std::string szSerial;
    };
    const Case acases[] = {
        {"usb", CacheDevice(kCacheUsb, "0x04f9", "0x60A1", "SN1"), OS_USBWIRE_USB, 0x04f9, 0x60a1, "SN1"},
        {"ether and usb count as usb", CacheDevice("<ether></ether>" + kCacheUsb, "04f9", "60a1", ""),
         OS_USBWIRE_USB, 0x04f9, 0x60a1, ""},
        {"ether", CacheDevice("<ether></ether>", "1", "2", "x"), OS_USBWIRE_ETHER, 1, 2, "x"},
        {"wifi before staticip", CacheDevice("<staticip/><wifi></wifi>", "1", "2", "x"), OS_USBWIRE_WIFI, 1, 2,
         "x"},
        {"staticip", CacheDevice("<staticip></staticip>", "1", "2", "x"), OS_USBWIRE_STATICIP, 1, 2, "x"},
        {"a serial cut to its field", CacheDevice(kCacheUsb, "1", "2", std::string(300, 's')), OS_USBWIRE_USB, 1, 2,
         std::string(255, 's')},
        {"an id cut to 15 characters", CacheDevice(kCacheUsb, "0x0000000000004f9", "2", "x"), OS_USBWIRE_USB, 0x4,
         2, "x"},
    };
    for (const Case &c : acases) {
        SCOPED_TRACE(c.pszName);
        COsMonitorCache osmonitorcache(false, c.szDevice.c_str(), "true", "1", "user", nullptr, nullptr);
        EXPECT_EQ(osmonitorcache.GetWire(), c.eosusbwire);
        EXPECT_EQ(osmonitorcache.GetVid(), c.u32Vid);
        EXPECT_EQ(osmonitorcache.GetPid(), c.u32Pid);
        EXPECT_EQ(osmonitorcache.GetSerialNumber(), c.szSerial);
    }
    EXPECT_FALSE(OsTestLogContains("unrecognized wire..."));
    std::string szNone = CacheDevice("<net></net>", "1", "2", "x");
    COsMonitorCache osmonitorcache(false, szNone.c_str(), "", "", "", nullptr, nullptr);
    EXPECT_EQ(osmonitorcache.GetWire(), 0);
    EXPECT_TRUE(OsTestLogContains("unrecognized wire...<<device>")) << OsTestLogText();
}

TEST_F(MonitorCacheTest, SameDeviceComparesTextsWithoutCase)
{
    const std::string szOwn = CacheDevice(kCacheUsb, "0x04f9", "0x60a1", "SNa");
    struct Case {
        const char *pszName;
        std::string szOther;
        bool blSame;
    };
    const Case acases[] = {
        {"itself", szOwn, true},
        {"ids and serial in other case", CacheDevice(kCacheUsb, "0X04F9", "0x60A1", "sNA"), true},
        {"the same number without 0x", CacheDevice(kCacheUsb, "04f9", "0x60a1", "SNa"), false},
        {"another serial", CacheDevice(kCacheUsb, "0x04f9", "0x60a1", "SNb"), false},
        {"no serial on the other side", CacheDevice(kCacheUsb, "0x04f9", "0x60a1", ""), true},
        {"another wire", CacheDevice("<ether></ether>", "0x04f9", "0x60a1", "SNa"), false},
        {"another product", CacheDevice(kCacheUsb, "0x04f9", "0x60a2", "SNa"), false},
    };
    COsMonitorCache osmonitorcache(false, szOwn.c_str(), "", "", "", nullptr, nullptr);
    for (const Case &c : acases) {
        SCOPED_TRACE(c.pszName);
        EXPECT_EQ(osmonitorcache.IsSameDevice(c.szOther.c_str()), c.blSame);
    }
    EXPECT_FALSE(osmonitorcache.IsSameDevice(nullptr));
    std::string szNoSerial = CacheDevice(kCacheUsb, "0x04f9", "0x60a1", "");
    COsMonitorCache osmonitorcacheNoSerial(false, szNoSerial.c_str(), "", "", "", nullptr, nullptr);
    EXPECT_TRUE(osmonitorcacheNoSerial.IsSameDevice(szOwn.c_str()));
}

TEST_F(MonitorCacheTest, UserListIsReplacedWholeAndReadableByAll)
{
    std::string szDevice = CacheDevice(kCacheUsb, "1", "2", "x");
    COsMonitorCache osmonitorcache(false, szDevice.c_str(), "true", "3", "first", nullptr, nullptr);
    osmonitorcache.MonitorUserChanged(nullptr, nullptr, nullptr);
    EXPECT_EQ(OsTestReadFile(ListsPath("user.list")), "true\n3\nfirst");
    EXPECT_EQ(CacheModeOf(ListsPath("user.list")), 0644u);

    chmod(ListsPath("user.list").c_str(), 0666);
    osmonitorcache.MonitorUserChanged("false", "12", "");
    EXPECT_EQ(OsTestReadFile(ListsPath("user.list")), "false\n12\n") << "an empty name is a logout";
    EXPECT_EQ(CacheModeOf(ListsPath("user.list")), 0644u) << "an older file's mode does not stay";

    osmonitorcache.MonitorUserChanged("true", nullptr, "other");
    EXPECT_EQ(OsTestReadFile(ListsPath("user.list")), "false\n12\n") << "one text missing keeps all three";
    osmonitorcache.MonitorUserChanged("true", "0123456789abcdefXYZ", std::string(300, 'u').c_str());
    EXPECT_EQ(OsTestReadFile(ListsPath("user.list")), "true\n0123456789abcde\n" + std::string(255, 'u'));
}

TEST_F(MonitorCacheTest, CleanupWithoutALibraryAnswersAtOnce)
{
    std::string szDevice = CacheDevice(kCacheUsb, "1", "2", "x");
    COsMonitorCache osmonitorcache(false, szDevice.c_str(), "", "", "", nullptr, nullptr);
    OsUsbFind osusbfind{};
    osusbfind.lVid = 7;
    osusbfind.lPid = 8;
    EXPECT_TRUE(osmonitorcache.CleanupButtonMonitoring(&osusbfind)) << "nothing loaded, nothing compared";
    EXPECT_TRUE(osmonitorcache.CleanupButtonMonitoring(nullptr));
    EXPECT_FALSE(osmonitorcache.ReconnectionStop()) << "no thread";
}

} // namespace
