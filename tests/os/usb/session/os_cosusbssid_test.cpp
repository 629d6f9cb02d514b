/*
 * Tests the OsUsbSsid builders, which take a name, hex text or raw bytes. For the same network
 * name, each builder must fill the whole block identically: name text, hex text, length and bytes.
 * Refused input must leave a prefilled block untouched and log the reason. Copy and clear must
 * cover every byte, a copy onto itself must succeed, and null arguments must be refused.
 */
#include "usb/session/os_cosusbssid.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "os_cosxml_testenv.h"

namespace {

using UsbSsidTest = XmlTestEnv;

// A block that no builder would make, to see that failures leave it alone.
OsUsbSsid UsbSsidTestMarked()
{
    OsUsbSsid osusbssid;
    // Filling every byte with 0x7e, padding included, lets a memcmp show that a builder wrote the
    // whole block, or that a failing call wrote nothing.
    memset(&osusbssid, 0x7e, sizeof(osusbssid));
    return osusbssid;
}

} // namespace

TEST_F(UsbSsidTest, FromNameAndHexBuildTheSameBlock)
{
    struct Case {
        const char *szName;
        const char *szHex;
    };
    // The cases cover XML-special characters, bytes that are not valid UTF-8, and a 32-byte name,
    // the longest accepted (33 is refused below).
    const Case acase[] = {
        {"home", "686f6d65"},
        {"a<&]]>", "613c265d5d3e"},
        {"caf\xc3\xa9\x80\xff", "636166c3a980ff"},
        {"0123456789abcdef0123456789abcdef", "3031323334353637383961626364656630313233343536373839616263646566"},
    };
    for (const Case &c : acase) {
        OsUsbSsid osusbssidName = UsbSsidTestMarked();
        OsUsbSsid osusbssidHex = UsbSsidTestMarked();
        ASSERT_TRUE(OsUsbSsidFromName(&osusbssidName, c.szName)) << c.szName;
        ASSERT_TRUE(OsUsbSsidFromHex(&osusbssidHex, c.szHex)) << c.szName;
        // Comparing whole blocks rather than fields shows that both builders leave the same bytes
        // in padding and unused tails.
        EXPECT_EQ(memcmp(&osusbssidName, &osusbssidHex, sizeof(OsUsbSsid)), 0) << c.szName;
        EXPECT_STREQ(osusbssidName.szSsid, c.szName);
        EXPECT_STREQ(osusbssidName.szHex, c.szHex);
        // u8Length counts bytes, not characters: "caf\xc3\xa9\x80\xff" gives 7.
        EXPECT_EQ(osusbssidName.u8Length, strlen(c.szName));
        EXPECT_EQ(memcmp(osusbssidName.u8Ssid, c.szName, strlen(c.szName)), 0);
        OsUsbSsid osusbssidBytes = UsbSsidTestMarked();
        ASSERT_TRUE(
            OsUsbSsidFromBytes(&osusbssidBytes, reinterpret_cast<const uint8_t *>(c.szName), strlen(c.szName)));
        EXPECT_EQ(memcmp(&osusbssidName, &osusbssidBytes, sizeof(OsUsbSsid)), 0) << c.szName;
    }
}

TEST_F(UsbSsidTest, HexKeepsItsTextAndMayComeFromTheBlockItself)
{
    OsUsbSsid osusbssid{};
    strcpy(osusbssid.szHex, "00FF41");
    // The input is the block's own szHex, so the builder reads text it is about to rebuild; the
    // given case "00FF41" is kept as written and szSsid is left empty.
    ASSERT_TRUE(OsUsbSsidFromHex(&osusbssid, osusbssid.szHex));
    EXPECT_STREQ(osusbssid.szHex, "00FF41");
    EXPECT_EQ(osusbssid.u8Length, 3);
    const uint8_t au8Expect[3] = {0x00, 0xff, 0x41};
    EXPECT_EQ(memcmp(osusbssid.u8Ssid, au8Expect, 3), 0);
    EXPECT_STREQ(osusbssid.szSsid, "");

    ASSERT_TRUE(OsUsbSsidFromName(&osusbssid, "net"));
    // The name starts one byte into the block's own szSsid, so "net" + 1 must be read before the
    // block is overwritten, giving "et" and hex 6574.
    ASSERT_TRUE(OsUsbSsidFromName(&osusbssid, osusbssid.szSsid + 1));
    EXPECT_STREQ(osusbssid.szSsid, "et");
    EXPECT_STREQ(osusbssid.szHex, "6574");
}

TEST_F(UsbSsidTest, RefusedInputLeavesTheBlockAndLogs)
{
    const std::string szLong(33, 'n');
    const std::string szHexLong(66, 'a');
    struct Case {
        const char *szWhat;
        bool blHex;
        std::string szInput;
        std::string szLog;
    };
    // A 100-byte name is logged only by its first 64 characters, and odd-length hex logs its
    // length, 3 for "abc".
    const Case acase[] = {
        {"long name", false, szLong, "usb>>> ssid is too big...<" + szLong + ">"},
        {"name cut to its copy", false, std::string(100, 'm'),
         "usb>>> ssid is too big...<" + std::string(64, 'm') + ">"},
        {"long hex", true, szHexLong, "usb>>> ssid is too big...<" + szHexLong + ">"},
        {"odd hex", true, "abc", "usb>>> odd number of hexits, that can't be right...<abc> 3"},
        {"not hex", true, "6g", "usb>>> not a hexit...<6g>"},
    };
    for (const Case &c : acase) {
        OsUsbSsid osusbssid = UsbSsidTestMarked();
        OsUsbSsid osusbssidBefore = osusbssid;
        NewLogTexts();
        bool blResult = c.blHex ? OsUsbSsidFromHex(&osusbssid, c.szInput.c_str())
                                : OsUsbSsidFromName(&osusbssid, c.szInput.c_str());
        EXPECT_FALSE(blResult) << c.szWhat;
        EXPECT_TRUE(Logged(c.szLog)) << c.szWhat;
        // Every refusal must leave the marked block byte-for-byte as before.
        EXPECT_EQ(memcmp(&osusbssid, &osusbssidBefore, sizeof(OsUsbSsid)), 0) << c.szWhat;
    }

    OsUsbSsid osusbssid = UsbSsidTestMarked();
    // Only two bytes are set, so with a length of 33 the logged name stops at the first zero byte
    // and reads <by>.
    const uint8_t au8Bytes[40] = {'b', 'y'};
    EXPECT_FALSE(OsUsbSsidFromBytes(&osusbssid, au8Bytes, 33));
    EXPECT_TRUE(Logged("usb>>> ssid is too big...<by>"));
    // A zero length, null bytes or a null block is each refused; the block is not compared after
    // these calls.
    EXPECT_FALSE(OsUsbSsidFromBytes(&osusbssid, au8Bytes, 0));
    EXPECT_FALSE(OsUsbSsidFromBytes(&osusbssid, nullptr, 2));
    EXPECT_FALSE(OsUsbSsidFromBytes(nullptr, au8Bytes, 2));
}

TEST_F(UsbSsidTest, ClearAndCopyTakeTheWholeBlock)
{
    OsUsbSsid osusbssidFrom{};
    ASSERT_TRUE(OsUsbSsidFromName(&osusbssidFrom, "office"));
    OsUsbSsid osusbssidTo = UsbSsidTestMarked();
    ASSERT_TRUE(OsUsbSsidCopy(&osusbssidTo, &osusbssidFrom));
    EXPECT_EQ(memcmp(&osusbssidTo, &osusbssidFrom, sizeof(OsUsbSsid)), 0);
    // Copying a block onto itself succeeds and changes nothing.
    ASSERT_TRUE(OsUsbSsidCopy(&osusbssidTo, &osusbssidTo));
    EXPECT_EQ(memcmp(&osusbssidTo, &osusbssidFrom, sizeof(OsUsbSsid)), 0);

    ASSERT_TRUE(OsUsbSsidClear(&osusbssidTo));
    // A value-initialised block is all zero, so the clear must zero every byte.
    const OsUsbSsid osusbssidZero{};
    EXPECT_EQ(memcmp(&osusbssidTo, &osusbssidZero, sizeof(OsUsbSsid)), 0);

    OsUsbSsid osusbssidMarked = UsbSsidTestMarked();
    const OsUsbSsid osusbssidBefore = osusbssidMarked;
    EXPECT_FALSE(OsUsbSsidClear(nullptr));
    EXPECT_FALSE(OsUsbSsidCopy(nullptr, &osusbssidFrom));
    EXPECT_FALSE(OsUsbSsidCopy(&osusbssidMarked, nullptr));
    // Calls refused for a null argument leave the marked block as it was.
    EXPECT_EQ(memcmp(&osusbssidMarked, &osusbssidBefore, sizeof(OsUsbSsid)), 0);
}
