// The block compressor against bzip2 (levels 9 and 1, the same transform
// family with larger blocks) and zstd (levels 3 and 19) on the same inputs:
// a log-like text, this program's own file, random bytes and one repeated
// byte, 4 MiB each. Every codec reports compress and decompress throughput
// over the uncompressed bytes and its compressed size as "ratio"
// (compressed / original). The program refuses to run when any codec fails
// to give an input back.
//
// The block sort of one 64 KiB block is also timed alone on random, text,
// all-equal and periodic blocks: its cost must stay near the random
// block's whatever the content.
#include <benchmark/benchmark.h>
#include <bzlib.h>
#include <zstd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "os_cosfilecompress.h"
#include "os_cosmem.h"

namespace {

using BenchBytes = std::vector<uint8_t>;

// 4 MiB per input, the size of each Compress and Decompress run.
constexpr size_t kInputBytes = 4 * 1048576;

BenchBytes MakeText(size_t a_sizetBytes)
{
    static const char *const kapszWords[] = {"open",   "close", "session", "scanner", "buffer", "ready", "status",
                                             "device", "error", "retry",   "page",    "duplex", "feeder"};
    // A fixed seed makes every run produce the same text, so sizes and ratios compare across runs.
    std::mt19937 rng(11);
    std::string szText;
    char szLine[160];
    for (unsigned u = 0; szText.size() < a_sizetBytes; ++u) {
        // Minutes, seconds and milliseconds come from the line counter, so the timestamps climb
        // the way a log's do; the random hex field gives each line noise that a compressor cannot
        // predict.
        snprintf(szLine, sizeof(szLine), "2026-12-14 10:%02u:%02u.%03u 00%04x I ", (u / 600) % 60, (u / 10) % 60,
                 u % 1000, static_cast<unsigned>(rng() % 65536));
        szText += szLine;
        for (unsigned w = 2 + rng() % 8; w > 0; --w) {
            szText += kapszWords[rng() % 13];
            szText += ' ';
        }
        snprintf(szLine, sizeof(szLine), "sts=0x%x\r\n", static_cast<unsigned>(rng() % 8));
        szText += szLine;
    }
    // The last line is cut off wherever the requested size falls.
    szText.resize(a_sizetBytes);
    return BenchBytes(szText.begin(), szText.end());
}

BenchBytes MakeProgram(size_t a_sizetBytes)
{
    // The running executable, read as raw bytes.
    std::ifstream file("/proc/self/exe", std::ios::binary);
    BenchBytes au8((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    while (!au8.empty() && au8.size() < a_sizetBytes) {
        // Appends a copy of the front, at most what is still missing, so 1 MiB grows to 2 MiB and
        // then to 4 MiB; an empty read leaves the loop at once.
        au8.insert(au8.end(), au8.begin(), au8.begin() + static_cast<long>(std::min(au8.size(), a_sizetBytes - au8.size())));
    }
    // Cuts the tail off a copy that overshoots; an empty read becomes a run of zero bytes instead.
    au8.resize(a_sizetBytes);
    return au8;
}

BenchBytes MakeRandom(size_t a_sizetBytes)
{
    // Each byte keeps only the low 8 bits of one draw; the fixed seed makes the data repeatable.
    std::mt19937 rng(5);
    BenchBytes au8(a_sizetBytes);
    for (uint8_t &u8 : au8) {
        u8 = static_cast<uint8_t>(rng());
    }
    return au8;
}

// a_szUnit must not be empty: the index is taken modulo its length.
BenchBytes MakePeriodic(size_t a_sizetBytes, const std::string &a_szUnit)
{
    BenchBytes au8(a_sizetBytes);
    for (size_t i = 0; i < a_sizetBytes; ++i) {
        au8[i] = static_cast<uint8_t>(a_szUnit[i % a_szUnit.size()]);
    }
    return au8;
}

// One codec: both directions into buffers that grow to the codec's bound
// once and are reused, so that no run pays for zero-filling them; false on
// failure. The compressed length is *a_psizetStream.
struct Codec {
    const char *pszName;
    // Compress writes into the buffer and sets the stream length through the third argument.
    std::function<bool(const BenchBytes &, BenchBytes *, size_t *)> fnCompress;
    // Decompress takes the stream, its length and the original length, and must restore exactly
    // that many bytes.
    std::function<bool(const BenchBytes &, size_t, size_t, BenchBytes *)> fnDecompress;
};

// Grows but never shrinks, so a buffer sized once for the largest bound is reused unchanged by
// later calls.
void Reserve(BenchBytes *a_pau8, size_t a_sizetBytes)
{
    if (a_pau8->size() < a_sizetBytes) {
        a_pau8->resize(a_sizetBytes);
    }
}

bool OurCompress(EOSFILECOMPRESS a_eosfilecompress, const BenchBytes &a_au8, BenchBytes *a_pau8Out,
                 size_t *a_psizetStream)
{
    // One block of scratch, shared by every call to this function for the life of the program.
    static BenchBytes s_au8Scratch(OS_FILECOMPRESS_BLOCKSIZE);
    Reserve(a_pau8Out, OsFileCompressBound(a_au8.size()));
    // A fresh cache for each call, freed right after, so no compression starts with a warm cache.
    OsFileBwtCache osfilebwtcache = {};
    uint32_t u32Stream = 0;
    EOSSTS eossts = Compress(a_pau8Out->data(), static_cast<uint32_t>(a_pau8Out->size()), &u32Stream, a_au8.data(),
                             static_cast<uint32_t>(a_au8.size()), a_eosfilecompress, s_au8Scratch.data(),
                             &osfilebwtcache, nullptr, nullptr, nullptr);
    OsFileBwtCacheFree(&osfilebwtcache);
    *a_psizetStream = u32Stream;
    return eossts == OS_STS_SUCCESS;
}

bool OurDecompress(const BenchBytes &a_au8Stream, size_t a_sizetStream, size_t a_sizetOriginal, BenchBytes *a_pau8Out)
{
    static BenchBytes s_au8Scratch(OS_FILECOMPRESS_BLOCKSIZE);
    Reserve(a_pau8Out, a_sizetOriginal);
    uint32_t u32Output = 0;
    EOSSTS eossts = Decompress(a_pau8Out->data(), static_cast<uint32_t>(a_sizetOriginal), &u32Output,
                               a_au8Stream.data(), static_cast<uint32_t>(a_sizetStream), s_au8Scratch.data());
    // A short result fails as surely as an error status.
    return eossts == OS_STS_SUCCESS && u32Output == a_sizetOriginal;
}

bool BzCompress(int a_lLevel, const BenchBytes &a_au8, BenchBytes *a_pau8Out, size_t *a_psizetStream)
{
    // Room for the whole input plus 1% plus 600 bytes, covering what bzip2 can write for
    // incompressible data.
    Reserve(a_pau8Out, a_au8.size() + a_au8.size() / 100 + 600);
    auto uLength = static_cast<unsigned>(a_pau8Out->size());
    int lResult = BZ2_bzBuffToBuffCompress(reinterpret_cast<char *>(a_pau8Out->data()), &uLength,
                                           const_cast<char *>(reinterpret_cast<const char *>(a_au8.data())),
                                           static_cast<unsigned>(a_au8.size()), a_lLevel, 0, 0);
    *a_psizetStream = uLength;
    return lResult == BZ_OK;
}

bool BzDecompress(const BenchBytes &a_au8Stream, size_t a_sizetStream, size_t a_sizetOriginal, BenchBytes *a_pau8Out)
{
    Reserve(a_pau8Out, a_sizetOriginal);
    auto uLength = static_cast<unsigned>(a_sizetOriginal);
    int lResult = BZ2_bzBuffToBuffDecompress(reinterpret_cast<char *>(a_pau8Out->data()), &uLength,
                                             const_cast<char *>(reinterpret_cast<const char *>(a_au8Stream.data())),
                                             static_cast<unsigned>(a_sizetStream), 0, 0);
    return lResult == BZ_OK && uLength == a_sizetOriginal;
}

bool ZstdCompress(int a_lLevel, const BenchBytes &a_au8, BenchBytes *a_pau8Out, size_t *a_psizetStream)
{
    Reserve(a_pau8Out, ZSTD_compressBound(a_au8.size()));
    *a_psizetStream = ZSTD_compress(a_pau8Out->data(), a_pau8Out->size(), a_au8.data(), a_au8.size(), a_lLevel);
    return ZSTD_isError(*a_psizetStream) == 0;
}

bool ZstdDecompress(const BenchBytes &a_au8Stream, size_t a_sizetStream, size_t a_sizetOriginal, BenchBytes *a_pau8Out)
{
    Reserve(a_pau8Out, a_sizetOriginal);
    size_t sizetLength = ZSTD_decompress(a_pau8Out->data(), a_sizetOriginal, a_au8Stream.data(), a_sizetStream);
    return ZSTD_isError(sizetLength) == 0 && sizetLength == a_sizetOriginal;
}

std::vector<Codec> Codecs()
{
    using namespace std::placeholders;
    return {
        {"ZvsBwt", std::bind(OurCompress, OS_FILECOMPRESS_BWT, _1, _2, _3), OurDecompress},
        {"ZvsPackBits", std::bind(OurCompress, OS_FILECOMPRESS_PACKBITS, _1, _2, _3), OurDecompress},
        {"Bzip2Level9", std::bind(BzCompress, 9, _1, _2, _3), BzDecompress},
        {"Bzip2Level1", std::bind(BzCompress, 1, _1, _2, _3), BzDecompress},
        {"ZstdLevel3", std::bind(ZstdCompress, 3, _1, _2, _3), ZstdDecompress},
        {"ZstdLevel19", std::bind(ZstdCompress, 19, _1, _2, _3), ZstdDecompress},
    };
}

struct Input {
    const char *pszName;
    BenchBytes au8Data;
};

std::vector<Input> *s_painputs = nullptr;
std::vector<Codec> *s_pacodecs = nullptr;

// Throughput is counted over the original bytes in both directions, so compress and decompress
// rates compare directly; "ratio" is compressed over original, so 4 MiB into 1 MiB gives 0.25.
void SetRatio(benchmark::State &a_state, size_t a_sizetCompressed, size_t a_sizetOriginal)
{
    a_state.SetBytesProcessed(static_cast<int64_t>(a_state.iterations() * a_sizetOriginal));
    a_state.counters["ratio"] = static_cast<double>(a_sizetCompressed) / static_cast<double>(a_sizetOriginal);
}

void BenchCompress(benchmark::State &a_state, const Codec *a_pcodec, const Input *a_pinput)
{
    // Kept across iterations, so only the first pays for growing the buffer.
    BenchBytes au8Out;
    size_t sizetStream = 0;
    for (auto _ : a_state) {
        if (!a_pcodec->fnCompress(a_pinput->au8Data, &au8Out, &sizetStream)) {
            a_state.SkipWithError("compress failed");
            return;
        }
        benchmark::DoNotOptimize(au8Out.data());
    }
    // The stream length is the last iteration's; every iteration compresses the same input.
    SetRatio(a_state, sizetStream, a_pinput->au8Data.size());
}

void BenchDecompress(benchmark::State &a_state, const Codec *a_pcodec, const Input *a_pinput)
{
    BenchBytes au8Stream;
    BenchBytes au8Out;
    size_t sizetStream = 0;
    // Compressed once, before timing; RoundTripsAgree has already checked this codec on this
    // input.
    a_pcodec->fnCompress(a_pinput->au8Data, &au8Stream, &sizetStream);
    for (auto _ : a_state) {
        if (!a_pcodec->fnDecompress(au8Stream, sizetStream, a_pinput->au8Data.size(), &au8Out)) {
            a_state.SkipWithError("decompress failed");
            return;
        }
        benchmark::DoNotOptimize(au8Out.data());
    }
    SetRatio(a_state, sizetStream, a_pinput->au8Data.size());
}

// One 64 KiB block through the block sort, with the cache a file keeps.
void BenchBlockSort(benchmark::State &a_state, const BenchBytes *a_pau8Block)
{
    BenchBytes au8Column(a_pau8Block->size());
    // Kept across iterations, as a file keeps it from one block to the next, and freed only after
    // the loop.
    OsFileBwtCache osfilebwtcache = {};
    uint32_t u32Primary = 0;
    for (auto _ : a_state) {
        if (BWTTransform(au8Column.data(), static_cast<uint32_t>(au8Column.size()), a_pau8Block->data(),
                         static_cast<uint32_t>(a_pau8Block->size()), &u32Primary, &osfilebwtcache) != OS_STS_SUCCESS) {
            a_state.SkipWithError("block sort failed");
            break;
        }
        benchmark::DoNotOptimize(au8Column.data());
    }
    OsFileBwtCacheFree(&osfilebwtcache);
    a_state.SetBytesProcessed(static_cast<int64_t>(a_state.iterations() * a_pau8Block->size()));
}

bool RoundTripsAgree()
{
    // Each of the six codecs on each of the four inputs, 24 pairs; a pair fails on an error from
    // either direction or on any byte that differs.
    for (const Codec &codec : *s_pacodecs) {
        for (const Input &input : *s_painputs) {
            BenchBytes au8Stream;
            BenchBytes au8Back;
            size_t sizetStream = 0;
            if (!codec.fnCompress(input.au8Data, &au8Stream, &sizetStream) ||
                !codec.fnDecompress(au8Stream, sizetStream, input.au8Data.size(), &au8Back) ||
                au8Back != input.au8Data) {
                fprintf(stderr, "%s does not give %s back\n", codec.pszName, input.pszName);
                return false;
            }
        }
    }
    return true;
}

// The codec, input and block pointers passed here must outlive the runs: the two vectors are
// heap-allocated and are deleted only after Shutdown, and the blocks stay in main until it
// returns.
void Register(std::vector<std::pair<const char *, BenchBytes>> *a_pablocks)
{
    for (const Input &input : *s_painputs) {
        for (const Codec &codec : *s_pacodecs) {
            // Names read as "Compress/Text/ZvsBwt", so a filter can select by input or by codec.
            benchmark::RegisterBenchmark((std::string("Compress/") + input.pszName + "/" + codec.pszName).c_str(),
                                         BenchCompress, &codec, &input)
                ->Unit(benchmark::kMillisecond);
            benchmark::RegisterBenchmark((std::string("Decompress/") + input.pszName + "/" + codec.pszName).c_str(),
                                         BenchDecompress, &codec, &input)
                ->Unit(benchmark::kMillisecond);
        }
    }
    for (const auto &block : *a_pablocks) {
        benchmark::RegisterBenchmark((std::string("BlockSort64KiB/") + block.first).c_str(), BenchBlockSort,
                                     &block.second)
            ->Unit(benchmark::kMicrosecond);
    }
}

} // namespace

int main(int argc, char **argv)
{
    // Constructed before any input is built or codec runs; main deletes it through g_posmem after
    // the last run.
    new COsMem(OS_MEM_METHOD_MALLOC, 1);
    s_painputs = new std::vector<Input>{{"Text", MakeText(kInputBytes)},
                                        {"Program", MakeProgram(kInputBytes)},
                                        {"Random", MakeRandom(kInputBytes)},
                                        {"AllEqual", BenchBytes(kInputBytes, 'z')}};
    s_pacodecs = new std::vector<Codec>(Codecs());
    // Each block is exactly one block size long, so one call to the block sort covers it.
    std::vector<std::pair<const char *, BenchBytes>> ablocks = {
        {"Random", MakeRandom(OS_FILECOMPRESS_BLOCKSIZE)},
        {"Text", MakeText(OS_FILECOMPRESS_BLOCKSIZE)},
        {"AllEqual", BenchBytes(OS_FILECOMPRESS_BLOCKSIZE, 0)},
        {"PeriodicLine", MakePeriodic(OS_FILECOMPRESS_BLOCKSIZE, "scanner ready sts=0x0\r\n")},
    };
    // Stays 1 when a round trip fails, and then no benchmark is registered or run.
    int lExit = 1;
    if (RoundTripsAgree()) {
        benchmark::Initialize(&argc, argv);
        Register(&ablocks);
        benchmark::RunSpecifiedBenchmarks();
        benchmark::Shutdown();
        lExit = 0;
    }
    delete s_pacodecs;
    delete s_painputs;
    delete g_posmem;
    return lExit;
}
