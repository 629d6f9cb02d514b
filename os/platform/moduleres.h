// Stand-in for module resources (FindResource, LoadResource,
// EnumResourceNames, UpdateResource) and the file version block: a section
// named ".zvsres" in the module's ELF file (the program or a shared object).
// It is read from the file, never by loading the module, so none of a
// module's code runs; a write rebuilds the file's bytes.
//
// Only 64-bit little-endian ELF files are read. The section is not loaded
// (no SHF_ALLOC), so a rewrite may move it to the end of the file. Its
// layout, every integer little-endian:
//
//   section header, 16 bytes
//     0   8  "ZVSRES01"
//     8   4  u32 record count
//     12  4  u32 reserved, 0
//   the records, one after another; each is
//     0   64 name: UTF-8, 1 to 63 bytes, zero-padded (compared without
//            regard to ASCII case)
//     64  4  u32 kind: OS_PLATRES_RAWDATA or OS_PLATRES_VERSION
//     68  4  u32 reserved, 0
//     72  8  u64 data size n
//     80  n  the data, then zero bytes up to a multiple of 8
//
// The version record (kind OS_PLATRES_VERSION, named OS_PLATRES_VERSIONNAME)
// holds 8 bytes: the u16 values major, minor, patch and build. The build puts
// a section into a target with zvs_add_resources (cmake/resources.cmake).
#pragma once

#include <cstddef>
#include <cstdint>

#include "os_types.h"

constexpr char OS_PLATRES_SECTIONNAME[] = ".zvsres";
constexpr char OS_PLATRES_MAGIC[] = "ZVSRES01";
constexpr char OS_PLATRES_VERSIONNAME[] = "FILEVERSION";
constexpr uint32_t OS_PLATRES_RAWDATA = 1;
constexpr uint32_t OS_PLATRES_VERSION = 2;
constexpr size_t OS_PLATRES_HEADERSIZE = 16;
constexpr size_t OS_PLATRES_NAMESIZE = 64;
constexpr size_t OS_PLATRES_RECORDSIZE = 80;
constexpr size_t OS_PLATRES_VERSIONSIZE = 8;
static_assert(sizeof(OS_PLATRES_MAGIC) - 1 + 4 + 4 == OS_PLATRES_HEADERSIZE, "section header is 16 bytes");
static_assert(OS_PLATRES_NAMESIZE + 4 + 4 + 8 == OS_PLATRES_RECORDSIZE, "record header is 80 bytes");
static_assert(4 * sizeof(uint16_t) == OS_PLATRES_VERSIONSIZE, "version record is 8 bytes");

// A checked resource section within an image. Empty (null data, count 0)
// for a module without one.
struct OsPlatResSection {
    const uint8_t *pu8Data;
    size_t sizetSize;
    uint32_t u32Count;
};

// One record; its name and data point into the section.
struct OsPlatResRecord {
    const char *pszName;
    uint32_t u32Kind;
    const uint8_t *pu8Data;
    uint64_t u64Size;
};

// Walks a section; zero-filled before the first record.
struct OsPlatResCursor {
    size_t sizetOffset;
    uint32_t u32Index;
};

// Finds and checks the resource section of an ELF image in memory: every
// offset, count and size is held against the image. 0 with the section;
// OS_STS_NOTFOUND for a sound image without one (the section left empty);
// OS_STS_BADARG for an image that is not a 64-bit little-endian ELF file;
// OS_STS_FAIL for a damaged one. *a_ppszWhy (may be null) names the fault.
EOSSTS OsPlatResParse(const uint8_t *a_pu8Image, size_t a_sizetImage, OsPlatResSection *a_posplatressection,
                      const char **a_ppszWhy);

// The next record of a section that OsPlatResParse answered; false after
// the last.
bool OsPlatResNext(const OsPlatResSection *a_posplatressection, OsPlatResCursor *a_posplatrescursor,
                   OsPlatResRecord *a_posplatresrecord);

// The first record of that kind whose name matches without regard to case.
bool OsPlatResFind(const OsPlatResSection *a_posplatressection, const char *a_szName, uint32_t a_u32Kind,
                   OsPlatResRecord *a_posplatresrecord);

// A module's file mapped read-only, with its section; record data stays
// valid until the module is closed, even when the file is replaced.
struct OsPlatResModule;

// A null path is the running program (/proc/self/exe). 0; the errno's
// status (257 missing, 258 refused, 1 other) when the file cannot be
// opened; OsPlatResParse's refusals (a module without a section is 0).
EOSSTS OsPlatResModuleOpen(const char *a_szPath, OsPlatResModule **a_ppmodule, const char **a_ppszWhy);
void OsPlatResModuleClose(OsPlatResModule *a_pmodule);
const OsPlatResSection *OsPlatResModuleSection(const OsPlatResModule *a_pmodule);

// A new image (malloc'd, free with free()) in which the record of that name
// and kind holds the data: replaced in place (keeping the stored name's
// case), or added at the end, with
// the section created when the image has none. Null data or a size of 0
// removes the record (OS_STS_NOTFOUND when there is none). The section and
// the section header table move to the end of the file; sections behind
// them move up by a multiple of their alignment, and loaded segments never
// move. The refusals of OsPlatResParse, and OS_STS_FAIL for a name of 64
// bytes or more, a loaded resource section, or a section that lies in
// front of loaded data.
EOSSTS OsPlatResUpdate(const uint8_t *a_pu8Image, size_t a_sizetImage, const char *a_szName, uint32_t a_u32Kind,
                       const void *a_pvData, size_t a_sizetData, uint8_t **a_ppu8Out, size_t *a_psizetOut,
                       const char **a_ppszWhy);

// One piece of a file being written.
struct OsPlatResPiece {
    const void *pvData;
    size_t sizetSize;
};

// Writes the pieces into a new file beside the target (a link's target),
// with the target's permission bits, flushes it and renames it over the
// target, so a failure at any point leaves the target as it was. The
// errno's status on failure.
EOSSTS OsPlatResReplaceFile(const char *a_szPath, const OsPlatResPiece *a_aposplatrespiece, size_t a_sizetPieces);
