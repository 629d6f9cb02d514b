/*
 * Tests the DNS record store on a fake seconds clock. The fixture builds one work record at a time
 * (PTR, SRV, TXT, A or AAAA) and stores it with UpdateAndLock1 followed by UpdateAndUnlock. It
 * reads complete services back with FindServiceFirst and FindServiceNext between a locking update
 * and Unlock. Tests move the file-level clock forward and run an expiry pass to check TTL limits
 * and what goes with an expired PTR. They also check when a service counts as complete, what a
 * repeated announcement leaves, host-name matching and TXT parsing.
 */
#include "usb/discovery/os_cosdnsrecordmgr.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "os_costime.h"
#include "os_testenv.h"

namespace {

// Fake time in seconds, read by the store through DnsRecordMgrTestNow; each SetUp puts it back to
// 1000000 and tests add seconds to it to age records.
int64_t s_s64DnsRecordMgrTestNow = 1000000;

int64_t DnsRecordMgrTestNow()
{
    return s_s64DnsRecordMgrTestNow;
}

class DnsRecordMgrTest : public OsTestServicesEnv {
protected:
    void SetUp() override
    {
        OsTestServicesEnv::SetUp();
        // Tests advance the clock, so without this reset one test's elapsed seconds would shift
        // the stamps and expiries of the next.
        s_s64DnsRecordMgrTestNow = 1000000;
        OsTimeSetSecondsSource(DnsRecordMgrTestNow);
    }
    // The store's chunks go back to the memory manager while it runs.
    void TearDown() override
    {
        m_posdnsrecordmgr.reset();
        OsTestServicesEnv::TearDown();
    }

    // One work record, as large as the TXT area makes it.
    OsDnsRecord *Record(uint16_t a_u16Type, const std::string &a_szName, uint32_t a_u32Ttl, uint32_t a_u32Index = 3)
    {
        // Each call replaces the previous work record, so a returned pointer is good only until
        // the next Record call.
        m_posdnsrecord = std::make_unique<OsDnsRecord>();
        // Zeroing the whole record leaves the TXT count and all unset data at zero; Txt counts up
        // from that zero.
        memset(m_posdnsrecord.get(), 0, sizeof(OsDnsRecord));
        m_posdnsrecord->u16Type = a_u16Type;
        m_posdnsrecord->u32Ttl = a_u32Ttl;
        strcpy(m_posdnsrecord->szName, a_szName.c_str());
        // Every record gets adapter 3 unless told otherwise; PartnersMustShareTheAdapter puts only
        // the PTR on 4.
        m_posdnsrecord->osdnsnic.u32AdapterIndex = a_u32Index;
        m_posdnsrecord->osdnsnic.eosusbwire = OS_USBWIRE_ETHER;
        strcpy(m_posdnsrecord->osdnsnic.szGuid, "{nic}");
        return m_posdnsrecord.get();
    }
    void Store(OsDnsRecord *a_posdnsrecord)
    {
        // The lock taken here is released by UpdateAndUnlock; Services releases its own with
        // Unlock instead, so each locking call is paired with one release.
        m_posdnsrecordmgr->UpdateAndLock1(a_posdnsrecord, true, true);
        m_posdnsrecordmgr->UpdateAndUnlock();
    }
    void Ptr(const std::string &a_szInstance, uint32_t a_u32Ttl, uint32_t a_u32Index = 3)
    {
        // The PTR is named by the service type and points at the instance, which the find later
        // returns as szMdnsName and the SRV and TXT records use as their name.
        OsDnsRecord *posdnsrecord = Record(OS_DNS_TYPE_PTR, "_scanner._tcp.local", a_u32Ttl, a_u32Index);
        strcpy(posdnsrecord->osdnsrecorddata.szPtr, a_szInstance.c_str());
        Store(posdnsrecord);
    }
    void Srv(const std::string &a_szInstance, const std::string &a_szHost, uint32_t a_u32Ttl, uint32_t a_u32Index = 3)
    {
        OsDnsRecord *posdnsrecord = Record(OS_DNS_TYPE_SRV, a_szInstance, a_u32Ttl, a_u32Index);
        strcpy(posdnsrecord->osdnsrecorddata.srv.szTarget, a_szHost.c_str());
        // ServiceCompletesOnlyWithItsAddress reads these back as szLockPortOut "9100", priority 1
        // and weight 2.
        posdnsrecord->osdnsrecorddata.srv.u16Port = 9100;
        posdnsrecord->osdnsrecorddata.srv.u16Priority = 1;
        posdnsrecord->osdnsrecorddata.srv.u16Weight = 2;
        Store(posdnsrecord);
    }
    void Txt(const std::string &a_szInstance, uint32_t a_u32Ttl, const std::vector<std::string> &a_vsz)
    {
        OsDnsRecord *posdnsrecord = Record(OS_DNS_TYPE_TXT, a_szInstance, a_u32Ttl);
        for (const std::string &sz : a_vsz) {
            // Each string fills the next slot and u32Count ends up as the number of strings given.
            strcpy(posdnsrecord->osdnsrecorddata.txt.aszString[posdnsrecord->osdnsrecorddata.txt.u32Count++],
                   sz.c_str());
        }
        Store(posdnsrecord);
    }
    void Address(uint16_t a_u16Type, const std::string &a_szHost, uint32_t a_u32Ttl, uint8_t a_u8First = 10)
    {
        OsDnsRecord *posdnsrecord = Record(a_u16Type, a_szHost, a_u32Ttl);
        // Only the first byte is set, the rest stays zero from Record, so tests tell announcements
        // apart by it; for example 192 comes back in u8Ipv4[0].
        posdnsrecord->osdnsrecorddata.au8Ipv4[0] = a_u8First;
        Store(posdnsrecord);
    }
    // A whole scanner: PTR, SRV, TXT and the host's A and AAAA.
    void Scanner(const std::string &a_szInstance, const std::string &a_szHost, uint32_t a_u32Ttl)
    {
        // All five records get the same TTL, so the instance and its host expire together unless a
        // test re-announces one record.
        Ptr(a_szInstance, a_u32Ttl);
        Srv(a_szInstance, a_szHost, a_u32Ttl);
        Txt(a_szInstance, a_u32Ttl, {"vid=4b"});
        Address(OS_DNS_TYPE_A, a_szHost, a_u32Ttl);
        Address(OS_DNS_TYPE_AAAA, a_szHost, a_u32Ttl);
    }

    // The instance of every complete service, in list order.
    std::vector<std::string> Services()
    {
        std::vector<std::string> vsz;
        m_posdnsrecordmgr->UpdateAndLock1(nullptr, true, true);
        OsUsbFind osusbfind;
        for (OsDnsRecord *p = m_posdnsrecordmgr->FindServiceFirst("test", __FILE__, __LINE__, &osusbfind, false);
             p != nullptr; p = m_posdnsrecordmgr->FindServiceNext(p, &osusbfind)) {
            // The find call fills osusbfind for the service it returned, and szMdnsName is that
            // service's instance.
            vsz.push_back(osusbfind.szMdnsName);
        }
        m_posdnsrecordmgr->Unlock();
        return vsz;
    }
    // Runs the expiry pass at the clock's now and deletes what it marked.
    void Expire()
    {
        // This differs from Services' locking call only in the last argument.
        m_posdnsrecordmgr->UpdateAndLock1(nullptr, true, false);
        m_posdnsrecordmgr->UpdateAndUnlock();
    }

    // The store is built when the fixture is constructed, which is before SetUp runs.
    std::unique_ptr<COsDnsRecordMgr> m_posdnsrecordmgr = std::make_unique<COsDnsRecordMgr>();
    std::unique_ptr<OsDnsRecord> m_posdnsrecord;
};

} // namespace

TEST_F(DnsRecordMgrTest, EmptyBeforeTheFirstRecord)
{
    // A store that has never had a record reports empty; one stored A record is enough to make it
    // non-empty.
    EXPECT_TRUE(m_posdnsrecordmgr->IsEmpty());
    m_posdnsrecordmgr->Unlock();
    Address(OS_DNS_TYPE_A, "h.local", 120);
    EXPECT_FALSE(m_posdnsrecordmgr->IsEmpty());
}

TEST_F(DnsRecordMgrTest, ServiceCompletesOnlyWithItsAddress)
{
    Ptr("A._scanner._tcp.local", 4500);
    Srv("A._scanner._tcp.local", "host.local", 120);
    // The leading empty string and the upper-case "VID" key test the parser: lVid comes out as
    // 0x4b, so the key matches regardless of case and the value is read as hex.
    Txt("A._scanner._tcp.local", 4500, {"", "VID=4b", "pid=1f", "sn=SN1", "mdl=Model"});
    Address(OS_DNS_TYPE_AAAA, "host.local", 120);
    // PTR, SRV, TXT and AAAA together are not listed as a service while the host's A record is
    // missing.
    EXPECT_TRUE(Services().empty());
    Address(OS_DNS_TYPE_A, "host.local", 90, 192);
    m_posdnsrecordmgr->UpdateAndLock1(nullptr, true, true);
    OsUsbFind osusbfind;
    ASSERT_NE(m_posdnsrecordmgr->FindServiceFirst("test", __FILE__, __LINE__, &osusbfind, false), nullptr);
    m_posdnsrecordmgr->Unlock();
    // lTtl is the A record's 90, not the PTR's 4500 or the SRV's 120.
    EXPECT_EQ(osusbfind.lTtl, 90u);
    EXPECT_EQ(osusbfind.u8Ipv4[0], 192);
    // The find fills the raw address byte but leaves the address text empty.
    EXPECT_STREQ(osusbfind.szIpv4, "");
    EXPECT_STREQ(osusbfind.szService, "_scanner._tcp.local");
    EXPECT_STREQ(osusbfind.szMdnsName, "A._scanner._tcp.local");
    EXPECT_STREQ(osusbfind.szHostName, "host.local");
    EXPECT_STREQ(osusbfind.szLockPortOut, "9100");
    EXPECT_EQ(osusbfind.u16Priority, 1);
    EXPECT_EQ(osusbfind.u16Weight, 2);
    EXPECT_EQ(osusbfind.lVid, 0x4b);
    EXPECT_EQ(osusbfind.lPid, 0x1f);
    EXPECT_STREQ(osusbfind.szSerialNumber, "SN1");
    EXPECT_STREQ(osusbfind.szNetSerialNumber, "SN1");
    EXPECT_STREQ(osusbfind.szMdl, "Model");
    EXPECT_EQ(osusbfind.lAdapterIndex, 3u);
    EXPECT_STREQ(osusbfind.szNicGuid, "{nic}");
    // The empty first string is dropped and each kept string ends in a NUL; the strings take
    // 7+7+7+10 = 31 bytes, and the literal's own NUL makes byte 32 a second NUL after "mdl=Model".
    EXPECT_EQ(memcmp(osusbfind.szTxt, "VID=4b\0pid=1f\0sn=SN1\0mdl=Model\0", 32), 0);
}

TEST_F(DnsRecordMgrTest, AnnouncedTwiceKeepsOneCopyWithNewDataAndStamp)
{
    Scanner("A._scanner._tcp.local", "a.local", 4500);
    // Scanner already stored an A record for a.local with TTL 4500; these two replace its data,
    // the second one 50 seconds later.
    Address(OS_DNS_TYPE_A, "a.local", 120, 1);
    s_s64DnsRecordMgrTestNow += 50;
    Address(OS_DNS_TYPE_A, "a.local", 120, 2);
    m_posdnsrecordmgr->UpdateAndLock1(nullptr, true, true);
    OsUsbFind osusbfind;
    ASSERT_NE(m_posdnsrecordmgr->FindServiceFirst("test", __FILE__, __LINE__, &osusbfind, false), nullptr);
    m_posdnsrecordmgr->Unlock();
    EXPECT_EQ(osusbfind.u8Ipv4[0], 2);
    // The last A stamp is 1000050 with TTL 120; at 1000170 it is not yet past its expiry, at
    // 1000171 it is.
    s_s64DnsRecordMgrTestNow += 120;
    Expire();
    EXPECT_EQ(Services().size(), 1u) << "the second announcement restarted the TTL";
    s_s64DnsRecordMgrTestNow += 1;
    Expire();
    // Had the 4500-second A record from Scanner survived beside the new one, the service would
    // still be complete here.
    EXPECT_TRUE(Services().empty()) << "no older copy of the A record is left to complete it";
}

// Expiry is strictly after stamp + TTL; TTL 0 goes at once.
TEST_F(DnsRecordMgrTest, RecordsExpireStrictlyAfterTheirTtl)
{
    struct Case {
        uint32_t u32Ttl;
        int64_t s64After;
        bool blStays;
    };
    // Each case stores at 1000000 and expires at stamp + s64After; for example {120, 120} stays
    // because 1000120 is not past 1000000 + 120, and {0, 0} goes in the same second.
    const Case acase[] = {{120, 120, true}, {120, 121, false}, {0, 0, false}, {1, 1, true}, {1, 2, false}};
    for (const Case &c : acase) {
        s_s64DnsRecordMgrTestNow = 1000000;
        Address(OS_DNS_TYPE_A, "h.local", c.u32Ttl);
        s_s64DnsRecordMgrTestNow += c.s64After;
        Expire();
        EXPECT_EQ(!m_posdnsrecordmgr->IsEmpty(), c.blStays) << c.u32Ttl << " after " << c.s64After;
        // A jump of 100000 seconds empties the store before the next case reuses h.local.
        s_s64DnsRecordMgrTestNow += 100000;
        Expire();
    }
}

// Once marked, expired records must be deleted, not reset by the next pass.
TEST_F(DnsRecordMgrTest, ExpiredPtrTakesItsInstanceAndHostOnly)
{
    Scanner("A._scanner._tcp.local", "a.local", 4500);
    Scanner("B._scanner._tcp.local", "b.local", 4500);
    EXPECT_EQ(Services(), (std::vector<std::string>{"A._scanner._tcp.local", "B._scanner._tcp.local"}));
    // Re-announcing A's PTR with TTL 120 replaces the 4500-second one, so only it runs out at +121
    // while every other record still has 4500.
    Ptr("A._scanner._tcp.local", 120);
    s_s64DnsRecordMgrTestNow += 121;
    Expire();
    EXPECT_EQ(Services(), std::vector<std::string>{"B._scanner._tcp.local"});
    // A's SRV, TXT, A and AAAA went with its PTR: announcing the PTR again
    // does not complete it.
    Ptr("A._scanner._tcp.local", 4500);
    EXPECT_EQ(Services(), std::vector<std::string>{"B._scanner._tcp.local"});
    // A second pass after the deletion still leaves only B listed.
    Expire();
    EXPECT_EQ(Services(), std::vector<std::string>{"B._scanner._tcp.local"});
}

TEST_F(DnsRecordMgrTest, SecondScannersPtrDoesNotReplaceTheFirst)
{
    // Both PTRs carry the same name and differ only in the instance they point at; both are kept,
    // and services list in the order they were stored.
    Scanner("A._scanner._tcp.local", "a.local", 4500);
    Scanner("B._scanner._tcp.local", "b.local", 4500);
    EXPECT_EQ(Services(), (std::vector<std::string>{"A._scanner._tcp.local", "B._scanner._tcp.local"}));
}

TEST_F(DnsRecordMgrTest, PartnersMustShareTheAdapter)
{
    // Only the PTR sits on adapter 4; SRV, TXT and A stay on the default 3, and no service is
    // formed.
    Ptr("A._scanner._tcp.local", 4500, 4);
    Srv("A._scanner._tcp.local", "a.local", 4500);
    Txt("A._scanner._tcp.local", 4500, {"vid=1"});
    Address(OS_DNS_TYPE_A, "a.local", 4500);
    EXPECT_TRUE(Services().empty());
}

TEST_F(DnsRecordMgrTest, LongHostNamesCompareWhole)
{
    // The host name is 76 characters, so an A record named by its first 64 characters alone
    // differs from it only past that point.
    const std::string szHost = std::string(70, 'h') + ".local";
    Ptr("A._scanner._tcp.local", 4500);
    Srv("A._scanner._tcp.local", szHost, 4500);
    Txt("A._scanner._tcp.local", 4500, {"vid=1"});
    Address(OS_DNS_TYPE_A, szHost.substr(0, 64), 4500);
    EXPECT_TRUE(Services().empty());
    Address(OS_DNS_TYPE_A, szHost, 4500);
    EXPECT_EQ(Services(), std::vector<std::string>{"A._scanner._tcp.local"});
}

TEST_F(DnsRecordMgrTest, TxtOverflowKeepsTheStringsBefore)
{
    // A zeroed find, so lVid 0 below means the vid string was never parsed.
    OsUsbFind osusbfind{};
    auto posdnstxtdata = std::make_unique<OsDnsTxtData>();
    memset(posdnstxtdata.get(), 0, sizeof(OsDnsTxtData));
    const std::string sz250(250, 'x');
    // Four 250-character strings come before "mfg=Maker" and a fifth comes between it and "vid=1",
    // so the output runs out of room before the last string.
    for (const std::string &sz : {sz250, sz250, sz250, sz250, std::string("mfg=Maker"), sz250, std::string("vid=1")}) {
        strcpy(posdnstxtdata->aszString[posdnstxtdata->u32Count++], sz.c_str());
    }
    OsDnsRecordParseTxt(&osusbfind, posdnstxtdata.get());
    EXPECT_STREQ(osusbfind.szMfg, "Maker");
    EXPECT_EQ(osusbfind.lVid, 0);
    // The overflow is logged, while strings parsed before it keep their values.
    EXPECT_NE(LogLine("Data overflow!!!"), "");
}
