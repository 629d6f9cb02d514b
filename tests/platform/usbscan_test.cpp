#include "usbscan.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include "lasterror.h"
#include "os_capabilities.h"
#if ZVS_HAVE_LIBUSB
#include "usbscan_libusb.h"
#endif

namespace {

class UsbScanTest : public testing::Test {
protected:
    void SetUp() override { OsPlatUsbScanFakeReset(); }
    void TearDown() override { OsPlatUsbScanSetProvider(nullptr); }
};

} // namespace

TEST_F(UsbScanTest, OpensTakeTheScriptedResultsInTurnAndSetTheSystemsError)
{
    OsPlatUsbScanFakeOpen("\\\\.\\Usbscan1005", OS_STS_ACCESSDENIED);
    OsPlatUsbScanFakeOpen("\\\\.\\Usbscan1005", OS_STS_SUCCESS);
    struct Case {
        const char *szName;
        EOSSTS eossts;
        uint32_t u32LastError;
    } acase[] = {
        {"\\\\.\\USBSCAN1005", OS_STS_ACCESSDENIED, 5},
        {"\\\\.\\Usbscan1005", OS_STS_SUCCESS, 0},
        {"\\\\.\\usbscan1005", OS_STS_SUCCESS, 0},
        {"\\\\.\\Usbscan1006", OS_STS_FILENOTFOUND, 2},
    };
    OsPlatUsbScanFile *apfile[4] = {};
    for (size_t sizetIndex = 0; sizetIndex < 4; ++sizetIndex) {
        OsPlatSetLastError(0);
        EXPECT_EQ(OsPlatUsbScanOpen(acase[sizetIndex].szName, &apfile[sizetIndex]), acase[sizetIndex].eossts)
            << sizetIndex;
        EXPECT_EQ(OsPlatGetLastError(), acase[sizetIndex].u32LastError) << sizetIndex;
        EXPECT_EQ(apfile[sizetIndex] != nullptr, acase[sizetIndex].eossts == OS_STS_SUCCESS) << sizetIndex;
    }
    EXPECT_EQ(OsPlatUsbScanFakeOpenCount("\\\\.\\Usbscan1005"), 3u);
    EXPECT_EQ(OsPlatUsbScanFakeOpenFiles(), 2u);
    for (OsPlatUsbScanFile *pfile : apfile) {
        OsPlatUsbScanClose(pfile);
    }
    EXPECT_EQ(OsPlatUsbScanFakeOpenFiles(), 0u);
}

TEST_F(UsbScanTest, ControlCodesAnswerWhatWasScripted)
{
    OsPlatUsbScanFakeOpen("\\\\.\\Usbscan1", OS_STS_SUCCESS);
    OsPlatUsbScanChannelAlign alignScripted{8, 512, 512};
    OsPlatUsbScanFakeControl("\\\\.\\Usbscan1", OS_PLATUSBSCAN_GETCHANNELALIGN, OS_STS_SUCCESS, &alignScripted,
                             sizeof(alignScripted));
    OsPlatUsbScanFakeControl("\\\\.\\Usbscan1", 0x80002018, OS_STS_FAIL, nullptr, 0);
    OsPlatUsbScanFile *pfile = nullptr;
    ASSERT_EQ(OsPlatUsbScanOpen("\\\\.\\Usbscan1", &pfile), OS_STS_SUCCESS);

    OsPlatUsbScanChannelAlign align{};
    uint32_t u32Returned = 0;
    EXPECT_EQ(OsPlatUsbScanIoControl(pfile, OS_PLATUSBSCAN_GETCHANNELALIGN, &align, sizeof(align), &u32Returned),
              OS_STS_SUCCESS);
    EXPECT_EQ(u32Returned, sizeof(align));
    EXPECT_EQ(align.u32ReadDataAlignment, 512u);
    EXPECT_EQ(OsPlatUsbScanIoControl(pfile, OS_PLATUSBSCAN_GETCHANNELALIGN, &align, 8, &u32Returned),
              OS_STS_NOMEMORY);
    EXPECT_EQ(OsPlatUsbScanIoControl(pfile, 0x80002018, &align, sizeof(align), &u32Returned), OS_STS_FAIL);
    EXPECT_EQ(OsPlatUsbScanIoControl(pfile, 0x1234, &align, sizeof(align), &u32Returned), OS_STS_NOTSUPPORTED);
    OsPlatUsbScanClose(pfile);
    OsPlatUsbScanClose(nullptr);
}

TEST(UsbScan, DeviceNumbersComeOnlyFromUsbscanNames)
{
    struct Case {
        const char *szName;
        bool blNumber;
        uint32_t u32Number;
    } acase[] = {
        {"\\\\.\\Usbscan1005", true, 1005},   {"\\\\.\\USBSCAN0", true, 0},
        {"\\\\.\\Usbscan4294967295", true, UINT32_MAX}, {"\\\\.\\Usbscan4294967296", false, 0},
        {"\\\\.\\Usbscan", false, 0},         {"\\\\.\\Usbscan12a", false, 0},
        {"\\\\.\\Usbscan-1", false, 0},       {"/dev/bus/usb/001/005", false, 0},
        {"\\\\.\\Usbscan99999999999", false, 0},
    };
    for (const Case &c : acase) {
        uint32_t u32Number = 0;
        EXPECT_EQ(OsPlatUsbScanNumber(c.szName, &u32Number), c.blNumber) << c.szName;
        EXPECT_EQ(u32Number, c.u32Number) << c.szName;
    }
}

TEST(UsbScan, LibusbFindsNoDeviceUnderANameNoBusHas)
{
    if (access("/sys/bus/usb", F_OK) != 0) {
        GTEST_SKIP() << "no USB bus on this machine";
    }
#if ZVS_HAVE_LIBUSB
    OsPlatUsbScanSetProvider(OsPlatUsbScanLibusbProvider());
    OsPlatUsbScanFile *pfile = nullptr;
    EXPECT_EQ(OsPlatUsbScanOpen("\\\\.\\Usbscan999999", &pfile), OS_STS_FILENOTFOUND);
    EXPECT_EQ(OsPlatGetLastError(), 2u);
    EXPECT_EQ(OsPlatUsbScanOpen("/dev/bus/usb/001/001", &pfile), OS_STS_FILENOTFOUND);
    EXPECT_EQ(pfile, nullptr);
    OsPlatUsbScanTerminate();
    OsPlatUsbScanTerminate();
    OsPlatUsbScanSetProvider(nullptr);
#else
    GTEST_SKIP() << "built without libusb";
#endif
}
