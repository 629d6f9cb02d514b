#include "os_cosfilemon.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <gtest/gtest.h>
#include <mutex>
#include <set>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "os_cosfile.h"
#include "os_coslog.h"
#include "os_cosservices.h"
#include "os_testenv.h"


namespace {

constexpr auto kMonTestWait = std::chrono::seconds(10);

std::set<std::string> MonTestEntries(const std::string &a_szFolder)
{
    std::set<std::string> aszEntries;
    DIR *pdir = opendir(a_szFolder.c_str());
    for (dirent *pdirent = pdir != nullptr ? readdir(pdir) : nullptr; pdirent != nullptr; pdirent = readdir(pdir)) {
        aszEntries.insert(pdirent->d_name);
    }
    if (pdir != nullptr) {
        closedir(pdir);
    }
    return aszEntries;
}

// The descriptors of the kinds a monitor holds: inotify, events, and files.
// The services open and close their own files meanwhile (the log's lock),
// so only these are counted.
size_t MonTestDescriptors()
{
    size_t sizetCount = 0;
    for (const std::string &szFd : MonTestEntries("/proc/self/fd")) {
        std::error_code ec;
        std::string szTarget = std::filesystem::read_symlink("/proc/self/fd/" + szFd, ec).string();
        if (szTarget.find("inotify") != std::string::npos || szTarget.find("eventfd") != std::string::npos ||
            szTarget.find("/watched") != std::string::npos) {
            ++sizetCount;
        }
    }
    return sizetCount;
}

// Rewrites a file's first bytes in one write, without truncating it: one
// notification and one new stamp, so that a file monitor queues exactly one
// event for it.
void MonTestRewrite(const std::string &a_szPath, const std::string &a_szData)
{
    int lFd = open(a_szPath.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(lFd, 0) << a_szPath;
    EXPECT_EQ(write(lFd, a_szData.data(), a_szData.size()), static_cast<ssize_t>(a_szData.size()));
    close(lFd);
}

// True once the monitor's watcher has taken every pending notification and
// sleeps again: the inotify queue is empty and every thread started since
// a_aszThreads sleeps. False after ten seconds.
bool MonTestWatcherIdle(const std::set<std::string> &a_aszThreads)
{
    auto fnIdle = [&] {
        for (const std::string &szFd : MonTestEntries("/proc/self/fd")) {
            std::error_code ec;
            if (std::filesystem::read_symlink("/proc/self/fd/" + szFd, ec).string().find("inotify") ==
                std::string::npos) {
                continue;
            }
            int lPending = 0;
            if (ioctl(std::stoi(szFd), FIONREAD, &lPending) != 0 || lPending != 0) {
                return false;
            }
        }
        for (const std::string &szTask : MonTestEntries("/proc/self/task")) {
            if (szTask[0] == '.' || a_aszThreads.contains(szTask)) {
                continue;
            }
            std::ifstream stat("/proc/self/task/" + szTask + "/stat");
            std::string szStat((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
            size_t sizetEnd = szStat.rfind(") ");
            if (sizetEnd != std::string::npos && szStat[sizetEnd + 2] != 'S') {
                return false;
            }
        }
        return true;
    };
    for (int i = 0; i < 10000; ++i) {
        if (fnIdle()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

// What the callbacks saw: the status of each change call and, for a folder
// monitor, the names of the present files at that moment.
struct MonTestRecorder {
    std::mutex mutex;
    std::condition_variable cv;
    int lInitialCalls = 0;
    std::vector<EOSSTS> aeossts;
    std::vector<std::set<std::string>> aaszPresent;
    std::atomic<EOSSTS> eosstsAnswer{OS_STS_SUCCESS};
    bool blFolder = false;
    bool blStopInCallback = false;
    // Holds the first change call until Release.
    bool blHold = false;
    bool blHeld = false;

    // Waits until a_sizetCount change calls were made; false on time-out.
    bool WaitFor(size_t a_sizetCount)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return cv.wait_for(lock, kMonTestWait, [&] { return aeossts.size() >= a_sizetCount; });
    }
    bool WaitHeld()
    {
        std::unique_lock<std::mutex> lock(mutex);
        return cv.wait_for(lock, kMonTestWait, [&] { return blHeld; });
    }
    void Release()
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            blHold = false;
        }
        cv.notify_all();
    }
    size_t Count()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return aeossts.size();
    }
};

EOSSTS MonTestCallback(COsFile *a_posfile)
{
    uint8_t blInitial = 0;
    EOSSTS eossts = OS_STS_FAIL;
    void *pvUser = nullptr;
    a_posfile->MonitorGet(&blInitial, nullptr, 0, &eossts, nullptr, &pvUser);
    auto *precorder = static_cast<MonTestRecorder *>(pvUser);
    if (blInitial != 0) {
        std::lock_guard<std::mutex> lock(precorder->mutex);
        ++precorder->lInitialCalls;
        return OS_STS_SUCCESS;
    }
    std::set<std::string> aszPresent;
    if (precorder->blFolder && eossts == OS_STS_SUCCESS) {
        OsMonitorEntry *posmonitorentryList = nullptr;
        a_posfile->MonitorChanges(&posmonitorentryList);
        for (OsMonitorEntry *p = posmonitorentryList; p != nullptr; p = p->posmonitorentryNext) {
            aszPresent.insert(std::filesystem::path(p->szPath).filename().string());
        }
        a_posfile->MonitorChangesFree(&posmonitorentryList);
    }
    {
        std::unique_lock<std::mutex> lock(precorder->mutex);
        precorder->blHeld = precorder->blHold;
        precorder->cv.notify_all();
        precorder->cv.wait(lock, [&] { return !precorder->blHold; });
    }
    if (precorder->blStopInCallback) {
        a_posfile->MonitorStop();
    }
    {
        std::lock_guard<std::mutex> lock(precorder->mutex);
        precorder->aeossts.push_back(eossts);
        precorder->aaszPresent.push_back(aszPresent);
    }
    precorder->cv.notify_all();
    return precorder->eosstsAnswer.load();
}

class MonTest : public OsTestEnv {
protected:
    void SetUp() override
    {
        OsTestEnv::SetUp();
        setenv("ZVS_USEUSERSFOLDER", "0", 1);
        OsServicesStart(nullptr);
        m_szFolder = PathOf("watched");
        std::filesystem::create_directory(m_szFolder);
        m_sizetDescriptors = MonTestDescriptors();
        m_aszThreads = OsTestThreads();
    }
    void TearDown() override
    {
        OsServicesStop();
        OsTestEnv::TearDown();
    }

    std::string In(const std::string &a_szName) const { return m_szFolder + "/" + a_szName; }

    // No thread or descriptor of the monitor is left once it has stopped
    // (one of the services' own may have ended meanwhile).
    void ExpectNothingLeft()
    {
        EXPECT_TRUE(std::ranges::includes(m_aszThreads, OsTestThreadsWithin(m_aszThreads)))
            << "a thread is still running";
        EXPECT_LE(MonTestDescriptors(), m_sizetDescriptors) << "a descriptor is still open";
        EXPECT_EQ(OsTestLeaks(), 0) << "memory was left";
    }

    std::string m_szFolder;
    size_t m_sizetDescriptors = 0;
    std::set<std::string> m_aszThreads;
};

// Each change of the watched file calls back once, with the status that says
// whether the file can still be looked at; a change to another file of the
// folder calls nothing. A closing write to the file is the sentinel that
// shows nothing else was pending.
TEST_F(MonTest, FileMonitorReportsEachChangeOnce)
{
    const std::string szFile = In("pnp.list");
    const std::string szOther = In("other.list");
    MonTestRecorder *precorder = nullptr;
    struct Case {
        const char *szWhat;
        std::function<void()> fnChange;
        std::vector<EOSSTS> aeosstsExpected;
    } acase[] = {
        {"write", [&] { MonTestRewrite(szFile, "two"); }, {OS_STS_SUCCESS}},
        {"time", [&] { utimensat(AT_FDCWD, szFile.c_str(), nullptr, 0); }, {OS_STS_SUCCESS}},
        {"replaced by rename",
         [&] {
             OsTestWriteFile(szFile + ".new", "three");
             std::filesystem::rename(szFile + ".new", szFile);
         },
         {OS_STS_SUCCESS}},
        {"other file", [&] { OsTestWriteFile(szOther, "x"); }, {}},
        // Out of the folder: a rename inside it raises two events, which a
        // busy machine may hand over as two notifications, each a failure.
        {"renamed away", [&] { std::filesystem::rename(szFile, PathOf("away.list")); }, {OS_STS_FILENOTFOUND}},
        {"deleted",
         [&] {
             MonTestRewrite(szFile, "back");
             ASSERT_TRUE(precorder->WaitFor(1));
             std::filesystem::remove(szFile);
         },
         {OS_STS_SUCCESS, OS_STS_FILENOTFOUND}},
    };
    for (const Case &testcase : acase) {
        SCOPED_TRACE(testcase.szWhat);
        OsTestWriteFile(szFile, "one");
        MonTestRecorder recorder;
        precorder = &recorder;
        {
            COsFile osfile;
            ASSERT_EQ(osfile.MonitorFile("test", szFile.c_str(), MonTestCallback, &recorder), OS_STS_SUCCESS);
            EXPECT_EQ(recorder.lInitialCalls, 1);
            testcase.fnChange();
            ASSERT_TRUE(recorder.WaitFor(testcase.aeosstsExpected.size()));
            MonTestRewrite(szFile, "sentinel-" + std::string(testcase.szWhat));
            ASSERT_TRUE(recorder.WaitFor(testcase.aeosstsExpected.size() + 1));
            osfile.MonitorStop();
        }
        std::vector<EOSSTS> aeosstsExpected = testcase.aeosstsExpected;
        aeosstsExpected.push_back(OS_STS_SUCCESS);
        EXPECT_EQ(recorder.aeossts, aeosstsExpected);
        EXPECT_EQ(recorder.lInitialCalls, 1);
    }
    ExpectNothingLeft();
}

// Changes that queue while a callback runs each get their own call after
// their own pause; they are not merged into one.
TEST_F(MonTest, FileMonitorCallsBackForEachQueuedChange)
{
    const std::string szFile = In("pnp.list");
    OsTestWriteFile(szFile, "one");
    MonTestRecorder recorder;
    recorder.blHold = true;
    {
        COsFile osfile;
        ASSERT_EQ(osfile.MonitorFile("test", szFile.c_str(), MonTestCallback, &recorder), OS_STS_SUCCESS);
        MonTestRewrite(szFile, "two");
        ASSERT_TRUE(recorder.WaitHeld());
        for (const char *szData : {"three", "four!", "five!!"}) {
            MonTestRewrite(szFile, szData);
            ASSERT_TRUE(MonTestWatcherIdle(m_aszThreads)) << szData;
        }
        recorder.Release();
        ASSERT_TRUE(recorder.WaitFor(4));
        MonTestRewrite(szFile, "sentinel");
        ASSERT_TRUE(recorder.WaitFor(5));
        osfile.MonitorStop();
    }
    EXPECT_EQ(recorder.aeossts, std::vector<EOSSTS>(5, OS_STS_SUCCESS));
    ExpectNothingLeft();
}

// A folder monitor calls back for a new, changed, renamed or removed
// matching file, once each, and hands out the present files; rewriting the
// same bytes or touching a file no pattern matches calls nothing.
TEST_F(MonTest, FolderMonitorReportsEachChangeOnce)
{
    OsTestWriteFile(In("a.events"), "abcd");
    OsTestWriteFile(In("ignored.txt"), "x");
    struct Case {
        const char *szWhat;
        std::function<void()> fnChange;
        bool blCalls;
        std::set<std::string> aszPresent; // after the change, when it calls
    } acase[] = {
        {"create", [&] { OsTestWriteFile(In("b.events"), "one"); }, true, {"a.events", "b.events"}},
        {"second pattern", [&] { OsTestWriteFile(In("c.list"), "one"); }, true, {"a.events", "b.events", "c.list"}},
        {"change", [&] { OsTestWriteFile(In("b.events"), "two"); }, true, {"a.events", "b.events", "c.list"}},
        // Swapped 16-bit words keep the classic sum.
        {"swapped words", [&] { OsTestWriteFile(In("a.events"), "cdab"); }, true, {"a.events", "b.events", "c.list"}},
        {"same bytes", [&] { OsTestWriteFile(In("b.events"), "two"); }, false, {}},
        {"no pattern", [&] { OsTestWriteFile(In("new.txt"), "x"); }, false, {}},
        {"subfolder", [&] { std::filesystem::create_directory(In("d.events")); }, false, {}},
        {"rename", [&] { std::filesystem::rename(In("b.events"), In("e.events")); }, true,
         {"a.events", "c.list", "e.events"}},
        {"delete", [&] { std::filesystem::remove(In("c.list")); }, true, {"a.events", "e.events"}},
    };
    MonTestRecorder recorder;
    recorder.blFolder = true;
    COsFile osfile;
    ASSERT_EQ(osfile.MonitorFolder("test", m_szFolder.c_str(), "*.events;*.list", MonTestCallback, &recorder),
              OS_STS_SUCCESS);
    EXPECT_EQ(recorder.lInitialCalls, 1);
    size_t sizetCalls = 0;
    for (const Case &testcase : acase) {
        SCOPED_TRACE(testcase.szWhat);
        testcase.fnChange();
        if (!testcase.blCalls) {
            continue;
        }
        ++sizetCalls;
        ASSERT_TRUE(recorder.WaitFor(sizetCalls));
        EXPECT_EQ(recorder.aaszPresent.back(), testcase.aszPresent);
    }
    OsTestWriteFile(In("sentinel.events"), "x");
    ASSERT_TRUE(recorder.WaitFor(sizetCalls + 1));
    osfile.MonitorStop();
    EXPECT_EQ(recorder.Count(), sizetCalls + 1);
    EXPECT_EQ(recorder.aeossts, std::vector<EOSSTS>(sizetCalls + 1, OS_STS_SUCCESS));
    ExpectNothingLeft();
}

// The folder comparison on its own, on a monitor block set up as a folder
// start leaves it, without the threads: each call says whether anything
// changed and hands out the present entries with their states.
class MonCompareTest : public MonTest {
protected:
    void SetUp() override
    {
        MonTest::SetUp();
        m_osfilemonitor.blFolder = 1;
        m_osfilemonitor.apszPattern[0] = "*.events";
        snprintf(m_osfilemonitor.szPath, sizeof(m_osfilemonitor.szPath), "%s/*", m_szFolder.c_str());
    }
    void TearDown() override
    {
        OsFileMonitorChangesFree(&m_osfilemonitor, &m_posmonitorentryList);
        OsFileMonitorStop(&m_osfilemonitor);
        MonTest::TearDown();
    }

    // The present files and their states after one comparison.
    std::map<std::string, int32_t> Compare(bool *a_pblChanged)
    {
        *a_pblChanged = OsFileMonitorChanges(&m_osfilemonitor, &m_posmonitorentryList);
        std::map<std::string, int32_t> mapStates;
        for (OsMonitorEntry *p = m_posmonitorentryList; p != nullptr; p = p->posmonitorentryNext) {
            mapStates[std::filesystem::path(p->szPath).filename().string()] = p->eosmonitorstate;
        }
        return mapStates;
    }

    static void SetWriteTime(const std::string &a_szPath, const timespec &a_tsWrite)
    {
        timespec atimespec[2] = {{0, UTIME_OMIT}, a_tsWrite};
        ASSERT_EQ(utimensat(AT_FDCWD, a_szPath.c_str(), atimespec, 0), 0) << a_szPath;
    }

    OsFileMonitor m_osfilemonitor{};
    OsMonitorEntry *m_posmonitorentryList = nullptr;
};

// A file whose stamp (write time, size, inode) has settled is not read
// again until the stamp moves, so new content written under the same stamp
// goes unseen; a file written just before its digest was taken is read
// again, since a later write may not move its stamp.
TEST_F(MonCompareTest, OnlyFilesWhoseStampMovedAreRead)
{
    const std::string szSettled = In("settled.events");
    const std::string szFresh = In("fresh.events");
    OsTestWriteFile(szSettled, "abcd");
    const timespec tsLongAgo = {time(nullptr) - 3600, 0};
    SetWriteTime(szSettled, tsLongAgo);
    OsTestWriteFile(szFresh, "abcd");
    struct stat statFresh = {};
    ASSERT_EQ(stat(szFresh.c_str(), &statFresh), 0);
    bool blChanged = false;
    using States = std::map<std::string, int32_t>;
    EXPECT_EQ(Compare(&blChanged),
              (States{{"fresh.events", OS_MONITORSTATE_NEW}, {"settled.events", OS_MONITORSTATE_NEW}}));
    EXPECT_TRUE(blChanged);

    MonTestRewrite(szSettled, "wxyz");
    SetWriteTime(szSettled, tsLongAgo);
    MonTestRewrite(szFresh, "wxyz");
    SetWriteTime(szFresh, statFresh.st_mtim);
    EXPECT_EQ(Compare(&blChanged),
              (States{{"fresh.events", OS_MONITORSTATE_CHANGED}, {"settled.events", OS_MONITORSTATE_PRESENT}}));
    EXPECT_TRUE(blChanged);

    SetWriteTime(szSettled, {tsLongAgo.tv_sec + 1, 0});
    EXPECT_EQ(Compare(&blChanged),
              (States{{"fresh.events", OS_MONITORSTATE_PRESENT}, {"settled.events", OS_MONITORSTATE_CHANGED}}));
    EXPECT_TRUE(blChanged);
    Compare(&blChanged);
    EXPECT_FALSE(blChanged);
}

// Many files added and removed between comparisons: the snapshot keeps
// exactly the present ones, each with its own state, in the order found.
TEST_F(MonCompareTest, ManyFilesComeAndGo)
{
    auto fnName = [](int a_l) { return "f" + std::to_string(a_l) + ".events"; };
    for (int l = 0; l < 300; ++l) {
        OsTestWriteFile(In(fnName(l)), std::to_string(l));
    }
    bool blChanged = false;
    EXPECT_EQ(Compare(&blChanged).size(), 300U);
    EXPECT_TRUE(blChanged);
    std::map<std::string, int32_t> mapExpected;
    for (int l = 0; l < 400; ++l) {
        if (l < 300 && l % 3 == 0) {
            std::filesystem::remove(In(fnName(l)));
        } else if (l >= 300) {
            OsTestWriteFile(In(fnName(l)), std::to_string(l));
            mapExpected[fnName(l)] = OS_MONITORSTATE_NEW;
        } else {
            mapExpected[fnName(l)] = OS_MONITORSTATE_PRESENT;
        }
    }
    OsTestWriteFile(In(fnName(1)), "changed");
    mapExpected[fnName(1)] = OS_MONITORSTATE_CHANGED;
    EXPECT_EQ(Compare(&blChanged), mapExpected);
    EXPECT_TRUE(blChanged);
    for (auto &item : mapExpected) {
        item.second = OS_MONITORSTATE_PRESENT;
    }
    EXPECT_EQ(Compare(&blChanged), mapExpected);
    EXPECT_FALSE(blChanged);
}

TEST_F(MonTest, StartAnswers)
{
    OsTestWriteFile(In("a.list"), "x");
    std::filesystem::create_directory(PathOf("other"));
    COsFile osfile;
    EXPECT_EQ(osfile.MonitorFile("test", In("missing.list").c_str(), MonTestCallback, nullptr), OS_STS_FILENOTFOUND);
    EXPECT_EQ(osfile.MonitorFolder("test", PathOf("missing").c_str(), "", MonTestCallback, nullptr),
              OS_STS_FILENOTFOUND);
    osfile.MonitorStop();
    // Without a callback nothing is called, and the path is the caller's
    // literal, read only.
    ASSERT_EQ(osfile.MonitorFolder("test", (m_szFolder + "/").c_str(), "", nullptr, nullptr), OS_STS_SUCCESS);
    EXPECT_EQ(osfile.MonitorFolder("again", m_szFolder.c_str(), "*", nullptr, nullptr), OS_STS_SUCCESS);
    EXPECT_EQ(osfile.MonitorFolder("other", PathOf("other").c_str(), "*", nullptr, nullptr), OS_STS_FAIL);
    EXPECT_EQ(osfile.MonitorFile("file", In("a.list").c_str(), nullptr, nullptr), OS_STS_FAIL);
    char szPath[512] = {};
    EOSSTS eossts = OS_STS_FAIL;
    EXPECT_EQ(osfile.MonitorGet(nullptr, szPath, sizeof(szPath), &eossts, nullptr, nullptr), OS_STS_SUCCESS);
    EXPECT_EQ(std::string(szPath), m_szFolder + "/*");
    osfile.MonitorStop();
    ASSERT_EQ(osfile.MonitorFile("file", In("a.list").c_str(), nullptr, nullptr), OS_STS_SUCCESS);
    EXPECT_EQ(osfile.MonitorFile("file", In("a.list").c_str(), nullptr, nullptr), OS_STS_SUCCESS);
    osfile.MonitorStop();
    osfile.MonitorStop();
}

// A folder removed under its monitor ends the watch: the callback gets 257,
// and the stop that follows finds the watcher ended.
TEST_F(MonTest, RemovedFolderReports257)
{
    OsTestWriteFile(In("a.events"), "x");
    MonTestRecorder recorder;
    {
        COsFile osfile;
        ASSERT_EQ(osfile.MonitorFolder("test", m_szFolder.c_str(), "*.events", MonTestCallback, &recorder),
                  OS_STS_SUCCESS);
        std::filesystem::remove_all(m_szFolder);
        std::unique_lock<std::mutex> lock(recorder.mutex);
        ASSERT_TRUE(recorder.cv.wait_for(lock, kMonTestWait, [&] {
            return std::find(recorder.aeossts.begin(), recorder.aeossts.end(), OS_STS_FILENOTFOUND) !=
                   recorder.aeossts.end();
        }));
    }
    ExpectNothingLeft();
}

// A stop made while a writer keeps changing the folder returns, and no call
// comes after it; nor after a callback that answered 8.
TEST_F(MonTest, StopWhileChangesPourIn)
{
    for (EOSSTS eosstsAnswer : {OS_STS_SUCCESS, OS_STS_CANCELLED}) {
        SCOPED_TRACE(static_cast<int>(eosstsAnswer));
        MonTestRecorder recorder;
        recorder.eosstsAnswer = eosstsAnswer;
        std::atomic<bool> blWriting{true};
        std::thread threadWriter;
        {
            COsFile osfile;
            ASSERT_EQ(osfile.MonitorFolder("pour", m_szFolder.c_str(), "", MonTestCallback, &recorder),
                      OS_STS_SUCCESS);
            threadWriter = std::thread([&] {
                for (int i = 0; blWriting.load(); ++i) {
                    OsTestWriteFile(In("f" + std::to_string(i % 8)), std::to_string(i));
                }
            });
            ASSERT_TRUE(recorder.WaitFor(1));
            osfile.MonitorStop();
            size_t sizetAtStop = recorder.Count();
            blWriting = false;
            threadWriter.join();
            EXPECT_EQ(recorder.Count(), sizetAtStop);
            if (eosstsAnswer == OS_STS_CANCELLED) {
                EXPECT_EQ(sizetAtStop, 1U);
            }
        }
        ExpectNothingLeft();
    }
}

// A stop from inside a callback releases the monitor without pulling it
// from under the thread that runs the callback; that thread ends once the
// callback returns, and the owner's later stop takes what is left.
TEST_F(MonTest, StopFromInsideACallback)
{
    const std::string szFile = In("pnp.list");
    struct Case {
        const char *szWhat;
        std::function<void()> fnChange;
        EOSSTS eossts;
        const char *szLine;
    } acase[] = {
        {"change, events thread", [&] { OsTestWriteFile(szFile, "two"); }, OS_STS_SUCCESS,
         "MonitorStop, same thread, events..."},
        {"removed, watcher", [&] { std::filesystem::remove(szFile); }, OS_STS_FILENOTFOUND,
         "MonitorStop, same thread, monitor..."},
    };
    for (const Case &testcase : acase) {
        SCOPED_TRACE(testcase.szWhat);
        OsTestWriteFile(szFile, "one");
        MonTestRecorder recorder;
        recorder.blStopInCallback = true;
        {
            COsFile osfile;
            ASSERT_EQ(osfile.MonitorFile("test", szFile.c_str(), MonTestCallback, &recorder), OS_STS_SUCCESS);
            testcase.fnChange();
            ASSERT_TRUE(recorder.WaitFor(1));
            OsTestWriteFile(szFile, "after the stop");
            osfile.MonitorStop();
            ASSERT_EQ(osfile.MonitorFile("again", szFile.c_str(), nullptr, nullptr), OS_STS_SUCCESS);
        }
        EXPECT_EQ(recorder.aeossts, std::vector<EOSSTS>{testcase.eossts});
        char szLog[512] = {};
        g_poslog->GetFileName(szLog, sizeof(szLog));
        EXPECT_NE(OsTestReadFile(szLog).find(testcase.szLine), std::string::npos);
    }
    ExpectNothingLeft();
}

} // namespace
