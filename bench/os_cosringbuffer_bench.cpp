// Messages per second and bytes per second from one process to another
// through the ring buffer, side by side with a pipe and a POSIX message
// queue doing the same exchange, for 64-byte and 64 KiB messages. The
// reader is a forked child that drains each batch of messages and then
// acknowledges it on a pipe, so every transport pays the same hand-back.
// At the end it prints the ring's time over the pipe's for each size, from
// the medians when the run repeats.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <cstdio>
#include <functional>
#include <map>
#include <mqueue.h>
#include <poll.h>
#include <sched.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cosringbuffer.h"

namespace {

// Messages sent in each timed iteration before the parent waits for one acknowledgement. A batch
// is 16,384 bytes with 64-byte messages and 16 MiB with 65,536-byte ones.
constexpr int64_t kBatch = 256;
// Passed to Create. A batch of 65,536-byte messages is 16 MiB, sixteen times this value.
constexpr uint32_t kRingSize = 1 << 20;

// One direction of the exchange: the parent's send and the child's receive
// of up to a buffer's worth, answering the bytes taken.
struct Transport {
    // Called only in the parent. It must hand over the whole message before it returns, looping or
    // yielding as its transport needs.
    std::function<void(const uint8_t *, size_t)> fnSend;
    // Called only in the child. When nothing is waiting it must return 0 instead of blocking,
    // which is the child's cue to check the stop pipe and yield.
    std::function<size_t(uint8_t *, size_t)> fnReceive;
};

// Writes every byte to a_hFd, resuming after partial writes and retrying when a signal interrupts.
// Any other failure ends the calling process at once through _exit with status 3.
void WriteAll(int a_hFd, const uint8_t *a_pu8, size_t a_sizet)
{
    while (a_sizet > 0) {
        ssize_t sizetDone = write(a_hFd, a_pu8, a_sizet);
        if (sizetDone <= 0 && errno != EINTR) {
            _exit(3);
        }
        if (sizetDone > 0) {
            a_pu8 += sizetDone;
            a_sizet -= static_cast<size_t>(sizetDone);
        }
    }
}

// Runs the batches: the child receives kBatch messages, acknowledges,
// and ends when the parent closes the acknowledgement pipe's far side.
void Exchange(benchmark::State &a_state, const std::function<void()> &a_fnChildAttach, const Transport &a_transport)
{
    // The benchmark argument is the message size, 64 or 65,536.
    const auto sizetMessage = static_cast<size_t>(a_state.range(0));
    // ahAck carries one byte from child to parent for each finished batch. ahStop carries the
    // parent's single byte that tells the child to leave.
    int ahAck[2];
    int ahStop[2];
    if (pipe(ahAck) != 0 || pipe(ahStop) != 0) {
        a_state.SkipWithError("pipe");
        return;
    }
    // The child inherits both pipes and any descriptor or ring made before this point. It never
    // returns from this branch, leaving only through _exit.
    pid_t pid = fork();
    if (pid == 0) {
        // The child attaches after the fork, so the ring transport's reader exists only in the
        // child's copy of the process.
        a_fnChildAttach();
        std::vector<uint8_t> au8Buffer(sizetMessage);
        // The child counts bytes rather than messages, so a message the transport splits into
        // pieces still counts once; for example, 256 × 64 = 16,384 bytes close a small batch.
        const size_t sizetBatch = sizetMessage * kBatch;
        for (;;) {
            size_t sizetTaken = 0;
            while (sizetTaken < sizetBatch) {
                size_t sizetNow = a_transport.fnReceive(au8Buffer.data(), au8Buffer.size());
                sizetTaken += sizetNow;
                // The child looks at ahStop only after an empty receive. poll with a zero timeout
                // returns at once, and _exit skips the exit handlers and static destructors
                // inherited from the parent.
                if (sizetNow == 0) {
                    struct pollfd pfd = {ahStop[0], POLLIN, 0};
                    if (poll(&pfd, 1, 0) == 1) {
                        _exit(0);
                    }
                    sched_yield();
                }
            }
            // One byte per batch releases the parent's blocking read.
            WriteAll(ahAck[1], reinterpret_cast<const uint8_t *>("a"), 1);
        }
    }
    std::vector<uint8_t> au8Message(sizetMessage, 0x42);
    // Each timed iteration is one batch: kBatch sends, then a blocking wait for the child's
    // acknowledgement.
    for (auto _ : a_state) {
        for (int64_t lMessage = 0; lMessage < kBatch; ++lMessage) {
            a_transport.fnSend(au8Message.data(), au8Message.size());
        }
        char ch;
        if (read(ahAck[0], &ch, 1) != 1) {
            a_state.SkipWithError("the reader ended");
            break;
        }
    }
    // The child sees the stop byte at its next empty receive. waitpid then reaps it before the
    // descriptors are closed.
    WriteAll(ahStop[1], reinterpret_cast<const uint8_t *>("s"), 1);
    waitpid(pid, nullptr, 0);
    for (int h : {ahAck[0], ahAck[1], ahStop[0], ahStop[1]}) {
        close(h);
    }
    // Counts are per message and per byte; for example, 10 iterations at 64 bytes report 2,560
    // items and 163,840 bytes.
    a_state.SetItemsProcessed(a_state.iterations() * kBatch);
    a_state.SetBytesProcessed(a_state.iterations() * kBatch * static_cast<int64_t>(sizetMessage));
}

std::string RingPath()
{
    // An unset or empty TMPDIR falls back to /tmp. The process id suffix, as in
    // /tmp/zvsringbench.4242, keeps separate runs apart.
    const char *szTemp = getenv("TMPDIR");
    return std::string(szTemp != nullptr && *szTemp != '\0' ? szTemp : "/tmp") + "/zvsringbench." +
           std::to_string(getpid());
}

void BM_RingBuffer(benchmark::State &a_state)
{
    // Made before the ring and deleted through g_posmem both on the skip path and after Close.
    new COsMem(OS_MEM_METHOD_MALLOC, 1);
    std::string szPath = RingPath();
    COsRingBuffer oswriter;
    if (oswriter.Create(szPath.c_str(), 1, kRingSize) != OS_STS_SUCCESS) {
        a_state.SkipWithError("ring create");
        delete g_posmem;
        return;
    }
    COsRingBuffer *posreader = nullptr;
    // The sender adds what each successful Write reports and passes the offset already sent,
    // yielding when Write does not succeed, so a message larger than the free space crosses in
    // several calls.
    Transport transport = {[&](const uint8_t *a_pu8, size_t a_sizet) {
                               uint32_t u32Sent = 0;
                               while (u32Sent < a_sizet) {
                                   uint32_t u32Now = 0;
                                   if (oswriter.Write(a_pu8, u32Sent, static_cast<uint32_t>(a_sizet) - u32Sent,
                                                      &u32Now) == OS_STS_SUCCESS) {
                                       u32Sent += u32Now;
                                   } else {
                                       sched_yield();
                                   }
                               }
                           },
                           [&](uint8_t *a_pu8, size_t a_sizet) -> size_t {
                               uint32_t u32Read = 0;
                               uint32_t u32Remaining = 0;
                               // Any status other than success counts as nothing read, which sends
                               // the child to its stop check.
                               return posreader->Read(a_pu8, 0, static_cast<uint32_t>(a_sizet), &u32Read,
                                                      &u32Remaining) == OS_STS_SUCCESS
                                          ? u32Read
                                          : 0;
                           }};
    Exchange(
        a_state,
        [&] {
            // Runs in the child. Connect is retried while it reports busy, and any other failure
            // ends the child with status 2.
            posreader = new COsRingBuffer();
            EOSSTS eossts = OS_STS_BUSY;
            while ((eossts = posreader->Connect(szPath.c_str(), 0)) == OS_STS_BUSY) {
                sched_yield();
            }
            if (eossts != OS_STS_SUCCESS) {
                _exit(2);
            }
        },
        transport);
    oswriter.Close();
    delete g_posmem;
}

void BM_Pipe(benchmark::State &a_state)
{
    int ahPipe[2];
    if (pipe(ahPipe) != 0) {
        a_state.SkipWithError("pipe");
        return;
    }
    // Only the read end is non-blocking, so the child's receive returns 0 on an empty pipe, while
    // the parent's writes still block when the pipe is full. The flag is set before Exchange
    // forks, so the child's end has it too.
    fcntl(ahPipe[0], F_SETFL, O_NONBLOCK);
    Transport transport = {[&](const uint8_t *a_pu8, size_t a_sizet) { WriteAll(ahPipe[1], a_pu8, a_sizet); },
                           [&](uint8_t *a_pu8, size_t a_sizet) -> size_t {
                               ssize_t sizetRead = read(ahPipe[0], a_pu8, a_sizet);
                               return sizetRead > 0 ? static_cast<size_t>(sizetRead) : 0;
                           }};
    Exchange(
        a_state, [] {}, transport);
    close(ahPipe[0]);
    close(ahPipe[1]);
}

// A queue whose messages hold a_lSize bytes, or the system's largest size
// when that is smaller (fs.mqueue.msgsize_max, 8,192 unless raised): a
// message then goes as several pieces.
mqd_t OpenQueue(int64_t a_lSize, long *a_plPiece)
{
    std::string szName = "/zvsringbench." + std::to_string(getpid());
    // Tries the full size first, then 8,192. A size of 64 opens at once with 64-byte pieces, while
    // 65,536 above the limit falls back to 8,192-byte pieces, eight per message.
    for (long lPiece : {static_cast<long>(a_lSize), 8192L}) {
        struct mq_attr mqattr = {};
        mqattr.mq_maxmsg = 10;
        mqattr.mq_msgsize = std::min(lPiece, static_cast<long>(a_lSize));
        // With O_EXCL and the pid in the name, a queue left under the same name is refused rather
        // than reused.
        mqd_t mqd = mq_open(szName.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600, &mqattr);
        if (mqd != static_cast<mqd_t>(-1)) {
            // Unlinking at once removes only the name. The open descriptor, later shared with the
            // forked child, keeps the queue alive until both ends close it.
            mq_unlink(szName.c_str());
            *a_plPiece = mqattr.mq_msgsize;
            return mqd;
        }
    }
    return static_cast<mqd_t>(-1);
}

void BM_MessageQueue(benchmark::State &a_state)
{
    long lPiece = 0;
    mqd_t mqd = OpenQueue(a_state.range(0), &lPiece);
    if (mqd == static_cast<mqd_t>(-1)) {
        a_state.SkipWithError("mq_open");
        return;
    }
    // The label marks runs where each message went as several queue messages.
    a_state.SetLabel(lPiece < a_state.range(0) ? "in pieces of " + std::to_string(lPiece) : "");
    const auto sizetPiece = static_cast<size_t>(lPiece);
    Transport transport = {
        [&](const uint8_t *a_pu8, size_t a_sizet) {
            for (size_t sizetAt = 0; sizetAt < a_sizet; sizetAt += sizetPiece) {
                size_t sizetNow = std::min(sizetPiece, a_sizet - sizetAt);
                // The queue is opened in blocking mode, so mq_send waits while the queue holds its
                // 10 messages, stalling the parent until the child receives.
                while (mq_send(mqd, reinterpret_cast<const char *>(a_pu8 + sizetAt), sizetNow, 0) != 0) {
                }
            }
        },
        [&](uint8_t *a_pu8, size_t a_sizet) -> size_t {
            // A zero absolute timeout is already past, so on an empty queue mq_timedreceive
            // returns at once with ETIMEDOUT and the receive reports 0.
            struct timespec timespecNow = {0, 0};
            // mq_timedreceive fails with EMSGSIZE when this length is below the queue's message
            // size.
            ssize_t sizetRead = mq_timedreceive(mqd, reinterpret_cast<char *>(a_pu8), std::max(a_sizet, sizetPiece),
                                                nullptr, &timespecNow);
            return sizetRead > 0 ? static_cast<size_t>(sizetRead) : 0;
        }};
    Exchange(
        a_state, [] {}, transport);
    mq_close(mqd);
}

// Keeps each benchmark's real time per batch: the median where there is
// one, else the single run's.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &a_avrun) override
    {
        for (const Run &run : a_avrun) {
            // Only iteration runs and the median aggregate are kept; other aggregates are ignored.
            bool blMedian = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            if (run.run_type == Run::RT_Iteration || blMedian) {
                std::string szName = run.benchmark_name();
                // UseRealTime appends /real_time to the name, so BM_Pipe/64/real_time becomes
                // BM_Pipe/64, the key PrintRatios looks up.
                szName = szName.substr(0, szName.find("/real_time"));
                // A median always replaces the stored value. A plain run is kept only if it is the
                // first seen, so with repetitions the median wins.
                if (blMedian || m_mapTime.count(szName) == 0) {
                    // Real time per iteration, that is per batch of 256 messages, in the run's
                    // time unit.
                    m_mapTime[szName] = run.GetAdjustedRealTime();
                }
            }
        }
        ConsoleReporter::ReportRuns(a_avrun);
    }

    void PrintRatios() const
    {
        // These sizes match the Arg values registered below. A ratio above 1 means the ring took
        // longer than the pipe.
        for (const char *szSize : {"64", "65536"}) {
            auto itRing = m_mapTime.find(std::string("BM_RingBuffer/") + szSize);
            auto itPipe = m_mapTime.find(std::string("BM_Pipe/") + szSize);
            if (itRing != m_mapTime.end() && itPipe != m_mapTime.end() && itPipe->second > 0) {
                printf("ring / pipe at %s bytes: %.2f\n", szSize, itRing->second / itPipe->second);
            }
        }
    }

private:
    std::map<std::string, double> m_mapTime;
};

} // namespace

BENCHMARK(BM_RingBuffer)->Arg(64)->Arg(65536)->UseRealTime();
BENCHMARK(BM_Pipe)->Arg(64)->Arg(65536)->UseRealTime();
BENCHMARK(BM_MessageQueue)->Arg(64)->Arg(65536)->UseRealTime();

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    // Arguments the library did not recognise end the program with status 1 before any benchmark
    // runs.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // The ratios are printed after every run has been reported and before Shutdown.
    reporter.PrintRatios();
    benchmark::Shutdown();
    return 0;
}
