// Stand-in for the part of CreateProcessW that runs a helper program with
// its output redirected into a file and waits for it. No shell takes part:
// the argument vector reaches the program exactly as given, so no argument
// can add another.
#pragma once

#include <cstddef>
#include <cstdint>

#include "os_types.h"

// Looks for an executable regular file of that bare name (no '/') in the
// folders of PATH, as a shell would (unset PATH: the system's default
// path). Empty entries, which mean the current folder, are skipped. 0 with
// the path; OS_STS_FILENOTFOUND; OS_STS_NOMEMORY when PATH is longer than
// 8 KiB; OS_STS_BADARG.
EOSSTS OsPlatSpawnFind(const char *a_szProgram, char *a_szPath, size_t a_sizetPath);

// Runs a_szPath with a_apszArgv (null-terminated; element 0 is the program's
// name) and a copy of the environment. Standard input reads /dev/null;
// standard output and error go to a_szOutput, created or emptied (mode 0600,
// never through a link). No other descriptor is inherited. Waits up to
// a_s64TimeoutMs (negative: no limit) and kills the child past it.
// 0 once it ended, with its exit code (128 plus the signal for a child that
// a signal ended); OS_STS_CANNOTMAKE when the output file cannot be made;
// OS_STS_LOADFAILED when the program cannot be started; OS_STS_TIMEOUT when
// it was killed; OS_STS_BADARG; OS_STS_FAIL when the wait fails. The errno
// of a failure stays in the last error.
EOSSTS OsPlatSpawnRun(const char *a_szPath, const char *const *a_apszArgv, const char *a_szOutput,
                      int64_t a_s64TimeoutMs, int32_t *a_plExitCode);
