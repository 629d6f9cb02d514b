// Stand-in for security descriptors, SECURITY_ATTRIBUTES and
// SetNamedSecurityInfo. Linux has no ACL here, no SDDL and no integrity
// label: a record carries the permission bits of what is created with it.
// The Windows descriptors grant every user all access; the records grant
// owner and group only, never other users, which is what sharing among the
// users of one group needs.
//
// An all-zero record (or none) is the system's default: 0600 for files and
// named objects, 0700 for folders, never mode 0.
#pragma once

#include <cstdint>

#include "os_types.h"

struct OsPlatSecurityAttributes {
    uint32_t u32Length; // 0 in an all-zero record
    uint32_t u32Mode;   // permission bits of files and named objects
    uint8_t blInheritHandle;
};

constexpr uint32_t OS_PLATSECURITY_DEFAULTMODE = 0600;
constexpr uint32_t OS_PLATSECURITY_DEFAULTFOLDERMODE = 0700;
// Objects and files that the users of one group share.
constexpr uint32_t OS_PLATSECURITY_SHAREDMODE = 0660;

// Builds a record for a_u32Mode (permission bits only; world write and any
// bit outside 0777 are refused with OS_STS_BADARG, the record left as it was).
EOSSTS OsPlatSecurityBuild(OsPlatSecurityAttributes *a_posplatsecurity, uint32_t a_u32Mode);

// The mode a file or named object is made with.
uint32_t OsPlatSecurityObjectMode(const OsPlatSecurityAttributes *a_posplatsecurity);
// The mode a folder is made with: the record's mode with search permission
// for each class that may read (0660 gives 0770).
uint32_t OsPlatSecurityFolderMode(const OsPlatSecurityAttributes *a_posplatsecurity);

// Gives the file or folder itself the record's mode (children keep theirs).
// A symbolic link is not followed: OS_STS_FAIL with ELOOP. An all-zero
// record is OS_STS_BADARG, as a descriptor without a DACL cannot be applied.
// Failures set the last error.
EOSSTS OsPlatSetNamedSecurity(const char *a_szPath, const OsPlatSecurityAttributes *a_posplatsecurity);
