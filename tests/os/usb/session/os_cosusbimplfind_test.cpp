/*
 * Tests how a COsUsb session finds scanners and reports them. The fixture swaps in hooks for the
 * scanner-service check, the probe's sleep, the device lock and the wait, then builds either a
 * fake sysfs tree with usbscan device files or a service list file. Each test calls Init on a
 * session with the registered model list and walks it with FindFirst/FindNext, GetFirst/GetNext or
 * ListFirst/ListNext. It then checks the session's own record in its pod against the probe's
 * entries. Other tests cover GetInfo's copying and log dump, wire names, device-info XML and
 * serial-number lists.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <dlfcn.h>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <openssl/ssl.h>

#include "os_coscfg.h"
#include "os_coscfgswitch.h"
#include "os_cossocket.h"
#include "os_cosstring.h"
#include "stillimage.h"
#include "thread.h"
#include "usbscan.h"
#include "usb/devicelist/os_cosusbpnplist.h"
#include "usb/devicelist/os_cosusbprobe.h"
#include "usb/devicelist/os_cosusbprobelegacy.h"
#include "usb/devicelist/os_cosusbprobenewpnplist.h"
#include "usb/session/os_cosusb.h"
#include "usb/session/os_cosusbimpl.h"
#include "usb/session/os_cosusbnetsock.h"
#include "usb/session/os_cosusbpolicy.h"
#include "usb/session/os_cosusbwait.h"
#include "os_testenv.h"
#include "os_testtls.h"

namespace {

// Value the service hook returns; tests set it to 1 to make the session take the service-list path
// and leave it 0 for the legacy sysfs probe.
std::atomic<int32_t> s_lFindTestService{0};

// Installed as g_pfnOsUsbUseScannerService; ignores its flag and reports whatever the current test
// stored.
int32_t FindTestService(bool)
{
    return s_lFindTestService.load();
}

// Installed as the new-pnp-list probe's sleep so retries finish at once instead of pausing.
void FindTestNoSleep(uint32_t)
{
}

// Counts how often the session waits for a device; the WIA-host test compares it against the
// expected retry count.
std::atomic<int32_t> s_lFindTestWaits{0};

// Returns true at once, so each wait costs nothing and only the counter records it.
bool FindTestWait(int32_t, OsPlatHandle *, COsThread *)
{
    s_lFindTestWaits.fetch_add(1);
    return true;
}

// Lets the legacy probe take any device lock without touching a real device.
EOSSTS FindTestLock(COsUsb *, const char *)
{
    return OS_STS_SUCCESS;
}

// Builds one registered-model entry, all with vid 04b8, so FindTestModel("models", "A", "0142")
// yields model A, friendly name "Scanner A" and mdl "A-1" in group models.
std::string FindTestModel(const char *a_szGroup, const char *a_szModel, const char *a_szPid)
{
    return std::string("<device><group>") + a_szGroup + "</group><devicetype>adf</devicetype><model>" + a_szModel +
           "</model><devicefriendlyname>Scanner " + a_szModel + "</devicefriendlyname><usb><vid>04b8</vid><pid>" +
           a_szPid + "</pid><mfg>Maker</mfg><mdl>" + a_szModel +
           "-1</mdl></usb><zqscannerservice>true</zqscannerservice></device>";
}

// A scanner as the service lists it for the model's clients.
std::string FindTestListed(const char *a_szModel, const char *a_szPid, const char *a_szSerial)
{
    // The device file name ends in the pid's fourth character: pid "0142" gives a_szPid[3] = '2'
    // and so "\\.\Usbscan1002".
    return std::string("<device><group>models</group><devicetype>adf</devicetype><model>") + a_szModel +
           "</model><usb><vid>04b8</vid><pid>" + a_szPid + "</pid><serialnumber>" + a_szSerial +
           "</serialnumber><devicefilename>\\\\.\\Usbscan100" + a_szPid[3] +
           "</devicefilename></usb><zqscannerservice>true</zqscannerservice></device>";
}

// The wire's name without its TLS part.
std::string OsUsbWireBase(const std::string &a_szWire)
{
    // With no '/', find returns npos and substr keeps the whole string, so "ETHER" stays "ETHER"
    // while "ETHER/TLS1.2" becomes "ETHER".
    return a_szWire.substr(0, a_szWire.find('/'));
}

// Fixture built on the started test environment; config roots point at a temp "common" folder, so
// list files and model directories stay inside the test's path.
class UsbSessionFindTest : public OsTestStartedEnv {
protected:
    void SetUp() override
    {
        // Stops SetUp early if the base environment failed, so no hook is installed over a broken
        // start.
        ASSERT_NO_FATAL_FAILURE(OsTestStartedEnv::SetUp());
        SetCfg(OS_CFGTAG_ROOTCOMMONDIRECTORY, PathOf("common"));
        SetCfg(OS_CFGTAG_ROOTCOMMONDIRECTORYSHARED, PathOf("common"));
        // The model directory name also names the service list file, zx.pnp.list, that WriteList
        // writes.
        SetCfg(OS_CFGTAG_MODELDIRECTORYREAL, "zx");
        // Reset before the hook is installed, so a test that does not set the service value gets
        // the legacy probe.
        s_lFindTestService = 0;
        g_pfnOsUsbUseScannerService.store(FindTestService);
        g_pfnOsUsbProbeNewPnpListSleep.store(FindTestNoSleep);
        COsUsbProbeLegacy::SetDeviceLock(FindTestLock);
        OsUsbSetWait(FindTestWait);
        // Three registered models: F alone in group flatbed, and A and B in group models, with
        // pids 0141 to 0143; the walk tests expect this order back from GetFirst.
        m_szModels = "<devicelist>" + FindTestModel("flatbed", "F", "0141") + FindTestModel("models", "A", "0142") +
                     FindTestModel("models", "B", "0143") + "</devicelist>";
    }
    void TearDown() override
    {
        // Undoes SetUp's hooks in reverse order and also clears the still-image root and usbscan
        // provider that single tests set, so no fake carries into the next test.
        OsUsbSetWait(nullptr);
        COsUsbProbeLegacy::SetDeviceLock(nullptr);
        g_pfnOsUsbProbeNewPnpListSleep.store(OsPlatSleep);
        g_pfnOsUsbUseScannerService.store(nullptr);
        OsPlatStillImageSetRoot(nullptr);
        OsPlatUsbScanSetProvider(nullptr);
        OsTestStartedEnv::TearDown();
    }

    // One scanner folder in a sysfs tree, and its device file in the fake.
    void AddSysfsScanner(const std::string &a_szName, const char *a_szPid, const char *a_szDevnum,
                         const char *a_szSerial, uint32_t a_u32Packet)
    {
        // The device folder sits under sys/bus/usb/devices, so a test sets the still-image root to
        // PathOf("sys") to make the legacy probe read it.
        std::string szDevice = PathOf("sys/bus/usb/devices/" + a_szName);
        std::string szInterface = a_szName + ":1.0";
        // One vendor-class interface with a bulk-in endpoint 81 and a bulk-out endpoint 02; each
        // attribute is written with a trailing newline as sysfs files are.
        std::filesystem::create_directories(szDevice + "/" + szInterface + "/ep_81");
        std::filesystem::create_directories(szDevice + "/" + szInterface + "/ep_02");
        for (const auto &file : std::vector<std::pair<std::string, std::string>>{
                 {"idVendor", "04b8"}, {"idProduct", a_szPid}, {"bDeviceClass", "00"}, {"busnum", "1"},
                 {"devnum", a_szDevnum}, {"serial", a_szSerial}, {szInterface + "/bInterfaceClass", "ff"},
                 {szInterface + "/ep_81/type", "Bulk"}, {szInterface + "/ep_81/direction", "in"},
                 {szInterface + "/ep_81/wMaxPacketSize", "0200"}, {szInterface + "/ep_02/type", "Bulk"},
                 {szInterface + "/ep_02/direction", "out"}, {szInterface + "/ep_02/wMaxPacketSize", "0200"}}) {
            OsTestWriteFile(szDevice + "/" + file.first, file.second + "\n");
        }
        // The device file name comes from devnum, so devnum "5" gives "\\.\Usbscan1005", matching
        // what the sysfs test expects to find.
        std::string szFile = std::string("\\\\.\\Usbscan100") + a_szDevnum;
        OsPlatUsbScanFakeOpen(szFile.c_str(), OS_STS_SUCCESS);
        // The fake answers the channel-align control with a_u32Packet in the second and third
        // fields; the sysfs test ties the reported USB version to this packet size.
        OsPlatUsbScanChannelAlign align{8, a_u32Packet, a_u32Packet};
        OsPlatUsbScanFakeControl(szFile.c_str(), OS_PLATUSBSCAN_GETCHANNELALIGN, OS_STS_SUCCESS, &align,
                                 sizeof(align));
    }

    void WriteList(const std::string &a_szDevices)
    {
        // Creates the lists folder first, since OsTestWriteFile is given a path whose parent may
        // not exist yet.
        std::filesystem::create_directories(PathOf("common/zqscannerservice/lists"));
        OsTestWriteFile(PathOf("common/zqscannerservice/lists/zx.pnp.list"),
                        "<devicelist>" + a_szDevices + "</devicelist>");
    }

    // Walks FindFirst then FindNext until the first non-success status and turns each hit into
    // "model serial devicefile version"; a NOMORE or FAIL from FindFirst yields an empty list.
    static std::vector<std::string> Found(COsUsb &a_osusb, const char *a_szGroup)
    {
        std::vector<std::string> vszFound;
        // Zero-initialised so FindFirst starts from a clean cursor.
        OsUsbFind osusbfind{};
        for (EOSSTS eossts = a_osusb.FindFirst(&osusbfind, a_szGroup); eossts == OS_STS_SUCCESS;
             eossts = a_osusb.FindNext(&osusbfind, a_szGroup)) {
            vszFound.push_back(std::string(osusbfind.szModelName) + " " + osusbfind.szSerialNumber + " " +
                               osusbfind.szDevicefilename + " " + std::to_string(osusbfind.eosusbversion));
        }
        return vszFound;
    }

    std::string m_szModels;
};

} // namespace

TEST_F(UsbSessionFindTest, TheLegacyProbeFindsScannersOfASysfsTree)
{
    // Clears fake device files left by earlier tests before two new scanners are added.
    OsPlatUsbScanFakeReset();
    OsPlatStillImageSetSnapshot(nullptr);
    OsPlatStillImageSetRoot(PathOf("sys").c_str());
    // Two scanners, 512 and 1024 byte packets, under devnums 5 and 6.
    AddSysfsScanner("1-2", "0142", "5", "SNA", 512);
    AddSysfsScanner("1-3", "0143", "6", "SNB", 1024);
    COsUsb osusb;
    ASSERT_EQ(osusb.Init(1, m_szModels.c_str(), nullptr, nullptr), OS_STS_SUCCESS);
    // The version column shows packet size choosing the USB version: 512 reports 512 (0x200) and
    // 1024 reports 768 (0x300).
    EXPECT_EQ(Found(osusb, "models"),
              (std::vector<std::string>{"A SNA \\\\.\\Usbscan1005 512", "B SNB \\\\.\\Usbscan1006 768"}));
    OsUsbImplPod *p = osusb.GetImpl()->GetPod();
    // After the whole walk the session still points at its own copy, which holds the first hit, A,
    // and not the last one FindNext returned.
    EXPECT_EQ(p->m_posusbinfo, &p->m_osusbinfo) << "the session's own record";
    EXPECT_STREQ(p->m_osusbinfo.osusbfind.szModelName, "A") << "FindNext leaves the session's device";
    // With no record given, the name comes from the session's device A, version 0x200, hence
    // "USBSCAN/2.0".
    EXPECT_STREQ(osusb.GetWireName(nullptr), "USBSCAN/2.0");
    OsUsbFind osusbfind{};
    // Group flatbed's only model, F, has no scanner in the tree, so the find ends at once with
    // NOMORE and the session drops its device pointer.
    EXPECT_EQ(osusb.FindFirst(&osusbfind, "flatbed"), OS_STS_NOMORE);
    EXPECT_EQ(p->m_posusbinfo, nullptr);
}

TEST_F(UsbSessionFindTest, TheServiceListProbeFindsScannersOfItsListFile)
{
    // Service mode, so the probe reads zx.pnp.list instead of sysfs.
    s_lFindTestService = 1;
    WriteList(FindTestListed("A", "0142", "SNA") + FindTestListed("B", "0143", "SNB"));
    COsUsb osusb;
    ASSERT_EQ(osusb.Init(1, m_szModels.c_str(), nullptr, nullptr), OS_STS_SUCCESS);
    // A null group matches both models; only the model and serial prefix is checked because the
    // version column does not come from a fake packet size here.
    std::vector<std::string> vszFound = Found(osusb, nullptr);
    ASSERT_EQ(vszFound.size(), 2u);
    EXPECT_EQ(vszFound[0].substr(0, 5), "A SNA");
    EXPECT_EQ(vszFound[1].substr(0, 5), "B SNB");
    OsUsbFind osusbfind{};
    ASSERT_EQ(osusb.FindFirst(&osusbfind, "models"), OS_STS_SUCCESS);
    OsUsbImplPod *p = osusb.GetImpl()->GetPod();
    // FindFirst hands back the session's own record as posusbinfo.
    EXPECT_EQ(osusbfind.posusbinfo, &p->m_osusbinfo);
    EXPECT_STREQ(osusbfind.szSerialNumber, "SNA");
    ASSERT_EQ(osusb.FindNext(&osusbfind, "models"), OS_STS_SUCCESS);
    // Later hits point into the probe's table, not the session's record.
    EXPECT_NE(osusbfind.posusbinfo, &p->m_osusbinfo) << "FindNext names the probe's entry";
    EXPECT_EQ(osusb.FindNext(&osusbfind, "models"), OS_STS_NOMORE);
    // The session record still holds the first device, SNA, after the walk ended.
    EXPECT_STREQ(p->m_osusbinfo.osusbfind.szSerialNumber, "SNA");
}

TEST_F(UsbSessionFindTest, FindingRefusesWithoutAFirstFindAnOpenSessionOrARecord)
{
    COsUsb osusb;
    OsUsbFind osusbfind{};
    // Refused before any FindFirst, with its own log line.
    EXPECT_EQ(osusb.FindNext(&osusbfind, nullptr), OS_STS_FAIL);
    EXPECT_TRUE(OsTestLogContains("usb>>> must call FindFirst first..."));
    EXPECT_EQ(osusb.FindFirst(nullptr, nullptr), OS_STS_FAIL);
    EXPECT_TRUE(OsTestLogContains("usb>>> a_posusbfind is null..."));
    // Marks the session open by hand; FindFirst then refuses to move the cursor under an open
    // device.
    osusb.GetImpl()->GetPod()->m_lIsOpen.store(1);
    EXPECT_EQ(osusb.FindFirst(&osusbfind, nullptr), OS_STS_FAIL);
    EXPECT_TRUE(OsTestLogContains("usb>>> device is already open..."));
    osusb.GetImpl()->GetPod()->m_lIsOpen.store(0);
    // GetFirst and ListFirst both take a member pointer of the same signature, so one loop checks
    // that each refuses a null find record.
    for (EOSSTS (COsUsb::*pfnWalk)(OsUsbFind *) : {&COsUsb::GetFirst, &COsUsb::ListFirst}) {
        EXPECT_EQ((osusb.*pfnWalk)(nullptr), OS_STS_FAIL);
    }
    // Three null-record lines: one from FindFirst and one from each walk; only FindFirst's carries
    // the "usb>>> " prefix.
    EXPECT_EQ(OsTestLogCount("a_posusbfind is null..."), 3u);
    EXPECT_EQ(OsTestLogCount("usb>>> a_posusbfind is null..."), 1u) << "the walks' line has no prefix";
}

TEST_F(UsbSessionFindTest, TheWalksGoThroughRegisteredAndFoundEntriesWithoutMovingEachOther)
{
    s_lFindTestService = 1;
    WriteList(FindTestListed("A", "0142", "SNA") + FindTestListed("B", "0143", "SNB"));
    COsUsb osusb;
    ASSERT_EQ(osusb.Init(1, m_szModels.c_str(), nullptr, nullptr), OS_STS_SUCCESS);
    OsUsbFind osusbfind{};
    // Sets the find cursor on A so the test can show the other two walks leave it in place.
    ASSERT_EQ(osusb.FindFirst(&osusbfind, nullptr), OS_STS_SUCCESS);
    std::vector<std::string> vszRegistered;
    // GetFirst/GetNext walk the registered models from Init, in registration order F, A, B.
    for (EOSSTS eossts = osusb.GetFirst(&osusbfind); eossts == OS_STS_SUCCESS; eossts = osusb.GetNext(&osusbfind)) {
        vszRegistered.push_back(osusbfind.szModelName);
    }
    std::vector<std::string> vszListed;
    // ListFirst/ListNext walk only the devices found, A and B, in list order.
    for (EOSSTS eossts = osusb.ListFirst(&osusbfind); eossts == OS_STS_SUCCESS; eossts = osusb.ListNext(&osusbfind)) {
        vszListed.push_back(osusbfind.szModelName);
    }
    EXPECT_EQ(vszRegistered, (std::vector<std::string>{"F", "A", "B"}));
    EXPECT_EQ(vszListed, (std::vector<std::string>{"A", "B"}));
    // FindNext still continues from A to B, so neither walk moved the find cursor.
    ASSERT_EQ(osusb.FindNext(&osusbfind, nullptr), OS_STS_SUCCESS) << "the find cursor stayed";
    EXPECT_STREQ(osusbfind.szModelName, "B");
}

TEST_F(UsbSessionFindTest, RecordsReportTheVersionClassTheWireAndTheConnection)
{
    COsUsb osusb;
    COsUsbImpl *posusbimpl = osusb.GetImpl();
    // One row per wire and version: what GetInfo should report as version and connection, and what
    // GetWireName should print.
    struct Case {
        int32_t eosusbwire;
        int32_t eosusbversion;
        int32_t lState;
        int32_t eosusbversionReported;
        const char *szWire;
        int32_t eosusbconnection;
    };
    // Versions are reported in steps: 0x100, 0x101 and 0x110 give 0x101, 0x200 and 0x201 give
    // 0x200, 0x300 and 0x310 give 0x300. Only the exact values are named; others print in decimal,
    // as 0x110 becomes "UNKNOWN(272)". States 0 and 1 give connection 2, states 2 and 3 give 1.
    for (const Case &c : std::vector<Case>{{OS_USBWIRE_USB, 0x100, 2, 0x101, "USBSCAN/1.0", 1},
                                           {OS_USBWIRE_USB, 0x110, 1, 0x101, "USBSCAN/UNKNOWN(272)", 2},
                                           {OS_USBWIRE_USB, 0x101, 3, 0x101, "USBSCAN/1.1", 1},
                                           {OS_USBWIRE_USB, 0x200, 2, 0x200, "USBSCAN/2.0", 1},
                                           {OS_USBWIRE_USB, 0x201, 2, 0x200, "USBSCAN/UNKNOWN(513)", 1},
                                           {OS_USBWIRE_USB, 0x300, 0, 0x300, "USBSCAN/3.0", 2},
                                           {OS_USBWIRE_USB, 0x310, 2, 0x300, "USBSCAN/UNKNOWN(784)", 1},
                                           {OS_USBWIRE_ETHER, 0, 2, 0, "ETHER", 1},
                                           {OS_USBWIRE_WIFI, 0, 2, 0, "WIFI", 1},
                                           {OS_USBWIRE_STATICIP, 0, 2, 0, "STATICIP", 1},
                                           {OS_USBWIRE_1394, 0, 2, 0, "UNKNOWN(8)", 1}}) {
        SCOPED_TRACE(c.szWire);
        OsUsbInfo osusbinfo{};
        osusbinfo.osusbfind.eosusbwire = static_cast<EOSUSBWIRE>(c.eosusbwire);
        osusbinfo.osusbfind.eosusbversion = c.eosusbversion;
        osusbinfo.lState = c.lState;
        // Sets both the address and the first FireWire byte on every row, so the checks below show
        // which wire kinds copy each field.
        OsUsbFieldSet(osusbinfo.osusbfind.szAddress, "10.0.0.9");
        osusbinfo.osusbfind.u8Firewire[0] = 7;
        OsUsbFind osusbfind{};
        ASSERT_EQ(posusbimpl->GetInfo(&osusbfind, &osusbinfo), OS_STS_SUCCESS);
        EXPECT_EQ(osusbfind.posusbinfo, &osusbinfo);
        EXPECT_EQ(osusbfind.eosusbversion, c.eosusbversionReported);
        EXPECT_EQ(osusbfind.eosusbconnection, c.eosusbconnection);
        // The address is copied only for the network wires and the FireWire bytes only for 1394;
        // USB copies neither.
        bool blNet = c.eosusbwire != OS_USBWIRE_USB && c.eosusbwire != OS_USBWIRE_1394;
        EXPECT_STREQ(osusbfind.szAddress, blNet ? "10.0.0.9" : "");
        EXPECT_EQ(osusbfind.u8Firewire[0], c.eosusbwire == OS_USBWIRE_1394 ? 7 : 0);
        EXPECT_STREQ(osusb.GetWireName(&osusbinfo), c.szWire);
    }
    EXPECT_STREQ(osusb.GetWireName(nullptr), "WIRE-???");

    OsUsbInfo osusbinfoDump{};
    OsUsbFind &e = osusbinfoDump.osusbfind;
    e.eosusbwire = OS_USBWIRE_USB;
    e.eosusbversion = 0x200;
    e.lVid = 0x4b8;
    e.lPid = 0x142;
    OsUsbFieldSet(e.szDeviceFriendlyName, "Scanner A");
    OsUsbFieldSet(e.szModelName, "A");
    OsUsbFieldSet(e.szDeviceType, "adf");
    OsUsbFieldSet(e.szGroup, "models");
    OsUsbFieldSet(e.szMfg, "Maker");
    OsUsbFieldSet(e.szMdl, "A-1");
    OsUsbFieldSet(e.szSerialNumber, "SN1");
    OsUsbFieldSet(e.szFlatbedIntegrated, "no");
    OsUsbFieldSet(e.szDevicefilename, "\\\\.\\Usbscan1005");
    osusbinfoDump.lState = 2;
    // Notes where the log ends so only lines written by this GetInfo call are parsed.
    size_t sizetFrom = OsTestLogText().size();
    OsUsbFind osusbfindDump{};
    ASSERT_EQ(posusbimpl->GetInfo(&osusbfindDump, &osusbinfoDump), OS_STS_SUCCESS);
    std::string szLog = OsTestLogText().substr(sizetFrom);
    // The session's cached chunk size of the wire.
    std::string szChunk = std::to_string(posusbimpl->GetChunkSize(OS_USBWIRE_USB, true));
    std::vector<std::string> vszDump;
    // Collects each "usb>>> " line up to its CRLF, in order, so the comparison also checks field
    // order.
    for (size_t sizetAt = szLog.find("usb>>> "); sizetAt != std::string::npos;
         sizetAt = szLog.find("usb>>> ", sizetAt + 1)) {
        vszDump.push_back(szLog.substr(sizetAt, szLog.find("\r\n", sizetAt) - sizetAt));
    }
    // The dump prints vid and pid as four hex digits (0x04b8) and the version in decimal (512 for
    // 0x200).
    EXPECT_EQ(vszDump, (std::vector<std::string>{"usb>>> eosusbwire:             0x1",
                                                 "usb>>> eosusbversion:          512",
                                                 "usb>>> lVid:                   0x04b8",
                                                 "usb>>> lPid:                   0x0142",
                                                 "usb>>> szDeviceFriendlyName:   Scanner A",
                                                 "usb>>> szModelName:            A",
                                                 "usb>>> szDeviceType:           adf",
                                                 "usb>>> szGroup:                models",
                                                 "usb>>> szMfg:                  Maker",
                                                 "usb>>> szMdl:                  A-1",
                                                 "usb>>> szSerialNumber:         SN1",
                                                 "usb>>> sizetMaxChunkSize:      " + szChunk,
                                                 "usb>>> eosusbconnection:       1",
                                                 "usb>>> szFlatbedIntegrated:    no",
                                                 "usb>>> szDevicefilename:       \\\\.\\Usbscan1005"}));
    OsUsbInfo osusbinfo{};
    // Wire value 3 has no row above; GetInfo still succeeds and only logs the value.
    osusbinfo.osusbfind.eosusbwire = static_cast<EOSUSBWIRE>(3);
    OsUsbFind osusbfind{};
    EXPECT_EQ(posusbimpl->GetInfo(&osusbfind, &osusbinfo), OS_STS_SUCCESS);
    EXPECT_TRUE(OsTestLogContains("unrecognized eosusbwire...3"));
    // A null record is the one case here that fails.
    EXPECT_EQ(posusbimpl->GetInfo(&osusbfind, nullptr), OS_STS_FAIL);
    EXPECT_TRUE(OsTestLogContains("a_posusbinfo is null..."));
}

// A network session names its wire by its lock-out socket's TLS version.
TEST_F(UsbSessionFindTest, TheSessionsNetworkWireIsNamedByItsLockSocketsTls)
{
    OsTestCert ostestcert;
    // One server certificate is made once and reused by the TLS server of every case.
    OsTestMakeServerCert(nullptr, &ostestcert);
    struct Case {
        int32_t eosusbwire;
        int lMaxVersion;
        const char *szWire;
    };
    for (const Case &c : std::vector<Case>{{OS_USBWIRE_ETHER, TLS1_2_VERSION, "ETHER/TLS1.2"},
                                           {OS_USBWIRE_WIFI, TLS1_2_VERSION, "WIFI/TLS1.2"},
                                           {OS_USBWIRE_STATICIP, TLS1_2_VERSION, "STATICIP/TLS1.2"}}) {
        SCOPED_TRACE(c.szWire);
        OsTestTlsServerConfig ostesttlsserverconfig;
        ostesttlsserverconfig.pcert = &ostestcert;
        // Each server is capped at the case's TLS version, which is what the wire name is expected
        // to show.
        ostesttlsserverconfig.lMaxVersion = c.lMaxVersion;
        OsTestTlsServer ostesttlsserver(ostesttlsserverconfig);
        auto possocket = std::make_unique<COsSocket>();
        // The client connects with TLS required, so the handshake must succeed before the socket
        // is handed to the session.
        ASSERT_EQ(possocket->Connect("127.0.0.1", std::to_string(ostesttlsserver.Port()).c_str(), "test", 0, 0, 2000,
                                   true, false, OS_SOCKETTLS_REQUIRED),
                  OS_STS_SUCCESS);
        COsUsb osusb;
        OsUsbImplPod *p = osusb.GetImpl()->GetPod();
        p->m_osusbinfo.osusbfind.eosusbwire = static_cast<EOSUSBWIRE>(c.eosusbwire);
        // Points the session at its own record so GetWireName(nullptr) names the session's wire.
        p->m_posusbinfo = &p->m_osusbinfo;
        // Before a lock-out socket is set, the session name carries no TLS part.
        EXPECT_STREQ(osusb.GetWireName(nullptr), OsUsbWireBase(c.szWire).c_str()) << "no lock socket";
        // After release the unique_ptr no longer deletes the socket; the raw pointer is kept to
        // disconnect it at the end of the case.
        COsSocket *posocket = possocket.release();
        ASSERT_TRUE(OsUsbNetSocketSet(p, OS_USBPIPE_LOCKOUT, posocket));
        EXPECT_STREQ(osusb.GetWireName(nullptr), c.szWire);
        // Naming a given record ignores the session's socket, so it shows only the base wire.
        EXPECT_STREQ(osusb.GetWireName(&p->m_osusbinfo), OsUsbWireBase(c.szWire).c_str()) << "a record names no TLS";
        posocket->Disconnect(false);
        // Disconnects and clears the lock-out pipe before the session and server of this case go
        // out of scope.
        OsUsbNetSocketClear(p, OS_USBPIPE_LOCKOUT);
    }
}

// The host may be told of a device before the service lists it.
TEST_F(UsbSessionFindTest, InTheWiaHostTheFirstFoundDeviceOfAServiceListIsAskedForAgainForAMinute)
{
    // Loads a copy of the test dependency library from the temp folder with RTLD_NOW, so all its
    // symbols resolve before the probe runs.
    std::filesystem::copy_file(ZVS_TESTDEP, PathOf("wiaentry.so"));
    void *pvWia = dlopen(PathOf("wiaentry.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(pvWia, nullptr) << dlerror();
    // Switches are reset before and after so cached values do not cross into this test or out of
    // it.
    OsCfgSwitchesReset();
    for (int32_t lService : {0, 1}) {
        SCOPED_TRACE(lService);
        s_lFindTestService = lService;
        s_lFindTestWaits = 0;
        // Counts earlier lines first, since the log is shared across both passes and earlier
        // tests.
        size_t sizetLines = OsTestLogCount("usbpnp>>> GetFirst didn't find a device...");
        // A probe with no devices, so GetFirst finds nothing on every try.
        COsUsbProbe osusbprobe(nullptr, nullptr, true);
        EXPECT_EQ(osusbprobe.GetFirst(), nullptr);
        // In service mode the probe retries 600 times, each retry one counted wait and one log
        // line; without the service it gives up at once.
        int32_t lWaits = lService == 1 ? 600 : 0;
        EXPECT_EQ(s_lFindTestWaits.load(), lWaits);
        EXPECT_EQ(OsTestLogCount("usbpnp>>> GetFirst didn't find a device..."), sizetLines + lWaits);
    }
    dlclose(pvWia);
    OsCfgSwitchesReset();
}

// A numbered name stays while another thread formats its own.
TEST_F(UsbSessionFindTest, NumberedWireNamesArePerThread)
{
    COsUsb osusb;
    OsUsbInfo osusbinfo{};
    osusbinfo.osusbfind.eosusbwire = OS_USBWIRE_1394;
    // The returned pointer is kept, not copied, so the check below shows whether another thread's
    // call overwrote it.
    const char *pszName = osusb.GetWireName(&osusbinfo);
    std::thread thread([&osusb] {
        OsUsbInfo osusbinfoOther{};
        // Wire 32 is unknown too, so this thread formats its own numbered name 100 times.
        osusbinfoOther.osusbfind.eosusbwire = static_cast<EOSUSBWIRE>(32);
        for (int i = 0; i < 100; ++i) {
            EXPECT_STREQ(osusb.GetWireName(&osusbinfoOther), "UNKNOWN(32)");
        }
    });
    // Joined before the check so every write of the other thread has happened.
    thread.join();
    EXPECT_STREQ(pszName, "UNKNOWN(8)");
}

TEST_F(UsbSessionFindTest, DeviceInfoIsTheSessionsDeviceAsAListAtTheLeftMargin)
{
    COsUsb osusb;
    COsUsbImpl *posusbimpl = osusb.GetImpl();
    OsUsbImplPod *p = posusbimpl->GetPod();
    size_t sizetOut = 0;
    // With no buffer it succeeds and reports 8192 as the size needed.
    EXPECT_EQ(posusbimpl->GetDeviceInfo(nullptr, 0, &sizetOut), OS_STS_SUCCESS);
    EXPECT_EQ(sizetOut, 8192u);
    OsUsbFind &f = p->m_osusbinfo.osusbfind;
    f.eosusbwire = OS_USBWIRE_USB;
    OsUsbFieldSet(f.szGroup, "models");
    OsUsbFieldSet(f.szDeviceType, "adf");
    OsUsbFieldSet(f.szModelName, "A");
    // The angle brackets test escaping inside CDATA.
    OsUsbFieldSet(f.szSerialNumber, "SN<1>");
    OsUsbFieldSet(f.szDevicefilename, "\\\\.\\Usbscan1005");
    f.lVid = 0x4b8;
    f.lPid = 0x142;
    // Makes the record the session's device so GetDeviceInfo has something to print.
    p->m_posusbinfo = &p->m_osusbinfo;
    char szText[8192];
    ASSERT_EQ(posusbimpl->GetDeviceInfo(szText, sizeof(szText), &sizetOut), OS_STS_SUCCESS);
    // Tags start at the left margin, one tab per nesting level, lines end in CRLF, vid and pid
    // print without zero padding, and unset text fields come out as empty CDATA.
    const std::string szExpected = "<devicelist>\r\n"
                                   "<device>\r\n"
                                   "\t<group>models</group>\r\n"
                                   "\t<devicetype>adf</devicetype>\r\n"
                                   "\t<model><![CDATA[A]]></model>\r\n"
                                   "\t<devicefriendlyname><![CDATA[]]></devicefriendlyname>\r\n"
                                   "\t<folder><![CDATA[]]></folder>\r\n"
                                   "\t<zqscannerservice>true</zqscannerservice>\r\n"
                                   "\t<usb>\r\n"
                                   "\t\t<vid>0x4b8</vid>\r\n"
                                   "\t\t<pid>0x142</pid>\r\n"
                                   "\t\t<mfg><![CDATA[]]></mfg>\r\n"
                                   "\t\t<mdl><![CDATA[]]></mdl>\r\n"
                                   "\t\t<serialnumber><![CDATA[SN&lt;1&gt;]]></serialnumber>\r\n"
                                   "\t\t<devicefilename><![CDATA[\\\\.\\Usbscan1005]]></devicefilename>\r\n"
                                   "\t\t<speed><![CDATA[0x0]]></speed>\r\n"
                                   "\t</usb>\r\n"
                                   "</device>\r\n"
                                   "</devicelist>";
    EXPECT_EQ(std::string(szText), szExpected);
    // The reported size counts the closing nul, one more than the text.
    EXPECT_EQ(sizetOut, szExpected.size() + 1);
    // Output is built from a copy, so the session's record keeps blPresent at 0.
    EXPECT_EQ(f.blPresent, 0) << "the copy is marked, not the record";
    // A 64-byte buffer is too small; it fails with NOMEMORY and leaves an empty string, not a
    // cut-off list.
    EXPECT_EQ(posusbimpl->GetDeviceInfo(szText, 64, &sizetOut), OS_STS_NOMEMORY);
    EXPECT_STREQ(szText, "");
}

TEST_F(UsbSessionFindTest, SerialNumbersComeUnescapedAndWholeOrNotAtAll)
{
    // Creates the common folder the config points at, which the pnp lists may need on disk.
    std::filesystem::create_directories(PathOf("common"));
    std::vector<std::unique_ptr<COsUsbPnpList>> vposusbpnplist;
    int lFile = 0;
    // Each list object gets its own device file, Usbscan1 to Usbscan3; the third serial is
    // XML-escaped in its record.
    for (const char *szSerial : {"A1", "B~2", "C&amp;3"}) {
        std::string szRecord = "<device><model>M</model><devicefilename>\\\\.\\Usbscan" +
                               std::to_string(++lFile) + "</devicefilename><serialnumber>" + szSerial +
                               "</serialnumber><usb>true</usb></device>";
        vposusbpnplist.push_back(std::make_unique<COsUsbPnpList>(nullptr, szRecord.c_str(), nullptr));
    }
    COsUsb osusb;
    char szSerials[64];
    ASSERT_EQ(osusb.PnpGetSerialNumbers(szSerials, sizeof(szSerials)), OS_STS_SUCCESS);
    // Serials come unescaped ("C&amp;3" becomes "C&3"), each ends in a nul, and an empty one
    // closes the list: 3 + 4 + 4 + 1 bytes, the thirteenth being the array's nul.
    EXPECT_EQ(std::string(szSerials, 13), std::string("A1\0B~2\0C&3\0\0", 13));
    // Fills the buffer with 'x' so the check can see exactly which bytes the short call wrote.
    memset(szSerials, 'x', sizeof(szSerials));
    // With 8 bytes, A1 (3) and B~2 (4) fit with the closing nul (1); C&3 would need 4 more, so it
    // is left out whole and the call returns NOMEMORY.
    EXPECT_EQ(osusb.PnpGetSerialNumbers(szSerials, 8), OS_STS_NOMEMORY);
    EXPECT_EQ(std::string(szSerials, 8), std::string("A1\0B~2\0\0", 8));
    EXPECT_TRUE(OsTestLogContains("usbpnp>>> the serial numbers do not fit...8"));
    // PnpAdd succeeds because the list already exists.
    EXPECT_EQ(osusb.PnpAdd("<device><group>models</group></device>"), OS_STS_SUCCESS) << "the list exists now";
}

// The session's record is its own: a re-probe on another thread rewrites
// the probe's table, never the session's device.
TEST_F(UsbSessionFindTest, TheSessionsRecordStaysWhileAnotherThreadProbesAgain)
{
    s_lFindTestService = 1;
    WriteList(FindTestListed("A", "0142", "SNA") + FindTestListed("B", "0143", "SNB"));
    COsUsb osusb;
    ASSERT_EQ(osusb.Init(1, m_szModels.c_str(), nullptr, nullptr), OS_STS_SUCCESS);
    OsUsbFind osusbfind{};
    ASSERT_EQ(osusb.FindFirst(&osusbfind, "models"), OS_STS_SUCCESS);
    OsUsbImplPod *p = osusb.GetImpl()->GetPod();
    // Byte copy of the session record as first found, to compare against while the probe runs on
    // another thread.
    const OsUsbInfo osusbinfoFound = p->m_osusbinfo;
    // The new list holds only B with a new serial, so each re-probe changes the probe's table.
    WriteList(FindTestListed("B", "0143", "SNB2"));
    std::atomic<bool> blStop{false};
    std::thread thread([p, &blStop] {
        // Stops after 50 probes or when the main thread sets blStop, whichever comes first.
        for (int i = 0; i < 50 && !blStop.load(); ++i) {
            p->m_posusbprobe->Probe();
        }
    });
    for (int i = 0; i < 50; ++i) {
        OsUsbFind osusbfindNext{};
        // Its status is not checked, since the probe's table changes between calls; only the
        // session record's bytes are.
        osusb.FindNext(&osusbfindNext, nullptr);
        EXPECT_EQ(memcmp(&p->m_osusbinfo, &osusbinfoFound, sizeof(OsUsbInfo)), 0);
    }
    blStop = true;
    thread.join();
    // After the thread ends the session still points at its own record, still SNA.
    EXPECT_EQ(p->m_posusbinfo, &p->m_osusbinfo);
    EXPECT_STREQ(p->m_osusbinfo.osusbfind.szSerialNumber, "SNA");
    // A copy of the record shares its handles; only the session closes them.
    OsUsbInfo osusbinfoCopy = p->m_osusbinfo;
    // A plain copy duplicates the cancel handle values bit for bit.
    EXPECT_EQ(memcmp(osusbinfoCopy.ahCancel, p->m_osusbinfo.ahCancel, sizeof(osusbinfoCopy.ahCancel)), 0);
}
