// Package selection: the embedded manifest and its entries, the resources
// of the program copied into memory, and the pure rules of the choice (the
// manifest's entries, the firmware uid in the scanner's log, the entry that
// goes with it). The members of CFlashTenderApp that choose the package
// live in cdmfirmwareloader.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "os_types.h"

constexpr size_t FLASHTENDER_ATTRIBUTESIZE = 256;
constexpr size_t FLASHTENDER_UIDSIZE = 32;
constexpr char FLASHTENDER_MANIFEST[] = "FIRMWARE_MANIFEST";
// The largest manifest read; a larger one gives no entries.
constexpr size_t FLASHTENDER_MANIFEST_MAXSIZE = 16u * 1024u * 1024u;

// One "firmwarepackage" element of the manifest; an entry has a file.
struct FirmwarePackageEntry {
    char szUid[FLASHTENDER_ATTRIBUTESIZE];
    char szFile[FLASHTENDER_ATTRIBUTESIZE];
    char szCompany[FLASHTENDER_ATTRIBUTESIZE];
    char szModel[FLASHTENDER_ATTRIBUTESIZE];
};

class CDmFirmwareLoader {
public:
    // Copies a resource of the program into tracked memory (virtual kind,
    // with zero bytes behind it so that a text ends); the caller frees it
    // with OsMemFree. True on success.
    static bool InitializeBufferWithResource(const char *a_szResourceName, uint8_t **a_ppu8Buffer,
                                             uint32_t *a_pu32Size);
};

// Whether the program holds a raw-data resource of that name: 0 it does,
// OS_STS_NOTFOUND it does not, any other status when the program's
// resources cannot be read. Both failures are logged.
EOSSTS ResourceStatus(const char *a_szResourceName);
// True when the program holds a raw-data resource of that name.
bool ResourceExists(const char *a_szResourceName);

// The manifest's entries in document order: children of the root named
// exactly "firmwarepackage" with a non-empty file. An entry whose uid does
// not fit the 31 characters of a uid is skipped. OS_STS_FAIL when the text
// does not parse or is larger than FLASHTENDER_MANIFEST_MAXSIZE (no
// entries). A uid that occurs inside another entry's is logged.
EOSSTS FirmwareManifestParse(const char *a_szManifest, std::vector<FirmwarePackageEntry> *a_pvecEntries);

// The firmware uid in the scanner's log: 0 with the first entry's uid, in
// manifest order, that occurs after the first "Firmware UID" (copied into
// a_szUid, zero-filled, FLASHTENDER_UIDSIZE bytes); 1 when none occurs; 2
// when the log has no "Firmware UID".
int32_t FirmwareUidFind(const char *a_szLog, const std::vector<FirmwarePackageEntry> &a_vecEntries,
                        char *a_szUid);

// The firmware uid in the scanner's log as read (UTF-16 big-endian bytes of
// any size, swapped in place): FirmwareUidFind's answer on its text, 2 for
// a log without a whole unit, 3 when the text cannot be allocated.
int32_t FirmwareUidFromLog(uint8_t *a_pu8Log, uint32_t a_u32Size, const std::vector<FirmwarePackageEntry> &a_vecEntries,
                           char *a_szUid);

// The entry chosen for the uid search's result: for 0 the first whose
// non-empty uid begins a_szUid, for 2 the first without a uid, each only
// when its resource exists (a_pfnExists). Null when none qualifies.
const FirmwarePackageEntry *FirmwareEntrySelect(const std::vector<FirmwarePackageEntry> &a_vecEntries,
                                                int32_t a_lUidResult, const char *a_szUid,
                                                bool (*a_pfnExists)(const char *));

// The confirmation text: a_szFormat with its first "%s" replaced by the
// name, without printf, so that a translation cannot misuse the name.
void FormatWithName(char *a_szText, size_t a_sizetText, const char *a_szFormat, const char *a_szName);
