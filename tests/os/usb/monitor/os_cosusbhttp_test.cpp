/*
 * Tests how a COsUsbHttp channel object is built, started and stopped, and how it reacts to user
 * and buttons changes, without a real scanner behind it. The fixture points the common folders at
 * the test environment, names the model zq100 and resets the fake usbscan layer. Helpers build
 * short-lived channels to read the identity (pcid) they produce. Most tests reach the private
 * state through OsUsbHttpImplOf and check its fields directly, or count lines in the test log.
 * Timing-dependent checks either poll with a bound or swap in the test clock's wait.
 */
#include "usb/monitor/os_cosusbhttp.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "os_coscfg.h"
#include "os_cosfile.h"
#include "os_testenv.h"
#include "os_testusbsession.h"
#include "usb/monitor/os_cosusbhttpimpl.h"
#include "usb/session/os_cosusbwait.h"
#include "usbscan.h"

namespace {

// The serial number SN1 is what the failed-start test expects to find in m_osusbfind; the device
// file name is one the fake usbscan layer will not open.
constexpr char kUsbDeviceList[] = "<devicelist><device><group>models</group><devicetype>adf</devicetype>"
                                  "<zqscannerservice>true</zqscannerservice><usb><vid>0x1</vid><pid>0x2</pid>"
                                  "<serialnumber>SN1</serialnumber><devicefilename>\\\\.\\Usbscan7</devicefilename>"
                                  "</usb></device></devicelist>";
// A well-formed lowercase GUID, used as a stored identity that must be kept as it is.
constexpr char kGuid[] = "0f8fad5b-d9cb-469f-a165-70867728950e";

// Checks only the length (36) and that each character is a hyphen, a digit or a lowercase hex
// letter, not where the hyphens sit. kGuid passes; the braced form is 38 characters and fails, as
// does any uppercase letter.
bool IsNewPcid(const std::string &a_szPcid)
{
    if (a_szPcid.size() != 36) {
        return false;
    }
    for (char ch : a_szPcid) {
        // The cast to unsigned char keeps isdigit defined for characters with the high bit set.
        if (ch != '-' && !isdigit(static_cast<unsigned char>(ch)) && (ch < 'a' || ch > 'f')) {
            return false;
        }
    }
    return true;
}

class UsbHttpTest : public OsTestStartedEnv {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(OsTestStartedEnv::SetUp());
        // The shared root is set so that the paths test can show the channel never creates it.
        SetCfg(OS_CFGTAG_ROOTCOMMONDIRECTORY, PathOf("common"));
        SetCfg(OS_CFGTAG_ROOTCOMMONDIRECTORYSHARED, PathOf("shared"));
        SetCfg(OS_CFGTAG_MODELDIRECTORYREAL, "zq100");
        // Resets the fake layer so that each test's count of open device files starts from zero.
        OsPlatUsbScanFakeReset();
    }
    void TearDown() override
    {
        // Clears any usbscan provider a test installed, so the next test does not inherit it.
        OsPlatUsbScanSetProvider(nullptr);
        OsTestStartedEnv::TearDown();
    }
    std::string TestFolder() const { return PathOf("test"); }
    // Builds a channel with the default button maximum and no device list, lets it fill a 64-byte
    // buffer with the identity, and destroys it. a_blSetup is passed through so the concurrency
    // test can mix both kinds of channel.
    std::string PcidOf(bool a_blSetup)
    {
        char szPcid[64] = {};
        COsUsbHttp osusbhttp(-1, TestFolder().c_str(), nullptr, a_blSetup, szPcid, sizeof(szPcid));
        return szPcid;
    }
    // A pnp list of one USB scanner whose device file does not open.
    void WriteUsbPnpList() { OsTestWriteFile(TestFolder() + "/pnp.list", kUsbDeviceList); }
};

} // namespace

// -1 is the only value turned into 9. 0 to 31 are kept. 32 and any other negative value are
// clamped to 31 and logged as out of range; -7, for example, gives 31 and a log line.
TEST_F(UsbHttpTest, ButtonMaximumIsNineForMinusOneAndAtMostThirtyOne)
{
    struct Case {
        int32_t lGiven;
        uint32_t u32Kept;
        bool blLogged;
    };
    const Case acase[] = {{-1, 9, false}, {0, 0, false}, {5, 5, false}, {31, 31, false}, {32, 31, true},
                          {-7, 31, true}};
    for (const Case &c : acase) {
        // Only the log written after this mark is searched, so lines from earlier cases cannot
        // satisfy this one.
        size_t sizetFrom = OsTestLogText().size();
        COsUsbHttp osusbhttp(c.lGiven, nullptr, nullptr, false, nullptr, 0);
        EXPECT_EQ(OsUsbHttpImplOf(&osusbhttp)->m_u32MaxButtons, c.u32Kept) << c.lGiven;
        std::string szLog = OsTestLogText().substr(sizetFrom);
        EXPECT_NE(szLog.find("event>>> maxbuttons=" + std::to_string(c.u32Kept)), std::string::npos) << c.lGiven;
        EXPECT_EQ(szLog.find("is out of range") != std::string::npos, c.blLogged) << c.lGiven;
    }
}

// A bare or braced GUID is kept word for word. A missing file, an empty file or a file holding no
// GUID gets a fresh identity. In every case the returned identity equals the file's content, so a
// replacement is also written back.
TEST_F(UsbHttpTest, StoredIdentityIsKeptOrReplacedWhenItIsNoGuid)
{
    struct Case {
        const char *szStored; // null: no file
        bool blKept;
    };
    const std::string szBraces = std::string("{") + kGuid + "}";
    const Case acase[] = {{nullptr, false}, {kGuid, true}, {szBraces.c_str(), true}, {"not a guid", false},
                          {"", false}};
    for (const Case &c : acase) {
        // Each case starts from an empty folder so a file left by the case before cannot be read.
        std::filesystem::remove_all(TestFolder());
        std::filesystem::create_directories(TestFolder());
        if (c.szStored != nullptr) {
            OsTestWriteFile(TestFolder() + "/pcid.txt", c.szStored);
        }
        std::string szPcid = PcidOf(false);
        std::string szFile = OsTestReadFile(TestFolder() + "/pcid.txt");
        EXPECT_EQ(szPcid, szFile);
        if (c.blKept) {
            EXPECT_EQ(szPcid, c.szStored);
        } else {
            EXPECT_TRUE(IsNewPcid(szPcid)) << szPcid;
        }
    }
    EXPECT_TRUE(OsTestLogContains("Bad pcid (we'll try to make a new one)...<not a guid>"));
}

// Without set-up the object makes the identity and nothing else.
TEST_F(UsbHttpTest, WithoutSetUpOnlyTheIdentityIsMadeAndStopTouchesNothing)
{
    // The buffer is declared outside the scope so it can still be read after the channel is
    // destroyed.
    char szPcid[64] = {};
    {
        COsUsbHttp osusbhttp(-1, TestFolder().c_str(), nullptr, false, szPcid, sizeof(szPcid));
        COsUsbHttpImpl *p = OsUsbHttpImplOf(&osusbhttp);
        EXPECT_EQ(p->m_posxml, nullptr);
        EXPECT_EQ(p->m_hStopEvent, nullptr);
        EXPECT_STREQ(p->m_szButtonsPath, "");
        // Calling stop on a channel that was never set up must add nothing: the checks below find
        // only the identity file, no buttons file, no request logged and no open device file.
        osusbhttp.MonitorStop(true);
    }
    EXPECT_TRUE(IsNewPcid(szPcid));
    std::vector<std::string> vszNames;
    for (const auto &entry : std::filesystem::directory_iterator(TestFolder())) {
        vszNames.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(vszNames, std::vector<std::string>{"pcid.txt"});
    EXPECT_FALSE(std::filesystem::exists(PathOf("common/zqscannerservice/filters/zq100.buttons")));
    EXPECT_FALSE(OsTestLogContains("event>>> req"));
    EXPECT_EQ(OsPlatUsbScanFakeOpenFiles(), 0u);
}

TEST_F(UsbHttpTest, IdentityFileOthersCouldWriteIsNeitherUsedNorReplaced)
{
    struct Case {
        const char *szName;
        bool blLink;
        mode_t mode;
    };
    // A symlink, a group-writable file and an other-writable file are each refused.
    const Case acase[] = {{"link", true, 0644}, {"group-writable", false, 0664}, {"other-writable", false, 0646}};
    for (const Case &c : acase) {
        std::filesystem::remove_all(TestFolder());
        std::filesystem::create_directories(TestFolder());
        std::string szPath = TestFolder() + "/pcid.txt";
        if (c.blLink) {
            OsTestWriteFile(PathOf("elsewhere"), kGuid);
            std::filesystem::create_symlink(PathOf("elsewhere"), szPath);
        } else {
            OsTestWriteFile(szPath, kGuid);
            // chmod runs after the write so the process umask cannot mask the group or other write
            // bits.
            chmod(szPath.c_str(), c.mode);
        }
        size_t sizetFrom = OsTestLogText().size();
        std::string szPcid = PcidOf(false);
        EXPECT_TRUE(IsNewPcid(szPcid)) << c.szName;
        EXPECT_NE(szPcid, kGuid) << c.szName;
        // The channel uses a new identity in memory but does not overwrite the refused file, which
        // still holds kGuid.
        EXPECT_EQ(OsTestReadFile(szPath), kGuid) << c.szName;
        EXPECT_NE(OsTestLogText().substr(sizetFrom).find("pcid file is a link or writable by others"),
                  std::string::npos)
            << c.szName;
    }
}

TEST_F(UsbHttpTest, NewIdentityFileIsReadableByAllAndWritableByItsOwnerOnly)
{
    // With umask 0, the 0644 result can only come from the mode the code itself sets; 022 is
    // restored right after.
    umask(0);
    std::string szPcid = PcidOf(false);
    umask(022);
    struct stat st {};
    ASSERT_EQ(stat((TestFolder() + "/pcid.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    EXPECT_TRUE(IsNewPcid(szPcid));
}

TEST_F(UsbHttpTest, ChannelsMadeAtOnceAgreeOnOneIdentity)
{
    // Six channels are built at once, alternating set-up on and off, for five rounds. Each must
    // return the identity found in the file; two constructors that each made and wrote their own
    // identity would make this fail.
    constexpr int kChannels = 6;
    for (int lRound = 0; lRound < 5; ++lRound) {
        // Removing the folder makes every round race to create the identity file from nothing.
        std::filesystem::remove_all(TestFolder());
        std::vector<std::string> vszPcid(kChannels);
        std::vector<std::thread> vthread;
        for (int i = 0; i < kChannels; ++i) {
            vthread.emplace_back([this, &vszPcid, i] { vszPcid[i] = PcidOf(i % 2 == 0); });
        }
        for (std::thread &thread : vthread) {
            thread.join();
        }
        std::string szFile = OsTestReadFile(TestFolder() + "/pcid.txt");
        ASSERT_TRUE(IsNewPcid(szFile));
        for (const std::string &szPcid : vszPcid) {
            EXPECT_EQ(szPcid, szFile) << "round " << lRound;
        }
    }
}

// With a test folder, every channel file lives under it. Without one, the lists and filters
// folders under common/zqscannerservice are used, with the model name zq100. The identity goes
// into the filters folder and the shared root is never created.
TEST_F(UsbHttpTest, PathsComeFromTheTestFolderOrTheServiceFolder)
{
    std::filesystem::create_directories(TestFolder());
    {
        COsUsbHttp osusbhttp(-1, TestFolder().c_str(), nullptr, true, nullptr, 0);
        COsUsbHttpImpl *p = OsUsbHttpImplOf(&osusbhttp);
        EXPECT_EQ(std::string(p->m_szTestFolder), TestFolder());
        EXPECT_EQ(std::string(p->m_szPnpListPath), TestFolder() + "/pnp.list");
        EXPECT_EQ(std::string(p->m_szButtonsPath), TestFolder() + "/test.buttons");
        EXPECT_EQ(std::string(p->m_szButtonsFolder), TestFolder());
        EXPECT_STREQ(p->m_szButtonsName, "test.buttons");
        EXPECT_EQ(std::string(p->m_szEventsPath), TestFolder() + "/test.events");
        EXPECT_EQ(std::string(p->m_szFilterPath), PathOf("common/zqscannerservice/filters/zq100.filter"));
        EXPECT_EQ(std::string(p->m_szPairingIdPath), PathOf("common/zqscannerservice/filters/zq100.pi"));
        EXPECT_NE(p->m_posxml, nullptr);
    }
    COsUsbHttp osusbhttp(-1, nullptr, nullptr, true, nullptr, 0);
    COsUsbHttpImpl *p = OsUsbHttpImplOf(&osusbhttp);
    EXPECT_STREQ(p->m_szTestFolder, "");
    EXPECT_EQ(std::string(p->m_szPnpListPath), PathOf("common/zqscannerservice/lists/zq100.pnp.list"));
    EXPECT_EQ(std::string(p->m_szButtonsPath), PathOf("common/zqscannerservice/filters/zq100.buttons"));
    // Nothing of the channel lives in the shared folder.
    EXPECT_EQ(std::string(p->m_szEventsPath), PathOf("common/zqscannerservice/lists/zq100.events"));
    EXPECT_TRUE(OsTestExists(PathOf("common/zqscannerservice/filters/pcid.txt")));
    EXPECT_FALSE(OsTestExists(PathOf("shared")));
}

// A Monitor thread that cannot open the scanner fails the start, which
// leaves nothing behind; the stop after it does nothing more.
TEST_F(UsbHttpTest, StartFailsWhenTheMonitorCannotOpenTheScanner)
{
    std::filesystem::create_directories(TestFolder());
    // The pnp list names the scanner the fake cannot open, so the Monitor thread fails and the
    // start returns false.
    WriteUsbPnpList();
    COsUsbHttp osusbhttp(-1, TestFolder().c_str(), nullptr, true, nullptr, 0);
    EXPECT_FALSE(osusbhttp.MonitorStart(kUsbDeviceList));
    EXPECT_TRUE(OsTestLogContains("COsUsbHttps::Monitor ran into a problem...1"));
    COsUsbHttpImpl *p = OsUsbHttpImplOf(&osusbhttp);
    EXPECT_STREQ(p->m_osusbfind.szSerialNumber, "SN1");
    // After the failed start, every thread, the socket and the reply link are null, and no device
    // file is left open.
    EXPECT_EQ(p->m_posthreadMonitor, nullptr);
    EXPECT_EQ(p->m_posthreadEvent, nullptr);
    EXPECT_EQ(p->m_poslnkReplies, nullptr);
    EXPECT_EQ(p->m_possocket, nullptr);
    EXPECT_EQ(p->m_blStarted.load(), 0);
    EXPECT_EQ(OsPlatUsbScanFakeOpenFiles(), 0u);
    // Counting delete-object lines before and after the second stop shows that stop frees nothing
    // more.
    size_t sizetDeletes = OsTestLogCount("delete-object");
    osusbhttp.MonitorStop(true);
    EXPECT_EQ(OsTestLogCount("delete-object"), sizetDeletes);
}

// A start that goes through, twice, then a stop twice.
TEST_F(UsbHttpTest, StartAndStopTwiceRunTheirWorkOnce)
{
    std::filesystem::create_directories(TestFolder());
    COsUsbHttp osusbhttp(-1, TestFolder().c_str(), nullptr, true, nullptr, 0);
    COsUsbHttpImpl *p = OsUsbHttpImplOf(&osusbhttp);
    ASSERT_TRUE(osusbhttp.MonitorStart(""));
    COsThread *posthreadMonitor = p->m_posthreadMonitor;
    // A second start while running returns true and keeps the same Monitor thread.
    EXPECT_TRUE(osusbhttp.MonitorStart(""));
    EXPECT_EQ(p->m_posthreadMonitor, posthreadMonitor);
    osusbhttp.MonitorStop(false);
    size_t sizetDeletes = OsTestLogCount("delete-object");
    EXPECT_GT(sizetDeletes, 0u);
    // The second stop logs no deletions, and m_blStopping stays 1 after both stops.
    osusbhttp.MonitorStop(false);
    EXPECT_EQ(OsTestLogCount("delete-object"), sizetDeletes);
    EXPECT_EQ(p->m_blStarted.load(), 0);
    EXPECT_EQ(p->m_blStopping.load(), 1);
}

TEST_F(UsbHttpTest, UserChangeSetsOrClearsTheUserAndAsksForAnUpdate)
{
    // Forcing the host name into the display string is why only the "alice - " prefix is checked.
    SetCfg(OS_CFGTAG_FORCEHTTPEVENTADDHOSTNAME, "1");
    COsUsbHttp osusbhttp(-1, TestFolder().c_str(), nullptr, true, nullptr, 0);
    COsUsbHttpImpl *p = OsUsbHttpImplOf(&osusbhttp);
    osusbhttp.MonitorUserChanged("true", "x", "alice");
    EXPECT_STREQ(p->m_szUserName, "alice");
    EXPECT_EQ(std::string(p->m_szDisplayString).rfind("alice - ", 0), 0u) << p->m_szDisplayString;
    EXPECT_STREQ(p->m_szLoggedIn, "true");
    EXPECT_STREQ(p->m_szSecond, "x");
    EXPECT_EQ(p->m_blUpdateOcp.load(), 1);
    // The flag is cleared so that the loop can show each round sets it again.
    p->m_blUpdateOcp = 0;
    // Only the exact text counts as logged in.
    for (const char *szLoggedIn : {"false", "TRUE", ""}) {
        // Each round first logs alice in, so the clearing done by the second call can be seen.
        osusbhttp.MonitorUserChanged("true", "", "alice");
        osusbhttp.MonitorUserChanged(szLoggedIn, "", "bob");
        EXPECT_STREQ(p->m_szUserName, "") << szLoggedIn;
        EXPECT_STREQ(p->m_szDisplayString, "") << szLoggedIn;
        EXPECT_EQ(p->m_blUpdateOcp.load(), 1);
    }
    EXPECT_TRUE(OsTestLogContains("event>>> MonitorUserChanged(false,,bob)"));
}

// A network user who leaves is withdrawn once the Monitor thread has seen
// it; the cancels until then pause on the session wait, which a test's
// recorder sees.
TEST_F(UsbHttpTest, LeavingNetworkUserIsWithdrawnAfterPausesOnTheSessionWait)
{
    COsUsbHttp osusbhttp(-1, TestFolder().c_str(), nullptr, true, nullptr, 0);
    COsUsbHttpImpl *p = OsUsbHttpImplOf(&osusbhttp);
    // The channel was not started through MonitorStart. Faking the started flag and the Ethernet
    // wire makes the logout take the network withdraw path.
    p->m_blStarted = 1;
    p->m_osusbfind.eosusbwire = OS_USBWIRE_ETHER;
    // The test clock's wait advances a fake clock instead of sleeping, so a hundred 10 ms cancels
    // measure exactly 1000 ms. The real wait is restored before the checks.
    OsUsbSetWait(OsTestUsbClockWait);
    int64_t s64Start = OsTestUsbClockMs();
    osusbhttp.MonitorUserChanged("false", "", "alice");
    OsUsbSetWait(nullptr);
    p->m_blStarted = 0;
    // A hundred cancels of 10 ms each, as no Monitor thread runs here.
    EXPECT_EQ(OsTestUsbClockMs() - s64Start, 1000);
    EXPECT_TRUE(OsTestLogContains("event>>> DeleteApiScannerEvent enter(0,1,1)..."));
}

// The watch's first call, made as it starts, is no change; later ones are.
TEST_F(UsbHttpTest, ButtonsFileChangeAsksForAnUpdateButTheWatchStartDoesNot)
{
    std::filesystem::create_directories(TestFolder());
    COsUsbHttp osusbhttp(-1, TestFolder().c_str(), nullptr, true, nullptr, 0);
    COsUsbHttpImpl *p = OsUsbHttpImplOf(&osusbhttp);
    COsFile osfile;
    // A separate COsFile watches the buttons file with the channel's own callback, so no Monitor
    // thread is needed.
    ASSERT_EQ(osfile.MonitorFolder("COsUsbHttp::MonitorStart(.buttons)", p->m_szButtonsFolder, p->m_szButtonsName,
                                   COsUsbHttp::CallbackButtonsFolder, &osusbhttp),
              OS_STS_SUCCESS);
    EXPECT_EQ(p->m_blUpdateOcp.load(), 0);
    OsTestWriteFile(p->m_szButtonsPath, "<ocpbuttons/>");
    // Polls for up to five seconds, stopping as soon as the callback sets the flag.
    for (int i = 0; i < 500 && p->m_blUpdateOcp.load() == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    osfile.MonitorStop();
    EXPECT_EQ(p->m_blUpdateOcp.load(), 1);
    EXPECT_TRUE(OsTestLogContains("event>>> COsUsbHttp::UpdateOcp()"));
}

TEST_F(UsbHttpTest, UpdateWakesAUsbPollOnlyWhenAsked)
{
    COsUsbHttp osusbhttp(-1, TestFolder().c_str(), nullptr, true, nullptr, 0);
    COsUsbHttpImpl *p = OsUsbHttpImplOf(&osusbhttp);
    // Faking the started flag and the USB wire makes UpdateOcp reach the update event.
    p->m_blStarted = 1;
    p->m_osusbfind.eosusbwire = OS_USBWIRE_USB;
    EXPECT_TRUE(osusbhttp.UpdateOcp(false));
    EXPECT_EQ(p->m_blUpdateOcp.load(), 1);
    // UpdateOcp(false) sets the flag but does not signal the event, so a zero wait times out;
    // UpdateOcp(true) signals it.
    EXPECT_EQ(OsPlatHandleWait(p->m_hUpdateEvent, 0), OS_STS_TIMEOUT);
    EXPECT_TRUE(osusbhttp.UpdateOcp(true));
    EXPECT_EQ(OsPlatHandleWait(p->m_hUpdateEvent, 0), OS_STS_SUCCESS);
    p->m_blStarted = 0;
}
