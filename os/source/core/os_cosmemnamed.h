// Two small registries kept in the memory manager.
//
// Per-thread named blocks give each thread its own growable scratch buffer
// under a name. The block's tracker record carries the key ":name:threadid:"
// (thread id in lower-case hex, the whole key at most 63 characters), so the
// same name in the same thread finds the same block again. A block that is
// too small is replaced by a larger one holding the old bytes.
// OsMemThreadSafeFree frees a name's blocks in every thread, so a name must
// have one owner.
//
// Named globals hold one pointer-wide value under a process-wide name, with
// a clean-up callback that OsMemGlobalsTerm runs. The services start creates
// the list with OsMemGlobalsInit and the services stop deletes it with
// OsMemGlobalsTerm, before the manager goes.
#pragma once

#include <cstddef>
#include <cstdint>

// Room for a global's name and its terminator.
constexpr size_t OS_MEM_GLOBAL_NAME = 128;

typedef void (*OsMemGlobalCallback)(uintptr_t a_uptrValue);

// The calling thread's block for the name, holding at least a_u64Bytes, or
// null. a_eoslogflag is OS_LOGFLAG_NORMAL or OS_LOGFLAG_VIRTUAL.
void *OsMemThreadSafeAlloc(const char *a_szName, uint64_t a_u64Bytes, uint32_t a_eoslogflag, const char *a_szFile,
                           int a_lLine);

// Frees the name's blocks in every thread, and the blocks of every thread
// that has ended. A null or empty name does only the latter.
void OsMemThreadSafeFree(const char *a_szName, const char *a_szFile, int a_lLine, uint32_t a_eoslogflag);

// Creates the named-globals list; nothing when it exists.
void OsMemGlobalsInit();

// Runs every clean-up callback in list order, each after its item has left
// the list and without the list's lock held, then deletes the list.
// Harmless without a list.
void OsMemGlobalsTerm();

// False for a duplicate name (the first value stays), a null name or one of
// 128 characters or more, or without a list.
bool OsMemGlobalSet(const char *a_szName, uintptr_t a_uptrValue, OsMemGlobalCallback a_pfncallback);

// 0 when the name is not set or there is no list.
uintptr_t OsMemGlobalGet(const char *a_szName);
