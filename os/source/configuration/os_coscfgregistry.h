// Registry values and the registry exporter, both over the platform's
// read-only registry store (os/platform/registry.h). Key texts keep '\' as
// their separator.
#pragma once

#include <cstddef>
#include <cstdint>

#include "os_types.h"

enum EOSCFGREGISTRY : int32_t {
    OS_CFGREGISTRY_LOCALMACHINE = 1,
    OS_CFGREGISTRY_CURRENTUSER = 2,
};

// The key text's longest form, terminator included.
constexpr size_t OS_CFGREGISTRY_KEYSIZE = 256;

// Reads one value into a_szBuffer, always terminated. a_szKey is "path\name"
// below the root; without '\' the path's unnamed value. Unless a_blNoTurn is
// set every '/' of the key counts as '\'. 0, or 3 for bad arguments, a key
// that does not fit, a missing key or value, or one that does not fit.
EOSSTS RegistryGetValue(EOSCFGREGISTRY a_eoscfgregistry, const char *a_szKey, char *a_szBuffer, size_t a_sizetBuffer,
                        uint8_t a_blNoTurn);

struct OsPlatRegKey;

// Opens a_szPath below the root in the process-wide store, loading it on
// first use (os/platform/registry.h reads and closes the key). 3 for bad
// arguments, OS_STS_NOTFOUND for a missing key.
EOSSTS OsCfgRegistryOpenKey(EOSCFGREGISTRY a_eoscfgregistry, const char *a_szPath, OsPlatRegKey **a_pposplatregkey);

// Writes a_szKey (a root name, '\' and the key path) and every key below it
// into a_szFile, in the text form the store is loaded from.
EOSSTS OsCfgRegistryExport(const char *a_szKey, const char *a_szFile);
