/*
 * Compresses byte buffers into framed streams and packs whole files into split containers inside
 * an open package, then decodes both. A stream is a header followed by blocks; each block is
 * PackBits run coding, or BWT then move-to-front then PackBits, or stored bytes. Compress builds
 * streams block by block and Decompress walks them back through WalkBlocks. CompressFile writes a
 * split container: a header and one length-prefixed stream per segment, or a length field and the
 * raw byte for files of 0 or 1 byte. DecompressFile and DecompressFileInto read a container
 * through a BoundedReader into a replacement temporary or an open file. A BwtCache keeps the
 * suffix-sort arrays across a file's blocks, and progress callbacks count bytes and entries.
 */
#include "os_cosfilecompress.h"

#include <algorithm>
#include <cstring>
#include <divsufsort.h>
#include <memory>
#include <strings.h>

#include "filereplace.h"
#include "os_coslog.h"
#include "os_cosmem.h"

namespace {

// Every compressed stream starts with these 8 bytes; StreamFramed refuses a stream without them.
constexpr uint8_t kau8CompressTag[8] = {'Z', 'V', 'S', 'C', 'M', 'P', '0', '1'};
// Every split container written by CompressFile starts with these 8 bytes; ReadSplitHeader refuses
// anything else.
constexpr uint8_t kau8SplitTag[8] = {'Z', 'V', 'S', 'S', 'P', 'L', '0', '1'};
// The header sizes written into each header come from the structs, and readers take the sizes
// stored in the header, so header bytes past the known fields are skipped.
constexpr uint32_t kCompressHeaderSize = sizeof(OsFileCompressHeader);
constexpr uint32_t kBlockHeaderSize = sizeof(OsFileCompressBlock);
constexpr uint32_t kSplitHeaderSize = sizeof(OsFileSplitHeader);
// Each segment of a split container is preceded by a little-endian length of its stream; for a
// file of 0 or 1 byte the field holds the file size instead.
constexpr uint32_t kLengthFieldSize = 4;
// The suffix sorter's index is signed 32-bit.
constexpr uint32_t kBwtLargest = 0x7FFFFFFF;
// In auto mode a text file of more bytes than this is run-coded rather than BWT-coded; trace logs
// are not held to this limit.
constexpr uint64_t kAutoLargest = 134217728;
// A trace log shorter than this is BWT-coded without being read; a longer one has these first
// bytes read, with bytes from kAutoSniffFrom on checked for text.
constexpr uint32_t kAutoSniffBytes = 32;
constexpr uint32_t kAutoSniffFrom = 3;
// Names ending in one of these, compared case-insensitively from the last dot, are candidates for
// BWT in auto mode.
constexpr const char *kapszAutoExtensions[] = {".hst", ".idp",     ".inf", ".ini", ".list",
                                               ".log", ".profile", ".txt", ".xml"};

// Returns memory to OsMemFree, so a MemHolder frees its buffer on every early return.
struct MemDeleter {
    void operator()(void *a_pv) const { OsMemFree(a_pv, __FILE__, __LINE__, OS_LOGFLAG_NORMAL); }
};
template <typename T> using MemHolder = std::unique_ptr<T[], MemDeleter>;

// Allocates a_u64Count elements through OsMemAlloc; callers test the holder against null for a
// failed allocation.
template <typename T> MemHolder<T> MemNew(uint64_t a_u64Count)
{
    return MemHolder<T>(static_cast<T *>(
        OsMemAlloc(static_cast<size_t>(a_u64Count * sizeof(T)), __FILE__, __LINE__, OS_LOGFLAG_NORMAL)));
}

// Little-endian: the bytes 01 02 03 04 give 0x04030201.
uint32_t LoadU32(const uint8_t *a_pu8)
{
    return static_cast<uint32_t>(a_pu8[0]) | (static_cast<uint32_t>(a_pu8[1]) << 8) |
           (static_cast<uint32_t>(a_pu8[2]) << 16) | (static_cast<uint32_t>(a_pu8[3]) << 24);
}

// The low word comes first, matching StoreU64.
uint64_t LoadU64(const uint8_t *a_pu8)
{
    return static_cast<uint64_t>(LoadU32(a_pu8)) | (static_cast<uint64_t>(LoadU32(a_pu8 + 4)) << 32);
}

// Little-endian, least significant byte first: 0x04030201 gives 01 02 03 04.
void StoreU32(uint8_t *a_pu8, uint32_t a_u32)
{
    for (int i = 0; i < 4; ++i) {
        a_pu8[i] = static_cast<uint8_t>(a_u32 >> (8 * i));
    }
}

void StoreU64(uint8_t *a_pu8, uint64_t a_u64)
{
    StoreU32(a_pu8, static_cast<uint32_t>(a_u64));
    StoreU32(a_pu8 + 4, static_cast<uint32_t>(a_u64 >> 32));
}

// Stream header: tag at 0, this header's size at 8, each block header's size at 12, the
// uncompressed total at 16 as 64 bits.
void StoreCompressHeader(uint8_t *a_pu8, uint64_t a_u64Uncompressed)
{
    memcpy(a_pu8, kau8CompressTag, sizeof(kau8CompressTag));
    StoreU32(a_pu8 + 8, kCompressHeaderSize);
    StoreU32(a_pu8 + 12, kBlockHeaderSize);
    StoreU64(a_pu8 + 16, a_u64Uncompressed);
}

// Block header: method, BWT primary index, input bytes of the block, and packed bytes that follow
// the header.
void StoreBlock(uint8_t *a_pu8, const OsFileCompressBlock &a_osfilecompressblock)
{
    StoreU32(a_pu8, a_osfilecompressblock.u32Method);
    StoreU32(a_pu8 + 4, a_osfilecompressblock.u32PrimaryIndex);
    StoreU32(a_pu8 + 8, a_osfilecompressblock.u32Size);
    StoreU32(a_pu8 + 12, a_osfilecompressblock.u32PackedSize);
}

OsFileCompressBlock LoadBlock(const uint8_t *a_pu8)
{
    return {LoadU32(a_pu8), LoadU32(a_pu8 + 4), LoadU32(a_pu8 + 8), LoadU32(a_pu8 + 12)};
}

// Split header: tag, header size at 8, length field size at 12, uncompressed file size at 16,
// segment size at 24 (0 for files of 0 or 1 byte).
void StoreSplitHeader(uint8_t *a_pu8, uint64_t a_u64Uncompressed, uint32_t a_u32SegmentSize)
{
    memcpy(a_pu8, kau8SplitTag, sizeof(kau8SplitTag));
    StoreU32(a_pu8 + 8, kSplitHeaderSize);
    StoreU32(a_pu8 + 12, kLengthFieldSize);
    StoreU64(a_pu8 + 16, a_u64Uncompressed);
    StoreU32(a_pu8 + 24, a_u32SegmentSize);
}

// Makes the cache's arrays big enough for a block of a_u32Number bytes.
EOSSTS BwtCacheReserve(OsFileBwtCache *a_posfilebwtcache, uint32_t a_u32Number)
{
    // The arrays only grow, so a file's later, shorter blocks and segments reuse those of its
    // first block.
    if (a_posfilebwtcache->pu8Rotated != nullptr && a_posfilebwtcache->u32CachedLength >= a_u32Number) {
        return OS_STS_SUCCESS;
    }
    // The old arrays go before the new ones are taken; on a failed allocation the cache stays
    // empty and the holders free whichever array did succeed.
    OsFileBwtCacheFree(a_posfilebwtcache);
    MemHolder<uint8_t> pu8Rotated = MemNew<uint8_t>(a_u32Number);
    MemHolder<int32_t> ps32Suffix = MemNew<int32_t>(a_u32Number);
    if (pu8Rotated == nullptr || ps32Suffix == nullptr) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "OsMemAlloc failed...");
        return OS_STS_FAIL;
    }
    // The cache takes ownership only once both arrays exist.
    a_posfilebwtcache->u32CachedLength = a_u32Number;
    a_posfilebwtcache->pu8Rotated = pu8Rotated.release();
    a_posfilebwtcache->ps32Suffix = ps32Suffix.release();
    return OS_STS_SUCCESS;
}

// The start of the block's least rotation, in linear time.
uint32_t LeastRotation(const uint8_t *a_pu8Input, uint32_t a_u32Number)
{
    // i and j are the two candidate starts and k the length they share. When their bytes differ,
    // the larger candidate and the k starts after it cannot begin the least rotation, so it jumps
    // past them. Example "ba": i=0, j=1, 'b' > 'a' gives i=1, equal to j so j=2, the loop ends and
    // 1 is returned.
    uint32_t i = 0;
    uint32_t j = 1;
    uint32_t k = 0;
    // k reaching a_u32Number means both candidates give the same rotation, as in a periodic block,
    // and the smaller start is returned.
    while (i < a_u32Number && j < a_u32Number && k < a_u32Number) {
        uint8_t u8I = a_pu8Input[(i + k) % a_u32Number];
        uint8_t u8J = a_pu8Input[(j + k) % a_u32Number];
        if (u8I == u8J) {
            ++k;
            continue;
        }
        if (u8I > u8J) {
            i += k + 1;
        } else {
            j += k + 1;
        }
        // The candidates must stay distinct, or every comparison would match.
        j += i == j ? 1 : 0;
        k = 0;
    }
    return i < j ? i : j;
}

// Row order of the rotations. Turned to start at its least rotation, the
// block is a power of a word smaller than each of its own proper suffixes,
// and for such a block the suffixes sort exactly as the rotations starting
// there: a suffix that is a prefix of another continues, as a rotation,
// with the block's start, which is smaller than anything it meets. Equal
// rotations may come in either order, which changes no byte of the column.
EOSSTS BwtSortRotations(uint8_t *a_pu8Output, const uint8_t *a_pu8Input, uint32_t a_u32Number,
                        uint32_t *a_pu32PrimaryIndex, OsFileBwtCache *a_posfilebwtcache)
{
    EOSSTS eossts = BwtCacheReserve(a_posfilebwtcache, a_u32Number);
    if (eossts != OS_STS_SUCCESS) {
        return eossts;
    }
    // The cache's arrays are reused between calls; BwtCacheReserve sized them to at least this
    // block.
    uint8_t *pu8Rotated = a_posfilebwtcache->pu8Rotated;
    int32_t *ps32Suffix = a_posfilebwtcache->ps32Suffix;
    uint32_t u32Least = LeastRotation(a_pu8Input, a_u32Number);
    // The copy starts at the least rotation and wraps: for "ba" with u32Least 1 the turned block
    // is "ab".
    memcpy(pu8Rotated, a_pu8Input + u32Least, a_u32Number - u32Least);
    memcpy(pu8Rotated + a_u32Number - u32Least, a_pu8Input, u32Least);
    // divsufsort fills ps32Suffix with the start of each suffix in sorted order and returns 0 on
    // success; the int32 length is in range because BWTTransform caps the block at kBwtLargest.
    if (divsufsort(pu8Rotated, ps32Suffix, static_cast<int32_t>(a_u32Number)) != 0) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "Suffix sort failed...");
        return OS_STS_FAIL;
    }
    // The block itself starts at a_u32Number - u32Least of the turned one.
    uint32_t u32Own = u32Least == 0 ? 0 : a_u32Number - u32Least;
    // Example "ba": the turned block "ab" sorts its suffixes as 0, 1; row 0 gives the byte before
    // 0, wrapped to 'b'; row 1 starts at u32Own 1, so it is the primary index, and gives 'a'. The
    // column is "ba" with primary index 1.
    for (uint32_t u32Row = 0; u32Row < a_u32Number; ++u32Row) {
        auto u32Start = static_cast<uint32_t>(ps32Suffix[u32Row]);
        if (u32Start == u32Own) {
            *a_pu32PrimaryIndex = u32Row;
        }
        // Each row's output is the byte before its start, wrapping from the first byte to the
        // last, which is the last column of the sorted rotations.
        a_pu8Output[u32Row] = pu8Rotated[u32Start == 0 ? a_u32Number - 1 : u32Start - 1];
    }
    return OS_STS_SUCCESS;
}

// The output grows one byte at a time, each checked against the capacity.
class PackWriter {
public:
    // m_u32Control is the position of the control byte that the current literal or run group fills
    // in.
    PackWriter(uint8_t *a_pu8Output, uint32_t a_u32Capacity) : m_pu8Output(a_pu8Output), m_u32Capacity(a_u32Capacity) {}
    // A full output writes nothing and answers false, which every caller passes up as a lack of
    // room.
    bool Put(uint8_t a_u8)
    {
        if (m_u32Length >= m_u32Capacity) {
            return false;
        }
        m_pu8Output[m_u32Length++] = a_u8;
        return true;
    }
    // Reserves a zero control byte at the current end and makes it current; a literal group counts
    // it up from 1 to 127, a run sets it to 129 and up.
    bool OpenControl()
    {
        m_u32Control = m_u32Length;
        return Put(0);
    }
    // The reference points into the output, so it is only meaningful after OpenControl has run
    // once.
    uint8_t &Control() { return m_pu8Output[m_u32Control]; }
    uint32_t Length() const { return m_u32Length; }

private:
    uint8_t *m_pu8Output;
    uint32_t m_u32Capacity;
    uint32_t m_u32Length = 0;
    uint32_t m_u32Control = 0;
};

// A run of equal bytes from *a_pu32Index, leaving its last byte to what
// follows; false when the output is full.
bool PackRun(PackWriter *a_ppackwriter, const uint8_t *a_pu8Input, uint32_t a_u32Number, uint32_t *a_pu32Index)
{
    // A control still at 0 has no literals behind it and is taken for the run; one that counts
    // literals keeps them and a new control is opened.
    if (a_ppackwriter->Control() != 0 && !a_ppackwriter->OpenControl()) {
        return false;
    }
    uint32_t u32Index = *a_pu32Index;
    // UnpackBits reads a control from 128 up as control minus 128 copies, so 129 is one copy and
    // each step of the loop adds one.
    a_ppackwriter->Control() = 129;
    if (!a_ppackwriter->Put(a_pu8Input[u32Index])) {
        return false;
    }
    uint32_t k = u32Index + 1;
    // The cap of 255 limits a run to 127 bytes, and k + 1 < a_u32Number keeps the input's last
    // byte out of every run. Example "aaaa": control 129 rises to 131 and k stops at 3, giving 131
    // 'a' for three bytes and leaving the fourth as a literal.
    while (a_ppackwriter->Control() < 255 && k + 1 < a_u32Number && a_pu8Input[k] == a_pu8Input[k + 1]) {
        ++a_ppackwriter->Control();
        ++k;
    }
    *a_pu32Index = k;
    // A run always leaves at least its last byte, so the new control is used.
    return a_ppackwriter->OpenControl();
}

// The coders' common checks: a buffer wherever bytes go, and room for
// every input byte.
EOSSTS CheckCoder(const uint8_t *a_pu8Output, uint32_t a_u32Capacity, const uint8_t *a_pu8Input, uint32_t a_u32Number,
                  const char *a_szTooSmall)
{
    // A null buffer is allowed only when its count is 0.
    if ((a_pu8Output == nullptr && a_u32Capacity != 0) || (a_pu8Input == nullptr && a_u32Number != 0)) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "Bad arguments...");
        return OS_STS_BADARG;
    }
    // Output must hold at least as many bytes as the input; for PackBits, whose output can be
    // larger, PackWriter checks the actual room byte by byte.
    if (a_u32Capacity < a_u32Number) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "%s", a_szTooSmall);
        return OS_STS_FAIL;
    }
    return OS_STS_SUCCESS;
}

// Both directions keep the same table, which every block starts in
// ascending order: forward writes each byte's place in it, backward the
// byte at each place; either way that byte then moves to the front.
EOSSTS MtfCode(uint8_t *a_pu8Output, uint32_t a_u32Capacity, const uint8_t *a_pu8Input, uint32_t a_u32Number,
               bool a_blForward)
{
    // Example forward on 1, 1, 0: 1 sits at place 1 and moves up, giving 1; 1 is now at place 0,
    // giving 0; 0 is now at place 1, giving 1. Backward on 1, 0, 1 gives back 1, 1, 0.
    EOSSTS eossts = CheckCoder(a_pu8Output, a_u32Capacity, a_pu8Input, a_u32Number, "Output buffer is too small...");
    if (eossts != OS_STS_SUCCESS) {
        return eossts;
    }
    // The table is rebuilt on every call, and callers make one call per block, so each block is
    // coded independently.
    uint8_t au8Table[256];
    for (int i = 0; i < 256; ++i) {
        au8Table[i] = static_cast<uint8_t>(i);
    }
    for (uint32_t u32 = 0; u32 < a_u32Number; ++u32) {
        // Backward, the input byte is itself the place in the table; forward, the place is found
        // by the search below.
        uint32_t k = a_pu8Input[u32];
        if (a_blForward) {
            k = 0;
            while (au8Table[k] != a_pu8Input[u32]) {
                ++k;
            }
        }
        uint8_t u8Byte = au8Table[k];
        // Shifts places 0 to k - 1 up by one so the chosen byte can take place 0.
        memmove(au8Table + 1, au8Table, k);
        au8Table[0] = u8Byte;
        a_pu8Output[u32] = a_blForward ? static_cast<uint8_t>(k) : u8Byte;
    }
    return OS_STS_SUCCESS;
}

// Printable ASCII plus tab, line feed, vertical tab, form feed and carriage return.
bool IsAsciiTextByte(uint8_t a_u8)
{
    return (a_u8 >= 0x20 && a_u8 <= 0x7E) || (a_u8 >= 0x09 && a_u8 <= 0x0D);
}

bool IsAutoTextExtension(const char *a_szSource)
{
    // Only the last dot counts, so "a.txt.gz" is tested as ".gz"; a name without a dot is never a
    // candidate.
    const char *pszDot = strrchr(a_szSource, '.');
    if (pszDot == nullptr) {
        return false;
    }
    for (const char *pszExtension : kapszAutoExtensions) {
        if (strcasecmp(pszDot, pszExtension) == 0) {
            return true;
        }
    }
    return false;
}

// Success needs every byte written; a short write answers false as a failure does.
bool WriteAll(COsFile *a_posfile, const void *a_pvData, uint32_t a_u32Bytes)
{
    uint32_t u32Written = 0;
    return a_posfile->Write(a_pvData, a_u32Bytes, &u32Written) == OS_STS_SUCCESS && u32Written == a_u32Bytes;
}

// A read that comes up short fails too: a file that shrank under us must not
// be packed with stale bytes.
bool ReadAll(COsFile *a_posfile, void *a_pvData, uint32_t a_u32Bytes)
{
    uint32_t u32Read = 0;
    return a_posfile->Read(a_pvData, a_u32Bytes, &u32Read) == OS_STS_SUCCESS && u32Read == a_u32Bytes;
}

// Trace logs are run-coded once their start shows binary content.
EOSSTS ChooseLogMethod(COsFile *a_posfileSource, uint64_t a_u64Size, EOSFILECOMPRESS *a_peosfilecompress)
{
    *a_peosfilecompress = OS_FILECOMPRESS_BWT;
    // Too short to sniff, the log stays BWT-coded without a read.
    if (a_u64Size < kAutoSniffBytes) {
        return OS_STS_SUCCESS;
    }
    uint8_t au8Sniff[kAutoSniffBytes] = {};
    // A failed or short read of the first bytes fails the choice, which CompressFile logs as a
    // read failure.
    if (!ReadAll(a_posfileSource, au8Sniff, sizeof(au8Sniff))) {
        return OS_STS_FAIL;
    }
    // One byte outside the text set from kAutoSniffFrom on is enough to run-code the whole log.
    if (!std::all_of(au8Sniff + kAutoSniffFrom, au8Sniff + kAutoSniffBytes, IsAsciiTextByte)) {
        *a_peosfilecompress = OS_FILECOMPRESS_PACKBITS;
    }
    // The sniff moved the file pointer; rewinding lets the segments read from the start, and a
    // failed seek fails the choice.
    return a_posfileSource->SetFilePointer64(OS_FILEPOINTER_BEGIN, 0);
}

// Only OS_FILECOMPRESS_AUTO is changed: to PackBits by default, to BWT for text candidates within
// kAutoLargest, and by sniffing for trace logs.
EOSSTS ChooseMethod(const char *a_szSource, COsFile *a_posfileSource, uint64_t a_u64Size,
                    EOSFILECOMPRESS *a_peosfilecompress)
{
    if (*a_peosfilecompress != OS_FILECOMPRESS_AUTO) {
        return OS_STS_SUCCESS;
    }
    *a_peosfilecompress = OS_FILECOMPRESS_PACKBITS;
    if (!IsAutoTextExtension(a_szSource)) {
        return OS_STS_SUCCESS;
    }
    // A dot is certain here, as IsAutoTextExtension found one.
    const char *pszDot = strrchr(a_szSource, '.');
    // Both names are looked for anywhere in the path, folders included, case-insensitively;
    // "/x/Trace_1.LOG" goes to the sniff.
    if (strcasecmp(pszDot, ".log") == 0 &&
        (strcasestr(a_szSource, "trace_") != nullptr || strcasestr(a_szSource, "dsp") != nullptr)) {
        return ChooseLogMethod(a_posfileSource, a_u64Size, a_peosfilecompress);
    }
    // Example: a 1000-byte ".ini" becomes BWT, while one above 134217728 bytes stays PackBits.
    if (a_u64Size <= kAutoLargest) {
        *a_peosfilecompress = OS_FILECOMPRESS_BWT;
    }
    return OS_STS_SUCCESS;
}

// Without a callback the work always continues; any answer other than 0 from the callback is taken
// as a cancel and passed up unchanged.
EOSSTS CallProgress(OsFilePfnProgress a_pfnprogress, OsFilePackageProgress *a_posfilepackageprogress,
                    const char *a_szPath)
{
    if (a_pfnprogress == nullptr) {
        return OS_STS_SUCCESS;
    }
    EOSSTS eossts = a_pfnprogress(a_posfilepackageprogress);
    if (eossts != OS_STS_SUCCESS) {
        OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "Cancel requested...<%s>", a_szPath);
    }
    return eossts;
}

// pu64Appended counts the bytes written to the package so far; pu64Report holds the progress bytes
// still to be reported for this file.
struct CompressFileJob {
    COsFile *posfile;
    uint64_t *pu64Appended;
    const char *szSource;
    COsFile *posfileSource;
    uint64_t u64Size;
    EOSFILECOMPRESS eosfilecompress;
    OsFilePfnProgress pfnprogress;
    OsFilePackageProgress *posfilepackageprogress;
    uint64_t *pu64Report;
};

// Files of 0 or 1 byte get no stream: a split header with segment size 0, a length field holding
// the size, then the byte itself as it is.
EOSSTS CompressSmallFile(const CompressFileJob &a_job)
{
    // The array's extra byte holds the file's single byte, so a 1-byte file appends the header,
    // the field and that one byte.
    uint8_t au8Header[kSplitHeaderSize + kLengthFieldSize + 1] = {};
    StoreSplitHeader(au8Header, a_job.u64Size, 0);
    StoreU32(au8Header + kSplitHeaderSize, static_cast<uint32_t>(a_job.u64Size));
    if (!WriteAll(a_job.posfile, au8Header, kSplitHeaderSize + kLengthFieldSize)) {
        OS_LOG(OS_LOGLEVEL_ERROR, "Write failed...<%s>", a_job.szSource);
        return OS_STS_FAIL;
    }
    *a_job.pu64Appended += kSplitHeaderSize + kLengthFieldSize;
    if (a_job.u64Size == 0) {
        return OS_STS_SUCCESS;
    }
    uint8_t *pu8Byte = au8Header + kSplitHeaderSize + kLengthFieldSize;
    if (!ReadAll(a_job.posfileSource, pu8Byte, 1)) {
        OS_LOG(OS_LOGLEVEL_ERROR, "Read failed...<%s>", a_job.szSource);
        return OS_STS_FAIL;
    }
    if (!WriteAll(a_job.posfile, pu8Byte, 1)) {
        OS_LOG(OS_LOGLEVEL_ERROR, "Write failed...<%s>", a_job.szSource);
        return OS_STS_FAIL;
    }
    *a_job.pu64Appended += 1;
    return OS_STS_SUCCESS;
}

EOSSTS CompressSegments(const CompressFileJob &a_job, OsFileBwtCache *a_posfilebwtcache)
{
    // A file smaller than a segment gets buffers only as large as itself.
    auto u32Segment = static_cast<uint32_t>(a_job.u64Size < OS_FILECOMPRESS_SEGMENTSIZE ? a_job.u64Size
                                                                                        : OS_FILECOMPRESS_SEGMENTSIZE);
    // The output buffer is the worst case for a segment, so Compress never runs out of room on a
    // whole segment.
    auto u32Bound = static_cast<uint32_t>(OsFileCompressBound(u32Segment));
    MemHolder<uint8_t> pu8Input = MemNew<uint8_t>(u32Segment);
    MemHolder<uint8_t> pu8Output = MemNew<uint8_t>(u32Bound);
    // The scratch buffer holds one block's move-to-front output between the BWT and PackBits.
    MemHolder<uint8_t> pu8Scratch = MemNew<uint8_t>(OS_FILECOMPRESS_BLOCKSIZE);
    if (pu8Input == nullptr || pu8Output == nullptr || pu8Scratch == nullptr) {
        OS_LOG(OS_LOGLEVEL_ERROR, "OsMemAlloc failed...");
        return OS_STS_FAIL;
    }
    // Example: a file of OS_FILECOMPRESS_SEGMENTSIZE + 10 bytes makes two streams, the second from
    // 10 bytes.
    for (uint64_t u64Done = 0; u64Done < a_job.u64Size;) {
        uint64_t u64Left = a_job.u64Size - u64Done;
        auto u32Bytes = static_cast<uint32_t>(u64Left < u32Segment ? u64Left : u32Segment);
        if (!ReadAll(a_job.posfileSource, pu8Input.get(), u32Bytes)) {
            OS_LOG(OS_LOGLEVEL_ERROR, "Read failed...<%s>", a_job.szSource);
            return OS_STS_FAIL;
        }
        uint32_t u32Stream = 0;
        // Every segment is its own stream with its own header; the BWT cache carries over between
        // segments.
        EOSSTS eossts = Compress(pu8Output.get(), u32Bound, &u32Stream, pu8Input.get(), u32Bytes, a_job.eosfilecompress,
                                 pu8Scratch.get(), a_posfilebwtcache, a_job.pfnprogress, a_job.posfilepackageprogress,
                                 a_job.pu64Report);
        if (eossts != OS_STS_SUCCESS) {
            OS_LOG(OS_LOGLEVEL_ERROR, "Compress failed...<%s>", a_job.szSource);
            return eossts;
        }
        uint8_t au8Header[kSplitHeaderSize + kLengthFieldSize] = {};
        // Only the first segment is preceded by the split header; later ones carry their length
        // field alone.
        uint32_t u32Header = u64Done == 0 ? kSplitHeaderSize : 0;
        // The full segment size is recorded even for a smaller file; ReadSplitHeader limits it by
        // the file size.
        StoreSplitHeader(au8Header, a_job.u64Size, OS_FILECOMPRESS_SEGMENTSIZE);
        StoreU32(au8Header + kSplitHeaderSize, u32Stream);
        // The pointer starts at the header for the first segment and at the length field for the
        // rest.
        const uint8_t *pu8Header = au8Header + kSplitHeaderSize - u32Header;
        if (!WriteAll(a_job.posfile, pu8Header, u32Header + kLengthFieldSize) ||
            !WriteAll(a_job.posfile, pu8Output.get(), u32Stream)) {
            OS_LOG(OS_LOGLEVEL_ERROR, "Write failed...<%s>", a_job.szSource);
            return OS_STS_FAIL;
        }
        *a_job.pu64Appended += u32Header + kLengthFieldSize + u32Stream;
        u64Done += u32Bytes;
    }
    return OS_STS_SUCCESS;
}

// Reads of the package are counted against what the caller let us have.
class BoundedReader {
public:
    // m_u64Available falls with each successful read or skip; a request for more fails before the
    // file is touched.
    BoundedReader(COsFile *a_posfile, uint64_t a_u64Available) : m_posfile(a_posfile), m_u64Available(a_u64Available) {}
    bool Read(void *a_pvData, uint32_t a_u32Bytes)
    {
        if (a_u32Bytes > m_u64Available || !ReadAll(m_posfile, a_pvData, a_u32Bytes)) {
            return false;
        }
        m_u64Available -= a_u32Bytes;
        return true;
    }
    // Skips forward by moving the file pointer from its current position.
    bool Skip(uint32_t a_u32Bytes)
    {
        if (a_u32Bytes > m_u64Available ||
            m_posfile->SetFilePointer64(OS_FILEPOINTER_CURRENT, a_u32Bytes) != OS_STS_SUCCESS) {
            return false;
        }
        m_u64Available -= a_u32Bytes;
        return true;
    }
    uint64_t Available() const { return m_u64Available; }

private:
    COsFile *m_posfile;
    uint64_t m_u64Available;
};

// No writer makes smaller headers, and a block header of 0 bytes would
// never move on.
bool StreamFramed(const uint8_t *a_pu8Stream, uint32_t a_u32Stream)
{
    // A stored header size inside the stream lets WalkBlocks start within it, and a block header
    // size at least our own lets LoadBlock read its four fields.
    return a_u32Stream >= kCompressHeaderSize && memcmp(a_pu8Stream, kau8CompressTag, sizeof(kau8CompressTag)) == 0 &&
           LoadU32(a_pu8Stream + 8) >= kCompressHeaderSize && LoadU32(a_pu8Stream + 8) <= a_u32Stream &&
           LoadU32(a_pu8Stream + 12) >= kBlockHeaderSize;
}

// Hands each block of a framed stream, with its data, to a_visit in order
// until one answers other than 0; a block that runs past the stream ends
// the walk with *a_pblWhole false.
template <typename Visit>
EOSSTS WalkBlocks(const uint8_t *a_pu8Stream, uint32_t a_u32Stream, bool *a_pblWhole, Visit a_visit)
{
    // Offsets use the sizes stored in the stream header, not this code's struct sizes.
    uint64_t u64Offset = LoadU32(a_pu8Stream + 8);
    uint64_t u64BlockHeaderSize = LoadU32(a_pu8Stream + 12);
    // The walk succeeds only when the last block ends exactly at the stream's end.
    while (u64Offset < a_u32Stream) {
        // A remainder shorter than a block header is a cut-off block.
        if (a_u32Stream - u64Offset < u64BlockHeaderSize) {
            *a_pblWhole = false;
            return OS_STS_FAIL;
        }
        OsFileCompressBlock osfilecompressblock = LoadBlock(a_pu8Stream + u64Offset);
        uint64_t u64Data = u64Offset + u64BlockHeaderSize;
        // The comparison runs in 64 bits on the remaining bytes, so no packed size can wrap past
        // the end.
        if (osfilecompressblock.u32PackedSize > a_u32Stream - u64Data) {
            *a_pblWhole = false;
            return OS_STS_FAIL;
        }
        EOSSTS eossts = a_visit(osfilecompressblock, a_pu8Stream + u64Data);
        if (eossts != OS_STS_SUCCESS) {
            return eossts;
        }
        // The next block header follows directly after the packed data.
        u64Offset = u64Data + osfilecompressblock.u32PackedSize;
    }
    return OS_STS_SUCCESS;
}

// What a stream gives by its headers, as far as they are whole: the decode
// itself judges the rest.
uint64_t StreamOutput(const uint8_t *a_pu8Stream, uint32_t a_u32Stream)
{
    // A stream whose header announces 0 bytes gives nothing, whatever blocks follow.
    if (!StreamFramed(a_pu8Stream, a_u32Stream) || LoadU64(a_pu8Stream + 16) == 0) {
        return 0;
    }
    uint64_t u64Output = 0;
    bool blWhole = true;
    WalkBlocks(a_pu8Stream, a_u32Stream, &blWhole,
               [&](const OsFileCompressBlock &a_osfilecompressblock, const uint8_t *) {
                   // Stored blocks give their packed bytes as they are; coded blocks give their
                   // u32Size. Example: a BWT block of 100 and a stored block of 20 packed bytes
                   // give 120.
                   u64Output += a_osfilecompressblock.u32Method == OS_FILECOMPRESS_STORED
                                    ? a_osfilecompressblock.u32PackedSize
                                    : a_osfilecompressblock.u32Size;
                   return OS_STS_SUCCESS;
               });
    return u64Output;
}

// Where a split stream's content goes: a replacement, or a file.
typedef EOSSTS (*DecompressSink)(void *a_pvSink, const void *a_pvData, uint32_t a_u32Bytes);

// Writes into the replacement begun by OsPlatReplaceBegin.
EOSSTS SinkReplace(void *a_pvSink, const void *a_pvData, uint32_t a_u32Bytes)
{
    return OsPlatReplaceWrite(static_cast<OsPlatReplace *>(a_pvSink), a_pvData, a_u32Bytes);
}

// A short write turns into OS_STS_FAIL; other failing statuses pass through.
EOSSTS SinkFile(void *a_pvSink, const void *a_pvData, uint32_t a_u32Bytes)
{
    uint32_t u32Written = 0;
    EOSSTS eossts = static_cast<COsFile *>(a_pvSink)->Write(a_pvData, a_u32Bytes, &u32Written);
    return eossts == OS_STS_SUCCESS && u32Written != a_u32Bytes ? OS_STS_FAIL : eossts;
}

// ReadSplitHeader fills the size fields before any content is decoded.
struct DecompressFileJob {
    const char *szDestination;
    BoundedReader *pboundedreader;
    DecompressSink pfnSink;
    void *pvSink;
    uint64_t u64Uncompressed;
    uint32_t u32LengthFieldSize;
    uint32_t u32SegmentSize;
    // Buffers for a segment are sized from this, so an oversized length or a stream giving more is
    // refused.
    uint32_t u32SegmentLargest; // no segment holds more, nor more than the file
    OsFilePfnProgress pfnprogress;
    OsFilePackageProgress *posfilepackageprogress;
};

// Mirrors CompressSmallFile: the length field's value is skipped, and a 1-byte file's raw byte
// follows it.
EOSSTS DecompressSmallFile(const DecompressFileJob &a_job)
{
    if (!a_job.pboundedreader->Skip(a_job.u32LengthFieldSize)) {
        OS_LOG(OS_LOGLEVEL_ERROR, "SetFilePointer64 failed...");
        return OS_STS_FAIL;
    }
    if (a_job.u64Uncompressed == 0) {
        return OS_STS_SUCCESS;
    }
    uint8_t u8Byte = 0;
    if (!a_job.pboundedreader->Read(&u8Byte, 1)) {
        OS_LOG(OS_LOGLEVEL_ERROR, "Read failed...");
        return OS_STS_FAIL;
    }
    if (a_job.pfnSink(a_job.pvSink, &u8Byte, 1) != OS_STS_SUCCESS) {
        OS_LOG(OS_LOGLEVEL_ERROR, "Write failed...");
        return OS_STS_FAIL;
    }
    return OS_STS_SUCCESS;
}

// One segment's stream length; longer than any stream of a whole segment
// is refused before anything is read or allocated for it.
EOSSTS ReadSegmentLength(const DecompressFileJob &a_job, uint32_t *a_pu32Length)
{
    uint8_t au8Length[kLengthFieldSize] = {};
    // A field wider than 4 bytes is refused; a narrower one fills the low bytes of the zeroed
    // array, so a 2-byte field 10 00 gives 16.
    uint32_t u32Field = a_job.u32LengthFieldSize < kLengthFieldSize ? a_job.u32LengthFieldSize : kLengthFieldSize;
    if (a_job.u32LengthFieldSize > kLengthFieldSize || !a_job.pboundedreader->Read(au8Length, u32Field)) {
        OS_LOG(OS_LOGLEVEL_ERROR, "Error reading chunk...");
        return OS_STS_FAIL;
    }
    *a_pu32Length = LoadU32(au8Length);
    // The length must fit the input buffer, which is sized by OsFileCompressBound of the largest
    // segment, and the bytes the reader still allows.
    if (*a_pu32Length > OsFileCompressBound(a_job.u32SegmentLargest) ||
        *a_pu32Length > a_job.pboundedreader->Available()) {
        OS_LOG(OS_LOGLEVEL_ERROR, "Error reading chunk...");
        return OS_STS_FAIL;
    }
    return OS_STS_SUCCESS;
}

EOSSTS DecompressSegments(const DecompressFileJob &a_job)
{
    // The input buffer holds the longest stream a segment can have, the output the largest
    // segment.
    MemHolder<uint8_t> pu8Input = MemNew<uint8_t>(OsFileCompressBound(a_job.u32SegmentLargest));
    MemHolder<uint8_t> pu8Output = MemNew<uint8_t>(a_job.u32SegmentLargest);
    MemHolder<uint8_t> pu8Scratch = MemNew<uint8_t>(OS_FILECOMPRESS_BLOCKSIZE);
    if (pu8Input == nullptr || pu8Output == nullptr || pu8Scratch == nullptr) {
        OS_LOG(OS_LOGLEVEL_ERROR, "OsMemAlloc failed...");
        return OS_STS_FAIL;
    }
    // Segments are read until the file size from the header is reached, each a length field
    // followed by its stream.
    for (uint64_t u64Written = 0; u64Written < a_job.u64Uncompressed;) {
        uint32_t u32Length = 0;
        EOSSTS eossts = ReadSegmentLength(a_job, &u32Length);
        if (eossts != OS_STS_SUCCESS) {
            return eossts;
        }
        if (!a_job.pboundedreader->Read(pu8Input.get(), u32Length)) {
            OS_LOG(OS_LOGLEVEL_ERROR, "Error reading chunk...");
            return OS_STS_FAIL;
        }
        // No segment may give more than a segment, nor more than the file.
        uint64_t u64Left = a_job.u64Uncompressed - u64Written;
        // The headers' promise is checked before decoding, so a segment cannot announce more than
        // the file has left.
        uint64_t u64Segment = StreamOutput(pu8Input.get(), u32Length);
        if (u64Segment > u64Left) {
            OS_LOG(OS_LOGLEVEL_ERROR, "Decompressed size doesn't match original size (%llu != %llu)...",
                   static_cast<unsigned long long>(u64Written + u64Segment),
                   static_cast<unsigned long long>(a_job.u64Uncompressed));
            return OS_STS_FAIL;
        }
        // The room is the rest of the file, capped by a segment, so Decompress fails if the blocks
        // give more.
        auto u32Room = static_cast<uint32_t>(u64Left < a_job.u32SegmentLargest ? u64Left : a_job.u32SegmentLargest);
        uint32_t u32Output = 0;
        if (Decompress(pu8Output.get(), u32Room, &u32Output, pu8Input.get(), u32Length, pu8Scratch.get()) !=
            OS_STS_SUCCESS) {
            OS_LOG(OS_LOGLEVEL_ERROR, "Decompress failed...");
            return OS_STS_FAIL;
        }
        if (a_job.pfnSink(a_job.pvSink, pu8Output.get(), u32Output) != OS_STS_SUCCESS) {
            OS_LOG(OS_LOGLEVEL_ERROR, "Write failed...");
            return OS_STS_FAIL;
        }
        // The count follows what Decompress actually produced, not what the headers announced.
        u64Written += u32Output;
        if (a_job.pfnprogress != nullptr) {
            a_job.posfilepackageprogress->u64BytesDone += u32Output;
        }
        eossts = CallProgress(a_job.pfnprogress, a_job.posfilepackageprogress, a_job.szDestination);
        if (eossts != OS_STS_SUCCESS) {
            return eossts;
        }
    }
    return OS_STS_SUCCESS;
}

EOSSTS ReadSplitHeader(BoundedReader *a_pboundedreader, DecompressFileJob *a_pjob)
{
    uint8_t au8Header[kSplitHeaderSize] = {};
    // The first 16 bytes, tag, header size and length field size, are checked before the rest is
    // read.
    if (!a_pboundedreader->Read(au8Header, 16)) {
        OS_LOG(OS_LOGLEVEL_ERROR, "Read failed...");
        return OS_STS_FAIL;
    }
    uint32_t u32HeaderSize = LoadU32(au8Header + 8);
    if (memcmp(au8Header, kau8SplitTag, sizeof(kau8SplitTag)) != 0 || u32HeaderSize < kSplitHeaderSize) {
        OS_LOG(OS_LOGLEVEL_ERROR, "Not a split file...");
        return OS_STS_FAIL;
    }
    // The rest of the known fields; any bytes the stored header size adds beyond them are skipped
    // next.
    if (!a_pboundedreader->Read(au8Header + 16, kSplitHeaderSize - 16)) {
        OS_LOG(OS_LOGLEVEL_ERROR, "Read failed...");
        return OS_STS_FAIL;
    }
    if (!a_pboundedreader->Skip(u32HeaderSize - kSplitHeaderSize)) {
        OS_LOG(OS_LOGLEVEL_ERROR, "SetFilePointer64 failed...");
        return OS_STS_FAIL;
    }
    // The length field size is not checked here; ReadSegmentLength refuses one above 4 bytes.
    a_pjob->u32LengthFieldSize = LoadU32(au8Header + 12);
    a_pjob->u64Uncompressed = LoadU64(au8Header + 16);
    a_pjob->u32SegmentSize = LoadU32(au8Header + 24);
    // Every buffer is sized from the segment size, so only what a writer
    // makes is taken.
    if (a_pjob->u64Uncompressed > 1 &&
        (a_pjob->u32SegmentSize == 0 || a_pjob->u32SegmentSize > OS_FILECOMPRESS_SEGMENTSIZE)) {
        OS_LOG(OS_LOGLEVEL_ERROR, "Not a split file...");
        return OS_STS_FAIL;
    }
    // Example: a 10-byte file with any valid segment size gives 10; files of 0 or 1 byte may
    // record segment size 0.
    a_pjob->u32SegmentLargest = static_cast<uint32_t>(
        a_pjob->u64Uncompressed < a_pjob->u32SegmentSize ? a_pjob->u64Uncompressed : a_pjob->u32SegmentSize);
    return OS_STS_SUCCESS;
}

EOSSTS DecompressContent(const DecompressFileJob &a_job)
{
    // The same split as CompressFile: files of 0 or 1 byte carry the raw byte instead of streams.
    EOSSTS eossts = a_job.u64Uncompressed <= 1 ? DecompressSmallFile(a_job) : DecompressSegments(a_job);
    if (eossts != OS_STS_SUCCESS) {
        return eossts;
    }
    // Every file counts as one entry; only the small path adds its bytes here, as
    // DecompressSegments adds them segment by segment.
    if (a_job.pfnprogress != nullptr) {
        a_job.posfilepackageprogress->u32EntriesDone += 1;
        if (a_job.u64Uncompressed <= 1) {
            a_job.posfilepackageprogress->u64BytesDone += a_job.u64Uncompressed;
        }
    }
    return CallProgress(a_job.pfnprogress, a_job.posfilepackageprogress, a_job.szDestination);
}

// A block's packed data, decoded in place at a_pu8Output (a_u32Number bytes).
EOSSTS DecodeBlock(uint8_t *a_pu8Output, const uint8_t *a_pu8Data, const OsFileCompressBlock &a_osfilecompressblock,
                   uint8_t *a_pu8Scratch)
{
    // Both coded methods end in PackBits, so unpacking comes first and must give exactly the
    // block's size.
    uint32_t u32Number = a_osfilecompressblock.u32Size;
    uint32_t u32Length = 0;
    if (UnpackBits(a_pu8Output, u32Number, a_pu8Data, a_osfilecompressblock.u32PackedSize, &u32Length) !=
        OS_STS_SUCCESS) {
        OS_LOG(OS_LOGLEVEL_ERROR, "PackBits failed...");
        return OS_STS_FAIL;
    }
    if (u32Length != u32Number) {
        OS_LOG(OS_LOGLEVEL_ERROR, "PackBits failed: error unpacking...");
        return OS_STS_FAIL;
    }
    if (a_osfilecompressblock.u32Method == OS_FILECOMPRESS_PACKBITS) {
        return OS_STS_SUCCESS;
    }
    // Move-to-front is undone into the scratch buffer and the BWT from there back into the output;
    // DecompressBlock has already held u32Number within the scratch size.
    if (UnmoveToFront(a_pu8Scratch, OS_FILECOMPRESS_BLOCKSIZE, a_pu8Output, u32Number) != OS_STS_SUCCESS) {
        OS_LOG(OS_LOGLEVEL_ERROR, "UnmoveToFront failed...");
        return OS_STS_FAIL;
    }
    if (BWTUntransform(a_pu8Output, u32Number, a_pu8Scratch, u32Number, a_osfilecompressblock.u32PrimaryIndex) !=
        OS_STS_SUCCESS) {
        OS_LOG(OS_LOGLEVEL_ERROR, "BWTUntransform failed...");
        return OS_STS_FAIL;
    }
    return OS_STS_SUCCESS;
}

// One block of the stream into the output at *a_pu32Position.
EOSSTS DecompressBlock(uint8_t *a_pu8Output, uint32_t a_u32Capacity, uint32_t *a_pu32Position, const uint8_t *a_pu8Data,
                       const OsFileCompressBlock &a_osfilecompressblock, uint8_t *a_pu8Scratch)
{
    // Each block writes where the previous one ended; the room is what the output has left.
    uint32_t u32Room = a_u32Capacity - *a_pu32Position;
    uint8_t *pu8Output = a_pu8Output + *a_pu32Position;
    switch (a_osfilecompressblock.u32Method) {
    // A stored block's bytes are copied as they are; its u32Size is not used.
    case OS_FILECOMPRESS_STORED:
        if (a_osfilecompressblock.u32PackedSize > u32Room) {
            OS_LOG(OS_LOGLEVEL_ERROR, "Output buffer is too small...");
            return OS_STS_FAIL;
        }
        memcpy(pu8Output, a_pu8Data, a_osfilecompressblock.u32PackedSize);
        *a_pu32Position += a_osfilecompressblock.u32PackedSize;
        return OS_STS_SUCCESS;
    case OS_FILECOMPRESS_BWT:
    case OS_FILECOMPRESS_PACKBITS:
        // Coded blocks are held to OS_FILECOMPRESS_BLOCKSIZE, the size of the scratch buffer
        // DecodeBlock uses.
        if (a_osfilecompressblock.u32Size == 0 || a_osfilecompressblock.u32Size > OS_FILECOMPRESS_BLOCKSIZE) {
            OS_LOG(OS_LOGLEVEL_ERROR, "Bad block size...%u", a_osfilecompressblock.u32Size);
            return OS_STS_FAIL;
        }
        if (a_osfilecompressblock.u32Size > u32Room) {
            OS_LOG(OS_LOGLEVEL_ERROR, "Output buffer is too small...");
            return OS_STS_FAIL;
        }
        if (DecodeBlock(pu8Output, a_pu8Data, a_osfilecompressblock, a_pu8Scratch) != OS_STS_SUCCESS) {
            return OS_STS_FAIL;
        }
        *a_pu32Position += a_osfilecompressblock.u32Size;
        return OS_STS_SUCCESS;
    default:
        OS_LOG(OS_LOGLEVEL_ASSERT, "Looks like we need to add a new decompression handler...%d",
               static_cast<int>(a_osfilecompressblock.u32Method));
        return OS_STS_FAIL;
    }
}

EOSSTS CompressBlock(uint8_t *a_pu8Data, uint32_t a_u32Room, const uint8_t *a_pu8Input,
                     OsFileCompressBlock *a_posfilecompressblock, uint8_t *a_pu8Scratch,
                     OsFileBwtCache *a_posfilebwtcache)
{
    // For BWT, the output area holds the transformed block, move-to-front goes to scratch, and
    // PackBits writes its result back over the output area; for PackBits the input is packed
    // directly.
    uint32_t u32Number = a_posfilecompressblock->u32Size;
    const uint8_t *pu8Pack = a_pu8Input;
    if (a_posfilecompressblock->u32Method == OS_FILECOMPRESS_BWT) {
        if (BWTTransform(a_pu8Data, a_u32Room, a_pu8Input, u32Number, &a_posfilecompressblock->u32PrimaryIndex,
                         a_posfilebwtcache) != OS_STS_SUCCESS) {
            OS_LOG(OS_LOGLEVEL_ERROR, "BWTTransform failed...");
            return OS_STS_FAIL;
        }
        if (MoveToFront(a_pu8Scratch, OS_FILECOMPRESS_BLOCKSIZE, a_pu8Data, u32Number) != OS_STS_SUCCESS) {
            OS_LOG(OS_LOGLEVEL_ERROR, "MoveToFront failed...");
            return OS_STS_FAIL;
        }
        pu8Pack = a_pu8Scratch;
    }
    if (PackBits(a_pu8Data, a_u32Room, pu8Pack, u32Number, &a_posfilecompressblock->u32PackedSize) != OS_STS_SUCCESS) {
        OS_LOG(OS_LOGLEVEL_ERROR, "PackBits failed...");
        return OS_STS_FAIL;
    }
    return OS_STS_SUCCESS;
}

} // namespace

void OsFileBwtCacheFree(OsFileBwtCache *a_posfilebwtcache)
{
    // A null cache is ignored; the fields are reset to empty, so a second call frees nothing and a
    // later reserve allocates anew.
    if (a_posfilebwtcache == nullptr) {
        return;
    }
    if (a_posfilebwtcache->pu8Rotated != nullptr) {
        OsMemFree(a_posfilebwtcache->pu8Rotated, __FILE__, __LINE__, OS_LOGFLAG_NORMAL);
    }
    if (a_posfilebwtcache->ps32Suffix != nullptr) {
        OsMemFree(a_posfilebwtcache->ps32Suffix, __FILE__, __LINE__, OS_LOGFLAG_NORMAL);
    }
    *a_posfilebwtcache = {};
}

// Example: 3 bytes give 3 + 1 + 1 + 1 = 6.
uint32_t OsFilePackBitsBound(uint32_t a_u32Bytes)
{
    // A run of three costs four bytes (the run and its last byte as a
    // literal); a full literal costs 128 for 127.
    return a_u32Bytes + (a_u32Bytes + 2) / 3 + (a_u32Bytes + 126) / 127 + 1;
}

uint64_t OsFileCompressBound(uint64_t a_u64Bytes)
{
    // Every full block costs a block header and its PackBits worst case; a partial last block adds
    // the same for its own size, and 0 bytes need only the stream header.
    uint64_t u64Full = a_u64Bytes / OS_FILECOMPRESS_BLOCKSIZE;
    auto u32Last = static_cast<uint32_t>(a_u64Bytes % OS_FILECOMPRESS_BLOCKSIZE);
    uint64_t u64Bound =
        kCompressHeaderSize + u64Full * (kBlockHeaderSize + OsFilePackBitsBound(OS_FILECOMPRESS_BLOCKSIZE));
    return u32Last == 0 ? u64Bound : u64Bound + kBlockHeaderSize + OsFilePackBitsBound(u32Last);
}

EOSSTS BWTTransform(uint8_t *a_pu8Output, uint32_t a_u32Capacity, const uint8_t *a_pu8Input, uint32_t a_u32Number,
                    uint32_t *a_pu32PrimaryIndex, OsFileBwtCache *a_posfilebwtcache)
{
    // The primary index has nowhere to go without its pointer.
    if (a_pu32PrimaryIndex == nullptr) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "Bad arguments...");
        return OS_STS_BADARG;
    }
    EOSSTS eossts =
        CheckCoder(a_pu8Output, a_u32Capacity, a_pu8Input, a_u32Number, "a_szOutput buffer is too small...");
    if (eossts != OS_STS_SUCCESS) {
        return eossts;
    }
    // divsufsort indexes with signed 32-bit values, so larger blocks are refused.
    if (a_u32Number > kBwtLargest) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "Buffer overflow, need a bigger uNumber_t...");
        return OS_STS_FAIL;
    }
    // A block of 0 or 1 byte needs no sort: it is copied, with primary index 0 or 1 respectively,
    // both accepted by BWTUntransform.
    if (a_u32Number <= 1) {
        if (a_u32Number == 1) {
            a_pu8Output[0] = a_pu8Input[0];
        }
        *a_pu32PrimaryIndex = a_u32Number;
        return OS_STS_SUCCESS;
    }
    // A caller's cache is reused and left filled; without one, a local cache lives for this call
    // only.
    if (a_posfilebwtcache != nullptr) {
        return BwtSortRotations(a_pu8Output, a_pu8Input, a_u32Number, a_pu32PrimaryIndex, a_posfilebwtcache);
    }
    OsFileBwtCache osfilebwtcache = {};
    eossts = BwtSortRotations(a_pu8Output, a_pu8Input, a_u32Number, a_pu32PrimaryIndex, &osfilebwtcache);
    OsFileBwtCacheFree(&osfilebwtcache);
    return eossts;
}

EOSSTS BWTUntransform(uint8_t *a_pu8Output, uint32_t a_u32Capacity, const uint8_t *a_pu8Last, uint32_t a_u32Number,
                      uint32_t a_u32PrimaryIndex)
{
    EOSSTS eossts = CheckCoder(a_pu8Output, a_u32Capacity, a_pu8Last, a_u32Number, "Output buffer is too small...");
    if (eossts != OS_STS_SUCCESS) {
        return eossts;
    }
    // The index may equal a_u32Number, which a 1-byte block carries.
    if (a_u32PrimaryIndex > a_u32Number) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "Primary index past the block...%u", a_u32PrimaryIndex);
        return OS_STS_FAIL;
    }
    if (a_u32Number == 0) {
        return OS_STS_SUCCESS;
    }
    // T[n] stays 0, so that the index n of a 1-byte block is valid.
    MemHolder<uint32_t> pu32Next = MemNew<uint32_t>(static_cast<uint64_t>(a_u32Number) + 1);
    if (pu32Next == nullptr) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "Output buffer is too small...");
        return OS_STS_FAIL;
    }
    // The positions of the column in stable byte order, by one counting sort.
    uint32_t au32Start[256] = {};
    for (uint32_t u32 = 0; u32 < a_u32Number; ++u32) {
        ++au32Start[a_pu8Last[u32]];
    }
    uint32_t u32Sum = 0;
    for (uint32_t &u32Start : au32Start) {
        uint32_t u32Count = u32Start;
        u32Start = u32Sum;
        u32Sum += u32Count;
    }
    for (uint32_t u32 = 0; u32 < a_u32Number; ++u32) {
        // Entry r becomes the position in the column of the r-th byte in sorted order, so
        // following entries walks the text forward from the primary row.
        pu32Next[au32Start[a_pu8Last[u32]]++] = u32;
    }
    // Example with column "ba" and index 1: 'a' takes entry 0 and 'b' entry 1, so the links are 0
    // to 1 and 1 to 0; the walk starts at 0 and yields 'b' then 'a', giving "ba".
    uint32_t j = pu32Next[a_u32PrimaryIndex];
    for (uint32_t k = 0; k < a_u32Number; ++k) {
        a_pu8Output[k] = a_pu8Last[j];
        j = pu32Next[j];
    }
    return OS_STS_SUCCESS;
}

EOSSTS MoveToFront(uint8_t *a_pu8Output, uint32_t a_u32Capacity, const uint8_t *a_pu8Input, uint32_t a_u32Number)
{
    return MtfCode(a_pu8Output, a_u32Capacity, a_pu8Input, a_u32Number, true);
}

EOSSTS UnmoveToFront(uint8_t *a_pu8Output, uint32_t a_u32Capacity, const uint8_t *a_pu8Input, uint32_t a_u32Number)
{
    return MtfCode(a_pu8Output, a_u32Capacity, a_pu8Input, a_u32Number, false);
}

EOSSTS PackBits(uint8_t *a_pu8Output, uint32_t a_u32Capacity, const uint8_t *a_pu8Input, uint32_t a_u32Number,
                uint32_t *a_pu32Packed)
{
    // The packed length has nowhere to go without its pointer.
    if (a_pu32Packed == nullptr) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "Bad arguments...");
        return OS_STS_BADARG;
    }
    EOSSTS eossts = CheckCoder(a_pu8Output, a_u32Capacity, a_pu8Input, a_u32Number, "Output buffer is too small...");
    if (eossts != OS_STS_SUCCESS) {
        return eossts;
    }
    *a_pu32Packed = 0;
    // Empty input packs to no bytes at all, not even a control.
    if (a_u32Number == 0) {
        return OS_STS_SUCCESS;
    }
    PackWriter packwriter(a_pu8Output, a_u32Capacity);
    // The first group's control is reserved before any byte is looked at.
    bool blRoom = packwriter.OpenControl();
    for (uint32_t i = 0; blRoom && i < a_u32Number;) {
        // Three equal bytes start a run; two equal bytes are cheaper as literals.
        if (i + 2 < a_u32Number && a_pu8Input[i] == a_pu8Input[i + 1] && a_pu8Input[i] == a_pu8Input[i + 2]) {
            blRoom = PackRun(&packwriter, a_pu8Input, a_u32Number, &i);
            continue;
        }
        blRoom = packwriter.Put(a_pu8Input[i++]);
        // A full literal at the very end opens no control that would be
        // dropped anyway, so an exact capacity suffices.
        if (blRoom && ++packwriter.Control() == 127 && i < a_u32Number) {
            blRoom = packwriter.OpenControl();
        }
    }
    if (!blRoom) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "Output buffer is too small...");
        return OS_STS_FAIL;
    }
    *a_pu32Packed = packwriter.Length();
    return OS_STS_SUCCESS;
}

EOSSTS UnpackBits(uint8_t *a_pu8Output, uint32_t a_u32Capacity, const uint8_t *a_pu8Packed, uint32_t a_u32Packed,
                  uint32_t *a_pu32Length)
{
    // Null buffers are allowed only with a count of 0; the length pointer is required.
    if (a_pu32Length == nullptr || (a_pu8Output == nullptr && a_u32Capacity != 0) ||
        (a_pu8Packed == nullptr && a_u32Packed != 0)) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "Bad arguments...");
        return OS_STS_BADARG;
    }
    uint32_t u32Out = 0;
    uint32_t i = 0;
    // A control byte in the last position is ignored.
    while (a_u32Packed - i >= 2) {
        uint32_t u32Control = a_pu8Packed[i++];
        uint32_t u32Left = a_u32Packed - i;
        // Controls below 128 count literals; from 128 up they give control minus 128 copies, so
        // 131 'x' gives "xxx", and 0 or 128 give nothing.
        uint32_t u32Count = u32Control < 128 ? u32Control : u32Control - 128;
        // A literal group must fit in the packed bytes that remain.
        if (u32Control < 128 && u32Count > u32Left) {
            OS_LOG(OS_LOGLEVEL_ASSERT, "Literal runs past the packed data...");
            return OS_STS_FAIL;
        }
        // Runs and literals both must fit the room the output has left.
        if (u32Count > a_u32Capacity - u32Out) {
            OS_LOG(OS_LOGLEVEL_ASSERT, "Output buffer is too small...");
            return OS_STS_FAIL;
        }
        if (u32Control < 128) {
            memcpy(a_pu8Output + u32Out, a_pu8Packed + i, u32Count);
            i += u32Count;
        } else {
            memset(a_pu8Output + u32Out, a_pu8Packed[i++], u32Count);
        }
        u32Out += u32Count;
    }
    *a_pu32Length = u32Out;
    return OS_STS_SUCCESS;
}

EOSSTS Compress(uint8_t *a_pu8Output, uint32_t a_u32Capacity, uint32_t *a_pu32Stream, const uint8_t *a_pu8Input,
                uint32_t a_u32Input, EOSFILECOMPRESS a_eosfilecompress, uint8_t *a_pu8Scratch,
                OsFileBwtCache *a_posfilebwtcache, OsFilePfnProgress a_pfnprogress,
                OsFilePackageProgress *a_posfilepackageprogress, uint64_t *a_pu64Report)
{
    // A progress callback needs both the progress record and the report budget.
    if (a_pu8Output == nullptr || a_pu32Stream == nullptr || (a_pu8Input == nullptr && a_u32Input != 0) ||
        a_pu8Scratch == nullptr ||
        (a_pfnprogress != nullptr && (a_posfilepackageprogress == nullptr || a_pu64Report == nullptr))) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "Bad arguments...");
        return OS_STS_BADARG;
    }
    // Empty input is refused; CompressFile routes files of 0 or 1 byte around streams.
    if (a_u32Input == 0) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "Programmer goofed...");
        return OS_STS_FAIL;
    }
    // Only BWT and PackBits are produced here; stored blocks are only ever read.
    if (a_eosfilecompress != OS_FILECOMPRESS_BWT && a_eosfilecompress != OS_FILECOMPRESS_PACKBITS) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "Looks like we need to add a new compression handler...");
        return OS_STS_FAIL;
    }
    uint64_t u64Offset = kCompressHeaderSize;
    for (uint32_t u32Done = 0; u32Done < a_u32Input;) {
        uint32_t u32Left = a_u32Input - u32Done;
        OsFileCompressBlock osfilecompressblock = {
            a_eosfilecompress, 0, u32Left < OS_FILECOMPRESS_BLOCKSIZE ? u32Left : OS_FILECOMPRESS_BLOCKSIZE, 0};
        uint64_t u64Data = u64Offset + kBlockHeaderSize;
        // There must be room for the block's header before its data is packed behind it.
        if (u64Data > a_u32Capacity) {
            OS_LOG(OS_LOGLEVEL_ERROR, "Output buffer is too small...");
            return OS_STS_FAIL;
        }
        // The block is packed first, since its header records the packed size.
        EOSSTS eossts = CompressBlock(a_pu8Output + u64Data, static_cast<uint32_t>(a_u32Capacity - u64Data),
                                      a_pu8Input + u32Done, &osfilecompressblock, a_pu8Scratch, a_posfilebwtcache);
        if (eossts != OS_STS_SUCCESS) {
            return eossts;
        }
        // The stream header goes in once the first block succeeded; the room check above already
        // covers it.
        if (u32Done == 0) {
            StoreCompressHeader(a_pu8Output, a_u32Input);
        }
        StoreBlock(a_pu8Output + u64Offset, osfilecompressblock);
        u64Offset = u64Data + osfilecompressblock.u32PackedSize;
        u32Done += osfilecompressblock.u32Size;
        if (a_pfnprogress == nullptr) {
            continue;
        }
        // Progress comes out of the budget: with a budget of 100 and blocks of 64 and 40, the
        // steps are 64 and 36 and the budget ends at 0.
        uint64_t u64Step = *a_pu64Report < osfilecompressblock.u32Size ? *a_pu64Report : osfilecompressblock.u32Size;
        a_posfilepackageprogress->u64BytesDone += u64Step;
        *a_pu64Report -= u64Step;
        eossts = a_pfnprogress(a_posfilepackageprogress);
        if (eossts != OS_STS_SUCCESS) {
            OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "Cancel requested...");
            *a_pu32Stream = static_cast<uint32_t>(u64Offset);
            return eossts;
        }
    }
    *a_pu32Stream = static_cast<uint32_t>(u64Offset);
    return OS_STS_SUCCESS;
}

EOSSTS Decompress(uint8_t *a_pu8Output, uint32_t a_u32Capacity, uint32_t *a_pu32Output, const uint8_t *a_pu8Stream,
                  uint32_t a_u32Stream, uint8_t *a_pu8Scratch)
{
    if (a_pu32Output == nullptr || a_pu8Scratch == nullptr || (a_pu8Output == nullptr && a_u32Capacity != 0) ||
        (a_pu8Stream == nullptr && a_u32Stream != 0)) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "Bad arguments...");
        return OS_STS_BADARG;
    }
    // An empty stream is refused before its header is read.
    if (a_u32Stream == 0) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "Programmer goofed...");
        return OS_STS_FAIL;
    }
    if (!StreamFramed(a_pu8Stream, a_u32Stream)) {
        OS_LOG(OS_LOGLEVEL_ERROR, "Not a compression file...");
        return OS_STS_FAIL;
    }
    uint32_t u32Position = 0;
    // A stream announcing 0 bytes decodes to nothing, whatever blocks follow.
    if (LoadU64(a_pu8Stream + 16) == 0) {
        *a_pu32Output = 0;
        return OS_STS_SUCCESS;
    }
    bool blWhole = true;
    // Blocks decode into the output in order, each advancing u32Position by what it produced.
    EOSSTS eossts = WalkBlocks(a_pu8Stream, a_u32Stream, &blWhole,
                               [&](const OsFileCompressBlock &a_osfilecompressblock, const uint8_t *a_pu8Data) {
                                   return DecompressBlock(a_pu8Output, a_u32Capacity, &u32Position, a_pu8Data,
                                                          a_osfilecompressblock, a_pu8Scratch);
                               });
    // A cut-off block is reported as such ahead of any other failing status.
    if (!blWhole) {
        OS_LOG(OS_LOGLEVEL_ERROR, "Block runs past the stream...");
        return OS_STS_FAIL;
    }
    if (eossts != OS_STS_SUCCESS) {
        return eossts;
    }
    *a_pu32Output = u32Position;
    return OS_STS_SUCCESS;
}

EOSSTS CompressFile(COsFile *a_posfile, uint64_t *a_pu64Appended, const char *a_szSource,
                    EOSFILECOMPRESS a_eosfilecompress, OsFilePfnProgress a_pfnprogress,
                    OsFilePackageProgress *a_posfilepackageprogress, const uint64_t *a_pu64Report)
{
    // A progress callback needs a record to count into; a_pu64Report may be null.
    if (a_posfile == nullptr || a_pu64Appended == nullptr || a_szSource == nullptr ||
        (a_pfnprogress != nullptr && a_posfilepackageprogress == nullptr)) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "Bad arguments...");
        return OS_STS_BADARG;
    }
    *a_pu64Appended = 0;
    COsFile osfileSource;
    if (osfileSource.Open(a_szSource, OS_FILEOPEN_OPENEXISTING, OS_FILEACCESS_READ, OS_FILESHARE_READ) !=
        OS_STS_SUCCESS) {
        OS_LOG(OS_LOGLEVEL_ERROR, "Open failed...<%s>", a_szSource);
        return OS_STS_FAIL;
    }
    uint64_t u64Size = 0;
    if (osfileSource.Size64(&u64Size) != OS_STS_SUCCESS) {
        OS_LOG(OS_LOGLEVEL_ERROR, "Size64 failed...<%s>", a_szSource);
        return OS_STS_FAIL;
    }
    // Without a budget from the caller, the file's size is reported as progress.
    uint64_t u64Report = a_pu64Report != nullptr ? *a_pu64Report : u64Size;
    CompressFileJob job = {a_posfile, a_pu64Appended,    a_szSource,    &osfileSource,
                           u64Size,   a_eosfilecompress, a_pfnprogress, a_posfilepackageprogress,
                           &u64Report};
    // A failed choice comes only from the log sniff's read or rewind.
    if (ChooseMethod(a_szSource, &osfileSource, u64Size, &job.eosfilecompress) != OS_STS_SUCCESS) {
        OS_LOG(OS_LOGLEVEL_ERROR, "Read failed...<%s>", a_szSource);
        return OS_STS_FAIL;
    }
    // The cache lives for all segments of this file and is freed whatever the result.
    OsFileBwtCache osfilebwtcache = {};
    EOSSTS eossts = u64Size <= 1 ? CompressSmallFile(job) : CompressSegments(job, &osfilebwtcache);
    OsFileBwtCacheFree(&osfilebwtcache);
    if (eossts != OS_STS_SUCCESS) {
        return eossts;
    }
    // Whatever budget Compress left unreported is added now, so the file always adds exactly its
    // budget.
    if (a_pfnprogress != nullptr) {
        a_posfilepackageprogress->u32EntriesDone += 1;
        a_posfilepackageprogress->u64BytesDone += u64Report;
    }
    return CallProgress(a_pfnprogress, a_posfilepackageprogress, a_szSource);
}

EOSSTS DecompressFile(const char *a_szDestination, uint64_t *a_pu64Written, COsFile *a_posfile,
                      OsFilePfnProgress a_pfnprogress, OsFilePackageProgress *a_posfilepackageprogress,
                      uint64_t a_u64Available)
{
    if (a_szDestination == nullptr || a_pu64Written == nullptr || a_posfile == nullptr ||
        (a_pfnprogress != nullptr && a_posfilepackageprogress == nullptr)) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "Bad arguments...");
        return OS_STS_BADARG;
    }
    *a_pu64Written = 0;
    // The reader limits the package bytes this entry may consume to a_u64Available.
    BoundedReader boundedreader(a_posfile, a_u64Available);
    OsPlatReplace osplatreplace;
    DecompressFileJob job = {a_szDestination, &boundedreader, SinkReplace, &osplatreplace, 0, 0, 0, 0,
                             a_pfnprogress,   a_posfilepackageprogress};
    EOSSTS eossts = ReadSplitHeader(&boundedreader, &job);
    if (eossts != OS_STS_SUCCESS) {
        return eossts;
    }
    // The content goes to a temporary beside the destination, so that a bad
    // stream leaves whatever file was there.
    if (OsPlatReplaceBegin(a_szDestination, 0666, 0, &osplatreplace) != OS_STS_SUCCESS) {
        OS_LOG(OS_LOGLEVEL_ERROR, "Open failed...");
        return OS_STS_FAIL;
    }
    // Content goes through SinkReplace into the temporary begun above.
    eossts = DecompressContent(job);
    if (eossts != OS_STS_SUCCESS) {
        // On any failure the temporary is dropped.
        OsPlatReplaceAbort(&osplatreplace);
        return eossts;
    }
    if (OsPlatReplaceCommit(&osplatreplace) != OS_STS_SUCCESS) {
        OS_LOG(OS_LOGLEVEL_ERROR, "Write failed...");
        return OS_STS_FAIL;
    }
    *a_pu64Written = job.u64Uncompressed;
    return OS_STS_SUCCESS;
}

EOSSTS DecompressFileInto(COsFile *a_posfileOut, const char *a_szDestination, uint64_t *a_pu64Written,
                          COsFile *a_posfile, OsFilePfnProgress a_pfnprogress,
                          OsFilePackageProgress *a_posfilepackageprogress, uint64_t a_u64Available)
{
    // The content is written straight to the caller's open file, with no temporary; bytes written
    // before a failure stay there.
    if (a_posfileOut == nullptr || a_szDestination == nullptr || a_pu64Written == nullptr || a_posfile == nullptr ||
        (a_pfnprogress != nullptr && a_posfilepackageprogress == nullptr)) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "Bad arguments...");
        return OS_STS_BADARG;
    }
    *a_pu64Written = 0;
    BoundedReader boundedreader(a_posfile, a_u64Available);
    // The job's size fields start at 0 and are filled by ReadSplitHeader.
    DecompressFileJob job = {a_szDestination, &boundedreader, SinkFile, a_posfileOut, 0, 0, 0, 0,
                             a_pfnprogress,   a_posfilepackageprogress};
    EOSSTS eossts = ReadSplitHeader(&boundedreader, &job);
    if (eossts == OS_STS_SUCCESS) {
        eossts = DecompressContent(job);
    }
    // The written count is set only on success; otherwise it stays 0.
    if (eossts == OS_STS_SUCCESS) {
        *a_pu64Written = job.u64Uncompressed;
    }
    return eossts;
}
