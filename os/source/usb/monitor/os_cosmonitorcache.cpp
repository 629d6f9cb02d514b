/*
 * Keeps one scanner's button monitor for the scanner service. The constructor parses the scanner's
 * device text into wire, vid, pid and serial number. Initialize runs Open under a spin lock: Open
 * checks a library from the system directory and loads it, then uses the library's entry point to
 * open either a monitor (the DeviceEventHttp entry) or a driver session (the ScannerEntry entry).
 * When Open asks for it, Initialize then calls CleanupButtonMonitoring, which sends only the
 * closing tasks whose flags the open set. The login state is kept under its own mutex, written to
 * the service's user.list and, once a monitor is open, passed to the library. A process-wide list
 * of live monitors, under its own mutex, lets callbacks that carry a monitor's address as text
 * check that it still exists.
 */
#include "usb/monitor/os_cosmonitorcache.h"

#include <strings.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "filereplace.h"
#include "os_coscfg.h"
#include "os_coscfgswitch.h"
#include "os_coslocale.h"
#include "os_coslog.h"
#include "os_cosfile.h"
#include "os_cosfileops.h"
#include "os_cosfiletrust.h"
#include "os_cosmem.h"
#include "os_cosstring.h"
#include "os_cossync.h"
#include "os_costhread.h"
#include "os_costime.h"
#include "os_cosxmltask.h"
#include "os_cosxmltext.h"
#include "usb/devicelist/os_cosdevicelist.h"
#include "usb/devicelist/os_cosusbpnplist.h"
#include "usb/monitor/os_cosbuttonevents.h"
#include "usb/monitor/os_cosmonitorcacheimpl.h"
#include "usb/session/os_cosusbdeviceconfig.h"
#include "usb/session/os_cosusbnew.h"
#include "usb/session/os_cosusbpolicy.h"
#include "usb/session/os_cosusbwait.h"

namespace {

// Room for the vid and pid texts, terminator included; a longer value does not fit the field.
constexpr size_t kIdSize = 16;
// How long WriteUserList waits for the byte-0 lock of an existing user.list before it gives up.
constexpr int32_t kUserListLockMs = 5000;
// The number of tries for the userchanged task.
constexpr int32_t kUserTries = 5;
// The wait passed with each multi-try task send.
constexpr int32_t kBusyWaitMs = 1000;
constexpr size_t kClosingTaskSize = 1024;
// The clean-up lock is polled every 100 ms for up to 60000 ms, about 600 polls, and then once
// more.
constexpr int32_t kCleanupPauseMs = 100;
constexpr int32_t kCleanupPatienceMs = 60000;
// Owner read-write, group and others read-only, so the service's clients can read user.list.
constexpr uint32_t kUserListMode = 0644;
// The number of tries for each task sent while opening.
constexpr int32_t kInitTries = 5;
constexpr size_t kFolderSize = 128;
// A folder name of 32 characters or more never counts as having a .buttons file.
constexpr size_t kButtonsFolderSize = 32;
constexpr size_t kWireTextSize = 64;
constexpr size_t kDeviceFileSize = 64;
constexpr size_t kLanguageSize = 32;
// The delay Initialize reports when monitoring is put off while the set-up tool runs.
constexpr int32_t kSetupRetryMs = 1000;
constexpr int32_t kMarkerLockMs = 1000;
// Together with kLoadedPauses: up to 10 pauses of 1000 ms, so a library still loaded after 11
// probes is given up on.
constexpr int32_t kLoadedPauseMs = 1000;
constexpr int32_t kLoadedPauses = 10;
constexpr uint32_t kSetupTool = 1;
// Also picks the closing task: monitorend for this entry, sessionend for any other entry.
constexpr const char *kHttpEntry = "DeviceEventHttp";
constexpr const char *kScannerEntry = "ScannerEntry";
// The prefix of the initialisation's log lines.
constexpr const char *kInit = "usbpnp>>> COsMonitorCache::InitializeButtonMonitoring: ";

// How an initialisation ends: its answer, and whether a clean-up follows
// once the initialisation lock is released.
struct InitEnd {
    // What Initialize returns.
    bool blResult;
    // When set, Initialize calls CleanupButtonMonitoring after the spin lock is released.
    bool blCleanup;
};

struct WireTag {
    const char *pszTag;
    int32_t eosusbwire;
};

// In this order: a text that names USB and a network wire is USB.
const WireTag kWireTags[] = {{"<usb>", OS_USBWIRE_USB},
                             {"<ether>", OS_USBWIRE_ETHER},
                             {"<wifi>", OS_USBWIRE_WIFI},
                             {"<staticip>", OS_USBWIRE_STATICIP}};

// Every constructed monitor is registered here and removed first thing in its destructor. The list
// is read and changed only under s_mutexLive.
std::mutex s_mutexLive;
std::vector<const COsMonitorCache *> s_vposLive;

// The first tag found, in kWireTags order, gives the wire; 0 when none of them occurs. The search
// runs over the whole text, values included.
int32_t WireOf(const char *a_szDevice)
{
    for (const WireTag &wiretag : kWireTags) {
        if (strstr(a_szDevice, wiretag.pszTag) != nullptr) {
            return wiretag.eosusbwire;
        }
    }
    return 0;
}

} // namespace

// The tag reader refuses a value that does not fit, so it reads into room
// as large as the whole text. The device-list writer wraps values in CDATA.
void OsMonitorCacheTagText(const char *a_szXml, const char *a_szName, char *a_szField, size_t a_sizetField)
{
    // Cleared first, so a missing or unreadable tag leaves an empty field.
    a_szField[0] = '\0';
    std::string szBegin = std::string("<") + a_szName + ">";
    std::string szEnd = std::string("</") + a_szName + ">";
    std::vector<char> achValue(strlen(a_szXml) + 1);
    if (OsXmlGetTagValue(a_szXml, szBegin.c_str(), szEnd.c_str(), achValue.data(), achValue.size(), true)) {
        OsUsbFieldSet(a_szField, a_sizetField, achValue.data());
    }
}

namespace {

// A bounded copy that, unlike a record's field, also takes an empty text.
void CopyCut(char *a_szField, size_t a_sizetField, const char *a_szValue)
{
    // Null becomes empty. The copy is cut to the field's size less one: in a field of 8,
    // "abcdefghij" becomes "abcdefg".
    const char *pszValue = a_szValue != nullptr ? a_szValue : "";
    SStrNcpy(a_szField, a_sizetField, pszValue, std::min(strlen(pszValue), a_sizetField - 1));
}

// The fields that two device texts are compared on, and that the constructor keeps.
struct DeviceIds {
    int32_t eosusbwire = 0;
    char szVid[kIdSize] = {};
    char szPid[kIdSize] = {};
    char szSerial[OS_MONITORCACHE_SERIALSIZE] = {};
};

void IdsOf(const char *a_szDevice, DeviceIds &a_ids)
{
    a_ids.eosusbwire = WireOf(a_szDevice);
    OsMonitorCacheTagText(a_szDevice, "vid", a_ids.szVid, sizeof(a_ids.szVid));
    OsMonitorCacheTagText(a_szDevice, "pid", a_ids.szPid, sizeof(a_ids.szPid));
    OsMonitorCacheTagText(a_szDevice, "serialnumber", a_ids.szSerial, sizeof(a_ids.szSerial));
}

// The file is replaced whole, readable by the service's clients whatever
// the folder's group bits or an older file's mode, under the byte-0 lock
// its readers take.
void WriteUserList(const char *a_szText)
{
    char szPath[OS_FILE_PATHSIZE];
    if (!OsUsbServicePath(szPath, sizeof(szPath), "lists", "user.list")) {
        return;
    }
    COsFile osfile;
    EOSSTS eossts = osfile.Open(szPath, OS_FILEOPEN_OPENEXISTING, OS_FILEACCESS_WRITE, OS_FILESHARE_READWRITE);
    // A user.list that does not exist yet is created without the lock, since a reader cannot hold
    // a lock on a missing file.
    bool blExists = eossts == OS_STS_SUCCESS;
    if (!blExists && eossts != OS_STS_FILENOTFOUND) {
        OS_LOG(OS_LOGLEVEL_ERROR, "usbpnp>>> Open failed...<%s> %d", szPath, static_cast<int>(eossts));
        return;
    }
    // Locks one byte at offset 0 for up to kUserListLockMs. The file is not touched when the lock
    // cannot be had.
    if (blExists && osfile.Lock(0, 1, kUserListLockMs, nullptr, 1) != OS_STS_SUCCESS) {
        OS_LOG(OS_LOGLEVEL_ERROR, "usbpnp>>> user.list is locked...<%s>", szPath);
        return;
    }
    OsPlatReplace osplatreplace;
    eossts = OsPlatReplaceBegin(szPath, kUserListMode, OS_PLATREPLACE_OWNMODE, &osplatreplace);
    if (eossts == OS_STS_SUCCESS) {
        OsPlatReplaceWrite(&osplatreplace, a_szText, strlen(a_szText));
        // Only the commit's status is checked, and the failure is logged.
        eossts = OsPlatReplaceCommit(&osplatreplace);
    }
    if (eossts != OS_STS_SUCCESS) {
        OS_LOG(OS_LOGLEVEL_ERROR, "usbpnp>>> OsFileWriteFile failed...%d <%s>", static_cast<int>(eossts), szPath);
    }
    // Unlocks only the lock taken above.
    if (blExists) {
        osfile.Unlock(0, 1);
    }
}

// Waits for a clean-up on another thread, then goes on without the lock.
bool TakeCleanupLock(uint32_t *a_pu32Lock)
{
    // Polls without blocking, so the thread's waiting is paced by OsUsbWait.
    for (int32_t lWaited = 0; lWaited < kCleanupPatienceMs; lWaited += kCleanupPauseMs) {
        if (OsSyncSpinLockNoWait(a_pu32Lock) == OS_STS_SUCCESS) {
            return true;
        }
        OsUsbWait(kCleanupPauseMs);
    }
    if (OsSyncSpinLockNoWait(a_pu32Lock) == OS_STS_SUCCESS) {
        return true;
    }
    OS_LOG(OS_LOGLEVEL_ERROR,
           "usbpnp>>> COsMonitorCache::CleanupButtonMonitoring: OsSyncSpinLockNoWait timed out, we're going to keep "
           "going...");
    // The caller runs the clean-up anyway and skips the unlock for a lock it never took.
    return false;
}

void SendClosing(OsDriverTaskEntry &a_entry, std::atomic<uint8_t> &a_blOwed, EOSDRIVERTASK a_eosdrivertask,
                 const char *a_szName)
{
    // The exchange reads the flag and clears it in one step, so only the first caller sends the
    // task. A flag already at 0 sends nothing.
    if (a_blOwed.exchange(0) == 0) {
        return;
    }
    char szTask[kClosingTaskSize];
    OsDriverTaskPlain(szTask, sizeof(szTask), a_eosdrivertask);
    // A single try with no wait, since the session is closing.
    const char *pszReply = OsDriverTaskSend(&a_entry, szTask, sizeof(szTask), 1, 0);
    if (!OsDriverTaskSucceeded(pszReply)) {
        OS_LOG(OS_LOGLEVEL_ERROR, "usbpnp>>> COsMonitorCache::CleanupButtonMonitoring: %s failed...<%s>", a_szName,
               pszReply);
    }
}

// Each flag is taken before its task goes out, so that two clean-ups never
// both send it.
void CloseLibrary(COsMonitorCacheImpl *a_posimpl, const char *a_pszEntryName)
{
    // First, so that no upkeep sends its lock into the closing session.
    OsMonitorCacheButtonsEnd(a_posimpl);
    OsDriverTaskEntry &entry = a_posimpl->m_osdrivertaskentry;
    // Compares against the same text as kHttpEntry. A null entry name means that no load
    // succeeded, so no closing tasks are sent.
    bool blHttp = a_pszEntryName != nullptr && strcmp(a_pszEntryName, "DeviceEventHttp") == 0;
    if (a_pszEntryName != nullptr) {
        // A monitor is ended through m_blMonitoring, a driver session through m_blSession.
        std::atomic<uint8_t> &blFirst = blHttp ? entry.m_blMonitoring : a_posimpl->m_blSession;
        SendClosing(entry, blFirst, blHttp ? OS_DRIVERTASK_MONITOREND : OS_DRIVERTASK_SESSIONEND,
                    blHttp ? "monitorend" : "sessionend");
        // Goes after the monitor or session end, so the interface is closed last.
        SendClosing(entry, entry.m_blInterfaceOpen, OS_DRIVERTASK_INTERFACECLOSE, "interfaceclose");
    }
    // Taken so that no call through the entry point can run while the library is freed.
    std::lock_guard<std::mutex> lock(entry.m_mutexLibrary);
    OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "event>>> COsMonitorCache::CleanupButtonMonitoring: Unloaded DeviceEvent <%p>...",
                 static_cast<void *>(&a_posimpl->m_osfilelibrary));
    // Cleared before the free, so a later HasEntryPoint fails rather than calling into an unloaded
    // library.
    entry.m_pfnEntryPoint = nullptr;
    OsFileSharedLibraryFree(&a_posimpl->m_osfilelibrary);
    a_posimpl->m_szLibraryPath[0] = '\0';
    a_posimpl->m_blSession = 0;
    entry.m_blInterfaceOpen = 0;
}

// "<SystemDirectory>/<folder>/lib/<leaf>" with the library suffix; the
// configured folder is trusted, what lies below it is checked before a load.
bool LibraryPath(char *a_szPath, size_t a_sizetPath, const char *a_szFolder, const char *a_szLeaf,
                 size_t *a_psizetTrusted)
{
    const char *pszSystem = OsCfgText(OS_CFGTAG_SYSTEMDIRECTORY);
    // The path must be absolute. A nonzero return from SStrCpy means it did not fit.
    if (pszSystem[0] != '/' || SStrCpy(a_szPath, a_sizetPath, pszSystem) != 0) {
        OS_LOG(OS_LOGLEVEL_ERROR, "%sSystemDirectory is empty, relative or too long...<%.200s>", kInit, pszSystem);
        return false;
    }
    // The trusted length leaves out trailing slashes but keeps at least one character: "/opt/sys/"
    // gives 8, and "/" gives 1.
    size_t sizetTrusted = strlen(a_szPath);
    while (sizetTrusted > 1 && a_szPath[sizetTrusted - 1] == '/') {
        --sizetTrusted;
    }
    // Each PathAppend returns 0 when the part does not fit. The result is
    // "<system>/<folder>/lib/<leaf>".
    if (PathAppend(a_szPath, a_sizetPath, a_szFolder) == 0 || PathAppend(a_szPath, a_sizetPath, "lib") == 0 ||
        PathAppend(a_szPath, a_sizetPath, a_szLeaf) == 0) {
        OS_LOG(OS_LOGLEVEL_ERROR, "%sthe library path does not fit...<%s>", kInit, a_szFolder);
        return false;
    }
    OsFilePathAddDll(a_szPath, a_sizetPath);
    *a_psizetTrusted = sizetTrusted;
    return true;
}

// Where the library's own entry for the scanner asks for it, the signer
// checks of its validation must pass before any of its code runs.
bool ConfigTrusted(const char *a_szPath, uint32_t a_u32Vid, uint32_t a_u32Pid)
{
    // No readable configuration means the library is refused.
    char *pszConfig = OsUsbDeviceConfig(a_szPath, false);
    if (pszConfig == nullptr) {
        return false;
    }
    bool blTrusted = true;
    // Only when this tag check succeeds is an entry for this scanner looked up. Without the tag,
    // or without an entry for the vid and pid, the library passes.
    if (OsXmlGetTagValue(pszConfig, "<devdevicelist>", "</devdevicelist>", pszConfig, 0, true)) {
        char *pszEntry = OsUsbDeviceConfigFindEntry(pszConfig, static_cast<int32_t>(a_u32Vid),
                                                    static_cast<int32_t>(a_u32Pid));
        blTrusted = pszEntry == nullptr ||
                    OsFileVerifyTrust("DON'T TEST THIS DLL", nullptr, 1, 1, pszEntry, nullptr) == OS_STS_SUCCESS;
    }
    OsMemFree(pszConfig, __FILE__, __LINE__, OS_LOGFLAG_NORMAL);
    if (!blTrusted) {
        OS_LOG(OS_LOGLEVEL_ERROR, "%sthe library's validation refused it...<%s>", kInit, a_szPath);
    }
    return blTrusted;
}

// Loads the checked library and looks its entry point up, all under the
// library mutex that every call into it takes.
bool LoadLibrary(COsMonitorCacheImpl *a_posimpl, const char *a_szPath, size_t a_sizetTrusted, const char *a_szEntry)
{
    OsDriverTaskEntry &entry = a_posimpl->m_osdrivertaskentry;
    std::lock_guard<std::mutex> lock(entry.m_mutexLibrary);
    // Recorded before the checks, so the clean-up's log lines name even a path that was refused.
    SStrCpy(a_posimpl->m_szLibraryPath, sizeof(a_posimpl->m_szLibraryPath), a_szPath);
    // The checks run in order and stop at the first failure, so a library that fails the path or
    // configuration check is never loaded.
    if (!OsFileSharedLibraryTrusted(a_szPath, a_sizetTrusted, kInit) ||
        !ConfigTrusted(a_szPath, a_posimpl->m_u32Vid, a_posimpl->m_u32Pid) ||
        OsFileSharedLibraryLoad(&a_posimpl->m_osfilelibrary, a_szPath, OS_FILEOPEN_CREATEALWAYS, nullptr, 0) !=
            OS_STS_SUCCESS) {
        return false;
    }
    // Set only after a successful load. CloseLibrary sends closing tasks only when a name is set.
    a_posimpl->m_pszEntryName = a_szEntry;
    // May be null when the name is not exported. HasEntryPoint checks it.
    entry.m_pfnEntryPoint = reinterpret_cast<PFNOSDRIVERENTRY>(
        OsFileSharedLibraryGetProc(&a_posimpl->m_osfilelibrary, a_szEntry, OS_FILE_LIBRARY_OWN, OS_FILE_PROC_NAME));
    return true;
}

// Checks under the library mutex, the same one that LoadLibrary and CloseLibrary hold.
bool HasEntryPoint(COsMonitorCacheImpl *a_posimpl, const char *a_szEntry)
{
    std::lock_guard<std::mutex> lock(a_posimpl->m_osdrivertaskentry.m_mutexLibrary);
    if (a_posimpl->m_osdrivertaskentry.m_pfnEntryPoint != nullptr) {
        return true;
    }
    OS_LOG(OS_LOGLEVEL_ERROR, "%sUnabled to load the %s for the library", kInit, a_szEntry);
    return false;
}

// Sent with the initialisation's tries; true on success, else the line.
bool SendLogged(COsMonitorCacheImpl *a_posimpl, char *a_szTask, size_t a_sizetTask, const char *a_szName)
{
    // Multi-try send. The reply is tested, and logged under a_szName when it fails.
    const char *pszReply =
        OsDriverTaskSend(&a_posimpl->m_osdrivertaskentry, a_szTask, a_sizetTask, kInitTries, kBusyWaitMs);
    if (OsDriverTaskSucceeded(pszReply)) {
        return true;
    }
    OS_LOG(OS_LOGLEVEL_ERROR, "%s%s failed...<%s>", kInit, a_szName, pszReply);
    return false;
}

enum class ELoaded { Gone, StopAsked, Stays };

// Another entry's load of the same library is waited out, in pauses that
// the thread's stop or a wake-up ends.
ELoaded WaitUntilUnloaded(const char *a_szPath, COsThread *a_posthread)
{
    // Each pass probes with an open-existing load. A failed probe means the library is not loaded,
    // so this entry can load it.
    for (int32_t lPauses = 0;; ++lPauses) {
        OsFileLibrary osfilelibrary{};
        if (OsFileSharedLibraryLoad(&osfilelibrary, a_szPath, OS_FILEOPEN_OPENEXISTING, nullptr, 0) !=
            OS_STS_SUCCESS) {
            return ELoaded::Gone;
        }
        OsFileSharedLibraryFree(&osfilelibrary);
        // Reached on the eleventh probe, about 10 s after the first.
        if (lPauses == kLoadedPauses) {
            OS_LOG(OS_LOGLEVEL_ERROR, "%sDevice LoadLibrary <%s>, already loaded...", kInit, a_szPath);
            return ELoaded::Stays;
        }
        // The pause can end early when the thread is woken. A stop request then ends the wait.
        OsUsbWait(kLoadedPauseMs, nullptr, a_posthread);
        if (a_posthread != nullptr && a_posthread->GetStopMode() != OS_THREADSTOPMODE_RUN) {
            return ELoaded::StopAsked;
        }
    }
}

// The configured language without a leading "l_"; else the user's, when the
// library lists it; else "en_usa".
void SessionLanguage(char *a_szLanguage, size_t a_sizetLanguage, const char *a_szReply)
{
    // The fallback when neither the configuration nor the user's language applies.
    SStrCpy(a_szLanguage, a_sizetLanguage, "en_usa");
    const char *pszDefault = OsCfgText(OS_CFGTAG_DEFAULTLANGUAGE);
    if (pszDefault[0] != '\0') {
        // "l_de" becomes "de"; a value without the prefix is copied as it is.
        CopyCut(a_szLanguage, a_sizetLanguage, strncmp(pszDefault, "l_", 2) == 0 ? pszDefault + 2 : pszDefault);
        return;
    }
    const char *pszLexicon = g_poslocale != nullptr ? g_poslocale->GetLanguageLexicon(0) : nullptr;
    // The user's language is used only when the interfaceopen reply lists it.
    if (pszLexicon != nullptr && OsDriverTaskReplyHasValue(a_szReply, pszLexicon)) {
        CopyCut(a_szLanguage, a_sizetLanguage, pszLexicon);
    }
}

// a_szPath receives the path, empty when it cannot be made.
bool ServiceFileExists(const char *a_szSub, const char *a_szFolder, const char *a_szSuffix, char *a_szPath,
                       size_t a_sizetPath)
{
    char szName[OS_FILE_PATHSIZE];
    a_szPath[0] = '\0';
    // For example, folder "abc" with ".buttons" gives "abc.buttons" under the service's "filters"
    // folder.
    if (SStrPrintf(szName, sizeof(szName), "%s%s", a_szFolder, a_szSuffix) < 0 ||
        !OsUsbServicePath(a_szPath, a_sizetPath, a_szSub, szName)) {
        a_szPath[0] = '\0';
        return false;
    }
    return OsFileExists(a_szPath);
}

// Clients learn from it that the scanner's buttons are watched; a failed
// write only delays that until the next press.
void WriteMarker(COsMonitorCacheImpl *a_posimpl, const char *a_szFolder)
{
    char szUserName[sizeof(a_posimpl->m_szUserName)];
    {
        // The name is copied under m_mutexUser, so the mutex is not held while the file is
        // written.
        std::lock_guard<std::mutex> lock(a_posimpl->m_mutexUser);
        SStrCpy(szUserName, sizeof(szUserName), a_posimpl->m_szUserName);
    }
    char szPath[OS_FILE_PATHSIZE];
    // Writes a marker stamped with the current time and the user's name into the folder's events
    // file.
    OsButtonEventsWrite(a_szFolder, OsButtonEventsMarker(OsTimeSeconds(), szUserName).c_str(), kMarkerLockMs, false,
                        szPath, sizeof(szPath));
}

InitEnd OpenHttp(COsMonitorCache *a_posmonitorcache, COsMonitorCacheImpl *a_posimpl, const char *a_szPath,
                 size_t a_sizetTrusted, COsThread *a_posthread)
{
    // When the library does not go away, the answer is still true. Only a library that stays
    // loaded asks for a clean-up; a stop request asks for none.
    ELoaded eloaded = WaitUntilUnloaded(a_szPath, a_posthread);
    if (eloaded != ELoaded::Gone) {
        return InitEnd{true, eloaded == ELoaded::Stays};
    }
    if (!LoadLibrary(a_posimpl, a_szPath, a_sizetTrusted, kHttpEntry)) {
        OS_LOG(OS_LOGLEVEL_ERROR, "%sDevice LoadLibrary <%p,%s>, could not find or load DLL file...", kInit,
               static_cast<void *>(&a_posimpl->m_osfilelibrary), a_szPath);
        return InitEnd{true, true};
    }
    OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "event>>> COsMonitorCache::InitializeButtonMonitoring: Loaded DeviceEvent <%s>...",
                 a_szPath);
    if (!HasEntryPoint(a_posimpl, kHttpEntry)) {
        return InitEnd{true, true};
    }
    OsDriverTaskEntry &entry = a_posimpl->m_osdrivertaskentry;
    char szTask[OS_DRIVERTASK_SIZE];
    // Set before the send, so a clean-up after a failed or half-done open still sends
    // interfaceclose.
    entry.m_blInterfaceOpen = 1;
    OsDriverTaskPlain(szTask, sizeof(szTask), OS_DRIVERTASK_INTERFACEOPEN);
    if (!SendLogged(a_posimpl, szTask, sizeof(szTask), "interfaceopen")) {
        return InitEnd{true, true};
    }
    // The inner text of the device element, in room as large as the whole device text.
    std::vector<char> achDevice(strlen(a_posimpl->m_szDevice) + 1);
    OsXmlGetTagValue(a_posimpl->m_szDevice, "<device>", "</device>", achDevice.data(), achDevice.size(), false);
    // The monitorbegin task needs room for the device text plus the task's wrapping.
    std::vector<char> achTask(achDevice.size() + OS_DRIVERTASK_WRAPSIZE);
    // Set before the send, for the same reason as m_blInterfaceOpen.
    entry.m_blMonitoring = 1;
    OsDriverTaskMonitorBegin(achTask.data(), achTask.size(), achDevice.data());
    if (!SendLogged(a_posimpl, achTask.data(), achTask.size(), "monitorbegin")) {
        return InitEnd{true, true};
    }
    bool blLoggedIn = false;
    {
        std::lock_guard<std::mutex> lock(a_posimpl->m_mutexUser);
        blLoggedIn = strcmp(a_posimpl->m_szLoggedIn, "true") == 0;
    }
    // All arguments null keeps the stored user. With m_blMonitoring now set, the call passes that
    // user to the new monitor.
    if (blLoggedIn) {
        a_posmonitorcache->MonitorUserChanged(nullptr, nullptr, nullptr);
    }
    // Every outcome of the monitor path reports true; failures only differ in asking for a
    // clean-up.
    return InitEnd{true, false};
}

// Opens the session under the driver's resource lock; a failure after the
// lock still unlocks, then ends in a clean-up, since no callback may be
// registered.
InitEnd OpenScanner(COsMonitorCache *a_posmonitorcache, COsMonitorCacheImpl *a_posimpl, const char *a_szFolder,
                    int32_t *a_plDelay)
{
    // Any device text without a "<usb>" tag succeeds here with nothing loaded and no clean-up.
    if (strstr(a_posimpl->m_szDevice, "<usb>") == nullptr) {
        OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "%snot loading the driver (it's only used for USB buttons)...", kInit);
        return InitEnd{true, false};
    }
    OsDriverTaskEntry &entry = a_posimpl->m_osdrivertaskentry;
    // Cleared so the clean-up sends only the closing tasks that this open makes necessary.
    a_posimpl->m_blSession = 0;
    entry.m_blInterfaceOpen = 0;
    char szPath[OS_FILE_PATHSIZE];
    size_t sizetTrusted = 0;
    if (!LibraryPath(szPath, sizeof(szPath), a_szFolder, "device", &sizetTrusted)) {
        return InitEnd{true, true};
    }
    if (!LoadLibrary(a_posimpl, szPath, sizetTrusted, kScannerEntry)) {
        OS_LOG(OS_LOGLEVEL_ERROR, "%sDevice LoadLibrary <%s>, could not find or load DLL file...", kInit, szPath);
        return InitEnd{true, true};
    }
    OS_LOG_DEBUG(OS_LOGLEVEL_TASK, "%sLoaded Device <%s>...", kInit, szPath);
    if (!HasEntryPoint(a_posimpl, kScannerEntry)) {
        return InitEnd{true, true};
    }
    char szDeviceFile[kDeviceFileSize];
    // The device file name sent with interfaceopen; empty when the tag is missing.
    OsMonitorCacheTagText(a_posimpl->m_szDevice, "devicefilename", szDeviceFile, sizeof(szDeviceFile));
    char szTask[OS_DRIVERTASK_SIZE];
    entry.m_blInterfaceOpen = 1;
    OsDriverTaskInterfaceOpen(szTask, sizeof(szTask), "zqscannerservice",
                              g_poscfg != nullptr ? g_poscfg->GetVersion() : "", szDeviceFile);
    const char *pszReply = OsDriverTaskSend(&entry, szTask, sizeof(szTask), kInitTries, kBusyWaitMs);
    if (!OsDriverTaskSucceeded(pszReply)) {
        OS_LOG(OS_LOGLEVEL_ERROR, "%sinterfaceopen failed...<%s>", kInit, pszReply);
        return InitEnd{true, true};
    }
    char szLanguage[kLanguageSize];
    // The language is read from this interfaceopen reply before szTask is reused.
    SessionLanguage(szLanguage, sizeof(szLanguage), pszReply);
    OsDriverTaskPlain(szTask, sizeof(szTask), OS_DRIVERTASK_RESOURCELOCK);
    // A failed resource lock ends the open with false and a delay of 0. Because m_blSession is
    // still 0, the clean-up sends only interfaceclose.
    if (!SendLogged(a_posimpl, szTask, sizeof(szTask), "resourcelock")) {
        *a_plDelay = 0;
        return InitEnd{false, true};
    }
    // Set before sessionbegin, so even a failed begin is followed by sessionend.
    a_posimpl->m_blSession = 1;
    OsDriverTaskSessionBegin(szTask, sizeof(szTask), szLanguage);
    bool blOpen = SendLogged(a_posimpl, szTask, sizeof(szTask), "sessionbegin");
    // Runs only after a successful sessionbegin. Its failure is logged and does not end the open.
    if (blOpen && !a_posmonitorcache->UpdateOcp(false)) {
        OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "%sUpdateOcp failed...", kInit);
    }
    // Both callbacks are registered with this monitor as their argument. The connectionchange
    // handler gets it back from the callback's text and checks it against the live list before
    // using it.
    const std::pair<const char *, const void *> aregistrations[] = {
        {"buttonevent", reinterpret_cast<const void *>(&COsMonitorCache::CallbackButtonEvent)},
        {"connectionchange", reinterpret_cast<const void *>(&COsMonitorCache::CallbackConnectionChange)}};
    // The chain stops at the first failure, so no later callback is registered after one fails.
    for (const auto &registration : aregistrations) {
        blOpen = blOpen && OsDriverTaskRegisterCallback(szTask, sizeof(szTask), registration.first,
                                                        registration.second, a_posmonitorcache) &&
                 SendLogged(a_posimpl, szTask, sizeof(szTask), "registercallback");
    }
    // The library wants the unlock twice, as the same task.
    OsDriverTaskPlain(szTask, sizeof(szTask), OS_DRIVERTASK_RESOURCEUNLOCK);
    // Sent whatever happened after the lock, since a failed open still needs the unlock.
    SendLogged(a_posimpl, szTask, sizeof(szTask), "resourceunlock");
    SendLogged(a_posimpl, szTask, sizeof(szTask), "resourceunlock");
    *a_plDelay = 0;
    if (!blOpen) {
        return InitEnd{false, true};
    }
    OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "%sexit button init successful...", kInit);
    // The marker is written only when the model has a ".buttons" file.
    if (OsMonitorCacheButtonsExist(a_posimpl->m_szDevice)) {
        WriteMarker(a_posimpl, a_szFolder);
    }
    return InitEnd{true, false};
}

InitEnd Open(COsMonitorCache *a_posmonitorcache, COsMonitorCacheImpl *a_posimpl, int32_t *a_plDelay,
             COsThread *a_posthread)
{
    char szFolder[kFolderSize];
    char szWire[kWireTextSize];
    OsMonitorCacheTagText(a_posimpl->m_szDevice, "folder", szFolder, sizeof(szFolder));
    OsMonitorCacheTagText(a_posimpl->m_szDevice, "wire", szWire, sizeof(szWire));
    // The folder names a library to load and files to read.
    if (!OsUsbIsPlainName(szFolder)) {
        OS_LOG(OS_LOGLEVEL_ERROR, "%snot a plain folder name...<%s>", kInit, szFolder);
        return InitEnd{true, false};
    }
    // This folder on any wire other than usb, and any run under IsWiaHost, end at once with true
    // and a clean-up.
    if ((strcmp(szFolder, "zvs_m62xxwn") == 0 && strcmp(szWire, "usb") != 0) || IsWiaHost() != 0) {
        return InitEnd{true, true};
    }
    // While the set-up tool runs, monitoring is put off (false, retry after kSetupRetryMs), unless
    // "<folder>.pifilterset" exists under "filters".
    if (OsUsbIsInstallerRunning(kSetupTool)) {
        char szFilterSet[OS_FILE_PATHSIZE];
        if (!ServiceFileExists("filters", szFolder, ".pifilterset", szFilterSet, sizeof(szFilterSet))) {
            OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "%sskip monitoring while rolloutmate is running...<%s>", kInit,
                         szFilterSet);
            *a_plDelay = kSetupRetryMs;
            return InitEnd{false, false};
        }
        OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "%s.filterset detected while rolloutmate is running...<%s>", kInit,
                     szFilterSet);
    }
    char szPath[OS_FILE_PATHSIZE];
    size_t sizetTrusted = 0;
    if (!LibraryPath(szPath, sizeof(szPath), szFolder, "deviceevent", &sizetTrusted)) {
        return InitEnd{true, true};
    }
    // The event library's configuration chooses the path: one that mentions "BULKOUTINTERRUPT"
    // opens a monitor, and any other opens a driver session.
    char *pszConfig = OsUsbDeviceConfig(szPath, false);
    bool blHttp = pszConfig != nullptr && strstr(pszConfig, "BULKOUTINTERRUPT") != nullptr;
    OsMemFree(pszConfig, __FILE__, __LINE__, OS_LOGFLAG_NORMAL);
    return blHttp ? OpenHttp(a_posmonitorcache, a_posimpl, szPath, sizetTrusted, a_posthread)
                  : OpenScanner(a_posmonitorcache, a_posimpl, szFolder, a_plDelay);
}

} // namespace

// Gives other code the mutex to hold while it checks a monitor with OsMonitorCacheIsLive and then
// uses it.
std::mutex &OsMonitorCacheLiveMutex()
{
    return s_mutexLive;
}

bool OsMonitorCacheButtonsExist(const char *a_szDevice)
{
    // Room as large as the whole text, so the folder value always fits and is then checked for
    // length.
    std::vector<char> achFolder(strlen(a_szDevice) + 1);
    OsXmlGetTagValue(a_szDevice, "<folder>", "</folder>", achFolder.data(), achFolder.size(), true);
    char szPath[OS_FILE_PATHSIZE];
    // True only for a plain folder name shorter than kButtonsFolderSize whose "<folder>.buttons"
    // file exists under "filters".
    return strlen(achFolder.data()) < kButtonsFolderSize && OsUsbIsPlainName(achFolder.data()) &&
           ServiceFileExists("filters", achFolder.data(), ".buttons", szPath, sizeof(szPath));
}

// Reads s_vposLive without locking. The caller holds s_mutexLive around this check and any use of
// the pointer.
bool OsMonitorCacheIsLive(const COsMonitorCache *a_posmonitorcache)
{
    return a_posmonitorcache != nullptr &&
           std::find(s_vposLive.begin(), s_vposLive.end(), a_posmonitorcache) != s_vposLive.end();
}

COsMonitorCache::COsMonitorCache(bool a_blLaunch, const char *a_szDevice, const char *a_szLoggedIn,
                                 const char *a_szSessionId, const char *a_szUserName,
                                 OsMonitorNoticeCallback a_pfnCallback, void *a_pvCallbackUser)
{
    // When this allocation fails, the implementation stays null and the monitor is never
    // registered. Every method then treats it as empty: getters give 0 or "", and the clean-up
    // returns true.
    auto *posimpl = new (std::nothrow) COsMonitorCacheImpl{};
    if (posimpl == nullptr) {
        OS_LOG(OS_LOGLEVEL_ASSERT, "Nope nope nope...");
        return;
    }
    posimpl->m_blLaunch = a_blLaunch;
    CopyCut(posimpl->m_szDevice, sizeof(posimpl->m_szDevice), a_szDevice);
    CopyCut(posimpl->m_szLoggedIn, sizeof(posimpl->m_szLoggedIn), a_szLoggedIn);
    CopyCut(posimpl->m_szSessionId, sizeof(posimpl->m_szSessionId), a_szSessionId);
    CopyCut(posimpl->m_szUserName, sizeof(posimpl->m_szUserName), a_szUserName);
    posimpl->m_pfnCallback = a_pfnCallback;
    posimpl->m_pvCallbackUser = a_pvCallbackUser;
    DeviceIds ids;
    // A device text without a known wire tag still makes a monitor, with a wire of 0.
    IdsOf(posimpl->m_szDevice, ids);
    posimpl->m_eosusbwire = ids.eosusbwire;
    if (ids.eosusbwire == 0) {
        OS_LOG(OS_LOGLEVEL_ERROR, "unrecognized wire...<%s>", posimpl->m_szDevice);
    }
    // Parsed as hexadecimal, so "04b8" gives 0x4B8. A missing tag leaves an empty text.
    posimpl->m_u32Vid = StrHexToU32(ids.szVid);
    posimpl->m_u32Pid = StrHexToU32(ids.szPid);
    SStrCpy(posimpl->m_szSerialNumber, sizeof(posimpl->m_szSerialNumber), ids.szSerial);
    // The device-list object is created with this monitor as its owner. On failure the monitor
    // works on without it.
    posimpl->m_posusbpnplist = OsUsbNew<COsUsbPnpList>("COsUsbPnpList", this, nullptr, nullptr);
    if (posimpl->m_posusbpnplist == nullptr) {
        OS_LOG(OS_LOGLEVEL_ERROR, "OsMemNew failed...");
    }
    // Registered last, so a callback can never find a monitor that is only partly built.
    m_posmonitorcacheimpl = posimpl;
    std::lock_guard<std::mutex> lock(s_mutexLive);
    s_vposLive.push_back(this);
}

COsMonitorCache::~COsMonitorCache()
{
    COsMonitorCacheImpl *posimpl = m_posmonitorcacheimpl;
    if (posimpl == nullptr) {
        return;
    }
    {
        // Removed first, under the same mutex that callbacks hold, so a callback can no longer
        // reach this monitor while it is torn down.
        std::lock_guard<std::mutex> lock(s_mutexLive);
        s_vposLive.erase(std::remove(s_vposLive.begin(), s_vposLive.end(), this), s_vposLive.end());
    }
    ReconnectionStop();
    // A watch outlives a clean-up that found no library; its callback uses
    // the entry.
    OsMonitorCacheButtonsEnd(posimpl);
    CleanupButtonMonitoring(nullptr);
    // The device list goes after the clean-up, then the implementation itself.
    OsUsbDelete(&posimpl->m_posusbpnplist);
    m_posmonitorcacheimpl = nullptr;
    delete posimpl;
}

bool COsMonitorCache::IsSameDevice(const char *a_szDevice)
{
    if (m_posmonitorcacheimpl == nullptr || a_szDevice == nullptr) {
        return false;
    }
    DeviceIds own;
    DeviceIds other;
    IdsOf(m_posmonitorcacheimpl->m_szDevice, own);
    IdsOf(a_szDevice, other);
    // Serial numbers are compared only when both texts have one. "04B8" matches "04b8", and an
    // empty serial matches "X1".
    bool blSerials = own.szSerial[0] != '\0' && other.szSerial[0] != '\0';
    return own.eosusbwire == other.eosusbwire && strcasecmp(own.szVid, other.szVid) == 0 &&
           strcasecmp(own.szPid, other.szPid) == 0 && (!blSerials || strcasecmp(own.szSerial, other.szSerial) == 0);
}

int32_t COsMonitorCache::GetWire()
{
    return m_posmonitorcacheimpl != nullptr ? m_posmonitorcacheimpl->m_eosusbwire : 0;
}

uint32_t COsMonitorCache::GetVid()
{
    return m_posmonitorcacheimpl != nullptr ? m_posmonitorcacheimpl->m_u32Vid : 0;
}

uint32_t COsMonitorCache::GetPid()
{
    return m_posmonitorcacheimpl != nullptr ? m_posmonitorcacheimpl->m_u32Pid : 0;
}

const char *COsMonitorCache::GetSerialNumber()
{
    return m_posmonitorcacheimpl != nullptr ? m_posmonitorcacheimpl->m_szSerialNumber : "";
}

void COsMonitorCache::MonitorUserChanged(const char *a_szLoggedIn, const char *a_szSessionId,
                                         const char *a_szUserName)
{
    COsMonitorCacheImpl *posimpl = m_posmonitorcacheimpl;
    if (posimpl == nullptr) {
        return;
    }
    char szLoggedIn[sizeof(posimpl->m_szLoggedIn)];
    char szSessionId[sizeof(posimpl->m_szSessionId)];
    char szUserName[sizeof(posimpl->m_szUserName)];
    {
        std::lock_guard<std::mutex> lock(posimpl->m_mutexUser);
        // The stored user is replaced only when all three values are given. Any null keeps the
        // stored values and sends them again.
        if (a_szLoggedIn != nullptr && a_szSessionId != nullptr && a_szUserName != nullptr) {
            CopyCut(posimpl->m_szLoggedIn, sizeof(posimpl->m_szLoggedIn), a_szLoggedIn);
            CopyCut(posimpl->m_szSessionId, sizeof(posimpl->m_szSessionId), a_szSessionId);
            CopyCut(posimpl->m_szUserName, sizeof(posimpl->m_szUserName), a_szUserName);
        }
        SStrCpy(szLoggedIn, sizeof(szLoggedIn), posimpl->m_szLoggedIn);
        SStrCpy(szSessionId, sizeof(szSessionId), posimpl->m_szSessionId);
        SStrCpy(szUserName, sizeof(szUserName), posimpl->m_szUserName);
    }
    // user.list holds three lines: the login state, the session id and the user name.
    std::string szList = std::string(szLoggedIn) + "\n" + szSessionId + "\n" + szUserName;
    WriteUserList(szList.c_str());
    // The userchanged task goes only to an open monitor, never to a driver session.
    if (posimpl->m_osdrivertaskentry.m_blMonitoring.load() == 0) {
        return;
    }
    char szTask[OS_DRIVERTASK_SIZE];
    OsDriverTaskUserChanged(szTask, sizeof(szTask), strcmp(szLoggedIn, "true") == 0, szSessionId, szUserName);
    const char *pszReply = SendTask(szTask, sizeof(szTask), kUserTries, kBusyWaitMs);
    if (!OsDriverTaskSucceeded(pszReply)) {
        OS_LOG(OS_LOGLEVEL_ERROR, "usbpnp>>> COsMonitorCache::MonitorUserChanged: userchanged failed...<%s>", pszReply);
        return;
    }
    OS_LOG(OS_LOGLEVEL_INFO, "event>>> COsMonitorCache::MonitorUserChanged: <%s> <%s>", szLoggedIn, szUserName);
}

// No thread is passed, so a wait for another load of the library cannot be cut short by a stop.
bool COsMonitorCache::InitializeButtonMonitoring(int32_t *a_plDelay)
{
    return Initialize(a_plDelay, nullptr);
}

bool COsMonitorCache::Initialize(int32_t *a_plDelay, COsThread *a_posthread)
{
    // Stays -1 unless Open sets a delay: 0 after the resource lock steps, or kSetupRetryMs while
    // the set-up tool runs.
    int32_t lDelay = -1;
    COsMonitorCacheImpl *posimpl = m_posmonitorcacheimpl;
    InitEnd initend{true, false};
    if (posimpl != nullptr) {
        OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "%senter...<%s>", kInit, posimpl->m_szDevice);
        // Two initialisations of this monitor never run Open at the same time.
        OsSyncSpinLock(&posimpl->m_u32InitializeLock);
        initend = Open(this, posimpl, &lDelay, a_posthread);
        OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "%sexit...%d", kInit, initend.blResult ? 1 : 0);
        OsSyncSpinUnlock(&posimpl->m_u32InitializeLock);
    }
    // The clean-up runs after the unlock, as InitEnd asks.
    if (initend.blCleanup) {
        CleanupButtonMonitoring(nullptr);
    }
    if (a_plDelay != nullptr) {
        *a_plDelay = lDelay;
    }
    return initend.blResult;
}

COsMonitorCache *OsMonitorCacheCallbackTarget(const char *a_szText, const char *a_szName)
{
    if (a_szText == nullptr) {
        OS_LOG(OS_LOGLEVEL_ERROR, "null argument...");
        return nullptr;
    }
    // strnlen stops after OS_DRIVERTASK_MAXREPLY + 1 characters, so an overlong text is refused
    // without being read to its end.
    if (strnlen(a_szText, OS_DRIVERTASK_MAXREPLY + 1) > OS_DRIVERTASK_MAXREPLY) {
        OS_LOG(OS_LOGLEVEL_ERROR, "usbpnp>>> callback text longer than %zu characters...", OS_DRIVERTASK_MAXREPLY);
        return nullptr;
    }
    char szName[64];
    OsMonitorCacheTagText(a_szText, "callbackname", szName, sizeof(szName));
    // The callback name must match exactly what the caller expects.
    if (strcmp(szName, a_szName) != 0) {
        OS_LOG(OS_LOGLEVEL_ERROR, "Unknown callbackname <%s>...", a_szText);
        return nullptr;
    }
    char szPointer[64];
    OsMonitorCacheTagText(a_szText, "userargumentptr", szPointer, sizeof(szPointer));
    // The address is only parsed here. Its caller must check it with OsMonitorCacheIsLive before
    // use.
    auto *posmonitorcache = static_cast<COsMonitorCache *>(StrHexToPtr(szPointer));
    if (posmonitorcache == nullptr) {
        OS_LOG(OS_LOGLEVEL_ERROR, "userargumentptr is null...");
    }
    return posmonitorcache;
}

void COsMonitorCache::CallbackConnectionChange(const char *a_szText)
{
    OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "callback>>> connectionchange(adf) %s", a_szText != nullptr ? a_szText : "");
    COsMonitorCache *posmonitorcache = OsMonitorCacheCallbackTarget(a_szText, "connectionchange");
    if (posmonitorcache == nullptr) {
        return;
    }
    // Only a report that the device went offline acts. Any other report is logged and ignored.
    bool blGone = strstr(a_szText, "<deviceonline>false</deviceonline>") != nullptr;
    // Held through the check and the use of the thread, so the monitor cannot be destroyed in
    // between.
    std::lock_guard<std::mutex> lock(s_mutexLive);
    if (!OsMonitorCacheIsLive(posmonitorcache)) {
        OS_LOG(OS_LOGLEVEL_ERROR, "usbpnp>>> no button monitor at <%p>...", static_cast<void *>(posmonitorcache));
        return;
    }
    COsThread *posthread = posmonitorcache->m_posmonitorcacheimpl->m_posthread;
    if (blGone && posthread != nullptr) {
        // Wakes the monitor's thread with event 1.
        posthread->SetEvent(1);
    }
}

bool COsMonitorCache::CleanupButtonMonitoring(const OsUsbFind *a_posusbfind)
{
    COsMonitorCacheImpl *posimpl = m_posmonitorcacheimpl;
    if (posimpl == nullptr) {
        return true;
    }
    OsDriverTaskEntry &entry = posimpl->m_osdrivertaskentry;
    char szPath[OS_FILE_PATHSIZE];
    const char *pszEntryName = nullptr;
    {
        // The path and the entry name are copied under the library mutex. With no library loaded
        // there is nothing to close, and the answer is true.
        std::lock_guard<std::mutex> lock(entry.m_mutexLibrary);
        SStrCpy(szPath, sizeof(szPath), posimpl->m_szLibraryPath);
        pszEntryName = posimpl->m_pszEntryName;
        if (posimpl->m_osfilelibrary.hLibrary == nullptr) {
            OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "usbpnp>>> COsMonitorCache::CleanupButtonMonitoring: enter...<%s>", szPath);
            return true;
        }
    }
    OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "usbpnp>>> COsMonitorCache::CleanupButtonMonitoring: enter...<%s>", szPath);
    bool blLocked = TakeCleanupLock(&posimpl->m_u32CleanupLock);
    // A null find matches any scanner. Otherwise vid and pid must both match: a find of
    // 0x4B8/0x1235 against a monitor of 0x4B8/0x1234 gives false, and the library stays loaded.
    bool blResult = a_posusbfind == nullptr || (static_cast<uint32_t>(a_posusbfind->lVid) == posimpl->m_u32Vid &&
                                                static_cast<uint32_t>(a_posusbfind->lPid) == posimpl->m_u32Pid);
    if (blResult) {
        CloseLibrary(posimpl, pszEntryName);
    }
    OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "usbpnp>>> COsMonitorCache::CleanupButtonMonitoring: exit...%d", blResult ? 1 : 0);
    // Unlocks only a lock that TakeCleanupLock actually took.
    if (blLocked) {
        OsSyncSpinUnlock(&posimpl->m_u32CleanupLock);
    }
    return blResult;
}

const char *COsMonitorCache::SendTask(char *a_szTask, size_t a_sizetTask, int32_t a_lTries, int32_t a_lWaitMs)
{
    // With no implementation, callers get a failure reply and nothing is sent.
    if (m_posmonitorcacheimpl == nullptr) {
        return COsXmlTask::ReplyFail();
    }
    return OsDriverTaskSend(&m_posmonitorcacheimpl->m_osdrivertaskentry, a_szTask, a_sizetTask, a_lTries, a_lWaitMs);
}
