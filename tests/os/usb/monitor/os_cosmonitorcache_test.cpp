// A button monitor entry: its identity from the device text, the user it
// passes on, and button monitoring opened and closed through the simulated
// driver libraries, whose transcript checks every task.
#include "usb/monitor/os_cosmonitorcache.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "os_coscfg.h"
#include "os_cosresource.h"
#include "os_cosfile.h"
#include "os_cosfilelib.h"
#include "os_costhread.h"
#include "os_costime.h"
#include "os_cosxmltask.h"
#include "os_testenv.h"
#include "os_testusbsession.h"
#include "usb/monitor/os_cosmonitorcachemgr.h"
#include "usb/session/os_cosusbpolicy.h"
#include "usb/session/os_cosusbwait.h"

namespace {

// Builds a device text for the entry to parse: folder, serial number, the wire elements spliced in
// verbatim, then vid and pid, ending in "\r\n". CacheDevice(kCacheUsb, "1", "2", "x") gives folder
// zvs_t7300, serial x, an empty usb element, vid 1 and pid 2. Because the wires go in raw, a case
// can put in several wire elements or self-closing ones.
std::string CacheDevice(const std::string &a_szWires, const std::string &a_szVid, const std::string &a_szPid,
                        const std::string &a_szSerial, const std::string &a_szFolder = "zvs_t7300")
{
    return "<device>\n\t\t<folder>" + a_szFolder + "</folder>\n\t\t<serialnumber>" + a_szSerial +
           "</serialnumber>\n" + a_szWires + "\t\t<vid>" + a_szVid + "</vid>\n\t\t<pid>" + a_szPid +
           "</pid>\n\t</device>\r\n";
}

// An empty usb element indented like the other fields. Most cases use it as their wire text.
const std::string kCacheUsb = "\t\t<usb>\n\t\t</usb>\n";

// Keeps only the permission and special bits (mask 07777). Returns 0 when stat fails, so a missing
// file never equals an expected mode such as 0644.
mode_t CacheModeOf(const std::string &a_szPath)
{
    struct stat st {};
    return stat(a_szPath.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Base fixture. It points the common root directory at the test's own "common" folder, so the user
// list and events file land under the test folder.
class MonitorCacheTest : public OsTestStartedEnv {
protected:
    void SetUp() override
    {
        OsTestStartedEnv::SetUp();
        SetCfg(OS_CFGTAG_ROOTCOMMONDIRECTORY, PathOf("common"));
    }

    // The folder where the entry writes user.list and the per-folder .events file.
    std::string ListsPath(const std::string &a_szName) const
    {
        return PathOf("common/zqscannerservice/lists/" + a_szName);
    }
};

TEST_F(MonitorCacheTest, IdentityComesFromTheDeviceText)
{
    struct Case {
        const char *pszName;
        std::string szDevice;
        int32_t eosusbwire;
        uint32_t u32Vid;
        uint32_t u32Pid;
        std::string szSerial;
    };
    // How ids parse: "0x60A1" reads as 0x60a1, and "04f9" without a prefix still reads as hex
    // 0x04f9. Usb wins over ether whatever else is present, and wifi wins over staticip whatever
    // their text order. A 300-character serial keeps 255 characters. "0x0000000000004f9" is 17
    // characters; its first 15 are "0x" plus twelve zeros and "4", so the vid is 0x4.
    const Case acases[] = {
        {"usb", CacheDevice(kCacheUsb, "0x04f9", "0x60A1", "SN1"), OS_USBWIRE_USB, 0x04f9, 0x60a1, "SN1"},
        {"ether and usb count as usb", CacheDevice("<ether></ether>" + kCacheUsb, "04f9", "60a1", ""),
         OS_USBWIRE_USB, 0x04f9, 0x60a1, ""},
        {"ether", CacheDevice("<ether></ether>", "1", "2", "x"), OS_USBWIRE_ETHER, 1, 2, "x"},
        {"wifi before staticip", CacheDevice("<staticip/><wifi></wifi>", "1", "2", "x"), OS_USBWIRE_WIFI, 1, 2,
         "x"},
        {"staticip", CacheDevice("<staticip></staticip>", "1", "2", "x"), OS_USBWIRE_STATICIP, 1, 2, "x"},
        {"a serial cut to its field", CacheDevice(kCacheUsb, "1", "2", std::string(300, 's')), OS_USBWIRE_USB, 1, 2,
         std::string(255, 's')},
        {"an id cut to 15 characters", CacheDevice(kCacheUsb, "0x0000000000004f9", "2", "x"), OS_USBWIRE_USB, 0x4,
         2, "x"},
    };
    for (const Case &c : acases) {
        SCOPED_TRACE(c.pszName);
        // The three texts after the device are the logged-in flag, an id and the user name, in the
        // order the user list later writes them.
        COsMonitorCache osmonitorcache(false, c.szDevice.c_str(), "true", "1", "user", nullptr, nullptr);
        EXPECT_EQ(osmonitorcache.GetWire(), c.eosusbwire);
        EXPECT_EQ(osmonitorcache.GetVid(), c.u32Vid);
        EXPECT_EQ(osmonitorcache.GetPid(), c.u32Pid);
        EXPECT_EQ(osmonitorcache.GetSerialNumber(), c.szSerial);
    }
    // Checked before the unrecognized case, so every recognized wire above must pass without this
    // log line.
    EXPECT_FALSE(OsTestLogContains("unrecognized wire..."));
    // A net element is no wire the entry knows. The expected wire is 0, and the log quotes the
    // device text from its "<device>" opening.
    std::string szNone = CacheDevice("<net></net>", "1", "2", "x");
    COsMonitorCache osmonitorcache(false, szNone.c_str(), "", "", "", nullptr, nullptr);
    EXPECT_EQ(osmonitorcache.GetWire(), 0);
    EXPECT_TRUE(OsTestLogContains("unrecognized wire...<<device>")) << OsTestLogText();
}

TEST_F(MonitorCacheTest, SameDeviceComparesTextsWithoutCase)
{
    const std::string szOwn = CacheDevice(kCacheUsb, "0x04f9", "0x60a1", "SNa");
    struct Case {
        const char *pszName;
        std::string szOther;
        bool blSame;
    };
    // The comparison is on text without case, not on numeric value. "04f9" against "0x04f9" is
    // false although both name the same number. An empty serial on the other side still matches.
    const Case acases[] = {
        {"itself", szOwn, true},
        {"ids and serial in other case", CacheDevice(kCacheUsb, "0X04F9", "0x60A1", "sNA"), true},
        {"the same number without 0x", CacheDevice(kCacheUsb, "04f9", "0x60a1", "SNa"), false},
        {"another serial", CacheDevice(kCacheUsb, "0x04f9", "0x60a1", "SNb"), false},
        {"no serial on the other side", CacheDevice(kCacheUsb, "0x04f9", "0x60a1", ""), true},
        {"another wire", CacheDevice("<ether></ether>", "0x04f9", "0x60a1", "SNa"), false},
        {"another product", CacheDevice(kCacheUsb, "0x04f9", "0x60a2", "SNa"), false},
    };
    COsMonitorCache osmonitorcache(false, szOwn.c_str(), "", "", "", nullptr, nullptr);
    for (const Case &c : acases) {
        SCOPED_TRACE(c.pszName);
        EXPECT_EQ(osmonitorcache.IsSameDevice(c.szOther.c_str()), c.blSame);
    }
    // A null text is never the same device.
    EXPECT_FALSE(osmonitorcache.IsSameDevice(nullptr));
    // The rule also runs the other way: an entry whose own serial is empty matches a text that has
    // one.
    std::string szNoSerial = CacheDevice(kCacheUsb, "0x04f9", "0x60a1", "");
    COsMonitorCache osmonitorcacheNoSerial(false, szNoSerial.c_str(), "", "", "", nullptr, nullptr);
    EXPECT_TRUE(osmonitorcacheNoSerial.IsSameDevice(szOwn.c_str()));
}

TEST_F(MonitorCacheTest, UserListIsReplacedWholeAndReadableByAll)
{
    std::string szDevice = CacheDevice(kCacheUsb, "1", "2", "x");
    COsMonitorCache osmonitorcache(false, szDevice.c_str(), "true", "3", "first", nullptr, nullptr);
    // Three nulls write the texts given to the constructor, so the file reads "true\n3\nfirst"
    // with mode 0644.
    osmonitorcache.MonitorUserChanged(nullptr, nullptr, nullptr);
    EXPECT_EQ(OsTestReadFile(ListsPath("user.list")), "true\n3\nfirst");
    EXPECT_EQ(CacheModeOf(ListsPath("user.list")), 0644u);

    // Widening the mode first shows the file is written anew rather than in place: the rewrite is
    // 0644 again.
    chmod(ListsPath("user.list").c_str(), 0666);
    osmonitorcache.MonitorUserChanged("false", "12", "");
    EXPECT_EQ(OsTestReadFile(ListsPath("user.list")), "false\n12\n") << "an empty name is a logout";
    EXPECT_EQ(CacheModeOf(ListsPath("user.list")), 0644u) << "an older file's mode does not stay";

    // When any one of the three texts is null, nothing is written and the file keeps its previous
    // three lines.
    osmonitorcache.MonitorUserChanged("true", nullptr, "other");
    EXPECT_EQ(OsTestReadFile(ListsPath("user.list")), "false\n12\n") << "one text missing keeps all three";
    // "0123456789abcdefXYZ" has 19 characters and is cut to its first 15, "0123456789abcde". The
    // 300-character name keeps 255.
    osmonitorcache.MonitorUserChanged("true", "0123456789abcdefXYZ", std::string(300, 'u').c_str());
    EXPECT_EQ(OsTestReadFile(ListsPath("user.list")), "true\n0123456789abcde\n" + std::string(255, 'u'));
}

TEST_F(MonitorCacheTest, CleanupWithoutALibraryAnswersAtOnce)
{
    std::string szDevice = CacheDevice(kCacheUsb, "1", "2", "x");
    // No library has been loaded here, so cleanup has nothing to close. It returns true for any
    // find record, including null.
    COsMonitorCache osmonitorcache(false, szDevice.c_str(), "", "", "", nullptr, nullptr);
    OsUsbFind osusbfind{};
    osusbfind.lVid = 7;
    osusbfind.lPid = 8;
    EXPECT_TRUE(osmonitorcache.CleanupButtonMonitoring(&osusbfind)) << "nothing loaded, nothing compared";
    EXPECT_TRUE(osmonitorcache.CleanupButtonMonitoring(nullptr));
    EXPECT_FALSE(osmonitorcache.ReconnectionStop()) << "no thread";
}

// Every wait length requested through the wait hook, in order. The mutex is needed because the
// reconnection thread records waits too.
std::mutex s_mutexCacheWaits;
std::vector<int32_t> s_alCacheWaits;
// Runs once, inside the first recorded wait.
std::function<void()> s_fnCacheInWait;
// The most any thread wait really sleeps. Configured waits of 5000 or 7000 ms therefore take at
// most 20 ms, while their requested length is still recorded.
constexpr int32_t kCacheThreadWaitMs = 20;

// A thread's waits end early on its stop event as the real ones do, but
// after a few milliseconds at most.
bool CacheRecordWait(int32_t a_lMilliseconds, OsPlatHandle *, COsThread *a_posthread)
{
    // The hook is swapped out under the lock, so it runs only once. It then runs outside the lock,
    // so a hook that joins another thread never holds s_mutexCacheWaits while that thread works.
    std::function<void()> fnInWait;
    {
        std::lock_guard<std::mutex> lock(s_mutexCacheWaits);
        s_alCacheWaits.push_back(a_lMilliseconds);
        fnInWait.swap(s_fnCacheInWait);
    }
    if (fnInWait) {
        fnInWait();
    }
    // True means the wait ran its course; false means the thread's stop event ended it. With no
    // thread it returns true at once, so the busy retries of the non-thread tests record 1000 ms
    // without sleeping.
    return a_posthread == nullptr ||
           a_posthread->WaitForStop(std::min(a_lMilliseconds, kCacheThreadWaitMs)) == OS_STS_TIMEOUT;
}

// Whether the simulated process lookup should report the set-up program as running.
std::atomic<bool> s_blCacheSetupRunning{false};

// Reports the set-up program only while the flag is set and the searched names contain
// "roll_out_mate", writing one id for it. Every other lookup fails, which reads as not running.
EOSSTS CacheFindProcess(const char *a_szNames, uint8_t, uint64_t *a_pu64Ids, uint32_t, const char *)
{
    if (s_blCacheSetupRunning.load() && strstr(a_szNames, "roll_out_mate") != nullptr) {
        *a_pu64Ids = 42;
        return OS_STS_SUCCESS;
    }
    return OS_STS_FAIL;
}

// A scanner whose driver folder holds copies of the simulated libraries,
// each load checked and written into the test's transcript.
class MonitorCacheLibraryTest : public MonitorCacheTest {
protected:
    void SetUp() override
    {
        // Named relative to the test's folder, which is the working folder,
        // and set before the services' threads start: a setenv beside
        // another thread's getenv may crash it.
        setenv("SIMSCANNER_SCENARIO", "scenario.txt", 1);
        MonitorCacheTest::SetUp();
        // The driver folder is looked up under the system directory as system/<folder>/lib, so the
        // simulated libraries are copied there.
        SetCfg(OS_CFGTAG_SYSTEMDIRECTORY, PathOf("system"));
        std::filesystem::create_directories(PathOf("system/zvs_t7300/lib"));
        std::filesystem::create_directories(PathOf("common/zqscannerservice/filters"));
        // A scenario with only the transcript and trigger paths, so every library call is recorded
        // and none is made to fail.
        Scenario("");
        {
            std::lock_guard<std::mutex> lock(s_mutexCacheWaits);
            s_alCacheWaits.clear();
            s_fnCacheInWait = nullptr;
        }
        // The wait hook and the process lookup are replaced for every test of this fixture.
        // TearDown removes them in reverse order before the base teardown.
        OsUsbSetWait(CacheRecordWait);
        OsUsbPolicySetFindProcess(CacheFindProcess);
    }

    void TearDown() override
    {
        OsUsbPolicySetFindProcess(nullptr);
        OsUsbSetWait(nullptr);
        // Cleared so the next test does not start with the set-up program reported as running.
        s_blCacheSetupRunning = false;
        MonitorCacheTest::TearDown();
        unsetenv("SIMSCANNER_SCENARIO");
    }

    void Scenario(const std::string &a_szLines)
    {
        // The scenario file: the transcript and trigger paths come first, then the case's own
        // lines such as "scanner.resourcelock.reply=fail".
        OsTestWriteFile(PathOf("scenario.txt"), "transcript=" + PathOf("transcript.txt") + "\nscanner.trigger=" +
                                                    PathOf("trigger.txt") + "\n" + a_szLines);
    }

    // a_szName "device" or "deviceevent".
    void Install(const std::string &a_szName)
    {
        // Copies the built simulated library into the driver folder. Overwriting is needed because
        // the loop tests install again after a case deleted the copy or wrote a resource into it.
        std::filesystem::copy_file(std::string(ZVS_SIMSCANNER_DIR) + "/" + a_szName + ".so",
                                   PathOf("system/zvs_t7300/lib/" + a_szName + ".so"),
                                   std::filesystem::copy_options::overwrite_existing);
    }

    // A buttons file the upkeep keeps: one button, the library itself its
    // program, which exists; only its owner may change the file.
    void UsableButtons(const std::string &a_szButton = "") const
    {
        std::string szButtons = PathOf("common/zqscannerservice/filters/zvs_t7300.buttons");
        OsTestWriteFile(szButtons, "<ocpbuttons>" +
                                       (a_szButton.empty() ? "<button><buttonnumber>1</buttonnumber><program>" +
                                                                 PathOf("system/zvs_t7300/lib/device.so") +
                                                                 "</program><owner>any</owner></button>"
                                                           : a_szButton) +
                                       "</ocpbuttons>");
        // The mode is set explicitly, so the file's permissions do not depend on how
        // OsTestWriteFile created it.
        chmod(szButtons.c_str(), 0644);
    }

    static std::string Device(const std::string &a_szWires = kCacheUsb, const std::string &a_szFolder = "zvs_t7300")
    {
        // Like CacheDevice, but it also carries a usb wire tag and a devicefilename. The
        // devicefilename "usb:001:004" reappears as a field in the transcript when a session
        // opens.
        return "<device>\n\t\t<folder>" + a_szFolder + "</folder>\n\t\t<wire>usb</wire>\n"
               "\t\t<devicefilename>usb:001:004</devicefilename>\n\t\t<serialnumber>SN1</serialnumber>\n" +
               a_szWires + "\t\t<vid>0x04f9</vid>\n\t\t<pid>0x60a1</pid>\n\t</device>\r\n";
    }

    std::vector<std::string> TranscriptLines(const std::string &a_szPart) const
    {
        // The transcript lines selected by a_szPart. Callers count them or test them for
        // emptiness.
        return OsTestReadLines(PathOf("transcript.txt"), a_szPart);
    }

    // "<library> <task>" of every task the libraries were handed.
    std::vector<std::string> Tasks() const
    {
        std::vector<std::string> aszTasks;
        // Each task line is split on whitespace: the first word is the library and the fifth is
        // the task. A line whose first word is scanner and fifth is sessionbegin gives "scanner
        // sessionbegin"; the three words between are dropped.
        for (const std::string &szLine : TranscriptLines(" task ")) {
            std::istringstream in(szLine);
            std::string szLibrary;
            std::string szLoad;
            std::string szCall;
            std::string szWord;
            std::string szTask;
            in >> szLibrary >> szLoad >> szCall >> szWord >> szTask;
            aszTasks.push_back(szLibrary + " " + szTask);
        }
        return aszTasks;
    }

    // The whole transcript, used as the failure message.
    std::string All() const { return OsTestReadFile(PathOf("transcript.txt")); }

    static std::vector<int32_t> TakeWaits()
    {
        std::lock_guard<std::mutex> lock(s_mutexCacheWaits);
        std::vector<int32_t> alWaits;
        // The swap empties the shared record, so each call returns only the waits made since the
        // previous call.
        alWaits.swap(s_alCacheWaits);
        return alWaits;
    }
};

using CacheTasks = std::vector<std::string>;

// The scanner library's open sequence when no buttons file exists: open, lock, session begin, two
// callback registrations, then two unlocks.
const CacheTasks kScannerOpen = {"scanner interfaceopen",    "scanner resourcelock",     "scanner sessionbegin",
                            "scanner registercallback", "scanner registercallback", "scanner resourceunlock",
                            "scanner resourceunlock"};

// The same with the button set sent, for a scanner with a buttons file.
const CacheTasks kOpenSent = {"scanner interfaceopen",  "scanner resourcelock",     "scanner sessionbegin",
                              "scanner setocpbuttons",  "scanner registercallback", "scanner registercallback",
                              "scanner resourceunlock", "scanner resourceunlock"};

// Takes the first list by value and appends the second, so the shared constants stay unchanged.
CacheTasks CacheJoin(CacheTasks a_aszFirst, const CacheTasks &a_aszThen)
{
    a_aszFirst.insert(a_aszFirst.end(), a_aszThen.begin(), a_aszThen.end());
    return a_aszFirst;
}

TEST_F(MonitorCacheLibraryTest, ButtonSessionOpensAndClosesInTheLibrarysOrder)
{
    Install("device");
    UsableButtons();

    // A fixed seconds source makes the timestamp in the events file predictable. It is reset to
    // null once that file is checked.
    OsTimeSetSecondsSource([]() -> int64_t { return 1700000000; });
    std::string szDevice = Device();
    COsMonitorCache osmonitorcache(false, szDevice.c_str(), "true", "5", "ann", nullptr, nullptr);
    // The 99 shows the call writes the delay. A successful button session sets it to 0.
    int32_t lDelay = 99;
    EXPECT_TRUE(osmonitorcache.InitializeButtonMonitoring(&lDelay));
    EXPECT_EQ(lDelay, 0);
    EXPECT_EQ(Tasks(), kOpenSent) << All();
    // Without a configured language the session gets en_usa. The device file name is taken from
    // the device text.
    EXPECT_EQ(TranscriptLines("field language=en_usa").size(), 1u) << All();
    EXPECT_EQ(TranscriptLines("field callername=zqscannerservice").size(), 1u) << All();
    EXPECT_EQ(TranscriptLines("field devicefilename=usb:001:004").size(), 1u) << All();
    // The events file is one JSON object: the fixed timestamp, the constructor's user name,
    // EventSeqNum "skip" and Event "monitoring". It is readable by all (0644).
    EXPECT_EQ(OsTestReadFile(ListsPath("zvs_t7300.events")),
              "{\"timestamp\":\"1700000000\",\"username\":\"ann\",\"EventSeqNum\":\"skip\",\"Event\":\"monitoring\"}");
    EXPECT_EQ(CacheModeOf(ListsPath("zvs_t7300.events")), 0644u);
    OsTimeSetSecondsSource(nullptr);

    // A button session gets no userchanged task, so the task count stays the same.
    osmonitorcache.MonitorUserChanged("true", "6", "bob");
    EXPECT_EQ(Tasks().size(), kOpenSent.size()) << "no userchanged on a button session";

    OsUsbFind osusbfind{};
    osusbfind.lVid = 0x04f9;
    osusbfind.lPid = 0x60a2;
    // A find record with another pid is not this scanner. Cleanup returns false and hands no task
    // to the library.
    EXPECT_FALSE(osmonitorcache.CleanupButtonMonitoring(&osusbfind)) << "another scanner's record";
    EXPECT_EQ(Tasks().size(), kOpenSent.size()) << "nothing sent for it";
    osusbfind.lPid = 0x60a1;
    // The matching vid and pid close the session with sessionend and interfaceclose, and the
    // library is unloaded once.
    EXPECT_TRUE(osmonitorcache.CleanupButtonMonitoring(&osusbfind));
    EXPECT_EQ(Tasks(), CacheJoin(kOpenSent, {"scanner sessionend", "scanner interfaceclose"})) << All();
    EXPECT_EQ(TranscriptLines("scanner 1 0 unload").size(), 1u) << "the library is unloaded: " << All();
    EXPECT_TRUE(TranscriptLines("VIOLATION").empty()) << All();
    // Empty because no busy reply occurred, so no retry wait was asked for.
    EXPECT_TRUE(TakeWaits().empty());
}

TEST_F(MonitorCacheLibraryTest, SessionLanguageComesFromTheConfiguration)
{
    // A leading "l_" is dropped from the configured language ("l_de_deu" gives de_deu). A value
    // without it passes unchanged.
    const std::pair<const char *, const char *> acases[] = {{"l_de_deu", "de_deu"}, {"fr_fra", "fr_fra"}};
    Install("device");
    std::string szDevice = Device();
    for (const auto &c : acases) {
        SCOPED_TRACE(c.first);
        // Each case removes the transcript, so only its own session's fields are counted.
        unlink(PathOf("transcript.txt").c_str());
        SetCfg(OS_CFGTAG_DEFAULTLANGUAGE, c.first);
        COsMonitorCache osmonitorcache(false, szDevice.c_str(), "", "", "", nullptr, nullptr);
        EXPECT_TRUE(osmonitorcache.InitializeButtonMonitoring(nullptr));
        EXPECT_EQ(TranscriptLines(std::string("field language=") + c.second).size(), 1u) << All();
    }
}

TEST_F(MonitorCacheLibraryTest, FailedStepsCloseWhatWasOpened)
{
    struct Case {
        const char *pszScenario;
        bool blResult;
        int32_t lDelay;
        CacheTasks aszTasks; // with the clean-up's
        std::vector<int32_t> alWaits;
        const char *pszLog;
    };
    const CacheTasks kLock = {"scanner interfaceopen", "scanner resourcelock"};
    const CacheTasks kClose = {"scanner sessionend", "scanner interfaceclose"};
    // A failed interfaceopen returns true with delay -1, like a scanner that is not served; later
    // failures return false with delay 0. For busy=N the first N lock replies are busy, each
    // followed by a 1000 ms wait. With busy=5 all five attempts are busy and the open gives up;
    // with busy=2 the third attempt locks. A failed unlock still counts as opened.
    const Case acases[] = {
        {"scanner.interfaceopen.reply=fail\n", true, -1, {"scanner interfaceopen", "scanner interfaceclose"}, {},
         "interfaceopen failed..."},
        {"scanner.resourcelock.reply=fail\n", false, 0, CacheJoin(kLock, {"scanner interfaceclose"}), {},
         "resourcelock failed..."},
        {"scanner.resourcelock.reply=null\n", false, 0, CacheJoin(kLock, {"scanner interfaceclose"}), {},
         "resourcelock failed..."},
        {"scanner.resourcelock.reply=throw\n", false, 0, CacheJoin(kLock, {"scanner interfaceclose"}), {},
         "scannerentry crashed..."},
        {"scanner.resourcelock.busy=5\n", false, 0,
         CacheJoin({"scanner interfaceopen", "scanner resourcelock", "scanner resourcelock", "scanner resourcelock",
                    "scanner resourcelock", "scanner resourcelock"},
                   {"scanner interfaceclose"}),
         {1000, 1000, 1000, 1000, 1000}, "resourcelock failed..."},
        {"scanner.resourcelock.busy=2\n", true, 0,
         {"scanner interfaceopen", "scanner resourcelock", "scanner resourcelock", "scanner resourcelock",
          "scanner sessionbegin", "scanner registercallback", "scanner registercallback", "scanner resourceunlock",
          "scanner resourceunlock", "scanner sessionend", "scanner interfaceclose"},
         {1000, 1000}, nullptr},
        {"scanner.sessionbegin.reply=fail\n", false, 0,
         CacheJoin(CacheJoin(kLock, {"scanner sessionbegin", "scanner resourceunlock", "scanner resourceunlock"}),
                   kClose),
         {}, "sessionbegin failed..."},
        {"scanner.registercallback.reply#2=fail\n", false, 0, CacheJoin(kScannerOpen, kClose), {},
         "registercallback failed..."},
        {"scanner.resourceunlock.reply=fail\n", true, 0, CacheJoin(kScannerOpen, kClose), {},
         "resourceunlock failed..."},
    };
    Install("device");
    std::string szDevice = Device();
    for (const Case &c : acases) {
        SCOPED_TRACE(c.pszScenario);
        unlink(PathOf("transcript.txt").c_str());
        // Each case rewrites the scenario, keeping the transcript and trigger lines, with only
        // that case's failure.
        Scenario(c.pszScenario);
        COsMonitorCache osmonitorcache(false, szDevice.c_str(), "", "", "", nullptr, nullptr);
        int32_t lDelay = 99;
        EXPECT_EQ(osmonitorcache.InitializeButtonMonitoring(&lDelay), c.blResult);
        EXPECT_EQ(lDelay, c.lDelay);
        EXPECT_EQ(TakeWaits(), c.alWaits);
        if (c.pszLog != nullptr) {
            EXPECT_TRUE(OsTestLogContains(c.pszLog));
        }
        // Cleanup after any outcome returns true and closes what the failed open left. The
        // expected task lists include its tasks.
        EXPECT_TRUE(osmonitorcache.CleanupButtonMonitoring(nullptr));
        EXPECT_EQ(Tasks(), c.aszTasks) << All();
        // Exactly one unload per case, so no path leaves the library loaded.
        EXPECT_EQ(TranscriptLines("scanner 1 0 unload").size(), 1u) << All();
        EXPECT_TRUE(TranscriptLines("VIOLATION").empty()) << All();
    }
}

TEST_F(MonitorCacheLibraryTest, EventLibraryMonitorsAndPassesTheUserOn)
{
    Install("device");
    Install("deviceevent");
    // With deviceevent.so present, the event library is used, here for an ether scanner that
    // device.so alone does not serve.
    std::string szDevice = Device("<ether></ether>");
    COsMonitorCache osmonitorcache(false, szDevice.c_str(), "true", "5", "a<b", nullptr, nullptr);
    int32_t lDelay = 99;
    EXPECT_TRUE(osmonitorcache.InitializeButtonMonitoring(&lDelay));
    // A successful open of the event library reports delay -1, unlike the 0 of a button session.
    EXPECT_EQ(lDelay, -1);
    const CacheTasks kOpen = {"deviceevent interfaceopen", "deviceevent monitorbegin", "deviceevent userchanged"};
    EXPECT_EQ(Tasks(), kOpen) << All();
    // The user name is escaped before it reaches the library: "a<b" arrives as "a&lt;b".
    EXPECT_EQ(TranscriptLines("field username=a&lt;b").size(), 1u) << All();
    // On an event session a user change is passed on as a userchanged task, here with
    // loggedin=false.
    osmonitorcache.MonitorUserChanged("false", "", "");
    EXPECT_EQ(TranscriptLines("field loggedin=false").size(), 1u) << All();
    EXPECT_TRUE(osmonitorcache.CleanupButtonMonitoring(nullptr));
    EXPECT_EQ(Tasks(), CacheJoin(kOpen, {"deviceevent userchanged", "deviceevent monitorend",
                                         "deviceevent interfaceclose"}))
        << All();
    osmonitorcache.MonitorUserChanged("true", "1", "c");
    // Six tasks: three from opening, then userchanged, monitorend and interfaceclose. The change
    // after cleanup adds none.
    EXPECT_EQ(Tasks().size(), 6u) << "no userchanged once monitoring ended";
    EXPECT_TRUE(TranscriptLines("VIOLATION").empty()) << All();
}

TEST_F(MonitorCacheLibraryTest, AnEventLibraryLoadedElsewhereIsWaitedOut)
{
    Install("device");
    Install("deviceevent");
    OsFileLibrary osfilelibrary{};
    // Loading the event library here makes it loaded already when the entry tries.
    ASSERT_EQ(OsFileSharedLibraryLoad(&osfilelibrary, PathOf("system/zvs_t7300/lib/deviceevent.so").c_str(),
                                      OS_FILEOPEN_CREATEALWAYS, nullptr, 0),
              OS_STS_SUCCESS);
    std::string szDevice = Device();
    COsMonitorCache osmonitorcache(false, szDevice.c_str(), "", "", "", nullptr, nullptr);
    // The open still returns true, but only after ten waits of 1000 ms. It logs "already loaded"
    // and hands no task to the library.
    EXPECT_TRUE(osmonitorcache.InitializeButtonMonitoring(nullptr));
    EXPECT_EQ(TakeWaits(), std::vector<int32_t>(10, 1000));
    EXPECT_TRUE(OsTestLogContains("already loaded..."));
    EXPECT_TRUE(Tasks().empty()) << All();
    // Once the other load is freed, the next open proceeds, and without any waits.
    OsFileSharedLibraryFree(&osfilelibrary);
    EXPECT_TRUE(osmonitorcache.InitializeButtonMonitoring(nullptr));
    EXPECT_EQ(Tasks(), (CacheTasks{"deviceevent interfaceopen", "deviceevent monitorbegin"})) << All();
    EXPECT_TRUE(TakeWaits().empty());
}

TEST_F(MonitorCacheLibraryTest, ScannersThatAreNotServedLoadNothing)
{
    struct Case {
        const char *pszName;
        std::string szDevice;
        std::function<void(const std::string &)> fnPrepare; // given the library folder
        bool blResult;
        int32_t lDelay;
        const char *pszLog; // null: none expected
    };
    // Cases the entry declines without loading a library. Most return true with delay -1; only the
    // set-up program running without a filter set returns false and asks for a 1000 ms delay. A
    // folder holding "../" is not a plain name. The validation case writes a DEVICECONFIG resource
    // into the library copy, whose validate program path does not exist.
    const Case acases[] = {
        {"a folder that is not a plain name", Device(kCacheUsb, "../zvs_t7300"), nullptr, true, -1,
         "not a plain folder name...<../zvs_t7300>"},
        {"the network model on ether", Device("<ether></ether>", "zvs_m62xxwn"), nullptr, true, -1, nullptr},
        {"a network scanner of the button kind", Device("<ether></ether>"), nullptr, true, -1, nullptr},
        {"a library in a folder anyone may write", Device(),
         [](const std::string &a_szLib) { chmod(a_szLib.c_str(), 0777); }, true,
         -1, "Refused the library <"},
        {"a library whose own entry's validation refuses", Device(),
         [](const std::string &a_szLib) {
             const std::string szConfig = "<deviceconfig><devdevicelist><device><vid>0x04f9</vid><pid>0x60a1</pid>"
                                          "<validate><item><program>/nowhere/zqscannerservice</program></item>"
                                          "</validate></device></devdevicelist></deviceconfig>";
             COsResource osresource;
             std::string szFile = a_szLib + "/device.so";
             // The resource is written into the copy in the driver folder; the next case's Install
             // overwrites that copy.
             ASSERT_EQ(osresource.ReadWrite(szFile.c_str(), "DEVICECONFIG", OS_RESOURCE_TYPE_RCDATA,
                                            static_cast<uint32_t>(szConfig.size()), const_cast<char *>(szConfig.data()),
                                            0, nullptr),
                       OS_STS_SUCCESS);
         },
         true, -1, "the library's validation refused it..."},
        {"no library", Device(),
         [](const std::string &a_szLib) { unlink((a_szLib + "/device.so").c_str()); },
         true, -1, "could not find or load DLL file..."},
        {"the set-up program without a filter set", Device(), [](const std::string &) { s_blCacheSetupRunning = true; },
         false, 1000, nullptr},
    };
    for (const Case &c : acases) {
        SCOPED_TRACE(c.pszName);
        // Each case starts from a fresh copy of the library, mode 0755 on its folder and the
        // set-up program not running, undoing the previous case's preparation.
        Install("device");
        chmod(PathOf("system/zvs_t7300/lib").c_str(), 0755);
        s_blCacheSetupRunning = false;
        if (c.fnPrepare) {
            c.fnPrepare(PathOf("system/zvs_t7300/lib"));
        }
        COsMonitorCache osmonitorcache(false, c.szDevice.c_str(), "", "", "", nullptr, nullptr);
        int32_t lDelay = 99;
        EXPECT_EQ(osmonitorcache.InitializeButtonMonitoring(&lDelay), c.blResult);
        EXPECT_EQ(lDelay, c.lDelay);
        if (c.pszLog != nullptr) {
            EXPECT_TRUE(OsTestLogContains(c.pszLog)) << OsTestLogText();
        }
        // No transcript means no library was loaded for any of these cases.
        EXPECT_FALSE(OsTestExists(PathOf("transcript.txt"))) << All();
    }
    // The traces name the filter set's path; with the file in place the
    // set-up program does not hold the scanner up.
    std::string szFilterSet = PathOf("common/zqscannerservice/filters/zvs_t7300.pifilterset");
    // Logged by the set-up case, with the path of the filter set whose absence held the scanner
    // back.
    EXPECT_TRUE(OsTestLogContains("skip monitoring while rolloutmate is running...<" + szFilterSet + ">"))
        << OsTestLogText();
    // With the filter set present, the running set-up program no longer blocks, and the full open
    // sequence follows. It has no setocpbuttons because this test writes no buttons file.
    s_blCacheSetupRunning = true;
    OsTestWriteFile(szFilterSet, "");
    std::string szDevice = Device();
    COsMonitorCache osmonitorcache(false, szDevice.c_str(), "", "", "", nullptr, nullptr);
    int32_t lDelay = 99;
    EXPECT_TRUE(osmonitorcache.InitializeButtonMonitoring(&lDelay));
    EXPECT_EQ(Tasks(), kScannerOpen) << All();
    EXPECT_TRUE(OsTestLogContains(".filterset detected while rolloutmate is running...<" + szFilterSet + ">"));
}

TEST_F(MonitorCacheLibraryTest, CleanupOnAnotherThreadDuringABusyPause)
{
    Install("device");
    // Nine busy replies keep the open in its retry loop, so the first wait is where cleanup cuts
    // in.
    Scenario("scanner.resourcelock.busy=9\n");
    std::string szDevice = Device();
    COsMonitorCache osmonitorcache(false, szDevice.c_str(), "", "", "", nullptr, nullptr);
    bool blCleaned = false;
    {
        std::lock_guard<std::mutex> lock(s_mutexCacheWaits);
        // The hook is set under the mutex the wait hook reads it under. The cleanup runs on its
        // own thread, and the join makes sure it has finished before the wait returns to the
        // retry.
        s_fnCacheInWait = [&] {
            std::thread thread([&] { blCleaned = osmonitorcache.CleanupButtonMonitoring(nullptr); });
            thread.join();
        };
    }
    int32_t lDelay = 99;
    // After the pause the retry finds the library gone and returns false with delay 0. Its only
    // tasks are the first lock and the cleanup's interfaceclose.
    EXPECT_FALSE(osmonitorcache.InitializeButtonMonitoring(&lDelay)) << "the library went under the retry";
    EXPECT_EQ(lDelay, 0);
    EXPECT_TRUE(blCleaned);
    EXPECT_TRUE(OsTestLogContains("scannerentry is null..."));
    EXPECT_EQ(Tasks(), (CacheTasks{"scanner interfaceopen", "scanner resourcelock", "scanner interfaceclose"}))
        << All();
    EXPECT_TRUE(TranscriptLines("VIOLATION").empty()) << All();
}

// The reconnection thread's suites: its waits are recorded at their
// configured lengths and last a few milliseconds.
class MonitorCacheThreadTest : public MonitorCacheLibraryTest {
protected:
    void SetUp() override
    {
        MonitorCacheLibraryTest::SetUp();
        // Starts the reconnection thread's work. 5000 ms is the wait before the first attempt;
        // 7000 ms is the delay before a reopen.
        SetCfg(OS_CFGTAG_FORCERECONENCTIONSTART, "1");
        SetCfg(OS_CFGTAG_FORCENETINITIALIZEBUTTONCHANGINGWIRES, "5000");
        SetCfg(OS_CFGTAG_FORCENETINITIALIZEBUTTONMONITORINGDELAY, "7000");
    }

    size_t Count(const std::string &a_szTask) const
    {
        CacheTasks aszTasks = Tasks();
        return static_cast<size_t>(std::count(aszTasks.begin(), aszTasks.end(), a_szTask));
    }

    void Trigger(const std::string &a_szLine)
    {
        // Appends a line, keeping the lines written before, for the simulated library to act on.
        std::string szOld = OsTestExists(PathOf("trigger.txt")) ? OsTestReadFile(PathOf("trigger.txt")) : "";
        OsTestWriteFile(PathOf("trigger.txt"), szOld + a_szLine + "\n");
    }
};

TEST_F(MonitorCacheThreadTest, ReopensAfterTheLibraryReportsTheScannerGone)
{
    Install("device");
    UsableButtons();
    std::string szDevice = Device();
    COsMonitorCache osmonitorcache(false, szDevice.c_str(), "", "", "", nullptr, nullptr);
    osmonitorcache.ReconnectionStart();
    // Two unlocks mark one completed open on the reconnection thread.
    ASSERT_TRUE(OsTestUsbEventually([&] { return Count("scanner resourceunlock") == 2; })) << All();
    std::vector<int32_t> alWaits = TakeWaits();
    ASSERT_FALSE(alWaits.empty());
    EXPECT_EQ(alWaits[0], 5000) << "the first attempt waits for a wire change";

    // connectionchange true only returns from the callback; nothing is closed.
    Trigger("connectionchange true");
    ASSERT_TRUE(OsTestUsbEventually([&] { return !TranscriptLines("callback connectionchange returned").empty(); }))
        << All();
    // connectionchange false closes the session and the thread reopens it: one sessionend and
    // interfaceclose, then a second full open, for four unlocks.
    Trigger("connectionchange false");
    ASSERT_TRUE(OsTestUsbEventually([&] { return Count("scanner resourceunlock") == 4; })) << All();
    EXPECT_EQ(Tasks(), CacheJoin(CacheJoin(kOpenSent, {"scanner sessionend", "scanner interfaceclose"}), kOpenSent))
        << "only the scanner gone closes: " << All();
    alWaits = TakeWaits();
    EXPECT_NE(std::find(alWaits.begin(), alWaits.end(), 7000), alWaits.end()) << "the delay before reopening";
    EXPECT_TRUE(OsTestLogContains("event>>> ReconnectionThread waking up...<1>"));

    // Removing the buttons file also leads to another open, seen as at least six unlocks.
    unlink(PathOf("common/zqscannerservice/filters/zvs_t7300.buttons").c_str());
    ASSERT_TRUE(OsTestUsbEventually([&] { return Count("scanner resourceunlock") >= 6; })) << "a removed button file "
                                                                                              "reopens too";
    // The first stop ends the running thread and returns true; a second finds none and returns
    // false.
    EXPECT_TRUE(osmonitorcache.ReconnectionStop());
    EXPECT_FALSE(osmonitorcache.ReconnectionStop());
    EXPECT_TRUE(TranscriptLines("VIOLATION").empty()) << All();
}

TEST_F(MonitorCacheThreadTest, RetriesFollowTheirDelays)
{
    struct Case {
        const char *pszName;
        const char *pszScenario;
        bool blSetup;
        std::vector<int32_t> alFirstWaits;
    };
    // Without a button file an open ends in a wake-up at once.
    const Case acases[] = {
        {"opened", "", false, {5000, 7000, 7000}},
        {"the set-up program runs", "", true, {5000, 1000, 7000, 1000}},
        {"resourcelock fails", "scanner.resourcelock.reply=fail\n", false, {5000, 7000, 7000, 7000}},
    };
    for (const Case &c : acases) {
        SCOPED_TRACE(c.pszName);
        Scenario(c.pszScenario);
        s_blCacheSetupRunning = c.blSetup;
        Install("device");
        std::string szDevice = Device();
        COsMonitorCache osmonitorcache(false, szDevice.c_str(), "", "", "", nullptr, nullptr);
        // Drops the waits recorded before the thread starts, so only the thread's own waits are
        // compared.
        TakeWaits();
        osmonitorcache.ReconnectionStart();
        std::vector<int32_t> alWaits;
        ASSERT_TRUE(OsTestUsbEventually([&] {
            std::vector<int32_t> alMore = TakeWaits();
            alWaits.insert(alWaits.end(), alMore.begin(), alMore.end());
            return alWaits.size() >= c.alFirstWaits.size();
        }));
        EXPECT_TRUE(osmonitorcache.ReconnectionStop());
        // The thread may have waited more times before stopping; only the first ones are compared.
        alWaits.resize(c.alFirstWaits.size());
        EXPECT_EQ(alWaits, c.alFirstWaits);
    }
}

TEST_F(MonitorCacheThreadTest, FailuresPastTheLimitOnlyChangeTheLine)
{
    // With this set to 2, the test expects exactly two "try again soon" lines. Each later failure
    // logs the retry-limit line instead, yet lock attempts continue, five or more.
    SetCfg(OS_CFGTAG_FORCENETINITIALIZEBUTTONMONITORINGDELAY, "2");
    Scenario("scanner.resourcelock.reply=fail\n");
    Install("device");
    std::string szDevice = Device();
    COsMonitorCache osmonitorcache(false, szDevice.c_str(), "", "", "", nullptr, nullptr);
    osmonitorcache.ReconnectionStart();
    ASSERT_TRUE(OsTestUsbEventually([&] { return Count("scanner resourcelock") >= 5; })) << All();
    EXPECT_TRUE(osmonitorcache.ReconnectionStop());
    EXPECT_EQ(OsTestLogCount("failed on InitializeButtonMonitoring, we'll try again soon..."), 2u);
    EXPECT_GE(OsTestLogCount("failed on InitializeButtonMonitoring, we hit our retry limit..."), 2u);
    EXPECT_TRUE(TranscriptLines("VIOLATION").empty()) << All();
}

TEST_F(MonitorCacheThreadTest, TheListHandsMonitoringToTheNextWire)
{
    Install("device");
    Install("deviceevent");
    COsMonitorCacheMgr mgr;
    std::string szUsb = Device();
    std::string szEther = Device("<ether></ether>");
    // The usb entry starts monitoring through the event library.
    COsMonitorCache *posUsb = mgr.New(false, true, szUsb.c_str(), "", "", "", nullptr, nullptr);
    ASSERT_TRUE(OsTestUsbEventually([&] { return Count("deviceevent monitorbegin") == 1; })) << All();
    mgr.New(false, true, szEther.c_str(), "", "", "", nullptr, nullptr);
    // Deleting the usb entry while an ether entry exists hands monitoring over. The first session
    // ends (monitorend, interfaceclose) and the ether entry opens its own.
    mgr.Delete(&posUsb);
    ASSERT_TRUE(OsTestUsbEventually([&] { return Count("deviceevent monitorbegin") == 2; })) << All();
    CacheTasks aszTasks = Tasks();
    aszTasks.resize(6);
    EXPECT_EQ(aszTasks, (CacheTasks{"deviceevent interfaceopen", "deviceevent monitorbegin", "deviceevent monitorend",
                                    "deviceevent interfaceclose", "deviceevent interfaceopen",
                                    "deviceevent monitorbegin"}))
        << All();
    EXPECT_TRUE(TranscriptLines("VIOLATION").empty()) << All();
}

TEST_F(MonitorCacheThreadTest, ConnectionChangeActsOnlyOnALiveEntry)
{
    struct Case {
        const char *pszText;
        const char *pszLog;
    };
    // 45 characters of callback name plus 1048576 spaces, so the text is just over the length
    // limit the log line names.
    const std::string szLong = "<callbackname>connectionchange</callbackname>" + std::string(1024 * 1024, ' ');
    // Each text stops at a different check: null text, too long, an unknown callback name, a zero
    // user argument, and an address that matches no entry. The last is only reported by its
    // address.
    const Case acases[] = {
        {nullptr, "null argument..."},
        {szLong.c_str(), "callback text longer than 1048576 characters..."},
        {"<callbackname>buttonevent</callbackname>", "Unknown callbackname <<callbackname>buttonevent"},
        {"<callbackname>connectionchange</callbackname><userargumentptr>0</userargumentptr>",
         "userargumentptr is null..."},
        {"<callbackname>connectionchange</callbackname><userargumentptr>0x1234</userargumentptr>"
         "<deviceonline>false</deviceonline>",
         "no button monitor at <0x1234>..."},
    };
    for (const Case &c : acases) {
        SCOPED_TRACE(c.pszLog);
        COsMonitorCache::CallbackConnectionChange(c.pszText);
        EXPECT_TRUE(OsTestLogContains(c.pszLog)) << OsTestLogText();
    }
}

// The library's button callback reaches the entry through the pointer it
// registered; in the service the press starts the button's program once.
TEST_F(MonitorCacheThreadTest, ButtonEventFromTheLibraryStartsTheProgramOnce)
{
    Install("device");
    std::filesystem::create_directories(PathOf("out"));
    // A copy of mktemp serves as the button's program. Run with "-p" and the out folder, each
    // start creates one file there, so the file count equals the number of starts.
    std::filesystem::copy_file("/usr/bin/mktemp", PathOf("press"));
    UsableButtons("<button><buttonnumber>2</buttonnumber><program>" + PathOf("press") +
                  "</program><owner>any</owner><argument>-p</argument><argument>" + PathOf("out") +
                  "</argument></button>");
    SetCfg(OS_CFGTAG_APPLICATION, "zqscannerservice");
    std::string szDevice = Device();
    COsMonitorCache osmonitorcache(true, szDevice.c_str(), "true", "5", "ann", nullptr, nullptr);
    ASSERT_TRUE(osmonitorcache.InitializeButtonMonitoring(nullptr));
    Trigger("buttonevent 2");
    // Polls up to 500 times, 10 ms apart, about five seconds, for the library to report the
    // callback done.
    for (int i = 0; i < 500 && TranscriptLines("callback buttonevent returned").empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(TranscriptLines("callback buttonevent returned").size(), 1u) << All();
    size_t sizetFiles = 0;
    for (int i = 0; i < 500 && sizetFiles == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        sizetFiles = static_cast<size_t>(
            std::distance(std::filesystem::directory_iterator(PathOf("out")), std::filesystem::directory_iterator()));
    }
    // Exactly one file and one "program started" line: the single press started the program once.
    EXPECT_EQ(sizetFiles, 1u) << OsTestLogText();
    EXPECT_EQ(OsTestLogCount("usbpnp>>> program started: <" + PathOf("press") + ">"), 1u) << OsTestLogText();
    EXPECT_TRUE(TranscriptLines("VIOLATION").empty()) << All();
}

} // namespace
