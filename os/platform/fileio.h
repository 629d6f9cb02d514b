// Stand-in for the file-handle family (CreateFileW, ReadFile, WriteFile,
// SetFilePointerEx, GetFileSizeEx, SetEndOfFile, FlushFileBuffers,
// GetFileTime, SetFileTime, CloseHandle). Windows' share modes and its
// mandatory byte-range locks are emulated here and in filelock.h, for the
// processes that use this library only; the file object is their one user.
#pragma once

#include <cstddef>
#include <cstdint>

#include "os_types.h"

// Access and share bits; an access of 0 is a query (no data access).
constexpr uint32_t OS_PLATFILE_READ = 0x1;
constexpr uint32_t OS_PLATFILE_WRITE = 0x2;

enum EOSPLATCREATE : uint32_t {
    OS_PLATCREATE_ALWAYS = 1,     // create, or empty an existing file
    OS_PLATCREATE_EXISTING = 2,   // open an existing file
    OS_PLATCREATE_OPENALWAYS = 3, // open, or create a missing file
    OS_PLATCREATE_TEMPORARY = 4,  // as ALWAYS, for a marker with a known name in a shared folder: a
                                  // link is not followed, a new file gets 0600, and only a regular
                                  // file of this user with no second hard link is taken
    OS_PLATCREATE_FOLDER = 5,     // open an existing folder
    OS_PLATCREATE_TRUSTED = 6,    // open an existing file whose content decides what runs: a link is
                                  // not followed, and only a regular file of root or this user that
                                  // neither group nor others can write is taken
    OS_PLATCREATE_SHARED = 7,     // as OPENALWAYS, for a lock file with a known name in a shared
                                  // folder that the users of one group open: as TEMPORARY a link is
                                  // not followed and only a regular file with no second hard link
                                  // is taken; the opener's own empty file gets the shared mode on
                                  // its descriptor
};

// An open file: the data descriptor and the descriptor that carries the
// share-mode markers (the same one, a second read-only one for a write-only
// file, -1 for a query or a folder).
struct OsPlatFile {
    int hData;
    int hShare;
    uint32_t u32Access;
};

// Sets both descriptors to -1.
void OsPlatFileInit(OsPlatFile *a_posplatfile);

// Opens or creates a file; a query (access 0) never creates one, and a
// folder takes no part in share modes. No open waits: a FIFO without a
// peer opens at once for reading (and fails for writing). 0; OS_STS_FILENOTFOUND (missing file or
// folder), OS_STS_ACCESSDENIED (refused, read-only, a folder opened as a
// file), OS_STS_SHARINGVIOLATION (another open does not share what this one
// asks, or this one does not share what another holds), OS_STS_FAIL for
// anything else; a refused trusted file OS_STS_ACCESSDENIED with ELOOP or
// EACCES. The errno stays in the last error; a sharing violation
// leaves EBUSY there.
EOSSTS OsPlatFileCreate(const char *a_szName, EOSPLATCREATE a_eosplatcreate, uint32_t a_u32Access, uint32_t a_u32Share,
                        OsPlatFile *a_posplatfile);

// Options of OsPlatFileCreateBlock.
constexpr uint32_t OS_PLATBLOCK_EXCLUSIVE = 0x1; // a new file only: an existing name fails

// Opens or creates the file behind a shared block, which often lies in a
// folder other users can write: a link at the name is never followed, a new
// file gets mode 0600, and only a regular file of this user is taken
// (OS_STS_ACCESSDENIED otherwise, last error ELOOP or EACCES). Every open
// shares read and write. OS_PLATCREATE_ALWAYS empties an existing file,
// but not while another open holds it (OS_STS_SHARINGVIOLATION): a process
// mapping it would die on its next touch. *a_pblExisted (may be null) is 1
// when the file was there before.
EOSSTS OsPlatFileCreateBlock(const char *a_szName, EOSPLATCREATE a_eosplatcreate, uint32_t a_u32Access,
                             uint32_t a_u32Options, OsPlatFile *a_posplatfile, uint8_t *a_pblExisted);

// Closes both descriptors, which drops every lock they hold; with a name,
// unlinks it first (delete on close). Harmless on a closed file.
void OsPlatFileClose(OsPlatFile *a_posplatfile, const char *a_szDeleteName);

bool OsPlatFileIsOpen(const OsPlatFile *a_posplatfile);
// True for an open regular file; false for a device, FIFO, socket or
// folder, and for a closed file.
bool OsPlatFileIsRegular(const OsPlatFile *a_posplatfile);

// Reads or writes at the current position until every byte is moved, the
// end of the file is met (reads) or the system refuses; EINTR and short
// transfers are retried. *a_psizetDone is what was moved either way. A
// range that another holder has locked against this access is refused as
// Windows refuses it (EAGAIN, nothing moved). A write first reserves its
// space, so a full disk refuses it (ENOSPC) before anything is written
// wherever the file system can reserve. 0 or OS_STS_FAIL with the errno
// in the last error.
EOSSTS OsPlatFileRead(const OsPlatFile *a_posplatfile, void *a_pvBuffer, size_t a_sizetBytes, size_t *a_psizetDone);
EOSSTS OsPlatFileWrite(const OsPlatFile *a_posplatfile, const void *a_pvBuffer, size_t a_sizetBytes,
                       size_t *a_psizetDone);

// a_lWhence is SEEK_SET, SEEK_CUR or SEEK_END. 0 with the new position, or
// OS_STS_FAIL (a negative result position, for one).
EOSSTS OsPlatFileSeek(const OsPlatFile *a_posplatfile, int64_t a_s64Distance, int a_lWhence, uint64_t *a_pu64Position);
EOSSTS OsPlatFileSize(const OsPlatFile *a_posplatfile, uint64_t *a_pu64Size);
// Cuts or extends the file at the current position.
EOSSTS OsPlatFileSetEnd(const OsPlatFile *a_posplatfile);
EOSSTS OsPlatFileSync(const OsPlatFile *a_posplatfile);
// Tells the system the file will be read from start to end.
void OsPlatFileAdviseSequential(const OsPlatFile *a_posplatfile);

// Raw file times: 100-ns units since 1601, UTC.
EOSSTS OsPlatFileGetTimes(const OsPlatFile *a_posplatfile, uint64_t *a_pu64Access, uint64_t *a_pu64Write);
EOSSTS OsPlatFileSetTimes(const OsPlatFile *a_posplatfile, uint64_t a_u64Access, uint64_t a_u64Write);

// Conversions between a time in seconds and nanoseconds and a raw file time.
uint64_t OsPlatFileTimeFromUnix(int64_t a_s64Seconds, int64_t a_s64Nanoseconds);
void OsPlatFileTimeToUnix(uint64_t a_u64FileTime, int64_t *a_ps64Seconds, int64_t *a_ps64Nanoseconds);
