/*
 * Exercises the block coders and both stream formats of the compression module through gtest:
 * block sort and its inverse, move-to-front, run coding, the buffer stream written by Compress and
 * read by Decompress, and the split stream that CompressFile appends to a package and
 * DecompressFile reads back. Generators build reproducible inputs from fixed seeds, and a table of
 * them drives parameterised round trips over every coder and both methods. The fixture wraps each
 * call around buffers and package files it owns, so a test only states inputs and the expected
 * bytes, status or log line. Damaged streams are made by overwriting one little-endian field of a
 * good stream or cutting it short, and each must fail with its own log line. Progress tests count
 * callback calls, cancel at a chosen call and check the byte and entry counts reported.
 */
#include "os_cosfilecompress.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <numeric>
#include <random>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "os_testenv.h"

namespace {

// A distinct type over the byte vector lets this file define operator+ and compare expected with
// actual bytes without adding overloads for std::vector itself; the using-declaration keeps every
// vector constructor.
struct CmpBytes : std::vector<uint8_t> {
    using std::vector<uint8_t>::vector;
};

// Copies the characters as bytes, so "aaab" gives 97, 97, 97, 98; also turns the string read from
// a file back into bytes.
CmpBytes CompressTestOf(const std::string &a_szText)
{
    return CmpBytes(a_szText.begin(), a_szText.end());
}

// The fixed seed makes each case reproducible: seed 1 and 100000 bytes give the same block on
// every run, each byte being the low 8 bits of one Mersenne twister draw.
CmpBytes CompressTestRandom(size_t a_sizetBytes, uint32_t a_u32Seed)
{
    std::mt19937 rng(a_u32Seed);
    CmpBytes au8(a_sizetBytes);
    for (uint8_t &u8 : au8) {
        u8 = static_cast<uint8_t>(rng());
    }
    return au8;
}

// Repeats a_szUnit over the length, so "abcab" over 7 bytes gives "abcabab"; the unit must not be
// empty, as its size is the divisor.
CmpBytes CompressTestPeriodic(size_t a_sizetBytes, const std::string &a_szUnit)
{
    CmpBytes au8(a_sizetBytes);
    for (size_t i = 0; i < a_sizetBytes; ++i) {
        au8[i] = static_cast<uint8_t>(a_szUnit[i % a_szUnit.size()]);
    }
    return au8;
}

// Lines of words, as a log would have them.
CmpBytes CompressTestText(size_t a_sizetBytes)
{
    // The list holds 12 words, the divisor below; the fixed seed 7 makes every call of the same
    // size give the same text, and about one word in nine is followed by a line break instead of a
    // space.
    static const char *const kapszWords[] = {"scanner", "session", "opened", "closed", "buffer", "the",
                                             "device",  "error",   "status", "0x1f",   "ready",  "wait"};
    std::mt19937 rng(7);
    std::string szText;
    while (szText.size() < a_sizetBytes) {
        szText += kapszWords[rng() % 12];
        szText += rng() % 9 == 0 ? "\n" : " ";
    }
    // The last word may overshoot, so the text is cut to exactly a_sizetBytes, even in the middle
    // of a word.
    szText.resize(a_sizetBytes);
    return CompressTestOf(szText);
}

// Equal bytes in runs of exactly three, which run coding makes a third
// longer.
CmpBytes CompressTestTriples(size_t a_sizetBytes)
{
    // Byte i is i / 3 truncated to 8 bits, giving 0,0,0,1,1,1,...; neighbouring runs always
    // differ, and the values wrap every 768 bytes.
    CmpBytes au8(a_sizetBytes);
    for (size_t i = 0; i < a_sizetBytes; ++i) {
        au8[i] = static_cast<uint8_t>(i / 3);
    }
    return au8;
}

// Runs of random bytes and lengths, as in a program's tables.
CmpBytes CompressTestRuns(size_t a_sizetBytes, uint32_t a_u32Seed)
{
    // Each run is 1 to 9 bytes long and its byte is zero in about one run in four, else a random
    // byte; the last run is cut so the size is exact.
    std::mt19937 rng(a_u32Seed);
    CmpBytes au8;
    while (au8.size() < a_sizetBytes) {
        au8.insert(au8.end(), 1 + rng() % 9, static_cast<uint8_t>(rng() % 4 == 0 ? 0 : rng()));
    }
    au8.resize(a_sizetBytes);
    return au8;
}

// The column by the definition: every rotation compared over all n bytes.
CmpBytes CompressTestPlainBwt(const CmpBytes &a_au8, uint32_t *a_pu32Primary)
{
    // Sorting rotation starts by comparing up to n bytes, each index taken modulo n, is slow but
    // follows the definition directly; rotations equal in all n bytes compare as not less, so
    // their order after std::sort is unspecified.
    size_t n = a_au8.size();
    std::vector<uint32_t> au32Rows(n);
    for (size_t i = 0; i < n; ++i) {
        au32Rows[i] = static_cast<uint32_t>(i);
    }
    std::sort(au32Rows.begin(), au32Rows.end(), [&](uint32_t a_u32A, uint32_t a_u32B) {
        for (size_t k = 0; k < n; ++k) {
            uint8_t u8A = a_au8[(a_u32A + k) % n];
            uint8_t u8B = a_au8[(a_u32B + k) % n];
            if (u8A != u8B) {
                return u8A < u8B;
            }
        }
        return false;
    });
    CmpBytes au8Column(n);
    for (size_t i = 0; i < n; ++i) {
        // The column byte is the one before the rotation's start, wrapping to the last byte for
        // rotation 0; for "banana" the sorted starts 5,3,1,0,4,2 give "nnbaaa".
        au8Column[i] = a_au8[(au32Rows[i] + n - 1) % n];
        // The row holding rotation 0 is the primary index, 3 for "banana"; where rotations tie it
        // depends on the sort's order, which is why callers compare it only for blocks without
        // ties. For an empty block the loop never runs and *a_pu32Primary keeps its value.
        if (au32Rows[i] == 0) {
            *a_pu32Primary = static_cast<uint32_t>(i);
        }
    }
    return au8Column;
}

// One row of the parameter table: the name becomes the test's suffix and the bytes are the input
// of every round trip.
struct CompressTestCase {
    const char *pszName;
    CmpBytes au8Data;
};

// gtest prints a parameter through this overload, so a failure shows the case name instead of up
// to 150000 bytes.
void PrintTo(const CompressTestCase &a_case, std::ostream *a_pos)
{
    *a_pos << a_case.pszName;
}

// Sizes sit around the 65536-byte block the progress counts show: exactly one block, one byte
// more, and several blocks; empty and one byte reach the edge cases, equal and periodic bytes give
// long runs and tied rotations, and triples make run coding grow.
std::vector<CompressTestCase> CompressTestCases()
{
    return {
        {"Empty", {}},
        {"OneByte", {0x5A}},
        {"AllEqual", CmpBytes(70000, 'x')},
        {"Periodic", CompressTestPeriodic(65536, "abcab")},
        {"Random", CompressTestRandom(100000, 1)},
        {"Text", CompressTestText(150000)},
        {"BlockSize", CompressTestRandom(65536, 2)},
        {"BlockSizePlusOne", CompressTestText(65537)},
        {"Triples", CompressTestTriples(70000)},
    };
}

// Fixture whose helpers turn each codec call into a single expression, owning the buffers, scratch
// space and package files those calls need.
class CompressTestEnv : public OsTestServicesEnv {
protected:
    // True when LogLine finds a line for a_szText; tests that check several failures empty the log
    // before each case so an older line cannot satisfy the check.
    bool LogHas(const std::string &a_szText) const { return !LogLine(a_szText).empty(); }

    // The stream of a buffer, or empty after a failure.
    static CmpBytes Stream(const CmpBytes &a_au8, EOSFILECOMPRESS a_eosfilecompress)
    {
        // The output is sized by OsFileCompressBound and the scratch by one block, the room
        // Compress is given; the BWT cache lives only for this call and is freed whatever the
        // status.
        CmpBytes au8Stream(OsFileCompressBound(a_au8.size()));
        CmpBytes au8Scratch(OS_FILECOMPRESS_BLOCKSIZE);
        uint32_t u32Stream = 0;
        OsFileBwtCache osfilebwtcache = {};
        EOSSTS eossts = Compress(au8Stream.data(), static_cast<uint32_t>(au8Stream.size()), &u32Stream, a_au8.data(),
                                 static_cast<uint32_t>(a_au8.size()), a_eosfilecompress, au8Scratch.data(),
                                 &osfilebwtcache, nullptr, nullptr, nullptr);
        OsFileBwtCacheFree(&osfilebwtcache);
        // On failure the partial output is dropped, so callers test for an empty result, as with
        // an empty input.
        au8Stream.resize(eossts == OS_STS_SUCCESS ? u32Stream : 0);
        return au8Stream;
    }

    static EOSSTS Unstream(const CmpBytes &a_au8Stream, uint32_t a_u32Capacity, CmpBytes *a_pau8Output)
    {
        // The output is filled to a_u32Capacity, the room Decompress may use, and afterwards
        // shrunk to the length it reported.
        a_pau8Output->assign(a_u32Capacity, 0);
        CmpBytes au8Scratch(OS_FILECOMPRESS_BLOCKSIZE);
        uint32_t u32Output = 0;
        EOSSTS eossts = Decompress(a_pau8Output->data(), a_u32Capacity, &u32Output, a_au8Stream.data(),
                                   static_cast<uint32_t>(a_au8Stream.size()), au8Scratch.data());
        a_pau8Output->resize(u32Output);
        return eossts;
    }

    // The split stream of a file, as CompressFile appends it to a fresh file.
    CmpBytes SplitOf(const std::string &a_szSource, EOSFILECOMPRESS a_eosfilecompress, EOSSTS *a_peossts = nullptr)
    {
        // Removing the old file and opening with create-always leaves the file holding only this
        // call's output, so its whole content is the appended split stream.
        std::string szPackage = PathOf("split.bin");
        unlink(szPackage.c_str());
        COsFile osfile;
        EXPECT_EQ(osfile.Open(szPackage.c_str(), OS_FILEOPEN_CREATEALWAYS, OS_FILEACCESS_WRITE, OS_FILESHARE_NONE),
                  OS_STS_SUCCESS);
        uint64_t u64Appended = 0;
        // The progress callback, its record and the bytes to report are all null here, so nothing
        // is reported.
        EOSSTS eossts =
            CompressFile(&osfile, &u64Appended, a_szSource.c_str(), a_eosfilecompress, nullptr, nullptr, nullptr);
        osfile.Close();
        // With a_peossts the caller checks the status itself, for tests that expect failure;
        // without it any failure fails the test and names the source.
        if (a_peossts != nullptr) {
            *a_peossts = eossts;
        } else {
            EXPECT_EQ(eossts, OS_STS_SUCCESS) << a_szSource;
        }
        std::string szSplit = OsTestReadFile(szPackage);
        // The count CompressFile reports must equal the bytes in the file.
        EXPECT_EQ(u64Appended, szSplit.size());
        return CompressTestOf(szSplit);
    }

    // Writes a_au8Split into a package file after a lead-in and decodes it
    // into a_szDestination; the file ends with the stream.
    EOSSTS Unsplit(const CmpBytes &a_au8Split, const std::string &a_szDestination, uint64_t *a_pu64Written,
                   uint64_t a_u64Available = UINT64_MAX, uint64_t *a_pu64Position = nullptr)
    {
        std::string szPackage = PathOf("package.bin");
        // The four-byte lead-in makes DecompressFile start from the file pointer rather than the
        // start of the file, as in a package holding earlier entries.
        OsTestWriteFile(szPackage, "lead" + std::string(a_au8Split.begin(), a_au8Split.end()));
        COsFile osfile;
        EXPECT_EQ(osfile.Open(szPackage.c_str(), OS_FILEOPEN_OPENEXISTING, OS_FILEACCESS_READ, OS_FILESHARE_READ),
                  OS_STS_SUCCESS);
        // Seek past the lead-in to where the split stream begins.
        EXPECT_EQ(osfile.SetFilePointer64(OS_FILEPOINTER_BEGIN, 4), OS_STS_SUCCESS);
        // a_u64Available caps the package bytes the decoder may read; a test passes the stream's
        // length minus one to see it refuse.
        EOSSTS eossts =
            DecompressFile(a_szDestination.c_str(), a_pu64Written, &osfile, nullptr, nullptr, a_u64Available);
        // The pointer after decoding shows the stream was read to its last byte and no further: 4
        // plus its length.
        if (a_pu64Position != nullptr) {
            osfile.GetFilePointer64(a_pu64Position);
        }
        return eossts;
    }
};

// Reads four bytes at a_sizetAt as a little-endian value, starting from the highest address: bytes
// 24,0,0,0 give 24. a_sizetAt + 3 must lie inside the vector.
uint32_t CompressTestU32(const CmpBytes &a_au8, size_t a_sizetAt)
{
    uint32_t u32 = 0;
    for (int i = 3; i >= 0; --i) {
        u32 = (u32 << 8) | a_au8[a_sizetAt + static_cast<size_t>(i)];
    }
    return u32;
}

// Writes a_u32 as four little-endian bytes over existing ones, so the vector must already reach
// a_sizetAt + 3.
void CompressTestSetU32(CmpBytes *a_pau8, size_t a_sizetAt, uint32_t a_u32)
{
    for (size_t i = 0; i < 4; ++i) {
        (*a_pau8)[a_sizetAt + i] = static_cast<uint8_t>(a_u32 >> (8 * i));
    }
}

// Each value becomes a_sizetWidth little-endian bytes, so ({24, 16}, 4) gives 24,0,0,0,16,0,0,0;
// width 8 builds the 64-bit length fields.
CmpBytes CompressTestLe(std::initializer_list<uint64_t> a_au64, size_t a_sizetWidth)
{
    CmpBytes au8;
    for (uint64_t u64 : a_au64) {
        for (size_t i = 0; i < a_sizetWidth; ++i) {
            au8.push_back(static_cast<uint8_t>(u64 >> (8 * i)));
        }
    }
    return au8;
}

// Concatenation that takes the left side by value, so chains such as header + fields + data build
// the expected streams.
CmpBytes operator+(CmpBytes a_au8A, const CmpBytes &a_au8B)
{
    a_au8A.insert(a_au8A.end(), a_au8B.begin(), a_au8B.end());
    return a_au8A;
}

// --- Worked by hand -------------------------------------------------------

TEST_F(CompressTestEnv, BlockSortGivesTheLastColumnAndTheRowOfTheBlock)
{
    // Columns worked by the rotation definition: "banana" sorts its rotations to abanan, anaban,
    // ananab, banana, nabana, nanaba, giving last bytes "nnbaaa" with the block itself in row 3.
    // The one-byte block is expected at row 1 and the empty one at 0.
    struct {
        std::string szInput;
        std::string szColumn;
        uint32_t u32Primary;
    } const acases[] = {
        {"banana", "nnbaaa", 3},
        {"ab", "ba", 0},
        {"z", "z", 1},
        {"", "", 0},
    };
    for (const auto &c : acases) {
        SCOPED_TRACE(c.szInput);
        // The column has one byte of slack past the capacity passed and is cut back before
        // comparing; u32Primary starts at 99 so an unwritten result shows.
        CmpBytes au8Column(c.szInput.size() + 1, 0);
        uint32_t u32Primary = 99;
        ASSERT_EQ(BWTTransform(au8Column.data(), static_cast<uint32_t>(c.szInput.size()),
                               CompressTestOf(c.szInput).data(), static_cast<uint32_t>(c.szInput.size()), &u32Primary,
                               nullptr),
                  OS_STS_SUCCESS);
        au8Column.resize(c.szInput.size());
        EXPECT_EQ(au8Column, CompressTestOf(c.szColumn));
        EXPECT_EQ(u32Primary, c.u32Primary);
        CmpBytes au8Back(c.szInput.size());
        // Decoding with the returned primary index must restore the input, closing the round trip
        // for each hand case.
        ASSERT_EQ(BWTUntransform(au8Back.data(), static_cast<uint32_t>(au8Back.size()), au8Column.data(),
                                 static_cast<uint32_t>(au8Column.size()), u32Primary),
                  OS_STS_SUCCESS);
        EXPECT_EQ(au8Back, CompressTestOf(c.szInput));
    }
}

TEST_F(CompressTestEnv, EveryRowOfAPeriodicBlocksOwnTieDecodesToIt)
{
    // "abab" has rotations 0 and 2 equal and 1 and 3 equal, so rows 0 and 1 both hold the block
    // and either may be reported as primary; the column "bbaa" is the same for both.
    CmpBytes au8Column(4);
    uint32_t u32Primary = 99;
    ASSERT_EQ(BWTTransform(au8Column.data(), 4, CompressTestOf("abab").data(), 4, &u32Primary, nullptr),
              OS_STS_SUCCESS);
    EXPECT_EQ(au8Column, CompressTestOf("bbaa"));
    EXPECT_LE(u32Primary, 1u);
    // Decoding from either tied row must give the block back, so the inverse cannot depend on
    // which row the forward sort chose.
    for (uint32_t u32Row : {0u, 1u}) {
        CmpBytes au8Back(4);
        ASSERT_EQ(BWTUntransform(au8Back.data(), 4, au8Column.data(), 4, u32Row), OS_STS_SUCCESS);
        EXPECT_EQ(au8Back, CompressTestOf("abab")) << u32Row;
    }
}

TEST_F(CompressTestEnv, MoveToFrontGivesEachBytesPlaceInTheRecentOrder)
{
    CmpBytes au8Out(6);
    // From the order 0..255, 'b' (98) is at 98 and moves to front, pushing 'a' (97) to 98; 'n'
    // (110) is still at 110; after that 'a' and 'n' alternate at place 1.
    ASSERT_EQ(MoveToFront(au8Out.data(), 6, CompressTestOf("banana").data(), 6), OS_STS_SUCCESS);
    EXPECT_EQ(au8Out, (CmpBytes{98, 98, 110, 1, 1, 1}));
    // Once 'n' leads, 'b' is at 99; once 'b' and 'n' lead, 'a' is at 99, then stays at 0.
    ASSERT_EQ(MoveToFront(au8Out.data(), 6, CompressTestOf("nnbaaa").data(), 6), OS_STS_SUCCESS);
    EXPECT_EQ(au8Out, (CmpBytes{110, 0, 99, 99, 0, 0}));
}

TEST_F(CompressTestEnv, RunCodingGivesTheHandWorkedBytes)
{
    CmpBytes au8Distinct128(128);
    std::iota(au8Distinct128.begin(), au8Distinct128.end(), 0);
    CmpBytes au8Distinct127(au8Distinct128.begin(), au8Distinct128.end() - 1);
    // A literal holds at most 127 bytes, so 0..126 packs as control 127 and its bytes, and 0..127
    // needs a second literal, 1 then 127.
    CmpBytes au8Packed127 = CmpBytes{127} + au8Distinct127;
    CmpBytes au8Packed128 = CmpBytes{127} + au8Distinct127 + CmpBytes{1, 127};
    // A control n up to 127 copies n literal bytes, and c above 128 repeats the next byte c - 128
    // times: "aaab" packs as 130 'a' (two a's) and 2 'a' 'b', and 200 equal bytes as runs of 127
    // and 72 and a literal of one.
    struct {
        const char *pszName;
        CmpBytes au8Input;
        CmpBytes au8Packed;
    } const acases[] = {
        {"aaab", CompressTestOf("aaab"), {130, 'a', 2, 'a', 'b'}},
        {"aaa", CompressTestOf("aaa"), {130, 'a', 1, 'a'}},
        {"200 equal", CmpBytes(200, 'q'), {255, 'q', 200, 'q', 1, 'q'}},
        {"127 distinct", au8Distinct127, au8Packed127},
        {"128 distinct", au8Distinct128, au8Packed128},
        {"ab", CompressTestOf("ab"), {2, 'a', 'b'}},
        {"empty", {}, {}},
    };
    for (const auto &c : acases) {
        SCOPED_TRACE(c.pszName);
        // Exactly the packed length must do, where it is not below the input.
        auto u32Capacity = static_cast<uint32_t>(std::max(c.au8Input.size(), c.au8Packed.size()));
        // One byte past the capacity is filled with 0xEE and must stay so, showing PackBits writes
        // nothing past its room.
        CmpBytes au8Out(u32Capacity + 1, 0xEE);
        uint32_t u32Packed = 0;
        ASSERT_EQ(PackBits(au8Out.data(), u32Capacity, c.au8Input.data(), static_cast<uint32_t>(c.au8Input.size()),
                           &u32Packed),
                  OS_STS_SUCCESS);
        EXPECT_EQ(CmpBytes(au8Out.begin(), au8Out.begin() + u32Packed), c.au8Packed);
        EXPECT_EQ(au8Out[u32Capacity], 0xEE);
        CmpBytes au8Back(c.au8Input.size());
        // u32Length starts at 99 so a length left unwritten fails the check, even for the empty
        // case.
        uint32_t u32Length = 99;
        ASSERT_EQ(UnpackBits(au8Back.data(), static_cast<uint32_t>(au8Back.size()), c.au8Packed.data(),
                             static_cast<uint32_t>(c.au8Packed.size()), &u32Length),
                  OS_STS_SUCCESS);
        EXPECT_EQ(u32Length, c.au8Input.size());
        EXPECT_EQ(au8Back, c.au8Input);
    }
}

TEST_F(CompressTestEnv, UnpackSkipsControls0And128AndALoneLastByte)
{
    // Control 0 gives nothing, 2 copies 'a' 'b', 128 and the 'z' after it give nothing, 0 again
    // nothing, 131 repeats 'c' three times, and the trailing 5 has no bytes after it and is
    // dropped: "abccc".
    const CmpBytes au8Packed = {0, 2, 'a', 'b', 128, 'z', 0, 131, 'c', 5};
    CmpBytes au8Out(16);
    uint32_t u32Length = 0;
    ASSERT_EQ(UnpackBits(au8Out.data(), 16, au8Packed.data(), static_cast<uint32_t>(au8Packed.size()), &u32Length),
              OS_STS_SUCCESS);
    au8Out.resize(u32Length);
    EXPECT_EQ(au8Out, CompressTestOf("abccc"));
}

// Run coding can grow its input (aaab takes five bytes), so a room of the
// input's length is no bound: every write is checked.
TEST_F(CompressTestEnv, CodersRefuseTooLittleRoomWithoutWritingPastIt)
{
    const CmpBytes au8Aaab = CompressTestOf("aaab");
    const CmpBytes au8Packed = {130, 'a', 2, 'a', 'b'};
    uint32_t u32Out = 0;
    // Each coder gets one byte less than it needs, except run coding at 4, the input's length,
    // which is still a byte short of the five "aaab" packs to; the last case has enough room but
    // primary index 5 for a 4-byte block.
    struct {
        const char *pszName;
        std::function<EOSSTS(uint8_t *, uint32_t)> fnCode;
        uint32_t u32Room;
        const char *pszLine;
    } const acases[] = {
        {"block sort",
         [&](uint8_t *a_pu8, uint32_t a_u32) {
             return BWTTransform(a_pu8, a_u32, au8Aaab.data(), 4, &u32Out, nullptr);
         },
         3, "a_szOutput buffer is too small..."},
        {"block unsort",
         [&](uint8_t *a_pu8, uint32_t a_u32) { return BWTUntransform(a_pu8, a_u32, au8Aaab.data(), 4, 0); }, 3,
         "Output buffer is too small..."},
        {"move to front", [&](uint8_t *a_pu8, uint32_t a_u32) { return MoveToFront(a_pu8, a_u32, au8Aaab.data(), 4); },
         3, "Output buffer is too small..."},
        {"move back", [&](uint8_t *a_pu8, uint32_t a_u32) { return UnmoveToFront(a_pu8, a_u32, au8Aaab.data(), 4); }, 3,
         "Output buffer is too small..."},
        {"run coding below the input",
         [&](uint8_t *a_pu8, uint32_t a_u32) { return PackBits(a_pu8, a_u32, au8Aaab.data(), 4, &u32Out); }, 3,
         "Output buffer is too small..."},
        {"run coding at the input",
         [&](uint8_t *a_pu8, uint32_t a_u32) { return PackBits(a_pu8, a_u32, au8Aaab.data(), 4, &u32Out); }, 4,
         "Output buffer is too small..."},
        {"run decoding",
         [&](uint8_t *a_pu8, uint32_t a_u32) { return UnpackBits(a_pu8, a_u32, au8Packed.data(), 5, &u32Out); }, 3,
         "Output buffer is too small..."},
        {"primary index past the block",
         [&](uint8_t *a_pu8, uint32_t a_u32) { return BWTUntransform(a_pu8, a_u32, au8Aaab.data(), 4, 5); }, 4,
         "Primary index past the block...5"},
    };
    for (const auto &c : acases) {
        SCOPED_TRACE(c.pszName);
        // The log is emptied per case, so each expected line must come from this call.
        OsTestWriteFile(LogPath(), "");
        // Eight bytes of 0xEE past the room must survive, so a refused call has written nothing
        // beyond the room it was given.
        CmpBytes au8Out(c.u32Room + 8, 0xEE);
        EXPECT_EQ(c.fnCode(au8Out.data(), c.u32Room), OS_STS_FAIL);
        EXPECT_TRUE(LogHas(c.pszLine)) << OsTestReadFile(LogPath());
        EXPECT_TRUE(std::all_of(au8Out.begin() + c.u32Room, au8Out.end(), [](uint8_t a_u8) { return a_u8 == 0xEE; }));
    }
}

TEST_F(CompressTestEnv, SmallStreamsAreByteExact)
{
    // Tag, header size 24 and block header size 16, then the 64-bit content length; each block
    // adds method, primary index, block size and packed size, then the packed bytes.
    const CmpBytes au8Header = CompressTestOf("ZVSCMP01") + CompressTestLe({24, 16}, 4);
    // Method 3 is run coding and 2 block sort. "banana" sorts to "nnbaaa" with primary 3, moves to
    // 110,0,99,99,0,0 and packs as one literal of six, seven bytes; "aaab" keeps primary 0 and
    // packs to the five hand-worked bytes.
    struct {
        const char *pszInput;
        EOSFILECOMPRESS eosfilecompress;
        CmpBytes au8Stream;
    } const acases[] = {
        {"aaab", OS_FILECOMPRESS_PACKBITS,
         au8Header + CompressTestLe({4}, 8) + CompressTestLe({3, 0, 4, 5}, 4) + CmpBytes{130, 'a', 2, 'a', 'b'}},
        {"banana", OS_FILECOMPRESS_BWT,
         au8Header + CompressTestLe({6}, 8) + CompressTestLe({2, 3, 6, 7}, 4) + CmpBytes{6, 110, 0, 99, 99, 0, 0}},
        {"z", OS_FILECOMPRESS_BWT,
         au8Header + CompressTestLe({1}, 8) + CompressTestLe({2, 1, 1, 2}, 4) + CmpBytes{1, 122}},
    };
    for (const auto &c : acases) {
        SCOPED_TRACE(c.pszInput);
        CmpBytes au8Stream = Stream(CompressTestOf(c.pszInput), c.eosfilecompress);
        EXPECT_EQ(au8Stream, c.au8Stream);
        CmpBytes au8Back;
        // 64 bytes of room exceed every case, so only the stream decides the length.
        ASSERT_EQ(Unstream(au8Stream, 64, &au8Back), OS_STS_SUCCESS);
        EXPECT_EQ(au8Back, CompressTestOf(c.pszInput));
    }
}

TEST_F(CompressTestEnv, SmallSplitStreamsAreByteExact)
{
    // Split header: tag, header size 28, width 4 of each chunk's length field, 64-bit content
    // length, then the segment size at offset 24 and the first chunk's length at 28, the chunk
    // itself starting at 32.
    const CmpBytes au8Tag = CompressTestOf("ZVSSPL01") + CompressTestLe({28, 4}, 4);
    // The "ab" stream: column "ba" with primary 0 moves to 98, 98 and packs as one literal of two,
    // 24 + 16 + 3 = 43 bytes, the length two.txt gives it.
    const CmpBytes au8AbStream = CompressTestOf("ZVSCMP01") + CompressTestLe({24, 16}, 4) + CompressTestLe({2}, 8) +
                                 CompressTestLe({2, 0, 2, 3}, 4) + CmpBytes{2, 98, 98};
    // The empty and one-byte files carry zero in the segment-size field, and the single byte
    // follows its length unencoded; only two.txt holds a compression stream.
    struct {
        const char *pszName;
        std::string szContent;
        CmpBytes au8Split;
    } const acases[] = {
        {"empty.txt", "", au8Tag + CompressTestLe({0}, 8) + CompressTestLe({0, 0}, 4)},
        {"one.txt", "Q", au8Tag + CompressTestLe({1}, 8) + CompressTestLe({0, 1}, 4) + CmpBytes{'Q'}},
        {"two.txt", "ab",
         au8Tag + CompressTestLe({2}, 8) + CompressTestLe({OS_FILECOMPRESS_SEGMENTSIZE, 43}, 4) + au8AbStream},
    };
    for (const auto &c : acases) {
        SCOPED_TRACE(c.pszName);
        OsTestWriteFile(PathOf(c.pszName), c.szContent);
        CmpBytes au8Split = SplitOf(PathOf(c.pszName), OS_FILECOMPRESS_AUTO);
        EXPECT_EQ(au8Split, c.au8Split);
        uint64_t u64Written = 99;
        uint64_t u64Position = 0;
        // u64Written starts at 99 so the check shows it was set.
        ASSERT_EQ(Unsplit(au8Split, PathOf("out"), &u64Written, UINT64_MAX, &u64Position), OS_STS_SUCCESS);
        EXPECT_EQ(u64Written, c.szContent.size());
        EXPECT_EQ(u64Position, 4 + au8Split.size()) << "the stream is read exactly";
        EXPECT_EQ(OsTestReadFile(PathOf("out")), c.szContent);
    }
}

// --- Round trips over the table --------------------------------------------

class CompressRoundTripTest : public CompressTestEnv, public ::testing::WithParamInterface<CompressTestCase> {};

TEST_P(CompressRoundTripTest, EachCoderRestoresItsInput)
{
    const CmpBytes &au8 = GetParam().au8Data;
    auto u32Number = static_cast<uint32_t>(au8.size());
    // Run coding can grow its input, so the coded buffer is sized by OsFilePackBitsBound;
    // move-to-front and block sort use only its first u32Number bytes.
    CmpBytes au8Coded(OsFilePackBitsBound(u32Number));
    CmpBytes au8Back(u32Number);

    ASSERT_EQ(MoveToFront(au8Coded.data(), u32Number, au8.data(), u32Number), OS_STS_SUCCESS);
    ASSERT_EQ(UnmoveToFront(au8Back.data(), u32Number, au8Coded.data(), u32Number), OS_STS_SUCCESS);
    EXPECT_EQ(au8Back, au8) << "move-to-front";

    uint32_t u32Packed = 0;
    ASSERT_EQ(PackBits(au8Coded.data(), static_cast<uint32_t>(au8Coded.size()), au8.data(), u32Number, &u32Packed),
              OS_STS_SUCCESS);
    uint32_t u32Length = 0;
    ASSERT_EQ(UnpackBits(au8Back.data(), u32Number, au8Coded.data(), u32Packed, &u32Length), OS_STS_SUCCESS);
    EXPECT_EQ(u32Length, u32Number);
    EXPECT_EQ(au8Back, au8) << "run coding";

    // Block sort goes last; the primary index from the forward call drives the inverse.
    uint32_t u32Primary = 0;
    ASSERT_EQ(BWTTransform(au8Coded.data(), u32Number, au8.data(), u32Number, &u32Primary, nullptr), OS_STS_SUCCESS);
    ASSERT_EQ(BWTUntransform(au8Back.data(), u32Number, au8Coded.data(), u32Number, u32Primary), OS_STS_SUCCESS);
    EXPECT_EQ(au8Back, au8) << "block sort";
}

TEST_P(CompressRoundTripTest, StreamsOfBothMethodsRestoreTheBuffer)
{
    const CmpBytes &au8 = GetParam().au8Data;
    for (EOSFILECOMPRESS eosfilecompress : {OS_FILECOMPRESS_BWT, OS_FILECOMPRESS_PACKBITS}) {
        SCOPED_TRACE(eosfilecompress);
        CmpBytes au8Stream = Stream(au8, eosfilecompress);
        // An empty buffer cannot be streamed: Compress fails, logs the line and Stream returns
        // nothing.
        if (au8.empty()) {
            EXPECT_TRUE(au8Stream.empty());
            EXPECT_TRUE(LogHas("Programmer goofed..."));
            continue;
        }
        ASSERT_FALSE(au8Stream.empty());
        EXPECT_LE(au8Stream.size(), OsFileCompressBound(au8.size()));
        uint32_t u32Blocks = 0;
        // The first block starts after the 24-byte header and each next one 16 header bytes plus
        // its packed size, read at offset 12, later; each must carry the chosen method and hold a
        // full block except the last, so 100000 bytes give 65536 and 34464.
        for (size_t sizetAt = 24; sizetAt < au8Stream.size();
             sizetAt += 16 + CompressTestU32(au8Stream, sizetAt + 12)) {
            EXPECT_EQ(CompressTestU32(au8Stream, sizetAt), static_cast<uint32_t>(eosfilecompress));
            EXPECT_EQ(CompressTestU32(au8Stream, sizetAt + 8),
                      std::min<size_t>(OS_FILECOMPRESS_BLOCKSIZE, au8.size() - u32Blocks * OS_FILECOMPRESS_BLOCKSIZE));
            ++u32Blocks;
        }
        // The block count is the size divided by the block size, rounded up; 70000 equal bytes
        // give two.
        EXPECT_EQ(u32Blocks, (au8.size() + OS_FILECOMPRESS_BLOCKSIZE - 1) / OS_FILECOMPRESS_BLOCKSIZE);
        CmpBytes au8Back;
        // Room of exactly the input's length must suffice.
        ASSERT_EQ(Unstream(au8Stream, static_cast<uint32_t>(au8.size()), &au8Back), OS_STS_SUCCESS);
        EXPECT_EQ(au8Back, au8);
    }
}

TEST_P(CompressRoundTripTest, SplitStreamsOfBothMethodsRestoreTheFile)
{
    const CmpBytes &au8 = GetParam().au8Data;
    // One source serves both methods; SplitOf recreates the package for each.
    OsTestWriteFile(PathOf("source"), std::string(au8.begin(), au8.end()));
    for (EOSFILECOMPRESS eosfilecompress : {OS_FILECOMPRESS_BWT, OS_FILECOMPRESS_PACKBITS}) {
        SCOPED_TRACE(eosfilecompress);
        CmpBytes au8Split = SplitOf(PathOf("source"), eosfilecompress);
        uint64_t u64Written = 0;
        uint64_t u64Position = 0;
        ASSERT_EQ(Unsplit(au8Split, PathOf("out"), &u64Written, UINT64_MAX, &u64Position), OS_STS_SUCCESS);
        EXPECT_EQ(u64Written, au8.size());
        EXPECT_EQ(u64Position, 4 + au8Split.size());
        EXPECT_EQ(CompressTestOf(OsTestReadFile(PathOf("out"))), au8);
    }
}

// Test names take the case names, such as
// Inputs/CompressRoundTripTest.EachCoderRestoresItsInput/Random.
INSTANTIATE_TEST_SUITE_P(Inputs, CompressRoundTripTest, ::testing::ValuesIn(CompressTestCases()),
                         [](const ::testing::TestParamInfo<CompressTestCase> &a_info) { return a_info.param.pszName; });

// The fast sort must give exactly the column of the plain definition; the
// row of the block itself is compared where no rotations tie.
TEST_F(CompressTestEnv, SuffixSortGivesThePlainSortsColumn)
{
    // blTies marks blocks with repeated rotations, all equal or periodic, where the primary index
    // may differ from the plain sort's.
    struct {
        const char *pszName;
        CmpBytes au8Block;
        bool blTies;
    } const acases[] = {
        {"random", CompressTestRandom(65536, 3), false},
        {"text", CompressTestText(65536), false},
        {"binary with runs", CompressTestRuns(65536, 4), false},
        {"all equal", CmpBytes(1000, 0), true},
        {"periodic", CompressTestPeriodic(1500, "abcdefghij\n"), true},
        {"periodic line", CompressTestPeriodic(1536, "one line of the log\n\n\n\n\n\n\n\n\n\n\n\n"), true},
    };
    // One cache serves every case; the first 65536-byte block sizes it and the smaller blocks
    // after it leave its length at 65536.
    OsFileBwtCache osfilebwtcache = {};
    for (const auto &c : acases) {
        SCOPED_TRACE(c.pszName);
        auto u32Number = static_cast<uint32_t>(c.au8Block.size());
        uint32_t u32PlainPrimary = 0;
        CmpBytes au8Plain = CompressTestPlainBwt(c.au8Block, &u32PlainPrimary);
        CmpBytes au8Column(u32Number);
        uint32_t u32Primary = 0;
        ASSERT_EQ(BWTTransform(au8Column.data(), u32Number, c.au8Block.data(), u32Number, &u32Primary, &osfilebwtcache),
                  OS_STS_SUCCESS);
        // Equal rotations are the same bytes, so they end in the same byte and the column does not
        // depend on how ties are ordered; only the primary index does.
        EXPECT_EQ(au8Column, au8Plain);
        if (!c.blTies) {
            EXPECT_EQ(u32Primary, u32PlainPrimary);
        }
        CmpBytes au8Back(u32Number);
        // For tied blocks the inverse with the fast sort's own primary must still restore the
        // block.
        ASSERT_EQ(BWTUntransform(au8Back.data(), u32Number, au8Column.data(), u32Number, u32Primary), OS_STS_SUCCESS);
        EXPECT_EQ(au8Back, c.au8Block);
    }
    EXPECT_EQ(osfilebwtcache.u32CachedLength, 65536u) << "the first block sizes the cache";
    OsFileBwtCacheFree(&osfilebwtcache);
    EXPECT_EQ(osfilebwtcache.pu8Rotated, nullptr);
}

// Small blocks over two letters hold every kind of tie and of suffix that
// is a prefix of another.
TEST_F(CompressTestEnv, SuffixSortGivesThePlainSortsColumnOnEveryShortTwoLetterBlock)
{
    OsFileBwtCache osfilebwtcache = {};
    // Lengths 2 to 10 give 2^11 - 4 = 2044 blocks, every arrangement of a and b, all-equal and
    // periodic ones included.
    for (uint32_t u32Length = 2; u32Length <= 10; ++u32Length) {
        for (uint32_t u32Bits = 0; u32Bits < (1u << u32Length); ++u32Bits) {
            CmpBytes au8Block(u32Length);
            for (uint32_t u32 = 0; u32 < u32Length; ++u32) {
                // Bit u32 of the counter chooses byte u32: counter 5 at length 3 gives "bab".
                au8Block[u32] = (u32Bits >> u32) & 1 ? 'b' : 'a';
            }
            uint32_t u32PlainPrimary = 0;
            CmpBytes au8Plain = CompressTestPlainBwt(au8Block, &u32PlainPrimary);
            CmpBytes au8Column(u32Length);
            uint32_t u32Primary = 0;
            ASSERT_EQ(
                BWTTransform(au8Column.data(), u32Length, au8Block.data(), u32Length, &u32Primary, &osfilebwtcache),
                OS_STS_SUCCESS);
            CmpBytes au8Back(u32Length);
            ASSERT_EQ(BWTUntransform(au8Back.data(), u32Length, au8Column.data(), u32Length, u32Primary),
                      OS_STS_SUCCESS);
            // The primary index is not compared, since many of these blocks tie; one assertion
            // stops at the first failing block and prints it.
            ASSERT_TRUE(au8Column == au8Plain && au8Back == au8Block) << std::string(au8Block.begin(), au8Block.end());
        }
    }
    OsFileBwtCacheFree(&osfilebwtcache);
}

// Runs of three pack a third larger: a whole segment of them is longer than
// segment size + 1 MiB, and must still be written and read back.
TEST_F(CompressTestEnv, SegmentOverThirtyTwoMiBIsSplitAndRestored)
{
    // A run of three packs to four bytes, two copies plus a one-byte literal, so a whole segment
    // of triples packs about a third larger; the one byte past the segment size goes to a second
    // segment.
    CmpBytes au8 = CompressTestTriples(OS_FILECOMPRESS_SEGMENTSIZE + 1);
    OsTestWriteFile(PathOf("big.bin"), std::string(au8.begin(), au8.end()));
    CmpBytes au8Split = SplitOf(PathOf("big.bin"), OS_FILECOMPRESS_AUTO);
    // The first chunk's length field sits at 28 and its stream at 32, so the first block's method
    // is at 32 + 24.
    uint32_t u32First = CompressTestU32(au8Split, 28);
    EXPECT_GT(u32First, OS_FILECOMPRESS_SEGMENTSIZE + 1048576u);
    EXPECT_EQ(CompressTestU32(au8Split, 32 + 24), OS_FILECOMPRESS_PACKBITS) << "AUTO without a text name";
    // The second chunk follows the first directly: a 4-byte length of 24 + 16 + 2, then a stream
    // of one run-coded byte packed as a one-byte literal.
    size_t sizetSecond = 32 + u32First;
    ASSERT_EQ(CompressTestU32(au8Split, sizetSecond), 24u + 16u + 2u);
    EXPECT_EQ(CmpBytes(au8Split.begin() + static_cast<long>(sizetSecond) + 4, au8Split.end()),
              (CompressTestOf("ZVSCMP01") + CompressTestLe({24, 16}, 4) + CompressTestLe({1}, 8) +
               CompressTestLe({3, 0, 1, 2}, 4) + CmpBytes{1, au8.back()}));
    uint64_t u64Written = 0;
    ASSERT_EQ(Unsplit(au8Split, PathOf("out"), &u64Written), OS_STS_SUCCESS);
    EXPECT_EQ(u64Written, au8.size());
    EXPECT_TRUE(CompressTestOf(OsTestReadFile(PathOf("out"))) == au8);
}

// --- Damaged input -----------------------------------------------------------

TEST_F(CompressTestEnv, DamagedStreamsAreRefusedWithTheirLine)
{
    // 70000 bytes of text make blocks of 65536 and 4464, so the second block header lies at 24 +
    // 16 plus the first block's packed size.
    const CmpBytes au8Text = CompressTestText(70000);
    const CmpBytes au8Good = Stream(au8Text, OS_FILECOMPRESS_BWT);
    const size_t sizetSecond = 24 + 16 + CompressTestU32(au8Good, 24 + 12);
    // Patched copies the good stream and overwrites one little-endian field; Cut keeps only its
    // first bytes.
    auto Patched = [&](size_t a_sizetAt, uint32_t a_u32) {
        CmpBytes au8 = au8Good;
        CompressTestSetU32(&au8, a_sizetAt, a_u32);
        return au8;
    };
    auto Cut = [&](size_t a_sizetLength) {
        return CmpBytes(au8Good.begin(), au8Good.begin() + static_cast<long>(a_sizetLength));
    };
    // Header for hand-built streams claiming 10 bytes of content, used by the packed-data cases.
    const CmpBytes au8Header = CompressTestOf("ZVSCMP01") + CompressTestLe({24, 16}, 4) + CompressTestLe({10}, 8);
    // Offset 4 is inside the tag, 8 and 12 the header and block header sizes, 24 to 36 the first
    // block's method, primary index, block size and packed size. 4465 is one more than the second
    // block holds, 65535 one less than the first; the hand-built blocks hold a literal of nine
    // with two bytes after it, and a run of 127 in a block of 2.
    struct {
        const char *pszName;
        CmpBytes au8Stream;
        const char *pszLine;
    } const acases[] = {
        {"empty", {}, "Programmer goofed..."},
        {"other tag", Patched(4, 0x31304d43), "Not a compression file..."},
        {"shorter than its header", Cut(20), "Not a compression file..."},
        {"header size 0", Patched(8, 0), "Not a compression file..."},
        {"header size past the stream", Patched(8, 0x10000000), "Not a compression file..."},
        {"block header size 0", Patched(12, 0), "Not a compression file..."},
        {"cut in a block header", Cut(sizetSecond + 8), "Block runs past the stream..."},
        {"cut in block data", Cut(au8Good.size() - 1), "Block runs past the stream..."},
        {"packed size past the end", Patched(24 + 12, 0xFFFFFFF0), "Block runs past the stream..."},
        {"block size 0", Patched(24 + 8, 0), "Bad block size...0"},
        {"block size past 64 KiB", Patched(24 + 8, 65537), "Bad block size...65537"},
        {"block size below its data", Patched(24 + 8, 65535), "PackBits failed..."},
        {"second block longer than its data", Patched(sizetSecond + 8, 4465), "PackBits failed: error unpacking..."},
        {"primary index past the block", Patched(24 + 4, 65537), "BWTUntransform failed..."},
        {"unknown method", Patched(24, 7), "Looks like we need to add a new decompression handler...7"},
        {"literal past the data", au8Header + CompressTestLe({3, 0, 10, 3}, 4) + CmpBytes{9, 'a', 'b'},
         "PackBits failed..."},
        {"run past the block", au8Header + CompressTestLe({3, 0, 4, 2}, 4) + CmpBytes{255, 'a'}, "PackBits failed..."},
    };
    for (const auto &c : acases) {
        SCOPED_TRACE(c.pszName);
        OsTestWriteFile(LogPath(), "");
        CmpBytes au8Back;
        // Room of 70100 exceeds the 70000 bytes, so each failure comes from the stream, not the
        // room.
        EXPECT_EQ(Unstream(c.au8Stream, 70100, &au8Back), OS_STS_FAIL);
        EXPECT_TRUE(LogHas(c.pszLine)) << OsTestReadFile(LogPath());
    }
    CmpBytes au8Back;
    EXPECT_EQ(Unstream(au8Good, 69999, &au8Back), OS_STS_FAIL) << "one byte more than the room";
    EXPECT_TRUE(LogHas("Output buffer is too small..."));
    OsTestWriteFile(LogPath(), "");
    // A stored block (method 0) of 200 bytes cannot fit 199 bytes of room.
    EXPECT_EQ(Unstream(au8Header + CompressTestLe({0, 0, 0, 200}, 4) + CmpBytes(200, 'a'), 199, &au8Back), OS_STS_FAIL)
        << "stored block past the room";
    EXPECT_TRUE(LogHas("Output buffer is too small..."));
}

TEST_F(CompressTestEnv, StoredBlocksAndLargerHeadersAreRead)
{
    const CmpBytes au8Tag = CompressTestOf("ZVSCMP01");
    // Method 0 keeps its bytes as they are; header sizes 28 and 20 add fields, 0xAA and 0xBB, that
    // the reader must skip by the sizes given; a content length of 0 decodes to nothing though
    // four stray bytes follow.
    struct {
        const char *pszName;
        CmpBytes au8Stream;
        std::string szContent;
    } const acases[] = {
        {"stored",
         au8Tag + CompressTestLe({24, 16}, 4) + CompressTestLe({5}, 8) + CompressTestLe({0, 0, 5, 5}, 4) +
             CompressTestOf("hello"),
         "hello"},
        {"headers with more fields",
         au8Tag + CompressTestLe({28, 20}, 4) + CompressTestLe({4}, 8) + CompressTestLe({0xAA}, 4) +
             CompressTestLe({3, 0, 3, 4, 0xBB}, 4) + CmpBytes{130, 'a', 1, 'a'},
         "aaa"},
        {"nothing to decode", au8Tag + CompressTestLe({24, 16}, 4) + CompressTestLe({0}, 8) + CompressTestLe({7}, 4),
         ""},
    };
    for (const auto &c : acases) {
        SCOPED_TRACE(c.pszName);
        CmpBytes au8Back;
        ASSERT_EQ(Unstream(c.au8Stream, 16, &au8Back), OS_STS_SUCCESS);
        EXPECT_EQ(au8Back, CompressTestOf(c.szContent));
    }
}

TEST_F(CompressTestEnv, DamagedSplitStreamsLeaveTheDestinationAsItWas)
{
    // 80000 bytes of 'k' plus "end" make 80003, the size named in the mismatch line; the .txt name
    // makes AUTO pick block sort.
    OsTestWriteFile(PathOf("source.txt"), std::string(80000, 'k') + "end");
    const CmpBytes au8Good = SplitOf(PathOf("source.txt"), OS_FILECOMPRESS_AUTO);
    auto Patched = [&](size_t a_sizetAt, uint32_t a_u32) {
        CmpBytes au8 = au8Good;
        CompressTestSetU32(&au8, a_sizetAt, a_u32);
        return au8;
    };
    auto Cut = [&](size_t a_sizetLength) {
        return CmpBytes(au8Good.begin(), au8Good.begin() + static_cast<long>(a_sizetLength));
    };
    // Split offsets patched: 0 the tag, 8 the header size, 12 the length-field width, 16 the
    // content length, 24 the segment size, 28 the first chunk's length, and 32 + 24 the first
    // block's method inside that chunk.
    struct {
        const char *pszName;
        CmpBytes au8Split;
        uint64_t u64Available;
        const char *pszLine;
    } const acases[] = {
        {"other tag", Patched(0, 0x4B535A5A), UINT64_MAX, "Not a split file..."},
        {"header size below 28", Patched(8, 16), UINT64_MAX, "Not a split file..."},
        {"segment size 0", Patched(24, 0), UINT64_MAX, "Not a split file..."},
        {"segment size past 32 MiB", Patched(24, OS_FILECOMPRESS_SEGMENTSIZE + 1), UINT64_MAX, "Not a split file..."},
        {"length field of 8 bytes", Patched(12, 8), UINT64_MAX, "Error reading chunk..."},
        {"length past any segment", Patched(28, 0x7FFFFFFF), UINT64_MAX, "Error reading chunk..."},
        {"cut in the header", Cut(20), UINT64_MAX, "Read failed..."},
        {"cut in the stream", Cut(au8Good.size() - 1), UINT64_MAX, "Error reading chunk..."},
        {"stream past what the caller allows", au8Good, au8Good.size() - 1, "Error reading chunk..."},
        {"content longer than the file", Patched(16, 1000), UINT64_MAX,
         "Decompressed size doesn't match original size (80003 != 1000)..."},
        {"content shorter than the file", Patched(16, 90000), UINT64_MAX, "Error reading chunk..."},
        {"damaged stream", Patched(32 + 24, 9), UINT64_MAX, "Decompress failed..."},
    };
    for (const auto &c : acases) {
        SCOPED_TRACE(c.pszName);
        OsTestWriteFile(LogPath(), "");
        // The destination is reset each case; a failed decode must leave it unchanged and leave no
        // file starting ".zvs" in the directory.
        OsTestWriteFile(PathOf("dest.txt"), "keep me");
        uint64_t u64Written = 99;
        EXPECT_EQ(Unsplit(c.au8Split, PathOf("dest.txt"), &u64Written, c.u64Available), OS_STS_FAIL);
        // u64Written starts at 99 and must be reset to 0 on failure.
        EXPECT_EQ(u64Written, 0u);
        EXPECT_TRUE(LogHas(c.pszLine)) << OsTestReadFile(LogPath());
        EXPECT_EQ(OsTestReadFile(PathOf("dest.txt")), "keep me");
        EXPECT_TRUE(OsTestNamesStartingWith(Dir(), ".zvs").empty());
    }
}

// --- Method choice -------------------------------------------------------------

TEST_F(CompressTestEnv, AutoPicksBlockSortForTextNamesAndTextTraces)
{
    // A NUL byte marks content as binary for the logs that look at it: trace_scan.log and
    // MyDSP.LOG switch to run coding with it at byte 5 but not at byte 2, while scan.log and
    // Setup.INI keep block sort.
    std::string szBinaryAt5 = std::string(40, 'x');
    szBinaryAt5[5] = '\0';
    std::string szBinaryAt2 = std::string(40, 'x');
    szBinaryAt2[2] = '\0';
    // CR, tab and form feed must count as text for the trace-named log.
    std::string szText = "line one\r\n\tline two\fend of the trace start....\n";
    // A directory named dir.txt shows the extension is taken from the file's own name:
    // dir.txt/file gets run coding, as does notes.txt.tmp.
    ASSERT_EQ(mkdir(PathOf("dir.txt").c_str(), 0700), 0);
    struct {
        const char *pszName;
        std::string szContent;
        EOSFILECOMPRESS eosfilecompress;
    } const acases[] = {
        {"notes.txt", szText, OS_FILECOMPRESS_BWT},
        {"ten.xml", "0123456789", OS_FILECOMPRESS_BWT},
        {"Setup.INI", szBinaryAt5, OS_FILECOMPRESS_BWT},
        {"a.hst", "ab", OS_FILECOMPRESS_BWT},
        {"a.idp", "ab", OS_FILECOMPRESS_BWT},
        {"a.inf", "ab", OS_FILECOMPRESS_BWT},
        {"a.list", "ab", OS_FILECOMPRESS_BWT},
        {"a.profile", "ab", OS_FILECOMPRESS_BWT},
        {"scan.log", szBinaryAt5, OS_FILECOMPRESS_BWT},
        {"trace_scan.log", szText, OS_FILECOMPRESS_BWT},
        {"trace_scan.log", szBinaryAt5, OS_FILECOMPRESS_PACKBITS},
        {"trace_scan.log", szBinaryAt2, OS_FILECOMPRESS_BWT},
        {"MyDSP.LOG", szBinaryAt5, OS_FILECOMPRESS_PACKBITS},
        {"trace_short.log", "\x01\x02\x03\x04\x05\x06\x07\x08", OS_FILECOMPRESS_BWT},
        {"image.bin", szText, OS_FILECOMPRESS_PACKBITS},
        {"noextension", szText, OS_FILECOMPRESS_PACKBITS},
        {"dir.txt/file", szText, OS_FILECOMPRESS_PACKBITS},
        {"notes.txt.tmp", szText, OS_FILECOMPRESS_PACKBITS},
    };
    for (const auto &c : acases) {
        SCOPED_TRACE(c.pszName);
        OsTestWriteFile(PathOf(c.pszName), c.szContent);
        CmpBytes au8Split = SplitOf(PathOf(c.pszName), OS_FILECOMPRESS_AUTO);
        // 32 bytes of split header and chunk length plus 24 + 16 of stream and block header, so
        // the method field at 32 + 24 exists.
        ASSERT_GE(au8Split.size(), 32u + 40u);
        EXPECT_EQ(CompressTestU32(au8Split, 32 + 24), static_cast<uint32_t>(c.eosfilecompress));
        uint64_t u64Written = 0;
        ASSERT_EQ(Unsplit(au8Split, PathOf("out"), &u64Written), OS_STS_SUCCESS);
        EXPECT_EQ(OsTestReadFile(PathOf("out")), c.szContent) << "the sniffed bytes are read again";
    }
}

TEST_F(CompressTestEnv, OtherMethodsFailTheFile)
{
    OsTestWriteFile(PathOf("a.txt"), "abc");
    // Stored and method value 4 are both refused for packing, each logging the handler line and
    // the failing path, though stored blocks are read back elsewhere.
    for (EOSFILECOMPRESS eosfilecompress : {OS_FILECOMPRESS_STORED, static_cast<EOSFILECOMPRESS>(4)}) {
        EOSSTS eossts = OS_STS_SUCCESS;
        SplitOf(PathOf("a.txt"), eosfilecompress, &eossts);
        EXPECT_EQ(eossts, OS_STS_FAIL);
        EXPECT_TRUE(LogHas("Looks like we need to add a new compression handler..."));
        EXPECT_TRUE(LogHas("Compress failed...<" + PathOf("a.txt") + ">"));
    }
}

// --- Progress ------------------------------------------------------------------

struct CompressTestProgress {
    // Each callback call appends the bytes and entries done at that call, so the vectors' length
    // is the call count.
    std::vector<uint64_t> au64BytesDone;
    std::vector<uint32_t> au32EntriesDone;
    // Call count at which the callback cancels; SIZE_MAX never matches.
    size_t sizetCancelAt = SIZE_MAX;
    // When set, every call cuts this file to segment size + 1000 bytes, shrinking a source while
    // it is packed.
    std::string szShrink;
};

EOSSTS CompressTestOnProgress(OsFilePackageProgress *a_posfilepackageprogress)
{
    // pvUser carries the record Record points at m_progress.
    auto *pprogress = static_cast<CompressTestProgress *>(a_posfilepackageprogress->pvUser);
    pprogress->au64BytesDone.push_back(a_posfilepackageprogress->u64BytesDone);
    pprogress->au32EntriesDone.push_back(a_posfilepackageprogress->u32EntriesDone);
    if (!pprogress->szShrink.empty()) {
        EXPECT_EQ(truncate(pprogress->szShrink.c_str(), OS_FILECOMPRESS_SEGMENTSIZE + 1000), 0);
    }
    // Cancels on exactly the sizetCancelAt-th call, counted by the entries recorded so far.
    return pprogress->au64BytesDone.size() == pprogress->sizetCancelAt ? OS_STS_CANCELLED : OS_STS_SUCCESS;
}

// The package file is PathOf("package"); each call starts a fresh record
// whose callback gathers into m_progress, after a_sizetCancelAt calls.
class CompressProgressTest : public CompressTestEnv {
protected:
    // Clears the counts and sets the cancel call but leaves szShrink as it is; the record is
    // zeroed, sized by sizeof and points at m_progress.
    OsFilePackageProgress Record(size_t a_sizetCancelAt)
    {
        m_progress.au64BytesDone.clear();
        m_progress.au32EntriesDone.clear();
        m_progress.sizetCancelAt = a_sizetCancelAt;
        OsFilePackageProgress osfilepackageprogress = {};
        osfilepackageprogress.u32Size = sizeof(osfilepackageprogress);
        osfilepackageprogress.pvUser = &m_progress;
        return osfilepackageprogress;
    }

    EOSSTS PackWithProgress(const std::string &a_szSource, EOSFILECOMPRESS a_eosfilecompress,
                            const uint64_t *a_pu64Report, size_t a_sizetCancelAt = SIZE_MAX)
    {
        OsFilePackageProgress osfilepackageprogress = Record(a_sizetCancelAt);
        COsFile osfile;
        EXPECT_EQ(
            osfile.Open(PathOf("package").c_str(), OS_FILEOPEN_CREATEALWAYS, OS_FILEACCESS_WRITE, OS_FILESHARE_NONE),
            OS_STS_SUCCESS);
        uint64_t u64Appended = 0;
        return CompressFile(&osfile, &u64Appended, a_szSource.c_str(), a_eosfilecompress, CompressTestOnProgress,
                            &osfilepackageprogress, a_pu64Report);
    }

    EOSSTS UnpackWithProgress(const std::string &a_szDestination, size_t a_sizetCancelAt = SIZE_MAX)
    {
        OsFilePackageProgress osfilepackageprogress = Record(a_sizetCancelAt);
        COsFile osfile;
        EXPECT_EQ(
            osfile.Open(PathOf("package").c_str(), OS_FILEOPEN_OPENEXISTING, OS_FILEACCESS_READ, OS_FILESHARE_READ),
            OS_STS_SUCCESS);
        uint64_t u64Written = 0;
        return DecompressFile(a_szDestination.c_str(), &u64Written, &osfile, CompressTestOnProgress,
                              &osfilepackageprogress);
    }

    CompressTestProgress m_progress;
};

TEST_F(CompressProgressTest, CompressReportsEachBlockUpToTheBytesToReport)
{
    // 150000 bytes make blocks of 65536, 65536 and 18928.
    const CmpBytes au8 = CompressTestText(150000);
    // u64Report is the bytes still to report and, after the call, what is left: a budget of 100000
    // reports 65536 then 100000 twice and leaves 0; 200000 reports the true counts and leaves
    // 50000; cancelling at the second call leaves 150000 - 131072 = 18928.
    struct {
        uint64_t u64Report;
        size_t sizetCancelAt;
        std::vector<uint64_t> au64BytesDone;
        EOSSTS eossts;
        uint64_t u64Left;
    } const acases[] = {
        {150000, SIZE_MAX, {65536, 131072, 150000}, OS_STS_SUCCESS, 0},
        {100000, SIZE_MAX, {65536, 100000, 100000}, OS_STS_SUCCESS, 0},
        {200000, SIZE_MAX, {65536, 131072, 150000}, OS_STS_SUCCESS, 50000},
        {150000, 2, {65536, 131072}, OS_STS_CANCELLED, 18928},
    };
    for (const auto &c : acases) {
        SCOPED_TRACE(c.u64Report);
        OsFilePackageProgress osfilepackageprogress = Record(c.sizetCancelAt);
        CmpBytes au8Stream(OsFileCompressBound(au8.size()));
        CmpBytes au8Scratch(OS_FILECOMPRESS_BLOCKSIZE);
        uint32_t u32Stream = 0;
        uint64_t u64Report = c.u64Report;
        EXPECT_EQ(Compress(au8Stream.data(), static_cast<uint32_t>(au8Stream.size()), &u32Stream, au8.data(),
                           static_cast<uint32_t>(au8.size()), OS_FILECOMPRESS_BWT, au8Scratch.data(), nullptr,
                           CompressTestOnProgress, &osfilepackageprogress, &u64Report),
                  c.eossts);
        EXPECT_EQ(m_progress.au64BytesDone, c.au64BytesDone);
        EXPECT_EQ(u64Report, c.u64Left);
        // The stream returned after a cancel still decodes, to the 131072 bytes of the two blocks
        // written before it.
        au8Stream.resize(u32Stream);
        CmpBytes au8Back;
        ASSERT_EQ(Unstream(au8Stream, 150000, &au8Back), OS_STS_SUCCESS);
        EXPECT_EQ(au8Back, CmpBytes(au8.begin(), au8.begin() + static_cast<long>(au8Back.size())));
        EXPECT_EQ(au8Back.size(), c.au64BytesDone.size() == 3 ? 150000u : 131072u);
    }
}

TEST_F(CompressProgressTest, FilesCountOneEntryAndTheirBytesToReport)
{
    OsTestWriteFile(PathOf("source.txt"), std::string(150000, 'p'));
    const uint64_t u64Report = 70000;
    // Three blocks with 70000 to report: the block calls give 65536 then stay at 70000, and a
    // fourth call counts the file as one entry.
    ASSERT_EQ(PackWithProgress(PathOf("source.txt"), OS_FILECOMPRESS_AUTO, &u64Report), OS_STS_SUCCESS);
    EXPECT_EQ(m_progress.au64BytesDone, (std::vector<uint64_t>{65536, 70000, 70000, 70000}));
    EXPECT_EQ(m_progress.au32EntriesDone, (std::vector<uint32_t>{0, 0, 0, 1}));

    // Decoding reports twice, each with the full 150000 bytes, the second counting the finished
    // entry.
    ASSERT_EQ(UnpackWithProgress(PathOf("out")), OS_STS_SUCCESS);
    EXPECT_EQ(m_progress.au64BytesDone, (std::vector<uint64_t>{150000, 150000}));
    EXPECT_EQ(m_progress.au32EntriesDone, (std::vector<uint32_t>{0, 1}));
    EXPECT_EQ(OsTestReadFile(PathOf("out")), std::string(150000, 'p'));
}

TEST_F(CompressProgressTest, CancelsAreReturnedUnchanged)
{
    OsTestWriteFile(PathOf("source.txt"), std::string(150000, 'p'));
    OsTestWriteFile(PathOf("one.txt"), "1");
    struct {
        const char *pszSource;
        size_t sizetCancelAt;
    } const acases[] = {{"source.txt", 2}, {"source.txt", 4}, {"one.txt", 1}};
    for (const auto &c : acases) {
        SCOPED_TRACE(std::string(c.pszSource) + " at call " + std::to_string(c.sizetCancelAt));
        EXPECT_EQ(PackWithProgress(PathOf(c.pszSource), OS_FILECOMPRESS_AUTO, nullptr, c.sizetCancelAt),
                  OS_STS_CANCELLED);
        // No call is made after the cancel.
        EXPECT_EQ(m_progress.au64BytesDone.size(), c.sizetCancelAt);
    }

    // Cancelled while decoding: the destination stays as it was.
    OsTestWriteFile(PathOf("dest"), "keep me");
    // Cancelling at the first decode call must leave the destination's content in place.
    EXPECT_EQ(UnpackWithProgress(PathOf("dest"), 1), OS_STS_CANCELLED);
    EXPECT_EQ(OsTestReadFile(PathOf("dest")), "keep me");
}

// The size limit of the text names: the first segment shows the method,
// and the second segment's first block cancels the rest.
TEST_F(CompressProgressTest, AutoRunCodesTextNamesAbove128MiB)
{
    // 134217728 is 128 MiB; the files are grown by truncate and read as zeros, and AUTO keeps
    // block sort at that size but run codes one byte more.
    struct {
        const char *pszName;
        off_t offSize;
        EOSFILECOMPRESS eosfilecompress;
    } const acases[] = {
        {"at.txt", 134217728, OS_FILECOMPRESS_BWT},
        {"above.txt", 134217729, OS_FILECOMPRESS_PACKBITS},
    };
    for (const auto &c : acases) {
        SCOPED_TRACE(c.pszName);
        OsTestWriteFile(PathOf(c.pszName), "");
        ASSERT_EQ(truncate(PathOf(c.pszName).c_str(), c.offSize), 0);
        // Cancelling at the first block of the second segment stops once the first segment is in
        // the package, enough to read its method.
        EXPECT_EQ(PackWithProgress(PathOf(c.pszName), OS_FILECOMPRESS_AUTO, nullptr,
                                   OS_FILECOMPRESS_SEGMENTSIZE / OS_FILECOMPRESS_BLOCKSIZE + 1),
                  OS_STS_CANCELLED);
        CmpBytes au8Split = CompressTestOf(OsTestReadFile(PathOf("package")));
        ASSERT_GT(au8Split.size(), 32u + 24u + 4u);
        EXPECT_EQ(CompressTestU32(au8Split, 32 + 24), static_cast<uint32_t>(c.eosfilecompress));
    }
}

// A log that shrinks while it is packed must not be packed with stale bytes.
TEST_F(CompressProgressTest, FileThatShrinksWhilePackedFails)
{
    std::string szSource = PathOf("growing.bin");
    OsTestWriteFile(szSource, "");
    // Segment size plus one block, so a second segment must be read.
    ASSERT_EQ(truncate(szSource.c_str(), OS_FILECOMPRESS_SEGMENTSIZE + 65536), 0);
    // The first progress call cuts the file to segment size + 1000 bytes, so reading the second
    // segment comes up short and the pack fails with the read line.
    m_progress.szShrink = szSource;
    EXPECT_EQ(PackWithProgress(szSource, OS_FILECOMPRESS_PACKBITS, nullptr), OS_STS_FAIL);
    EXPECT_TRUE(LogHas("Read failed...<" + szSource + ">"));
}

} // namespace
