// Thread and process identities: kernel thread ids stand in for Windows
// thread ids, and "the id can be opened as a thread" is a signal-0 probe.
#pragma once

#include <cstdint>

uint64_t OsPlatGetCurrentThreadId();
uint64_t OsPlatGetCurrentProcessId();

// True while a thread of this process has that id.
bool OsPlatThreadExists(uint64_t a_u64ThreadId);
