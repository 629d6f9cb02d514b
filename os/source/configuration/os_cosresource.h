// Resources: the raw-data resources of a module (the program, a shared
// object, or any other ELF file read as data) found, listed and written by
// name, and a self-made kind of resource that any file can carry: named
// blocks appended to its end behind a table. Names match without regard to
// case. A module's resources live in its ELF resource section (moduleres.h);
// its version text comes from the version record the build puts there.
//
// The module name "OsResourceGetLocal" (exact case) stands for the module
// the services run for: the program, or the shared object the library is
// linked into. A null module name is the program itself; any other name is
// a file path.
//
// The appended table, at the very end of a file, every integer little-endian:
//   the file's own content | the data blocks | the table, 64 slots of 56 bytes
// Slot 0 is spare; slots 62 down to 1 hold the entries without gaps (an
// empty name ends them), their blocks lying in that order right behind the
// content; slot 63 begins with the trailer "@!@zvs@!@", the rest zero. An
// entry is a 32-byte zero-terminated name, then the u64 offset of its block
// from the start of the file, the u64 size and a reserved u64 zero.
#pragma once

#include <cstddef>
#include <cstdint>

#include "os_types.h"

// The only resource type: raw data.
constexpr int32_t OS_RESOURCE_TYPE_RCDATA = 1;

constexpr char OS_RESOURCE_LOCAL[] = "OsResourceGetLocal";

constexpr size_t OS_RESOURCE_SLOTNAMESIZE = 32;
constexpr size_t OS_RESOURCE_SLOTSIZE = 56;
constexpr size_t OS_RESOURCE_SLOTS = 64;
constexpr size_t OS_RESOURCE_TABLESIZE = 3584;
constexpr size_t OS_RESOURCE_FIRSTSLOT = 62;
constexpr size_t OS_RESOURCE_MAXENTRIES = 62;
constexpr char OS_RESOURCE_TRAILER[] = "@!@zvs@!@";
static_assert(OS_RESOURCE_SLOTNAMESIZE + 3 * sizeof(uint64_t) == OS_RESOURCE_SLOTSIZE, "a slot is 56 bytes");
static_assert(OS_RESOURCE_SLOTS * OS_RESOURCE_SLOTSIZE == OS_RESOURCE_TABLESIZE, "the table is 3584 bytes");
static_assert(sizeof(OS_RESOURCE_TRAILER) - 1 == 9, "the trailer is nine bytes");

// One entry of an appended table.
struct OsResourceEntry {
    char szName[OS_RESOURCE_SLOTNAMESIZE];
    uint64_t u64Offset;
    uint64_t u64Size;
};

// An appended table as read: the entries in table order (slot 62 first).
struct OsResourceTable {
    uint8_t blPresent;   // the file ends in a table
    uint32_t u32Entries;
    uint64_t u64Content; // length of the file's own content
    OsResourceEntry aosresourceentry[OS_RESOURCE_MAXENTRIES];
};

// Reads and checks the table of a file of a_u64FileSize bytes, given its
// last min(size, 3584) bytes: names terminated within 32 bytes, entries
// without gaps, blocks contiguous from the content's end up to the table.
// 0 (blPresent 0 for a file without a table); 1 for a damaged table, with
// *a_ppszWhy (may be null) telling why.
EOSSTS OsResourceTableRead(const uint8_t *a_pu8Tail, size_t a_sizetTail, uint64_t a_u64FileSize,
                           OsResourceTable *a_postable, const char **a_ppszWhy);

// The 3584 bytes of a table with the entries' offsets renumbered from
// a_u64Content.
void OsResourceTableWrite(const OsResourceTable *a_postable, uint64_t a_u64Content,
                          uint8_t a_au8Table[OS_RESOURCE_TABLESIZE]);

class COsResourceImpl;

// One thread uses an object at a time. Every method answers 1 without its
// implementation (the getters 0).
class COsResource {
public:
    COsResource();
    ~COsResource();
    COsResource(const COsResource &) = delete;
    COsResource &operator=(const COsResource &) = delete;

    // Opens a resource of type 1: 0; 1 already open, other type, module not
    // readable or its section damaged; 3 null name; 14 no such resource.
    // A failed open leaves the object closed.
    EOSSTS Open(const char *a_szModuleName, const char *a_szResourceName, int32_t a_lType);
    // Valid until Close; null and 0 when nothing is open.
    const void *GetData();
    uint32_t GetSize();
    EOSSTS Close();

    // The names of a module's raw-data resources: 0 with a name, 6 when
    // there are no (more), 1 on failure.
    EOSSTS FindFirst(const char *a_szModuleName, char *a_szName, size_t a_sizetName);
    EOSSTS FindNext(char *a_szName, size_t a_sizetName);

    // With a_pu32Size given, reads the resource into the buffer (2 with the
    // needed size when it does not fit; 14 when missing). Without it, writes
    // the buffer as the resource into the file; an empty buffer removes it.
    // a_blAppended selects the appended table instead of the ELF section.
    EOSSTS ReadWrite(const char *a_szFileName, const char *a_szResourceName, int32_t a_lType, uint32_t a_u32Buffer,
                     void *a_pvBuffer, uint8_t a_blAppended, uint32_t *a_pu32Size);

    // Writes a resource's bytes into a file; "VERSION" falls back to the
    // module's file version.
    EOSSTS SaveToFile(const char *a_szModuleName, const char *a_szResourceName, const char *a_szFileName,
                      uint8_t a_blAppended);

private:
    EOSSTS ReadModule(const char *a_szModuleName, const char *a_szResourceName, int32_t a_lType, uint32_t a_u32Buffer,
                      void *a_pvBuffer, uint32_t *a_pu32Size);
    EOSSTS SaveVersion(const char *a_szModuleName, const char *a_szResourceName, const char *a_szFileName,
                       uint8_t a_blAppended);

    COsResourceImpl *m_posresourceimpl;
};

// A module's resource as a dotted version text, else (appended flag clear)
// the module's file version. 257 for an empty module name or a file that
// does not exist.
EOSSTS OsResourceGetString(const char *a_szModuleName, char *a_szBuffer, size_t a_sizetBuffer,
                           const char *a_szResourceName, uint8_t a_blAppended);

// The module file's version as dotted text, from its version record.
EOSSTS OsResourceGetFileVersion(const char *a_szModuleName, char *a_szBuffer, size_t a_sizetBuffer,
                                uint8_t a_blAppended);
