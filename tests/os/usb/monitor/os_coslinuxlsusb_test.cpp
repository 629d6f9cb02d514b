/*
 * Tests COsLinuxLsUsb, which turns verbose lsusb output into OsUsbOpen items, and the OsLinuxTool
 * table of tool paths and time-outs. The parse helpers pass lines one at a time to ParseLine. Each
 * time it returns true, a device block has completed: the item is turned into a comparable
 * LsUsbTestDevice and reset before the next block. The listing tests write a shell script that
 * acts as lsusb, point the tool table at it, and read the result through GetFirstAndLock, GetNext
 * and Unlock. TearDown resets the table so that a path or time-out set by one test does not reach
 * the next.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "os_coslog.h"
#include "os_testenv.h"
#include "usb/devicelist/os_cosdevicelist.h"
#include "usb/discovery/os_cosdnsresolver.h"
#include "usb/monitor/os_coslinuxlsusb.h"
#include "usb/monitor/os_coslinuxtool.h"

namespace {

// Captured the way "lsusb -v" prints: an empty line before each "Bus "
// line, none after the last device.
const char *const s_aszLsUsbTestListing[] = {
    "\n",
    "Bus 001 Device 004: ID 04b8:0142 Seiko Epson Corp. GT-F730\n",
    "Device Descriptor:\n",
    "  bLength                18\n",
    "  bcdUSB               2.00\n",
    "  bMaxPacketSize0        64\n",
    "  idVendor           0x04b8 Seiko Epson Corp.\n",
    "  iSerial                 3 L7CZ012345\r\n",
    "  Configuration Descriptor:\n",
    "    Interface Descriptor:\n",
    "      bInterfaceNumber        0\n",
    "      Endpoint Descriptor:\n",
    "        bEndpointAddress     0x81  EP 1 IN\n",
    "        wMaxPacketSize     0x0200  1x 512 bytes\n",
    "      Endpoint Descriptor:\n",
    "        bEndpointAddress     0x02  EP 2 OUT\n",
    "        wMaxPacketSize     0x0200  1x 512 bytes\n",
    "Device Status:     0x0001\n",
    "  Self Powered\n",
    "\n",
    "Bus 002 Device 002: ID 1d6b:0003 Linux Foundation 3.0 root hub\n",
    "  iSerial                 1 0000:00:14.0\n",
    "    Interface Descriptor:\n",
    "      Endpoint Descriptor:\n",
    "        bEndpointAddress     0x83  EP 3 IN\n",
    "        wMaxPacketSize     0x0400  1x 1024 bytes\n",
};

// The parts of a parsed item that the tests compare. EXPECT_EQ uses the operator== and operator<<
// defined below to compare and print them.
struct LsUsbTestDevice {
    int32_t lVid;
    int32_t lPid;
    std::string szSerial;
    int32_t eosusbversion;
    std::vector<uint8_t> au8Endpoints;
};

// Keeps the endpoint of each pipe slot in table order and skips every slot whose endpoint is 0.
// For example, pipes {0x81, 0x02, 0, ...} give {0x81, 0x02}.
std::vector<uint8_t> LsUsbTestEndpoints(const OsUsbOpen &a_osusbopen)
{
    std::vector<uint8_t> au8;
    for (const OsUsbOpenPipe &osusbopenpipe : a_osusbopen.osusbopenpipe) {
        if (osusbopenpipe.u8Endpoint != 0) {
            au8.push_back(osusbopenpipe.u8Endpoint);
        }
    }
    return au8;
}

LsUsbTestDevice LsUsbTestDeviceOf(const OsUsbOpen &a_osusbopen)
{
    // Checks what every parsed device must carry: a USB wire, event 1, and the same serial in both
    // serial fields. EXPECT is used rather than ASSERT because gtest's ASSERT cannot return from a
    // function that returns a value.
    const OsUsbFind &f = a_osusbopen.osusbfind;
    EXPECT_EQ(f.eosusbwire, OS_USBWIRE_USB);
    EXPECT_EQ(f.lEvent, 1);
    EXPECT_STREQ(f.szSerialNumber, f.szUsbSerialNumber);
    return {f.lVid, f.lPid, f.szSerialNumber, f.eosusbversion, LsUsbTestEndpoints(a_osusbopen)};
}

bool operator==(const LsUsbTestDevice &a_left, const LsUsbTestDevice &a_right)
{
    return a_left.lVid == a_right.lVid && a_left.lPid == a_right.lPid && a_left.szSerial == a_right.szSerial &&
           a_left.eosusbversion == a_right.eosusbversion && a_left.au8Endpoints == a_right.au8Endpoints;
}

std::ostream &operator<<(std::ostream &a_os, const LsUsbTestDevice &a_device)
{
    // std::hex stays set for the rest of the statement, so the version and endpoints print in hex
    // too. The scanner prints as "4b8:142 <L7CZ012345> 200 [81 2 ]".
    a_os << std::hex << a_device.lVid << ":" << a_device.lPid << " <" << a_device.szSerial << "> "
         << a_device.eosusbversion << " [";
    for (uint8_t u8 : a_device.au8Endpoints) {
        // The cast is needed because a uint8_t would otherwise print as a character.
        a_os << static_cast<int>(u8) << " ";
    }
    return a_os << "]";
}

// The devices the parser completes from the lines, and what it has open
// when they end.
std::vector<LsUsbTestDevice> LsUsbTestParse(COsLinuxLsUsb *a_poslinuxlsusb, const std::vector<std::string> &a_aszLines)
{
    std::vector<LsUsbTestDevice> adevice;
    // One item is reused for every block. It is value-initialised again after each completed
    // device, so no field of one device carries into the next.
    auto posusbopen = std::make_unique<OsUsbOpen>();
    for (const std::string &szLine : a_aszLines) {
        if (a_poslinuxlsusb->ParseLine(posusbopen.get(), szLine.c_str())) {
            adevice.push_back(LsUsbTestDeviceOf(*posusbopen));
            *posusbopen = OsUsbOpen{};
        }
    }
    return adevice;
}

class LsUsbTest : public OsTestServicesEnv {
protected:
    void TearDown() override
    {
        // The tool table is global, so a fake path or time-out must be undone before the next
        // test.
        OsLinuxToolReset();
        OsTestServicesEnv::TearDown();
    }

    // A fake lsusb: the lines, then the given shell tail.
    void FakeLsUsb(const std::vector<std::string> &a_aszLines, const std::string &a_szTail = "")
    {
        std::string szCanned;
        for (const std::string &szLine : a_aszLines) {
            szCanned += szLine;
        }
        OsTestWriteFile(PathOf("lsusb.out"), szCanned);
        // The script writes its arguments to lsusb.args, prints the canned output, then runs the
        // tail. lsusb.args therefore exists only once the script has run. The single quotes keep
        // each path as one word.
        OsTestWriteFile(PathOf("lsusb"), "#!/bin/sh\necho \"$@\" > '" + PathOf("lsusb.args") + "'\ncat '" +
                                             PathOf("lsusb.out") + "'\n" + a_szTail);
        // The script must be executable for the spawn to run it.
        ASSERT_EQ(chmod(PathOf("lsusb").c_str(), 0755), 0);
        ASSERT_TRUE(OsLinuxToolSetPath(OS_LINUXTOOL_LSUSB, PathOf("lsusb").c_str()));
    }

    std::vector<LsUsbTestDevice> Listing(COsLinuxLsUsb *a_poslinuxlsusb, bool *a_pblRan = nullptr)
    {
        std::vector<LsUsbTestDevice> adevice;
        // Unlock is called even when GetFirstAndLock returns nullptr, as the missing-tool test
        // also does.
        OsUsbOpen *posusbopen = a_poslinuxlsusb->GetFirstAndLock();
        for (; posusbopen != nullptr; posusbopen = a_poslinuxlsusb->GetNext(posusbopen)) {
            adevice.push_back(LsUsbTestDeviceOf(*posusbopen));
        }
        a_poslinuxlsusb->Unlock();
        if (a_pblRan != nullptr) {
            *a_pblRan = OsTestExists(PathOf("lsusb.args"));
        }
        return adevice;
    }
};

// The serial loses its trailing \r. The endpoints 0x81 and 0x02 come from the one interface, and
// the version 0x200 from wMaxPacketSize 0x0200.
const LsUsbTestDevice s_lsusbtestdeviceScanner{0x04b8, 0x0142, "L7CZ012345", 0x200, {0x81, 0x02}};
// The hub's serial keeps its colons and dots because only the text after the last space is taken.
// Its version 0x300 comes from wMaxPacketSize 0x0400.
const LsUsbTestDevice s_lsusbtestdeviceHub{0x1d6b, 0x0003, "0000:00:14.0", 0x300, {0x83}};

} // namespace

TEST_F(LsUsbTest, ParsesDevicesFromTheirBlocks)
{
    // With no device list, nothing is filtered and every valid block is reported.
    COsLinuxLsUsb oslinuxlsusb(nullptr);
    std::vector<std::string> aszLines(std::begin(s_aszLsUsbTestListing), std::end(s_aszLsUsbTestListing));
    // The listing has no empty line after its last device, and ParseLine completes a block only on
    // an empty line, so one is added.
    aszLines.emplace_back("\n");
    EXPECT_EQ(LsUsbTestParse(&oslinuxlsusb, aszLines),
              (std::vector<LsUsbTestDevice>{s_lsusbtestdeviceScanner, s_lsusbtestdeviceHub}));
}

TEST_F(LsUsbTest, ReadsOnlyWhatTheBlockRulesAllow)
{
    // In the zero-id case, vid 0000 is rejected, its iSerial is skipped, and pid 0000 is rejected
    // too, so only 04b8:0001 is kept. In the three-interface case, the second interface writes
    // 0x83 over slot 0 and leaves 0x02 in slot 1, and the third interface is not read, which gives
    // {0x83, 0x02}.
    struct {
        const char *szName;
        std::vector<std::string> aszLines;
        std::vector<LsUsbTestDevice> adevice;
    } aCases[] = {
        {"a zero id opens no block, and what follows it up to the next Bus line is ignored",
         {"Bus 001 Device 001: ID 0000:0142 x\n", "  iSerial  3 A\n", "\n", "Bus 001 Device 002: ID 04b8:0000\n",
          "\n", "Bus 001 Device 003: ID 04b8:0001 y\n", "\n"},
         {{0x04b8, 0x0001, "", 0, {}}}},
        {"a Bus line without an id opens no block", {"Bus 001 Device 001: 04b8:0142\n", "\n"}, {}},
        {"an empty line outside a block completes nothing", {"\n", "\r\n", "  iSerial 3 X\n", "\n"}, {}},
        {"a Bus line that cuts a block off leaves nothing of it",
         {"Bus 001 Device 001: ID 04b8:0142\n", "  iSerial  3 OLD\n", "Interface Descriptor:\n",
          "Endpoint Descriptor:\n", "bEndpointAddress 0x81\n", "Bus 001 Device 002: ID 04b8:0143\n", "\n"},
         {{0x04b8, 0x0143, "", 0, {}}}},
        {"the second interface's endpoints go over the first's, and a third is not read",
         {"Bus 001 Device 001: ID 04b8:0142\n", "Interface Descriptor:\n", "Endpoint Descriptor:\n",
          "bEndpointAddress 0x81\n", "Endpoint Descriptor:\n", "bEndpointAddress 0x02\n", "Interface Descriptor:\n",
          "Endpoint Descriptor:\n", "bEndpointAddress 0x83\n", "Interface Descriptor:\n", "Endpoint Descriptor:\n",
          "bEndpointAddress 0x84\n", "Endpoint Descriptor:\n", "bEndpointAddress 0x05\n",
          "wMaxPacketSize 0x0400\n", "\n"},
         {{0x04b8, 0x0142, "", 0, {0x83, 0x02}}}},
        {"an address before the interface's first endpoint descriptor is ignored",
         {"Bus 001 Device 001: ID 04b8:0142\n", "Interface Descriptor:\n", "bEndpointAddress 0x81\n", "\n"},
         {{0x04b8, 0x0142, "", 0, {}}}},
        {"the serial is what follows the last space, cut at the line end",
         {"Bus 001 Device 001: ID 04b8:0142\n", "  iSerial   3 abc def\r\n", "\n",
          "Bus 001 Device 002: ID 04b8:0142\n", "  iSerial                 0 \n", "\n"},
         {{0x04b8, 0x0142, "def", 0, {}}, {0x04b8, 0x0142, "", 0, {}}}},
    };
    for (const auto &c : aCases) {
        SCOPED_TRACE(c.szName);
        // Each case gets a fresh parser so that no open block or interface count is carried over.
        COsLinuxLsUsb oslinuxlsusb(nullptr);
        EXPECT_EQ(LsUsbTestParse(&oslinuxlsusb, c.aszLines), c.adevice);
    }
}

// USB 1.1 is 0x101; a packet size below 64 is logged with its value.
TEST_F(LsUsbTest, VersionIsTheLargestThePacketSizesGive)
{
    struct {
        std::vector<const char *> apszSizes;
        int32_t eosusbversion;
        bool blLogged;
    } aCases[] = {
        {{"0x0008"}, 0x101, true},  {{"0x0040"}, 0x101, false},          {{"0x0200"}, 0x200, false},
        {{"0x0400"}, 0x300, false}, {{"0x0040", "0x0200"}, 0x200, false}, {{"0x0400", "0x0040"}, 0x300, false},
    };
    for (const auto &c : aCases) {
        // The trace names a case only by its first packet size.
        SCOPED_TRACE(c.apszSizes[0]);
        COsLinuxLsUsb oslinuxlsusb(nullptr);
        // A minimal block with an interface but no endpoint descriptor, so the size lines set only
        // the version. The case {0x0400, 0x0040} still gives 0x300, which shows that order does
        // not matter.
        std::vector<std::string> aszLines{"Bus 001 Device 001: ID 04b8:0142\n", "Interface Descriptor:\n"};
        for (const char *pszSize : c.apszSizes) {
            aszLines.push_back(std::string("        wMaxPacketSize     ") + pszSize + "  1x bytes\n");
        }
        aszLines.emplace_back("\n");
        // The log is emptied before each case so that LogLine sees only this case's message.
        OsTestWriteFile(LogPath(), "");
        std::vector<LsUsbTestDevice> adevice = LsUsbTestParse(&oslinuxlsusb, aszLines);
        ASSERT_EQ(adevice.size(), 1u);
        EXPECT_EQ(adevice[0].eosusbversion, c.eosusbversion);
        // Only 0x0008 is below 64 and logged. 0x0040 is exactly 64 and not logged.
        EXPECT_EQ(LogLine("Invalid uReadDataAlignment, assuming 64 (USB 1.1)...8") != "", c.blLogged);
    }
}

// The pipe table has 69 entries: the 70th endpoint and any before the
// first descriptor stay outside the item.
TEST_F(LsUsbTest, EndpointsBeyondThePipeTableAreIgnored)
{
    // The item sits between two 64-byte guards. Any write outside the item shows up as a changed
    // guard byte.
    struct LsUsbTestFrame {
        uint8_t au8Before[64];
        OsUsbOpen osusbopen;
        uint8_t au8After[64];
    };
    auto pframe = std::make_unique<LsUsbTestFrame>();
    memset(pframe.get(), 0x5a, sizeof(LsUsbTestFrame));
    // Only the item is zeroed. The guards keep their 0x5a fill.
    pframe->osusbopen = OsUsbOpen{};
    COsLinuxLsUsb oslinuxlsusb(nullptr);
    oslinuxlsusb.ParseLine(&pframe->osusbopen, "Bus 001 Device 001: ID 04b8:0142\n");
    oslinuxlsusb.ParseLine(&pframe->osusbopen, "Interface Descriptor:\n");
    // This address comes before any endpoint descriptor, so 0xee must not reach the pipe table.
    oslinuxlsusb.ParseLine(&pframe->osusbopen, "bEndpointAddress 0xee\n");
    // Endpoint i gets address i+1, and five more endpoints are written than the table holds. Slot
    // 0 then holds 1 and the last slot holds OS_USBOPEN_PIPES.
    for (size_t i = 0; i < OS_USBOPEN_PIPES + 5; ++i) {
        oslinuxlsusb.ParseLine(&pframe->osusbopen, "Endpoint Descriptor:\n");
        char szLine[64];
        snprintf(szLine, sizeof(szLine), "bEndpointAddress 0x%02zx\n", i + 1);
        oslinuxlsusb.ParseLine(&pframe->osusbopen, szLine);
    }
    // The block still completes after the extra endpoints have been dropped.
    EXPECT_TRUE(oslinuxlsusb.ParseLine(&pframe->osusbopen, "\n"));
    for (uint8_t u8 : pframe->au8Before) {
        ASSERT_EQ(u8, 0x5a);
    }
    for (uint8_t u8 : pframe->au8After) {
        ASSERT_EQ(u8, 0x5a);
    }
    EXPECT_EQ(pframe->osusbopen.osusbopenpipe[0].u8Endpoint, 1);
    EXPECT_EQ(pframe->osusbopen.osusbopenpipe[OS_USBOPEN_PIPES - 1].u8Endpoint, OS_USBOPEN_PIPES);
    // The vid being intact shows the overflowing endpoints did not overwrite the find fields
    // either.
    EXPECT_EQ(pframe->osusbopen.osusbfind.lVid, 0x04b8);
}

TEST_F(LsUsbTest, SupportedListKeepsOnlyItsDevicesAndMergesThem)
{
    COsDeviceList osdevicelist;
    OsUsbFind osusbfind{};
    osusbfind.eosusbwire = OS_USBWIRE_USB;
    osusbfind.lVid = 0x04b8;
    osusbfind.lPid = 0x0142;
    strcpy(osusbfind.szModelName, "gtf730");
    // The supported list holds only the scanner's vid and pid, with a model name that the hub
    // lacks.
    ASSERT_TRUE(osdevicelist.LinkCreate(&osusbfind));
    COsLinuxLsUsb oslinuxlsusb(&osdevicelist);
    std::vector<std::string> aszLines(std::begin(s_aszLsUsbTestListing), std::end(s_aszLsUsbTestListing));
    aszLines.emplace_back("\n");
    auto posusbopen = std::make_unique<OsUsbOpen>();
    std::vector<std::string> aszModels;
    for (const std::string &szLine : aszLines) {
        // The hub's block does not complete because it is not in the list. The scanner's item
        // comes back with the model name merged from the list entry.
        if (oslinuxlsusb.ParseLine(posusbopen.get(), szLine.c_str())) {
            aszModels.emplace_back(posusbopen->osusbfind.szModelName);
            *posusbopen = OsUsbOpen{};
        }
    }
    EXPECT_EQ(aszModels, std::vector<std::string>{"gtf730"});
    // This query runs after parsing, so the parser must have released the supported list.
    EXPECT_FALSE(osdevicelist.IsEmpty()) << "the supported list is left unlocked";
}

// The tool ends its output without an empty line after the last device.
TEST_F(LsUsbTest, ListingKeepsTheLastDeviceAndPassesOverLongLines)
{
    std::vector<std::string> aszLines(std::begin(s_aszLsUsbTestListing), std::end(s_aszLsUsbTestListing));
    // Both long lines go after the scanner's iSerial line. The first is 19 + 3000 + 1 = 3020
    // characters, the length the log reports.
    aszLines.insert(aszLines.begin() + 8, "  ** UNRECOGNIZED: " + std::string(3000, 'f') + "\n");
    // A line of over 65536 characters must also be passed over without breaking the scanner's
    // block.
    aszLines.insert(aszLines.begin() + 9, "  x" + std::string(70000, 'y') + "\n");
    FakeLsUsb(aszLines);
    COsLinuxLsUsb oslinuxlsusb(nullptr);
    bool blRan = false;
    EXPECT_EQ(Listing(&oslinuxlsusb, &blRan),
              (std::vector<LsUsbTestDevice>{s_lsusbtestdeviceScanner, s_lsusbtestdeviceHub}));
    // The script records exactly "-v"; echo adds the newline.
    EXPECT_EQ(OsTestReadFile(PathOf("lsusb.args")), "-v\n");
    EXPECT_NE(LogLine("usbpnp>>> lsusb line too long, dropped...3020"), "");
    // exec replaces the shell with sleep. Killing the tool at its time-out then ends the sleep
    // itself, after the listing has already been printed.
    FakeLsUsb(aszLines, "exec sleep 60\n");
    // Long enough for a loaded machine to start the script and print.
    ASSERT_TRUE(OsLinuxToolSetTimeout(OS_LINUXTOOL_LSUSB, 2000));
    EXPECT_EQ(Listing(&oslinuxlsusb).size(), 2u) << "a tool that stays is read to its time-out, then killed";
}

TEST_F(LsUsbTest, MissingOrBabblingToolIsLogged)
{
    COsLinuxLsUsb oslinuxlsusb(nullptr);
    // The directory does not exist, so the spawn fails and the missing tool is logged.
    ASSERT_TRUE(OsLinuxToolSetPath(OS_LINUXTOOL_LSUSB, PathOf("nowhere/lsusb").c_str()));
    EXPECT_EQ(oslinuxlsusb.GetFirstAndLock(), nullptr);
    oslinuxlsusb.Unlock();
    EXPECT_NE(LogLine("usbpnp>>> lsusb is not installed...<" + PathOf("nowhere/lsusb") + ">"), "");
    EXPECT_NE(LogLine("Spawn failed..."), "");

    // Usage text has no Bus line. The tool runs, but no device comes back, and the two lines read
    // are logged.
    FakeLsUsb({"Usage: lsusb [options]...\n", "  -v, --verbose\n"});
    bool blRan = false;
    EXPECT_TRUE(Listing(&oslinuxlsusb, &blRan).empty());
    EXPECT_TRUE(blRan);
    EXPECT_NE(LogLine("usbpnp>>> COsLinuxLsUsb::GetFirstAndLock: no device in 2 lines...<" + PathOf("lsusb") + ">"),
              "");
    FakeLsUsb(std::vector<std::string>(std::begin(s_aszLsUsbTestListing), std::end(s_aszLsUsbTestListing)));
    // The same object then reads a full listing. Nothing from the empty run stays behind.
    EXPECT_EQ(Listing(&oslinuxlsusb).size(), 2u) << "a listing after an empty one starts afresh";
}

TEST_F(LsUsbTest, ToolPathsComeFromOneTableThatResets)
{
    EXPECT_STREQ(OsLinuxToolGetPath(OS_LINUXTOOL_LSUSB), "/usr/bin/lsusb");
    EXPECT_STREQ(OsLinuxToolGetPath(OS_LINUXTOOL_UDEVADM), "/usr/bin/udevadm");
    EXPECT_STREQ(OsLinuxToolGetPath(OS_LINUXTOOL_IWGETID), "/sbin/iwgetid");
    EXPECT_STREQ(OsLinuxToolGetPath(OS_LINUXTOOL_IWLIST), "/sbin/iwlist");
    EXPECT_STREQ(OsLinuxToolGetPath(OS_LINUXTOOL_STDBUF), "/usr/bin/stdbuf");
    // OS_LINUXTOOL_COUNT is past the table: its path is empty, and setting it fails.
    EXPECT_STREQ(OsLinuxToolGetPath(OS_LINUXTOOL_COUNT), "");
    EXPECT_FALSE(OsLinuxToolSetPath(OS_LINUXTOOL_COUNT, "/x"));
    // A 300-character path is refused.
    EXPECT_FALSE(OsLinuxToolSetPath(OS_LINUXTOOL_LSUSB, std::string(300, 'x').c_str()));
    ASSERT_TRUE(OsLinuxToolSetPath(OS_LINUXTOOL_IWLIST, "/opt/iwlist"));
    EXPECT_STREQ(OsLinuxToolGetPath(OS_LINUXTOOL_IWLIST), "/opt/iwlist");
    std::vector<int32_t> alTimeouts;
    for (EOSLINUXTOOL eoslinuxtool : {OS_LINUXTOOL_LSUSB, OS_LINUXTOOL_UDEVADM, OS_LINUXTOOL_IWGETID,
                                      OS_LINUXTOOL_IWLIST}) {
        alTimeouts.push_back(OsLinuxToolGetTimeout(eoslinuxtool));
    }
    // These are the default time-outs in table order.
    EXPECT_EQ(alTimeouts, (std::vector<int32_t>{5000, -1, 100, 1000}));
    ASSERT_TRUE(OsLinuxToolSetTimeout(OS_LINUXTOOL_IWGETID, 7));
    EXPECT_FALSE(OsLinuxToolSetTimeout(OS_LINUXTOOL_COUNT, 7));
    // Terminating restores every default path and time-out, undoing both settings made above.
    OsUsbTerminateStatic();
    EXPECT_STREQ(OsLinuxToolGetPath(OS_LINUXTOOL_IWLIST), "/sbin/iwlist");
    EXPECT_EQ(OsLinuxToolGetTimeout(OS_LINUXTOOL_IWGETID), 100);
}
