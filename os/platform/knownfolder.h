// Stand-in for SHGetFolderPathW, GetSystemDirectoryW, GetWindowsDirectoryW
// and GetUserNameW.
//
// The fixed folders are /var/lib (common application data), /usr/lib (the
// system folder) and /usr/share (the Windows folder), each below the
// process's system root: "ZVS_SYSROOT" when it is an absolute path without
// a ".." component, else nothing. The per-user folders follow the XDG
// variables (absolute values only) and fall back below the user's home:
// $HOME, else the password database. A program running with raised
// privileges (set-user-id and the like) ignores every variable here.
#pragma once

#include <cstddef>
#include <cstdint>

#include "os_types.h"

constexpr int32_t OS_PLAT_CSIDL_DESKTOPDIRECTORY = 0x10;
constexpr int32_t OS_PLAT_CSIDL_APPDATA = 0x1A;
constexpr int32_t OS_PLAT_CSIDL_LOCAL_APPDATA = 0x1C;
constexpr int32_t OS_PLAT_CSIDL_COMMON_APPDATA = 0x23;
constexpr int32_t OS_PLAT_CSIDL_WINDOWS = 0x24;
constexpr int32_t OS_PLAT_CSIDL_SYSTEM = 0x25;

// True for an absolute path without a ".." component.
bool OsPlatPathIsPlainAbsolute(const char *a_szPath);

// The system root in a_szRoot: empty without "ZVS_SYSROOT". 0; OS_STS_BADARG
// (root empty) when the variable is set but refused: relative, holding a
// ".." component, or too long.
EOSSTS OsPlatSysRoot(char *a_szRoot, size_t a_sizetRoot);

// The folder of a CSIDL above, without a trailing '/'. 0;
// OS_STS_NOTFOUND for another CSIDL or a user without a home;
// OS_STS_NOMEMORY when it does not fit. The buffer is emptied on failure.
// A refused "ZVS_SYSROOT" is not a failure: the real folders answer.
EOSSTS OsPlatGetFolderPath(int32_t a_lCsidl, char *a_szPath, size_t a_sizetPath);
EOSSTS OsPlatGetSystemDirectory(char *a_szPath, size_t a_sizetPath);
EOSSTS OsPlatGetWindowsDirectory(char *a_szPath, size_t a_sizetPath);

// A user's home folder from the password database; a null or empty name is
// the current user, whose $HOME comes first. Statuses as above.
EOSSTS OsPlatUserHome(const char *a_szUserName, char *a_szPath, size_t a_sizetPath);

// The effective user's name. Statuses as above.
EOSSTS OsPlatGetUserName(char *a_szName, size_t a_sizetName);
