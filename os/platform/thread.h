// Threads of the library: creation on a procedure, the "ended" state and
// exit code in place of an exit code that reads "still active", the join
// that closes the thread, sleeping (also on a word, in place of waiting on
// an address), and processor affinity.
#pragma once

#include <cstdint>

#include "os_types.h"

struct OsPlatThread;

typedef uint32_t (*OsPlatThreadProc)(void *a_pvArg);

EOSSTS OsPlatThreadCreate(OsPlatThreadProc a_pfnProc, void *a_pvArg, OsPlatThread **a_ppthread);
// Set once the procedure has returned, with its exit code.
bool OsPlatThreadHasEnded(const OsPlatThread *a_pthread);
uint32_t OsPlatThreadGetExitCode(const OsPlatThread *a_pthread);
// Waits for the end and frees the thread; never call it from the thread itself.
void OsPlatThreadJoin(OsPlatThread *a_pthread);
// True when the calling thread is that thread.
bool OsPlatThreadIsCurrent(const OsPlatThread *a_pthread);

// Sleeps; 0 yields the processor.
void OsPlatSleep(uint32_t a_u32Milliseconds);

// Tells the processor that the caller is spinning on a word.
void OsPlatCpuPause();
// Sleeps while *a_pu32Word holds a_u32Expected, at most a_s64TimeoutMs
// (negative: no limit); a wake or a signal may end it early, so callers look
// at the word again. The word may lie in memory shared with other processes.
void OsPlatWordWait(uint32_t *a_pu32Word, uint32_t a_u32Expected, int64_t a_s64TimeoutMs);
// Wakes up to a_u32Count sleepers on the word, in any process.
void OsPlatWordWake(uint32_t *a_pu32Word, uint32_t a_u32Count);

uint32_t OsPlatProcessorCount();
// The calling thread's mask (sched_getaffinity(0)), cut to the first 64
// processors; 0 when it cannot be read.
uint64_t OsPlatAffinityProcess();
// Every online processor, cut to the first 64.
uint64_t OsPlatAffinitySystem();
// Thread id 0 is the calling thread.
EOSSTS OsPlatAffinitySet(uint64_t a_u64ThreadId, uint64_t a_u64Mask);
EOSSTS OsPlatAffinityGet(uint64_t a_u64ThreadId, uint64_t *a_pu64Mask);
