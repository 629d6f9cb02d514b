#include "os_cosusbpcid.h"

#include <cstring>
#include <mutex>

#include "filereplace.h"
#include "fileops.h"
#include "os_cosfileops.h"
#include "os_coslog.h"
#include "os_cosstring.h"
#include "usb/devicelist/os_cosdevicelist.h"

namespace {

constexpr size_t kPcidSize = 64;
constexpr size_t kPathSize = 512;

bool IsGuid(const char *a_szPcid)
{
    OsGuid guid;
    return StrToGuid(&guid, a_szPcid, false) || StrToGuid(&guid, a_szPcid, true);
}

// 0 with a GUID text read; 257 without the file (also after a bad one
// was deleted); the read's failure otherwise.
EOSSTS ReadPcid(const char *a_szPath, char *a_szPcid)
{
    memset(a_szPcid, 0, kPcidSize);
    EOSSTS eossts = OsFileReadFile(a_szPath, a_szPcid, 1, kPcidSize, nullptr, -1);
    if (eossts == OS_STS_NOMEMORY) {
        eossts = OS_STS_SUCCESS; // longer than any GUID: bad below
    }
    if (eossts != OS_STS_SUCCESS) {
        a_szPcid[0] = '\0';
        return eossts;
    }
    if (IsGuid(a_szPcid)) {
        return OS_STS_SUCCESS;
    }
    OS_LOG(OS_LOGLEVEL_ERROR, "Bad pcid (we'll try to make a new one)...<%s>", a_szPcid);
    a_szPcid[0] = '\0';
    OsFileDelete(a_szPath, OS_FILETYPE_FILE, 0, 0);
    return OS_STS_FILENOTFOUND;
}

// The identity of a process whose file cannot hold one: made once, so
// that scanners see one PC, not a new one at every registration.
std::mutex s_mutexMemory;
char s_szMemory[kPcidSize];

void MakeInMemory(char *a_szPcid)
{
    std::lock_guard<std::mutex> lock(s_mutexMemory);
    OsGuid guid;
    if (s_szMemory[0] == '\0' && !OsGuidCreate(&guid, s_szMemory, sizeof(s_szMemory), false)) {
        s_szMemory[0] = '\0';
    }
    SStrCpy(a_szPcid, kPcidSize, s_szMemory);
}

// A new identity, or the one another process committed first.
void CreatePcid(const char *a_szPath, char *a_szPcid)
{
    OsGuid guid;
    char szGuid[kPcidSize] = {};
    OsPlatReplace osplatreplace;
    EOSSTS eossts = OsGuidCreate(&guid, szGuid, sizeof(szGuid), false) ? OS_STS_SUCCESS : OS_STS_FAIL;
    if (eossts == OS_STS_SUCCESS) {
        eossts = OsPlatReplaceBegin(a_szPath, 0644, OS_PLATREPLACE_OWNMODE, &osplatreplace);
    }
    if (eossts == OS_STS_SUCCESS) {
        OsPlatReplaceWrite(&osplatreplace, szGuid, strlen(szGuid));
        eossts = OsPlatReplaceCommitNoReplace(&osplatreplace);
    }
    if (eossts == OS_STS_SUCCESS) {
        SStrCpy(a_szPcid, kPcidSize, szGuid);
        return;
    }
    if (eossts == OS_STS_ALREADYEXISTS && ReadPcid(a_szPath, a_szPcid) == OS_STS_SUCCESS) {
        return;
    }
    OS_LOG(OS_LOGLEVEL_ERROR, "OsFileWriteFile failed...<%s>", a_szPath);
    MakeInMemory(a_szPcid);
}

// Another user's process may own the scanner service's folders: an identity
// anyone else could have written is not taken, nor replaced.
bool IsTrusted(const char *a_szPath)
{
    if (!OsPlatPathExists(a_szPath) && !OsPlatPathIsLink(a_szPath)) {
        return true;
    }
    if (OsPlatFileIsOwnersOnly(a_szPath)) {
        return true;
    }
    OS_LOG(OS_LOGLEVEL_ERROR, "pcid file is a link or writable by others, keeping a new one in memory...<%s>",
           a_szPath);
    return false;
}

} // namespace

bool OsUsbGetPcidPath(char *a_szPath, size_t a_sizetPath)
{
    return OsUsbServicePath(a_szPath, a_sizetPath, "filters", "pcid.txt");
}

bool OsUsbPcidGetAt(const char *a_szPath, char *a_szPcid, size_t a_sizetPcid)
{
    char szPcid[kPcidSize] = {};
    if (a_szPath != nullptr && a_szPath[0] != '\0') {
        if (!IsTrusted(a_szPath)) {
            MakeInMemory(szPcid);
        } else if (ReadPcid(a_szPath, szPcid) == OS_STS_FILENOTFOUND) {
            CreatePcid(a_szPath, szPcid);
        }
    }
    OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "pcid is: <%s>", szPcid);
    if (a_szPcid != nullptr && a_sizetPcid > 0) {
        SStrCpy(a_szPcid, a_sizetPcid, szPcid);
    }
    return szPcid[0] != '\0';
}

bool OsUsbPcidGet(char *a_szPcid, size_t a_sizetPcid)
{
    char szPath[kPathSize] = {};
    if (!OsUsbGetPcidPath(szPath, sizeof(szPath))) {
        szPath[0] = '\0';
    }
    return OsUsbPcidGetAt(szPath, a_szPcid, a_sizetPcid);
}

void OsUsbPcidTerminateStatic()
{
    std::lock_guard<std::mutex> lock(s_mutexMemory);
    s_szMemory[0] = '\0';
}
