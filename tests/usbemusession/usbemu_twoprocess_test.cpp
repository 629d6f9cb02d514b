// Two processes on one emulated scanner: a copy of this program, re-run as
// a peer on the parent's test bed, finds the scanner through its own sysfs
// walk and takes the device lock on the parent's word. The lock excludes
// as it does on the fake, and the parent's connection changes give it up
// and leave it free as they do there.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <unistd.h>
#include <vector>

#include "os_coscfg.h"
#include "os_testpeer.h"
#include "os_testusbsession.h"
#include "usbemu_session_testenv.h"
#include "usb/session/os_cosusbconnection.h"
#include "usb/session/os_cosusbimpl.h"

namespace {

constexpr char kUsbEmuPeerMark[] = "--zvs-usbemu-peer";

class UsbEmuTwoProcessTest : public UsbEmuSessionEnv {
protected:
    void SetUp() override
    {
        std::vector<std::string> vszArg;
        if (!OsTestPeerArgs(kUsbEmuPeerMark, &vszArg) || vszArg.size() != 1) {
            UsbEmuSessionEnv::SetUp();
            return;
        }
        UseTheBus();
        SetCfg(OS_CFGTAG_DEVICEDIRECTORYLEGACY, vszArg[0]);
        int lExit = Peer();
        OsTestUsbScannerEnv::TearDown();
        fflush(nullptr);
        _exit(lExit);
    }

    // The peer: finds the scanner, then locks and unlocks on the parent's
    // word, answering each with its result.
    int Peer()
    {
        COsUsb osusb;
        if (!Find(&osusb)) {
            return 2;
        }
        OsTestPeerSay(std::string("found ") + m_osusbfind.szDevicefilename);
        for (std::string szWord = OsTestPeerHear(); !szWord.empty(); szWord = OsTestPeerHear()) {
            if (szWord == "lock") {
                OsTestPeerSay("locked " + std::to_string(osusb.Lock(0)));
            } else if (szWord == "unlock") {
                OsTestPeerSay("unlocked " + std::to_string(osusb.Unlock()));
            }
        }
        return 0;
    }
};

} // namespace

TEST_F(UsbEmuTwoProcessTest, TheDeviceLockHoldsAcrossProcessesAndConnectionChangesGiveItUp)
{
    UseARealPeriod();
    ASSERT_NO_FATAL_FAILURE(Open());
    OsTestPeer peer(kUsbEmuPeerMark, {PathOf("locks")});
    ASSERT_EQ(peer.Line(), "found " + m_pemu->DeviceFile());

    // Held here, refused there, and the other way round.
    ASSERT_EQ(m_posusb->Lock(0), OS_STS_SUCCESS);
    EXPECT_EQ(peer.Ask("lock"), "locked 4");
    EXPECT_EQ(m_posusb->Unlock(), OS_STS_SUCCESS);
    EXPECT_EQ(peer.Ask("lock"), "locked 0");
    EXPECT_EQ(m_posusb->Lock(0), OS_STS_BUSY);
    EXPECT_EQ(peer.Ask("unlock"), "unlocked 0");

    // Unplugged while this session holds the lock: going off line gives
    // it up.
    ASSERT_EQ(m_posusb->Lock(0), OS_STS_SUCCESS);
    m_pemu->Unplug();
    ASSERT_TRUE(OsTestUsbEventually([&] { return !Heard().empty(); }, 5000));
    EXPECT_EQ(m_posusb->IsDeviceLocked(), 0);
    EXPECT_EQ(peer.Ask("lock"), "locked 0");
    EXPECT_EQ(peer.Ask("unlock"), "unlocked 0");

    // Plugged in again: the reopen takes the lock and lets it go, so the
    // peer may take it, and this session waits for it.
    ASSERT_TRUE(m_pemu->Replug(6));
    ASSERT_TRUE(OsTestUsbEventually([&] { return Heard().size() == 2; }, 10000));
    EXPECT_EQ(Heard(), (std::vector<int32_t>{OS_USBCONNECTION_REMOVED, OS_USBCONNECTION_ADDED}));
    // The change sends its notice before it lets the lock go: it has ended
    // once its word is free.
    { OsUsbConnectionHold osusbconnectionhold(m_posusb->GetImpl()->GetPod()); }
    EXPECT_EQ(m_posusb->IsDeviceLocked(), 0);
    EXPECT_EQ(peer.Ask("lock"), "locked 0");
    EXPECT_EQ(m_posusb->Lock(0), OS_STS_BUSY);
    EXPECT_EQ(peer.Ask("unlock"), "unlocked 0");
    EXPECT_EQ(m_posusb->Lock(0), OS_STS_SUCCESS);
    EXPECT_EQ(m_posusb->Unlock(), OS_STS_SUCCESS);
    EXPECT_EQ(peer.End(), 0);
    CloseLeavingNothing();
}
