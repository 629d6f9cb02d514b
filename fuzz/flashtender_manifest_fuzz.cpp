// The installer's manifest reader on outside text: the entries it keeps
// (a file, a uid short enough to compare whole, every attribute terminated
// within its buffer), then the uid search of a log that names the text and
// the choice of an entry for its answer.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cdmfirmwareloader.h"
#include "fuzz_services.h"
#include "os_cosmem.h"

namespace {

void Check(bool a_bl)
{
    if (!a_bl) {
        abort();
    }
}

void CheckEntry(const FirmwarePackageEntry &a_firmwarepackageentry)
{
    for (const char *psz : {a_firmwarepackageentry.szUid, a_firmwarepackageentry.szFile,
                            a_firmwarepackageentry.szCompany, a_firmwarepackageentry.szModel}) {
        Check(memchr(psz, '\0', FLASHTENDER_ATTRIBUTESIZE) != nullptr);
    }
    Check(a_firmwarepackageentry.szFile[0] != '\0');
    Check(strlen(a_firmwarepackageentry.szUid) < FLASHTENDER_UIDSIZE);
}

// Every other file name counts as a resource of the program.
bool FakeExists(const char *a_szName)
{
    return strlen(a_szName) % 2 == 0;
}

void CheckChoice(const std::vector<FirmwarePackageEntry> &a_vecEntries, const std::string &a_szLog)
{
    char szUid[FLASHTENDER_UIDSIZE];
    memset(szUid, 0, sizeof(szUid));
    int32_t lUid = FirmwareUidFind(a_szLog.c_str(), a_vecEntries, szUid);
    Check(lUid >= 0 && lUid <= 2);
    Check(szUid[FLASHTENDER_UIDSIZE - 1] == '\0');
    if (lUid == 0) {
        Check(szUid[0] != '\0' && strstr(a_szLog.c_str(), szUid) != nullptr);
    }
    const FirmwarePackageEntry *pfirmwarepackageentry = FirmwareEntrySelect(a_vecEntries, lUid, szUid, FakeExists);
    if (pfirmwarepackageentry == nullptr) {
        return;
    }
    Check(pfirmwarepackageentry >= a_vecEntries.data() &&
          pfirmwarepackageentry < a_vecEntries.data() + a_vecEntries.size());
    Check(FakeExists(pfirmwarepackageentry->szFile));
    Check(strncmp(pfirmwarepackageentry->szUid, szUid, strlen(pfirmwarepackageentry->szUid)) == 0);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    FuzzServicesStart();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *a_pu8Data, size_t a_sizetData)
{
    if (a_sizetData > 65536) {
        return 0;
    }
    // The resource copy ends in a zero byte; a zero inside ends the text.
    std::string szManifest(reinterpret_cast<const char *>(a_pu8Data), a_sizetData);
    std::vector<FirmwarePackageEntry> vecEntries(1);
    EOSSTS eossts = FirmwareManifestParse(szManifest.c_str(), &vecEntries);
    Check(eossts == OS_STS_SUCCESS || (eossts == OS_STS_FAIL && vecEntries.empty()));
    for (const FirmwarePackageEntry &firmwarepackageentry : vecEntries) {
        CheckEntry(firmwarepackageentry);
    }
    CheckChoice(vecEntries, "Firmware UID: " + std::string(szManifest.c_str()));
    CheckChoice(vecEntries, szManifest.c_str());
    return 0;
}
