/*
 * Tests COsSocket over TCP loopback, over TLS and over the local shared-memory types, checking
 * statuses, transferred bytes and log lines. SocketTest snapshots the process's open descriptors
 * and threads in SetUp and compares them, along with a leak count, in TearDown. Every test must
 * therefore close all it opens before it ends. Its helpers listen on a port the system picks,
 * connect to it, and make the listener the accepted end with Accept. SocketLocalTest adds forked
 * peers that meet the parent through rings and events kept in the test's folder.
 * SocketServicesTest starts the full services to check where generated names are placed.
 */
#include "os_cossocket.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "lasterror.h"
#include "os_coscfg.h"
#include "os_coslog.h"
#include "os_cosservices.h"
#include "os_cossocketimpl.h"
#include "os_cossync.h"
#include "os_costhread.h"
#include "os_testenv.h"
#include "os_testtls.h"
#include "perfcounter.h"
#include "thread.h"


namespace {

// Lists the names in a folder, leaving out names that start with '.' and the descriptor opendir
// itself opened, which shows up in /proc/self/fd only while the folder is being listed. A folder
// that cannot be opened gives an empty set.
std::set<std::string> SocketTestEntries(const std::string &a_szFolder)
{
    std::set<std::string> aszNames;
    DIR *pdir = opendir(a_szFolder.c_str());
    if (pdir == nullptr) {
        return aszNames;
    }
    int lOwn = dirfd(pdir);
    for (dirent *pdirent = readdir(pdir); pdirent != nullptr; pdirent = readdir(pdir)) {
        if (pdirent->d_name[0] != '.' && std::to_string(lOwn) != pdirent->d_name) {
            aszNames.insert(pdirent->d_name);
        }
    }
    closedir(pdir);
    return aszNames;
}

// Every test leaves no descriptor, thread or memory behind.
class SocketTest : public OsTestServicesEnv {
protected:
    void SetUp() override
    {
        OsTestServicesEnv::SetUp();
        // ThreadSanitizer starts a thread of its own with the first thread;
        // the joined thread's entry goes a moment after the join.
        pid_t tid = 0;
        // Starting and joining one thread first lets a sanitizer's own helper thread start now.
        // That thread is then in the baseline and is not taken for one a test left behind.
        std::thread([&tid] { tid = gettid(); }).join();
        std::string szTask = "/proc/self/task/" + std::to_string(tid);
        // Waits, for at most 2000 sleeps, until the joined thread's /proc entry is gone, so it is
        // not caught in the snapshot and then found missing.
        for (int l = 0; l < 2000 && access(szTask.c_str(), F_OK) == 0; ++l) {
            OsPlatSleep(1);
        }
        // The baselines are taken after the base SetUp, so descriptors and threads the environment
        // opens do not count against the test.
        m_aszFds = SocketTestEntries("/proc/self/fd");
        m_aszThreads = OsTestThreads();
    }
    void TearDown() override
    {
        // These checks run before the base TearDown and against sets taken after the base SetUp,
        // so only what the test itself left open counts.
        EXPECT_EQ(SocketTestEntries("/proc/self/fd"), m_aszFds) << "a descriptor is still open";
        EXPECT_EQ(OsTestThreadsWithin(m_aszThreads), m_aszThreads) << "a thread is still running";
        EXPECT_EQ(OsTestLeaks(), 0) << "memory was left";
        OsTestServicesEnv::TearDown();
    }

    // A listening server on a port the system chose.
    std::string Listen(COsSocket &a_ossocketServer)
    {
        // Port "0" lets the system choose a free port, and GetName reads back the one it chose.
        // The checks use EXPECT, so Listen still returns the port text even when one of them
        // fails.
        EXPECT_EQ(a_ossocketServer.SocketCreate("127.0.0.1", "0", OS_SOCKETTYPE_TCP, nullptr), OS_STS_SUCCESS);
        EXPECT_EQ(a_ossocketServer.Listen(4), OS_STS_SUCCESS);
        char szHost[64] = {};
        char szPort[16] = {};
        EXPECT_EQ(a_ossocketServer.GetName(szHost, sizeof(szHost), szPort, sizeof(szPort)), OS_STS_SUCCESS);
        EXPECT_STREQ(szHost, "127.0.0.1");
        EXPECT_STRNE(szPort, "0");
        return szPort;
    }

    EOSSTS Connect(COsSocket &a_ossocket, const char *a_szHost, const std::string &a_szPort,
                   int32_t a_lTlsMode = OS_SOCKETTLS_NONE, uint64_t a_u64ProcessId = 0)
    {
        // Passes "test" as the name and 2000 as the connect time-out. A non-zero a_u64ProcessId
        // names a process whose death ends this socket's waits, as
        // AWaitEndsWhenTheWatchedProcessDies shows.
        return a_ossocket.Connect(a_szHost, a_szPort.c_str(), "test", a_u64ProcessId, 0, 2000, true, false,
                                  a_lTlsMode);
    }

    // A connected pair: the client and the server's accepted end.
    void Pair(COsSocket &a_ossocketClient, COsSocket &a_ossocketServer)
    {
        std::string szPort = Listen(a_ossocketServer);
        ASSERT_EQ(Connect(a_ossocketClient, "127.0.0.1", szPort), OS_STS_SUCCESS);
        // Accept makes the server object itself the connected end, and a second Accept on it is
        // refused.
        ASSERT_EQ(a_ossocketServer.Accept(2000, nullptr, nullptr), OS_STS_SUCCESS);
    }

    // Reads until a_sizetWant bytes came or the read fails.
    static EOSSTS ReadAll(COsSocket &a_ossocket, size_t a_sizetWant, std::string *a_pszData)
    {
        // Reads into a 64 KiB buffer and appends, so the result can run past a_sizetWant by part
        // of one read. A failure keeps whatever arrived before it, which lets callers check both
        // the data and the status that ended the stream.
        std::vector<char> achBuffer(65536);
        while (a_pszData->size() < a_sizetWant) {
            uint32_t u32Read = 0;
            EOSSTS eossts = a_ossocket.Read(achBuffer.data(), static_cast<uint32_t>(achBuffer.size()), &u32Read,
                                            5000, 0, nullptr, nullptr, false);
            if (eossts != OS_STS_SUCCESS) {
                return eossts;
            }
            a_pszData->append(achBuffer.data(), u32Read);
        }
        return OS_STS_SUCCESS;
    }

private:
    std::set<std::string> m_aszFds;
    std::set<std::string> m_aszThreads;
};

std::string SocketTestPattern(size_t a_sizetLength)
{
    std::string szData(a_sizetLength, '\0');
    for (size_t i = 0; i < a_sizetLength; ++i) {
        // Byte i is 7i + i/251, taken mod 256. Because 7 times 256 is a multiple of 256, the i/251
        // term is what makes byte i+256 differ from byte i: it grows by 1 or 2 over any 256
        // positions. For example, byte 1 is 7 and byte 251 is (1757 + 1) mod 256 = 222.
        szData[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
    }
    return szData;
}

TEST_F(SocketTest, BlocksOfEverySizeArriveWholeInBothDirections)
{
    COsSocket ossocketClient;
    COsSocket ossocketServer;
    Pair(ossocketClient, ossocketServer);
    // Sizes run from 1 byte to 3 MiB, and each is sent once from the client and once from the
    // server.
    for (size_t sizetLength : {size_t{1}, size_t{100}, size_t{65536}, size_t{3} << 20}) {
        SCOPED_TRACE(sizetLength);
        std::string szSent = SocketTestPattern(sizetLength);
        for (COsSocket *possocketFrom : {&ossocketClient, &ossocketServer}) {
            COsSocket *possocketTo = possocketFrom == &ossocketClient ? &ossocketServer : &ossocketClient;
            uint32_t u32Written = 0;
            EOSSTS eosstsWrite = OS_STS_FAIL;
            // One Write sends all, while the peer drains.
            std::thread threadWriter([&] {
                eosstsWrite = possocketFrom->Write(szSent.data(), static_cast<uint32_t>(szSent.size()), &u32Written,
                                                   5000, 0, true);
            });
            std::string szReceived;
            EXPECT_EQ(ReadAll(*possocketTo, sizetLength, &szReceived), OS_STS_SUCCESS);
            threadWriter.join();
            EXPECT_EQ(eosstsWrite, OS_STS_SUCCESS);
            EXPECT_EQ(u32Written, sizetLength);
            // EXPECT_TRUE on the comparison keeps a multi-megabyte mismatch out of the failure
            // message.
            EXPECT_TRUE(szReceived == szSent);
        }
    }
}

TEST_F(SocketTest, ANullHostConnectsToTheLoopbackAddress)
{
    COsSocket ossocketServer;
    std::string szPort = Listen(ossocketServer);
    COsSocket ossocketClient;
    // A null host means the loopback address.
    ASSERT_EQ(Connect(ossocketClient, nullptr, szPort), OS_STS_SUCCESS);
    char szHost[64] = {};
    char szPort2[16] = {};
    // On a connected client, GetName reports the server's address and port, here the port Listen
    // chose.
    EXPECT_EQ(ossocketClient.GetName(szHost, sizeof(szHost), szPort2, sizeof(szPort2)), OS_STS_SUCCESS);
    EXPECT_STREQ(szHost, "127.0.0.1");
    EXPECT_EQ(szPort2, szPort);
    EXPECT_EQ(ossocketServer.Accept(2000, nullptr, nullptr), OS_STS_SUCCESS);
    EXPECT_EQ(ossocketServer.Accept(0, nullptr, nullptr), OS_STS_BADARG) << "one object serves one connection";
}

// Data that came before the close is read first; then the close.
TEST_F(SocketTest, APeerThatClosesMidTransferEndsTheReadAfterItsData)
{
    COsSocket ossocketClient;
    std::string szReceived;
    {
        COsSocket ossocketServer;
        Pair(ossocketClient, ossocketServer);
        uint32_t u32Written = 0;
        ASSERT_EQ(ossocketServer.Write("half a frame", 12, &u32Written, 1000, 0, true), OS_STS_SUCCESS);
    }
    // ReadAll asks for 1000 bytes, so only the close can stop it, and it must still hand over the
    // 12 bytes first.
    EXPECT_EQ(ReadAll(ossocketClient, 1000, &szReceived), OS_STS_DISCONNECTED);
    EXPECT_EQ(szReceived, "half a frame");
    uint32_t u32Read = 99;
    char achBuffer[16];
    // Once the peer has closed, even a read with a wait of 0 reports the close and sets the count
    // to 0 over the 99 it started with.
    EXPECT_EQ(ossocketClient.Read(achBuffer, sizeof(achBuffer), &u32Read, 0, 0, nullptr, nullptr, true),
              OS_STS_DISCONNECTED);
    EXPECT_EQ(u32Read, 0u);
    // No SIGPIPE: a send to a closed peer fails with a status.
    std::string szBlock(1 << 16, 'x');
    EOSSTS eossts = OS_STS_SUCCESS;
    // The first sends can still be taken by the local buffers before the peer's close is seen. The
    // loop therefore writes up to 50 blocks, until one returns a status other than success.
    for (int i = 0; i < 50 && eossts == OS_STS_SUCCESS; ++i) {
        uint32_t u32Written = 0;
        eossts = ossocketClient.Write(szBlock.data(), static_cast<uint32_t>(szBlock.size()), &u32Written, 100, 0, true);
    }
    EXPECT_EQ(eossts, OS_STS_DISCONNECTED);
}

TEST_F(SocketTest, APeerThatNeverAnswersTimesOut)
{
    COsSocket ossocketClient;
    COsSocket ossocketServer;
    Pair(ossocketClient, ossocketServer);
    char achBuffer[16];
    uint32_t u32Read = 99;
    // With data that never comes, a wait of 100 times out, and a wait of 0 also reports
    // OS_STS_TIMEOUT rather than a close.
    EXPECT_EQ(ossocketClient.Read(achBuffer, sizeof(achBuffer), &u32Read, 100, 0, nullptr, nullptr, false),
              OS_STS_TIMEOUT);
    EXPECT_EQ(ossocketClient.Read(achBuffer, sizeof(achBuffer), &u32Read, 0, 0, nullptr, nullptr, false),
              OS_STS_TIMEOUT) << "a live connection with nothing waiting is not closed";
    EXPECT_EQ(u32Read, 0u);
    // ReadString answers the same empty poll with a wait of 0 with OS_STS_RETRY; with a real wait
    // it times out like Read.
    EXPECT_EQ(ossocketClient.ReadString(achBuffer, sizeof(achBuffer), &u32Read, 0, 0), OS_STS_RETRY);
    EXPECT_EQ(ossocketClient.ReadString(achBuffer, sizeof(achBuffer), &u32Read, 100, 0), OS_STS_TIMEOUT);
    EXPECT_EQ(u32Read, 0u);
    COsSocket ossocketIdle;
    std::string szPort = Listen(ossocketIdle);
    // On a listener no one connects to, a waiting Accept times out, while an Accept with a wait of
    // 0 reports OS_STS_FAIL.
    EXPECT_EQ(ossocketIdle.Accept(50, nullptr, nullptr), OS_STS_TIMEOUT);
    EXPECT_EQ(ossocketIdle.Accept(0, nullptr, nullptr), OS_STS_FAIL) << "a timeout-0 accept never blocks";
}

// More waiting than fits: the text stays terminated.
TEST_F(SocketTest, ReadStringLeavesRoomForTheTerminator)
{
    COsSocket ossocketClient;
    COsSocket ossocketServer;
    Pair(ossocketClient, ossocketServer);
    uint32_t u32Written = 0;
    ASSERT_EQ(ossocketServer.WriteString("0123456789", &u32Written, true), OS_STS_SUCCESS);
    EXPECT_EQ(u32Written, 10u);
    // Filled with 'z' so that a missing terminator would show up in STREQ.
    char szBuffer[8];
    memset(szBuffer, 'z', sizeof(szBuffer));
    uint32_t u32Read = 0;
    ASSERT_EQ(ossocketClient.ReadString(szBuffer, sizeof(szBuffer), &u32Read, 2000, 0), OS_STS_SUCCESS);
    // 8 bytes of room give 7 characters plus the terminator; the other 3 stay queued for the next
    // call.
    EXPECT_EQ(u32Read, 7u);
    EXPECT_STREQ(szBuffer, "0123456");
    ASSERT_EQ(ossocketClient.ReadString(szBuffer, sizeof(szBuffer), &u32Read, 2000, 0), OS_STS_SUCCESS);
    EXPECT_STREQ(szBuffer, "789");
}

// A Cancel from another thread ends a read that waits without limit; a
// caller's cancel event ends it too, as the caller being told to stop.
TEST_F(SocketTest, CancelFromAnotherThreadEndsABlockedWait)
{
    COsSocket ossocketClient;
    COsSocket ossocketServer;
    Pair(ossocketClient, ossocketServer);
    char achBuffer[16];
    uint32_t u32Read = 0;
    std::thread threadCancel([&] {
        OsPlatSleep(50);
        ossocketClient.Cancel();
    });
    // A wait of -1 has no limit, and the Cancel from the other thread ends it with
    // OS_STS_DISCONNECTED.
    EXPECT_EQ(ossocketClient.Read(achBuffer, sizeof(achBuffer), &u32Read, -1, 0, nullptr, nullptr, false),
              OS_STS_DISCONNECTED);
    threadCancel.join();

    COsSync ossyncCancel;
    ASSERT_EQ(ossyncCancel.EventCreate(), OS_STS_SUCCESS);
    std::thread threadSet([&] {
        OsPlatSleep(50);
        ossyncCancel.EventSet();
    });
    // The caller's cancel event, set from another thread, ends the server's read with
    // OS_STS_PROCESSDIED, the same status a dead watched process gives.
    EXPECT_EQ(ossocketServer.Read(achBuffer, sizeof(achBuffer), &u32Read, -1, 0, nullptr, &ossyncCancel, false),
              OS_STS_PROCESSDIED);
    threadSet.join();

    COsSocket ossocketListener;
    Listen(ossocketListener);
    std::thread threadAccept([&] {
        OsPlatSleep(50);
        ossocketListener.Cancel();
    });
    // A Cancel during an Accept without limit gives OS_STS_CANCELLED instead.
    EXPECT_EQ(ossocketListener.Accept(-1, nullptr, nullptr), OS_STS_CANCELLED);
    threadAccept.join();
}

// Cancel may race the driving thread's disconnect: it finds the event or nothing.
TEST_F(SocketTest, CancelRacingDisconnectIsHarmless)
{
    COsSocket ossocketServer;
    std::string szPort = Listen(ossocketServer);
    COsSocket ossocketClient;
    std::atomic<bool> blStop{false};
    // Calls Cancel without pause while the main thread connects and disconnects, so some calls
    // land in the middle of a connect and some between connections.
    std::thread threadCancel([&] {
        while (!blStop.load()) {
            ossocketClient.Cancel();
        }
    });
    for (int i = 0; i < 50; ++i) {
        EOSSTS eossts = Connect(ossocketClient, "127.0.0.1", szPort);
        // A cancel that hits the connect makes it return OS_STS_CANCELLED. Either way, the
        // Disconnect below leaves the object able to connect again in the next round.
        EXPECT_TRUE(eossts == OS_STS_SUCCESS || eossts == OS_STS_CANCELLED) << eossts;
        ossocketClient.Disconnect(false);
    }
    blStop = true;
    threadCancel.join();
}

TEST_F(SocketTest, AWaitEndsWhenTheWatchedProcessDies)
{
    COsSocket ossocketServer;
    std::string szPort = Listen(ossocketServer);
    int afd[2];
    ASSERT_EQ(pipe(afd), 0);
    pid_t pid = fork();
    // The child blocks on the pipe until the parent closes the write end, then exits. It first
    // closes its own copy of the write end, because that copy alone would keep its read from ever
    // reaching end of file.
    if (pid == 0) {
        char ch = 0;
        close(afd[1]);
        _exit(read(afd[0], &ch, 1) >= 0 ? 0 : 1);
    }
    close(afd[0]);
    COsSocket ossocketClient;
    // The pipe keeps the child alive until after Connect, which opens the process by its id.
    ASSERT_EQ(Connect(ossocketClient, "127.0.0.1", szPort, OS_SOCKETTLS_NONE, static_cast<uint64_t>(pid)),
              OS_STS_SUCCESS);
    // Closing the write end lets the child exit while the read below is waiting.
    close(afd[1]);
    char achBuffer[16];
    uint32_t u32Read = 0;
    EXPECT_EQ(ossocketClient.Read(achBuffer, sizeof(achBuffer), &u32Read, 5000, 0, nullptr, nullptr, false),
              OS_STS_PROCESSDIED);
    // Once the child is reaped, its id can no longer be opened, so a new Connect naming it fails
    // and logs why.
    waitpid(pid, nullptr, 0);
    ossocketClient.Disconnect(false);
    EXPECT_EQ(Connect(ossocketClient, "127.0.0.1", szPort, OS_SOCKETTLS_NONE, static_cast<uint64_t>(pid)),
              OS_STS_FAIL) << "a process that cannot be opened";
    EXPECT_NE(LogLine("sock>>> create: OpenProcess failed..."), "");
}

// A caller's thread joins the wait through the child process it runs.
TEST_F(SocketTest, AWaitEndsWhenTheThreadsChildEnds)
{
    COsSocket ossocketClient;
    COsSocket ossocketServer;
    Pair(ossocketClient, ossocketServer);
    COsThread osthread;
    // Runs sleep for 0.2 s as the thread's child process. Passing the thread to Read makes that
    // child's end stop the wait long before the 10000 time-out.
    ASSERT_EQ(osthread.Spawn(0, "sleep", "sleep", "0.2", nullptr), OS_STS_SUCCESS);
    char achBuffer[16];
    uint32_t u32Read = 0;
    EXPECT_EQ(ossocketClient.Read(achBuffer, sizeof(achBuffer), &u32Read, 10000, 0, &osthread, nullptr, false),
              OS_STS_PROCESSDIED);
    EXPECT_NE(LogLine("sock>>> select: thread wants to exit..."), "");
    // Collects the finished child.
    EXPECT_EQ(osthread.SpawnWait(5000), OS_STS_SUCCESS);
}

// Only the socket with data answers; the others time out on their own.
TEST_F(SocketTest, ReadsOverSeveralSocketsWakeOnlyWhereDataIs)
{
    COsSocket aossocketClient[3];
    COsSocket aossocketServer[3];
    for (int i = 0; i < 3; ++i) {
        Pair(aossocketClient[i], aossocketServer[i]);
    }
    uint32_t u32Written = 0;
    // Only the second pair gets data, and each client reads with a wait of 50.
    ASSERT_EQ(aossocketServer[1].WriteString("one", &u32Written, true), OS_STS_SUCCESS);
    for (int i = 0; i < 3; ++i) {
        char achBuffer[16];
        uint32_t u32Read = 0;
        EXPECT_EQ(aossocketClient[i].Read(achBuffer, sizeof(achBuffer), &u32Read, 50, 0, nullptr, nullptr, false),
                  i == 1 ? OS_STS_SUCCESS : OS_STS_TIMEOUT)
            << i;
    }
}

TEST_F(SocketTest, APortInUseCannotBeBoundTwice)
{
    COsSocket ossocketFirst;
    std::string szPort = Listen(ossocketFirst);
    COsSocket ossocketSecond;
    // Binding the listener's port a second time fails and logs the bind error.
    EXPECT_EQ(ossocketSecond.SocketCreate("127.0.0.1", szPort.c_str(), OS_SOCKETTYPE_TCP, nullptr), OS_STS_FAIL);
    EXPECT_NE(LogLine("sock>>> create: bind failed..."), "");
    EXPECT_EQ(ossocketSecond.Listen(4), OS_STS_BADARG) << "a failed create leaves no socket";
}

// A host that does not resolve must not reach a local service, as it would
// through 0.0.0.0; IPv6 is not this object's family.
TEST_F(SocketTest, HostsAndPortsThatDoNotResolveFail)
{
    // The lookups of names that resolve nowhere stay on this machine.
    if (!OsTestOwnNetwork()) {
        GTEST_SKIP() << "no network namespace of its own can be made here";
    }
    COsSocket ossocketServer;
    std::string szPort = Listen(ossocketServer);
    struct Case {
        const char *szHost;
        const char *szPort;
    };
    const Case acase[] = {
        {"nothing.invalid", szPort.c_str()}, {"::1", szPort.c_str()},       {"127.0.0.1", "65536"},
        {"127.0.0.1", "12a"},                {"127.0.0.1", ""},             {"127.0.0.1", nullptr},
        {"127.0.0.1", "-1"},
    };
    // Every case fails at Connect: a name that resolves nowhere, the IPv6 loopback, a port above
    // 65535, a port with letters, an empty or null port, and a negative one.
    for (const Case &c : acase) {
        SCOPED_TRACE(std::string(c.szHost) + " " + (c.szPort != nullptr ? c.szPort : "(null)"));
        COsSocket ossocket;
        EXPECT_EQ(ossocket.Connect(c.szHost, c.szPort, nullptr, 0, 0, 500, false, false, OS_SOCKETTLS_NONE),
                  OS_STS_FAIL);
    }
    COsSocket ossocket;
    // Here the failed lookup must also leave EADDRNOTAVAIL as the last error.
    ASSERT_EQ(ossocket.Connect("nothing.invalid", szPort.c_str(), nullptr, 0, 0, 500, true, false, 1), OS_STS_FAIL);
    EXPECT_EQ(OsPlatGetLastError(), static_cast<uint32_t>(EADDRNOTAVAIL));
    EXPECT_EQ(ossocketServer.Accept(0, nullptr, nullptr), OS_STS_FAIL) << "nothing reached the server";
    std::string szLong(70, 'a');
    // Creating a socket bound to a name that does not resolve, or to a 70-character host, fails as
    // well.
    for (const char *pszHost : {"nothing.invalid", szLong.c_str()}) {
        COsSocket ossocketBind;
        EXPECT_EQ(ossocketBind.SocketCreate(pszHost, "0", OS_SOCKETTYPE_TCP, nullptr), OS_STS_FAIL) << pszHost;
    }
}

// The refusal comes with the wake-up: it is not a connection.
TEST_F(SocketTest, ARefusedConnectFails)
{
    std::string szPort;
    {
        COsSocket ossocketGone;
        szPort = Listen(ossocketGone);
    }
    COsSocket ossocket;
    // The refusal reaches the caller as ECONNREFUSED, even in the mode that could fall back to
    // clear text.
    for (int32_t lTlsMode : {OS_SOCKETTLS_NONE, OS_SOCKETTLS_TRYFALLBACK}) {
        EXPECT_EQ(Connect(ossocket, "127.0.0.1", szPort, lTlsMode), OS_STS_FAIL) << lTlsMode;
        EXPECT_EQ(OsPlatGetLastError(), static_cast<uint32_t>(ECONNREFUSED));
    }
}

// Without a TLS layer, required TLS fails and the other modes go on in clear text.
TEST_F(SocketTest, TlsModesFallBackOnlyWhereAllowed)
{
    struct Case {
        int32_t lTlsMode;
        EOSSTS eossts;
    };
    // The server is a plain COsSocket that never calls Accept, so each connection completes in its
    // listen backlog. Only OS_SOCKETTLS_REQUIRED fails, and no mode reports a TLS version.
    const Case acase[] = {{OS_SOCKETTLS_TRY, OS_STS_SUCCESS},
                          {OS_SOCKETTLS_NONE, OS_STS_SUCCESS},
                          {OS_SOCKETTLS_REQUIRED, OS_STS_FAIL},
                          {OS_SOCKETTLS_TRYFALLBACK, OS_STS_SUCCESS}};
    for (const Case &c : acase) {
        SCOPED_TRACE(c.lTlsMode);
        COsSocket ossocketServer;
        std::string szPort = Listen(ossocketServer);
        COsSocket ossocketClient;
        EXPECT_EQ(Connect(ossocketClient, "127.0.0.1", szPort, c.lTlsMode), c.eossts);
        EXPECT_EQ(ossocketClient.GetTlsVersion(), 0);
    }
    // The fallback is logged together with the host.
    EXPECT_NE(LogLine("sock>>> TLS failed, going on in clear text...<127.0.0.1>"), "");
}

TEST_F(SocketTest, TlsCarriesDataAndFallsBackOnlyForAPeerWithoutTls)
{
    OsTestCert ostestcert;
    // A server certificate for the OsTestTlsServer to present.
    OsTestMakeServerCert(nullptr, &ostestcert);
    {
        OsTestTlsServerConfig ostesttlsserverconfig;
        ostesttlsserverconfig.pcert = &ostestcert;
        // This server sends back what it receives, which the echo check below relies on.
        OsTestTlsServer ostesttlsserver(ostesttlsserverconfig);
        COsSocket ossocket;
        ASSERT_EQ(Connect(ossocket, "127.0.0.1", std::to_string(ostesttlsserver.Port()), OS_SOCKETTLS_REQUIRED),
                  OS_STS_SUCCESS);
        EXPECT_GE(ossocket.GetTlsVersion(), 303);
        // More than one record's worth: the write goes out in pieces.
        std::string szData = SocketTestPattern(40000);
        uint32_t u32Written = 0;
        ASSERT_EQ(ossocket.Write(szData.data(), static_cast<uint32_t>(szData.size()), &u32Written, 5000, 0, true),
                  OS_STS_SUCCESS);
        EXPECT_EQ(u32Written, szData.size());
        std::string szEcho;
        EXPECT_EQ(ReadAll(ossocket, szData.size(), &szEcho), OS_STS_SUCCESS);
        EXPECT_EQ(szEcho, szData);
        ossocket.Disconnect(false);
        // Disconnect clears the reported TLS version.
        EXPECT_EQ(ossocket.GetTlsVersion(), 0);
    }
    struct Case {
        int32_t lTlsMode;
        EOSSTS eossts;
    };
    // Against a server that speaks no TLS, only the fallback mode connects.
    const Case acase[] = {{OS_SOCKETTLS_TRYFALLBACK, OS_STS_SUCCESS}, {OS_SOCKETTLS_REQUIRED, OS_STS_FAIL}};
    for (const Case &c : acase) {
        SCOPED_TRACE(c.lTlsMode);
        OsTestTlsServerConfig ostesttlsserverconfig;
        ostesttlsserverconfig.mode = OsTestTlsServerMode::Plain;
        OsTestTlsServer ostesttlsserver(ostesttlsserverconfig);
        COsSocket ossocket;
        EXPECT_EQ(Connect(ossocket, "127.0.0.1", std::to_string(ostesttlsserver.Port()), c.lTlsMode), c.eossts);
        EXPECT_EQ(ossocket.GetTlsVersion(), 0);
    }
    // Calls OsSocketTerminateStatic before TearDown's descriptor, thread and leak checks.
    OsSocketTerminateStatic();
}

TEST_F(SocketTest, TheConnectTimeOutBoundsATrickledHandshake)
{
    OsTestTlsServerConfig ostesttlsserverconfig;
    ostesttlsserverconfig.mode = OsTestTlsServerMode::Trickle;
    OsTestTlsServer ostesttlsserver(ostesttlsserverconfig);
    COsSocket ossocket;
    auto start = std::chrono::steady_clock::now();
    // The handshake must fail within the 500 connect time-out passed here, and the TLS negotiation
    // loop logs the error.
    EXPECT_EQ(ossocket.Connect("127.0.0.1", std::to_string(ostesttlsserver.Port()).c_str(), "test", 0, 0, 500, true,
                               false, OS_SOCKETTLS_REQUIRED),
              OS_STS_FAIL);
    // Each byte comes well within one read's wait; only the whole bounds it.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_NE(LogLine("SSPINegotiateLoop: Error"), "");
    OsSocketTerminateStatic();
}

TEST_F(SocketTest, AFullSendBufferFailsAfterTheRetries)
{
    COsSocket ossocketClient;
    COsSocket ossocketServer;
    Pair(ossocketClient, ossocketServer);
    // Small buffers fill quickly. The system may grant more than was asked, hence the GE checks.
    ASSERT_EQ(ossocketClient.SetBufferSizes(4096, 4096), OS_STS_SUCCESS);
    int32_t lSend = 0;
    int32_t lReceive = 0;
    ASSERT_EQ(ossocketClient.GetBufferSizes(&lSend, &lReceive), OS_STS_SUCCESS);
    EXPECT_GE(lSend, 4096);
    EXPECT_GE(lReceive, 4096);
    // Two retries 5 apart, after which the write gives up.
    ossocketClient.SetWriteRetries(2);
    ossocketClient.SetWriteRetryDelay(5);
    EXPECT_EQ(ossocketClient.GetWriteRetries(), 2);
    std::string szBlock(16 << 20, 'x');
    uint32_t u32Written = 99;
    // The server never reads, so 16 MiB cannot go out. The write ends with OS_STS_DISCONNECTED and
    // reports 0 written, replacing the 99 set above.
    EXPECT_EQ(ossocketClient.Write(szBlock.data(), static_cast<uint32_t>(szBlock.size()), &u32Written, 100, 0, true),
              OS_STS_DISCONNECTED);
    EXPECT_EQ(u32Written, 0u);
    EXPECT_NE(LogLine("sock>>> write: send failed..."), "");
}

// A transfer that can go at once does not wait; one that would block
// waits for the peer and then goes on.
TEST_F(SocketTest, OnlyATransferThatWouldBlockWaits)
{
    // Turns debug logging on, so each wait logs a ">>> socket Select(read" line the test can look
    // for.
    g_poslog->SetDebug(1);
    COsSocket ossocketClient;
    COsSocket ossocketServer;
    Pair(ossocketClient, ossocketServer);
    uint32_t u32Count = 0;
    ASSERT_EQ(ossocketServer.Write("ready", 5, &u32Count, 5000, 0, true), OS_STS_SUCCESS);
    // Empties the log so that only lines written from here on count.
    OsTestWriteFile(LogPath(), "");
    char achBuffer[16] = {};
    ASSERT_EQ(ossocketClient.Read(achBuffer, sizeof(achBuffer), &u32Count, 5000, 0, nullptr, nullptr, false),
              OS_STS_SUCCESS);
    EXPECT_EQ(std::string(achBuffer, u32Count), "ready");
    // Data that is already waiting is read without a Select.
    EXPECT_EQ(LogLine(">>> socket Select(read"), "");

    std::string szLater;
    std::thread threadReader([&] { EXPECT_EQ(ReadAll(ossocketClient, 5, &szLater), OS_STS_SUCCESS); });
    // Polls the log until the reader thread logs its Select, so the write below arrives while it
    // waits.
    for (int l = 0; l < 5000 && LogLine(">>> socket Select(read").empty(); ++l) {
        OsPlatSleep(1);
    }
    ASSERT_EQ(ossocketServer.Write("later", 5, &u32Count, 5000, 0, true), OS_STS_SUCCESS);
    threadReader.join();
    EXPECT_EQ(szLater, "later");

    // With 4096-byte buffers and the drain starting 200 later, the 1 MiB write has to wait for the
    // peer, and it must still finish whole.
    ASSERT_EQ(ossocketClient.SetBufferSizes(4096, 4096), OS_STS_SUCCESS);
    std::string szSent = SocketTestPattern(1 << 20);
    std::string szReceived;
    std::thread threadDrain([&] {
        OsPlatSleep(200);
        EXPECT_EQ(ReadAll(ossocketServer, szSent.size(), &szReceived), OS_STS_SUCCESS);
    });
    EXPECT_EQ(ossocketClient.Write(szSent.data(), static_cast<uint32_t>(szSent.size()), &u32Count, 5000, 0, true),
              OS_STS_SUCCESS);
    EXPECT_EQ(u32Count, szSent.size());
    threadDrain.join();
    EXPECT_TRUE(szReceived == szSent);
}

// A graceful close lets the peer read everything, then see the close.
TEST_F(SocketTest, AGracefulDisconnectDeliversEverything)
{
    COsSocket ossocketClient;
    COsSocket ossocketServer;
    Pair(ossocketClient, ossocketServer);
    std::string szSent = SocketTestPattern(200000);
    std::string szReceived;
    EOSSTS eosstsRead = OS_STS_SUCCESS;
    std::thread threadReader([&] {
        // Asks for one byte more than is sent, so ReadAll ends only at the close and its status
        // shows how the stream ended.
        eosstsRead = ReadAll(ossocketServer, szSent.size() + 1, &szReceived);
        ossocketServer.Disconnect(false);
    });
    uint32_t u32Written = 0;
    EXPECT_EQ(ossocketClient.Write(szSent.data(), static_cast<uint32_t>(szSent.size()), &u32Written, 5000, 0, true),
              OS_STS_SUCCESS);
    // Disconnect(true) closes gracefully once the 200000 bytes are written.
    EXPECT_EQ(ossocketClient.Disconnect(true), OS_STS_SUCCESS);
    threadReader.join();
    EXPECT_EQ(eosstsRead, OS_STS_DISCONNECTED);
    EXPECT_TRUE(szReceived == szSent);
}

TEST_F(SocketTest, OperationsOfTheWrongTypeAreRefused)
{
    COsSocket ossocket;
    char achBuffer[4];
    uint32_t u32Count = 0;
    // A new object has type 0; it refuses Listen, Read and Write and logs the type.
    EXPECT_EQ(ossocket.Listen(1), OS_STS_FAIL);
    EXPECT_EQ(ossocket.Read(achBuffer, sizeof(achBuffer), &u32Count, 0, 0, nullptr, nullptr, true), OS_STS_FAIL);
    EXPECT_EQ(ossocket.Write("x", 1, &u32Count, 0, 0, true), OS_STS_FAIL);
    EXPECT_NE(LogLine("Unsuppported...0"), "");
    // SocketCreate refuses type 2 and a null port.
    EXPECT_EQ(ossocket.SocketCreate("127.0.0.1", "0", 2, nullptr), OS_STS_FAIL);
    EXPECT_EQ(ossocket.SocketCreate("127.0.0.1", nullptr, OS_SOCKETTYPE_TCP, nullptr), OS_STS_FAIL);
    EXPECT_EQ(ossocket.SocketCreate("127.0.0.1", "0", OS_SOCKETTYPE_TCP, nullptr), OS_STS_SUCCESS);
    // A created but unconnected socket answers Read with OS_STS_BADARG, and answers Accept with
    // OS_STS_FAIL because it never listened.
    EXPECT_EQ(ossocket.Read(achBuffer, sizeof(achBuffer), &u32Count, 0, 0, nullptr, nullptr, true), OS_STS_BADARG);
    EXPECT_EQ(ossocket.Accept(0, nullptr, nullptr), OS_STS_FAIL) << "not listening";
    // Cancel and repeated Disconnects on it are harmless.
    ossocket.Cancel();
    EXPECT_EQ(ossocket.Disconnect(false), OS_STS_SUCCESS);
    EXPECT_EQ(ossocket.Disconnect(false), OS_STS_SUCCESS);
}

TEST_F(SocketTest, HexDumpLinesShowOffsetBytesAndText)
{
    g_poslog->SetDebug(1);
    const uint8_t au8Data[20] = {'A', 'b', '%', 0x00, 0x7f, 0x20, '~', 0x1f, 'z', 'y',
                                 'x', 'w', 'v', 'u', 't', 's',  'r', 'q', 'p', 0xff};
    // Each line holds sixteen bytes: a four-digit hex offset, then the bytes with a colon between
    // the eighth and ninth, then the text. In the text, bytes outside printable ASCII (00, 1f, 7f,
    // ff) show as dots and 20 shows as a space.
    OsSocketHexDump(sizeof(au8Data), au8Data, true);
    EXPECT_NE(LogLine("0000  41 62 25 00 7f 20 7e 1f:7a 79 78 77 76 75 74 73  Ab... ~.zyxwvuts"), "");
    EXPECT_NE(LogLine("0010  72 71 70 ff                                      rqp."), "");
    // With the flag false only the first line is logged, so no line starts at 0010.
    OsSocketHexDump(sizeof(au8Data), au8Data + 1, false);
    EXPECT_EQ(LogLine("0010  71 70 ff"), "") << "without all, one line";
}

TEST_F(SocketTest, TheGuiSocketTypeIsTwoWayLocalWithoutConfiguration)
{
    // With no configuration, the GUI socket type is the shared-memory two-way type.
    EXPECT_EQ(OsSocketGuiSocketType(), OS_SOCKETTYPE_SHAREDMEMORY);
    EXPECT_TRUE(OsSocketInitializeStatic());
    OsSocketTerminateStatic();
    OsSocketLoadInetFunctions();
    char szText[16];
    uint32_t u32Address = 0;
    // Family 2 is IPv4, and the round trip gives back the same text.
    ASSERT_EQ(OsSocketInetPton(2, "10.1.2.3", &u32Address), 1);
    EXPECT_STREQ(OsSocketInetNtop(2, &u32Address, szText, sizeof(szText)), "10.1.2.3");
}

// ---- local sockets ----

// Local sockets meet through events whose groups live in the test's folder.
class SocketLocalTest : public SocketTest {
protected:
    void SetUp() override
    {
        SocketTest::SetUp();
        // Puts event groups in the test's folder so that tests do not share them. TearDown resets
        // the setting before the base checks run.
        OsSyncSetGroupDirectory(Dir().c_str());
    }
    void TearDown() override
    {
        OsSyncSetGroupDirectory(nullptr);
        SocketTest::TearDown();
    }

    // A child process that runs a_fn against the two-way socket the
    // parent created and reports through its exit code.
    template <typename F> pid_t Peer(const std::string &a_szName, F a_fn)
    {
        // The child's socket lives in an inner block so its destructor runs before _exit, which
        // skips destructors. An exit code of 100 means Connect failed.
        pid_t pid = fork();
        if (pid == 0) {
            int lCode = 100;
            {
                COsSocket ossocket;
                if (ossocket.Connect("@SHAREDMEMORY", a_szName.c_str(), "peer", 0, 0, 2000, true, false,
                                     OS_SOCKETTLS_NONE) == OS_STS_SUCCESS) {
                    lCode = a_fn(ossocket);
                }
            }
            _exit(lCode);
        }
        return pid;
    }

    static int WaitCode(pid_t a_pid)
    {
        int lStatus = 0;
        waitpid(a_pid, &lStatus, 0);
        // Returns 200 when the child did not exit normally, for example when a signal killed it.
        return WIFEXITED(lStatus) ? WEXITSTATUS(lStatus) : 200;
    }

    // Event names lose the folder and outlive a process that dies holding
    // them, so every run names its rings anew.
    static std::string UniqueName(const char *a_szLetter)
    {
        // The pid and the monotonic clock make the name differ per process and per run. The first
        // letter sets the ring's direction, as TheTypeComesFromThePortOnConnect shows.
        return std::string(a_szLetter) + std::to_string(getpid()) + "_" + std::to_string(OsPlatMonotonicMs()) +
               ".socket";
    }

    std::string CreateTwoWay(COsSocket &a_ossocket)
    {
        // "r...;w..." names a two-way socket made of two rings, and GetName must give back the
        // same text.
        std::string szTwoWay = UniqueName("r") + ";" + UniqueName("w");
        EXPECT_EQ(a_ossocket.SocketCreate("@SHAREDMEMORY", szTwoWay.c_str(), OS_SOCKETTYPE_SHAREDMEMORY, "t"),
                  OS_STS_SUCCESS);
        char szHost[32] = {};
        char szPort[2 * OS_SOCKET_NAMESIZE] = {};
        EXPECT_EQ(a_ossocket.GetName(szHost, sizeof(szHost), szPort, sizeof(szPort)), OS_STS_SUCCESS);
        EXPECT_STREQ(szHost, "@SHAREDMEMORY");
        EXPECT_EQ(szPort, szTwoWay);
        return szPort;
    }
};

TEST_F(SocketLocalTest, TheTypeComesFromThePortOnConnect)
{
    struct Case {
        const char *szHost;
        const char *szPort;
        int32_t eossockettype;
    };
    const Case acase[] = {
        {"@SHAREDMEMORY", "a;b", 5},        {"@SHAREDMEMORY", "dir/rname.socket", 4},
        {"@SHAREDMEMORY", "wname", 3},      {"@SHAREDMEMORY", "Rname", 0},
        {"@SHAREDMEMORY", "rdir/xname", 0}, {"@SHAREDMEMORY", "", 0},
        {"@SHAREDMEMORY", nullptr, 0},      {"@MESSAGEQUEUE", "rq", 7},
        {"@MESSAGEQUEUE", "x;y", 8},        {"127.0.0.1", "rname", 1},
        {nullptr, "80", 1},
    };
    // The type comes from the host and from the first letter of the port's last path part. 'r'
    // gives 4 and 'w' gives 3, a ';' pair gives 5, and anything else gives 0. '@MESSAGEQUEUE'
    // gives 7 or 8, and any other host, null included, gives 1.
    for (const Case &c : acase) {
        EXPECT_EQ(OsSocketLocalType(c.szHost, c.szPort), c.eossockettype)
            << (c.szHost != nullptr ? c.szHost : "(null)") << " " << (c.szPort != nullptr ? c.szPort : "(null)");
    }
    COsSocket ossocket;
    // A port that yields type 0 is logged as bad, the message-queue type is refused as
    // unsupported, and a ring no one created cannot be joined.
    EXPECT_EQ(ossocket.Connect("@SHAREDMEMORY", "xname", nullptr, 0, 0, 100, true, false, 1), OS_STS_FAIL);
    EXPECT_NE(LogLine("bad port...<xname>"), "");
    EXPECT_EQ(ossocket.Connect("@MESSAGEQUEUE", "rq", nullptr, 0, 0, 100, true, false, 1), OS_STS_FAIL);
    EXPECT_NE(LogLine("Unsupported...7"), "");
    EXPECT_EQ(ossocket.Connect("@SHAREDMEMORY", "rmissing.socket", nullptr, 0, 0, 100, true, false, 1), OS_STS_FAIL)
        << "nobody created it";
}

// Without a log folder a generated name would land in the root.
TEST_F(SocketLocalTest, GeneratedNamesNeedALogFolder)
{
    COsSocket ossocket;
    // A null host with port "0" asks for a generated name, which needs a log folder; there is none
    // here, so the call fails and logs it.
    EXPECT_EQ(ossocket.SocketCreate(nullptr, "0", OS_SOCKETTYPE_SHAREDMEMORY, "t"), OS_STS_FAIL);
    EXPECT_NE(LogLine("sock>>> no log folder for a local socket..."), "");
}

// Many small messages one way and a block larger than the ring the other
// way, between two processes.
TEST_F(SocketLocalTest, TwoProcessesExchangeInBothDirections)
{
    constexpr int kMessages = 600;
    const std::string szLarge = SocketTestPattern(300000);
    COsSocket ossocket;
    std::string szName = CreateTwoWay(ossocket);
    // The peer checks that each Read returns exactly one of the parent's messages, so separate
    // writes stay separate messages. It then sends 300000 bytes, more than the ring holds, in one
    // Write.
    pid_t pid = Peer(szName, [&](COsSocket &a_ossocketPeer) {
        char achBuffer[64];
        for (int i = 0; i < kMessages; ++i) {
            uint32_t u32Read = 0;
            if (a_ossocketPeer.Read(achBuffer, sizeof(achBuffer), &u32Read, 5000, 0, nullptr, nullptr, false) !=
                    OS_STS_SUCCESS ||
                std::string(achBuffer, u32Read) != std::to_string(i)) {
                return 1;
            }
        }
        uint32_t u32Written = 0;
        return a_ossocketPeer.Write(szLarge.data(), static_cast<uint32_t>(szLarge.size()), &u32Written, -1, 0,
                                    true) == OS_STS_SUCCESS &&
                       u32Written == szLarge.size()
                   ? 0
                   : 2;
    });
    // Waits for the forked peer's Connect.
    ASSERT_EQ(ossocket.Accept(5000, nullptr, nullptr), OS_STS_SUCCESS);
    for (int i = 0; i < kMessages; ++i) {
        std::string szMessage = std::to_string(i);
        uint32_t u32Written = 0;
        ASSERT_EQ(ossocket.Write(szMessage.data(), static_cast<uint32_t>(szMessage.size()), &u32Written, -1, 0, true),
                  OS_STS_SUCCESS);
    }
    std::string szReceived;
    // ReadAll gathers the large block from the pieces the ring passes through.
    EXPECT_EQ(ReadAll(ossocket, szLarge.size(), &szReceived), OS_STS_SUCCESS);
    EXPECT_TRUE(szReceived == szLarge);
    EXPECT_EQ(WaitCode(pid), 0);
}

// One-way names are relative: both sides run in one folder.
TEST_F(SocketLocalTest, AOneWaySocketCarriesTheConnectorsWrites)
{
    COsSocket ossocket;
    std::string szName = UniqueName("r");
    ASSERT_EQ(ossocket.SocketCreate("@SHAREDMEMORY", szName.c_str(), OS_SOCKETTYPE_SHAREDMEMORYREAD, nullptr),
              OS_STS_SUCCESS);
    // The relative name is created under "@SHAREDMEMORY/" in the test's folder.
    EXPECT_TRUE(OsTestExists(PathOf("@SHAREDMEMORY/" + szName)));
    pid_t pid = fork();
    if (pid == 0) {
        bool blDone = false;
        {
            COsSocket ossocketPeer;
            uint32_t u32Written = 0;
            // The creator reads this ring, so the connecting child is the side that writes into
            // it.
            blDone = ossocketPeer.Connect("@SHAREDMEMORY", szName.c_str(), nullptr, 0, 0, 2000, true, false, 1) ==
                         OS_STS_SUCCESS &&
                     ossocketPeer.WriteString("hello", &u32Written, true) == OS_STS_SUCCESS;
        }
        _exit(blDone ? 0 : 1);
    }
    ASSERT_EQ(ossocket.Accept(5000, nullptr, nullptr), OS_STS_SUCCESS);
    char szBuffer[16];
    uint32_t u32Read = 0;
    EXPECT_EQ(ossocket.ReadString(szBuffer, sizeof(szBuffer), &u32Read, 5000, 0), OS_STS_SUCCESS);
    EXPECT_STREQ(szBuffer, "hello");
    EXPECT_EQ(WaitCode(pid), 0);
}

// A dead peer ends a read without limit and a write into a full ring.
TEST_F(SocketLocalTest, APeerThatDiesEndsTheWaits)
{
    COsSocket ossocket;
    std::string szName = CreateTwoWay(ossocket);
    // The peer connects and exits at once, closing its end.
    pid_t pid = Peer(szName, [](COsSocket &) { return 0; });
    ASSERT_EQ(ossocket.Accept(5000, nullptr, nullptr), OS_STS_SUCCESS);
    EXPECT_EQ(WaitCode(pid), 0);
    char achBuffer[16];
    uint32_t u32Read = 0;
    // With the peer gone, a read without limit fails instead of waiting forever, and so does a 1
    // MiB write that would fill the ring.
    EXPECT_EQ(ossocket.Read(achBuffer, sizeof(achBuffer), &u32Read, -1, 0, nullptr, nullptr, false), OS_STS_FAIL);
    std::string szBlock(1 << 20, 'x');
    uint32_t u32Written = 0;
    EXPECT_EQ(ossocket.Write(szBlock.data(), static_cast<uint32_t>(szBlock.size()), &u32Written, -1, 0, true),
              OS_STS_FAIL);
}

// Each side's Cancel ends its own wait; a ring time-out is a retry to ReadString.
TEST_F(SocketLocalTest, CancelEndsTheCallersOwnWait)
{
    COsSocket ossocket;
    std::string szName = CreateTwoWay(ossocket);
    std::thread threadCancel([&] {
        OsPlatSleep(50);
        ossocket.Cancel();
    });
    // Cancel ends an Accept without limit, and the socket can still accept afterwards.
    EXPECT_EQ(ossocket.Accept(-1, nullptr, nullptr), OS_STS_CANCELLED);
    threadCancel.join();
    COsSocket ossocketPeer;
    ASSERT_EQ(ossocketPeer.Connect("@SHAREDMEMORY", szName.c_str(), nullptr, 0, 0, 2000, true, false, 1),
              OS_STS_SUCCESS);
    ASSERT_EQ(ossocket.Accept(5000, nullptr, nullptr), OS_STS_SUCCESS);
    char szBuffer[16];
    uint32_t u32Read = 0;
    // On a ring, a wait of 20 with nothing to read makes ReadString answer OS_STS_RETRY.
    EXPECT_EQ(ossocketPeer.ReadString(szBuffer, sizeof(szBuffer), &u32Read, 20, 0), OS_STS_RETRY);
    std::thread threadPeerCancel([&] {
        OsPlatSleep(50);
        ossocketPeer.Cancel();
    });
    // The peer's own Cancel ends the peer's read with OS_STS_CANCELLED.
    EXPECT_EQ(ossocketPeer.Read(szBuffer, sizeof(szBuffer), &u32Read, 10000, 0, nullptr, nullptr, false),
              OS_STS_CANCELLED);
    threadPeerCancel.join();
}

// The ring file and the events are the creating user's alone.
TEST_F(SocketLocalTest, AnotherUserCannotConnect)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to run a process as another user";
    }
    // The folder must be reachable by the other user, so any refusal comes from the ring and its
    // events, not from the folder.
    ASSERT_EQ(chmod(Dir().c_str(), 0755), 0);
    COsSocket ossocket;
    std::string szName = CreateTwoWay(ossocket);
    pid_t pid = fork();
    if (pid == 0) {
        // The group is changed first, because once root is given up setgid would be refused.
        if (setgid(65534) != 0 || setuid(65534) != 0) {
            _exit(3);
        }
        EOSSTS eossts = OS_STS_SUCCESS;
        {
            COsSocket ossocketPeer;
            eossts = ossocketPeer.Connect("@SHAREDMEMORY", szName.c_str(), nullptr, 0, 0, 2000, true, false, 1);
        }
        // Exits with 0 when the Connect was refused, 1 if it got through, and 3 if the identity
        // change failed.
        _exit(eossts == OS_STS_SUCCESS ? 1 : 0);
    }
    EXPECT_EQ(WaitCode(pid), 0);
    // Nothing reached the creator.
    EXPECT_EQ(ossocket.Accept(100, nullptr, nullptr), OS_STS_TIMEOUT);
}

// With the services started, a generated name lies in the log folder's
// "socket" folder and carries the tag only as a file-name part.
class SocketServicesTest : public OsTestEnv {
protected:
    void SetUp() override
    {
        OsTestEnv::SetUp();
        // Set before OsServicesStart, so the setting is already in place when the services start.
        setenv("ZVS_USEUSERSFOLDER", "0", 1);
        OsServicesStart(nullptr);
    }
    void TearDown() override
    {
        OsServicesStop();
        OsTestEnv::TearDown();
    }
};

TEST_F(SocketServicesTest, GeneratedNamesLieInTheLogFolderWithASafeTag)
{
    ASSERT_NE(g_poscfg, nullptr);
    std::string szFolder = std::string(g_poscfg->Get(OS_CFGSECTION_MAIN, OS_CFGTAG_LOGDIRECTORY)) + "/socket/";
    COsSocket ossocket;
    // A null host with port "0" asks for a generated two-way name. Used as a path, the tag
    // "../a/b" would climb out of the folder.
    ASSERT_EQ(ossocket.SocketCreate(nullptr, "0", OS_SOCKETTYPE_SHAREDMEMORY, "../a/b"), OS_STS_SUCCESS);
    char szPort[2 * OS_SOCKET_NAMESIZE] = {};
    ASSERT_EQ(ossocket.GetName(nullptr, 0, szPort, sizeof(szPort)), OS_STS_SUCCESS);
    std::string szNames = szPort;
    size_t sizetSplit = szNames.find(';');
    ASSERT_NE(sizetSplit, std::string::npos);
    std::string aszName[2] = {szNames.substr(0, sizetSplit), szNames.substr(sizetSplit + 1)};
    // The tag appears with '/' turned into '_' ("../a/b" becomes ".._a_b"), followed by "_pid" and
    // this process's id.
    std::string szSuffix = ".._a_b_pid" + std::to_string(getpid()) + ".socket";
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(aszName[i]);
        // rfind with position 0 tests for a prefix: the folder, then 'r' for the first name and
        // 'w' for the second.
        EXPECT_EQ(aszName[i].rfind(szFolder + (i == 0 ? "r" : "w"), 0), 0u);
        // Between the letter and the suffix come 17 characters that the test checks only by count.
        EXPECT_EQ(aszName[i].size(), szFolder.size() + 1 + 17 + szSuffix.size());
        EXPECT_EQ(aszName[i].substr(aszName[i].size() - szSuffix.size()), szSuffix);
        EXPECT_TRUE(OsTestExists(aszName[i]));
    }
}

} // namespace
