// The registry, read-only: a process-wide store of keys and values loaded
// from a text file in the format the library's registry exporter writes.
// Without the file the store is empty and every key is missing. Key texts
// keep '\' as their separator, and each starts with its root name
// ("HKEY_LOCAL_MACHINE\SOFTWARE\...").
#pragma once

#include <cstddef>
#include <cstdint>

#include "os_types.h"

// Windows' value types; the exporter writes any other type by number.
enum EOSPLATREGTYPE : uint32_t {
    OS_PLATREG_SZ = 1,
    OS_PLATREG_BINARY = 3,
    OS_PLATREG_DWORD = 4,
    OS_PLATREG_MULTI_SZ = 7,
};

// Bounds of a key path (root included), a value name and value data.
constexpr size_t OS_PLATREG_PATHSIZE = 512;
constexpr size_t OS_PLATREG_NAMESIZE = 512;
constexpr size_t OS_PLATREG_DATASIZE = 512;
// The store file's size bound.
constexpr size_t OS_PLATREG_FILEMAX = 16u << 20;

struct OsPlatRegStore;
struct OsPlatRegKey;

// Parses export text. On a malformed line it answers OS_STS_FAIL, leaves
// *a_pposplatregstore null and describes the line in a_szError.
EOSSTS OsPlatRegistryParse(const char *a_pText, size_t a_sizetText, OsPlatRegStore **a_pposplatregstore,
                           char *a_szError, size_t a_sizetError);
void OsPlatRegistryFree(OsPlatRegStore *a_posplatregstore);

// Builds a store in memory, for stand-ins whose texts the export form
// would not carry (quotes, line ends): keys in the order added, each value
// going to the last key added. Paths, names and data are bounded and
// checked as the parser checks them; a refused one answers OS_STS_BADARG
// and leaves the store as it was.
OsPlatRegStore *OsPlatRegistryCreate();
EOSSTS OsPlatRegistryAddKey(OsPlatRegStore *a_posplatregstore, const char *a_szPath);
EOSSTS OsPlatRegistryAddText(OsPlatRegStore *a_posplatregstore, const char *a_szName, const char *a_szText);
EOSSTS OsPlatRegistryAddDword(OsPlatRegStore *a_posplatregstore, const char *a_szName, uint32_t a_u32Value);

// The store file: $ZVS_REGISTRYFILE, else /etc/zvs/registry.txt.
const char *OsPlatRegistryFile(char *a_szBuffer, size_t a_sizetBuffer);
// Loads the process-wide store once (an absent file gives the empty store);
// a failed load leaves it empty, answers the status and describes why.
EOSSTS OsPlatRegistryLoad(char *a_szError, size_t a_sizetError);
// Drops the process-wide store, so that the next load reads the file again.
void OsPlatRegistryReset();

// Opens a key of a store (null: the process-wide one). The key exists when
// it has its own header or a header below it. OS_STS_NOTFOUND when missing.
EOSSTS OsPlatRegOpenKey(OsPlatRegStore *a_posplatregstore, const char *a_szKey, OsPlatRegKey **a_pposplatregkey);
void OsPlatRegCloseKey(OsPlatRegKey *a_posplatregkey);
uint32_t OsPlatRegValueCount(const OsPlatRegKey *a_posplatregkey);
uint32_t OsPlatRegSubkeyCount(const OsPlatRegKey *a_posplatregkey);
// The value at a_u32Index: name (empty for the unnamed value), type and
// bytes. OS_STS_NOMORE past the end; OS_STS_NOMEMORY (with *a_pu32Data set
// to the size needed) when the name or the data does not fit.
EOSSTS OsPlatRegEnumValue(const OsPlatRegKey *a_posplatregkey, uint32_t a_u32Index, char *a_szName,
                          size_t a_sizetName, uint32_t *a_pu32Type, uint8_t *a_pu8Data, uint32_t *a_pu32Data);
// The direct subkey's name at a_u32Index, in the order of the store.
EOSSTS OsPlatRegEnumKey(const OsPlatRegKey *a_posplatregkey, uint32_t a_u32Index, char *a_szName,
                        size_t a_sizetName);
// One value by name ("" the unnamed one), without regard to case.
// OS_STS_NOTFOUND when missing; OS_STS_NOMEMORY when it does not fit.
EOSSTS OsPlatRegQueryValue(const OsPlatRegKey *a_posplatregkey, const char *a_szName, uint32_t *a_pu32Type,
                           uint8_t *a_pu8Data, uint32_t *a_pu32Data);
