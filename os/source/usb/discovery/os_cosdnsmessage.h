// The reader of received DNS messages. Anyone on the link can send one, so
// the whole message is checked before a single record is handed out:
// every counted record must fit, compression pointers may only point back,
// labels are 1 to 63 bytes without a zero byte, names stay within 255 wire
// bytes, and the rdata of the kept types has the size its type demands.
// Names come out as raw label bytes joined by '.', never escaped.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t OS_DNS_HEADERSIZE = 12;
constexpr size_t OS_DNS_NAMESIZE = 256;
constexpr uint32_t OS_DNS_TXTCOUNT = 256;
constexpr size_t OS_DNS_TXTSIZE = 256;

constexpr uint16_t OS_DNS_TYPE_A = 1;
constexpr uint16_t OS_DNS_TYPE_PTR = 12;
constexpr uint16_t OS_DNS_TYPE_TXT = 16;
constexpr uint16_t OS_DNS_TYPE_AAAA = 28;
constexpr uint16_t OS_DNS_TYPE_SRV = 33;

// Why a message was refused; tests and the trace name the rule broken.
enum EOSDNSPARSE : int32_t {
    OS_DNSPARSE_OK = 0,
    OS_DNSPARSE_SHORT,          // fewer than 12 bytes
    OS_DNSPARSE_TRUNCATED,      // a counted question or record runs past the end
    OS_DNSPARSE_POINTERFORWARD, // a compression pointer to its own position or later
    OS_DNSPARSE_POINTERHOPS,    // too many pointers in one name
    OS_DNSPARSE_LABELTYPE,      // a label byte from 0x40 to 0xBF
    OS_DNSPARSE_LABELZERO,      // a zero byte inside a label
    OS_DNSPARSE_NAMELONG,       // more than 255 bytes in wire form
    OS_DNSPARSE_RDATASIZE,      // A not 4 bytes, AAAA not 16, SRV under 7
    OS_DNSPARSE_RDATANAME,      // a PTR or SRV target that does not end inside its rdata
    OS_DNSPARSE_TXTSTRING,      // a TXT string that runs past its rdata
    OS_DNSPARSE_POINTERLOOP,    // a name whose walk is as long as the message: it reads bytes twice
};

// Numbers in host order, read from the big-endian header; the flag bytes
// are kept raw for the trace.
struct OsDnsHeader {
    uint16_t u16Id;
    uint8_t u8Flags2;
    uint8_t u8Flags3;
    uint16_t u16Questions;
    uint16_t u16Answers;
    uint16_t u16Authorities;
    uint16_t u16Additionals;
};

struct OsDnsSrvData {
    char szTarget[OS_DNS_NAMESIZE];
    uint16_t u16Port;
    uint16_t u16Priority;
    uint16_t u16Weight;
};

struct OsDnsTxtData {
    uint32_t u32Count;
    char aszString[OS_DNS_TXTCOUNT][OS_DNS_TXTSIZE];
};

// The data of a kept record; the TXT form sets the size for every type.
union OsDnsRecordData {
    uint8_t au8Ipv4[4];
    uint8_t au8Ipv6[16];
    char szPtr[OS_DNS_NAMESIZE];
    OsDnsSrvData srv;
    OsDnsTxtData txt;
};

struct OsDnsQuestion {
    char szName[OS_DNS_NAMESIZE];
    uint16_t u16Type;
    uint16_t u16Class;
};

// A resource record as framed in the message; its rdata stays there.
struct OsDnsRr {
    char szName[OS_DNS_NAMESIZE];
    uint16_t u16Type;
    uint16_t u16Class;
    uint32_t u32Ttl;
    size_t sizetRdata;
    uint16_t u16Rdlength;
};

// A checked message and the reading position in it. The message bytes
// belong to the caller and must outlive the reading.
struct OsDnsMessageReader {
    const uint8_t *pu8Message;
    size_t sizetMessage;
    OsDnsHeader osdnsheader;
    size_t sizetCursor;
    uint32_t u32QuestionsLeft;
    uint32_t u32RecordsLeft;
};

// Checks the whole message and places the reading at its first question.
// Anything but OS_DNSPARSE_OK leaves nothing to read.
EOSDNSPARSE OsDnsMessageOpen(OsDnsMessageReader *a_posdnsmessagereader, const uint8_t *a_pu8Message,
                             size_t a_sizetMessage);

// The next question; false after the last. Questions come before records:
// the first OsDnsMessageNextRecord passes over those not read.
bool OsDnsMessageNextQuestion(OsDnsMessageReader *a_posdnsmessagereader, OsDnsQuestion *a_posdnsquestion);

// The next answer, authority or additional record; false after the last.
bool OsDnsMessageNextRecord(OsDnsMessageReader *a_posdnsmessagereader, OsDnsRr *a_posdnsrr);

// The record's data for A, AAAA, PTR, SRV and TXT; false for other types.
// Only the bytes the type uses are written (each TXT string zero-filled
// first), since the area is 64 KiB; strings beyond OS_DNS_TXTCOUNT are
// dropped.
bool OsDnsMessageReadData(const OsDnsMessageReader *a_posdnsmessagereader, const OsDnsRr *a_posdnsrr,
                          OsDnsRecordData *a_posdnsrecorddata);

// One name at the cursor, which moves past the name's bytes in place (a
// pointer ends them). The output is zero-filled to its size first and
// must hold OS_DNS_NAMESIZE bytes. Anything but OS_DNSPARSE_OK leaves the
// cursor where it was.
EOSDNSPARSE OsDnsMessageReadName(const uint8_t *a_pu8Message, size_t a_sizetMessage, size_t *a_psizetCursor,
                                 char *a_szName, size_t a_sizetName);

// The rule's name for log lines.
const char *OsDnsParseName(EOSDNSPARSE a_eosdnsparse);
