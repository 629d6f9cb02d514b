/*
 * Tests of the text form of device lists: records written by CreateDeviceListText and
 * CreateDeviceList, single entries from OsUsbCreateDeviceEntry, and text read back by Load. The
 * fixture's SetUp points the global resolver hooks at two in-memory maps, cleared per test, and
 * TearDown restores the library resolvers, so every lookup a test triggers is answered only by the
 * entries that test added. The cases check exact markup, CDATA handling of names holding markup,
 * the choice of a static address, which entries a list leaves out, buffer sizes, and how element
 * values are parsed.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "os_coscfg.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cosservices.h"
#include "os_testenv.h"
#include "usb/devicelist/os_cosdevicelist.h"
#include "usb/discovery/os_cosdnsresolver.h"
#include "usb/session/os_cosusbnet.h"

namespace {

// Names the fake DNS knows; a dotted address answers itself.
std::map<std::string, std::string> s_mapDevListDocDns;
std::map<std::string, std::string> s_mapDevListDocHost;

int DevListDocResolve(const char *a_szName, char *a_szAddress, size_t a_sizetAddress)
{
    memset(a_szAddress, 0, a_sizetAddress);
    auto it = s_mapDevListDocDns.find(a_szName);
    std::string szAddress = it != s_mapDevListDocDns.end() ? it->second : "";
    if (szAddress.empty() || szAddress.size() >= a_sizetAddress) {
        return 1;
    }
    memcpy(a_szAddress, szAddress.data(), szAddress.size());
    return 0;
}

// Keyed by host name and the address given.
bool DevListDocHostName(const char *a_szHostName, int32_t, const char *a_szAddress, char *a_szResult,
                        size_t a_sizetResult, int32_t)
{
    // The two int32_t arguments are ignored; on a miss it returns false and leaves the result
    // untouched, on a hit snprintf cuts the name to the buffer.
    auto it = s_mapDevListDocHost.find(std::string(a_szHostName) + "@" + a_szAddress);
    if (it == s_mapDevListDocHost.end()) {
        return false;
    }
    snprintf(a_szResult, a_sizetResult, "%s", it->second.c_str());
    return true;
}

// SetUp installs the fakes after the base setup and turns on debug logging; TearDown restores
// OsUsbDnsResolve and OsUsbResolveHostNameFound before the base teardown, so no later test meets
// the fakes.
class DevListDocTest : public OsTestServicesEnv {
protected:
    void SetUp() override
    {
        OsTestServicesEnv::SetUp();
        g_poslog->SetDebug(1);
        // The maps are static, so they are cleared here to keep one test's names from answering in
        // the next.
        s_mapDevListDocDns.clear();
        s_mapDevListDocHost.clear();
        g_pfnOsUsbResolve = DevListDocResolve;
        g_pfnOsUsbResolveHostName = DevListDocHostName;
    }
    void TearDown() override
    {
        g_pfnOsUsbResolve = OsUsbDnsResolve;
        g_pfnOsUsbResolveHostName = OsUsbResolveHostNameFound;
        OsTestServicesEnv::TearDown();
    }

    // Returns the text for a whole list, or for the single record when the list is null;
    // a_blPnpList picks the pnp form and a_blResolve turns on the name lookups.
    static std::string Write(COsDeviceList *a_posdevicelist, bool a_blPnpList, const OsUsbFind *a_posusbfind,
                             bool a_blResolve = false)
    {
        std::string szText;
        COsDeviceList::CreateDeviceListText(&szText, a_posdevicelist, a_blPnpList, a_posusbfind, nullptr, false,
                                            a_blResolve, nullptr, false, false);
        return szText;
    }
};

// Every field a document carries for the wire, with the markup characters
// a network name may hold.
OsUsbFind DevListDocRecord(EOSUSBWIRE a_eosusbwire)
{
    OsUsbFind o{};
    o.eosusbwire = a_eosusbwire;
    strcpy(o.szGroup, "models");
    strcpy(o.szDeviceType, "adf");
    strcpy(o.szModelName, "M<1>&]]>");
    strcpy(o.szDeviceFriendlyName, "Front ]]><device>");
    strcpy(o.szFolder, "f&amp;");
    strcpy(o.szMinimumSerialNumber, "100");
    strcpy(o.szMaximumSerialNumber, "9<9");
    o.lVid = 0x40a;
    o.lPid = 0x1234;
    strcpy(o.szMfg, "Ma&ker");
    strcpy(o.szMdl, "]]>");
    strcpy(o.szSerialNumber, "S<1");
    o.blPresent = 1;
    // Network wires also get TLS and port values; the USB record keeps them zero.
    if (a_eosusbwire != OS_USBWIRE_USB) {
        o.lTls = 3;
        strcpy(o.szLockPortIn, "60<0");
        strcpy(o.szLockPortOut, "6001");
        strcpy(o.szEventPortIn, "6002");
    }
    switch (a_eosusbwire) {
    case OS_USBWIRE_USB:
        strcpy(o.szDevicefilename, "usbscan&1");
        o.eosusbversion = 0x200;
        break;
    case OS_USBWIRE_WIFI:
        // The Wi-Fi record sets its SSID from a name and falls through to take every ether field
        // too.
        OsUsbSsidFromName(&o.osusbssid, "ho]]>me");
        [[fallthrough]];
    case OS_USBWIRE_ETHER:
        strcpy(o.szNicFriendlyName, "eth<0>");
        strcpy(o.szNicGuid, "{g&}");
        strcpy(o.szIpv4, "10.0.0.7");
        strcpy(o.szAddress, "10.0.0.7");
        strcpy(o.szMdnsName, "scan]]><x>&.local");
        o.lAdapterIndex = 3;
        o.lMdnsNeeded = 2;
        break;
    // Every other wire, here only OS_USBWIRE_STATICIP, gets a host name and dotted addresses
    // instead.
    default:
        strcpy(o.szHostName, "host<&>");
        strcpy(o.szIpdns, "10.0.0.9");
        strcpy(o.szIpv4, "10.0.0.9");
        strcpy(o.szAddress, "10.0.0.9");
        break;
    }
    return o;
}

} // namespace

TEST_F(DevListDocTest, EveryWireReadsBackTheSame)
{
    // The static record's DNS name must resolve to itself for its address to read back unchanged.
    s_mapDevListDocDns["10.0.0.9"] = "10.0.0.9";
    COsDeviceList osdevicelist;
    for (EOSUSBWIRE eosusbwire : {OS_USBWIRE_USB, OS_USBWIRE_ETHER, OS_USBWIRE_WIFI, OS_USBWIRE_STATICIP}) {
        OsUsbFind osusbfind = DevListDocRecord(eosusbwire);
        ASSERT_TRUE(osdevicelist.LinkCreate(&osusbfind));
    }
    std::string szText = Write(&osdevicelist, false, nullptr);
    // Neither the mDNS name's "<x>" nor the friendly name's "]]><device>" may appear raw, so no
    // field broke out of its CDATA section.
    ASSERT_EQ(szText.find("<x>"), std::string::npos) << szText;
    ASSERT_EQ(szText.find("]]><device>"), std::string::npos) << szText;

    COsDeviceList osdevicelistRead;
    ASSERT_EQ(OS_STS_SUCCESS, osdevicelistRead.Load(false, szText.c_str()));
    OsUsbFind *posusbfind = osdevicelistRead.GetFirst("test", __FILE__, __LINE__, 1);
    COsDeviceListLock osdevicelistlock(&osdevicelistRead);
    for (EOSUSBWIRE eosusbwire : {OS_USBWIRE_USB, OS_USBWIRE_ETHER, OS_USBWIRE_WIFI, OS_USBWIRE_STATICIP}) {
        SCOPED_TRACE(eosusbwire);
        ASSERT_NE(posusbfind, nullptr);
        OsUsbFind osusbfindExpect = DevListDocRecord(eosusbwire);
        // Every entry read back has its SSID made from an empty name unless Wi-Fi wrote one, so
        // the expectation does the same before the byte compare.
        if (eosusbwire != OS_USBWIRE_WIFI) {
            OsUsbSsidFromName(&osusbfindExpect.osusbssid, "");
        }
        EXPECT_STREQ(posusbfind->szModelName, osusbfindExpect.szModelName);
        // memcmp over the whole struct demands that every byte round-trips, including fields the
        // text never names, so both sides start from zeroed records.
        EXPECT_EQ(0, memcmp(posusbfind, &osusbfindExpect, sizeof(OsUsbFind)));
        posusbfind = osdevicelistRead.GetNext(posusbfind);
    }
    EXPECT_EQ(posusbfind, nullptr);
}

TEST_F(DevListDocTest, WritesEachBlockKindToTheLetter)
{
    // A minimal USB record; the wire-8 and static copies differ only in wire, folder and DNS name.
    OsUsbFind osusbfindUsb{};
    osusbfindUsb.eosusbwire = OS_USBWIRE_USB;
    strcpy(osusbfindUsb.szGroup, "models");
    strcpy(osusbfindUsb.szDeviceType, "adf");
    strcpy(osusbfindUsb.szModelName, "zx");
    osusbfindUsb.lVid = 0x40a;
    osusbfindUsb.lPid = 0x1;
    osusbfindUsb.eosusbversion = 0x200;
    osusbfindUsb.blPresent = 1;
    OsUsbFind osusbfindWire8 = osusbfindUsb;
    osusbfindWire8.eosusbwire = OS_USBWIRE_1394;
    OsUsbFind osusbfindStatic = osusbfindUsb;
    osusbfindStatic.eosusbwire = OS_USBWIRE_STATICIP;
    strcpy(osusbfindStatic.szFolder, "zx");
    strcpy(osusbfindStatic.szIpdns, "10.1.2.3");
    struct {
        const char *szName;
        const OsUsbFind *posusbfind;
        std::string szExpect;
    } aCases[] = {
        {"usb", &osusbfindUsb,
         "<device>\r\n\t\t<group>models</group>\r\n\t\t<devicetype>adf</devicetype>\r\n"
         "\t\t<model><![CDATA[zx]]></model>\r\n\t\t<devicefriendlyname><![CDATA[]]></devicefriendlyname>\r\n"
         "\t\t<folder><![CDATA[]]></folder>\r\n\t\t<zqscannerservice>true</zqscannerservice>\r\n"
         "\t\t<usb>\r\n\t\t\t<vid>0x40a</vid>\r\n\t\t\t<pid>0x1</pid>\r\n\t\t\t<mfg><![CDATA[]]></mfg>\r\n"
         "\t\t\t<mdl><![CDATA[]]></mdl>\r\n\t\t\t<serialnumber><![CDATA[]]></serialnumber>\r\n"
         "\t\t\t<devicefilename><![CDATA[]]></devicefilename>\r\n\t\t\t<speed><![CDATA[0x200]]></speed>\r\n"
         "\t\t</usb>\r\n\t</device>\r\n"},
        {"no block for wire 8", &osusbfindWire8,
         "<device>\r\n\t\t<group>models</group>\r\n\t\t<devicetype>adf</devicetype>\r\n"
         "\t\t<model><![CDATA[zx]]></model>\r\n\t\t<devicefriendlyname><![CDATA[]]></devicefriendlyname>\r\n"
         "\t\t<folder><![CDATA[]]></folder>\r\n\t\t<zqscannerservice>true</zqscannerservice>\r\n\t</device>\r\n"},
        {"static ip", &osusbfindStatic,
         "<device>\r\n\t\t<group>models</group>\r\n\t\t<devicetype>adf</devicetype>\r\n"
         "\t\t<model><![CDATA[zx]]></model>\r\n\t\t<devicefriendlyname><![CDATA[]]></devicefriendlyname>\r\n"
         "\t\t<folder><![CDATA[zx]]></folder>\r\n\t\t<zqscannerservice>true</zqscannerservice>\r\n"
         "\t\t<staticip>\r\n\t\t\t<comment>refreshed the ip</comment>\r\n\t\t\t<vid>0x40a</vid>\r\n"
         "\t\t\t<pid>0x1</pid>\r\n\t\t\t<mfg><![CDATA[]]></mfg>\r\n\t\t\t<mdl><![CDATA[]]></mdl>\r\n"
         "\t\t\t<serialnumber><![CDATA[]]></serialnumber>\r\n\t\t\t<hostname><![CDATA[]]></hostname>\r\n"
         "\t\t\t<ipdns><![CDATA[10.1.2.3]]></ipdns>\r\n\t\t\t<ipv4><![CDATA[10.1.2.3]]></ipv4>\r\n"
         "\t\t\t<lockportin></lockportin>\r\n\t\t\t<lockportout></lockportout>\r\n"
         "\t\t\t<eventportin></eventportin>\r\n\t\t\t<tls>off</tls>\r\n\t\t</staticip>\r\n\t</device>\r\n"},
    };
    // Each text is compared whole: tab indents, CRLF line ends, vid and pid as 0x hex, text values
    // in CDATA and the service always true; the OS_USBWIRE_1394 record gets no wire block at all.
    for (const auto &c : aCases) {
        SCOPED_TRACE(c.szName);
        EXPECT_EQ(c.szExpect, Write(nullptr, false, c.posusbfind));
    }
    // The wire without a block leaves a log line ending in its number.
    EXPECT_NE(LogLine("Uhhhh...sure...8"), "");

    // The pnp form of a single entry begins with wire and version elements instead of group and
    // type.
    std::string szPnp = Write(nullptr, true, &osusbfindUsb);
    EXPECT_EQ(0u, szPnp.find("<device>\r\n\t\t<wire>usb</wire>\r\n\t\t<version>1</version>\r\n"));
    COsDeviceList osdevicelist;
    osdevicelist.LinkCreate(&osusbfindUsb);
    std::string szList = Write(&osdevicelist, true, nullptr);
    EXPECT_EQ(0u, szList.find("<pnplist>\r\n\t<device>\r\n"));
    // 22 is the length of "\t</device>\r\n</pnplist>", so the list text ends right after its
    // closing tag with nothing behind it.
    EXPECT_EQ(szList.size() - 22, szList.rfind("\t</device>\r\n</pnplist>"));
}

TEST_F(DevListDocTest, ChoosesTheStaticAddress)
{
    s_mapDevListDocDns["printer.lan"] = "10.0.0.5";
    s_mapDevListDocDns["10.0.0.6"] = "10.0.0.6";
    s_mapDevListDocHost["hp@10.0.0.6"] = "found.lan";
    s_mapDevListDocHost["raw@10.0.0.8"] = "reverse.lan";
    struct {
        const char *szName;
        bool blResolve;
        bool blKeepAddress;
        const char *szHostName;
        const char *szIpdns;
        const char *szIpv4;
        const char *szComment; // null: left out
        const char *szChosenName;
        const char *szChosenAddress;
    } aCases[] = {
        {"resolve without a host name", true, false, "", "printer.lan", "", nullptr, "", ""},
        {"resolve a name", true, false, "hp", "printer.lan", "10.0.0.1", "use hostname", "printer.lan", "10.0.0.5"},
        {"the address is its own name", true, false, "hp", "10.0.0.6", "", "use hostname (lookup worked)",
         "found.lan", "10.0.0.6"},
        {"raw address, reverse lookup", true, false, "raw", "", "10.0.0.8", "use reverse dns lookup", "reverse.lan",
         "10.0.0.8"},
        {"raw address", true, false, "x", "", "10.0.0.8", "use raw ip", "10.0.0.8", "10.0.0.8"},
        {"raw text that is no address", true, false, "x", "", "010.0.0.8", nullptr, "", ""},
        {"refresh without a name", false, false, "x", "", "10.0.0.1", nullptr, "", ""},
        {"refresh a plain address", false, false, "x", "10.0.0.2", "10.0.0.1", "refreshed the ip", "10.0.0.2",
         "10.0.0.2"},
        {"refresh keeping the address", false, true, "x", "printer.lan", "10.0.0.1", "refreshed the ip", "",
         "10.0.0.1"},
        {"refresh a name", false, false, "x", "printer.lan", "10.0.0.1", "refreshed the ip", "printer.lan",
         "10.0.0.5"},
        {"refresh a name that does not resolve", false, false, "x", "gone.lan", "10.0.0.1", "refreshed the ip",
         "gone.lan", "10.0.0.1"},
    };
    for (const auto &c : aCases) {
        SCOPED_TRACE(c.szName);
        OsUsbFind osusbfind{};
        osusbfind.eosusbwire = OS_USBWIRE_STATICIP;
        osusbfind.blPresent = 1;
        strcpy(osusbfind.szGroup, "models");
        strcpy(osusbfind.szFolder, "zx");
        strcpy(osusbfind.szHostName, c.szHostName);
        strcpy(osusbfind.szIpdns, c.szIpdns);
        strcpy(osusbfind.szIpv4, c.szIpv4);
        std::string szText;
        COsDeviceList::CreateDeviceListText(&szText, nullptr, false, &osusbfind, nullptr, false, c.blResolve, nullptr,
                                            c.blKeepAddress, false);
        if (c.szComment == nullptr) {
            EXPECT_EQ("", szText);
            continue;
        }
        EXPECT_NE(std::string::npos, szText.find(std::string("<comment>") + c.szComment + "</comment>")) << szText;
        EXPECT_NE(std::string::npos, szText.find(std::string("<ipdns><![CDATA[") + c.szChosenName + "]]>")) << szText;
        EXPECT_NE(std::string::npos, szText.find(std::string("<ipv4><![CDATA[") + c.szChosenAddress + "]]>"))
            << szText;
    }
}

// Four entries: a USB one, then static ones in folder zx, folder other, and no folder.
TEST_F(DevListDocTest, SkipsEntriesTheListDoesNotPublish)
{
    OsUsbFind osusbfindUsb = DevListDocRecord(OS_USBWIRE_USB);
    strcpy(osusbfindUsb.szFolder, "zx");
    OsUsbFind osusbfindCovered = DevListDocRecord(OS_USBWIRE_STATICIP);
    strcpy(osusbfindCovered.szFolder, "zx");
    OsUsbFind osusbfindOther = osusbfindCovered;
    strcpy(osusbfindOther.szFolder, "other");
    OsUsbFind osusbfindNoFolder = osusbfindCovered;
    osusbfindNoFolder.szFolder[0] = '\0';
    COsDeviceList osdevicelist;
    for (const OsUsbFind *p : {&osusbfindUsb, &osusbfindCovered, &osusbfindOther, &osusbfindNoFolder}) {
        osdevicelist.LinkCreate(p);
    }
    std::string szText;
    // With the sixth argument true only two entries are written, and the one in folder "other" is
    // among them.
    COsDeviceList::CreateDeviceListText(&szText, &osdevicelist, false, nullptr, nullptr, true, false, nullptr, false,
                                        false);
    EXPECT_EQ(2u, [&] {
        size_t n = 0;
        for (size_t i = szText.find("<device>"); i != std::string::npos; i = szText.find("<device>", i + 1)) {
            ++n;
        }
        return n;
    }());
    EXPECT_NE(std::string::npos, szText.find("<folder><![CDATA[other]]>"));

    COsDeviceList osdevicelistStatic;
    // With the host name emptied, both static entries, with and without a folder, are dropped when
    // resolving, as ChoosesTheStaticAddress shows for a static entry without a host name.
    osusbfindNoFolder.szHostName[0] = '\0';
    osdevicelistStatic.LinkCreate(&osusbfindNoFolder);
    strcpy(osusbfindNoFolder.szFolder, "zx");
    osdevicelistStatic.LinkCreate(&osusbfindNoFolder);
    // szText is reused; the exact result below shows the call replaces the text rather than
    // appending, and an empty list is just its two tags.
    COsDeviceList::CreateDeviceListText(&szText, &osdevicelistStatic, false, nullptr, nullptr, false, true, nullptr,
                                        false, false);
    EXPECT_EQ("<devicelist>\r\n</devicelist>", szText);
}

TEST_F(DevListDocTest, BufferMustHoldTheWholeText)
{
    OsUsbFind osusbfind = DevListDocRecord(OS_USBWIRE_USB);
    std::string szText = Write(nullptr, true, &osusbfind);
    // The buffer is filled with 'x' and is one byte longer than the text; a size equal to the
    // text's length leaves no room for the terminator and gives null.
    std::vector<char> vch(szText.size() + 1, 'x');
    EXPECT_EQ(nullptr, COsDeviceList::CreateDeviceList(nullptr, true, &osusbfind, vch.data(), szText.size(), nullptr,
                                                       false, false, nullptr, false, false));
    // With the extra byte CreateDeviceList returns the buffer itself, holding exactly the text
    // Write produced.
    ASSERT_EQ(vch.data(), COsDeviceList::CreateDeviceList(nullptr, true, &osusbfind, vch.data(), vch.size(), nullptr,
                                                          false, false, nullptr, false, false));
    EXPECT_EQ(szText, vch.data());
    EXPECT_TRUE(OsUsbCreateDeviceEntry(vch.data(), vch.size(), &osusbfind, nullptr, nullptr, nullptr, nullptr, nullptr,
                                       nullptr, nullptr, nullptr));
    // From texts, 20 bytes are too few for an entry, so the call fails.
    EXPECT_FALSE(OsUsbCreateDeviceEntry(vch.data(), 20, nullptr, "m<", "f", "adf", "d", "s", nullptr, nullptr,
                                        nullptr));
    // Without a buffer nothing is written, from a record or from texts.
    const OsUsbFind *aposusbfind[] = {&osusbfind, nullptr};
    for (const OsUsbFind *posusbfind : aposusbfind) {
        EXPECT_FALSE(OsUsbCreateDeviceEntry(nullptr, vch.size(), posusbfind, "m", "f", "adf", "d", "s", nullptr,
                                            nullptr, nullptr));
        EXPECT_FALSE(OsUsbCreateDeviceEntry(vch.data(), 0, posusbfind, "m", "f", "adf", "d", "s", nullptr, nullptr,
                                            nullptr));
    }
    char szEntry[512];
    // In a 512-byte buffer the text form starts with the usb wire and writes the model "m<" as
    // "m&lt;" even inside CDATA, and with an empty last text no "resource" appears.
    ASSERT_TRUE(OsUsbCreateDeviceEntry(szEntry, sizeof(szEntry), nullptr, "m<", "f", "adf", "d", "s", "r", "t", ""));
    EXPECT_EQ(std::string(szEntry).rfind("<device><wire>usb</wire><model><![CDATA[m&lt;]]></model>", 0), 0u);
    EXPECT_EQ(std::string::npos, std::string(szEntry).find("resource"));
}

TEST_F(DevListDocTest, ReadsValuesAsTheirElementsSay)
{
    // An entry needs a known device type and a wire block. Vid "040a" reads as hex without "0x";
    // pid 0x1040A keeps only its low 16 bits, 0x40a, while speed keeps 0x10200; "Added", "TRY" and
    // "yes" match only in exact case, so each gives 0; a 40-character model keeps its first 31; a
    // hex SSID wins over the name.
    struct {
        const char *szName;
        const char *szDevice;
        bool blAdded;
        std::function<void(const OsUsbFind &)> fnCheck;
    } aCases[] = {
        {"no device type", "<group>models</group><usb><vid>1</vid></usb>", false, nullptr},
        {"unknown device type", "<group>models</group><devicetype>scanner</devicetype><usb/>", false, nullptr},
        {"no wire", "<group>models</group><devicetype>adf</devicetype>", false, nullptr},
        {"vid forms", "<group>models</group><devicetype>adf</devicetype><usb><vid>040a</vid><pid>0x1040A</pid>"
                      "<speed>0x10200</speed></usb>",
         true,
         [](const OsUsbFind &o) {
             EXPECT_EQ(0x40a, o.lVid);
             EXPECT_EQ(0x40a, o.lPid);
             EXPECT_EQ(0x10200, o.eosusbversion);
             EXPECT_EQ(1, o.blPresent);
         }},
        {"exact case words", "<group>models</group><devicetype>adf</devicetype><pnp>Added</pnp>"
                             "<ether><tls>TRY</tls><mdnsneeded>yes</mdnsneeded><adapterindex>7</adapterindex></ether>",
         true,
         [](const OsUsbFind &o) {
             EXPECT_EQ(0, o.lTls);
             EXPECT_EQ(0, o.lMdnsNeeded);
             EXPECT_EQ(0, o.lEvent);
             EXPECT_EQ(7u, o.lAdapterIndex);
         }},
        {"widths are cut", "<group>models</group><devicetype>adf</devicetype><usb/>"
                           "<model>0123456789012345678901234567890123456789</model>",
         true, [](const OsUsbFind &o) { EXPECT_STREQ("0123456789012345678901234567890", o.szModelName); }},
        {"ssid from the name", "<group>models</group><devicetype>adf</devicetype><wifi><ssidname>ab</ssidname></wifi>",
         true, [](const OsUsbFind &o) { EXPECT_STREQ("6162", o.osusbssid.szHex); }},
        {"ssid from the hex", "<group>models</group><devicetype>adf</devicetype>"
                              "<wifi><ssidname>zz</ssidname><ssidnamehex>6364</ssidnamehex></wifi>",
         true, [](const OsUsbFind &o) { EXPECT_STREQ("cd", o.osusbssid.szSsid); }},
        {"static address follows the name", "<group>models</group><devicetype>adf</devicetype>"
                                            "<staticip><ipdns>printer.lan</ipdns><ipv4>10.9.9.9</ipv4></staticip>",
         true,
         [](const OsUsbFind &o) {
             EXPECT_STREQ("10.0.0.5", o.szIpv4);
             EXPECT_STREQ("10.9.9.9", o.szAddress);
         }},
        {"static address without a name", "<group>models</group><devicetype>adf</devicetype>"
                                          "<staticip><ipv4>10.9.9.9</ipv4><ipdns>printer.lan</ipdns></staticip>",
         true, [](const OsUsbFind &o) { EXPECT_STREQ("10.9.9.9", o.szIpv4); }},
    };
    s_mapDevListDocDns["printer.lan"] = "10.0.0.5";
    for (const auto &c : aCases) {
        SCOPED_TRACE(c.szName);
        // Each case is wrapped in a list with the service set, so only the case's own elements
        // decide whether an entry is added.
        std::string szText = std::string("<devicelist><device>") + c.szDevice +
                             "<zqscannerservice>true</zqscannerservice></device></devicelist>";
        COsDeviceList osdevicelist;
        ASSERT_EQ(OS_STS_SUCCESS, osdevicelist.Load(false, szText.c_str()));
        OsUsbFind *posusbfind = osdevicelist.GetFirst("test", __FILE__, __LINE__, 1);
        COsDeviceListLock osdevicelistlock(&osdevicelist);
        // blAdded says whether a first entry exists; fnCheck runs only for added cases, on that
        // entry, under the guard.
        ASSERT_EQ(c.blAdded, posusbfind != nullptr);
        if (c.fnCheck) {
            c.fnCheck(*posusbfind);
        }
    }
}

TEST_F(DevListDocTest, TextWithoutTheServiceIsSkipped)
{
    COsDeviceList osdevicelist;
    // A document without the service element loads successfully yet adds nothing, and the skip is
    // logged.
    EXPECT_EQ(OS_STS_SUCCESS,
              osdevicelist.Load(false, "<devicelist><device><group>models</group><devicetype>adf</devicetype><usb/>"
                                       "</device></devicelist>"));
    EXPECT_TRUE(osdevicelist.IsEmpty());
    EXPECT_NE(LogLine("usbpnp>>> skipping DEVICECONFIG for...<(passed in)>"), "");
}
