/*
 * Reads and writes named binary resources of module files in two ways: through the platform
 * resource section inside a module, reached with the OsPlatRes functions, and through a table of
 * fixed-size slots appended at the very end of a file, which describes blocks laid back to back
 * between the file's original content and the table. COsResource opens one resource at a time and
 * keeps the module mapped until Close, lists raw-data names for FindFirst and FindNext, and
 * ReadWrite routes each read or write to the section path or the table path. Writers open the
 * file, take a one-byte writers' lock, read the whole file into memory, build the new file as an
 * ordered list of pieces and pass it to OsPlatResReplaceFile. Table readers read only the file's
 * last table-sized bytes and take no lock. The version helpers fall back to the module's version
 * record when no version resource exists.
 */
#include "os_cosresource.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <strings.h>

#include "fileops.h"
#include "lasterror.h"
#include "moduleres.h"
#include "os_coscfg.h"
#include "os_coscfgswitch.h"
#include "os_cosfile.h"
#include "os_cosfilepath.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cosstring.h"

namespace {

// Size of the name list FindFirst fills: names back to back, each with its terminator, closed by
// an empty name.
constexpr size_t kNameListSize = 4096;
constexpr size_t kListedNameSize = 64;
// First buffer SaveVersion tries; a larger resource is read a second time with the size the first
// try reported.
constexpr uint32_t kVersionBuffer = 65535;
// Bytes of the buffer OsResourceGetFileVersion fills in SaveVersion, which StrVersionFormat then
// rewrites in place.
constexpr size_t kFileVersionSize = 32;
// Largest single Read in ReadAt, 1 GiB, because Read counts in 32 bits; a 3.5 GiB read takes four
// calls of 1, 1, 1 and 0.5 GiB.
constexpr uint32_t kReadChunk = 1u << 30;
// The writers' lock: one byte far behind any module's content, so that it
// never refuses a reader of the file's bytes.
constexpr uint32_t kWriteLockOffset = 0xFFFFFFFEu;
// A writer waits up to 60 s for the lock and then gives up; kWriteLockTries bounds only the
// restarts after the file was replaced under its name.
constexpr int32_t kWriteLockTimeoutMs = 60000;
constexpr int kWriteLockTries = 16;
// The file a null module name stands for: the running program.
constexpr char kProgramFile[] = "/proc/self/exe";
constexpr char kVersionName[] = "VERSION";
// 7, the length of "VERSION" without its terminator, so SaveToFile matches every name that begins
// with it.
constexpr size_t kVersionPrefix = sizeof(kVersionName) - 1;
// A slot is a 32-byte name, a little-endian u64 offset at byte 32, a u64 size at byte 40 and a
// reserved u64 the writer leaves zero.
constexpr size_t kSlotNameOffset = 0;
constexpr size_t kSlotOffsetOffset = 32;
constexpr size_t kSlotSizeOffset = 40;
// The last slot holds the trailer mark that says a table is present; entries fill the slots below
// it, downward from OS_RESOURCE_FIRSTSLOT.
constexpr size_t kTrailerSlot = OS_RESOURCE_SLOTS - 1;
static_assert(kSlotOffsetOffset == OS_RESOURCE_SLOTNAMESIZE && kSlotSizeOffset + 16 == OS_RESOURCE_SLOTSIZE,
              "a slot is the name, the offset, the size and a reserved u64");

// Little-endian: the loop takes byte 7 first and shifts it up, so byte 0 ends least significant;
// bytes 01 02 00 00 00 00 00 00 give 0x0201, 513.
uint64_t GetU64(const uint8_t *a_pu8)
{
    uint64_t u64Value = 0;
    for (size_t sizetIndex = 8; sizetIndex > 0; --sizetIndex) {
        u64Value = (u64Value << 8) | a_pu8[sizetIndex - 1];
    }
    return u64Value;
}

// The inverse of GetU64: byte i receives bits 8i to 8i+7, so 513 is written as 01 02 followed by
// six zero bytes.
void PutU64(uint8_t *a_pu8, uint64_t a_u64Value)
{
    for (size_t sizetIndex = 0; sizetIndex < 8; ++sizetIndex) {
        a_pu8[sizetIndex] = static_cast<uint8_t>(a_u64Value >> (8 * sizetIndex));
    }
}

bool AllZero(const uint8_t *a_pu8, size_t a_sizetSize)
{
    for (size_t sizetIndex = 0; sizetIndex < a_sizetSize; ++sizetIndex) {
        if (a_pu8[sizetIndex] != 0) {
            return false;
        }
    }
    return true;
}

// Stores the reason for the caller's log line when one is asked for and answers a failure, so each
// refusal is a single return.
EOSSTS TableRefused(const char *a_szWhy, const char **a_ppszWhy)
{
    if (a_ppszWhy != nullptr) {
        *a_ppszWhy = a_szWhy;
    }
    return OS_STS_FAIL;
}

// The blocks must run without a hole from the content's end to the table.
EOSSTS CheckBlocks(OsResourceTable *a_postable, uint64_t a_u64TableStart, const char **a_ppszWhy)
{
    // Without entries all bytes before the table are content.
    if (a_postable->u32Entries == 0) {
        a_postable->u64Content = a_u64TableStart;
        return OS_STS_SUCCESS;
    }
    // Entry 0 is the lowest block; its offset is where the content ends.
    uint64_t u64Next = a_postable->aosresourceentry[0].u64Offset;
    if (u64Next > a_u64TableStart) {
        return TableRefused("first block lies behind the table", a_ppszWhy);
    }
    a_postable->u64Content = u64Next;
    for (uint32_t u32Index = 0; u32Index < a_postable->u32Entries; ++u32Index) {
        const OsResourceEntry &osresourceentry = a_postable->aosresourceentry[u32Index];
        if (osresourceentry.u64Offset != u64Next) {
            return TableRefused("blocks are not contiguous", a_ppszWhy);
        }
        // u64Next never exceeds the table start here (checked for the first block, then each size
        // is bounded), so the subtraction cannot wrap, and comparing against the room left avoids
        // an overflowing sum. Example: table start 1000, blocks (900, 60) and (960, 40): 60 fits
        // in 100, 40 in 40, the end is 1000, the content is 900 bytes.
        if (osresourceentry.u64Size > a_u64TableStart - u64Next) {
            return TableRefused("a block reaches into the table", a_ppszWhy);
        }
        u64Next += osresourceentry.u64Size;
    }
    // Also refuses blocks that stop short and leave unused bytes before the table.
    if (u64Next != a_u64TableStart) {
        return TableRefused("blocks do not end at the table", a_ppszWhy);
    }
    return OS_STS_SUCCESS;
}

} // namespace

// Answers success either with no table (blPresent 0, no entries, content the whole file) or with a
// table whose every slot passed the checks; a refusal answers OS_STS_FAIL with the reason and a
// record that may hold the entries read so far.
EOSSTS OsResourceTableRead(const uint8_t *a_pu8Tail, size_t a_sizetTail, uint64_t a_u64FileSize,
                           OsResourceTable *a_postable, const char **a_ppszWhy)
{
    if (a_postable == nullptr) {
        return TableRefused("no table record", a_ppszWhy);
    }
    // With the record zeroed and the content set to the file size, a file without a table looks to
    // the writers like content only, so the first block is placed behind all of it.
    memset(a_postable, 0, sizeof(*a_postable));
    a_postable->u64Content = a_u64FileSize;
    // A file shorter than the table has none.
    if (a_u64FileSize < OS_RESOURCE_TABLESIZE) {
        return OS_STS_SUCCESS;
    }
    if (a_pu8Tail == nullptr || a_sizetTail < OS_RESOURCE_TABLESIZE) {
        return TableRefused("table bytes missing", a_ppszWhy);
    }
    // The table is the tail's last bytes, however much more the tail holds.
    const uint8_t *pu8Table = a_pu8Tail + a_sizetTail - OS_RESOURCE_TABLESIZE;
    // A missing trailer mark only means the file has no table; it is not a refusal.
    if (memcmp(pu8Table + kTrailerSlot * OS_RESOURCE_SLOTSIZE, OS_RESOURCE_TRAILER, 9) != 0) {
        return OS_STS_SUCCESS;
    }
    a_postable->blPresent = 1;
    // Slots are read from OS_RESOURCE_FIRSTSLOT downward in entry order; the first slot with an
    // empty name ends the list. The loop stops before slot 0, which is never read as an entry.
    size_t sizetSlot = OS_RESOURCE_FIRSTSLOT;
    for (; sizetSlot > 0; --sizetSlot) {
        const uint8_t *pu8Slot = pu8Table + sizetSlot * OS_RESOURCE_SLOTSIZE;
        if (pu8Slot[kSlotNameOffset] == 0) {
            break;
        }
        // Guarantees that the name copied below is terminated.
        if (memchr(pu8Slot, 0, OS_RESOURCE_SLOTNAMESIZE) == nullptr) {
            return TableRefused("entry name not terminated within 32 bytes", a_ppszWhy);
        }
        OsResourceEntry &osresourceentry = a_postable->aosresourceentry[a_postable->u32Entries++];
        memcpy(osresourceentry.szName, pu8Slot, OS_RESOURCE_SLOTNAMESIZE);
        osresourceentry.u64Offset = GetU64(pu8Slot + kSlotOffsetOffset);
        osresourceentry.u64Size = GetU64(pu8Slot + kSlotSizeOffset);
    }
    // Every slot below the last entry, down to slot 1, must be all zero; a named slot after an
    // empty one is refused.
    for (; sizetSlot > 0; --sizetSlot) {
        if (!AllZero(pu8Table + sizetSlot * OS_RESOURCE_SLOTSIZE, OS_RESOURCE_SLOTSIZE)) {
            return TableRefused("entries with a gap", a_ppszWhy);
        }
    }
    // The table begins OS_RESOURCE_TABLESIZE bytes before the end of the file.
    return CheckBlocks(a_postable, a_u64FileSize - OS_RESOURCE_TABLESIZE, a_ppszWhy);
}

// Builds the table bytes; the record's stored offsets are ignored and laid out anew from
// a_u64Content in entry order. Example: content 1000 and sizes 60 and 40 give offsets 1000 and
// 1060. Entry i goes to slot OS_RESOURCE_FIRSTSLOT - i, the order OsResourceTableRead reads, and
// entries past OS_RESOURCE_MAXENTRIES are dropped.
void OsResourceTableWrite(const OsResourceTable *a_postable, uint64_t a_u64Content,
                          uint8_t a_au8Table[OS_RESOURCE_TABLESIZE])
{
    memset(a_au8Table, 0, OS_RESOURCE_TABLESIZE);
    uint64_t u64Offset = a_u64Content;
    for (uint32_t u32Index = 0; u32Index < a_postable->u32Entries && u32Index < OS_RESOURCE_MAXENTRIES; ++u32Index) {
        const OsResourceEntry &osresourceentry = a_postable->aosresourceentry[u32Index];
        uint8_t *pu8Slot = a_au8Table + (OS_RESOURCE_FIRSTSLOT - u32Index) * OS_RESOURCE_SLOTSIZE;
        // At most 31 bytes are copied, so the zero-filled slot keeps a terminator.
        memcpy(pu8Slot + kSlotNameOffset, osresourceentry.szName,
               strnlen(osresourceentry.szName, OS_RESOURCE_SLOTNAMESIZE - 1));
        PutU64(pu8Slot + kSlotOffsetOffset, u64Offset);
        PutU64(pu8Slot + kSlotSizeOffset, osresourceentry.u64Size);
        u64Offset += osresourceentry.u64Size;
    }
    memcpy(a_au8Table + kTrailerSlot * OS_RESOURCE_SLOTSIZE, OS_RESOURCE_TRAILER, 9);
}

// State of one COsResource: the open resource (data, size and its mapped module) and the name
// listing FindFirst builds and FindNext walks.
class COsResourceImpl {
public:
    // Points into the mapped module, so it is valid only until Close.
    const uint8_t *m_pu8Data;
    uint32_t m_u32Size;
    // Allocated once by FindFirst, reused by later calls and freed by the destructor.
    char *m_pszNameList;
    // The next name FindNext hands out.
    char *m_pszCursor;
    OsPlatResModule *m_posplatresmodule; // mapped while a resource is open
};

namespace {

// Every member goes through this; a null pointer, left by a failed allocation in the constructor,
// is logged and the caller answers a failure.
COsResourceImpl *ImplOf(COsResourceImpl *a_posresourceimpl)
{
    if (a_posresourceimpl == nullptr) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "m_posresourceimpl is null...");
    }
    return a_posresourceimpl;
}

// The module the services run for, as the module anchor names it: in a
// shared object that stored its handle there, that object's file.
bool LocalModuleFile(char *a_szPath, size_t a_sizetPath)
{
    OsCfgApplicationPath(a_szPath, a_sizetPath);
    return a_szPath[0] != '\0';
}

// DriverPath (section 1, tag 30): the full path of the module the services
// run for. Without a configuration, or before its folders are worked out,
// the platform names the same file.
EOSSTS CfgDriverPath(char *a_szPath, size_t a_sizetPath)
{
    // An empty setting falls back to the platform's name for the file; a configured path that does
    // not fit the buffer answers OS_STS_NOMEMORY.
    const char *pszDriverPath = OsCfgText(OS_CFGTAG_DRIVERPATH);
    if (pszDriverPath[0] == '\0') {
        return LocalModuleFile(a_szPath, a_sizetPath) ? OS_STS_SUCCESS : OS_STS_FAIL;
    }
    return SStrCpy(a_szPath, a_sizetPath, pszDriverPath) == 0 ? OS_STS_SUCCESS : OS_STS_NOMEMORY;
}

// The file a module name stands for. False when it cannot be had or does
// not fit a library path.
bool ModuleFile(const char *a_szModuleName, char *a_szPath, size_t a_sizetPath)
{
    // Cleared first, so a failure leaves an empty path.
    a_szPath[0] = '\0';
    if (a_szModuleName == nullptr) {
        return SStrCpy(a_szPath, a_sizetPath, kProgramFile) == 0;
    }
    if (strcmp(a_szModuleName, OS_RESOURCE_LOCAL) == 0) {
        return LocalModuleFile(a_szPath, a_sizetPath);
    }
    // A name needs room for its terminator: with a 260-byte buffer, 259 characters fit and 260 do
    // not.
    if (strlen(a_szModuleName) >= a_sizetPath) {
        return false;
    }
    memcpy(a_szPath, a_szModuleName, strlen(a_szModuleName) + 1);
    return true;
}

// The name shown in log lines, where null stands for the running program.
const char *Shown(const char *a_szModuleName)
{
    return a_szModuleName != nullptr ? a_szModuleName : kProgramFile;
}

// Maps a module; a_szFailFormat is the caller's line for a failure, which
// the reason follows.
EOSSTS LoadModule(const char *a_szModuleName, const char *a_szFailFormat, OsPlatResModule **a_ppmodule)
{
    char szPath[OS_FILE_PATHSIZE];
    // The reason logged when the name does not make a path and the module is never opened.
    const char *pszWhy = "name does not fit a path";
    EOSSTS eossts = OS_STS_FAIL;
    if (ModuleFile(a_szModuleName, szPath, sizeof(szPath))) {
        eossts = OsPlatResModuleOpen(szPath, a_ppmodule, &pszWhy);
    }
    if (eossts == OS_STS_SUCCESS) {
        return OS_STS_SUCCESS;
    }
    // Any failure writes both lines, clears the last error so no stale code is left, and answers
    // OS_STS_FAIL whatever the cause.
    OS_LOG(OS_LOGLEVEL_ERROR, a_szFailFormat, Shown(a_szModuleName));
    OS_LOG(OS_LOGLEVEL_ERROR, "Resources of <%s> unreadable: %s", Shown(a_szModuleName), pszWhy);
    OsPlatSetLastError(0);
    return OS_STS_FAIL;
}

// A whole file in tracked memory, with a spare zero byte behind.
struct FileBytes {
    uint8_t *pu8Data;
    uint64_t u64Size;
};

// The pointer is cleared, so a second call frees nothing.
void FreeBytes(FileBytes *a_pfilebytes)
{
    if (a_pfilebytes->pu8Data != nullptr) {
        OsMemFree(a_pfilebytes->pu8Data, __FILE__, __LINE__, OS_LOGFLAG_NORMAL);
        a_pfilebytes->pu8Data = nullptr;
    }
}

// Seeks, then reads exactly a_u64Size bytes; a short read fails and leaves the output partly
// filled. A size of 0 reads nothing and succeeds.
EOSSTS ReadAt(COsFile *a_posfile, uint64_t a_u64Offset, uint8_t *a_pu8Out, uint64_t a_u64Size)
{
    if (a_posfile->SetFilePointer64(OS_FILEPOINTER_BEGIN, static_cast<int64_t>(a_u64Offset)) != OS_STS_SUCCESS) {
        return OS_STS_FAIL;
    }
    while (a_u64Size > 0) {
        uint32_t u32Chunk = a_u64Size < kReadChunk ? static_cast<uint32_t>(a_u64Size) : kReadChunk;
        uint32_t u32Read = 0;
        if (a_posfile->Read(a_pu8Out, u32Chunk, &u32Read) != OS_STS_SUCCESS || u32Read != u32Chunk) {
            return OS_STS_FAIL;
        }
        a_pu8Out += u32Chunk;
        a_u64Size -= u32Chunk;
    }
    return OS_STS_SUCCESS;
}

// Opens the file for a read-modify-write and takes the writers' lock, which
// is held until the object is closed. A writer that waited while another
// renamed a new file over the name holds the lock of a file no longer
// there: it starts again on the new one, a bounded number of times.
EOSSTS LockForWrite(const char *a_szPath, const char *a_szOpenFormat, COsFile *a_posfile)
{
    for (int lTry = 0; lTry < kWriteLockTries; ++lTry) {
        if (a_posfile->Open(a_szPath, OS_FILEOPEN_OPENEXISTING, OS_FILEACCESS_READWRITE, OS_FILESHARE_READWRITE) !=
            OS_STS_SUCCESS) {
            OS_LOG(OS_LOGLEVEL_ERROR, a_szOpenFormat, a_szPath);
            return OS_STS_FAIL;
        }
        // Locks the single byte at kWriteLockOffset; a failure or time-out is not retried, and the
        // file is closed again.
        EOSSTS eossts = a_posfile->Lock(kWriteLockOffset, 1, kWriteLockTimeoutMs, a_szPath, 1);
        if (eossts != OS_STS_SUCCESS) {
            OS_LOG(OS_LOGLEVEL_ERROR, "Another writer holds <%s>...%d", a_szPath, static_cast<int>(eossts));
            a_posfile->Close();
            return OS_STS_FAIL;
        }
        // Only a file that still stands under its path is kept: it stays open and locked in the
        // caller's COsFile.
        if (a_posfile->IsNamed()) {
            return OS_STS_SUCCESS;
        }
        // Closing drops the lock on the replaced file before the next try opens the new one.
        a_posfile->Close();
    }
    OS_LOG(OS_LOGLEVEL_ERROR, "<%s> was replaced again and again while waiting for it...", a_szPath);
    return OS_STS_FAIL;
}

// Reads the locked file whole.
EOSSTS ReadWhole(COsFile *a_posfile, const char *a_szPath, FileBytes *a_pfilebytes)
{
    *a_pfilebytes = FileBytes{};
    if (a_posfile->Size64(&a_pfilebytes->u64Size) != OS_STS_SUCCESS) {
        OS_LOG(OS_LOGLEVEL_ERROR, "osfileBinary.Read failed...<%s>", a_szPath);
        return OS_STS_FAIL;
    }
    // The spare byte keeps the request above zero even for an empty file.
    a_pfilebytes->pu8Data =
        static_cast<uint8_t *>(OsMemAlloc(a_pfilebytes->u64Size + 1, __FILE__, __LINE__, OS_LOGFLAG_NORMAL));
    if (a_pfilebytes->pu8Data == nullptr) {
        OS_LOG(OS_LOGLEVEL_ERROR, "OsMemAlloc failed...<%s>", a_szPath);
        return OS_STS_FAIL;
    }
    // On a failed read the memory is freed here, so the caller has nothing to free.
    if (ReadAt(a_posfile, 0, a_pfilebytes->pu8Data, a_pfilebytes->u64Size) != OS_STS_SUCCESS) {
        OS_LOG(OS_LOGLEVEL_ERROR, "osfileBinary.Read failed...<%s>", a_szPath);
        FreeBytes(a_pfilebytes);
        return OS_STS_FAIL;
    }
    return OS_STS_SUCCESS;
}

// Locks the file for writing and reads it whole; a_szOpenFormat is the
// caller's line for a file that cannot be opened.
EOSSTS LockAndRead(const char *a_szPath, const char *a_szOpenFormat, COsFile *a_posfile, FileBytes *a_pfilebytes)
{
    *a_pfilebytes = FileBytes{};
    // On success the caller frees the bytes; the lock lasts as long as a_posfile stays open.
    if (LockForWrite(a_szPath, a_szOpenFormat, a_posfile) != OS_STS_SUCCESS) {
        return OS_STS_FAIL;
    }
    return ReadWhole(a_posfile, a_szPath, a_pfilebytes);
}

// Reads the table from a file's last bytes, logging a refusal.
EOSSTS CheckTable(const uint8_t *a_pu8Tail, size_t a_sizetTail, uint64_t a_u64FileSize, const char *a_szPath,
                  OsResourceTable *a_postable)
{
    const char *pszWhy = "";
    EOSSTS eossts = OsResourceTableRead(a_pu8Tail, a_sizetTail, a_u64FileSize, a_postable, &pszWhy);
    if (eossts != OS_STS_SUCCESS) {
        OS_LOG(OS_LOGLEVEL_ERROR, "Resource table of <%s> refused: %s", a_szPath, pszWhy);
    }
    return eossts;
}

// For a file shorter than the table the tail is the whole file, and OsResourceTableRead then
// reports that there is no table.
size_t TailSize(uint64_t a_u64FileSize)
{
    return a_u64FileSize < OS_RESOURCE_TABLESIZE ? static_cast<size_t>(a_u64FileSize) : OS_RESOURCE_TABLESIZE;
}

EOSSTS ReadTable(const FileBytes &a_filebytes, const char *a_szPath, OsResourceTable *a_postable)
{
    size_t sizetTail = TailSize(a_filebytes.u64Size);
    return CheckTable(a_filebytes.pu8Data + a_filebytes.u64Size - sizetTail, sizetTail, a_filebytes.u64Size, a_szPath,
                      a_postable);
}

// Case-insensitive; the first matching entry's index, or -1 when none matches.
int32_t FindEntry(const OsResourceTable &a_ostable, const char *a_szName)
{
    for (uint32_t u32Index = 0; u32Index < a_ostable.u32Entries; ++u32Index) {
        if (strcasecmp(a_ostable.aosresourceentry[u32Index].szName, a_szName) == 0) {
            return static_cast<int32_t>(u32Index);
        }
    }
    return -1;
}

// The file a write or an appended read goes to: the module names stand for
// their files.
bool TargetFile(const char *a_szFileName, char *a_szPath, size_t a_sizetPath)
{
    if (!ModuleFile(a_szFileName, a_szPath, a_sizetPath)) {
        OS_LOG(OS_LOGLEVEL_ERROR, "CreateFile failed...<%s>", Shown(a_szFileName));
        return false;
    }
    return true;
}

// Reads only the file's last bytes and the one block, without taking the writers' lock. Missing
// resource: OS_STS_NOTFOUND with size 0; too small a buffer: OS_STS_NOMEMORY with the needed size,
// so the caller can read again with a buffer of that size.
EOSSTS TableRead(const char *a_szPath, const char *a_szResourceName, uint32_t a_u32Buffer, void *a_pvBuffer,
                 uint32_t *a_pu32Size)
{
    COsFile osfileBinary;
    uint64_t u64Size = 0;
    if (osfileBinary.Open(a_szPath, OS_FILEOPEN_OPENEXISTING, OS_FILEACCESS_READ, OS_FILESHARE_READWRITE) !=
            OS_STS_SUCCESS ||
        osfileBinary.Size64(&u64Size) != OS_STS_SUCCESS) {
        OS_LOG(OS_LOGLEVEL_ERROR, "osfileBinary.Open...<%s>", a_szPath);
        return OS_STS_FAIL;
    }
    uint8_t au8Tail[OS_RESOURCE_TABLESIZE];
    size_t sizetTail = TailSize(u64Size);
    if (ReadAt(&osfileBinary, u64Size - sizetTail, au8Tail, sizetTail) != OS_STS_SUCCESS) {
        OS_LOG(OS_LOGLEVEL_ERROR, "osfileBinary.Read failed...<%s>", a_szPath);
        return OS_STS_FAIL;
    }
    OsResourceTable ostable;
    if (CheckTable(au8Tail, sizetTail, u64Size, a_szPath, &ostable) != OS_STS_SUCCESS) {
        return OS_STS_FAIL;
    }
    int32_t lIndex = FindEntry(ostable, a_szResourceName);
    if (lIndex < 0) {
        OS_LOG(OS_LOGLEVEL_INFO, "Resource <%s> not found in <%s>", a_szResourceName, a_szPath);
        *a_pu32Size = 0;
        return OS_STS_NOTFOUND;
    }
    const OsResourceEntry &osresourceentry = ostable.aosresourceentry[lIndex];
    // Sizes are answered in 32 bits, so a block of 4 GiB or more cannot be read.
    if (osresourceentry.u64Size > UINT32_MAX) {
        OS_LOG(OS_LOGLEVEL_ERROR, "Resource <%s> in <%s> is 4 GiB or more", a_szResourceName, a_szPath);
        return OS_STS_FAIL;
    }
    // Example: a 70000-byte block and a 65535-byte buffer answer 70000 and OS_STS_NOMEMORY, and
    // nothing is copied.
    if (osresourceentry.u64Size > a_u32Buffer) {
        *a_pu32Size = static_cast<uint32_t>(osresourceentry.u64Size);
        OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "Resource <%s> not found in <%s>", a_szResourceName, a_szPath);
        return OS_STS_NOMEMORY;
    }
    // The block is read at its own offset, which CheckTable has verified.
    if (ReadAt(&osfileBinary, osresourceentry.u64Offset, static_cast<uint8_t *>(a_pvBuffer),
               osresourceentry.u64Size) != OS_STS_SUCCESS) {
        OS_LOG(OS_LOGLEVEL_ERROR, "osfileBinary.Read failed...<%s>", a_szPath);
        return OS_STS_FAIL;
    }
    *a_pu32Size = static_cast<uint32_t>(osresourceentry.u64Size);
    return OS_STS_SUCCESS;
}

// The edited table and where each block's bytes come from.
struct TableEdit {
    OsResourceTable ostable;
    const uint8_t *apu8Source[OS_RESOURCE_MAXENTRIES];
};

// A null buffer or zero size removes the name; a known name gets its new bytes in its old place; a
// new name is added last. The offsets are left as they were, since OsResourceTableWrite lays them
// out anew.
EOSSTS EditTable(const FileBytes &a_filebytes, const char *a_szResourceName, const void *a_pvBuffer,
                 uint32_t a_u32Buffer, TableEdit *a_ptableedit, bool *a_pblChanged)
{
    OsResourceTable &ostable = a_ptableedit->ostable;
    // The old offsets passed CheckBlocks, so each source lies inside the file copy.
    for (uint32_t u32Index = 0; u32Index < ostable.u32Entries; ++u32Index) {
        a_ptableedit->apu8Source[u32Index] = a_filebytes.pu8Data + ostable.aosresourceentry[u32Index].u64Offset;
    }
    int32_t lIndex = FindEntry(ostable, a_szResourceName);
    *a_pblChanged = true;
    // Removing a name the table does not hold changes nothing, and the file is not rewritten.
    if (a_pvBuffer == nullptr || a_u32Buffer == 0) {
        if (lIndex < 0) {
            *a_pblChanged = false;
            return OS_STS_SUCCESS;
        }
        // Shifting down keeps the remaining blocks in order; both arrays shift together so each
        // entry keeps its bytes.
        for (uint32_t u32Index = static_cast<uint32_t>(lIndex); u32Index + 1 < ostable.u32Entries; ++u32Index) {
            ostable.aosresourceentry[u32Index] = ostable.aosresourceentry[u32Index + 1];
            a_ptableedit->apu8Source[u32Index] = a_ptableedit->apu8Source[u32Index + 1];
        }
        ostable.u32Entries -= 1;
        return OS_STS_SUCCESS;
    }
    if (lIndex < 0) {
        // A full table refuses a new name but still accepts a replacement or a removal.
        if (ostable.u32Entries == OS_RESOURCE_MAXENTRIES) {
            OS_LOG(OS_LOGLEVEL_ERROR, "no free slots...");
            return OS_STS_FAIL;
        }
        lIndex = static_cast<int32_t>(ostable.u32Entries++);
        OsResourceEntry &osresourceentry = ostable.aosresourceentry[lIndex];
        memset(&osresourceentry, 0, sizeof(osresourceentry));
        // TableWrite has checked that the name has 1 to 31 characters, so the zeroed entry keeps a
        // terminator.
        memcpy(osresourceentry.szName, a_szResourceName, strlen(a_szResourceName));
    }
    ostable.aosresourceentry[lIndex].u64Size = a_u32Buffer;
    a_ptableedit->apu8Source[lIndex] = static_cast<const uint8_t *>(a_pvBuffer);
    return OS_STS_SUCCESS;
}

// Writes the content, the blocks in table order and, while entries remain,
// the table.
EOSSTS WriteTable(const char *a_szPath, const FileBytes &a_filebytes, const TableEdit &a_tableedit)
{
    const OsResourceTable &ostable = a_tableedit.ostable;
    // Room for the content, one piece per block and the table.
    OsPlatResPiece aosplatrespiece[OS_RESOURCE_MAXENTRIES + 2];
    size_t sizetPieces = 0;
    // The content bytes from 0 up to u64Content, unchanged; for a file without a table that is the
    // whole file.
    aosplatrespiece[sizetPieces++] = {a_filebytes.pu8Data, ostable.u64Content};
    for (uint32_t u32Index = 0; u32Index < ostable.u32Entries; ++u32Index) {
        aosplatrespiece[sizetPieces++] = {a_tableedit.apu8Source[u32Index], ostable.aosresourceentry[u32Index].u64Size};
    }
    uint8_t au8Table[OS_RESOURCE_TABLESIZE];
    // When the last entry was removed, no table is written and the file ends at its content.
    // Example: 5000 bytes of content and one 100-byte block removed give a 5000-byte file.
    if (ostable.u32Entries > 0) {
        OsResourceTableWrite(&ostable, ostable.u64Content, au8Table);
        aosplatrespiece[sizetPieces++] = {au8Table, sizeof(au8Table)};
    }
    // The pieces are passed in file order: content, blocks in table order, then the table.
    if (OsPlatResReplaceFile(a_szPath, aosplatrespiece, sizetPieces) != OS_STS_SUCCESS) {
        OS_LOG(OS_LOGLEVEL_ERROR, "Write failed...<%s>", a_szPath);
        return OS_STS_FAIL;
    }
    return OS_STS_SUCCESS;
}

// Example: writing a 100-byte "X" to a 5000-byte file without a table keeps the 5000 bytes as
// content, places the block at 5000 and the table behind it, so the file becomes 5100 +
// OS_RESOURCE_TABLESIZE bytes.
EOSSTS TableWrite(const char *a_szPath, const char *a_szResourceName, uint32_t a_u32Buffer, const void *a_pvBuffer)
{
    size_t sizetName = strlen(a_szResourceName);
    // The name is checked before the file is opened, so a bad name never touches it.
    if (sizetName == 0 || sizetName >= OS_RESOURCE_SLOTNAMESIZE) {
        OS_LOG(OS_LOGLEVEL_ERROR, "Resource name must have 1 to 31 characters...<%s>", a_szResourceName);
        return OS_STS_FAIL;
    }
    // The lock is held from the read to the rename of the new file.
    COsFile osfileBinary;
    FileBytes filebytes;
    EOSSTS eossts = LockAndRead(a_szPath, "osfileBinary.Open...<%s>", &osfileBinary, &filebytes);
    if (eossts != OS_STS_SUCCESS) {
        return eossts;
    }
    TableEdit tableedit;
    bool blChanged = false;
    eossts = ReadTable(filebytes, a_szPath, &tableedit.ostable);
    if (eossts == OS_STS_SUCCESS) {
        eossts = EditTable(filebytes, a_szResourceName, a_pvBuffer, a_u32Buffer, &tableedit, &blChanged);
    }
    if (eossts == OS_STS_SUCCESS && blChanged) {
        eossts = WriteTable(a_szPath, filebytes, tableedit);
    }
    // The copy is freed only after the write, because the block sources point into it.
    FreeBytes(&filebytes);
    return eossts;
}

void LogUpdateRefusal(EOSSTS a_eossts, const char *a_szPath, const char *a_szResourceName, const char *a_szWhy)
{
    // A OS_STS_BADARG refusal names the file in the debug line, any other names the resource; the
    // error line with the reason is always written.
    if (a_eossts == OS_STS_BADARG) {
        OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "BeginUpdateResource failed...<%s>", a_szPath);
    } else {
        OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "UpdateResource failed...<%s>", a_szResourceName);
    }
    OS_LOG(OS_LOGLEVEL_ERROR, "Resources of <%s> not rewritten: %s", a_szPath, a_szWhy);
}

// Rewrites the file's resource section; an appended table is taken off
// first and put back behind the new bytes with its offsets renumbered.
EOSSTS ModuleWrite(const char *a_szPath, const char *a_szResourceName, uint32_t a_u32Buffer, const void *a_pvBuffer)
{
    COsFile osfileBinary;
    FileBytes filebytes;
    if (LockAndRead(a_szPath, "CreateFile failed...<%s>", &osfileBinary, &filebytes) != OS_STS_SUCCESS) {
        return OS_STS_FAIL;
    }
    OsResourceTable ostable;
    EOSSTS eossts = ReadTable(filebytes, a_szPath, &ostable);
    uint8_t *pu8Image = nullptr;
    size_t sizetImage = 0;
    const char *pszWhy = "";
    if (eossts == OS_STS_SUCCESS) {
        // Only the bytes before the appended table go to OsPlatResUpdate, so the table is never
        // taken into the new image.
        eossts = OsPlatResUpdate(filebytes.pu8Data, ostable.u64Content, a_szResourceName, OS_PLATRES_RAWDATA,
                                 a_pvBuffer, a_u32Buffer, &pu8Image, &sizetImage, &pszWhy);
        if (eossts == OS_STS_NOTFOUND) {
            eossts = OS_STS_SUCCESS; // nothing to remove: the file stays as it is
        } else if (eossts != OS_STS_SUCCESS) {
            LogUpdateRefusal(eossts, a_szPath, a_szResourceName, pszWhy);
            eossts = OS_STS_FAIL;
        }
    }
    // The file is rewritten whenever the update produced a new image.
    if (pu8Image != nullptr) {
        uint8_t au8Table[OS_RESOURCE_TABLESIZE];
        OsPlatResPiece aosplatrespiece[3] = {{pu8Image, sizetImage}, {}, {}};
        size_t sizetPieces = 1;
        if (ostable.u32Entries > 0) {
            // The old blocks are kept as one run, from the end of the content to the start of the
            // table. Example: content 8000, 300 bytes of blocks and a new image of 8192 bytes put
            // the blocks at 8192 to 8491 and the table right behind them.
            uint64_t u64Blocks = filebytes.u64Size - OS_RESOURCE_TABLESIZE - ostable.u64Content;
            aosplatrespiece[sizetPieces++] = {filebytes.pu8Data + ostable.u64Content, u64Blocks};
            // Passing the image size as the content renumbers every offset from the image's end.
            OsResourceTableWrite(&ostable, sizetImage, au8Table);
            aosplatrespiece[sizetPieces++] = {au8Table, sizeof(au8Table)};
        }
        if (OsPlatResReplaceFile(a_szPath, aosplatrespiece, sizetPieces) != OS_STS_SUCCESS) {
            OS_LOG(OS_LOGLEVEL_ERROR, "::EndUpdateResource failed...%s", a_szPath);
            eossts = OS_STS_FAIL;
        }
        // The image is released with free, unlike the file copy, which came from OsMemAlloc.
        free(pu8Image);
    }
    FreeBytes(&filebytes);
    return eossts;
}

EOSSTS WriteOut(const char *a_szFileName, const void *a_pvData, size_t a_sizetData)
{
    // A size of 0 would mean "the text's length" to the whole-file write.
    EOSSTS eossts = OsFileWriteFile(a_szFileName, a_sizetData != 0 ? a_pvData : "", 0, 0, -1, a_sizetData);
    if (eossts != OS_STS_SUCCESS) {
        OS_LOG(OS_LOGLEVEL_ERROR, "Write failed...<%s>", a_szFileName);
    }
    return eossts;
}

// Widening before adding keeps 0xFFFFFFFF + 1 at 4294967296 instead of wrapping to 0; the spare
// byte lies behind the requested size.
void *AllocBuffer(uint32_t a_u32Size)
{
    void *pvBuffer = OsMemAlloc(uint64_t{a_u32Size} + 1, __FILE__, __LINE__, OS_LOGFLAG_NORMAL);
    if (pvBuffer == nullptr) {
        OS_LOG(OS_LOGLEVEL_ERROR, "Alloc failed...");
    }
    return pvBuffer;
}

} // namespace

// The value-initialized impl starts with every field zero: a null module means nothing is open, a
// null list means FindFirst has not run yet. A failed allocation leaves the pointer null, and
// every member then fails.
COsResource::COsResource() : m_posresourceimpl(new (std::nothrow) COsResourceImpl())
{
    if (m_posresourceimpl != nullptr) {
        OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "mem>>> addr:%p  size:%7d  new %s", static_cast<void *>(m_posresourceimpl),
                     static_cast<int>(sizeof(COsResourceImpl)), "COsResourceImpl");
    }
    OsPlatSetLastError(0);
}

// Releases any open resource and the name list before deleting the impl.
COsResource::~COsResource()
{
    if (m_posresourceimpl == nullptr) {
        return;
    }
    Close();
    if (m_posresourceimpl->m_pszNameList != nullptr) {
        OsMemFree(m_posresourceimpl->m_pszNameList, __FILE__, __LINE__, OS_LOGFLAG_NORMAL);
    }
    OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "mem>>> addr:%p delete-object", static_cast<void *>(m_posresourceimpl));
    delete m_posresourceimpl;
    m_posresourceimpl = nullptr;
}

// One resource at a time: a second Open before Close fails. Only raw data is handled. A missing
// resource answers OS_STS_NOTFOUND, apart from other failures, so ReadModule and
// OsResourceGetString can tell it apart. The module stays mapped until Close, because m_pu8Data
// points into it.
EOSSTS COsResource::Open(const char *a_szModuleName, const char *a_szResourceName, int32_t a_lType)
{
    COsResourceImpl *posresourceimpl = ImplOf(m_posresourceimpl);
    if (posresourceimpl == nullptr) {
        return OS_STS_FAIL;
    }
    if (posresourceimpl->m_posplatresmodule != nullptr) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "this osresource is already in use...");
        return OS_STS_FAIL;
    }
    if (a_szResourceName == nullptr) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "a_szResourceName is NULL...");
        return OS_STS_BADARG;
    }
    if (a_lType != OS_RESOURCE_TYPE_RCDATA) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "Unrecognized resource type: %d", a_lType);
        return OS_STS_FAIL;
    }
    OsPlatResModule *posplatresmodule = nullptr;
    if (LoadModule(a_szModuleName, "LoadLibrary failed: %s", &posplatresmodule) != OS_STS_SUCCESS) {
        return OS_STS_FAIL;
    }
    OsPlatResRecord osplatresrecord;
    if (!OsPlatResFind(OsPlatResModuleSection(posplatresmodule), a_szResourceName, OS_PLATRES_RAWDATA,
                       &osplatresrecord)) {
        OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "FindResource failed...<%s>", a_szResourceName);
        OsPlatResModuleClose(posplatresmodule);
        OsPlatSetLastError(0);
        return OS_STS_NOTFOUND;
    }
    // GetSize answers 32 bits, so a resource of 4 GiB or more is refused.
    if (osplatresrecord.u64Size > UINT32_MAX) {
        OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "LoadResource failed...<%s>", a_szResourceName);
        OsPlatResModuleClose(posplatresmodule);
        return OS_STS_FAIL;
    }
    posresourceimpl->m_pu8Data = osplatresrecord.pu8Data;
    posresourceimpl->m_u32Size = static_cast<uint32_t>(osplatresrecord.u64Size);
    posresourceimpl->m_posplatresmodule = posplatresmodule;
    return OS_STS_SUCCESS;
}

// Null after Close or before Open.
const void *COsResource::GetData()
{
    COsResourceImpl *posresourceimpl = ImplOf(m_posresourceimpl);
    return posresourceimpl != nullptr ? posresourceimpl->m_pu8Data : nullptr;
}

uint32_t COsResource::GetSize()
{
    COsResourceImpl *posresourceimpl = ImplOf(m_posresourceimpl);
    return posresourceimpl != nullptr ? posresourceimpl->m_u32Size : 0;
}

// Clears every field of the open resource, so a later Open can run again; called from the
// destructor and after each read.
EOSSTS COsResource::Close()
{
    COsResourceImpl *posresourceimpl = ImplOf(m_posresourceimpl);
    if (posresourceimpl == nullptr) {
        return OS_STS_FAIL;
    }
    OsPlatResModuleClose(posresourceimpl->m_posplatresmodule);
    posresourceimpl->m_posplatresmodule = nullptr;
    posresourceimpl->m_pu8Data = nullptr;
    posresourceimpl->m_u32Size = 0;
    return OS_STS_SUCCESS;
}

namespace {

// Hands out the name at the cursor and moves past it.
EOSSTS NextName(COsResourceImpl *a_posresourceimpl, char *a_szName, size_t a_sizetName)
{
    if (a_posresourceimpl->m_pszCursor == nullptr || a_posresourceimpl->m_pszCursor[0] == '\0') {
        return OS_STS_NOMORE;
    }
    SStrCpy(a_szName, a_sizetName, a_posresourceimpl->m_pszCursor);
    a_posresourceimpl->m_pszCursor += strlen(a_posresourceimpl->m_pszCursor) + 1;
    return OS_STS_SUCCESS;
}

// Fills the list with the raw-data names that fit, keeping one zero byte
// behind the last as the list's end. Names of 64 bytes or more are skipped.
void ListNames(const OsPlatResSection *a_posplatressection, char *a_szList)
{
    size_t sizetUsed = 0;
    OsPlatResCursor osplatrescursor{};
    OsPlatResRecord osplatresrecord;
    while (OsPlatResNext(a_posplatressection, &osplatrescursor, &osplatresrecord)) {
        size_t sizetName = strlen(osplatresrecord.pszName);
        if (osplatresrecord.u32Kind != OS_PLATRES_RAWDATA || sizetName >= kListedNameSize) {
            continue;
        }
        // The name must leave at least one zero byte at the end of the list. Example: with 4090
        // bytes used, a 5-character name needs 6 and would reach 4096, so the listing stops;
        // later, shorter names are not tried.
        if (sizetUsed + sizetName + 1 >= kNameListSize) {
            break;
        }
        memcpy(a_szList + sizetUsed, osplatresrecord.pszName, sizetName + 1);
        sizetUsed += sizetName + 1;
    }
}

} // namespace

// Each call zeroes the list, so no earlier listing is left and the list is always terminated. The
// module is mapped only while the names are copied. When it cannot be loaded the answer is
// OS_STS_FAIL and the list stays empty, so FindNext answers OS_STS_NOMORE. No names at all also
// answer OS_STS_NOMORE.
EOSSTS COsResource::FindFirst(const char *a_szModuleName, char *a_szName, size_t a_sizetName)
{
    COsResourceImpl *posresourceimpl = ImplOf(m_posresourceimpl);
    if (posresourceimpl == nullptr) {
        return OS_STS_FAIL;
    }
    if (posresourceimpl->m_pszNameList == nullptr) {
        posresourceimpl->m_pszNameList =
            static_cast<char *>(OsMemAlloc(kNameListSize, __FILE__, __LINE__, OS_LOGFLAG_NORMAL));
        if (posresourceimpl->m_pszNameList == nullptr) {
            OS_LOG(OS_LOGLEVEL_ASSERT, "OsMemAlloc failed...");
            return OS_STS_FAIL;
        }
    }
    memset(posresourceimpl->m_pszNameList, 0, kNameListSize);
    posresourceimpl->m_pszCursor = posresourceimpl->m_pszNameList;
    OsPlatResModule *posplatresmodule = nullptr;
    if (LoadModule(a_szModuleName, "LoadLibraryEx failed...<%s>", &posplatresmodule) != OS_STS_SUCCESS) {
        return OS_STS_FAIL;
    }
    ListNames(OsPlatResModuleSection(posplatresmodule), posresourceimpl->m_pszNameList);
    OsPlatResModuleClose(posplatresmodule);
    return NextName(posresourceimpl, a_szName, a_sizetName);
}

// Needs one FindFirst first; it walks the copies in the list, not the module.
EOSSTS COsResource::FindNext(char *a_szName, size_t a_sizetName)
{
    COsResourceImpl *posresourceimpl = ImplOf(m_posresourceimpl);
    if (posresourceimpl == nullptr) {
        return OS_STS_FAIL;
    }
    if (posresourceimpl->m_pszNameList == nullptr) {
        OS_LOG(OS_LOGLEVEL_ERROR, "must call FindFirst first...");
        return OS_STS_FAIL;
    }
    return NextName(posresourceimpl, a_szName, a_sizetName);
}

// A non-null a_pu32Size makes a read, a null one a write. Reads from the module's section go to
// ReadModule; all others need raw data and a file path. Module writes go to ModuleWrite, appended
// reads to TableRead, appended writes to TableWrite. A write with a null buffer or size 0 removes
// the resource.
EOSSTS COsResource::ReadWrite(const char *a_szFileName, const char *a_szResourceName, int32_t a_lType,
                              uint32_t a_u32Buffer, void *a_pvBuffer, uint8_t a_blAppended, uint32_t *a_pu32Size)
{
    if (ImplOf(m_posresourceimpl) == nullptr) {
        return OS_STS_FAIL;
    }
    if (a_szResourceName == nullptr) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "a_szResourceName is NULL...");
        return OS_STS_BADARG;
    }
    // A read with a null buffer is accepted only with size 0: it then asks for the size alone,
    // answered as OS_STS_NOMEMORY with the size when the resource is not empty.
    if (a_pu32Size != nullptr && a_pvBuffer == nullptr && a_u32Buffer != 0) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "a_pvBuffer is NULL...");
        return OS_STS_BADARG;
    }
    if (a_pu32Size != nullptr && a_blAppended == 0) {
        return ReadModule(a_szFileName, a_szResourceName, a_lType, a_u32Buffer, a_pvBuffer, a_pu32Size);
    }
    if (a_lType != OS_RESOURCE_TYPE_RCDATA) {
        OS_LOG(OS_LOGLEVEL_ERROR, "Unrecognized resource type: %d", a_lType);
        return OS_STS_FAIL;
    }
    char szPath[OS_FILE_PATHSIZE];
    if (!TargetFile(a_szFileName, szPath, sizeof(szPath))) {
        return OS_STS_FAIL;
    }
    if (a_blAppended == 0) {
        return ModuleWrite(szPath, a_szResourceName, a_u32Buffer, a_pvBuffer);
    }
    if (a_pu32Size != nullptr) {
        return TableRead(szPath, a_szResourceName, a_u32Buffer, a_pvBuffer, a_pu32Size);
    }
    return TableWrite(szPath, a_szResourceName, a_u32Buffer, a_pvBuffer);
}

// The size is set before the buffer is checked, so OS_STS_NOMEMORY carries the size needed; a
// missing resource sets 0, and other failures leave *a_pu32Size untouched. Each path after a
// successful Open closes the resource.
EOSSTS COsResource::ReadModule(const char *a_szModuleName, const char *a_szResourceName, int32_t a_lType,
                               uint32_t a_u32Buffer, void *a_pvBuffer, uint32_t *a_pu32Size)
{
    EOSSTS eossts = Open(a_szModuleName, a_szResourceName, a_lType);
    if (eossts != OS_STS_SUCCESS) {
        OS_LOG(OS_LOGLEVEL_INFO, "Resource <%s> not found in <%s>", a_szResourceName, Shown(a_szModuleName));
        if (eossts == OS_STS_NOTFOUND) {
            *a_pu32Size = 0;
        }
        return eossts;
    }
    *a_pu32Size = GetSize();
    if (GetSize() > a_u32Buffer) {
        OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "Resource <%s> not found in <%s>", a_szResourceName, Shown(a_szModuleName));
        Close();
        return OS_STS_NOMEMORY;
    }
    if (GetSize() != 0) {
        memcpy(a_pvBuffer, GetData(), GetSize());
    }
    Close();
    return OS_STS_SUCCESS;
}

// Names beginning with "VERSION" in any case, such as "VERSION" or "VersionInfo", go to
// SaveVersion, which uses a_blAppended; other resources are read from the module's section and
// written whole to the file.
EOSSTS COsResource::SaveToFile(const char *a_szModuleName, const char *a_szResourceName, const char *a_szFileName,
                               uint8_t a_blAppended)
{
    if (ImplOf(m_posresourceimpl) == nullptr) {
        return OS_STS_FAIL;
    }
    if (a_szResourceName == nullptr || a_szFileName == nullptr) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "a_szResourceName or a_szFileName is NULL...");
        return OS_STS_BADARG;
    }
    if (strncasecmp(a_szResourceName, kVersionName, kVersionPrefix) == 0) {
        return SaveVersion(a_szModuleName, a_szResourceName, a_szFileName, a_blAppended);
    }
    EOSSTS eossts = Open(a_szModuleName, a_szResourceName, OS_RESOURCE_TYPE_RCDATA);
    if (eossts != OS_STS_SUCCESS) {
        return eossts;
    }
    eossts = WriteOut(a_szFileName, GetData(), GetSize());
    Close();
    return eossts;
}

// Tries 65535 bytes first, then exactly the size reported: a 70000-byte resource answers
// OS_STS_NOMEMORY with 70000, and the second read uses a 70000-byte buffer. Only the exact name
// "VERSION" falls back to the version record; for an appended read that fallback answers
// OS_STS_NOTFOUND and nothing is written.
EOSSTS COsResource::SaveVersion(const char *a_szModuleName, const char *a_szResourceName, const char *a_szFileName,
                                uint8_t a_blAppended)
{
    uint32_t u32Buffer = kVersionBuffer;
    void *pvBuffer = AllocBuffer(u32Buffer);
    if (pvBuffer == nullptr) {
        return OS_STS_FAIL;
    }
    uint32_t u32Size = 0;
    EOSSTS eossts = ReadWrite(a_szModuleName, a_szResourceName, OS_RESOURCE_TYPE_RCDATA, u32Buffer, pvBuffer,
                              a_blAppended, &u32Size);
    if (eossts == OS_STS_NOMEMORY) {
        OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "Buffer not big enough <%d> <%d>", static_cast<int>(u32Buffer),
                     static_cast<int>(u32Size));
        OsMemFree(pvBuffer, __FILE__, __LINE__, OS_LOGFLAG_NORMAL);
        u32Buffer = u32Size;
        pvBuffer = AllocBuffer(u32Buffer);
        if (pvBuffer == nullptr) {
            return OS_STS_FAIL;
        }
        eossts = ReadWrite(a_szModuleName, a_szResourceName, OS_RESOURCE_TYPE_RCDATA, u32Buffer, pvBuffer,
                           a_blAppended, &u32Size);
    }
    if (eossts == OS_STS_NOTFOUND && strcasecmp(a_szResourceName, kVersionName) == 0) {
        eossts = OsResourceGetFileVersion(a_szModuleName, static_cast<char *>(pvBuffer), kFileVersionSize,
                                          a_blAppended);
        if (eossts == OS_STS_SUCCESS) {
            // Formats the version in place in the buffer's first 32 bytes; the text's length
            // becomes the size written.
            StrVersionFormat(static_cast<char *>(pvBuffer), kFileVersionSize, static_cast<char *>(pvBuffer), false);
            u32Size = static_cast<uint32_t>(strlen(static_cast<char *>(pvBuffer)));
        }
    }
    if (eossts == OS_STS_SUCCESS) {
        eossts = WriteOut(a_szFileName, pvBuffer, u32Size);
    }
    OsMemFree(pvBuffer, __FILE__, __LINE__, OS_LOGFLAG_NORMAL);
    return eossts;
}

// Zeroes the buffer first and copies at most size - 1 bytes, so the text is always terminated: a
// 20-byte resource in a 10-byte buffer gives 9 bytes. A null or empty module name answers
// OS_STS_FILENOTFOUND. The text is always read from the module's section; a_blAppended only
// decides the fall-back.
EOSSTS OsResourceGetString(const char *a_szModuleName, char *a_szBuffer, size_t a_sizetBuffer,
                           const char *a_szResourceName, uint8_t a_blAppended)
{
    if (a_szBuffer == nullptr || a_sizetBuffer == 0) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "a_szBuffer is NULL...");
        return OS_STS_BADARG;
    }
    memset(a_szBuffer, 0, a_sizetBuffer);
    if (a_szModuleName == nullptr || a_szModuleName[0] == '\0') {
        return OS_STS_FILENOTFOUND;
    }
    // Any name but OS_RESOURCE_LOCAL must exist as a path.
    if (strcmp(a_szModuleName, OS_RESOURCE_LOCAL) != 0 && !OsPlatPathExists(a_szModuleName)) {
        return OS_STS_FILENOTFOUND;
    }
    COsResource *posresource = new (std::nothrow) COsResource();
    if (posresource == nullptr) {
        OS_LOG(OS_LOGLEVEL_ERROR, "alloc for COsResource failed...");
        return OS_STS_FAIL;
    }
    OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "mem>>> addr:%p  size:%7d  new %s", static_cast<void *>(posresource),
                 static_cast<int>(sizeof(COsResource)), "COsResource");
    EOSSTS eossts = posresource->Open(a_szModuleName, a_szResourceName, OS_RESOURCE_TYPE_RCDATA);
    if (eossts == OS_STS_SUCCESS) {
        size_t sizetCopy = posresource->GetSize() < a_sizetBuffer - 1 ? posresource->GetSize() : a_sizetBuffer - 1;
        memcpy(a_szBuffer, posresource->GetData(), sizetCopy);
        posresource->Close();
    }
    OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "mem>>> addr:%p delete-object", static_cast<void *>(posresource));
    delete posresource;
    // Only a missing resource falls back; a module that cannot be read
    // answers its failure.
    if (eossts == OS_STS_NOTFOUND && a_blAppended == 0) {
        return OsResourceGetFileVersion(a_szModuleName, a_szBuffer, a_sizetBuffer, 0);
    }
    if (eossts == OS_STS_NOTFOUND) {
        OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "Resource %s not found", a_szResourceName);
    }
    if (eossts != OS_STS_SUCCESS) {
        return eossts;
    }
    // Formats the text in place; the fall-back result above is returned as
    // OsResourceGetFileVersion formats it.
    StrVersionFormat(a_szBuffer, a_sizetBuffer, a_szBuffer, true);
    return OS_STS_SUCCESS;
}

namespace {

// The version record of a module file, as four numbers.
EOSSTS ReadFileVersion(const char *a_szPath, uint16_t a_au16Version[4])
{
    OsPlatResModule *posplatresmodule = nullptr;
    const char *pszWhy = "";
    EOSSTS eossts = OsPlatResModuleOpen(a_szPath, &posplatresmodule, &pszWhy);
    OsPlatResRecord osplatresrecord;
    if (eossts != OS_STS_SUCCESS || !OsPlatResFind(OsPlatResModuleSection(posplatresmodule), OS_PLATRES_VERSIONNAME,
                                                   OS_PLATRES_VERSION, &osplatresrecord)) {
        OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "GetFileVersionInfoSize failed...<%s>", a_szPath);
        if (eossts != OS_STS_SUCCESS && eossts != OS_STS_FILENOTFOUND && eossts != OS_STS_ACCESSDENIED) {
            OS_LOG(OS_LOGLEVEL_ERROR, "Resources of <%s> unreadable: %s", a_szPath, pszWhy);
        }
        OsPlatResModuleClose(posplatresmodule);
        OsPlatSetLastError(0);
        return OS_STS_FAIL;
    }
    if (osplatresrecord.u64Size != OS_PLATRES_VERSIONSIZE) {
        OS_LOG(OS_LOGLEVEL_ERROR, "VerQueryValue failed...");
        OsPlatResModuleClose(posplatresmodule);
        return OS_STS_FAIL;
    }
    for (size_t sizetIndex = 0; sizetIndex < 4; ++sizetIndex) {
        const uint8_t *pu8 = osplatresrecord.pu8Data + 2 * sizetIndex;
        a_au16Version[sizetIndex] = static_cast<uint16_t>(pu8[0] | (pu8[1] << 8));
    }
    OsPlatResModuleClose(posplatresmodule);
    return OS_STS_SUCCESS;
}

} // namespace

// Zeroes the buffer, then answers OS_STS_NOTFOUND for an appended item without reading anything.
// OS_RESOURCE_LOCAL resolves through the DriverPath setting, and other names through ModuleFile,
// where null is the program; the four numbers then go to VersionToStr.
EOSSTS OsResourceGetFileVersion(const char *a_szModuleName, char *a_szBuffer, size_t a_sizetBuffer,
                                uint8_t a_blAppended)
{
    if (a_szBuffer == nullptr || a_sizetBuffer == 0) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "a_szBuffer is NULL...");
        return OS_STS_BADARG;
    }
    memset(a_szBuffer, 0, a_sizetBuffer);
    if (a_blAppended != 0) {
        OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "Not a Linux/Mac item we can get the version from...<%s>",
                     Shown(a_szModuleName));
        return OS_STS_NOTFOUND;
    }
    char szPath[OS_FILE_PATHSIZE];
    bool blPath = a_szModuleName != nullptr && strcmp(a_szModuleName, OS_RESOURCE_LOCAL) == 0
                      ? CfgDriverPath(szPath, sizeof(szPath)) == OS_STS_SUCCESS
                      : ModuleFile(a_szModuleName, szPath, sizeof(szPath));
    uint16_t au16Version[4];
    if (!blPath) {
        OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "GetFileVersionInfoSize failed...<%s>", Shown(a_szModuleName));
        return OS_STS_FAIL;
    }
    EOSSTS eossts = ReadFileVersion(szPath, au16Version);
    if (eossts != OS_STS_SUCCESS) {
        return eossts;
    }
    return VersionToStr(a_szBuffer, a_sizetBuffer, true, au16Version[0], au16Version[1], au16Version[2],
                        au16Version[3]);
}
