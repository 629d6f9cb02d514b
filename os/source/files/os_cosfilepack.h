// The package container: a header, then per entry a fixed-size chunk and,
// for a file with content, its compressed split stream. Little-endian
// throughout. The writers are COsFile::PackageWrite (a contents list) and
// COsFile::PackageFolder (one call); COsFile::PackageExtract reads. A
// reader checks the whole chunk table before it acts on any of it.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

#include "os_cosfile.h"
#include "os_cosfilecompress.h"

static_assert(std::endian::native == std::endian::little, "package records are stored as the host lays them out");

constexpr uint32_t OS_FILEPACKAGE_FOLDER = 1; // any other type is a file
constexpr uint32_t OS_FILEPACKAGE_FILE = 2;
constexpr uint32_t OS_FILEPACKAGE_READONLY = 1; // any other access is read/write
constexpr uint32_t OS_FILEPACKAGE_READWRITE = 3;

struct OsFilePackageHeader {
    uint8_t au8Tag[8];               // "ZVSPKG01", no terminator
    uint32_t u32OsFilePackageHeader; // 24
    uint32_t u32OsFilePackageChunk;  // 304
    uint64_t u64TotalOriginalBytes;  // content bytes before compression; progress only
};
static_assert(sizeof(OsFilePackageHeader) == 24, "OsFilePackageHeader is 24 bytes");
static_assert(offsetof(OsFilePackageHeader, u64TotalOriginalBytes) == 16, "total at 16");

struct OsFilePackageChunk {
    uint64_t u64Size;       // bytes of content after the chunk
    char szFilename[256];   // relative, '\'-separated, NUL-terminated
    uint32_t u32OsFileType; // OS_FILEPACKAGE_FOLDER or _FILE
    uint32_t u32OsFileAccess;
    OsTimeRecord ostimerecordAccessed; // UTC
    OsTimeRecord ostimerecordModified; // UTC
};
static_assert(sizeof(OsFilePackageChunk) == 304, "OsFilePackageChunk is 304 bytes");
static_assert(offsetof(OsFilePackageChunk, szFilename) == 8, "name at 8");
static_assert(offsetof(OsFilePackageChunk, u32OsFileType) == 264, "type at 264");
static_assert(offsetof(OsFilePackageChunk, u32OsFileAccess) == 268, "access at 268");
static_assert(offsetof(OsFilePackageChunk, ostimerecordAccessed) == 272, "access time at 272");
static_assert(offsetof(OsFilePackageChunk, ostimerecordModified) == 288, "write time at 288");

// Shared by the package writers and the reader.

// What a checked chunk table told.
struct OsFilePackageTable {
    OsFilePackageHeader osfilepackageheader; // the first 24 bytes
    uint64_t u64Size;                        // of the package file
    bool blFolder;                           // a folder chunk was met
    char szFirstFolder[256];                 // the first folder chunk's name
};

// Reads the header and walks every chunk of the open package without
// acting on it: the tag, header and chunk sizes not below 24 and 304, each
// chunk whole and its content inside the file, the last ending at the
// file's end. 0, or OS_STS_FAIL after its message.
EOSSTS OsFilePackCheckTable(COsFile *a_posfile, const char *a_szPackage, OsFilePackageTable *a_posfilepackagetable);

// The length of a name before its first control character (the whole
// name when it has none). Such a name is never packed nor extracted: a line
// feed or an escape in a file name misleads whoever lists the files later.
size_t OsFilePackPlainLength(const char *a_szName);

void OsFilePackHeaderInit(OsFilePackageHeader *a_posfilepackageheader, uint64_t a_u64Total);
// Fills a chunk; false (logged) when the name takes more than 255 bytes,
// since a cut name would land elsewhere.
bool OsFilePackChunkInit(OsFilePackageChunk *a_posfilepackagechunk, const char *a_szName, uint32_t a_u32Type,
                         uint32_t a_u32Access);
EOSSTS OsFilePackWriteRecord(COsFile *a_posfile, const void *a_pvRecord, uint32_t a_u32Bytes, const char *a_szPackage);
// Appends the source's compressed content after the chunk written at
// a_u64Chunk, then stores its length in the chunk.
EOSSTS OsFilePackAppendContent(COsFile *a_posfile, const char *a_szPackage, uint64_t a_u64Chunk,
                               const char *a_szSource, EOSFILECOMPRESS a_eosfilecompress,
                               OsFilePfnProgress a_pfnCallback, OsFilePackageProgress *a_posfilepackageprogress,
                               const uint64_t *a_pu64Report);
// A new empty file beside a_szPath for a package under construction.
EOSSTS OsFilePackTempBeside(const char *a_szPath, char *a_szTemp, size_t a_sizetTemp);
