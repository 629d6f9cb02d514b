/*
 * Parses DNS wire-format messages in two stages. OsDnsMessageOpen first walks the header and every
 * question and record, checking names, sizes and the rdata of A, AAAA, PTR, SRV and TXT records,
 * and fills the reader only when the whole message passes. NextQuestion, NextRecord and ReadData
 * then move a shared cursor through the reader without checking again, so they rely on an Open
 * that returned OK. OsDnsMessageReadName decodes compressed names for both stages, and
 * OsDnsParseName turns a result code into text for logs.
 */
#include "os_cosdnsmessage.h"

#include <cstring>

namespace {

// Limit on a name's wire length, ending zero byte included.
constexpr size_t kWireNameMax = 255;
// Type, class, TTL and rdata length: 2 + 2 + 4 + 2 bytes.
constexpr size_t kFixedRr = 10;
// Question type and class, two bytes each.
constexpr size_t kFixedQuestion = 4;
// SRV priority, weight and port, which come before the target name.
constexpr size_t kSrvFixed = 6;
// Marks that the cursor's end position is not yet known.
constexpr size_t kNoEnd = static_cast<size_t>(-1);
// Pointers only ever go back, so a name ends anyway; the cap keeps a
// message of chained pointers from costing more than a name's worth.
constexpr int kHopsMax = 127;

// Big-endian, as all DNS integers are.
uint16_t Read16(const uint8_t *a_pu8)
{
    return static_cast<uint16_t>((a_pu8[0] << 8) | a_pu8[1]);
}

uint32_t Read32(const uint8_t *a_pu8)
{
    return (static_cast<uint32_t>(a_pu8[0]) << 24) | (static_cast<uint32_t>(a_pu8[1]) << 16) |
           (static_cast<uint32_t>(a_pu8[2]) << 8) | a_pu8[3];
}

// The fixed part of a record after its name, read at a_sizetAt.
bool ReadRr(const uint8_t *a_pu8Message, size_t a_sizetMessage, size_t a_sizetAt, OsDnsRr *a_posdnsrr)
{
    // Compares the bytes left rather than adding to a_sizetAt, so nothing can wrap; the caller's
    // offset never lies past the message.
    if (a_sizetMessage - a_sizetAt < kFixedRr) {
        return false;
    }
    const uint8_t *pu8 = a_pu8Message + a_sizetAt;
    a_posdnsrr->u16Type = Read16(pu8);
    a_posdnsrr->u16Class = Read16(pu8 + 2);
    a_posdnsrr->u32Ttl = Read32(pu8 + 4);
    a_posdnsrr->u16Rdlength = Read16(pu8 + 8);
    // The fields are filled even when the rdata turns out not to fit and false is returned.
    a_posdnsrr->sizetRdata = a_sizetAt + kFixedRr;
    return a_sizetMessage - a_posdnsrr->sizetRdata >= a_posdnsrr->u16Rdlength;
}

// A name inside the rdata that must end there.
EOSDNSPARSE CheckRdataName(const uint8_t *a_pu8Message, size_t a_sizetMessage, size_t a_sizetAt, size_t a_sizetEnd)
{
    // A name inside rdata must have its own bytes end by a_sizetEnd, though its pointers may lead
    // to earlier bytes; bytes left over after the name are allowed.
    char szName[OS_DNS_NAMESIZE];
    size_t sizetCursor = a_sizetAt;
    EOSDNSPARSE eosdnsparse = OsDnsMessageReadName(a_pu8Message, a_sizetMessage, &sizetCursor, szName, sizeof(szName));
    if (eosdnsparse != OS_DNSPARSE_OK) {
        return eosdnsparse;
    }
    return sizetCursor <= a_sizetEnd ? OS_DNSPARSE_OK : OS_DNSPARSE_RDATANAME;
}

EOSDNSPARSE CheckTxt(const uint8_t *a_pu8Message, size_t a_sizetAt, size_t a_sizetEnd)
{
    // Each string is a length byte and that many bytes, and empty rdata passes. With three bytes
    // left, 02 'a' 'b' passes (3 - 1 = 2 is not below 2), while 03 'a' 'b' fails.
    for (size_t sizet = a_sizetAt; sizet < a_sizetEnd; sizet += 1 + a_pu8Message[sizet]) {
        if (a_sizetEnd - sizet - 1 < a_pu8Message[sizet]) {
            return OS_DNSPARSE_TXTSTRING;
        }
    }
    return OS_DNSPARSE_OK;
}

EOSDNSPARSE CheckRdata(const uint8_t *a_pu8Message, size_t a_sizetMessage, const OsDnsRr *a_posdnsrr)
{
    // ReadRr has already checked that the rdata fits in the message, so only the type's own layout
    // is checked here; types not listed pass unchecked.
    size_t sizetEnd = a_posdnsrr->sizetRdata + a_posdnsrr->u16Rdlength;
    switch (a_posdnsrr->u16Type) {
    case OS_DNS_TYPE_A:
        return a_posdnsrr->u16Rdlength == 4 ? OS_DNSPARSE_OK : OS_DNSPARSE_RDATASIZE;
    case OS_DNS_TYPE_AAAA:
        return a_posdnsrr->u16Rdlength == 16 ? OS_DNSPARSE_OK : OS_DNSPARSE_RDATASIZE;
    case OS_DNS_TYPE_PTR:
        return CheckRdataName(a_pu8Message, a_sizetMessage, a_posdnsrr->sizetRdata, sizetEnd);
    case OS_DNS_TYPE_SRV:
        // Six fixed bytes plus at least the one zero byte of a root target.
        if (a_posdnsrr->u16Rdlength < kSrvFixed + 1) {
            return OS_DNSPARSE_RDATASIZE;
        }
        return CheckRdataName(a_pu8Message, a_sizetMessage, a_posdnsrr->sizetRdata + kSrvFixed, sizetEnd);
    case OS_DNS_TYPE_TXT:
        return CheckTxt(a_pu8Message, a_posdnsrr->sizetRdata, sizetEnd);
    default:
        return OS_DNSPARSE_OK;
    }
}

// Passes over one question (a_blQuestion) or record at the cursor.
EOSDNSPARSE CheckEntry(const uint8_t *a_pu8Message, size_t a_sizetMessage, size_t *a_psizetCursor, bool a_blQuestion)
{
    char szName[OS_DNS_NAMESIZE];
    EOSDNSPARSE eosdnsparse =
        OsDnsMessageReadName(a_pu8Message, a_sizetMessage, a_psizetCursor, szName, sizeof(szName));
    if (eosdnsparse != OS_DNSPARSE_OK) {
        return eosdnsparse;
    }
    if (a_blQuestion) {
        if (a_sizetMessage - *a_psizetCursor < kFixedQuestion) {
            return OS_DNSPARSE_TRUNCATED;
        }
        *a_psizetCursor += kFixedQuestion;
        return OS_DNSPARSE_OK;
    }
    OsDnsRr osdnsrr;
    if (!ReadRr(a_pu8Message, a_sizetMessage, *a_psizetCursor, &osdnsrr)) {
        return OS_DNSPARSE_TRUNCATED;
    }
    *a_psizetCursor = osdnsrr.sizetRdata + osdnsrr.u16Rdlength;
    return CheckRdata(a_pu8Message, a_sizetMessage, &osdnsrr);
}

// The caller ensures at least OS_DNS_HEADERSIZE bytes; the flags are kept as two raw bytes.
void ReadHeader(const uint8_t *a_pu8Message, OsDnsHeader *a_posdnsheader)
{
    a_posdnsheader->u16Id = Read16(a_pu8Message);
    a_posdnsheader->u8Flags2 = a_pu8Message[2];
    a_posdnsheader->u8Flags3 = a_pu8Message[3];
    a_posdnsheader->u16Questions = Read16(a_pu8Message + 4);
    a_posdnsheader->u16Answers = Read16(a_pu8Message + 6);
    a_posdnsheader->u16Authorities = Read16(a_pu8Message + 8);
    a_posdnsheader->u16Additionals = Read16(a_pu8Message + 10);
}

} // namespace

EOSDNSPARSE OsDnsMessageReadName(const uint8_t *a_pu8Message, size_t a_sizetMessage, size_t *a_psizetCursor,
                                 char *a_szName, size_t a_sizetName)
{
    // The whole buffer is zeroed, so the name is always terminated, and a root name (a lone zero
    // byte) gives "".
    memset(a_szName, 0, a_sizetName);
    size_t sizetAt = *a_psizetCursor;
    // Start of the current run of labels; each pointer must aim before it, so targets strictly
    // decrease.
    size_t sizetRun = sizetAt;
    // Where the caller's cursor goes afterwards: after the first pointer's two bytes, or after the
    // zero byte if no pointer was met.
    size_t sizetEnd = kNoEnd;
    size_t sizetWire = 0;
    size_t sizetOut = 0;
    int lHops = 0;
    for (;;) {
        if (sizetAt >= a_sizetMessage) {
            return OS_DNSPARSE_TRUNCATED;
        }
        uint8_t u8 = a_pu8Message[sizetAt];
        if (u8 == 0) {
            sizetEnd = sizetEnd == kNoEnd ? sizetAt + 1 : sizetEnd;
            break;
        }
        // 0xC0 and up is a two-byte pointer with a 14-bit offset.
        if (u8 >= 0xC0) {
            if (a_sizetMessage - sizetAt < 2) {
                return OS_DNSPARSE_TRUNCATED;
            }
            // Before the run of labels that led here, so no name can loop.
            size_t sizetTo = static_cast<size_t>(((u8 & 0x3F) << 8) | a_pu8Message[sizetAt + 1]);
            if (sizetTo >= sizetRun) {
                return OS_DNSPARSE_POINTERFORWARD;
            }
            if (++lHops > kHopsMax) {
                return OS_DNSPARSE_POINTERHOPS;
            }
            // A pointer into a label's bytes can read them again as labels;
            // a name made of distinct bytes walks fewer than the message has.
            if (sizetWire + 2 * static_cast<size_t>(lHops) >= a_sizetMessage) {
                return OS_DNSPARSE_POINTERLOOP;
            }
            sizetEnd = sizetEnd == kNoEnd ? sizetAt + 2 : sizetEnd;
            sizetAt = sizetTo;
            sizetRun = sizetTo;
            continue;
        }
        // 0x40 to 0xBF are label types this reader does not accept.
        if (u8 >= 0x40) {
            return OS_DNSPARSE_LABELTYPE;
        }
        // sizetAt is below a_sizetMessage here, so the subtraction cannot wrap.
        if (a_sizetMessage - sizetAt - 1 < u8) {
            return OS_DNSPARSE_TRUNCATED;
        }
        sizetWire += 1 + static_cast<size_t>(u8);
        // The ending zero byte counts too.
        if (sizetWire + 1 > kWireNameMax || sizetOut + u8 + 2 > a_sizetName) {
            return OS_DNSPARSE_NAMELONG;
        }
        const uint8_t *pu8Label = a_pu8Message + sizetAt + 1;
        // A zero byte would cut the text short, so such labels are refused.
        if (memchr(pu8Label, 0, u8) != nullptr) {
            return OS_DNSPARSE_LABELZERO;
        }
        if (sizetOut > 0) {
            a_szName[sizetOut++] = '.';
        }
        memcpy(a_szName + sizetOut, pu8Label, u8);
        sizetOut += u8;
        sizetAt += 1 + static_cast<size_t>(u8);
    }
    *a_psizetCursor = sizetEnd;
    return OS_DNSPARSE_OK;
}

EOSDNSPARSE OsDnsMessageOpen(OsDnsMessageReader *a_posdnsmessagereader, const uint8_t *a_pu8Message,
                             size_t a_sizetMessage)
{
    // A failed Open leaves zero counts, so later NextQuestion and NextRecord calls return false.
    memset(a_posdnsmessagereader, 0, sizeof(*a_posdnsmessagereader));
    if (a_pu8Message == nullptr || a_sizetMessage < OS_DNS_HEADERSIZE) {
        return OS_DNSPARSE_SHORT;
    }
    OsDnsHeader osdnsheader;
    ReadHeader(a_pu8Message, &osdnsheader);
    // Summed in 32 bits, because three 16-bit counts can exceed 65535.
    uint32_t u32Records =
        static_cast<uint32_t>(osdnsheader.u16Answers) + osdnsheader.u16Authorities + osdnsheader.u16Additionals;
    size_t sizetCursor = OS_DNS_HEADERSIZE;
    uint32_t u32Entries = osdnsheader.u16Questions + u32Records;
    for (uint32_t u32 = 0; u32 < u32Entries; ++u32) {
        // Entries are checked in wire order, the questions first; bytes after the last entry are
        // not looked at.
        EOSDNSPARSE eosdnsparse =
            CheckEntry(a_pu8Message, a_sizetMessage, &sizetCursor, u32 < osdnsheader.u16Questions);
        if (eosdnsparse != OS_DNSPARSE_OK) {
            return eosdnsparse;
        }
    }
    a_posdnsmessagereader->pu8Message = a_pu8Message;
    a_posdnsmessagereader->sizetMessage = a_sizetMessage;
    a_posdnsmessagereader->osdnsheader = osdnsheader;
    // The check's cursor is dropped and reading starts again after the header.
    a_posdnsmessagereader->sizetCursor = OS_DNS_HEADERSIZE;
    a_posdnsmessagereader->u32QuestionsLeft = osdnsheader.u16Questions;
    a_posdnsmessagereader->u32RecordsLeft = u32Records;
    return OS_DNSPARSE_OK;
}

// Everything below reads a message that Open checked whole.
bool OsDnsMessageNextQuestion(OsDnsMessageReader *a_posdnsmessagereader, OsDnsQuestion *a_posdnsquestion)
{
    if (a_posdnsmessagereader->u32QuestionsLeft == 0) {
        return false;
    }
    --a_posdnsmessagereader->u32QuestionsLeft;
    // The result is not checked, since Open has already read this name without error.
    OsDnsMessageReadName(a_posdnsmessagereader->pu8Message, a_posdnsmessagereader->sizetMessage,
                         &a_posdnsmessagereader->sizetCursor, a_posdnsquestion->szName,
                         sizeof(a_posdnsquestion->szName));
    const uint8_t *pu8 = a_posdnsmessagereader->pu8Message + a_posdnsmessagereader->sizetCursor;
    a_posdnsquestion->u16Type = Read16(pu8);
    a_posdnsquestion->u16Class = Read16(pu8 + 2);
    a_posdnsmessagereader->sizetCursor += kFixedQuestion;
    return true;
}

bool OsDnsMessageNextRecord(OsDnsMessageReader *a_posdnsmessagereader, OsDnsRr *a_posdnsrr)
{
    OsDnsQuestion osdnsquestion;
    // Skips any questions not yet read so the cursor reaches the first record; after this,
    // NextQuestion returns false. Answers, authorities and additionals come out as one sequence.
    while (OsDnsMessageNextQuestion(a_posdnsmessagereader, &osdnsquestion)) {
    }
    if (a_posdnsmessagereader->u32RecordsLeft == 0) {
        return false;
    }
    --a_posdnsmessagereader->u32RecordsLeft;
    OsDnsMessageReadName(a_posdnsmessagereader->pu8Message, a_posdnsmessagereader->sizetMessage,
                         &a_posdnsmessagereader->sizetCursor, a_posdnsrr->szName, sizeof(a_posdnsrr->szName));
    ReadRr(a_posdnsmessagereader->pu8Message, a_posdnsmessagereader->sizetMessage, a_posdnsmessagereader->sizetCursor,
           a_posdnsrr);
    a_posdnsmessagereader->sizetCursor = a_posdnsrr->sizetRdata + a_posdnsrr->u16Rdlength;
    return true;
}

bool OsDnsMessageReadData(const OsDnsMessageReader *a_posdnsmessagereader, const OsDnsRr *a_posdnsrr,
                          OsDnsRecordData *a_posdnsrecorddata)
{
    // a_posdnsrr must come from NextRecord on this reader, since sizetRdata is an offset into its
    // message.
    const uint8_t *pu8Message = a_posdnsmessagereader->pu8Message;
    const uint8_t *pu8Rdata = pu8Message + a_posdnsrr->sizetRdata;
    size_t sizetCursor = a_posdnsrr->sizetRdata;
    switch (a_posdnsrr->u16Type) {
    case OS_DNS_TYPE_A:
        // Only the IPv6 bytes are cleared here; the AAAA case copies its 16 bytes and leaves
        // au8Ipv4 as it was.
        memset(a_posdnsrecorddata->au8Ipv6, 0, sizeof(a_posdnsrecorddata->au8Ipv6));
        memcpy(a_posdnsrecorddata->au8Ipv4, pu8Rdata, sizeof(a_posdnsrecorddata->au8Ipv4));
        return true;
    case OS_DNS_TYPE_AAAA:
        memcpy(a_posdnsrecorddata->au8Ipv6, pu8Rdata, sizeof(a_posdnsrecorddata->au8Ipv6));
        return true;
    case OS_DNS_TYPE_PTR:
        OsDnsMessageReadName(pu8Message, a_posdnsmessagereader->sizetMessage, &sizetCursor, a_posdnsrecorddata->szPtr,
                             sizeof(a_posdnsrecorddata->szPtr));
        return true;
    case OS_DNS_TYPE_SRV: {
        OsDnsSrvData &srv = a_posdnsrecorddata->srv;
        sizetCursor += kSrvFixed;
        OsDnsMessageReadName(pu8Message, a_posdnsmessagereader->sizetMessage, &sizetCursor, srv.szTarget,
                             sizeof(srv.szTarget));
        srv.u16Priority = Read16(pu8Rdata);
        srv.u16Weight = Read16(pu8Rdata + 2);
        srv.u16Port = Read16(pu8Rdata + 4);
        return true;
    }
    case OS_DNS_TYPE_TXT: {
        OsDnsTxtData &txt = a_posdnsrecorddata->txt;
        // The strings are cleared one by one; the area is 64 KiB.
        txt.u32Count = 0;
        size_t sizetEnd = a_posdnsrr->sizetRdata + a_posdnsrr->u16Rdlength;
        // Strings beyond OS_DNS_TXTCOUNT are dropped; a zero-length string still takes a slot as
        // "".
        for (size_t sizet = sizetCursor; sizet < sizetEnd && txt.u32Count < OS_DNS_TXTCOUNT;
             sizet += 1 + pu8Message[sizet]) {
            char *szString = txt.aszString[txt.u32Count++];
            memset(szString, 0, OS_DNS_TXTSIZE);
            memcpy(szString, pu8Message + sizet + 1, pu8Message[sizet]);
        }
        return true;
    }
    default:
        // Other types leave a_posdnsrecorddata untouched.
        return false;
    }
}

const char *OsDnsParseName(EOSDNSPARSE a_eosdnsparse)
{
    static const char *const s_aszName[] = {"ok",           "short",      "truncated",          "pointer not backwards",
                                            "pointer hops", "label type", "zero byte in label", "name too long",
                                            "rdata size",   "rdata name", "txt string",         "pointer loop"};
    // The table is indexed by the enum value, so its order must match the enum; any value past its
    // end, a negative one included once cast, gives "unknown".
    size_t sizet = static_cast<size_t>(a_eosdnsparse);
    return sizet < sizeof(s_aszName) / sizeof(s_aszName[0]) ? s_aszName[sizet] : "unknown";
}
