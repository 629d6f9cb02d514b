// The registry store's loader on arbitrary text, then a walk of every key
// it accepted.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <initializer_list>

#include "registry.h"

namespace {

// Opens a key by its full path, enumerates its values, then recurses into each subkey under the
// path joined with a backslash. Past depth 300 it stops, so a deeply nested store cannot exhaust
// the stack.
void Walk(OsPlatRegStore *a_posplatregstore, const char *a_szKey, int a_lDepth)
{
    OsPlatRegKey *posplatregkey = nullptr;
    if (a_lDepth > 300 || OsPlatRegOpenKey(a_posplatregstore, a_szKey, &posplatregkey) != OS_STS_SUCCESS) {
        return;
    }
    char szName[OS_PLATREG_NAMESIZE];
    uint8_t au8Data[OS_PLATREG_DATASIZE];
    for (uint32_t u32Index = 0; u32Index < OsPlatRegValueCount(posplatregkey); ++u32Index) {
        uint32_t u32Type = 0;
        // Reset every round because the call takes the size by pointer.
        uint32_t u32Data = sizeof(au8Data);
        // The result is unchecked; the loop only exercises enumeration.
        OsPlatRegEnumValue(posplatregkey, u32Index, szName, sizeof(szName), &u32Type, au8Data, &u32Data);
    }
    for (uint32_t u32Index = 0; u32Index < OsPlatRegSubkeyCount(posplatregkey); ++u32Index) {
        char szKey[OS_PLATREG_PATHSIZE * 2];
        if (OsPlatRegEnumKey(posplatregkey, u32Index, szName, sizeof(szName)) == OS_STS_SUCCESS) {
            // snprintf cuts an overlong joined path to fit the buffer.
            snprintf(szKey, sizeof(szKey), "%s\\%s", a_szKey, szName);
            Walk(a_posplatregstore, szKey, a_lDepth + 1);
        }
    }
    OsPlatRegCloseKey(posplatregkey);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *a_pu8Data, size_t a_sizetData)
{
    OsPlatRegStore *posplatregstore = nullptr;
    char szError[128];
    // Only a store the loader accepts is walked; szError is not inspected.
    if (OsPlatRegistryParse(reinterpret_cast<const char *>(a_pu8Data), a_sizetData, &posplatregstore, szError,
                            sizeof(szError)) != OS_STS_SUCCESS) {
        return 0;
    }
    // Each root is walked on its own, and one that fails to open is skipped.
    for (const char *pszRoot : {"HKEY_LOCAL_MACHINE", "HKEY_CURRENT_USER", "K"}) {
        Walk(posplatregstore, pszRoot, 0);
    }
    // Freed only after every walk has closed its keys.
    OsPlatRegistryFree(posplatregstore);
    return 0;
}
