// The socket object on loopback against bare POSIX sockets doing the same
// (the floor): throughput in 64 KiB blocks, and request/response round
// trips of 64 bytes; and the local socket's round trips against an AF_UNIX
// socket pair. The object tries each transfer first and polls its socket
// with its cancel event only when it would block, where the floor blocks
// in the call. The program prints each ratio of times at the end.
#include <benchmark/benchmark.h>

#include "bench_ratioreporter.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "os_coscfg.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cossocket.h"
#include "os_cossync.h"

namespace {

// Size of each timed write in the throughput runs.
constexpr uint32_t kBlock = 64 * 1024;
// Size of each request and of its echoed reply in the round-trip runs.
constexpr uint32_t kRequest = 64;

// Setup hook for the object benchmarks. It creates a log sent to /dev/null and a memory service
// before each run, and StopServices removes them after it.
void StartServices(const benchmark::State &)
{
    g_poslog = new COsLog("bench", "/dev/null", 0, nullptr);
    new COsMem(OS_MEM_METHOD_MALLOC, 1);
}

void StopServices(const benchmark::State &)
{
    delete g_posmem;
    delete g_poslog;
    g_poslog = nullptr;
}

void ObjectPair(COsSocket &a_ossocketClient, COsSocket &a_ossocketServer)
{
    // Receives, as text, the port the system picked.
    char szPort[16] = {};
    // Port "0" lets the system choose a free port, which GetName then reports for the client's
    // Connect. Connect and Accept each wait up to 2000 ms, and any failure aborts the program
    // because the benchmark has no pair to run on.
    if (a_ossocketServer.SocketCreate("127.0.0.1", "0", OS_SOCKETTYPE_TCP, nullptr) != OS_STS_SUCCESS ||
        a_ossocketServer.Listen(1) != OS_STS_SUCCESS ||
        a_ossocketServer.GetName(nullptr, 0, szPort, sizeof(szPort)) != OS_STS_SUCCESS ||
        a_ossocketClient.Connect("127.0.0.1", szPort, nullptr, 0, 0, 2000, true, true, OS_SOCKETTLS_NONE) !=
            OS_STS_SUCCESS ||
        a_ossocketServer.Accept(2000, nullptr, nullptr) != OS_STS_SUCCESS) {
        abort();
    }
}

// Blocking descriptors with the system's defaults, as the object has them
// without a configuration (no no-delay).
void PosixPair(int *a_plClient, int *a_plServer)
{
    // The zeroed address leaves port 0, so bind picks a free loopback port. getsockname writes
    // that port back into the same struct, which connect then uses.
    int lListen = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sockaddrin = {};
    sockaddrin.sin_family = AF_INET;
    sockaddrin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t socklen = sizeof(sockaddrin);
    if (bind(lListen, reinterpret_cast<sockaddr *>(&sockaddrin), sizeof(sockaddrin)) != 0 || listen(lListen, 1) != 0 ||
        getsockname(lListen, reinterpret_cast<sockaddr *>(&sockaddrin), &socklen) != 0) {
        abort();
    }
    *a_plClient = socket(AF_INET, SOCK_STREAM, 0);
    // connect completes against the listen backlog before accept is called, so one thread can make
    // both ends.
    if (connect(*a_plClient, reinterpret_cast<sockaddr *>(&sockaddrin), sizeof(sockaddrin)) != 0) {
        abort();
    }
    *a_plServer = accept(lListen, nullptr, nullptr);
    // Only the listener is closed; the accepted descriptor remains the server end.
    close(lListen);
}

bool PosixSendAll(int a_lFd, const char *a_pch, size_t a_sizet)
{
    while (a_sizet > 0) {
        // MSG_NOSIGNAL makes a send to a closed peer return an error instead of raising SIGPIPE,
        // which would end the process.
        ssize_t ssz = send(a_lFd, a_pch, a_sizet, MSG_NOSIGNAL);
        if (ssz <= 0) {
            return false;
        }
        a_pch += ssz;
        a_sizet -= static_cast<size_t>(ssz);
    }
    return true;
}

bool PosixRecvAll(int a_lFd, char *a_pch, size_t a_sizet)
{
    while (a_sizet > 0) {
        ssize_t ssz = recv(a_lFd, a_pch, a_sizet, 0);
        // Zero means the peer shut down, and the echo and drain loops end on it.
        if (ssz <= 0) {
            return false;
        }
        a_pch += ssz;
        a_sizet -= static_cast<size_t>(ssz);
    }
    return true;
}

bool ObjectReadAll(COsSocket &a_ossocket, char *a_pch, uint32_t a_u32Size)
{
    while (a_u32Size > 0) {
        uint32_t u32Read = 0;
        // Each call may return fewer bytes than asked, so the loop continues with the remainder.
        // It gives up on the first non-success, and each wait is bounded by 5000 ms.
        if (a_ossocket.Read(a_pch, a_u32Size, &u32Read, 5000, 0, nullptr, nullptr, true) != OS_STS_SUCCESS) {
            return false;
        }
        a_pch += u32Read;
        a_u32Size -= u32Read;
    }
    return true;
}

void BM_ObjectThroughput(benchmark::State &a_state)
{
    COsSocket ossocketClient;
    COsSocket ossocketServer;
    ObjectPair(ossocketClient, ossocketServer);
    // The drain thread keeps the server side reading so the client's writes do not stall on a full
    // buffer. It leaves only when a server Read stops succeeding.
    std::thread threadDrain([&] {
        std::vector<char> achBuffer(kBlock);
        uint32_t u32Read = 0;
        while (ossocketServer.Read(achBuffer.data(), kBlock, &u32Read, -1, 0, nullptr, nullptr, true) ==
               OS_STS_SUCCESS) {
        }
    });
    std::string szBlock(kBlock, 'x');
    for (auto _ : a_state) {
        uint32_t u32Written = 0;
        // One 64 KiB write per iteration, each allowed 5000 ms.
        if (ossocketClient.Write(szBlock.data(), kBlock, &u32Written, 5000, 0, true) != OS_STS_SUCCESS) {
            a_state.SkipWithError("write failed");
            break;
        }
    }
    // Disconnect comes before join because the drain loop leaves only when the server's Read
    // fails.
    ossocketClient.Disconnect(false);
    threadDrain.join();
    // For example, 1,000 iterations report 65,536,000 bytes.
    a_state.SetBytesProcessed(static_cast<int64_t>(a_state.iterations()) * kBlock);
}

void BM_PosixThroughput(benchmark::State &a_state)
{
    int lClient = -1;
    int lServer = -1;
    PosixPair(&lClient, &lServer);
    std::thread threadDrain([&] {
        std::vector<char> achBuffer(kBlock);
        while (recv(lServer, achBuffer.data(), kBlock, 0) > 0) {
        }
    });
    std::string szBlock(kBlock, 'x');
    for (auto _ : a_state) {
        if (!PosixSendAll(lClient, szBlock.data(), kBlock)) {
            a_state.SkipWithError("send failed");
            break;
        }
    }
    // Shutting down both directions makes the server's recv return 0, which ends the drain thread.
    // The descriptors are closed only after join, so the thread never reads a closed one.
    shutdown(lClient, SHUT_RDWR);
    threadDrain.join();
    close(lClient);
    close(lServer);
    a_state.SetBytesProcessed(static_cast<int64_t>(a_state.iterations()) * kBlock);
}

// The server answers each request with one of the same size.
void ObjectEcho(COsSocket *a_possocket, uint32_t a_u32Size)
{
    std::vector<char> achBuffer(a_u32Size);
    uint32_t u32Written = 0;
    // Reads one full request, writes it back unchanged, and stops at the first failure of either
    // step.
    while (ObjectReadAll(*a_possocket, achBuffer.data(), a_u32Size) &&
           a_possocket->Write(achBuffer.data(), a_u32Size, &u32Written, 5000, 0, true) == OS_STS_SUCCESS) {
    }
}

void ObjectRoundTrips(benchmark::State &a_state, COsSocket &a_ossocketClient)
{
    // The same buffer holds each request and then the reply that overwrites it.
    char achRequest[kRequest] = {};
    for (auto _ : a_state) {
        uint32_t u32Written = 0;
        if (a_ossocketClient.Write(achRequest, kRequest, &u32Written, 5000, 0, true) != OS_STS_SUCCESS ||
            !ObjectReadAll(a_ossocketClient, achRequest, kRequest)) {
            a_state.SkipWithError("round trip failed");
            break;
        }
    }
    // One item per round trip, 64 bytes each way.
    a_state.SetItemsProcessed(static_cast<int64_t>(a_state.iterations()));
}

void BM_ObjectRoundTrip(benchmark::State &a_state)
{
    COsSocket ossocketClient;
    COsSocket ossocketServer;
    ObjectPair(ossocketClient, ossocketServer);
    // The echo thread gets the server by pointer and kRequest by value.
    std::thread threadEcho(ObjectEcho, &ossocketServer, kRequest);
    ObjectRoundTrips(a_state, ossocketClient);
    ossocketClient.Disconnect(false);
    threadEcho.join();
}

void PosixRoundTrips(benchmark::State &a_state, int a_lClient, int a_lServer)
{
    // The server descriptor is captured by value, so the thread does not depend on the caller's
    // arguments.
    std::thread threadEcho([a_lServer] {
        char achBuffer[kRequest];
        while (PosixRecvAll(a_lServer, achBuffer, kRequest) && PosixSendAll(a_lServer, achBuffer, kRequest)) {
        }
    });
    char achRequest[kRequest] = {};
    for (auto _ : a_state) {
        if (!PosixSendAll(a_lClient, achRequest, kRequest) || !PosixRecvAll(a_lClient, achRequest, kRequest)) {
            a_state.SkipWithError("round trip failed");
            break;
        }
    }
    // shutdown on the client makes the echo thread's recv return 0 before join. Both descriptors,
    // a socket pair's included, are closed here.
    shutdown(a_lClient, SHUT_RDWR);
    threadEcho.join();
    close(a_lClient);
    close(a_lServer);
    a_state.SetItemsProcessed(static_cast<int64_t>(a_state.iterations()));
}

void BM_PosixRoundTrip(benchmark::State &a_state)
{
    int lClient = -1;
    int lServer = -1;
    PosixPair(&lClient, &lServer);
    PosixRoundTrips(a_state, lClient, lServer);
}

// Both ends in one process, on two threads; the rings live in a private folder.
void BM_LocalRoundTrip(benchmark::State &a_state)
{
    // mkdtemp replaces the six X characters with a unique name and creates the folder.
    char szFolder[] = "/tmp/zvsbench.XXXXXX";
    if (mkdtemp(szFolder) == nullptr) {
        abort();
    }
    // Set before SocketCreate, and reset to nullptr at the end after both sockets are
    // disconnected.
    OsSyncSetGroupDirectory(szFolder);
    // Two paths joined by ';', for example
    // /tmp/zvsbench.Ab12Cd/r.socket;/tmp/zvsbench.Ab12Cd/w.socket.
    std::string szPort = std::string(szFolder) + "/r.socket;" + szFolder + "/w.socket";
    COsSocket ossocketServer;
    COsSocket ossocketClient;
    if (ossocketServer.SocketCreate("@SHAREDMEMORY", szPort.c_str(), OS_SOCKETTYPE_SHAREDMEMORY, nullptr) !=
        OS_STS_SUCCESS) {
        a_state.SkipWithError("local create failed");
        return;
    }
    char szName[1100] = {};
    // The name the server reports is what the client passes to Connect.
    ossocketServer.GetName(nullptr, 0, szName, sizeof(szName));
    // Accept runs on its own thread because it waits for this thread's Connect. After accepting,
    // the same thread echoes requests.
    std::thread threadAccept([&] {
        if (ossocketServer.Accept(5000, nullptr, nullptr) == OS_STS_SUCCESS) {
            ObjectEcho(&ossocketServer, kRequest);
        }
    });
    if (ossocketClient.Connect("@SHAREDMEMORY", szName, nullptr, 0, 0, 2000, true, false, OS_SOCKETTLS_NONE) ==
        OS_STS_SUCCESS) {
        ObjectRoundTrips(a_state, ossocketClient);
    } else {
        a_state.SkipWithError("local connect failed");
    }
    // Cancel is called before join, and both sockets are disconnected only after the join, so no
    // Disconnect overlaps the echo loop.
    ossocketServer.Cancel();
    threadAccept.join();
    ossocketClient.Disconnect(false);
    ossocketServer.Disconnect(false);
    OsSyncSetGroupDirectory(nullptr);
    std::filesystem::remove_all(szFolder);
}

void BM_UnixPairRoundTrip(benchmark::State &a_state)
{
    int afd[2];
    // A connected AF_UNIX stream pair needs no listener; afd[0] acts as the client and afd[1] as
    // the server.
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, afd) != 0) {
        abort();
    }
    PosixRoundTrips(a_state, afd[0], afd[1]);
}


} // namespace

// Only the object benchmarks get the services hooks. Real time counts the work done on the helper
// threads, which the main thread's CPU time would miss.
BENCHMARK(BM_ObjectThroughput)->Setup(StartServices)->Teardown(StopServices)->UseRealTime();
BENCHMARK(BM_PosixThroughput)->UseRealTime();
BENCHMARK(BM_ObjectRoundTrip)->Setup(StartServices)->Teardown(StopServices)->UseRealTime();
BENCHMARK(BM_PosixRoundTrip)->UseRealTime();
BENCHMARK(BM_LocalRoundTrip)->Setup(StartServices)->Teardown(StopServices)->UseRealTime();
BENCHMARK(BM_UnixPairRoundTrip)->UseRealTime();

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    BenchRatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    // Each row holds a label, the object benchmark and its floor.
    const char *const aapszPairs[][3] = {
        {"64 KiB blocks", "BM_ObjectThroughput", "BM_PosixThroughput"},
        {"64-byte round trips", "BM_ObjectRoundTrip", "BM_PosixRoundTrip"},
        {"local 64-byte round trips", "BM_LocalRoundTrip", "BM_UnixPairRoundTrip"},
    };
    for (const auto &apszPair : aapszPairs) {
        // A pair is printed only when both times are positive; for example, 12 µs against 10 µs
        // prints 1.20.
        if (reporter.Time(apszPair[1]) > 0 && reporter.Time(apszPair[2]) > 0) {
            printf("%s, object / floor time: %.2f\n", apszPair[0],
                   reporter.Time(apszPair[1]) / reporter.Time(apszPair[2]));
        }
    }
    return 0;
}
