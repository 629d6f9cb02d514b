// The device lock of sessions. Two sessions of this process exclude each
// other as sessions of two processes do; where a second process matters (a
// holder that is killed) a copy of this program, re-run in the role
// "holder", locks through a session of its own and answers on a line
// channel.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "os_coscfg.h"
#include "os_cosfile.h"
#include "os_cossocket.h"
#include "os_cosstring.h"
#include "os_cossync.h"
#include "os_costhread.h"
#include "os_testenv.h"
#include "os_testpeer.h"
#include "os_testusbsession.h"
#include "usb/devicelist/os_cosdevicelist.h"
#include "usb/session/os_cosusb.h"
#include "usb/session/os_cosusbdevicelock.h"
#include "usb/session/os_cosusbimpl.h"
#include "usb/session/os_cosusbwait.h"

namespace {

constexpr char kLockPeerMark[] = "--zvs-devicelock-peer";
constexpr int32_t kLockVid = 0x1F0A;
constexpr int32_t kLockPid = 0x00AB;
constexpr size_t kLockWaitsMax = 1000;

// Makes the session's current device as a find would.
void LockAttach(COsUsb *a_posusb, const std::string &a_szSerial, int32_t a_eosusbwire = OS_USBWIRE_USB)
{
    OsUsbImplPod *p = a_posusb->GetImpl()->GetPod();
    OsUsbFind &osusbfind = p->m_osusbinfo.osusbfind;
    osusbfind.eosusbwire = static_cast<EOSUSBWIRE>(a_eosusbwire);
    osusbfind.lVid = kLockVid;
    osusbfind.lPid = kLockPid;
    memset(osusbfind.szSerialNumber, 0, sizeof(osusbfind.szSerialNumber));
    size_t sizetSerial = std::min(a_szSerial.size(), sizeof(osusbfind.szSerialNumber) - 1);
    memcpy(osusbfind.szSerialNumber, a_szSerial.data(), sizetSerial);
    osusbfind.eosusbconnection = 1;
    p->m_posusbinfo = &p->m_osusbinfo;
}

// The holder, in the copy: a session that locks and unlocks on the
// parent's word and answers each with its result.
int LockPeerHolder(const std::string &a_szSerial)
{
    COsUsb osusb;
    if (osusb.GetImpl() == nullptr) {
        return 2;
    }
    LockAttach(&osusb, a_szSerial);
    for (std::string szWord = "lock"; !szWord.empty(); szWord = OsTestPeerHear()) {
        if (szWord == "lock") {
            OsTestPeerSay("locked " + std::to_string(osusb.Lock(0)));
        } else if (szWord == "unlock") {
            OsTestPeerSay("unlocked " + std::to_string(osusb.Unlock()));
        }
    }
    return 0;
}

// The session wait's recorder: no time passes. A hook may act at a given
// pause (the device leaving during a timed wait).
struct LockWaitRecorder {
    std::vector<int32_t> alWaits;
    size_t sizetOfflineAt = 0;
    OsUsbImplPod *pposusbimplpod = nullptr;
};
LockWaitRecorder *s_plockwaitrecorder = nullptr;

bool LockRecordWait(int32_t a_lMilliseconds, OsPlatHandle *, COsThread *)
{
    LockWaitRecorder &recorder = *s_plockwaitrecorder;
    recorder.alWaits.push_back(a_lMilliseconds);
    // A wait that would never end takes the device away.
    if ((recorder.alWaits.size() == recorder.sizetOfflineAt || recorder.alWaits.size() == kLockWaitsMax) &&
        recorder.pposusbimplpod != nullptr) {
        recorder.pposusbimplpod->m_osusbinfo.osusbfind.eosusbconnection = 0;
    }
    return true;
}

class DeviceLockTest : public OsTestStartedEnv {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(OsTestStartedEnv::SetUp());
        std::vector<std::string> vszArg;
        if (OsTestPeerArgs(kLockPeerMark, &vszArg) && vszArg.size() == 2) {
            SetCfg(OS_CFGTAG_DEVICEDIRECTORYLEGACY, vszArg[0]);
            int lExit = LockPeerHolder(vszArg[1]);
            OsTestStartedEnv::TearDown();
            fflush(nullptr);
            _exit(lExit);
        }
        SetCfg(OS_CFGTAG_ROOTCOMMONDIRECTORY, PathOf("common"));
        SetCfg(OS_CFGTAG_DEVICEDIRECTORYLEGACY, m_szFolder = PathOf("devices"));
        SetCfg(OS_CFGTAG_LOGDIRECTORY, PathOf("logs"));
        s_plockwaitrecorder = &m_waitrecorder;
        OsUsbSetWait(LockRecordWait);
    }
    void TearDown() override
    {
        OsUsbSetWait(nullptr);
        s_plockwaitrecorder = nullptr;
        OsTestStartedEnv::TearDown();
    }

    // A session on the device with the serial.
    std::unique_ptr<COsUsb> Session(const std::string &a_szSerial = "SN1")
    {
        auto posusb = std::make_unique<COsUsb>();
        EXPECT_NE(posusb->GetImpl(), nullptr);
        if (posusb->GetImpl() != nullptr) {
            LockAttach(posusb.get(), a_szSerial);
        }
        return posusb;
    }

    std::string LockFile(const std::string &a_szName = "usb1f0a00abSN1.lock") const
    {
        return m_szFolder + "/" + a_szName;
    }

    std::string m_szFolder;
    LockWaitRecorder m_waitrecorder;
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

// A thread inside the lock's spin word (the scanner exchange runs there)
// that starts a connection change, whose forced unlock would take the word
// again, is refused instead of waiting for itself.
TEST_F(DeviceLockTest, AThreadHoldingTheLockIsRefusedASecondTake)
{
    std::unique_ptr<COsUsb> posusb = Session();
    ASSERT_EQ(posusb->Lock(0), OS_STS_SUCCESS);
    OsUsbImplPod *p = posusb->GetImpl()->GetPod();
    OsSyncSpinLock(&p->m_lLockSpin);
    p->m_u64LockSpinOwner.store(OsThreadGetThreadId());
    size_t sizetFrom = OsTestLogText().size();
    EXPECT_EQ(posusb->GetImpl()->DeviceUnlock(1, 0), OS_STS_BUSY);
    EXPECT_EQ(posusb->GetImpl()->DeviceLock(0, "test", 0, 0, 0, nullptr, nullptr, 0), OS_STS_BUSY);
    std::vector<std::string> vszLines = OsTestLogLines(sizetFrom);
    EXPECT_EQ(std::count(vszLines.begin(), vszLines.end(), "E usb>>> the device lock is held by this thread already..."),
              2);
    // Saying so is the way in.
    EXPECT_EQ(posusb->GetImpl()->DeviceUnlock(1, 1), OS_STS_SUCCESS);
    p->m_u64LockSpinOwner.store(0);
    OsSyncSpinUnlock(&p->m_lLockSpin);
    EXPECT_EQ(posusb->IsDeviceLocked(), 0);
}

TEST_F(DeviceLockTest, TwoProcessesTakeTurns)
{
    OsTestPeer holder(kLockPeerMark, {m_szFolder, "SN1"});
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
    OsTestPeer holder(kLockPeerMark, {m_szFolder, "SN1"});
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
    LockAttach(posusb.get(), "SN2");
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

// The file's name is "usb", the ids in four lower-case hex digits each, the
// serial and ".lock", directly in the folder; a serial that is no safe name
// gets one (a hash keeps distinct serials apart) which every process
// derives alike. The folder and the file are shared by the group, the file
// stays empty.
TEST_F(DeviceLockTest, LockFilesNamesContentsAndModes)
{
    struct Case {
        std::string szSerial;
        const char *szName; // "" where only the shape is known
    } acase[] = {
        {"AB12", "usb1f0a00abAB12.lock"},
        {"", "usb1f0a00ab.lock"},
        {"x.y_z-9", "usb1f0a00abx.y_z-9.lock"},
        {"../../escape", ""},
        {"a/b", ""},
        {"a_b", "usb1f0a00aba_b.lock"},
        {"..", ""},
        {std::string(240, 's'), ""},
    };
    std::vector<std::string> vszName;
    std::vector<std::unique_ptr<COsUsb>> vposusb;
    for (const Case &c : acase) {
        SCOPED_TRACE(c.szSerial);
        vposusb.push_back(Session(c.szSerial));
        ASSERT_EQ(vposusb.back()->Lock(0), OS_STS_SUCCESS);
        std::filesystem::path path(vposusb.back()->GetImpl()->GetPod()->m_szLockFile);
        EXPECT_EQ(path.parent_path().string(), m_szFolder);
        std::string szName = path.filename().string();
        if (c.szName[0] != '\0') {
            EXPECT_EQ(szName, c.szName);
        }
        EXPECT_TRUE(std::regex_match(szName, std::regex("usb1f0a00ab[A-Za-z0-9._-]*\\.lock"))) << szName;
        EXPECT_LE(szName.size(), 255u);
        vszName.push_back(szName);
        struct stat statFile = {};
        ASSERT_EQ(lstat(path.c_str(), &statFile), 0);
        EXPECT_TRUE(S_ISREG(statFile.st_mode));
        EXPECT_EQ(statFile.st_mode & 07777, 0660u);
        EXPECT_EQ(statFile.st_size, 0);
    }
    std::vector<std::string> vszSorted = vszName;
    std::sort(vszSorted.begin(), vszSorted.end());
    EXPECT_EQ(std::unique(vszSorted.begin(), vszSorted.end()), vszSorted.end()) << "distinct serials, distinct files";
    size_t sizetFiles = 0;
    for (const auto &entry : std::filesystem::recursive_directory_iterator(Dir())) {
        sizetFiles += entry.path().filename().string().rfind("usb1f0a00ab", 0) == 0 ? 1 : 0;
    }
    EXPECT_EQ(sizetFiles, vszName.size()) << "no file outside the folder";
    struct stat statFolder = {};
    ASSERT_EQ(stat(m_szFolder.c_str(), &statFolder), 0);
    EXPECT_EQ(statFolder.st_mode & 07777, 0770u);
    // Another process derives the same name from the same unsafe serial.
    OsTestPeer holder(kLockPeerMark, {m_szFolder, "../../escape"});
    EXPECT_EQ(holder.Line(), "locked 4");
    vposusb[3]->Unlock();
    EXPECT_EQ(holder.Ask("lock"), "locked 0");
}

// A path that does not fit the session's field is refused, never cut.
TEST_F(DeviceLockTest, APathThatDoesNotFitIsRefused)
{
    std::string szFolder = PathOf(std::string(200, 'd') + "/" + std::string(200, 'e') + "/" + std::string(100, 'f'));
    SetCfg(OS_CFGTAG_DEVICEDIRECTORYLEGACY, szFolder);
    std::unique_ptr<COsUsb> posusb = Session(std::string(30, 'S'));
    EXPECT_EQ(posusb->Lock(0), OS_STS_FAIL);
    EXPECT_EQ(posusb->IsDeviceLocked(), 0);
    EXPECT_TRUE(OsTestLogContains("usb>>> COsUsbImpl::DeviceLock: device lock path doesn't fit..."));
    EXPECT_FALSE(OsTestExists(PathOf(std::string(200, 'd'))));
    EXPECT_STREQ(posusb->GetImpl()->GetPod()->m_szLockFile, "");
}

// While debugging, a marker beside the logs (their parent for a device's
// log folder) is there from the first lock to the last unlock: 0600, and
// never made through a link someone put at its name.
TEST_F(DeviceLockTest, TheInUseMarkerLivesWithTheLockAndFollowsNoLink)
{
    std::filesystem::create_directories(PathOf("logs/device7"));
    SetCfg(OS_CFGTAG_LOGDIRECTORY, PathOf("logs/device7"));
    std::string szMarker = PathOf("logs/usb1f0a00abSN1.lock");
    std::unique_ptr<COsUsb> posusb = Session();
    posusb->GetImpl()->GetPod()->m_blDebugUsb = 1;
    ASSERT_EQ(posusb->Lock(0), OS_STS_SUCCESS);
    struct stat statMarker = {};
    ASSERT_EQ(lstat(szMarker.c_str(), &statMarker), 0);
    EXPECT_TRUE(S_ISREG(statMarker.st_mode));
    EXPECT_EQ(statMarker.st_mode & 07777, 0600u);
    ASSERT_EQ(posusb->Lock(0), OS_STS_SUCCESS);
    ASSERT_EQ(posusb->Unlock(), OS_STS_SUCCESS);
    EXPECT_TRUE(OsTestExists(szMarker));
    ASSERT_EQ(posusb->Unlock(), OS_STS_SUCCESS);
    EXPECT_FALSE(OsTestExists(szMarker));

    OsTestWriteFile(PathOf("victim"), "keep");
    ASSERT_EQ(symlink(PathOf("victim").c_str(), szMarker.c_str()), 0);
    EXPECT_EQ(posusb->Lock(0), OS_STS_SUCCESS) << "the lock stands without its marker";
    EXPECT_EQ(posusb->GetImpl()->GetPod()->m_posfileInUse, nullptr);
    EXPECT_EQ(OsTestReadFile(PathOf("victim")), "keep");
    EXPECT_EQ(posusb->Unlock(), OS_STS_SUCCESS);
    EXPECT_TRUE(std::filesystem::is_symlink(szMarker));
}

// The lock file and the ping lock lie in folders the whole group writes,
// under names anyone can foresee: neither is opened through a link, made
// at a link's target, or taken when it is no regular file or has a second
// hard link (which would give another's file the group's mode).
TEST_F(DeviceLockTest, TheLockAndPingFilesFollowNoLinkAndTakeOnlyARegularFile)
{
    // A planted file keeps what the plant gave it: "keep", or empty and 0600.
    auto ExpectTargetUntouched = [this] {
        struct stat statTarget = {};
        if (lstat(PathOf("target").c_str(), &statTarget) != 0) {
            return;
        }
        std::string szData = OsTestReadFile(PathOf("target"));
        EXPECT_TRUE(szData == "keep" || (szData.empty() && (statTarget.st_mode & 07777) == 0600))
            << szData << " " << std::oct << (statTarget.st_mode & 07777);
    };
    char szPing[1024];
    ASSERT_TRUE(OsUsbServicePath(szPing, sizeof(szPing), "ping", "lock"));
    struct Plant {
        const char *szCase;
        void (*pfnPlant)(const std::string &a_szPath, const std::string &a_szTarget);
    };
    const std::vector<Plant> vplant{
        {"a link to a missing file",
         [](const std::string &a_szPath, const std::string &a_szTarget) {
             ASSERT_EQ(symlink(a_szTarget.c_str(), a_szPath.c_str()), 0);
         }},
        {"a link to a file of another's",
         [](const std::string &a_szPath, const std::string &a_szTarget) {
             OsTestWriteFile(a_szTarget, "keep");
             ASSERT_EQ(symlink(a_szTarget.c_str(), a_szPath.c_str()), 0);
         }},
        {"a fifo", [](const std::string &a_szPath, const std::string &) {
             ASSERT_EQ(mkfifo(a_szPath.c_str(), 0660), 0);
         }},
        {"a hard link to an empty file of another's",
         [](const std::string &a_szPath, const std::string &a_szTarget) {
             OsTestWriteFile(a_szTarget, "");
             ASSERT_EQ(chmod(a_szTarget.c_str(), 0600), 0);
             ASSERT_EQ(link(a_szTarget.c_str(), a_szPath.c_str()), 0);
         }},
    };
    for (const Plant &plant : vplant) {
        SCOPED_TRACE(plant.szCase);
        std::filesystem::remove_all(m_szFolder);
        std::filesystem::remove_all(std::filesystem::path(szPing).parent_path());
        std::filesystem::remove(PathOf("target"));
        std::filesystem::create_directories(m_szFolder);
        std::filesystem::create_directories(std::filesystem::path(szPing).parent_path());
        plant.pfnPlant(LockFile(), PathOf("target"));
        std::unique_ptr<COsUsb> posusb = Session();
        EXPECT_EQ(posusb->Lock(0), OS_STS_FAIL);
        EXPECT_EQ(posusb->IsDeviceLocked(), 0);
        ExpectTargetUntouched();

        std::filesystem::remove(PathOf("target"));
        plant.pfnPlant(szPing, PathOf("target"));
        std::unique_ptr<COsUsb> posusbPing = Session();
        EXPECT_EQ(posusbPing->GetImpl()->PingLock(), OS_STS_BUSY) << "no exchange goes on without it";
        EXPECT_NE(posusbPing->GetImpl()->GetPod()->m_posfilePing, nullptr) << "kept for the next attempt";
        posusbPing->GetImpl()->PingUnlock();

        ExpectTargetUntouched();
        const std::string szLine = "usb>>> COsUsbImpl::DeviceLock: device lock deviceLock failed to open Lock file...";
        EXPECT_TRUE(OsTestLogContains(szLine + LockFile()));
        EXPECT_TRUE(OsTestLogContains(szLine + "<" + szPing + ">"));
    }
}

// A network scanner that cannot be reached before the request goes out:
// the reference goes back, but the file's byte stays until a forced
// unlock, and the session's next lock finds it held already.
TEST_F(DeviceLockTest, AnUnreachableScannerGivesTheReferenceBackAndKeepsTheByte)
{
    int hSocket = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t socklen = sizeof(addr);
    ASSERT_EQ(bind(hSocket, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)), 0);
    ASSERT_EQ(getsockname(hSocket, reinterpret_cast<sockaddr *>(&addr), &socklen), 0);
    close(hSocket);
    std::unique_ptr<COsUsb> posusbOther = Session();
    for (int32_t eosusbwire : {OS_USBWIRE_ETHER, OS_USBWIRE_WIFI, OS_USBWIRE_STATICIP}) {
        SCOPED_TRACE(eosusbwire);
        std::unique_ptr<COsUsb> posusb = Session();
        LockAttach(posusb.get(), "SN1", eosusbwire);
        OsUsbImplPod *p = posusb->GetImpl()->GetPod();
        EXPECT_EQ(posusb->Lock(0), OS_STS_SUCCESS) << "no lock-in pipe: the file alone";
        EXPECT_EQ(posusb->Unlock(), OS_STS_SUCCESS);
        for (int32_t eosusbpipe : {OS_USBPIPE_LOCKIN, OS_USBPIPE_LOCKOUT}) {
            p->m_osusbopen.osusbopenpipe[eosusbpipe].eosusbpipe = static_cast<EOSUSBPIPE>(eosusbpipe);
        }
        p->m_alPort[0] = p->m_alPort[1] = ntohs(addr.sin_port);
        SStrCpy(p->m_osusbinfo.osusbfind.szAddress, sizeof(p->m_osusbinfo.osusbfind.szAddress), "127.0.0.1");
        p->m_osusbinfo.osusbfind.lTls = OS_SOCKETTLS_NONE;
        m_waitrecorder = {};
        uint16_t u16Vid = 5;
        EXPECT_EQ(posusb->GetImpl()->DeviceLock(0, "test", 0, 1, 0, &u16Vid, nullptr, 0), OS_STS_BUSY);
        EXPECT_EQ(m_waitrecorder.alWaits, (std::vector<int32_t>{1000, 1000, 1000})) << "lock-out refused thrice";
        EXPECT_EQ(u16Vid, 0);
        EXPECT_EQ(posusb->IsDeviceLocked(), 0);
        EXPECT_EQ(posusbOther->Lock(0), OS_STS_BUSY) << "the byte stays";
        EXPECT_EQ(posusb->GetImpl()->DeviceLock(0, "test", 0, 0, 0, nullptr, nullptr, 0), OS_STS_BUSY)
            << "the byte is held already; the scanner still cannot be reached";
        EXPECT_EQ(posusb->GetImpl()->DeviceUnlock(1, 0), OS_STS_SUCCESS);
        EXPECT_EQ(posusbOther->Lock(0), OS_STS_SUCCESS) << "the forced unlock freed it";
        EXPECT_EQ(posusbOther->Unlock(), OS_STS_SUCCESS);
    }
}

// The client and a session thread lock and unlock one session at once;
// every lock holds and the count ends at 0.
TEST_F(DeviceLockTest, ThreadsOfOneSessionShareItsCount)
{
    std::unique_ptr<COsUsb> posusb = Session();
    std::atomic<int> lFailed{0};
    auto fnTurns = [&]() {
        for (int i = 0; i < 200; ++i) {
            lFailed += posusb->Lock(0) != OS_STS_SUCCESS ? 1 : 0;
            lFailed += posusb->IsDeviceLocked() < 1 ? 1 : 0;
            lFailed += posusb->Unlock() != OS_STS_SUCCESS ? 1 : 0;
        }
    };
    std::thread thread(fnTurns);
    fnTurns();
    thread.join();
    EXPECT_EQ(lFailed.load(), 0);
    EXPECT_EQ(posusb->IsDeviceLocked(), 0);
    EXPECT_EQ(Session()->Lock(0), OS_STS_SUCCESS);
}

} // namespace
