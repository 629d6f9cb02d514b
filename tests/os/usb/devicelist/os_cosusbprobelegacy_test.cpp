/*
 * Exercises COsUsbProbeLegacy against a scripted registry and fake usbscan device files instead of
 * the live system. SetUp installs a snapshot hook that parses g_szProbeLegacyTestStore on every
 * call, a device-lock hook, and open and channel-alignment replies for each device file, then
 * builds a device-list document. Each test registers that list, calls Probe, and walks the
 * registered or found tables. The registry text, the scripted files and the list are chosen
 * together, so each store entry maps onto one expected outcome. TearDown requires every fake file
 * to be closed again and clears the hooks, so later tests see the platform's own sources.
 */
#include "usb/devicelist/os_cosusbprobelegacy.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "os_coslog.h"
#include "os_testenv.h"
#include "registry.h"
#include "stillimage.h"
#include "usbscan.h"

namespace {

// One scanner as the still-image keys describe it.
struct ProbeLegacyTestDevice {
    std::string szClass;          // class subkey name
    std::string szDeviceFile;     // CreateFileName
    std::string szMatchingId;     // MatchingDeviceId
    std::string szEnumName;       // Enum\USB subkey
    std::string szSerial;         // instance
    std::string szUsbscan;        // the usbscan Enum value naming it
};

// Registry text that ProbeLegacyTestSnapshot parses afresh on each call, so a test that replaces
// it before a new Probe changes what that probe reads.
std::string g_szProbeLegacyTestStore;
// Counts snapshot calls and is reset in SetUp, so the simulation test can show that simulated
// probing never took a snapshot.
int g_lProbeLegacyTestSnapshots = 0;

// Snapshot hook: each call counts itself, parses the current store text into a new registry store
// for the probe, and returns the parser's status.
EOSSTS ProbeLegacyTestSnapshot(OsPlatRegStore **a_pposplatregstore)
{
    ++g_lProbeLegacyTestSnapshots;
    return OsPlatRegistryParse(g_szProbeLegacyTestStore.data(), g_szProbeLegacyTestStore.size(), a_pposplatregstore,
                               nullptr, 0);
}

// Common key prefix shared by every key the store text writes.
const std::string kProbeLegacyTestRoot = "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\";

// The keys in the registry's text form.
std::string ProbeLegacyTestStoreText(const std::vector<ProbeLegacyTestDevice> &a_vdevice)
{
    // The still-image class key comes first. Each device then gets its class subkey and its
    // Enum\USB instance key, and the usbscan Enum list closes the text.
    std::string szText = "[" + kProbeLegacyTestRoot + "Control\\Class\\{6BDD1FC6-810F-11D0-BEC7-08002BE2092F}]\n";
    for (const ProbeLegacyTestDevice &device : a_vdevice) {
        // CreateFileName is the file the probe opens, as the trace and open counts below show. The
        // provider and description are the same fixed text for every device.
        szText += "[" + kProbeLegacyTestRoot + "Control\\Class\\{6BDD1FC6-810F-11D0-BEC7-08002BE2092F}\\" +
                  device.szClass + "]\nCreateFileName=\"" + device.szDeviceFile + "\"\nMatchingDeviceId=\"" +
                  device.szMatchingId + "\"\nProviderName=\"Maker\"\nDriverDesc=\"Scanner " + device.szClass +
                  "\"\n";
        // The instance key's Driver value names the class subkey through the lowercase form of the
        // class GUID, which links the Enum entry back to its class data. For device 1005 this ends
        // in \1005.
        szText += "[" + kProbeLegacyTestRoot + "Enum\\USB\\" + device.szEnumName + "\\" + device.szSerial +
                  "]\nDriver=\"{6bdd1fc6-810f-11d0-bec7-08002be2092f}\\" + device.szClass + "\"\n";
    }
    // Count is written as 9 whatever the number of devices. The numbered values below follow the
    // vector's order.
    szText += "[" + kProbeLegacyTestRoot + "Services\\usbscan\\Enum]\nCount=0x00000009 (9)\n";
    for (size_t sizetIndex = 0; sizetIndex < a_vdevice.size(); ++sizetIndex) {
        // Each usbscan value is keyed by its index. For example, index 0 of SetUp's list gives
        // 0="USB\VID_04B8&PID_0142\150".
        szText += std::to_string(sizetIndex) + "=\"" + a_vdevice[sizetIndex].szUsbscan + "\"\n";
    }
    return szText;
}

// Builds one device entry with the vendor fixed at 04b8. a_szExtra lands right after the model,
// which is where the serial-range elements go.
std::string ProbeLegacyTestModel(const char *a_szGroup, const char *a_szModel, const char *a_szPid,
                                 const char *a_szExtra = "")
{
    return std::string("<device><group>") + a_szGroup + "</group><devicetype>adf</devicetype><model>" + a_szModel +
           "</model>" + a_szExtra + "<usb><vid>04b8</vid><pid>" + a_szPid + "</pid></usb></device>";
}

// Status the lock hook hands back. SetUp resets it to success, and the Online test sets one per
// case.
EOSSTS g_eosstsProbeLegacyTestLock = OS_STS_SUCCESS;

// Device-lock hook: only a caller named "Lock" gets the configured status, and any other caller
// gets OS_STS_FAIL. A successful Online therefore shows the probe asked under that name.
EOSSTS ProbeLegacyTestLock(COsUsb *, const char *a_szCaller)
{
    return strcmp(a_szCaller, "Lock") == 0 ? g_eosstsProbeLegacyTestLock : OS_STS_FAIL;
}

// Scripts one fake device file so that opening succeeds and the channel-alignment control returns
// the given read alignment. SetUp's values show the mapping: 512 yields USB 2.0, 1024 yields USB
// 3.0, and 32 is logged as invalid.
void ProbeLegacyTestScriptFile(const char *a_szName, uint32_t a_u32ReadAlignment)
{
    OsPlatUsbScanFakeOpen(a_szName, OS_STS_SUCCESS);
    OsPlatUsbScanChannelAlign align{8, a_u32ReadAlignment, a_u32ReadAlignment};
    OsPlatUsbScanFakeControl(a_szName, OS_PLATUSBSCAN_GETCHANNELALIGN, OS_STS_SUCCESS, &align, sizeof(align));
}

class ProbeLegacyTest : public OsTestServicesEnv {
protected:
    // The hooks go in before the store and files are built. The counter and lock status are reset
    // because they are globals shared by every test.
    void SetUp() override
    {
        OsTestServicesEnv::SetUp();
        OsPlatUsbScanFakeReset();
        OsPlatStillImageSetSnapshot(ProbeLegacyTestSnapshot);
        g_lProbeLegacyTestSnapshots = 0;
        g_eosstsProbeLegacyTestLock = OS_STS_SUCCESS;
        COsUsbProbeLegacy::SetDeviceLock(ProbeLegacyTestLock);
        // Seven entries. 1005 has serial 150, inside model A's 100–200 range. 1006 has pid 0143
        // with REV_0102 and an upper-case file name. 1007 has serial 201, above model C's maximum
        // of 200. The last four each change one field of a good entry (a non-numeric class name, a
        // file not named Usbscan, an empty matching id, a hid matching id), and the first test
        // expects none of them to be opened.
        g_szProbeLegacyTestStore = ProbeLegacyTestStoreText({
            {"1005", "\\\\.\\Usbscan1005", "usb\\vid_04b8&pid_0142", "VID_04B8&PID_0142", "150",
             "USB\\VID_04B8&PID_0142\\150"},
            {"1006", "\\\\.\\USBSCAN1006", "USB\\VID_04B8&PID_0143", "VID_04B8&PID_0143&REV_0102", "99",
             "USB\\VID_04B8&PID_0143&REV_0102\\99"},
            {"1007", "\\\\.\\Usbscan1007", "usb\\vid_04b8&pid_0144", "VID_04B8&PID_0144", "201",
             "USB\\VID_04B8&PID_0144\\201"},
            {"A001", "\\\\.\\Usbscan2001", "usb\\vid_04b8&pid_0142", "VID_04B8&PID_0142", "1",
             "USB\\VID_04B8&PID_0142\\1"},
            {"2002", "\\\\.\\Other2002", "usb\\vid_04b8&pid_0142", "VID_04B8&PID_0142", "2",
             "USB\\VID_04B8&PID_0142\\2"},
            {"2003", "\\\\.\\Usbscan2003", "", "VID_04B8&PID_0142", "3", "USB\\VID_04B8&PID_0142\\3"},
            {"2004", "\\\\.\\Usbscan2004", "hid\\vid_04b8&pid_0142", "VID_04B8&PID_0142", "4",
             "USB\\VID_04B8&PID_0142\\4"},
        });
        // Resets the fake files again and scripts all seven, so every store entry has an answer.
        ScriptFiles();
        // The flatbed entry A-flatbed and the models entry A both carry pid 0142, so device 1005
        // matches both of them.
        m_szDeviceList = "<devicelist>" + ProbeLegacyTestModel("flatbed", "A-flatbed", "0142") +
                         ProbeLegacyTestModel("models", "A", "0142",
                                              "<minimumserialnumber>100</minimumserialnumber>"
                                              "<maximumserialnumber>200</maximumserialnumber>") +
                         ProbeLegacyTestModel("models", "B", "0143") +
                         ProbeLegacyTestModel("models", "C", "0144", "<maximumserialnumber>200</maximumserialnumber>") +
                         "</devicelist>";
    }

    // A non-zero count of open fake files means some path opened a device without closing it. The
    // hooks are then cleared so no later test runs against this fixture's fakes.
    void TearDown() override
    {
        EXPECT_EQ(OsPlatUsbScanFakeOpenFiles(), 0u);
        COsUsbProbeLegacy::SetDeviceLock(nullptr);
        OsPlatStillImageSetSnapshot(nullptr);
        OsPlatUsbScanSetProvider(nullptr);
        OsTestServicesEnv::TearDown();
    }

    // Rebuilds the fake-file script from scratch. Loop tests call it after each case so a changed
    // open status does not carry into the next case.
    static void ScriptFiles()
    {
        OsPlatUsbScanFakeReset();
        ProbeLegacyTestScriptFile("\\\\.\\Usbscan1005", 512);
        ProbeLegacyTestScriptFile("\\\\.\\Usbscan1006", 1024);
        ProbeLegacyTestScriptFile("\\\\.\\Usbscan1007", 32);
        for (const char *szName : {"\\\\.\\Usbscan2001", "\\\\.\\Other2002", "\\\\.\\Usbscan2003",
                                   "\\\\.\\Usbscan2004"}) {
            ProbeLegacyTestScriptFile(szName, 512);
        }
    }

    // Collects model names from a found-table walk. The caller passes the result of
    // GetFirstDevice, and each step calls GetNextDevice on the same probe, so the walk relies on
    // that probe's cursor.
    static std::vector<std::string> Models(OsUsbInfo *a_posusbinfo, COsUsbProbeLegacy *a_pprobe)
    {
        std::vector<std::string> vszModel;
        for (; a_posusbinfo != nullptr; a_posusbinfo = a_pprobe->GetNextDevice()) {
            vszModel.push_back(a_posusbinfo->osusbfind.szModelName);
        }
        return vszModel;
    }

    std::string m_szDeviceList;
};

} // namespace

TEST_F(ProbeLegacyTest, ProbeFindsRegisteredScannersSortedWithTheirSpeedAndSerial)
{
    COsUsbProbeLegacy probe(nullptr, nullptr);
    ASSERT_EQ(probe.RegisterDevicesForProbe(m_szDeviceList.c_str(), nullptr), OS_STS_SUCCESS);
    ASSERT_EQ(probe.Probe(), OS_STS_SUCCESS);

    // Models entries come before the flatbed entry, and A (device 1005) comes before B (1006).
    // Device 1007 is missing because its serial 201 exceeds model C's maximum.
    EXPECT_EQ(Models(probe.GetFirstDevice(), &probe), (std::vector<std::string>{"A", "B", "A-flatbed"}));
    // A-flatbed repeats A's file and serial because both come from device 1005. B's lRev of 102
    // matches the REV_0102 part of its Enum name.
    struct Case {
        const char *szModel;
        const char *szDeviceFile;
        const char *szSerial;
        int32_t eosusbversion;
        uint32_t u32Rev;
    } acase[] = {
        {"A", "\\\\.\\Usbscan1005", "150", OS_USBVERSION_USB20, 0},
        {"B", "\\\\.\\USBSCAN1006", "99", OS_USBVERSION_USB30, 102},
        {"A-flatbed", "\\\\.\\Usbscan1005", "150", OS_USBVERSION_USB20, 0},
    };
    OsUsbInfo *posusbinfo = probe.GetFirstDevice();
    for (const Case &c : acase) {
        ASSERT_NE(posusbinfo, nullptr) << c.szModel;
        const OsUsbFind &osusbfind = posusbinfo->osusbfind;
        EXPECT_STREQ(osusbfind.szModelName, c.szModel);
        EXPECT_STREQ(osusbfind.szDevicefilename, c.szDeviceFile) << c.szModel;
        EXPECT_STREQ(osusbfind.szSerialNumber, c.szSerial) << c.szModel;
        EXPECT_EQ(osusbfind.eosusbversion, c.eosusbversion) << c.szModel;
        EXPECT_EQ(osusbfind.lRev, c.u32Rev) << c.szModel;
        EXPECT_EQ(osusbfind.eosusbconnection, 1) << c.szModel;
        EXPECT_EQ(posusbinfo->lState, 2) << c.szModel;
        posusbinfo = probe.GetNextDevice();
    }
    // After Probe, GetFirst gives the current device, which is the first found entry.
    OsUsbInfo *posusbinfoCurrent = probe.GetFirst();
    ASSERT_NE(posusbinfoCurrent, nullptr);
    EXPECT_STREQ(posusbinfoCurrent->osusbfind.szModelName, "A");

    // None of the four altered store entries gets as far as opening its file.
    for (const char *szName : {"\\\\.\\Usbscan2001", "\\\\.\\Other2002", "\\\\.\\Usbscan2003", "\\\\.\\Usbscan2004"}) {
        EXPECT_EQ(OsPlatUsbScanFakeOpenCount(szName), 0u) << szName;
    }
    // Device 1007's alignment of 32 is still logged, so its file is opened and measured before the
    // serial range removes it.
    EXPECT_NE(LogLine("Invalid uReadDataAlignment, assuming 64 (USB 1.1)...32"), "");
}

TEST_F(ProbeLegacyTest, SerialRangesRefuseOutsideTheirBounds)
{
    // An empty bound leaves that side open. A serial that is not a number passes a maximum-only
    // range and an unbounded one.
    struct Case {
        const char *szMin;
        const char *szMax;
        const char *szSerial;
        bool blFound;
    } acase[] = {
        {"100", "200", "99", false}, {"100", "200", "100", true}, {"100", "200", "200", true},
        {"100", "200", "201", false}, {"100", "", "99", false},   {"100", "", "5000", true},
        {"", "200", "201", false},    {"", "200", "abc", true},   {"", "", "zzz", true},
        // Past 19 digits the numbers are compared whole, as the device lists do.
        {"", "10000000000000000000", "99999999999999999999", false},
        {"123456789012345678901", "", "123456789012345678900", false},
    };
    for (const Case &c : acase) {
        // Each case rebuilds the store with one device carrying the case's serial. Model A is then
        // the only possible match, so Probe succeeds only if that serial is in range.
        g_szProbeLegacyTestStore = ProbeLegacyTestStoreText({{"1005", "\\\\.\\Usbscan1005", "usb\\vid_04b8&pid_0142",
                                                              "VID_04B8&PID_0142", c.szSerial,
                                                              std::string("USB\\VID_04B8&PID_0142\\") + c.szSerial}});
        std::string szRange = std::string("<minimumserialnumber>") + c.szMin + "</minimumserialnumber>" +
                              "<maximumserialnumber>" + c.szMax + "</maximumserialnumber>";
        std::string szList = "<devicelist>" + ProbeLegacyTestModel("models", "A", "0142", szRange.c_str()) +
                             "</devicelist>";
        COsUsbProbeLegacy probe(nullptr, nullptr);
        ASSERT_EQ(probe.RegisterDevicesForProbe(szList.c_str(), nullptr), OS_STS_SUCCESS);
        // When the only device is refused, the probe reports OS_STS_NOMORE rather than another
        // failure.
        EXPECT_EQ(probe.Probe(), c.blFound ? OS_STS_SUCCESS : OS_STS_NOMORE) << c.szSerial << " " << c.szMin;
        if (!c.blFound) {
            // The refusal log line quotes the serial in angle brackets, e.g. <99> for the first
            // case.
            EXPECT_NE(LogLine(std::string("the serial number is out of range...<") + c.szSerial + ">"), "");
        }
    }
}

TEST_F(ProbeLegacyTest, FilterTakesOnlyItsDeviceFileInAnyCase)
{
    COsUsbProbeLegacy probe(nullptr, nullptr);
    // The filter's device file is lowercase while the store holds \\.\USBSCAN1006, yet B is found.
    // Because 1005 is never opened, the filter applies before any file is opened.
    ASSERT_EQ(probe.RegisterDevicesForProbe(m_szDeviceList.c_str(),
                                            "<devicefilename>\\\\.\\usbscan1006</devicefilename>"),
              OS_STS_SUCCESS);
    ASSERT_EQ(probe.Probe(), OS_STS_SUCCESS);
    EXPECT_EQ(Models(probe.GetFirstDevice(), &probe), (std::vector<std::string>{"B"}));
    EXPECT_EQ(OsPlatUsbScanFakeOpenCount("\\\\.\\Usbscan1005"), 0u);
}

TEST_F(ProbeLegacyTest, OnlineNeedsTheDeviceAndTheLockAndKeepsTheConnection)
{
    // Each case varies one input of Online: the open status of 1005's file, whether a lock hook is
    // installed, or the status that hook returns.
    struct Case {
        const char *szCase;
        EOSSTS eosstsOpen;
        bool blLockSet;
        EOSSTS eosstsLock;
        bool blOnline;
        const char *szLog;
    } acase[] = {
        {"granted", OS_STS_SUCCESS, true, OS_STS_SUCCESS, true, nullptr},
        {"not granted", OS_STS_SUCCESS, true, OS_STS_BUSY, false, nullptr},
        {"no session", OS_STS_SUCCESS, false, OS_STS_SUCCESS, false, "m_posusbimpl is null..."},
        {"gone", OS_STS_FILENOTFOUND, true, OS_STS_SUCCESS, false, nullptr},
    };
    for (const Case &c : acase) {
        COsUsbProbeLegacy probe(nullptr, nullptr);
        ASSERT_EQ(probe.RegisterDevicesForProbe(m_szDeviceList.c_str(), nullptr), OS_STS_SUCCESS);
        ASSERT_EQ(probe.Probe(), OS_STS_SUCCESS) << c.szCase;
        OsUsbInfo *posusbinfoCurrent = probe.GetFirst();
        ASSERT_NE(posusbinfoCurrent, nullptr);
        OsUsbFind &osusbfind = posusbinfoCurrent->osusbfind;
        // Clearing the version and file name lets the checks below see whether Online wrote them
        // back. Only an online result restores USB 2.0 and the file name.
        osusbfind.eosusbversion = 0;
        memset(osusbfind.szDevicefilename, 0, sizeof(osusbfind.szDevicefilename));
        // Replaces the file's open status for this case only. ScriptFiles at the end of the loop
        // restores it.
        OsPlatUsbScanFakeOpen("\\\\.\\Usbscan1005", c.eosstsOpen);
        g_eosstsProbeLegacyTestLock = c.eosstsLock;
        COsUsbProbeLegacy::SetDeviceLock(c.blLockSet ? ProbeLegacyTestLock : nullptr);

        // In every case Online leaves GetFirst returning nullptr and eosusbconnection unchanged,
        // whether or not the device comes online.
        EXPECT_EQ(probe.Online(nullptr, nullptr), c.blOnline) << c.szCase;
        EXPECT_EQ(probe.GetFirst(), nullptr) << c.szCase;
        if (c.szLog != nullptr) {
            // Only the case without a lock hook logs, and it names m_posusbimpl as null.
            EXPECT_NE(LogLine(c.szLog), "") << c.szCase;
        }
        EXPECT_EQ(osusbfind.eosusbconnection, 1) << c.szCase;
        EXPECT_EQ(osusbfind.eosusbversion, c.blOnline ? OS_USBVERSION_USB20 : 0) << c.szCase;
        EXPECT_STREQ(osusbfind.szDevicefilename, c.blOnline ? "\\\\.\\Usbscan1005" : "") << c.szCase;
        ScriptFiles();
    }
}

TEST_F(ProbeLegacyTest, RegisteredTableStopsAt128)
{
    std::string szList = "<devicelist>";
    // Of the 130 models, the table keeps the first 128 (M0 through M127) and drops M128 and M129
    // with a log line, while registration still succeeds.
    for (int lIndex = 0; lIndex < 130; ++lIndex) {
        szList += ProbeLegacyTestModel("models", ("M" + std::to_string(lIndex)).c_str(), "0142");
    }
    szList += "</devicelist>";
    COsUsbProbeLegacy probe(nullptr, nullptr);
    ASSERT_EQ(probe.RegisterDevicesForProbe(szList.c_str(), nullptr), OS_STS_SUCCESS);
    int lCount = 0;
    std::string szLast;
    for (OsUsbInfo *posusbinfo = probe.GetFirstModel(); posusbinfo != nullptr; posusbinfo = probe.GetNextModel()) {
        szLast = posusbinfo->osusbfind.szModelName;
        ++lCount;
    }
    EXPECT_EQ(lCount, 128);
    EXPECT_EQ(szLast, "M127");
    EXPECT_NE(LogLine("the registered table is full"), "");
}

TEST_F(ProbeLegacyTest, DeviceListCallbacksKeepFirstOrLastValues)
{
    // Repeated elements show which value each callback keeps: the first vid (its 0x prefix is
    // accepted), the last model and the first mfg. The pid is read as hex, so 0142 gives 0x0142.
    // TRUE in capitals leaves blSimDefault at 0, while the lowercase true in the simulation test
    // selects its model.
    const std::string szList = "<devicelist><device><group>models</group><model>First</model><model>Second</model>"
                               "<simdefault>TRUE</simdefault><usb><vid>0x04b8</vid><vid>1234</vid>"
                               "<pid>0142</pid><mfg>Maker</mfg><mfg>Other</mfg></usb></device></devicelist>";
    COsUsbProbeLegacy probe(nullptr, nullptr);
    ASSERT_EQ(probe.RegisterDevicesForProbe(szList.c_str(), nullptr), OS_STS_SUCCESS);
    OsUsbInfo *posusbinfo = probe.GetFirstModel();
    ASSERT_NE(posusbinfo, nullptr);
    EXPECT_EQ(posusbinfo->osusbfind.lVid, 0x04b8);
    EXPECT_EQ(posusbinfo->osusbfind.lPid, 0x0142);
    EXPECT_STREQ(posusbinfo->osusbfind.szModelName, "Second");
    EXPECT_STREQ(posusbinfo->osusbfind.szMfg, "Maker");
    EXPECT_EQ(posusbinfo->osusbfind.blSimDefault, 0);
    EXPECT_EQ(posusbinfo->osusbfind.eosusbwire, OS_USBWIRE_USB);
    // Registered entries that have not been probed carry these connection and state values, which
    // differ from the found entries' 1 and 2.
    EXPECT_EQ(posusbinfo->osusbfind.eosusbconnection, 2);
    EXPECT_EQ(posusbinfo->lState, 1);

    // Group names are matched with case, so Models is not models: registration fails and logs the
    // name.
    EXPECT_NE(probe.RegisterDevicesForProbe("<devicelist><device><group>Models</group></device></devicelist>", nullptr),
              OS_STS_SUCCESS);
    EXPECT_NE(LogLine("unrecognized group...<Models>"), "");
}

TEST_F(ProbeLegacyTest, SimulationInventsTheDefaultDeviceWithoutTheRegistry)
{
    // B is the simdefault entry, so simulation picks it over A even though A comes first.
    const std::string szList = "<devicelist>" + ProbeLegacyTestModel("models", "A", "0142") +
                               ProbeLegacyTestModel("models", "B", "0143", "<simdefault>true</simdefault>") +
                               "</devicelist>";
    COsUsbProbeLegacy probe(nullptr, nullptr);
    ASSERT_EQ(probe.RegisterDevicesForProbe(szList.c_str(), "<simulation>once</simulation>"), OS_STS_SUCCESS);
    EXPECT_TRUE(probe.IsSimulation());
    ASSERT_EQ(probe.Probe(), OS_STS_SUCCESS);
    OsUsbInfo *posusbinfo = probe.GetFirst();
    ASSERT_NE(posusbinfo, nullptr);
    EXPECT_STREQ(posusbinfo->osusbfind.szModelName, "B");
    // The simulated device gets an invented file name and an all-zero serial, and Online succeeds
    // although no store entry describes it.
    EXPECT_STREQ(posusbinfo->osusbfind.szDevicefilename, "\\\\.\\Usbscan999");
    EXPECT_STREQ(posusbinfo->osusbfind.szSerialNumber, "0000000000000000");
    EXPECT_TRUE(probe.Online(nullptr, nullptr));
    // No snapshot was taken, so simulation never reads the registry.
    EXPECT_EQ(g_lProbeLegacyTestSnapshots, 0);

    COsUsbProbeLegacy probeEmpty(nullptr, nullptr);
    ASSERT_EQ(probeEmpty.RegisterDevicesForProbe("<devicelist></devicelist>", "<simulation>once</simulation>"),
              OS_STS_SUCCESS);
    // With nothing registered there is no model to simulate, and Probe returns OS_STS_NOMORE.
    EXPECT_EQ(probeEmpty.Probe(), OS_STS_NOMORE);
}

TEST_F(ProbeLegacyTest, RealSysfsWithoutTheScannerFindsNothingAndSaysSo)
{
    // Removing both hooks makes the probe use the platform's own sources. The test expects the
    // list's one model to be absent there and the probe to log the end of its list.
    OsPlatStillImageSetSnapshot(nullptr);
    OsPlatUsbScanSetProvider(nullptr);
    const std::string szList = "<devicelist><device><group>models</group><model>Z</model>"
                               "<usb><vid>fffe</vid><pid>fffd</pid></usb></device></devicelist>";
    COsUsbProbeLegacy probe(nullptr, nullptr);
    ASSERT_EQ(probe.RegisterDevicesForProbe(szList.c_str(), nullptr), OS_STS_SUCCESS);
    EXPECT_EQ(probe.Probe(), OS_STS_NOMORE);
    EXPECT_EQ(probe.GetFirst(), nullptr);
    EXPECT_NE(LogLine("usbpnp>>> probe exit (endoflist)..."), "");
    // Clears the fake-file records again before TearDown counts open files.
    OsPlatUsbScanFakeReset();
}

TEST_F(ProbeLegacyTest, RegistryTraceFollowsTheDebugBit)
{
    // Trace lines for device 1005 and for the closing sort and lookup. All of them must appear
    // under debug value 0x8000, and none under 0x7fff, in which every lower bit is set but 0x8000
    // is not.
    const char *const aszLine[] = {
        "usbpnp>>> RegOpenKeyExA(HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\Class\\{6BDD1FC6",
        "usbpnp>>>   RegEnumKeyExA(0) before",
        "usbpnp>>>   RegEnumKeyExA(1005) after...0",
        "usbpnp>>>     RegQueryValueExA(CreateFileName) before",
        "usbpnp>>>     RegQueryValueExA(\\\\.\\Usbscan1005) after...0",
        "usbpnp>>>       CreateFileA(\\\\.\\Usbscan1005) before",
        "usbpnp>>>       CreateFileA(\\\\.\\Usbscan1005) after...0",
        "usbpnp>>>       DeviceIoControl(\\\\.\\Usbscan1005) after...0",
        "usbpnp>>>       CloseHandle(\\\\.\\Usbscan1005) after...0",
        "usbpnp>>>         RegEnumKeyExA(150) after...0",
        "usbpnp>>>         RegEnumValueA(0) after...0",
        "usbpnp>>>           USB Test path...",
        "usbpnp>>>           matched without rev",
        "usbpnp>>>           matched with rev",
        "usbpnp>>>           copy data...1 1",
        "usbpnp>>> begin bubblesort...3",
        "usbpnp>>> end bubblesort...3",
        "usbpnp>>> find the first 'models'",
    };
    for (uint32_t u32Debug : {0x8000u, 0x7fffu}) {
        // Emptying the log first lets each pass count only its own lines.
        OsTestWriteFile(LogPath(), "");
        ScriptFiles();
        g_poslog->SetDebug(u32Debug);
        COsUsbProbeLegacy probe(nullptr, nullptr);
        ASSERT_EQ(probe.RegisterDevicesForProbe(m_szDeviceList.c_str(), nullptr), OS_STS_SUCCESS);
        ASSERT_EQ(probe.Probe(), OS_STS_SUCCESS);
        // Debug goes back to 0 before the checks, so nothing they do adds trace lines.
        g_poslog->SetDebug(0);
        bool blTrace = u32Debug == 0x8000u;
        for (const char *szLine : aszLine) {
            EXPECT_EQ(LogLine(szLine) != "", blTrace) << std::hex << u32Debug << " " << szLine;
        }
        std::string szLog = OsTestReadFile(LogPath());
        // Counts occurrences by restarting the search one character past each hit.
        auto count = [&szLog](const char *a_szText) {
            size_t sizetCount = 0;
            for (size_t sizetAt = 0; (sizetAt = szLog.find(a_szText, sizetAt)) != std::string::npos; ++sizetAt) {
                ++sizetCount;
            }
            return sizetCount;
        };
        size_t sizetBefore = count(") before");
        size_t sizetAfter = count(") after...");
        // The log must hold as many ") before" markers as ") after..." markers in total, and with
        // tracing off it must hold none.
        EXPECT_EQ(sizetBefore, sizetAfter) << std::hex << u32Debug;
        EXPECT_EQ(sizetBefore != 0, blTrace) << std::hex << u32Debug;
    }
}
