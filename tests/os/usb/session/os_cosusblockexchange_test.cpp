// The scanner's lock exchange: the reader of its answers on any text, the
// exchange over the USB lock pipes of the device-file fake, and over the
// network lock and pipe sockets against the loopback scanner. Pauses run
// on the session's recorded wait, so no test sleeps through them.
#include "usb/session/os_cosusblockexchange.h"

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "os_coscfg.h"
#include "os_cosfile.h"
#include "os_cossocket.h"
#include "os_cosstring.h"
#include "os_testenv.h"
#include "os_testscannerpeer.h"
#include "os_testusbsession.h"
#include "usb/devicelist/os_cosdevicelist.h"
#include "usb/session/os_cosusb.h"
#include "usb/session/os_cosusbconnection.h"
#include "usb/session/os_cosusbimpl.h"
#include "usb/session/os_cosusbnetsock.h"
#include "usb/session/os_cosusbnew.h"
#include "usb/session/os_cosusbwait.h"
#include "usbscan.h"

namespace {

// One expected port: the slot it should land in and the number the reader should put there.
struct LockPortValue {
    EOSUSBPORT eosusbport;
    int32_t lPort;
};

// One reader case: the answer text and every field OsUsbLockReplyRead is expected to leave in the
// reply. The waking fields default to 0, so only the case that sends waking numbers has to spell
// them out.
struct LockReplyCase {
    const char *szCase;
    std::string szAnswer;
    const char *szStatus;
    bool blIds;
    uint16_t u16Vid;
    uint16_t u16Pid;
    int32_t lLockId;
    bool blInquiry;
    std::vector<LockPortValue> vportvalue; // every other port 0
    // In milliseconds as the reader stores it. The answer gives seconds, so
    // <readtimeout>30</readtimeout> is expected as 30000.
    int32_t lReadTimeout;
    // The leading pipes of the expected socket order. They are padded with 0 to OS_USBSOCKET_PIPES
    // before the compare, so a case lists only what the answer puts in front.
    std::vector<int32_t> veosusbpipeOrder;
    int64_t s64WakingCount = 0;
    int64_t s64WakingMax = 0;
};

// Wraps port elements in a granted answer with lock id 9 inside <reportinquiry>. Every case built
// on it therefore expects status "success", lock id 9 and blInquiry true.
std::string InquiryAnswer(const std::string &a_szInside)
{
    return "<task><resourcelock><status>success</status><lockid>9</lockid><reportinquiry>" + a_szInside +
           "</reportinquiry></resourcelock></task>";
}

// Feeds each answer to the reader on a reply full of garbage and compares every field, every port
// slot and the whole order array. A field the reader forgets to set, or a value it should have
// rejected, shows as a mismatch.
TEST(UsbLockExchangeReplyTest, ReadsWhatTheAnswerSaysAndNothingElse)
{
    // Worked cases. The bulk-interrupt port (7007) fills its slot but adds no pipe to the order.
    // Interrupt 0 is left out, and the later imagerear 7999 is ignored. After <reportinquiry/> the
    // bulkin element is not read. Vid 0x104b8 keeps 0x04b8, and pid 60a1 is read as hex. Of the
    // ports, only 65535 and 07007 pass. A read time-out of 2147484 s is 2147484000 ms, past
    // 2147483647, so it clamps. Lock id 4294967295 reads back as -1. A 40-character status reads
    // as empty, and an unclosed lockid reads as 0.
    const std::vector<LockReplyCase> vreplycase{
        {"ports in the answer's order; bulk-interrupt read but not ordered",
         InquiryAnswer("<mgrout>7011</mgrout><bulkinterrupt>7007</bulkinterrupt><mgrin>7010</mgrin><bulkin>7001</bulkin>"
                 "<control>7003</control><readtimeout>30</readtimeout>"),
         "success", false, 0, 0, 9, true,
         {{OS_USBPORT_MGROUT, 7011}, {OS_USBPORT_BULKINTERRUPT, 7007}, {OS_USBPORT_MGRIN, 7010},
          {OS_USBPORT_BULKIN, 7001}, {OS_USBPORT_CONTROL, 7003}},
         30000,
         {OS_USBPIPE_MGROUT, OS_USBPIPE_MGRIN, OS_USBPIPE_BULKIN, OS_USBPIPE_CONTROL}},
        {"a zero port stays out of the order, a repeated element counts where it first stands",
         InquiryAnswer("<interrupt>0</interrupt><imagerear>7005</imagerear><imagefront>7004</imagefront>"
                 "<imagerear>7999</imagerear>"),
         "success", false, 0, 0, 9, true,
         {{OS_USBPORT_IMAGEREAR, 7005}, {OS_USBPORT_IMAGEFRONT, 7004}},
         0,
         {OS_USBPIPE_IMAGEREAR, OS_USBPIPE_IMAGEFRONT}},
        {"the empty element reports nothing",
         "<status>success</status><lockid>3</lockid><reportinquiry/><bulkin>7001</bulkin>", "success", false, 0, 0, 3,
         false, {}, 0, {}},
        {"ids only with <vid>, in their low 16 bits",
         "<status>busy</status><vid>0x104b8</vid><pid>60a1</pid>", "busy", true, 0x04b8, 0x60a1, 0, false, {}, 0, {}},
        {"a <pid> alone is no id", "<status>busy</status><pid>60a1</pid>", "busy", false, 0, 0, 0, false, {}, 0, {}},
        {"a port is digits alone, 1 to 65535",
         InquiryAnswer("<bulkin>33315abc</bulkin><bulkout>65535</bulkout><control>65536</control><mgrin>-7</mgrin>"
                       "<mgrout> 7011</mgrout><imagefront>+7004</imagefront><imagerear>000007005</imagerear>"
                       "<interrupt>0x1f</interrupt><bulkinterrupt>07007</bulkinterrupt>"),
         "success", false, 0, 0, 9, true,
         {{OS_USBPORT_BULKOUT, 65535}, {OS_USBPORT_BULKINTERRUPT, 7007}},
         0,
         {OS_USBPIPE_BULKOUT}},
        {"a read time-out whose milliseconds pass int32 is clamped",
         InquiryAnswer("<readtimeout>2147484</readtimeout>"), "success", false, 0, 0, 9, true, {}, INT32_MAX, {}},
        {"a lock id is 32 bits as sent", "<status>success</status><lockid>4294967295</lockid>", "success", false, 0, 0,
         -1, false, {}, 0, {}},
        {"waking numbers past int32 are held within it",
         "<status>waking</status><wakingcount>99999999999</wakingcount><wakingmax>-99999999999</wakingmax>", "waking",
         false, 0, 0, 0, false, {}, 0, {}, INT32_MAX, INT32_MIN},
        {"a value too long for its field reads empty",
         "<status>" + std::string(40, 's') + "</status><lockid>12</lockid>", "", false, 0, 0, 12, false, {}, 0, {}},
        {"an element never closed is missing", "<status>success</status><lockid>12", "success", false, 0, 0, 0, false,
         {}, 0, {}},
        {"no text at all", "", "", false, 0, 0, 0, false, {}, 0, {}},
    };
    for (const LockReplyCase &replycase : vreplycase) {
        SCOPED_TRACE(replycase.szCase);
        OsUsbLockReply reply;
        // Every byte becomes 0x5a, so a zero in any compared field must come from the reader. This
        // holds for the empty text as well.
        memset(&reply, 0x5a, sizeof(reply));
        OsUsbLockReplyRead(replycase.szAnswer.c_str(), &reply);
        EXPECT_STREQ(reply.szStatus, replycase.szStatus);
        EXPECT_EQ(reply.blIds, replycase.blIds);
        EXPECT_EQ(reply.u16Vid, replycase.u16Vid);
        EXPECT_EQ(reply.u16Pid, replycase.u16Pid);
        EXPECT_EQ(reply.lLockId, replycase.lLockId);
        EXPECT_EQ(reply.blInquiry, replycase.blInquiry);
        // Expected slots come from the case's list. Every slot not named stays 0.
        int32_t alPort[OS_USBPORT_COUNT] = {};
        for (const LockPortValue &portvalue : replycase.vportvalue) {
            alPort[portvalue.eosusbport] = portvalue.lPort;
        }
        // All OS_USBPORT_COUNT slots are checked, so a port stored in the wrong slot fails as well
        // as a missing one.
        for (size_t i = 0; i < OS_USBPORT_COUNT; ++i) {
            EXPECT_EQ(reply.alPort[i], alPort[i]) << "port slot " << i;
        }
        EXPECT_EQ(reply.lReadTimeout, replycase.lReadTimeout);
        // The order array is expected to be zero past the pipes the answer lists, since the padded
        // vector is compared whole.
        std::vector<int32_t> veosusbpipeOrder(replycase.veosusbpipeOrder);
        veosusbpipeOrder.resize(OS_USBSOCKET_PIPES, 0);
        EXPECT_EQ(std::vector<int32_t>(reply.aeosusbpipeOrder, reply.aeosusbpipeOrder + OS_USBSOCKET_PIPES),
                  veosusbpipeOrder);
        EXPECT_EQ(reply.s64WakingCount, replycase.s64WakingCount);
        EXPECT_EQ(reply.s64WakingMax, replycase.s64WakingMax);
    }
}

// Each port slot maps to a pipe and back to itself. Out-of-range inputs give sentinels: the
// undefined pipe gives -1, and slot OS_USBPORT_COUNT gives OS_USBPIPE_UNDEFINED.
TEST(UsbLockExchangeReplyTest, PortSlotsAndPipesMapBothWays)
{
    for (int32_t eosusbport = 0; eosusbport < static_cast<int32_t>(OS_USBPORT_COUNT); ++eosusbport) {
        EXPECT_EQ(OsUsbPipePort(OsUsbPortPipe(eosusbport)), eosusbport);
    }
    EXPECT_EQ(OsUsbPortPipe(OS_USBPORT_LOCKIN), OS_USBPIPE_LOCKIN);
    EXPECT_EQ(OsUsbPortPipe(OS_USBPORT_BULKINTERRUPT), OS_USBPIPE_BULKINTERRUPT);
    EXPECT_EQ(OsUsbPipePort(OS_USBPIPE_UNDEFINED), -1);
    EXPECT_EQ(OsUsbPortPipe(static_cast<int32_t>(OS_USBPORT_COUNT)), OS_USBPIPE_UNDEFINED);
}

// The session wait's recorder: no time passes.
std::vector<int32_t> s_alLockExchangeWaits;

// Installed through OsUsbSetWait. It keeps the asked milliseconds and returns true at once. A test
// then compares the pauses themselves, for example {1000, 1000} for three busy answers, without
// spending them.
bool LockExchangeRecordWait(int32_t a_lMilliseconds, OsPlatHandle *, COsThread *)
{
    s_alLockExchangeWaits.push_back(a_lMilliseconds);
    return true;
}

// Base fixture for both transports. It points the common and legacy device directories into the
// test's own path and swaps in the recording wait.
class UsbLockExchangeTest : public OsTestStartedEnv {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(OsTestStartedEnv::SetUp());
        SetCfg(OS_CFGTAG_ROOTCOMMONDIRECTORY, PathOf("common"));
        SetCfg(OS_CFGTAG_DEVICEDIRECTORYLEGACY, PathOf("devices"));
        // The record is a global, so it is emptied for each test.
        s_alLockExchangeWaits.clear();
        OsUsbSetWait(LockExchangeRecordWait);
    }
    void TearDown() override
    {
        // Passing nullptr takes the recorder out, so no later test runs on it.
        OsUsbSetWait(nullptr);
        OsTestStartedEnv::TearDown();
    }
};

// The USB scanner answers on its lock-in pipe file.
class UsbLockExchangeUsbTest : public UsbLockExchangeTest {
protected:
    // Each USB test starts on a fresh session whose lock pipes are open.
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(UsbLockExchangeTest::SetUp());
        ASSERT_NO_FATAL_FAILURE(Renew());
    }

    // A fresh session with its lock pipes open; a new one resets the fake,
    // so the old one goes first.
    void Renew()
    {
        m_psession.reset();
        m_psession = std::make_unique<OsTestUsbSession>();
        ASSERT_NE(m_psession->Pod(), nullptr);
        // The exchange writes its request on lock-out and reads the answer from lock-in, so both
        // must be open before any lock.
        ASSERT_TRUE(m_psession->OpenPipe(OS_USBPIPE_LOCKIN));
        ASSERT_TRUE(m_psession->OpenPipe(OS_USBPIPE_LOCKOUT));
    }
    void TearDown() override
    {
        m_psession.reset();
        UsbLockExchangeTest::TearDown();
    }

    // Queues one answer on the fake's lock-in pipe file, to be read at once. Successive calls
    // queue successive answers: busy then success gives one pause and a grant.
    static void Answer(const std::string &a_szAnswer)
    {
        std::vector<uint8_t> vu8(a_szAnswer.begin(), a_szAnswer.end());
        // The terminating zero byte is sent as part of the scripted answer.
        vu8.push_back(0);
        OsPlatUsbScanFakeScript(OsTestUsbSession::PipeFile(OS_USBPIPE_LOCKIN).c_str(), 0,
                                {OS_PLATUSBSCANFAKE_NOW, 0, 0, vu8});
    }

    // Counts the fake's transcript lines for one pipe file that contain the event text. For
    // example, each lock read appears as "read 1024".
    static size_t Count(int32_t a_eosusbpipe, const std::string &a_szEvent)
    {
        size_t sizet = 0;
        for (const std::string &sz : OsPlatUsbScanFakeTranscript(OsTestUsbSession::PipeFile(a_eosusbpipe).c_str())) {
            sizet += sz.find(a_szEvent) != std::string::npos ? 1 : 0;
        }
        return sizet;
    }

    // Another session on the same scanner, for its lock file.
    std::unique_ptr<COsUsb> Other() const
    {
        // The copy of the find data makes this session name the same scanner. Its connection is
        // set to 1.
        auto posusb = std::make_unique<COsUsb>();
        OsUsbImplPod *p = posusb->GetImpl()->GetPod();
        p->m_osusbinfo.osusbfind = m_psession->Info()->osusbfind;
        p->m_osusbinfo.osusbfind.eosusbconnection = 1;
        // The pod's info pointer is aimed at its own copy, so the session reads the identity just
        // written.
        p->m_posusbinfo = &p->m_osusbinfo;
        return posusb;
    }

    std::unique_ptr<OsTestUsbSession> m_psession;
};

// The busy answer costs one pause of 1000 ms; the success answer grants. The hex vid/pid come back
// to the caller. The inquiry's bulk-in port becomes the first socket pipe, and 30 s becomes 30000
// ms. That makes two 1024-byte reads, two lock-out writes and a lock task count of 2.
TEST_F(UsbLockExchangeUsbTest, TheLockPipesCarryTheLockAndItsReturn)
{
    Answer("<task><resourcelock><status>busy</status></resourcelock></task>");
    Answer("<task><resourcelock><status>success</status><lockid>77</lockid><vid>04f9</vid><pid>60a1</pid>"
           "<reportinquiry><bulkin>5001</bulkin><readtimeout>30</readtimeout></reportinquiry></resourcelock></task>");
    OsUsbImplPod *p = m_psession->Pod();
    uint16_t u16Vid = 0;
    uint16_t u16Pid = 0;
    ASSERT_EQ(m_psession->Impl()->DeviceLock(0, "test", 0, 0, 0, &u16Vid, &u16Pid, 0), OS_STS_SUCCESS);
    EXPECT_EQ(s_alLockExchangeWaits, std::vector<int32_t>{1000});
    EXPECT_EQ(u16Vid, 0x04f9);
    EXPECT_EQ(u16Pid, 0x60a1);
    EXPECT_EQ(p->m_blScannerLocked, 1);
    EXPECT_EQ(p->m_lLockId, 77);
    EXPECT_EQ(p->m_alPort[OS_USBPORT_BULKIN], 5001);
    EXPECT_EQ(p->m_lReadTimeout, 30000);
    EXPECT_EQ(p->m_aeosusbpipeSocket[0], OS_USBPIPE_BULKIN);
    // Once a grant has carried the ports, the inquiry request is dropped.
    EXPECT_EQ(p->m_posxmltaskLockInquiry, nullptr) << "the short request from now on";
    EXPECT_EQ(p->m_lLockTaskCount.load(), 2);
    EXPECT_EQ(Count(OS_USBPIPE_LOCKIN, "read 1024"), 2u);
    EXPECT_EQ(Count(OS_USBPIPE_LOCKOUT, " write "), 2u);
    // The first request asked for the inquiry.
    EXPECT_TRUE(OsTestLogContains("<getinquiry>true</getinquiry>"));

    // A second reference asks the scanner nothing.
    ASSERT_EQ(m_psession->Usb()->Lock(0), OS_STS_SUCCESS);
    // The inner Lock/Unlock pair only moves the reference count: the write count stays at two.
    ASSERT_EQ(m_psession->Usb()->Unlock(), OS_STS_SUCCESS);
    EXPECT_EQ(Count(OS_USBPIPE_LOCKOUT, " write "), 2u);

    // The last unlock sends <resourceunlock> with lock id 77 and reads a 512-byte answer. That is
    // the third lock task, and it clears the id and the scanner-locked flag.
    Answer("<task><resourceunlock><status>success</status></resourceunlock></task>");
    EXPECT_EQ(m_psession->Usb()->Unlock(), OS_STS_SUCCESS);
    EXPECT_EQ(Count(OS_USBPIPE_LOCKIN, "read 512"), 1u);
    EXPECT_EQ(Count(OS_USBPIPE_LOCKOUT, " write "), 3u);
    EXPECT_TRUE(OsTestLogContains("<lockid>77</lockid>"));
    EXPECT_EQ(p->m_lLockId, 0);
    EXPECT_EQ(p->m_blScannerLocked, 0);
    EXPECT_EQ(p->m_lLockTaskCount.load(), 3);
    EXPECT_EQ(m_psession->Usb()->IsDeviceLocked(), 0);
}

// Every refusal after the request went out gives everything back: the
// reference, the file's byte, the scanner's lock.
TEST_F(UsbLockExchangeUsbTest, RefusalsUnlockTheSessionWholly)
{
    // A case gives the answer, the status the caller should get and the pauses expected on the
    // way.
    struct Case {
        const char *szCase;
        std::string szAnswer;
        EOSSTS eossts;
        std::vector<int32_t> alWaits;
    };
    // Busy gives BUSY after two pauses. Notowner gives NOTSUPPORTED at once, and so does a scanner
    // of another pid (0001 against the session's model), which gives DISCONNECTED. An unknown
    // status gives BUSY, and waking count 5 past its max of 2 gives BUSY, all without a pause.
    const std::vector<Case> vcase{
        {"busy thrice", "<status>busy</status>", OS_STS_BUSY, {1000, 1000}},
        {"notowner", "<status>notowner</status>", OS_STS_NOTSUPPORTED, {}},
        {"another model", "<status>success</status><vid>04f9</vid><pid>0001</pid>", OS_STS_DISCONNECTED, {}},
        {"an unknown status", "<status>maybe</status>", OS_STS_BUSY, {}},
        {"woken too long", "<status>waking</status><wakingcount>5</wakingcount><wakingmax>2</wakingmax>",
         OS_STS_BUSY, {}},
    };
    for (const Case &c : vcase) {
        SCOPED_TRACE(c.szCase);
        // A new session resets the fake, so no answer or lock state carries over from the previous
        // case.
        ASSERT_NO_FATAL_FAILURE(Renew());
        Answer(c.szAnswer);
        // Cleared after Renew so that only this lock's pauses are compared.
        s_alLockExchangeWaits.clear();
        EXPECT_EQ(m_psession->Usb()->Lock(0), c.eossts);
        EXPECT_EQ(s_alLockExchangeWaits, c.alWaits);
        EXPECT_EQ(m_psession->Usb()->IsDeviceLocked(), 0);
        EXPECT_EQ(m_psession->Pod()->m_blScannerLocked, 0);
        // A second session on the same scanner can take the lock only if the refusal gave the lock
        // file's byte back.
        std::unique_ptr<COsUsb> posusbOther = Other();
        EXPECT_EQ(posusbOther->Lock(0), OS_STS_SUCCESS) << "the file's byte went back";
        EXPECT_EQ(posusbOther->Unlock(), OS_STS_SUCCESS);
    }
}

using Pipe = OsTestScannerPipe;

// The loopback scanner's lock pipes as a network session's, on short
// configured waits.
class UsbLockExchangeNetTest : public UsbLockExchangeTest {
protected:
    // Every connect and echo time-out and the bulk-in read are set to 2000 ms. The lock-in read is
    // set to 2500 ms, which later shows up as the control pipe's time-out. The session is built
    // only after these settings.
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(UsbLockExchangeTest::SetUp());
        ASSERT_TRUE(m_peer.IsReady());
        for (int32_t lTag : {OS_CFGTAG_FORCENETTIMEOUTLOCKOUTCONNECT, OS_CFGTAG_FORCENETTIMEOUTLOCKINCONNECT,
                             OS_CFGTAG_FORCENETTIMEOUTBULKINCONNECT, OS_CFGTAG_FORCENETTIMEOUTBULKOUTCONNECT,
                             OS_CFGTAG_FORCENETTIMEOUTMGRINCONNECT, OS_CFGTAG_FORCENETTIMEOUTMGROUTCONNECT,
                             OS_CFGTAG_FORCENETTIMEOUTLOCKOUTCONNECTECHO, OS_CFGTAG_FORCENETTIMEOUTLOCKINCONNECTECHO,
                             OS_CFGTAG_FORCENETTIMEOUTBULKINCONNECTECHO, OS_CFGTAG_FORCENETTIMEOUTBULKOUTCONNECTECHO,
                             OS_CFGTAG_FORCENETTIMEOUTMGRINCONNECTECHO, OS_CFGTAG_FORCENETTIMEOUTMGROUTCONNECTECHO,
                             OS_CFGTAG_FORCENETTIMEOUTBULKINREAD}) {
            SetCfg(lTag, "2000");
        }
        SetCfg(OS_CFGTAG_FORCENETTIMEOUTLOCKINREAD, "2500");
        SetCfg(OS_CFGTAG_FORCENETCLOSEDELAY, "500");
        SetCfg(OS_CFGTAG_FORCENETPINGLOCKTIMEOUT, "5");
        m_posusb = Session();
        m_pod = m_posusb->GetImpl()->GetPod();
    }
    void TearDown() override
    {
        m_posusb.reset();
        UsbLockExchangeTest::TearDown();
    }

    // A session on the scanner: its lock ports preset as an open does, a
    // pipe entry for every pipe.
    std::unique_ptr<COsUsb> Session()
    {
        // Hand-built network session on loopback without TLS. It is marked open at net version 1,
        // and each pipe entry names its own pipe. Only the lock ports are set: the data pipes'
        // ports come from the granted answer.
        auto posusb = std::make_unique<COsUsb>();
        OsUsbImplPod *p = posusb->GetImpl()->GetPod();
        OsUsbFind &osusbfind = p->m_osusbinfo.osusbfind;
        osusbfind.eosusbwire = OS_USBWIRE_ETHER;
        osusbfind.lVid = 0x04f9;
        osusbfind.lPid = 0x60a1;
        // The serial carries the process id, so sessions of test processes running at once name
        // different scanners.
        SStrPrintf(osusbfind.szSerialNumber, sizeof(osusbfind.szSerialNumber), "NET%d", static_cast<int>(getpid()));
        osusbfind.eosusbconnection = OS_USBCONNECTION_ADDED;
        SStrCpy(osusbfind.szAddress, sizeof(osusbfind.szAddress), "127.0.0.1");
        osusbfind.lTls = OS_SOCKETTLS_NONE;
        p->m_posusbinfo = &p->m_osusbinfo;
        p->m_lIsOpen = 1;
        p->m_u16NetVersion = 1;
        // Covers the pipes from OS_USBPIPE_BULKIN up to, but not including, OS_USBPIPE_LAST.
        for (int32_t eosusbpipe = OS_USBPIPE_BULKIN; eosusbpipe < OS_USBPIPE_LAST; ++eosusbpipe) {
            p->m_osusbopen.osusbopenpipe[eosusbpipe].eosusbpipe = static_cast<EOSUSBPIPE>(eosusbpipe);
        }
        p->m_alPort[OS_USBPORT_LOCKIN] = m_peer.Port(Pipe::LockIn);
        p->m_alPort[OS_USBPORT_LOCKOUT] = m_peer.Port(Pipe::LockOut);
        return posusb;
    }

    // Whether another session could take the lock file now; it asks no
    // scanner.
    bool FileFree()
    {
        std::unique_ptr<COsUsb> posusb = Session();
        // With its lock-in entry undefined, this session's DeviceLock takes only the lock file.
        // The result says whether that file's byte is free, and the Unlock after it gives the byte
        // back either way.
        posusb->GetImpl()->GetPod()->m_osusbopen.osusbopenpipe[OS_USBPIPE_LOCKIN].eosusbpipe = OS_USBPIPE_UNDEFINED;
        EOSSTS eossts = posusb->GetImpl()->DeviceLock(0, "test", 0, 0, 0, nullptr, nullptr, 0);
        posusb->Unlock();
        return eossts == OS_STS_SUCCESS;
    }

    bool NoSocket() const
    {
        for (int32_t eosusbpipe = OS_USBPIPE_BULKIN; eosusbpipe < OS_USBPIPE_LAST; ++eosusbpipe) {
            // A socket on any pipe makes the answer false.
            if (COsUsbNetSocket(m_pod, eosusbpipe)) {
                return false;
            }
        }
        return true;
    }

    std::vector<int32_t> Order() const
    {
        // The pod's socket order, whole, for comparing against expected vectors padded with 0.
        return std::vector<int32_t>(m_pod->m_aeosusbpipeSocket, m_pod->m_aeosusbpipeSocket + OS_USBSOCKET_PIPES);
    }

    OsTestScannerPeer m_peer;
    std::unique_ptr<COsUsb> m_posusb;
    OsUsbImplPod *m_pod = nullptr;
};

// A scripted lock answer with the given status, sent a_lTimes times.
OsTestLockReply LockReply(const char *a_szStatus, int a_lTimes = 1)
{
    OsTestLockReply reply;
    reply.szStatus = a_szStatus;
    reply.lTimes = a_lTimes;
    return reply;
}

// A waking answer carrying its count and max. The exchange compares them when it decides to wait
// again or give up.
OsTestLockReply LockWaking(int a_lCount, int a_lMax, int a_lTimes = 1)
{
    OsTestLockReply reply = LockReply("waking", a_lTimes);
    reply.lWakingCount = a_lCount;
    reply.lWakingMax = a_lMax;
    return reply;
}

// A scripted answer of a special kind, such as a dropped connection or silence, repeated a_lTimes
// times.
OsTestLockReply LockKind(OsTestLockReply::Kind a_kind, int a_lTimes = 1)
{
    OsTestLockReply reply;
    reply.kind = a_kind;
    reply.lTimes = a_lTimes;
    return reply;
}

// The answer's order, one input sharing its output's port, and the read
// time-out raising the data inputs; the unlock returns the id and closes
// every connection.
TEST_F(UsbLockExchangeNetTest, TheGrantedLockConnectsThePipesInTheAnswersOrder)
{
    // The answer lists seven pipes. Manager-in shares manager-out's port, and the read time-out is
    // 30 s.
    OsTestLockReply reply = LockReply("success");
    reply.u32LockId = 41;
    reply.vpipePorts = {Pipe::MgrOut,  Pipe::Control,   Pipe::MgrIn,        Pipe::BulkIn,
                        Pipe::BulkOut, Pipe::Interrupt, Pipe::BulkInterrupt};
    reply.vpairSharedPort = {{Pipe::MgrIn, Pipe::MgrOut}};
    reply.lReadTimeoutS = 30;
    m_peer.ScriptLock(reply);
    // The log's length before the lock marks where this exchange's lines start.
    size_t sizetLog = OsTestLogText().size();

    ASSERT_EQ(m_posusb->Lock(0), OS_STS_SUCCESS);
    // A grant on the first answer costs no pause.
    EXPECT_TRUE(s_alLockExchangeWaits.empty());
    EXPECT_EQ(m_pod->m_lLockId, 41);
    EXPECT_EQ(m_pod->m_blScannerLocked, 1);
    // Bulk-interrupt holds no place in the order, as in the reader test. The six pipes that do
    // keep the answer's sequence, and the remaining slots are 0.
    EXPECT_EQ(Order(), (std::vector<int32_t>{OS_USBPIPE_MGROUT, OS_USBPIPE_CONTROL, OS_USBPIPE_MGRIN, OS_USBPIPE_BULKIN,
                                             OS_USBPIPE_BULKOUT, OS_USBPIPE_INTERRUPT, 0, 0, 0, 0, 0, 0, 0}));
    for (Pipe pipe : {Pipe::LockOut, Pipe::LockIn, Pipe::Control, Pipe::BulkIn, Pipe::BulkOut, Pipe::BulkInterrupt}) {
        EXPECT_EQ(m_peer.Connections(pipe), 1) << OsTestScannerPipeName(pipe);
    }
    // Manager-out's port takes two connections, one for each direction. Manager-in's own port is
    // never used, and the interrupt pipe gets no socket because the bulk-interrupt port is used
    // instead.
    EXPECT_EQ(m_peer.Connections(Pipe::MgrOut), 2) << "manager-in shares its port";
    EXPECT_EQ(m_peer.Connections(Pipe::Interrupt), 0) << "the bulk-interrupt port wins";
    EXPECT_EQ(m_peer.Connections(Pipe::MgrIn), 0);
    EXPECT_EQ(m_peer.Connections(Pipe::ImageFront), 0);
    std::string szLog = OsTestLogText().substr(sizetLog);
    EXPECT_NE(szLog.find("usb>>> COsUsbImpl::DeviceLock: Interrupt: port  -> " +
                         std::to_string(m_peer.Port(Pipe::Interrupt))),
              std::string::npos);
    EXPECT_NE(szLog.find("usb>>> COsUsbImpl::DeviceLock: BulkInterrupt: port  -> " +
                         std::to_string(m_peer.Port(Pipe::BulkInterrupt))),
              std::string::npos);
    size_t sizetMgrOut = szLog.find("sock>>> <UsbPipeMgrOut>");
    // The shared socket is logged under its own tag, distinct from manager-out's.
    size_t sizetMgrIn = szLog.find("sock>>> <UsbPipeMgrInOut>");
    EXPECT_NE(sizetMgrOut, std::string::npos);
    EXPECT_NE(sizetMgrIn, std::string::npos);
    EXPECT_LT(sizetMgrOut, sizetMgrIn) << "manager-out first, as the answer lists it";
    EXPECT_NE(szLog.find("sock>>> <UsbPipeBulkIn>"), std::string::npos);
    EXPECT_NE(szLog.find("sock>>> <UsbPipeLockIn>"), std::string::npos);
    EXPECT_STREQ(m_pod->m_osusbopen.osusbopenpipe[OS_USBPIPE_BULKIN].szSocketPort,
                 std::to_string(m_peer.Port(Pipe::BulkIn)).c_str());
    // Bulk-in and interrupt take the scanner's 30000 ms. Manager-in keeps 120000, control takes
    // the lock-in read's 2500, and bulk-out stays 0.
    EXPECT_EQ(m_pod->m_alTimeout[OS_USBPIPE_BULKIN].load(), 30000);
    EXPECT_EQ(m_pod->m_alTimeout[OS_USBPIPE_INTERRUPT].load(), 30000);
    EXPECT_EQ(m_pod->m_alTimeout[OS_USBPIPE_MGRIN].load(), 120000);
    EXPECT_EQ(m_pod->m_alTimeout[OS_USBPIPE_CONTROL].load(), 2500) << "the lock-in read's";
    EXPECT_EQ(m_pod->m_alTimeout[OS_USBPIPE_BULKOUT].load(), 0);

    // The unlock is the second message on lock-out, carrying the id 41. Every socket is then
    // closed, and the peer sees end-of-stream on each connected pipe.
    EXPECT_EQ(m_posusb->Unlock(), OS_STS_SUCCESS);
    EXPECT_EQ(m_pod->m_lLockId, 0);
    EXPECT_TRUE(NoSocket());
    std::vector<std::string> vszLockOut = m_peer.Received(Pipe::LockOut);
    ASSERT_EQ(vszLockOut.size(), 2u);
    EXPECT_NE(vszLockOut[1].find("<resourceunlock>"), std::string::npos);
    EXPECT_NE(vszLockOut[1].find("<lockid>41</lockid>"), std::string::npos);
    for (Pipe pipe : {Pipe::LockOut, Pipe::LockIn, Pipe::BulkIn, Pipe::BulkInterrupt}) {
        EXPECT_TRUE(m_peer.AwaitLine(std::string(OsTestScannerPipeName(pipe)) + " close end-of-stream"));
    }
    EXPECT_TRUE(m_peer.Violations().empty());
}

// The scanner's read time-out raises the input pipes' up to the longest
// read the configuration gives a pipe, and no further.
TEST_F(UsbLockExchangeNetTest, TheScannersReadTimeoutStaysWithinTheConfiguredBound)
{
    struct Case {
        int lReadTimeoutS;
        int32_t lReadTimeout;
    };
    // With manager-in's read at 90000 ms, the bound here is 90000. Case by case: 30 s gives 30000,
    // 90 s gives 90000, 91 s would be 91000 and is held at 90000, and 2147484 s clamps before it
    // is held.
    SetCfg(OS_CFGTAG_FORCENETTIMEOUTMGRINREAD, "90000");
    for (const Case &c : std::vector<Case>{{30, 30000}, {90, 90000}, {91, 90000}, {2147484, 90000}}) {
        SCOPED_TRACE(c.lReadTimeoutS);
        // A peer per case, so scripted answers and connection counts start fresh.
        OsTestScannerPeer peer;
        ASSERT_TRUE(peer.IsReady());
        OsTestLockReply reply = LockReply("success");
        reply.vpipePorts = {Pipe::BulkIn};
        reply.lReadTimeoutS = c.lReadTimeoutS;
        peer.ScriptLock(reply);
        std::unique_ptr<COsUsb> posusb = Session();
        OsUsbImplPod *p = posusb->GetImpl()->GetPod();
        // The lock ports are retargeted from the fixture's peer to this case's one.
        p->m_alPort[OS_USBPORT_LOCKIN] = peer.Port(Pipe::LockIn);
        p->m_alPort[OS_USBPORT_LOCKOUT] = peer.Port(Pipe::LockOut);
        ASSERT_EQ(posusb->Lock(0), OS_STS_SUCCESS);
        EXPECT_EQ(p->m_lReadTimeout, c.lReadTimeout);
        EXPECT_EQ(p->m_alTimeout[OS_USBPIPE_BULKIN].load(), c.lReadTimeout);
        EXPECT_EQ(posusb->Unlock(), OS_STS_SUCCESS);
    }
}

// An answer that comes a byte at a time holds each attempt for the lock-in
// read time-out as a whole, and holds no ping lock meanwhile: another
// scanner of this computer is locked beside it.
TEST_F(UsbLockExchangeNetTest, ATrickledAnswerEndsAtTheReadTimeOutAndLeavesThePingLockFree)
{
    // Each attempt's answer trickles in 150 ms steps and cannot finish within a 600 ms read. Three
    // attempts are scripted, so the lock ends BUSY.
    SetCfg(OS_CFGTAG_FORCENETTIMEOUTLOCKINREAD, "600");
    OsTestLockReply reply = LockReply("success", 3);
    reply.lTrickleMs = 150;
    m_peer.ScriptLock(reply);
    EOSSTS eossts = OS_STS_FAIL;
    int64_t s64Taken = 0;
    std::thread thread([&] {
        auto tStart = std::chrono::steady_clock::now();
        eossts = m_posusb->Lock(0);
        s64Taken = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - tStart)
                       .count();
    });
    // Waits until the peer has started trickling, so the second lock surely falls inside the first
    // one's read.
    bool blTrickling = m_peer.AwaitLine("trickle=150");

    OsTestScannerPeer peerOther;
    ASSERT_TRUE(peerOther.IsReady());
    std::unique_ptr<COsUsb> posusbOther = Session();
    OsUsbImplPod *p = posusbOther->GetImpl()->GetPod();
    // A different serial makes this a different scanner of the same computer, with its own peer.
    SStrCpy(p->m_osusbinfo.osusbfind.szSerialNumber, sizeof(p->m_osusbinfo.osusbfind.szSerialNumber), "OTHER");
    p->m_alPort[OS_USBPORT_LOCKIN] = peerOther.Port(Pipe::LockIn);
    p->m_alPort[OS_USBPORT_LOCKOUT] = peerOther.Port(Pipe::LockOut);
    // This lock can only succeed while the trickled read is still running if no ping lock is held
    // during that read.
    EOSSTS eosstsOther = posusbOther->Lock(0);
    thread.join();
    // Asserted only after the join: an ASSERT returning earlier would leave a joinable std::thread
    // to be destroyed, which terminates the program.
    ASSERT_TRUE(blTrickling);
    EXPECT_EQ(eosstsOther, OS_STS_SUCCESS);
    EXPECT_EQ(eossts, OS_STS_BUSY);
    EXPECT_EQ(m_peer.Connections(Pipe::LockIn), 3);
    // Three reads of 600 ms each make 1800 ms, and 1500 ms more is slack for the connects. A read
    // whose limit restarted on each byte would run well past this.
    EXPECT_LT(s64Taken, 3 * 600 + 1500) << "three attempts of one read time-out each";
    EXPECT_EQ(m_posusb->IsDeviceLocked(), 0);
}

// The exchange's pause between attempts, held until the test opens it.
struct LockExchangePause {
    // Guards blOpen and the record of waits while the exchange thread and the test both touch
    // them.
    std::mutex mutex;
    std::condition_variable cv;
    bool blOpen = false;
};
// The wait hook is a plain function with no context, so it reaches the pause through this global.
// It is valid only while the test's local pause lives.
LockExchangePause *s_plockexchangepause = nullptr;

// Records the pause, then blocks until the test opens the gate or 30 s pass. The predicate's
// result is returned, so a timed-out gate reports false.
bool LockExchangeGatedWait(int32_t a_lMilliseconds, OsPlatHandle *, COsThread *)
{
    std::unique_lock<std::mutex> lock(s_plockexchangepause->mutex);
    s_alLockExchangeWaits.push_back(a_lMilliseconds);
    return s_plockexchangepause->cv.wait_for(lock, std::chrono::seconds(30),
                                             [] { return s_plockexchangepause->blOpen; });
}

// The two words of a session are taken connection word first. A
// connection change holds its word and takes the sockets while an
// exchange, under the lock word, reads its answer: the exchange must let
// the lock word go without waiting for the connection word, and report
// the loss afterwards. Forced: the first answer stops inside its payload
// and goes no further, so the change lands there on any machine, and the
// exchange's pause before its next attempt lasts until the change has
// taken every socket, which would otherwise take the new ones too; the
// read time-out only catches a hang.
// That schedule answers 16: the cut read is a lost connection (7), not a
// busy scanner, since no note of the request sent is left; the exchange
// takes that for a scanner off line, pauses and asks again on new lock
// sockets, and the second answer, "notowner", ends it with 16.
TEST_F(UsbLockExchangeNetTest, ALossInsideTheExchangeIsReportedAfterTheLockWordIsLetGo)
{
    LockExchangePause lockexchangepause;
    s_plockexchangepause = &lockexchangepause;
    OsUsbSetWait(LockExchangeGatedWait);
    SetCfg(OS_CFGTAG_FORCENETTIMEOUTLOCKINREAD, "60000");
    OsTestLockReply reply = LockReply("success");
    reply.u32LockId = 4242;
    // The peer sends the header and ten payload bytes of the first answer, then stops.
    reply.lHoldAfter = static_cast<int>(kOsTestScannerHeaderSize) + 10;
    m_peer.ScriptLock(reply);
    m_peer.ScriptLock(LockReply("notowner"));
    EOSSTS eossts = OS_STS_FAIL;
    std::thread thread([&] { eossts = m_posusb->Lock(0); });
    // The header's lock id is in: the exchange reads the payload.
    bool blInPayload = OsTestUsbEventually([&] { return m_pod->m_lLockId.load() == 4242; }, 5000);
    bool blLetGo = false;
    {
        // Holds the connection word until the end of this block, so everything inside runs with it
        // taken.
        OsUsbConnectionHold osusbconnectionhold(m_pod);
        // A write on another pipe has cleared the note of the request sent,
        // as every write does: the failed read is then a lost connection.
        m_pod->m_blLockSent.store(0);
        // Takes every socket, the lock-in socket in the middle of its read among them.
        m_posusb->GetImpl()->FreeSockets();
        {
            std::lock_guard<std::mutex> lock(lockexchangepause.mutex);
            // Set under the mutex so the waiting predicate cannot miss it.
            lockexchangepause.blOpen = true;
        }
        lockexchangepause.cv.notify_all();
        // The lock word's owner falling to 0 while this block still holds the connection word
        // shows the exchange did not wait for that word. If it had, this poll would time out.
        blLetGo = OsTestUsbEventually([&] { return m_pod->m_u64LockSpinOwner.load() == 0; }, 5000);
        if (blLetGo) {
            EXPECT_EQ(m_posusb->GetImpl()->DeviceUnlock(1, 0), OS_STS_SUCCESS);
        }
    }
    thread.join();
    // The gated wait needs the local pause, which ends with the test. It is replaced once the
    // exchange thread has joined and can call it no more.
    OsUsbSetWait(LockExchangeRecordWait);
    ASSERT_TRUE(blInPayload);
    EXPECT_TRUE(blLetGo) << "the exchange waited for the connection word under the lock word";
    EXPECT_EQ(eossts, OS_STS_NOTSUPPORTED);
    EXPECT_EQ(s_alLockExchangeWaits, std::vector<int32_t>{1000}) << "one pause, for a scanner off line";
    // One lock-in connection is the one cut mid-answer, and the other is the renewed attempt that
    // got "notowner".
    EXPECT_EQ(m_peer.Connections(Pipe::LockIn), 2);
    EXPECT_TRUE(m_peer.AwaitLine("lockin close end-of-stream while held"));
    EXPECT_TRUE(OsTestLogContains("usb>>> the connection lost inside the device lock is reported now..."));
    EXPECT_EQ(m_posusb->IsDeviceLocked(), 0);
}

// Ids, answers that come late or never, busy and waking scanners: what
// each attempt costs in pauses and what the caller is told. A refusal
// leaves nothing held.
TEST_F(UsbLockExchangeNetTest, EachAnswerEndsTheExchangeAsItShould)
{
    // A case's pauses are each expected to last 1000 ms, and attempts are counted as lock-in
    // connections.
    struct Case {
        const char *szCase;
        std::vector<OsTestLockReply> vreply;
        EOSSTS eossts;
        size_t sizetPauses;
        int lAttempts;
        // Only silence waits the read out; elsewhere a slow machine must
        // not turn an answer into silence.
        const char *szReadTimeout = "2500";
    };
    OsTestLockReply replyOther = LockReply("success");
    replyOther.u16Vid = 0x04f9;
    replyOther.u16Pid = 0x0001;
    // Two busy answers, then a grant on the third attempt, cost two pauses. Waking 4 of 2 costs
    // one pause, then a grant. Endless waking stops after 61 attempts and 60 pauses. A drop costs
    // one pause, and three drops give BUSY. A 1024-byte answer without its end still grants at
    // once.
    const std::vector<Case> vcase{
        {"busy thrice", {LockReply("busy", 3)}, OS_STS_BUSY, 2, 3},
        {"busy twice, then granted", {LockReply("busy", 2)}, OS_STS_SUCCESS, 2, 3},
        {"notowner", {LockReply("notowner")}, OS_STS_NOTSUPPORTED, 0, 1},
        {"another model", {replyOther}, OS_STS_DISCONNECTED, 0, 1},
        {"an unknown status", {LockReply("maybe")}, OS_STS_BUSY, 0, 1},
        {"waking past its end", {LockWaking(5, 2)}, OS_STS_BUSY, 0, 1},
        {"waking, then granted", {LockWaking(4, 2)}, OS_STS_SUCCESS, 1, 2},
        {"waking for ever stops at the cap", {LockWaking(0, INT32_MAX, 100)}, OS_STS_BUSY, 60, 61},
        {"dropped once, then granted", {LockKind(OsTestLockReply::Kind::Drop)}, OS_STS_SUCCESS, 1, 2},
        {"dropped thrice", {LockKind(OsTestLockReply::Kind::Drop, 3)}, OS_STS_BUSY, 2, 3},
        {"silent", {LockKind(OsTestLockReply::Kind::Silence, 3)}, OS_STS_BUSY, 2, 3, "300"},
        {"a full answer without its end", {LockKind(OsTestLockReply::Kind::Full1024)}, OS_STS_SUCCESS, 0, 1},
    };
    for (const Case &c : vcase) {
        SCOPED_TRACE(c.szCase);
        SetCfg(OS_CFGTAG_FORCENETTIMEOUTLOCKINREAD, c.szReadTimeout);
        OsTestScannerPeer peer;
        ASSERT_TRUE(peer.IsReady());
        for (const OsTestLockReply &reply : c.vreply) {
            peer.ScriptLock(reply);
        }
        std::unique_ptr<COsUsb> posusb = Session();
        OsUsbImplPod *p = posusb->GetImpl()->GetPod();
        p->m_alPort[OS_USBPORT_LOCKIN] = peer.Port(Pipe::LockIn);
        p->m_alPort[OS_USBPORT_LOCKOUT] = peer.Port(Pipe::LockOut);
        s_alLockExchangeWaits.clear();
        // Preset to 1, so the check shows whether DeviceLock wrote them. They are expected to
        // equal the first scripted reply's ids.
        uint16_t u16Vid = 1;
        uint16_t u16Pid = 1;
        EXPECT_EQ(posusb->GetImpl()->DeviceLock(0, "test", 0, 1, 0, &u16Vid, &u16Pid, 0), c.eossts);
        EXPECT_EQ(s_alLockExchangeWaits, std::vector<int32_t>(c.sizetPauses, 1000));
        EXPECT_EQ(peer.Connections(Pipe::LockIn), c.lAttempts);
        EXPECT_EQ(u16Vid, c.vreply[0].u16Vid);
        EXPECT_EQ(u16Pid, c.vreply[0].u16Pid);
        EXPECT_EQ(posusb->IsDeviceLocked(), c.eossts == OS_STS_SUCCESS ? 1 : 0);
        EXPECT_EQ(p->m_blScannerLocked, c.eossts == OS_STS_SUCCESS ? 1 : 0);
        if (c.eossts == OS_STS_SUCCESS) {
            EXPECT_EQ(p->m_lLockId, 1);
            EXPECT_EQ(posusb->Unlock(), OS_STS_SUCCESS);
        }
        // Whether granted and then unlocked or refused, the session leaves the lock file free.
        EXPECT_TRUE(FileFree());
        EXPECT_TRUE(peer.Violations().empty());
    }
}

// Without "<reportinquiry>" the lock is granted and nothing else changes:
// no pipe socket, the ports and order of before, the long request kept.
TEST_F(UsbLockExchangeNetTest, AGrantWithoutPortsChangesNothingElse)
{
    OsTestLockReply reply = LockReply("success");
    reply.blInquiry = false;
    reply.u32LockId = 8;
    m_peer.ScriptLock(reply);
    // Marker values for the bulk-in port and the read time-out. They must survive a grant that
    // carries no inquiry.
    m_pod->m_alPort[OS_USBPORT_BULKIN] = 1;
    m_pod->m_lReadTimeout = 5;
    ASSERT_EQ(m_posusb->Lock(0), OS_STS_SUCCESS);
    EXPECT_EQ(m_pod->m_lLockId, 8);
    EXPECT_EQ(m_pod->m_alPort[OS_USBPORT_BULKIN], 1);
    EXPECT_EQ(m_pod->m_lReadTimeout, 5);
    EXPECT_EQ(Order(), std::vector<int32_t>(OS_USBSOCKET_PIPES, 0));
    // The inquiry request stays, since no answer has carried the ports yet.
    EXPECT_NE(m_pod->m_posxmltaskLockInquiry, nullptr);
    for (Pipe pipe : {Pipe::Control, Pipe::BulkIn, Pipe::BulkOut, Pipe::Interrupt, Pipe::MgrIn, Pipe::MgrOut}) {
        EXPECT_EQ(m_peer.Connections(pipe), 0) << OsTestScannerPipeName(pipe);
    }
    // The lock-in socket stays, while no data pipe is connected.
    EXPECT_TRUE(COsUsbNetSocket(m_pod, OS_USBPIPE_LOCKIN));
}

// A socket that fails its echo: before the request the reference goes
// back and the file's byte stays; after the grant the session is unlocked
// wholly.
TEST_F(UsbLockExchangeNetTest, AFailedEchoEndsTheExchangeBusy)
{
    struct Case {
        Pipe pipe;
        OsTestEcho echo;
        const char *szLine;
        bool blFileFree;
    };
    // A bad lock-out echo fails before the request: lock-in is never connected and the file's byte
    // stays. A closed lock-in echo also ends BUSY and keeps the byte. Bulk-in or control failing
    // after the grant unlocks the session wholly and frees the file.
    const std::vector<Case> vcase{
        {Pipe::LockOut, OsTestEcho::Wrong, "echo compare failed(", false},
        {Pipe::LockIn, OsTestEcho::Close, "read echo failed: lockin, we're changing this to a busy...", false},
        {Pipe::BulkIn, OsTestEcho::Close, "socket echo test failed: bulkin...(ref=0)", true},
        {Pipe::Control, OsTestEcho::Wrong, "socket echo test failed: control...(ref=0)...", true},
    };
    for (const Case &c : vcase) {
        SCOPED_TRACE(OsTestScannerPipeName(c.pipe));
        OsTestScannerPeer peer;
        ASSERT_TRUE(peer.IsReady());
        peer.ScriptEcho(c.pipe, c.echo);
        std::unique_ptr<COsUsb> posusb = Session();
        OsUsbImplPod *p = posusb->GetImpl()->GetPod();
        p->m_alPort[OS_USBPORT_LOCKIN] = peer.Port(Pipe::LockIn);
        p->m_alPort[OS_USBPORT_LOCKOUT] = peer.Port(Pipe::LockOut);
        EXPECT_EQ(posusb->Lock(0), OS_STS_BUSY);
        EXPECT_TRUE(OsTestLogContains(c.szLine));
        EXPECT_EQ(posusb->IsDeviceLocked(), 0);
        EXPECT_EQ(p->m_blScannerLocked, 0);
        EXPECT_EQ(FileFree(), c.blFileFree);
        EXPECT_EQ(peer.Connections(Pipe::LockIn), c.pipe == Pipe::LockOut ? 0 : 1);
        // Gives back whatever the case left held, so FileFree must then be true in every case.
        posusb->GetImpl()->DeviceUnlock(1, 0);
        EXPECT_TRUE(FileFree());
    }
}

// The socket new that fails, counted from 1; 0 none.
int s_lLockSocketFailAt = 0;
// COsSocket allocations made so far in the current case.
int s_lLockSockets = 0;

// Counts only COsSocket allocations and fails the one whose count equals s_lLockSocketFailAt. With
// that set to 0 nothing fails, since the count starts at 1.
bool LockExchangeFailSocket(const char *a_szClass)
{
    return strcmp(a_szClass, "COsSocket") == 0 && ++s_lLockSockets == s_lLockSocketFailAt;
}

// A lock socket that cannot be made fails the attempt with 1 and gives the
// reference back; a pipe socket fails the exchange busy and unlocks it.
TEST_F(UsbLockExchangeNetTest, ASocketThatCannotBeMadeEndsTheExchange)
{
    struct Case {
        int lFailAt;
        EOSSTS eossts;
        const char *szLine;
        bool blFileFree;
    };
    // The first two sockets, the lock pair, fail with OS_STS_FAIL and keep the file's byte. The
    // third, the first pipe socket after the grant, ends BUSY and frees the file.
    const std::vector<Case> vcase{
        {1, OS_STS_FAIL, "usb>>> COsUsbImpl::DeviceLock: OsMemNew failed...", false},
        {2, OS_STS_FAIL, "usb>>> COsUsbImpl::DeviceLock: OsMemNew failed...", false},
        {3, OS_STS_BUSY, "usb>>> COsUsbImpl::DeviceLock: OsMemNew failed...(ref=0)...4", true},
    };
    g_pfnOsUsbNewFail.store(LockExchangeFailSocket);
    for (const Case &c : vcase) {
        SCOPED_TRACE(c.lFailAt);
        s_lLockSocketFailAt = c.lFailAt;
        s_lLockSockets = 0;
        EXPECT_EQ(m_posusb->Lock(0), c.eossts);
        EXPECT_TRUE(OsTestLogContains(c.szLine));
        EXPECT_EQ(m_posusb->IsDeviceLocked(), 0);
        EXPECT_TRUE(NoSocket());
        // Cleared before FileFree, so the global hook fails nothing there.
        s_lLockSocketFailAt = 0;
        EXPECT_EQ(FileFree(), c.blFileFree);
        m_posusb->GetImpl()->DeviceUnlock(1, 0);
    }
    // Taken out at the end, so later tests allocate normally.
    g_pfnOsUsbNewFail.store(nullptr);
}

// While another session runs an exchange on this computer, an attempt
// never reaches the scanner.
TEST_F(UsbLockExchangeNetTest, TheHeldPingLockKeepsTheScannerUntouched)
{
    std::unique_ptr<COsUsb> posusbOther = Session();
    // The other session's ping lock stands in for an exchange running beside this one.
    ASSERT_EQ(posusbOther->GetImpl()->PingLock(), OS_STS_SUCCESS);
    EXPECT_EQ(m_posusb->Lock(0), OS_STS_BUSY);
    // No connection on lock-out: the refused attempt never reached the scanner.
    EXPECT_EQ(m_peer.Connections(Pipe::LockOut), 0);
    EXPECT_EQ(m_posusb->IsDeviceLocked(), 0);
    posusbOther->GetImpl()->PingUnlock();
    EXPECT_EQ(m_posusb->Lock(0), OS_STS_SUCCESS);
    // The other session can take the ping lock again, so the exchange released it when it ended.
    EXPECT_EQ(posusbOther->GetImpl()->PingLock(), OS_STS_SUCCESS) << "released at the end of the exchange";
    posusbOther->GetImpl()->PingUnlock();
}

// A ping lock that cannot be opened keeps the scanner untouched as a held
// one does, whatever stands at its name or holds it whole; the exchanges of
// this computer would otherwise run side by side. The file is tried again
// at the next lock.
TEST_F(UsbLockExchangeNetTest, APingLockThatCannotBeOpenedKeepsTheScannerUntouched)
{
    // The ping lock's path, built by OsUsbServicePath from "ping" and "lock".
    char szPing[1024];
    ASSERT_TRUE(OsUsbServicePath(szPing, sizeof(szPing), "ping", "lock"));
    const std::string szTarget = PathOf("target");
    COsFile osfile;
    auto fnHold = [&] {
        ASSERT_EQ(osfile.Open(szPing, OS_FILEOPEN_OPENALWAYS, OS_FILEACCESS_READWRITE, OS_FILESHARE_NONE),
                  OS_STS_SUCCESS);
    };
    struct Case {
        const char *szCase;
        std::function<void()> fnPlant;
    };
    // Each case blocks the ping lock file in its own way: a symbolic link, a fifo, a directory, or
    // an open that shares the file with no one.
    const std::vector<Case> vcase{
        {"a link to a file", [&] { ASSERT_EQ(symlink(szTarget.c_str(), szPing), 0); }},
        {"a fifo", [&] { ASSERT_EQ(mkfifo(szPing, 0660), 0); }},
        {"a folder", [&] { ASSERT_TRUE(std::filesystem::create_directory(szPing)); }},
        {"an open that shares it with no one", fnHold},
    };
    OsTestWriteFile(szTarget, "keep");
    for (const Case &c : vcase) {
        SCOPED_TRACE(c.szCase);
        // Clears whatever the previous case left at the path, a directory among them.
        std::filesystem::remove_all(szPing);
        ASSERT_NO_FATAL_FAILURE(c.fnPlant());
        std::unique_ptr<COsUsb> posusb = Session();
        size_t sizetLog = OsTestLogText().size();
        // Connections already made in earlier cases. The count must not move while the ping lock
        // is blocked.
        int lConnections = m_peer.Connections(Pipe::LockOut);
        EXPECT_EQ(posusb->Lock(0), OS_STS_BUSY);
        EXPECT_EQ(m_peer.Connections(Pipe::LockOut), lConnections);
        EXPECT_EQ(posusb->IsDeviceLocked(), 0);
        const std::string szLine =
            "usb>>> COsUsbImpl::DeviceLock: ping failed, we're changing this to a busy...";
        EXPECT_NE(OsTestLogText().find(szLine, sizetLog), std::string::npos);

        osfile.Close();
        std::filesystem::remove_all(szPing);
        // With the path cleared, the next lock opens the ping lock and makes exactly one more
        // lock-out connection.
        EXPECT_EQ(posusb->Lock(0), OS_STS_SUCCESS) << "the name is free again";
        EXPECT_EQ(m_peer.Connections(Pipe::LockOut), lConnections + 1);
        EXPECT_EQ(posusb->Unlock(), OS_STS_SUCCESS);
    }
    // The link's target still holds "keep" after every case.
    EXPECT_EQ(OsTestReadFile(szTarget), "keep");
}

} // namespace
