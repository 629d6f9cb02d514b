/*
 * Exercises COsSocketInfoList, a list of per-adapter socket records matched by adapter index,
 * family and address, through Add, SetCast, SetFound, ClearAllAdapterFound, Remove,
 * RemoveAllUnusedAdapters and the destructor. The list's seconds clock is replaced by a counter
 * that the tests step forward, so record ages are exact. Every walk opens with GetFirst and ends
 * with Unlock once GetNext returns null. Tests that open real sockets and join a multicast group
 * on loopback run in a forked child inside its own network namespace, and report back only through
 * the child's exit code.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "os_coslog.h"
#include "os_costime.h"
#include "os_testenv.h"
#include "usb/devicelist/os_cossocketinfolist.h"

namespace {

// Exit code the child gives when it cannot get a network namespace; the parent turns it into a
// skip, so test bodies report results with other codes (0 to 7, or 10 here).
constexpr int SOCKETINFOTEST_SKIP = 77;

// Current time in seconds for the list, reset to 1000000 by SetUp for each test; tests add to it
// to age records, and it keeps growing across the cases of one test.
int64_t s_s64SocketInfoTestNow = 1000000;

int64_t SocketInfoTestNow()
{
    return s_s64SocketInfoTestNow;
}

// Builds an IPv4 record for the given adapter index and dotted address with both socket fields at
// -1; zeroing first leaves blFound, u32Cast and u64Added at 0.
OsSocketInfo SocketInfoTestRecord(uint32_t a_u32Index, const char *a_szAddress)
{
    OsSocketInfo ossocketinfo;
    memset(&ossocketinfo, 0, sizeof(ossocketinfo));
    ossocketinfo.lSocketRecv = -1;
    ossocketinfo.lSocketSend = -1;
    ossocketinfo.osdnsnic.u32Family = OS_DNSNIC_FAMILY_IPV4;
    ossocketinfo.osdnsnic.u32AdapterIndex = a_u32Index;
    ossocketinfo.osdnsnic.sockaddrin.sin_family = AF_INET;
    inet_pton(AF_INET, a_szAddress, &ossocketinfo.osdnsnic.sockaddrin.sin_addr);
    return ossocketinfo;
}

struct SocketInfoTestSeen {
    uint32_t u32Index;
    in_addr_t addr;
};

// Collects index and address of each record in list order and closes the walk with Unlock; an
// empty list yields an empty vector.
std::vector<SocketInfoTestSeen> Walk(COsSocketInfoList *a_possocketinfolist)
{
    std::vector<SocketInfoTestSeen> aseen;
    for (OsSocketInfo *p = a_possocketinfolist->GetFirst("test", __FILE__, __LINE__); p != nullptr;
         p = a_possocketinfolist->GetNext(p)) {
        aseen.push_back({p->osdnsnic.u32AdapterIndex, p->osdnsnic.sockaddrin.sin_addr.s_addr});
    }
    a_possocketinfolist->Unlock();
    return aseen;
}

// A descriptor counts as closed only when F_GETFD fails with EBADF.
bool IsClosed(int a_lFd)
{
    return fcntl(a_lFd, F_GETFD) == -1 && errno == EBADF;
}

class SocketInfoTest : public OsTestServicesEnv {
protected:
    void SetUp() override
    {
        OsTestServicesEnv::SetUp();
        // Reset before the source is installed so a previous test's advances do not shift this
        // test's ages.
        s_s64SocketInfoTestNow = 1000000;
        OsTimeSetSecondsSource(SocketInfoTestNow);
    }

    // The child's answer; a skip where no namespace of its own can be made.
    int InNamespace(const std::function<int()> &a_fn)
    {
        // The child makes the namespace, runs a_fn and leaves with _exit, so no atexit handler or
        // static destructor runs a second time; the parent only waits.
        pid_t pid = fork();
        if (pid == 0) {
            _exit(OsTestOwnNetwork() ? a_fn() : SOCKETINFOTEST_SKIP);
        }
        int lStatus = 0;
        waitpid(pid, &lStatus, 0);
        // A child killed by a signal reports 128 plus the signal number, which never equals 0 or
        // the skip code and so fails the test.
        return WIFEXITED(lStatus) ? WEXITSTATUS(lStatus) : 128 + WTERMSIG(lStatus);
    }
};

// A receive socket on 5353 joined to the group on loopback, and a send
// socket bound to loopback.
OsSocketInfo SocketInfoTestJoined(bool a_blJoin)
{
    OsSocketInfo ossocketinfo = SocketInfoTestRecord(1, "127.0.0.1");
    ossocketinfo.lSocketRecv = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ossocketinfo.lSocketSend = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int lOn = 1;
    // SO_REUSEADDR lets several records, as in the destructor test, bind port 5353 at the same
    // time.
    setsockopt(ossocketinfo.lSocketRecv, SOL_SOCKET, SO_REUSEADDR, &lOn, sizeof(lOn));
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(5353);
    bind(ossocketinfo.lSocketRecv, reinterpret_cast<sockaddr *>(&sin), sizeof(sin));
    if (a_blJoin) {
        ip_mreq mreq{};
        inet_pton(AF_INET, "224.0.0.251", &mreq.imr_multiaddr);
        inet_pton(AF_INET, "127.0.0.1", &mreq.imr_interface);
        if (setsockopt(ossocketinfo.lSocketRecv, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof(mreq)) != 0) {
            // A failed join leaves -2 in the receive field, which callers treat like a failed
            // socket call and give up with code 10.
            ossocketinfo.lSocketRecv = -2;
        }
    }
    return ossocketinfo;
}

} // namespace

TEST_F(SocketInfoTest, FoundMarkKeepsItsGraceOfFiveSeconds)
{
    struct Case {
        int64_t s64Age;
        uint8_t blFound;
    };
    // Each record is added at the current clock, aged by s64Age seconds, then the found marks are
    // cleared: ages 0, 3 and 4 keep blFound at 1, ages 5 and 60 lose it, so the grace covers ages
    // below 5.
    const Case acase[] = {{0, 1}, {3, 1}, {4, 1}, {5, 0}, {60, 0}};
    for (const Case &c : acase) {
        SCOPED_TRACE(c.s64Age);
        COsSocketInfoList ossocketinfolist;
        OsSocketInfo ossocketinfo = SocketInfoTestRecord(2, "198.51.100.1");
        ASSERT_TRUE(ossocketinfolist.Add(&ossocketinfo));
        s_s64SocketInfoTestNow += c.s64Age;
        ossocketinfolist.ClearAllAdapterFound();
        OsSocketInfo *p = ossocketinfolist.GetFirst("test", __FILE__, __LINE__);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->blFound, c.blFound);
        // Add stamps u64Added with the clock; since the clock accumulates across cases, for age 3
        // the clock reads 1000003 and the stamp must read 1000000.
        EXPECT_EQ(p->u64Added, static_cast<uint64_t>(s_s64SocketInfoTestNow - c.s64Age));
        ossocketinfolist.Unlock();
    }
}

// An interface with two addresses has two records of one index: a key
// names one of them, never the first of its index.
TEST_F(SocketInfoTest, KeysMatchIndexFamilyAndAddress)
{
    COsSocketInfoList ossocketinfolist;
    OsSocketInfo ossocketinfoLive = SocketInfoTestRecord(3, "198.51.100.1");
    OsSocketInfo ossocketinfoSecond = SocketInfoTestRecord(3, "198.51.100.2");
    OsSocketInfo ossocketinfoOther = SocketInfoTestRecord(4, "198.51.100.2");
    ASSERT_TRUE(ossocketinfolist.Add(&ossocketinfoLive));
    ASSERT_TRUE(ossocketinfolist.Add(&ossocketinfoSecond));
    ASSERT_TRUE(ossocketinfolist.Add(&ossocketinfoOther));

    // SetCast is handed the local copy, so the list finds its record by key; after both calls only
    // the index 3, address .2 record reads 3, while the record of the same index and the one of
    // the same address stay 0.
    ossocketinfolist.SetCast(&ossocketinfoSecond, OS_SOCKETINFO_CAST_MULTICAST);
    ossocketinfolist.SetCast(&ossocketinfoSecond, OS_SOCKETINFO_CAST_UNICAST);
    std::vector<uint32_t> au32Cast;
    for (OsSocketInfo *p = ossocketinfolist.GetFirst("test", __FILE__, __LINE__); p != nullptr;
         p = ossocketinfolist.GetNext(p)) {
        au32Cast.push_back(p->u32Cast);
    }
    ossocketinfolist.Unlock();
    EXPECT_EQ(au32Cast, (std::vector<uint32_t>{0, 3, 0}));

    OsSocketInfo ossocketinfoMissing = SocketInfoTestRecord(5, "198.51.100.1");
    // Index 5 is in no record, so Remove changes nothing.
    ossocketinfolist.Remove(&ossocketinfoMissing, 0);
    EXPECT_EQ(Walk(&ossocketinfolist).size(), 3U);

    ossocketinfolist.Remove(&ossocketinfoSecond, 0);
    std::vector<SocketInfoTestSeen> aseen = Walk(&ossocketinfolist);
    ASSERT_EQ(aseen.size(), 2U);
    EXPECT_EQ(aseen[0].addr, ossocketinfoLive.osdnsnic.sockaddrin.sin_addr.s_addr);
    EXPECT_EQ(aseen[1].u32Index, 4U);
}

// The sweep after a scan that lost a secondary address keeps the live
// record of the same index.
TEST_F(SocketInfoTest, SweepRemovesOnlyUnfoundRecords)
{
    COsSocketInfoList ossocketinfolist;
    OsSocketInfo ossocketinfoLive = SocketInfoTestRecord(3, "198.51.100.1");
    OsSocketInfo ossocketinfoStale = SocketInfoTestRecord(3, "198.51.100.2");
    ASSERT_TRUE(ossocketinfolist.Add(&ossocketinfoLive));
    ASSERT_TRUE(ossocketinfolist.Add(&ossocketinfoStale));

    struct Seen {
        void *pvUser;
        std::vector<in_addr_t> aaddr;
    } seen{};
    auto pfnRemoved = [](void *a_pvUser, OsSocketInfo *a_possocketinfo) {
        static_cast<Seen *>(a_pvUser)->aaddr.push_back(a_possocketinfo->osdnsnic.sockaddrin.sin_addr.s_addr);
    };
    bool blRemoved = false;
    // Right after Add both records are within the grace and still found, so nothing goes,
    // pfnRemoved is not called and blRemoved stays false.
    EXPECT_TRUE(ossocketinfolist.RemoveAllUnusedAdapters(pfnRemoved, &seen, &blRemoved));
    EXPECT_FALSE(blRemoved) << "nothing went, the flag is left as it was";
    EXPECT_TRUE(seen.aaddr.empty());

    // Ten seconds is past the grace, so clearing drops both marks; SetFound then marks the first
    // record, the .1 address, as a scan that still sees it would.
    s_s64SocketInfoTestNow += 10;
    ossocketinfolist.ClearAllAdapterFound();
    OsSocketInfo *p = ossocketinfolist.GetFirst("test", __FILE__, __LINE__);
    ossocketinfolist.SetFound(p);
    ossocketinfolist.Unlock();
    EXPECT_TRUE(ossocketinfolist.RemoveAllUnusedAdapters(pfnRemoved, &seen, &blRemoved));
    EXPECT_TRUE(blRemoved);
    EXPECT_EQ(seen.aaddr, (std::vector<in_addr_t>{ossocketinfoStale.osdnsnic.sockaddrin.sin_addr.s_addr}));
    std::vector<SocketInfoTestSeen> aseen = Walk(&ossocketinfolist);
    ASSERT_EQ(aseen.size(), 1U);
    EXPECT_EQ(aseen[0].addr, ossocketinfoLive.osdnsnic.sockaddrin.sin_addr.s_addr);
}

TEST_F(SocketInfoTest, RemoveLeavesTheGroupAndClosesBothSockets)
{
    // Debug logging with the net trace lets the failed drop of a never-joined group reach the log
    // that LogLine searches.
    g_poslog->Configure(nullptr, OS_LOGDEBUG_NETTRACE, nullptr, nullptr);
    g_poslog->SetDebug(1);
    int lResult = InNamespace([this] {
        int lFailed = 0;
        for (bool blJoin : {true, false}) {
            COsSocketInfoList ossocketinfolist;
            OsSocketInfo ossocketinfo = SocketInfoTestJoined(blJoin);
            if (ossocketinfo.lSocketRecv < 0 || ossocketinfo.lSocketSend < 0) {
                return 10;
            }
            ossocketinfolist.Add(&ossocketinfo);
            ossocketinfolist.Remove(&ossocketinfo, 0);
            // Result bits: 1 a socket left open, 2 a record left listed, 4 the drop failure logged
            // when it should not be or missing when it should.
            lFailed |= !IsClosed(ossocketinfo.lSocketRecv) || !IsClosed(ossocketinfo.lSocketSend) ? 1 : 0;
            lFailed |= !Walk(&ossocketinfolist).empty() ? 2 : 0;
            bool blLogged = LogLine("usbpnp>>> setsockopt(IP_DROP_MEMBERSHIP) failed: 1") != "";
            // Only a group never joined fails to drop.
            lFailed |= blLogged != !blJoin ? 4 : 0;
        }
        return lFailed;
    });
    if (lResult == SOCKETINFOTEST_SKIP) {
        GTEST_SKIP() << "no network namespace of its own can be made here";
    }
    EXPECT_EQ(lResult, 0);
}

TEST_F(SocketInfoTest, DestructorClosesEveryRecordStillListed)
{
    int lResult = InNamespace([] {
        std::vector<int> alFd;
        {
            COsSocketInfoList ossocketinfolist;
            // Indices 1 to 3 give three distinct keys, so all three records stay listed, each with
            // its own joined receive socket on port 5353.
            for (int i = 0; i < 3; ++i) {
                OsSocketInfo ossocketinfo = SocketInfoTestJoined(true);
                ossocketinfo.osdnsnic.u32AdapterIndex = static_cast<uint32_t>(i + 1);
                if (ossocketinfo.lSocketRecv < 0 || ossocketinfo.lSocketSend < 0) {
                    return 10;
                }
                ossocketinfolist.Add(&ossocketinfo);
                alFd.push_back(ossocketinfo.lSocketRecv);
                alFd.push_back(ossocketinfo.lSocketSend);
            }
        }
        // Once the list has gone out of scope, all six descriptors must be closed.
        for (int lFd : alFd) {
            if (!IsClosed(lFd)) {
                return 1;
            }
        }
        return 0;
    });
    if (lResult == SOCKETINFOTEST_SKIP) {
        GTEST_SKIP() << "no network namespace of its own can be made here";
    }
    EXPECT_EQ(lResult, 0);
}
