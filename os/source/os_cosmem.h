// The process-wide memory manager and its allocation tracker. Components call
// the C-style entry points, which test g_posmem and forward to it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "os_types.h"

class COsMemImpl;

class COsMem {
public:
    COsMem(int32_t a_lMethod, int32_t a_lOwner);
    ~COsMem();
    COsMem(const COsMem &) = delete;
    COsMem &operator=(const COsMem &) = delete;

    void *OsMemAlloc(size_t a_sizetBytes, const char *a_szFile, int a_lLine, uint32_t a_eoslogflag,
                     uint8_t a_blLock, const char *a_szFunction);
    void OsMemFree(void *a_pvMem, const char *a_szFile, int a_lLine, uint32_t a_eoslogflag, uint8_t a_blLock);

private:
    COsMemImpl *m_posmemimpl;
};

extern COsMem *g_posmem;

// Zeroed, tracked memory with 64 spare zeroed bytes behind the size asked
// for, or null. a_blLock is 0 only where the caller holds the manager's lock.
void *OsMemAlloc(size_t a_sizetBytes, const char *a_szFile, int a_lLine, uint32_t a_eoslogflag,
                 uint8_t a_blLock = 1, const char *a_szFunction = nullptr);
void OsMemFree(void *a_pvMem, const char *a_szFile, int a_lLine, uint32_t a_eoslogflag, uint8_t a_blLock = 1);
