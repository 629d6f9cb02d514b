/*
 * Tests for COsDnsMonitor, which filters mDNS messages for watched service names, keeps a cache of
 * found devices and reports changes through a callback. The fixture builds one monitor watching
 * "_scanner._tcp.local" and installs a test clock before creating it. It routes every report into
 * a vector of events and supplies a message context for adapter 3. Receive runs the same two steps
 * the message path does: the filter first, and logging only when the filter accepts. Other tests
 * cover name reading, query building, expiry, goodbyes, adapter removal and cache snapshots.
 */
#include "usb/discovery/os_cosdnsmonitor.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "os_costime.h"
#include "os_testdnsmessage.h"
#include "os_testenv.h"
#include "usb/devicelist/os_cosdevicelist.h"
#include "usb/discovery/os_cosdnsnics.h"
#include "usb/discovery/os_cosdnsrecordmgr.h"
#include "usb/monitor/os_cosmonitormask.h"

namespace {

using DnsMonitorTestMsg = OsTestDnsMessage;

// Test time in seconds, shared by every test; SetUp puts it back to 1000000, and tests move time
// on by adding to it.
int64_t s_s64DnsMonitorTestNow = 1000000;

// Installed as the seconds source, so every time the monitor reads comes from the test variable
// and never from the real clock.
int64_t DnsMonitorTestNow()
{
    return s_s64DnsMonitorTestNow;
}

// Copies the fields the tests check out of each report at callback time. The tests expect lEvent 1
// for a device added and 2 for one removed.
struct DnsMonitorTestEvent {
    int32_t lEvent;
    std::string szMdnsName;
    std::string szIpv4;
    uint32_t u32Index;
};

// a_pvUser is the fixture's event vector handed to CallbackSet; each report appends exactly one
// event.
void DnsMonitorTestCallback(OsUsbFind *a_posusbfind, void *a_pvUser)
{
    static_cast<std::vector<DnsMonitorTestEvent> *>(a_pvUser)->push_back(
        {a_posusbfind->lEvent, a_posusbfind->szMdnsName, a_posusbfind->szIpv4, a_posusbfind->lAdapterIndex});
}

// A scanner's whole announcement, as one message.
DnsMonitorTestMsg DnsMonitorTestAnnounce(const std::string &a_szInstance, const std::string &a_szHost,
                                         uint32_t a_u32Ttl = 120)
{
    // The header counts are 0 questions and 4 answers, matching the four records added below; the
    // console-trace test shows the order as qd then an.
    DnsMonitorTestMsg msg(0, 4);
    msg.Ptr("_scanner._tcp.local", a_u32Ttl, a_szInstance + "._scanner._tcp.local");
    msg.Srv(a_szInstance + "._scanner._tcp.local", a_u32Ttl, 0, 0, 9100, a_szHost);
    // The serial string includes the instance, so two scanners announced this way have different
    // TXT data.
    msg.Txt(a_szInstance + "._scanner._tcp.local", a_u32Ttl, {"vid=4b", "pid=1a", "sn=SN-" + a_szInstance});
    // The length is given explicitly because the second byte is zero, which would end a C string
    // early.
    msg.A(a_szHost, a_u32Ttl, std::string("\xC0\x00\x02\x07", 4));
    return msg;
}

class DnsMonitorTest : public OsTestServicesEnv {
protected:
    // The clock is reset and installed before the monitor exists, so the monitor never reads time
    // from another source.
    void SetUp() override
    {
        OsTestServicesEnv::SetUp();
        s_s64DnsMonitorTestNow = 1000000;
        OsTimeSetSecondsSource(DnsMonitorTestNow);
        m_posdnsmonitor = new COsDnsMonitor(nullptr, nullptr);
        m_posdnsmonitor->ServiceAdd("_scanner._tcp.local");
        m_posdnsmonitor->CallbackSet(DnsMonitorTestCallback, &m_vevent);
        // Zeroes every field not set below; adapter index 3 is what the tests expect back in
        // reports as u32Index.
        m_osdnsmessage = {};
        m_osdnsmessage.osdnsnic.u32AdapterIndex = 3;
        m_osdnsmessage.osdnsnic.eosusbwire = OS_USBWIRE_ETHER;
        strcpy(m_osdnsmessage.osdnsnic.szGuid, "{nic-3}");
    }
    void TearDown() override
    {
        // The monitor is deleted before the base environment is torn down, in reverse order of
        // SetUp.
        delete m_posdnsmonitor;
        OsTestServicesEnv::TearDown();
    }

    // One message through the monitor's message path; the filter's answer.
    bool Receive(const DnsMonitorTestMsg &a_msg)
    {
        // A false return means the message was dropped, and nothing is logged for it.
        if (!m_posdnsmonitor->FilterResourceRecords(&m_osdnsmessage, a_msg.Data(),
                                                    static_cast<uint32_t>(a_msg.Size()))) {
            return false;
        }
        m_posdnsmonitor->LogRecordResources(&m_osdnsmessage, a_msg.Data(), static_cast<uint32_t>(a_msg.Size()));
        return true;
    }
    // The kept records' types, voided ones as 0.
    std::vector<uint16_t> Kept()
    {
        std::vector<uint16_t> vu16;
        // RecordCount and RecordAt describe the table left by the latest filter call, in the order
        // the records appear in the message.
        for (int32_t l = 0; l < m_posdnsmonitor->RecordCount(); ++l) {
            vu16.push_back(m_posdnsmonitor->RecordAt(l)->u16Type);
        }
        return vu16;
    }
    size_t CacheSize()
    {
        size_t sizet = 0;
        COsDeviceList *posdevicelist = m_posdnsmonitor->Cache();
        // Unlock follows the walk whether or not GetFirst found any entry; the snapshot test pairs
        // the two calls the same way.
        for (OsUsbFind *p = posdevicelist->GetFirst("test", __FILE__, __LINE__, 1); p != nullptr;
             p = posdevicelist->GetNext(p)) {
            ++sizet;
        }
        posdevicelist->Unlock();
        return sizet;
    }

    COsDnsMonitor *m_posdnsmonitor = nullptr;
    // Adapter context passed to every filter and capture call; tests change u32AdapterIndex to
    // simulate a second adapter.
    OsDnsMessage m_osdnsmessage;
    std::vector<DnsMonitorTestEvent> m_vevent;
};

} // namespace

TEST_F(DnsMonitorTest, MonitoredServiceIsACaseSensitiveSubstring)
{
    struct Case {
        const char *szFirst;
        const char *szSecond;
        const char *szName;
        bool blMonitored;
    };
    const Case acase[] = {
        {"", "", "anything", true},
        {"_scanner._tcp.local", "", "A._scanner._tcp.local", true},
        {"_scanner._tcp.local", "", "A._SCANNER._tcp.local", false},
        {"_scanner._tcp.local", "", "_other._tcp.local", false},
        {"_scanner._tcp.local", "_other._tcp", "x._other._tcp.local", true},
    };
    for (const Case &c : acase) {
        m_posdnsmonitor->ServiceClear();
        // Empty strings are skipped, so a row with two empty entries leaves no service watched,
        // and in that state every name counts as monitored.
        for (const char *szName : {c.szFirst, c.szSecond}) {
            if (szName[0] != '\0') {
                m_posdnsmonitor->ServiceAdd(szName);
            }
        }
        // The last row shows that matching is by substring: "_other._tcp" matches inside
        // "x._other._tcp.local" without its ".local".
        EXPECT_EQ(m_posdnsmonitor->IsMonitoredService(c.szName), c.blMonitored) << c.szName;
    }
}

TEST_F(DnsMonitorTest, TypeAndClassNamesWithUnknownsInHex)
{
    EXPECT_STREQ(COsDnsMonitor::TypeName(33), "SRV");
    EXPECT_STREQ(COsDnsMonitor::TypeName(65282), "WINSR");
    EXPECT_STREQ(COsDnsMonitor::TypeName(42), "0x2a");
    // 32769 is 0x8000 | 1: the top bit adds "/QU", and without it class 1 reads "/QM".
    EXPECT_STREQ(COsDnsMonitor::ClassName(32769), "INTERNET/QU");
    EXPECT_STREQ(COsDnsMonitor::ClassName(1), "INTERNET/QM");
    EXPECT_STREQ(COsDnsMonitor::ClassName(5), "0x5");
}

TEST_F(DnsMonitorTest, ReadDnsNameRefusesWhatTheReaderRefuses)
{
    // The name at offset 12 is label "a" followed by a pointer back to offset 12, so following it
    // would never end.
    DnsMonitorTestMsg msg = DnsMonitorTestMsg(1, 0).Labels("a").Pointer(12).U16(12).U16(1);
    char szName[OS_DNS_NAMESIZE];
    size_t sizetCursor = 12;
    EXPECT_FALSE(COsDnsMonitor::ReadDnsName(szName, sizeof(szName), msg.Data(), msg.Size(), &sizetCursor));
    // On failure the cursor stays where it was.
    EXPECT_EQ(sizetCursor, 12u);
}

TEST_F(DnsMonitorTest, ReadDnsNameCutsToTheOutputAndPassesTheWholeName)
{
    // "printer.local" at 12, then "scan" and a pointer back to it at 27.
    DnsMonitorTestMsg msg = DnsMonitorTestMsg(2, 0).Name("printer.local").Labels("scan").Pointer(12);
    // "printer.local" takes 1+7+1+5+1 = 15 bytes, from 12 to 27. "scan" adds 5 bytes and the
    // pointer 2 more, ending at 34.
    struct Case {
        size_t sizetAt;
        size_t sizetOutput;
        const char *szName;
        size_t sizetAfter;
    };
    // A cut output still moves the cursor past the whole name. Size 8 keeps "printer", 7
    // characters plus NUL, and size 6 keeps "scan.", 5 characters plus NUL.
    const Case acase[] = {
        {12, OS_DNS_NAMESIZE, "printer.local", 27},
        {12, 8, "printer", 27},
        {12, 1, "", 27},
        {27, OS_DNS_NAMESIZE, "scan.printer.local", 34},
        {27, 6, "scan.", 34},
    };
    for (const Case &c : acase) {
        // One byte more than the largest output, filled with 'x', so the check below can see
        // whether the byte at index sizetOutput was touched.
        char szName[OS_DNS_NAMESIZE + 1];
        memset(szName, 'x', sizeof(szName));
        size_t sizetCursor = c.sizetAt;
        EXPECT_TRUE(COsDnsMonitor::ReadDnsName(szName, c.sizetOutput, msg.Data(), msg.Size(), &sizetCursor))
            << c.sizetAt << " " << c.sizetOutput;
        EXPECT_STREQ(szName, c.szName) << c.sizetAt << " " << c.sizetOutput;
        EXPECT_EQ(sizetCursor, c.sizetAfter) << c.sizetAt << " " << c.sizetOutput;
        EXPECT_EQ(szName[c.sizetOutput], 'x') << "wrote past the output";
    }
}

TEST_F(DnsMonitorTest, AnnouncementReportsOnceAndAgainNothing)
{
    DnsMonitorTestMsg msg = DnsMonitorTestAnnounce("Scanner-A", "host-a.local");
    ASSERT_TRUE(Receive(msg));
    ASSERT_EQ(m_vevent.size(), 1u);
    EXPECT_EQ(m_vevent[0].lEvent, 1);
    EXPECT_EQ(m_vevent[0].szMdnsName, "Scanner-A._scanner._tcp.local");
    EXPECT_EQ(m_vevent[0].szIpv4, "192.0.2.7");
    EXPECT_EQ(m_vevent[0].u32Index, 3u);
    EXPECT_EQ(CacheSize(), 1u);
    // The same announcement again changes nothing: no second report, and still one cache entry.
    ASSERT_TRUE(Receive(msg));
    EXPECT_EQ(m_vevent.size(), 1u);
    EXPECT_EQ(CacheSize(), 1u);
}

TEST_F(DnsMonitorTest, MessagesWithoutMonitoredRecordsAreDropped)
{
    struct Case {
        const char *szWhat;
        DnsMonitorTestMsg msg;
        const char *szLog;
    };
    const Case acase[] = {
        {"questions only", DnsMonitorTestMsg(1, 0).Question("_scanner._tcp.local"), nullptr},
        {"another service", DnsMonitorTestMsg(0, 1).Ptr("_other._tcp.local", 120, "x._other._tcp.local"), nullptr},
        {"addresses only", DnsMonitorTestMsg(0, 1).A("h.local", 120, "\x01\x02\x03\x04"), nullptr},
        {"malformed", DnsMonitorTestMsg(0, 2).Ptr("_scanner._tcp.local", 120, "x._scanner._tcp.local"),
         "pfndnsextractrecordsfrommessageutf8 failed (this is okay)"},
    };
    for (const Case &c : acase) {
        EXPECT_FALSE(Receive(c.msg)) << c.szWhat;
        if (c.szLog != nullptr) {
            EXPECT_NE(LogLine(c.szLog), "") << c.szWhat;
        }
    }
    EXPECT_TRUE(m_vevent.empty());
}

TEST_F(DnsMonitorTest, AddressOfAStrangerIsVoided)
{
    DnsMonitorTestMsg msg = DnsMonitorTestAnnounce("Scanner-A", "host-a.local");
    // A fifth answer whose host no SRV names.
    msg.A("stranger.local", 120, "\x01\x02\x03\x04");
    std::vector<uint8_t> vu8 = msg.Bytes();
    // Header bytes 6 and 7 hold the answer count. Its low byte becomes 5, because the message was
    // built for 4 answers and a fifth was appended.
    vu8[7] = 5;
    ASSERT_TRUE(m_posdnsmonitor->FilterResourceRecords(&m_osdnsmessage, vu8.data(), static_cast<uint32_t>(vu8.size())));
    // In message order the types are PTR, SRV, TXT and A; the stranger's A is voided to 0.
    EXPECT_EQ(Kept(), (std::vector<uint16_t>{12, 33, 16, 1, 0}));
}

// Target names of 64 characters or more still find their address.
TEST_F(DnsMonitorTest, LongHostNameKeepsItsAddress)
{
    // 40 + 1 + 30 + 6 = 77 characters.
    const std::string szHost = std::string(40, 'h') + "." + std::string(30, 'h') + ".local";
    ASSERT_TRUE(Receive(DnsMonitorTestAnnounce("Scanner-A", szHost)));
    ASSERT_EQ(m_vevent.size(), 1u);
    EXPECT_EQ(m_vevent[0].szIpv4, "192.0.2.7");
}

TEST_F(DnsMonitorTest, GoodbyeRemovesAndReportsItAndUnknownGoodbyeIsSkipped)
{
    ASSERT_TRUE(Receive(DnsMonitorTestAnnounce("Scanner-A", "host-a.local")));
    // A TTL of 0 marks a goodbye. Scanner-B was never announced, so the goodbye is logged as
    // skipped, yet Receive still accepts the message.
    ASSERT_TRUE(Receive(DnsMonitorTestMsg(0, 1).Ptr("_scanner._tcp.local", 0, "Scanner-B._scanner._tcp.local")));
    EXPECT_NE(LogLine("Skip this record"), "");
    EXPECT_EQ(CacheSize(), 1u);
    // The goodbye for a known instance removes it and reports lEvent 2.
    ASSERT_TRUE(Receive(DnsMonitorTestMsg(0, 1).Ptr("_scanner._tcp.local", 0, "Scanner-A._scanner._tcp.local")));
    ASSERT_EQ(m_vevent.size(), 2u);
    EXPECT_EQ(m_vevent[1].lEvent, 2);
    EXPECT_EQ(m_vevent[1].szMdnsName, "Scanner-A._scanner._tcp.local");
    EXPECT_EQ(CacheSize(), 0u);
}

TEST_F(DnsMonitorTest, SilentDeviceGoesStrictlyAfter130Seconds)
{
    ASSERT_TRUE(Receive(DnsMonitorTestAnnounce("Scanner-A", "host-a.local")));
    DnsMonitorTestMsg msgOther = DnsMonitorTestAnnounce("Scanner-B", "host-b.local");
    // Expiry runs when a message arrives: at exactly 130 seconds Scanner-A is kept, and one second
    // later the next message removes and reports it.
    s_s64DnsMonitorTestNow += 130;
    ASSERT_TRUE(Receive(msgOther));
    EXPECT_EQ(CacheSize(), 2u);
    s_s64DnsMonitorTestNow += 1;
    ASSERT_TRUE(Receive(msgOther));
    EXPECT_EQ(CacheSize(), 1u);
    ASSERT_EQ(m_vevent.size(), 3u);
    EXPECT_EQ(m_vevent[2].lEvent, 2);
    EXPECT_EQ(m_vevent[2].szMdnsName, "Scanner-A._scanner._tcp.local");
}

// Records without an instance name on one adapter are not one device.
TEST_F(DnsMonitorTest, NamelessRecordsDoNotMerge)
{
    OsUsbFind osusbfind{};
    osusbfind.lAdapterIndex = 3;
    osusbfind.lTtl = 120;
    strcpy(osusbfind.szHostName, "a.local");
    // Both records have an empty mdns name on adapter 3. Only their host names differ, and they
    // stay two cache entries.
    ASSERT_TRUE(m_posdnsmonitor->AddServiceRecord(1, &osusbfind));
    strcpy(osusbfind.szHostName, "b.local");
    ASSERT_TRUE(m_posdnsmonitor->AddServiceRecord(1, &osusbfind));
    EXPECT_EQ(CacheSize(), 2u);
    OsUsbFind osusbfindNone{};
    osusbfindNone.lTtl = 120;
    // A record with no name fields at all is refused, with a log line.
    EXPECT_FALSE(m_posdnsmonitor->AddServiceRecord(1, &osusbfindNone));
    EXPECT_NE(LogLine("No mdns name"), "");
}

TEST_F(DnsMonitorTest, AdapterGoneRemovesItsDevicesOnly)
{
    ASSERT_TRUE(Receive(DnsMonitorTestAnnounce("Scanner-A", "host-a.local")));
    m_osdnsmessage.osdnsnic.u32AdapterIndex = 4;
    ASSERT_TRUE(Receive(DnsMonitorTestAnnounce("Scanner-B", "host-b.local")));
    OsSocketInfo ossocketinfo{};
    ossocketinfo.osdnsnic.u32AdapterIndex = 3;
    // The callback is static and takes the monitor as its first argument; only devices on adapter
    // 3 go, each reported as removed with index 3.
    COsDnsMonitor::AdapterCallback(m_posdnsmonitor, &ossocketinfo);
    EXPECT_EQ(CacheSize(), 1u);
    ASSERT_EQ(m_vevent.size(), 3u);
    EXPECT_EQ(m_vevent[2].lEvent, 2);
    EXPECT_EQ(m_vevent[2].u32Index, 3u);
}

// The store's expiry deletes what expired instead of leaving it.
TEST_F(DnsMonitorTest, MessagePathDeletesExpiredStoreRecords)
{
    // Tests that use the record store or the capture path call PartsCreate first, which the
    // fixture does not.
    ASSERT_TRUE(m_posdnsmonitor->PartsCreate());
    DnsMonitorTestMsg msg = DnsMonitorTestAnnounce("Scanner-A", "host-a.local", 60);
    ASSERT_TRUE(
        m_posdnsmonitor->CaptureResourceRecords(&m_osdnsmessage, msg.Data(), static_cast<uint32_t>(msg.Size())));
    EXPECT_FALSE(m_posdnsmonitor->RecordMgr()->IsEmpty());
    // 61 seconds passes the 60-second TTL. Receive does not store Scanner-B's records, so an empty
    // store means Scanner-A's were deleted.
    s_s64DnsMonitorTestNow += 61;
    ASSERT_TRUE(Receive(DnsMonitorTestAnnounce("Scanner-B", "host-b.local")));
    EXPECT_TRUE(m_posdnsmonitor->RecordMgr()->IsEmpty());
}

TEST_F(DnsMonitorTest, CaptureStoresAfterAFullMessageTable)
{
    ASSERT_TRUE(m_posdnsmonitor->PartsCreate());
    // A message of addresses only fills the message table to its end.
    DnsMonitorTestMsg msgFull(0, 300);
    // 300 records, none of a watched service, so the filter refuses the message after filling the
    // table to 256.
    for (int l = 0; l < 300; ++l) {
        msgFull.A("h" + std::to_string(l) + ".local", 120, "\x01\x02\x03\x04");
    }
    EXPECT_FALSE(Receive(msgFull));
    ASSERT_EQ(m_posdnsmonitor->RecordCount(), 256);
    DnsMonitorTestMsg msg = DnsMonitorTestAnnounce("Scanner-A", "host-a.local");
    ASSERT_TRUE(
        m_posdnsmonitor->CaptureResourceRecords(&m_osdnsmessage, msg.Data(), static_cast<uint32_t>(msg.Size())));
    EXPECT_EQ(CacheSize(), 1u);
    DnsMonitorTestMsg msgB = DnsMonitorTestAnnounce("Scanner-B", "host-b.local");
    ASSERT_TRUE(
        m_posdnsmonitor->CaptureResourceRecords(&m_osdnsmessage, msgB.Data(), static_cast<uint32_t>(msgB.Size())));
    EXPECT_EQ(CacheSize(), 2u) << "the second scanner's PTR kept the first one";
}

TEST_F(DnsMonitorTest, AddressOfAKnownHostIsKeptWithoutItsSrv)
{
    ASSERT_TRUE(Receive(DnsMonitorTestAnnounce("Scanner-A", "host-a.local")));
    DnsMonitorTestMsg msg(0, 3);
    msg.Txt("Scanner-A._scanner._tcp.local", 120, {"vid=4b"});
    msg.A("host-a.local", 120, "\x0A\x01\x01\x01");
    // The second A has TTL 0 and is voided; the first A is kept because host-a is already known on
    // this adapter, even without an SRV in this message.
    msg.A("host-a.local", 0, "\x0A\x01\x01\x01");
    ASSERT_TRUE(m_posdnsmonitor->FilterResourceRecords(&m_osdnsmessage, msg.Data(), static_cast<uint32_t>(msg.Size())));
    EXPECT_EQ(Kept(), (std::vector<uint16_t>{16, 1, 0}));
    m_osdnsmessage.osdnsnic.u32AdapterIndex = 4;
    ASSERT_TRUE(m_posdnsmonitor->FilterResourceRecords(&m_osdnsmessage, msg.Data(), static_cast<uint32_t>(msg.Size())));
    // On adapter 4 host-a is not known, so its address is voided as well.
    EXPECT_EQ(Kept(), (std::vector<uint16_t>{16, 0, 0}));
}

TEST_F(DnsMonitorTest, ConsoleTracePrintsTheReportedMessage)
{
    // Flags 0x8400 set qr (bit 15) and aa (bit 10), as the expected header line shows.
    DnsMonitorTestMsg msg(1, 4, 0, 0, 0x1234, 0x8400);
    msg.Question("_scanner._tcp.local", 12, 0x8001);
    DnsMonitorTestMsg msgAnswers = DnsMonitorTestAnnounce("Scanner-A", "host-a.local");
    std::vector<uint8_t> vu8 = msg.Bytes();
    // The announcement's records without its 12-byte header, so one message carries the question
    // followed by the four answers.
    vu8.insert(vu8.end(), msgAnswers.Data() + 12, msgAnswers.Data() + msgAnswers.Size());
    // Console trace is on only around the two calls whose stdout is captured.
    OsMonitorConsoleTraceSet(true);
    testing::internal::CaptureStdout();
    ASSERT_TRUE(m_posdnsmonitor->FilterResourceRecords(&m_osdnsmessage, vu8.data(), static_cast<uint32_t>(vu8.size())));
    m_posdnsmonitor->LogRecordResources(&m_osdnsmessage, vu8.data(), static_cast<uint32_t>(vu8.size()));
    std::string szOut = testing::internal::GetCapturedStdout();
    OsMonitorConsoleTraceSet(false);
    EXPECT_NE(szOut.find(" id=0x1234 rd=0 tc=0 aa=1 op=0 qr=1 rcode=0 ra=0 qd=1 an=4 ns=0 ar=0\t\n"), std::string::npos)
        << szOut;
    EXPECT_NE(szOut.find("  Q: name=_scanner._tcp.local type=PTR class=INTERNET/QU\r\n"), std::string::npos);
    EXPECT_NE(szOut.find("  PTR: name=_scanner._tcp.local ttl=120 host=Scanner-A._scanner._tcp.local\r\n"),
              std::string::npos);
    EXPECT_NE(szOut.find("  SRV: name=Scanner-A._scanner._tcp.local ttl=120 target=host-a.local port=9100 "
                         "priority=0 weight=0\r\n"),
              std::string::npos);
    EXPECT_NE(szOut.find("  TXT: name=Scanner-A._scanner._tcp.local ttl=120 vid=4b pid=1a sn=SN-Scanner-A \r\n"),
              std::string::npos);
    EXPECT_NE(szOut.find("  A: name=host-a.local ttl=120 ipv4=192.0.2.7\r\n"), std::string::npos);
}

TEST_F(DnsMonitorTest, StartRefusesATextWithoutNames)
{
    for (const char *psz : {static_cast<const char *>(nullptr), "", ",", ",,,"}) {
        SCOPED_TRACE(psz == nullptr ? "null" : psz);
        // A null text, an empty one, or one of only commas holds no name, and start is refused for
        // each.
        EXPECT_FALSE(m_posdnsmonitor->MonitorStart(psz, DnsMonitorTestCallback, &m_vevent));
    }
}

TEST_F(DnsMonitorTest, ServiceSlotsHoldEightNamesCutTo31Bytes)
{
    m_posdnsmonitor->ServiceClear();
    std::string szLong(40, 'x');
    // The 40-character name is accepted but kept as its first 31 bytes.
    EXPECT_TRUE(m_posdnsmonitor->ServiceAdd(szLong.c_str()));
    for (int l = 1; l < 8; ++l) {
        EXPECT_TRUE(m_posdnsmonitor->ServiceAdd(("_s" + std::to_string(l)).c_str()));
    }
    // All eight slots are full.
    EXPECT_FALSE(m_posdnsmonitor->ServiceAdd("_ninth"));
    EXPECT_EQ(std::string(m_posdnsmonitor->ServiceName(0)), szLong.substr(0, 31));
    EXPECT_EQ(std::string(m_posdnsmonitor->ServiceName(7)), "_s7");
    m_posdnsmonitor->ServiceClear();
    // With no names left, there is nothing to ask about and the query fails.
    EXPECT_EQ(m_posdnsmonitor->MonitorServiceQuery(OS_DNSQUERY_UNICAST, 1, 0), OS_STS_FAIL);
}

TEST_F(DnsMonitorTest, QueryHoldsOnePtrQuestionPerName)
{
    struct Case {
        bool blUnicast;
        uint16_t u16Class;
        std::string szId;
    } acase[] = {
        {true, 0x8001, std::string("\x42\x40", 2)}, // 1000000 = 0x0F4240
        {false, 1, std::string("\0\0", 2)},
    };
    // 1+8+1+4+1+5 bytes of labels, a zero root byte and type 12 in two bytes make 23.
    const std::string szQuestion = std::string("\x08_scanner\x04_tcp\x05local\0\0\x0C", 23);
    for (const Case &c : acase) {
        SCOPED_TRACE(c.blUnicast);
        uint16_t u16Id = 0;
        uint8_t *pu8Write = nullptr;
        uint8_t *pu8Message = COsDnsMonitor::QueryBegin(&pu8Write, &u16Id, !c.blUnicast);
        ASSERT_NE(pu8Message, nullptr);
        // Empty labels are skipped, so the second spelling encodes exactly like the first.
        for (const char *psz : {"_scanner._tcp.local", "._scanner..._tcp.local."}) {
            EXPECT_TRUE(COsDnsMonitor::QueryAddQuestion(pu8Message, &pu8Write, psz, 12, c.u16Class));
        }
        std::string szClass = {static_cast<char>(c.u16Class >> 8), static_cast<char>(c.u16Class)};
        // After the ID come zero flags, a question count of 2 and zero counts for the other three
        // sections, 10 bytes in all.
        std::string szExpected = c.szId + std::string("\0\0\0\x02\0\0\0\0\0\0", 10) + szQuestion + szClass +
                                 szQuestion + szClass;
        EXPECT_EQ(std::string(reinterpret_cast<char *>(pu8Message), static_cast<size_t>(pu8Write - pu8Message)),
                  szExpected);
        COsDnsMonitor::QueryFree(&pu8Message);
        EXPECT_EQ(pu8Message, nullptr);
    }
}

TEST_F(DnsMonitorTest, QuestionThatDoesNotFitIsRefusedWhole)
{
    uint16_t u16Id = 7;
    uint8_t *pu8Write = nullptr;
    uint8_t *pu8Message = COsDnsMonitor::QueryBegin(&pu8Write, &u16Id, true);
    ASSERT_NE(pu8Message, nullptr);
    std::string szLabel(60, 'a');
    // 182 characters, encoded as 3 × (1 + 60) + 1 = 184 bytes, plus 4 for type and class: 188 per
    // question.
    std::string szName = szLabel + "." + szLabel + "." + szLabel;
    int lAdded = 0;
    while (lAdded < 10 && COsDnsMonitor::QueryAddQuestion(pu8Message, &pu8Write, szName.c_str(), 12, 1)) {
        ++lAdded;
    }
    // The third question does not fit and is refused whole: the write pointer stays at 12 + 2 ×
    // 188 = 388, and the count byte at offset 5 stays 2.
    EXPECT_EQ(lAdded, 2);
    EXPECT_FALSE(COsDnsMonitor::QueryAddQuestion(pu8Message, &pu8Write, std::string(64, 'b').c_str(), 12, 1));
    EXPECT_EQ(pu8Write - pu8Message, 12 + 2 * (3 * 61 + 5));
    EXPECT_EQ(pu8Message[5], 2);
    COsDnsMonitor::QueryFree(&pu8Message);
}

TEST_F(DnsMonitorTest, SnapshotCopiesTheCacheOrIsNullWhenEmpty)
{
    // An empty cache gives no snapshot at all.
    EXPECT_EQ(m_posdnsmonitor->CacheGetSnapshot(), nullptr);
    for (const char *psz : {"one", "two", "three"}) {
        ASSERT_TRUE(Receive(DnsMonitorTestAnnounce(psz, std::string(psz) + ".local")));
    }
    ASSERT_EQ(CacheSize(), 3U);
    // The caller owns the snapshot and deletes it; it lists the devices in the order they were
    // announced.
    std::unique_ptr<COsDeviceList> posdevicelist(m_posdnsmonitor->CacheGetSnapshot());
    ASSERT_NE(posdevicelist, nullptr);
    std::vector<std::string> vszName;
    for (OsUsbFind *p = posdevicelist->GetFirst("test", __FILE__, __LINE__, 1); p != nullptr;
         p = posdevicelist->GetNext(p)) {
        vszName.push_back(p->szMdnsName);
    }
    posdevicelist->Unlock();
    EXPECT_EQ(vszName, (std::vector<std::string>{"one._scanner._tcp.local", "two._scanner._tcp.local",
                                                 "three._scanner._tcp.local"}));
    m_posdnsmonitor->MonitorStop();
    // MonitorStop leaves the cache empty, so the snapshot is null again.
    EXPECT_EQ(m_posdnsmonitor->CacheGetSnapshot(), nullptr);
}
