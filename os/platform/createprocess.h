// Stand-in for CreateProcessW: runs a helper program with its output
// redirected into a file and waits for it, or starts a child that the
// caller watches, with its standard streams piped to the parent. No shell
// takes part: the argument vector reaches the program exactly as given, so
// no argument can add another.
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

struct OsPlatHandle;

// What a started child gets as its standard input, output and error.
enum EOSPLATSPAWNSTDIO : uint32_t {
    OS_PLATSPAWN_STDIO_INHERIT = 0, // the parent's own three
    OS_PLATSPAWN_STDIO_NULL = 1,    // /dev/null for all three
    OS_PLATSPAWN_STDIO_PIPES = 2,   // pipes whose other ends the parent keeps
};

// A child started by OsPlatSpawnStart. The handle is signalled once the
// child has ended and stays valid after it was reaped, so a wait lent it
// never sees it closed early. The pipe ends are the parent's (-1 without
// pipes): standard input for writing, output and error for reading without
// blocking. The main thread's id is the process id, as a thread group's
// leader carries its group's id, and the process handle also watches it.
struct OsPlatSpawnChild {
    uint64_t u64ProcessId;
    uint64_t u64ThreadId;
    OsPlatHandle *hProcess;
    int lStdin;
    int lStdout;
    int lStderr;
    uint8_t blReaped;
    int32_t lExitCode;
};

// The empty record: no process, every descriptor -1.
void OsPlatSpawnChildInit(OsPlatSpawnChild *a_pchild);

// Starts a_szPath with a_apszArgv (null-terminated) and a copy of the
// environment in a_szFolder (null: the parent's current folder), without
// waiting. No descriptor but the three standard ones is inherited.
// a_blNewSession detaches the child from the parent's terminal. 0 with the
// record filled; OS_STS_CANNOTMAKE when the pipes cannot be made;
// OS_STS_LOADFAILED when the program cannot be started (also a missing
// folder); OS_STS_BADARG. The errno of a failure stays in the last error.
EOSSTS OsPlatSpawnStart(const char *a_szPath, const char *const *a_apszArgv, const char *a_szFolder,
                        uint32_t a_u32Stdio, uint8_t a_blNewSession, OsPlatSpawnChild *a_pchild);

// As OsPlatSpawnStart, for a program OsPlatFileOpenTrustedProgram
// (fileops.h) accepts, started from the descriptor that check opened (a
// script's from its interpreter's, given the script's path as the kernel
// would give it), in the folder that check reached: the file checked is the
// file run, whatever is renamed into its place meanwhile. The child sees
// a_szPath as its name and inherits no descriptor but the standard three.
// A script's interpreter reads the script by a_szPath, which only root or
// this user can change. OS_STS_ACCESSDENIED (errno EACCES) for a refused
// program; OS_STS_NOTSUPPORTED without /proc, through which alone a
// descriptor is started; the other answers of OsPlatSpawnStart.
EOSSTS OsPlatSpawnStartTrusted(const char *a_szPath, const char *const *a_apszArgv, uint32_t a_u32Stdio,
                               uint8_t a_blNewSession, OsPlatSpawnChild *a_pchild);

// Waits up to the time-out (negative: no limit) for the child's end and
// reaps it. 0 with its exit code (128 plus the signal for a child that a
// signal ended, 0 when the host reaps its children itself), also again
// after it was reaped; OS_STS_TIMEOUT while it runs; OS_STS_FAIL.
EOSSTS OsPlatSpawnWaitEnd(OsPlatSpawnChild *a_pchild, int64_t a_s64TimeoutMs, int32_t *a_plExitCode);
// What OsPlatSpawnWaitEnd asks of the system about the child's process
// handle (as OsPlatProcessWaitEnd). A test may put a failing wait in its
// place to see what the callers of a failed wait do; null puts the
// system's back.
using PFNOSPLATSPAWNWAIT = EOSSTS (*)(int a_lProcessFd, int64_t a_s64TimeoutMs);
void OsPlatSpawnSetWait(PFNOSPLATSPAWNWAIT a_pfnWait);
// Kills the child (SIGKILL); its end is then collected by OsPlatSpawnWaitEnd.
EOSSTS OsPlatSpawnKill(OsPlatSpawnChild *a_pchild);
// Closes the handle and the pipe ends; the child goes on. One that is not
// reaped yet is kept on a process-wide list, so it does not stay a zombie
// once it ends. Harmless twice.
void OsPlatSpawnRelease(OsPlatSpawnChild *a_pchild);
// Reaps the listed children that have ended; answers how many are left.
size_t OsPlatSpawnReapReleased();

// What ended OsPlatSpawnWaitReady, in the order it prefers them.
enum EOSPLATSPAWNREADY : uint32_t {
    OS_PLATSPAWN_READY_STDOUT = 0,
    OS_PLATSPAWN_READY_STDERR = 1,
    OS_PLATSPAWN_READY_EVENT = 2,
    OS_PLATSPAWN_READY_ENDED = 3,
};

// Waits up to the time-out (negative: no limit) for the first of: output
// or end of file on the child's standard output (when a_blStdout) or error
// (when a_blStderr), the descriptor a_lEventFd (-1: none) becoming readable,
// the child's end. 0 with what is ready; OS_STS_TIMEOUT; OS_STS_FAIL.
EOSSTS OsPlatSpawnWaitReady(const OsPlatSpawnChild *a_pchild, uint8_t a_blStdout, uint8_t a_blStderr,
                            int a_lEventFd, int64_t a_s64TimeoutMs, uint32_t *a_pu32Ready);
// Reads what the pipe end holds, without waiting. 0 with the byte count;
// OS_STS_NOMORE at end of file; OS_STS_TIMEOUT when nothing is there yet;
// OS_STS_BADARG for a size of 0; OS_STS_FAIL.
EOSSTS OsPlatSpawnReadPipe(int a_lFd, void *a_pvBuffer, size_t a_sizetBuffer, size_t *a_psizetRead);
