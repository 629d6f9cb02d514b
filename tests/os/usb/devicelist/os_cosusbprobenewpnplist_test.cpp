/*
 * Exercises COsUsbProbeNewPnpList, which finds devices by reading a device-list file written by
 * the scanner service instead of querying the system. Each test writes usb.list or zx.pnp.list
 * under the test folder and registers kNewPnpRegistered or its own list. It then calls Probe and
 * Online and checks the found table, the filled OsUsbFind and the recorded waits. SetUp swaps the
 * probe's sleep function for one that only records the requested milliseconds, so retries can be
 * counted without waiting, and TearDown puts OsPlatSleep back.
 */
#include "usb/devicelist/os_cosusbprobenewpnplist.h"

#include <gtest/gtest.h>

#include <cstring>
#include <unistd.h>
#include <string>
#include <vector>

#include "os_coslog.h"
#include "thread.h"
#include "usb/devicelist/os_cosusbprobetable.h"
#include "os_testenv.h"

namespace {

// Requested sleeps in milliseconds, in call order. It is cleared in SetUp and between phases of a
// test.
std::vector<uint32_t> s_au32NewPnpSleeps;

void NewPnpTestSleep(uint32_t a_u32Milliseconds)
{
    s_au32NewPnpSleeps.push_back(a_u32Milliseconds);
}

// One device of a list document, as the service writes it.
std::string NewPnpDevice(const char *a_szGroup, const char *a_szModel, const char *a_szWire, int a_lPid,
                         const char *a_szSerial = "", const char *a_szExtra = "")
{
    // The pid becomes four lowercase hex digits, e.g. 1 gives 0001 and 130 gives 0082. Eight bytes
    // hold any value the tests pass.
    char szPid[8];
    snprintf(szPid, sizeof(szPid), "%04x", a_lPid);
    // a_szWire names the element around vid, pid and serial, such as usb or ether. The
    // zqscannerservice mark is what lets a file load at all, as the test without it shows.
    return std::string("<device><group>") + a_szGroup + "</group><devicetype>adf</devicetype><model>" + a_szModel +
           "</model>" + a_szExtra + "<" + a_szWire + "><vid>04b8</vid><pid>" + szPid + "</pid><serialnumber>" +
           a_szSerial + "</serialnumber></" + a_szWire + "><zqscannerservice>true</zqscannerservice></device>";
}

std::string NewPnpList(const std::string &a_szDevices)
{
    return "<devicelist>" + a_szDevices + "</devicelist>";
}

class NewPnpProbeTest : public OsTestServicesEnv {
protected:
    void SetUp() override
    {
        OsTestServicesEnv::SetUp();
        g_poslog->SetDebug(1);
        s_au32NewPnpSleeps.clear();
        // The hook is stored atomically, and from then on every sleep the probe requests is
        // recorded instead of taken.
        g_pfnOsUsbProbeNewPnpListSleep.store(NewPnpTestSleep);
    }
    void TearDown() override
    {
        g_pfnOsUsbProbeNewPnpListSleep.store(OsPlatSleep);
        OsTestServicesEnv::TearDown();
    }
    std::string UsbList() const { return PathOf("zqscannerservice/lists/usb.list"); }
    std::string PnpList() const { return PathOf("zqscannerservice/lists/zx.pnp.list"); }
    void WriteList(const std::string &a_szPath, const std::string &a_szDevices)
    {
        OsTestMakeFolders(a_szPath);
        OsTestWriteFile(a_szPath, NewPnpList(a_szDevices));
    }
    // Creates the file's parent folders with mkdir -p and asserts that the shell command
    // succeeded.
    static void OsTestMakeFolders(const std::string &a_szPath)
    {
        std::string szFolder = a_szPath.substr(0, a_szPath.rfind('/'));
        ASSERT_EQ(system(("mkdir -p '" + szFolder + "'").c_str()), 0);
    }
};

// Two usb entries, one per group, and one ether entry, which a usb.list probe does not register.
const std::string kNewPnpRegistered = NewPnpList(NewPnpDevice("models", "zx", "usb", 1) +
                                                 NewPnpDevice("flatbed", "zxf", "usb", 1) +
                                                 NewPnpDevice("models", "zxnet", "ether", 2));

TEST_F(NewPnpProbeTest, FindsTheRegisteredModelsDeviceWithTheFilesDataAndMissesItWhenGone)
{
    // The file lists zx in both groups with serial 77, and only the models entry carries a device
    // file name.
    WriteList(UsbList(), NewPnpDevice("flatbed", "zxf", "usb", 1, "77") +
                             NewPnpDevice("models", "zx", "usb", 1, "77", "<devicefilename>\\\\.\\Usbscan4</devicefilename>"));
    COsUsbProbeNewPnpList probe(UsbList().c_str());
    ASSERT_EQ(probe.RegisterDevicesForProbe(kNewPnpRegistered.c_str(), nullptr), OS_STS_SUCCESS);
    ASSERT_EQ(probe.Probe(), OS_STS_SUCCESS);
    EXPECT_TRUE(s_au32NewPnpSleeps.empty());

    std::vector<std::string> aszFound;
    for (OsUsbInfo *posusbinfo = probe.GetFirst(); posusbinfo != nullptr; posusbinfo = probe.GetNext()) {
        aszFound.push_back(std::string(posusbinfo->osusbfind.szModelName) + ":" + posusbinfo->osusbfind.szSerialNumber);
        EXPECT_EQ(posusbinfo->lState, OS_USBPROBE_STATE_FOUND);
    }
    EXPECT_EQ(aszFound, std::vector<std::string>{"zx:77"}) << "flatbed entries are not found";

    OsUsbFind osusbfind{};
    // Online copies the found device's serial and file into the caller's OsUsbFind.
    EXPECT_TRUE(probe.Online(&osusbfind, nullptr));
    EXPECT_STREQ(osusbfind.szSerialNumber, "77");
    EXPECT_STREQ(osusbfind.szDevicefilename, "\\\\.\\Usbscan4");
    EXPECT_TRUE(s_au32NewPnpSleeps.empty());

    // Rewriting the file with pid 9 leaves a loadable list without the registered device, so
    // Online fails without waiting.
    WriteList(UsbList(), NewPnpDevice("models", "zx", "usb", 9, "77"));
    EXPECT_FALSE(probe.Online(&osusbfind, nullptr));
    EXPECT_TRUE(s_au32NewPnpSleeps.empty()) << "a list that loads answers at once";
    ASSERT_EQ(unlink(UsbList().c_str()), 0);
    EXPECT_FALSE(probe.Online(&osusbfind, nullptr));
    EXPECT_EQ(s_au32NewPnpSleeps, std::vector<uint32_t>(9, 1000)) << "a missing usb.list is asked ten times";
    WriteList(UsbList(), NewPnpDevice("models", "zx", "usb", 9, "77"));

    s_au32NewPnpSleeps.clear();
    // Probe, unlike Online, waits the same nine times when usb.list loads but lacks the registered
    // device. It then logs that the models group had no device.
    EXPECT_EQ(probe.Probe(), OS_STS_NOMORE);
    EXPECT_EQ(s_au32NewPnpSleeps, std::vector<uint32_t>(9, 1000));
    EXPECT_NE(LogLine("usbpnp>>> failed to find a device in the 'models' group..."), "");
}

TEST_F(NewPnpProbeTest, AFileWithoutTheServiceMarkLoadsNothing)
{
    // The list matches a registered model but lacks the service mark, so the probe sees an empty
    // list.
    OsTestMakeFolders(UsbList());
    OsTestWriteFile(UsbList(), "<devicelist><device><group>models</group><devicetype>adf</devicetype><model>zx</model>"
                               "<usb><vid>04b8</vid><pid>0001</pid></usb></device></devicelist>");
    COsUsbProbeNewPnpList probe(UsbList().c_str());
    ASSERT_EQ(probe.RegisterDevicesForProbe(kNewPnpRegistered.c_str(), nullptr), OS_STS_SUCCESS);
    EXPECT_EQ(probe.Probe(), OS_STS_NOMORE);
    EXPECT_NE(LogLine("usbpnp>>> LinkIsEmpty is true..."), "");
}

TEST_F(NewPnpProbeTest, TheUsbListRegistersUsbDevicesOnlyAndTheTablesStopAt128)
{
    struct Case {
        bool blUsbList;
        std::vector<std::string> aszModels;
    };
    // A usb.list path registers usb-wire entries only, while a pnp list path registers every
    // entry. All of them stay absent until probed.
    for (const Case &c : {Case{true, {"zx", "zxf"}}, Case{false, {"zx", "zxf", "zxnet"}}}) {
        COsUsbProbeNewPnpList probe(c.blUsbList ? UsbList().c_str() : PnpList().c_str());
        ASSERT_EQ(probe.RegisterDevicesForProbe(kNewPnpRegistered.c_str(), nullptr), OS_STS_SUCCESS);
        std::vector<std::string> aszModels;
        for (OsUsbInfo *posusbinfo = probe.GetFirstModel(); posusbinfo != nullptr; posusbinfo = probe.GetNextModel()) {
            aszModels.push_back(posusbinfo->osusbfind.szModelName);
            EXPECT_EQ(posusbinfo->osusbfind.eosusbconnection, OS_USBPROBE_CONNECTION_ABSENT);
        }
        EXPECT_EQ(aszModels, c.aszModels);
    }

    std::string szMany;
    // 130 devices with pids 1 to 130 overfill both tables. Each table stops at OS_USBPROBE_ENTRIES
    // and logs that it is full.
    for (int l = 1; l <= 130; ++l) {
        szMany += NewPnpDevice("models", ("m" + std::to_string(l)).c_str(), "usb", l);
    }
    WriteList(UsbList(), szMany);
    COsUsbProbeNewPnpList probe(UsbList().c_str());
    ASSERT_EQ(probe.RegisterDevicesForProbe(NewPnpList(szMany).c_str(), nullptr), OS_STS_SUCCESS);
    ASSERT_EQ(probe.Probe(), OS_STS_SUCCESS);
    int lModels = 0;
    for (OsUsbInfo *posusbinfo = probe.GetFirstModel(); posusbinfo != nullptr; posusbinfo = probe.GetNextModel()) {
        ++lModels;
    }
    int lDevices = 0;
    for (OsUsbInfo *posusbinfo = probe.GetFirstDevice(); posusbinfo != nullptr; posusbinfo = probe.GetNextDevice()) {
        ++lDevices;
    }
    EXPECT_EQ(lModels, OS_USBPROBE_ENTRIES);
    EXPECT_EQ(lDevices, OS_USBPROBE_ENTRIES);
    EXPECT_NE(LogLine("the found table is full"), "");
    EXPECT_NE(LogLine("the registered table is full"), "");
}

TEST_F(NewPnpProbeTest, APnpListKeepsTheRememberedSerialAndRange)
{
    struct Case {
        const char *szSerialInFile;
        bool blPresent;
    };
    // No serial reads as 0, below the range.
    const Case acase[] = {{"150", true}, {"", false}, {"151", false}};
    // Each case probes a file with serial 150 and range 100–200, then rewrites the file before
    // Online. 150 matches, an empty serial falls below 100, and 151 fails although it lies in the
    // range, so Online also holds the device to the serial seen by Probe.
    for (const Case &c : acase) {
        WriteList(PnpList(), NewPnpDevice("models", "zx", "usb", 1, "150",
                                          "<minimumserialnumber>100</minimumserialnumber>"
                                          "<maximumserialnumber>200</maximumserialnumber>"));
        COsUsbProbeNewPnpList probe(PnpList().c_str());
        ASSERT_EQ(probe.RegisterDevicesForProbe(kNewPnpRegistered.c_str(), nullptr), OS_STS_SUCCESS);
        ASSERT_EQ(probe.Probe(), OS_STS_SUCCESS);
        WriteList(PnpList(), NewPnpDevice("models", "zx", "usb", 1, c.szSerialInFile));
        OsUsbFind osusbfind{};
        EXPECT_EQ(probe.Online(&osusbfind, nullptr), c.blPresent) << c.szSerialInFile;
        EXPECT_EQ(probe.GetFirstDevice() != nullptr, c.blPresent) << "the presence test rebuilds the found table";
        EXPECT_TRUE(s_au32NewPnpSleeps.empty()) << "a pnp list is asked once";
    }
    // The first Probe here sees no range, so serial 250 stays present even after the rewritten
    // file adds a maximum of 200.
    WriteList(PnpList(), NewPnpDevice("models", "zx", "usb", 1, "250"));
    COsUsbProbeNewPnpList probe(PnpList().c_str());
    ASSERT_EQ(probe.RegisterDevicesForProbe(kNewPnpRegistered.c_str(), nullptr), OS_STS_SUCCESS);
    ASSERT_EQ(probe.Probe(), OS_STS_SUCCESS);
    WriteList(PnpList(), NewPnpDevice("models", "zx", "usb", 1, "250",
                                      "<maximumserialnumber>200</maximumserialnumber>"));
    EXPECT_TRUE(probe.Online(nullptr, nullptr)) << "the range comes from the first Probe only";
}

TEST_F(NewPnpProbeTest, AMissingFileIsNotReadAgainWithinOneAttempt)
{
    // No file exists at the pnp list path, so Online fails at once with no recorded wait.
    COsUsbProbeNewPnpList probe(PnpList().c_str());
    ASSERT_EQ(probe.RegisterDevicesForProbe(kNewPnpRegistered.c_str(), nullptr), OS_STS_SUCCESS);
    EXPECT_FALSE(probe.Online(nullptr, nullptr));
    EXPECT_TRUE(s_au32NewPnpSleeps.empty());
}

TEST_F(NewPnpProbeTest, SimulationTakesTheRegisteredModelWithoutReadingTheFile)
{
    struct Case {
        const char *szOptions;
        const char *szModel;
    };
    // once takes the first registered model. mdl names the model to use, and an unknown name falls
    // back to the first model with a log line.
    const Case acase[] = {
        {"<simulation>once</simulation>", "zx"},
        {"<simulation>true</simulation><mdl>zxnet</mdl>", "zxnet"},
        {"<simulation>true</simulation><mdl>nope</mdl>", "zx"},
    };
    for (const Case &c : acase) {
        COsUsbProbeNewPnpList probe(UsbList().c_str());
        ASSERT_EQ(probe.RegisterDevicesForProbe(kNewPnpRegistered.c_str(), c.szOptions), OS_STS_SUCCESS);
        EXPECT_TRUE(probe.IsSimulation());
        ASSERT_EQ(probe.Probe(), OS_STS_SUCCESS);
        OsUsbInfo *posusbinfo = probe.GetFirst();
        ASSERT_NE(posusbinfo, nullptr);
        EXPECT_STREQ(posusbinfo->osusbfind.szModelName, c.szModel) << c.szOptions;
        // The simulated device has an invented file, an all-zero serial and USB 2.0, even though
        // this test never writes usb.list.
        EXPECT_STREQ(posusbinfo->osusbfind.szDevicefilename, "\\\\.\\Usbscan999");
        EXPECT_STREQ(posusbinfo->osusbfind.szSerialNumber, "0000000000000000");
        EXPECT_EQ(posusbinfo->osusbfind.eosusbversion, OS_USBVERSION_USB20);
        EXPECT_TRUE(probe.Online(nullptr, nullptr));
    }
    EXPECT_NE(LogLine("simulation model <nope> requested and NOT found; defaulting to model <zx>"), "");
}

} // namespace
