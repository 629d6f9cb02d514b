// The creation records for what several users share (named events and
// mutexes, the legacy data folder), the mode change of an existing file or
// folder, and the process-wide lock around full-path queries, which depend
// on the process's current folder.
//
// The records are the platform's (security.h): owner and group get access,
// other users none. They are built when the services start and zeroed when
// they stop; a zero record makes its users fall back to the private
// default.
#pragma once

#include <cstddef>
#include <cstdint>

#include "os_types.h"

struct OsPlatSecurityAttributes;

// The only kind OsCfgSetNamedSecurity acts on: a file or folder.
constexpr int32_t OS_CFG_NAMEDSECURITY_FILE = 3;

// Builds the generic, event and mutex records in that order; the first
// failure leaves that record and the later ones zero.
void OsCfgSecurityCreate();
void OsCfgSecurityFree();

// Never null; the record behind may be all zero.
OsPlatSecurityAttributes *OsCfgSecurityAttributes();
OsPlatSecurityAttributes *OsCfgSecurityAttributesEvent();
OsPlatSecurityAttributes *OsCfgSecurityAttributesMutex();

// Gives the path itself (trailing '/' and '\' removed first) the generic
// record's mode, without following a link. Kinds other than 3 do nothing
// and answer 0; any failure answers 1, without a log line.
EOSSTS OsCfgSetNamedSecurity(const char *a_szPath, int32_t a_lKind);

// The full path of a name, lexically (the current folder joined, "." and
// ".." folded, links not resolved), under the full-path lock. Sizes count
// UTF-16 units. The length written; the size needed with the terminator
// when the buffer is too small (nothing written); 0 on failure.
uint32_t LockGetFullPathName(const char16_t *a_wszName, char16_t *a_wszBuffer, uint32_t a_u32Buffer);

// The full path of a module in UTF-8, the null handle being the program.
// The buffer is zero-filled first and stays terminated; it is left empty on
// failure, which only a_blLog reports.
void OsCfgModuleFileName(void *a_hModule, char *a_szBuffer, size_t a_sizetBuffer, uint8_t a_blLog);
