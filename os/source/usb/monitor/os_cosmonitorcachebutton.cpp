/*
 * Turns a scanner's button press into a line in its events file and, in the scanner service, a
 * started program. ButtonFind takes the button number from the event text and reads the device
 * folder's buttons file from the filters folder. It then keeps the first button element that holds
 * that number. ButtonEvent takes owner, program, number and paper source from that element, writes
 * the line, then may call Spawn. Spawn starts at most one child per absolute program path and
 * tracks it in a process-wide map under s_mutexLaunches, which OsMonitorCacheLaunchesReset
 * empties.
 */
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "os_coscfg.h"
#include "os_cosfileops.h"
#include "os_cosfilepath.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cosstring.h"
#include "os_costhread.h"
#include "os_costime.h"
#include "usb/devicelist/os_cosdevicelist.h"
#include "usb/monitor/os_cosbuttonevents.h"
#include "usb/monitor/os_cosdrivertask.h"
#include "usb/monitor/os_cosmonitorcache.h"
#include "usb/monitor/os_cosmonitorcacheimpl.h"
#include "usb/session/os_cosusbnew.h"
#include "usb/session/os_cosusbpcid.h"
#include "usb/session/os_cosusbpolicy.h"

namespace {

// Bounds a button element's copy, the text the arguments are parsed from, and the program read in
// Spawn, so an overlong program path is seen whole rather than cut to a shorter one.
constexpr size_t kButtonSize = 2048;
constexpr size_t kNameSize = 64;
constexpr size_t kNumberSize = 16;
// Size of the owner and program fields; Spawn refuses a program path of this length or more, so at
// most 511 characters pass.
constexpr size_t kPathTextSize = 512;
constexpr size_t kSourceSize = 32;
// Arguments past this count are ignored; the argument array in Spawn has one slot more, left null,
// to end the vector.
constexpr size_t kArgumentsMax = 16;
// The wait given to the events file write.
constexpr int32_t kEventLockMs = 10000;
// A buttons file names programs and a few pictures; more is no such file.
constexpr size_t kButtonsLimit = 1024 * 1024;
constexpr int32_t kDefaultSpawnFlags = 521;
constexpr const char *kCdata = "<![CDATA[";

// Base-10 strtoul with trailing text ignored: "12x" reads as 12 and passes, while "abc", "" and
// "0" all read as 0 and fail.
bool ReadsAsNonZero(const char *a_szNumber)
{
    return strtoul(a_szNumber, nullptr, 10) != 0;
}

// The children the launcher started, one per program, while they run: a
// script's process shows its interpreter, never the script, so no search
// of the running programs finds it. Bounded by the programs of the
// buttons files.
constexpr size_t kLaunchesMax = 64;
std::mutex s_mutexLaunches;
std::map<std::string, COsThread *> s_mapLaunches;

// Forgets the children that have ended; true while the program's child runs.
bool LaunchRunsLocked(const std::string &a_szProgram)
{
    // Each call sweeps the whole map, not just the asked program: every ended child's thread
    // object is deleted and its entry erased, which is what frees room under kLaunchesMax as
    // children end. The caller holds s_mutexLaunches.
    for (auto it = s_mapLaunches.begin(); it != s_mapLaunches.end();) {
        if (it->second->SpawnIsRunning()) {
            ++it;
            continue;
        }
        OsUsbDelete(&it->second);
        it = s_mapLaunches.erase(it);
    }
    // After the sweep, an entry left for the program means its child still runs.
    return s_mapLaunches.count(a_szProgram) != 0;
}

// Copied under m_mutexUser, since MonitorUserChanged may rewrite the buffer while a library thread
// handles a press.
std::string UserNameOf(COsMonitorCacheImpl *a_posimpl)
{
    std::lock_guard<std::mutex> lock(a_posimpl->m_mutexUser);
    return a_posimpl->m_szUserName;
}

} // namespace

// Example: "<button>4</button>" with no buttonnumber element gives "4"; when both are present
// buttonnumber wins; with neither the result is empty.
void OsMonitorCacheButtonNumber(const char *a_szEvent, char *a_szNumber, size_t a_sizetNumber)
{
    OsMonitorCacheTagText(a_szEvent, "buttonnumber", a_szNumber, a_sizetNumber);
    if (a_szNumber[0] == '\0') {
        OsMonitorCacheTagText(a_szEvent, "button", a_szNumber, a_sizetNumber);
    }
}

bool OsMonitorCacheButtonMatch(const char *a_szButtons, const char *a_szNumber, char *a_szOut, size_t a_sizetOut)
{
    a_szOut[0] = '\0';
    // A number reading as zero or not at all selects nothing, so "0" or "" never matches a button.
    if (!ReadsAsNonZero(a_szNumber)) {
        return false;
    }
    // The number is compared as text: "03" finds only "<buttonnumber>03</buttonnumber>", never
    // "3".
    std::string szKey = std::string("<buttonnumber>") + a_szNumber + "</buttonnumber>";
    // The closing '>' in the searched tag keeps "<buttonnumber>" from being taken for a button
    // start.
    for (const char *pszButton = strstr(a_szButtons, "<button>"); pszButton != nullptr;
         pszButton = strstr(pszButton + 1, "<button>")) {
        const char *pszContent = pszButton + strlen("<button>");
        const char *pszEnd = strstr(pszContent, "</button>");
        // A button without a closing tag runs to the text's end; its content is cut to
        // kButtonSize-1 characters before the key is searched, so a number beyond that is not
        // found.
        size_t sizetContent = pszEnd != nullptr ? static_cast<size_t>(pszEnd - pszContent) : strlen(pszContent);
        std::string szContent(pszContent, std::min(sizetContent, kButtonSize - 1));
        if (szContent.find(szKey) != std::string::npos) {
            // Cut again to the caller's buffer; the result is true even when cut.
            SStrNcpy(a_szOut, a_sizetOut, szContent.c_str(), std::min(szContent.size(), a_sizetOut - 1));
            return true;
        }
    }
    return false;
}

bool OsMonitorCacheButtonArguments(const char *a_szButton, std::vector<std::string> &a_vszArguments)
{
    a_vszArguments.clear();
    // Only the first kButtonSize-1 characters are parsed; an argument whose end lies beyond them
    // fails the whole parse.
    std::string szButton(a_szButton, strnlen(a_szButton, kButtonSize - 1));
    for (size_t sizetAt = szButton.find("<argument>");
         sizetAt != std::string::npos && a_vszArguments.size() < kArgumentsMax;
         sizetAt = szButton.find("<argument>", sizetAt)) {
        sizetAt += strlen("<argument>");
        // A CDATA argument ends at "]]>", else at "</argument>":
        // "<argument><![CDATA[-a]]></argument>" yields "-a", and the next search starts from
        // "]]>".
        bool blCdata = szButton.compare(sizetAt, strlen(kCdata), kCdata) == 0;
        if (blCdata) {
            sizetAt += strlen(kCdata);
        }
        size_t sizetEnd = szButton.find(blCdata ? "]]>" : "</argument>", sizetAt);
        // An end right at the start is an empty argument; one bad argument rejects them all, so
        // Spawn starts nothing.
        if (sizetEnd == std::string::npos || sizetEnd == sizetAt) {
            OS_LOG(OS_LOGLEVEL_ERROR, "Badly formed button data...<%s>", a_szButton);
            return false;
        }
        a_vszArguments.push_back(szButton.substr(sizetAt, sizetEnd - sizetAt));
        sizetAt = sizetEnd;
    }
    return true;
}

void COsMonitorCache::CallbackButtonEvent(const char *a_szText, void *a_pvRecord)
{
    OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "callback>>> buttonevent(adf) %s", a_szText != nullptr ? a_szText : "");
    COsMonitorCache *posmonitorcache = OsMonitorCacheCallbackTarget(a_szText, "buttonevent");
    if (posmonitorcache == nullptr) {
        return;
    }
    // The text comes from the library: its pointer counts only when it names
    // an entry that still lives, which the lock keeps alive meanwhile.
    std::lock_guard<std::mutex> lock(OsMonitorCacheLiveMutex());
    if (!OsMonitorCacheIsLive(posmonitorcache)) {
        OS_LOG(OS_LOGLEVEL_ERROR, "userargumentptr is null...");
        return;
    }
    // ButtonEvent runs with the live lock held, so an entry's removal waits until the file write
    // and any launch are done.
    posmonitorcache->ButtonEvent(a_szText, static_cast<const OsUsbFind *>(a_pvRecord));
}

void COsMonitorCache::ButtonEvent(const char *a_szText, const OsUsbFind *a_posusbfind)
{
    // A null state block or text, or no matching button, drops the press with only ButtonFind's
    // logs.
    COsMonitorCacheImpl *posimpl = m_posmonitorcacheimpl;
    OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "usbpnp>>> device button: <%s>", a_szText != nullptr ? a_szText : "");
    char szButton[kButtonSize];
    if (posimpl == nullptr || a_szText == nullptr || !ButtonFind(a_szText, szButton, sizeof(szButton))) {
        return;
    }
    char szOwner[kPathTextSize];
    char szProgram[kPathTextSize];
    char szNumber[kNumberSize];
    char szSource[kSourceSize];
    OsMonitorCacheTagText(szButton, "owner", szOwner, sizeof(szOwner));
    OsMonitorCacheTagText(szButton, "program", szProgram, sizeof(szProgram));
    OsMonitorCacheTagText(szButton, "buttonnumber", szNumber, sizeof(szNumber));
    OsMonitorCacheTagText(szButton, "papersource", szSource, sizeof(szSource));
    // Upper-cased for the line, so "adf" and "ADF" are written alike.
    for (char *pch = szSource; *pch != '\0'; ++pch) {
        *pch = static_cast<char>(toupper(static_cast<unsigned char>(*pch)));
    }
    int64_t s64Time = OsTimeSeconds();
    // Both paths are normalized to '/' before they go into the line.
    OsFilePathNormalize(szProgram, '/');
    OsFilePathNormalize(szOwner, '/');
    char szPcid[kNameSize];
    OsUsbPcidGet(szPcid, sizeof(szPcid));
    std::string szUserName = UserNameOf(posimpl);
    // Atomic pre-increment: presses on several library threads each get their own number, the
    // first being 1.
    uint32_t u32EventSeqNum = ++posimpl->m_u32EventSeqNum;
    std::string szLine = OsButtonEventsLine(
        OsButtonEvent{s64Time, szUserName.c_str(), szOwner, szProgram, szPcid, szSource, szNumber, u32EventSeqNum});
    if (a_posusbfind != nullptr && a_posusbfind->szFolder[0] != '\0') {
        // Recorded first, so that no reader of the line starts it again.
        OsButtonEventsRecordPress(a_posusbfind->szFolder, szNumber, s64Time);
        char szPath[OS_FILE_PATHSIZE];
        EOSSTS eossts =
            OsButtonEventsWrite(a_posusbfind->szFolder, szLine.c_str(), kEventLockMs, true, szPath, sizeof(szPath));
        // An events file that is not found is skipped without any log; other failures are logged,
        // and the debug line still names the path.
        if (eossts != OS_STS_FILENOTFOUND) {
            if (eossts != OS_STS_SUCCESS) {
                OS_LOG(OS_LOGLEVEL_ERROR, "usbpnp>>> OsFileWriteFile failed...%d <%s> <%s>", static_cast<int>(eossts),
                       szPath, szLine.c_str());
            }
            OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "event>>> COsMonitorCache::ButtonEvent: <%s> <%s>", szPath, a_szText);
        }
    }
    // Launched only in the scanner service process or its test mode, and only for an entry made
    // with launch set; elsewhere the press is only recorded. Flags 0 pick the default set.
    bool blService =
        strstr(OsCfgText(OS_CFGTAG_APPLICATION), "zqscannerservice") != nullptr || OsUsbScannerServiceTestMode() != 0;
    if (posimpl->m_blLaunch && blService) {
        Spawn(szButton, 0);
    }
}

bool COsMonitorCache::ButtonFind(const char *a_szText, char *a_szOut, size_t a_sizetOut)
{
    OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "usbpnp>>> buttonfind: <%s>", a_szText != nullptr ? a_szText : "");
    // The buffer is emptied first, so every failure past here leaves an empty string.
    if (a_szOut == nullptr || a_sizetOut == 0) {
        return false;
    }
    a_szOut[0] = '\0';
    COsMonitorCacheImpl *posimpl = m_posmonitorcacheimpl;
    if (posimpl == nullptr || a_szText == nullptr) {
        return false;
    }
    char szNumber[kNumberSize];
    OsMonitorCacheButtonNumber(a_szText, szNumber, sizeof(szNumber));
    char szFolder[kNameSize];
    OsMonitorCacheTagText(posimpl->m_szDevice, "folder", szFolder, sizeof(szFolder));
    if (!ReadsAsNonZero(szNumber)) {
        OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "usbpnp>>> No match for this button: <%s> <%s>", a_szText, posimpl->m_szDevice);
        return false;
    }
    // The folder names a file to read.
    char szPath[OS_FILE_PATHSIZE];
    // Example: folder "abc" reads "abc.buttons" in the service's filters folder; a folder failing
    // the plain-name check is logged as a bad argument and nothing is read.
    std::string szName = std::string(szFolder) + ".buttons";
    if (!OsUsbIsPlainName(szFolder) || !OsUsbServicePath(szPath, sizeof(szPath), "filters", szName.c_str())) {
        OS_LOG(OS_LOGLEVEL_ERROR, "usbpnp>>> OsFileReadFile failed: %d %s", static_cast<int>(OS_STS_BADARG),
               szName.c_str());
        return false;
    }
    char *pszButtons = nullptr;
    // A file above kButtonsLimit bytes is not read; the buffer is freed after the match whether or
    // not one was found.
    EOSSTS eossts = OsFileReadTrusted(szPath, &pszButtons, 0, kButtonsLimit, nullptr, -1);
    if (eossts != OS_STS_SUCCESS) {
        OS_LOG(OS_LOGLEVEL_ERROR, "usbpnp>>> OsFileReadFile failed: %d %s", static_cast<int>(eossts), szPath);
        return false;
    }
    bool blFound = OsMonitorCacheButtonMatch(pszButtons, szNumber, a_szOut, a_sizetOut);
    OsMemFree(pszButtons, __FILE__, __LINE__, OS_LOGFLAG_NORMAL);
    if (!blFound) {
        OS_LOG(OS_LOGLEVEL_ERROR, "usbpnp>>> No match for this button: <%s> <%s>", a_szText, posimpl->m_szDevice);
    }
    return blFound;
}

bool COsMonitorCache::Spawn(const char *a_szButton, int32_t a_lSpawnFlags)
{
    if (a_szButton == nullptr) {
        return false;
    }
    // Read whole, as the button holds it: a path cut to fit would name
    // another file.
    char szProgram[kButtonSize];
    OsMonitorCacheTagText(a_szButton, "program", szProgram, sizeof(szProgram));
    // Example: a 600-character program is refused here, though the 2048-byte buffer held it whole.
    if (strlen(szProgram) >= kPathTextSize) {
        OS_LOG(OS_LOGLEVEL_ERROR, "usbpnp>>> program path longer than %u characters: %s",
               static_cast<unsigned>(kPathTextSize - 1), a_szButton);
        return false;
    }
    OsFilePathNormalize(szProgram, '/');
    // A bare name would be searched in PATH.
    if (szProgram[0] != '/') {
        OS_LOG(OS_LOGLEVEL_ERROR, "usbpnp>>> Spawn failed: %s", a_szButton);
        return false;
    }
    // Held until the child is listed, so that two presses at once start one.
    std::lock_guard<std::mutex> lock(s_mutexLaunches);
    // Two checks: a child this launcher started that still runs, and a running process of that
    // path under the configured user name.
    if (LaunchRunsLocked(szProgram) ||
        OsThreadFindProcess(szProgram, 0, nullptr, 1, OsCfgText(OS_CFGTAG_USERNAME)) == OS_STS_SUCCESS) {
        OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "usbpnp>>> program is already running...");
        return false;
    }
    std::vector<std::string> vszArguments;
    // Arguments are parsed only after the running checks; a malformed one refuses the launch.
    if (!OsMonitorCacheButtonArguments(a_szButton, vszArguments)) {
        return false;
    }
    // Zero-filled, so the slot after the last argument is null; the pointers stay valid while
    // vszArguments lives, through the spawn call.
    const char *apszArguments[kArgumentsMax + 1] = {};
    for (size_t sizet = 0; sizet < vszArguments.size(); ++sizet) {
        apszArguments[sizet] = vszArguments[sizet].c_str();
    }
    // Counted after the sweep in LaunchRunsLocked, so only children still running fill the cap.
    if (s_mapLaunches.size() >= kLaunchesMax) {
        OS_LOG(OS_LOGLEVEL_ERROR, "usbpnp>>> too many programs running: %s", a_szButton);
        return false;
    }
    auto *posthread = OsUsbNew<COsThread>("COsThread");
    if (posthread == nullptr) {
        OS_LOG(OS_LOGLEVEL_ERROR, "usbpnp>>> OsMemNew failed: %s", a_szButton);
        return false;
    }
    // Every caller's launch gets /dev/null on its standard streams here,
    // whatever its flags: nothing of a button program reaches the service's.
    // Only a program that root or this user alone can have put in place
    // runs, started from the very file checked.
    int32_t lSpawnFlags = (a_lSpawnFlags != 0 ? a_lSpawnFlags : kDefaultSpawnFlags) | OS_SPAWNFLAGS_NOWINDOW;
    if (posthread->SpawnTrusted(lSpawnFlags, szProgram, apszArguments) != OS_STS_SUCCESS) {
        // On failure the thread object is deleted and nothing is listed, so a later press may try
        // again.
        OsUsbDelete(&posthread);
        OS_LOG(OS_LOGLEVEL_ERROR, "usbpnp>>> Spawn failed: %s", a_szButton);
        return false;
    }
    // Listed while the lock is still held; LaunchRunsLocked showed no entry for this program, so
    // none is overwritten.
    s_mapLaunches[szProgram] = posthread;
    OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "usbpnp>>> program started: <%s>", szProgram);
    return true;
}

void OsMonitorCacheLaunchesReset()
{
    // Only the thread objects go, under the mutex Spawn holds; afterwards a press can start a
    // program again unless the process search still finds it.
    std::lock_guard<std::mutex> lock(s_mutexLaunches);
    for (auto &itlaunch : s_mapLaunches) {
        OsUsbDelete(&itlaunch.second);
    }
    s_mapLaunches.clear();
}
