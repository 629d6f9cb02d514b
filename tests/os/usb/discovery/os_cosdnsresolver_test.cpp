/*
 * Tests the resolver chain for a name: a dotted-quad literal is returned as it stands, then
 * net.list under the configured common directory is searched by instance name when the monitor
 * mask allows, and then the system resolver is asked. The system resolver is replaced through
 * OsPlatDnsSetSeam by DnsResolverTestQuery, which records each name it is asked. Tests compare the
 * length of that record before and after a call to see whether the DNS step ran. Each case also
 * checks the status, the text written and that the rest of the buffer is zeroed. Further tests
 * cover undersized buffers, null arguments, a resolver without DNS, the one-shot OsDnsResolve, the
 * real system resolver, a stalled query on another thread and mask clearing.
 */
#include "usb/discovery/os_cosdnsresolver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <netdb.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include "dnsquery.h"
#include "os_coscfg.h"
#include "os_coslog.h"
#include "os_cosservices.h"
#include "os_testenv.h"
#include "usb/devicelist/os_cosusbfind.h"
#include "usb/monitor/os_cosmonitormask.h"

namespace {

// The injected system resolver: answers the names it knows, fails the
// rest, and holds "stall.example" until released, then times out.
std::mutex s_mutexDnsResolverTest;
// Signals both that the stall has begun and that the test has released it.
std::condition_variable s_condvarDnsResolverTest;
// Every name the fake resolver was asked, in order; guarded by s_mutexDnsResolverTest.
std::vector<std::string> s_aszDnsResolverTestQueries;
// Set by the fake once "stall.example" is being held, so the test knows the other thread is inside
// the DNS step.
bool s_blDnsResolverTestStalled = false;
bool s_blDnsResolverTestReleased = false;

// Answers in getaddrinfo's style: 0 with the dotted text written, or an EAI_ code with the buffer
// untouched.
int DnsResolverTestQuery(const char *a_szName, char *a_szAddress, size_t a_sizetAddress)
{
    std::unique_lock<std::mutex> lock(s_mutexDnsResolverTest);
    s_aszDnsResolverTestQueries.emplace_back(a_szName);
    if (strcmp(a_szName, "stall.example") == 0) {
        s_blDnsResolverTestStalled = true;
        s_condvarDnsResolverTest.notify_all();
        // The wait releases the mutex, so Queries and other lookups can proceed; after release, or
        // after 20 seconds, the stall still ends in EAI_AGAIN.
        s_condvarDnsResolverTest.wait_for(lock, std::chrono::seconds(20), [] { return s_blDnsResolverTestReleased; });
        return EAI_AGAIN;
    }
    const char *pszAnswer = strcmp(a_szName, "Scanner-1.example") == 0   ? "203.0.113.7"
                            : strcmp(a_szName, "Blank.local") == 0       ? "203.0.113.8"
                            : strcmp(a_szName, "files.example.com") == 0 ? "203.0.113.9"
                            : strcmp(a_szName, "Odd.local") == 0         ? "203.0.113.10"
                                                                         : nullptr;
    if (pszAnswer == nullptr) {
        return EAI_NONAME;
    }
    if (strlen(pszAnswer) >= a_sizetAddress) {
        return EAI_OVERFLOW;
    }
    strcpy(a_szAddress, pszAnswer);
    return 0;
}

constexpr char kDnsResolverTestNetList[] =
    "<devicelist>\r\n"
    "\t<device>\r\n\t\t<usb></usb>\r\n\t\t<mdnsname><![CDATA[Usb-1._scanner._tcp.local]]></mdnsname>\r\n"
    "\t\t<ipv4><![CDATA[10.0.0.1]]></ipv4>\r\n\t</device>\r\n"
    "\t<device>\r\n\t\t<ether></ether>\r\n\t\t<mdnsname><![CDATA[Scanner-1._scanner._tcp.local]]></mdnsname>\r\n"
    "\t\t<ipv4><![CDATA[10.0.0.5]]></ipv4>\r\n\t</device>\r\n"
    "\t<device>\r\n\t\t<wifi></wifi>\r\n\t\t<mdnsname><![CDATA[Blank._scanner._tcp.local]]></mdnsname>\r\n"
    "\t\t<ipv4><![CDATA[]]></ipv4>\r\n\t</device>\r\n"
    "\t<device>\r\n\t\t<wifi></wifi>\r\n\t\t<mdnsname><![CDATA[files.example.com._scanner._tcp]]></mdnsname>\r\n"
    "\t\t<ipv4><![CDATA[10.0.0.66]]></ipv4>\r\n\t</device>\r\n"
    "\t<device>\r\n\t\t<ether></ether>\r\n\t\t<mdnsname><![CDATA[Odd._scanner._tcp.local]]></mdnsname>\r\n"
    "\t\t<ipv4><![CDATA[010.0.0.9]]></ipv4>\r\n\t</device>\r\n"
    "\t<device>\r\n\t\t<ether></ether>\r\n\t\t<mdnsname><![CDATA[A&amp;B&lt;]]&gt;._scanner._tcp.local]]></mdnsname>\r\n"
    "\t\t<ipv4><![CDATA[10.0.0.7]]></ipv4>\r\n\t</device>\r\n"
    "</devicelist>";

class DnsResolverTest : public OsTestStartedEnv {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(OsTestStartedEnv::SetUp());
        // WriteNetList builds the list under this directory, and the resolver finds it through the
        // configuration item set next.
        m_szCommon = PathOf("common");
        g_poscfg->Set(OS_CFGSECTION_MAIN, OS_CFGTAG_ROOTCOMMONDIRECTORY, m_szCommon.c_str());
        s_aszDnsResolverTestQueries.clear();
        s_blDnsResolverTestStalled = false;
        s_blDnsResolverTestReleased = false;
        // The second argument is the binding switch; with false, as in
        // UnboundResolverFailsOnlyTheDnsStep, the DNS step reports itself unsupported.
        OsPlatDnsSetSeam(DnsResolverTestQuery, true);
        // The resolver's static teardown runs in both SetUp and TearDown, around each test.
        COsDnsResolver::TerminateStatic();
    }
    void TearDown() override
    {
        OsPlatDnsSetSeam(nullptr, true);
        COsDnsResolver::TerminateStatic();
        // Clears the mask so a later test reads net.list only if it sets the network bit itself.
        OsMonitorMaskSet(0);
        OsTestStartedEnv::TearDown();
    }

    void WriteNetList(const std::string &a_szText)
    {
        std::string szFolder = m_szCommon;
        // The empty first level creates the common directory itself; mkdir's result is ignored, so
        // levels that already exist are fine.
        for (const char *pszLevel : {"", "/zqscannerservice", "/lists"}) {
            szFolder += pszLevel;
            mkdir(szFolder.c_str(), 0700);
        }
        OsTestWriteFile(szFolder + "/net.list", a_szText);
    }

    static std::vector<std::string> Queries()
    {
        std::lock_guard<std::mutex> lock(s_mutexDnsResolverTest);
        return s_aszDnsResolverTestQueries;
    }

    std::string m_szCommon;
};

TEST_F(DnsResolverTest, ResolvesThroughAddressNetListAndDnsInThatOrder)
{
    WriteNetList(kDnsResolverTestNetList);
    // The USB bit is set too, yet the USB entry is still not used.
    OsMonitorMaskSet(OS_USBWIRE_USB | OS_USBWIRE_ETHER);
    struct {
        const char *szName;
        EOSSTS eossts;
        const char *szAddress;
        bool blAskedDns;
    } aCases[] = {
        {"192.168.1.20", OS_STS_SUCCESS, "192.168.1.20", false},
        {"Scanner-1.local", OS_STS_SUCCESS, "10.0.0.5", false},
        {"scanner-1.LOCAL", OS_STS_SUCCESS, "10.0.0.5", false},
        {"Scanner-1", OS_STS_SUCCESS, "10.0.0.5", false},
        {"A&B<]]>.local", OS_STS_SUCCESS, "10.0.0.7", false},
        // Not the canonical form; inet_aton's forms never reach the resolver.
        {"192.168.001.020", OS_STS_FAIL, "", false},
        {"Scanner-1.example", OS_STS_SUCCESS, "203.0.113.7", true},
        // A USB entry is never used.
        {"Usb-1.local", OS_STS_FAIL, "", true},
        // A match without an address goes on to DNS.
        {"Blank.local", OS_STS_SUCCESS, "203.0.113.8", true},
        // The LAN may not answer for a server's name, nor hand out an odd address.
        {"files.example.com", OS_STS_SUCCESS, "203.0.113.9", true},
        {"Odd.local", OS_STS_SUCCESS, "203.0.113.10", true},
        {"nowhere.example", OS_STS_FAIL, "", true},
    };
    COsDnsResolver osdnsresolver;
    for (const auto &c : aCases) {
        SCOPED_TRACE(c.szName);
        size_t sizetAsked = Queries().size();
        char szAddress[32];
        // Filling with 'x' lets the check below show that every byte after the answer, or the
        // whole buffer on failure, was zeroed.
        memset(szAddress, 'x', sizeof(szAddress));
        EXPECT_EQ(c.eossts, osdnsresolver.QueryA(c.szName, szAddress, sizeof(szAddress)));
        EXPECT_STREQ(c.szAddress, szAddress);
        EXPECT_TRUE(std::all_of(szAddress + strlen(szAddress), szAddress + sizeof(szAddress),
                                [](char ch) { return ch == '\0'; }));
        // The DNS step ran exactly when the fake's query record grew during this call.
        EXPECT_EQ(c.blAskedDns, Queries().size() > sizetAsked);
    }
    // A failed query is logged with the name and the resolver's EAI code.
    EXPECT_NE(std::string::npos, OsTestLogText().find("DnsQuery_UTF8 failed...<nowhere.example> " + std::to_string(EAI_NONAME)));
}

TEST_F(DnsResolverTest, NetListIsReadOnlyWithTheNetworkBitOfTheMonitorMask)
{
    WriteNetList(kDnsResolverTestNetList);
    // With no mask, or with USB and wifi but no ether, Scanner-1 is not found in the list, and the
    // fake does not know "Scanner-1.local", so the lookup fails.
    for (uint32_t u32Mask : {0u, static_cast<uint32_t>(OS_USBWIRE_USB | OS_USBWIRE_WIFI)}) {
        OsMonitorMaskSet(u32Mask);
        char szAddress[32] = {};
        EXPECT_EQ(OS_STS_FAIL, OsDnsResolve("Scanner-1.local", szAddress, sizeof(szAddress)));
        EXPECT_STREQ("", szAddress);
    }
    // Both lookups reached the DNS step.
    EXPECT_EQ(2u, Queries().size());
    // A missing list is no error: DNS follows.
    OsMonitorMaskSet(OS_USBWIRE_ETHER);
    WriteNetList("");
    char szAddress[32] = {};
    EXPECT_EQ(OS_STS_FAIL, OsDnsResolve("Scanner-1.local", szAddress, sizeof(szAddress)));
    // The empty list gives no match and no error, and the lookup reaches DNS as the third query.
    EXPECT_EQ(3u, Queries().size());
}

// Blocks and names past their bounds are passed over, and the search goes on.
TEST_F(DnsResolverTest, NetListEntriesPastTheirBoundsArePassedOver)
{
    std::string szLong(300, 'n');
    // The first block holds a 4100-character comment and the second a 300-character name; only the
    // third block is usable, so "Big" resolves to 10.0.0.3.
    WriteNetList("<devicelist><device><ether></ether><comment>" + std::string(4100, 'c') +
                 "</comment><mdnsname>Big.local</mdnsname><ipv4>10.0.0.1</ipv4></device>"
                 "<device><ether></ether><mdnsname>" + szLong + "</mdnsname><ipv4>10.0.0.2</ipv4></device>"
                 "<device><ether></ether><mdnsname>Big.local</mdnsname><ipv4>10.0.0.3</ipv4></device></devicelist>");
    OsMonitorMaskSet(OS_USBWIRE_ETHER);
    char szAddress[32] = {};
    EXPECT_EQ(OS_STS_SUCCESS, OsDnsResolve("Big", szAddress, sizeof(szAddress)));
    EXPECT_STREQ("10.0.0.3", szAddress);
    // The 300-character name gets no answer from the list, and the fake has none either, so the
    // call fails with an empty buffer.
    EXPECT_EQ(OS_STS_FAIL, OsDnsResolve(szLong.c_str(), szAddress, sizeof(szAddress)));
    EXPECT_STREQ("", szAddress);
}

TEST_F(DnsResolverTest, BuffersThatCannotHoldTheAddressFailEmpty)
{
    WriteNetList(kDnsResolverTestNetList);
    OsMonitorMaskSet(OS_USBWIRE_ETHER);
    struct {
        const char *szName;
        size_t sizetAddress;
    } aCases[] = {
        {"192.168.1.20", 12},
        {"Scanner-1.local", 8},
        {"Scanner-1.example", 11},
    };
    COsDnsResolver osdnsresolver;
    for (const auto &c : aCases) {
        SCOPED_TRACE(c.szName);
        char szAddress[16];
        memset(szAddress, 'x', sizeof(szAddress));
        EXPECT_EQ(OS_STS_FAIL, osdnsresolver.QueryA(c.szName, szAddress, c.sizetAddress));
        // Exactly the given length is zeroed; bytes past it are not checked.
        EXPECT_EQ(std::string(c.sizetAddress, '\0'), std::string(szAddress, c.sizetAddress));
        // OsUsbDnsResolve reports failure as nonzero and also leaves an empty string.
        EXPECT_NE(0, OsUsbDnsResolve(c.szName, szAddress, c.sizetAddress));
        EXPECT_EQ('\0', szAddress[0]);
    }
    char szAddress[16] = {};
    // A zero size, a null name and a null buffer all fail, and the null cases are logged.
    EXPECT_EQ(OS_STS_FAIL, osdnsresolver.QueryA("192.168.1.20", szAddress, 0));
    EXPECT_EQ(OS_STS_FAIL, osdnsresolver.QueryA(nullptr, szAddress, sizeof(szAddress)));
    EXPECT_EQ(OS_STS_FAIL, osdnsresolver.QueryA("192.168.1.20", nullptr, sizeof(szAddress)));
    EXPECT_NE(std::string::npos, OsTestLogText().find("null argument..."));
}

TEST_F(DnsResolverTest, UnboundResolverFailsOnlyTheDnsStep)
{
    // Unbound: the literal step still answers, but the DNS step fails without calling the fake.
    OsPlatDnsSetSeam(DnsResolverTestQuery, false);
    COsDnsResolver osdnsresolver;
    char szAddress[32] = {};
    EXPECT_EQ(OS_STS_SUCCESS, osdnsresolver.QueryA("10.1.2.3", szAddress, sizeof(szAddress)));
    EXPECT_STREQ("10.1.2.3", szAddress);
    EXPECT_EQ(OS_STS_FAIL, osdnsresolver.QueryA("Scanner-1.example", szAddress, sizeof(szAddress)));
    EXPECT_STREQ("", szAddress);
    EXPECT_TRUE(Queries().empty());
    std::string szLog = OsTestLogText();
    EXPECT_NE(std::string::npos, szLog.find("usbpnp>>> DnsQuery_UTF8 or DnsFree not supported..."));
    EXPECT_NE(std::string::npos, szLog.find("DnsQuery_UTF8 not supported...<Scanner-1.example>"));
    // A later construction binds again.
    OsPlatDnsSetSeam(DnsResolverTestQuery, true);
    // OsDnsResolve builds a fresh resolver, which binds to the fake again.
    EXPECT_EQ(OS_STS_SUCCESS, OsDnsResolve("Scanner-1.example", szAddress, sizeof(szAddress)));
    EXPECT_STREQ("203.0.113.7", szAddress);
}

TEST_F(DnsResolverTest, OneShotTracesItsResolver)
{
    char szAddress[32] = {};
    EXPECT_EQ(OS_STS_SUCCESS, OsDnsResolve("Scanner-1.example", szAddress, sizeof(szAddress)));
    std::string szLog = OsTestLogText();
    // The object trace shows a single COsDnsResolver created and then deleted for the one call.
    EXPECT_NE(std::string::npos, szLog.find("size:      1  new COsDnsResolver"));
    EXPECT_NE(std::string::npos, szLog.find("delete-object"));
}

TEST_F(DnsResolverTest, HostsFileNamesResolveThroughTheSystemResolver)
{
    // No seam: the real system resolver answers "localhost" from the hosts file.
    OsPlatDnsSetSeam(nullptr, true);
    char szAddress[32] = {};
    EXPECT_EQ(0, OsUsbDnsResolve("localhost", szAddress, sizeof(szAddress)));
    EXPECT_STREQ("127.0.0.1", szAddress);
    // The answer does not fit: inet_ntop fails, and so does the query.
    EXPECT_NE(0, OsUsbDnsResolve("localhost", szAddress, 9));
    EXPECT_STREQ("", szAddress);
}

// A query that stalls holds no lock: the address and net.list steps of
// other threads go on, and the stall ends as a logged failure.
TEST_F(DnsResolverTest, StalledQueryBlocksNoOtherResolutionAndTimesOut)
{
    WriteNetList(kDnsResolverTestNetList);
    OsMonitorMaskSet(OS_USBWIRE_ETHER);
    EOSSTS eosstsStalled = OS_STS_SUCCESS;
    char szStalled[32] = "x";
    // The other thread enters the DNS step and is held there by the fake.
    std::thread thread([&] { eosstsStalled = OsDnsResolve("stall.example", szStalled, sizeof(szStalled)); });
    {
        std::unique_lock<std::mutex> lock(s_mutexDnsResolverTest);
        // Waiting for the stall flag ensures the lookup below runs while the other thread is
        // inside the DNS step.
        ASSERT_TRUE(s_condvarDnsResolverTest.wait_for(lock, std::chrono::seconds(20),
                                                      [] { return s_blDnsResolverTestStalled; }));
    }
    char szAddress[32] = {};
    // Resolved from net.list while the other query is held, so no lock is kept across the DNS
    // step.
    EXPECT_EQ(OS_STS_SUCCESS, OsDnsResolve("Scanner-1", szAddress, sizeof(szAddress)));
    EXPECT_STREQ("10.0.0.5", szAddress);
    {
        std::lock_guard<std::mutex> lock(s_mutexDnsResolverTest);
        // The flag is set under the fake's mutex so the held wait cannot miss it between its check
        // and its sleep.
        s_blDnsResolverTestReleased = true;
    }
    s_condvarDnsResolverTest.notify_all();
    thread.join();
    // The held query fails with an empty buffer, and the failure is logged with EAI_AGAIN.
    EXPECT_EQ(OS_STS_FAIL, eosstsStalled);
    EXPECT_STREQ("", szStalled);
    EXPECT_NE(std::string::npos, OsTestLogText().find("DnsQuery_UTF8 failed...<stall.example> " + std::to_string(EAI_AGAIN)));
}

TEST_F(DnsResolverTest, TerminateStaticClearsTheMonitorMask)
{
    OsMonitorMaskSet(OS_USBWIRE_ETHER);
    // OsUsbTerminateStatic leaves the monitor mask at zero.
    OsUsbTerminateStatic();
    EXPECT_EQ(0u, OsMonitorMaskGet());
}

} // namespace
