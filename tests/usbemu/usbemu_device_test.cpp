/*
 * Tests the emulated scanner and the libusb back end over it. Each test gets a plugged emulator
 * with libusb as the provider, and is skipped outside the mock environment. After each test the
 * back end is run down, the provider is removed and the emulator's check fails the test for any
 * violation it left. UsbEmuRawFile drives the node with raw usbfs ioctls, so the emulator's own
 * rules are tested without the back end; the other tests go through the OsPlatUsbScan calls and
 * read the emulator's transcript, counters and violation lines.
 */
#include <fcntl.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "handle.h"
#include "lasterror.h"
#include "os_testusbemu.h"
#include "usbscan.h"
#include "usbscan_libusb.h"

namespace {

class UsbEmuDevice : public testing::Test {
protected:
    // Skipping comes before Plug, so a machine without the mock environment never tries to plug a
    // device.
    void SetUp() override
    {
        std::string szWhy;
        if (!m_emu.InMockEnvironment(&szWhy)) {
            GTEST_SKIP() << szWhy;
        }
        ASSERT_TRUE(m_emu.Plug());
        OsPlatUsbScanSetProvider(OsPlatUsbScanLibusbProvider());
    }
    void TearDown() override
    {
        // The back end is terminated before the check, so its files are closed by the time the
        // emulator is asked for violations.
        OsPlatUsbScanTerminate();
        OsPlatUsbScanSetProvider(nullptr);
        OsTestUsbEmuCheck(&m_emu);
    }

    // Bulk-in pipe 0 with one 512-byte read pending on the device.
    void StartPendingRead()
    {
        // Pipe 0 is the device file with "\0" appended. The helper uses ASSERT, which only returns
        // from the helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE.
        ASSERT_EQ(OsPlatUsbScanOpen((m_emu.DeviceFile() + "\\0").c_str(), &m_pfile), OS_STS_SUCCESS);
        ASSERT_EQ(OsPlatHandleCreateEvent(1, 0, &m_hEvent), OS_STS_SUCCESS);
        ASSERT_EQ(OsPlatUsbScanRequestCreate(m_hEvent, &m_prequest), OS_STS_SUCCESS);
        EXPECT_EQ(OsPlatUsbScanRead(m_pfile, m_prequest, m_au8Data, sizeof(m_au8Data), nullptr), 997u);
        // Waiting for the emulator's SUBMIT line makes sure the URB has reached the device before
        // the test cancels or unplugs.
        ASSERT_TRUE(m_emu.WaitFor("SUBMIT 81 512", 1000));
    }
    void ClosePendingRead()
    {
        // The request is closed before the event it signals, then the file and the back end;
        // WaitClosed confirms the emulator saw the node close.
        OsPlatUsbScanRequestClose(m_prequest);
        OsPlatHandleClose(m_hEvent);
        OsPlatUsbScanClose(m_pfile);
        OsPlatUsbScanTerminate();
        ASSERT_TRUE(m_emu.WaitClosed(1000));
    }

    OsTestUsbEmu m_emu;
    OsPlatUsbScanFile *m_pfile = nullptr;
    OsPlatHandle *m_hEvent = nullptr;
    OsPlatUsbScanRequest *m_prequest = nullptr;
    // Its size is the 512 the SUBMIT line expects.
    uint8_t m_au8Data[512] = {};
};

// Raw usbfs requests on the node, as a back end would make them.
struct UsbEmuRawFile {
    // Opened and closed by each test; the struct never closes it.
    int fd;
    uint8_t au8Buffer[64] = {};
    // Last: the kernel's record ends in a flexible array.
    usbdevfs_urb urb{};

    int Claim() const
    {
        // Every claim and release is on interface 0.
        unsigned int uInterface = 0;
        return ioctl(fd, USBDEVFS_CLAIMINTERFACE, &uInterface);
    }
    int Release() const
    {
        unsigned int uInterface = 0;
        return ioctl(fd, USBDEVFS_RELEASEINTERFACE, &uInterface);
    }
    // For an IN endpoint (bit 0x80 set) the length is the whole 64-byte buffer; for OUT it is the
    // data's length. Submit(0x02, "hello") sends 5 bytes, while Submit(0x81) asks for 64 and
    // copies nothing.
    int Submit(uint8_t a_u8Endpoint, const char *a_szData = "")
    {
        // Cleared so that the status and length of an earlier URB do not carry into this one.
        urb = {};
        urb.type = USBDEVFS_URB_TYPE_BULK;
        urb.endpoint = a_u8Endpoint;
        urb.buffer = au8Buffer;
        urb.buffer_length = (a_u8Endpoint & 0x80) != 0 ? sizeof(au8Buffer) : static_cast<int>(strlen(a_szData));
        memcpy(au8Buffer, a_szData, strlen(a_szData));
        return ioctl(fd, USBDEVFS_SUBMITURB, &urb);
    }
    // The reaped URB, waiting up to a second for it.
    usbdevfs_urb *Reap() const
    {
        void *pvUrb = nullptr;
        // Non-blocking reaps, 500 tries 2 ms apart, give about one second before nullptr.
        for (int lTry = 0; lTry < 500; ++lTry) {
            if (ioctl(fd, USBDEVFS_REAPURBNDELAY, &pvUrb) == 0) {
                return static_cast<usbdevfs_urb *>(pvUrb);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return nullptr;
    }
};

} // namespace

// The emulator itself: what a kernel would refuse, or a back end must
// never do, leaves a VIOLATION line.
TEST_F(UsbEmuDevice, TheEmulatorFlagsWhatTheBackEndMustNeverDo)
{
    // Each case opens its own file, does one misuse, closes, and must leave exactly one violation
    // line holding the case's text.
    struct Case {
        const char *szCase;
        std::function<void(UsbEmuRawFile &)> fnDo;
        const char *szViolation;
    } acase[] = {
        {"URB on an unclaimed interface", [](UsbEmuRawFile &a_file) { EXPECT_NE(a_file.Submit(0x81), 0); },
         "which this file has not claimed"},
        {"endpoint the descriptors lack",
         [](UsbEmuRawFile &a_file) {
             EXPECT_EQ(a_file.Claim(), 0);
             // Endpoint 0x85 is not among the emulated descriptors.
             EXPECT_NE(a_file.Submit(0x85), 0);
             EXPECT_EQ(a_file.Release(), 0);
         },
         "which the descriptors lack"},
        {"transfer after release",
         [](UsbEmuRawFile &a_file) {
             EXPECT_EQ(a_file.Claim(), 0);
             EXPECT_EQ(a_file.Release(), 0);
             EXPECT_NE(a_file.Submit(0x02, "late"), 0);
         },
         "which this file has not claimed"},
        {"claim of a claimed interface",
         [](UsbEmuRawFile &a_file) {
             EXPECT_EQ(a_file.Claim(), 0);
             // The second claim's result is not checked; only the violation line matters.
             a_file.Claim();
             EXPECT_EQ(a_file.Release(), 0);
         },
         "which this file holds"},
        {"URB in flight at close",
         [](UsbEmuRawFile &a_file) {
             EXPECT_EQ(a_file.Claim(), 0);
             EXPECT_EQ(a_file.Submit(0x81), 0);
             // Releasing with a URB still in flight leaves that URB pending when the file closes.
             EXPECT_EQ(a_file.Release(), 0);
         },
         "in flight when its file closed"},
        {"interface claimed at close", [](UsbEmuRawFile &a_file) { EXPECT_EQ(a_file.Claim(), 0); },
         "still claimed when its file closed"},
    };
    for (const Case &c : acase) {
        SCOPED_TRACE(c.szCase);
        UsbEmuRawFile file{open(m_emu.Node().c_str(), O_RDWR | O_CLOEXEC)};
        ASSERT_GE(file.fd, 0);
        c.fnDo(file);
        close(file.fd);
        // The close must be seen first, because some of these violations are only flagged at
        // close.
        ASSERT_TRUE(m_emu.WaitClosed(1000));
        std::vector<std::string> vszViolation = m_emu.Violations();
        ASSERT_EQ(vszViolation.size(), 1u);
        EXPECT_NE(vszViolation[0].find(c.szViolation), std::string::npos) << vszViolation[0];
    }
}

// The tear-down's check fails a case for a line the case did not take,
// one flagged at once and one flagged when its file's close is seen.
TEST_F(UsbEmuDevice, TheTearDownsCheckFailsACaseForAViolationItLeft)
{
    // No WaitClosed precedes the check here, so the check itself has to report both a line flagged
    // at once and one flagged at close.
    struct Case {
        const char *szCase;
        bool blClaim;
        const char *szViolation;
    } acase[] = {
        {"URB on an unclaimed interface", false, "which this file has not claimed"},
        {"interface claimed at close", true, "still claimed when its file closed"},
    };
    for (const Case &c : acase) {
        SCOPED_TRACE(c.szCase);
        UsbEmuRawFile file{open(m_emu.Node().c_str(), O_RDWR | O_CLOEXEC)};
        ASSERT_GE(file.fd, 0);
        if (c.blClaim) {
            EXPECT_EQ(file.Claim(), 0);
        } else {
            EXPECT_NE(file.Submit(0x81), 0);
        }
        close(file.fd);
        // The check must fail non-fatally with the case's text; that failure is what passes this
        // test.
        EXPECT_NONFATAL_FAILURE(OsTestUsbEmuCheck(&m_emu), c.szViolation);
    }
}

// A claimed file's bytes go out, come back by echo, and a clean close
// leaves nothing behind; another file's claim meanwhile is busy.
TEST_F(UsbEmuDevice, TheEmulatorEchoesAndAnswersAnotherFilesClaimBusy)
{
    UsbEmuRawFile file{open(m_emu.Node().c_str(), O_RDWR | O_CLOEXEC)};
    UsbEmuRawFile other{open(m_emu.Node().c_str(), O_RDWR | O_CLOEXEC)};
    ASSERT_GE(file.fd, 0);
    ASSERT_GE(other.fd, 0);
    ASSERT_EQ(file.Claim(), 0);
    // The second file on the same node is refused with EBUSY, because the first file holds
    // interface 0.
    EXPECT_EQ(other.Claim(), -1);
    EXPECT_EQ(errno, EBUSY);
    // The 5 bytes written come back on the IN endpoint into the same buffer, overwriting it.
    ASSERT_EQ(file.Submit(0x02, "hello"), 0);
    usbdevfs_urb *purb = file.Reap();
    ASSERT_NE(purb, nullptr);
    EXPECT_EQ(purb->actual_length, 5);
    ASSERT_EQ(file.Submit(0x81), 0);
    purb = file.Reap();
    ASSERT_NE(purb, nullptr);
    EXPECT_EQ(purb->status, 0);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(file.au8Buffer), static_cast<size_t>(purb->actual_length)),
              "hello");
    // Releasing before close avoids the "still claimed" violation; the other file never claimed
    // anything.
    EXPECT_EQ(file.Release(), 0);
    close(file.fd);
    close(other.fd);
    ASSERT_TRUE(m_emu.WaitClosed(1000));
    EXPECT_EQ(m_emu.Received(0x02), std::vector<uint8_t>({'h', 'e', 'l', 'l', 'o'}));
    EXPECT_EQ(m_emu.Claimed(), 0u);
    EXPECT_EQ(m_emu.InFlight(), 0u);
}

TEST_F(UsbEmuDevice, LibusbFindsNoDeviceUnderANameNoBusHas)
{
    OsPlatUsbScanFile *pfile = nullptr;
    // The name names no bus; the same name with a pipe suffix and a raw usbfs path are refused
    // too, and pfile stays null.
    EXPECT_EQ(OsPlatUsbScanOpen("\\\\.\\Usbscan999999", &pfile), OS_STS_FILENOTFOUND);
    EXPECT_EQ(OsPlatGetLastError(), 2u);
    EXPECT_EQ(OsPlatUsbScanOpen("\\\\.\\Usbscan999999\\1", &pfile), OS_STS_FILENOTFOUND);
    EXPECT_EQ(OsPlatUsbScanOpen("/dev/bus/usb/001/005", &pfile), OS_STS_FILENOTFOUND);
    EXPECT_EQ(pfile, nullptr);
    OsPlatUsbScanTerminate();
    // The second terminate runs on a back end that is already down.
    OsPlatUsbScanTerminate();
}

// The device descriptor comes from what the kernel keeps and through a
// control transfer on the event thread.
TEST_F(UsbEmuDevice, LibusbAnswersTheDeviceDescriptorBothWays)
{
    OsPlatUsbScanFile *pfile = nullptr;
    ASSERT_EQ(OsPlatUsbScanOpen(m_emu.DeviceFile().c_str(), &pfile), OS_STS_SUCCESS);
    const OsPlatUsbScanDescriptorRequest request = {1, 0, 0};
    OsPlatUsbScanDeviceDescriptor device{};
    uint32_t u32Returned = 0;
    EXPECT_EQ(OsPlatUsbScanIoControlIn(pfile, OS_PLATUSBSCAN_GETUSBDESCRIPTOR, &request, sizeof(request), &device,
                                       sizeof(device), &u32Returned),
              OS_STS_SUCCESS);
    // The first way is an ioctl, which the file's comment says is answered from the kernel's copy:
    // 18 bytes.
    EXPECT_EQ(u32Returned, 18u);
    EXPECT_EQ(device.u16Vendor, m_emu.Model().u16Vendor);

    OsPlatHandle *hEvent = nullptr;
    OsPlatUsbScanRequest *prequest = nullptr;
    ASSERT_EQ(OsPlatHandleCreateEvent(1, 0, &hEvent), OS_STS_SUCCESS);
    ASSERT_EQ(OsPlatUsbScanRequestCreate(hEvent, &prequest), OS_STS_SUCCESS);
    uint8_t au8Device[18] = {};
    // A standard GET_DESCRIPTOR request for the device descriptor, 18 bytes; the emulator logs it
    // as the CONTROL line checked at the end.
    IO_BLOCK_EX block = {0x0100, sizeof(au8Device), au8Device, 0, 6, 0, 1};
    uint32_t u32Submit = OsPlatUsbScanControl(pfile, prequest, OS_PLATUSBSCAN_SENDUSBREQUEST, &block, sizeof(block),
                                              au8Device, sizeof(au8Device), nullptr);
    // The control may finish at once or stay pending; in both cases the event is awaited.
    EXPECT_TRUE(u32Submit == 0 || u32Submit == 997) << u32Submit;
    EXPECT_EQ(OsPlatHandleWait(hEvent, 5000), OS_STS_SUCCESS);
    EXPECT_EQ(OsPlatUsbScanResult(prequest, &u32Returned), 0u);
    EXPECT_EQ(u32Returned, 18u);
    // Bytes 8 and 9 of a USB device descriptor hold the vendor id, low byte first.
    EXPECT_EQ(au8Device[8] | (au8Device[9] << 8), m_emu.Model().u16Vendor);
    OsPlatUsbScanRequestClose(prequest);
    OsPlatHandleClose(hEvent);
    OsPlatUsbScanClose(pfile);
    OsPlatUsbScanTerminate();
    ASSERT_TRUE(m_emu.WaitClosed(1000));
    EXPECT_TRUE(m_emu.WaitFor("CONTROL 80 06 0100 0000 18", 0));
}

// The node is a FIFO kept full while nothing waits to be reaped, so the
// back end's event thread sleeps in its poll instead of reaping in a loop.
TEST_F(UsbEmuDevice, TheEventThreadSleepsWhileAReadWaits)
{
    ASSERT_NO_FATAL_FAILURE(StartPendingRead());
    // Fewer than 10 emulator requests in 300 ms means the event thread is not reaping in a loop.
    uint64_t u64Before = m_emu.Requests();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_LT(m_emu.Requests() - u64Before, 10u);
    OsPlatUsbScanCancel(m_pfile, m_prequest);
    EXPECT_EQ(OsPlatHandleWait(m_hEvent, 1000), OS_STS_SUCCESS);
    uint32_t u32Count = 0;
    // The cancelled read ends with 995.
    EXPECT_EQ(OsPlatUsbScanResult(m_prequest, &u32Count), 995u);
    ASSERT_NO_FATAL_FAILURE(ClosePendingRead());
    EXPECT_EQ(m_emu.Claimed(), 0u);
}

// A read larger than one URB that is cancelled after the first URB came
// back full ends cancelled (995) with the bytes that had arrived, which
// its caller's stream must count.
TEST_F(UsbEmuDevice, ACancelledReadReportsTheBytesThatHadArrived)
{
    constexpr uint32_t kArrived = 16384; // one URB of libusb's split
    std::vector<uint8_t> vu8Sent(kArrived);
    for (uint32_t u32 = 0; u32 < kArrived; ++u32) {
        // The pattern does not repeat every 256 bytes, so a shifted copy fails to match. For
        // example, index 257 gives 1799 + 1 = 1800, which is stored as byte 8.
        vu8Sent[u32] = static_cast<uint8_t>(u32 * 7 + u32 / 256);
    }
    // The first URB returns the scripted data, and every URB after it stays pending until it is
    // cancelled.
    m_emu.SetDefault(0x81, OsTestUsbEmuAnswer::Never());
    m_emu.Script(0x81, OsTestUsbEmuAnswer::Data(vu8Sent));
    ASSERT_EQ(OsPlatUsbScanOpen((m_emu.DeviceFile() + "\\0").c_str(), &m_pfile), OS_STS_SUCCESS);
    ASSERT_EQ(OsPlatHandleCreateEvent(1, 0, &m_hEvent), OS_STS_SUCCESS);
    ASSERT_EQ(OsPlatUsbScanRequestCreate(m_hEvent, &m_prequest), OS_STS_SUCCESS);
    // The read asks for 65536 bytes, which libusb splits into four 16384-byte URBs.
    std::vector<uint8_t> vu8Read(4 * kArrived);
    uint32_t u32Size = static_cast<uint32_t>(vu8Read.size());
    EXPECT_EQ(OsPlatUsbScanRead(m_pfile, m_prequest, vu8Read.data(), u32Size, nullptr), 997u);
    // The cancel comes only after the first URB is done, so 16384 bytes have arrived.
    ASSERT_TRUE(m_emu.WaitFor("DONE 81 0 16384", 2000));
    OsPlatUsbScanCancel(m_pfile, m_prequest);
    uint32_t u32Count = 0;
    EXPECT_EQ(OsPlatUsbScanResult(m_prequest, &u32Count), 995u);
    ASSERT_EQ(u32Count, kArrived);
    EXPECT_EQ(std::vector<uint8_t>(vu8Read.begin(), vu8Read.begin() + kArrived), vu8Sent);
    // The URBs still pending are discarded by the cancel.
    EXPECT_TRUE(m_emu.WaitFor("DISCARD 81", 0));
    ASSERT_NO_FATAL_FAILURE(ClosePendingRead());
    EXPECT_EQ(m_emu.Violations(), std::vector<std::string>());
}

// Unplugged as the kernel does it: the pending read ends "not connected"
// (1167), and so does the next request, at once.
TEST_F(UsbEmuDevice, AnUnplugEndsAPendingReadAndRefusesTheNext)
{
    ASSERT_NO_FATAL_FAILURE(StartPendingRead());
    // The emulator unplugs the scanner while the read is pending.
    m_emu.Unplug();
    EXPECT_EQ(OsPlatHandleWait(m_hEvent, 1000), OS_STS_SUCCESS);
    uint32_t u32Count = 0;
    EXPECT_EQ(OsPlatUsbScanResult(m_prequest, &u32Count), 1167u);
    // The event is reset so that the next read cannot be taken for the earlier completion; that
    // read is refused with 1167 at once instead of pending.
    OsPlatHandleResetEvent(m_hEvent);
    EXPECT_EQ(OsPlatUsbScanRead(m_pfile, m_prequest, m_au8Data, sizeof(m_au8Data), nullptr), 1167u);
    ASSERT_NO_FATAL_FAILURE(ClosePendingRead());
}
