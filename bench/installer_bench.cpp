// An embedded download of an 82 MB package, run as a user runs it: a copy of
// flashtender carrying the package and its manifest as resources, started
// silent in a temporary tree against the simulated scanner's libraries. It
// is measured side by side with its floor: a process that reads the same
// bytes from the same program file through the resource section and copies
// them once. Both run as child processes so that their wall time and peak
// resident memory (from wait4) are taken the same way; the program prints
// both ratios at the end.
//
// The simulated device library takes each chunk through the whole command
// protocol (lock, command block, data, status, unlock) but keeps nothing,
// so the installer's side of the download is what is measured.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "os_cosmem.h"
#include "os_cosresource.h"

extern char **environ;

namespace {

namespace fs = std::filesystem;

constexpr uint32_t kPackageSize = 82295835; // the package the tool carries
constexpr char kPackageName[] = "t7300_221203.fwpkg";
constexpr char kManifest[] =
    "<FirmwareManifest>\n\t<firmwarepackage file='t7300_221203.fwpkg'/>\n</FirmwareManifest>\n";
constexpr char kFloorRole[] = "--floor";

struct Measure {
    double dSeconds;
    long lPeakKiB;
};

struct Totals {
    std::vector<double> adSeconds;
    long lPeakKiB = 0;
};

std::string s_szTree;
std::string s_szSelf;
Totals s_totalsDownload;
Totals s_totalsFloor;

std::string TreePath(const std::string &a_szName)
{
    return s_szTree + "/" + a_szName;
}

bool WriteResource(const std::string &a_szProgram, const char *a_szName, const void *a_pvData, uint32_t a_u32Size)
{
    COsResource osresource;
    EOSSTS eossts = osresource.ReadWrite(a_szProgram.c_str(), a_szName, OS_RESOURCE_TYPE_RCDATA, a_u32Size,
                                         const_cast<void *>(a_pvData), 0, nullptr);
    if (eossts != OS_STS_SUCCESS) {
        fprintf(stderr, "cannot write %s into %s (status %d)\n", a_szName, a_szProgram.c_str(),
                static_cast<int>(eossts));
    }
    return eossts == OS_STS_SUCCESS;
}

// The tree: every folder the installer uses, the scanner's libraries where
// model t7300 looks for them, and the program with its payload.
bool MakeTree()
{
    std::string szTemplate = std::string(getenv("TMPDIR") != nullptr ? getenv("TMPDIR") : "/tmp") + "/zvsbench.XXXXXX";
    if (mkdtemp(szTemplate.data()) == nullptr) {
        perror("mkdtemp");
        return false;
    }
    s_szTree = szTemplate;
    const std::string szLib = TreePath("sysroot/usr/lib/zorva/zvs_t7300/lib");
    for (const char *pszDir :
         {"sysroot/var/lib", "sysroot/usr/share", "home", "config", "data", "tmp", "work", "bin"}) {
        fs::create_directories(TreePath(pszDir));
    }
    fs::create_directories(szLib);
    fs::copy_file(std::string(ZVS_SIMSCANNER_DIR) + "/driver.so", szLib + "/driver.so");
    fs::copy_file(std::string(ZVS_SIMSCANNER_DIR) + "/device.so", szLib + "/device.so");
    fs::copy_file(ZVS_FLASHTENDER, TreePath("bin/flashtender"));

    std::vector<uint8_t> au8Package(kPackageSize);
    uint32_t u32 = 1;
    for (uint8_t &u8 : au8Package) {
        u32 = u32 * 1103515245u + 12345u;
        u8 = static_cast<uint8_t>(u32 >> 16);
    }
    return WriteResource(TreePath("bin/flashtender"), "FIRMWARE_MANIFEST", kManifest, sizeof(kManifest) - 1) &&
           WriteResource(TreePath("bin/flashtender"), kPackageName, au8Package.data(), kPackageSize);
}

std::vector<std::string> ChildEnv()
{
    std::vector<std::string> aszEnv = {"LC_ALL=C", "HOME=" + TreePath("home"), "XDG_CONFIG_HOME=" + TreePath("config"),
                                       "XDG_DATA_HOME=" + TreePath("data"), "XDG_DESKTOP_DIR=" + TreePath("home"),
                                       "TMPDIR=" + TreePath("tmp"), "ZVS_SYSROOT=" + TreePath("sysroot")};
    for (char **ppsz = environ; *ppsz != nullptr; ++ppsz) {
        if (strncmp(*ppsz, "PATH=", 5) == 0) {
            aszEnv.push_back(*ppsz);
        }
    }
    return aszEnv;
}

// Runs a child to its end; false unless it exits with 0.
bool RunChild(const std::vector<std::string> &a_aszArgv, Measure *a_pmeasure)
{
    std::vector<char *> apszArgv;
    for (const std::string &sz : a_aszArgv) {
        apszArgv.push_back(const_cast<char *>(sz.c_str()));
    }
    apszArgv.push_back(nullptr);
    std::vector<std::string> aszEnv = ChildEnv();
    std::vector<char *> apszEnv;
    for (const std::string &sz : aszEnv) {
        apszEnv.push_back(const_cast<char *>(sz.c_str()));
    }
    apszEnv.push_back(nullptr);

    auto timeStart = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        if (chdir(TreePath("work").c_str()) == 0) {
            execve(apszArgv[0], apszArgv.data(), apszEnv.data());
        }
        _exit(127);
    }
    int lStatus = 0;
    struct rusage rusageChild = {};
    if (pid < 0 || wait4(pid, &lStatus, 0, &rusageChild) != pid) {
        perror("fork or wait4");
        return false;
    }
    a_pmeasure->dSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - timeStart).count();
    a_pmeasure->lPeakKiB = rusageChild.ru_maxrss;
    if (!WIFEXITED(lStatus) || WEXITSTATUS(lStatus) != 0) {
        fprintf(stderr, "%s ended with status 0x%x\n", a_aszArgv[0].c_str(), static_cast<unsigned>(lStatus));
        return false;
    }
    return true;
}

void Run(benchmark::State &a_state, const std::vector<std::string> &a_aszArgv, Totals *a_ptotals)
{
    for (auto _ : a_state) {
        Measure measure = {};
        if (!RunChild(a_aszArgv, &measure)) {
            a_state.SkipWithError("the child failed");
            return;
        }
        a_state.SetIterationTime(measure.dSeconds);
        a_state.counters["peak_rss_MiB"] = static_cast<double>(measure.lPeakKiB) / 1024.0;
        a_ptotals->adSeconds.push_back(measure.dSeconds);
        a_ptotals->lPeakKiB = std::max(a_ptotals->lPeakKiB, measure.lPeakKiB);
    }
    a_state.SetBytesProcessed(static_cast<int64_t>(a_state.iterations()) * kPackageSize);
}

void BM_EmbeddedDownload(benchmark::State &a_state)
{
    Run(a_state, {TreePath("bin/flashtender"), "-s"}, &s_totalsDownload);
}

void BM_Floor(benchmark::State &a_state)
{
    Run(a_state, {s_szSelf, kFloorRole, TreePath("bin/flashtender")}, &s_totalsFloor);
}

// One child per repetition; the repetitions of the two are interleaved (see
// main), so that a change in the machine's load falls on both.
BENCHMARK(BM_EmbeddedDownload)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(11)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Floor)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(11)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);

// The floor's child: the package read from the program file's resources and
// copied once into memory of its own.
int Floor(const char *a_szProgram)
{
    COsMem *posmem = new COsMem(OS_MEM_METHOD_MALLOC, 1);
    COsResource osresource;
    int lExit = 1;
    if (osresource.Open(a_szProgram, kPackageName, OS_RESOURCE_TYPE_RCDATA) == OS_STS_SUCCESS) {
        size_t sizetSize = osresource.GetSize();
        void *pvCopy = malloc(sizetSize);
        if (pvCopy != nullptr) {
            memcpy(pvCopy, osresource.GetData(), sizetSize);
            benchmark::DoNotOptimize(pvCopy);
            lExit = sizetSize == kPackageSize ? 0 : 1;
        }
        free(pvCopy);
        osresource.Close();
    }
    delete posmem;
    return lExit;
}

double MedianMs(std::vector<double> a_adSeconds)
{
    std::sort(a_adSeconds.begin(), a_adSeconds.end());
    return 1000.0 * a_adSeconds[a_adSeconds.size() / 2];
}

// Medians, so that one run disturbed by the machine does not move the ratio.
void PrintRatios()
{
    if (s_totalsDownload.adSeconds.empty() || s_totalsFloor.adSeconds.empty() || s_totalsFloor.lPeakKiB == 0) {
        return;
    }
    double dDownloadMs = MedianMs(s_totalsDownload.adSeconds);
    double dFloorMs = MedianMs(s_totalsFloor.adSeconds);
    double dDownloadMiB = static_cast<double>(s_totalsDownload.lPeakKiB) / 1024.0;
    double dFloorMiB = static_cast<double>(s_totalsFloor.lPeakKiB) / 1024.0;
    printf("\nembedded download against the floor: median wall time %.1f ms / %.1f ms = %.2f, "
           "peak resident memory %.1f MiB / %.1f MiB = %.2f\n",
           dDownloadMs, dFloorMs, dDownloadMs / dFloorMs, dDownloadMiB, dFloorMiB, dDownloadMiB / dFloorMiB);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 3 && strcmp(argv[1], kFloorRole) == 0) {
        return Floor(argv[2]);
    }
    s_szSelf = fs::canonical("/proc/self/exe").string();
    new COsMem(OS_MEM_METHOD_MALLOC, 1);
    int lExit = 1;
    Measure measure = {};
    // One untimed run of each puts the program file in the page cache.
    if (MakeTree() && RunChild({TreePath("bin/flashtender"), "-s"}, &measure) &&
        RunChild({s_szSelf, kFloorRole, TreePath("bin/flashtender")}, &measure)) {
        std::vector<char *> apszArgs = {argv[0], const_cast<char *>("--benchmark_enable_random_interleaving=true")};
        apszArgs.insert(apszArgs.end(), argv + 1, argv + argc);
        int lArgs = static_cast<int>(apszArgs.size());
        benchmark::Initialize(&lArgs, apszArgs.data());
        benchmark::RunSpecifiedBenchmarks();
        benchmark::Shutdown();
        PrintRatios();
        lExit = 0;
    }
    if (!s_szTree.empty()) {
        fs::remove_all(s_szTree);
    }
    delete g_posmem;
    return lExit;
}
