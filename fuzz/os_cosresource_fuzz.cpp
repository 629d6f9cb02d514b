// The appended-table reader on any file: the input is the whole file, and
// the reader sees its last bytes in a buffer of exactly their size, so a
// read past them is caught. A table it accepts must name blocks that run
// from the content's end to the table, and writing it back must read the
// same.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "os_cosresource.h"

namespace {

void Check(bool a_blTrue)
{
    if (!a_blTrue) {
        abort();
    }
}

void CheckBlocks(const OsResourceTable &a_ostable, uint64_t a_u64FileSize)
{
    uint64_t u64Next = a_ostable.u64Content;
    for (uint32_t u32Index = 0; u32Index < a_ostable.u32Entries; ++u32Index) {
        const OsResourceEntry &osresourceentry = a_ostable.aosresourceentry[u32Index];
        Check(memchr(osresourceentry.szName, 0, sizeof(osresourceentry.szName)) != nullptr);
        Check(osresourceentry.szName[0] != '\0');
        Check(osresourceentry.u64Offset == u64Next);
        u64Next += osresourceentry.u64Size;
    }
    Check(u64Next == a_u64FileSize - OS_RESOURCE_TABLESIZE);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *a_pu8Data, size_t a_sizetSize)
{
    size_t sizetTail = a_sizetSize < OS_RESOURCE_TABLESIZE ? a_sizetSize : OS_RESOURCE_TABLESIZE;
    std::vector<uint8_t> au8Tail(a_pu8Data + a_sizetSize - sizetTail, a_pu8Data + a_sizetSize);
    OsResourceTable ostable;
    const char *pszWhy = nullptr;
    if (OsResourceTableRead(au8Tail.data(), au8Tail.size(), a_sizetSize, &ostable, &pszWhy) != OS_STS_SUCCESS) {
        Check(pszWhy != nullptr);
        return 0;
    }
    if (ostable.blPresent == 0) {
        Check(ostable.u64Content == a_sizetSize && ostable.u32Entries == 0);
        return 0;
    }
    Check(ostable.u32Entries <= OS_RESOURCE_MAXENTRIES);
    CheckBlocks(ostable, a_sizetSize);
    uint8_t au8Table[OS_RESOURCE_TABLESIZE];
    OsResourceTableWrite(&ostable, ostable.u64Content, au8Table);
    OsResourceTable ostableAgain;
    Check(OsResourceTableRead(au8Table, sizeof(au8Table), a_sizetSize, &ostableAgain, &pszWhy) == OS_STS_SUCCESS);
    Check(ostableAgain.u32Entries == ostable.u32Entries && ostableAgain.u64Content == ostable.u64Content);
    for (uint32_t u32Index = 0; u32Index < ostable.u32Entries; ++u32Index) {
        const OsResourceEntry &osresourceentry = ostable.aosresourceentry[u32Index];
        const OsResourceEntry &osresourceentryAgain = ostableAgain.aosresourceentry[u32Index];
        Check(strcmp(osresourceentryAgain.szName, osresourceentry.szName) == 0);
        Check(osresourceentryAgain.u64Offset == osresourceentry.u64Offset &&
              osresourceentryAgain.u64Size == osresourceentry.u64Size);
    }
    return 0;
}
