// The device lock of one scanner taken and given back by two processes in
// turn, each through a session of its own, against the floor: the same
// turns with a bare flock of one file. A round is one lock and unlock in
// each process, handed over through a pipe both sides pay alike. The
// program prints the ratio of times at the end.
#include <benchmark/benchmark.h>

#include "bench_ratioreporter.h"
#include "bench_sandbox.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <string>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "os_coscfg.h"
#include "os_cosservices.h"
#include "usb/session/os_cosusb.h"
#include "usb/session/os_cosusbimpl.h"

namespace {

constexpr char kSerial[] = "BENCH01";

std::string s_szRoot;
std::string s_szLockFolder;

// Every folder the services use lies in a private temporary tree.
void Sandbox()
{
    s_szRoot = BenchSandbox();
    s_szLockFolder = s_szRoot + "/devices";
}

// The services and a session on the bench's scanner, in this process.
class Side {
public:
    Side()
    {
        OsServicesStart(nullptr);
        g_poscfg->Set(OS_CFGSECTION_MAIN, OS_CFGTAG_DEVICEDIRECTORYLEGACY, s_szLockFolder.c_str());
        m_posusb = std::make_unique<COsUsb>();
        OsUsbImplPod *p = m_posusb->GetImpl()->GetPod();
        OsUsbFind &osusbfind = p->m_osusbinfo.osusbfind;
        osusbfind.eosusbwire = OS_USBWIRE_USB;
        osusbfind.lVid = 0x1f0a;
        osusbfind.lPid = 0x00ab;
        memcpy(osusbfind.szSerialNumber, kSerial, sizeof(kSerial));
        osusbfind.eosusbconnection = 1;
        p->m_posusbinfo = &p->m_osusbinfo;
    }
    ~Side()
    {
        m_posusb.reset();
        OsServicesStop();
    }
    Side(const Side &) = delete;
    Side &operator=(const Side &) = delete;

    // A lock and its unlock; false when the lock was not had at once.
    bool Turn() { return m_posusb->Lock(0) == OS_STS_SUCCESS && m_posusb->Unlock() == OS_STS_SUCCESS; }

private:
    std::unique_ptr<COsUsb> m_posusb;
};

// The floor: a descriptor of the one file, flocked and unflocked.
class FlockSide {
public:
    FlockSide() : m_hFile(open((s_szLockFolder + "/flock.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {}
    ~FlockSide() { close(m_hFile); }
    FlockSide(const FlockSide &) = delete;
    FlockSide &operator=(const FlockSide &) = delete;

    bool Turn() { return flock(m_hFile, LOCK_EX | LOCK_NB) == 0 && flock(m_hFile, LOCK_UN) == 0; }

private:
    int m_hFile;
};

// The other process: takes its turn on each byte from the parent and
// answers 'K', or 'F' when its lock was refused; ends with the pipe.
struct Partner {
    pid_t pid = -1;
    int hTo = -1;
    int hFrom = -1;
};
Partner s_partner;

template <typename T>
void PartnerLoop(int a_hIn, int a_hOut)
{
    T side;
    char ch;
    while (read(a_hIn, &ch, 1) == 1) {
        ch = side.Turn() ? 'K' : 'F';
        if (write(a_hOut, &ch, 1) != 1) {
            break;
        }
    }
}

// Forked before this process starts anything, so the child has no
// threads it would lack.
template <typename T>
void StartPartner()
{
    std::filesystem::create_directories(s_szLockFolder);
    int ahTo[2];
    int ahFrom[2];
    if (pipe2(ahTo, O_CLOEXEC) != 0 || pipe2(ahFrom, O_CLOEXEC) != 0) {
        abort();
    }
    s_partner.pid = fork();
    if (s_partner.pid == 0) {
        close(ahTo[1]);
        close(ahFrom[0]);
        PartnerLoop<T>(ahTo[0], ahFrom[1]);
        _exit(0);
    }
    close(ahTo[0]);
    close(ahFrom[1]);
    s_partner.hTo = ahTo[1];
    s_partner.hFrom = ahFrom[0];
}

void StopPartner()
{
    close(s_partner.hTo);
    close(s_partner.hFrom);
    waitpid(s_partner.pid, nullptr, 0);
    s_partner = {};
}

bool PartnerTurn()
{
    char ch = 'T';
    return write(s_partner.hTo, &ch, 1) == 1 && read(s_partner.hFrom, &ch, 1) == 1 && ch == 'K';
}

template <typename T>
void Rounds(benchmark::State &a_state)
{
    StartPartner<T>();
    {
        T side;
        for (auto _ : a_state) {
            if (!side.Turn() || !PartnerTurn()) {
                abort();
            }
        }
    }
    StopPartner();
    a_state.SetItemsProcessed(static_cast<int64_t>(a_state.iterations()) * 2);
}

void BM_SessionLockTurns(benchmark::State &a_state)
{
    Rounds<Side>(a_state);
}

void BM_FlockTurns(benchmark::State &a_state)
{
    Rounds<FlockSide>(a_state);
}


} // namespace

BENCHMARK(BM_SessionLockTurns)->UseRealTime()->Iterations(20000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FlockTurns)->UseRealTime()->Iterations(20000)->Unit(benchmark::kMicrosecond);

int main(int argc, char **argv)
{
    Sandbox();
    benchmark::Initialize(&argc, argv);
    BenchRatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    if (reporter.Time("BM_SessionLockTurns") > 0 && reporter.Time("BM_FlockTurns") > 0) {
        printf("two processes in turn, session lock / bare flock time per round: %.2f\n",
               reporter.Time("BM_SessionLockTurns") / reporter.Time("BM_FlockTurns"));
    }
    std::filesystem::remove_all(s_szRoot);
    return 0;
}
