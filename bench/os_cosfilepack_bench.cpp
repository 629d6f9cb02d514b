// Packing and unpacking a tree of many small files: the one-call packager
// and the package reader against tar with bzip2 at levels 9 and 1 (the
// same transform family; level 1 has the block size nearest ours), run as
// child processes on the same tree. The tree is 1,200 log-like text files
// of 1 to 8 KiB in 24 folders. Each line reports the tree's bytes per
// second and the archive's size over the tree's as "ratio". The last line
// extracts the package and tar with bzip2 -1 by turns and reports the
// medians of both wall times and their quotient ("times_tar1"); only the
// package has its files on disk when its call returns.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "os_cosfile.h"
#include "os_cosfilecompress.h"
#include "os_cosmem.h"

// The environment handed unchanged to each child started by posix_spawnp.
extern char **environ;

namespace {

namespace fs = std::filesystem;

// 24 folders of 50 files give the tree's 1,200 files.
constexpr int kFolders = 24;
constexpr int kFilesPerFolder = 50;

std::string s_szBase;
// The sum of every file's length, set once by MakeTree; all throughput and ratio figures divide by
// it.
uint64_t s_u64TreeBytes = 0;

// Shares the caller's generator, so each file differs while the whole tree stays the same from run
// to run with seed 7.
std::string LogText(std::mt19937 *a_prng, size_t a_sizetBytes)
{
    static const char *const kapszWords[] = {"open",   "close", "session", "scanner", "buffer", "ready", "status",
                                             "device", "error", "retry",   "page",    "duplex", "feeder"};
    std::string szText;
    char szLine[96];
    for (unsigned u = 0; szText.size() < a_sizetBytes; ++u) {
        snprintf(szLine, sizeof(szLine), "2026-12-14 10:%02u:%02u.%03u 00%04x I ", (u / 60) % 60, u % 60, u % 1000,
                 static_cast<unsigned>((*a_prng)() % 65536));
        szText += szLine;
        for (unsigned w = 2 + (*a_prng)() % 8; w > 0; --w) {
            szText += kapszWords[(*a_prng)() % 13];
            szText += ' ';
        }
        szText += "sts=0x0\r\n";
    }
    szText.resize(a_sizetBytes);
    return szText;
}

void MakeTree()
{
    std::mt19937 rng(7);
    for (int lFolder = 0; lFolder < kFolders; ++lFolder) {
        std::string szFolder = s_szBase + "/tree/folder" + std::to_string(lFolder);
        fs::create_directories(szFolder);
        for (int lFile = 0; lFile < kFilesPerFolder; ++lFile) {
            // The size is drawn before the text, from 1024 to 8191 bytes.
            std::string szText = LogText(&rng, 1024 + rng() % 7168);
            std::ofstream(szFolder + "/scan" + std::to_string(lFile) + ".log", std::ios::binary) << szText;
            s_u64TreeBytes += szText.size();
        }
    }
}

// Starts a_vecArgs[0] through a PATH search and waits for it; true only when the child exits
// normally with status 0, so a spawn failure or a child ended by a signal both count as failure.
bool Run(const std::vector<std::string> &a_vecArgs)
{
    std::vector<char *> vecArgv;
    for (const std::string &szArg : a_vecArgs) {
        // The pointers borrow from a_vecArgs, which must stay alive until the child has been
        // waited for.
        vecArgv.push_back(const_cast<char *>(szArg.c_str()));
    }
    vecArgv.push_back(nullptr);
    pid_t pid = 0;
    int lStatus = 0;
    return posix_spawnp(&pid, vecArgv[0], nullptr, nullptr, vecArgv.data(), environ) == 0 &&
           waitpid(pid, &lStatus, 0) == pid && WIFEXITED(lStatus) && WEXITSTATUS(lStatus) == 0;
}

struct Archiver {
    const char *pszName;
    std::string szArchive;
    bool (*pfnWrite)(const Archiver &);
    bool (*pfnExtract)(const Archiver &, const std::string &);
    // For tar it is the compressor command line given to -I, such as "bzip2 -9".
    const char *pszLevel; // tar's compressor, or null for a package
};

bool PackageWrite(const Archiver &a_archiver)
{
    COsFile osfile;
    return osfile.PackageFolder(a_archiver.szArchive.c_str(), (s_szBase + "/tree").c_str(), 0, 1, 1,
                                OS_FILECOMPRESS_AUTO, nullptr) == OS_STS_SUCCESS;
}

bool PackageExtract(const Archiver &a_archiver, const std::string &a_szOut)
{
    COsFile osfile;
    return osfile.PackageExtract(a_szOut.c_str(), a_archiver.szArchive.c_str(), 0, nullptr, 0) == OS_STS_SUCCESS;
}

bool TarWrite(const Archiver &a_archiver)
{
    // The old archive is removed first, so each run writes the archive from nothing.
    fs::remove(a_archiver.szArchive);
    return Run({"tar", "-I", a_archiver.pszLevel, "-cf", a_archiver.szArchive, "-C", s_szBase, "tree"});
}

bool TarExtract(const Archiver &a_archiver, const std::string &a_szOut)
{
    fs::create_directories(a_szOut);
    // Extraction always decompresses through plain bzip2, whatever level wrote the archive.
    return Run({"tar", "-I", "bzip2", "-xf", a_archiver.szArchive, "-C", a_szOut});
}

void SetCounters(benchmark::State &a_state, const Archiver &a_archiver)
{
    a_state.SetBytesProcessed(static_cast<int64_t>(a_state.iterations() * s_u64TreeBytes));
    // Sized from the archive that the last iteration left on disk.
    a_state.counters["ratio"] =
        static_cast<double>(fs::file_size(a_archiver.szArchive)) / static_cast<double>(s_u64TreeBytes);
}

void BenchWrite(benchmark::State &a_state, const Archiver *a_parchiver)
{
    for (auto _ : a_state) {
        if (!a_parchiver->pfnWrite(*a_parchiver)) {
            a_state.SkipWithError("write failed");
            return;
        }
    }
    SetCounters(a_state, *a_parchiver);
}

void BenchExtract(benchmark::State &a_state, const Archiver *a_parchiver)
{
    std::string szOut = s_szBase + "/out";
    // The archive is written once, untimed, before the loop.
    if (!a_parchiver->pfnWrite(*a_parchiver)) {
        a_state.SkipWithError("write failed");
        return;
    }
    for (auto _ : a_state) {
        a_state.PauseTiming();
        // The output folder is emptied outside the timing, so each extraction writes every file
        // anew.
        fs::remove_all(szOut);
        a_state.ResumeTiming();
        if (!a_parchiver->pfnExtract(*a_parchiver, szOut)) {
            a_state.SkipWithError("extract failed");
            return;
        }
    }
    SetCounters(a_state, *a_parchiver);
}

// Sorts a copy and takes the element at size / 2, the upper of the two middle values when the
// count is even; 15 samples give index 7, and an empty list gives 0.
double Median(std::vector<double> a_vecd)
{
    std::sort(a_vecd.begin(), a_vecd.end());
    return a_vecd.empty() ? 0 : a_vecd[a_vecd.size() / 2];
}

// One extraction's wall time in seconds, its output removed beforehand.
double TimedExtract(const Archiver &a_archiver, const std::string &a_szOut, bool *a_pblOk)
{
    fs::remove_all(a_szOut);
    auto timeStart = std::chrono::steady_clock::now();
    *a_pblOk = *a_pblOk && a_archiver.pfnExtract(a_archiver, a_szOut);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - timeStart).count();
}

void BenchExtractBeside(benchmark::State &a_state, const Archiver *a_aarchiver)
{
    const Archiver &package = a_aarchiver[0];
    const Archiver &tar = a_aarchiver[1];
    // A failed write clears blOk, so the first iteration stops with an error.
    bool blOk = package.pfnWrite(package) && tar.pfnWrite(tar);
    std::vector<double> vecdPackage;
    std::vector<double> vecdTar;
    for (auto _ : a_state) {
        // Package and tar extract by turns in every iteration, so a change in disk or cache state
        // falls on both alike.
        double dPackage = TimedExtract(package, s_szBase + "/out", &blOk);
        vecdTar.push_back(TimedExtract(tar, s_szBase + "/out", &blOk));
        vecdPackage.push_back(dPackage);
        // Only the package's time drives the reported iteration time; tar's goes only into the
        // counters.
        a_state.SetIterationTime(dPackage);
        if (!blOk) {
            a_state.SkipWithError("extract failed");
            return;
        }
    }
    a_state.counters["package_ms"] = Median(vecdPackage) * 1000;
    a_state.counters["tar1_ms"] = Median(vecdTar) * 1000;
    // Below 1 the package extracts faster than tar with bzip2 -1; 40 ms against 80 ms gives 0.5.
    a_state.counters["times_tar1"] = Median(vecdPackage) / Median(vecdTar);
}

} // namespace

int main(int argc, char **argv)
{
    new COsMem(OS_MEM_METHOD_MALLOC, 1);
    // mkdtemp replaces the six X characters in place, so the array holds the folder's name
    // afterwards.
    char szBase[] = "/tmp/zvspackbench.XXXXXX";
    if (mkdtemp(szBase) == nullptr) {
        return 1;
    }
    s_szBase = szBase;
    MakeTree();
    // Must stay in scope until RunSpecifiedBenchmarks returns, because each registration keeps a
    // pointer into it.
    std::vector<Archiver> vecArchivers = {
        {"Package", s_szBase + "/tree.pkg", PackageWrite, PackageExtract, nullptr},
        {"TarBzip2-9", s_szBase + "/tree9.tar.bz2", TarWrite, TarExtract, "bzip2 -9"},
        {"TarBzip2-1", s_szBase + "/tree1.tar.bz2", TarWrite, TarExtract, "bzip2 -1"},
    };
    benchmark::Initialize(&argc, argv);
    for (const Archiver &archiver : vecArchivers) {
        benchmark::RegisterBenchmark((std::string("Write/") + archiver.pszName).c_str(), BenchWrite, &archiver)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
        benchmark::RegisterBenchmark((std::string("Extract/") + archiver.pszName).c_str(), BenchExtract, &archiver)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
    }
    // Static, so the two-entry array the benchmark points to outlives main's registration; entry 0
    // is the package and entry 1 tar with bzip2 -1.
    static const Archiver s_aarchiverBeside[] = {vecArchivers[0], vecArchivers[2]};
    benchmark::RegisterBenchmark("Extract/PackageBesideTarBzip2-1", BenchExtractBeside, s_aarchiverBeside)
        ->Unit(benchmark::kMillisecond)
        ->UseManualTime()
        ->Iterations(15);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    fs::remove_all(s_szBase);
    delete g_posmem;
    return 0;
}
