/*
 * Tests of the policy that decides whether USB sessions go through the scanner service. ForceProbe
 * is resolved from the ZVS_FORCEPROBE variable, then the ini, then a default, and
 * OsUsbUseScannerService keeps its first answer until OsUsbTerminateStatic, as do the test-mode
 * switch and the session-aware flag. The started fixture points the configuration at the test's
 * folders and replaces the process look-up and the session wait with recorders. This lets the
 * tests drive the full decision table, installer detection by process owner, and the steps and
 * time bound of the WIA wait without real processes or real sleeping. Each fixture releases the
 * usb and ini statics in TearDown so the next test decides anew.
 */
#include "usb/session/os_cosusbpolicy.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <numeric>
#include <string>
#include <strings.h>
#include <vector>

#include "os_coscfg.h"
#include "os_coscfgswitch.h"
#include "os_cosini.h"
#include "usb/discovery/os_cosdnsresolver.h"
#include "usb/session/os_cosusb.h"
#include "usb/session/os_cosusbimpl.h"
#include "usb/session/os_cosusbimplpod.h"
#include "usb/session/os_cosusbwait.h"
#include "os_testenv.h"

namespace {

class UsbPolicyTest : public OsTestServicesEnv {
protected:
    // The usb and ini statics are released before the base tear-down, so no decision or ini
    // contents carry into the next test.
    void TearDown() override
    {
        OsUsbTerminateStatic();
        OsIniTerminateStatic();
        OsTestServicesEnv::TearDown();
    }
};

// Stored in the service hook, this answers 2 whatever the flag, which lets a test see that the
// hook overrides the variable.
int32_t UsbPolicyFakeTwo(bool)
{
    return 2;
}

TEST_F(UsbPolicyTest, ForceProbeComesFromTheVariableThenTheIniThenTheDefault)
{
    struct Case {
        const char *szVariable;
        const char *szIni;
        int32_t lExpected;
    };
    // Rows read as variable, ini text, expected value: the variable wins over the ini, a key
    // outside [dsidentity] is ignored, and with neither the answer is 3.
    const Case acase[] = {
        {nullptr, nullptr, 3},
        {nullptr, "[dsidentity]\nForceProbe=1\n", 1},
        {nullptr, "[dsidentity]\nForceProbe=0\n", 0},
        {nullptr, "[other]\nForceProbe=0\n", 3},
        {"0", "[dsidentity]\nForceProbe=1\n", 0},
        {"2", nullptr, 2},
    };
    int lCase = 0;
    for (const Case &c : acase) {
        // Each case gets its own ini name, so a file written for an earlier case cannot answer a
        // later one; where no text is given, the file simply does not exist.
        std::string szIni = PathOf("case" + std::to_string(lCase++) + ".INI");
        if (c.szIni != nullptr) {
            OsTestWriteFile(szIni, c.szIni);
        }
        if (c.szVariable != nullptr) {
            setenv("ZVS_FORCEPROBE", c.szVariable, 1);
        } else {
            unsetenv("ZVS_FORCEPROBE");
        }
        // lCase has already been incremented, so the message shows the case's 1-based position.
        EXPECT_EQ(OsUsbGetForceProbe(szIni.c_str()), c.lExpected) << lCase;
    }
}

TEST_F(UsbPolicyTest, NewPnpListNeedsTheElementAndAForceProbeOtherThanZero)
{
    struct Case {
        const char *szVariable;
        const char *szConfig;
        bool blExpected;
    };
    // Rows show that a null config counts as yes, a config lacking the element or saying false
    // counts as no, and ZVS_FORCEPROBE=0 turns off even an explicit true.
    const Case acase[] = {
        {"1", nullptr, true},
        {"1", "<folder>zx</folder><usenewpnplist>true</usenewpnplist>", true},
        {"3", "<folder>zx</folder><usenewpnplist>false</usenewpnplist>", false},
        {"1", "<folder>zx</folder>", false},
        {"0", "<folder>zx</folder><usenewpnplist>true</usenewpnplist>", false},
    };
    for (const Case &c : acase) {
        setenv("ZVS_FORCEPROBE", c.szVariable, 1);
        EXPECT_EQ(OsUsbUseNewPnpList(c.szConfig), c.blExpected) << (c.szConfig ? c.szConfig : "(null)");
    }
}

TEST_F(UsbPolicyTest, TheFirstDecisionIsKeptUntilTheStaticsAreReleased)
{
    setenv("ZVS_FORCEPROBE", "0", 1);
    EXPECT_EQ(OsUsbUseScannerService(false), 0);
    setenv("ZVS_FORCEPROBE", "1", 1);
    // Changing the variable does not change a decision already made.
    EXPECT_EQ(OsUsbUseScannerService(false), 0) << "a decision of 0 is final";
    OsUsbTerminateStatic();
    // Zeroed first so that the check below proves the call wrote 1 through the out pointer.
    uint8_t blOut = 0;
    EXPECT_EQ(OsUsbUseScannerService(false, &blOut), 1);
    EXPECT_EQ(blOut, 1);
    setenv("ZVS_FORCEPROBE", "0", 1);
    // The variable no longer matters once a non-zero decision has been kept.
    EXPECT_EQ(OsUsbUseScannerService(false), 1) << "later calls only ask the service again";
}

TEST_F(UsbPolicyTest, AFakeAnswersUntilTheStaticsAreReleased)
{
    setenv("ZVS_FORCEPROBE", "0", 1);
    // The fake answers even though the variable says 0; after the release below, the hook no
    // longer answers and the 0 decides.
    g_pfnOsUsbUseScannerService.store(UsbPolicyFakeTwo);
    EXPECT_EQ(OsUsbUseScannerService(false), 2);
    OsUsbTerminateStatic();
    EXPECT_EQ(OsUsbUseScannerService(false), 0);
}

TEST_F(UsbPolicyTest, TheTestSwitchIsReadOncePerProcess)
{
    // The value 7 is kept after the variable changes, and only the release lets the next read see
    // 0.
    setenv("ZVS_VUXTSTASZQSCANNERSERVICE", "7", 1);
    EXPECT_EQ(OsUsbScannerServiceTestMode(), 7);
    setenv("ZVS_VUXTSTASZQSCANNERSERVICE", "0", 1);
    EXPECT_EQ(OsUsbScannerServiceTestMode(), 7);
    OsUsbTerminateStatic();
    EXPECT_EQ(OsUsbScannerServiceTestMode(), 0);
}

// What runs, for the process look-up the policy makes: a program by one of
// the names asked, owned by a user (null asks for any).
struct PolicyProcess {
    const char *szName;
    const char *szUser;
    uint64_t u64Id;
};
// Processes the fake look-up reports as running; the started fixture's SetUp resets this list to
// stisvc owned by root.
std::vector<PolicyProcess> s_apolicyprocess;
// One string per look-up, in the form "names[ service] user=owner-or-(any)", checked by the
// installer test.
std::vector<std::string> s_aszPolicyLookups;
// The milliseconds of each session wait, summed and cleared by Waited.
std::vector<int32_t> s_alPolicyWaits;

// The first listed process whose name occurs, case-insensitively, anywhere in a_szNames and whose
// owner matches a_szUser (any owner when a_szUser is null) answers success. Its id is written only
// when the caller left room for one. For example, a look-up for "stisvc" with a null user finds
// the fixture's {"stisvc", "root", 7}.
EOSSTS PolicyFindProcess(const char *a_szNames, uint8_t a_blService, uint64_t *a_pu64Ids, uint32_t a_u32Count,
                         const char *a_szUser)
{
    s_aszPolicyLookups.push_back(std::string(a_szNames) + (a_blService != 0 ? " service" : "") + " user=" +
                                 (a_szUser != nullptr ? a_szUser : "(any)"));
    for (const PolicyProcess &process : s_apolicyprocess) {
        bool blNamed = strcasestr(a_szNames, process.szName) != nullptr;
        if (blNamed && (a_szUser == nullptr || strcasecmp(a_szUser, process.szUser) == 0)) {
            if (a_u32Count > 0) {
                a_pu64Ids[0] = process.u64Id;
            }
            return OS_STS_SUCCESS;
        }
    }
    return OS_STS_FAIL;
}

// Returns true at once, so the code under test sees every wait finish without any real time
// passing.
bool PolicyRecordWait(int32_t a_lMilliseconds, OsPlatHandle *, COsThread *)
{
    s_alPolicyWaits.push_back(a_lMilliseconds);
    return true;
}

// The services started over the test's folders: a model "zx" whose WIA
// library is there, a shared device folder for const.ini, and the
// process look-up and the session wait replaced.
class UsbPolicyStartedTest : public OsTestStartedEnv {
protected:
    // The model folder "zx" with system/zx/lib/wia.so gives the WIA wait a library to find, and
    // legacy/wia is where it looks for log folders.
    void SetUp() override
    {
        OsTestStartedEnv::SetUp();
        SetCfg(OS_CFGTAG_ROOTCOMMONDIRECTORY, PathOf("common"));
        SetCfg(OS_CFGTAG_CONST_INI_SHARED, PathOf("shared/common/const.ini"));
        SetCfg(OS_CFGTAG_SYSTEMDIRECTORY, PathOf("system"));
        SetCfg(OS_CFGTAG_MODELDIRECTORY, "zx");
        SetCfg(OS_CFGTAG_MODELDIRECTORYREAL, "zx");
        SetCfg(OS_CFGTAG_ROOTMODELDIRECTORYLEGACY, PathOf("legacy"));
        SetCfg(OS_CFGTAG_USERNAME, "ann");
        std::filesystem::create_directories(PathOf("shared/device"));
        std::filesystem::create_directories(PathOf("system/zx/lib"));
        std::filesystem::create_directories(PathOf("legacy/wia"));
        OsTestWriteFile(PathOf("system/zx/lib/wia.so"), "");
        // By default stisvc runs as root, so the WIA wait finds the service running.
        s_apolicyprocess = {{"stisvc", "root", 7}};
        s_aszPolicyLookups.clear();
        s_alPolicyWaits.clear();
        OsUsbPolicySetFindProcess(PolicyFindProcess);
        OsUsbSetWait(PolicyRecordWait);
    }
    void TearDown() override
    {
        // Hooks go back to null first, then the config switches, usb and ini statics are reset, so
        // the next test starts from the real look-up and wait.
        OsUsbSetWait(nullptr);
        OsUsbPolicySetFindProcess(nullptr);
        OsCfgSwitchesReset();
        OsUsbTerminateStatic();
        OsIniTerminateStatic();
        OsTestStartedEnv::TearDown();
    }

    // A null value removes the variable, as a process started without it would have.
    static void SetEnv(const char *a_szName, const char *a_szValue)
    {
        if (a_szValue != nullptr) {
            setenv(a_szName, a_szValue, 1);
        } else {
            unsetenv(a_szName);
        }
    }

    // Sums and clears the recorded waits; nineteen waits of 250 ms, for example, give 4750.
    static int32_t Waited()
    {
        int32_t lWaited = std::accumulate(s_alPolicyWaits.begin(), s_alPolicyWaits.end(), 0);
        s_alPolicyWaits.clear();
        return lWaited;
    }
};

// One decision per process from the variable, const.ini of the shared
// device folder and the test switch; a later call keeps it, asking only the
// service's marker again unless it was 0, and the statics' release lets the
// next call decide anew. The WIA wait looks at its own variable each time.
TEST_F(UsbPolicyStartedTest, TheDecisionTable)
{
    struct Case {
        const char *szForceProbe;   // ZVS_FORCEPROBE
        const char *szIni;          // ForceProbe of the shared const.ini
        const char *szTestMode;     // ZVS_VUXTSTASZQSCANNERSERVICE
        const char *szWiaDisabled;  // ZVS_WIADISABLED
        bool blProgram;             // the service's program is installed
        int32_t lFirst;
        int32_t lLater;
        const char *szLine;         // the first call's reason
    };
    // An ini value of "abc" follows the ForceProbe=0 legacy path. Without variable or ini, the
    // test switch gives 2 when the program is installed and 0 when it is not. An ini ForceProbe=1
    // gives 1 first, and 2 later only when the test switch is on.
    const Case acase[] = {
        {nullptr, nullptr, nullptr, nullptr, true, 0, 0, "Device DLL doesn't use zqscannerservice...<"},
        {"0", "1", "1", "1", true, 0, 0, "force probe from ZVS_FORCEPROBE...<0>"},
        {nullptr, "1", nullptr, "0", false, 1, 1, "ForceProbe=1, force pnp.list path..."},
        {nullptr, "1", "1", nullptr, false, 1, 2, "ForceProbe=1, force pnp.list path..."},
        {"1", "0", nullptr, "1", false, 1, 1, "force probe from ZVS_FORCEPROBE...<1>"},
        {nullptr, "0", "1", nullptr, true, 0, 0, "ForceProbe=0, legacy path..."},
        {nullptr, "abc", "1", nullptr, true, 0, 0, "ForceProbe=0, legacy path..."},
        {nullptr, nullptr, "1", nullptr, true, 2, 2, "zqscannerservice is running..."},
        {nullptr, nullptr, "1", nullptr, false, 0, 0, "zqscannerservice not found...<"},
        {"2", nullptr, nullptr, "1", true, 0, 0, "ForceProbe=2, we'll figure it out..."},
    };
    // The service's program is created or removed per case to set blProgram.
    const std::string szProgram = PathOf("system/zqscannerservice/zqscannerservice");
    std::filesystem::create_directories(PathOf("system/zqscannerservice"));
    int lCase = 0;
    for (const Case &c : acase) {
        SCOPED_TRACE(++lCase);
        SetEnv("ZVS_FORCEPROBE", c.szForceProbe);
        SetEnv("ZVS_VUXTSTASZQSCANNERSERVICE", c.szTestMode);
        SetEnv("ZVS_WIADISABLED", c.szWiaDisabled);
        // The ini reader keeps what it read, as a new process would not.
        OsIniTerminateStatic();
        std::filesystem::remove(PathOf("shared/device/const.ini"));
        if (c.szIni != nullptr) {
            OsTestWriteFile(PathOf("shared/device/const.ini"), std::string("[dsidentity]\nForceProbe=") + c.szIni + "\n");
        }
        std::filesystem::remove(szProgram);
        if (c.blProgram) {
            OsTestWriteFile(szProgram, "");
        }
        // Counting before and after shows that the first call logs its reason exactly once.
        size_t sizetLines = OsTestLogCount(c.szLine);
        EXPECT_EQ(OsUsbUseScannerService(false), c.lFirst);
        EXPECT_EQ(OsTestLogCount(c.szLine), sizetLines + 1) << c.szLine;
        // The variable is flipped against the first decision: "1" after a 0 and "0" otherwise;
        // lLater shows it is not read again.
        setenv("ZVS_FORCEPROBE", c.lFirst == 0 ? "1" : "0", 1);
        EXPECT_EQ(OsUsbUseScannerService(false), c.lLater);
        s_alPolicyWaits.clear();
        // Without a session and with no log folder under legacy/wia, the wait runs its full 19
        // polls of 250 ms unless ZVS_WIADISABLED starts with '1'.
        WaitForWia();
        EXPECT_EQ(Waited(), c.szWiaDisabled != nullptr && c.szWiaDisabled[0] == '1' ? 0 : 19 * 250);
        OsUsbTerminateStatic();
        // After the release the flipped variable decides, so a first 0 becomes 1 and anything else
        // becomes 0.
        EXPECT_EQ(OsUsbUseScannerService(false), c.lFirst == 0 ? 1 : 0) << "decided anew";
        OsUsbTerminateStatic();
    }
}

// The session-aware flag is on only when "ForceFileFlagSessionAware" says
// 2, decided once per process; every other answer traces its "off".
TEST_F(UsbPolicyStartedTest, SessionAwareOnlyWhenForcedOn)
{
    struct Case {
        const char *szForce;
        int32_t lExpected;
    };
    // Empty, "3", "1" and "x" all read as off (1); only "2" turns the flag on.
    const Case acase[] = {{"", 1}, {"3", 1}, {"1", 1}, {"2", 2}, {"x", 1}};
    for (const Case &c : acase) {
        SCOPED_TRACE(c.szForce);
        SetCfg(OS_CFGTAG_FORCEFILEFLAGSESSIONAWARE, c.szForce);
        size_t sizetOff = OsTestLogCount("usb>>> FileFlagSessionAware forced off...");
        EXPECT_EQ(FileFlagSessionAware(), c.lExpected);
        // The "forced off" line is counted so that exactly off answers, and no others, add one.
        EXPECT_EQ(OsTestLogCount("usb>>> FileFlagSessionAware forced off..."), sizetOff + (c.lExpected == 1 ? 1 : 0));
        // The setting is switched to give the opposite answer; an unchanged result shows the first
        // decision is kept.
        SetCfg(OS_CFGTAG_FORCEFILEFLAGSESSIONAWARE, c.lExpected == 1 ? "2" : "1");
        EXPECT_EQ(FileFlagSessionAware(), c.lExpected) << "decided once";
        // Released per case so that each row's setting is read fresh.
        OsUsbTerminateStatic();
    }
}

// The uninstaller counts only as root's or the configured user's; the
// set-up tool as anyone's, or the configured user's under the users folder.
// The connection tool under ForceProbe=0 is refused with a line.
TEST_F(UsbPolicyStartedTest, InstallersOfWhomTheyCount)
{
    // Judged by the rows: 2 asks after UNWISE.EXE, 1 after roll_out_mate.exe and its short name,
    // and 3 after both.
    struct Case {
        uint32_t u32Bits;
        PolicyProcess process;
        const char *szUsersFolder;
        bool blRunning;
    };
    // An UNWISE.EXE of anyone but root or the configured user "ann" is not counted, and neither is
    // one asked for with bits 1. roll_out_mate.exe counts for any owner when the users folder is
    // off; with it on, the short-named one of mallory is not counted, while ann's is.
    const Case acase[] = {
        {2, {"UNWISE.EXE", "root", 41}, "0", true},
        {2, {"UNWISE.EXE", "ann", 42}, "0", true},
        {2, {"UNWISE.EXE", "mallory", 43}, "0", false},
        {1, {"UNWISE.EXE", "root", 44}, "0", false},
        {1, {"roll_out_mate.exe", "mallory", 45}, "0", true},
        {1, {"ROLL_O~1.EXE", "mallory", 46}, "1", false},
        {3, {"roll_out_mate.exe", "ann", 47}, "1", true},
    };
    for (const Case &c : acase) {
        SCOPED_TRACE(std::string(c.process.szName) + " of " + c.process.szUser);
        // Switches are reset so that ZVS_USEUSERSFOLDER is read anew for each row.
        OsCfgSwitchesReset();
        setenv("ZVS_USEUSERSFOLDER", c.szUsersFolder, 1);
        s_apolicyprocess = {c.process};
        // Preset to 99, so the check proves the call writes the found id, or 0 when nothing
        // counted.
        uint64_t u64Id = 99;
        EXPECT_EQ(OsUsbIsInstallerRunning(c.u32Bits, &u64Id), c.blRunning);
        EXPECT_EQ(u64Id, c.blRunning ? c.process.u64Id : 0);
    }
    // Every look-up for the uninstaller named an owner; none asked for any user.
    for (const std::string &szLookup : s_aszPolicyLookups) {
        EXPECT_TRUE(szLookup.find("UNWISE") == std::string::npos || szLookup.find("(any)") == std::string::npos)
            << szLookup;
    }
    const char szRefused[] = "running the connection tool with ForceProbe=0 isn't supported";
    setenv("ZVS_FORCEPROBE", "0", 1);
    // With ForceProbe=0, a running roll_out_mate.exe makes the decision 0 and logs the refusal
    // once.
    s_apolicyprocess = {{"roll_out_mate.exe", "ann", 48}};
    EXPECT_EQ(OsUsbUseScannerService(false), 0);
    EXPECT_EQ(OsTestLogCount(szRefused), 1u);
}

// Where the WIA wait returns at once, and how long it waits on the log
// folders: never past its whole bound, however stale a lock.
TEST_F(UsbPolicyStartedTest, WaitForWiaStepsAndBound)
{
    struct Case {
        const char *szWhat;
        const char *szLibrary;
        bool blStisvc;
        std::vector<const char *> aszLogFiles; // in legacy/wia/log.1
        bool blInterrupt;
        int32_t lWaited;
        const char *szLine;
    };
    // Rows follow the wait's steps. Served interrupts, the disabling variable, a missing library
    // or a missing stisvc all end it at once. With the service found, a missing log folder or one
    // without log.lock runs the full 19×250 ms, "online" beside the lock ends it at once, and a
    // lock with "notcomplete" waits up to the 30000 ms bound.
    const Case acase[] = {
        {"serving interrupts", "wia.so", true, {"log.lock"}, true, 0, "we're not waiting for WIA"},
        {"disabled", "wia.so", true, {"log.lock"}, false, 0, "ZVS_WIADISABLED is set"},
        {"no library", nullptr, true, {"log.lock"}, false, 0, "wia.dll and wiawia.dll not found"},
        {"no service", "wiawia.so", false, {"log.lock"}, false, 0, "WIA isn't running"},
        {"no log folder", "wiawia.so", true, {}, false, 19 * 250, "WaitForWia>>> exit..."},
        {"unlocked", "wia.so", true, {"notcomplete"}, false, 19 * 250, "WaitForWia>>> exit..."},
        {"on line", "wia.so", true, {"log.lock", "online"}, false, 0, "WaitForWia>>> online...<"},
        {"stale", "wia.so", true, {"log.lock", "notcomplete"}, false, 30000, "gave up after 30000 ms..."},
    };
    for (const Case &c : acase) {
        SCOPED_TRACE(c.szWhat);
        // Library and log folders are rebuilt from scratch, so no file from an earlier row stays.
        std::filesystem::remove_all(PathOf("system/zx/lib"));
        std::filesystem::remove_all(PathOf("legacy/wia"));
        std::filesystem::create_directories(PathOf("system/zx/lib"));
        if (c.szLibrary != nullptr) {
            OsTestWriteFile(PathOf("system/zx/lib/") + c.szLibrary, "");
        }
        std::filesystem::create_directories(PathOf("legacy/wia"));
        if (!c.aszLogFiles.empty()) {
            std::filesystem::create_directories(PathOf("legacy/wia/log.1"));
        }
        for (const char *pszFile : c.aszLogFiles) {
            OsTestWriteFile(PathOf("legacy/wia/log.1/") + pszFile, "");
        }
        // Only the "disabled" row sets the variable; every other row runs with it unset.
        SetEnv("ZVS_WIADISABLED", c.szWhat == std::string("disabled") ? "1" : nullptr);
        s_apolicyprocess.clear();
        if (c.blStisvc) {
            s_apolicyprocess.push_back({"stisvc", "root", 7});
        }
        COsUsb osusb;
        ASSERT_NE(osusb.GetImpl(), nullptr);
        // The interrupt flag is raised only around this call and lowered right after, so the
        // session is destroyed in its normal state.
        osusb.GetImpl()->GetPod()->m_blInterruptRunning.store(c.blInterrupt ? 1 : 0);
        size_t sizetLines = OsTestLogCount(c.szLine);
        WaitForWia(&osusb);
        osusb.GetImpl()->GetPod()->m_blInterruptRunning.store(0);
        EXPECT_EQ(Waited(), c.lWaited);
        // Each row must log its own step's line exactly once.
        EXPECT_EQ(OsTestLogCount(c.szLine), sizetLines + 1) << c.szLine;
    }
}

} // namespace
