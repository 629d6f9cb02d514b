// The scanner's lock exchange: the reader of its answers on any text, the
// exchange over the USB lock pipes of the device-file fake, and over the
// network lock and pipe sockets against the loopback scanner. Pauses run
// on the session's recorded wait, so no test sleeps through them.
#include "usb/session/os_cosusblockexchange.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "os_coscfg.h"
#include "os_testenv.h"
#include "os_testusbsession.h"
#include "usb/session/os_cosusb.h"
#include "usb/session/os_cosusbimpl.h"
#include "usb/session/os_cosusbwait.h"
#include "usbscan.h"

namespace {

struct PortValue {
    EOSUSBPORT eosusbport;
    int32_t lPort;
};

struct ReplyCase {
    const char *szCase;
    std::string szAnswer;
    const char *szStatus;
    bool blIds;
    uint16_t u16Vid;
    uint16_t u16Pid;
    int32_t lLockId;
    bool blInquiry;
    std::vector<PortValue> vportvalue; // every other port 0
    int32_t lReadTimeout;
    std::vector<int32_t> veosusbpipeOrder;
    int64_t s64WakingCount = 0;
    int64_t s64WakingMax = 0;
};

std::string Inquiry(const std::string &a_szInside)
{
    return "<task><resourcelock><status>success</status><lockid>9</lockid><reportinquiry>" + a_szInside +
           "</reportinquiry></resourcelock></task>";
}

TEST(UsbLockExchangeReplyTest, ReadsWhatTheAnswerSaysAndNothingElse)
{
    const std::vector<ReplyCase> vreplycase{
        {"ports in the answer's order; bulk-interrupt read but not ordered",
         Inquiry("<mgrout>7011</mgrout><bulkinterrupt>7007</bulkinterrupt><mgrin>7010</mgrin><bulkin>7001</bulkin>"
                 "<control>7003</control><readtimeout>30</readtimeout>"),
         "success", false, 0, 0, 9, true,
         {{OS_USBPORT_MGROUT, 7011}, {OS_USBPORT_BULKINTERRUPT, 7007}, {OS_USBPORT_MGRIN, 7010},
          {OS_USBPORT_BULKIN, 7001}, {OS_USBPORT_CONTROL, 7003}},
         30000,
         {OS_USBPIPE_MGROUT, OS_USBPIPE_MGRIN, OS_USBPIPE_BULKIN, OS_USBPIPE_CONTROL}},
        {"a zero port stays out of the order, a repeated element counts where it first stands",
         Inquiry("<interrupt>0</interrupt><imagerear>7005</imagerear><imagefront>7004</imagefront>"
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
        {"a read time-out whose milliseconds pass int32 is clamped",
         Inquiry("<readtimeout>2147484</readtimeout>"), "success", false, 0, 0, 9, true, {}, INT32_MAX, {}},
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
    for (const ReplyCase &replycase : vreplycase) {
        SCOPED_TRACE(replycase.szCase);
        OsUsbLockReply reply;
        memset(&reply, 0x5a, sizeof(reply));
        OsUsbLockReplyRead(replycase.szAnswer.c_str(), &reply);
        EXPECT_STREQ(reply.szStatus, replycase.szStatus);
        EXPECT_EQ(reply.blIds, replycase.blIds);
        EXPECT_EQ(reply.u16Vid, replycase.u16Vid);
        EXPECT_EQ(reply.u16Pid, replycase.u16Pid);
        EXPECT_EQ(reply.lLockId, replycase.lLockId);
        EXPECT_EQ(reply.blInquiry, replycase.blInquiry);
        int32_t alPort[OS_USBPORT_COUNT] = {};
        for (const PortValue &portvalue : replycase.vportvalue) {
            alPort[portvalue.eosusbport] = portvalue.lPort;
        }
        for (size_t i = 0; i < OS_USBPORT_COUNT; ++i) {
            EXPECT_EQ(reply.alPort[i], alPort[i]) << "port slot " << i;
        }
        EXPECT_EQ(reply.lReadTimeout, replycase.lReadTimeout);
        std::vector<int32_t> veosusbpipeOrder(replycase.veosusbpipeOrder);
        veosusbpipeOrder.resize(OS_USBSOCKET_PIPES, 0);
        EXPECT_EQ(std::vector<int32_t>(reply.aeosusbpipeOrder, reply.aeosusbpipeOrder + OS_USBSOCKET_PIPES),
                  veosusbpipeOrder);
        EXPECT_EQ(reply.s64WakingCount, replycase.s64WakingCount);
        EXPECT_EQ(reply.s64WakingMax, replycase.s64WakingMax);
    }
}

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
std::vector<int32_t> s_alWaits;

bool RecordWait(int32_t a_lMilliseconds, OsPlatHandle *, COsThread *)
{
    s_alWaits.push_back(a_lMilliseconds);
    return true;
}

class UsbLockExchangeTest : public OsTestStartedEnv {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(OsTestStartedEnv::SetUp());
        SetCfg(OS_CFGTAG_ROOTCOMMONDIRECTORY, PathOf("common"));
        SetCfg(OS_CFGTAG_DEVICEDIRECTORYLEGACY, PathOf("devices"));
        s_alWaits.clear();
        OsUsbSetWait(RecordWait);
    }
    void TearDown() override
    {
        OsUsbSetWait(nullptr);
        OsTestStartedEnv::TearDown();
    }
};

// The USB scanner answers on its lock-in pipe file.
class UsbLockExchangeUsbTest : public UsbLockExchangeTest {
protected:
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
        ASSERT_TRUE(m_psession->OpenPipe(OS_USBPIPE_LOCKIN));
        ASSERT_TRUE(m_psession->OpenPipe(OS_USBPIPE_LOCKOUT));
    }
    void TearDown() override
    {
        m_psession.reset();
        UsbLockExchangeTest::TearDown();
    }

    static void Answer(const std::string &a_szAnswer)
    {
        std::vector<uint8_t> vu8(a_szAnswer.begin(), a_szAnswer.end());
        vu8.push_back(0);
        OsPlatUsbScanFakeScript(OsTestUsbSession::PipeFile(OS_USBPIPE_LOCKIN).c_str(), 0,
                                {OS_PLATUSBSCANFAKE_NOW, 0, 0, vu8});
    }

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
        auto posusb = std::make_unique<COsUsb>();
        OsUsbImplPod *p = posusb->GetImpl()->GetPod();
        p->m_osusbinfo.osusbfind = m_psession->Info()->osusbfind;
        p->m_osusbinfo.osusbfind.eosusbconnection = 1;
        p->m_posusbinfo = &p->m_osusbinfo;
        return posusb;
    }

    std::unique_ptr<OsTestUsbSession> m_psession;
};

TEST_F(UsbLockExchangeUsbTest, TheLockPipesCarryTheLockAndItsReturn)
{
    Answer("<task><resourcelock><status>busy</status></resourcelock></task>");
    Answer("<task><resourcelock><status>success</status><lockid>77</lockid><vid>04f9</vid><pid>60a1</pid>"
           "<reportinquiry><bulkin>5001</bulkin><readtimeout>30</readtimeout></reportinquiry></resourcelock></task>");
    OsUsbImplPod *p = m_psession->Pod();
    uint16_t u16Vid = 0;
    uint16_t u16Pid = 0;
    ASSERT_EQ(m_psession->Impl()->DeviceLock(0, "test", 0, 0, 0, &u16Vid, &u16Pid, 0), OS_STS_SUCCESS);
    EXPECT_EQ(s_alWaits, std::vector<int32_t>{1000});
    EXPECT_EQ(u16Vid, 0x04f9);
    EXPECT_EQ(u16Pid, 0x60a1);
    EXPECT_EQ(p->m_blScannerLocked, 1);
    EXPECT_EQ(p->m_lLockId, 77);
    EXPECT_EQ(p->m_alPort[OS_USBPORT_BULKIN], 5001);
    EXPECT_EQ(p->m_lReadTimeout, 30000);
    EXPECT_EQ(p->m_aeosusbpipeSocket[0], OS_USBPIPE_BULKIN);
    EXPECT_EQ(p->m_posxmltaskLockInquiry, nullptr) << "the short request from now on";
    EXPECT_EQ(p->m_lLockTaskCount, 2);
    EXPECT_EQ(Count(OS_USBPIPE_LOCKIN, "read 1024"), 2u);
    EXPECT_EQ(Count(OS_USBPIPE_LOCKOUT, " write "), 2u);
    EXPECT_TRUE(OsTestLogContains("<getinquiry>true</getinquiry>"));

    // A second reference asks the scanner nothing.
    ASSERT_EQ(m_psession->Usb()->Lock(0), OS_STS_SUCCESS);
    ASSERT_EQ(m_psession->Usb()->Unlock(), OS_STS_SUCCESS);
    EXPECT_EQ(Count(OS_USBPIPE_LOCKOUT, " write "), 2u);

    Answer("<task><resourceunlock><status>success</status></resourceunlock></task>");
    EXPECT_EQ(m_psession->Usb()->Unlock(), OS_STS_SUCCESS);
    EXPECT_EQ(Count(OS_USBPIPE_LOCKIN, "read 512"), 1u);
    EXPECT_EQ(Count(OS_USBPIPE_LOCKOUT, " write "), 3u);
    EXPECT_TRUE(OsTestLogContains("<lockid>77</lockid>"));
    EXPECT_EQ(p->m_lLockId, 0);
    EXPECT_EQ(p->m_blScannerLocked, 0);
    EXPECT_EQ(p->m_lLockTaskCount, 3);
    EXPECT_EQ(m_psession->Usb()->IsDeviceLocked(), 0);
}

// Every refusal after the request went out gives everything back: the
// reference, the file's byte, the scanner's lock.
TEST_F(UsbLockExchangeUsbTest, RefusalsUnlockTheSessionWholly)
{
    struct Case {
        const char *szCase;
        std::string szAnswer;
        EOSSTS eossts;
        std::vector<int32_t> alWaits;
    };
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
        ASSERT_NO_FATAL_FAILURE(Renew());
        Answer(c.szAnswer);
        s_alWaits.clear();
        EXPECT_EQ(m_psession->Usb()->Lock(0), c.eossts);
        EXPECT_EQ(s_alWaits, c.alWaits);
        EXPECT_EQ(m_psession->Usb()->IsDeviceLocked(), 0);
        EXPECT_EQ(m_psession->Pod()->m_blScannerLocked, 0);
        std::unique_ptr<COsUsb> posusbOther = Other();
        EXPECT_EQ(posusbOther->Lock(0), OS_STS_SUCCESS) << "the file's byte went back";
        EXPECT_EQ(posusbOther->Unlock(), OS_STS_SUCCESS);
    }
}

} // namespace
