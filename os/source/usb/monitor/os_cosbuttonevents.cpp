/*
 * Builds the one-line JSON texts of the button events files, writes them under the service's lists
 * folder, and keeps a process-wide ring of recent presses. Line escapes every value into a buffer
 * sized for the worst case and joins the pairs in the order given. OsButtonEventsWrite checks the
 * folder name, can require the lists folder to exist already, then replaces the file with mode
 * 0644. Recording, lookup and reset of presses share one vector and index under one mutex.
 */
#include "usb/monitor/os_cosbuttonevents.h"

#include <cinttypes>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include "os_coscfg.h"
#include "os_cosfileops.h"
#include "os_cosfilepath.h"
#include "os_cosjson.h"
#include "os_coslog.h"
#include "os_cosstring.h"
#include "usb/devicelist/os_cosdevicelist.h"

namespace {

// Clients run as other users and read the file; its owner check wants it
// writable by the service alone.
constexpr uint32_t kEventsMode = 0644;
// Once 64 presses are held, each new press overwrites the oldest.
constexpr size_t kPressesKept = 64;

struct Press {
    std::string szFolder;
    std::string szButton;
    int64_t s64Time;
};

std::mutex s_mutexPresses;
std::vector<Press> s_vpressPresses;
// The slot of the oldest press; used only once the vector is full.
size_t s_sizetNextPress = 0;

using Pair = std::pair<const char *, const char *>;

// One object, keys in the given order, no line end.
std::string Line(std::initializer_list<Pair> a_pairs)
{
    std::string szLine = "{";
    for (const Pair &pair : a_pairs) {
        const char *pszValue = pair.second != nullptr ? pair.second : "";
        // Room for six output characters per input character, plus the terminator.
        std::vector<char> achValue(6 * strlen(pszValue) + 1);
        OsJsonValueEscape(achValue.data(), achValue.size(), pszValue);
        // The comma goes before every pair but the first, since only the opening brace is in the
        // line at that point.
        szLine += std::string(szLine.size() > 1 ? "," : "") + "\"" + pair.first + "\":\"" + achValue.data() + "\"";
    }
    return szLine + "}";
}

bool ListsFolderExists()
{
    char szPath[OS_FILE_PATHSIZE];
    // Each step must succeed before the next one runs. The last step only tests for the folder and
    // creates nothing.
    return OsUsbRootFolder(szPath, sizeof(szPath), OS_CFGTAG_ROOTCOMMONDIRECTORY, "zqscannerservice") &&
           PathAppend(szPath, sizeof(szPath), "zqscannerservice") != 0 &&
           PathAppend(szPath, sizeof(szPath), "lists") != 0 && OsFileExists(szPath);
}

} // namespace

std::string OsButtonEventsLine(const OsButtonEvent &a_osbuttonevent)
{
    // Numbers go into the line as quoted strings, like every other value.
    std::string szTime = std::to_string(a_osbuttonevent.s64Time);
    std::string szSeqNum = std::to_string(a_osbuttonevent.u32EventSeqNum);
    return Line({{"timestamp", szTime.c_str()},
                 {"username", a_osbuttonevent.pszUserName},
                 {"owner", a_osbuttonevent.pszOwner},
                 {"program", a_osbuttonevent.pszProgram},
                 {"PCID", a_osbuttonevent.pszPcid},
                 {"Source", a_osbuttonevent.pszSource},
                 {"Event", a_osbuttonevent.pszEvent},
                 {"EventSeqNum", szSeqNum.c_str()}});
}

std::string OsButtonEventsMarker(int64_t a_s64Time, const char *a_szUserName)
{
    std::string szTime = std::to_string(a_s64Time);
    return Line(
        {{"timestamp", szTime.c_str()}, {"username", a_szUserName}, {"EventSeqNum", "skip"}, {"Event", "monitoring"}});
}

EOSSTS OsButtonEventsWrite(const char *a_szFolder, const char *a_szLine, int32_t a_lTimeout, bool a_blExisting,
                           char *a_szPath, size_t a_sizetPath)
{
    // Cleared first, so the refusals that come before the path is built leave it empty.
    a_szPath[0] = '\0';
    // The folder names a file of a folder other users read.
    if (a_szFolder == nullptr || !OsUsbIsPlainName(a_szFolder)) {
        OS_LOG(OS_LOGLEVEL_ERROR, "usbpnp>>> not a plain folder name...<%s>", a_szFolder != nullptr ? a_szFolder : "");
        return OS_STS_BADARG;
    }
    // Finding the folder must not make it, as the path below would.
    if (a_blExisting && !ListsFolderExists()) {
        return OS_STS_FILENOTFOUND;
    }
    // For example, folder "scan1" gives "scan1.events" inside the lists folder.
    std::string szName = std::string(a_szFolder) + ".events";
    if (!OsUsbServicePath(a_szPath, a_sizetPath, "lists", szName.c_str())) {
        return OS_STS_FAIL;
    }
    return OsFileWriteFileMode(a_szPath, a_szLine, 0, a_lTimeout, 0, kEventsMode);
}

void OsButtonEventsRecordPress(const char *a_szFolder, const char *a_szButton, int64_t a_s64Time)
{
    // Null texts are stored as empty strings. PressRecorded refuses a null query, so a lookup with
    // null never matches them.
    Press press{a_szFolder != nullptr ? a_szFolder : "", a_szButton != nullptr ? a_szButton : "", a_s64Time};
    std::lock_guard<std::mutex> lock(s_mutexPresses);
    // Presses are appended until there are 64. After that each press is written at
    // s_sizetNextPress, which then advances: the 65th replaces slot 0, the 66th slot 1.
    if (s_vpressPresses.size() < kPressesKept) {
        s_vpressPresses.push_back(std::move(press));
        return;
    }
    s_vpressPresses[s_sizetNextPress] = std::move(press);
    s_sizetNextPress = (s_sizetNextPress + 1) % kPressesKept;
}

bool OsButtonEventsPressRecorded(const char *a_szFolder, const char *a_szButton, int64_t a_s64Time)
{
    if (a_szFolder == nullptr || a_szButton == nullptr) {
        return false;
    }
    std::lock_guard<std::mutex> lock(s_mutexPresses);
    for (const Press &press : s_vpressPresses) {
        // All three values must match. The scan is linear over at most 64 entries.
        if (press.s64Time == a_s64Time && press.szFolder == a_szFolder && press.szButton == a_szButton) {
            return true;
        }
    }
    return false;
}

void OsButtonEventsResetPresses()
{
    std::lock_guard<std::mutex> lock(s_mutexPresses);
    s_vpressPresses.clear();
    // Resetting the index as well makes the next fill append from slot 0.
    s_sizetNextPress = 0;
}
