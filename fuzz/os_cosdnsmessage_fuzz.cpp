// The DNS message reader on datagrams from the link. A message it accepts
// reads back whole: every name stays within its wire limit, every record's
// rdata lies inside the message, and, without trailing bytes, libresolv
// frames the same records the same way.
#include <arpa/nameser.h>
#include <resolv.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "usb/discovery/os_cosdnsmessage.h"

namespace {

void Check(bool a_bl)
{
    if (!a_bl) {
        abort();
    }
}

void CheckName(const char *a_szName)
{
    Check(strnlen(a_szName, OS_DNS_NAMESIZE) < 254);
}

// The records ours handed out, against libresolv's framing.
void CheckResolv(const uint8_t *a_pu8Data, size_t a_sizetData, const OsDnsRr *a_aosdnsrr, size_t a_sizetRecords)
{
    ns_msg nsmsg;
    Check(ns_initparse(a_pu8Data, static_cast<int>(a_sizetData), &nsmsg) == 0);
    size_t sizetRecord = 0;
    for (ns_sect nssect : {ns_s_an, ns_s_ns, ns_s_ar}) {
        for (int l = 0; l < ns_msg_count(nsmsg, nssect); ++l) {
            ns_rr nsrr;
            Check(ns_parserr(&nsmsg, nssect, l, &nsrr) == 0);
            Check(sizetRecord < a_sizetRecords);
            const OsDnsRr &osdnsrr = a_aosdnsrr[sizetRecord++];
            Check(ns_rr_type(nsrr) == osdnsrr.u16Type && ns_rr_class(nsrr) == osdnsrr.u16Class &&
                  ns_rr_ttl(nsrr) == osdnsrr.u32Ttl && ns_rr_rdlen(nsrr) == osdnsrr.u16Rdlength &&
                  static_cast<size_t>(ns_rr_rdata(nsrr) - a_pu8Data) == osdnsrr.sizetRdata);
        }
    }
    Check(sizetRecord == a_sizetRecords);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *a_pu8Data, size_t a_sizetData)
{
    if (a_sizetData > 65535) {
        return 0;
    }
    OsDnsMessageReader osdnsmessagereader;
    if (OsDnsMessageOpen(&osdnsmessagereader, a_pu8Data, a_sizetData) != OS_DNSPARSE_OK) {
        return 0;
    }
    OsDnsQuestion osdnsquestion;
    while (OsDnsMessageNextQuestion(&osdnsmessagereader, &osdnsquestion)) {
        CheckName(osdnsquestion.szName);
    }
    static auto s_posdnsrecorddata = std::make_unique<OsDnsRecordData>();
    // Records are at least 11 bytes, so a 64 KiB message holds fewer than 6,000.
    static auto s_aosdnsrr = std::make_unique<OsDnsRr[]>(6000);
    size_t sizetRecords = 0;
    OsDnsRr osdnsrr;
    while (OsDnsMessageNextRecord(&osdnsmessagereader, &osdnsrr)) {
        CheckName(osdnsrr.szName);
        Check(osdnsrr.sizetRdata + osdnsrr.u16Rdlength <= a_sizetData);
        if (OsDnsMessageReadData(&osdnsmessagereader, &osdnsrr, s_posdnsrecorddata.get())) {
            if (osdnsrr.u16Type == OS_DNS_TYPE_PTR) {
                CheckName(s_posdnsrecorddata->szPtr);
            } else if (osdnsrr.u16Type == OS_DNS_TYPE_SRV) {
                CheckName(s_posdnsrecorddata->srv.szTarget);
            } else if (osdnsrr.u16Type == OS_DNS_TYPE_TXT) {
                Check(s_posdnsrecorddata->txt.u32Count <= OS_DNS_TXTCOUNT);
            }
        }
        Check(sizetRecords < 6000);
        s_aosdnsrr[sizetRecords++] = osdnsrr;
    }
    if (osdnsmessagereader.sizetCursor == a_sizetData) {
        CheckResolv(a_pu8Data, a_sizetData, s_aosdnsrr.get(), sizetRecords);
    }
    return 0;
}
