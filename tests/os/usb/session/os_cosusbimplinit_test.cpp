/*
 * Checks how a USB session is built and initialised: the open-state and wire-mask checks in Init,
 * which timeouts Init sets and when, which device list, options and library a session keeps, how a
 * simulation hook is taken from a loaded library, what construction reads from the program path,
 * configuration and environment, and how it releases what it built after a failed allocation or a
 * monitor teardown. The fixture replaces the scanner-service query, the module-file-name lookup,
 * the allocation-failure check and the wait with the functions below. TearDown puts each one back,
 * so later tests see the normal behaviour. Tests read the session's state through
 * GetImpl()->GetPod().
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "modulefile.h"
#include "os_coscfg.h"
#include "os_coscfginfo.h"
#include "os_cosfile.h"
#include "os_cosfilelib.h"
#include "os_cosresource.h"
#include "os_cosxmltask.h"
#include "usb/devicelist/os_cosusbprobe.h"
#include "usb/session/os_cosusb.h"
#include "usb/session/os_cosusbimpl.h"
#include "usb/session/os_cosusbnew.h"
#include "usb/session/os_cosusbpolicy.h"
#include "usb/session/os_cosusbwait.h"
#include "os_testenv.h"
#include "os_testmonitorport.h"

namespace {

// Path the module-file-name hook reports as the running program. SetUp resets it to an ordinary
// client path, and the construction tests change it before they build a session.
std::string s_szInitTestProgram;
// Class name for which the allocation-failure hook answers true. It is empty by default, so no
// allocation is made to fail.
std::string s_szInitTestFail;

// Installed as the scanner-service query; it reports 0 whatever flag it is given.
int32_t InitTestNoService(bool)
{
    return 0;
}

// Writes the chosen program path into the caller's buffer. snprintf cuts the text at a_sizetPath
// and keeps the buffer terminated.
EOSSTS InitTestModuleFileName(void *, char *a_szPath, size_t a_sizetPath)
{
    snprintf(a_szPath, a_sizetPath, "%s", s_szInitTestProgram.c_str());
    return OS_STS_SUCCESS;
}

// Answers whether the allocation of a_szClass should fail; true only for the one class named in
// s_szInitTestFail.
bool InitTestFail(const char *a_szClass)
{
    return s_szInitTestFail == a_szClass;
}

// Wait hook that returns true at once, so session code that waits never sleeps during these tests.
bool InitTestWait(int32_t, OsPlatHandle *, COsThread *)
{
    return true;
}

// Device list with one model, A, and a USB id; used as the first list given to Init.
const char kInitTestModels[] =
    "<devicelist><device><group>models</group><devicetype>adf</devicetype><model>A</model>"
    "<usb><vid>04b8</vid><pid>0142</pid></usb></device></devicelist>";
// A second list naming only model Z, so a session that enumerated it would show that it had been
// used.
const char kInitTestOtherModels[] =
    "<devicelist><device><group>models</group><devicetype>adf</devicetype><model>Z</model>"
    "<usb><vid>04b8</vid><pid>0999</pid></usb></device></devicelist>";

class UsbInitTest : public OsTestStartedEnv {
protected:
    // Both common directories point into the test's own directory, where construction writes files
    // such as pnp.list. The hooks are installed before any session exists.
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(OsTestStartedEnv::SetUp());
        SetCfg(OS_CFGTAG_ROOTCOMMONDIRECTORY, PathOf("common"));
        SetCfg(OS_CFGTAG_ROOTCOMMONDIRECTORYSHARED, PathOf("common"));
        s_szInitTestProgram = "/usr/bin/client";
        s_szInitTestFail.clear();
        g_pfnOsUsbUseScannerService.store(InitTestNoService);
        g_pfnOsUsbProbeModuleFileName.store(InitTestModuleFileName);
        g_pfnOsUsbNewFail.store(InitTestFail);
        OsUsbSetWait(InitTestWait);
    }
    void TearDown() override
    {
        // Hooks are restored in reverse order; the module-file-name lookup goes back to the
        // platform function rather than to null.
        OsUsbSetWait(nullptr);
        g_pfnOsUsbNewFail.store(nullptr);
        g_pfnOsUsbProbeModuleFileName.store(OsPlatModuleFileName);
        g_pfnOsUsbUseScannerService.store(nullptr);
        unsetenv("ZVS_DEBUGUSB");
        OsTestStartedEnv::TearDown();
    }

    // Copies each atomic timeout into a plain vector so a whole set can be compared with
    // EXPECT_EQ.
    static std::vector<int32_t> Timeouts(const OsUsbImplPod *a_posusbimplpod)
    {
        std::vector<int32_t> vlTimeout;
        for (const auto &lTimeout : a_posusbimplpod->m_alTimeout) {
            vlTimeout.push_back(lTimeout.load());
        }
        return vlTimeout;
    }

    // A configuration resource holding the text, kept in a copy of a
    // small library.
    std::unique_ptr<COsResource> Resource(const std::string &a_szConfig)
    {
        // The library is copied first, so the resource is written into a file this test owns and
        // the shared test library stays unchanged.
        std::string szModule = PathOf("config.so");
        std::filesystem::copy_file(std::string(ZVS_TESTLIB_DIR) + "/testlib.so", szModule,
                                   std::filesystem::copy_options::overwrite_existing);
        auto posresource = std::make_unique<COsResource>();
        EXPECT_EQ(posresource->ReadWrite(szModule.c_str(), "DEVICECONFIG", OS_RESOURCE_TYPE_RCDATA,
                                         static_cast<uint32_t>(a_szConfig.size()),
                                         const_cast<char *>(a_szConfig.data()), 0, nullptr),
                  OS_STS_SUCCESS);
        // Opens the resource just written; session constructors are handed this open object.
        EXPECT_EQ(posresource->Open(szModule.c_str(), "DEVICECONFIG", OS_RESOURCE_TYPE_RCDATA), OS_STS_SUCCESS);
        return posresource;
    }
};

} // namespace

TEST_F(UsbInitTest, TheWireMaskIsCheckedAfterTheOpenStateAndOnlyItsRange)
{
    COsUsb osusb;
    OsUsbImplPod *p = osusb.GetImpl()->GetPod();
    // Masks 0, 18 and -1 are refused, and the log names each one; 18 lies outside the accepted
    // range, while 17 lies inside it.
    for (int32_t lMask : {0, 18, -1}) {
        EXPECT_EQ(osusb.Init(lMask, nullptr, nullptr, nullptr), OS_STS_FAIL);
        EXPECT_TRUE(OsTestLogContains("usb>>> please specify one or more valid wires..." + std::to_string(lMask)));
    }
    // Each accepted mask is stored as given, so after this loop m_lWireMask is 17.
    for (int32_t lMask : {1, 3, 9, 17}) {
        EXPECT_EQ(osusb.Init(lMask, nullptr, nullptr, nullptr), OS_STS_SUCCESS) << lMask;
        EXPECT_EQ(p->m_lWireMask, lMask);
    }
    // With the session marked open, Init fails on that before it looks at the mask. Mask 0 adds no
    // second "valid wires...0" line, so the count stays at the one from the first loop.
    p->m_lIsOpen.store(1);
    EXPECT_EQ(osusb.Init(0, kInitTestModels, nullptr, nullptr), OS_STS_FAIL);
    EXPECT_TRUE(OsTestLogContains("usb>>> device is already open..."));
    EXPECT_EQ(OsTestLogCount("please specify one or more valid wires...0"), 1u) << "the open state comes first";
    // The refused call stored neither the device list nor the mask.
    EXPECT_EQ(p->m_pszDeviceList, nullptr);
    EXPECT_EQ(p->m_lWireMask, 17);
    // Marked closed again before the session is destroyed.
    p->m_lIsOpen.store(0);
}

TEST_F(UsbInitTest, TimeOutsAreSetUntilTheSessionHasADeviceAndAProbelessSessionGetsItsOwnRecord)
{
    COsUsb osusb;
    OsUsbImplPod *p = osusb.GetImpl()->GetPod();
    EXPECT_EQ(p->m_lIsOpen.load(), 0);
    EXPECT_EQ(p->m_posusbinfo, nullptr);
    // A new session has all 14 timeouts at 0 and no device record.
    EXPECT_EQ(Timeouts(p), std::vector<int32_t>(14, 0));
    // Init sets the first 13 timeouts to 120000 ms and leaves the last one at 0.
    std::vector<int32_t> vlSet(13, 120000);
    vlSet.push_back(0);
    ASSERT_EQ(osusb.Init(1, nullptr, nullptr, nullptr), OS_STS_SUCCESS);
    EXPECT_EQ(Timeouts(p), vlSet);
    // The next Init resets a changed timeout, since a session with a probe still has no device
    // record.
    p->m_alTimeout[3].store(5);
    ASSERT_EQ(osusb.Init(1, nullptr, nullptr, nullptr), OS_STS_SUCCESS);
    EXPECT_EQ(Timeouts(p), vlSet) << "a session with a probe has no device before it finds one";

    // A monitor port is installed so that the mode-1 session below can be built; that session
    // makes no probe.
    OsTestMonitorPort ostestmonitorport;
    COsUsb osusbMonitor(nullptr, nullptr, nullptr, nullptr, false, 1);
    OsUsbImplPod *pMonitor = osusbMonitor.GetImpl()->GetPod();
    ASSERT_EQ(pMonitor->m_posusbprobe, nullptr);
    ASSERT_EQ(osusbMonitor.Init(1, nullptr, nullptr, nullptr), OS_STS_SUCCESS);
    // Without a probe, Init points the session at its own m_osusbinfo record.
    EXPECT_EQ(pMonitor->m_posusbinfo, &pMonitor->m_osusbinfo);
    // Once that record is set, a later Init leaves changed timeouts alone, even with another mask.
    pMonitor->m_alTimeout[3].store(5);
    ASSERT_EQ(osusbMonitor.Init(2, nullptr, nullptr, nullptr), OS_STS_SUCCESS);
    EXPECT_EQ(pMonitor->m_alTimeout[3].load(), 5) << "kept once the session has its record";
}

TEST_F(UsbInitTest, OnlyTheFirstDeviceListOptionsAndLibraryAreKept)
{
    COsUsb osusb;
    OsUsbImplPod *p = osusb.GetImpl()->GetPod();
    COsFile osfileA;
    COsFile osfileB;
    ASSERT_EQ(osusb.Init(1, kInitTestModels, "<options>a</options>", &osfileA), OS_STS_SUCCESS);
    // The second Init succeeds but keeps the first list, options and library.
    ASSERT_EQ(osusb.Init(1, kInitTestOtherModels, "<options>b</options>", &osfileB), OS_STS_SUCCESS);
    EXPECT_STREQ(p->m_pszDeviceList, kInitTestModels);
    EXPECT_STREQ(p->m_pszOptions, "<options>a</options>");
    EXPECT_EQ(p->m_posfileLibrary, &osfileA);
    std::vector<std::string> vszModel;
    OsUsbFind osusbfind{};
    // Enumerating the models yields only A from the kept list, never Z.
    for (EOSSTS eossts = osusb.GetFirst(&osusbfind); eossts == OS_STS_SUCCESS; eossts = osusb.GetNext(&osusbfind)) {
        vszModel.push_back(osusbfind.szModelName);
    }
    EXPECT_EQ(vszModel, std::vector<std::string>{"A"});
}

TEST_F(UsbInitTest, ASimulatedProbeTakesItsHookOnlyFromALoadedLibraryThatHasIt)
{
    // Simulation is switched on by the options of the first Init; the later Init calls pass only a
    // file object.
    const char *szOptions = "<options><simulation>true</simulation></options>";
    {
        COsUsb osusb;
        ASSERT_EQ(osusb.Init(1, kInitTestModels, szOptions, nullptr), OS_STS_SUCCESS);
        COsFile osfile;
        // A file object with nothing loaded is refused.
        EXPECT_EQ(osusb.Init(1, nullptr, nullptr, &osfile), OS_STS_FAIL);
        EXPECT_TRUE(OsTestLogContains("usb>>> osfile provided, but no library loaded..."));
        ASSERT_EQ(osfile.SharedLibraryLoad((std::string(ZVS_TESTLIB_DIR) + "/testlib.so").c_str(),
                                           OS_FILEOPEN_CREATEALWAYS, nullptr, 0),
                  OS_STS_SUCCESS);
        EXPECT_TRUE(osfile.SharedLibraryIsLoaded());
        // The test library loads and exports a known function but no SimulationCallback. Init
        // therefore fails, and no I/O hook is set in any row.
        EXPECT_NE(osfile.SharedLibraryGetProc("TestLib_Answer", OS_FILE_LIBRARY_OWN, OS_FILE_PROC_NAME), nullptr);
        EXPECT_EQ(osusb.Init(1, nullptr, nullptr, &osfile), OS_STS_FAIL);
        EXPECT_TRUE(OsTestLogContains("usb>>> SimulationCallback not found..."));
        for (const auto &aosusbcallbackfn : osusb.GetImpl()->GetPod()->m_apfnCallback) {
            for (const OsUsbCallbackFn &osusbcallbackfn : aosusbcallbackfn) {
                EXPECT_EQ(osusbcallbackfn.pfnHook, nullptr);
            }
        }
        // The test library is freed and replaced by the simulation library, which has the
        // callback.
        osfile.SharedLibraryFree();
        EXPECT_FALSE(osfile.SharedLibraryIsLoaded());
        ASSERT_EQ(osfile.SharedLibraryLoad(ZVS_SIMUSB, OS_FILEOPEN_CREATEALWAYS, nullptr, 0), OS_STS_SUCCESS);
        EXPECT_EQ(osusb.Init(1, nullptr, nullptr, &osfile), OS_STS_SUCCESS);
        void *pvHook = osfile.SharedLibraryGetProc("SimulationCallback", OS_FILE_LIBRARY_OWN, OS_FILE_PROC_NAME);
        ASSERT_NE(pvHook, nullptr);
        const OsUsbImplPod *p = osusb.GetImpl()->GetPod();
        // Rows 1 to 12 of the I/O hook column get the library's SimulationCallback; row 0 and any
        // later rows stay null.
        for (size_t i = 0; i < OS_USBCALLBACK_ROWS; ++i) {
            bool blHooked = i >= 1 && i <= 12;
            EXPECT_EQ(reinterpret_cast<void *>(p->m_apfnCallback[i][OS_USBCALLBACK_IOHOOK].pfnHook),
                      blHooked ? pvHook : nullptr)
                << i;
        }
    }
    // The file object frees what it still holds.
    COsFile osfile;
    // A new file object can load the test library again after the session and its file object are
    // gone.
    EXPECT_EQ(osfile.SharedLibraryLoad((std::string(ZVS_TESTLIB_DIR) + "/testlib.so").c_str(),
                                       OS_FILEOPEN_CREATEALWAYS, nullptr, 0),
              OS_STS_SUCCESS);
}

TEST_F(UsbInitTest, ConstructionReadsTheServiceProgramTheLockIntervalAndTheDebugSwitch)
{
    // Each case gives a program path, a lock-interval setting and a debug variable, with the three
    // values construction should derive from them.
    struct Case {
        const char *szProgram;
        const char *szInterval;
        const char *szDebug;
        uint8_t blInService;
        int32_t lInterval;
        uint8_t blDebugUsb;
    };
    // The service flag is set for the service program's base name in either letter case, bare or
    // with .exe, but not with an extra letter or .so. The interval reads like a base-0 C integer:
    // 0x20 gives 32, 010 gives 8, 250 stays 250 and empty text gives 0. The debug switch is on for
    // 1x and 1 and off for 0 and for empty text.
    for (const Case &c : std::vector<Case>{{"/opt/zqscannerservice/ZQScannerService.exe", "0x20", "1x", 1, 32, 1},
                                           {"/usr/bin/zqscannerservice", "010", "0", 1, 8, 0},
                                           {"/usr/bin/zqscannerservicex", "250", "", 0, 250, 0},
                                           {"/usr/bin/zqscannerservice.so", "", "1", 0, 0, 1}}) {
        SCOPED_TRACE(c.szProgram);
        s_szInitTestProgram = c.szProgram;
        SetCfg(OS_CFGTAG_FORCEDEVICELOCKINTERVAL, c.szInterval);
        setenv("ZVS_DEBUGUSB", c.szDebug, 1);
        COsUsb osusb;
        const OsUsbImplPod *p = osusb.GetImpl()->GetPod();
        EXPECT_EQ(p->m_blInService, c.blInService);
        EXPECT_EQ(p->m_lDeviceLockInterval, c.lInterval);
        EXPECT_EQ(p->m_blDebugUsb, c.blDebugUsb);
        // The network version is 1 in every case.
        EXPECT_EQ(p->m_u16NetVersion, 1);
    }
}

TEST_F(UsbInitTest, TheLockRequestsCarryTheUserAndThePcIdentity)
{
    COsUsb osusb;
    const OsUsbImplPod *p = osusb.GetImpl()->GetPod();
    // The pc identity is a 36-character string while the common directory is set.
    ASSERT_EQ(strlen(p->m_szPcid), 36u);
    std::string szUser = COsCfg::InfoGetString(OS_CFGINFO_OS_USERNAME, 0, false);
    std::string szInquiry = p->m_posxmltaskLockInquiry->GetBuffer();
    std::string szLock = p->m_posxmltaskLock->GetBuffer();
    // Both requests are resource-lock XML holding the user name inside CDATA and the pc identity.
    for (const std::string *psz : {&szInquiry, &szLock}) {
        EXPECT_NE(psz->find("<resourcelock>"), std::string::npos) << *psz;
        EXPECT_NE(psz->find("<userid><![CDATA[" + szUser + "]]></userid>"), std::string::npos) << *psz;
        EXPECT_NE(psz->find(std::string("<pcid>") + p->m_szPcid + "</pcid>"), std::string::npos) << *psz;
    }
    // Only the inquiry asks for inquiry data, and the work task starts empty.
    EXPECT_NE(szInquiry.find("<getinquiry>true</getinquiry>"), std::string::npos);
    EXPECT_EQ(szLock.find("getinquiry"), std::string::npos);
    EXPECT_EQ(p->m_posxmltaskWork->GetLength(), 0u);

    // With no common directory, the session has an empty identity and sends an empty pcid element.
    SetCfg(OS_CFGTAG_ROOTCOMMONDIRECTORY, "");
    COsUsb osusbNoPcid;
    const OsUsbImplPod *pNoPcid = osusbNoPcid.GetImpl()->GetPod();
    EXPECT_STREQ(pNoPcid->m_szPcid, "");
    EXPECT_NE(std::string(pNoPcid->m_posxmltaskLock->GetBuffer()).find("<pcid></pcid>"), std::string::npos);
}

// Whatever the constructor built before the failure is released (the
// sanitizer build checks for leaks).
TEST_F(UsbInitTest, APartThatCannotBeMadeEndsTheConstructionEarlyOrFailsItWithoutLeaks)
{
    struct Case {
        const char *szClass;
        bool blImpl;
        const char *szLine;
    };
    // A failed COsXmlTask allocation stops construction but leaves the implementation object. A
    // failed COsFile or COsUsbProbe allocation leaves none. Each case must add at least one new
    // copy of its log line.
    for (const Case &c : std::vector<Case>{{"COsXmlTask", true, "OsMemNew failed..."},
                                           {"COsFile", false, "ResourceLock: device lock OsMemNew failed..."},
                                           {"COsUsbProbe", false, "OsMemNew failed..."}}) {
        SCOPED_TRACE(c.szClass);
        s_szInitTestFail = c.szClass;
        // Taking the count first means a line logged by an earlier case does not count for this
        // one.
        size_t sizetLines = OsTestLogCount(c.szLine);
        COsUsb osusb;
        EXPECT_EQ(osusb.GetImpl() != nullptr, c.blImpl);
        EXPECT_GT(OsTestLogCount(c.szLine), sizetLines);
    }
    // After the early stop there is no probe and no lock inquiry, and FindFirst refuses the
    // uninitialised session.
    s_szInitTestFail = "COsXmlTask";
    COsUsb osusb;
    const OsUsbImplPod *p = osusb.GetImpl()->GetPod();
    EXPECT_EQ(p->m_posusbprobe, nullptr) << "an early stop makes no probe";
    EXPECT_EQ(p->m_posxmltaskLockInquiry, nullptr);
    OsUsbFind osusbfind{};
    EXPECT_EQ(osusb.FindFirst(&osusbfind, nullptr), OS_STS_FAIL);
    EXPECT_TRUE(OsTestLogContains("usbpnp>>> Not initialized..."));
}

TEST_F(UsbInitTest, AMonitoringSessionStopsItsMonitorInEitherTeardownAndDropsTheWatchOnlyWithTheFlag)
{
    OsTestMonitorPort ostestmonitorport;
    // Mode 3 makes a monitoring session; the test monitor port records its create, stop and delete
    // calls.
    COsUsb osusb(nullptr, nullptr, nullptr, nullptr, false, 3);
    COsUsbImpl *posusbimpl = osusb.GetImpl();
    const OsUsbImplPod *p = posusbimpl->GetPod();
    ASSERT_NE(p->m_posfileMonitor, nullptr);
    // An unknown device name gives FILENOTFOUND, and the query leaves the session with a pnp list.
    EXPECT_EQ(osusb.IsResourceAvailable("\\\\.\\Usbscan1"), OS_STS_FILENOTFOUND);
    ASSERT_NE(p->m_posusbpnplist, nullptr);
    // Teardown(false) stops and deletes the monitor and drops the pnp list, but it keeps the watch
    // file.
    posusbimpl->Teardown(false);
    EXPECT_EQ(p->m_posusbpnplist, nullptr);
    EXPECT_EQ(p->m_posmonitor, nullptr);
    EXPECT_NE(p->m_posfileMonitor, nullptr) << "a reopen keeps the watch";
    EXPECT_EQ(ostestmonitorport.Calls(), (std::vector<std::string>{"create 3 (null) (null) 1 0", "stop", "delete"}));
    // Teardown(true) also drops the watch file, and no monitor made through the port is left
    // alive.
    posusbimpl->Teardown(true);
    EXPECT_EQ(p->m_posfileMonitor, nullptr);
    EXPECT_EQ(ostestmonitorport.Alive(), 0);
}

TEST_F(UsbInitTest, AMonitorModeWithoutAMonitorEndsTheConstructionEarly)
{
    // A program whose services installed no monitor.
    OsUsbMonitorPortSet(nullptr);
    // Mode 4 without a monitor still yields an implementation, but construction stops before
    // making a probe and logs the reason.
    COsUsb osusb(nullptr, nullptr, nullptr, nullptr, false, 4);
    ASSERT_NE(osusb.GetImpl(), nullptr);
    EXPECT_EQ(osusb.GetImpl()->GetPod()->m_posusbprobe, nullptr);
    EXPECT_TRUE(OsTestLogContains("usb>>> no device monitor in this program..."));

    OsTestMonitorPort ostestmonitorport;
    // With a monitor and the fifth argument true, mode 4 makes a probe and a lock file, makes no
    // ping file, and sets m_blSkipClose.
    COsUsb osusbMode4(nullptr, nullptr, nullptr, nullptr, true, 4);
    const OsUsbImplPod *p = osusbMode4.GetImpl()->GetPod();
    EXPECT_NE(p->m_posusbprobe, nullptr) << "mode 4 finds devices";
    EXPECT_NE(p->m_posfileLock, nullptr);
    EXPECT_EQ(p->m_posfilePing, nullptr);
    EXPECT_EQ(p->m_blSkipClose, 1);
}

// A host hands over one device; its record comes from its own "<device>"
// block only.
TEST_F(UsbInitTest, AHandedOverDeviceIsRegisteredFromItsOwnBlockOnly)
{
    std::string szConfig =
        "<devicelist><device><group>models</group><devicefriendlyname>Scan A</devicefriendlyname>"
        "<devicetype>adf</devicetype><model>A</model><mfg>M &amp; Co</mfg></device>"
        "<device><group>models</group><devicefriendlyname>Scan B</devicefriendlyname><devicetype>adf</devicetype>"
        "<model>B</model><folder>bfolder</folder><usb><vid>0b0b</vid><pid>0b0c</pid></usb></device></devicelist>";
    std::unique_ptr<COsResource> posresource = Resource(szConfig);
    // The session is handed a device path, the friendly name Scan A and the serial SN1.
    COsUsb osusb(posresource.get(), "\\\\.\\Usbscan1005", "Scan A", "SN1");
    ASSERT_NE(osusb.GetImpl(), nullptr);
    ASSERT_NE(osusb.GetImpl()->GetPod()->m_posusbpnplist, nullptr);
    // The list in the common directory is cut from its first device element up to its first NUL
    // byte before it is searched.
    std::string szList = OsTestReadFile(PathOf("common/pnp.list"));
    szList = szList.substr(szList.find("<device>"));
    szList = szList.substr(0, szList.find('\0'));
    // The record holds A's model, the given serial, and A's manufacturer kept escaped inside
    // CDATA.
    EXPECT_NE(szList.find("<model><![CDATA[A]]></model>"), std::string::npos) << szList;
    EXPECT_NE(szList.find("<serialnumber><![CDATA[SN1]]></serialnumber>"), std::string::npos) << szList;
    EXPECT_NE(szList.find("<mfg><![CDATA[M &amp; Co]]></mfg>"), std::string::npos) << szList;
    // A's block has no USB id and no folder, so the record shows vid 0x0 and an empty folder
    // rather than B's values.
    EXPECT_NE(szList.find("<vid>0x0</vid>"), std::string::npos) << "not another model's vid: " << szList;
    EXPECT_NE(szList.find("<folder><![CDATA[]]></folder>"), std::string::npos) << "nor its folder: " << szList;
    // Another session reads the list as it stands.
    COsUsb osusbReader;
    char szSerials[64];
    EXPECT_EQ(osusbReader.PnpGetSerialNumbers(szSerials, sizeof(szSerials)), OS_STS_SUCCESS);
    EXPECT_EQ(std::string(szSerials, 5), std::string("SN1\0\0", 5));
}

TEST_F(UsbInitTest, AHandedOverDeviceWithoutAModelOrAnExactNameIsNotRegistered)
{
    std::string szConfig =
        "<devicelist><device><group>models</group><devicefriendlyname>Scan A</devicefriendlyname>"
        "<devicetype>adf</devicetype></device><device><group>models</group>"
        "<devicefriendlyname>Scan B</devicefriendlyname><devicetype>adf</devicetype><model>B</model></device>"
        "</devicelist>";
    std::unique_ptr<COsResource> posresource = Resource(szConfig);
    // Scan A has no model, and "scan b" differs from Scan B in letter case, so neither name gets a
    // record.
    for (const char *szName : {"Scan A", "scan b"}) {
        SCOPED_TRACE(szName);
        COsUsb osusb(posresource.get(), "\\\\.\\Usbscan1005", szName, "SN1");
        ASSERT_NE(osusb.GetImpl(), nullptr);
        // No pnp list is made, the log quotes the name and the whole config, and a later PnpAdd
        // fails.
        EXPECT_EQ(osusb.GetImpl()->GetPod()->m_posusbpnplist, nullptr);
        EXPECT_TRUE(OsTestLogContains(std::string("Bad device config (can't find friendly name)...<") + szName +
                                      "> <" + szConfig + ">"));
        EXPECT_EQ(osusb.PnpAdd("<device></device>"), OS_STS_FAIL);
    }
}
