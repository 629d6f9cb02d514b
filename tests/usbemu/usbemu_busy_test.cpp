// A scanner is open in one process at a time: a second process's open of a
// pipe file waits out the first one's claim for about a second, fails busy
// (170), and succeeds once the first has closed; a claim refused only a
// few times is retried until it holds.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>
#include <string>
#include <vector>

#include "lasterror.h"
#include "os_testpeer.h"
#include "os_testusbemu.h"
#include "usbscan.h"
#include "usbscan_libusb.h"

namespace {

constexpr char kBusyMark[] = "--usbemu-busy-peer";

// The second process: an open while the first holds the scanner, its
// status, last error and wait, then, when told, an open after.
int BusyPeer(const std::string &a_szPipe)
{
    OsPlatUsbScanSetProvider(OsPlatUsbScanLibusbProvider());
    OsPlatUsbScanFile *pfile = nullptr;
    auto timeStart = std::chrono::steady_clock::now();
    EOSSTS eossts = OsPlatUsbScanOpen(a_szPipe.c_str(), &pfile);
    uint32_t u32Error = OsPlatGetLastError();
    auto llMs = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - timeStart)
                    .count();
    OsTestPeerSay(std::to_string(eossts) + " " + std::to_string(u32Error) + " " + std::to_string(llMs));
    OsPlatUsbScanClose(pfile);
    if (OsTestPeerHear() != "again") {
        return 1;
    }
    eossts = OsPlatUsbScanOpen(a_szPipe.c_str(), &pfile);
    OsTestPeerSay(std::to_string(eossts));
    OsPlatUsbScanClose(pfile);
    OsPlatUsbScanTerminate();
    return 0;
}

class UsbEmuBusy : public testing::Test {
protected:
    void SetUp() override
    {
        // The peer sees the parent's test bed: it must make none of its own.
        std::vector<std::string> vszArg;
        if (OsTestPeerArgs(kBusyMark, &vszArg)) {
            fflush(nullptr);
            _exit(vszArg.size() == 1 ? BusyPeer(vszArg[0]) : 2);
        }
        m_pemu = std::make_unique<OsTestUsbEmu>();
        std::string szWhy;
        if (!m_pemu->InMockEnvironment(&szWhy)) {
            GTEST_SKIP() << szWhy;
        }
        ASSERT_TRUE(m_pemu->Plug());
        OsPlatUsbScanSetProvider(OsPlatUsbScanLibusbProvider());
    }
    void TearDown() override
    {
        OsPlatUsbScanTerminate();
        OsPlatUsbScanSetProvider(nullptr);
        OsTestUsbEmuCheck(m_pemu.get());
    }

    std::unique_ptr<OsTestUsbEmu> m_pemu;
};

} // namespace

TEST_F(UsbEmuBusy, ASecondProcessWaitsItsSecondFailsBusyAndOpensAfterTheFirstCloses)
{
    const std::string szPipe = m_pemu->DeviceFile() + "\\0";
    OsPlatUsbScanFile *pfile = nullptr;
    ASSERT_EQ(OsPlatUsbScanOpen(szPipe.c_str(), &pfile), OS_STS_SUCCESS);
    OsTestPeer peer(kBusyMark, {szPipe});
    std::string szBusy = peer.Line();
    int lStatus = -1;
    unsigned uError = 0;
    long lMs = 0;
    ASSERT_EQ(sscanf(szBusy.c_str(), "%d %u %ld", &lStatus, &uError, &lMs), 3) << szBusy;
    EXPECT_EQ(lStatus, OS_STS_BUSY);
    EXPECT_EQ(uError, 170u);
    EXPECT_GE(lMs, 800);
    EXPECT_LT(lMs, 3000);
    EXPECT_TRUE(m_pemu->WaitFor("CLAIM 0 busy (held by another file)", 0));
    OsPlatUsbScanClose(pfile);
    EXPECT_EQ(peer.Ask("again"), std::to_string(OS_STS_SUCCESS));
    EXPECT_EQ(peer.End(), 0);
    OsPlatUsbScanTerminate();
    EXPECT_TRUE(m_pemu->WaitClosed(1000));
    EXPECT_EQ(m_pemu->Claimed(), 0u);
}

// A claim the device refuses a few times is retried until it holds.
TEST_F(UsbEmuBusy, AClaimAnsweredBusyAFewTimesIsRetriedUntilItHolds)
{
    m_pemu->BusyClaims(3);
    OsPlatUsbScanFile *pfile = nullptr;
    ASSERT_EQ(OsPlatUsbScanOpen((m_pemu->DeviceFile() + "\\0").c_str(), &pfile), OS_STS_SUCCESS);
    size_t sizetBusy = 0;
    for (const std::string &szLine : m_pemu->Transcript()) {
        sizetBusy += szLine == "CLAIM 0 busy" ? 1 : 0;
    }
    EXPECT_EQ(sizetBusy, 3u);
    EXPECT_EQ(m_pemu->Claimed(), 1u);
    OsPlatUsbScanClose(pfile);
    EXPECT_EQ(m_pemu->Claimed(), 0u);
}

// The claim's pauses hold nothing of the back end's: another file of the
// process opens and answers meanwhile, before the claim gives up.
TEST_F(UsbEmuBusy, AClaimWaitingForTheDeviceStallsNoOtherFile)
{
    m_pemu->BusyClaims(10);
    std::thread threadClaim([&] {
        OsPlatUsbScanFile *pfile = nullptr;
        EXPECT_EQ(OsPlatUsbScanOpen((m_pemu->DeviceFile() + "\\0").c_str(), &pfile), OS_STS_BUSY);
    });
    ASSERT_TRUE(m_pemu->WaitFor("CLAIM 0 busy", 2000));
    OsPlatUsbScanFile *pfile = nullptr;
    ASSERT_EQ(OsPlatUsbScanOpen(m_pemu->DeviceFile().c_str(), &pfile), OS_STS_SUCCESS);
    OsPlatUsbScanChannelAlign align{};
    uint32_t u32Returned = 0;
    EXPECT_EQ(OsPlatUsbScanIoControl(pfile, OS_PLATUSBSCAN_GETCHANNELALIGN, &align, sizeof(align), &u32Returned),
              OS_STS_SUCCESS);
    size_t sizetBusy = 0;
    for (const std::string &szLine : m_pemu->Transcript()) {
        sizetBusy += szLine == "CLAIM 0 busy" ? 1 : 0;
    }
    EXPECT_LT(sizetBusy, 10u) << "the device file waited for the claim to give up";
    OsPlatUsbScanClose(pfile);
    threadClaim.join();
    EXPECT_EQ(m_pemu->Claimed(), 0u);
}
