// Opening and closing a USB scanner on the device-file fake: found by the
// legacy probe in a sysfs tree of the test's own, opened, driven through
// the public object and closed; every failing step gives back what the
// open held.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <dirent.h>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

#include "handle.h"
#include "namedobject.h"
#include "os_coscfg.h"
#include "os_cosfile.h"
#include "stillimage.h"
#include "usbscan.h"
#include "usb/devicelist/os_cosusbprobelegacy.h"
#include "usb/session/os_cosusb.h"
#include "usb/session/os_cosusbimpl.h"
#include "usb/session/os_cosusbopenclose.h"
#include "usb/session/os_cosusbpolicy.h"
#include "usb/session/os_cosusbwait.h"
#include "os_testenv.h"
#include "os_testusbsession.h"

namespace {

// Device file name the probe reports for the scanner that AddSysfsScanner lays out. Find asserts
// that FindFirst returns exactly this name, and PipeFile builds each pipe file's name from it; the
// fake's transcript lines show the name in lower case.
constexpr char kDevice[] = "\\\\.\\Usbscan1005";

// Counts the calls to OpenTestWait. SetUp zeroes it before every test, so the busy-lock test
// counts only the waits its own open makes.
std::atomic<int32_t> s_lOpenTestWaits{0};

// Installed by SetUp through OsUsbSetWait in place of a real wait. It records the call and returns
// true at once, so an open that retries runs through every retry without sleeping.
bool OpenTestWait(int32_t, OsPlatHandle *, COsThread *)
{
    s_lOpenTestWaits.fetch_add(1);
    return true;
}

// Device-lock hook handed to the legacy probe in SetUp; it reports success for any session and
// name and does nothing else.
EOSSTS OpenTestLock(COsUsb *, const char *)
{
    return OS_STS_SUCCESS;
}

// A pipe file is the device name, a backslash and the index, so PipeFile(1) is kDevice followed by
// "\1". The first test expects PipeFile(0), PipeFile(1) and PipeFile(2) each to be opened once,
// with the bulk-out writes landing on PipeFile(1).
std::string PipeFile(int32_t a_lIndex)
{
    return std::string(kDevice) + "\\" + std::to_string(a_lIndex);
}

// Value-initialised, so every field not set here is zero. a_u32Flags defaults to no flags.
OsUsbOpenPipe Pipe(EOSUSBPIPE a_eosusbpipe, uint8_t a_u8Endpoint, uint32_t a_u32Flags = 0)
{
    OsUsbOpenPipe osusbopenpipe{};
    osusbopenpipe.eosusbpipe = a_eosusbpipe;
    osusbopenpipe.u8Endpoint = a_u8Endpoint;
    osusbopenpipe.u32PipeFlags = a_u32Flags;
    return osusbopenpipe;
}

// Every test starts with a scanner in the sysfs tree, a lock hook that always succeeds and a wait
// that never blocks. m_posusb is the session under test and stays null until Find.
class UsbOpenCloseTest : public OsTestUsbScannerEnv {
protected:
    void SetUp() override
    {
        // If the base setup fails, the test stops here instead of installing hooks on a half-built
        // environment.
        ASSERT_NO_FATAL_FAILURE(OsTestUsbScannerEnv::SetUp());
        // The device monitor's passes would run on the recorded waits
        // without pause; its own suite drives it.
        SetCfg(OS_CFGTAG_FORCEDISCONNECTPASS, "1");
        // The hooks go in before AddSysfsScanner and before any session runs Init or FindFirst, so
        // the first probe already uses them.
        COsUsbProbeLegacy::SetDeviceLock(OpenTestLock);
        s_lOpenTestWaits = 0;
        OsUsbSetWait(OpenTestWait);
        AddSysfsScanner();
    }
    void TearDown() override
    {
        // The session is released before the base teardown, so it goes while the fake and the
        // sysfs tree it used still exist.
        m_posusb.reset();
        OsTestUsbScannerEnv::TearDown();
    }

    // The scanner in sysfs for the probe, and its files in the fake: bulk
    // in 0x81, bulk out 0x02 and interrupt in 0x83.
    void AddSysfsScanner() { OsTestUsbAddScanner(PathOf("sys")); }

    // A session that found the scanner.
    void Find()
    {
        m_posusb = std::make_unique<COsUsb>();
        // On success m_osusbfind holds the found device. Description points pvHandle at that
        // record, so every test that opens a session calls Find first.
        ASSERT_EQ(m_posusb->Init(1, g_szOsTestUsbModels, nullptr, nullptr), OS_STS_SUCCESS);
        ASSERT_EQ(m_posusb->FindFirst(&m_osusbfind, "models"), OS_STS_SUCCESS);
        ASSERT_STREQ(m_osusbfind.szDevicefilename, kDevice);
    }

    // Bulk in with pause, bulk out, and the interrupt pipe for button events.
    std::unique_ptr<OsUsbOpen> Description()
    {
        auto posusbopen = std::make_unique<OsUsbOpen>();
        // The description borrows the fixture's m_osusbfind and is only valid while the fixture
        // lives.
        posusbopen->pvHandle = &m_osusbfind;
        posusbopen->blMonitorButtonEvents = 1;
        posusbopen->osusbopenpipe[0] = Pipe(OS_USBPIPE_BULKIN, 0x81, OS_USBPIPEFLAGS_PAUSE);
        posusbopen->osusbopenpipe[1] = Pipe(OS_USBPIPE_BULKOUT, 0x02);
        // The endpoint is given as 0x03 while the scanner's interrupt-in endpoint is 0x83.
        // Matching uses the endpoint's low bits, as the pipe-matching test checks, so this entry
        // still opens as logical pipe 6.
        posusbopen->osusbopenpipe[2] = Pipe(OS_USBPIPE_INTERRUPT, 0x03, OS_USBPIPEFLAGS_MONITORBUTTONEVENTS);
        return posusbopen;
    }

public:
    // Public because the lambdas in the failing-open table call it through a UsbOpenCloseTest
    // reference. Protected access from the derived test class does not reach through such a
    // reference. It needs m_posusb to have been created by Find.
    OsUsbImplPod *Pod() const { return m_posusb->GetImpl()->GetPod(); }

protected:

    // Nothing of an open is held: files, named objects, the lock, the
    // session's open state.
    void ExpectNothingHeld(size_t a_sizetFds)
    {
        // a_sizetFds is the descriptor count taken after Find and before Open. The check is that
        // open and close bring the count back to that baseline, which includes the probe's own
        // descriptors, not to zero.
        EXPECT_EQ(OsPlatUsbScanFakeOpenFiles(), 0u);
        EXPECT_EQ(OsTestUsbOpenFds(), a_sizetFds) << "events and files";
        EXPECT_FALSE(OsTestUsbScannerObjectExists(OS_USBPIPE_BULKIN, "mutex"));
        EXPECT_FALSE(OsTestUsbScannerObjectExists(OS_USBPIPE_BULKIN, "pause_event"));
        EXPECT_EQ(m_posusb->GetImpl()->IsDeviceLocked(), 0);
        EXPECT_EQ(Pod()->m_lIsOpen.load(), 0);
        // The fake counts misuse of its files and handles; a sound open or close leaves that count
        // at zero.
        EXPECT_EQ(OsPlatUsbScanFakeViolations(), 0u);
    }

    // Null until Find creates it, and reset in TearDown or at the end of each failing-open case.
    std::unique_ptr<COsUsb> m_posusb;
    OsUsbFind m_osusbfind{};
};

} // namespace

TEST_F(UsbOpenCloseTest, AFoundScannerOpensIsDrivenAndClosesLeavingNothingHeld)
{
    ASSERT_NO_FATAL_FAILURE(Find());
    // Baseline taken after Find, so the descriptors the probe keeps are not counted against the
    // open.
    size_t sizetFds = OsTestUsbOpenFds();
    std::unique_ptr<OsUsbOpen> posusbopen = Description();
    ASSERT_EQ(m_posusb->Open(posusbopen.get(), false), OS_STS_SUCCESS);
    OsUsbImplPod *p = Pod();
    const OsUsbInfo &i = p->m_osusbinfo;
    EXPECT_EQ(p->m_lIsOpen.load(), 1);
    EXPECT_EQ(m_posusb->GetImpl()->IsDeviceLocked(), 1);
    EXPECT_EQ(i.osusbfind.eosusbconnection, OS_USBCONNECTION_ADDED);
    EXPECT_EQ(i.osusbfind.eosusbversion, OS_USBVERSION_USB20);
    EXPECT_EQ(OsPlatUsbScanFakeOpenFiles(), 4u) << "the device file and three pipe files";
    // Slots are indexed by logical pipe: 1, 2 and 6 are the described bulk in, bulk out and
    // interrupt pipes, and slot 3 is checked with them. Each of these slots must have a file, a
    // request and a cancel handle.
    for (int32_t lPipe : {1, 2, 3, 6}) {
        EXPECT_NE(i.apfilePipe[lPipe], nullptr) << lPipe;
        EXPECT_NE(i.aprequest[lPipe], nullptr) << lPipe;
        EXPECT_NE(i.ahCancel[lPipe], nullptr) << lPipe;
    }
    EXPECT_EQ(i.aosusbwaitgroup[1].u32Count, 3u) << "completion, cancel, pause";
    EXPECT_EQ(i.aosusbwaitgroup[2].u32Count, 2u);
    EXPECT_EQ(i.aosusbwaitgroup[1].ah[2], i.ahPause[1]);
    EXPECT_TRUE(OsTestUsbScannerObjectExists(OS_USBPIPE_BULKIN, "mutex"));
    EXPECT_TRUE(OsTestUsbScannerObjectExists(OS_USBPIPE_BULKIN, "pause_event"));
    EXPECT_EQ(p->m_alTimeout[1].load(), 120000);
    // The session's stored table is re-indexed: the interrupt entry given in slot 2 of the
    // description is found in slot 6.
    EXPECT_EQ(p->m_osusbopen.osusbopenpipe[6].eosusbpipe, OS_USBPIPE_INTERRUPT);
    EXPECT_EQ(posusbopen->osusbfind.eosusbwire, OS_USBWIRE_UNDEFINED) << "the caller's description is not written";
    EXPECT_TRUE(OsTestLogContains("usb>>> the COsUsb monitor has been turned off..."));
    // Each pipe file is opened exactly once, so an open never reopens a pipe it already holds.
    for (const std::string &szFile : {PipeFile(0), PipeFile(1), PipeFile(2)}) {
        EXPECT_EQ(OsPlatUsbScanFakeOpenCount(szFile.c_str()), 1u) << szFile;
    }

    // The next read on PipeFile(0), the bulk-in file, is answered at once with the two bytes 0xca
    // 0xfe. The bulk-in read below therefore returns 2 even though au8In has room for 8.
    OsPlatUsbScanFakeScript(PipeFile(0).c_str(), 0, {OS_PLATUSBSCANFAKE_NOW, 0, 0, {0xca, 0xfe}});
    uint8_t au8Out[4] = {1, 2, 3, 4};
    uint8_t au8In[8] = {};
    uint32_t u32Returned = 0;
    EXPECT_EQ(m_posusb->Ioctl(OS_USBIOCTL_BULKOUT, nullptr, 0, au8Out, 4, &u32Returned, 0), OS_STS_SUCCESS);
    EXPECT_EQ(u32Returned, 4u);
    EXPECT_EQ(m_posusb->Ioctl(OS_USBIOCTL_BULKIN, nullptr, 0, au8In, sizeof(au8In), &u32Returned, 0), OS_STS_SUCCESS);
    EXPECT_EQ(u32Returned, 2u);
    EXPECT_EQ(au8In[1], 0xfe);
    // Transcript of the bulk-out file. Its first line is the pipe reset made during the open and
    // its third is the test's four-byte write; the other two lines are counted but not checked.
    std::vector<std::string> vszWrite = OsPlatUsbScanFakeTranscript(PipeFile(1).c_str());
    ASSERT_EQ(vszWrite.size(), 4u);
    EXPECT_EQ(vszWrite[0], "\\\\.\\usbscan1005\\1 control 8000201c 02000000 0") << "the open's pipe reset";
    EXPECT_EQ(vszWrite[2], "\\\\.\\usbscan1005\\1 write 4 01020304");

    // A full close: afterwards nothing is held, the session's record is cleared and the session is
    // marked as closing.
    m_posusb->Close(false, "test", 1);
    ExpectNothingHeld(sizetFds);
    EXPECT_EQ(p->m_posusbinfo, nullptr);
    EXPECT_EQ(p->m_osusbinfo.osusbfind.szDevicefilename[0], '\0') << "the session's record is cleared";
    EXPECT_EQ(p->m_osusbopen.osusbopenpipe[1].eosusbpipe, OS_USBPIPE_UNDEFINED);
    EXPECT_EQ(p->m_vblIsClosing.load(), 1);
    EXPECT_TRUE(OsTestLogContains("usb>>> closing osusb: we are completely closed..."));
    // The close cleared the found record, so reopening without a new FindFirst is refused.
    EXPECT_EQ(m_posusb->Open(posusbopen.get(), false), OS_STS_FAIL);
    EXPECT_TRUE(OsTestLogContains("usb>>> must call GetFirst first..."));
    // The transcript requested with no file name is scanned line by line; no line may contain a
    // violation entry.
    for (const std::string &szLine : OsPlatUsbScanFakeTranscript(nullptr)) {
        EXPECT_EQ(szLine.find("VIOLATION"), std::string::npos) << szLine;
    }
}

// A device found again starts a session anew: the full close's mark goes,
// and a second open and close runs as the first.
TEST_F(UsbOpenCloseTest, FindingTheDeviceAgainAfterAFullCloseOpensItAgain)
{
    ASSERT_NO_FATAL_FAILURE(Find());
    size_t sizetFds = OsTestUsbOpenFds();
    std::unique_ptr<OsUsbOpen> posusbopen = Description();
    posusbopen->blKeepOsUsbOpen = 1;
    ASSERT_EQ(m_posusb->Open(posusbopen.get(), false), OS_STS_SUCCESS);
    m_posusb->Close(false, "test", 1);
    EXPECT_EQ(Pod()->m_osusbopen.osusbopenpipe[1].eosusbpipe, OS_USBPIPE_BULKIN) << "kept on request";
    EXPECT_EQ(Pod()->m_posusbinfo, nullptr);
    // A new FindFirst clears the closing mark. That is what lets this second Open succeed where
    // the first test's reopen failed.
    ASSERT_EQ(m_posusb->FindFirst(&m_osusbfind, "models"), OS_STS_SUCCESS);
    EXPECT_EQ(Pod()->m_vblIsClosing.load(), 0);
    ASSERT_EQ(m_posusb->Open(posusbopen.get(), false), OS_STS_SUCCESS);
    EXPECT_EQ(OsPlatUsbScanFakeOpenFiles(), 4u);
    m_posusb->Close(false, "test", 2);
    ExpectNothingHeld(sizetFds);
}

TEST_F(UsbOpenCloseTest, AFailingOpenAtEachStepGivesBackWhatItHeld)
{
    // Each case has a name, a step that breaks one part of the open after Find, the status Open
    // must return and a log line it must write.
    struct Case {
        const char *szName;
        std::function<void(UsbOpenCloseTest &)> fnBreak;
        EOSSTS eossts;
        std::string szLine;
    };
    // Holds an event created under the bulk-in mutex's name, so the open's own mutex creation
    // fails. It is closed after the open and before ExpectNothingHeld, which would otherwise find
    // the named object still in place.
    OsPlatHandle *hSquatter = nullptr;
    const std::vector<Case> vcase = {
        {"a name no device file has",
         [](UsbOpenCloseTest &t) { OsUsbFieldSet(t.Pod()->m_osusbinfo.osusbfind.szDevicefilename, "/dev/sda"); },
         OS_STS_FAIL, "usb>>> CreateFile control pipe failed...</dev/sda>"},
        {"the device file",
         [](UsbOpenCloseTest &t) {
             // A name in the device-file form, which passes the parser, unlike "/dev/sda", yet the
             // control-pipe CreateFile still fails on it.
             OsUsbFieldSet(t.Pod()->m_osusbinfo.osusbfind.szDevicefilename, "\\\\.\\Usbscan1009");
         },
         OS_STS_FAIL, "usb>>> CreateFile control pipe failed...<\\\\.\\Usbscan1009>"},
        {"the channel alignment",
         [](UsbOpenCloseTest &) {
             // The fake refuses the channel-alignment request, so the open fails right after
             // opening the device file.
             OsPlatUsbScanFakeScript(kDevice, OS_PLATUSBSCAN_GETCHANNELALIGN, {OS_PLATUSBSCANFAKE_REFUSE, 50, 0, {}});
         },
         OS_STS_FAIL, "usb>>> IOCTL_GET_CHANNEL_ALIGN_RQST failed...1 12=0"},
        {"a short device descriptor",
         [](UsbOpenCloseTest &) {
             // The descriptor request is answered with only four bytes, and the open refuses the
             // short reply.
             OsPlatUsbScanFakeScript(kDevice, OS_PLATUSBSCAN_GETUSBDESCRIPTOR,
                                     {OS_PLATUSBSCANFAKE_NOW, 0, 0, {10, 1, 0, 2}});
         },
         OS_STS_FAIL, "usb>>> IOCTL_GET_USB_DESCRIPTOR failed...0 4=4=10"},
        {"the pipe configuration",
         [](UsbOpenCloseTest &) {
             // The pipe-configuration request is refused, so the open fails before any pipe file
             // is opened.
             OsPlatUsbScanFakeScript(kDevice, OS_PLATUSBSCAN_GETPIPECONFIGURATION,
                                     {OS_PLATUSBSCANFAKE_REFUSE, 50, 0, {}});
         },
         OS_STS_FAIL, "usb>>> IOCTL_GET_PIPE_CONFIGURATION failed...1"},
        {"a pipe file",
         [](UsbOpenCloseTest &) {
             // The fake is cleared and only two opens are registered: PipeFile(2) fails with file
             // not found and the device file succeeds. The log names pipe 6, the logical pipe
             // PipeFile(2) stands behind.
             OsPlatUsbScanFakeReset();
             OsPlatUsbScanFakeOpen(PipeFile(2).c_str(), OS_STS_FILENOTFOUND);
             OsPlatUsbScanFakeOpen(kDevice, OS_STS_SUCCESS);
         },
         OS_STS_FAIL, "usb>>> CreateFile pipe 6 failed...<\\\\.\\Usbscan1005>"},
        {"a pipe's named mutex",
         [&hSquatter](UsbOpenCloseTest &) {
             // The event is created under the mutex's name before the open runs, so the name is
             // already taken by an object of another kind.
             ASSERT_EQ(OsPlatHandleCreateNamed(OS_PLATNAMED_EVENT, OsTestUsbScannerObject(OS_USBPIPE_BULKIN, "mutex").c_str(), 1,
                                               0, &hSquatter, nullptr),
                       OS_STS_SUCCESS);
         },
         OS_STS_FAIL, "rc>>> create mutex failed...<" + OsTestUsbScannerObject(OS_USBPIPE_BULKIN, "mutex") + ">"},
    };
    for (const Case &c : vcase) {
        SCOPED_TRACE(c.szName);
        // Each case starts from a fresh fake and, through Find, a fresh session, so one case's
        // scripts and files do not carry into the next.
        OsPlatUsbScanFakeReset();
        AddSysfsScanner();
        ASSERT_NO_FATAL_FAILURE(Find());
        size_t sizetFds = OsTestUsbOpenFds();
        // Runs after the baseline is taken, so anything the break itself creates would show in
        // ExpectNothingHeld.
        ASSERT_NO_FATAL_FAILURE(c.fnBreak(*this));
        // The scanner is laid out again on top of whatever the break changed.
        AddSysfsScanner();
        std::unique_ptr<OsUsbOpen> posusbopen = Description();
        EXPECT_EQ(m_posusb->Open(posusbopen.get(), false), c.eossts);
        EXPECT_TRUE(OsTestLogContains(c.szLine)) << c.szLine;
        // A failed open leaves the connection state as FindFirst set it.
        EXPECT_EQ(Pod()->m_osusbinfo.osusbfind.eosusbconnection, OS_USBCONNECTION_ADDED) << "as found";
        if (hSquatter != nullptr) {
            OsPlatHandleClose(hSquatter);
            hSquatter = nullptr;
        }
        ExpectNothingHeld(sizetFds);
        // Every pipe file slot is null again, not just the slots the failing step reached.
        for (const OsPlatUsbScanFile *pfile : Pod()->m_osusbinfo.apfilePipe) {
            EXPECT_EQ(pfile, nullptr);
        }
        // The session is destroyed inside the loop, so the next case's Find builds a new one.
        m_posusb.reset();
    }
    // Checked once all cases have run, after the "/dev/sda" case among them.
    EXPECT_EQ(OsPlatUsbScanFakeOpenCount("/dev/sda"), 0u) << "a name the parser refuses never reaches a back end";
}

// Another session holds the scanner: the open tries six times, one second
// apart through the session's wait, and holds nothing after.
TEST_F(UsbOpenCloseTest, ABusyLockIsTriedFiveTimesMoreThenTheOpenGivesUp)
{
    ASSERT_NO_FATAL_FAILURE(Find());
    // A second session finds the same scanner and takes its lock directly, so the open under test
    // finds the lock busy.
    COsUsb osusbHolder;
    ASSERT_EQ(osusbHolder.Init(1, g_szOsTestUsbModels, nullptr, nullptr), OS_STS_SUCCESS);
    OsUsbFind osusbfindHolder{};
    ASSERT_EQ(osusbHolder.FindFirst(&osusbfindHolder, "models"), OS_STS_SUCCESS);
    ASSERT_EQ(osusbHolder.GetImpl()->DeviceLock(0, "Lock", 0, 0, 0, nullptr, nullptr, 0), OS_STS_SUCCESS);
    size_t sizetFds = OsTestUsbOpenFds();
    uint32_t u32Opens = OsPlatUsbScanFakeOpenCount(kDevice);
    std::unique_ptr<OsUsbOpen> posusbopen = Description();
    EXPECT_EQ(m_posusb->Open(posusbopen.get(), false), OS_STS_BUSY);
    // Five waits and five busy log lines, one for each retry; the attempt that gives up writes its
    // own status line.
    EXPECT_EQ(s_lOpenTestWaits.load(), 5);
    EXPECT_EQ(OsTestLogCount("usb>>> unable to acquire device lock...<busy>"), 5u);
    EXPECT_TRUE(OsTestLogContains("usb>>> unable to acquire device lock...<4>"));
    EXPECT_EQ(OsPlatUsbScanFakeOpenCount(kDevice), u32Opens) << "the lock comes before the device file";
    ExpectNothingHeld(sizetFds);
    // The holder gives the lock back before teardown.
    osusbHolder.GetImpl()->DeviceUnlock(1, 0);
}

// The record a description names is followed only into the session's own
// record or the probe's tables; any other pointer gives way to the
// description's own fields.
TEST_F(UsbOpenCloseTest, TheDescriptionsRecordIsCopiedOnlyFromTheSessionOrTheProbe)
{
    ASSERT_NO_FATAL_FAILURE(Find());
    OsUsbInfo osusbinfoForged{};
    OsUsbFieldSet(osusbinfoForged.osusbfind.szDevicefilename, "\\\\.\\Usbscan1009");
    OsUsbFind osusbfind = m_osusbfind;
    osusbfind.posusbinfo = &osusbinfoForged;
    std::unique_ptr<OsUsbOpen> posusbopen = Description();
    posusbopen->pvHandle = &osusbfind;
    ASSERT_EQ(m_posusb->Open(posusbopen.get(), false), OS_STS_SUCCESS);
    EXPECT_STREQ(Pod()->m_osusbinfo.osusbfind.szDevicefilename, kDevice);
    EXPECT_EQ(OsPlatUsbScanFakeOpenCount("\\\\.\\Usbscan1009"), 0u);
    m_posusb->Close(false, "test", 1);

    // Second half: a probe entry from ListFirst whose client-side name is changed. Open follows
    // the entry's posusbinfo into the probe's table, so the session's name still comes from the
    // probe.
    ASSERT_EQ(m_posusb->FindFirst(&m_osusbfind, "models"), OS_STS_SUCCESS);
    OsUsbFind osusbfindEntry{};
    ASSERT_EQ(m_posusb->ListFirst(&osusbfindEntry), OS_STS_SUCCESS);
    ASSERT_NE(osusbfindEntry.posusbinfo, &Pod()->m_osusbinfo) << "a probe entry";
    OsUsbFieldSet(osusbfindEntry.szDevicefilename, "\\\\.\\Usbscan1009");
    posusbopen->pvHandle = &osusbfindEntry;
    ASSERT_EQ(m_posusb->Open(posusbopen.get(), false), OS_STS_SUCCESS);
    EXPECT_STREQ(Pod()->m_osusbinfo.osusbfind.szDevicefilename, kDevice) << "the entry, not the client's copy";
    m_posusb->Close(false, "test", 2);
}

TEST_F(UsbOpenCloseTest, OpenAndCloseRefuseOrDoNothingOutOfOrder)
{
    // A session that never ran Init or FindFirst refuses Open.
    COsUsb osusb;
    OsUsbOpen osusbopen{};
    EXPECT_EQ(osusb.Open(&osusbopen, false), OS_STS_FAIL);
    EXPECT_TRUE(OsTestLogContains("usb>>> must call GetFirst first..."));
    ASSERT_NO_FATAL_FAILURE(Find());
    // After Find, an empty description is refused because pvHandle is null.
    EXPECT_EQ(m_posusb->Open(&osusbopen, false), OS_STS_FAIL);
    EXPECT_TRUE(OsTestLogContains("usb>>> must set OsUsbOpen.pvHandle to the appropriate OsUsbFind structure..."));
    COsUsbImpl *posusbimpl = m_posusb->GetImpl();
    // A close of a session that is not open still returns success and logs its state.
    EXPECT_EQ(posusbimpl->Close(false, "test", 7), OS_STS_SUCCESS);
    EXPECT_TRUE(OsTestLogContains("usb>>> closing osusb...0 <test@7>"));
    EXPECT_TRUE(OsTestLogContains("usb>>> closing osusb (ppod->m_lIsOpen is 0)..."));
    EXPECT_NE(Pod()->m_posusbinfo, nullptr) << "a close of a session not open changes nothing";
    std::unique_ptr<OsUsbOpen> posusbopen = Description();
    ASSERT_EQ(m_posusb->Open(posusbopen.get(), false), OS_STS_SUCCESS);
    // A second Open on an open session is refused and leaves the first open in place.
    EXPECT_EQ(m_posusb->Open(posusbopen.get(), false), OS_STS_FAIL);
    EXPECT_TRUE(OsTestLogContains("usb>>> device is already open..."));
    // With m_blCloseBusy set, Close returns busy and does nothing. The flag is cleared again
    // before the next close.
    Pod()->m_blCloseBusy.store(1);
    EXPECT_EQ(posusbimpl->Close(false, "test", 8), OS_STS_BUSY);
    EXPECT_TRUE(OsTestLogContains("usb>>> closing osusb (busy)..."));
    Pod()->m_blCloseBusy.store(0);
    // A wire value the code does not recognise. The close with true closes every file but keeps
    // the session open and keeps its objects.
    Pod()->m_osusbinfo.osusbfind.eosusbwire = static_cast<EOSUSBWIRE>(3);
    EXPECT_EQ(posusbimpl->Close(true, "test", 9), OS_STS_SUCCESS);
    EXPECT_EQ(Pod()->m_lIsOpen.load(), 1) << "a connection change keeps the session open";
    EXPECT_EQ(OsPlatUsbScanFakeOpenFiles(), 0u);
    EXPECT_NE(Pod()->m_osusbinfo.ahCancel[1], nullptr) << "and its objects";
    // Open with no description reopens from the kept table. With the unknown wire it fails; once
    // the wire is set back to USB the same call opens four files again.
    EXPECT_EQ(m_posusb->Open(nullptr, false), OS_STS_FAIL);
    EXPECT_TRUE(OsTestLogContains("unrecognized eosusbwire...3 (nil)"));
    Pod()->m_osusbinfo.osusbfind.eosusbwire = OS_USBWIRE_USB;
    ASSERT_EQ(m_posusb->Open(nullptr, false), OS_STS_SUCCESS) << "a reopen with the kept table";
    EXPECT_EQ(OsPlatUsbScanFakeOpenFiles(), 4u);
}

// A network scanner's open chooses and folds its pipes; without its lock
// ports it fails, and an open that leaves the connect to the first
// transfer connects nothing.
TEST_F(UsbOpenCloseTest, ANetworkOpenFoldsItsPipesAndConnectsOnlyWhenAsked)
{
    ASSERT_NO_FATAL_FAILURE(Find());
    OsUsbFind osusbfindNet{};
    osusbfindNet.eosusbwire = OS_USBWIRE_ETHER;
    osusbfindNet.lVid = 0x04b8;
    osusbfindNet.lPid = 0x0142;
    OsUsbFieldSet(osusbfindNet.szSerialNumber, "SNNET");
    OsUsbFieldSet(osusbfindNet.szAddress, "127.0.0.1");
    auto posusbopen = std::make_unique<OsUsbOpen>();
    posusbopen->pvHandle = &osusbfindNet;
    posusbopen->blMonitorButtonEvents = 1;
    posusbopen->osusbopenpipe[0] = Pipe(OS_USBPIPE_LOCKIN, 8);
    posusbopen->osusbopenpipe[1] = Pipe(OS_USBPIPE_LOCKOUT, 9);
    posusbopen->osusbopenpipe[2] =
        Pipe(OS_USBPIPE_BULKINTERRUPT, 3, OS_USBPIPEFLAGS_BULKINTERRUPT | OS_USBPIPEFLAGS_MONITORBUTTONEVENTS);
    posusbopen->osusbopenpipe[3] = Pipe(OS_USBPIPE_MGRIN, 4, OS_USBPIPEFLAGS_REMOVEFROMNET);
    // With empty lock ports the open fails. The stored table is already folded: the bulk-interrupt
    // entry now sits in the interrupt slot with only the button-events flag, and slot 7 is empty.
    EXPECT_EQ(m_posusb->Open(posusbopen.get(), true), OS_STS_FAIL);
    EXPECT_TRUE(OsTestLogContains("Missing lock port...0/0"));
    const OsUsbOpenPipe *aosusbopenpipe = Pod()->m_osusbopen.osusbopenpipe;
    EXPECT_EQ(aosusbopenpipe[OS_USBPIPE_INTERRUPT].eosusbpipe, OS_USBPIPE_INTERRUPT);
    EXPECT_EQ(aosusbopenpipe[OS_USBPIPE_INTERRUPT].u32PipeFlags, OS_USBPIPEFLAGS_MONITORBUTTONEVENTS);
    EXPECT_EQ(aosusbopenpipe[OS_USBPIPE_BULKINTERRUPT].eosusbpipe, OS_USBPIPE_UNDEFINED);
    EXPECT_EQ(aosusbopenpipe[OS_USBPIPE_MGRIN].eosusbpipe, OS_USBPIPE_MGRIN) << "the network keeps usbhttp entries";
    OsUsbFieldSet(osusbfindNet.szLockPortIn, "6001");
    OsUsbFieldSet(osusbfindNet.szLockPortOut, "6002");
    // With lock ports set the open tries the lock, gets no answer, fails busy and holds no lock.
    EXPECT_EQ(m_posusb->Open(posusbopen.get(), true), OS_STS_BUSY) << "nothing answers on the lock ports";
    EXPECT_TRUE(OsTestLogContains("DeviceLock failed...4"));
    EXPECT_EQ(m_posusb->GetImpl()->IsDeviceLocked(), 0);
    // blNoLock together with false opens without connecting: no sockets, no lock and no fake
    // files.
    posusbopen->blNoLock = 1;
    SetCfg(OS_CFGTAG_FORCENETTIMEOUTLOCKOUTCONNECT, "1234");
    ASSERT_EQ(m_posusb->Open(posusbopen.get(), false), OS_STS_SUCCESS);
    EXPECT_EQ(Pod()->m_lIsOpen.load(), 1);
    EXPECT_EQ(Pod()->m_osusbinfo.osusbfind.eosusbconnection, OS_USBCONNECTION_ADDED);
    EXPECT_EQ(Pod()->m_alTimeout[OS_USBPIPE_CONTROL].load(), 1234);
    // Every logical pipe from bulk in up to, but not including, OS_USBPIPE_LAST must still be
    // without a socket.
    for (int32_t eosusbpipe = OS_USBPIPE_BULKIN; eosusbpipe < OS_USBPIPE_LAST; ++eosusbpipe) {
        EXPECT_EQ(Pod()->m_osusbinfo.aposocket[eosusbpipe], nullptr) << eosusbpipe;
    }
    EXPECT_EQ(m_posusb->GetImpl()->IsDeviceLocked(), 0);
    EXPECT_EQ(OsPlatUsbScanFakeOpenFiles(), 0u);
    m_posusb->Close(false, "test", 3);
    EXPECT_EQ(Pod()->m_lIsOpen.load(), 0);
}

// Which entries a session keeps, where the bulk-interrupt entry goes and
// which logical pipe each of the driver's pipes opens as.
TEST(UsbOpenPipeTest, EntriesAreChosenFoldedAndMatchedAsTheTablesSay)
{
    struct Case {
        const char *szName;
        std::vector<OsUsbOpenPipe> vosusbopenpipe;
        uint8_t blMonitorButtonEvents;
        OsUsbPipeChoice osusbpipechoice;
        std::vector<int32_t> vlKept;
    };
    const uint32_t kMbe = OS_USBPIPEFLAGS_MONITORBUTTONEVENTS;
    const uint32_t kNotMbe = OS_USBPIPEFLAGS_NOTMONITORBUTTONEVENTS;
    const uint32_t kNet = OS_USBPIPEFLAGS_REMOVEFROMNET;
    // All three choice flags are off for a plain USB session; the usbhttp, net and windows cases
    // turn on the flags they need.
    const OsUsbPipeChoice kUsb{false, false, false};
    for (const Case &c : std::vector<Case>{
             {"any order",
              {Pipe(OS_USBPIPE_INTERRUPT, 3, kMbe), Pipe(OS_USBPIPE_BULKOUT, 2), Pipe(OS_USBPIPE_BULKIN, 1)},
              1, kUsb, {1, 2, 6}},
             {"ends at pipe 0", {Pipe(OS_USBPIPE_BULKIN, 1), Pipe(OS_USBPIPE_BULKOUT, 2), Pipe(OS_USBPIPE_UNDEFINED, 0),
                                 Pipe(OS_USBPIPE_MGRIN, 4)}, 0, kUsb, {1, 2}},
             {"ends above 12", {Pipe(OS_USBPIPE_BULKIN, 1), Pipe(OS_USBPIPE_LAST, 2), Pipe(OS_USBPIPE_MGRIN, 4)}, 0,
              kUsb, {1}},
             {"an interrupt line nobody needs", {Pipe(OS_USBPIPE_INTERRUPT, 3)}, 0, kUsb, {}},
             {"a paused interrupt line", {Pipe(OS_USBPIPE_INTERRUPT, 3, OS_USBPIPEFLAGS_PAUSE)}, 0, kUsb, {6}},
             {"button events unwatched", {Pipe(OS_USBPIPE_INTERRUPT, 3, kMbe)}, 0, kUsb, {}},
             {"not for button watchers", {Pipe(OS_USBPIPE_INTERRUPT, 3, kNotMbe)}, 1, kUsb, {}},
             {"a bulk interrupt entry", {Pipe(OS_USBPIPE_BULKINTERRUPT, 3, OS_USBPIPEFLAGS_BULKINTERRUPT | kNotMbe)},
              0, kUsb, {7}},
             {"usbhttp entries", {Pipe(OS_USBPIPE_MGRIN, 4, kNet), Pipe(OS_USBPIPE_BULKIN, 1)}, 0,
              {false, true, false}, {1}},
             {"net drops net interrupt entries",
              {Pipe(OS_USBPIPE_INTERRUPT, 3, kMbe | kNet), Pipe(OS_USBPIPE_MGRIN, 4, kNet)},
              1, {true, true, false}, {10}},
             {"windows entries", {Pipe(OS_USBPIPE_MGROUT, 5, OS_USBPIPEFLAGS_REMOVEFROMWINDOWS)}, 0,
              {false, false, true}, {}},
         }) {
        SCOPED_TRACE(c.szName);
        auto posusbopen = std::make_unique<OsUsbOpen>();
        posusbopen->blMonitorButtonEvents = c.blMonitorButtonEvents;
        // Entries go into the description's first slots. Selection stops at an undefined entry or
        // at an OS_USBPIPE_LAST entry, so the entries after either are dropped.
        for (size_t i = 0; i < c.vosusbopenpipe.size(); ++i) {
            posusbopen->osusbopenpipe[i] = c.vosusbopenpipe[i];
        }
        OsUsbOpenPipe aosusbopenpipe[OS_USBOPEN_PIPES];
        OsUsbOpenSelectPipes(*posusbopen, c.osusbpipechoice, aosusbopenpipe);
        std::vector<int32_t> vlKept;
        for (int32_t l = 0; l < static_cast<int32_t>(OS_USBOPEN_PIPES); ++l) {
            if (aosusbopenpipe[l].eosusbpipe != OS_USBPIPE_UNDEFINED) {
                // The output is indexed by logical pipe, so every kept entry sits at the index
                // equal to its own type.
                EXPECT_EQ(aosusbopenpipe[l].eosusbpipe, l);
                vlKept.push_back(l);
            }
        }
        EXPECT_EQ(vlKept, c.vlKept);
    }

    auto posusbopen = std::make_unique<OsUsbOpen>();
    posusbopen->osusbopenpipe[1] = Pipe(OS_USBPIPE_BULKIN, 1);
    posusbopen->osusbopenpipe[12] = Pipe(OS_USBPIPE_LOCKOUT, 9);
    // OsUsbOpenHasLockPipe looks past the undefined slot 0 but only at slots 0 to 12. A lock entry
    // in slot 12 counts; the same kind of entry in slot 13 does not.
    EXPECT_TRUE(OsUsbOpenHasLockPipe(*posusbopen)) << "past the end, within the first 13";
    posusbopen->osusbopenpipe[12] = OsUsbOpenPipe{};
    posusbopen->osusbopenpipe[13] = Pipe(OS_USBPIPE_LOCKIN, 8);
    EXPECT_FALSE(OsUsbOpenHasLockPipe(*posusbopen));

    // A four-pipe configuration. The loop below uses the endpoint number minus one as the index
    // into aPipeInfo, so endpoint 5 has no pipe of its own.
    OsPlatUsbScanPipeConfiguration configuration{
        4, {{512, 0x81, 0, 2}, {512, 0x01, 0, 2}, {8, 0x83, 10, 3}, {512, 0x84, 0, 2}}};
    for (uint8_t u8Endpoint : {uint8_t{0x03}, uint8_t{0x04}, uint8_t{0x05}}) {
        SCOPED_TRACE(u8Endpoint);
        OsUsbOpenPipe aosusbopenpipe[OS_USBOPEN_PIPES] = {};
        aosusbopenpipe[7] = Pipe(OS_USBPIPE_BULKINTERRUPT, u8Endpoint, OS_USBPIPEFLAGS_BULKINTERRUPT | kMbe);
        // Endpoint 3 folds into slot 6 keeping only the button-events flag, and endpoint 4 keeps
        // the bulk-interrupt flag as well. Endpoint 5 is dropped altogether, and slot 7 ends empty
        // in every case.
        OsUsbOpenFoldUsb(aosusbopenpipe, configuration, 4);
        EXPECT_EQ(aosusbopenpipe[7].eosusbpipe, OS_USBPIPE_UNDEFINED);
        EXPECT_EQ(aosusbopenpipe[6].eosusbpipe, u8Endpoint == 5 ? OS_USBPIPE_UNDEFINED : OS_USBPIPE_INTERRUPT);
        EXPECT_EQ(aosusbopenpipe[6].u32PipeFlags,
                  u8Endpoint == 3 ? kMbe : u8Endpoint == 4 ? (OS_USBPIPEFLAGS_BULKINTERRUPT | kMbe) : 0u);
        if (u8Endpoint != 5) {
            // For example, endpoint 4 reads aPipeInfo[3], and that pipe matches the folded slot 6.
            EXPECT_EQ(OsUsbOpenMatchPipe(aosusbopenpipe, configuration.aPipeInfo[u8Endpoint - 1]), 6);
        }
    }
    // Entries for the matching checks. The interrupt entry in slot 6 has no bulk-interrupt flag,
    // so the fourth configured pipe matches no slot and gives 0.
    OsUsbOpenPipe aosusbopenpipe[OS_USBOPEN_PIPES] = {};
    aosusbopenpipe[1] = Pipe(OS_USBPIPE_BULKIN, 0x81);
    aosusbopenpipe[2] = Pipe(OS_USBPIPE_BULKOUT, 0x01);
    aosusbopenpipe[3] = Pipe(OS_USBPIPE_CONTROL, 0x01);
    aosusbopenpipe[4] = Pipe(OS_USBPIPE_IMAGEFRONT, 0x01);
    aosusbopenpipe[6] = Pipe(OS_USBPIPE_INTERRUPT, 0x04);
    EXPECT_EQ(OsUsbOpenMatchPipe(aosusbopenpipe, configuration.aPipeInfo[0]), 1) << "the first matching pipe";
    EXPECT_EQ(OsUsbOpenMatchPipe(aosusbopenpipe, configuration.aPipeInfo[1]), 2) << "the endpoint's low bits";
    EXPECT_EQ(OsUsbOpenMatchPipe(aosusbopenpipe, configuration.aPipeInfo[3]), 0)
        << "a bulk endpoint without the bulk-interrupt flag";
    // Access modes by pipe type: manager-in reads, bulk-out-interrupt writes, and control gets an
    // empty string.
    EXPECT_STREQ(OsUsbOpenPipeAccess(OS_USBPIPE_MGRIN), "R");
    EXPECT_STREQ(OsUsbOpenPipeAccess(OS_USBPIPE_BULKOUTINTERRUPT), "W");
    EXPECT_STREQ(OsUsbOpenPipeAccess(OS_USBPIPE_CONTROL), "");
}

// A simulated scanner opens and resets nothing; its close ends the hook's
// interrupt request before anything else.
TEST_F(UsbOpenCloseTest, ASimulatedScannerOpensNothingAndItsCloseCancelsTheHookFirst)
{
    // The scenario file tells the simulation library where to write its transcript, and the
    // environment variable points the library at the scenario.
    std::string szTranscript = PathOf("usb.transcript");
    OsTestWriteFile(PathOf("scenario"), "transcript=" + szTranscript + "\n");
    setenv("SIMSCANNER_SCENARIO", PathOf("scenario").c_str(), 1);
    COsFile osfile;
    ASSERT_EQ(osfile.SharedLibraryLoad(ZVS_SIMUSB, OS_FILEOPEN_CREATEALWAYS, nullptr, 0), OS_STS_SUCCESS);
    {
        COsUsb osusb;
        ASSERT_EQ(osusb.Init(1, g_szOsTestUsbModels, "<options><simulation>true</simulation><mdl>A</mdl></options>", &osfile),
                  OS_STS_SUCCESS);
        ASSERT_EQ(osusb.FindFirst(&m_osusbfind, "models"), OS_STS_SUCCESS);
        size_t sizetOpens = OsPlatUsbScanFakeOpenCount(kDevice);
        std::unique_ptr<OsUsbOpen> posusbopen = Description();
        ASSERT_EQ(osusb.Open(posusbopen.get(), false), OS_STS_SUCCESS);
        // The open touched no fake file, and the device file's open count is unchanged.
        EXPECT_EQ(OsPlatUsbScanFakeOpenFiles(), 0u);
        EXPECT_EQ(OsPlatUsbScanFakeOpenCount(kDevice), sizetOpens);
        uint8_t au8Out[2] = {7, 8};
        uint32_t u32Returned = 0;
        EXPECT_EQ(osusb.Ioctl(OS_USBIOCTL_BULKOUT, nullptr, 0, au8Out, 2, &u32Returned, 0), OS_STS_SUCCESS);
        osusb.Close(false, "test", 1);
        EXPECT_EQ(osusb.GetImpl()->GetPod()->m_lIsOpen.load(), 0);
    }
    osfile.SharedLibraryFree();
    unsetenv("SIMSCANNER_SCENARIO");
    std::string szText = OsTestReadFile(szTranscript);
    EXPECT_EQ(szText.find("VIOLATION"), std::string::npos) << szText;
    // The transcript must hold an "op=2 cancel=0" line, and the "op=12 cancel=1" line must be the
    // last op line written.
    EXPECT_NE(szText.find("op=2 cancel=0"), std::string::npos) << szText;
    size_t sizetClose = szText.find("op=12 cancel=1");
    ASSERT_NE(sizetClose, std::string::npos) << szText;
    EXPECT_EQ(szText.find("op=", sizetClose + 1), std::string::npos) << "nothing after the close's cancel";
}
