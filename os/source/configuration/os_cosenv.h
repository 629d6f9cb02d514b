// Environment variables. Every variable the library reads or writes goes
// through these functions; the library's own carry the prefix "ZVS_". There
// is one byte environment: values are UTF-8 text, and the wide forms read
// and store the same text. Names are case-sensitive.
//
// Reads, writes and listings are serialised by one process-wide lock (the
// platform's environment stand-in); other code's getenv stays outside it,
// so the library writes only at the moments that need it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "os_types.h"

// One row of the environment list.
struct OsCfgEnv {
    const char *pszName;
    const char *pszValue;
};

// Copies the value into a_szValue (a_sizetBytes bytes with the terminator),
// or the default when the variable is unset or empty; a null default gives
// the empty text. 0; OS_STS_BADARG for a null or empty name, a null buffer
// or a size of 1 or less; OS_STS_NOMEMORY when the value or the default
// does not fit (a value that does not fit leaves the buffer as it was).
// a_blUtf8 asks for the wide environment, which is the same one here.
EOSSTS GetEnv(const char *a_szEnvName, const char *a_szDefault, size_t a_sizetBytes, char *a_szValue, bool a_blUtf8);

// "true"/"1" and "false"/"0" (any case); unset, empty, too long or anything
// else gives the default.
bool GetEnvBool(const char *a_szEnvName, bool a_blDefault);

// Signed decimal: leading blanks and a sign, up to the first other
// character; no digits give 0. Unset or empty gives the default. Values
// beyond 32 bits are clamped.
int32_t GetEnvLong(const char *a_szEnvName, int32_t a_lDefault);

// True only when the variable does not exist; an empty one exists.
bool IsEnvMissing(const char *a_szEnvName);

// Sets the variable; a null value removes it (also one that is missing).
// 0; OS_STS_BADARG for a null name; OS_STS_NOMEMORY when it cannot be set.
EOSSTS SetEnv(const char *a_szEnvName, const char *a_szValue);
EOSSTS SetEnvUtf8(const char *a_szEnvName, const char *a_szValue);

// The configuration's environment list: frees the list held in
// *a_pposcfgenv and *a_ppszEnvText, then lists the environment into new
// rows (a row with a null name after the last) and one text holding every
// name and value, both tracked virtual memory made read-only. A string
// without '=' gets the empty value; one that begins with '=' is skipped.
// Answers the rows, or null. Two threads listing at once are serialised.
OsCfgEnv *OsCfgEnvironmentList(OsCfgEnv **a_pposcfgenv, char **a_ppszEnvText);

// Frees a list made by OsCfgEnvironmentList and clears both pointers.
void OsCfgEnvironmentFree(OsCfgEnv **a_pposcfgenv, char **a_ppszEnvText);
