/*
 * Acts on scanner button presses that other writers record as one-line JSON files named "*.events"
 * in the service's "lists" directory. EventsChanged, the file monitor's callback, runs Pass over
 * every such file. ReadChanged accepts only trusted, fresh files not already acted on, tracked in
 * m_mapEventsSeen by stamp and SHA-256 digest. ActOn parses the press, finds the matching button
 * element in the model's trusted ".buttons" file under "filters", records the press and spawns it.
 * OsMonitorEventsSeed must run first, recording the files present so older presses never fire.
 */
#include "usb/monitor/os_cosmonitoreventsworker.h"

#include <charconv>
#include <cstring>
#include <set>
#include <vector>

#include "os_cosfile.h"
#include "os_cosfileops.h"
#include "os_cosfilepath.h"
#include "os_cosjson.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_costime.h"
#include "usb/devicelist/os_cosdevicelist.h"
#include "usb/monitor/os_cosbuttonevents.h"
#include "usb/monitor/os_cosmonitor.h"
#include "usb/monitor/os_cosmonitorcache.h"
#include "usb/monitor/os_cosmonitorcacheimpl.h"
#include "usb/monitor/os_cosmonitorimpl.h"

namespace {

// Caps on the program, button number and timestamp values, each counting the terminator, since
// StringValue rejects a length equal to the cap.
constexpr size_t kProgramSize = 512;
constexpr size_t kNumberSize = 16;
constexpr size_t kTimeSize = 32;
// Button elements of this length or longer are skipped by OsMonitorEventsButton.
constexpr size_t kElementSize = 2048;
constexpr int32_t kEventsLockMs = 3000;
// A file stamped more than this many seconds before the pass's start time is stale.
constexpr int64_t kFreshSeconds = 3;
// An events file holds one line of a few hundred characters.
constexpr uint64_t kEventsLimit = 64 * 1024;
constexpr size_t kButtonsLimit = 1024 * 1024;
constexpr int32_t kSpawnFlags = 0x20A;
constexpr const char *kWorker = "event>>> COsMonitor::EventsChanged: ";

// A string value, unescaped, shorter than a_sizetSize; false otherwise.
bool StringValue(COsJson &a_osjson, const char *a_szKey, size_t a_sizetSize, std::string *a_pszValue)
{
    uint32_t u32Type = 0;
    uint32_t u32Length = 0;
    // A first Get with no buffer only reports the value's type and length, so an oversized or
    // non-string value is refused before any copy.
    a_osjson.Get(a_szKey, nullptr, 0, &u32Type, 0, &u32Length);
    if (u32Type != OS_JSON_STRING || u32Length >= a_sizetSize) {
        return false;
    }
    std::vector<char> achValue(a_sizetSize);
    if (!a_osjson.Get(a_szKey, achValue.data(), static_cast<uint32_t>(achValue.size())) ||
        !OsJsonValueUnescape(achValue.data(), achValue.size(), achValue.data())) {
        return false;
    }
    *a_pszValue = achValue.data();
    return true;
}

// The model's folder name: the file's name less ".events".
std::string FolderOf(const char *a_szName)
{
    // For example, "model.events" gives "model"; a name no longer than ".events" gives an empty
    // string. Only the pattern in Pass limits names to that suffix.
    std::string szName = a_szName;
    size_t sizetSuffix = strlen(".events");
    return szName.size() > sizetSuffix ? szName.substr(0, szName.size() - sizetSuffix) : std::string();
}

// The button the buttons file of that model gives for the press, read only
// from a file that root or this user alone can have written.
std::string TrustedButton(const std::string &a_szFolder, const OsMonitorEventsPress &a_press)
{
    char szPath[OS_FILE_PATHSIZE];
    std::string szName = a_szFolder + ".buttons";
    char *pszButtons = nullptr;
    // The folder must pass OsUsbIsPlainName before it is joined into a path under "filters"; any
    // failure logs and yields an empty string, which ActOn treats as no button.
    if (!OsUsbIsPlainName(a_szFolder.c_str()) || !OsUsbServicePath(szPath, sizeof(szPath), "filters", szName.c_str()) ||
        OsFileReadTrusted(szPath, &pszButtons, 0, kButtonsLimit, nullptr, kEventsLockMs) != OS_STS_SUCCESS) {
        OS_LOG(OS_LOGLEVEL_ERROR, "%sno trusted buttons file...<%s>", kWorker, szName.c_str());
        OsMemFree(pszButtons, __FILE__, __LINE__, OS_LOGFLAG_NORMAL);
        return std::string();
    }
    std::string szButton = OsMonitorEventsButton(pszButtons, a_press.szProgram.c_str(), a_press.szEvent.c_str());
    OsMemFree(pszButtons, __FILE__, __LINE__, OS_LOGFLAG_NORMAL);
    return szButton;
}

// The file's text when it changed since the worker last acted on it, its
// record then updated; false for a file to leave alone.
bool ReadChanged(COsMonitorImpl *a_posmonitorimpl, const char *a_szPath, int64_t a_s64Now, std::string *a_pszText)
{
    COsFile osfile;
    OsPlatFileStamp stamp{};
    // Only the service's own writers make a file it may act on.
    EOSSTS eossts = OsMonitorCacheReadTrusted(osfile, a_szPath, kEventsLockMs, kEventsLimit, a_pszText, &stamp);
    if (eossts == OS_STS_FILENOTFOUND) {
        return false;
    }
    if (eossts == OS_STS_ACCESSDENIED) {
        OS_LOG(OS_LOGLEVEL_ERROR, "%srefused: a link, not a regular file, or writable by others...<%s>", kWorker,
               a_szPath);
        return false;
    }
    if (eossts != OS_STS_SUCCESS) {
        OS_LOG(OS_LOGLEVEL_ERROR, "%scannot read...<%s> %d", kWorker, a_szPath, static_cast<int>(eossts));
        return false;
    }
    // With a stamp of 100 and now 104, 103 < 104 and the file is stale; with now 103 it is still
    // fresh.
    if (stamp.s64Seconds + kFreshSeconds < a_s64Now) {
        OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "%snot fresh...<%s>", kWorker, a_szPath);
        return false;
    }
    OsMonitorEventsSeen seen{stamp, {}};
    OsPlatCryptSha256(a_pszText->data(), a_pszText->size(), seen.au8Digest);
    // The same line rewritten, or another model's press in the window, was
    // acted on already.
    auto itseen = a_posmonitorimpl->m_mapEventsSeen.find(a_szPath);
    bool blActed = itseen != a_posmonitorimpl->m_mapEventsSeen.end() &&
                   (OsPlatFileStampEqual(itseen->second.stamp, stamp) ||
                    memcmp(itseen->second.au8Digest, seen.au8Digest, sizeof(seen.au8Digest)) == 0);
    // The record is overwritten even when the file was acted on already, and in seeding passes
    // too, so the next pass compares against this read.
    a_posmonitorimpl->m_mapEventsSeen[a_szPath] = seen;
    return !blActed;
}

// The checks run cheapest first, and any failure ends the press with nothing spawned: changed
// file, act mode, parsable press, absolute program, press not yet recorded, matching trusted
// button.
void ActOn(COsMonitorImpl *a_posmonitorimpl, const OsFileInfo &a_osfileinfo, int64_t a_s64Now, bool a_blAct)
{
    const char *pszPath = a_osfileinfo.szPath;
    std::string szText;
    if (!ReadChanged(a_posmonitorimpl, pszPath, a_s64Now, &szText) || !a_blAct) {
        return;
    }
    OsMonitorEventsPress press;
    if (!OsMonitorEventsPressRead(szText.c_str(), &press)) {
        OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "%sno program...<%s>", kWorker, pszPath);
        return;
    }
    // A bare name would be searched in PATH.
    if (press.szProgram[0] != '/') {
        OS_LOG(OS_LOGLEVEL_ERROR, "%snot an absolute program path...<%s>", kWorker, pszPath);
        return;
    }
    std::string szFolder = FolderOf(a_osfileinfo.szName);
    if (OsButtonEventsPressRecorded(szFolder.c_str(), press.szEvent.c_str(), press.s64Time)) {
        OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "%sthe press was started already...<%s>", kWorker, pszPath);
        return;
    }
    std::string szButton = TrustedButton(szFolder, press);
    if (szButton.empty()) {
        OS_LOG(OS_LOGLEVEL_ERROR, "%sno button of the buttons file has the press's number and program...<%s>",
               kWorker, pszPath);
        return;
    }
    // The press is recorded before Spawn and kept even if the program fails to start, so later
    // passes never start it again.
    OsButtonEventsRecordPress(szFolder.c_str(), press.szEvent.c_str(), press.s64Time);
    if (!COsMonitorCache::Spawn(szButton.c_str(), kSpawnFlags)) {
        OS_LOG(OS_LOGLEVEL_ERROR, "%sthe program was not started...<%s>", kWorker, pszPath);
    }
}

// One look at every events file; a_blAct false only records them.
void Pass(COsMonitorImpl *a_posmonitorimpl, bool a_blAct)
{
    char szPattern[OS_FILE_PATHSIZE];
    if (!OsUsbServicePath(szPattern, sizeof(szPattern), "lists", "*.events")) {
        return;
    }
    // A single now for the whole pass, so every file is judged against the same time.
    int64_t s64Now = OsTimeSeconds();
    std::set<std::string> setszPresent;
    OsFileInfo osfileinfo{};
    for (EOSSTS eossts = OsFileFindFirst(szPattern, &osfileinfo); eossts == OS_STS_SUCCESS;
         eossts = OsFileFindNext(&osfileinfo)) {
        if (osfileinfo.eosfiletype != OS_FILETYPE_DIRECTORY) {
            setszPresent.insert(osfileinfo.szPath);
            ActOn(a_posmonitorimpl, osfileinfo, s64Now, a_blAct);
        }
    }
    OsFileFindClose(&osfileinfo);
    // A file deleted and written anew is a new press.
    std::erase_if(a_posmonitorimpl->m_mapEventsSeen,
                  [&](const auto &a_seen) { return setszPresent.count(a_seen.first) == 0; });
}

} // namespace

// Clears the record and runs a pass that only records, so files already present are treated as
// seen and not acted on.
void OsMonitorEventsSeed(COsMonitorImpl *a_posmonitorimpl)
{
    a_posmonitorimpl->m_mapEventsSeen.clear();
    Pass(a_posmonitorimpl, false);
}

bool OsMonitorEventsPressRead(const char *a_szText, OsMonitorEventsPress *a_posmonitoreventspress)
{
    OsMonitorEventsPress &press = *a_posmonitoreventspress;
    press = OsMonitorEventsPress();
    COsJson osjson;
    // strnlen reads at most kEventsLimit+1 characters, so an overlong text is refused without
    // scanning all of it; a text with no "{" is refused before any JSON parse.
    if (a_szText == nullptr || strnlen(a_szText, kEventsLimit + 1) > kEventsLimit || strchr(a_szText, '{') == nullptr ||
        !osjson.Load(a_szText) || !StringValue(osjson, "program", kProgramSize, &press.szProgram) ||
        press.szProgram.empty()) {
        press = OsMonitorEventsPress();
        return false;
    }
    // Event and timestamp are optional; only a non-empty program makes the press valid.
    StringValue(osjson, "Event", kNumberSize, &press.szEvent);
    std::string szTime;
    if (StringValue(osjson, "timestamp", kTimeSize, &szTime)) {
        // A timestamp from_chars cannot parse leaves s64Time as the reset press has it.
        std::from_chars(szTime.data(), szTime.data() + szTime.size(), press.s64Time);
    }
    return true;
}

std::string OsMonitorEventsButton(const char *a_szButtons, const char *a_szProgram, const char *a_szEvent)
{
    const char *pszAt = a_szButtons;
    // Walks each "<button>" element in turn, resuming after its "</button>"; an element with no
    // closing tag ends the walk.
    while (pszAt != nullptr && (pszAt = strstr(pszAt, "<button>")) != nullptr) {
        pszAt += strlen("<button>");
        const char *pszEnd = strstr(pszAt, "</button>");
        if (pszEnd == nullptr) {
            break;
        }
        std::string szContent(pszAt, pszEnd);
        pszAt = pszEnd;
        if (szContent.size() >= kElementSize) {
            continue;
        }
        char szProgram[kProgramSize];
        char szNumber[kNumberSize];
        OsMonitorCacheTagText(szContent.c_str(), "program", szProgram, sizeof(szProgram));
        OsMonitorCacheTagText(szContent.c_str(), "buttonnumber", szNumber, sizeof(szNumber));
        OsFilePathNormalize(szProgram, '/');
        // The program is normalized to '/' separators before both exact comparisons; the whole
        // element content of the first match is returned and later used as the spawn argument.
        if (strcmp(szProgram, a_szProgram) == 0 && strcmp(szNumber, a_szEvent) == 0) {
            return szContent;
        }
    }
    return std::string();
}

// Always returns success. A missing file or a failed MonitorGet is simply ignored, and only calls
// after the initial one run a pass.
EOSSTS COsMonitor::EventsChanged(COsFile *a_posfile)
{
    uint8_t blInitialCall = 0;
    void *pvUser = nullptr;
    if (a_posfile == nullptr ||
        a_posfile->MonitorGet(&blInitialCall, nullptr, 0, nullptr, nullptr, &pvUser) != OS_STS_SUCCESS) {
        return OS_STS_SUCCESS;
    }
    // The first call comes inside the start: the files there now were
    // written before this monitor ran, and their presses were handled.
    if (blInitialCall == 0 && pvUser != nullptr) {
        static_cast<COsMonitor *>(pvUser)->EventsChangedPass();
    }
    return OS_STS_SUCCESS;
}

void COsMonitor::EventsChangedPass()
{
    if (m_posmonitorimpl != nullptr) {
        Pass(m_posmonitorimpl, true);
    }
}
