// Whole-file and folder operations: read and write a file in one call
// (optionally under a lock of its byte 0), wait for a file's size, copy,
// create, delete and find files and folders, the current folder, safe and
// temporary names, and the read-only attribute. Walks never follow links.
#pragma once

#include <cstddef>
#include <cstdint>

#include "os_types.h"

class COsThread;

enum EOSFILETYPE : int32_t {
    OS_FILETYPE_DIRECTORY = 1,
    OS_FILETYPE_FILE = 2,   // a regular file or a link (never followed)
    OS_FILETYPE_SYSTEM = 3, // a device, FIFO or socket
};

// The find record, zero-filled by the caller or by OsFileFindFirst.
struct OsFileInfo {
    char szName[512];                // as the folder holds it (UTF-8)
    char szNameLower[512];           // the same with ASCII letters in lower case
    char szPath[512];                // absolute path of the entry
    uint32_t u32Size;                // low 32 bits
    int32_t eosfiletype;             // EOSFILETYPE
    int32_t eosfileaccess;           // EOSFILEACCESS: 1 read-only (no owner write bit), 3 read and write
    OsTimeRecord timerecordAccessed; // UTC
    OsTimeRecord timerecordModified; // UTC
    void *pvFind;                    // the open search; null when none
};

// Handed to the callback of OsFileCopyTree.
struct OsFileCopyTreeRecord {
    uint32_t u32Size;        // sizeof(OsFileCopyTreeRecord)
    OsFileInfo *posfileinfo; // the file about to be copied; null for a folder
    const char *pszSource;   // the entry's source path
    void *pvUser;            // the caller's value
};

// 0 go on, OS_STS_CANCELLED skip the entry, OS_STS_NOMORE (folders only)
// copy the folder's whole tree without asking again.
typedef EOSSTS (*OsFileCopyTreeCallback)(OsFileCopyTreeRecord *a_posfilecopytreerecord);

// Reads a whole file. a_sizetBuffer 0: a_pvData is the address of a
// pointer that receives tracked memory (free with OsMemFree) of the size
// plus a zeroed byte; else a_pvData is the caller's buffer, which must hold
// the file and a terminator (2 when it cannot, nothing read). A lock time-out
// of 0 or more reads under a lock of byte 0. 0; 257 missing; 5 lock
// time-out; the lock's status for other lock failures; 1 other failures
// (also a file of 4 GiB or more).
EOSSTS OsFileReadFile(const char *a_szFilename, void *a_pvData, uint8_t a_blQuiet, size_t a_sizetBuffer,
                      size_t *a_psizetBytes, int32_t a_lTimeout);

// Replaces the file's content with the data (a_sizetBytes 0: its text
// length), creating the file when missing. Space is reserved before the old
// content is touched, so a full disk leaves it as it was where the file
// system can reserve. 0; 5 lock time-out; the lock's status; 1 otherwise.
EOSSTS OsFileWriteFile(const char *a_szFilename, const void *a_pvData, uint8_t a_blQuiet, uint8_t a_blFlush,
                       int32_t a_lTimeout, size_t a_sizetBytes);
// The same, but the file ends with exactly a_u32Mode, whatever an older
// file's mode or the umask: for files that other users' programs read and
// that their owner check accepts.
EOSSTS OsFileWriteFileMode(const char *a_szFilename, const void *a_pvData, uint8_t a_blQuiet, int32_t a_lTimeout,
                           size_t a_sizetBytes, uint32_t a_u32Mode);

// OsFileReadFile into tracked memory, for a file whose content decides
// what runs: never through a link and only a regular file of root or this
// user that neither group nor others can write (OS_STS_ACCESSDENIED, logged
// unless quiet), of at most a_sizetLimit bytes (OS_STS_NOMEMORY).
EOSSTS OsFileReadTrusted(const char *a_szFilename, char **a_ppszData, uint8_t a_blQuiet, size_t a_sizetLimit,
                         size_t *a_psizetBytes, int32_t a_lTimeout);

// Reads the file every poll interval until its size meets the condition
// ("<=", "<", "=", "!=", ">", ">=", or "empty-or-notfound": size at most
// the value or no file; conditions in any case). 0 met (with the text in
// tracked memory when asked for); 257 time-out; 8 the thread was asked to
// stop; 3 bad argument.
EOSSTS OsFileReadFileWhen(const char *a_szFilename, int32_t a_lTimeout, int32_t a_lInterval, char **a_ppszData,
                          size_t *a_psizetBytes, const char *a_szCondition, uint32_t a_u32Value,
                          COsThread *a_posthread);

// Copies one file; an existing destination is refused (1).
EOSSTS OsFileCopy(const char *a_szFilename, const char *a_szNewFilename);

// Copies the files of a folder, and with a_blRecurse its folders; a link is
// recreated as a link. With a callback a destination folder is made only
// when something is copied into it. 0, or the first failure met.
EOSSTS OsFileCopyTree(const char *a_szSource, const char *a_szDestination, uint8_t a_blRecurse,
                      OsFileCopyTreeCallback a_pfnCallback, void *a_pvUser);

// Creates every missing level. a_pvSecurityAttributes (optional) asks for
// folders that several users write: group-writable, never world-writable.
// 0; 261 the path exists; 257, 258 or 1 when a level cannot be made.
EOSSTS OsFileCreateDirectory(const char *a_szDirectory, const void *a_pvSecurityAttributes);

// Deletes a file (a_eosfiletype 2) or a folder (1, with a_blRecurse
// everything in it). With a_blPattern every match of the pattern is
// deleted (results ignored, "." and ".." never). 0; 1 missing, of another
// type or refused; 3 null name or a '*' without a_blPattern.
EOSSTS OsFileDelete(const char *a_szFilename, int32_t a_eosfiletype, uint8_t a_blRecurse, uint8_t a_blPattern);

// True when the name (or pattern) matches an entry, without regard to case.
bool OsFileExists(const char *a_szFilename);

// Finds the entries that match the last component (see findfile.h): 0 with
// the first, 257 when none; 3 null argument.
EOSSTS OsFileFindFirst(const char *a_szPattern, OsFileInfo *a_posfileinfo);
// 0 with the next; 257 at the end, the search then closed.
EOSSTS OsFileFindNext(OsFileInfo *a_posfileinfo);
// Closes the search and zeroes the record.
EOSSTS OsFileFindClose(OsFileInfo *a_posfileinfo);

// 0; 2 when the path and its terminator do not fit; 1 on failure.
EOSSTS OsFileGetCurrentDirectory(char *a_szDirectory, size_t a_sizetDirectory);
// Process-wide. 0; 1 refused; 3 null.
EOSSTS OsFileSetCurrentDirectory(const char *a_szDirectory);

// The source with every character other than an ASCII letter, digit, '-'
// or '_' replaced by '_'; refused (logged) when it does not fit.
void GetSafeFileName(char *a_szDst, size_t a_sizetDst, const char *a_szSrc);

// The configuration's log folder, the local time as "hhmmss" appended as a
// path part, then the name appended directly.
EOSSTS OsFileGetTimedLogName(const char *a_szName, char *a_szDst, size_t a_sizetDst);

// The configuration's temporary folder, created by the first call.
EOSSTS OsFileGetTempDirectory(char *a_szTempDir, size_t a_sizetTempDir);

// Creates a new empty file a_szTempDir/a_szTempPrefix plus a unique part
// and names it. 0; 1 with an empty out when it cannot be made; 3 null.
EOSSTS OsFileGetTempFileName(const char *a_szTempDir, char *a_szTempName, const char *a_szTempPrefix,
                             size_t a_sizetTempName);

// 1 read-only (every write bit cleared), 3 owner writable; regular files
// only, a folder's entries with a_blRecurse. 0; 257 not found; 1 refused;
// 3 bad access or null path.
EOSSTS SetFileAccess(const char *a_szFilename, int32_t a_eosfileaccess, uint8_t a_blRecurse, int32_t a_lDepth);

// Forgets the process-wide values the file functions keep (trace path, base
// names, "temporary folder created"); the services stop calls it.
void OsFileTerminateStatic();
