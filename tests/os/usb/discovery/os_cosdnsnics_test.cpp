/*
 * Tests COsDnsNics, which keeps one socket record per network adapter, reads mDNS questions into a
 * queue, sends queries out, tracks a cancel state for its watcher loop and writes nic.list. The
 * fixture sets the send retry count, the retry delay and the new-adapter delay. It also replaces
 * both the seconds source and the DNS wait with a test clock, so waits add seconds instead of
 * sleeping and can run a hook. Tests that open sockets or change links run inside
 * ExpectInNamespace. There each check sets its own bit in the returned code, so a nonzero result
 * shows which checks failed.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <net/if.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "event.h"
#include "netif.h"
#include "os_capabilities.h"
#include "os_coscfg.h"
#include "os_coslnk.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_costime.h"
#include "os_testdiscovery.h"
#include "os_testenv.h"
#include "usb/devicelist/os_cosdevicelist.h"
#include "usb/discovery/os_cosdnsnics.h"
#include "usb/discovery/os_cosdnswait.h"
#include "usb/monitor/os_cosmonitormask.h"
#include "wlan.h"

namespace {

// The clock DnsNicsTestNow returns, the number of waits taken, and a hook each wait runs. SetUp
// resets all three for each test.
std::atomic<int64_t> s_s64DnsNicsTestNow{1000000};
std::atomic<int> s_lDnsNicsTestWaits{0};
std::function<void()> s_fnDnsNicsTestInWait;

int64_t DnsNicsTestNow()
{
    return s_s64DnsNicsTestNow.load();
}

// Moves the test clock instead of sleeping.
bool DnsNicsTestWait(int32_t a_lMilliseconds, OsPlatEvent *)
{
    // Waits are counted so tests can check how many retries happened and that Read passed through
    // a wait.
    ++s_lDnsNicsTestWaits;
    // Milliseconds are rounded up to whole seconds, so the 100 ms retry delay adds 1, 5000 ms adds
    // 5 and 0 adds nothing.
    s_s64DnsNicsTestNow += (a_lMilliseconds + 999) / 1000;
    // The hook runs while the caller is inside its wait, which lets a test act at that moment from
    // another thread.
    if (s_fnDnsNicsTestInWait) {
        s_fnDnsNicsTestInWait();
    }
    // It returns true whatever the event; the time passed is the only effect.
    return true;
}

class DnsNicsTest : public OsTestDiscoveryEnv {
protected:
    DnsNicsTest() : OsTestDiscoveryEnv(false, true) {}

    void SetUp() override
    {
        OsTestDiscoveryEnv::SetUp();
        // Three retries 100 ms apart are what FailingSendsRetryOutsideTheListLock counts on,
        // through its three waits.
        SetCfg(OS_CFGTAG_FORCENETSENDTORETRIES, "3");
        SetCfg(OS_CFGTAG_FORCENETSENDTORETRYDELAY, "100");
        SetCfg(OS_CFGTAG_FORCENETNEWADAPTERDELAY, "5000");
        s_s64DnsNicsTestNow = 1000000;
        s_lDnsNicsTestWaits = 0;
        s_fnDnsNicsTestInWait = nullptr;
        OsTimeSetSecondsSource(DnsNicsTestNow);
        OsDnsSetWait(DnsNicsTestWait);
    }

    void TearDown() override
    {
        // The hook is cleared before the base teardown, so a capture from a finished test is not
        // called again.
        s_fnDnsNicsTestInWait = nullptr;
        OsTestDiscoveryEnv::TearDown();
    }
};

// The loopback record renamed "lo", the name Dump prints and the sendto failure log shows.
OsDnsNic DnsNicsTestLoopback(uint32_t a_u32Index)
{
    OsDnsNic osdnsnic = OsTestLoopbackNic(a_u32Index, OS_USBWIRE_ETHER);
    strcpy(osdnsnic.szFriendlyName, "lo");
    return osdnsnic;
}

// A question for one name with the given class, sent to the group on
// loopback.
bool DnsNicsTestAsk(uint16_t a_u16Class)
{
    // A 12-byte DNS header whose only nonzero field is the question count of 1, in bytes 4 and 5.
    const uint8_t au8Header[12] = {0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0};
    std::vector<uint8_t> au8(au8Header, au8Header + sizeof(au8Header));
    // Each label goes in with its length byte first, the way DNS names are written on the wire.
    for (const char *psz : {"_scanner", "_tcp", "local"}) {
        au8.push_back(static_cast<uint8_t>(strlen(psz)));
        au8.insert(au8.end(), psz, psz + strlen(psz));
    }
    // The root label 0, type 12 (PTR) and then the class, big-endian. The message comes to 12 + 9
    // + 5 + 6 + 5 = 37 bytes, the length the loopback test expects on the queued message.
    const uint8_t au8Tail[5] = {0, 0, 12, static_cast<uint8_t>(a_u16Class >> 8), static_cast<uint8_t>(a_u16Class)};
    au8.insert(au8.end(), au8Tail, au8Tail + sizeof(au8Tail));
    int lFd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    in_addr addr{};
    inet_pton(AF_INET, "127.0.0.1", &addr);
    setsockopt(lFd, IPPROTO_IP, IP_MULTICAST_IF, &addr, sizeof(addr));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(5353);
    inet_pton(AF_INET, "224.0.0.251", &to.sin_addr);
    bool blSent = sendto(lFd, au8.data(), au8.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof(to)) ==
                  static_cast<ssize_t>(au8.size());
    close(lFd);
    return blSent;
}

// The cast field of the first socket record, or 0 when there is none. Unlock is called in both
// cases.
uint32_t DnsNicsTestCast(COsDnsNics *a_posdnsnics)
{
    uint32_t u32Cast = 0;
    OsSocketInfo *p = a_posdnsnics->SocketInfoGetFirst("test", __FILE__, __LINE__);
    if (p != nullptr) {
        u32Cast = p->u32Cast;
    }
    a_posdnsnics->SocketInfoUnlock();
    return u32Cast;
}

// Frees each queued message's buffer so the next Read's checks do not see the previous question.
// The queue entries themselves stay in the list.
void DnsNicsTestFreeQueue(COsLnk *a_poslnk)
{
    for (auto *p = static_cast<OsDnsMessage *>(a_poslnk->GetFirst("test", __FILE__, __LINE__, 1)); p != nullptr;
         p = static_cast<OsDnsMessage *>(a_poslnk->GetNext(p))) {
        if (p->pu8Message != nullptr) {
            OsMemFree(p->pu8Message, __FILE__, __LINE__, OS_LOGFLAG_NORMAL);
        }
    }
    a_poslnk->Unlock();
}

} // namespace

// Notification threads race the stop: nothing replaces the exit, also not
// a Read that times out.
TEST_F(DnsNicsTest, ExitStateIsSticky)
{
    COsDnsNics osdnsnics(nullptr);
    EXPECT_EQ(osdnsnics.GetCancel(nullptr), 0);
    osdnsnics.SetCancel(OSDNS_CANCEL_SCANSSID);
    EXPECT_EQ(osdnsnics.GetCancel(nullptr), OSDNS_CANCEL_SCANSSID);
    osdnsnics.SetCancel(OSDNS_CANCEL_EXIT);
    // After EXIT, each later value, including 0, leaves the state at EXIT.
    for (int32_t lState : {OSDNS_CANCEL_UPDATE, OSDNS_CANCEL_SCANSSID, 0}) {
        osdnsnics.SetCancel(lState);
        EXPECT_EQ(osdnsnics.GetCancel(nullptr), OSDNS_CANCEL_EXIT);
    }
    COsLnk oslnk(sizeof(OsDnsMessage), 8);
    // ResetCancel does not clear EXIT either: Read still fails, the state stays EXIT, and
    // UpdateList refuses and logs.
    osdnsnics.ResetCancel(nullptr);
    EXPECT_FALSE(osdnsnics.Read(&oslnk, 0));
    EXPECT_EQ(osdnsnics.GetCancel(nullptr), OSDNS_CANCEL_EXIT);
    EXPECT_FALSE(osdnsnics.UpdateList(nullptr, nullptr, nullptr));
    EXPECT_TRUE(OsTestLogContains("COsDnsNics::UpdateList: exit detected..."));
}

TEST_F(DnsNicsTest, ReadTimeOutAsksForAnUpdate)
{
    COsDnsNics osdnsnics(nullptr);
    COsLnk oslnk(sizeof(OsDnsMessage), 8);
    // With no sockets and a zero timeout, Read returns false, nothing is queued, and the state
    // becomes UPDATE.
    EXPECT_FALSE(osdnsnics.Read(&oslnk, 0));
    EXPECT_EQ(osdnsnics.GetCancel(nullptr), OSDNS_CANCEL_UPDATE);
    EXPECT_NE(oslnk.IsEmpty(), 0);
}

TEST_F(DnsNicsTest, ScanRequestSetsItsStateAndTime)
{
    COsDnsNics osdnsnics(nullptr);
    // Any non-null request sets SCANSSID and stamps it with the clock, which SetUp put at 1000000.
    EXPECT_TRUE(osdnsnics.NicsScanSsid("UpdateList", "", nullptr));
    uint64_t u64Scan = 0;
    EXPECT_EQ(osdnsnics.GetCancel(&u64Scan), OSDNS_CANCEL_SCANSSID);
    EXPECT_EQ(u64Scan, 1000000U);
    EXPECT_FALSE(osdnsnics.NicsScanSsid(nullptr, nullptr, nullptr)) << "no arguments is an empty request";
}

// Only a plain name in the filters folder is deleted, never what a link
// or a path elsewhere names.
TEST_F(DnsNicsTest, ScanRequestDeletesOnlyItsOwnRequestFile)
{
    std::string szFilters = PathOf("common/zqscannerservice/filters");
    COsDnsNics osdnsnics(nullptr);
    // A first request runs before the files below are written, so the cases do not depend on what
    // that first call does.
    osdnsnics.NicsScanSsid("warmup", "", nullptr);
    OsTestWriteFile(szFilters + "/req.xml", "x");
    OsTestWriteFile(PathOf("outside.xml"), "x");
    ASSERT_EQ(symlink(PathOf("outside.xml").c_str(), (szFilters + "/link.xml").c_str()), 0);
    struct Case {
        std::string szRequest;
        std::string szGone;
        std::string szKept;
    };
    // Cases: a path inside the filters folder is deleted; an absolute path outside, and one that
    // climbs out with "..", delete nothing. A plain name deletes the link itself but not its
    // target. ".." deletes nothing and the folder stays.
    const Case acase[] = {
        {szFilters + "/req.xml", szFilters + "/req.xml", PathOf("outside.xml")},
        {PathOf("outside.xml"), "", PathOf("outside.xml")},
        {szFilters + "/../../../outside.xml", "", PathOf("outside.xml")},
        {"link.xml", szFilters + "/link.xml", PathOf("outside.xml")},
        {"..", "", szFilters},
    };
    for (const Case &c : acase) {
        SCOPED_TRACE(c.szRequest);
        // Each of these requests returns false, whether a file went or not.
        EXPECT_FALSE(osdnsnics.NicsScanSsid(c.szRequest.c_str(), "", nullptr));
        if (!c.szGone.empty()) {
            struct stat st;
            // lstat is used so that a link counts as gone only when the link itself is removed,
            // not just its target.
            EXPECT_NE(lstat(c.szGone.c_str(), &st), 0);
        }
        EXPECT_TRUE(OsTestExists(c.szKept));
    }
}

// The build's own back end: without libnm it is not installed; with it,
// NetworkManager cannot be reached here (the test environment has no
// system bus), so opening fails.
TEST_F(DnsNicsTest, WifiOperationsAnswerAsWithoutWlan)
{
    COsDnsNics osdnsnics(nullptr);
    // An empty XML body is refused before WLAN is looked at; a non-empty one then stops on the
    // missing WLAN.
    EXPECT_FALSE(osdnsnics.NicsSet("/x/req.xml", ""));
    EXPECT_TRUE(OsTestLogContains("usbpnp>>> COsDnsNics::NicsSet: exit null or empty argument..."));
    EXPECT_FALSE(osdnsnics.NicsSet("/x/req.xml", "<save>true</save>"));
    EXPECT_TRUE(OsTestLogContains("usbpnp>>> COsDnsNics::NicsSet: exit WLAN not installed..."));
    // NicsRevert refuses a null first argument but returns true for "a" and "b".
    EXPECT_FALSE(osdnsnics.NicsRevert(nullptr, "b"));
    EXPECT_TRUE(osdnsnics.NicsRevert("a", "b"));
    EXPECT_FALSE(osdnsnics.NicsScanSsid("", "", nullptr));
#if ZVS_HAVE_LIBNM
    EXPECT_TRUE(OsTestLogContains("usbpnp>>> WlanOpenHandle failed (we probably don't have a suitable NIC)...1062"));
    EXPECT_FALSE(OsTestLogContains("usbpbp>>> WLANAPI.DLL not installed..."));
#else
    EXPECT_TRUE(OsTestLogContains("usbpbp>>> WLANAPI.DLL not installed..."));
#endif
}

TEST_F(DnsNicsTest, NicListIsRefusedWhenItDoesNotFitWhole)
{
    COsDnsNics osdnsnics(nullptr);
    ASSERT_TRUE(osdnsnics.UpdateList(nullptr, nullptr, nullptr));
    // The first NicsGet gets a 128 KiB stack buffer so the whole list fits and its exact length
    // can be measured.
    char szWhole[128 * 1024];
    ASSERT_TRUE(osdnsnics.NicsGet(szWhole, sizeof(szWhole)));
    std::string szText = szWhole;
    // The text begins with the tab and opening tag and ends with the 12 characters
    // "\n\t</niclist>". The same text is what nic.list holds.
    ASSERT_EQ(szText.rfind("\t<niclist>\r\n", 0), 0U);
    ASSERT_EQ(szText.substr(szText.size() - 12), "\n\t</niclist>");
    EXPECT_EQ(OsTestList("nic.list"), szText);
    // A buffer of exactly the text's length has no room for the terminator, so it is refused, like
    // half the length and 20 bytes. Each refusal leaves an empty string in the buffer, not part of
    // the list.
    for (size_t sizetBuffer : {szText.size(), szText.size() / 2, static_cast<size_t>(20)}) {
        SCOPED_TRACE(sizetBuffer);
        std::vector<char> ach(sizetBuffer, 'x');
        EXPECT_FALSE(osdnsnics.NicsGet(ach.data(), ach.size()));
        EXPECT_EQ(ach[0], '\0');
    }
    // The text's length plus one for the terminator is the smallest buffer accepted.
    std::vector<char> achExact(szText.size() + 1);
    EXPECT_TRUE(osdnsnics.NicsGet(achExact.data(), achExact.size()));
    char szNull[1];
    // A zero size is refused without writing into the one-byte buffer.
    EXPECT_FALSE(osdnsnics.NicsGet(szNull, 0));
}

TEST_F(DnsNicsTest, AdaptersOutsideTheForcedIndexesGetNoSockets)
{
    // The index list holds 0, 5 and 9 with an "x" among them. Index 1 is not in it, and 9 is used
    // below.
    SetCfg(OS_CFGTAG_FORCENETADAPTERINDEX, "0,5,x,9");
    COsDnsNics osdnsnics(nullptr);
    OsDnsNic osdnsnic = DnsNicsTestLoopback(1);
    bool blAdded = true;
    // A skipped adapter is not an error: AddAdapter returns true, sets blAdded to false and
    // creates no socket record.
    EXPECT_TRUE(osdnsnics.AddAdapter(&osdnsnic, &blAdded));
    EXPECT_FALSE(blAdded);
    EXPECT_TRUE(OsTestLogContains("usbpnp>>> ForceAdapterIndex skipping...1"));
    EXPECT_EQ(osdnsnics.SocketInfoGetFirst("test", __FILE__, __LINE__), nullptr);
    osdnsnics.SocketInfoUnlock();
    // Index 9 passes the filter, so the IPv6 family is what gets refused, and the log shows its
    // family value.
    osdnsnic.u32Family = OS_DNSNIC_FAMILY_IPV6;
    osdnsnic.u32AdapterIndex = 9;
    EXPECT_FALSE(osdnsnics.AddAdapter(&osdnsnic, &blAdded));
    EXPECT_TRUE(OsTestLogContains("usbpnp>>> unrecognized family: 23"));
}

// The rate limit belongs to the object: a new monitor's first update runs.
TEST_F(DnsNicsTest, RateLimitIsPerObject)
{
    COsDnsNics osdnsnicsFirst(nullptr);
    bool blChanged = true;
    // The first update runs. Four seconds later the same object refuses and reports no change.
    EXPECT_TRUE(osdnsnicsFirst.UpdateList(&blChanged, nullptr, nullptr));
    s_s64DnsNicsTestNow += 4;
    blChanged = true;
    EXPECT_FALSE(osdnsnicsFirst.UpdateList(&blChanged, nullptr, nullptr));
    EXPECT_FALSE(blChanged);

    unlink(OsTestListPath("nic.list").c_str());
    COsDnsNics osdnsnicsSecond(nullptr);
    // A new object's first update runs even though only a few seconds have passed since the first
    // object's refused update.
    EXPECT_TRUE(osdnsnicsSecond.UpdateList(nullptr, nullptr, nullptr)) << "its first call always runs";
}

// Adapters on loopback in a namespace of the test's own: sockets joined,
// questions filed under their adapter with their cast, queries sent.
TEST_F(DnsNicsTest, LoopbackAdapterReceivesAndSends)
{
    ExpectInNamespace([] {
        COsDnsNics osdnsnics(nullptr);
        OsDnsNic osdnsnic = DnsNicsTestLoopback(1);
        bool blAdded = false;
        if (!osdnsnics.AddAdapter(&osdnsnic, &blAdded) || !blAdded) {
            return 1;
        }
        blAdded = true;
        // Adding the same adapter again returns true but reports nothing added, so the list keeps
        // one record for it.
        if (!osdnsnics.AddAdapter(&osdnsnic, &blAdded) || blAdded) {
            return 2;
        }
        // Find matches on the adapter index as well: the same record moved to index 7 is not
        // found.
        OsDnsNic osdnsnicMoved = osdnsnic;
        osdnsnicMoved.u32AdapterIndex = 7;
        if (osdnsnics.Find(&osdnsnicMoved)) {
            return 3;
        }
        COsLnk oslnk(sizeof(OsDnsMessage), 8);
        int lFailed = 0;
        // Read waits up to 5000 ms for the question sent to the group. Class 0x8001 has the
        // unicast-response bit set, and the record is marked unicast.
        lFailed |= DnsNicsTestAsk(0x8001) && osdnsnics.Read(&oslnk, 5000) ? 0 : 4;
        lFailed |= DnsNicsTestCast(&osdnsnics) == OS_SOCKETINFO_CAST_UNICAST ? 0 : 8;
        auto *p = static_cast<OsDnsMessage *>(oslnk.GetFirst("test", __FILE__, __LINE__, 1));
        // The queued message is filed under adapter 1 with the 37 bytes built by DnsNicsTestAsk.
        lFailed |= p != nullptr && p->osdnsnic.u32AdapterIndex == 1 && p->u32Length == 37 ? 0 : 16;
        oslnk.Unlock();
        DnsNicsTestFreeQueue(&oslnk);
        // The same question with plain class 1 changes the record's cast to 3.
        lFailed |= DnsNicsTestAsk(0x0001) && osdnsnics.Read(&oslnk, 5000) ? 0 : 32;
        lFailed |= DnsNicsTestCast(&osdnsnics) == 3 ? 0 : 64;
        DnsNicsTestFreeQueue(&oslnk);
        const uint8_t au8Query[12] = {};
        // Both kinds of query go out on the loopback socket.
        lFailed |= osdnsnics.Write(au8Query, sizeof(au8Query), true) == OS_STS_SUCCESS ? 0 : 128;
        lFailed |= osdnsnics.Write(au8Query, sizeof(au8Query), false) == OS_STS_SUCCESS ? 0 : 256;
        return lFailed;
    });
}

// A failing send retries without the list's lock: another thread walks
// the list during the retry waits.
TEST_F(DnsNicsTest, FailingSendsRetryOutsideTheListLock)
{
    ExpectInNamespace([] {
        COsDnsNics osdnsnics(nullptr);
        OsDnsNic osdnsnic = DnsNicsTestLoopback(1);
        bool blAdded = false;
        // With lo down, each send on the record fails, which drives the retries.
        if (!osdnsnics.AddAdapter(&osdnsnic, &blAdded) || system("ip link set lo down") != 0) {
            return 1;
        }
        std::atomic<int> lWalked{0};
        // During each retry wait, another thread walks the socket list. If the list lock were held
        // through the wait, that walk would block, the 5 s bound would pass, and the walk would
        // not be counted.
        s_fnDnsNicsTestInWait = [&] {
            auto future = std::async(std::launch::async, [&] {
                osdnsnics.SocketInfoGetFirst("other", __FILE__, __LINE__);
                osdnsnics.SocketInfoUnlock();
            });
            if (future.wait_for(std::chrono::seconds(5)) == std::future_status::ready) {
                ++lWalked;
            }
        };
        const uint8_t au8Query[12] = {};
        int lFailed = 0;
        lFailed |= osdnsnics.Write(au8Query, sizeof(au8Query), true) == OS_STS_DISCONNECTED ? 0 : 2;
        // Three retries give three waits, and each wait saw a completed walk.
        lFailed |= lWalked.load() == 3 && s_lDnsNicsTestWaits.load() == 3 ? 0 : 4;
        s_fnDnsNicsTestInWait = nullptr;
        // The unicast question went once on this record, failed or not.
        lFailed |= osdnsnics.Write(au8Query, sizeof(au8Query), true) == OS_STS_SUCCESS ? 0 : 8;
        return lFailed;
    });
}

TEST_F(DnsNicsTest, NoRetriesSendsNothing)
{
    // Set before ExpectInNamespace so the configuration is in place when the object inside reads
    // it.
    SetCfg(OS_CFGTAG_FORCENETSENDTORETRIES, "0");
    ExpectInNamespace([] {
        COsDnsNics osdnsnics(nullptr);
        OsDnsNic osdnsnic = DnsNicsTestLoopback(1);
        bool blAdded = false;
        osdnsnics.AddAdapter(&osdnsnic, &blAdded);
        const uint8_t au8Query[12] = {};
        // With zero retries the write fails as disconnected, and the log names the adapter "lo".
        int lFailed = osdnsnics.Write(au8Query, sizeof(au8Query), false) == OS_STS_DISCONNECTED ? 0 : 1;
        lFailed |= OsTestLogContains("usbpnp>>> sendto failed...<lo>") ? 0 : 2;
        return lFailed;
    });
}

// A veth pair that comes and goes while the watcher runs: each change is
// notified, gets its adapter's sockets or loses them, and rewrites nic.list,
// which an update without change leaves alone.
TEST_F(DnsNicsTest, AdaptersThatComeAndGoReachNicList)
{
    ExpectInNamespace([] {
        COsDnsNics osdnsnics(nullptr);
        if (!osdnsnics.RegisterNotify()) {
            return 1;
        }
        int lFailed = 0;
        // The first update writes nic.list. Ten seconds later, past the rate limit, a second
        // update with nothing changed returns false.
        lFailed |= osdnsnics.UpdateList(nullptr, nullptr, nullptr) ? 0 : 2;
        std::string szBefore = OsTestList("nic.list");
        // Each later update first moves the clock 10 s, beyond the interval that refused the
        // second update in RateLimitIsPerObject.
        s_s64DnsNicsTestNow += 10;
        lFailed |= osdnsnics.UpdateList(nullptr, nullptr, nullptr) ? 4 : 0;

        osdnsnics.ResetCancel(nullptr);
        // The pair is brought up with an address on zvn0, and the test goes on only once zvn0 is
        // running.
        if (system("ip link add zvn0 type veth peer name zvn1 && ip addr add 203.0.113.1/24 dev zvn0 && "
                   "ip link set zvn0 up && ip link set zvn1 up") != 0 ||
            !OsTestLinkRunning("zvn0")) {
            return 8;
        }
        COsLnk oslnk(sizeof(OsDnsMessage), 8);
        // Read wakes on the notification; its state is UPDATE either way.
        osdnsnics.Read(&oslnk, 10000);
        lFailed |= osdnsnics.GetCancel(nullptr) == OSDNS_CANCEL_UPDATE ? 0 : 16;
        // The counter shows Read waited through the test's wait at least once rather than
        // returning at once.
        lFailed |= s_lDnsNicsTestWaits.load() > 0 ? 0 : 32;
        s_s64DnsNicsTestNow += 10;
        bool blChanged = false;
        // The update after the new link reports a change, writes zvn0 into nic.list and creates a
        // socket record for zvn0's interface index.
        lFailed |= osdnsnics.UpdateList(&blChanged, nullptr, nullptr) && blChanged ? 0 : 64;
        lFailed |= OsTestList("nic.list").find("<nicfriendlyname><![CDATA[zvn0]]>") != std::string::npos ? 0 : 128;
        OsDnsNic osdnsnic;
        uint32_t u32Index = if_nametoindex("zvn0");
        lFailed |= osdnsnics.FindSocketInfo(u32Index, &osdnsnic) ? 0 : 256;

        osdnsnics.ResetCancel(nullptr);
        lFailed |= system("ip link del zvn0") == 0 ? 0 : 512;
        osdnsnics.Read(&oslnk, 10000);
        s_s64DnsNicsTestNow += 10;
        std::vector<uint32_t> au32Removed;
        // The removal callback receives each socket record dropped by the update, here collected
        // by adapter index.
        auto pfnRemoved = [](void *a_pvUser, OsSocketInfo *a_possocketinfo) {
            static_cast<std::vector<uint32_t> *>(a_pvUser)->push_back(a_possocketinfo->osdnsnic.u32AdapterIndex);
        };
        blChanged = false;
        lFailed |= osdnsnics.UpdateList(&blChanged, pfnRemoved, &au32Removed) && blChanged ? 0 : 1024;
        lFailed |= au32Removed == std::vector<uint32_t>{u32Index} ? 0 : 2048;
        // Once zvn0 is gone, nic.list is again the text written before the pair existed.
        lFailed |= OsTestList("nic.list") == szBefore ? 0 : 4096;
        // The notification is cancelled before the object goes out of scope.
        osdnsnics.CancelNotify(nullptr);
        return lFailed;
    });
}

// The console trace prints the adapters with the dump's own gaps; without
// it nothing reaches standard output.
TEST_F(DnsNicsTest, DumpPrintsAdaptersOnTheConsoleTrace)
{
    ExpectInNamespace([] {
        COsDnsNics osdnsnics(nullptr);
        OsDnsNic osdnsnic = DnsNicsTestLoopback(1);
        bool blAdded = false;
        if (!osdnsnics.AddAdapter(&osdnsnic, &blAdded) || !blAdded) {
            return 1;
        }
        int lFailed = 0;
        testing::internal::CaptureStdout();
        osdnsnics.Dump();
        // With the console trace off, Dump writes nothing to standard output.
        lFailed |= testing::internal::GetCapturedStdout().empty() ? 0 : 2;
        // The trace is switched off again right after the capture, so later tests do not print.
        OsMonitorConsoleTraceSet(true);
        testing::internal::CaptureStdout();
        osdnsnics.Dump();
        std::string szOut = testing::internal::GetCapturedStdout();
        OsMonitorConsoleTraceSet(false);
        // The exact text includes CR LF line ends, a three-digit index, and padding after the
        // family name.
        lFailed |= szOut == "\r\n*** List of NICs ***\r\n001  AF_INET   127.0.0.1\r\n" ? 0 : 4;
        return lFailed;
    });
}

// A wireless adapter's record carries the network it is connected to and
// the Wi-Fi wire.
TEST_F(DnsNicsTest, WirelessAdapterRecordCarriesTheConnectedSsid)
{
    std::string szFakeSysfs = PathOf("wireless");
    ExpectInNamespace([&] {
        // A fake sysfs tree in which lo has type 1 and DEVTYPE=wlan, so enumeration through this
        // root reports lo as wireless.
        if (mkdir(szFakeSysfs.c_str(), 0755) != 0 || mkdir((szFakeSysfs + "/lo").c_str(), 0755) != 0) {
            return 1;
        }
        OsTestWriteFile(szFakeSysfs + "/lo/type", "1\n");
        OsTestWriteFile(szFakeSysfs + "/lo/uevent", "DEVTYPE=wlan\n");
        OsPlatNetifSetSysfsRoot(szFakeSysfs.c_str());
        std::vector<OsPlatNetif> anetif;
        if (OsPlatNetifEnumerate(&anetif) != OS_STS_SUCCESS || anetif.empty()) {
            return 2;
        }
        // The GUID that enumeration gives lo is what ties the fake WLAN adapter, its connection
        // and its network list to that interface.
        OsGuid guid;
        memcpy(&guid, anetif[0].au8Guid, sizeof(guid));
        COsPlatWlanFake fake;
        fake.AddAdapter(guid);
        fake.ConnectTo(guid, "home", "home");
        // A network whose SSID is the 4 bytes of "home", flagged as the connected one.
        OsPlatWlanNetwork network{};
        network.ssid.u32Length = 4;
        memcpy(network.ssid.au8Ssid, "home", 4);
        network.u32Flags = OS_PLATWLAN_NETWORK_CONNECTED;
        fake.SetNetworks(guid, {network});
        OsPlatWlanSet(&fake);
        int lFailed = 0;
        {
            COsDnsNics osdnsnics(nullptr);
            osdnsnics.UpdateList(nullptr, nullptr, nullptr);
            OsDnsNic osdnsnic{};
            lFailed |= osdnsnics.FindSocketInfo(anetif[0].u32Index, &osdnsnic) ? 0 : 4;
            // The record carries the connected SSID's bytes written as hex, and its wire is Wi-Fi.
            lFailed |= std::string(osdnsnic.osusbssid.szHex) == "686f6d65" ? 0 : 8;
            lFailed |= osdnsnic.eosusbwire == OS_USBWIRE_WIFI ? 0 : 16;
        }
        OsPlatWlanSet(nullptr);
        return lFailed;
    });
}
