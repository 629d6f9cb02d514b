/*
 * Tests the COsUsb session front end against the log lines and answers each call must give, with
 * the implementation missing, present without a monitor, or backed by the fake monitor port. The
 * fixture replaces the scanner-service query and the fixed pauses with hooks, so close loops run
 * at once and each pause is counted. UsbTestCalls and ExpectCalls drive a table of calls, checking
 * each call's answer and the log text it adds. Globals shared between the wait hook and a test let
 * one pause clear a close-busy flag. Each test restores the hooks in TearDown, so no hook outlives
 * its test.
 */
#include "usb/session/os_cosusb.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "os_coscfg.h"
#include "os_cosmem.h"
#include "usb/devicelist/os_cosdevicelist.h"
#include "usb/session/os_cosusbimpl.h"
#include "usb/session/os_cosusbnew.h"
#include "usb/session/os_cosusbpolicy.h"
#include "usb/session/os_cosusbwait.h"
#include "os_testenv.h"
#include "os_testmonitorport.h"

namespace {

// Installed as the scanner-service query in SetUp; it answers 0 for any argument.
int32_t UsbTestNoService(bool)
{
    return 0;
}

// Installed as the allocation-failure hook; it answers true only for the class name COsUsbImpl, so
// only the implementation's allocation fails and the session is left with a null GetImpl().
bool UsbTestFailImpl(const char *a_szClass)
{
    return strcmp(a_szClass, "COsUsbImpl") == 0;
}

// Turns a status into its decimal text so the table can compare answers as strings, e.g. "1" or
// "4".
std::string Status(EOSSTS a_eossts)
{
    return std::to_string(a_eossts);
}

// Reports only whether a pointer is null, so expected results hold no addresses.
std::string Pointer(const void *a_pv)
{
    return a_pv == nullptr ? "null" : "set";
}

// Spells a bool as "true" or "false" for comparison with the table's strings.
std::string Flag(bool a_bl)
{
    return a_bl ? "true" : "false";
}

// One call, what it answers and the one line it logs ("" for none).
struct UsbTestCall {
    // Label shown by SCOPED_TRACE so a failing row names its call.
    const char *szName;
    // Makes the call on the session and turns its answer into text; calls with no answer return
    // "".
    std::function<std::string(COsUsb &)> fnCall;
    // Expected text from fnCall.
    std::string szResult;
    // Expected single new log line; empty means the call must log nothing.
    std::string szLine;
};

// Builds the table for a session with no implementation; a_szMissing is the message every guarded
// call logs. With "m_posusbimpl is null...", szPlain becomes "E m_posusbimpl is null..." and szUsb
// "E usb>>> m_posusbimpl is null...". Close and SetSessionEnd are the rows expected to log
// nothing.
std::vector<UsbTestCall> UsbTestCalls(const std::string &a_szMissing)
{
    const std::string szUsb = "E usb>>> " + a_szMissing;
    const std::string szPlain = "E " + a_szMissing;
    // The lambdas capture nothing, so the structures and buffer they pass are function statics,
    // which also stay valid after this function returns.
    static OsUsbFind s_osusbfind;
    static OsUsbOpen s_osusbopen;
    static char s_szBuffer[64];
    static COsDeviceList *s_posdevicelist = nullptr;
    return {
        {"Init", [](COsUsb &u) { return Status(u.Init(1, nullptr, nullptr, nullptr)); }, "1", szPlain},
        {"FindFirst", [](COsUsb &u) { return Status(u.FindFirst(&s_osusbfind, nullptr)); }, "1", szPlain},
        {"FindNext", [](COsUsb &u) { return Status(u.FindNext(&s_osusbfind, nullptr)); }, "1", szPlain},
        {"GetFirst", [](COsUsb &u) { return Status(u.GetFirst(&s_osusbfind)); }, "1", szPlain},
        {"GetNext", [](COsUsb &u) { return Status(u.GetNext(&s_osusbfind)); }, "1", szPlain},
        {"ListFirst", [](COsUsb &u) { return Status(u.ListFirst(&s_osusbfind)); }, "1", szPlain},
        {"ListNext", [](COsUsb &u) { return Status(u.ListNext(&s_osusbfind)); }, "1", szPlain},
        {"GetWireName", [](COsUsb &u) { return std::string(u.GetWireName(nullptr)); }, "???", szPlain},
        {"LoadOsUsbOpen", [](COsUsb &u) { return Status(u.LoadOsUsbOpen("<osusbopen/>", &s_osusbopen)); }, "1",
         szUsb},
        {"Open", [](COsUsb &u) { return Status(u.Open(&s_osusbopen, false)); }, "1", szPlain},
        {"Close", [](COsUsb &u) { return u.Close(false, "test", 1), std::string(); }, "", ""},
        {"Ioctl", [](COsUsb &u) { return Status(u.Ioctl(OS_USBIOCTL_BULKIN, nullptr, 0, nullptr, 0, nullptr, 0)); },
         "1", szPlain},
        {"RegisterCallback",
         [](COsUsb &u) { return Status(u.RegisterCallback(1, 1, static_cast<PFNOSUSBCALLBACK>(nullptr), nullptr)); },
         "1", szPlain},
        {"SetTimeout", [](COsUsb &u) { return std::to_string(u.SetTimeout(1, 5000)); }, "0", szPlain},
        {"RemoteControl",
         [](COsUsb &u) {
             return Status(u.RemoteControl(1, 2, "SN", OS_USBPIPE_BULKIN, OS_USBREMOTECONTROL_PAUSE, 0, nullptr));
         },
         "1", szPlain},
        {"Lock", [](COsUsb &u) { return Status(u.Lock(100)); }, "1", szPlain},
        {"Unlock", [](COsUsb &u) { return Status(u.Unlock()); }, "1", szUsb},
        {"IsDeviceLocked", [](COsUsb &u) { return std::to_string(u.IsDeviceLocked()); }, "0", szPlain},
        {"SetConnection", [](COsUsb &u) { return Status(u.SetConnection(1)); }, "1", szUsb},
        {"SetDisconnectWontUnlock", [](COsUsb &u) { return u.SetDisconnectWontUnlock(true), std::string(); }, "",
         szUsb},
        {"SetSessionEnd", [](COsUsb &u) { return u.SetSessionEnd(), std::string(); }, "", ""},
        {"SetDeviceIsReady", [](COsUsb &u) { return Status(u.SetDeviceIsReady()); }, "1", szPlain},
        {"GetDeviceChange", [](COsUsb &u) { return "<" + std::string(u.GetDeviceChange()) + ">"; }, "<>", szPlain},
        {"DiscoverStaticipModel",
         [](COsUsb &u) {
             // Presets the buffer so the expected "" proves the call wrote an empty string into
             // it, rather than leaving it as it was.
             s_szBuffer[0] = 'x';
             u.DiscoverStaticipModel("host", "1", "2", "3", s_szBuffer, sizeof(s_szBuffer));
             return std::string(s_szBuffer);
         },
         "", szPlain},
        {"PnpAdd", [](COsUsb &u) { return Status(u.PnpAdd("<device></device>")); }, "4", szUsb},
        {"Remove", [](COsUsb &u) { return u.Remove(), std::string(); }, "", szUsb},
        {"IsResourceAvailable", [](COsUsb &u) { return Status(u.IsResourceAvailable("\\\\.\\Usbscan1")); }, "4",
         szUsb},
        {"PnpGetSerialNumbers", [](COsUsb &u) { return Status(u.PnpGetSerialNumbers(s_szBuffer, 64)); }, "1",
         szPlain},
        {"MonitorStart", [](COsUsb &u) { return Status(u.MonitorStart(false)); }, "1", szPlain},
        {"MonitorStop", [](COsUsb &u) { return u.MonitorStop(), std::string(); }, "", szPlain},
        {"MonitorUserChanged", [](COsUsb &u) { return u.MonitorUserChanged("true", "1", "x"), std::string(); }, "",
         szPlain},
        {"MonitorGetSnapshot", [](COsUsb &u) { return Pointer(u.MonitorGetSnapshot(false, false, 1)); }, "null",
         szPlain},
        {"DeviceListDelete", [](COsUsb &u) { return u.DeviceListDelete(&s_posdevicelist), std::string(); }, "",
         szPlain},
        {"FilterSet",
         [](COsUsb &u) { return Status(u.FilterSet("<devicelist/>", "", "true", nullptr, nullptr, nullptr)); }, "1",
         szPlain},
        {"ReadFilterFile", [](COsUsb &u) { return Pointer(u.ReadFilterFile()); }, "null", szPlain},
        {"NicsGet", [](COsUsb &u) { return Pointer(u.NicsGet()); }, "null", szPlain},
        {"NicsRevert", [](COsUsb &u) { return Flag(u.NicsRevert("a", "b")); }, "false", szPlain},
        {"NicsScanSsid", [](COsUsb &u) { return Flag(u.NicsScanSsid("a", "b", nullptr)); }, "false", szPlain},
        {"NicsSet", [](COsUsb &u) { return Flag(u.NicsSet("a", "b")); }, "false", szPlain},
    };
}

// The fixed pauses as a recorder: no time passes. A hook may act at a
// given pause.
std::atomic<int32_t> s_lUsbTestWaits{0};
// One-based pause number at which the hook clears the close-busy flag; -1 never matches because
// the count starts at 1.
std::atomic<int32_t> s_lUsbTestClearAt{-1};
// Pod whose m_blCloseBusy the hook clears; a test must set it whenever it sets s_lUsbTestClearAt.
std::atomic<OsUsbImplPod *> s_posusbimplpodUsbTest{nullptr};

// Stands in for the fixed pause. It counts the pause and returns at once, so close loops cost no
// time and a test can read how many pauses ran.
bool UsbTestWait(int32_t, OsPlatHandle *, COsThread *)
{
    // fetch_add returns the count before this pause, so adding 1 gives this pause's number, e.g. 1
    // on the first call.
    int32_t lWait = s_lUsbTestWaits.fetch_add(1) + 1;
    if (lWait == s_lUsbTestClearAt.load()) {
        // Clears the busy flag from inside the pause, as the other thread's close leaving would.
        s_posusbimplpodUsbTest.load()->m_blCloseBusy.store(0);
    }
    return true;
}

class UsbSessionTest : public OsTestStartedEnv {
protected:
    // The base environment starts first. The hooks come next, and the counters are reset before
    // the wait hook is installed, so no pause is counted from an earlier test.
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(OsTestStartedEnv::SetUp());
        // Points the common directory at the test's own tree.
        SetCfg(OS_CFGTAG_ROOTCOMMONDIRECTORY, PathOf("common"));
        g_pfnOsUsbUseScannerService.store(UsbTestNoService);
        s_lUsbTestWaits = 0;
        s_lUsbTestClearAt = -1;
        OsUsbSetWait(UsbTestWait);
    }
    void TearDown() override
    {
        // Hooks are removed before the base environment stops, so a later test never sees this
        // test's wait or allocation-failure hook.
        OsUsbSetWait(nullptr);
        g_pfnOsUsbNewFail.store(nullptr);
        g_pfnOsUsbUseScannerService.store(nullptr);
        OsTestStartedEnv::TearDown();
    }

    // For each row, the log length is marked before the call. The answer is then compared, and the
    // log text added since the mark must be exactly the row's one line, or nothing.
    static void ExpectCalls(COsUsb &a_osusb, const std::vector<UsbTestCall> &a_vcall)
    {
        for (const UsbTestCall &call : a_vcall) {
            SCOPED_TRACE(call.szName);
            size_t sizetFrom = OsTestLogText().size();
            EXPECT_EQ(call.fnCall(a_osusb), call.szResult);
            std::vector<std::string> vszExpected;
            if (!call.szLine.empty()) {
                vszExpected.push_back(call.szLine);
            }
            EXPECT_EQ(OsTestLogLines(sizetFrom, true), vszExpected);
        }
    }
};

} // namespace

TEST_F(UsbSessionTest, WithoutAnImplementationEveryCallAnswersItsEmptyValueWithItsOneLine)
{
    // The hook goes in before construction, so the implementation's allocation already fails
    // inside the constructor.
    g_pfnOsUsbNewFail.store(UsbTestFailImpl);
    size_t sizetFrom = OsTestLogText().size();
    COsUsb osusb;
    EXPECT_EQ(osusb.GetImpl(), nullptr);
    // Construction alone adds exactly the allocation-failure line; the rows below then each add
    // their own.
    EXPECT_EQ(OsTestLogLines(sizetFrom, true), std::vector<std::string>{"E OsMemNew failed..."});
    ExpectCalls(osusb, UsbTestCalls("m_posusbimpl is null..."));
}

// Parts that other work brings refuse until then; monitor calls of a
// session without a monitor answer empty.
TEST_F(UsbSessionTest, WithoutAMonitorMonitorCallsAnswerEmptyAndLaterPartsSayTheyAreNotThere)
{
    // Default construction gives an implementation but no monitor.
    COsUsb osusb;
    ASSERT_NE(osusb.GetImpl(), nullptr);
    // The implementation's pod points back at the session that owns it.
    EXPECT_EQ(osusb.GetImpl()->GetPod()->m_posusb, &osusb);
    // Statics, because the capture-free lambdas in the table must reach them.
    static OsUsbOpen s_osusbopen;
    static COsDeviceList *s_posdevicelist = nullptr;
    ExpectCalls(osusb, {
        {"Open", [](COsUsb &u) { return Status(u.Open(&s_osusbopen, false)); }, "1",
         "E usb>>> must call GetFirst first..."},
        {"Unlock", [](COsUsb &u) { return Status(u.Unlock()); }, "0",
         ". usb>>> COsUsbImpl::DeviceUnlock: device unlocked (ref=0, force=0)..."},
        {"IsDeviceLocked", [](COsUsb &u) { return std::to_string(u.IsDeviceLocked()); }, "0",
         "E ResourceUnlock: device IsDeviceLocked called with no device..."},
        {"SetConnection", [](COsUsb &u) { return Status(u.SetConnection(1)); }, "0",
         ". usb>>> set device connection...1"},
        {"SetDisconnectWontUnlock", [](COsUsb &u) { return u.SetDisconnectWontUnlock(true), std::string(); }, "",
         ". usb>>> set disconnectwontunlock...1"},
        {"SetSessionEnd", [](COsUsb &u) { return u.SetSessionEnd(), std::string(); }, "",
         ". usb>>> set sessionend flag..."},
        {"SetDeviceIsReady", [](COsUsb &u) { return Status(u.SetDeviceIsReady()); }, "0",
         ". usb>>> DeviceIsReady is being set to 1..."},
        {"GetDeviceChange", [](COsUsb &u) { return Pointer(u.GetDeviceChange()); }, "null", ""},
        {"PnpAdd", [](COsUsb &u) { return Status(u.PnpAdd("<device></device>")); }, "1",
         "E PnpAdd called at a bad time..."},
        {"Remove", [](COsUsb &u) { return u.Remove(), std::string(); }, "", "E Remove called at a bad time..."},
        {"MonitorStart", [](COsUsb &u) { return Status(u.MonitorStart(false)); }, "0", "E m_posmonitor is NULL..."},
        {"MonitorStop", [](COsUsb &u) { return u.MonitorStop(), std::string(); }, "", ""},
        {"MonitorUserChanged", [](COsUsb &u) { return u.MonitorUserChanged("true", "1", "x"), std::string(); }, "",
         ""},
        {"MonitorGetSnapshot", [](COsUsb &u) { return Pointer(u.MonitorGetSnapshot(false, false, 1)); }, "null", ""},
        {"DeviceListDelete", [](COsUsb &u) { return u.DeviceListDelete(&s_posdevicelist), std::string(); }, "", ""},
        {"FilterSet",
         [](COsUsb &u) { return Status(u.FilterSet("<devicelist/>", "", "true", nullptr, nullptr, nullptr)); }, "1",
         ""},
        {"ReadFilterFile", [](COsUsb &u) { return Pointer(u.ReadFilterFile()); }, "null", ""},
        {"NicsGet", [](COsUsb &u) { return Pointer(u.NicsGet()); }, "null", ""},
        {"NicsRevert", [](COsUsb &u) { return Flag(u.NicsRevert("a", "b")); }, "false", ""},
        {"NicsScanSsid", [](COsUsb &u) { return Flag(u.NicsScanSsid("a", "b", nullptr)); }, "false", ""},
        {"NicsSet", [](COsUsb &u) { return Flag(u.NicsSet("a", "b")); }, "false", ""},
    });
}

TEST_F(UsbSessionTest, SnapshotListsNeedNoSessionAndTheirDeleteClearsThePointer)
{
    size_t sizetFrom = OsTestLogText().size();
    // Each of the three calls with a null list logs "E argument is null...", so three such lines
    // are expected.
    EXPECT_EQ(COsUsb::DeviceListGetFirst("test", __FILE__, __LINE__, nullptr), nullptr);
    EXPECT_EQ(COsUsb::DeviceListGetNext(nullptr, nullptr), nullptr);
    COsUsb::DeviceListUnlock(nullptr);
    EXPECT_EQ(OsTestLogLines(sizetFrom, true), std::vector<std::string>(3, "E argument is null..."));

    // A list built by hand, with two links whose model names are A and B, serves without any
    // session.
    auto *posdevicelist = new COsDeviceList();
    OsUsbFind osusbfind{};
    osusbfind.eosusbwire = OS_USBWIRE_USB;
    OsUsbFieldSet(osusbfind.szModelName, "A");
    ASSERT_TRUE(posdevicelist->LinkCreate(&osusbfind));
    OsUsbFieldSet(osusbfind.szModelName, "B");
    ASSERT_TRUE(posdevicelist->LinkCreate(&osusbfind));
    sizetFrom = OsTestLogText().size();
    OsUsbFind *posusbfind = COsUsb::DeviceListGetFirst("test", __FILE__, __LINE__, posdevicelist);
    ASSERT_NE(posusbfind, nullptr);
    std::vector<std::string> vszModel;
    // Walks from the first link until GetNext answers null; the order seen must be the order of
    // creation.
    for (; posusbfind != nullptr; posusbfind = COsUsb::DeviceListGetNext(posdevicelist, posusbfind)) {
        vszModel.push_back(posusbfind->szModelName);
    }
    // A null current link ends the walk, with no log line.
    EXPECT_EQ(COsUsb::DeviceListGetNext(posdevicelist, nullptr), nullptr);
    COsUsb::DeviceListUnlock(posdevicelist);
    EXPECT_EQ(vszModel, (std::vector<std::string>{"A", "B"}));
    // A walk over a real list logs nothing.
    EXPECT_EQ(OsTestLogLines(sizetFrom, true), std::vector<std::string>{});

    COsUsb osusb;
    // Delete takes the address of the pointer and clears it, so the repeat call below finds null.
    osusb.DeviceListDelete(&posdevicelist);
    EXPECT_EQ(posdevicelist, nullptr);
    // A second delete through the now-null pointer, and a null address, are both run to show they
    // are accepted.
    osusb.DeviceListDelete(&posdevicelist);
    osusb.DeviceListDelete(nullptr);
}

// The fake monitor stands for the device monitor.
TEST_F(UsbSessionTest, AMonitoringSessionForwardsToItsMonitorAndStopsItBeforeDeletingIt)
{
    // Records each call the session makes on the monitor, and how many monitors are alive.
    OsTestMonitorPort ostestmonitorport;
    char szReport[64] = {};
    {
        // Mode 2 with a device, a client name and a report buffer. The monitor records this as
        // "create 2 <device/> client 0 1".
        COsUsb osusb(nullptr, nullptr, nullptr, nullptr, false, 2, "<device/>", "client", nullptr, nullptr, false,
                     szReport, sizeof(szReport), true);
        ASSERT_NE(osusb.GetImpl(), nullptr);
        OsUsbImplPod *p = osusb.GetImpl()->GetPod();
        EXPECT_EQ(p->m_posusbprobe, nullptr) << "mode 2 has no probe";
        EXPECT_NE(p->m_posfileMonitor, nullptr);
        EXPECT_EQ(osusb.MonitorStart(true), OS_STS_SUCCESS);
        // unique_ptr takes the snapshot list so it is freed at the end of the block.
        std::unique_ptr<COsDeviceList> posdevicelist(osusb.MonitorGetSnapshot(true, false, 2));
        EXPECT_NE(posdevicelist, nullptr);
        char *pszPnpList = nullptr;
        EXPECT_EQ(osusb.FilterSet("<devicelist/>", "pair", "false", &pszPnpList, "img", "txt"), OS_STS_SUCCESS);
        EXPECT_STREQ(osusb.ReadFilterFile(), "<devicelist></devicelist>");
        char *pszNics = osusb.NicsGet();
        ASSERT_NE(pszNics, nullptr);
        EXPECT_STREQ(pszNics, "<niclist></niclist>");
        // The nic list text is returned to the caller, who frees it here.
        OsMemFree(pszNics, __FILE__, __LINE__, OS_LOGFLAG_NORMAL);
        EXPECT_TRUE(osusb.NicsRevert("req", "1"));
        EXPECT_TRUE(osusb.NicsScanSsid("req", "x", nullptr));
        EXPECT_TRUE(osusb.NicsSet("path", "doc"));
        osusb.MonitorStop();
        // An explicit stop leaves the monitor alive; only the session's end deletes it.
        EXPECT_EQ(ostestmonitorport.Alive(), 1);
    }
    EXPECT_EQ(ostestmonitorport.Alive(), 0);
    // The destructor adds a second "stop" before "delete", so the monitor is always stopped before
    // it is deleted.
    EXPECT_EQ(ostestmonitorport.Calls(),
              (std::vector<std::string>{"create 2 <device/> client 0 1", "start 1", "snapshot 1 0 2",
                                        "filterset <devicelist/> pair false img txt", "filterfile", "nicsget",
                                        "nicsrevert req 1", "nicsscanssid req x", "nicsset path doc", "stop", "stop",
                                        "delete"}));
}

// Each user change reaches the monitor at once. At start it is sent again only if the logged-in
// value was exactly "true".
TEST_F(UsbSessionTest, AUserChangeBeforeTheStartReachesTheMonitorWhenItStartsOnlyWhenExactlyTrue)
{
    OsTestMonitorPort ostestmonitorport;
    {
        COsUsb osusb(nullptr, nullptr, nullptr, nullptr, false, 3);
        // "yes" is not exactly "true", so the stored logged-in state stays "false" and the start
        // below sends no user line.
        osusb.MonitorUserChanged("yes", "7", "alice");
        EXPECT_STREQ(osusb.GetImpl()->GetPod()->m_szLoggedIn, "false");
        osusb.MonitorStart(false);
    }
    const std::string szLongId(20, 'i');
    const std::string szLongName(300, 'n');
    {
        COsUsb osusb(nullptr, nullptr, nullptr, nullptr, false, 3);
        // A 20-character id and a 300-character name are stored cut to 15 and 255 characters, not
        // refused.
        osusb.MonitorUserChanged("true", szLongId.c_str(), szLongName.c_str());
        const OsUsbImplPod *p = osusb.GetImpl()->GetPod();
        EXPECT_EQ(std::string(p->m_szSessionId), szLongId.substr(0, 15)) << "cut, not emptied";
        EXPECT_EQ(std::string(p->m_szUserName), szLongName.substr(0, 255));
        osusb.MonitorStart(false);
    }
    std::vector<std::string> vszCalls = ostestmonitorport.Calls();
    // The first user line carries the full strings; the one sent again at start carries the stored
    // cut copies.
    EXPECT_EQ(vszCalls,
              (std::vector<std::string>{"create 3 (null) (null) 1 0", "user yes 7 alice", "start 0", "stop", "delete",
                                        "create 3 (null) (null) 1 0", "user true " + szLongId + " " + szLongName,
                                        "start 0", "user true " + szLongId.substr(0, 15) + " " +
                                                       szLongName.substr(0, 255),
                                        "stop", "delete"}));
}

namespace {

// Handler that answers success; it only has to be registered.
EOSSTS UsbSessionTestConnection(OsUsbCallback *)
{
    return OS_STS_SUCCESS;
}

} // namespace

// The monitor that reads the service's pnp list hears of connections too.
TEST_F(UsbSessionTest, AConnectionCallbackAlsoReachesAMonitorOfTheNewPnpList)
{
    OsTestMonitorPort ostestmonitorport;
    {
        COsUsb osusb(nullptr, nullptr, nullptr, nullptr, false, 3);
        // Mode 3 turns on the new pnp list, which lets connection callbacks reach the monitor.
        ASSERT_NE(osusb.GetImpl()->GetPod()->m_blUseNewPnpList, 0);
        EXPECT_EQ(osusb.RegisterCallback(6, OS_USBCALLBACK_CONNECTIONCHANGED, UsbSessionTestConnection, nullptr),
                  OS_STS_SUCCESS);
        // An IO-complete callback does not reach the monitor; only one "connection set" appears in
        // the record.
        EXPECT_EQ(osusb.RegisterCallback(6, OS_USBCALLBACK_IOCOMPLETE, UsbSessionTestConnection, nullptr),
                  OS_STS_SUCCESS);
        // With the new pnp list off, this connection callback also stays off the monitor.
        osusb.GetImpl()->GetPod()->m_blUseNewPnpList = 0;
        EXPECT_EQ(osusb.RegisterCallback(6, OS_USBCALLBACK_CONNECTIONCHANGED, UsbSessionTestConnection, nullptr),
                  OS_STS_SUCCESS);
    }
    COsUsb osusb;
    // A session without a monitor still registers the callback, with no monitor call.
    EXPECT_EQ(osusb.RegisterCallback(0, OS_USBCALLBACK_CONNECTIONCHANGED, UsbSessionTestConnection, nullptr),
              OS_STS_SUCCESS);
    // The test expects a registration with id 0 to be found under entry 13.
    EXPECT_EQ(osusb.GetImpl()->CallbackEntry(13, OS_USBCALLBACK_CONNECTIONCHANGED).pfnCallback,
              &UsbSessionTestConnection);
    EXPECT_EQ(ostestmonitorport.Calls(),
              (std::vector<std::string>{"create 3 (null) (null) 1 0", "connection set", "stop", "delete"}));
}

// MonitorStart passes on the fake monitor's own start result instead of answering success on its
// own.
TEST_F(UsbSessionTest, MonitorStartAnswersTheMonitorsOwnStatus)
{
    OsTestMonitorPort ostestmonitorport;
    // The fake's start fails first, then succeeds, so both statuses pass through.
    ostestmonitorport.m_blStart = false;
    COsUsb osusb(nullptr, nullptr, nullptr, nullptr, false, 1);
    EXPECT_EQ(osusb.MonitorStart(false), OS_STS_FAIL);
    ostestmonitorport.m_blStart = true;
    EXPECT_EQ(osusb.MonitorStart(false), OS_STS_SUCCESS);
}

// The block goes only once the other thread's close has left it.
TEST_F(UsbSessionTest, ADestructorWhoseCloseStaysBusyWaitsForTheOtherCloseBeforeTheTeardown)
{
    // Owned by unique_ptr so reset() runs the destructor at a chosen point.
    auto posusb = std::make_unique<COsUsb>();
    OsUsbImplPod *p = posusb->GetImpl()->GetPod();
    p->m_blCloseBusy.store(1);
    s_posusbimplpodUsbTest = p;
    // The flag clears on pause 150, past the 100 pauses after which a close gives up. The count of
    // exactly 150 shows the destructor keeps waiting past that limit and leaves at the first pause
    // after the flag clears.
    s_lUsbTestClearAt = 150;
    posusb.reset();
    EXPECT_EQ(s_lUsbTestWaits.load(), 150);
    // The give-up line is logged once, even though the destructor goes on waiting.
    EXPECT_EQ(OsTestLogCount("Unable to fully close COsUsbImpl, exiting anyways..."), 1u);
}

// The public Close pauses 100 times while the flag stays set, then logs that it gives up.
TEST_F(UsbSessionTest, APublicCloseStaysBusyAHundredTimesThenGivesUp)
{
    COsUsb osusb;
    osusb.GetImpl()->GetPod()->m_blCloseBusy.store(1);
    // No clear point is set, so the flag stays busy through every pause.
    osusb.Close(false, "test", 1);
    EXPECT_EQ(s_lUsbTestWaits.load(), 100);
    EXPECT_EQ(OsTestLogCount("Unable to fully close COsUsbImpl, exiting anyways..."), 1u);
    // Clears the flag so the destructor at the end of the test does not wait on a flag that no
    // hook will clear.
    osusb.GetImpl()->GetPod()->m_blCloseBusy.store(0);
}
