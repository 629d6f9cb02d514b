// Stand-in for the process environment family (GetEnvironmentVariableA,
// SetEnvironmentVariableA, GetEnvironmentStrings). glibc's getenv is not
// synchronised with setenv and unsetenv, which may move the array it walks,
// so every access made here goes behind one process-wide mutex and values
// are copied out under it. Nothing done under the mutex logs or allocates
// through the library: the log itself reads the environment.
#pragma once

#include <cstddef>

#include "os_types.h"

// GetEnvironmentVariableA's answer: the value's length when it is shorter
// than a_sizetBytes (the value is copied, terminated), else the length plus
// 1 and nothing is copied. 0 for a variable that is unset or empty.
size_t OsPlatGetEnvironmentVariable(const char *a_szName, char *a_szValue, size_t a_sizetBytes);

// True when the variable exists, also with an empty value.
bool OsPlatEnvironmentVariableExists(const char *a_szName);

// Sets the variable, or removes it for a null value (removing a missing one
// succeeds). 0, or the status of the errno (name empty or holding '=').
EOSSTS OsPlatSetEnvironmentVariable(const char *a_szName, const char *a_szValue);

// A copy of the whole environment taken in one step: "name=value" texts one
// behind the other, each terminated, closed by an empty text. Null when it
// cannot be allocated. Free with OsPlatFreeEnvironmentStrings.
char *OsPlatGetEnvironmentStrings();
void OsPlatFreeEnvironmentStrings(char *a_pszBlock);
