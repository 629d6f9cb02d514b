// The file component's compressed streams. A buffer of up to 32 MiB becomes
// a "ZVSCMP01" stream of independently coded blocks of at most 65,536 bytes
// (block sort, move-to-front and run coding, or run coding alone); a file
// becomes a "ZVSSPL01" stream of such streams, one per 32 MiB segment.
// Every integer of both formats is little-endian, and every length read
// from a stream is checked against what is really there before it is used.
#pragma once

#include <cstddef>
#include <cstdint>

#include "os_cosfile.h"
#include "os_types.h"

enum EOSFILECOMPRESS : uint32_t {
    OS_FILECOMPRESS_STORED = 0, // read, never written
    OS_FILECOMPRESS_AUTO = 1,   // CompressFile picks 2 or 3 from the name and content
    OS_FILECOMPRESS_BWT = 2,
    OS_FILECOMPRESS_PACKBITS = 3,
};

constexpr uint32_t OS_FILECOMPRESS_BLOCKSIZE = 65536;
constexpr uint32_t OS_FILECOMPRESS_SEGMENTSIZE = 33554432;

// "ZVSCMP01": the stream header, then each block header followed by its
// packed data.
struct OsFileCompressHeader {
    uint8_t au8Tag[8];
    uint32_t u32HeaderSize;
    uint32_t u32BlockHeaderSize;
    uint64_t u64UncompressedSize;
};
static_assert(sizeof(OsFileCompressHeader) == 24, "OsFileCompressHeader is 24 bytes");

struct OsFileCompressBlock {
    uint32_t u32Method;
    uint32_t u32PrimaryIndex;
    uint32_t u32Size;       // input bytes of the block, 1 to 65,536
    uint32_t u32PackedSize; // data bytes after this header
};
static_assert(sizeof(OsFileCompressBlock) == 16, "OsFileCompressBlock is 16 bytes");

// "ZVSSPL01". Packed, since its u32 after the u64 would pad it to 32 bytes;
// it is written and read field by field.
struct __attribute__((packed)) OsFileSplitHeader {
    uint8_t au8Tag[8];
    uint32_t u32HeaderSize;
    uint32_t u32LengthFieldSize;
    uint64_t u64UncompressedSize;
    uint32_t u32SegmentSize; // 0 for a file of 0 or 1 byte
};
static_assert(sizeof(OsFileSplitHeader) == 28, "OsFileSplitHeader is 28 bytes");

// The work arrays of one CompressFile call, made by the first block sorted
// and kept for the file's later blocks. Zero-fill it before the first use;
// OsFileBwtCacheFree empties it.
struct OsFileBwtCache {
    uint32_t u32CachedLength;
    uint8_t *pu8Rotated; // the block turned to start at its least rotation
    int32_t *ps32Suffix; // the suffix order of the turned block
};
void OsFileBwtCacheFree(OsFileBwtCache *a_posfilebwtcache);

// Filled by the compressor and the package operations for their caller's
// callback. u32Size is sizeof the record.
struct OsFilePackageProgress {
    uint32_t u32Size;
    void *pvUser;
    uint32_t u32Entries;
    uint64_t u64TotalBytes;
    uint32_t u32EntriesDone;
    uint64_t u64BytesDone;
    char szCurrentPath[512];
};

// 0 goes on; any other value stops the operation, which returns it.
typedef EOSSTS (*OsFilePfnProgress)(OsFilePackageProgress *a_posfilepackageprogress);

// The most bytes PackBits writes for a_u32Bytes of input, and the most a
// Compress stream takes for a_u64Bytes.
uint32_t OsFilePackBitsBound(uint32_t a_u32Bytes);
uint64_t OsFileCompressBound(uint64_t a_u64Bytes);

// The last column of the sorted rotations, and the row of the block itself
// (1 for a 1-byte block). A null cache sorts with arrays of this call only.
EOSSTS BWTTransform(uint8_t *a_pu8Output, uint32_t a_u32Capacity, const uint8_t *a_pu8Input, uint32_t a_u32Number,
                    uint32_t *a_pu32PrimaryIndex, OsFileBwtCache *a_posfilebwtcache);
// A primary index above the length is refused.
EOSSTS BWTUntransform(uint8_t *a_pu8Output, uint32_t a_u32Capacity, const uint8_t *a_pu8Last, uint32_t a_u32Number,
                      uint32_t a_u32PrimaryIndex);

EOSSTS MoveToFront(uint8_t *a_pu8Output, uint32_t a_u32Capacity, const uint8_t *a_pu8Input, uint32_t a_u32Number);
EOSSTS UnmoveToFront(uint8_t *a_pu8Output, uint32_t a_u32Capacity, const uint8_t *a_pu8Input, uint32_t a_u32Number);

// Each write is checked against the capacity (which is also refused below
// the input length).
EOSSTS PackBits(uint8_t *a_pu8Output, uint32_t a_u32Capacity, const uint8_t *a_pu8Input, uint32_t a_u32Number,
                uint32_t *a_pu32Packed);
// Output past the capacity, or a literal count past the packed input, fails.
EOSSTS UnpackBits(uint8_t *a_pu8Output, uint32_t a_u32Capacity, const uint8_t *a_pu8Packed, uint32_t a_u32Packed,
                  uint32_t *a_pu32Length);

// A "ZVSCMP01" stream of the input with method 2 or 3. The scratch buffer
// holds OS_FILECOMPRESS_BLOCKSIZE bytes; OsFileCompressBound gives a capacity
// that always suffices. With a callback, *a_pu64Report is the bytes still to
// report, counted down block by block; a callback's non-zero answer is
// returned with *a_pu32Stream the length written so far.
EOSSTS Compress(uint8_t *a_pu8Output, uint32_t a_u32Capacity, uint32_t *a_pu32Stream, const uint8_t *a_pu8Input,
                uint32_t a_u32Input, EOSFILECOMPRESS a_eosfilecompress, uint8_t *a_pu8Scratch,
                OsFileBwtCache *a_posfilebwtcache, OsFilePfnProgress a_pfnprogress,
                OsFilePackageProgress *a_posfilepackageprogress, uint64_t *a_pu64Report);
// The content of a stream, at most a_u32Capacity bytes (more is refused).
// The scratch buffer holds OS_FILECOMPRESS_BLOCKSIZE bytes.
EOSSTS Decompress(uint8_t *a_pu8Output, uint32_t a_u32Capacity, uint32_t *a_pu32Output, const uint8_t *a_pu8Stream,
                  uint32_t a_u32Stream, uint8_t *a_pu8Scratch);

// Appends the "ZVSSPL01" stream of the file at a_szSource to the open
// a_posfile. a_pu64Report, when given, is the bytes to report for this file
// instead of its size.
EOSSTS CompressFile(COsFile *a_posfile, uint64_t *a_pu64Appended, const char *a_szSource,
                    EOSFILECOMPRESS a_eosfilecompress, OsFilePfnProgress a_pfnprogress,
                    OsFilePackageProgress *a_posfilepackageprogress, const uint64_t *a_pu64Report);
// Reads one "ZVSSPL01" stream from a_posfile's position, reading no more
// than a_u64Available bytes, and leaves the position right after it. The
// content goes to a temporary file beside a_szDestination, which replaces
// the destination only when the whole stream was good; on any failure the
// destination is as it was.
EOSSTS DecompressFile(const char *a_szDestination, uint64_t *a_pu64Written, COsFile *a_posfile,
                      OsFilePfnProgress a_pfnprogress, OsFilePackageProgress *a_posfilepackageprogress,
                      uint64_t a_u64Available = UINT64_MAX);
// The same into a_posfileOut, open for writing, from its position and
// unsynced, for a writer that puts many files in place together;
// a_szDestination names it in progress records. On failure part of the
// content may be written.
EOSSTS DecompressFileInto(COsFile *a_posfileOut, const char *a_szDestination, uint64_t *a_pu64Written,
                          COsFile *a_posfile, OsFilePfnProgress a_pfnprogress,
                          OsFilePackageProgress *a_posfilepackageprogress, uint64_t a_u64Available);
