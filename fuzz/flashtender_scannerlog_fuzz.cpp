// The scanner's log as the installer reads it: bytes of any size, odd or
// none, swapped and converted from UTF-16 big-endian, searched for
// "Firmware UID" and an entry's uid of a small fixed manifest, then the
// entry chosen for the answer. The log is an exact-size copy, so that a
// read past its end is caught.
#include <cstdint>
#include <cstdlib>
#include <cstring>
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

constexpr char MANIFEST[] = "<FirmwareManifest>"
                            "<firmwarepackage uid='T7A10' file='t7a10.fwpkg'/>"
                            "<firmwarepackage uid='T7A1' file='t7a1.fwpkg'/>"
                            "<firmwarepackage uid='B2' file='missing.fwpkg'/>"
                            "<firmwarepackage uid='B2' file='b2.fwpkg'/>"
                            "<firmwarepackage file='any.fwpkg'/>"
                            "</FirmwareManifest>";

std::vector<FirmwarePackageEntry> *s_pvecentries;

bool FakeExists(const char *a_szName)
{
    return strcmp(a_szName, "missing.fwpkg") != 0;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    FuzzServicesStart();
    s_pvecentries = new std::vector<FirmwarePackageEntry>();
    Check(FirmwareManifestParse(MANIFEST, s_pvecentries) == OS_STS_SUCCESS && s_pvecentries->size() == 5);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *a_pu8Data, size_t a_sizetData)
{
    if (a_sizetData > 65536) {
        return 0;
    }
    std::vector<uint8_t> vecLog(a_pu8Data, a_pu8Data + a_sizetData);
    char szUid[FLASHTENDER_UIDSIZE];
    memset(szUid, 'x', sizeof(szUid));
    int32_t lUid = FirmwareUidFromLog(vecLog.data(), static_cast<uint32_t>(vecLog.size()), *s_pvecentries, szUid);
    Check(lUid >= 0 && lUid <= 2);
    Check(a_sizetData >= 2 || lUid == 2);
    // The byte left over by an odd size is not part of the text.
    Check(a_sizetData % 2 == 0 || vecLog.back() == a_pu8Data[a_sizetData - 1]);
    if (lUid != 0) {
        memset(szUid, 0, sizeof(szUid));
    }
    Check(szUid[FLASHTENDER_UIDSIZE - 1] == '\0');
    const FirmwarePackageEntry *pfirmwarepackageentry = FirmwareEntrySelect(*s_pvecentries, lUid, szUid, FakeExists);
    if (lUid == 0) {
        Check(pfirmwarepackageentry != nullptr && strcmp(pfirmwarepackageentry->szUid, szUid) == 0);
    } else if (lUid == 2) {
        Check(pfirmwarepackageentry != nullptr && strcmp(pfirmwarepackageentry->szFile, "any.fwpkg") == 0);
    } else {
        Check(pfirmwarepackageentry == nullptr);
    }
    return 0;
}
