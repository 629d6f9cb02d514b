// The package contents list: what COsFile::PackageWrite puts in a package.
// The caller creates an OsFilePackage record, adds folders, files or name
// patterns to it (each folder walked, with the fixed exclusion rules and
// the caller's folder exclusions), writes it and frees it. Package names
// are '\'-separated on every platform, as the chunk stores them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "os_cosfile.h"
#include "os_cosfilecompress.h"

constexpr uint32_t OS_FILEPACKAGE_BLOCKENTRIES = 2048;
constexpr uint32_t OS_FILEPACKAGE_BLOCKS = 100;
constexpr uint32_t OS_FILEPACKAGE_DEPTHS = 32;
constexpr uint32_t OS_FILEPACKAGE_EXCLUSIONS = 4;

// A subfolder left out of the walk by name, at one depth or any (-1).
struct OsFilePackageExclusion {
    int32_t lDepth;
    char szName[64]; // empty: the entry is ignored
};

struct OsFilePackageData;

// The caller's record; u32Size is sizeof(OsFilePackage) before every call.
struct OsFilePackage {
    uint32_t u32Size;
    OsFilePackageData *posfilepackagedata; // owned between create and free
    OsFilePackageExclusion aosfilepackageexclusion[OS_FILEPACKAGE_EXCLUSIONS];
};

struct OsFilePackageEntry {
    char szSource[512]; // empty for a folder made from a name prefix
    char szName[512];   // the name inside the package
    uint64_t u64Size;   // low 32 bits of the listed size; feeds the progress totals only
    uint32_t u32Type;   // EOSFILETYPE
    uint32_t u32Access; // EOSFILEACCESS
    uint8_t blDelete;   // delete the source once its content is in a written package
};

struct OsFilePackageBlock {
    OsFilePackageEntry aosfilepackageentry[OS_FILEPACKAGE_BLOCKENTRIES];
    uint32_t u32Count;
};

struct OsFilePackageData {
    uint8_t blIncludeImages;
    COsFile osfilePackage; // the package file, opened by the writer
    COsFile osfileSource;  // tests and reads source files
    OsFilePackageBlock *aposfilepackageblock[OS_FILEPACKAGE_BLOCKS];
    uint32_t u32Blocks;
    uint8_t blRecurse;
    uint8_t blDelete;
    OsFileInfo aosfileinfo[OS_FILEPACKAGE_DEPTHS]; // the walk's records, one per depth
    uint32_t u32Depth;
    char szPattern[512];
    char szPrefix[512];
    OsFilePfnProgress pfnCallback;
    OsFilePackageProgress osfilepackageprogress;
    char szWorkFolder[512]; // private folder of the write under way, for copies and proxies; empty when none
};

// Adds one find record as an entry under the current prefix: 0 (also when
// the entry is left out, logged, because its name cannot be stored); 2 when
// the list is full or memory runs out.
EOSSTS OsFilePackageAddEntry(OsFilePackageData *a_posfilepackagedata, const OsFileInfo *a_posfileinfo);

// Shared with the one-call packager.
// True for a lower-cased name that marks an image or document.
bool OsFilePackIsImage(const char *a_szNameLower);
// True for a path inside the scanner software's scratch folder.
bool OsFilePackIsScratch(const char *a_szPath);
// a_szPrefix '\' a_szName (the name alone for an empty prefix), '\'-normalised;
// false (logged, a_szOut empty) when it does not fit or the name holds a '\'.
bool OsFilePackJoinName(char *a_szOut, size_t a_sizetOut, const char *a_szPrefix, const char *a_szName);
// The folder's content pattern "folder/*"; false when it does not fit.
bool OsFilePackJoinPattern(char *a_szPattern, size_t a_sizetPattern, const char *a_szFolder);
