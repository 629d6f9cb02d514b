// DNS messages parsed per second: our checked reader against libresolv's
// ns_initparse/ns_parserr on the same set of multicast-DNS answers.
//
// Each parse frames every record and expands the names a monitor reads
// (owner names, PTR and SRV targets); libresolv expands them with
// dn_expand, we read them raw. The program refuses to run unless both
// count the same records and names.
#include <benchmark/benchmark.h>

#include <arpa/nameser.h>
#include <resolv.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "usb/discovery/os_cosdnsmessage.h"

namespace {

std::vector<std::vector<uint8_t>> *s_pvvu8Messages = nullptr;

// Writes a_u16 big-endian, high byte first, as DNS wire fields are; 4500 becomes 0x11 then 0x94.
void Put16(std::vector<uint8_t> *a_pvu8, uint16_t a_u16)
{
    a_pvu8->push_back(static_cast<uint8_t>(a_u16 >> 8));
    a_pvu8->push_back(static_cast<uint8_t>(a_u16));
}

void PutLabel(std::vector<uint8_t> *a_pvu8, const std::string &a_sz)
{
    a_pvu8->push_back(static_cast<uint8_t>(a_sz.size()));
    a_pvu8->insert(a_pvu8->end(), a_sz.begin(), a_sz.end());
}

// Writes the ten fixed bytes after an owner name: type, class, a 32-bit TTL as two 16-bit halves
// (0 then 4500, so 4500 seconds) and the 16-bit rdata length; the caller appends exactly
// a_sizetRdata bytes afterwards.
void PutFixed(std::vector<uint8_t> *a_pvu8, uint16_t a_u16Type, size_t a_sizetRdata)
{
    Put16(a_pvu8, a_u16Type);
    // Class IN (1) with the multicast-DNS cache-flush bit set in the top bit.
    Put16(a_pvu8, 0x8001);
    Put16(a_pvu8, 0);
    Put16(a_pvu8, 4500);
    Put16(a_pvu8, static_cast<uint16_t>(a_sizetRdata));
}

// A responder's answer for a_lScanners scanners, compressed as responders
// send it: PTR, SRV, TXT and A for each.
std::vector<uint8_t> MakeAnswer(int a_lScanners, int a_lSeed)
{
    std::vector<uint8_t> vu8;
    // Header: ID 0, response and authoritative flags, no questions, a_lScanners * 4 answers and
    // empty authority and additional counts; 3 scanners give 12 answers.
    for (uint16_t u16 :
         {uint16_t(0), uint16_t(0x8400), uint16_t(0), uint16_t(a_lScanners * 4), uint16_t(0), uint16_t(0)}) {
        Put16(&vu8, u16);
    }
    // Offset 12, where the service name starts; every later pointer to the service name reuses it.
    size_t sizetService = vu8.size();
    for (const char *sz : {"_scanner", "_tcp", "local"}) {
        PutLabel(&vu8, sz);
    }
    vu8.push_back(0);
    // Offset of the "local" label: skip the length byte and 8 characters of "_scanner", then the
    // length byte and 4 characters of "_tcp".
    size_t sizetLocal = sizetService + 1 + 8 + 1 + 4;
    PutFixed(&vu8, OS_DNS_TYPE_PTR, 0);
    for (int l = 0; l < a_lScanners; ++l) {
        if (l > 0) {
            // Each PTR after the first names its owner by a 2-byte pointer to the service name
            // instead of repeating it.
            Put16(&vu8, static_cast<uint16_t>(0xC000 | sizetService));
            PutFixed(&vu8, OS_DNS_TYPE_PTR, 0);
        }
        std::string szInstance = "Scanner " + std::to_string(a_lSeed) + "-" + std::to_string(l);
        // The rdata length field is the last two bytes just written, so its position is taken
        // before the rdata is appended.
        size_t sizetRdlength = vu8.size() - 2;
        size_t sizetInstance = vu8.size();
        PutLabel(&vu8, szInstance);
        Put16(&vu8, static_cast<uint16_t>(0xC000 | sizetService));
        // Only the low byte is patched: the rdata is one label plus a 2-byte pointer, under 256
        // bytes. For "Scanner 3-1" it is 1 + 11 + 2 = 14.
        vu8[sizetRdlength + 1] = static_cast<uint8_t>(vu8.size() - sizetInstance);
        std::string szHost = "host-" + std::to_string(a_lSeed) + "-" + std::to_string(l);
        Put16(&vu8, static_cast<uint16_t>(0xC000 | sizetInstance));
        // SRV rdata: 6 bytes of priority, weight and port, then the host label with its length
        // byte and a 2-byte pointer to "local".
        PutFixed(&vu8, OS_DNS_TYPE_SRV, 6 + 1 + szHost.size() + 2);
        Put16(&vu8, 0);
        Put16(&vu8, 0);
        Put16(&vu8, 9100);
        size_t sizetHost = vu8.size();
        PutLabel(&vu8, szHost);
        // The target ends in a pointer to "local", so the SRV target reads as
        // host-seed-index.local without a second "_tcp".
        Put16(&vu8, static_cast<uint16_t>(0xC000 | sizetLocal));
        std::string aszTxt[] = {"txtvers=1",
                                "vid=04b8",
                                "pid=01" + std::to_string(l % 10),
                                "sn=SN" + szHost,
                                "mdl=Sheetfed " + std::to_string(l),
                                "mfg=Maker"};
        size_t sizetTxt = 0;
        for (const std::string &sz : aszTxt) {
            sizetTxt += 1 + sz.size();
        }
        Put16(&vu8, static_cast<uint16_t>(0xC000 | sizetInstance));
        PutFixed(&vu8, OS_DNS_TYPE_TXT, sizetTxt);
        for (const std::string &sz : aszTxt) {
            PutLabel(&vu8, sz);
        }
        Put16(&vu8, static_cast<uint16_t>(0xC000 | sizetHost));
        PutFixed(&vu8, OS_DNS_TYPE_A, 4);
        for (int lByte : {198, 51, 100, l % 250 + 1}) {
            vu8.push_back(static_cast<uint8_t>(lByte));
        }
    }
    return vu8;
}

// Records and names read, so that neither side can skip work.
size_t ParseOurs(const std::vector<uint8_t> &a_vu8, OsDnsRecordData *a_posdnsrecorddata)
{
    OsDnsMessageReader osdnsmessagereader;
    if (OsDnsMessageOpen(&osdnsmessagereader, a_vu8.data(), a_vu8.size()) != OS_DNSPARSE_OK) {
        return 0;
    }
    size_t sizetRead = 0;
    OsDnsRr osdnsrr;
    while (OsDnsMessageNextRecord(&osdnsmessagereader, &osdnsrr)) {
        sizetRead += 1 + (osdnsrr.szName[0] != '\0');
        if (osdnsrr.u16Type == OS_DNS_TYPE_PTR || osdnsrr.u16Type == OS_DNS_TYPE_SRV) {
            sizetRead += OsDnsMessageReadData(&osdnsmessagereader, &osdnsrr, a_posdnsrecorddata);
        }
    }
    return sizetRead;
}

// Counts the same way as ParseOurs but through libresolv, adding 1 for each PTR or SRV target that
// dn_expand expands; any record that fails to parse makes the whole count 0.
size_t ParseResolv(const std::vector<uint8_t> &a_vu8)
{
    ns_msg nsmsg;
    if (ns_initparse(a_vu8.data(), static_cast<int>(a_vu8.size()), &nsmsg) != 0) {
        return 0;
    }
    size_t sizetRead = 0;
    char szName[NS_MAXDNAME];
    // The question section is skipped; MakeAnswer writes no questions.
    for (ns_sect nssect : {ns_s_an, ns_s_ns, ns_s_ar}) {
        for (int l = 0; l < ns_msg_count(nsmsg, nssect); ++l) {
            ns_rr nsrr;
            if (ns_parserr(&nsmsg, nssect, l, &nsrr) != 0) {
                return 0;
            }
            sizetRead += 1 + (ns_rr_name(nsrr)[0] != '\0');
            int lType = ns_rr_type(nsrr);
            if (lType == ns_t_ptr || lType == ns_t_srv) {
                // An SRV target follows 6 bytes of priority, weight and port; a PTR target starts
                // the rdata.
                const uint8_t *pu8 = ns_rr_rdata(nsrr) + (lType == ns_t_srv ? 6 : 0);
                // dn_expand returns the compressed length on success and -1 on failure, so the
                // comparison adds 1 or 0.
                sizetRead += dn_expand(ns_msg_base(nsmsg), ns_msg_end(nsmsg), pu8, szName, sizeof(szName)) > 0;
            }
        }
    }
    return sizetRead;
}

void BM_OursParse(benchmark::State &a_state)
{
    // Allocated once, outside the timed loop, so each iteration measures parsing and not the
    // allocation.
    auto posdnsrecorddata = std::make_unique<OsDnsRecordData>();
    for (auto _ : a_state) {
        for (const std::vector<uint8_t> &vu8 : *s_pvvu8Messages) {
            benchmark::DoNotOptimize(ParseOurs(vu8, posdnsrecorddata.get()));
        }
    }
    // One item is one message, so the reported rate is messages per second over all 64 answers.
    a_state.SetItemsProcessed(static_cast<int64_t>(a_state.iterations() * s_pvvu8Messages->size()));
}

void BM_LibresolvParse(benchmark::State &a_state)
{
    for (auto _ : a_state) {
        for (const std::vector<uint8_t> &vu8 : *s_pvvu8Messages) {
            benchmark::DoNotOptimize(ParseResolv(vu8));
        }
    }
    a_state.SetItemsProcessed(static_cast<int64_t>(a_state.iterations() * s_pvvu8Messages->size()));
}

bool CountsAgree()
{
    auto posdnsrecorddata = std::make_unique<OsDnsRecordData>();
    for (const std::vector<uint8_t> &vu8 : *s_pvvu8Messages) {
        size_t sizetOurs = ParseOurs(vu8, posdnsrecorddata.get());
        size_t sizetResolv = ParseResolv(vu8);
        // A zero count fails even when both sides agree, so two readers that both reject a message
        // cannot pass.
        if (sizetOurs == 0 || sizetOurs != sizetResolv) {
            fprintf(stderr, "counts differ: %zu %zu\n", sizetOurs, sizetResolv);
            return false;
        }
    }
    return true;
}

} // namespace

BENCHMARK(BM_OursParse)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LibresolvParse)->Unit(benchmark::kMicrosecond);

int main(int argc, char **argv)
{
    // One to eight scanners per answer, as responders on a busy link send.
    s_pvvu8Messages = new std::vector<std::vector<uint8_t>>();
    // Scanner counts cycle 1 to 8 and the seed is the index, so no two messages carry the same
    // names; message 10 holds 3 scanners and 12 records.
    for (int l = 0; l < 64; ++l) {
        s_pvvu8Messages->push_back(MakeAnswer(1 + l % 8, l));
    }
    // Checked before benchmark::Initialize so that a mismatch stops the program before any timing.
    if (!CountsAgree()) {
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
