// Pipe control between processes. This program is the requester, through
// a session; a copy of itself, re-run in a role, is the owner (opening the
// named objects directly, as a session that has the pipe open does) or a
// second requester. The owner copy can be named "stisvc", which is what a
// requester looks for before it signals a pause.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "handle.h"
#include "namedobject.h"
#include "os_coscfg.h"
#include "os_cosmem.h"
#include "os_cosmemshared.h"
#include "os_cosstring.h"
#include "os_costhread.h"
#include "os_testenv.h"
#include "os_testpeer.h"
#include "usb/session/os_cosusb.h"
#include "usb/session/os_cosusbimpl.h"
#include "usb/session/os_cosusbremote.h"
#include "usb/session/os_cosusbwait.h"

namespace {

// The argument that turns a re-run of this program into a peer; the four values after it are role,
// root, serial and pipe.
constexpr char kPeerMark[] = "--zvs-remote-peer";
// Both ids appear in object names as four lower-case hex digits, "1f0a" and "00ab".
constexpr int32_t kVid = 0x1F0A;
constexpr int32_t kPid = 0x00AB;

// Two lower-case digits per byte, high nibble first: byte 0x1F gives "1f". Peers print shared
// blocks this way so the parent can compare them byte for byte.
std::string Hex(const void *a_pv, size_t a_sizet)
{
    static const char s_achDigit[] = "0123456789abcdef";
    std::string szHex;
    for (size_t i = 0; i < a_sizet; ++i) {
        uint8_t u8 = static_cast<const uint8_t *>(a_pv)[i];
        szHex += s_achDigit[u8 >> 4];
        szHex += s_achDigit[u8 & 15];
    }
    return szHex;
}

// Built with the library's own builder, so the test, its peers and the code under test all name
// the same objects.
std::string Name(const std::string &a_szSerial, EOSUSBPIPE a_eosusbpipe, const char *a_szKind)
{
    char szName[OS_USBPIPEOBJECTNAME_SIZE];
    COsUsbImpl::BuildPipeObjectName(szName, sizeof(szName), kVid, kPid, a_szSerial.c_str(), a_eosusbpipe, a_szKind);
    return szName;
}

// ---- the peer, in the copy ----

struct PeerArgs {
    std::string szRole;
    std::string szSerial;
    EOSUSBPIPE eosusbpipe;
};

// A zero-length wait on an event succeeds only when the event is set; it is used here only on the
// two events.
bool Signalled(OsPlatHandle *a_h)
{
    return OsPlatHandleWait(a_h, 0) == OS_STS_SUCCESS;
}

// The owner's side of a pause: the answer is the event's reset; the pipe
// stays paused until the mutex can be taken (a resume, or the requester's
// end).
void OwnerPaused(OsPlatHandle *a_hPause, OsPlatHandle *a_hMutex)
{
    // The reset is what tells the requester that the owner has paused.
    OsPlatHandleResetEvent(a_hPause);
    OsTestPeerSay("paused");
    EOSSTS eossts = OS_STS_TIMEOUT;
    // Up to 400 waits of 50 ms (20 s) while the parent lives; the loop ends on the first status
    // other than a timeout. That is success after a resume, or the status of a requester that died
    // holding the mutex.
    for (int i = 0; i < 400 && eossts == OS_STS_TIMEOUT && OsTestPeerParentThere(); ++i) {
        eossts = OsPlatHandleWait(a_hMutex, 50);
    }
    // The parent reads the numeric status from this line, for example "resumed 0" after a normal
    // resume.
    OsTestPeerSay("resumed " + std::to_string(eossts));
    OsPlatHandleReleaseMutex(a_hMutex);
}

// Snapshots the whole shared block before taking the data, so the parent can check both what the
// library hands over and the raw layout the requester wrote. The event is reset last, so the
// requester sees the answer only after the data has been copied.
void OwnerAlternate(OsPlatHandle *a_hAlternate, const PeerArgs &a_peerargs)
{
    char szPath[1024];
    OsUsbAlternatePath(szPath, sizeof(szPath), kVid, kPid, a_peerargs.szSerial.c_str(), a_peerargs.eosusbpipe);
    void *pvRaw = OsMemSharedAlloc(OS_SHAREDALLOC_OPEN, szPath, 0, 0, -1, OS_SHAREDLOCK_NONE, 0, __FILE__, __LINE__);
    OsMemSettings osmemsettings = {};
    // "none" when the block cannot be opened or its view settings cannot be read.
    std::string szRaw = pvRaw != nullptr && g_posmem->OsMemGetSettings(pvRaw, &osmemsettings, 1) == OS_STS_SUCCESS
                            ? std::to_string(osmemsettings.sizetView) + " " + Hex(pvRaw, osmemsettings.sizetView)
                            : "none";
    if (pvRaw != nullptr) {
        OsMemFree(pvRaw, __FILE__, __LINE__, OS_LOGFLAG_NORMAL);
    }
    OsUsbCallback osusbcallback = {};
    uint8_t au8Out[64] = {};
    uint32_t u32Copied = 0;
    // The take goes through the library as a real owner's would; the parent later expects the
    // block's file to be gone.
    EOSSTS eossts = OsUsbAlternateTake(kVid, kPid, a_peerargs.szSerial.c_str(), a_peerargs.eosusbpipe, "bulkin",
                                       &osusbcallback, au8Out, sizeof(au8Out), &u32Copied);
    OsPlatHandleResetEvent(a_hAlternate);
    // Line format: status, vid, pid, serial, data in hex, then the view size and the raw block in
    // hex.
    OsTestPeerSay("alternate " + std::to_string(eossts) + " " + std::to_string(osusbcallback.lVid) + " " +
            std::to_string(osusbcallback.lPid) + " " + osusbcallback.szSerialNumber + " " + Hex(au8Out, u32Copied) +
            " " + szRaw);
}

// Makes the pipe's objects as an owner's open does and serves them until
// the parent goes; a mute owner never answers.
int PeerOwner(const PeerArgs &a_peerargs, bool a_blMute)
{
    // Mutex first, then the pause and alternate events, all named as the library names them; any
    // creation failure ends the peer with 2 before "ready".
    OsPlatHandle *ah[3] = {};
    const char *const aszKind[3] = {"mutex", "pause_event", "alternate_event"};
    for (int i = 0; i < 3; ++i) {
        std::string szName = Name(a_peerargs.szSerial, a_peerargs.eosusbpipe, aszKind[i]);
        if (OsPlatHandleCreateNamed(i == 0 ? OS_PLATNAMED_MUTEX : OS_PLATNAMED_EVENT, szName.c_str(), 1, 0, &ah[i],
                                    nullptr) != OS_STS_SUCCESS) {
            return 2;
        }
    }
    // The parent's first read waits for this line, so no request is made before all three objects
    // exist.
    OsTestPeerSay("ready");
    // 20000 rounds of 2 ms bound the owner at about 40 s, and it stops early once the parent is
    // gone. A mute owner never looks at its events, so requests to it time out.
    for (int i = 0; i < 20000 && OsTestPeerParentThere(); ++i) {
        if (!a_blMute && Signalled(ah[1])) {
            OwnerPaused(ah[1], ah[0]);
        }
        if (!a_blMute && Signalled(ah[2])) {
            OwnerAlternate(ah[2], a_peerargs);
        }
        usleep(2000);
    }
    for (OsPlatHandle *h : ah) {
        OsPlatHandleClose(h);
    }
    return 0;
}

// A second requester: pauses through a session of its own and keeps the
// pause until the parent goes or kills it.
int PeerRequester(const PeerArgs &a_peerargs)
{
    // The pause goes through this process's own session, and the printed status is what the parent
    // compares.
    COsUsb osusb;
    EOSSTS eossts = osusb.RemoteControl(kVid, kPid, a_peerargs.szSerial.c_str(), a_peerargs.eosusbpipe,
                                        OS_USBREMOTECONTROL_PAUSE, 0, nullptr);
    OsTestPeerSay("result " + std::to_string(eossts));
    // Holds the pause for up to 2000×10 ms (20 s) while the parent lives. A kill during this loop
    // skips RemoteControlEnd and leaves the mutex to a dead owner, which two tests rely on.
    for (int i = 0; i < 2000 && OsTestPeerParentThere(); ++i) {
        usleep(10000);
    }
    osusb.GetImpl()->RemoteControlEnd();
    return 0;
}

// The peer's arguments when this process is one: role, root, serial and
// pipe after the mark.
bool PeerArgsOf(PeerArgs *a_ppeerargs, std::string *a_pszRoot)
{
    std::vector<std::string> vszArg;
    // Fewer than four values after the mark means this process is not a peer and runs the tests
    // normally.
    if (!OsTestPeerArgs(kPeerMark, &vszArg) || vszArg.size() < 4) {
        return false;
    }
    *a_ppeerargs = {vszArg[0], vszArg[2], static_cast<EOSUSBPIPE>(atoi(vszArg[3].c_str()))};
    *a_pszRoot = vszArg[1];
    return true;
}

// ---- the parent's side ----

// The session wait's recorder: each 100 ms poll moves the test clock, and
// while an owner is to answer, the poll lasts until its answer line came.
struct WaitRecorder {
    // The milliseconds asked for by each session poll, in order.
    std::vector<int32_t> alWaits;
    // The owner whose next line the first poll of a request waits for; null when no answer is
    // expected.
    OsTestPeer *ppeerAnswering = nullptr;
    std::string szAnswer;
    int32_t lLowerLimitAt = 0; // the poll at which ForcePauseTimeout drops to 200
};
WaitRecorder *s_pwaitrecorder = nullptr;

// Besides recording each poll, the first poll of a request blocks until the owner prints its
// answer, so the code under test always finds the event already reset. When the poll count reaches
// lLowerLimitAt (3, say), the pause limit is lowered to 200 ms during that third poll.
bool RecordWait(int32_t a_lMilliseconds, OsPlatHandle *, COsThread *)
{
    WaitRecorder &recorder = *s_pwaitrecorder;
    recorder.alWaits.push_back(a_lMilliseconds);
    // An answer already captured and not yet taken by Answer is not overwritten by a later poll.
    if (recorder.ppeerAnswering != nullptr && recorder.szAnswer.empty()) {
        recorder.szAnswer = recorder.ppeerAnswering->Line();
    }
    if (static_cast<int32_t>(recorder.alWaits.size()) == recorder.lLowerLimitAt) {
        g_poscfg->Set(OS_CFGSECTION_MAIN, OS_CFGTAG_FORCEPAUSETIMEOUT, "200");
    }
    return true;
}

class RemoteControlTest : public OsTestStartedEnv {
protected:
    void SetUp() override
    {
        OsTestStartedEnv::SetUp();
        PeerArgs peerargs;
        std::string szRoot;
        // In a peer copy the role runs inside SetUp. After its own tear-down and a flush of all
        // streams, _exit ends the process without running any test body or static destructors.
        if (PeerArgsOf(&peerargs, &szRoot)) {
            SetCfg(OS_CFGTAG_ROOTCOMMONDIRECTORY, szRoot);
            int lExit = peerargs.szRole == "requester" ? PeerRequester(peerargs)
                                                       : PeerOwner(peerargs, peerargs.szRole == "mute");
            OsTestStartedEnv::TearDown();
            fflush(nullptr);
            _exit(lExit);
        }
        static std::atomic<int> s_lTest{0};
        // A serial unique per process and test keeps named objects apart across parallel runs and
        // across tests; TearDown removes by it.
        m_szSerial = "Sn-" + std::to_string(getpid()) + "-" + std::to_string(++s_lTest);
        m_szRoot = PathOf("common");
        SetCfg(OS_CFGTAG_ROOTCOMMONDIRECTORY, m_szRoot);
        s_pwaitrecorder = &m_waitrecorder;
        OsUsbSetWait(RecordWait);
    }
    void TearDown() override
    {
        OsUsbSetWait(nullptr);
        s_pwaitrecorder = nullptr;
        // Shared-memory entries whose names contain this test's serial are removed, so leftovers
        // from killed peers do not reach later tests.
        for (const auto &entry : std::filesystem::directory_iterator("/dev/shm")) {
            if (entry.path().filename().string().find(m_szSerial) != std::string::npos) {
                std::filesystem::remove(entry.path());
            }
        }
        OsTestStartedEnv::TearDown();
    }

    std::unique_ptr<OsTestPeer> Peer(const std::string &a_szRole, bool a_blAsService, EOSUSBPIPE a_eosusbpipe)
    {
        // With blAsService the peer runs under the name stisvc, which is what a requester looks up
        // before it signals a pause.
        std::string szProgram = a_blAsService ? ServiceCopy() : Self();
        return std::make_unique<OsTestPeer>(
            kPeerMark, std::vector<std::string>{a_szRole, m_szRoot, m_szSerial, std::to_string(a_eosusbpipe)},
            szProgram);
    }

    static std::string Self() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

    // This program under the still-image service's name, beside the test.
    std::string ServiceCopy()
    {
        std::string szCopy = PathOf("stisvc");
        // A hard link is tried first; only when it fails is the program copied, and an existing
        // copy is reused.
        if (!OsTestExists(szCopy) && link(Self().c_str(), szCopy.c_str()) != 0) {
            std::filesystem::copy_file(Self(), szCopy);
        }
        return szCopy;
    }

    EOSSTS Remote(COsUsb *a_posusb, EOSUSBREMOTECONTROL a_eosusbremotecontrol, EOSUSBPIPE a_eosusbpipe,
                  const std::string &a_szData = "")
    {
        // Empty data goes out as a null pointer with size 0.
        void *pvData = a_szData.empty() ? nullptr : const_cast<char *>(a_szData.data());
        return a_posusb->RemoteControl(kVid, kPid, m_szSerial.c_str(), a_eosusbpipe, a_eosusbremotecontrol,
                                       a_szData.size(), pvData);
    }

    std::string AlternatePath(EOSUSBPIPE a_eosusbpipe)
    {
        char szPath[1024] = {};
        EXPECT_TRUE(OsUsbAlternatePath(szPath, sizeof(szPath), kVid, kPid, m_szSerial.c_str(), a_eosusbpipe));
        return szPath;
    }

    // The owner's answer to the last request, whether a poll took it or it
    // is still to come; the next request's poll waits for a new one.
    std::string Answer(OsTestPeer *a_ppeer)
    {
        std::string szAnswer = m_waitrecorder.szAnswer.empty() ? a_ppeer->Line() : m_waitrecorder.szAnswer;
        m_waitrecorder.szAnswer.clear();
        return szAnswer;
    }

    // Looks the name up with no id buffer, so only whether such a process exists matters.
    bool ServiceRuns() { return OsThreadFindProcess("stisvc", 1, nullptr, 0, nullptr) == OS_STS_SUCCESS; }

    std::string m_szSerial;
    std::string m_szRoot;
    WaitRecorder m_waitrecorder;
};

TEST_F(RemoteControlTest, ObjectNamesAreLowerCaseHexAndSafe)
{
    struct Case {
        EOSUSBPIPE eosusbpipe;
        const char *szSerial;
        const char *szKind;
        const char *szName;
    } acase[] = {
        {OS_USBPIPE_BULKIN, "AB12", "mutex", "zvs_1f0a_00ab_AB12_bulkin_mutex"},
        {OS_USBPIPE_BULKOUT, "AB12", "pause_event", "zvs_1f0a_00ab_AB12_bulkout_pause_event"},
        {OS_USBPIPE_CONTROL, "AB12", "alternate_event", "zvs_1f0a_00ab_AB12_control_alternate_event"},
        {OS_USBPIPE_IMAGEFRONT, "AB12", "alternate.shm", "zvs_1f0a_00ab_AB12_imagefront_alternate.shm"},
        {OS_USBPIPE_IMAGEREAR, "AB12", "mutex", "zvs_1f0a_00ab_AB12_imagerear_mutex"},
        {OS_USBPIPE_INTERRUPT, "AB12", "mutex", "zvs_1f0a_00ab_AB12_interrupt_mutex"},
        {OS_USBPIPE_BULKINTERRUPT, "AB12", "mutex", "zvs_1f0a_00ab_AB12_bulkinterrupt_mutex"},
        {OS_USBPIPE_LOCKIN, "AB12", "mutex", "zvs_1f0a_00ab_AB12_lockin_mutex"},
        {OS_USBPIPE_LOCKOUT, "AB12", "mutex", "zvs_1f0a_00ab_AB12_lockout_mutex"},
        {OS_USBPIPE_MGRIN, "AB12", "mutex", "zvs_1f0a_00ab_AB12_mgrin_mutex"},
        {OS_USBPIPE_MGROUT, "AB12", "mutex", "zvs_1f0a_00ab_AB12_mgrout_mutex"},
        {OS_USBPIPE_BULKOUTINTERRUPT, "AB12", "mutex", "zvs_1f0a_00ab_AB12_bulkoutinterrupt_mutex"},
        {OS_USBPIPE_LAST, "AB12", "mutex", "zvs_1f0a_00ab_AB12__mutex"},
    };
    for (const Case &c : acase) {
        // The pipe number goes into the failure message; for OS_USBPIPE_LAST the pipe part of the
        // name is empty and the log line gives 13.
        EXPECT_EQ(Name(c.szSerial, c.eosusbpipe, c.szKind), c.szName) << c.eosusbpipe;
    }
    EXPECT_TRUE(OsTestLogContains("usb>>> unrecognized pipe...13"));
    // A serial from a device cannot reach outside the folder or the name.
    std::string szLong(300, 'z');
    for (const char *szSerial : {"../../x", "a/b\\c d", szLong.c_str()}) {
        std::string szName = Name(szSerial, OS_USBPIPE_BULKIN, "alternate.shm");
        // Whatever the serial, the name stays within 200 characters and holds only letters,
        // digits, dot, underscore and hyphen.
        EXPECT_LE(szName.size(), 200u) << szSerial;
        EXPECT_EQ(szName.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789._-"),
                  std::string::npos)
            << szName;
    }
    // "a/b" and "a_b" must give different names, so two serials never share one set of objects.
    EXPECT_NE(Name("a/b", OS_USBPIPE_BULKIN, "mutex"), Name("a_b", OS_USBPIPE_BULKIN, "mutex"));
    char szPath[1024];
    ASSERT_TRUE(OsUsbAlternatePath(szPath, sizeof(szPath), kVid, kPid, "../x", OS_USBPIPE_MGRIN));
    // The alternate block's path is the common folder plus the alternate.shm name, even for a
    // serial made of path steps.
    EXPECT_EQ(std::string(szPath), m_szRoot + "/" + Name("../x", OS_USBPIPE_MGRIN, "alternate.shm"));
    // The common folder exists as a directory after the call.
    EXPECT_TRUE(std::filesystem::is_directory(m_szRoot));
    // An undefined pipe gives no path.
    EXPECT_FALSE(OsUsbAlternatePath(szPath, sizeof(szPath), kVid, kPid, "x", OS_USBPIPE_UNDEFINED));
}

TEST_F(RemoteControlTest, RefusalsTakeNothing)
{
    COsUsb osusb;
    std::string szData(8, 'd');
    struct Case {
        EOSUSBPIPE eosusbpipe;
        int32_t eosusbremotecontrol;
        int32_t lVid;
        size_t sizetData;
        const void *pvData;
        EOSSTS eossts;
        const char *szLine;
    } acase[] = {
        {OS_USBPIPE_UNDEFINED, OS_USBREMOTECONTROL_PAUSE, kVid, 0, nullptr, OS_STS_FAIL,
         "usb>>> unrecognized pipe...0"},
        {OS_USBPIPE_LAST, OS_USBREMOTECONTROL_PAUSE, kVid, 0, nullptr, OS_STS_FAIL,
         "usb>>> unrecognized pipe...13"},
        {static_cast<EOSUSBPIPE>(-1), OS_USBREMOTECONTROL_RESUME, kVid, 0, nullptr, OS_STS_FAIL,
         "usb>>> unrecognized pipe...-1"},
        {OS_USBPIPE_BULKIN, 0, kVid, 0, nullptr, OS_STS_FAIL, "rc>>> Unrecognized a_eosusbremotecontrol...0"},
        {OS_USBPIPE_BULKIN, 4, kVid, 0, nullptr, OS_STS_FAIL, "rc>>> Unrecognized a_eosusbremotecontrol...4"},
        {OS_USBPIPE_BULKIN, OS_USBREMOTECONTROL_ALTERNATE, kVid, OS_USBALTERNATE_DATAMAX + 1, szData.data(),
         OS_STS_FAIL, "rc>>> alternate data refused...2147483377 (too large)"},
        {OS_USBPIPE_BULKIN, OS_USBREMOTECONTROL_ALTERNATE, kVid, 5, nullptr, OS_STS_FAIL,
         "rc>>> alternate data refused...5 (no data)"},
        {OS_USBPIPE_BULKIN, OS_USBREMOTECONTROL_PAUSE, 0, 0, nullptr, OS_STS_FAIL,
         "rc>>> We don't do Self Pause anymore..."},
        {OS_USBPIPE_BULKIN, OS_USBREMOTECONTROL_ALTERNATE, 0, 0, nullptr, OS_STS_FAIL,
         "rc>>> WaitForSingleObject failed..."},
        {OS_USBPIPE_BULKIN, OS_USBREMOTECONTROL_RESUME, 0, 0, nullptr, OS_STS_SUCCESS, nullptr},
    };
    for (const Case &c : acase) {
        EXPECT_EQ(osusb.RemoteControl(c.lVid, kPid, m_szSerial.c_str(), c.eosusbpipe,
                                      static_cast<EOSUSBREMOTECONTROL>(c.eosusbremotecontrol), c.sizetData,
                                      const_cast<void *>(c.pvData)),
                  c.eossts)
            << c.eosusbpipe << " " << c.eosusbremotecontrol;
        if (c.szLine != nullptr) {
            EXPECT_TRUE(OsTestLogContains(c.szLine)) << c.szLine;
        }
    }
    // None of the refused calls left a remote mutex held by the session.
    for (OsPlatHandle *h : osusb.GetImpl()->GetPod()->m_ahRemoteMutex) {
        EXPECT_EQ(h, nullptr);
    }
    // Nor did any create a named object under the common folder.
    EXPECT_EQ(OsTestNamesStartingWith(m_szRoot, "zvs"), std::vector<std::string>{}) << "the session's own files only";

    // The session's own device: only pipes opened with the pause flag, and
    // never while button events are monitored.
    OsUsbImplPod *pod = osusb.GetImpl()->GetPod();
    OsUsbInfo osusbinfo = {};
    osusbinfo.osusbfind.lVid = kVid;
    osusbinfo.osusbfind.lPid = kPid;
    SStrCpy(osusbinfo.osusbfind.szSerialNumber, sizeof(osusbinfo.osusbfind.szSerialNumber), m_szSerial.c_str());
    // Without the pause flag on the pipe the call succeeds.
    EXPECT_EQ(osusb.GetImpl()->RemoteControl(&osusbinfo, OS_USBPIPE_INTERRUPT, OS_USBREMOTECONTROL_PAUSE),
              OS_STS_SUCCESS);
    pod->m_osusbopen.osusbopenpipe[OS_USBPIPE_INTERRUPT].u32PipeFlags = OS_USBPIPEFLAGS_PAUSE;
    pod->m_osusbopen.blMonitorButtonEvents = 1;
    EXPECT_EQ(osusb.GetImpl()->RemoteControl(&osusbinfo, OS_USBPIPE_INTERRUPT, OS_USBREMOTECONTROL_PAUSE),
              OS_STS_SUCCESS);
    // Even with the pause flag, monitored button events mean no mutex is taken and nothing counts
    // as paused.
    EXPECT_EQ(pod->m_ahRemoteMutex[OS_USBPIPE_INTERRUPT], nullptr);
    EXPECT_EQ(pod->m_lRemotePaused, 0);
    EXPECT_EQ(osusb.GetImpl()->RemoteControl(&osusbinfo, OS_USBPIPE_LAST, OS_USBREMOTECONTROL_PAUSE), OS_STS_FAIL);
}

TEST_F(RemoteControlTest, ReaderBoundsWhatAPeerWrote)
{
    // A block holding exactly the header plus 16 data bytes: 284 bytes, since the header is 268.
    std::vector<uint8_t> au8Block(OS_USBALTERNATE_HEADER + 16, 0);
    auto *posusbalternate = reinterpret_cast<OsUsbAlternate *>(au8Block.data());
    posusbalternate->lVid = kVid;
    posusbalternate->lPid = kPid;
    // The serial field is filled completely with no terminator; the reader must still hand over
    // 255 'S' characters and end the string.
    memset(posusbalternate->szSerialNumber, 'S', sizeof(posusbalternate->szSerialNumber));
    memcpy(au8Block.data() + OS_USBALTERNATE_HEADER, "0123456789abcdef", 16);
    struct Case {
        uint32_t sizetData;
        size_t sizetMapped;
        uint32_t u32Out;
        EOSSTS eossts;
        uint32_t u32Copied;
        const char *szLine;
    } acase[] = {
        {16, au8Block.size(), 64, OS_STS_SUCCESS, 16, nullptr},
        {16, au8Block.size(), 10, OS_STS_SUCCESS, 10, "usb>>> we're losing data...sorry...16 10 pipe:bulkin"},
        {0, OS_USBALTERNATE_HEADER, 64, OS_STS_SUCCESS, 0, nullptr},
        {17, au8Block.size(), 64, OS_STS_FAIL, 99, "usb>>> alternate data runs past its block...17 284 pipe:bulkin"},
        {UINT32_MAX, au8Block.size(), 64, OS_STS_FAIL, 99, "runs past its block...4294967295"},
        {0, OS_USBALTERNATE_HEADER - 1, 64, OS_STS_FAIL, 99, "usb>>> alternate block too small...267 pipe:bulkin"},
    };
    for (const Case &c : acase) {
        posusbalternate->sizetData = c.sizetData;
        OsUsbCallback osusbcallback = {};
        char achOut[64] = {};
        uint32_t u32Copied = 99;
        EXPECT_EQ(OsUsbAlternateRead(au8Block.data(), c.sizetMapped, "bulkin", &osusbcallback, achOut, c.u32Out,
                                     &u32Copied),
                  c.eossts)
            << c.sizetData;
        EXPECT_EQ(u32Copied, c.u32Copied) << c.sizetData;
        if (c.eossts == OS_STS_SUCCESS) {
            EXPECT_EQ(std::string(achOut, u32Copied), std::string("0123456789abcdef", u32Copied));
            EXPECT_EQ(osusbcallback.lVid, kVid);
            EXPECT_EQ(std::string(osusbcallback.szSerialNumber), std::string(255, 'S'));
        }
        if (c.szLine != nullptr) {
            EXPECT_TRUE(OsTestLogContains(c.szLine)) << c.szLine;
        }
    }
    // Without a record or an output buffer only the count is told.
    posusbalternate->sizetData = 4;
    uint32_t u32Copied = 99;
    EXPECT_EQ(OsUsbAlternateRead(au8Block.data(), au8Block.size(), nullptr, nullptr, nullptr, 8, &u32Copied),
              OS_STS_SUCCESS);
    EXPECT_EQ(u32Copied, 0u);
}

// With the service running: a pause tells the owner and waits for its
// answer, a second pause and a busy pipe are refused, a resume lets the
// owner go on, and a requester killed during its pause frees the owner.
TEST_F(RemoteControlTest, PauseAndResumeWithTheServiceRunning)
{
    // The owner runs as stisvc on the interrupt pipe, so the pause will signal it and wait for its
    // answer.
    auto ppeerOwner = Peer("owner", true, OS_USBPIPE_INTERRUPT);
    ASSERT_EQ(ppeerOwner->Line(), "ready");
    ASSERT_TRUE(ServiceRuns());
    COsUsb osusb;
    // From here the first poll of each request blocks until the owner answers.
    m_waitrecorder.ppeerAnswering = ppeerOwner.get();
    EXPECT_EQ(Remote(&osusb, OS_USBREMOTECONTROL_PAUSE, OS_USBPIPE_INTERRUPT), OS_STS_SUCCESS);
    EXPECT_EQ(Answer(ppeerOwner.get()), "paused");
    // The answer arrives during the first poll, so the request makes at most one.
    EXPECT_LE(m_waitrecorder.alWaits.size(), 1u);
    EXPECT_TRUE(OsTestLogContains("rc>>> Remote Pause success..."));
    // The same session cannot pause a pipe it already paused.
    EXPECT_EQ(Remote(&osusb, OS_USBREMOTECONTROL_PAUSE, OS_USBPIPE_INTERRUPT), OS_STS_LOCKED);

    // Another process finds the pipe busy after its second of waiting.
    auto ppeerRequester = Peer("requester", false, OS_USBPIPE_INTERRUPT);
    // The second requester's printed status, reached after its own wait on the held mutex.
    EXPECT_EQ(ppeerRequester->Line(), "result 4");
    ppeerRequester->End();

    // The resume frees the mutex; the owner takes it and reports a 0 status.
    EXPECT_EQ(Remote(&osusb, OS_USBREMOTECONTROL_RESUME, OS_USBPIPE_INTERRUPT), OS_STS_SUCCESS);
    EXPECT_EQ(ppeerOwner->Line(), "resumed 0");
    // A second resume on an already resumed pipe still succeeds.
    EXPECT_EQ(Remote(&osusb, OS_USBREMOTECONTROL_RESUME, OS_USBPIPE_INTERRUPT), OS_STS_SUCCESS);

    // A requester killed while it holds the pause: the owner's wait ends.
    ppeerRequester = Peer("requester", false, OS_USBPIPE_INTERRUPT);
    // This requester gets the pause, and the owner answers it.
    EXPECT_EQ(ppeerRequester->Line(), "result 0");
    EXPECT_EQ(ppeerOwner->Line(), "paused");
    ppeerRequester->Kill();
    // Killing the holder ends the owner's wait on the mutex with OS_STS_PROCESSDIED.
    EXPECT_EQ(ppeerOwner->Line(), "resumed " + std::to_string(OS_STS_PROCESSDIED));
    osusb.GetImpl()->RemoteControlEnd();
    // 0 is PeerOwner's return once the parent ends it.
    EXPECT_EQ(ppeerOwner->End(), 0);
}

// Without the service nobody is told: the pause is the mutex alone. A
// mutex left by a requester that died is taken, and only the thread that
// paused can resume, on the pipe it paused.
TEST_F(RemoteControlTest, PauseWithoutTheServiceHoldsTheMutexOnly)
{
    if (ServiceRuns()) {
        GTEST_SKIP() << "a program named stisvc runs on this machine";
    }
    OsPlatHandle *hPause = nullptr;
    std::string szPause = Name(m_szSerial, OS_USBPIPE_BULKIN, "pause_event");
    // The test makes the pause event itself, so it can see below that nobody set it.
    ASSERT_EQ(OsPlatHandleCreateNamed(OS_PLATNAMED_EVENT, szPause.c_str(), 1, 0, &hPause, nullptr), OS_STS_SUCCESS);
    auto ppeerRequester = Peer("requester", false, OS_USBPIPE_BULKIN);
    ASSERT_EQ(ppeerRequester->Line(), "result 0");
    // Killed while holding the pause, the requester leaves its mutex to a dead owner.
    ppeerRequester->Kill();

    COsUsb osusb;
    // The abandoned mutex is taken and the pause succeeds.
    EXPECT_EQ(Remote(&osusb, OS_USBREMOTECONTROL_PAUSE, OS_USBPIPE_BULKIN), OS_STS_SUCCESS);
    EXPECT_TRUE(OsTestLogContains("rc>>> Remote Pause success (WIA service not running)..."));
    // With no service there is no signal and no poll.
    EXPECT_EQ(OsPlatHandleWait(hPause, 0), OS_STS_TIMEOUT);
    EXPECT_TRUE(m_waitrecorder.alWaits.empty());

    EOSSTS eosstsOther = OS_STS_SUCCESS;
    // Another thread of the same process cannot resume this pause.
    std::thread thread([&] { eosstsOther = Remote(&osusb, OS_USBREMOTECONTROL_RESUME, OS_USBPIPE_BULKIN); });
    thread.join();
    EXPECT_EQ(eosstsOther, OS_STS_FAIL);
    EXPECT_TRUE(OsTestLogContains("rc>>> Remote Resume failed, this thread holds no pause of pipe 1..."));
    // Nor can the pausing thread resume a pipe it did not pause.
    EXPECT_EQ(Remote(&osusb, OS_USBREMOTECONTROL_RESUME, OS_USBPIPE_BULKOUT), OS_STS_FAIL);
    EXPECT_EQ(Remote(&osusb, OS_USBREMOTECONTROL_PAUSE, OS_USBPIPE_BULKIN), OS_STS_LOCKED);
    // Only the pausing thread on the paused pipe resumes, and a pause after it would get the mutex
    // again.
    EXPECT_EQ(Remote(&osusb, OS_USBREMOTECONTROL_RESUME, OS_USBPIPE_BULKIN), OS_STS_SUCCESS);
    EXPECT_TRUE(OsTestLogContains("rc>>> Remote Resume success..."));
    osusb.GetImpl()->RemoteControlEnd();
    OsPlatHandleClose(hPause);
}

// The owner takes the data byte for byte from a block it finds at the one
// path both sides build; a block a dead requester left is replaced.
TEST_F(RemoteControlTest, AlternateDataReachesTheOwner)
{
    std::string szPath = AlternatePath(OS_USBPIPE_BULKIN);
    // A stale file at the block's path must be removed and replaced by the request, which logs it.
    OsTestWriteFile(szPath, "left by a requester that died");
    auto ppeerOwner = Peer("owner", true, OS_USBPIPE_BULKIN);
    ASSERT_EQ(ppeerOwner->Line(), "ready");
    COsUsb osusb;
    m_waitrecorder.ppeerAnswering = ppeerOwner.get();
    EXPECT_EQ(Remote(&osusb, OS_USBREMOTECONTROL_ALTERNATE, OS_USBPIPE_BULKIN, "0123456789"), OS_STS_SUCCESS);
    std::string szLine = Answer(ppeerOwner.get());
    EXPECT_TRUE(OsTestLogContains("rc>>> removed a stale shared memory block..."));

    // The raw block: vid and pid fields, the serial zero-padded to 256 bytes, the size field 10,
    // the ten data bytes and three zero bytes. That is 268 + 10 + 3 = 281 bytes, matching the view
    // size the owner prints.
    std::string szBlock = "0a1f0000ab000000" + Hex(m_szSerial.c_str(), m_szSerial.size()) +
                          std::string(2 * (256 - m_szSerial.size()), '0') + "0a000000" +
                          Hex("0123456789", 10) + "000000";
    EXPECT_EQ(szLine, "alternate 0 " + std::to_string(kVid) + " " + std::to_string(kPid) + " " + m_szSerial + " " +
                          Hex("0123456789", 10) + " 281 " + szBlock);
    // After the owner took the data, the block's file no longer exists.
    EXPECT_FALSE(OsTestExists(szPath));
    // The mutex was given back: a pause gets it at once.
    EXPECT_EQ(Remote(&osusb, OS_USBREMOTECONTROL_PAUSE, OS_USBPIPE_BULKIN), OS_STS_SUCCESS);
    EXPECT_EQ(Answer(ppeerOwner.get()), "paused");
    EXPECT_EQ(Remote(&osusb, OS_USBREMOTECONTROL_RESUME, OS_USBPIPE_BULKIN), OS_STS_SUCCESS);
    EXPECT_EQ(ppeerOwner->Line(), "resumed 0");
    osusb.GetImpl()->RemoteControlEnd();
    EXPECT_EQ(ppeerOwner->End(), 0);
}

// An owner that never answers: the alternate request gives up after 5 s
// of 100 ms polls with 5, a pause after ForcePauseTimeout, read anew at each
// poll; both leave their event reset and nothing behind.
TEST_F(RemoteControlTest, SilentOwnerEndsTheWaits)
{
    // A mute owner creates the objects but never answers; the test opens both events to inspect
    // them afterwards.
    auto ppeerOwner = Peer("mute", true, OS_USBPIPE_MGROUT);
    ASSERT_EQ(ppeerOwner->Line(), "ready");
    OsPlatHandle *hAlternate = nullptr;
    OsPlatHandle *hPause = nullptr;
    ASSERT_EQ(OsPlatHandleOpenNamed(OS_PLATNAMED_EVENT, Name(m_szSerial, OS_USBPIPE_MGROUT, "alternate_event").c_str(),
                                    &hAlternate),
              OS_STS_SUCCESS);
    ASSERT_EQ(OsPlatHandleOpenNamed(OS_PLATNAMED_EVENT, Name(m_szSerial, OS_USBPIPE_MGROUT, "pause_event").c_str(),
                                    &hPause),
              OS_STS_SUCCESS);
    COsUsb osusb;
    EXPECT_EQ(Remote(&osusb, OS_USBREMOTECONTROL_ALTERNATE, OS_USBPIPE_MGROUT, "x"), OS_STS_TIMEOUT);
    // Fifty polls of 100 ms (5 s), after which the alternate request times out.
    EXPECT_EQ(m_waitrecorder.alWaits, std::vector<int32_t>(50, 100));
    // The request reset its event and removed its block before returning.
    EXPECT_EQ(OsPlatHandleWait(hAlternate, 0), OS_STS_TIMEOUT);
    EXPECT_FALSE(OsTestExists(AlternatePath(OS_USBPIPE_MGROUT)));

    m_waitrecorder.alWaits.clear();
    // The third poll lowers ForcePauseTimeout to 200 ms; with 300 ms already waited, the pause
    // ends after three polls and still reports success.
    m_waitrecorder.lLowerLimitAt = 3;
    EXPECT_EQ(Remote(&osusb, OS_USBREMOTECONTROL_PAUSE, OS_USBPIPE_MGROUT), OS_STS_SUCCESS);
    EXPECT_EQ(m_waitrecorder.alWaits, std::vector<int32_t>(3, 100));
    EXPECT_TRUE(OsTestLogContains("rc>>> Remote Pause success (timeout)..."));
    EXPECT_EQ(OsPlatHandleWait(hPause, 0), OS_STS_TIMEOUT);
    EXPECT_EQ(Remote(&osusb, OS_USBREMOTECONTROL_RESUME, OS_USBPIPE_MGROUT), OS_STS_SUCCESS);

    // Once on the real clock.
    OsUsbSetWait(nullptr);
    SetCfg(OS_CFGTAG_FORCEPAUSETIMEOUT, "300");
    auto tStart = std::chrono::steady_clock::now();
    EXPECT_EQ(Remote(&osusb, OS_USBREMOTECONTROL_PAUSE, OS_USBPIPE_MGROUT), OS_STS_SUCCESS);
    EXPECT_GE(std::chrono::steady_clock::now() - tStart, std::chrono::milliseconds(300));
    EXPECT_EQ(OsTestLogCount("rc>>> Remote Pause success (timeout)..."), 2u);
    EXPECT_EQ(Remote(&osusb, OS_USBREMOTECONTROL_RESUME, OS_USBPIPE_MGROUT), OS_STS_SUCCESS);
    // Ends the session's remote state before the event handles are closed.
    osusb.GetImpl()->RemoteControlEnd();
    OsPlatHandleClose(hAlternate);
    OsPlatHandleClose(hPause);
}

} // namespace
