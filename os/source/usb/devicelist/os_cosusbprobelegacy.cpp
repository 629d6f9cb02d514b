/*
 * Finds USB scanners by walking a snapshot of the still-image class registry key: numbered subkeys
 * whose device file has the usbscan prefix and whose matching id begins "usb" become candidates.
 * In Probe, each candidate is matched against the models registered from the device-list XML. Its
 * device file is opened to read a USB version, its serial is found under Enum\USB through the
 * instance whose Driver value names the subkey, and the driver's usbscan Enum values must list it
 * before it enters the found table. The table is then sorted and a current device picked. Online
 * repeats the check for one vid/pid and also needs the session's device lock.
 * RegisterDevicesForProbe fills one impl entry per <device> through the template's callbacks.
 */
#include "os_cosusbprobelegacy.h"

#include <atomic>
#include <cctype>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <strings.h>

#include "os_coscfg.h"
#include "os_coscfgswitch.h"
#include "os_coslog.h"
#include "os_cosstring.h"
#include "os_costime.h"
#include "os_cosxmltext.h"
#include "registry.h"
#include "stillimage.h"
#include "usb/devicelist/os_cosdevicelist.h"
#include "usb/devicelist/os_cosusbprobetable.h"
#include "usbscan.h"

// Keeps everything the probe needs behind the public class: the found and registered table, the
// session passed to the device lock, and the entry the XML callbacks fill.
struct COsUsbProbeLegacyImpl {
    explicit COsUsbProbeLegacyImpl(COsUsb *a_posusb)
        : osusbprobetable(OS_USBPROBE_DEVICECURSOR_FOUNDCOUNT), posusb(a_posusb)
    {
    }

    COsUsbProbeTable osusbprobetable;
    // Handed only to the device-lock function; it is not used for anything else here.
    COsUsb *posusb;
    // The device-list entry the callbacks fill.
    OsUsbFind osusbfindEntry{};
};

namespace {

// The parent key of the numbered class subkeys that Probe and Online enumerate.
const char *const kClassKey =
    "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\Class\\{6BDD1FC6-810F-11D0-BEC7-08002BE2092F}";
// Its subkeys are names carrying "vid_…&pid_…", and each of those holds instance subkeys named by
// serial number.
const char *const kEnumUsbKey = "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Enum\\USB";
// Its values list device texts; ConfirmInUsbscanEnum needs one of them to match.
const char *const kUsbscanEnumKey = "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\usbscan\\Enum";
// The lower-case form of the class key's braced id. Joined with a subkey name, it forms the Driver
// value that an instance of that subkey carries.
const char *const kDriverGuid = "{6bdd1fc6-810f-11d0-bec7-08002be2092f}";
// Probe stops after index 9999, which is 10000 subkeys; Online has no such cap.
constexpr int32_t kClassSubkeyMax = 9999;
constexpr size_t kClassNameSize = 16;
// The size used for device file names, built ids and driver references.
constexpr size_t kDeviceFileSize = 64;
constexpr size_t kIdSize = 512;
constexpr size_t kTextSize = 512;

// Process-wide, shared by all legacy probes; while it is null, CandidateOnline reports every
// device offline.
std::atomic<PFNOSUSBPROBELEGACYDEVICELOCK> s_pfnDeviceLock{nullptr};

// The registry trace, for telling which key or device file a field
// machine's walk stops at. It costs one flag test per call while off.
bool RegTraceOn()
{
    // A single debug bit turns the trace on; with no log it stays off.
    return g_poslog != nullptr && (g_poslog->IsDebug() & OS_LOGDEBUG_REGTRACE) != 0;
}

void RegTrace(int32_t a_lDepth, const char *a_szFormat, ...) OS_PRINTF_FORMAT(2, 3);
void RegTrace(int32_t a_lDepth, const char *a_szFormat, ...)
{
    if (!RegTraceOn()) {
        return;
    }
    // Room for a full registry path plus the call text around it.
    char szText[OS_PLATREG_PATHSIZE + kTextSize];
    va_list valist;
    va_start(valist, a_szFormat);
    SStrVprintf(szText, sizeof(szText), a_szFormat, valist);
    va_end(valist);
    // Indents two spaces per depth, so depth 3 gives six. It logs at error level so the trace
    // shows whenever the flag is on.
    OS_LOG(OS_LOGLEVEL_ERROR, "usbpnp>>> %*s%s", static_cast<int>(a_lDepth * 2), "", szText);
}

void RegTraceBefore(int32_t a_lDepth, const char *a_szCall, uint32_t a_u32Index)
{
    RegTrace(a_lDepth, "%s(%u) before", a_szCall, a_u32Index);
}

void RegTraceBefore(int32_t a_lDepth, const char *a_szCall, const char *a_szText)
{
    RegTrace(a_lDepth, "%s(%s) before", a_szCall, a_szText);
}

// a_szAfter may be the buffer the call fills, so it is read only after it.
template <typename Before, typename Call>
EOSSTS RegTraced(int32_t a_lDepth, const char *a_szCall, Before a_before, const char *a_szAfter, Call a_call)
{
    RegTraceBefore(a_lDepth, a_szCall, a_before);
    EOSSTS eossts = a_call();
    // a_szAfter is read after the call, so a filled buffer shows its new contents.
    RegTrace(a_lDepth, "%s(%s) after...%d", a_szCall, a_szAfter, static_cast<int>(eossts));
    return eossts;
}

struct StoreFree {
    void operator()(OsPlatRegStore *a_posplatregstore) const { OsPlatRegistryFree(a_posplatregstore); }
};
// Traces each close at the depth the key was opened with, which OpenKey records.
struct KeyClose {
    void operator()(OsPlatRegKey *a_posplatregkey) const
    {
        RegTraced(lDepth, "RegCloseKey", "", "", [&] {
            OsPlatRegCloseKey(a_posplatregkey);
            return OS_STS_SUCCESS;
        });
    }
    // Set by OpenKey; stays 0 for a holder that never opened a key.
    int32_t lDepth = 0;
};
using StoreHolder = std::unique_ptr<OsPlatRegStore, StoreFree>;
using KeyHolder = std::unique_ptr<OsPlatRegKey, KeyClose>;

// One walk's snapshot of the still-image keys.
struct Walk {
    // Declared before keyClass so it is destroyed after it: the class key closes before the
    // snapshot is freed.
    StoreHolder store;
    KeyHolder keyClass;
};

EOSSTS OpenKey(OsPlatRegStore *a_posplatregstore, const char *a_szPath, KeyHolder *a_pkey, int32_t a_lDepth)
{
    OsPlatRegKey *posplatregkey = nullptr;
    EOSSTS eossts = RegTraced(a_lDepth, "RegOpenKeyExA", a_szPath, a_szPath,
                              [&] { return OsPlatRegOpenKey(a_posplatregstore, a_szPath, &posplatregkey); });
    // The holder takes whatever handle the call left, null when none, and closes any key it held
    // before.
    a_pkey->reset(posplatregkey);
    // Stored only after reset, so the close trace uses this key's depth.
    a_pkey->get_deleter().lDepth = a_lDepth;
    return eossts;
}

EOSSTS OpenWalk(Walk *a_pwalk)
{
    OsPlatRegStore *posplatregstore = nullptr;
    EOSSTS eossts = OsPlatStillImageSnapshot(&posplatregstore);
    // Held even on failure, so whatever the snapshot call returned is still freed.
    a_pwalk->store.reset(posplatregstore);
    if (eossts != OS_STS_SUCCESS) {
        return eossts;
    }
    return OpenKey(posplatregstore, kClassKey, &a_pwalk->keyClass, 0);
}

// A text value, always terminated; false for any other type or a value
// that does not fit.
bool ReadText(const OsPlatRegKey *a_posplatregkey, const char *a_szName, char *a_szText, size_t a_sizetText,
              int32_t a_lDepth)
{
    // The buffer is zeroed and only size − 1 bytes are offered, so the text stays terminated. For
    // example, a 64-byte buffer takes at most 63 bytes of data.
    memset(a_szText, 0, a_sizetText);
    uint32_t u32Type = 0;
    uint32_t u32Data = static_cast<uint32_t>(a_sizetText - 1);
    return RegTraced(a_lDepth, "RegQueryValueExA", a_szName, a_szText, [&] {
               return OsPlatRegQueryValue(a_posplatregkey, a_szName, &u32Type,
                                          reinterpret_cast<uint8_t *>(a_szText), &u32Data);
           }) == OS_STS_SUCCESS &&
           u32Type == OS_PLATREG_SZ;
}

const char *CallbackText(const OsXmlCallback *a_posxmlcallback)
{
    // A callback without data reads as an empty text.
    return a_posxmlcallback->szData != nullptr ? a_posxmlcallback->szData : "";
}

OsUsbFind *Entry(const OsXmlCallback *a_posxmlcallback)
{
    // pvObject is the impl registered as "this" in RegisterDevicesForProbe.
    return &static_cast<COsUsbProbeLegacyImpl *>(a_posxmlcallback->pvObject)->osusbfindEntry;
}

// The first non-empty occurrence wins. Later elements of the same name in one device are ignored
// until the entry is zeroed at the next device.
template <size_t N>
void SetWhenEmpty(char (&a_szField)[N], const char *a_szText)
{
    if (a_szField[0] == '\0') {
        OsUsbFieldSet(a_szField, a_szText);
    }
}

// Parses hex and keeps the low 16 bits, so "12345" gives 0x2345. A value parsed as 0 leaves the
// field open to a later element.
void SetIdWhenZero(int32_t *a_plId, const char *a_szText)
{
    if (*a_plId == 0) {
        *a_plId = static_cast<int32_t>(StrHexToU32(a_szText) & 0xffffu);
    }
}

// Open and query failures are kept apart so CandidateOnline can log which one happened.
enum class DeviceFile { Version, OpenFailed, QueryFailed };

DeviceFile ReadVersion(const char *a_szDeviceFile, int32_t *a_peosusbversion, int32_t a_lDepth)
{
    OsPlatUsbScanFile *pfile = nullptr;
    if (RegTraced(a_lDepth, "CreateFileA", a_szDeviceFile, a_szDeviceFile,
                  [&] { return OsPlatUsbScanOpen(a_szDeviceFile, &pfile); }) != OS_STS_SUCCESS) {
        return DeviceFile::OpenFailed;
    }
    OsPlatUsbScanChannelAlign align{};
    uint32_t u32Returned = 0;
    EOSSTS eossts = RegTraced(a_lDepth, "DeviceIoControl", a_szDeviceFile, a_szDeviceFile, [&] {
        return OsPlatUsbScanIoControl(pfile, OS_PLATUSBSCAN_GETCHANNELALIGN, &align, sizeof(align), &u32Returned);
    });
    // Closed whatever the query returned, before the result is judged.
    RegTraced(a_lDepth, "CloseHandle", a_szDeviceFile, a_szDeviceFile, [&] {
        OsPlatUsbScanClose(pfile);
        return OS_STS_SUCCESS;
    });
    // A short reply counts as failure, just like an error status.
    if (eossts != OS_STS_SUCCESS || u32Returned < sizeof(align)) {
        return DeviceFile::QueryFailed;
    }
    *a_peosusbversion = OsUsbVersionFromAlignment(align.u32ReadDataAlignment, "");
    return DeviceFile::Version;
}

// A class subkey that names a still-image device file and a USB id.
struct Candidate {
    char szName[kClassNameSize];
    char szDeviceFile[kDeviceFileSize];
    char szMatchingId[kIdSize];
    char szProvider[OS_PLATSTILLIMAGE_PROVIDERSIZE];
    char szDesc[OS_PLATSTILLIMAGE_DESCSIZE];
};

bool ReadCandidate(const Walk &a_walk, const char *a_szFilter, Candidate *a_pcandidate)
{
    // Subkey names that do not begin with a digit are never opened.
    if (!isdigit(static_cast<unsigned char>(a_pcandidate->szName[0]))) {
        return false;
    }
    char szPath[OS_PLATREG_PATHSIZE];
    SStrPrintf(szPath, sizeof(szPath), "%s\\%s", kClassKey, a_pcandidate->szName);
    KeyHolder key;
    EOSSTS eossts = OpenKey(a_walk.store.get(), szPath, &key, 2);
    if (eossts != OS_STS_SUCCESS) {
        OS_LOG(OS_LOGLEVEL_ERROR, "usbpnp>>> probe: RegOpenKeyEx failed...%s %d", a_pcandidate->szName,
               static_cast<int>(eossts));
        return false;
    }
    size_t sizetPrefix = strlen(OS_PLATUSBSCAN_PREFIX);
    // Rejects a subkey with no text device file, one without the usbscan prefix (case ignored), or
    // one that differs from a non-empty filter.
    if (!ReadText(key.get(), "CreateFileName", a_pcandidate->szDeviceFile, sizeof(a_pcandidate->szDeviceFile), 2) ||
        strncasecmp(a_pcandidate->szDeviceFile, OS_PLATUSBSCAN_PREFIX, sizetPrefix) != 0 ||
        (a_szFilter != nullptr && a_szFilter[0] != '\0' && strcasecmp(a_pcandidate->szDeviceFile, a_szFilter) != 0)) {
        return false;
    }
    // A missing or empty matching id rejects the subkey.
    if (!ReadText(key.get(), "MatchingDeviceId", a_pcandidate->szMatchingId, sizeof(a_pcandidate->szMatchingId), 2) ||
        a_pcandidate->szMatchingId[0] == '\0') {
        return false;
    }
    // Provider and description are optional; when a read fails, ReadText leaves them empty.
    ReadText(key.get(), "ProviderName", a_pcandidate->szProvider, sizeof(a_pcandidate->szProvider), 2);
    ReadText(key.get(), "DriverDesc", a_pcandidate->szDesc, sizeof(a_pcandidate->szDesc), 2);
    OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "usbpnp>>> probe: <%s> <%s> <%s>", a_pcandidate->szName,
                 a_pcandidate->szMatchingId, a_pcandidate->szDeviceFile);
    // Logged before this test, so subkeys that are not USB still appear in the trace.
    return strncasecmp(a_pcandidate->szMatchingId, "usb", 3) == 0;
}

// What the USB enumeration key tells of a candidate.
struct Instance {
    // The name under Enum\USB that led to the instance.
    char szEnumName[kIdSize];
    // "usb\" plus that name, lower-cased, from which the revision is read.
    char szDeviceText[kIdSize];
    char szSerial[OS_PLATSTILLIMAGE_SERIALSIZE];
    // Zero unless the device text has an "&rev_" part.
    uint32_t u32Rev;
};

// The instance whose driver reference names the candidate's class subkey.
bool FindInstance(OsPlatRegStore *a_posplatregstore, const KeyHolder &a_keyName, const char *a_szDriver,
                  Instance *a_pinstance)
{
    char szSerial[OS_PLATSTILLIMAGE_SERIALSIZE];
    for (uint32_t u32Index = 0;; ++u32Index) {
        // Each subkey name of the vid/pid key is taken as a serial number.
        EOSSTS eossts = RegTraced(4, "RegEnumKeyExA", u32Index, szSerial, [&] {
            return OsPlatRegEnumKey(a_keyName.get(), u32Index, szSerial, sizeof(szSerial));
        });
        // Only the end of the list stops the search; other errors skip that index.
        if (eossts == OS_STS_NOMORE) {
            return false;
        }
        OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "usbpnp>>> probe: check serial number...<%s>", szSerial);
        if (eossts != OS_STS_SUCCESS) {
            OS_LOG(OS_LOGLEVEL_ERROR, "usbpnp>>> probe: RegEnumKeyEx failed (continuing anyway)...%d",
                   static_cast<int>(eossts));
            continue;
        }
        char szPath[OS_PLATREG_PATHSIZE];
        SStrPrintf(szPath, sizeof(szPath), "%s\\%s\\%s", kEnumUsbKey, a_pinstance->szEnumName, szSerial);
        KeyHolder keyInstance;
        if ((eossts = OpenKey(a_posplatregstore, szPath, &keyInstance, 4)) != OS_STS_SUCCESS) {
            OS_LOG(OS_LOGLEVEL_ERROR, "usbpnp>>> probe: RegOpenKeyEx failed (continuing anyway)...%d",
                   static_cast<int>(eossts));
            continue;
        }
        char szDriver[kDeviceFileSize];
        // The Driver value must be text; a missing or other-typed value skips this instance.
        if (!ReadText(keyInstance.get(), "Driver", szDriver, sizeof(szDriver), 4)) {
            OS_LOG(OS_LOGLEVEL_ERROR, "usbpnp>>> probe: RegQueryValueEx failed (continuing anyway)...%d",
                   static_cast<int>(OS_STS_NOTFOUND));
            continue;
        }
        // Matches, ignoring case, when Driver equals "<kDriverGuid>\<subkey>". For subkey "0003"
        // that is the guid text followed by "\0003".
        if (strcasecmp(szDriver, a_szDriver) == 0) {
            SStrCpy(a_pinstance->szSerial, sizeof(a_pinstance->szSerial), szSerial);
            return true;
        }
    }
}

// The revision after "&rev_" is decimal here.
void ReadRevision(Instance *a_pinstance)
{
    const char *pszRev = strstr(a_pinstance->szDeviceText, "&rev_");
    // Decimal, masked to 16 bits: "&rev_0100" gives 100.
    if (pszRev != nullptr && pszRev[5] != '\0') {
        a_pinstance->u32Rev = static_cast<uint32_t>(strtoul(pszRev + 5, nullptr, 10)) & 0xffffu;
    }
}

void CutRevision(Instance *a_pinstance)
{
    // Cuts the revision part off the device text before the next name is tried.
    char *pszRev = strstr(a_pinstance->szDeviceText, "&rev_");
    if (pszRev != nullptr) {
        *pszRev = '\0';
    }
}

// Finds the serial through the USB enumeration key: the names that carry
// the matching id's "vid_...&pid_...", then the instance whose driver is
// the candidate's class subkey.
bool FindSerial(const Walk &a_walk, const Candidate &a_candidate, size_t a_sizetNameSize, Instance *a_pinstance)
{
    KeyHolder keyEnum;
    if (OpenKey(a_walk.store.get(), kEnumUsbKey, &keyEnum, 3) != OS_STS_SUCCESS) {
        return false;
    }
    char szDriver[kDeviceFileSize];
    SStrPrintf(szDriver, sizeof(szDriver), "%s\\%s", kDriverGuid, a_candidate.szName);
    // Skips the four characters of "usb\": "usb\vid_1a2b&pid_3c4d" leaves "vid_1a2b&pid_3c4d".
    const char *pszIds = a_candidate.szMatchingId + 4;
    // Zero when the id is four characters or shorter; then no name matches and pszIds is never
    // read.
    size_t sizetIds = strlen(a_candidate.szMatchingId) > 4 ? strlen(pszIds) : 0;
    auto enumName = [&](uint32_t a_u32Index) {
        return RegTraced(3, "RegEnumKeyExA", a_u32Index, a_pinstance->szEnumName, [&] {
            // The name length limit comes from the caller: Online passes 64, Probe passes kIdSize.
            return OsPlatRegEnumKey(keyEnum.get(), a_u32Index, a_pinstance->szEnumName, a_sizetNameSize);
        });
    };
    for (uint32_t u32Index = 0; enumName(u32Index) != OS_STS_NOMORE; ++u32Index) {
        // A prefix test, so names that extend the ids, such as one with a "&rev_" part, match too.
        if (sizetIds == 0 || strncasecmp(a_pinstance->szEnumName, pszIds, sizetIds) != 0) {
            continue;
        }
        char szPath[OS_PLATREG_PATHSIZE];
        SStrPrintf(szPath, sizeof(szPath), "%s\\%s", kEnumUsbKey, a_pinstance->szEnumName);
        KeyHolder keyName;
        if (OpenKey(a_walk.store.get(), szPath, &keyName, 3) != OS_STS_SUCCESS) {
            continue;
        }
        // Rebuilt from each matching name, so the revision read below belongs to that name.
        SStrPrintf(a_pinstance->szDeviceText, sizeof(a_pinstance->szDeviceText), "usb\\%s", a_pinstance->szEnumName);
        StrLower(a_pinstance->szDeviceText);
        ReadRevision(a_pinstance);
        if (FindInstance(a_walk.store.get(), keyName, szDriver, a_pinstance)) {
            return true;
        }
        CutRevision(a_pinstance);
    }
    return false;
}

// The scanner driver lists every device it serves; a value naming one of
// the texts confirms it. "Count" is a number and never matches.
bool ConfirmInUsbscanEnum(const Walk &a_walk, const char *a_szFirst, const char *a_szSecond)
{
    KeyHolder keyUsbscan;
    EOSSTS eossts = OpenKey(a_walk.store.get(), kUsbscanEnumKey, &keyUsbscan, 4);
    if (eossts != OS_STS_SUCCESS) {
        OS_LOG(OS_LOGLEVEL_ERROR, "usbpnp>>> probe: RegOpenKeyEx failed...%s %d", kUsbscanEnumKey,
               static_cast<int>(eossts));
        return false;
    }
    bool blSecond = false;
    char szName[kTextSize];
    char szData[kTextSize];
    for (uint32_t u32Index = 0;; ++u32Index) {
        // Zeroed on every pass and offered one byte less, so each value stays terminated.
        memset(szData, 0, sizeof(szData));
        uint32_t u32Type = 0;
        uint32_t u32Data = sizeof(szData) - 1;
        eossts = RegTraced(4, "RegEnumValueA", u32Index, szName, [&] {
            return OsPlatRegEnumValue(keyUsbscan.get(), u32Index, szName, sizeof(szName), &u32Type,
                                      reinterpret_cast<uint8_t *>(szData), &u32Data);
        });
        if (eossts == OS_STS_NOMORE) {
            break;
        }
        if (eossts != OS_STS_SUCCESS || u32Type != OS_PLATREG_SZ) {
            continue;
        }
        // An exact match on the first text ends the search at once.
        if (strcasecmp(szData, a_szFirst) == 0) {
            RegTrace(5, "matched without rev");
            return true;
        }
        // A match on the second text is only noted, and the scan goes on; it counts only after the
        // whole list has been checked without a first-text match.
        if (!blSecond && a_szSecond != nullptr && strcasecmp(szData, a_szSecond) == 0) {
            RegTrace(5, "matched with rev");
            blSecond = true;
        }
    }
    if (!blSecond) {
        OS_LOG(OS_LOGLEVEL_ERROR, "usbpnp>>> probe: we didn't find anything suitable in usbscan/enum...");
    }
    return blSecond;
}

// The number a refusal line shows: the leading digits as a C int.
int SerialShown(const char *a_szText)
{
    // strtol reads the leading digits, so "12AB" shows as 12 and a text without digits shows as 0.
    return static_cast<int>(strtol(a_szText, nullptr, 10));
}

bool SerialInRange(const OsUsbFind &a_osusbfindRegistered, const char *a_szSerial)
{
    const char *pszMin = a_osusbfindRegistered.szMinimumSerialNumber;
    const char *pszMax = a_osusbfindRegistered.szMaximumSerialNumber;
    // OsUsbSerialRange returns 0 when the serial is within the bounds.
    if (OsUsbSerialRange(a_szSerial, pszMin, pszMax) == 0) {
        return true;
    }
    // The message depends on which bounds are set; the last branch covers a maximum set alone.
    if (pszMin[0] != '\0' && pszMax[0] != '\0') {
        OS_LOG_DEBUG(OS_LOGLEVEL_INFO,
                     "usbpnp>>> scanner doesn't meet the serial number range...<%d> < <%d> < <%d> fails",
                     SerialShown(pszMin), SerialShown(a_szSerial), SerialShown(pszMax));
    } else if (pszMin[0] != '\0') {
        OS_LOG_DEBUG(OS_LOGLEVEL_INFO,
                     "usbpnp>>> scanner doesn't meet the minimum serial number value...<%d> < <%d> fails",
                     SerialShown(a_szSerial), SerialShown(pszMin));
    } else {
        OS_LOG_DEBUG(OS_LOGLEVEL_INFO,
                     "usbpnp>>> scanner doesn't meet the maximum serial number value...<%d> > <%d> fails",
                     SerialShown(a_szSerial), SerialShown(pszMax));
    }
    OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "usbpnp>>> Vendor Id...........0x%04x",
                 static_cast<unsigned>(a_osusbfindRegistered.lVid));
    OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "usbpnp>>> Product Id..........0x%04x",
                 static_cast<unsigned>(a_osusbfindRegistered.lPid));
    return false;
}

// Without registered models the registry describes the device itself.
void DescribeFromRegistry(const Candidate &a_candidate, const Instance &a_instance, OsUsbFind *a_posusbfind)
{
    a_posusbfind->eosusbwire = OS_USBWIRE_USB;
    // The group "models" lets the device be chosen as the current one when no models are
    // registered.
    OsUsbFieldSet(a_posusbfind->szGroup, "models");
    OsUsbFieldSet(a_posusbfind->szDeviceType, "adf");
    const char *pszVid = strstr(a_instance.szDeviceText, "vid_");
    const char *pszPid = strstr(a_instance.szDeviceText, "pid_");
    // The hex digits after "vid_", masked to 16 bits: "usb\vid_1a2b&pid_3c4d" gives 0x1a2b. A
    // missing id gives 0.
    a_posusbfind->lVid = pszVid != nullptr ? static_cast<int32_t>(StrHexToU32(pszVid + 4) & 0xffffu) : 0;
    a_posusbfind->lPid = pszPid != nullptr ? static_cast<int32_t>(StrHexToU32(pszPid + 4) & 0xffffu) : 0;
    OsUsbFieldSet(a_posusbfind->szMfg, a_candidate.szProvider);
    OsUsbFieldSet(a_posusbfind->szDeviceFriendlyName, a_candidate.szDesc);
    // The driver description serves as the friendly name, the model name and the mdl.
    OsUsbFieldSet(a_posusbfind->szModelName, a_candidate.szDesc);
    OsUsbFieldSet(a_posusbfind->szMdl, a_candidate.szDesc);
}

// An imaging driver host gives the flatbed time to come up beside the
// feeder it was loaded for.
void WaitForFlatbed(const COsUsbProbeTable &a_table)
{
    // Waits only in the WIA host, only when there are registered entries, and only when the first
    // entry's device type begins "adf".
    if (IsWiaHost() == 0 || a_table.m_posusbinfoRegistered == nullptr ||
        strncmp(a_table.m_posusbinfoRegistered[0].osusbfind.szDeviceType, "adf", 3) != 0) {
        return;
    }
    OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "usbpnp>>> probe: sleep to wait for a flatbed...");
    const char *pszDelay =
        g_poscfg != nullptr ? g_poscfg->Get(OS_CFGSECTION_MAIN, OS_CFGTAG_FORCEDELAYADFFORFLATBED) : nullptr;
    // Base 0 accepts decimal, "0x" hex or leading-zero octal; without the setting the sleep is 0.
    OsSleep(pszDelay != nullptr ? static_cast<int32_t>(strtol(pszDelay, nullptr, 0)) : 0, __FILE__, __LINE__);
}

struct ProbeState {
    // Set when any registered entry refused a serial, so that Probe can explain an empty result.
    bool blOutOfRange;
    // The serial last checked against a range, shown in Probe's failure line.
    char szLastSerial[OS_PLATSTILLIMAGE_SERIALSIZE];
};

// Records the device for one registered entry it matches; false when the
// entry is skipped.
bool RecordDevice(COsUsbProbeTable *a_ptable, const OsUsbInfo *a_posusbinfoRegistered, const Candidate &a_candidate,
                  const Instance &a_instance, int32_t a_eosusbversion, ProbeState *a_pstate)
{
    OsUsbFind osusbfind{};
    if (a_ptable->m_lRegisteredCount > 0) {
        // Recorded before the range test so the failure line names the refused serial.
        SStrCpy(a_pstate->szLastSerial, sizeof(a_pstate->szLastSerial), a_instance.szSerial);
        if (!SerialInRange(a_posusbinfoRegistered->osusbfind, a_instance.szSerial)) {
            a_pstate->blOutOfRange = true;
            return false;
        }
        // The registered entry is copied first, then refined with what was found on the device.
        osusbfind = a_posusbinfoRegistered->osusbfind;
    } else {
        DescribeFromRegistry(a_candidate, a_instance, &osusbfind);
    }
    OsUsbFieldSet(osusbfind.szDevicefilename, a_candidate.szDeviceFile);
    OsUsbFieldSet(osusbfind.szSerialNumber, a_instance.szSerial);
    osusbfind.lRev = a_instance.u32Rev;
    osusbfind.eosusbversion = a_eosusbversion;
    osusbfind.eosusbconnection = OS_USBPROBE_CONNECTION_PRESENT;
    RegTrace(5, "copy data...%d %d", static_cast<int>(a_posusbinfoRegistered - a_ptable->m_posusbinfoRegistered),
             static_cast<int>(a_ptable->m_lFoundCount));
    // Null when the found table is full; the device is then dropped.
    if (a_ptable->AddFound(&osusbfind) == nullptr) {
        return false;
    }
    OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "usbpnp>>> probe: <%s> <%s> <%s> 0x%04x <%s> rev_%04d", a_candidate.szName,
                 a_instance.szDeviceText, a_candidate.szDeviceFile, static_cast<unsigned>(a_eosusbversion),
                 a_instance.szSerial, static_cast<int>(a_instance.u32Rev));
    return true;
}

// One candidate against every registered entry whose ids it carries.
void ProbeCandidate(COsUsbProbeTable *a_ptable, const Walk &a_walk, const Candidate &a_candidate,
                    ProbeState *a_pstate)
{
    // Without registered models the loop runs once and the id test is skipped.
    int32_t lBound = a_ptable->m_lRegisteredCount > 0 ? a_ptable->m_lRegisteredCount : 1;
    // Stops at the table limit of registered entries or when the found table is full.
    for (int32_t j = 0; j < lBound && j < OS_USBPROBE_ENTRIES && a_ptable->m_lFoundCount < OS_USBPROBE_ENTRIES;
         ++j) {
        const OsUsbInfo *posusbinfo = &a_ptable->m_posusbinfoRegistered[j];
        uint32_t u32Vid = static_cast<uint32_t>(posusbinfo->osusbfind.lVid);
        uint32_t u32Pid = static_cast<uint32_t>(posusbinfo->osusbfind.lPid);
        char szId[kDeviceFileSize];
        SStrPrintf(szId, sizeof(szId), "usb\\vid_%04x&pid_%04x", u32Vid, u32Pid);
        // An exact match ignoring case: vid 0x1a2b and pid 0x3c4d give "usb\vid_1a2b&pid_3c4d".
        if (a_ptable->m_lRegisteredCount > 0 && strcasecmp(a_candidate.szMatchingId, szId) != 0) {
            continue;
        }
        int32_t eosusbversion = 0;
        // The device file is opened again for each registered entry that matches; a file that does
        // not answer skips the entry.
        if (ReadVersion(a_candidate.szDeviceFile, &eosusbversion, 3) != DeviceFile::Version) {
            continue;
        }
        Instance instance{};
        if (!FindSerial(a_walk, a_candidate, kIdSize, &instance)) {
            continue;
        }
        char szFirst[kTextSize];
        char szSecond[kTextSize];
        // Upper-case texts, without and with the revision as four decimal digits; revision 100
        // gives "&REV_0100".
        SStrPrintf(szFirst, sizeof(szFirst), "USB\\VID_%04X&PID_%04X\\%s", u32Vid, u32Pid, instance.szSerial);
        SStrPrintf(szSecond, sizeof(szSecond), "USB\\VID_%04X&PID_%04X&REV_%04d\\%s", u32Vid, u32Pid,
                   static_cast<int>(instance.u32Rev), instance.szSerial);
        OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "usbpnp>>> probe: trying...<%s>", szFirst);
        OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "usbpnp>>> probe: also.....<%s>", szSecond);
        if (ConfirmInUsbscanEnum(a_walk, szFirst, szSecond)) {
            // The result is not checked, so one device can be recorded once for each registered
            // entry it matches.
            RecordDevice(a_ptable, posusbinfo, a_candidate, instance, eosusbversion, a_pstate);
        }
    }
}

// Presence of the current device through one candidate: its device file
// answers, the driver lists it, and the session's lock is granted.
bool CandidateOnline(COsUsbProbeLegacyImpl *a_pimpl, const Walk &a_walk, const Candidate &a_candidate,
                     OsUsbFind *a_posusbfind)
{
    int32_t eosusbversion = 0;
    DeviceFile devicefile = ReadVersion(a_candidate.szDeviceFile, &eosusbversion, 3);
    if (devicefile == DeviceFile::OpenFailed) {
        OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "usbpnp>>> probe: error opening device...");
        return false;
    }
    if (devicefile == DeviceFile::QueryFailed) {
        OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "usbpnp>>> probe: IOCTL_GET_CHANNEL_ALIGN_RQST failed...");
        return false;
    }
    // Online reads names of up to 63 characters.
    Instance instance{};
    if (!FindSerial(a_walk, a_candidate, 64, &instance)) {
        OS_LOG(OS_LOGLEVEL_ERROR, "No serial number (continuing anyway)...");
        // A device without a serial is still tried, under the placeholder serial.
        SStrCpy(instance.szSerial, sizeof(instance.szSerial), "00000000");
    }
    char szEnumName[kIdSize];
    SStrCpy(szEnumName, sizeof(szEnumName), instance.szEnumName);
    // Lower-cased here while the prefix stays "USB"; the comparison ignores case anyway.
    StrLower(szEnumName);
    char szText[kTextSize];
    SStrPrintf(szText, sizeof(szText), "USB\\%s\\%s", szEnumName, instance.szSerial);
    // Only the text without revision is accepted on this path.
    if (!ConfirmInUsbscanEnum(a_walk, szText, nullptr)) {
        return false;
    }
    // The wait for the imaging service has nothing to wait for here.
    PFNOSUSBPROBELEGACYDEVICELOCK pfnDeviceLock = s_pfnDeviceLock.load();
    // A missing lock function is handled like OS_STS_BADARG.
    EOSSTS eossts = pfnDeviceLock != nullptr ? pfnDeviceLock(a_pimpl->posusb, "Lock") : OS_STS_BADARG;
    if (eossts == OS_STS_BADARG) {
        OS_LOG(OS_LOGLEVEL_ERROR, "m_posusbimpl is null...");
        return false;
    }
    if (eossts != OS_STS_SUCCESS) {
        return false;
    }
    // The connection stays the 1 that Probe set: 2 would call the device
    // absent right when it was found present.
    for (OsUsbFind *posusbfind : {&a_pimpl->osusbprobetable.m_osusbinfoCurrent.osusbfind, a_posusbfind}) {
        if (posusbfind != nullptr) {
            OsUsbFieldSet(posusbfind->szDevicefilename, a_candidate.szDeviceFile);
            posusbfind->eosusbversion = eosusbversion;
        }
    }
    OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "usbpnp>>> probe: <%s> <%s> <%s> 0x%04x", a_candidate.szName,
                 a_candidate.szMatchingId, a_candidate.szDeviceFile, static_cast<unsigned>(eosusbversion));
    return true;
}

} // namespace

// Binds each device-list element to a static callback on the object registered as "this". Elements
// not listed here are not handled.
const char g_szOsUsbProbeLegacyTemplate[] =
    "<devicelist enter='this.EnterDevicelist' exit='this.ExitDevicelist'>\n"
    "\t<device enter='this.EnterDevicelistDevice' exit='this.ExitDevicelistDevice'>\n"
    "\t\t<group enter='this.EnterDevicelistDeviceGroup'></group>\n"
    "\t\t<devicetype enter='this.EnterDevicelistDeviceDevicetype'></devicetype>\n"
    "\t\t<model enter='this.EnterDevicelistDeviceModel'></model>\n"
    "\t\t<devicefilename enter='this.EnterDevicelistDeviceDevicefilename'></devicefilename>\n"
    "\t\t<mdnsname enter='this.EnterDevicelistDeviceMdnsname'></mdnsname>\n"
    "\t\t<simdefault enter='this.EnterDevicelistDeviceSimdefault'></simdefault>\n"
    "\t\t<devicefriendlyname enter='this.EnterDevicelistDeviceDevicefriendlyname'></devicefriendlyname>\n"
    "\t\t<flatbedintegrated enter='this.EnterDevicelistDeviceFlatbedintegrated'></flatbedintegrated>\n"
    "\t\t<folder enter='this.EnterDevicelistDeviceFolder'></folder>\n"
    "\t\t<minimumserialnumber enter='this.EnterDevicelistDeviceMinimumserialnumber'></minimumserialnumber>\n"
    "\t\t<maximumserialnumber enter='this.EnterDevicelistDeviceMaximumserialnumber'></maximumserialnumber>\n"
    "\t\t<usb enter='this.EnterDevicelistDeviceUsb' exit='this.ExitDevicelistDeviceUsb'>\n"
    "\t\t\t<vid enter='this.EnterDevicelistDeviceUsbVid'></vid>\n"
    "\t\t\t<pid enter='this.EnterDevicelistDeviceUsbPid'></pid>\n"
    "\t\t\t<mfg enter='this.EnterDevicelistDeviceUsbMfg'></mfg>\n"
    "\t\t\t<mdl enter='this.EnterDevicelistDeviceUsbMdl'></mdl>\n"
    "\t\t</usb>\n"
    "\t</device>\n"
    "</devicelist>";

// The pnp list is not used by this probe. A failed allocation leaves the impl null, and every
// method then returns failure, null or false.
COsUsbProbeLegacy::COsUsbProbeLegacy(COsUsb *a_posusb, COsUsbPnpList *)
    : m_posusbprobelegacyimpl(new (std::nothrow) COsUsbProbeLegacyImpl(a_posusb))
{
    if (m_posusbprobelegacyimpl == nullptr) {
        OS_LOG(64, "Nope nope nope...");
        return;
    }
    // A failed table allocation is only logged; the object is still kept.
    if (!m_posusbprobelegacyimpl->osusbprobetable.Allocate()) {
        OS_LOG(64, "We're in our unhappy place...");
    }
}

COsUsbProbeLegacy::~COsUsbProbeLegacy()
{
    delete m_posusbprobelegacyimpl;
}

void COsUsbProbeLegacy::SetDeviceLock(PFNOSUSBPROBELEGACYDEVICELOCK a_pfnDeviceLock)
{
    // Process-wide: every legacy probe in the process uses the last function stored.
    s_pfnDeviceLock.store(a_pfnDeviceLock);
}

EOSSTS COsUsbProbeLegacy::RegisterDevicesForProbe(const char *a_szDeviceList, const char *a_szOptions)
{
    if (m_posusbprobelegacyimpl == nullptr) {
        return OS_STS_FAIL;
    }
    COsUsbProbeTable &table = m_posusbprobelegacyimpl->osusbprobetable;
    // Options are read before the list, and even when the list later fails.
    table.ReadOptions(a_szOptions);
    std::unique_ptr<COsXml> posxml(new (std::nothrow) COsXml());
    if (posxml == nullptr) {
        OS_LOG(OS_LOGLEVEL_ERROR, "new failed...");
        return OS_STS_FAIL;
    }
    // Binds the "this" the template's attribute values refer to, so callbacks receive the impl.
    EOSSTS eossts = posxml->DispatchAddObject("this", "COsUsbProbeLegacy", m_posusbprobelegacyimpl);
    if (eossts != OS_STS_SUCCESS) {
        OS_LOG(OS_LOGLEVEL_ERROR, "DispatchAddObject failed...");
        return eossts;
    }
    eossts = posxml->DispatchLoadLength(g_szOsUsbProbeLegacyTemplate,
                                        static_cast<int32_t>(sizeof(g_szOsUsbProbeLegacyTemplate) - 1));
    if (eossts != OS_STS_SUCCESS) {
        OS_LOG(OS_LOGLEVEL_ERROR, "DispatchLoad failed...<%s>", "devicelist");
        return eossts;
    }
    // Cleared only once the template has loaded, so an earlier failure keeps the entries already
    // registered.
    table.ClearRegistered();
    // A null list is parsed as an empty document.
    eossts = posxml->DocumentLoadAndDispatch(a_szDeviceList != nullptr ? a_szDeviceList : "", nullptr);
    if (eossts != OS_STS_SUCCESS) {
        OS_LOG(OS_LOGLEVEL_ERROR, "DispatchLoadAndDispatch failed...<%s>",
               a_szDeviceList != nullptr ? a_szDeviceList : "");
    }
    return eossts;
}

EOSSTS COsUsbProbeLegacy::Probe()
{
    if (m_posusbprobelegacyimpl == nullptr) {
        return OS_STS_FAIL;
    }
    COsUsbProbeTable &table = m_posusbprobelegacyimpl->osusbprobetable;
    if (table.IsSimulation()) {
        // Simulation replaces the registry walk entirely.
        return table.Simulate(true, false);
    }
    OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "usbpnp>>> probe enter...");
    // The wait comes before the snapshot so that a flatbed which comes up during the wait is in
    // it.
    WaitForFlatbed(table);
    Walk walk;
    EOSSTS eossts = OpenWalk(&walk);
    if (eossts != OS_STS_SUCCESS) {
        OS_LOG(OS_LOGLEVEL_ERROR, "usbpnp>>> probe: RegOpenKeyEx failed...%d", static_cast<int>(eossts));
        OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "usbpnp>>> probe exit...");
        return OS_STS_FAIL;
    }
    // Cleared only after the walk has opened, so a failed open keeps the previous results.
    table.ClearFound();
    memset(&table.m_osusbinfoCurrent, 0, sizeof(table.m_osusbinfoCurrent));
    ProbeState state{};
    for (int32_t lIndex = 0; lIndex <= kClassSubkeyMax; ++lIndex) {
        Candidate candidate{};
        eossts = RegTraced(1, "RegEnumKeyExA", static_cast<uint32_t>(lIndex), candidate.szName, [&] {
            return OsPlatRegEnumKey(walk.keyClass.get(), static_cast<uint32_t>(lIndex), candidate.szName,
                                    sizeof(candidate.szName));
        });
        if (eossts == OS_STS_NOMORE) {
            break;
        }
        if (eossts != OS_STS_SUCCESS) {
            OS_LOG(OS_LOGLEVEL_ERROR, "usbpnp>>> probe: RegEnumKeyEx failed...%d %s %d", static_cast<int>(lIndex),
                   candidate.szName, static_cast<int>(eossts));
            // A failed index is skipped; only the end of the list stops the walk.
            continue;
        }
        if (ReadCandidate(walk, table.m_szDeviceFileFilter, &candidate)) {
            RegTrace(5, "USB Test path...");
            ProbeCandidate(&table, walk, candidate, &state);
        }
    }
    RegTrace(0, "begin bubblesort...%d", static_cast<int>(table.m_lFoundCount));
    // Models are sorted first before one is picked as current.
    table.SortModelsFirst();
    RegTrace(0, "end bubblesort...%d", static_cast<int>(table.m_lFoundCount));
    RegTrace(0, "find the first 'models'");
    if (table.TakeCurrentFromModels()) {
        OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "usbpnp>>> probe exit (success)");
        return OS_STS_SUCCESS;
    }
    if (state.blOutOfRange) {
        OS_LOG(OS_LOGLEVEL_ERROR, "usbpnp>>> probe failed because the serial number is out of range...<%s>",
               state.szLastSerial);
    }
    OS_LOG(OS_LOGLEVEL_INFO, "usbpnp>>> probe exit (endoflist)...");
    // OS_STS_NOMORE when no registered model was found, after any serial refusal has been logged.
    return OS_STS_NOMORE;
}

// A given record names the device to look for and gets its name and
// version back; without one the current device is looked for.
bool COsUsbProbeLegacy::Online(OsUsbInfo *a_posusbinfo, COsFile *)
{
    if (m_posusbprobelegacyimpl == nullptr) {
        return false;
    }
    COsUsbProbeTable &table = m_posusbprobelegacyimpl->osusbprobetable;
    if (table.IsSimulation()) {
        // A simulated device is always online.
        return true;
    }
    Walk walk;
    EOSSTS eossts = OpenWalk(&walk);
    if (eossts != OS_STS_SUCCESS) {
        OS_LOG(OS_LOGLEVEL_ERROR, "RegOpenKeyEx failed...%d", static_cast<int>(eossts));
        return false;
    }
    // The found table is cleared here too, so Online is a rewrite like Probe.
    table.ClearFound();
    OsUsbFind *posusbfindGiven = a_posusbinfo != nullptr ? &a_posusbinfo->osusbfind : nullptr;
    // The caller's record names the vid/pid when given; otherwise the current device does.
    const OsUsbFind &osusbfind = posusbfindGiven != nullptr ? *posusbfindGiven : table.m_osusbinfoCurrent.osusbfind;
    char szId[kDeviceFileSize];
    SStrPrintf(szId, sizeof(szId), "usb\\vid_%04x&pid_%04x", static_cast<uint32_t>(osusbfind.lVid),
               static_cast<uint32_t>(osusbfind.lPid));
    // Unlike Probe, this walk has no index cap; it ends at the list's end with false.
    for (uint32_t u32Index = 0;; ++u32Index) {
        Candidate candidate{};
        eossts = RegTraced(1, "RegEnumKeyExA", u32Index, candidate.szName, [&] {
            return OsPlatRegEnumKey(walk.keyClass.get(), u32Index, candidate.szName, sizeof(candidate.szName));
        });
        if (eossts == OS_STS_NOMORE) {
            return false;
        }
        if (eossts != OS_STS_SUCCESS) {
            OS_LOG(OS_LOGLEVEL_ERROR, "RegEnumKeyEx failed (continuing anyway)...%d", static_cast<int>(eossts));
            continue;
        }
        // No device-file filter applies here; the first candidate that passes all three tests
        // makes the device online.
        if (ReadCandidate(walk, nullptr, &candidate) && strcasecmp(candidate.szMatchingId, szId) == 0 &&
            CandidateOnline(m_posusbprobelegacyimpl, walk, candidate, posusbfindGiven)) {
            return true;
        }
    }
}

OsUsbInfo *COsUsbProbeLegacy::GetFirst()
{
    // Each walk returns null when the impl is missing.
    return m_posusbprobelegacyimpl != nullptr ? m_posusbprobelegacyimpl->osusbprobetable.GetFirst() : nullptr;
}

OsUsbInfo *COsUsbProbeLegacy::GetNext()
{
    return m_posusbprobelegacyimpl != nullptr ? m_posusbprobelegacyimpl->osusbprobetable.GetNext() : nullptr;
}

OsUsbInfo *COsUsbProbeLegacy::GetFirstModel()
{
    return m_posusbprobelegacyimpl != nullptr ? m_posusbprobelegacyimpl->osusbprobetable.GetFirstModel() : nullptr;
}

OsUsbInfo *COsUsbProbeLegacy::GetNextModel()
{
    return m_posusbprobelegacyimpl != nullptr ? m_posusbprobelegacyimpl->osusbprobetable.GetNextModel() : nullptr;
}

OsUsbInfo *COsUsbProbeLegacy::GetFirstDevice()
{
    return m_posusbprobelegacyimpl != nullptr ? m_posusbprobelegacyimpl->osusbprobetable.GetFirstDevice() : nullptr;
}

OsUsbInfo *COsUsbProbeLegacy::GetNextDevice()
{
    return m_posusbprobelegacyimpl != nullptr ? m_posusbprobelegacyimpl->osusbprobetable.GetNextDevice() : nullptr;
}

const COsUsbProbeTable *COsUsbProbeLegacy::Table() const
{
    // Lets CopyEntry check that a pointer lies inside this table.
    return m_posusbprobelegacyimpl != nullptr ? &m_posusbprobelegacyimpl->osusbprobetable : nullptr;
}

bool COsUsbProbeLegacy::IsSimulation()
{
    return m_posusbprobelegacyimpl != nullptr && m_posusbprobelegacyimpl->osusbprobetable.IsSimulation();
}

// One export for each of the 21 callbacks the template names.
OS_XML_CALLBACK_EXPORT(COsUsbProbeLegacy, EnterDevicelist)
OS_XML_CALLBACK_EXPORT(COsUsbProbeLegacy, ExitDevicelist)
OS_XML_CALLBACK_EXPORT(COsUsbProbeLegacy, EnterDevicelistDevice)
OS_XML_CALLBACK_EXPORT(COsUsbProbeLegacy, ExitDevicelistDevice)
OS_XML_CALLBACK_EXPORT(COsUsbProbeLegacy, EnterDevicelistDeviceGroup)
OS_XML_CALLBACK_EXPORT(COsUsbProbeLegacy, EnterDevicelistDeviceDevicetype)
OS_XML_CALLBACK_EXPORT(COsUsbProbeLegacy, EnterDevicelistDeviceModel)
OS_XML_CALLBACK_EXPORT(COsUsbProbeLegacy, EnterDevicelistDeviceDevicefilename)
OS_XML_CALLBACK_EXPORT(COsUsbProbeLegacy, EnterDevicelistDeviceMdnsname)
OS_XML_CALLBACK_EXPORT(COsUsbProbeLegacy, EnterDevicelistDeviceSimdefault)
OS_XML_CALLBACK_EXPORT(COsUsbProbeLegacy, EnterDevicelistDeviceDevicefriendlyname)
OS_XML_CALLBACK_EXPORT(COsUsbProbeLegacy, EnterDevicelistDeviceFlatbedintegrated)
OS_XML_CALLBACK_EXPORT(COsUsbProbeLegacy, EnterDevicelistDeviceFolder)
OS_XML_CALLBACK_EXPORT(COsUsbProbeLegacy, EnterDevicelistDeviceMinimumserialnumber)
OS_XML_CALLBACK_EXPORT(COsUsbProbeLegacy, EnterDevicelistDeviceMaximumserialnumber)
OS_XML_CALLBACK_EXPORT(COsUsbProbeLegacy, EnterDevicelistDeviceUsb)
OS_XML_CALLBACK_EXPORT(COsUsbProbeLegacy, ExitDevicelistDeviceUsb)
OS_XML_CALLBACK_EXPORT(COsUsbProbeLegacy, EnterDevicelistDeviceUsbVid)
OS_XML_CALLBACK_EXPORT(COsUsbProbeLegacy, EnterDevicelistDeviceUsbPid)
OS_XML_CALLBACK_EXPORT(COsUsbProbeLegacy, EnterDevicelistDeviceUsbMfg)
OS_XML_CALLBACK_EXPORT(COsUsbProbeLegacy, EnterDevicelistDeviceUsbMdl)

EOSSTS COsUsbProbeLegacy::EnterDevicelist(OsXmlCallback *)
{
    return OS_STS_SUCCESS;
}

EOSSTS COsUsbProbeLegacy::ExitDevicelist(OsXmlCallback *)
{
    return OS_STS_SUCCESS;
}

EOSSTS COsUsbProbeLegacy::EnterDevicelistDevice(OsXmlCallback *a_posxmlcallback)
{
    // Zeroed at each device, so no field carries over from the one before and the first-wins
    // setters start empty.
    memset(Entry(a_posxmlcallback), 0, sizeof(OsUsbFind));
    return OS_STS_SUCCESS;
}

// The table stops at its 128 entries with a line; further devices are
// dropped rather than written past it.
EOSSTS COsUsbProbeLegacy::ExitDevicelistDevice(OsXmlCallback *a_posxmlcallback)
{
    auto *pimpl = static_cast<COsUsbProbeLegacyImpl *>(a_posxmlcallback->pvObject);
    pimpl->osusbprobetable.AddRegistered(&pimpl->osusbfindEntry);
    return OS_STS_SUCCESS;
}

EOSSTS COsUsbProbeLegacy::EnterDevicelistDeviceGroup(OsXmlCallback *a_posxmlcallback)
{
    const char *pszText = CallbackText(a_posxmlcallback);
    // Only "models" and "flatbed" are accepted; anything else fails the callback and sets nothing.
    if (strcmp(pszText, "models") != 0 && strcmp(pszText, "flatbed") != 0) {
        OS_LOG(OS_LOGLEVEL_ERROR, "unrecognized group...<%s>", pszText);
        return OS_STS_FAIL;
    }
    OsUsbFieldSet(Entry(a_posxmlcallback)->szGroup, pszText);
    return OS_STS_SUCCESS;
}

EOSSTS COsUsbProbeLegacy::EnterDevicelistDeviceDevicetype(OsXmlCallback *a_posxmlcallback)
{
    const char *pszText = CallbackText(a_posxmlcallback);
    // Only the three device types listed are accepted.
    if (strcmp(pszText, "adf") != 0 && strcmp(pszText, "flatbedaccessory") != 0 &&
        strcmp(pszText, "flatbedintegrated") != 0) {
        OS_LOG(OS_LOGLEVEL_ERROR, "unrecognized devicetype...<%s>", pszText);
        return OS_STS_FAIL;
    }
    OsUsbFieldSet(Entry(a_posxmlcallback)->szDeviceType, pszText);
    return OS_STS_SUCCESS;
}

EOSSTS COsUsbProbeLegacy::EnterDevicelistDeviceModel(OsXmlCallback *a_posxmlcallback)
{
    // Unlike the device file, a later model element overwrites an earlier one.
    OsUsbFieldSet(Entry(a_posxmlcallback)->szModelName, CallbackText(a_posxmlcallback));
    return OS_STS_SUCCESS;
}

EOSSTS COsUsbProbeLegacy::EnterDevicelistDeviceDevicefilename(OsXmlCallback *a_posxmlcallback)
{
    SetWhenEmpty(Entry(a_posxmlcallback)->szDevicefilename, CallbackText(a_posxmlcallback));
    return OS_STS_SUCCESS;
}

EOSSTS COsUsbProbeLegacy::EnterDevicelistDeviceMdnsname(OsXmlCallback *a_posxmlcallback)
{
    SetWhenEmpty(Entry(a_posxmlcallback)->szMdnsName, CallbackText(a_posxmlcallback));
    return OS_STS_SUCCESS;
}

EOSSTS COsUsbProbeLegacy::EnterDevicelistDeviceSimdefault(OsXmlCallback *a_posxmlcallback)
{
    // Only the exact text "true" sets the flag.
    Entry(a_posxmlcallback)->blSimDefault = strcmp(CallbackText(a_posxmlcallback), "true") == 0 ? 1 : 0;
    return OS_STS_SUCCESS;
}

EOSSTS COsUsbProbeLegacy::EnterDevicelistDeviceDevicefriendlyname(OsXmlCallback *a_posxmlcallback)
{
    OsUsbFieldSet(Entry(a_posxmlcallback)->szDeviceFriendlyName, CallbackText(a_posxmlcallback));
    return OS_STS_SUCCESS;
}

EOSSTS COsUsbProbeLegacy::EnterDevicelistDeviceFlatbedintegrated(OsXmlCallback *a_posxmlcallback)
{
    OsUsbFieldSet(Entry(a_posxmlcallback)->szFlatbedIntegrated, CallbackText(a_posxmlcallback));
    return OS_STS_SUCCESS;
}

EOSSTS COsUsbProbeLegacy::EnterDevicelistDeviceFolder(OsXmlCallback *a_posxmlcallback)
{
    OsUsbFieldSet(Entry(a_posxmlcallback)->szFolder, CallbackText(a_posxmlcallback));
    return OS_STS_SUCCESS;
}

EOSSTS COsUsbProbeLegacy::EnterDevicelistDeviceMinimumserialnumber(OsXmlCallback *a_posxmlcallback)
{
    OsUsbFieldSet(Entry(a_posxmlcallback)->szMinimumSerialNumber, CallbackText(a_posxmlcallback));
    return OS_STS_SUCCESS;
}

EOSSTS COsUsbProbeLegacy::EnterDevicelistDeviceMaximumserialnumber(OsXmlCallback *a_posxmlcallback)
{
    OsUsbFieldSet(Entry(a_posxmlcallback)->szMaximumSerialNumber, CallbackText(a_posxmlcallback));
    return OS_STS_SUCCESS;
}

EOSSTS COsUsbProbeLegacy::EnterDevicelistDeviceUsb(OsXmlCallback *)
{
    return OS_STS_SUCCESS;
}

EOSSTS COsUsbProbeLegacy::ExitDevicelistDeviceUsb(OsXmlCallback *a_posxmlcallback)
{
    // Set when the usb element closes, so only devices that have one are marked as USB.
    Entry(a_posxmlcallback)->eosusbwire = OS_USBWIRE_USB;
    return OS_STS_SUCCESS;
}

EOSSTS COsUsbProbeLegacy::EnterDevicelistDeviceUsbVid(OsXmlCallback *a_posxmlcallback)
{
    // The first non-zero vid in a device wins.
    SetIdWhenZero(&Entry(a_posxmlcallback)->lVid, CallbackText(a_posxmlcallback));
    return OS_STS_SUCCESS;
}

EOSSTS COsUsbProbeLegacy::EnterDevicelistDeviceUsbPid(OsXmlCallback *a_posxmlcallback)
{
    SetIdWhenZero(&Entry(a_posxmlcallback)->lPid, CallbackText(a_posxmlcallback));
    return OS_STS_SUCCESS;
}

EOSSTS COsUsbProbeLegacy::EnterDevicelistDeviceUsbMfg(OsXmlCallback *a_posxmlcallback)
{
    SetWhenEmpty(Entry(a_posxmlcallback)->szMfg, CallbackText(a_posxmlcallback));
    return OS_STS_SUCCESS;
}

EOSSTS COsUsbProbeLegacy::EnterDevicelistDeviceUsbMdl(OsXmlCallback *a_posxmlcallback)
{
    SetWhenEmpty(Entry(a_posxmlcallback)->szMdl, CallbackText(a_posxmlcallback));
    return OS_STS_SUCCESS;
}
