/*
 * Reads and writes whole files, makes folder paths, copies and deletes folder trees, and lists
 * folder entries on top of the OsPlat platform calls. The public OsFile functions pass their work
 * to the helpers in the unnamed namespace: ReadWhole and WriteWhole open a COsFile, hold a lock on
 * byte 0 while they work, and then read into a buffer or write a replacement that is committed
 * into place. A search keeps its platform handle in OsFileInfo::pvFind and each entry's absolute
 * path in szPath. OsFileFindNext builds on the folder part of that path, and every OsFileFindFirst
 * must be ended with OsFileFindClose. The folder-creation trace settings and the temp-folder flag
 * are process-wide, each guarded by its own spin lock, and OsFileTerminateStatic resets both.
 */
#include "os_cosfileops.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <strings.h>

#include "fileio.h"
#include "fileops.h"
#include "filereplace.h"
#include "findfile.h"
#include "fullpath.h"
#include "lasterror.h"
#include "module.h"
#include "os_coscfg.h"
#include "os_coscfgswitch.h"
#include "os_cosenv.h"
#include "os_cosfile.h"
#include "os_cosfilepath.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cossync.h"
#include "os_costhread.h"
#include "os_costime.h"

namespace {

// The whole-file size cap is 2^32 bytes. Read takes a uint32_t count and reports into a uint32_t,
// so a file of exactly 0x100000000 bytes would wrap to a count of 0.
constexpr uint64_t kWholeFileLimit = 0x100000000ULL;
// A file the whole-file write makes anew, less the umask.
constexpr uint32_t kNewFileMode = 0666;

// Configuration section 1 tags read here.

// A folder of the configuration; null without one.
const char *CfgGet(int32_t a_lTag)
{
    // Callers turn a null result into an empty string, so a missing configuration gives an empty
    // log or temp folder rather than a failure.
    if (g_poscfg == nullptr) {
        OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "no configuration, tag %d is empty...", static_cast<int>(a_lTag));
        return nullptr;
    }
    return g_poscfg->Get(OS_CFGSECTION_MAIN, a_lTag);
}

// OsFileCreateDirectory asks CreateLevels for shared folders only when this is false.
bool CfgUseUsersFolder()
{
    return UseUsersFolder(false, nullptr) != 0;
}

// Process-wide values, each under its own spin lock; OsFileTerminateStatic
// forgets them.
uint32_t s_u32TraceLock = 0;
// Set once TraceInit has read the environment, even when tracing turns out to be off, so the
// lookup happens once until OsFileTerminateStatic clears it.
bool s_blTraceRead = false;
// An empty path turns tracing off; TraceLine returns at once in that case.
char s_szTracePath[OS_FILE_PATHSIZE];
// Base names with the folder and last extension removed; TraceLine writes them as the program and
// module columns.
char s_szProgramBase[OS_FILE_PATHSIZE];
char s_szModuleBase[OS_FILE_PATHSIZE];
uint32_t s_u32TempLock = 0;
// Set after the first attempt to create the configured temp folder, whether or not that attempt
// succeeded.
bool s_blTempCreated = false;

// A non-zero quiet flag turns an error log into a debug info log. OsFileReadFileWhen passes 1, so
// repeated polling of a missing or locked file does not flood the error log.
#define OS_FILE_LOG_QUIET(a_blQuiet, ...)                                                                              \
    do {                                                                                                               \
        if ((a_blQuiet) != 0) {                                                                                        \
            OS_LOG_DEBUG(OS_LOGLEVEL_INFO, __VA_ARGS__);                                                               \
        } else {                                                                                                       \
            OS_LOG(OS_LOGLEVEL_ERROR, __VA_ARGS__);                                                                    \
        }                                                                                                              \
    } while (0)

// Logs the address before deleting, matching the "new" line that FileNew logs.
struct FileDeleter {
    void operator()(COsFile *a_posfile) const
    {
        OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "mem>>> addr:%p delete-object", static_cast<void *>(a_posfile));
        delete a_posfile;
    }
};
using FileHolder = std::unique_ptr<COsFile, FileDeleter>;

// The nothrow form makes an allocation failure come back as an empty holder instead of an
// exception; every caller checks for it and returns OS_STS_FAIL.
FileHolder FileNew()
{
    FileHolder posfile(new (std::nothrow) COsFile());
    if (posfile == nullptr) {
        OS_LOG(OS_LOGLEVEL_ERROR, "OsMemNew failed...");
        return posfile;
    }
    OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "mem>>> addr:%p  size:%7d  new %s", static_cast<void *>(posfile.get()),
                 static_cast<int>(sizeof(COsFile)), "COsFile");
    return posfile;
}

// Byte 0, held from a successful lock until the holder goes (before the
// file object it names).
class ByteZeroLock {
public:
    // Construction does not lock; only a successful Take makes the destructor unlock.
    explicit ByteZeroLock(COsFile *a_posfile) : m_posfile(a_posfile) {}
    // Callers declare the lock after its FileHolder, and locals are destroyed in reverse order, so
    // Unlock runs while the COsFile still exists.
    ~ByteZeroLock()
    {
        if (m_blLocked) {
            m_posfile->Unlock(0, 1);
        }
    }
    // Copying is deleted so that no two objects can both unlock the same byte.
    ByteZeroLock(const ByteZeroLock &) = delete;
    ByteZeroLock &operator=(const ByteZeroLock &) = delete;

    // 0 (also without a lock for a negative time-out), 5 on time-out, or
    // the lock's status.
    EOSSTS Take(int32_t a_lTimeout, const char *a_szFilename)
    {
        if (a_lTimeout < 0) {
            return OS_STS_SUCCESS;
        }
        // The range is one byte at offset 0; every reader and writer in this file locks the same
        // byte, which puts them in turn.
        EOSSTS eossts = m_posfile->Lock(0, 1, a_lTimeout, nullptr, 1);
        // BUSY is turned into TIMEOUT so callers see one status for "held by someone else".
        // OsFileReadFileWhen treats both as a reason to try again.
        if (eossts == OS_STS_BUSY) {
            OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "Lock timeout...<%s>", a_szFilename);
            return OS_STS_TIMEOUT;
        }
        if (eossts != OS_STS_SUCCESS) {
            OS_LOG(OS_LOGLEVEL_ERROR, "Lock failed...<%s> %d", a_szFilename, static_cast<int>(eossts));
            return eossts;
        }
        m_blLocked = true;
        return OS_STS_SUCCESS;
    }

private:
    COsFile *m_posfile;
    bool m_blLocked = false;
};

bool IsDotOrDotDot(const char *a_szName)
{
    return strcmp(a_szName, ".") == 0 || strcmp(a_szName, "..") == 0;
}

// a_szFolder, '/' and a_szName, normalised; false (logged) when it does not fit.
bool JoinPath(char *a_szOut, const char *a_szFolder, const char *a_szName)
{
    // The sum counts the slash but not the terminator, hence >=. A sum equal to the buffer size
    // would leave no room for the '\0'.
    if (strlen(a_szFolder) + 1 + strlen(a_szName) >= OS_FILE_PATHSIZE) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "buffer overflow...%u <%s>", static_cast<unsigned>(OS_FILE_PATHSIZE), a_szFolder);
        return false;
    }
    SStrPrintf(a_szOut, OS_FILE_PATHSIZE, "%s/%s", a_szFolder, a_szName);
    OsFilePathNormalize(a_szOut, '/');
    return true;
}

// Hands every entry a_szPattern finds to a_visit and answers the first
// failure, or 0; with a_blStopAtFailure the walk ends there. "." and ".."
// match "*" too and are passed over: deleting them would take the folder
// or its parent, and copying them would never end.
template <typename Visit>
EOSSTS ForEachMatch(const char *a_szPattern, bool a_blStopAtFailure, Visit a_visit)
{
    // The info starts zeroed so that pvFind is null if OsFileFindFirst fails.
    OsFileInfo osfileinfo = {};
    EOSSTS eosstsResult = OS_STS_SUCCESS;
    for (EOSSTS eosstsFind = OsFileFindFirst(a_szPattern, &osfileinfo); eosstsFind == OS_STS_SUCCESS;
         eosstsFind = OsFileFindNext(&osfileinfo)) {
        if (IsDotOrDotDot(osfileinfo.szName)) {
            continue;
        }
        EOSSTS eossts = a_visit(&osfileinfo);
        // Only the first failing status is kept. For example, visits answering 0, FAIL and then
        // ACCESSDENIED make the result FAIL.
        if (eosstsResult == OS_STS_SUCCESS) {
            eosstsResult = eossts;
        }
        if (eosstsResult != OS_STS_SUCCESS && a_blStopAtFailure) {
            break;
        }
    }
    // A break leaves the search open, so it has to be closed here. OsFileFindClose also zeroes the
    // info.
    OsFileFindClose(&osfileinfo);
    return eosstsResult;
}

void RecordFromFileTime(uint64_t a_u64FileTime, OsTimeRecord *a_ptimerecord)
{
    int64_t s64Seconds = 0;
    int64_t s64Nanoseconds = 0;
    // The platform time is split into whole seconds and the nanoseconds left over.
    OsPlatFileTimeToUnix(a_u64FileTime, &s64Seconds, &s64Nanoseconds);
    OsTimeFromTimet(s64Seconds, a_ptimerecord);
    // Sub-millisecond precision is dropped: 123456789 ns becomes 123 ms.
    a_ptimerecord->u16Milliseconds = static_cast<uint16_t>(s64Nanoseconds / 1000000);
}

void FillInfo(OsFileInfo *a_posfileinfo, const OsPlatFindData &a_osplatfinddata)
{
    SStrCpy(a_posfileinfo->szName, sizeof(a_posfileinfo->szName), a_osplatfinddata.szName);
    SStrCpy(a_posfileinfo->szNameLower, sizeof(a_posfileinfo->szNameLower), a_osplatfinddata.szName);
    // Only ASCII A to Z are lowered; any other byte is copied as it is.
    for (char *pch = a_posfileinfo->szNameLower; *pch != '\0'; ++pch) {
        if (*pch >= 'A' && *pch <= 'Z') {
            *pch = static_cast<char>(*pch - 'A' + 'a');
        }
    }
    a_posfileinfo->u32Size = static_cast<uint32_t>(a_osplatfinddata.u64Size);
    uint32_t u32Attributes = a_osplatfinddata.u32Attributes;
    // The folder bit wins over the system bit; an entry with neither counts as a plain file.
    a_posfileinfo->eosfiletype = OS_FILETYPE_FILE;
    if ((u32Attributes & OS_PLATFIND_FOLDER) != 0) {
        a_posfileinfo->eosfiletype = OS_FILETYPE_DIRECTORY;
    } else if ((u32Attributes & OS_PLATFIND_SYSTEM) != 0) {
        a_posfileinfo->eosfiletype = OS_FILETYPE_SYSTEM;
    }
    // A read-only attribute maps to READ; every other entry is reported as READWRITE.
    a_posfileinfo->eosfileaccess =
        (u32Attributes & OS_PLATFIND_READONLY) != 0 ? OS_FILEACCESS_READ : OS_FILEACCESS_READWRITE;
    RecordFromFileTime(a_osplatfinddata.u64AccessTime, &a_posfileinfo->timerecordAccessed);
    RecordFromFileTime(a_osplatfinddata.u64WriteTime, &a_posfileinfo->timerecordModified);
}

// The first entry's absolute path: the folder part and the name folded
// together, except "." and "..", which folding would drop.
void FirstFullPath(OsFileInfo *a_posfileinfo, const char *a_szPattern)
{
    // A pattern with no slash searches the current folder, so the default folder "./" makes the
    // entry resolve against it.
    char szFolder[OS_FILE_PATHSIZE] = "./";
    const char *pszSlash = strrchr(a_szPattern, '/');
    if (pszSlash != nullptr) {
        SStrNcpy(szFolder, sizeof(szFolder), a_szPattern, static_cast<size_t>(pszSlash - a_szPattern) + 1);
    }
    char szJoined[OS_FILE_PATHSIZE];
    bool blDots = IsDotOrDotDot(a_posfileinfo->szName);
    if (!blDots && !JoinPath(szJoined, szFolder, a_posfileinfo->szName)) {
        return;
    }
    size_t sizetFull =
        OsPlatGetFullPathName(blDots ? szFolder : szJoined, a_posfileinfo->szPath, sizeof(a_posfileinfo->szPath));
    // An empty szPath also ends the search on the next OsFileFindNext, which finds no '/' to build
    // on.
    if (sizetFull == 0 || sizetFull >= sizeof(a_posfileinfo->szPath) ||
        (blDots && !PathAppend(a_posfileinfo->szPath, sizeof(a_posfileinfo->szPath), a_posfileinfo->szName))) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "LockGetFullPathName failed...<%s>", a_szPattern);
        a_posfileinfo->szPath[0] = '\0';
    }
}

void CloseSearch(OsFileInfo *a_posfileinfo)
{
    // Used when a search runs out or fails. The null pvFind makes later OsFileFindNext calls
    // return FILENOTFOUND at once.
    OsPlatFindClose(static_cast<OsPlatFind *>(a_posfileinfo->pvFind));
    a_posfileinfo->pvFind = nullptr;
    // Running out of entries is not an error, so the platform error it left behind is cleared.
    OsPlatSetLastError(0);
}

// The search's type of a name without wildcards; 0 when it is missing.
int32_t TypeOf(const char *a_szFilename)
{
    // The result is the type of the first entry the search returns; 0 stands for "not found", and
    // the search is closed before returning. OsFileExists, OsFileDelete and SetFileAccess rely on
    // it.
    OsFileInfo osfileinfo = {};
    if (OsFileFindFirst(a_szFilename, &osfileinfo) != OS_STS_SUCCESS) {
        return 0;
    }
    int32_t eosfiletype = osfileinfo.eosfiletype;
    OsFileFindClose(&osfileinfo);
    return eosfiletype;
}

// --- Folder-creation trace ---

void BaseName(const char *a_szPath, char *a_szBase)
{
    // Removes the folder and then the last extension: "/usr/bin/tool.bin" gives "tool", and
    // "lib.so.1" gives "lib.so".
    const char *pszSlash = strrchr(a_szPath, '/');
    SStrCpy(a_szBase, OS_FILE_PATHSIZE, pszSlash != nullptr ? pszSlash + 1 : a_szPath);
    char *pszDot = strrchr(a_szBase, '.');
    if (pszDot != nullptr) {
        *pszDot = '\0';
    }
}

void TraceInit()
{
    // The spin lock makes concurrent first calls read the environment only once.
    OsSyncSpinLock(&s_u32TraceLock);
    if (!s_blTraceRead) {
        // When the variable is set, its value names the trace file; otherwise the path stays empty
        // and tracing is off.
        GetEnv("ZVS_TRACE_COSFILE_CREATE", "", sizeof(s_szTracePath), s_szTracePath, false);
        char szModule[OS_FILE_PATHSIZE];
        if (s_szTracePath[0] != '\0' && OsPlatGetModuleFileName(szModule, sizeof(szModule)) == OS_STS_SUCCESS) {
            BaseName(szModule, s_szModuleBase);
            // Until the module family names the program itself, the module
            // holding the library stands in; they differ only inside a
            // loaded shared object.
            BaseName(szModule, s_szProgramBase);
        }
        s_blTraceRead = true;
    }
    OsSyncSpinUnlock(&s_u32TraceLock);
}

void TraceLine(const char *a_szFormat, ...) OS_PRINTF_FORMAT(1, 2);
void TraceLine(const char *a_szFormat, ...)
{
    if (s_szTracePath[0] == '\0') {
        return;
    }
    // The file is opened in append mode for each line and closed straight after, so no handle
    // outlives the call and every line goes to the current end.
    FILE *pfile = fopen(s_szTracePath, "a+");
    if (pfile == nullptr) {
        return;
    }
    va_list valist;
    va_start(valist, a_szFormat);
    vfprintf(pfile, a_szFormat, valist);
    va_end(valist);
    fclose(pfile);
}

// Builds the path level by level; an absolute path starts at the root.
EOSSTS CreateLevels(const char *a_szDirectory, bool a_blShared)
{
    char szWork[OS_FILE_PATHSIZE];
    // The copy is tokenised in place, so the caller's string is left untouched.
    OsFilePathCopy(szWork, sizeof(szWork), a_szDirectory);
    if (szWork[0] == '\0') {
        return OS_STS_FAIL;
    }
    char szBuilt[OS_FILE_PATHSIZE] = "";
    // Tokenising drops a leading '/', so it is put back here: "/a/b" builds "/a" and then "/a/b".
    if (szWork[0] == '/') {
        strcpy(szBuilt, "/");
    }
    char *pszContext = nullptr;
    for (char *pszPart = SStrTok(szWork, "/", &pszContext); pszPart != nullptr;
         pszPart = SStrTok(nullptr, "/", &pszContext)) {
        SStrCat(szBuilt, sizeof(szBuilt), pszPart);
        // Levels that already exist are passed over, so only the missing tail of the path is
        // created.
        EOSSTS eossts = OsPlatPathExists(szBuilt) ? OS_STS_SUCCESS : OsPlatFolderCreate(szBuilt, a_blShared);
        // A level another process made meanwhile counts as made.
        if (eossts != OS_STS_SUCCESS && eossts != OS_STS_ALREADYEXISTS) {
            TraceLine("error:  %15.15s %15.15s %s %d %x\r\n", s_szProgramBase, s_szModuleBase, a_szDirectory, 0,
                      OsPlatGetLastError());
            OsPlatSetLastError(0);
            // Only FILENOTFOUND and ACCESSDENIED reach the caller as they are; every other error
            // becomes FAIL.
            return (eossts == OS_STS_FILENOTFOUND || eossts == OS_STS_ACCESSDENIED) ? eossts : OS_STS_FAIL;
        }
        // The separator is added before the next level is appended; the path left after the last
        // level is never used.
        SStrCat(szBuilt, sizeof(szBuilt), "/");
    }
    return OS_STS_SUCCESS;
}

// --- Tree copy ---

EOSSTS MakeDestination(const char *a_szDestination)
{
    // A destination that already exists counts as success, so a copy into an existing folder
    // merges into it.
    EOSSTS eossts = OsFileCreateDirectory(a_szDestination, nullptr);
    if (eossts == OS_STS_SUCCESS || eossts == OS_STS_ALREADYEXISTS) {
        return OS_STS_SUCCESS;
    }
    OS_LOG(OS_LOGLEVEL_ERROR, "OsFileCreateDirectory failed...<%s>", a_szDestination);
    return eossts;
}

// A link is recreated as it is: what it points to may lie outside the tree.
EOSSTS CopyEntry(const char *a_szSource, const char *a_szDestination)
{
    if (!OsPlatPathIsLink(a_szSource)) {
        return OsFileCopy(a_szSource, a_szDestination);
    }
    if (OsPlatLinkCopy(a_szSource, a_szDestination) != OS_STS_SUCCESS) {
        // A failed link copy is reported only as FAIL; the platform error is cleared.
        OsPlatSetLastError(0);
        return OS_STS_FAIL;
    }
    return OS_STS_SUCCESS;
}

EOSSTS CopyTreeFolder(OsFileInfo *a_posfileinfo, const char *a_szDestination, uint8_t a_blRecurse,
                      OsFileCopyTreeCallback a_pfnCallback, void *a_pvUser)
{
    // Without recursion, subfolders are skipped and count as success.
    if (a_blRecurse == 0) {
        return OS_STS_SUCCESS;
    }
    char szTarget[OS_FILE_PATHSIZE];
    if (!JoinPath(szTarget, a_szDestination, a_posfileinfo->szName)) {
        return OS_STS_FAIL;
    }
    if (a_pfnCallback == nullptr) {
        return OsFileCopyTree(a_posfileinfo->szPath, szTarget, a_blRecurse, nullptr, a_pvUser);
    }
    // A folder record carries a null info pointer, while a file record carries its OsFileInfo; the
    // callback can tell them apart by that.
    OsFileCopyTreeRecord osfilecopytreerecord = {sizeof(OsFileCopyTreeRecord), nullptr, a_posfileinfo->szPath,
                                                 a_pvUser};
    EOSSTS eossts = a_pfnCallback(&osfilecopytreerecord);
    switch (eossts) {
    case OS_STS_SUCCESS:
        return OsFileCopyTree(a_posfileinfo->szPath, szTarget, a_blRecurse, a_pfnCallback, a_pvUser);
    // NOMORE copies the whole subtree without asking the callback about anything inside it.
    case OS_STS_NOMORE:
        return OsFileCopyTree(a_posfileinfo->szPath, szTarget, a_blRecurse, nullptr, a_pvUser);
    // CANCELLED skips this subtree and is not counted as a failure.
    case OS_STS_CANCELLED:
        return OS_STS_SUCCESS;
    default:
        OS_LOG(OS_LOGLEVEL_ASSERT, "Unexpected callback status: %d", static_cast<int>(eossts));
        return eossts;
    }
}

// The destination folder is made with the first entry copied into it.
EOSSTS CopyInto(const char *a_szDestination, const char *a_szSource, const char *a_szTarget, bool *a_pblCreated)
{
    // The flag is set before creation is tried, so a failed creation is not tried again for later
    // files. A creation error takes priority over the copy error.
    EOSSTS eosstsMake = OS_STS_SUCCESS;
    if (!*a_pblCreated) {
        *a_pblCreated = true;
        eosstsMake = MakeDestination(a_szDestination);
    }
    EOSSTS eosstsCopy = CopyEntry(a_szSource, a_szTarget);
    return eosstsMake != OS_STS_SUCCESS ? eosstsMake : eosstsCopy;
}

EOSSTS CopyTreeFile(OsFileInfo *a_posfileinfo, const char *a_szDestination, OsFileCopyTreeCallback a_pfnCallback,
                    void *a_pvUser, bool *a_pblCreated)
{
    char szTarget[OS_FILE_PATHSIZE] = "";
    EOSSTS eossts = OS_STS_SUCCESS;
    if (!JoinPath(szTarget, a_szDestination, a_posfileinfo->szName)) {
        eossts = OS_STS_FAIL;
    } else if (a_pfnCallback != nullptr) {
        OsFileCopyTreeRecord osfilecopytreerecord = {sizeof(OsFileCopyTreeRecord), a_posfileinfo, a_posfileinfo->szPath,
                                                     a_pvUser};
        eossts = a_pfnCallback(&osfilecopytreerecord);
        // A cancelled file is skipped and counts as success. Any other non-success status from the
        // callback is logged and returned without copying.
        if (eossts == OS_STS_CANCELLED) {
            return OS_STS_SUCCESS;
        }
        if (eossts != OS_STS_SUCCESS) {
            OS_LOG(OS_LOGLEVEL_ASSERT, "Unexpected callback status: %d", static_cast<int>(eossts));
        }
    }
    if (eossts == OS_STS_SUCCESS) {
        eossts = CopyInto(a_szDestination, a_posfileinfo->szPath, szTarget, a_pblCreated);
    }
    if (eossts != OS_STS_SUCCESS) {
        OS_LOG(OS_LOGLEVEL_ERROR, "OsFileCopy failed...<%s> <%s>", a_posfileinfo->szPath, szTarget);
    }
    return eossts;
}

// --- Delete ---

EOSSTS DeleteContents(const char *a_szFolder)
{
    // Entries are deleted with their own type and with recursion, so subfolders are emptied before
    // they are removed. The walk stops at the first failure.
    char szPattern[OS_FILE_PATHSIZE];
    if (!JoinPath(szPattern, a_szFolder, "*")) {
        return OS_STS_FAIL;
    }
    return ForEachMatch(szPattern, true, [](OsFileInfo *a_posfileinfo) {
        return OsFileDelete(a_posfileinfo->szPath, a_posfileinfo->eosfiletype, 1, 0);
    });
}

EOSSTS DeleteMatches(const char *a_szPattern, int32_t a_eosfiletype, uint8_t a_blRecurse)
{
    // Each match is deleted with the caller's type, and OsFileDelete's type check leaves entries
    // of any other type in place. Every visit answers success, so the walk covers every match and
    // reports success.
    return ForEachMatch(a_szPattern, false, [a_eosfiletype, a_blRecurse](OsFileInfo *a_posfileinfo) {
        OsFileDelete(a_posfileinfo->szPath, a_eosfiletype, a_blRecurse, 0);
        return OS_STS_SUCCESS;
    });
}

// --- Wait for a size ---

enum ECONDITION { COND_LE, COND_LT, COND_EQ, COND_EMPTYORNOTFOUND, COND_NE, COND_GT, COND_GE, COND_NONE };

ECONDITION ConditionOf(const char *a_szCondition)
{
    static const char *const s_aszCondition[] = {"<=", "<", "=", "empty-or-notfound", "!=", ">", ">="};
    for (size_t sizetIndex = 0; sizetIndex < sizeof(s_aszCondition) / sizeof(s_aszCondition[0]); ++sizetIndex) {
        // Matching ignores case, so "EMPTY-OR-NOTFOUND" is accepted as well.
        if (strcasecmp(a_szCondition, s_aszCondition[sizetIndex]) == 0) {
            return static_cast<ECONDITION>(sizetIndex);
        }
    }
    return COND_NONE;
}

bool ConditionMet(ECONDITION a_econdition, size_t a_sizetSize, uint32_t a_u32Value)
{
    switch (a_econdition) {
    case COND_LE:
    // For a file that does exist, empty-or-notfound compares like "<=", so with a value of 0 it
    // means an empty file.
    case COND_EMPTYORNOTFOUND:
        return a_sizetSize <= a_u32Value;
    case COND_LT:
        // The size read is compared with the caller's value: a 10-byte file meets ">=" 8 but not
        // "<" 8.
        return a_sizetSize < a_u32Value;
    case COND_EQ:
        return a_sizetSize == a_u32Value;
    case COND_NE:
        return a_sizetSize != a_u32Value;
    case COND_GT:
        return a_sizetSize > a_u32Value;
    case COND_GE:
        return a_sizetSize >= a_u32Value;
    default:
        return false;
    }
}

// False when the thread was asked to stop, before or during the wait.
bool WaitInterval(COsThread *a_posthread, int32_t a_lInterval)
{
    // Without a thread, the wait is a plain sleep that cannot be cut short.
    if (a_posthread == nullptr) {
        OsSleep(a_lInterval, __FILE__, __LINE__);
        return true;
    }
    if (a_posthread->GetStopMode() != OS_THREADSTOPMODE_RUN) {
        return false;
    }
    // The stop mode is read again after the wait, so a stop requested during the wait also ends
    // the polling.
    a_posthread->WaitForStop(a_lInterval, __FILE__, __LINE__);
    return a_posthread->GetStopMode() == OS_THREADSTOPMODE_RUN;
}

// A trusted read opens only what passes the owner check and bounds the size.
struct ReadKind {
    // The open mode to use; OS_FILEOPEN_TRUSTED makes the open refuse files the platform layer
    // rejects.
    EOSFILEOPEN eosfileopen;
    // The largest size accepted, checked after the 2^32 cap; plain reads pass UINT64_MAX, so only
    // the cap applies.
    uint64_t u64Limit;
};

EOSSTS ReadWhole(const char *a_szFilename, void *a_pvData, uint8_t a_blQuiet, size_t a_sizetBuffer,
                 size_t *a_psizetBytes, int32_t a_lTimeout, ReadKind a_readkind)
{
    // a_pvData is either the caller's buffer of a_sizetBuffer bytes or, when a_sizetBuffer is 0, a
    // char pointer that receives a buffer from OsMemAlloc, which the caller frees with OsMemFree.
    if (a_szFilename == nullptr || a_pvData == nullptr) {
        OS_LOG(OS_LOGLEVEL_ERROR, "null argument...");
        return OS_STS_FAIL;
    }
    // The outputs are emptied first, so every failure below leaves a zeroed buffer or a null
    // pointer and a count of 0.
    if (a_sizetBuffer > 0) {
        memset(a_pvData, 0, a_sizetBuffer);
    } else {
        *static_cast<void **>(a_pvData) = nullptr;
    }
    if (a_psizetBytes != nullptr) {
        *a_psizetBytes = 0;
    }
    // The exact name: the search would also find it in another case, which
    // the open then could not.
    if (!OsPlatPathExists(a_szFilename)) {
        return OS_STS_FILENOTFOUND;
    }
    FileHolder posfile = FileNew();
    if (posfile == nullptr) {
        return OS_STS_FAIL;
    }
    EOSSTS eosstsOpen = posfile->Open(a_szFilename, a_readkind.eosfileopen, OS_FILEACCESS_READ, OS_FILESHARE_READWRITE);
    // A refused trusted open is reported as ACCESSDENIED; every other open failure below becomes
    // FAIL.
    if (eosstsOpen == OS_STS_ACCESSDENIED && a_readkind.eosfileopen == OS_FILEOPEN_TRUSTED) {
        OS_FILE_LOG_QUIET(a_blQuiet, "refused: a link, not a regular file, or writable by others...<%s>", a_szFilename);
        return OS_STS_ACCESSDENIED;
    }
    if (eosstsOpen != OS_STS_SUCCESS) {
        OS_FILE_LOG_QUIET(a_blQuiet, "Open failed...<%s>", a_szFilename);
        return OS_STS_FAIL;
    }
    ByteZeroLock bytezerolock(posfile.get());
    EOSSTS eossts = bytezerolock.Take(a_lTimeout, a_szFilename);
    if (eossts != OS_STS_SUCCESS) {
        return eossts;
    }
    uint64_t u64Size = 0;
    if (posfile->Size64(&u64Size) != OS_STS_SUCCESS || u64Size >= kWholeFileLimit) {
        OS_FILE_LOG_QUIET(a_blQuiet, "Size failed...<%s>", a_szFilename);
        return OS_STS_FAIL;
    }
    // The limit is inclusive: with a limit of 4096, a 4096-byte file is read and a 4097-byte file
    // gets NOMEMORY.
    if (u64Size > a_readkind.u64Limit) {
        OS_FILE_LOG_QUIET(a_blQuiet, "file too large...%llu <%s>", static_cast<unsigned long long>(u64Size),
                          a_szFilename);
        return OS_STS_NOMEMORY;
    }
    // A caller's buffer holds the file and a terminator, or nothing is read.
    if (a_sizetBuffer > 0 && u64Size >= a_sizetBuffer) {
        OS_FILE_LOG_QUIET(a_blQuiet, "buffer overflow...%u <%s>", static_cast<unsigned>(a_sizetBuffer), a_szFilename);
        return OS_STS_NOMEMORY;
    }
    char *pchBuffer = static_cast<char *>(a_pvData);
    if (a_sizetBuffer == 0) {
        // One byte more than the file is allocated, so an empty file still gets a non-null buffer.
        pchBuffer =
            static_cast<char *>(OsMemAlloc(static_cast<size_t>(u64Size) + 1, __FILE__, __LINE__, OS_LOGFLAG_NORMAL));
        if (pchBuffer == nullptr) {
            OS_LOG(OS_LOGLEVEL_ERROR, "OsMemAlloc failed...");
            return OS_STS_FAIL;
        }
    }
    uint32_t u32Read = 0;
    // An empty file skips Read and succeeds with a count of 0.
    if (u64Size > 0 && posfile->Read(pchBuffer, static_cast<uint32_t>(u64Size), &u32Read) != OS_STS_SUCCESS) {
        OS_FILE_LOG_QUIET(a_blQuiet, "Read failed...<%s>", a_szFilename);
        // Only a buffer allocated here is freed; a caller's buffer is left to the caller.
        if (a_sizetBuffer == 0) {
            OsMemFree(pchBuffer, __FILE__, __LINE__, OS_LOGFLAG_NORMAL);
        }
        return OS_STS_FAIL;
    }
    if (a_sizetBuffer == 0) {
        *static_cast<char **>(a_pvData) = pchBuffer;
    }
    // The count reported is what Read delivered.
    if (a_psizetBytes != nullptr) {
        *a_psizetBytes = u32Read;
    }
    return OS_STS_SUCCESS;
}

EOSSTS WriteWhole(const char *a_szFilename, const void *a_pvData, uint8_t a_blQuiet, int32_t a_lTimeout,
                  size_t a_sizetBytes, uint32_t a_u32Mode, uint32_t a_u32Flags)
{
    if (a_szFilename == nullptr || a_pvData == nullptr) {
        OS_LOG(OS_LOGLEVEL_ERROR, "null argument...");
        return OS_STS_FAIL;
    }
    // A byte count of 0 means the data is a C string and its strlen is written; an empty string
    // writes an empty file.
    size_t sizetBytes = a_sizetBytes != 0 ? a_sizetBytes : strlen(static_cast<const char *>(a_pvData));
    if (sizetBytes >= kWholeFileLimit) {
        OS_FILE_LOG_QUIET(a_blQuiet, "Write failed...<%s>", a_szFilename);
        return OS_STS_FAIL;
    }
    FileHolder posfile = FileNew();
    if (posfile == nullptr) {
        return OS_STS_FAIL;
    }
    // An existing file is opened as Windows would open it, so that a holder
    // who shares no writing, or a read-only file, still refuses the write,
    // and so that the byte-zero lock keeps readers and writers in turn. The
    // bytes go beside it and replace it whole: a full disk or a killed
    // writer leaves the old content.
    EOSSTS eossts = posfile->Open(a_szFilename, OS_FILEOPEN_OPENEXISTING, OS_FILEACCESS_WRITE, OS_FILESHARE_READWRITE);
    // FILENOTFOUND means there is nothing to open and the file will be created new. In that case
    // no lock is taken, because the holder has no open file.
    if (eossts != OS_STS_SUCCESS && eossts != OS_STS_FILENOTFOUND) {
        OS_FILE_LOG_QUIET(a_blQuiet, "Open failed...<%s>", a_szFilename);
        return OS_STS_FAIL;
    }
    ByteZeroLock bytezerolock(posfile.get());
    if (eossts == OS_STS_SUCCESS) {
        eossts = bytezerolock.Take(a_lTimeout, a_szFilename);
        if (eossts != OS_STS_SUCCESS) {
            return eossts;
        }
    }
    OsPlatReplace osplatreplace;
    // The caller's mode and flags go to the replacement, which is written and then committed in
    // place of the named file.
    if (OsPlatReplaceBegin(a_szFilename, a_u32Mode, a_u32Flags, &osplatreplace) != OS_STS_SUCCESS) {
        OS_FILE_LOG_QUIET(a_blQuiet, "Open failed...<%s>", a_szFilename);
        return OS_STS_FAIL;
    }
    OsPlatReplaceWrite(&osplatreplace, a_pvData, sizetBytes);
    // The byte-zero lock is still held here and is released only when the function returns, after
    // the commit.
    if (OsPlatReplaceCommit(&osplatreplace) != OS_STS_SUCCESS) {
        OS_FILE_LOG_QUIET(a_blQuiet, "Write failed...<%s>", a_szFilename);
        return OS_STS_FAIL;
    }
    return OS_STS_SUCCESS;
}

} // namespace

EOSSTS OsFileReadFile(const char *a_szFilename, void *a_pvData, uint8_t a_blQuiet, size_t a_sizetBuffer,
                      size_t *a_psizetBytes, int32_t a_lTimeout)
{
    OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "OsLogReadFile(%s)", a_szFilename != nullptr ? a_szFilename : "");
    // A plain read opens an existing file with no size limit other than the 2^32 cap.
    return ReadWhole(a_szFilename, a_pvData, a_blQuiet, a_sizetBuffer, a_psizetBytes, a_lTimeout,
                     ReadKind{OS_FILEOPEN_OPENEXISTING, UINT64_MAX});
}

EOSSTS OsFileReadTrusted(const char *a_szFilename, char **a_ppszData, uint8_t a_blQuiet, size_t a_sizetLimit,
                         size_t *a_psizetBytes, int32_t a_lTimeout)
{
    OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "OsLogReadFile(%s) trusted", a_szFilename != nullptr ? a_szFilename : "");
    // A trusted read always allocates, so a_ppszData receives an OsMemAlloc buffer that the caller
    // must free with OsMemFree.
    return ReadWhole(a_szFilename, a_ppszData, a_blQuiet, 0, a_psizetBytes, a_lTimeout,
                     ReadKind{OS_FILEOPEN_TRUSTED, a_sizetLimit});
}

EOSSTS OsFileWriteFile(const char *a_szFilename, const void *a_pvData, uint8_t a_blQuiet, uint8_t a_blFlush,
                       int32_t a_lTimeout, size_t a_sizetBytes)
{
    OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "OsLogWriteFile(%s)", a_szFilename != nullptr ? a_szFilename : "");
    // Every replacement is synced before it is renamed into place, so the
    // flush is always done.
    static_cast<void>(a_blFlush);
    // New files get kNewFileMode and no replacement flags.
    return WriteWhole(a_szFilename, a_pvData, a_blQuiet, a_lTimeout, a_sizetBytes, kNewFileMode, 0);
}

EOSSTS OsFileWriteFileMode(const char *a_szFilename, const void *a_pvData, uint8_t a_blQuiet, int32_t a_lTimeout,
                           size_t a_sizetBytes, uint32_t a_u32Mode)
{
    OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "OsLogWriteFile(%s) 0%o", a_szFilename != nullptr ? a_szFilename : "", a_u32Mode);
    // The caller's mode is passed with OS_PLATREPLACE_OWNMODE, where OsFileWriteFile passes 0666
    // and no flags.
    return WriteWhole(a_szFilename, a_pvData, a_blQuiet, a_lTimeout, a_sizetBytes, a_u32Mode, OS_PLATREPLACE_OWNMODE);
}

EOSSTS OsFileReadFileWhen(const char *a_szFilename, int32_t a_lTimeout, int32_t a_lInterval, char **a_ppszData,
                          size_t *a_psizetBytes, const char *a_szCondition, uint32_t a_u32Value, COsThread *a_posthread)
{
    // The outputs are cleared first, so every early return leaves them empty.
    if (a_ppszData != nullptr) {
        *a_ppszData = nullptr;
    }
    if (a_psizetBytes != nullptr) {
        *a_psizetBytes = 0;
    }
    // Both times must be positive; otherwise the loop below would either not run or never advance.
    if (a_szFilename == nullptr || a_szFilename[0] == '\0' || a_lTimeout <= 0 || a_lInterval <= 0) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "bad argument...");
        return OS_STS_BADARG;
    }
    if (a_szCondition == nullptr) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "null argument");
        return OS_STS_BADARG;
    }
    ECONDITION econdition = ConditionOf(a_szCondition);
    if (econdition == COND_NONE) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "We don't support %s", a_szCondition);
        return OS_STS_BADARG;
    }
    // Reads are tried every interval while the summed intervals stay below the time-out: a
    // time-out of 1000 with an interval of 300 tries at 0, 300, 600 and 900, which is four reads.
    // Time spent waiting on a lock is not counted.
    for (int64_t s64Elapsed = 0; s64Elapsed < a_lTimeout; s64Elapsed += a_lInterval) {
        char *pszData = nullptr;
        size_t sizetData = 0;
        // The read is quiet, and it waits for the byte-zero lock for at most one interval.
        EOSSTS eossts = OsFileReadFile(a_szFilename, &pszData, 1, 0, &sizetData, a_lInterval);
        // A read that failed because the lock stayed busy is not taken as a sign of absence. Only
        // another failure together with a missing path meets empty-or-notfound, and it succeeds
        // with no data.
        if (eossts != OS_STS_SUCCESS && eossts != OS_STS_BUSY && eossts != OS_STS_TIMEOUT &&
            econdition == COND_EMPTYORNOTFOUND && !OsPlatPathExists(a_szFilename)) {
            return OS_STS_SUCCESS;
        }
        // On a match, the buffer is handed to the caller or freed when the caller wants no data.
        if (eossts == OS_STS_SUCCESS && ConditionMet(econdition, sizetData, a_u32Value)) {
            if (a_ppszData != nullptr) {
                *a_ppszData = pszData;
            } else {
                OsMemFree(pszData, __FILE__, __LINE__, OS_LOGFLAG_NORMAL);
            }
            if (a_psizetBytes != nullptr) {
                *a_psizetBytes = sizetData;
            }
            return OS_STS_SUCCESS;
        }
        // Data that did not meet the condition is freed before the next try.
        if (pszData != nullptr) {
            OsMemFree(pszData, __FILE__, __LINE__, OS_LOGFLAG_NORMAL);
        }
        if (!WaitInterval(a_posthread, a_lInterval)) {
            return OS_STS_CANCELLED;
        }
    }
    // Running out of time is reported as FILENOTFOUND, even when the file existed and only the
    // condition was never met.
    return OS_STS_FILENOTFOUND;
}

EOSSTS OsFileCopy(const char *a_szFilename, const char *a_szNewFilename)
{
    if (a_szFilename == nullptr || a_szNewFilename == nullptr) {
        OS_LOG(OS_LOGLEVEL_ERROR, "null argument...");
        return OS_STS_BADARG;
    }
    // The details of a failure are logged only at debug level, and the platform error is cleared.
    if (OsPlatFileCopy(a_szFilename, a_szNewFilename) != OS_STS_SUCCESS) {
        OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "CopyFile failed...");
        OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "src: %s", a_szFilename);
        OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "dst: %s", a_szNewFilename);
        OsPlatSetLastError(0);
        return OS_STS_FAIL;
    }
    return OS_STS_SUCCESS;
}

EOSSTS OsFileCopyTree(const char *a_szSource, const char *a_szDestination, uint8_t a_blRecurse,
                      OsFileCopyTreeCallback a_pfnCallback, void *a_pvUser)
{
    if (a_szSource == nullptr || a_szDestination == nullptr) {
        OS_LOG(OS_LOGLEVEL_ERROR, "null argument...");
        return OS_STS_BADARG;
    }
    EOSSTS eosstsResult = OS_STS_SUCCESS;
    bool blCreated = false;
    // With a callback, the destination is created only when the first file is copied, so a tree
    // whose files are all cancelled leaves no empty folder. Without a callback, it is created at
    // once.
    if (a_pfnCallback == nullptr) {
        eosstsResult = MakeDestination(a_szDestination);
        blCreated = true;
    }
    char szPattern[OS_FILE_PATHSIZE];
    if (!JoinPath(szPattern, a_szSource, "*")) {
        // A creation error takes priority over a path that does not fit.
        return eosstsResult != OS_STS_SUCCESS ? eosstsResult : OS_STS_FAIL;
    }
    // The walk goes on past failures, and the first failure is returned.
    EOSSTS eosstsCopy = ForEachMatch(szPattern, false, [&](OsFileInfo *a_posfileinfo) {
        return a_posfileinfo->eosfiletype == OS_FILETYPE_DIRECTORY
                   ? CopyTreeFolder(a_posfileinfo, a_szDestination, a_blRecurse, a_pfnCallback, a_pvUser)
                   : CopyTreeFile(a_posfileinfo, a_szDestination, a_pfnCallback, a_pvUser, &blCreated);
    });
    return eosstsResult != OS_STS_SUCCESS ? eosstsResult : eosstsCopy;
}

EOSSTS OsFileCreateDirectory(const char *a_szDirectory, const void *a_pvSecurityAttributes)
{
    if (a_szDirectory == nullptr) {
        OS_LOG(OS_LOGLEVEL_ERROR, "a_szDirectory is NULL...");
        return OS_STS_FAIL;
    }
    // The trace settings are read first, so the trace lines below see them.
    TraceInit();
    // The exact name: a level present only in another case is not there
    // for mkdir.
    if (OsPlatPathExists(a_szDirectory)) {
        TraceLine("exists: %15.15s %15.15s %s\r\n", s_szProgramBase, s_szModuleBase, a_szDirectory);
        return OS_STS_ALREADYEXISTS;
    }
    OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "Creating directory...<%s>", a_szDirectory);
    // The security attributes are never read; only whether they are non-null decides, together
    // with the users-folder setting, if shared folders are asked for.
    EOSSTS eossts = CreateLevels(a_szDirectory, a_pvSecurityAttributes != nullptr && !CfgUseUsersFolder());
    if (eossts == OS_STS_SUCCESS) {
        // CreateLevels writes its own error trace line; only success is traced here.
        TraceLine("pass:   %15.15s %15.15s %s\r\n", s_szProgramBase, s_szModuleBase, a_szDirectory);
    }
    return eossts;
}

EOSSTS OsFileDelete(const char *a_szFilename, int32_t a_eosfiletype, uint8_t a_blRecurse, uint8_t a_blPattern)
{
    if (a_szFilename == nullptr) {
        OS_LOG(OS_LOGLEVEL_ERROR, "a_szFilename is null...");
        return OS_STS_BADARG;
    }
    // With the pattern flag, the name is searched as a pattern and each match is deleted.
    if (a_blPattern != 0) {
        return DeleteMatches(a_szFilename, a_eosfiletype, a_blRecurse);
    }
    // Without the pattern flag, only '*' is checked for; any other character is taken as part of
    // the name.
    if (strchr(a_szFilename, '*') != nullptr) {
        OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "we don't support deleting with wildcards...");
        return OS_STS_BADARG;
    }
    OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "Delete: <%s> %d %d", a_szFilename, static_cast<int>(a_eosfiletype),
                 static_cast<int>(a_blRecurse));
    // The entry must exist and have exactly the type given: deleting a folder as FILE fails, and
    // so does a missing entry.
    if (TypeOf(a_szFilename) != a_eosfiletype) {
        return OS_STS_FAIL;
    }
    if (a_eosfiletype == OS_FILETYPE_DIRECTORY) {
        // Without recursion, a folder that still has entries fails at OsPlatFolderRemove.
        if (a_blRecurse != 0) {
            // The Linux form of "normal attributes": a folder without write or
            // search permission cannot be emptied.
            OsPlatFolderOpenUp(a_szFilename);
            EOSSTS eossts = DeleteContents(a_szFilename);
            if (eossts != OS_STS_SUCCESS) {
                return eossts;
            }
        }
        if (OsPlatFolderRemove(a_szFilename) != OS_STS_SUCCESS) {
            OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "RemoveDirectory failed...%s", a_szFilename);
            return OS_STS_FAIL;
        }
        return OS_STS_SUCCESS;
    }
    if (a_eosfiletype == OS_FILETYPE_FILE) {
        if (OsPlatFileRemove(a_szFilename) != OS_STS_SUCCESS) {
            OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "DeleteFile failed...%s", a_szFilename);
            return OS_STS_FAIL;
        }
        return OS_STS_SUCCESS;
    }
    // An entry of any other type, such as SYSTEM, is never deleted.
    return OS_STS_FAIL;
}

bool OsFileExists(const char *a_szFilename)
{
    if (a_szFilename == nullptr) {
        OS_LOG(OS_LOGLEVEL_ERROR, "a_szFilename is NULL");
        return false;
    }
    // An entry of any type counts as existing.
    return TypeOf(a_szFilename) != 0;
}

EOSSTS OsFileFindFirst(const char *a_szPattern, OsFileInfo *a_posfileinfo)
{
    if (a_szPattern == nullptr || a_posfileinfo == nullptr) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "null argument...%p %p", static_cast<const void *>(a_szPattern),
               static_cast<void *>(a_posfileinfo));
        return OS_STS_BADARG;
    }
    char szPattern[OS_FILE_PATHSIZE];
    // The pattern is copied so the caller's string is left untouched while it is normalised to '/'
    // separators.
    SStrCpy(szPattern, sizeof(szPattern), a_szPattern);
    OsFilePathNormalize(szPattern, '/');
    size_t sizetPattern = strlen(szPattern);
    // One trailing slash is removed, so "dir/" looks up the folder itself instead of an empty name
    // inside it.
    if (sizetPattern > 0 && szPattern[sizetPattern - 1] == '/') {
        szPattern[sizetPattern - 1] = '\0';
    }
    // The info is zeroed before the search, so on failure pvFind is null and a later
    // OsFileFindNext returns FILENOTFOUND.
    memset(a_posfileinfo, 0, sizeof(*a_posfileinfo));
    OsPlatFind *posplatfind = nullptr;
    OsPlatFindData osplatfinddata;
    if (OsPlatFindFirst(szPattern, &posplatfind, &osplatfinddata) != OS_STS_SUCCESS) {
        OsPlatSetLastError(0);
        return OS_STS_FILENOTFOUND;
    }
    FillInfo(a_posfileinfo, osplatfinddata);
    FirstFullPath(a_posfileinfo, szPattern);
    // The search stays open from here on; the caller must end it with OsFileFindClose.
    a_posfileinfo->pvFind = posplatfind;
    return OS_STS_SUCCESS;
}

EOSSTS OsFileFindNext(OsFileInfo *a_posfileinfo)
{
    if (a_posfileinfo == nullptr) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "a_posfileinfo is null...");
        return OS_STS_BADARG;
    }
    if (a_posfileinfo->pvFind == nullptr) {
        return OS_STS_FILENOTFOUND;
    }
    OsPlatFindData osplatfinddata;
    if (OsPlatFindNext(static_cast<OsPlatFind *>(a_posfileinfo->pvFind), &osplatfinddata) != OS_STS_SUCCESS) {
        CloseSearch(a_posfileinfo);
        return OS_STS_FILENOTFOUND;
    }
    // The folder part of the previous path is reused: "/a/b/x.txt" is cut to "/a/b/" and the new
    // name is appended.
    char *pszSlash = strrchr(a_posfileinfo->szPath, '/');
    if (pszSlash == nullptr) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "szToken is null...");
        CloseSearch(a_posfileinfo);
        return OS_STS_FILENOTFOUND;
    }
    pszSlash[1] = '\0';
    FillInfo(a_posfileinfo, osplatfinddata);
    // A name that does not fit is logged, but the entry is still returned.
    if (SStrCat(a_posfileinfo->szPath, sizeof(a_posfileinfo->szPath), a_posfileinfo->szName) != 0) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "buffer overflow...%u <%s>", static_cast<unsigned>(OS_FILE_PATHSIZE),
               a_posfileinfo->szName);
    }
    return OS_STS_SUCCESS;
}

EOSSTS OsFileFindClose(OsFileInfo *a_posfileinfo)
{
    if (a_posfileinfo == nullptr) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "a_posfileinfo is null...");
        return OS_STS_BADARG;
    }
    OsPlatFindClose(static_cast<OsPlatFind *>(a_posfileinfo->pvFind));
    // Zeroing nulls pvFind, so a later OsFileFindNext on the same info returns FILENOTFOUND.
    memset(a_posfileinfo, 0, sizeof(*a_posfileinfo));
    return OS_STS_SUCCESS;
}

EOSSTS OsFileGetCurrentDirectory(char *a_szDirectory, size_t a_sizetDirectory)
{
    if (a_szDirectory == nullptr) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "a_szDirectory is null...");
        return OS_STS_BADARG;
    }
    EOSSTS eossts = OsPlatGetCurrentFolder(a_szDirectory, a_sizetDirectory);
    // NOMEMORY is passed through unchanged; every other failure becomes FAIL.
    if (eossts == OS_STS_SUCCESS || eossts == OS_STS_NOMEMORY) {
        return eossts;
    }
    return OS_STS_FAIL;
}

EOSSTS OsFileSetCurrentDirectory(const char *a_szDirectory)
{
    if (a_szDirectory == nullptr) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "a_szDirectory is null...");
        return OS_STS_BADARG;
    }
    if (OsPlatSetCurrentFolder(a_szDirectory) != OS_STS_SUCCESS) {
        // Only FAIL is reported, and the platform error is cleared.
        OsPlatSetLastError(0);
        return OS_STS_FAIL;
    }
    return OS_STS_SUCCESS;
}

void GetSafeFileName(char *a_szDst, size_t a_sizetDst, const char *a_szSrc)
{
    if (a_szDst == nullptr || a_sizetDst == 0 || a_szSrc == nullptr) {
        OS_LOG(OS_LOGLEVEL_ERROR, "GetSafeFileName failed (bad argument)...%p %u %p", static_cast<void *>(a_szDst),
               static_cast<unsigned>(a_sizetDst), static_cast<const void *>(a_szSrc));
        return;
    }
    size_t sizetSrc = strlen(a_szSrc);
    // A source of exactly the size would leave no room for the terminator.
    if (sizetSrc >= a_sizetDst) {
        OS_LOG(OS_LOGLEVEL_ERROR, "GetSafeFileName failed (destination string is too short...%s", a_szSrc);
        return;
    }
    // The loop runs up to the terminator at index sizetSrc, and each character outside A to Z, a
    // to z, 0 to 9, '-' and '_' becomes '_': "my file.txt" gives "my_file_txt". On the early
    // returns above, a_szDst is left unchanged.
    for (size_t sizetIndex = 0; sizetIndex <= sizetSrc; ++sizetIndex) {
        char ch = a_szSrc[sizetIndex];
        bool blKeep = ch == '\0' || ch == '-' || ch == '_' || (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'z') ||
                      (ch >= 'A' && ch <= 'Z');
        a_szDst[sizetIndex] = blKeep ? ch : '_';
    }
}

EOSSTS OsFileGetTimedLogName(const char *a_szName, char *a_szDst, size_t a_sizetDst)
{
    if (a_szName == nullptr || a_szDst == nullptr) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "null argument...%p %p", static_cast<const void *>(a_szName),
               static_cast<void *>(a_szDst));
        return OS_STS_BADARG;
    }
    // The result is the log folder, then the local time as HHMMSS, then the name. If the time
    // cannot be read, the time part is empty. The result is always success.
    const char *pszFolder = CfgGet(OS_CFGTAG_LOGDIRECTORY);
    SStrCpy(a_szDst, a_sizetDst, pszFolder != nullptr ? pszFolder : "");
    char szTime[16] = "";
    OsTimeRecord timerecord = {};
    if (OsTimeLocal(&timerecord, 0, nullptr) == OS_STS_SUCCESS) {
        SStrPrintf(szTime, sizeof(szTime), "%02d%02d%02d", timerecord.u16Hour, timerecord.u16Minute,
                   timerecord.u16Second);
    }
    // The time is added as a path part, and the name is attached to it with no separator: 13:05:09
    // and "x.log" give a last part of "130509x.log".
    PathAppend(a_szDst, a_sizetDst, szTime);
    SStrCat(a_szDst, a_sizetDst, a_szName);
    return OS_STS_SUCCESS;
}

EOSSTS OsFileGetTempDirectory(char *a_szTempDir, size_t a_sizetTempDir)
{
    if (a_szTempDir == nullptr) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "a_szTempDir is null...");
        return OS_STS_BADARG;
    }
    const char *pszFolder = CfgGet(OS_CFGTAG_TMPDIRECTORY);
    // Without a configuration, the output is empty and the call still succeeds.
    SStrCpy(a_szTempDir, a_sizetTempDir, pszFolder != nullptr ? pszFolder : "");
    OsSyncSpinLock(&s_u32TempLock);
    // Only the first call with a non-empty configured folder tries to create it; the result of
    // that attempt is ignored and the flag is set regardless.
    if (!s_blTempCreated && pszFolder != nullptr && pszFolder[0] != '\0') {
        OsFileCreateDirectory(pszFolder, nullptr);
        s_blTempCreated = true;
    }
    OsSyncSpinUnlock(&s_u32TempLock);
    return OS_STS_SUCCESS;
}

EOSSTS OsFileGetTempFileName(const char *a_szTempDir, char *a_szTempName, const char *a_szTempPrefix,
                             size_t a_sizetTempName)
{
    if (a_szTempDir == nullptr) {
        OS_LOG(OS_LOGLEVEL_ERROR, "a_szTempDir is NULL...%d", static_cast<int>(a_sizetTempName));
        return OS_STS_BADARG;
    }
    if (a_szTempName == nullptr) {
        OS_LOG(OS_LOGLEVEL_ERROR, "a_szTempName is NULL...");
        return OS_STS_BADARG;
    }
    if (a_szTempPrefix == nullptr) {
        OS_LOG(OS_LOGLEVEL_ERROR, "a_szTempPrefix is NULL...");
        return OS_STS_BADARG;
    }
    // On failure, the output is emptied when it has room for at least a terminator.
    if (OsPlatTempFileName(a_szTempDir, a_szTempPrefix, a_szTempName, a_sizetTempName) != OS_STS_SUCCESS) {
        OS_LOG(OS_LOGLEVEL_ERROR, "GetTempFileName failed...<%s>", a_szTempDir);
        if (a_sizetTempName > 0) {
            a_szTempName[0] = '\0';
        }
        OsPlatSetLastError(0);
        return OS_STS_FAIL;
    }
    return OS_STS_SUCCESS;
}

EOSSTS SetFileAccess(const char *a_szFilename, int32_t a_eosfileaccess, uint8_t a_blRecurse, int32_t a_lDepth)
{
    if (a_szFilename == nullptr) {
        OS_LOG(OS_LOGLEVEL_ERROR, "a_szFilename is null...");
        return OS_STS_BADARG;
    }
    char szPath[OS_FILE_PATHSIZE];
    SStrCpy(szPath, sizeof(szPath), a_szFilename);
    // Trailing '/' and '\' are removed, so "dir//" becomes "dir" and the search finds the folder
    // itself.
    for (size_t sizetPath = strlen(szPath);
         sizetPath > 0 && (szPath[sizetPath - 1] == '/' || szPath[sizetPath - 1] == '\\'); --sizetPath) {
        szPath[sizetPath - 1] = '\0';
    }
    int32_t eosfiletype = TypeOf(szPath);
    if (eosfiletype == 0) {
        OS_LOG(OS_LOGLEVEL_ERROR, "Can't find file to set its access: %s", szPath);
        return OS_STS_FILENOTFOUND;
    }
    char szPattern[OS_FILE_PATHSIZE];
    // Children are handled before their folder, one level deeper each time; their results are not
    // checked.
    if (a_blRecurse != 0 && eosfiletype == OS_FILETYPE_DIRECTORY && JoinPath(szPattern, szPath, "*")) {
        OsFileInfo osfileinfo = {};
        for (EOSSTS eosstsFind = OsFileFindFirst(szPattern, &osfileinfo); eosstsFind == OS_STS_SUCCESS;
             eosstsFind = OsFileFindNext(&osfileinfo)) {
            if (!IsDotOrDotDot(osfileinfo.szName)) {
                SetFileAccess(osfileinfo.szPath, a_eosfileaccess, a_blRecurse, a_lDepth + 1);
            }
        }
        OsFileFindClose(&osfileinfo);
    }
    if (a_eosfileaccess != OS_FILEACCESS_READ && a_eosfileaccess != OS_FILEACCESS_READWRITE) {
        OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "Invalid file access for SetFileAccess: %d", static_cast<int>(a_eosfileaccess));
        return OS_STS_BADARG;
    }
    if (OsPlatFileSetReadOnly(szPath, a_eosfileaccess == OS_FILEACCESS_READ) != OS_STS_SUCCESS) {
        return OS_STS_FAIL;
    }
    // Only the outermost call (depth 0) sleeps, so a whole tree costs one sleep rather than one
    // for each entry.
    if (a_lDepth == 0) {
        OsSleep(1, __FILE__, __LINE__);
    }
    return OS_STS_SUCCESS;
}

void OsFileTerminateStatic()
{
    // After the reset, the next TraceInit reads the environment again and the next
    // OsFileGetTempDirectory tries to create the temp folder again.
    OsSyncSpinLock(&s_u32TraceLock);
    s_blTraceRead = false;
    s_szTracePath[0] = '\0';
    s_szProgramBase[0] = '\0';
    s_szModuleBase[0] = '\0';
    OsSyncSpinUnlock(&s_u32TraceLock);
    OsSyncSpinLock(&s_u32TempLock);
    s_blTempCreated = false;
    OsSyncSpinUnlock(&s_u32TempLock);
}
