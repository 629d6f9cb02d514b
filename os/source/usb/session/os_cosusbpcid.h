// The PC identity: a GUID kept in the scanner service's "pcid.txt", made
// by whichever process needs it first and then shared by every process.
#pragma once

#include <cstddef>

// The path of "pcid.txt", its folder made when missing; false, logged,
// when the service folder has no root.
bool OsUsbGetPcidPath(char *a_szPath, size_t a_sizetPath);

// Reads the identity, replacing a file that holds no GUID. A missing one
// is created without replacing: two processes starting at once both end
// with the one that was committed first. The text goes into the caller's
// buffer (at most 63 characters); false, with it empty, when there is none.
bool OsUsbPcidGet(char *a_szPcid, size_t a_sizetPcid);

// The same with the file at a_szPath, whose folder must exist. A file that
// is a link or writable by others is neither read nor replaced (logged),
// and one that cannot be written keeps no identity: the process then
// answers one made in memory at the first such call, the same until
// OsUsbPcidTerminateStatic.
bool OsUsbPcidGetAt(const char *a_szPath, char *a_szPcid, size_t a_sizetPcid);

// Forgets the identity kept in memory (OsUsbTerminateStatic).
void OsUsbPcidTerminateStatic();
