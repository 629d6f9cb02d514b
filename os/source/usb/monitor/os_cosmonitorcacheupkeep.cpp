// The upkeep of a scanner's buttons file: buttons whose program or owner
// is gone are emptied, the file is rewritten or deleted, and the driver
// library gets the set, again whenever a buttons file changes.
#include <strings.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "changenotify.h"
#include "cryptprov.h"
#include "fileops.h"
#include "filereplace.h"
#include "os_cosfile.h"
#include "os_cosfileops.h"
#include "os_cosfilepath.h"
#include "os_coslog.h"
#include "os_cosmemutil.h"
#include "os_cosstring.h"
#include "usb/devicelist/os_cosdevicelist.h"
#include "usb/monitor/os_cosdrivertask.h"
#include "usb/monitor/os_cosmonitorcache.h"
#include "usb/monitor/os_cosmonitorcacheimpl.h"
#include "usb/session/os_cosusbnew.h"
#include "usb/session/os_cosusbpolicy.h"

// Called with the file's path each time a stored change is about to be checked against the file as
// read; while null, nothing is called. It is read with one atomic load per check.
std::atomic<PFNOSMONITORCACHEREPLACE> g_pfnOsMonitorCacheReplace{nullptr};

namespace {

// Button content this long or longer is judged usable and never emptied, since its tags are not
// read.
constexpr size_t kElementSize = 2048;
// A program or owner path this long or longer also leaves its button usable and as it is.
constexpr size_t kPathTextSize = 512;
constexpr size_t kNumberSize = 16;
constexpr size_t kFolderSize = 64;
constexpr size_t kLockTaskSize = 1024;
// The tries and the wait between busy replies, given to every driver task this file sends.
constexpr int32_t kTries = 5;
constexpr int32_t kBusyWaitMs = 1000;
// How long the read waits for the buttons file's byte-0 lock.
constexpr int32_t kButtonsLockMs = 10000;
// A buttons file names programs and a few pictures; more is no such file.
constexpr uint64_t kButtonsLimit = 1024 * 1024;
// For a new file only: a replacement keeps the old file's mode and owner.
constexpr uint32_t kButtonsMode = 0644;
constexpr uint32_t kSetupTool = 1;
// Prefix of this file's log lines.
constexpr const char *kUpkeep = "usbpnp>>> COsMonitorCache::UpdateOcp(): ";

// The element's whole text, uncut; empty when it is missing.
std::string TagText(const std::string &a_szXml, const char *a_szName)
{
    // One byte more than the whole XML, so any element's text and its terminator fit without a
    // cut.
    std::vector<char> achValue(a_szXml.size() + 1);
    OsMonitorCacheTagText(a_szXml.c_str(), a_szName, achValue.data(), achValue.size());
    return achValue.data();
}

std::string PathText(const std::string &a_szElement, const char *a_szName)
{
    // Normalizing works in place; the copy from c_str() ends at the terminator, so text the
    // normalizing shortened has its true length.
    std::string szValue = TagText(a_szElement, a_szName);
    OsFilePathNormalize(szValue.data(), '/');
    return szValue.c_str();
}

// blUsable: the button names a program that is a file and an owner that is "any" or resolves.
// blEmptied: the button is to be replaced by an empty one.
struct Judged {
    bool blUsable;
    bool blEmptied;
};

// Example: program "/opt/x" that is not a file, owner "any": blProgram false, blOwner true, so not
// usable and emptied. A button naming neither is kept as it is but is not usable either.
Judged Judge(const std::string &a_szContent)
{
    if (a_szContent.size() >= kElementSize) {
        return Judged{true, false};
    }
    std::string szProgram = PathText(a_szContent, "program");
    std::string szOwner = PathText(a_szContent, "owner");
    if (szProgram.size() >= kPathTextSize || szOwner.size() >= kPathTextSize) {
        return Judged{true, false};
    }
    bool blProgram = !szProgram.empty() && OsPlatPathIsFile(szProgram.c_str());
    bool blAny = strcasecmp(szOwner.c_str(), "any") == 0;
    bool blOwner = !szOwner.empty() && (blAny || OsPlatPathResolves(szOwner.c_str()));
    bool blEmptied = (!szProgram.empty() && !blProgram) || (!szOwner.empty() && !blOwner);
    return Judged{blProgram && blOwner, blEmptied};
}

// Only spaces, tabs and carriage returns count; an empty range is blank.
bool Blank(const std::string &a_szText, size_t a_sizetFrom, size_t a_sizetTo)
{
    return std::all_of(a_szText.begin() + static_cast<std::ptrdiff_t>(a_sizetFrom),
                       a_szText.begin() + static_cast<std::ptrdiff_t>(a_sizetTo),
                       [](char a_ch) { return a_ch == ' ' || a_ch == '\t' || a_ch == '\r'; });
}

// A half-open range of offsets, [sizetBegin, sizetEnd).
struct Span {
    size_t sizetBegin;
    size_t sizetEnd;
};

// The element's whole line when the line holds nothing else (its line end
// stays), else the element alone; never before a_sizetFloor.
Span OldText(const std::string &a_szText, size_t a_sizetFloor, size_t a_sizetBegin, size_t a_sizetEnd)
{
    // The search starts at the element's '<', so any line feed found lies before it; the line
    // starts just after it, or at offset 0.
    size_t sizetLine = a_szText.rfind('\n', a_sizetBegin);
    sizetLine = sizetLine == std::string::npos ? 0 : sizetLine + 1;
    // With no line feed after the element, the line ends at the end of the text.
    size_t sizetLineEnd = std::min(a_szText.find('\n', a_sizetEnd), a_szText.size());
    // A carriage return before the line feed stays out of the span, so "\r\n" survives the cut.
    if (sizetLineEnd > a_sizetEnd && a_szText[sizetLineEnd - 1] == '\r') {
        --sizetLineEnd;
    }
    // The floor keeps the span from reaching back into text already copied, such as the previous
    // emptied button's line.
    if (sizetLine >= a_sizetFloor && Blank(a_szText, sizetLine, a_sizetBegin) &&
        Blank(a_szText, a_sizetEnd, sizetLineEnd)) {
        return Span{sizetLine, sizetLineEnd};
    }
    return Span{a_sizetBegin, a_sizetEnd};
}

// The empty button keeps only the old button's number, cut to the buffer's size, with an empty
// text. Its indentation is fixed, since OldText removes a line's own leading blanks.
std::string Emptied(const std::string &a_szContent)
{
    char szNumber[kNumberSize];
    OsMonitorCacheTagText(a_szContent.c_str(), "buttonnumber", szNumber, sizeof(szNumber));
    return std::string("\t\t<button>\n\t\t\t<buttonnumber>") + szNumber +
           "</buttonnumber>\n\t\t\t<text></text>\n\t\t</button>";
}

// Empty on failure: Refresh then answers false without reading, and Upkeep starts no watch.
std::string ButtonsPath(COsMonitorCacheImpl *a_posimpl)
{
    char szFolder[kFolderSize];
    OsMonitorCacheTagText(a_posimpl->m_szDevice, "folder", szFolder, sizeof(szFolder));
    char szPath[OS_FILE_PATHSIZE];
    // The folder names a file to read, rewrite and delete.
    std::string szName = std::string(szFolder) + ".buttons";
    // The name must be plain, or the ".buttons" file could lie outside the "filters" folder.
    if (!OsUsbIsPlainName(szFolder) || !OsUsbServicePath(szPath, sizeof(szPath), "filters", szName.c_str())) {
        OS_LOG(OS_LOGLEVEL_ERROR, "%snot a plain folder name...<%s>", kUpkeep, szFolder);
        return std::string();
    }
    return szPath;
}

// The file as read, through the one open whose byte-0 lock is held until
// the replacement is done: another open of it here would wait on the lock.
struct ButtonsFile {
    // Stays open, with its lock held, as long as the struct lives; Refresh keeps it alive until
    // Store is done.
    COsFile osfile;
    std::string szText;
    // The file's stamp at the time of the read, which StillAsRead compares with the file's stamp
    // now.
    OsPlatFileStamp stamp{};
};

EOSSTS ReadButtons(const std::string &a_szPath, ButtonsFile &a_buttonsfile)
{
    // The file names programs the service starts.
    EOSSTS eossts = OsMonitorCacheReadTrusted(a_buttonsfile.osfile, a_szPath.c_str(), kButtonsLockMs, kButtonsLimit,
                                              &a_buttonsfile.szText, &a_buttonsfile.stamp);
    // Only this status is logged here; Refresh logs every other failure.
    if (eossts == OS_STS_ACCESSDENIED) {
        OS_LOG(OS_LOGLEVEL_ERROR, "%srefused: a link, not a regular file, or writable by others...<%s>", kUpkeep,
               a_szPath.c_str());
    }
    return eossts;
}

// Another writer that does not wait for the lock may have replaced or
// changed the file since it was read: then its content stays.
bool StillAsRead(ButtonsFile &a_buttonsfile, const std::string &a_szPath)
{
    PFNOSMONITORCACHEREPLACE pfnReplace = g_pfnOsMonitorCacheReplace.load();
    if (pfnReplace != nullptr) {
        pfnReplace(a_szPath.c_str());
    }
    OsPlatFileStamp stamp{};
    // The open file must still be named and its stamp must equal the one taken at the read.
    if (a_buttonsfile.osfile.IsNamed() && a_buttonsfile.osfile.GetStamp(&stamp) == OS_STS_SUCCESS &&
        OsPlatFileStampEqual(stamp, a_buttonsfile.stamp)) {
        return true;
    }
    OS_LOG(OS_LOGLEVEL_ERROR, "%sthe button file changed meanwhile, its writer's content stays...<%s>", kUpkeep,
           a_szPath.c_str());
    return false;
}

// Raced: the file changed after the read and was left as it is.
enum class EStored { Unchanged, Rewritten, Deleted, Raced };

EStored Store(ButtonsFile &a_buttonsfile, const std::string &a_szPath, const OsMonitorCacheButtons &a_buttons)
{
    // No usable button at all, which includes a file with no buttons: the file is deleted. A
    // failed delete is logged but still answers Deleted.
    if (!a_buttons.blUsable) {
        if (!StillAsRead(a_buttonsfile, a_szPath)) {
            return EStored::Raced;
        }
        EOSSTS eossts = OsFileDelete(a_szPath.c_str(), OS_FILETYPE_FILE, 0, 0);
        if (eossts != OS_STS_SUCCESS) {
            OS_LOG(OS_LOGLEVEL_ERROR, "%sOsFileDelete failed...<%s> %d", kUpkeep, a_szPath.c_str(),
                   static_cast<int>(eossts));
        }
        return EStored::Deleted;
    }
    if (!a_buttons.blChanged) {
        return EStored::Unchanged;
    }
    // The new text goes through a replacement. Its stamp check comes after the write and just
    // before the commit; a change found there aborts it.
    OsPlatReplace osplatreplace;
    EOSSTS eossts = OsPlatReplaceBegin(a_szPath.c_str(), kButtonsMode, 0, &osplatreplace);
    if (eossts == OS_STS_SUCCESS) {
        OsPlatReplaceWrite(&osplatreplace, a_buttons.szText.data(), a_buttons.szText.size());
        if (!StillAsRead(a_buttonsfile, a_szPath)) {
            OsPlatReplaceAbort(&osplatreplace);
            return EStored::Raced;
        }
        eossts = OsPlatReplaceCommit(&osplatreplace);
    }
    // A failed begin or commit answers Unchanged.
    if (eossts != OS_STS_SUCCESS) {
        OS_LOG(OS_LOGLEVEL_ERROR, "%sOsFileWriteFile failed...<%s> %d", kUpkeep, a_szPath.c_str(),
               static_cast<int>(eossts));
        return EStored::Unchanged;
    }
    return EStored::Rewritten;
}

// The checksum is kept only for a sent set. The digest is always kept, but Refresh compares it
// only while m_blButtonsSent is set, so text remembered as unsent is read and sent again.
void Remember(COsMonitorCacheImpl *a_posimpl, const std::string &a_szText, bool a_blSent)
{
    a_posimpl->m_blButtonsSent = a_blSent;
    a_posimpl->m_u16ButtonsChecksum =
        a_blSent ? OsMemChecksum(a_szText.data(), static_cast<int64_t>(a_szText.size())) : 0;
    OsPlatCryptSha256(a_szText.data(), a_szText.size(), a_posimpl->m_au8ButtonsDigest);
}

// Read, clean, store and send, under the entry's mutex.
bool Refresh(COsMonitorCacheImpl *a_posimpl, const std::string &a_szPath)
{
    ButtonsFile buttonsfile;
    // An empty path becomes OS_STS_BADARG and is logged as an unreadable file.
    EOSSTS eossts = a_szPath.empty() ? OS_STS_BADARG : ReadButtons(a_szPath, buttonsfile);
    if (eossts == OS_STS_FILENOTFOUND) {
        OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "%sbutton file not found...<%s>", kUpkeep, a_szPath.c_str());
        return false;
    }
    if (eossts != OS_STS_SUCCESS) {
        OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "%sunable to read button file...<%s>", kUpkeep, a_szPath.c_str());
        return false;
    }
    const std::string &szRead = buttonsfile.szText;
    uint8_t au8Digest[OS_PLAT_SHA256_BYTES] = {};
    OsPlatCryptSha256(szRead.data(), szRead.size(), au8Digest);
    // Example: a rewrite made here makes the folder watch call back; the text read then has the
    // remembered digest, so nothing is sent again.
    if (a_posimpl->m_blButtonsSent && memcmp(au8Digest, a_posimpl->m_au8ButtonsDigest, sizeof(au8Digest)) == 0) {
        OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "%schecksums match, we don't have any work to do...", kUpkeep);
        return true;
    }
    OsMonitorCacheButtons buttons = OsMonitorCacheCleanButtons(szRead.c_str());
    EStored estored = Store(buttonsfile, a_szPath, buttons);
    // Nothing is sent; the file's new writer causes another callback.
    if (estored == EStored::Raced) {
        Remember(a_posimpl, szRead, false);
        return false;
    }
    char *pszTask = a_posimpl->m_szButtonsTask;
    bool blSent = OsMonitorCacheSetOcpTask(pszTask, sizeof(a_posimpl->m_szButtonsTask), buttons.szText.c_str());
    // The driver task is sent only when it was built; otherwise the reply is empty and is logged
    // as a failure.
    const char *pszReply = blSent ? OsDriverTaskSend(&a_posimpl->m_osdrivertaskentry, pszTask,
                                                     sizeof(a_posimpl->m_szButtonsTask), kTries, kBusyWaitMs)
                                  : "";
    blSent = blSent && OsDriverTaskSucceeded(pszReply);
    if (!blSent) {
        OS_LOG(OS_LOGLEVEL_ERROR, "%sfailed...<%s>", kUpkeep, pszReply);
    }
    // After a rewrite, the file holds the cleaned text, so that is the text remembered. After a
    // delete, the set is still sent but is remembered as unsent.
    Remember(a_posimpl, estored == EStored::Rewritten ? buttons.szText : szRead, blSent && estored != EStored::Deleted);
    return blSent;
}

void StartWatch(COsMonitorCache *a_posmonitorcache, COsMonitorCacheImpl *a_posimpl, const std::string &a_szPath)
{
    {
        // The mutex is held only for this check and for the swap below, because Upkeep calls this
        // after dropping it and std::mutex cannot be taken twice.
        std::lock_guard<std::mutex> lock(a_posimpl->m_mutexButtons);
        if (a_posimpl->m_posfileButtons != nullptr) {
            return;
        }
    }
    std::string szFolder = a_szPath;
    size_t sizetFolder = 0;
    // A folder length of zero means the path has no folder part.
    OsFilePathSplit(szFolder.data(), &sizetFolder, nullptr);
    if (sizetFolder == 0) {
        OS_LOG(OS_LOGLEVEL_ERROR, "usbpnp>>> COsMonitorCache::UpdateOcp(): Bad button file path...<%s>",
               a_szPath.c_str());
        return;
    }
    szFolder.resize(sizetFolder);
    auto *posfile = OsUsbNew<COsFile>("COsFile");
    if (posfile == nullptr) {
        OS_LOG(OS_LOGLEVEL_ERROR, "OsMemNew failed...");
        return;
    }
    // Its first call comes on this thread, which may hold the resource lock:
    // the callback leaves it at once.
    EOSSTS eossts = posfile->MonitorFolder("COsMonitorCache::UpdateOcp(*.buttons)", szFolder.c_str(), "*.buttons",
                                           COsMonitorCache::CallbackButtonsFolder, a_posmonitorcache);
    if (eossts != OS_STS_SUCCESS) {
        OS_LOG(OS_LOGLEVEL_ERROR, "%sMonitorFolder failed...<%s> %d", kUpkeep, szFolder.c_str(),
               static_cast<int>(eossts));
        OsUsbDelete(&posfile);
        return;
    }
    // The new watch goes in; posfile now holds the entry's earlier watch or null.
    std::lock_guard<std::mutex> lock(a_posimpl->m_mutexButtons);
    std::swap(a_posimpl->m_posfileButtons, posfile);
    // A watch another thread started meanwhile is ended here.
    OsUsbDelete(&posfile);
}

// Answers whether the driver reported success. Failures are logged, with a separator that depends
// on which task it was.
bool SendLockTask(COsMonitorCacheImpl *a_posimpl, EOSDRIVERTASK a_eosdrivertask, const char *a_szName)
{
    char szTask[kLockTaskSize];
    OsDriverTaskPlain(szTask, sizeof(szTask), a_eosdrivertask);
    const char *pszReply =
        OsDriverTaskSend(&a_posimpl->m_osdrivertaskentry, szTask, sizeof(szTask), kTries, kBusyWaitMs);
    if (OsDriverTaskSucceeded(pszReply)) {
        return true;
    }
    // The log wording is chosen by the task.
    OS_LOG(OS_LOGLEVEL_ERROR, "usbpnp>>> COsMonitorCache::UpdateOcp%s %s failed...<%s>",
           a_eosdrivertask == OS_DRIVERTASK_RESOURCELOCK ? ":" : "():", a_szName, pszReply);
    return false;
}

} // namespace

EOSSTS OsMonitorCacheReadTrusted(COsFile &a_osfile, const char *a_szPath, int32_t a_lTimeout, uint64_t a_u64Limit,
                                 std::string *a_pszText, OsPlatFileStamp *a_pstamp)
{
    // The file stays open in the caller's COsFile even when a later step fails.
    EOSSTS eossts = a_osfile.Open(a_szPath, OS_FILEOPEN_TRUSTED, OS_FILEACCESS_READ, OS_FILESHARE_READWRITE);
    if (eossts != OS_STS_SUCCESS) {
        return eossts;
    }
    // Only byte 0 is locked, with a_lTimeout; another writer that takes this lock waits until the
    // caller's COsFile closes.
    eossts = a_osfile.Lock(0, 1, a_lTimeout, nullptr, 0);
    if (eossts != OS_STS_SUCCESS) {
        return eossts;
    }
    if (a_osfile.GetStamp(a_pstamp) != OS_STS_SUCCESS) {
        return OS_STS_FAIL;
    }
    // The size comes from the stamp taken under the lock, so an oversized file is refused before
    // any buffer is allocated.
    if (a_pstamp->u64Size > a_u64Limit) {
        return OS_STS_NOMEMORY;
    }
    std::string &szText = *a_pszText;
    // Example: stamp size 300, 280 bytes read: the text is 280 bytes, or shorter if a NUL comes
    // first. An empty file is not read at all.
    szText.resize(static_cast<size_t>(a_pstamp->u64Size));
    uint32_t u32Read = 0;
    if (!szText.empty() &&
        a_osfile.Read(szText.data(), static_cast<uint32_t>(szText.size()), &u32Read) != OS_STS_SUCCESS) {
        return OS_STS_FAIL;
    }
    szText.resize(strnlen(szText.c_str(), u32Read));
    return OS_STS_SUCCESS;
}

// Text between emptied buttons is copied unchanged; each emptied button's span is replaced.
// blUsable is true when any one button is usable.
OsMonitorCacheButtons OsMonitorCacheCleanButtons(const char *a_szButtons)
{
    OsMonitorCacheButtons buttons;
    const std::string szText = a_szButtons != nullptr ? a_szButtons : "";
    size_t sizetCopied = 0;
    // "<button>" does not match "<buttonnumber>", because the '>' differs.
    for (size_t sizetAt = szText.find("<button>"); sizetAt != std::string::npos;
         sizetAt = szText.find("<button>", sizetAt)) {
        size_t sizetContent = sizetAt + strlen("<button>");
        size_t sizetClose = szText.find("</button>", sizetContent);
        // An unclosed button ends the scan, and the rest of the text is copied as it is.
        if (sizetClose == std::string::npos) {
            break;
        }
        size_t sizetEnd = sizetClose + strlen("</button>");
        std::string szContent = szText.substr(sizetContent, sizetClose - sizetContent);
        Judged judged = Judge(szContent);
        buttons.blUsable = buttons.blUsable || judged.blUsable;
        if (judged.blEmptied) {
            Span span = OldText(szText, sizetCopied, sizetAt, sizetEnd);
            // Example: "a\n\t\t<button>X</button>\n" with X emptied: "a\n" is copied, then the
            // empty button, and the final line feed comes from the tail copy.
            buttons.szText.append(szText, sizetCopied, span.sizetBegin - sizetCopied).append(Emptied(szContent));
            sizetCopied = span.sizetEnd;
            buttons.blChanged = true;
        }
        sizetAt = sizetEnd;
    }
    buttons.szText.append(szText, sizetCopied, std::string::npos);
    return buttons;
}

bool OsMonitorCacheSetOcpTask(char *a_szTask, size_t a_sizetTask, const char *a_szButtons)
{
    static const std::pair<const char *, const char *> s_areplacements[] = {{"<ocpbuttons>", "<setocpbuttons>"},
                                                                            {"</ocpbuttons>", "</setocpbuttons>"},
                                                                            {"<button>", "<ocpbuttonitem>"},
                                                                            {"</button>", "</ocpbuttonitem>"}};
    // An empty task counts as failure, as well as a failed build.
    if (!OsDriverTaskSetOcpButtons(a_szTask, a_sizetTask, a_szButtons) || a_szTask[0] == '\0') {
        return false;
    }
    // A task half renamed must not go out.
    for (const auto &replacement : s_areplacements) {
        EOSSTS eossts = SStrReplace(a_szTask, a_sizetTask, replacement.first, replacement.second, true);
        // A tag that is missing is no failure.
        if (eossts != OS_STS_SUCCESS && eossts != OS_STS_NOTFOUND) {
            a_szTask[0] = '\0';
            return false;
        }
    }
    return true;
}

// The watch is deleted after the mutex is dropped: deleting it waits for a running callback, and
// that callback's Upkeep takes this mutex. The cleared flag makes the next Refresh read and send
// again.
void OsMonitorCacheButtonsEnd(COsMonitorCacheImpl *a_posimpl)
{
    COsFile *posfile = nullptr;
    {
        std::lock_guard<std::mutex> lock(a_posimpl->m_mutexButtons);
        std::swap(posfile, a_posimpl->m_posfileButtons);
        a_posimpl->m_blButtonsSent = false;
        a_posimpl->m_u16ButtonsChecksum = 0;
    }
    OsUsbDelete(&posfile);
}

// Also starts the folder watch, which callbacks never do.
bool COsMonitorCache::UpdateOcp(bool a_blLock)
{
    return Upkeep(a_blLock, true);
}

bool COsMonitorCache::Upkeep(bool a_blLock, bool a_blWatch)
{
    COsMonitorCacheImpl *posimpl = m_posmonitorcacheimpl;
    OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "%senter", kUpkeep);
    // While the installer runs, nothing is locked, read or sent.
    if (posimpl == nullptr || OsUsbIsInstallerRunning(kSetupTool)) {
        return false;
    }
    // A failed lock task leaves the file untouched.
    if (a_blLock && !SendLockTask(posimpl, OS_DRIVERTASK_RESOURCELOCK, "resourcelock")) {
        return false;
    }
    std::string szPath = ButtonsPath(posimpl);
    bool blResult = false;
    {
        std::lock_guard<std::mutex> lock(posimpl->m_mutexButtons);
        blResult = Refresh(posimpl, szPath);
    }
    // The watch starts after the mutex is dropped, since StartWatch takes it itself.
    if (a_blWatch && !szPath.empty()) {
        StartWatch(this, posimpl, szPath);
    }
    // The unlock is sent whatever the refresh answered, once the lock was taken.
    if (a_blLock) {
        SendLockTask(posimpl, OS_DRIVERTASK_RESOURCEUNLOCK, "resourceunlock");
    }
    OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "%sexit...%d", kUpkeep, blResult ? 1 : 0);
    return blResult;
}

EOSSTS COsMonitorCache::CallbackButtonsFolder(COsFile *a_posfile)
{
    uint8_t blInitialCall = 0;
    EOSSTS eosstsStatus = OS_STS_SUCCESS;
    void *pvUser = nullptr;
    // A watch whose state cannot be read is ignored; every path answers success.
    if (a_posfile == nullptr ||
        a_posfile->MonitorGet(&blInitialCall, nullptr, 0, &eosstsStatus, nullptr, &pvUser) != OS_STS_SUCCESS) {
        return OS_STS_SUCCESS;
    }
    // The first call comes inside the start, where the starter may hold
    // the resource lock and the entry's mutex is not to be taken again.
    if (blInitialCall != 0 || eosstsStatus == OS_STS_FILENOTFOUND || pvUser == nullptr) {
        return OS_STS_SUCCESS;
    }
    // The entry ends its watch, waiting for this call, before it goes. A
    // watch is started only by the reconnection thread, so that one just
    // ended by a clean-up does not come back from here.
    static_cast<COsMonitorCache *>(pvUser)->Upkeep(true, false);
    return OS_STS_SUCCESS;
}
