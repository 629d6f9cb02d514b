/*
 * Tests the start and stop of the OS services: OsServicesStart builds the global configuration,
 * log, memory and locale objects, a log folder for the run and defaults read from the shared
 * "const.ini", and OsServicesStop must take all of it away again. The ServicesTest fixture
 * snapshots the open descriptors and running threads before each test, so ExpectNothingLeft can
 * compare them after a stop together with the globals and the tracked memory. Environment
 * variables and the contents of "const.ini" steer a start, so several tests start twice to see a
 * change. Tests with process-wide effects fork or load a copied library.
 */
#include "os_cosservices.h"

#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <dlfcn.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <regex>
#include <sched.h>
#include <set>
#include <string>
#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "os_coscfg.h"
#include "os_coscfgswitch.h"
#include "os_cosenv.h"
#include "os_coslocale.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cosmemnamed.h"
#include "os_cosservicesargs.h"
#include "os_testenv.h"
#include "playsound.h"
#include "usb/discovery/os_cosdnsresolver.h"


namespace {

// Lists a folder's names without "." and "..", as a set so comparisons ignore order; a folder that
// cannot be opened gives an empty set, so a removed log folder simply counts as holding no files.
std::set<std::string> Entries(const std::string &a_szFolder)
{
    std::set<std::string> aszEntries;
    DIR *pdir = opendir(a_szFolder.c_str());
    if (pdir == nullptr) {
        return aszEntries;
    }
    for (dirent *pdirent = readdir(pdir); pdirent != nullptr; pdirent = readdir(pdir)) {
        if (strcmp(pdirent->d_name, ".") != 0 && strcmp(pdirent->d_name, "..") != 0) {
            aszEntries.insert(pdirent->d_name);
        }
    }
    closedir(pdir);
    return aszEntries;
}

// Reads a main-section tag; a missing configuration and a missing tag both give "(none)", so a
// failed comparison prints readable text instead of dereferencing null.
std::string Cfg(int32_t a_lTag)
{
    const char *pszValue = g_poscfg != nullptr ? g_poscfg->Get(OS_CFGSECTION_MAIN, a_lTag) : nullptr;
    return pszValue != nullptr ? pszValue : "(none)";
}

// lstat does not follow links, so a symbolic link to a folder does not count as a folder.
bool IsFolder(const std::string &a_szPath)
{
    struct stat statPath;
    return lstat(a_szPath.c_str(), &statPath) == 0 && S_ISDIR(statPath.st_mode);
}

// The installer's layout in the temporary root: the common data folder,
// with the users folder switched off.
class ServicesTest : public OsTestEnv {
protected:
    void SetUp() override
    {
        OsTestEnv::SetUp();
        // Set before any start, so every test runs with the users folder off;
        // DebugWritesTheStartAndStopLines finds it echoed as "UseUsersFolder=0".
        setenv("ZVS_USEUSERSFOLDER", "0", 1);
        // Taken after the base set-up, so whatever the test environment itself opened or started
        // is part of the baseline and not reported as left behind.
        m_aszFds = Entries("/proc/self/fd");
        m_aszThreads = OsTestThreads();
    }
    void TearDown() override
    {
        // Stops again after the test's own stop, so an assertion that ends a test early does not
        // leave the services running into the next test.
        OsServicesStop();
        OsTestEnv::TearDown();
    }

    // Nothing that the start made is left behind by the stop.
    void ExpectNothingLeft()
    {
        EXPECT_EQ(g_poslog, nullptr);
        EXPECT_EQ(g_posmem, nullptr);
        EXPECT_EQ(g_poscfg, nullptr);
        EXPECT_EQ(g_poslocale, nullptr);
        EXPECT_EQ(OsTestThreadsWithin(m_aszThreads), m_aszThreads) << "a thread is still running";
        EXPECT_EQ(Entries("/proc/self/fd"), m_aszFds) << "a descriptor is still open";
        EXPECT_EQ(OsTestLeaks(), 0) << "tracked memory was left";
    }

    std::set<std::string> m_aszFds;
    std::set<std::string> m_aszThreads;
};

} // namespace

// The cases show the rule: lower case, everything from the first dot of the file name dropped (a
// dot in a folder, as in "x.d", does not count), and a trailing "wia" in any case cut off, so
// "libmywia.so.1" gives "libmy".
TEST(ServicesModuleName, StarTakesTheModuleFileName)
{
    struct {
        const char *szPath;
        const char *szExpected;
    } acase[] = {
        {"/opt/x/ScanWia.so", "scan"},
        {"/opt/x/Tool.Main", "tool"},
        {"/opt/x/flashtender", "flashtender"},
        {"/opt/x/Wia.so", "wia"},
        {"/opt/x.d/libmywia.so.1", "libmy"},
        {"relative", "relative"},
    };
    for (const auto &testcase : acase) {
        char szName[64];
        OsServicesModuleName(testcase.szPath, szName, sizeof(szName));
        EXPECT_STREQ(szName, testcase.szExpected) << testcase.szPath;
    }
}

// The start-up: singletons, folders, this run's log folder, defaults and
// the shared "const.ini"; the stop takes all of it away again.
TEST_F(ServicesTest, StartBuildsTheConfigurationAndStopLeavesNothing)
{
    OsServicesStart(nullptr);
    ASSERT_NE(g_poscfg, nullptr);
    ASSERT_NE(g_poslog, nullptr);
    ASSERT_NE(g_posmem, nullptr);
    ASSERT_NE(g_poslocale, nullptr);
    std::string szLogFolder = Cfg(OS_CFGTAG_LOGDIRECTORY);
    std::string szConstIni = Cfg(OS_CFGTAG_CONST_INI_SHARED);
    // The run's log folder sits under the common data folder and is named "log." followed by
    // exactly twenty digits.
    EXPECT_TRUE(std::regex_match(szLogFolder, std::regex(PathOf("sysroot/var/lib") +
                                                         "/zvs_zorva/flashtender/flashtender/log\\.[0-9]{20}")))
        << szLogFolder;
    EXPECT_TRUE(IsFolder(szLogFolder));
    // The folder exists from the start, but the log file is only created by the first line
    // written.
    EXPECT_TRUE(Entries(szLogFolder).count("flashtender.log") == 0) << "no line was written yet";
    struct {
        int32_t lTag;
        const char *szExpected;
    } adefault[] = {
        {OS_CFGTAG_DEBUG, "0"},
        {OS_CFGTAG_LOGBACKUP, "6"},
        {OS_CFGTAG_FORCETHREADAFFINITY, "0"},
        {OS_CFGTAG_VERSION_MAJORNUM, "03"},
        {OS_CFGTAG_VERSION_MINORNUM, "00"},
        {OS_CFGTAG_VERSION_DAY, "18"},
        {OS_CFGTAG_VERSION_MONTH, "05"},
        {OS_CFGTAG_VERSION_YEAR, "2018"},
    };
    // Values are compared as text, so the version parts must keep their zero padding: "3" would
    // not match "03".
    for (const auto &testcase : adefault) {
        EXPECT_EQ(Cfg(testcase.lTag), testcase.szExpected) << testcase.lTag;
    }
    OsServicesStop();
    // The path was read before the stop, because after it Cfg only gives "(none)".
    EXPECT_FALSE(OsTestExists(szLogFolder)) << "the empty log folder of this run goes";
    ExpectNothingLeft();

    // A second start reads the shared "const.ini" written meanwhile.
    ASSERT_FALSE(szConstIni.empty());
    // Keys in the "dsIdentity" section override the built-in defaults, here LogBackup from 6 to 3.
    OsTestWriteFile(szConstIni, "[dsIdentity]\nLogBackup=3\nForceStartDelay=7\n");
    OsServicesStart(nullptr);
    EXPECT_EQ(Cfg(OS_CFGTAG_LOGBACKUP), "3");
    EXPECT_EQ(Cfg(OS_CFGTAG_FORCESTARTDELAY), "7");
    std::string szSecondFolder = Cfg(OS_CFGTAG_LOGDIRECTORY);
    OS_LOG(OS_LOGLEVEL_ERROR, "the first line");
    // Written at error level, so it reaches the file without ZVS_DEBUG.
    EXPECT_EQ(Entries(szSecondFolder).count("flashtender.log"), 1U) << "the first line creates the log file";
    OsServicesStop();
    EXPECT_TRUE(IsFolder(szSecondFolder)) << "a log folder with a file stays";
    ExpectNothingLeft();
}

// Start and stop twice, then the connection stack's clean-up once more: it
// is safe at any time (the sanitizer build checks the releases).
TEST_F(ServicesTest, StartStopTwiceThenTerminateStaticAgain)
{
    // Each round sets a named global in tracked memory; the leak check at the end shows every stop
    // released it.
    for (int lRound = 0; lRound < 2; ++lRound) {
        OsServicesStart(nullptr);
        ASSERT_NE(g_poscfg, nullptr) << lRound;
        EXPECT_TRUE(OsMemGlobalSet("round", static_cast<uintptr_t>(lRound), nullptr));
        OsServicesStop();
    }
    // Called twice after the services are already stopped; the test passes only if repeated
    // clean-up neither crashes nor leaves descriptors or threads.
    OsUsbTerminateStatic();
    OsUsbTerminateStatic();
    ExpectNothingLeft();
}

TEST_F(ServicesTest, StopUnloadsTheSoundPlayer)
{
    COsPlatPlaySoundFake fake;
    // Injected before the start, so the services load the fake; it is expected to be unloaded
    // exactly once, by the stop.
    OsPlatPlaySoundSet(&fake);
    OsServicesStart(nullptr);
    EXPECT_EQ(fake.Unloads(), 0u);
    OsServicesStop();
    // Cleared before the fake goes out of scope at the end of the test.
    OsPlatPlaySoundSet(nullptr);
    EXPECT_EQ(fake.Unloads(), 1u);
}

// The stop removes every "ZVS_OSSERVICESARGUMENTS" variable whoever set
// it, and "ZVS_OVERRIDEINI".
TEST_F(ServicesTest, StopRemovesTheArgumentVariables)
{
    OsServicesStart(nullptr);
    // Set after the start, so the services did not set them; the mixed-case and suffixed names
    // show the stop removes by a case-insensitive prefix.
    SetEnv("ZVS_OSSERVICESARGUMENTS_1_2", "<arguments></arguments>");
    SetEnv("Zvs_OsServicesArgumentsOther", "x");
    SetEnv("ZVS_OSSERVICESARGUMENTS", "x");
    OsServicesStop();
    for (const char *szName : {"ZVS_OSSERVICESARGUMENTS_1_2", "Zvs_OsServicesArgumentsOther",
                               "ZVS_OSSERVICESARGUMENTS", "ZVS_OVERRIDEINI"}) {
        EXPECT_TRUE(IsEnvMissing(szName)) << szName;
    }
}

// What the environment overrides change in a start and a stop.
TEST_F(ServicesTest, EnvironmentOverridesOfTheLog)
{
    const std::string szLogDir = PathOf("logdir");
    // The folder for ZVS_LOGDIR is made beforehand because the test only reads from it.
    ASSERT_EQ(mkdir(szLogDir.c_str(), 0700), 0);
    struct {
        const char *szName;
        const char *szValue;
        const char *szDebug;     // the configuration's Debug after the start
        bool blFileInLogFolder;  // after one error line
        bool blFileInLogDir;     // a "zvs_*.log" in ZVS_LOGDIR
    } acase[] = {
        {nullptr, nullptr, "0", true, false},
        {"ZVS_DEBUG", "4", "1", true, false},
        {"ZVS_NOLOGGING", "1", "0", false, false},
        {"ZVS_LOGDIR", szLogDir.c_str(), "0", false, true},
    };
    for (const auto &testcase : acase) {
        const std::string szCase = testcase.szName != nullptr ? testcase.szName : "none";
        if (testcase.szName != nullptr) {
            setenv(testcase.szName, testcase.szValue, 1);
        }
        OsServicesStart(nullptr);
        std::string szLogFolder = Cfg(OS_CFGTAG_LOGDIRECTORY);
        EXPECT_EQ(Cfg(OS_CFGTAG_DEBUG), testcase.szDebug) << szCase;
        EXPECT_TRUE(IsFolder(szLogFolder)) << szCase << ": the folder is made in any case";
        OS_LOG(OS_LOGLEVEL_ERROR, "one line");
        EXPECT_EQ(Entries(szLogFolder).count("flashtender.log"), testcase.blFileInLogFolder ? 1U : 0U) << szCase;
        size_t sizetLogDirFiles = 0;
        for (const std::string &szEntry : Entries(szLogDir)) {
            // rfind from position 0 is a prefix test: only names beginning with "zvs_" count.
            sizetLogDirFiles += szEntry.rfind("zvs_", 0) == 0 ? 1 : 0;
        }
        EXPECT_EQ(sizetLogDirFiles > 0, testcase.blFileInLogDir) << szCase;
        OsServicesStop();
        // The folder survives the stop only when a log file was written into it.
        EXPECT_EQ(IsFolder(szLogFolder), testcase.blFileInLogFolder) << szCase << ": only an empty folder goes";
        if (testcase.szName != nullptr) {
            // Unset so the next case starts from a plain environment.
            unsetenv(testcase.szName);
        }
    }
    ExpectNothingLeft();
}

TEST_F(ServicesTest, DebugWritesTheStartAndStopLines)
{
    setenv("ZVS_DEBUG", "1", 1);
    OsServicesStart(nullptr);
    std::string szLogFile = Cfg(OS_CFGTAG_LOGDIRECTORY) + "/flashtender.log";
    // The log is read after the stop so that the stop's own lines are in it.
    OsServicesStop();
    std::string szLog = OsTestReadFile(szLogFile);
    // The run header takes its facts from the configuration.
    for (const char *szText : {"UseUsersFolder=0", "versioncfg=3.0 ", "ZVS_OSSERVICESARGUMENTS before...<>",
                               "ZVS_OSSERVICESARGUMENTS after...<>", "### OsServicesStart...", "mem>>> stack:",
                               "### OsServicesStop..."}) {
        EXPECT_NE(szLog.find(szText), std::string::npos) << szText;
    }
}

TEST_F(ServicesTest, ServicesOfALibraryLogTheLibrarysLine)
{
    // The copy gives a library path known to the test, which the expected "dllInfo" line must
    // contain.
    const std::string szCopy = PathOf("libzvsfake.so");
    std::filesystem::copy_file(ZVS_FAKEOBJECT, szCopy);
    void *pvCopy = dlopen(szCopy.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(pvCopy, nullptr) << dlerror();
    OsCfgModuleSet(pvCopy);
    // The module identity can be set only once per process; if an earlier test fixed it, the check
    // would be meaningless, so the test is skipped.
    if (!OsCfgModuleIsCustom()) {
        dlclose(pvCopy);
        GTEST_SKIP() << "the module identity was resolved earlier in this process";
    }
    setenv("ZVS_DEBUG", "1", 1);
    OsServicesStart(nullptr);
    std::string szLogFile = Cfg(OS_CFGTAG_LOGDIRECTORY) + "/flashtender.log";
    OsServicesStop();
    std::string szLog = OsTestReadFile(szLogFile);
    // A library's version items are not the program's.
    EXPECT_NE(szLog.find("### dllInfo <" + szCopy + "> cd=(n/a) versioninfo=(n/a) versioncfg=(n/a) "
                         "versionresource=(none) versionsimple=(none)"),
              std::string::npos)
        << szLog.substr(0, 2048);
    EXPECT_NE(szLog.find("### appInfo <"), std::string::npos);
    dlclose(pvCopy);
}

// A utility takes over the arguments its parent published: the caller, the
// root and a log file of its own in the parent's log folder. Without them
// it owns its arguments and publishes its own log folder.
TEST_F(ServicesTest, UtilityInheritsThePublishedArguments)
{
    const std::string szParentLog = PathOf("parentlog");
    const std::string szInherited = "<arguments>\n\t<rootpath><![CDATA[/r]]></rootpath>\n\t<logpath><![CDATA[" +
                                    szParentLog + "]]></logpath>\n\t<logmodel>mod</logmodel>\n"
                                    "\t<loglevel>0</loglevel>\n\t<callersuniquename>parent</callersuniquename>\n"
                                    "\t<app><![CDATA[/bin/parent]]></app>\n</arguments>";
    // The built-in arguments give a unique name and make this run a utility, which takes the
    // published arguments over instead of owning its own.
    OsServicesSetBuiltInArguments("<arguments>\n\t<uniquename>util</uniquename>\n\t<entity>utility</entity>\n"
                                  "</arguments>");
    SetEnv("ZVS_OSSERVICESARGUMENTS", szInherited.c_str());
    OsServicesStart(nullptr);
    ASSERT_NE(g_poslog, nullptr);
    EXPECT_STREQ(s_szcallersuniquename, "parent");
    EXPECT_STREQ(s_szrootpath, "/r");
    EXPECT_EQ(s_blargumentsowner, 0);
    char szLogFile[512];
    g_poslog->GetFileName(szLogFile, sizeof(szLogFile));
    // The utility's log goes into the parent's log path, under a folder and file prefix named
    // after its unique name.
    EXPECT_EQ(std::string(szLogFile).rfind(szParentLog + "/util/util_", 0), 0U) << szLogFile;
    OsServicesStop();

    // The stop removed the published variable, so this start finds nothing to inherit, owns its
    // arguments and publishes a log path ending in "vaza/log".
    OsServicesStart(nullptr);
    EXPECT_EQ(s_blargumentsowner, 1);
    char szLogPath[512];
    OsServicesElementPath(s_szosservicesarguments, "logpath", szLogPath, sizeof(szLogPath));
    EXPECT_TRUE(std::regex_match(szLogPath, std::regex(".*/vaza/log"))) << szLogPath;
    OsServicesStop();
    EXPECT_TRUE(IsEnvMissing("ZVS_OSSERVICESARGUMENTS"));
    // Cleared so that later tests start as a program again.
    OsServicesSetBuiltInArguments(nullptr);
    ExpectNothingLeft();
}

// A "0x" affinity reaches every thread of the process.
TEST_F(ServicesTest, ForceThreadAffinityTakesAnyBase)
{
    cpu_set_t cpuset;
    CPU_ZERO(&cpuset);
    ASSERT_EQ(sched_getaffinity(0, sizeof(cpuset), &cpuset), 0);
    // The start restricts the process to processors 0 and 1, so both must be available already.
    if (!CPU_ISSET(0, &cpuset) || !CPU_ISSET(1, &cpuset)) {
        GTEST_SKIP() << "needs processors 0 and 1";
    }
    OsServicesStart(nullptr);
    std::string szConstIni = Cfg(OS_CFGTAG_CONST_INI_SHARED);
    OsServicesStop();
    // "0x3" is read as hexadecimal, bits 0 and 1, which is the two processors checked below.
    OsTestWriteFile(szConstIni, "[dsIdentity]\nForceThreadAffinity=0x3\n");
    OsServicesStart(nullptr);
    EXPECT_EQ(Cfg(OS_CFGTAG_FORCETHREADAFFINITY), "0x3");
    cpu_set_t cpusetNow;
    CPU_ZERO(&cpusetNow);
    ASSERT_EQ(sched_getaffinity(0, sizeof(cpusetNow), &cpusetNow), 0);
    EXPECT_EQ(CPU_COUNT(&cpusetNow), 2);
    EXPECT_TRUE(CPU_ISSET(0, &cpusetNow) && CPU_ISSET(1, &cpusetNow));
    OsServicesStop();
    // Restores the mask read at the beginning, so later tests can use every processor the process
    // had.
    sched_setaffinity(0, sizeof(cpuset), &cpuset);
}

// The display length of trace dumps is the configuration's setting, read in
// any base; without a configuration it is 0.
TEST_F(ServicesTest, DisplayLengthIsTheConfiguredSetting)
{
    // Built without a configuration, so its display length is 0.
    COsLog oslog("app", nullptr, 0, nullptr);
    EXPECT_EQ(oslog.GetDisplayLength(), 0);
    OsServicesStart(nullptr);
    ASSERT_NE(g_poslog, nullptr);
    EXPECT_EQ(g_poslog->GetDisplayLength(), 512);
    // "0x40" is 64; the log reads the setting on each call, so the change shows without a restart.
    static const char s_szHex[] = "0x40";
    ASSERT_EQ(g_poscfg->Set(OS_CFGSECTION_MAIN, OS_CFGTAG_DEBUGDISPLAYLENGTH, s_szHex), OS_STS_SUCCESS);
    EXPECT_EQ(g_poslog->GetDisplayLength(), 64);
    OsServicesStop();
}

// A log line that would pass the process's file-size limit is lost, and the
// process goes on: the services ignore SIGXFSZ while they run, and put the
// disposition back when they stop.
TEST_F(ServicesTest, LogPastTheFileSizeLimitLosesTheLineNotTheProcess)
{
    const std::string szFull = PathOf("full.log");
    const std::string szNext = PathOf("next.log");
    // The limit and the signal disposition would stay with the test process, so they are changed
    // only in a child.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        OsServicesStart(nullptr);
        // 16384 bytes, so the 20000-character line below cannot fit.
        struct rlimit rlimitSize = {16384, 16384};
        setrlimit(RLIMIT_FSIZE, &rlimitSize);
        COsLog oslog("app", szFull.c_str(), 0, nullptr);
        oslog.Message("x/a.cpp", 1, OS_LOGLEVEL_ERROR, "%s", std::string(20000, 'x').c_str());
        // Once the file is at its limit, a later short line is lost too.
        oslog.Message("x/a.cpp", 2, OS_LOGLEVEL_ERROR, "lost as well");
        // Switching to a new, empty file lets logging go on under the same limit.
        oslog.Configure(szNext.c_str(), 0, nullptr, nullptr);
        oslog.Message("x/a.cpp", 3, OS_LOGLEVEL_ERROR, "the log goes on");
        OsServicesStop();
        struct sigaction sigactionNow = {};
        sigaction(SIGXFSZ, nullptr, &sigactionNow);
        // _exit leaves the child without running the parent's exit handlers; status 0 means
        // SIGXFSZ is back at its default after the stop.
        _exit(sigactionNow.sa_handler == SIG_DFL ? 0 : 3);
    }
    int lStatus = 0;
    ASSERT_EQ(waitpid(pid, &lStatus, 0), pid);
    // Had SIGXFSZ not been ignored, the oversized write would have ended the child by that signal.
    ASSERT_TRUE(WIFEXITED(lStatus)) << "ended by signal " << WTERMSIG(lStatus);
    EXPECT_EQ(WEXITSTATUS(lStatus), 0) << "SIGXFSZ was not put back";
    EXPECT_EQ(OsTestReadFile(szFull).find("lost as well"), std::string::npos);
    EXPECT_NE(OsTestReadFile(szNext).find("the log goes on"), std::string::npos);
}
