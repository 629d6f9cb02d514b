// Stand-in for Windows' share modes and byte-range locks (LockFileEx,
// UnlockFileEx) on open-file-description locks, which belong to one open
// file, not to the process: two objects in one process exclude each other
// as two handles do on Windows, and closing some other descriptor of the
// file drops nothing. They bind only processes that use this library.
#pragma once

#include <cstdint>

#include "fileio.h"
#include "os_types.h"

// Registers the open's access and share on its marker descriptor when
// every open already there shares the access asked for and the share given
// covers their access. 0, OS_STS_SHARINGVIOLATION, or OS_STS_FAIL with the
// errno in the last error. The test and the registration are one step for
// every process of the library, under a flock of the file; one that another
// holder keeps for 2 s refuses the open as shared.
EOSSTS OsPlatFileShareAcquire(const OsPlatFile *a_posplatfile, uint32_t a_u32Share);

// One try at a lock of the range: exclusive on a writable file, shared on a
// read-only one (it still excludes every writer). 0, OS_STS_BUSY when
// another holder has it, OS_STS_FAIL (a query open, say) with the errno.
EOSSTS OsPlatFileLockRegion(const OsPlatFile *a_posplatfile, uint64_t a_u64Offset, uint64_t a_u64Length);
EOSSTS OsPlatFileUnlockRegion(const OsPlatFile *a_posplatfile, uint64_t a_u64Offset, uint64_t a_u64Length);

// True when another holder's lock on part of the range refuses this access
// (any lock refuses a write, an exclusive one a read).
bool OsPlatFileRegionBlocked(const OsPlatFile *a_posplatfile, uint64_t a_u64Offset, uint64_t a_u64Length,
                             bool a_blWrite);

// True when another open of the file has data access: emptying or cutting a
// file that another process maps would kill it with SIGBUS on its next touch.
bool OsPlatFileOpenElsewhere(const OsPlatFile *a_posplatfile);

// True when a_szName (a link followed) still names the open file: the same
// device and inode. A lock held on a file that another process has since
// renamed a new file over guards nothing of what the name now holds.
bool OsPlatFileIsNamed(const OsPlatFile *a_posplatfile, const char *a_szName);
