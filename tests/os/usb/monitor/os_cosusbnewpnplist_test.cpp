#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "os_coscfg.h"
#include "os_cosfile.h"
#include "os_coslog.h"
#include "os_cosmemutil.h"
#include "os_cosservices.h"
#include "os_costhread.h"
#include "os_testenv.h"
#include "usb/devicelist/os_cosdevicelist.h"
#include "usb/monitor/os_cosmonitoronline.h"
#include "usb/monitor/os_cosusbnewpnplist.h"
#include "usb/session/os_cosusbpolicy.h"

namespace {

constexpr auto kNewPnpTestWait = std::chrono::seconds(10);
constexpr char kNewPnpTestNull[] = "(null)";

// What the owner saw: "(null)" for a change of the list or of the service's
// presence, the text for events. The pause hook counts the tries of the
// "online" file. The test can hold the next pause, the owner's next notice,
// or the first look for the service's process that finds it gone, until it
// lets them go.
struct NewPnpTestRecorder {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::string> aszSeen;
    int lSleeps = 0;
    std::vector<int> alSleepsAtNotice;
    bool blHoldSleep = false;
    bool blSleepHeld = false;
    bool blHoldNotice = false;
    bool blServiceRuns = true;
    bool blHoldLook = false;
    bool blLookHeld = false;
    std::thread::id idLookHeld;
    int lHeldThreadLooks = 0; // the held look's thread, after that look

    template <typename Pred>
    bool WaitUntil(Pred a_pred)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return cv.wait_for(lock, kNewPnpTestWait, [&] { return a_pred(); });
    }
    bool WaitForCount(size_t a_sizetCount)
    {
        return WaitUntil([&] { return aszSeen.size() >= a_sizetCount; });
    }
    bool WaitForText(const std::string &a_szText)
    {
        return WaitUntil([&] { return std::find(aszSeen.begin(), aszSeen.end(), a_szText) != aszSeen.end(); });
    }
    bool WaitForSleeps(int a_lSleeps)
    {
        return WaitUntil([&] { return lSleeps >= a_lSleeps; });
    }
    std::vector<std::string> Take()
    {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<std::string> aszTaken;
        aszTaken.swap(aszSeen);
        alSleepsAtNotice.clear();
        return aszTaken;
    }
    int Sleeps()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return lSleeps;
    }
    std::vector<int> SleepsAtNotice()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return alSleepsAtNotice;
    }
    size_t Count()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return aszSeen.size();
    }
    void Hold(bool NewPnpTestRecorder::*a_pblHold, bool a_blHold)
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            this->*a_pblHold = a_blHold;
        }
        cv.notify_all();
    }
    bool WaitForSleepHeld()
    {
        return WaitUntil([&] { return blSleepHeld; });
    }
    bool WaitForLookHeld()
    {
        return WaitUntil([&] { return blLookHeld; });
    }
    void SetServiceRuns(bool a_blRuns)
    {
        std::lock_guard<std::mutex> lock(mutex);
        blServiceRuns = a_blRuns;
    }
    // Under the lock: until the test lets go, 10 s at most.
    void WaitWhile(std::unique_lock<std::mutex> &a_lock, const bool &a_blHold)
    {
        cv.wait_for(a_lock, kNewPnpTestWait, [&] { return !a_blHold; });
    }
};

// The recorder of the running test; set before a watcher starts.
NewPnpTestRecorder *s_precorderNewPnpTest = nullptr;

EOSSTS NewPnpTestCallback(void *a_pvUser, const char *a_szText)
{
    auto *precorder = static_cast<NewPnpTestRecorder *>(a_pvUser);
    {
        std::lock_guard<std::mutex> lock(precorder->mutex);
        precorder->aszSeen.push_back(a_szText != nullptr ? a_szText : kNewPnpTestNull);
        precorder->alSleepsAtNotice.push_back(precorder->lSleeps);
    }
    precorder->cv.notify_all();
    std::unique_lock<std::mutex> lock(precorder->mutex);
    precorder->WaitWhile(lock, precorder->blHoldNotice);
    return OS_STS_SUCCESS;
}

int32_t NewPnpTestSleep(int32_t a_lMilliseconds)
{
    NewPnpTestRecorder *precorder = s_precorderNewPnpTest;
    std::unique_lock<std::mutex> lock(precorder->mutex);
    if (precorder->blHoldSleep) {
        precorder->blSleepHeld = true;
        precorder->cv.notify_all();
        precorder->WaitWhile(lock, precorder->blHoldSleep);
        precorder->blSleepHeld = false;
    }
    ++precorder->lSleeps;
    precorder->cv.notify_all();
    return a_lMilliseconds;
}

// Under the lock: a look that found the service gone, the first while the
// test holds looks, returns once the test lets it go.
bool NewPnpTestLooked(NewPnpTestRecorder *a_precorder, std::unique_lock<std::mutex> &a_lock, bool a_blRuns)
{
    if (a_precorder->idLookHeld == std::this_thread::get_id()) {
        ++a_precorder->lHeldThreadLooks;
        a_precorder->cv.notify_all();
    }
    if (!a_blRuns && a_precorder->blHoldLook && !a_precorder->blLookHeld) {
        a_precorder->blLookHeld = true;
        a_precorder->idLookHeld = std::this_thread::get_id();
        a_precorder->cv.notify_all();
        a_precorder->WaitWhile(a_lock, a_precorder->blHoldLook);
    }
    return a_blRuns;
}

// The machine's service process.
bool NewPnpTestFindService(uint64_t *a_pu64Id)
{
    bool blRuns = OsMonitorOnlineFindService(a_pu64Id);
    std::unique_lock<std::mutex> lock(s_precorderNewPnpTest->mutex);
    return NewPnpTestLooked(s_precorderNewPnpTest, lock, blRuns);
}

// The service as the test says it runs.
bool NewPnpTestToldService(uint64_t *a_pu64Id)
{
    std::unique_lock<std::mutex> lock(s_precorderNewPnpTest->mutex);
    bool blRuns = s_precorderNewPnpTest->blServiceRuns;
    if (a_pu64Id != nullptr) {
        *a_pu64Id = blRuns ? 1 : 0;
    }
    return NewPnpTestLooked(s_precorderNewPnpTest, lock, blRuns);
}

EOSSTS NewPnpTestThreadStartFails(COsThread *, const char *, OsThreadProc, void *)
{
    return OS_STS_FAIL;
}

// A list of USB devices by product id. Every device text has the same even
// length, so that swapping two leaves the 16-bit sum of the text as it was.
std::string NewPnpTestList(const std::vector<int> &a_alPid)
{
    std::string szText = "<devicelist>";
    for (int lPid : a_alPid) {
        char szDevice[256];
        snprintf(szDevice, sizeof(szDevice),
                 "<device><zqscannerservice>true</zqscannerservice><group>models</group>"
                 "<devicetype>adf</devicetype><usb><vid>1234</vid><pid>%04d</pid></usb></device>",
                 lPid);
        szText += szDevice;
        if (strlen(szDevice) % 2 != 0) {
            szText += ' ';
        }
    }
    return szText + "</devicelist>";
}

// Holds "online" as the service does: byte 0 locked, or open without
// sharing. The file stays open until the child ends.
int NewPnpTestHold(const std::string &a_szOnline, bool a_blShareNone)
{
    auto *posfile = new COsFile();
    if (posfile->Open(a_szOnline.c_str(), OS_FILEOPEN_OPENALWAYS, OS_FILEACCESS_READWRITE,
                      a_blShareNone ? OS_FILESHARE_NONE : OS_FILESHARE_READWRITE) != OS_STS_SUCCESS) {
        return 1;
    }
    return a_blShareNone || posfile->Lock(0, 1, 0, "online", 0) == OS_STS_SUCCESS ? 0 : 2;
}

class NewPnpTest : public OsTestEnv {
protected:
    void SetUp() override
    {
        OsTestEnv::SetUp();
        setenv("ZVS_USEUSERSFOLDER", "0", 1);
        setenv("ZVS_VUXTSTASZQSCANNERSERVICE", "1", 1);
        OsServicesStart(nullptr);
        ASSERT_NE(g_poscfg, nullptr);
        SetCfg(OS_CFGSECTION_MAIN, OS_CFGTAG_ROOTCOMMONDIRECTORY, PathOf("common"));
        // Apart, so that every file is seen to lie under the service's root.
        SetCfg(OS_CFGSECTION_MAIN, OS_CFGTAG_ROOTCOMMONDIRECTORYSHARED, PathOf("shared"));
        SetCfg(OS_CFGSECTION_MAIN, OS_CFGTAG_MODELDIRECTORYREAL, "zq1");
        SetCfg(OS_CFGSECTION_MAIN, OS_CFGTAG_USERNAME, "ann");
        std::filesystem::create_directories(Lists());
        s_precorderNewPnpTest = &m_recorder;
    }
    void TearDown() override
    {
        OsServicesStop();
        s_precorderNewPnpTest = nullptr;
        OsTestEnv::TearDown();
    }

    void SetCfg(int32_t a_lSection, int32_t a_lTag, const std::string &a_szValue)
    {
        m_aszCfg.push_back(std::make_unique<std::string>(a_szValue));
        ASSERT_EQ(OS_STS_SUCCESS, g_poscfg->Set(a_lSection, a_lTag, m_aszCfg.back()->c_str()));
    }

    std::string Lists() const { return PathOf("common/zqscannerservice/lists"); }
    std::string Online() const { return Lists() + "/online"; }

    // Whole and at once, as the service writes: beside, then renamed.
    void Put(const std::string &a_szName, const std::string &a_szText)
    {
        OsTestWriteFile(Lists() + "/tmp.write", a_szText);
        std::filesystem::rename(Lists() + "/tmp.write", Lists() + "/" + a_szName);
    }

    std::unique_ptr<COsUsbNewPnpList> NewWatcher()
    {
        auto posusbnewpnplist = std::make_unique<COsUsbNewPnpList>(nullptr);
        posusbnewpnplist->SetTestHooks(NewPnpTestSleep, nullptr, nullptr);
        return posusbnewpnplist;
    }

    static size_t LogCount(const std::string &a_szText)
    {
        char szLog[512] = {};
        g_poslog->GetFileName(szLog, sizeof(szLog));
        std::string szLogText = OsTestReadFile(szLog);
        size_t sizetCount = 0;
        for (size_t sizet = szLogText.find(a_szText); sizet != std::string::npos;
             sizet = szLogText.find(a_szText, sizet + 1)) {
            ++sizetCount;
        }
        return sizetCount;
    }

    // The body of BothWatchersNotifyTheServicesEndOnce.
    void ServiceEndIsNotifiedOnce()
    {
        setenv("ZVS_VUXTSTASZQSCANNERSERVICE", "0", 1);
        OsUsbPolicyTerminateStatic();
        const std::string szService = "zqscannerservice";
        std::filesystem::copy_file("/bin/sleep", PathOf(szService));
        Put("zq1.pnp.list", NewPnpTestList({1}));
        auto pchild = std::make_unique<OsTestChild>([&] { return NewPnpTestHold(Online(), false); });
        ASSERT_EQ(0, pchild->Answer());
        pid_t pidService = fork();
        if (pidService == 0) {
            execl(PathOf(szService).c_str(), szService.c_str(), "60", nullptr);
            _exit(127);
        }
        ASSERT_GT(pidService, 0);
        auto posusbnewpnplist = NewWatcher();
        posusbnewpnplist->SetTestHooks(NewPnpTestSleep, nullptr, NewPnpTestFindService);
        bool blStarted = false;
        for (int lTry = 0; lTry < 1000 && !blStarted; ++lTry) {
            uint64_t u64Id = 0;
            blStarted = OsThreadFindProcess(szService.c_str(), 1, &u64Id, 1, nullptr) == OS_STS_SUCCESS;
            std::this_thread::yield();
        }
        ASSERT_TRUE(blStarted);
        ASSERT_EQ(OS_STS_SUCCESS, posusbnewpnplist->MonitorStart(NewPnpTestCallback, &m_recorder));
        ASSERT_EQ(std::vector<std::string>{kNewPnpTestNull}, m_recorder.Take());
        // A change while the service runs is stored by the one thread and read
        // by the other.
        Put("zq1.pnp.list", NewPnpTestList({2}));
        ASSERT_TRUE(m_recorder.WaitForCount(1));
        ASSERT_EQ(std::vector<std::string>{kNewPnpTestNull}, m_recorder.Take());

        // Both see the end at once: "monitorzqs" has found the process gone
        // and the check is in its first pause when both go on.
        m_recorder.Hold(&NewPnpTestRecorder::blHoldLook, true);
        m_recorder.Hold(&NewPnpTestRecorder::blHoldSleep, true);
        kill(pidService, SIGKILL);
        waitpid(pidService, nullptr, 0);
        pchild->Kill();
        Put("zq1.pnp.list", NewPnpTestList({3}));
        ASSERT_TRUE(m_recorder.WaitForLookHeld());
        ASSERT_TRUE(m_recorder.WaitForSleepHeld());
        m_recorder.Hold(&NewPnpTestRecorder::blHoldLook, false);
        m_recorder.Hold(&NewPnpTestRecorder::blHoldSleep, false);
        ASSERT_TRUE(m_recorder.WaitForSleeps(4));
        posusbnewpnplist->MonitorStop();
        EXPECT_EQ(std::vector<std::string>{kNewPnpTestNull}, m_recorder.Take());
    }

    NewPnpTestRecorder m_recorder;

private:
    std::vector<std::unique_ptr<std::string>> m_aszCfg;
};

// The product ids and events of a change list, which the caller owns.
std::vector<std::pair<int, int>> NewPnpTestChanges(COsDeviceList *a_posdevicelist)
{
    std::vector<std::pair<int, int>> aChanges;
    if (a_posdevicelist == nullptr) {
        return aChanges;
    }
    {
        OsUsbFind *posusbfind = a_posdevicelist->GetFirst("test", __FILE__, __LINE__, 1);
        COsDeviceListLock osdevicelistlock(a_posdevicelist);
        for (; posusbfind != nullptr; posusbfind = a_posdevicelist->GetNext(posusbfind)) {
            aChanges.emplace_back(posusbfind->lPid, posusbfind->lEvent);
        }
    }
    delete a_posdevicelist;
    return aChanges;
}

} // namespace

// Whoever holds "online" the way the service does makes the service
// online, and a list present at the start is reported once; a marker
// nobody holds is tried four times, and a missing one not at all.
TEST_F(NewPnpTest, OnlineFileHeldAsTheServiceHoldsIt)
{
    Put("zq1.pnp.list", NewPnpTestList({1}));
    struct {
        const char *szWhat;
        std::function<int()> fnHold;
        bool blOnlineFile;
        std::vector<std::string> aszExpected;
        int lSleeps;
    } aCases[] = {
        {"byte 0 locked", [&] { return NewPnpTestHold(Online(), false); }, true, {kNewPnpTestNull}, 0},
        {"open without sharing", [&] { return NewPnpTestHold(Online(), true); }, true, {kNewPnpTestNull}, 0},
        {"held by nobody", nullptr, true, {}, 4},
        {"no marker", nullptr, false, {}, 0},
    };
    for (const auto &c : aCases) {
        SCOPED_TRACE(c.szWhat);
        std::filesystem::remove(Online());
        if (c.blOnlineFile && !c.fnHold) {
            OsTestWriteFile(Online(), "");
        }
        std::unique_ptr<OsTestChild> pchild;
        if (c.fnHold) {
            pchild = std::make_unique<OsTestChild>(c.fnHold);
            ASSERT_EQ(0, pchild->Answer());
        }
        if (c.szWhat == std::string("open without sharing")) {
            COsFile osfile;
            EXPECT_EQ(OS_STS_SHARINGVIOLATION, osfile.Open(Online().c_str(), OS_FILEOPEN_OPENEXISTING,
                                                            OS_FILEACCESS_READWRITE, OS_FILESHARE_READWRITE));
        }
        int lSleepsBefore = m_recorder.Sleeps();
        auto posusbnewpnplist = NewWatcher();
        ASSERT_EQ(OS_STS_SUCCESS, posusbnewpnplist->MonitorStart(NewPnpTestCallback, &m_recorder));
        EXPECT_EQ(c.aszExpected, m_recorder.Take());
        EXPECT_EQ(c.lSleeps, m_recorder.Sleeps() - lSleepsBefore);
    }
}

// While the service is online each change of its list is reported once,
// before the events text that follows it; a list written again unchanged
// is not, and neither are two devices that swap places within an unchanged
// 16-bit sum.
TEST_F(NewPnpTest, EachListChangeIsReportedOnce)
{
    OsTestChild child([&] { return NewPnpTestHold(Online(), false); });
    ASSERT_EQ(0, child.Answer());
    auto posusbnewpnplist = NewWatcher();
    ASSERT_EQ(OS_STS_SUCCESS, posusbnewpnplist->MonitorStart(NewPnpTestCallback, &m_recorder));
    EXPECT_TRUE(m_recorder.Take().empty());

    ASSERT_EQ(OsMemChecksum(NewPnpTestList({1, 2}).data(), NewPnpTestList({1, 2}).size()),
              OsMemChecksum(NewPnpTestList({2, 1}).data(), NewPnpTestList({2, 1}).size()));
    struct {
        const char *szWhat;
        std::string szList;
        std::vector<std::string> aszExpected;
    } aCases[] = {
        {"new list", NewPnpTestList({1, 2}), {kNewPnpTestNull, "events 1"}},
        {"same text again", NewPnpTestList({1, 2}), {"events 2"}},
        {"devices swapped", NewPnpTestList({2, 1}), {kNewPnpTestNull, "events 3"}},
        {"device changed", NewPnpTestList({3}), {kNewPnpTestNull, "events 4"}},
    };
    int lEvents = 0;
    for (const auto &c : aCases) {
        SCOPED_TRACE(c.szWhat);
        Put("zq1.pnp.list", c.szList);
        std::string szEvents = "events " + std::to_string(++lEvents);
        Put("zq1.events", szEvents);
        ASSERT_TRUE(m_recorder.WaitForText(szEvents));
        EXPECT_EQ(c.aszExpected, m_recorder.Take());
    }
    EXPECT_EQ(0, m_recorder.Sleeps());
}

// The service's end leaves its marker as it was, so the next change of a
// file finds nobody holding it: four tries, then one notification; the
// next change, still offline, reports nothing.
TEST_F(NewPnpTest, ServiceGoneIsReportedOnceAfterFourTries)
{
    Put("zq1.pnp.list", NewPnpTestList({1}));
    auto pchild = std::make_unique<OsTestChild>([&] { return NewPnpTestHold(Online(), false); });
    ASSERT_EQ(0, pchild->Answer());
    auto posusbnewpnplist = NewWatcher();
    ASSERT_EQ(OS_STS_SUCCESS, posusbnewpnplist->MonitorStart(NewPnpTestCallback, &m_recorder));
    EXPECT_EQ(std::vector<std::string>{kNewPnpTestNull}, m_recorder.Take());

    pchild->Kill();
    Put("zq1.pnp.list", NewPnpTestList({2}));
    ASSERT_TRUE(m_recorder.WaitForCount(1));
    EXPECT_EQ(std::vector<int>{4}, m_recorder.SleepsAtNotice());
    Put("zq1.events", "events after the end");
    ASSERT_TRUE(m_recorder.WaitForSleeps(8));
    posusbnewpnplist->MonitorStop();
    EXPECT_EQ(std::vector<std::string>{kNewPnpTestNull}, m_recorder.Take());
}

// A list that appears after the folder monitor compared, and that only the
// check behind that comparison read, is still reported gone when it goes:
// the comparison found no list, the check (held in its first pause) finds
// the service and the list, and the list is deleted while the owner hears
// of it.
TEST_F(NewPnpTest, AListOnlyTheCheckReadIsReportedGoneWhenItGoes)
{
    OsTestWriteFile(Online(), "");
    auto posusbnewpnplist = NewWatcher();
    ASSERT_EQ(OS_STS_SUCCESS, posusbnewpnplist->MonitorStart(NewPnpTestCallback, &m_recorder));
    EXPECT_TRUE(m_recorder.Take().empty());

    m_recorder.Hold(&NewPnpTestRecorder::blHoldSleep, true);
    OsTestWriteFile(Online(), "changed");
    ASSERT_TRUE(m_recorder.WaitForSleepHeld());
    Put("zq1.pnp.list", NewPnpTestList({1}));
    OsTestChild child([&] { return NewPnpTestHold(Online(), false); });
    ASSERT_EQ(0, child.Answer());
    m_recorder.Hold(&NewPnpTestRecorder::blHoldNotice, true);
    m_recorder.Hold(&NewPnpTestRecorder::blHoldSleep, false);
    ASSERT_TRUE(m_recorder.WaitForCount(1));
    std::filesystem::remove(Lists() + "/zq1.pnp.list");
    m_recorder.Hold(&NewPnpTestRecorder::blHoldNotice, false);

    ASSERT_TRUE(m_recorder.WaitForCount(2));
    posusbnewpnplist->MonitorStop();
    EXPECT_EQ((std::vector<std::string>{kNewPnpTestNull, kNewPnpTestNull}), m_recorder.Take());
}

// "monitorzqs" finds the service gone and is held after its look while the
// service comes back and the check reads its new list. Let go, it must not
// drop the list the check found: the service runs and the list stands, and
// with no list known the service's next end would go unreported.
TEST_F(NewPnpTest, ALookThatFoundTheServiceGoneLeavesTheListTheCheckFoundBack)
{
    setenv("ZVS_VUXTSTASZQSCANNERSERVICE", "0", 1);
    OsUsbPolicyTerminateStatic();
    Put("zq1.pnp.list", NewPnpTestList({1}));
    OsTestChild child([&] { return NewPnpTestHold(Online(), false); });
    ASSERT_EQ(0, child.Answer());
    auto posusbnewpnplist = NewWatcher();
    posusbnewpnplist->SetTestHooks(NewPnpTestSleep, nullptr, NewPnpTestToldService);
    ASSERT_EQ(OS_STS_SUCCESS, posusbnewpnplist->MonitorStart(NewPnpTestCallback, &m_recorder));
    ASSERT_EQ(std::vector<std::string>{kNewPnpTestNull}, m_recorder.Take());

    m_recorder.Hold(&NewPnpTestRecorder::blHoldLook, true);
    m_recorder.SetServiceRuns(false);
    ASSERT_TRUE(m_recorder.WaitForLookHeld());
    m_recorder.SetServiceRuns(true);
    Put("zq1.pnp.list", NewPnpTestList({2}));
    ASSERT_TRUE(m_recorder.WaitForCount(1));
    m_recorder.Hold(&NewPnpTestRecorder::blHoldLook, false);
    // The held thread's next step: a notice, or a look before it decides.
    ASSERT_TRUE(m_recorder.WaitUntil(
        [&] { return m_recorder.lHeldThreadLooks > 0 || m_recorder.aszSeen.size() > 1; }));
    EXPECT_EQ(std::vector<std::string>{kNewPnpTestNull}, m_recorder.Take());

    m_recorder.SetServiceRuns(false);
    EXPECT_TRUE(m_recorder.WaitForCount(1));
    posusbnewpnplist->MonitorStop();
    EXPECT_EQ(std::vector<std::string>{kNewPnpTestNull}, m_recorder.Take());
}

// Poll reports the first device added, replaced and gone; an unchanged
// text, or one whose first device is the same, reports nothing. Devices
// that swap places keep the text's 16-bit sum and are still seen.
TEST_F(NewPnpTest, PollReportsTheChangeOfTheFirstDevice)
{
    const std::string szList = Lists() + "/zq1.pnp.list";
    struct {
        const char *szWhat;
        const char *szText; // null deletes the file
        std::vector<std::pair<int, int>> aChanges;
    } aCases[] = {
        {"no list yet", nullptr, {}},
        {"added", "1", {{1, 1}}},
        {"same text", "1", {}},
        {"only a later device changed", "1 2", {}},
        {"swapped", "2 1", {{1, 2}, {2, 1}}},
        {"changed", "3", {{2, 2}, {3, 1}}},
        {"emptied", "", {{3, 2}}},
        {"still empty", "", {}},
        {"deleted without a device", nullptr, {}},
        {"added again", "4", {{4, 1}}},
        {"deleted", nullptr, {{4, 2}}},
    };
    ASSERT_EQ(OsMemChecksum(NewPnpTestList({1, 2}).data(), NewPnpTestList({1, 2}).size()),
              OsMemChecksum(NewPnpTestList({2, 1}).data(), NewPnpTestList({2, 1}).size()));
    auto posusbnewpnplist = NewWatcher();
    for (const auto &c : aCases) {
        SCOPED_TRACE(c.szWhat);
        if (c.szText == nullptr) {
            std::filesystem::remove(szList);
        } else {
            std::vector<int> alPid;
            for (const char *psz = c.szText; *psz != '\0'; ++psz) {
                if (*psz != ' ') {
                    alPid.push_back(*psz - '0');
                }
            }
            Put("zq1.pnp.list", NewPnpTestList(alPid));
        }
        EXPECT_EQ(c.aChanges, NewPnpTestChanges(posusbnewpnplist->Poll()));
    }
}

// A start on a running watcher is refused, and so is one whose
// "monitorzqs" cannot start, which leaves nothing running behind.
TEST_F(NewPnpTest, MonitorStartFailsWithoutItsWatchThread)
{
    auto posusbnewpnplist = NewWatcher();
    posusbnewpnplist->SetTestHooks(NewPnpTestSleep, NewPnpTestThreadStartFails, nullptr);
    EXPECT_EQ(OS_STS_FAIL, posusbnewpnplist->MonitorStart(NewPnpTestCallback, &m_recorder));
    EXPECT_EQ(1u, LogCount("usbpnp>>> monitorzqs failed to start..."));

    posusbnewpnplist->SetTestHooks(NewPnpTestSleep, nullptr, nullptr);
    EXPECT_EQ(OS_STS_SUCCESS, posusbnewpnplist->MonitorStart(NewPnpTestCallback, &m_recorder));
    EXPECT_EQ(OS_STS_FAIL, posusbnewpnplist->MonitorStart(NewPnpTestCallback, &m_recorder));
    EXPECT_EQ(1u, LogCount("usbpnp>>> pnp.list file monitor is already running..."));
}

// The test mode is read once, and a start under it says so in the log.
TEST_F(NewPnpTest, TestModeIsLoggedAndReadOnce)
{
    const std::string szLine = "ZVS_VUXTSTASZQSCANNERSERVICE is set";
    struct {
        const char *szValue;
        bool blReset;
        size_t sizetLines;
    } aCases[] = {
        {"1", true, 1},
        {"0", false, 2},
        {"0", true, 2},
        {"7", true, 3},
    };
    for (const auto &c : aCases) {
        SCOPED_TRACE(std::string(c.szValue) + (c.blReset ? " reset" : ""));
        setenv("ZVS_VUXTSTASZQSCANNERSERVICE", c.szValue, 1);
        if (c.blReset) {
            OsUsbPolicyTerminateStatic();
        }
        auto posusbnewpnplist = NewWatcher();
        ASSERT_EQ(OS_STS_SUCCESS, posusbnewpnplist->MonitorStart(NewPnpTestCallback, &m_recorder));
        EXPECT_EQ(c.sizetLines, LogCount(szLine));
    }
}

// Out of test mode both watcher threads see the service end: "monitorzqs"
// finds its process gone while the folder monitor's check still tries the
// marker. Whichever clears the known list notifies; the other stays quiet.
// The service is found by its program's name on the whole machine, so the
// case runs where it sees its own processes alone: a service of a suite
// running beside it would keep "monitorzqs" from ever seeing this one end.
TEST_F(NewPnpTest, BothWatchersNotifyTheServicesEndOnce)
{
    if (!std::filesystem::exists("/bin/sleep")) {
        GTEST_SKIP() << "no /bin/sleep to stand in for the service's program";
    }
    int lAnswer = OsTestInOwnProcesses([&] {
        ServiceEndIsNotifiedOnce();
        return HasFailure() ? 1 : 0;
    });
    if (lAnswer == OS_TEST_NETNS_SKIP) {
        GTEST_SKIP() << "no process namespace of the case's own";
    }
    EXPECT_EQ(0, lAnswer);
}

// A stop while the service rewrites its files returns with no callback
// running or to come, and no thread of the watcher left.
TEST_F(NewPnpTest, StopsCleanlyWhileChangesPourIn)
{
    OsTestChild child([&] { return NewPnpTestHold(Online(), false); });
    ASSERT_EQ(0, child.Answer());
    const std::set<std::string> aszThreads = OsTestThreads();
    auto posusbnewpnplist = NewWatcher();
    ASSERT_EQ(OS_STS_SUCCESS, posusbnewpnplist->MonitorStart(NewPnpTestCallback, &m_recorder));
    std::atomic<bool> blWriting{true};
    std::thread threadWriter([&] {
        for (int l = 0; blWriting.load() && l < 100000; ++l) {
            Put("zq1.pnp.list", NewPnpTestList({l % 7}));
            Put("zq1.events", "events " + std::to_string(l));
        }
    });
    EXPECT_TRUE(m_recorder.WaitForCount(6));
    posusbnewpnplist.reset();
    size_t sizetSeen = m_recorder.Count();
    blWriting = false;
    threadWriter.join();
    EXPECT_EQ(sizetSeen, m_recorder.Count());
    std::set<std::string> aszThreadsNow = OsTestThreadsWithin(aszThreads);
    EXPECT_TRUE(std::includes(aszThreads.begin(), aszThreads.end(), aszThreadsNow.begin(), aszThreadsNow.end()));
}
