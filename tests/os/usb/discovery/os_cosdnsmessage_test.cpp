/*
 * Checks the DNS message reader against messages built byte by byte with the test message builder,
 * whose header takes 12 bytes, so the first name sits at offset 12. DnsMessageTestCases pairs each
 * crafted message with the result OsDnsMessageOpen must give, and the same list also feeds the
 * libresolv comparison at the end. The reading tests follow the order the API needs:
 * OsDnsMessageOpen checks the whole message first, then OsDnsMessageNextQuestion,
 * OsDnsMessageNextRecord and OsDnsMessageReadData walk it. The last test mutates a small
 * announcement 20000 times and requires that whatever is accepted without trailing bytes is framed
 * as libresolv frames it.
 */
#include "usb/discovery/os_cosdnsmessage.h"

#include <gtest/gtest.h>

#include <arpa/nameser.h>
#include <resolv.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "os_testdnsmessage.h"

namespace {

using Msg = OsTestDnsMessage;

// A run of a_sizet copies of a_ch, used both as a label of a set length and as raw rdata such as
// the 16 AAAA bytes.
std::string DnsMessageTestLabel(size_t a_sizet, char a_ch = 'x')
{
    return std::string(a_sizet, a_ch);
}

// Questions whose names each point at the one before; the first is the
// root name at offset 12.
Msg DnsMessageTestChain(uint16_t a_u16Questions)
{
    // After the 5-byte root question, each later question takes 6 bytes: a 2-byte pointer, type 12
    // and class 1. Reading the last name of a chain of n questions follows n - 1 pointers.
    Msg msg(a_u16Questions, 0);
    msg.Question("");
    size_t sizetPrevious = 12;
    for (uint16_t u16 = 1; u16 < a_u16Questions; ++u16) {
        // Noted before writing, so the next question points at this one's pointer and every hop
        // lands on another pointer.
        size_t sizetHere = msg.Size();
        msg.Pointer(sizetPrevious).U16(12).U16(1);
        sizetPrevious = sizetHere;
    }
    return msg;
}

// One crafted message and the result OsDnsMessageOpen must return for it. szWhat names the case in
// failure output and, for "eleven bytes", also picks the shortened length.
struct DnsMessageTestCase {
    const char *szWhat;
    Msg msg;
    EOSDNSPARSE eosdnsparse;
};

std::vector<DnsMessageTestCase> DnsMessageTestCases()
{
    // Wire length counts a length byte per label plus the closing zero: 3 x (1 + 63) + (1 + 61) +
    // 1 = 255, and one more character in the last label makes 256.
    const std::string sz63 = DnsMessageTestLabel(63);
    const std::string szWire255 = sz63 + "." + sz63 + "." + sz63 + "." + DnsMessageTestLabel(61);
    const std::string szWire256 = sz63 + "." + sz63 + "." + sz63 + "." + DnsMessageTestLabel(62);
    std::vector<DnsMessageTestCase> vcase;
    vcase.push_back({"header only", Msg(0, 0), OS_DNSPARSE_OK});
    // Built as a full header, then cut to 11 bytes by the test loop, one short of the 12-byte
    // header.
    vcase.push_back({"eleven bytes", Msg(0, 0), OS_DNSPARSE_SHORT});
    // The header's counts are checked against the bytes, so a counted answer that is missing
    // refuses the whole message.
    vcase.push_back({"answer counted, none there", Msg(0, 1), OS_DNSPARSE_TRUNCATED});
    vcase.push_back(
        {"more answers counted than sent", Msg(0, 2).A("h.local", 120, "\x01\x02\x03\x04"), OS_DNSPARSE_TRUNCATED});
    // The fourth count is the additional section, as the announcement test's header check shows,
    // and a missing additional record refuses too.
    vcase.push_back({"additional counted, none there", Msg(0, 1, 0, 1).A("h.local", 120, "\x01\x02\x03\x04"),
                     OS_DNSPARSE_TRUNCATED});
    vcase.push_back({"question without its class", Msg(1, 0).Name("a.local").U16(12), OS_DNSPARSE_TRUNCATED});
    vcase.push_back({"name without its end", Msg(1, 0).Labels("a.local"), OS_DNSPARSE_TRUNCATED});
    // Length byte 9 announces nine bytes, but only three follow.
    vcase.push_back({"label past the end", Msg(1, 0).U8(9).Bytes("abc"), OS_DNSPARSE_TRUNCATED});
    // 0xC0 starts a two-byte pointer whose second byte is missing.
    vcase.push_back({"half a pointer", Msg(1, 0).U8(0xC0), OS_DNSPARSE_TRUNCATED});
    vcase.push_back(
        {"rdata past the end", Msg(0, 1).Name("h.local").Fixed(1, 120, 4).Bytes("\x01\x02"), OS_DNSPARSE_TRUNCATED});
    // Only type and class are written, so the TTL and rdata length of the 10-byte fixed part are
    // missing.
    vcase.push_back({"fixed part cut", Msg(0, 1).Name("h.local").U16(1).U16(1), OS_DNSPARSE_TRUNCATED});
    // A pointer at offset 12 that targets offset 12 is refused as forward: a target must lie
    // before the pointer itself.
    vcase.push_back({"pointer to itself", Msg(1, 0).Pointer(12).U16(12).U16(1), OS_DNSPARSE_POINTERFORWARD});
    vcase.push_back(
        {"pointer forward", Msg(1, 0).Pointer(18).U16(12).U16(1).Question("a"), OS_DNSPARSE_POINTERFORWARD});
    // The name starts at 12 with label "a", and the pointer at 14 jumps back to 12. A target
    // inside the name being read counts as forward too, so no loop can be built from the name's
    // own labels.
    vcase.push_back({"loop through an earlier label", Msg(1, 0).Labels("a").Pointer(12).U16(12).U16(1),
                     OS_DNSPARSE_POINTERFORWARD});
    // 0x3FFF is the largest 14-bit offset, far past this short message, and the same rule refuses
    // it.
    vcase.push_back({"pointer past the message", Msg(1, 0).Pointer(0x3FFF).U16(12).U16(1), OS_DNSPARSE_POINTERFORWARD});
    // A pointer back into another record's rdata, whose bytes read as labels
    // that run over the name's own first label: found by the fuzz target.
    const std::string szReread(
        "\x08\x5f\x73\x63\x61\x6e\x6e\x65\x72\x04\x5f\x74\x63\x70\x05\x6c\x6f\x63\x61\x6c"
        "\x00\x02\x0c\x00\x01\x00\x00\x00\x78\x00\x04\x01\x26\x26\x26\x26\x26\x26\x26\x26"
        "\x26\x26\x26\x26\x26\x26\xda\xd9\xd9\xd9\xd9\xd9\xd9\xd6\x26\x26\x26\x26\x26\x26"
        "\x26\x26\x26\x26\x26\x26\x26\x26\x26\x26\x26\x26\x26\x26\x26\x26\x26\x26\x26\x26"
        "\x26\x26\x26\x26\x26\x26\x26\x26\x26\x26\x26\x26\x26\x26\x26\x26\x26\x26\x26\x26"
        "\x26\x26\x26\x26\x26\x26\x26\x26\x26\x26\x41\xc0\x0c\xc0\x2b\x00\x21\x00\x01\x00"
        "\x00\x00\x78\x00\x09\x01\x00\x00\x00\x00\xc0\x00\x00\x1a",
        134);
    // The header counts two answers and the raw bytes follow as they are; reading must stop with
    // POINTERLOOP.
    vcase.push_back({"name that reads its bytes twice", Msg(0, 2).Bytes(szReread), OS_DNSPARSE_POINTERLOOP});
    // 128 questions make the last name follow 127 pointers, which is accepted; one question more
    // makes 128 hops, refused as POINTERHOPS.
    vcase.push_back({"127 pointers in a row", DnsMessageTestChain(128), OS_DNSPARSE_OK});
    vcase.push_back({"128 pointers in a row", DnsMessageTestChain(129), OS_DNSPARSE_POINTERHOPS});
    vcase.push_back({"label of 63", Msg(1, 0).Question(sz63 + ".local"), OS_DNSPARSE_OK});
    // Length byte 64 is 0x40, whose top bits 01 are no plain length, so it is refused as a label
    // type rather than as too long.
    vcase.push_back(
        {"label of 64", Msg(1, 0).U8(64).Bytes(DnsMessageTestLabel(64)).U8(0).U16(12).U16(1), OS_DNSPARSE_LABELTYPE});
    vcase.push_back({"label type 0x80", Msg(1, 0).U8(0x80).U8(0).U16(12).U16(1), OS_DNSPARSE_LABELTYPE});
    vcase.push_back({"name of 255 wire bytes", Msg(1, 0).Question(szWire255), OS_DNSPARSE_OK});
    vcase.push_back({"name of 256 wire bytes", Msg(1, 0).Question(szWire256), OS_DNSPARSE_NAMELONG});
    // The first name takes 193 wire bytes at 12. The second name adds a 63-byte label and points
    // back at the first, giving 63 + 192 + 1 = 256 bytes, so the limit holds across pointers.
    vcase.push_back(
        {"name over 255 through a pointer",
         Msg(2, 0).Question(sz63 + "." + sz63 + "." + sz63).Labels(DnsMessageTestLabel(62)).Pointer(12).U16(12).U16(1),
         OS_DNSPARSE_NAMELONG});
    // A zero inside a label is refused; names come back as C strings, where it would cut the name
    // short.
    vcase.push_back({"zero byte in a label", Msg(1, 0).U8(3).Bytes(std::string("a\0b", 3)).U8(0).U16(12).U16(1),
                     OS_DNSPARSE_LABELZERO});
    // A rdata must be exactly 4 bytes, so both 3 and 5 are refused.
    vcase.push_back({"A of 3 bytes", Msg(0, 1).A("h.local", 120, "\x01\x02\x03"), OS_DNSPARSE_RDATASIZE});
    vcase.push_back({"A of 5 bytes", Msg(0, 1).A("h.local", 120, "\x01\x02\x03\x04\x05"), OS_DNSPARSE_RDATASIZE});
    vcase.push_back(
        {"AAAA of 4 bytes", Msg(0, 1).Record("h.local", 28, 120, "\x01\x02\x03\x04"), OS_DNSPARSE_RDATASIZE});
    vcase.push_back(
        {"AAAA of 16 bytes", Msg(0, 1).Record("h.local", 28, 120, DnsMessageTestLabel(16, '\x01')), OS_DNSPARSE_OK});
    // Type 33 is SRV: 6 bytes hold priority, weight and port but leave no room for the target
    // name.
    vcase.push_back({"SRV of 6 bytes", Msg(0, 1).Record("s.local", 33, 120, std::string("\x00\x01\x00\x02\x00\x50", 6)),
                     OS_DNSPARSE_RDATASIZE});
    // rdlength 7 covers the 6 fixed bytes and one more, but target "h" takes 3 bytes (length,
    // letter, zero) and runs 2 past the rdata.
    vcase.push_back({"SRV target past its rdata",
                     Msg(0, 1).Name("s.local").Fixed(33, 120, 7).Bytes(std::string("\0\0\0\0\0\x50", 6)).Name("h"),
                     OS_DNSPARSE_RDATANAME});
    // The owner name at 12 takes 9 bytes and the fixed part 10, so the target pointer sits at 37
    // and points ahead to 40: pointer rules hold inside rdata too.
    vcase.push_back({"SRV target with a bad pointer",
                     Msg(0, 1).Name("s.local").Fixed(33, 120, 8).Bytes(std::string("\0\0\0\0\0\x50", 6)).Pointer(40),
                     OS_DNSPARSE_POINTERFORWARD});
    // Type 12 is PTR, and an rdlength of 2 is too short for the 5-byte name "abc".
    vcase.push_back(
        {"PTR target past its rdata", Msg(0, 1).Name("p.local").Fixed(12, 120, 2).Name("abc"), OS_DNSPARSE_RDATANAME});
    // Type 16 is TXT: the string's length byte says 5, but the 3-byte rdata leaves only 2 after
    // it.
    vcase.push_back({"TXT string past its rdata",
                     Msg(0, 1)
                         .Name("t.local")
                         .Fixed(16, 120, 3)
                         .Bytes("\x05"
                                "ab"),
                     OS_DNSPARSE_TXTSTRING});
    vcase.push_back({"TXT of no bytes", Msg(0, 1).Record("t.local", 16, 120, ""), OS_DNSPARSE_OK});
    // Type 99 is skipped by its rdlength, so bytes that would read as a forward pointer are never
    // parsed.
    vcase.push_back({"other type skipped by length",
                     Msg(0, 1).Record("h.local", 99, 120, std::string("\xC0\x40\x00\xFF", 4)), OS_DNSPARSE_OK});
    // Bytes after the last counted record do not refuse the message.
    vcase.push_back({"trailing bytes", Msg(0, 1).A("h.local", 120, "\x01\x02\x03\x04").Bytes("junk"), OS_DNSPARSE_OK});
    return vcase;
}

} // namespace

TEST(DnsMessageTest, CraftedMessagesAreTakenOrRefusedByTheirRule)
{
    for (const DnsMessageTestCase &c : DnsMessageTestCases()) {
        // Only the "eleven bytes" case changes the length passed in; every other case reads the
        // whole built message.
        size_t sizet = strcmp(c.szWhat, "eleven bytes") == 0 ? 11 : c.msg.Size();
        OsDnsMessageReader osdnsmessagereader;
        // Open runs a second time only to name the actual result in the failure text.
        EXPECT_EQ(OsDnsMessageOpen(&osdnsmessagereader, c.msg.Data(), sizet), c.eosdnsparse)
            << c.szWhat << ": " << OsDnsParseName(OsDnsMessageOpen(&osdnsmessagereader, c.msg.Data(), sizet));
    }
}

TEST(DnsMessageTest, RefusedMessageLeavesNothingToRead)
{
    Msg msg = Msg(0, 2).A("h.local", 120, "\x01\x02\x03\x04").A("g.local", 120, "\x01\x02\x03");
    OsDnsMessageReader osdnsmessagereader;
    ASSERT_EQ(OsDnsMessageOpen(&osdnsmessagereader, msg.Data(), msg.Size()), OS_DNSPARSE_RDATASIZE);
    OsDnsRr osdnsrr;
    // The first record is sound and only the second A is 3 bytes. Because Open checks every record
    // before any is handed out, a refused message yields none of them.
    EXPECT_FALSE(OsDnsMessageNextRecord(&osdnsmessagereader, &osdnsrr));
}

TEST(DnsMessageTest, AnnouncementReadsBackWithRawNamesAndFields)
{
    // Compressed as responders send it: the instance points at the service.
    Msg msg(1, 4, 0, 1, 0x1234);
    // The question's name sits at 12, so later names compress to a pointer there.
    msg.Question("_scanner._tcp.local");
    size_t sizetService = 12;
    // PTR rdlength 12 is label "Scanner A" (1 + 9 bytes) plus a 2-byte pointer.
    msg.Pointer(sizetService).Fixed(12, 4500, 12).Labels("Scanner A").Pointer(sizetService);
    // The last 12 bytes just written are the PTR's rdata, which starts with the instance name that
    // later records point at.
    size_t sizetInstance = msg.Size() - 12;
    // SRV rdlength 18 is priority, weight and port (6), "host" (5) and "local" with its closing
    // zero (7).
    msg.Pointer(sizetInstance).Fixed(33, 120, 18).U16(1).U16(2).U16(8080).Labels("host").Name("local");
    // TXT rdlength 14 is "vid=4b" (7), an empty string (1) and "pid=1" (6).
    msg.Pointer(sizetInstance).Fixed(16, 4500, 14).U8(6).Bytes("vid=4b").U8(0).U8(5).Bytes("pid=1");
    msg.A("host.local", 120, std::string("\xC0\x00\x02\x07", 4));
    msg.Record("host.local", 28, 120, DnsMessageTestLabel(16, '\xFE'));
    OsDnsMessageReader osdnsmessagereader;
    ASSERT_EQ(OsDnsMessageOpen(&osdnsmessagereader, msg.Data(), msg.Size()), OS_DNSPARSE_OK);
    EXPECT_EQ(osdnsmessagereader.osdnsheader.u16Id, 0x1234);
    EXPECT_EQ(osdnsmessagereader.osdnsheader.u8Flags2, 0x84);
    EXPECT_EQ(osdnsmessagereader.osdnsheader.u16Answers, 4);
    EXPECT_EQ(osdnsmessagereader.osdnsheader.u16Additionals, 1);
    OsDnsQuestion osdnsquestion;
    ASSERT_TRUE(OsDnsMessageNextQuestion(&osdnsmessagereader, &osdnsquestion));
    EXPECT_STREQ(osdnsquestion.szName, "_scanner._tcp.local");
    EXPECT_EQ(osdnsquestion.u16Class, 1);
    EXPECT_FALSE(OsDnsMessageNextQuestion(&osdnsmessagereader, &osdnsquestion));

    // One buffer serves every record, and each ReadData call fills the part that matches the
    // record's type.
    auto posdnsrecorddata = std::make_unique<OsDnsRecordData>();
    OsDnsRr osdnsrr;
    ASSERT_TRUE(OsDnsMessageNextRecord(&osdnsmessagereader, &osdnsrr));
    // Names come back expanded: the owner's pointer reads as the full service name.
    EXPECT_STREQ(osdnsrr.szName, "_scanner._tcp.local");
    EXPECT_EQ(osdnsrr.u32Ttl, 4500u);
    // The record class keeps its top bit (0x8001, not 1), so the reader hands it over unmasked.
    EXPECT_EQ(osdnsrr.u16Class, 0x8001);
    ASSERT_TRUE(OsDnsMessageReadData(&osdnsmessagereader, &osdnsrr, posdnsrecorddata.get()));
    EXPECT_STREQ(posdnsrecorddata->szPtr, "Scanner A._scanner._tcp.local");

    ASSERT_TRUE(OsDnsMessageNextRecord(&osdnsmessagereader, &osdnsrr));
    EXPECT_STREQ(osdnsrr.szName, "Scanner A._scanner._tcp.local");
    ASSERT_TRUE(OsDnsMessageReadData(&osdnsmessagereader, &osdnsrr, posdnsrecorddata.get()));
    EXPECT_STREQ(posdnsrecorddata->srv.szTarget, "host.local");
    EXPECT_EQ(posdnsrecorddata->srv.u16Priority, 1);
    EXPECT_EQ(posdnsrecorddata->srv.u16Weight, 2);
    EXPECT_EQ(posdnsrecorddata->srv.u16Port, 8080);

    ASSERT_TRUE(OsDnsMessageNextRecord(&osdnsmessagereader, &osdnsrr));
    ASSERT_TRUE(OsDnsMessageReadData(&osdnsmessagereader, &osdnsrr, posdnsrecorddata.get()));
    ASSERT_EQ(posdnsrecorddata->txt.u32Count, 3u);
    EXPECT_STREQ(posdnsrecorddata->txt.aszString[0], "vid=4b");
    // The empty middle string stays as an empty entry, which makes the count 3.
    EXPECT_STREQ(posdnsrecorddata->txt.aszString[1], "");
    EXPECT_STREQ(posdnsrecorddata->txt.aszString[2], "pid=1");

    // NextRecord runs on from the four answers into the additional section without a break.
    ASSERT_TRUE(OsDnsMessageNextRecord(&osdnsmessagereader, &osdnsrr));
    ASSERT_TRUE(OsDnsMessageReadData(&osdnsmessagereader, &osdnsrr, posdnsrecorddata.get()));
    EXPECT_EQ(memcmp(posdnsrecorddata->au8Ipv4, "\xC0\x00\x02\x07", 4), 0);
    ASSERT_TRUE(OsDnsMessageNextRecord(&osdnsmessagereader, &osdnsrr));
    EXPECT_EQ(osdnsrr.u16Type, OS_DNS_TYPE_AAAA);
    EXPECT_FALSE(OsDnsMessageNextRecord(&osdnsmessagereader, &osdnsrr));
}

TEST(DnsMessageTest, TxtBeyond256StringsKeepsTheFirst256)
{
    std::vector<std::string> vszString;
    for (int l = 0; l < 300; ++l) {
        // 300 strings, with a marker at index 255, the last slot that is kept.
        vszString.push_back(l == 255 ? "last=1" : "k");
    }
    Msg msg = Msg(0, 1).Txt("t.local", 120, vszString);
    OsDnsMessageReader osdnsmessagereader;
    ASSERT_EQ(OsDnsMessageOpen(&osdnsmessagereader, msg.Data(), msg.Size()), OS_DNSPARSE_OK);
    OsDnsRr osdnsrr;
    ASSERT_TRUE(OsDnsMessageNextRecord(&osdnsmessagereader, &osdnsrr));
    auto posdnsrecorddata = std::make_unique<OsDnsRecordData>();
    ASSERT_TRUE(OsDnsMessageReadData(&osdnsmessagereader, &osdnsrr, posdnsrecorddata.get()));
    // Strings past the cap are dropped without refusing the record, so the count stops at
    // OS_DNS_TXTCOUNT and the marker is still the last kept.
    EXPECT_EQ(posdnsrecorddata->txt.u32Count, OS_DNS_TXTCOUNT);
    EXPECT_STREQ(posdnsrecorddata->txt.aszString[255], "last=1");
}

TEST(DnsMessageTest, NameReaderMovesTheCursorPastThePointerOnly)
{
    Msg msg = Msg(2, 0).Question("b.local").Labels("a").Pointer(12).U16(12).U16(1);
    // The second question starts after the 12-byte header, "b.local" in 9 wire bytes and 4 bytes
    // of type and class, so at offset 25.
    size_t sizetCursor = 12 + 9 + 4;
    char szName[OS_DNS_NAMESIZE];
    ASSERT_EQ(OsDnsMessageReadName(msg.Data(), msg.Size(), &sizetCursor, szName, sizeof(szName)), OS_DNSPARSE_OK);
    EXPECT_STREQ(szName, "a.b.local");
    // The cursor stops just after the 2-byte pointer, before the 4 bytes of type and class, not
    // after the name it points to.
    EXPECT_EQ(sizetCursor, msg.Size() - 4);
    // Offset Size - 6 is the pointer itself, and a length of Size - 5 cuts it in half.
    size_t sizetBad = msg.Size() - 6;
    ASSERT_NE(OsDnsMessageReadName(msg.Data(), msg.Size() - 5, &sizetBad, szName, sizeof(szName)), OS_DNSPARSE_OK);
    // On failure the cursor stays where it was.
    EXPECT_EQ(sizetBad, msg.Size() - 6);
}

namespace {

// libresolv's framing of every record: type, class, TTL and rdata place.
struct DnsMessageTestFrame {
    // False when libresolv or our reader refused the header or any record.
    bool blOk = false;
    // One row per record in section order: type, class, TTL, rdata length and rdata offset from
    // the message start.
    std::vector<std::vector<size_t>> vvsizet;
};

DnsMessageTestFrame DnsMessageTestResolv(const std::vector<uint8_t> &a_vu8)
{
    DnsMessageTestFrame frame;
    ns_msg nsmsg;
    if (ns_initparse(a_vu8.data(), static_cast<int>(a_vu8.size()), &nsmsg) != 0) {
        return frame;
    }
    // Answer, authority and additional sections in wire order; the rows must come out in the order
    // OsDnsMessageNextRecord returns them for the comparison to pass.
    for (ns_sect nssect : {ns_s_an, ns_s_ns, ns_s_ar}) {
        for (int l = 0; l < ns_msg_count(nsmsg, nssect); ++l) {
            ns_rr nsrr;
            if (ns_parserr(&nsmsg, nssect, l, &nsrr) != 0) {
                return frame;
            }
            // The rdata offset is taken from the buffer start so it compares with sizetRdata.
            frame.vvsizet.push_back({static_cast<size_t>(ns_rr_type(nsrr)), static_cast<size_t>(ns_rr_class(nsrr)),
                                     static_cast<size_t>(ns_rr_ttl(nsrr)), static_cast<size_t>(ns_rr_rdlen(nsrr)),
                                     static_cast<size_t>(ns_rr_rdata(nsrr) - a_vu8.data())});
        }
    }
    frame.blOk = true;
    return frame;
}

// Ours, with the end of the last record (libresolv refuses trailing bytes).
DnsMessageTestFrame DnsMessageTestOurs(const std::vector<uint8_t> &a_vu8, size_t *a_psizetEnd)
{
    DnsMessageTestFrame frame;
    OsDnsMessageReader osdnsmessagereader;
    if (OsDnsMessageOpen(&osdnsmessagereader, a_vu8.data(), a_vu8.size()) != OS_DNSPARSE_OK) {
        return frame;
    }
    OsDnsRr osdnsrr;
    while (OsDnsMessageNextRecord(&osdnsmessagereader, &osdnsrr)) {
        frame.vvsizet.push_back(
            {osdnsrr.u16Type, osdnsrr.u16Class, osdnsrr.u32Ttl, osdnsrr.u16Rdlength, osdnsrr.sizetRdata});
    }
    *a_psizetEnd = osdnsmessagereader.sizetCursor;
    frame.blOk = true;
    return frame;
}

std::vector<uint8_t> DnsMessageTestSeed()
{
    // A compressed announcement like the one in the test above: PTR, SRV and TXT answers plus an A
    // record counted as additional.
    Msg msg(1, 3, 0, 1);
    msg.Question("_scanner._tcp.local");
    // PTR rdlength 4 is label "A" (2 bytes) plus a pointer to the service name (2 bytes).
    msg.Pointer(12).Fixed(12, 4500, 4).Labels("A").Pointer(12);
    // SRV rdlength 15 is 6 fixed bytes, "h" (2) and "local" (7).
    msg.Name("A._scanner._tcp.local").Fixed(33, 120, 15).U16(0).U16(0).U16(80).Labels("h").Name("local");
    msg.Txt("A._scanner._tcp.local", 4500, {"vid=1", "pid=2"});
    msg.A("h.local", 120, std::string("\x0A\x00\x00\x01", 4));
    return msg.Bytes();
}

} // namespace

// Where we accept a message without trailing bytes (our rules are the
// stricter ones), libresolv accepts it too and frames every record alike.
TEST(DnsMessageTest, FramingAgreesWithLibresolvOnMutatedMessages)
{
    // The unmutated seed and every crafted case are compared too, besides the random variants.
    std::vector<std::vector<uint8_t>> vvu8{DnsMessageTestSeed()};
    for (const DnsMessageTestCase &c : DnsMessageTestCases()) {
        vvu8.push_back(c.msg.Bytes());
    }
    // A fixed seed yields the same variants on every run, so a failure repeats.
    std::mt19937 mt(20261214);
    const std::vector<uint8_t> vu8Seed = DnsMessageTestSeed();
    for (int l = 0; l < 20000; ++l) {
        std::vector<uint8_t> vu8 = vu8Seed;
        // About one variant in eight gets two edits.
        int lEdits = mt() % 8 == 0 ? 2 : 1;
        for (int lEdit = 0; lEdit < lEdits; ++lEdit) {
            size_t sizetAt = mt() % vu8.size();
            // Each edit is one of four kinds: a random byte, one flipped bit, a cut at the chosen
            // offset, or 0xC0 or 0xC1, so a pointer appears where a label or count stood.
            switch (mt() % 4) {
            case 0:
                vu8[sizetAt] = static_cast<uint8_t>(mt());
                break;
            case 1:
                vu8[sizetAt] ^= static_cast<uint8_t>(1u << (mt() % 8));
                break;
            case 2:
                // A cut keeps at least one byte.
                vu8.resize(sizetAt > 0 ? sizetAt : 1);
                break;
            default:
                vu8[sizetAt] = static_cast<uint8_t>(0xC0 | (mt() % 2));
                break;
            }
        }
        vvu8.push_back(vu8);
    }
    size_t sizetSeedEnd = 0;
    // The seed itself must be accepted, or its variants would test little.
    ASSERT_TRUE(DnsMessageTestOurs(vu8Seed, &sizetSeedEnd).blOk);
    int lAccepted = 0;
    for (const std::vector<uint8_t> &vu8 : vvu8) {
        size_t sizetEnd = 0;
        DnsMessageTestFrame frameOurs = DnsMessageTestOurs(vu8, &sizetEnd);
        DnsMessageTestFrame frameResolv = DnsMessageTestResolv(vu8);
        // Messages we refuse, or read with bytes left over, are not compared at all.
        if (frameOurs.blOk && sizetEnd == vu8.size()) {
            ++lAccepted;
            ASSERT_TRUE(frameResolv.blOk);
            ASSERT_EQ(frameOurs.vvsizet, frameResolv.vvsizet);
        }
    }
    // At least 100 messages must be compared, so the test cannot pass by refusing nearly
    // everything.
    EXPECT_GT(lAccepted, 100);
}
