// The scanner service's on-line marker. This program is the client; a copy
// of it named "zqscannerservice", re-run in a role, is the service that
// holds the marker ("service") or a service that never takes it ("idle").
#include "usb/monitor/os_cosmonitoronline.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "os_coscfg.h"
#include "os_coscfgswitch.h"
#include "os_testenv.h"
#include "os_testpeer.h"
#include "usb/discovery/os_cosdnsresolver.h"
#include "usb/session/os_cosusbpolicy.h"
#include "usb/session/os_cosusbwait.h"

namespace {

constexpr char kRoleMark[] = "--zvs-online-role";

// The session wait's recorder: pauses are counted, not slept, unless a
// test asks for a real pause per call to give another thread its turn.
struct OnlineWaits {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<int32_t> alWaits;
    int32_t lRealMs = 0;
};
OnlineWaits s_onlinewaits;

bool OnlineRecordWait(int32_t a_lMilliseconds, OsPlatHandle *, COsThread *)
{
    int32_t lRealMs = 0;
    {
        std::lock_guard<std::mutex> lock(s_onlinewaits.mutex);
        s_onlinewaits.alWaits.push_back(a_lMilliseconds);
        lRealMs = s_onlinewaits.lRealMs;
    }
    s_onlinewaits.cv.notify_all();
    std::this_thread::sleep_for(std::chrono::milliseconds(lRealMs));
    return true;
}

std::vector<int32_t> OnlineTakeWaits()
{
    std::lock_guard<std::mutex> lock(s_onlinewaits.mutex);
    std::vector<int32_t> alWaits;
    alWaits.swap(s_onlinewaits.alWaits);
    return alWaits;
}

// In the copy: the service's side, kept until the parent closes the channel.
void OnlineServe(const std::string &a_szRole)
{
    COsMonitorOnline osmonitoronline(OS_MONITORMODE_MONITOR);
    if (a_szRole == "service") {
        osmonitoronline.SetOnline();
    }
    OsTestPeerSay(osmonitoronline.IsOnline() == (a_szRole == "service") ? "ready" : "failed");
    OsTestPeerHear(60000);
}

class OnlineTest : public OsTestStartedEnv {
protected:
    void SetUp() override
    {
        OsTestStartedEnv::SetUp();
        std::vector<std::string> aszRole;
        if (OsTestPeerArgs(kRoleMark, &aszRole) && aszRole.size() == 2) {
            SetCfg(OS_CFGTAG_ROOTCOMMONDIRECTORY, aszRole[1]);
            OnlineServe(aszRole[0]);
            OsTestStartedEnv::TearDown();
            fflush(nullptr);
            _exit(0);
        }
        SetCfg(OS_CFGTAG_ROOTCOMMONDIRECTORY, PathOf("common"));
        OnlineTakeWaits();
        OsUsbSetWait(OnlineRecordWait);
    }
    void TearDown() override
    {
        OsUsbSetWait(nullptr);
        s_onlinewaits.lRealMs = 0;
        OsCfgSwitchesReset();
        OsUsbTerminateStatic();
        OsTestStartedEnv::TearDown();
    }

    std::string Marker() const { return PathOf("common/zqscannerservice/lists/online"); }

    // This program as the service's, linked (else copied) beside the test.
    std::unique_ptr<OsTestPeer> Peer(const std::string &a_szRole)
    {
        std::string szSelf = std::filesystem::read_symlink("/proc/self/exe").string();
        std::string szService = PathOf("bin/zqscannerservice");
        if (!OsTestExists(szService)) {
            std::filesystem::create_directories(PathOf("bin"));
            if (link(szSelf.c_str(), szService.c_str()) != 0) {
                std::filesystem::copy_file(szSelf, szService);
            }
        }
        return std::make_unique<OsTestPeer>(kRoleMark, std::vector<std::string>{a_szRole, PathOf("common")}, szService);
    }

    // The service is looked for among the given user's programs, or among
    // all without one.
    void LookAmong(const char *a_szUser)
    {
        OsCfgSwitchesReset();
        setenv("ZVS_USEUSERSFOLDER", a_szUser != nullptr ? "1" : "0", 1);
        SetCfg(OS_CFGTAG_USERNAME, a_szUser != nullptr ? a_szUser : "");
    }

    static std::string OwnUser()
    {
        struct passwd *ppasswd = getpwuid(geteuid());
        return ppasswd != nullptr ? ppasswd->pw_name : "";
    }
};

} // namespace

// Under the test switch no process or file is looked at: a client object
// is on line, a monitor-mode one while it holds the marker, which it makes
// readable by all and writable by its owner only.
TEST_F(OnlineTest, UnderTheTestSwitchAnObjectAnswersForItself)
{
    setenv("ZVS_VUXTSTASZQSCANNERSERVICE", "1", 1);
    LookAmong("zqnosuchuser");
    for (int32_t lMode : {1, 3, 4, 7}) {
        EXPECT_EQ(COsMonitorOnline(lMode).IsOnline(), lMode != 7) << lMode;
    }
    EXPECT_EQ(OsTestLogCount("Unrecognized monitor mode...7"), 1u);
    EXPECT_FALSE(OsTestExists(Marker()));

    COsMonitorOnline osmonitoronlineClient(OS_MONITORMODE_CLIENT);
    osmonitoronlineClient.SetOnline();
    osmonitoronlineClient.SetOffline();
    EXPECT_EQ(OsTestLogCount("Mode should be monitor...3"), 2u);
    EXPECT_FALSE(OsTestExists(Marker()));

    mode_t modeUmask = umask(0);
    COsMonitorOnline osmonitoronline(OS_MONITORMODE_MONITOR);
    EXPECT_FALSE(osmonitoronline.IsOnline());
    osmonitoronline.SetOnline();
    umask(modeUmask);
    EXPECT_TRUE(osmonitoronline.IsOnline());
    struct stat statMarker = {};
    ASSERT_EQ(stat(Marker().c_str(), &statMarker), 0);
    EXPECT_EQ(statMarker.st_mode & 07777, 0644u);
    osmonitoronline.SetOnline();
    EXPECT_EQ(OsTestLogCount("We're already online..."), 1u);
    EXPECT_TRUE(osmonitoronline.IsOnline());
    osmonitoronline.SetOffline();
    EXPECT_FALSE(osmonitoronline.IsOnline());
    EXPECT_FALSE(OsTestExists(Marker()));
    EXPECT_TRUE(OnlineTakeWaits().empty());
}

// The service does not take a marker whose owner could still write it: one
// another user made, or a link.
TEST_F(OnlineTest, AMarkerOthersCouldWriteIsNotTaken)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "only root can make a file another user owns";
    }
    setenv("ZVS_VUXTSTASZQSCANNERSERVICE", "1", 1);
    std::filesystem::create_directories(PathOf("common/zqscannerservice/lists"));
    for (bool blLink : {false, true}) {
        SCOPED_TRACE(blLink ? "link" : "another user's file");
        std::filesystem::remove(Marker());
        if (blLink) {
            OsTestWriteFile(PathOf("elsewhere"), "");
            ASSERT_EQ(symlink(PathOf("elsewhere").c_str(), Marker().c_str()), 0);
        } else {
            OsTestWriteFile(Marker(), "");
            ASSERT_EQ(chown(Marker().c_str(), 65534, 65534), 0);
        }
        size_t sizetLines = OsTestLogCount("zqscannerservice cannot mark itself online...");
        COsMonitorOnline osmonitoronline(OS_MONITORMODE_MONITOR);
        osmonitoronline.SetOnline();
        EXPECT_FALSE(osmonitoronline.IsOnline());
        EXPECT_EQ(OsTestLogCount("zqscannerservice cannot mark itself online..."), sizetLines + 1);
    }
}

// Without the switch a client whose service does not run is off line at
// once, even with the marker held in its own process.
TEST_F(OnlineTest, WithoutTheServicesProgramAClientIsOfflineAtOnce)
{
    LookAmong("zqnosuchuser");
    COsMonitorOnline osmonitoronlineService(OS_MONITORMODE_MONITOR);
    osmonitoronlineService.SetOnline();
    ASSERT_TRUE(osmonitoronlineService.IsOnline());
    EXPECT_FALSE(COsMonitorOnline(OS_MONITORMODE_CLIENT).IsOnline());
    EXPECT_EQ(OsTestLogCount("zqscannerservice is offline..."), 1u);
    EXPECT_TRUE(OnlineTakeWaits().empty());
}

// The service's program holds the marker in its own process: clients here
// see it, whether it is looked for among one user's programs or all, and
// see it gone once the service is killed, which leaves the file behind.
TEST_F(OnlineTest, ClientsSeeTheServiceUntilItIsKilled)
{
    std::unique_ptr<OsTestPeer> ppeer = Peer("service");
    ASSERT_EQ(ppeer->Line(), "ready");
    struct stat statMarker = {};
    ASSERT_EQ(stat(Marker().c_str(), &statMarker), 0);
    EXPECT_EQ(statMarker.st_mode & 07777, 0644u);
    const std::string szUser = OwnUser();
    for (const char *pszUser : {static_cast<const char *>(nullptr), szUser.c_str()}) {
        LookAmong(pszUser);
        for (int32_t lMode : {OS_MONITORMODE_SETUP, OS_MONITORMODE_CLIENT, OS_MONITORMODE_CLIENTNOLOAD}) {
            EXPECT_TRUE(COsMonitorOnline(lMode).IsOnline()) << lMode << " " << (pszUser ? pszUser : "any user");
        }
    }
    EXPECT_TRUE(OnlineTakeWaits().empty());
    ppeer->Kill();
    EXPECT_TRUE(OsTestExists(Marker()));
    EXPECT_FALSE(COsMonitorOnline(OS_MONITORMODE_CLIENT).IsOnline());
    EXPECT_EQ(OsTestLogCount("zqscannerservice is offline..."), 1u);
}

// A running service without its marker, or with one it does not hold, is
// waited for 5 s (49 pauses of 100 ms between 50 tries), then off line.
TEST_F(OnlineTest, AServiceWithoutItsLockIsWaitedForFiveSeconds)
{
    std::unique_ptr<OsTestPeer> ppeer = Peer("idle");
    ASSERT_EQ(ppeer->Line(), "ready");
    for (bool blMarker : {false, true}) {
        SCOPED_TRACE(blMarker ? "marker" : "no marker");
        if (blMarker) {
            OsTestWriteFile(Marker(), "");
        }
        EXPECT_FALSE(COsMonitorOnline(OS_MONITORMODE_CLIENT).IsOnline());
        EXPECT_EQ(OnlineTakeWaits(), std::vector<int32_t>(49, 100));
    }
}

// An object destroyed on another thread during a test ends the test at its
// next pause; the destructor waits for it to return.
TEST_F(OnlineTest, DestroyingTheObjectEndsARunningTest)
{
    std::unique_ptr<OsTestPeer> ppeer = Peer("idle");
    ASSERT_EQ(ppeer->Line(), "ready");
    s_onlinewaits.lRealMs = 20;
    auto posmonitoronline = std::make_unique<COsMonitorOnline>(OS_MONITORMODE_CLIENT);
    COsMonitorOnline *posmonitoronlineTested = posmonitoronline.get();
    std::atomic<int> lOnline{-1};
    std::thread threadTest([&] { lOnline = posmonitoronlineTested->IsOnline() ? 1 : 0; });
    {
        std::unique_lock<std::mutex> lock(s_onlinewaits.mutex);
        EXPECT_TRUE(s_onlinewaits.cv.wait_for(lock, std::chrono::seconds(10),
                                              [] { return !s_onlinewaits.alWaits.empty(); }));
    }
    posmonitoronline.reset();
    threadTest.join();
    EXPECT_EQ(lOnline.load(), 0);
    EXPECT_LT(OnlineTakeWaits().size(), 49u);
}
