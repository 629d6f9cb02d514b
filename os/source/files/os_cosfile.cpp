/*
 * Wraps one platform file handle in a COsFile whose bookkeeping sits in a calloc'd COsFileState
 * reached through COsFileImpl. Each method first reaches that state through StateOf, and most go
 * through OpenState, which checks the implementation, then one named argument, then that a file is
 * open, and reports a refusal as a status. Lock and Unlock track the regions this object holds in
 * a fixed table of 64 slots, and Close clears that table. Printf output goes through a buffer
 * allocated on first use. Shared-library and change-monitor calls are handed to their own records
 * inside the same state, and the destructor stops the monitor, closes the file and frees the
 * library before freeing the state.
 */
#include "os_cosfile.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "changenotify.h"
#include "fileio.h"
#include "filelock.h"
#include "fileops.h"
#include "lasterror.h"
#include "os_cosfilelib.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_costime.h"

namespace {

// Bytes kept for the file name, terminator included; Open refuses a name of 512 characters or
// more.
constexpr size_t kNameSize = 512;
// The most regions one object can hold locked at once; a 65th Lock fails with "lock slots are all
// full".
constexpr size_t kLockSlots = 64;
// Default size of the Printf buffer; SetPrintfBufferSize replaces it.
constexpr int32_t kPrintfBufferSize = 65536;
// Pause between lock attempts, and also the step by which Lock's time budget shrinks on each
// attempt.
constexpr int32_t kLockRetryMs = 100;

// One region this object holds locked, kept in the 32-bit offset and size that Lock accepts.
struct OsFileLockSlot {
    uint32_t u32Offset;
    uint32_t u32Size; // 0: free
};

// The object's bookkeeping, zero-filled by calloc.
struct COsFileState {
    // Name given to the last Open, kept even when that Open failed; Close deletes by this name
    // when m_blDeleteOnClose is set.
    char m_szName[kNameSize];
    // Regions held through this handle; a slot is free while its size is 0, and the zero fill from
    // calloc starts every slot free.
    OsFileLockSlot m_aoslockslot[kLockSlots];
    // Bytes VPrintf allocates for its buffer; 0 or less means no buffer is made, so every Printf
    // gives -1.
    int32_t m_lPrintfBufferSize;
    // Allocated on the first VPrintf and freed by Close and by SetPrintfBufferSize, so a new size
    // takes effect on the next call.
    char *m_pszPrintfBuffer;
    OsPlatFile m_osplatfile;
    // Set only by an Open with OS_FILEOPEN_TEMPORARY that succeeds, and cleared by every Close.
    uint8_t m_blDeleteOnClose;
    OsFileMonitor m_osfilemonitor;
    OsFileLibrary m_osfilelibrary;
};

// Maps the open mode to the platform create mode; a value outside the listed cases opens an
// existing file only.
EOSPLATCREATE PlatCreate(EOSFILEOPEN a_eosfileopen)
{
    switch (a_eosfileopen) {
    case OS_FILEOPEN_CREATEALWAYS:
        return OS_PLATCREATE_ALWAYS;
    case OS_FILEOPEN_TEMPORARY:
        return OS_PLATCREATE_TEMPORARY;
    case OS_FILEOPEN_OPENALWAYS:
        return OS_PLATCREATE_OPENALWAYS;
    case OS_FILEOPEN_DIRECTORY:
        return OS_PLATCREATE_FOLDER;
    case OS_FILEOPEN_TRUSTED:
        return OS_PLATCREATE_TRUSTED;
    case OS_FILEOPEN_SHARED:
        return OS_PLATCREATE_SHARED;
    default:
        return OS_PLATCREATE_EXISTING;
    }
}

// Access rights as platform read/write bits; OS_FILEACCESS_QUERY and any other value give 0, so no
// read or write right is asked for.
uint32_t PlatAccess(EOSFILEACCESS a_eosfileaccess)
{
    switch (a_eosfileaccess) {
    case OS_FILEACCESS_READ:
        return OS_PLATFILE_READ;
    case OS_FILEACCESS_WRITE:
        return OS_PLATFILE_WRITE;
    case OS_FILEACCESS_READWRITE:
        return OS_PLATFILE_READ | OS_PLATFILE_WRITE;
    default:
        return 0;
    }
}

// Share rights as the same read/write bits; OS_FILESHARE_NONE and unknown values give 0.
uint32_t PlatShare(EOSFILESHARE a_eosfileshare)
{
    switch (a_eosfileshare) {
    case OS_FILESHARE_READ:
        return OS_PLATFILE_READ;
    case OS_FILESHARE_WRITE:
        return OS_PLATFILE_WRITE;
    case OS_FILESHARE_READWRITE:
        return OS_PLATFILE_READ | OS_PLATFILE_WRITE;
    default:
        return 0;
    }
}

// Splits a platform file time into Unix seconds and nanoseconds, then keeps the milliseconds:
// 123,456,789 ns becomes 123.
void RecordFromFileTime(uint64_t a_u64FileTime, OsTimeRecord *a_ptimerecord)
{
    int64_t s64Seconds = 0;
    int64_t s64Nanoseconds = 0;
    OsPlatFileTimeToUnix(a_u64FileTime, &s64Seconds, &s64Nanoseconds);
    OsTimeFromTimet(s64Seconds, a_ptimerecord);
    a_ptimerecord->u16Milliseconds = static_cast<uint16_t>(s64Nanoseconds / 1000000);
}

// The inverse of RecordFromFileTime; the output is written only when OsTimeToTimet accepts the
// record, so a bad record leaves *a_pu64FileTime as it was.
EOSSTS FileTimeFromRecord(const OsTimeRecord *a_ptimerecord, uint64_t *a_pu64FileTime)
{
    int64_t s64Seconds = 0;
    EOSSTS eossts = OsTimeToTimet(a_ptimerecord, &s64Seconds);
    if (eossts == OS_STS_SUCCESS) {
        *a_pu64FileTime = OsPlatFileTimeFromUnix(s64Seconds, int64_t{a_ptimerecord->u16Milliseconds} * 1000000);
    }
    return eossts;
}

// Half-open ranges: a slot at 0 with size 100 and a request at 100 with size 10 give 0 < 110 but
// not 100 < 100, so they do not overlap. Widening to 64 bits keeps offset plus size from wrapping.
bool Overlaps(const OsFileLockSlot &a_oslockslot, uint64_t a_u64Offset, uint64_t a_u64Size)
{
    uint64_t u64SlotOffset = a_oslockslot.u32Offset;
    return u64SlotOffset < a_u64Offset + a_u64Size && a_u64Offset < u64SlotOffset + a_oslockslot.u32Size;
}

} // namespace

// Holds only the pointer to the state, so a failed calloc leaves a live object whose state is
// null.
class COsFileImpl {
public:
    COsFileState *m_posfilestate;
};

namespace {

// Logs at a_lLevel and gives null when either the implementation or its state is missing; callers
// answer OS_STS_FAIL or -1 in that case.
COsFileState *StateOf(COsFileImpl *a_posfileimpl, int32_t a_lLevel)
{
    if (a_posfileimpl == nullptr || a_posfileimpl->m_posfilestate == nullptr) {
        OS_LOG(a_lLevel, "m_posfileimpl is null...");
        return nullptr;
    }
    return a_posfileimpl->m_posfilestate;
}

// Logs and gives false for a closed file, so each caller that refuses a closed file leaves one log
// line.
bool IsOpenState(const COsFileState *a_posfilestate)
{
    if (!OsPlatFileIsOpen(&a_posfilestate->m_osplatfile)) {
        OS_LOG(OS_LOGLEVEL_ERROR, "Need to open a file first...");
        return false;
    }
    return true;
}

// How a method refuses: the log level and status for a null argument, and
// the status for a file that is not open.
struct Refusal {
    // The log level of the null-argument message.
    int32_t lNullLevel;
    EOSSTS eosstsNull;
    // Returned in place of an open file's result when none is open.
    EOSSTS eosstsClosed;
};

// Null argument and closed file both answer OS_STS_BADARG.
constexpr Refusal kRefuseBadArg = {OS_LOGLEVEL_ERROR, OS_STS_BADARG, OS_STS_BADARG};
// A null argument is logged as an assertion and answers OS_STS_FAIL, while a closed file answers
// OS_STS_BADARG; Size relies on BADARG meaning only "closed".
constexpr Refusal kRefuseNullClosed = {OS_LOGLEVEL_ASSERT, OS_STS_FAIL, OS_STS_BADARG};

// The state of an open file, checked in the order every method checks it:
// an implementation (else OS_STS_FAIL), the argument a_szNull names when it
// names one (else that log line), then an open file. Null, with the status
// to answer in *a_peossts, on a refusal.
COsFileState *OpenState(COsFileImpl *a_posfileimpl, const void *a_pvArgument, const char *a_szNull,
                        const Refusal &a_refusal, EOSSTS *a_peossts)
{
    *a_peossts = OS_STS_FAIL;
    COsFileState *posfilestate = StateOf(a_posfileimpl, OS_LOGLEVEL_ERROR);
    if (posfilestate == nullptr) {
        return nullptr;
    }
    // A null a_szNull means the method has no argument to check, as Flush and the seek calls pass.
    if (a_szNull != nullptr && a_pvArgument == nullptr) {
        OS_LOG(a_refusal.lNullLevel, "%s", a_szNull);
        *a_peossts = a_refusal.eosstsNull;
        return nullptr;
    }
    if (!IsOpenState(posfilestate)) {
        *a_peossts = a_refusal.eosstsClosed;
        return nullptr;
    }
    return posfilestate;
}

// Freeing and then nulling lets VPrintf allocate again on its next call.
void FreePrintfBuffer(COsFileState *a_posfilestate)
{
    if (a_posfilestate->m_pszPrintfBuffer != nullptr) {
        OsMemFree(a_posfilestate->m_pszPrintfBuffer, __FILE__, __LINE__, OS_LOGFLAG_VIRTUAL);
        a_posfilestate->m_pszPrintfBuffer = nullptr;
    }
}

// Region arguments shared by Lock and Unlock; false (logged) when refused.
bool RegionArgumentsOk(const COsFileState *a_posfilestate, size_t a_sizetRegion)
{
    if (!IsOpenState(a_posfilestate)) {
        return false;
    }
    if (a_sizetRegion == 0) {
        // fcntl would read a length of 0 as "to the end of the file".
        OS_LOG(OS_LOGLEVEL_ERROR, "a_sizetRegion must be greater than zero...");
        return false;
    }
    // Lock slots hold the size in 32 bits; a larger region could not be recorded or matched by
    // Unlock.
    if (a_sizetRegion > UINT32_MAX) {
        OS_LOG(OS_LOGLEVEL_ERROR, "a_sizetRegion must fit in 32 bits...%zu", a_sizetRegion);
        return false;
    }
    return true;
}

} // namespace

// Uses nothrow new, so a failed allocation leaves m_posfileimpl null, and every method then
// refuses through StateOf instead of throwing.
COsFile::COsFile() : m_posfileimpl(new (std::nothrow) COsFileImpl())
{
    if (m_posfileimpl == nullptr) {
        return;
    }
    OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "mem>>> addr:%p  size:%7d  new %s", static_cast<void *>(m_posfileimpl),
                 static_cast<int>(sizeof(COsFileImpl)), "COsFileImpl");
    COsFileState *posfilestate = static_cast<COsFileState *>(calloc(1, sizeof(COsFileState)));
    if (posfilestate == nullptr) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "Nope nope nope...");
        return;
    }
    // The platform record needs its own init, since all zero bytes from calloc need not mean "no
    // file".
    OsPlatFileInit(&posfilestate->m_osplatfile);
    posfilestate->m_lPrintfBufferSize = kPrintfBufferSize;
    // The monitor keeps a back pointer to its owning object.
    posfilestate->m_osfilemonitor.posfileOwner = this;
    m_posfileimpl->m_posfilestate = posfilestate;
}

// Stops the monitor before closing so nothing is watching when the handle goes, then releases the
// library before the state block that holds its record.
COsFile::~COsFile()
{
    if (m_posfileimpl == nullptr) {
        return;
    }
    OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "mem>>> addr:%p delete-object", static_cast<void *>(m_posfileimpl));
    if (m_posfileimpl->m_posfilestate != nullptr) {
        MonitorStop();
        Close();
        OsFileSharedLibraryFree(&m_posfileimpl->m_posfilestate->m_osfilelibrary);
        free(m_posfileimpl->m_posfilestate);
    }
    delete m_posfileimpl;
    m_posfileimpl = nullptr;
}

// A missing block answers as the free functions answer a null record.
EOSSTS COsFile::SharedLibraryLoad(const char *a_szLibrary, int32_t a_eosfileopen, const char *a_szAlternate,
                                  uint32_t a_u32Flags)
{
    COsFileState *posfilestate = StateOf(m_posfileimpl, OS_LOGLEVEL_ERROR);
    return OsFileSharedLibraryLoad(posfilestate != nullptr ? &posfilestate->m_osfilelibrary : nullptr, a_szLibrary,
                                   a_eosfileopen, a_szAlternate, a_u32Flags);
}

void *COsFile::SharedLibraryGetProc(const char *a_szProcedure, void *a_hModule, int32_t a_lMode)
{
    COsFileState *posfilestate = StateOf(m_posfileimpl, OS_LOGLEVEL_ERROR);
    return OsFileSharedLibraryGetProc(posfilestate != nullptr ? &posfilestate->m_osfilelibrary : nullptr,
                                      a_szProcedure, a_hModule, a_lMode);
}

bool COsFile::SharedLibraryIsLoaded()
{
    COsFileState *posfilestate = StateOf(m_posfileimpl, OS_LOGLEVEL_ERROR);
    return OsFileSharedLibraryIsLoaded(posfilestate != nullptr ? &posfilestate->m_osfilelibrary : nullptr);
}

void COsFile::SharedLibraryFree()
{
    COsFileState *posfilestate = StateOf(m_posfileimpl, OS_LOGLEVEL_ERROR);
    OsFileSharedLibraryFree(posfilestate != nullptr ? &posfilestate->m_osfilelibrary : nullptr);
}

// Validates every argument before touching the current file, so a refused call leaves an open file
// open.
EOSSTS COsFile::Open(const char *a_szFilename, EOSFILEOPEN a_eosfileopen, EOSFILEACCESS a_eosfileaccess,
                     EOSFILESHARE a_eosfileshare)
{
    COsFileState *posfilestate = StateOf(m_posfileimpl, OS_LOGLEVEL_ERROR);
    if (posfilestate == nullptr) {
        return OS_STS_FAIL;
    }
    if (a_szFilename == nullptr) {
        OS_LOG(OS_LOGLEVEL_ERROR, "a_szFilename is null...");
        return OS_STS_BADARG;
    }
    if (a_eosfileopen < OS_FILEOPEN_CREATEALWAYS || a_eosfileopen > OS_FILEOPEN_SHARED) {
        OS_LOG(OS_LOGLEVEL_ERROR, "a_eosfileopen is bad...");
        return OS_STS_BADARG;
    }
    if (a_eosfileaccess < OS_FILEACCESS_READ || a_eosfileaccess > OS_FILEACCESS_QUERY) {
        OS_LOG(OS_LOGLEVEL_ERROR, "a_eosfileaccess is bad...");
        return OS_STS_BADARG;
    }
    if (a_eosfileshare < OS_FILESHARE_NONE || a_eosfileshare > OS_FILESHARE_READWRITE) {
        OS_LOG(OS_LOGLEVEL_ERROR, "a_eosfileshare is bad...");
        return OS_STS_BADARG;
    }
    // Any earlier file is closed, its locks forgotten and a temporary one deleted, even when the
    // new open then fails.
    Close();
    uint32_t u32Access = PlatAccess(a_eosfileaccess);
    uint32_t u32Share = PlatShare(a_eosfileshare);
    uint8_t blDeleteOnClose = a_eosfileopen == OS_FILEOPEN_TEMPORARY ? 1 : 0;
    // Cleared before the attempt, and again after a failure, so a later error check does not see
    // this call's error.
    OsPlatSetLastError(0);
    EOSSTS eossts = OS_STS_FAIL;
    // The name is held in 512 bytes; a longer one could not be closed by name.
    if (strlen(a_szFilename) < kNameSize) {
        eossts =
            OsPlatFileCreate(a_szFilename, PlatCreate(a_eosfileopen), u32Access, u32Share, &posfilestate->m_osplatfile);
    }
    if (eossts != OS_STS_SUCCESS) {
        OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "CreateFileW failed...%d 0x%x 0x%x 0x%x 0x%x <%s>", static_cast<int>(eossts),
                     u32Access, u32Share, static_cast<unsigned>(a_eosfileopen), static_cast<unsigned>(blDeleteOnClose),
                     a_szFilename);
        OsPlatSetLastError(0);
    } else {
        posfilestate->m_blDeleteOnClose = blDeleteOnClose;
    }
    // Runs on success and failure alike; a name too long for the buffer is cut by SStrCpy, but
    // such a name never reached OsPlatFileCreate.
    SStrCpy(posfilestate->m_szName, sizeof(posfilestate->m_szName), a_szFilename);
    return eossts;
}

// Closing a closed file still succeeds; only a missing state gives OS_STS_FAIL.
EOSSTS COsFile::Close()
{
    COsFileState *posfilestate = StateOf(m_posfileimpl, OS_LOGLEVEL_ERROR);
    if (posfilestate == nullptr) {
        return OS_STS_FAIL;
    }
    // The name is passed only for a temporary file, which the platform close then deletes.
    OsPlatFileClose(&posfilestate->m_osplatfile,
                    posfilestate->m_blDeleteOnClose != 0 ? posfilestate->m_szName : nullptr);
    posfilestate->m_blDeleteOnClose = 0;
    // The system dropped the locks with the descriptor: a slot kept now
    // would answer "held" for a reopened file that holds nothing.
    memset(posfilestate->m_aoslockslot, 0, sizeof(posfilestate->m_aoslockslot));
    FreePrintfBuffer(posfilestate);
    return OS_STS_SUCCESS;
}

// Neither logs nor reports why: a missing state and a closed file both give false.
bool COsFile::IsOpen()
{
    if (m_posfileimpl == nullptr || m_posfileimpl->m_posfilestate == nullptr) {
        return false;
    }
    return OsPlatFileIsOpen(&m_posfileimpl->m_posfilestate->m_osplatfile);
}

// Compares the open handle with m_szName through the platform call; a closed file gives false.
bool COsFile::IsNamed()
{
    if (!IsOpen()) {
        return false;
    }
    const COsFileState *posfilestate = m_posfileimpl->m_posfilestate;
    return OsPlatFileIsNamed(&posfilestate->m_osplatfile, posfilestate->m_szName);
}

// Both a closed file and a null a_pstamp give OS_STS_FAIL without logging.
EOSSTS COsFile::GetStamp(OsPlatFileStamp *a_pstamp)
{
    if (!IsOpen() || a_pstamp == nullptr) {
        return OS_STS_FAIL;
    }
    return OsPlatFileStampOf(&m_posfileimpl->m_posfilestate->m_osplatfile, a_pstamp);
}

bool COsFile::IsRegular()
{
    return IsOpen() && OsPlatFileIsRegular(&m_posfileimpl->m_posfilestate->m_osplatfile);
}

// The count is written even when the read fails, so a caller sees how far a partial read got; any
// platform status other than success becomes OS_STS_FAIL.
EOSSTS COsFile::Read(void *a_pBuffer, uint32_t a_u32Bytes, uint32_t *a_pu32Read)
{
    EOSSTS eossts = OS_STS_FAIL;
    COsFileState *posfilestate = OpenState(m_posfileimpl, a_pBuffer, "a_pBuffer is NULL...", kRefuseBadArg, &eossts);
    if (posfilestate == nullptr) {
        return eossts;
    }
    size_t sizetDone = 0;
    eossts = OsPlatFileRead(&posfilestate->m_osplatfile, a_pBuffer, a_u32Bytes, &sizetDone);
    if (a_pu32Read != nullptr) {
        *a_pu32Read = static_cast<uint32_t>(sizetDone);
    }
    return eossts == OS_STS_SUCCESS ? OS_STS_SUCCESS : OS_STS_FAIL;
}

// As Read: the written count is reported whatever the outcome, and a failure is flattened to
// OS_STS_FAIL.
EOSSTS COsFile::Write(const void *a_pBuffer, uint32_t a_u32Bytes, uint32_t *a_pu32Written)
{
    EOSSTS eossts = OS_STS_FAIL;
    COsFileState *posfilestate = OpenState(m_posfileimpl, a_pBuffer, "a_pBuffer is NULL...", kRefuseBadArg, &eossts);
    if (posfilestate == nullptr) {
        return eossts;
    }
    size_t sizetDone = 0;
    eossts = OsPlatFileWrite(&posfilestate->m_osplatfile, a_pBuffer, a_u32Bytes, &sizetDone);
    if (a_pu32Written != nullptr) {
        *a_pu32Written = static_cast<uint32_t>(sizetDone);
    }
    return eossts == OS_STS_SUCCESS ? OS_STS_SUCCESS : OS_STS_FAIL;
}

// Repeats the checks of VPrintf so a null format is refused before va_start needs it.
int32_t COsFile::Printf(const char *a_szFormat, ...)
{
    if (StateOf(m_posfileimpl, OS_LOGLEVEL_ASSERT) == nullptr) {
        return -1;
    }
    if (a_szFormat == nullptr) {
        OS_LOG(OS_LOGLEVEL_ERROR, "a_szFormat is null...");
        return -1;
    }
    va_list valist;
    va_start(valist, a_szFormat);
    int32_t lWritten = VPrintf(a_szFormat, valist);
    va_end(valist);
    return lWritten;
}

// Formats into the shared buffer and writes it in one Write; gives the bytes written, or -1 for a
// missing state, a null format, no buffer, an empty or failed format, or a write of 0 bytes.
int32_t COsFile::VPrintf(const char *a_szFormat, va_list a_valist)
{
    COsFileState *posfilestate = StateOf(m_posfileimpl, OS_LOGLEVEL_ASSERT);
    if (posfilestate == nullptr) {
        return -1;
    }
    if (a_szFormat == nullptr) {
        OS_LOG(OS_LOGLEVEL_ERROR, "a_szFormat is null...");
        return -1;
    }
    // Allocated only once and reused by every later call until Close or SetPrintfBufferSize frees
    // it.
    if (posfilestate->m_pszPrintfBuffer == nullptr && posfilestate->m_lPrintfBufferSize > 0) {
        posfilestate->m_pszPrintfBuffer = static_cast<char *>(
            OsMemAlloc(static_cast<size_t>(posfilestate->m_lPrintfBufferSize), __FILE__, __LINE__, OS_LOGFLAG_VIRTUAL));
    }
    if (posfilestate->m_pszPrintfBuffer == nullptr) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "OsMemAlloc failed...");
        return -1;
    }
    int lLength = SStrVprintf(posfilestate->m_pszPrintfBuffer, static_cast<size_t>(posfilestate->m_lPrintfBufferSize),
                              a_szFormat, a_valist);
    if (lLength <= 0) {
        return -1;
    }
    uint32_t u32Written = 0;
    if (Write(posfilestate->m_pszPrintfBuffer, static_cast<uint32_t>(lLength), &u32Written) != OS_STS_SUCCESS ||
        u32Written == 0) {
        return -1;
    }
    // Terminates the buffer after the bytes that reached the file.
    posfilestate->m_pszPrintfBuffer[u32Written] = '\0';
    return static_cast<int32_t>(u32Written);
}

// Only records the new size, which is not checked here; the buffer is made again on the next
// VPrintf. Gives the previous size, or -1 without a state.
int32_t COsFile::SetPrintfBufferSize(int32_t a_lSize)
{
    COsFileState *posfilestate = StateOf(m_posfileimpl, OS_LOGLEVEL_ERROR);
    if (posfilestate == nullptr) {
        return -1;
    }
    int32_t lPrevious = posfilestate->m_lPrintfBufferSize;
    FreePrintfBuffer(posfilestate);
    posfilestate->m_lPrintfBufferSize = a_lSize;
    return lPrevious;
}

// Pushes written data through the platform sync call; a closed file answers OS_STS_BADARG.
EOSSTS COsFile::Flush()
{
    EOSSTS eossts = OS_STS_FAIL;
    COsFileState *posfilestate = OpenState(m_posfileimpl, nullptr, nullptr, kRefuseBadArg, &eossts);
    if (posfilestate == nullptr) {
        return eossts;
    }
    return OsPlatFileSync(&posfilestate->m_osplatfile) == OS_STS_SUCCESS ? OS_STS_SUCCESS : OS_STS_FAIL;
}

// Cuts or extends the file to end at the current position, as the platform call defines it.
EOSSTS COsFile::SetEndOfFile()
{
    EOSSTS eossts = OS_STS_FAIL;
    COsFileState *posfilestate = OpenState(m_posfileimpl, nullptr, nullptr, kRefuseBadArg, &eossts);
    if (posfilestate == nullptr) {
        return eossts;
    }
    return OsPlatFileSetEnd(&posfilestate->m_osplatfile) == OS_STS_SUCCESS ? OS_STS_SUCCESS : OS_STS_FAIL;
}

// A value other than OS_FILEPOINTER_CURRENT or OS_FILEPOINTER_END seeks from the start; the new
// position is read but not returned.
EOSSTS COsFile::SetFilePointer(EOSFILEPOINTER a_eosfilepointer, int32_t a_lDistance)
{
    EOSSTS eossts = OS_STS_FAIL;
    COsFileState *posfilestate = OpenState(m_posfileimpl, nullptr, nullptr, kRefuseBadArg, &eossts);
    if (posfilestate == nullptr) {
        return eossts;
    }
    int lWhence = SEEK_SET;
    if (a_eosfilepointer == OS_FILEPOINTER_CURRENT) {
        lWhence = SEEK_CUR;
    } else if (a_eosfilepointer == OS_FILEPOINTER_END) {
        lWhence = SEEK_END;
    }
    uint64_t u64Position = 0;
    return OsPlatFileSeek(&posfilestate->m_osplatfile, a_lDistance, lWhence, &u64Position) == OS_STS_SUCCESS
               ? OS_STS_SUCCESS
               : OS_STS_FAIL;
}

EOSSTS COsFile::SetFilePointer64(EOSFILEPOINTER a_eosfilepointer, int64_t a_s64Distance)
{
    EOSSTS eossts = OS_STS_FAIL;
    COsFileState *posfilestate = OpenState(m_posfileimpl, nullptr, nullptr, kRefuseBadArg, &eossts);
    if (posfilestate == nullptr) {
        return eossts;
    }
    int lWhence = SEEK_SET;
    switch (a_eosfilepointer) {
    case OS_FILEPOINTER_BEGIN:
        break;
    case OS_FILEPOINTER_CURRENT:
        lWhence = SEEK_CUR;
        break;
    case OS_FILEPOINTER_END:
        lWhence = SEEK_END;
        break;
    default:
        return OS_STS_SUCCESS;
    }
    uint64_t u64Position = 0;
    return OsPlatFileSeek(&posfilestate->m_osplatfile, a_s64Distance, lWhence, &u64Position) == OS_STS_SUCCESS
               ? OS_STS_SUCCESS
               : OS_STS_FAIL;
}

// Reads the position through a zero-length seek from the current place, which leaves the position
// as it was.
EOSSTS COsFile::GetFilePointer(size_t *a_psizetBytes)
{
    EOSSTS eossts = OS_STS_FAIL;
    COsFileState *posfilestate =
        OpenState(m_posfileimpl, a_psizetBytes, "a_psizetBytes is NULL...", kRefuseBadArg, &eossts);
    if (posfilestate == nullptr) {
        return eossts;
    }
    uint64_t u64Position = 0;
    if (OsPlatFileSeek(&posfilestate->m_osplatfile, 0, SEEK_CUR, &u64Position) != OS_STS_SUCCESS) {
        return OS_STS_FAIL;
    }
    *a_psizetBytes = static_cast<uint32_t>(u64Position);
    return OS_STS_SUCCESS;
}

EOSSTS COsFile::GetFilePointer64(uint64_t *a_pu64Bytes)
{
    EOSSTS eossts = OS_STS_FAIL;
    // Unlike GetFilePointer, both a null pointer and a closed file answer OS_STS_FAIL here.
    COsFileState *posfilestate = OpenState(m_posfileimpl, a_pu64Bytes, "a_pu64Bytes is NULL...",
                                           {OS_LOGLEVEL_ASSERT, OS_STS_FAIL, OS_STS_FAIL}, &eossts);
    if (posfilestate == nullptr) {
        return eossts;
    }
    uint64_t u64Position = 0;
    if (OsPlatFileSeek(&posfilestate->m_osplatfile, 0, SEEK_CUR, &u64Position) != OS_STS_SUCCESS) {
        return OS_STS_FAIL;
    }
    *a_pu64Bytes = u64Position;
    return OS_STS_SUCCESS;
}

// The size is zeroed for a closed file as well as before a real query; BADARG can only mean
// "closed" here, where the pointer was already found non-null.
EOSSTS COsFile::Size(size_t *a_psizetBytes)
{
    EOSSTS eossts = OS_STS_FAIL;
    COsFileState *posfilestate =
        OpenState(m_posfileimpl, a_psizetBytes, "a_psizetBytes is null...", kRefuseNullClosed, &eossts);
    if (eossts == OS_STS_BADARG || posfilestate != nullptr) {
        *a_psizetBytes = 0;
    }
    if (posfilestate == nullptr) {
        return eossts;
    }
    uint64_t u64Size = 0;
    if (OsPlatFileSize(&posfilestate->m_osplatfile, &u64Size) != OS_STS_SUCCESS) {
        return OS_STS_FAIL;
    }
    *a_psizetBytes = static_cast<uint32_t>(u64Size);
    return OS_STS_SUCCESS;
}

EOSSTS COsFile::Size64(uint64_t *a_pu64Bytes)
{
    EOSSTS eossts = OS_STS_FAIL;
    COsFileState *posfilestate =
        OpenState(m_posfileimpl, a_pu64Bytes, "a_pu64Bytes is null...", kRefuseNullClosed, &eossts);
    if (posfilestate == nullptr) {
        return eossts;
    }
    return OsPlatFileSize(&posfilestate->m_osplatfile, a_pu64Bytes) == OS_STS_SUCCESS ? OS_STS_SUCCESS : OS_STS_FAIL;
}

// Goes through GetFileTimes64, so the refusals match; either record may be null to skip that time.
EOSSTS COsFile::GetFileTimes(OsTimeRecord *a_ptimerecordAccess, OsTimeRecord *a_ptimerecordWrite)
{
    uint64_t u64Access = 0;
    uint64_t u64Write = 0;
    EOSSTS eossts = GetFileTimes64(&u64Access, &u64Write);
    if (eossts != OS_STS_SUCCESS) {
        return eossts;
    }
    if (a_ptimerecordAccess != nullptr) {
        RecordFromFileTime(u64Access, a_ptimerecordAccess);
    }
    if (a_ptimerecordWrite != nullptr) {
        RecordFromFileTime(u64Write, a_ptimerecordWrite);
    }
    return OS_STS_SUCCESS;
}

// Both times are read from the platform in one call, then copied only to the outputs that are not
// null.
EOSSTS COsFile::GetFileTimes64(uint64_t *a_pu64Access, uint64_t *a_pu64Write)
{
    EOSSTS eossts = OS_STS_FAIL;
    COsFileState *posfilestate = OpenState(m_posfileimpl, nullptr, nullptr, kRefuseBadArg, &eossts);
    if (posfilestate == nullptr) {
        return eossts;
    }
    uint64_t u64Access = 0;
    uint64_t u64Write = 0;
    if (OsPlatFileGetTimes(&posfilestate->m_osplatfile, &u64Access, &u64Write) != OS_STS_SUCCESS) {
        return OS_STS_FAIL;
    }
    if (a_pu64Access != nullptr) {
        *a_pu64Access = u64Access;
    }
    if (a_pu64Write != nullptr) {
        *a_pu64Write = u64Write;
    }
    return OS_STS_SUCCESS;
}

// Starts from the file's current times so a null record leaves that time unchanged; reading them
// first also proves the file open before the state is used directly below.
EOSSTS COsFile::SetFileTimes(const OsTimeRecord *a_ptimerecordAccess, const OsTimeRecord *a_ptimerecordWrite)
{
    uint64_t u64Access = 0;
    uint64_t u64Write = 0;
    EOSSTS eossts = GetFileTimes64(&u64Access, &u64Write);
    if (eossts != OS_STS_SUCCESS) {
        return eossts;
    }
    // A record OsTimeToTimet rejects gives OS_STS_BADARG before anything is set, so neither time
    // changes.
    if ((a_ptimerecordAccess != nullptr && FileTimeFromRecord(a_ptimerecordAccess, &u64Access) != OS_STS_SUCCESS) ||
        (a_ptimerecordWrite != nullptr && FileTimeFromRecord(a_ptimerecordWrite, &u64Write) != OS_STS_SUCCESS)) {
        return OS_STS_BADARG;
    }
    return OsPlatFileSetTimes(&m_posfileimpl->m_posfilestate->m_osplatfile, u64Access, u64Write) == OS_STS_SUCCESS
               ? OS_STS_SUCCESS
               : OS_STS_FAIL;
}

// Gives the name stored by the last Open, only while a file is open; a copy SStrCpy refuses, such
// as into a short buffer, answers OS_STS_NOMEMORY.
EOSSTS COsFile::GetName(char *a_szName, size_t a_sizetName)
{
    COsFileState *posfilestate = StateOf(m_posfileimpl, OS_LOGLEVEL_ERROR);
    if (posfilestate == nullptr) {
        return OS_STS_FAIL;
    }
    if (a_szName == nullptr) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "a_szName is null...");
        return OS_STS_FAIL;
    }
    if (!OsPlatFileIsOpen(&posfilestate->m_osplatfile)) {
        OS_LOG(OS_LOGLEVEL_ERROR, "file must be open to get the name...");
        return OS_STS_FAIL;
    }
    return SStrCpy(a_szName, a_sizetName, posfilestate->m_szName) == 0 ? OS_STS_SUCCESS : OS_STS_NOMEMORY;
}

// Takes a region for this handle, retrying until the time budget is spent. Asking again for a
// region already held succeeds at once without a system call, so the same Lock may be repeated.
EOSSTS COsFile::Lock(uint32_t a_u32Offset, size_t a_sizetRegion, int32_t a_lTimeout, const char *a_szName,
                     uint8_t a_blLog)
{
    COsFileState *posfilestate = StateOf(m_posfileimpl, OS_LOGLEVEL_ERROR);
    if (posfilestate == nullptr) {
        return OS_STS_FAIL;
    }
    if (!RegionArgumentsOk(posfilestate, a_sizetRegion)) {
        return OS_STS_FAIL;
    }
    OsFileLockSlot *poslockslotFree = nullptr;
    bool blOverlapsOwn = false;
    // Remembers the first free slot while scanning all slots, so a match later in the table still
    // counts.
    for (OsFileLockSlot &oslockslot : posfilestate->m_aoslockslot) {
        if (oslockslot.u32Size == 0) {
            poslockslotFree = poslockslotFree == nullptr ? &oslockslot : poslockslotFree;
        } else if (oslockslot.u32Offset == a_u32Offset && oslockslot.u32Size == a_sizetRegion) {
            return OS_STS_SUCCESS;
        } else if (Overlaps(oslockslot, a_u32Offset, a_sizetRegion)) {
            blOverlapsOwn = true;
        }
    }
    if (poslockslotFree == nullptr) {
        OS_LOG(OS_LOGLEVEL_ERROR, "lock slots are all full...");
        return OS_STS_FAIL;
    }
    // The system merges one description's overlapping ranges, where Windows
    // keeps them apart and refuses the second: such a range stays busy.
    for (int32_t lBudget = a_lTimeout < kLockRetryMs ? kLockRetryMs : a_lTimeout; lBudget > 0;
         lBudget -= kLockRetryMs) {
        // A region overlapping one already held is never passed to the system, so it waits out the
        // whole budget and answers busy.
        if (!blOverlapsOwn &&
            OsPlatFileLockRegion(&posfilestate->m_osplatfile, a_u32Offset, a_sizetRegion) == OS_STS_SUCCESS) {
            poslockslotFree->u32Offset = a_u32Offset;
            poslockslotFree->u32Size = static_cast<uint32_t>(a_sizetRegion);
            return OS_STS_SUCCESS;
        }
        if (lBudget > kLockRetryMs) {
            OsSleep(kLockRetryMs, __FILE__, __LINE__);
        }
    }
    if (a_blLog != 0) {
        OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "File is already locked...<%s>",
                     a_szName != nullptr ? a_szName : "(not specified)");
    }
    return OS_STS_BUSY;
}

// Releases only a region matching a held slot exactly; any other region succeeds without a system
// call, and the platform unlock's own result is not checked.
EOSSTS COsFile::Unlock(uint32_t a_u32Offset, size_t a_sizetRegion)
{
    COsFileState *posfilestate = StateOf(m_posfileimpl, OS_LOGLEVEL_ERROR);
    if (posfilestate == nullptr) {
        return OS_STS_FAIL;
    }
    if (!RegionArgumentsOk(posfilestate, a_sizetRegion)) {
        return OS_STS_FAIL;
    }
    for (OsFileLockSlot &oslockslot : posfilestate->m_aoslockslot) {
        if (oslockslot.u32Size != 0 && oslockslot.u32Offset == a_u32Offset && oslockslot.u32Size == a_sizetRegion) {
            OsPlatFileUnlockRegion(&posfilestate->m_osplatfile, a_u32Offset, a_sizetRegion);
            // Frees the slot for the next Lock.
            oslockslot = OsFileLockSlot{};
            break;
        }
    }
    return OS_STS_SUCCESS;
}

// Zero timeout gives one attempt, and logging is on so a busy region leaves a line; a successful
// test lock is released at once.
EOSSTS COsFile::LockTest(uint32_t a_u32Offset, size_t a_sizetRegion)
{
    EOSSTS eossts = Lock(a_u32Offset, a_sizetRegion, 0, nullptr, 1);
    if (eossts == OS_STS_SUCCESS) {
        Unlock(a_u32Offset, a_sizetRegion);
    }
    return eossts;
}

// Both names must be given; the platform's last error is cleared after a failed move, so only the
// status reports it.
EOSSTS OsFileMove(const char *a_szFilename, const char *a_szNewFilename)
{
    if (a_szFilename == nullptr) {
        OS_LOG(OS_LOGLEVEL_ERROR, "a_szFilename is null...");
        return OS_STS_BADARG;
    }
    if (a_szNewFilename == nullptr) {
        OS_LOG(OS_LOGLEVEL_ERROR, "a_szNewFilename is NULL...");
        return OS_STS_BADARG;
    }
    if (OsPlatFileMove(a_szFilename, a_szNewFilename) != OS_STS_SUCCESS) {
        OS_LOG(OS_LOGLEVEL_ERROR, "MoveFileW failed...");
        OsPlatSetLastError(0);
        return OS_STS_FAIL;
    }
    return OS_STS_SUCCESS;
}

// Adds a watch on one file to this object's monitor; the state must exist, and the rest of the
// checks belong to OsFileMonitorFile.
EOSSTS COsFile::MonitorFile(const char *a_szName, const char *a_szFilename, OsMonitorCallback a_pfnCallback,
                            void *a_pvUser)
{
    COsFileState *posfilestate = StateOf(m_posfileimpl, OS_LOGLEVEL_ERROR);
    if (posfilestate == nullptr) {
        return OS_STS_FAIL;
    }
    return OsFileMonitorFile(&posfilestate->m_osfilemonitor, a_szName, a_szFilename, a_pfnCallback, a_pvUser);
}

// Adds a watch on a folder, with a_szPatterns passed through to the monitor unchanged.
EOSSTS COsFile::MonitorFolder(const char *a_szName, const char *a_szFolder, const char *a_szPatterns,
                              OsMonitorCallback a_pfnCallback, void *a_pvUser)
{
    COsFileState *posfilestate = StateOf(m_posfileimpl, OS_LOGLEVEL_ERROR);
    if (posfilestate == nullptr) {
        return OS_STS_FAIL;
    }
    return OsFileMonitorFolder(&posfilestate->m_osfilemonitor, a_szName, a_szFolder, a_szPatterns, a_pfnCallback,
                               a_pvUser);
}

// Each output is passed straight to OsFileMonitorGet, so which ones may be null is that call's
// rule.
EOSSTS COsFile::MonitorGet(uint8_t *a_pblInitialCall, char *a_szPath, size_t a_sizetPath, EOSSTS *a_peosstsStatus,
                           OsMonitorCallback *a_ppfnCallback, void **a_ppvUser)
{
    COsFileState *posfilestate = StateOf(m_posfileimpl, OS_LOGLEVEL_ERROR);
    if (posfilestate == nullptr) {
        return OS_STS_FAIL;
    }
    return OsFileMonitorGet(&posfilestate->m_osfilemonitor, a_pblInitialCall, a_szPath, a_sizetPath,
                            a_peosstsStatus, a_ppfnCallback, a_ppvUser);
}

// Gives the user pointer only for a call that is not the initial one; a failed query or the
// initial call gives null.
void *COsFile::MonitorChangeUser()
{
    uint8_t blInitialCall = 0;
    void *pvUser = nullptr;
    if (MonitorGet(&blInitialCall, nullptr, 0, nullptr, nullptr, &pvUser) != OS_STS_SUCCESS || blInitialCall != 0) {
        return nullptr;
    }
    return pvUser;
}

// Without a state, no changes are reported; a list returned here is released through
// MonitorChangesFree.
bool COsFile::MonitorChanges(OsMonitorEntry **a_pposmonitorentryList)
{
    COsFileState *posfilestate = StateOf(m_posfileimpl, OS_LOGLEVEL_ERROR);
    return posfilestate != nullptr && OsFileMonitorChanges(&posfilestate->m_osfilemonitor, a_pposmonitorentryList);
}

void COsFile::MonitorChangesFree(OsMonitorEntry **a_pposmonitorentryList)
{
    COsFileState *posfilestate = StateOf(m_posfileimpl, OS_LOGLEVEL_ERROR);
    if (posfilestate != nullptr) {
        OsFileMonitorChangesFree(&posfilestate->m_osfilemonitor, a_pposmonitorentryList);
    }
}

// False without a state; otherwise the monitor's own answer for this path and data.
bool COsFile::MonitorSeen(const char *a_szPath, const void *a_pvData, size_t a_sizetData)
{
    COsFileState *posfilestate = StateOf(m_posfileimpl, OS_LOGLEVEL_ERROR);
    return posfilestate != nullptr &&
           OsFileMonitorSeen(&posfilestate->m_osfilemonitor, a_szPath, a_pvData, a_sizetData);
}

// Without a state or thread it returns success without running anything.
EOSSTS COsFile::Monitor(COsThread *a_posthread)
{
    COsFileState *posfilestate = StateOf(m_posfileimpl, OS_LOGLEVEL_ERROR);
    if (posfilestate == nullptr || a_posthread == nullptr) {
        return OS_STS_SUCCESS;
    }
    return OsFileMonitorRun(&posfilestate->m_osfilemonitor, a_posthread);
}

// Also called by the destructor before the file is closed.
void COsFile::MonitorStop()
{
    COsFileState *posfilestate = StateOf(m_posfileimpl, OS_LOGLEVEL_ERROR);
    if (posfilestate != nullptr) {
        OsFileMonitorStop(&posfilestate->m_osfilemonitor);
    }
}
