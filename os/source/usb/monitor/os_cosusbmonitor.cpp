/*
 * Watches the registry list of still-image USB devices on a background thread and keeps a cache of
 * the scanners it finds. MonitorStart starts MonitorThread. The thread takes a registry snapshot,
 * reads how many devices the usbscan Enum key lists and arms a change watch. It then loops: wait
 * for a change, re-read the count, follow each listed device through its hardware, instance and
 * class keys to a device file name, and open that file for its channel alignment. Each device that
 * gets through is added to a scan list, which UpdateCache merges into the cache before it writes
 * usb.list and calls the user callback. A missing enumeration key restarts the run after a pause,
 * and the cancel event that MonitorStop sets ends the thread's waits.
 */
#include "usb/monitor/os_cosusbmonitor.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>
#include <strings.h>

#include "event.h"
#include "registry.h"
#include "stillimage.h"
#include "usbscan.h"
#include "os_coscfg.h"
#include "os_coslog.h"
#include "os_cosstring.h"
#include "os_costhread.h"
#include "usb/devicelist/os_cosdevicelist.h"

namespace {

constexpr char kEnumKey[] = "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\usbscan\\Enum";
// The same key without its root, used only in log lines.
constexpr char kEnumKeyShown[] = "SYSTEM\\CurrentControlSet\\Services\\usbscan\\Enum";
// Prefixes for paths that are built at run time; the hardware id or the "Driver" value is appended
// directly, so each prefix ends in a backslash.
constexpr char kUsbKey[] = "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Enum\\Usb\\";
constexpr char kClassKey[] = "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\Class\\";
constexpr char kUpdateTag[] = "COsUsbMonitor::UpdateCache";
constexpr char kThreadPrefix[] = "usbpnp>>> COsUsbMonitor::MonitorThread: ";
// Length of the root prefix. Skipping that many characters of a built path gives the form shown in
// logs, e.g. "SYSTEM\\CurrentControlSet\\Enum\\Usb\\VID_1234&PID_ABCD".
constexpr size_t kRootLength = sizeof("HKEY_LOCAL_MACHINE\\") - 1;
// Size of every text value buffer, including the terminator.
constexpr size_t kValueSize = 128;
constexpr size_t kRevCopySize = 64;
// Wait and retry timings in milliseconds; the attempt counts go with the pause lengths in
// OpenDeviceFile.
constexpr int32_t kMissingKeyMs = 5000;
constexpr int32_t kSettleMs = 1000;
constexpr int32_t kNameRetryMs = 1000;
constexpr int32_t kDeniedPauseMs = 5000;
constexpr int32_t kDeniedAttempts = 5;
constexpr int32_t kOtherPauseMs = 500;
constexpr int32_t kOtherAttempts = 50;
constexpr int32_t kStopTimeoutMs = 10000;
// No session-aware files here.
constexpr int32_t kSessionAware = 0;

// How a step of the thread ends.
enum class Step { Next, Skip, End, Restart };

// Errors that mean a key or value is absent. These lead to a wait or a restart; every other error
// ends the thread.
bool IsKeyError(EOSSTS a_eossts)
{
    return a_eossts == OS_STS_NOTFOUND || a_eossts == OS_STS_FILENOTFOUND;
}

bool IsHex(char a_ch)
{
    return (a_ch >= '0' && a_ch <= '9') || (a_ch >= 'a' && a_ch <= 'f') || (a_ch >= 'A' && a_ch <= 'F');
}

// The caller must make sure that a_sizetCount characters are readable. A terminator earlier in the
// text fails IsHex, so the loop stops there.
bool HexRun(const char *a_szText, size_t a_sizetCount)
{
    for (size_t i = 0; i < a_sizetCount; ++i) {
        if (!IsHex(a_szText[i])) {
            return false;
        }
    }
    return true;
}

// "&rev_" and its hexadecimal digits, looked for in a lower-cased copy of
// at most 63 characters; 0 without one.
uint32_t ReadRevision(const char *a_szHardwareId)
{
    char szLower[kRevCopySize] = {};
    // Copies at most 63 characters so the lower-cased copy stays terminated; a "&rev_" beyond that
    // length is not seen.
    SStrNcpy(szLower, sizeof(szLower), a_szHardwareId, sizeof(szLower) - 1);
    StrLower(szLower);
    const char *pszRev = strstr(szLower, "&rev_");
    // Reading pszRev[5] stays inside the buffer, because strstr only matches within the terminated
    // text and at worst index 5 is that terminator.
    if (pszRev == nullptr || !IsHex(pszRev[5])) {
        return 0;
    }
    // The digits after "&rev_" go to StrHexToU32N, which reads at most 8 characters.
    return StrHexToU32N(pszRev + 5, 8);
}

// The pieces of one thread run: the snapshot and its keys, the change
// source, the scan list and the flags of the algorithm.
struct MonitorRun {
    COsUsbMonitor *posusbmonitor;
    COsThread *posthread;
    OsPlatEvent *peventCancel;
    const OsUsbMonitorHooks *posusbmonitorhooks;
    OsPlatStillImageWatch *pwatch;
    OsPlatRegStore *posplatregstore;
    OsPlatRegKey *posplatregkeyEnum;
    // Per-device keys: slot 0 is the hardware key, slot 1 the instance key and slot 2 the class
    // key. All three are closed after each device.
    OsPlatRegKey *aposplatregkeyDevice[3];
    COsDeviceList *posdevicelistScan;
    // Number of devices to scan. When it is non-zero at the top of Watch, the idle wait is
    // skipped.
    uint32_t u32Count;
    // The last failing status. MonitorThread restarts only if this is a key error.
    EOSSTS eosstsLast;
    // Set after a key error has been logged at level 1, so that repeats go to debug; WaitForChange
    // clears it.
    bool blKeyError;
    // Set by every path that returns Step::Restart; MonitorThread clears it before each run.
    bool blRestart;
    // Device file name taken from "CreateFileName"; it is cleared whenever a device is begun or
    // rejected.
    char szName[kValueSize];
};

// Closes and nulls each of the three slots. Nulling them lets the next device and CloseSnapshot
// call this again on the same slots.
void CloseDeviceKeys(MonitorRun *a_prun)
{
    for (OsPlatRegKey *&posplatregkey : a_prun->aposplatregkeyDevice) {
        OsPlatRegCloseKey(posplatregkey);
        posplatregkey = nullptr;
    }
}

// Keys are closed before the store they were opened from is freed.
void CloseSnapshot(MonitorRun *a_prun)
{
    CloseDeviceKeys(a_prun);
    OsPlatRegCloseKey(a_prun->posplatregkeyEnum);
    a_prun->posplatregkeyEnum = nullptr;
    OsPlatRegistryFree(a_prun->posplatregstore);
    a_prun->posplatregstore = nullptr;
}

// A text value, terminated within the buffer; an empty one reads as "".
EOSSTS ReadText(const OsPlatRegKey *a_posplatregkey, const char *a_szName, char *a_szValue, size_t a_sizetValue)
{
    // The buffer is zeroed first and the size given to the query is one less than the buffer. The
    // last byte therefore always stays a terminator, even for a value that fills the buffer.
    memset(a_szValue, 0, a_sizetValue);
    uint32_t u32Type = 0;
    uint32_t u32Size = static_cast<uint32_t>(a_sizetValue - 1);
    EOSSTS eossts =
        OsPlatRegQueryValue(a_posplatregkey, a_szName, &u32Type, reinterpret_cast<uint8_t *>(a_szValue), &u32Size);
    // A value of any non-text type is wiped and reported as OS_STS_FAIL, so no binary data is read
    // as a name.
    if (eossts == OS_STS_SUCCESS && u32Type != OS_PLATREG_SZ) {
        memset(a_szValue, 0, a_sizetValue);
        return OS_STS_FAIL;
    }
    return eossts;
}

// A pause of the thread, always a wait on the cancel event: false when the
// cancel event ended it.
bool Pause(MonitorRun *a_prun, int32_t a_lMilliseconds)
{
    // When a sleep hook is set it replaces the plain event wait; it receives the cancel event, the
    // delay and the hook's own pointer.
    const OsUsbMonitorHooks *phooks = a_prun->posusbmonitorhooks;
    EOSSTS eossts = phooks->pfnSleep != nullptr ? phooks->pfnSleep(a_prun->peventCancel, a_lMilliseconds, phooks->pvHook)
                                                : OsPlatEventWait(a_prun->peventCancel, a_lMilliseconds);
    // Only a timeout counts as a finished pause. A set cancel event or any wait error makes the
    // caller end.
    if (eossts == OS_STS_TIMEOUT) {
        return true;
    }
    OS_LOG_DEBUG(4, "usbpnp>>> COsUsbMonitor::MonitorThread: cancel...");
    return false;
}

bool Stopping(MonitorRun *a_prun)
{
    // Any stop mode other than OS_THREADSTOPMODE_RUN counts as stopping.
    if (a_prun->posthread->GetStopMode() == OS_THREADSTOPMODE_RUN) {
        return false;
    }
    OS_LOG_DEBUG(4, "usbpnp>>> COsUsbMonitor::MonitorThread: shutting down...");
    return true;
}

// A fresh snapshot with the enumeration key opened in it.
EOSSTS OpenEnum(MonitorRun *a_prun)
{
    // The old snapshot and all its keys are released first. This way each call works from a fresh
    // registry snapshot and leaves no open keys behind.
    CloseSnapshot(a_prun);
    EOSSTS eossts = OsPlatStillImageSnapshot(&a_prun->posplatregstore);
    if (eossts != OS_STS_SUCCESS) {
        return eossts;
    }
    return OsPlatRegOpenKey(a_prun->posplatregstore, kEnumKey, &a_prun->posplatregkeyEnum);
}

// "Count", bounded by the values the key holds, so that a wrong count
// cannot make the scan walk billions of indexes.
EOSSTS ReadCount(MonitorRun *a_prun)
{
    uint32_t u32Type = 0;
    uint32_t u32Count = 0;
    uint32_t u32Size = sizeof(u32Count);
    EOSSTS eossts = OsPlatRegQueryValue(a_prun->posplatregkeyEnum, "Count", &u32Type,
                                        reinterpret_cast<uint8_t *>(&u32Count), &u32Size);
    if (eossts != OS_STS_SUCCESS) {
        return eossts;
    }
    // The value must be a DWORD of exactly four bytes; anything else gives OS_STS_FAIL and leads
    // to KeyFailure.
    if (u32Type != OS_PLATREG_DWORD || u32Size != sizeof(u32Count)) {
        return OS_STS_FAIL;
    }
    uint32_t u32Values = OsPlatRegValueCount(a_prun->posplatregkeyEnum);
    // For example, a Count of 7 in a key that holds 3 values scans only indexes 0 to 2.
    if (u32Count > u32Values) {
        OS_LOG(1, "usbpnp>>> COsUsbMonitor::MonitorThread: Count larger than the key...%u %u", u32Count, u32Values);
        u32Count = u32Values;
    }
    a_prun->u32Count = u32Count;
    return OS_STS_SUCCESS;
}

// Used before each scan, so the count and device paths come from a snapshot taken after the
// change.
EOSSTS ReadFreshCount(MonitorRun *a_prun)
{
    EOSSTS eossts = OpenEnum(a_prun);
    return eossts != OS_STS_SUCCESS ? eossts : ReadCount(a_prun);
}

// A failed read of "Count" or arming: a key that went away restarts the
// thread, logged once until the next idle wait; anything else ends it.
Step KeyFailure(MonitorRun *a_prun, EOSSTS a_eossts, const char *a_szCall)
{
    a_prun->eosstsLast = a_eossts;
    // Non-key errors are always logged at level 1 and end the thread without a restart.
    if (!IsKeyError(a_eossts)) {
        OS_LOG(1, "usbpnp>>> COsUsbMonitor::MonitorThread: %s...%d", a_szCall, a_eossts);
        return Step::End;
    }
    if (!a_prun->blKeyError) {
        OS_LOG(1, "usbpnp>>> COsUsbMonitor::MonitorThread: %s...%d", a_szCall, a_eossts);
    } else {
        OS_LOG_DEBUG(4, "usbpnp>>> COsUsbMonitor::MonitorThread: %s...%d", a_szCall, a_eossts);
    }
    a_prun->blKeyError = true;
    a_prun->blRestart = true;
    return Step::Restart;
}

// Waits in 5 s steps while the enumeration key is missing.
Step WaitForEnumKey(MonitorRun *a_prun)
{
    // Loops until the key opens, a non-key error occurs or the cancel event fires. Each
    // missing-key attempt retakes the whole snapshot.
    for (;;) {
        EOSSTS eossts = OpenEnum(a_prun);
        if (eossts == OS_STS_SUCCESS) {
            return Step::Next;
        }
        a_prun->eosstsLast = eossts;
        if (!IsKeyError(eossts)) {
            OS_LOG_DEBUG(1, "usbpnp>>> COsUsbMonitor::MonitorThread: RegOpenKeyExW failed (%s)...%d", kEnumKeyShown,
                         eossts);
            return Step::End;
        }
        OS_LOG_DEBUG(4, "usbpnp>>> COsUsbMonitor::MonitorThread: RegOpenKeyExW not found (%s)...%d", kEnumKeyShown,
                     eossts);
        if (!Pause(a_prun, kMissingKeyMs)) {
            return Step::End;
        }
    }
}

// The idle wait for a change, the re-arm and the pause that lets a plug
// burst settle into one scan.
Step WaitForChange(MonitorRun *a_prun)
{
    // Reaching the idle wait means the last run worked, so the next key error is logged at level 1
    // again.
    a_prun->blKeyError = false;
    // Waits on the watch and the cancel event together, with a timeout of -1.
    EOSSTS eosstsWait = OsPlatStillImageWatchWait(a_prun->pwatch, a_prun->peventCancel, -1);
    // A cancelled wait is checked before the stop mode, so a cancel ends the thread without
    // logging a wait failure.
    if (eosstsWait == OS_STS_CANCELLED) {
        OS_LOG_DEBUG(4, "usbpnp>>> COsUsbMonitor::MonitorThread: cancel...");
        return Step::End;
    }
    if (Stopping(a_prun)) {
        return Step::End;
    }
    if (eosstsWait != OS_STS_SUCCESS) {
        OS_LOG(1, "usbpnp>>> COsUsbMonitor::MonitorThread: WaitForMultipleObjects failed...%d", eosstsWait);
        return Step::End;
    }
    // The watch is re-armed before the settle pause and the scan, not after them.
    EOSSTS eossts = OsPlatStillImageWatchArm(a_prun->pwatch);
    if (eossts != OS_STS_SUCCESS) {
        OS_LOG(1, "usbpnp>>> COsUsbMonitor::MonitorThread: RegNotifyChangeKeyValue failed...%d", eossts);
        a_prun->eosstsLast = eossts;
        // Same rule as KeyFailure, except that this failure is always logged at level 1.
        if (!IsKeyError(eossts)) {
            return Step::End;
        }
        a_prun->blKeyError = true;
        a_prun->blRestart = true;
        return Step::Restart;
    }
    OS_LOG_DEBUG(4, "usbpnp>>> COsUsbMonitor::MonitorThread: waking up...%u %d", static_cast<unsigned>(eosstsWait),
                 static_cast<int>(a_prun->u32Count));
    // The one-second pause lets several registry writes from one plug-in come in before the count
    // is read again.
    return Pause(a_prun, kSettleMs) ? Step::Next : Step::End;
}

// Opens the key a_szPath (root included) into a per-device slot.
bool OpenDeviceKey(MonitorRun *a_prun, size_t a_sizetSlot, const char *a_szPath)
{
    // The slot receives the key even when a later step fails; CloseDeviceKeys releases it.
    return OsPlatRegOpenKey(a_prun->posplatregstore, a_szPath, &a_prun->aposplatregkeyDevice[a_sizetSlot]) ==
           OS_STS_SUCCESS;
}

// The device's class key, through its hardware and instance keys and their
// "Driver"; the class key's path (without the root) into a_szClass.
Step OpenClassKey(MonitorRun *a_prun, const OsUsbMonitorInstance &a_osusbmonitorinstance, char *a_szClass,
                  size_t a_sizetClass)
{
    char szPath[OS_PLATREG_PATHSIZE];
    // pszShown points past the root into szPath itself, so it shows whatever path szPath holds at
    // the moment of logging.
    const char *pszShown = szPath + kRootLength;
    if (SStrPrintf(szPath, sizeof(szPath), "%s%s", kUsbKey, a_osusbmonitorinstance.szHardwareId) < 0 ||
        !OpenDeviceKey(a_prun, 0, szPath)) {
        OS_LOG(1, "usbpnp>>> COsUsbMonitor::MonitorThread: RegOpenKeyExW failed (%s)...", pszShown);
        return Step::Skip;
    }
    // Length of the hardware path. The instance id is appended after it, and the path is cut back
    // to it for logging.
    size_t sizetHardware = strlen(szPath);
    if (SStrPrintf(szPath + sizetHardware, sizeof(szPath) - sizetHardware, "\\%s",
                   a_osusbmonitorinstance.szInstanceId) < 0 ||
        !OpenDeviceKey(a_prun, 1, szPath)) {
        // The path is cut back so the log shows the hardware path with the instance id added as a
        // separate field.
        szPath[sizetHardware] = '\0';
        OS_LOG(1, "usbpnp>>> COsUsbMonitor::MonitorThread: RegOpenKeyExW failed (%s\\%s)...", pszShown,
               a_osusbmonitorinstance.szInstanceId);
        return Step::Skip;
    }
    szPath[sizetHardware] = '\0';
    char szDriver[kValueSize];
    EOSSTS eossts = ReadText(a_prun->aposplatregkeyDevice[1], "Driver", szDriver, sizeof(szDriver));
    if (eossts != OS_STS_SUCCESS) {
        OS_LOG(1, "usbpnp>>> COsUsbMonitor::MonitorThread: RegQueryValueExW failed...%d %x (%s\\%s\\Driver)", eossts,
               static_cast<unsigned>(eossts), pszShown, a_osusbmonitorinstance.szInstanceId);
        return Step::Skip;
    }
    // szPath is reused for the class path. A failure log then shows the class path, since pszShown
    // follows szPath.
    if (SStrPrintf(szPath, sizeof(szPath), "%s%s", kClassKey, szDriver) < 0 || !OpenDeviceKey(a_prun, 2, szPath)) {
        OS_LOG(1, "usbpnp>>> COsUsbMonitor::MonitorThread: RegOpenKeyExW failed... (%s)", pszShown);
        return Step::Skip;
    }
    // The class path, without its root, is kept for the log lines of ReadCreateFileName.
    SStrCpy(a_szClass, a_sizetClass, pszShown);
    return Step::Next;
}

// The budget during which a missing or empty "CreateFileName" is read
// again: section 1, tag 130, automatic base, clamped to 32 bits. The end
// pointer is the thread's own.
int32_t NameBudget()
{
    // With no configuration object or no entry, the budget is 0.
    const char *pszValue =
        g_poscfg != nullptr ? g_poscfg->Get(OS_CFGSECTION_MAIN, OS_CFGTAG_FORCERETRYCREATEFILENAME) : nullptr;
    if (pszValue == nullptr) {
        return 0;
    }
    char *pszEnd = nullptr;
    long lValue = strtol(pszValue, &pszEnd, 0);
    // strtol's long is clamped into int32_t, so a large entry saturates instead of wrapping. An
    // entry that is not a number reads as 0.
    return static_cast<int32_t>(lValue > INT32_MAX ? INT32_MAX : lValue < INT32_MIN ? INT32_MIN : lValue);
}

// Reads "CreateFileName" into the name buffer, once a second within the
// budget. The buffer is cleared for every device and read at least once,
// so that no device is opened by the name of the one before.
Step ReadCreateFileName(MonitorRun *a_prun, const char *a_szClass)
{
    // Budget in milliseconds. With a budget of 0 the name is read once. With 3000, reads happen at
    // 0, 1 and 2 s, and the loop gives up once lElapsed reaches 3000.
    int32_t lBudget = NameBudget();
    int32_t lElapsed = 0;
    for (;;) {
        EOSSTS eossts = ReadText(a_prun->aposplatregkeyDevice[2], "CreateFileName", a_prun->szName,
                                 sizeof(a_prun->szName));
        // Only a non-empty name that contains "usbscan" in any case is accepted. Any other
        // non-empty name is rejected at once without a retry.
        if (eossts == OS_STS_SUCCESS && a_prun->szName[0] != '\0') {
            char szLower[kValueSize];
            SStrCpy(szLower, sizeof(szLower), a_prun->szName);
            StrLower(szLower);
            if (strstr(szLower, "usbscan") != nullptr) {
                return Step::Next;
            }
            OS_LOG(1, "usbpnp>>> COsUsbMonitor::MonitorThread: Bad registry entry for CreateFileName...(%s\\%s)",
                   a_szClass, szLower);
            break;
        }
        if (eossts != OS_STS_SUCCESS) {
            OS_LOG(1, "usbpnp>>> COsUsbMonitor::MonitorThread: RegQueryValueExW failed...%d %x (%s\\CreateFileName)",
                   eossts, static_cast<unsigned>(eossts), a_szClass);
            // Only a missing value is retried; any other query error rejects the device.
            if (!IsKeyError(eossts)) {
                break;
            }
        } else {
            OS_LOG(1,
                   "usbpnp>>> COsUsbMonitor::MonitorThread: RegQueryValueExW succeded, but entry is empty...%d %x "
                   "(%s\\CreateFileName)",
                   0, 0U, a_szClass);
        }
        // The elapsed time counts retry steps, not measured time, so a pause cut short still
        // counts a full second.
        lElapsed += kNameRetryMs;
        if (lElapsed >= lBudget) {
            OS_LOG(1, "usbpnp>>> COsUsbMonitor::MonitorThread: no usable CreateFileName...(%s)", a_szClass);
            break;
        }
        if (!Pause(a_prun, kNameRetryMs) || Stopping(a_prun)) {
            return Step::End;
        }
    }
    // A rejected device leaves no name behind for the next one.
    memset(a_prun->szName, 0, sizeof(a_prun->szName));
    return Step::Skip;
}

// Opens the device file, 5 tries 5 s apart while access is denied (a
// permission rule may come late), else 50 tries 500 ms apart.
Step OpenDeviceFile(MonitorRun *a_prun, OsPlatUsbScanFile **a_ppfile)
{
    // One counter covers both kinds of failure, and the limit follows the latest error. For
    // example, 4 other failures followed by a denied open reaches 5 and gives up.
    for (int32_t lAttempt = 0;;) {
        if (Stopping(a_prun)) {
            return Step::End;
        }
        OS_LOG_DEBUG(4, "usbpnp>>> COsUsbMonitor::MonitorThread: %d - %s %d...", lAttempt, a_prun->szName,
                     kSessionAware);
        // The stop mode is checked before and after the open, because an open may return only
        // after a stop has been asked for.
        EOSSTS eossts = OsPlatUsbScanOpen(a_prun->szName, a_ppfile);
        if (eossts == OS_STS_SUCCESS) {
            return Step::Next;
        }
        if (Stopping(a_prun)) {
            return Step::End;
        }
        bool blDenied = eossts == OS_STS_ACCESSDENIED;
        if (blDenied) {
            OS_LOG_DEBUG(4, "usbpnp>>> COsUsbMonitor::MonitorThread: long wait on ERROR_ACCESS_DENIED...");
        }
        if (++lAttempt >= (blDenied ? kDeniedAttempts : kOtherAttempts)) {
            OS_LOG(1, "usbpnp>>> COsUsbMonitor::MonitorThread: Open failed, probably a stale filename...%s",
                   a_prun->szName);
            return Step::Skip;
        }
        if (!Pause(a_prun, blDenied ? kDeniedPauseMs : kOtherPauseMs)) {
            return Step::End;
        }
    }
}

// The read data alignment from the channel-alignment request.
Step QueryAlignment(MonitorRun *a_prun, uint32_t *a_pu32Alignment)
{
    OsPlatUsbScanFile *pfile = nullptr;
    Step step = OpenDeviceFile(a_prun, &pfile);
    if (step != Step::Next) {
        return step;
    }
    OsPlatUsbScanChannelAlign align = {};
    uint32_t u32Returned = 0;
    EOSSTS eossts =
        OsPlatUsbScanIoControl(pfile, OS_PLATUSBSCAN_GETCHANNELALIGN, &align, sizeof(align), &u32Returned);
    // The file is closed before the result is checked, so it is released on success and on failure
    // alike.
    OsPlatUsbScanClose(pfile);
    // A short reply counts as a failure, so align is only read when it was fully filled.
    if (eossts != OS_STS_SUCCESS || u32Returned != sizeof(align)) {
        OS_LOG(1, "usbpnp>>> COsUsbMonitor::MonitorThread: DeviceIoControl failed, probably a stale filename...%s",
               a_prun->szName);
        return Step::Skip;
    }
    *a_pu32Alignment = align.u32ReadDataAlignment;
    return Step::Next;
}

void AddScanned(MonitorRun *a_prun, const OsUsbMonitorInstance &a_osusbmonitorinstance, uint32_t a_u32Alignment)
{
    OsUsbFind osusbfind{};
    osusbfind.eosusbwire = OS_USBWIRE_USB;
    // The USB version comes from the read alignment through OsUsbVersionFromAlignment; the prefix
    // is passed along for its log lines.
    osusbfind.eosusbversion = OsUsbVersionFromAlignment(a_u32Alignment, kThreadPrefix);
    osusbfind.lVid = a_osusbmonitorinstance.lVid;
    osusbfind.lPid = a_osusbmonitorinstance.lPid;
    osusbfind.lRev = a_osusbmonitorinstance.lRev;
    // The instance id fills both serial number fields.
    OsUsbFieldSet(osusbfind.szSerialNumber, a_osusbmonitorinstance.szInstanceId);
    OsUsbFieldSet(osusbfind.szUsbSerialNumber, a_osusbmonitorinstance.szInstanceId);
    OsUsbFieldSet(osusbfind.szDevicefilename, a_prun->szName);
    osusbfind.blPresent = 1;
    osusbfind.blFound = 1;
    // A failed LinkCreate is only logged; the scan goes on and the device is missing from this
    // update.
    if (!a_prun->posdevicelistScan->LinkCreate(&osusbfind)) {
        OS_LOG_DEBUG(1, "usbpnp>>> COsUsbMonitor::MonitorThread: LinkCreate failed...");
    }
}

Step ScanDevice(MonitorRun *a_prun, uint32_t a_u32Index)
{
    // Clearing the name first means no path below can reuse the previous device's file name.
    memset(a_prun->szName, 0, sizeof(a_prun->szName));
    char szValueName[16];
    // Devices are listed under values named by their decimal index: "0", "1" and so on.
    SStrPrintf(szValueName, sizeof(szValueName), "%u", a_u32Index);
    char szPath[kValueSize];
    EOSSTS eossts = ReadText(a_prun->posplatregkeyEnum, szValueName, szPath, sizeof(szPath));
    if (eossts != OS_STS_SUCCESS) {
        OS_LOG(1, "usbpnp>>> COsUsbMonitor::MonitorThread: RegQueryValueExW failed...%d %x", eossts,
               static_cast<unsigned>(eossts));
        return Step::Skip;
    }
    OsUsbMonitorInstance osusbmonitorinstance;
    // Paths that do not start with USB\\VID_xxxx&PID_xxxx are skipped, so a device listed in some
    // other form is not scanned.
    if (!OsUsbMonitorParseInstance(szPath, &osusbmonitorinstance)) {
        OS_LOG(1, "usbpnp>>> COsUsbMonitor::MonitorThread: not a USB\\VID_xxxx&PID_xxxx path...<%s>", szPath);
        return Step::Skip;
    }
    char szClass[OS_PLATREG_PATHSIZE];
    uint32_t u32Alignment = 0;
    Step step = OpenClassKey(a_prun, osusbmonitorinstance, szClass, sizeof(szClass));
    // Each stage runs only after the one before returns Step::Next. Skip or End from any stage
    // ends the chain and is passed back unchanged.
    if (step == Step::Next) {
        step = ReadCreateFileName(a_prun, szClass);
    }
    if (step == Step::Next) {
        step = QueryAlignment(a_prun, &u32Alignment);
    }
    if (step == Step::Next) {
        AddScanned(a_prun, osusbmonitorinstance, u32Alignment);
    }
    return step;
}

// Step 7: the idle wait or the scan at once, then every listed device, the
// cache update, and back.
Step Watch(MonitorRun *a_prun)
{
    for (;;) {
        OS_LOG_DEBUG(4, "usbpnp>>> COsUsbMonitor::MonitorThread: waiting for an event...%u", a_prun->u32Count);
        // A non-zero count is the one read by RunOnce at start. It makes the first pass scan at
        // once, picking up devices that were present before the thread started.
        if (a_prun->u32Count != 0) {
            OS_LOG_DEBUG(4, "usbpnp>>> COsUsbMonitor::MonitorThread: skipped the wait...%u", 2U);
        } else {
            Step step = WaitForChange(a_prun);
            if (step != Step::Next) {
                return step;
            }
        }
        if (Stopping(a_prun)) {
            return Step::End;
        }
        // A fresh snapshot is taken even after the wait is skipped, so the scan never uses the
        // snapshot the count was first read from.
        EOSSTS eossts = ReadFreshCount(a_prun);
        if (eossts != OS_STS_SUCCESS) {
            return KeyFailure(a_prun, eossts, "RegQueryValueExW failed");
        }
        OS_LOG_DEBUG(4, "usbpnp>>> COsUsbMonitor::MonitorThread: number of devices to check...%u", a_prun->u32Count);
        // Skip moves on to the next index; only End stops the scan.
        for (uint32_t u32Index = 0; u32Index < a_prun->u32Count; ++u32Index) {
            if (Stopping(a_prun)) {
                return Step::End;
            }
            Step step = ScanDevice(a_prun, u32Index);
            // The device keys are closed after every device, whatever the result, so no slot holds
            // a key from the device before.
            CloseDeviceKeys(a_prun);
            if (step == Step::End) {
                return step;
            }
        }
        // Resetting the count makes the next pass wait for a change.
        a_prun->u32Count = 0;
        OS_LOG_DEBUG(4, "usbpnp>>> COsUsbMonitor::MonitorThread: updating our cache...");
        // UpdateCache runs even when no device got through. Devices that were not found this time
        // can then leave the cache.
        a_prun->posusbmonitor->UpdateCache(a_prun->posdevicelistScan);
        a_prun->posdevicelistScan->Clear();
        // The snapshot is released while idle; the next pass takes a fresh one.
        CloseSnapshot(a_prun);
    }
}

// Steps 2 to 8 of one start or restart.
Step RunOnce(MonitorRun *a_prun)
{
    // A new scan list is made for each run and freed by EndRun, whether the run ended or is
    // restarting.
    a_prun->posdevicelistScan = new (std::nothrow) COsDeviceList();
    if (a_prun->posdevicelistScan == nullptr) {
        OS_LOG_DEBUG(1, "usbpnp>>> COsUsbMonitor::MonitorThread: OsMemNew failed...");
        return Step::End;
    }
    OS_LOG_DEBUG(4, "mem>>> addr:%p  size:%7d  new %s", static_cast<void *>(a_prun->posdevicelistScan),
                 static_cast<int>(sizeof(COsDeviceList)), "COsDeviceList");
    Step step = WaitForEnumKey(a_prun);
    if (step != Step::Next) {
        return step;
    }
    // The watch is created after the enumeration key opens, on the change event from the hooks. On
    // failure pwatch is nulled so EndRun closes nothing stale.
    if (OsPlatStillImageWatchCreate(a_prun->posusbmonitorhooks->peventChange, &a_prun->pwatch) != OS_STS_SUCCESS) {
        a_prun->pwatch = nullptr;
        OS_LOG(1, "usbpnp>>> COsUsbMonitor::MonitorThread: CreateEventW failed...");
        return Step::End;
    }
    // The count is read from the snapshot taken by WaitForEnumKey; Watch reads it again from a
    // fresh snapshot before scanning.
    EOSSTS eossts = ReadCount(a_prun);
    if (eossts != OS_STS_SUCCESS) {
        return KeyFailure(a_prun, eossts, "RegQueryValueExW failed");
    }
    eossts = OsPlatStillImageWatchArm(a_prun->pwatch);
    if (eossts != OS_STS_SUCCESS) {
        return KeyFailure(a_prun, eossts, "RegNotifyChangeKeyValue failed");
    }
    return Watch(a_prun);
}

// Step 9's clean-up.
void EndRun(MonitorRun *a_prun)
{
    // Safe to call after a run ends at any step, since every field it frees is nulled or checked.
    CloseSnapshot(a_prun);
    OsPlatStillImageWatchClose(a_prun->pwatch);
    a_prun->pwatch = nullptr;
    if (a_prun->posdevicelistScan != nullptr) {
        OS_LOG_DEBUG(4, "mem>>> addr:%p delete-object", static_cast<void *>(a_prun->posdevicelistScan));
        delete a_prun->posdevicelistScan;
        a_prun->posdevicelistScan = nullptr;
    }
}

// One record of a scan into the cache: a known device is marked found, a
// new one enters with the supported entry's details and lEvent 1.
void MergeScanned(COsDeviceList *a_posdevicelistCache, COsDeviceList *a_posdevicelistSupported,
                  const OsUsbFind *a_posusbfindScanned)
{
    // Looks up the scanned record in the cache. Unlock is called whether or not a match was found,
    // so FindAndLock's lock is always released.
    OsUsbFind *posusbfindCached =
        a_posdevicelistCache->FindAndLock(kUpdateTag, __FILE__, __LINE__, a_posusbfindScanned, false, false);
    bool blKnown = posusbfindCached != nullptr;
    if (blKnown) {
        posusbfindCached->blFound = 1;
    }
    a_posdevicelistCache->Unlock();
    if (blKnown) {
        return;
    }
    OsUsbFind osusbfind{};
    // The supported list is optional. Without it, or without a match, the new entry starts from
    // zeroed fields.
    if (a_posdevicelistSupported != nullptr) {
        const OsUsbFind *posusbfindSupported =
            a_posdevicelistSupported->FindAndLock(kUpdateTag, __FILE__, __LINE__, a_posusbfindScanned, false, false);
        if (posusbfindSupported != nullptr) {
            osusbfind = *posusbfindSupported;
        }
        a_posdevicelistSupported->Unlock();
    }
    // The scanned record is merged over the supported entry's details.
    OsUsbFindMerge(&osusbfind, a_posusbfindScanned);
    osusbfind.blPresent = 1;
    osusbfind.blFound = 1;
    // lEvent 1 marks the entry for the callback pass in UpdateCache, which resets it to 0.
    osusbfind.lEvent = 1;
    if (!a_posdevicelistCache->LinkCreate(&osusbfind)) {
        OS_LOG(1, "LinkCreate failed...");
        return;
    }
    OS_LOG_DEBUG(4, "usbpnp>>> mdns add usb %04x/%04x rev=%04x sn=%s %s %s", osusbfind.lVid, osusbfind.lPid,
                 osusbfind.lRev, osusbfind.szUsbSerialNumber, osusbfind.szDeviceFriendlyName,
                 osusbfind.szDevicefilename);
}

} // namespace

bool OsUsbMonitorParseInstance(const char *a_szPath, OsUsbMonitorInstance *a_posusbmonitorinstance)
{
    // The output is zeroed first, so a rejected path leaves empty ids and zero numbers.
    memset(a_posusbmonitorinstance, 0, sizeof(*a_posusbmonitorinstance));
    if (a_szPath == nullptr || strncasecmp(a_szPath, "USB\\", 4) != 0) {
        return false;
    }
    const char *pszId = a_szPath + 4;
    // VID_vvvv&PID_pppp: the digits sit at 4 and 13.
    if (strncasecmp(pszId, "VID_", 4) != 0 || !HexRun(pszId + 4, 4) || strncasecmp(pszId + 8, "&PID_", 5) != 0 ||
        !HexRun(pszId + 13, 4) || (pszId[17] != '\0' && pszId[17] != '&' && pszId[17] != '\\')) {
        return false;
    }
    // For "USB\\VID_1234&PID_ABCD\\5&2a", the hardware id is "VID_1234&PID_ABCD" and the instance
    // id is "5&2a". Without a backslash the instance id stays empty.
    const char *pszSlash = strchr(pszId, '\\');
    size_t sizetId = pszSlash != nullptr ? static_cast<size_t>(pszSlash - pszId) : strlen(pszId);
    OsUsbMonitorInstance &o = *a_posusbmonitorinstance;
    // The hardware id is cut to fit its buffer; the VID and PID checked above always fit in its
    // first 17 characters.
    SStrNcpy(o.szHardwareId, sizeof(o.szHardwareId), pszId,
             sizetId < sizeof(o.szHardwareId) - 1 ? sizetId : sizeof(o.szHardwareId) - 1);
    if (pszSlash != nullptr) {
        SStrNcpy(o.szInstanceId, sizeof(o.szInstanceId), pszSlash + 1, sizeof(o.szInstanceId) - 1);
    }
    // Taken from the checked digit positions in the path, not from the copied hardware id.
    o.lVid = static_cast<int32_t>(StrHexToU32N(pszId + 4, 4));
    o.lPid = static_cast<int32_t>(StrHexToU32N(pszId + 13, 4));
    // The revision is looked for in the hardware id only, so a "&REV_" inside the instance id is
    // not used.
    o.lRev = ReadRevision(o.szHardwareId);
    return true;
}

// The supported list is only borrowed; the destructor never deletes it.
COsUsbMonitor::COsUsbMonitor(COsDeviceList *a_posdevicelistSupported)
    : m_posdevicelistSupported(a_posdevicelistSupported)
{
    // If allocation fails, the constructor returns without creating the cancel event. MonitorStart
    // then refuses to start, and CacheGetSnapshot returns null.
    m_posdevicelistCache = new (std::nothrow) COsDeviceList();
    if (m_posdevicelistCache == nullptr) {
        OS_LOG(64, "OsMemNew failed...");
        return;
    }
    OS_LOG_DEBUG(4, "mem>>> addr:%p  size:%7d  new %s", static_cast<void *>(m_posdevicelistCache),
                 static_cast<int>(sizeof(COsDeviceList)), "COsDeviceList");
    if (OsPlatEventCreate(1, 0, &m_hCancelEvent) != OS_STS_SUCCESS) {
        OS_LOG(1, "usbpnp>>> CreateEvent failed...");
        // No destructor runs after the throw.
        delete m_posdevicelistCache;
        throw std::bad_alloc();
    }
}

// The thread is stopped first, so it no longer touches the cache or the event when they are freed.
COsUsbMonitor::~COsUsbMonitor()
{
    MonitorStop();
    if (m_posdevicelistCache != nullptr) {
        OS_LOG_DEBUG(4, "mem>>> addr:%p delete-object", static_cast<void *>(m_posdevicelistCache));
        delete m_posdevicelistCache;
    }
    OsPlatEventClose(m_hCancelEvent);
}

// Copied into the object. The thread keeps a pointer to this copy, so hooks set while it runs are
// seen by its later waits.
void COsUsbMonitor::SetHooks(const OsUsbMonitorHooks &a_osusbmonitorhooks)
{
    m_osusbmonitorhooks = a_osusbmonitorhooks;
}

EOSSTS COsUsbMonitor::MonitorStart(OsUsbMonitorCallback a_pfnCallback, void *a_pvUser)
{
    // The cancel event is never reset, so a stopped watcher stays stopped.
    if (m_posdevicelistCache == nullptr || m_hCancelEvent == nullptr || m_posthread != nullptr ||
        OsPlatEventWait(m_hCancelEvent, 0) == OS_STS_SUCCESS) {
        OS_LOG(1, "usbpnp>>> COsUsbMonitor::MonitorStart: cannot start...");
        return OS_STS_FAIL;
    }
    // The callback and user pointer are stored before the thread starts, so the first UpdateCache
    // already sees them.
    m_pfnCallback = a_pfnCallback;
    m_pvUser = a_pvUser;
    auto *posthread = new (std::nothrow) COsThread();
    if (posthread == nullptr) {
        OS_LOG(1, "usbpnp>>> OsMemNew failed...");
        return OS_STS_FAIL;
    }
    OS_LOG_DEBUG(4, "mem>>> addr:%p  size:%7d  new %s", static_cast<void *>(posthread),
                 static_cast<int>(sizeof(COsThread)), "COsThread");
    EOSSTS eossts = posthread->Start("usbmonitornew", OsUsbMonitorThreadFriend, this);
    if (eossts != OS_STS_SUCCESS) {
        OS_LOG(1, "usbpnp>>> COsUsbMonitor::MonitorStart: Start failed...%d", eossts);
        delete posthread;
        return OS_STS_FAIL;
    }
    // The thread is only recorded once it has started, so a failed start leaves MonitorStart free
    // to be tried again.
    m_posthread = posthread;
    return OS_STS_SUCCESS;
}

void COsUsbMonitor::MonitorStop()
{
    // Setting the event wakes any pause or change wait, so the thread can notice the stop quickly.
    if (m_hCancelEvent != nullptr) {
        OsPlatEventSet(m_hCancelEvent);
    }
    // From a callback the thread ends at its next wait; its owner reaps it.
    if (m_posthread == nullptr || m_posthread->GetThreadId() == OsThreadGetThreadId()) {
        return;
    }
    // Waits up to 10 s for the thread to stop before deleting it.
    m_posthread->Stop(1, kStopTimeoutMs);
    OS_LOG_DEBUG(4, "mem>>> addr:%p delete-object", static_cast<void *>(m_posthread));
    delete m_posthread;
    m_posthread = nullptr;
}

// Returns null when the cache could not be allocated.
COsDeviceList *COsUsbMonitor::CacheGetSnapshot()
{
    return m_posdevicelistCache != nullptr ? m_posdevicelistCache->GetSnapshot(nullptr) : nullptr;
}

uint32_t COsUsbMonitor::MonitorThread(COsThread *a_posthread)
{
    OS_LOG_DEBUG(4, "usbpnp>>> COsUsbMonitor::MonitorThread: running...");
    // Zeroing the run leaves every key, the store, the watch and the scan list null, which
    // CloseSnapshot and EndRun depend on.
    MonitorRun run = {};
    run.posusbmonitor = this;
    run.posthread = a_posthread;
    run.peventCancel = m_hCancelEvent;
    run.posusbmonitorhooks = &m_osusbmonitorhooks;
    for (;;) {
        run.blRestart = false;
        Step step = RunOnce(&run);
        EndRun(&run);
        // Another run starts only if RunOnce asked for a restart because of a key error and a 5 s
        // pause then passes without a cancel. Every other ending returns 0.
        if (step != Step::Restart || !run.blRestart || !IsKeyError(run.eosstsLast) || !Pause(&run, kMissingKeyMs)) {
            return 0;
        }
        OS_LOG_DEBUG(4, "usbpnp>>> COsUsbMonitor::MonitorThread: restart...");
    }
}

uint32_t COsUsbMonitor::UpdateCache(COsDeviceList *a_posdevicelistScan)
{
    // All found flags are cleared before the merge. Only devices seen in this scan are marked
    // found again, which is what DeviceFoundRemoveIfNotFound acts on.
    m_posdevicelistCache->DeviceFoundClearAll();
    OsUsbFind *posusbfind = a_posdevicelistScan->GetFirst(kUpdateTag, __FILE__, __LINE__, 1);
    {
        COsDeviceListLock osdevicelistlock(a_posdevicelistScan);
        for (; posusbfind != nullptr; posusbfind = a_posdevicelistScan->GetNext(posusbfind)) {
            // The scan list is held locked while each record is merged; MergeScanned takes the
            // cache's and supported list's own locks.
            MergeScanned(m_posdevicelistCache, m_posdevicelistSupported, posusbfind);
        }
    }
    // Called after the merge with the callback and user pointer.
    m_posdevicelistCache->DeviceFoundRemoveIfNotFound(m_pfnCallback, m_pvUser);
    OS_LOG_DEBUG(4, "usbpnp>>> COsUsbMonitor::UpdateCache: updating usb.list...");
    // The file is written on every update, whether or not anything changed.
    COsDeviceList::UpdateFile("usb.list", m_posdevicelistCache, nullptr, nullptr, nullptr, false, false, __FILE__,
                              __LINE__);
    // Without a callback, new entries keep lEvent at 1.
    if (m_pfnCallback == nullptr) {
        return 0;
    }
    posusbfind = m_posdevicelistCache->GetFirst(kUpdateTag, __FILE__, __LINE__, 1);
    COsDeviceListLock osdevicelistlock(m_posdevicelistCache);
    for (; posusbfind != nullptr; posusbfind = m_posdevicelistCache->GetNext(posusbfind)) {
        // Each new entry is reported once; lEvent goes back to 0 so the next update does not
        // report it again.
        if (posusbfind->lEvent == 1) {
            m_pfnCallback(posusbfind, m_pvUser);
            posusbfind->lEvent = 0;
        }
    }
    return 0;
}

uint32_t OsUsbMonitorThreadFriend(COsThread *a_posthread)
{
    // GetData gives back the pointer passed to Start, which is the monitor itself.
    auto *posusbmonitor = static_cast<COsUsbMonitor *>(a_posthread->GetData());
    if (posusbmonitor != nullptr) {
        posusbmonitor->MonitorThread(a_posthread);
    }
    // Exit is called even when no monitor was attached.
    a_posthread->Exit();
    return 0;
}
