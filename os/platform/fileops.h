// Stand-in for the whole-file and folder family (CopyFileW, MoveFileW,
// CreateDirectoryW, RemoveDirectoryW, DeleteFileW, SetFileAttributesW,
// GetTempFileNameW, Get/SetCurrentDirectoryW). Names are exact: unlike the
// search of findfile.h, nothing here folds letter case. Every failure sets
// the last error and answers the status of its errno (lasterror.h).
#pragma once

#include <cstddef>

#include "os_types.h"

// True when the entry exists under exactly this name (a dangling link too).
bool OsPlatPathExists(const char *a_szPath);
bool OsPlatPathIsLink(const char *a_szPath);
// The same with a link followed: a dangling link names nothing.
bool OsPlatPathResolves(const char *a_szPath);
// True for a regular file under exactly this name, a link followed.
bool OsPlatPathIsFile(const char *a_szPath);
// True for a regular file, not a link, owned by this user or root and
// writable by neither its group nor others: one only they could have written.
bool OsPlatFileIsOwnersOnly(const char *a_szPath);
// A program OsPlatFileOpenTrustedProgram accepted: the file, open for
// reading, and the folder that holds it, both closed on exec. A script
// (its first line "#!") comes with its interpreter, open the same way, and
// that line split as the kernel splits it; a binary has lInterpreter -1.
struct OsPlatTrustedProgram {
    int lProgram;
    int lFolder;
    int lInterpreter;
    char szInterpreter[256];
    char szArgument[256];
};

// Opens a program that only root or this user can have put in place: a
// full path resolved entry by entry as the kernel resolves it, each entry
// opened from the descriptor of the folder before it and checked on its
// own descriptor, so nothing swapped in after a check is reached. Every
// folder belongs to root or this user and is writable by neither group nor
// others (a folder with the sticky bit, as /tmp, excepted: only its
// entries' owners may replace them); a link is followed only where it
// belongs to root or this user, its target resolved the same way, at most
// 40 links; ".." is the parent of the folder reached. The file is a
// regular one of root or this user that its owner may run and no one else
// may write, and, in a folder others may write, its only name (a hard link
// there could be anyone's). A script's "#!" interpreter, a full path, passes
// the same check and is no script itself. 0 with the record filled;
// OS_STS_ACCESSDENIED for a refused entry or interpreter; the errno status
// of a missing one; OS_STS_BADARG for a path that is not full or too long.
EOSSTS OsPlatFileOpenTrustedProgram(const char *a_szPath, OsPlatTrustedProgram *a_posplattrusted);
// Closes the record's descriptors; harmless twice.
void OsPlatFileCloseTrustedProgram(OsPlatTrustedProgram *a_posplattrusted);
// Makes a file (never a link's target) readable by all and writable by its
// owner only, whatever the umask made it.
EOSSTS OsPlatFileSetPublicRead(const char *a_szPath);

// Copies a regular file (a link is followed, as CopyFileW does) to a target
// that must not exist yet: the bytes, then the permission bits and the
// access and modification times. A partial target is removed on failure.
EOSSTS OsPlatFileCopy(const char *a_szSource, const char *a_szTarget);
// Recreates the link a_szSource at a_szTarget with the same contents,
// without looking at what it points to.
EOSSTS OsPlatLinkCopy(const char *a_szSource, const char *a_szTarget);
// Renames, refusing an existing target (EEXIST); a file moves across file
// systems by a copy and a delete.
EOSSTS OsPlatFileMove(const char *a_szSource, const char *a_szTarget);
// Renames within one file system, replacing a target file (or a link, which
// is replaced, never followed).
EOSSTS OsPlatFileReplaceMove(const char *a_szSource, const char *a_szTarget);
EOSSTS OsPlatFileRemove(const char *a_szPath);

// Creates one folder level, mode 0700, or 0770 with a_blShared (never
// writable for everyone), whatever the umask.
EOSSTS OsPlatFolderCreate(const char *a_szPath, bool a_blShared);
EOSSTS OsPlatFolderRemove(const char *a_szPath);
// Gives the owner read, write and search permission on a folder, so that
// it can be emptied.
EOSSTS OsPlatFolderOpenUp(const char *a_szPath);

// Windows' read-only attribute on a regular file: set clears every write
// bit, cleared gives the owner write access. Folders, links and devices are
// left as they are (a folder's permissions would stop changes inside it,
// which the attribute does not).
EOSSTS OsPlatFileSetReadOnly(const char *a_szPath, bool a_blReadOnly);

// Creates a new empty file named a_szFolder/a_szPrefix plus a unique part,
// exclusively, mode 0600, and writes its name to a_szOut; OS_STS_NOMEMORY
// (nothing created) when the name cannot fit.
EOSSTS OsPlatTempFileName(const char *a_szFolder, const char *a_szPrefix, char *a_szOut, size_t a_sizetOut);

// Creates a new folder a_szFolder/a_szPrefix plus a unique part, mode
// 0700, that no one else can plant names in, and writes its name to
// a_szOut; OS_STS_NOMEMORY (nothing created) when the name cannot fit.
EOSSTS OsPlatPrivateFolder(const char *a_szFolder, const char *a_szPrefix, char *a_szOut, size_t a_sizetOut);

// The current folder; OS_STS_NOMEMORY when it does not fit with its
// terminator (the buffer is left as it was).
EOSSTS OsPlatGetCurrentFolder(char *a_szOut, size_t a_sizetOut);
// Process-wide, as on Windows.
EOSSTS OsPlatSetCurrentFolder(const char *a_szPath);
