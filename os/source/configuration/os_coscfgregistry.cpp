/*
 * Exports a registry key and every key below it as text, and reads single values, both over the
 * platform's registry store. OsCfgRegistryExport checks the root name and path, then fills one
 * COsCfgRegistryData record with the root, the key path and the replace-file writer. ExportKey
 * recurses through it: each key writes its header, its values, then its subkeys, lengthening
 * szKeyPath in place and cutting it back after each child. RegistryGetValue splits "path\name",
 * opens the path through OsCfgRegistryOpenKey and queries the value straight into the caller's
 * buffer.
 */
#include "os_coscfgregistry.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

#include "filereplace.h"
#include "lasterror.h"
#include "os_coslog.h"
#include "os_cosstring.h"
#include "registry.h"

namespace {

// The longest root name, "HKEY_PERFORMANCE_DATA", is 21 characters, so 22 bytes with its
// terminator fit.
constexpr size_t kRootNameSize = 24;
const char *const kRootLocalMachine = "HKEY_LOCAL_MACHINE";
const char *const kRootCurrentUser = "HKEY_CURRENT_USER";
// The export's roots, tried in this order.
const char *const kaszRoot[] = {"HKEY_LOCAL_MACHINE",  "HKEY_CLASSES_ROOT",     "HKEY_CURRENT_CONFIG",
                                "HKEY_CURRENT_USER",   "HKEY_PERFORMANCE_DATA", "HKEY_USERS"};
// Subkeys named exactly this (compared case-sensitively) are left out of the export, together with
// everything below them.
const char *const kSkippedSubkey = "Properties";
// Bytes per hex line: 25 bytes as "xx," take 75 characters.
constexpr size_t kBinaryRun = 25;
// An export made anew, less the umask, as any file the library creates.
constexpr uint32_t kNewFileMode = 0666;

// The state of one export.
struct COsCfgRegistryData {
    char szRoot[kRootNameSize];
    // Grows by "\name" on the way down and is cut back on the way up, so it always names the key
    // being exported.
    char szKeyPath[OS_PLATREG_PATHSIZE];
    // One buffer shared by every value: each value is written out before the next enumeration
    // overwrites it.
    uint8_t au8Data[OS_PLATREG_DATASIZE];
    // WriteFormat's scratch line; longer output is cut by vsnprintf, not overflowed.
    char szLine[OS_PLATREG_NAMESIZE];
    OsPlatReplace osplatreplace;
    // Only the last registry call's status is kept; errors are written into the export rather than
    // returned.
    EOSSTS eosstsRegistry;
};

// Callers ignore the result: a store that fails to load is only logged, and the calls that follow
// then report their own failures.
bool EnsureStore()
{
    char szError[256];
    EOSSTS eossts = OsPlatRegistryLoad(szError, sizeof(szError));
    if (eossts != OS_STS_SUCCESS) {
        char szFile[OS_PLATREG_PATHSIZE];
        OS_LOG(OS_LOGLEVEL_ERROR, "registry store unreadable, it reads as empty...%d <%s> %s", eossts,
               OsPlatRegistryFile(szFile, sizeof(szFile)), szError);
        return false;
    }
    return true;
}

// Opens "root\path" of the process-wide store; an empty path is the root.
EOSSTS OpenKey(const char *a_szRoot, const char *a_szPath, OsPlatRegKey **a_pposplatregkey)
{
    char szKey[OS_PLATREG_PATHSIZE + kRootNameSize];
    // An empty path gives "HKEY_LOCAL_MACHINE\", with the trailing separator.
    SStrPrintf(szKey, sizeof(szKey), "%s\\%s", a_szRoot, a_szPath);
    // No parent key: the text carries its own root.
    return OsPlatRegOpenKey(nullptr, szKey, a_pposplatregkey);
}

void WriteText(COsCfgRegistryData *a_pdata, const char *a_szText)
{
    OsPlatReplaceWrite(&a_pdata->osplatreplace, a_szText, strlen(a_szText));
}

void WriteFormat(COsCfgRegistryData *a_pdata, const char *a_szFormat, ...) OS_PRINTF_FORMAT(2, 3);
void WriteFormat(COsCfgRegistryData *a_pdata, const char *a_szFormat, ...)
{
    va_list valist;
    va_start(valist, a_szFormat);
    vsnprintf(a_pdata->szLine, sizeof(a_pdata->szLine), a_szFormat, valist);
    va_end(valist);
    WriteText(a_pdata, a_pdata->szLine);
}

// A quoted text; the data is cut at its end and at its first zero.
void WriteQuoted(COsCfgRegistryData *a_pdata, const char *a_szPrefix, const uint8_t *a_pu8Text, size_t a_sizetText)
{
    WriteText(a_pdata, a_szPrefix);
    WriteText(a_pdata, "\"");
    // strnlen stops at the first zero or at a_sizetText, so data stored without a terminator is
    // still bounded.
    OsPlatReplaceWrite(&a_pdata->osplatreplace, a_pu8Text,
                       strnlen(reinterpret_cast<const char *>(a_pu8Text), a_sizetText));
    WriteText(a_pdata, "\"\r\n");
}

void WriteMultiText(COsCfgRegistryData *a_pdata, uint32_t a_u32Data)
{
    size_t sizetAt = 0;
    // Stops at the data's end or at an empty item. For "a\0bc\0\0" with size 6: "a" at 0, then
    // "bc" at 2, then the zero at 5 ends it, writing "a" and then ,"bc" each on its own line.
    while (sizetAt < a_u32Data && a_pdata->au8Data[sizetAt] != 0) {
        size_t sizetText = strnlen(reinterpret_cast<const char *>(a_pdata->au8Data + sizetAt), a_u32Data - sizetAt);
        WriteQuoted(a_pdata, sizetAt == 0 ? "" : ",", a_pdata->au8Data + sizetAt, sizetText);
        sizetAt += sizetText + 1;
    }
}

void WriteBinary(COsCfgRegistryData *a_pdata, uint32_t a_u32Data)
{
    WriteText(a_pdata, "hex:");
    // The u32Run == 0 test makes zero bytes still write "hex:" and a line ending. For 60 bytes the
    // runs start at 0, 25 and 50; the first two end with a "\" continuation.
    for (uint32_t u32Run = 0; u32Run == 0 || u32Run < a_u32Data; u32Run += kBinaryRun) {
        // 25 * 3 + 4 = 79 bytes: room for 75 characters and the terminator.
        char szRun[kBinaryRun * 3 + 4] = "";
        size_t sizetAt = 0;
        for (uint32_t u32At = u32Run; u32At < a_u32Data && u32At < u32Run + kBinaryRun; ++u32At) {
            sizetAt += static_cast<size_t>(
                SStrPrintf(szRun + sizetAt, sizeof(szRun) - sizetAt, "%02x,", a_pdata->au8Data[u32At]));
        }
        // Drops the last run's trailing comma; an empty run stays empty.
        szRun[sizetAt > 0 ? sizetAt - 1 : 0] = '\0';
        WriteText(a_pdata, szRun);
        WriteText(a_pdata, u32Run + kBinaryRun < a_u32Data ? "\\\r\n" : "\r\n");
    }
}

void WriteValue(COsCfgRegistryData *a_pdata, const char *a_szName, uint32_t a_u32Type, uint32_t a_u32Data)
{
    // An empty list writes nothing at all, not even its name.
    bool blEmptyList = a_u32Type == OS_PLATREG_MULTI_SZ && (a_u32Data == 0 || a_pdata->au8Data[0] == 0);
    if (blEmptyList) {
        return;
    }
    // The unnamed value is written under the name "default".
    WriteText(a_pdata, a_szName[0] != '\0' ? a_szName : "default");
    WriteText(a_pdata, "=");
    uint32_t u32Number = 0;
    switch (a_u32Type) {
    case OS_PLATREG_SZ:
        WriteQuoted(a_pdata, "", a_pdata->au8Data, a_u32Data);
        return;
    case OS_PLATREG_DWORD:
        // Data shorter than 4 bytes fills only the first bytes of the zeroed number; it is printed
        // in hex and as signed decimal, so 0xffffffff shows (-1).
        memcpy(&u32Number, a_pdata->au8Data, a_u32Data < 4 ? a_u32Data : 4);
        WriteFormat(a_pdata, "0x%08x (%d)\r\n", u32Number, static_cast<int>(u32Number));
        return;
    case OS_PLATREG_MULTI_SZ:
        WriteMultiText(a_pdata, a_u32Data);
        return;
    case OS_PLATREG_BINARY:
        WriteBinary(a_pdata, a_u32Data);
        return;
    default:
        // Unknown types write only their type number; the data is dropped.
        WriteFormat(a_pdata, "type:%d (0x%08x)\r\n", static_cast<int>(a_u32Type), a_u32Type);
        return;
    }
}

void ExportValues(COsCfgRegistryData *a_pdata, const OsPlatRegKey *a_posplatregkey)
{
    uint32_t u32Count = OsPlatRegValueCount(a_posplatregkey);
    char szName[OS_PLATREG_NAMESIZE];
    for (uint32_t u32Index = 0; u32Index < u32Count; ++u32Index) {
        uint32_t u32Type = 0;
        // Reset on each pass, since the enumeration overwrites it with the data's size.
        uint32_t u32Data = sizeof(a_pdata->au8Data);
        a_pdata->eosstsRegistry =
            OsPlatRegEnumValue(a_posplatregkey, u32Index, szName, sizeof(szName), &u32Type, a_pdata->au8Data, &u32Data);
        if (a_pdata->eosstsRegistry != OS_STS_SUCCESS) {
            // A value that cannot be read is reported in place and the remaining values are still
            // exported.
            WriteFormat(a_pdata, "error getting value info: %ld\r\n", static_cast<long>(a_pdata->eosstsRegistry));
            continue;
        }
        WriteValue(a_pdata, szName, u32Type, u32Data);
    }
}

void ExportKey(COsCfgRegistryData *a_pdata);

// A subkey whose path would not fit is reported and skipped: a cut path
// would name another key, and an emptied one the root again.
void ExportSubkey(COsCfgRegistryData *a_pdata, const char *a_szName)
{
    size_t sizetPath = strlen(a_pdata->szKeyPath);
    size_t sizetName = strlen(a_szName);
    size_t sizetSeparator = sizetPath > 0 ? 1 : 0;
    // The >= leaves a byte for the terminator.
    if (sizetPath + sizetSeparator + sizetName >= sizeof(a_pdata->szKeyPath)) {
        WriteFormat(a_pdata, "\r\n[%s\\%s\\????]\r\n", a_pdata->szRoot, a_pdata->szKeyPath);
        // Reported with OS_STS_NOMEMORY's number.
        WriteFormat(a_pdata, "error getting subkey info: %ld\r\n", static_cast<long>(OS_STS_NOMEMORY));
        return;
    }
    if (sizetSeparator > 0) {
        a_pdata->szKeyPath[sizetPath] = '\\';
    }
    memcpy(a_pdata->szKeyPath + sizetPath + sizetSeparator, a_szName, sizetName + 1);
    ExportKey(a_pdata);
    // Cutting at the old length removes both separator and name; at the top level it restores the
    // empty path.
    a_pdata->szKeyPath[sizetPath] = '\0';
}

void ExportSubkeys(COsCfgRegistryData *a_pdata, const OsPlatRegKey *a_posplatregkey)
{
    uint32_t u32Count = OsPlatRegSubkeyCount(a_posplatregkey);
    char szName[OS_PLATREG_NAMESIZE];
    for (uint32_t u32Index = 0; u32Index < u32Count; ++u32Index) {
        a_pdata->eosstsRegistry = OsPlatRegEnumKey(a_posplatregkey, u32Index, szName, sizeof(szName));
        if (a_pdata->eosstsRegistry != OS_STS_SUCCESS) {
            WriteFormat(a_pdata, "\r\n[%s\\%s\\????]\r\n", a_pdata->szRoot, a_pdata->szKeyPath);
            WriteFormat(a_pdata, "error getting subkey info: %ld\r\n", static_cast<long>(a_pdata->eosstsRegistry));
            continue;
        }
        if (strcmp(szName, kSkippedSubkey) != 0) {
            ExportSubkey(a_pdata, szName);
        }
    }
}

// Depth is bounded by the path: every level adds at least two characters.
void ExportKey(COsCfgRegistryData *a_pdata)
{
    // The header is written before the open, so a key that fails to open still appears with its
    // error under it.
    WriteFormat(a_pdata, "\r\n[%s\\%s]\r\n", a_pdata->szRoot, a_pdata->szKeyPath);
    OsPlatRegKey *posplatregkey = nullptr;
    // Each key is opened anew by its full path from the root, not through its parent's handle.
    a_pdata->eosstsRegistry = OpenKey(a_pdata->szRoot, a_pdata->szKeyPath, &posplatregkey);
    if (a_pdata->eosstsRegistry != OS_STS_SUCCESS) {
        WriteFormat(a_pdata, "error opening key: %ld\r\n", static_cast<long>(a_pdata->eosstsRegistry));
        return;
    }
    ExportValues(a_pdata, posplatregkey);
    ExportSubkeys(a_pdata, posplatregkey);
    // Closed only after its subkeys, so every level of the recursion holds one key open.
    OsPlatRegCloseKey(posplatregkey);
}

// The export's record, made and freed with the memory trace.
COsCfgRegistryData *RegistryDataNew(const char *a_szKey)
{
    // The {} zeroes every buffer, including the writer's state, before the export fills it.
    COsCfgRegistryData *pdata = new (std::nothrow) COsCfgRegistryData{};
    if (pdata == nullptr) {
        OS_LOG(OS_LOGLEVEL_ERROR, "OsMemNew failed...<%s>", a_szKey);
        return nullptr;
    }
    OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "mem>>> addr:%p  size:%7d  new %s", static_cast<void *>(pdata),
                 static_cast<int>(sizeof(COsCfgRegistryData)), "COsCfgRegistryData");
    return pdata;
}

void RegistryDataDelete(COsCfgRegistryData *a_pdata)
{
    OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "mem>>> addr:%p delete-object", static_cast<void *>(a_pdata));
    delete a_pdata;
}

const char *RootOf(const char *a_szKey)
{
    for (const char *pszRoot : kaszRoot) {
        size_t sizetRoot = strlen(pszRoot);
        // The root must be followed by '\': a bare root name, or a prefix match such as
        // "HKEY_USERSX", is refused.
        if (strncmp(a_szKey, pszRoot, sizetRoot) == 0 && a_szKey[sizetRoot] == '\\') {
            return pszRoot;
        }
    }
    return nullptr;
}

} // namespace

EOSSTS OsCfgRegistryOpenKey(EOSCFGREGISTRY a_eoscfgregistry, const char *a_szPath, OsPlatRegKey **a_pposplatregkey)
{
    // Only the two roots named by EOSCFGREGISTRY are accepted.
    if (a_szPath == nullptr || a_pposplatregkey == nullptr ||
        (a_eoscfgregistry != OS_CFGREGISTRY_LOCALMACHINE && a_eoscfgregistry != OS_CFGREGISTRY_CURRENTUSER)) {
        return OS_STS_BADARG;
    }
    EnsureStore();
    return OpenKey(a_eoscfgregistry == OS_CFGREGISTRY_LOCALMACHINE ? kRootLocalMachine : kRootCurrentUser, a_szPath,
                   a_pposplatregkey);
}

EOSSTS RegistryGetValue(EOSCFGREGISTRY a_eoscfgregistry, const char *a_szKey, char *a_szBuffer, size_t a_sizetBuffer,
                        uint8_t a_blNoTurn)
{
    if (a_szKey == nullptr) {
        OS_LOG(OS_LOGLEVEL_ERROR, "bad a_szKey...");
        return OS_STS_BADARG;
    }
    if (a_szBuffer == nullptr || a_sizetBuffer == 0) {
        OS_LOG(OS_LOGLEVEL_ERROR, "bad a_szBuffer...");
        return OS_STS_BADARG;
    }
    if (a_eoscfgregistry != OS_CFGREGISTRY_LOCALMACHINE && a_eoscfgregistry != OS_CFGREGISTRY_CURRENTUSER) {
        OS_LOG(OS_LOGLEVEL_ERROR, "bad a_eoscfgregistry...%d", a_eoscfgregistry);
        return OS_STS_BADARG;
    }
    // The key is refused rather than cut: a cut key names another value.
    char szKey[OS_CFGREGISTRY_KEYSIZE];
    // A length equal to the buffer's size means no terminator was found within it.
    size_t sizetKey = strnlen(a_szKey, sizeof(szKey));
    if (sizetKey >= sizeof(szKey)) {
        OS_LOG(OS_LOGLEVEL_ERROR, "a_szKey too long...%u", static_cast<unsigned>(sizetKey));
        return OS_STS_BADARG;
    }
    memcpy(szKey, a_szKey, sizetKey + 1);
    // With a_blNoTurn set the loop does not run, so '/' stays part of key names.
    for (char *pch = szKey; !a_blNoTurn && *pch != '\0'; ++pch) {
        *pch = *pch == '/' ? '\\' : *pch;
    }
    // "Software\App\Name" splits into path "Software\App" and name "Name"; without a separator the
    // whole text is the path and the name is "".
    char *pszSeparator = strrchr(szKey, '\\');
    const char *pszName = "";
    if (pszSeparator != nullptr) {
        *pszSeparator = '\0';
        pszName = pszSeparator + 1;
    }
    OsPlatRegKey *posplatregkey = nullptr;
    EOSSTS eossts = OsCfgRegistryOpenKey(a_eoscfgregistry, szKey, &posplatregkey);
    if (eossts != OS_STS_SUCCESS) {
        OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "RegOpenKeyEx failed...%d <%s>", eossts, szKey);
        // Every open failure, a missing key included, is returned as OS_STS_BADARG.
        return OS_STS_BADARG;
    }
    // One byte is kept back, so that a text stored without its terminator
    // still comes back terminated.
    uint32_t u32Data = static_cast<uint32_t>(a_sizetBuffer - 1);
    // No type is asked for, so any type's raw bytes land in the buffer.
    eossts = OsPlatRegQueryValue(posplatregkey, pszName, nullptr, reinterpret_cast<uint8_t *>(a_szBuffer), &u32Data);
    OsPlatRegCloseKey(posplatregkey);
    if (eossts != OS_STS_SUCCESS) {
        OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "RegQueryValueEx failed...%d <%s> <%s>", eossts, szKey, pszName);
        return OS_STS_BADARG;
    }
    // u32Data now holds the bytes written, at most a_sizetBuffer - 1, so the terminator always
    // fits.
    a_szBuffer[u32Data] = '\0';
    return OS_STS_SUCCESS;
}

EOSSTS OsCfgRegistryExport(const char *a_szKey, const char *a_szFile)
{
    if (a_szKey == nullptr || a_szFile == nullptr) {
        OS_LOG(OS_LOGLEVEL_ERROR, "null argument...");
        return OS_STS_BADARG;
    }
    const char *pszRoot = RootOf(a_szKey);
    if (pszRoot == nullptr) {
        OS_LOG(OS_LOGLEVEL_ERROR, "Unsupported root key (%s)", a_szKey);
        return OS_STS_BADARG;
    }
    // Skips the root and its separator; "HKEY_USERS\" leaves an empty path, which exports the
    // whole root.
    const char *pszPath = a_szKey + strlen(pszRoot) + 1;
    // Checked here so that the copy at 695 is never cut.
    if (strlen(pszPath) >= OS_PLATREG_PATHSIZE) {
        OS_LOG(OS_LOGLEVEL_ERROR, "key path too long...<%s>", a_szKey);
        return OS_STS_BADARG;
    }
    COsCfgRegistryData *pdata = RegistryDataNew(a_szKey);
    if (pdata == nullptr) {
        return OS_STS_FAIL;
    }
    SStrPrintf(pdata->szRoot, sizeof(pdata->szRoot), "%s", pszRoot);
    SStrPrintf(pdata->szKeyPath, sizeof(pdata->szKeyPath), "%s", pszPath);
    // Written beside the file and renamed over it only when whole: a full
    // disk fails the export and keeps the file that was there.
    EOSSTS eossts = OsPlatReplaceBegin(a_szFile, kNewFileMode, 0, &pdata->osplatreplace);
    if (eossts != OS_STS_SUCCESS) {
        OS_LOG(OS_LOGLEVEL_ERROR, "Open failed (%d) (%s)...but we'll keep going...", eossts, a_szFile);
        RegistryDataDelete(pdata);
        return eossts;
    }
    EnsureStore();
    ExportKey(pdata);
    eossts = OsPlatReplaceCommit(&pdata->osplatreplace);
    if (eossts != OS_STS_SUCCESS) {
        OS_LOG(OS_LOGLEVEL_ERROR, "Write failed (%d) (%s)...%u", eossts, a_szFile, OsPlatGetLastError());
    }
    RegistryDataDelete(pdata);
    // The result is the commit's: errors met during the walk are written into the file and do not
    // fail the export.
    return eossts;
}
