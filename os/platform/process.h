// Other processes: opening one to watch for its end (a pidfd in place of a
// process handle), asking whether one exists, and finding them by name.
#pragma once

#include <cstddef>
#include <cstdint>

#include "os_types.h"

// A pidfd of the process. A child that has ended but is not yet reaped can
// still be opened; a reaped or unknown id cannot.
EOSSTS OsPlatProcessOpen(uint64_t a_u64ProcessId, int *a_plFd);
void OsPlatProcessClose(int a_lFd);
// 0 once the process has ended, OS_STS_TIMEOUT before; negative waits without limit.
EOSSTS OsPlatProcessWaitEnd(int a_lFd, int64_t a_s64TimeoutMs);

// True while a process with that id exists, also one of another user.
bool OsPlatProcessExists(uint64_t a_u64ProcessId);

// Longest program name OsPlatProcessFind takes, and how many it takes.
constexpr size_t OS_PLAT_PROCESS_NAME_MAX = 127;
constexpr size_t OS_PLAT_PROCESS_NAMES = 4;

// What OsPlatProcessFind looks for: a process whose program file has one of
// the names, without case (of a path only its file-name part counts; null,
// empty and too long names count for nothing); with szPath, whose program
// path is that text byte for byte; with a non-empty szUser, whose effective
// user has that account name, without case.
struct OsPlatProcessQuery {
    const char *aszName[OS_PLAT_PROCESS_NAMES];
    const char *szPath;
    const char *szUser;
};

// Running processes that match the query. A process's name is the file
// name of /proc/<pid>/exe, or where that link cannot be read (another
// user's process, an ended one) its command name, which the kernel cuts to
// 15 characters, so only the name's first 15 count then. Stores up to
// a_u32Count ids (with a null array only counts them) and answers how many
// it found.
uint32_t OsPlatProcessFind(const OsPlatProcessQuery *a_pquery, uint64_t *a_pu64Ids, uint32_t a_u32Count);

// One file that a process maps, as a module walk hands it over.
struct OsPlatProcessModule {
    uint64_t u64ProcessId;
    const char *szImage;  // the program path (the exe link)
    const char *szModule; // the mapped file, the " (deleted)" mark removed
};

enum EOSPLATWALK : int32_t {
    OS_PLATWALK_NEXTMODULE = 0,
    OS_PLATWALK_NEXTPROCESS = 1,
    OS_PLATWALK_STOP = 2,
};

using OsPlatProcessModuleCallback = EOSPLATWALK (*)(const OsPlatProcessModule *a_pmodule, void *a_pvUser);

// Walks the processes of a /proc tree (null: the system's) and hands over
// each file that one maps, once each, in the order its maps list first
// shows it; anonymous and "[...]" mappings are no files. A process whose
// exe link or maps list cannot be read (another user's, one that ended) is
// passed over, and so are the files past the first 4,096 of one process.
// 0, or the status of the root's listing.
EOSSTS OsPlatProcessWalkModules(const char *a_szProcRoot, OsPlatProcessModuleCallback a_pfnModule, void *a_pvUser);

// True when this process runs as root (effective user id 0).
bool OsPlatProcessIsRoot();

// When the process started, in seconds since 1970 (UTC); 0 for this
// process; 0 when it cannot be read.
int64_t OsPlatProcessStartTime(uint64_t a_u64ProcessId);

// This process's answer to a write past its file-size limit (ulimit -f):
// the signal SIGXFSZ, which would end it, is ignored, so the write fails
// with EFBIG instead. The disposition found is kept and put back by the end
// call; both are harmless twice.
void OsPlatProcessIgnoreFileSizeSignal();
void OsPlatProcessIgnoreFileSizeSignalEnd();
