// Process-wide yes-or-no answers worked out on first use and cached until
// the services stop, the identity of the module the services run for, and
// two path look-ups of the same kind.
//
// Several switches read the brand's common "const.ini" directly (system
// folder / short company name / "common" / "const.ini"), since they are
// asked before or without a configuration object. Only the first 1023
// bytes are read, lower-cased, and a key counts only after a line feed, so
// a key on the first line is not seen.
//
// "Is X.dll loaded" is a scan of the loaded objects by file name without
// case, with ".dll" read as ".so".
#pragma once

#include <cstddef>
#include <cstdint>

#include "os_types.h"

// 0 when "wiaentry.so" is not loaded; 1 when "wiawia.so" is loaded too,
// else 2.
int32_t IsWiaHost();

// "ZVS_WIADISABLED" when set (first character '1'), else the common
// "const.ini" key "wiadisabled", else IsServerOs.
bool IsWiaDisabled();

// With a_blRaw the cached value (bit 0: users folder wanted, bit 1: legacy
// system, never set here); without it true only for the value 1.
// a_plUseLocal, when not null, receives the use-local value.
int32_t UseUsersFolder(bool a_blRaw, int32_t *a_plUseLocal);

// 0, 1 or 2 from the common "const.ini"; 1 without it.
int32_t TlsSecurityLevel();

// Whether the system is a server; false here, the version query answering
// a workstation.
bool IsServerOs();

// Whether a debugger (any tracer) is attached to the process.
bool OsCfgIsDebuggerPresent();

// Stores another module's handle as the one the services run for; only
// before the first use of the module identity, after which it does nothing.
// A shared object built on the library calls it so that its folders and
// resources are its own.
void OsCfgModuleSet(void *a_hModule);
// The module the services run for: the program unless a handle was stored.
void *OsCfgModuleHandle();
// Whether a handle was stored before the first use.
bool OsCfgModuleIsCustom();
// The module's full path, resolved once, copied into the buffer (cut to
// fit, always terminated).
void OsCfgApplicationPath(char *a_szBuffer, size_t a_sizetBuffer);

// A user's application-data folder of the brand (the current user's when
// a_szUserName is null or empty), with the model folder when a_blModel;
// whether it exists.
bool OsCfgUserAppDataDirectory(const char *a_szUserName, char *a_szBuffer, size_t a_sizetBuffer, bool a_blModel);

// The TWAIN data source manager: "ZVS_ALTERNATEDSM", then (with
// a_blTwainDsm) the system folder's "TWAINDSM.so", then the Windows
// folder's "TWAIN_32.so", whose path the buffer keeps either way. Whether
// the file was found.
bool OsCfgFindDsm(char *a_szBuffer, size_t a_sizetBuffer, bool a_blTwainDsm);

// A known folder by CSIDL (knownfolder.h), logging a refused "ZVS_SYSROOT"
// and a folder that cannot be had. 0 or the platform's status.
EOSSTS OsCfgKnownFolder(int32_t a_lCsidl, char *a_szPath, size_t a_sizetPath);

// The services' stop: every switch is worked out again on its next use.
// The module identity stays.
void OsCfgSwitchesReset();
