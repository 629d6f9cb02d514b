// The one writer of stored state: a whole file is never rewritten in place.
// The new content goes into a temporary file beside the target (made with
// O_EXCL under a short random name, so no planted name or link can take it
// over), is synced, and is renamed over the target; a failure at any point
// leaves the target as it was and removes the temporary. A symbolic link at
// the target's name is replaced, never followed.
#pragma once

#include <climits>
#include <cstddef>
#include <cstdint>

#include "fileio.h"
#include "os_types.h"

// OsPlatReplaceBegin's flags. Without OS_PLATREPLACE_OWNMODE an existing
// target keeps its permission bits (and its owner, where the caller may set
// it); the caller's mode, less the umask, is for a new file only. With it
// the file gets exactly the caller's mode either way.
constexpr uint32_t OS_PLATREPLACE_OWNMODE = 0x1;

constexpr size_t OS_PLATREPLACE_TEMPSIZE = 24;

// One replacement under way; OsPlatReplaceInit makes it idle.
struct OsPlatReplace {
    int hFolder;
    OsPlatFile osplatfile;      // the temporary
    EOSSTS eossts;              // the first failed write, answered by the commit
    uint32_t u32Error;          // its errno
    char szName[NAME_MAX + 1];  // the target, within the folder
    char szTemp[OS_PLATREPLACE_TEMPSIZE];
};

void OsPlatReplaceInit(OsPlatReplace *a_posplatreplace);

// Creates the temporary for a_szPath. Refused: a name without a last
// component (EISDIR) or one that is too long (ENAMETOOLONG), a missing
// folder (ENOENT), a target that is a folder (EISDIR) or is not writable
// (EACCES: Windows refuses to replace a read-only file, and so does this).
// Every failure leaves the record idle with the errno in the last error.
EOSSTS OsPlatReplaceBegin(const char *a_szPath, uint32_t a_u32Mode, uint32_t a_u32Flags,
                          OsPlatReplace *a_posplatreplace);

// Appends bytes; EINTR and short writes are retried. After a failure every
// later write does nothing and answers that failure again, so a caller may
// write on and look at the commit's answer only.
EOSSTS OsPlatReplaceWrite(OsPlatReplace *a_posplatreplace, const void *a_pvData, size_t a_sizetData);
// A formatted text, of any length.
EOSSTS OsPlatReplacePrintf(OsPlatReplace *a_posplatreplace, const char *a_szFormat, ...)
    __attribute__((format(printf, 2, 3)));

// Syncs the temporary, renames it over the target and syncs the folder.
// After a failed write, the write's failure (with its errno) and nothing
// renamed. The record is idle afterwards either way.
EOSSTS OsPlatReplaceCommit(OsPlatReplace *a_posplatreplace);
// The same, but an existing target wins: then OS_STS_ALREADYEXISTS, the
// target untouched and the temporary removed. For a file that processes
// starting at once create, and each then reads the one that stands.
EOSSTS OsPlatReplaceCommitNoReplace(OsPlatReplace *a_posplatreplace);
// Removes the temporary; the last error is kept. Harmless on an idle record.
void OsPlatReplaceAbort(OsPlatReplace *a_posplatreplace);

// Begin, one write and commit.
EOSSTS OsPlatReplaceFile(const char *a_szPath, const void *a_pvData, size_t a_sizetData, uint32_t a_u32Mode);

// Many files put in place together, for a writer of many at once (a
// package's extraction). Each is written under a temporary name beside its
// target and not synced alone; the commit syncs the file systems that hold
// them once, renames each over its target in the order they were made
// (whatever stands there: a read-only file or a link is replaced, never
// followed), then syncs each of their folders once. A crash at any moment
// leaves each target as it was or whole, never part-written.
struct OsPlatReplaceBatch;

EOSSTS OsPlatReplaceBatchCreate(OsPlatReplaceBatch **a_ppbatch);
// Creates a new empty temporary beside a_szTarget (mode 0666 less the
// umask) and writes its path to a_szTemp; the batch keeps both. The caller
// writes the temporary through the path. A batch that holds many folders
// (and a descriptor for each) commits what it holds first, and answers
// that commit's failure.
EOSSTS OsPlatReplaceBatchTemp(OsPlatReplaceBatch *a_pbatch, const char *a_szTarget, char *a_szTemp,
                              size_t a_sizetTemp);
// Removes the temporary made last, for a file that could not be written.
void OsPlatReplaceBatchDropLast(OsPlatReplaceBatch *a_pbatch);
// Syncs, renames and syncs the folders as above; the batch is empty
// afterwards. The first failure is answered, and the temporaries not put
// in place by then are removed.
EOSSTS OsPlatReplaceBatchCommit(OsPlatReplaceBatch *a_pbatch);
// Removes the temporaries not committed. Harmless on null.
void OsPlatReplaceBatchFree(OsPlatReplaceBatch *a_pbatch);
