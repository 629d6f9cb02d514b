// The device lock of sessions. Two sessions of this process exclude each
// other as sessions of two processes do; where a second process matters (a
// holder that is killed) a copy of this program, re-run in the role
// "holder", locks through a session of its own and answers on a line
// channel.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "os_coscfg.h"
#include "os_cosfile.h"
#include "os_testenv.h"
#include "usb/session/os_cosusb.h"
#include "usb/session/os_cosusbdevicelock.h"
#include "usb/session/os_cosusbimpl.h"
#include "usb/session/os_cosusbwait.h"

extern char **environ;

namespace {

constexpr char kPeerMark[] = "--zvs-devicelock-peer";
constexpr int32_t kVid = 0x1F0A;
constexpr int32_t kPid = 0x00AB;
constexpr int kLineWaitMs = 20000;
constexpr int kPeerOut = 3;
constexpr int kPeerIn = 4;

// Makes the session's current device as a find would.
void Attach(COsUsb *a_posusb, const std::string &a_szSerial, int32_t a_eosusbwire = OS_USBWIRE_USB)
{
    OsUsbImplPod *p = a_posusb->GetImpl()->GetPod();
    OsUsbFind &osusbfind = p->m_osusbinfo.osusbfind;
    osusbfind.eosusbwire = static_cast<EOSUSBWIRE>(a_eosusbwire);
    osusbfind.lVid = kVid;
    osusbfind.lPid = kPid;
    memset(osusbfind.szSerialNumber, 0, sizeof(osusbfind.szSerialNumber));
    size_t sizetSerial = std::min(a_szSerial.size(), sizeof(osusbfind.szSerialNumber) - 1);
    memcpy(osusbfind.szSerialNumber, a_szSerial.data(), sizetSerial);
    osusbfind.eosusbconnection = 1;
    p->m_posusbinfo = &p->m_osusbinfo;
}

// ---- the holder, in the copy: locks and unlocks on the parent's word ----

void PeerSay(const std::string &a_szLine)
{
    std::string szLine = a_szLine + "\n";
    (void)!write(kPeerOut, szLine.data(), szLine.size());
}

// The parent's next word; "" once it closed the channel or after 20 s.
std::string PeerHear()
{
    std::string szWord;
    for (int i = 0; i < 400; ++i) {
        pollfd pfd = {kPeerIn, POLLIN, 0};
        char ch;
        if (poll(&pfd, 1, 50) == 1) {
            if (read(kPeerIn, &ch, 1) != 1) {
                return "";
            }
            if (ch == '\n') {
                return szWord;
            }
            szWord += ch;
            i = 0;
        }
    }
    return "";
}

int PeerHolder(const std::string &a_szSerial)
{
    COsUsb osusb;
    if (osusb.GetImpl() == nullptr) {
        return 2;
    }
    Attach(&osusb, a_szSerial);
    for (std::string szWord = "lock"; !szWord.empty(); szWord = PeerHear()) {
        if (szWord == "lock") {
            PeerSay("locked " + std::to_string(osusb.Lock(0)));
        } else if (szWord == "unlock") {
            PeerSay("unlocked " + std::to_string(osusb.Unlock()));
        }
    }
    return 0;
}

// The mark, then the lock folder and the serial.
bool PeerArgsOf(std::string *a_pszFolder, std::string *a_pszSerial)
{
    std::string szCmdline = OsTestReadFile("/proc/self/cmdline");
    std::vector<std::string> aszArg;
    for (size_t sizetAt = 0; sizetAt < szCmdline.size(); sizetAt = szCmdline.find('\0', sizetAt) + 1) {
        aszArg.emplace_back(szCmdline.c_str() + sizetAt);
    }
    for (size_t i = 0; i + 2 < aszArg.size(); ++i) {
        if (aszArg[i] == kPeerMark) {
            *a_pszFolder = aszArg[i + 1];
            *a_pszSerial = aszArg[i + 2];
            return true;
        }
    }
    return false;
}

// ---- the parent's side ----

// A copy of this program as the holder, with a line channel both ways.
// Every read is bounded; the copy ends when the channel closes, else it is
// killed.
class Holder {
public:
    Holder(const std::string &a_szFolder, const std::string &a_szSerial)
    {
        int ahOut[2];
        int ahIn[2];
        if (pipe2(ahOut, O_CLOEXEC) != 0 || pipe2(ahIn, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "pipe";
            return;
        }
        const ::testing::TestInfo *ptestinfo = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string szFilter = std::string("--gtest_filter=") + ptestinfo->test_suite_name() + "." + ptestinfo->name();
        std::string szProgram = std::filesystem::read_symlink("/proc/self/exe").string();
        std::vector<std::string> aszArg = {szProgram, szFilter, kPeerMark, a_szFolder, a_szSerial};
        std::vector<char *> apszArg;
        for (std::string &sz : aszArg) {
            apszArg.push_back(sz.data());
        }
        apszArg.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, ahOut[1], kPeerOut);
        posix_spawn_file_actions_adddup2(&actions, ahIn[0], kPeerIn);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        if (posix_spawn(&m_pid, szProgram.c_str(), &actions, nullptr, apszArg.data(), environ) != 0) {
            m_pid = -1;
            ADD_FAILURE() << "spawn " << szProgram;
        }
        posix_spawn_file_actions_destroy(&actions);
        close(ahOut[1]);
        close(ahIn[0]);
        m_hFrom = ahOut[0];
        m_hTo = ahIn[1];
    }
    ~Holder() { End(); }
    Holder(const Holder &) = delete;
    Holder &operator=(const Holder &) = delete;

    // Sends a word and answers the holder's reply line.
    std::string Ask(const std::string &a_szWord)
    {
        std::string szLine = a_szWord + "\n";
        (void)!write(m_hTo, szLine.data(), szLine.size());
        return Line();
    }
    // The next line, "" when none came in time.
    std::string Line()
    {
        for (int lWaited = 0; m_szBuffer.find('\n') == std::string::npos && lWaited < kLineWaitMs; lWaited += 50) {
            pollfd pfd = {m_hFrom, POLLIN, 0};
            char ach[256];
            ssize_t sRead = poll(&pfd, 1, 50) == 1 ? read(m_hFrom, ach, sizeof(ach)) : 0;
            if (sRead < 0 || (sRead == 0 && (pfd.revents & POLLHUP) != 0)) {
                break;
            }
            m_szBuffer.append(ach, static_cast<size_t>(std::max<ssize_t>(sRead, 0)));
        }
        size_t sizetEnd = m_szBuffer.find('\n');
        if (sizetEnd == std::string::npos) {
            return "";
        }
        std::string szLine = m_szBuffer.substr(0, sizetEnd);
        m_szBuffer.erase(0, sizetEnd + 1);
        return szLine;
    }
    // Ends the holder as a crash would and reaps it.
    void Kill()
    {
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
            m_pid = -1;
        }
        End();
    }
    // Closes the channel and reaps the holder: its exit code, -1 when it
    // had to be killed.
    int End()
    {
        if (m_hTo >= 0) {
            close(m_hTo);
            close(m_hFrom);
            m_hTo = m_hFrom = -1;
        }
        int lStatus = -1;
        for (int i = 0; m_pid > 0 && i < 2000; ++i) {
            if (waitpid(m_pid, &lStatus, WNOHANG) == m_pid) {
                m_pid = -1;
                return WIFEXITED(lStatus) ? WEXITSTATUS(lStatus) : -1;
            }
            usleep(10000);
        }
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, &lStatus, 0);
            m_pid = -1;
        }
        return -1;
    }

private:
    pid_t m_pid = -1;
    int m_hFrom = -1;
    int m_hTo = -1;
    std::string m_szBuffer;
};

// The session wait's recorder: no time passes. A hook may act at a given
// pause (the device leaving during a timed wait).
struct WaitRecorder {
    std::vector<int32_t> alWaits;
    size_t sizetOfflineAt = 0;
    OsUsbImplPod *pposusbimplpod = nullptr;
};
WaitRecorder *s_pwaitrecorder = nullptr;

bool RecordWait(int32_t a_lMilliseconds, OsPlatHandle *, COsThread *)
{
    WaitRecorder &recorder = *s_pwaitrecorder;
    recorder.alWaits.push_back(a_lMilliseconds);
    if (recorder.alWaits.size() == recorder.sizetOfflineAt) {
        recorder.pposusbimplpod->m_osusbinfo.osusbfind.eosusbconnection = 0;
    }
    return true;
}

class DeviceLockTest : public OsTestStartedEnv {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(OsTestStartedEnv::SetUp());
        std::string szFolder;
        std::string szSerial;
        if (PeerArgsOf(&szFolder, &szSerial)) {
            SetCfg(OS_CFGTAG_DEVICEDIRECTORYLEGACY, szFolder);
            int lExit = PeerHolder(szSerial);
            OsTestStartedEnv::TearDown();
            fflush(nullptr);
            _exit(lExit);
        }
        SetCfg(OS_CFGTAG_ROOTCOMMONDIRECTORY, PathOf("common"));
        SetCfg(OS_CFGTAG_DEVICEDIRECTORYLEGACY, m_szFolder = PathOf("devices"));
        SetCfg(OS_CFGTAG_LOGDIRECTORY, PathOf("logs"));
        s_pwaitrecorder = &m_waitrecorder;
        OsUsbSetWait(RecordWait);
    }
    void TearDown() override
    {
        OsUsbSetWait(nullptr);
        s_pwaitrecorder = nullptr;
        OsTestStartedEnv::TearDown();
    }

    // A session on the device with the serial.
    std::unique_ptr<COsUsb> Session(const std::string &a_szSerial = "SN1")
    {
        auto posusb = std::make_unique<COsUsb>();
        EXPECT_NE(posusb->GetImpl(), nullptr);
        if (posusb->GetImpl() != nullptr) {
            Attach(posusb.get(), a_szSerial);
        }
        return posusb;
    }

    std::string LockFile(const std::string &a_szName = "usb1f0a00abSN1.lock") const
    {
        return m_szFolder + "/" + a_szName;
    }

    std::string m_szFolder;
    WaitRecorder m_waitrecorder;
};

TEST_F(DeviceLockTest, WithoutADeviceNothingIsLocked)
{
    COsUsb osusb;
    ASSERT_NE(osusb.GetImpl(), nullptr);
    uint16_t u16Vid = 7;
    uint16_t u16Pid = 7;
    EXPECT_EQ(osusb.GetImpl()->DeviceLock(-1, "test", 0, 0, 0, &u16Vid, &u16Pid, 0), OS_STS_SUCCESS);
    EXPECT_EQ(u16Vid, 0);
    EXPECT_EQ(u16Pid, 0);
    EXPECT_EQ(osusb.IsDeviceLocked(), 0);
    EXPECT_EQ(osusb.Unlock(), OS_STS_SUCCESS);
    EXPECT_TRUE(
        OsTestLogContains("usb>>> COsUsbImpl::DeviceLock: device lock called with no device (this is okay)..."));
    EXPECT_TRUE(OsTestLogContains("ResourceUnlock: device IsDeviceLocked called with no device..."));
    EXPECT_FALSE(OsTestExists(m_szFolder));
}

// Only the first reference and the last unlock touch the file; a forced
// unlock gives everything back whatever the count.
TEST_F(DeviceLockTest, ReferencesCountAndTheLastUnlockFreesTheFile)
{
    std::unique_ptr<COsUsb> posusb = Session();
    std::unique_ptr<COsUsb> posusbOther = Session();
    struct Step {
        const char *szStep;
        int lForce; // -1 a lock, else an unlock with this force
        EOSSTS eossts;
        int32_t lRef;
        EOSSTS eosstsOther; // the other session's one try afterwards
    } astep[] = {
        {"unlock at 0", 0, OS_STS_SUCCESS, 0, OS_STS_SUCCESS}, {"lock", -1, OS_STS_SUCCESS, 1, OS_STS_BUSY},
        {"second lock", -1, OS_STS_SUCCESS, 2, OS_STS_BUSY},   {"unlock", 0, OS_STS_SUCCESS, 1, OS_STS_BUSY},
        {"last unlock", 0, OS_STS_SUCCESS, 0, OS_STS_SUCCESS}, {"lock", -1, OS_STS_SUCCESS, 1, OS_STS_BUSY},
        {"lock", -1, OS_STS_SUCCESS, 2, OS_STS_BUSY},          {"lock", -1, OS_STS_SUCCESS, 3, OS_STS_BUSY},
        {"forced", 1, OS_STS_SUCCESS, 0, OS_STS_SUCCESS},
    };
    for (const Step &step : astep) {
        SCOPED_TRACE(step.szStep);
        EXPECT_EQ(step.lForce < 0 ? posusb->Lock(0) : posusb->GetImpl()->DeviceUnlock(step.lForce, 0), step.eossts);
        EXPECT_EQ(posusb->IsDeviceLocked(), step.lRef);
        EXPECT_EQ(posusbOther->Lock(0), step.eosstsOther);
        if (step.eosstsOther == OS_STS_SUCCESS) {
            EXPECT_EQ(posusbOther->Unlock(), OS_STS_SUCCESS);
        }
    }
    EXPECT_TRUE(m_waitrecorder.alWaits.empty());
}

TEST_F(DeviceLockTest, TwoProcessesTakeTurns)
{
    Holder holder(m_szFolder, "SN1");
    ASSERT_EQ(holder.Line(), "locked 0");
    std::unique_ptr<COsUsb> posusb = Session();
    EXPECT_EQ(posusb->Lock(0), OS_STS_BUSY);
    EXPECT_TRUE(m_waitrecorder.alWaits.empty());
    // Four tries, an interval apart.
    EXPECT_EQ(posusb->Lock(1000), OS_STS_BUSY);
    EXPECT_EQ(m_waitrecorder.alWaits, (std::vector<int32_t>{250, 250, 250, 250}));
    EXPECT_EQ(posusb->IsDeviceLocked(), 0);
    EXPECT_EQ(holder.Ask("unlock"), "unlocked 0");
    EXPECT_EQ(posusb->Lock(1000), OS_STS_SUCCESS);
    EXPECT_EQ(holder.Ask("lock"), "locked 4");
    EXPECT_EQ(posusb->Unlock(), OS_STS_SUCCESS);
    EXPECT_EQ(holder.Ask("lock"), "locked 0");
    EXPECT_EQ(holder.End(), 0);
}

TEST_F(DeviceLockTest, AKilledHolderFreesTheLock)
{
    Holder holder(m_szFolder, "SN1");
    ASSERT_EQ(holder.Line(), "locked 0");
    std::unique_ptr<COsUsb> posusb = Session();
    EXPECT_EQ(posusb->Lock(0), OS_STS_BUSY);
    holder.Kill();
    EXPECT_EQ(posusb->Lock(0), OS_STS_SUCCESS);
    EXPECT_EQ(posusb->IsDeviceLocked(), 1);
}

// Timed waits end: on the device leaving (1), on time-outs below -1 read as
// waiting without bound, and with an interval of 0 or less taken as 1 ms.
TEST_F(DeviceLockTest, TimedWaitsEnd)
{
    struct Case {
        const char *szCase;
        int32_t lTimeout;
        int32_t lInterval;
        size_t sizetOfflineAt;
        EOSSTS eossts;
        std::vector<int32_t> alWaits;
    } acase[] = {
        {"offline", 5000, 250, 2, OS_STS_FAIL, {250, 250}},
        {"below -1", -5, 250, 3, OS_STS_FAIL, {250, 250, 250}},
        {"interval 0", 3, 0, 0, OS_STS_BUSY, {1, 1, 1}},
        {"interval negative", 2, -40, 0, OS_STS_BUSY, {1, 1}},
        {"-1 offline", -1, 10, 1, OS_STS_FAIL, {10}},
    };
    std::unique_ptr<COsUsb> posusbHolder = Session();
    ASSERT_EQ(posusbHolder->Lock(0), OS_STS_SUCCESS);
    for (const Case &c : acase) {
        SCOPED_TRACE(c.szCase);
        std::unique_ptr<COsUsb> posusb = Session();
        OsUsbImplPod *p = posusb->GetImpl()->GetPod();
        p->m_lDeviceLockInterval = c.lInterval;
        m_waitrecorder = {{}, c.sizetOfflineAt, p};
        EXPECT_EQ(posusb->Lock(c.lTimeout), c.eossts);
        EXPECT_EQ(m_waitrecorder.alWaits, c.alWaits);
        EXPECT_EQ(posusb->IsDeviceLocked(), 0);
    }
    // Off line, one try only.
    std::unique_ptr<COsUsb> posusb = Session();
    posusb->GetImpl()->GetPod()->m_osusbinfo.osusbfind.eosusbconnection = 0;
    m_waitrecorder = {};
    EXPECT_EQ(posusb->Lock(-1), OS_STS_BUSY);
    EXPECT_TRUE(m_waitrecorder.alWaits.empty());
}

// A lock file that cannot be opened refuses every lock until it can; it
// never reports a lock it does not hold.
TEST_F(DeviceLockTest, AFileThatDoesNotOpenRefusesUntilItDoes)
{
    OsTestWriteFile(PathOf("blocker"), "x");
    SetCfg(OS_CFGTAG_DEVICEDIRECTORYLEGACY, PathOf("blocker") + "/devices");
    std::unique_ptr<COsUsb> posusb = Session();
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(posusb->Lock(0), OS_STS_FAIL);
        EXPECT_EQ(posusb->IsDeviceLocked(), 0);
    }
    EXPECT_EQ(OsTestLogCount("usb>>> COsUsbImpl::DeviceLock: device lock deviceLock failed to open Lock file..." +
                             PathOf("blocker") + "/devices/usb1f0a00abSN1.lock 257"),
              2u);
    SetCfg(OS_CFGTAG_DEVICEDIRECTORYLEGACY, m_szFolder);
    EXPECT_EQ(posusb->Lock(0), OS_STS_SUCCESS);
    EXPECT_EQ(posusb->IsDeviceLocked(), 1);
    EXPECT_TRUE(OsTestExists(LockFile()));
}

// After a full unlock the session may be on another scanner: its next lock
// takes that scanner's file.
TEST_F(DeviceLockTest, ANewDeviceTakesItsOwnFile)
{
    std::unique_ptr<COsUsb> posusb = Session("SN1");
    ASSERT_EQ(posusb->Lock(0), OS_STS_SUCCESS);
    ASSERT_EQ(posusb->Unlock(), OS_STS_SUCCESS);
    Attach(posusb.get(), "SN2");
    ASSERT_EQ(posusb->Lock(0), OS_STS_SUCCESS);
    EXPECT_STREQ(posusb->GetImpl()->GetPod()->m_szLockFile, LockFile("usb1f0a00abSN2.lock").c_str());
    EXPECT_EQ(Session("SN2")->Lock(0), OS_STS_BUSY);
    EXPECT_EQ(Session("SN1")->Lock(0), OS_STS_SUCCESS);
}

TEST_F(DeviceLockTest, TheLegacyProbeLocksItsOwner)
{
    EXPECT_EQ(OsUsbDeviceLockLegacy(nullptr, "Lock"), OS_STS_BADARG);
    std::unique_ptr<COsUsb> posusb = Session();
    std::unique_ptr<COsUsb> posusbOther = Session();
    EXPECT_EQ(OsUsbDeviceLockLegacy(posusb.get(), "Lock"), OS_STS_SUCCESS);
    EXPECT_EQ(posusb->IsDeviceLocked(), 1);
    EXPECT_EQ(OsUsbDeviceLockLegacy(posusbOther.get(), "Lock"), OS_STS_BUSY);
    EXPECT_TRUE(m_waitrecorder.alWaits.empty());
}

} // namespace
