/*
 * Tests how the COsUsbProbe facade picks its inner probe, how it behaves when it has none, how its
 * directory monitor starts, and how it holds up when several threads walk and probe it at once.
 * The fixture swaps three global function pointers for stubs: a scanner-service answer read from
 * s_lProbeTestService, a module-file-name answer, and a sleep that returns at once. TearDown puts
 * the platform sleep and module-file-name functions back. List files are written under the
 * configured common directory. Most checks read the log through LogCount, comparing counts before
 * and after a call. Threaded tests report progress through mutex-guarded globals and condition
 * variables, and each wait has a timeout so a hang fails the test instead of blocking it.
 */
#include "usb/devicelist/os_cosusbprobe.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "os_coscfg.h"
#include "os_cosfile.h"
#include "os_coslog.h"
#include "os_cosservices.h"
#include "modulefile.h"
#include "thread.h"
#include "usb/devicelist/os_cosusbprobenewpnplist.h"
#include "usb/devicelist/os_cosusbprobepnplist.h"
#include "usb/discovery/os_cosdnsresolver.h"
#include "usb/session/os_cosusbpolicy.h"
#include "os_testenv.h"
#include "os_testnothrow.h"

namespace {

// Value the service stub returns; SetUp sets it to 1, and tests that need another answer change it
// before building a probe.
int32_t s_lProbeTestService = 0;
std::string s_szProbeTestProgram;
std::string s_szProbeTestModule;

int32_t ProbeTestService(bool)
{
    return s_lProbeTestService;
}

// A null handle gets the program path and any other handle gets the module path; snprintf
// truncates to a_sizetPath, and the stub always reports success.
EOSSTS ProbeTestModuleFileName(void *a_hModule, char *a_szPath, size_t a_sizetPath)
{
    const std::string &sz = a_hModule == nullptr ? s_szProbeTestProgram : s_szProbeTestModule;
    snprintf(a_szPath, a_sizetPath, "%s", sz.c_str());
    return OS_STS_SUCCESS;
}

// Stands in for the new pnp-list probe's sleep so its pauses cost no time.
void ProbeTestNoSleep(uint32_t)
{
}

std::string ProbeTestDevice(const char *a_szModel, int a_lPid)
{
    // Eight bytes hold four hex digits plus the terminator: ProbeTestDevice("zy", 2) yields vid
    // 04b8, pid 0002 and model zy.
    char szPid[8];
    snprintf(szPid, sizeof(szPid), "%04x", a_lPid);
    return std::string("<device><group>models</group><devicetype>adf</devicetype><model>") + a_szModel +
           "</model><usb><vid>04b8</vid><pid>" + szPid +
           "</pid></usb><zqscannerservice>true</zqscannerservice></device>";
}

// Registered models zx, zy and zz, in that order; the cursor and walk checks below rely on this
// order.
const std::string kProbeTestRegistered =
    "<devicelist>" + ProbeTestDevice("zx", 1) + ProbeTestDevice("zy", 2) + ProbeTestDevice("zz", 3) + "</devicelist>";

class ProbeTest : public OsTestStartedEnv {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(OsTestStartedEnv::SetUp());
        SetCfg(OS_CFGTAG_ROOTCOMMONDIRECTORY, PathOf("common"));
        SetCfg(OS_CFGTAG_ROOTCOMMONDIRECTORYSHARED, PathOf("common"));
        // The list name zx.pnp.list expected in the tests below matches this model directory.
        SetCfg(OS_CFGTAG_MODELDIRECTORYREAL, "zx");
        s_lProbeTestService = 1;
        s_szProbeTestProgram = "/usr/bin/other";
        s_szProbeTestModule = "/usr/lib/other.so";
        // The stubs are stored before any probe is built, because the first test shows the
        // constructor's choice depends on them.
        g_pfnOsUsbUseScannerService.store(ProbeTestService);
        g_pfnOsUsbProbeModuleFileName.store(ProbeTestModuleFileName);
        g_pfnOsUsbProbeNewPnpListSleep.store(ProbeTestNoSleep);
    }
    void TearDown() override
    {
        // Allocation-failure injection is reset before the platform functions are restored.
        OsTestNothrowReset();
        g_pfnOsUsbProbeNewPnpListSleep.store(OsPlatSleep);
        g_pfnOsUsbProbeModuleFileName.store(OsPlatModuleFileName);
        OsTestStartedEnv::TearDown();
    }

    std::string ListPath(const std::string &a_szName) const
    {
        return PathOf("common/zqscannerservice/lists/" + a_szName);
    }
    void WriteList(const std::string &a_szName, const std::string &a_szDevices)
    {
        // mkdir -p creates the whole path and also succeeds when it already exists, so WriteList
        // can be called again; a non-zero status fails the test.
        ASSERT_EQ(system(("mkdir -p '" + PathOf("common/zqscannerservice/lists") + "'").c_str()), 0);
        OsTestWriteFile(ListPath(a_szName), "<devicelist>" + a_szDevices + "</devicelist>");
    }

    // How many lines of the log hold the text.
    int LogCount(const std::string &a_szText) const
    {
        // Each search restarts one character past the previous match, so every occurrence counts,
        // and a text found twice on one line counts twice.
        std::string szData = OsTestLogText();
        int lCount = 0;
        for (size_t sizet = szData.find(a_szText); sizet != std::string::npos;
             sizet = szData.find(a_szText, sizet + 1)) {
            ++lCount;
        }
        return lCount;
    }
};

TEST_F(ProbeTest, ChoosesTheProbeFromTheServiceTheProgramTheModuleAndTheFlag)
{
    // Each row gives the service answer, program and module paths, test-mode variable and flag,
    // the class whose construction must be logged, and, where relevant, the list file whose
    // devices the probe must report.
    struct Case {
        int32_t lService;
        const char *szProgram;
        const char *szModule;
        const char *szTestMode;
        bool blUseNewPnpList;
        const char *szClass;
        const char *szList;
    };
    // The device library is "device.dll" on Windows, device.so here.
    const Case acase[] = {
        {0, "/opt/zqscannerservice", "/x/lib/device.so", "1", true, "COsUsbProbeLegacy", nullptr},
        {3, "/opt/zqscannerservice", "/x/lib/device.so", "0", false, "COsUsbProbeLegacy", nullptr},
        {1, "/opt/ZQScannerService", "/x/lib/Device.so", "0", true, "COsUsbProbeNewPnpList", "usb.list"},
        {2, "/usr/bin/other", "/x/lib/device.so", "1", false, "COsUsbProbeNewPnpList", "usb.list"},
        {2, "/opt/zqscannerservice", "/x/lib/other.so", "0", false, "COsUsbProbePnpList", nullptr},
        {2, "/usr/bin/other", "/x/lib/device.so", "0", false, "COsUsbProbePnpList", nullptr},
        {1, "/opt/zqscannerservice", "/x/lib/other.so", "0", true, "COsUsbProbeNewPnpList", "zx.pnp.list"},
        {1, "/opt/zqscannerservice", "/x/lib/device.dll", "0", true, "COsUsbProbeNewPnpList", "zx.pnp.list"},
    };
    // The two lists hold different single models, zy and zz, so the first model found after Probe
    // shows which file was read.
    WriteList("usb.list", ProbeTestDevice("zy", 2));
    WriteList("zx.pnp.list", ProbeTestDevice("zz", 3));
    // Rows four and six differ only in the test mode: 1 expects the new pnp-list probe reading
    // usb.list, 0 the pnp-list probe. Of rows three, seven and eight, only row three, whose names
    // match apart from case, expects usb.list.
    for (const Case &c : acase) {
        SCOPED_TRACE(std::string(c.szProgram) + " " + c.szModule + " " + c.szTestMode);
        s_lProbeTestService = c.lService;
        s_szProbeTestProgram = c.szProgram;
        s_szProbeTestModule = c.szModule;
        // Overwrite is 1, so each row replaces the value the previous row left.
        setenv("ZVS_VUXTSTASZQSCANNERSERVICE", c.szTestMode, 1);
        // Static state is dropped before each row, and the service stub is stored again afterwards
        // so this row's value reaches the constructor.
        OsUsbTerminateStatic();
        g_pfnOsUsbUseScannerService.store(ProbeTestService);
        // Exactly one more "new <class>" line after construction shows which inner probe was
        // created.
        int lBefore = LogCount(std::string("new ") + c.szClass);
        COsUsbProbe probe(nullptr, nullptr, c.blUseNewPnpList);
        EXPECT_EQ(LogCount(std::string("new ") + c.szClass), lBefore + 1);
        // Rows without a list file have no devices to check.
        if (c.szList == nullptr) {
            continue;
        }
        ASSERT_EQ(probe.RegisterDevicesForProbe(kProbeTestRegistered.c_str(), nullptr), OS_STS_SUCCESS);
        ASSERT_EQ(probe.Probe(), OS_STS_SUCCESS);
        const char *pszExpected = strcmp(c.szList, "usb.list") == 0 ? "zy" : "zz";
        ASSERT_NE(probe.GetFirst(), nullptr);
        EXPECT_STREQ(probe.GetFirst()->osusbfind.szModelName, pszExpected);
    }
}

TEST_F(ProbeTest, WithoutAProbeEveryOperationAnswersEmptyAndSaysSo)
{
    // Failing every allocation needs the test's replacement allocation operators, so the case is
    // skipped without them.
    if (!OsTestNothrowAvailable()) {
        GTEST_SKIP() << "the allocation failure needs this program's own allocation operators";
    }
    // Allocation fails only around the constructor, so the facade has no inner probe while the
    // calls below can still allocate.
    OsTestNothrowFailAll(true);
    COsUsbProbe probe(nullptr, nullptr, true);
    OsTestNothrowFailAll(false);
    EXPECT_EQ(LogCount("usbpnp>>> OsMemNew failed..."), 1);
    EXPECT_EQ(probe.RegisterDevicesForProbe(kProbeTestRegistered.c_str(), nullptr), OS_STS_FAIL);
    EXPECT_EQ(probe.Probe(), OS_STS_FAIL);
    EXPECT_FALSE(probe.Online(nullptr, nullptr));
    EXPECT_FALSE(probe.IsSimulation());
    EXPECT_EQ(probe.GetFirst(), nullptr);
    EXPECT_EQ(probe.GetNext(), nullptr);
    EXPECT_EQ(probe.GetFirstModel(), nullptr);
    EXPECT_EQ(probe.GetNextModel(), nullptr);
    EXPECT_EQ(probe.GetFirstDevice(), nullptr);
    EXPECT_EQ(probe.GetNextDevice(), nullptr);
    // Register, Probe, Online, IsSimulation and the six cursor calls make ten calls, one log line
    // each.
    EXPECT_EQ(LogCount("usbpnp>>> Not initialized..."), 10);
    EXPECT_TRUE(probe.MonitorStart()) << "nothing to watch";
}

TEST_F(ProbeTest, CursorsOfAFreshProbeStartAtZero)
{
    COsUsbProbe probe(nullptr, nullptr, true);
    ASSERT_EQ(probe.RegisterDevicesForProbe(kProbeTestRegistered.c_str(), nullptr), OS_STS_SUCCESS);
    // Before any GetFirstModel, GetNextModel moves from index zero to the second model, zy;
    // GetFirstModel then returns to zx.
    OsUsbInfo *posusbinfo = probe.GetNextModel();
    ASSERT_NE(posusbinfo, nullptr);
    EXPECT_STREQ(posusbinfo->osusbfind.szModelName, "zy");
    EXPECT_STREQ(probe.GetFirstModel()->osusbfind.szModelName, "zx");
}

TEST_F(ProbeTest, AFailedMonitorStartKeepsNoMonitorSoTheNextOneTriesAgain)
{
    // A root below a file cannot be made.
    OsTestWriteFile(PathOf("file"), "");
    // The root sits below a regular file, so the watch directory cannot be created.
    SetCfg(OS_CFGTAG_ROOTCOMMONDIRECTORY, PathOf("file/missing"));
    COsUsbProbe probe(nullptr, nullptr, true);
    EXPECT_FALSE(probe.MonitorStart());
    EXPECT_EQ(LogCount("MonitorStart failed..."), 1);
    // The second failure logs again, which gives the final count of 2, because no monitor was kept
    // from the first attempt.
    EXPECT_FALSE(probe.MonitorStart()) << "a watch that never started is not reported as running";

    ASSERT_EQ(unlink(PathOf("file").c_str()), 0);
    // With the file gone the lists directory can be made, so the start succeeds, and a repeated
    // start answers true without logging a failure.
    ASSERT_EQ(system(("mkdir -p '" + PathOf("file/missing/zqscannerservice/lists") + "'").c_str()), 0);
    EXPECT_TRUE(probe.MonitorStart());
    EXPECT_TRUE(probe.MonitorStart());
    EXPECT_EQ(LogCount("MonitorStart failed..."), 2);
}

// An empty root must not become the file system's root.
TEST_F(ProbeTest, AMonitorStartWithoutARootFails)
{
    // Both probes must fail, each logging one MonitorStart failure, and the log must also show a
    // no-root message for pnp.list and for zqscannerservice.
    s_lProbeTestService = 2;
    SetCfg(OS_CFGTAG_ROOTCOMMONDIRECTORY, "");
    for (bool blUseNewPnpList : {false, true}) {
        COsUsbProbe probe(nullptr, nullptr, blUseNewPnpList);
        EXPECT_FALSE(probe.MonitorStart()) << blUseNewPnpList;
    }
    EXPECT_EQ(LogCount("usbpnp>>> no root for pnp.list..."), 1);
    EXPECT_GE(LogCount("usbpnp>>> no root for zqscannerservice..."), 1);
    EXPECT_EQ(LogCount("MonitorStart failed..."), 2);
}

// Counts the monitor's calls after passing each one to the facade.
std::mutex s_mutexProbeTestChanges;
std::condition_variable s_cvProbeTestChanges;
int s_lProbeTestChanges = 0;

// The call is forwarded before counting, so a waiter woken by the count knows the facade's handler
// has already returned.
EOSSTS ProbeTestOnChange(COsFile *a_posfile)
{
    COsUsbProbe::OnPnpListChanged(a_posfile);
    std::lock_guard<std::mutex> lock(s_mutexProbeTestChanges);
    ++s_lProbeTestChanges;
    s_cvProbeTestChanges.notify_all();
    return OS_STS_SUCCESS;
}

TEST_F(ProbeTest, AChangeSeenWhileTheServiceListProbeIsChosenDoesNotProbe)
{
    WriteList("zx.pnp.list", ProbeTestDevice("zz", 3));
    COsUsbProbe probe(nullptr, nullptr, true);
    ASSERT_EQ(probe.RegisterDevicesForProbe(kProbeTestRegistered.c_str(), nullptr), OS_STS_SUCCESS);
    // Taken before Reprobe, so neither Reprobe nor the monitor's calls may enter the new pnp-list
    // probe's Probe.
    int lBefore = LogCount("COsUsbProbeNewPnpList::Probe() enter");
    EXPECT_EQ(probe.Reprobe(nullptr), OS_STS_SUCCESS);

    COsFile osfile;
    // The list itself is watched with the probe as context, and the first wait needs one call
    // before any rewrite.
    ASSERT_EQ(osfile.MonitorFile("test", ListPath("zx.pnp.list").c_str(), ProbeTestOnChange, &probe), OS_STS_SUCCESS);
    {
        std::unique_lock<std::mutex> lock(s_mutexProbeTestChanges);
        ASSERT_TRUE(s_cvProbeTestChanges.wait_for(lock, std::chrono::seconds(10), [] { return s_lProbeTestChanges > 0; }));
    }
    // This snapshot makes the second wait need a call caused by rewriting the list with a
    // different model.
    int lCalls = s_lProbeTestChanges;
    WriteList("zx.pnp.list", ProbeTestDevice("zy", 2));
    {
        std::unique_lock<std::mutex> lock(s_mutexProbeTestChanges);
        ASSERT_TRUE(s_cvProbeTestChanges.wait_for(lock, std::chrono::seconds(10),
                                                  [lCalls] { return s_lProbeTestChanges > lCalls; }));
    }
    osfile.MonitorStop();
    EXPECT_EQ(LogCount("COsUsbProbeNewPnpList::Probe() enter"), lBefore);
}

// The session's thread walks while another thread probes again: every walk
// sees whole records, never a table in the middle of its rewrite.
TEST_F(ProbeTest, WalksAndProbesOfSeveralThreadsTakeTurns)
{
    // With two devices in the list, every walk is bounded to at most two records.
    WriteList("zx.pnp.list", ProbeTestDevice("zx", 1) + ProbeTestDevice("zy", 2));
    COsUsbProbe probe(nullptr, nullptr, true);
    ASSERT_EQ(probe.RegisterDevicesForProbe(kProbeTestRegistered.c_str(), nullptr), OS_STS_SUCCESS);
    ASSERT_EQ(probe.Probe(), OS_STS_SUCCESS);
    // Twenty reprobes on another thread rebuild the tables while this thread walks them 200 times.
    std::thread threadProbe([&probe] {
        for (int l = 0; l < 20; ++l) {
            EXPECT_EQ(probe.Probe(), OS_STS_SUCCESS);
        }
    });
    for (int l = 0; l < 200; ++l) {
        int lSeen = 0;
        for (OsUsbInfo *posusbinfo = probe.GetFirstDevice(); posusbinfo != nullptr;
             posusbinfo = probe.GetNextDevice()) {
            ++lSeen;
        }
        EXPECT_LE(lSeen, 2);
        // GetFirst must never find an empty table, even during a rebuild.
        EXPECT_NE(probe.GetFirst(), nullptr);
    }
    threadProbe.join();
}

// A pause of the service-list probe that holds until the test opens it.
std::mutex s_mutexProbeTestGate;
std::condition_variable s_cvProbeTestGate;
bool s_blProbeTestPausing = false;
bool s_blProbeTestGateOpen = false;

// Marks the pause, wakes the test, then blocks until the gate opens or 20 seconds pass, so the
// probe's thread stays paused while the test walks.
void ProbeTestGatedSleep(uint32_t)
{
    std::unique_lock<std::mutex> lock(s_mutexProbeTestGate);
    s_blProbeTestPausing = true;
    s_cvProbeTestGate.notify_all();
    s_cvProbeTestGate.wait_for(lock, std::chrono::seconds(20), [] { return s_blProbeTestGateOpen; });
}

// A walk runs while another thread's probe pauses between its attempts or
// waits before its presence poll.
TEST_F(ProbeTest, AWalkDoesNotWaitForAnotherThreadsPause)
{
    g_pfnOsUsbProbeNewPnpListSleep.store(ProbeTestGatedSleep);
    COsUsbProbe probeList(nullptr, nullptr, true);
    ASSERT_EQ(probeList.RegisterDevicesForProbe(kProbeTestRegistered.c_str(), nullptr), OS_STS_SUCCESS);
    // No list file is written in this test, so the probe reaches its pause and finally answers
    // OS_STS_NOMORE.
    std::thread threadProbe([&probeList] { EXPECT_EQ(probeList.Probe(), OS_STS_NOMORE) << "no list file"; });
    {
        std::unique_lock<std::mutex> lock(s_mutexProbeTestGate);
        ASSERT_TRUE(s_cvProbeTestGate.wait_for(lock, std::chrono::seconds(10), [] { return s_blProbeTestPausing; }));
    }
    // The walk runs on its own thread, so if it blocks behind the pause the 5-second wait times
    // out instead of hanging the test.
    auto futureWalk = std::async(std::launch::async, [&probeList] { return probeList.GetFirstModel(); });
    bool blWalked = futureWalk.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    {
        std::lock_guard<std::mutex> lock(s_mutexProbeTestGate);
        // The gate opens only after the check, letting the paused probe finish so join can return.
        s_blProbeTestGateOpen = true;
        s_cvProbeTestGate.notify_all();
    }
    threadProbe.join();
    EXPECT_TRUE(blWalked);
    EXPECT_NE(futureWalk.get(), nullptr);

    s_lProbeTestService = 2;
    // A second probe, built with service 2 and flag false, takes an Online call on another thread.
    COsUsbProbe probeSlots(nullptr, nullptr, false);
    std::atomic<bool> blCalling{false};
    std::atomic<bool> blAnswered{false};
    std::thread threadOnline([&] {
        blCalling.store(true);
        probeSlots.Online(nullptr, nullptr);
        blAnswered.store(true);
    });
    // blCalling is set just before Online, so GetFirst below runs while Online is under way and
    // must return first.
    while (!blCalling.load()) {
        std::this_thread::yield();
    }
    probeSlots.GetFirst();
    EXPECT_FALSE(blAnswered.load()) << "the walk waited out the presence poll's pause";
    threadOnline.join();
}

// The monitor's thread re-probes the pnp-list probe while the session's
// thread walks its tables.
TEST_F(ProbeTest, AReprobeOnTheMonitorsThreadTakesTurnsWithTheWalks)
{
    s_lProbeTestService = 2;
    COsUsbProbe probe(nullptr, nullptr, false);
    probe.RegisterDevicesForProbe(kProbeTestRegistered.c_str(), nullptr);
    std::string szWatched = PathOf("watched");
    OsTestWriteFile(szWatched, "start");
    // Each reprobe ends in one of these two lines, so their sum before the watch is the baseline
    // for the final check.
    int lProbes = LogCount("usbpnp>>> probe exit...") + LogCount("usbpnp>>> Poll failed...");
    COsFile osfile;
    // Every write to this unrelated file makes the monitor's thread call the facade's change
    // handler.
    ASSERT_EQ(osfile.MonitorFile("test", szWatched.c_str(), ProbeTestOnChange, &probe), OS_STS_SUCCESS);
    std::atomic<bool> blDone{false};
    std::thread threadWalk([&probe, &blDone] {
        while (!blDone.load()) {
            for (OsUsbInfo *posusbinfo = probe.GetFirst(); posusbinfo != nullptr; posusbinfo = probe.GetNext()) {
                // Every record walked during a reprobe must have a wire type set.
                EXPECT_NE(posusbinfo->osusbfind.eosusbwire, OS_USBWIRE_UNDEFINED);
            }
            probe.GetFirstDevice();
        }
    });
    // Five writes, each waited on until the handler's count rises, so the changes arrive one at a
    // time.
    for (int l = 0; l < 5; ++l) {
        int lCalls = 0;
        {
            std::lock_guard<std::mutex> lock(s_mutexProbeTestChanges);
            lCalls = s_lProbeTestChanges;
        }
        OsTestWriteFile(szWatched, std::to_string(l));
        std::unique_lock<std::mutex> lock(s_mutexProbeTestChanges);
        EXPECT_TRUE(s_cvProbeTestChanges.wait_for(lock, std::chrono::seconds(10),
                                                  [lCalls] { return s_lProbeTestChanges > lCalls; }));
    }
    blDone.store(true);
    threadWalk.join();
    osfile.MonitorStop();
    // Five changes must add at least five probe endings of either kind.
    EXPECT_GE(LogCount("usbpnp>>> probe exit...") + LogCount("usbpnp>>> Poll failed..."), lProbes + 5)
        << "each change probed again";
}

} // namespace
