/*
 * Exercises the OsUsbFind record helpers: OsUsbFindSet and OsUsbFieldSet filling fixed-width
 * fields, OsUsbFindMerge copying only the values a source gives, the surprise-removal countdown,
 * OsUsbVersionFromAlignment and OsUsbFindDump. Records are compared byte for byte with memcmp, so
 * each check also requires the unused bytes of every text field to be zero. Log output is read
 * back through the fixture, which keeps only lines this thread wrote since its previous read;
 * tests call NewLogTexts once before acting to discard older lines. Configuration set with SetCfg
 * chooses the countdown length and whether the dump also goes to standard output.
 */
#include "usb/devicelist/os_cosusbfind.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "os_coscfg.h"
#include "os_coslog.h"
#include "os_cosservices.h"
#include "os_testenv.h"
#include "threadinfo.h"

namespace {

class UsbFindTest : public OsTestStartedEnv {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(OsTestStartedEnv::SetUp());
    }
    void TearDown() override
    {
        OsTestStartedEnv::TearDown();
    }

    // The texts of the log lines this thread wrote since the last call; the
    // services' own threads log beside it.
    std::vector<std::string> NewLogTexts()
    {
        // Captures the thread number after T and the text after the V field; the leading
        // fixed-width fields are matched only for shape. Lines of other threads, and texts
        // starting with '### ', are dropped.
        static const std::regex s_regexLine(R"(^\d{5} \d{12} .{32} .{5} .{5} T(\d{4,}) S\d+ V. (.*)$)");
        const uint64_t u64Thread = OsPlatGetCurrentThreadId();
        std::string szData = OsTestLogText();
        std::vector<std::string> aszTexts;
        // Starts where the last call stopped and ends at the start of the first line not yet
        // closed by CR LF, so a line still being written is read whole by the next call.
        size_t sizetStart = m_sizetRead;
        for (size_t sizetEnd; (sizetEnd = szData.find("\r\n", sizetStart)) != std::string::npos;
             sizetStart = sizetEnd + 2) {
            std::smatch match;
            std::string szLine = szData.substr(sizetStart, sizetEnd - sizetStart);
            if (std::regex_match(szLine, match, s_regexLine) && std::stoull(match[1].str()) == u64Thread &&
                match[2].str().rfind("### ", 0) != 0) {
                aszTexts.push_back(match[2]);
            }
        }
        m_sizetRead = sizetStart;
        return aszTexts;
    }

    // Consumes the new lines while searching, so a second call for the same text is false unless
    // that text was logged again.
    bool Logged(const std::string &a_szText)
    {
        for (const std::string &szText : NewLogTexts()) {
            if (szText == a_szText) {
                return true;
            }
        }
        return false;
    }

private:
    size_t m_sizetRead = 0;
};

// A record with every kind of field given, as discovery would leave it.
OsUsbFind UsbFindTestFilled()
{
    // Value-initialised so every byte not set below, padding included, is zero for the byte-wise
    // comparisons.
    OsUsbFind osusbfind{};
    uint8_t au8Firewire[OS_USBFIND_FIREWIRESIZE];
    // Non-zero firewire bytes let the merge test see that a zero source clears them.
    memset(au8Firewire, 0x5a, sizeof(au8Firewire));
    const uint8_t au8Ipv4[4] = {10, 0, 0, 7};
    OsUsbSsid osusbssid{};
    OsUsbSsidFromName(&osusbssid, "home");
    char szTxt[OS_USBFIND_TXTSIZE] = "ty=Scanner";
    // Arguments are positional in OsUsbFindSet's order; the dump test's expected lines show where
    // most of them land, e.g. group models, type adf, adapter 3, MTU 1500, TTL 120.
    OsUsbFindSet(&osusbfind, OS_USBWIRE_ETHER, "models", "ZX-100", "S-1", 4096, nullptr, 0, 0x1234, 0x5678,
                 au8Firewire, 1, "10.0.0.7", nullptr, "adf", nullptr, 0, 0, 1, 1, "Front Desk", "zx100", "Maker",
                 "ZX 100", 1, 1, nullptr, nullptr, nullptr, nullptr, 3, "lan", "Ethernet", "eth0", "{guid}",
                 &osusbssid, nullptr, 1500, nullptr, "10.0.0.7", nullptr, au8Ipv4, nullptr, "6000", "6001", "6002",
                 "_scanner._tcp", 120, "zx.lan", "ZX-100 front", 1, 2, nullptr, szTxt, 0, 2, 1, 0x100, nullptr,
                 nullptr, nullptr, 1000, 0);
    return osusbfind;
}

bool UsbFindTestSame(const OsUsbFind &a_osusbfindA, const OsUsbFind &a_osusbfindB)
{
    // Compares whole records including padding, so both must come from zeroed storage or from
    // whole-record copies.
    return memcmp(&a_osusbfindA, &a_osusbfindB, sizeof(OsUsbFind)) == 0;
}

} // namespace

TEST_F(UsbFindTest, MergeTakesOnlyGivenValues)
{
    struct Case {
        const char *szName;
        std::function<void(OsUsbFind &)> fnSource;
        std::function<void(OsUsbFind &)> fnExpect;
    };
    // Each case merges a source built from zero into a filled target and expects the filled record
    // changed only by fnExpect; a zero source shows which fields are copied even when empty, here
    // only u8Firewire.
    const Case acase[] = {
        {"zero source clears only the firewire bytes", [](OsUsbFind &) {},
         [](OsUsbFind &a_o) { memset(a_o.u8Firewire, 0, sizeof(a_o.u8Firewire)); }},
        {"usb serial wins over the serial",
         [](OsUsbFind &a_o) {
             strcpy(a_o.szUsbSerialNumber, "123");
             strcpy(a_o.szSerialNumber, "456");
         },
         [](OsUsbFind &a_o) {
             memset(a_o.u8Firewire, 0, sizeof(a_o.u8Firewire));
             strcpy(a_o.szUsbSerialNumber, "123");
             // The USB serial is also written into szSerialNumber, replacing the source's own
             // serial 456.
             strcpy(a_o.szSerialNumber, "123");
         }},
        {"net serial wins over the serial",
         [](OsUsbFind &a_o) {
             strcpy(a_o.szNetSerialNumber, "789");
             strcpy(a_o.szSerialNumber, "456");
         },
         [](OsUsbFind &a_o) {
             memset(a_o.u8Firewire, 0, sizeof(a_o.u8Firewire));
             strcpy(a_o.szNetSerialNumber, "789");
             // The net serial overrides the serial in the same way.
             strcpy(a_o.szSerialNumber, "789");
         }},
        {"address with a zero first byte is not taken",
         [](OsUsbFind &a_o) {
             // Addresses are taken only when their first byte is non-zero, so a 9 in the second
             // byte alone is ignored.
             a_o.u8Ipv4[1] = 9;
             a_o.u8Ipv6[1] = 9;
         },
         [](OsUsbFind &a_o) { memset(a_o.u8Firewire, 0, sizeof(a_o.u8Firewire)); }},
        {"ssid without hex text is not taken", [](OsUsbFind &a_o) { strcpy(a_o.osusbssid.szSsid, "other"); },
         [](OsUsbFind &a_o) { memset(a_o.u8Firewire, 0, sizeof(a_o.u8Firewire)); }},
        {"blocks and numbers are taken whole",
         [](OsUsbFind &a_o) {
             OsUsbSsidFromName(&a_o.osusbssid, "guest");
             a_o.u8Ipv6[0] = 0xfe;
             // Eight bytes hold two strings, a=1 and b=2; the whole block is copied, not just up
             // to the first NUL.
             memcpy(a_o.szTxt, "a=1\0b=2", 8);
             a_o.lVid = 0x4321;
             a_o.u64LastSeen = 0x100000000ULL;
             memset(a_o.u8Firewire, 1, sizeof(a_o.u8Firewire));
         },
         [](OsUsbFind &a_o) {
             OsUsbSsidFromName(&a_o.osusbssid, "guest");
             a_o.u8Ipv6[0] = 0xfe;
             // The target's old ty=Scanner must not survive beyond the copied strings, so the
             // expectation zeroes the block before copying.
             memset(a_o.szTxt, 0, sizeof(a_o.szTxt));
             memcpy(a_o.szTxt, "a=1\0b=2", 8);
             a_o.lVid = 0x4321;
             a_o.u64LastSeen = 0x100000000ULL;
             memset(a_o.u8Firewire, 1, sizeof(a_o.u8Firewire));
         }},
        {"marks and check time are never carried",
         [](OsUsbFind &a_o) {
             // None of these three fields moves from source to target.
             a_o.blSurpriseRemoval = 1;
             a_o.lSurpriseCountdown = 5;
             a_o.u64StaticipChecked = 77;
         },
         [](OsUsbFind &a_o) { memset(a_o.u8Firewire, 0, sizeof(a_o.u8Firewire)); }},
        {"a shorter text replaces the whole field", [](OsUsbFind &a_o) { strcpy(a_o.szModelName, "Z"); },
         [](OsUsbFind &a_o) {
             memset(a_o.u8Firewire, 0, sizeof(a_o.u8Firewire));
             // The rest of ZX-100 after Z must be zeroed, not left behind.
             memset(a_o.szModelName, 0, sizeof(a_o.szModelName));
             a_o.szModelName[0] = 'Z';
         }},
    };
    for (const Case &c : acase) {
        OsUsbFind osusbfindTarget = UsbFindTestFilled();
        OsUsbFind osusbfindExpect = osusbfindTarget;
        OsUsbFind osusbfindSource{};
        c.fnSource(osusbfindSource);
        c.fnExpect(osusbfindExpect);
        EXPECT_TRUE(OsUsbFindMerge(&osusbfindTarget, &osusbfindSource)) << c.szName;
        EXPECT_TRUE(UsbFindTestSame(osusbfindTarget, osusbfindExpect)) << c.szName;
    }
}

TEST_F(UsbFindTest, RecordsAreEqualWholeWhateverTheOrderOfSetting)
{
    OsUsbFind osusbfindA{};
    // A sets a long model and then a shorter one, and B sets its fields in the opposite order;
    // equal bytes prove that a shorter text zero-fills the field's tail and that
    // OS_USBWIRE_UNDEFINED leaves the wire type as it was.
    OsUsbFindSet(&osusbfindA, OS_USBWIRE_USB, "models", "A-Much-Longer-Model-Name");
    OsUsbFindSet(&osusbfindA, OS_USBWIRE_UNDEFINED, nullptr, "ZX-100", "S-1");
    OsUsbFind osusbfindB{};
    OsUsbFindSet(&osusbfindB, OS_USBWIRE_UNDEFINED, nullptr, nullptr, "S-1");
    OsUsbFindSet(&osusbfindB, OS_USBWIRE_USB, "models", "ZX-100");
    EXPECT_TRUE(UsbFindTestSame(osusbfindA, osusbfindB));

    OsUsbFind osusbfindCopy;
    // Assignment over 0xff bytes must leave a record identical to a freshly filled one.
    memset(&osusbfindCopy, 0xff, sizeof(osusbfindCopy));
    osusbfindCopy = UsbFindTestFilled();
    OsUsbFind osusbfindFilled = UsbFindTestFilled();
    EXPECT_TRUE(UsbFindTestSame(osusbfindCopy, osusbfindFilled));
}

TEST_F(UsbFindTest, TextFieldsAreCutToTheirWidth)
{
    struct Case {
        const char *szValue;
        const char *szExpect;
    };
    // szGroup has 16 bytes: 16 characters are cut to 15 plus a terminator, 15 fit exactly, and an
    // empty or null value keeps the earlier keep.
    const Case acase[] = {
        {"0123456789abcdef", "0123456789abcde"},
        {"0123456789abcde", "0123456789abcde"},
        {"", "keep"},
        {nullptr, "keep"},
    };
    for (const Case &c : acase) {
        OsUsbFind osusbfind{};
        OsUsbFindSet(&osusbfind, OS_USBWIRE_UNDEFINED, "keep");
        OsUsbFindSet(&osusbfind, OS_USBWIRE_UNDEFINED, c.szValue);
        EXPECT_STREQ(osusbfind.szGroup, c.szExpect);
        EXPECT_EQ(osusbfind.szGroup[15], '\0');
    }
    // A value that lies inside the field itself still comes out whole.
    OsUsbFind osusbfind{};
    OsUsbFindSet(&osusbfind, OS_USBWIRE_UNDEFINED, "abcdef");
    // The source starts two bytes into the field itself; the result must be cdef followed by zeros
    // across all 16 bytes.
    OsUsbFieldSet(osusbfind.szGroup, osusbfind.szGroup + 2);
    char szExpect[16] = "cdef";
    EXPECT_EQ(memcmp(osusbfind.szGroup, szExpect, sizeof(szExpect)), 0);
}

TEST_F(UsbFindTest, SetWithoutRecordFailsAndLogs)
{
    NewLogTexts();
    EXPECT_FALSE(OsUsbFindSet(nullptr, OS_USBWIRE_USB));
    EXPECT_TRUE(Logged("null argument..."));
}

TEST_F(UsbFindTest, SurpriseRemovalIsForgivenWhileTheCountdownLasts)
{
    // The countdown value is written in hex; 0x3 gives 3.
    SetCfg(OS_CFGTAG_FORCENETSURPRISECOUNTDOWN, "0x3");
    OsUsbFind osusbfind{};
    osusbfind.eosusbwire = OS_USBWIRE_ETHER;
    // Clearing the mark loads the configured countdown.
    OsUsbFindSetSurpriseRemoval(&osusbfind, false);
    EXPECT_EQ(osusbfind.lSurpriseCountdown, 3);
    const int32_t alCountdown[] = {2, 1, 0};
    for (int32_t lCountdown : alCountdown) {
        // Setting the mark leaves the countdown alone; the check then forgives it, lowers the
        // count by one and clears the mark, e.g. 3 to 2 on the first round.
        OsUsbFindSetSurpriseRemoval(&osusbfind, true);
        EXPECT_EQ(osusbfind.lSurpriseCountdown, lCountdown + 1);
        bool blForgiven = false;
        EXPECT_FALSE(OsUsbFindIsSurpriseRemoval(&osusbfind, &blForgiven));
        EXPECT_TRUE(blForgiven);
        EXPECT_EQ(osusbfind.lSurpriseCountdown, lCountdown);
        EXPECT_EQ(osusbfind.blSurpriseRemoval, 0);
    }
    // With the countdown at 0, the mark is no longer forgiven and stays set.
    OsUsbFindSetSurpriseRemoval(&osusbfind, true);
    bool blForgiven = true;
    EXPECT_TRUE(OsUsbFindIsSurpriseRemoval(&osusbfind, &blForgiven));
    EXPECT_FALSE(blForgiven);
    EXPECT_EQ(osusbfind.blSurpriseRemoval, 1);

    OsUsbFind osusbfindClear{};
    // A record without the mark is not a removal and clears blForgiven; a null record returns
    // false and leaves blForgiven untouched.
    EXPECT_FALSE(OsUsbFindIsSurpriseRemoval(&osusbfindClear, &blForgiven));
    EXPECT_FALSE(blForgiven);
    blForgiven = true;
    EXPECT_FALSE(OsUsbFindIsSurpriseRemoval(nullptr, &blForgiven));
    EXPECT_TRUE(blForgiven);
}

TEST_F(UsbFindTest, SurpriseMarkIsRefusedOnStaticIp)
{
    SetCfg(OS_CFGTAG_FORCENETSURPRISECOUNTDOWN, "2");
    OsUsbFind osusbfind{};
    osusbfind.eosusbwire = OS_USBWIRE_STATICIP;
    NewLogTexts();
    // On a static IP wire, setting the mark is refused with a log line and the record stays byte
    // for byte as it was.
    OsUsbFindSetSurpriseRemoval(&osusbfind, true);
    EXPECT_TRUE(Logged("Denied attempt to set surprise removal on staticip..."));
    OsUsbFind osusbfindExpect{};
    osusbfindExpect.eosusbwire = OS_USBWIRE_STATICIP;
    EXPECT_TRUE(UsbFindTestSame(osusbfind, osusbfindExpect));
    // Clearing is still allowed and loads the decimal countdown 2.
    OsUsbFindSetSurpriseRemoval(&osusbfind, false);
    EXPECT_EQ(osusbfind.lSurpriseCountdown, 2);
    OsUsbFindSetSurpriseRemoval(nullptr, true);
    EXPECT_TRUE(Logged("a_posusbfind is null"));
}

TEST_F(UsbFindTest, DumpWritesEveryLineToTheLogAndStandardOutput)
{
    // With the application set to this runner path, the dump is printed on standard output as well
    // as logged.
    SetCfg(OS_CFGTAG_APPLICATION, PathOf("bin/vuxtxt-runner"));
    OsUsbFind osusbfind = UsbFindTestFilled();
    // Overlays a few more fields onto the filled record; null and zero arguments keep what
    // UsbFindTestFilled set.
    OsUsbFindSet(&osusbfind, OS_USBWIRE_UNDEFINED, nullptr, nullptr, nullptr, 0, nullptr, 0x200, 0, 0, nullptr, 0,
                 nullptr, nullptr, nullptr, "fb", 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr, 0, 0, "/d",
                 "RM", "RT", "RF", 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0, nullptr, nullptr,
                 "fe80::1", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0, nullptr, nullptr, 0, 0, nullptr,
                 nullptr, 0, 0, 0, 0, "U-2", "100", "200");
    // Only the low 16 bits of lVid appear in the dump, so 0x11234 prints as 0x1234.
    osusbfind.lVid = 0x11234;
    // Two NUL-separated strings in the text block give two Text lines.
    memcpy(osusbfind.szTxt, "ty=Scanner\0pdl=pdf\0", 20);
    NewLogTexts();
    testing::internal::CaptureStdout();
    OsUsbFindDump("found", &osusbfind);
    std::string szOut = testing::internal::GetCapturedStdout();
    // Log and standard output lines differ in label width and in some labels, and only the log
    // shows the wire number and the EventIn port.
    const std::vector<std::string> aszExpect = {
        "*** found ***",
        "eosusbwire.................................OS_USBWIRE_ETHER 1",
        "Mdns/Service/Host..........................<ZX-100 front> <_scanner._tcp> <zx.lan>",
        "DeviceFriendly/Friendly....................<Front Desk>",
        "Group/Type/Integrated......................<models> <adf> <fb>",
        "Mfg/Mdl....................................<Maker> <ZX 100>",
        "Model/Folder/Directory.....................<ZX-100> <zx100> </d>",
        "Serial/USB Serial/Net Serial/Minimum.......<U-2> <U-2> <> <100> <200>",
        "Version/VID/PID/Rev........................0x200 0x1234 0x5678 0x0100",
        "Adapter/IPv4/IPv6/LockIn/LockOut/EventIn...3 <10.0.0.7>/<fe80::1> <6000>/<6001>/<6002>",
        "Suffix/Description/Friendly/MTU............<lan> <Ethernet> <eth0> 1500",
        "SSID/SSIDHEX...............................<home> <686f6d65>",
        "Priority/Weight/TTL........................1 2 120",
        "Resource (flatbed).........................<RM> <RT> <RF>",
        "Text.......................................ty=Scanner",
        "Text.......................................pdl=pdf",
    };
    EXPECT_EQ(NewLogTexts(), aszExpect);
    EXPECT_EQ(szOut, "\r\n*** found ***\r\n"
                     "eosusbwire..............................OS_USBWIRE_ETHER\r\n"
                     "Mdns/Service/Host.......................<ZX-100 front> <_scanner._tcp> <zx.lan>\r\n"
                     "DeviceFriendly..........................<Front Desk>\r\n"
                     "Group/Type/Integrated...................<models> <adf> <fb>\r\n"
                     "Mfg/Mdl.................................<Maker> <ZX 100>\r\n"
                     "Model/Folder/Directory..................<ZX-100> <zx100> </d>\r\n"
                     "Serial/USB Serial/Net SN/Min SN/Max.....<U-2> <U-2> <> <100> <200>\r\n"
                     "Version/VID/PID/Rev.....................0x200 0x1234 0x5678 0x0100\r\n"
                     "Adapter/IPv4/IPv6/LockIn/LockOut........3 <10.0.0.7> <fe80::1> <6000> <6001>\r\n"
                     "Suffix/Description/Friendly/MTU.........<lan> <Ethernet> <eth0> 1500\r\n"
                     "SSID/SSIDHEX............................<home> <686f6d65>\r\n"
                     "Priority/Weight/TTL.....................1 2 120\r\n"
                     "Resource (flatbed)......................<RM> <RT> <RF>\r\n"
                     "Text....................................ty=Scanner\r\n"
                     "Text....................................pdl=pdf\r\n");
}

TEST_F(UsbFindTest, DumpOfADamagedRecordStaysInside)
{
    OsUsbFind osusbfind{};
    // The OR of three wire values names no single wire and is printed as (unknown) 0.
    osusbfind.eosusbwire = static_cast<EOSUSBWIRE>(OS_USBWIRE_USB | OS_USBWIRE_ETHER | OS_USBWIRE_STATICIP);
    // A text block without any terminator must print exactly OS_USBFIND_TXTSIZE characters in one
    // line, without reading past the field.
    memset(osusbfind.szTxt, 'x', sizeof(osusbfind.szTxt));
    NewLogTexts();
    OsUsbFindDump("damaged", &osusbfind);
    std::vector<std::string> aszTexts = NewLogTexts();
    ASSERT_EQ(aszTexts.size(), 15U);
    EXPECT_EQ(aszTexts[1], "eosusbwire.................................(unknown) 0");
    EXPECT_EQ(aszTexts[14], "Text......................................." + std::string(OS_USBFIND_TXTSIZE, 'x'));
}

TEST_F(UsbFindTest, DumpIsSilentWithoutDebuggingOrTheSwitch)
{
    OsUsbFind osusbfind = UsbFindTestFilled();
    // An empty text block adds no Text lines, so the dump is the header plus 13 field lines ending
    // with Resource.
    memset(osusbfind.szTxt, 0, sizeof(osusbfind.szTxt));
    NewLogTexts();
    testing::internal::CaptureStdout();
    OsUsbFindDump("quiet", &osusbfind);
    // With the environment's own application setting, nothing goes to standard output, though the
    // log still gets every line.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    std::vector<std::string> aszTexts = NewLogTexts();
    ASSERT_EQ(aszTexts.size(), 14U);
    EXPECT_EQ(aszTexts[13].rfind("Resource", 0), 0U);

    SetCfg(OS_CFGTAG_APPLICATION, "vuxtxt");
    // With debugging off as well, the dump writes nothing anywhere.
    g_poslog->SetDebug(0);
    testing::internal::CaptureStdout();
    OsUsbFindDump("quiet", &osusbfind);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_TRUE(NewLogTexts().empty());
}

TEST_F(UsbFindTest, DumpPrintsEveryStringOfABlockFullOfShortOnes)
{
    SetCfg(OS_CFGTAG_APPLICATION, "vuxtxt");
    OsUsbFind osusbfind{};
    // Every other byte is t and the rest are NUL, so the block holds OS_USBFIND_TXTSIZE / 2
    // one-letter strings, each of which must get its own Text line.
    for (size_t sizet = 0; sizet < OS_USBFIND_TXTSIZE; sizet += 2) {
        osusbfind.szTxt[sizet] = 't';
    }
    NewLogTexts();
    testing::internal::CaptureStdout();
    OsUsbFindDump("short", &osusbfind);
    std::string szOut = testing::internal::GetCapturedStdout();
    std::string szExpect = "Resource (flatbed)......................<> <> <>\r\n";
    for (size_t sizet = 0; sizet < OS_USBFIND_TXTSIZE / 2; sizet++) {
        szExpect += "Text....................................t\r\n";
    }
    ASSERT_NE(szOut.rfind("Resource"), std::string::npos);
    EXPECT_EQ(szOut.substr(szOut.rfind("Resource")), szExpect);
    EXPECT_EQ(NewLogTexts().size(), 14 + OS_USBFIND_TXTSIZE / 2);
}

TEST_F(UsbFindTest, VersionFollowsThePacketSize)
{
    struct {
        uint32_t u32Alignment;
        int32_t eosusbversion;
        bool blLogged;
    } aCases[] = {
        {0, OS_USBVERSION_USB11, true},     {32, OS_USBVERSION_USB11, true},    {64, OS_USBVERSION_USB11, false},
        {511, OS_USBVERSION_USB11, false},  {512, OS_USBVERSION_USB20, false},  {1023, OS_USBVERSION_USB20, false},
        {1024, OS_USBVERSION_USB30, false}, {65535, OS_USBVERSION_USB30, false},
    };
    NewLogTexts();
    for (const auto &c : aCases) {
        SCOPED_TRACE(c.u32Alignment);
        EXPECT_EQ(OsUsbVersionFromAlignment(c.u32Alignment, "who: "), c.eosusbversion);
        // The logged text ends with the alignment, e.g. 32 for the second case; Logged consumes
        // the lines, so each case sees only its own call.
        EXPECT_EQ(Logged("who: Invalid uReadDataAlignment, assuming 64 (USB 1.1)..." + std::to_string(c.u32Alignment)),
                  c.blLogged);
    }
}
