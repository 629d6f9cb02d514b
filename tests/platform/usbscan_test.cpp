/*
 * Tests the usbscan layer as its callers see it. Names of the form \\.\UsbscanN with an optional
 * \pipe suffix are parsed into a device number and a pipe index. Opens and control codes answer
 * with results scripted per name by the OsPlatUsbScanFake calls, and libusb error and transfer
 * status codes are mapped to last-error values. USB descriptor bytes are read into channel
 * alignment, pipe and device records, and control records are packed into 8-byte setup packets.
 * The scripted results are shared state, so the fixture tests reset them first and hand nullptr to
 * OsPlatUsbScanSetProvider afterwards.
 */
#include "usbscan.h"

#include <gtest/gtest.h>

#include <vector>

#include "lasterror.h"
#include "usbdescriptor.h"
#include "usbscan_libusb.h"

namespace {

// Fixture for the tests that script opens and controls; counts such as OsPlatUsbScanFakeOpenFiles
// below are only right if nothing is left over from an earlier test.
class UsbScanTest : public testing::Test {
protected:
    void SetUp() override { OsPlatUsbScanFakeReset(); }
    void TearDown() override { OsPlatUsbScanSetProvider(nullptr); }
};

} // namespace

// The three opens of device 1005 differ only in letter case, yet they take the two scripted
// results in order and are counted as three opens of one name, so names match without regard to
// case. The third open still succeeds after both scripted results are used up. Device 1006 was
// never scripted and fails as not found.
TEST_F(UsbScanTest, OpensTakeTheScriptedResultsInTurnAndSetTheSystemsError)
{
    OsPlatUsbScanFakeOpen("\\\\.\\Usbscan1005", OS_STS_ACCESSDENIED);
    OsPlatUsbScanFakeOpen("\\\\.\\Usbscan1005", OS_STS_SUCCESS);
    OsPlatUsbScanFakeOpen("\\\\.\\Usbscan1007\\2", OS_STS_BUSY);
    struct Case {
        const char *szName;
        EOSSTS eossts;
        uint32_t u32LastError;
    } acase[] = {
        {"\\\\.\\USBSCAN1005", OS_STS_ACCESSDENIED, 5},
        {"\\\\.\\Usbscan1005", OS_STS_SUCCESS, 0},
        {"\\\\.\\usbscan1005", OS_STS_SUCCESS, 0},
        {"\\\\.\\Usbscan1006", OS_STS_FILENOTFOUND, 2},
        {"\\\\.\\Usbscan1007\\2", OS_STS_BUSY, 170},
    };
    OsPlatUsbScanFile *apfile[5] = {};
    for (size_t sizetIndex = 0; sizetIndex < 5; ++sizetIndex) {
        // Cleared before each open so that each expected last error belongs to that open alone; a
        // successful open must leave it at 0.
        OsPlatSetLastError(0);
        EXPECT_EQ(OsPlatUsbScanOpen(acase[sizetIndex].szName, &apfile[sizetIndex]), acase[sizetIndex].eossts)
            << sizetIndex;
        EXPECT_EQ(OsPlatGetLastError(), acase[sizetIndex].u32LastError) << sizetIndex;
        // A handle comes back exactly when the open succeeds, and a failed open leaves its slot
        // null.
        EXPECT_EQ(apfile[sizetIndex] != nullptr, acase[sizetIndex].eossts == OS_STS_SUCCESS) << sizetIndex;
    }
    EXPECT_EQ(OsPlatUsbScanFakeOpenCount("\\\\.\\Usbscan1005"), 3u);
    EXPECT_EQ(OsPlatUsbScanFakeOpenFiles(), 2u);
    // Every slot is closed, the three null ones included, which must bring the open-file count
    // from 2 back to 0.
    for (OsPlatUsbScanFile *pfile : apfile) {
        OsPlatUsbScanClose(pfile);
    }
    EXPECT_EQ(OsPlatUsbScanFakeOpenFiles(), 0u);
}

// Scripted controls answer per name and code. The scripted alignment is copied out along with its
// size, a code scripted to fail returns that failure, and a code never scripted is reported as not
// supported.
TEST_F(UsbScanTest, ControlCodesAnswerWhatWasScripted)
{
    OsPlatUsbScanFakeOpen("\\\\.\\Usbscan1", OS_STS_SUCCESS);
    // The middle field is the read alignment, which is checked as 512 below.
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
    // An 8-byte output buffer is too small for the scripted record, and the call answers no
    // memory.
    EXPECT_EQ(OsPlatUsbScanIoControl(pfile, OS_PLATUSBSCAN_GETCHANNELALIGN, &align, 8, &u32Returned),
              OS_STS_NOMEMORY);
    EXPECT_EQ(OsPlatUsbScanIoControl(pfile, 0x80002018, &align, sizeof(align), &u32Returned), OS_STS_FAIL);
    EXPECT_EQ(OsPlatUsbScanIoControl(pfile, 0x1234, &align, sizeof(align), &u32Returned), OS_STS_NOTSUPPORTED);
    OsPlatUsbScanClose(pfile);
    // A null handle may be passed to close.
    OsPlatUsbScanClose(nullptr);
}

// The number is the run of decimal digits right after the Usbscan prefix, and the prefix matches
// in any case. The run must be non-empty, all digits, fit in 32 bits and end the name. So
// 4294967295 is accepted, while 4294967296, an 11-digit run, a sign, a trailing letter or a pipe
// suffix make the call return false.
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
        {"\\\\.\\Usbscan99999999999", false, 0}, {"\\\\.\\Usbscan1005\\1", false, 0},
    };
    for (const Case &c : acase) {
        // Starts at 0 and must still be 0 after each name that is refused.
        uint32_t u32Number = 0;
        EXPECT_EQ(OsPlatUsbScanNumber(c.szName, &u32Number), c.blNumber) << c.szName;
        EXPECT_EQ(u32Number, c.u32Number) << c.szName;
    }
}

// A name with no suffix gives OS_PLATUSBSCAN_DEVICEFILE as its pipe. A suffix is one backslash and
// a pipe index from 0 to 7 with no leading zero. So 8, an empty suffix, 01, a second level, a
// letter or a forward slash are refused, along with any name the number rule refuses.
TEST(UsbScan, NamesGiveTheDeviceNumberAndThePipeIndex)
{
    struct Case {
        const char *szName;
        bool blParsed;
        uint32_t u32Number;
        int32_t s32Pipe;
    } acase[] = {
        {"\\\\.\\Usbscan1005", true, 1005, OS_PLATUSBSCAN_DEVICEFILE},
        {"\\\\.\\usbscan1005\\0", true, 1005, 0},
        {"\\\\.\\USBSCAN4294967295\\7", true, UINT32_MAX, 7},
        {"\\\\.\\Usbscan1005\\8", false, 0, 0},
        {"\\\\.\\Usbscan1005\\", false, 0, 0},
        {"\\\\.\\Usbscan1005\\01", false, 0, 0},
        {"\\\\.\\Usbscan1005\\1\\2", false, 0, 0},
        {"\\\\.\\Usbscan1005\\a", false, 0, 0},
        {"\\\\.\\Usbscan\\1", false, 0, 0},
        {"\\\\.\\Usbscan4294967296\\1", false, 0, 0},
        {"\\\\.\\Usbscan1005/1", false, 0, 0},
        {"/dev/bus/usb/001/005", false, 0, 0},
    };
    for (const Case &c : acase) {
        uint32_t u32Number = 0;
        int32_t s32Pipe = 0;
        EXPECT_EQ(OsPlatUsbScanParseName(c.szName, &u32Number, &s32Pipe), c.blParsed) << c.szName;
        EXPECT_EQ(u32Number, c.u32Number) << c.szName;
        EXPECT_EQ(s32Pipe, c.s32Pipe) << c.szName;
    }
    // A null name is refused without either output pointer being written, so null outputs are
    // allowed here.
    EXPECT_FALSE(OsPlatUsbScanParseName(nullptr, nullptr, nullptr));
}

// The map at the back end's boundary; no device needed.
TEST(UsbScan, LibusbAnswersBecomeWindowsErrors)
{
    // Pairs each libusb return code with the last-error value it must map to; -99, a code outside
    // those listed, maps to the same value as -1.
    struct Error {
        int lError;
        uint32_t u32Error;
    } aerror[] = {
        {0, 0},      {-1, 31},  {-2, 87}, {-3, 5},  {-4, 1167}, {-5, 31},  {-6, 170},
        {-7, 31},    {-8, 31},  {-9, 31}, {-10, 31}, {-11, 1450}, {-12, 50}, {-99, 31},
    };
    for (const Error &e : aerror) {
        EXPECT_EQ(OsPlatUsbScanLibusbError(e.lError), e.u32Error) << e.lError;
    }
    // Completed, error, timed out, cancelled, stall, no device, overflow.
    const uint32_t au32Status[] = {0, 31, 31, 995, 31, 1167, 31};
    // The status index follows the order in the comment above, from completed at 0 to overflow at
    // 6. Apart from completed, only cancelled and no device get values of their own.
    for (int lStatus = 0; lStatus < 7; ++lStatus) {
        EXPECT_EQ(OsPlatUsbScanLibusbStatus(lStatus), au32Status[lStatus]) << lStatus;
    }
}

namespace {

// Builds a 9-byte USB interface descriptor: length, type 4, interface number, alternate setting,
// endpoint count and class, with subclass, protocol and string index left 0.
std::vector<uint8_t> UsbScanTestInterface(uint8_t a_u8Number, uint8_t a_u8Alternate, uint8_t a_u8Endpoints,
                                          uint8_t a_u8Class)
{
    return {9, 4, a_u8Number, a_u8Alternate, a_u8Endpoints, a_u8Class, 0, 0, 0};
}

// Builds a 7-byte endpoint descriptor of type 5. The packet size is split low byte first into
// bytes 4 and 5, and the interval in byte 6 is left 0 for callers to set, as the pipe test does.
std::vector<uint8_t> UsbScanTestEndpoint(uint8_t a_u8Address, uint8_t a_u8Transfer, uint16_t a_u16Size)
{
    return {7, 5, a_u8Address, a_u8Transfer, static_cast<uint8_t>(a_u16Size), static_cast<uint8_t>(a_u16Size >> 8), 0};
}

// A device descriptor, then configuration 1 made of the parts.
std::vector<uint8_t> UsbScanTestDescriptors(const std::vector<std::vector<uint8_t>> &a_vvu8Parts)
{
    // The configuration header carries value 1 in byte 5, the value the tests ask for. Bytes 2 and
    // 3 hold the total length and are filled in once the parts are appended.
    std::vector<uint8_t> vu8Configuration = {9, 2, 0, 0, 3, 1, 0, 0x80, 50};
    for (const std::vector<uint8_t> &vu8Part : a_vvu8Parts) {
        vu8Configuration.insert(vu8Configuration.end(), vu8Part.begin(), vu8Part.end());
    }
    // The total covers the header and every part, stored low byte first. For a header, one
    // interface and two endpoints it is 9 + 9 + 14 = 32, stored as 32, 0.
    vu8Configuration[2] = static_cast<uint8_t>(vu8Configuration.size());
    vu8Configuration[3] = static_cast<uint8_t>(vu8Configuration.size() >> 8);
    // An 18-byte device descriptor: bcdUSB in bytes 2-3, packet size 64 in byte 7, then vendor,
    // product and device release little-endian in bytes 8-13, string indices 1, 2, 3 and one
    // configuration. The configuration follows at offset 18.
    std::vector<uint8_t> vu8Data = {18, 1, 0, 2, 0, 0, 0, 64, 0xb8, 0x04, 0x42, 0x01, 0, 1, 1, 2, 3, 1};
    vu8Data.insert(vu8Data.end(), vu8Configuration.begin(), vu8Configuration.end());
    return vu8Data;
}

} // namespace

// Interfaces: HID, still image without bulk OUT, an alternate setting of
// the scanner's, then the scanner's own.
TEST(UsbScan, DescriptorsGiveTheAlignmentOfTheFirstScannerInterface)
{
    constexpr uint8_t kBulk = 2;
    constexpr uint8_t kInterrupt = 3;
    struct Case {
        const char *szCase;
        uint16_t u16BulkIn;
        uint16_t u16BulkOut;
        bool blInterrupt;
        OsPlatUsbScanChannelAlign align;
    } acase[] = {
        {"high speed", 512, 512, true, {16, 512, 512}},
        {"super speed", 1024, 1024, true, {16, 1024, 1024}},
        {"full speed without events", 64, 64, false, {0, 64, 64}},
        {"burst bits above the size", 0x1200, 0x0200, true, {16, 512, 512}},
    };
    for (const Case &c : acase) {
        SCOPED_TRACE(c.szCase);
        std::vector<uint8_t> vu8Data = UsbScanTestDescriptors({
            UsbScanTestInterface(0, 0, 1, 0x03),
            UsbScanTestEndpoint(0x81, kInterrupt, 8),
            UsbScanTestInterface(1, 0, 1, 0x06),
            UsbScanTestEndpoint(0x81, kBulk, 64),
            UsbScanTestInterface(1, 1, 2, 0xff),
            UsbScanTestEndpoint(0x86, kBulk, 8),
            UsbScanTestEndpoint(0x07, kBulk, 8),
            UsbScanTestInterface(2, 0, static_cast<uint8_t>(c.blInterrupt ? 4 : 2), 0xff),
            UsbScanTestEndpoint(0x82, kBulk, c.u16BulkIn),
            UsbScanTestEndpoint(0x03, kBulk, c.u16BulkOut),
            UsbScanTestEndpoint(0x84, kBulk, 8),
            UsbScanTestEndpoint(0x85, kInterrupt, 16),
        });
        OsPlatUsbScanChannelAlign align{};
        ASSERT_TRUE(OsPlatUsbDescriptorChannelAlign(vu8Data.data(), vu8Data.size(), 1, &align));
        EXPECT_EQ(align.u32EventChannelSize, c.align.u32EventChannelSize);
        EXPECT_EQ(align.u32ReadDataAlignment, c.align.u32ReadDataAlignment);
        EXPECT_EQ(align.u32WriteDataAlignment, c.align.u32WriteDataAlignment);
        // Configuration value 2 is not in the data, so the call must fail.
        EXPECT_FALSE(OsPlatUsbDescriptorChannelAlign(vu8Data.data(), vu8Data.size(), 2, &align)) << "no such value";
        // Every shorter prefix must fail. The configuration's total length always reaches the last
        // byte, so any cut leaves it running past the data, and a cut inside the device descriptor
        // fails sooner.
        for (size_t sizetCut = 0; sizetCut < vu8Data.size(); ++sizetCut) {
            EXPECT_FALSE(OsPlatUsbDescriptorChannelAlign(vu8Data.data(), sizetCut, 1, &align)) << sizetCut;
        }
    }
}

// Lengths that do not hold together end the reading.
TEST(UsbScan, DescriptorsWhoseLengthsDoNotHoldTogetherAreRefused)
{
    // Byte map of this data: device descriptor 0-17, configuration header 18-26 with its total of
    // 32 at 20-21, interface 27-35, endpoints 36-42 and 43-49, 50 bytes in all.
    const std::vector<uint8_t> vu8Good = UsbScanTestDescriptors({
        UsbScanTestInterface(0, 0, 2, 0x06),
        UsbScanTestEndpoint(0x81, 2, 512),
        UsbScanTestEndpoint(0x02, 2, 512),
    });
    OsPlatUsbScanChannelAlign align{};
    ASSERT_TRUE(OsPlatUsbDescriptorChannelAlign(vu8Good.data(), vu8Good.size(), 1, &align));
    struct Case {
        const char *szCase;
        size_t sizetAt;
        uint8_t u8Value;
    } acase[] = {
        {"device length 0", 0, 0},         {"device length past the data", 0, 0xff},
        {"not a device", 1, 2},             {"configuration total below its header", 20, 8},
        {"configuration total past the data", 21, 1}, {"descriptor length 0", 27, 0},
        {"descriptor length 1", 36, 1},     {"endpoint length past its configuration", 43, 9},
    };
    // Each case changes one byte. An 8 at 20 makes the total smaller than the 9-byte header. A 1
    // at 21 makes it 32 + 256 = 288 against the 32 bytes present. A 9 at 43 makes the second
    // endpoint run to 52, past the configuration's end at 50.
    for (const Case &c : acase) {
        std::vector<uint8_t> vu8Data = vu8Good;
        vu8Data[c.sizetAt] = c.u8Value;
        EXPECT_FALSE(OsPlatUsbDescriptorChannelAlign(vu8Data.data(), vu8Data.size(), 1, &align)) << c.szCase;
    }
    // Null data with length 0 is refused too.
    EXPECT_FALSE(OsPlatUsbDescriptorChannelAlign(nullptr, 0, 1, &align));
}

// The pipe configuration is the scanner interface's endpoints in order, at
// most 8 of them, sizes without the burst bits; the device descriptor is
// read little-endian.
TEST(UsbScan, DescriptorsGiveThePipeConfigurationAndTheDeviceDescriptor)
{
    // A HID interface with its own interrupt endpoint comes first and must not feed the scanner's
    // event size; interface 3 declares 10 endpoints.
    std::vector<std::vector<uint8_t>> vvu8Parts = {UsbScanTestInterface(0, 0, 1, 0x03),
                                                   UsbScanTestEndpoint(0x81, 3, 8),
                                                   UsbScanTestInterface(3, 0, 10, 0xff)};
    // Endpoint n is IN when n is odd and interrupt only for n = 5. Its packet size is 64 times n
    // plus the 0x1000 bit, and its interval is n. Since 64 times 10 is 640, below 0x1000, the bit
    // never overlaps the size.
    for (uint8_t u8Endpoint = 1; u8Endpoint <= 10; ++u8Endpoint) {
        bool blIn = (u8Endpoint % 2) != 0;
        vvu8Parts.push_back(UsbScanTestEndpoint(static_cast<uint8_t>(u8Endpoint | (blIn ? 0x80 : 0)),
                                                static_cast<uint8_t>(u8Endpoint == 5 ? 3 : 2),
                                                static_cast<uint16_t>(0x1000 | (64 * u8Endpoint))));
        vvu8Parts.back()[6] = u8Endpoint;
    }
    std::vector<uint8_t> vu8Data = UsbScanTestDescriptors(vvu8Parts);
    OsPlatUsbScanInterface scanner{};
    ASSERT_TRUE(OsPlatUsbDescriptorScanner(vu8Data.data(), vu8Data.size(), 1, &scanner));
    EXPECT_EQ(scanner.u8InterfaceNumber, 3);
    // 320 is endpoint 5's size, 64 times 5. The read alignment comes from endpoint 1, the first
    // bulk IN, and the write alignment from endpoint 2, the first bulk OUT.
    EXPECT_EQ(scanner.align.u32EventChannelSize, 320u);
    EXPECT_EQ(scanner.align.u32ReadDataAlignment, 64u);
    EXPECT_EQ(scanner.align.u32WriteDataAlignment, 128u);
    // Ten endpoints are declared, but only the first eight become pipes.
    ASSERT_EQ(scanner.pipes.u32NumberOfPipes, 8u);
    for (uint32_t u32Pipe = 0; u32Pipe < 8; ++u32Pipe) {
        const OsPlatUsbScanPipeInformation &pipe = scanner.pipes.aPipeInfo[u32Pipe];
        uint8_t u8Endpoint = static_cast<uint8_t>(u32Pipe + 1);
        EXPECT_EQ(pipe.u8EndpointAddress, u8Endpoint | ((u8Endpoint % 2) != 0 ? 0x80 : 0)) << u32Pipe;
        EXPECT_EQ(pipe.u16MaximumPacketSize, 64 * u8Endpoint) << u32Pipe;
        EXPECT_EQ(pipe.u8Interval, u8Endpoint) << u32Pipe;
        EXPECT_EQ(pipe.u32PipeType, u8Endpoint == 5 ? OS_PLATUSBSCAN_PIPE_INTERRUPT : OS_PLATUSBSCAN_PIPE_BULK);
    }
    OsPlatUsbScanDeviceDescriptor device{};
    ASSERT_TRUE(OsPlatUsbDescriptorDevice(vu8Data.data(), vu8Data.size(), &device));
    EXPECT_EQ(device.u8Length, 18);
    // Bytes 0x00, 0x02 read little-endian give 0x0200, and the product bytes 0x42, 0x01 give
    // 0x0142 the same way.
    EXPECT_EQ(device.u16Usb, 0x0200);
    EXPECT_EQ(device.u8MaxPacketSize0, 64);
    EXPECT_EQ(device.u16Vendor, 0x04b8);
    EXPECT_EQ(device.u16Product, 0x0142);
    EXPECT_EQ(device.u16Device, 0x0100);
    EXPECT_EQ(device.u8SerialNumber, 3);
    EXPECT_EQ(device.u8NumConfigurations, 1);
    // 17 bytes are one short of the device descriptor, and setting byte 1 to 2 gives it the
    // configuration type, so both are refused.
    EXPECT_FALSE(OsPlatUsbDescriptorDevice(vu8Data.data(), 17, &device));
    vu8Data[1] = 2;
    EXPECT_FALSE(OsPlatUsbDescriptorDevice(vu8Data.data(), vu8Data.size(), &device));
    EXPECT_FALSE(OsPlatUsbDescriptorDevice(nullptr, 0, &device));
}

// The request type keeps direction and type, and names the device.
TEST(UsbScan, ControlRecordsBecomeSetupPackets)
{
    struct Setup {
        IO_BLOCK_EX block;
        uint32_t u32Out;
        bool blBuilt;
        std::vector<uint8_t> vu8Setup;
    } asetup[] = {
        {{0x0102, 0x40, nullptr, 0x0304, 0x0c, 2, 1}, 0x40, true, {0xc0, 0x0c, 0x02, 0x01, 0x04, 0x03, 0x40, 0x00}},
        {{0, 8, nullptr, 1, 0x09, 1, 0}, 100, true, {0x20, 0x09, 0, 0, 1, 0, 8, 0}},
        {{0x0100, 18, nullptr, 0, 0x06, 0, 1}, 18, true, {0x80, 0x06, 0, 1, 0, 0, 18, 0}},
        {{0, 0, nullptr, 0, 0, 3, 1}, 0, false, {}},
        {{0x10000, 0, nullptr, 0, 0, 2, 1}, 0, false, {}},
        {{0, 0x10000, nullptr, 0, 0, 2, 1}, 0x10000, false, {}},
        {{0, 0, nullptr, 0x10000, 0, 2, 1}, 0, false, {}},
        {{0, 19, nullptr, 0, 0x06, 0, 1}, 18, false, {}},
    };
    // Worked from the first row: the first field, 0x0102, fills bytes 2-3 and the fourth, 0x0304,
    // fills bytes 4-5, both low byte first. The second field, 0x40, is the length in bytes 6-7,
    // and the fifth, 0x0c, is the request in byte 1. The last two fields give type 2 and direction
    // 1, folded into 0xc0 = 0x80 | 2 << 5 with the recipient bits left 0.
    for (const Setup &s : asetup) {
        uint8_t au8Setup[8] = {};
        // Refused are type 3, any 16-bit field set to 0x10000, and a length of 19 with direction 1
        // where the caller's output holds 18. In the second row, a length of 8 with direction 0
        // and an output of 100 passes.
        ASSERT_EQ(OsPlatUsbScanSetupPacket(&s.block, sizeof(s.block), s.u32Out, au8Setup), s.blBuilt);
        if (s.blBuilt) {
            EXPECT_EQ(std::vector<uint8_t>(au8Setup, au8Setup + 8), s.vu8Setup);
        }
    }
    uint8_t au8Setup[8] = {};
    // The same valid record is refused when its stated size is 20 rather than sizeof(IO_BLOCK_EX),
    // and a null record is refused as well.
    EXPECT_FALSE(OsPlatUsbScanSetupPacket(&asetup[0].block, 20, 0x40, au8Setup));
    EXPECT_FALSE(OsPlatUsbScanSetupPacket(nullptr, sizeof(IO_BLOCK_EX), 0x40, au8Setup));
}
